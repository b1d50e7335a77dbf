// GPIO lines of the panel through the Linux sysfs interface: the three status-LED lines (exported
// and set to output at start) and the outputs of the local switches.
#pragma once

#include "nubra_md.h"

#include <stdio.h>

namespace app {
class Data_center;
}

namespace com {

// Lines of the board.
enum {
    GPIO_LED_SYSTEM = 67,
    GPIO_LED_CLOUD = 68,
    GPIO_LED_ZIGBEE = 69,
    GPIO_LSWITCH_1 = 8,
    GPIO_LSWITCH_2 = 7,
    GPIO_LSWITCH_3 = 6,
    GPIO_LSWITCH_4 = 9, // spare output
};

class Com_gpio : public nubra::MD {
public:
    // Looks up "dc"; when it is registered, exports the LED lines 67, 68, 69 and sets them to output.
    Com_gpio();
    ~Com_gpio() override = default;

    // Each returns 0, or -1 when the sysfs file cannot be opened or written.
    // Writes the line number (as one 100-byte write, the digits then NUL bytes) to the export file
    // unless the line's folder exists already.
    int quarn_export_gpio(int line);
    // Writes "out" or "in" with one NUL byte.
    int quarn_set_gpio_direction(int line, bool output);
    // Writes the value with "%u" as one 2-byte write (the digit and a NUL for 0 and 1).
    int quarn_set_gpio_value(int line, unsigned value);

    int set_lswitch_1(bool on) { return quarn_set_gpio_value(GPIO_LSWITCH_1, on ? 1 : 0); }
    int set_lswitch_2(bool on) { return quarn_set_gpio_value(GPIO_LSWITCH_2, on ? 1 : 0); }
    int set_lswitch_3(bool on) { return quarn_set_gpio_value(GPIO_LSWITCH_3, on ? 1 : 0); }
    int set_lswitch_4(bool on) { return quarn_set_gpio_value(GPIO_LSWITCH_4, on ? 1 : 0); }

    app::Data_center *dc;
};

// An open GPIO value file.
struct quarn_gpio_file {
    FILE *fp;
};

// Writes "1" (or "0" when flag is 0) as one byte at the start of the file and flushes; 0 or -1.
int quarn_gpio_file_write(quarn_gpio_file *file, int flag);
// sync, then writes "1".
int quarn_gpio_file_set(quarn_gpio_file *file);

} // namespace com

// The panel's push key, read from the input-event device /dev/input/event1 by a thread of its own.
//
// Holding the key for more than 4 s starts a factory reset of the gateway (once per hold). Ten
// presses within 5 s of the first switch the panel between engineering (installer) mode and normal
// mode and end the process, so that the next start runs in the other mode.
//
// The key thread acts directly: data-centre writes, a write to the UI (through the UI link's
// callback), the gateway's unregister, the end of the process.
#pragma once

#include "nubra_md.h"

#include <cjson/cJSON.h>
#include <stdint.h>

namespace app {
class Data_center;
}

namespace com {

#define COM_KEY_DEVICE "/dev/input/event1"
#define COM_KEY_RESET_LOG "/customer/log_factoryreset"

// Input-event values of a key record.
enum { KEY_VAL_RELEASE = 0, KEY_VAL_PRESS = 1, KEY_VAL_REPEAT = 2 };

// What a key event asks the key thread to do.
enum key_action { KEY_ACT_NONE = 0, KEY_ACT_FACTORY_RESET, KEY_ACT_SWITCH_MODE };

// Thresholds of the key.
#define COM_KEY_HOLD_MS 4000    // a hold longer than this resets the gateway
#define COM_KEY_SERIES_MS 4999  // presses later than this after the first end the series
#define COM_KEY_SWITCH_PRESSES 9 // more presses than this in a series switch the mode

// Sends items ({item: value, ...}) to the UI as a write; takes the items.
using key_ui_write_fn = void (*)(cJSON *items);

class Com_KEY : public nubra::MD {
public:
    // The UI link sets its write once at its start; without it the factory reset tells the UI
    // nothing.
    static void set_ui_write(key_ui_write_fn fn);

    // Clears the counters, looks up "dc_cfg" and starts the key thread (detached). Tests that feed
    // key_event themselves pass false.
    explicit Com_KEY(bool start_thread = true);
    ~Com_KEY() override = default;

    // Advances the press series and the hold by one key record of `value` read at `now_ns`
    // (steady clock) and tells what to run. Called by the key thread; exposed for tests.
    key_action key_event(int value, int64_t now_ns);

    // The two actions, run on the key thread. The mode switch ends the process as every other end
    // does: through the process registry's shutdown (its programs, then the process group).
    void factory_reset();
    [[noreturn]] void switch_mode();

    int key_press_count = 0;
    int key_held = 0;
    int key_counting = 0;
    int64_t key_elapsed_ms = 0;
    app::Data_center *dc_cfg;
    int64_t key_start;
    // The factory reset of the current hold has run; a hold resets the gateway once.
    int key_reset_done = 0;

private:
    static void *pthread_key_check(void *self);
    void key_loop();
};

// Steady-clock time in nanoseconds.
int64_t com_key_now_ns();

} // namespace com

// One board root for a whole test binary, with the data centres and the GPIO component registered
// once (the component registry keeps its entries for the life of the process).
#pragma once

#include "com_gpio.h"
#include "data_center.h"
#include "test_fixtures.h"

#include <string>

namespace ct {

struct Env {
    fx::TempRoot *root = nullptr;
    app::Data_center *dc = nullptr;
    app::Data_center *dc_cfg = nullptr;
    com::Com_gpio *gpio = nullptr;
};

// Lays the root out (a switch panel), builds and registers "dc", "dc_cfg" and "gpio" on first use.
Env &env();

// Content of a GPIO line's value file ("" when missing), cut at the first NUL or newline.
std::string gpio_value(int line);

// Writes a "cfg" item of "dc_cfg" in memory (not stored).
void set_cfg(const char *item, bool value);

} // namespace ct

/*
 * Builds one board root with its registered components on the first call, and gives tests access
 * to its GPIO files and settings.
 */
#include "component_test_env.h"

#include "nubra_md.h"

namespace ct {

Env &env()
{
    static Env e;
    // The root pointer doubles as the "already built" mark, so later calls register nothing again.
    if (!e.root) {
        e.root = new fx::TempRoot();
        fx::write_file(e.root->at("/appconfigs/dev.cfg"), "1\n");
        e.dc = new app::Data_center("/customer/hausgear/quarniot.db");
        nubra::MD::reg(e.dc, "dc");
        e.dc_cfg = new app::Data_center("/customer/hausgear/quarncfg.db");
        nubra::MD::reg(e.dc_cfg, "dc_cfg");
        e.gpio = new com::Com_gpio();
        nubra::MD::reg(e.gpio, "gpio");
    }
    return e;
}

std::string gpio_value(int line)
{
    std::string s;
    fx::read_file(env().root->at("/sys/class/gpio/gpio" + std::to_string(line) + "/value"), &s);
    // The explicit length 2 keeps the NUL in the search set; "1\n" gives "1".
    size_t end = s.find_first_of(std::string("\n\0", 2));
    return end == std::string::npos ? s : s.substr(0, end);
}

void set_cfg(const char *item, bool value)
{
    env().dc_cfg->z8_dbRam_writeItem("cfg", item, cJSON_CreateBool(value), DAS_LOCAL, false);
}

} // namespace ct

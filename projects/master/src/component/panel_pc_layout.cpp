#include "panel_pc_layout.h"

#include "pkl_root.h"

namespace app {

namespace {

#ifdef PANEL_PC_BUILD
const char k_app_config[] = "{\n"
                            "  \"product_name\": \"Quarn智慧中控屏\",\n"
                            "  \"product_model\": \"QX-P10\",\n"
                            "  \"pid\": \"qxpanel0000000001\",\n"
                            "  \"storage_path\": \"/customer/kora/\",\n"
                            "  \"log_path\": \"/customer/log/\",\n"
                            "  \"cache_path\": \"/tmp/kora_cache/\",\n"
                            "  \"bin_path\": \"/customer/bin/\",\n"
                            "  \"backup_path\": \"/customer/kora_bak/\",\n"
                            "  \"sync_systime\": 1,\n"
                            "  \"kora\": {\n"
                            "    \"zigbee\": {\"dev_name\": \"/dev/ttyS1\", \"cts\": 1, \"thread_mode\": 1}\n"
                            "  }\n"
                            "}\n";
#endif

} // namespace

int panel_pc_layout()
{
#ifdef PANEL_PC_BUILD
    if (pkl_root_get()[0] == '\0')
        return 0; // never over the real machine
    int rc = pkl_root_write_new("/appconfigs/config_pro.json", k_app_config, 0644);
    rc |= pkl_root_write_new("/appconfigs/dev.cfg", "1\n", 0644);
    return rc ? -1 : 0;
#else
    return 0;
#endif
}

} // namespace app

#include "panel_pc_layout.h"

#include "pkl_root.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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

int write_if_missing(const char *logical, const char *text)
{
    std::string path = pkl_path_s(logical);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? 0 : -1;
    size_t len = strlen(text);
    ssize_t w = write(fd, text, len);
    close(fd);
    return w == (ssize_t)len ? 0 : -1;
}
#endif

} // namespace

int panel_pc_layout()
{
#ifdef PANEL_PC_BUILD
    if (pkl_root_get()[0] == '\0')
        return 0; // never over the real machine
    int rc = write_if_missing("/appconfigs/config_pro.json", k_app_config);
    rc |= write_if_missing("/appconfigs/dev.cfg", "1\n");
    return rc ? -1 : 0;
#else
    return 0;
#endif
}

} // namespace app

// The engineering LAN agent's extension command table and its report sender.
#include "gw_engr_app.h"

#include "pal_log.h"

#include <atomic>
#include <mutex>
#include <string.h>

namespace {

struct ext_slot {
    char name[GW_ENGR_APP_EXT_NAME_MAX + 1];
    GW_ENGR_APP_EXT_CB cb;
};

std::mutex s_mu;
ext_slot s_tab[GW_ENGR_APP_EXT_MAX];
int s_num;
std::atomic<GW_ENGR_APP_SEND_CB> s_send{nullptr};

} // namespace

int gw_engr_app_ext_reqtype_register(const char *name, GW_ENGR_APP_EXT_CB handler)
{
    if (!name || !*name || strlen(name) > GW_ENGR_APP_EXT_NAME_MAX || !handler)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    for (int i = 0; i < s_num; i++) {
        if (strcmp(s_tab[i].name, name) == 0) {
            s_tab[i].cb = handler;
            return 0;
        }
    }
    if (s_num >= GW_ENGR_APP_EXT_MAX) {
        PR_ERR("cannot register cbs. reach max %d", GW_ENGR_APP_EXT_MAX);
        return -2;
    }
    snprintf(s_tab[s_num].name, sizeof s_tab[s_num].name, "%s", name);
    s_tab[s_num].cb = handler;
    s_num++;
    return 0;
}

GW_ENGR_APP_EXT_CB gw_engr_app_ext_reqtype_find(const char *name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> g(s_mu);
    for (int i = 0; i < s_num; i++)
        if (strcmp(s_tab[i].name, name) == 0)
            return s_tab[i].cb;
    return nullptr;
}

int gw_engr_app_ext_data_report(const char *text)
{
    GW_ENGR_APP_SEND_CB cb = s_send.load();
    if (!text || !cb)
        return -2;
    return cb(GW_ENGR_APP_EXT_FRAME, text, (uint32_t)strlen(text));
}

void gw_engr_app_set_clients_sender(GW_ENGR_APP_SEND_CB cb)
{
    s_send = cb;
}

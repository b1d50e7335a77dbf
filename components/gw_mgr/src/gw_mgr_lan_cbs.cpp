// The LAN services' upward callbacks, filled at the gateway manager's start.
#include "gw_mgr_lan_cbs.h"

#include <string.h>

#include "kora_devos_reset.h"
#include "kora_svc_devos.h"
#include "lan_engr_cbs.h"
#include "lan_upper_cbs.h"
#include "pal_system.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"

namespace {

int devos_state(void) { return (int)kora_svc_devos_get_state(); }

int unactive(int reset_type)
{
    GW_RESET_S rst = {(uint8_t)reset_type, 0};
    return gw_unactive(&rst);
}

// The sub-devices' online lists as arrays of texts.
char **split_ids(char *slots, uint32_t n)
{
    char **v = n ? (char **)pal_calloc(n, sizeof(char *)) : nullptr;
    for (uint32_t i = 0; v && i < n; i++) {
        char *id = slots + (size_t)i * 26;
        size_t len = strnlen(id, 26);
        v[i] = (char *)pal_calloc(1, len + 1);
        if (v[i])
            memcpy(v[i], id, len);
    }
    return v;
}

int online_list(char ***on, int *n_on, char ***off, int *n_off)
{
    char *a = nullptr, *b = nullptr;
    uint32_t na = 0, nb = 0;
    int r = gw_subdev_get_online_dev_list(&a, &na, &b, &nb);
    if (r != 0)
        return r;
    *on = split_ids(a, na);
    *off = split_ids(b, nb);
    *n_on = *on ? (int)na : 0;
    *n_off = *off ? (int)nb : 0;
    pal_free(a);
    pal_free(b);
    return 0;
}

int dev_remove(const char *id) { return gw_subdev_unbind(id); }

} // namespace

void gw_mgr_lan_cbs_fill(void)
{
    lan_upper_cbs cbs = {};
    cbs.devos_get_state = devos_state;
    lan_upper_cbs_register(&cbs);
    lan_engr_cbs engr = {};
    engr.gw_unactive = unactive;
    engr.online_list = online_list;
    engr.dev_remove = dev_remove;
    lan_engr_cbs_register(&engr);
}

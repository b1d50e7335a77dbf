// The LAN services' upward callbacks, filled at the gateway manager's start.
#include "gw_mgr_lan_cbs.h"

#include <stdio.h>
#include <string.h>

#include "kora_devos_reset.h"
#include "kora_svc_devos.h"
#include "lan_engr_cbs.h"
#include "lan_upper_cbs.h"
#include "pal_system.h"
#include "scene_linkage.h"
#include "subdev_bind_engr.h"
#include "subdev_core.h"
#include "subdev_inner_api.h"
#include "subdev_limit.h"
#include "subdev_sto_rcd.h"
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

int scene_exe(const char *id)
{
    scene_linkage_scene_exe_by_id(id);
    return 0;
}

int init_local(void) { return engr_gw_cntl_init_local(nullptr); }

int dev_count(void) { return (int)subdev_limit_get_dev_cnt(); }

struct walk_arg {
    void (*cb)(const char *, const char *, int, void *);
    void *arg;
};

int walk_one(subdev_dev_if *rec, void *data)
{
    walk_arg *w = (walk_arg *)data;
    w->cb(rec->id, rec->pk, rec->bind, w->arg);
    return 0;
}

void dev_walk(void (*cb)(const char *, const char *, int, void *), void *arg)
{
    walk_arg w = {cb, arg};
    subdev_core_traverse(walk_one, &w);
}

int dev_sw_ver(const char *id, char *out, int cap)
{
    subdev_dev_if *rec = nullptr;
    if (gw_subdev_get_dev_if(id, &rec) != 0 || !rec)
        return -6;
    snprintf(out, (size_t)cap, "%s", rec->sw_ver);
    return 0;
}

int dev_sw_ver_set(const char *id, const char *ver)
{
    subdev_dev_if *rec = nullptr;
    if (gw_subdev_get_dev_if(id, &rec) != 0 || !rec)
        return -6;
    snprintf(rec->sw_ver, sizeof rec->sw_ver, "%s", ver);
    return subdev_sto_if_write(rec) == 0 ? 0 : -1;
}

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
    engr.scene_exe_by_id = scene_exe;
    engr.gw_cntl_init_local = init_local;
    engr.dev_count = dev_count;
    engr.dev_walk = dev_walk;
    engr.dev_sw_ver = dev_sw_ver;
    engr.dev_sw_ver_set = dev_sw_ver_set;
    lan_engr_cbs_register(&engr);
}

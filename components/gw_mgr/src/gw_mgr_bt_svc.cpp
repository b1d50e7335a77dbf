// The Bluetooth layer's view of the sub-device records: the mesh host reads ids, types and the
// mesh device key, and walks the bound sub-devices; the BLE central fetches a device's cloud keys.
#include "gw_mgr_bt_svc.h"

#include "kora_bt_gw_svc.h"
#include "kora_bt_host_hooks.h"
#include "subdev_sdk_api.h"

#include <stdio.h>
#include <string.h>

namespace {

void copy_info(const subdev_dev_if *d, kora_bt_subdev_info *out)
{
    snprintf(out->id, sizeof(out->id), "%s", d->id);
    out->tp = d->tp;
    out->sub_tp = d->sub_tp;
    snprintf(out->sm_dev_key, sizeof(out->sm_dev_key), "%s", d->sm_dev_key);
    // A bound BLE device is found again at start by its MAC and paired with its second key and
    // virtual id.
    snprintf(out->sm_sec_key, sizeof(out->sm_sec_key), "%s", d->sm_sec_key);
    snprintf(out->sm_mac, sizeof(out->sm_mac), "%s", d->sm_mac);
    snprintf(out->v_id, sizeof(out->v_id), "%s", d->v_id);
}

int bt_subdev_get(const char *id, kora_bt_subdev_info *out)
{
    if (!id || !out)
        return -2;
    subdev_dev_if *d = kora_iot_get_dev_if(id);
    if (!d)
        return KORA_BT_SVC_NONE;
    copy_info(d, out);
    return 0;
}

struct walk_ctx {
    kora_bt_subdev_walk_cb cb;
    void *arg;
};

int walk_one(subdev_dev_if *d, void *arg)
{
    walk_ctx *w = (walk_ctx *)arg;
    kora_bt_subdev_info info = {};
    copy_info(d, &info);
    return w->cb(&info, w->arg);
}

int bt_subdev_walk(kora_bt_subdev_walk_cb cb, void *arg)
{
    if (!cb)
        return -2;
    walk_ctx w = {cb, arg};
    return kora_iot_dev_traversal_cb(walk_one, &w);
}

int bt_subdev_exists(const char *id) { return id && kora_iot_is_subdev_exist(id) ? 1 : 0; }

int bt_dev_keys_get(const char *id, kora_bt_dev_keys *out)
{
    if (!id || !out)
        return -2;
    subdev_sigmesh_dev_keys k = {};
    int r = kora_iot_sigmesh_get_dev_keys(id, &k);
    if (r == 0) {
        snprintf(out->sec_key, sizeof(out->sec_key), "%s", k.sec_key);
        snprintf(out->local_key, sizeof(out->local_key), "%s", k.local_key);
        snprintf(out->sign, sizeof(out->sign), "%s", k.sign);
    }
    memset(&k, 0, sizeof(k));
    return r;
}

} // namespace

void gw_mgr_bt_svc_install(void)
{
    kora_bt_gw_svc_set_subdev(bt_subdev_get, bt_subdev_walk, bt_subdev_exists);
    kora_bt_gw_svc_set_dev_keys(bt_dev_keys_get);
    kora_bt_host_hooks_register();
}

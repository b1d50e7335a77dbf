// The device list's online updates from scanning and after a bind: a new scan record taken into
// the entry (its stored keys kept), the keys of the sub-device record taken after a bind, and the
// online update of a device just moved here delayed by 100 ms on a software timer.
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_api.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#define DELAY_ONLINE_MS 100

static std::mutex s_mu; // the delayed update's id and timer
static char s_delay_id[26];
static TIMER_ID s_add_tm;

static int online_now(const char *id)
{
    int online = 0;
    int r = gw_subdev_get_online_stat(id, &online);
    if (r != 0) {
        PR_ERR("get subdev online state failed ret:%d", r);
        return 0;
    }
    return online;
}

int kora_ble_dev_scan_info_update(const ble_dev_node *copy, const ble_master_scan_info *info)
{
    if (!copy || !info)
        return -2;
    int online = online_now(copy->id);
    ble_dev_node b = *copy;
    if (memcmp(&b.si, info, sizeof(*info)) != 0) {
        PR_TRACE("scan dev info change");
        b.si = *info;
    }
    int r = kora_ble_dev_op(BLE_DEV_OP_SCAN_INFO, copy->id, &b);
    memset(&b, 0, sizeof(b));
    if (r != 0 || (copy->presence != 0 && online))
        return r;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "stat: %s online", MAC_ARGS(copy->si.mac), kora_ble_conn_stat_name(copy->conn_stat));
    return kora_iot_dev_online_update(copy->id, 1, 1);
}

void kora_ble_dev_delay_online_proc(void)
{
    char id[26];
    TIMER_ID tm;
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(id, s_delay_id, sizeof(id));
        tm = s_add_tm;
        s_add_tm = nullptr;
        memset(s_delay_id, 0, sizeof(s_delay_id));
    }
    if (tm)
        pal_sw_timer_delete(tm); // a callback may delete its own timer
    if (!id[0])
        return;
    PR_TRACE("delay id %s", id);
    // The marker of a moved device holds its id until this update has run: released here, so the
    // online report follows the move's offline report instead of racing it.
    if (kora_gw_ble_moved_dev_match(id))
        kora_gw_ble_moved_dev_clear();
    if (!online_now(id))
        kora_iot_dev_online_update(id, 1, 1);
}

int kora_ble_dev_delay_online_pending(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_delay_id[0] ? 1 : 0;
}

static void delay_tm_cb(TIMER_ID, void *) { kora_ble_dev_delay_online_proc(); }

static int delay_online_start(const char *id)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_add_tm) {
        int r = pal_sw_timer_create(delay_tm_cb, nullptr, &s_add_tm);
        if (r != 0) {
            PR_ERR("sys_add_timer ble_dev_add_tm error: %d", r);
            s_add_tm = nullptr;
            return r;
        }
    }
    snprintf(s_delay_id, sizeof(s_delay_id), "%s", id);
    return sys_start_timer(s_add_tm, DELAY_ONLINE_MS, TIMER_ONCE);
}

int kora_ble_dev_bind_info_update(const ble_master_scan_info *info)
{
    if (!info)
        return -2;
    ble_dev_node d;
    int r;
    if (info->id_type == 6) {
        r = kora_ble_dev_node_get_by_mac(info->mac, &d);
    } else {
        char uuid[26];
        memcpy(uuid, info->uuid, sizeof(uuid));
        uuid[25] = 0;
        r = kora_ble_dev_get_by_id(uuid, &d);
    }
    if (r != 0 || d.mesh_node)
        return r;
    subdev_dev_if *rec = kora_iot_get_dev_if(d.id);
    if (!rec)
        return -1;
    ble_master_scan_info next = *info;
    memcpy(next.login_key, rec->sm_dev_key, sizeof(next.login_key));
    memcpy(next.second_key, rec->sm_sec_key, sizeof(next.second_key));
    memset(next.virt_id, 0, sizeof(next.virt_id));
    memcpy(next.virt_id, rec->v_id, strnlen(rec->v_id, sizeof(next.virt_id)));
    if (info->id_type == 6)
        memcpy(next.uuid, d.id, sizeof(next.uuid));
    r = kora_ble_dev_scan_info_update(&d, &next);
    memset(&next, 0, sizeof(next));
    if (!d.discovered && kora_gw_ble_moved_dev_match(d.id)) {
        PR_INFO("ble bind change, delay to update online.");
        delay_online_start(d.id);
    }
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_dev_list_add_from_id(const char *id, int roaming)
{
    subdev_dev_if *r = id ? kora_iot_get_dev_if(id) : nullptr;
    if (!r)
        return -6;
    kora_bt_subdev_info rec;
    memset(&rec, 0, sizeof(rec));
    snprintf(rec.id, sizeof(rec.id), "%s", r->id);
    rec.tp = r->tp;
    rec.sub_tp = r->sub_tp;
    memcpy(rec.sm_dev_key, r->sm_dev_key, sizeof(rec.sm_dev_key));
    memcpy(rec.sm_sec_key, r->sm_sec_key, sizeof(rec.sm_sec_key));
    memcpy(rec.sm_mac, r->sm_mac, sizeof(rec.sm_mac) - 1);
    int rt = kora_ble_dev_list_add_from_ddi(&rec, roaming);
    memset(&rec, 0, sizeof(rec));
    return rt;
}

void kora_ble_dev_app_notify(const ble_dev_node *dev)
{
    if (!dev)
        return;
    bt_base_cbs cb = kora_gw_bt_base_cbs_get();
    if (cb.dev_notice)
        cb.dev_notice(dev);
}

static void nearby_add(const ble_dev_node *d, void *arg)
{
    if (d->roaming || d->presence != 1)
        return;
    PR_DEBUG("dev[%s] nearby sync", d->id);
    kora_iot_subdev_ol_ext_list_add(d->id, (SUBDEV_OL_EXT_SET)arg);
}

void get_node_list_nearby_online(SUBDEV_OL_EXT_SET *out)
{
    if (!out)
        return;
    SUBDEV_OL_EXT_SET set = kora_iot_subdev_ol_ext_list_create();
    if (!set) {
        PR_ERR("create subdev ol ext data list failed!");
        *out = nullptr;
        return;
    }
    kora_ble_dev_walk(nearby_add, set);
    *out = set;
}

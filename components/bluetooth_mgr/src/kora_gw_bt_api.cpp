// The Bluetooth gateway's init, start and public operations. Each public operation for a device
// finds the adapter of its BT type and calls one of its operations.
#include <atomic>
#include <stdio.h>
#include <string.h>

#include "ble_svc_ctrl.h"
#include "gw_cntl.h"
#include "kora_gw_base_event.h"
#include "kora_gw_beacon.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "kora_gw_subdev.h"
#include "mqc_app.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#define HB_LONG_S 43200
#define HB_BEACON_S 120
#define HB_MESH_S 300
#define HB_FAKE_MESH_S 28800
#define RC_REPEAT_MS 500
#define RC_MESH_MODEL_PATH 1 // the mesh side's send kind of vendor-model messages

static std::atomic<int> s_gw_stat;

// ---- Forwarding ----

#define ADAPTER_CALL(id, slot, ...)                                                                            \
    do {                                                                                                       \
        const bt_adapter *a_ = kora_gw_bt_adapter_get(kora_gw_bt_dev_type_get(id));                            \
        return a_ && a_->slot ? a_->slot(__VA_ARGS__) : -6;                                                    \
    } while (0)

int kora_gw_bt_obj_dp_send(recv_obj_dp_cmd *cmd)
{
    if (!cmd || !cmd->cid) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_DEBUG("start bt obj dp, cid :%s", cmd->cid);
    ADAPTER_CALL(cmd->cid, dp_send, 0, cmd);
}

int kora_gw_bt_raw_dp_send(recv_raw_dp_cmd *cmd)
{
    if (!cmd || !cmd->cid) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_DEBUG("start bt raw dp, cid :%s", cmd->cid);
    ADAPTER_CALL(cmd->cid, dp_send, 1, cmd);
}

int kora_gw_bt_dp_query(const recv_dp_query *q, uint32_t cnt)
{
    if (!q || !q->cid) {
        PR_ERR("invalid param");
        return -2;
    }
    ADAPTER_CALL(q->cid, dp_query, q, (uint8_t)cnt);
}

int kora_gw_bt_dev_delete(const char *id, int type) { ADAPTER_CALL(id, dev_del, id, type); }

int kora_gw_bt_group_action(int action, const char *id, const char *grp_id)
{
    ADAPTER_CALL(id, group_action, action, id, grp_id);
}

int kora_gw_bt_bind_result_notify(const char *id, int result)
{
    const bt_adapter *a = kora_gw_bt_adapter_get(kora_gw_bt_dev_type_get(id));
    if (a && a->bind_res) {
        a->bind_res(id, result);
        bt_bind_res_evt e = {id, result};
        qx_publish_event("bt.bind.res", &e);
    }
    if (result == 0)
        return kora_gw_bt_dev_hb_set(id);
    PR_DEBUG("dev: %s bind fail: %d", id ? id : "", result);
    return 0;
}

int kora_gw_bt_dev_reset(const char *id, int type)
{
    PR_DEBUG("start reset dev: %s", id ? id : "");
    if (type == 1)
        return 0;
    ADAPTER_CALL(id, dev_reset, id, type);
}

int kora_gw_bt_conn_notify(const char *text)
{
    PR_DEBUG("bt conn notify");
    const bt_adapter *a = kora_gw_bt_adapter_get(BT_TYPE_BLE);
    return a && a->conn_req ? a->conn_req(text) : -6;
}

int kora_gw_bt_hb_query(const char *id) { ADAPTER_CALL(id, hb_query, id); }

int kora_gw_bt_topo_update_notify(const char *id)
{
    PR_DEBUG("dev: %s topo update notify", id ? id : "");
    const bt_adapter *a = kora_gw_bt_adapter_get(kora_gw_bt_dev_type_get(id));
    if (a && a->change_notify)
        a->change_notify(id, 1);
    kora_gw_bt_dev_hb_set(id);
    bt_drag_evt e = {0, id};
    return gw_event_publish("stat.bleDrag", &e);
}

int kora_gw_bt_cache_del_notify(const char *id)
{
    PR_DEBUG("dev: %s cache del notify", id ? id : "");
    const bt_adapter *a = kora_gw_bt_adapter_get(kora_gw_bt_dev_type_get(id));
    if (a && a->change_notify)
        a->change_notify(id, 2);
    bt_drag_evt e = {1, id};
    return gw_event_publish("stat.bleDrag", &e);
}

int kora_gw_bt_dev_ping(const char *id)
{
    PR_DEBUG("ping dev: %s", id ? id : "");
    ADAPTER_CALL(id, ping, id);
}

int kora_gw_bt_lqi_query(const char *id)
{
    PR_DEBUG("query bt lqi dev: %s", id ? id : "");
    ADAPTER_CALL(id, lqi_query, id);
}

// ---- Other public operations ----

int kora_gw_bt_permit_join(int, int permit, uint32_t timeout_s)
{
    if (permit == 1 && get_gw_nw_status() <= 1) {
        PR_WARN("dev offline,no permit bt dev add");
        return 0;
    }
    kora_gw_ble_bt_dev_join(permit, timeout_s);
    return 1;
}

int kora_gw_bt_ota_confirm_notify(const char *id, int value)
{
    if (!id || value == 0)
        return -2;
    PR_DEBUG("subdev ota confirm event push id %s", id);
    bt_ota_confirm_evt e = {id, value};
    gw_event_publish("devOta.confirm", &e);
    PR_DEBUG("subdev ota confirm event push end ");
    return 0;
}

int kora_gw_bt_gw_stat_notify(int stat)
{
    s_gw_stat = stat;
    PR_DEBUG("gw_stat: %d", stat);
    uint8_t n = 0;
    const bt_adapter *t = kora_gw_bt_adapter_table_get(&n);
    for (uint8_t i = 0; i < n; i++)
        if (t[i].gw_stat)
            t[i].gw_stat(stat);
    if (stat == 4) {
        PR_DEBUG("kora_bt_hal_gw_actived");
    } else if (stat == 2) {
        kora_gw_bt_mesh_stack_reset(1);
        uint8_t st = 0;
        uint32_t iv = 0;
        kora_gw_bt_mesh_iv_index_get(&st, &iv);
        PR_DEBUG("kora_bt_hal_gw_reset get_ivindex 0x%x \r\n", iv);
    }
    return 0;
}

int kora_gw_bt_gw_stat_get(void) { return s_gw_stat; }

int kora_gw_bt_conn_timeout_set(uint8_t sec) { return kora_gw_ble_conn_timeout_set(sec); }

typedef struct {
    int enable;
    int32_t strategy;
} enable_walk;

static int enable_visit(subdev_dev_if *rec, void *arg)
{
    enable_walk *w = (enable_walk *)arg;
    if (rec->tp != 1 || (w->enable && kora_gw_bt_type_of(rec->tp, rec->sub_tp) != BT_TYPE_MESH))
        return 0;
    int rt = w->strategy == 0 ? kora_gw_subdev_dev_online_update(rec->id, w->enable, 1)
                              : kora_iot_dev_online_update(rec->id, w->enable, 1);
    if (rt != 0)
        PR_ERR("kora_iot_dev_online_update id:%s error: %d", rec->id, rt);
    return 0;
}

int kora_gw_bt_enable_set(int enable)
{
    if (kora_ble_bt_set_enable(enable) != 0) {
        PR_ERR("kora_ble_bt_set_enable %d failed", enable);
        return -1;
    }
    enable_walk w = {enable ? 1 : 0, kora_gw_bt_hb_strategy_get()};
    kora_iot_dev_traversal_cb(enable_visit, &w);
    kora_gw_bt_adapter_enable_set(enable);
    return 0;
}

int kora_gw_bt_enable_get(void) { return kora_ble_bt_enable_get(); }

int kora_gw_bt_hb_status_set(int type, int stat)
{
    PR_DEBUG("type: %d, stat: %d", type, stat);
    int stop = stat == 1 ? 1 : 0;
    int rt = kora_gw_bt_hb_strategy_get() == 0 ? kora_gw_subdev_set_hb_status(stop) : kora_iot_set_hb_status(stop);
    if (rt != 0)
        PR_ERR("kora_iot_set_hb_status error: %d", rt);
    return rt;
}

// The beacon flags byte: the first two hex digits of the record's beacon "flag" text.
static uint8_t beacon_flags(const char *id)
{
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    uint8_t f = 0;
    if (r && strlen(r->bt_ext.flag) >= 2)
        kora_gw_bt_str_to_hex(&f, r->bt_ext.flag, 1);
    PR_DEBUG("set hb beacon_flags:0x%02x", f);
    return f;
}

int kora_gw_bt_dev_hb_set(const char *id)
{
    if (!id)
        return -2;
    int32_t strategy = kora_gw_bt_hb_strategy_get();
    PR_DEBUG("start set hb, dev: %s, strategy %d", id, (int)strategy);
    uint32_t timeout = 0, retries = 0;
    int low = 1, fake = 0;
    int32_t type = kora_gw_bt_dev_type_get(id);
    switch (type) {
    case BT_TYPE_MESH: {
        int lp = 0;
        kora_gw_bt_mesh_low_power_get(id, &lp, &fake);
        timeout = lp ? HB_LONG_S : HB_MESH_S;
        retries = 4;
        low = lp ? 1 : 0;
        break;
    }
    case BT_TYPE_BLE: {
        subdev_dev_if *r = kora_iot_get_dev_if(id);
        if (r && r->uddd == 1) {
            PR_DEBUG("Set low power dev: %s type: %d hb_timeout_time: %u, is_lowpoer: %d", id, (int)type, HB_LONG_S, 1);
            int rt = kora_iot_set_dev_hb_cfg(id, HB_LONG_S, 3, 1);
            if (rt != 0)
                PR_DEBUG("set dev: %s hb error: %d", id, rt);
            return rt;
        }
        timeout = 0xFFFFFFFFu;
        retries = 3;
        break;
    }
    case BT_TYPE_BEACON:
    case BT_TYPE_BEACON_V2: {
        kora_gw_beacon_rx_cache_del(id);
        uint8_t f = beacon_flags(id);
        retries = 3;
        if (type == BT_TYPE_BEACON_V2) {
            timeout = HB_BEACON_S;
            low = 0;
        } else if (f & 0x80) {
            timeout = HB_BEACON_S;
            low = 1;
        } else {
            timeout = (f & 0x20) ? HB_LONG_S : HB_BEACON_S;
            low = (f & 0x20) ? 1 : 0;
        }
        break;
    }
    default:
        PR_WARN("%s not bt device", id);
        return -6;
    }
    PR_DEBUG("init set dev: %s type: %d hb_timeout_time: %u, is_lowpoer: %d", id, (int)type, timeout, low);
    int rt;
    if (strategy == 1)
        rt = kora_iot_set_dev_hb_cfg(id, (int32_t)timeout, retries, low);
    else if (type == BT_TYPE_MESH && !low)
        rt = kora_gw_subdev_fake_online_set(id, HB_FAKE_MESH_S, 1, 1, 1);
    else if (type == BT_TYPE_MESH && fake)
        rt = kora_gw_subdev_fake_online_set(id, HB_FAKE_MESH_S, 1, 1, 0);
    else if ((type == BT_TYPE_BEACON || type == BT_TYPE_BEACON_V2) && !low)
        rt = kora_gw_subdev_fake_online_set(id, (int32_t)timeout, 1, 1, 1);
    else
        rt = kora_iot_set_dev_hb_cfg(id, (int32_t)timeout, retries, low);
    if (rt != 0)
        PR_DEBUG("set dev: %s hb error: %d", id, rt);
    return rt;
}

static int hb_visit(subdev_dev_if *rec, void *arg)
{
    if (rec->tp == 1)
        *(int *)arg = kora_gw_bt_dev_hb_set(rec->id);
    return 0;
}

int kora_gw_bt_all_dev_hb_set(void)
{
    int last = 0;
    kora_iot_dev_traversal_cb(hb_visit, &last);
    return last;
}

// ---- Init and start ----

int kora_gw_bt_init(uint32_t mode)
{
    PR_DEBUG("bt init mode: 0x%x", mode);
    kora_ble_service_enable_set(0);
    int rt = kora_gw_ble_init(mode);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    rt = kora_gw_bt_mesh_init(mode);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    const char *cc = kora_iot_get_country_code();
    GW_WORK_STAT_MAG_S *wsm = kora_iot_get_gw_wsm();
    PR_DEBUG("country code:%s, region:%s.", cc ? cc : "", wsm ? wsm->region : "");
    pal_ble_gap_level_set(0, cc && strcmp(cc, "US") == 0 ? 190 : 180);
    rt = gw_mid_event_task_init();
    PR_DEBUG("ret:%d", rt);
    return 0;
}

int kora_gw_bt_start(const kora_gw_bt_start_rec *rec)
{
    if (!rec) {
        PR_ERR("invalid param");
        return -2;
    }
    uint32_t rules = kora_gw_bt_rules_get();
    PR_DEBUG("=====bt_rule:%x", rules);
    int abi = 0;
    pal_ble_hal_abi_get(&abi);
    int ble_abi = (rules & BT_RULE_ABI_MINUS_ONE) ? abi - 1 : abi;
    PR_DEBUG("bt hal abi:%d ble_abi: %d", abi, ble_abi);
    kora_gw_bt_adapter_enable_set(1);
    if (!kora_gw_bt_base_pool_get()) // the device list needs the base handles
        kora_gw_bt_base_init();
    if (kora_gw_bt_types_get() & BT_CFG_MESH) {
        int rt = kora_gw_bt_mesh_start();
        if (rt != 0) {
            PR_ERR("kora_gw_mesh_start err:%d", rt);
            return rt;
        }
    }
    kora_gw_bt_conn_timeout_set(5);
    int rt = kora_gw_ble_start((uint8_t)ble_abi, rec->ble_scan_to_tm);
    if (rt != 0) {
        PR_ERR("kora_gw_ble_start err:%d", rt);
        return rt;
    }
    kora_gw_bt_temp_pool_init();
    mqc_app_reg_ext_proto("fittingsDeviceRemove", kora_gw_bt_rc_remove_cb);
    if (rec->enable_hb)
        kora_gw_bt_all_dev_hb_set();
    PR_DEBUG("bt start mode: 0x%x enable_hb: %d ble_scan_to_tm: %d", rules, (int)rec->enable_hb, rec->ble_scan_to_tm);
    return 0;
}

// ---- Remote controller removal ----


static void rc_dispatch(void *data)
{
    bt_rc_record *r = (bt_rc_record *)data;
    for (uint8_t i = 0; i < r->num; i++) {
        const uint8_t *mac = r->ctrl[i].mac;
        uint8_t grp = r->ctrl[i].grp;
        if (r->sub_tp == 2) {
            uint8_t cmd[9] = {0x08, 0x01, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], grp};
            PR_DEBUG("gw remove controller dev %s 2times", r->dev_id);
            kora_gw_beacon_send_cmd3(r->dev_id, cmd, sizeof(cmd));
            pal_clock_sleep_ms(RC_REPEAT_MS);
            kora_gw_beacon_send_cmd3(r->dev_id, cmd, sizeof(cmd));
        } else if (r->sub_tp == 0) {
            unsigned addr = 0;
            sscanf(r->dev_id, "%x", &addr);
            kora_gw_bt_mesh_vendor_msg m;
            memset(&m, 0, sizeof(m));
            m.model = 0x000407D0;
            m.opcode[0] = 0xCA;
            m.opcode[1] = 0xD0;
            m.opcode[2] = 0x07;
            const uint8_t p[10] = {0x91, 0x08, 0x01, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], grp};
            memcpy(m.data, p, sizeof(p));
            m.len = sizeof(p);
            PR_DEBUG("gw remove controller dev %s 2times", r->dev_id);
            kora_gw_bt_mesh_vendor_msg_send_async((uint16_t)addr, (uint16_t)addr, &m, nullptr, 0, 2, RC_MESH_MODEL_PATH);
            pal_clock_sleep_ms(RC_REPEAT_MS);
            kora_gw_bt_mesh_vendor_msg_send_async((uint16_t)addr, (uint16_t)addr, &m, nullptr, 0, 2, RC_MESH_MODEL_PATH);
        } else {
            PR_DEBUG("del proxy remote: %s", r->dev_id);
            const bt_adapter *a = kora_gw_bt_adapter_get(kora_gw_bt_dev_type_get(r->dev_id));
            if (a && a->rc_del)
                a->rc_del(r, mac, grp);
        }
    }
}

static void rc_release(void *data) { pal_free(data); }

int kora_gw_bt_rc_remove_cb(cJSON *data)
{
    if (!data)
        PR_ERR("data err!");
    const cJSON *node = cJSON_GetObjectItemCaseSensitive(data, "nodeId");
    if (!cJSON_IsString(node) || !node->valuestring) {
        PR_ERR("node err");
        return -6;
    }
    const cJSON *groups = cJSON_GetObjectItemCaseSensitive(data, "groups");
    if (!cJSON_IsArray(groups)) {
        PR_ERR("group err");
        return -6;
    }
    uint8_t n = (uint8_t)cJSON_GetArraySize(groups);
    if (n == 0)
        return -7;
    const cJSON *macs = cJSON_GetObjectItemCaseSensitive(data, "mac");
    if (!cJSON_IsArray(macs)) {
        PR_ERR("mac err");
        return -6;
    }
    if (cJSON_GetArraySize(macs) < n)
        return -7;
    bt_rc_record *r = (bt_rc_record *)pal_malloc(sizeof(bt_rc_record) + (size_t)n * sizeof(r->ctrl[0]));
    if (!r)
        return -3;
    memset(r, 0, sizeof(bt_rc_record) + (size_t)n * sizeof(r->ctrl[0]));
    const cJSON *g = groups->child, *m = macs->child;
    for (uint8_t i = 0; g && m && i < n; g = g->next, m = m->next) {
        // A MAC that is not 12 characters of text is skipped rather than read past its end.
        if (!cJSON_IsString(m) || !m->valuestring || strlen(m->valuestring) < 12)
            continue;
        r->ctrl[i].grp = cJSON_IsNumber(g) ? (uint8_t)g->valueint : 0;
        kora_gw_bt_str_to_hex(r->ctrl[i].mac, m->valuestring, 6);
        r->num = ++i;
    }
    PR_DEBUG("controller remote info num %d", r->num);
    subdev_dev_if *d = kora_iot_get_dev_if(node->valuestring);
    if (!d) {
        PR_ERR("not found dev:%s", node->valuestring);
        pal_free(r);
        return -6;
    }
    if (d->tp != 1) {
        pal_free(r);
        return 0;
    }
    r->sub_tp = d->sub_tp;
    snprintf(r->dev_id, sizeof(r->dev_id), "%s", d->id);
    static const kora_gw_bt_job job = {nullptr, rc_dispatch, rc_release};
    if (kora_gw_bt_temp_pool_run(&job, r) != 0)
        pal_free(r);
    return 0;
}

// The panel's Bluetooth service set-up: the device operations of the Bluetooth record type (1)
// forwarded to the Bluetooth gateway, and its gateway status on activation (4) and reset (2).
#include "user_bt.h"

#include "gw_mgr_ble_ncp.h"
#include "kora_gw_base_event.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_protocol_mgr.h"
#include "pal_log.h"
#include "smart_frame.h"
#include "subdev_base.h"

namespace app {

namespace {

#define USER_BT_EVT_DESC "user_bt"
#define BT_GW_STAT_RESET 2
#define BT_GW_STAT_ACTIVE 4

// The window reaches every record type's callbacks with the record type its add type names.
int bt_permit_join(uint8_t tp, int permit, int timeout)
{
    uint8_t bt = 0;
    if (gw_get_gpd_type(USER_BT_PERMIT_TP, &bt) != 0 || tp != bt)
        return 0;
    return kora_gw_bt_permit_join(tp, permit, timeout < 0 ? 0 : (uint32_t)timeout);
}

void bt_dev_remove(const char *dev_id, int type) { kora_gw_bt_dev_delete(dev_id, type); }
void bt_dev_reset(const char *dev_id, int type) { kora_gw_bt_dev_reset(dev_id, type); }
int bt_dev_bind(const char *dev_id, int result) { return kora_gw_bt_bind_result_notify(dev_id, result); }
int bt_obj_dp(const recv_obj_dp_cmd *cmd) { return kora_gw_bt_obj_dp_send(const_cast<recv_obj_dp_cmd *>(cmd)); }
int bt_raw_dp(const recv_raw_dp_cmd *cmd) { return kora_gw_bt_raw_dp_send(const_cast<recv_raw_dp_cmd *>(cmd)); }
int bt_dp_query(const recv_dp_query *q) { return q ? kora_gw_bt_dp_query(q, q->cnt) : -2; }
int bt_hb_query(const char *dev_id) { return kora_gw_bt_hb_query(dev_id); }
int bt_group_action(int action, const char *dev_id, const char *grp_id)
{
    return kora_gw_bt_group_action(action, dev_id, grp_id);
}

// "stat.active": one byte, 1 when the gateway was activated.
int on_active_stat(void *data)
{
    if (data && *(const uint8_t *)data == 1)
        kora_gw_bt_gw_stat_notify(BT_GW_STAT_ACTIVE);
    return 0;
}

// "stat.reset": the reset's type.
int on_reset_stat(void *)
{
    kora_gw_bt_gw_stat_notify(BT_GW_STAT_RESET);
    return 0;
}

} // namespace

int user_bt_svc_init()
{
    gw_mgr_ble_ncp_cfg cfg;
    if (gw_mgr_ble_ncp_cfg_get(&cfg) != 0 || !cfg.gateway)
        return 1;
    gw_protocol_dev_cbs cbs = {};
    cbs.permit_join = bt_permit_join;
    cbs.dev_remove = bt_dev_remove;
    cbs.dev_reset = bt_dev_reset;
    cbs.dev_bind = bt_dev_bind;
    cbs.obj_dp_cmd = bt_obj_dp;
    cbs.raw_dp_cmd = bt_raw_dp;
    cbs.dp_query = bt_dp_query;
    cbs.dev_hb_query = bt_hb_query;
    cbs.group_action = bt_group_action;
    int rt = kora_subdev_ble_type_reg(&cbs);
    if (rt != 0) {
        PR_ERR("kora_subdev_ble_type_reg err:%d", rt);
        return rt;
    }
    if ((rt = gw_event_subscribe(GW_EVT_ACTIVE_STAT, USER_BT_EVT_DESC, on_active_stat, SUBSCRIBE_TYPE_NORMAL)) != 0)
        PR_ERR("subscribe %s err:%d", GW_EVT_ACTIVE_STAT, rt);
    if ((rt = gw_event_subscribe(GW_EVT_RESET_STAT, USER_BT_EVT_DESC, on_reset_stat, SUBSCRIBE_TYPE_NORMAL)) != 0)
        PR_ERR("subscribe %s err:%d", GW_EVT_RESET_STAT, rt);
    return 0;
}

} // namespace app

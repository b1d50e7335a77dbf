// Dispatch of sub-device operations and data-point commands to the registered services.
#include "kora_iot_dispatch.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "kora_iot_sdk_api.h"
#include "kora_gw_base_event.h"
#include "pal_log.h"
#include "smart_frame.h"

namespace {

std::mutex s_subdev_mu;
kora_iot_dispatch_subdev_cbs s_subdev = {};

kora_iot_dispatch_subdev_cbs subdev_cbs()
{
    std::lock_guard<std::mutex> g(s_subdev_mu);
    return s_subdev;
}

// The protocol type of a registered device, or -1.
int dev_tp(const char *dev_id)
{
    int (*tp)(const char *) = subdev_cbs().dev_tp;
    return dev_id && tp ? tp(dev_id) : -1;
}

const gw_protocol_dev_cbs *node_of(const char *dev_id)
{
    int tp = dev_tp(dev_id);
    return tp < 0 ? nullptr : kora_gw_protocol_mgr_find((uint8_t)tp);
}

const gw_mgr_dev_cbs *mgr_of(const char *dev_id)
{
    int tp = dev_tp(dev_id);
    return tp < 0 ? nullptr : kora_iot_dispatch_find_gw_mgr_cb((uint8_t)tp);
}

void sub_opt(const char *dev_id, int opt)
{
    gw_sub_opt_msg m = {dev_id, opt};
    gw_event_publish(GW_EVT_SUB_OPT, &m);
}

enum { CMD_OBJ, CMD_RAW, CMD_QUERY };

struct dp_walk {
    int kind;
    const void *cmd;
};

void call_dp(const gw_dp_mgr_cbs *c, int kind, const void *cmd)
{
    if (kind == CMD_OBJ && c->obj)
        c->obj((const recv_obj_dp_cmd *)cmd);
    else if (kind == CMD_RAW && c->raw)
        c->raw((const recv_raw_dp_cmd *)cmd);
    else if (kind == CMD_QUERY && c->query)
        c->query((const recv_dp_query *)cmd);
}

void dispatch_dp(int kind, const char *cid, const void *cmd)
{
    if (!cmd)
        return;
    if (cid) {
        int tp = dev_tp(cid);
        if (tp >= 0) {
            uint32_t sub = 0;
            const gw_dp_mgr_cbs *c = kora_iot_dispatch_find_dp_cb((uint8_t)tp, &sub);
            if (c)
                call_dp(c, kind, cmd);
        }
        const gw_protocol_dev_cbs *n = tp >= 0 ? kora_gw_protocol_mgr_find((uint8_t)tp) : nullptr;
        if (!n)
            return;
        if (kind == CMD_OBJ && n->obj_dp_cmd)
            n->obj_dp_cmd((const recv_obj_dp_cmd *)cmd);
        else if (kind == CMD_RAW && n->raw_dp_cmd)
            n->raw_dp_cmd((const recv_raw_dp_cmd *)cmd);
        else if (kind == CMD_QUERY && n->dp_query)
            n->dp_query((const recv_dp_query *)cmd);
        return;
    }
    dp_walk w = {kind, cmd};
    kora_iot_dispatch_walk_dp_cb(
        [](const gw_dp_mgr_cbs *c, uint32_t sub_tp, uint8_t, void *arg) {
            dp_walk *w = (dp_walk *)arg;
            if (sub_tp != 0)
                call_dp(c, w->kind, w->cmd);
        },
        &w);
    uint32_t cnt = 0;
    const gw_dp_mgr_cbs *e = kora_gw_dp_mgr_get(&cnt);
    for (uint32_t i = 0; e && i < cnt; i++)
        call_dp(&e[i], kind, cmd);
}

} // namespace

void kora_iot_dispatch_obj_dp_cmd(const void *cmd)
{
    dispatch_dp(CMD_OBJ, cmd ? ((const recv_obj_dp_cmd *)cmd)->cid : nullptr, cmd);
}

void kora_iot_dispatch_raw_dp_cmd(const void *cmd)
{
    dispatch_dp(CMD_RAW, cmd ? ((const recv_raw_dp_cmd *)cmd)->cid : nullptr, cmd);
}

void kora_iot_dispatch_dp_query(const void *query)
{
    dispatch_dp(CMD_QUERY, query ? ((const recv_dp_query *)query)->cid : nullptr, query);
}

int kora_iot_dispatch_dev_upgrade(const char *dev_id, const void *fw)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_upgrade)
        m->dev_upgrade(dev_id, fw);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        return -2;
    return n->dev_upgrade ? n->dev_upgrade(dev_id, fw) : -4;
}

void kora_iot_dispatch_dev_reset(const char *dev_id, int type)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_reset)
        m->dev_reset(dev_id, type);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        return;
    if (n->dev_reset)
        n->dev_reset(dev_id, type);
    if (type == 0)
        sub_opt(dev_id, 4);
}

int kora_iot_dispatch_permit_join(uint8_t tp, int permit, int timeout)
{
    // No device joins while the home is armed, arming or alarming.
    if (permit == 1) {
        home_security_alarm_info info = {};
        int rt = kora_iot_home_secruity_get_alarm_info(&info);
        if (rt != 0) {
            PR_ERR("kora_iot_home_secruity_get_alarm_info err:%d", rt);
            return 0;
        }
        if ((info.mode[0] && strcmp(info.mode, "0") != 0) || info.alarm_status == 1 ||
            info.enable_countdown_running) {
            PR_WARN("security mode, no permit dev add");
            return 0;
        }
    }
    struct pj {
        uint8_t tp;
        int permit, timeout;
    } a = {tp, permit, timeout};
    kora_iot_dispatch_walk_gw_mgr_cb(
        [](const gw_mgr_dev_cbs *c, uint8_t, void *arg) {
            pj *a = (pj *)arg;
            if (c->permit_join)
                c->permit_join(a->tp, a->permit, a->timeout);
        },
        &a);
    kora_gw_protocol_mgr_walk(
        [](const gw_protocol_dev_cbs *c, uint8_t, void *arg) {
            pj *a = (pj *)arg;
            if (c->permit_join)
                c->permit_join(a->tp, a->permit, a->timeout);
        },
        &a);
    permit_msg m = {tp, permit, timeout};
    int rt = gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &m);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return 1;
}

void kora_iot_dispatch_dev_remove(const char *dev_id, int type)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_remove)
        m->dev_remove(dev_id, type);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        return;
    if (n->dev_remove)
        n->dev_remove(dev_id, type);
    sub_opt(dev_id, type == 0 ? 2 : 3);
}

int kora_iot_dispatch_group_action(int action, const char *dev_id, const char *grp_id)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->group_action)
        m->group_action(action, dev_id, grp_id);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        return -2;
    return n->group_action ? n->group_action(action, dev_id, grp_id) : -4;
}

int kora_iot_dispatch_scene_action(int action, const char *dev_id, const char *grp_id, const char *sce_id)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->scene_action) {
        m->scene_action(action, dev_id, grp_id, sce_id);
    } else {
        struct sa {
            int action;
            const char *dev, *grp, *sce;
        } a = {action, dev_id, grp_id, sce_id};
        kora_iot_dispatch_walk_gw_mgr_cb(
            [](const gw_mgr_dev_cbs *c, uint8_t, void *arg) {
                sa *a = (sa *)arg;
                if (c->scene_action)
                    c->scene_action(a->action, a->dev, a->grp, a->sce);
            },
            &a);
    }
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        n = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    if (!n)
        return -2;
    return n->scene_action ? n->scene_action(action, dev_id, grp_id, sce_id) : -4;
}

int kora_iot_dispatch_dev_bind(const char *dev_id, int result)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_bind)
        m->dev_bind(dev_id, result);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        return 0;
    int rt = n->dev_bind ? n->dev_bind(dev_id, result) : 0;
    sub_opt(dev_id, result == 0 ? 0 : 1);
    return rt;
}

int kora_iot_dispatch_mesh_cache_remove(const char *dev_id)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->mesh_cache_remove)
        m->mesh_cache_remove(dev_id);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    return n && n->mesh_cache_remove ? n->mesh_cache_remove(dev_id) : 0;
}

int kora_iot_dispatch_dev_wakeup(const char *dev_id, int seconds)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_wakeup)
        m->dev_wakeup(dev_id, seconds);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    return n && n->dev_wakeup ? n->dev_wakeup(dev_id, seconds) : 0;
}

int kora_iot_dispatch_ble_cloud_data(const char *data)
{
    const gw_mgr_dev_cbs *m = kora_iot_dispatch_find_gw_mgr_cb(GW_DEV_TP_BLE);
    if (m && m->ble_cloud_data)
        m->ble_cloud_data(data);
    const gw_protocol_dev_cbs *n = kora_gw_protocol_mgr_find(GW_DEV_TP_BLE);
    return n && n->ble_cloud_data ? n->ble_cloud_data(data) : 0;
}

void kora_iot_dispatch_bind_detail(const char *dev_id, const char *second_id, int result)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->bind_detail)
        m->bind_detail(dev_id, second_id, result);
}

int kora_iot_dispatch_hb_query(const char *dev_id)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_hb_query)
        m->dev_hb_query(dev_id);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    return n && n->dev_hb_query ? n->dev_hb_query(dev_id) : 0;
}

void kora_iot_dispatch_offline_notice(uint8_t kind, const char *dev_id)
{
    gw_fake_off_msg m = {dev_id, kind};
    gw_event_publish(GW_EVT_DEV_FAKE_OFF, &m);
}

int kora_iot_dispatch_hb_init(void)
{
    static std::atomic<int> done{0};
    kora_iot_dispatch_subdev_cbs cbs = subdev_cbs();
    if (!cbs.hb_init) {
        PR_ERR("sub-device heartbeat not ready");
        return -1;
    }
    if (done.exchange(1))
        return 0;
    cbs.hb_init(kora_iot_dispatch_hb_query, kora_iot_dispatch_offline_notice, 3000, 2, 28800);
    return 0;
}

void kora_iot_dispatch_reg_subdev_cbs(const kora_iot_dispatch_subdev_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_subdev_mu);
    if (cbs)
        s_subdev = *cbs;
    else
        s_subdev = {};
}

void kora_iot_dispatch_online_notice(const char *dev_id, const void *online)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->dev_online)
        m->dev_online(dev_id, online);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    if (!n)
        return;
    if (n->dev_online)
        n->dev_online(dev_id, online);
    gw_dev_online_msg e = {dev_id, online};
    gw_event_publish(GW_EVT_DEV_ONLINE, &e);
}

int kora_iot_dispatch_slot12(const char *dev_id)
{
    const gw_mgr_dev_cbs *m = mgr_of(dev_id);
    if (m && m->slot12)
        m->slot12(dev_id);
    const gw_protocol_dev_cbs *n = node_of(dev_id);
    return n && n->slot12 ? n->slot12(dev_id) : 0;
}

const gw_infra_cbs *kora_iot_dispatch_infra_cbs(void)
{
    static const gw_infra_cbs cbs = {
        kora_iot_dispatch_permit_join,
        kora_iot_dispatch_dev_remove,
        kora_iot_dispatch_group_action,
        kora_iot_dispatch_scene_action,
        kora_iot_dispatch_dev_bind,
        nullptr,
        kora_iot_dispatch_mesh_cache_remove,
        kora_iot_dispatch_dev_wakeup,
        kora_iot_dispatch_ble_cloud_data,
        kora_iot_dispatch_bind_detail,
    };
    return &cbs;
}

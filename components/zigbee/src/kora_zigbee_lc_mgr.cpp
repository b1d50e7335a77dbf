// The application's local Zigbee callbacks, the Lua-manager hook facade and the list helpers of the
// Zigbee core.
#include "kora_zigbee_api.h"

#include "kora_z3_hooks.h"

#include "pal_log.h"

#include <stdio.h>

namespace {

kora_zigbee_lc_cbs s_lc = {};

// 0 when the Lua manager handles the device, else -1.
int lua_handles(const z3_lua_mgr_ops *l, const char *dev_id)
{
    int flag = 1;
    if (!l->is_handled || l->is_handled(dev_id, &flag) != 0)
        return -1;
    return flag == 0 ? 0 : -1;
}

} // namespace

int kora_zigbee_lc_mgr_reg_cbs(const kora_zigbee_lc_cbs *cbs)
{
    if (!cbs) {
        PR_ERR("cbs is null");
        return -2;
    }
    s_lc = *cbs;
    return 0;
}

const kora_zigbee_lc_cbs *kora_zigbee_lc_mgr_get_cbs(void) { return &s_lc; }

void kora_zigbee_lc_mgr_reset(void) { s_lc = {}; }

int kora_zigbee_lc_get_grp_indexs(const char *dev_id, uint8_t ep, uint8_t *idx, uint32_t *cnt)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (!l->get_grp_indexs || lua_handles(l, dev_id) != 0)
        return -1;
    return l->get_grp_indexs(dev_id, ep, idx, cnt);
}

int kora_zigbee_lc_get_grp_eps(const char *dev_id, uint8_t *eps, uint32_t *cnt)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (!l->get_grp_eps || lua_handles(l, dev_id) != 0)
        return -1;
    return l->get_grp_eps(dev_id, eps, cnt);
}

int kora_zigbee_lc_get_dp_eps(const char *dev_id, uint8_t dpid, uint8_t *ep)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (!l->get_dp_eps || lua_handles(l, dev_id) != 0)
        return -1;
    return l->get_dp_eps(dev_id, dpid, ep);
}

int kora_zigbee_lc_dev_query(const char *dev_id)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    return l->dev_query ? l->dev_query(dev_id) : -1;
}

int kora_zigbee_lc_dev_join(const char *dev_id, const char *key)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (l->dev_join)
        l->dev_join(dev_id, key);
    return 0;
}

int kora_zigbee_lc_dev_join_by_model(const char *dev_id, const char *manu, const char *model)
{
    char key[64];
    snprintf(key, sizeof key, "%s_%s", manu ? manu : "", model ? model : "");
    return kora_zigbee_lc_dev_join(dev_id, key);
}

int kora_zigbee_lc_dev_config(void *dev)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (!l->dev_config)
        return -1;
    int r = l->dev_config(dev);
    if (l->config_step_b)
        l->config_step_b(dev);
    if (l->config_step_a)
        l->config_step_a(dev);
    if (!l->config_step_c)
        return -1;
    l->config_step_c(dev);
    return r == 0 ? 0 : -1;
}

int kora_zigbee_lc_dev_del(const char *dev_id)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    return l->dev_del ? l->dev_del(dev_id) : -1;
}

int kora_zigbee_lc_dev_data_down(const char *dev_id, void **cmd, uint8_t kind)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    return l->data_down ? l->data_down(dev_id, cmd, kind) : -1;
}

int kora_zigbee_lc_data_report(const z3_zcl_msg *msg)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    return l->data_report ? l->data_report(msg) : -1;
}

int kora_zigbee_lc_local_data_clear(void)
{
    const z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    if (l->local_data_clear)
        l->local_data_clear();
    return 0;
}

void kora_z3_list_remove(kora_z3_list_node **head, kora_z3_list_node *node)
{
    if (!head || !node)
        return;
    for (kora_z3_list_node **p = head; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            node->next = nullptr;
            return;
        }
}

void kora_z3_list_push(kora_z3_list_node **head, kora_z3_list_node *node)
{
    if (!head || !node)
        return;
    node->next = *head;
    *head = node;
}

// ---- Local-control wrappers: the application's slot when set; 0 in every case ----

int kora_z3_lc_dev_join(const char *dev_id, const char *pid, const char *ver)
{
    if (s_lc.dev_join)
        s_lc.dev_join(dev_id, pid, ver);
    return 0;
}

int kora_z3_lc_dev_leave(const char *dev_id)
{
    if (s_lc.dev_leave)
        s_lc.dev_leave(dev_id);
    return 0;
}

int kora_z3_lc_dev_offline(const char *dev_id)
{
    if (s_lc.user_leave)
        s_lc.user_leave(dev_id, 0);
    return 0;
}

int kora_z3_lc_dev_online_ver(const char *dev_id, const char *ver)
{
    if (s_lc.user_hb)
        s_lc.user_hb(dev_id, ver);
    return 0;
}

int kora_z3_lc_dev_online(const char *dev_id) { return kora_z3_lc_dev_online_ver(dev_id, nullptr); }

int kora_z3_lc_dev_upgrade_status(const char *dev_id, int status)
{
    if (s_lc.ota_status)
        s_lc.ota_status(dev_id, status);
    return 0;
}

int kora_z3_lc_dev_upgrade_progress(const char *dev_id, uint32_t offset, uint32_t value)
{
    if (s_lc.ota_block)
        s_lc.ota_block(dev_id, offset, value);
    return 0;
}

int kora_z3_lc_dp_report(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    if (s_lc.dp_report)
        s_lc.dp_report(dev_id, dps, cnt);
    return 0;
}

int kora_z3_lc_raw_dp_report(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len)
{
    if (s_lc.dp_report_sync)
        s_lc.dp_report_sync(dev_id, dpid, data, len);
    return 0;
}

// BLE network configuration: 0x0021 (Wi-Fi settings and pairing token as JSON) to the Wi-Fi link as
// "netcfg.data", and the configuration errors back to the phone as 0x0022.
#include "ble_netcfg.h"

#include "ble_monitor.h"
#include "ble_svc_ctrl.h"
#include "ble_svc_state.h"
#include "base_event.h"
#include "pal_log.h"
#include "pal_workq_service.h"

#include <cjson/cJSON.h>
#include <mutex>
#include <stdint.h>

namespace {

#define EVT_NETCFG_DATA "netcfg.data"
#define EVT_NETCFG_ERROR "netcfg.error"
#define NETCFG_ERR_DESC "netcfg_error_report"

std::mutex s_mu;
ble_cmd_handler *s_handler; // while BLE network configuration runs
int s_saved_bound;

void bound_set(int bound) { ble_bound_set(bound); }

void error_work(void *arg) { bt_netcfg_error_report((int)(intptr_t)arg); }

// "netcfg.error" carries the code as its data.
int on_netcfg_error(void *data)
{
    int r = pal_workq_schedule(WORKQ_SYSTEM, error_work, data);
    if (r != 0)
        PR_ERR("pal_workq_schedule fail. %d", r);
    return 0;
}

void answer(const ble_cmd *req, uint8_t code)
{
    ble_cmd a{req->sn, req->cmd, 1, &code, 0};
    kora_ble_sdk_send(&a);
}

} // namespace

int bt_netcfg_start(void)
{
    if (!kora_ble_service_enabled())
        return 0;
    std::lock_guard<std::mutex> g(s_mu);
    if (s_handler)
        return 0;
    ble_cmd_handler *h = nullptr;
    int r = kora_bt_sdk_handler_take(&h, bt_netcfg_cmd_handle);
    if (r != 0) {
        PR_ERR("bt netcfg handler register err:%d", r);
        return r;
    }
    h->bound_get = ble_bound_get;
    h->bound_set = bound_set;
    s_saved_bound = h->bound_get();
    h->bound_set(0);
    s_handler = h;
    return qx_subscribe_event(EVT_NETCFG_ERROR, NETCFG_ERR_DESC, on_netcfg_error, SUBSCRIBE_TYPE_NORMAL);
}

void bt_netcfg_stop(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_handler)
        return;
    s_handler->bound_set(s_saved_bound);
    kora_bt_sdk_handler_unregister(s_handler);
    s_handler = nullptr;
    // The subscription stays: the stop comes with the activation request, and the outcome of that
    // activation ("netcfg.error" 0, 9, ...) is what the phone waits for. The bus keeps one
    // subscription of a name, description and callback, so a later start reports nothing twice.
}

void bt_netcfg_cmd_handle(const ble_cmd *cmd)
{
    if (!cmd || cmd->cmd != BLE_CMD_NETCFG)
        return;
    PR_DEBUG("Rev Net Cfg");
    // The text carries the Wi-Fi password and the token: it is never logged.
    cJSON *root = cmd->data ? cJSON_ParseWithLength((const char *)cmd->data, cmd->len) : nullptr;
    if (!cJSON_IsObject(root)) {
        PR_ERR(" json error.");
        cJSON_Delete(root);
        return;
    }
    answer(cmd, 0);
    cJSON_AddNumberToObject(root, "linkage", 3);
    qx_publish_event(EVT_NETCFG_DATA, root);
    cJSON_Delete(root);
}

void bt_netcfg_error_report(int code)
{
    PR_DEBUG("bt rpt conn stat:%d", code);
    uint8_t d[2] = {(uint8_t)(code >> 8), (uint8_t)code};
    ble_cmd c{0, BLE_CMD_CONN_STATUS, 2, d, 0};
    kora_ble_sdk_send(&c);
}

void ble_netcfg_adv_stop(void)
{
    bt_netcfg_stop();
    ble_conf_param *c = ble_conf_get();
    if (c->ops.adv_stop)
        c->ops.adv_stop();
}

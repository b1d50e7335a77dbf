// The receive entry, the handler slots and their hand-off, and sending of the gateway's BLE
// service: answers and sends go out on the high-priority work queue, handlers run on the system
// work queue.
#include "ble_frame.h"
#include "ble_mtp.h"
#include "ble_svc_state.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_workq_service.h"

#include <mutex>
#include <stdlib.h>
#include <string.h>

namespace {

// Guards s_slots and is not held while handlers run, so a handler may itself register or
// unregister one without a deadlock.
std::mutex s_slot_mu;
ble_cmd_handler *s_slots[BLE_HANDLER_SLOTS];

// Owns the package queued by queue_send and frees it whatever the result of the sending.
void send_work(void *arg)
{
    ble_pkg *p = (ble_pkg *)arg;
    ble_send_data_to_app(p);
    free(p);
}

// Runs behind the answers queued before it on the same queue.
void drop_work(void *)
{
    ble_conf_param *c = ble_conf_get();
    if (c->ops.disconnect)
        c->ops.disconnect();
}

} // namespace

void ble_drop_after_answers(void)
{
    int r = pal_workq_schedule(WORKQ_HIGHTPRI, drop_work, nullptr);
    if (r != 0) {
        PR_ERR("pal_workq_schedule fail. %d", r);
        // The queue refused the drop, so it is done at once on the caller's thread, without
        // waiting for answers still queued.
        drop_work(nullptr);
    }
}

namespace {

void dispatch_work(void *arg)
{
    ble_cmd *c = (ble_cmd *)arg;
    PR_DEBUG("Rev BT user Data. type:%d", c->cmd);
    ble_cmd_handler *slots[BLE_HANDLER_SLOTS];
    {
        std::lock_guard<std::mutex> g(s_slot_mu);
        memcpy(slots, s_slots, sizeof slots);
    }
    // Each handler in a slot sees each command and has to pick its own by cmd, as
    // bt_netcfg_cmd_handle does. The data is freed after the loop, so a handler must copy what it
    // keeps.
    for (auto *h : slots)
        if (h && h->handler)
            h->handler(c);
    free(c->data);
    free(c);
}

// Hands a received command (its data now owned by the copy) to the handlers.
void hand_off(ble_cmd *cmd)
{
    // A heap copy, since cmd lives on the stack of ble_rev_package and the work may run after that
    // has returned. The data goes with it and is freed by dispatch_work, by cancel_dispatch or on
    // the failure paths here.
    ble_cmd *copy = (ble_cmd *)malloc(sizeof *copy);
    if (!copy) {
        PR_ERR("malloc err");
        free(cmd->data);
        return;
    }
    *copy = *cmd;
    int r = pal_workq_schedule(WORKQ_SYSTEM, dispatch_work, copy);
    if (r != 0) {
        PR_ERR("pal_workq_schedule fail. %d", r);
        free(copy->data);
        free(copy);
    }
}

// Drops a queued hand-off with the command it carries.
int cancel_dispatch(WORKQ_ITEM_S *item, void *)
{
    if (item->cb == dispatch_work) {
        ble_cmd *c = (ble_cmd *)item->data;
        item->cb = nullptr;
        if (c) {
            free(c->data);
            free(c);
        }
    }
    return 1;
}

// Takes over p on success and on failure; callers must not touch it afterwards.
int queue_send(ble_pkg *p)
{
    int r = pal_workq_schedule(WORKQ_HIGHTPRI, send_work, p);
    if (r != 0)
        free(p);
    return r;
}

} // namespace

int kora_bt_sdk_handler_register(ble_cmd_handler **out, void (*handler)(const ble_cmd *cmd))
{
    if (!out)
        return -2;
    ble_cmd_handler *h = (ble_cmd_handler *)calloc(1, sizeof *h);
    if (!h) {
        PR_ERR("malloc err");
        return -3;
    }
    h->handler = handler;
    *out = h;
    std::lock_guard<std::mutex> g(s_slot_mu);
    for (auto &s : s_slots)
        if (!s) {
            s = h;
            return 0;
        }
    // No slot is free, yet *out already holds the record: the caller still has to release it, as
    // kora_bt_sdk_handler_take does.
    return -22;
}

int kora_bt_sdk_handler_unregister(ble_cmd_handler *h)
{
    if (!h)
        return 0;
    {
        std::lock_guard<std::mutex> g(s_slot_mu);
        for (auto &s : s_slots)
            if (s == h)
                s = nullptr;
    }
    free(h);
    return 0;
}

void ble_handoff_cancel_all(void)
{
    pal_workqueue_traverse(pal_workq_get_handle(WORKQ_SYSTEM), cancel_dispatch, nullptr);
}

int kora_bt_sdk_handler_take(ble_cmd_handler **rec, void (*handler)(const ble_cmd *cmd))
{
    if (!rec)
        return -2;
    // A record already there counts as success, so repeated starts keep one registration; *rec
    // must be null before the first call and after a release.
    if (*rec)
        return 0;
    ble_cmd_handler *h = nullptr;
    int r = kora_bt_sdk_handler_register(&h, handler);
    if (r != 0) {
        kora_bt_sdk_handler_unregister(h); // a record handed out without a slot
        return r;
    }
    *rec = h;
    return 0;
}

void ble_rev_package(const uint8_t *data, uint32_t len)
{
    PR_DEBUG("Dev Rev BT Package");
    ble_cmd cmd{};
    if (qx_ble_rx_proc(&cmd, data, len) != 0)
        return;
    ble_cmd ans{};
    // Both results are discarded here so that the tests further down see only requests raised
    // while this command is handled.
    ble_time_req_take_due();
    ble_drop_take_due();
    if (ble_cmd_default_handle(&cmd, &ans) != 0) {
        free(cmd.data);
        if (ble_drop_take_due())
            ble_drop_after_answers();
        return;
    }
    if (ans.data) {
        PR_DEBUG("default resp generated.");
        ble_pkg *p = nullptr;
        int r = ble_data_pkg(&ans, &p);
        free(ans.data);
        if (r != 0) {
            PR_ERR("kora_ble_data_packaging fail. %d", r);
            free(cmd.data);
            if (ble_drop_take_due())
                ble_drop_after_answers();
            return;
        }
        r = queue_send(p);
        if (r != 0)
            PR_ERR("pal_workq_schedule fail. %d", r);
        // Asked only after the answer is queued: the time request uses the same queue and so goes
        // out behind it.
        if (ble_time_req_take_due())
            ble_time_req();
    }
    if (ble_drop_take_due())
        ble_drop_after_answers();
    hand_off(&cmd);
}

int kora_ble_sdk_send(const ble_cmd *cmd)
{
    ble_conf_param *c = ble_conf_get();
    // Without a connection the send is dropped and still returns 0, so 0 does not prove that
    // anything was queued.
    int st = c->conn_stat.load();
    if (st != BLE_CONN_UNBOUND_CONN && st != BLE_CONN_READY) {
        PR_DEBUG("ble_sdk_send skip, no connect:%d", st);
        return 0;
    }
    uint8_t act = get_gw_active_stat();
    uint8_t mode = BLE_ENC_LOGIN;
    // The login mode is the default; these commands use K1 instead. With an activation state of 2,
    // BLE_CMD_CONN_STATUS goes out in K1 but BLE_CMD_NET_STATUS in the login mode; with 4 both use
    // the login mode.
    if ((cmd->cmd == BLE_CMD_CONN_STATUS && act != 4) || (cmd->cmd == BLE_CMD_NET_STATUS && act != 4 && act != 2) ||
        cmd->cmd == BLE_CMD_NETCFG || cmd->cmd == BLE_CMD_ACT_INFO || cmd->cmd == BLE_CMD_ACT_RESULT)
        mode = BLE_ENC_K1;
    // Relies on the mode after each of the two base modes being its variant for a valid pairing
    // random; keep that order in the enumeration.
    if (c->pair_rand_valid.load())
        mode++;
    PR_DEBUG("kora_ble_sdk_send. cmd:0x%x encrpyt:%d", cmd->cmd, mode);
    ble_cmd s = *cmd;
    s.mode = mode;
    ble_pkg *p = nullptr;
    if (ble_data_pkg(&s, &p) != 0) {
        PR_ERR("packaging err");
        return -2;
    }
    int r = queue_send(p);
    if (r != 0)
        PR_ERR("pal_workq_schedule ERR:%d", r);
    return r;
}

void ble_time_req(void)
{
    PR_DEBUG("ble_time_req start...");
    int net = get_gw_nw_status();
    uint8_t act = get_gw_active_stat();
    if (net <= 1 && (act == 2 || act == 4)) {
        PR_DEBUG("bt time sync...");
        ble_cmd c{0, BLE_CMD_TIME, 0, nullptr, 0};
        kora_ble_sdk_send(&c);
    } else {
        PR_DEBUG("no need to query time. network stat:%d, work stat:%d", net, act);
    }
}

// Downward middle layer: command messages posted from any thread, run one per turn on the NCP host
// task.
#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pal_log.h"
#include "uni_time.h"

#include <errno.h>
#include <string.h>

namespace {

// A pending mesh configuration request holds the queue while fewer than this many seconds passed.
constexpr uint32_t CFG_REQ_HOLD_S = 1;

// Asynchronous commands that wait in the queue while the host is not taking commands.
bool queued_while_not_ready(uint16_t cmd)
{
    return cmd == BLE_CMD_BROADCAST_FILTER || cmd == BLE_CMD_ADV_START || cmd == BLE_CMD_ADV_STOP ||
           cmd == BLE_CMD_ADV_DATA_SET;
}

template <typename T> T block_of(const kora_ble_mid_msg *m)
{
    static_assert(sizeof(T) <= KORA_BLE_MID_PARAMS, "command block too large");
    T v;
    memcpy(&v, m->params, sizeof(T));
    return v;
}

int32_t finish(kora_ble_mid_msg *m, int32_t rc, int32_t to_caller)
{
    kora_ble_mid_dwn_finish(m, to_caller, nullptr, 0);
    return rc;
}

int32_t run_builtin(kora_ble_mid_msg *m, bool *known)
{
    *known = true;
    switch (m->cmd) {
    case BLE_CMD_NCP_UPDATE: {
        const char *ver = block_of<const char *>(m);
        kora_ble_host_ncp_update(ver);
        return finish(m, 0, 0);
    }
    case BLE_CMD_REFRESH:
        return finish(m, kora_ble_host_scan_refresh(), 0);
    case BLE_CMD_BROADCAST_FILTER:
        return finish(m, kora_ble_host_broadcast_filter_enable(0), 0);
    case BLE_CMD_ADV_START: {
        kora_ble_adv_block b = block_of<kora_ble_adv_block>(m);
        int rc = kora_ble_host_adv_start(&b);
        return finish(m, rc, rc);
    }
    case BLE_CMD_ADV_STOP: {
        int rc = kora_ble_host_adv_stop();
        return finish(m, rc, rc);
    }
    case BLE_CMD_ADV_DATA_SET:
    case BLE_CMD_ADV_DATA_UPDATE: {
        kora_ble_adv_data_block b = block_of<kora_ble_adv_data_block>(m);
        int rc = kora_ble_host_adv_rsp_set(&b.adv, &b.rsp);
        return finish(m, rc, rc);
    }
    case BLE_CMD_CONNECT: {
        kora_ble_connect_block b = block_of<kora_ble_connect_block>(m);
        int rc = kora_ble_host_connect(&b.addr, &b.scan, &b.conn);
        return finish(m, rc, rc);
    }
    case BLE_CMD_DISCONNECT: {
        uint16_t h;
        memcpy(&h, m->params, 2);
        return finish(m, kora_ble_host_disconnect(h, m->params[2]), 0);
    }
    case BLE_CMD_RSSI: {
        uint16_t h;
        memcpy(&h, m->params, 2);
        int rc = kora_ble_host_rssi_get(h);
        return finish(m, rc, rc);
    }
    case BLE_CMD_NOTIFY: {
        kora_ble_gatt_block b = block_of<kora_ble_gatt_block>(m);
        return finish(m, kora_ble_host_value_notify(b.handle, b.start, b.data, b.len), 0);
    }
    case BLE_CMD_SVC_DISCOVERY: {
        kora_ble_gatt_block b = block_of<kora_ble_gatt_block>(m);
        return finish(m, kora_ble_host_service_discovery(b.handle), 0);
    }
    case BLE_CMD_CHAR_DISCOVERY: {
        kora_ble_gatt_block b = block_of<kora_ble_gatt_block>(m);
        return finish(m, kora_ble_host_char_discovery(b.handle, b.start, b.end), 0);
    }
    case BLE_CMD_DESC_DISCOVERY: {
        kora_ble_gatt_block b = block_of<kora_ble_gatt_block>(m);
        return finish(m, kora_ble_host_desc_discovery(b.handle, b.start, b.end), 0);
    }
    case BLE_CMD_WRITE_NO_RSP: {
        kora_ble_gatt_block b = block_of<kora_ble_gatt_block>(m);
        return finish(m, kora_ble_host_write_no_rsp(b.handle, b.start, b.data, b.len), 0);
    }
    case BLE_CMD_MTU: {
        kora_ble_gatt_block b = block_of<kora_ble_gatt_block>(m);
        return finish(m, kora_ble_host_mtu_event_post((uint8_t)b.handle, b.start), 0);
    }
    default:
        *known = false;
        return 0;
    }
}

} // namespace

void kora_ble_mid_dwn_sync_complete(int32_t result, const void *data, uint32_t len, kora_ble_mid_sync *sync)
{
    PR_DEBUG("sync cb op_ret: %d", result);
    sync->result = result;
    if (data && len > 0 && sync->out && sync->out_len >= len) {
        memcpy(sync->out, data, len);
        sync->out_len = len;
    }
    kora_hal_semaphore_post(sync->sem);
}

void kora_ble_mid_dwn_finish(kora_ble_mid_msg *msg, int32_t result, const void *data, uint32_t len)
{
    if (!msg)
        return;
    if (msg->sync) {
        msg->sync->complete(result, data, len, msg->sync);
        return; // the poster owns the message
    }
    if (msg->release)
        msg->release(msg->cmd, msg->params);
    pal_free(msg);
}

int32_t kora_ble_mid_dwn_post_sync(uint16_t cmd, const void *params, void *out, uint32_t out_cap)
{
    if (!cmd_host_state_is_get_cmd()) {
        PR_TRACE("Pointer is null,do not free again.");
        PR_TRACE("Pointer is null,do not free again.");
        return KORA_BLE_MID_ERR_NOT_READY;
    }
    kora_ble_mid_msg *m = (kora_ble_mid_msg *)pal_calloc(1, sizeof(*m));
    kora_ble_mid_sync *s = (kora_ble_mid_sync *)pal_calloc(1, sizeof(*s));
    if (!m || !s) {
        PR_ERR("Malloc err.");
        pal_free(m);
        pal_free(s);
        return -3;
    }
    m->cmd = cmd;
    if (params)
        memcpy(m->params, params, KORA_BLE_MID_PARAMS);
    int rc = kora_hal_semaphore_create_init(&s->sem, 0, 2);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        pal_free(m);
        pal_free(s);
        return rc;
    }
    if (out && out_cap) {
        s->out = out;
        s->out_len = out_cap;
    }
    s->complete = kora_ble_mid_dwn_sync_complete;
    m->sync = s;
    rc = kora_ble_ez_queue_push(m);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        pal_semaphore_release(s->sem);
        pal_free(m);
        pal_free(s);
        return rc;
    }
    while (kora_hal_semaphore_wait(s->sem, PAL_SEM_WAIT_FOREVER) != 0) {
        if (errno != EINTR)
            break;
    }
    int32_t result = s->result;
    pal_semaphore_release(s->sem);
    pal_free(s);
    pal_free(m);
    return result;
}

int32_t kora_ble_mid_dwn_post_async(uint16_t cmd, const void *params, kora_ble_mid_release release)
{
    if (!cmd_host_state_is_get_cmd() && !queued_while_not_ready(cmd)) {
        if (release) {
            uint8_t copy[KORA_BLE_MID_PARAMS] = {0};
            if (params)
                memcpy(copy, params, sizeof(copy));
            release(cmd, copy); // attached data is freed: nothing is queued
        }
        return 0;
    }
    kora_ble_mid_msg *m = (kora_ble_mid_msg *)pal_calloc(1, sizeof(*m));
    if (!m) {
        PR_ERR("Malloc err.");
        return -3;
    }
    m->cmd = cmd;
    if (params)
        memcpy(m->params, params, KORA_BLE_MID_PARAMS);
    m->release = release;
    int rc = kora_ble_ez_queue_push(m);
    if (rc != 0) {
        PR_ERR("ret:%d", rc);
        if (release)
            release(cmd, m->params);
        pal_free(m);
        return rc;
    }
    return 0;
}

uint32_t kora_ble_mid_dwn_idle_ms(void)
{
    uint32_t n = 0;
    if (!cmd_host_state_is_get_cmd() || kora_ble_ez_queue_count(&n) != 0 || n == 0)
        return 0xFFFFFFFFu;
    uint32_t since = 0;
    if (!cmd_host_cfg_req_pending_get(&since))
        return 0;
    // The hold ends when the second after the next one begins; a clock set back meanwhile is
    // seen by the dispatch, and a wait of more than a second looks again.
    uint64_t now = uni_time_get_posix_ms(), end = ((uint64_t)since + CFG_REQ_HOLD_S + 1) * 1000u;
    if (now < (uint64_t)since * 1000u || now >= end)
        return 0;
    uint64_t left = end - now;
    return left > 1000 ? 1000 : (uint32_t)left;
}

int32_t kora_ble_mid_dwn_dispatch(int *processed)
{
    if (!cmd_host_state_is_get_cmd())
        return 0;
    uint32_t since = 0;
    if (cmd_host_cfg_req_pending_get(&since)) {
        uint32_t now = uni_time_get_posix();
        if (now < since) {
            cmd_host_cfg_req_pending_set(); // the clock was set back: count from now
            if (processed)
                *processed = 0;
            return 0;
        }
        if (now - since <= CFG_REQ_HOLD_S) {
            if (processed)
                *processed = 0;
            return 0;
        }
        cmd_host_cfg_req_pending_clear(0);
    }
    kora_ble_mid_msg *m = nullptr;
    int rc = kora_ble_ez_queue_pop(&m);
    if (rc != 0 || !m) {
        if (processed)
            *processed = 0;
        return rc;
    }
    bool known = false;
    int32_t ret = run_builtin(m, &known);
    if (!known) {
        kora_ble_mid_handler h = kora_ble_host_event_mesh_cmd(m->cmd);
        if (h) {
            ret = h(m);
        } else {
            PR_ERR("unknown cmd:%x", m->cmd);
            kora_ble_mid_dwn_finish(m, 0, nullptr, 0);
            ret = 0;
        }
    }
    if (processed)
        *processed = 1;
    return ret;
}

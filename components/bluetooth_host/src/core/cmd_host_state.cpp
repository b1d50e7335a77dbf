// State of the NCP host task and its accessors. The accessors run on the BLE host's threads and
// read or write single words without a lock, as the task does; the only multi-word pair (the
// pending configuration request and its time) is written by the task's own commands.
#include "core/cmd_host_priv.h"

#include "ble_host_core_calls.h"
#include "kora_ble_mesh_event.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "pkl_root.h"

CMD_HOST_WORK_MGR_S gs_host_work_mgr;

namespace {

CMD_HOST_BLE_OPS_S s_ble_ops;

const char *const STATE_NAMES[] = {"BLE_START", "BLE_BOOT", "NCP_UPGRADE", "GET_CMD"};

} // namespace

void cmd_host_ble_ops_register(const CMD_HOST_BLE_OPS_S *ops)
{
    s_ble_ops = ops ? *ops : CMD_HOST_BLE_OPS_S{};
}

const CMD_HOST_BLE_OPS_S *cmd_host_ble_ops(void)
{
    return &s_ble_ops;
}

namespace {

int mid_post_async(uint16_t cmd, const void *params, CMD_HOST_DWN_RELEASE_CB release)
{
    return kora_ble_mid_dwn_post_async(cmd, params, release);
}

int mid_up_mesh_post(CMD_HOST_MID_RELEASE_CB release, void *record)
{
    kora_ble_up_msg msg = {release, record};
    return kora_ble_mid_up_mesh_event_post(&msg);
}

void scan_control(uint8_t users, uint8_t on)
{
    kora_ble_host_scan_control((uint8_t)((users & 1 ? BLE_SCAN_HOST : 0) | (users & 2 ? BLE_SCAN_MESH : 0)), on);
}

// One mesh command of the host's own on the BGLib transport, under the BGAPI mutex: its result.
int mesh_cmd(uint8_t cls, uint8_t id, uint8_t value)
{
    bglib_lock();
    int rt = kora_ble_host_cmd(cls, id, &value, 1);
    bglib_unlock();
    return rt;
}

} // namespace

void cmd_host_ble_ops_default(void)
{
    if (s_ble_ops.dwn_dispatch)
        return; // already given (a test's stand-in)
    CMD_HOST_BLE_OPS_S ops = {};
    ops.dwn_dispatch = kora_ble_mid_dwn_dispatch;
    ops.dwn_idle_ms = kora_ble_mid_dwn_idle_ms;
    ops.dwn_post_async = mid_post_async;
    ops.up_mesh_post = mid_up_mesh_post;
    ops.ble_event = cmd_host_ble_event_forward;
    ops.scan_control = scan_control;
    cmd_host_ble_ops_register(&ops);
}

void cmd_host_state_reset(void)
{
    gs_host_work_mgr.state = BLE_START;
    gs_host_work_mgr.step = 0;
    gs_host_work_mgr.arg = 0;
    gs_host_work_mgr.reset_request = 0;
    gs_host_work_mgr.soft_reset_count = 0;
    gs_host_work_mgr.event_report = 0;
    gs_host_work_mgr.slave_mode = 0;
    gs_host_work_mgr.central_link = 0;
    memset(gs_host_work_mgr.central_conns, 0, sizeof gs_host_work_mgr.central_conns);
    gs_host_work_mgr.iv_update_done = 0;
    cmd_host_beacon_arm(0);
    gs_host_work_mgr.watchdog_due_ms = 0;
    gs_host_work_mgr.hard_reset_cb = nullptr;
    gs_host_work_mgr.booted = 0;
    gs_host_work_mgr.dfu_booted = 0;
    gs_host_work_mgr.ncp_alive = 0;
    std::lock_guard<std::mutex> g(gs_host_work_mgr.version_mu);
    gs_host_work_mgr.version[0] = 0;
}

void cmd_host_state_set(uint32_t state, uint32_t step)
{
    uint32_t prev = gs_host_work_mgr.state;
    if (prev != state) {
        PR_DEBUG("prev cmd host stat: %s", cmd_host_state_name(prev));
        PR_DEBUG("cur cmd host stat: %s", cmd_host_state_name(state));
    }
    gs_host_work_mgr.step = step;
    gs_host_work_mgr.state = state;
}

uint32_t cmd_host_state_get(void)
{
    return gs_host_work_mgr.state;
}

const char *cmd_host_state_name(uint32_t state)
{
    if (state > GET_CMD) {
        PR_ERR("cmd host stat: %u error", state);
        return "UNKNOW";
    }
    return STATE_NAMES[state];
}

int cmd_host_state_is_get_cmd(void)
{
    return gs_host_work_mgr.state == GET_CMD ? 1 : 0;
}

int cmd_host_event_report_enable(int x)
{
    gs_host_work_mgr.event_report = 1;
    return x;
}

int cmd_host_event_report_enabled(void)
{
    return gs_host_work_mgr.event_report;
}

int cmd_host_ncp_reset_request(int x)
{
    gs_host_work_mgr.reset_request = 1;
    cmd_host_wake();
    return x;
}

const char *cmd_host_ncp_version_get(void)
{
    // The text is written once per version read, before the command state is entered.
    return gs_host_work_mgr.version;
}

int cmd_host_ncp_version_query(void)
{
    char ver[KORA_BLE_VERSION_LEN] = {0};
    int rt = kora_ble_host_ncp_version_read(ver);
    if (rt == 0) {
        cmd_host_ncp_version_set(ver);
        gs_host_work_mgr.ncp_alive = 1;
    }
    return rt;
}

int cmd_host_ncp_booted(void)
{
    return gs_host_work_mgr.booted;
}

int cmd_host_ncp_alive(void)
{
    return gs_host_work_mgr.ncp_alive;
}

void cmd_host_ncp_version_set(const char *version)
{
    std::lock_guard<std::mutex> g(gs_host_work_mgr.version_mu);
    snprintf(gs_host_work_mgr.version, sizeof gs_host_work_mgr.version, "%s", version ? version : "");
}

void cmd_host_ncp_upgrade_start(void)
{
    if (gs_host_work_mgr.state == NCP_UPGRADE)
        return;
    gs_host_work_mgr.arg = 0; // the new image
    cmd_host_state_set(NCP_UPGRADE, 0);
    cmd_host_wake();
}

void cmd_host_hard_reset_cb_register(CMD_HOST_HARD_RESET_CB cb)
{
    if (!cb)
        return;
    PR_DEBUG("register app ncp hard reset callback");
    gs_host_work_mgr.hard_reset_cb = cb;
}

void cmd_host_central_conn_set(uint8_t conn, int open)
{
    CMD_HOST_WORK_MGR_S &m = gs_host_work_mgr;
    if (open)
        m.central_conns[conn / 8] |= (uint8_t)(1u << (conn % 8));
    else
        m.central_conns[conn / 8] &= (uint8_t)~(1u << (conn % 8));
    uint8_t any = 0;
    for (uint8_t b : m.central_conns)
        any |= b;
    m.central_link = any ? 1 : 0;
}

int cmd_host_is_slave_mode(void)
{
    return gs_host_work_mgr.slave_mode;
}

void cmd_host_slave_mode_set(int on)
{
    gs_host_work_mgr.slave_mode = on ? 1 : 0;
}

void cmd_host_cfg_req_pending_set(void)
{
    gs_host_work_mgr.arg = uni_time_get_posix();
    gs_host_work_mgr.step = 1;
}

int cmd_host_cfg_req_pending_clear(int x)
{
    gs_host_work_mgr.step = 0;
    gs_host_work_mgr.arg = 0;
    return x;
}

int cmd_host_cfg_req_is_pending(void)
{
    return gs_host_work_mgr.state == GET_CMD && gs_host_work_mgr.step == 1 ? 1 : 0;
}

int cmd_host_cfg_req_pending_get(uint32_t *since)
{
    if (since)
        *since = gs_host_work_mgr.arg;
    return cmd_host_cfg_req_is_pending();
}

uint32_t cmd_host_cfg_req_time_get(void)
{
    return gs_host_work_mgr.arg;
}

void cmd_host_iv_test_recover_set(uint8_t mode, uint8_t recovery)
{
    PR_DEBUG("iv update into test mode!");
    if (mesh_cmd(0x22, 0x05, mode) != 0) {
        PR_ERR("ivupdate test mode set error");
        return;
    }
    PR_DEBUG("iv recover enable!");
    if (mesh_cmd(0x14, 0x06, recovery) != 0)
        PR_ERR("iv recover enable error");
}

void cmd_host_mesh_beacon_ctrl(int stop)
{
    if (stop) {
        cmd_host_beacon_arm(0);
        if (!gs_host_work_mgr.iv_update_done)
            cmd_host_iv_test_recover_set(0, 0);
        return;
    }
    if (!gs_host_work_mgr.iv_update_done)
        cmd_host_iv_test_recover_set(1, 1);
    cmd_host_beacon_arm(CMD_HOST_BEACON_FIRST_MS);
}

void cmd_host_mesh_msg_free(uint32_t, void *p)
{
    KORA_BLE_MESH_EVENT_S *evt = (KORA_BLE_MESH_EVENT_S *)p;
    if (!evt)
        return;
    if (evt->type == CMD_HOST_MESH_MSG_ADV)
        pal_free(((cmd_host_mesh_adv_msg *)p)->data);
    else if (evt->type == KORA_BLE_MESH_EVT_CONFIG_STATUS || evt->type == KORA_BLE_MESH_EVT_MODEL_MSG)
        pal_free(evt->body.msg.data);
    pal_free(evt);
}

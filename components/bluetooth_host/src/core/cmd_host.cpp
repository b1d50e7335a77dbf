// The NCP host task "host_task": resets the NCP at start, follows it through boot, application
// start-up and mesh provisioner start-up under a 5-second watchdog, climbs the reset ladder when a
// stage fails, flashes a new NCP image, sends the periodic mesh beacons, hands the NCP's mesh
// events to the mesh host and the others to the BLE port, and in its command state lets the BLE
// middle layer run one queued command per turn.
#include "core/cmd_host_priv.h"
#include "core/api_impl.h"
#include "core/mesh_ncp_cmd.h"
#include "ncp_bytes.h"

#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "mesh_gw_uart.h"
#include "utility/mesh_gw_timer.h"
#include "pal_wake.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uni_backoff.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

constexpr uint32_t BOOT_MASK = 0xFFFE00F8u; // either boot event

constexpr uint32_t SEQ_CHECK_PERIOD_MS = 86400000;
constexpr uint32_t SEQ_REMAINING_LOW = 0x10000;
constexpr uint8_t TIMER_IV_UPDATE = 0x51;
constexpr uint8_t TIMER_IV_UPDATE_STOP = 0x52;
constexpr uint8_t TIMER_IV_RESET = 0x4E;
constexpr uint32_t TIMER_STEP_TICKS = 0x20000; // 4 s of the NCP's 32768 Hz clock
constexpr uint32_t BEACON_PERIOD_MS = 10000;
constexpr uint32_t BEACON_JITTER_MS = 5000;
constexpr uint32_t DFU_SETTLE_MS = 300;
constexpr uint8_t SCAN_BLE_AND_MESH = 3;
// A lost serial line is opened again at once, then 1 s after that try, then every 2 s while it
// stays closed, loss after loss: a line that comes back is open again within 2 s of its return,
// well inside the 30 s a held mesh command waits. A try is cheap (a look at the device path; an
// open only once the device is there again) and the link logs a warning only every minute, with
// the count of tries. Within 30 s of the last try a new loss keeps the 2 s step: its first try
// comes 2 s after the opening before it at the earliest, so a line that closes as soon as it
// opens is not opened (and its NCP reset) back to back.
constexpr uint32_t LINE_RETRY_MIN_MS = 1000;
constexpr uint32_t LINE_RETRY_MAX_MS = 2000;
constexpr uint32_t LINE_RETRY_QUIET_MS = 30000;

pthread_t s_thread;
uint64_t s_seq_check_due_ms; // the daily remaining-sequence check, 0 when not armed
std::atomic<bool> s_running{false};
std::atomic<bool> s_stop{false};
mesh_gw_list_node *s_list;

// The serial line while it is gone: whether the loop has taken the loss in, when it tries to open
// the line next, and the back-off of those tries.
struct LineDown {
    bool seen;
    uint64_t retry_ms;
    uni_backoff backoff;
};
LineDown s_line_down;


// Milliseconds from now to a later due time, at most a day (the wait then looks again).
uint32_t until(uint64_t due, uint64_t now)
{
    uint64_t left = due - now;
    return left > 86400000u ? 86400000u : (uint32_t)left;
}

void watchdog_start()
{
    gs_host_work_mgr.watchdog_due_ms = uni_time_get_uptime_ms() + CMD_HOST_WATCHDOG_MS;
}

void watchdog_stop()
{
    gs_host_work_mgr.watchdog_due_ms = 0;
}

void soft_reset()
{
    cmd_host_ncp_soft_reset();
}

void ncp_reboot(uint8_t dfu)
{
    cmd_host_ncp_reboot(dfu);
}

void scan_restart()
{
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (ops->scan_control)
        ops->scan_control(SCAN_BLE_AND_MESH, 1);
}


uint16_t ncp_soft_timer(uint8_t handle, uint32_t ticks)
{
    uint8_t p[6] = {(uint8_t)ticks, (uint8_t)(ticks >> 8), (uint8_t)(ticks >> 16), (uint8_t)(ticks >> 24), handle, 1};
    return kora_ble_host_cmd(0x0C, 0x00, p, sizeof p);
}

// The NCP has a limited number of sequence numbers per IV index: when fewer than 65536 are left,
// an IV update is started through the NCP's soft timers (handles 0x51, 0x52, 0x4E). A failed read
// of the remaining count carries no count: it requests nothing, and the next daily check retries.
void seq_check()
{
    PR_INFO("check mesh remaining seq");
    uint32_t remaining = 0;
    uint16_t rt = cmd_host_seq_remaining_get(&remaining);
    if (rt != 0)
        PR_ERR("get seq_remaining error, result %d", rt);
    PR_INFO("remain seq:%u", remaining);
    uint32_t iv = 0;
    uint8_t st = 0;
    uint16_t rt_iv = cmd_host_iv_state_get(&iv, &st);
    if (rt_iv != 0)
        PR_ERR("get ivindex error, result %d", rt_iv);
    else
        PR_INFO("current iv_index:0x%x, state:%d", iv, st);
    if (rt == 0 && remaining < SEQ_REMAINING_LOW) {
        PR_INFO("remaining seq[0x%04X],request ivupdate!", remaining);
        bglib_soft_timer_start();
    }
    s_seq_check_due_ms = uni_time_get_uptime_ms() + SEQ_CHECK_PERIOD_MS;
}

void soft_timer_expired(uint8_t handle)
{
    if (handle == TIMER_IV_UPDATE) {
        uint32_t seq = 0;
        uint8_t elem[2] = {0, 0};
        uint16_t rt = kora_ble_host_cmd(0x22, 0x1E, elem, sizeof elem);
        if (rt == 0 && BGLIB_HDR_LEN(bglib_rsp_buf()->header) >= 6)
            seq = ncp_le32(bglib_rsp_buf()->payload + 2);
        printf(rt ? "Get Sequence number failed. 0x%04x\r\n" : "load Sequence number is 0x%04x\r\n", rt ? rt : seq);
        cmd_host_iv_test_mode_set(1);
        printf("request ivupdate result:0x%04x\r\n", kora_ble_host_cmd(0x14, 0x0E, nullptr, 0));
        uint32_t remaining = 0;
        rt = cmd_host_seq_remaining_get(&remaining);
        printf(rt ? "Get Sequence remaining failed. 0x%04x\r\n" : "load Sequence remaining is 0x%04x\r\n",
               rt ? rt : remaining);
        uint32_t iv = 0;
        uint8_t st = 0;
        if (cmd_host_iv_state_get(&iv, &st) != 0)
            puts("get iv state error\r");
        else
            printf("get iv state, ivindex:0x%04x, state: %d\r\n", iv, st);
        cmd_host_soft_timer_start(TIMER_IV_UPDATE_STOP);
    } else if (handle == TIMER_IV_UPDATE_STOP) {
        uint8_t zero = 0;
        puts(kora_ble_host_cmd(0x22, 0x08, &zero, 1) == 0 ? "Stop ivupdate set state reset\r"
                                                          : "Stop ivupdate set state error\r");
        puts("iv updated, reset ncp\r");
        cmd_host_soft_timer_start(TIMER_IV_RESET);
    } else if (handle == TIMER_IV_RESET) {
        puts("System will restart\r\n\r");
        gs_host_work_mgr.reset_request = 1;
    }
    fflush(stdout);
}

void on_system_boot()
{
    PR_INFO("ncp system boot ok");
    // The update resets the NCP's stack just before the upgrade starts; that boot must not end
    // the upgrade (its own DFU reboot and watchdog follow).
    if (gs_host_work_mgr.state == NCP_UPGRADE) {
        PR_WARN("ncp system boot during upgrade, go on upgrading");
        return;
    }
    watchdog_stop();
    if (gs_host_work_mgr.state == BLE_BOOT && gs_host_work_mgr.step != 0) {
        PR_WARN("ncp system boot event repeat,return");
        return;
    }
    cmd_host_state_set(BLE_BOOT, 1);
    int rt = kora_gecko_cmd_init_app_boot();
    if (rt != 0) {
        PR_ERR("kora_gecko_cmd_init_app_boot failed,result:0x%x", rt);
        gs_host_work_mgr.reset_request = 1;
        return;
    }
    watchdog_start();
    gs_host_work_mgr.ncp_alive = 1;
    gs_host_work_mgr.booted = 1;
}

void on_prov_initialized(const uint8_t *p, uint32_t n)
{
    watchdog_stop();
    uint8_t count = n >= 1 ? p[0] : 0;
    PR_INFO("prov_initialized_id-keys num=%d", count);
    if (n >= 7)
        PR_INFO("ivi: %u", ncp_le32(p + 3));
    kora_ble_host_hook_mesh_network_count_set(count);
    if (gs_host_work_mgr.state != BLE_BOOT) {
        PR_WARN("not boot stat, do not init mesh thing.");
        return;
    }
    if (gs_host_work_mgr.step != 1) {
        PR_WARN("gecko_evt_mesh_prov_initialized_id repeat,return");
        return;
    }
    PR_INFO("kora_gecko_cmd_init_mesh_prov");
    int rt = kora_gecko_cmd_init_mesh_prov();
    if (rt != 0) {
        PR_ERR("kora_gecko_cmd_init_mesh_prov failed,result:0x%x", rt);
        gs_host_work_mgr.reset_request = 1;
        return;
    }
    gs_host_work_mgr.soft_reset_count = 0;
    if (count != 0)
        kora_ble_host_hook_mesh_restore_iv_seq();
    // The remaining sequence numbers are checked first (a low count arms the IV update), then the
    // IV test mode and recovery are set, then the command state lets the BLE layers send.
    seq_check();
    cmd_host_iv_test_recover_set(1, 1);
    cmd_host_state_set(GET_CMD, 0);
    cmd_host_beacon_arm(CMD_HOST_BEACON_FIRST_MS);
    cmd_host_ncp_version_query(); // the NCP may run new firmware after an upgrade
    kora_ble_host_hook_rpl_timer_start(3, 0);
    if (gs_host_work_mgr.central_link)
        cmd_host_ble_central_links_drop();
}

// The mesh events go to the mesh host; a payload too short for its fields is dropped with a log.
bool mesh_event(uint32_t id, const uint8_t *p, uint32_t n)
{
    const uint8_t *a = nullptr;
    uint8_t alen = 0;
    bool ok = true;
    switch (id) {
    case EVT_PROV_FAILED:
        scan_restart();
        break;
    case EVT_PROV_PROVISIONED:
        if ((ok = n >= 2 && ncp_array_at(p, n, 2, &a, &alen))) {
            PR_INFO("prov_device_provisioned ok, addr is %04x,uuid len:%d", ncp_le16(p), alen);
            kora_ble_host_hook_mesh_prov_provisioned(a, alen, ncp_le16(p));
        }
        break;
    case EVT_PROV_UNPROV_BEACON:
        if ((ok = n >= 13 && ncp_array_at(p, n, 14, &a, &alen)))
            kora_ble_host_hook_mesh_prov_beacon(p + 7, a, alen, ncp_le16(p), ncp_le32(p + 2));
        break;
    case EVT_PROV_DDB_LIST:
        if ((ok = n >= 19))
            kora_ble_host_hook_mesh_node_add(p, ncp_le16(p + 16), p[18]);
        break;
    case EVT_VENDOR_RECEIVE:
        if ((ok = n >= 15 && ncp_array_at(p, n, 16, &a, &alen)))
            kora_ble_host_hook_mesh_vendor_report(ncp_le16(p + 6), p[14], a, alen);
        break;
    case EVT_GENERIC_SERVER_STATUS:
        if ((ok = n >= 12 && ncp_array_at(p, n, 15, &a, &alen)))
            kora_ble_host_hook_mesh_status_report(ncp_le16(p + 6), ncp_le16(p), ncp_le32(p + 8), a, alen);
        break;
    case EVT_CFG_APPKEY_STATUS:
        if ((ok = n >= 6))
            kora_ble_host_hook_mesh_prov_appkey_status(ncp_le32(p + 2));
        break;
    case EVT_CFG_NETTX_STATUS:
        if ((ok = n >= 6))
            kora_ble_host_hook_mesh_prov_nettx_status(ncp_le32(p + 2), ncp_le16(p));
        break;
    case EVT_CFG_BINDING_STATUS:
        if ((ok = n >= 6)) {
            PR_DEBUG("gecko_evt_mesh_config_client_binding_status_id,handle:%u,res:%d", ncp_le32(p + 2), ncp_le16(p));
            kora_ble_host_hook_mesh_prov_bind_status(ncp_le32(p + 2), ncp_le16(p));
        }
        break;
    case EVT_CFG_MODEL_SUB_STATUS:
        if ((ok = n >= 6))
            kora_ble_host_hook_mesh_sub_status(ncp_le32(p + 2) & 0xFFFF, ncp_le16(p));
        break;
    case EVT_CFG_SUBS_LIST_END:
        if ((ok = n >= 6))
            kora_ble_host_hook_mesh_sub_list_end(ncp_le32(p + 2) & 0xFFFF, ncp_le16(p));
        break;
    case EVT_CFG_SUBS_LIST:
        if ((ok = n >= 4 && ncp_array_at(p, n, 4, &a, &alen)))
            kora_ble_host_hook_mesh_sub_list(ncp_le32(p) & 0xFFFF, a, alen);
        break;
    case EVT_CFG_DCD_DATA:
        if ((ok = n >= 5 && ncp_array_at(p, n, 5, &a, &alen)))
            kora_ble_host_hook_mesh_prov_dcd_data(a, alen, p[4], ncp_le32(p));
        break;
    case EVT_CFG_DCD_END:
        if ((ok = n >= 6))
            kora_ble_host_hook_mesh_prov_dcd_end(ncp_le32(p + 2));
        break;
    default:
        return false;
    }
    if (!ok)
        PR_ERR("ncp event 0x%08x short: %u bytes, drop", id, n);
    return true;
}

void event_handle(const bglib_msg *evt)
{
    uint32_t id = BGLIB_HDR_KEY(evt->header);
    const uint8_t *p = evt->payload;
    uint32_t n = BGLIB_HDR_LEN(evt->header);
    cmd_host_evt_name_log(id);
    switch (id) {
    case EVT_DFU_BOOT:
        PR_INFO("ncp dfu boot ok");
        watchdog_stop();
        gs_host_work_mgr.dfu_booted = 1;
        if (gs_host_work_mgr.state == NCP_UPGRADE && gs_host_work_mgr.step == 1) {
            PR_INFO("ncp dfu boot,boot stat");
            gs_host_work_mgr.step = 2;
        }
        return;
    case EVT_DFU_BOOT_FAILED:
        PR_ERR("ncp dtu boot failed, reason is %d!", n >= 2 ? ncp_le16(p) : 0);
        return;
    case EVT_SYSTEM_BOOT:
        on_system_boot();
        return;
    case EVT_PROV_INITIALIZED:
        on_prov_initialized(p, n);
        return;
    case EVT_IV_UPDATE_STATE:
        if (n < 5)
            break;
        PR_INFO("ivupdate state changed,ivindex:0x%04x, state: %d", ncp_le32(p), p[4]);
        if (p[4] == 0) {
            cmd_host_iv_test_recover_set(0, 0);
            kora_ble_host_hook_mesh_iv_index_update();
            gs_host_work_mgr.iv_update_done = 1;
        }
        return;
    case EVT_IV_RECOVERY_NEEDED:
        if (n >= 8)
            PR_INFO("node_ivrecovery_needed. node ivi:%u, network ivi:%u", ncp_le32(p), ncp_le32(p + 4));
        return;
    case EVT_SOFT_TIMER:
        if (n >= 1)
            soft_timer_expired(p[0]);
        return;
    case EVT_CONN_OPENED:
        if (n >= 9) {
            if (p[7] == 1)
                cmd_host_central_conn_set(p[8], 1);
            else
                gs_host_work_mgr.slave_mode = 1;
        }
        break;
    case EVT_CONN_CLOSED: {
        // The BLE port tells the closed link's role by the peripheral flag: it is cleared after.
        const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
        if (ops->ble_event)
            ops->ble_event(evt);
        gs_host_work_mgr.slave_mode = 0;
        if (n >= 3)
            cmd_host_central_conn_set(p[2], 0);
        return;
    }
    default:
        if (mesh_event(id, p, n))
            return;
        break;
    }
    const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
    if (ops->ble_event)
        ops->ble_event(evt);
}

} // namespace

// One pass of the upgrade; true when it did something (step 1 only waits for the DFU boot).
bool cmd_host_ncp_upgrade_step(void)
{
    CMD_HOST_WORK_MGR_S &m = gs_host_work_mgr;
    if (m.step == 0) {
        if (m.arg == 0) {
            m.dfu_booted = 0;
            kora_ble_host_hook_subdev_hb_status_set(1); // no heartbeat queries while the NCP is away
            kora_ble_host_cmd(0x03, 0x03, nullptr, 0); // end scanning
            kora_ble_host_ncp_image_backup();
        }
        ncp_reboot(1);
        watchdog_start();
        m.step = 1;
        return true;
    }
    if (m.step != 2)
        return false;
    uint8_t addr[4] = {0, 0, 0, 0};
    kora_ble_host_cmd(0x00, 0x01, addr, sizeof addr);
    PR_INFO("dir_type: %u", m.arg);
    if (kora_ble_host_ncp_image_upload((int)m.arg) != 0) {
        PR_ERR("dfu write file failed!");
        ncp_reboot(0);
        pal_system_sleep(DFU_SETTLE_MS);
        kora_ble_host_ncp_upgrade_file_remove(0);
    } else {
        kora_ble_host_cmd(0x00, 0x03, nullptr, 0);
        PR_INFO("ble ncp upload is finish!");
        ncp_reboot(0);
        pal_system_sleep(DFU_SETTLE_MS);
        kora_ble_host_ncp_upgrade_file_remove(0);
        kora_ble_host_ncp_upgrade_file_remove(1);
        kora_ble_host_reboot_request();
    }
    cmd_host_state_set(BLE_START, 0);
    soft_reset();
    watchdog_start();
    return true;
}

namespace {

void timers_run()
{
    uint64_t now = uni_time_get_uptime_ms();
    CMD_HOST_WORK_MGR_S &m = gs_host_work_mgr;
    if (m.watchdog_due_ms && now >= m.watchdog_due_ms) {
        m.watchdog_due_ms = 0;
        PR_DEBUG("cmd host stat:%s", cmd_host_state_name(m.state));
        m.reset_request = 1;
    }
    if (s_seq_check_due_ms && now >= s_seq_check_due_ms)
        seq_check();
    bool send = false;
    {
        // A stop from another thread comes before or after this whole step, never inside it.
        std::lock_guard<std::mutex> g(m.beacon_mu);
        if (m.beacon_due_ms && now >= m.beacon_due_ms) {
            m.beacon_due_ms = 0;
            m.beacon_due = 1;
        }
        if (m.beacon_due) {
            send = m.state == GET_CMD;
            uint32_t r = 0;
            uni_random_bytes((uint8_t *)&r, sizeof r);
            m.beacon_due_ms = now + BEACON_PERIOD_MS + r % BEACON_JITTER_MS;
            m.beacon_due = 0;
        }
    }
    if (send) {
        PR_DEBUG("mesh_beacon_send");
        kora_ble_host_cmd(0x22, 0x09, nullptr, 0);
    }
}

uint64_t line_retry_at(uint64_t now)
{
    return now + uni_backoff_delay(&s_line_down.backoff, now, LINE_RETRY_MIN_MS, LINE_RETRY_MAX_MS, LINE_RETRY_QUIET_MS);
}

// While the serial line is gone nothing can reach the NCP: the watchdog and the reset ladder wait,
// and the host leaves its command state, so that the BLE layers hold or refuse their commands. The
// line is opened again on its back-off; once it is open the NCP is reset and started as at the
// host's start, from the ladder's first rung. The mesh network, its keys and the node table stay
// as they are: the NCP's mesh start re-keys its network from them. True while the line stays closed.
bool line_down_pass()
{
    if (!mesh_gw_uart_line_lost())
        return false;
    CMD_HOST_WORK_MGR_S &m = gs_host_work_mgr;
    uint64_t now = uni_time_get_uptime_ms();
    if (!s_line_down.seen) {
        s_line_down.seen = true;
        watchdog_stop();
        m.reset_request = 0;
        cmd_host_state_set(BLE_START, 0);
        s_line_down.retry_ms = line_retry_at(now);
    }
    if (now < s_line_down.retry_ms)
        return true;
    // What the NCP sent before its line went is no answer to this host: dropped while the
    // receive task idles, before a new line can bring anything.
    bglib_input_drop();
    int rt = mesh_gw_uart_reopen();
    now = uni_time_get_uptime_ms();
    uni_backoff_mark(&s_line_down.backoff, now);
    if (rt != 0) {
        s_line_down.retry_ms = line_retry_at(now);
        return true;
    }
    s_line_down.seen = false;
    m.soft_reset_count = 0;
    cmd_host_state_set(BLE_START, 0);
    soft_reset();
    watchdog_start();
    return false;
}

void *host_main(void *)
{
    cmd_host_event_handle(nullptr);
    return nullptr;
}

} // namespace

void cmd_host_beacon_timer_cb(void)
{
    {
        std::lock_guard<std::mutex> g(gs_host_work_mgr.beacon_mu);
        gs_host_work_mgr.beacon_due = 1;
    }
    cmd_host_wake();
}

void cmd_host_beacon_arm(uint64_t due_ms)
{
    {
        std::lock_guard<std::mutex> g(gs_host_work_mgr.beacon_mu);
        gs_host_work_mgr.beacon_due_ms = due_ms ? uni_time_get_uptime_ms() + due_ms : 0;
        gs_host_work_mgr.beacon_due = 0;
    }
    cmd_host_wake(); // armed from another thread: the loop's wait takes the new due time
}

int cmd_host_reset_ladder_step(void)
{
    CMD_HOST_WORK_MGR_S &m = gs_host_work_mgr;
    PR_INFO("Reset ncp, soft reset count:%d", m.soft_reset_count);
    m.reset_request = 0;
    cmd_host_state_set(BLE_START, 0);
    int rt = 0;
    switch (m.soft_reset_count) {
    case 0:
    case 1:
        PR_INFO("ncp soft reset");
        soft_reset();
        break;
    case 2:
        // The NCP's stack is reset only once its IV index and sequence are safe in mesh_seq.bin.
        if (kora_ble_host_hook_mesh_save_iv_seq() == 0)
            kora_ble_host_reset(1);
        soft_reset();
        break;
    case 3:
        PR_INFO("ncp hard reset");
        if (m.hard_reset_cb) {
            PR_INFO("ncp hard reset ,callback");
            m.hard_reset_cb();
        }
        rt = 1;
        break;
    default:
        PR_WARN("Do not ncp reset again.");
        return -1;
    }
    watchdog_start();
    m.soft_reset_count++;
    return rt;
}

void cmd_host_loop_begin(void)
{
    s_seq_check_due_ms = 0;
    s_line_down = LineDown{};
    mesh_gw_link_bglib_hooks();
    PR_DEBUG("[cmd_host]: Starting up...");
    kora_ble_host_hook_rpl_init();
    bool upgrade_from_backup = false;
    if (cmd_host_ncp_version_query() == 0) {
        kora_ble_host_ncp_upgrade_file_remove(0);
        kora_ble_host_ncp_upgrade_file_remove(1);
    } else if (kora_ble_host_ncp_backup_exists()) {
        PR_INFO("ncp need update");
        gs_host_work_mgr.arg = 1; // the backup image
        cmd_host_state_set(NCP_UPGRADE, 0);
        upgrade_from_backup = true;
    }
    if (!upgrade_from_backup) {
        soft_reset();
        watchdog_start();
        cmd_host_state_set(BLE_START, 0);
    }
}

int cmd_host_loop_pass(void)
{
    if (line_down_pass())
        return 0;
    timers_run();
    const bglib_msg *peeked = bglib_event_peek();
    bool evt = peeked != nullptr;
    // A copy: the handlers send commands, and their fields must outlive any later read.
    bglib_msg copy;
    bool handled = false;
    if (evt) {
        copy = *peeked;
        uint32_t key = BGLIB_HDR_KEY(copy.header);
        if ((copy.header & BOOT_MASK) == (uint32_t)BGLIB_TYPE_EVT || gs_host_work_mgr.booted ||
            gs_host_work_mgr.dfu_booted) {
            event_handle(&copy);
            handled = true;
        } else {
            PR_DEBUG("ncp event 0x%08x before boot, drop", key);
        }
    }
    // The data hub's NCP commands: a new one is taken only in the command state.
    int processed = mesh_ncp_stage_poll(handled ? &copy : nullptr, gs_host_work_mgr.state == GET_CMD);
    if (gs_host_work_mgr.reset_request) {
        cmd_host_reset_ladder_step();
    } else if (gs_host_work_mgr.state == NCP_UPGRADE) {
        processed |= cmd_host_ncp_upgrade_step() ? 1 : 0;
    } else if (gs_host_work_mgr.state == GET_CMD) {
        const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
        int sent = 0;
        if (ops->dwn_dispatch)
            ops->dwn_dispatch(&sent);
        processed |= sent;
    }
    return evt || processed ? 1 : 0;
}

uint32_t cmd_host_loop_timeout_ms(void)
{
    CMD_HOST_WORK_MGR_S &m = gs_host_work_mgr;
    uint64_t now = uni_time_get_uptime_ms();
    if (mesh_gw_uart_line_lost()) {
        // Nothing reaches the NCP: only the next try to open the line is due.
        if (!s_line_down.seen || s_line_down.retry_ms <= now)
            return 0;
        return until(s_line_down.retry_ms, now);
    }
    // What the next pass acts on without new input.
    if (m.reset_request || (m.state == NCP_UPGRADE && m.step != 1) || bglib_input_pending() ||
        mesh_ncp_stage_ready(m.state == GET_CMD))
        return 0;
    uint64_t due = 0;
    auto at = [&due](uint64_t when) {
        if (when && (!due || when < due))
            due = when;
    };
    at(m.watchdog_due_ms);
    at(s_seq_check_due_ms);
    {
        std::lock_guard<std::mutex> g(m.beacon_mu);
        if (m.beacon_due)
            return 0;
        at(m.beacon_due_ms);
    }
    if (m.state == GET_CMD) {
        const CMD_HOST_BLE_OPS_S *ops = cmd_host_ble_ops();
        uint32_t t = ops->dwn_idle_ms ? ops->dwn_idle_ms() : CMD_HOST_IDLE_NONE;
        if (t == 0)
            return 0;
        if (t != CMD_HOST_IDLE_NONE)
            at(now + t);
    }
    if (!due)
        return CMD_HOST_IDLE_NONE;
    return due <= now ? 0 : until(due, now);
}

int cmd_host_loop_wait(void)
{
    uint32_t t = cmd_host_loop_timeout_ms();
    if (t == 0)
        return 1;
    return pal_wake_wait(cmd_host_wake_obj(), t == CMD_HOST_IDLE_NONE ? PAL_WAKE_FOREVER : t, nullptr, 0) ? 1 : 0;
}

void *cmd_host_event_handle(void *)
{
    cmd_host_loop_begin();
    while (!s_stop) {
        // A pass that did something is followed by the next at once, as the NCP's own pace
        // allows (each command waits for its response); one that did nothing waits for input.
        if (!cmd_host_loop_pass() && !s_stop)
            cmd_host_loop_wait();
    }
    return nullptr;
}

int cmd_host_ncp_soft_reset(void)
{
    bglib_lock();
    mesh_gw_ncp_reset_nolock();
    bglib_unlock();
    return 0;
}

void mesh_gw_ncp_reset_nolock(void)
{
    const uint8_t normal = 0;
    bglib_cmd_send_nowait(BGLIB_HDR(BGLIB_TYPE_CMD, 1, 0x01, 0x01), &normal);
}

void cmd_host_ncp_reboot(uint8_t dfu)
{
    bglib_lock();
    bglib_cmd_send_nowait(BGLIB_HDR(BGLIB_TYPE_CMD, 1, 0x00, 0x00), &dfu);
    bglib_unlock();
}

uint16_t cmd_host_soft_timer_start(uint8_t handle)
{
    return ncp_soft_timer(handle, TIMER_STEP_TICKS);
}

uint16_t cmd_host_iv_test_mode_set(uint8_t mode)
{
    return kora_ble_host_cmd(0x22, 0x05, &mode, 1);
}

uint16_t cmd_host_seq_remaining_get(uint32_t *remaining)
{
    uint8_t elem[2] = {0, 0};
    bglib_lock();
    uint16_t rt = kora_ble_host_cmd(0x14, 0x0F, elem, sizeof elem);
    const bglib_msg *rsp = bglib_rsp_buf();
    if (rt == 0 && remaining && BGLIB_HDR_LEN(rsp->header) >= 6)
        *remaining = ncp_le32(rsp->payload + 2);
    bglib_unlock();
    return rt;
}

uint16_t cmd_host_iv_state_get(uint32_t *iv_index, uint8_t *state)
{
    bglib_lock();
    uint16_t rt = kora_ble_host_cmd(0x14, 0x0D, nullptr, 0);
    const bglib_msg *rsp = bglib_rsp_buf();
    if (rt == 0 && BGLIB_HDR_LEN(rsp->header) >= 7) {
        if (iv_index)
            *iv_index = ncp_le32(rsp->payload + 2);
        if (state)
            *state = rsp->payload[6];
    }
    bglib_unlock();
    return rt;
}

void cmd_host_mesh_seq_check(void)
{
    seq_check();
}

int cmd_host_task_start(const mesh_gw_task_obj *link)
{
    if (s_running)
        return -1;
    // The host side's list of pending work; created once for the life of the process.
    if (!s_list && !(s_list = mesh_gw_list_create())) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "host task list init failure, please restart!\r\n");
        return -1;
    }
    if (link) {
        mesh_ncp_stage_init(link->cmd_q, link->rsp_q);
    }
    s_stop = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The board's 4096-byte stack is too small for this machine's (and the sanitizer's) frames.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    int rt = pthread_create(&s_thread, &attr, host_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rt != 0) {
        PR_ERR("host_task start failed:%d", rt);
        return -1;
    }
    pthread_setname_np(s_thread, "host_task");
    s_running = true;
    return 0;
}

// The host link's task object: a command queue of 20 and a response queue of 20 hub messages,
// created once.
static mesh_gw_task_obj s_link;
static bool s_link_made = false;

const mesh_gw_task_obj *mesh_gw_core_link(void)
{
    return s_link_made ? &s_link : nullptr;
}

int mesh_gw_core_start(const char *dev)
{
    if (!dev || s_running)
        return -1;
    if (mesh_gw_link_init(dev) != 0)
        return -1;
    mesh_gw_timer_init(); // 1 when it already runs
    if (mesh_gw_hub_obj_init() != 0) {
        mesh_gw_uart_rx_stop();
        return -1;
    }
    if (!s_link_made)
        s_link_made = mesh_gw_task_obj_create(20, sizeof(hub_ncp_msg), 20, sizeof(hub_ncp_msg), &s_link) == 1;
    if (cmd_host_task_start(s_link_made ? &s_link : nullptr) != 0) {
        mesh_gw_uart_rx_stop();
        return -1;
    }
    return 0;
}

void cmd_host_stop(void)
{
    if (!s_running)
        return;
    s_stop = true;
    cmd_host_wake();
    pthread_join(s_thread, nullptr);
    s_running = false;
    mesh_gw_uart_rx_stop();
}

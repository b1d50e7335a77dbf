// The BLE side's switches and windows: the stack init and enable, the BT join window stepped
// through the join-process states by "ble_mgr", the BLE join permit with its scan, the scan
// parameter records, the remote-control switch and the test beacon. Words read by other threads
// without a lock are atomics; the window record is guarded by its mutex.
#include <atomic>
#include <mutex>
#include <string.h>

#include <cjson/cJSON.h>

#include "kora_gw_beacon.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_mesh_ops.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "uni_time.h"

#define BEACON_PHASE_S 30

static std::atomic<int> s_init_mode;
static std::atomic<int> s_enable;
static std::atomic<int> s_remote_enable{1};
static std::atomic<int> s_remote_stat{1};
static std::atomic<int32_t> s_join_mode;

// BLE join permit.
static std::atomic<int> s_permit;
static std::atomic<uint32_t> s_permit_timeout;
static std::atomic<uint32_t> s_permit_start;

// BT join window.
static std::mutex s_win_mu;
static struct {
    int32_t permit;
    uint32_t timeout;
    uint32_t start_time;
    uint32_t stat_time;
    int32_t stat;
    uint8_t fp_fail_cnt;
    uint8_t rp_fail_cnt;
} s_win;

// Scan parameters: two records, the index of the one in use.
static std::mutex s_scan_mu;
static pal_ble_scan_params s_scan[2];
static uint8_t s_scan_idx;

// Test beacon.
static std::mutex s_tb_mu;
static std::atomic<int> s_tb_mode;
static KORA_GW_TEST_BEACON_CB s_tb_cb;
static char s_tb_name[32];

static THREAD_HANDLE s_mgr_thread;
static std::atomic<int> s_mgr_manual;
static PAL_WAKE_S *s_mgr_wake;
static thread_local bool s_on_mgr; // the manager's own changes need no signal

#define MGR_PASS_MS 20
#define MGR_OFF_MS 1000


static const char *const k_stat_names[] = {"rp_start", "rp_stop",   "rp_running", "fp_start", "fp_stop",
                                           "fp_running", "bc_start", "bc_stop",   "bc_running", "be_start",
                                           "be_stop",  "be_running", "cycle"};

const char *kora_gw_ble_join_stat_name(int32_t st)
{
    return st >= 0 && st < (int32_t)(sizeof(k_stat_names) / sizeof(k_stat_names[0])) ? k_stat_names[st] : "UNKNOW";
}

// ---- Init and enable ----

int kora_gw_ble_init(uint32_t mode)
{
    int rt = __kora_ble_conn_mgr_init();
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    kora_gw_ble_scan_param_init();
    s_init_mode = (int)mode;
    s_enable = 1;
    kora_gw_ble_mgr_wake();
    return pal_ble_bt_init(mode, kora_gw_ble_stack_event_cb);
}

int kora_ble_bt_set_enable(int enable)
{
    enable = enable ? 1 : 0;
    if (s_enable == enable) {
        PR_INFO("not need %s", enable ? "enable" : "disable");
        return 0;
    }
    if (enable) {
        if (pal_ble_bt_init((uint32_t)s_init_mode.load(), kora_gw_ble_stack_event_cb) != 0) {
            PR_ERR("pal_ble_bt_init failed");
            return -1;
        }
        s_enable = 1;
        kora_gw_ble_mgr_wake();
        return kora_gw_ble_scan_start();
    }
    s_enable = 0;
    return pal_ble_bt_deinit();
}

int kora_ble_bt_enable_get(void) { return s_enable; }

void kora_gw_ble_remote_stat_set(int v)
{
    {
        std::lock_guard<std::mutex> g(s_win_mu);
        s_remote_stat = v;
        PR_DEBUG("ble set remote stat %d", v);
    }
    kora_gw_ble_mgr_wake(); // the next pass takes it over
}

int kora_gw_ble_remote_enable_get(void) { return s_remote_enable; }

void kora_gw_ble_join_mode_set(int32_t mode) { s_join_mode = mode; }
int32_t kora_gw_ble_join_mode_get(void) { return s_join_mode; }

// ---- Scan parameters ----

void kora_gw_ble_scan_param_init(void)
{
    std::lock_guard<std::mutex> g(s_scan_mu);
    memset(s_scan, 0, sizeof(s_scan));
    s_scan[0] = {0, 30, 30, 0, 1};
    s_scan[1] = {0, 512, 32, 0, 1};
    s_scan_idx = 0;
}

int kora_gw_ble_scan_start(void)
{
    std::lock_guard<std::mutex> g(s_scan_mu);
    return pal_ble_scan_start(&s_scan[s_scan_idx]);
}

int kora_gw_ble_scan_type_set(uint8_t idx)
{
    if (idx > 1)
        return -2;
    std::lock_guard<std::mutex> g(s_scan_mu);
    if (idx == s_scan_idx)
        return 0;
    int rt = pal_ble_scan_start(&s_scan[idx]);
    if (rt == 0)
        s_scan_idx = idx;
    return rt;
}

uint8_t kora_gw_ble_scan_type_get(void)
{
    std::lock_guard<std::mutex> g(s_scan_mu);
    return s_scan_idx;
}

// ---- BLE join permit ----

int kora_gw_ble_permit_join(int permit, uint32_t timeout_s)
{
    PR_DEBUG("ble add permit:%d timeout:%d", permit, (int)timeout_s);
    int rt = permit == 1 ? kora_gw_ble_scan_start() : pal_ble_scan_stop();
    if (rt != 0)
        PR_ERR("bt hal ble scan error: %d", rt);
    if (permit == 1) {
        s_permit_timeout = timeout_s;
        s_permit_start = kora_gw_ble_now_s();
        s_permit = 1;
        kora_ble_dev_join_permit_set(1);
        kora_gw_ble_mgr_wake();
    } else {
        kora_gw_ble_permit_stop();
    }
    return 1;
}

void kora_gw_ble_permit_stop(void)
{
    s_permit = 0;
    kora_ble_dev_join_permit_set(0);
}

int kora_gw_ble_permit_get(void) { return s_permit; }

int kora_gw_ble_permit_open(void)
{
    if (!s_permit)
        return 0;
    uint32_t now = kora_gw_ble_now_s(), start = s_permit_start;
    if (now < start) { // the clock went back: the window starts again now
        s_permit_start = now;
        return 1;
    }
    return now - start < s_permit_timeout ? 1 : 0;
}

// ---- BT join window ----

// The windows are stamped on the manager's monotonic clock, so that the first time sync (the wall
// clock stepping from 1970) neither closes an open window nor keeps one open.
static void join_permit_set_locked(int permit, uint32_t timeout_s)
{
    s_win.permit = permit;
    s_win.timeout = timeout_s;
    s_win.start_time = kora_gw_ble_now_s();
    s_win.stat = BT_JOIN_FP_START;
    s_win.stat_time = s_win.start_time;
    s_win.fp_fail_cnt = 0;
    s_win.rp_fail_cnt = 0;
    PR_NOTICE("bt dev join, permit:%d timeout:%d,fp_fail_cnt:%d,rp_fail_cnt:%d", permit, (int)timeout_s, 0, 0);
    kora_gw_ble_mgr_wake(); // the join process steps from the next pass
}

void kora_gw_ble_join_permit_set(int permit, uint32_t timeout_s) { join_permit_set_locked(permit, timeout_s); }

void kora_gw_ble_join_apply(int permit)
{
    kora_ble_adv_join_cnt_clear();
    if (permit == 1) {
        kora_gw_bt_hb_status_set(1, 1);
        return;
    }
    kora_gw_bt_mesh_permit_join(0, 0);
    kora_gw_beacon_join_permit(0, 0);
    kora_gw_ble_permit_join(0, 0);
    kora_gw_bt_mesh_rapid_prov_start(nullptr, 0);
    kora_gw_bt_hb_status_set(1, 2);
}

int kora_gw_ble_bt_dev_join(int permit, uint32_t timeout_s)
{
    {
        std::lock_guard<std::mutex> g(s_win_mu);
        join_permit_set_locked(permit, timeout_s);
    }
    kora_gw_ble_join_apply(permit);
    return 1;
}

void kora_gw_ble_join_permit_get(int32_t *permit, uint32_t *timeout_s, uint32_t *start_time)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    if (permit)
        *permit = s_win.permit;
    if (timeout_s)
        *timeout_s = s_win.timeout;
    if (start_time)
        *start_time = s_win.start_time;
}

int32_t kora_gw_ble_join_stat_get(void)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    return s_win.stat;
}

void kora_gw_ble_join_stat_set(int32_t stat)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    PR_DEBUG("prev stat:%s, cur stat:%s", kora_gw_ble_join_stat_name(s_win.stat), kora_gw_ble_join_stat_name(stat));
    if (stat == BT_JOIN_FP_STOP && s_win.stat != BT_JOIN_FP_STOP) {
        s_win.fp_fail_cnt++;
        PR_INFO("fp_fail_cnt:%d", s_win.fp_fail_cnt);
    }
    if (stat == BT_JOIN_RP_STOP && s_win.stat != BT_JOIN_RP_STOP) {
        s_win.rp_fail_cnt++;
        PR_INFO("rp_fail_cnt:%d", s_win.rp_fail_cnt);
    }
    s_win.stat = stat;
    s_win.stat_time = kora_gw_ble_now_s();
}

// For callers inside the join-process step, which holds the window mutex.
void kora_gw_ble_join_stat_switch(int32_t stat)
{
    s_win.stat = stat;
    s_win.stat_time = kora_gw_ble_now_s();
}

uint8_t kora_gw_ble_fp_fail_cnt_get(void)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    return s_win.fp_fail_cnt;
}

uint8_t kora_gw_ble_rp_fail_cnt_get(void)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    return s_win.rp_fail_cnt;
}

void kora_gw_ble_fp_fail_cnt_reset(void)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    s_win.fp_fail_cnt = 0;
    PR_INFO("fp_fail_cnt:%d", 0);
}

void kora_gw_ble_rp_fail_cnt_reset(void)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    s_win.rp_fail_cnt = 0;
    PR_INFO("rp_fail_cnt:%d", 0);
}

static void move(int32_t stat)
{
    s_win.stat = stat;
    s_win.stat_time = kora_gw_ble_now_s();
}

void kora_gw_ble_join_step(void)
{
    int32_t mode = s_join_mode;
    std::unique_lock<std::mutex> g(s_win_mu);
    s_remote_enable = s_remote_stat.load();
    if (!s_win.permit)
        return;
    uint32_t now = kora_gw_ble_now_s();
    bool open;
    if (now < s_win.start_time) {
        s_win.start_time = now;
        open = true;
    } else {
        open = now - s_win.start_time < s_win.timeout;
    }
    if (!open) {
        join_permit_set_locked(0, 0);
        g.unlock(); // closing the paths calls other modules
        kora_gw_ble_join_apply(0);
        return;
    }
    uint32_t remaining = s_win.timeout + s_win.start_time - now;
    uint32_t types = kora_gw_bt_types_get();
    bool beacon = types & (BT_CFG_BEACON | BT_CFG_BEACON_V2);
    switch (s_win.stat) {
    case BT_JOIN_FP_START:
        if (mode == 1) {
            move(BT_JOIN_BE_START);
        } else if (mode == 6) {
            move(BT_JOIN_BC_START);
        } else if (types & BT_CFG_MESH) {
            kora_gw_bt_mesh_permit_join(1, remaining);
            move(BT_JOIN_FP_RUNNING);
        } else {
            move(BT_JOIN_FP_STOP);
        }
        break;
    case BT_JOIN_FP_STOP:
        if (beacon)
            move(BT_JOIN_BC_START);
        else if (types & BT_CFG_BLE)
            move(BT_JOIN_BE_START);
        break;
    case BT_JOIN_BC_START:
        kora_gw_beacon_join_permit(1, remaining);
        move(BT_JOIN_BC_RUNNING);
        break;
    case BT_JOIN_BC_RUNNING:
        if (now < s_win.stat_time) {
            s_win.stat_time = now;
        } else if (now - s_win.stat_time >= BEACON_PHASE_S) {
            PR_WARN("dev join beacon running timeout, exit!!!");
            move(BT_JOIN_BC_STOP);
        }
        break;
    case BT_JOIN_BC_STOP:
        kora_gw_beacon_join_permit(0, 0);
        move((types & BT_CFG_BLE) ? BT_JOIN_BE_START : BT_JOIN_BC_START);
        break;
    case BT_JOIN_BE_START:
        kora_gw_ble_permit_join(1, remaining);
        move(BT_JOIN_BE_RUNNING);
        break;
    case BT_JOIN_BE_STOP:
        move(beacon ? BT_JOIN_BC_START : BT_JOIN_BE_START);
        break;
    case BT_JOIN_CYCLE:
        move(BT_JOIN_FP_START);
        if (types & BT_CFG_MESH)
            move(BT_JOIN_FP_START);
        break;
    default:
        break;
    }
}

// ---- Manager loop ----

// 1 while the BT join window is open: its join process moves every pass.
int kora_gw_ble_join_busy(void)
{
    std::lock_guard<std::mutex> g(s_win_mu);
    return s_win.permit ? 1 : 0;
}

int kora_gw_ble_mgr_step(void)
{
    if (!s_enable)
        return MGR_OFF_MS;
    kora_ble_conn_sched_proc();
    kora_ble_scan_timeout_proc();
    kora_ble_tx_proc();
    kora_ble_adv_age_proc();
    kora_gw_ble_join_step();
    kora_gw_beacon_join_step();
    if (s_permit) {
        uint32_t now = kora_gw_ble_now_s(), start = s_permit_start;
        if (now < start) {
            s_permit_start = now;
        } else if (now - start >= s_permit_timeout) {
            PR_DEBUG("dev join timeout");
            kora_gw_ble_permit_stop();
        } else {
            kora_ble_adv_add_from_cache();
        }
    } else if (s_remote_enable) {
        kora_ble_adv_scan_reopen();
    }
    return MGR_PASS_MS;
}

uint32_t kora_gw_ble_mgr_wait_ms(void)
{
    if (!s_enable)
        return PAL_WAKE_FOREVER; // the enable signals
    if (s_permit || kora_gw_ble_join_busy())
        return MGR_PASS_MS;
    uint32_t now = kora_gw_ble_now_s();
    uint32_t due = kora_ble_conn_due_s(now);
    kora_gw_ble_due_min(&due, kora_ble_tx_due_s(now));
    kora_gw_ble_due_min(&due, kora_ble_adv_due_s(now, s_remote_enable));
    kora_gw_ble_due_min(&due, kora_gw_beacon_due_s(now)); // the beacon side counts the same seconds
    if (due == KORA_GW_BLE_NEVER)
        return PAL_WAKE_FOREVER;
    uint32_t ms = due <= now ? 0 : pal_wake_ms_until((uint64_t)due * 1000u);
    return ms < MGR_PASS_MS ? MGR_PASS_MS : ms;
}

void kora_gw_ble_mgr_wake(void)
{
    if (!s_on_mgr)
        pal_wake_signal(s_mgr_wake);
}

// A pass, then at least the 20 ms pause; longer while nothing is due, until a signal (BLE off:
// until it is switched on again).
static void mgr_task(void *)
{
    s_on_mgr = true;
    for (;;) {
        kora_gw_ble_mgr_step();
        uint64_t not_before = uni_time_get_uptime_ms() + MGR_PASS_MS;
        pal_wake_wait_paced(s_mgr_wake, not_before, kora_gw_ble_mgr_wait_ms(), nullptr);
    }
}

int kora_gw_ble_mgr_thread_start(void)
{
    if (s_mgr_manual || s_mgr_thread)
        return 0;
    if (!s_mgr_wake) {
        int rt = pal_wake_create(&s_mgr_wake);
        if (rt != 0)
            return rt;
    }
    THREAD_CFG_T cfg = {6144, 4, "ble_mgr"};
    return pal_thread_create_and_start(&s_mgr_thread, nullptr, nullptr, mgr_task, nullptr, &cfg);
}

void kora_gw_ble_mgr_manual(int on) { s_mgr_manual = on; }

// ---- Test beacon and scan debug ----

void kora_gw_ble_test_beacon_start(int mode, KORA_GW_TEST_BEACON_CB cb, const char *name)
{
    std::lock_guard<std::mutex> g(s_tb_mu);
    if (cb)
        s_tb_cb = cb;
    if (name) {
        strncpy(s_tb_name, name, sizeof(s_tb_name) - 1);
        s_tb_name[sizeof(s_tb_name) - 1] = 0;
    }
    s_tb_mode = mode;
}

int kora_gw_ble_test_beacon_mode_get(void) { return s_tb_mode; }

// 1 and the callback when the name is the wanted one (the measurement disarms itself).
int kora_gw_ble_test_beacon_take(const char *name, KORA_GW_TEST_BEACON_CB *cb)
{
    std::lock_guard<std::mutex> g(s_tb_mu);
    if (s_tb_mode != 1 || strcmp(name, s_tb_name) != 0)
        return 0;
    *cb = s_tb_cb;
    s_tb_mode = 0;
    return 1;
}

int kora_gw_ble_scan_debug_cb(cJSON *root)
{
    const cJSON *d = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (!cJSON_IsObject(d))
        return 0;
    const cJSON *en = cJSON_GetObjectItemCaseSensitive(d, "scan_enable");
    if (cJSON_IsNumber(en) && en->valuedouble == 1) {
        const cJSON *mac = cJSON_GetObjectItemCaseSensitive(d, "mac");
        if (cJSON_IsString(mac) && mac->valuestring && strlen(mac->valuestring) == 12)
            kora_gw_ble_scan_debug_set(1, mac->valuestring);
        return 0;
    }
    kora_gw_ble_scan_debug_set(0, nullptr);
    return 0;
}

void kora_gw_ble_join_reset(void)
{
    {
        std::lock_guard<std::mutex> g(s_win_mu);
        memset(&s_win, 0, sizeof(s_win));
    }
    s_permit = 0;
    s_permit_timeout = 0;
    s_permit_start = 0;
    s_join_mode = 0;
    s_remote_enable = 1;
    s_remote_stat = 1;
    s_tb_mode = 0;
}

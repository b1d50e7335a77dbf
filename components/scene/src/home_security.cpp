// Home security: the arming mode, its enable delay, the ignore list, the alarm delay and the
// alarm state. The four timers run on the pool thread "home_sec" on the gateway's monotonic
// clock; the mode, sid, delay table and ignore list are kept in the key-value store.
#include "home_security.h"
#include "home_security_int.h"

#include "kora_ws_db_kv.h"
#include "lan_security.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_linkage_rule_exe.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>

// State shared by the API calls and the timer callbacks on the pool thread. Timer handles stay
// null until home_security_init creates them and go back to null in home_security_deinit, so
// several functions test a handle before they use its timer.
home_security_if_s g_hs;
// Not recursive: release it before calling into code that reads ignore_list or alarm_info, such as
// home_secruity_set_alarm_status.
std::mutex g_hs_text_mu;

namespace {
// Counts calls of home_security_init since the last deinit, including repeated and failed ones;
// g_hs.inited tells whether an init went through.
std::atomic<int> s_inits{0};
GW_THREAD_POOL_REQ_S s_req = {"home_sec"};
std::mutex s_alarm_mu; // alarm_status changes, the alarm-cause step, the alarm device list
std::mutex s_delay_mu; // delay_json_str and its stored copy

// A null source gives an empty string, and a long one is cut and still terminated, so callers can
// pass optional arguments such as uid or tid straight on.
void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// ---- storage ---------------------------------------------------------------------------------

int if_write(void)
{
    // The descriptors point straight into g_hs. if_read lists the same names, types and sizes, and
    // the two tables must change together or a stored field is no longer found.
    wd_field_desc f[] = {{"secu_mode", WD_FT_STRING, g_hs.security_mode, sizeof(g_hs.security_mode)},
                         {"en_def_time", WD_FT_INT32, &g_hs.enable_def_time, 4},
                         {"secu_sid_str", WD_FT_STRING, g_hs.sid, sizeof(g_hs.sid)}};
    int ret = wd_fields_write(HOME_SECURITY_IF_KEY, f, 3);
    if (ret != 0)
        PR_ERR("wd_gw_home_security_if_write error,ret:%d.", ret);
    return ret;
}

int if_read(void)
{
    wd_field_desc f[] = {{"secu_mode", WD_FT_STRING, g_hs.security_mode, sizeof(g_hs.security_mode)},
                         {"en_def_time", WD_FT_INT32, &g_hs.enable_def_time, 4},
                         {"secu_sid_str", WD_FT_STRING, g_hs.sid, sizeof(g_hs.sid)}};
    int ret = wd_fields_read(HOME_SECURITY_IF_KEY, f, 3);
    // -6 is handled throughout as "nothing stored". It is still returned, and home_security_init
    // then goes on to its defaults.
    if (ret == -6)
        PR_NOTICE("home_secu read null.");
    return ret;
}

int text_read(const char *key, std::string *out)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int ret = wd_common_read(key, &data, &len);
    if (ret != 0)
        return ret;
    // strnlen drops the terminator that text_write stores and, for a blob that has none, stops at
    // len instead of running past the buffer.
    out->assign((const char *)data, strnlen((const char *)data, len));
    wd_common_free(data);
    return 0;
}

int text_write(const char *key, const std::string &text)
{
    // The terminator is stored too: the text "[]" takes three bytes.
    return wd_common_write(key, (const uint8_t *)text.c_str(), (uint32_t)text.size() + 1);
}

// ---- callbacks -------------------------------------------------------------------------------

void cb_if(const char *mode, int delay, int flag)
{
    if (g_hs.cbs.gw_home_security_if_cb)
        g_hs.cbs.gw_home_security_if_cb(mode, delay, flag);
    else
        PR_WARN("gw_home_security_if_cb is null.");
}

void cb_notify(int kind, void *data)
{
    if (g_hs.cbs.gw_home_security_notify_cb)
        g_hs.cbs.gw_home_security_notify_cb(kind, data);
}

// ---- enable delay ----------------------------------------------------------------------------

void enable_delay_start(int delay, const char *tid)
{
    copy_text(g_hs.pending_tid, sizeof(g_hs.pending_tid), tid);
    PR_NOTICE("Home security alarm after %ds.", delay);
    // Raised before the timer starts, because a delay of 0 fires after 1 ms on the pool thread.
    // Raised afterwards, it could overwrite the 0 written by enable_timeout and leave the delay
    // running for good.
    g_hs.enable_running = 1;
    // A period of 0 would restart the timer with its last period: a delay of 0 ends in 1 ms.
    uint32_t ms = delay > 0 ? (uint32_t)delay * 1000 : 1;
    int ret = gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_enable, ms, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", ret);
        g_hs.enable_running = 0;
        return;
    }
    // The count only serves the display; tm_enable ends the delay on its own. If the tick timer
    // fails to start, the delay still runs out, just without countdown reports.
    g_hs.enable_countdown = delay;
    g_hs.enable_tick_cnt = 0;
    ret = gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_enable_tick, 1000, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", ret);
        return;
    }
    hs_enable_countdown_report((uint32_t)g_hs.enable_countdown);
}

void enable_timeout(GW_TM_MSG_S *)
{
    PR_NOTICE("Security time out.");
    // Clearing the flag also ends the tick: the next enable_tick sees it, resets the counters and
    // does not start its timer again.
    g_hs.enable_running = 0;
    cb_notify(1, nullptr);
    home_security_state_report(g_hs.cmd_from, nullptr, 1);
    hs_enable_countdown_report(0);
}

void enable_tick(GW_TM_MSG_S *)
{
    if (g_hs.enable_tick_cnt == 0)
        PR_DEBUG("Security countdown time start.");
    if (!g_hs.enable_running || g_hs.enable_countdown == 0) {
        PR_DEBUG("Security countdown time stop");
        g_hs.enable_countdown = 0;
        g_hs.enable_tick_cnt = 0;
        return;
    }
    PR_DEBUG("delay countdown:%d.", g_hs.enable_countdown);
    g_hs.enable_countdown--;
    // Only the first tick is reported. With a delay of 30, the start reports 30, the first tick
    // reports 29, later ticks just count down, and enable_timeout reports 0.
    if (g_hs.enable_tick_cnt == 0)
        hs_enable_countdown_report((uint32_t)g_hs.enable_countdown);
    g_hs.enable_tick_cnt++;
    int ret = gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_enable_tick, 1000, TIMER_ONCE);
    if (ret != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", ret);
}

// ---- alarm countdown -------------------------------------------------------------------------

void alarm_countdown_start(uint32_t seconds)
{
    PR_NOTICE("Alarm start countdown.");
    int ret = gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_alarm_tick, 1000, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_start_tm_msg error:%d, alarm countdown abnormal.", ret);
        return;
    }
    // Set only once the timer has started. home_security_mode_set holds back the arming steps
    // while this count is not 0, and a count without a running tick would never get there.
    g_hs.alarm_countdown = (int32_t)seconds;
    g_hs.alarm_tick_cnt = 0;
    hs_alarm_countdown_report(seconds);
}

void alarm_countdown_stop(void)
{
    PR_DEBUG("stop countdown.");
    // The handle is null before init and after deinit, and a disarm can reach this point in either
    // state; the counters are reset and 0 is reported all the same.
    if (g_hs.tm_alarm_tick) {
        int ret = gw_thread_pool_stop_tm_msg(g_hs.thrd, g_hs.tm_alarm_tick);
        if (ret != 0)
            PR_ERR("gw_thread_pool_stop_tm_msg error:%d, alarm countdown abnormal.", ret);
    }
    g_hs.alarm_countdown = 0;
    g_hs.alarm_tick_cnt = 0;
    hs_alarm_countdown_report(0);
}

void alarm_tick(GW_TM_MSG_S *)
{
    if (g_hs.alarm_tick_cnt == 0)
        PR_DEBUG("Security alarm countdown time start.");
    PR_DEBUG("alarm countdown:%d.", g_hs.alarm_countdown);
    // The check keeps the count from going below 0. An alarm delay under one second starts with a
    // count of 0 and so ends on the first tick.
    if (g_hs.alarm_countdown != 0)
        g_hs.alarm_countdown--;
    if (g_hs.alarm_countdown != 0) {
        if (g_hs.alarm_tick_cnt == 0)
            hs_alarm_countdown_report((uint32_t)g_hs.alarm_countdown);
        g_hs.alarm_tick_cnt++;
        int ret = gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_alarm_tick, 1000, TIMER_ONCE);
        if (ret != 0) {
            PR_ERR("gw_thread_pool_start_tm_msg error:%d", ret);
            PR_ERR("Security alarm countdown abnormal");
            // Without this reset the count would stay above 0 with no tick left to lower it, and
            // home_security_mode_set would go on skipping its arming steps.
            g_hs.alarm_countdown = 0;
            g_hs.alarm_tick_cnt = 0;
        }
        return;
    }
    PR_NOTICE("Security alarm countdown time stop");
    g_hs.alarm_tick_cnt = 0;
    hs_alarm_countdown_report(0);
    bool has_info;
    {
        std::lock_guard<std::mutex> g(g_hs_text_mu);
        // The answer is taken under the lock, and the lock is dropped before the alarm action,
        // which locks g_hs_text_mu again further down and would hang on a mutex it already held.
        has_info = !g_hs.alarm_info.empty();
    }
    // The countdown leads to an alarm only when alarm_info has text; otherwise it just ends with
    // the report of 0.
    if (has_info && hs_trigger_enter_alarm_action() != 0)
        PR_ERR("_trigger_enter_alarm_action failed.");
}

// The alarm delay's timer: stopped and released here; an argument still held by a timer that
// has not fired belongs to this module and is freed.
void alarm_delay_stop_here(void)
{
    if (!g_hs.alarm_tm) {
        PR_DEBUG("Alarm delay time has stop.");
        return;
    }
    GW_TM_MSG_S *tm = g_hs.alarm_tm;
    GW_THREAD_POOL_HDL_S *hdl = g_hs.alarm_hdl;
    g_hs.alarm_tm = nullptr;
    g_hs.alarm_hdl = nullptr;
    g_hs.alarm_arg = nullptr;
    // The argument is still there only while the timer has not fired. It is freed after the stop,
    // since a callback running later would use freed memory. A timer that has fired skips this
    // block and is only released.
    if (tm->data) {
        int ret = gw_thread_pool_stop_tm_msg(hdl, tm);
        if (ret != 0)
            PR_ERR("sys_stop_timer error:%d, alarm time error.", ret);
        pal_free(tm->data);
        tm->data = nullptr;
    }
    int ret = gw_thread_pool_release_tm_msg(hdl, tm);
    if (ret != 0)
        PR_ERR("sys_delete_timer error:%d.", ret);
    else
        PR_DEBUG("stop alarm delay time success.");
}

// The executor's timer fires on its own pool thread and frees its argument there; so the stop
// runs on that thread too (posted and waited for from any other), never beside a firing timer.
struct stop_req {
    // Created and released by the waiting caller; the handler on the pool thread only posts it.
    SEM_HANDLE sem;
};
uint16_t s_stop_msg_id = 0;
// The pool on which alarm_delay_stop_msg was last registered. s_stop_msg_id has a meaning for this
// pool only, so alarm_delay_stop compares handles before it posts.
GW_THREAD_POOL_HDL_S *s_stop_hdl = nullptr;

void alarm_delay_stop_msg(GW_UNI_MSG_S *msg)
{
    stop_req *r = msg ? (stop_req *)msg->data : nullptr;
    // The stop must be complete before the post: the waiter goes on at once and may reuse the
    // alarm timer fields.
    alarm_delay_stop_here();
    if (r)
        kora_hal_semaphore_post(r->sem);
}

void alarm_delay_stop(void)
{
    GW_THREAD_POOL_HDL_S *hdl = g_hs.alarm_hdl;
    uintptr_t cur = 0, pool = 0;
    // The stop runs directly when there is no timer, when the pool has no handler registered, or
    // when this already is the pool's thread. Posting to itself and then waiting would block the
    // one thread that could handle the message.
    if (!g_hs.alarm_tm || !hdl || hdl != s_stop_hdl ||
        (gw_thread_pool_get_cur_thrd_id(&cur) == 0 && gw_thread_pool_get_thrd_id(hdl, &pool) == 0 && cur == pool)) {
        alarm_delay_stop_here();
        return;
    }
    stop_req r = {};
    if (kora_hal_semaphore_create_init(&r.sem, 0, 1) != 0) {
        // Without a semaphore there is nothing to wait on, so the stop runs on the calling thread
        // rather than being dropped; a failed post below does the same.
        alarm_delay_stop_here();
        return;
    }
    int ret = gw_thread_pool_post_instancy_msg(hdl, s_stop_msg_id, &r, sizeof(r));
    if (ret != 0) {
        PR_ERR("gw_thread_pool_post_instancy_msg error:%d", ret);
        alarm_delay_stop_here();
    } else {
        // r lives on this stack and its semaphore is released right below, so the function must
        // not leave before the handler has posted.
        kora_hal_semaphore_wait(r.sem, PAL_SEM_WAIT_FOREVER);
    }
    pal_semaphore_release(r.sem);
}

// ---- ignore list -----------------------------------------------------------------------------

void ignore_list_drop(void)
{
    std::lock_guard<std::mutex> g(g_hs_text_mu);
    // The stored copy is deleted only if the list in memory holds something, so repeated disarms
    // cause no further store access.
    if (!g_hs.ignore_list.empty()) {
        int ret = wd_common_delete(HOME_SECURITY_IGNORE_KEY);
        if (ret != 0)
            PR_ERR("__clear_ignore_device_list error.");
    }
    g_hs.ignore_list.clear();
}

// Disarm below the mode level: enable delay cut short, alarm delay and countdown stopped; the
// ignore list goes only when the mode is "0".
void disarm_handle(const char *tid)
{
    // home_security_mode_set raises the guard around its callbacks. A callback that answers a
    // disarm by clearing the alarm comes back here and returns at once instead of disarming a
    // second time.
    if (g_hs.disarm_guard) {
        PR_DEBUG("disalarm was handled.");
        return;
    }
    home_security_enable_now(tid);
    home_security_alarm_delay_end();
    home_security_alarm_delay_status_set(0);
    // Clearing an alarm while the mode stays armed also comes through here. The ignore list must
    // then survive, as home_security_dev_is_ignored still reads it for the current mode.
    if (strcmp(g_hs.security_mode, "0") == 0) {
        ignore_list_drop();
        g_hs.pending_ignore.clear();
    }
}

// ---- sid -------------------------------------------------------------------------------------

// Splits "<origin><time><seq4>". 0, or -1 when the sid is too short to split.
int sid_split(const char *sid, uint32_t *t, uint32_t *seq)
{
    // The last four characters are the sequence, the first is the origin, and what lies between is
    // the time: "d17000000000042" gives time 1700000000 and sequence 42.
    size_t n = strlen(sid);
    if (n < 5)
        return -1;
    char tb[32] = {0};
    size_t tl = n - 5;
    if (tl >= sizeof(tb))
        tl = sizeof(tb) - 1;
    memcpy(tb, sid + 1, tl);
    *t = (uint32_t)strtoul(tb, nullptr, 10);
    *seq = (uint32_t)strtoul(sid + n - 4, nullptr, 10);
    return 0;
}

void make_sid(char *out, size_t size)
{
    // The remainder and %04u keep the sequence at exactly four digits, which sid_split relies on.
    // Sequence 7 at 1700000000 gives "d17000000000007".
    snprintf(out, size, "d%u%04u", uni_time_get_posix(), g_hs.sid_seq % 10000);
}
} // namespace

// ---- shared with the cloud half --------------------------------------------------------------

const char *hs_alarm_list_text(void)
{
    // The pointer belongs to alarm_dev_list and is valid only until that string is changed or
    // cleared; an empty list gives null.
    return g_hs.alarm_dev_list.empty() ? nullptr : g_hs.alarm_dev_list.c_str();
}

int hs_trigger_enter_alarm_action(void)
{
    // "0" raises the alarm with source 2, which is not passed on to the LAN; "1" uses source 0,
    // which is. With any other text, such as the empty one left by deinit, nothing happens and 0
    // is returned.
    if (strcmp(g_hs.is_sync, "0") == 0)
        return home_secruity_set_alarm_status(1, 2);
    if (strcmp(g_hs.is_sync, "1") == 0)
        return home_secruity_set_alarm_status(1, 0);
    return 0;
}

void hs_alarm_countdown_start(uint32_t seconds)
{
    alarm_countdown_start(seconds);
}

void hs_sync_timer_start(uint32_t ms)
{
    // Before init there is no sync timer, and the request is dropped without marking a sync as
    // pending.
    if (!g_hs.tm_sync)
        return;
    g_hs.sync_pending = 1;
    int ret = gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_sync, ms, TIMER_ONCE);
    if (ret != 0)
        PR_ERR("gw_thread_pool_start_tm_msg error:%d", ret);
}

std::string hs_ignore_list_get(void)
{
    // Returns a copy, so the caller can parse the list without holding the lock.
    std::lock_guard<std::mutex> g(g_hs_text_mu);
    return g_hs.ignore_list;
}

std::string hs_delay_json_get(void)
{
    std::lock_guard<std::mutex> g(s_delay_mu);
    return g_hs.delay_json_str;
}

// ---- start and storage -----------------------------------------------------------------------

int home_security_init(void)
{
    s_inits++;
    if (g_hs.inited) {
        // A repeated init keeps mode, timers and lists as they are. It only reports the net mode
        // again and restarts the sync timer, with 2 s added to a random part.
        PR_WARN("Home security have init..");
        home_security_net_mode_report();
        g_hs.sync_pending = 1;
        uint32_t ms = (kora_hal_random_range(5) + 2) * 1000;
        return gw_thread_pool_start_tm_msg(g_hs.thrd, g_hs.tm_sync, ms, TIMER_ONCE);
    }
    PR_NOTICE("Init home security start, Ver:%s.", HOME_SECURITY_VERSION);
    int ret = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &s_req, &g_hs.thrd);
    if (ret != 0) {
        PR_ERR("gw_thread_pool_get fail:%d", ret);
        return ret;
    }
    // One handle for the process: a temporary-pool handle is never given back.
    ret = g_hs.temp ? 0 : gw_thread_pool_temp_get(&g_hs.temp);
    // A missing temporary pool is only logged and init goes on, whereas failing to get the
    // "home_sec" pool or one of the timers ends it.
    if (ret != 0)
        PR_ERR("gw_thread_pool_temp_get fail:%d", ret);
    if ((ret = gw_thread_pool_cr_tm_msg_hand(g_hs.thrd, enable_timeout, nullptr, &g_hs.tm_enable)) != 0 ||
        (ret = gw_thread_pool_cr_tm_msg_hand(g_hs.thrd, enable_tick, nullptr, &g_hs.tm_enable_tick)) != 0 ||
        (ret = gw_thread_pool_cr_tm_msg_hand(g_hs.thrd, alarm_tick, nullptr, &g_hs.tm_alarm_tick)) != 0 ||
        (ret = gw_thread_pool_cr_tm_msg_hand(g_hs.thrd, hs_delay_sync_timer_cb, nullptr, &g_hs.tm_sync)) != 0)
        return ret;
    ret = if_read();
    if (ret != 0)
        PR_ERR("wd_gw_home_security_if_read error,ret:%d.", ret);
    // Nothing stored, or the empty mode written by home_security_clear_save_data, gives mode "0"
    // and a default delay of 60 s. With a stored mode the stored delay is kept, even if it is 0.
    if (!g_hs.security_mode[0]) {
        copy_text(g_hs.security_mode, sizeof(g_hs.security_mode), "0");
        g_hs.enable_def_time = 60;
    }
    PR_NOTICE("security_mode:%s, enable_def_time:%d.", g_hs.security_mode, g_hs.enable_def_time);
    {
        // This block must close before home_security_enable_delay_get is called below, because
        // that function locks s_delay_mu itself.
        std::lock_guard<std::mutex> g(s_delay_mu);
        ret = text_read(HOME_SECURITY_DELAY_KEY, &g_hs.delay_json_str);
        if (ret != 0 && ret != -6)
            PR_ERR("read %s err. %d", HOME_SECURITY_DELAY_KEY, ret);
        if (g_hs.delay_json_str.empty())
            PR_DEBUG("delay_json_str is null.");
        else
            PR_DEBUG("delay_json_str:%s.", g_hs.delay_json_str.c_str());
    }
    int delay = 0;
    home_security_enable_delay_get(&delay);
    // The last argument is 0 for the mode restored at start; home_security_mode_set passes 1 when
    // a mode is set.
    cb_if(g_hs.security_mode, delay, 0);
    if (text_read(HOME_SECURITY_IGNORE_KEY, &g_hs.ignore_list) == 0 && !g_hs.ignore_list.empty())
        PR_DEBUG("ignore id list:%s.", g_hs.ignore_list.c_str());
    hs_sync_timer_start(100);
    lan_security_cbs lcb = {home_security_lan_mode_update, home_security_lan_alarm_update};
    lan_security_pub_sub_init(&lcb);
    g_hs.net_mode = -1;
    // Raised only after the timers exist: home_security_alarm_delay_begin and
    // home_security_time_set take it as leave to start them.
    g_hs.inited = 1;
    home_security_mq_init();
    // The post-report hook is registered once per process: the engine keeps every record given.
    static std::atomic<int> s_rept_reg{0};
    // exchange returns 0 to the first caller only. Deinit does not reset the flag, so an init
    // after a deinit does not register the hook again.
    if (!s_rept_reg.exchange(1)) {
        sf_dp_rept_cbs rc = {};
        rc.dp_rept_post_cb = home_security_dp_rept_post_cb;
        ret = sf_regist_dp_rept_cb(&rc);
        if (ret != 0)
            PR_ERR("sf_regist_dp_rept_cb err:%d", ret);
    }
    PR_NOTICE("Init home security end.");
    return 0;
}

int home_security_init_count(void)
{
    return s_inits.load();
}

int home_security_is_inited(void)
{
    return g_hs.inited;
}

void home_security_deinit(void)
{
    s_inits = 0;
    if (g_hs.inited) {
        // Goes first, while alarm_tm and alarm_hdl still name the timer. Each timer below is
        // stopped before it is released, so none is released while still armed.
        alarm_delay_stop();
        GW_TM_MSG_S *tms[] = {g_hs.tm_enable, g_hs.tm_enable_tick, g_hs.tm_alarm_tick, g_hs.tm_sync};
        for (GW_TM_MSG_S *tm : tms) {
            if (tm) {
                gw_thread_pool_stop_tm_msg(g_hs.thrd, tm);
                gw_thread_pool_release_tm_msg(g_hs.thrd, tm);
            }
        }
    }
    g_hs.cbs = home_security_cbs{};
    g_hs.enable_countdown = g_hs.enable_tick_cnt = 0;
    g_hs.pending_ignore.clear();
    g_hs.ignore_list.clear();
    g_hs.enable_running = 0;
    g_hs.inited = 0;
    // Null handles turn hs_sync_timer_start into a no-op and make home_security_enable_now and
    // alarm_countdown_stop skip their timer calls until the next init.
    g_hs.tm_enable = g_hs.tm_enable_tick = g_hs.tm_alarm_tick = g_hs.tm_sync = nullptr;
    g_hs.delay_json_str.clear();
    copy_text(g_hs.security_mode, sizeof(g_hs.security_mode), "0");
    g_hs.alarm_countdown = g_hs.alarm_tick_cnt = 0;
    g_hs.alarm_delay_status = 0;
    g_hs.enable_def_time = 0;
    g_hs.disarm_guard = 0;
    g_hs.sid_seq = 0;
    g_hs.sid[0] = g_hs.last_cloud_sid[0] = g_hs.last_local_sid[0] = g_hs.uid[0] = 0;
    g_hs.cmd_from = 0;
    g_hs.alarm_status = 0;
    g_hs.net_mode = -1;
    g_hs.pending_tid[0] = 0;
    g_hs.alarm_dev_list.clear();
    g_hs.alarm_info.clear();
    g_hs.is_sync[0] = 0;
    g_hs.save_fail = g_hs.pull_fail = 0;
}

int home_security_clear_save_data(void)
{
    PR_ERR("Will clear home security save data.");
    // The alarm flag key is not in this list, so the flag survives the clearing. -6 below means
    // the key was already absent and is not logged.
    const char *keys[] = {HOME_SECURITY_IGNORE_KEY, HOME_SECURITY_ABNORMAL_KEY, HOME_SECURITY_DELAY_KEY};
    for (const char *k : keys) {
        int ret = wd_common_delete(k);
        if (ret != 0 && ret != -6)
            PR_ERR("del %s err. %d", k, ret);
    }
    // The empty mode is written to the store, and the next init turns it into "0" with 60 s. Until
    // then home_security_mode_get also answers "0".
    g_hs.security_mode[0] = 0;
    g_hs.enable_def_time = 0;
    return if_write();
}

int home_security_alarm_flag_get(void)
{
    // The result can be ignored: if nothing was migrated, the read below fails and the flag counts
    // as 0.
    home_security_alarm_flag_migrate();
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int ret = wd_common_read(HOME_SECURITY_ALARM_FLAG_KEY, &data, &len);
    if (ret != 0) {
        PR_DEBUG("wd_common_read fails %s %d", HOME_SECURITY_ALARM_FLAG_KEY, ret);
        return 0;
    }
    std::string s((const char *)data, strnlen((const char *)data, len));
    wd_common_free(data);
    // Any number other than 0 gives 1; text that is not a number gives 0.
    return atoi(s.c_str()) != 0;
}

int home_security_alarm_flag_set(int flag)
{
    char buf[16] = {0};
    snprintf(buf, sizeof(buf), "%d", flag);
    PR_DEBUG("write buf:%s", buf);
    // The whole zero-filled buffer is written, so the stored text always carries a terminator.
    return wd_common_write(HOME_SECURITY_ALARM_FLAG_KEY, (const uint8_t *)buf, sizeof(buf));
}

int home_security_alarm_flag_migrate(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (wd_common_read(HOME_SECURITY_ALARM_FLAG_KEY, &data, &len) == 0) {
        // A flag under the new key wins, whatever the old one says. The old entry is only read
        // here and never deleted.
        wd_common_free(data);
        PR_DEBUG("alarm flag is in new key");
        return 0;
    }
    int ret = wd_common_read(HOME_SECURITY_OLD_GW_KEY, &data, &len);
    if (ret != 0) {
        PR_DEBUG("wd_common_read fails %s %d", HOME_SECURITY_OLD_GW_KEY, ret);
        // -6 still tells the caller that there was nothing to migrate; every other store error
        // becomes -18.
        return ret == -6 ? -6 : -18;
    }
    // cJSON_Parse needs terminated text, and the stored blob may have none, hence the copy.
    std::string text((const char *)data, strnlen((const char *)data, len));
    wd_common_free(data);
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        PR_ERR("json parse fails %s", HOME_SECURITY_OLD_GW_KEY);
        return -8;
    }
    cJSON *f = cJSON_GetObjectItem(root, "alarm_flag");
    // An old entry without a numeric "alarm_flag" counts as success and writes nothing, so the
    // next call looks at it again.
    ret = 0;
    if (cJSON_IsNumber(f)) {
        char buf[16] = {0};
        snprintf(buf, sizeof(buf), "%d", f->valueint);
        PR_NOTICE("find alarm flag in old db:%d", f->valueint);
        ret = wd_common_write(HOME_SECURITY_ALARM_FLAG_KEY, (const uint8_t *)buf, sizeof(buf));
        if (ret != 0)
            PR_ERR("wd_common_fails %s %d", HOME_SECURITY_ALARM_FLAG_KEY, ret);
    }
    cJSON_Delete(root);
    return ret;
}

int home_security_cbs_register(const home_security_cbs *cbs)
{
    if (!cbs)
        return -2;
    // The struct is copied, so the caller need not keep it. Callbacks that are not wanted must be
    // null, since the places that call them test for that.
    g_hs.cbs = *cbs;
    return 0;
}

int home_security_dp_rept_post_cb(int result, const dp_rept_cb_data *d)
{
    // Only object reports that failed with one of these two codes go on to the offline save. The
    // type check is also what makes the cast to obj_dp_rept below valid.
    if ((result != -3589 && result != -5890) || !d || d->rept_type != DP_REPT_OBJ || !d->rept || !d->dps_str)
        return 0;
    if (!g_hs.cbs.gw_home_security_offline_dp_save_cb)
        return 0;
    const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
    int ret = g_hs.cbs.gw_home_security_offline_dp_save_cb(r->dev_id, r->dps, r->dps_cnt);
    // A failed save is only logged: the hook returns 0 in every case.
    if (ret != 0)
        PR_ERR("offline dp save fail.ret:%d", ret);
    return 0;
}

// ---- mode ------------------------------------------------------------------------------------

int home_security_sid_filter(const char *sid, const char *tid)
{
    // 1 means the command is a repeat and must be dropped, 0 means handle it. A command without a
    // sid cannot be compared and passes.
    if (!sid || !sid[0]) {
        PR_DEBUG("Param is null.");
        return 0;
    }
    char *last = nullptr;
    int cloud = 0;
    // Each origin has its own last sid, so a cloud command is never judged against the sequence of
    // a local one.
    if (sid[0] == 'c') {
        last = g_hs.last_cloud_sid;
        cloud = 1;
    } else if (sid[0] == 'd') {
        last = g_hs.last_local_sid;
    } else {
        PR_ERR("Sid is error:%s.", sid);
        return 0;
    }
    uint32_t ct = 0, cs = 0, ot = 0, os = 0;
    // A sid too short to split is taken as new and not kept.
    if (sid_split(sid, &ct, &cs) != 0)
        return 0;
    int is_new = 0;
    if (!last[0] || sid_split(last, &ot, &os) != 0) {
        is_new = 1;
    } else {
        PR_DEBUG("cur sid:%s.", sid);
        PR_DEBUG("last_cloud_sid:%s.", g_hs.last_cloud_sid);
        PR_DEBUG("last_local_sid:%s.", g_hs.last_local_sid);
        PR_DEBUG("local_sid_flag:%d, cur_time:%u, old_time:%u, cur_sid:%u, old_sid:%u.", !cloud, ct, ot, cs, os);
        const uint32_t T = 1603940058u;
        // The distance is taken larger minus smaller, because these are unsigned and a negative
        // result would wrap to a huge one.
        uint32_t d = ct > ot ? ct - ot : ot - ct;
        if ((ct > T) != (ot > T)) {
            is_new = 1;
        } else if (d > 2) {
            PR_DEBUG("Must update sid by time.");
            is_new = 1;
        } else if (cloud && ct > ot) {
            // A cloud sid one or two seconds newer passes with any sequence. For a local sid in
            // the same window the sequence decides.
            PR_DEBUG("Must update sid by cloud time.");
            is_new = 1;
        } else if (cs > os || os > cs + 10) {
            // At equal times with last sequence 5, a 6 is new, while 5 and 0 are dropped as
            // repeated or late. After 9999 a 0 is new, because a gap of more than 10 is taken as
            // the wrap.
            PR_DEBUG("Must update sid by sid.");
            is_new = 1;
        }
    }
    if (is_new) {
        PR_DEBUG("Must update sid.");
        // last is a plain pointer, so sizeof would give the pointer's size. The literal must not
        // exceed last_cloud_sid or last_local_sid.
        copy_text(last, 32, sid);
        return 0;
    }
    // The dropped command is still answered with the current state under its own tid; 0 stands for
    // an arming delay in progress, 1 for a settled state.
    home_security_state_report(g_hs.cmd_from, tid, g_hs.enable_running ? 0 : 1);
    PR_NOTICE("Must be filter by sid, but report cloud.");
    return 1;
}

int home_security_enable_delay_get(int *delay_s)
{
    // The default holds unless the table has a number for the current mode. With
    // {"1":{"enable":30}}, mode "1" gives 30 and mode "2" gives enable_def_time.
    int v = g_hs.enable_def_time;
    int found = 0;
    {
        std::lock_guard<std::mutex> g(s_delay_mu);
        if (g_hs.delay_json_str.empty()) {
            PR_DEBUG("Delay json str is null.");
        } else {
            cJSON *root = cJSON_Parse(g_hs.delay_json_str.c_str());
            if (!root) {
                PR_ERR("cJSON_Parse is error,: %s.", g_hs.delay_json_str.c_str());
            } else {
                cJSON *m = cJSON_GetObjectItem(root, g_hs.security_mode);
                cJSON *e = cJSON_IsObject(m) ? cJSON_GetObjectItem(m, "enable") : nullptr;
                if (!cJSON_IsObject(m))
                    PR_DEBUG("mode_delay_json is error..");
                else if (!cJSON_IsNumber(e))
                    PR_DEBUG("enable_delay_json is error..");
                else {
                    // A stored 0 counts as found and means no delay; it does not fall back to the
                    // default.
                    v = e->valueint;
                    found = 1;
                    PR_DEBUG("Enable time:%d.", v);
                }
                cJSON_Delete(root);
            }
        }
    }
    if (!found)
        PR_DEBUG("Enable def time:%d.", v);
    if (delay_s)
        *delay_s = v;
    return 0;
}

void home_security_enable_now(const char *tid)
{
    if (tid)
        copy_text(g_hs.pending_tid, sizeof(g_hs.pending_tid), tid);
    // Cleared before the timers are stopped, so a tick already on its way ends itself instead of
    // starting again.
    g_hs.enable_running = 0;
    if (g_hs.tm_enable) {
        int ret = gw_thread_pool_stop_tm_msg(g_hs.thrd, g_hs.tm_enable);
        if (ret != 0)
            PR_ERR("gw_thread_pool_stop_tm_msg error:%d", ret);
        ret = gw_thread_pool_stop_tm_msg(g_hs.thrd, g_hs.tm_enable_tick);
        if (ret != 0)
            PR_ERR("gw_thread_pool_stop_tm_msg error:%d", ret);
    }
    // In mode "0" this call is part of a disarm, so the notice sent at the end of an arming delay
    // is left out.
    if (strcmp(g_hs.security_mode, "0") != 0)
        cb_notify(1, nullptr);
    g_hs.enable_countdown = 0;
    g_hs.enable_tick_cnt = 0;
    hs_enable_countdown_report(0);
    g_hs.pending_tid[0] = 0;
}

int __home_security_ignore_device_handle(const char *mode, const char *tid, int report)
{
    if (!mode) {
        PR_ERR("Alarmd mode is null.");
        return -2;
    }
    char *list = nullptr;
    // On failure pending_ignore keeps what it had. On success it takes a copy of the list, which
    // is then freed here.
    int ret = secne_linkage_parse_alarm(mode, &list);
    if (ret != 0) {
        PR_ERR("secne_linkage_parse_alarm error, ret:%d.", ret);
        return -1;
    }
    if (report) {
        int r = hs_ignore_device_report(list, tid);
        if (r != 0)
            PR_ERR("__home_security_ignore_devcie_report error, ret:%d.", r);
    }
    g_hs.pending_ignore = list ? list : "";
    pal_free(list);
    return 0;
}

// Drops repeats, then records and stores the mode, then acts on it, and last passes it on to the
// LAN. Dropped repeats return 0 as well. -1 means only that the ignore list could not be stored;
// the mode is set all the same.
int home_security_mode_set(const char *mode, const char *uid, const char *tid, const char *sid, uint8_t cmd_from,
                           uint32_t trig_time)
{
    if (!mode || !mode[0]) {
        PR_ERR("Param is error.");
        return -2;
    }
    int result = 0;
    // Must be worked out before security_mode is overwritten below; the choice between repeat and
    // change further down still depends on it.
    int same = strcmp(mode, g_hs.security_mode) == 0;
    if (cmd_from != 0 && same && sid && strcmp(sid, g_hs.sid) == 0) {
        PR_DEBUG("the same of mode and sid, don't handle.");
        return 0;
    }
    if (home_security_sid_filter(sid, tid) == 1) {
        PR_NOTICE("********* Be filter by sid *********");
        return 0;
    }
    // The record.
    if (!same) {
        // Advanced before make_sid, so a changed mode gets a new number. A repeated mode without a
        // sid keeps the number, and its new sid differs only by the time.
        g_hs.sid_seq = (g_hs.sid_seq + 1) % 10000;
        PR_NOTICE("home securtiy mode set:%s.", mode);
        PR_NOTICE("home securtiy last mode:%s.", g_hs.security_mode);
        copy_text(g_hs.security_mode, sizeof(g_hs.security_mode), mode);
    }
    if (sid && sid[0])
        copy_text(g_hs.sid, sizeof(g_hs.sid), sid);
    else
        make_sid(g_hs.sid, sizeof(g_hs.sid));
    copy_text(g_hs.uid, sizeof(g_hs.uid), uid);
    g_hs.cmd_from = cmd_from;
    // Stored before any delay runs, so a restart during the delay comes back with the new mode. A
    // failed write is logged inside and does not stop the change.
    if_write();

    int delay = 0;
    if (same) {
        PR_WARN("The same of mode.alarm_status:%d.", g_hs.alarm_status);
        home_security_state_report(g_hs.cmd_from, tid, g_hs.enable_running ? 0 : 1);
        // A repeated mode runs no arming or disarming steps. The mode callback is called only if
        // an alarm is on or the mode is "0".
        if (g_hs.alarm_status == 1 || strcmp(g_hs.security_mode, "0") == 0)
            cb_if(g_hs.security_mode, 0, 1);
    } else {
        int skip = 0;
        if (strcmp(mode, "0") != 0) {
            if (g_hs.alarm_countdown != 0) {
                PR_WARN("Alarm delaying, don't set mode.alarm countdown:%d.", g_hs.alarm_countdown);
                skip = 1;
            } else {
                // Fills pending_ignore from the rules for this mode; the list is put into force
                // further down, once the delay has been started or skipped.
                __home_security_ignore_device_handle(mode, tid, 0);
                home_security_enable_delay_get(&delay);
                if (delay != 0) {
                    uint32_t now = uni_time_get_posix();
                    // The time since the trigger counts towards the delay: of 30 s, a trigger 12 s
                    // old leaves 18, and one 40 s old leaves 0. A trigger time of 0 or one ahead
                    // of the local clock leaves the full delay.
                    if (trig_time && now > trig_time) {
                        uint32_t elapsed = now - trig_time;
                        delay = elapsed >= (uint32_t)delay ? 0 : delay - (int)elapsed;
                    }
                    enable_delay_start(delay, tid);
                } else {
                    home_security_enable_now(tid);
                }
                if (!g_hs.pending_ignore.empty()) {
                    std::string list = g_hs.pending_ignore;
                    g_hs.pending_ignore.clear();
                    {
                        // The lock covers only the assignment; the store write below uses the
                        // local copy, so readers of the list do not wait for it.
                        std::lock_guard<std::mutex> g(g_hs_text_mu);
                        g_hs.ignore_list = list;
                    }
                    if (text_write(HOME_SECURITY_IGNORE_KEY, list) != 0) {
                        PR_ERR("__save_ignore_device_list error.");
                        result = -1;
                    }
                    if (cmd_from == 1)
                        cb_notify(2, nullptr);
                } else {
                    // The new mode ignores no device, so the old list has to go or it would go on
                    // silencing devices chosen for another mode.
                    ignore_list_drop();
                }
            }
        } else {
            disarm_handle(tid);
            // Raised only after this disarm has run, to cover the callbacks below, and lowered
            // again once they are done.
            g_hs.disarm_guard = 1;
        }
        if (!skip) {
            cb_if(g_hs.security_mode, delay, 1);
            home_security_state_report(g_hs.cmd_from, tid, g_hs.enable_running ? 0 : 1);
            if (strcmp(g_hs.security_mode, "0") == 0)
                cb_notify(0, nullptr);
            else if (delay == 0)
                cb_notify(1, nullptr);
            g_hs.disarm_guard = 0;
        }
    }
    // home_security_lan_mode_update passes 2, so a mode received from the LAN is not sent back
    // out, which would make devices echo each other.
    if (g_hs.cmd_from != 2 && g_hs.uid[0]) {
        lan_security_mode_data rec = {};
        copy_text(rec.mode, sizeof(rec.mode), g_hs.security_mode);
        copy_text(rec.sid, sizeof(rec.sid), g_hs.sid);
        rec.delay = 0;
        // The receiving side works out its own delay and uses this time to take off what has
        // already passed.
        rec.trig_time = uni_time_get_posix();
        lan_security_mode_set(&rec);
    }
    return result;
}

int home_security_mode_get(char *buf, uint32_t size)
{
    if (!buf || size == 0) {
        PR_ERR("Param is null.");
        return -2;
    }
    // A cleared mode reads as "0", so callers never see an empty one. A small buffer gets a cut
    // but terminated text.
    snprintf(buf, size, "%s", g_hs.security_mode[0] ? g_hs.security_mode : "0");
    return 0;
}

int home_security_time_set(const cJSON *table, uint8_t cmd_from)
{
    if (!table || !cJSON_IsObject(table)) {
        PR_ERR("Param is null.");
        return -2;
    }
    // The table holds one or two modes, each an object with a numeric "enable". Names starting
    // with '0' are refused, which rules out a delay for the disarmed mode. Everything is checked
    // before anything changes.
    int num = cJSON_GetArraySize(table);
    if (num < 1 || num > 2) {
        PR_ERR("Param is error num = %d.", num);
        return -2;
    }
    for (cJSON *m = table->child; m; m = m->next) {
        if (!cJSON_IsObject(m) || !m->string || m->string[0] == '0' || !cJSON_IsNumber(cJSON_GetObjectItem(m, "enable"))) {
            PR_ERR("Param is error.");
            return -2;
        }
    }
    cJSON *result = nullptr;
    // Source 1 merges into the stored table, any other source replaces it. With mode "1" stored
    // and only "2" arriving, a merge keeps both and a replacement keeps "2" alone.
    if (cmd_from == 1) {
        double now = (double)uni_time_get_posix();
        std::lock_guard<std::mutex> g(s_delay_mu);
        cJSON *stored = g_hs.delay_json_str.empty() ? nullptr : cJSON_Parse(g_hs.delay_json_str.c_str());
        if (stored && cJSON_IsObject(stored)) {
            for (cJSON *m = table->child; m; m = m->next) {
                cJSON *old = cJSON_GetObjectItem(stored, m->string);
                double en = cJSON_GetObjectItem(m, "enable")->valuedouble;
                if (!old) {
                    // The caller still owns table, so the entry is copied before stored takes
                    // ownership of it.
                    cJSON *n = cJSON_Duplicate(m, 1);
                    cJSON_DeleteItemFromObject(n, "timestamp");
                    cJSON_AddNumberToObject(n, "timestamp", now);
                    cJSON_AddItemToObject(stored, m->string, n);
                } else {
                    // cJSON would simply append a second member of the same name, so the old one
                    // is deleted first. Other members of the entry are kept.
                    cJSON_DeleteItemFromObject(old, "enable");
                    cJSON_AddNumberToObject(old, "enable", en);
                    cJSON_DeleteItemFromObject(old, "timestamp");
                    cJSON_AddNumberToObject(old, "timestamp", now);
                }
                // The sync timer exists only after init. hs_sync_timer_start sets sync_pending, so
                // a table with two modes starts the timer once.
                if (g_hs.inited && !g_hs.sync_pending)
                    hs_sync_timer_start(3000);
            }
            result = stored;
        } else {
            // Reached when nothing is stored, the text does not parse or it is no object; the
            // incoming table then becomes the whole record.
            cJSON_Delete(stored);
            result = cJSON_Duplicate(table, 1);
            cJSON_DeleteItemFromObject(result->child, "timestamp");
            cJSON_AddNumberToObject(result->child, "timestamp", now);
        }
    } else {
        result = cJSON_Duplicate(table, 1);
    }
    char *text = cJSON_PrintUnformatted(result);
    cJSON_Delete(result);
    if (!text) {
        PR_ERR("cJSON_PrintUnformatted is error.");
        return -2;
    }
    PR_NOTICE("home security delay_time: %s, cmd_from = %d.", text, cmd_from);
    // The lock in the merge branch ended with its block, so taking it again does not hang. It is
    // held across the write to keep memory and store in step.
    std::lock_guard<std::mutex> g(s_delay_mu);
    g_hs.delay_json_str = text;
    cJSON_free(text);
    int ret = text_write(HOME_SECURITY_DELAY_KEY, g_hs.delay_json_str);
    if (ret != 0)
        PR_ERR("wd_gw_home_security_if_write error,ret:%d.", ret);
    return ret;
}

int __home_security_time_handle(const cJSON *table)
{
    return home_security_time_set(table, 0);
}

int home_security_json_set(const char *mode, const char *uid, const char *delay_text)
{
    if (!mode && !delay_text)
        return -2;
    // Takes a flat table: {"1":30} becomes {"1":{"enable":30}}, the shape home_security_time_set
    // asks for. Entries that are not numbers are skipped.
    if (delay_text) {
        cJSON *d = cJSON_Parse(delay_text);
        if (!d) {
            PR_ERR("cJSON is parse error.");
            return -8;
        }
        cJSON *table = cJSON_CreateObject();
        for (cJSON *m = d->child; m; m = m->next) {
            if (!cJSON_IsNumber(m) || !m->string) {
                PR_ERR("type is not cJSON_Number.");
                continue;
            }
            cJSON *e = cJSON_CreateObject();
            cJSON_AddNumberToObject(e, "enable", m->valuedouble);
            // table now owns e, so deleting table frees it as well.
            cJSON_AddItemToObject(table, m->string, e);
        }
        if (home_security_time_set(table, 1) != 0)
            PR_ERR("home_security_time_set error.");
        cJSON_Delete(table);
        cJSON_Delete(d);
    }
    // The delays are stored first, so a mode in the same command is armed with its new delay. A
    // failure in either step is only logged; the caller gets an error just for missing arguments
    // or delay text that does not parse.
    if (mode && home_security_mode_set(mode, uid, nullptr, nullptr, 1, 0) != 0)
        PR_ERR("home_security_mode_set error.");
    return 0;
}

int home_security_net_mode_set(int kind)
{
    g_hs.net_mode = kind;
    PR_NOTICE("home security net mode: %d.", kind);
    return home_security_net_mode_report();
}

int home_security_lan_mode_update(const lan_security_mode_data *rec)
{
    if (!rec) {
        PR_ERR("Param is null.");
        return -2;
    }
    PR_NOTICE("lan_mode:%s, lan_delay:%d, lan_trig_time:%u.", rec->mode, rec->delay, rec->trig_time);
    // The null uid empties the stored one, and source 2 keeps the mode from being sent back. The
    // received delay is only logged; the trigger time is what shortens the local one.
    int ret = home_security_mode_set(rec->mode, nullptr, nullptr, rec->sid, 2, rec->trig_time);
    if (ret != 0)
        PR_ERR("home_security_mode_set error.");
    return ret;
}

// ---- alarm -----------------------------------------------------------------------------------

namespace {
// Reports the alarm's cause while alarming; the alarm device list is emptied in any case.
void alarm_cause_step(uint8_t source)
{
    // The caller holds s_alarm_mu, which keeps home_security_alarm_dev_new from adding a device
    // between the report and the clearing.
    if (!g_hs.alarm_dev_list.empty()) {
        if (g_hs.alarm_status == 1)
            hs_alarm_cause_report(source, g_hs.alarm_dev_list.c_str());
        g_hs.alarm_dev_list.clear();
    } else if (g_hs.alarm_status == 1 && [] {
                   // g_hs_text_mu is taken here inside s_alarm_mu. Code holding g_hs_text_mu must
                   // therefore not take s_alarm_mu, or two threads could block each other.
                   std::lock_guard<std::mutex> g(g_hs_text_mu);
                   return !g_hs.alarm_info.empty();
               }()) {
        // Text is known for the alarm but no device, so the word null is sent in place of the
        // device list.
        hs_alarm_cause_report(source, "null");
    }
}
} // namespace

int home_secruity_set_alarm_status(int status, uint8_t source)
{
    // Source 3 is dropped whole. Sources 0 and 2 also call the enter-alarm callback, and all but 2
    // are passed on to the LAN.
    if (source == 3) {
        PR_DEBUG("cmd_from sdk, no need handle again.");
        return 0;
    }
    if (source == 0 || source == 2) {
        PR_DEBUG("gw_home_security_enter_alarm_cb");
        if (g_hs.cbs.gw_home_security_enter_alarm_cb) {
            std::string info;
            {
                std::lock_guard<std::mutex> g(g_hs_text_mu);
                // Copied so that the callback runs without any lock held and may call back into
                // this module. It is called even when the status turns out to be unchanged.
                info = g_hs.alarm_info;
            }
            g_hs.cbs.gw_home_security_enter_alarm_cb(status, info.c_str());
        }
        else
            PR_DEBUG("gw_home_security_enter_alarm_cb is NULL");
    }
    int disarm = 0;
    {
        std::lock_guard<std::mutex> g(s_alarm_mu);
        if (status == g_hs.alarm_status) {
            PR_DEBUG("Home security alarm is the same, don't handle.");
            // The status may be the same while new devices have joined the list, so the cause is
            // still reported and the list emptied.
            alarm_cause_step(source);
            PR_DEBUG("status:%d, cmd_from:%d.", status, source);
            return 0;
        }
        PR_NOTICE("Home security alarm status:%d. last status:%d, delay_status:%d.", status, g_hs.alarm_status,
                  g_hs.alarm_delay_status);
        g_hs.alarm_status = status;
        if (status == 0) {
            // Only noted here and carried out after the lock is released. disarm_handle runs
            // callbacks and may wait for another pool's thread, which would hang if that thread
            // wanted s_alarm_mu.
            disarm = 1;
            if (g_hs.enable_running)
                home_security_state_report(g_hs.cmd_from, nullptr, 1);
        }
        alarm_cause_step(source);
    }
    if (disarm)
        disarm_handle(nullptr);
    // home_security_lan_alarm_update passes 2, so a status received from the LAN is not published
    // again.
    if (source != 2) {
        lan_security_alarm_data rec = {status, 0};
        lan_alarm_state_set(&rec);
    }
    return 0;
}

int home_security_alarm_status_get(void)
{
    return g_hs.alarm_status;
}

int home_security_alarm_info_get(home_security_alarm_info *info)
{
    if (!info)
        return -2;
    memset(info, 0, sizeof(*info));
    snprintf(info->mode, 33, "%s", g_hs.security_mode[0] ? g_hs.security_mode : "0");
    info->alarm_status = g_hs.alarm_status;
    // Taken from the remaining seconds and not from enable_running, so it turns 0 as soon as the
    // count does.
    info->enable_countdown_running = g_hs.enable_countdown != 0;
    PR_DEBUG("alarm mode:%s,alarm status:%d", info->mode, info->alarm_status);
    return 0;
}

int home_security_alarm_delay_status_get(void)
{
    PR_DEBUG("Get alarm delay status:%d.", g_hs.alarm_delay_status);
    return g_hs.alarm_delay_status;
}

void home_security_alarm_delay_status_set(int status)
{
    // Stored before the callback, so a callback that asks for the status gets the new one.
    g_hs.alarm_delay_status = status;
    if (g_hs.cbs.gw_home_security_alarm_delay_status_cb)
        g_hs.cbs.gw_home_security_alarm_delay_status_cb(status);
    else
        PR_DEBUG("gw_home_security_alarm_delay_status_cb is null.");
    PR_DEBUG("Set alarm delay status:%d.", status);
}

// Once the timer has started, this module owns tm and releases it when the delay is stopped. On
// any error tm stays with the caller. A second delay is refused with -1 until the status is back
// at 0.
int home_security_alarm_delay_begin(GW_THREAD_POOL_HDL_S *hdl, uint32_t delay_ms, GW_TM_MSG_S *tm, void *arg)
{
    PR_DEBUG("alarm start delay time.alarm_delay_status:%d.", g_hs.alarm_delay_status);
    int ret = 0;
    if (!hdl || !tm) {
        ret = -2;
    } else if (g_hs.alarm_delay_status != 0) {
        PR_ERR("Don't start time.");
        ret = -1;
    } else {
        // A fired timer of an earlier alarm delay is released before the new one is kept.
        if (g_hs.alarm_tm && g_hs.alarm_tm != tm)
            alarm_delay_stop();
        // Registered once for as long as the same pool is used. If it fails, s_stop_hdl does not
        // match and alarm_delay_stop falls back to the calling thread.
        if (hdl != s_stop_hdl && gw_thread_pool_reg_msgcb(hdl, alarm_delay_stop_msg, &s_stop_msg_id) == 0)
            s_stop_hdl = hdl;
        g_hs.alarm_tm = tm;
        g_hs.alarm_hdl = hdl;
        ret = gw_thread_pool_start_tm_msg(hdl, tm, delay_ms, TIMER_ONCE);
        if (ret != 0) {
            PR_ERR("sys_start_timer error:%d, alarm time error.", ret);
            g_hs.alarm_tm = nullptr; // the caller releases a timer that did not start
            g_hs.alarm_hdl = nullptr;
        } else {
            g_hs.alarm_arg = arg;
            home_security_alarm_delay_status_set(1);
            // Whole seconds, rounded down: 2500 ms gives 2. The callback gets the address of a
            // local variable and must read it before returning.
            uint32_t sec = delay_ms / 1000;
            cb_notify(3, &sec);
        }
    }
    if (g_hs.inited)
        alarm_countdown_start(delay_ms / 1000);
    return ret;
}

void home_security_alarm_delay_end(void)
{
    alarm_delay_stop();
    alarm_countdown_stop();
}

int home_security_dev_is_ignored(const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("cid is null.");
        return 0;
    }
    // While the arming delay runs, every device counts as ignored, so leaving the house does not
    // raise an alarm.
    if (g_hs.enable_running) {
        PR_DEBUG("delay time is not end, so don't handle.");
        return 1;
    }
    std::string list = hs_ignore_list_get();
    if (list.empty()) {
        PR_DEBUG("home security ignore device list is null.");
        return 0;
    }
    cJSON *arr = cJSON_Parse(list.c_str());
    if (!arr) {
        PR_ERR("home security ignore device list parse error.");
        // A list that cannot be parsed ignores nothing, so a damaged entry does not silence a
        // device.
        return 0;
    }
    PR_DEBUG("dev_num:%d", cJSON_GetArraySize(arr));
    int found = 0;
    // Ids match only as a whole and without regard to case: "AB12" matches "ab12" but not "ab123".
    for (cJSON *e = arr->child; e && !found; e = e->next)
        found = cJSON_IsString(e) && strlen(e->valuestring) == strlen(dev_id) && strcasecmp(e->valuestring, dev_id) == 0;
    cJSON_Delete(arr);
    if (found)
        PR_DEBUG("home security ignore device:%s is found.", dev_id);
    else
        PR_DEBUG("home security ignore device:%s is not found.", dev_id);
    return found;
}

int home_security_alarm_dev_new(const char *dev_id, const cJSON *dp_item, int flag)
{
    if (!dev_id)
        return -2;
    PR_DEBUG("Alarm dev:%s.", dev_id);
    {
        std::lock_guard<std::mutex> g(s_alarm_mu);
        // The list is kept as JSON text: it is parsed, extended by one entry and printed again. An
        // entry looks like {"node_id":"dev1","dps":{"101":true}}, and the same device may appear
        // more than once.
        cJSON *arr = g_hs.alarm_dev_list.empty() ? nullptr : cJSON_Parse(g_hs.alarm_dev_list.c_str());
        if (arr)
            PR_DEBUG("old alarm dev list: %s.", g_hs.alarm_dev_list.c_str());
        // Empty or damaged text starts a new array; cJSON_Delete accepts null here.
        if (!cJSON_IsArray(arr)) {
            cJSON_Delete(arr);
            arr = cJSON_CreateArray();
        }
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "node_id", dev_id);
        if (dp_item) {
            PR_DEBUG("dp_inf->string : %s.", dp_item->string ? dp_item->string : "");
            // The value is copied under the item's own name, so dp_item stays with the caller.
            // Types other than bool, number and string leave "dps" empty.
            cJSON *dps = cJSON_AddObjectToObject(o, "dps");
            const char *name = dp_item->string ? dp_item->string : "";
            if (cJSON_IsBool(dp_item))
                cJSON_AddBoolToObject(dps, name, cJSON_IsTrue(dp_item));
            else if (cJSON_IsNumber(dp_item))
                cJSON_AddNumberToObject(dps, name, dp_item->valuedouble);
            else if (cJSON_IsString(dp_item))
                cJSON_AddStringToObject(dps, name, dp_item->valuestring);
            else
                PR_ERR("type error dp_inf->type:%d", dp_item->type);
        } else {
            PR_DEBUG("dp info is null");
        }
        cJSON_AddItemToArray(arr, o);
        char *t = cJSON_PrintUnformatted(arr);
        g_hs.alarm_dev_list = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(arr);
        PR_DEBUG("new dev id_list: %s.", g_hs.alarm_dev_list.c_str());
    }
    // Called after s_alarm_mu is released, so the callback may set the alarm status, which takes
    // the same lock.
    if (g_hs.cbs.gw_home_security_alarm_dev_new_cb)
        g_hs.cbs.gw_home_security_alarm_dev_new_cb(dev_id, dp_item, flag);
    else
        PR_WARN("gw_home_security_alarm_dev_new_cb is null.");
    return 0;
}

int home_security_lan_alarm_update(const lan_security_alarm_data *rec)
{
    if (!rec)
        return -2;
    PR_NOTICE("lan_alarm:%d, lan_delay:%d, home_security_if->alarm_status:%d.", rec->alarm, rec->delay,
              g_hs.alarm_status);
    // Returning here matters because home_secruity_set_alarm_status calls the enter-alarm callback
    // before it compares the status, so a repeated clear would still reach it.
    if (rec->alarm == 0 && g_hs.alarm_status == 0) {
        PR_DEBUG("cur alarm status is disalarm, no need sync.");
        return 0;
    }
    if (home_secruity_set_alarm_status(rec->alarm, 2) != 0)
        PR_ERR("home_secruity_set_alarm_status.");
    return 0;
}

int home_security_alarm_countdown_get(void)
{
    // Whole seconds left, 0 when no alarm countdown runs; home_security_mode_set tests the same
    // value before arming.
    return g_hs.alarm_countdown;
}

int home_security_enable_countdown_get(void)
{
    // Reaches 0 by ticking down, or at once when home_security_enable_now cuts the delay short.
    return g_hs.enable_countdown;
}

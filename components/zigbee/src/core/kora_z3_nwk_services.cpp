// Network-ready services: heartbeat classes, the status-query cycle, the report control.
#include "kora_z3_nwk_services.h"

#include "kora_z3_dev_status.h"

#include "kora_z3_core.h"
#include "kora_z3_dp_report.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"

#include "gw_engr_app.h"
#include "heart_work_queue.h"
#include "kora_engr_api.h"
#include "kora_iot_api.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex s_mu;
z3_nwk_services_ops s_ops = {};
std::atomic<int> s_engr{0};
z3_invalid_dev *s_invalid = nullptr;

// The cycle: the index of the next bound device, the id last queried, the awaiting-data flag.
std::mutex s_cycle_mu;
uint32_t s_index = 0;
char s_last_id[26];
bool s_awaiting = false;
// The cycle runs: from the start of the services to its end. The ticks run on the system work
// queue, behind the cycle's own sends (each host message keeps its post-send pause), so ticks of the
// timer and of the answers' triggers queue up; one left over after the end must not begin the cycle
// again.
bool s_cycling = false;

// Report control.
uint32_t s_join = 0, s_pending = 0, s_miss = 0, s_period = 0, s_burst = 0;

enum { T_QUERY, T_QUERY_END, T_SWEEP, T_REPORT, T_NUM };
TIMER_ID s_timers[T_NUM];
void (*const kWork[T_NUM])(void) = {kora_z3_status_query_tick, kora_z3_status_query_end, kora_z3_status_sweep,
                                    kora_z3_report_ctrl_tick};

void run_work(void *arg) { kWork[(intptr_t)arg](); }

// The timers only post: the work runs on the system work queue.
void timer_post(TIMER_ID id, void *arg)
{
    (void)id;
    pal_workq_schedule(WORKQ_SYSTEM, run_work, arg);
}

z3_nwk_services_ops ops()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_ops;
}

int dev_query(const char *id)
{
    z3_core_ext_ops e = kora_z3_core_get_ext_ops();
    int r = e.dev_status_query ? e.dev_status_query(id) : 0;
    if (r < 0)
        PR_ERR("kora_Z3_GetDevStatusPro_process err:%d", r);
    return r;
}

bool nw_usable()
{
    int st = kora_iot_get_gw_nw_status();
    if (s_engr.load()) {
        if (st != 1) {
            PR_TRACE("get_gw_nw_status is not lan valid");
            return false;
        }
    } else if (st != 2) {
        PR_TRACE("get_gw_nw_status is not wan valid");
        return false;
    }
    return true;
}

// The bound device at index i of the registry (a copy of id and words), false past the end.
bool bound_dev_at(uint32_t i, char id[26], uint8_t *tp, uint32_t *uddd)
{
    subdev_node *cur = nullptr;
    uint32_t n = 0;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur)) {
        if (n++ == i) {
            memcpy(id, d->id, 26);
            id[25] = 0;
            *tp = d->tp;
            *uddd = d->uddd;
            return true;
        }
    }
    return false;
}

} // namespace

void kora_z3_hb_class(uint32_t uddd, int32_t *timeout_s, int32_t *low_power)
{
    int32_t lp = kora_z3_uddd_is_sleeper(uddd);
    if (Z3_UDDD_PROFILE_KIND(uddd) == 3) {
        *timeout_s = -1, *low_power = 1;
    } else if (kora_z3_uddd_is_self_encrypt_lock(uddd) ||
               (Z3_UDDD_DEV_TYPE(uddd) == Z3_DEV_TYPE_DOOR_LOCK && (uddd & 0xFF) == 1)) {
        *timeout_s = 300, *low_power = lp;
    } else if ((uddd & 0xFFFFFF) == 0x000900) {
        *timeout_s = 600, *low_power = lp;
    } else if (lp) {
        *timeout_s = 43200, *low_power = 1;
    } else if ((uddd & 0x80) && Z3_UDDD_PROFILE_KIND(uddd) == 2) {
        *timeout_s = 60, *low_power = 0;
    } else {
        *timeout_s = 210, *low_power = 0;
    }
}

void kora_z3_nwk_services_set_ops(const z3_nwk_services_ops *o)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (o)
        s_ops = *o;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

z3_nwk_services_ops kora_z3_nwk_services_get_ops(void) { return ops(); }

int kora_z3_network_services_start(void)
{
    s_engr = gw_mgr_get_engr_mode() ? 1 : 0;
    int r;
    if (!s_invalid && (r = invalid_dev_list_init(&s_invalid)) != 0)
        PR_WARN("invalid_dev_list_init err: %d", r);
    kora_z3_tx_power_by_country();
    if (heart_work_queue_init() != 0) {
        PR_ERR("heart_work_queue_init error");
        return -1;
    }
    subdev_node *cur = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur)) {
        if (d->tp != 3)
            continue;
        int32_t t, lp;
        kora_z3_hb_class(d->uddd, &t, &lp);
        PR_NOTICE("hb_set %s , time = %d, is_low = %u, uddd:0x%08x , uddd2:0x%08x", d->id, t, (unsigned)lp, d->uddd,
                  d->uddd2);
        int hr = kora_iot_set_dev_hb_cfg(d->id, t, 4, lp);
        if (hr != 0)
            PR_WARN("kora_iot_set_dev_hb_cfg %s err:%d", d->id, hr);
    }
    kora_z3_msg_pause(1000);
    // The host's network-up re-read (0x300C) is taken from here on.
    if (kora_z3_dev_status_init() != 0)
        PR_WARN("0x300C handler not registered");
    z3_nwk_services_ops o = ops();
    if (o.permit_join)
        o.permit_join(3, nullptr, 0);
    {
        std::lock_guard<std::mutex> g(s_cycle_mu);
        s_index = 0;
        s_awaiting = false;
        s_cycling = true;
    }
    if (o.filter_link_init && (r = o.filter_link_init()) != 0) {
        PR_ERR("filterlink_disable_init err:%d", r);
        return r;
    }
    pal_workq_init();
    for (intptr_t t = 0; t < T_NUM; t++) {
        if (!s_timers[t] && (r = pal_sw_timer_create(timer_post, (void *)t, &s_timers[t])) != 0)
            return r;
    }
    sys_start_timer(s_timers[T_REPORT], Z3_REPORT_CTRL_MS, TIMER_CYCLE);
    kora_z3_channel_report_timer_start(1000);
    sys_start_timer(s_timers[T_QUERY], Z3_STATUS_QUERY_MS, TIMER_CYCLE);
    kora_z3_msg_pause(8000);
    if (o.user_dev_network_up)
        o.user_dev_network_up();
    kora_z3_set_network_ready(1);
    if (!s_engr.load()) {
        struct {
            const char *name;
            MQC_EXT_PROTO_CB cb;
        } reqs[] = {{"device_add_with_mac", o.whitelist_join}, {"snd_install_code", o.install_code}};
        for (auto &q : reqs)
            if (q.cb && (r = mqc_app_reg_ext_proto(q.name, q.cb)) != 0)
                PR_WARN("mqc_app_reg_ext_proto <%s> err: %d", q.name, r);
    } else if (o.install_code_lan && (r = kora_iot_engr_reg_extra_lan("snd_install_code", o.install_code_lan)) != 0) {
        PR_WARN("kora_iot_engr_reg_extra_lan <%s> err: %d", "snd_install_code", r);
    }
    return 0;
}

void kora_z3_status_query_tick(void)
{
    if (!nw_usable())
        return;
    char id[26];
    uint8_t tp = 0;
    uint32_t uddd = 0;
    uint32_t i;
    {
        std::lock_guard<std::mutex> g(s_cycle_mu);
        if (!s_cycling)
            return;
        i = s_index++;
    }
    PR_TRACE("status query tick %u", (unsigned)i);
    if (!bound_dev_at(i, id, &tp, &uddd)) {
        {
            std::lock_guard<std::mutex> g(s_cycle_mu);
            s_awaiting = false;
            s_index = 0;
            s_cycling = false;
        }
        pal_sw_timer_stop(s_timers[T_QUERY]);
        sys_start_timer(s_timers[T_QUERY_END], Z3_QUERY_END_MS, TIMER_CYCLE);
        PR_NOTICE("query finish, start close filterlink timer");
        return;
    }
    if (tp != 3 || kora_z3_uddd_is_sleeper(uddd))
        return;
    PR_DEBUG("%s start query.", id);
    {
        std::lock_guard<std::mutex> g(s_cycle_mu);
        memcpy(s_last_id, id, sizeof s_last_id);
        s_awaiting = true;
    }
    dev_query(id);
}

void kora_z3_status_query_data_arrived(const char *dev_id)
{
    if (!dev_id)
        return;
    {
        std::lock_guard<std::mutex> g(s_cycle_mu);
        if (!s_awaiting || strncmp(s_last_id, dev_id, 16) != 0)
            return;
        s_awaiting = false;
    }
    PR_DEBUG("Dev:%s init data ok.\n", dev_id);
    if (s_timers[T_QUERY])
        pal_sw_timer_trigger(s_timers[T_QUERY]);
}

void kora_z3_status_query_end(void)
{
    z3_nwk_services_ops o = ops();
    if (o.all_dev_reread)
        o.all_dev_reread();
    {
        std::lock_guard<std::mutex> g(s_cycle_mu);
        s_index = 0;
    }
    pal_sw_timer_stop(s_timers[T_QUERY_END]);
    sys_start_timer(s_timers[T_SWEEP], Z3_SWEEP_MS, TIMER_ONCE);
}

void kora_z3_status_sweep(void)
{
    subdev_node *cur = nullptr;
    std::vector<std::string> ids;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur)) {
        uint32_t u = d->uddd;
        if (d->tp != 3 || !kora_z3_uddd_is_sleeper(u))
            continue;
        uint32_t type = Z3_UDDD_DEV_TYPE(u), sub = u & 0xFF;
        bool excepted = type == 1 || (type == 0 && (sub == 0 || sub == 1 || sub == 3));
        if (excepted && !kora_z3_uddd_is_private_dp(u))
            continue;
        ids.push_back(d->id);
    }
    for (const std::string &id : ids)
        dev_query(id.c_str());
}

void kora_z3_report_ctrl_join(void)
{
    std::lock_guard<std::mutex> g(s_cycle_mu);
    s_join = 1;
    s_pending = 1;
}

void kora_z3_report_ctrl_tick(void)
{
    if (kora_z3_get_permit() || kora_z3_get_ota_running() || kora_iot_get_subdev_num() == 0)
        return;
    bool send = false;
    {
        std::lock_guard<std::mutex> g(s_cycle_mu);
        PR_TRACE("report ctrl tick, join:%u, pending:%u, miss:%u, period:%u", s_join, s_pending, s_miss, s_period);
        if (s_join)
            s_miss = 0;
        else if (s_pending)
            s_miss++;
        s_join = 0;
        if (s_period == 0) {
            s_pending = 0;
            send = true;
            s_burst++;
        }
        if (!send || s_burst > 2) {
            s_period++;
            s_burst = 0;
            if (s_period > 2160 || s_miss > 17)
                s_period = 0, s_miss = 0;
        }
    }
    if (send) {
        z3_nwk_services_ops o = ops();
        if (o.sub_report_ctr)
            o.sub_report_ctr(nullptr, 0);
    }
}

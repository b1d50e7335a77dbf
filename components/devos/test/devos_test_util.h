// Helpers of the device OS tests: a hand-driven monotonic clock, a log capture, an event recorder,
// bounded waits and test doubles of the later services (cloud calls record what they are given).
#pragma once

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_base_utilities.h"
#include "kora_devos_utils.h"
#include "kora_svc_devos.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "test_fixtures.h"
#include "uni_time.h"
#include "ws_db_gw.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devos_test {

// A static inside an inline function gives one clock to all files that include this header. It is
// atomic because the test moves it while the runtime's threads read it.
inline std::atomic<uint64_t> &now_ms()
{
    static std::atomic<uint64_t> v{0};
    return v;
}
inline uint64_t fake_clock()
{
    return now_ms().load();
}

// Collects each log line from the moment of the first get(), which registers the output. Lines
// arrive from whatever thread logs, so every access takes mu_. Nothing may log while holding it,
// since out() takes the same mutex.
class Log {
public:
    static Log &get()
    {
        static Log l;
        return l;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }
    // Counts lines that contain the text, not occurrences: a line holding it twice counts once.
    int count(const std::string &t)
    {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (auto &s : lines_)
            n += s.find(t) != std::string::npos;
        return n;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string r;
        for (auto &s : lines_)
            r += s;
        return r;
    }

private:
    Log() { pal_log_add_output("devos_test", &Log::out); }
    static void out(const char *t)
    {
        Log &l = get();
        std::lock_guard<std::mutex> g(l.mu_);
        l.lines_.push_back(t);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// A timer with an empty callback that exists only to be triggered, so that the timer thread looks
// at the clock again. It is null until Env has created it.
inline TIMER_ID &waker()
{
    static TIMER_ID t = nullptr;
    return t;
}

// Brings up the runtime once per process on the fake clock.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Begins at the real time, so the fake clock does not jump backwards when it takes over.
        // It has to be set before the clock is handed over, as it would read 0 otherwise.
        now_ms() = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        ASSERT_EQ(kora_base_utilities_init(), 0);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        // Creating the capture here registers it before the timers and work queues start, so their
        // first lines are caught too.
        Log::get();
        ASSERT_EQ(pal_sw_timer_init(), 0);
        ASSERT_EQ(pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker()), 0);
        ASSERT_EQ(pal_workq_init(), 0);
        // The control block reads its link through the link manager, as after the product's start.
        netmgr_linkage_reg_gw_link_ops();
    }
};

// Moves the clock and wakes the timer thread.
inline void advance(uint64_t ms)
{
    // The clock must move before the wake-up. The other way round the timer thread could look at
    // the old time and find nothing due.
    now_ms() += ms;
    pal_sw_timer_trigger(waker());
}

inline bool wait_for(const std::function<bool()> &pred, int ms = 3000)
{
    // Polls every 2 ms in real time, independent of the fake clock: 3000 gives 1500 polls. The
    // final call after the loop catches a condition that became true during the last sleep. On
    // timeout the result is false.
    for (int i = 0; i < ms / 2; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Lets both work queues run what is waiting now.
inline void drain()
{
    // Each round puts a marker job behind the waiting work of a queue and waits for it. Several
    // rounds are needed because a job on one queue may schedule work on the other: what a
    // WORKQ_SYSTEM job adds to WORKQ_HIGHTPRI is covered by the next round.
    for (int round = 0; round < 3; round++) {
        for (int id : {WORKQ_HIGHTPRI, WORKQ_SYSTEM}) {
            std::atomic<int> done{0};
            pal_workq_schedule(id, [](void *d) { ((std::atomic<int> *)d)->store(1); }, &done);
            wait_for([&] { return done.load() == 1; });
        }
    }
}

// Records events by name with their integer data.
class Events {
public:
    static Events &get()
    {
        static Events e;
        return e;
    }
    void watch(const char *name)
    {
        // The position of the name is also the number of its callback, so the name has to be added
        // before cb_for() is asked.
        names_.push_back(name);
        qx_subscribe_event(name, "devos_test", cb_for(names_.size() - 1), SUBSCRIBE_TYPE_NORMAL);
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        seen_.clear();
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    // Matches a whole name, with or without data: "dev.reset" counts "dev.reset:4" but not
    // "dev.reset.gw:1", and "dev.reset:4" counts only that value. It takes no lock itself, because
    // seen() does and std::mutex must not be locked twice by one thread.
    int count(const std::string &n)
    {
        int c = 0;
        for (auto &s : seen())
            c += s.rfind(n, 0) == 0 && (s.size() == n.size() || s[n.size()] == ':');
        return c;
    }
    void add(size_t idx, void *data)
    {
        std::lock_guard<std::mutex> g(mu_);
        std::string s = names_[idx];
        // The data has a different meaning per event: a pointer to a request here, whose stage is
        // read at once, and an integer carried in the pointer for the three names below. Other
        // events are kept by name alone.
        if (s == "link.activate" && data)
            s += ":" + std::to_string(((netmgr_link_activate_evt *)data)->stage);
        else if (s == "dev.reset" || s == "dev.reset.gw" || s == "devos.stat.chg")
            s += ":" + std::to_string(DEVOS_EVT_VAL(data));
        seen_.push_back(s);
    }

private:
    static EVENT_SUBSCRIBE_CB cb_for(size_t i);
    std::mutex mu_;
    std::vector<std::string> names_;
    std::vector<std::string> seen_;
};

// A subscriber gets only the data and not the event's name. One function per index therefore
// carries the position in names_ as its template argument.
template <size_t I> int ev_cb(void *d)
{
    Events::get().add(I, d);
    return 0;
}
inline EVENT_SUBSCRIBE_CB Events::cb_for(size_t i)
{
    // Entry i must be ev_cb<i>, or events are recorded under the wrong name. The table bounds
    // watch() to twelve names; a thirteenth needs an entry here first.
    static const EVENT_SUBSCRIBE_CB t[] = {ev_cb<0>, ev_cb<1>, ev_cb<2>, ev_cb<3>, ev_cb<4>, ev_cb<5>,
                                           ev_cb<6>, ev_cb<7>, ev_cb<8>, ev_cb<9>, ev_cb<10>, ev_cb<11>};
    return t[i];
}

// Doubles of the later services.
struct Cloud {
    std::mutex mu;
    std::vector<std::string> posts; // "api ver body"
    int post_rt = 0;
    std::string answer;
    int dns_rt = 0;
    int dns_calls = 0;
    // Restoring fails unless a test sets this to 0 and fills restore_answer.
    int restore_rt = -1;
    std::string restore_answer;
    int mqc_starts = 0;
    int upgrade_inits = 0;
    // Stays true when upgrade_init is not called at all, so it says something only together with
    // upgrade_inits.
    bool upgrade_init_before_dev_init = true;
    int linkage_init_arg = -1;
    int gw_reset_calls = 0;
    int disconnects = 0;
    int net = 1;
    std::vector<std::string> pro23;
    int dyn_rt = -1;
    std::vector<uint32_t> dyn_masks;
    std::string dyn_answer;
    std::vector<std::string> acks;
    int ver_calls = 0;
    int ver_rt = 0;
    int timers_cleared = 0;
    std::vector<int> protos;
    std::vector<std::string> exts;
};

inline Cloud &cloud()
{
    static Cloud c;
    return c;
}

// The copy comes from pal_malloc, terminator included, and belongs to whoever receives the result.
inline char *dup_text(const std::string &s)
{
    char *p = (char *)pal_malloc(s.size() + 1);
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline KORA_DEVOS_EXT_OPS_S cloud_ops()
{
    // Slots not assigned below stay null. The lambdas capture nothing so that they convert to
    // function pointers, which is why they keep their state in cloud(). The table is returned by
    // value, so a test can alter slots before it installs them.
    KORA_DEVOS_EXT_OPS_S o = {};
    o.net_stat = [] { return cloud().net; };
    o.link_is_up = [](uint32_t) { return cloud().net > 0 ? 1 : 0; };
    o.linkage_init = [](int arg) {
        cloud().linkage_init_arg = arg;
        return 0;
    };
    o.mqc_start = [] {
        cloud().mqc_starts++;
        return 0;
    };
    o.upgrade_init = [] {
        cloud().upgrade_inits++;
        // Looks at the recorder at the moment of the call. This relies on "dev.init" being watched
        // and on the events being cleared before the start.
        cloud().upgrade_init_before_dev_init = Events::get().count("dev.init") == 0;
        return 0;
    };
    o.mqc_disconnect = [] {
        cloud().disconnects++;
        return 0;
    };
    o.mqc_reg_proto = [](int p, int (*)(void *)) {
        cloud().protos.push_back(p);
        return 0;
    };
    o.mqc_reg_ext = [](const char *n, int (*)(void *)) {
        cloud().exts.push_back(n);
        return 0;
    };
    o.mqc_pro23_report = [](const char *t, int) {
        cloud().pro23.push_back(t);
        return 0;
    };
    o.timer_task_clear = [] { cloud().timers_cleared++; };
    o.api_post = [](const char *api, const char *ver, const char *body, char **result) {
        Cloud &c = cloud();
        std::lock_guard<std::mutex> g(c.mu);
        // Recorded before the result is decided, so refused calls are counted too. After a refusal
        // the result pointer is left untouched.
        c.posts.push_back(std::string(api) + " " + ver + " " + body);
        if (c.post_rt != 0)
            return c.post_rt;
        if (result)
            *result = dup_text(c.answer);
        return 0;
    };
    o.dns_get_cloud_url = [] {
        cloud().dns_calls++;
        return cloud().dns_rt;
    };
    o.active_info_get = [](char **ans) {
        if (cloud().restore_rt != 0)
            return cloud().restore_rt;
        *ans = dup_text(cloud().restore_answer);
        return 0;
    };
    o.gw_reset = [](int) {
        cloud().gw_reset_calls++;
        return 0;
    };
    o.versions_update = [] {
        cloud().ver_calls++;
        return cloud().ver_rt;
    };
    o.dynamic_cfg_get = [](uint32_t mask, char **ans) {
        cloud().dyn_masks.push_back(mask);
        if (cloud().dyn_rt != 0)
            return cloud().dyn_rt;
        *ans = dup_text(cloud().dyn_answer);
        return 0;
    };
    o.dynamic_cfg_ack = [](const char *a, const char *b, const char *c) {
        // Null arguments are recorded as "-", which keeps them apart from empty strings: "a", null
        // and "c" give "a,-,c".
        cloud().acks.push_back(std::string(a ? a : "-") + "," + (b ? b : "-") + "," + (c ? c : "-"));
        return 0;
    };
    return o;
}

// Returns to the defaults of the struct except for restore_answer and dyn_answer. These keep their
// text, but it is not handed out while restore_rt and dyn_rt are back at -1.
inline void reset_cloud()
{
    Cloud &c = cloud();
    std::lock_guard<std::mutex> g(c.mu);
    c.posts.clear();
    c.post_rt = 0;
    c.answer.clear();
    c.dns_rt = 0;
    c.dns_calls = 0;
    c.restore_rt = -1;
    c.mqc_starts = 0;
    c.upgrade_inits = 0;
    c.upgrade_init_before_dev_init = true;
    c.linkage_init_arg = -1;
    c.gw_reset_calls = 0;
    c.disconnects = 0;
    c.net = 1;
    c.pro23.clear();
    c.dyn_rt = -1;
    c.dyn_masks.clear();
    c.acks.clear();
    c.ver_calls = 0;
    c.ver_rt = 0;
    c.timers_cleared = 0;
    c.protos.clear();
    c.exts.clear();
}

// N comes from the array type, so a plain pointer does not compile. Text that is too long is cut
// to N - 1 characters, and zeroing first leaves no old bytes behind a shorter one.
template <size_t N> void put(char (&buf)[N], const char *s)
{
    memset(buf, 0, N);
    snprintf(buf, N, "%s", s);
}

// The product data given at start.
inline kora_svc_devos_init_param product(const char *fw_key = "keyAbc")
{
    // Zeroed first, so there are no attachments unless a test adds them. The strings are held as
    // pointers, so fw_key has to outlive the use of the result.
    kora_svc_devos_init_param p = {};
    p.abi = 0;
    p.tp = 0;
    p.firmware_key = fw_key;
    p.product_id = "pid1234";
    p.sw_ver = "1.2.3";
    return p;
}

// Stored records of a gateway activated under product().
inline void store_activated(bool with_ai = true)
{
    GW_WORK_STAT_MAG_S w = {};
    // The same value that a completed activation leaves in the store. It is written whether or not
    // "gw_ai" follows, which allows an activated gateway with its record lost.
    w.stat = 2;
    put(w.token, "tok12345");
    put(w.region, "EU");
    put(w.reg_key, "rk01");
    ASSERT_EQ(wd_gw_wsm_write(&w), 0);
    GW_DESC_IF_S d = {};
    put(d.id, "dev0001");
    put(d.pid, "pid1234");
    put(d.firmware_key, "keyAbc");
    put(d.swv, "1.2.3");
    put(d.pv, DEVOS_PV);
    put(d.bv, DEVOS_BV);
    put(d.lpv, DEVOS_LPV);
    put(d.cadv, DEVOS_CAD_VER);
    put(d.cdv, DEVOS_CD_VER);
    ASSERT_EQ(wd_gw_desc_if_write(&d), 0);
    if (with_ai) {
        GW_ACTV_IF_S a = {};
        put(a.key, "seckey0123456789");
        put(a.lckey, "lockey0123456789");
        put(a.h_url, "https://a.example/api");
        put(a.mq_url, "mqtt.example");
        put(a.time_z, "+01:00");
        ASSERT_EQ(wd_gw_actv_if_write(&a), 0);
    }
}

// Returns the raw bytes, including a terminator if one was written. A missing key, a failed read
// and an empty record all give the empty string.
inline std::string stored(const char *key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0)
        return "";
    std::string s((const char *)d, n);
    wd_common_free(d);
    return s;
}

// A fresh store in a fresh root and a device OS that starts from nothing.
class DevosFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(root_.at("/data").c_str(), 0755), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
        restart_state();
        reset_cloud();
        KORA_DEVOS_EXT_OPS_S o = cloud_ops();
        kora_devos_set_ext_ops(&o);
        // Cleared last, so that nothing from the setup above shows up in a test's counts.
        Events::get().clear();
        Log::get().clear();
    }
    void TearDown() override
    {
        kora_svc_devos_uninit();
        // Work queued up to the shutdown has to finish while the store is still open, hence the
        // drain before ws_db_uninit().
        drain();
        ws_db_uninit();
    }
    // What a restart of the process forgets.
    void restart_state()
    {
        // Queued work runs out before the records are zeroed, so that no job works on half-cleared
        // state. The store is left as it is: restart_store() handles that side, and tests combine
        // the two as needed.
        drain();
        kora_svc_devos_uninit();
        GW_CNTL_S *gw = get_gw_cntl();
        GW_ENTITY_CBS_S cbs = gw->cbs;
        memset(&gw->gw_wsm, 0, sizeof gw->gw_wsm);
        memset(&gw->gw_if, 0, sizeof gw->gw_if);
        memset(&gw->gw_actv, 0, sizeof gw->gw_actv);
        gw->ext_stat = 0;
        gw->cbs = cbs;
    }
    // Closes and reopens the same directory, so the content stays and only what the open store
    // held in memory is lost.
    void restart_store()
    {
        ASSERT_EQ(ws_db_uninit(), 0);
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
    }
    fx::TempRoot root_{false};
};

} // namespace devos_test

// Network-ready services on the driven clock with the real sub-device registry: the heartbeat
// classes, the status-query cycle (listening devices one a second or sooner when they answer, the
// broadcast read 8 s later, the sleeping devices 1 s after) and the report-control broadcasts.
#include "z3_core_fixture.h"

#include "kora_encrypt.h"
#include "kora_reliable.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_nwk_services.h"
#include "kora_z3_uddd.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "uni_time.h"

namespace {

using namespace zcf;

std::atomic<uint64_t> g_now{3000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;
void advance(uint64_t ms)
{
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

struct Event {
    std::string what;
    uint64_t at; // ms since the services started
};
std::mutex g_ev_mu;
std::vector<Event> g_events;
uint64_t g_t0 = 0;
void note(const std::string &w)
{
    std::lock_guard<std::mutex> g(g_ev_mu);
    g_events.push_back({w, g_now.load() - g_t0});
}
std::vector<Event> events()
{
    std::lock_guard<std::mutex> g(g_ev_mu);
    return g_events;
}
size_t count_of(const std::string &prefix)
{
    size_t n = 0;
    for (const Event &e : events())
        n += e.what.rfind(prefix, 0) == 0;
    return n;
}

// Waits until the work queued on the system work queue so far has run: the services' timers post
// their work there, and an item queued behind it runs once that work has returned (its events
// noted at the time it ran, its timers armed again) and before the test moves the clock again.
void workq_fence()
{
    static std::atomic<int> done;
    done = 0;
    ASSERT_EQ(0, pal_workq_schedule(WORKQ_SYSTEM, [](void *) { done = 1; }, nullptr));
    ASSERT_TRUE(wait_until([] { return done.load() == 1; }, 5000));
}

// Moves the clock by ms and waits until the timer's work logged one more line with the mark and
// has returned.
void tick(sdt::LogCapture &log, const char *mark, uint64_t ms)
{
    auto count = [&] {
        std::string a = log.all();
        size_t n = 0;
        for (size_t p = a.find(mark); p != std::string::npos; p = a.find(mark, p + 1))
            n++;
        return n;
    };
    size_t before = count();
    advance(ms);
    ASSERT_TRUE(wait_until([&] { return count() > before; }, 5000)) << mark;
    workq_fence();
}

// Lines of the log from the source file src (its "[file:line]" part) that hold the mark.
size_t lines_of(sdt::LogCapture &log, const char *src, const char *mark)
{
    std::string a = log.all(), from = std::string("[") + src + ":";
    size_t n = 0;
    for (size_t at = 0, nl; at < a.size(); at = nl + 1) {
        nl = a.find('\n', at);
        if (nl == std::string::npos)
            nl = a.size();
        std::string l = a.substr(at, nl - at);
        n += l.find(from) != std::string::npos && l.find(mark) != std::string::npos;
    }
    return n;
}

// Moves the clock by ms (at least the time left on the lock-encryption sync timer) and waits until
// that timer's pass has run and armed it again, then checks that the log has one more line with the
// mark from src. The pass logs its outcome before it arms the timer from the time it
// runs, so the next move of the clock must wait for the arming, not for the line; and the
// fingerprint and rex lines' own syncs log lines of the same texts on timers of their own, due
// at the same moves of the clock.
void sync_tick(sdt::LogCapture &log, const char *src, const char *mark, uint64_t ms)
{
    size_t before = lines_of(log, src, mark);
    uint32_t left = 0;
    ASSERT_EQ(0, kora_z3_encrypt_sync_remain(&left)) << mark;
    ASSERT_LE(left, ms) << mark;
    advance(ms);
    ASSERT_TRUE(wait_until([] {
        uint32_t l = 0;
        return kora_z3_encrypt_sync_remain(&l) == 0 && l > 0;
    }, 5000)) << mark;
    EXPECT_LT(before, lines_of(log, src, mark)) << mark;
}

TEST(HeartbeatClass, ByDeviceWord)
{
    const uint32_t b20 = 1u << 20, b24 = 1u << 24, b26 = 1u << 26;
    struct Case {
        const char *name;
        uint32_t uddd;
        int32_t timeout, low;
    } cases[] = {
        {"Green Power", 3u << 16, -1, 1},
        {"Green Power, sleeping lock bits", (3u << 16) | b24 | 0x0900, -1, 1},
        {"self-encrypted lock", b20 | b26 | 0x0900, 300, 0},
        {"self-encrypted sleeping lock", b20 | b26 | b24 | 0x0900, 300, 1},
        {"lock of the rex line", 0x0901, 300, 0},
        {"plain lock", 0x0900, 600, 0},
        {"plain lock, other bits above", 0x40000900, 600, 0},
        {"sleeping lock", b24 | 0x0900, 600, 1},
        {"sleeping sensor", b24 | 0x0300, 43200, 1},
        {"child of another maker", (2u << 16) | 0x80, 60, 0},
        {"bit 7 without profile kind 2", 0x80, 210, 0},
        {"light", 0x0200, 210, 0},
    };
    for (const Case &c : cases) {
        int32_t t = 0, lp = 0;
        kora_z3_hb_class(c.uddd, &t, &lp);
        EXPECT_EQ(c.timeout, t) << c.name;
        EXPECT_EQ(c.low, lp) << c.name;
    }
}

class Services : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
    }
};

int query(const char *id)
{
    note(std::string("query ") + id);
    return 0;
}

TEST_F(Services, CycleThenSweepAndReportControl)
{
    // Three listening devices, two sleeping ones, and two sleepers of excepted types of which the
    // private-DP one is queried all the same.
    struct Dev {
        const char *id;
        uint32_t uddd;
    } devs[] = {
        {"00124b00d0000001", 0x0200}, {"00124b00d0000002", 0x01000300}, {"00124b00d0000003", 0x0200},
        {"00124b00d0000004", 0x01000100}, {"00124b00d0000005", 0x01100100}, {"00124b00d0000006", 0x0200},
        {"00124b00d0000007", 0x01000200}, {"00124b00d0000008", 0x01030000}, // a sleeping Green Power device
    };

    // The sub-device layer with its heartbeat supervision, which holds the classes (queries off).
    ASSERT_EQ(0, gw_subdev_init());
    ASSERT_EQ(0, gw_subdev_sys_mag_hb_init([](const char *) { return 0; }, 1000));
    set_hb_stat(1);
    for (const Dev &d : devs) {
        ASSERT_TRUE(fx::subdev_add_local(3, d.id));
        kora_iot_get_dev_if(d.id)->uddd = d.uddd;
    }
    ASSERT_TRUE(fx::subdev_add_local(11, "blezzz0009")); // not Zigbee: skipped
    std::vector<std::string> order; // the registry's order
    subdev_node *cur = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur))
        order.push_back(d->id);
    fx::set_nw_status(2);

    z3_core_ext_ops ext = {};
    ext.dev_status_query = query;
    kora_z3_core_set_ext_ops(&ext);
    z3_nwk_services_ops ops = {};
    ops.permit_join = [](uint8_t tp, const char *, uint32_t t) {
        note("permit " + std::to_string(tp) + " " + std::to_string(t));
        return 0;
    };
    ops.all_dev_reread = [] {
        note("reread");
        return 0;
    };
    ops.sub_report_ctr = [](const char *id, uint8_t v) {
        note(std::string("report_ctr ") + (id ? id : "all") + " " + std::to_string(v));
        return 0;
    };
    ops.user_dev_network_up = [] { note("user devices up"); };
    kora_z3_nwk_services_set_ops(&ops);

    sdt::LogCapture log;
    pal_log_set_level(LOG_LEVEL_TRACE);
    g_t0 = g_now.load();
    take_pauses();
    ASSERT_EQ(0, kora_z3_network_services_start());
    EXPECT_EQ((std::vector<uint32_t>{1000, 8000}), take_pauses());
    EXPECT_EQ(1, kora_z3_get_network_ready());
    EXPECT_TRUE(log.has("hb_set 00124b00d0000002 , time = 43200, is_low = 1, uddd:0x01000300"));
    EXPECT_TRUE(log.has("hb_set 00124b00d0000001 , time = 210, is_low = 0"));
    EXPECT_FALSE(log.has("hb_set blezzz0009"));
    struct Hb {
        const char *id;
        int32_t timeout, low;
    } hbs[] = {{"00124b00d0000001", 210, 0}, {"00124b00d0000002", 43200, 1}, {"00124b00d0000008", -1, 1}};
    for (const Hb &h : hbs) {
        subdev_hb_data *d = nullptr;
        ASSERT_EQ(0, gw_subdev_hb_data_get(h.id, &d)) << h.id;
        EXPECT_EQ(h.timeout, d->hb_timeout) << h.id;
        EXPECT_EQ(h.low, d->low_power) << h.id;
        EXPECT_EQ(4u, h.timeout > 0 ? d->retry_cnt : 4u) << h.id;
        pal_free(d);
    }
    std::vector<Event> e = events();
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ("permit 3 0", e[0].what);
    EXPECT_EQ("user devices up", e[1].what);

    // One tick a second walks the registry; only listening Zigbee devices are queried.
    std::vector<std::string> listening;
    for (const std::string &id : order)
        for (const Dev &d : devs)
            if (id == d.id && !(d.uddd & (1u << 24)))
                listening.push_back(id);
    ASSERT_EQ(3u, listening.size());
    // Each tick takes the next device of the registry; the tick after the first queried device
    // comes at once, since that device answers.
    auto ticks = [&log] {
        std::string a = log.all();
        size_t n = 0;
        for (size_t p = a.find("status query tick"); p != std::string::npos; p = a.find("status query tick", p + 1))
            n++;
        return n;
    };
    size_t queried = 0;
    long answered_at = -10;
    for (size_t t = 0; t <= order.size(); t++) {
        if ((long)t == answered_at + 1)
            ASSERT_TRUE(wait_until([&] { return ticks() == t + 1; }, 5000)) << "no tick at once after the answer";
        else
            tick(log, "status query tick", Z3_STATUS_QUERY_MS);
        bool is_listening = t < order.size() &&
                            std::find(listening.begin(), listening.end(), order[t]) != listening.end();
        if (!is_listening)
            continue;
        queried++;
        ASSERT_TRUE(wait_until([&] { return count_of("query ") == queried; }, 5000)) << t;
        if (queried == 1) {
            answered_at = (long)t;
            kora_z3_status_query_data_arrived(order[t].c_str());
        }
    }
    ASSERT_TRUE(wait_until([&] { return log.has("query finish"); }, 5000));
    std::vector<std::string> q;
    uint64_t end_at = g_now.load();
    for (const Event &ev : events())
        if (ev.what.rfind("query ", 0) == 0)
            q.push_back(ev.what.substr(6));
    EXPECT_EQ(listening, q);
    // A tick still queued behind the cycle's own sends when it ended (the timer's, an answer's
    // trigger) queries nothing: the cycle does not begin again.
    kora_z3_status_query_tick();
    EXPECT_EQ(listening.size(), count_of("query "));

    // 8 s later the broadcast read, 1 s after it the sleeping devices but the excepted one.
    advance(Z3_QUERY_END_MS - 1);
    advance(1);
    ASSERT_TRUE(wait_until([] { return count_of("reread") == 1; }, 5000));
    workq_fence(); // the sweep's timer is armed after the broadcast read
    advance(Z3_SWEEP_MS);
    ASSERT_TRUE(wait_until([] { return count_of("query ") == 6; }, 5000));
    q.clear();
    for (const Event &ev : events())
        if (ev.what.rfind("query ", 0) == 0)
            q.push_back(ev.what.substr(6));
    std::vector<std::string> sleepers(q.begin() + 3, q.end());
    std::sort(sleepers.begin(), sleepers.end());
    EXPECT_EQ((std::vector<std::string>{"00124b00d0000002", "00124b00d0000005", "00124b00d0000007"}), sleepers);
    for (const Event &ev : events())
        if (ev.what == "reread") {
            EXPECT_EQ(end_at - g_t0 + Z3_QUERY_END_MS, ev.at);
        }
    // The cycle runs once: nothing more a minute on (six report-control ticks).
    for (int i = 0; i < 6; i++)
        tick(log, "report ctrl tick", Z3_REPORT_CTRL_MS);
    EXPECT_EQ(6u, count_of("query "));

    // Report control: three broadcasts on the first three ticks after the start, then quiet.
    ASSERT_TRUE(wait_until([] { return count_of("report_ctr all 0") == 3; }, 5000));
    std::vector<uint64_t> at;
    for (const Event &ev : events())
        if (ev.what == "report_ctr all 0")
            at.push_back(ev.at);
    EXPECT_EQ(3u, at.size());
    // A join: the report control goes out again three times, about 180 s after it.
    uint64_t join_at = g_now.load() - g_t0;
    kora_z3_report_ctrl_join();
    for (int i = 0; i < 25; i++)
        tick(log, "report ctrl tick", Z3_REPORT_CTRL_MS);
    ASSERT_TRUE(wait_until([] { return count_of("report_ctr all 0") == 6; }, 5000));
    at.clear();
    for (const Event &ev : events())
        if (ev.what == "report_ctr all 0")
            at.push_back(ev.at);
    ASSERT_EQ(6u, at.size());
    EXPECT_GE(at[3] - join_at, 180000u);
    EXPECT_LE(at[3] - join_at, 200000u);
    EXPECT_EQ(at[3] + 10000, at[4]);
    EXPECT_EQ(at[4] + 10000, at[5]);

    kora_z3_nwk_services_set_ops(nullptr);
    kora_z3_core_set_ext_ops(nullptr);
    for (const Dev &d : devs)
        subdev_core_del_node(d.id);
    subdev_core_del_node("blezzz0009");
}

TEST_F(Services, EncryptSyncWaitsForTheConnectedNetwork)
{
    sdt::LogCapture log;
    pal_log_set_level(LOG_LEVEL_DEBUG);
    uint32_t down = 0, up = 1;
    ASSERT_EQ(0, __gw_evt_cb_net_stat(&down));
    EXPECT_EQ(-2, __gw_evt_cb_net_stat(nullptr));
    ASSERT_EQ(0, kora_z3_encrypt_service_start());
    EXPECT_NE(nullptr, kora_z3_get_rex_encrypt_ctx());
    // The first sync comes within an hour and a half; not connected: again each minute.
    sync_tick(log, "kora_z3_lock_encrypt.cpp", "nw_stat error:0", 5400 * 1000);
    sync_tick(log, "kora_z3_lock_encrypt.cpp", "nw_stat error:0", Z3_ENCRYPT_SYNC_RETRY_MS);
    ASSERT_EQ(0, __gw_evt_cb_net_stat(&up));
    EXPECT_EQ(1u, kora_z3_get_nw_stat());
    sync_tick(log, "lock_cmd_queue.h", "don't need sync", Z3_ENCRYPT_SYNC_RETRY_MS);
    // Connected: the next one within 3600..5400 s.
    sync_tick(log, "lock_cmd_queue.h", "don't need sync", 5400 * 1000);
    // A new period restarts the running timer.
    EXPECT_EQ(0, kora_z3_encrypt_sync_restart(10));
    sync_tick(log, "lock_cmd_queue.h", "don't need sync", 10 * 1000);
    for (int i = 0; i < 50; i++) {
        uint32_t n = kora_encrypt_sync_time_next(kora_encrypt_ctx_get(), 3600);
        EXPECT_GE(n, 3600u);
        EXPECT_LE(n, 5400u);
    }

    // A bound lock with its session key: a failed confirm-list call (-2050) is tried again a
    // minute on, not at the next hour, as long as it fails; then the hourly rhythm comes back.
    const char *lock = "00124b00e5c10001";
    ASSERT_TRUE(fx::subdev_add_local(3, lock));
    kora_iot_get_dev_if(lock)->uddd = (1u << 20) | (1u << 26) | (1u << 27) | 0x0900;
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0, subdev_sto_encrypt_key_write(lock, key));
    ASSERT_EQ(0, gw_encrypt_init(kora_encrypt_ctx_get()));
    static std::atomic<int> cloud_rc{-1};
    static std::atomic<int> calls{0};
    kora_reliable_ops saved = kora_reliable_get_ops(), ro = saved;
    ro.cloud_post = [](const char *api, const char *, const char *, cJSON **result) {
        if (!strcmp(api, "kora.device.zigbee.lock.temppwd.confirm.list"))
            calls++;
        if (cloud_rc.load() == 0 && result)
            *result = cJSON_CreateArray();
        return cloud_rc.load();
    };
    kora_reliable_set_ops(&ro);
    EXPECT_EQ(0, kora_z3_encrypt_sync_restart(10));
    sync_tick(log, "kora_z3_lock_encrypt.cpp", "encrypt_sync_config err:-2050", 10 * 1000);
    for (int i = 0; i < 3; i++)
        sync_tick(log, "kora_z3_lock_encrypt.cpp", "encrypt_sync_config err:-2050", Z3_ENCRYPT_SYNC_RETRY_MS);
    EXPECT_EQ(4, calls.load());
    cloud_rc = 0;
    sync_tick(log, "lock_cmd_queue.h", "list size:0", Z3_ENCRYPT_SYNC_RETRY_MS);
    EXPECT_EQ(5, calls.load());
    // Synced: the next call is an hour or more away, not a minute.
    cloud_rc = -1;
    sync_tick(log, "kora_z3_lock_encrypt.cpp", "encrypt_sync_config err:-2050", 5400 * 1000);
    EXPECT_EQ(6, calls.load());
    kora_reliable_set_ops(&saved);
    kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
    subdev_sto_encrypt_key_delete(lock);
    subdev_core_del_node(lock);
}

} // namespace

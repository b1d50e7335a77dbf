// Heartbeat supervision and online reports on the driven clock: silent devices go offline after
// their retry count plus 2 s, the report carries them once and its acknowledgement marks them
// reported, low-power devices go offline by their time-out and stay offline over a restart.
#include "subdev_test_util.h"

#include "base_event.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "gw_kv_db.h"
#include "kora_gw_subdev.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"

#include <chrono>
#include <thread>

using namespace sdt;

namespace {

TIMER_ID &waker()
{
    static TIMER_ID t = nullptr;
    return t;
}

std::mutex g_mu;
std::vector<std::pair<std::string, uint64_t>> g_queries; // id, clock ms
std::vector<std::string> g_reports;
std::vector<std::string> g_notes;

int hb_send(const char *id)
{
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_queries.push_back({id, read_clock()});
    }
    if (std::string(id) == "devA")
        gw_subdev_fresh_dev_hb(id); // only A answers
    return 0;
}

int gate(GW_TM_MSG_S *) { return 1; }
std::atomic<int> g_ack_now{1};
void engr_send(const char *text)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reports.push_back(text);
}
void notify(const char *id, int online)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_notes.push_back(std::string(id) + (online ? " on" : " off"));
}

size_t queries_of(const std::string &id, uint64_t *last = nullptr)
{
    std::lock_guard<std::mutex> g(g_mu);
    size_t n = 0;
    for (auto &q : g_queries)
        if (q.first == id) {
            n++;
            if (last)
                *last = q.second;
        }
    return n;
}

std::vector<std::string> reports()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_reports;
}

std::string kv_item()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (gw_cm_kv_read(SUBDEV_LP_OFF_KEY, &d, &n) != 0 || !d)
        return "<none>";
    std::string s((const char *)d, n);
    pal_free(d);
    return s.size() && s.back() == 0 ? s.substr(0, s.size() - 1) : s + "<no terminator>";
}

int online_of(const char *id)
{
    int o = -1;
    gw_subdev_get_online_stat(id, &o);
    return o;
}

class Heartbeat : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        pal_sw_timer_init();
        if (!waker())
            pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker());
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_queries.clear();
            g_reports.clear();
            g_notes.clear();
        }
        ASSERT_EQ(0, gw_kv_db_init());
        fx::GatewayIdentity active;
        active.active_stat = 2;
        fx::set_gateway_identity(active);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        ASSERT_EQ(0, gw_subdev_init());
    }
    void TearDown() override
    {
        qx_gw_subdev_deinit();
        gw_subdev_deinit();
        StoreFixture::TearDown();
    }
    void add(const std::string &id, int32_t lp = 0, int32_t tout = 60)
    {
        subdev_dev_if r = rec(id);
        r.bind = 1;
        subdev_node *n = nullptr;
        ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n));
        hb_ids.push_back({id, lp, tout});
    }
    void start(bool engr = true)
    {
        for (auto &h : hb_ids)
            EXPECT_EQ(-1, gw_subdev_set_dev_hb_cfg(std::get<0>(h).c_str(), std::get<2>(h), 2, std::get<1>(h)));
        if (engr) {
            subdev_hb_ol_engr_cb cb = {gate, engr_send};
            ASSERT_EQ(0, subdev_hb_ol_reg_engr_cb(&cb));
        }
        ASSERT_EQ(0, subdev_hb_ol_reg_notify_cb(1, notify));
        ASSERT_EQ(0, gw_subdev_sys_mag_hb_init(hb_send, 1000));
        for (auto &h : hb_ids)
            EXPECT_EQ(0, gw_subdev_set_dev_hb_cfg(std::get<0>(h).c_str(), std::get<2>(h), 0, std::get<1>(h)));
    }
    // Moves the clock in 100 ms steps until pred holds (false after max_ms of the clock).
    bool run_until(const std::function<bool()> &pred, uint64_t max_ms)
    {
        for (uint64_t t = 0; t <= max_ms; t += 100) {
            if (pred())
                return true;
            step(100);
        }
        return pred();
    }
    void step(uint64_t ms)
    {
        clock_ms() += ms;
        pal_sw_timer_trigger(waker());
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // lets the woken threads act
    }
    std::vector<std::tuple<std::string, int32_t, int32_t>> hb_ids;
};

TEST_F(Heartbeat, SilentDeviceGoesOfflineAfterTwoWalksPlusTwoSeconds)
{
    add("devA");
    add("devB");
    start();
    // Before the start delay every device reads online; the start reports them once.
    ASSERT_TRUE(run_until([] { return reports().size() >= 1; }, 40000));
    EXPECT_EQ("{\"online\":[\"devB\",\"devA\"],\"offline\":[]}", reports()[0]); // newest first
    uint64_t t2 = 0;
    ASSERT_TRUE(run_until([&] { return queries_of("devB", &t2) >= 2; }, 60000)) << queries_of("devA") << " " << queries_of("devB");
    EXPECT_EQ(1, online_of("devB"));
    // Not before 2 s have passed since the second miss.
    while (read_clock() < t2 + 2000) {
        step(100);
        ASSERT_EQ(1, online_of("devB")) << read_clock() - t2;
    }
    ASSERT_TRUE(run_until([] { return online_of("devB") == 0; }, 3000));
    EXPECT_LE(read_clock() - t2, 4000u); // at the heartbeat step after the 2 s
    ASSERT_TRUE(run_until([] { return reports().size() >= 2; }, 3000));
    EXPECT_EQ("{\"online\":[],\"offline\":[\"devB\"]}", reports()[1]);
    EXPECT_EQ(1, online_of("devA"));
    subdev_hb_data *d = nullptr;
    ASSERT_EQ(0, gw_subdev_hb_data_get("devB", &d));
    EXPECT_EQ(3, d->rept_stat); // the engineering sender counts as acknowledged
    EXPECT_EQ(0u, d->backoff_cnt);
    pal_free(d);
    // Nothing more to report: the cycle stops.
    run_until([] { return false; }, 5000);
    EXPECT_EQ(2u, reports().size());
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(3u, g_notes.size());
    EXPECT_EQ("devB off", g_notes.back());
}

TEST_F(Heartbeat, ReportIsKeptUntilItsSequenceIsAcknowledged)
{
    add("devA");
    add("devB");
    fx::set_nw_status(GW_NW_STAT_LAN); // no cloud: the cloud report waits
    start(false);
    ASSERT_TRUE(run_until([] {
        subdev_hb_data *d = nullptr;
        bool ok = gw_subdev_hb_data_get("devB", &d) == 0 && d->rept_stat == 1;
        pal_free(d);
        return ok;
    }, 40000));
    ASSERT_EQ(0, gw_subdev_online_stat_update("devB", 0, 0));
    subdev_hb_data *d = nullptr;
    ASSERT_EQ(0, gw_subdev_hb_data_get("devB", &d));
    EXPECT_EQ(0, d->online);
    EXPECT_EQ(0, d->rept_stat);
    d->rept_stat = 2;
    d->rept_seq = 7;
    ASSERT_EQ(0, gw_subdev_hb_data_set("devB", d));
    subdev_hb_ol_rept_cb(0, 6); // another report's acknowledgement
    pal_free(d);
    ASSERT_EQ(0, gw_subdev_hb_data_get("devB", &d));
    EXPECT_EQ(2, d->rept_stat);
    pal_free(d);
    subdev_hb_ol_rept_cb(0, 7);
    ASSERT_EQ(0, gw_subdev_hb_data_get("devB", &d));
    EXPECT_EQ(3, d->rept_stat);
    pal_free(d);
}

TEST_F(Heartbeat, LowPowerDeviceOfflineSurvivesRestart)
{
    add("devA");
    add("lp1", 1, 60);
    start();
    ASSERT_TRUE(run_until([] { return reports().size() >= 1; }, 40000));
    EXPECT_EQ(0u, queries_of("lp1"));
    ASSERT_TRUE(run_until([] { return online_of("lp1") == 0; }, 70000));
    EXPECT_EQ(0u, queries_of("lp1")); // never questioned
    ASSERT_TRUE(run_until([] { return kv_item() == "lp1"; }, 25000));

    gw_subdev_deinit();
    restart_stores();
    ASSERT_EQ(0, gw_kv_db_init());
    ASSERT_EQ(0, gw_subdev_init());
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_reports.clear();
    }
    hb_ids.clear();
    add("devA");
    add("lp1", 1, 60);
    start();
    ASSERT_TRUE(run_until([] { return reports().size() >= 1; }, 40000));
    EXPECT_EQ("{\"online\":[\"devA\"],\"offline\":[\"lp1\"]}", reports()[0]) << reports()[0];
    EXPECT_EQ(1, online_of("lp1")); // every device reads online until the start delay has passed
    ASSERT_TRUE(run_until([] { return online_of("lp1") == 0; }, 31000));
    // Heard again: online, and the item is deleted rather than written empty.
    ASSERT_EQ(0, gw_subdev_fresh_dev_hb("lp1"));
    ASSERT_TRUE(run_until([] { return kv_item() == "<none>"; }, 25000));
    EXPECT_EQ(1, online_of("lp1"));
}

TEST_F(Heartbeat, SettingsAndIntervals)
{
    add("devA");
    EXPECT_EQ(-2, gw_subdev_set_dev_hb_cfg("devA", 59, 2, 0));
    EXPECT_EQ(-1, gw_subdev_set_dev_hb_cfg("devA", 60, 2, 0)); // not started
    EXPECT_EQ(-1, set_hb_stat(1));
    EXPECT_EQ(-6, gw_subdev_set_dev_hb_cfg("nodev", 60, 2, 0));
    ASSERT_EQ(0, gw_subdev_sys_mag_hb_init(hb_send, 1000));
    EXPECT_EQ(0, gw_subdev_set_dev_hb_cfg("devA", 60, 0, 0));
    subdev_hb_data *d = nullptr;
    ASSERT_EQ(0, gw_subdev_hb_data_get("devA", &d));
    EXPECT_EQ(60, d->hb_timeout);
    EXPECT_EQ(2u, d->retry_cnt);
    pal_free(d);
    EXPECT_EQ(-2, gw_subdev_set_query_interval(3, 999));
    EXPECT_EQ(-2, gw_subdev_set_query_interval(3, 60001));
    EXPECT_EQ(0, gw_subdev_set_query_interval(3, 4000));
    EXPECT_EQ(4000u, gw_subdev_get_query_interval(3));
    EXPECT_EQ(1000u, gw_subdev_get_query_interval(4));
    EXPECT_EQ(0, set_hb_stat(1));
    ASSERT_EQ(-2, subdev_hb_ol_reg_notify_cb(1, nullptr));
    EXPECT_EQ(-2, subdev_hb_ol_ext_data_reg("x", 4, [](SUBDEV_OL_EXT_SET *) {}));
    EXPECT_EQ(0, subdev_hb_ol_ext_data_reg("nearby", 1, [](SUBDEV_OL_EXT_SET *) {}));
    EXPECT_EQ(-1, subdev_hb_ol_ext_data_reg("nearby", 0, [](SUBDEV_OL_EXT_SET *) {}));
    char *on = nullptr, *off = nullptr;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(0, gw_subdev_get_online_dev_list(&on, &a, &off, &b));
    EXPECT_EQ(1u, a);
    EXPECT_STREQ("devA", on);
    EXPECT_EQ(0u, b);
    pal_free(on);
    pal_free(off);
}

std::vector<std::string> g_fake;
void fake_off(uint8_t type, const char *id)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_fake.push_back(std::to_string(type) + " " + (id ? id : "-"));
}

cJSON *body(const char *data)
{
    std::string t = std::string("{\"data\":") + data + "}";
    return cJSON_Parse(t.c_str());
}

TEST_F(Heartbeat, SecondManagerFollowsBindingAndTakesCloudCommands)
{
    ASSERT_EQ(0, qx_gw_subdev_init());
    subdev_dev_if r = rec("ble1", "s", 1);
    r.sub_tp = 1;
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_create_node(&r, &n));
    ASSERT_EQ(0, subdev_core_bind_node(n, nullptr));
    add("zig1");
    EXPECT_EQ(1, qx_gw_subdev_node_num()); // zig1 was created bound, without the event
    EXPECT_EQ(-1, qx_gw_subdev_hb_param_set(3, 100));
    ASSERT_EQ(0, kora_gw_subdev_hb_init(hb_send, fake_off, 3000, 2, 28800));
    // A send count of 0 or less would divide by zero: refused, the last value kept.
    EXPECT_EQ(-2, qx_gw_subdev_hb_param_set(0, 100));
    cJSON *c = body("{\"hb_send_times\":0,\"hb_timeout_time\":600,\"hb_debug_log\":1}");
    EXPECT_EQ(0, qx_gw_subdev_hb_parm_cmd(c));
    cJSON_Delete(c);
    int32_t st = 0, to = 0, dl = 0;
    qx_gw_subdev_hb_param_get(&st, &to, &dl);
    EXPECT_EQ(2, st);
    EXPECT_EQ(600, to);
    EXPECT_EQ(1, dl);
    c = body("{\"hb_send_times\":-3}");
    qx_gw_subdev_hb_parm_cmd(c);
    cJSON_Delete(c);
    qx_gw_subdev_hb_param_get(&st, nullptr, nullptr);
    EXPECT_EQ(2, st);
    c = body("{\"hb_send_times\":4}");
    qx_gw_subdev_hb_parm_cmd(c);
    cJSON_Delete(c);
    qx_gw_subdev_hb_param_get(&st, nullptr, nullptr);
    EXPECT_EQ(4, st);

    // "all" sets only Bluetooth-family devices and ends the command.
    run_until([] { return false; }, 40000); // past the start delay
    ASSERT_EQ(0, gw_subdev_online_stat_update("zig1", 0, 1));
    ASSERT_EQ(0, gw_subdev_online_stat_update("ble1", 0, 1));
    c = body("{\"online\":[\"all\",\"zig1\"],\"offline\":[\"ble1\"]}");
    EXPECT_EQ(0, qx_gw_subdev_on_off_cmd(c));
    cJSON_Delete(c);
    EXPECT_EQ(1, online_of("ble1"));
    EXPECT_EQ(0, online_of("zig1"));
    c = body("{\"offline\":[\"ble1\"]}");
    EXPECT_EQ(0, qx_gw_subdev_on_off_cmd(c));
    cJSON_Delete(c);
    EXPECT_EQ(0, online_of("ble1"));
    qx_subdev_hb_data d;
    ASSERT_EQ(0, qx_gw_subdev_hb_data_get("ble1", &d));
    EXPECT_EQ(0, d.online);
    EXPECT_EQ(-2, qx_gw_subdev_on_off_cmd(nullptr));

    // A fake-offline device that is offline is handed to the callback.
    ASSERT_EQ(0, kora_gw_subdev_fake_set("ble1", 600, 0, 1, 0));
    EXPECT_EQ(1, online_of("ble1")); // set online by the flag
    ASSERT_EQ(0, qx_gw_subdev_hb_online_set("ble1", 0));
    EXPECT_EQ(0, qx_gw_subdev_refresh_cmd(nullptr));
    ASSERT_TRUE(run_until(
        [] {
            std::lock_guard<std::mutex> g(g_mu);
            return !g_fake.empty();
        },
        3000));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ("2 ble1", g_fake.back()); // a plain BLE device
    // Unbind drops the node.
    g_mu.unlock();
    ASSERT_EQ(0, subdev_core_del_node("ble1"));
    EXPECT_EQ(0, qx_gw_subdev_node_num());
    g_mu.lock();
}

TEST_F(Heartbeat, BothManagerWrappersSumTheirResults)
{
    ASSERT_EQ(0, qx_gw_subdev_init());
    ASSERT_EQ(0, kora_gw_subdev_hb_init(hb_send, fake_off, 3000, 2, 28800));
    // A device neither manager knows: each refuses, the wrapper returns the sum.
    int a = qx_gw_subdev_hb_fresh("ghost"), b = kora_iot_fresh_dev_hb("ghost");
    ASSERT_LT(a, 0);
    ASSERT_LT(b, 0);
    EXPECT_EQ(a + b, kora_gw_subdev_fresh_dev_hb("ghost"));
    a = qx_gw_subdev_hb_online_set("ghost", 1);
    b = kora_iot_dev_online_update("ghost", 1, 0);
    EXPECT_EQ(a + b, kora_gw_subdev_dev_online_update("ghost", 1, 0));
    // The fake-online check asks the registry first and checks nothing for a device it lacks.
    int online = 0;
    int rt = kora_iot_get_dev_online_stat("ghost", &online);
    ASSERT_LT(rt, 0);
    EXPECT_EQ(rt, kora_gw_subdev_fake_ol_check("ghost"));
}

} // namespace

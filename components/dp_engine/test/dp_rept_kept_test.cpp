// Reports refused for want of a publish slot: the DPs are kept at their newest value (per device
// and DP), the answers of older reports leave them kept, and a freed slot sends them, so the cloud
// ends at the device's last value; a DP's values go out in the order the device gave them; one
// counted log line per burst of refusals. The cloud MQTT layer is a stand-in with its eight QoS 1
// slots, answered when the test says.
#include "smart_frame.h"

#include "dev_cntl.h"
#include "driven_clock.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "sched_test_util.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *kSchema = R"([
 {"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100000}}
])";
const char *kGw = "gwkept000000000001";
const char *kSub = "00158d00000000k1";
const char *kSub2 = "00158d00000000k2";
constexpr size_t kSlots = 8;

struct Pub {
    std::string text;
    SF_PUB_CB cb;
    void *arg;
};

// The cloud session: at most kSlots reports await their answer; one more is refused (-1).
struct Link {
    std::mutex mu;
    std::deque<Pub> pending;
    std::vector<std::string> wire; // every report that went out, in order
    int refused = 0;
};
Link *g_link;
std::vector<DEV_CNTL_N_S *> g_subs;

size_t log_count(const std::string &what)
{
    return (size_t)sched_test::LogCapture::get().count(what);
}

int conn_stat() { return 1; }
int nw_status() { return GW_NW_STAT_CLOUD; }
int report_async(RFC_DATA_S *blk, uint32_t, SF_PUB_CB cb, void *arg)
{
    std::lock_guard<std::mutex> g(g_link->mu);
    if (g_link->pending.size() >= kSlots) {
        g_link->refused++;
        return -1;
    }
    std::string text((const char *)blk->data + 8);
    g_link->pending.push_back({text, cb, arg});
    g_link->wire.push_back(text);
    return 0;
}
int obj_dp_query(RFC_DATA_S *) { return 0; }

void for_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg)
{
    for (DEV_CNTL_N_S *d : g_subs)
        cb(d, arg);
}
int dev_online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *) { return 1; }
DEV_CNTL_N_S *subdev_cntl(const char *id)
{
    for (DEV_CNTL_N_S *d : g_subs)
        if (!strcmp(d->id, id))
            return d;
    return nullptr;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        sched_test::LogCapture::get(); // every log line kept, from the first
        driven_clock::install();
        g_link = new Link;
        sf_link_ops ops = {};
        ops.get_conn_stat = conn_stat;
        ops.dp_report_async = report_async;
        ops.obj_dp_query = obj_dp_query;
        ops.get_nw_status = nw_status;
        sf_set_link_ops(&ops);
        fx::GatewayIdentity ident;
        ident.inited = 1;
        ident.dev_id = kGw;
        ident.active_stat = 2;
        fx::set_gateway_identity(ident);
        DEV_CNTL_N_S *own = nullptr;
        ASSERT_EQ(gw_create_dev_cntl(kGw, kSchema, &own), 0);
        set_gw_dev_cntl(own);
        for (const char *id : {kSub, kSub2}) {
            DEV_CNTL_N_S *d = nullptr;
            ASSERT_EQ(gw_create_dev_cntl(id, kSchema, &d), 0);
            strcpy(d->id, id);
            g_subs.push_back(d);
        }
        kora_devos_set_dp_adapter_cb(subdev_cntl);
        ASSERT_EQ(smart_frame_init(), 0);
        sf_dev_ops dops = {for_each, dev_online, interval, bound};
        ASSERT_EQ(sf_reg_dev_ops(&dops), 0);
    }
    void TearDown() override
    {
        sched_test::drain_queue(WORKQ_HIGHTPRI);
        std::vector<DEV_CNTL_N_S *> subs;
        subs.swap(g_subs);
        for (DEV_CNTL_N_S *d : subs)
            gw_free_dev_cntl(d);
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The clock moved by ms; the timers due and the work they queued have run.
void settle(uint32_t ms = 0)
{
    for (int i = 0; i < 3; i++) {
        driven_clock::advance(i == 0 ? ms : 0);
        sched_test::drain_queue(WORKQ_HIGHTPRI);
    }
}

// Answers the oldest pending report (0: acknowledged; else the failure code).
bool answer_oldest(int result = 0)
{
    Pub p;
    {
        std::lock_guard<std::mutex> g(g_link->mu);
        if (g_link->pending.empty())
            return false;
        p = g_link->pending.front();
        g_link->pending.pop_front();
    }
    p.cb(result, p.arg);
    return true;
}

void answer_all()
{
    for (int guard = 0; guard < 10000; guard++) {
        while (answer_oldest()) {
        }
        settle();
        std::lock_guard<std::mutex> g(g_link->mu);
        if (g_link->pending.empty())
            return;
    }
    ADD_FAILURE() << "reports kept coming";
}

// Forgets what went out (after the answers).
void clear_wire()
{
    answer_all();
    settle(10000); // past any DP sync and the end of any burst
    answer_all();
    std::lock_guard<std::mutex> g(g_link->mu);
    g_link->wire.clear();
    g_link->refused = 0;
}

int report(const char *dev, uint8_t dpid, int value, bool is_bool)
{
    obj_dp_data e = {};
    e.dpid = dpid;
    e.type = is_bool ? PROP_BOOL : PROP_VALUE;
    if (is_bool)
        e.value.dp_bool = value;
    else
        e.value.dp_value = value;
    obj_dp_rept r = {};
    r.dev_id = dev;
    r.dps = &e;
    r.dps_cnt = 1;
    return qx_dp_report(DP_REPT_OBJ, &r);
}

// The values of the DP of device dev in the reports that went out, in their order, as JSON text.
std::vector<std::string> sent_values(const char *dev, uint8_t dpid)
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(g_link->mu);
    for (const std::string &t : g_link->wire) {
        cJSON *o = cJSON_Parse(t.c_str());
        cJSON *cid = cJSON_GetObjectItem(o, "cid");
        cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(o, "dps"), std::to_string(dpid).c_str());
        if (v && cJSON_IsString(cid) && !strcmp(cid->valuestring, dev)) {
            char *p = cJSON_PrintUnformatted(v);
            out.push_back(p);
            cJSON_free(p);
        }
        cJSON_Delete(o);
    }
    return out;
}

uint8_t pv_stat(const char *dev, uint8_t dpid)
{
    DP_CNTL_S *dp = get_dev_dp_cntl(dev, dpid);
    return dp ? dp->pv_stat : 0xFF;
}

TEST(DpReptKept, RefusedReportsKeepTheNewestValuePerDeviceAndDpAndAFreedSlotSendsThem)
{
    clear_wire();
    // Eight reports take every slot; the next ones are refused: the door, its value DP and a
    // second device each end kept at their newest value.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, report(kSub, 1, i % 2, true));
    EXPECT_EQ(-1, report(kSub, 1, 0, true));
    EXPECT_EQ(-1, report(kSub, 1, 1, true));
    EXPECT_EQ(-1, report(kSub, 2, 10, false));
    EXPECT_EQ(-1, report(kSub, 2, 11, false));
    EXPECT_EQ(-1, report(kSub2, 1, 1, true));
    EXPECT_EQ(1, pv_stat(kSub, 1));
    EXPECT_EQ(1, pv_stat(kSub, 2));
    EXPECT_EQ(1, pv_stat(kSub2, 1));
    // The answer of an older report (true, the door's value now) leaves the door kept: the
    // cloud got its newest value from no report yet.
    ASSERT_TRUE(answer_oldest());
    EXPECT_NE(3, pv_stat(kSub, 1));
    settle();
    // That freed slot sent the first device's kept values, once each, newest only; the second
    // device's send was refused again (the slots full once more) and waits for the next slot.
    EXPECT_EQ((std::vector<std::string>{"false", "true", "false", "true", "false", "true", "false", "true", "true"}),
              sent_values(kSub, 1));
    EXPECT_EQ((std::vector<std::string>{"11"}), sent_values(kSub, 2));
    EXPECT_TRUE(sent_values(kSub2, 1).empty());
    EXPECT_EQ(1, pv_stat(kSub2, 1));
    answer_all();
    EXPECT_EQ((std::vector<std::string>{"true"}), sent_values(kSub2, 1));
    EXPECT_EQ(3, pv_stat(kSub, 1));
    EXPECT_EQ(3, pv_stat(kSub, 2));
    EXPECT_EQ(3, pv_stat(kSub2, 1));
    // Nothing is sent again: neither a kept pass nor the DP sync after the failures.
    size_t before = sent_values(kSub, 1).size();
    settle(10000);
    EXPECT_EQ(before, sent_values(kSub, 1).size());
}

TEST(DpReptKept, AnOlderReportsAnswerNeverConfirmsANewerValue)
{
    clear_wire();
    // Answers of older reports, failed or confirmed, after a newer value was sent or kept.
    struct Case {
        const char *name;
        int older_result; // the older report's answer
        bool newer_sent;  // the newer value went out (else it was refused and kept)
    };
    for (const Case &c : {Case{"confirmed, newer in flight", 0, true}, Case{"timed out, newer in flight", -2318, true},
                          Case{"confirmed, newer kept", 0, false}, Case{"timed out, newer kept", -2318, false}}) {
        SCOPED_TRACE(c.name);
        clear_wire();
        ASSERT_EQ(0, report(kSub, 2, 100, false));
        if (!c.newer_sent) {
            std::lock_guard<std::mutex> g(g_link->mu);
            while (g_link->pending.size() < kSlots)
                g_link->pending.push_back({"{}", [](int, void *) {}, nullptr}); // other publishers
        }
        EXPECT_EQ(c.newer_sent ? 0 : -1, report(kSub, 2, 101, false));
        EXPECT_EQ(c.newer_sent ? 2 : 1, pv_stat(kSub, 2));
        ASSERT_TRUE(answer_oldest(c.older_result)); // the older report (100)
        EXPECT_NE(3, pv_stat(kSub, 2)) << "confirmed by the older report's answer";
        EXPECT_NE(0, pv_stat(kSub, 2)) << "the newer value dropped";
        answer_all();
        settle(10000);
        answer_all();
        std::vector<std::string> v = sent_values(kSub, 2);
        ASSERT_FALSE(v.empty());
        EXPECT_EQ("101", v.back());
        EXPECT_EQ(3, pv_stat(kSub, 2));
    }
}

TEST(DpReptKept, OneLinePerBurstAndItsCountAtTheEnd)
{
    clear_wire();
    size_t starts = log_count("report kept (the newest value of each DP");
    size_t ends = log_count("more reports kept in this burst");
    size_t per_report = log_count("dp_report err:-1");
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(0, report(kSub, 2, 200 + i, false));
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(-1, report(kSub, 2, 300 + i, false));
    EXPECT_EQ(starts + 1, log_count("report kept (the newest value of each DP"));
    EXPECT_EQ(per_report, log_count("dp_report err:-1"));
    EXPECT_EQ(ends, log_count("more reports kept in this burst"));
    answer_all();
    settle(6000);
    EXPECT_EQ(ends + 1, log_count("more reports kept in this burst"));
    EXPECT_EQ("349", sent_values(kSub, 2).back());
}

TEST(DpReptKept, ARateRuleHoldsTheNewestValueBackUntilItsWindowEnds)
{
    clear_wire();
    DP_CNTL_S *dp = get_dev_dp_cntl(kSub2, 2);
    ASSERT_NE(dp, nullptr);
    DP_RATE_RULE_S saved = dp->short_rule;
    dp->short_rule = {60, 3, 0, 0}; // three confirmed reports a minute
    for (int v = 1; v <= 3; v++) {
        ASSERT_EQ(0, report(kSub2, 2, v, false));
        answer_all();
    }
    // Held back by the rule: the values are taken, not sent, the newest kept.
    for (int v = 4; v <= 6; v++)
        EXPECT_EQ(0, report(kSub2, 2, v, false));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), sent_values(kSub2, 2));
    EXPECT_EQ(1, pv_stat(kSub2, 2));
    EXPECT_EQ(6, dp->prop.prop_value.value);
    settle(30000);
    answer_all();
    EXPECT_EQ(3u, sent_values(kSub2, 2).size()) << "sent before the rule's window ended";
    settle(31000);
    answer_all();
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "6"}), sent_values(kSub2, 2));
    EXPECT_EQ(3, pv_stat(kSub2, 2));
    dp->short_rule = saved;
}

// A device's rising values through slots answered at random (some timed out), with the kept
// passes and DP syncs on their queue: the values go out in the device's order and the cloud ends
// at the last one.
TEST(DpReptKept, RisingValuesGoOutInOrderAndEndAtTheLast)
{
    for (unsigned seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        clear_wire();
        std::mt19937 rnd(seed);
        std::atomic<bool> done{false};
        std::thread answers([&] {
            std::mt19937 r(seed * 7919);
            while (!done) {
                if (r() % 3 == 0)
                    answer_oldest(r() % 10 == 0 ? -2318 : 0);
                std::this_thread::yield();
            }
        });
        const int n = 2000;
        for (int v = 1; v <= n; v++) {
            report(kSub, 2, v, false);
            if (rnd() % 64 == 0)
                settle(rnd() % 3000);
        }
        done = true;
        answers.join();
        answer_all();
        settle(61000); // past the windows of the DP's rate rule (200 reports a minute)
        answer_all();
        std::vector<std::string> got = sent_values(kSub, 2);
        ASSERT_FALSE(got.empty());
        int last = 0;
        for (const std::string &s : got) {
            int v = atoi(s.c_str());
            EXPECT_GE(v, last) << "an older value after a newer one";
            last = v;
        }
        EXPECT_EQ(n, last);
        EXPECT_EQ(3, pv_stat(kSub, 2));
    }
}

} // namespace

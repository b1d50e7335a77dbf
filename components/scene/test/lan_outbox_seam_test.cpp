// The member's outbox over the real reliable LAN messaging, with the calls of the tries answered
// by this test in place of the LAN RPC: each run is a seeded random order of reports, answers,
// lost answers and requests (and so give-ups), the layer's fast discards, merges, keep-alive
// confirmations, failovers between two masters and re-keys, on the test clock. In every run each
// report runs at a master (by its report id, once there), each DP's values run in the order they
// were reported, and the outbox and the layer end empty, every message with one result and one
// free. A failing seed prints itself: PANEL_SEAM_SEED=<seed> replays it alone (PANEL_SEAM_TRACE=1
// traces its steps).
#include "lan_linkage_outbox.h"

#include "json_rpc.h"
#include "lan_cluster_base.h"
#include "lan_msg_reliable_trans.h"
#include "lan_simple_mq.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t test_clock() { return g_now.load(); }

const char *const kMasters[2] = {"gwM", "gwQ"};
// A small queue, so that the outbox's sends meet the layer's fast discard.
const lan_msg_reli_cfg CFG = {16, 5, 10, 5, 24};

struct Call {
    std::string peer;
    std::string method;
    std::string param;
    void (*cb)(jrpc_msg *, void *);
    void *ctx;
    int key; // the key epoch of its peer it went under
};

// What the test's masters and the message type's functions saw.
struct World {
    std::mutex mu;
    std::vector<Call> calls; // tries not answered yet
    std::map<std::string, int> keys; // per master: its key epoch (a frame under an older key is refused)
    std::map<uintptr_t, int> results, frees; // per message id
    std::vector<std::string> faults;
} *g_w;

int fake_call(const char *peer, jrpc_msg *req, void (*cb)(jrpc_msg *, void *), void *ctx, uint16_t)
{
    const char *m = nullptr, *param = nullptr;
    jrpc_read_method(req, &m);
    jrpc_read_string(req, JRPC_PARAMS, "param", &param);
    std::lock_guard<std::mutex> l(g_w->mu);
    g_w->calls.push_back(Call{peer, m ? m : "", param ? param : "", cb, ctx, g_w->keys[peer]});
    return 0;
}

void on_result(int status, const char *peer, void *data, void *arg)
{
    {
        std::lock_guard<std::mutex> l(g_w->mu);
        if (g_w->frees[(uintptr_t)arg])
            g_w->faults.push_back("a result after the free of message " + std::to_string((uintptr_t)arg));
        g_w->results[(uintptr_t)arg]++;
    }
    lan_outbox_msg_result(status, peer, data, arg);
}

void on_free(void *data, void *arg)
{
    {
        std::lock_guard<std::mutex> l(g_w->mu);
        g_w->frees[(uintptr_t)arg]++;
    }
    lan_outbox_msg_free(data, arg);
}

// One master of the home: the reports it ran (by report id, once each), in order.
struct Master {
    std::set<std::string> rids;
    std::map<std::string, std::vector<int>> runs; // "dev/dp" -> values in the order they ran
};

struct Report {
    std::string dev;
    std::vector<std::string> dps;
    int value;
};

class SeamRun {
public:
    explicit SeamRun(uint32_t seed) : rng_(seed) {}

    // Plays the run; "" when every check held, else what failed.
    std::string play()
    {
        int steps = 30 + (int)(rng_() % 30);
        for (int i = 0; i < steps; i++)
            step();
        settle();
        return check();
    }

    uint32_t pick(uint32_t n) { return (uint32_t)(rng_() % n); }

    void step()
    {
        switch (pick(12)) {
        case 0:
        case 1:
        case 2:
            report();
            break;
        case 3:
        case 4:
            lan_msg_reli_serve_round();
            break;
        case 5:
        case 6:
            resolve(pick(3) != 0, pick(4) != 0); // mostly delivered and answered
            break;
        case 7:
            resolve(pick(2) != 0, false); // an answer (or the request) lost
            break;
        case 8:
            fill(1 + pick(10));
            break;
        case 9:
            lan_outbox_master_heard(kMasters[master_]);
            break;
        case 10:
            if (pick(3) == 0)
                failover();
            else
                rekey();
            break;
        default:
            if (elapsed_ms_ < 60000) {
                uint32_t ms = 500 + pick(5500);
                g_now += ms;
                elapsed_ms_ += ms;
            }
            break;
        }
        lan_outbox_pump();
    }

    void trace(const std::string &t)
    {
        if (getenv("PANEL_SEAM_TRACE"))
            fprintf(stderr, "seam: %s\n", t.c_str());
    }

    void report()
    {
        uint32_t which = pick(3); // DP 1, DP 2 or both
        std::vector<std::string> dps;
        if (which != 1)
            dps.push_back("1");
        if (which != 0)
            dps.push_back("2");
        report_of("d" + std::to_string(pick(3)), dps);
    }

public:
    // A report of dev's DPs, all with the next value.
    void report_of(const std::string &dev, const std::vector<std::string> &dps)
    {
        Report r{dev, dps, ++value_};
        std::string text = "{";
        for (size_t i = 0; i < r.dps.size(); i++)
            text += (i ? ",\"" : "\"") + r.dps[i] + "\":" + std::to_string(r.value);
        text += "}";
        trace("report " + r.dev + " " + text);
        ASSERT_EQ(0, lan_outbox_to_master(r.dev.c_str(), text.c_str(), 0));
        reports_.push_back(r);
    }

    // What a master ran of dev's DP, in order ("1,2").
    std::string ran(const std::string &master, const std::string &dev_dp)
    {
        std::string out;
        for (int v : masters_[master].runs[dev_dp])
            out += (out.empty() ? "" : ",") + std::to_string(v);
        return out;
    }
    // Serves the layer and resolves its try, n times: the master's five tries of one message.
    void tries(int n, bool delivered, bool answered)
    {
        for (int i = 0; i < n; i++) {
            lan_msg_reli_serve_round();
            resolve(delivered, answered);
            lan_outbox_pump();
        }
    }
    void heard() { lan_outbox_master_heard(kMasters[master_]); }
    void claim()
    {
        master_ ^= 1;
        failover();
    }

    // A try not answered yet: delivered to its master or not, answered or not.
    void resolve(bool delivered, bool answered)
    {
        Call c;
        {
            std::lock_guard<std::mutex> l(g_w->mu);
            if (g_w->calls.empty())
                return;
            // The oldest try of either master: one master's frames come in the order they went.
            size_t at = 0;
            if (pick(2)) {
                for (size_t i = 1; i < g_w->calls.size(); i++)
                    if (g_w->calls[i].peer != g_w->calls[0].peer) {
                        at = i;
                        break;
                    }
            }
            c = g_w->calls[at];
            g_w->calls.erase(g_w->calls.begin() + (long)at);
            if (c.key != g_w->keys[c.peer])
                delivered = false; // sent under the key before a re-key: the master refuses it
        }
        trace("try to " + c.peer + " " + c.method + " " + c.param + (delivered ? " delivered" : " lost") +
              (delivered && answered ? ", answered" : ""));
        if (delivered && c.method == "LAN_DP_REPORT")
            deliver(c.peer, c.param);
        if (delivered && answered) {
            jrpc_msg ans;
            memset(&ans, 0, sizeof(ans));
            jrpc_create_response(&ans, 0);
            c.cb(&ans, c.ctx);
            jrpc_free(&ans);
        } else {
            c.cb(nullptr, c.ctx); // its time-out
        }
    }

    void deliver(const std::string &peer, const std::string &param)
    {
        cJSON *root = cJSON_Parse(param.c_str());
        if (!root) {
            faults_.push_back("a report text that is no JSON: " + param);
            return;
        }
        std::vector<cJSON *> items;
        if (cJSON_IsArray(root))
            for (cJSON *it = root->child; it; it = it->next)
                items.push_back(it);
        else
            items.push_back(root);
        Master &m = masters_[peer];
        for (cJSON *it : items) {
            cJSON *rid = cJSON_GetObjectItemCaseSensitive(it, "rid");
            cJSON *cid = cJSON_GetObjectItemCaseSensitive(it, "cid");
            cJSON *dps = cJSON_GetObjectItemCaseSensitive(it, "dps");
            if (!cJSON_IsString(rid) || !cJSON_IsString(cid) || !cJSON_IsObject(dps)) {
                faults_.push_back("a report without its fields: " + param);
                continue;
            }
            std::string content = cid->valuestring;
            for (cJSON *d = dps->child; d; d = d->next)
                content += std::string(" ") + d->string + "=" + std::to_string(d->valueint);
            auto known = rid_content_.emplace(rid->valuestring, content);
            if (!known.second && known.first->second != content)
                faults_.push_back(std::string("report id ") + rid->valuestring + " carried " + known.first->second +
                                  " and then " + content);
            if (!m.rids.insert(rid->valuestring).second)
                continue; // a re-send: the master runs it once
            for (cJSON *d = dps->child; d; d = d->next)
                m.runs[std::string(cid->valuestring) + "/" + d->string].push_back(d->valueint);
        }
        cJSON_Delete(root);
    }

    // Texts of another type to the master, so that its queue reaches the layer's bound.
    void fill(uint32_t n)
    {
        trace("fill " + std::to_string(n));
        for (uint32_t i = 0; i < n; i++) {
            char *t = (char *)pal_malloc(4);
            strcpy(t, "{}");
            if (lan_simple_mq_send(filler_, "", t, nullptr) != 0)
                pal_free(t);
        }
    }

    void rekey()
    {
        trace("rekey");
        {
            std::lock_guard<std::mutex> l(g_w->mu);
            g_w->keys[kMasters[master_]]++;
        }
        lan_msg_peer_node_keyed(kMasters[master_], 1);
    }

    void failover()
    {
        master_ ^= 1;
        trace(std::string("failover to ") + kMasters[master_]);
        lan_cluster_node n;
        memset(&n, 0, sizeof(n));
        strcpy(n.id, kMasters[master_]);
        n.ip = 0x7F000001u + master_;
        n.cap = 1000;
        ASSERT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &n));
        lan_outbox_role(LAN_CLUSTER_ROLE_NORMAL);
    }

public:
    // Everything goes now: every try delivered and answered, the pauses waited out.
    void settle()
    {
        for (int i = 0; i < 400; i++) {
            lan_outbox_master_heard(kMasters[master_]);
            lan_outbox_pump();
            lan_msg_reli_serve_round();
            bool calls;
            {
                std::lock_guard<std::mutex> l(g_w->mu);
                calls = !g_w->calls.empty();
            }
            if (calls) {
                resolve(true, true);
                continue;
            }
            if (!lan_outbox_count(0, 0) && !lan_msg_reli_queued(kMasters[0]) && !lan_msg_reli_queued(kMasters[1]))
                return;
            g_now += 1000; // a pause of the outbox, a retry of the layer
        }
    }

    std::string check()
    {
        std::string out;
        for (const std::string &f : faults_)
            out += f + "\n";
        {
            std::lock_guard<std::mutex> l(g_w->mu);
            for (const std::string &f : g_w->faults)
                out += f + "\n";
            for (const auto &r : g_w->results)
                if (r.second != 1 || g_w->frees[r.first] != 1)
                    out += "message " + std::to_string(r.first) + ": " + std::to_string(r.second) + " results, " +
                           std::to_string(g_w->frees[r.first]) + " frees\n";
            for (const auto &f : g_w->frees)
                if (!g_w->results.count(f.first))
                    out += "message " + std::to_string(f.first) + " freed without a result\n";
        }
        if (lan_outbox_count(0, 0))
            out += std::to_string(lan_outbox_count(0, 0)) + " records left in the outbox\n";
        for (const char *m : kMasters)
            if (lan_msg_reli_queued(m))
                out += std::to_string(lan_msg_reli_queued(m)) + " messages left for " + m + "\n";
        // Each report ran, somewhere; at each master each DP's values ran in their order.
        for (const Report &r : reports_) {
            bool ran = false;
            for (auto &m : masters_)
                for (const std::string &dp : r.dps) {
                    const std::vector<int> &v = m.second.runs[r.dev + "/" + dp];
                    ran |= std::find(v.begin(), v.end(), r.value) != v.end();
                }
            if (!ran)
                out += "the report " + r.dev + " value " + std::to_string(r.value) + " never ran\n";
        }
        for (auto &m : masters_)
            for (auto &dp : m.second.runs)
                for (size_t i = 1; i < dp.second.size(); i++)
                    if (dp.second[i] <= dp.second[i - 1])
                        out += "at " + m.first + " " + dp.first + " ran " + std::to_string(dp.second[i]) + " after " +
                               std::to_string(dp.second[i - 1]) + "\n";
        return out;
    }

public:
    void *filler_ = nullptr;

private:
    std::mt19937 rng_;
    int master_ = 0;
    int value_ = 0;
    uint64_t elapsed_ms_ = 0;
    std::vector<Report> reports_;
    std::map<std::string, Master> masters_;
    std::map<std::string, std::string> rid_content_;
    std::vector<std::string> faults_;
};

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        sched_test::LogCapture::get();
        g_now = 1000000;
        uni_time_init();
        uni_time_set_ms_clock(test_clock);
        ASSERT_EQ(0, gw_thread_pool_init());
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The layer and its two types, once for the binary (its sender thread is not started and stopped
// for every run).
void *g_rep = nullptr;
void *g_fill = nullptr;
void start_layer()
{
    if (g_rep)
        return;
    ASSERT_EQ(0, lan_simple_mq_init());
    ASSERT_EQ(0, lan_msg_reli_trans_init(&CFG));
    lan_msg_reli_set_call(fake_call);
    lan_mq_send_service rep;
    memset(&rep, 0, sizeof(rep));
    strcpy(rep.name, "LAN_DP_REPORT");
    rep.merge = lan_outbox_msg_merge;
    rep.result = on_result;
    rep.free_cb = on_free;
    rep.direction = LAN_MQ_NODE_TO_MASTER;
    ASSERT_EQ(0, lan_simple_mq_add_send_service(&rep, &g_rep));
    lan_mq_send_service fill;
    memset(&fill, 0, sizeof(fill));
    strcpy(fill.name, "FILL");
    fill.direction = LAN_MQ_NODE_TO_MASTER;
    ASSERT_EQ(0, lan_simple_mq_add_send_service(&fill, &g_fill));
}

// A fresh outbox and fresh peers of the layer, gwM the master.
void begin_run()
{
    g_w = new World;
    lan_cluster_node n;
    memset(&n, 0, sizeof(n));
    strcpy(n.id, kMasters[0]);
    n.ip = 0x7F000001u;
    n.cap = 1000;
    EXPECT_EQ(0, lan_cluster_base_set_state(LAN_CLUSTER_ROLE_NORMAL, &n));
    for (const char *m : kMasters)
        EXPECT_EQ(0, lan_msg_add_peer_node(m));
    EXPECT_EQ(0, lan_outbox_init("gwN", g_rep));
}

void end_run()
{
    lan_outbox_deinit();
    lan_msg_del_all_peer_node(); // what is left is released
    for (const Call &c : g_w->calls)
        c.cb(nullptr, c.ctx); // tries left by a failed run: their peers are gone
    lan_cluster_base_reset();
    delete g_w;
    g_w = nullptr;
}

std::string run_seed(uint32_t seed)
{
    begin_run();
    SeamRun run(seed);
    run.filler_ = g_fill;
    std::string out = run.play();
    end_run();
    return out;
}

// What runs at the master, and in what order, when a member's report is given up on the way: the
// master's five tries lost (a cut), then what the row does, then everything delivered.
TEST(LanOutboxSeam, AGivenUpReportRunsInItsOrderOnceTheMasterIsHeardAgain)
{
    struct Row {
        const char *name;
        const char *dev, *dp; // the report given up
        std::function<void(SeamRun &)> during; // after the give-up
        bool heard;         // the row's step is a sign of the master's life: what was kept goes at once
        const char *behind; // a device whose report was queued behind the given-up one, or null
        const char *ran;    // the DP's values at the master, in order
    } rows[] = {
        // A state DP's older value, given up, goes before the newer one: never after it.
        {"a door opened, given up, then closed", "door", "101", [](SeamRun &r) { r.report_of("door", {"101"}); }, false,
         nullptr, "1,2"},
        // Each press of an event DP is its own event: both run, in order.
        {"a scene key pressed twice in a cut", "key", "1", [](SeamRun &r) { r.report_of("key", {"1"}); }, false, nullptr,
         "1,2"},
        {"a mute ended by the master's keep-alive", "door", "101", [](SeamRun &r) { r.heard(); }, true, nullptr, "1"},
        {"a mute ended by the master's claim", "door", "101", [](SeamRun &r) { r.claim(); }, true, nullptr, "1"},
        // The master answers the report queued behind the given-up one: heard.
        {"a mute ended by the master's answer", "door", "101", [](SeamRun &r) { r.tries(1, true, true); }, true, "pir",
         "1"},
    };
    start_layer();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        begin_run();
        SeamRun run(1);
        run.report_of(row.dev, {row.dp});
        lan_msg_reli_serve_round(); // its first try
        if (row.behind)
            run.report_of(row.behind, {"1"});
        for (int i = 0; i < 5; i++) { // a cut: its five tries lost, given up
            run.resolve(false, false);
            lan_msg_reli_serve_round();
        }
        EXPECT_EQ(1, lan_outbox_count(LAN_OUTBOX_TO_MASTER, LAN_OUTBOX_KEPT));
        row.during(run);
        if (row.heard) {
            lan_msg_reli_serve_round();
            run.tries(3, true, true);
            EXPECT_EQ(0, lan_outbox_count(LAN_OUTBOX_TO_MASTER, 0));
        }
        run.settle();
        EXPECT_EQ(row.ran, run.ran(kMasters[0], std::string(row.dev) + "/" + row.dp));
        EXPECT_EQ("", run.check());
        end_run();
    }
}

TEST(LanOutboxSeam, EveryReportRunsOnceInOrderPerDpAndNothingIsLeftWhateverTheOrderOfEvents)
{
    const char *one = getenv("PANEL_SEAM_SEED");
    uint32_t first = one ? (uint32_t)strtoul(one, nullptr, 10) : 1;
    uint32_t runs = one ? 1 : 2000;
    int failed = 0;
    start_layer();
    for (uint32_t seed = first; seed < first + runs && failed < 3; seed++) {
        std::string out = run_seed(seed);
        if (out.empty())
            continue;
        failed++;
        ADD_FAILURE() << "seed " << seed << " (replay: PANEL_SEAM_SEED=" << seed << ", PANEL_SEAM_TRACE=1 traces it):\n"
                      << out;
    }
    lan_simple_mq_deinit();
    lan_msg_reli_set_call(nullptr);
}

} // namespace

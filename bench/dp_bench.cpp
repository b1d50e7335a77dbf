// The data-point engine inside the process: a protocol-5 command of 1 and of 10 DPs parsed and
// dispatched to the callback set registered for the gateway's own DPs (through the engine's work
// queue, as a command of the cloud runs), a report of 10 DPs composed and handed to the publish
// function with its acknowledgement, and the rate-rule check of one DP's three rules. Beside each:
// a bare cJSON parse of the same text, a bare cJSON composition of the same report text, and the
// same rule comparisons written inline; and the bare work-queue hand-off the dispatch includes.
#include "bench_util.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_base_utilities.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_dispatch.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "smart_frame.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

namespace {

constexpr const char *GW_ID = "gwbench000000001";
constexpr int DP_COUNT = 10;

// Ten value DPs (0..1000) without rate rules of their own.
std::string schema()
{
    std::string s = "[";
    for (int i = 1; i <= DP_COUNT; i++)
        s += std::string(i > 1 ? "," : "") + "{\"id\":" + std::to_string(i) +
             ",\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":1000}}";
    return s + "]";
}

// Posted once per command that reached the callback set (the caller blocks on it, as the
// session thread blocks on its socket while the queue runs the command).
sem_t g_cmd_done;
std::atomic<uint32_t> g_cmd_dps; // DPs in the last one
SF_PUB_CB g_pub_cb;               // the pending report's completion
void *g_pub_arg;
size_t g_pub_len;

int on_obj(const recv_obj_dp_cmd *c)
{
    g_cmd_dps.store(c->dps_cnt, std::memory_order_relaxed);
    sem_post(&g_cmd_done);
    return 0;
}
int on_raw(const recv_raw_dp_cmd *) { return 0; }
int on_query(const recv_dp_query *) { return 0; }

int (*g_cmd_handler)(cJSON *);
int reg_handler(uint32_t p, int (*h)(cJSON *))
{
    if (p == 5)
        g_cmd_handler = h;
    return 0;
}
int conn_stat() { return 1; }
int nw_status() { return GW_NW_STAT_CLOUD; }
// The cloud layer's publish: takes the text and keeps the completion for the caller to give.
int report_async(RFC_DATA_S *blk, uint32_t, SF_PUB_CB cb, void *arg)
{
    g_pub_len = blk->len;
    g_pub_cb = cb;
    g_pub_arg = arg;
    return 0;
}
int obj_dp_query(RFC_DATA_S *) { return 0; }

void for_each(int (*)(DEV_CNTL_N_S *, void *), void *) {}
int dev_online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
int bound(const char *) { return 1; }

bool setup_engine()
{
    if (sem_init(&g_cmd_done, 0, 0) != 0)
        return false;
    kora_base_utilities_init();
    pal_log_set_level(getenv("BENCH_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
    uni_time_init();
    uni_time_set(1700000000, UNI_TIME_SRC_TM);
    if (pal_sw_timer_init() != 0 || pal_workq_init() != 0)
        return false;
    sf_link_ops ops = {};
    ops.reg_proto_handler = reg_handler;
    ops.get_conn_stat = conn_stat;
    ops.dp_report_async = report_async;
    ops.obj_dp_query = obj_dp_query;
    ops.get_nw_status = nw_status;
    sf_set_link_ops(&ops);
    set_gw_inited(1);
    set_gw_dev_id(GW_ID);
    GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
    wsm.stat = 2;
    set_gw_wsm(&wsm);
    DEV_CNTL_N_S *cntl = nullptr;
    if (gw_create_dev_cntl(GW_ID, schema().c_str(), &cntl) != 0)
        return false;
    set_gw_dev_cntl(cntl);
    GW_ENTITY_CBS_S ecbs = *kora_iot_get_gw_cbs();
    ecbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
    ecbs.dev_raw_dp_cb = kora_iot_dispatch_raw_dp_cmd;
    ecbs.dev_dp_query_cb = kora_iot_dispatch_dp_query;
    kora_devos_set_gw_cbs(&ecbs);
    gw_dp_mgr_cbs cbs = {on_obj, on_raw, on_query};
    if (kora_gw_dp_mgr_reg_cbs(&cbs) != 0 || smart_frame_init() != 0)
        return false;
    sf_dev_ops dops = {for_each, dev_online, interval, bound};
    return sf_reg_dev_ops(&dops) == 0 && g_cmd_handler != nullptr;
}

// The body of a cloud command to the gateway's DPs 1..n (as the session hands it to the handler).
std::string command_text(int n, int v)
{
    std::string s = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"dps\":{";
    for (int i = 1; i <= n; i++)
        s += std::string(i > 1 ? "," : "") + "\"" + std::to_string(i) + "\":" + std::to_string(v + i);
    return s + "}}}";
}

// Parse of the message text, the protocol-5 handler, and the wait until the command reached the
// callback set on the engine's queue.
void dp_cmd_dispatch(benchmark::State &state)
{
    int n = (int)state.range(0);
    std::string text = command_text(n, 100);
    for (auto _ : state) {
        cJSON *msg = cJSON_Parse(text.c_str());
        if (!msg || g_cmd_handler(msg) != 0) {
            cJSON_Delete(msg);
            return pbench::fail(state, "command refused");
        }
        cJSON_Delete(msg);
        while (sem_wait(&g_cmd_done) != 0) {
        }
    }
    if (g_cmd_dps.load() != (uint32_t)n)
        pbench::fail(state, "the callback set did not get every DP");
}

void cjson_parse(benchmark::State &state)
{
    std::string text = command_text((int)state.range(0), 100);
    for (auto _ : state) {
        cJSON *msg = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(msg);
        cJSON_Delete(msg);
    }
}

// A report of ten changed values of the gateway's DPs: verification, rate rules, change check,
// composition, the protocol-4 block, and its acknowledgement.
void dp_report10(benchmark::State &state)
{
    obj_dp_data dps[DP_COUNT] = {};
    DEV_CNTL_N_S *gw = get_gw_dev_cntl();
    static int v; // kept across runs, so that every report changes every value
    for (auto _ : state) {
        v = (v + 1) % 500;
        // A new rate period each time: the default rules would hold a flood back after 200.
        for (uint8_t i = 0; i < gw->dp_num; i++)
            gw->dp[i].short_rule.rept_cnt = gw->dp[i].long_rule.rept_cnt = 0;
        kora_devos_get_all_dp_rate_rule()->rept_cnt = 0;
        for (int i = 0; i < DP_COUNT; i++) {
            dps[i].dpid = (uint8_t)(i + 1);
            dps[i].type = PROP_VALUE;
            dps[i].value.dp_value = v + i;
        }
        obj_dp_rept r = {nullptr, dps, DP_COUNT, 0, 0, 0, 0};
        g_pub_cb = nullptr;
        int rt = qx_dp_report(DP_REPT_OBJ, &r);
        if (rt != 0 || !g_pub_cb) {
            fprintf(stderr, "bench: report: %d\n", rt);
            return pbench::fail(state, "report refused");
        }
        g_pub_cb(0, g_pub_arg);
    }
    state.counters["text_B"] = (double)g_pub_len;
}

// What the dispatch spends on its hand-off: an empty item through the engine's work queue and the
// wait for its run, as the command takes it.
void workq_handoff(benchmark::State &state)
{
    static sem_t done;
    static bool ready = sem_init(&done, 0, 0) == 0;
    if (!ready)
        return pbench::fail(state, "no semaphore");
    for (auto _ : state) {
        if (pal_workq_schedule(WORKQ_HIGHTPRI, [](void *) { sem_post(&done); }, nullptr) != 0)
            return pbench::fail(state, "queue refused");
        while (sem_wait(&done) != 0) {
        }
    }
}

// The same report text composed with cJSON alone: {"dps":{"1":v,...}} printed unformatted.
void cjson_compose10(benchmark::State &state)
{
    int v = 0;
    for (auto _ : state) {
        v = (v + 1) % 500;
        cJSON *root = cJSON_CreateObject();
        cJSON *dps = cJSON_AddObjectToObject(root, "dps");
        char id[12];
        for (int i = 0; i < DP_COUNT; i++) {
            snprintf(id, sizeof id, "%d", i + 1);
            cJSON_AddNumberToObject(dps, id, v + i);
        }
        char *text = cJSON_PrintUnformatted(root);
        size_t len = text ? strlen(text) : 0;
        benchmark::DoNotOptimize(len);
        cJSON_free(text);
        cJSON_Delete(root);
    }
}

// The three rules a report checks per DP (short, long, and the device-wide one), each within
// its period and under its limit, so that the DP passes.
void rate_rule_check(benchmark::State &state)
{
    DP_RATE_RULE_S rules[3] = {{60, 200, 5, 1000}, {3600, 2000, 50, 1000}, {60, 500, 7, 1000}};
    uint32_t now = 1010;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules);
        int held = sf_dp_flow_ctrl(1, &rules[0], now) || sf_dp_flow_ctrl(1, &rules[1], now) ||
                   sf_dp_flow_ctrl(1, &rules[2], now);
        benchmark::DoNotOptimize(held);
    }
}

void rate_rule_inline(benchmark::State &state)
{
    DP_RATE_RULE_S rules[3] = {{60, 200, 5, 1000}, {3600, 2000, 50, 1000}, {60, 500, 7, 1000}};
    uint32_t now = 1010;
    for (auto _ : state) {
        benchmark::DoNotOptimize(rules);
        int held = 0;
        for (const DP_RATE_RULE_S &r : rules)
            held |= r.period != 0 && now - r.first_t < r.period && r.rept_cnt >= r.limit;
        benchmark::DoNotOptimize(held);
    }
}

BENCHMARK(dp_cmd_dispatch)->Arg(1)->Arg(DP_COUNT);
BENCHMARK(cjson_parse)->Arg(1)->Arg(DP_COUNT);
BENCHMARK(workq_handoff);
BENCHMARK(dp_report10);
BENCHMARK(cjson_compose10);
BENCHMARK(rate_rule_check);
BENCHMARK(rate_rule_inline);

} // namespace

int main(int argc, char **argv)
{
    if (!setup_engine()) {
        fprintf(stderr, "bench: the DP engine did not start\n");
        return 1;
    }
    return pbench::run_main(argc, argv);
}

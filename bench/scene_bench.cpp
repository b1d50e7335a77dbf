// The scene executor with 100 loaded rules: the detection of a report of a device no rule
// watches, and a watched report that runs one rule up to its command at the DP command sender
// (the monotonic clock is moved 10 s between reports, so flow control never holds a run back).
// Beside them: a bare cJSON parse of the report's text, a bare post-and-wake of a pool thread, and
// the two back to back.
#include "bench_util.h"
#include "gw_base.h"
#include "pal_log.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_parse.h"
#include "scene_linkage_rule_sta_cond.h"
#include "scene_linkage_scene_name.h"
#include "smart_frame.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

namespace {

constexpr int RULES = 100;
constexpr const char *REPORT = R"({"1":true,"2":517,"3":"open"})";

std::atomic<uint64_t> g_now{0};
uint64_t clock_ms() { return g_now.load(); }

sem_t g_sent;
int bench_send(sf_dp_cmd_desc *desc)
{
    cJSON_Delete(desc->cmd_js);
    sem_post(&g_sent);
    return 0;
}

sem_t g_woken;
uint16_t g_wake_id;
void wake_cb(GW_UNI_MSG_S *) { sem_post(&g_woken); }

bool setup()
{
    g_now = 100000000;
    uni_time_set_ms_clock(clock_ms);
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    sem_init(&g_sent, 0, 0);
    sem_init(&g_woken, 0, 0);
    gw_dp_cmd_ops ops = {bench_send, nullptr};
    gw_base_set_dp_cmd_ops(&ops);
    if (scene_linkage_base_init() || scene_linkage_name_init() || scene_linkage_dp_detect_init() ||
        scene_linkage_rule_exe_init() || scene_linkage_rule_sta_cond_init())
        return false;
    if (gw_thread_pool_reg_msgcb(scene_linkage_base_get_hdl(), wake_cb, &g_wake_id) != 0)
        return false;
    // Device dev<i> DP 1 true (repeat) commands light<i>; only dev0's rule is reported below.
    for (int i = 0; i < RULES; i++) {
        std::string id = "rule" + std::to_string(i);
        std::string dev = "dev" + std::to_string(i);
        std::string text = R"({"id":")" + id +
                           R"(","matchType":2,"conditions":[{"condType":1,"entityType":1,"trigger":1,"nodeId":")" +
                           dev + R"(","expr":[["$dp1","==",true]]}],"actions":[{"actionExecutor":"dpIssue","nodeId":"light)" +
                           std::to_string(i) + R"(","executorProperty":{"1":true}}]})";
        scene_linkage *rule = nullptr;
        if (__scene_linkage_parse_and_add_2_mag(text.c_str(), 0, 0, nullptr, &rule, nullptr) != 0 || !rule ||
            scene_linkage_rule_update_single(rule, 0) != 0)
            return false;
    }
    // The rule operations are done once the pool answers a wake.
    if (gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), g_wake_id, nullptr, 0) != 0)
        return false;
    while (sem_wait(&g_woken) != 0) {
    }
    return scene_linkage_dp_is_watched("", "dev0", 1, 0) == 1;
}

void scene_unwatched_report(benchmark::State &state)
{
    for (auto _ : state) {
        int ret = scene_linkage_dp_rept_detect("nobody", REPORT, nullptr, 0, 0);
        benchmark::DoNotOptimize(ret);
    }
}

void scene_watched_report_run(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        g_now += 10000;
        state.ResumeTiming();
        if (scene_linkage_dp_rept_detect("dev0", REPORT, nullptr, 0, 0) != 0)
            return pbench::fail(state, "detection refused");
        while (sem_wait(&g_sent) != 0) {
        }
    }
}

void cjson_parse_report(benchmark::State &state)
{
    for (auto _ : state) {
        cJSON *root = cJSON_Parse(REPORT);
        benchmark::DoNotOptimize(root);
        cJSON_Delete(root);
    }
}

void pool_post_wake(benchmark::State &state)
{
    for (auto _ : state) {
        if (gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), g_wake_id, nullptr, 0) != 0)
            return pbench::fail(state, "post refused");
        while (sem_wait(&g_woken) != 0) {
        }
    }
}

// The watched report's baseline: the parse of its text and one post-and-wake, back to back.
void cjson_parse_then_post_wake(benchmark::State &state)
{
    for (auto _ : state) {
        cJSON *root = cJSON_Parse(REPORT);
        benchmark::DoNotOptimize(root);
        cJSON_Delete(root);
        if (gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), g_wake_id, nullptr, 0) != 0)
            return pbench::fail(state, "post refused");
        while (sem_wait(&g_woken) != 0) {
        }
    }
}

BENCHMARK(scene_unwatched_report);
BENCHMARK(scene_watched_report_run);
BENCHMARK(cjson_parse_report);
BENCHMARK(pool_post_wake);
BENCHMARK(cjson_parse_then_post_wake);

} // namespace

int main(int argc, char **argv)
{
    if (!setup()) {
        fprintf(stderr, "bench: the scene executor did not start\n");
        return 1;
    }
    return pbench::run_main(argc, argv);
}

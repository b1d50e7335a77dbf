// Kit type 6 codecs: a 10-attribute report of an XM controller 2 into its DP records (beside a
// cJSON composition of the same 10 DPs), and a 10-DP standard thermostat command into its 10
// Write Attributes frames, each with the Read Attributes that reads it back, to a recorder in the
// host link's socket's place (beside a cJSON parse of the same command text and the same 20 host
// messages handed to the recorder without the codec).
// The link's post-send pause is replaced by nothing.
#include "bench_util.h"

#include "kora_z3_msg.h"
#include "kora_z3_thermostat.h"
#include "pal_log.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr int kDps = 10;
constexpr int kFramesPerDp = 2; // the write and its read-back
const char *const kDev = "00124b0000060622";
constexpr uint32_t kCtrl2 = 0x622, kStdTh = 0x20010F;

uint32_t g_reported = 0;
void count_dps(const char *, const obj_dp_data *, uint32_t cnt, uint8_t) { g_reported += cnt; }

// The recorder: host messages of the ZCL send kind it was handed.
uint64_t g_frames = 0;
int record(const host_msg *m)
{
    g_frames += m->id == HOST_MSG_ZCL_SEND;
    return 0;
}

bool link_up()
{
    static bool up = [] {
        // Log at warning level, to stderr.
        pal_log_create_manage_and_init(LOG_LEVEL_WARN, 1024, [](const char *t) { fputs(t, stderr); });
        kora_z3_msg_set_pause_for_test([](uint32_t) {});
        kora_z3_msg_set_sender_for_test(record);
        static const z3_app_report_hooks h = {count_dps, nullptr, nullptr};
        kora_z3_app_report_hooks_set(&h);
        return true;
    }();
    return up;
}

// Report Attributes of cluster 0x0201: ten attributes of controller 2, one DP each.
std::vector<uint8_t> report_payload()
{
    const uint8_t p[] = {0x00, 0x00, 0x29, 0x66, 0x08, 0x11, 0x00, 0x29, 0xC4, 0x09, 0x12, 0x00, 0x29, 0x08,
                         0x07, 0x01, 0x90, 0x21, 0x2C, 0x01, 0x02, 0x90, 0x10, 0x01, 0x04, 0x90, 0x10, 0x00,
                         0x05, 0x90, 0x30, 0x02, 0x06, 0x90, 0x10, 0x01, 0x07, 0x90, 0x20, 0x05, 0x09, 0x90,
                         0x20, 0x03};
    return std::vector<uint8_t>(p, p + sizeof p);
}

void xm_ctrl2_report10(benchmark::State &state)
{
    if (!link_up())
        return pbench::fail(state, "no host link");
    kora_z3_xm_model_set_for_test(kCtrl2);
    std::vector<uint8_t> p = report_payload();
    z3_zcl_msg m;
    g_reported = 0;
    for (auto _ : state) {
        memset(&m, 0, sizeof m);
        m.cluster_id = 0x0201;
        m.cmd_type = 1;
        m.cmd_id = 0x0A;
        m.src_endpoint = 1;
        m.data = p.data();
        m.data_len = (uint16_t)p.size();
        kora_z3_data_report_temp_controller2_XM(&m, kDev, kCtrl2, p.data());
    }
    if (g_reported != (uint32_t)kDps * state.iterations())
        pbench::fail(state, "not every attribute became a DP");
}

// The same ten DPs composed with cJSON alone.
void cjson_compose_ctrl2(benchmark::State &state)
{
    const int ids[kDps] = {24, 16, 120, 116, 118, 119, 121, 122, 123, 106};
    for (auto _ : state) {
        cJSON *root = cJSON_CreateObject();
        cJSON *dps = cJSON_AddObjectToObject(root, "dps");
        char id[4];
        for (int i = 0; i < kDps; i++) {
            snprintf(id, sizeof id, "%d", ids[i]);
            cJSON_AddNumberToObject(dps, id, 200 + i);
        }
        char *text = cJSON_PrintUnformatted(root);
        benchmark::DoNotOptimize(text[0]);
        cJSON_free(text);
        cJSON_Delete(root);
    }
}

// Ten standard-thermostat DPs, each a Write Attributes frame and its read-back.
const obj_dp_data kCmdDps[kDps] = {
    {2, PROP_VALUE, {25}, 0},  {22, PROP_BOOL, {1}, 0},  {30, PROP_ENUM, {1}, 0},  {31, PROP_VALUE, {9}, 0},
    {33, PROP_BOOL, {1}, 0},   {34, PROP_BOOL, {0}, 0},  {36, PROP_BOOL, {0}, 0},  {57, PROP_ENUM, {3}, 0},
    {58, PROP_ENUM, {2}, 0},   {59, PROP_ENUM, {1}, 0},
};

void thermostat_cmd10(benchmark::State &state)
{
    if (!link_up())
        return pbench::fail(state, "no host link");
    std::vector<uint8_t> mem(sizeof(recv_obj_dp_cmd) + sizeof kCmdDps, 0);
    recv_obj_dp_cmd *cmd = (recv_obj_dp_cmd *)mem.data();
    cmd->cid = (char *)kDev;
    cmd->dps_cnt = kDps;
    memcpy(cmd->dps, kCmdDps, sizeof kCmdDps);
    z3_zcl_msg m;
    const uint64_t before = g_frames;
    for (auto _ : state) {
        memset(&m, 0, sizeof m);
        m.profile_id = 0x0104;
        void *p = cmd;
        if (kora_z3_DevDataDown_Thermostat(kStdTh, &p, 1, &m) != 0)
            return pbench::fail(state, "command refused");
    }
    if (g_frames - before != (uint64_t)kDps * kFramesPerDp * state.iterations())
        pbench::fail(state, "the command did not give a write and its read-back per DP");
}

void cjson_parse_cmd10(benchmark::State &state)
{
    std::string s = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"devId\":\"00124b0000060622\",\"dps\":{";
    for (int i = 0; i < kDps; i++)
        s += std::string(i ? "," : "") + "\"" + std::to_string(kCmdDps[i].dpid) + "\":" +
             std::to_string(kCmdDps[i].value.dp_value);
    s += "}}}";
    for (auto _ : state) {
        cJSON *msg = cJSON_Parse(s.c_str());
        benchmark::DoNotOptimize(msg);
        cJSON_Delete(msg);
    }
}

// The twenty host messages of the command handed to the recorder without the codec.
void bare_send10(benchmark::State &state)
{
    if (!link_up())
        return pbench::fail(state, "no host link");
    host_msg h;
    memset(&h, 0, sizeof h);
    h.id = HOST_MSG_ZCL_SEND;
    for (auto _ : state)
        for (int i = 0; i < kDps * kFramesPerDp; i++)
            if (kora_z3_MsgSendTo(&h) != 0)
                return pbench::fail(state, "send refused");
}

BENCHMARK(xm_ctrl2_report10);
BENCHMARK(cjson_compose_ctrl2);
BENCHMARK(thermostat_cmd10);
BENCHMARK(cjson_parse_cmd10);
BENCHMARK(bare_send10);

} // namespace

int main(int argc, char **argv) { return pbench::run_main(argc, argv); }

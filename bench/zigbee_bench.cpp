// The Zigbee DP codecs inside the process: a light command of 1 and of 10 DPs through
// kora_z3_DevDataDown (device lookup, codec rows, frames) to a recorder in the host link's socket's place,
// and a 5-attribute Color Control report through kora_z3_data_report_by_profile to a recording
// sink at the DP engine's entry (its report pre-hook: the DPs as the cloud would get them, without
// the engine's queue and publish, which no cloud session runs here). Beside them: cJSON parsing the protocol-5 text of the same command, and cJSON
// composing the same 5 DPs.
#include "bench_util.h"
#include "gw_cntl.h"
#include "kora_z3_codec.h"
#include "kora_z3_dp_layout.h"
#include "pal_log.h"
#include "smart_frame.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "zb_link_peer.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// A colour light of the standard mapping, sub-type 5: every DP on endpoint 1 by the built-in layout.
const char *kLight = "a1b2c3d4e5f60705";
constexpr uint32_t kUddd = 1u << 21 | 11u << 8 | 0x05;

zbl::HostPeer *g_host;
std::atomic<uint64_t> g_reported; // DPs the sink took
std::atomic<uint64_t> g_reports;  // reports the sink took
// The recorder: the last host message and the count of them.
host_msg g_last;
std::atomic<uint64_t> g_sent;
int record(const host_msg *m)
{
    memcpy(&g_last, m, sizeof g_last);
    g_sent.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void no_pause(uint32_t) {}

// The recording sink: every object report of the light is counted and taken out of the engine's
// path before its queue, as a handled report (no error line).
int sink(const dp_rept_cb_data *d)
{
    if (d->rept_type == DP_REPT_OBJ) {
        const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
        if (r->dev_id && !strcmp(r->dev_id, kLight)) {
            g_reported.fetch_add(r->dps_cnt, std::memory_order_relaxed);
            g_reports.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return SF_SILENT_DROP;
}

bool setup()
{
    set_gw_inited(1); // a running gateway: its identity module is up
    GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
    wsm.stat = 2; // activated: the DP engine takes reports
    set_gw_wsm(&wsm);
    static const sf_dp_rept_cbs cbs = {nullptr, sink, nullptr, 0};
    if (sf_regist_dp_rept_cb(&cbs) != 0)
        return false;
    kora_z3_svc_init();
    kora_z3_dp_layout_init();
    kora_z3_set_network_ready(1);
    g_host = new zbl::HostPeer();
    if (!g_host->port() || !zbl::start_link(g_host->port()))
        return false;
    kora_z3_msg_set_pause_for_test(no_pause); // the senders' pacing is the host's, not measured here
    kora_z3_msg_set_sender_for_test(record);
    if (!fx::subdev_add_local(6, kLight))
        return false;
    subdev_dev_if *d = kora_iot_get_dev_if(kLight);
    if (!d)
        return false;
    d->uddd = kUddd;
    // After the start: the services' start sets the level of their own.
    pal_log_set_level(getenv("BENCH_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
    return true;
}

// The DPs of a command of n (1 or 10): brightness first, then switch, mode, temperature, countdown,
// DP 34 and the sensor-light settings, each one frame.
std::vector<obj_dp_data> command_dps(int n)
{
    static const uint8_t ids[10] = {3, 1, 2, 4, 7, 34, 51, 52, 53, 54};
    std::vector<obj_dp_data> v((size_t)n);
    for (int i = 0; i < n; i++) {
        memset(&v[i], 0, sizeof v[i]);
        v[i].dpid = ids[i];
        v[i].type = ids[i] == 1 || ids[i] == 34 ? PROP_BOOL : ids[i] == 2 ? PROP_ENUM : PROP_VALUE;
        v[i].value.dp_value = ids[i] == 1 || ids[i] == 34 ? 1 : ids[i] == 7 ? 300 : 1 + i;
    }
    return v;
}

// The protocol-5 text the cloud sends for the same command.
std::string command_text(const std::vector<obj_dp_data> &dps)
{
    std::string s = "{\"protocol\":5,\"t\":1700000000,\"data\":{\"devId\":\"" + std::string(kLight) + "\",\"dps\":{";
    for (size_t i = 0; i < dps.size(); i++) {
        s += std::string(i ? "," : "") + "\"" + std::to_string(dps[i].dpid) + "\":";
        s += dps[i].type == PROP_BOOL ? std::string(dps[i].value.dp_value ? "true" : "false")
                                      : std::to_string(dps[i].value.dp_value);
    }
    return s + "}}}";
}

void light_cmd(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<obj_dp_data> dps = command_dps(n);
    std::vector<uint8_t> mem(sizeof(recv_obj_dp_cmd) + dps.size() * sizeof(obj_dp_data), 0);
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)mem.data();
    c->cid = (char *)kLight;
    c->dps_cnt = (uint32_t)dps.size();
    memcpy(c->dps, dps.data(), dps.size() * sizeof(obj_dp_data));
    void *p = c;
    uint64_t before = g_sent.load();
    if (kora_z3_DevDataDown(kLight, &p, 1) != 0 || g_sent.load() - before != (uint64_t)n ||
        g_last.id != HOST_MSG_ZCL_SEND)
        return pbench::fail(state, "the command did not give one frame per DP");
    for (auto _ : state) {
        p = c;
        if (kora_z3_DevDataDown(kLight, &p, 1) != 0)
            return pbench::fail(state, "command refused");
    }
    state.counters["frames"] = n;
}

void zb_cjson_parse(benchmark::State &state)
{
    std::string text = command_text(command_dps((int)state.range(0)));
    for (auto _ : state) {
        cJSON *msg = cJSON_Parse(text.c_str());
        benchmark::DoNotOptimize(msg);
        cJSON_Delete(msg);
    }
}

// Color Control report of sub-type 5: colour temperature (uint16), work mode, DP 34, DP 53, DP 48.
const uint8_t kReport[] = {0x07, 0x00, 0x21, 0x80, 0x00, 0x00, 0xF0, 0x30, 0x01, 0x0D, 0xF0, 0x10, 0x01,
                           0x11, 0xF0, 0x10, 0x00, 0x13, 0xF0, 0x41, 0x03, 0x12, 0x34, 0x56};

void light_report5(benchmark::State &state)
{
    uint8_t buf[sizeof kReport + 1];
    memcpy(buf, kReport, sizeof kReport);
    z3_zcl_msg m;
    g_reported = 0;
    g_reports = 0;
    for (auto _ : state) {
        memset(&m, 0, sizeof m);
        m.profile_id = 0x0104;
        m.cluster_id = 0x0300;
        m.cmd_type = 1;
        m.cmd_id = 0x0A;
        m.src_endpoint = 1;
        m.dst_endpoint = 1;
        m.data_len = sizeof kReport;
        m.data = buf;
        kora_z3_data_report_by_profile(&m, kLight, kUddd, buf, sizeof kReport);
    }
    const uint64_t n = (uint64_t)state.iterations();
    if (g_reports.load() != n || g_reported.load() != 5 * n)
        return pbench::fail(state, "the sink did not take one report of 5 DPs per frame");
    state.counters["dps"] = (double)g_reported.load() / (double)n;
}

void zb_cjson_compose5(benchmark::State &state)
{
    for (auto _ : state) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "devId", kLight);
        cJSON *d = cJSON_AddObjectToObject(o, "dps");
        cJSON_AddNumberToObject(d, "4", 502);
        cJSON_AddNumberToObject(d, "2", 1);
        cJSON_AddBoolToObject(d, "34", 1);
        cJSON_AddBoolToObject(d, "53", 0);
        cJSON_AddNumberToObject(d, "48", 0x123456);
        char *t = cJSON_PrintUnformatted(o);
        benchmark::DoNotOptimize(t[0]);
        cJSON_free(t);
        cJSON_Delete(o);
    }
}

BENCHMARK(light_cmd)->Arg(1)->Arg(10);
BENCHMARK(zb_cjson_parse)->Arg(1)->Arg(10);
BENCHMARK(light_report5);
BENCHMARK(zb_cjson_compose5);

} // namespace

int main(int argc, char **argv)
{
    if (!setup()) {
        fprintf(stderr, "bench: the Zigbee codecs did not start\n");
        return 1;
    }
    int rc = pbench::run_main(argc, argv);
    delete g_host;
    return rc;
}

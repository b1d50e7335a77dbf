// The translation engine with a 100-node file per direction: a DP command of 1 and of 10 DPs
// through kora_dp_eng_obj_dp_to_frames_down (file lookup, rule search over the 100 down nodes,
// the built-in function, frames), and a 5-attribute Color Control report through
// kora_dp_eng_frames_to_dps_up (rule search over the 100 up nodes, 5 DPs, the read-table text).
// Each iteration frees what the engine handed out, as its caller does. The figures stand beside
// the built-in Zigbee light command and report rows of bench_zigbee.
#include "bench_util.h"
#include "kora_matter_eng_inf.h"
#include "pal_log.h"

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char *kKey = "1_kpid_bench_100_2";
const char *kDev = "a1b2c3d4e5f60705";

cJSON *node(int direct, int ep, uint32_t cid, int stype, uint32_t sid, int act, const char *fmt, int dpid,
            int dptype, int mname)
{
    cJSON *n = cJSON_CreateObject();
    cJSON_AddNumberToObject(n, "Direct", direct);
    cJSON *c = cJSON_AddObjectToObject(n, "Cluster");
    cJSON_AddNumberToObject(c, "EPID", ep);
    cJSON_AddNumberToObject(c, "CID", cid);
    cJSON_AddNumberToObject(c, "SType", stype);
    cJSON_AddNumberToObject(c, "SID", sid);
    cJSON_AddNumberToObject(c, "Act", act);
    cJSON_AddNumberToObject(c, "MType", 1);
    cJSON_AddNumberToObject(c, "MName", mname);
    cJSON_AddStringToObject(c, "MFmt", fmt);
    cJSON *d = cJSON_AddObjectToObject(n, "DP");
    cJSON_AddNumberToObject(d, "DPID", dpid);
    cJSON_AddNumberToObject(d, "DPType", dptype);
    cJSON_AddNumberToObject(d, "MType", 1);
    cJSON_AddNumberToObject(d, "MName", mname);
    return n;
}

// 100 down nodes, one command per DP 1..100 on clusters 0x0006.. of endpoint 1; 100 up nodes:
// 95 attributes of other clusters and the 5 Color Control attributes of the report (DPs 101-105).
std::string bench_file()
{
    cJSON *f = cJSON_CreateObject();
    cJSON_AddNumberToObject(f, "VID", 4660);
    cJSON_AddNumberToObject(f, "MPID", 100);
    cJSON_AddStringToObject(f, "KPID", "kpid_bench_100");
    cJSON_AddStringToObject(f, "FVer", "1.0.0");
    cJSON_AddStringToObject(f, "EVer", "0.0.12");
    cJSON *arr = cJSON_AddArrayToObject(f, "ClusterDP");
    for (int i = 1; i <= 100; i++) {
        cJSON_AddItemToArray(arr, node(1, 1, 0x0006 + (uint32_t)(i % 8), 1, (uint32_t)i, 1,
                                       "[{\"L\":2,\"F\":1,\"T\":5}]", i, 1, 1));
    }
    for (int i = 0; i < 95; i++) {
        cJSON_AddItemToArray(arr, node(2, 1, 0x0400 + (uint32_t)(i % 10), 2, (uint32_t)i, 6,
                                       "[{\"L\":2,\"F\":1,\"T\":5}]", 1 + i % 100, 1, 1));
    }
    static const uint32_t attrs[5] = {0x0000, 0x0001, 0x0003, 0x0004, 0x0007};
    for (int i = 0; i < 5; i++) {
        cJSON_AddItemToArray(arr, node(2, 1, 0x0300, 2, attrs[i], 6, "[{\"L\":2,\"F\":1,\"T\":5}]", 101 + i, 1, 1));
    }
    char *t = cJSON_PrintUnformatted(f);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(f);
    return s;
}

void trans_cmd(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<uint8_t> mem(sizeof(recv_obj_dp_cmd) + (size_t)n * sizeof(obj_dp_data), 0);
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)mem.data();
    c->cid = (char *)kDev;
    c->dps_cnt = (uint32_t)n;
    for (int i = 0; i < n; i++) {
        c->dps[i].dpid = (uint8_t)(n == 1 ? 50 : 10 * (i + 1)); // spread over the list, up to its end
        c->dps[i].type = PROP_VALUE;
        c->dps[i].value.dp_value = 100 + i;
    }
    matter_frame_list *out = matter_frame_list_new(16);
    if (kora_dp_eng_obj_dp_to_frames_down(kKey, c, out) != 0 || out->matter_frame_num != (uint32_t)n)
        return pbench::fail(state, "the command did not give one frame per DP");
    for (auto _ : state) {
        for (uint32_t i = 0; i < out->matter_frame_num; i++) {
            matter_frame_free(out->frames[i]);
        }
        out->matter_frame_num = 0;
        if (kora_dp_eng_obj_dp_to_frames_down(kKey, c, out) != 0)
            return pbench::fail(state, "command refused");
    }
    matter_frame_list_free(out);
    state.counters["frames"] = n;
}

void trans_report5(benchmark::State &state)
{
    // Colour temperature, hue, saturation, X and Y: 2 bytes each, as one attribute report.
    static const uint32_t attrs[5] = {0x0000, 0x0001, 0x0003, 0x0004, 0x0007};
    uint8_t payload[10] = {0x21, 0x80, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0xF0, 0x01};
    matter_frame f;
    memset(&f, 0, sizeof f);
    f.dev_id = (char *)kDev;
    f.cid = 0x0300;
    f.ep = 1;
    f.subTp = 2;
    f.action = 6;
    f.aNum = 5;
    for (int i = 0; i < 5; i++) {
        f.aid[i] = attrs[i];
        f.alen[i] = 2;
        f.atype[i] = 5;
    }
    f.msg = payload;
    f.msg_len = sizeof payload;
    matter_frame_list *in = matter_frame_list_new(1);
    in->frames[in->matter_frame_num++] = &f;
    uint64_t dps = 0;
    for (auto _ : state) {
        obj_dp_data *obj = nullptr;
        uint32_t obj_cnt = 0;
        mt_raw_dp_record *raw[4];
        uint32_t raw_cnt = 0;
        char *json = nullptr;
        uint32_t json_len = 0;
        if (kora_dp_eng_frames_to_dps_up(kKey, in, &obj, &obj_cnt, raw, &raw_cnt, 4, &json, &json_len) != 0)
            return pbench::fail(state, "report refused");
        dps += obj_cnt;
        matter_obj_dps_free(obj, obj_cnt);
        pal_free(json);
    }
    in->matter_frame_num = 0; // the frame is the bench's own
    matter_frame_list_free(in);
    if (dps != 5 * (uint64_t)state.iterations())
        return pbench::fail(state, "the report did not give 5 DPs");
    state.counters["dps"] = 5;
}

BENCHMARK(trans_cmd)->Arg(1)->Arg(10);
BENCHMARK(trans_report5);

bool setup()
{
    static const matter_mutex_intf mutexes = {pal_mutex_create_init, pal_mutex_lock, pal_mutex_unlock,
                                              pal_mutex_release};
    kora_hal_log_init();
    if (kora_matter_eng_init(&mutexes) != 0)
        return false;
    std::string file = bench_file();
    if (kora_dp_eng_file_insert_by_str(file.c_str(), kKey) != 0)
        return false;
    pal_log_set_level(getenv("BENCH_DEBUG") ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!setup()) {
        fprintf(stderr, "bench: the translation engine did not load its file\n");
        return 1;
    }
    return pbench::run_main(argc, argv);
}

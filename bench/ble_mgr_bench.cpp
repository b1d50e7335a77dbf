// The BLE side's manager loop: one "ble_mgr" pass (scheduler, scan time-out, transmit queue,
// advertising cache ageing, the join-process step, the beacon step, the permit check) over 100 idle
// devices, beside the bare copy of the 100 entries out under a mutex. A 10-DP 0x8006 frame of a
// connected device from the central's callback to the report API (the central's thread hands it to
// the middle event task; the handler runs here in the same thread), beside composing the same DPs
// with cJSON. An advertising report into the cache beside copying it under a mutex.
#include "bench_util.h"
#include "bt_test_util.h"

#include "ble_master_scan.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_rx.h"
#include "kora_gw_ble_tx.h"
#include "kora_gw_bt_api.h"
#include "kora_base_utilities.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_hb_ol.h"
#include "thread_pool.h"

#include <cjson/cJSON.h>

#include <benchmark/benchmark.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kDevices = 100;

void fill_list()
{
    static bool done = [] {
        pal_log_set_level(LOG_LEVEL_ERR);
        kora_gw_ble_init(0x02); // without a co-processor the stack init fails; the BLE side is on
        kora_ble_dev_mgmt_init(4, 30);
        for (int i = 0; i < kDevices; i++) {
            ble_master_scan_info si;
            memset(&si, 0, sizeof si);
            si.mac[0] = 0xDC;
            si.mac[5] = (uint8_t)i;
            snprintf((char *)si.uuid, sizeof si.uuid, "benchdev%04d", i);
            si.bond = 1;
            kora_ble_dev_scan_update(&si, -50);
        }
        return true;
    }();
    (void)done;
}

void ble_mgr_loop_100(benchmark::State &state)
{
    fill_list();
    kora_gw_ble_mgr_manual(1);
    kora_gw_ble_bt_dev_join(1, 3600); // an open window: the join step does its work every pass
    for (auto _ : state)
        benchmark::DoNotOptimize(kora_gw_ble_mgr_step());
}
BENCHMARK(ble_mgr_loop_100);

void ble_entries_copy_100(benchmark::State &state)
{
    static std::mutex mu;
    static ble_dev_node list[kDevices];
    static ble_dev_node out[kDevices];
    for (int i = 0; i < kDevices; i++)
        snprintf(list[i].id, sizeof list[i].id, "benchdev%04d", i);
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(mu);
        memcpy(out, list, sizeof out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(ble_entries_copy_100);

// The 0x8006 frame: header (answer wanted, report), then ten object DPs (bool, value, enum in turn).
std::vector<uint8_t> frame_10dp()
{
    std::vector<uint8_t> f = {0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00};
    for (int i = 0; i < 10; i++) {
        uint8_t type = (uint8_t)(1 + i % 3 == 3 ? 4 : 1 + i % 3);
        f.insert(f.end(), {(uint8_t)(i + 1), type, 0x00});
        if (type == 2)
            f.insert(f.end(), {0x04, 0x00, 0x00, 0x01, (uint8_t)i});
        else
            f.insert(f.end(), {0x01, (uint8_t)(i & 1)});
    }
    return f;
}

uint64_t g_reported;
int reported_obj(const char *, const obj_dp_data *, uint32_t cnt)
{
    g_reported += cnt;
    return 0;
}

int sent_nowhere(const uint8_t *, uint32_t, uint16_t, const uint8_t *, uint32_t, void *) { return 0; }

void ble_rx_dp_frame_10(benchmark::State &state)
{
    fill_list();
    // A bound sub-device whose heartbeat runs; the log at the error level; the frame ends at the
    // report API (the engine's own work is its benchmark's).
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    gw_thread_pool_init();
    if (!btt::add_dev("benchstore", 1, 1, "DC00000000FF") || subdev_base_init() != 0 || subdev_hb_ol_init() != 0 ||
        gw_subdev_sys_mag_hb_init(nullptr, 1000) != 0 || !btt::add_dev("benchdev0007", 1, 1, "DC0000000007")) {
        state.SkipWithError("no sub-device record");
        return;
    }
    kora_gw_ble_rx_report_api api = {reported_obj, nullptr, nullptr, nullptr, nullptr};
    kora_gw_ble_rx_report_api_set(&api);
    kora_ble_tx_send_fn_set(sent_nowhere); // the central's send of the answer, without a radio
    ble_dev_node d;
    const uint8_t mac[6] = {0xDC, 0, 0, 0, 0, 7};
    if (kora_ble_dev_node_get_by_mac(mac, &d) != 0) {
        state.SkipWithError("no device");
        return;
    }
    kora_ble_conn_update_stat(d.id, BLE_CONN_CONNECTED);
    std::vector<uint8_t> f = frame_10dp();
    g_reported = 0;
    uint32_t size = (uint32_t)(sizeof(gw_mid_ble_report) + f.size());
    for (auto _ : state) {
        // The central's thread: the frame copied into the middle event task's message.
        kora_gw_ble_cmd_recv_cb(mac, 0x8006, 5, 0, f.data(), (uint32_t)f.size());
        gw_mid_ble_report *m = (gw_mid_ble_report *)pal_malloc(size);
        memcpy(m->mac, mac, 6);
        m->cmd = 0x8006;
        m->sn = 5;
        m->len = (uint32_t)f.size();
        memcpy(m->data, f.data(), f.size());
        // The task's handler: dispatch, decode, report, answer.
        kora_gw_ble_mid_event_report(m, size);
        pal_free(m);
    }
    kora_ble_tx_send_fn_set(nullptr);
    kora_gw_ble_rx_report_api_set(nullptr);
    if (g_reported != (uint64_t)state.iterations() * 10)
        state.SkipWithError("not every DP reached the report API");
}
BENCHMARK(ble_rx_dp_frame_10);

volatile char g_sink; // the printed text is read, so the print is not left out

void ble_dps_cjson_10(benchmark::State &state)
{
    for (auto _ : state) {
        cJSON *o = cJSON_CreateObject();
        char k[12];
        for (int i = 0; i < 10; i++) {
            snprintf(k, sizeof k, "%d", i + 1);
            if (i % 3 == 1)
                cJSON_AddNumberToObject(o, k, 256 + i);
            else
                cJSON_AddBoolToObject(o, k, i & 1);
        }
        char *t = cJSON_PrintUnformatted(o);
        g_sink = t ? t[0] : 0;
        cJSON_free(t);
        cJSON_Delete(o);
    }
}
BENCHMARK(ble_dps_cjson_10);

// A 31-byte advertisement of a kit device already in a cache of 20.
void ble_adv_report_into_cache(benchmark::State &state)
{
    kora_ble_adv_init();
    uint8_t data[31];
    for (int i = 0; i < 31; i++)
        data[i] = (uint8_t)i;
    pal_ble_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = PAL_BLE_EVT_ADV_REPORT;
    ev.adv.data = data;
    ev.adv.data_len = sizeof data;
    ev.adv.rssi = -60;
    ble_master_adv_check chk;
    memset(&chk, 0, sizeof chk);
    chk.svc_uuid = 0xFD50;
    for (int i = 0; i < 20; i++) {
        ev.adv.addr[0] = 0xAA;
        ev.adv.addr[5] = (uint8_t)i;
        kora_ble_adv_report_proc(&ev, 0, &chk);
    }
    ev.adv.addr[5] = 10;
    for (auto _ : state)
        benchmark::DoNotOptimize(kora_ble_adv_report_proc(&ev, 0, &chk));
}
BENCHMARK(ble_adv_report_into_cache);

void ble_adv_copy_locked(benchmark::State &state)
{
    static std::mutex mu;
    static struct {
        uint8_t mac[6];
        uint8_t data[32];
        uint16_t len;
        int8_t rssi;
    } node;
    uint8_t data[31];
    for (int i = 0; i < 31; i++)
        data[i] = (uint8_t)i;
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(mu);
        memcpy(node.data, data, sizeof data);
        node.len = sizeof data;
        node.rssi = -60;
        benchmark::DoNotOptimize(node);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(ble_adv_copy_locked);

} // namespace

BENCHMARK_MAIN();

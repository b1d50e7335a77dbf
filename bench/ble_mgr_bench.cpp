// The BLE side's manager loop: one "ble_mgr" pass (scheduler, scan time-out, transmit queue,
// advertising cache ageing, the join-process step, the beacon step, the permit check) over 100 idle
// devices, beside the bare copy of the 100 entries out under a mutex.
#include "bench_util.h"

#include "kora_gw_ble_join.h"
#include "kora_gw_ble_mgmt.h"
#include "pal_log.h"

#include <benchmark/benchmark.h>
#include <string.h>

#include <mutex>
#include <string>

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

} // namespace

BENCHMARK_MAIN();

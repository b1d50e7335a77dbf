// A sniffed 802.11 frame through the sniffer registry's dispatch into the EZ method (frame
// classification, channel and source rule) and both smart-config decoders, alternating an EZ
// multicast symbol and a length-coded broadcast, beside a bare CRC-32 of the same frame: the
// ratio is the per-frame cost of the sniffing path on the radio's receive thread.
#include "bench_util.h"
#include "netcfg_module.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_wifi_script.h"
#include "pal_workq_service.h"
#include "wf_nw_cfg.h"
#include "wifi_netcfg_frame.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string.h>

#include <vector>

namespace {

constexpr size_t FRAME_LEN = 80;

int finish(netcfg_result *, uint32_t)
{
    return 0;
}

std::vector<uint8_t> frame(bool multicast, uint8_t k)
{
    std::vector<uint8_t> f(FRAME_LEN - (multicast ? 0 : 40) + k % 16, 0);
    f[0] = 0x08;
    f[1] = 0x01; // to-DS: BSSID, source, destination
    const uint8_t bssid[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x01}, sa[6] = {0x5C, 1, 2, 3, 4, 5};
    memcpy(&f[4], bssid, 6);
    memcpy(&f[10], sa, 6);
    if (multicast) {
        const uint8_t da[6] = {0x01, 0x00, 0x5E, (uint8_t)(0x40 | (k % 20)), k, (uint8_t)(k + 1)};
        memcpy(&f[16], da, 6);
    } else {
        memset(&f[16], 0xFF, 6);
    }
    f[22] = (uint8_t)(k << 4);
    return f;
}

struct Setup {
    Setup()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_ERR);
        pal_sw_timer_init();
        pal_workq_init();
        pal_wifi_script_install();
        netcfg_module_init();
        wf_nw_cfg_register(1);
        netcfg_module_start(NETCFG_TP_EZ, finish, 0);
        pal_wifi_set_work_mode(PAL_WIFI_MODE_SNIFFER);
    }
};

std::vector<std::vector<uint8_t>> frames()
{
    static Setup setup;
    std::vector<std::vector<uint8_t>> v;
    for (uint8_t k = 0; k < 32; k++)
        v.push_back(frame(k % 2 == 0, k));
    return v;
}

void netcfg_sniffed_frame(benchmark::State &state)
{
    auto fs = frames();
    // The start item ran on the work queue: the method is registered with the sniffer.
    for (int i = 0; i < 1000 && netcfg_module_running_count() == 0; i++)
        pal_system_sleep(1);
    if (netcfg_module_running_count() == 0)
        return pbench::fail(state, "EZ method not started");
    size_t i = 0;
    for (auto _ : state) {
        const auto &f = fs[i++ % fs.size()];
        sniffer_frame_dispatch(f.data(), (int)f.size(), -50);
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

void netcfg_frame_crc32(benchmark::State &state)
{
    auto fs = frames();
    size_t i = 0;
    for (auto _ : state) {
        const auto &f = fs[i++ % fs.size()];
        benchmark::DoNotOptimize(crc32(0L, f.data(), (uInt)f.size()));
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}

} // namespace

BENCHMARK(netcfg_sniffed_frame);
BENCHMARK(netcfg_frame_crc32);

int main(int argc, char **argv)
{
    return pbench::run_main(argc, argv);
}

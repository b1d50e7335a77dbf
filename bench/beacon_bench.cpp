// Beacon receive entry points as the scan path meets them: a v2 element (unmask, decryption, both
// CRCs, the replay check, the queue) beside one bare XXTEA block decryption, and a v1 element (the
// duplicate filter and the queue) beside copying its 31 bytes under a mutex.
#include "bench_util.h"

#include "gw_cntl.h"
#include "kora_gw_beacon.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_bt_http.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pkl_root.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

const uint8_t kGw[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char *kKey1 = "0123456789abcdef";
const uint16_t kNode = 0x1234, kDev = 0x0042;
constexpr uint32_t kDrainEvery = 64;

bool setup()
{
    static bool ok = [] {
        pal_log_set_level(LOG_LEVEL_ERR);
        static std::string root = pbench::scratch_dir();
        atexit([] { pbench::remove_tree(root); }); // the scratch folder goes with the program
        pkl_root_set(root.c_str());
        mkdir((root + "/data").c_str(), 0755);
        if (ws_db_init("/data/", nullptr) != 0)
            return false;
        char text[40];
        snprintf(text, sizeof text, "\"00112233445566778899AABBCCDDEEFF\"");
        wd_common_write("gw_beaconV2key", (const uint8_t *)text, (uint32_t)strlen(text) + 1);
        uint8_t nb[2] = {(uint8_t)kNode, (uint8_t)(kNode >> 8)};
        wd_common_write("gw_beaconNode", nb, 2);
        __gw_init_beacon_info();
        set_gw_active_stat(2);
        if (kora_beacon_dev_mgmt_start() != 0)
            return false;
        kora_gw_beacon_join_step(); // caches the gateway key
        // One v2 device and one v1 device, joined.
        __kora_gw_beacon_add_device_debug("a1b2c3d4e5f6");
        __kora_gw_beacon_add_device_debug("112233445566");
        kora_gw_beacon_lock();
        beacon_dev_node *d = kora_gw_beacon_dev_get("a1b2c3d4e5f6");
        d->node_addr = kDev;
        d->v2 = 1;
        snprintf(d->key1, sizeof d->key1, "%s", kKey1);
        d = kora_gw_beacon_dev_get("112233445566");
        snprintf(d->key1, sizeof d->key1, "%s", kKey1);
        kora_gw_beacon_unlock();
        pal_log_set_level(LOG_LEVEL_ERR); // the start set its own
        return true;
    }();
    return ok;
}

// The queued frames are taken away every 64 (the receive path's item pool), as "ble_mgr"'s pass
// does, its device entries kept; inside the timing: pausing the clock costs more than the step
// itself.
void drain(uint32_t *n)
{
    if (++*n < kDrainEvery)
        return;
    kora_gw_beacon_rx_drop_queued();
    *n = 0;
}

// A device's v2 element with sequence number sn (an event the processing only logs).
void v2_elem(uint16_t sn, uint8_t out[28])
{
    uint8_t *f = out + 2;
    out[0] = 27;
    out[1] = 0x03;
    memset(f, 0, 26);
    f[0] = 1 << 3;
    f[1] = kDev >> 8, f[2] = (uint8_t)kDev, f[3] = kNode >> 8, f[4] = (uint8_t)kNode;
    f[5] = (uint8_t)(sn >> 8), f[6] = (uint8_t)sn, f[7] = 2;
    f[9] = 2;
    f[8] = kora_gw_beacon_crc8(f + 9, 16);
    kora_gw_beacon_xxtea_encrypt(f + 9, kGw);
    f[25] = kora_gw_beacon_crc8(f, 25);
    for (int i = 0; i < 16; i++)
        f[9 + i] ^= kGw[i];
    f[0] |= 3;
}

void beacon_v2_entry(benchmark::State &state)
{
    if (!setup())
        return pbench::fail(state, "beacon side not started");
    // Every number once, in order: the counter wraps as a device's does, every frame is new.
    static std::vector<uint8_t> frames = [] {
        std::vector<uint8_t> v(65536 * 28);
        for (uint32_t sn = 0; sn < 65536; sn++)
            v2_elem((uint16_t)sn, &v[sn * 28]);
        return v;
    }();
    uint32_t sn = 1, n = 0;
    for (auto _ : state) {
        int r = kora_gw_beacon_adv_v2_recv(&frames[(sn & 0xFFFF) * 28], 28, -50);
        if (r != 0)
            return pbench::fail(state, "v2 element refused");
        sn++;
        drain(&n);
    }
    kora_gw_beacon_rx_reset();
}
BENCHMARK(beacon_v2_entry);

void xxtea_block_decrypt(benchmark::State &state)
{
    uint8_t b[16] = {0};
    for (auto _ : state) {
        kora_gw_beacon_xxtea_decrypt(b, kGw);
        benchmark::DoNotOptimize(b);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(xxtea_block_decrypt);

void beacon_v1_entry(benchmark::State &state)
{
    if (!setup())
        return pbench::fail(state, "beacon side not started");
    const uint8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    uint8_t e[31] = {30, 0xFF, 0x07, 0xD0, 5};
    memcpy(e + 5, mac, 6);
    uint32_t sn1 = 1, n = 0;
    for (auto _ : state) {
        e[11] = (uint8_t)(sn1 >> 24), e[12] = (uint8_t)(sn1 >> 16), e[13] = (uint8_t)(sn1 >> 8), e[14] = (uint8_t)sn1;
        int r = kora_gw_beacon_adv_v1_recv(e, 31, -50);
        if (r != 0)
            return pbench::fail(state, "v1 element refused");
        sn1++;
        drain(&n);
    }
    kora_gw_beacon_rx_reset();
}
BENCHMARK(beacon_v1_entry);

void adv_copy_31(benchmark::State &state)
{
    static std::mutex mu;
    static uint8_t in[31], out[31];
    for (auto _ : state) {
        std::lock_guard<std::mutex> g(mu);
        memcpy(out, in, sizeof out);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(adv_copy_31);

} // namespace

int main(int argc, char **argv) { return pbench::run_main(argc, argv); }

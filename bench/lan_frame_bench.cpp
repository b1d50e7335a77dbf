// Writing and reading a 3.5 LAN frame of a 200-byte payload through the codec's entry points,
// beside bare AES-128-GCM of the same bytes with the same library: the ratio is the frame's own
// cost (header, nonce draw, cipher set-up, the reader's checks and its plaintext buffer).
#include "bench_util.h"
#include "gcm_baseline.h"
#include "kora_base_utilities.h"
#include "lan_frame.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <vector>

namespace {

constexpr size_t PAYLOAD_LEN = 200;
constexpr size_t AAD_LEN = 14;
const uint8_t KEY[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

void lan_frame_write(benchmark::State &state)
{
    std::vector<uint8_t> payload(PAYLOAD_LEN, 'x');
    lpv35_frame f = {1, 7, payload.data(), (uint32_t)PAYLOAD_LEN};
    std::vector<uint8_t> out(lpv35_frame_buffer_size(&f));
    for (auto _ : state) {
        uint32_t n = 0;
        if (lpv35_frame_serialize(KEY, 16, &f, out.data(), &n) != 0)
            return pbench::fail(state, "serialize failed");
        benchmark::DoNotOptimize(out.data());
        f.seq++;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)PAYLOAD_LEN);
}

void lan_frame_read(benchmark::State &state)
{
    std::vector<uint8_t> payload(PAYLOAD_LEN, 'x');
    lpv35_frame f = {1, 7, payload.data(), (uint32_t)PAYLOAD_LEN};
    std::vector<uint8_t> frame(lpv35_frame_buffer_size(&f));
    uint32_t n = 0;
    if (lpv35_frame_serialize(KEY, 16, &f, frame.data(), &n) != 0)
        return pbench::fail(state, "no frame");
    for (auto _ : state) {
        lpv35_frame r = {};
        if (lpv35_frame_parse(KEY, 16, frame.data(), n, &r) != 0)
            return pbench::fail(state, "parse failed");
        benchmark::DoNotOptimize(r.data);
        pal_free(r.data);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)PAYLOAD_LEN);
}

// One frame's cipher work with a key: the 14 header bytes as additional data.
void lan_gcm_encrypt(benchmark::State &state)
{
    const uint8_t aad[AAD_LEN] = {0};
    pbench::gcm_baseline(state, KEY, aad, AAD_LEN, PAYLOAD_LEN, false);
}

void lan_gcm_decrypt(benchmark::State &state)
{
    const uint8_t aad[AAD_LEN] = {0};
    pbench::gcm_baseline(state, KEY, aad, AAD_LEN, PAYLOAD_LEN, true);
}

BENCHMARK(lan_frame_write);
BENCHMARK(lan_frame_read);
BENCHMARK(lan_gcm_encrypt);
BENCHMARK(lan_gcm_decrypt);

} // namespace

int main(int argc, char **argv)
{
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    // Nonces come from the TLS generator, as in the running gateway.
    if (uni_random_init() != 0)
        fprintf(stderr, "bench: the TLS random generator did not start\n");
    return pbench::run_main(argc, argv);
}

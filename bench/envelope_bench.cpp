// The "2.3" cloud envelope of a 200-byte body (pack and unpack through the gateway's own entry
// points) beside bare AES-128-GCM of the same bytes with the same library: the ratio is the
// envelope's own cost (body text, framing, nonce, cipher set-up, buffers).
#include "bench_util.h"
#include "gcm_baseline.h"
#include "com_protocol.h"
#include "gw_cntl.h"
#include "kora_base_utilities.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr const char *LOCAL_KEY = "0123456789abcdef";
constexpr size_t BODY_LEN = 200;
constexpr size_t HEAD_LEN = 12, NONCE_LEN = 12, TAG_LEN = 16;

// The data member that makes the body {"protocol":5,"t":T,"data":D} exactly BODY_LEN bytes.
std::string data_for_body()
{
    std::string fill;
    for (;;) {
        std::string d = "{\"1\":true,\"2\":\"" + fill + "\"}";
        uint8_t *out = nullptr;
        int32_t len = 0;
        if (pack_data_with_cmd(DP_CMD_MQ, d.c_str(), 5, 1, &out, &len) != 0)
            return std::string();
        pal_free(out);
        size_t body = (size_t)len - HEAD_LEN - NONCE_LEN - TAG_LEN;
        if (body >= BODY_LEN)
            return body == BODY_LEN ? d : std::string();
        fill.append(BODY_LEN - body, 'x');
    }
}

// The gateway as after its start: the TLS generator seeded (nonces come from it), the clock set,
// the versions and the local key of an activated gateway, the replay check off.
void setup_gateway()
{
    if (uni_random_init() != 0)
        fprintf(stderr, "bench: the TLS random generator did not start; nonces come from the port\n");
    uni_time_init();
    uni_time_set(1700000000, UNI_TIME_SRC_TM);
    GW_DESC_IF_S di = *kora_iot_get_gw_if();
    strcpy(di.pv, "2.3");
    strcpy(di.lpv, "3.5");
    set_gw_desc_if(&di);
    GW_ACTV_IF_S ai = *kora_iot_get_gw_actv();
    strcpy(ai.lckey, LOCAL_KEY);
    set_gw_actv_if(&ai);
    mqc_seq_check_init();
}

void envelope_pack(benchmark::State &state)
{
    std::string d = data_for_body();
    if (d.empty())
        return pbench::fail(state, "no body of 200 bytes");
    uint32_t seq = 1;
    for (auto _ : state) {
        uint8_t *out = nullptr;
        int32_t len = 0;
        if (pack_data_with_cmd(DP_CMD_MQ, d.c_str(), 5, seq++, &out, &len) != 0)
            return pbench::fail(state, "pack failed");
        benchmark::DoNotOptimize(out);
        pal_free(out);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BODY_LEN);
}

void envelope_unpack(benchmark::State &state)
{
    std::string d = data_for_body();
    uint8_t *frame = nullptr;
    int32_t len = 0;
    if (d.empty() || pack_data_with_cmd(DP_CMD_MQ, d.c_str(), 5, 1, &frame, &len) != 0)
        return pbench::fail(state, "no frame");
    for (auto _ : state) {
        char *body = nullptr;
        if (parse_data_with_cmd(DP_CMD_MQ, frame, len, &body) != 0) {
            pbench::fail(state, "unpack failed");
            break;
        }
        benchmark::DoNotOptimize(body);
        pal_free(body);
    }
    pal_free(frame);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)BODY_LEN);
}

// One message with a key: the 12-byte header as additional data.
void gcm_encrypt(benchmark::State &state)
{
    const uint8_t aad[HEAD_LEN] = {'2', '.', '3'};
    pbench::gcm_baseline(state, (const uint8_t *)LOCAL_KEY, aad, HEAD_LEN, BODY_LEN, false);
}

void gcm_decrypt(benchmark::State &state)
{
    const uint8_t aad[HEAD_LEN] = {'2', '.', '3'};
    pbench::gcm_baseline(state, (const uint8_t *)LOCAL_KEY, aad, HEAD_LEN, BODY_LEN, true);
}

BENCHMARK(envelope_pack);
BENCHMARK(envelope_unpack);
BENCHMARK(gcm_encrypt);
BENCHMARK(gcm_decrypt);

} // namespace

int main(int argc, char **argv)
{
    // Logging as the product runs it, at warning level (the event bus that the stores announce
    // themselves on would otherwise start it at debug level).
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    setup_gateway();
    return pbench::run_main(argc, argv);
}

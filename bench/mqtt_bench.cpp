// The MQTT codec on a PUBLISH with a 1 KiB payload (QoS 1, a cloud topic), encoded through the
// handle's send function and decoded from a buffer, beside a memcpy of the packet's bytes.
#include "bench_util.h"
#include "kora_base_utilities.h"
#include "mqtt_packet.h"
#include "pal_log.h"

#include <benchmark/benchmark.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t PAYLOAD_LEN = 1024;
constexpr const char *TOPIC = "smart/device/in/6c1a2b3c4d5e6f7a8b9c";

// Stands in for the transport: the handle hands its pointer back to sink_send as socket_info. data
// is borrowed from the sender and not owned here; kept is the one real copy.
struct sink {
    const void *data = nullptr;
    uint32_t len = 0;
    std::vector<uint8_t> kept; // filled once, for the decoder
    bool keep = false;
};

// Takes the packet as the transport would be handed it, without copying it (but once).
int sink_send(void *socket_info, const void *data, uint32_t len)
{
    sink *s = (sink *)socket_info;
    s->data = data;
    s->len = len;
    // assign replaces what was kept before, so after several sends only the last one's bytes
    // remain.
    if (s->keep)
        s->kept.assign((const uint8_t *)data, (const uint8_t *)data + len);
    benchmark::DoNotOptimize(s->data);
    // The whole length is reported as sent, so the encoder never meets a partial write here.
    return (int)len;
}

std::vector<uint8_t> payload()
{
    std::vector<uint8_t> p(PAYLOAD_LEN);
    // 31 is odd, so each run of 256 bytes holds every byte value once: it starts 7, 38, 69, and i
    // = 9 gives 286, stored as 30.
    for (uint32_t i = 0; i < PAYLOAD_LEN; i++)
        p[i] = (uint8_t)(i * 31 + 7);
    return p;
}

std::vector<uint8_t> packet()
{
    mqtt_broker_handle h;
    sink s;
    s.keep = true;
    mqtt_init(&h, "bench");
    mqtt_set_send(&h, &s, sink_send);
    std::vector<uint8_t> p = payload();
    // Message id 7 is fixed and non-zero, because the decode loop takes an id of 0 or less as a
    // failure. If nothing is sent, kept stays empty and the decoder's caller stops on that.
    mqtt_publish_with_qos(&h, TOPIC, p.data(), PAYLOAD_LEN, 0, 1, 7);
    return s.kept;
}

void mqtt_publish_encode(benchmark::State &state)
{
    mqtt_broker_handle h;
    sink s;
    mqtt_init(&h, "bench");
    mqtt_set_send(&h, &s, sink_send);
    std::vector<uint8_t> p = payload();
    for (auto _ : state) {
        if (mqtt_publish_with_qos(&h, TOPIC, p.data(), PAYLOAD_LEN, 0, 1, mqtt_next_msg_id(&h, 1)) != 0)
            return pbench::fail(state, "encode failed");
    }
    // s.len is the last packet's length, headers and topic included. Topic and payload don't
    // change between passes, so it stands for each of them.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)s.len);
}

void mqtt_publish_decode(benchmark::State &state)
{
    std::vector<uint8_t> pkt = packet();
    if (pkt.empty())
        return pbench::fail(state, "no packet");
    for (auto _ : state) {
        const uint8_t *topic = nullptr, *msg = nullptr;
        int64_t rl = mqtt_parse_rem_len(pkt.data(), (uint32_t)pkt.size());
        int32_t tl = mqtt_parse_pub_topic(pkt.data(), (uint32_t)pkt.size(), &topic);
        int32_t id = mqtt_parse_msg_id(pkt.data(), (uint32_t)pkt.size());
        int32_t ml = mqtt_parse_pub_msg(pkt.data(), (uint32_t)pkt.size(), &msg);
        // Each parser starts again from the packet's first byte, so one pass times four separate
        // scans. The payload length must match exactly, which also catches a wrongly placed header
        // end.
        if (rl < 0 || tl < 0 || id <= 0 || ml != (int32_t)PAYLOAD_LEN)
            return pbench::fail(state, "decode failed");
        benchmark::DoNotOptimize(topic);
        benchmark::DoNotOptimize(msg);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pkt.size());
}

void memcpy_publish(benchmark::State &state)
{
    // The copy uses the same bytes the decoder reads, and out is allocated before the loop so that
    // only the memcpy is timed.
    std::vector<uint8_t> pkt = packet();
    std::vector<uint8_t> out(pkt.size());
    for (auto _ : state) {
        memcpy(out.data(), pkt.data(), pkt.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, otherwise it could drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)pkt.size());
}

BENCHMARK(mqtt_publish_encode);
BENCHMARK(mqtt_publish_decode);
BENCHMARK(memcpy_publish);

} // namespace

int main(int argc, char **argv)
{
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_WARN);
    return pbench::run_main(argc, argv);
}

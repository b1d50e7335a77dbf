// Random frames through the uplink entry to every type 6 mapping (plain, standard, XM thermostat,
// controllers 1 and 2, M3, all-in-one, tag-length-value): nothing may read past the payload (each
// sits in a buffer of its own size, under the sanitizers in their build) and nothing may crash.
#include "codec_link.h"

#include "kora_zigbee_api.h"

#include <random>

using namespace cdc;

namespace {

class ThermostatFuzz : public CodecLink {};

TEST_F(ThermostatFuzz, UplinkEntryTakesRandomFrames)
{
    const struct {
        const char *id;
        uint32_t uddd;
        bool xm;
    } devs[] = {
        {"00124b0000f60001", uddd_of(6, 0), false},    {"00124b0000f60002", uddd_of(6, 0x8F), false},
        {"00124b0000f60003", uddd_of(6, 0x05), false}, {"00124b0000f60004", uddd_of(6, 0x0F, STD), false},
        {"00124b0000f60005", uddd_of(6, 0x1F), true},  {"00124b0000f60006", uddd_of(6, 0x21), true},
        {"00124b0000f60007", uddd_of(6, 0x22), true},  {"00124b0000f60008", uddd_of(6, 0x24), true},
        {"00124b0000f60009", uddd_of(6, 0x26), true},  {"00124b0000f6000a", uddd_of(6, 0x20), true},
    };
    for (const auto &d : devs)
        add_dev(d.id, d.uddd);
    const uint16_t clusters[] = {0x0000, 0x0006, 0x0201, 0x0202, 0x0405, 0x0FA0};
    const uint8_t cmds[] = {0x0A, 0x01, 0x0B, 0x00};
    const uint16_t attrs[] = {0x0000, 0x0011, 0x0012, 0x001C, 0x8000, 0x8001, 0x9000, 0x9003, 0x900C, 0x9011};
    const uint8_t tps[] = {0x10, 0x18, 0x20, 0x21, 0x29, 0x30, 0x42};
    std::mt19937 gen(4406);
    for (int it = 0; it < 12000; it++) {
        const auto &d = devs[gen() % (sizeof devs / sizeof devs[0])];
        kora_z3_xm_model_set_for_test(d.xm ? d.uddd : 0);
        size_t n = gen() % 40;
        uint8_t *buf = new uint8_t[n ? n : 1];
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)gen();
        if (n > 4 && gen() % 2) { // a plausible record head: a known attribute and type
            uint16_t a = attrs[gen() % (sizeof attrs / sizeof attrs[0])];
            buf[0] = (uint8_t)a;
            buf[1] = (uint8_t)(a >> 8);
            buf[2] = tps[gen() % (sizeof tps / sizeof tps[0])];
        }
        z3_zcl_msg m = fuzz_msg(gen, d.id, n, clusters, cmds);
        EXPECT_EQ(0, kora_z3_DataReport(&m, buf, (uint32_t)n));
        delete[] buf;
    }
    kora_z3_xm_model_set_for_test(0);
    take_reports();
    EXPECT_TRUE(frames().empty()) << "reports send nothing";
}

} // namespace

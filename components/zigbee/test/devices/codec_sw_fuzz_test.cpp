// Random frames through the uplink entry to the heating-cooling, shade, PM2.5, remote-switch and
// IR-remote codecs: nothing may read past the payload (each sits in a buffer of its own size,
// under the sanitizers in their build) and nothing may crash.
#include "codec_link.h"

#include <random>

using namespace cdc;

namespace {

class CodecSwFuzz : public CodecLink {};

TEST_F(CodecSwFuzz, UplinkEntryTakesRandomFrames)
{
    const struct {
        const char *id;
        uint32_t uddd;
    } devs[] = {
        {"00124b00000f1001", uddd_of(5, 0x05, STD)}, {"00124b00000f1002", uddd_of(5, 0x05)},
        {"00124b00000f1003", uddd_of(5, 0x1C)},      {"00124b00000f1004", uddd_of(16, 0x01)},
        {"00124b00000f1005", uddd_of(17, 0x01)},     {"00124b00000f1006", uddd_of(19, 0x01, STD)},
        {"00124b00000f1007", uddd_of(18, 0x01)},     {"00124b00000f1008", uddd_of(18, 0x02)},
        {"00124b00000f1009", uddd_of(18, 0x00)},     {"00124b00000f100a", uddd_of(20, 0x01)},
    };
    for (const auto &d : devs)
        add_dev(d.id, d.uddd);
    kora_z3_xm_model_set_for_test(uddd_of(16, 0x01));
    const uint16_t clusters[] = {0x0000, 0x0006, 0x0008, 0x0201, 0x0202, 0x0400, 0x0402,
                                 0x0405, 0x042A, 0x0500, 0xE001, 0xE002, 0xFC56, 0xE004};
    const uint8_t cmds[] = {0x0A, 0x01, 0x0B, 0x00, 0xFD, 0xFC, 0x04};
    std::mt19937 gen(4045);
    for (int it = 0; it < 12000; it++) {
        const auto &d = devs[gen() % (sizeof devs / sizeof devs[0])];
        size_t n = gen() % 60;
        uint8_t *buf = new uint8_t[n ? n : 1];
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)gen();
        if (n > 4 && gen() % 2) { // a plausible record head: a known attribute and type
            const uint8_t lo[] = {0x00, 0x01, 0x05, 0x11, 0x12, 0x1C, 0x04, 0x08};
            buf[0] = lo[gen() % 8];
            buf[1] = (uint8_t)(gen() % 3 == 0 ? 0x00 : gen() % 2 ? 0x90 : 0xD0);
            const uint8_t tps[] = {0x10, 0x20, 0x21, 0x23, 0x29, 0x30, 0x41, 0x42};
            buf[2] = tps[gen() % 8];
        }
        z3_zcl_msg m = fuzz_msg(gen, d.id, n, clusters, cmds);
        EXPECT_EQ(0, kora_z3_DataReport(&m, buf, (uint32_t)n));
        delete[] buf;
    }
    kora_z3_xm_model_set_for_test(0);
    EXPECT_LT(100u, take_reports().size()) << "the frames reach the codecs";
    EXPECT_TRUE(frames().empty()) << "reports send nothing";
}

} // namespace

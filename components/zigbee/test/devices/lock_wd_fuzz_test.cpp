// Random frames through the uplink entry to the window-covering, door-lock, warning-device and
// power-configuration codecs: nothing may read past the payload (each sits in a buffer of its own
// size, under the sanitizers in their build) and nothing may crash.
#include "codec_link.h"

#include <random>

using namespace cdc;

namespace {

class LockWdFuzz : public CodecLink {};

TEST_F(LockWdFuzz, UplinkEntryTakesRandomFrames)
{
    const struct {
        const char *id;
        uint32_t uddd;
    } devs[] = {
        {"00124b00000e0001", uddd_of(7, 0)},          {"00124b00000e0002", uddd_of(7, 1)},
        {"00124b00000e0003", uddd_of(7, 0, STD)},     {"00124b00000e0004", uddd_of(7, 1, STD)},
        {"00124b00000e0005", uddd_of(7, 4, STD)},     {"00124b00000e0006", uddd_of(9, 0, STD)},
        {"00124b00000e0007", uddd_of(9, 1, STD)},     {"00124b00000e0008", uddd_of(9, 2, STD)},
        {"00124b00000e0009", uddd_of(15, 0, STD)},    {"00124b00000e000a", uddd_of(15, 1, STD)},
        {"00124b00000e000b", uddd_of(15, 0x91, STD)}, {"00124b00000e000c", uddd_of(9, 2)},
    };
    for (const auto &d : devs)
        add_dev(d.id, d.uddd);
    const uint16_t clusters[] = {0x0102, 0x0101, 0x0009, 0x0502, 0x0500, 0x0000, 0x0006, 0x0300, 0xE001, 0x0001};
    const uint8_t cmds[] = {0x0A, 0x01, 0x00, 0x20, 0x21};
    std::mt19937 gen(4044);
    for (int it = 0; it < 12000; it++) {
        const auto &d = devs[gen() % (sizeof devs / sizeof devs[0])];
        size_t n = gen() % 40;
        uint8_t *buf = new uint8_t[n ? n : 1];
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)gen();
        if (n > 4 && gen() % 2) { // a plausible record head: a known attribute and type
            const uint8_t lo[] = {0x00, 0x01, 0x02, 0x07, 0x08, 0x17, 0x21};
            buf[0] = lo[gen() % 7];
            buf[1] = (uint8_t)(gen() % 3 == 0 ? 0x00 : gen() % 2 ? 0xF0 : 0xE1);
            const uint8_t tps[] = {0x10, 0x18, 0x20, 0x21, 0x30, 0x41, 0x42};
            buf[2] = tps[gen() % 7];
        }
        z3_zcl_msg m = fuzz_msg(gen, d.id, n, clusters, cmds);
        EXPECT_EQ(0, kora_z3_DataReport(&m, buf, (uint32_t)n));
        delete[] buf;
    }
    take_reports();
    EXPECT_TRUE(frames().empty()) << "reports send nothing";
}

} // namespace

// Door locks: rex-lock raw DPs to the records the lock-encryption line queues, sub-type 2 DP
// commands to the exact frames, lock states, events and alarms to the exact DPs (local time
// 2024-05-06 07:08:09).
#include "codec_link.h"

#include "kora_z3_lock_encrypt.h"
#include "subdev_sto_rcd.h"
#include "uni_time.h"

using namespace cdc;

namespace {

const char *kRex = "00124b0000090001", *kYale = "00124b0000090002", *kLock0 = "00124b0000090000";

uint64_t fixed_ms() { return 1000; } // the wall clock stands still during a test

class DoorLock : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kRex, uddd_of(9, 1, STD));
        add_dev(kYale, uddd_of(9, 2, STD));
        add_dev(kLock0, uddd_of(9, 0, STD));
        // The rex lock holds a session key from an earlier exchange, as after a restart.
        kora_iot_get_dev_if(kRex)->tp = 3;
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(0, subdev_sto_encrypt_key_write(kRex, key));
        ASSERT_EQ(0, rex_gw_encrypt_init(kora_z3_get_rex_encrypt_ctx()));
        uni_time_set_ms_clock(fixed_ms);
        uni_set_time_zone_seconds(-3600);
        uni_time_set(1714979289 + 3600, UNI_TIME_SRC_SYNC);
    }
    static void TearDownTestSuite()
    {
        uni_time_set_ms_clock(nullptr);
        rex_encrypt_ctx_reset(kora_z3_get_rex_encrypt_ctx());
        CodecLink::TearDownTestSuite();
    }
};

TEST_F(DoorLock, RexRawDpsReachTheLockLine)
{
    struct Case {
        uint8_t dpid;
        std::vector<uint8_t> data;
        uint8_t attempts;
        uint32_t ack;
        uint8_t at_once;
    } cases[] = {
        {121, {0x01, 0x02, 0x03, 0x04}, 2, 0, 1},
        {71, {0xAA}, 3, 1, 0},
        {1, std::vector<uint8_t>(128, 0x5A), 3, 1, 0},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(0, down(kRex, cmd.raw(kRex, c.dpid, c.data), 0)) << (int)c.dpid;
        rex_encrypt_node n;
        ASSERT_EQ(0, rex_encrypt_cmd_queued(kora_z3_get_rex_encrypt_ctx(), kRex, c.dpid, &n)) << (int)c.dpid;
        const rex_encrypt_cmd &rc = n.cmd;
        EXPECT_STREQ(kRex, rc.dev_addr);
        EXPECT_EQ(c.data.size(), (size_t)rc.data_len); // packed fields are read as copies
        EXPECT_EQ(c.data, std::vector<uint8_t>(rc.data, rc.data + (size_t)rc.data_len));
        EXPECT_EQ(c.dpid, (uint8_t)rc.cmd);
        EXPECT_EQ(17u, (uint32_t)rc.kind);
        EXPECT_EQ(c.attempts, (uint8_t)rc.max_sends) << (int)c.dpid;
        EXPECT_EQ(c.ack, (uint32_t)rc.result_kind) << (int)c.dpid;
        EXPECT_EQ(c.at_once, (uint8_t)rc.urgent) << (int)c.dpid;
    }
    Cmd again;
    EXPECT_EQ(-1, down(kRex, again.raw(kRex, 71, {0xAA}), 0)) << "an equal command is queued already";
    Cmd longer;
    EXPECT_EQ(-2, down(kRex, longer.raw(kRex, 72, std::vector<uint8_t>(129, 1)), 0));
    EXPECT_EQ(-1, rex_encrypt_cmd_queued(kora_z3_get_rex_encrypt_ctx(), kRex, 72, nullptr));
    Cmd obj;
    EXPECT_EQ(-1, down(kRex, obj.obj(kRex, {dp(101, 0, 1)}), 1)) << "object DPs are not the rex lock's";
    // The codec builds no ZCL frame: the lock line sent DP 121 at once on its own cluster, the others
    // wait for its timer.
    std::vector<std::string> f = frames();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(0u, f[0].find("0FA0/3/00 ep 1>1 : ")) << f[0];
}

TEST_F(DoorLock, CommandsToFrames)
{
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"sub-type 2: DP 101 = 1 unlocks", kYale, {dp(101, 0, 1)}, 0, {"0101/2/01 ep 1>1 : "}},
        {"sub-type 2: DP 101 = 0 locks", kYale, {dp(101, 0, 0)}, 0, {"0101/2/00 ep 1>1 : "}},
        {"sub-type 2: DP 101 = 5 locks", kYale, {dp(101, 1, 5)}, 0, {"0101/2/00 ep 1>1 : "}},
        {"sub-type 2: DP 102 is refused", kYale, {dp(102, 0, 1)}, -1, {}},
        {"sub-type 2: a refused DP ends the command", kYale, {dp(101, 0, 1), dp(102, 0, 1), dp(101, 0, 0)}, -1,
         {"0101/2/01 ep 1>1 : "}},
        {"sub-type 0 sends nothing", kLock0, {dp(101, 0, 1)}, 0, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(DoorLock, ReportsToDps)
{
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t cmd_type, cmd;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"sub-type 2: unlocked", kYale, 0x0101, 1, 0x0A, "0000 30 02", {"101 b1"}},
        {"sub-type 2: locked", kYale, 0x0101, 1, 0x0A, "0000 30 01", {"101 b0"}},
        {"sub-type 0: unlocked", kLock0, 0x0101, 1, 0x0A, "0000 30 02", {"106 b1"}},
        {"rex: unlocked comes as an event", kRex, 0x0101, 1, 0x0A, "0000 30 02", {}},
        {"rex: locked", kRex, 0x0101, 1, 0x0A, "0000 30 01", {"106 b0"}},
        {"another cluster's attributes", kYale, 0x0006, 1, 0x0A, "0000 10 01", {}},
        {"sub-type 2: unlock by source 0, user 3", kYale, 0x0101, 2, 0x20, "00 02 0300 00 00", {"101 b1, 2 v3"}},
        {"sub-type 2: manual unlock by source 4", kYale, 0x0101, 2, 0x20, "04 0e 0700 00 00", {"101 b1, 1 v7"}},
        {"sub-type 2: unlock by source 9", kYale, 0x0101, 2, 0x20, "09 02 0300 00 00", {"101 b1"}},
        {"sub-type 2: auto lock", kYale, 0x0101, 2, 0x20, "00 0a 0000 00 00", {"101 b0"}},
        {"sub-type 2: code 5", kYale, 0x0101, 2, 0x20, "00 05 0000 00 00", {}},
        {"sub-type 0: code 5 is alarm 4", kLock0, 0x0101, 2, 0x20, "00 05 0000 00 00",
         {"105 s'2024-05-06 07:08:09 004'"}},
        {"sub-type 0: code 16 is alarm 7", kLock0, 0x0101, 2, 0x20, "00 10 0000 00 00",
         {"105 s'2024-05-06 07:08:09 007'"}},
        {"sub-type 0: lock by source 1, user 12", kLock0, 0x0101, 2, 0x20, "01 01 0c00 00 00",
         {"104 s'2024-05-06 07:08:09 01 00012'"}},
        {"rex: code 9 adds DP 106", kRex, 0x0101, 2, 0x20, "01 09 0c00 00 00",
         {"104 s'2024-05-06 07:08:09 01 00012', 106 b1"}},
        {"rex: code 1 without DP 106", kRex, 0x0101, 2, 0x20, "02 01 0100 00 00", {"104 s'2024-05-06 07:08:09 02 00001'"}},
        {"sub-type 0: code 3", kLock0, 0x0101, 2, 0x20, "00 03 0000 00 00", {}},
        {"a short operation event is dropped", kYale, 0x0101, 2, 0x20, "00 02 0300 00", {}},
        {"programming event code 1", kLock0, 0x0101, 2, 0x21, "00 01 0100 00 01 01 00000000 00", {"9 e6"}},
        {"programming event code 2", kLock0, 0x0101, 2, 0x21, "00 02 0100 00 01 01 00000000 00", {}},
        {"a short programming event is dropped", kLock0, 0x0101, 2, 0x21, "00 01 0100 00 01 01 000000 00", {}},
        {"another Door Lock command", kYale, 0x0101, 2, 0x22, "00", {}},
        {"sub-type 2: door lock alarm 5", kYale, 0x0009, 2, 0x00, "05 0101", {"9 e5"}},
        {"sub-type 2: alarm of another cluster", kYale, 0x0009, 2, 0x00, "05 0600", {}},
        {"sub-type 2: a short alarm is dropped", kYale, 0x0009, 2, 0x00, "05 01", {}},
        {"sub-type 0: alarms are not reported", kLock0, 0x0009, 2, 0x00, "05 0101", {}},
        {"another cluster's command", kYale, 0x0006, 2, 0x00, "00", {}},
        {"rex: an empty answer is dropped", kRex, 0x0101, 3, 0x00, "", {}},
        {"rex: an answer the line cannot read", kRex, 0x0101, 3, 0x00, "00 11 03 02 aabbccdd", {}},
        {"another lock's answer frame", kYale, 0x0101, 3, 0x00, "00 11 03 02 aabbccdd", {}},
    };
    for (const auto &c : cases) {
        up(c.dev, c.cluster, c.cmd_type, c.cmd, 1, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

} // namespace

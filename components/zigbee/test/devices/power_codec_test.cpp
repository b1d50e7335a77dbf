// Power configuration: battery percentage frames through the uplink entry to the exact DPs, the
// battery DP of each device kind, and the battery report after a bind.
#include "codec_link.h"

#include "uni_time.h"

using namespace cdc;

namespace {

uint64_t fixed_ms() { return 1000; } // the wall clock stands still during a test

class Power : public CodecLink {
protected:
    // id is the device's EUI-64 as 16 hex digits, most significant byte first; uddd packs type,
    // sub-type and the STD flag.
    struct Dev {
        const char *id;
        uint32_t uddd;
    };
    // The table is a function-local static, so the returned pointer stays valid after the call,
    // and the count comes from its size. A new row is therefore registered by the suite set-up
    // without further changes. The tests repeat the ids as literals, so an id changed here must be
    // changed there too.
    static const Dev *devs(size_t *n)
    {
        static const Dev d[] = {
            {"00124b0000020001", uddd_of(0, 2, STD)},    // IAS sensor
            {"00124b0000020002", uddd_of(9, 0, STD)},    // door lock
            {"00124b0000020003", uddd_of(9, 2)},         // legacy door lock of sub-type 2
            {"00124b0000020004", uddd_of(7, 1, STD)},    // window covering
            {"00124b0000020005", uddd_of(2, 130)},       // legacy on/off light 130
            {"00124b0000020006", uddd_of(2, 1)},         // legacy on/off light 1
            {"00124b0000020007", uddd_of(7, 4, STD)},    // window covering with a battery
            {"00124b0000020008", uddd_of(15, 0x91, STD)}, // warning device
        };
        *n = sizeof d / sizeof d[0];
        return d;
    }
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        size_t n = 0;
        const Dev *d = devs(&n);
        for (size_t i = 0; i < n; i++)
            add_dev(d[i].id, d[i].uddd);
        // 2024-05-06 07:08:09 local time, two hours east of UTC.
        uni_time_set_ms_clock(fixed_ms);
        uni_set_time_zone_seconds(7200);
        // 1714979289 is 07:08:09 on that day when read as UTC. Taking off the 7200 seconds of the
        // zone gives the true UTC moment, so the local time comes back as 07:08:09. The alarm text
        // of the lock cases is compared with exactly this time.
        uni_time_set(1714979289 - 7200, UNI_TIME_SRC_SYNC);
    }
    static void TearDownTestSuite()
    {
        uni_time_set_ms_clock(nullptr);
        CodecLink::TearDownTestSuite();
    }
    // A Report Attributes (0x0A) or Read Attributes Response (0x01) of cluster 0x0001 through the
    // uplink entry, as the host delivers it.
    static void power_frame(const char *id, uint8_t cmd, const std::string &hex)
    {
        std::vector<uint8_t> p = hx(hex);
        z3_zcl_msg m;
        // Fields not set below stay 0, group_id among them, so the frame counts as sent to the
        // device and not to a group.
        memset(&m, 0, sizeof m);
        // The text starts with the most significant byte and eui64 holds the least significant
        // first, so the pairs are stored in reverse: the leading "00" goes to eui64[7] and the
        // last pair to eui64[0]. In the other order the device would not be found.
        for (int i = 0; i < 8; i++)
            m.eui64[7 - i] = (uint8_t)std::stoul(std::string(id + 2 * i, 2), nullptr, 16);
        m.profile_id = 0x0104;
        m.cluster_id = 0x0001;
        // 1 marks a general ZCL command; with 2, the same command id would be read as a command of
        // the cluster itself.
        m.cmd_type = 1;
        m.cmd_id = cmd;
        m.src_endpoint = 1;
        m.dst_endpoint = 1;
        m.data_len = (uint16_t)p.size();
        // The entry is expected to return 0 even for the cut-off and the empty frame, so bad input
        // shows only as missing reports. For the empty frame the length is 0 and the data pointer
        // may be null.
        EXPECT_EQ(0, kora_z3_DataReport(&m, p.data(), (uint32_t)p.size()));
    }
};

TEST_F(Power, BatteryFramesToDps)
{
    // Attribute 0x0021 counts in half percents, so 0xC8 = 200 gives 100 and 7 gives 3. The lock
    // rows pin the alarm limit: 61 halves to 30 and adds DP 105, 62 halves to 31 and does not. In
    // "2100 86" the status is a failure, so no type or value follows it.
    struct Case {
        const char *name;
        const char *dev;
        uint8_t cmd;
        const char *payload;
        std::vector<std::string> reports;
    } cases[] = {
        {"standard IAS sub-type 2 at 200 half-percents", "00124b0000020001", 0x0A, "2100 20 c8", {"15 v100"}},
        {"read response, odd value rounds down", "00124b0000020001", 0x01, "2100 00 20 07", {"15 v3"}},
        {"lock at 61: low-battery alarm", "00124b0000020002", 0x0A, "2100 20 3d",
         {"101 v30, 105 s'2024-05-06 07:08:09 011'"}},
        {"lock at 62: battery only", "00124b0000020002", 0x0A, "2100 20 3e", {"101 v31"}},
        {"lock at 0", "00124b0000020002", 0x0A, "2100 20 00", {"101 v0, 105 s'2024-05-06 07:08:09 011'"}},
        {"legacy lock sub-type 2 reports DP 10", "00124b0000020003", 0x0A, "2100 20 c8", {"10 v100"}},
        {"standard covering sub-type 1: none", "00124b0000020004", 0x0A, "2100 20 c8", {}},
        {"standard covering sub-type 4", "00124b0000020007", 0x0A, "2100 20 64", {"13 v50"}},
        {"legacy light 130", "00124b0000020005", 0x0A, "2100 20 c8", {"15 v100"}},
        {"legacy light 1: none", "00124b0000020006", 0x0A, "2100 20 c8", {}},
        {"battery voltage only: none", "00124b0000020001", 0x0A, "2000 20 1e", {}},
        {"voltage then percentage", "00124b0000020001", 0x0A, "2000 20 1e 2100 20 64", {"15 v50"}},
        {"0xFF is the invalid value: none", "00124b0000020002", 0x0A, "2100 20 ff", {}},
        {"unsupported attribute in the response", "00124b0000020001", 0x01, "2100 86", {}},
        {"value cut off", "00124b0000020001", 0x0A, "2100 20", {}},
        {"empty frame", "00124b0000020001", 0x0A, "", {}},
    };
    // Each frame must end in a report or in none before the next is sent; a leftover would show up
    // in the following case.
    for (const auto &c : cases) {
        power_frame(c.dev, c.cmd, c.payload);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
    // Decoding battery frames, the lock alarm included, sends nothing back to the host.
    EXPECT_TRUE(frames().empty());
}

TEST_F(Power, BatteryDpOfEachKind)
{
    // The std flag is part of the key: type 0 sub-type 1 has DP 2 with it and DP 103 without it.
    // dpid is an int so that -1 can stand for "none"; the function itself signals that with -4.
    struct Case {
        uint8_t type, sub;
        bool std;
        int dpid; // -1: none
    } cases[] = {
        {0, 1, true, 2},     {0, 17, true, 2},    {0, 2, true, 15},    {0, 4, true, 15},   {0, 5, true, 3},
        {0, 8, true, 3},     {0, 9, true, 5},     {0, 0, true, 4},     {0, 3, true, 4},    {1, 3, true, 3},
        {1, 4, true, 3},     {1, 0, true, 4},     {7, 4, true, 13},    {7, 0, true, -1},   {9, 7, true, 101},
        {10, 102, true, 27}, {10, 1, true, 3},    {11, 5, true, 103},  {12, 0, true, 103}, {13, 16, true, 101},
        {13, 31, true, 101}, {13, 32, true, 10},  {13, 33, true, 7},   {13, 1, true, 10},  {15, 0x91, true, 15},
        {15, 1, true, 14},   {18, 1, true, 10},   {18, 2, true, 1},    {19, 0, true, 4},   {20, 9, true, 4},
        {2, 1, true, -1},    {8, 0, true, -1},
        {0, 2, false, 102},  {0, 5, false, 102},  {0, 1, false, 103},  {1, 9, false, 102}, {2, 130, false, 15},
        {2, 1, false, -1},   {9, 2, false, 10},   {9, 0, false, 101},  {10, 4, false, 3},  {13, 1, false, -1},
    };
    for (const auto &c : cases) {
        uint8_t dpid = 0;
        int r = kora_z3_battery_dpid_get(uddd_of(c.type, c.sub, c.std ? STD : 0), &dpid);
        std::string what = "type " + std::to_string(c.type) + " sub " + std::to_string(c.sub) + (c.std ? " std" : "");
        EXPECT_EQ(c.dpid < 0 ? -4 : 0, r) << what;
        // On failure the output is not compared, so the test sets no rule for what dpid holds
        // then.
        if (c.dpid >= 0) {
            EXPECT_EQ(c.dpid, dpid) << what;
        }
    }
    // This kind does have a battery DP (2 in the table), so the -1 can only come from the null
    // output pointer and is distinct from the -4 for "no battery DP".
    EXPECT_EQ(-1, kora_z3_battery_dpid_get(uddd_of(0, 1, STD), nullptr));
}

TEST_F(Power, BindReportsBatteryOnce)
{
    // No battery frame was sent for this device, so the value comes from the init call itself. The
    // DP number is the one the table above gives for type 15, sub-type 0x91.
    kora_z3_battery_dp_init_report("00124b0000020008", uddd_of(15, 0x91, STD));
    EXPECT_EQ(std::vector<std::string>{"15 v105"}, take_reports());
    kora_z3_battery_dp_init_report("00124b0000020004", uddd_of(7, 1, STD));
    EXPECT_TRUE(take_reports().empty()) << "a kind without a battery DP reports nothing";
}

} // namespace

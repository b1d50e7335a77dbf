// DP codec dispatch against the capturing host link: the downlink entry's message record, the
// local-control hook, unknown devices, group addressing, unsupported profiles and types; the
// uplink road from a host message 0x1004 to the DP hooks, the query-kind scan and the shared
// report helpers.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "uni_time.h"

#include <random>
#include <thread>

using namespace cdc;

namespace {

const char *kPlain = "a1b2c3d4e5f60708"; // plain on/off light, sub-type 1
const char *kSwitch = "00124b0000000d01"; // plain on/off switch (type 13)
const char *kZll6 = "00124b0000000106";   // ZLL profile, type 6
const char *kHa14 = "00124b0000000014";   // home automation, type 14

// The devices are added once and shared by the tests of the suite. Their descriptor words choose
// the codec: uddd_of(2, 0x01) is 0x0201, and kZll6 gets 0x10600, where the 1 in bits 16-19 is the
// profile kind.
class Dispatch : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        // This static function hides the base one, so the base set-up has to be called by name. It
        // must come first: it starts the services and creates the temp root and the host link
        // before any device is added.
        CodecLink::SetUpTestSuite();
        add_dev(kPlain, uddd_of(2, 0x01));
        add_dev(kSwitch, uddd_of(13, 0x01));
        add_dev(kZll6, uddd_of(6, 0, 1u << 16));
        add_dev(kHa14, uddd_of(14, 0));
    }
};

// Defined first: the first command of the process carries sequence number 1.
TEST_F(Dispatch, FirstCommandGoesOutAsOneHostMessageWithItsRecord)
{
    // Read before the command, because the counter belongs to the process and the test may also
    // run after others. The check for exactly 1 further down applies only when nothing was sent
    // before.
    uint32_t before = kora_z3_dp_cmd_seq();
    Cmd c;
    ASSERT_EQ(0, down(kPlain, c.obj(kPlain, {dp(1, 0, 1)}), 1));
    std::vector<host_msg> got = host->all(5);
    ASSERT_EQ(1u, got.size());
    const host_msg &m = got[0];
    EXPECT_EQ(5u, m.id);
    // The record holds the address in the reverse byte order of the id text, so a1b2...0708 starts
    // with 08 07.
    EXPECT_EQ("08 07 F6 E5 D4 C3 B2 A1", tohex(m.payload, 8));
    const uint8_t *r = m.payload;
    // The fields are read by byte offset, not through z3_zcl_msg, so this pins the layout the host
    // receives. Multi-byte fields are little-endian: offsets 10 and 11 hold 04 01 for profile
    // 0x0104.
    EXPECT_EQ(0x0104, r[10] | r[11] << 8);
    EXPECT_EQ(0x0006, r[12] | r[13] << 8);
    EXPECT_EQ(0, r[16] | r[17] << 8) << "no payload";
    EXPECT_EQ(1, r[20]) << "source endpoint";
    EXPECT_EQ(2, r[22]) << "cluster-specific";
    EXPECT_EQ(0x01, r[23]) << "On";
    EXPECT_EQ(0, r[24]) << "unicast";
    EXPECT_EQ(1u, (uint32_t)(r[40] | r[41] << 8 | r[42] << 16 | r[43] << 24)) << "object flag";
    EXPECT_EQ(before + 1, (uint32_t)(r[56] | r[57] << 8 | r[58] << 16 | r[59] << 24)) << "sequence";
    EXPECT_EQ(1, r[60]) << "DP-command mark";
    if (before == 0) {
        EXPECT_EQ(1, r[56]);
    }
}

// The sequence number is taken before the outcome is known: a command to an unknown device and one
// consumed by the hook each move the counter by one, though no frame leaves.
TEST_F(Dispatch, UnknownDeviceAndLocalControlUseASequenceNumberAndSendNothing)
{
    Cmd c;
    uint32_t s0 = kora_z3_dp_cmd_seq();
    EXPECT_EQ(-1, down("0011223344556677", c.obj("0011223344556677", {dp(1, 0, 1)}), 1));
    EXPECT_EQ(s0 + 1, kora_z3_dp_cmd_seq());
    EXPECT_TRUE(frames().empty());

    // Static, because the hook is a plain function pointer: a lambda that captured locals could
    // not be assigned to it.
    static void *seen_cmd = nullptr;
    static uint8_t seen_kind = 9;
    z3_lua_mgr_ops *ops = kora_z3_lua_mgr_get_ops();
    ops->data_down = [](const char *, void **cmd, uint8_t kind) {
        seen_cmd = *cmd;
        seen_kind = kind;
        return 0;
    };
    recv_raw_dp_cmd *raw = c.raw(kPlain, 1, {1});
    EXPECT_EQ(0, down(kPlain, raw, 0));
    // The ops table is shared by the whole process. A hook left in place would go on consuming the
    // commands of later tests, and their frames would never reach the host.
    ops->data_down = nullptr;
    EXPECT_EQ(raw, seen_cmd) << "the hook gets the command itself";
    EXPECT_EQ(0, seen_kind);
    EXPECT_EQ(s0 + 2, kora_z3_dp_cmd_seq());
    EXPECT_TRUE(frames().empty());
}

// Digits are read up to the first other character, so "12a" is group 12, and the number is cut to
// 16 bits: 65547 - 65536 = 11. Group 0 is still sent as a multicast.
TEST_F(Dispatch, MulticastTakesTheGroupFromTheDecimalMbid)
{
    struct Case {
        const char *mbid;
        uint16_t group;
    } cases[] = {{"12a", 12}, {"65547", 11}, {"0", 0}};
    for (const Case &k : cases) {
        Cmd c;
        // The command stores only the pointer and wants writable text, so this copy has to live
        // until the command has returned.
        std::string mb = k.mbid;
        ASSERT_EQ(0, down(kPlain, c.obj(kPlain, {dp(1, 0, 0)}, DTT_SCT_MNC, &mb[0]), 1)) << k.mbid;
        std::vector<host_msg> got = host->all(5);
        ASSERT_EQ(1u, got.size()) << k.mbid;
        z3_zcl_msg r;
        memcpy(&r, got[0].payload, 64);
        EXPECT_EQ(1, r.addr_mode) << k.mbid;
        EXPECT_EQ(k.group, r.group_id) << k.mbid;
        EXPECT_EQ(0u, r.reserved1) << k.mbid << ": no object flag on a multicast";
        EXPECT_EQ(0x00, r.cmd_id) << k.mbid;
    }
}

TEST_F(Dispatch, UnsupportedProfileOrTypeGivesMinus4)
{
    Cmd c;
    EXPECT_EQ(-4, down(kZll6, c.obj(kZll6, {dp(1, 0, 1)}), 1));
    EXPECT_EQ(-4, down(kHa14, c.obj(kHa14, {dp(1, 0, 1)}), 1));
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    void *p = c.obj(kPlain, {dp(1, 0, 1)});
    // No device of the suite has profile kind 2, so this calls the inner dispatch directly with a
    // made-up descriptor; bits 16-19 hold the 2.
    EXPECT_EQ(-4, kora_z3_DevDataDown_by_profile(uddd_of(2, 1, 2u << 16), &p, 1, &m)) << "profile kind 2";
    EXPECT_TRUE(frames().empty());
}

TEST_F(Dispatch, ReportFromTheHostReachesTheDpHooks)
{
    // Host message 0x1004: the record of the frame, then its data.
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_ZCL_REPORT;
    z3_zcl_msg r;
    memset(&r, 0, sizeof r);
    // The address of kPlain in wire order, last byte first; the uplink road has only this to find
    // the device by.
    const uint8_t eui[8] = {0x08, 0x07, 0xF6, 0xE5, 0xD4, 0xC3, 0xB2, 0xA1};
    memcpy(r.eui64, eui, 8);
    r.profile_id = 0x0104;
    r.cluster_id = 0x0006;
    r.cmd_type = 1;
    r.cmd_id = 0x0A;
    r.src_endpoint = 2;
    r.dst_endpoint = 1;
    r.data_len = 4;
    memcpy(m.payload, &r, 64);
    // One report record: attribute 0x0000, type 0x10 (boolean), value 1. With source endpoint 2 in
    // the record it comes out as DP 2, hence "2 b1".
    const uint8_t data[4] = {0x00, 0x00, 0x10, 0x01};
    memcpy(m.payload + 64, data, 4);
    ASSERT_EQ((int)sizeof m, host->send(&m, sizeof m, kora_z3_msg_get_gw_port()));
    std::vector<std::string> got;
    for (int i = 0; i < 5000 && got.empty(); i++) { // bounded wait for the delay queue's thread
        // Taking the reports also empties the log, so the loop has to stop at the first non-empty
        // result or the report would be lost.
        got = take_reports();
        if (got.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("2 b1", got[0]);
}

// The marker is a failed record with a reserved attribute id at the end of a read response: FE FE
// is 0xFEFE and gives kind 1, FD FE is 0xFEFD and gives kind 2. The ids 0xFEFF and 0xFFFD look
// similar but must leave the kind at 0.
TEST_F(Dispatch, QueryMarkerTurnsTheReportIntoAQueryAnswer)
{
    struct Case {
        const char *name;
        uint8_t cmd;
        const char *payload;
        uint32_t kind;
    } cases[] = {
        {"gateway read", 0x01, "0000 00 10 01 fefe 86", 1},
        {"cloud read", 0x01, "0000 00 10 00 fdfe 86", 2},
        {"marker after a failed record", 0x01, "0500 86 0000 00 10 01 fefe 86", 1},
        {"plain report", 0x0A, "0000 10 01", 0},
        {"global status ids are no markers", 0x01, "0000 00 10 01 fffe 86 fdff 86", 0},
    };
    for (const Case &c : cases) {
        z3_zcl_msg m;
        std::vector<uint8_t> p = hx(c.payload);
        memset(&m, 0, sizeof m);
        m.cmd_id = c.cmd;
        m.data_len = (uint16_t)p.size();
        kora_z3_zcl_query_type_get(&m, p.data(), (uint16_t)p.size());
        EXPECT_EQ(c.kind, m.read_mode) << c.name;
    }
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.cmd_id = 0x01;
    const uint8_t two[2] = {0xFE, 0xFE};
    kora_z3_zcl_query_type_get(&m, two, 2);
    EXPECT_EQ(0u, m.read_mode) << "two bytes are not scanned";

    // Through the dispatch: the answer reaches the hook as kind 1.
    up(kPlain, 0x0006, 1, 0x01, 1, "0000 00 10 01 fefe 86");
    // The kinds are read directly under the lock, because take_reports() throws them away. It also
    // takes this mutex, which is not recursive, so it must not be called while the guard lives.
    std::lock_guard<std::mutex> g(rep_mu());
    ASSERT_EQ(1u, rep_kinds().size());
    EXPECT_EQ(1, rep_kinds()[0]);
    EXPECT_EQ("1 b1", rep_log()[0]);
}

TEST_F(Dispatch, GroupsAndScenesFramesOfASwitchGoToTheGroupHandlerOnly)
{
    up(kSwitch, 0x0004, 1, 0x0A, 1, "0000 10 01");
    up(kSwitch, 0x0005, 1, 0x0A, 1, "0000 10 01");
    EXPECT_TRUE(take_reports().empty());
    // The same payload on the On/Off cluster does give a report, which shows that the silence
    // above comes from the clusters 0x0004 and 0x0005 and not from the frame.
    up(kSwitch, 0x0006, 1, 0x0A, 1, "0000 10 01");
    EXPECT_EQ(std::vector<std::string>{"1 b1"}, take_reports());
}

// Bit 0 of the zone status is the alarm and bit 2 the tamper flag, so 0x0005 sets both. Sub-type
// 0x11 reports them as booleans on DPs 1 and 4. For 0x13 a set alarm bit is enum 0, and for 0x10 a
// clear one is enum 1. Sub-type 0x12 reports nothing.
TEST_F(Dispatch, BoschZoneStatusMapping)
{
    struct Case {
        uint8_t sub;
        uint16_t status;
        // One string per hook call: "1 b1, 4 b1" means that both DPs came in a single report.
        std::vector<std::string> want;
    } cases[] = {
        {0x11, 0x0005, {"1 b1, 4 b1"}},
        {0x11, 0x0000, {"1 b0, 4 b0"}},
        {0x13, 0x0001, {"1 e0, 5 b0"}},
        {0x10, 0x0004, {"1 e1, 5 b1"}},
        {0x12, 0x0005, {}},
    };
    for (const Case &c : cases) {
        kora_z3_bosch_ias_zone_report(kPlain, uddd_of(0, c.sub), c.status, 0);
        EXPECT_EQ(c.want, take_reports()) << (int)c.sub;
    }
}

TEST_F(Dispatch, ButtonIdsOfOneSecondAreEqual)
{
    // The ids are equal only within one second, so a pair that straddles a tick is drawn again.
    for (int tries = 0; tries < 3; tries++) {
        uint32_t t0 = uni_time_get_posix();
        uint16_t a = 0, b = 0;
        kora_z3_rand_btn_id(3, &a);
        kora_z3_rand_btn_id(3, &b);
        if (uni_time_get_posix() != t0)
            continue; // a second passed between the two
        EXPECT_EQ(a, b);
        EXPECT_EQ(3, a & 0xFF);
        return;
    }
}

TEST_F(Dispatch, DpRecordAppend)
{
    obj_dp_data d[3];
    uint32_t n = 0;
    int32_t v = 42;
    EXPECT_EQ(0, kora_z3_dp_data_append(7, 1, &v, 4, 99, d, &n));
    EXPECT_EQ(0, kora_z3_dp_data_append(8, 2, "abc", 3, 0, d, &n));
    // Types run from 0 to 4. The array still has a free slot, so -4 comes from type 5 alone, and
    // the count must stay at 2.
    EXPECT_EQ(-4, kora_z3_dp_data_append(9, 5, &v, 4, 0, d, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(42, d[0].value.dp_value);
    EXPECT_EQ(99u, d[0].time_stamp);
    EXPECT_STREQ("abc", d[1].value.dp_str);
    // Frees the copied string and clears its pointer; the record array itself stays the caller's,
    // here on the stack.
    kora_z3_dp_data_free(d, n);
    EXPECT_EQ(nullptr, d[1].value.dp_str);
}

TEST_F(Dispatch, UplinkFuzzOverEveryDispatcher)
{
    // Random frames of random clusters and commands to each built family: nothing may read past
    // the payload (each sits in a buffer of its own size) and nothing may crash.
    const struct {
        const char *id;
        uint32_t uddd;
    } devs[] = {
        {"00124b00000f0001", uddd_of(2, 0x01)},        {"00124b00000f0002", uddd_of(2, 0x12, STD)},
        {"00124b00000f0003", uddd_of(2, 0x83)},        {"00124b00000f0004", uddd_of(3, 0x01, STD)},
        {"00124b00000f0005", uddd_of(4, 0x09)},        {"00124b00000f0006", uddd_of(13, 0x13, STD)},
        {"00124b00000f0007", uddd_of(13, 0x01)},       {"00124b00000f0008", uddd_of(5, 0, 1u << 16)},
        {"00124b00000f0009", uddd_of(2, 0x01, STD)},
        {"00124b00000f000a", uddd_of(0, 0x00, STD)},   {"00124b00000f000b", uddd_of(0, 0x09, STD)},
        {"00124b00000f000c", uddd_of(0, 0x0b, STD)},   {"00124b00000f000d", uddd_of(0, 0x0a, STD)},
        {"00124b00000f000e", uddd_of(0, 0x15, STD)},   {"00124b00000f000f", uddd_of(1, 0x03, STD)},
        {"00124b00000f0010", uddd_of(1, 0x00)},        {"00124b00000f0011", uddd_of(10, 0x00)},
        {"00124b00000f0012", uddd_of(0, 0x11, STD)},   {"00124b00000f0013", uddd_of(0, 0x01)},
    };
    for (const auto &d : devs)
        add_dev(d.id, d.uddd);
    const uint16_t clusters[] = {0x0006, 0x0008, 0x0702, 0x0B04, 0x0402, 0xE000, 0xE001, 0x0004,
                                 0x0500, 0x0405, 0x0400, 0x042A, 0x042B, 0xE002, 0xFC81, 0x0406};
    const uint8_t cmds[] = {0x0A, 0x01, 0x0B, 0xE1, 0xFD, 0xE4, 0xE5, 0x00};
    std::mt19937 gen(4040);
    for (int it = 0; it < 12000; it++) {
        const auto &d = devs[gen() % (sizeof devs / sizeof devs[0])];
        size_t n = gen() % 48;
        uint8_t *buf = new uint8_t[n ? n : 1];
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)gen();
        // More than four bytes leave room for id, type and some value. The id gets a low byte of
        // 0-5 and a high byte of 00, D0 or E0, for example 0xE003, so that more frames get past
        // the attribute lookup.
        if (n > 4 && gen() % 2) { // a plausible record head: a known attribute and type
            buf[0] = (uint8_t)(gen() % 6);
            buf[1] = (uint8_t)(gen() % 3 == 0 ? 0x00 : gen() % 2 ? 0xD0 : 0xE0);
            const uint8_t tps[] = {0x10, 0x20, 0x21, 0x23, 0x42, 0x41, 0x44};
            buf[2] = tps[gen() % 7];
        }
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.cluster_id = clusters[gen() % (sizeof clusters / sizeof clusters[0])];
        m.cmd_type = (uint8_t)(1 + gen() % 2);
        m.cmd_id = cmds[gen() % (sizeof cmds / sizeof cmds[0])];
        m.src_endpoint = (uint8_t)(gen() % 12);
        m.group_id = gen() % 4 == 0 ? 0x4001 : 0;
        m.data_len = (uint16_t)(gen() % 3 == 0 ? n + 20 : n); // a record claiming more than was received
        m.data = buf;
        // The last argument is the true size, while the record may claim 20 bytes more. A codec
        // that took data_len as its bound would read past the end of buf.
        kora_z3_data_report_by_profile(&m, d.id, d.uddd, buf, (uint16_t)n);
        delete[] buf;
    }
    // Random frames have no expected reports, so the log is emptied without a comparison.
    take_reports();
}

} // namespace

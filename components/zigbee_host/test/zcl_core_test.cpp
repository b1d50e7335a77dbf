// The ZCL/ZDO core: frame codec, dispatch statuses with the Default Responses they give, local
// attributes, attribute search in reports, ZDO answers read within the message, and a fuzz loop.
#include "framework/zcl-core.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

// Gives "18 10 0B" style text without a leading space, and "" for no bytes. The buffer exactly
// fits a space, two digits and the terminator.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// Attributes and hooks belong to the core and outlive a test, so SetUp resets both and TearDown
// removes the hooks again. Tests that use the dispatcher need this fixture; the pure parsers and
// builders do without it.
class ZclCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zcl_attr_reset(), 0);
        zcl_core_set_hooks(nullptr);
    }
    void TearDown() override { zcl_core_set_hooks(nullptr); }
    // Processes frame as a message of type on cluster to endpoint 1; returns the status and the
    // responses as hex texts.
    int run(uint16_t cluster, const bytes &frame, std::vector<std::string> *out, uint8_t type = 0,
            uint8_t ep = 1)
    {
        // The message comes from node 0x1A2B, endpoint 1, profile 0x0104. It points into frame,
        // which has to live until the call returns.
        zcl_incoming in{type, 0x1A2B, 0x0104, cluster, 1, ep, frame.data(), (uint16_t)frame.size()};
        zcl_responses rsp{};
        int st = zcl_process_incoming(&in, &rsp);
        // Replaces the caller's list, so out holds the responses of the latest run and nothing
        // from earlier ones.
        out->clear();
        for (int i = 0; i < rsp.count; i++)
            out->push_back(hex(rsp.frame[i].buf, rsp.frame[i].len));
        return st;
    }
    uint8_t on_off()
    {
        // Preset to a value the attribute does not have, so a read that writes nothing cannot pass
        // for 0.
        uint8_t v = 0xAA;
        EXPECT_EQ(emberAfReadServerAttribute(1, 0x0006, 0x0000, &v, 1), 0);
        return v;
    }
};

// The header takes 3 bytes, or 5 when bit 0x04 of the first byte announces a manufacturer code.
// The code is little-endian: 15 02 10 07 01 gives 0x1002, sequence 0x07 and command 0x01. What
// follows the header is payload, so the 7-byte report has 4 bytes of it; a header without payload
// is still a frame.
TEST(ZclFrame, ShortFramesAreNoFrame)
{
    const struct {
        bytes in;
        int rc;
        uint8_t seq, cmd;
        uint16_t mfg, payload_len;
    } cases[] = {
        {{}, -1, 0, 0, 0, 0},
        {{0x11}, -1, 0, 0, 0, 0},
        {{0x11, 0x2A}, -1, 0, 0, 0, 0},
        {{0x11, 0x2A, 0x01}, 0, 0x2A, 0x01, 0, 0},
        {{0x18, 0x2A, 0x0A, 0x00, 0x00, 0x10, 0x01}, 0, 0x2A, 0x0A, 0, 4},
        {{0x15, 0x02, 0x10}, -1, 0, 0, 0, 0}, // manufacturer bit, header cut in the code
        {{0x15, 0x02, 0x10, 0x07}, -1, 0, 0, 0, 0},
        {{0x15, 0x02, 0x10, 0x07, 0x01}, 0, 0x07, 0x01, 0x1002, 0},
    };
    for (const auto &c : cases) {
        zcl_frame f;
        SCOPED_TRACE(hex(c.in.data(), c.in.size()));
        ASSERT_EQ(zcl_frame_parse(c.in.data(), (uint16_t)c.in.size(), &f), c.rc);
        // f is not initialized, so its fields are read only after a successful parse.
        if (c.rc == 0) {
            EXPECT_EQ(f.seq, c.seq);
            EXPECT_EQ(f.cmd_id, c.cmd);
            EXPECT_EQ(f.manufacturer_code, c.mfg);
            EXPECT_EQ(f.payload_len, c.payload_len);
        }
    }
}

// The first byte is built from bits: 0x01 for a cluster-specific command, 0x04 for a manufacturer
// code and 0x10 to switch the Default Response off. A cluster command with code 0x1002 that wants
// a response is thus 0x01 + 0x04 = 0x05. Bit 0x08 stays clear, which marks the client-to-server
// direction.
TEST(ZclFrame, HeaderTheHostSends)
{
    const struct {
        int cluster_specific, want_dr;
        uint16_t mfg;
        const char *expect;
    } cases[] = {
        {1, 0, 0, "11 33 01"},
        {1, 1, 0, "01 33 01"},
        {1, 0, 0x1002, "15 02 10 33 01"},
        {1, 1, 0x1002, "05 02 10 33 01"},
        {0, 0, 0, "10 33 01"},
        {0, 1, 0, "00 33 01"},
    };
    for (const auto &c : cases) {
        uint8_t b[8];
        int n = zcl_header_build(b, sizeof(b), c.cluster_specific, c.want_dr, c.mfg, 0x33, 0x01);
        EXPECT_EQ(hex(b, (size_t)n), c.expect);
    }
    // With a manufacturer code the header needs 5 bytes; a 4-byte buffer is refused.
    uint8_t small[4];
    EXPECT_EQ(zcl_header_build(small, sizeof(small), 1, 0, 0x1002, 1, 1), -1);
}

// The reply inverts direction bit 0x08, sets 0x10 so that it is not answered in turn, and is a
// global frame: 0x01 becomes 0x18 and 0x09 becomes 0x10. Sequence number and manufacturer code are
// carried over, and the payload is the command answered, then the status.
TEST(ZclFrame, DefaultResponseTurnsTheDirection)
{
    const struct {
        bytes req;
        uint8_t status;
        const char *expect;
    } cases[] = {
        {{0x01, 0x05, 0x02}, 0x00, "18 05 0B 02 00"},
        {{0x09, 0x05, 0xF4}, 0xC3, "10 05 0B F4 C3"},
        {{0x05, 0x02, 0x10, 0x06, 0x01}, 0x83, "1C 02 10 06 0B 01 83"},
    };
    for (const auto &c : cases) {
        zcl_frame f;
        ASSERT_EQ(zcl_frame_parse(c.req.data(), (uint16_t)c.req.size(), &f), 0);
        uint8_t b[8];
        int n = zcl_default_rsp_build(&f, c.status, b, sizeof(b));
        EXPECT_EQ(hex(b, (size_t)n), c.expect);
    }
}

// Direction bit 0x08 decides whether our server or our client side of the cluster is meant. Bit
// 0x10 suppresses a Default Response for success but not for an error, as the two short Identify
// rows show. A broadcast Toggle and a received Default Response get no answer, and a Poll Check-in
// gets its own cluster response instead. For an absent cluster the status is 0xC3, for a present
// one without a handler 0x81, and for a manufacturer-specific command in either case 0x83.
TEST_F(ZclCore, DispatchStatusesAndDefaultResponses)
{
    const struct {
        const char *what;
        uint16_t cluster;
        bytes frame;
        uint8_t type;
        int status;
        std::vector<std::string> rsp;
    } cases[] = {
        {"unicast Toggle", 0x0006, {0x01, 0x10, 0x02}, 0, 0, {"18 10 0B 02 00"}},
        {"Toggle, default responses off", 0x0006, {0x11, 0x10, 0x02}, 0, 0, {}},
        {"broadcast Toggle", 0x0006, {0x01, 0x10, 0x02}, 4, 0, {}},
        {"On/Off 0xFE", 0x0006, {0x01, 0x10, 0xFE}, 0, 0, {}},
        {"0xEF00 data, bit set", 0xEF00, {0x19, 0x11, 0x02, 0x00, 0x01}, 0, 0, {}},
        {"0xEF00 data, bit clear", 0xEF00, {0x09, 0x11, 0x02, 0x00, 0x01}, 0, 0, {"10 11 0B 02 00"}},
        {"0xED00 data", 0xED00, {0x09, 0x12, 0x01}, 0, 0, {"10 12 0B 01 00"}},
        {"0xEF00 0xF4: not a client cluster", 0xEF00, {0x09, 0x13, 0xF4}, 0, 0xC3, {"10 13 0B F4 C3"}},
        {"IAS ACE", 0x0501, {0x01, 0x14, 0x00, 0x00}, 0, 0, {"18 14 0B 00 00"}},
        {"Groups answer", 0x0004, {0x09, 0x15, 0x00, 0x00, 0x01, 0x00}, 0, 0, {"10 15 0B 00 00"}},
        {"Scenes answer, bit set", 0x0005, {0x19, 0x16, 0x00}, 0, 0, {}},
        {"Identify too short", 0x0003, {0x01, 0x17, 0x00, 0x05}, 0, 0x80, {"18 17 0B 00 80"}},
        {"Identify too short, bit set", 0x0003, {0x11, 0x17, 0x00, 0x05}, 0, 0x80, {"18 17 0B 00 80"}},
        {"Identify Query Response short", 0x0003, {0x09, 0x18, 0x00, 0x01}, 0, 0x80, {"10 18 0B 00 80"}},
        {"Identify Query Response", 0x0003, {0x19, 0x18, 0x00, 0x01, 0x00}, 0, 0, {}},
        {"client cluster not on ep 1", 0x0102, {0x09, 0x19, 0x00}, 0, 0xC3, {"10 19 0B 00 C3"}},
        {"same, manufacturer-specific", 0x0102, {0x0D, 0x02, 0x10, 0x19, 0x00}, 0, 0x83,
         {"14 02 10 19 0B 00 83"}},
        {"client cluster present, unhandled", 0x0402, {0x09, 0x1A, 0x00}, 0, 0x81, {"10 1A 0B 00 81"}},
        {"present, unhandled, manufacturer", 0x0402, {0x0D, 0x02, 0x10, 0x1A, 0x00}, 0, 0x83,
         {"14 02 10 1A 0B 00 83"}},
        {"server Time cluster", 0x000A, {0x01, 0x1B, 0x00}, 0, 0x81, {"18 1B 0B 00 81"}},
        {"server cluster absent", 0x0500, {0x01, 0x1C, 0x00}, 0, 0xC3, {"18 1C 0B 00 C3"}},
        {"0xEB00 command", 0xEB00, {0x09, 0x1D, 0x01}, 0, 0xC3, {"10 1D 0B 01 C3"}},
        {"IAS Zone, no client handler", 0x0500, {0x09, 0x1E, 0x00, 1, 0, 0, 1, 0, 0}, 0, 0x81,
         {"10 1E 0B 00 81"}},
        {"IAS Zone status short", 0x0500, {0x09, 0x1F, 0x00, 1, 0, 0}, 0, 0x80, {"10 1F 0B 00 80"}},
        {"Poll Check-in", 0x0020, {0x09, 0x20, 0x00}, 0, 0, {"11 20 00 00 00 00"}},
        {"Metering answer", 0x0702, {0x19, 0x21, 0x01}, 0, 0, {}},
        {"report, wants a response", 0x0006, {0x08, 0x22, 0x0A, 0x00, 0x00, 0x10, 0x01}, 0, 0,
         {"10 22 0B 0A 00"}},
        {"report, bit set", 0x0006, {0x18, 0x22, 0x0A, 0x00, 0x00, 0x10, 0x01}, 0, 0, {}},
        {"Default Response gets none", 0x0006, {0x08, 0x23, 0x0B, 0x01, 0x00}, 0, 0, {}},
        {"unknown global command", 0x0006, {0x00, 0x24, 0x11}, 0, 0x82, {"18 24 0B 11 82"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> out;
        EXPECT_EQ(run(c.cluster, c.frame, &out, c.type), c.status);
        // Compares the whole list, so an unexpected extra response fails as well as a missing one.
        EXPECT_EQ(out, c.rsp);
    }
    // Checked after the loop, when several Toggles have been answered with success.
    EXPECT_EQ(on_off(), 0) << "the coordinator's own On/Off never changes";
}

// The two failures are told apart: -2 for a good frame to an endpoint that does not exist (7), -1
// for bytes that are no frame.
TEST_F(ZclCore, UnknownEndpointAndNoFrame)
{
    std::vector<std::string> out;
    EXPECT_EQ(run(0x0006, {0x01, 0x01, 0x02}, &out, 0, 7), -2);
    EXPECT_EQ(run(0x0006, {0x01, 0x01}, &out), -1);
    EXPECT_TRUE(out.empty());
}

// The hooks below are lambdas without captures, so what they see goes into these variables.
// g_identify starts at 0xFFFF, so the 60 expected later must have come from the hook.
uint8_t g_ias_calls;
uint16_t g_identify = 0xFFFF;
int g_eb00;

// The steps build on each other: the call count runs across the IAS Zone frames, and the Identify
// Query depends on the Identify before it.
TEST_F(ZclCore, HooksOfTheDispatch)
{
    zcl_core_hooks h{};
    // What this returns becomes the status of the dispatch and the last byte of the Default
    // Response, here 0x01 for command 0x00.
    h.ias_zone_cmd = [](const zcl_command *cmd) -> uint8_t {
        g_ias_calls++;
        return cmd->f.cmd_id == 0x01 ? 0x00 : 0x01;
    };
    h.identify_time = [](uint16_t s) { g_identify = s; };
    h.private_eb00_cmd = [](const zcl_command *) { g_eb00++; };
    zcl_core_set_hooks(&h);
    std::vector<std::string> out;
    EXPECT_EQ(run(0x0500, {0x19, 1, 0x01, 0x15, 0x00, 0x00, 0x00}, &out), 0); // Enroll Request
    EXPECT_EQ(run(0x0500, {0x09, 2, 0x00, 1, 0, 0, 1, 0, 0}, &out), 1);
    EXPECT_EQ(out, std::vector<std::string>{"10 02 0B 00 01"});
    EXPECT_EQ(run(0x0500, {0x09, 3, 0x00, 1, 0}, &out), 0x80); // malformed: the hook is not called
    // Two well-formed frames reached the hook; the short third one was answered with 0x80 before
    // it.
    EXPECT_EQ(g_ias_calls, 2);
    // The hook sees the command, yet the status stays 0xC3, as it is without a hook.
    EXPECT_EQ(run(0xEB00, {0x19, 4, 0x00}, &out), 0xC3);
    EXPECT_EQ(g_eb00, 1);
    // The time is little-endian: 3C 00 is 60 seconds. The core keeps it, which is what makes the
    // query below get an answer.
    EXPECT_EQ(run(0x0003, {0x11, 5, 0x00, 0x3C, 0x00}, &out), 0);
    EXPECT_EQ(g_identify, 60);
    // Identify Query while identifying: one Identify Query Response, no Default Response.
    EXPECT_EQ(run(0x0003, {0x01, 6, 0x01}, &out), 0);
    // Command 0x00 with the remaining time, 3C 00, sent from server to client under the query's
    // sequence number 6.
    EXPECT_EQ(out, std::vector<std::string>{"19 06 00 3C 00"});
}

TEST_F(ZclCore, LocalAttributes)
{
    std::vector<std::string> out;
    // Basic: ZCL version 3, power source 4, cluster revision 0x0100, an unknown attribute.
    EXPECT_EQ(run(0x0000, {0x00, 0x40, 0x00, 0x00, 0x00, 0x07, 0x00, 0xFD, 0xFF, 0x34, 0x12}, &out), 0);
    // A successful record is id, status 00, type, value: 07 00 00 30 04 is attribute 0x0007, an
    // enumeration with value 4. The unknown 0x1234 gets its id and status 0x86 alone, with no type
    // or value, and does not spoil the records before it.
    EXPECT_EQ(out, std::vector<std::string>{"18 40 01 00 00 00 20 03 07 00 00 30 04 FD FF 00 21 00 01 34 12 86"});
    // Client-side revision (a server's read turned to our client side).
    EXPECT_EQ(run(0x0500, {0x08, 0x41, 0x00, 0xFD, 0xFF}, &out), 0);
    // The request has direction bit 0x08 set and the reply has it clear, so the revision is read
    // from the client side of a cluster whose server side is absent here.
    EXPECT_EQ(out, std::vector<std::string>{"10 41 01 FD FF 00 21 00 01"});
    uint8_t v[2];
    EXPECT_EQ(zcl_attr_read(242, 0x0021, 0x0004, 0, v, 2, nullptr), 0);
    EXPECT_EQ(v[0], 170);
    EXPECT_EQ(zcl_attr_read(242, 0x0021, 0x0003, 0, v, 2, nullptr), 0);
    EXPECT_EQ(v[0], 5);
    const uint8_t one = 1;
    // Three refused writes: type 0x20 for an attribute of type 0x10, an attribute the cluster
    // lacks, and an endpoint that does not exist. The last two give the same status, so a caller
    // cannot tell them apart by it.
    EXPECT_EQ(emberAfWriteServerAttribute(1, 0x0006, 0x0000, &one, 0x20), ZCL_STATUS_INVALID_DATA_TYPE);
    EXPECT_EQ(emberAfWriteServerAttribute(1, 0x0006, 0x4000, &one, 0x10), ZCL_STATUS_UNSUPPORTED_ATTRIBUTE);
    EXPECT_EQ(emberAfWriteServerAttribute(5, 0x0006, 0x0000, &one, 0x10), ZCL_STATUS_UNSUPPORTED_ATTRIBUTE);
    // Presence is kept per side: 0xEB00 is found with the client mask and not without it.
    EXPECT_TRUE(zcl_endpoint_has_cluster(1, 0xEB00, ZCL_CLIENT_MASK));
    EXPECT_FALSE(zcl_endpoint_has_cluster(1, 0xEB00, 0));
    EXPECT_TRUE(zcl_endpoint_has_cluster(242, 0x0021, 0));
    EXPECT_EQ(zcl_endpoint_count(), 2);
}

// Finding an attribute means stepping over the records before it, so the type and length of those
// must be understood and lie within the payload. The value found points into the payload and is
// not copied.
TEST(ZclAttrFind, ReportsAndReadResponses)
{
    // Records are id, type, value, with the id little-endian. A string (type 0x42) starts with a
    // length byte, which counts for the step to the next record but is not part of the value
    // returned: 03 61 62 63 gives "61 62 63".
    const bytes report = {0x01, 0x00, 0x20, 0x45,                   // 0x0001 u8
                          0xE3, 0xFF, 0x42, 0x03, 'a', 'b', 'c',     // 0xFFE3 string
                          0xE4, 0xFF, 0x20, 0x01};                   // 0xFFE4 u8
    // In a read response a status byte follows the id. A failed record ends there, so the search
    // moves on by 3 bytes and not by a whole typed value.
    const bytes read_rsp = {0x04, 0x00, 0x86,                        // 0x0004 unsupported
                            0x01, 0x00, 0x00, 0x20, 0x21};           // 0x0001 u8
    // The cut row keeps 9 of 15 bytes and so ends after the 'a' of the string; the record wanted
    // behind it cannot be reached. In the row with type 0x48 the bytes of attribute 0x0001 are
    // there, but the search gives up rather than guess where they start. A command other than a
    // report or a read response is refused, even with a payload that would parse.
    const struct {
        const char *what;
        uint8_t cmd;
        bytes payload;
        uint16_t attr;
        int rc;
        std::string value;
    } cases[] = {
        {"first record", 0x0A, report, 0x0001, 0, "45"},
        {"string", 0x0A, report, 0xFFE3, 0, "61 62 63"},
        {"behind a string", 0x0A, report, 0xFFE4, 0, "01"},
        {"absent", 0x0A, report, 0x0005, -1, ""},
        {"failed record skipped", 0x01, read_rsp, 0x0001, 0, "21"},
        {"failed record has no value", 0x01, read_rsp, 0x0004, -1, ""},
        {"cut inside a value", 0x0A, bytes(report.begin(), report.begin() + 9), 0xFFE4, -1, ""},
        {"string longer than the frame", 0x0A, {0x05, 0x00, 0x42, 0x09, 'x'}, 0x0005, -1, ""},
        {"type it cannot step over", 0x0A, {0x05, 0x00, 0x48, 0x20, 0x01, 0x00, 0x01, 0x00, 0x20, 0x07}, 0x0001,
         -1, ""},
        {"not a report", 0x02, report, 0x0001, -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t *v = nullptr;
        uint16_t vl = 0;
        uint8_t t = 0;
        ASSERT_EQ(zcl_attr_find(c.cmd, c.payload.data(), (uint16_t)c.payload.size(), c.attr, &v, &vl, &t), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(hex(v, vl), c.value);
        }
    }
}

// The sequence number comes first and ids are little-endian, so node 0x1A2B goes out as 2B 1A.
// Each builder returns its length and runs before hex reads the buffer, as it is an argument of
// that call.
TEST(Zdo, RequestsOfTheInterview)
{
    uint8_t b[4];
    EXPECT_EQ(hex(b, (size_t)zdo_active_ep_req_build(b, 0x21, 0x1A2B)), "21 2B 1A");
    EXPECT_EQ(hex(b, (size_t)zdo_simple_desc_req_build(b, 0x22, 0x1A2B, 1)), "22 2B 1A 01");
    const uint8_t src[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};
    const uint8_t dst[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4B, 0x12, 0x00};
    // Exactly the size of the request: 1 sequence byte, source address 8, endpoint 1, cluster 2,
    // address mode 1, destination address 8, endpoint 1. The addresses go out in the byte order in
    // which they are passed.
    uint8_t bb[22];
    EXPECT_EQ(hex(bb, (size_t)zdo_bind_req_build(bb, 0x23, src, 2, 0x0006, dst, 1)),
              "23 78 56 34 12 00 4B 12 00 02 06 00 03 04 03 02 01 00 4B 12 00 01");
}

TEST(Zdo, AnswersAreReadWithinTheMessage)
{
    // An answer is sequence, status, node, count, then the endpoints. A count of 3 with two
    // endpoint bytes left is refused as a whole, not shortened; a count of 0 is a valid answer.
    const struct {
        const char *what;
        bytes msg;
        int rc;
        uint8_t count;
    } active[] = {
        {"two endpoints", {0x21, 0x00, 0x2B, 0x1A, 0x02, 0x01, 0x02}, 0, 2},
        {"none", {0x21, 0x00, 0x2B, 0x1A, 0x00}, 0, 0},
        {"status not success", {0x21, 0x80, 0x2B, 0x1A, 0x02, 0x01, 0x02}, -1, 0},
        {"count past the message", {0x21, 0x00, 0x2B, 0x1A, 0x03, 0x01, 0x02}, -1, 0},
        {"short", {0x21, 0x00, 0x2B, 0x1A}, -1, 0},
    };
    for (const auto &c : active) {
        SCOPED_TRACE(c.what);
        zdo_active_ep_rsp r{};
        ASSERT_EQ(zdo_active_ep_rsp_parse(c.msg.data(), (uint16_t)c.msg.size(), &r), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(r.count, c.count);
            EXPECT_EQ(r.node_id, 0x1A2B);
        }
    }
    // seq, status, node, length, ep 1, profile 0x0104, device 0x0100, version 1, in {0x0000, 0x0006},
    // out {0x0019}.
    const bytes sd = {0x22, 0x00, 0x2B, 0x1A, 0x0E, 0x01, 0x04, 0x01, 0x00, 0x01, 0x01,
                      0x02, 0x00, 0x00, 0x06, 0x00, 0x01, 0x19, 0x00};
    // The length byte 0x0E covers 14 bytes, from the endpoint to the last output cluster. With
    // 0x0C the descriptor stops right after the output count, although the cluster's bytes are
    // still in the message: the lists are checked against the descriptor, not just against the
    // message.
    bytes cut_out = sd;
    cut_out[4] = 0x0C; // the descriptor ends inside the output list
    bytes in_past = sd;
    // Nine clusters need 18 bytes, and 7 are left in the descriptor behind the count.
    in_past[11] = 0x09; // input list runs past the descriptor
    bytes bad_status = sd;
    bad_status[1] = 0x81;
    const struct {
        const char *what;
        bytes msg;
        int rc;
    } simple[] = {
        {"whole", sd, 0},
        {"descriptor length past the message", bytes(sd.begin(), sd.end() - 1), -1},
        {"output list past the descriptor", cut_out, -1},
        {"input list past the descriptor", in_past, -1},
        {"status not success", bad_status, -1},
        {"descriptor too short", {0x22, 0x00, 0x2B, 0x1A, 0x03, 0x01, 0x04, 0x01}, -1},
    };
    for (const auto &c : simple) {
        SCOPED_TRACE(c.what);
        zdo_simple_desc_rsp r{};
        ASSERT_EQ(zdo_simple_desc_rsp_parse(c.msg.data(), (uint16_t)c.msg.size(), &r), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(r.endpoint, 1);
            EXPECT_EQ(r.profile_id, 0x0104);
            EXPECT_EQ(r.device_id, 0x0100);
            // The counts are asserted before the lists are indexed, because zdo_cluster_at is
            // given no length to check against.
            ASSERT_EQ(r.in_count, 2);
            EXPECT_EQ(zdo_cluster_at(r.in_clusters, 1), 0x0006);
            ASSERT_EQ(r.out_count, 1);
            EXPECT_EQ(zdo_cluster_at(r.out_clusters, 0), 0x0019);
        }
    }
    // Sequence, node, 8 address bytes and the capability byte make 12. The same bytes without the
    // last one are refused below.
    const bytes ann = {0x05, 0x2B, 0x1A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00, 0x8E};
    zdo_device_announce a{};
    ASSERT_EQ(zdo_device_announce_parse(ann.data(), (uint16_t)ann.size(), &a), 0);
    EXPECT_EQ(a.node_id, 0x1A2B);
    EXPECT_EQ(hex(a.eui64, 8), "78 56 34 12 00 4B 12 00");
    EXPECT_EQ(zdo_device_announce_parse(ann.data(), 11, &a), -1);
}

// Feeds random bytes to the dispatcher and the parsers and checks that what they return stays
// inside the input. The fixed seed gives the same frames in each run, so a failure can be
// repeated.
TEST_F(ZclCore, FuzzFramesNeverFault)
{
    std::mt19937 rng(38);
    // The index below is drawn with % 13, the number of entries here; both have to change
    // together.
    const uint16_t clusters[] = {0x0000, 0x0003, 0x0004, 0x0006, 0x0008, 0x0020, 0x0500, 0x0501,
                                 0x0702, 0xEB00, 0xED00, 0xEF00, 0x1234};
    for (int i = 0; i < 20000; i++) {
        // Lengths run from 0 to 39, so empty and cut frames come up often.
        bytes m(rng() % 40);
        for (auto &b : m)
            b = (uint8_t)rng();
        zcl_incoming in{(uint8_t)(rng() % 7), 0x1A2B, 0x0104, clusters[rng() % 13], 1,
                        (uint8_t)((rng() & 1) ? 1 : 242), m.data(), (uint16_t)m.size()};
        zcl_responses rsp{};
        int st = zcl_process_incoming(&in, &rsp);
        ASSERT_LE(rsp.count, ZCL_RSP_MAX);
        // -2 is the lowest result the dispatcher gives, for an unknown endpoint.
        ASSERT_GE(st, -2);
        const uint8_t *v;
        uint16_t vl;
        uint8_t t;
        // Ids are drawn from 0 to 3, so that random records have a fair chance to match and the
        // bound below is really checked.
        if (zcl_attr_find(ZCL_REPORT_ATTRIBUTES, m.data(), (uint16_t)m.size(), (uint16_t)(rng() % 4), &v, &vl,
                          &t) == 0) {
            ASSERT_LE(v + vl, m.data() + m.size());
        }
        zdo_active_ep_rsp a;
        if (zdo_active_ep_rsp_parse(m.data(), (uint16_t)m.size(), &a) == 0) {
            ASSERT_LE(a.endpoints + a.count, m.data() + m.size());
        }
        zdo_simple_desc_rsp s;
        if (zdo_simple_desc_rsp_parse(m.data(), (uint16_t)m.size(), &s) == 0) {
            // The output list comes last in the descriptor, at 2 bytes a cluster, so its end is
            // the furthest point a reader of the result would touch.
            ASSERT_LE(s.out_clusters + 2 * s.out_count, m.data() + m.size());
        }
        zdo_device_announce d;
        // No bound to check here: the struct holds no pointer used by these tests, and the call
        // just has to return.
        zdo_device_announce_parse(m.data(), (uint16_t)m.size(), &d);
    }
    // Random frames may have changed attributes; this puts them back for tests that run without
    // the fixture's SetUp.
    zcl_attr_reset();
}

} // namespace

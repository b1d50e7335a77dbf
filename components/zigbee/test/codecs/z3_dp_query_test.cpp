// The DP query as the Python fake host receives it: which reads and private query frames each
// device kind gets for its DP ids, on which endpoint, with the cloud-query marker.
#include "z3_core_fixture.h"

#include "kora_z3_com_pro.h"
#include "kora_z3_svc.h"
#include "subdev_sdk_api.h"
#include "zigbee_data_query.h"

namespace {

using namespace zcf;

// Sends DP queries for one registered device and compares the ZCL frames that reach the fake host
// with expected texts. A table row rewrites the two type words of the device, builds a Query of DP
// ids and passes it to kora_z3_dp_query; frames() then collects what arrived and text() renders
// it. The device record, the layout hooks and the XM model are shared by the whole process, so
// every row sets both words and a test that sets the model puts it back to 0. Read data lists
// attribute ids low byte first: 01400240fdfe is 0x4001, 0x4002 and 0xFEFD.
const char *kDev = "00124b00d0000001";

// "cluster/cmd ep=<dst> <data>" of one ZCL frame as the host got it.
std::string text(const std::vector<uint8_t> &d)
{
    z3_zcl_msg m;
    // Only the wire part of the record is copied and the rest of m stays uninitialised, so print
    // only fields that travel in the message.
    memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
    char h[64];
    snprintf(h, sizeof h, "0x%04x/%02x ep=%u%s ", m.cluster_id, m.cmd_id, m.dst_endpoint,
             m.no_aps_retry ? " noretry" : "");
    // The data starts at 68, after the 4-byte message id and the 64-byte record, and its end comes
    // from data_len, so the datagram must hold 68 + data_len bytes.
    return h + zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + m.data_len));
}

// A query record of the ids for kDev.
struct Query {
    // Lays the record and its trailing ids out in one zero-filled buffer. q points into buf, so a
    // copied Query would still point at the buffer of the first one.
    explicit Query(std::vector<uint8_t> ids)
    {
        buf.resize(sizeof(recv_dp_query) + ids.size() + 1);
        q = (recv_dp_query *)buf.data();
        q->cmd_tp = 1;
        q->cid = (char *)kDev;
        q->cnt = (uint32_t)ids.size();
        // An empty vector may hand out a null pointer, which memcpy must not get even for a length
        // of 0.
        if (!ids.empty())
            memcpy(q->dpid, ids.data(), ids.size());
    }
    std::vector<uint8_t> buf;
    recv_dp_query *q;
};

class DpQuery : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        ASSERT_TRUE(fx::subdev_add_local(3, kDev));
        // The layout answers every DP with an endpoint of its own: DP n on endpoint n (n - 100
        // from 101 on), so that each read shows which endpoint it took.
        z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
        // Flag 0 says that the manager answers for the device; with 1 the look-up would go to the
        // built-in layout table.
        l->is_handled = [](const char *, int *flag) {
            *flag = 0;
            return 0;
        };
        l->get_dp_eps = [](const char *, uint8_t dpid, uint8_t *ep) {
            *ep = (uint8_t)(dpid > 100 ? dpid - 100 : dpid);
            return 0;
        };
    }
    static void TearDownTestSuite()
    {
        // The hooks are plain functions in a process-wide table, so left in place they would
        // answer the look-ups of later suites too.
        memset(kora_z3_lua_mgr_get_ops(), 0, sizeof(z3_lua_mgr_ops));
        CoreFixture::TearDownTestSuite();
    }
    // Gathers what the host received and keeps the ZCL frames in arrival order; other messages are
    // dropped by the first byte, the low byte of the message id.
    std::vector<std::string> frames()
    {
        std::vector<std::vector<uint8_t>> all;
        received(&all, 300);
        std::vector<std::string> out;
        for (auto &d : all)
            if (d[0] == HOST_MSG_ZCL_SEND) {
                out.push_back(text(d));
                record_frame(d);
            }
        return out;
    }
    // With PANEL_ZCL_FRAMES set, every ZCL frame is also appended there for the independent
    // decoders (scripts/zcl_decode_check.py): cluster, command type, command, payload hex.
    static void record_frame(const std::vector<uint8_t> &d)
    {
        const char *path = getenv("PANEL_ZCL_FRAMES");
        z3_zcl_msg m;
        memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
        // Only command types 1 and 2 are written; a type 3 frame, as the thermostat query sends,
        // is left out.
        if (!path || (m.cmd_type != 1 && m.cmd_type != 2))
            return;
        // Append mode, because the file is opened anew for each frame and gathers the frames of
        // all cases.
        FILE *f = fopen(path, "a");
        if (!f)
            return;
        fprintf(f, "%04X\t%u\t%02X\t", m.cluster_id, m.cmd_type, m.cmd_id);
        // The first byte goes without a space before it: data 0000fdfe becomes "00 00 FD FE".
        for (uint16_t i = 0; i < m.data_len; i++)
            fprintf(f, i ? " %02X" : "%02X", d[68 + i]);
        fprintf(f, "\n");
        fclose(f);
    }
    // In these tables bits 8-15 of uddd hold the type and the low byte the st of the case names:
    // 0x0B06 is type 0x0B, st 6. Higher bits select the profile kind and features such as bit 24,
    // sleepy.
    struct Case {
        const char *name;
        uint32_t uddd;
        uint32_t uddd2;
        std::vector<uint8_t> ids;
        int rc;
        std::vector<std::string> frames;
    };
    void run(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            subdev_dev_if *d = kora_iot_get_dev_if(kDev);
            d->uddd = c.uddd;
            d->uddd2 = c.uddd2;
            // Frames left over from an earlier query would otherwise be counted for this case.
            host->drain();
            Query q(c.ids);
            EXPECT_EQ(c.rc, kora_z3_dp_query(q.q)) << c.name;
            // Number, order and bytes must all match, so an empty list also proves that a refused
            // query sent nothing.
            EXPECT_EQ(c.frames, frames()) << c.name;
        }
    }
};

TEST_F(DpQuery, OnOffDevices)
{
    // Only rows whose low word equals this model, 0x0203, take the XM path; the 0x0201 and 0x0281
    // rows in the same table do not.
    kora_z3_xm_model_set_for_test(0x0203);
    // The hook alone would put DP 9 on endpoint 9, but countdown DPs are read at DP - 6: 9 goes to
    // endpoint 3 and, with the XM model, 10 to endpoint 4. Ids the kind does not know, such as 30
    // or 5, add no frame and do not fail the query.
    run({
        {"measuring on/off: DPs 21-23 in one 0x0B04 read on endpoint 1", 0x0201, 0, {21, 22, 23}, 0,
         {"0x0b04/00 ep=1 08050b050505fdfe"}},
        {"measuring on/off: switch, countdown pair, 15, 16, unknown 30", 0x0201, 0, {2, 9, 15, 16, 30}, 0,
         {"0x0006/00 ep=2 0000fdfe", "0x0006/00 ep=3 01400240fdfe", "0x0006/00 ep=15 0180fdfe",
          "0x0006/00 ep=16 0050fdfe"}},
        {"XM model: 1-4, 7-10 on endpoint DP - 6, 101", 0x0203, 0, {4, 10, 101, 5}, 0,
         {"0x0006/00 ep=4 0000fdfe", "0x0006/00 ep=4 01400240fdfe", "0x0006/00 ep=1 0180fdfe"}},
        {"bit 7 without XM: the second pass only", 0x0281, 0, {1, 101, 102, 103, 2}, 0,
         {"0x0006/00 ep=1 0000fdfe", "0x0006/00 ep=1 0150fdfe", "0x0008/00 ep=2 0000fdfe",
          "0x0006/00 ep=3 0350fdfe"}},
        {"standard mapping with bit 7: the measuring table", (1u << 21) | 0x0281, 0, {1}, 0,
         {"0x0006/00 ep=1 0000fdfe"}},
        {"sleepy device: no APS retries", (1u << 24) | 0x0201, 0, {1}, 0, {"0x0006/00 ep=1 noretry 0000fdfe"}},
    });
    // run() uses only EXPECT checks, so this reset is reached even after a failed case.
    kora_z3_xm_model_set_for_test(0);
}

TEST_F(DpQuery, SmartPlugs)
{
    kora_z3_xm_model_set_for_test(0x0301);
    // Here the countdown pair is read at DP - 8: 9 on endpoint 1 and 16 on endpoint 8. With bit 3
    // the measurement read goes out although DP 40 itself gets no frame, and its attributes come
    // in another order than for the measuring on/off device.
    run({
        {"DP 9 on endpoint 1, DP 16 on endpoint 8", 0x0300, 0, {9, 16}, 0,
         {"0x0006/00 ep=1 01400240fdfe", "0x0006/00 ep=8 01400240fdfe"}},
        {"bit 3: the measurement even when no id is supported", 0x0308, 0, {40}, 0,
         {"0x0b04/00 ep=1 050508050b05fdfe"}},
        {"XM model: 1, 11 on endpoint 1; 2 unsupported", 0x0301, 0, {1, 11, 2}, 0,
         {"0x0006/00 ep=1 0000fdfe", "0x0006/00 ep=1 01400240fdfe"}},
    });
    kora_z3_xm_model_set_for_test(0);
}

TEST_F(DpQuery, Lights)
{
    // The 0x0B05, 0x0B06 and 0x0C0C rows end with a colour and an on/off read on endpoint 1,
    // whatever ids were asked; DP 89 adds nothing before them. The id 200 stops the query with -1,
    // but the read for DP 1 has already gone out and DP 2 is not reached.
    run({
        {"colour light st 6, DP 4", 0x0B06, 0, {4}, 0,
         {"0x0300/00 ep=4 00e0fdfe", "0x0300/00 ep=1 02f1fdfe", "0x0006/00 ep=1 0000fdfe"}},
        {"st 5, DPs 2 3 5 89", 0x0B05, 0, {2, 3, 5, 89}, 0,
         {"0x0300/00 ep=2 00f0fdfe", "0x0008/00 ep=3 0000fdfe", "0x0300/00 ep=5 0000010001f0fdfe",
          "0x0300/00 ep=1 02f0fdfe", "0x0006/00 ep=1 0000fdfe"}},
        {"st 16: endpoint 0x40, no colour read", 0x0C10, 0, {3, 6, 102}, 0,
         {"0x0008/00 ep=64 0000fdfe", "0x0006/00 ep=64 0000fdfe"}},
        {"st 12 with first DP 38: 0xF013 of 0xE003", 0x0C0C, 0, {38}, 0,
         {"0xe003/00 ep=1 13f0fdfe", "0x0300/00 ep=1 02f0fdfe", "0x0006/00 ep=1 0000fdfe"}},
        {"st 12 otherwise: the four time attributes", 0x0C0C, 0, {1}, 0,
         {"0xe003/00 ep=1 00f001f002f003f0fdfe", "0x0300/00 ep=1 02f0fdfe", "0x0006/00 ep=1 0000fdfe"}},
        {"dimmable switch: DP 1, then 200 ends the query", 0x0B80, 0, {1, 200, 2}, -1, {"0x0006/00 ep=1 0000fdfe"}},
        {"dimmable switch: 5 skipped, 103 three attributes, then the colour read", 0x0B81, 0, {5, 103}, 0,
         {"0x0006/00 ep=3 014002400340fdfe", "0x0300/00 ep=1 02f0fdfe"}},
    });
}

TEST_F(DpQuery, LightLinkKindsAndRefusals)
{
    // For the light-link kinds the frames do not follow the ids: the type 2 row asks for none and
    // still gets level, colour and on/off reads.
    run({
        {"ZLL type 1 st 0: endpoint 11", (1u << 16) | 0x0100, 0, {1}, 0,
         {"0x0008/00 ep=11 0000fdfe", "0x0300/00 ep=11 000001000700fdfe", "0x0006/00 ep=11 0000fdfe"}},
        {"ZLL type 2: endpoint 0xFF", (1u << 16) | 0x0200, 0, {}, 0,
         {"0x0008/00 ep=255 0000fdfe", "0x0300/00 ep=255 000001000700fdfe", "0x0006/00 ep=255 0000fdfe"}},
        {"ZLL type 5: on/off only", (1u << 16) | 0x0500, 0, {1}, 0, {"0x0006/00 ep=255 0000fdfe"}},
        {"ZLL type 6", (1u << 16) | 0x0600, 0, {1}, -4, {}},
        {"child of a bridge without bit 7", 2u << 16, 0, {1}, -4, {}},
        {"child of a bridge with bit 7, no bridge service", (2u << 16) | 0x80, 0, {1}, -4, {}},
        {"profile kind 5", 5u << 16, 0, {1}, -4, {}},
        {"kit type 7: silent -4", 0x0700, 0, {1}, -4, {}},
        {"kit type 13", 0x0D00, 0, {1}, -4, {}},
    });
    Query q({1});
    // An id missing from the registry gives -1, unlike the -2 of a null query.
    q.q->cid = (char *)"00124b00d00000ff";
    EXPECT_EQ(-1, kora_z3_dp_query(q.q));
    EXPECT_EQ(-2, kora_z3_dp_query(nullptr));
}

TEST_F(DpQuery, PrivateFrames)
{
    const uint32_t com = (1u << 20) | 0x0200, com2 = 1u << 26;
    const uint32_t rel = (1u << 21) | (1u << 27) | (1u << 30) | 0x0201;
    // The sequence number runs on from frame to frame.
    host->drain();
    subdev_dev_if *d = kora_iot_get_dev_if(kDev);
    d->uddd = com;
    d->uddd2 = com2;
    Query first({1});
    ASSERT_EQ(0, kora_z3_dp_query(first.q));
    std::vector<std::string> f = frames();
    ASSERT_EQ(1u, f.size());
    const std::string pre = "0xef00/08 ep=1 noretry ";
    // The text must start with this prefix, or the four digits cut out below would not be the
    // sequence number.
    ASSERT_EQ(0u, f[0].find(pre));
    // The counter's value depends on the queries sent earlier in the process, so it is read from a
    // first frame and the table counts on from it.
    unsigned seq = (unsigned)std::stoul(f[0].substr(pre.size(), 4), nullptr, 16);
    auto seq_hex = [](unsigned s) {
        char b[5];
        snprintf(b, sizeof b, "%04x", s & 0xFFFF);
        return std::string(b);
    };
    std::vector<uint8_t> eleven(11), ten(10);
    for (int i = 0; i < 11; i++)
        eleven[i] = (uint8_t)(i + 1);
    ten.assign(eleven.begin(), eleven.begin() + 10);
    std::vector<uint8_t> priv11;
    for (int i = 0; i < 11; i++)
        priv11.push_back((uint8_t)(101 + i));
    // Only frames that carry ids use up a number: ten ids take seq + 1, the refusals and the query
    // of all take none, so the private ids 101 and 102 (6566) go out with seq + 2. Ten ids are the
    // limit; eleven are refused for private DPs but become a query of all for the reliable kind.
    run({
        {"private DPs: ten ids in one frame", com, com2, ten, 0, {pre + seq_hex(seq + 1) + "0102030405060708090a"}},
        {"private DPs: eleven ids refused", com, com2, eleven, -2, {}},
        {"private DPs: none refused", com, com2, {}, -2, {}},
        {"standard reliable without ids: the query of all", rel, 0, {}, 0, {"0xef00/07 ep=1 noretry "}},
        {"standard reliable: private ids as a frame, the rest as reads", rel, 0, {101, 1, 102}, 0,
         {"0xef00/07 ep=1 noretry " + seq_hex(seq + 2) + "6566", "0x0006/00 ep=1 0000fdfe"}},
        {"standard reliable: eleven private ids fall back to the query of all", rel, 0, priv11, 0,
         {"0xef00/07 ep=1 noretry "}},
    });
}

TEST_F(DpQuery, ThermostatSpecialQuerySharesOneSequenceByte)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(kDev, m.eui64);
    host->drain();
    ASSERT_EQ(0, kora_z3_zdo_special_query(&m));
    ASSERT_EQ(0, kora_z3_zdo_special_query(&m));
    std::vector<std::vector<uint8_t>> all;
    // The raw messages are needed here, as the sequence byte is compared on its own.
    received(&all, 300);
    ASSERT_EQ(4u, all.size());
    std::vector<std::string> t;
    for (auto &d : all) {
        t.push_back(text(d));
        EXPECT_EQ(3, d[4 + offsetof(z3_zcl_msg, cmd_type)]);
    }
    uint8_t s = all[0][68];
    EXPECT_EQ(s, all[1][68]);
    // The two frames of a call share one byte, yet the next call is two further on, modulo 127:
    // after 10 comes 12, after 125 comes 0.
    EXPECT_EQ((uint8_t)((s + 2) % 127), all[2][68]);
    EXPECT_EQ("0x0fa0/00 ep=0 " + zb_hex({s, 0x1E, 0x01, 0x00}), t[0]);
    EXPECT_EQ("0x0fa0/00 ep=0 " + zb_hex({s, 0x1E, 0x01, 0x01}), t[1]);
}

} // namespace

// The Zigbee transition's ZCL codec against a UDP socket in the Zigbee host's place: frames of DP
// commands and the bind-time attribute requests as the host receives them, and received messages
// into engine frames.
#include "dp_trans_util.h"

#include "dp_eng_pid_table.h"
#include "gw_dp_eng_special.h"
#include "gw_engr_app.h"
#include "gw_matter_trans_file_mana.h"
#include "rcd_db.h"
#include "gw_zigbee_transition.h"
#include "gw_zigbee_transition_codec.h"
#include "kora_engr_api.h"
#include "kora_matter_eng_inf.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_hooks.h"
#include "kora_z3_svc.h"
#include "kora_zigbee_api.h"
#include "subdev_core.h"
#include "subdev_sdk_api.h"
#include "subdev_local_fixture.h"
#include "kora_z3_core.h"
#include "zb_link_peer.h"

#include "../../zigbee/test/codec_link.h" // hex helpers of the Zigbee codec tests

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

using dpt::LogCapture;

namespace {

zbl::HostPeer *g_host;
fx::TempRoot *g_root;
const char *kDev = "00124b0001020304";

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        LogCapture::start();
        g_root = new fx::TempRoot();
        g_host = new zbl::HostPeer();
        ASSERT_NE(0, zbl::start_link(g_host->port()));
        ASSERT_EQ(0, kora_matter_eng_init(&dpt::os_mutexes()));
    }
    void TearDown() override
    {
        delete g_host;
        delete g_root;
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

using cdc::hx;
using cdc::tohex;

// The requests the host got: "cluster/type/command ep src>dst [gGROUP] [mMANU] : payload".
std::vector<std::string> sent()
{
    std::vector<std::string> out;
    for (const host_msg &m : g_host->all(20)) {
        z3_zcl_msg r;
        memcpy(&r, m.payload, Z3_ZCL_MSG_WIRE_LEN);
        EXPECT_EQ(0x0104, r.profile_id);
        EXPECT_EQ(1u, r.no_aps_retry);
        EXPECT_EQ(0x04, r.eui64[0]);
        EXPECT_EQ(0x00, r.eui64[7]);
        char b[96];
        snprintf(b, sizeof b, "%04X/%u/%02X ep %u>%u", r.cluster_id, r.cmd_type, r.cmd_id, r.src_endpoint,
                 r.dst_endpoint);
        std::string s = b;
        if (r.addr_mode == 1)
            s += " g" + std::to_string(r.group_id);
        if (r.manufacturer_code) {
            snprintf(b, sizeof b, " m%04X", r.manufacturer_code);
            s += b;
        }
        out.push_back(s + " : " + tohex(m.payload + Z3_ZCL_MSG_WIRE_LEN, r.data_len));
        // With PANEL_ZCL_FRAMES set, each frame also goes to the independent decoders
        // (scripts/zcl_decode_check.py): cluster, command type, command, payload hex.
        if (const char *path = getenv("PANEL_ZCL_FRAMES"))
            if (FILE *f = fopen(path, "a")) {
                fprintf(f, "%04X\t%u\t%02X\t%s\n", r.cluster_id, r.cmd_type, r.cmd_id,
                        tohex(m.payload + Z3_ZCL_MSG_WIRE_LEN, r.data_len).c_str());
                fclose(f);
            }
    }
    return out;
}

struct Frame {
    matter_frame f;
    std::vector<uint8_t> payload;
    std::string fmt;
    Frame(uint32_t cid, uint16_t ep, uint8_t sub, const std::string &hex, const std::string &format = "")
        : payload(hx(hex)), fmt(format)
    {
        memset(&f, 0, sizeof f);
        f.cid = cid;
        f.ep = ep;
        f.subTp = sub;
        f.msg = payload.data();
        f.msg_len = (uint16_t)payload.size();
        f.fmt = fmt.empty() ? nullptr : (char *)fmt.c_str();
    }
};

struct Cmd {
    std::vector<uint8_t> mem;
    recv_obj_dp_cmd *c;
    explicit Cmd(uint8_t dtt = 0, const char *mbid = nullptr) : mem(sizeof(recv_obj_dp_cmd), 0)
    {
        c = (recv_obj_dp_cmd *)mem.data();
        c->cid = (char *)kDev;
        c->dtt_tp = dtt;
        c->mb_id = (char *)mbid;
    }
};

TEST(FrameSend, CommandsAndAttributes)
{
    sent();
    Cmd cmd;
    uint8_t marks[8];
    uint32_t n = 0;
    // {"1":true} by a rule of one element with L 0: On (0x01) of On/Off without payload.
    Frame on(0x0006, 1, 1, "01", R"([{"L":0,"T":4}])");
    on.f.cmd = 0x01;
    ASSERT_EQ(0, gw_zigbee_transition_frame_send(cmd.c, &on.f, marks, &n, 0));
    // Move to Level with its three bytes.
    Frame lvl(0x0008, 1, 1, "7F 00 00", R"([{"L":1,"F":1,"T":4},{"L":2,"T":5}])");
    lvl.f.cmd = 0x04;
    ASSERT_EQ(0, gw_zigbee_transition_frame_send(cmd.c, &lvl.f, marks, &n, 0));
    // A format that is not JSON: the whole payload.
    Frame raw(0xFC01 | 0x125D0000u, 2, 1, "AA BB", "not json");
    raw.f.cmd = 0x02;
    ASSERT_EQ(0, gw_zigbee_transition_frame_send(cmd.c, &raw.f, marks, &n, 0));
    // Write attributes: two values of 1 and 2 bytes; read attributes.
    Frame wr(0x0300, 3, 2, "05 34 12");
    wr.f.action = 4;
    wr.f.aNum = 2;
    wr.f.aid[0] = 0x4001, wr.f.alen[0] = 1, wr.f.atype[0] = 4;
    wr.f.aid[1] = 0x0007, wr.f.alen[1] = 2, wr.f.atype[1] = 5;
    ASSERT_EQ(0, gw_zigbee_transition_frame_send(cmd.c, &wr.f, marks, &n, 0));
    Frame rd(0x0300, 3, 2, "");
    rd.f.action = 3;
    rd.f.aNum = 2;
    rd.f.aid[0] = 0x0003, rd.f.aid[1] = 0x0004;
    ASSERT_EQ(0, gw_zigbee_transition_frame_send(cmd.c, &rd.f, marks, &n, 0));
    EXPECT_EQ((std::vector<std::string>{
                  "0006/2/01 ep 1>1 : ",
                  "0008/2/04 ep 1>1 : 7F 00 00",
                  "FC01/2/02 ep 1>2 m125D : AA BB",
                  "0300/1/02 ep 1>3 : 01 40 20 05 07 00 21 34 12",
                  "0300/1/00 ep 1>3 : 03 00 04 00",
              }),
              sent());
    EXPECT_EQ(5u, n);
    EXPECT_EQ((std::vector<uint8_t>{1, 1, 2, 3, 3}), std::vector<uint8_t>(marks, marks + n));

    // Refused, nothing sent: action 5, another sub type, a payload past 256 bytes, a write without values.
    Frame a5(0x0006, 1, 2, "00");
    a5.f.action = 5;
    a5.f.aNum = 1;
    EXPECT_EQ(-1, gw_zigbee_transition_frame_send(cmd.c, &a5.f, marks, &n, 0));
    Frame s3(0x0006, 1, 3, "00");
    EXPECT_EQ(-1, gw_zigbee_transition_frame_send(cmd.c, &s3.f, marks, &n, 0));
    Frame big(0x0006, 1, 1, std::string(257 * 2, 'A'));
    EXPECT_EQ(-1, gw_zigbee_transition_frame_send(cmd.c, &big.f, marks, &n, 0));
    EXPECT_TRUE(LogCapture::has("zigbee down payload too long: 257 > 256"));
    Frame w0(0x0006, 1, 2, "");
    w0.f.action = 4;
    EXPECT_EQ(-1, gw_zigbee_transition_frame_send(cmd.c, &w0.f, marks, &n, 0));
    EXPECT_TRUE(LogCapture::has("dp_engine parse wirte zigbee attribute fail."));
    EXPECT_EQ(-2, gw_zigbee_transition_frame_send(nullptr, &w0.f, marks, &n, 0));
    EXPECT_EQ(0u, sent().size());

    // Marks stop at 8.
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, gw_zigbee_transition_frame_send(cmd.c, &on.f, marks, &n, 0));
    EXPECT_EQ(8u, n);
    sent();
}

TEST(FrameSend, GroupCommand)
{
    Cmd grp(DTT_SCT_MNC, "100");
    Frame on(0x0006, 1, 1, "01", R"([{"L":0,"T":4}])");
    on.f.cmd = 0x01;
    GW_ZT_FRAME_SET_GRP_INDEX(&on.f, 2);
    ASSERT_EQ(0, gw_zigbee_transition_frame_send(grp.c, &on.f, nullptr, nullptr, 0));
    EXPECT_EQ((std::vector<std::string>{"0006/2/01 ep 1>1 g102 : "}), sent());
    EXPECT_TRUE(LogCapture::has("zigbee down groupId:100 + 2."));
}

TEST(AttrRequests, ReadWriteConfigure)
{
    sent();
    const uint16_t ids[] = {0x0000, 0x4000};
    EXPECT_EQ(0, gw_zigbee_transition_read_attr_send(kDev, 0x0008, 1, ids, 2));
    EXPECT_EQ(0, gw_zigbee_transition_write_attr_send(kDev, 1, 0x0008, 0x0011, 0x20, "fE"));
    EXPECT_EQ(0, gw_zigbee_transition_write_attr_send(kDev, 1, 0x0008, 0x0011, 0x21, "0a001"));
    EXPECT_EQ(-1, gw_zigbee_transition_write_attr_send(kDev, 1, 0x0008, 0x0011, 0x21, "0123456789abcdef"));
    EXPECT_EQ(0, gw_zigbee_transition_cfg_report_send(kDev, 1, 0x0008, 0x0000, 1, 300, 0x21, "0A00"));
    EXPECT_EQ(0, gw_zigbee_transition_cfg_report_send(kDev, 1, 0x0006, 0x0000, 0, 600, 0x10, "01"));
    EXPECT_EQ(0, gw_zigbee_transition_cfg_report_send(kDev, 2, 0x0402, 0x0000, 10, 60, 0x29, "32"));
    EXPECT_EQ(-2, gw_zigbee_transition_read_attr_send(nullptr, 0x0008, 1, ids, 2));
    std::vector<uint16_t> many(22, 1);
    EXPECT_EQ(-2, gw_zigbee_transition_read_attr_send(kDev, 0x0008, 1, many.data(), 22));
    EXPECT_EQ(0, gw_zigbee_transition_read_attr_send(kDev, 0x0008, 1, many.data(), 21));
    std::vector<std::string> s = sent();
    ASSERT_EQ(7u, s.size());
    EXPECT_EQ("0008/1/00 ep 1>1 : 00 00 00 40", s[0]);
    EXPECT_EQ("0008/1/02 ep 1>1 : 11 00 20 FE", s[1]);
    EXPECT_EQ("0008/1/02 ep 1>1 : 11 00 21 0A 00", s[2]);
    EXPECT_EQ("0008/1/06 ep 1>1 : 00 00 00 21 01 00 2C 01 0A 00", s[3]);
    EXPECT_EQ("0006/1/06 ep 1>1 : 00 00 00 10 00 00 58 02", s[4]);
    EXPECT_EQ("0402/1/06 ep 1>2 : 00 00 00 29 0A 00 3C 00 32 00", s[5]);
    EXPECT_EQ(3 + 21 * 3 * 2 - 1, (int)s[6].size() - (int)std::string("0008/1/00 ep 1>1 : ").size() + 3);
}

TEST(TypeTables, ZclTypesSizesClasses)
{
    const uint32_t atypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16, 17, 20, 0x50, 0x51, 0x52, 0x60, 0x61, 0x99};
    const uint8_t zcl[] = {0x28, 0x29, 0x2B, 0x2F, 0x20, 0x21, 0x23, 0x27, 0x10, 0x10, 0x39, 0x3A,
                           0x42, 0x44, 0x41, 0x43, 0x00, 0x18, 0x19, 0x1B, 0x30, 0x31, 0x99};
    for (size_t i = 0; i < sizeof atypes / sizeof atypes[0]; i++)
        EXPECT_EQ(zcl[i], gw_zigbee_transition_zcl_type(atypes[i])) << atypes[i];
    // The reportable change of every type id: the types that carry one, with their sizes; 0 else.
    const std::map<int, uint32_t> change = {
        {0x08, 1}, {0x10, 1}, {0x18, 1}, {0x19, 2}, {0x1A, 3}, {0x1B, 4}, {0x1D, 6}, {0x1F, 8},
        {0x20, 1}, {0x21, 2}, {0x22, 3}, {0x23, 4}, {0x25, 6}, {0x26, 7}, {0x28, 1}, {0x29, 2},
        {0x2A, 3}, {0x2B, 4}, {0x30, 1}, {0x31, 2}, {0x39, 4}, {0xE2, 4}, {0xF0, 8}, {0xF1, 16}};
    for (int t = 0; t <= 0xFF; t++) {
        auto it = change.find(t);
        EXPECT_EQ(it == change.end() ? 0u : it->second, gw_zigbee_transition_change_size((uint8_t)t)) << t;
    }
    EXPECT_TRUE(gw_zigbee_transition_type_analog(0x21));
    EXPECT_TRUE(gw_zigbee_transition_type_analog(0x39));
    EXPECT_TRUE(gw_zigbee_transition_type_analog(0xE2));
    EXPECT_FALSE(gw_zigbee_transition_type_analog(0x10));
    EXPECT_FALSE(gw_zigbee_transition_type_analog(0x30));
    EXPECT_FALSE(gw_zigbee_transition_type_analog(0x42));
}

z3_zcl_msg rx(uint16_t cluster, uint8_t type, uint8_t cmd, std::vector<uint8_t> &payload, uint16_t manu = 0)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.node_id = 0x1234;
    m.cluster_id = cluster;
    m.manufacturer_code = manu;
    m.src_endpoint = 3;
    m.cmd_type = type;
    m.cmd_id = cmd;
    m.data = payload.data();
    m.data_len = (uint16_t)payload.size();
    return m;
}

TEST(ReportToFrame, RecordsIntoFrames)
{
    struct Case {
        const char *payload;
        uint8_t cmd;
        int rc;
        uint32_t num;
        const char *values; // frame payload
    } cases[] = {
        {"00 00 20 FE", 0x0A, 0, 1, "FE"},                         // level 254
        {"00 00 86 01 00 00 20 FE", 0x01, 0, 1, "FE"},             // a failed record, then a value
        {"05 00 42 02 61 62", 0x0A, 0, 1, "30 61 62"},             // "ab" as "0ab"
        {"00 00 20 FE 00", 0x0A, -1, 0, ""},                       // a spare byte
        {"00 00 42 05 61", 0x0A, -1, 0, ""},                       // a string past the end
        {"00 00 4C 00", 0x0A, -1, 0, ""},                          // a type without size
        {"00 00 20 01", 0x0B, -1, 0, ""},                          // not a report
        {"00 00 00 01 00 21 34 12", 0x0A, 0, 2, "34 12"},          // no data, then two bytes
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> p = hx(c.payload);
        z3_zcl_msg m = rx(0x0008, 1, c.cmd, p);
        matter_frame f;
        memset(&f, 0, sizeof f);
        EXPECT_EQ(c.rc, gw_zigbee_transition_report_to_frame(&m, &f)) << c.payload;
        if (c.rc == 0) {
            EXPECT_EQ(2, f.subTp);
            EXPECT_EQ(c.num, f.aNum) << c.payload;
            EXPECT_EQ(0x0008u, f.cid);
            EXPECT_EQ(3, f.ep);
            EXPECT_EQ(c.values, tohex(f.msg, f.msg_len)) << c.payload;
        }
        pal_free(f.msg);
    }
    // 17 records: the first 16.
    std::string many;
    for (int i = 0; i < 17; i++)
        many += "0" + std::to_string(i % 10) + " 00 20 0" + std::to_string(i % 10) + " ";
    std::vector<uint8_t> p = hx(many);
    z3_zcl_msg m = rx(0x0006, 1, 0x0A, p, 0x125D);
    matter_frame f;
    memset(&f, 0, sizeof f);
    ASSERT_EQ(0, gw_zigbee_transition_report_to_frame(&m, &f));
    EXPECT_EQ(16u, f.aNum);
    EXPECT_EQ(0x125D0006u, f.cid);
    pal_free(f.msg);
    // A cluster command: its whole payload; other command types refused.
    std::vector<uint8_t> q = hx("01 02 03");
    m = rx(0x0006, 2, 0x42, q);
    memset(&f, 0, sizeof f);
    ASSERT_EQ(0, gw_zigbee_transition_report_to_frame(&m, &f));
    EXPECT_EQ(1, f.subTp);
    EXPECT_EQ(0x42u, f.cmd);
    EXPECT_EQ("01 02 03", tohex(f.msg, f.msg_len));
    pal_free(f.msg);
    m = rx(0x0006, 3, 0x42, q);
    memset(&f, 0, sizeof f);
    EXPECT_EQ(-1, gw_zigbee_transition_report_to_frame(&m, &f));
    EXPECT_TRUE(LogCapture::has("zigbee dev report don't support data type:3."));
}

// ---- the hooks ----

const char *kPk = "pktransition0001", *kSid = "sidtransition001";
const char *kFileKey = "pktransition0001_sidtransition001_3";

std::vector<std::string> &reports()
{
    static std::vector<std::string> v;
    return v;
}

void on_dp(const char *, const obj_dp_data *dps, uint32_t cnt, uint8_t kind)
{
    std::string s = "k" + std::to_string(kind);
    for (uint32_t i = 0; i < cnt; i++)
        s += " " + std::to_string(dps[i].dpid) + "=" + std::to_string(dps[i].value.dp_value);
    reports().push_back(s);
}

class Hooks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(fx::subdev_add_local(3, kDev));
        subdev_dev_if *d = kora_iot_get_dev_if(kDev);
        ASSERT_NE(nullptr, d);
        snprintf(d->pk, sizeof d->pk, "%s", kPk);
        snprintf(d->s_id, sizeof d->s_id, "%s", kSid);
        cJSON *f = dpt::fixture_json("full.json");
        cJSON_ReplaceItemInObject(
            f, "ProData",
            cJSON_CreateString(R"({"EPs":[{"EPID":1,"GIndx":2,"DPIDs":[{"ID":1},{"ID":2}]},)"
                               R"({"EPID":2,"GIndx":0,"DPIDs":[{"ID":3},{"ID":2}]}],)"
                               R"("RTable":[{"CID":8,"EPID":1,"Num":2,"AIDs":[0,16384]}],)"
                               R"("WTable":[{"CID":8,"EPID":1,"AID":17,"AType":32,"Val":"FE"}],)"
                               R"("CTable":[{"EPID":1,"CID":8,"AID":0,"Min":1,"Max":300,"Type":33,"Val":"0A00"}]})"));
        ASSERT_EQ(0, kora_dp_eng_file_insert_by_str(dpt::print(f).c_str(), kFileKey));
        cJSON_Delete(f);
        ASSERT_EQ(0, gw_zigbee_transition_init());
        static const z3_app_report_hooks h = {on_dp, nullptr, nullptr};
        kora_z3_app_report_hooks_set(&h);
    }
    static void TearDownTestSuite() { kora_z3_app_report_hooks_set(nullptr); }
    void SetUp() override
    {
        sent();
        reports().clear();
    }
};

TEST_F(Hooks, LookupsFromProData)
{
    uint8_t ep = 77;
    ASSERT_EQ(0, gw_zigbee_transition_get_dp_ep(kDev, 2, &ep));
    EXPECT_EQ(2, ep); // listed twice: the later element
    ep = 77;
    ASSERT_EQ(0, gw_zigbee_transition_get_dp_ep(kDev, 9, &ep));
    EXPECT_EQ(77, ep); // not listed: unchanged
    uint8_t eps[8];
    uint32_t n = 0;
    ASSERT_EQ(0, gw_zigbee_transition_get_grp_eps(kDev, eps, &n));
    EXPECT_EQ((std::vector<uint8_t>{1, 2}), std::vector<uint8_t>(eps, eps + n));
    uint8_t gi[8];
    // Through the core's lookup, with the endpoint.
    ASSERT_EQ(0, kora_zigbee_lc_get_grp_indexs(kDev, 1, gi, &n));
    EXPECT_EQ((std::vector<uint8_t>{2}), std::vector<uint8_t>(gi, gi + n));
    int flag = 9;
    ASSERT_EQ(0, gw_zigbee_transition_is_fast_join(kDev, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, gw_zigbee_transition_dev_query_ep(kDev, &ep));
    EXPECT_EQ(1, ep);
    EXPECT_EQ(-1, gw_zigbee_transition_get_dp_ep("00124b00ffffffff", 2, &ep));
    EXPECT_EQ(-1, gw_zigbee_transition_dev_join_by_model(kDev, "x"));
    // A fast-join device keeps the core's own lookups.
    subdev_dev_if *d = kora_iot_get_dev_if(kDev);
    d->uddd2 |= 1u << 30;
    ASSERT_EQ(0, gw_zigbee_transition_is_fast_join(kDev, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(-1, gw_zigbee_transition_dev_query_ep(kDev, &ep));
    EXPECT_EQ(-1, kora_zigbee_lc_get_grp_indexs(kDev, 1, gi, &n));
    d->uddd2 &= ~(1u << 30);
}

TEST_F(Hooks, TablesAfterBindInTheCoreOrder)
{
    subdev_dev_if *d = kora_iot_get_dev_if(kDev);
    ASSERT_EQ(0, kora_zigbee_lc_dev_config(d));
    EXPECT_EQ((std::vector<std::string>{
                  "0008/1/00 ep 1>1 : 00 00 00 40",
                  "0008/1/02 ep 1>1 : 11 00 20 FE",
                  "0008/1/06 ep 1>1 : 00 00 00 21 01 00 2C 01 0A 00",
              }),
              sent());
    // Table faults refuse the whole table.
    zg_read_table_item *t = nullptr;
    uint32_t n = 9;
    EXPECT_EQ(-9, gw_zigbee_transition_read_table_parse(R"({"RTable":[{"CID":8,"EPID":1,"Num":2,"AIDs":[0,1,2]}]})",
                                                        &t, &n));
    EXPECT_TRUE(LogCapture::has("read table json is error!!! real_attrs_num[3] != attrs_num[2]."));
    EXPECT_EQ(nullptr, t);
    std::string ids22 = "[0";
    for (int i = 1; i < 22; i++)
        ids22 += "," + std::to_string(i);
    ids22 += "]";
    EXPECT_EQ(-9, gw_zigbee_transition_read_table_parse(
                      (R"({"RTable":[{"CID":8,"EPID":1,"Num":22,"AIDs":)" + ids22 + "}]}").c_str(), &t, &n));
    EXPECT_EQ(-9, gw_zigbee_transition_read_table_parse(R"({"RTable":{}})", &t, &n));
    EXPECT_EQ(-1, gw_zigbee_transition_read_table_parse("not json", &t, &n));
    zg_write_table_item *w = nullptr;
    EXPECT_EQ(-9, gw_zigbee_transition_write_table_parse(R"({"WTable":[{"CID":8,"EPID":1,"AID":17,"AType":32,"Val":5}]})",
                                                         &w, &n));
    ASSERT_EQ(0, gw_zigbee_transition_write_table_parse(
                     R"({"WTable":[{"CID":8,"EPID":1,"AID":17,"AType":32,"Val":"0123456789abcdef01"}]})", &w, &n));
    EXPECT_STREQ("0123456789abcde", w[0].val);
    pal_free(w);
}

TEST_F(Hooks, CommandsDownAndReportsUp)
{
    Cmd cmd;
    std::vector<uint8_t> mem(sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data), 0);
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)mem.data();
    c->cid = (char *)kDev;
    c->dps_cnt = 1;
    c->dps[0].dpid = 1;
    c->dps[0].type = 0;
    c->dps[0].value.dp_bool = 1;
    void *pc = c;
    ASSERT_EQ(0, gw_zigbee_transition_dev_data_down(kDev, &pc, 1));
    std::vector<std::string> s = sent();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ("0006/2/01 ep 1>1 : ", s[0]);
    // The same as a group command: group 100 + GIndx 2 of DP 1.
    c->dtt_tp = DTT_SCT_MNC;
    c->mb_id = (char *)"100";
    ASSERT_EQ(0, gw_zigbee_transition_dev_data_down(kDev, &pc, 1));
    EXPECT_EQ((std::vector<std::string>{"0006/2/01 ep 1>1 g102 : "}), sent());
    c->dtt_tp = 0;
    c->dps[0].dpid = 2;
    c->dps[0].type = 1;
    c->dps[0].value.dp_value = 500;
    ASSERT_EQ(0, gw_zigbee_transition_dev_data_down(kDev, &pc, 1));
    s = sent();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(0u, s[0].find("0008/2/04 ep 1>1 : 7F")) << s[0];
    // A device without file: not handled.
    EXPECT_EQ(-1, gw_zigbee_transition_dev_data_down("00124b00ffffffff", &pc, 1));

    // Level 254 reported: DP 2 through the core's report.
    std::vector<uint8_t> p = hx("00 00 20 FE");
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 8; i++)
        m.eui64[7 - i] = (uint8_t)std::stoul(std::string(kDev + 2 * i, 2), nullptr, 16);
    m.cluster_id = 0x0008;
    m.src_endpoint = 1;
    m.cmd_type = 1;
    m.cmd_id = 0x0A;
    m.data = p.data();
    m.data_len = (uint16_t)p.size();
    // The hook answers what the gateway's report answers (this test gateway is not activated).
    gw_zigbee_transition_data_report(&m);
    EXPECT_EQ((std::vector<std::string>{"k0 2=1000"}), reports());
    m.cluster_id = 0x0005;
    EXPECT_EQ(-1, gw_zigbee_transition_data_report(&m));
    EXPECT_TRUE(LogCapture::has("dp engine dont support clusterID:0x0005"));
}

TEST_F(Hooks, DeleteInEngineeringModeKeepsTheFile)
{
    gw_mgr_set_engr_mode();
    EXPECT_EQ(0, gw_zigbee_transition_dev_del(kDev));
    EXPECT_TRUE(LogCapture::has("dp_engine engineer_mode not del file. " + std::string(kDev)));
    kora_engr_mode_clear();
    EXPECT_EQ(1, kora_dp_eng_file_exist(kFileKey));
}

// ---- special handlers ----

struct Up {
    std::vector<uint8_t> bytes;
    mt_data src;
    mt_obj_value val;
    mt_trans_dp dst;
    explicit Up(const std::string &hex) : bytes(hx(hex))
    {
        src = {bytes.data(), (int32_t)bytes.size()};
        memset(&val, 0, sizeof val);
        val.type = PROP_VALUE;
        dst = {&val, nullptr, MT_TRANS_DP_OBJ};
    }
    ~Up()
    {
        if (val.type == PROP_STR)
            pal_free(val.value.dp_str);
    }
};

struct Down {
    mt_obj_value val;
    mt_trans_dp src;
    mt_data dst;
    explicit Down(int32_t v)
    {
        memset(&val, 0, sizeof val);
        val.type = PROP_VALUE;
        val.value.dp_value = v;
        src = {&val, nullptr, MT_TRANS_DP_OBJ};
        dst = {nullptr, 0};
    }
    ~Down() { pal_free(dst.payload); }
    int byte() const { return dst.payload_len == 1 ? dst.payload[0] : -1; }
};

TEST(Special, HandlersWithoutOtherDps)
{
    const char *dev = "00124b00dddd0001"; // no DP records
    uint8_t id = 5;
    {
        // A colour never reported: hue and saturation 127 with the default brightness.
        Up u("7F 7F");
        ASSERT_EQ(0, dp_eng_special_func(2)(dev, &id, &u.src, &u.dst));
        EXPECT_EQ(PROP_STR, u.val.type);
        EXPECT_STREQ("00b401f403e8", u.val.value.dp_str);
    }
    struct Speed {
        int fn;
        uint8_t dpid;
        const char *payload;
        int rc;
        uint8_t out_dpid;
        int type;
        int32_t value;
    } speeds[] = {
        {8, 137, "00", 0, 102, PROP_BOOL, 0},  {8, 26, "00", 0, 104, PROP_BOOL, 0},  {8, 103, "00", 0, 102, PROP_BOOL, 0},
        {8, 9, "00", 0, 1, PROP_BOOL, 0},      {8, 26, "32", 0, 26, PROP_ENUM, 2},   {8, 9, "32", 0, 9, PROP_ENUM, 1},
        {8, 9, "43", 0, 9, PROP_ENUM, 2},      {8, 9, "65", 0, 9, PROP_VALUE, 0},    {8, 9, "01 02", -1, 9, PROP_VALUE, 0},
        {12, 137, "00", 0, 1, PROP_BOOL, 0},   {12, 9, "15", 0, 9, PROP_ENUM, 1},    {12, 9, "64", 0, 9, PROP_ENUM, 4},
        {11, 9, "00 00", 0, 9, PROP_ENUM, 0},  {11, 9, "00 01", 0, 9, PROP_ENUM, 2},
    };
    for (const Speed &c : speeds) {
        Up u(c.payload);
        uint8_t d = c.dpid;
        EXPECT_EQ(c.rc, dp_eng_special_func(c.fn)(dev, &d, &u.src, &u.dst)) << c.fn << " " << c.payload;
        EXPECT_EQ(c.out_dpid, d) << c.fn << " " << c.payload;
        EXPECT_EQ(c.type, u.val.type) << c.fn << " " << c.payload;
        EXPECT_EQ(c.value, u.val.value.dp_value) << c.fn << " " << c.payload;
    }
    // Down: off needs no other DP.
    struct Byte {
        int fn;
        uint8_t dpid;
        int32_t in;
        int rc, out;
    } bytes[] = {
        {9, 102, 0, 0, 0}, {9, 50, 1, 0, 33}, {10, 1, 0, 0, 0},  {10, 50, 1, -1, -1}, {13, 1, 0, 0, 0},
        {13, 7, 1, 0, 0},  {14, 1, 0, 0, 0},  {14, 7, 1, 0, 1},  {7, 101, 0, 0, 0},   {7, 9, 1, 0, 0},
        {7, 101, 1, -1, -1}, {15, 105, 1, -1, -1}, {15, 104, 1, -1, -1}, {9, 1, 1, -1, -1},
    };
    for (const Byte &c : bytes) {
        Down dn(c.in);
        uint8_t d = c.dpid;
        EXPECT_EQ(c.rc, dp_eng_special_func(c.fn)(dev, &d, &dn.src, &dn.dst)) << c.fn << " " << (int)c.dpid;
        EXPECT_EQ(c.out, dn.byte()) << c.fn << " " << (int)c.dpid;
    }
    Down dn(1);
    EXPECT_EQ(-1, dp_eng_special_func(16)(dev, &id, &dn.src, &dn.dst));
    EXPECT_TRUE(LogCapture::has("dp_engine: doorlock bridge not open"));
    EXPECT_EQ(-1, dp_eng_special_func(1)(nullptr, &id, &dn.src, &dn.dst));
    EXPECT_TRUE(LogCapture::has("INVALID PARAM"));
    EXPECT_EQ(nullptr, dp_eng_special_func(17));
}

// ---- engineering requests ----

std::vector<std::string> &engr_sent()
{
    static std::vector<std::string> v;
    return v;
}

TEST_F(Hooks, EngineeringRequestsOnlyInEngineeringMode)
{
    GW_ENGR_APP_EXT_CB file = gw_engr_app_ext_reqtype_find("engr_lua_dev_file_download");
    GW_ENGR_APP_EXT_CB ability = gw_engr_app_ext_reqtype_find("engr_get_lua_ability");
    GW_ENGR_APP_EXT_CB pids = gw_engr_app_ext_reqtype_find("engr_trd_pid_table");
    ASSERT_TRUE(file && ability && pids);
    gw_engr_app_set_clients_sender([](uint32_t, const char *t, uint32_t len) {
        engr_sent().push_back(std::string(t, len));
        return 0;
    });
    EXPECT_EQ(0, ability(R"({"data":{"reqType":"engr_get_lua_ability"}})"));
    ASSERT_EQ(1u, engr_sent().size());
    EXPECT_EQ(R"({"data":{"reqType":"engr_lua_ability","engineVer":"0.0.12"}})", engr_sent()[0]);
    EXPECT_EQ(-1, ability(R"({"data":{"reqType":"engr_get_lua"}})"));
    EXPECT_TRUE(LogCapture::has("request lua_eng_ver fail, reqType error, engr_get_lua."));
    EXPECT_EQ(-8, ability("not json"));
    EXPECT_EQ(-1, ability(R"({"data":{}})"));
    gw_engr_app_set_clients_sender(nullptr);

    mkdir(g_root->at("/data").c_str(), 0755);
    ASSERT_EQ(0, gw_matter_trans_file_init("/data/engr", 10));
    ASSERT_EQ(0, dp_eng_pid_table_init(100));
    const std::string req = R"({"data":{"reqType":"engr_lua_dev_file_download","fileName":"E_R_1.0.Z","fileSize":3,)"
                            R"("luaFileData":)";
    cJSON *js = cJSON_CreateString(dpt::fixture("min.json").c_str());
    std::string body = dpt::print(js);
    cJSON_Delete(js);
    const std::string pid_req = R"({"data":{"reqType":"engr_trd_pid_table","pidTable":[{"pidKey":"M_A","pid":"pa"},)"
                                R"({"pidKey":"M_B"}]}})";
    char out[17] = {0};
    // Out of engineering mode: refused, nothing stored.
    EXPECT_EQ(-1, file((req + body + "}}").c_str()));
    EXPECT_EQ(0, kora_dp_eng_file_exist("E_R_3"));
    EXPECT_EQ(-1, pids(pid_req.c_str()));
    uint32_t num = 9;
    ASSERT_EQ(0, rcd_entry_num_get(DP_ENG_PID_TABLE_NAME, &num));
    EXPECT_EQ(0u, num);
    gw_mgr_set_engr_mode();
    EXPECT_EQ(0, file((req + body + "}}").c_str())); // the size is only logged
    EXPECT_EQ(1, kora_dp_eng_file_exist("E_R_3"));
    std::string bad = R"({"data":{"reqType":"engr_lua_dev_file_download","fileName":"../E_R_1.0.Z","fileSize":3,)"
                      R"("luaFileData":"{}"}})";
    EXPECT_EQ(-1, file(bad.c_str()));
    EXPECT_EQ(0, pids(pid_req.c_str()));
    ASSERT_EQ(0, dp_eng_pid_get_by_key("M_A", out, sizeof out));
    EXPECT_STREQ("pa", out);
    ASSERT_EQ(0, rcd_entry_num_get(DP_ENG_PID_TABLE_NAME, &num));
    EXPECT_EQ(1u, num);
    kora_engr_mode_clear();
    gw_matter_trans_file_remove("E_R_3");
    dp_eng_pid_table_clear();
}

// ---- join of a device the core's tables do not know ----

std::vector<std::string> &pid_asks()
{
    static std::vector<std::string> v;
    return v;
}

TEST_F(Hooks, UnknownDeviceJoinAsksTheProductIdOperator)
{
    const Z3_PID_OPERATURE refuse = [](const char *manu, const char *model, char *, uint32_t size) {
        pid_asks().push_back(std::string(manu) + "/" + model + "/" + std::to_string(size));
        return -1;
    };
    ASSERT_EQ(0, kora_z3_lua_mgr_set_pid_operature(&refuse));
    z3_dev_join_info j;
    memset(&j, 0, sizeof j);
    snprintf(j.EuiStr, sizeof j.EuiStr, "00124b00eeee0001");
    snprintf(j.manuName, sizeof j.manuName, "SimTrans");
    snprintf(j.modeId, sizeof j.modeId, "tr-dimmer");
    j.ucEndNum = 1;
    j.endpoint[0] = 1;
    j.profileId[0] = 0x0104;
    j.devid[0] = 0x0101;
    kora_z3_dev_join_handle((const uint8_t *)&j, sizeof j);
    EXPECT_EQ((std::vector<std::string>{"SimTrans/tr-dimmer/17"}), pid_asks());
    EXPECT_TRUE(LogCapture::has("Get pid from local and cloud fail."));
    const Z3_PID_OPERATURE table = dp_eng_pid_get_by_manu_model;
    ASSERT_EQ(0, kora_z3_lua_mgr_set_pid_operature(&table));
}

} // namespace

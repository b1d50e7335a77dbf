// Data points to mesh messages and back, and their query messages, over real sub-device records:
// lights, switches and vendor devices by their class word.
#include "dp_control.h"
#include "dp_get.h"
#include "gw_cntl.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "mesh_port_peer.h"
#include "pal_mesh_prov.h"
#include "pal_wake.h"
#include "subdev_cloud_double.h"
#include "subdev_http.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_sigmesh.h"
#include "mesh_dev_time_sync.h"
#include "uni_time.h"
#include "kora_mesh_utils.h"
#include "subdev_test_util.h"

#include <string.h>

#include <string>
#include <vector>

using namespace sdt;

namespace {

constexpr uint16_t LIGHT = 0x1015;  // standard scheme, light, pk_type bits 12-13 = 1
constexpr uint16_t SWITCH = 0x1020; // standard scheme, switch
constexpr uint16_t VENDOR = 0x0015; // vendor data only

class MeshDp : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        ASSERT_EQ(0, subdev_core_init());
        add("0008", LIGHT);
        add("0200", SWITCH);
        add("0300", VENDOR);
        add("0310", 0x3015); // bits 12-13 = 3: also a standard light
    }
    void TearDown() override
    {
        subdev_core_deinit();
        StoreFixture::TearDown();
    }
    void add(const char *id, uint16_t pk_type, uint16_t ext = 0)
    {
        subdev_dev_if r = rec(id, "sch1", 1);
        r.sub_tp = 0;
        r.uddd = (uint32_t)((pk_type & 0xFF) << 8 | pk_type >> 8);
        r.uddd2 = (uint32_t)((ext & 0xFF) << 8 | ext >> 8);
        subdev_node *n = nullptr;
        ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n)) << id;
    }
};

mesh_dp_item item(uint8_t dp, uint8_t type, uint32_t v)
{
    mesh_dp_item it = {};
    it.dp_id = dp;
    it.type = type;
    it.len = type == MESH_DP_VALUE ? 4 : 1;
    it.value.u = v;
    return it;
}

mesh_dp_item text(uint8_t dp, uint8_t type, const char *t)
{
    mesh_dp_item it = {};
    it.dp_id = dp;
    it.type = type;
    it.len = (uint8_t)strlen(t);
    it.value.p = (const uint8_t *)t;
    return it;
}

struct Built {
    int rt;
    uint16_t dst;
    mesh_model_msg msg;
    std::vector<uint8_t> body() const { return std::vector<uint8_t>(msg.payload, msg.payload + msg.len); }
};

Built build(uint16_t dst, uint16_t pk, const mesh_dp_item &it)
{
    Built b;
    memset(&b.msg, 0, sizeof(b.msg));
    b.dst = dst;
    b.rt = dp_control_dp2mesh_convert(&b.dst, pk, &it, &b.msg);
    return b;
}

mesh_model_msg rx(uint32_t opcode, std::vector<uint8_t> p)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.opcode = opcode;
    m.model_id = mesh_hal_opcode_to_model(opcode);
    m.len = (uint16_t)p.size();
    if (!p.empty())
        memcpy(m.payload, p.data(), p.size());
    return m;
}

struct Dp {
    int id, type;
    uint32_t v;
    std::string s;
    bool operator==(const Dp &o) const { return id == o.id && type == o.type && v == o.v && s == o.s; }
};

std::ostream &operator<<(std::ostream &os, const Dp &d) { return os << d.id << "/" << d.type << "/" << d.v << "/" << d.s; }

std::vector<Dp> to_dps(uint16_t src, const mesh_model_msg &m, int *rt)
{
    mesh_dp_node *list = nullptr;
    *rt = dp_control_mesh2dp_convert(src, &list, &m);
    std::vector<Dp> out;
    for (mesh_dp_node *n = list; n; n = n->next) {
        bool bytes = n->type == MESH_DP_STRING || n->type == MESH_DP_RAW;
        out.push_back({n->dp_id, n->type, bytes ? 0u : n->value.u,
                       bytes ? std::string((const char *)n->value.p, n->len) : std::string()});
    }
    dp_control_node_list_free(&list);
    return out;
}

} // namespace

TEST_F(MeshDp, DpToMessageTable)
{
    struct {
        uint16_t dst, pk;
        mesh_dp_item it;
        uint32_t model, opcode;
        uint16_t out_dst;
        std::vector<int> body; // -1: the transaction id
    } rows[] = {
        {0x0008, LIGHT, item(1, MESH_DP_BOOL, 1), 0x1000, 0x8202, 0x0008, {0x01, -1}},
        {0x0008, LIGHT, item(3, MESH_DP_VALUE, 500), 0x1300, 0x824C, 0x0008, {0x00, 0x80, -1}},
        {0x0008, LIGHT, item(3, MESH_DP_VALUE, 0), 0x1300, 0x824C, 0x0008, {0x00, 0x00, -1}},
        {0x0008, LIGHT, item(3, MESH_DP_VALUE, 1000), 0x1300, 0x824C, 0x0008, {0xFF, 0xFF, -1}},
        {0x0008, LIGHT, item(4, MESH_DP_VALUE, 1000), 0x1306, 0x8264, 0x0008, {0x20, 0x4E, 0, 0, -1}},
        {0x0008, LIGHT, item(4, MESH_DP_VALUE, 0), 0x1306, 0x8264, 0x0008, {0x20, 0x03, 0, 0, -1}},
        {0x0008, LIGHT, item(2, MESH_DP_ENUM, 1), MESH_MODEL_VENDOR, 0xC9D007, 0x0008, {0x01}},
        {0xC001, LIGHT, item(1, MESH_DP_BOOL, 0), 0x1000, 0x8203, 0xC001, {0x00, -1}},
        {0xC001, LIGHT, item(3, MESH_DP_VALUE, 1000), 0x1300, 0x824D, 0xC001, {0xFF, 0xFF, -1}},
        {0xC001, LIGHT, item(2, MESH_DP_ENUM, 1), MESH_MODEL_VENDOR, 0xCAD007, 0xC001, {0x01}},
        {0x0200, SWITCH, item(3, MESH_DP_BOOL, 1), 0x1000, 0x8202, 0x0202, {0x01, -1}},
        {0x0200, SWITCH, item(1, MESH_DP_BOOL, 1), 0x1000, 0x8202, 0x0200, {0x01, -1}},
        {0x0300, VENDOR, item(1, MESH_DP_VALUE, 0x01020304), MESH_MODEL_VENDOR, 0xC9D007, 0x0300,
         {0x01, 1, 2, 1, 2, 3, 4}},
        // A light's DP without a row and a switch's DP outside 1-6 go out as vendor DP data.
        {0x0008, LIGHT, item(7, MESH_DP_BOOL, 1), MESH_MODEL_VENDOR, 0xC9D007, 0x0008, {0x01, 7, 1, 1}},
        {0x0200, SWITCH, item(9, MESH_DP_ENUM, 2), MESH_MODEL_VENDOR, 0xC9D007, 0x0200, {0x01, 9, 4, 2}},
        {0xC002, VENDOR, item(1, MESH_DP_BOOL, 1), MESH_MODEL_VENDOR, 0xCAD007, 0xC002, {0x01, 1, 1, 1}},
    };
    for (auto &r : rows) {
        uint8_t tid = dp_control_tid_peek();
        Built b = build(r.dst, r.pk, r.it);
        ASSERT_EQ(b.rt, 0) << (int)r.it.dp_id;
        EXPECT_EQ(b.msg.model_id, r.model) << (int)r.it.dp_id;
        EXPECT_EQ(b.msg.opcode, r.opcode) << (int)r.it.dp_id;
        EXPECT_EQ(b.dst, r.out_dst) << (int)r.it.dp_id;
        std::vector<uint8_t> want;
        for (int v : r.body)
            want.push_back(v < 0 ? tid : (uint8_t)v);
        EXPECT_EQ(b.body(), want) << (int)r.it.dp_id << " to " << std::hex << r.dst;
    }
}

TEST_F(MeshDp, TransactionIdSharedAndWrapping)
{
    uint8_t first = dp_control_tid_peek();
    for (int i = 0; i < 256; i++) {
        Built b = build(0x0008, LIGHT, item(i % 2 ? 1 : 3, i % 2 ? MESH_DP_BOOL : MESH_DP_VALUE, 1));
        ASSERT_EQ(b.msg.payload[b.msg.len - 1], (uint8_t)(first + i));
    }
    EXPECT_EQ(dp_control_tid_peek(), first); // back round
    // Vendor writes take no transaction id.
    build(0x0008, LIGHT, item(2, MESH_DP_ENUM, 1));
    EXPECT_EQ(dp_control_tid_peek(), first);
}

TEST_F(MeshDp, ColourSceneAndMusic)
{
    Built c = build(0x0008, LIGHT, text(5, MESH_DP_STRING, "000003e803e8"));
    ASSERT_EQ(c.rt, 0);
    EXPECT_EQ(c.msg.opcode, 0x8276u);
    std::vector<uint8_t> body = c.body();
    ASSERT_EQ(body.size(), 7u);
    EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 6),
              std::vector<uint8_t>({0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}));
    Built z = build(0x0008, LIGHT, text(5, MESH_DP_STRING, "00b403e80000"));
    ASSERT_EQ(z.rt, 0);
    EXPECT_EQ(z.msg.payload[0] | z.msg.payload[1] << 8, 0); // lightness 0
    EXPECT_EQ(z.msg.payload[4] | z.msg.payload[5] << 8, 0); // saturation 0
    EXPECT_EQ(build(0x0008, LIGHT, text(5, MESH_DP_STRING, "000003e803e")).rt, 1); // 11 characters
    EXPECT_EQ(build(0x0008, LIGHT, item(1, MESH_DP_VALUE, 1)).rt, 1);               // on/off needs a bool

    Built s = build(0x0008, LIGHT, text(6, MESH_DP_STRING, "0e64640000f003e803e800000000"));
    ASSERT_EQ(s.rt, 0);
    EXPECT_EQ(s.msg.opcode, 0xC9D007u);
    EXPECT_EQ(s.body(), std::vector<uint8_t>({0x01, 6, 3, 6, 0xE0, 0x64, 0x8F, 0xF0, 0xE8, 0xE8}));

    Built m = build(0x0008, LIGHT, text(8, MESH_DP_STRING, "1016803e80200"));
    ASSERT_EQ(m.rt, 0);
    EXPECT_EQ(m.msg.opcode, 0xCAD007u); // never answered
    EXPECT_EQ(m.body(), std::vector<uint8_t>({0x01, 8, 3, 4, 0xCE, 0x68, 0xE8, 0x00}));
    EXPECT_EQ(build(0x0008, LIGHT, text(8, MESH_DP_STRING, "10168")).rt, 1); // short music text
}

TEST_F(MeshDp, LongValuesRefused)
{
    std::string ok(251, 'a'), over(252, 'a');
    Built a = build(0x0300, VENDOR, text(9, MESH_DP_RAW, ok.c_str()));
    ASSERT_EQ(a.rt, 0);
    EXPECT_EQ(a.msg.len, 255);
    EXPECT_EQ(build(0x0300, VENDOR, text(9, MESH_DP_RAW, over.c_str())).rt, 1);
    EXPECT_EQ(build(0x0300, VENDOR, text(9, MESH_DP_STRING, over.c_str())).rt, 1);
}

TEST_F(MeshDp, MessageToDpTable)
{
    struct {
        uint16_t src;
        mesh_model_msg m;
        int rt;
        std::vector<Dp> dps;
    } rows[] = {
        {0x0008, rx(0x8204, {0x01}), 0, {{1, MESH_DP_BOOL, 1, ""}}},
        {0x0008, rx(0x824E, {0xFF, 0xFF}), 0, {{3, MESH_DP_VALUE, 1000, ""}}},
        {0x0008, rx(0x8266, {0xBC, 0x02, 0, 0}), 0, {{4, MESH_DP_VALUE, 0, ""}}},    // 700 K
        {0x0008, rx(0x8266, {0xA8, 0x61, 0, 0}), 0, {{4, MESH_DP_VALUE, 1000, ""}}}, // 25000 K
        {0x0008, rx(0x8278, {0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF}), 0, {{5, MESH_DP_STRING, 0, "000003e803e8"}}},
        {0x0008, rx(0xCDD007, {0x02}), 0, {{2, MESH_DP_ENUM, 2, ""}}},
        {0x0008, rx(0xCDD007, {0x01, 6, 3, 6, 0xE0, 0x64, 0x8F, 0xF0, 0xE8, 0xE8, 9, 1, 1}), 0,
         {{6, MESH_DP_STRING, 0, "0e64640000f003e803e800000000"}, {9, MESH_DP_BOOL, 1, ""}}},
        {0x0311, rx(0x8204, {0x00}), 0, {{1, MESH_DP_BOOL, 0, ""}}},
        // Element 3 of the switch reports DP 4.
        {0x0203, rx(0x8204, {0x01}), 0, {{4, MESH_DP_BOOL, 1, ""}}},
        {0x0300, rx(0xCDD007, {0x01, 1, 2, 0, 0, 1, 0x2C}), 0, {{1, MESH_DP_VALUE, 300, ""}}},
        // Unknown source, an empty or wrong vendor payload, a status without its bytes.
        {0x0400, rx(0x8204, {0x01}), 1, {}},
        {0x0300, rx(0xCDD007, {}), 1, {}},
        {0x0300, rx(0xCDD007, {0x02, 1, 1, 1}), 1, {}},
        {0x0203, rx(0x8204, {}), 1, {}},
        {0x0008, rx(0x824E, {0xFF}), 1, {}},
    };
    for (auto &r : rows) {
        int rt = -1;
        std::vector<Dp> got = to_dps(r.src, r.m, &rt);
        EXPECT_EQ(rt, r.rt) << std::hex << r.src << " " << r.m.opcode;
        EXPECT_EQ(got, r.dps) << std::hex << r.src << " " << r.m.opcode;
    }
}

TEST_F(MeshDp, ClassWords)
{
    add("0500", 0x1234, 0x0800);
    uint16_t ext = 0xEEEE;
    EXPECT_EQ(mesh_adapter_pk_type_get(0x0500, &ext), 0x1234);
    EXPECT_EQ(ext, 0x0800);
    ext = 0xEEEE;
    EXPECT_EQ(mesh_adapter_pk_type_get(0x0501, &ext), 0xFFFF); // not masked: no such id
    EXPECT_EQ(ext, 0xEEEE);
}

TEST_F(MeshDp, QueryMessagesByClass)
{
    add("0600", 0x0025); // bits 12-13 = 0: vendor queries only
    add("0700", 0x1035); // standard scheme, category 3: no query
    struct {
        uint16_t addr;
        uint8_t dp;
        int rt;
        uint16_t out_addr;
        uint32_t model, opcode;
        std::vector<uint8_t> body;
    } rows[] = {
        {0x0008, 1, 0, 0x0008, 0x1000, 0x8201, {}},
        {0x0008, 2, 0, 0x0008, MESH_MODEL_VENDOR, 0xCCD007, {0x01, 0x01, 0x02}},
        {0x0008, 3, 0, 0x0008, 0x1300, 0x824B, {}},
        {0x0008, 4, 0, 0x0008, 0x1306, 0x8261, {}},
        {0x0008, 5, 0, 0x0008, 0x1307, 0x826D, {}},
        {0x0311, 4, 0, 0x0311, 0x1306, 0x8261, {}},
        {0x0200, 3, 0, 0x0202, 0x1000, 0x8201, {}},
        {0x0200, 7, 0, 0x0200, MESH_MODEL_VENDOR, 0xCCD007, {0x01, 0x01, 0x07}},
        {0x0600, 1, 0, 0x0600, MESH_MODEL_VENDOR, 0xCCD007, {0x01, 0x01, 0x01}},
        {0x0300, 3, 0, 0x0300, MESH_MODEL_VENDOR, 0xCCD007, {0x01, 0x01, 0x03}},
        {0x0700, 1, 1, 0x0700, 0, 0, {}},
        {0x0900, 1, 1, 0x0900, 0, 0, {}}, // no sub-device
    };
    for (auto &r : rows) {
        mesh_model_msg m;
        memset(&m, 0, sizeof(m));
        uint16_t a = r.addr;
        ASSERT_EQ(dp_get_msg_build(&a, r.dp, &m), r.rt) << std::hex << r.addr << " dp " << (int)r.dp;
        EXPECT_EQ(a, r.out_addr);
        if (r.rt)
            continue;
        EXPECT_EQ(m.model_id, r.model);
        EXPECT_EQ(m.opcode, r.opcode);
        EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.len), r.body);
    }
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    uint8_t ids[] = {1, 2};
    ASSERT_EQ(dp_get_vendor_multi_msg_init(&m, 0x05, ids, 2), 0);
    EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.len), std::vector<uint8_t>({0x05, 0x02, 0x01, 0x02}));
    std::vector<uint8_t> many(254, 1);
    EXPECT_EQ(dp_get_vendor_multi_msg_init(&m, 0x05, many.data(), 254), -1);
    ASSERT_EQ(dp_get_attr_msg_init(&m), 0);
    EXPECT_EQ(m.opcode, 0xCCD007u);
    EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.len), std::vector<uint8_t>({0x80, 0x00}));
}

TEST_F(MeshDp, LowPowerAndWords)
{
    struct {
        uint16_t pk;
        int lp;
    } rule[] = {{0x0040, 1}, {0x0050, 1}, {0x0060, 1}, {0x0070, 0}, {0x0400, 1},
                {0x0800, 1}, {0xFFFF, 1}, {0x1015, 0}, {0x1815, 1}};
    for (auto &r : rule)
        EXPECT_EQ(mesh_dev_is_low_power(r.pk) != 0, r.lp != 0) << std::hex << r.pk;
    add("0800", 0x1815, 0x0800);
    int lp = -1, strong = -1;
    EXPECT_EQ(mesh_adapter_low_power_get("0800", &lp, &strong), 1);
    EXPECT_EQ(lp, 1);
    EXPECT_EQ(strong, 1);
    EXPECT_EQ(mesh_adapter_low_power_get("0008", &lp, &strong), 0);
    EXPECT_EQ(strong, 0);
    // No sub-device: 0xFFFF has bit 10, so low power, but no stronger sending.
    EXPECT_EQ(mesh_adapter_low_power_get("0900", &lp, &strong), 1);
    EXPECT_EQ(strong, 0);
    uint16_t pk = 0, ext = 0;
    EXPECT_EQ(mesh_adapter_dev_words_get(0x0800, &pk, &ext), 0);
    EXPECT_EQ(pk, 0x1815);
    EXPECT_EQ(ext, 0x0800);
    EXPECT_EQ(mesh_adapter_dev_words_get(0x0900, &pk, &ext), -1);
    EXPECT_EQ(mesh_adapter_dev_words_get(0x0800, nullptr, &ext), -2);
}

TEST(MeshTime, ZoneCodes)
{
    struct {
        int32_t z;
        int16_t code;
    } rows[] = {{8 * 3600, 800}, {5 * 3600 + 1800, 550}, {-(3 * 3600 + 1800), -350}, {0, 0}, {5 * 3600 + 2700, 575}};
    for (auto &r : rows)
        EXPECT_EQ(mesh_dev_time_zone_code(r.z), r.code) << r.z;
}

TEST(MeshTime, RequestAndAnswer)
{
    struct {
        std::vector<uint8_t> p;
        uint32_t opcode;
        int is;
    } rows[] = {{{0x02, 0x01, 0x00}, 0xCDD007, 1},
                {{0x02, 0x01, 0x00, 0x00}, 0xCDD007, 0}, // 4 bytes: ignored
                {{0x02, 0x02, 0x00}, 0xCDD007, 0},
                {{0x02, 0x01, 0x00}, 0xCAD007, 0},
                {{0x02, 0x01}, 0xCDD007, 0}};
    for (auto &r : rows) {
        mesh_model_msg m;
        memset(&m, 0, sizeof(m));
        m.opcode = r.opcode;
        m.len = (uint16_t)r.p.size();
        memcpy(m.payload, r.p.data(), r.p.size());
        EXPECT_EQ(mesh_dev_time_req_is(&m), r.is) << r.p.size();
    }
    EXPECT_EQ(mesh_dev_time_req_is(nullptr), 0);

    uint8_t out[MESH_TIME_ANSWER_LEN];
    // Nothing in this process has synchronised the time yet: the answer is still sent, empty.
    ASSERT_NE(uni_time_check_status(), 0);
    mesh_dev_time_answer_build(out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 13), std::vector<uint8_t>({0x02, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(uni_set_time_zone_seconds(5 * 3600 + 1800), 0);
    ASSERT_EQ(uni_time_set(1700000000, UNI_TIME_SRC_SYNC), 0);
    ASSERT_EQ(uni_time_check_status(), 0);
    ASSERT_EQ(uni_time_zone_check_status(), 0);
    mesh_dev_time_answer_build(out);
    uint32_t t = kora_mesh_be32_get(out + 3);
    EXPECT_GE(t, 1700000000u);
    EXPECT_LE(t, 1700000005u);
    EXPECT_EQ(out[0], 0x02);
    EXPECT_EQ(out[1], 0x0B);
    EXPECT_EQ(out[2], 0x06);
    EXPECT_EQ(out[7], 0x02);
    EXPECT_EQ(out[8], 0x26);
    EXPECT_EQ(std::vector<uint8_t>(out + 9, out + 13), std::vector<uint8_t>(4, 0));
}

TEST(MeshAckFilter, RepeatsWithinTenSeconds)
{
    drive_clock();
    EXPECT_EQ(dp_control_ack_filter(0x0100, 7), 0);
    EXPECT_EQ(dp_control_ack_filter(0x0100, 7), -1);
    advance_s(10);
    EXPECT_EQ(dp_control_ack_filter(0x0100, 7), -1); // 10 s still counts
    clock_ms() += 1;
    EXPECT_EQ(dp_control_ack_filter(0x0100, 7), 0);
    EXPECT_EQ(dp_control_ack_filter(0x0100, 8), 0); // another sequence renews the entry
    EXPECT_EQ(dp_control_ack_filter(0x0100, 8), -1);
    EXPECT_EQ(dp_control_ack_filter(0x0100, 7), 0);

    // 20 more sources: the entry written first (0x0100) is overwritten by the 21st.
    for (uint16_t a = 0; a < 20; a++)
        EXPECT_EQ(dp_control_ack_filter((uint16_t)(0x1000 + 8 * a), 1), 0);
    EXPECT_EQ(dp_control_ack_filter(0x0100, 7), 0);
    EXPECT_EQ(dp_control_ack_filter(0x1008, 1), -1); // still held
}

// ---- the mesh manager's identity and addresses ----

namespace {

const char *kNetKey = "00112233445566778899aabbccddeeff";
const char *kAppKey = "ffeeddccbbaa99887766554433221100";

class MeshMgmt : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        kora_iot_get_gw_actv()->cloud_cap = 0x8000;
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        kora_iot_get_gw_actv()->cloud_cap = 0;
        StoreFixture::TearDown();
    }
    void net_set()
    {
        subdev_sigmesh_net_info n = {};
        strcpy(n.net_key, kNetKey);
        strcpy(n.app_key, kAppKey);
        n.node_id = 0x7F01;
        ASSERT_EQ(0, kora_iot_sigmesh_set_net_info(&n));
    }
    std::string source_kv()
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        if (wd_common_read(KORA_MESH_SOURCE_KEY, &d, &n) != 0)
            return "<none>";
        std::string v((const char *)d, n);
        wd_common_free(d);
        return v;
    }
    std::string batch(int first, int n)
    {
        std::string s = "[";
        for (int i = 0; i < n; i++)
            s += (i ? "," : "") + std::to_string(first + 8 * i);
        return s + "]";
    }
};

} // namespace

TEST_F(MeshMgmt, LocalInfoNeedsNetworkAndSource)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    mesh_local_info info;
    EXPECT_EQ(kora_gw_mesh_local_info_get(nullptr), -2);
    EXPECT_NE(kora_gw_mesh_local_info_get(&info), 0); // no mesh network yet
    net_set();
    // No "mesh_source" and no cloud answer: fails, nothing stored.
    EXPECT_NE(kora_gw_mesh_local_info_get(&info), 0);
    EXPECT_EQ(source_kv(), "<none>");

    CloudDouble::get().answer("kora.device.sig.mesh.source.id.alloc", 0, "32770");
    ASSERT_EQ(kora_gw_mesh_local_info_get(&info), 0);
    EXPECT_EQ(info.src_addr, 0x8002);
    EXPECT_EQ(info.net_key[0], 0x00);
    EXPECT_EQ(info.net_key[15], 0xFF);
    EXPECT_EQ(info.app_key[0], 0xFF);
    EXPECT_EQ(source_kv(), std::string("32770\0", 6)); // decimal text and its NUL
    // One failed try before, then the source and the temporary address.
    EXPECT_EQ(CloudDouble::get().calls("kora.device.sig.mesh.source.id.alloc").size(), 3u);

    // Later reads take the stored address without the cloud.
    CloudDouble::get().answer("kora.device.sig.mesh.source.id.alloc", -5);
    ASSERT_EQ(kora_gw_mesh_local_info_get(&info), 0);
    EXPECT_EQ(info.src_addr, 0x8002);
    EXPECT_EQ(kora_gw_mesh_is_local_addr("8002"), 1);
    EXPECT_EQ(kora_gw_mesh_is_local_addr("8003"), 0);
    EXPECT_EQ(kora_gw_mesh_is_local_addr("80g2"), 0);

    // State 2 forgets it; another state only logs.
    kora_gw_mesh_gw_stat_notify(1);
    EXPECT_NE(source_kv(), "<none>");
    kora_gw_mesh_gw_stat_notify(2);
    EXPECT_EQ(source_kv(), "<none>");
    EXPECT_NE(kora_gw_mesh_local_info_get(&info), 0);
    EXPECT_TRUE(log.has("read mesh src addr err"));
    EXPECT_FALSE(log.has(kNetKey));
    EXPECT_FALSE(log.has(kAppKey));
    EXPECT_FALSE(log.has("00 11 22 33"));
}

TEST_F(MeshMgmt, AddressesFromBatches)
{
    uint16_t a = 0;
    EXPECT_EQ(kora_gw_mesh_node_addr_alloc(nullptr), -2);
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0100, 20));
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(kora_gw_mesh_node_addr_alloc(&a), 0) << i;
        EXPECT_EQ(a, 0x0100 + 8 * i);
    }
    EXPECT_EQ(CloudDouble::get().calls("kora.device.sig.mesh.node.alloc.batch").size(), 1u);
    // The 21st refills; a refill of 5 hands out those 5 before the next refill.
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0400, 5));
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(kora_gw_mesh_node_addr_alloc(&a), 0) << i;
        EXPECT_EQ(a, 0x0400 + 8 * i);
    }
    EXPECT_EQ(CloudDouble::get().calls("kora.device.sig.mesh.node.alloc.batch").size(), 2u);
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0500, 1));
    ASSERT_EQ(kora_gw_mesh_node_addr_alloc(&a), 0);
    EXPECT_EQ(a, 0x0500);
    EXPECT_EQ(CloudDouble::get().calls("kora.device.sig.mesh.node.alloc.batch").size(), 3u);

    // Every offered address already used by a sub-device: -9, never an address outside the batch.
    subdev_dev_if r = rec("0600", "sch1", 1);
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n));
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, "[1536]");
    a = 0xEEEE;
    EXPECT_EQ(kora_gw_mesh_node_addr_alloc(&a), -9);
    EXPECT_EQ(a, 0xEEEE);
    EXPECT_EQ(kora_gw_mesh_node_addr_alloc(&a), -9); // tries again, no stale address

    // Without the cloud: -916.
    fx::set_nw_status(1);
    EXPECT_EQ(kora_gw_mesh_node_addr_alloc(&a), -916);
}

TEST_F(MeshMgmt, NetworkConfigurationRetried15sApart)
{
    using mesh_peer::Peer;
    Peer::get().reset();
    const std::string src_api = "kora.device.sig.mesh.source.id.alloc";
    uint8_t key[16];
    EXPECT_EQ(pal_mesh_prov_app_key_get(key), -6);
    EXPECT_EQ(pal_mesh_prov_app_key_get(nullptr), -2);
    uni_time_set(1700000000, UNI_TIME_SRC_LOCAL);
    net_set();
    EXPECT_EQ(kora_gw_mesh_mgr_wait_ms(), 0u) << "the first attempt is due at once";
    kora_gw_mesh_net_config_try(); // first pass: at once, fails without mesh_source and cloud
    EXPECT_EQ(CloudDouble::get().calls(src_api).size(), 1u);
    // Between attempts "mesh_mgr" waits for the next one, not 200 ms a pass.
    EXPECT_EQ(kora_gw_mesh_mgr_wait_ms(), 15000u);
    advance_s(14);
    kora_gw_mesh_net_config_try();
    EXPECT_EQ(CloudDouble::get().calls(src_api).size(), 1u);
    EXPECT_EQ(kora_gw_mesh_mgr_wait_ms(), 1000u);
    advance_s(1);
    kora_gw_mesh_net_config_try(); // 15 s later
    EXPECT_EQ(CloudDouble::get().calls(src_api).size(), 2u);
    EXPECT_TRUE(Peer::get().calls("info").empty());
    EXPECT_EQ(kora_gw_mesh_net_configured(), 0);

    // The clock went back: only noted; the next try is 15 s from there.
    uni_time_set(1600000000, UNI_TIME_SRC_LOCAL);
    kora_gw_mesh_net_config_try();
    EXPECT_EQ(CloudDouble::get().calls(src_api).size(), 2u);
    EXPECT_EQ(kora_gw_mesh_mgr_wait_ms(), 15000u);
    CloudDouble::get().answer(src_api, 0, "32770");
    advance_s(10);
    kora_gw_mesh_net_config_try();
    EXPECT_TRUE(Peer::get().calls("info").empty());
    advance_s(5);
    kora_gw_mesh_net_config_try();
    std::vector<mesh_peer::Call> info = Peer::get().calls("info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].addr, 0x8002);
    ASSERT_EQ(info[0].key.size(), 32u);
    EXPECT_EQ(info[0].key[1], 0x11);
    EXPECT_EQ(info[0].key[16], 0xFF);
    EXPECT_EQ(kora_gw_mesh_net_configured(), 1);
    EXPECT_EQ(kora_gw_mesh_mgr_wait_ms(), PAL_WAKE_FOREVER) << "configured and nothing to watch";
    ASSERT_EQ(pal_mesh_prov_app_key_get(key), 0); // the provisioner keeps the application key
    EXPECT_EQ(key[0], 0xFF);
    EXPECT_EQ(key[15], 0x00);
    advance_s(60);
    kora_gw_mesh_net_config_try(); // configured for the rest of the run
    EXPECT_EQ(Peer::get().calls("info").size(), 1u);
}

TEST_F(MeshMgmt, UnbindByMac)
{
    struct {
        const char *id;
        uint8_t tp, sub_tp;
    } devs[] = {{"0100", 1, 0}, {"ble00001", 1, 1}, {"zb000001", 10, 0}};
    for (auto &d : devs) {
        subdev_dev_if r = rec(d.id, "sch1", d.tp);
        r.sub_tp = d.sub_tp;
        strcpy(r.sm_mac, "DC234D001122");
        subdev_node *n = nullptr;
        ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n)) << d.id;
    }
    CloudDouble::get().answer(SUBDEV_API_UNBIND, 0);
    EXPECT_EQ(kora_gw_mesh_dev_unbind_by_mac("dc234d009999"), 0);
    EXPECT_TRUE(CloudDouble::get().calls(SUBDEV_API_UNBIND).empty());
    EXPECT_EQ(kora_gw_mesh_dev_unbind_by_mac("dc234d001122"), 0);
    ASSERT_EQ(CloudDouble::get().calls(SUBDEV_API_UNBIND).size(), 1u);
    EXPECT_EQ(CloudDouble::get().calls(SUBDEV_API_UNBIND)[0].body, "{\"nodeId\":\"0100\"}");
    EXPECT_EQ(kora_iot_is_subdev_exist("0100"), 0);
    EXPECT_EQ(kora_iot_is_subdev_exist("ble00001"), 1);
    EXPECT_EQ(kora_iot_is_subdev_exist("zb000001"), 1);
    EXPECT_EQ(kora_gw_mesh_dev_unbind_by_mac(nullptr), 0);
}

// ---- the mesh services at work: manager, commands, reports, queries, state ----

#include "dp_control.h"
#include "gw_cloud_post.h"
#include "kora_gw_base_event.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_mesh_ops.h"
#include "kora_gw_mesh_dev.h"
#include "kora_iot_dispatch.h"
#include "mesh_attr_proc.h"
#include "mesh_ll_protocol.h"
#include "mesh_reliable.h"
#include "online_state.h"
#include "pal_sw_timer.h"
#include "smart_frame.h"
#include "subdev_hb_ol.h"
#include "thread_pool.h"
#include "upload_notification.h"

#include <set>
#include <thread>

namespace {

using mesh_peer::Call;
using mesh_peer::Node;
using mesh_peer::Peer;

constexpr uint16_t L_ADDR = 0x0100;  // a standard light
constexpr uint16_t SW_ADDR = 0x0200; // a 3-gang switch
constexpr uint16_t V_ADDR = 0x0300;  // a vendor device
constexpr uint16_t SL_ADDR = 0x0400; // a light with pk_type bit 11
constexpr uint16_t SQ_ADDR = 0x0500; // a vendor device with uddd_ext bit 11 (sequenced writes, attributes)
const char *kDevKey = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

struct Rept {
    std::string id;
    int dp, type;
    uint32_t v;
    std::string s;
    bool force, raw;
};
std::mutex g_rmu;
std::vector<Rept> g_repts;

int on_obj_report(const dp_rept_cb_data *d)
{
    if (d->rept_type != DP_REPT_OBJ)
        return 0;
    const obj_dp_rept *r = (const obj_dp_rept *)d->rept;
    std::lock_guard<std::mutex> g(g_rmu);
    for (uint32_t i = 0; i < r->dps_cnt; i++) {
        const obj_dp_data &o = r->dps[i];
        bool str = o.type == PROP_STR;
        g_repts.push_back({r->dev_id ? r->dev_id : "", o.dpid, o.type, str ? 0u : (uint32_t)o.value.dp_value,
                           str && o.value.dp_str ? o.value.dp_str : "", r->force_send != 0, false});
    }
    return 0;
}

int on_raw_report(const char *id, uint8_t dp, const uint8_t *data, uint32_t len, uint32_t, uint32_t, const char *)
{
    std::lock_guard<std::mutex> g(g_rmu);
    g_repts.push_back({id, dp, 0, 0, std::string((const char *)data, len), false, true});
    return 0;
}

std::vector<Rept> repts()
{
    std::lock_guard<std::mutex> g(g_rmu);
    return g_repts;
}

std::vector<std::string> g_cloud_apis, g_cloud_bodies;
int cloud_sender(const gw_cloud_req *req, cJSON **result)
{
    g_cloud_apis.push_back(req->api ? req->api : "");
    g_cloud_bodies.push_back(req->body ? req->body : "");
    if (result)
        *result = nullptr;
    return 0;
}

std::vector<std::pair<std::string, int>> g_binds;
void on_bind(int kind, const char *id, int result)
{
    EXPECT_EQ(kind, 0);
    g_binds.push_back({id, result});
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> g_grp_status;
void on_grp_status(uint16_t src, const mesh_model_msg *m)
{
    g_grp_status.push_back({src, std::vector<uint8_t>(m->payload, m->payload + m->len)});
}

mesh_model_msg rec(uint32_t opcode, uint16_t src, std::vector<uint8_t> p)
{
    mesh_model_msg m = rx(opcode, p);
    m.src_addr = src;
    m.dst_addr = 0x0001;
    return m;
}

// The mesh side started once for the binary: no threads of its own (each test turns the queue by
// hand on the driven clock), the middle event task running.
class MeshSvc : public MeshMgmt {
protected:
    void SetUp() override
    {
        MeshMgmt::SetUp();
        // Online reports end at once (no cloud here, whose absence would retry them every second
        // on the pool thread while the next test tears the registry down).
        static const subdev_hb_ol_engr_cb engr = {[](GW_TM_MSG_S *) { return 1; }, [](const char *) {}};
        subdev_hb_ol_reg_engr_cb(&engr);
        Peer::get().reset();
        static bool started = false;
        if (!started) {
            ASSERT_EQ(0, gw_thread_pool_init());
            ASSERT_EQ(0, kora_gw_bt_base_init());
            ASSERT_EQ(0, gw_mid_event_task_init());
            kora_gw_bt_hb_strategy_set(0);
            kora_gw_bt_adapter_enable_set(1); // as the Bluetooth start does
            reliable_trans_manual(1);
            kora_gw_mesh_threads_manual(1);
            kora_gw_mesh_bt_ops_install();
            ASSERT_EQ(0, kora_gw_bt_mesh_init(0x02));
            ASSERT_EQ(0, kora_gw_bt_mesh_start());
            reliable_trans_manual(0);
            started = true;
        }
        q = mesh_reliable_queue_get();
        ASSERT_NE(q, nullptr);
        turn(60000, false); // what earlier tests left
        Peer::get().reset();
        sf_reg_dev_matter_report_cb(on_obj_report);
        notification_reg_raw_dp_report(on_raw_report);
        {
            std::lock_guard<std::mutex> g(g_rmu);
            g_repts.clear();
        }
        g_cloud_apis.clear();
        g_cloud_bodies.clear();
        gw_cloud_set_sender(cloud_sender);
        g_binds.clear();
        kora_gw_bt_app_cbs_set(nullptr, on_bind);
        add_mesh("0100", 0x1015);
        add_mesh("0200", 0x1020);
        add_mesh("0300", 0x0015);
        add_mesh("0400", 0x1815);
        add_mesh("0500", 0x0015, 0x0800);
        for (uint16_t a : {L_ADDR, V_ADDR, SL_ADDR, SQ_ADDR})
            Peer::get().add_node(a);
        Node sw;
        sw.elements = 3;
        Peer::get().add_node(SW_ADDR, sw);
    }
    void TearDown() override
    {
        gw_cloud_set_sender(nullptr);
        kora_gw_bt_app_cbs_set(nullptr, nullptr);
        sf_reg_dev_matter_report_cb(nullptr);
        notification_reg_raw_dp_report(nullptr);
        mesh_hal_rx_handlers_set(nullptr);
        MeshMgmt::TearDown();
    }
    void add_mesh(const char *id, uint16_t pk_type, uint16_t ext = 0)
    {
        subdev_dev_if r = sdt::rec(id, "sch1", 1);
        r.sub_tp = 0;
        r.uddd = (uint32_t)((pk_type & 0xFF) << 8 | pk_type >> 8);
        r.uddd2 = (uint32_t)((ext & 0xFF) << 8 | ext >> 8);
        strcpy(r.sm_dev_key, kDevKey);
        strcpy(r.sm_mac, "dc234d0011aa");
        subdev_node *n = nullptr;
        ASSERT_EQ(0, subdev_core_create_bind_node(&r, nullptr, &n)) << id;
    }
    struct Sent {
        uint64_t at;
        Call c;
    };
    // Turns the queue for up to ms of the driven clock (each pass followed by its pause); with
    // answer, the port's answers go straight to the dispatcher as the middle event task would.
    std::vector<Sent> turn(uint64_t ms, bool answer = true)
    {
        std::vector<Sent> out;
        uint64_t end = clock_ms() + ms;
        while (clock_ms() < end && reliable_trans_count(q)) {
            size_t before = Peer::get().calls().size();
            uint32_t pause = reliable_trans_pass(q);
            std::vector<Call> c = Peer::get().calls();
            for (size_t i = before; i < c.size(); i++)
                if (c[i].op == "model" || c[i].op == "config")
                    out.push_back({clock_ms(), c[i]});
            if (answer)
                answer_all();
            clock_ms() += pause;
        }
        return out;
    }
    void answer_all()
    {
        for (const Peer::Answer &a : Peer::get().take()) {
            mesh_model_msg m = rec(a.opcode, a.src, a.data);
            kora_mesh_data_recv(&m);
        }
    }
    static void align_second() { clock_ms() = (clock_ms() / 1000 + 1) * 1000; }
    reliable_trans_queue *q = nullptr;
};

// An object DP command; the DPs' strings stay the caller's.
struct ObjCmd {
    std::vector<uint8_t> buf;
    ObjCmd(const char *cid, std::vector<obj_dp_data> dps, const char *grp = nullptr)
    {
        buf.resize(sizeof(recv_obj_dp_cmd) + dps.size() * sizeof(obj_dp_data));
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)buf.data();
        c->cid = (char *)cid;
        c->mb_id = (char *)grp;
        c->dtt_tp = grp ? DTT_SCT_MNC : DTT_SCT_UNC;
        c->dps_cnt = (uint32_t)dps.size();
        for (size_t i = 0; i < dps.size(); i++)
            c->dps[i] = dps[i];
    }
    void *get() { return buf.data(); }
};

obj_dp_data odp(uint8_t id, uint8_t type, int32_t v)
{
    obj_dp_data d;
    memset(&d, 0, sizeof(d));
    d.dpid = id;
    d.type = type;
    d.value.dp_value = v;
    return d;
}

obj_dp_data sdp(uint8_t id, const char *s)
{
    obj_dp_data d;
    memset(&d, 0, sizeof(d));
    d.dpid = id;
    d.type = PROP_STR;
    d.value.dp_str = (char *)s;
    return d;
}

} // namespace

TEST_F(MeshSvc, StartRegisteredTheAdapterAndTheEntryTable)
{
    const bt_adapter *a = kora_gw_bt_adapter_get(BT_TYPE_MESH);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->dp_send && a->dp_query && a->dev_del && a->bind_res && a->dev_reset && a->hb_query &&
                a->change_notify && a->gw_stat && a->lqi_query);
    EXPECT_EQ(a->reserved, nullptr);
    EXPECT_EQ(a->conn_req, nullptr);
    EXPECT_EQ(a->ping, nullptr);
    EXPECT_EQ(a->rc_del, nullptr);
    EXPECT_EQ(kora_gw_mesh_mgr_inited(), 1);
    LogCapture log;
    EXPECT_EQ(kora_gw_bt_mesh_init(0x02), 0); // once for the run
    EXPECT_TRUE(log.has("mesh already inited"));
    EXPECT_EQ(kora_gw_bt_mesh_start(), 0);
    EXPECT_TRUE(log.has("mesh already started"));
    uint8_t n = 0;
    kora_gw_bt_adapter_table_get(&n);
    EXPECT_EQ(n, 1);
    // The entry table: low power through it, the beacon through the adapter to the port.
    int lp = -1, fake = -1;
    EXPECT_EQ(kora_gw_bt_mesh_low_power_get("0400", &lp, &fake), 0);
    EXPECT_EQ(lp, 1);
    EXPECT_EQ(fake, 1);
    EXPECT_EQ(kora_gw_bt_mesh_low_power_get("0100", &lp, &fake), 0);
    EXPECT_EQ(lp, 0);
    EXPECT_EQ(kora_gw_bt_mesh_low_power_get("0700", &lp, &fake), -6);
    const uint8_t adv[] = {0x02, 0x01, 0x06};
    kora_gw_bt_adv_req req = {0, 3, 4, sizeof(adv), adv};
    EXPECT_EQ(kora_gw_bt_mesh_beacon_send(&req), 0);
    ASSERT_EQ(Peer::get().calls("beacon").size(), 1u);
    EXPECT_EQ(Peer::get().calls("beacon")[0].a, 3);
    EXPECT_EQ(Peer::get().calls("beacon")[0].data, std::vector<uint8_t>(adv, adv + 3));
    // The core's queued vendor send: one message on the model path.
    kora_gw_bt_mesh_vendor_msg vm;
    memset(&vm, 0, sizeof(vm));
    vm.model = 0x000407D0;
    vm.opcode[0] = 0xCA;
    vm.opcode[1] = 0xD0;
    vm.opcode[2] = 0x07;
    vm.len = 2;
    vm.data[0] = 0x91;
    vm.data[1] = 0x08;
    EXPECT_EQ(kora_gw_bt_mesh_vendor_msg_send_async(V_ADDR, V_ADDR, &vm, nullptr, 0, 2, 0), 0);
    EXPECT_EQ(kora_gw_bt_mesh_vendor_msg_send_async(V_ADDR, V_ADDR, &vm, nullptr, 0, 2, 2), -1);
    std::vector<Sent> s = turn(2000);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.op, "model");
    EXPECT_EQ(s[0].c.opcode, 0xCAD007u);
    EXPECT_EQ(s[0].c.data, std::vector<uint8_t>({0x91, 0x08}));
}

TEST_F(MeshSvc, ReceivedMessagesReachTheDispatcherThroughTheMiddleTask)
{
    // Port event -> provisioner fan-out -> manager -> record posted -> middle task -> entry table.
    Peer::get().inject(PAL_MESH_EVT_MODEL_MSG, 0x8204, 0x0101, {0x01});
    for (int i = 0; i < 2500 && repts().empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<Rept> r = repts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "0100");
    EXPECT_EQ(r[0].dp, 1);
    EXPECT_EQ(r[0].type, PROP_BOOL);
    EXPECT_EQ(r[0].v, 1u);
    // A record of another size is refused by the entry.
    mesh_model_msg m = rec(0x8204, 0x0100, {0x01});
    EXPECT_EQ(kora_gw_bt_mesh_data_recv(&m, 12), -2);
}

TEST_F(MeshSvc, DeleteResetsTheNodeThenTheStackForgetsIt)
{
    const bt_adapter *a = kora_gw_bt_adapter_get(BT_TYPE_MESH);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(kora_gw_mesh_node_attr_refresh(L_ADDR, 0, 0), 0);
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture keys;
    a->dev_del("0100", 0);
    EXPECT_FALSE(keys.has(kDevKey)); // the device key reaches no log line
    EXPECT_FALSE(keys.has("a0 a1 a2"));
    EXPECT_FALSE(keys.has("A0 A1 A2"));
    std::vector<Call> c = Peer::get().calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].op, "config");
    EXPECT_EQ(c[0].opcode, 0x8049u);
    EXPECT_EQ(c[0].addr, L_ADDR);
    EXPECT_EQ(c[0].key[0], 0xA0);
    EXPECT_EQ(c[0].key[15], 0xAF);
    EXPECT_EQ(c[1].op, "del");
    EXPECT_EQ(c[1].addr, L_ADDR);
    EXPECT_EQ(c[1].key[15], 0xAF);
    EXPECT_EQ(kora_gw_mesh_node_attr_get(L_ADDR, nullptr, nullptr), -6);
    // A list synchronisation keeps the node; an unknown id stops at its record.
    Peer::get().reset();
    LogCapture log;
    a->dev_del("0100", 1);
    a->dev_del("0700", 0);
    a->dev_reset("0300", 0);
    c = Peer::get().calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].addr, V_ADDR);
    EXPECT_TRUE(log.has("Sync type, do not del mesh device."));
    EXPECT_TRUE(log.has("get dev info err: -1"));
}

TEST_F(MeshSvc, BindResults)
{
    const bt_adapter *a = kora_gw_bt_adapter_get(BT_TYPE_MESH);
    ASSERT_NE(a, nullptr);
    // Bound: reported 1; the local id kept while it was added saved once, then forgotten.
    ASSERT_EQ(kora_mesh_tmp_list_add(SQ_ADDR, 0x1234), 0);
    a->bind_res("0500", 0);
    ASSERT_EQ(g_binds.size(), 1u);
    EXPECT_EQ(g_binds[0], std::make_pair(std::string("0500"), 1));
    ASSERT_EQ(g_cloud_apis.size(), 1u);
    EXPECT_EQ(g_cloud_apis[0], "kora.device.sig.ir.local.id.relation.save");
    EXPECT_EQ(g_cloud_bodies[0], "{\"nodeId\":\"0500\",\"localId\":\"1234\"}");
    uint16_t v = 0;
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(SQ_ADDR, &v), -6);
    EXPECT_EQ(kora_gw_mesh_node_attr_get(SQ_ADDR, nullptr, nullptr), 0);
    a->bind_res("0500", 0);
    EXPECT_EQ(g_cloud_apis.size(), 1u);

    // Failed: removed from the mesh, unbound, reported 2.
    CloudDouble::get().answer(SUBDEV_API_UNBIND, 0);
    a->bind_res("0300", 5);
    ASSERT_EQ(g_binds.size(), 3u);
    EXPECT_EQ(g_binds[2], std::make_pair(std::string("0300"), 2));
    std::vector<Call> c = Peer::get().calls();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0].opcode, 0x8049u);
    EXPECT_EQ(c[1].op, "del");
    EXPECT_EQ(CloudDouble::get().calls(SUBDEV_API_UNBIND).size(), 1u);
    EXPECT_EQ(kora_iot_is_subdev_exist("0300"), 0);
}

TEST_F(MeshSvc, TopologyAndFakeOffline)
{
    const bt_adapter *a = kora_gw_bt_adapter_get(BT_TYPE_MESH);
    ASSERT_NE(a, nullptr);
    a->change_notify("0500", 1);
    EXPECT_EQ(Peer::get().calls("sync").size(), 1u);
    EXPECT_EQ(kora_gw_mesh_node_attr_get(SQ_ADDR, nullptr, nullptr), 0);
    std::vector<Sent> s = turn(1000, false);
    ASSERT_EQ(s.size(), 1u); // the attribute query
    EXPECT_EQ(s[0].c.addr, SQ_ADDR);
    EXPECT_EQ(s[0].c.opcode, 0xCCD007u);
    EXPECT_EQ(s[0].c.data, std::vector<uint8_t>({0x80, 0x00}));
    a->change_notify("0500", 2);
    EXPECT_EQ(kora_gw_mesh_node_attr_get(SQ_ADDR, nullptr, nullptr), -6);

    // "dev.fake.off" of kind 3: the on/off query (the attribute query for uddd_ext bit 11); other
    // kinds nothing.
    gw_fake_off_msg m = {"0100", 3};
    gw_event_publish(GW_EVT_DEV_FAKE_OFF, &m);
    gw_fake_off_msg other = {"0300", 1};
    gw_event_publish(GW_EVT_DEV_FAKE_OFF, &other);
    EXPECT_EQ(kora_gw_mesh_fake_off_cb(nullptr), -2);
    s = turn(1000, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.addr, L_ADDR);
    EXPECT_EQ(s[0].c.opcode, 0x8201u);
    // Every node at once.
    mesh_adapter_dev_attr_get_fake_offline(nullptr);
    s = turn(1000, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.addr, 0xFFFF);
    EXPECT_EQ(s[0].c.opcode, 0x8201u);
}

// ---- receive path and its sender filter ----

TEST_F(MeshSvc, SenderFilter)
{
    mesh_hal_rx_handlers h = {};
    h.group_sub_status = on_grp_status;
    mesh_hal_rx_handlers_set(&h);
    g_grp_status.clear();
    LogCapture log;
    pal_log_set_level(LOG_LEVEL_TRACE);
    // A node that is no sub-device: its DP data, query answers and attributes change nothing.
    const uint16_t stranger = 0x0708;
    std::vector<std::vector<uint8_t>> refused = {
        {0x05, 0x01, 0x01, 0x01}, {0x01, 0x01, 0x01, 0x01}, {0x80, 0x00, 0x01, 0x00, 0x00, 0x31, 0x32}};
    for (auto &p : refused) {
        mesh_model_msg m = rec(0xCDD007, stranger, p);
        kora_mesh_data_recv(&m);
    }
    mesh_model_msg onoff = rec(0x8204, stranger, {0x01});
    kora_mesh_data_recv(&onoff);
    EXPECT_TRUE(repts().empty());
    EXPECT_EQ(kora_gw_mesh_node_attr_get(0x0708, nullptr, nullptr), -6);
    EXPECT_TRUE(log.has("filter kora_mesh_data_recv mesh_addr: 0x708"));
    // Its group status and its time request still pass; so does its local-id answer, to the queue.
    mesh_model_msg grp = rec(0xCDD007, stranger, {0x81, 0x00, 0xC0, 0x01});
    kora_mesh_data_recv(&grp);
    ASSERT_EQ(g_grp_status.size(), 1u);
    EXPECT_EQ(g_grp_status[0].first, stranger);
    uni_time_set(1700000000, UNI_TIME_SRC_LOCAL);
    mesh_model_msg treq = rec(0xCDD007, stranger, {0x02, 0x01, 0x00});
    kora_mesh_data_recv(&treq);
    std::vector<Sent> s = turn(1000, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.addr, stranger);
    EXPECT_EQ(s[0].c.opcode, 0xCAD007u);
    ASSERT_EQ(s[0].c.data.size(), 13u);
    EXPECT_TRUE(repts().empty());

    // A sub-device's element: attributed to its node.
    mesh_model_msg el = rec(0x8204, SW_ADDR + 2, {0x01});
    kora_mesh_data_recv(&el);
    std::vector<Rept> r = repts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "0200");
    EXPECT_EQ(r[0].dp, 3);
    // Configuration status goes at once to its receiver, never through the filter.
    pal_mesh_rx_msg cfg = {0x801F, stranger, 0x0001, 5, 3, (const uint8_t *)"\x00\x01\x02"};
    mesh_hal_cfg_msg_recv(&cfg);
    ASSERT_EQ(g_grp_status.size(), 2u);
    EXPECT_EQ(g_grp_status[1].second, std::vector<uint8_t>({0x00, 0x01, 0x02}));
}

TEST_F(MeshSvc, BadInputDroppedWithoutReports)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    struct {
        const char *what;
        uint32_t opcode;
        uint16_t src;
        std::vector<uint8_t> p;
        uint16_t len; // 0xFFFF: the payload's
        const char *line;
    } rows[] = {
        {"short on/off status", 0x8204, L_ADDR, {}, 0xFFFF, "KORA_RESULT no OK"},
        {"short lightness status", 0x824E, L_ADDR, {0xFF}, 0xFFFF, "KORA_RESULT no OK"},
        {"empty vendor status", 0xCDD007, V_ADDR, {}, 0xFFFF, "KORA_RESULT no OK"},
        {"wrong first byte", 0xCDD007, V_ADDR, {0x07, 0x01, 0x01, 0x01}, 0xFFFF, "KORA_RESULT no OK"},
        {"wrong first byte of a report", 0xCED007, V_ADDR, {0x09, 0x07, 0x01, 0x01, 0x01}, 0xFFFF, "mesh ack dp data invalid"},
        {"over 255 bytes", 0xCDD007, V_ADDR, std::vector<uint8_t>(258, 0x01), 0xFFFF, "mesh rx drop"},
        {"unknown opcode", 0x8999, L_ADDR, {0x01}, 0xFFFF, "KORA_RESULT no OK"},
        {"unknown source", 0x8204, 0x0F00, {0x01}, 0xFFFF, "filter kora_mesh_data_recv"},
        {"short acknowledged report", 0xCED007, V_ADDR, {0x01}, 0xFFFF, "dp recv need ack"},
        {"short sequenced ack", 0xCBD007, V_ADDR, {0x01}, 0xFFFF, ""},
    };
    for (auto &r : rows) {
        LogCapture log;
        mesh_model_msg m = rec(r.opcode, r.src, r.p);
        if (r.p.size() > MESH_MSG_PAYLOAD_MAX)
            m.len = (uint16_t)r.p.size();
        kora_mesh_data_recv(&m);
        EXPECT_TRUE(repts().empty()) << r.what;
        if (r.line[0]) {
            EXPECT_TRUE(log.has(r.line)) << r.what;
        }
    }
    // Refused at the entry: a null record, a record of another size.
    EXPECT_EQ(kora_mesh_data_recv(nullptr), -2);
    mesh_model_msg m = rec(0x8204, L_ADDR, {1});
    EXPECT_EQ(kora_gw_bt_mesh_data_recv(&m, sizeof(m) - 1), -2);
    EXPECT_TRUE(repts().empty());
}

// ---- DP commands ----

TEST_F(MeshSvc, DpToMessagesAtThePeer)
{
    uint8_t tid = dp_control_tid_peek();
    struct {
        const char *cid;
        std::vector<obj_dp_data> dps;
        const char *grp;
        uint16_t dst;
        uint32_t opcode;
        std::vector<uint8_t> p; // a SIG Set's last byte is the transaction id, checked apart
        bool sig;
    } rows[] = {
        {"0100", {odp(1, PROP_BOOL, 1)}, nullptr, L_ADDR, 0x8202, {0x01}, true},
        {"0100", {odp(3, PROP_VALUE, 500)}, nullptr, L_ADDR, 0x824C, {0x00, 0x80}, true},
        {"0100", {odp(4, PROP_VALUE, 1000)}, nullptr, L_ADDR, 0x8264, {0x20, 0x4E, 0x00, 0x00}, true},
        {"0100", {odp(2, PROP_ENUM, 1)}, nullptr, L_ADDR, 0xC9D007, {0x01}, false},
        {"0100", {odp(1, PROP_BOOL, 0)}, "c001", 0xC001, 0x8203, {0x00}, true},
        {"0200", {odp(3, PROP_BOOL, 1)}, nullptr, SW_ADDR + 2, 0x8202, {0x01}, true},
        {"0300", {odp(7, PROP_VALUE, 0x01020304)}, nullptr, V_ADDR, 0xC9D007,
         {0x01, 0x07, 0x02, 0x01, 0x02, 0x03, 0x04}, false},
    };
    for (auto &r : rows) {
        Peer::get().reset();
        ObjCmd c(r.cid, r.dps, r.grp);
        mesh_adapter_dp_send(0, c.get());
        std::vector<Sent> s = turn(250);
        ASSERT_GE(s.size(), 1u) << r.cid;
        const Call &k = s[0].c;
        EXPECT_EQ(k.addr, r.dst) << r.cid;
        EXPECT_EQ(k.opcode, r.opcode) << r.cid;
        std::vector<uint8_t> body = k.data;
        if (r.sig) {
            ASSERT_EQ(body.size(), r.p.size() + 1) << r.cid;
            EXPECT_EQ(body.back(), tid) << r.cid; // shared, one per SIG Set
            tid++;
            body.pop_back();
        }
        EXPECT_EQ(body, r.p) << r.cid;
        turn(10000); // answered or used up
    }
    // The group command went out once, unacknowledged, without waiting.
    Peer::get().reset();
    ObjCmd g("0100", {odp(1, PROP_BOOL, 1)}, "c001");
    mesh_adapter_dp_send(0, g.get());
    EXPECT_EQ(turn(10000, false).size(), 1u);
    // A light command with {2 work mode, 5 colour} sends the colour only; a raw command as vendor
    // data.
    Peer::get().reset();
    ObjCmd two("0100", {odp(2, PROP_ENUM, 1), sdp(5, "00b403e803e8")});
    mesh_adapter_dp_send(0, two.get());
    std::vector<Sent> s = turn(10000, false);
    ASSERT_FALSE(s.empty());
    for (const Sent &x : s)
        EXPECT_EQ(x.c.opcode, 0x8276u);
    std::vector<uint8_t> raw(sizeof(recv_raw_dp_cmd) + 3);
    recv_raw_dp_cmd *rc = (recv_raw_dp_cmd *)raw.data();
    rc->cid = (char *)"0300";
    rc->dpid = 9;
    rc->len = 3;
    memcpy(rc->data, "\xAA\xBB\xCC", 3);
    Peer::get().reset();
    mesh_adapter_dp_send(1, rc);
    s = turn(250, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.opcode, 0xC9D007u);
    EXPECT_EQ(s[0].c.data, std::vector<uint8_t>({0x01, 0x09, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));
}

TEST_F(MeshSvc, CommandsResentUntilTheDpComesBack)
{
    align_second();
    Node silent;
    silent.silent = true;
    Peer::get().add_node(L_ADDR, silent);
    ObjCmd c("0100", {odp(1, PROP_BOOL, 1)});
    mesh_adapter_dp_send(0, c.get());
    std::vector<Sent> s = turn(10000);
    ASSERT_EQ(s.size(), 3u); // a light: 3 sends, 1 s apart
    EXPECT_GE(s[1].at - s[0].at, 1000u);
    EXPECT_GE(s[2].at - s[1].at, 1000u);
    // A switch: 5 sends.
    Node sw;
    sw.elements = 3;
    sw.silent = true;
    Peer::get().add_node(SW_ADDR, sw);
    ObjCmd cs("0200", {odp(1, PROP_BOOL, 1)});
    mesh_adapter_dp_send(0, cs.get());
    EXPECT_EQ(turn(10000).size(), 5u);

    // Answered: the report of the DP completes the command after its first send.
    Peer::get().add_node(L_ADDR, Node());
    Peer::get().reset();
    Peer::get().add_node(L_ADDR, Node());
    ObjCmd c2("0100", {odp(1, PROP_BOOL, 1)});
    mesh_adapter_dp_send(0, c2.get());
    s = turn(10000);
    EXPECT_EQ(s.size(), 1u);
    std::vector<Rept> r = repts();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().dp, 1);
    EXPECT_EQ(r.back().v, 1u);
    EXPECT_EQ(reliable_trans_count(q), 0u);
    // A report of another DP or another device completes nothing.
    Peer::get().add_node(L_ADDR, silent);
    ObjCmd c3("0100", {odp(3, PROP_VALUE, 100)});
    mesh_adapter_dp_send(0, c3.get());
    turn(250, false);
    dp_control_dp_report_rsp("0100", 1);
    dp_control_dp_report_rsp("0300", 3);
    EXPECT_EQ(reliable_trans_count(q), 1u);
    dp_control_dp_report_rsp("0100", 3);
    EXPECT_EQ(reliable_trans_count(q), 0u);
}

TEST_F(MeshSvc, NewerCommandSupersedesAndPacing)
{
    Node silent;
    silent.silent = true;
    Peer::get().add_node(L_ADDR, silent);
    // Still unsent: goes out once; the newer one takes the rest.
    ObjCmd a("0100", {odp(3, PROP_VALUE, 100)}), b("0100", {odp(3, PROP_VALUE, 900)});
    mesh_adapter_dp_send(0, a.get());
    mesh_adapter_dp_send(0, b.get());
    std::vector<Sent> s = turn(10000);
    ASSERT_EQ(s.size(), 4u);
    const uint8_t low100 = (uint8_t)kora_mesh_range_map(100, 1000, 0, 65535, 0);
    int first = 0;
    for (const Sent &x : s)
        first += x.c.data[0] == low100;
    EXPECT_EQ(first, 1);
    // Sent once already: removed.
    Peer::get().reset();
    mesh_adapter_dp_send(0, a.get());
    turn(250);
    mesh_adapter_dp_send(0, b.get());
    s = turn(10000);
    EXPECT_EQ(s.size(), 3u);
    for (const Sent &x : s)
        EXPECT_NE(x.c.data[0], low100);

    // Pacing: 250 ms between sends, 330 ms with pk_type bit 11, 500 ms to a group.
    struct {
        const char *cid, *grp;
        uint64_t gap;
    } rows[] = {{"0100", nullptr, 250}, {"0400", nullptr, 330}, {"0400", "c002", 500}};
    for (auto &r : rows) {
        ObjCmd x(r.cid, {odp(1, PROP_BOOL, 1)}, r.grp), y("0300", {odp(1, PROP_BOOL, 1)});
        mesh_adapter_dp_send(0, x.get());
        mesh_adapter_dp_send(0, y.get());
        s = turn(600);
        ASSERT_GE(s.size(), 2u) << r.cid;
        EXPECT_EQ(s[1].at - s[0].at, r.gap) << r.cid;
        turn(10000, false);
    }
}

// The NCP restarting or its line closed: the port refuses every send as not ready. A command is
// held meanwhile, tried again each second with none of its sends used, and goes out once the
// NCP takes commands again; one still refused 30 s after its first try fails unsent, with a
// warning, and nothing of it is reported.
TEST_F(MeshSvc, CommandsHeldWhileTheNcpTakesNoCommands)
{
    const char *scene = "0e640000000000000000000000"; // a sequenced write to 0500
    struct {
        const char *what, *cid;
        std::vector<obj_dp_data> dps;
        const char *grp;
        uint16_t dst;
        uint32_t opcode;
    } rows[] = {
        {"light on", "0100", {odp(1, PROP_BOOL, 1)}, nullptr, L_ADDR, 0x8202},
        {"group off", "0100", {odp(1, PROP_BOOL, 0)}, "c001", 0xC001, 0x8203},
        {"sequenced scene", "0500", {sdp(6, scene)}, nullptr, SQ_ADDR, 0xC8D007},
    };
    // The model sends from call index from on (taken while the port accepts them).
    auto accepted = [](const std::vector<Call> &calls, size_t from) {
        std::vector<Call> out;
        for (size_t i = from; i < calls.size(); i++)
            if (calls[i].op == "model")
                out.push_back(calls[i]);
        return out;
    };
    for (auto &r : rows) {
        for (bool back : {true, false}) {
            SCOPED_TRACE(std::string(r.what) + (back ? ", the NCP back after 25 s" : ", never back"));
            align_second();
            {
                std::lock_guard<std::mutex> g(g_rmu);
                g_repts.clear();
            }
            LogCapture log;
            Peer::get().result_set(MESH_HAL_NOT_READY);
            ObjCmd c(r.cid, r.dps, r.grp);
            mesh_adapter_dp_send(0, c.get());
            size_t tries = Peer::get().calls("model").size();
            turn(25000);
            EXPECT_EQ(reliable_trans_count(q), 1u);
            EXPECT_GE(Peer::get().calls("model").size() - tries, 20u); // tried about each second
            EXPECT_TRUE(log.has("held until the NCP takes commands"));
            EXPECT_TRUE(repts().empty());
            size_t from = Peer::get().calls().size();
            if (back) {
                Peer::get().result_set(0);
                std::vector<Sent> s = turn(10000, r.grp == nullptr && r.opcode != 0xC8D007);
                std::vector<Call> out = accepted(Peer::get().calls(), from);
                ASSERT_FALSE(out.empty());
                EXPECT_EQ(out[0].addr, r.dst);
                EXPECT_EQ(out[0].opcode, r.opcode);
                // Its sends were all left: a group command goes once, the others until answered
                // (the light answers at once; the sequenced write, unanswered, 3 times).
                EXPECT_EQ(out.size(), r.grp ? 1u : r.opcode == 0xC8D007 ? 3u : 1u);
                EXPECT_TRUE(log.has("sent after"));
                if (r.opcode == 0x8202) {
                    std::vector<Rept> rep = repts();
                    ASSERT_FALSE(rep.empty());
                    EXPECT_EQ(rep.back().dp, 1);
                    EXPECT_EQ(rep.back().v, 1u);
                }
            } else {
                turn(6000);
                EXPECT_EQ(reliable_trans_count(q), 0u);
                EXPECT_TRUE(log.has("not sent within 30000 ms, the command fails"));
                Peer::get().result_set(0);
                from = Peer::get().calls().size();
                turn(5000);
                EXPECT_TRUE(accepted(Peer::get().calls(), from).empty());
                EXPECT_TRUE(repts().empty());
            }
            turn(10000, false);
        }
    }
    // Held commands keep their order, and a newer command to the same DP still supersedes a held
    // one: the older goes out once, before the newer.
    align_second();
    Node silent;
    silent.silent = true;
    Peer::get().add_node(L_ADDR, silent);
    Peer::get().result_set(MESH_HAL_NOT_READY);
    ObjCmd a("0100", {odp(3, PROP_VALUE, 100)}), b("0100", {odp(3, PROP_VALUE, 900)});
    mesh_adapter_dp_send(0, a.get());
    turn(2000);
    mesh_adapter_dp_send(0, b.get());
    turn(3000);
    size_t from = Peer::get().calls().size();
    Peer::get().result_set(0);
    turn(10000, false);
    std::vector<Call> out = accepted(Peer::get().calls(), from);
    ASSERT_EQ(out.size(), 4u);
    const uint8_t low100 = (uint8_t)kora_mesh_range_map(100, 1000, 0, 65535, 0);
    EXPECT_EQ(out[0].data[0], low100);
    for (size_t i = 1; i < out.size(); i++)
        EXPECT_NE(out[i].data[0], low100);
    Peer::get().add_node(L_ADDR, Node());
}

TEST_F(MeshSvc, SequencedWriteAcknowledged)
{
    align_second();
    const char *scene = "0e640000000000000000000000"; // 26 digits: a long vendor write
    ObjCmd c("0500", {sdp(6, scene)});
    mesh_adapter_dp_send(0, c.get());
    std::vector<Sent> s = turn(250, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.opcode, 0xC8D007u);
    std::vector<uint8_t> d = s[0].c.data;
    ASSERT_EQ(d.size(), 4u + 26 + 1);
    uint8_t seq = d[0];
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 1, d.begin() + 5), std::vector<uint8_t>({0x01, 0x06, 0x03, 26}));
    // Another sequence or a failed status leaves it waiting; 0xCB {seq, 0} completes it and the
    // gateway reports the written DP.
    mesh_model_msg wrong = rec(0xCBD007, SQ_ADDR, {(uint8_t)(seq + 1), 0x00});
    kora_mesh_data_recv(&wrong);
    mesh_model_msg failed = rec(0xCBD007, SQ_ADDR, {seq, 0x01});
    kora_mesh_data_recv(&failed);
    mesh_model_msg other = rec(0xCBD007, V_ADDR, {seq, 0x00});
    kora_mesh_data_recv(&other);
    EXPECT_EQ(reliable_trans_count(q), 1u);
    EXPECT_TRUE(repts().empty());
    mesh_model_msg ok = rec(0xCBD007, SQ_ADDR, {seq, 0x00});
    kora_mesh_data_recv(&ok);
    EXPECT_EQ(reliable_trans_count(q), 0u);
    std::vector<Rept> r = repts();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].id, "0500");
    EXPECT_EQ(r[0].dp, 6);
    EXPECT_EQ(r[0].type, PROP_STR);
    EXPECT_EQ(r[0].s, scene);
    // Unanswered: 3 sends, 1 s apart.
    mesh_adapter_dp_send(0, c.get());
    s = turn(10000, false);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_GE(s[2].at - s[1].at, 1000u);
    EXPECT_NE(s[0].c.data[0], seq); // a new sequence
    // A short write stays plain; a value too long for a message is refused.
    ObjCmd shortw("0500", {odp(2, PROP_BOOL, 1)});
    mesh_adapter_dp_send(0, shortw.get());
    s = turn(250, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.opcode, 0xC9D007u);
    turn(10000, false);
    std::string t250(250, 'a'), t251(251, 'a'), t252(252, 'a');
    LogCapture log;
    for (const std::string *t : {&t250, &t251}) {
        ObjCmd big("0500", {sdp(9, t->c_str())});
        mesh_adapter_dp_send(0, big.get());
    }
    ObjCmd big2("0300", {sdp(9, t251.c_str())}), big3("0300", {sdp(9, t252.c_str())});
    mesh_adapter_dp_send(0, big2.get());
    mesh_adapter_dp_send(0, big3.get());
    s = turn(250, false);
    std::vector<size_t> lens;
    for (const Sent &x : s)
        lens.push_back(x.c.data.size());
    // 250 sequenced (255 bytes), 251 plain to a device without sequencing (255 bytes); 251
    // sequenced and 252 refused.
    std::vector<uint8_t> raw(sizeof(recv_raw_dp_cmd) + 252);
    recv_raw_dp_cmd *rc = (recv_raw_dp_cmd *)raw.data();
    rc->cid = (char *)"0300";
    rc->dpid = 10;
    rc->len = 252;
    mesh_adapter_dp_send(1, rc);
    EXPECT_TRUE(log.has("dp 10 too long for a mesh message, len:252"));
    EXPECT_TRUE(log.has("too long for a sequenced write"));
    EXPECT_TRUE(log.has("dp 9 too long for a mesh message, len:252"));
    turn(20000, false);
    std::vector<Call> all = Peer::get().calls("model");
    size_t n255 = 0;
    for (const Call &x : all)
        n255 += x.data.size() == 255;
    EXPECT_GE(n255, 2u);
    for (const Call &x : all)
        EXPECT_LE(x.data.size(), 255u);
}

// ---- reports ----

TEST_F(MeshSvc, MessagesToDps)
{
    struct {
        uint32_t opcode;
        uint16_t src;
        std::vector<uint8_t> p;
        int dp, type;
        uint32_t v;
    } rows[] = {
        {0x8204, L_ADDR, {0x01}, 1, PROP_BOOL, 1},
        {0x824E, L_ADDR, {0xFF, 0xFF}, 3, PROP_VALUE, 1000},
        {0x8266, L_ADDR, {0xBC, 0x02, 0, 0}, 4, PROP_VALUE, 0},    // 700 K
        {0x8266, L_ADDR, {0xA8, 0x61, 0, 0}, 4, PROP_VALUE, 1000}, // 25000 K
        {0xCDD007, V_ADDR, {0x01, 0x04, 0x04, 0x02}, 4, PROP_ENUM, 2},
        {0xCDD007, V_ADDR, {0x01, 0x05, 0x02, 0, 0, 0x01, 0x00}, 5, PROP_VALUE, 256},
    };
    for (auto &r : rows) {
        {
            std::lock_guard<std::mutex> g(g_rmu);
            g_repts.clear();
        }
        mesh_model_msg m = rec(r.opcode, r.src, r.p);
        kora_mesh_data_recv(&m);
        std::vector<Rept> got = repts();
        ASSERT_EQ(got.size(), 1u) << std::hex << r.opcode;
        EXPECT_EQ(got[0].dp, r.dp) << std::hex << r.opcode;
        EXPECT_EQ(got[0].type, r.type) << std::hex << r.opcode;
        EXPECT_EQ(got[0].v, r.v) << std::hex << r.opcode;
        EXPECT_FALSE(got[0].force);
    }
    // Raw DPs by the raw report.
    {
        std::lock_guard<std::mutex> g(g_rmu);
        g_repts.clear();
    }
    mesh_model_msg m = rec(0xCDD007, V_ADDR, {0x01, 0x09, 0x00, 0x02, 0xAB, 0xCD, 0x01, 0x01, 0x01});
    kora_mesh_data_recv(&m);
    std::vector<Rept> got = repts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].raw);
    EXPECT_EQ(got[0].s, "\xAB\xCD");
    EXPECT_EQ(got[1].dp, 1);
    // A query answer (0xCD 0x05) is reported forced, then also as plain DP data.
    {
        std::lock_guard<std::mutex> g(g_rmu);
        g_repts.clear();
    }
    mesh_model_msg qa = rec(0xCDD007, V_ADDR, {0x05, 0x02, 0x04, 0x01});
    kora_mesh_data_recv(&qa);
    got = repts();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].force);
    EXPECT_FALSE(got[1].force);
    EXPECT_EQ(got[1].dp, 2);
    EXPECT_EQ(got[1].v, 1u);
}

TEST_F(MeshSvc, AcknowledgedReportsAndTheirRepeats)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    mesh_model_msg m = rec(0xCED007, V_ADDR, {0x2A, 0x01, 0x01, 0x01, 0x01});
    kora_mesh_data_recv(&m);
    std::vector<Call> c = Peer::get().calls("model");
    ASSERT_EQ(c.size(), 1u); // acknowledged at once, before the payload is read
    EXPECT_EQ(c[0].addr, V_ADDR);
    EXPECT_EQ(c[0].opcode, 0xCFD007u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>({0x2A, 0x00}));
    ASSERT_EQ(repts().size(), 1u);
    advance_s(5);
    kora_mesh_data_recv(&m); // a repeat within 10 s: acknowledged again, reported once
    EXPECT_EQ(Peer::get().calls("model").size(), 2u);
    EXPECT_EQ(repts().size(), 1u);
    EXPECT_TRUE(log.has("mesh ack filter!"));
    advance_s(6);
    kora_mesh_data_recv(&m);
    EXPECT_EQ(repts().size(), 2u);
    // From a node that is no sub-device: no acknowledgement, nothing reported.
    mesh_model_msg s = rec(0xCED007, 0x0F00, {0x2B, 0x01, 0x01, 0x01, 0x01});
    kora_mesh_data_recv(&s);
    EXPECT_EQ(Peer::get().calls("model").size(), 3u);
    EXPECT_EQ(repts().size(), 2u);
}

// ---- queries, attributes, time ----

// The core's DP query reaches the mesh slot with the DP count as its second word: the fake-online
// check runs for a cloud query of more than one DP only.
TEST_F(MeshSvc, DpQueryThroughTheCoreFlagsCloudQueries)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    kora_iot_dev_online_update("0300", 0, 0); // offline: the check says so and stops
    struct {
        uint8_t src;
        std::vector<uint8_t> dps;
        bool check;
    } rows[] = {
        {1, {1, 2}, true},   // the cloud, two DPs
        {1, {1}, false},     // one DP
        {0, {1, 2}, false},  // the LAN
        {8, {1, 2}, false},  // the cloud's background query
    };
    for (auto &r : rows) {
        LogCapture log;
        std::vector<uint8_t> buf(sizeof(recv_dp_query) + r.dps.size());
        recv_dp_query *qr = (recv_dp_query *)buf.data();
        qr->cmd_tp = r.src;
        qr->cid = (char *)"0300";
        qr->cnt = (uint32_t)r.dps.size();
        memcpy(qr->dpid, r.dps.data(), r.dps.size());
        EXPECT_EQ(0, kora_gw_bt_dp_query(qr, qr->cnt));
        EXPECT_TRUE(log.has("start dp query, cid:0300"));
        EXPECT_EQ(r.check, log.has("do not check.")) << (int)r.src << " " << r.dps.size();
    }
    turn(5000, false);
}

TEST_F(MeshSvc, QueriesByClass)
{
    struct {
        const char *cid;
        std::vector<uint8_t> dps;
        std::vector<std::pair<uint16_t, uint32_t>> sent; // destination, opcode
        std::vector<uint8_t> first;                       // the first message's parameters
    } rows[] = {
        {"0100", {2}, {{L_ADDR, 0xCCD007}}, {0x01, 0x01, 0x02}},
        {"0100", {4}, {{L_ADDR, 0x8261}}, {}},
        {"0200", {3}, {{SW_ADDR + 2, 0x8201}}, {}},
        {"0300", {1, 2}, {{V_ADDR, 0xCCD007}, {V_ADDR, 0xCCD007}}, {0x01, 0x01, 0x01}},
        {"0500", {1, 2}, {{SQ_ADDR, 0xCCD007}}, {0x05, 0x02, 0x01, 0x02}},
        {"ffff", {1}, {{0xFFFF, 0xCCD007}}, {0x05, 0x01, 0x01}},
    };
    for (auto &r : rows) {
        Peer::get().reset();
        std::vector<uint8_t> buf(sizeof(recv_dp_query) + r.dps.size());
        recv_dp_query *qr = (recv_dp_query *)buf.data();
        qr->cmd_tp = 1;
        qr->cid = (char *)r.cid;
        qr->cnt = (uint32_t)r.dps.size();
        memcpy(qr->dpid, r.dps.data(), r.dps.size());
        kora_gw_mesh_dp_query(qr, 0);
        std::vector<Sent> s = turn(5000, false);
        ASSERT_EQ(s.size(), r.sent.size()) << r.cid;
        for (size_t i = 0; i < s.size(); i++) {
            EXPECT_EQ(s[i].c.addr, r.sent[i].first) << r.cid;
            EXPECT_EQ(s[i].c.opcode, r.sent[i].second) << r.cid;
        }
        EXPECT_EQ(s[0].c.data, r.first) << r.cid;
    }
    // uddd_ext bit 11 and pk_type bit 11: the multi-DP query four times.
    add_mesh("0600", 0x1825, 0x0800);
    std::vector<uint8_t> buf(sizeof(recv_dp_query) + 2);
    recv_dp_query *qr = (recv_dp_query *)buf.data();
    qr->cid = (char *)"0600";
    qr->cnt = 2;
    qr->dpid[0] = 1;
    qr->dpid[1] = 2;
    Peer::get().reset();
    mesh_adapter_dp_query(qr);
    std::vector<Sent> s = turn(5000, false);
    ASSERT_EQ(s.size(), 4u);
    for (const Sent &x : s)
        EXPECT_EQ(x.c.data, std::vector<uint8_t>({0x05, 0x02, 0x01, 0x02}));
    // The daemon query (kind 8) waits behind other queries (priority 0 against 2).
    Peer::get().reset();
    qr->cmd_tp = DP_QUERY_KIND_DAEMON;
    qr->cid = (char *)"0100";
    qr->cnt = 1;
    qr->dpid[0] = 1;
    mesh_adapter_dp_query(qr);
    qr->cmd_tp = 1;
    qr->dpid[0] = 3;
    mesh_adapter_dp_query(qr);
    s = turn(5000, false);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].c.opcode, 0x824Bu);
    EXPECT_EQ(s[1].c.opcode, 0x8201u);
}

TEST_F(MeshSvc, TimeAnswers)
{
    ASSERT_EQ(uni_set_time_zone_seconds(5 * 3600 + 1800), 0);
    ASSERT_EQ(uni_time_set(1700000000, UNI_TIME_SRC_SYNC), 0);
    mesh_model_msg req = rec(0xCDD007, V_ADDR, {0x02, 0x01, 0x00});
    kora_mesh_data_recv(&req);
    std::vector<Sent> s = turn(1000, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].c.opcode, 0xCAD007u);
    std::vector<uint8_t> d = s[0].c.data;
    ASSERT_EQ(d.size(), 13u);
    EXPECT_EQ(d[0], 0x02);
    EXPECT_EQ(d[1], 0x0B);
    EXPECT_EQ(d[2], 0x06);
    uint32_t t = (uint32_t)d[3] << 24 | d[4] << 16 | d[5] << 8 | d[6];
    EXPECT_NEAR((double)t, 1700000000.0, 5.0);
    EXPECT_EQ(d[7], 0x02); // 550
    EXPECT_EQ(d[8], 0x26);
    // A request of 4 bytes is no time request.
    mesh_model_msg four = rec(0xCDD007, V_ADDR, {0x02, 0x01, 0x00, 0x00});
    EXPECT_EQ(mesh_dev_time_req_recv(V_ADDR, &four), -1);
    kora_mesh_data_recv(&four);
    EXPECT_TRUE(turn(1000, false).empty());
    uni_set_time_zone_seconds(0);
}

// ---- node state ----

namespace {
std::vector<std::pair<std::string, std::string>> g_versions;
int grpota_state = 0;
int grpota_state_get() { return grpota_state; }
int grpota_version(const char *id, const char *ver)
{
    g_versions.push_back({id, ver});
    return 0;
}
} // namespace

TEST_F(MeshSvc, HeartbeatQueriesByClass)
{
    const bt_adapter *a = kora_gw_bt_adapter_get(BT_TYPE_MESH);
    ASSERT_NE(a, nullptr);
    a->hb_query("0100");
    a->hb_query("0500");
    std::vector<Sent> s = turn(1000, false);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].c.addr, L_ADDR);
    EXPECT_EQ(s[0].c.opcode, 0x8201u);
    EXPECT_TRUE(s[0].c.data.empty());
    EXPECT_EQ(s[1].c.addr, SQ_ADDR);
    EXPECT_EQ(s[1].c.opcode, 0xCCD007u);
    EXPECT_EQ(s[1].c.data, std::vector<uint8_t>({0x80, 0x00}));
    // The vendor attribute query waits until it has left the queue (here: the test's own pass).
    std::thread t([] { mesh_attr_vendor_query(V_ADDR); });
    for (int i = 0; i < 2500 && reliable_trans_count(q) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    turn(1000, false);
    t.join();
    EXPECT_EQ(Peer::get().calls("model").back().addr, V_ADDR);
}

TEST_F(MeshSvc, LqiCountsAnswersForFourSeconds)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    EXPECT_EQ(kora_gw_mesh_lqi_query(""), -2);
    ASSERT_EQ(kora_gw_mesh_lqi_query("0100"), 0);
    // The burst queues 10 heartbeat queries, then waits 4 s of the gateway's clock.
    for (int i = 0; i < 2500 && reliable_trans_count(q) < 10; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(reliable_trans_count(q), 10u);
    EXPECT_EQ(kora_gw_mesh_lqi_query("0300"), -1);
    EXPECT_TRUE(log.has("lqi querying"));
    for (int i = 0; i < 12; i++) {
        mesh_model_msg m = rec(0x8204, L_ADDR + 1, {0x01});
        kora_mesh_data_recv(&m);
    }
    mesh_model_msg other = rec(0x8204, V_ADDR, {0x01});
    kora_mesh_data_recv(&other);
    turn(5000, false);
    advance_s(4); // the window passes on the gateway's clock
    for (int i = 0; i < 2500 && !log.has("lqi report id:0100"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(log.has("pack_rsp_num:12"));
    EXPECT_TRUE(log.has("lqi report id:0100, lqi:10"));
    // Done: the next query runs; without answers it reports 0.
    for (int i = 0; i < 2500 && kora_gw_mesh_lqi_query("0300") != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (int i = 0; i < 2500 && reliable_trans_count(q) < 10; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    turn(5000, false);
    advance_s(4);
    for (int i = 0; i < 2500 && !log.has("lqi report id:0300"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(log.has("lqi report id:0300, lqi:0"));
}

TEST_F(MeshSvc, PowerOnSweepOverOfflineDevices)
{
    GW_TM_MSG_S *tm = kora_gw_mesh_pwron_tm_get();
    ASSERT_NE(tm, nullptr);
    for (const char *id : {"0100", "0200"})
        kora_iot_dev_online_update(id, 1, 0);
    for (const char *id : {"0300", "0400", "0500"})
        kora_iot_dev_online_update(id, 0, 0);
    auto armed = [&]() -> int64_t {
        uint32_t ms = 0;
        if (!pal_sw_timer_is_running(tm->timer))
            return -1;
        pal_sw_timer_get_remain(tm->timer, &ms);
        pal_sw_timer_stop(tm->timer); // the test takes each step itself
        return ms;
    };
    // A power-on report (attribute kind 1, mode 1) starts the sweep.
    advance_s(10);
    mesh_model_msg pw = rec(0xCDD007, SQ_ADDR, {0x80, 0x01, 0x01, 0x00, 0x01});
    kora_mesh_data_recv(&pw);
    EXPECT_EQ(armed(), 1000);
    kora_gw_mesh_pwron_query_step(tm); // 0300: queried
    EXPECT_EQ(armed(), 2000);
    kora_iot_dev_online_update("0400", 1, 0);
    kora_gw_mesh_pwron_query_step(tm); // 0400 came online meanwhile
    EXPECT_EQ(armed(), 100);
    kora_gw_mesh_pwron_query_step(tm); // 0500: queried
    EXPECT_EQ(armed(), 2000);
    kora_gw_mesh_pwron_query_step(tm); // the list is empty
    EXPECT_EQ(armed(), -1);
    std::vector<Sent> s = turn(2000, false);
    std::set<std::pair<uint16_t, uint32_t>> got;
    for (const Sent &x : s)
        got.insert({x.c.addr, x.c.opcode});
    EXPECT_EQ(s.size(), 2u);
    EXPECT_EQ(got, (std::set<std::pair<uint16_t, uint32_t>>{{V_ADDR, 0x8201}, {SQ_ADDR, 0xCCD007}}));
    // A second report 3 s later starts nothing; 6 s later a new sweep.
    advance_s(3);
    kora_mesh_data_recv(&pw);
    EXPECT_EQ(armed(), -1);
    advance_s(3);
    kora_mesh_data_recv(&pw);
    EXPECT_EQ(armed(), 1000);
}

TEST_F(MeshSvc, AttributeAnswers)
{
    kora_gw_mesh_grpota_ops ops = {grpota_state_get, grpota_version};
    kora_gw_mesh_grpota_ops_set(&ops);
    g_versions.clear();
    // Kind 0: group-OTA support reported once; the version given to an active group upgrade.
    LogCapture log;
    auto meta_reports = [&] {
        std::string all = log.all();
        int n = 0;
        for (size_t p = all.find("report subdev meta 1 {\\\"otaGroupUpgradeEnable\\\":true}"); p != std::string::npos;
             p = all.find("report subdev meta 1", p + 1))
            n++;
        return n;
    };
    grpota_state = 4;
    mesh_model_msg info = rec(0xCDD007, SQ_ADDR, {0x80, 0x00, 0x01, 0x00, 0x00, '1', '2'});
    kora_mesh_data_recv(&info);
    uint32_t sup = 0;
    uint16_t ver = 0;
    ASSERT_EQ(kora_gw_mesh_node_attr_get(SQ_ADDR, &sup, &ver), 0);
    EXPECT_EQ(sup, 1u);
    EXPECT_EQ(ver, ('1' << 8) | '2');
    ASSERT_EQ(g_versions.size(), 1u);
    EXPECT_EQ(g_versions[0], std::make_pair(std::string("0500"), std::string("1.2")));
    kora_mesh_data_recv(&info); // unchanged: nothing more
    EXPECT_EQ(g_versions.size(), 1u);
    EXPECT_EQ(meta_reports(), 1);
    grpota_state = 3;
    mesh_model_msg v2 = rec(0xCDD007, SQ_ADDR, {0x80, 0x00, 0x01, 0x00, 0x00, '1', '3'});
    kora_mesh_data_recv(&v2); // no active upgrade above 3
    EXPECT_EQ(g_versions.size(), 1u);
    // Exactly 4 data bytes: the version's low byte reads 0.
    mesh_model_msg four = rec(0xCDD007, SQ_ADDR, {0x80, 0x00, 0x00, 0x00, 0x00, '2'});
    kora_mesh_data_recv(&four);
    ASSERT_EQ(kora_gw_mesh_node_attr_get(SQ_ADDR, &sup, &ver), 0);
    EXPECT_EQ(ver, '2' << 8);
    // Kind 1: the on/off of the DP it names, forced unless the mode is 2 (linkage).
    {
        std::lock_guard<std::mutex> g(g_rmu);
        g_repts.clear();
    }
    mesh_model_msg on = rec(0xCDD007, SQ_ADDR, {0x80, 0x01, 0x02, 0x03, 0x04});
    kora_mesh_data_recv(&on);
    mesh_model_msg off = rec(0xCDD007, SQ_ADDR, {0x80, 0x01, 0x00, 0x01, 0x01});
    kora_mesh_data_recv(&off);
    mesh_model_msg none = rec(0xCDD007, SQ_ADDR, {0x80, 0x01, 0x00, 0x02, 0x01}); // no on/off present
    kora_mesh_data_recv(&none);
    std::vector<Rept> r;
    for (const Rept &x : repts())
        if (x.dp == 4 || (x.dp == 1 && x.type == PROP_BOOL))
            r.push_back(x);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].dp, 4);
    EXPECT_EQ(r[0].v, 1u);
    EXPECT_FALSE(r[0].force);
    EXPECT_EQ(r[1].dp, 1);
    EXPECT_EQ(r[1].v, 0u);
    EXPECT_TRUE(r[1].force);
    kora_gw_mesh_grpota_ops_set(nullptr);
}

TEST_F(MeshSvc, DeviceKeyAndBroadcast)
{
    uint8_t key[16];
    memset(key, 0x55, sizeof(key));
    mesh_adapter_dev_key_get(V_ADDR, key);
    EXPECT_EQ(key[0], 0xA0);
    EXPECT_EQ(key[15], 0xAF);
    mesh_adapter_dev_key_get(0x0F00, key); // no sub-device: zero
    EXPECT_EQ(std::vector<uint8_t>(key, key + 16), std::vector<uint8_t>(16, 0));
    mesh_adapter_vendor_broadcast();
    std::vector<Call> c = Peer::get().calls("model");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr, 0xFFFF);
    EXPECT_EQ(c[0].opcode, 0xCAD007u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>({0x8E, 0x10, 0x0C, 0x0B, 0, 0, 0, 0}));
}

// ---- joining: the permit window, beacons, provisioning results, local ids, groups ----

#include "fast_prov.h"
#include "group_manage.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_mesh_prov.h"
#include "kora_gw_mesh_grp.h"
#include "gw_async_task.h"
#include "gw_mesh_ivindex_sync.h"
#include "kora_gw_ble_ops.h"
#include "online_state.h"
#include "gw_ext_uddd_sync.h"
#include "mesh_proxy_active_device.h"
#include "gw_reli_http_report.h"

namespace {

using mesh_peer::Unprov;

// A light's Composition Data page 0: company 0x07D0, product id ext, version "1", "0".
std::vector<uint8_t> light_compo(uint16_t ext = 0x0001)
{
    std::vector<uint8_t> c = {0x00, 0xD0, 0x07, (uint8_t)ext, (uint8_t)(ext >> 8), '1', '0', 0x0A, 0x00, 0x03, 0x00};
    std::vector<uint8_t> el = {0x00, 0x00, 6, 1, 0x00, 0x00, 0x00, 0x10, 0x00, 0x13, 0x06, 0x13, 0x07, 0x13, 0x01, 0x10,
                               0xD0, 0x07, 0x04, 0x00};
    c.insert(c.end(), el.begin(), el.end());
    return c;
}

struct Beacon {
    uint8_t mac[6] = {0xDC, 0x23, 0x4D, 0x00, 0xAB, 0xCD};
    uint8_t uuid[16] = {0xA8, 0x01, 0x71, 0x00, 0x00, 0x00, 0x10, 0x15, 'p', 'r', 'o', 'd', 'k', 'e', 'y', '1'};
    void send() const
    {
        KORA_BLE_MESH_EVENT_S e;
        memset(&e, 0, sizeof(e));
        e.type = 4;
        memcpy(e.body.beacon.mac, mac, 6);
        memcpy(e.body.beacon.uuid, uuid, 16);
        Peer::get().inject_raw(&e);
    }
};

class MeshJoin : public MeshSvc {
protected:
    void SetUp() override
    {
        MeshSvc::SetUp();
        net_set();
        CloudDouble::get().answer("kora.device.sig.mesh.source.id.alloc", 0, "32770");
        kora_gw_mesh_join_reset();
        kora_fast_provision_reset();
        pal_mesh_prov_idle_reset();
        kora_gw_ble_join_reset();
        gs_bt_config c = {0, BT_CFG_MESH};
        kora_gw_bt_config_set(&c);
        uni_time_set(1700000000, UNI_TIME_SRC_TM);
        kora_gw_mesh_rx_handlers_install();
        kora_gw_mesh_grp_cache_reset();
    }
    void TearDown() override
    {
        kora_gw_mesh_join_reset();
        kora_fast_provision_reset();
        pal_mesh_prov_idle_reset();
        kora_gw_ble_join_reset();
        MeshSvc::TearDown();
    }
    // The port's answers and the provisioner's queue until both are quiet; config answers go
    // through the adapter's receive path as the port's event thread hands them on. A retry made
    // due at once runs on the timer thread, which each quiet round gives a moment.
    void pump()
    {
        for (int quiet = 0; quiet < 3;) {
            int n = Peer::get().deliver();
            for (int i = 0; i < 8; i++)
                pal_mesh_prov_event_loop();
            quiet = n == 0 ? quiet + 1 : 0;
            if (n == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> scans()
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const Call &c : Peer::get().calls("scan"))
            v.push_back({c.v1, c.v2});
        return v;
    }
    // Runs fn on a thread while the test turns the mesh queue and hands the answers on.
    template <class F> void serve(F fn)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            fn();
            done = true;
        });
        for (int i = 0; i < 5000 && !done; i++) {
            if (reliable_trans_count(q))
                turn(1000, false);
            Peer::get().deliver();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < 100 && !done; i++) { // never answered: the waits end on the clock
            ADD_FAILURE() << "still waiting";
            clock_ms() += 1000;
            turn(1000, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        t.join();
    }
};

} // namespace

TEST_F(MeshJoin, PermitRunsFastProvisioningThenTheScan)
{
    LogCapture log;
    kora_gw_ble_join_mode_set(0);
    EXPECT_EQ(1, kora_gw_mesh_permit_join(1, 60));
    EXPECT_TRUE(log.has("start fast prov..."));
    int permit, fast, busy;
    kora_gw_mesh_join_state_get(&permit, &fast, &busy);
    EXPECT_EQ(permit, 1);
    EXPECT_EQ(fast, 1);
    EXPECT_EQ(scans(), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}})); // the mesh scan stopped
    EXPECT_EQ(FP_DATA_REFRESH, kora_fast_provision_state_get());
    // A beacon while fast provisioning runs is ignored.
    Beacon().send();
    EXPECT_TRUE(Peer::get().calls("invite").empty());
    // The NCP node moves to the fast-provisioning network and the MAC request goes out; nobody
    // answers.
    for (int i = 0; i < 3; i++)
        kora_gw_mesh_join_timeout_check();
    EXPECT_EQ(FP_WAIT_MAC, kora_fast_provision_state_get());
    ASSERT_FALSE(Peer::get().calls("model").empty());
    EXPECT_EQ(Peer::get().calls("model").back().opcode, 0xC0D007u);

    // Fast provisioning ends at 20 s: the scan takes the remaining 40 s.
    advance_s(20);
    kora_gw_mesh_join_timeout_check();
    kora_gw_mesh_join_timeout_check();
    EXPECT_EQ(FP_IDLE, kora_fast_provision_state_get());
    EXPECT_TRUE(log.has("after fast prov, start mesh scan"));
    EXPECT_EQ(scans().back(), std::make_pair(1u, 40000u));
    EXPECT_EQ(BT_JOIN_FP_STOP, kora_gw_ble_join_stat_get());

    advance_s(39);
    kora_gw_mesh_join_timeout_check();
    EXPECT_FALSE(log.has("device join timeout"));
    advance_s(1);
    kora_gw_mesh_join_timeout_check();
    EXPECT_TRUE(log.has("device join timeout"));
    EXPECT_EQ(scans().back(), std::make_pair(0u, 0u));
    kora_gw_mesh_join_state_get(&permit, &fast, &busy);
    EXPECT_EQ(permit, 0);
}

TEST_F(MeshJoin, ScanByJoinMode)
{
    struct {
        int mode;
        uint32_t types;
        std::vector<std::pair<uint32_t, uint32_t>> scans;
        int fast;
    } rows[] = {
        {2, BT_CFG_MESH, {{1, 30000}}, 0},
        {4, BT_CFG_MESH, {{1, 30000}}, 0},
        {0, 0, {{1, 30000}}, 0},
        {3, BT_CFG_MESH, {{0, 0}}, 1},
        {3, 0, {}, 0},
        {1, BT_CFG_MESH, {}, 0},
        {6, BT_CFG_MESH, {}, 0},
    };
    for (auto &r : rows) {
        kora_gw_mesh_join_reset();
        kora_fast_provision_reset();
        Peer::get().reset();
        kora_gw_ble_join_mode_set(r.mode);
        gs_bt_config c = {0, r.types};
        kora_gw_bt_config_set(&c);
        EXPECT_EQ(1, kora_gw_mesh_permit_join(1, 30)) << r.mode;
        EXPECT_EQ(scans(), r.scans) << r.mode;
        int permit, fast, busy;
        kora_gw_mesh_join_state_get(&permit, &fast, &busy);
        EXPECT_EQ(fast, r.fast) << r.mode;
        if (r.mode == 1) {
            EXPECT_EQ(BT_JOIN_FP_STOP, kora_gw_ble_join_stat_get());
        }
    }
    // Permit off with fast provisioning running: stopped, the next steps end it.
    kora_gw_mesh_permit_join(0, 0);
    kora_gw_mesh_join_timeout_check();
    kora_gw_mesh_join_timeout_check();
    EXPECT_EQ(FP_IDLE, kora_fast_provision_state_get());
}

TEST_F(MeshJoin, BeaconProvisionsAndBindsALight)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    kora_gw_ble_join_mode_set(2);
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0608, 20));
    ASSERT_EQ(0, kora_gw_mesh_info_set());
    kora_gw_mesh_permit_join(1, 60);
    Beacon b;
    Unprov u;
    u.node.compo = light_compo();
    Peer::get().add_unprov(b.uuid, u);
    b.send();
    EXPECT_EQ(1, kora_gw_mesh_std_prov_busy());
    b.send(); // a second beacon while the first is provisioned
    EXPECT_TRUE(log.has("mesh prov is aleady doing."));
    pump();
    std::vector<Call> inv = Peer::get().calls("invite");
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].addr, 0x0608);

    std::vector<Call> c = Peer::get().calls("config");
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> want = {
        {0x8008, {0x00}},
        {0x803D, {0x08, 0x06, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00}},
        {0x803D, {0x08, 0x06, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00}},
        {0x803D, {0x08, 0x06, 0x00, 0x00, 0x06, 0x13, 0x00, 0x00}},
        {0x803D, {0x08, 0x06, 0x00, 0x00, 0x07, 0x13, 0x00, 0x00}},
        {0x803D, {0x08, 0x06, 0x00, 0x00, 0xD0, 0x07, 0x04, 0x00}},
        {0x8024, {0x0B}},
    };
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> got;
    for (const Call &x : c)
        if (x.opcode != 0x0000)
            got.push_back({x.opcode, x.data});
    EXPECT_EQ(got, want);
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[1].opcode, 0x0000u);
    EXPECT_EQ(std::vector<uint8_t>(c[1].data.begin(), c[1].data.begin() + 4), std::vector<uint8_t>({0, 0, 0, 0xFF}));

    // The sub-device record the mesh join is made from.
    subdev_dev_if *d = kora_iot_get_dev_if("0608");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tp, 1);
    EXPECT_EQ(d->sub_tp, 0); // "sig"
    EXPECT_STREQ(d->pk, "prodkey1");
    EXPECT_STREQ(d->sw_ver, "1.0");
    EXPECT_STREQ(d->sm_mac, "DC234D00ABCD");
    EXPECT_STREQ(d->uuid, "DC234D00ABCD");
    std::string key;
    for (uint8_t k : Peer::dev_key_of(0x0608)) {
        char h[3];
        snprintf(h, sizeof h, "%02X", k);
        key += h;
    }
    EXPECT_EQ(std::string(d->sm_dev_key), key);
    EXPECT_EQ(0, kora_gw_mesh_std_prov_busy());
    EXPECT_FALSE(log.has(key.c_str()));
    uint16_t ext = 0xFFFF;
    EXPECT_EQ(0x1015, mesh_adapter_pk_type_get(0x0608, &ext));
    EXPECT_EQ(0x0001, ext);
    // The NCP stopped its scan for the invite: it scans again for the rest of the window, so
    // that the next light beaconing in it joins too.
    std::vector<std::pair<uint32_t, uint32_t>> s = scans();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], std::make_pair(1u, 60000u));
    EXPECT_EQ(s[1].first, 1u);
    EXPECT_GT(s[1].second, 50000u);
    EXPECT_LE(s[1].second, 60000u);
    EXPECT_TRUE(log.has("after mesh prov, start mesh scan"));
}

TEST_F(MeshJoin, BeaconRules)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    Beacon b;
    kora_gw_ble_join_mode_set(0);
    kora_gw_ble_join_stat_switch(BT_JOIN_BC_STOP); // no join cycle running
    b.send(); // no permit
    EXPECT_TRUE(log.has("no join permit, can't process scan"));
    kora_gw_ble_join_mode_set(2);
    kora_gw_mesh_permit_join(1, 120);
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0700, 20));
    // A device for fast provisioning (UUID byte 6 bit 6) in mode 0 with 2 failures: the join
    // cycle runs fast provisioning again.
    kora_gw_ble_join_mode_set(0);
    Beacon f = b;
    f.uuid[6] |= 0x40;
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    kora_gw_ble_join_stat_switch(BT_JOIN_RP_STOP);
    kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    ASSERT_EQ(2, kora_gw_ble_fp_fail_cnt_get());
    f.send();
    EXPECT_EQ(BT_JOIN_CYCLE, kora_gw_ble_join_stat_get());
    EXPECT_TRUE(Peer::get().calls("invite").empty());
    // While the join cycle runs, mode 0 ignores beacons.
    f.send();
    EXPECT_TRUE(log.has("Bt dev join stat:12."));
    for (int i = 0; i < 3; i++) {
        kora_gw_ble_join_stat_switch(BT_JOIN_RP_STOP);
        kora_gw_ble_join_stat_set(BT_JOIN_FP_STOP);
    }
    ASSERT_EQ(5, kora_gw_ble_fp_fail_cnt_get());
    f.send(); // 5 failures: the standard way
    EXPECT_TRUE(log.has("fast prov times out of limit:5, goto std prov."));
    pal_mesh_prov_event_loop();
    ASSERT_EQ(Peer::get().calls("invite").size(), 1u);
    EXPECT_EQ(1, kora_gw_mesh_std_prov_busy());
    // No answer: the busy flag clears itself 50 s after the start.
    advance_s(49);
    EXPECT_EQ(1, kora_gw_mesh_std_prov_busy());
    advance_s(1);
    EXPECT_EQ(0, kora_gw_mesh_std_prov_busy());
    // A failed result clears it at once.
    pal_mesh_prov_idle_reset();
    b.send();
    EXPECT_EQ(1, kora_gw_mesh_std_prov_busy());
    mesh_prov_report r;
    memset(&r, 0, sizeof(r));
    r.result = -0x7025;
    size_t scanned = scans().size();
    kora_gw_mesh_prov_result_handle(r);
    EXPECT_EQ(0, kora_gw_mesh_std_prov_busy());
    EXPECT_TRUE(log.has("mesh provision failed,prov_node.result:0x"));
    // ... and the scan goes on for the rest of the 120 s window, 50 s of which have gone.
    ASSERT_EQ(scans().size(), scanned + 1);
    EXPECT_EQ(scans().back(), std::make_pair(1u, 70000u));
    // Once the window has ended a result starts no scan.
    advance_s(70);
    scanned = scans().size();
    kora_gw_mesh_prov_result_handle(r);
    EXPECT_EQ(scans().size(), scanned);
}

// Results that cannot be bound: no permit, fast provisioning, short composition.
TEST_F(MeshJoin, ResultsRefused)
{
    LogCapture log;
    mesh_prov_report r;
    memset(&r, 0, sizeof(r));
    r.node.addr = 0x0720;
    memcpy(r.node.uuid, Beacon().uuid, 16);
    std::vector<uint8_t> c = light_compo();
    memcpy(r.compo, c.data(), c.size());
    r.compo_len = (uint8_t)c.size();
    kora_gw_mesh_prov_result_handle(r);
    EXPECT_TRUE(log.has("no join permit, can't process add"));
    kora_gw_ble_join_mode_set(2);
    kora_gw_mesh_permit_join(1, 60);
    r.compo_len = 6;
    kora_gw_mesh_prov_result_handle(r);
    EXPECT_TRUE(log.has("kora_mesh_compsition_data_transmit err:"));
    r.compo[0] = 1;
    r.compo_len = (uint8_t)c.size();
    kora_gw_mesh_prov_result_handle(r);
    EXPECT_TRUE(log.has("page: 1 error"));
    EXPECT_TRUE(CloudDouble::get().calls(SUBDEV_API_MESH_JOIN).empty());
}

TEST_F(MeshJoin, GroupAddAndDelete)
{
    LogCapture log;
    std::vector<std::tuple<int, uint16_t, uint32_t>> done;
    auto cb = [](int code, uint16_t elem, uint32_t model, void *user) {
        ((std::vector<std::tuple<int, uint16_t, uint32_t>> *)user)->push_back({code, elem, model});
    };
    serve([&] { EXPECT_EQ(0, group_sub_add_del(0, L_ADDR, 0xC001, cb, &done)); });
    std::vector<std::vector<uint8_t>> subs;
    for (const Call &c : Peer::get().calls("config"))
        if (c.opcode == 0x801B)
            subs.push_back(c.data);
    std::vector<std::vector<uint8_t>> want = {
        {0x00, 0x01, 0x01, 0xC0, 0xD0, 0x07, 0x04, 0x00}, {0x00, 0x01, 0x01, 0xC0, 0x00, 0x10},
        {0x00, 0x01, 0x01, 0xC0, 0x00, 0x13},             {0x00, 0x01, 0x01, 0xC0, 0x06, 0x13},
        {0x00, 0x01, 0x01, 0xC0, 0x07, 0x13},
    };
    EXPECT_EQ(subs, want);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], std::make_tuple(0, (uint16_t)0, 0u));
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint16_t>> held = Peer::get().node(L_ADDR).subs;
    EXPECT_EQ(held[std::make_pair(L_ADDR, 0x1000u)], std::vector<uint16_t>({0xC001}));

    // The list of one model.
    std::vector<uint16_t> list;
    auto lcb = [](const uint16_t *g, uint16_t n, void *user) {
        ((std::vector<uint16_t> *)user)->assign(g, g + n);
    };
    serve([&] { EXPECT_EQ(0, group_sub_list_get(L_ADDR, L_ADDR, 0x1000, lcb, &list)); });
    EXPECT_EQ(list, std::vector<uint16_t>({0xC001}));
    serve([&] { EXPECT_EQ(0, group_sub_list_get(L_ADDR, L_ADDR, MESH_MODEL_VENDOR, lcb, &list)); });
    EXPECT_EQ(list, std::vector<uint16_t>({0xC001}));
    EXPECT_EQ(Peer::get().calls("config").back().opcode, 0x802Bu);

    // A full list ends the add at once with the model that had no room.
    Node n = Peer::get().node(L_ADDR);
    n.sub_max = 1;
    Peer::get().add_node(L_ADDR, n);
    done.clear();
    serve([&] { EXPECT_EQ(0, group_sub_add_del(0, L_ADDR, 0xC002, cb, &done)); });
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], std::make_tuple(1, L_ADDR, MESH_MODEL_VENDOR));

    // Delete: every entry, one after another.
    Peer::get().reset();
    Peer::get().add_node(L_ADDR, n);
    done.clear();
    serve([&] { EXPECT_EQ(0, group_sub_add_del(1, L_ADDR, 0xC001, cb, &done)); });
    size_t dels = 0;
    for (const Call &c : Peer::get().calls("config"))
        dels += c.opcode == 0x801C;
    EXPECT_EQ(dels, 5u);
    held = Peer::get().node(L_ADDR).subs;
    EXPECT_TRUE(held[std::make_pair(L_ADDR, 0x1000u)].empty());
}

// The adapter's group operation by hex texts: the same subscriptions, no callback.
TEST_F(MeshJoin, GroupOperationByTexts)
{
    EXPECT_EQ(-2, mesh_adapter_group_op(0, nullptr, "c003"));
    EXPECT_EQ(-2, mesh_adapter_group_op(0, "0100", nullptr));
    serve([&] { EXPECT_EQ(0, mesh_adapter_group_op(0, "0100", "c003")); });
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint16_t>> held = Peer::get().node(L_ADDR).subs;
    EXPECT_EQ(held[std::make_pair(L_ADDR, 0x1000u)], std::vector<uint16_t>({0xC003}));
    serve([&] { EXPECT_EQ(0, mesh_adapter_group_op(1, "0100", "C003")); });
    held = Peer::get().node(L_ADDR).subs;
    EXPECT_TRUE(held[std::make_pair(L_ADDR, 0x1000u)].empty());
}

TEST_F(MeshJoin, GroupEntriesByClass)
{
    struct {
        uint16_t pk, ext;
        std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> e;
    } rows[] = {
        {0x1015, 0, {{0x100, 0xC001, MESH_MODEL_VENDOR}, {0x100, 0xC001, 0x1000}, {0x100, 0xC001, 0x1300},
                     {0x100, 0xC001, 0x1306}, {0x100, 0xC001, 0x1307}}},
        {0x1013, 0, {{0x100, 0xC001, MESH_MODEL_VENDOR}, {0x100, 0xC001, 0x1000}, {0x100, 0xC001, 0x1307}}},
        {0x1015, 0x0200, {{0x100, 0xC001, MESH_MODEL_VENDOR}}},
        {0x1024, 0x0200, {{0x100, 0xC001, MESH_MODEL_VENDOR}, {0x101, 0xC002, 0x1000}, {0x102, 0xC003, 0x1000},
                          {0x103, 0xC004, 0x1000}}},
        {0x3015, 0, {{0x100, 0xC001, MESH_MODEL_VENDOR}}},
        {0x0015, 0, {{0x100, 0xC001, MESH_MODEL_VENDOR}}},
        {0xFFFF, 0, {{0x100, 0xC001, MESH_MODEL_VENDOR}}},
    };
    for (auto &r : rows) {
        group_sub_entry e[GROUP_SUB_TABLE_MAX];
        int n = group_sub_entries_build(0x100, 0xC001, r.pk, r.ext, e);
        std::vector<std::tuple<uint16_t, uint16_t, uint32_t>> got;
        for (int i = 0; i < n; i++)
            got.push_back({e[i].elem_addr, e[i].group_addr, e[i].model_id});
        EXPECT_EQ(got, r.e) << std::hex << r.pk;
    }
    LogCapture log;
    group_sub_entry e[GROUP_SUB_TABLE_MAX];
    EXPECT_EQ(10, group_sub_entries_build(0x100, 0xC001, 0x102C, 0, e)); // 12 elements
    EXPECT_TRUE(log.has("model_sub.cnt out of limit:10"));
}

namespace {

// The cloud's local-id allocation answers "c101"; other calls answer nothing.
int local_id_sender(const gw_cloud_req *req, cJSON **result)
{
    if (result)
        *result = req->api && !strcmp(req->api, "kora.device.ble.mesh.local.id.alloc") ? cJSON_CreateString("c101")
                                                                                     : nullptr;
    return 0;
}

} // namespace

// Remote controllers and devices that ask for one get a cloud local id before they are bound:
// the controller's OnOff server subscribed to it, the other device told it by the vendor message.
TEST_F(MeshJoin, LocalIdBeforeTheBind)
{
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    gw_cloud_set_sender(local_id_sender);
    kora_gw_ble_join_mode_set(2);
    kora_gw_mesh_permit_join(1, 60);
    struct {
        const char *what;
        uint16_t addr;
        uint8_t b6, b7;
        uint16_t ext;
        uint32_t opcode;
        std::vector<uint8_t> data;
    } rows[] = {
        {"remote controller", 0x0610, 0x10, 0x50, 0x0001, 0x801B, {0x10, 0x06, 0x01, 0xC1, 0x00, 0x10}},
        {"local id asked", 0x0618, 0x10, 0x15, 0x0401, 0xC9D007, {0x86, 0x02, 0xC1, 0x01}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Peer::get().add_node(r.addr);
        mesh_prov_report rep;
        memset(&rep, 0, sizeof(rep));
        rep.node.addr = r.addr;
        memcpy(rep.node.mac, Beacon().mac, 6);
        rep.node.mac[5] = (uint8_t)r.addr;
        memcpy(rep.node.uuid, Beacon().uuid, 16);
        rep.node.uuid[6] = r.b6;
        rep.node.uuid[7] = r.b7;
        std::vector<uint8_t> c = light_compo(r.ext);
        memcpy(rep.compo, c.data(), c.size());
        rep.compo_len = (uint8_t)c.size();
        kora_gw_mesh_prov_result_handle(rep);
        uint16_t local = 0;
        char id[8];
        snprintf(id, sizeof id, "%04x", r.addr);
        for (int i = 0; i < 5000 && !(kora_mesh_tmp_list_pubaddr(r.addr, &local) == 0 && kora_iot_is_subdev_exist(id));
             i++) {
            // Answers reach the request through the middle event task: the clock stands still until
            // a waiting request has taken them, however late a loaded machine hands them on.
            size_t waiting = reliable_trans_count(q);
            if (Peer::get().deliver() > 0)
                for (int k = 0; k < 2000 && waiting && reliable_trans_count(q) == waiting; k++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (reliable_trans_count(q))
                turn(1000, false);
            else
                clock_ms() += 100; // the cloud report queue's passes fall due
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(local, 0xC101);
        EXPECT_EQ(1, kora_iot_is_subdev_exist(id));
        bool sent = false;
        for (const Call &x : Peer::get().calls())
            sent |= x.addr == r.addr && x.opcode == r.opcode && x.data == r.data;
        EXPECT_TRUE(sent);
        for (int i = 0; i < 2000 && kora_gw_mesh_std_prov_busy(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(0, kora_gw_mesh_std_prov_busy());
    }
    gw_cloud_set_sender(nullptr);
}

namespace {

// The cloud knows the device in group 0xC00A only.
int groups_sender(const gw_cloud_req *req, cJSON **result)
{
    if (result)
        *result = req->api && !strcmp(req->api, "kora.device.sub.local.group.relation.get")
                      ? cJSON_Parse("{\"localIds\":[\"c00a\"]}")
                      : nullptr;
    return 0;
}

size_t count_of(uint32_t opcode)
{
    size_t n = 0;
    for (const Call &c : Peer::get().calls("config"))
        n += c.opcode == opcode;
    return n;
}

} // namespace

TEST_F(MeshJoin, GroupActionCacheAndCleanUp)
{
    int rt = -99;
    EXPECT_EQ(-2, kora_gw_mesh_grp_action(0, "0100", nullptr));
    serve([&] { rt = kora_gw_mesh_grp_action(0, "0100", "c001"); });
    EXPECT_EQ(rt, 0);
    EXPECT_EQ(count_of(0x801B), 5u);
    // The same add again: answered from the cache, nothing sent.
    Peer::get().reset();
    Peer::get().add_node(L_ADDR);
    EXPECT_EQ(0, kora_gw_mesh_grp_action(0, "0100", "c001"));
    EXPECT_TRUE(Peer::get().calls("config").empty());
    // A remove is queued and clears the cache: the next add sends again.
    EXPECT_EQ(0, kora_gw_mesh_grp_action(1, "0100", "c001"));
    EXPECT_GE(reliable_trans_count(q), 5u);
    for (int i = 0; i < 200 && reliable_trans_count(q); i++) {
        turn(300, false);
        Peer::get().deliver(); // each answer completes its queued request
    }
    EXPECT_EQ(count_of(0x801C), 5u);
    serve([&] { rt = kora_gw_mesh_grp_action(0, "0100", "c001"); });
    EXPECT_EQ(rt, 0);
    EXPECT_EQ(count_of(0x801B), 5u);

    // OnOff's list is full with groups the cloud lacks: the list read, two removed, one retry.
    gw_cloud_set_sender(groups_sender);
    kora_gw_mesh_grp_cache_reset();
    Peer::get().reset();
    Node n;
    n.sub_max = 4;
    n.subs[{L_ADDR, 0x1000}] = {0xC00A, 0xC00B, 0xC00C, 0xC00D};
    Peer::get().add_node(L_ADDR, n);
    serve([&] { rt = kora_gw_mesh_grp_action(0, "0100", "c002"); });
    EXPECT_EQ(rt, 0);
    EXPECT_EQ(count_of(0x8029), 1u);
    // Each stale group leaves every model of the device.
    std::vector<uint16_t> dels;
    for (const Call &c : Peer::get().calls("config"))
        if (c.opcode == 0x801C)
            dels.push_back((uint16_t)(c.data[2] | c.data[3] << 8));
    EXPECT_EQ(dels, std::vector<uint16_t>({0xC00B, 0xC00B, 0xC00B, 0xC00B, 0xC00B, 0xC00C, 0xC00C, 0xC00C, 0xC00C, 0xC00C}));
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint16_t>> held = Peer::get().node(L_ADDR).subs;
    EXPECT_EQ(held[std::make_pair(L_ADDR, 0x1000u)], std::vector<uint16_t>({0xC00A, 0xC00D, 0xC002}));

    // Full with groups the cloud knows: nothing removed, 1 returned.
    Peer::get().reset();
    n.subs[{L_ADDR, 0x1000}] = {0xC00A, 0xC00A, 0xC00A, 0xC00A};
    Peer::get().add_node(L_ADDR, n);
    serve([&] { rt = kora_gw_mesh_grp_action(0, "0100", "c003"); });
    EXPECT_EQ(rt, 1);
    EXPECT_EQ(count_of(0x801C), 0u);
    gw_cloud_set_sender(nullptr);
}

TEST_F(MeshJoin, VendorGroupForClass3)
{
    add_mesh("0600", 0x3015);
    Peer::get().add_node(0x0600);
    int rt = -99;
    serve([&] { rt = kora_gw_mesh_grp_action(0, "0600", "c003"); });
    EXPECT_EQ(rt, 0);
    std::vector<Call> m = Peer::get().calls("model");
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().opcode, 0xC9D007u);
    EXPECT_EQ(m.back().data, std::vector<uint8_t>({0x81, 0x03, 0x03, 0xC0, 0x03}));
    EXPECT_TRUE(Peer::get().calls("config").empty());
}

namespace {

std::mutex g_iv_mu;
std::string g_iv_answer; // the IV get's result as JSON text
std::vector<std::pair<std::string, std::string>> g_iv_calls;
int iv_sender(const gw_cloud_req *req, cJSON **result)
{
    std::lock_guard<std::mutex> g(g_iv_mu);
    g_iv_calls.push_back({req->api ? req->api : "", req->body ? req->body : ""});
    if (result)
        *result = req->api && !strcmp(req->api, "kora.device.sig.mesh.iv.index.get") ? cJSON_Parse(g_iv_answer.c_str())
                                                                                     : nullptr;
    return 0;
}
std::vector<std::pair<std::string, std::string>> iv_calls(const char *api)
{
    std::lock_guard<std::mutex> g(g_iv_mu);
    std::vector<std::pair<std::string, std::string>> v;
    for (auto &c : g_iv_calls)
        if (c.first == api)
            v.push_back(c);
    return v;
}

} // namespace

TEST_F(MeshJoin, IvIndexFollowsTheCloud)
{
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    gw_cloud_set_sender(iv_sender);
    struct {
        const char *cloud;
        uint32_t stack;
        int rt;
        std::vector<uint32_t> set; // IV values given to the stack
        int64_t last;
    } rows[] = {
        {"5", 3, 0, {5}, 5},
        {"3", 5, 0, {}, 3},
        {"4000", 3, -1, {}, -1},
        {"\"4\"", 3, -1, {}, -1},
        {"-1", 3, -1, {}, -1},
        {"7", 4500, 0, {}, -1}, // an implausible stack: the cloud's value only remembered
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.cloud);
        gw_mesh_ivindex_reset();
        Peer::get().reset();
        g_iv_answer = r.cloud;
        Peer::get().iv_seq_set(100, r.stack);
        EXPECT_EQ(r.rt, gw_mesh_ivindex_get_cb(nullptr, 0));
        std::vector<uint32_t> set;
        for (const Call &c : Peer::get().calls("iv")) {
            set.push_back(c.v1);
            EXPECT_EQ(c.v2, 1u);
        }
        EXPECT_EQ(set, r.set);
        int64_t last = 0;
        gw_mesh_ivindex_state_get(&last, nullptr, nullptr);
        EXPECT_EQ(last, r.last);
    }
    uint32_t iv = 0, seq = 0;
    ASSERT_EQ(0, gw_mesh_ivindex_first_get(&iv, &seq));
    EXPECT_EQ(iv, 4500u);
    EXPECT_EQ(seq, 100u);
    // The debug report: the first pair and the stack's now.
    static std::string uploaded;
    kora_gw_bt_reg_debug_log_upload([](const char *text) {
        uploaded = text;
        return 0;
    });
    Peer::get().iv_seq_set(230, 4501);
    EXPECT_EQ(0, kora_gw_mesh_seq_iv_report());
    EXPECT_EQ(uploaded, "[1st_ivi:4500,1st_seq:100],[cur_ivi:4501,cur_seq:230]");
    kora_gw_bt_reg_debug_log_upload(nullptr);

    // Cloud 3, stack 5: "filter", then the check reports 5, which becomes the last known value.
    LogCapture log;
    gw_mesh_ivindex_reset();
    Peer::get().reset();
    g_iv_answer = "3";
    Peer::get().iv_seq_set(1, 5);
    ASSERT_EQ(0, gw_mesh_ivindex_get_cb(nullptr, 0));
    EXPECT_TRUE(log.has("filter"));
    gw_mesh_ivindex_started_set(1);
    gw_mesh_ivindex_check();
    int64_t last = 0;
    for (int i = 0; i < 3000 && iv_calls("kora.device.sig.mesh.iv.index.report").empty(); i++) {
        clock_ms() += 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::pair<std::string, std::string>> rep = iv_calls("kora.device.sig.mesh.iv.index.report");
    ASSERT_EQ(rep.size(), 1u);
    EXPECT_EQ(rep[0].second, "{\"ivIndex\":5}");
    for (int i = 0; i < 2000 && last != 5; i++) {
        gw_mesh_ivindex_state_get(&last, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(last, 5);

    // The stack 100 over a last known 50: "porcess", nothing changes; 5000: set back to 50.
    gw_mesh_ivindex_reset();
    Peer::get().reset();
    g_iv_answer = "50";
    Peer::get().iv_seq_set(1, 50);
    ASSERT_EQ(0, gw_mesh_ivindex_get_cb(nullptr, 0));
    gw_mesh_ivindex_started_set(1);
    Peer::get().iv_seq_set(1, 100);
    gw_mesh_ivindex_check();
    EXPECT_TRUE(log.has("porcess"));
    EXPECT_TRUE(Peer::get().calls("iv").empty());
    gw_mesh_ivindex_state_get(&last, nullptr, nullptr);
    EXPECT_EQ(last, 50);
    Peer::get().iv_seq_set(1, 5000);
    gw_mesh_ivindex_check();
    std::vector<Call> ivs = Peer::get().calls("iv");
    ASSERT_EQ(ivs.size(), 1u);
    EXPECT_EQ(ivs[0].v1, 50u);
    // No increase: the stack's value becomes the last known.
    Peer::get().iv_seq_set(1, 40);
    gw_mesh_ivindex_check();
    gw_mesh_ivindex_state_get(&last, nullptr, nullptr);
    EXPECT_EQ(last, 40);
    gw_cloud_set_sender(nullptr);
    gw_mesh_ivindex_reset();
}

namespace {

// Moves the driven clock step_ms at a time until done() holds, waking the timer thread at each step
// (it sleeps in real time for what it computed from the clock). The threads get the real time they
// need; the minute guards against a hang, it is no budget. done() once more at the end.
template <typename F> bool drive_until(uint32_t step_ms, F done)
{
    static TIMER_ID waker = [] {
        TIMER_ID t = nullptr;
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &t);
        return t;
    }();
    auto hang = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < hang) {
        if (done())
            return true;
        clock_ms() += step_ms;
        pal_sw_timer_trigger(waker);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return done();
}

std::mutex g_meta_mu;
std::vector<std::pair<uint64_t, std::string>> g_meta_calls; // clock, body
int meta_sender(const gw_cloud_req *req, cJSON **result)
{
    if (result)
        *result = nullptr;
    if (!req->api || strcmp(req->api, "kora.device.sub.meta.batch.get"))
        return 0;
    std::lock_guard<std::mutex> g(g_meta_mu);
    g_meta_calls.push_back({clock_ms(), req->body ? req->body : ""});
    if (result) // 0100 becomes a switch with ext 0x0800; 0200 keeps its class, its ext "null"
        *result = cJSON_Parse("[{\"nodeId\":\"0100\",\"meshCategory\":\"2010\",\"meshCategoryExt\":\"0008\"},"
                              "{\"nodeId\":\"0200\",\"meshCategory\":\"2010\",\"meshCategoryExt\":\"null\"},"
                              "{\"nodeId\":\"0300\",\"meshCategory\":\"null\",\"meshCategoryExt\":\"0100\"},"
                              "{\"nodeId\":\"0fff\",\"meshCategory\":\"1510\",\"meshCategoryExt\":\"0000\"}]");
    return 0;
}

} // namespace

TEST_F(MeshJoin, CategoriesInBatchesOfTen)
{
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    for (int i = 0; i < 20; i++) {
        char id[8];
        snprintf(id, sizeof id, "%04x", 0x1000 + 8 * i);
        add_mesh(id, 0x1015);
    }
    gw_cloud_set_sender(meta_sender);
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        g_meta_calls.clear();
    }
    std::atomic<bool> done{false};
    std::thread t([&] {
        gw_ext_uddd_sync_task();
        done = true;
    });
    drive_until(100, [&] { return done.load(); });
    t.join();
    std::vector<std::pair<uint64_t, std::string>> c;
    {
        std::lock_guard<std::mutex> g(g_meta_mu);
        c = g_meta_calls;
    }
    ASSERT_EQ(c.size(), 3u);
    std::vector<size_t> ids;
    for (auto &x : c) {
        cJSON *b = cJSON_Parse(x.second.c_str());
        ASSERT_NE(b, nullptr) << x.second;
        ids.push_back((size_t)cJSON_GetArraySize(cJSON_GetObjectItem(b, "nodeIds")));
        cJSON_Delete(b);
    }
    EXPECT_EQ(ids, std::vector<size_t>({10, 10, 5}));
    EXPECT_GE(c[1].first - c[0].first, 3000u + 9 * 200u); // 3 s after a full request
    EXPECT_GE(c[2].first - c[1].first, 3000u + 9 * 200u);
    // The answers applied.
    subdev_dev_if *d = kora_iot_get_dev_if("0100");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->uddd, 0x2010u);
    EXPECT_EQ(d->uddd2, 0x0008u);
    EXPECT_EQ(kora_iot_get_dev_if("0200")->uddd, 0x2010u); // ext "null": the class alone
    EXPECT_EQ(kora_iot_get_dev_if("0300")->uddd, 0x1500u); // category "null": skipped

    // A change notice without ids: -1, nothing sent.
    cJSON *m = cJSON_Parse("{\"data\":{\"cids\":[]}}");
    EXPECT_EQ(-1, gw_ext_uddd_meta_change_cb(m));
    cJSON_Delete(m);
    m = cJSON_Parse("{\"cids\":[\"0100\"]}");
    EXPECT_EQ(-1, gw_ext_uddd_meta_change_cb(m));
    cJSON_Delete(m);
    // A locally learned category: stored and reported; the same again does nothing.
    EXPECT_EQ(0, gw_ext_uddd_report("0fff", 1, 2));
    EXPECT_EQ(1, gw_ext_uddd_report("0100", 0x2010, 0x0008));
    // The BLE side's category reports reach it (its empty slot would answer 0).
    kora_gw_mesh_bt_ops_install();
    EXPECT_EQ(1, kora_gw_bt_mesh_category_update("0100", 0x2010, 0x0008));
    CloudDouble::get().answer(SUBDEV_API_META_SAVE, 0);
    EXPECT_EQ(0, gw_ext_uddd_report("0200", 0x2010, 0x0004));
    EXPECT_EQ(kora_iot_get_dev_if("0200")->uddd2, 0x0004u);
    drive_until(100, [] { return gw_reli_http_report_count() == 0; }); // the report leaves the queue
    EXPECT_EQ(0u, gw_reli_http_report_count());
    std::vector<CloudCall> meta = CloudDouble::get().calls(SUBDEV_API_META_SAVE);
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_NE(meta[0].body.find("0200"), std::string::npos) << meta[0].body;
    cJSON *mb = cJSON_Parse(meta[0].body.c_str());
    ASSERT_NE(mb, nullptr);
    cJSON *metas = cJSON_GetObjectItem(mb, "metas");
    EXPECT_STREQ(cJSON_IsString(metas) ? metas->valuestring : "",
                 "{\\\"meshCategory\\\":\\\"2010\\\",\\\"meshCategoryExt\\\":\\\"0004\\\"}");
    cJSON_Delete(mb);
    gw_cloud_set_sender(nullptr);
}

namespace {

std::mutex g_fit_mu;
int g_fit_rt = 0;
std::vector<std::pair<std::string, std::string>> g_fit_calls;
int fit_sender(const gw_cloud_req *req, cJSON **result)
{
    if (result)
        *result = nullptr;
    if (!req->api || strncmp(req->api, "kora.device.fittings.", 21))
        return 0;
    std::lock_guard<std::mutex> g(g_fit_mu);
    g_fit_calls.push_back({req->api, req->body ? req->body : ""});
    return g_fit_rt;
}

} // namespace

TEST_F(MeshJoin, FittingsReportAndCheck)
{
    ASSERT_EQ(0, gw_async_task_init());
    ASSERT_EQ(0, gw_reli_http_report_init());
    gw_cloud_set_sender(fit_sender);
    add_mesh("0123", 0x1015);
    Peer::get().add_node(0x0120);
    struct {
        uint16_t src;
        uint8_t type;
        int cloud;
        const char *api;
        std::string node;
        std::vector<uint8_t> answer; // empty: none
    } rows[] = {
        {0x0100, 0, 0, "kora.device.fittings.active.report", "0100", {0x90, 0x09, 0x01, 0x01}},
        {0x0123, 2, -1, "kora.device.fittings.active.check", "0123", {0x90, 0x09, 0x03, 0x00}},
        {0x0100, 0, -2100, "kora.device.fittings.active.report", "0100", {}},
    };
    const std::vector<uint8_t> mac = {0xDC, 0x23, 0x4D, 0x01, 0x02, 0x03};
    for (auto &r : rows) {
        SCOPED_TRACE(r.api);
        {
            std::lock_guard<std::mutex> g(g_fit_mu);
            g_fit_calls.clear();
            g_fit_rt = r.cloud;
        }
        Peer::get().reset();
        Peer::get().add_node(0x0100);
        Peer::get().add_node(0x0120);
        std::vector<uint8_t> req = {0x90, 0x00, r.type};
        req.insert(req.end(), mac.begin(), mac.end());
        req.insert(req.end(), {255, 0xAB, 0xCD});
        mesh_model_msg m = rec(0xCDD007, r.src, req);
        kora_mesh_data_recv(&m);
        std::vector<std::pair<std::string, std::string>> calls;
        drive_until(100, [&] {
            std::lock_guard<std::mutex> g(g_fit_mu);
            calls = g_fit_calls;
            return !calls.empty();
        });
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, r.api);
        EXPECT_EQ(calls[0].second, "{\"nodeId\":\"" + r.node +
                                       "\",\"type\":5,\"relation\":{\"mac\":\"dc234d010203\",\"s1\":\"abcd\",\"group\":255}}");
        for (int i = 0; i < 500 && reliable_trans_count(q) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        turn(2000, false);
        std::vector<uint8_t> sent;
        for (const Call &c : Peer::get().calls("model"))
            if (c.opcode == 0xCAD007u)
                sent = c.data;
        if (r.answer.empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            std::vector<uint8_t> want = r.answer;
            want.insert(want.end(), mac.begin(), mac.end());
            want.push_back(255);
            EXPECT_EQ(sent, want);
        }
    }
    // Refused: no sub-device, too short, another first byte, a type other than 0 and 2.
    std::vector<uint8_t> ok = {0x90, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 1, 0, 0};
    mesh_model_msg m = rec(0xCDD007, 0x0700, ok);
    EXPECT_EQ(-1, mesh_fittings_active_recv(0x0700, &m));
    m = rec(0xCDD007, 0x0100, std::vector<uint8_t>(ok.begin(), ok.end() - 1));
    EXPECT_EQ(-1, mesh_fittings_active_recv(0x0100, &m));
    m = rec(0xCDD007, 0x0100, {0x91, 0x00, 0x00});
    EXPECT_EQ(-4, mesh_fittings_active_recv(0x0100, &m));
    EXPECT_EQ(-2, mesh_fittings_active_recv(0x0100, nullptr));
    ok[2] = 1;
    m = rec(0xCDD007, 0x0100, ok);
    EXPECT_EQ(-4, mesh_fittings_active_recv(0x0100, &m));
    EXPECT_EQ(0u, gw_reli_http_report_count());
    gw_cloud_set_sender(nullptr);
}

// Short or malformed subscription answers that arrive while an operation waits: each dropped
// with one log line, the wait goes on, and a sound answer still ends it.
TEST_F(MeshJoin, BadGroupAnswersDropped)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    Node n;
    n.mute = {0x801B, 0x8029};
    Peer::get().add_node(L_ADDR, n);
    std::vector<uint16_t> list;
    auto lcb = [](const uint16_t *g, uint16_t cnt, void *user) { ((std::vector<uint16_t> *)user)->assign(g, g + cnt); };
    std::atomic<int> rt{-99};
    std::thread t([&] { rt = group_sub_list_get(L_ADDR, L_ADDR, 0x1000, lcb, &list); });
    for (int i = 0; i < 2000 && reliable_trans_count(q) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    turn(1000, false);
    struct {
        uint32_t opcode;
        std::vector<uint8_t> data;
        const char *line;
    } bad[] = {
        {0x802A, {0x00, 0x00, 0x01, 0x00}, "group sub list drop, src:0x0100 len:4"},
        {0x802C, {0x00, 0x00, 0x01, 0x00, 0x10}, "group sub list drop, src:0x0100 len:5"},
    };
    for (auto &b : bad) {
        Peer::get().inject(PAL_MESH_EVT_CFG_MSG, b.opcode, L_ADDR, b.data);
        EXPECT_TRUE(log.has(b.line)) << b.line;
    }
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x802A, L_ADDR, {0x00, 0x00, 0x01, 0x00, 0x10, 0x01, 0xC0, 0x00, 0x00});
    t.join();
    EXPECT_EQ(rt, 0);
    EXPECT_EQ(list, std::vector<uint16_t>({0xC001})); // the zero address skipped

    std::atomic<bool> done{false};
    std::atomic<int> ok{-1};
    std::thread a([&] {
        ok = group_remote_ctrl_grp_set(L_ADDR, 0xC005, 0x1050, (const uint8_t *)"0123456789abcdef");
        done = true;
    });
    for (int i = 0; i < 2000 && reliable_trans_count(q) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    turn(1000, false);
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x801F, L_ADDR, {0x00, 0x00, 0x01, 0x05, 0xC0, 0x00});
    EXPECT_TRUE(log.has("group sub status drop, src:0x0100 len:6"));
    EXPECT_FALSE(done);
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x801F, L_ADDR, {0x00, 0x00, 0x01, 0x05, 0xC0, 0x00, 0x10});
    a.join();
    EXPECT_EQ(ok, 1);
}

// ---- the cloud's node configuration, and rapid provisioning ----

#include "rapid_prov.h"
#include "rapid_prov_priv.h"
#include "kora_gw_beacon_protocol.h"

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

namespace {

// The reply as the log shows it (the publish itself finds no cloud connection here).
std::string reply_line(int msg_id, int ret)
{
    return "mesh_set_reply:{\"reqType\":\"mesh_dev_config\",\"msgId\":" + std::to_string(msg_id) +
           ",\"ret\":" + std::to_string(ret) + "}";
}

cJSON *config_req(const char *json) { return cJSON_Parse(json); }

int config_handle(const char *json)
{
    cJSON *r = config_req(json);
    int rt = mesh_dev_config_handle(r);
    cJSON_Delete(r);
    return rt;
}

// Waits (a little real time) for a line that a pool thread writes.
bool wait_line(LogCapture &log, const std::string &line)
{
    for (int i = 0; i < 2000 && !log.has(line.c_str()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return log.has(line.c_str());
}

int lines_with(LogCapture &log, const std::string &part)
{
    std::string all = log.all();
    int n = 0;
    for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
        n++;
    return n;
}

class MeshRapid : public MeshJoin {
protected:
    void SetUp() override
    {
        MeshJoin::SetUp();
        ASSERT_EQ(1, rapid_prov_inited());
        rapid_prov_reset();
    }
    void TearDown() override
    {
        rapid_prov_reset();
        MeshJoin::TearDown();
    }
};

} // namespace

TEST_F(MeshRapid, NodeProxyAndRelayConfiguration)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    Peer::get().reset();
    Peer::get().add_node(L_ADDR);
    const std::vector<uint8_t> dev_key = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    struct {
        const char *req;
        uint32_t opcode;
        std::vector<uint8_t> sent;
        bool relay;
        std::vector<uint8_t> answer; // empty: the node stays silent
        int ret;
    } rows[] = {
        {"{\"msgId\":11,\"nodeId\":256,\"proxy\":true,\"relay\":false}", 0xC9D007, {0x07, 0x00, 0x01}, false,
         {0x07, 0x00, 0x01}, 0},
        {"{\"msgId\":12,\"nodeId\":256,\"proxy\":false}", 0xC9D007, {0x07, 0x00, 0x00}, false, {0x07, 0x00, 0x01}, 1},
        {"{\"msgId\":13,\"nodeId\":256,\"relay\":true}", 0x8027, {0x01, 0x04}, true, {0x01, 0x04}, 0},
        {"{\"msgId\":14,\"nodeId\":256,\"relay\":false}", 0x8027, {0x00, 0x00}, true, {0x01, 0x04}, 1},
        {"{\"msgId\":15,\"nodeId\":256,\"proxy\":true}", 0xC9D007, {0x07, 0x00, 0x01}, false, {}, 2},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.req);
        Peer::get().reset();
        Peer::get().add_node(L_ADDR);
        ASSERT_EQ(0, config_handle(r.req));
        // One request at a time.
        EXPECT_EQ(-1, config_handle("{\"msgId\":99,\"nodeId\":256,\"proxy\":true}"));
        EXPECT_TRUE(log.has("job is running, please wait!"));
        align_second();
        turn(1000, false);
        std::vector<Call> c = Peer::get().calls(r.relay ? "config" : "model");
        ASSERT_EQ(c.size(), 1u);
        EXPECT_EQ(c[0].addr, L_ADDR);
        EXPECT_EQ(c[0].opcode, r.opcode);
        EXPECT_EQ(c[0].data, r.sent);
        if (r.relay) {
            EXPECT_EQ(c[0].key, dev_key);
        }
        int msg_id = 11 + (int)(&r - rows);
        if (!r.answer.empty()) {
            if (r.relay) {
                Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x8028, L_ADDR, r.answer);
            } else {
                mesh_model_msg m = rec(0xCDD007, L_ADDR, r.answer);
                kora_mesh_data_recv(&m);
            }
            EXPECT_TRUE(log.has(reply_line(msg_id, r.ret).c_str()));
        }
        if (r.ret == 0) { // done: the next request is taken at once
            EXPECT_EQ(nullptr, mesh_dev_config_tm_get());
            // Unpublished (no cloud link here), the reply leaves the item to its remaining sends.
            turn(5000, false);
            continue;
        }
        // Other values or none: the job waits for its 5 s.
        EXPECT_EQ(-1, config_handle("{\"msgId\":98,\"nodeId\":256,\"relay\":true}"));
        turn(3000, false);
        GW_TM_MSG_S *tm = mesh_dev_config_tm_get();
        ASSERT_NE(tm, nullptr);
        uint32_t remain = 0;
        pal_sw_timer_get_remain(tm->timer, &remain);
        EXPECT_GT(remain, 0u); // armed once for 5 s of the clock, 3 s of it gone
        EXPECT_LE(remain, 2000u);
        EXPECT_FALSE(log.has(reply_line(msg_id, 2).c_str()));
        clock_ms() += 2000;
        pal_sw_timer_trigger(tm->timer); // the timer thread wakes for the driven clock
        EXPECT_TRUE(wait_line(log, reply_line(msg_id, 2)));
        EXPECT_EQ(1, lines_with(log, reply_line(msg_id, 2)));
        if (r.answer.empty()) {
            EXPECT_EQ(Peer::get().calls("model").size(), 3u); // three sends, 1 s apart
        }
        turn(5000, false);
    }
    EXPECT_FALSE(log.has(reply_line(99, 0).c_str()));
    EXPECT_FALSE(log.has(kDevKey));

    // Refused requests answer nothing and queue nothing.
    struct {
        const char *req;
        int rt;
    } bad[] = {
        {"{\"msgId\":\"1\",\"nodeId\":256,\"proxy\":true}", -8},
        {"{\"nodeId\":256,\"proxy\":true}", -8},
        {"{\"msgId\":1,\"proxy\":true}", -8},
        {"{\"msgId\":1,\"nodeId\":1792,\"proxy\":true}", -6},
        {"{\"msgId\":1,\"nodeId\":256,\"proxy\":1,\"relay\":\"on\"}", 0},
    };
    for (auto &b : bad)
        EXPECT_EQ(b.rt, config_handle(b.req)) << b.req;
    EXPECT_EQ(-2, mesh_dev_config_handle(nullptr));
    EXPECT_TRUE(log.has("dev_id:0700 not found"));
    EXPECT_EQ(0u, reliable_trans_count(q));
    EXPECT_FALSE(log.has(reply_line(1, 0).c_str()));

    // The sample: a proxy-on request to node 0x0238 ("relay" unused).
    add_mesh("0238", 0x1015);
    Peer::get().reset();
    Peer::get().add_node(0x0238);
    mesh_dev_config_sample_run();
    align_second();
    turn(1000, false);
    std::vector<Call> c = Peer::get().calls("model");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr, 0x0238);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>({0x07, 0x00, 0x01}));
    EXPECT_TRUE(Peer::get().calls("config").empty());
    rapid_prov_reset();
    turn(5000, false);

    // The timed proxy broadcast before a BLE upgrade.
    Peer::get().reset();
    EXPECT_EQ(0, mesh_set_dev_proxy_timed(0xFFFF, 30));
    turn(1000, false);
    c = Peer::get().calls("model");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr, 0xFFFF);
    EXPECT_EQ(c[0].opcode, 0xC9D007u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>({0x07, 0x01, 0x1E, 0x00}));
}

TEST(MeshRapidCrypto, PublicVectors)
{
    // NIST SP 800-38A F.3.13, CFB128-AES128 encryption, first block.
    const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                             0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const uint8_t iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t plain[16] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
                               0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};
    const uint8_t cipher[16] = {0x3b, 0x3f, 0xd9, 0x2e, 0xb7, 0x2d, 0xad, 0x20,
                                0x33, 0x34, 0x49, 0xf8, 0xe8, 0x3c, 0xfb, 0x4a};
    uint8_t out[16];
    ASSERT_EQ(0, aes128_cfb_encode_raw(plain, 16, key, iv, out));
    EXPECT_EQ(0, memcmp(out, cipher, 16));
    ASSERT_EQ(0, aes128_cfb_decode_raw(cipher, 16, key, iv, out));
    EXPECT_EQ(0, memcmp(out, plain, 16));
    // A part block (the frames' 17 and 18 bytes end inside a block) and the IV restarted per call.
    uint8_t part[18];
    ASSERT_EQ(0, aes128_cfb_encode_raw(plain, 10, key, iv, part));
    EXPECT_EQ(0, memcmp(part, cipher, 10));
    EXPECT_EQ(-2, aes128_cfb_encode_raw(plain, 0, key, iv, out));
    EXPECT_EQ(-2, aes128_cfb_decode_raw(nullptr, 16, key, iv, out));
    // CRC-8/SMBUS check value; SHA-256 of "abc" (FIPS 180-2), the digest of the delete command.
    EXPECT_EQ(0xF4, kora_gw_beacon_crc8((const uint8_t *)"123456789", 9));
    uint8_t d[32];
    ASSERT_EQ(0, mbedtls_sha256_ret((const uint8_t *)"abc", 3, d, 0));
    EXPECT_EQ(std::vector<uint8_t>(d, d + 4), std::vector<uint8_t>({0xba, 0x78, 0x16, 0xbf}));
}

namespace {

constexpr uint16_t RP_NODE = 0x0234;
const char *kPairKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::mutex g_rp_mu;
std::vector<std::pair<std::string, std::string>> g_rp_calls;
std::string g_rp_list = "[]";

// The cloud of rapid provisioning: its sub-device list, pair keys for the asked MAC (node 0x0234
// when a node is asked), recovery reports.
int rp_sender(const gw_cloud_req *req, cJSON **result)
{
    std::string api = req->api ? req->api : "", body = req->body ? req->body : "";
    std::lock_guard<std::mutex> g(g_rp_mu);
    g_rp_calls.push_back({api, body});
    if (result)
        *result = nullptr;
    if (api == "kora.device.sub.list") {
        if (result)
            *result = cJSON_Parse(g_rp_list.c_str());
    } else if (api == "kora.device.ble.mesh.local.id.alloc") {
        if (result)
            *result = cJSON_CreateString("c123");
    } else if (api == "vesta.device.pair.key.batch.get") {
        cJSON *b = cJSON_Parse(body.c_str());
        cJSON *list = b ? cJSON_Parse(cJSON_GetObjectItem(b, "data")->valuestring) : nullptr;
        std::string mac = list ? cJSON_GetObjectItem(cJSON_GetArrayItem(list, 0), "mac")->valuestring : "";
        std::string a = "{\"nodeIds\":[" + std::to_string(RP_NODE) + "],\"pairKeyBatchVOList\":[{\"success\":true,"
                        "\"mac\":\"" + mac + "\",\"pairKey\":\"" + kPairKey + "\"}]}";
        cJSON_Delete(list);
        cJSON_Delete(b);
        if (result)
            *result = cJSON_Parse(a.c_str());
    }
    return 0;
}

std::vector<std::string> rp_bodies(const char *api)
{
    std::lock_guard<std::mutex> g(g_rp_mu);
    std::vector<std::string> v;
    for (auto &c : g_rp_calls)
        if (c.first == api)
            v.push_back(c.second);
    return v;
}

std::vector<uint8_t> hex_bytes(const char *t)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; t[i] && t[i + 1]; i += 2)
        v.push_back((uint8_t)std::stoi(std::string(t + i, 2), nullptr, 16));
    return v;
}

// The device side of the exchange, written from the frame layouts.
struct RpDev {
    uint8_t mac[6] = {0xDC, 0x23, 0x4D, 0x00, 0xAB, 0xCD};
    uint8_t rnd[4] = {0x01, 0x02, 0x03, 0x04};
    uint8_t chk[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    uint8_t flags = 0;
    std::vector<uint8_t> cfb(const uint8_t *in, size_t n, int mode) const
    {
        std::vector<uint8_t> key = hex_bytes(kPairKey), out(n);
        uint8_t iv[16] = {rnd[0], rnd[1], rnd[2], rnd[3]};
        mbedtls_aes_context c;
        mbedtls_aes_init(&c);
        mbedtls_aes_setkey_enc(&c, key.data(), 128);
        size_t off = 0;
        mbedtls_aes_crypt_cfb128(&c, mode, n, &off, iv, in, out.data());
        mbedtls_aes_free(&c);
        return out;
    }
    // The AD structure of type 0x03 carrying the frame, CRC in byte 25.
    static std::vector<uint8_t> ad(std::vector<uint8_t> f, bool crc = true)
    {
        if (crc)
            f[25] = kora_gw_beacon_crc8(f.data(), 25);
        std::vector<uint8_t> a = {(uint8_t)(f.size() + 1), 0x03};
        a.insert(a.end(), f.begin(), f.end());
        return a;
    }
    std::vector<uint8_t> beacon() const
    {
        std::vector<uint8_t> f(26, 0);
        f[0] = 8 << 3;
        memcpy(&f[1], mac, 6);
        memcpy(&f[7], "rapidpk1", 8);
        memcpy(&f[15], rnd, 4);
        memcpy(&f[19], chk, 4);
        f[23] = flags;
        return ad(f);
    }
    std::vector<uint8_t> info(uint16_t node) const
    {
        uint8_t p[18] = {0x10, 0x15, 0x00, 0x01, '1', '2', (uint8_t)(node >> 8), (uint8_t)node};
        std::vector<uint8_t> f(26, 0);
        f[0] = 11 << 3;
        memcpy(&f[1], mac, 6);
        std::vector<uint8_t> e = cfb(p, 18, MBEDTLS_AES_ENCRYPT);
        memcpy(&f[7], e.data(), 18);
        return ad(f);
    }
    std::vector<uint8_t> resume_answer(uint8_t cmd, uint8_t result) const
    {
        uint8_t p[17] = {result};
        std::vector<uint8_t> f(26, 0);
        f[0] = 12 << 3;
        memcpy(&f[1], mac, 6);
        f[7] = cmd;
        std::vector<uint8_t> e = cfb(p, 17, MBEDTLS_AES_ENCRYPT);
        memcpy(&f[8], e.data(), 17);
        return ad(f);
    }
};

int rp_rx(const std::vector<uint8_t> &a) { return rapid_prov_rx(a.data(), (uint8_t)a.size(), -40); }

rapid_prov_dev rp_dev(size_t i = 0)
{
    rapid_prov_dev d[RAPID_PROV_DEV_MAX];
    memset(d, 0, sizeof d);
    uint32_t n = rapid_prov_devs_get(d, RAPID_PROV_DEV_MAX);
    rapid_prov_dev none;
    memset(&none, 0xFF, sizeof none);
    return i < n ? d[i] : none;
}

uint32_t rp_count()
{
    rapid_prov_dev d[RAPID_PROV_DEV_MAX];
    return rapid_prov_devs_get(d, RAPID_PROV_DEV_MAX);
}

class MeshRapidProv : public MeshRapid {
protected:
    void SetUp() override
    {
        MeshRapid::SetUp();
        ASSERT_EQ(0, gw_async_task_init());
        ASSERT_EQ(0, gw_reli_http_report_init());
        {
            std::lock_guard<std::mutex> g(g_rp_mu);
            g_rp_calls.clear();
            g_rp_list = "[]";
        }
        gw_cloud_set_sender(rp_sender);
        kora_gw_ble_join_mode_set(4);
        Peer::get().iv_seq_set(7, 0x12345678);
        ASSERT_EQ(1, rapid_prov_start(1, 0));
    }
    void TearDown() override
    {
        rapid_prov_reset(); // the requests still queued end without a cloud call
        turn_queue(1000, [] { return false; });
        gw_cloud_set_sender(nullptr);
        MeshRapid::TearDown();
    }
    // Turns the report queue on the driven clock until done() holds or the queue has nothing left (a
    // request sets the state before it leaves the queue).
    template <typename F> static bool turn_queue(uint32_t step_ms, F done)
    {
        drive_until(step_ms, [&] { return done() || !gw_reli_http_report_count(); });
        return done();
    }
    // The report queue's calls, on the driven clock, until the device reaches the state.
    bool until_state(uint32_t st)
    {
        return turn_queue(100, [st] { return rp_count() && rp_dev().state == st; });
    }
    std::vector<Call> beacons() { return Peer::get().calls("beacon"); }
};

} // namespace

TEST_F(MeshRapidProv, DeviceBoundAtItsGivenAddress)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    RpDev dev;
    EXPECT_EQ(rp_bodies("kora.device.sub.list").size(), 1u); // the start refreshed the node set
    ASSERT_EQ(0, rp_rx(dev.beacon()));
    EXPECT_TRUE(log.has("add unprov rapid prov device:dc:23:4d:00:ab:cd"));
    ASSERT_TRUE(until_state(RAPID_PROV_ST_NET_READY));
    std::vector<std::string> b = rp_bodies("vesta.device.pair.key.batch.get");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], "{\"number\":1,\"data\":\"[{\\\"mac\\\":\\\"dc234d00abcd\\\",\\\"deviceRandom\\\":\\\"01020304\\\","
                    "\\\"encryptValue\\\":\\\"a1b2c3d4\\\"}]\"}");
    EXPECT_EQ(rp_dev().node_id, RP_NODE);

    // One pass advertises the network data: flags, then the 50-byte frame as a 0x03 structure,
    // too long for a legacy advertisement (opcode word 1), repeated 4 times.
    Peer::get().reset();
    EXPECT_EQ(350u, rapid_prov_task_pass());
    std::vector<Call> c = beacons();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].opcode, 1u);
    EXPECT_EQ(c[0].a, 4);
    EXPECT_EQ(c[0].b, 1);
    ASSERT_EQ(c[0].data.size(), 55u);
    EXPECT_EQ(std::vector<uint8_t>(c[0].data.begin(), c[0].data.begin() + 6),
              std::vector<uint8_t>({0x02, 0x01, 0x06, 51, 0x03, 0x68}));
    EXPECT_EQ(0, memcmp(&c[0].data[6], dev.mac, 6));
    std::vector<uint8_t> p = dev.cfb(&c[0].data[12], 43, MBEDTLS_AES_DECRYPT);
    std::vector<uint8_t> want = {0};
    for (const char *k : {kNetKey, kAppKey}) {
        std::vector<uint8_t> kb = hex_bytes(k);
        want.insert(want.end(), kb.begin(), kb.end());
    }
    want.insert(want.end(), {0x00, 0x12, 0x34, 0x56, 0x78, 0x02, 0x34, 0x00, 0x00});
    want.push_back(kora_gw_beacon_crc8(want.data(), 42));
    EXPECT_EQ(p, want);

    // A device information frame whose node id was flipped (its CRC redone) is refused; the true
    // one binds the device at 0x0234.
    EXPECT_EQ(-1, rp_rx(dev.info(0x0235)));
    EXPECT_FALSE(kora_iot_is_subdev_exist("0235"));
    EXPECT_EQ(rp_dev().state, (uint32_t)RAPID_PROV_ST_NET_READY);
    ASSERT_EQ(0, rp_rx(dev.info(RP_NODE)));
    subdev_dev_if *d = kora_iot_get_dev_if("0234");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->tp, 1);
    EXPECT_STREQ(d->pk, "rapidpk1");
    EXPECT_STREQ(d->sw_ver, "1.2");
    EXPECT_STREQ(d->sm_mac, "dc234d00abcd");
    EXPECT_EQ(0x1015, mesh_adapter_pk_type_get(RP_NODE, nullptr));
    EXPECT_EQ(0u, rp_count());
    EXPECT_TRUE(log.has("delete rapid prov device[dc:23:4d:00:ab:cd]"));
    EXPECT_EQ(-1, rp_rx(dev.info(RP_NODE))); // no longer listed
    EXPECT_FALSE(log.has(kPairKey));
    EXPECT_FALSE(log.has(kNetKey));
}

TEST_F(MeshRapidProv, SilentDeviceDeletedAfterTenSeconds)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    RpDev dev;
    ASSERT_EQ(0, rp_rx(dev.beacon()));
    ASSERT_TRUE(until_state(RAPID_PROV_ST_NET_READY));
    align_second();
    uint32_t t0 = rp_dev().time;
    Peer::get().reset();
    for (int i = 0; i < 40 && rp_count(); i++) {
        clock_ms() += rapid_prov_task_pass();
    }
    EXPECT_EQ(0u, rp_count());
    EXPECT_GE(uni_time_get_posix() - t0, 10u);
    EXPECT_TRUE(log.has("rapid prov device[dc:23:4d:00:ab:cd] timeout"));
    EXPECT_TRUE(log.has("unbind device[dc:23:4d:00:ab:cd]"));
    // The last frame is the delete command: node id, the first 3 bytes of SHA-256 over the two
    // keys' lower-case hex, zeros, CRC; encrypted with the pair key.
    std::vector<Call> c = beacons();
    ASSERT_FALSE(c.empty());
    const std::vector<uint8_t> &del = c.back().data;
    ASSERT_EQ(del.size(), 31u);
    EXPECT_EQ(c.back().opcode, 0u); // 31 bytes fit a legacy advertisement
    EXPECT_EQ(std::vector<uint8_t>(del.begin(), del.begin() + 6), std::vector<uint8_t>({2, 1, 6, 27, 3, 0x60}));
    EXPECT_EQ(del[12], 0); // command 0
    std::vector<uint8_t> p = dev.cfb(&del[13], 18, MBEDTLS_AES_DECRYPT);
    std::string keys = std::string(kNetKey) + kAppKey;
    uint8_t dg[32];
    mbedtls_sha256_ret((const uint8_t *)keys.data(), 64, dg, 0);
    std::vector<uint8_t> want = {0x02, 0x34, dg[0], dg[1], dg[2]};
    want.resize(17, 0);
    want.push_back(kora_gw_beacon_crc8(want.data(), 17));
    EXPECT_EQ(p, want);
    // Every frame before it was the network data, one per pass.
    for (size_t i = 0; i + 1 < c.size(); i++)
        EXPECT_EQ(c[i].data[5], 0x68);

    // With nothing in progress a pass sleeps 350 ms; from the fifth idle pass on, rp_stop.
    kora_gw_ble_join_stat_set(BT_JOIN_RP_RUNNING);
    ASSERT_EQ(1, rapid_prov_start(1, 0));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(350u, rapid_prov_task_pass());
        EXPECT_EQ(BT_JOIN_RP_RUNNING, kora_gw_ble_join_stat_get()) << i;
    }
    rapid_prov_task_pass();
    EXPECT_EQ(BT_JOIN_RP_STOP, kora_gw_ble_join_stat_get());
    // Stopped, the worker idles at 300 ms.
    ASSERT_EQ(1, rapid_prov_start(0, 0));
    EXPECT_TRUE(log.has("start rapid_prov: false"));
    EXPECT_EQ(300u, rapid_prov_task_pass());
}

TEST_F(MeshRapidProv, FrameRules)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    RpDev dev;
    std::vector<uint8_t> bad_crc = dev.beacon();
    bad_crc.back() ^= 0x01;
    std::vector<uint8_t> short_ad = dev.beacon();
    short_ad.pop_back();
    short_ad[0]--;
    struct {
        const char *what;
        std::vector<uint8_t> ad;
        int rt;
        const char *line;
    } rows[] = {
        {"beacon with a bad CRC", bad_crc, -2, "crc check fail"},
        {"27 bytes", short_ad, -2, "rapid prov frame drop, len:27"},
        {"device information of an unlisted device", dev.info(RP_NODE), -1, nullptr},
        {"resume answer with command 1", dev.resume_answer(1, 0), -1, "resume ack cmd=1"},
        {"resume answer of an unlisted device", dev.resume_answer(2, 0), -1, nullptr},
        {"another kind", RpDev::ad(std::vector<uint8_t>(26, 5 << 3)), 0, nullptr},
    };
    for (auto &r : rows) {
        EXPECT_EQ(r.rt, rp_rx(r.ad)) << r.what;
        if (r.line) {
            EXPECT_TRUE(log.has(r.line)) << r.what;
        }
    }
    std::vector<uint8_t> bad_info = dev.info(RP_NODE);
    bad_info[10] ^= 0x40;
    EXPECT_EQ(-2, rp_rx(bad_info));
    EXPECT_TRUE(log.has("crc check fail, crc="));
    EXPECT_EQ(0u, rp_count());
    EXPECT_EQ(-2, rapid_prov_rx(nullptr, 30, 0));

    // Five devices at most, each MAC once.
    for (uint8_t i = 0; i < 6; i++) {
        RpDev d;
        d.mac[5] = i;
        EXPECT_EQ(i < 5 ? 0 : -1, rp_rx(d.beacon())) << (int)i;
    }
    RpDev first;
    first.mac[5] = 0;
    EXPECT_EQ(-1, rp_rx(first.beacon()));
    EXPECT_EQ(5u, rp_count());

    // The join mode and the start gate every frame.
    kora_gw_ble_join_mode_set(1);
    EXPECT_EQ(-1, rp_rx(dev.beacon()));
    kora_gw_ble_join_mode_set(0);
    ASSERT_EQ(1, rapid_prov_start(0, 0));
    EXPECT_EQ(-1, rp_rx(dev.beacon()));
    set_gw_active_stat(1);
    EXPECT_EQ(-23, rp_rx(dev.beacon()));
    set_gw_active_stat(2);
}

// A device that asks for a local id gets one from the cloud before its pair key; the id travels in
// the network data.
TEST_F(MeshRapidProv, LocalIdBeforeThePairKey)
{
    RpDev dev;
    dev.flags = 0x01;
    ASSERT_EQ(0, rp_rx(dev.beacon()));
    ASSERT_TRUE(until_state(RAPID_PROV_ST_NET_READY));
    EXPECT_EQ(rp_dev().local_id, 0xC123);
    Peer::get().reset();
    rapid_prov_task_pass();
    std::vector<Call> c = beacons();
    ASSERT_EQ(c.size(), 1u);
    std::vector<uint8_t> p = dev.cfb(&c[0].data[12], 43, MBEDTLS_AES_DECRYPT);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 38, p.begin() + 42), std::vector<uint8_t>({0x02, 0x34, 0xC1, 0x23}));
    EXPECT_EQ(p[42], kora_gw_beacon_crc8(p.data(), 42));
}

TEST_F(MeshRapidProv, ResumeNeedsTheNetworkId)
{
    // A device that may resume, bound before and still a node of this gateway in the cloud: the
    // stack cannot tell the network's NID, so it takes the new-address path.
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    add_mesh("0330", 0x1015);
    g_rp_list = "[{\"node\":\"0330\",\"type\":1}]";
    ASSERT_EQ(1, rapid_prov_start(1, 0));
    RpDev dev;
    memcpy(dev.mac, "\xdc\x23\x4d\x00\x11\xaa", 6);
    dev.flags = 0x02;
    ASSERT_EQ(0, rp_rx(dev.beacon()));
    ASSERT_TRUE(until_state(RAPID_PROV_ST_NET_READY));
    EXPECT_FALSE(log.has("self recover device"));
    std::vector<std::string> b = rp_bodies("vesta.device.pair.key.batch.get");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].rfind("{\"number\":1,", 0), 0u);
}

// ---- fast provisioning ----

#include "uf_file.h"

namespace {

std::atomic<int> g_fp_done{0};
void fp_done(int st)
{
    if (st == 1)
        g_fp_done++;
}

// A device waiting on the fast-provisioning network, written from the frame layouts.
struct FpDev {
    uint16_t cur;
    uint8_t mac[6];
    uint16_t ext = 0x0001;
    std::vector<uint8_t> mac_rsp() const
    {
        std::vector<uint8_t> p(mac, mac + 6);
        p.insert(p.end(), {0x15, 0x10}); // pk_type 0x1015, little-endian
        return p;
    }
    std::vector<uint8_t> addr_rsp(uint16_t unicast) const
    {
        std::vector<uint8_t> p = {(uint8_t)unicast, (uint8_t)(unicast >> 8), 0x00};
        for (char ch : std::string("fastpk01"))
            p.push_back((uint8_t)ch);
        p.insert(p.end(), {'1', '0', (uint8_t)ext, (uint8_t)(ext >> 8)});
        return p;
    }
};

FpDev fp_dev(int i) { return FpDev{(uint16_t)(0x7001 + i), {0xDC, 0x23, 0x4D, 0x10, 0x00, (uint8_t)(i + 1)}}; }

void fp_rx(uint32_t op, uint16_t src, const std::vector<uint8_t> &p)
{
    mesh_model_msg m = rec(MESH_VENDOR_OP(op), src, p);
    kora_mesh_data_recv(&m);
}

class MeshFast : public MeshJoin {
protected:
    void SetUp() override
    {
        MeshJoin::SetUp();
        g_fp_done = 0;
        ASSERT_EQ(0, kora_gw_mesh_info_set());
        uni_fs_remove("/appconfigs/mesh_fp.json");
        Peer::get().reset();
    }
    void TearDown() override
    {
        uni_fs_remove("/appconfigs/mesh_fp.json");
        MeshJoin::TearDown();
    }
    std::vector<Call> sent(uint32_t op)
    {
        std::vector<Call> v;
        for (const Call &c : Peer::get().calls("model"))
            if (c.opcode == MESH_VENDOR_OP(op))
                v.push_back(c);
        return v;
    }
    // Steps (200 ms apart on the clock) until the state is reached.
    bool step_to(int st, int max = 100)
    {
        for (int i = 0; i < max && kora_fast_provision_state_get() != st; i++) {
            kora_fast_provision_run();
            clock_ms() += 200;
        }
        return kora_fast_provision_state_get() == st;
    }
};

std::vector<uint8_t> keys_of(const char *net, const char *app)
{
    std::vector<uint8_t> k = hex_bytes(net), a = hex_bytes(app);
    k.insert(k.end(), a.begin(), a.end());
    return k;
}

} // namespace

TEST_F(MeshFast, ThreeDevicesJoinAsOneBatch)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    // The pool hands 0x0608 twice: the repeat is drawn again.
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, "[1544,1544,1552,1560,1568,1576]");
    ASSERT_EQ(0, kora_gw_mesh_node_batch_refill());
    Peer::get().reset();
    Peer::get().iv_seq_set(9, 0x00A1B2C3);
    ASSERT_EQ(0, kora_fast_provision_start(fp_done));
    EXPECT_EQ(1, kora_fast_provision_is_busy());
    ASSERT_TRUE(step_to(FP_WAIT_MAC));
    // The NCP node sits on the fast-provisioning network (the build's keys) at 0x6100-0x7FFE.
    std::vector<Call> info = Peer::get().calls("info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_GE(info[0].addr, 0x6100);
    EXPECT_LE(info[0].addr, 0x7FFE);
    uint8_t fn[16], fa[16];
    kora_fp_keys_get(fn, fa);
    std::vector<uint8_t> fp_keys(fn, fn + 16);
    fp_keys.insert(fp_keys.end(), fa, fa + 16);
    EXPECT_EQ(info[0].key, fp_keys);
    std::vector<Call> mreq = sent(0xC0);
    ASSERT_EQ(mreq.size(), 1u);
    EXPECT_EQ(mreq[0].addr, 0xFFFF);
    ASSERT_EQ(mreq[0].data.size(), 4u);
    EXPECT_EQ(mreq[0].data[0], 0xFF);
    EXPECT_EQ(mreq[0].data[1], 0xFF);
    EXPECT_EQ(mreq[0].data[3] & 0xB0, 0); // masked with 0x4FFF

    for (int i = 0; i < 3; i++) {
        fp_rx(0xC1, fp_dev(i).cur, fp_dev(i).mac_rsp());
        clock_ms() += 1000; // each answer restarts the 2 s window
        kora_fast_provision_run();
    }
    fp_rx(0xC1, fp_dev(0).cur, fp_dev(0).mac_rsp()); // the same MAC again
    EXPECT_EQ(FP_WAIT_MAC, kora_fast_provision_state_get());
    ASSERT_TRUE(step_to(FP_ADDR_SET, 15));
    fp_node nodes[FP_NODE_MAX];
    ASSERT_EQ(3, kora_fast_provision_nodes_get(nodes));
    EXPECT_EQ(nodes[0].unicast, 0x0608);
    EXPECT_EQ(nodes[1].unicast, 0x0610);
    EXPECT_EQ(nodes[2].unicast, 0x0618);
    EXPECT_TRUE(log.has("Repeat addr:0x0608"));
    EXPECT_EQ(nodes[0].pk_type, 0x1015);
    EXPECT_EQ(nodes[0].cur_addr, 0x7001);

    // One address frame per device, 600 ms apart, each answered before the next.
    std::vector<uint64_t> at;
    for (int i = 0; i < 3; i++) {
        size_t before = sent(0xC2).size();
        for (int k = 0; k < 10 && sent(0xC2).size() == before; k++) {
            kora_fast_provision_run();
            if (sent(0xC2).size() == before)
                clock_ms() += 100;
        }
        std::vector<Call> c = sent(0xC2);
        ASSERT_EQ(c.size(), before + 1);
        at.push_back(clock_ms());
        uint16_t u = nodes[i].unicast;
        FpDev d = fp_dev(i);
        std::vector<uint8_t> want(d.mac, d.mac + 6);
        want.insert(want.end(), {(uint8_t)u, (uint8_t)(u >> 8), 0x01});
        EXPECT_EQ(c.back().addr, fp_dev(i).cur);
        EXPECT_EQ(c.back().data, want);
        fp_rx(0xC3, u, fp_dev(i).addr_rsp(u));
    }
    EXPECT_GE(at[1] - at[0], 600u);
    EXPECT_GE(at[2] - at[1], 600u);
    EXPECT_EQ(g_binds, (std::vector<std::pair<std::string, int>>{{"0608", 0}, {"0610", 0}, {"0618", 0}}));

    // The gateway network's keys and IV index, then the confirm request; all confirm.
    ASSERT_TRUE(step_to(FP_WAIT_DATA));
    std::vector<Call> pd = sent(0xC4);
    ASSERT_EQ(pd.size(), 1u);
    std::vector<uint8_t> want = hex_bytes(kNetKey);
    want.insert(want.end(), {0x00, 0x00, 0x00, 0x00, 0xA1, 0xB2, 0xC3, 0xFF, 0xFF, 0x00, 0x00, 0x00});
    std::vector<uint8_t> ak = hex_bytes(kAppKey);
    want.insert(want.end(), ak.begin(), ak.end());
    EXPECT_EQ(pd[0].addr, 0xFFFF);
    EXPECT_EQ(pd[0].data, want);
    ASSERT_TRUE(step_to(FP_WAIT_CONFIRM, 25));
    EXPECT_EQ(sent(0xC5).size(), 1u);
    for (int i = 0; i < 3; i++)
        fp_rx(0xC6, nodes[i].unicast, {});
    ASSERT_TRUE(step_to(FP_DEVICE_JOIN, 40));
    EXPECT_TRUE(log.has("[FP]fp_confirm_check2 fail_cnt:0"));
    std::vector<Call> done = sent(0xC7);
    ASSERT_EQ(done.size(), 3u);
    for (const Call &c : done) {
        EXPECT_EQ(c.addr, 0xFFFF);
        EXPECT_EQ(c.data, std::vector<uint8_t>({0x2C, 0x01})); // 100 x 3
    }
    kora_fast_provision_run();
    EXPECT_EQ(FP_BATCH_INIT, kora_fast_provision_state_get()); // started: the next batch
    for (int i = 0; i < 3; i++) {
        subdev_dev_if *d = kora_iot_get_dev_if(i == 0 ? "0608" : i == 1 ? "0610" : "0618");
        ASSERT_NE(d, nullptr) << i;
        EXPECT_STREQ(d->pk, "fastpk01");
        EXPECT_STREQ(d->sw_ver, "1.0");
        EXPECT_EQ(d->uddd & 0xFFFF, 0x1510u);
    }
    EXPECT_STREQ(kora_iot_get_dev_if("0608")->sm_mac, "dc234d100001");
    EXPECT_EQ(0x1015, mesh_adapter_pk_type_get(0x0610, nullptr));

    // Stopped while the next batch waits for MAC answers: the end runs once, its armed switch
    // cancelled; the NCP node is back on the gateway's network.
    ASSERT_TRUE(step_to(FP_WAIT_MAC));
    Peer::get().reset();
    kora_fast_provision_stop();
    kora_fast_provision_run();
    EXPECT_EQ(FP_STOP, kora_fast_provision_state_get());
    kora_fast_provision_run();
    EXPECT_EQ(FP_IDLE, kora_fast_provision_state_get());
    for (int i = 0; i < 20; i++) {
        clock_ms() += 500;
        kora_fast_provision_run();
    }
    EXPECT_EQ(1, g_fp_done.load());
    info = Peer::get().calls("info");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].key, keys_of(kNetKey, kAppKey));
    EXPECT_FALSE(log.has(kNetKey));
    EXPECT_FALSE(log.has(kAppKey));
}

TEST_F(MeshFast, StopGivesUpAckedDevicesOnce)
{
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0608, 20));
    ASSERT_EQ(0, kora_fast_provision_start(fp_done));
    ASSERT_TRUE(step_to(FP_WAIT_MAC));
    fp_rx(0xC1, fp_dev(0).cur, fp_dev(0).mac_rsp());
    fp_rx(0xC1, fp_dev(1).cur, fp_dev(1).mac_rsp());
    ASSERT_TRUE(step_to(FP_ADDR_SET, 20));
    kora_fast_provision_run();
    fp_node nodes[FP_NODE_MAX];
    ASSERT_EQ(2, kora_fast_provision_nodes_get(nodes));
    uint16_t u = nodes[0].unicast; // the pool's next address
    char id[8];
    snprintf(id, sizeof id, "%04x", u);
    fp_rx(0xC3, u, fp_dev(0).addr_rsp(u));
    // The second device never answers: two frames 600 ms apart, then it is given up.
    ASSERT_TRUE(step_to(FP_WAIT_DATA, 30));
    EXPECT_EQ(sent(0xC2).size(), 3u);
    g_binds.clear();
    kora_fast_provision_stop();
    kora_fast_provision_run();
    kora_fast_provision_run();
    EXPECT_EQ(FP_IDLE, kora_fast_provision_state_get());
    clock_ms() += 4000; // the confirm switch armed before the stop never fires
    kora_fast_provision_run();
    kora_fast_provision_run();
    EXPECT_EQ(1, g_fp_done.load());
    EXPECT_EQ(g_binds, (std::vector<std::pair<std::string, int>>{{id, 2}}));
    EXPECT_TRUE(sent(0xC5).empty());
}

TEST_F(MeshFast, KeysSettingAndBadFrames)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    const char *net = "000102030405060708090a0b0c0d0e0f", *app = "f0e0d0c0b0a090807060504030201000";
    mkdir_all("/appconfigs");
    std::string cfg = std::string("{\"net_key\":\"") + net + "\",\"app_key\":\"" + app + "\"}";
    ASSERT_EQ(0, uf_kv_write("/appconfigs/mesh_fp.json", (const uint8_t *)cfg.data(), (uint32_t)cfg.size()));
    uint8_t n[16], a[16];
    kora_fp_keys_get(n, a);
    std::vector<uint8_t> k(n, n + 16);
    k.insert(k.end(), a, a + 16);
    EXPECT_EQ(k, keys_of(net, app));
    ASSERT_EQ(0, kora_fast_provision_start(fp_done));
    ASSERT_TRUE(step_to(FP_WAIT_MAC));
    ASSERT_EQ(Peer::get().calls("info").size(), 1u);
    EXPECT_EQ(Peer::get().calls("info")[0].key, keys_of(net, app));
    EXPECT_FALSE(log.has(net));
    // A key that is not 32 hex digits: the build's keys.
    cfg = std::string("{\"net_key\":\"") + net + "\",\"app_key\":\"zz\"}";
    ASSERT_EQ(0, uf_kv_write("/appconfigs/mesh_fp.json", (const uint8_t *)cfg.data(), (uint32_t)cfg.size()));
    kora_fp_keys_get(n, a);
    EXPECT_NE(std::vector<uint8_t>(n, n + 16), hex_bytes(net));
    EXPECT_TRUE(log.has("keys ignored"));

    // Short or malformed answers: each dropped with one line, nothing taken.
    struct {
        uint32_t op;
        std::vector<uint8_t> p;
        const char *line;
    } bad[] = {
        {0xC1, {0xDC, 0x23, 0x4D, 0x10, 0x00, 0x01, 0x15}, "[FP]mac rsp drop, src:0x7001 len:7"},
        {0xC3, {0x08, 0x06, 0x00, 'f', 'a', 's', 't', 'p', 'k', '0', '1', '1'}, "[FP]addr set rsp drop, len:12"},
        {0xC3, std::vector<uint8_t>(20, 0x02), "[FP]addr set rsp drop, len:20"},
        {0xC6, {0x01}, "[FP]cfrm rsp drop, src:0x7001 len:1"},
        {0xC3, {}, "[FP]addr set rsp drop, len:0"},
        {0xC2, {0x01}, "[FP]op:0xc2d007 from 0x7001 ignored"},
        {0xC4, {}, "[FP]op:0xc4d007 from 0x7001 ignored"},
        {0xC5, {}, "[FP]op:0xc5d007 from 0x7001 ignored"},
    };
    for (auto &b : bad) {
        fp_rx(b.op, 0x7001, b.p);
        EXPECT_TRUE(log.has(b.line)) << b.line;
    }
    fp_node nodes[FP_NODE_MAX];
    EXPECT_EQ(0, kora_fast_provision_nodes_get(nodes));
    kora_fast_provision_stop();
    kora_fast_provision_run();
    kora_fast_provision_run();
    EXPECT_EQ(1, g_fp_done.load());
}

// ---- the mesh side's own threads ----

// The threads wait on their inputs with the clock standing: an event posted to the idle
// provisioner is taken at once and the next one 50 ms of the clock later; a join permit given
// while "mesh_mgr" waits with nothing due wakes it, and it watches the permit's time-out from then.
TEST_F(MeshJoin, ThreadsTakeTheirInputsAtOnceAndKeepTheirPace)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    ASSERT_EQ(0, kora_gw_mesh_info_set()); // configured: the manager has nothing due
    ASSERT_EQ(0, kora_gw_mesh_threads_start());
    advance_s(1); // the first passes and their pauses go by
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string fetched = "Fetch the mesh queue event(1)";
    int before = lines_with(log, fetched);
    uint64_t standing = clock_ms();
    pal_mesh_prov_event e;
    memset(&e, 0, sizeof e);
    e.type = MESH_PROV_IDLE;
    ASSERT_EQ(0, pal_mesh_prov_event_post(&e));
    ASSERT_EQ(0, pal_mesh_prov_event_post(&e));
    for (int i = 0; i < 2000 && lines_with(log, fetched) == before; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(before + 1, lines_with(log, fetched)) << "the first at once";
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(before + 1, lines_with(log, fetched)) << "the second waits for the pace";
    clock_ms() += 49;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(before + 1, lines_with(log, fetched));
    clock_ms() += 1;
    for (int i = 0; i < 2000 && lines_with(log, fetched) == before + 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(before + 2, lines_with(log, fetched));
    EXPECT_EQ(standing + 50, clock_ms());

    kora_gw_ble_join_mode_set(2); // mesh scan
    kora_gw_mesh_permit_join(1, 2);
    advance_s(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(log.has("device join timeout"));
    advance_s(1);
    EXPECT_TRUE(wait_line(log, "device join timeout"));
    kora_gw_mesh_threads_stop();
}

// "provision" and "mesh_mgr" running for real: a beacon's device is provisioned and bound by the
// provisioner thread, the manager thread closes the window on the driven clock, and both stop
// and are waited for.
TEST_F(MeshJoin, ProvisionAndManagerThreads)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    LogCapture log;
    kora_gw_ble_join_mode_set(2);
    CloudDouble::get().answer("kora.device.sig.mesh.node.alloc.batch", 0, batch(0x0708, 20));
    ASSERT_EQ(0, kora_gw_mesh_node_batch_refill());
    ASSERT_EQ(0, kora_gw_mesh_info_set());
    kora_gw_mesh_permit_join(1, 60);
    ASSERT_EQ(0, kora_gw_mesh_threads_start());
    Beacon b;
    Unprov u;
    u.node.compo = light_compo();
    Peer::get().add_unprov(b.uuid, u);
    b.send();
    // The port's event thread stand-in hands the answers on; the provisioner thread does the rest,
    // one event per 50 ms of the driven clock.
    for (int i = 0; i < 5000 && !kora_iot_get_dev_if("0708"); i++) {
        Peer::get().deliver();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 5 == 4)
            clock_ms() += 10;
    }
    ASSERT_NE(nullptr, kora_iot_get_dev_if("0708"));
    EXPECT_EQ(Peer::get().calls("config").back().opcode, 0x8024u); // network transmit last
    EXPECT_FALSE(log.has("device join timeout"));
    advance_s(60);
    EXPECT_TRUE(wait_line(log, "device join timeout"));
    kora_gw_mesh_threads_stop();
    // Stopped: no pass closes a new window.
    kora_gw_mesh_permit_join(1, 1);
    advance_s(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, lines_with(log, "device join timeout"));
    kora_gw_mesh_permit_join(0, 0);

    // The invite-retry hook: the device's UUID as the co-processor's authentication value (its
    // vendor channel is not supported here).
    pal_mesh_prov_callbacks cbs = pal_mesh_prov_cb_get();
    ASSERT_NE(nullptr, cbs.invite_retry);
    cbs.invite_retry(b.uuid);
    EXPECT_TRUE(log.has("invite retry auth, rt:-4"));
}

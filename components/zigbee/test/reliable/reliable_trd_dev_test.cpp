// Child devices behind a father device against the real sub-device registry (its cloud double)
// and the Python fake host: the frames to the father as the host receives them on cluster 0xEF00,
// children bound and unbound in the registry, their online state following the father's.
#include "subdev_test_util.h"
#include "../../../subdev/test/subdev_cloud_double.h"
#include "zb_fake_host.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_reliable.h"
#include "kora_reliable_trd_dev.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_dev_status.h"
#include "kora_z3_uplink.h"
#include "kora_zigbee_mgr.h"
#include "kora_z3_msg.h"
#include "kora_zigbee_api.h"
#include "nw_status_fixture.h"
#include "sched_test_util.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "zb_link_peer.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace sdt;
using Log = sched_test::LogCapture;

namespace {

const char *kFather = "0011223344556677";
const char *kChild = "0011223344556677-v-12ab";

template <class F> bool wait_until(F cond, int limit_ms = 8000)
{
    for (int i = 0; i < limit_ms / 5; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

std::mutex g_mu;
std::vector<std::string> g_joins;

class Trd : public StoreFixture {
protected:
    static ZbFakeHost *host;
    void SetUp() override
    {
        Log::get();
        StoreFixture::SetUp();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        uni_time_set_ms_clock(nullptr);
        CloudDouble::get().install();
        CloudDouble::get().answer(SUBDEV_API_UNBIND, 0);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        ASSERT_EQ(0, kora_iot_sys_mag_hb_init([](const char *) { return 0; }, 1000));
        if (!host) {
            host = new ZbFakeHost();
            ASSERT_TRUE(host->start());
            uint16_t gw = zbl::start_link(host->port());
            ASSERT_NE(0, gw);
            ASSERT_TRUE(host->peer(gw));
            ASSERT_EQ(0, kora_reliable_trd_init());
        }
        kora_zigbee_lc_cbs cbs = {};
        cbs.dev_join = [](const char *id, const char *manu, const char *model) {
            std::lock_guard<std::mutex> g(g_mu);
            g_joins.push_back(std::string(id) + " " + manu + " " + model);
        };
        kora_zigbee_lc_mgr_reg_cbs(&cbs);
        ASSERT_NE(nullptr, bound_node(kFather, (2u << 16) | (1u << 20) | (1u << 27))); // a bridging father: profile kind 2
        host->drain();
    }
    void TearDown() override
    {
        kora_zigbee_lc_mgr_reset();
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        StoreFixture::TearDown();
    }
    static subdev_dev_if *bound_node(const char *id, uint32_t uddd)
    {
        subdev_dev_if r = rec(id, "s", 3);
        r.uddd = uddd;
        subdev_node *n = nullptr;
        if (subdev_core_create_bind_node(&r, nullptr, &n) != 0)
            return nullptr;
        return kora_iot_get_dev_if(id);
    }
    // The 0xEF00 frames the host got: "cmd payload-hex" with the sequence number left out.
    static std::vector<std::string> frames()
    {
        std::vector<std::string> out;
        for (std::vector<uint8_t> d = host->recv(300); !d.empty(); d = host->recv(100)) {
            if (d[0] != HOST_MSG_ZCL_SEND)
                continue;
            z3_zcl_msg m;
            memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
            char h[8];
            snprintf(h, sizeof h, "%02x ", m.cmd_id);
            std::vector<uint8_t> p(d.begin() + 68, d.begin() + 68 + m.data_len);
            out.push_back(h + zb_hex(std::vector<uint8_t>(p.begin() + 2, p.end())));
        }
        return out;
    }
    static std::vector<uint8_t> add_frame(uint8_t type, const std::string &pid)
    {
        std::vector<uint8_t> f = {0x00, 0x07, type, 0x12, 0xAB};
        f.insert(f.end(), pid.begin(), pid.end());
        return f;
    }
    // The registry's online mark of the device (read before its start-up delay ends too).
    static int online(const char *id)
    {
        subdev_hb_data *d = nullptr;
        if (gw_subdev_hb_data_get(id, &d) != 0 || !d)
            return -1;
        int o = d->online;
        pal_free(d);
        return o;
    }
};
ZbFakeHost *Trd::host;

TEST(TrdIds, ReportIdsAndTheirParts)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> data;
        int id_size;
        int ret;
        const char *id;
        int consumed;
    } cases[] = {
        {"type 1", {0x01, 0x12, 0xAB, 0x01, 0x02}, 24, 0, "0011223344556677-v-12ab", 3},
        {"shortest", {0x01, 0x00, 0x01, 0xFF, 0xFF}, 24, 0, "0011223344556677-v-0001", 3},
        {"type 2", {0x02, 0x12, 0xAB, 0x01, 0x02}, 24, -1, "", 0},
        {"too short", {0x01, 0x12, 0xAB, 0x01}, 24, -1, "", 0},
        {"small buffer", {0x01, 0x12, 0xAB, 0x01, 0x02}, 21, -2, "", 0},
    };
    for (const Case &c : cases) {
        char id[32] = {0};
        int used = 0;
        EXPECT_EQ(c.ret, kora_reliable_trd_dev_id_get(kFather, c.data.data(), (int)c.data.size(), id, c.id_size, &used))
            << c.name;
        EXPECT_STREQ(c.id, id) << c.name;
        EXPECT_EQ(c.consumed, used) << c.name;
    }
    EXPECT_EQ(1, kora_reliable_trd_dev_is_child(TRD_DEV_UDDD));
    EXPECT_EQ(0, kora_reliable_trd_dev_is_child(TRD_DEV_UDDD & ~0x80u));
    EXPECT_EQ(0, kora_reliable_trd_dev_is_child((TRD_DEV_UDDD & ~0xF0000u) | 0x30000u));
}

TEST_F(Trd, ParseAddAndFramesToTheFather)
{
    Log::get().clear();
    struct P {
        const char *id;
        int check;
        int ret;
        const char *log;
    } ps[] = {
        {"0011223344556677-v-12a", 0, -1, "trd_dev_id string lenth error = 3."},
        {"0011223344556677-v", 0, -1, "trd_dev_id lenth error = 18."},
        {"00112233445566ff-v-12ab", 0, -2, "Father device not exists"},
        {kChild, 1, -3, "son device not exists"},
        {"0011223344556677-v-12zz", 0, -4, nullptr},
        {kChild, 0, 1, nullptr},
    };
    for (const P &p : ps) {
        kora_trd_dev_addr a = {};
        EXPECT_EQ(p.ret, kora_reliable_trd_dev_id_parse(p.id, p.check, &a)) << p.id;
        if (p.log) {
            EXPECT_TRUE((Log::get().count(p.log) > 0)) << p.id;
        }
        if (p.ret == 1) {
            EXPECT_EQ((std::vector<uint8_t>{1, 2, 0x12, 0xAB}), (std::vector<uint8_t>{a.type, a.addr_len, a.addr[0], a.addr[1]}));
        }
    }
    subdev_dev_if *father = kora_iot_get_dev_if(kFather);
    // Add frames: a wrong type, too short, a product id past 19 characters; then a good one.
    EXPECT_EQ(-1, kora_reliable_trd_dev_add(father, add_frame(2, "pid12345").data(), 13));
    EXPECT_TRUE((Log::get().count("trd dev add type[2] error") > 0));
    EXPECT_EQ(-1, kora_reliable_trd_dev_add(father, add_frame(1, "pid1234").data(), 12));
    EXPECT_EQ(-1, kora_reliable_trd_dev_add(father, add_frame(1, std::string(20, 'p')).data(), 25));
    EXPECT_EQ(-2, kora_reliable_trd_dev_add(father, add_frame(1, "pid12345").data(), 2));
    EXPECT_EQ(nullptr, kora_iot_get_dev_if(kChild));
    std::vector<uint8_t> good = add_frame(1, std::string(19, 'q'));
    ASSERT_EQ(0, kora_reliable_trd_dev_add(father, good.data(), (int)good.size()));
    subdev_dev_if *child = kora_iot_get_dev_if(kChild);
    ASSERT_NE(nullptr, child);
    EXPECT_EQ(TRD_DEV_UDDD, child->uddd);
    EXPECT_STREQ(std::string(16, 'q').c_str(), child->pk); // the record keeps 16 characters
    EXPECT_STREQ("1.0.0", child->sw_ver);
    {
        std::lock_guard<std::mutex> g(g_mu);
        EXPECT_EQ(std::vector<std::string>{std::string(kChild) + " " + std::string(19, 'q') + " 1.0.0"}, g_joins);
        g_joins.clear();
    }
    EXPECT_TRUE(frames().empty());

    // Frames through the father (sequence numbers left out).
    std::vector<uint8_t> dp117(117, 0x5A), dp118(118, 0x5A);
    EXPECT_EQ(0, kora_reliable_trd_dev_bind_result(kChild, 0));
    EXPECT_EQ(0, kora_reliable_trd_dev_bind_result(kChild, 3));
    EXPECT_EQ(0, kora_reliable_trd_dev_deleted(kChild));
    EXPECT_EQ(0, kora_reliable_trd_dev_dp_send(kChild, dp117.data(), 117));
    EXPECT_EQ(0, kora_reliable_trd_dev_dp_send(kChild, dp117.data(), 4));
    EXPECT_EQ(0, kora_reliable_trd_dev_dp_query(kChild));
    kora_trd_dev_addr a = {1, 2, {0x00, 0x09}};
    EXPECT_EQ(0, kora_reliable_trd_dev_query(kFather, &a));
    EXPECT_EQ((std::vector<std::string>{"32 0112ab01", "32 0112ab00", "33 0112ab", "35 0112ab" + zb_hex(dp117),
                                        "35 0112ab5a5a5a5a", "39 0112ab", "30 010009"}),
              frames());
    // Refusals send nothing.
    EXPECT_EQ(-2, kora_reliable_trd_dev_dp_send(kChild, dp118.data(), 118));
    EXPECT_EQ(-2, kora_reliable_trd_dev_dp_send(kChild, dp117.data(), 3));
    EXPECT_EQ(-1, kora_reliable_trd_dev_bind_result("00112233445566ff-v-12ab", 0));
    EXPECT_EQ(0, kora_reliable_trd_dev_bind_result(kFather, 0)); // not a child id
    EXPECT_EQ(0, kora_reliable_trd_dev_deleted("00112233445566ff-v-12ab"));
    EXPECT_EQ(-1, kora_reliable_trd_dev_deleted("0011223344556677-v-12a"));
    kora_trd_dev_addr bad = {0, 2, {0, 0}};
    EXPECT_EQ(-2, kora_reliable_trd_dev_query(kFather, &bad));
    EXPECT_EQ(-2, kora_reliable_trd_dev_query("00112233", &a));
    EXPECT_TRUE(frames().empty());

    // Delete frames: a wrong length, a child that is not bound, the bound one.
    std::vector<uint8_t> del = {0x00, 0x08, 0x01, 0x12, 0xAB, 0x00};
    EXPECT_EQ(-1, kora_reliable_trd_dev_del(father, del.data(), 5));
    std::vector<uint8_t> other = {0x00, 0x08, 0x01, 0x99, 0x99, 0x00};
    EXPECT_EQ(0, kora_reliable_trd_dev_del(father, other.data(), 6));
    EXPECT_TRUE((Log::get().count("Device not exists") > 0));
    kora_iot_get_dev_if(kChild)->bind = 1; // the cloud confirmed the binding
    EXPECT_EQ(0, kora_reliable_trd_dev_del(father, del.data(), 6));
    EXPECT_TRUE(wait_until([] { return kora_iot_get_dev_if(kChild) == nullptr; }));
}

TEST_F(Trd, ChildrenFollowTheFatherAndAreCleanedWithIt)
{
    const char *c2 = "0011223344556677-v-0002";
    const char *look_alike = "0011223344556677-x-0003"; // same prefix, not a child
    ASSERT_NE(nullptr, bound_node(kChild, TRD_DEV_UDDD));
    ASSERT_NE(nullptr, bound_node(c2, TRD_DEV_UDDD));
    ASSERT_NE(nullptr, bound_node(look_alike, 0x00020000));
    for (const char *id : {kFather, kChild, c2, look_alike}) {
        ASSERT_EQ(0, kora_iot_dev_online_update(id, 1, 0)) << id;
    }
    ASSERT_TRUE(wait_until([&] { return online(kChild) == 1 && online(c2) == 1 && online(look_alike) == 1; }));
    // The father goes offline: its children follow, the look-alike does not.
    kora_reliable_trd_dev_father_online(kFather, 0);
    EXPECT_TRUE(wait_until([&] { return online(kChild) == 0 && online(c2) == 0; }));
    EXPECT_EQ(1, online(look_alike));
    kora_reliable_trd_dev_father_online(kFather, 1);
    EXPECT_TRUE(wait_until([&] { return online(kChild) == 1 && online(c2) == 1; }));
    // The father vanishes: the next check unbinds every child of it on "trd_dev_del".
    ASSERT_EQ(0, subdev_core_del_node(kFather));
    kora_reliable_trd_dev_check(kChild);
    EXPECT_TRUE(wait_until([&] { return !kora_iot_get_dev_if(kChild) && !kora_iot_get_dev_if(c2); }));
    EXPECT_NE(nullptr, kora_iot_get_dev_if(look_alike));
}

// The Zigbee core's paths into the child devices: the uplink's child report of an unknown child
// asks the father, the bind result goes to the father, DP data reach it whole, the removal tells
// it; the father's online change moves its children, its leave unbinds them, and a child's
// heartbeat check after the father vanished unbinds the rest.
TEST_F(Trd, TheCoreReachesTheChildrenThroughTheFather)
{
    kora_reliable_init();
    gw_protocol_dev_cbs cbs;
    kora_zigbee_mgr_cbs_get(&cbs);
    // A child report of an unknown child: its id, then a query to the father.
    z3_uplink_ops u = kora_z3_uplink_get_ops();
    ASSERT_NE(nullptr, u.trd_dev_id_get);
    ASSERT_NE(nullptr, u.trd_dev_bind);
    const uint8_t rpt[] = {0x01, 0x12, 0xAB, 0x01, 0x01, 0x00, 0x01, 0x01};
    char id[33] = {0};
    uint32_t lead = 0;
    ASSERT_EQ(0, u.trd_dev_id_get(kFather, rpt, sizeof rpt, id, &lead));
    EXPECT_STREQ(kChild, id);
    EXPECT_EQ(3u, lead);
    EXPECT_EQ(0, u.trd_dev_bind(kFather, rpt[0], rpt + 1, lead - 1));
    EXPECT_EQ(-2, u.trd_dev_bind(kFather, rpt[0], rpt + 1, 4)); // an address of 4 bytes
    EXPECT_EQ(std::vector<std::string>{"30 0112ab"}, frames());

    // Bound: the father hears the result; the child's heartbeat is the child one.
    ASSERT_NE(nullptr, bound_node(kChild, TRD_DEV_UDDD));
    const char *c2 = "0011223344556677-v-0002";
    ASSERT_NE(nullptr, bound_node(c2, TRD_DEV_UDDD));
    EXPECT_EQ(0, cbs.dev_bind(kChild, 0));
    std::vector<std::string> f = frames();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ("32 0112ab01", f[0]);
    // 117 data bytes reach the father whole.
    z3_com_pro_ops c = kora_z3_com_pro_get_ops();
    ASSERT_NE(nullptr, c.reliable_trd_data_down);
    std::vector<uint8_t> dp117(117, 0x5A);
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    EXPECT_EQ(0, c.reliable_trd_data_down(kChild, dp117.data(), 117, &m));
    EXPECT_EQ(std::vector<std::string>{"35 0112ab" + zb_hex(dp117)}, frames());

    // The father's online state, as the registry reports it, moves its children.
    for (const char *d : {kFather, kChild, c2}) {
        ASSERT_EQ(0, kora_iot_dev_online_update(d, 1, 0)) << d;
    }
    ASSERT_TRUE(wait_until([&] { return online(kChild) == 1 && online(c2) == 1; }));
    int off = 0;
    cbs.dev_online(kFather, &off);
    EXPECT_TRUE(wait_until([&] { return online(kChild) == 0 && online(c2) == 0; }));

    // Removing a child tells the father.
    kora_iot_get_dev_if(kChild)->bind = 1;
    EXPECT_EQ(0, kora_z3_dev_del(kChild, 0));
    f = frames();
    EXPECT_NE(f.end(), std::find(f.begin(), f.end(), "33 0112ab")) << (f.empty() ? "" : f[0]);

    // The father leaves: its children are unbound with it.
    kora_iot_get_dev_if(kFather)->bind = 1;
    EXPECT_EQ(0, kora_z3_dev_leave(kFather));
    EXPECT_TRUE(wait_until([&] { return !kora_iot_get_dev_if(c2); }));
}

TEST_F(Trd, AChildsHeartbeatAfterItsFatherVanishedUnbindsTheChildren)
{
    kora_reliable_init();
    const char *c2 = "0011223344556677-v-0002";
    ASSERT_NE(nullptr, bound_node(kChild, TRD_DEV_UDDD));
    ASSERT_NE(nullptr, bound_node(c2, TRD_DEV_UDDD));
    ASSERT_EQ(0, subdev_core_del_node(kFather));
    EXPECT_EQ(0, kora_z3_dev_heart_query(kChild));
    EXPECT_TRUE(wait_until([&] { return !kora_iot_get_dev_if(kChild) && !kora_iot_get_dev_if(c2); }));
}

} // namespace

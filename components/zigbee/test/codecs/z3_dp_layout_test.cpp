// Data-point endpoint layouts over the real sub-device registry: the built-in table, the look-ups
// of a 3-gang switch and of the other layouts' corner cases, the Lua manager's hooks first.
#include "kora_z3_dp_layout.h"

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_z3_codec.h"
#include "kora_z3_core.h"
#include "pal_log.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Never destroyed: the device layer may still read these records while the process exits.
std::map<std::string, DEV_CNTL_N_S *> &g_cntl = *new std::map<std::string, DEV_CNTL_N_S *>;
DEV_CNTL_N_S *cntl_of(const char *id)
{
    auto it = g_cntl.find(id);
    return it == g_cntl.end() ? nullptr : it->second;
}

// A Zigbee sub-device with the type words and a schema of bool DPs of the ids given.
void add_dev(const char *id, uint32_t uddd, std::vector<int> dps = {}, uint32_t uddd2 = 0)
{
    if (!kora_iot_get_dev_if(id)) {
        ASSERT_TRUE(fx::subdev_add_local(3, id));
    }
    kora_iot_get_dev_if(id)->uddd = uddd;
    kora_iot_get_dev_if(id)->uddd2 = uddd2;
    std::string schema = "[";
    for (size_t i = 0; i < dps.size(); i++)
        schema += std::string(i ? "," : "") + "{\"id\":" + std::to_string(dps[i]) +
                  ",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}";
    schema += "]";
    DEV_CNTL_N_S *c = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(id, schema.c_str(), &c));
    if (g_cntl.count(id))
        gw_free_dev_cntl(g_cntl[id]);
    g_cntl[id] = c;
}

class DpLayout : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        root = new fx::TempRoot();
        set_gw_inited(1);
        kora_devos_set_dp_adapter_cb(cntl_of);
    }
    static void TearDownTestSuite()
    {
        delete root;
        root = nullptr;
    }
    static inline fx::TempRoot *root = nullptr;
};

const char *kGang3 = "00124b0000003a01";

TEST_F(DpLayout, TableKeysAndLayouts)
{
    std::set<uint32_t> low;
    std::set<std::string> texts;
    for (int i = 0; i < Z3_DP_LAYOUT_NUM; i++) {
        low.insert(kora_z3_dp_layout_table[i].key & 0x3FFFFF);
        texts.insert(kora_z3_dp_layout_table[i].layout);
        // Every layout parses and has an element of group index 0.
        uint8_t ep = 0;
        EXPECT_EQ(0, kora_z3_get_ep_by_grp_index(kora_z3_dp_layout_table[i].key, 10000, &ep))
            << std::hex << kora_z3_dp_layout_table[i].key;
    }
    EXPECT_EQ(148u, low.size());
    EXPECT_EQ(63u, texts.size());
}

TEST_F(DpLayout, ThreeGangSwitch)
{
    add_dev(kGang3, 0x32A, {1, 2, 3});
    add_dev("00124b0000003a02", 0x32A | 1u << 25, {1, 2, 3}); // bits 22-31 change nothing
    struct Case {
        int dpid;
        int rc;
        uint8_t ep;
    } cases[] = {{1, 0, 1}, {209, 0, 1}, {210, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, -1, 0}};
    for (const char *id : {kGang3, "00124b0000003a02"}) {
        for (const Case &c : cases) {
            uint8_t ep = 0;
            EXPECT_EQ(c.rc, kora_z3_get_dp_endpoint(id, (uint8_t)c.dpid, &ep)) << id << " dp " << c.dpid;
            if (c.rc == 0) {
                EXPECT_EQ(c.ep, ep) << id << " dp " << c.dpid;
            }
            z3_zcl_msg m;
            memset(&m, 0, sizeof m);
            const uint8_t eui[8] = {0x01, 0x3a, 0, 0, 0, 0x4b, 0x12, 0x00};
            memcpy(m.eui64, eui, 8);
            m.dst_endpoint = 0x77;
            EXPECT_EQ(c.rc, kora_z3_set_apps_frame((uint8_t)c.dpid, &m)) << c.dpid;
            EXPECT_EQ(c.rc == 0 ? c.ep : 0x77, m.dst_endpoint) << c.dpid; // unchanged on failure
        }
    }
    struct Grp {
        uint16_t gid;
        int rc;
        uint8_t ep;
    } grps[] = {{10010, 0, 1}, {10011, 0, 2}, {10012, 0, 3}, {10013, -1, 0}, {20, 0, 1}};
    for (uint32_t uddd : {0x32Au, 0x32Au | 1u << 25})
        for (const Grp &g : grps) {
            uint8_t ep = 0;
            EXPECT_EQ(g.rc, kora_z3_get_ep_by_grp_index(uddd, g.gid, &ep)) << g.gid;
            if (g.rc == 0) {
                EXPECT_EQ(g.ep, ep) << g.gid;
            }
        }
    uint8_t eps[Z3_GRP_EP_MAX] = {0};
    uint32_t cnt = 0;
    ASSERT_EQ(0, kora_z3_get_grp_eps(kGang3, &cnt, eps));
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), std::vector<uint8_t>(eps, eps + cnt));
    int32_t idx[Z3_GRP_INDEX_MAX] = {0};
    ASSERT_EQ(0, get_grpindexs_by_enpoint(kGang3, 3, idx, &cnt));
    EXPECT_EQ((std::vector<int32_t>{2}), std::vector<int32_t>(idx, idx + cnt));
    ASSERT_EQ(0, get_grpindexs_by_enpoint(kGang3, 9, idx, &cnt)); // no such endpoint: none
    EXPECT_EQ(0u, cnt);
    int32_t gi = -5;
    EXPECT_EQ(0, kora_z3_get_grp_index_by_dp(0x32A, 3, &gi));
    EXPECT_EQ(2, gi);
    EXPECT_EQ(-1, kora_z3_get_grp_index_by_dp(0x32A, 4, &gi));
}

// While a command is dispatched, its own device's lookups take the uddd the command began with;
// other devices, nested commands and everything after the command ask the registry.
TEST_F(DpLayout, CommandDeviceLookups)
{
    const char *other = "00124b0000003a02";
    add_dev(kGang3, 0x32A, {1, 2, 3});
    add_dev(other, 0x32A, {1, 2, 3});
    auto ep_of = [](const char *id) {
        uint8_t ep = 0;
        return kora_z3_get_dp_endpoint(id, 2, &ep) == 0 ? (int)ep : -1;
    };
    z3_cmd_dev outer, inner;
    kora_z3_cmd_dev_begin(kGang3, 0x7777, &outer); // a uddd without a layout
    EXPECT_EQ(-1, ep_of(kGang3));
    EXPECT_EQ(2, ep_of(other));
    kora_z3_cmd_dev_begin(other, 0x7777, &inner);
    EXPECT_EQ(-1, ep_of(other));
    kora_z3_cmd_dev_end(&inner);
    EXPECT_EQ(-1, ep_of(kGang3)) << "the outer command's device again";
    EXPECT_EQ(2, ep_of(other));
    kora_z3_cmd_dev_end(&outer);
    EXPECT_EQ(2, ep_of(kGang3));
    kora_z3_cmd_dev_begin("00124b0000003a01x", 0x7777, &outer); // not a device id: not kept
    EXPECT_EQ(2, ep_of(kGang3));
    kora_z3_cmd_dev_end(&outer);

    // Frames name the device by EUI-64: matched only when the command's id is that EUI-64's text.
    auto frame_ep = [] {
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        const uint8_t eui[8] = {0x01, 0x3a, 0, 0, 0, 0x4b, 0x12, 0x00};
        memcpy(m.eui64, eui, 8);
        return kora_z3_set_apps_frame(2, &m) == 0 ? (int)m.dst_endpoint : -1;
    };
    EXPECT_EQ(2, frame_ep());
    kora_z3_cmd_dev_begin(kGang3, 0x7777, &outer);
    EXPECT_EQ(-1, frame_ep());
    kora_z3_cmd_dev_end(&outer);
    kora_z3_cmd_dev_begin("00124B0000003A01", 0x7777, &outer);
    EXPECT_EQ(2, frame_ep()) << "another text of the same EUI-64 is another id";
    kora_z3_cmd_dev_end(&outer);

    // A command through the dispatch leaves nothing behind: a later change of the record counts.
    std::vector<uint8_t> mem(sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data), 0);
    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)mem.data();
    c->cid = (char *)kGang3;
    c->dps_cnt = 1;
    c->dps[0].dpid = 2;
    c->dps[0].type = PROP_BOOL;
    void *p = c;
    kora_z3_DevDataDown(kGang3, &p, 1);
    kora_iot_get_dev_if(kGang3)->uddd = 0x7777;
    EXPECT_EQ(-1, ep_of(kGang3));
    kora_iot_get_dev_if(kGang3)->uddd = 0x32A;
}

TEST_F(DpLayout, EndpointsToGroup)
{
    add_dev("00124b0000003b01", 0x32A, {1, 2, 3});
    add_dev("00124b0000003b02", 0x32A, {1});                   // only DP 1 in the schema
    add_dev("00124b0000003b03", 0x32A | 1u << 20, {1, 2, 3});   // private-cluster DPs
    add_dev("00124b0000003b04", 0x32A, {1, 2, 3}, 1u << 29);    // default group
    add_dev("00124b0000003b05", 0x32A, {4, 5});                 // no DP on a layout endpoint
    add_dev("00124b0000003b06", 0xB10, {4, 1, 3});              // endpoint 65 is never grouped
    add_dev("00124b0000003b07", 0x7777, {1});                   // no layout
    add_dev("00124b0000003b08", 0x32B, {4, 3, 2, 1, 209});      // schema order decides
    struct Case {
        const char *id;
        int rc;
        std::vector<uint8_t> eps;
    } cases[] = {
        {"00124b0000003b01", 0, {1, 2, 3}},
        {"00124b0000003b02", 0, {1}},
        {"00124b0000003b03", 0, {1}},
        {"00124b0000003b04", 0, {1}},
        {"00124b0000003b05", 0, {1}},
        {"00124b0000003b06", 0, {65}}, // an ungrouped endpoint found through a DP still counts
        {"00124b0000003b07", -1, {}},
        {"00124b0000003b08", 0, {4, 3, 2, 1}},
        {"00124b0000003bff", -1, {}}, // unknown device
    };
    for (const Case &c : cases) {
        uint8_t eps[Z3_GRP_EP_MAX] = {0};
        uint32_t cnt = 0;
        EXPECT_EQ(c.rc, kora_z3_get_endpoints_by_devid(c.id, &cnt, eps)) << c.id;
        if (c.rc == 0) {
            EXPECT_EQ(c.eps, std::vector<uint8_t>(eps, eps + cnt)) << c.id;
        }
    }
    uint32_t cnt = 0;
    uint8_t eps[Z3_GRP_EP_MAX];
    EXPECT_EQ(-2, kora_z3_get_endpoints_by_devid(nullptr, &cnt, eps));
    EXPECT_EQ(-2, kora_z3_get_endpoints_by_devid("00124b0000003b01", nullptr, eps));
    // 0xB10: endpoint 65 (index -1) is not a group endpoint, yet DP 4 is served there.
    ASSERT_EQ(0, kora_z3_get_grp_eps("00124b0000003b06", &cnt, eps));
    EXPECT_EQ((std::vector<uint8_t>{64}), std::vector<uint8_t>(eps, eps + cnt));
    uint8_t ep = 0;
    ASSERT_EQ(0, kora_z3_get_dp_endpoint("00124b0000003b06", 4, &ep));
    EXPECT_EQ(65, ep);
    int32_t gi = 0;
    EXPECT_EQ(-1, kora_z3_get_grp_index_by_dp(0xB10, 4, &gi));
    // A private-cluster device has the single index 0 whatever the endpoint.
    int32_t idx[Z3_GRP_INDEX_MAX];
    ASSERT_EQ(0, get_grpindexs_by_enpoint("00124b0000003b03", 7, idx, &cnt));
    EXPECT_EQ((std::vector<int32_t>{0}), std::vector<int32_t>(idx, idx + cnt));
}

int g_handled = 0;
TEST_F(DpLayout, LuaHooksAnswerFirst)
{
    add_dev("00124b0000003c01", 0x32A, {1, 2, 3});
    z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    z3_lua_mgr_ops saved = *l;
    l->is_handled = [](const char *, int *flag) {
        *flag = g_handled ? 0 : 1;
        return 0;
    };
    l->get_dp_eps = [](const char *, uint8_t dpid, uint8_t *ep) {
        *ep = (uint8_t)(dpid + 10);
        return dpid == 4 ? -1 : 0;
    };
    l->get_grp_eps = [](const char *, uint8_t *eps, uint32_t *cnt) {
        eps[0] = 9;
        *cnt = 1;
        return 0;
    };
    l->get_grp_indexs = [](const char *, uint8_t, uint8_t *idx, uint32_t *cnt) {
        idx[0] = 5;
        idx[1] = 6;
        *cnt = 2;
        return 0;
    };
    struct Case {
        int handled;
        int dpid;
        uint8_t ep;
        uint8_t grp_ep;
        std::vector<int32_t> idx;
    } cases[] = {
        {1, 2, 12, 9, {5, 6}}, // the hooks answer
        {1, 4, 0, 9, {5, 6}},  // a failing hook falls through to the table: no endpoint for DP 4
        {0, 2, 2, 1, {1}},     // not handled by the manager: the table
    };
    for (const Case &c : cases) {
        g_handled = c.handled;
        uint8_t ep = 0;
        int rc = kora_z3_get_dp_endpoint("00124b0000003c01", (uint8_t)c.dpid, &ep);
        EXPECT_EQ(c.ep ? 0 : -1, rc) << c.handled << " " << c.dpid;
        EXPECT_EQ(c.ep, rc == 0 ? ep : 0) << c.handled << " " << c.dpid;
        uint8_t eps[Z3_GRP_EP_MAX] = {0};
        uint32_t cnt = 0;
        ASSERT_EQ(0, kora_z3_get_grp_eps("00124b0000003c01", &cnt, eps));
        EXPECT_EQ(c.grp_ep, eps[0]);
        int32_t idx[Z3_GRP_INDEX_MAX] = {0};
        ASSERT_EQ(0, get_grpindexs_by_enpoint("00124b0000003c01", 2, idx, &cnt));
        EXPECT_EQ(c.idx, std::vector<int32_t>(idx, idx + cnt));
    }
    *l = saved;
}

} // namespace

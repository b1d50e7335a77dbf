// Registries of the protocol manager, the DP manager and the dispatch, the gateway pre-init and
// the gateway base's wrapped infrastructure table.
#include "kora_gw_protocol_mgr.h"

#include "base_event.h"
#include "gw_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int permit_a(uint8_t, int, int) { return 1; }
int permit_b(uint8_t, int, int) { return 2; }

TEST(ProtocolMgr, OneNodePerTypeReplacedOnSecondRegistration)
{
    gw_protocol_dev_cbs a = {}, b = {};
    a.permit_join = permit_a;
    b.permit_join = permit_b;
    EXPECT_EQ(kora_gw_protocol_mgr_reg(nullptr, 3), -2);
    ASSERT_EQ(kora_subdev_zigbee_type_reg(&a), 0);
    ASSERT_EQ(kora_subdev_zigbee_type_reg(&b), 0);
    ASSERT_EQ(kora_gw_protocol_reg_user_dev(&a, 10), 0);
    ASSERT_EQ(kora_gw_protocol_reg_user_dev(&a, 19), 0);
    EXPECT_EQ(kora_gw_protocol_reg_user_dev(&a, 9), -2);
    EXPECT_EQ(kora_gw_protocol_reg_user_dev(&a, 20), -2);
    std::vector<int> types;
    kora_gw_protocol_mgr_walk([](const gw_protocol_dev_cbs *, uint8_t tp, void *arg) {
        static_cast<std::vector<int> *>(arg)->push_back(tp);
    }, &types);
    EXPECT_EQ(types, (std::vector<int>{3, 10, 19}));
    EXPECT_EQ(kora_gw_protocol_mgr_find(3)->permit_join, permit_b);
    EXPECT_EQ(kora_gw_protocol_mgr_find(1), nullptr);
    // A default set answers other types when its filter accepts them.
    ASSERT_EQ(kora_gw_protocol_reg_default_dev(&a, [](uint8_t tp) { return tp == 1 ? 1 : 0; }), 0);
    EXPECT_EQ(kora_gw_protocol_mgr_find(1)->permit_join, permit_a);
    EXPECT_EQ(kora_gw_protocol_mgr_find(2), nullptr);
}

TEST(DpMgr, FiveEntriesAtMost)
{
    gw_dp_mgr_cbs e = {};
    EXPECT_EQ(kora_gw_dp_mgr_reg_cbs(nullptr), -2);
    for (int i = 0; i < GW_DP_MGR_MAX; i++)
        ASSERT_EQ(kora_gw_dp_mgr_reg_cbs(&e), 0);
    EXPECT_EQ(kora_gw_dp_mgr_reg_cbs(&e), -22);
    uint32_t n = 0;
    EXPECT_NE(kora_gw_dp_mgr_get(&n), nullptr);
    EXPECT_EQ(n, 5u);
}

TEST(Dispatch, RegistriesCheckTheirArgumentsAndSearchHeadThenNewest)
{
    gw_mgr_dev_cbs m = {};
    gw_dp_mgr_cbs d = {};
    EXPECT_EQ(kora_iot_dispatch_reg_dp_cb(0, 1, nullptr), -2);
    EXPECT_EQ(kora_iot_dispatch_reg_dp_cb(3, 1, &d), -2);
    EXPECT_EQ(kora_iot_dispatch_reg_dp_cb(0, 20, &d), -2);
    EXPECT_EQ(kora_iot_dispatch_reg_gw_mgr_cb(20, &m), -2);
    EXPECT_EQ(kora_iot_dispatch_reg_gw_mgr_cb(1, nullptr), -2);
    for (uint8_t tp : {5, 6, 7})
        ASSERT_EQ(kora_iot_dispatch_reg_gw_mgr_cb(tp, &m), 0);
    EXPECT_EQ(kora_iot_dispatch_reg_gw_mgr_cb(6, &m), -1);
    std::vector<int> order;
    kora_iot_dispatch_walk_gw_mgr_cb([](const gw_mgr_dev_cbs *, uint8_t tp, void *arg) {
        static_cast<std::vector<int> *>(arg)->push_back(tp);
    }, &order);
    EXPECT_EQ(order, (std::vector<int>{5, 7, 6}));
    ASSERT_EQ(kora_iot_dispatch_reg_dp_cb(2, 3, &d), 0);
    uint32_t sub = 0;
    EXPECT_NE(kora_iot_dispatch_find_dp_cb(3, &sub), nullptr);
    EXPECT_EQ(sub, 2u);
    EXPECT_EQ(kora_iot_dispatch_reg_dp_cb(1, 3, &d), -1);
}

std::vector<std::string> g_log;
void given_remove(const char *id, int type) { g_log.push_back(std::string("remove ") + id + " " + std::to_string(type)); }
int on_del(void *data)
{
    auto *m = static_cast<gw_subdev_del_msg *>(data);
    g_log.push_back(std::string("subdev.del ") + m->dev_id + " " + std::to_string(m->reason));
    return 0;
}
int on_bind(void *data)
{
    auto *m = static_cast<gw_bind_ret_msg *>(data);
    g_log.push_back(std::string("dev.bind.ret ") + m->dev_id + " " + std::to_string(m->result));
    return 0;
}

TEST(GwPreInit, TableReachesTheGatewayBaseWithItsEventWrappers)
{
    EXPECT_EQ(kora_iot_gw_pre_init(nullptr), -2);
    gw_infra_cbs t = {};
    t.dev_remove = given_remove;
    t.permit_join = permit_a;
    ASSERT_EQ(kora_iot_gw_pre_init(&t), 0);
    qx_subscribe_event(EVENT_SUBDEV_DEL, "t_del", on_del, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event(EVENT_DEV_BIND_RET, "t_bind", on_bind, SUBSCRIBE_TYPE_NORMAL);
    gw_infra_cbs *c = kora_iot_get_infra_cbs();
    EXPECT_EQ(c->permit_join, permit_a);
    c->dev_remove("d1", 0);
    EXPECT_EQ(c->dev_bind("d2", 1), 0); // no bind slot given: the event still goes out
    EXPECT_EQ(g_log, (std::vector<std::string>{"remove d1 0", "subdev.del d1 0", "dev.bind.ret d2 1"}));
}

} // namespace

// Dispatch entries: commands reach the slot of the device's protocol type, the gateway's own
// commands the DP manager; unknown devices reach nothing; removals and permit join publish.
#include "kora_iot_dispatch.h"

#include "kora_gw_base_event.h"
#include "smart_frame.h"
#include "subdev_local_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One log for all slots and event subscribers, so the test checks their order as well. It has no
// lock and is compared without waiting, which relies on the callbacks running inside the dispatch
// calls.
std::vector<std::string> g_calls;

// Builds its text from cid directly, so it suits only commands that name a device; obj_gw()
// ignores its argument for that reason.
int obj_zb(const recv_obj_dp_cmd *c) { g_calls.push_back(std::string("zb obj ") + c->cid); return 0; }
int obj_user(const recv_obj_dp_cmd *c) { g_calls.push_back(std::string("u10 obj ") + c->cid); return 0; }
int raw_zb(const recv_raw_dp_cmd *c) { g_calls.push_back("zb raw " + std::to_string(c->dpid)); return 0; }
int obj_gw(const recv_obj_dp_cmd *) { g_calls.push_back("gw obj"); return 0; }
int qry_gw(const recv_dp_query *) { g_calls.push_back("gw query"); return 0; }
void rm_zb(const char *id, int) { g_calls.push_back(std::string("zb rm ") + id); }
int permit_zb(uint8_t tp, int permit, int) { g_calls.push_back("zb permit " + std::to_string(tp) + " " + std::to_string(permit)); return 1; }
int on_sub_opt(void *d)
{
    const gw_sub_opt_msg *m = (const gw_sub_opt_msg *)d;
    g_calls.push_back(std::string("sub-opt ") + m->dev_id + " " + std::to_string(m->opt));
    return 0;
}
int on_permit(void *d)
{
    g_calls.push_back("permit event " + std::to_string(((permit_msg *)d)->permit));
    return 0;
}

TEST(IotDispatch, CommandsReachTheirTypesSlot)
{
    // The event module has to be up before the two subscriptions below.
    qx_event_init();
    gw_protocol_dev_cbs zb = {}, user = {};
    zb.obj_dp_cmd = obj_zb;
    zb.raw_dp_cmd = raw_zb;
    zb.dev_remove = rm_zb;
    zb.permit_join = permit_zb;
    // The user type gets this one slot and the rest stay null, which the remove and group checks
    // on "u1" further down depend on.
    user.obj_dp_cmd = obj_user;
    ASSERT_EQ(kora_subdev_zigbee_type_reg(&zb), 0);
    ASSERT_EQ(kora_gw_protocol_reg_user_dev(&user, 10), 0);
    gw_dp_mgr_cbs gw = {obj_gw, nullptr, qry_gw};
    ASSERT_EQ(kora_gw_dp_mgr_reg_cbs(&gw), 0);
    // The type number picks the slot: 3 leads to the Zigbee callbacks, 10 to those registered
    // under 10 above.
    ASSERT_TRUE(fx::subdev_add_local(3, "z1"));
    ASSERT_TRUE(fx::subdev_add_local(10, "u1"));
    ASSERT_EQ(gw_event_subscribe(GW_EVT_SUB_OPT, "t", on_sub_opt, 0), 0);
    ASSERT_EQ(gw_event_subscribe(GW_EVT_ADD_PERMIT_STAT, "t", on_permit, 0), 0);

    recv_obj_dp_cmd c = {};
    c.cid = (char *)"z1";
    kora_iot_dispatch_obj_dp_cmd(&c);
    c.cid = (char *)"u1";
    kora_iot_dispatch_obj_dp_cmd(&c);
    // Of this call and the next two, only the null cid leaves a trace, "gw obj". An unknown cid
    // and a null command add nothing.
    c.cid = (char *)"nobody";
    kora_iot_dispatch_obj_dp_cmd(&c);
    c.cid = nullptr;
    kora_iot_dispatch_obj_dp_cmd(&c);
    kora_iot_dispatch_obj_dp_cmd(nullptr);
    recv_raw_dp_cmd r = {};
    r.cid = (char *)"z1";
    r.dpid = 6;
    kora_iot_dispatch_raw_dp_cmd(&r);
    // Zeroed, so its cid is null and the query goes to the gateway's DP manager.
    recv_dp_query q = {};
    kora_iot_dispatch_dp_query(&q);
    // The second argument shows up in the event: 0 gives "sub-opt z1 2", and 1 for "u1" gives
    // "sub-opt u1 3". The slot is called before the event.
    kora_iot_dispatch_dev_remove("z1", 0);
    kora_iot_dispatch_dev_remove("u1", 1);     // type 10 has no remove slot: the event still goes
    kora_iot_dispatch_dev_remove("nobody", 0); // no node: no event
    EXPECT_EQ(kora_iot_dispatch_permit_join(1, 1, 60), 1);
    // A known device whose type has no group slot answers -4, an unknown device -2. Neither adds
    // to the log.
    EXPECT_EQ(kora_iot_dispatch_group_action(0, "u1", "g"), -4);
    EXPECT_EQ(kora_iot_dispatch_group_action(0, "nobody", "g"), -2);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"zb obj z1", "u10 obj u1", "gw obj", "zb raw 6", "gw query",
                                                 "zb rm z1", "sub-opt z1 2", "sub-opt u1 3", "zb permit 1 1",
                                                 "permit event 1"}));
}

} // namespace

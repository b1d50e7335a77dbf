// The panel's Bluetooth hooks: nothing is set without the Bluetooth gateway's settings; with them
// the Bluetooth record type's operations reach the adapter of a Bluetooth device's kind through
// the gateway's API, the join window opens for add type 2 only, and the gateway's activation and
// reset reach every adapter as status 4 and 2.
#include "user_bt.h"

#include "gw_mgr_ble_ncp.h"
#include "kora_gw_base_event.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "kora_gw_protocol_mgr.h"
#include "pkl_root.h"
#include "smart_frame.h"
#include "subdev_base.h"
#include "subdev_local_fixture.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;

void rec(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(s);
}

std::vector<std::string> take()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> out;
    out.swap(g_calls);
    return out;
}

std::string id_of(const char *id) { return id ? id : "-"; }

// A recording adapter of the BLE kind.
int a_dp_send(int kind, void *cmd)
{
    const char *cid = kind == 0 ? ((recv_obj_dp_cmd *)cmd)->cid : ((recv_raw_dp_cmd *)cmd)->cid;
    rec("dp" + std::to_string(kind) + ":" + id_of(cid));
    return 0;
}
int a_dp_query(const recv_dp_query *q, uint8_t cnt)
{
    rec("query:" + id_of(q->cid) + ":" + std::to_string(cnt));
    return 0;
}
int a_del(const char *id, int type)
{
    rec("del:" + id_of(id) + ":" + std::to_string(type));
    return 0;
}
int a_grp(int action, const char *id, const char *grp)
{
    rec("grp:" + std::to_string(action) + ":" + id_of(id) + ":" + id_of(grp));
    return 7;
}
int a_bind(const char *id, int result)
{
    rec("bind:" + id_of(id) + ":" + std::to_string(result));
    return 0;
}
int a_reset(const char *id, int type)
{
    rec("reset:" + id_of(id) + ":" + std::to_string(type));
    return 0;
}
int a_hb(const char *id)
{
    rec("hb:" + id_of(id));
    return 0;
}
int a_stat(int stat)
{
    rec("stat:" + std::to_string(stat));
    return 0;
}

int no_stack_reset(uint8_t) { return 0; }
int no_iv(uint8_t *st, uint32_t *iv)
{
    *st = 0;
    *iv = 0;
    return 0;
}

class BtSvc : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/cloud_bt_svc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/appconfigs").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/tmp").c_str(), 0755), 0);
        pkl_root_set(root_.c_str());
    }
    static void TearDownTestSuite()
    {
        pkl_root_set("");
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void settings(const char *text)
    {
        FILE *f = fopen((root_ + GW_MGR_BLE_NCP_FILE).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    }
    static std::string root_;
};
std::string BtSvc::root_;

TEST_F(BtSvc, OperationsStatusAndJoinWindowReachTheBluetoothGateway)
{
    // The board, and a product with the BLE central alone: no hook.
    EXPECT_EQ(app::user_bt_svc_init(), 1);
    settings("{\"device\":\"/dev/ttyS2\"}");
    EXPECT_EQ(app::user_bt_svc_init(), 1);
    EXPECT_EQ(kora_gw_protocol_mgr_find(GW_DEV_TP_BLE), nullptr);

    settings("{\"device\":\"/dev/ttyS2\",\"types\":15,\"mode\":3}");
    ASSERT_EQ(app::user_bt_svc_init(), 0);
    const gw_protocol_dev_cbs *c = kora_gw_protocol_mgr_find(GW_DEV_TP_BLE);
    ASSERT_NE(c, nullptr);

    kora_gw_bt_mesh_ops mesh = {};
    mesh.stack_reset = no_stack_reset;
    mesh.iv_index_get = no_iv;
    kora_gw_bt_mesh_ops_set(&mesh);
    bt_adapter a = {};
    a.bt_type = BT_TYPE_BLE;
    a.dp_send = a_dp_send;
    a.dp_query = a_dp_query;
    a.dev_del = a_del;
    a.group_action = a_grp;
    a.bind_res = a_bind;
    a.dev_reset = a_reset;
    a.hb_query = a_hb;
    a.gw_stat = a_stat;
    ASSERT_EQ(kora_gw_bt_adapter_register(&a), 0);
    kora_gw_bt_adapter_enable_set(1);
    ASSERT_TRUE(fx::subdev_add_local(GW_DEV_TP_BLE, "ble1")); // tp 1, sub_tp 0: a mesh node
    subdev_dev_if r = {};
    snprintf(r.id, sizeof r.id, "%s", "ble2");
    r.tp = 1;
    r.sub_tp = 1; // a BLE device
    subdev_node *n = nullptr;
    ASSERT_EQ(subdev_core_create_bind_node(&r, nullptr, &n), 0);

    char cid[] = "ble2";
    recv_obj_dp_cmd obj = {};
    obj.cid = cid;
    recv_raw_dp_cmd raw = {};
    raw.cid = cid;
    recv_dp_query q = {};
    q.cid = cid;
    q.cnt = 3;
    c->obj_dp_cmd(&obj);
    c->raw_dp_cmd(&raw);
    c->dp_query(&q);
    c->dev_remove("ble2", 0);
    c->dev_reset("ble2", 0);
    c->dev_reset("ble2", 1); // a reset of type 1 is nothing to the device
    c->dev_bind("ble2", -3);
    c->dev_hb_query("ble2");
    EXPECT_EQ(c->group_action(1, "ble2", "c001"), 7);
    c->dev_remove("ble1", 0); // another kind: no adapter of it, nothing called
    const std::vector<std::string> want = {"dp0:ble2",   "dp1:ble2",       "query:ble2:3", "del:ble2:0",
                                           "reset:ble2:0", "bind:ble2:-3", "hb:ble2",      "grp:1:ble2:c001"};
    EXPECT_EQ(take(), want);

    // The join window: add type 2 only, which reaches the callbacks as its record type, as the
    // cloud's protocol 200 hands it over (closing needs no cloud).
    uint8_t zigbee = 0, bt = 0;
    ASSERT_EQ(0, gw_get_gpd_type(1, &zigbee));
    ASSERT_EQ(0, gw_get_gpd_type(USER_BT_PERMIT_TP, &bt));
    EXPECT_EQ(c->permit_join(zigbee, 0, 0), 0);
    EXPECT_EQ(c->permit_join(bt, 0, 0), 1);

    // Activation and reset as the gateway's status.
    uint8_t active = 1, inactive = 0;
    int32_t type = 0;
    gw_event_publish(GW_EVT_ACTIVE_STAT, &inactive);
    gw_event_publish(GW_EVT_ACTIVE_STAT, &active);
    gw_event_publish(GW_EVT_RESET_STAT, &type);
    EXPECT_EQ(take(), (std::vector<std::string>{"stat:4", "stat:2"}));
    EXPECT_EQ(kora_gw_bt_gw_stat_get(), 2);
}

} // namespace

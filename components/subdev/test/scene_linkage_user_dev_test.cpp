// A linkage rule between two user-type sub-devices of the real registry: door A's report goes
// through the DP engine to the scene executor, whose command {"cid":"B","dps":{"1":true}} (source
// 3) goes back through the DP engine and the device dispatch to the user type's command slot.
#include "dev_cntl.h"
#include "gateway_identity_fixture.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_dispatch.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_sta_cond.h"
#include "scene_linkage_svc.h"
#include "smart_frame.h"
#include "subdev_hb_ol.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Used both to add the devices and to register the command slot. The two must agree, or commands
// for B would not find user_obj().
constexpr uint8_t USER_TP = GW_DEV_TP_USER_MIN;
const char *SCHEMA = R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])";

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }

// Guards g_user_cmds, which user_obj() fills from the engine's side while the test thread reads
// it.
std::mutex g_mu;
std::vector<std::string> g_user_cmds;
// Never destroyed: the executor's threads may still read these records while the process exits.
std::map<std::string, DEV_CNTL_N_S *> &g_devs = *new std::map<std::string, DEV_CNTL_N_S *>;
// Assigned when fence_cb() is registered at the end of the set-up; settle() cannot post its fence
// before that.
uint16_t g_fence_id;

int user_obj(const recv_obj_dp_cmd *c)
{
    if (c->cmd_tp != DP_CMD_SCENE_LINKAGE)
        return 0; // the engine's resends of unconfirmed commands
    // Gives "src=3 cid=B 1:b1" for the rule's command. Every DP is read as a bool, which holds
    // because the schema has only DP 1.
    std::string s = std::string("src=") + std::to_string(c->cmd_tp) + " cid=" + (c->cid ? c->cid : "-");
    for (uint32_t i = 0; i < c->dps_cnt; i++)
        s += " " + std::to_string(c->dps[i].dpid) + ":b" + std::to_string(c->dps[i].value.dp_bool);
    std::lock_guard<std::mutex> g(g_mu);
    g_user_cmds.push_back(s);
    return 0;
}

DEV_CNTL_N_S *dev_cntl(const char *id)
{
    // Uses find() because operator[] would insert a null entry for an unknown id, and dev_each()
    // would then pass it on.
    auto it = g_devs.find(id);
    return it == g_devs.end() ? nullptr : it->second;
}
void dev_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg)
{
    for (auto &d : g_devs)
        cb(d.second, arg);
}
int dev_online(DEV_CNTL_N_S *) { return 1; }
uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
// Answers from g_devs, which holds A and B but not the gateway. is_bound(), given to the scene
// side, asks the real registry instead, so a device has to be in both.
int bound(const char *id) { return dev_cntl(id) != nullptr; }
// Closes the loop: what the scene executor issues re-enters the DP engine here.
int send_cmd(sf_dp_cmd_desc *desc) { return sf_send_gw_dev_cmd(desc); }
int is_bound(const char *id) { return kora_iot_get_dev_if(id) != nullptr; }

// The semaphore travels as the message's data, so its arrival shows that the pool has worked
// through the messages posted before it.
void fence_cb(GW_UNI_MSG_S *msg) { kora_hal_semaphore_post((SEM_HANDLE)msg->data); }
void post_sem(void *sem) { kora_hal_semaphore_post((SEM_HANDLE)sem); }

// Runs the scene pool thread and the DP engine's command queue dry.
void settle()
{
    // One round follows work from the pool into the command queue. Work that the queue sends back
    // to the pool needs another round, hence three.
    for (int i = 0; i < 3; i++) {
        SEM_HANDLE sem = nullptr;
        // Starts at 0, and the first wait takes the count back to 0, so the same semaphore can
        // serve the second wait.
        ASSERT_EQ(0, kora_hal_semaphore_create_init(&sem, 0, 1));
        ASSERT_EQ(0, gw_thread_pool_post_msg(scene_linkage_base_get_hdl(), g_fence_id, sem, 0));
        ASSERT_EQ(0, kora_hal_semaphore_wait(sem, 20000));
        ASSERT_EQ(0, pal_workq_schedule(WORKQ_HIGHTPRI, post_sem, sem));
        ASSERT_EQ(0, kora_hal_semaphore_wait(sem, 20000));
        // Released only after both posts have been waited for, when neither thread will use it
        // again.
        pal_semaphore_release(sem);
    }
}

void report_door(bool open)
{
    obj_dp_data d = {};
    d.dpid = 1;
    d.type = PROP_BOOL;
    d.value.dp_bool = open;
    obj_dp_rept r = {};
    r.dev_id = "A";
    r.dps = &d;
    r.dps_cnt = 1;
    // The test reports true three times in a row, and each report has to go through although the
    // value has not changed.
    r.force_send = 1;
    qx_dp_report(DP_REPT_OBJ, &r);
    // Returning only after the work has run also keeps d and r, which live on this stack, valid
    // throughout.
    settle();
}

class SceneUserDev : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Set before the clock is swapped in. From then on time stands still except where the test
        // adds to g_now.
        g_now = pal_system_get_millisecond() + 1000000;
        uni_time_set_ms_clock(fake_clock);
        kora_hal_log_init();
        fx::GatewayIdentity ident;
        ident.inited = 1;
        ident.dev_id = "gw0000000001";
        ident.active_stat = 2;
        fx::set_gateway_identity(ident);
        DEV_CNTL_N_S *own = nullptr;
        ASSERT_EQ(0, gw_create_dev_cntl("gw0000000001", SCHEMA, &own));
        set_gw_dev_cntl(own);
        for (const char *id : {"A", "B"}) {
            // operator[] creates the entry and its address receives the control block. The map is
            // filled here, before the lookups are installed, and only read afterwards, so it needs
            // no lock.
            ASSERT_EQ(0, gw_create_dev_cntl(id, SCHEMA, &g_devs[id]));
            ASSERT_TRUE(fx::subdev_add_local(USER_TP, id));
        }
        kora_devos_set_dp_adapter_cb(dev_cntl);
        // Works on a copy of the current table so that only the object command callback changes.
        GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
        cbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
        kora_devos_set_gw_cbs(&cbs);
        gw_protocol_dev_cbs user = {};
        user.obj_dp_cmd = user_obj;
        ASSERT_EQ(0, kora_gw_protocol_reg_user_dev(&user, USER_TP));
        ASSERT_EQ(0, smart_frame_init());
        sf_dev_ops dops = {dev_each, dev_online, interval, bound};
        ASSERT_EQ(0, sf_reg_dev_ops(&dops));
        gw_dp_cmd_ops ops = {send_cmd, nullptr};
        gw_base_set_dp_cmd_ops(&ops);
        scene_linkage_subdev_svc svc = {};
        svc.dev_is_bound = is_bound;
        svc.dev_online_get = gw_subdev_get_online_stat;
        scene_linkage_subdev_svc_set(&svc);
        // Comes before the other scene modules and the fence registration, which needs the pool
        // handle from scene_linkage_base_get_hdl().
        ASSERT_EQ(0, scene_linkage_base_init());
        ASSERT_EQ(0, scene_linkage_dp_detect_init());
        ASSERT_EQ(0, scene_linkage_rule_exe_init());
        ASSERT_EQ(0, scene_linkage_rule_sta_cond_init());
        ASSERT_EQ(0, gw_thread_pool_reg_msgcb(scene_linkage_base_get_hdl(), fence_cb, &g_fence_id));
    }
};

TEST_F(SceneUserDev, DoorAOpensLightB)
{
    // Adjacent raw literals joined into one JSON text: when A's DP 1 equals true, set B's DP 1 to
    // true.
    const char *text = R"({"id":"door2light","matchType":2,"conditions":[{"condType":1,"entityType":1,"trigger":1,)"
                       R"("nodeId":"A","expr":[["$dp1","==",true]]}],"actions":[{"actionExecutor":"dpIssue",)"
                       R"("nodeId":"B","executorProperty":{"1":true}}]})";
    scene_linkage *rule = nullptr;
    ASSERT_EQ(0, __scene_linkage_parse_and_add_2_mag(text, 0, 0, nullptr, &rule, nullptr));
    ASSERT_EQ(0, scene_linkage_rule_update_single(rule, 0));
    // Lets the pool finish taking in the rule before the first report, which could otherwise find
    // no rule to match.
    settle();
    // Three reports 2 s apart of a repeat condition: three commands, each at B's slot.
    for (int i = 0; i < 3; i++) {
        report_door(true);
        // Moves the clock without waiting, so the reports fall at t, t+2000 and t+4000 on the
        // engine's clock while the test itself runs at full speed.
        g_now += 2000;
    }
    std::lock_guard<std::mutex> g(g_mu);
    // Compares the whole list, so a fourth command fails the test just as a missing one does.
    EXPECT_EQ(std::vector<std::string>(3, "src=3 cid=B 1:b1"), g_user_cmds);
}

} // namespace

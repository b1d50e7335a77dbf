// Group and scene operations against a recording device layer: per-device results, the table, the
// LAN frames to connected clients and the reply hooks; the execution of a stored scene; the DPs of
// the multicast and scene transport types; the cloud handlers' argument checks.
#include "group_scene_cmd.h"

#include "group_scene_relation.h"
#include "group_scene_test_util.h"
#include "../../cloud_http/test/http_test_util.h"
#include "gw_base.h"
#include "kora_svc_lan_client.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace gst;

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;  // "grp 0 dev gid", "sce 0 dev gid sid"
std::map<std::string, int> g_grp_rc; // device -> group callback result (default 0)
std::map<std::string, int> g_sce_rc;
int g_exec_rc = 1;

void call(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_calls.push_back(s);
}
int grp_cb(int action, const char *dev, const char *gid)
{
    call("grp " + std::to_string(action) + " " + dev + " " + gid);
    auto it = g_grp_rc.find(dev);
    return it == g_grp_rc.end() ? 0 : it->second;
}
int sce_cb(int action, const char *dev, const char *gid, const char *sid)
{
    call("sce " + std::to_string(action) + " " + dev + " " + gid + " " + sid);
    if (action == 2)
        return g_exec_rc;
    auto it = g_sce_rc.find(dev);
    return it == g_sce_rc.end() ? 0 : it->second;
}

// A connected LAN client: the frames it was sent, "type flag data".
std::vector<std::string> g_frames;
int lan_send(void *, uint32_t tp, uint32_t flag, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_frames.push_back(std::to_string(tp) + " " + std::to_string(flag) + " " + std::string((const char *)data, len));
    return 0;
}

std::vector<std::string> g_hook;
void hook_sce(int r, uint8_t src, const char *t)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_hook.push_back("sce " + std::to_string(r) + " " + std::to_string(src) + " " + t);
}
void hook_grp(int r, uint8_t src, const char *t)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_hook.push_back("grp " + std::to_string(r) + " " + std::to_string(src) + " " + t);
}

bool wait_for(const std::function<bool()> &f, int ms = 3000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return f();
}

class GrpSceCmd : public GrpSceEnv {
protected:
    void SetUp() override
    {
        GrpSceEnv::SetUp();
        start();
        gw_infra_cbs cbs = {};
        cbs.group_action = grp_cb;
        cbs.scene_action = sce_cb;
        gw_base_reg_infra_cbs(&cbs);
        g_calls.clear();
        g_frames.clear();
        g_hook.clear();
        g_grp_rc.clear();
        g_sce_rc.clear();
        g_exec_rc = 1;
        slot_ = kora_svc_lan_client_add(lan_send, nullptr);
        ASSERT_GE(slot_, 0);
    }
    void TearDown() override
    {
        kora_svc_lan_client_remove(slot_);
        group_scene_cmd_deinit();
        gw_infra_cbs none = {};
        gw_base_reg_infra_cbs(&none);
        GrpSceEnv::TearDown();
    }
    static void group(uint8_t src, const char *json)
    {
        grp_sce_cmd_req *r = (grp_sce_cmd_req *)pal_malloc(sizeof(*r));
        *r = {src, cJSON_Parse(json)};
        group_scene_cmd_group_handle(r);
    }
    static void scene(uint8_t src, const char *json)
    {
        grp_sce_cmd_req *r = (grp_sce_cmd_req *)pal_malloc(sizeof(*r));
        *r = {src, cJSON_Parse(json)};
        group_scene_cmd_scene_handle(r);
    }
    int slot_ = -1;
};

// "sub.grpadd" as the Zigbee side reads it: the group id text and the device id.
std::vector<std::string> g_grp_added;
int grp_added(void *data)
{
    const char *const *pair = (const char *const *)data;
    g_grp_added.push_back(std::string(pair[0]) + " " + pair[1]);
    return 0;
}

TEST_F(GrpSceCmd, GroupAddAnswersPerDeviceAndRecordsTheMembers)
{
    static bool sub = false;
    if (!sub)
        qx_subscribe_event("sub.grpadd", "grp_sce_cmd_test", grp_added, SUBSCRIBE_TYPE_NORMAL);
    sub = true;
    g_grp_added.clear();
    g_grp_rc["devB"] = 3;
    g_grp_rc["devC"] = 7;
    g_grp_rc["devD"] = -1;
    group(GRP_SCE_SRC_LAN, "{\"action\":0,\"cids\":[\"devA\",\"devB\",\"devC\",\"devD\"],\"gid\":\"3\"}");
    EXPECT_EQ((std::vector<std::string>{"grp 0 devA 3", "grp 0 devB 3", "grp 0 devC 3", "grp 0 devD 3"}), g_calls);
    EXPECT_EQ((std::vector<std::string>{
                  "208 0 {\"action\":0,\"cids\":[\"devA\",\"devB\",\"devC\",\"devD\"],\"rets\":[0,3,5,5],\"gid\":\"3\"}"}),
              g_frames);
    EXPECT_EQ("[{\"grp\":3,\"sce\":0,\"dev_list\":[{\"dev\":\"devA\",\"dpid\":[0]}]}]", table());
    EXPECT_EQ((std::vector<std::string>{"3 devA"}), g_grp_added); // only the device that joined
    // Any action but 0 removes; the reply carries 1.
    g_frames.clear();
    group(GRP_SCE_SRC_LAN, "{\"action\":5,\"cids\":[\"devA\"],\"gid\":\"3\"}");
    EXPECT_EQ((std::vector<std::string>{"208 0 {\"action\":1,\"cids\":[\"devA\"],\"rets\":[0],\"gid\":\"3\"}"}), g_frames);
    EXPECT_EQ("<none>", table());
}

TEST_F(GrpSceCmd, FailedGroupCommands)
{
    struct {
        const char *cmd;
        uint8_t src;
        const char *frame; // "" none
    } cases[] = {
        {"{\"action\":0,\"cids\":[\"devA\"],\"gid\":\"123456\"}", GRP_SCE_SRC_LAN, "208 1 scene oper failed"},
        {"{\"cids\":[\"devA\"],\"gid\":\"3\"}", GRP_SCE_SRC_LAN, "208 1 scene oper failed"},
        {"{\"action\":0,\"gid\":\"3\"}", GRP_SCE_SRC_LAN, "208 1 scene oper failed"},
        {"{\"action\":0,\"cids\":[],\"gid\":\"3\"}", GRP_SCE_SRC_LAN, "208 1 scene oper failed"},
        {"{\"action\":0}", GRP_SCE_SRC_LAN, "208 1 scene oper failed"},
        {"{\"action\":0,\"cids\":[\"devA\"],\"gid\":\"123456\"}", GRP_SCE_SRC_MQ, ""}, // no cloud failure reply
        {"{\"action\":2}", GRP_SCE_SRC_LAN, ""},                                   // relation sync instead
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        g_frames.clear();
        group(c.src, c.cmd);
        EXPECT_EQ(*c.frame ? std::vector<std::string>{c.frame} : std::vector<std::string>{}, g_frames);
    }
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(1, group_scene_serve_relation_get_pending()); // {"action":2} asked for the relation
    group_scene_serve_relation_deinit();
    // No group callback: no reply at all.
    gw_infra_cbs none = {};
    gw_base_reg_infra_cbs(&none);
    g_frames.clear();
    group(GRP_SCE_SRC_LAN, "{\"action\":0,\"cids\":[\"devA\"],\"gid\":\"123456\"}");
    EXPECT_TRUE(g_frames.empty());
    // Without a connected client the frame has nowhere to go.
    kora_svc_lan_client_remove(slot_);
    EXPECT_EQ(LAN_ERR_NO_CLIENT, kora_svc_lan_send_to_all(208, 0, (const uint8_t *)"x", 1));
    slot_ = -1;
}

TEST_F(GrpSceCmd, SceneStoreUsesTheStagedDpsOfEachDevice)
{
    grp_sce_reply_cbs hooks = {hook_sce, hook_grp};
    ASSERT_EQ(0, group_scene_cmd_reply_cbs_register(&hooks));
    // Scene-type DP commands stage what the scene holds.
    cJSON *cmd = cJSON_Parse("{\"devId\":\"devA\",\"dps\":{\"1\":true},\"ctype\":3}");
    EXPECT_EQ(0, group_scene_cmd_scene_dp(1, cmd));
    EXPECT_EQ(0, group_scene_cmd_scene_dp(2, cmd));
    cJSON_Delete(cmd);
    g_grp_rc["devC"] = -1;
    g_sce_rc["devD"] = 9;
    scene(GRP_SCE_SRC_MQ, "{\"action\":0,\"cids\":[\"devA\",\"devB\",\"devC\",\"devD\"],\"sid\":\"2\",\"gid\":\"3\"}");
    // devB had nothing staged: 4; devC's group callback failed: 5; devD's scene callback: 5.
    EXPECT_EQ((std::vector<std::string>{"sce 0 1 {\"action\":0,\"cids\":[\"devA\"],\"rets\":[0,4,5,5],\"sid\":\"2\",\"gid\":\"3\"}"}),
              g_hook);
    EXPECT_EQ("[{\"grp\":3,\"sce\":2,\"dev_list\":[{\"dev\":\"devA\",\"dpid\":[1,2]}]}]", table());
    g_hook.clear();
    scene(GRP_SCE_SRC_LAN, "{\"action\":0,\"cids\":[\"devB\"],\"sid\":\"2\",\"gid\":\"3\"}");
    EXPECT_EQ((std::vector<std::string>{"sce 0 0 {\"action\":0,\"cids\":[],\"rets\":[4],\"sid\":\"2\",\"gid\":\"3\"}"}), g_hook);
    // Deleting takes the device out of the group's first entry.
    g_hook.clear();
    scene(GRP_SCE_SRC_MQ, "{\"action\":1,\"cids\":[\"devA\"],\"sid\":\"2\",\"gid\":\"3\"}");
    EXPECT_EQ((std::vector<std::string>{"sce 0 1 {\"action\":1,\"cids\":[\"devA\"],\"rets\":[0],\"sid\":\"2\",\"gid\":\"3\"}"}),
              g_hook);
    EXPECT_EQ("<none>", table());
    // Failures before the devices reach the hook with -1 and an empty text.
    g_hook.clear();
    scene(GRP_SCE_SRC_LAN, "{\"action\":0,\"cids\":[],\"sid\":\"2\",\"gid\":\"3\"}");
    scene(GRP_SCE_SRC_LAN, "{\"action\":0,\"cids\":[\"devA\"],\"gid\":\"3\"}");
    group(GRP_SCE_SRC_LAN, "{\"action\":0,\"cids\":[\"devA\"],\"gid\":\"123456\"}");
    EXPECT_EQ((std::vector<std::string>{"sce -1 0 ", "sce -1 0 ", "grp -1 0 "}), g_hook);
    EXPECT_TRUE(g_frames.empty()); // the hooks stand in for the LAN frames
    EXPECT_EQ(-2, group_scene_cmd_reply_cbs_register(nullptr));
    grp_sce_reply_cbs half = {hook_sce, nullptr};
    EXPECT_EQ(-2, group_scene_cmd_reply_cbs_register(&half));
}

TEST_F(GrpSceCmd, ExecutionRecallsOnTheFirstDeviceAndQueuesTheQuery)
{
    EXPECT_EQ(1, group_scene_cmd_exec("3", "2"));
    EXPECT_EQ((std::vector<std::string>{"sce 2 FFFFFFFFFFFFFFFF 3 2"}), g_calls);
    EXPECT_EQ(1u, group_scene_serve_cmd_num());
    group_scene_serve_query_dp_add("devB", 1);
    scene_add_store("3", "2", "devB");
    g_calls.clear();
    g_exec_rc = 0;
    EXPECT_EQ(0, group_scene_cmd_exec("3", "2"));
    EXPECT_EQ((std::vector<std::string>{"sce 2 devB 3 2"}), g_calls);
    EXPECT_EQ(1u, group_scene_serve_cmd_num()); // the same scene's query moved on
    // Protocol 206: 0 only when the execution gave 1.
    struct {
        const char *msg;
        int exec_rc, rc;
    } cases[] = {
        {"{\"protocol\":206,\"data\":{\"gid\":\"3\",\"sid\":\"2\"}}", 1, 0},
        {"{\"protocol\":206,\"data\":{\"gid\":\"3\",\"sid\":\"2\"}}", 0, -1},
        {"{\"protocol\":206,\"data\":{\"gid\":\"3\"}}", 1, -1},
        {"{\"protocol\":206}", 1, -1},
    };
    for (auto &c : cases) {
        g_exec_rc = c.exec_rc;
        cJSON *m = cJSON_Parse(c.msg);
        EXPECT_EQ(c.rc, group_scene_mq_scene_exec(m)) << c.msg << " " << c.exec_rc;
        cJSON_Delete(m);
    }
    gw_infra_cbs none = {};
    gw_base_reg_infra_cbs(&none);
    EXPECT_EQ(-2, group_scene_cmd_exec("3", "2"));
    cJSON *m = cJSON_Parse("{\"protocol\":206,\"data\":{\"gid\":\"3\",\"sid\":\"2\"}}");
    EXPECT_EQ(0, group_scene_mq_scene_exec(m));
    cJSON_Delete(m);
    // 202 and 204 without "data".
    cJSON *e = cJSON_Parse("{\"protocol\":202}");
    EXPECT_EQ(-1, group_scene_mq_grp_oper(e));
    EXPECT_EQ(-1, group_scene_mq_scene_oper(e));
    cJSON_Delete(e);
}

TEST_F(GrpSceCmd, TransportTypeDpsNeedADeviceOfTheirOwn)
{
    struct {
        const char *cmd;
        int mnc_rc;
    } cases[] = {
        {"{\"devId\":\"devA\",\"mbid\":\"5\"}", 0},
        {"{\"cid\":\"devA\",\"mbid\":\"5\"}", 0},
        {"{\"devId\":\"GWSELF0001\",\"mbid\":\"5\"}", -8}, // the gateway itself, in any case
        {"{\"devId\":\"\",\"mbid\":\"5\"}", -8},
        {"{\"devId\":null,\"mbid\":\"5\"}", -8},
        {"{\"mbid\":\"5\"}", -8},
        {"{\"devId\":\"devA\"}", -8}, // no "mbid"
        {"{\"devId\":\"gwself\",\"mbid\":\"5\"}", 0}, // only a prefix of the gateway's id
    };
    for (auto &c : cases) {
        cJSON *j = cJSON_Parse(c.cmd);
        EXPECT_EQ(c.mnc_rc, group_scene_cmd_mnc_dp(7, j)) << c.cmd;
        cJSON_Delete(j);
    }
    EXPECT_EQ(1u, group_scene_serve_cmd_num()); // one query command of (5, 0, DP 7)
    cJSON *j = cJSON_Parse("{\"devId\":\"gwself0001\"}");
    EXPECT_EQ(-8, group_scene_cmd_scene_dp(1, j));
    cJSON_Delete(j);
}

TEST_F(GrpSceCmd, SceneCommandIdsLongerThanFiveCharactersAreRefused)
{
    grp_sce_reply_cbs hooks = {hook_sce, hook_grp};
    ASSERT_EQ(0, group_scene_cmd_reply_cbs_register(&hooks));
    const std::string g100(100, '7');
    const struct {
        std::string gid, sid;
        bool ok;
    } cases[] = {{g100, "2", false}, {"123456", "2", false}, {"3", "123456", false},
                 {"3", g100, false}, {"65535", "65535", true}, {"", "", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.gid + " / " + c.sid);
        g_hook.clear();
        g_calls.clear();
        std::string cmd = "{\"action\":1,\"cids\":[\"devA\"],\"sid\":\"" + c.sid + "\",\"gid\":\"" + c.gid + "\"}";
        scene(GRP_SCE_SRC_MQ, cmd.c_str());
        ASSERT_EQ(1u, g_hook.size());
        if (c.ok) {
            EXPECT_EQ(0u, g_hook[0].find("sce 0 1 "));
            EXPECT_EQ(std::vector<std::string>{"grp 1 devA " + c.gid}, g_calls);
        } else {
            EXPECT_EQ("sce -1 1 ", g_hook[0]);
            EXPECT_TRUE(g_calls.empty());
        }
    }
}

TEST_F(GrpSceCmd, SceneCommandLogsItsRefusedDevicesOnce)
{
    // 5,000 devices: ids that are no device id (a number, 26 characters) and ids the device layer
    // refuses, beside one that succeeds and one whose outcome cannot be recorded (nothing staged).
    cJSON *cmd = cJSON_CreateObject();
    cJSON_AddNumberToObject(cmd, "action", 0);
    cJSON *cids = cJSON_AddArrayToObject(cmd, "cids");
    cJSON *dp = cJSON_Parse("{\"devId\":\"devOK\",\"dps\":{\"1\":true},\"ctype\":3}");
    ASSERT_EQ(0, group_scene_cmd_scene_dp(1, dp));
    cJSON_Delete(dp);
    cJSON_AddItemToArray(cids, cJSON_CreateString("devOK"));
    cJSON_AddItemToArray(cids, cJSON_CreateString("devNothing"));
    for (int i = 0; i < 4998; i++) {
        if (i % 3 == 0) {
            cJSON_AddItemToArray(cids, cJSON_CreateNumber(i));
        } else if (i % 3 == 1) {
            cJSON_AddItemToArray(cids, cJSON_CreateString(std::string(26, 'x').c_str()));
        } else {
            std::string id = "dev" + std::to_string(i);
            g_grp_rc[id] = -7;
            cJSON_AddItemToArray(cids, cJSON_CreateString(id.c_str()));
        }
    }
    cJSON_AddStringToObject(cmd, "sid", "2");
    cJSON_AddStringToObject(cmd, "gid", "3");
    grp_sce_reply_cbs hooks = {hook_sce, hook_grp};
    ASSERT_EQ(0, group_scene_cmd_reply_cbs_register(&hooks));
    htt::LogCapture::install();
    htt::LogCapture::clear();
    grp_sce_cmd_req *r = (grp_sce_cmd_req *)pal_malloc(sizeof(*r));
    *r = {GRP_SCE_SRC_MQ, cmd};
    group_scene_cmd_scene_handle(r);
    EXPECT_EQ(1, htt::LogCapture::count("gw_dev_grp_cb err"));
    EXPECT_EQ(1, htt::LogCapture::count("refused cids:4998 first:dev2"));
    EXPECT_EQ(1, htt::LogCapture::count("scene_add_store fail"));
    EXPECT_EQ(1, htt::LogCapture::count("cids:1"));
    // A few lines for the command (at the debug level too), not one per device.
    EXPECT_LE(htt::LogCapture::count(""), 20);
    ASSERT_EQ(1u, g_hook.size());
    cJSON *reply = cJSON_Parse(g_hook[0].substr(strlen("sce 0 1 ")).c_str());
    ASSERT_NE(nullptr, reply);
    char *ok = cJSON_PrintUnformatted(cJSON_GetObjectItem(reply, "cids"));
    EXPECT_STREQ("[\"devOK\"]", ok);
    cJSON_free(ok);
    cJSON *rets = cJSON_GetObjectItem(reply, "rets");
    ASSERT_EQ(5000, cJSON_GetArraySize(rets));
    EXPECT_EQ(0, cJSON_GetArrayItem(rets, 0)->valueint);
    EXPECT_EQ(4, cJSON_GetArrayItem(rets, 1)->valueint);
    for (int i = 2; i < 5000; i++)
        ASSERT_EQ(5, cJSON_GetArrayItem(rets, i)->valueint) << i;
    cJSON_Delete(reply);
}

TEST_F(GrpSceCmd, PostedCommandsRunOnTheTemporaryPool)
{
    ASSERT_EQ(0, group_scene_base_init());
    grp_sce_cmd_req r = {GRP_SCE_SRC_LAN, cJSON_Parse("{\"action\":0,\"cids\":[\"devA\"],\"gid\":\"4\"}")};
    ASSERT_EQ(0, send_grp_oper_cmd(&r));
    EXPECT_TRUE(wait_for([] {
        std::lock_guard<std::mutex> g(g_mu);
        return !g_frames.empty();
    }));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ((std::vector<std::string>{"208 0 {\"action\":0,\"cids\":[\"devA\"],\"rets\":[0],\"gid\":\"4\"}"}), g_frames);
}

} // namespace

// Commands to other gateways (enveloped with the peer's key on its topic, checked with the local
// cloud's own codec), and the online log handlers.
#include <mutex>
#include <string.h>

#include <gtest/gtest.h>

#include "base_event.h"
#include "gw_base.h"
#include "gw_mq_ctrl.h"
#include "gw_svc_test_util.h"
#include "mqc_ng.h"
#include "nw_status_fixture.h"
#include "svc_online_log.h"

namespace {

const char *PEER = "peergw000000000001";
const char *PEER_KEY = "0123456789abcdef";

struct Pub {
    std::string topic;
    std::string data;
    uint8_t qos;
};
std::mutex g_m;
std::vector<Pub> g_pubs;
int capture(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t)
{
    std::lock_guard<std::mutex> lk(g_m);
    // Copied by length, because a frame is binary and may hold zero bytes.
    g_pubs.push_back({topic, std::string((const char *)data, len), qos});
    return 0;
}

std::atomic<int> g_asked{0};
// Stands in for the gateway's key provider. The caller's buffers must hold 16 key characters and a
// 3-character version, each with its terminator; an id other than PEER gives -6.
int peer_key(const char *gw_id, char *key, char *pv)
{
    g_asked++;
    if (strcmp(gw_id, PEER))
        return -6;
    strcpy(key, PEER_KEY);
    strcpy(pv, "2.3");
    return 0;
}

std::string hex(const std::string &b) { return fx::hex_of(b); }

// The local cloud's codec reads the frame as the other gateway would.
cJSON *cloud_unpack(const std::string &frame, const char *key)
{
    // The frame travels as hex since JSON text can't carry arbitrary bytes.
    std::string in = "{\"ver\":\"2.3\",\"key\":\"" + std::string(key) + "\",\"hex\":\"" + hex(frame) + "\"}";
    fx::TempDir tmp; // the frame's file, removed with the folder
    std::string path = tmp / "gw_mq_ctrl_in.json";
    fx::write_file(path, in);
    std::string out;
    // A failed unpack, for example with the wrong key, ends as null.
    if (fx::sh(fx::python() + " " + fx::source_dir() + "/tools/cloud/codec.py unpack < " + path, &out) != 0)
        return nullptr;
    cJSON *j = cJSON_Parse(out.c_str());
    cJSON *body = cJSON_GetObjectItem(j, "body");
    // body is JSON text inside a string, so it is parsed a second time. This must come before j is
    // deleted, as the text belongs to j. The caller deletes the returned tree.
    cJSON *r = cJSON_IsString(body) ? cJSON_Parse(body->valuestring) : nullptr;
    cJSON_Delete(j);
    return r;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        htt::LogCapture::install();
        htt::Clock::install();
        gw_mq_ctrl_init();
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(GwMqCtrl, CommandsGoEnvelopedWithThePeersKey) {
    fx::set_nw_status(0);
    mqc_custom_pub_set_sender(capture);
    // Bad arguments give -2 even with the link down, so they are checked before the link; a
    // well-formed command then gets -916.
    EXPECT_EQ(-2, gw_mq_ctrl_send_com_cmd(PEER, 0, "{}"));
    EXPECT_EQ(-2, gw_mq_ctrl_send_dp_cmd(nullptr, "{}"));
    EXPECT_EQ(-916, gw_mq_ctrl_send_dp_cmd(PEER, "{}"));
    fx::set_nw_status(2);
    mqc_custom_pub_set_sender(capture);
    EXPECT_EQ(-2, gw_mq_ctrl_send_dp_cmd(PEER, "{}")); // no provider yet
    ASSERT_EQ(0, gw_mq_ctrl_reg_get_cb(peer_key));
    g_asked = 0;
    fx::set_nw_status(0);
    EXPECT_EQ(-916, gw_mq_ctrl_send_dp_cmd(PEER, "{}"));
    EXPECT_EQ(0, g_asked.load()); // refused before the provider is asked
    fx::set_nw_status(2);
    mqc_custom_pub_set_sender(capture);

    // The provider's own error comes back unchanged, and nothing is published.
    EXPECT_EQ(-6, gw_mq_ctrl_send_dp_cmd("unknowngw", "{\"devId\":\"d\",\"dps\":{\"1\":true}}"));
    {
        std::lock_guard<std::mutex> lk(g_m);
        EXPECT_TRUE(g_pubs.empty());
    }
    const char *dp = "{\"devId\":\"sub1\",\"dps\":{\"1\":true}}";
    ASSERT_EQ(0, gw_mq_ctrl_send_dp_cmd(PEER, dp));
    ASSERT_EQ(0, gw_mq_ctrl_send_com_cmd(PEER, 206, "{\"gid\":\"1\", \"sid\":\"2\"}"));
    std::vector<Pub> pubs;
    {
        // Copied under the lock, so the checks below can read without it.
        std::lock_guard<std::mutex> lk(g_m);
        pubs = g_pubs;
    }
    ASSERT_EQ(2u, pubs.size());
    for (auto &p : pubs) {
        EXPECT_EQ(std::string("smart/mb/out/") + PEER, p.topic);
        EXPECT_EQ(1, p.qos);
    }
    cJSON *b = cloud_unpack(pubs[0].data, PEER_KEY);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(5, cJSON_GetObjectItem(b, "protocol")->valueint);
    char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(b, "data"));
    // The data must match the text that was sent byte for byte. The second command has a space in
    // its text, so it is checked by field instead.
    EXPECT_STREQ(dp, d);
    cJSON_free(d);
    cJSON_Delete(b);
    b = cloud_unpack(pubs[1].data, PEER_KEY);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(206, cJSON_GetObjectItem(b, "protocol")->valueint);
    EXPECT_STREQ("2", cJSON_GetObjectItem(cJSON_GetObjectItem(b, "data"), "sid")->valuestring);
    cJSON_Delete(b);
    // Another key does not open it.
    EXPECT_EQ(nullptr, cloud_unpack(pubs[0].data, "fedcba9876543210"));
    mqc_custom_pub_set_sender(nullptr);
}

std::atomic<int> g_cmds{0};
std::string g_cmd_type;
int online_log_handler(cJSON *cmd) {
    g_cmds++;
    g_cmd_type = cJSON_GetObjectItem(cmd, "reqType")->valuestring;
    // 7 is an arbitrary mark that shows the handler's result passes back through the registered
    // callback; a command without data would give -1.
    return cJSON_GetObjectItem(cmd, "data") ? 7 : -1;
}

TEST(OnlineLog, CommandsReachTheService) {
    ASSERT_EQ(0, svc_online_log_mqtt_init());
    kora_svc_online_log_reg_cmd_handler(online_log_handler);
    for (const char *t : {"localLog", "lanLog", "mqttRLog", "uploadDevData"})
        EXPECT_EQ((MQC_EXT_PROTO_CB)svc_online_log_cmd_cb, mqc_ng_find_ext_proto(t)) << t;
    EXPECT_EQ(nullptr, mqc_ng_find_ext_proto("otherLog"));
    cJSON *cmd = cJSON_Parse("{\"reqType\":\"lanLog\",\"data\":{\"port\":6000,\"end\":100}}");
    // Looks the entry up by name and runs it, so registration and dispatch are checked together.
    EXPECT_EQ(7, mqc_ng_find_ext_proto("lanLog")(cmd));
    // The test still owns the command after the call; the handler copied the type into a
    // std::string, so it can be compared below.
    cJSON_Delete(cmd);
    EXPECT_EQ(1, g_cmds.load());
    EXPECT_EQ("lanLog", g_cmd_type);
    kora_svc_online_log_reg_cmd_handler(nullptr);
}

} // namespace

// Commands to another gateway's devices and scenes: the bodies as the other gateway reads them
// (opened with its key by the local cloud's codec), escaped texts, the 63-character limit and the
// keys from the cluster's caches.
#include "lan_scene_remote.h"

#include "gw_mq_ctrl.h"
#include "cluster_keys_fixture.h"
#include "mqc_ng.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

const char *PEER = "peergw000000000001";
const char *PEER_KEY = "0123456789abcdef";

std::mutex g_m;
std::vector<std::pair<std::string, std::string>> g_pubs; // topic, frame
int capture(const uint8_t *data, uint32_t len, const char *topic, uint8_t, uint32_t)
{
    std::lock_guard<std::mutex> lk(g_m);
    g_pubs.push_back({topic, std::string((const char *)data, len)});
    return 0;
}


std::string hex(const std::string &b) { return fx::hex_of(b); }

// The message body as the other gateway opens it with its key.
cJSON *cloud_unpack(const std::string &frame)
{
    static fx::TempDir dir;
    std::string path = dir / "frame.json";
    fx::write_file(path, "{\"ver\":\"2.3\",\"key\":\"" + std::string(PEER_KEY) + "\",\"hex\":\"" + hex(frame) + "\"}");
    std::string out;
    if (fx::sh(fx::python() + " " + fx::source_dir() + "/tools/cloud/codec.py unpack < " + path, &out) != 0)
        return nullptr;
    cJSON *j = cJSON_Parse(out.c_str());
    cJSON *body = cJSON_GetObjectItem(j, "body");
    cJSON *r = cJSON_IsString(body) ? cJSON_Parse(body->valuestring) : nullptr;
    cJSON_Delete(j);
    return r;
}

class LanSceneRemote : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_WARN);
        ASSERT_EQ(0, lan_scene_remote_cmd_init());
        ASSERT_EQ(0, lan_scene_remote_cmd_init()); // once
        fx::set_nw_status(2);
    }
    void SetUp() override
    {
        mqc_custom_pub_set_sender(capture);
        std::lock_guard<std::mutex> lk(g_m);
        g_pubs.clear();
    }
    static std::vector<std::pair<std::string, std::string>> pubs()
    {
        std::lock_guard<std::mutex> lk(g_m);
        return g_pubs;
    }
};

TEST_F(LanSceneRemote, UnknownGatewayPublishesNothing)
{
    lan_cluster_local_key_deinit();
    ASSERT_EQ(0, fx::cluster_keys_up());
    EXPECT_NE(0, lan_scene_remote_scene_exec(PEER, "abc"));
    EXPECT_NE(0, lan_scene_remote_dp_cmd_send(PEER, "{\"devId\":\"d\",\"dps\":{\"1\":true}}"));
    EXPECT_TRUE(pubs().empty());
    // A version without a key is not enough either.
    ASSERT_EQ(0, lan_cluster_set_node_pv(PEER, "2.3"));
    EXPECT_NE(0, lan_scene_remote_scene_exec(PEER, "abc"));
    EXPECT_TRUE(pubs().empty());
}

TEST_F(LanSceneRemote, BodiesReachTheGatewayWithTheirTextsEscaped)
{
    ASSERT_EQ(0, fx::cluster_node_learn(PEER, PEER_KEY, "2.3"));
    struct {
        int which; // 0 scene, 1 group scene
        const char *a, *b;
        int rc;
        int protocol;
        const char *member, *want; // the member as the peer reads it
    } cases[] = {
        {0, "scene0001", nullptr, 0, 403, "sceneId", "scene0001"},
        {0, "a\"b\\c", nullptr, 0, 403, "sceneId", "a\"b\\c"},
        {1, "3", "2", 0, 206, "sid", "2"},
        {1, "x\"y", "2", 0, 206, "gid", "x\"y"},
        // 63 characters is the limit of the body: {"sceneId":""} leaves 49.
        {0, "0123456789012345678901234567890123456789012345678", nullptr, 0, 403, "sceneId", "0123456789012345678901234567890123456789012345678"},
        {0, "01234567890123456789012345678901234567890123456789", nullptr, -2, 0, nullptr, nullptr},
        {0, "012345678901234567890123456789012345678901234567\"", nullptr, -2, 0, nullptr, nullptr}, // 49 characters, 50 once escaped
        {1, "01234567890123456789", "012345678901234567890123456789", -2, 0, nullptr, nullptr},
        {0, nullptr, nullptr, -2, 0, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.a ? c.a : "null");
        {
            std::lock_guard<std::mutex> lk(g_m);
            g_pubs.clear();
        }
        int rc = c.which ? lan_scene_remote_group_scene_exec(PEER, c.a, c.b) : lan_scene_remote_scene_exec(PEER, c.a);
        EXPECT_EQ(c.rc, rc);
        auto p = pubs();
        if (c.rc) {
            EXPECT_TRUE(p.empty());
            continue;
        }
        ASSERT_EQ(1u, p.size());
        EXPECT_EQ(std::string("smart/mb/out/") + PEER, p[0].first);
        cJSON *b = cloud_unpack(p[0].second);
        ASSERT_NE(nullptr, b);
        EXPECT_EQ(c.protocol, cJSON_GetObjectItem(b, "protocol")->valueint);
        cJSON *m = cJSON_GetObjectItem(cJSON_GetObjectItem(b, "data"), c.member);
        ASSERT_TRUE(cJSON_IsString(m));
        EXPECT_STREQ(c.want, m->valuestring);
        cJSON_Delete(b);
    }
}

TEST_F(LanSceneRemote, OfflineCloudRefusesTheCommand)
{
    ASSERT_EQ(0, fx::cluster_node_learn(PEER, PEER_KEY, "2.3"));
    fx::set_nw_status(0);
    EXPECT_EQ(GW_MQ_CTRL_ERR_OFFLINE, lan_scene_remote_scene_exec(PEER, "s1"));
    fx::set_nw_status(2);
    mqc_custom_pub_set_sender(capture);
    EXPECT_EQ(0, lan_scene_remote_scene_exec(PEER, "s1"));
    EXPECT_EQ(1u, pubs().size());
}

} // namespace

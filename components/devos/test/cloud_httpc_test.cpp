// Gateway cloud API wrappers: API name, version, device id and body of each call, through a
// recording double of the signed request; argument checks; the storage-order error map.
#include "cloud_httpc.h"

#include "gw_cntl.h"
#include "kora_devos_utils.h"
#include "pal_system.h"

#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_posts;
int record(const char *api, const char *ver, const char *id, const char *body, char **result)
{
    g_posts.push_back(std::string(api) + " " + ver + " " + id + " " + (body ? body : "-"));
    if (result) {
        *result = (char *)pal_malloc(3);
        memcpy(*result, "{}", 3);
    }
    return 0;
}

TEST(CloudHttpc, CallsSendTheirNameVersionAndBody)
{
    KORA_DEVOS_EXT_OPS_S o = {};
    o.dev_post = record;
    kora_devos_reg_cloud_cbs(); // as the device OS start does
    kora_devos_set_ext_ops(&o);
    snprintf(kora_iot_get_gw_if()->id, sizeof kora_iot_get_gw_if()->id, "gw01");
    cJSON *r = nullptr;
    struct {
        std::function<int()> call;
        const char *sent;
    } cases[] = {
        {[&] { return cloud_httpc_ipc_storage_config_get("d1", "{\"a\":1}", &r); }, "kora.device.ipc.storage.config.get 1.0 d1 {\"a\":1}"},
        {[&] { return cloud_httpc_storage_config_get_v1("d1", 1, &r); }, "kora.device.storage.config.get 1.0 d1 {\"withVideoDataStorage\":\"true\"}"},
        {[&] { return cloud_httpc_gw_storage_config_get_v1(&r); }, "kora.device.storage.config.get 1.0 gw01 {\"withVideoDataStorage\":\"false\"}"},
        {[&] { return cloud_httpc_gw_common_storage_config_get(&r); }, "kora.device.storage.config.get 2.0 gw01 {\"type\":\"Common\"}"},
        {[&] { return cloud_httpc_media_storage_config_get("d1", 1, &r); }, "kora.device.storage.config.get 3.0 d1 {\"type\":\"MediaStor\"}"},
        {[&] { return cloud_httpc_media_storage_config_get("d1", 2, &r); }, "kora.device.storage.config.get 3.0 d1 {\"type\":\"Motion\"}"},
        {[&] { return cloud_httpc_ai_storage_config_get("d1", &r); }, "kora.device.storage.config.get 2.0 d1 {\"type\":\"FaceDetect\"}"},
        {[&] { return cloud_httpc_common_storage_config_get_by_size(512, &r); }, "kora.device.storage.config.get 4.0 gw01 {\"type\":\"Common\",\"size\":\"512\"}"},
        {[&] { return cloud_httpc_gw_unify_token_get(&r); }, "kora.device.unify.token.get 1.0 gw01 -"},
        {[&] { return cloud_httpc_restriction_config_get("d1", &r); }, "kora.device.restriction.config.get 1.0 d1 -"},
        {[&] { return cloud_httpc_file_upload_complete("d1", 7, "pic", "e", "bk", "a\"b.jpg"); },
         "kora.device.common.file.upload.complete 1.0 d1 {\"time\":7,\"fileType\":\"pic\",\"extend\":\"e\",\"bucket\":\"bk\",\"file\":\"a\\\"b.jpg\"}"},
        {[&] { return cloud_httpc_sub_storage_secret_get("d1", "n1", &r); }, "kora.device.ipc.qx.sub.storage.secret.get 1.0 d1 {\"nodeId\":\"n1\"}"},
        {[&] { return cloud_httpc_sub_storage_config_get("d1", "n1", 1, &r); }, "kora.device.qx.sub.stor.config.get 2.0 d1 {\"nodeIds\":[\"n1\"],\"type\":\"MediaStor\"}"},
        {[&] { return cloud_httpc_sub_storage_config_get("d1", "n1", 0, &r); }, "kora.device.qx.sub.stor.config.get 2.0 d1 {\"type\":\"Motion\"}"},
        {[&] { return cloud_httpc_sub_unify_config_get("n1", &r); }, "kora.device.qx.sub.unify.config.get 1.0 gw01 {\"nodeId\":\"n1\"}"},
        {[&] { return cloud_httpc_api_post("x.y", "9.9", "{}", &r); }, "x.y 9.9 gw01 {}"},
    };
    for (auto &c : cases) {
        g_posts.clear();
        r = nullptr;
        EXPECT_EQ(c.call(), 0);
        ASSERT_EQ(g_posts.size(), 1u);
        EXPECT_EQ(g_posts[0], c.sent);
        cJSON_Delete(r);
    }
    g_posts.clear();
    EXPECT_EQ(cloud_httpc_common_storage_config_get(nullptr, &r), -2);
    EXPECT_EQ(cloud_httpc_common_storage_config_get("d1", nullptr), -2);
    EXPECT_EQ(cloud_httpc_file_upload_complete("d1", 1, "t", "e", nullptr, "f"), -2);
    EXPECT_EQ(cloud_httpc_api_post(nullptr, "1", "{}", &r), -2);
    EXPECT_TRUE(g_posts.empty());
    kora_devos_set_ext_ops(nullptr);
}

TEST(CloudHttpc, DeviceLogLinesGoToTheCloudWithTheirKind)
{
    KORA_DEVOS_EXT_OPS_S o = {};
    o.dev_post = record;
    kora_devos_reg_cloud_cbs(); // as the device OS start does
    kora_devos_set_ext_ops(&o);
    snprintf(kora_iot_get_gw_if()->id, sizeof kora_iot_get_gw_if()->id, "gw01");
    g_posts.clear();
    EXPECT_EQ(gw_cloud_log_report("a/b.c", 1, 0, 2, "x"), -2) << "before the buffer exists";
    ASSERT_EQ(gw_cloud_log_init(), 0);
    EXPECT_EQ(gw_cloud_log_report("src/dir/cam.c", 42, 0, 1, "motion %d", 3), 0);
    EXPECT_EQ(gw_cloud_log_report(nullptr, 7, 0, 2, "p2p \"up\""), 0);
    EXPECT_EQ(gw_cloud_log_report("x.c", 7, 0, 9, "plain"), 0);
    EXPECT_EQ(gw_cloud_log_report("x.c", 7, 0, 9, "%s", ""), -4376);
    std::string big(5100, 'q');
    EXPECT_EQ(gw_cloud_log_report("x.c", 7, 0, 9, "%s", big.c_str()), -1) << "no room for the request's time";
    ASSERT_EQ(g_posts.size(), 3u);
    const std::string head = "kora.device.log.report 1.0 gw01 ";
    EXPECT_EQ(g_posts[0].rfind(head + "{\"type\":\"ipc_log\",\"data\":\"[", 0), 0u) << g_posts[0];
    EXPECT_NE(g_posts[0].find(" KORA][cam.c:42] motion 3\"}"), std::string::npos) << g_posts[0];
    EXPECT_EQ(g_posts[1], head + "{\"type\":\"kora_p2p_log\",\"data\":\"p2p \\\"up\\\"\"}");
    EXPECT_EQ(g_posts[2], head + "{\"data\":\"plain\"}");
    kora_devos_set_ext_ops(nullptr);
}

TEST(CloudHttpc, StorageOrderErrors)
{
    cloud_httpc_set_errcode_map([](const char *) { return -77; });
    EXPECT_EQ(cloud_httpc_storage_err_map("order_expired"), -2002);
    EXPECT_EQ(cloud_httpc_storage_err_map("ORDER_NOT_EXISTED"), -2002);
    EXPECT_EQ(cloud_httpc_storage_err_map("GATEWAY_NOT_EXISTS"), -77);
    cloud_httpc_set_errcode_map(nullptr);
}

} // namespace

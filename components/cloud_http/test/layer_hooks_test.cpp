// The slots that the layers above fill at their start, while they are empty: the calls behind
// them answer -1 and do nothing.
#include "cloud_httpc.h"
#include "svc_online_log.h"
#include "upload_notification.h"

#include <gtest/gtest.h>

TEST(LayerHooks, CloudApiWrappersWithoutTheDevicePost)
{
    cloud_httpc_reg_dev_post(nullptr);
    cJSON *r = nullptr;
    EXPECT_EQ(-1, cloud_httpc_api_post("x.y", "1.0", "{}", &r));
    EXPECT_EQ(nullptr, r);
    EXPECT_EQ(-1, cloud_httpc_file_upload_complete("d1", 7, "pic", "e", "bk", "f.jpg"));
}

TEST(LayerHooks, RawReportWithoutTheDpEngine)
{
    notification_reg_raw_dp_report(nullptr);
    const uint8_t data[] = {1, 2};
    EXPECT_EQ(-1, dev_report_dp_raw_sync("d1", 101, data, sizeof data, 1, 0));
    EXPECT_EQ(-1, dev_report_dp_raw_sync_with_time("d1", 101, data, sizeof data, 1, 0, "1700000000"));
}

TEST(LayerHooks, OnlineLogCommandWithoutTheService)
{
    kora_svc_online_log_reg_cmd_handler(nullptr);
    cJSON *cmd = cJSON_Parse("{\"reqType\":\"localLog\",\"data\":{}}");
    EXPECT_EQ(-1, kora_svc_online_log_cmd_handle(cmd));
    cJSON_Delete(cmd);
}

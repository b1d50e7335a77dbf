// The Zigbee service's cloud requests through the local cloud's broker, against the Python fake
// host: "set_zig_channel" answered on protocol 65 with its retCode (out of range, a device
// present), and "subdev_reboot" whose only entry is empty sending nothing to the host.
#include "z3_cloud_fixture.h"

#include "gw_async_task.h"
#include "gw_http_report_meta.h"
#include "gw_reli_http_report.h"
#include "kora_z3_lqi.h"
#include "kora_z3_nwk_report.h"
#include "kora_zigbee_mgr.h"
#include "rcd_db.h"
#include "gw_cntl.h"
#include "subdev_inner_api.h"
#include "subdev_sdk_api.h"

namespace {

using namespace zcf;

const std::string UUID = "uuidzigbeecld001", AUTHKEY = "AuthKeyZigbeeCloud0123456789abcd";

class ZigbeeCloud : public CloudCoreFixture {
protected:
    static void SetUpTestSuite()
    {
        start_cloud(UUID, AUTHKEY, true);
        if (HasFatalFailure())
            return;
        gw_async_task_init();
        ASSERT_EQ(0, gw_reli_http_report_init());
        ASSERT_EQ(0, gw_http_report_meta_init());
        ASSERT_EQ(0, __set_zigbee_channel_init());
        ASSERT_EQ(0, kora_z3_nwk_report_init());
        ASSERT_EQ(0, kora_z3_lqi_init());
        ASSERT_EQ(0, mqc_ng_reg_ext_proto("subdev_reboot", __mqc_obj_handle_subdev_reboot_req));
    }
    // The answers on protocol 65 after the first skip ones, once count of them arrived.
    std::vector<std::string> answers(size_t skip, size_t count)
    {
        wait_for([&] { return cloud->data_of(MQC_PRO_EXT_APP_ANSWER).size() >= skip + count; });
        std::vector<std::string> all = cloud->data_of(MQC_PRO_EXT_APP_ANSWER);
        return std::vector<std::string>(all.begin() + (long)std::min(skip, all.size()), all.end());
    }
};

TEST_F(ZigbeeCloud, ChannelRequestsAreAnsweredWithTheirCode)
{
    size_t before = cloud->data_of(MQC_PRO_EXT_APP_ANSWER).size();
    ASSERT_EQ(0, cloud->send("64 '{\"reqType\":\"set_zig_channel\",\"tId\":\"t27\",\"channel\":27}'"));
    std::vector<std::string> got = answers(before, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("{\"reqType\":\"set_zig_channel\",\"tId\":\"t27\",\"channel\":27,\"retCode\":3}", got[0]);

    // One unbound Zigbee device: the channel stays, answered 1.
    ASSERT_TRUE(fx::subdev_add_local(6, "00124b00ffff0002"));
    uint32_t bind = 0, unbind = 0;
    gw_subdev_get_dev_num(&bind, &unbind);
    ASSERT_EQ(1u, bind + unbind);
    ASSERT_EQ(0, cloud->send("64 '{\"reqType\":\"set_zig_channel\",\"tId\":\"t15\",\"channel\":15}'"));
    got = answers(before + 1, 1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("{\"reqType\":\"set_zig_channel\",\"tId\":\"t15\",\"channel\":15,\"retCode\":1}", got[0]);
    EXPECT_TRUE(received(nullptr, 200).empty()) << "the host is not asked to move";
    subdev_core_del_node("00124b00ffff0002");
}

// The capability metas of the channel request and of the link-quality module reach the cloud as
// JSON texts holding their objects; the cloud refuses none.
TEST_F(ZigbeeCloud, TheZigbeeMetasReachTheCloudAsJson)
{
    auto metas = [&](bool ok) {
        std::vector<std::string> out;
        for (cJSON *r : cloud->records([ok](cJSON *r) {
                 return fx::LocalCloud::field(r, "kind") == "api" &&
                        fx::LocalCloud::field(r, "api") == "kora.device.meta.save" &&
                        (fx::LocalCloud::field(r, "check") == "ok") == ok;
             })) {
            char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "parsed"), "metas"));
            out.push_back(t ? t : "<none>");
            cJSON_free(t);
            cJSON_Delete(r);
        }
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return metas(true).size() >= 2; }, 20000)) << "refused: " << metas(false).size();
    std::vector<std::string> got = metas(true);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"{\"setZigChannel\":true}", "{\"z3Lqi\":true,\"z3LqiAll\":true}"}), got);
    EXPECT_TRUE(metas(false).empty());
}

TEST_F(ZigbeeCloud, RebootWithAnEmptyEntrySendsNothing)
{
    host->drain();
    // A well-formed request after it proves the first one was taken and passed over.
    ASSERT_EQ(0, cloud->send("55 '{\"reqType\":\"subdev_reboot\",\"data\":{\"zigbee\":{\"num\":1,\"mac\":[\"\"]}}}'"));
    ASSERT_EQ(0, cloud->send(
                     "55 '{\"reqType\":\"subdev_reboot\",\"data\":{\"zigbee\":{\"num\":1,\"mac\":[\"00124b00e0000001\"]}}}'"));
    std::vector<std::vector<uint8_t>> all;
    ASSERT_TRUE(wait_for([&] {
        std::vector<std::vector<uint8_t>> m;
        received(&m, 100);
        all.insert(all.end(), m.begin(), m.end());
        return !all.empty();
    }));
    ASSERT_EQ(1u, all.size()) << "only the second request reaches the host";
    EXPECT_EQ(HOST_MSG_ZCL_SEND, all[0][0]);
    EXPECT_EQ("00124b00e0000001", zb_hex(std::vector<uint8_t>(all[0].begin() + 68, all[0].begin() + 76)));
}

} // namespace

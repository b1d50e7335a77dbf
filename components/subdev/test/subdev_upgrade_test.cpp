// Silent upgrade detection against a stand-in of the cloud: one online bound device per check,
// offline ones skipped, the scan pause, busy gateway states, and the delays the check results set.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "pal_workq_service.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_mgr.h"
#include "subdev_upgrade.h"

#include <algorithm>
#include <string>

using namespace sdt;

namespace {

int to_double(const gw_cloud_req *q, cJSON **res) { return subdev_http_post(q->api, q->ver, q->body, res); }

int online_get(const char *id, int *online)
{
    *online = strcmp(id, "up_off") == 0 ? 0 : 1;
    return 0;
}

class Upgrade : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        pal_workq_init();
        CloudDouble::get().install();
        gw_cloud_set_sender(to_double);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        set_gw_ext_stat(0);
        ASSERT_EQ(0, gw_subdev_init());
        subdev_hb_ops ops = {};
        ops.online_get = online_get;
        subdev_base_reg_hb_ops(&ops);
        std::vector<subdev_batch_item> items(3);
        const char *ids[] = {"up_a", "up_off", "up_b"};
        for (int i = 0; i < 3; i++) {
            memset(&items[i], 0, sizeof items[i]);
            snprintf(items[i].node_id, sizeof items[i].node_id, "%s", ids[i]);
        }
        subdev_dev_if t = rec("tmpl", "schUp");
        ASSERT_EQ(0, gw_subdev_batch_bind(items.data(), 3, &t, "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]"));
    }
    void TearDown() override
    {
        subdev_base_reg_hb_ops(nullptr);
        gw_subdev_deinit();
        gw_cloud_set_sender(nullptr);
        subdev_http_set_gw_post(nullptr);
        set_gw_ext_stat(0);
        StoreFixture::TearDown();
    }
};

TEST_F(Upgrade, ScanChecksOnlineDevicesOneAtATimeThenPauses)
{
    std::vector<std::string> checked;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0u, subdev_upgrade_detect_run()); // a check was queued
        checked.push_back(subdev_upgrade_candidate());
        ASSERT_TRUE(CloudDouble::get().wait_calls("kora.device.upgrade.silent.get", (size_t)i + 1));
    }
    std::sort(checked.begin(), checked.end());
    EXPECT_EQ((std::vector<std::string>{"up_a", "up_b"}), checked);
    auto calls = CloudDouble::get().calls("kora.device.upgrade.silent.get");
    ASSERT_EQ(2u, calls.size());
    uint32_t pause = subdev_upgrade_detect_run();
    EXPECT_GE(pause, 21600000u);
    EXPECT_LT(pause, 22200000u);
    EXPECT_STREQ("", subdev_upgrade_candidate());
    // The next scan starts over.
    EXPECT_EQ(0u, subdev_upgrade_detect_run());
    ASSERT_TRUE(CloudDouble::get().wait_calls("kora.device.upgrade.silent.get", 3));
}

TEST_F(Upgrade, BusyGatewayWaits)
{
    struct {
        uint8_t ext;
        int nw;
        uint32_t ms;
    } cases[] = {{4, GW_NW_STAT_CLOUD, 5000}, {3, GW_NW_STAT_CLOUD, 5000}, {0, GW_NW_STAT_LAN, 5000},
                 {9, GW_NW_STAT_CLOUD, 60000}, {8, GW_NW_STAT_CLOUD, 60000}};
    for (auto &c : cases) {
        set_gw_ext_stat(c.ext);
        fx::set_nw_status(c.nw);
        EXPECT_EQ(c.ms, subdev_upgrade_detect_run()) << (int)c.ext;
    }
    EXPECT_TRUE(CloudDouble::get().calls("kora.device.upgrade.silent.get").empty());
}

TEST_F(Upgrade, CheckResultsSetTheNextDelay)
{
    EXPECT_EQ(5000u, subdev_upgrade_check_result(1, 0, 0));
    EXPECT_EQ(5000u, subdev_upgrade_check_result(0, 1, 0));
    EXPECT_EQ(5000u, subdev_upgrade_check_result(0, 0, 0));
    EXPECT_EQ(7200000u, subdev_upgrade_check_result(0, 0, 7200));
}

} // namespace

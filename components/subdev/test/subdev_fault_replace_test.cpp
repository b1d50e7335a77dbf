// Restore after a gateway fault replacement against a stand-in of the cloud API sender and the
// real stores: the devices both in the backup and in the cloud list get nodes, are bound locally
// from their details without a cloud bind, and "fr.sync.done" ends the restore.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "fault_replace.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "subdev_bind.h"
#include "subdev_fault_replace.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"

#include <mutex>

using namespace sdt;

namespace {

std::mutex s_mu;
std::vector<int> s_done;

int ev_done(void *d)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_done.push_back(((subdev_fr_sync_done *)d)->failed);
    return 0;
}
std::vector<int> done()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_done;
}

const char *kSchemaAnswer = "{\"schema\":\"[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]\"}";

std::string detail(const std::string &id)
{
    return "{\"nodeId\":\"" + id + "\",\"cid\":\"" + id + "\",\"schemaId\":\"frs1\",\"devId\":\"v" + id +
           "\",\"pid\":\"pidfr\",\"ability\":0}";
}

class FaultReplace : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event(SUBDEV_EVT_FR_SYNC_DONE, "fr test", ev_done, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_done.clear();
        }
        gw_flt_rpl_dev_inf backup[3] = {};
        const char *ids[] = {"fr01", "fr02", "fr03"};
        for (int i = 0; i < 3; i++) {
            snprintf(backup[i].id, sizeof backup[i].id, "%s", ids[i]);
            backup[i].tp = 10;
            backup[i].uddd = 0x1000u + i;
            snprintf(backup[i].sw_ver, sizeof backup[i].sw_ver, "2.0.%d", i % 10);
        }
        kora_gw_flt_rpl_dev_inf_set(backup, 3);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        CloudDouble::get().answer("kora.device.schema.get", 0, kSchemaAnswer);
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        kora_gw_flt_rpl_dev_inf_set(nullptr, 0);
        subdev_http_set_gw_post(nullptr);
        StoreFixture::TearDown();
    }
    subdev_node *node(const std::string &id)
    {
        subdev_node *n = nullptr;
        return subdev_core_find_node(id.c_str(), &n) == 0 ? n : nullptr;
    }
};

TEST_F(FaultReplace, DevicesInBackupAndCloudListAreRebound)
{
    CloudDouble::get().answer(SUBDEV_API_LIST, 0, "{\"nodes\":[\"fr01\",\"fr02\",\"frX\"]}");
    ASSERT_EQ(0, subdev_fault_replace_sync_run());
    ASSERT_NE(nullptr, node("fr01"));
    ASSERT_NE(nullptr, node("fr02"));
    EXPECT_EQ(nullptr, node("fr03")); // not in the cloud list
    EXPECT_EQ(nullptr, node("frX"));  // not in the backup
    EXPECT_EQ(0x1001u, node("fr02")->rec.uddd);
    EXPECT_STREQ("2.0.1", node("fr02")->rec.sw_ver);

    CloudDouble::get().answer("kora.device.sub.detail.batch.get", 0, "[" + detail("fr01") + "," + detail("fr02") + "]");
    EXPECT_EQ(200u, subdev_fault_replace_rebind_run());
    auto calls = CloudDouble::get().calls("kora.device.sub.detail.batch.get");
    ASSERT_EQ(1u, calls.size());
    cJSON *b = cJSON_Parse(calls[0].body.c_str());
    cJSON *nodes = cJSON_Parse(cJSON_GetObjectItem(b, "nodes")->valuestring);
    EXPECT_EQ(2, cJSON_GetArraySize(nodes));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(b, "ignoreSchema")));
    cJSON_Delete(nodes);
    cJSON_Delete(b);
    for (const char *id : {"fr01", "fr02"}) {
        int bound = 0;
        EXPECT_EQ(0, gw_subdev_get_bind_stat(id, &bound));
        EXPECT_EQ(1, bound) << id;
        EXPECT_STREQ("frs1", node(id)->rec.s_id);
        EXPECT_STREQ((std::string("v") + id).c_str(), node(id)->rec.v_id);
    }
    EXPECT_TRUE(CloudDouble::get().calls(SUBDEV_API_BIND).empty()); // no new registration
    EXPECT_TRUE(done().empty());
    EXPECT_EQ(0u, subdev_fault_replace_rebind_run());
    EXPECT_EQ(std::vector<int>{0}, done());

    // After a restart both load bound.
    gw_subdev_deinit();
    restart_stores();
    ASSERT_EQ(0, gw_subdev_init());
    int bound = 0;
    EXPECT_EQ(0, gw_subdev_get_bind_stat("fr02", &bound));
    EXPECT_EQ(1, bound);
}

TEST_F(FaultReplace, MissingDetailsCountAndGiveUp)
{
    CloudDouble::get().answer(SUBDEV_API_LIST, 0, "{\"nodes\":[\"fr01\",\"fr03\"]}");
    ASSERT_EQ(0, subdev_fault_replace_sync_run());
    CloudDouble::get().answer("kora.device.sub.detail.batch.get", 0, "[" + detail("fr01") + "]");
    EXPECT_EQ(200u, subdev_fault_replace_rebind_run());
    EXPECT_EQ(1000u, subdev_fault_replace_rebind_run());
    EXPECT_EQ(1000u, subdev_fault_replace_rebind_run());
    EXPECT_EQ(3u, CloudDouble::get().calls("kora.device.sub.detail.batch.get").size());
    EXPECT_EQ(1000u, subdev_fault_replace_rebind_run()); // fr03 failed three times: deleted
    EXPECT_EQ(3u, CloudDouble::get().calls("kora.device.sub.detail.batch.get").size());
    EXPECT_EQ(0u, subdev_fault_replace_rebind_run());
    EXPECT_EQ(std::vector<int>{0}, done());
}

TEST_F(FaultReplace, ListFailureEndsTheRestoreAndOfflineWaits)
{
    fx::set_nw_status(GW_NW_STAT_LAN);
    EXPECT_EQ(1, subdev_fault_replace_sync_run());
    EXPECT_TRUE(CloudDouble::get().calls(SUBDEV_API_LIST).empty());
    EXPECT_TRUE(done().empty());
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    CloudDouble::get().answer(SUBDEV_API_LIST, -7);
    EXPECT_EQ(-7, subdev_fault_replace_sync_run());
    EXPECT_EQ(3u, CloudDouble::get().calls(SUBDEV_API_LIST).size());
    EXPECT_EQ(std::vector<int>{1}, done());
}

} // namespace

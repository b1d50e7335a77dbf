// Topology adds and removals against a stand-in of the cloud API sender and the real stores:
// placeholders for added ids, their details in batches of ten, three tries per device, the fail
// report, and the Matter type: local bind as type 6, relation confirmation and its events.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_com_topo.h"
#include "subdev_matter.h"
#include "subdev_mgr.h"
#include "subdev_inner_api.h"

#include <chrono>
#include <mutex>
#include <thread>

using namespace sdt;

namespace {

const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";

std::mutex s_mu;
std::vector<std::string> s_events;

int ev_rb(void *d)
{
    auto *e = (subdev_matter_relabind_evt *)d;
    std::lock_guard<std::mutex> g(s_mu);
    s_events.push_back("rb " + std::string(e->dev_id) + " " + std::to_string(e->bind_type) + " " +
                       std::to_string(e->reset_attr));
    return 0;
}
int ev_ub(void *d)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_events.push_back("ub " + std::string(((subdev_matter_unbind_evt *)d)->dev_id));
    return 0;
}
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_events;
}

std::string detail(const std::string &id, const std::string &extra = "")
{
    return "{\"nodeId\":\"" + id + "\",\"cid\":\"" + id + "\",\"schemaId\":\"msch1\",\"devId\":\"v" + id + "\"" +
           extra + "}";
}

class Topo : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event(MATTER_RELABIND_EVENT, "topo test", ev_rb, SUBSCRIBE_TYPE_NORMAL);
            qx_subscribe_event(MATTER_TPUNBIND_EVENT, "topo test", ev_ub, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_events.clear();
        }
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        CloudDouble::get().answer("kora.device.schema.get", 0, std::string("{\"schema\":") + "\"" +
                                                                   "[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]" + "\"}");
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        subdev_limit_set_max_cnt(SUBDEV_LIMIT_DEFAULT);
        StoreFixture::TearDown();
    }
    subdev_node *node(const std::string &id)
    {
        subdev_node *n = nullptr;
        return subdev_core_find_node(id.c_str(), &n) == 0 ? n : nullptr;
    }
};

TEST_F(Topo, AutoAddBindsAMatterDeviceAndConfirmsItsRelation)
{
    const char *msg = "{\"type\":\"add\",\"auto\":3,\"data\":{\"nodeIds\":[\"mat01\"]}}";
    ASSERT_EQ(0, com_topo_upd(msg, (uint32_t)strlen(msg))); // through the pool thread
    for (int i = 0; i < 500 && !node("mat01"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    subdev_node *n = node("mat01");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(SUBDEV_TOPO_PLACEHOLDER_TP, n->rec.tp);
    EXPECT_EQ(0, n->rec.bind);
    subdev_topo_data d = {};
    ASSERT_EQ(0, subdev_com_topo_get_data("mat01", &d));
    EXPECT_EQ(3, d.auto_val);
    EXPECT_EQ(1, d.topo_flag);

    CloudDouble::get().answer("vesta.matter.info.detail.get", 0, "[" + detail("mat01", ",\"resetAttribute\":5") + "]");
    EXPECT_EQ(200u, subdev_com_topo_sync_run(1));
    EXPECT_EQ("{\"nodeIds\":[\"mat01\"]}", CloudDouble::get().calls("vesta.matter.info.detail.get")[0].body);
    EXPECT_EQ("{\"schemaId\":\"msch1\"}", CloudDouble::get().calls("kora.device.schema.get")[0].body);
    n = node("mat01");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(SUBDEV_MATTER_TP, n->rec.tp);
    EXPECT_EQ(1, n->rec.bind);
    EXPECT_STREQ("vmat01", n->rec.v_id);
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "msch1"));
    int b = 0;
    EXPECT_EQ(0, gw_subdev_get_bind_stat("mat01", &b));
    EXPECT_EQ(1, b);
    EXPECT_TRUE(events().empty()); // the relation is confirmed by the relation pass
    EXPECT_EQ(0u, subdev_com_topo_sync_run(1)); // no placeholder left

    CloudDouble::get().answer("vesta.device.relation.update.for.matter", 0, "{\"success\":[\"mat01\"]}");
    EXPECT_EQ(5000u, subdev_matter_relation_run());
    EXPECT_EQ("{\"nodes\":[{\"nodeId\":\"mat01\",\"bindType\":3}]}",
              CloudDouble::get().calls("vesta.device.relation.update.for.matter")[0].body);
    EXPECT_EQ(std::vector<std::string>{"rb mat01 3 5"}, events());
    EXPECT_EQ(0u, subdev_matter_relation_run()); // nothing waits any more

    // The cloud removes it: the Matter side is told and the device unbound.
    subdev_com_topo_handle("{\"type\":\"del\",\"data\":{\"nodeIds\":[\"MAT01\"]}}");
    EXPECT_EQ("ub mat01", events().back());
}

TEST_F(Topo, AddWithoutAutoRunsTheBatchPathAndNotifiesAtOnce)
{
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"m2\"]}}");
    ASSERT_NE(nullptr, node("m2"));
    CloudDouble::get().answer("kora.device.sub.detail.batch.get", 0, "[" + detail("m2", ",\"attribute\":1") + "]");
    EXPECT_EQ(200u, subdev_com_topo_sync_run(0));
    EXPECT_EQ("{\"nodes\":\"[\\\"m2\\\"]\",\"ignoreSchema\":false}",
              CloudDouble::get().calls("kora.device.sub.detail.batch.get")[0].body);
    EXPECT_EQ(SUBDEV_MATTER_TP, node("m2")->rec.tp);
    EXPECT_EQ(std::vector<std::string>{"rb m2 3 0"}, events()); // mode 2: bind type 3 at once
    int32_t f = -1;
    EXPECT_EQ(0, subdev_com_topo_flag_get("m2", &f));
    EXPECT_EQ(0, f);
}

TEST_F(Topo, BatchesOfTenAndThreeTriesPerDevice)
{
    std::string ids;
    for (int i = 0; i < 11; i++)
        ids += std::string(i ? "," : "") + "\"t" + std::to_string(i) + "\"";
    subdev_com_topo_handle(("{\"type\":\"add\",\"data\":{\"nodeIds\":[" + ids + "]}}").c_str());
    CloudDouble::get().answer("kora.device.sub.detail.batch.get", -5);
    for (int pass = 0; pass < 3; pass++)
        EXPECT_EQ(1000u, subdev_com_topo_sync_run(0));
    auto calls = CloudDouble::get().calls("kora.device.sub.detail.batch.get");
    ASSERT_EQ(3u, calls.size());
    cJSON *b = cJSON_Parse(calls[0].body.c_str());
    cJSON *nodes = cJSON_Parse(cJSON_GetObjectItem(b, "nodes")->valuestring);
    EXPECT_EQ(10, cJSON_GetArraySize(nodes));
    cJSON_Delete(nodes);
    cJSON_Delete(b);
    LogCapture log;
    subdev_com_topo_sync_run(0); // the ten that failed three times are given up
    EXPECT_TRUE(log.has("try 3 times"));
    uint32_t bound = 0, created = 0;
    subdev_core_get_node_num(&bound, &created);
    EXPECT_EQ(1u, created);
}

TEST_F(Topo, RefusedIdsOverTheMaximumAreReported)
{
    for (const char *id : {"x1", "x2"}) {
        subdev_dev_if r = rec(id);
        subdev_node *n = nullptr;
        ASSERT_EQ(0, subdev_core_create_node(&r, &n));
    }
    subdev_limit_set_max_cnt(2);
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"a1\",\"a2\",\"a3\"]}}");
    EXPECT_EQ(3u, subdev_com_topo_fail_node_num());
    subdev_core_del_node("x1");
    subdev_core_del_node("x2");
    CloudDouble::get().answer("kora.device.sub.add.result", 0);
    EXPECT_EQ(0u, subdev_com_topo_sync_run(0));
    auto calls = CloudDouble::get().calls("kora.device.sub.add.result");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("{\"failNodes\":[\"a1\",\"a2\",\"a3\"]}", calls[0].body);
    EXPECT_EQ(0u, subdev_com_topo_fail_node_num());
}

TEST_F(Topo, MessagesThatChangeNothing)
{
    struct {
        const char *msg;
    } cases[] = {
        {"{\"type\":\"add\",\"data\":{\"reason\":0,\"nodeIds\":[\"r1\"]}}"},
        {"{\"type\":\"add\",\"data\":{\"nodeIds\":[]}}"},
        {"{\"data\":{\"nodeIds\":[\"r1\"]}}"},
        {"not json"},
        {"{\"type\":\"del\",\"data\":{\"nodeIds\":[\"r2\"]}}"}, // only a placeholder: not removed
    };
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"r2\"]}}");
    for (auto &c : cases) {
        subdev_com_topo_handle(c.msg);
        EXPECT_EQ(nullptr, node("r1")) << c.msg;
        EXPECT_NE(nullptr, node("r2")) << c.msg;
    }
    cJSON *empty = cJSON_Parse("{\"nodeIds\":[]}");
    EXPECT_EQ(-9, subdev_matter_add_devs(empty, 1));
    cJSON_Delete(empty);
    EXPECT_EQ(-2, subdev_matter_add_devs(nullptr, 1));
}

TEST_F(Topo, RelationTriesAndGivingUp)
{
    subdev_com_topo_handle("{\"type\":\"add\",\"auto\":2,\"data\":{\"nodeIds\":[\"ra\",\"rb\"]}}");
    CloudDouble::get().answer("vesta.matter.info.detail.get", 0, "[" + detail("ra") + "," + detail("rb") + "]");
    EXPECT_EQ(200u, subdev_com_topo_sync_run(1));
    ASSERT_EQ(SUBDEV_MATTER_TP, node("rb")->rec.tp);

    // A failing call counts a try for the first device of the request only.
    CloudDouble::get().answer("vesta.device.relation.update.for.matter", -5);
    EXPECT_EQ(5000u, subdev_matter_relation_run());
    cJSON *body = cJSON_Parse(CloudDouble::get().calls("vesta.device.relation.update.for.matter")[0].body.c_str());
    cJSON *nodes = cJSON_GetObjectItem(body, "nodes");
    ASSERT_EQ(2, cJSON_GetArraySize(nodes));
    std::string first = cJSON_GetObjectItem(cJSON_GetArrayItem(nodes, 0), "nodeId")->valuestring;
    std::string second = cJSON_GetObjectItem(cJSON_GetArrayItem(nodes, 1), "nodeId")->valuestring;
    EXPECT_EQ(2, cJSON_GetObjectItem(cJSON_GetArrayItem(nodes, 0), "bindType")->valueint);
    cJSON_Delete(body);
    uint8_t c1 = 0, c2 = 0;
    ASSERT_EQ(0, subdev_com_topo_relation_get(first.c_str(), &c1));
    ASSERT_EQ(0, subdev_com_topo_relation_get(second.c_str(), &c2));
    EXPECT_EQ(1, c1);
    EXPECT_EQ(0, c2);
    // The first confirmed, the second left out until it is given up in the fourth pass after.
    CloudDouble::get().answer("vesta.device.relation.update.for.matter", 0, "{\"success\":[\"" + first + "\"]}");
    EXPECT_EQ(5000u, subdev_matter_relation_run());
    CloudDouble::get().answer("vesta.device.relation.update.for.matter", 0, "{\"success\":[]}");
    EXPECT_EQ(5000u, subdev_matter_relation_run());
    EXPECT_EQ(5000u, subdev_matter_relation_run());
    ASSERT_EQ(0, subdev_com_topo_relation_get(second.c_str(), &c2));
    EXPECT_EQ(3, c2);
    size_t sent = CloudDouble::get().calls("vesta.device.relation.update.for.matter").size();
    EXPECT_EQ(5000u, subdev_matter_relation_run()); // "try 3 times": unbound, nothing sent
    EXPECT_EQ(sent, CloudDouble::get().calls("vesta.device.relation.update.for.matter").size());
    EXPECT_EQ(std::vector<std::string>{"rb " + first + " 2 0"}, events());
    int b = 1;
    for (int i = 0; i < 500 && gw_subdev_get_bind_stat(second.c_str(), &b) == 0 && b == 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gw_subdev_get_bind_stat(second.c_str(), &b) != 0 || b == 0);
}

} // namespace

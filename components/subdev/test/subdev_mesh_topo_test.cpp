// Mesh devices in the topology service and the cloud list, against a stand-in of the cloud API
// sender and the real stores: the "bizExt" cache and the topology-update notice, the bind from
// the cloud's details by ability, the old topology API, the group relation fetch, and both list
// callbacks (default and election).
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "group_scene_relation.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_com_topo.h"
#include "subdev_hb_ol.h"
#include "subdev_http.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sigmesh.h"

#include <mutex>

using namespace sdt;

namespace {

const char *kSchemaEsc = "[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]";
const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";

std::mutex s_mu;
std::vector<std::string> s_notes; // events and slot calls, in order

void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_notes.push_back(s);
}
std::vector<std::string> notes()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_notes;
}

int ev_topo(void *d)
{
    auto *n = (subdev_sigmesh_topo_notice *)d;
    note(std::string("ntf ") + n->dev_id + " " + (n->biz_ext ? n->biz_ext : "null"));
    return 0;
}
int slot5(const char *id) { return note(std::string("slot5 ") + id), 0; }
int slot6(const char *id) { return note(std::string("slot6 ") + id), 0; }
void slot1(const char *id, int type) { note(std::string("slot1 ") + id + " " + std::to_string(type)); }

class MeshTopo : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event(SUBDEV_EVT_TOPO_UPDATE, "mesh topo test", ev_topo, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_notes.clear();
        }
        gw_infra_cbs cbs = {};
        cbs.mesh_cache_remove = slot6;
        cbs.dev_remove = slot1;
        gw_base_reg_infra_cbs(&cbs);
        kora_iot_get_gw_actv()->cloud_cap = 0x8000;
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        CloudDouble::get().answer("kora.device.schema.get", 0, std::string("{\"schema\":\"") + kSchemaEsc + "\"}");
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        group_scene_serve_relation_deinit();
        gw_infra_cbs none = {};
        gw_base_reg_infra_cbs(&none);
        subdev_http_set_gw_post(nullptr);
        kora_iot_get_gw_actv()->cloud_cap = 0;
        StoreFixture::TearDown();
    }
    subdev_node *node(const std::string &id)
    {
        subdev_node *n = nullptr;
        return subdev_core_find_node(id.c_str(), &n) == 0 ? n : nullptr;
    }
    void bound_mesh(const std::string &id)
    {
        subdev_batch_item it = {};
        snprintf(it.node_id, sizeof it.node_id, "%s", id.c_str());
        subdev_dev_if t = rec("", "msch", 1);
        ASSERT_EQ(0, gw_subdev_batch_bind(&it, 1, &t, kSchema));
    }
};

TEST_F(MeshTopo, AddedDeviceIsBoundFromItsDetailsAndItsNoticeCarriesTheBizExt)
{
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"me01\"],\"bizExt\":\"{\\\"room\\\":3}\"}}");
    char *c = subdev_sigmesh_topo_cache_get("me01");
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("{\"room\":3}", c);
    pal_free(c);
    CloudDouble::get().answer("kora.device.sub.detail.batch.get", 0,
                              "[{\"nodeId\":\"me01\",\"cid\":\"me01\",\"schemaId\":\"msch1\",\"devId\":\"vme01\","
                              "\"ability\":1024,\"mac\":\"a4c1380011\",\"bluetoothCapability\":\"1a\","
                              "\"secKey\":\"sk01\",\"deviceKey\":\"dk01\",\"pid\":\"meshpid1\"}]");
    EXPECT_EQ(200u, subdev_com_topo_sync_run(0));
    subdev_node *n = node("me01");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(1, n->rec.tp);
    EXPECT_EQ(1, n->rec.bind);
    EXPECT_EQ(0, n->rec.sigmesh_sync);
    EXPECT_EQ(1, n->rec.sub_tp);
    EXPECT_STREQ("a4c1380011", n->rec.sm_mac);
    EXPECT_EQ(0x1au, n->rec.uddd2);
    EXPECT_STREQ("sk01", n->rec.sm_sec_key);
    EXPECT_STREQ("dk01", n->rec.sm_dev_key);
    EXPECT_STREQ("vme01", n->rec.v_id);
    EXPECT_STREQ("meshpid1", n->rec.pk);
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "msch1"));
    int online = -1;
    EXPECT_EQ(0, gw_subdev_get_online_stat("me01", &online));
    EXPECT_EQ(0, online); // a BLE-only device (ability 0x400) starts offline
    EXPECT_EQ(std::vector<std::string>{"ntf me01 {\"room\":3}"}, notes());
    EXPECT_EQ(nullptr, subdev_sigmesh_topo_cache_get("me01")); // the notice drops the entry
    // The pass that finds nothing left asks for the group relation.
    EXPECT_EQ(0, group_scene_serve_relation_get_pending());
    EXPECT_EQ(0u, subdev_com_topo_sync_run(0));
    EXPECT_EQ(1, group_scene_serve_relation_get_pending());
}

TEST_F(MeshTopo, AbilityDecidesTheSubTypeAndItsFields)
{
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"ma\",\"mb\",\"mc\",\"md\"]}}");
    CloudDouble::get().answer(
        "kora.device.sub.detail.batch.get", 0,
        "[{\"nodeId\":\"0a01\",\"cid\":\"ma\",\"schemaId\":\"s\",\"ability\":33792,\"meshCategory\":\"1015\","
        "\"meshCategoryExt\":\"ff\",\"mac\":\"notused\"},"
        "{\"nodeId\":\"0a02\",\"cid\":\"mb\",\"schemaId\":\"s\",\"ability\":0,\"beaconNodeId\":\"1a2b\"},"
        "{\"nodeId\":\"0a03\",\"cid\":\"mc\",\"schemaId\":\"s\",\"ability\":2097152,\"kind\":\"k1\",\"flag\":\"f1\"},"
        "{\"nodeId\":\"0a04\",\"cid\":\"md\",\"schemaId\":\"s\",\"meshCategory\":\"2\"}]");
    LogCapture log;
    EXPECT_EQ(200u, subdev_com_topo_sync_run(0));
    struct Want {
        const char *id;
        uint8_t sub_tp;
        const char *mac;
        uint32_t uddd, uddd2;
        uint16_t bc;
    } want[] = {
        {"ma", 0, "0a01", 0x1015, 0xff, 0}, // 0x8000 wins over 0x400
        {"mb", 3, "0a02", 0, 0, 0x1a2b},
        {"mc", 2, "0a03", 0, 0, 0},
        {"md", 0, "0a04", 0x2, 0, 0}, // no ability: the node id is the mesh address
    };
    for (const Want &w : want) {
        subdev_node *n = node(w.id);
        ASSERT_NE(nullptr, n) << w.id;
        EXPECT_EQ(1, n->rec.bind) << w.id;
        EXPECT_EQ(w.sub_tp, n->rec.sub_tp) << w.id;
        EXPECT_STREQ(w.mac, n->rec.sm_mac) << w.id;
        EXPECT_EQ(w.uddd, n->rec.uddd) << w.id;
        EXPECT_EQ(w.uddd2, n->rec.uddd2) << w.id;
        EXPECT_EQ(w.bc, n->rec.bc_addr) << w.id;
    }
    EXPECT_STREQ("k1", node("mc")->rec.bt_ext.kind);
    EXPECT_STREQ("f1", node("mc")->rec.bt_ext.flag);
    EXPECT_TRUE(log.has("not find pv"));
    EXPECT_TRUE(log.has("not find ability!"));
    EXPECT_EQ(4u, notes().size()); // one notice each, none with a cached text
    for (const std::string &s : notes())
        EXPECT_EQ("null", s.substr(s.rfind(' ') + 1)) << s;
}

TEST_F(MeshTopo, OldTopologyApiTakesTheNoticeAndNothingIsCached)
{
    gw_infra_cbs cbs = *gw_base_get_infra_cbs();
    cbs.topo_update = slot5;
    gw_base_reg_infra_cbs(&cbs);
    EXPECT_EQ(1, gw_subdev_has_infra_cb5());
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"mo1\"],\"bizExt\":\"x\"}}");
    EXPECT_EQ(nullptr, subdev_sigmesh_topo_cache_get("mo1"));
    CloudDouble::get().answer("kora.device.sub.detail.batch.get", 0,
                              "[{\"nodeId\":\"mo1\",\"cid\":\"mo1\",\"schemaId\":\"s\",\"ability\":32768}]");
    subdev_com_topo_sync_run(0);
    EXPECT_EQ(std::vector<std::string>{"slot5 mo1"}, notes());
}

TEST_F(MeshTopo, AddOfABoundMeshDeviceNotifiesWithoutText)
{
    bound_mesh("mx1");
    subdev_com_topo_handle("{\"type\":\"add\",\"data\":{\"nodeIds\":[\"mx1\"]}}");
    EXPECT_EQ(std::vector<std::string>{"ntf mx1 null"}, notes());
    // Its removal by the cloud drops the application's mesh cache for it.
    subdev_com_topo_handle("{\"type\":\"del\",\"data\":{\"nodeIds\":[\"MX1\"]}}");
    EXPECT_EQ("slot6 mx1", notes().back());
    int b = 1;
    gw_subdev_get_bind_stat("mx1", &b);
    EXPECT_EQ(0, b);
}

TEST_F(MeshTopo, DefaultListCallbackReconcilesMeshDevices)
{
    bound_mesh("keep1");
    bound_mesh("local1");
    subdev_node *n = node("keep1");
    ASSERT_NE(nullptr, n);
    cJSON *list = cJSON_Parse("[{\"node\":\"KEEP1\",\"type\":1},{\"node\":\"local1\",\"type\":1,\"mesh\":true},"
                              "{\"node\":\"new1\",\"type\":1},{\"node\":\"new2\",\"type\":1,\"mesh\":true},"
                              "{\"node\":\"zb1\",\"type\":3},{\"type\":1}]");
    subdev_sigmesh_list_cb(list);
    cJSON_Delete(list);
    EXPECT_EQ(1, node("keep1")->rec.list_chk_skip);
    EXPECT_EQ(nullptr, node("local1"));
    EXPECT_EQ(std::vector<std::string>{"slot6 local1"}, notes());
    subdev_node *c = node("new1");
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->rec.tp);
    EXPECT_EQ(0, c->rec.bind);
    EXPECT_EQ(1, c->rec.sigmesh_sync);
    EXPECT_EQ(nullptr, node("new2"));
    EXPECT_EQ(nullptr, node("zb1"));

    // At the maximum the id goes to the topology service's refused list instead.
    uint32_t b = 0, cr = 0;
    subdev_core_get_node_num(&b, &cr);
    subdev_limit_set_max_cnt(b + cr);
    list = cJSON_Parse("[{\"node\":\"new3\",\"type\":1}]");
    uint32_t before = subdev_com_topo_fail_node_num();
    subdev_sigmesh_list_cb(list);
    cJSON_Delete(list);
    EXPECT_EQ(nullptr, node("new3"));
    EXPECT_EQ(before + 1, subdev_com_topo_fail_node_num());
}

TEST_F(MeshTopo, DefaultListCallbackRunsInTheListSync)
{
    bound_mesh("sk1");
    CloudDouble::get().answer(SUBDEV_API_LIST, 0, "[{\"node\":\"sk1\",\"type\":1},{\"node\":\"nw1\",\"type\":1}]");
    subdev_list_sync_run();
    ASSERT_NE(nullptr, node("nw1"));
    EXPECT_EQ(0, node("nw1")->rec.bind);
    ASSERT_NE(nullptr, node("sk1"));
    EXPECT_EQ(0, node("sk1")->rec.list_chk_skip); // the check took the skip mark of this pass
}

TEST_F(MeshTopo, ElectionListDecidesPerItem)
{
    for (const char *id : {"e1", "e2", "e3", "e4", "e5"})
        bound_mesh(id);
    EXPECT_EQ(-2, subdev_sigmesh_election_list_cb(nullptr));
    cJSON *list = cJSON_Parse("[{\"nodeId\":\"e1\",\"status\":2,\"type\":1},"  // not in the cloud
                              "{\"nodeId\":\"e2\",\"status\":15,\"type\":1},"  // 15 & 7 = 7: local mesh
                              "{\"nodeId\":\"e3\",\"status\":1,\"type\":1},"   // bind again
                              "{\"nodeId\":\"e4\",\"status\":5,\"type\":3},"   // nothing
                              "{\"nodeId\":\"e5\",\"status\":0},"              // no type: invalid
                              "{\"nodeId\":\"e6\"}]");
    LogCapture log;
    EXPECT_EQ(0, subdev_sigmesh_election_list_cb(list));
    cJSON_Delete(list);
    EXPECT_EQ(nullptr, node("e1"));
    EXPECT_EQ(nullptr, node("e2"));
    ASSERT_NE(nullptr, node("e3"));
    EXPECT_EQ(0, node("e3")->rec.bind);
    EXPECT_EQ(1, node("e3")->rec.sigmesh_sync);
    ASSERT_NE(nullptr, node("e4"));
    EXPECT_EQ(1, node("e4")->rec.bind);
    EXPECT_EQ(nullptr, node("e5"));
    EXPECT_EQ((std::vector<std::string>{"slot1 e1 1", "slot6 e2", "slot1 e5 1"}), notes());
    EXPECT_TRUE(log.has("Invalid dev type:0xff"));
    EXPECT_TRUE(log.has("param is no correct"));
}

TEST_F(MeshTopo, CreateNodeKeepsAnExistingOne)
{
    bound_mesh("ex1");
    EXPECT_EQ(0, subdev_sigmesh_create_node("ex1"));
    EXPECT_EQ(1, node("ex1")->rec.bind);
    EXPECT_EQ(-2, subdev_sigmesh_create_node(nullptr));
}

} // namespace

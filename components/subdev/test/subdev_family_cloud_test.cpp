// Device families against the local cloud's signed HTTPS API (the gateway's real sender): the mesh
// network created by "sig.mesh.create" and kept in "gw_si", node addresses in batches without
// those in use; the restore after a gateway fault replacement, rebound from the cloud's details
// and ended by "fr.sync.done" {0}; a Matter device added with "auto", bound as type 6 from the
// cloud's Matter details and confirmed with "mat.rb.event"; a sub-device schema replaced by the
// cloud's newest one and its version reported; a device bound in engineering mode from the
// installer's schema without the cloud, and bound on the cloud after leaving engineering mode.
#include "subdev_test_util.h"

#include "../../cloud_http/test/http_test_util.h"

#include "base_event.h"
#include "dns_cache.h"
#include "fault_replace.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "nw_status_fixture.h"
#include "pal_workq_service.h"
#include "subdev_bind.h"
#include "subdev_bind_engr.h"
#include "subdev_com_topo.h"
#include "subdev_fault_replace.h"
#include "subdev_inner_api.h"
#include "subdev_matter.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_sigmesh.h"
#include "subdev_upgrade_schema.h"
#include "uni_utilities.h"

#include <mutex>

using namespace sdt;

namespace {

// These three values register the gateway with the local cloud, which fills in the device id and
// the key that the gateway's identity then uses.
const char *UUID = "uuidsubfam0001";
const char *AUTHKEY = "AuthKeySubFamTest0123456789abcde";
const char *PSK = "pskkeysubfam";
// Quotes are escaped for JSON here, because the tests paste this text between the quotes of a
// "schema" member. Once the answer is parsed it reads [{"id":1,"mode":"rw",...}].
const char *kSchemaEsc = "[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]";

// Guards s_events, which is filled by the event handlers and read through events().
std::mutex s_mu;
std::vector<std::string> s_events;

// Notes the number of failed devices in the text, so "done 0" stands for a restore in which none
// failed.
int ev_done(void *d)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_events.push_back("done " + std::to_string(((subdev_fr_sync_done *)d)->failed));
    return 0;
}
// Turns the event into text such as "rb mtc01 2", device id first and bind type second, which lets
// one comparison check both fields and the number of events.
int ev_rb(void *d)
{
    auto *e = (subdev_matter_relabind_evt *)d;
    std::lock_guard<std::mutex> g(s_mu);
    s_events.push_back("rb " + std::string(e->dev_id) + " " + std::to_string(e->bind_type));
    return 0;
}
// Returns a copy made under the lock, so a test can compare it while a handler may still add
// events.
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_events;
}

// The local cloud, the temporary root and the gateway's identity are shared by the whole suite,
// while the stores are opened anew for each test. Whatever a test changes in the shared part, such
// as the cloud's answers or the gateway's capabilities, stays until something resets it.
class Family : public ::testing::Test {
protected:
    // The order matters: the cloud has to run before it can register the gateway and name its
    // hosts and CA, and the settings file built from these has to exist before the DNS cache and
    // TLS are initialised.
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        uni_random_init();
        pal_workq_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        // Maps the cloud's API and DNS host names to the loopback address, so requests can use the
        // real names without a name server, and names the local CA as the root to verify against.
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        // Runs once for the suite, so the subscription needs no guard against being repeated.
        qx_subscribe_event(SUBDEV_EVT_FR_SYNC_DONE, "family test", ev_done, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(MATTER_RELABIND_EVENT, "family test", ev_rb, SUBSCRIBE_TYPE_NORMAL);
    }
    static void TearDownTestSuite()
    {
        delete cloud;
        delete root;
    }
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_events.clear();
        }
        // The counter gives each test its own directory, /data1, /data2 and so on, so no records
        // are carried over. data_ is the path on the host, while the stores get the path as seen
        // inside the temporary root.
        data_ = root->at("/data" + std::to_string(++n_));
        ASSERT_EQ(0, mkdir(data_.c_str(), 0755));
        std::string logical = "/data" + std::to_string(n_);
        ASSERT_EQ(0, ws_db_init((logical + "/").c_str(), nullptr));
        ASSERT_EQ(0, rcd_db_init(logical.c_str()));
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
    }
    void TearDown() override
    {
        // The manager stops first, then its record store, and the databases beneath them close
        // last.
        gw_subdev_deinit();
        // The mesh test sets this capability on the shared gateway state; without the reset it
        // would still be set in the tests that follow.
        kora_iot_get_gw_actv()->cloud_cap = 0;
        subdev_sto_rcd_deinit();
        rcd_db_uninit();
        ws_db_uninit();
    }
    // Wraps the per-API answers in the "api" member that the local cloud expects. A failing ASSERT
    // here leaves just this helper, so the test is marked as failed but goes on.
    static void answers(const std::string &api_json) { ASSERT_TRUE(cloud->set("{\"api\":" + api_json + "}")); }
    // The decrypted bodies of the requests of that API name, without their time member.
    static std::vector<std::string> bodies(const std::string &api)
    {
        cJSON *s = cloud->state(200);
        std::vector<std::string> out;
        cJSON *r = nullptr;
        cJSON_ArrayForEach(r, cJSON_GetObjectItem(s, "records")) {
            cJSON *a = cJSON_GetObjectItem(r, "api");
            cJSON *b = cJSON_GetObjectItem(r, "body");
            // Skips records without an API name or body as well as those of other APIs.
            if (!cJSON_IsString(a) || api != a->valuestring || !b)
                continue;
            // A body may be recorded as JSON text or as an object. Both ways give a separate tree
            // that is freed below, so removing a member does not touch the cloud's state.
            cJSON *body = cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : cJSON_Duplicate(b, 1);
            // The time differs from run to run and would spoil the exact comparisons of whole
            // bodies.
            cJSON_DeleteItemFromObject(body, "t");
            char *p = cJSON_PrintUnformatted(body);
            // A body that cannot be parsed or printed is kept as "<bad>", so it still counts as a
            // request and shows up in a comparison.
            out.push_back(p ? p : "<bad>");
            cJSON_free(p);
            cJSON_Delete(body);
        }
        cJSON_Delete(s);
        return out;
    }
    // Gives null for an unknown id, so tests can assert on presence directly. The pointer leads
    // into the manager's own node, which is why the tests look it up again after a pass instead of
    // holding on to it.
    static subdev_node *node(const std::string &id)
    {
        subdev_node *n = nullptr;
        return subdev_core_find_node(id.c_str(), &n) == 0 ? n : nullptr;
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key;
    static int n_;
    std::string data_;
};
fx::TempRoot *Family::root = nullptr;
htt::LocalCloud *Family::cloud = nullptr;
std::string Family::dev_id, Family::sec_key;
int Family::n_ = 0;

TEST_F(Family, MeshNetworkIsCreatedByTheCloudAndAddressesComeInBatches)
{
    // Set before the subsystem starts; with it, and no mesh network stored yet,
    // subdev_sigmesh_need_create answers 1.
    kora_iot_get_gw_actv()->cloud_cap = 0x8000;
    answers("{\"kora.device.sig.mesh.create\":{\"netKey\":\"00112233445566778899aabbccddeeff\","
            "\"appKey\":\"ffeeddccbbaa99887766554433221100\",\"nodeId\":\"7f01\"},"
            "\"kora.device.sig.mesh.node.alloc.batch\":[257,258,259]}");
    ASSERT_EQ(0, gw_subdev_init());
    EXPECT_EQ(1, subdev_sigmesh_need_create());
    EXPECT_EQ(0u, subdev_sigmesh_create_run());
    EXPECT_EQ(0, subdev_sigmesh_need_create());
    subdev_sigmesh_net_info st = {};
    ASSERT_EQ(0, wd_gw_sigmesh_if_read(&st)); // "gw_si"
    EXPECT_STREQ("00112233445566778899aabbccddeeff", st.net_key);
    EXPECT_STREQ("ffeeddccbbaa99887766554433221100", st.app_key);
    // The cloud sends the node address as hexadecimal text, "7f01", and it is stored as a number.
    EXPECT_EQ(0x7f01, st.node_id);

    // Node ids of mesh devices are hexadecimal addresses, so this node occupies 0x0101, which is
    // 257, the first address in the cloud's batch.
    subdev_dev_if r = rec("0101");
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_create_node(&r, &n));
    subdev_sigmesh_nodes nodes = {};
    ASSERT_EQ(0, subdev_sigmesh_alloc_nodes(2, &nodes));
    // Two addresses were asked for and the cloud offered 257, 258 and 259. 257 is dropped as in
    // use and 258 is 0x0102; 259 does not fill the gap, so a caller has to cope with fewer
    // addresses than it wanted.
    ASSERT_EQ(1, nodes.cnt); // 0x0101 is in use
    EXPECT_EQ(0x0102, nodes.nodes[0]);
    EXPECT_EQ(std::vector<std::string>{"{\"num\":2}"}, bodies("kora.device.sig.mesh.node.alloc.batch"));
}

TEST_F(Family, FaultReplacementRebindsFromTheCloudsDetails)
{
    // The backup names two devices, while the cloud's list below has a third, "other". The restore
    // takes the devices found in both, so "other" must not become a node.
    gw_flt_rpl_dev_inf backup[2] = {};
    snprintf(backup[0].id, sizeof backup[0].id, "frc01");
    snprintf(backup[1].id, sizeof backup[1].id, "frc02");
    backup[0].tp = backup[1].tp = 10;
    kora_gw_flt_rpl_dev_inf_set(backup, 2);
    answers("{\"kora.device.sub.list\":{\"nodes\":[\"frc01\",\"frc02\",\"other\"]},"
            "\"kora.device.sub.detail.batch.get\":[{\"nodeId\":\"frc01\",\"cid\":\"frc01\",\"schemaId\":\"frcs\","
            "\"devId\":\"vfrc01\",\"ability\":0},{\"nodeId\":\"frc02\",\"cid\":\"frc02\",\"schemaId\":\"frcs\","
            "\"devId\":\"vfrc02\",\"ability\":0}],"
            "\"kora.device.schema.get\":{\"schema\":\"" +
            std::string(kSchemaEsc) + "\"}}");
    ASSERT_EQ(0, gw_subdev_init());
    ASSERT_EQ(0, subdev_fault_replace_sync_run());
    ASSERT_NE(nullptr, node("frc01"));
    EXPECT_EQ(nullptr, node("other"));
    // Starts at 1 to enter the loop; a result of 0 means that nothing is left to do. The limit of
    // five turns makes a rebind that does not finish fail in the checks below instead of hanging.
    uint32_t next = 1;
    for (int i = 0; i < 5 && next; i++)
        next = subdev_fault_replace_rebind_run();
    for (const char *id : {"frc01", "frc02"}) {
        int b = 0;
        EXPECT_EQ(0, gw_subdev_get_bind_stat(id, &b)) << id;
        EXPECT_EQ(1, b) << id;
        // The details pair each node with the id "v" plus its node id, so frc01 must have vfrc01;
        // a mix-up between the two answers would show here.
        EXPECT_STREQ((std::string("v") + id).c_str(), node(id)->rec.v_id);
    }
    // Comparing the whole list also proves that the event came once, not once per device or per
    // turn.
    EXPECT_EQ(std::vector<std::string>{"done 0"}, events());
    EXPECT_TRUE(bodies("kora.device.sub.bind").empty()); // bound locally from the details
    // The backup list outlives the test's stores, so it is emptied to keep later tests from
    // starting a restore.
    kora_gw_flt_rpl_dev_inf_set(nullptr, 0);
}

TEST_F(Family, MatterDeviceIsBoundFromItsCloudDetails)
{
    answers("{\"vesta.matter.info.detail.get\":[{\"nodeId\":\"mtc01\",\"cid\":\"mtc01\",\"schemaId\":\"mtcs\","
            "\"devId\":\"vmtc01\",\"pid\":\"mpid\",\"resetAttribute\":1}],"
            "\"kora.device.schema.get\":{\"schema\":\"" +
            std::string(kSchemaEsc) +
            "\"},\"vesta.device.relation.update.for.matter\":{\"success\":true,\"result\":{\"success\":[\"mtc01\"]}}}");
    ASSERT_EQ(0, gw_subdev_init());
    // The topology message as the cloud sends it on protocol 33 (its "type" and "auto" stand
    // beside "data", which the local agent's sender cannot add).
    subdev_com_topo_handle("{\"protocol\":33,\"type\":\"add\",\"auto\":2,\"data\":{\"nodeIds\":[\"mtc01\"]}}");
    ASSERT_NE(nullptr, node("mtc01"));
    // The message brings no more than the node id, so the node first gets a placeholder type. The
    // sync run below fetches the details and turns it into a bound Matter device.
    EXPECT_EQ(SUBDEV_TOPO_PLACEHOLDER_TP, node("mtc01")->rec.tp);
    EXPECT_EQ(200u, subdev_com_topo_sync_run(1));
    EXPECT_EQ(std::vector<std::string>{"{\"nodeIds\":[\"mtc01\"]}"}, bodies("vesta.matter.info.detail.get"));
    ASSERT_NE(nullptr, node("mtc01"));
    EXPECT_EQ(SUBDEV_MATTER_TP, node("mtc01")->rec.tp);
    EXPECT_EQ(1, node("mtc01")->rec.bind);
    EXPECT_STREQ("vmtc01", node("mtc01")->rec.v_id);
    EXPECT_EQ(5000u, subdev_matter_relation_run());
    // The 2 comes from "auto" in the topology message: it is kept through the sync, sent to the
    // cloud as bindType and passed on in the event.
    EXPECT_EQ(std::vector<std::string>{"{\"nodes\":[{\"nodeId\":\"mtc01\",\"bindType\":2}]}"},
              bodies("vesta.device.relation.update.for.matter"));
    EXPECT_EQ(std::vector<std::string>{"rb mtc01 2"}, events()); // the bind type is the "auto" value
}

TEST_F(Family, SchemaUpdateIsFetchedAppliedAndReported)
{
    const char *old_schema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
    const std::string new_schema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                                   "{\"id\":2,\"mode\":\"ro\",\"property\":{\"type\":\"bool\"}}]";
    // Built with cJSON and not through answers(), because printing the tree escapes the schema
    // text, which can then be compared with the store in its plain form.
    cJSON *ans = cJSON_CreateObject();
    cJSON *api = cJSON_AddObjectToObject(ans, "api");
    cJSON *nw = cJSON_AddObjectToObject(api, "kora.device.schema.newest.get");
    cJSON_AddStringToObject(nw, "schemaId", "schF");
    cJSON_AddStringToObject(nw, "version", "2");
    cJSON_AddStringToObject(nw, "schema", new_schema.c_str());
    cJSON_AddTrueToObject(api, "kora.device.schema.version.update");
    char *t = cJSON_PrintUnformatted(ans);
    cJSON_Delete(ans);
    ASSERT_TRUE(cloud->set(t));
    cJSON_free(t);
    ASSERT_EQ(0, gw_subdev_init());
    subdev_batch_item items[2] = {};
    snprintf(items[0].node_id, sizeof items[0].node_id, "sf1");
    snprintf(items[1].node_id, sizeof items[1].node_id, "sf2");
    // The items carry just their node ids; the template supplies the rest of the record, so both
    // devices share the schema "schF".
    subdev_dev_if tmpl = rec("tmpl", "schF");
    ASSERT_EQ(0, gw_subdev_batch_bind(items, 2, &tmpl, old_schema));
    // Stores version 1 as in use and already reported, which makes the cloud's version 2 the newer
    // one.
    ASSERT_EQ(0, subdev_sto_schema_ver_write("schF", "{\"version\":\"1\",\"update\":false}"));
    int up = 0, runs = 0;
    // A return of 0 means that another device was handled, so the loop runs until there are none
    // left, with a cap of 20 in case that end is not reached.
    while (subdev_schema_get_subdev(&up) == 0 && runs < 20)
        runs++;
    EXPECT_EQ(1u, bodies("kora.device.schema.newest.get").size()); // one question for the shared schema
    EXPECT_EQ(new_schema, stored(SUBDEV_TBL_SCHEMA, "schF"));
    // "update":true marks a version that is stored but not yet reported to the cloud. The report
    // below sets it back to false and leaves the version at 2.
    EXPECT_EQ("{\"version\":\"2\",\"update\":true}", stored(SUBDEV_TBL_SCHEMA_VER, "schF"));
    int reported = 0;
    // Repeats until a pass says it has reported, at most five times; the exact count of requests
    // below shows that the report went out once.
    for (int i = 0; i < 5 && !reported; i++)
        reported = subdev_schema_update_subdev();
    auto rep = bodies("kora.device.schema.version.update");
    ASSERT_EQ(1u, rep.size());
    EXPECT_NE(std::string::npos, rep[0].find("sf1"));
    EXPECT_EQ("{\"version\":\"2\",\"update\":false}", stored(SUBDEV_TBL_SCHEMA_VER, "schF"));
}

// Gives the same schema for whatever product key is asked. The new object is handed over to the
// caller through *ans.
int engr_schema(const char *pk, cJSON **ans)
{
    (void)pk;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "schemaId", "engf1");
    cJSON_AddStringToObject(o, "schema", "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]");
    *ans = o;
    return 0;
}
// Placeholders that complete the callback table; this test does not depend on what they do.
int engr_dl(const char *, const void *, void *, void *, void *) { return 0; }
int engr_vr(const char *, const char *, const subdev_attr *, uint32_t, int) { return 0; }

TEST_F(Family, EngineeringBindIsLocalAndTheCloudBindsTheDeviceAfterwards)
{
    // The cloud's bind answer is ready from the start, and its schema id "cloudf1" differs from
    // the installer's "engf1", so the s_id checks tell which side bound the device.
    answers("{\"kora.device.sub.list\":{\"nodes\":[]},\"kora.device.sub.bind\":{\"schemaId\":\"cloudf1\",\"schema\":\"" +
            std::string(kSchemaEsc) + "\",\"devId\":\"vengf01\"}}");
    fx::set_nw_status(GW_NW_STAT_NONE); // the installer's gateway has no cloud
    ASSERT_EQ(0, gw_subdev_init());
    engr_subdev_cbs cbs = {engr_schema, engr_dl, engr_vr};
    ASSERT_EQ(0, engineer_subdev_cbs_init(&cbs));
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "engf01", "pk_engf", "1.0.0", nullptr, 0, 0, nullptr));
    EXPECT_EQ(1, engr_subdev_bind_pass_run());
    ASSERT_NE(nullptr, node("engf01"));
    EXPECT_EQ(1, node("engf01")->rec.bind);
    EXPECT_STREQ("engf1", node("engf01")->rec.s_id);
    EXPECT_TRUE(bodies("kora.device.sub.bind").empty());

    EXPECT_EQ(1, engineer_subdev_exit());
    EXPECT_EQ(0, node("engf01")->rec.bind);
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    // The list has to be synced before the bind pass. The cloud's list is empty, so engf01 counts
    // as not yet bound there and gets a bind request.
    subdev_list_sync_run();
    ASSERT_EQ(1, subdev_bind_is_list_synced());
    subdev_bind_pass_run();
    auto b = bodies("kora.device.sub.bind");
    ASSERT_EQ(1u, b.size());
    EXPECT_NE(std::string::npos, b[0].find("\"nodeId\":\"engf01\""));
    int bound = 0;
    EXPECT_EQ(0, gw_subdev_get_bind_stat("engf01", &bound));
    EXPECT_EQ(1, bound);
    EXPECT_STREQ("cloudf1", node("engf01")->rec.s_id);
    // The id from the cloud arrives with this bind; the installer's answer had none.
    EXPECT_STREQ("vengf01", node("engf01")->rec.v_id);
}

// The local cloud's own answers: a bind gives the product's schema with its version, so the schema
// check finds that version in use and changes nothing (no "schema.update", no restart); a newer
// version the cloud publishes afterwards is fetched and stored as an update.
TEST_F(Family, BoundProductHasItsSchemaVersionUntilTheCloudPublishesANewerOne)
{
    const std::string first = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
    const std::string newer = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                              "{\"id\":9,\"mode\":\"ro\",\"property\":{\"type\":\"bool\"}}]";
    cJSON *st = cJSON_CreateObject();
    cJSON *api = cJSON_AddObjectToObject(st, "api");
    for (const char *n : {"kora.device.sub.bind", "kora.device.sub.list", "kora.device.schema.newest.get"})
        cJSON_AddNullToObject(api, n); // the cloud's own answers, not an earlier test's
    // This member is keyed by product key and sets the schema the cloud hands out when a device of
    // that product is bound.
    cJSON_AddStringToObject(cJSON_AddObjectToObject(st, "sub_schemas"), "pkfreshprod01xyz", first.c_str());
    char *t = cJSON_PrintUnformatted(st);
    cJSON_Delete(st);
    ASSERT_TRUE(cloud->set(t));
    cJSON_free(t);
    ASSERT_EQ(0, gw_subdev_init());
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "fresh01", "pkfreshprod01xyz", "1.0.0", nullptr, 0, 0, nullptr));
    subdev_list_sync_run();
    ASSERT_EQ(1, subdev_bind_is_list_synced());
    subdev_bind_pass_run();
    ASSERT_NE(nullptr, node("fresh01"));
    ASSERT_EQ(1, node("fresh01")->rec.bind);
    const char *sid = "schpkfreshprod01"; // "sch" and the product id's first 13 characters
    EXPECT_STREQ(sid, node("fresh01")->rec.s_id);
    EXPECT_EQ(first, stored(SUBDEV_TBL_SCHEMA, sid));
    // The bind stores the version next to the schema, with nothing left to report. Without this
    // entry the check below would have no version to compare with the cloud's.
    EXPECT_EQ("{\"version\":\"1.0\",\"update\":false}", stored(SUBDEV_TBL_SCHEMA_VER, sid));

    // The schema check of the device, as the schema service's pass runs it.
    auto check = [&] {
        // Starts at 0, so the lambda returns 1 only if the check itself sets the flag for a
        // changed schema.
        int up = 0;
        subdev_schema_check(sid, "fresh01", &up);
        return up;
    };
    EXPECT_EQ(0, check()) << "a freshly bound product is up to date";
    size_t asked = 0;
    // Counts by node id, because the schema update test sends requests to the same API through the
    // shared cloud.
    for (const std::string &b : bodies("kora.device.schema.newest.get"))
        asked += b.find("\"nodeId\":\"fresh01\"") != std::string::npos;
    EXPECT_EQ(1u, asked) << "the check asked the cloud";
    EXPECT_EQ(first, stored(SUBDEV_TBL_SCHEMA, sid));

    st = cJSON_CreateObject();
    // Published schemas are keyed by schema id, not by product key as in "sub_schemas" above.
    cJSON *pub = cJSON_AddObjectToObject(cJSON_AddObjectToObject(st, "schemas"), sid);
    cJSON_AddStringToObject(pub, "version", "1.1");
    cJSON_AddStringToObject(pub, "schema", newer.c_str());
    t = cJSON_PrintUnformatted(st);
    cJSON_Delete(st);
    ASSERT_TRUE(cloud->set(t));
    cJSON_free(t);
    // The stored version is 1.0 and the cloud now offers 1.1, so the same check that returned 0
    // before replaces the schema and returns 1.
    EXPECT_EQ(1, check());
    EXPECT_EQ(newer, stored(SUBDEV_TBL_SCHEMA, sid));
    // The flag is true because this test stops before the report; the schema update test follows
    // it back to false.
    EXPECT_EQ("{\"version\":\"1.1\",\"update\":true}", stored(SUBDEV_TBL_SCHEMA_VER, sid));
}

} // namespace

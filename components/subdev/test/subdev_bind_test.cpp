// Binding through the public API against a stand-in of the cloud API sender and the real stores:
// the exact request bodies, the bind pass and its gates, the reload after a restart, the list
// sync, version upload, the device maximum, unbind failures and the DP adapter.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "nw_status_fixture.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_dp_adapter.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"

#include "pkl_root.h"
#include "rcd_db.h"
#include "sto_cut.h"

#include <chrono>
#include <set>
#include <thread>

using namespace sdt;

namespace {

const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                      "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":9}}]";

std::string bind_answer(const std::string &schema_id, const std::string &extra = "")
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "schemaId", schema_id.c_str());
    cJSON_AddStringToObject(o, "schema", kSchema);
    cJSON_AddStringToObject(o, "devId", "vdev0001");
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(o);
    if (!extra.empty())
        s = s.substr(0, s.size() - 1) + "," + extra + "}";
    return s;
}

std::mutex s_mu;
std::vector<std::string> s_log;

void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_log.push_back(s);
}

std::vector<std::string> notes()
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_log;
}

int ev_bind(void *d)
{
    note(std::string("dev.bind ") + (*(subdev_dev_if **)d)->id);
    return 0;
}

// Where the record databases are copied as the disk holds them when a bind result reaches the
// application ("" none).
std::string s_cut_image;
void cb_remove(const char *id, int reason) { note("remove " + std::string(id) + " " + std::to_string(reason)); }
int cb_bind(const char *id, int result)
{
    if (!s_cut_image.empty()) {
        std::string dir = pkl_path_s(rcd_file_get_path());
        note(sto_cut_copy_dir(dir.c_str(), s_cut_image.c_str()) == 0 ? "cut" : "cut failed");
    }
    note("bind " + std::string(id) + " " + std::to_string(result));
    return 0;
}
void cb_detail(const char *id, const char *vid, int result)
{
    note("detail " + std::string(id) + " " + vid + " " + std::to_string(result));
}

class Bind : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        uni_time_set_ms_clock(nullptr); // the passes run on their real timers here
        CloudDouble::get().install();
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_log.clear();
        }
        static bool subscribed = false;
        if (!subscribed) {
            qx_subscribe_event(SUBDEV_EVT_BIND, "bind test", ev_bind, SUBSCRIBE_TYPE_NORMAL);
            subscribed = true;
        }
        gw_infra_cbs cbs = {};
        cbs.dev_remove = cb_remove;
        cbs.dev_bind = cb_bind;
        cbs.bind_detail = cb_detail;
        gw_base_reg_infra_cbs(&cbs);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        gw_infra_cbs none = {};
        gw_base_reg_infra_cbs(&none);
        StoreFixture::TearDown();
    }
    void restart()
    {
        gw_subdev_deinit();
        restart_stores();
        ASSERT_EQ(0, gw_subdev_init());
    }
    // The first list sync opens the bind pass.
    void list_sync(const std::string &nodes_json)
    {
        CloudDouble::get().answer(SUBDEV_API_LIST, 0, nodes_json);
        subdev_list_sync_run();
        ASSERT_EQ(1, subdev_bind_is_list_synced());
    }
    bool wait_bound(const std::string &id, int ms = 5000)
    {
        for (int i = 0; i < ms / 10; i++) {
            int b = 0;
            if (gw_subdev_get_bind_stat(id.c_str(), &b) == 0 && b == 1)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int bind_user(const std::string &id, uint8_t tp = 10, const subdev_attr *attr = nullptr, uint32_t n = 0)
    {
        return kora_iot_gw_bind_dev_attr(tp, 0x01020304, 0, id.c_str(), "keyuser0001", "1.0.3", attr, n, 0, nullptr);
    }
};

TEST_F(Bind, UserDeviceBindsWithTheCloudAndReloadsBound)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, 0, bind_answer("schm0001"));
    subdev_attr attr[2] = {};
    attr[0].tp = 9;
    strcpy(attr[0].ver, "2.0.1");
    attr[1].tp = 12;
    strcpy(attr[1].ver, "0.0.7");
    ASSERT_EQ(0, bind_user("user0001", 10, attr, 2));
    // Created and stored at once, not bound before the first list sync.
    int b = 9;
    ASSERT_EQ(0, gw_subdev_get_bind_stat("user0001", &b));
    EXPECT_EQ(0, b);
    EXPECT_NE("<none>", stored(SUBDEV_TBL_DDI, "user0001"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(cloud.calls(SUBDEV_API_BIND).empty());

    list_sync("{\"nodes\":[\"user0001\"]}");
    ASSERT_TRUE(wait_bound("user0001"));
    auto calls = cloud.calls(SUBDEV_API_BIND);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("4.6", calls[0].ver);
    EXPECT_EQ("{\"nodeId\":\"user0001\",\"productKey\":\"keyuser0001\",\"softVer\":\"1.0.3\",\"type\":10,"
              "\"online\":true,\"devAttribute\":2048,\"options\":\"{\\\"otaChannel\\\":10}\","
              "\"modules\":[{\"otaChannel\":9,\"softVer\":\"2.0.1\"},{\"otaChannel\":12,\"softVer\":\"0.0.7\"}]}",
              calls[0].body);
    for (int i = 0; i < 100 && notes().size() < 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ((std::vector<std::string>{"dev.bind user0001", "bind user0001 0", "detail user0001 vdev0001 0"}), notes());
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "schm0001"));
    std::string row = stored(SUBDEV_TBL_DDI, "user0001");
    EXPECT_NE(std::string::npos, row.find("\"bind\":true"));
    EXPECT_NE(std::string::npos, row.find("\"s_id\":\"schm0001\""));
    EXPECT_NE(std::string::npos, row.find("\"v_id\":\"vdev0001\""));

    restart();
    subdev_dev_if *r = kora_iot_get_dev_if("user0001");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->bind);
    EXPECT_STREQ("schm0001", r->s_id);
    EXPECT_EQ(2, r->attr_num);
    DEV_CNTL_N_S *cntl = subdev_dp_adapter_dev_cntl_get("user0001");
    ASSERT_NE(nullptr, cntl);
    EXPECT_STREQ("user0001", cntl->id);
    EXPECT_EQ(2, cntl->dp_num);
    EXPECT_EQ(cntl, get_gw_cntl()->get_subdev_cntl("user0001")); // the device service's adapter callback
}

// A power cut right after the bind result reached the application (which tells the user the device
// is bound): the bound record and its schema are on the disk, and the next start binds the device
// with its schema and virtual id.
TEST_F(Bind, ABindIsOnTheDiskWhenItIsReported)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, 0, bind_answer("schmcut1"));
    ASSERT_EQ(0, bind_user("usercut1"));
    ASSERT_EQ(0, mkdir(root_.at("/cut").c_str(), 0755));
    s_cut_image = root_.at("/cut/rcdDb");
    sto_cut_model(1);
    list_sync("{\"nodes\":[\"usercut1\"]}");
    bool bound = wait_bound("usercut1");
    for (int i = 0; i < 100 && notes().size() < 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sto_cut_model(0);
    s_cut_image.clear();
    ASSERT_TRUE(bound);
    ASSERT_EQ((std::vector<std::string>{"dev.bind usercut1", "cut", "bind usercut1 0", "detail usercut1 vdev0001 0"}),
              notes());

    // The next start over the disk as the cut left it.
    gw_subdev_deinit();
    close_stores();
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    ASSERT_EQ(0, rcd_db_init("/cut"));
    ASSERT_EQ(0, gw_subdev_init());
    subdev_dev_if *r = kora_iot_get_dev_if("usercut1");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->bind);
    EXPECT_STREQ("schmcut1", r->s_id);
    EXPECT_STREQ("vdev0001", r->v_id);
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "schmcut1"));
    DEV_CNTL_N_S *cntl = subdev_dp_adapter_dev_cntl_get("usercut1");
    ASSERT_NE(nullptr, cntl);
    EXPECT_EQ(2, cntl->dp_num);
}

TEST_F(Bind, BodiesEscapeOutsideTexts)
{
    subdev_dev_if r = rec("id\"with\\q", "s");
    put(r.pk, "pk\"1");
    put(r.fk, "fk1");
    put(r.uuid, "uu\u00e9");
    r.ota_ch_zero = 1;
    r.oem = 1;
    r.tp = 7;
    char *body = http_gw_dev_bind_body(&r);
    ASSERT_NE(nullptr, body);
    EXPECT_STREQ("{\"nodeId\":\"id\\\"with\\\\q\",\"productKey\":\"pk\\\"1\",\"softVer\":\"1.0.0\",\"type\":7,"
                 "\"online\":true,\"devAttribute\":0,\"productKeyStr\":\"fk1\",\"uuid\":\"uu\u00e9\","
                 "\"options\":\"{\\\"otaChannel\\\":0,\\\"isFK\\\":true}\"}",
                 body);
    pal_free(body);
    subdev_base_set_uuid_from_id(1);
    subdev_base_set_cad_ver((void *)1);
    body = http_gw_dev_bind_body(&r);
    EXPECT_NE(nullptr, strstr(body, "\"uuid\":\"id\\\"with\\\\q\",\"cadVer\":\"1.0.5\""));
    pal_free(body);

    subdev_dev_if m = rec("ble01", "s", 1);
    put(m.sm_mac, "a4c138aabbcc");
    body = http_ble_mesh_join_body(&m, "ble", nullptr);
    EXPECT_STREQ("{\"nodeId\":\"ble01\",\"productKey\":\"pk_ble01\",\"uuid\":\"\",\"ver\":\"1.0.0\","
                 "\"mac\":\"a4c138aabbcc\",\"type\":\"ble\",\"isOnline\":true,\"options\":\"{\\\"otaChannel\\\":1}\"}",
                 body);
    pal_free(body);
    m.uddd = 0x1a2b;
    m.bt_ext.pub_addr = 0xc001;
    m.bt_ext.pre_activated = 1;
    body = http_ble_mesh_join_body(&m, "sig", nullptr);
    EXPECT_NE(nullptr, strstr(body, "\"options\":\"{\\\"otaChannel\\\":1,\\\"isPreActived\\\":1,\\\"meshCategory\\\":"
                                    "\\\"1a2b\\\",\\\"serviceLayerData\\\":{\\\"pubAddress\\\":\\\"c001\\\"}}\""))
        << body;
    pal_free(body);
}

TEST_F(Bind, VersionBodiesHoldTenAttributesAndLongTexts)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_VERSIONS, 0);
    EXPECT_EQ(0, http_dev_versions_update_v41("sub1", "1.2.3", 10, nullptr, 0, 2048));
    ASSERT_EQ(1u, cloud.calls().size());
    EXPECT_EQ("{\"subId\":\"sub1\",\"versions\":[{\"otaChannel\":10,\"softVer\":\"1.2.3\",\"devAttribute\":2048}]}",
              cloud.calls()[0].body);
    subdev_attr attr[10] = {};
    std::string want = "{\"subId\":\"" + std::string(25, 'x') + "\",\"versions\":[";
    for (int i = 0; i < 10; i++) {
        attr[i].tp = (uint8_t)(200 + i);
        strcpy(attr[i].ver, "1234567890");
        want += "{\"otaChannel\":" + std::to_string(200 + i) + ",\"softVer\":\"1234567890\"},";
    }
    want += "{\"otaChannel\":255,\"softVer\":\"9999999999\",\"devAttribute\":4294967295}]}";
    EXPECT_EQ(0, http_dev_versions_update_v41(std::string(25, 'x').c_str(), "9999999999", 255, attr, 10, 0xffffffffu));
    EXPECT_EQ(want, cloud.calls()[1].body);
    EXPECT_EQ(-2, http_dev_versions_update_v41("s", "1", 1, attr, 11, 0));
}

TEST_F(Bind, NewVersionIsUploaded)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, 0, bind_answer("schmV"));
    cloud.answer(SUBDEV_API_VERSIONS, 0);
    list_sync("{\"nodes\":[]}");
    ASSERT_EQ(0, bind_user("verdev01"));
    ASSERT_TRUE(wait_bound("verdev01"));
    // Unchanged (also when only the case differs): nothing to upload.
    EXPECT_EQ(0, kora_iot_gw_subdev_update_versions("verdev01", "1.0.3", nullptr, 0, 0));
    subdev_attr one = {};
    EXPECT_EQ(-1, kora_iot_gw_subdev_update_versions("verdev01", "1.0.4", &one, 1, 0)); // attribute count differs
    EXPECT_EQ(-2, kora_iot_gw_subdev_update_versions("verdev01", "1.0.4.1", nullptr, 0, 0));
    EXPECT_EQ(-6, kora_iot_gw_subdev_update_versions("absent", "1.0.4", nullptr, 0, 0));
    ASSERT_EQ(0, kora_iot_gw_subdev_update_versions_flag("verdev01", "1.1.0", nullptr, 0, 0, 0));
    EXPECT_NE(std::string::npos, stored(SUBDEV_TBL_DDI, "verdev01").find("\"sync\":true"));
    ASSERT_TRUE(cloud.wait_calls(SUBDEV_API_VERSIONS, 1));
    auto v = cloud.calls(SUBDEV_API_VERSIONS);
    EXPECT_EQ("4.1", v[0].ver);
    EXPECT_EQ("{\"subId\":\"verdev01\",\"versions\":[{\"otaChannel\":10,\"softVer\":\"1.1.0\",\"devAttribute\":0}]}",
              v[0].body);
    for (int i = 0; i < 200 && stored(SUBDEV_TBL_DDI, "verdev01").find("\"sync\":false") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(std::string::npos, stored(SUBDEV_TBL_DDI, "verdev01").find("\"sync\":false"));
    EXPECT_NE(std::string::npos, stored(SUBDEV_TBL_DDI, "verdev01").find("\"sw_ver\":\"1.1.0\""));
}

TEST_F(Bind, CloudListWithoutTheDeviceDeletesIt)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, 0, bind_answer("schmL"));
    list_sync("{\"nodes\":[]}");
    for (const char *id : {"keep0001", "gone0001", "KEEP0002"}) {
        ASSERT_EQ(0, bind_user(id));
        ASSERT_TRUE(wait_bound(id)) << id;
    }
    ASSERT_EQ(0, bind_user("created1")); // not yet bound: never deleted by the list
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_find_node("KEEP0002", &n));
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_log.clear();
    }
    struct { const char *list; bool gone_deleted; } cases[] = {
        {"{\"nodes\":[]}", false},                        // an empty list deletes nothing
        {"{}", false},                                    // no list
        {"{\"nodes\":[\"keep0001\",7]}", false},          // an element that is not an id
        {"{\"nodes\":[\"keep0001\",\"keep0002\",\"gone00011\"]}", true}, // case differs; a longer id is not a match
    };
    cloud.answer(SUBDEV_API_BIND, -1); // the created device stays created
    for (auto &c : cases) {
        list_sync(c.list);
        int exist = 0;
        gw_subdev_is_exist("gone0001", &exist);
        EXPECT_EQ(c.gone_deleted ? 0 : 1, exist) << c.list;
    }
    EXPECT_EQ(1, kora_iot_is_subdev_exist("keep0001"));
    EXPECT_EQ(1, kora_iot_is_subdev_exist("KEEP0002"));
    EXPECT_EQ(1, kora_iot_is_subdev_exist("created1"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_DDI, "gone0001"));
    auto log = notes();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "remove gone0001 1"));
}

TEST_F(Bind, TypedListElementWithoutTypeDeletesNothing)
{
    kora_iot_get_gw_actv()->cloud_cap |= 0x8000; // typed lists
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it[2] = {};
    strcpy(it[0].node_id, "tya");
    strcpy(it[1].node_id, "tyb");
    ASSERT_EQ(0, gw_subdev_batch_bind(it, 2, &tmpl, kSchema));
    list_sync("[{\"node\":\"tya\",\"type\":3},{\"node\":\"tyb\"}]");
    EXPECT_EQ(1, kora_iot_is_subdev_exist("tyb"));
    EXPECT_EQ("3.0", CloudDouble::get().calls(SUBDEV_API_LIST).back().ver);
    list_sync("[{\"node\":\"TYA\",\"type\":3}]");
    EXPECT_EQ(1, kora_iot_is_subdev_exist("tya"));
    EXPECT_EQ(0, kora_iot_is_subdev_exist("tyb"));
    kora_iot_get_gw_actv()->cloud_cap &= ~0x8000;
}

TEST_F(Bind, ValidationSyncWhileTheElectionSwitchIsOn)
{
    gw_subdev_set_election_switch();
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it = {};
    strcpy(it.node_id, "el\"1");
    ASSERT_EQ(0, gw_subdev_batch_bind(&it, 1, &tmpl, kSchema));
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_VALIDATE_LIST, 0, "[]");
    subdev_list_sync_run();
    EXPECT_EQ(1, subdev_bind_is_list_synced());
    auto v = cloud.calls(SUBDEV_API_VALIDATE_LIST);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ("{\"nodeIds\":\"[\\\"el\\\\\\\"1\\\"]\"}", v[0].body);
    EXPECT_EQ(1, kora_iot_is_subdev_exist("el\"1")); // this variant deletes nothing
}

TEST_F(Bind, HundredTwentyEightDevicesReloadAndTheNextIsRefused)
{
    ASSERT_EQ(1, kora_iot_set_subdev_max_cnt(128));
    restart(); // the tables are sized for 128 at their first use
    subdev_dev_if tmpl = rec("", "bulkschm");
    std::vector<subdev_batch_item> items(128);
    for (int i = 0; i < 128; i++) {
        memset(&items[i], 0, sizeof items[i]);
        snprintf(items[i].node_id, sizeof items[i].node_id, "bulk%04d", i);
        snprintf(items[i].virt_id, sizeof items[i].virt_id, "v%04d", i);
    }
    ASSERT_EQ(0, gw_subdev_batch_bind(items.data(), 128, &tmpl, kSchema));
    EXPECT_EQ(128u, kora_iot_get_subdev_num());
    restart();
    EXPECT_EQ(128u, kora_iot_get_subdev_num());
    EXPECT_EQ(128u, kora_iot_get_stored_subdev_num());
    uint32_t b = 0, c = 0;
    gw_subdev_get_dev_num(&b, &c);
    EXPECT_EQ(128u, b);
    int with_cntl = 0;
    subdev_core_traverse_dev_cntl([](DEV_CNTL_N_S *d, void *u) { *(int *)u += d && d->dp_num == 2; return 0; }, &with_cntl);
    EXPECT_EQ(128, with_cntl);
    EXPECT_EQ(-1, bind_user("bulk0128"));
    EXPECT_EQ(0, kora_iot_is_subdev_exist("bulk0128"));
    EXPECT_EQ(0, bind_user("bulk0005")); // a known id is a rebind
}

// The start-up load hands every stored record to its node: a record stored as it is read costs no
// write, so a restart leaves the device table's file byte for byte as it was; a record stored in
// another form (here with a blank) is written once, in the current form.
TEST_F(Bind, ReloadWritesOnlyTheRecordsThatChange)
{
    subdev_dev_if tmpl = rec("", "loadschm");
    subdev_batch_item items[3];
    for (int i = 0; i < 3; i++) {
        memset(&items[i], 0, sizeof items[i]);
        snprintf(items[i].node_id, sizeof items[i].node_id, "load%04d", i);
        snprintf(items[i].virt_id, sizeof items[i].virt_id, "v%04d", i);
    }
    ASSERT_EQ(0, gw_subdev_batch_bind(items, 3, &tmpl, kSchema));
    subdev_dev_if created = rec("loadcreated");
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_create_node(&created, &n));
    const std::string table = root_.at("/data/rcdDb/" SUBDEV_TBL_DDI ".rdb");
    restart(); // whatever a first reopen writes is done here
    const std::string before = fx::slurp(table);
    ASSERT_FALSE(before.empty()) << table;
    restart();
    EXPECT_EQ(4u, kora_iot_get_subdev_num());
    EXPECT_EQ(before.size(), fx::slurp(table).size());
    EXPECT_TRUE(before == fx::slurp(table)) << "a reload of unchanged records wrote to the table";

    uint8_t *data = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, rcd_entry_kv_read(SUBDEV_TBL_DDI, "load0001", &data, &len));
    const std::string current((const char *)data, len);
    pal_free(data);
    ASSERT_EQ('{', current[0]);
    ASSERT_EQ(0, subdev_sto_if_write_raw("load0001", ("{ " + current.substr(1)).c_str()));
    restart();
    EXPECT_EQ(4u, kora_iot_get_subdev_num());
    ASSERT_EQ(0, rcd_entry_kv_read(SUBDEV_TBL_DDI, "load0001", &data, &len));
    EXPECT_EQ(current, std::string((const char *)data, len));
    pal_free(data);
    const std::string rewritten = fx::slurp(table);
    restart();
    EXPECT_TRUE(rewritten == fx::slurp(table));
}

TEST_F(Bind, ArgumentChecks)
{
    subdev_attr a[11] = {};
    struct { int got; int want; } cases[] = {
        {kora_iot_gw_bind_dev_attr(20, 0, 0, "d1", "pk", "1.0", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d1", "pk", "1.0", a, 11, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d1", nullptr, "1.0", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, nullptr, "pk", "1.0", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d1", "pk", "1.2.3.4", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d1", "pk", "1..2", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d1", "pk", "1.2.", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d1", "pk", "12345678901", nullptr, 0, 0, nullptr), -2},
        {kora_iot_gw_bind_dev_attr(3, 0, 0, "d10", "pk", "10", nullptr, 0, 0, nullptr), 0},
        {kora_iot_gw_unbind_dev("d10"), SUBDEV_ERR_UNBIND_ABSENT}, // created, not bound
        {kora_iot_gw_unbind_dev("nope"), SUBDEV_ERR_UNBIND_ABSENT},
        {kora_iot_gw_reset_dev("nope"), -6},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        EXPECT_EQ(cases[i].want, cases[i].got) << i;
    qx_iot_subdev_info bi = {};
    bi.id = "b1";
    bi.pid = "p";
    bi.ver = "1.0";
    EXPECT_EQ(-2, kora_iot_subdev_bt_bind(2, &bi));
    uint8_t gpd = 77;
    EXPECT_EQ(-2, gw_get_gpd_type(3, &gpd));
    EXPECT_EQ(77, gpd);
    EXPECT_EQ(-1, gw_subdev_init()); // twice
}

TEST_F(Bind, FailedCloudUnbindReturnsTheErrorAndKeepsTheDevice)
{
    CloudDouble &cloud = CloudDouble::get();
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it = {};
    strcpy(it.node_id, "unb00001");
    ASSERT_EQ(0, gw_subdev_batch_bind(&it, 1, &tmpl, kSchema));
    cloud.answer(SUBDEV_API_UNBIND, -4355);
    EXPECT_EQ(-4355, kora_iot_gw_unbind_dev("unb00001"));
    EXPECT_EQ(1, kora_iot_is_subdev_exist("unb00001"));
    cloud.answer(SUBDEV_API_UNBIND, 0);
    EXPECT_EQ(0, kora_iot_gw_unbind_dev("unb00001"));
    EXPECT_EQ(0, kora_iot_is_subdev_exist("unb00001"));
    EXPECT_EQ("{\"nodeId\":\"unb00001\"}", cloud.calls(SUBDEV_API_UNBIND)[1].body);
}

TEST_F(Bind, AnswerWithoutSchemaGivesUpAtOnce)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, 0, "{\"schemaId\":\"x\"}");
    list_sync("{\"nodes\":[]}");
    ASSERT_EQ(0, bind_user("nosch001"));
    for (int i = 0; i < 300; i++) {
        auto log = notes();
        if (std::find(log.begin(), log.end(), "bind nosch001 -2") != log.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto log = notes();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "bind nosch001 -2"));
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_find_node("nosch001", &n));
    EXPECT_EQ(3, subdev_bind_get_data(n)->bind_try);
    EXPECT_EQ(0, n->rec.bind);
    EXPECT_STREQ("", n->rec.s_id); // the refused answer changed nothing
}

TEST_F(Bind, DpAdapterAnswers)
{
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it[3] = {};
    strcpy(it[0].node_id, "zb9");
    strcpy(it[1].node_id, "zb2");
    strcpy(it[2].node_id, "ble");
    ASSERT_EQ(0, gw_subdev_batch_bind(it, 3, &tmpl, kSchema));
    ASSERT_EQ(0, gw_subdev_set_uddd("zb9", (1u << 24) | (9u << 8)));
    ASSERT_EQ(0, gw_subdev_set_uddd("zb2", (1u << 24) | (2u << 8)));
    subdev_dev_if *ble = kora_iot_get_dev_if("ble");
    ble->abi = 1024;
    EXPECT_EQ(10000u, subdev_dp_adapter_retrans_time("zb9"));
    EXPECT_EQ(1000u, subdev_dp_adapter_retrans_time("zb2"));
    EXPECT_EQ(3000u, subdev_dp_adapter_retrans_time("ble"));
    EXPECT_EQ(1000u, subdev_dp_adapter_retrans_time("unknown"));
    EXPECT_EQ(1, subdev_dp_adapter_is_bound("zb9"));
    EXPECT_EQ(1, subdev_dp_adapter_is_online("zb9"));
    EXPECT_EQ(0, subdev_dp_adapter_is_online("unknown"));
    EXPECT_EQ(0, subdev_dp_adapter_is_bound("unknown"));
    EXPECT_EQ(nullptr, subdev_dp_adapter_dev_cntl_get("unknown"));
    int walked = 0;
    subdev_dp_adapter_get_ops()->for_each_dev([](DEV_CNTL_N_S *, void *u) { ++*(int *)u; return 0; }, &walked);
    EXPECT_EQ(3, walked);
}

} // namespace

namespace {

int s_rebinds;
int ev_rebind(void *) { return ++s_rebinds, 0; }

TEST_F(Bind, ThreeCloudErrorsGiveUpAndARebindStartsAgain)
{
    static bool sub = false;
    if (!sub) {
        qx_subscribe_event(SUBDEV_EVT_REBIND, "bind test", ev_rebind, SUBSCRIBE_TYPE_NORMAL);
        sub = true;
    }
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, -4360);
    list_sync("{\"nodes\":[]}");
    ASSERT_EQ(0, bind_user("err00001"));
    for (int i = 0; i < 500; i++) {
        auto log = notes();
        if (std::find(log.begin(), log.end(), "bind err00001 -4360") != log.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto log = notes();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "detail err00001  -4360"));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(3u, cloud.calls(SUBDEV_API_BIND).size()); // given up: no fourth try
    subdev_node *n = nullptr;
    ASSERT_EQ(0, subdev_core_find_node("err00001", &n));
    EXPECT_EQ(3, subdev_bind_get_data(n)->bind_try);

    cloud.answer(SUBDEV_API_BIND, 0, bind_answer("schmR"));
    int before = s_rebinds;
    ASSERT_EQ(0, bind_user("err00001")); // a new request for a known device
    EXPECT_EQ(before + 1, s_rebinds);
    ASSERT_TRUE(wait_bound("err00001"));
    EXPECT_EQ(4u, cloud.calls(SUBDEV_API_BIND).size());
}

TEST_F(Bind, NoBindPassWhileTheCloudIsDownOrTheGatewayNotActivated)
{
    CloudDouble &cloud = CloudDouble::get();
    cloud.answer(SUBDEV_API_BIND, 0, bind_answer("schmG"));
    list_sync("{\"nodes\":[]}");
    fx::set_nw_status(GW_NW_STAT_LAN);
    ASSERT_EQ(0, bind_user("gate0001"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    set_gw_active_stat(1);
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(cloud.calls(SUBDEV_API_BIND).empty());
    set_gw_active_stat(2); // retried each second
    ASSERT_TRUE(wait_bound("gate0001", 3000));
}

TEST_F(Bind, ResetUnbindAndDeleteAll)
{
    CloudDouble &cloud = CloudDouble::get();
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it[3] = {};
    strcpy(it[0].node_id, "rs1");
    strcpy(it[1].node_id, "rs2");
    strcpy(it[2].node_id, "rs3");
    ASSERT_EQ(0, gw_subdev_batch_bind(it, 3, &tmpl, kSchema));
    ASSERT_EQ(0, bind_user("rsc")); // created only
    cloud.answer(SUBDEV_API_RESET, -1);
    EXPECT_EQ(-1, kora_iot_gw_reset_dev("rs1"));
    EXPECT_EQ(1, kora_iot_is_subdev_exist("rs1"));
    cloud.answer(SUBDEV_API_RESET, 0);
    EXPECT_EQ(0, kora_iot_gw_reset_dev("rs1"));
    EXPECT_EQ(0, kora_iot_is_subdev_exist("rs1"));
    EXPECT_EQ("{\"nodeId\":\"rs1\"}", cloud.calls(SUBDEV_API_RESET).back().body);
    // A created device is unbound locally, without a cloud call.
    EXPECT_EQ(0, gw_subdev_unbind_sync("rsc"));
    EXPECT_TRUE(cloud.calls(SUBDEV_API_UNBIND).empty());
    // Asynchronous reset: no cloud call, the device goes.
    char msg[27] = {1};
    strcpy(msg + 1, "rs2");
    ASSERT_EQ(0, gw_subdev_reset_async(msg));
    for (int i = 0; i < 200 && kora_iot_is_subdev_exist("rs2"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, kora_iot_is_subdev_exist("rs2"));
    EXPECT_EQ(1u, cloud.calls(SUBDEV_API_RESET).size() - 1);
    ASSERT_EQ(0, gw_subdev_del_all_local());
    EXPECT_EQ(0u, kora_iot_get_subdev_num());
    EXPECT_EQ(0u, kora_iot_get_stored_subdev_num());
    auto log = notes();
    EXPECT_NE(log.end(), std::find(log.begin(), log.end(), "remove rs3 1"));
}

TEST_F(Bind, SchemaIdUpdateAndRebindKeepTheDevice)
{
    subdev_dev_if tmpl = rec("", "old");
    subdev_batch_item it = {};
    strcpy(it.node_id, "sc1");
    ASSERT_EQ(0, gw_subdev_batch_bind(&it, 1, &tmpl, kSchema));
    ASSERT_EQ(0, subdev_sto_schema_write("new", "[{\"id\":7,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]"));
    ASSERT_EQ(0, subdev_update_schema_id("sc1", "new", "3"));
    EXPECT_STREQ("3", kora_iot_get_dev_if("sc1")->schema_ver);
    ASSERT_EQ(0, gw_subdev_schema_rebind("sc1"));
    subdev_dev_if *r = kora_iot_get_dev_if("sc1");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->bind);
    DEV_CNTL_N_S *c = nullptr;
    ASSERT_EQ(0, gw_subdev_get_dev_cntl("sc1", &c));
    ASSERT_EQ(1, c->dp_num);
    EXPECT_EQ(7, c->dp[0].dp_desc.id);
    EXPECT_EQ("[{\"id\":7,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]", stored(SUBDEV_TBL_SCHEMA, "new"));
    EXPECT_EQ(-1, gw_subdev_schema_rebind("absent"));
    EXPECT_EQ(-6, subdev_update_schema_id("absent", "x", nullptr));
}

TEST_F(Bind, VirtualIdsAreFetched)
{
    CloudDouble &cloud = CloudDouble::get();
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it[2] = {};
    strcpy(it[0].node_id, "vi1");
    strcpy(it[1].node_id, "vi2");
    ASSERT_EQ(0, gw_subdev_batch_bind(it, 2, &tmpl, kSchema));
    cloud.answer(SUBDEV_API_INFO_FETCH, 0, "{\"vi1\":{\"devId\":\"cloud1\"},\"zz\":{\"devId\":\"x\"}}");
    gw_subdev_set_sync_virtID_flag();
    ASSERT_EQ(0, subdev_query_cloud_init());
    ASSERT_TRUE(cloud.wait_calls(SUBDEV_API_INFO_FETCH, 1));
    EXPECT_EQ("{\"nodeId\":\"vi1,vi2\"}", cloud.calls(SUBDEV_API_INFO_FETCH)[0].body);
    for (int i = 0; i < 200 && stored(SUBDEV_TBL_DDI, "vi1").find("cloud1") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    char vid[26] = {};
    EXPECT_EQ(0, gw_subdev_get_virt_id("vi1", vid));
    EXPECT_STREQ("cloud1", vid);
    EXPECT_EQ(-6, gw_subdev_get_virt_id("vi2", vid));
    cloud.answer(SUBDEV_API_INFO_FETCH, 0, "{\"vi2\":\"notobj\"}");
    EXPECT_EQ(-9, sub_info_fetch("vi2"));
    cloud.answer(SUBDEV_API_INFO_FETCH, 0, "[]");
    EXPECT_EQ(-9, sub_info_fetch("vi2"));
}

TEST_F(Bind, CachedDataPointsArePublishedOnce)
{
    CloudDouble &cloud = CloudDouble::get();
    subdev_dev_if tmpl = rec("", "s");
    subdev_batch_item it = {};
    strcpy(it.node_id, "sleep1");
    ASSERT_EQ(0, gw_subdev_batch_bind(&it, 1, &tmpl, kSchema));
    gw_infra_cbs cbs = *gw_base_get_infra_cbs();
    cbs.dev_wakeup = [](const char *, int) { return 0; };
    gw_base_reg_infra_cbs(&cbs);
    ASSERT_EQ(0, gw_subdev_set_cache_flag("sleep1", 1));
    cloud.answer(SUBDEV_API_CACHE_DP, 0, "{\"unexpected\":1}"); // an answer tree is an error
    EXPECT_EQ(0, kora_iot_subdev_cache_dp_publish("sleep1"));
    int f = 0;
    gw_subdev_get_cache_flag("sleep1", &f);
    EXPECT_EQ(1, f);
    cloud.answer(SUBDEV_API_CACHE_DP, 0);
    EXPECT_EQ(0, kora_iot_subdev_cache_dp_publish("sleep1"));
    gw_subdev_get_cache_flag("sleep1", &f);
    EXPECT_EQ(0, f);
    EXPECT_EQ("\"devId\":\"sleep1\"}", cloud.calls(SUBDEV_API_CACHE_DP).back().body.substr(
                                            cloud.calls(SUBDEV_API_CACHE_DP).back().body.find("\"devId\"")));
}

} // namespace

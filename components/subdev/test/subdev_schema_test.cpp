// Sub-device schema update against a stand-in of the cloud and the real stores: the check of one
// device per run, devices sharing a schema asked for once, a new schema id replacing an unused old
// one, the version report in groups, and the single update of one device by the schema command.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "kora_svc_schema_upgrade.h"
#include "nw_status_fixture.h"
#include "subdev_bind.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "subdev_upgrade_schema.h"

using namespace sdt;

namespace {

const char *kOld = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";
const char *kNew = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},{\"id\":2,\"mode\":\"ro\",\"property\":{\"type\":\"bool\"}}]";

int to_double(const gw_cloud_req *q, cJSON **res) { return subdev_http_post(q->api, q->ver, q->body, res); }

std::string newest(const std::string &id, const std::string &ver, const std::string &schema)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "schemaId", id.c_str());
    cJSON_AddStringToObject(o, "version", ver.c_str());
    cJSON_AddStringToObject(o, "schema", schema.c_str());
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t;
    cJSON_free(t);
    cJSON_Delete(o);
    return s;
}

std::vector<std::string> s_upd;
void upd_cb(const char *id) { s_upd.push_back(id); }

class Schema : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        gw_cloud_set_sender(to_double);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        s_upd.clear();
    }
    void TearDown() override
    {
        gw_subdev_deinit();
        gw_cloud_set_sender(nullptr);
        subdev_http_set_gw_post(nullptr);
        StoreFixture::TearDown();
    }
    void bind(const std::vector<std::string> &ids, const std::string &s_id, const std::string &ver)
    {
        std::vector<subdev_batch_item> items(ids.size());
        for (size_t i = 0; i < ids.size(); i++) {
            memset(&items[i], 0, sizeof items[i]);
            snprintf(items[i].node_id, sizeof items[i].node_id, "%s", ids[i].c_str());
        }
        subdev_dev_if t = rec("tmpl", s_id);
        ASSERT_EQ(0, gw_subdev_batch_bind(items.data(), (uint32_t)items.size(), &t, kOld));
        ASSERT_EQ(0, subdev_sto_schema_ver_write(s_id.c_str(), ("{\"version\":\"" + ver + "\",\"update\":false}").c_str()));
    }
    // Check runs until the pass ends; the number of runs.
    int check_pass()
    {
        int n = 0, up = 0;
        while (subdev_schema_get_subdev(&up) == 0 && n < 50)
            n++;
        return n;
    }
};

TEST_F(Schema, DevicesSharingASchemaAreAskedOnce)
{
    bind({"sa1", "sa2", "sa3"}, "schA", "1");
    CloudDouble::get().answer("kora.device.schema.newest.get", 0, newest("schA", "2", kNew));
    EXPECT_EQ(1, check_pass());
    auto calls = CloudDouble::get().calls("kora.device.schema.newest.get");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(kNew, stored(SUBDEV_TBL_SCHEMA, "schA"));
    EXPECT_EQ("{\"version\":\"2\",\"update\":true}", stored(SUBDEV_TBL_SCHEMA_VER, "schA"));
}

TEST_F(Schema, NewSchemaIdReplacesAnUnusedOldOne)
{
    bind({"sb1"}, "schB", "1");
    bind({"sc1"}, "schC", "1");
    CloudDouble::get().answer("kora.device.schema.newest.get", 0, newest("schB2", "5", kNew));
    subdev_dev_if *r = kora_iot_get_dev_if("sb1");
    ASSERT_NE(nullptr, r);
    int up = 0;
    subdev_schema_check("schB", "sb1", &up);
    EXPECT_EQ(1, up);
    EXPECT_STREQ("schB2", kora_iot_get_dev_if("sb1")->s_id);
    EXPECT_EQ(kNew, stored(SUBDEV_TBL_SCHEMA, "schB2"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_SCHEMA, "schB"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_SCHEMA_VER, "schB"));
    EXPECT_EQ(kOld, stored(SUBDEV_TBL_SCHEMA, "schC")); // still in use
}

TEST_F(Schema, AnswersThatChangeNothing)
{
    bind({"sd1"}, "schD", "3");
    struct {
        std::string answer;
    } cases[] = {{newest("schD", "4", "[]")}, {newest("schD", "", kNew)}, {newest("", "4", kNew)}, {newest("schD", "3", kNew)}};
    for (auto &c : cases) {
        CloudDouble::get().answer("kora.device.schema.newest.get", 0, c.answer);
        int up = 0;
        subdev_schema_check("schD", "sd1", &up);
        EXPECT_EQ(0, up) << c.answer;
        EXPECT_EQ(kOld, stored(SUBDEV_TBL_SCHEMA, "schD")) << c.answer;
        EXPECT_EQ("{\"version\":\"3\",\"update\":false}", stored(SUBDEV_TBL_SCHEMA_VER, "schD"));
    }
}

TEST_F(Schema, VersionsAreReportedOneGroupPerCall)
{
    bind({"g1", "g2"}, "schG", "7");
    bind({"h1"}, "schH", "8");
    ASSERT_EQ(0, subdev_sto_schema_ver_write("schG", "{\"version\":\"7\",\"update\":true}"));
    ASSERT_EQ(0, subdev_sto_schema_ver_write("schH", "{\"version\":\"8\",\"update\":true}"));
    CloudDouble::get().answer("kora.device.schema.version.update", -5);
    EXPECT_EQ(0, subdev_schema_update_subdev());
    EXPECT_EQ(0, subdev_schema_update_subdev()); // the same group again
    auto calls = CloudDouble::get().calls("kora.device.schema.version.update");
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(calls[0].body, calls[1].body);
    CloudDouble::get().answer("kora.device.schema.version.update", 0);
    EXPECT_EQ(0, subdev_schema_update_subdev());
    EXPECT_EQ(0, subdev_schema_update_subdev());
    EXPECT_EQ(1, subdev_schema_update_subdev());
    calls = CloudDouble::get().calls("kora.device.schema.version.update");
    ASSERT_EQ(4u, calls.size());
    EXPECT_NE(calls[2].body, calls[3].body);
    EXPECT_EQ("{\"version\":\"7\",\"update\":false}", stored(SUBDEV_TBL_SCHEMA_VER, "schG"));
    EXPECT_EQ("{\"version\":\"8\",\"update\":false}", stored(SUBDEV_TBL_SCHEMA_VER, "schH"));
}

TEST_F(Schema, SchemaCommandForOneDeviceUpdatesAndRebindsIt)
{
    kora_iot_reg_subdev_schema_upd_cb(upd_cb);
    kora_iot_reg_subdev_schema_upd_cb([](const char *) {}); // ignored
    bind({"su1"}, "schU", "1");
    CloudDouble::get().answer("kora.device.schema.newest.get", 0, newest("schU", "2", kNew));
    CloudDouble::get().answer("kora.device.schema.version.update", 0);
    ASSERT_EQ(0, kora_svc_schema_ug_cmd("su1"));
    subdev_upgrade_schema_single_run();
    EXPECT_EQ(std::vector<std::string>{"su1"}, s_upd);
    auto calls = CloudDouble::get().calls("kora.device.schema.version.update");
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].body.find("\"su1\""));
    EXPECT_EQ(kNew, stored(SUBDEV_TBL_SCHEMA, "schU"));
    int b = 0;
    EXPECT_EQ(0, gw_subdev_get_bind_stat("su1", &b));
    EXPECT_EQ(1, b);
    EXPECT_EQ(-2, subdev_upgrade_schema_one("nosuch"));
}

} // namespace

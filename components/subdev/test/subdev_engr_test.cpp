// Engineering-mode binding against a stand-in of the cloud and the real stores: a device binds with
// the installer's schema without a cloud call, its events go out, and the gateway's local identity
// takes the engineering keys from the settings or their factory values, never logging them.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "nw_status_fixture.h"
#include "subdev_bind.h"
#include "subdev_bind_engr.h"
#include "subdev_inner_api.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"

#include "pkl_root.h"
#include "rcd_db.h"
#include "sto_cut.h"

#include <mutex>

using namespace sdt;

namespace {

// The two bind tests compare this text as a whole string with what stored() returns for "engs1",
// so the binding has to keep the installer's schema character for character.
const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";

// Stands in for the installer's schema source. The product key picks the outcome: "pk_bad" fails
// with -5 and leaves *ans untouched, while other keys get a new cJSON object that is not freed
// here, so it passes to the caller.
int get_schema(const char *pk, cJSON **ans)
{
    if (strcmp(pk, "pk_bad") == 0)
        return -5;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "schemaId", "engs1");
    cJSON_AddStringToObject(o, "schema", kSchema);
    // This id must not end up as the device's v_id: the first test expects v_id to stay empty
    // after an engineering bind.
    cJSON_AddStringToObject(o, "devId", "vengr1");
    *ans = o;
    return 0;
}
// Does nothing, but has to exist: SetUp shows that a callback table with a null second entry is
// refused with -2.
int dl(const char *, const void *, void *, void *, void *) { return 0; }
int vr(const char *, const char *, const subdev_attr *, uint32_t, int) { return 0; }

// Guards s_ev, which the event handlers fill and the tests read.
std::mutex s_mu;
std::vector<std::string> s_ev;
// Where the record databases are copied as the disk holds them when the bind is announced.
std::string s_cut_image;
// Copies the databases inside the handler, before noting the event, so the image shows the disk at
// the moment of the announcement and not after the rest of the pass has written more.
int ev_bind(void *d)
{
    // The path is empty except during the power cut test, so the other tests skip the copy.
    if (!s_cut_image.empty())
        sto_cut_copy_dir(pkl_path_s(rcd_file_get_path()).c_str(), s_cut_image.c_str());
    std::lock_guard<std::mutex> g(s_mu);
    s_ev.push_back(std::string("bind ") + ((subdev_dev_if *)d)->id);
    return 0;
}
int ev_unbind(void *d)
{
    std::lock_guard<std::mutex> g(s_mu);
    // The unbind event carries the address of an id pointer, whereas the bind event carries a
    // device record, hence the extra dereference.
    s_ev.push_back(std::string("unbind ") + *(const char **)d);
    return 0;
}

class Engr : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        // SetUp runs before each test, but TearDown leaves the handlers subscribed, so this flag
        // limits the subscription to the first run.
        static bool sub = false;
        if (!sub) {
            qx_subscribe_event(SUBDEV_EVT_ENGR_BIND, "engr test", ev_bind, SUBSCRIBE_TYPE_NORMAL);
            qx_subscribe_event(SUBDEV_EVT_ENGR_UNBIND, "engr test", ev_unbind, SUBSCRIBE_TYPE_NORMAL);
            sub = true;
        }
        {
            // The first test compares the complete event list, so events from an earlier test must
            // be gone.
            std::lock_guard<std::mutex> g(s_mu);
            s_ev.clear();
        }
        fx::set_nw_status(GW_NW_STAT_NONE); // no cloud at all
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        engr_subdev_cbs cbs = {get_schema, dl, vr};
        engr_subdev_cbs none = {get_schema, nullptr, vr};
        // The incomplete table is tried first, which also shows that a refusal does not stop a
        // complete table from being accepted afterwards.
        ASSERT_EQ(-2, engineer_subdev_cbs_init(&none));
        ASSERT_EQ(0, engineer_subdev_cbs_init(&cbs));
    }
    void TearDown() override
    {
        // The manager goes down before the base fixture's teardown, the same order in which the
        // power cut test calls gw_subdev_deinit and then close_stores.
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        kora_cloud_cfg_reset();
        StoreFixture::TearDown();
    }
};

TEST_F(Engr, DeviceBindsFromTheInstallersSchemaWithoutTheCloud)
{
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "engdev01", "pk_engr", "1.0.0", nullptr, 0, 0, nullptr));
    EXPECT_EQ(1, engr_subdev_bind_pass_run());
    // Starts at the opposite of the expected value, so a call that returns 0 without writing the
    // state cannot pass.
    int b = 0;
    ASSERT_EQ(0, gw_subdev_get_bind_stat("engdev01", &b));
    EXPECT_EQ(1, b);
    subdev_dev_if *r = kora_iot_get_dev_if("engdev01");
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("engs1", r->s_id);
    EXPECT_STREQ("", r->v_id);
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "engs1"));
    EXPECT_TRUE(CloudDouble::get().calls().empty());
    EXPECT_EQ(0, engr_subdev_bind_pass_run()); // nothing left

    ASSERT_EQ(0, gw_subdev_unbind_sync("engdev01"));
    EXPECT_TRUE(CloudDouble::get().calls().empty());
    std::lock_guard<std::mutex> g(s_mu);
    EXPECT_EQ((std::vector<std::string>{"bind engdev01", "unbind engdev01"}), s_ev);
}

// A power cut right after the bind was announced to the installer: the next start over the disk as
// the cut left it has the device bound with the installer's schema.
TEST_F(Engr, AnInstallerBindIsOnTheDiskWhenItIsAnnounced)
{
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "engcut01", "pk_engr", "1.0.0", nullptr, 0, 0, nullptr));
    ASSERT_EQ(0, mkdir(root_.at("/cut").c_str(), 0755));
    // The path is set after the device was created and cleared right after the pass, so the image
    // is taken for this one bind.
    s_cut_image = root_.at("/cut/rcdDb");
    sto_cut_model(1);
    // The result is kept and asserted later, once the cut model is off and the path is cleared. A
    // failing assertion here would leave both switched on for the following tests.
    int worked = engr_subdev_bind_pass_run();
    sto_cut_model(0);
    s_cut_image.clear();
    ASSERT_EQ(1, worked);
    gw_subdev_deinit();
    close_stores();
    ASSERT_EQ(0, ws_db_init("/data/", nullptr));
    // The image lies in "/cut/rcdDb" and its parent is given here, so the record databases come
    // from the copy while the other store is reopened from "/data/".
    ASSERT_EQ(0, rcd_db_init("/cut"));
    ASSERT_EQ(0, gw_subdev_init());
    subdev_dev_if *r = kora_iot_get_dev_if("engcut01");
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(1, r->bind);
    EXPECT_STREQ("engs1", r->s_id);
    EXPECT_EQ(kSchema, stored(SUBDEV_TBL_SCHEMA, "engs1"));
}

TEST_F(Engr, FailedSchemaAnswersAreTriedThreeTimes)
{
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "engbad01", "pk_bad", "1.0.0", nullptr, 0, 0, nullptr));
    // A failed attempt still counts as work: get_schema answers -5 and the pass returns 1, three
    // times over. The fourth pass returns 0 because the device is no longer tried.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(1, engr_subdev_bind_pass_run());
    EXPECT_EQ(0, engr_subdev_bind_pass_run()); // given up, stays created
    int b = 1;
    EXPECT_EQ(0, gw_subdev_get_bind_stat("engbad01", &b));
    EXPECT_EQ(0, b);
}

TEST_F(Engr, LocalIdentityUsesTheSettingsAndNeverLogsKeys)
{
    fx::GatewayIdentity ident;
    ident.uuid = "engruuid0001";
    fx::set_gateway_identity(ident);
    GW_CNTL_S *c = get_gw_cntl();
    mkdir(root_.at("/appconfigs").c_str(), 0755);
    // Capturing starts before the first init, so the log check at the end covers the run with
    // factory values as well as the one with settings.
    LogCapture log;
    kora_cloud_cfg_reset();
    ASSERT_EQ(0, engr_gw_cntl_init_local(nullptr));
    EXPECT_STREQ("engruuid0001", c->gw_if.id);
    EXPECT_STREQ("engs1", c->gw_if.s_id);
    EXPECT_STREQ("5dd25eb962f82621", c->gw_actv.key);
    EXPECT_STREQ("b41b5ab77c8d04d2", c->gw_actv.lckey);
    EXPECT_STREQ("+08:00", c->gw_actv.time_z);
    EXPECT_NE(nullptr, c->gw_dev_cntl);

    // The file names the secret key and the token but no local key. After the next init, key is
    // the configured value and lckey still has its factory value, so the fallback works for each
    // setting separately.
    ASSERT_TRUE(fx::write_file(root_.at(KORA_CLOUD_CFG_FILE),
                               "{\"engr_secret_key\":\"0123456789abcdef\",\"engr_token\":\"TOKEN123\"}"));
    kora_cloud_cfg_reset();
    ASSERT_EQ(0, engr_gw_cntl_init_local(nullptr));
    EXPECT_STREQ("0123456789abcdef", c->gw_actv.key);
    EXPECT_STREQ("b41b5ab77c8d04d2", c->gw_actv.lckey);
    EXPECT_STREQ("TOKEN123", c->gw_wsm.token);
    // Covers both sources: the two factory keys and the two values from the settings file.
    for (const char *secret : {"5dd25eb962f82621", "b41b5ab77c8d04d2", "0123456789abcdef", "TOKEN123"})
        EXPECT_FALSE(log.has(secret)) << secret;
}

} // namespace

namespace {

TEST_F(Engr, AfterLeavingEngineeringModeTheDeviceIsBoundOnTheCloud)
{
    ASSERT_EQ(0, kora_iot_gw_bind_dev_attr(11, 0, 0, "engdev02", "pk_engr", "1.0.0", nullptr, 0, 0, nullptr));
    EXPECT_EQ(1, engr_subdev_bind_pass_run());
    EXPECT_TRUE(CloudDouble::get().calls().empty());
    // Leaving the mode drops the local binding but keeps the device, which is what lets the cloud
    // bind below pick it up.
    EXPECT_EQ(1, engineer_subdev_exit());
    int b = 1;
    ASSERT_EQ(0, gw_subdev_get_bind_stat("engdev02", &b));
    EXPECT_EQ(0, b);
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    // An empty list means that the cloud does not know engdev02 yet, so the device is left for a
    // bind request.
    CloudDouble::get().answer(SUBDEV_API_LIST, 0, "{\"nodes\":[]}");
    subdev_list_sync_run();
    // The schema is JSON text inside a JSON string, so its quotes are escaped once for JSON and
    // again for C++.
    CloudDouble::get().answer(SUBDEV_API_BIND, 0,
                              "{\"schemaId\":\"cls1\",\"schema\":\"[{\\\"id\\\":1,\\\"mode\\\":\\\"rw\\\",\\\"property\\\":{\\\"type\\\":\\\"bool\\\"}}]\",\"devId\":\"vcl1\"}");
    subdev_bind_pass_run();
    auto calls = CloudDouble::get().calls(SUBDEV_API_BIND);
    ASSERT_EQ(1u, calls.size());
    EXPECT_NE(std::string::npos, calls[0].body.find("\"nodeId\":\"engdev02\""));
    EXPECT_NE(std::string::npos, calls[0].body.find("\"productKey\":\"pk_engr\""));
    ASSERT_EQ(0, gw_subdev_get_bind_stat("engdev02", &b));
    EXPECT_EQ(1, b);
    // The cloud's schema id has taken the place of the installer's "engs1".
    EXPECT_STREQ("cls1", kora_iot_get_dev_if("engdev02")->s_id);
}

} // namespace

// Gateway reset against the real store: the cloud's reset command, local resets on- and offline,
// the last-reset record, and a reset cut short by a restart.
#include "devos_test_util.h"
#include "nw_status_fixture.h"

#include "kora_devos_reset.h"

#include <cjson/cJSON.h>

using namespace devos_test;

namespace {

struct Watch : ::testing::Environment {
    void SetUp() override
    {
        for (const char *e : {"dev.reset", "dev.reset.gw", "devos.stat.chg"})
            Events::get().watch(e);
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);
const auto *g_watch = ::testing::AddGlobalTestEnvironment(new Watch);

std::vector<int> g_reset_cb;
void on_reset(int type)
{
    g_reset_cb.push_back(type);
}

class Reset : public DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        g_reset_cb.clear();
        GW_ENTITY_CBS_S cbs = {};
        cbs.gw_reset_cb = on_reset;
        kora_devos_set_gw_cbs(&cbs);
        fx::set_nw_status(GW_NW_STAT_NONE);
    }
    void TearDown() override
    {
        fx::set_nw_status(GW_NW_STAT_NONE);
        kora_svc_devos_auto_recover_off();
        DevosFixture::TearDown();
    }
    // An activated gateway with a schema, started.
    void start_activated()
    {
        store_activated();
        GW_DESC_IF_S d;
        ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
        put(d.s_id, "sch01");
        ASSERT_EQ(wd_gw_desc_if_write(&d), 0);
        ASSERT_EQ(wd_gw_schema_write("sch01", "[{\"id\":1,\"type\":\"obj\",\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]"), 0);
        kora_svc_devos_init_param p = product();
        ASSERT_EQ(kora_svc_devos_init(&p), 0);
        drain();
        ASSERT_EQ(kora_svc_devos_get_state(), 3);
        Events::get().clear();
    }
    GW_WORK_STAT_MAG_S stored_wsm()
    {
        GW_WORK_STAT_MAG_S w;
        memset(&w, 0x5a, sizeof w);
        EXPECT_EQ(wd_gw_wsm_read(&w), 0);
        return w;
    }
    int cmd(const char *json)
    {
        cJSON *root = cJSON_Parse(json);
        int rt = kora_devos_mqc_reset(root);
        cJSON_Delete(root);
        drain();
        return rt;
    }
};

TEST_F(Reset, CloudResetFactoryClearsTheRecordsWithoutCallingTheCloud)
{
    start_activated();
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    ASSERT_EQ(cmd("{\"reqType\":\"x\",\"data\":{\"type\":\"RESET_FACTORY\"}}"), 0);
    EXPECT_EQ(cloud().disconnects, 1);
    EXPECT_EQ(cloud().gw_reset_calls, 0);
    EXPECT_EQ(Events::get().seen(), (std::vector<std::string>{"dev.reset:3", "dev.reset.gw:3"}));
    EXPECT_EQ(g_reset_cb, std::vector<int>{3});
    EXPECT_GE(cloud().timers_cleared, 1);
    restart_store();
    GW_WORK_STAT_MAG_S w = stored_wsm();
    EXPECT_EQ(w.stat, 0);
    EXPECT_STREQ(w.token, "");
    EXPECT_STREQ(w.region, "");
    char *schema = nullptr;
    EXPECT_EQ(wd_gw_schema_read("sch01", &schema), -6);
    EXPECT_EQ(stored("last_reset_info_new"), std::string("{\"region\":\"EU\",\"type\":3}") + '\0');
    EXPECT_EQ(stored("gw_reset_pend"), "");

    // After the restart the gateway waits for network configuration and pairing.
    restart_state();
    kora_svc_devos_init_param p = product();
    ASSERT_EQ(kora_svc_devos_init(&p), 0);
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 1);
    EXPECT_EQ(cloud().mqc_starts, 1); // the one of the first start only
}

TEST_F(Reset, CloudCommandWithoutTypeUnbinds)
{
    start_activated();
    ASSERT_EQ(cmd("{\"data\":{}}"), 0);
    EXPECT_EQ(Events::get().seen(), (std::vector<std::string>{"dev.reset:1", "dev.reset.gw:1"}));
    restart_store();
    GW_WORK_STAT_MAG_S w = stored_wsm();
    EXPECT_EQ(w.stat, 1);
    char *schema = nullptr;
    ASSERT_EQ(wd_gw_schema_read("sch01", &schema), 0); // an unbind keeps the schema
    pal_free(schema);
}

TEST_F(Reset, LocalResetTellsTheCloudOnlyWhenOnline)
{
    struct {
        int nw;
        int cloud_calls;
    } cases[] = {{GW_NW_STAT_CLOUD, 1}, {GW_NW_STAT_LAN, 0}, {GW_NW_STAT_NONE, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nw);
        restart_state();
        ASSERT_EQ(wd_common_format(), 0);
        reset_cloud();
        start_activated();
        fx::set_nw_status(c.nw);
        GW_RESET_S r = {0, 0};
        ASSERT_EQ(gw_unregister(&r), 0);
        drain();
        EXPECT_EQ(cloud().gw_reset_calls, c.cloud_calls);
        EXPECT_EQ(stored("last_reset_info_new"), std::string("{\"region\":\"EU\",\"type\":0}") + '\0');
        char region[3] = "";
        EXPECT_EQ(kora_devos_last_reset_info_read(region), 0);
        EXPECT_STREQ(region, "EU");
    }
}

// What an online local reset tells the cloud, in iot_httpc_gw_reset's terms: 0 for a reset to
// factory ({"resetFactory":true}: the cloud forgets every sub-device, as for its own reset order),
// 1 for an unbind.
TEST_F(Reset, LocalResetTellsTheCloudItsKind)
{
    static std::vector<int> kinds;
    struct {
        int (*reset)(const GW_RESET_S *);
        int kind;
    } cases[] = {{gw_unregister, 0}, {gw_unactive, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        restart_state();
        ASSERT_EQ(wd_common_format(), 0);
        reset_cloud();
        KORA_DEVOS_EXT_OPS_S o = cloud_ops();
        kinds.clear();
        o.gw_reset = [](int kind) {
            kinds.push_back(kind);
            return 0;
        };
        kora_devos_set_ext_ops(&o);
        start_activated();
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        GW_RESET_S r = {0, 0};
        ASSERT_EQ(c.reset(&r), 0);
        drain();
        EXPECT_EQ(kinds, std::vector<int>{c.kind});
    }
}

TEST_F(Reset, LocalUnactivateWithAutoRecoveryKeepsThePairingData)
{
    KORA_DEVOS_EXT_OPS_S o = cloud_ops();
    static int quits;
    quits = 0;
    o.mqc_quit = [] { return ++quits; };
    kora_devos_set_ext_ops(&o);
    start_activated();
    ASSERT_EQ(kora_svc_devos_auto_recover_set(3, 30), 0);
    get_gw_cntl()->gw_wsm.is_auto_connect = 1;
    fx::set_nw_status(GW_NW_STAT_CLOUD);
    GW_RESET_S r = {0, 0};
    ASSERT_EQ(gw_unactive_sync(&r), 0);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(cloud().gw_reset_calls, 0);
    GW_WORK_STAT_MAG_S w = stored_wsm();
    EXPECT_EQ(w.stat, 1);
    EXPECT_STREQ(w.token, "tok12345");
    EXPECT_STREQ(w.reg_key, "rk01");
    EXPECT_EQ(w.is_auto_connect, 0);
}

TEST_F(Reset, LastResetRecordKeepsTheFirstRegionAndBecomesFactory)
{
    struct {
        const char *before; // null: none stored
        const char *region;
        int type;
        const char *after; // null: none stored
    } cases[] = {
        {nullptr, "EU", 2, "{\"region\":\"EU\",\"type\":2}"},
        {nullptr, "", 0, nullptr},
        {"{\"region\":\"US\",\"type\":2}", "EU", 0, "{\"region\":\"US\",\"type\":0}"},
        {"{\"region\":\"US\",\"type\":0}", "EU", 2, "{\"region\":\"US\",\"type\":0}"},
        {"{\"region\":\"US\"}", "EU", 1, "{\"region\":\"EU\",\"type\":1}"},
        {"not json", "EU", 3, "{\"region\":\"EU\",\"type\":3}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.before ? c.before : "none");
        kora_devos_last_reset_info_delete();
        if (c.before) {
            ASSERT_EQ(wd_common_write("last_reset_info_new", (const uint8_t *)c.before, strlen(c.before) + 1), 0);
        }
        put(get_gw_cntl()->gw_wsm.region, c.region);
        kora_devos_last_reset_info_write(c.type);
        EXPECT_EQ(stored("last_reset_info_new"), c.after ? std::string(c.after) + '\0' : std::string());
    }
    char region[3] = "zz";
    ASSERT_EQ(wd_common_write("last_reset_info_new", (const uint8_t *)"{\"type\":0}", 11), 0);
    EXPECT_EQ(kora_devos_last_reset_info_read(region), -2);
    kora_devos_last_reset_info_delete();
    EXPECT_EQ(kora_devos_last_reset_info_read(region), -6);
    EXPECT_STREQ(region, "zz");
}

// A restart between the first stored change of a reset and its end: the next start finishes it.
TEST_F(Reset, InterruptedResetIsFinishedByTheNextStart)
{
    store_activated();
    const char pend[] = "3,0";
    ASSERT_EQ(wd_common_write("gw_reset_pend", (const uint8_t *)pend, sizeof pend), 0);
    restart_store();
    kora_svc_devos_init_param p = product();
    ASSERT_EQ(kora_svc_devos_init(&p), 0);
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 1);
    EXPECT_EQ(cloud().mqc_starts, 0);
    EXPECT_EQ(Events::get().count("dev.reset:3"), 1);
    EXPECT_EQ(stored("gw_reset_pend"), "");
    GW_WORK_STAT_MAG_S w = stored_wsm();
    EXPECT_EQ(w.stat, 0);
    EXPECT_STREQ(w.token, "");
}

TEST_F(Reset, RequestsCheckTheirArgument)
{
    EXPECT_EQ(gw_unregister(nullptr), -2);
    EXPECT_EQ(gw_unactive(nullptr), -2);
    EXPECT_EQ(gw_unactive_sync(nullptr), -2);
}

} // namespace

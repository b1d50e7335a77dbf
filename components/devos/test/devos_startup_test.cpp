// Start-up of the device OS against the real key-value store: the start cases, the activation
// (token and meta), its retries on the driven clock, and the state setter.
#include "devos_test_util.h"

#include "kora_devos_reset.h"

#include <cjson/cJSON.h>

using namespace devos_test;

namespace {

// Subscribes the event recorder to the names the cases count. The eight names take callback slots
// 0 to 7 of the twelve that Events::cb_for offers.
struct Watch : ::testing::Environment {
    void SetUp() override
    {
        for (const char *e : {"dev.init", "dev.run", "dev.reset", "dev.reset.gw", "devos.stat.chg", "link.activate",
                              "activate.post", "dev.recover.db"})
            Events::get().watch(e);
    }
};
// Google Test sets environments up in the order they are registered, so Env has the runtime
// running before Watch subscribes to its events. Both registrations stay in this file in this
// order, because initialisation follows the order of definition only within one file. Google Test
// owns and deletes both objects.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);
const auto *g_watch = ::testing::AddGlobalTestEnvironment(new Watch);

// Activation answer shared by the cases. Both keys have 16 characters, the longest secKey these
// tests see accepted; "dstIntervals" is a JSON array here but is expected back from the store as
// text, and "capability" comes back as cloud_cap 5.
const char *k_answer = "{\"secKey\":\"S0123456789abcde\",\"localKey\":\"L0123456789abcde\",\"devId\":\"devNEW01\","
                       "\"schemaId\":\"\",\"stdTimeZone\":\"+08:00\",\"dstIntervals\":[[100,200]],\"capability\":5}";

class Startup : public DevosFixture {
protected:
    // Returns the result of the init only after both work queues have run, so a case can check
    // state, events and doubles directly afterwards.
    int start(const kora_svc_devos_init_param &p)
    {
        int rt = kora_svc_devos_init(&p);
        drain();
        return rt;
    }
};

// What the store holds before the start. AI_MISSING and AI_DAMAGED keep the activated working
// state and spoil only "gw_ai"; AI_DAMAGED_UNACTIVE sets the working state back to 0 as well.
enum StartSetup { EMPTY, ACTIVATED, AI_MISSING, AI_DAMAGED, AI_DAMAGED_UNACTIVE, FW_KEY_CHANGED, FW_KEY_CASE };

TEST_F(Startup, StartCases)
{
    struct {
        const char *name;
        StartSetup setup;
        int state;     // device OS state after start
        int mqc;       // cloud sessions started
        int resets;    // "dev.reset" of the factory path
        int wsm_stat;  // activation state stored afterwards
        bool ai_same;  // "gw_ai" byte for byte as before
        int link_arg;  // argument of the network links' init (-1: not called)
    } cases[] = {
        {"empty store: factory path", EMPTY, 1, 0, 1, 0, false, 7},
        {"activated record: cloud session", ACTIVATED, 3, 1, 0, 2, true, 1},
        {"gw_ai missing: restore keeps the working state", AI_MISSING, 0, 0, 0, 2, true, 1},
        {"gw_ai unreadable: kept, restore", AI_DAMAGED, 0, 0, 0, 2, true, 1},
        {"gw_ai unreadable, not activated: kept", AI_DAMAGED_UNACTIVE, 1, 0, 1, 0, true, 7},
        {"firmware key changed: factory path", FW_KEY_CHANGED, 1, 0, 1, 0, true, 7},
        {"firmware key differs in case only", FW_KEY_CASE, 3, 1, 0, 2, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The state in memory goes first, with its queued work drained, and then the store is
        // formatted. In the other order, work left from the previous case could still write into
        // the emptied store.
        restart_state();
        ASSERT_EQ(wd_common_format(), 0);
        reset_cloud();
        cloud().restore_rt = -1; // the restore call fails: what is stored stays
        kora_svc_devos_init_param p = product();
        switch (c.setup) {
        case EMPTY:
            break;
        case ACTIVATED:
        case FW_KEY_CASE:
            store_activated();
            // store_activated() keeps "keyAbc", so this differs in case alone and has to count as
            // the same key: the row expects state 3 and no reset.
            if (c.setup == FW_KEY_CASE)
                p.firmware_key = "KEYABC";
            break;
        case AI_MISSING:
            store_activated(false);
            break;
        case AI_DAMAGED:
        case AI_DAMAGED_UNACTIVE: {
            store_activated(false);
            // JSON cut off in the middle of a member name, so the record exists but cannot be
            // parsed. sizeof writes the terminator along with it.
            const char junk[] = "{\"key\":\"seckey01\",\"lck";
            ASSERT_EQ(wd_common_write("gw_ai", (const uint8_t *)junk, sizeof junk), 0);
            if (c.setup == AI_DAMAGED_UNACTIVE) {
                // Overwrites the working state that store_activated() has just written with stat
                // 2. The descriptor record stays, so only the activation is taken back.
                GW_WORK_STAT_MAG_S w = {};
                ASSERT_EQ(wd_gw_wsm_write(&w), 0);
            }
            break;
        }
        case FW_KEY_CHANGED:
            store_activated();
            p.firmware_key = "otherKey";
            break;
        }
        // Snapshot after the setup and before the start. With "gw_ai" missing it is the empty
        // string, so the later comparison then proves that the start did not write such a record.
        std::string ai_before = stored("gw_ai");
        // Closing and reopening makes the start read what was really persisted. The recorders are
        // cleared after that, so the counts below cover this one start and not the setup or the
        // previous case.
        restart_store();
        Events::get().clear();
        Log::get().clear();
        ASSERT_EQ(start(p), 0);
        EXPECT_EQ(kora_svc_devos_get_state(), c.state);
        EXPECT_EQ(cloud().mqc_starts, c.mqc);
        // The part after the colon is the event's integer data, so resets published with another
        // value are not counted here.
        EXPECT_EQ(Events::get().count("dev.reset:4"), c.resets);
        EXPECT_EQ(Events::get().count("dev.init"), 1);
        EXPECT_EQ(cloud().upgrade_inits, 1); // the upgrade service, before "dev.init"
        EXPECT_TRUE(cloud().upgrade_init_before_dev_init);
        EXPECT_EQ(cloud().linkage_init_arg, c.link_arg);
        // Reopened once more, so that the checks below see what the start persisted and not what
        // the open store still had in memory.
        restart_store();
        GW_WORK_STAT_MAG_S w;
        ASSERT_EQ(wd_gw_wsm_read(&w), 0);
        EXPECT_EQ(w.stat, c.wsm_stat);
        if (c.ai_same) {
            EXPECT_EQ(stored("gw_ai"), ai_before);
        }
        // A record that is present but unreadable has to leave a trace in the log. It may be read
        // more than once during a start, hence at least one line and not exactly one.
        if (c.setup == AI_DAMAGED || c.setup == AI_DAMAGED_UNACTIVE) {
            EXPECT_GE(Log::get().count("actv read err"), 1);
        }
        if (c.state == 3) {
            EXPECT_EQ(Events::get().count("dev.run"), 1);
        }
        if (c.state == 1) {
            // A gateway that is not activated has nothing to restore: its first activation is a
            // plain one.
            EXPECT_EQ(get_gw_cntl()->data_lost, 0);
        }
        // The descriptor has to name the product in every row. For the empty store it can only
        // come from the start parameters, as nothing was stored beforehand.
        GW_DESC_IF_S d;
        ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
        EXPECT_STREQ(d.pid, "pid1234");
    }
}

TEST_F(Startup, BadParametersEndTheStartBeforeAnythingIsRead)
{
    // One entry more than the accepted maximum of 10, all with valid versions, so that the row
    // with 11 attachments fails on the count and not on a version.
    GW_ATTACH_ATTR_S attrs[11] = {};
    for (auto &a : attrs)
        put(a.ver, "1.0.0");
    struct {
        const char *sw;
        const char *pid;
        uint32_t n;
        int rt;
    } cases[] = {
        {"1.2.3", nullptr, 0, -2}, {nullptr, "p", 0, -2}, {"abc", "p", 0, -2}, {"1.2.3", "p", 11, -2},
    };
    for (const auto &c : cases) {
        kora_svc_devos_init_param p = product();
        p.sw_ver = c.sw;
        p.product_id = c.pid;
        p.attr_num = c.n;
        p.attrs = attrs;
        EXPECT_EQ(kora_svc_devos_init(&p), c.rt);
    }
    // The refused starts must not have left a descriptor record. stored() gives the empty string
    // for a key that cannot be read.
    EXPECT_EQ(stored("gw_di"), "");
    // Now the count of 10 is allowed and entry 3 is the bad one. The index in the log line shows
    // that the refusal came from the version check, not from the count check that gives the same
    // -2.
    put(attrs[3].ver, "x.y");
    kora_svc_devos_init_param p = product();
    p.attr_num = 10;
    p.attrs = attrs;
    EXPECT_EQ(kora_svc_devos_init(&p), -2);
    EXPECT_EQ(Log::get().count("attach version invalid[3]"), 1);
}

// On an empty store the start ends in state 1, so setting 1 again is the repeated state. 5 lies
// just above the range, and 4 is the highest state still accepted.
TEST_F(Startup, StateSetterRefusesTheSameStateAndStatesAbove4)
{
    kora_svc_devos_init_param p = product();
    ASSERT_EQ(start(p), 0);
    ASSERT_EQ(kora_svc_devos_get_state(), 1);
    EXPECT_EQ(kora_svc_devos_set_state(1), -2);
    EXPECT_EQ(kora_svc_devos_set_state(5), -2);
    EXPECT_EQ(kora_svc_devos_set_state(4), 0);
}

// Starts each case from a running, not activated device OS in state 1. The cases then feed an
// activation through the token bind or the link manager and follow it through the doubles in
// cloud().
class Activation : public Startup {
protected:
    void SetUp() override
    {
        Startup::SetUp();
        kora_svc_devos_init_param p = product();
        ASSERT_EQ(start(p), 0);
        ASSERT_EQ(kora_svc_devos_get_state(), 1);
        // Cleared so that the activation body, which one case compares character by character,
        // does not depend on a serial number in the control block.
        get_gw_cntl()->serial_no = nullptr;
        // Drops the events of the start, so that the counts in the cases belong to the activation
        // alone.
        Events::get().clear();
    }
    // Runs the retries one second at a time.
    void tick(int seconds)
    {
        // Single steps of 1000 ms matter: one jump over the whole time could run a retry once
        // where several are due. The drain lets the work of one second finish before the clock
        // moves again.
        for (int i = 0; i < seconds; i++) {
            advance(1000);
            drain();
        }
    }
};

// The direct session hands region, token and a 4-byte env field that holds "pro" and its
// terminator: 13 characters of text activate as well; fewer than region and token do not.
TEST_F(Activation, DirectSessionRecordWithAShortEnvActivatesAndATruncatedTokenDoesNot)
{
    cloud().answer = k_answer;
    // Eight characters, while region (2) and token (8) need ten. The refusal shows in its effect:
    // after two more seconds nothing has been posted and the state is still 1.
    kora_devos_user_token_bind("EUAbCdEf");
    drain();
    tick(2);
    EXPECT_TRUE(cloud().posts.empty());
    EXPECT_EQ(kora_svc_devos_get_state(), 1);

    // 2 characters of region, 8 of token and the 3 of "pro" make the 13. The post must carry the
    // token without its region, and the stored working state receives "EU" and "pro".
    ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhpro"), 0);
    ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
    drain();
    ASSERT_EQ(cloud().posts.size(), 1u);
    EXPECT_NE(cloud().posts[0].find("{\"token\":\"AbCdEfGh\","), std::string::npos);
    restart_store();
    GW_WORK_STAT_MAG_S w;
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_STREQ(w.region, "EU");
    EXPECT_STREQ(w.reg_key, "pro");
}

TEST_F(Activation, TokenBindSendsTheBodyStoresTheRecordAndStartsTheCloud)
{
    cloud().answer = k_answer;
    // A full record of 14 characters: region "EU", token "AbCdEfGh" and the four characters
    // "rk01", which come back below as reg_key.
    ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhrk01"), 0);
    ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
    drain();
    ASSERT_EQ(cloud().posts.size(), 1u);
    // The whole text is compared, so the order of the members and the escaping count too.
    // "options" is a string that itself holds JSON, which is why its quotes are escaped twice in
    // this literal.
    const std::string expect =
        "kora.device.active 4.4 {\"token\":\"AbCdEfGh\",\"softVer\":\"1.2.3\",\"productKey\":\"pid1234\","
        "\"protocolVer\":\"2.3\",\"baselineVer\":\"40.00\",\"productKeyStr\":\"keyAbc\","
        "\"devAttribute\":71,\"cadVer\":\"1.0.5\",\"cdVer\":\"1.0.0\",\"options\":\"{\\\"isFK\\\":false,"
        "\\\"otaChannel\\\":0,\\\"sdkFullVer\\\":\\\"koraos-gw-integrated_3.11.2_ssd201_eth-wifi-ble-gw-devrpl_0.0.8\\\"}\"}";
    EXPECT_EQ(cloud().posts[0], expect);
    EXPECT_EQ(cloud().mqc_starts, 1);
    EXPECT_EQ(Events::get().count("link.activate:1"), 1);
    EXPECT_EQ(Events::get().count("dev.run"), 1);
    // The token is a credential and must not show up in any captured log line, although logging
    // runs at debug level.
    EXPECT_EQ(Log::get().all().find("AbCdEfGh"), std::string::npos);
    // From here on the records are read from a reopened store, so the activation must have
    // persisted them and not just have filled the control block.
    restart_store();
    GW_ACTV_IF_S a;
    ASSERT_EQ(wd_gw_actv_if_read(&a), 0);
    EXPECT_STREQ(a.key, "S0123456789abcde");
    EXPECT_STREQ(a.lckey, "L0123456789abcde");
    EXPECT_STREQ(a.time_z, "+08:00");
    EXPECT_STREQ(a.s_time_z, "[[100,200]]");
    EXPECT_EQ(a.cloud_cap, 5);
    GW_WORK_STAT_MAG_S w;
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_EQ(w.stat, 2);
    EXPECT_STREQ(w.region, "EU");
    EXPECT_STREQ(w.reg_key, "rk01");
    GW_DESC_IF_S d;
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_STREQ(d.id, "devNEW01");
}

TEST_F(Activation, AfterAFactoryResetTheBodyNamesTheRegion)
{
    // The region "US" differs from the "EU" of the token on purpose: "deployRegion" in the body
    // can then only have come from this record.
    const char rec[] = "{\"region\":\"US\",\"type\":0}";
    ASSERT_EQ(wd_common_write("last_reset_info_new", (const uint8_t *)rec, sizeof rec), 0);
    cloud().answer = k_answer;
    ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhrk01"), 0);
    ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
    ASSERT_EQ(cloud().posts.size(), 1u);
    EXPECT_NE(cloud().posts[0].find(",\\\"resetFactory\\\":true,\\\"deployRegion\\\":\\\"US\\\"}\"}"),
              std::string::npos)
        << cloud().posts[0];
    // The answer was parsed: the record is gone.
    EXPECT_EQ(stored("last_reset_info_new"), "");
}

// The body decoded: "options" is the JSON text of one object holding the attribute list, "udf" as an
// object; "modules" the text of the attachments' array, absent without attachments.
TEST_F(Activation, TheBodyDecodesToTheActivationObject)
{
    struct {
        const char *name;
        uint32_t attachments;
        const char *modules; // decoded, or null for none
    } cases[] = {
        {"no attachments: no modules", 0, nullptr},
        {"two attachments", 2,
         "[{\"otaChannel\":9,\"softVer\":\"1.0.1\",\"md5\":\"m5\",\"online\":true},"
         "{\"otaChannel\":3,\"softVer\":\"2.0\",\"online\":true}]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row runs its own init and uninit on top of the fixture's start, so that attributes
        // and posts of one row cannot reach the next.
        restart_state();
        reset_cloud();
        cloud().answer = k_answer;
        kora_svc_devos_init_param p = product();
        ASSERT_EQ(kora_svc_devos_init(&p), 0);
        drain();
        // The attachments go straight into the control block and bypass the start parameters. Both
        // entries are filled in either row, so attr_num alone decides whether "modules" is sent.
        GW_DESC_IF_S *di = &get_gw_cntl()->gw_if;
        di->attr_num = c.attachments;
        di->attr[0] = {9, "1.0.1", "m5"};
        // The empty md5 has to leave the "md5" member out altogether, as the expected text for
        // otaChannel 3 shows.
        di->attr[1] = {3, "2.0", ""};
        ASSERT_EQ(kora_devos_set_udf_info("{\"k\":\"v\"}"), 0);
        // The fragment carries escaped quotes because it is put into "options" as it stands, and
        // that is a string inside the body. Decoding the body once turns it into "gwCapability":8.
        // The udf text above is passed as plain JSON instead.
        ASSERT_EQ(kora_devos_active_attr_append("\\\"gwCapability\\\":8"), 0);
        ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhrk01"), 0);
        ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
        ASSERT_EQ(cloud().posts.size(), 1u);
        const std::string &post = cloud().posts[0];
        ASSERT_EQ(post.rfind("kora.device.active 4.4 ", 0), 0u);
        // The double records "api ver body" in one string, so the prefix checked above is skipped
        // to reach the JSON. The body is parsed once, and the string in "options" a second time.
        cJSON *body = cJSON_Parse(post.c_str() + strlen("kora.device.active 4.4 "));
        ASSERT_NE(body, nullptr) << post;
        cJSON *opts_text = cJSON_GetObjectItem(body, "options");
        ASSERT_TRUE(cJSON_IsString(opts_text));
        cJSON *opts = cJSON_Parse(opts_text->valuestring);
        ASSERT_NE(opts, nullptr) << opts_text->valuestring;
        cJSON *want = cJSON_Parse("{\"isFK\":false,\"otaChannel\":0,\"sdkFullVer\":"
                                  "\"koraos-gw-integrated_3.11.2_ssd201_eth-wifi-ble-gw-devrpl_0.0.8\","
                                  "\"udf\":{\"k\":\"v\"},\"gwCapability\":8}");
        // cJSON_Compare ignores the order of object members but keeps that of array elements. The
        // final 1 makes the names case sensitive.
        EXPECT_TRUE(cJSON_Compare(opts, want, 1)) << opts_text->valuestring;
        cJSON *mods = cJSON_GetObjectItem(body, "modules");
        if (!c.modules) {
            EXPECT_EQ(mods, nullptr);
        } else {
            ASSERT_TRUE(cJSON_IsString(mods));
            cJSON *got = cJSON_Parse(mods->valuestring);
            cJSON *want_mods = cJSON_Parse(c.modules);
            EXPECT_TRUE(cJSON_Compare(got, want_mods, 1)) << mods->valuestring;
            cJSON_Delete(got);
            cJSON_Delete(want_mods);
        }
        // The applied answer frees the attribute list.
        EXPECT_EQ(kora_devos_active_attr_get(), nullptr);
        cJSON_Delete(want);
        cJSON_Delete(opts);
        cJSON_Delete(body);
        kora_devos_set_udf_info(nullptr);
        di->attr_num = 0;
        kora_svc_devos_uninit();
        drain();
    }
}

// Without the cloud HTTP services' activation call the step fails and retries like a refusal.
TEST_F(Activation, AnEmptyActivationSlotFailsTheStep)
{
    KORA_DEVOS_EXT_OPS_S o = cloud_ops();
    o.gw_active = nullptr;
    kora_devos_set_ext_ops(&o);
    netmgr_link_activate_req req = {0, 0, "EUAbCdEfGhrk01", 14, 0, 2};
    ASSERT_EQ(netmgr_linkage_activate(nullptr, &req), 0);
    drain();
    // Three seconds outlast the count of 2, so the checks below also show that no third try
    // follows.
    tick(3);
    EXPECT_EQ(Log::get().count("gw_active err:-4"), 2);
    EXPECT_EQ(Events::get().count("link.activate:3"), 1);
    EXPECT_EQ(kora_svc_devos_get_state(), 2);
}

TEST_F(Activation, RefusedTokenRetriesOnceASecondUpToTheCount)
{
    // The double records a post before it returns post_rt, so the number of posts is the number of
    // tries, refused ones included.
    cloud().post_rt = -1;
    // The 14 is the length of the text and the last member the number of tries. With 3 the first
    // try runs at once and the others after one second each; then stage 3 is published and further
    // seconds add nothing.
    netmgr_link_activate_req req = {0, 0, "EUAbCdEfGhrk01", 14, 0, 3};
    ASSERT_EQ(netmgr_linkage_activate(nullptr, &req), 0);
    drain();
    EXPECT_EQ(kora_svc_devos_get_state(), 2);
    EXPECT_EQ(cloud().posts.size(), 1u);
    tick(1);
    EXPECT_EQ(cloud().posts.size(), 2u);
    tick(1);
    EXPECT_EQ(cloud().posts.size(), 3u);
    EXPECT_EQ(Events::get().count("link.activate:3"), 1);
    tick(3);
    EXPECT_EQ(cloud().posts.size(), 3u);
    EXPECT_EQ(kora_svc_devos_get_state(), 2);
}

TEST_F(Activation, UnreachableCloudTimesOutOnTheEndpointStep)
{
    // The endpoint lookup comes before the post, so with the lookup failing no post may appear.
    // The end is published as stage 2, where a refused post gives stage 3.
    cloud().dns_rt = -1;
    netmgr_link_activate_req req = {0, 0, "EUAbCdEfGhrk01", 14, 0, 10};
    ASSERT_EQ(netmgr_linkage_activate(nullptr, &req), 0);
    drain();
    // Two seconds more than the ten tries need, so that an eleventh lookup would be noticed.
    tick(12);
    EXPECT_EQ(cloud().dns_calls, 10);
    EXPECT_EQ(Events::get().count("link.activate:2"), 1);
    EXPECT_EQ(cloud().posts.size(), 0u);
}

TEST_F(Activation, LinkDownWaitsWithoutUsingTheCount)
{
    // Both link queries of the doubles now report the link as down.
    cloud().net = 0;
    cloud().answer = k_answer;
    netmgr_link_activate_req req = {0, 0, "EUAbCdEfGhrk01", 14, 0, 2};
    ASSERT_EQ(netmgr_linkage_activate(nullptr, &req), 0);
    drain();
    // The event says the link is up while the doubles still deny it. The activation has to go by
    // the query, so no lookup may follow.
    qx_publish_event(EVENT_LINK_UP, nullptr);
    drain();
    // Five seconds are more than the count of 2. Had waiting used up tries, the activation could
    // no longer succeed once the link is back.
    tick(5);
    EXPECT_EQ(cloud().dns_calls, 0);
    cloud().net = 1;
    tick(1);
    ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
}

TEST_F(Activation, AlreadyBoundEndsWithoutResult)
{
    // This code ends the activation for good: it is noted in the extended state, no failure stage
    // 4 is published and, unlike after a plain refusal, no second post follows.
    cloud().post_rt = OPRT_DEVICE_ALREADY_BIND;
    ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhrk01"), 0);
    drain();
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_STAT_ALREADY_BIND);
    EXPECT_EQ(kora_svc_devos_activate_is_running(), 0);
    tick(3);
    EXPECT_EQ(cloud().posts.size(), 1u);
    EXPECT_EQ(Events::get().count("link.activate:4"), 0);
}

TEST_F(Activation, AnswerWithoutLocalKeyOrWithAnOversizeKeyFails)
{
    // This secKey has 17 characters, one more than the key in k_answer.
    cloud().answer = "{\"secKey\":\"S0123456789abcdef\",\"localKey\":\"L\",\"devId\":\"d\"}";
    ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhrk01"), 0);
    ASSERT_TRUE(wait_for([] { return Events::get().count("link.activate:4") == 1; }));
    // Searches for the first 16 characters only, which catches a key stored whole as well as one
    // cut to fit.
    EXPECT_EQ(stored("gw_ai").find("S0123456789abcde"), std::string::npos);
    // Without this the stage 4 event of the first answer would satisfy the next wait at once.
    Events::get().clear();
    cloud().answer = "{\"secKey\":\"S\",\"devId\":\"d\"}";
    ASSERT_EQ(kora_devos_user_token_bind("EUAbCdEfGhrk01"), 0);
    ASSERT_TRUE(wait_for([] { return Events::get().count("link.activate:4") == 1; }));
    EXPECT_EQ(kora_svc_devos_get_state(), 2);
}

TEST_F(Activation, MetaAnswerAppliedThenConfirmed)
{
    KORA_DEVOS_EXT_OPS_S o = cloud_ops();
    static int confirms;
    // The lambda becomes a plain function pointer and cannot capture, so the counter is static. It
    // is set back here because a repeated run in the same process would find the old value.
    confirms = 0;
    // The first confirmation fails and the second succeeds, so state 3 is reached only if the
    // confirmation is retried.
    o.dm_wifi_enable = [] { return ++confirms >= 2 ? 0 : -1; };
    kora_devos_set_ext_ops(&o);
    // The 1 in second place selects the meta way: the request carries the answer itself instead of
    // a token. Applying it leads to activation state 4 and not yet to state 3.
    netmgr_link_activate_req req = {0, 1, k_answer, (uint32_t)strlen(k_answer), 0, 5};
    ASSERT_EQ(netmgr_linkage_activate(nullptr, &req), 0);
    drain();
    EXPECT_EQ(get_gw_active_stat(), 4);
    EXPECT_EQ(kora_svc_devos_get_state(), 2);
    // The confirmation follows once a link asks for it.
    netmgr_link_activate_req confirm = {0, 1, nullptr, 0, 0, 5};
    // A meta request without data asks for the confirmation alone. Its first call fails at once
    // and the second, one tick later, brings state 3.
    ASSERT_EQ(netmgr_linkage_activate(nullptr, &confirm), 0);
    drain();
    tick(1);
    ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
    EXPECT_EQ(get_gw_active_stat(), 2);
    EXPECT_EQ(confirms, 2);
}

// Calls the switch directly. 255 in the first member is the stop request and 255 in the second the
// third cloud, which is accepted and logged; a null request and the unknown value 7 give -2.
TEST_F(Activation, StopAndThirdCloudRequests)
{
    netmgr_link_activate_evt stop = {255, 0, nullptr, 0, 0, 0};
    EXPECT_EQ(kora_svc_devos_activate_switch(&stop), 0);
    netmgr_link_activate_evt third = {0, 255, nullptr, 0, 0, 0};
    EXPECT_EQ(kora_svc_devos_activate_switch(&third), 0);
    EXPECT_EQ(Log::get().count("3rd cloud"), 1);
    EXPECT_EQ(kora_svc_devos_activate_switch(nullptr), -2);
    netmgr_link_activate_evt other = {7, 0, nullptr, 0, 0, 0};
    EXPECT_EQ(kora_svc_devos_activate_switch(&other), -2);
}

TEST_F(Startup, ActivatedGatewayWithLostRecordRestoresFromTheCloud)
{
    store_activated(false);
    restart_store();
    // SetUp leaves the restore failing, so this case has to allow it and supply an answer before
    // the start asks for it.
    cloud().restore_rt = 0;
    cloud().restore_answer = k_answer;
    kora_svc_devos_init_param p = product();
    ASSERT_EQ(start(p), 0);
    ASSERT_TRUE(wait_for([] { return kora_svc_devos_get_state() == 3; }));
    drain();
    EXPECT_EQ(Events::get().count("dev.recover.db"), 1);
    EXPECT_EQ(get_gw_cntl()->data_lost, 0);
    EXPECT_EQ(cloud().posts.size(), 0u); // no new activation: the records came back
    GW_ACTV_IF_S a;
    ASSERT_EQ(wd_gw_actv_if_read(&a), 0);
    EXPECT_STREQ(a.key, "S0123456789abcde");
    GW_WORK_STAT_MAG_S w;
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    // The answer holds no token, so this value must have survived from the stored working state:
    // the restore renews the lost record and leaves the rest.
    EXPECT_STREQ(w.token, "tok12345");
}

} // namespace

namespace {

// The rows build on each other, as only the first formats the store. A new key together with a new
// version sets the stride, whereas StartCases changes the key under the stored version 1.2.3 and
// gets the factory path.
TEST_F(Startup, FirmwareUpgradeThatChangesTheKeyActivatesAgainUnderTheNewProduct)
{
    struct {
        const char *sw;
        const char *fw_key;
        const char *stride;
        int state;
    } cases[] = {
        {"1.2.4", "keyAbc", "0", 3}, // same product: no stride
        {"1.2.5", "keyNew", "1", 2}, // new key: stride, a new activation instead of state 3
        {"1.2.5", "keyNew", "1", 2}, // the stride survives the restart
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sw) + " " + c.fw_key);
        restart_state();
        // Compares addresses to find the first row, which works because c is a reference into the
        // array and not a copy.
        if (&c == &cases[0]) {
            ASSERT_EQ(wd_common_format(), 0);
            store_activated();
        }
        restart_store();
        reset_cloud();
        kora_svc_devos_init_param p = product(c.fw_key);
        p.sw_ver = c.sw;
        ASSERT_EQ(start(p), 0);
        // The record is stored with its terminator, so "1" reads back as two bytes and the
        // expected string needs the extra zero.
        EXPECT_EQ(stored("is_stride"), std::string(c.stride) + '\0');
        EXPECT_EQ(kora_svc_devos_get_state(), c.state);
    }
    // The activation call asks for the kept product's keys.
    EXPECT_EQ(get_gw_cntl()->is_stride, 1);
    const char *keys = kora_devos_stride_get_keys();
    ASSERT_NE(keys, nullptr);
    // The firmware key starts 17 bytes into the returned buffer, so the text at its beginning is
    // not the one compared here.
    EXPECT_STREQ(keys + 17, "keyNew");
}

} // namespace

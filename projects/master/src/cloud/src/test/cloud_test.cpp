/*
 * Exercises the cloud adapter in-process, without a cloud connection. env() builds the temporary
 * root, the two data centres, the message queue and the adapter once, and the tests share them, so
 * a test that changes a flag, a switch or the queue puts it back or sets its own start state.
 * Messages enter either directly through handle() or through the task with stTask_post_msg and
 * stTask_run. Effects are read back from the data centres, the System V queue, the captured
 * Bonjour messages and files under the root. The download tests feed the upgrade callbacks by hand
 * through a registered hook.
 */
#include "cloud.h"

#include "data_center.h"
#include "dev_cntl.h"
#include "kora_app_config.h"
#include "kora_iot_com_api.h"
#include "kora_gw_base_event.h"
#include "nubra_md.h"
#include "quarn_ipc.h"
#include "scene_linkage_storage.h"
#include "stTask.h"
#include "test_fixtures.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// One board root, the data centres, the System V queue and the adapter for the whole binary.
struct Env {
    fx::TempRoot *root;
    // Two stores on separate files: dc holds the "switch" table, dc_cfg the "cfg" table with the
    // work mode and the activation and download flags.
    app::Data_center *dc, *dc_cfg;
    app::Cloud *cloud;
    // The captured messages are owned by this list until a test deletes them and clears it.
    std::vector<cJSON *> bonjour_msgs;
};

uint32_t capture_bonjour(void *user, cJSON *msg);

// Builds the environment on first use and returns the same one afterwards, so a test can also run
// alone. It is not torn down between tests. The order matters: the configuration files must exist
// before the adapter is constructed, because its construction loads them.
Env &env()
{
    static Env *e;
    if (!e) {
        e = new Env();
        e->root = new fx::TempRoot();
        fx::write_file(e->root->at("/appconfigs/dev.cfg"), "1\n");
        fx::write_file(e->root->at("/appconfigs/config_pro.json"),
                       "{\"pid\":\"p1\",\"storage_path\":\"/customer/kora/\",\"cache_path\":\"/tmp/kc/\","
                       "\"kora\":{\"zigbee\":{\"dev_name\":\"/dev/ttyS1\"}}}");
        stTask_init();
        quarn_ipc_msgq_init();
        e->dc = new app::Data_center("/customer/hausgear/quarniot.db");
        nubra::MD::reg(e->dc, "dc");
        e->dc_cfg = new app::Data_center("/customer/hausgear/quarncfg.db");
        nubra::MD::reg(e->dc_cfg, "dc_cfg");
        // Stands in for the Bonjour task and records what the adapter posts to it. Its period of
        // 300 ms is the reason the tests advance the scheduler by 300.
        stTask_reg("protask_enableBonjour", 300, capture_bonjour, e);
        e->cloud = new app::Cloud();
        nubra::MD::reg(e->cloud, "cloud");
    }
    return *e;
}

// Keeps the message instead of freeing it, so ownership moves to the list. A call without a
// message records nothing.
uint32_t capture_bonjour(void *user, cJSON *msg)
{
    if (msg)
        static_cast<Env *>(user)->bonjour_msgs.push_back(msg);
    return 0;
}

// Calls the handler directly, so the effect is there on return and no scheduler run is needed. A
// parse failure leaves only this helper; the calling test is marked failed but goes on.
void handle(const char *json)
{
    cJSON *m = cJSON_Parse(json);
    ASSERT_NE(m, nullptr) << json;
    app::stTask_koraSdkCbRecv(env().cloud, m); // the handler owns the message
}

// Takes one message of the UI type off the queue and returns false when there is none. The copy in
// out keeps its pointers after the buffers are freed, so callers may use its plain fields and
// compare the pointers with null, but must not follow them.
bool recv_report(std::string *text, quarn_ipc_msg *out = nullptr)
{
    quarn_ipc_msg m;
    memset(&m, 0, sizeof(m));
    if (quarn_ipc_msgq_recv(&m, QUARN_IPC_MSG_TYPE_UI, 0) <= 0)
        return false;
    if (out)
        *out = m;
    // The text is taken by its length field and not up to a terminator; a message without text
    // gives an empty string.
    text->assign(m.text ? m.text : "", m.text ? (size_t)m.length : 0);
    free(m.text);
    free(m.extra);
    return true;
}

bool switch_state(const char *item)
{
    return env().dc->quarn_dbRam_read_bool("switch", item);
}

} // namespace

TEST(Cloud, ConstructionLoadsTheConfigurationAndRegistersTheTask)
{
    env();
    EXPECT_EQ(kora_app_config_is_loaded(), 1);
    EXPECT_STREQ(kora_app_config_get()->pid, "p1");
    uint32_t period = 0, countdown = 0;
    ASSERT_EQ(stTask_get_state(CLOUD_TASK_NAME, &period, &countdown), 0);
    EXPECT_EQ(period, 100u);
    // Construction alone must not create a switch timer.
    for (quarn_timer *t : env().cloud->lswitch_timer)
        EXPECT_EQ(t, nullptr);
}

TEST(Cloud, DeviceReportReachesTheQueueAsOneMessageOfType768)
{
    env();
    cJSON *m = cJSON_Parse("{\"name\":\"cloud_dev_report\",\"seq\":1,\"items_dat\":[{\"lswitch_1\":true}]}");
    // This test goes through the task to cover the posting path as well. Posting leaves m with the
    // caller, unlike handle(), where the handler takes it.
    stTask_post_msg(CLOUD_TASK_NAME, m, 0);
    cJSON_Delete(m);
    // Advances the scheduler by one full period, so the task runs and handles the posted message.
    stTask_run(CLOUD_TASK_PERIOD_MS);
    std::string text;
    quarn_ipc_msg got;
    ASSERT_TRUE(recv_report(&text, &got));
    EXPECT_EQ(got.type, 768);
    EXPECT_EQ(got.extra, nullptr);
    EXPECT_EQ(got.reserved, 0);
    // Only the name changes, from "cloud_dev_report" to "wr"; the other members keep their values
    // and their order.
    EXPECT_EQ(text, "{\"name\":\"wr\",\"seq\":1,\"items_dat\":[{\"lswitch_1\":true}]}");
    EXPECT_EQ((size_t)got.length, text.size());
    EXPECT_FALSE(recv_report(&text)); // exactly one
}

TEST(Cloud, DeviceReportOnAFullQueueIsLostWithoutALeak)
{
    env();
    int sent = 0;
    quarn_ipc_msg filler;
    memset(&filler, 0, sizeof(filler));
    filler.type = QUARN_IPC_MSG_TYPE_UI;
    // Sends empty messages until the queue refuses one. The cap of 100000 ends the loop should the
    // queue never report that it is full.
    while (quarn_ipc_msgq_send(&filler) == 0 && sent < 100000)
        sent++;
    ASSERT_GT(sent, 0);
    handle("{\"name\":\"cloud_dev_report\",\"x\":1}");
    int got = 0;
    std::string text;
    // Counts what is in the queue and also empties it, so that later tests which expect no report
    // start from an empty queue.
    while (recv_report(&text))
        got++;
    EXPECT_EQ(got, sent); // only the fillers; the report's copy was freed (the leak check sees it)
}

TEST(Cloud, LocalObjectCommandDrivesTheSwitchItems)
{
    env();
    handle("{\"name\":\"local_dev_obj_cmd\",\"items_dat\":[{\"dpid\":17,\"dpty\":0,\"dpval\":true},"
           "{\"dpid\":3,\"dpty\":0,\"dpval\":true}]}");
    // DP 17 drives lswitch_2 and DP 3 drives lswitch_3: the ids are mapped and are not the switch
    // numbers. lswitch_1 was not addressed and must stay off.
    EXPECT_TRUE(switch_state("lswitch_2"));
    EXPECT_TRUE(switch_state("lswitch_3"));
    EXPECT_FALSE(switch_state("lswitch_1"));
    // Anything but JSON true is off; unknown DP ids, countdowns and malformed entries change nothing.
    handle("{\"name\":\"local_dev_obj_cmd\",\"items_dat\":[{\"dpid\":17,\"dpty\":0,\"dpval\":1},"
           "{\"dpid\":999,\"dpty\":0,\"dpval\":true},{\"dpid\":101,\"dpty\":1,\"dpval\":30},"
           "{\"dpty\":0},\"junk\"]}");
    // The number 1 is not JSON true, so DP 17 goes off, while lswitch_3, absent from that command,
    // keeps its state.
    EXPECT_FALSE(switch_state("lswitch_2"));
    EXPECT_TRUE(switch_state("lswitch_3"));
    // An items_dat that is not an array must be survived; the stored states checked next show that
    // it altered nothing.
    handle("{\"name\":\"local_dev_obj_cmd\",\"items_dat\":7}");
    // Stored: a fresh instance reads the states back.
    app::Data_center fresh("/customer/hausgear/quarniot.db");
    EXPECT_TRUE(fresh.quarn_dbRam_read_bool("switch", "lswitch_3"));
    EXPECT_FALSE(fresh.quarn_dbRam_read_bool("switch", "lswitch_2"));
    // Switches lswitch_3 off again, because the store is shared with the other tests and written
    // to the file.
    handle("{\"name\":\"local_dev_obj_cmd\",\"items_dat\":[{\"dpid\":3,\"dpty\":0,\"dpval\":false}]}");
}

TEST(Cloud, MessagesWithoutANameOrOfOtherNamesChangeNothing)
{
    env();
    for (const char *m : {"{}", "{\"name\":5}", "{\"name\":\"gw_reboot_cb\"}", "{\"name\":\"gw_reset_cb\"}",
                          "{\"name\":\"gw_online_status_changed\",\"online\":true}",
                          "{\"name\":\"local_dev_raw_cmd_cb\"}", "{\"name\":\"whatever\"}"})
        handle(m);
    // The handler must also accept a call without a message.
    app::stTask_koraSdkCbRecv(env().cloud, nullptr);
    std::string text;
    EXPECT_FALSE(recv_report(&text));
}

TEST(Cloud, ActivationIsRecordedAndAnnounced)
{
    Env &e = env();
    // The work mode decides which flag records the activation: false selects the normal-mode flag,
    // true the engineering one.
    e.dc_cfg->z8_dbRam_writeItem("cfg", "workmode", cJSON_CreateFalse(), DAS_LOCAL, false);
    app::cloud_active_stat_cb(GW_STAT_ACTIVED);
    EXPECT_TRUE(e.dc_cfg->read_cfgNormalMode());
    EXPECT_FALSE(e.dc_cfg->read_cfgEngMode());
    // The flag changes within the callback, but the announcement is a posted message and arrives
    // when the Bonjour task next runs.
    stTask_run(300);
    ASSERT_EQ(e.bonjour_msgs.size(), 1u);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(e.bonjour_msgs[0], "en_bojour")));

    // Statuses above 1 only log.
    app::cloud_active_stat_cb(GW_STAT_RUNNING);
    stTask_run(300);
    EXPECT_EQ(e.bonjour_msgs.size(), 1u);
    EXPECT_TRUE(e.dc_cfg->read_cfgNormalMode());

    // In installer mode the engineering flag takes the state.
    e.dc_cfg->z8_dbRam_writeItem("cfg", "workmode", cJSON_CreateTrue(), DAS_LOCAL, false);
    app::cloud_active_stat_cb(GW_STAT_ACTIVED);
    EXPECT_TRUE(e.dc_cfg->read_cfgEngMode());
    app::cloud_active_stat_cb(GW_STAT_UNACTIVE);
    EXPECT_FALSE(e.dc_cfg->read_cfgEngMode());
    // Two announcements are outstanding, one for each status just reported, so two periods are
    // run. With the first one that makes 3, and index 2 is the deactivation.
    stTask_run(300);
    stTask_run(300);
    ASSERT_EQ(e.bonjour_msgs.size(), 3u);
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(e.bonjour_msgs[2], "en_bojour")));
    // Back to normal mode, so that the deferred message below acts on the normal-mode flag.
    e.dc_cfg->z8_dbRam_writeItem("cfg", "workmode", cJSON_CreateFalse(), DAS_LOCAL, false);

    // The deferred form records without announcing.
    handle("{\"name\":\"cloud_active_stat_cb_handler\",\"isActived\":false}");
    // This flag was still true from the first activation, so a false value here proves that the
    // message was handled.
    EXPECT_FALSE(e.dc_cfg->read_cfgNormalMode());
    stTask_run(300);
    EXPECT_EQ(e.bonjour_msgs.size(), 3u);
    // Frees the captured messages and empties the list, so that counts made later start from zero.
    for (cJSON *m : e.bonjour_msgs)
        cJSON_Delete(m);
    e.bonjour_msgs.clear();
}

// One case: the size given to the log file and the size expected after the check.
struct TruncCase {
    long size;
    long after;
};

class CloudLogTruncate : public ::testing::TestWithParam<TruncCase> {};

TEST_P(CloudLogTruncate, OnlyAFileAboveTheLimitIsEmptied)
{
    std::string path = env().root->at(CLOUD_GW_LOG_FILE);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the exact size without writing data, so even the 25 MB case is quick.
    ASSERT_EQ(ftruncate(fd, GetParam().size), 0);
    close(fd);
    bool retry = false;
    env().cloud->log_truncate_check(&retry);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, GetParam().after);
    EXPECT_FALSE(retry);
}

// The pair around the limit fixes the comparison: 10000000 bytes are kept, 10000001 are emptied.
// An emptied file goes to 0 and is not cut back to the limit.
INSTANTIATE_TEST_SUITE_P(Sizes, CloudLogTruncate,
                         ::testing::Values(TruncCase{0, 0}, TruncCase{10000000, 10000000},
                                           TruncCase{10000001, 0}, TruncCase{25000000, 0}));

TEST(CloudLog, AMissingFileOnlyLogs)
{
    // The file may be left over from another test, so it is removed first.
    unlink(env().root->at(CLOUD_GW_LOG_FILE).c_str());
    bool retry = false;
    env().cloud->log_truncate_check(&retry);
    EXPECT_FALSE(retry);
}

TEST(CloudLog, UploadNameCallbacksBuildTheArchive)
{
    Env &e = env();
    fx::write_file(e.root->at(CLOUD_GW_LOG_FILE), "gateway log line\n");
    fx::write_file(e.root->at("/customer/log/koraLog_0.gz"), "");
    char buf[64];
    // The fill byte makes a write visible: after the refused call the first byte must still be
    // 'z'.
    memset(buf, 'z', sizeof(buf));
    // The path has 20 characters and needs 21 bytes with its terminator, so 20 is the largest size
    // that must be refused.
    EXPECT_EQ(app::__log_upg_get_name_cb(buf, 20), -1); // too small for the path
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(app::__log_upg_get_name_cb(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/tmp/kora_log.tar.gz");
    struct stat st;
    // The callback returns the path without the temporary root's prefix, while the file itself is
    // looked up under that root.
    EXPECT_EQ(stat(e.root->at(CLOUD_LOG_ARCHIVE).c_str(), &st), 0);
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(app::__gw_local_log_path_cb(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/tmp/kora_log.tar.gz");
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(app::__engr_local_log_path_cb(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "/tmp/kora_log.tar.gz");
    unlink(e.root->at(CLOUD_GW_LOG_FILE).c_str());
    EXPECT_EQ(app::__engr_local_log_path_cb(buf, sizeof(buf)), -1); // nothing to pack
    app::__log_upg_fin_cb();
}

// Each message of the task and what it leaves behind.
TEST(Cloud, TheMessageTaskDispatchesEachNameToItsEffect)
{
    Env &e = env();
    // The "cloud" table is the network settings' home; it is registered here to see the write.
    e.dc->z8_dbRam_regItem("cloud", "ssid", cJSON_CreateString(""), app::PROP_STR, -1);
    const std::string pkg = e.root->at(CLOUD_OTA_PACKAGE);
    // Reads an item as JSON text, so a string comes back with its quotes, as "\"home-5G\"", and
    // cannot be confused with a number or a flag. A missing item gives "(none)".
    auto item = [&](app::Data_center *dc, const char *table, const char *name) {
        cJSON *v = dc->dbRam_readItem(table, name);
        char *t = v ? cJSON_PrintUnformatted(v) : nullptr;
        std::string s = t ? t : "(none)";
        cJSON_free(t);
        cJSON_Delete(v);
        return s;
    };
    auto no_package = [&] {
        struct stat st;
        return stat(pkg.c_str(), &st) != 0;
    };
    // Both flags are set explicitly, so the cases do not depend on what earlier tests left in the
    // shared store.
    e.dc_cfg->z8_dbRam_writeItem("cfg", "workmode", cJSON_CreateFalse(), DAS_LOCAL, false);
    e.dc_cfg->z8_dbRam_writeItem("cfg", "ota_download_flag", cJSON_CreateFalse(), DAS_LOCAL, false);
    // The rows run in order and some lean on the row before: the numeric ssid must leave "home-5G"
    // in place, and master_active_stat_cb must leave the flag that the previous row cleared.
    struct Case {
        const char *msg;
        std::function<bool()> effect;
    } cases[] = {
        {"{\"name\":\"cloud_save_ssid\",\"ssid\":\"home-5G\"}",
         [&] { return item(e.dc, "cloud", "ssid") == "\"home-5G\""; }},
        {"{\"name\":\"cloud_save_ssid\",\"ssid\":7}", [&] { return item(e.dc, "cloud", "ssid") == "\"home-5G\""; }},
        {"{\"name\":\"cloud_active_stat_cb_handler\",\"isActived\":true}",
         [&] { return e.dc_cfg->read_cfgNormalMode(); }},
        {"{\"name\":\"cloud_active_stat_cb_handler\",\"isActived\":1}",
         [&] { return !e.dc_cfg->read_cfgNormalMode(); }},
        {"{\"name\":\"master_active_stat_cb\"}", [&] { return !e.dc_cfg->read_cfgNormalMode(); }},
        // Without a URL nothing is fetched.
        {"{\"name\":\"master_upgrade_cb\"}", no_package},
        // A refused connection on loopback, and a URL of another scheme: no package, no flag.
        {"{\"name\":\"master_upgrade_cb\",\"url\":\"https://127.0.0.1:9/fw.tar.gz?sig=secret\"}", no_package},
        {"{\"name\":\"master_upgrade_cb\",\"url\":\"file:///etc/hostname\"}", no_package},
        {"{\"name\":\"master_upgrade_cb\",\"url\":\"--config=/etc/hostname\"}", no_package},
    };
    for (const Case &c : cases) {
        // A flag of an earlier download never stays set over what the tool writes.
        if (strstr(c.msg, "\"url\""))
            e.dc_cfg->z8_dbRam_writeItem("cfg", "ota_download_flag", cJSON_CreateTrue(), DAS_LOCAL, false);
        // For the rows with a URL the download flag has just been set to true, so the false
        // expected below shows that the handler cleared it.
        handle(c.msg);
        EXPECT_TRUE(c.effect()) << c.msg;
        EXPECT_EQ(item(e.dc_cfg, "cfg", "ota_download_flag"), "false") << c.msg;
    }
    // The task keeps its period whatever it handled.
    uint32_t period = 0, countdown = 0;
    ASSERT_EQ(stTask_get_state(CLOUD_TASK_NAME, &period, &countdown), 0);
    EXPECT_EQ(period, 100u);
    std::string text;
    // None of these messages may be forwarded to the UI queue.
    EXPECT_FALSE(recv_report(&text));
}

TEST(CloudSubdev, AChangedItemMapsToTheDpOfItsDeviceType)
{
    // The left columns are the input, the right ones the expected return, DP, type and value.
    // Types 1, 3, 6 and 7 ignore the panel's DP id in these rows, type 4 passes it on, and type 5
    // depends on it: com_level at 1 goes to DP 2, at 2 to DP 105 and at 4 to DP 4. Boolean results
    // are reduced to 0 or 1, so 5 becomes 1.
    struct {
        int tp;
        const char *item;
        int hmi_dpid, value;
        int rt, dpid;
        uint8_t type;
        int out;
    } cases[] = {
        {1, "any", 7, 5, 0, 1, PROP_BOOL, 1},        {3, "x", 0, 0, 0, 1, PROP_BOOL, 0},
        {7, "x", 2, 1, 0, 1, PROP_BOOL, 1},          {4, "x", 3, 2, 0, 3, PROP_BOOL, 1},
        {5, "com_onoff", 2, 1, 0, 104, PROP_BOOL, 1}, {5, "com_onoff", 3, 0, 0, 3, PROP_BOOL, 0},
        {5, "com_level", 1, 40, 0, 2, PROP_VALUE, 40}, {5, "com_level", 2, 40, 0, 105, PROP_VALUE, 40},
        {5, "com_level", 4, 40, 0, 4, PROP_VALUE, 40}, {6, "com_onoff", 9, 1, 0, 1, PROP_BOOL, 1},
        {6, "com_level", 9, 80, 0, 3, PROP_VALUE, 80}, {6, "com_color_temp", 9, 300, 0, 4, PROP_VALUE, 300},
        {5, "com_color_temp", 1, 1, -1, 0, 0, 0},     {6, "other", 1, 1, -1, 0, 0, 0},
        {0, "x", 1, 1, -1, 0, 0, 0},                   {9, "x", 1, 1, -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        int dpid = 0, out = 0;
        uint8_t type = 0;
        EXPECT_EQ(app::cloud_subdev_dp_map(c.tp, c.item, c.hmi_dpid, c.value, &dpid, &type, &out), c.rt)
            << c.tp << " " << c.item;
        // For an unmapped combination the return value is what counts; the outputs are not
        // compared.
        if (c.rt != 0)
            continue;
        EXPECT_EQ(dpid, c.dpid) << c.tp << " " << c.item;
        EXPECT_EQ(type, c.type) << c.tp << " " << c.item;
        EXPECT_EQ(out, c.out) << c.tp << " " << c.item;
    }
}

TEST(CloudSubdev, ACommandForNoBoundDeviceIsDropped)
{
    env();
    cJSON *item = cJSON_Parse("{\"com_onoff\":true}");
    // The two codes tell the cases apart: -6 when no bound device matches, -2 when there is no
    // item to apply.
    EXPECT_EQ(app::pro_set_subDev(env().cloud, "room01_light_vid00000001_dp1", 1, item), -6);
    EXPECT_EQ(app::pro_set_subDev(env().cloud, "room01_light_vid00000001_dp1", 6, nullptr), -2);
    // The call does not take ownership of item, so the test frees it.
    cJSON_Delete(item);
    // Before the rule storage starts the list cannot be read; then no stored scene has the id.
    EXPECT_EQ(app::pro_triggle_scene_2ty(env().cloud, "sc0001"), -2);
    // Starting the storage lasts for the rest of the process. The -2 above can be seen only while
    // nothing else in this binary has started it earlier.
    ASSERT_EQ(scene_linkage_storage_init(), 0);
    EXPECT_EQ(app::pro_triggle_scene_2ty(env().cloud, "sc0001"), -6);
}

TEST(CloudZigbee, ThePermitJoinStateIsMirroredInTheOpenNetworkFlag)
{
    Env &e = env();
    permit_msg on = {3, 1, 180}, off = {3, 0, 0};
    // The flag is read straight after the publish with no scheduler run, so the subscriber has to
    // act within the publishing call.
    gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &on);
    EXPECT_TRUE(e.dc_cfg->quarn_dbRam_read_bool("cfg", "open_network_fg"));
    gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &off);
    EXPECT_FALSE(e.dc_cfg->quarn_dbRam_read_bool("cfg", "open_network_fg"));
    // Not persisted: a fresh instance has the stored default.
    gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &on);
    app::Data_center fresh("/customer/hausgear/quarncfg.db");
    EXPECT_FALSE(fresh.quarn_dbRam_read_bool("cfg", "open_network_fg"));
    // Closes the network again, because the RAM copy of the flag is shared with later tests.
    gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &off);
}

// The firmware download runs through a hook in place of the upgrade service: the test feeds the
// chunks and the end itself. A process killed between two chunks leaves the files as they are.
namespace {
// Counts over the whole process and is not reset, so each test compares against the value it read
// at its start.
int g_ota_hook_calls;
// Sets handled so that the upgrade is treated as taken over, and starts no download. The data and
// finish callbacks it receives are ignored, since the tests call those functions themselves.
int ota_hook(const ug_info *, UG_DATA_CB, UG_FINISH_CB, void *, uint32_t, uint32_t, int *handled)
{
    g_ota_hook_calls++;
    *handled = 1;
    return 0;
}
} // namespace

// A silent check offering the version that was just downloaded and checked fetches nothing: the
// package and its flag stay. Another version, or the same one once the package is gone, is fetched.
TEST(CloudOta, AVerifiedPackageIsNotFetchedTwice)
{
    Env &e = env();
    iot_api_pre_handle_cbs hooks = {};
    hooks.slot[IOT_PRE_UPGRADE_GW] = (IOT_API_HOOK)&ota_hook;
    ASSERT_EQ(kora_iot_api_pre_handle_register(&hooks), 0);
    const std::string pkg = e.root->at(CLOUD_OTA_PACKAGE);
    auto flag = [&] { return e.dc_cfg->read_cfgBool("ota_download_flag"); };
    ug_info fw = {};
    snprintf(fw.url, sizeof fw.url, "https://127.0.0.1:9/fw.tar.gz");
    snprintf(fw.sw_ver, sizeof fw.sw_ver, "2.1.7");
    const uint8_t a[] = "checked image";
    uint32_t left = 0;
    const int calls = g_ota_hook_calls;
    // 0 means that a download was started, 1 that the offered version is already there and nothing
    // is fetched.
    ASSERT_EQ(app::cloud_gw_upgrade_cb(&fw), 0);
    // The image arrives as one chunk at offset 0. sizeof a counts the terminator too, 14 bytes,
    // and the comparison further down uses the same length.
    ASSERT_EQ(app::__dev_ota_data(&fw, sizeof a, 0, a, sizeof a, &left, &e), 0);
    // A result of 0 completes the download: the package gets its final name and the flag is set.
    ASSERT_EQ(app::__dev_ota_notify(&fw, 0, &e), 0);
    ASSERT_TRUE(flag());
    EXPECT_EQ(app::cloud_gw_upgrade_cb(&fw), 1);
    EXPECT_EQ(g_ota_hook_calls, calls + 1) << "no second download";
    EXPECT_TRUE(flag());
    std::string got;
    EXPECT_TRUE(fx::read_file(pkg, &got));
    EXPECT_EQ(got, std::string((const char *)a, sizeof a));
    // The package removed: the same version is fetched again.
    unlink(pkg.c_str());
    ASSERT_EQ(app::cloud_gw_upgrade_cb(&fw), 0);
    EXPECT_EQ(g_ota_hook_calls, calls + 2);
    // Starting a fetch clears the flag at once, before the first chunk arrives.
    EXPECT_FALSE(flag());
    // Completes 2.1.7 again, so that the package is present and the next fetch can only come from
    // the changed version.
    ASSERT_EQ(app::__dev_ota_data(&fw, sizeof a, 0, a, sizeof a, &left, &e), 0);
    ASSERT_EQ(app::__dev_ota_notify(&fw, 0, &e), 0);
    // Another version replaces it.
    snprintf(fw.sw_ver, sizeof fw.sw_ver, "2.1.8");
    ASSERT_EQ(app::cloud_gw_upgrade_cb(&fw), 0);
    EXPECT_EQ(g_ota_hook_calls, calls + 3);
    EXPECT_FALSE(flag());
    // Ends the pending download as failed, so that it does not reach into the next test.
    ASSERT_EQ(app::__dev_ota_notify(&fw, -1, &e), 0);
    // Registering an empty table takes the hook out again, so later upgrades are not diverted to
    // it.
    iot_api_pre_handle_cbs none = {};
    kora_iot_api_pre_handle_register(&none);
}

TEST(CloudOta, ASecondDownloadCutShortLeavesNoFlagAndNoPackage)
{
    Env &e = env();
    iot_api_pre_handle_cbs hooks = {};
    hooks.slot[IOT_PRE_UPGRADE_GW] = (IOT_API_HOOK)&ota_hook;
    ASSERT_EQ(kora_iot_api_pre_handle_register(&hooks), 0);
    // Data is collected under the download name and appears under the package name only after a
    // successful end; the test follows both paths.
    const std::string pkg = e.root->at(CLOUD_OTA_PACKAGE), part = e.root->at(CLOUD_OTA_DOWNLOAD);
    auto file_there = [](const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    };
    auto flag = [&] { return e.dc_cfg->read_cfgBool("ota_download_flag"); };
    ug_info fw = {};
    snprintf(fw.url, sizeof fw.url, "https://127.0.0.1:9/fw.tar.gz");
    const uint8_t a[] = "first image", b[] = "second, cut short";
    const int calls0 = g_ota_hook_calls;
    uint32_t left = 0;
    // A first download that ends well: the package under its name, the flag set.
    ASSERT_EQ(app::cloud_gw_upgrade_cb(&fw), 0);
    ASSERT_EQ(app::__dev_ota_data(&fw, sizeof a, 0, a, sizeof a, &left, &e), 0);
    EXPECT_FALSE(file_there(pkg)); // not before the service checked the image
    ASSERT_EQ(app::__dev_ota_notify(&fw, 0, &e), 0);
    std::string got;
    EXPECT_TRUE(fx::read_file(pkg, &got));
    EXPECT_EQ(got, std::string((const char *)a, sizeof a));
    EXPECT_FALSE(file_there(part));
    EXPECT_TRUE(flag());
    // A second one, killed after its first chunk: no flag, no package, only the download file.
    ASSERT_EQ(app::cloud_gw_upgrade_cb(&fw), 0);
    // Announces 100 bytes but delivers 18 and sends no end, which is the state a killed process
    // leaves behind.
    ASSERT_EQ(app::__dev_ota_data(&fw, 100, 0, b, sizeof b, &left, &e), 0);
    EXPECT_FALSE(flag());
    // The first package is gone although the second never finished: it is dropped when the new
    // download starts, so an old package cannot be taken for the new one.
    EXPECT_FALSE(file_there(pkg));
    EXPECT_TRUE(file_there(part));
    // The next start removes what was left.
    app::cloud_ota_clean_start();
    EXPECT_FALSE(file_there(part));
    // A download the service failed (the HMAC did not match) leaves nothing either.
    ASSERT_EQ(app::cloud_gw_upgrade_cb(&fw), 0);
    // All 18 bytes arrive this time, so it is the failed result alone that must make the files
    // disappear.
    ASSERT_EQ(app::__dev_ota_data(&fw, sizeof b, 0, b, sizeof b, &left, &e), 0);
    ASSERT_EQ(app::__dev_ota_notify(&fw, -1, &e), 0);
    EXPECT_FALSE(flag());
    EXPECT_FALSE(file_there(pkg));
    EXPECT_FALSE(file_there(part));
    // One hook call for each of the three downloads: the good one, the one cut short and the
    // failed one.
    EXPECT_EQ(g_ota_hook_calls, calls0 + 3);
    iot_api_pre_handle_cbs none = {};
    kora_iot_api_pre_handle_register(&none);
}

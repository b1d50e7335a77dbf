// The UI link's dispatch, reads, writes and data-active callbacks, in-process: real data centres
// over SQLite files in a temporary root, a GPIO component over the root's sysfs files, and no broker
// (publications are lost, as while the broker is away).
#include "com_gpio.h"
#include "data_center.h"
#include "nubra_md.h"
#include "pkl_cmd.h"
#include "stTask.h"
#include "test_fixtures.h"
#include "xipc.h"
#include "xipc_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using xipc::Xipc;

// A component that stands for the cloud adapter: the link only tests that "cloud" is registered.
class CloudStandIn : public nubra::MD {};

// The components of one process: registered once, they live as long as the test binary.
struct World {
    fx::TempRoot *root;
    app::Data_center *dc;
    app::Data_center *dc_cfg;
    com::Com_gpio *gpio;
    Xipc *x;
};

World &world()
{
    static World *w = [] {
        static fx::TempRoot root;
        fx::write_file(root.at("/appconfigs/dev.cfg"), "1\n");
        for (int line : {6, 7, 8}) {
            std::string dir = root.at("/sys/class/gpio/gpio" + std::to_string(line));
            mkdir(dir.c_str(), 0755);
            fx::write_file(dir + "/value", "x");
        }
        stTask_init();
        World *n = new World;
        n->root = &root;
        n->dc = new app::Data_center("/customer/hausgear/quarniot.db");
        nubra::MD::reg(n->dc, "dc");
        n->dc_cfg = new app::Data_center("/customer/hausgear/quarncfg.db");
        nubra::MD::reg(n->dc_cfg, "dc_cfg");
        // Nothing listens on this port: the link never connects.
        n->x = new Xipc("127.0.0.1", fx::free_tcp_port());
        nubra::MD::reg(n->x, "xipc");
        n->gpio = new com::Com_gpio();
        nubra::MD::reg(n->gpio, "gpio");
        nubra::MD::reg(new CloudStandIn, "cloud");
        return n;
    }();
    return *w;
}

cJSON *parse(const std::string &text)
{
    cJSON *t = cJSON_Parse(text.c_str());
    EXPECT_NE(t, nullptr) << text;
    return t;
}

// Dispatches one message from a sender, as the parse task does.
void dispatch(Xipc::MessageSrc_E src, const std::string &text)
{
    cJSON *t = parse(text);
    world().x->z8_xipcParse(src, t);
    cJSON_Delete(t);
}

std::vector<int> g_countdowns_stopped;
void record_countdown_stop(int index)
{
    g_countdowns_stopped.push_back(index);
}

// A local switch that changes stops its cloud countdown through the cloud adapter's callback;
// without one nothing is stopped.
TEST(XipcCloudSync, ALocalSwitchStopsItsCountdownThroughTheCloudsCallback)
{
    World &w = world();
    cJSON *on = cJSON_CreateTrue();
    Xipc::set_switch_countdown_stop(nullptr);
    w.x->z8_sync_data_with_cloud("lswitch_2", on);
    Xipc::set_switch_countdown_stop(record_countdown_stop);
    w.x->z8_sync_data_with_cloud("lswitch_2", on);
    w.x->z8_sync_data_with_cloud("lswitch_3", on);
    w.x->z8_sync_data_with_cloud("backlight", on);
    Xipc::set_switch_countdown_stop(nullptr);
    cJSON_Delete(on);
    EXPECT_EQ(g_countdowns_stopped, (std::vector<int>{1, 2}));
}

std::string sys_value(const char *item)
{
    return xt::sys_value(world().dc, item);
}

std::string stored(const char *item)
{
    return xt::sys_stored(*world().root, item);
}

std::string gpio_value(int line)
{
    std::string v;
    fx::read_file(world().root->at("/sys/class/gpio/gpio" + std::to_string(line) + "/value"), &v);
    return v;
}

void drain_notifications()
{
    void *item;
    while (pthque_MsgqueDeque(world().x->notify_queue(), 0, &item) == 0)
        free(item);
}

std::vector<int> take_notifications()
{
    std::vector<int> codes;
    void *item;
    while (pthque_MsgqueDeque(world().x->notify_queue(), 0, &item) == 0) {
        codes.push_back(static_cast<Xipc::notify_rec *>(item)->code);
        free(item);
    }
    return codes;
}

class XipcRequest : public ::testing::Test {
protected:
    void SetUp() override { world(); }
};

TEST_F(XipcRequest, WriteLandsInSqliteAndCapitalsNameTheSameItem)
{
    dispatch(Xipc::MS_UI, R"({"name":"wr","seq":3,"appid":"a","items_dat":[{"wifi_onoff":false}]})");
    EXPECT_EQ(sys_value("wifi_onoff"), "false");
    EXPECT_EQ(stored("wifi_onoff"), "0");
    dispatch(Xipc::MS_UI, R"({"name":"wr","seq":4,"appid":"a","items_dat":[{"WIFI_ONOFF":true}]})");
    EXPECT_EQ(sys_value("wifi_onoff"), "true");
    EXPECT_EQ(stored("wifi_onoff"), "1");
}

TEST_F(XipcRequest, NumberIsStoredAsItsIntegerPart)
{
    dispatch(Xipc::MS_GO, R"({"name":"wr","items_dat":[{"set_lum":21.7}]})");
    EXPECT_EQ(sys_value("set_lum"), "21");
    EXPECT_EQ(stored("set_lum"), "21");
}

TEST_F(XipcRequest, RefusedWritesChangeNothingAndAreLoggedWithTheirReason)
{
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_vol":60}]})");
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"no_such_item":1},{"set_vol":"loud"},{"set_lan":{"a":1}}]})");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("write [no_such_item] from ui2master refused: the sys table has no such item"), std::string::npos)
        << log;
    EXPECT_NE(log.find("write [set_vol] from ui2master refused: a string value for a number item"), std::string::npos)
        << log;
    EXPECT_NE(log.find("write [set_lan] from ui2master not done: a object value is not written"), std::string::npos)
        << log;
    EXPECT_EQ(sys_value("set_vol"), "60");
    EXPECT_EQ(stored("set_vol"), "60");
    EXPECT_EQ(sys_value("no_such_item"), "<none>");
}

TEST_F(XipcRequest, ItemMapTakesTheFirstMemberAndTheFirstValueAndRunsInNameOrder)
{
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_vol":30},{"set_calib":1}]})");
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[
        {"set_vol":10,"set_lum":555},{"set_vol":20},{"set_calib":3},7,[],{}]})");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sys_value("set_vol"), "10");
    EXPECT_NE(sys_value("set_lum"), "555");
    EXPECT_EQ(sys_value("set_calib"), "3");
    size_t calib = log.find("set_calib ---> "), vol = log.find("set_vol ---> ");
    ASSERT_NE(calib, std::string::npos);
    ASSERT_NE(vol, std::string::npos);
    EXPECT_LT(calib, vol) << "ascending name order";
}

TEST_F(XipcRequest, KindIsDecidedByTheFirstTwoCharacters)
{
    dispatch(Xipc::MS_UI, R"({"name":"wr.ack","items_dat":[{"set_vol":41}]})");
    EXPECT_EQ(sys_value("set_vol"), "41");
    dispatch(Xipc::MS_UI, R"({"name":"rpx","items_dat":[{"set_vol":42}]})");
    EXPECT_EQ(sys_value("set_vol"), "42");
    dispatch(Xipc::MS_UI, R"({"name":"w","items_dat":[{"set_vol":43}]})");
    dispatch(Xipc::MS_UI, R"({"name":"xx","items_dat":[{"set_vol":43}]})");
    dispatch(Xipc::MS_LOGGER, R"({"name":"wr","items_dat":[{"set_vol":43}]})");
    EXPECT_EQ(sys_value("set_vol"), "42");
}

TEST_F(XipcRequest, BatchIsHandledInArrayOrder)
{
    dispatch(Xipc::MS_UI, R"([{"name":"wr","seq":1,"items_dat":[{"set_vol":31}]},
                              [{"name":"wr","seq":2,"items_dat":[{"set_vol":32}]}],
                              {"name":"rd","seq":3,"items":["set_vol"]}])");
    EXPECT_EQ(sys_value("set_vol"), "32");
}

TEST_F(XipcRequest, ArrivalParsesUpToAnEmbeddedNulAndTheTaskDispatches)
{
    std::string payload = std::string(R"({"name":"wr","items_dat":[{"set_vol":44}]})") + '\0' + "garbage";
    world().x->cb_IpcMessageArrived(Xipc::MS_UI, payload.data(), (int)payload.size());
    EXPECT_EQ(stTask_msg_count(Xipc::parse_task_name), 1);
    stTask_run(10);
    EXPECT_EQ(stTask_msg_count(Xipc::parse_task_name), 0);
    EXPECT_EQ(sys_value("set_vol"), "44");
}

TEST_F(XipcRequest, BadArrivalsAreLoggedAndDropped)
{
    std::string huge = R"({"name":"wr","items_dat":[{"set_vol":45,"pad":")" + std::string(Xipc::max_payload, 'p') + "\"}]}";
    struct {
        std::string payload;
        const char *log;
    } cases[] = {
        {"not json", "not JSON"},
        {"", "not JSON"},
        {std::string("\0\1\2", 3), "not JSON"},
        {std::string(3000, '['), "not JSON"},
        {huge, "larger than"},
    };
    for (auto &c : cases) {
        ::testing::internal::CaptureStdout();
        world().x->cb_IpcMessageArrived(Xipc::MS_UI, c.payload.data(), (int)c.payload.size());
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.payload.substr(0, 40) << ": " << log;
        EXPECT_EQ(stTask_msg_count(Xipc::parse_task_name), 0);
    }
    EXPECT_NE(sys_value("set_vol"), "45");
}

TEST_F(XipcRequest, MalformedMessagesAreDropped)
{
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_vol":50}]})");
    const char *bad[] = {
        R"(5)",
        R"("text")",
        R"({})",
        R"({"name":5,"items_dat":[{"set_vol":1}]})",
        R"({"name":null})",
        R"({"name":"rd","items":"set_vol"})",
        R"({"name":"rd","items":[1,null,{},[]]})",
        R"({"name":"wr","items_dat":{"set_vol":1}})",
        R"({"name":"wr","items_dat":[1,"x",[],{},null]})",
        R"({"name":"wr","seq":"x","appid":7,"items_dat":[{"":2}]})",
        R"({"name":"wr","items_dat":[{"__sys":"x"},{"log_level":"x"},{"set_reboot_":1}]})",
        R"({"name":"wr","items_dat":[{"cloud_kora_device_active":[1,{"id":3},{"id":"a"},{"id":"b","attrs":[],"type":1}]}]})",
        R"({"name":"wr","items_dat":[{"cloud_kora_device_active":"x"},{"cloud_kora_scene_recall":5}]})",
    };
    for (const char *b : bad)
        dispatch(Xipc::MS_UI, b);
    EXPECT_EQ(sys_value("set_vol"), "50");
}

TEST_F(XipcRequest, FromTheHomeControlProgramActivationsAreOrdinaryWrites)
{
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_OMVEX, R"({"name":"wr","items_dat":[{"cloud_kora_scene_recall":"s1"}]})");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("write [cloud_kora_scene_recall] from omvex2master refused: the sys table has no such item"),
              std::string::npos)
        << log;
    // A message named "rd" from omvex is a reply: its items are written.
    dispatch(Xipc::MS_OMVEX, R"({"name":"rd","items_dat":[{"set_vol":51}]})");
    EXPECT_EQ(sys_value("set_vol"), "51");
}

TEST_F(XipcRequest, ReplyDropsCtlChannelAndAnnouncesKnownItems)
{
    drain_notifications();
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_GO, R"({"name":"rp","items_dat":[{"ctlChannel":"x"},{"wifi_onoff":false},{"brand":2},
                                                         {"VT_state_cfg":true},{"Brand":1}]})");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("ctlChannel --->"), std::string::npos) << log;
    EXPECT_EQ(sys_value("wifi_onoff"), "false");
    // In name order: upper case sorts first.
    EXPECT_EQ(take_notifications(), (std::vector<int>{Xipc::NOTIFY_VT_STATE_CFG, Xipc::NOTIFY_BRAND}));
}

TEST_F(XipcRequest, NotificationQueueHoldsAHundred)
{
    drain_notifications();
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(world().x->pmq_notify_withNull(Xipc::NOTIFY_BRAND)) << i;
    EXPECT_FALSE(world().x->pmq_notify_withNull(Xipc::NOTIFY_BRAND));
    world().x->cb_IpcConnectStatusChanged(1); // refused as well, without harm
    EXPECT_EQ(pthque_MsgqueCount(world().x->notify_queue()), 100);
    drain_notifications();
    world().x->cb_IpcConnectStatusChanged(1);
    world().x->cb_IpcConnectStatusChanged(0);
    EXPECT_EQ(take_notifications(), (std::vector<int>{Xipc::NOTIFY_CONNECTED, Xipc::NOTIFY_NOT_CONNECTED}));
}

TEST_F(XipcRequest, LogLevelRewritesTheConfigurationFileWhole)
{
    std::string cfg = world().root->at("/appconfigs/config_pro.json");
    ASSERT_TRUE(fx::write_file(cfg, R"({"product_name":"p","log_level":3,"pid":"x"})"));
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"log_level":5}]})");
    std::string text;
    ASSERT_TRUE(fx::read_file(cfg, &text));
    cJSON *t = parse(text);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(t, "log_level")->valueint, 5);
    EXPECT_STREQ(cJSON_GetObjectItem(t, "pid")->valuestring, "x");
    EXPECT_STREQ(t->child->string, "product_name") << "member order kept";
    cJSON_Delete(t);
    EXPECT_NE(access((cfg + ".tmp").c_str(), F_OK), 0) << "no temporary file left";
}

TEST_F(XipcRequest, ConfigurationThatDoesNotParseIsLeftAlone)
{
    std::string cfg = world().root->at("/appconfigs/config_pro.json");
    ASSERT_TRUE(fx::write_file(cfg, "{\"log_level\":3,"));
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"log_level":5},{"set_vol":52}]})");
    std::string log = ::testing::internal::GetCapturedStdout();
    std::string text;
    ASSERT_TRUE(fx::read_file(cfg, &text));
    EXPECT_EQ(text, "{\"log_level\":3,");
    EXPECT_NE(log.find("system command [log_level] 5 from ui2master"), std::string::npos) << log;
    EXPECT_EQ(sys_value("set_vol"), "52") << "the next items go on";
}

TEST_F(XipcRequest, MissingConfigurationEndsTheMessage)
{
    std::string cfg = world().root->at("/appconfigs/config_pro.json");
    unlink(cfg.c_str());
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_vol":53}]})");
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"log_level":5},{"set_vol":54},{"asr_en":false}]})");
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("open failed"), std::string::npos) << log;
    EXPECT_EQ(sys_value("set_vol"), "53") << "items after log_level in name order are not handled";
    EXPECT_EQ(sys_value("asr_en"), "false") << "items before it are";
    EXPECT_NE(access(cfg.c_str(), F_OK), 0);
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"asr_en":true}]})");
}

TEST_F(XipcRequest, SwitchChangesDriveTheLocalOutputsBySource)
{
    app::Data_center *dc = world().dc;
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_2", cJSON_CreateTrue(), DAS_CLOUD, true));
    EXPECT_EQ(gpio_value(7), std::string("1\0", 2));
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_2", cJSON_CreateFalse(), DAS_UI, true));
    EXPECT_EQ(gpio_value(7), std::string("0\0", 2));
    for (DataActiveSrc_E src : {DAS_ONLY_2UI, DAS_ONLY_2CLOUD, DAS_ONLY_2SLAVE, DAS_LOCAL}) {
        fx::write_file(world().root->at("/sys/class/gpio/gpio8/value"), "x");
        cJSON *cur = dc->dbRam_readItem("switch", "lswitch_1");
        bool on = !cJSON_IsTrue(cur);
        cJSON_Delete(cur);
        dc->z8_dbRam_writeItem("switch", "lswitch_1", cJSON_CreateBool(on), src, true);
        EXPECT_EQ(gpio_value(8), "x") << "source " << src;
    }
    // A countdown is a number: no output.
    fx::write_file(world().root->at("/sys/class/gpio/gpio6/value"), "x");
    dc->z8_dbRam_writeItem("switch", "countdown_3", cJSON_CreateNumber(9), DAS_CLOUD, true);
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_3", cJSON_CreateTrue(), DAS_CLOUD, true));
    EXPECT_EQ(gpio_value(6), std::string("1\0", 2));
}

TEST_F(XipcRequest, ListsOfTheHomeControlProgram)
{
    std::string dev = world().root->at("/customer/hausgear/om_dev_list");
    cJSON *out = nullptr;
    unlink(dev.c_str());
    EXPECT_EQ(Xipc::get_List_from_local("cloud_kora_device_list", &out), -1);
    EXPECT_EQ(Xipc::get_List_from_local("other_list", &out), -1);
    fx::write_file(dev, "{nope");
    EXPECT_EQ(Xipc::get_List_from_local("cloud_kora_device_list", &out), 1);
    fx::write_file(dev, R"({"cloud_kora_device_list":{"a":1}})");
    EXPECT_EQ(Xipc::get_List_from_local("cloud_kora_device_list", &out), 1);
    EXPECT_EQ(out, nullptr);
    fx::write_file(dev, R"({"cloud_kora_device_list":[{"id":"d1"},{"id":"d2"}]})");
    ASSERT_EQ(Xipc::get_List_from_local("cloud_kora_device_list", &out), 0);
    ASSERT_TRUE(cJSON_IsArray(out));
    EXPECT_EQ(cJSON_GetArraySize(out), 2);
    cJSON_Delete(out);
}

// ---- bounds against floods ----------------------------------------------------------------------

// Restores the link's bounds after a test that changes them.
struct LimitsGuard {
    xipc::xipc_limits saved = world().x->limits();
    ~LimitsGuard() { world().x->set_limits(saved); }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Items beyond the bound are dropped with one line per message, whatever the nesting: batch
// elements count like the entries of "items_dat".
TEST_F(XipcRequest, ItemsBeyondTheBoundAreDroppedWithOneLine)
{
    LimitsGuard keep;
    xipc::xipc_limits l = keep.saved;
    l.items_max = 3;
    world().x->set_limits(l);
    std::string calib = sys_value("set_calib");
    dispatch(Xipc::MS_UI,
             R"({"name":"wr","items_dat":[{"set_vol":1},{"set_lum":2},{"set_lan":3},{"set_calib":4},{"set_vol":5}]})");
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_vol":11},{"set_lum":12},{"set_lan":13}]})");
    ::testing::internal::CaptureStdout();
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"set_vol":21},{"set_lum":22},{"set_lan":23},{"set_calib":24},
                                                 {"set_vol":25}]})");
    // A batch: its first element and two items of that element use the bound; the third item and
    // the second element are dropped.
    dispatch(Xipc::MS_UI, R"([{"name":"wr","items_dat":[{"set_vol":31},{"set_lum":32},{"set_lan":33}]},
                              {"name":"wr","items_dat":[{"set_calib":34}]}])");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sys_value("set_vol"), "31");
    EXPECT_EQ(sys_value("set_lum"), "32");
    EXPECT_EQ(sys_value("set_lan"), "23");
    EXPECT_EQ(sys_value("set_calib"), calib); // never within the bound
    EXPECT_EQ(stored("set_lan"), "23");
    EXPECT_EQ(count_of(out, "items beyond the bound of 3 dropped"), 2u) << out;
    EXPECT_EQ(count_of(out, "message on ui2master: 2 items beyond the bound of 3 dropped"), 2u) << out;
}

// The settings file of the bounds: whole numbers in range are taken, anything else keeps the default.
TEST_F(XipcRequest, LimitsSettingsTakeOnlyWholeNumbersInRange)
{
    const xipc::xipc_limits d;
    struct Case {
        const char *file; // null: no file
        int queue_max;
        size_t queue_bytes;
        int items_max;
    } cases[] = {
        {nullptr, d.inbound_queue_max, d.inbound_queue_bytes, d.items_max},
        {"{\"inbound_queue_max\": 50, \"inbound_queue_bytes\": 4096, \"items_max\": 7}", 50, 4096, 7},
        {"{\"items_max\": 0, \"inbound_queue_max\": 2.5, \"inbound_queue_bytes\": \"big\"}", d.inbound_queue_max,
         d.inbound_queue_bytes, d.items_max},
        {"{\"inbound_queue_bytes\": 100}", d.inbound_queue_max, d.inbound_queue_bytes, d.items_max},
        {"not json", d.inbound_queue_max, d.inbound_queue_bytes, d.items_max},
    };
    const std::string path = world().root->at(XIPC_SETTINGS_FILE);
    for (const Case &c : cases) {
        unlink(path.c_str());
        if (c.file)
            fx::write_file(path, c.file);
        xipc::xipc_limits l = xipc::xipc_limits_load();
        EXPECT_EQ(c.queue_max, l.inbound_queue_max) << (c.file ? c.file : "(no file)");
        EXPECT_EQ(c.queue_bytes, l.inbound_queue_bytes) << (c.file ? c.file : "(no file)");
        EXPECT_EQ(c.items_max, l.items_max) << (c.file ? c.file : "(no file)");
    }
    unlink(path.c_str());
}

// A full inbound queue drops its oldest messages; the drops are told in one line per second of the
// parse task's runs.
TEST_F(XipcRequest, FullInboundQueueDropsTheOldestAndTellsOncePerSecond)
{
    LimitsGuard keep;
    xipc::xipc_limits l = keep.saved;
    l.inbound_queue_max = 5;
    world().x->set_limits(l);
    for (int i = 0; i < Xipc::drop_log_runs; i++) // start a fresh second of the drop line
        stTask_run(10);
    ::testing::internal::CaptureStdout();
    for (int v = 101; v <= 112; v++) {
        std::string m = R"({"name":"wr","items_dat":[{"set_vol":)" + std::to_string(v) + "}]}";
        world().x->cb_IpcMessageArrived(Xipc::MS_UI, m.data(), (int)m.size());
    }
    EXPECT_EQ(stTask_msg_count(Xipc::parse_task_name), 5);
    stTask_run(10);
    EXPECT_EQ(sys_value("set_vol"), "108"); // the oldest waiting is the 8th
    for (int i = 0; i < 3 * Xipc::drop_log_runs; i++)
        stTask_run(10);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sys_value("set_vol"), "112");
    EXPECT_EQ(count_of(out, "messages dropped"), 1u) << out;
    EXPECT_NE(out.find("inbound queue full: 7 messages dropped, the oldest first (bound 5 messages"), std::string::npos)
        << out;

    // The payload bytes waiting are bounded as well: a message of half the bound pushes out two.
    l.inbound_queue_max = 100;
    l.inbound_queue_bytes = 2048;
    world().x->set_limits(l);
    std::string small = R"({"name":"wr","items_dat":[{"set_vol":1}]})" + std::string(400, ' ');
    std::string big = R"({"name":"wr","items_dat":[{"set_vol":2}]})" + std::string(1000, ' ');
    for (int i = 0; i < 4; i++)
        world().x->cb_IpcMessageArrived(Xipc::MS_UI, small.data(), (int)small.size());
    EXPECT_EQ(stTask_msg_count(Xipc::parse_task_name), 4);
    world().x->cb_IpcMessageArrived(Xipc::MS_UI, big.data(), (int)big.size());
    EXPECT_EQ(stTask_msg_count(Xipc::parse_task_name), 3);
    for (int i = 0; i < 3; i++)
        stTask_run(10);
    EXPECT_EQ(sys_value("set_vol"), "2");
}

// ---- system commands: a reboot is recorded by the command runner and caught here ----------------

struct RebootCaught : std::runtime_error {
    RebootCaught() : std::runtime_error("reboot") {}
};

void throw_on_reboot(const char *)
{
    throw RebootCaught();
}

class XipcSystemCommand : public XipcRequest {
protected:
    void SetUp() override
    {
        XipcRequest::SetUp();
        pkl_cmd_set_end_hook(throw_on_reboot);
        unlink(world().root->at("/pc/commands.log").c_str());
    }
    void TearDown() override { pkl_cmd_set_end_hook(nullptr); }
    std::vector<std::string> commands() { return world().root->recorded_commands(); }
};

TEST_F(XipcSystemCommand, SetRebootRebootsBeforeLaterItems)
{
    dispatch(Xipc::MS_UI, R"({"name":"wr","items_dat":[{"wifi_onoff":true}]})");
    cJSON *t = parse(R"({"name":"wr","items_dat":[{"wifi_onoff":false},{"set_reboot":1}]})");
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(world().x->z8_xipcParse(Xipc::MS_UI, t), RebootCaught);
    std::string log = ::testing::internal::GetCapturedStdout();
    cJSON_Delete(t);
    EXPECT_NE(log.find("system command [set_reboot] from ui2master"), std::string::npos) << log;
    EXPECT_EQ(commands(), std::vector<std::string>{"reboot"});
    EXPECT_EQ(sys_value("wifi_onoff"), "true") << "set_reboot sorts first";
}

TEST_F(XipcSystemCommand, FactoryTestFlagThenReboot)
{
    std::string fct = world().root->at("/appconfigs/fct_flag");
    fx::write_file(fct, "1");
    cJSON *t = parse(R"({"name":"wr","items_dat":[{"__sys":1}]})");
    EXPECT_THROW(world().x->z8_xipcParse(Xipc::MS_GO, t), RebootCaught);
    cJSON_Delete(t);
    EXPECT_NE(access(fct.c_str(), F_OK), 0);
    std::string flag;
    ASSERT_TRUE(fx::read_file(world().root->at("/appconfigs/backdoor_fct_fg"), &flag));
    EXPECT_EQ(flag, "1\n");
    EXPECT_EQ(commands(), std::vector<std::string>{"reboot"});
}

TEST_F(XipcSystemCommand, UpgradeStatusThenReboot)
{
    cJSON *t = parse(R"({"name":"wr","items_dat":[{"__sys":2}]})");
    EXPECT_THROW(world().x->z8_xipcParse(Xipc::MS_UI, t), RebootCaught);
    cJSON_Delete(t);
    EXPECT_EQ(commands(), (std::vector<std::string>{"/etc/fw_setenv ota_upgrade_status 1", "reboot"}));
}

} // namespace

// The UI link end to end, in a network and IPC namespace of its own: the product's client on
// 127.0.0.1:1883 against a real mosquitto broker, real data centres over SQLite files, the System V
// queue, and a test peer on libmosquitto playing the UI process, the go process and omvex.
#include "com_gpio.h"
#include "data_center.h"
#include "nubra_md.h"
#include "quarn_ipc.h"
#include "stTask.h"
#include "test_fixtures.h"
#include "xipc.h"
#include "xipc_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using xipc::Xipc;

// An empty component. What counts is that something is registered under "cloud", since reads get
// no reply before that.
class CloudStandIn : public nubra::MD {};

// The objects shared by the tests in this process. They are not freed, because the tick thread
// keeps running until the process ends and may still use them.
struct World {
    fx::TempRoot *root;
    fx::Broker *broker;
    app::Data_center *dc;
    Xipc *x;
    xt::Peer *peer;
};

// Builds the whole setup on the first call and returns the same one afterwards. Item values,
// registrations and the broker therefore carry over from test to test, and a test that depends on
// a value has to set or read it first.
World &world()
{
    static World *w = [] {
        static fx::TempRoot root;
        static fx::Broker broker;
        // Must be written before the data centre is built, because its constructor picks the item
        // set from the device type; "1" brings the "switch" table that the switch tests need.
        fx::write_file(root.at("/appconfigs/dev.cfg"), "1\n");
        for (int line : {6, 7, 8}) {
            std::string dir = root.at("/sys/class/gpio/gpio" + std::to_string(line));
            mkdir(dir.c_str(), 0755);
            // Starts with a character that is no switch level, so a "1" found later can only come
            // from a write to the output.
            fx::write_file(dir + "/value", "x");
        }
        // EXPECT and not ASSERT, because a fatal assertion does a plain return, which does not
        // compile in a lambda that returns a pointer.
        EXPECT_TRUE(broker.start(1883));
        stTask_init();
        quarn_ipc_msgq_init();
        World *n = new World;
        n->root = &root;
        n->broker = &broker;
        n->dc = new app::Data_center("/customer/hausgear/quarniot.db");
        nubra::MD::reg(n->dc, "dc");
        nubra::MD::reg(new app::Data_center("/customer/hausgear/quarncfg.db"), "dc_cfg");
        n->x = new Xipc(); // the product's address: 127.0.0.1:1883
        nubra::MD::reg(n->x, "xipc");
        nubra::MD::reg(new com::Com_gpio(), "gpio");
        new xt::TickThread(); // runs for the rest of the process, like the product's tick thread
        n->peer = new xt::Peer(1883, {"master2ui", "master2go", "master2omvex", "master2asr"}, "ui_peer");
        EXPECT_TRUE(n->peer->connected());
        // Waits for the master's own connection. Without it, the first test could publish before
        // the master listens, and the broker would have nobody to deliver the message to.
        EXPECT_TRUE(xt::eventually([n] { return n->x->get_connect_status() == 1; }, 10000));
        return n;
    }();
    return *w;
}

// May be called by any test in any order, as it registers just once. Nothing here takes the
// registration back, so the test that needs the cloud to be absent has to come before the first
// call.
void register_cloud()
{
    if (!nubra::MD::get("cloud"))
        nubra::MD::reg(new CloudStandIn, "cloud");
}

// The value in the data centre's memory, in printed JSON form. stored() below gives the database
// column as text instead: a bool that is true here reads "1" there.
std::string sys_value(const char *item)
{
    return xt::sys_value(world().dc, item);
}

std::string stored(const char *item)
{
    return xt::sys_stored(*world().root, item);
}

// Waits for a message on topic whose text (without the NUL) equals text.
bool expect_text(const std::string &topic, const std::string &text, int timeout_ms = 5000)
{
    // The full text is compared, so member order and spacing in the expected strings matter.
    return world().peer->wait_for(topic, [&](const xt::Received &r) { return xt::text_of(r) == text; }, timeout_ms);
}

// Waits for a reply to the given seq on topic.
bool reply_of(const std::string &topic, int seq, xt::Received *out, int timeout_ms = 5000)
{
    // The comma after the number is part of the tag: without it, a wait for seq 7 would also
    // accept a reply to seq 77. Including the name keeps a "wr" message with the same seq from
    // matching.
    std::string tag = "\"name\":\"rp\",\"seq\":" + std::to_string(seq) + ",";
    return world().peer->wait_for(
        topic, [&](const xt::Received &r) { return r.payload.find(tag) != std::string::npos; }, timeout_ms, out);
}

class XipcLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before world(), which takes the fixed port 1883 and a System V queue; outside a
        // namespace of its own it would meet those of the host.
        FX_REQUIRE_NETNS();
        world();
    }
};

TEST_F(XipcLink, ReadBeforeTheCloudAdapterIsRegisteredGetsNoReply)
{
    // gtest runs the tests of a suite in the order they are written, so normally nothing is
    // registered yet. Under another order the state cannot be restored, and the test is skipped.
    if (nubra::MD::get("cloud"))
        GTEST_SKIP() << "the cloud adapter is registered already";
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"rd","seq":5,"appid":"a","items":["set_lum"]})"));
    xt::Received r;
    // Silence can only be shown by waiting, so the timeout is cut to one second instead of the
    // usual five.
    EXPECT_FALSE(reply_of("master2ui", 5, &r, 1000));
}

TEST_F(XipcLink, ReadIsAnsweredInMemberOrderWithTheTrailingNul)
{
    register_cloud();
    // Taken from the running data centre and pasted into the expected reply, so the test does not
    // depend on what set_lum holds at this point.
    std::string lum = sys_value("set_lum");
    ASSERT_TRUE(world().peer->publish(
        "ui2master", R"({"name":"rd","seq":7,"appid":"ui1","items":["set_lum","closeto","weather"]})"));
    xt::Received r;
    ASSERT_TRUE(reply_of("master2ui", 7, &r));
    // The reply lists closeto before set_lum although the request names them the other way round.
    // The requested "weather" does not appear in it.
    std::string want = R"({"name":"rp","seq":7,"appid":"ui1","items_dat":[{"closeto":false},{"set_lum":)" + lum + "}]}";
    EXPECT_EQ(r.payload, want + std::string(1, '\0'));
}

// The reply goes to the topic paired with the one the request came in on. The request has no
// appid, which is answered as an empty string, and the number 5 among the names is skipped.
TEST_F(XipcLink, ReadIsAnsweredToTheRequesterUnderTheNameAsSpelt)
{
    register_cloud();
    std::string lum = sys_value("set_lum");
    ASSERT_TRUE(world().peer->publish("go2master", R"({"name":"rd","seq":8,"items":["SET_LUM","set_addr_coor",5]})"));
    xt::Received r;
    ASSERT_TRUE(reply_of("master2go", 8, &r));
    EXPECT_EQ(xt::text_of(r), R"({"name":"rp","seq":8,"appid":"","items_dat":[{"SET_LUM":)" + lum +
                                  R"(},{"set_addr_coor":"42.771030+129.425750"}]})");
}

// A list read is answered in two parts. The requester at once gets a reply to seq 9 with no items,
// while the request goes on to omvex under seq -1 and appid "xxx". When omvex answers, the list
// reaches the UI as a "wr", no longer tied to seq 9.
TEST_F(XipcLink, ListReadIsPassedOnAndItsAnswerReachesTheUiAsAWrite)
{
    register_cloud();
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"rd","seq":9,"appid":"u","items":["cloud_kora_scene_list"]})"));
    EXPECT_TRUE(expect_text("master2omvex", R"({"name":"rd","seq":-1,"appid":"xxx","items":["cloud_kora_scene_list"]})"));
    EXPECT_TRUE(expect_text("master2ui", R"({"name":"rp","seq":9,"appid":"u","items_dat":[]})"));

    ASSERT_TRUE(world().peer->publish(
        "omvex2master", R"({"name":"rp","seq":-1,"appid":"xxx","items_dat":[{"cloud_kora_scene_list":[{"id":"s1"}]}]})"));
    EXPECT_TRUE(expect_text("master2ui",
                            R"({"name":"wr","seq":-1,"appid":"xxx","items_dat":[{"cloud_kora_scene_list":[{"id":"s1"}]}]})"));
}

TEST_F(XipcLink, ActivationsFromTheUiAreForwardedToTheHomeControlProgram)
{
    register_cloud();
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"wr","items_dat":[{"cloud_kora_scene_recall":"s2"}]})"));
    EXPECT_TRUE(expect_text("master2omvex", R"({"name":"wr","seq":-1,"appid":"xxx","items_dat":[{"cloud_kora_scene_recall":"s2"}]})"));
    ASSERT_TRUE(world().peer->publish(
        "go2master", R"({"name":"wr","items_dat":[{"cloud_kora_device_active":[{"id":"d","attrs":{"on":1},"type":1}]}]})"));
    EXPECT_TRUE(expect_text("master2omvex",
                            R"({"name":"wr","seq":-1,"appid":"xxx","items_dat":[{"cloud_kora_device_active":[{"id":"d","attrs":{"on":1},"type":1}]}]})"));

    // A list that activates several devices is forwarded once.
    const std::string list = R"([{"id":"a","attrs":{},"type":1},{"id":"b","attrs":{},"type":2},{"attrs":{},"type":3}])";
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"wr","items_dat":[{"cloud_kora_device_active":)" + list + "}]}"));
    EXPECT_TRUE(expect_text("master2omvex",
                            R"({"name":"wr","seq":-1,"appid":"xxx","items_dat":[{"cloud_kora_device_active":)" + list + "}]}"));
    // Any further message on the topic would match, so this proves that the three-entry list went
    // out once. It relies on the waits above having used up their own matches.
    EXPECT_FALSE(world().peer->wait_for("master2omvex", [](const xt::Received &) { return true; }, 500));
}

TEST_F(XipcLink, WritesLandInSqliteAndUnknownItemsChangeNothing)
{
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"wr","seq":1,"appid":"u","items_dat":[{"wifi_onoff":false}]})"));
    // The write is handled on other threads, so the database is polled until the value appears. A
    // bool is stored as 0 or 1, hence "0" for false.
    ASSERT_TRUE(xt::eventually([] { return stored("wifi_onoff") == "0"; }, 5000));
    EXPECT_EQ(sys_value("wifi_onoff"), "false");
    // The upper-case spelling must reach the same column, so the value stored as "0" a moment ago
    // has to turn into "1".
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"wr","seq":2,"appid":"u","items_dat":[{"WIFI_ONOFF":true}]})"));
    ASSERT_TRUE(xt::eventually([] { return stored("wifi_onoff") == "1"; }, 5000));

    ::testing::internal::CaptureStdout();
    // Capturing stdout works because the master runs inside the test process; it has to begin
    // before the publish, or the refusal could be printed too early to be seen.
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"wr","seq":3,"items_dat":[{"no_such_item":true}]})"));
    // A read behind it marks the end of the write's handling.
    register_cloud();
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"rd","seq":30,"items":["wifi_onoff"]})"));
    xt::Received r;
    // Kept in a variable so that the capture is closed before any assertion can leave the test. An
    // early return would leave stdout redirected for the tests that follow.
    bool answered = reply_of("master2ui", 30, &r);
    std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(answered);
    EXPECT_NE(log.find("write [no_such_item] from ui2master refused"), std::string::npos) << log;
    EXPECT_EQ(sys_value("no_such_item"), "<none>");
    EXPECT_EQ(xt::text_of(r), R"({"name":"rp","seq":30,"appid":"","items_dat":[{"wifi_onoff":true}]})");
}

TEST_F(XipcLink, SwitchChangeFromTheCloudReachesTheGoProcess)
{
    app::Data_center *dc = world().dc;
    // Puts the two outer switches into a known state, since the message expected below carries all
    // three. An equal value also returns true, so it does not matter what they held before.
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_1", cJSON_CreateFalse(), DAS_LOCAL, true));
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_3", cJSON_CreateFalse(), DAS_LOCAL, true));
    // Drops whatever the two preparing writes may have caused, so the waits below see just the
    // effect of the next one.
    world().peer->clear();
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_2", cJSON_CreateTrue(), DAS_CLOUD, true));
    // The array follows the switch numbers 1, 2, 3, so turning on lswitch_2 gives
    // [false,true,false].
    EXPECT_TRUE(expect_text("master2go",
                            R"({"name":"wr","seq":111,"appid":"xxx","items_dat":[{"local_device_light_onoff":[false,true,false]}]})"));
    std::string v;
    fx::read_file(world().root->at("/sys/class/gpio/gpio7/value"), &v);
    // The output file holds the digit and a NUL byte. The explicit length 2 is needed because a
    // string built from the literal alone would end at the NUL.
    EXPECT_EQ(v, std::string("1\0", 2));

    // From the UI: the output follows, nothing is pushed back.
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "lswitch_2", cJSON_CreateFalse(), DAS_UI, true));
    EXPECT_FALSE(world().peer->wait_for("master2go", [](const xt::Received &) { return true; }, 500));
    // A countdown publishes nothing.
    ASSERT_TRUE(dc->z8_dbRam_writeItem("switch", "countdown_1", cJSON_CreateNumber(30), DAS_CLOUD, true));
    EXPECT_FALSE(world().peer->wait_for("master2go", [](const xt::Received &) { return true; }, 500));
}

TEST_F(XipcLink, GatewayReportOnTheSystemVQueueReachesTheGoProcess)
{
    const std::string text = R"({"name":"wr","dev_id":"abc","dps":{"1":true,"2":17}})";
    struct quarn_ipc_msg m {};
    m.type = QUARN_IPC_MSG_TYPE_UI;
    // Allocated with malloc because a successful send hands the block over: the test does not free
    // it. The end of the text is given by length alone.
    m.text = static_cast<char *>(malloc(text.size())); // no terminating NUL
    memcpy(m.text, text.data(), text.size());
    m.length = (int)text.size();
    ASSERT_EQ(quarn_ipc_msgq_send(&m), 0);
    EXPECT_TRUE(expect_text("master2go", text));

    // A text that does not parse is dropped; the reader goes on.
    struct quarn_ipc_msg bad {};
    bad.type = QUARN_IPC_MSG_TYPE_UI;
    bad.text = static_cast<char *>(malloc(3));
    memcpy(bad.text, "{x:", 3);
    bad.length = 3;
    // The message that will be dropped also carries a second block, so the path for unusable text
    // is run with both pointers set.
    bad.extra = malloc(8);
    ASSERT_EQ(quarn_ipc_msgq_send(&bad), 0);
    struct quarn_ipc_msg again {};
    again.type = QUARN_IPC_MSG_TYPE_UI;
    again.text = static_cast<char *>(malloc(2));
    memcpy(again.text, "[]", 2);
    again.length = 2;
    ASSERT_EQ(quarn_ipc_msgq_send(&again), 0);
    // The array "[]" is valid JSON and was sent behind the broken text, so its arrival shows that
    // the reader survived the bad message.
    EXPECT_TRUE(expect_text("master2go", "[]"));
}

// Any process of the user can write to the queue: forged bodies (a heap address of the master, a
// small address, random bytes) and messages of other types are dropped, and the reader goes on.
TEST_F(XipcLink, ForgedSystemVMessagesAreDroppedAndTheReaderGoesOn)
{
    struct {
        long type;
        unsigned char body[QUARN_IPC_MSG_BODY_SIZE];
    } raw{};
    // A live block with valid JSON. If the reader followed the forged pointer, the text would show
    // up on master2go, and if it freed the block, the check and the free() at the end would touch
    // released memory.
    char *heap = static_cast<char *>(malloc(32));
    strcpy(heap, "{\"forged\":1}");
    const uintptr_t words[][2] = {{(uintptr_t)heap, (uintptr_t)heap}, {0x10, 0x18}, {0x5a17c3e9d2b04f61u, 0x77}};
    for (const auto &w : words) {
        raw.type = QUARN_IPC_MSG_TYPE_UI;
        memcpy(raw.body, w, sizeof(w));
        // Matches the length of the forged text: {"forged":1} has 12 characters. It is placed
        // directly behind the two words, at offset 16 where a pointer takes 8 bytes.
        int len = 12;
        memcpy(raw.body + sizeof(w), &len, sizeof(len));
        // msgsnd takes the size of the body without the leading type, hence sizeof(raw.body) and
        // not sizeof(raw).
        ASSERT_EQ(msgsnd(quarn_ipc_msgq_id(), &raw, sizeof(raw.body), 0), 0);
    }
    for (long type : {1L, 769L}) {
        raw.type = type;
        ASSERT_EQ(msgsnd(quarn_ipc_msgq_id(), &raw, sizeof(raw.body), 0), 0);
    }
    // A genuine message goes in last, so once its text arrives the reader has got past the forged
    // ones.
    struct quarn_ipc_msg m {};
    m.type = QUARN_IPC_MSG_TYPE_UI;
    m.text = static_cast<char *>(malloc(10));
    memcpy(m.text, "{\"real\":2}", 10);
    m.length = 10;
    ASSERT_EQ(quarn_ipc_msgq_send(&m), 0);
    EXPECT_TRUE(expect_text("master2go", "{\"real\":2}"));
    EXPECT_FALSE(world().peer->wait_for("master2go", [](const xt::Received &r) {
        return r.payload.find("forged") != std::string::npos; }, 200));
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(quarn_ipc_msgq_id(), IPC_STAT, &ds), 0);
    // Messages of types the reader has no use for must be removed as well; left in place they
    // would pile up until the queue is full and senders block.
    EXPECT_EQ(ds.msg_qnum, 0u) << "the foreign types were taken off";
    EXPECT_STREQ(heap, "{\"forged\":1}");
    free(heap);
}

TEST_F(XipcLink, BadInputOnEveryInboundTopicIsDroppedWithoutACrash)
{
    register_cloud();
    // Sets a known value that differs from the other numbers written to set_vol below, so a bad
    // message that slipped through would be visible in the final checks.
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"wr","items_dat":[{"set_vol":66}]})"));
    ASSERT_TRUE(xt::eventually([] { return sys_value("set_vol") == "66"; }, 5000));
    // Well-formed apart from its size: the padding is 2 << 20 = 2097152 bytes. It asks for set_vol
    // 1, so the message must be dropped as a whole for the value to stay at 66.
    const std::string huge = R"({"name":"wr","items_dat":[{"set_vol":1,"pad":")" + std::string(2 << 20, 'p') + "\"}]}";
    // Covers text that is no JSON, nesting deeper than cJSON's default limit, wrong top-level
    // types, and members that are absent or of the wrong type. The string with a leading NUL needs
    // its explicit length of 10, or it would be empty.
    const std::string cases[] = {
        "not json",
        "",
        std::string("\0\xff\x01garbage", 10),
        std::string(5000, '['),
        std::string(5000, '{'),
        huge,
        "5",
        "null",
        "[]",
        "[1,2,3]",
        "{}",
        R"({"name":5})",
        R"({"name":"rd"})",
        R"({"name":"rd","items":{"set_vol":1}})",
        R"({"name":"rd","items":[1,null,[],{}]})",
        R"({"name":"wr","items_dat":"set_vol"})",
        R"({"name":"wr","items_dat":[1,"x",null,[],{}]})",
        R"({"name":"wr","items_dat":[{"set_vol":"loud"}]})",
        R"({"name":"wr","items_dat":[{"set_vol":[1]}]})",
        R"({"name":"wr","items_dat":[{"set_vol":{"a":1}}]})",
        R"({"name":"wr","items_dat":[{"set_vol":null}]})",
        R"({"name":"wr","items_dat":[{"no_such_item":1},{"":2}]})",
        R"({"name":"wr","items_dat":[{"__sys":"1"},{"log_level":"9"}]})",
        R"({"name":"wr","items_dat":[{"cloud_kora_device_active":[1,{"id":2},{"id":"x","attrs":1}]}]})",
        R"({"name":"rp","items_dat":[{"ctlChannel":1}]})",
        R"({"name":"zz","items_dat":[{"set_vol":66}]})", // from omvex a reply: an equal value
        R"({"seq":1,"appid":"a","items_dat":[{"set_vol":3}]})",
        R"([{"name":"wr","items_dat":[{"set_vol":"x"}]},7,"y",[[[]]]])",
    };
    for (const char *topic : {"ui2master", "go2master", "omvex2master"})
        for (const std::string &c : cases)
            ASSERT_TRUE(world().peer->publish(topic, c));
    // Still alive and answering, nothing changed.
    ASSERT_TRUE(world().peer->publish("ui2master", R"({"name":"rd","seq":77,"items":["set_vol"]})"));
    xt::Received r;
    // The read is published behind 28 messages on each of three topics, 84 in total and three of
    // them over 2 MB, hence the longer wait of 20 seconds.
    ASSERT_TRUE(reply_of("master2ui", 77, &r, 20000));
    EXPECT_EQ(xt::text_of(r), R"({"name":"rp","seq":77,"appid":"","items_dat":[{"set_vol":66}]})");
    EXPECT_EQ(stored("set_vol"), "66");
}

TEST_F(XipcLink, PublicationsOfferedToOtherComponents)
{
    Xipc *x = world().x;
    cJSON *item = cJSON_CreateObject();
    cJSON_AddNullToObject(item, "set_3c");
    // The test does not delete item afterwards, whereas the array passed to z8_mqttPub_array_4wrrp
    // further down stays with the caller and is deleted here.
    x->z8_mqttPub_4wrrp(Xipc::MS_UI, item, "wr", "xxx", -1); // the key thread's factory-reset notice
    EXPECT_TRUE(expect_text("master2ui", R"({"name":"wr","seq":-1,"appid":"xxx","items_dat":[{"set_3c":null}]})"));

    x->z8_mqttPub_4wrack(Xipc::MS_OMVEX, "ap", 4);
    EXPECT_TRUE(expect_text("master2omvex", R"({"name":"wr.ack","seq":4,"appid":"ap"})"));

    cJSON *arr = cJSON_Parse("[1,\"b\"]");
    x->z8_mqttPub_array_4wrrp(Xipc::MS_GO, "lst", arr, "rp", "g", 9);
    EXPECT_TRUE(cJSON_IsArray(arr)) << "the caller keeps its array";
    cJSON_Delete(arr);
    EXPECT_TRUE(expect_text("master2go", R"({"name":"rp","seq":9,"appid":"g","items_dat":[{"lst":[1,"b"]}]})"));

    EXPECT_TRUE(x->asr_send_play("hello", true));
    EXPECT_TRUE(expect_text("master2asr", R"({"name":"play","text":"hello","clear":true})"));
    // The voice-assistant settings need "setVol" and the product's authorisation: neither is here.
    EXPECT_FALSE(x->asr_send_sets(false));

    // A peer without a topic gets nothing.
    cJSON *lone = cJSON_CreateObject();
    cJSON_AddTrueToObject(lone, "x");
    x->z8_mqttPub_4wrrp(Xipc::MS_LOGGER, lone, "wr", "xxx", -1);
}

// Last: the broker goes away hard and comes back on the same port.
TEST_F(XipcLink, ReconnectsAfterTheBrokerIsKilledAndAnswersTheNextRead)
{
    register_cloud();
    world().broker->kill_hard();
    // The loss must be noticed before the broker is started again; otherwise a status of 1 left
    // from the old connection could pass for a successful reconnect.
    ASSERT_TRUE(xt::eventually([] { return world().x->get_connect_status() == 0; }, 5000));
    ASSERT_TRUE(world().broker->start());
    // Within the monitor's period (2 s) and the library's reconnect delay, plus the peer's own.
    bool answered = false;
    // Up to 40 attempts of 250 ms each give about 10 seconds. The publish result is ignored
    // because the peer may still be reconnecting itself, and a new seq per attempt, 100 to 139,
    // ties each reply to its own request.
    for (int i = 0; i < 40 && !answered; i++) {
        world().peer->publish("ui2master", R"({"name":"rd","seq":)" + std::to_string(100 + i) + R"(,"items":["closeto"]})");
        xt::Received r;
        answered = reply_of("master2ui", 100 + i, &r, 250);
    }
    EXPECT_TRUE(answered);
}

} // namespace

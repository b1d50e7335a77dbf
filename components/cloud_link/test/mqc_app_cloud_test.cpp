// The cloud MQTT application layer against the local cloud (tools/cloud: mosquitto on TLS with the
// device's credentials, and the cloud's agent with its own envelope codec): session start and
// events, acknowledgements and dispatch, refused frames, replays on a plain session, publishing.
#include "mqc_app.h"
#include "mqc_ng.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base_event.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_netmgr_linkage.h"
#include "agent_cloud_util.h"
#include "mqtt_test_util.h"
#include "pal_port.h"

namespace {

// Runs the cloud MQTT layer against a real broker and compares two views of each exchange: what
// the device-side handlers recorded and what the cloud's agent received. Handlers run on the
// session thread and append to g_seen under g_mu, while events and publish results go into atomics
// that the tests poll. One cloud, one link manager and one set of handler registrations serve the
// whole CloudSession suite. SetUp starts the session again if a test has ended it, so a test that
// changes identity, callbacks or gateway state must put them back. The agent's records pile up
// across tests, which is why tests count from a baseline. The last tests check packet layouts and
// registration tables and wait for no connection.
const std::string UUID = "koraapp0123456789ab", AUTHKEY = "AkEyApp0123456789abcdefghijklmno";

// --- the local cloud -----------------------------------------------------------------------------

struct Cloud : clt::AgentCloud {
    bool start() { return AgentCloud::start(UUID, AUTHKEY); }
};

void free_all(std::vector<cJSON *> &v)
{
    // Emptying the vector after the deletes lets a caller refill or free it again without touching
    // a deleted record.
    for (cJSON *r : v)
        cJSON_Delete(r);
    v.clear();
}

// --- what the handlers saw ------------------------------------------------------------------------

std::mutex g_mu;
std::vector<std::string> g_seen;
// Starts at 1, which no test expects, so reading -2 later proves that dp_cmd ran and that its
// publish was refused.
std::atomic<int> g_sync_on_thread{1};

void seen(const std::string &s)
{
    // The session thread writes here while the test thread polls n_seen, so both take the lock.
    std::lock_guard<std::mutex> g(g_mu);
    g_seen.push_back(s);
}
size_t n_seen()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_seen.size();
}

// Stands for the device OS's signal query: answers with protocol 23.
int sig_qry(cJSON *data)
{
    // An extension handler is handed the "data" object itself; dp_cmd below gets the whole message
    // and has to look up "data". The printed text is allocated by cJSON and must go back through
    // cJSON_free.
    char *t = cJSON_PrintUnformatted(data);
    seen(std::string("sigQry ") + t);
    cJSON_free(t);
    return mqc_pro23_data_rept("{\"reqType\":\"sigQry\",\"data\":{\"signal\":99}}", 0);
}
// Shares its name with sig_qry but is registered under another kind. Its record must stay absent
// when a protocol-22 query arrives.
int sig_qry_app(cJSON *)
{
    seen("kind1 sigQry");
    return 0;
}
int dp_cmd(cJSON *root)
{
    char *t = cJSON_PrintUnformatted(cJSON_GetObjectItem(root, "data"));
    seen(std::string("5 ") + t);
    cJSON_free(t);
    // A handler runs on the session thread: a synchronous publish there is refused.
    const uint8_t b[] = "x";
    g_sync_on_thread = mqc_custom_pub_sync(b, 1, "log/realtime/x", 1, 3);
    return 0;
}
// Returns a distinct error so that the test can find it in the log as "Handler idx:1, ret:-7"; the
// index counts from 0, so this is the second handler of protocol 5.
int dp_cmd_second(cJSON *)
{
    seen("5 second");
    return -7;
}
int ng_handler(cJSON *data)
{
    seen(std::string("ng ") + cJSON_GetObjectItem(data, "reqType")->valuestring);
    return 0;
}

// These counters are not reset between tests. A test that waits for a new event compares with a
// value it took beforehand.
std::atomic<int> g_con{0}, g_disc{0};
int on_con(void *) { return g_con++, 0; }
int on_disc(void *) { return g_disc++, 0; }

// The loopback link the session binds to.
int lo_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    // For the address property the caller's buffer is a PAL_IP_INFO_S; other properties are
    // answered with -1.
    PAL_IP_INFO_S *ip = (PAL_IP_INFO_S *)out;
    snprintf(ip->ip, sizeof ip->ip, "127.0.0.1");
    return 0;
}
netmgr_link g_lo = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};
netmgr_link g_lo2 = {NETMGR_LINK_WIFI, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, lo_get};
// A link whose address is not on this machine: nothing can be reached over it.
int far_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    // The address comes from a range reserved for documentation. The size 16 holds the longest
    // dotted IPv4 text, 15 characters, and its terminating zero.
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "192.0.2.1");
    return 0;
}
// Not registered with the link manager, so the session cannot be moved to it; a test passes it
// straight to the reachability check.
netmgr_link g_far = {5, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, far_get};

std::atomic<int> g_status_checks{0};
int status_check()
{
    return g_status_checks++, 0;
}

// The result starts at 1, so a later 0 must have been written by the callback.
std::atomic<int> g_acks{0}, g_ack_result{1};
void pub_cb(int result, void *)
{
    // The result is stored before the count goes up: a test that sees g_acks reach 1 then reads
    // the result belonging to that publish.
    g_ack_result = result;
    g_acks++;
}

// Ends the session and waits until its thread has left.
bool quit_and_wait()
{
    // The count is taken before the quit, because the session thread may log its exit at once.
    // Comparing with it also keeps the exit lines of earlier sessions from ending the wait too
    // early.
    int before = mqt::Log::count("quit mqtt while loop.");
    mqc_app_quit();
    return mqt::wait_until([&] { return mqt::Log::count("quit mqtt while loop.") > before; }, 15000);
}

// Keeps the cloud, the links and the registrations for the whole suite; between tests just the
// record of handler calls is cleared and the session started if needed.
class CloudSession : public ::testing::Test {
protected:
    static Cloud *cloud;
    static fx::TempRoot *root;
    static mqt::ClockPump *pump;

    static void SetUpTestSuite()
    {
        mqt::init_services();
        root = new fx::TempRoot();
        cloud = new Cloud();
        // Without a cloud nothing else is set up and pump stays null. SetUp then fails the tests
        // with its message, and the teardown copes with the null pointer.
        if (!cloud->start())
            return;
        cloud->activate_gateway(*root);
        netmgr_linkage_register(&g_lo);
        netmgr_linkage_register(&g_lo2);
        netmgr_linkage_init(nullptr);
        // Of the two registered links this one alone is up. g_lo2 stays down until the
        // link-switching test raises it, so until then the session has one link to use.
        netmgr_linkage_set_status(&g_lo, 1);
        qx_subscribe_event(EVENT_MQTT_CONNECTED, "t.con", on_con, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_MQTT_DISCONNECTED, "t.disc", on_disc, SUBSCRIBE_TYPE_NORMAL);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, mqc_pro22_reg_ext_proto("sigQry", sig_qry));
        // A second registration of the same name within one kind is refused with -4.
        ASSERT_EQ(-4, mqc_pro22_reg_ext_proto("sigQry", sig_qry));
        ASSERT_EQ(0, mqc_app_reg_ext_proto("sigQry", sig_qry_app)); // another kind: its own entry
        ASSERT_EQ(0, mqc_ng_reg_ext_proto("subdevRefresh", ng_handler));
        ASSERT_EQ(0, mqc_app_reg_proto_handler(5, dp_cmd));
        // Unlike an extension name, a protocol number accepts a second handler, and both run for
        // one message.
        ASSERT_EQ(0, mqc_app_reg_proto_handler(5, dp_cmd_second));
        pump = new mqt::ClockPump(3);
    }
    static void TearDownTestSuite()
    {
        // The session thread has to leave first, while the clock is still pumped and the broker
        // still answers.
        quit_and_wait();
        delete pump;
        if (cloud)
            cloud->stop();
        delete cloud;
        delete root;
        // Threads of the layer may still log while the process exits.
        pal_log_remove_output("mqtt_test");
    }
    void SetUp() override
    {
        ASSERT_TRUE(cloud && cloud->ok) << "the local cloud did not start";
        {
            // The inner scope releases the lock before the session starts. Holding it through the
            // wait below would block any handler that calls seen().
            std::lock_guard<std::mutex> g(g_mu);
            g_seen.clear();
        }
        // Returns 0 for a running session as well, so this line serves both the test that follows
        // a normal one and the test that follows a quit.
        ASSERT_EQ(0, mqc_app_start(nullptr));
        // Both states are awaited because the link manager changes its own on the "mqtt.con"
        // event, which need not coincide with the session reporting itself connected.
        ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1 && netmgr_get_net_stat() == 2; }, 20000));
    }
    // Waits for n records of the gateway; returns them (caller frees).
    std::vector<cJSON *> wait_records(size_t n, int timeout_ms = 10000)
    {
        std::vector<cJSON *> r;
        mqt::wait_until(
            [&] {
                // A poll fetches the complete list again, so the copies from the previous poll are
                // freed first.
                free_all(r);
                r = cloud->records_in();
                return r.size() >= n;
            },
            timeout_ms);
        // After a time-out the list may be shorter than n, so callers check its size before
        // indexing. Since n counts from the first record the agent holds, callers pass their
        // baseline plus the number they expect.
        return r;
    }
};

Cloud *CloudSession::cloud;
fx::TempRoot *CloudSession::root;
mqt::ClockPump *CloudSession::pump;

TEST_F(CloudSession, StartsOnTheDeviceTopicsAndFollowsTheConnection)
{
    EXPECT_EQ(GW_NW_STAT_CLOUD, get_gw_nw_status());
    // "mqtt.con" reaches the link manager first (the state SetUp waited for), then this handler.
    EXPECT_TRUE(mqt::wait_until([] { return g_con.load() >= 1; }));
    EXPECT_EQ(0, mqc_app_start(nullptr)); // already running
    // One line after two start calls shows that the second opened no new session.
    EXPECT_EQ(1, mqt::Log::count("mqtt send topic:smart/device/out/" + cloud->dev_id));
    EXPECT_EQ(1, mqt::Log::count("mqtt-media send topic:d/m/o/" + cloud->dev_id));
    EXPECT_EQ(1, mqt::Log::count("TLS disable mqtt time check"));
    mqc_broker_info b;
    ASSERT_EQ(0, mqc_app_get_broker(&b));
    EXPECT_EQ("mqtts://mq.local-cloud.test", std::string(b.url));
    EXPECT_EQ(cloud->port_tls(), b.port);
    void *link = nullptr;
    EXPECT_EQ(0, mqc_app_get_link(&link));
    EXPECT_EQ(&g_lo, link);
    EXPECT_EQ(1, netmgr_check_external_net(&g_lo)); // the probe reaches the broker over the link
    EXPECT_EQ(0, netmgr_check_external_net(&g_far)); // and reports a cloud it cannot reach
    // The MQTT password never reached the log.
    char pw[17];
    // Derives the password from the same key the session uses, then looks for that text in the
    // whole log.
    mqtt_client_make_password(cloud->sec_key.c_str(), pw);
    EXPECT_EQ(std::string::npos, mqt::Log::all().find(pw));

}

TEST_F(CloudSession, SignalQueryIsAcknowledgedThenAnswered)
{
    // Baseline for this test: the records at before and before + 1 are the first two it causes.
    size_t before = cloud->count_in();
    ASSERT_EQ(0, cloud->send("--ack 'ab\"c' 22 '{\"reqType\":\"sigQry\",\"x\":1}'"));
    auto r = wait_records(before + 2);
    ASSERT_GE(r.size(), before + 2);
    EXPECT_EQ("26", Cloud::field(r[before], "protocol"));
    // The body is parsed and its "data" printed again without spaces, so the comparison ignores
    // white space but still depends on key order.
    cJSON *body = cJSON_Parse(Cloud::field(r[before], "body").c_str());
    char *data = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
    EXPECT_EQ("{\"ackId\":\"ab\\\"c\"}", std::string(data)); // the id as a JSON string, quote escaped
    cJSON_free(data);
    cJSON_Delete(body);
    EXPECT_EQ("23", Cloud::field(r[before + 1], "protocol"));
    body = cJSON_Parse(Cloud::field(r[before + 1], "body").c_str());
    data = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
    EXPECT_EQ("{\"reqType\":\"sigQry\",\"data\":{\"signal\":99}}", std::string(data));
    cJSON_free(data);
    cJSON_Delete(body);
    free_all(r);
    ASSERT_EQ(1u, n_seen());
    EXPECT_EQ("sigQry {\"reqType\":\"sigQry\",\"x\":1}", g_seen[0]); // only the protocol-22 kind
}

TEST_F(CloudSession, UnknownProtocolAndReqTypeGetOnlyTheAcknowledgement)
{
    size_t before = cloud->count_in();
    ASSERT_EQ(0, cloud->send("--ack u1 999 '{\"a\":1}'"));
    ASSERT_EQ(0, cloud->send("--ack u2 22 '{\"reqType\":\"nope\"}'"));
    ASSERT_EQ(0, cloud->send("--ack u3 55 '{\"reqType\":\"subdevRefresh\"}'"));
    // Of the three frames the last alone has a handler, so its record marks the point up to which
    // the session has worked through them.
    ASSERT_TRUE(mqt::wait_until([] { return n_seen() == 1; }));
    auto r = wait_records(before + 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // nothing more comes
    free_all(r);
    // The list is read again after the pause; an unwanted reply to any of the three frames would
    // make it longer than before + 3.
    r = cloud->records_in();
    ASSERT_EQ(before + 3, r.size());
    for (size_t i = before; i < r.size(); i++)
        EXPECT_EQ("26", Cloud::field(r[i], "protocol"));
    free_all(r);
    EXPECT_EQ("ng subdevRefresh", g_seen[0]);
    EXPECT_EQ(1, mqt::Log::count("MQ Not Find 999"));
    EXPECT_EQ(1, mqt::Log::count("undefined app mqtt protocol:2, name:nope"));
}

TEST_F(CloudSession, WrongKeyIsDroppedAndTheSessionGoesOn)
{
    int before = mqt::Log::count("parse_data_with_cmd err:");
    ASSERT_EQ(0, cloud->send("--key 0000000000000000 5 '{\"dps\":{\"1\":true}}'"));
    ASSERT_TRUE(mqt::wait_until([&] { return mqt::Log::count("parse_data_with_cmd err:") > before; }));
    EXPECT_EQ(0u, n_seen());
    EXPECT_EQ(1, mqc_get_conn_stat());
    // A good command afterwards reaches both protocol-5 handlers, in registration order.
    ASSERT_EQ(0, cloud->send("5 '{\"dps\":{\"1\":true}}'"));
    // One command gives two records, one from each protocol-5 handler.
    ASSERT_TRUE(mqt::wait_until([] { return n_seen() == 2; }));
    EXPECT_EQ("5 {\"dps\":{\"1\":true}}", g_seen[0]);
    EXPECT_EQ("5 second", g_seen[1]);
    EXPECT_EQ(-2, g_sync_on_thread.load());
    EXPECT_EQ(1, mqt::Log::count("MQ 5, Handler idx:1, ret:-7"));
    // Under TLS the replay check is off: the same serial twice is taken twice.
    ASSERT_EQ(0, cloud->send("--seq 5000 5 '{\"n\":1}'"));
    ASSERT_EQ(0, cloud->send("--seq 5000 5 '{\"n\":1}'"));
    // The two records from above plus two frames times two handlers make six; a dropped repeat
    // would stop the count at four.
    ASSERT_TRUE(mqt::wait_until([] { return n_seen() == 6; }));
}

TEST_F(CloudSession, PublishesDecodeAtTheAgentToTheBytesSent)
{
    size_t before = cloud->count_in();
    g_acks = 0;
    // Reading the serial draws one, so the next publish carries s0 + 1, as checked on the first
    // record below.
    uint32_t s0 = sf_get_serial_no();
    ASSERT_EQ(0, mqc_prot_data_rept(4, "{\"devId\":\"x\",\"dps\":{\"1\":true}}", 1, 0, pub_cb, nullptr));
    ASSERT_TRUE(mqt::wait_until([] { return g_acks.load() == 1; }));
    EXPECT_EQ(0, g_ack_result.load());
    ASSERT_EQ(0, mqc_upgd_progress_rept(100, nullptr, 0, 0));
    // 100 is the highest progress accepted. The refused 101 leaves no record at the agent, which
    // matters for the count of nine below.
    EXPECT_EQ(-2, mqc_upgd_progress_rept(101, nullptr, 0, 0));
    ASSERT_EQ(0, mqc_upgd_progress_rept(42, "sub\"1", 3, 60));
    // The leading zero byte and 0xFE show that the payload is sent by its length and not treated
    // as text.
    const uint8_t raw[] = {0x00, 0x01, 0xFE, 'l', 'o', 'g'};
    std::string log_topic = "log/realtime/" + cloud->dev_id;
    EXPECT_EQ(0, mqc_custom_pub_sync(raw, sizeof raw, log_topic.c_str(), 1, 5));
    EXPECT_EQ(0, mqc_custom_pub_sync(raw, sizeof raw, log_topic.c_str(), 0, 5)); // QoS 0: no wait
    const uint8_t payload[] = {0xAB, 0xCD, 0xEF};
    dt_body b1 = {0x1234, 0x5F000000, 1, 7, 3, payload};
    EXPECT_EQ(0, mqc_media_pub_sync(&b1, 5));
    dt_body_v2 b2 = {0x0102, 3, 4, 5, 0x60000001, 9, 3, payload};
    EXPECT_EQ(0, mqc_media_pub_sync_v2(&b2, 5));
    EXPECT_EQ(0, mqc_media_raw_send(7, 0, payload, 3));
    // A data-point report block: serial, text length, text (no terminating zero).
    const char rept[] = "{\"devId\":\"x\",\"dps\":{\"2\":5}}";
    // Eight bytes of header, four for the serial and four for the text length, precede the text;
    // the - 1 leaves out its terminating zero.
    uint8_t blk_data[8 + sizeof rept - 1];
    uint32_t serial = 4242, tl = sizeof rept - 1;
    memcpy(blk_data, &serial, 4);
    memcpy(blk_data + 4, &tl, 4);
    memcpy(blk_data + 8, rept, tl);
    RFC_DATA_S *blk = cr_rfc_data(blk_data, sizeof blk_data, 1, 1);
    ASSERT_NE(nullptr, blk);
    // Reset so that the wait below sees the callback of this report and not the earlier one.
    g_acks = 0;
    EXPECT_EQ(0, mqc_dp_report_async(blk, 0, pub_cb, nullptr));
    // The caller lets go of the block while the report may still be in flight; the callback and
    // the ninth record must come all the same.
    rfc_data_release(blk);
    ASSERT_TRUE(mqt::wait_until([] { return g_acks.load() == 1; }));

    // Nine publishes were accepted: one data report, two progress reports, two custom payloads,
    // three media frames and the report block.
    auto r = wait_records(before + 9);
    ASSERT_EQ(before + 9, r.size());
    cJSON **x = r.data() + before;
    EXPECT_EQ("smart/device/out/" + cloud->dev_id, Cloud::field(x[0], "topic"));
    EXPECT_EQ("4", Cloud::field(x[0], "protocol"));
    EXPECT_EQ(std::to_string(s0 + 1), Cloud::field(x[0], "seq"));
    cJSON *body = cJSON_Parse(Cloud::field(x[0], "body").c_str());
    char *d = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
    EXPECT_EQ("{\"devId\":\"x\",\"dps\":{\"1\":true}}", std::string(d));
    cJSON_free(d);
    cJSON_Delete(body);
    EXPECT_EQ("{\"protocol\":16,\"data\":{\"progress\":\"100\",\"firmwareType\":0}}", Cloud::field(x[1], "text"));
    // The quote in the sub-device id arrives escaped. In the record before this one, the null id
    // and the zero remaining time left their fields out altogether.
    EXPECT_EQ("{\"protocol\":16,\"data\":{\"progress\":\"42\",\"firmwareType\":3,\"remainTime\":60,\"cid\":\"sub\\\"1\"}}",
              Cloud::field(x[2], "text"));
    EXPECT_EQ(log_topic, Cloud::field(x[3], "topic"));
    EXPECT_EQ("0001fe6c6f67", Cloud::field(x[3], "hex"));
    EXPECT_EQ("0001fe6c6f67", Cloud::field(x[4], "hex"));
    EXPECT_EQ("d/m/o/" + cloud->dev_id, Cloud::field(x[5], "topic"));
    // The media frames, and their CRC-32 computed by Python's zlib over all but the last 4 bytes.
    const std::string v1 = "55aa0000000100101234" "5f000000" "01" "00000007" "0003" "abcdef";
    // Three one-byte fields take the place of one here, so the length is 2 + 3 + 4 + 4 + 2 + 3 =
    // 18, or 0x0012.
    const std::string v2 = "55aa0000000200120102" "030405" "60000001" "00000009" "0003" "abcdef";
    for (auto pair : {std::make_pair(x[5], v1), std::make_pair(x[6], v2)}) {
        std::string hex = Cloud::field(pair.first, "hex"), crc;
        // The extra 8 hex digits are the four CRC bytes at the end of the frame.
        ASSERT_EQ(pair.second.size() + 8, hex.size());
        EXPECT_EQ(pair.second, hex.substr(0, pair.second.size()));
        fx::sh(fx::python() + " -c \"import zlib;print('%08x' % zlib.crc32(bytes.fromhex('" + pair.second + "')))\"",
               &crc);
        // Python's output may end in a newline, so the first 8 characters are compared.
        EXPECT_EQ(crc.substr(0, 8), hex.substr(hex.size() - 8));
    }
    EXPECT_EQ(28u * 2, Cloud::field(x[7], "hex").size()); // 3 bytes of data: a 28-byte frame
    // The serial stored in the block is used as it stands; no new one is drawn for this report.
    EXPECT_EQ("4242", Cloud::field(x[8], "seq"));
    body = cJSON_Parse(Cloud::field(x[8], "body").c_str());
    d = cJSON_PrintUnformatted(cJSON_GetObjectItem(body, "data"));
    EXPECT_EQ(rept, std::string(d));
    cJSON_free(d);
    cJSON_Delete(body);
    free_all(r);
}

TEST_F(CloudSession, OfflinePublishesFailAtOnceAndTakeNoSerial)
{
    ASSERT_TRUE(quit_and_wait());
    // The link manager learns of the loss through an event, so its state is awaited rather than
    // read at once.
    ASSERT_TRUE(mqt::wait_until([] { return netmgr_get_net_stat() == 1; }, 15000));
    EXPECT_EQ(0, mqc_get_conn_stat());
    size_t before = cloud->count_in();
    uint32_t s0 = sf_get_serial_no();
    const uint8_t raw[] = {1, 2};
    dt_body b1 = {1, 0, 0, 0, 0, nullptr};
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_prot_data_rept(4, "{}", 1, 0, pub_cb, nullptr));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_send_custom_mqtt_msg(4, "{}"));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_pro23_data_rept("{}", 0));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_upgd_progress_rept(5, nullptr, 0, 0));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_custom_pub_async(raw, 2, "t", 1, 0, pub_cb, nullptr));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_custom_pub_sync(raw, 2, "t", 1, 0));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_media_pub_sync(&b1, 1));
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_app_unsub_wakeup());
    EXPECT_EQ(-1, mqc_app_get_socket_fd());
    // The first reading drew s0 itself, so s0 + 1 here means that none of the refused calls took a
    // number in between.
    EXPECT_EQ(s0 + 1, sf_get_serial_no()); // no serial was drawn
    // Gives a message that slipped out time to reach the agent before the records are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = cloud->records_in();
    EXPECT_EQ(before, r.size());
    free_all(r);
    // The next test starts the session again.
}

TEST_F(CloudSession, PlainSessionDropsAReplayedSerial)
{
    ASSERT_TRUE(quit_and_wait());
    fx::GatewayIdentity plain;
    plain.tls_mode = 0;
    fx::set_gateway_identity(plain);
    // mqtt_client_create answers -2 to a session without TLS unless this setting is on. It goes
    // back to 0 at the end, once the plain session has left.
    mqtt_client_set_plain_allowed(1);
    ASSERT_EQ(0, mqc_app_start(nullptr));
    ASSERT_TRUE(mqt::wait_until([] { return mqc_get_conn_stat() == 1; }, 20000));
    EXPECT_EQ(1, mqc_get_time_check());
    ASSERT_EQ(0, cloud->send("--seq 900000 --src 7 55 '{\"reqType\":\"subdevRefresh\"}'"));
    ASSERT_TRUE(mqt::wait_until([] { return n_seen() == 1; }));
    ASSERT_EQ(0, cloud->send("--seq 900000 --src 7 55 '{\"reqType\":\"subdevRefresh\"}'"));
    // The same serial from the same source is refused with -5888 before any handler runs. The next
    // serial, 900001, passes and brings the count to two.
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("parse_data_with_cmd err:-5888") == 1; }));
    ASSERT_EQ(0, cloud->send("--seq 900001 --src 7 55 '{\"reqType\":\"subdevRefresh\"}'"));
    ASSERT_TRUE(mqt::wait_until([] { return n_seen() == 2; }));
    // The plain session must be gone before the TLS identity returns, so that the next SetUp
    // starts a new session with it.
    ASSERT_TRUE(quit_and_wait());
    fx::GatewayIdentity tls;
    tls.tls_mode = 4;
    fx::set_gateway_identity(tls);
    mqtt_client_set_plain_allowed(0);
}

TEST_F(CloudSession, RepeatedRefusalsAskTheCloudForTheGatewayStatus)
{
    ASSERT_TRUE(quit_and_wait());
    fx::GatewayIdentity wrong, right;
    // The real key is kept here before the wrong identity overwrites it.
    right.sec_key = kora_iot_get_gw_actv()->key;
    wrong.sec_key = "notTheRightKey00";
    fx::set_gateway_identity(wrong);
    mqc_app_svc_cbs cbs = {status_check, nullptr};
    mqc_app_set_svc_cbs(&cbs);
    g_status_checks = 0;
    {
        // The faster pump lives just as long as the wait for the fourth refusal, so the rest of
        // the test runs at the suite's usual pace.
        mqt::ClockPump fast(40); // the back-off between refusals, on the gateway clock
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("mqtt connect deny times:4") > 0; }, 60000));
    }
    EXPECT_EQ(1, mqt::Log::count("mqtt connect deny times:1"));
    EXPECT_EQ(1, mqt::Log::count("mqtt connect deny times:2"));
    // The first two refusals trigger no check; the third and later ones do, which gives at least
    // two by the fourth.
    EXPECT_GE(g_status_checks.load(), 2); // the third and the fourth
    ASSERT_TRUE(quit_and_wait());
    // The callbacks are withdrawn before cbs and the test's expectations go out of scope.
    mqc_app_set_svc_cbs(nullptr);
    fx::set_gateway_identity(right);
}

TEST_F(CloudSession, RefusalsWithoutAStatusCheckAskNothing)
{
    ASSERT_TRUE(quit_and_wait());
    GW_CNTL_S *gw = get_gw_cntl();
    // A std::string copy is needed because the next line overwrites the buffer the key is read
    // from.
    std::string key = gw->gw_actv.key;
    snprintf(gw->gw_actv.key, sizeof gw->gw_actv.key, "notTheRightKey00");
    mqc_app_set_svc_cbs(nullptr);
    mqc_app_set_gw_status_check(nullptr);
    {
        mqt::ClockPump fast(40);
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("mqtt connect deny times:4") > 0; }, 60000));
    }
    EXPECT_EQ(1, mqt::Log::count("mqtt connect deny times:3"));
    ASSERT_TRUE(quit_and_wait());
    snprintf(gw->gw_actv.key, sizeof gw->gw_actv.key, "%s", key.c_str());
}

TEST_F(CloudSession, DaemonMovesTheSessionToABetterLink)
{
    netmgr_linkage_set_status(&g_lo2, 1);
    ASSERT_EQ(&g_lo, netmgr_linkage_get(0));
    const uint32_t order[] = {NETMGR_LINK_WIFI, NETMGR_LINK_WIRED};
    // The order puts WiFi, g_lo2, ahead of the wired link that carries the session now.
    ASSERT_EQ(0, netmgr_linkage_set_priority(order, 2));
    EXPECT_EQ(&g_lo, netmgr_linkage_get(0)); // both up: only the daemon moves it
    // Moves the gateway clock on by a minute so that the daemon's next pass falls due without a
    // real wait.
    mqt::advance(60000);
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("priority linkage switch") > 0; }, 20000));
    // One check of the better link led to the switch. (The daemon's own period, on the pumped clock,
    // may run another pass while the session moves: its check comes after the switch.)
    const std::string log = mqt::Log::all();
    // Cutting the log at the first switch decision keeps checks from later passes out of the
    // count.
    const std::string before_switch = log.substr(0, log.find("priority linkage switch"));
    int checks = 0;
    for (size_t at = before_switch.find("try to check external network 1 2"); at != std::string::npos;
         at = before_switch.find("try to check external network 1 2", at + 1))
        checks++;
    EXPECT_EQ(1, checks);
    // The session is back up, on the better link (it is down from the switch to the reconnection).
    ASSERT_TRUE(mqt::wait_until([] { return netmgr_linkage_get(0) == &g_lo2 && mqc_get_conn_stat() == 1; }, 60000));
    EXPECT_EQ(nullptr, netmgr_linkage_get_pending()); // taken by the switch
    const std::string moved = mqt::Log::all();
    // The daemon's pending link was taken by the switch that followed its decision.
    size_t first = moved.find("active linkage switch from", moved.find("priority linkage switch"));
    ASSERT_NE(std::string::npos, first);
    // 33 is the length of the expected text, so the rest of the log after it does not matter.
    EXPECT_EQ(0, moved.compare(first, 33, "active linkage switch from 1 to 2"));
    // Each event switched once. An attempt over the new link may fail (on a loaded machine one
    // does): the session falls back to the other link that is up, and the daemon's next pass moves
    // it again. So the switches alternate, end on the better link, and the session tried the link
    // it was switched to before the next switch.
    std::vector<size_t> at;
    for (size_t p = moved.find("active linkage switch from"); p != std::string::npos;
         p = moved.find("active linkage switch from", p + 1))
        at.push_back(p);
    ASSERT_FALSE(at.empty());
    // Switches alternate beginning with 1 to 2, so an odd number ends on link 2: one switch, or
    // three as 1 to 2, 2 to 1, 1 to 2.
    EXPECT_EQ(1u, at.size() % 2);
    for (size_t i = 0; i < at.size(); i++) {
        EXPECT_EQ(0, moved.compare(at[i], 33, i % 2 ? "active linkage switch from 2 to 1"
                                                     : "active linkage switch from 1 to 2"))
            << "switch " << i;
        if (i > 0) {
            // The log between two switches must contain a connection attempt, or the session left
            // a link without trying it.
            EXPECT_NE(std::string::npos, moved.substr(at[i - 1], at[i] - at[i - 1]).find("] mqtt ip:"))
                << "switch " << i << " without an attempt over the link before it";
        }
    }
}

TEST_F(CloudSession, CommandsWaitOutTheGatewaysOwnUpgrade)
{
    set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
    ASSERT_EQ(0, cloud->send("55 '{\"reqType\":\"subdevRefresh\"}'"));
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("gw at upgrade stat") == 1; }));
    EXPECT_EQ(0u, n_seen());
    // The device OS's user flag lets them through.
    mqc_app_svc_cbs cbs = {nullptr, [] { return 1; }};
    mqc_app_set_svc_cbs(&cbs);
    ASSERT_EQ(0, cloud->send("55 '{\"reqType\":\"subdevRefresh\"}'"));
    ASSERT_TRUE(mqt::wait_until([] { return n_seen() == 1; }));
    mqc_app_set_svc_cbs(nullptr);
    // The upgrade state is shared by the whole process and would hold back commands in the tests
    // that follow.
    set_gw_ext_stat(GW_EXT_STAT_NONE);
}

TEST_F(CloudSession, TheDeviceOsUserFlagIsReadByDefault)
{
    mqc_app_set_svc_cbs(nullptr);
    set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
    // A baseline is taken because another test also causes this log line.
    int before = mqt::Log::count("gw at upgrade stat");
    size_t seen = n_seen();
    ASSERT_EQ(0, cloud->send("55 '{\"reqType\":\"subdevRefresh\"}'"));
    ASSERT_TRUE(mqt::wait_until([&] { return mqt::Log::count("gw at upgrade stat") == before + 1; }));
    EXPECT_EQ(seen, n_seen());
    // The flag keeps its initial 0 and the command still passes, so it is the registered pointer
    // that counts and not the value behind it. Being static, it outlives the calls made from the
    // session thread.
    static int flag;
    kora_devos_set_user_ptr(&flag);
    ASSERT_EQ(0, cloud->send("55 '{\"reqType\":\"subdevRefresh\"}'"));
    ASSERT_TRUE(mqt::wait_until([&] { return n_seen() == seen + 1; }));
    kora_devos_set_user_ptr(nullptr);
    set_gw_ext_stat(GW_EXT_STAT_NONE);
}

// Last of the suite: the local cloud's agent takes a while to come back after the broker.
TEST_F(CloudSession, NetworkStateFollowsTheBrokerGoingAway)
{
    // The broker goes away: network state 2 -> 1 on "mqtt.disc", then back on "mqtt.con".
    int disc = g_disc.load(), con = g_con.load();
    // The trailing & runs the restart in the background, so the test can watch the loss while the
    // broker is down.
    ASSERT_EQ(0, fx::sh(cloud->cmd("broker-restart --down 2") + " >/dev/null &"));
    ASSERT_TRUE(mqt::wait_until([&] { return g_disc.load() > disc; }, 20000));
    // No further wait is needed: the link manager gets the event before on_disc, so its state has
    // changed by the time g_disc rises.
    EXPECT_EQ(NETMGR_NET_LINK, netmgr_get_net_stat());
    EXPECT_EQ(GW_NW_STAT_LAN, get_gw_nw_status());
    EXPECT_EQ(MQC_ERR_OFFLINE, mqc_send_custom_mqtt_msg(4, "{}"));
    ASSERT_TRUE(mqt::wait_until([&] { return g_con.load() > con && netmgr_get_net_stat() == 2; }, 60000));
    EXPECT_EQ(GW_NW_STAT_CLOUD, get_gw_nw_status());
}

// --- pure parts ------------------------------------------------------------------------------------

TEST(MqcPackets, WakeUpAndHeartBeat)
{
    const GW_ACTV_IF_S saved = *kora_iot_get_gw_actv();
    GW_ACTV_IF_S ai = saved;
    uint8_t buf[12];
    // The fill pattern reveals any byte written by a call that should fail.
    memset(buf, 0xEE, sizeof buf);
    // On entry len is the room in the buffer and on success the bytes written. The packet needs 9,
    // so 8 is one too few.
    uint32_t len = 8;
    EXPECT_EQ(-2, mqc_get_wakeup_data(buf, &len));
    EXPECT_EQ(0xEE, buf[0]); // untouched
    EXPECT_EQ(-2, mqc_get_wakeup_data(nullptr, &len));
    len = sizeof buf;
    // An empty local key gives -1, distinct from the -2 for a bad buffer.
    ai.lckey[0] = 0;
    set_gw_actv_if(&ai);
    EXPECT_EQ(-1, mqc_get_wakeup_data(buf, &len));
    snprintf(ai.lckey, sizeof ai.lckey, "0123456789abcdef");
    set_gw_actv_if(&ai);
    ASSERT_EQ(0, mqc_get_wakeup_data(buf, &len));
    ASSERT_EQ(9u, len);
    // CRC-32 of "0123456789abcdef" (zlib): 0x3fd6d3c2 ... computed independently below.
    std::string crc;
    fx::sh(fx::python() + " -c \"import zlib;print('%08x' % zlib.crc32(b'0123456789abcdef'))\"", &crc);
    char hex[19];
    for (int i = 0; i < 9; i++)
        snprintf(hex + 2 * i, 3, "%02x", buf[i]);
    // 0x30 is an MQTT PUBLISH and 07 its remaining length: two bytes of topic length, the one-byte
    // topic 0x77 and the four CRC bytes.
    EXPECT_EQ("3007000177" + crc.substr(0, 8), std::string(hex));
    // The activation data is global, so the saved copy goes back for whatever runs next.
    set_gw_actv_if(&saved);

    len = 1;
    EXPECT_EQ(-2, mqc_get_heartbeat_data(buf, &len));
    len = 2;
    ASSERT_EQ(0, mqc_get_heartbeat_data(buf, &len));
    EXPECT_EQ(2u, len);
    EXPECT_EQ(0xF0, buf[0]);
    EXPECT_EQ(0x00, buf[1]);
}

TEST(MqcPackets, MediaFrameLayoutAndBadInput)
{
    const uint8_t p[] = {1, 2, 3};
    // Nearly all field bytes differ, so a swapped byte order or a misplaced field shows up in the
    // comparison below.
    dt_body b = {0xA1B2, 0x01020304, 2, 0x0A0B0C0D, 3, p};
    uint8_t out[64];
    // The frame takes 8 header bytes, 16 of body and 4 of CRC, 28 in all; 27 is the largest size
    // that must fail.
    EXPECT_EQ(-2, mqc_media_frame_v1(&b, out, 27));
    ASSERT_EQ(28, mqc_media_frame_v1(&b, out, sizeof out));
    const uint8_t head[] = {0x55, 0xAA, 0, 0, 0, 1, 0, 16, 0xA1, 0xB2, 1, 2, 3, 4, 2, 0x0A, 0x0B, 0x0C, 0x0D, 0, 3, 1, 2, 3};
    EXPECT_EQ(0, memcmp(head, out, sizeof head));
    dt_body_v2 b2 = {1, 2, 3, 4, 5, 6, 0, nullptr};
    // A null payload is accepted when its length is 0. The body is then 15 bytes, and 8 + 15 + 4
    // gives 27.
    EXPECT_EQ(27, mqc_media_frame_v2(&b2, out, sizeof out));
    EXPECT_EQ(15, out[7]);
    EXPECT_EQ(-2, mqc_media_raw_send(1, 0, p, 0));
    EXPECT_EQ(-2, mqc_media_raw_send(1, 0, nullptr, 3));
    std::vector<uint8_t> big(16384);
    EXPECT_EQ(-2, mqc_media_raw_send(1, 0, big.data(), (uint32_t)big.size()));
    EXPECT_EQ(-2, mqc_media_data_send(3, 1, 0, p, 3));
}

TEST(MqcDispatch, TableLimitAndExtensionRegistry)
{
    // Fill the protocol table (the session suite may have used some entries).
    int n = 0;
    // Registers until the table refuses. Entries made earlier in the process lower n, so it has an
    // upper bound but no exact value. The table stays full afterwards, so a test that registers a
    // protocol handler has to run before this one.
    while (mqc_app_reg_proto_handler(1000 + n, [](cJSON *) { return 0; }) == 0)
        n++;
    EXPECT_LE(n, MQC_PRO_TABLE_MAX);
    EXPECT_EQ(-2, mqc_app_reg_proto_handler(2000, [](cJSON *) { return 0; }));
    EXPECT_EQ(-2, mqc_app_reg_ext_proto(nullptr, sig_qry));
    EXPECT_EQ(-2, mqc_pro22_reg_ext_proto("x", nullptr));
    // Names may have up to 32 characters: 33 are refused and 32 accepted.
    EXPECT_EQ(-2, mqc_ng_reg_ext_proto(std::string(33, 'n').c_str(), ng_handler));
    EXPECT_EQ(0, mqc_ng_reg_ext_proto(std::string(32, 'n').c_str(), ng_handler));
    // Removing a name that is not registered counts as success, while a null name is an error.
    EXPECT_EQ(0, mqc_ng_unreg_ext_proto("absent"));
    EXPECT_EQ(-2, mqc_ng_unreg_ext_proto(nullptr));
    EXPECT_EQ(0, mqc_ng_unreg_ext_proto(std::string(32, 'n').c_str()));
    EXPECT_EQ(nullptr, mqc_ng_find_ext_proto(std::string(32, 'n').c_str()));
    // Protocol 22 has a kind, but without a "reqType" there is no name to look up, hence -2 and
    // not the -6 of an unknown kind.
    cJSON *no_rt = cJSON_Parse("{\"protocol\":22,\"t\":1,\"data\":{}}");
    EXPECT_EQ(-2, mqc_app_ext_proto_dispatch(no_rt));
    cJSON_Delete(no_rt);
    cJSON *other = cJSON_Parse("{\"protocol\":23,\"t\":1,\"data\":{\"reqType\":\"sigQry\"}}");
    EXPECT_EQ(-6, mqc_app_ext_proto_dispatch(other)); // no kind for 23
    cJSON_Delete(other);
}

} // namespace

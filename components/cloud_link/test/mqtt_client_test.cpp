// MQTT session against Debian's mosquitto on a TLS listener with a password file: connect with the
// cloud credentials, subscribe, receive, QoS 1 publish; reconnect after the broker was killed; a
// silent peer (a relay that stops forwarding) closed after the keep-alive limit.
#include "mqtt_client.h"
#include "mqtt_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_test_util.h"
#include "pal_wake.h"

namespace {

// What the session reported through its callbacks.
struct Events {
    std::mutex mu;
    std::vector<std::string> received;  // fixed-topic payloads
    std::vector<std::string> listed;    // subscription-list payloads ("topic|payload")
    std::vector<int> results;           // QoS 1 results
    std::vector<uint64_t> result_at;    // gateway clock at each result
    std::atomic<int> connected{0}, disconnected{0}, denied{0};
    std::atomic<uint64_t> disconnected_at{0};
    void reset()
    {
        std::lock_guard<std::mutex> g(mu);
        received.clear();
        listed.clear();
        results.clear();
        result_at.clear();
        connected = disconnected = denied = 0;
    }
    size_t n_received()
    {
        std::lock_guard<std::mutex> g(mu);
        return received.size();
    }
    size_t n_results()
    {
        std::lock_guard<std::mutex> g(mu);
        return results.size();
    }
} g_ev;

void on_recv(uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_ev.mu);
    EXPECT_EQ(0, data[len]); // the payload is terminated for the callback
    g_ev.received.emplace_back((const char *)data, len);
}
void on_list(const char *topic, uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_ev.mu);
    g_ev.listed.push_back(std::string(topic) + "|" + std::string((const char *)data, len));
}
void on_connected() { g_ev.connected++; }
void on_disconnected()
{
    g_ev.disconnected_at = mqt::fake_clock();
    g_ev.disconnected++;
}
void on_denied(uint8_t) { g_ev.denied++; }
void on_result(int result, void *)
{
    std::lock_guard<std::mutex> g(g_ev.mu);
    g_ev.results.push_back(result);
    g_ev.result_at.push_back(mqt::fake_clock());
}

// The password as the cloud derives it, computed here with openssl.
std::string md5_password(const std::string &secret)
{
    std::string out;
    fx::sh("printf %s '" + secret + "' | openssl md5 -r", &out);
    return out.substr(8, 16);
}

// A TCP relay to the broker; the connection numbered in `stalled` stops forwarding both ways.
class Relay {
public:
    explicit Relay(int target) : target_(target)
    {
        lfd_ = fx::listen_tcp_loopback(8, &port_);
        th_ = std::thread([this] { accept_loop(); });
    }
    ~Relay()
    {
        stop_ = true;
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        th_.join();
        for (auto &t : pumps_)
            t.join();
    }
    int port() const { return port_; }
    int connections() const { return conns_; }
    std::atomic<int> stalled{-1};

private:
    void accept_loop()
    {
        while (!stop_) {
            int c = accept(lfd_, nullptr, nullptr);
            if (c < 0)
                return;
            int s = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons((uint16_t)target_);
            if (connect(s, (sockaddr *)&a, sizeof(a)) != 0) {
                close(c);
                close(s);
                continue;
            }
            int id = conns_++;
            pumps_.emplace_back([this, c, s, id] { pump(c, s, id); });
        }
    }
    void pump(int a, int b, int id)
    {
        char buf[4096];
        while (!stop_) {
            if (stalled == id) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0)
                continue;
            bool done = false;
            for (int i = 0; i < 2 && !done; i++) {
                if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    ssize_t n = read(p[i].fd, buf, sizeof(buf));
                    done = n <= 0 || send(p[1 - i].fd, buf, (size_t)n, MSG_NOSIGNAL) != n;
                }
            }
            if (done)
                break;
        }
        close(a);
        close(b);
    }
    int target_, lfd_, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> conns_{0};
    std::thread th_;
    std::vector<std::thread> pumps_;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        mqt::init_services();
        ASSERT_TRUE(mqt::Pki::get().ok);
        ASSERT_EQ(0, kora_tls_set_custom_ca(mqt::Pki::get().ca_pem.c_str(),
                                            (uint32_t)mqt::Pki::get().ca_pem.size() + 1));
        g_ev.reset();
        mqt::Log::clear();
    }
    void TearDown() override { quit(); }

    // The cloud session's credentials: client id and user name are the device id, the password is
    // derived from the secret key.
    bool start_session(int port, const std::string &id, const std::string &user, const std::string &pass)
    {
        topic_ = "smart/device/in/" + id;
        std::string domain = "localhost:" + std::to_string(port);
        const char *domains[] = {domain.c_str()};
        const char *wakeup[] = {"localhost"};
        mqtt_client_strings s = {topic_.c_str(), id.c_str(), user.c_str(), pass.c_str()};
        if (mqtt_client_create(domains, 1, 8883, 1, &s, 0, on_recv, wakeup, 1, 1883, &cli_) != 0)
            return false;
        mqtt_client_set_event_cbs(cli_, on_connected, on_disconnected, on_denied, nullptr, nullptr);
        return mqtt_client_start(cli_, "mq_cntl_task") == 0;
    }
    void quit()
    {
        if (cli_) {
            mqtt_client_quit(cli_);
            cli_ = nullptr;
            // The thread leaves its loop and frees the session.
            EXPECT_TRUE(mqt::wait_until([] { return mqt::Log::count("quit mqtt while loop.") > 0; }, 15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    mqtt_client *cli_ = nullptr;
    std::string topic_;
};

TEST_F(Session, DomainPortAndArgumentsAtCreationAndReleaseWithoutStart)
{
    const char *domains[] = {"broker.example.invalid:8886"};
    mqtt_client_strings s = {"t", "id", "user", "pw"};
    mqtt_client *cli = nullptr;
    ASSERT_EQ(0, mqtt_client_create(domains, 1, 1883, 1, &s, 0, on_recv, nullptr, 0, 0, &cli));
    mqtt_client_url url;
    ASSERT_EQ(0, mqtt_client_get_url(cli, &url));
    EXPECT_STREQ("mqtts://broker.example.invalid", url.url);
    EXPECT_EQ(8886, url.port);
    EXPECT_EQ(60, mqtt_client_get_keepalive(cli));
    EXPECT_EQ(0, mqtt_client_is_connected(cli));
    // Two health probes without a pass of the thread in between: blocked.
    EXPECT_EQ(0, mqtt_client_is_blocked(cli));
    EXPECT_EQ(1, mqtt_client_is_blocked(cli));
    // A session that never started is freed at once (no pause on the caller's queue).
    auto t0 = std::chrono::steady_clock::now();
    mqtt_client_release(cli);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

    mqtt_client_strings no_topic = {nullptr, "id", "user", "pw"};
    EXPECT_EQ(-2, mqtt_client_create(domains, 1, 1883, 1, &no_topic, 0, on_recv, nullptr, 0, 0, &cli));
    EXPECT_EQ(-2, mqtt_client_create(domains, 0, 1883, 1, &s, 0, on_recv, nullptr, 0, 0, &cli));
    EXPECT_EQ(-2, mqtt_client_create(domains, 1, 1883, 1, &s, 0, nullptr, nullptr, 0, 0, &cli));
    std::string long_id(MQTT_CLIENT_ID_MAX + 1, 'c');
    mqtt_client_strings too_long = {"t", long_id.c_str(), "user", "pw"};
    EXPECT_EQ(-2, mqtt_client_create(domains, 1, 1883, 1, &too_long, 0, on_recv, nullptr, 0, 0, &cli));
}

TEST_F(Session, ConnectsSubscribesReceivesAndPublishesQos1OverTls)
{
    const std::string id = "6c3b8e1f2a4d5c6e7f80", key = "k3Y9sEcReT0123456789abcdefABCDEF";
    const std::string pass = md5_password(key);
    char derived[17];
    ASSERT_EQ(0, mqtt_client_make_password(key.c_str(), derived));
    ASSERT_EQ(pass, derived);
    mqt::TlsBroker broker;
    ASSERT_TRUE(broker.start({{id, pass}, {"peer", "peerpw"}}));
    ASSERT_TRUE(start_session(broker.port(), id, id, derived));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 1; }));
    EXPECT_EQ(1, mqtt_client_is_connected(cli_));
    // MQTT 3.1 with the gateway's user name.
    EXPECT_NE(std::string::npos, broker.log().find("as " + id + " (p1, c1, k60, u'" + id + "')")) << broker.log();

    ASSERT_EQ(0, fx::sh(broker.client("mosquitto_pub", "peer", "peerpw") + " -q 1 -t '" + topic_ + "' -m hello"));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.n_received() == 1; }));
    EXPECT_EQ("hello", g_ev.received[0]);

    // A list subscription to the report topic brings the session's own QoS 1 publish back.
    const std::string out = "smart/device/out/" + id;
    const char *topics[] = {out.c_str()};
    ASSERT_EQ(0, mqtt_client_subscribe_many(cli_, topics, 1, on_list));
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("suback") > 0; }));
    const char *report = "{\"protocol\":4}";
    ASSERT_EQ(0, mqtt_pub_msg_with_qos(cli_, out.c_str(), 1, (const uint8_t *)report, (uint32_t)strlen(report), 0,
                                       on_result, nullptr));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.n_results() == 1; }));
    EXPECT_EQ(0, g_ev.results[0]);
    ASSERT_TRUE(mqt::wait_until([] {
        std::lock_guard<std::mutex> g(g_ev.mu);
        return g_ev.listed.size() == 1;
    }));
    EXPECT_EQ(out + "|" + report, g_ev.listed[0]);
    EXPECT_EQ(0, mqtt_pub_msg_with_qos(cli_, out.c_str(), 0, (const uint8_t *)"q0", 2, 0, nullptr, nullptr));
    EXPECT_EQ(-2, mqtt_pub_msg_with_qos(cli_, out.c_str(), 2, (const uint8_t *)"q2", 2, 0, nullptr, nullptr));
    // The password never reaches the log.
    EXPECT_EQ(std::string::npos, mqt::Log::all().find(pass));
}

TEST_F(Session, LongestClientIdUserNameAndPasswordAreAccepted)
{
    const std::string id(MQTT_CLIENT_ID_MAX, 'c');
    const std::string user = "acon_" + std::string(32, 'u') + "|pv=2.3" + std::string(MQTT_USERNAME_MAX - 44, 'v');
    const std::string pass(MQTT_PASSWORD_MAX, 'p');
    ASSERT_EQ((size_t)MQTT_USERNAME_MAX, user.size());
    mqt::TlsBroker broker;
    ASSERT_TRUE(broker.start({{user, pass}}));
    ASSERT_TRUE(start_session(broker.port(), id, user, pass));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 1; })) << broker.log();
    EXPECT_NE(std::string::npos, broker.log().find("as " + id + " (p1, c1, k60, u'" + user + "')"));
    EXPECT_EQ(0, g_ev.denied.load());
}

TEST_F(Session, WrongPasswordIsDeniedAndCounted)
{
    mqt::TlsBroker broker;
    ASSERT_TRUE(broker.start({{"dev", "right"}}));
    ASSERT_TRUE(start_session(broker.port(), "dev", "dev", "wrong"));
    mqt::ClockPump pump(20);
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.denied >= 2; }, 20000));
    EXPECT_EQ(0, g_ev.connected.load());
    EXPECT_GE(mqt::Log::count("mqtt connect resp err:5"), 2);
}

// Every back-off sleep lies within 1000 + [0, fail count x 1000 + 5000) ms.
void expect_backoffs_in_range()
{
    for (const std::string &l : mqt::Log::matching("mqtt fail_cnt:")) {
        unsigned fail = 0;
        int sleep = 0;
        size_t at = l.find("mqtt fail_cnt:");
        ASSERT_EQ(2, sscanf(l.c_str() + at, "mqtt fail_cnt:%u, sleeptime:%d ms", &fail, &sleep)) << l;
        EXPECT_GE(sleep, 1000) << l;
        EXPECT_LT(sleep, (int)std::min<uint64_t>(1000 + fail * 1000ull + 5000, 300001)) << l;
    }
}

TEST_F(Session, ReconnectsWithBackoffAfterTheBrokerWasKilled)
{
    mqt::TlsBroker broker;
    ASSERT_TRUE(broker.start({{"dev", "pw"}}));
    ASSERT_TRUE(start_session(broker.port(), "dev", "dev", "pw"));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 1; }));
    broker.kill_hard();
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.disconnected >= 1; }));
    EXPECT_EQ(0, mqtt_client_is_connected(cli_));
    {
        // The broker stays away for a few back-offs; connects fail meanwhile.
        mqt::ClockPump pump(20);
        ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("mqtt fail_cnt:") >= 3; }, 20000));
        EXPECT_GE(mqt::Log::count("transporter connect fail"), 2);
        EXPECT_EQ(1, g_ev.connected.load());
        ASSERT_TRUE(broker.restart());
        ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 2; }, 20000));
    }
    EXPECT_EQ(1, mqtt_client_is_connected(cli_));
    expect_backoffs_in_range();
    // The session still works after the reconnect.
    ASSERT_EQ(0, fx::sh(broker.client("mosquitto_pub", "dev", "pw") + " -i other -t '" + topic_ + "' -m again"));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.n_received() == 1; }));
    EXPECT_EQ("again", g_ev.received[0]);

    // A restart closes about 1 s later and reconnects after the heartbeat-loss pause.
    int disc = g_ev.disconnected;
    mqtt_client_restart(cli_);
    mqt::advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(disc, g_ev.disconnected.load());
    mqt::advance(1);
    ASSERT_TRUE(mqt::wait_until([&] { return g_ev.disconnected == disc + 1; }));
    mqt::ClockPump pump(20);
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 3; }, 20000));
    EXPECT_EQ(1, mqt::Log::count("mqtt re-connect by heart beat lost"));
}

// An idle online session waits for data without a time limit, and the clock stands still (no
// keep-alive is due): only the close request's signal can end the read. The session thread closes
// itself (the requester's own close after its wait would show no "mqtt close trigger"), connects
// again, and a spurious wake-up (the wall clock was set) leaves the session online.
TEST_F(Session, CloseRequestEndsTheIdleReadAtOnce)
{
    mqt::TlsBroker broker;
    ASSERT_TRUE(broker.start({{"dev", "pw"}}));
    ASSERT_TRUE(start_session(broker.port(), "dev", "dev", "pw"));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 1; }));
    mqt::Log::clear();
    mqtt_client_close(cli_, 0);
    EXPECT_EQ(1, mqt::Log::count("mqtt close trigger"));
    EXPECT_EQ(1, mqt::Log::count("close mqtt -->>"));
    EXPECT_EQ(1, g_ev.disconnected.load());
    {
        mqt::ClockPump pump(20);
        ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 2; }, 20000));
    }
    pal_wake_all();
    ASSERT_EQ(0, fx::sh(broker.client("mosquitto_pub", "dev", "pw") + " -i other -t '" + topic_ + "' -m after"));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.n_received() == 1; }));
    EXPECT_EQ("after", g_ev.received[0]);
    EXPECT_EQ(1, mqt::Log::count("mqtt close trigger"));
    EXPECT_EQ(1, mqtt_client_is_connected(cli_));
}

TEST_F(Session, SilentPeerTimesOutQos1AndIsClosedAfterTheKeepaliveLimit)
{
    mqt::TlsBroker broker;
    ASSERT_TRUE(broker.start({{"dev", "pw"}}));
    Relay relay(broker.port());
    ASSERT_TRUE(start_session(relay.port(), "dev", "dev", "pw"));
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 1; }));
    uint64_t online_at = mqt::fake_clock();
    relay.stalled = 0;

    // QoS 1 with time-out 0 (3 s) and no PUBACK: -2318 on a whole-second clock checked every 500 ms.
    uint64_t sent_at = mqt::fake_clock();
    ASSERT_EQ(0, mqtt_pub_msg_with_qos(cli_, "t/x", 1, (const uint8_t *)"x", 1, 0, on_result, nullptr));
    for (int i = 0; i < 10 && g_ev.n_results() == 0; i++) {
        mqt::advance(500);
        mqt::wait_until([] { return g_ev.n_results() > 0; }, 100);
    }
    ASSERT_EQ(1u, g_ev.n_results());
    EXPECT_EQ(MQTT_CLIENT_ERR_QOS1_TIMEOUT, g_ev.results[0]);
    EXPECT_GE(g_ev.result_at[0] - sent_at, 2000u);
    EXPECT_LE(g_ev.result_at[0] - sent_at, 3500u);

    // PINGREQ at 60 s; each unanswered one is repeated at once (1 ms) after waits of 6 and 12 s;
    // the close follows 18 s after the third.
    uint64_t moved = mqt::fake_clock() - online_at;
    mqt::advance(60000 - moved);
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("mqtt_ping -->>") == 1; }));
    mqt::advance(6000);
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("respond timeout -->>1") == 1; }));
    mqt::advance(1);
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("mqtt_ping -->>") == 2; }));
    mqt::advance(12000);
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("respond timeout -->>2") == 1; }));
    mqt::advance(1);
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("mqtt_ping -->>") == 3; }));
    mqt::advance(17900);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(1, mqtt_client_is_connected(cli_));
    EXPECT_EQ(0, g_ev.disconnected.load());
    mqt::advance(100);
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.disconnected == 1; }));
    EXPECT_EQ(96002u, g_ev.disconnected_at - online_at);
    EXPECT_EQ(1, mqt::Log::count("respond timeout -->>3"));

    // The reconnect waits the heartbeat-loss pause, then goes through the relay again.
    mqt::ClockPump pump(20);
    ASSERT_TRUE(mqt::wait_until([] { return g_ev.connected == 2; }, 20000));
    EXPECT_EQ(1, mqt::Log::count("mqtt re-connect by heart beat lost"));
    EXPECT_EQ(2, relay.connections());
}

} // namespace

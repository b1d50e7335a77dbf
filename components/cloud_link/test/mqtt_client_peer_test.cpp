// MQTT session against a raw TCP peer written here (plain MQTT through the test setting): packets
// split or joined across reads, malformed packets, packet types the session does not take, and a
// bounded random run; the session refuses or handles each and keeps working or reconnects.
#include "mqtt_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_test_util.h"
#include "pal_wake.h"

namespace {

using Bytes = std::string;

const std::string TOPIC = "smart/device/in/peerdev";

std::mutex g_mu;
std::vector<std::string> g_recv;
std::atomic<int> g_connected{0}, g_denied{0};

void on_recv(uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_recv.emplace_back((const char *)data, len);
}
void on_connected() { g_connected++; }
void on_denied(uint8_t) { g_denied++; }

bool received(const std::string &payload)
{
    std::lock_guard<std::mutex> g(g_mu);
    for (auto &r : g_recv)
        if (r == payload)
            return true;
    return false;
}

// Packet builders of the peer, from the MQTT 3.1 layout.
Bytes rem_len(uint32_t n)
{
    Bytes out;
    do {
        uint8_t b = n % 128;
        n /= 128;
        out += (char)(n ? b | 0x80 : b);
    } while (n);
    return out;
}
Bytes publish(const std::string &topic, const std::string &payload, int qos = 0, uint16_t id = 7)
{
    Bytes var;
    var += (char)(topic.size() >> 8);
    var += (char)topic.size();
    var += topic;
    if (qos) {
        var += (char)(id >> 8);
        var += (char)id;
    }
    var += payload;
    return Bytes(1, (char)(0x30 | (qos << 1))) + rem_len((uint32_t)var.size()) + var;
}
Bytes suback(uint16_t id, uint8_t code = 1) { return Bytes{(char)0x90, 3, (char)(id >> 8), (char)id, (char)code}; }
const Bytes CONNACK_OK = Bytes{0x20, 2, 0, 0};

// One accepted connection of the peer.
struct Conn {
    int fd;
    // One whole packet from the session (blocking up to timeout_ms); empty when none came.
    Bytes read_packet(int timeout_ms = 3000)
    {
        Bytes pkt;
        auto get = [&](size_t n) {
            while (n > 0) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, timeout_ms) <= 0)
                    return false;
                char c[1];
                if (read(fd, c, 1) != 1)
                    return false;
                pkt += c[0];
                n--;
            }
            return true;
        };
        if (!get(1))
            return "";
        uint32_t len = 0, mult = 1;
        for (int i = 0; i < 4; i++) {
            if (!get(1))
                return "";
            uint8_t b = (uint8_t)pkt.back();
            len += (b & 0x7F) * mult;
            mult *= 128;
            if (!(b & 0x80))
                break;
        }
        if (!get(len))
            return "";
        return pkt;
    }
    void send(const Bytes &b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
    // True when the session closes the connection within timeout_ms (other packets are skipped).
    bool closed_by_session(int timeout_ms = 3000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[256];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && read(fd, buf, sizeof(buf)) <= 0)
                return true;
        }
        return false;
    }
    // CONNECT (MQTT 3.1) answered; SUBSCRIBE read and its message id returned.
    uint16_t handshake(const Bytes &connack = CONNACK_OK)
    {
        Bytes c = read_packet();
        EXPECT_GE(c.size(), 14u);
        EXPECT_EQ(0x10, (uint8_t)c[0]);
        EXPECT_EQ(std::string("\x00\x06MQIsdp\x03", 9), c.substr(c.size() > 130 ? 3 : 2, 9));
        send(connack);
        Bytes s = read_packet();
        EXPECT_EQ(0x82, (uint8_t)(s.empty() ? 0 : s[0]));
        return s.size() >= 4 ? (uint16_t)(((uint8_t)s[2] << 8) | (uint8_t)s[3]) : 0;
    }
};

// Accepts connections one after the other and hands each to the script with its number.
class Peer {
public:
    explicit Peer(std::function<void(Conn &, int)> script) : script_(std::move(script))
    {
        lfd_ = fx::listen_tcp_loopback(4, &port_);
        th_ = std::thread([this] {
            for (int n = 0;; n++) {
                int fd = accept(lfd_, nullptr, nullptr);
                if (fd < 0)
                    return;
                Conn c{fd};
                script_(c, n);
                close(fd);
                done_ = n + 1;
            }
        });
    }
    ~Peer()
    {
        shutdown(lfd_, SHUT_RDWR);
        close(lfd_);
        th_.join();
    }
    int port() const { return port_; }
    int done() const { return done_; }

private:
    std::function<void(Conn &, int)> script_;
    int lfd_, port_ = 0;
    std::atomic<int> done_{0};
    std::thread th_;
};

class PeerSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        mqt::init_services();
        mqtt_client_set_plain_allowed(1);
        mqt::Log::clear();
        std::lock_guard<std::mutex> g(g_mu);
        g_recv.clear();
        g_connected = g_denied = 0;
    }
    void TearDown() override
    {
        if (cli_) {
            mqtt_client_quit(cli_);
            EXPECT_TRUE(mqt::wait_until([] { return mqt::Log::count("quit mqtt while loop.") > 0; }, 15000));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        mqtt_client_set_plain_allowed(0);
    }
    void start(int port)
    {
        std::string domain = "127.0.0.1:" + std::to_string(port);
        const char *domains[] = {domain.c_str()};
        mqtt_client_strings s = {TOPIC.c_str(), "peerdev", "peerdev", "0123456789abcdef"};
        ASSERT_EQ(0, mqtt_client_create(domains, 1, 1883, 0, &s, 0, on_recv, nullptr, 0, 0, &cli_));
        mqtt_client_set_event_cbs(cli_, on_connected, nullptr, on_denied, nullptr, nullptr);
        ASSERT_EQ(0, mqtt_client_start(cli_, "mq_cntl_task"));
    }
    mqtt_client *cli_ = nullptr;
};

TEST(PeerSetting, PlainMqttIsRefusedWithoutTheTestSetting)
{
    mqt::init_services();
    const char *domains[] = {"127.0.0.1"};
    mqtt_client_strings s = {TOPIC.c_str(), "peerdev", "peerdev", "pw"};
    mqtt_client *cli = nullptr;
    EXPECT_EQ(-2, mqtt_client_create(domains, 1, 1883, 0, &s, 0, on_recv, nullptr, 0, 0, &cli));
    EXPECT_EQ(nullptr, cli);
}

// What the peer does after the handshake on one connection, and what the session must do.
struct Case {
    const char *name;
    std::function<void(Conn &, uint16_t sub_id)> act;
    bool session_closes;            // the session drops the connection (and reconnects)
    std::vector<std::string> got;   // payloads delivered by this case
    std::vector<std::string> not_got;
};

TEST_F(PeerSession, MalformedAndUnusualPacketsAreRefusedOrHandled)
{
    const std::string big(2000, 'B');
    std::vector<Case> cases = {
        {"suback and publish in one read",
         [](Conn &c, uint16_t id) { c.send(suback(id) + publish(TOPIC, "joined")); }, false, {"joined"}, {}},
        {"two publishes in one read, a third split over two reads",
         [](Conn &c, uint16_t id) {
             c.send(suback(id));
             Bytes p3 = publish(TOPIC, "third");
             c.send(publish(TOPIC, "first") + publish(TOPIC, "second") + p3.substr(0, 4));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             c.send(p3.substr(4));
         },
         false, {"first", "second", "third"}, {}},
        {"bad remaining-length encoding",
         [](Conn &c, uint16_t id) { c.send(suback(id) + Bytes{0x30, (char)0xFF, (char)0xFF, (char)0xFF, (char)0xFF, 0x01}); },
         true, {}, {}},
        // A well-formed packet above the 256 KiB limit is read past and dropped; the session stays
        // and takes the packet behind it at once.
        {"a 1 MiB publish over the limit",
         [](Conn &c, uint16_t id) {
             c.send(suback(id) + publish(TOPIC, std::string(1024 * 1024, 'O')) + publish(TOPIC, "after-oversize"));
         },
         false, {"after-oversize"}, {std::string(1024 * 1024, 'O')}},
        {"a packet over the limit inside the receive buffer",
         [](Conn &c, uint16_t id) {
             mqtt_client_set_max_packet_len(100);
             c.send(suback(id) + publish(TOPIC, std::string(200, 'P')) + publish(TOPIC, "after-small-oversize"));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             mqtt_client_set_max_packet_len(MQTT_CLIENT_DEF_MAX_PACKET);
         },
         false, {"after-small-oversize"}, {std::string(200, 'P')}},
        {"truncated packet, then the peer closes",
         [](Conn &c, uint16_t id) {
             c.send(suback(id) + publish(TOPIC, std::string(40, 't')).substr(0, 12));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
         },
         false, {}, {std::string(40, 't')}},
        {"unknown packet type empties the buffer",
         [](Conn &c, uint16_t id) {
             c.send(suback(id));
             c.send(Bytes{(char)0xF0, 0} + publish(TOPIC, "lost"));
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             c.send(publish(TOPIC, "after-unknown"));
         },
         false, {"after-unknown"}, {"lost"}},
        {"qos 2 is not delivered, upper-case topic is, a shorter topic is not",
         [](Conn &c, uint16_t id) {
             c.send(suback(id) + publish(TOPIC, "qos2", 2) + publish("SMART/DEVICE/IN/PEERDEV", "upper") +
                    publish("smart/device/in/peer", "prefix"));
         },
         false, {"upper"}, {"qos2", "prefix"}},
        {"a 2000-byte publish beyond the receive buffer",
         [&big](Conn &c, uint16_t id) { c.send(suback(id) + publish(TOPIC, big)); }, false, {big}, {}},
        // A spurious wake-up (the wall clock was set) while the session waits for the rest of a
        // packet, in its buffer and beyond it.
        {"spurious wake-ups inside two publishes",
         [](Conn &c, uint16_t id) {
             c.send(suback(id));
             for (const Bytes &p : {publish(TOPIC, "woken-small"), publish(TOPIC, std::string(1500, 'W'))}) {
                 c.send(p.substr(0, 700 < p.size() ? 700 : 9));
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 pal_wake_all();
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 c.send(p.substr(700 < p.size() ? 700 : 9));
             }
         },
         false, {"woken-small", std::string(1500, 'W')}, {}},
        {"qos 1 publish is acknowledged with its id",
         [](Conn &c, uint16_t id) {
             c.send(suback(id) + publish(TOPIC, "q1", 1, 0x4242));
             EXPECT_EQ(Bytes({0x40, 2, 0x42, 0x42}), c.read_packet());
         },
         false, {"q1"}, {}},
        {"a suback carrying 0x80 keeps the session online",
         [](Conn &c, uint16_t id) { c.send(suback(id, 0x80) + suback(99, 0x80)); }, false, {}, {}},
        {"connack of the wrong type", [](Conn &c, uint16_t) { c.send(Bytes{(char)0xD0, 0}); }, true, {}, {}},
        {"connack without a return code", [](Conn &c, uint16_t) { c.send(Bytes{0x20, 0}); }, true, {}, {}},
    };
    std::mutex mu;
    std::vector<int> closed(cases.size() + 2, -1);
    std::atomic<int> denied_conn{-1};
    std::atomic<bool> finish{false};
    Peer peer([&](Conn &c, int n) {
        if (n >= (int)cases.size()) {
            if (n == (int)cases.size()) {
                // A refused CONNACK, then a last clean connection proves the session still works.
                c.read_packet();
                c.send(Bytes{0x20, 2, 0, 5});
                denied_conn = c.closed_by_session() ? n : -2;
                return;
            }
            uint16_t id = c.handshake();
            c.send(suback(id) + publish(TOPIC, "final"));
            for (int i = 0; i < 250 && !finish && !c.closed_by_session(20); i++) {
            }
            return;
        }
        Case &k = cases[n];
        if (strncmp(k.name, "connack", 7) == 0) {
            c.read_packet();
            k.act(c, 0);
        } else {
            uint16_t id = c.handshake();
            k.act(c, id);
        }
        bool by_session = c.closed_by_session(k.session_closes ? 3000 : 300);
        std::lock_guard<std::mutex> g(mu);
        closed[n] = by_session ? 1 : 0;
    });
    start(peer.port());
    mqt::ClockPump pump(50);
    ASSERT_TRUE(mqt::wait_until([] { return received("final"); }, 60000)) << peer.done();
    for (size_t i = 0; i < cases.size(); i++) {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ(cases[i].session_closes ? 1 : 0, closed[i]) << cases[i].name;
        for (auto &p : cases[i].got)
            EXPECT_TRUE(received(p)) << cases[i].name << ": " << p.substr(0, 20);
        for (auto &p : cases[i].not_got)
            EXPECT_FALSE(received(p)) << cases[i].name << ": " << p.substr(0, 20);
    }
    EXPECT_EQ((int)cases.size(), denied_conn.load());
    EXPECT_EQ(1, g_denied.load());
    // Deliveries of one connection keep their order.
    {
        std::lock_guard<std::mutex> g(g_mu);
        auto at = [](const std::string &p) { return std::find(g_recv.begin(), g_recv.end(), p) - g_recv.begin(); };
        EXPECT_LT(at("first"), at("second"));
        EXPECT_LT(at("second"), at("third"));
    }
    EXPECT_GE(mqt::Log::count("bad remaining length"), 1);
    EXPECT_EQ(1, mqt::Log::count("packet of 1048605 bytes above 262144 dropped"));
    EXPECT_EQ(1, mqt::Log::count("bytes above 100 dropped"));
    EXPECT_GE(mqt::Log::count("do't support qos"), 1);
    EXPECT_GE(mqt::Log::count("topic sub failed"), 1);
    EXPECT_GE(mqt::Log::count("msg_ack_type:32."), 1);
    EXPECT_EQ(1, mqt::Log::count("bad connack"));
    finish = true;
}

// Random bytes, and valid packets with random bytes changed, in random splits after the
// handshake; each connection ends by the peer. The session survives every one and still works.
TEST_F(PeerSession, RandomInputAfterTheHandshake)
{
    constexpr int ROUNDS = 24;
    std::mt19937 rng(13);
    std::atomic<bool> finish{false};
    Peer peer([&](Conn &c, int n) {
        uint16_t id = c.handshake();
        if (n == ROUNDS) {
            c.send(suback(id) + publish(TOPIC, "final"));
            for (int i = 0; i < 250 && !finish && !c.closed_by_session(20); i++) {
            }
            return;
        }
        Bytes stream = suback(id);
        // PINGRESP keeps the back-off short (it divides the fail count).
        stream += Bytes{(char)0xD0, 0};
        for (int i = 0; i < 12; i++) {
            Bytes p;
            switch (rng() % 5) {
            case 0:
                p = publish(TOPIC, std::string(rng() % 600, 'r'), (int)(rng() % 3), (uint16_t)rng());
                break;
            case 1:
                p = Bytes{0x40, 2, (char)rng(), (char)rng()};
                break;
            case 2:
                p = suback((uint16_t)rng(), (uint8_t)rng());
                break;
            default:
                p.resize(rng() % 16);
                for (auto &ch : p)
                    ch = (char)rng();
            }
            if (!p.empty() && rng() % 2)
                p[rng() % p.size()] = (char)rng();
            stream += p;
        }
        for (size_t off = 0; off < stream.size();) {
            size_t n = 1 + rng() % 300;
            c.send(stream.substr(off, n));
            off += n;
            if (rng() % 4 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        c.closed_by_session(50);
    });
    start(peer.port());
    mqt::ClockPump pump(100);
    ASSERT_TRUE(mqt::wait_until([] { return received("final"); }, 90000)) << peer.done();
    EXPECT_EQ(ROUNDS, peer.done());
    // The fail count grows by one per back-off and each PINGRESP divides it by 4.
    int fail = 0, checked = 0;
    for (const std::string &l : mqt::Log::matching("fail_cnt:")) {
        size_t at = l.find("update fail_cnt:");
        if (at != std::string::npos) {
            fail /= 4;
            EXPECT_EQ(fail, atoi(l.c_str() + at + 16)) << l;
            checked++;
        } else {
            at = l.find("mqtt fail_cnt:");
            ASSERT_NE(std::string::npos, at) << l;
            EXPECT_EQ(fail + 1, atoi(l.c_str() + at + 14)) << l;
            fail++;
        }
    }
    EXPECT_GE(checked, 1);
    finish = true;
}

std::atomic<int> g_disconnected{0};
void on_disconnected() { g_disconnected++; }

TEST_F(PeerSession, FailedUrlsAreSkippedAndTheOneThatWorkedIsKept)
{
    std::atomic<bool> finish{false};
    Peer peer([&](Conn &c, int) {
        uint16_t id = c.handshake();
        c.send(suback(id));
        for (int i = 0; i < 250 && !finish && !c.closed_by_session(20); i++) {
        }
    });
    // Nothing listens on 127.0.0.2 and 127.0.0.3 (loopback): those connects are refused. The port
    // written behind the last domain is the table's port.
    std::string third = "127.0.0.1:" + std::to_string(peer.port());
    const char *domains[] = {"127.0.0.2", "127.0.0.3", third.c_str()};
    mqtt_client_strings s = {TOPIC.c_str(), "peerdev", "peerdev", "pw"};
    ASSERT_EQ(0, mqtt_client_create(domains, 3, 1883, 0, &s, 0, on_recv, nullptr, 0, 0, &cli_));
    mqtt_client_set_event_cbs(cli_, on_connected, on_disconnected, nullptr, nullptr, nullptr);
    g_disconnected = 0;
    ASSERT_EQ(0, mqtt_client_start(cli_, "mq_cntl_task"));
    {
        mqt::ClockPump pump(20);
        ASSERT_TRUE(mqt::wait_until([] { return g_connected == 1; }));
    }
    EXPECT_EQ(2, mqt::Log::count("transporter connect fail"));
    EXPECT_EQ(2, g_disconnected.load());
    EXPECT_EQ(2, mqt::Log::count("lower_dns_cache_priority")); // each refused connect
    mqtt_client_url url;
    ASSERT_EQ(0, mqtt_client_get_url(cli_, &url));
    EXPECT_STREQ("mqtt://127.0.0.1", url.url);
    EXPECT_EQ(peer.port(), url.port);
    // A reconnect starts with the URL that worked last.
    finish = true;
    mqt::ClockPump pump(20);
    ASSERT_TRUE(mqt::wait_until([] { return g_connected == 2; }));
    EXPECT_EQ(2, mqt::Log::count("transporter connect fail"));
}

// A restart (the link manager moving the session) closes the connection and connects again, also
// when a packet (a ping's answer) arrives before its timer has run out.
TEST_F(PeerSession, RestartIsNotUndoneByAPacketThatArrivesMeanwhile)
{
    std::atomic<int> stage{0};
    std::atomic<bool> closed_by_session{false};
    Peer peer([&](Conn &c, int n) {
        c.send(suback(c.handshake()));
        if (n > 0)
            return;
        while (stage < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.send(Bytes{(char)0xD0, 0});
        // Every ping is answered: only the restart ends the connection.
        for (int i = 0; i < 3000 && stage < 2; i++) {
            Bytes p = c.read_packet(20);
            char b;
            if (!p.empty() && (uint8_t)p[0] == 0xC0) {
                c.send(Bytes{(char)0xD0, 0});
            } else if (p.empty() && recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                closed_by_session = true;
                break;
            }
        }
    });
    start(peer.port());
    ASSERT_TRUE(mqt::wait_until([] { return g_connected == 1; }));
    mqtt_client_restart(cli_);
    stage = 1;
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("ping respond") == 1; }));
    mqt::ClockPump pump(20);
    EXPECT_TRUE(mqt::wait_until([&] { return closed_by_session.load(); }, 20000));
    stage = 2;
    EXPECT_TRUE(mqt::wait_until([] { return g_connected == 2; }, 20000));
}

// A DISCONNECT and a quit on a connected session: the loss is reported once, whether the peer
// closes the line at the DISCONNECT or keeps it until the session goes (the quit then comes first).
TEST_F(PeerSession, QuitReportsTheLossOnceWhetherOrNotThePeerClosesFirst)
{
    for (bool peer_closes : {true, false}) {
        SCOPED_TRACE(peer_closes ? "peer closes at the DISCONNECT" : "peer keeps the line");
        mqt::Log::clear();
        g_connected = g_disconnected = 0;
        Peer peer([&](Conn &c, int) {
            c.send(suback(c.handshake()));
            if (peer_closes)
                EXPECT_EQ(0xE0, (uint8_t)c.read_packet(15000)[0]);
            else
                c.closed_by_session(15000);
        });
        const char *domains[] = {"127.0.0.1"};
        mqtt_client_strings s = {TOPIC.c_str(), "peerdev", "peerdev", "pw"};
        ASSERT_EQ(0, mqtt_client_create(domains, 1, (uint16_t)peer.port(), 0, &s, 0, on_recv, nullptr, 0, 0, &cli_));
        mqtt_client_set_event_cbs(cli_, on_connected, on_disconnected, nullptr, nullptr, nullptr);
        ASSERT_EQ(0, mqtt_client_start(cli_, "mq_cntl_task"));
        ASSERT_TRUE(mqt::wait_until([] { return g_connected == 1; }));
        mqtt_client_disconnect(cli_);
        mqtt_client_quit(cli_);
        cli_ = nullptr; // the session thread frees it
        ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("quit mqtt while loop.") == 1; }, 15000));
        EXPECT_EQ(1, g_disconnected.load());
        EXPECT_EQ(1, g_connected.load());
    }
}


// Topics of a SUBSCRIBE packet, in packet order.
std::vector<std::string> sub_topics(const Bytes &pkt)
{
    std::vector<std::string> out;
    size_t pos = 1;
    while (pos < pkt.size() && ((uint8_t)pkt[pos] & 0x80))
        pos++;
    pos += 1 + 2; // last length byte, message id
    while (pos + 2 <= pkt.size()) {
        size_t n = ((size_t)(uint8_t)pkt[pos] << 8) | (uint8_t)pkt[pos + 1];
        out.push_back(pkt.substr(pos + 2, n));
        pos += 2 + n + 1;
    }
    return out;
}

std::vector<int> g_results;
void on_result(int result, void *ud)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_results.push_back(result * 100 + (int)(intptr_t)ud);
}
void on_list(const char *, uint8_t *, uint32_t) {}

TEST_F(PeerSession, SubscriptionsAtConnectAndQos1SlotsAndTimeouts)
{
    std::vector<std::string> names;
    for (int i = 1; i <= 119; i++)
        names.push_back("t/" + std::to_string(i));
    std::vector<const char *> topics;
    for (auto &n : names)
        topics.push_back(n.c_str());
    std::vector<std::vector<std::string>> subscribed;
    std::atomic<int> stage{0};
    std::vector<uint16_t> pub_ids;
    Peer peer([&](Conn &c, int n) {
        c.read_packet();
        c.send(CONNACK_OK);
        if (n == 0) {
            // 121 topics: the last 50, the 50 before, then the first 21.
            for (int i = 0; i < 3; i++)
                subscribed.push_back(sub_topics(c.read_packet()));
            c.send(suback(1));
            stage = 1;
            // Eight QoS 1 publishes arrive; none is acknowledged.
            for (int i = 0; i < 8; i++) {
                Bytes p = c.read_packet();
                size_t tl = ((size_t)(uint8_t)p[2] << 8) | (uint8_t)p[3];
                pub_ids.push_back((uint16_t)(((uint8_t)p[4 + tl] << 8) | (uint8_t)p[5 + tl]));
            }
            stage = 2;
            c.closed_by_session(15000);
            stage = 3;
            return;
        }
        uint16_t id = 0;
        for (int i = 0; i < 3; i++) {
            Bytes s = c.read_packet();
            id = s.size() >= 4 ? (uint16_t)(((uint8_t)s[2] << 8) | (uint8_t)s[3]) : 0;
        }
        c.send(suback(id));
        for (int i = 0; i < 250 && stage != 9 && !c.closed_by_session(20); i++) {
        }
    });
    const char *domains[] = {"127.0.0.1"};
    mqtt_client_strings s = {TOPIC.c_str(), "peerdev", "peerdev", "pw"};
    ASSERT_EQ(0, mqtt_client_create(domains, 1, (uint16_t)peer.port(), 0, &s, 0, on_recv, nullptr, 0, 0, &cli_));
    mqtt_client_set_event_cbs(cli_, on_connected, nullptr, nullptr, nullptr, nullptr);
    // Offline: the list is kept though nothing can be sent; the second fixed place is taken.
    ASSERT_EQ(0, mqtt_client_subscribe_many(cli_, topics.data(), (uint8_t)topics.size(), on_list));
    EXPECT_EQ(1, mqt::Log::count("failed to sub"));
    EXPECT_EQ(0, mqtt_client_subscribe_many(cli_, topics.data(), 1, on_list));
    EXPECT_EQ(1, mqt::Log::count("topics all dup"));
    EXPECT_EQ(-1, mqtt_client_subscribe(cli_, "fixed/two"));
    EXPECT_EQ(-1, mqtt_client_subscribe(cli_, "fixed/three"));
    ASSERT_EQ(0, mqtt_client_start(cli_, "mq_cntl_task"));
    ASSERT_TRUE(mqt::wait_until([] { return g_connected == 1; }));
    ASSERT_EQ(3u, subscribed.size());
    EXPECT_EQ(50u, subscribed[0].size());
    EXPECT_EQ("t/70", subscribed[0].front());
    EXPECT_EQ("t/119", subscribed[0].back());
    EXPECT_EQ("t/20", subscribed[1].front());
    EXPECT_EQ("t/69", subscribed[1].back());
    ASSERT_EQ(21u, subscribed[2].size());
    EXPECT_EQ(TOPIC, subscribed[2][0]);
    EXPECT_EQ("fixed/two", subscribed[2][1]);
    EXPECT_EQ("t/19", subscribed[2][20]);

    // Eight slots: a ninth QoS 1 publish with a callback is refused at once.
    for (intptr_t i = 1; i <= 8; i++)
        ASSERT_EQ(0, mqtt_pub_msg_with_qos(cli_, "out", 1, (const uint8_t *)"m", 1, 0, on_result, (void *)i));
    EXPECT_EQ(-1, mqtt_pub_msg_with_qos(cli_, "out", 1, (const uint8_t *)"m", 1, 0, on_result, (void *)9));
    EXPECT_EQ(1, mqt::Log::count("can't find free mqmde"));
    // A burst of refusals: that one line, and the count of the rest once they stopped.
    for (intptr_t i = 10; i < 30; i++)
        EXPECT_EQ(-1, mqtt_pub_msg_with_qos(cli_, "out", 1, (const uint8_t *)"m", 1, 0, on_result, (void *)i));
    EXPECT_EQ(1, mqt::Log::count("can't find free mqmde"));
    ASSERT_TRUE(mqt::wait_until([&] { return stage >= 2; }));
    for (size_t i = 1; i < pub_ids.size(); i++)
        EXPECT_EQ(pub_ids[i - 1] + 1, pub_ids[i]);

    // One time-out per check; each gives the others a fresh wait; the third in a row closes.
    auto results = [] {
        std::lock_guard<std::mutex> g(g_mu);
        return g_results.size();
    };
    for (int i = 0; i < 40 && results() < 3; i++) {
        mqt::advance(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(mqt::wait_until([&] { return stage == 3; }));
    EXPECT_EQ(1, mqt::Log::count("cnt>3, mq close"));
    EXPECT_EQ(1, mqt::Log::count("can't find free mqmde: 20 more refused in this burst"));
    EXPECT_GE(mqt::Log::count("reset mid"), 7);
    // The close fails the five still pending; every callback ran once with -2318.
    mqt::ClockPump pump(20);
    ASSERT_TRUE(mqt::wait_until([&] { return results() == 8; }));
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<int> sorted = g_results;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(MQTT_CLIENT_ERR_QOS1_TIMEOUT * 100 + i + 1, sorted[i]);
    stage = 9;
}

} // namespace

// Online log commands on the driven clock: "lanLog" lines reach a real UDP listener on loopback
// (the destination a setting), "localLog" raises the level and sets it back at "ts", far times
// are held instead of wrapping, and malformed or out-of-range requests change nothing.
#include "devos_test_util.h"

#include "kora_cloud_cfg.h"
#include "kora_svc_online_log.h"
#include "pal_network.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const uint32_t T0 = 1767000000; // the wall clock at the start of each test

LOG_LEVEL level()
{
    LOG_LEVEL lv = -1;
    pal_log_get_level(&lv);
    return lv;
}

int run(const std::string &json)
{
    cJSON *c = cJSON_Parse(json.c_str());
    int r = kora_svc_online_log_cmd_handle(c);
    cJSON_Delete(c);
    return r;
}

std::string at(int64_t off)
{
    return std::to_string((int64_t)uni_time_get_posix() + off);
}

// A UDP socket bound on 127.0.0.1 at a port the kernel picks.
struct UdpListener {
    int fd = -1;
    int port = 0;
    UdpListener()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
        timeval tv = {0, 100 * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpListener() { close(fd); }
    // Every datagram that arrives within the read time-out, as received (with its zero).
    std::vector<std::string> drain_all()
    {
        std::vector<std::string> out;
        char buf[2048];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return out;
            out.emplace_back(buf, (size_t)n);
        }
    }
};

class OnlineLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir(root_.at("/appconfigs").c_str(), 0755);
        fx::write_file(root_.at(KORA_CLOUD_CFG_FILE), "{\"" ONLINE_LOG_CFG_LAN_ADDR "\":\"127.0.0.1\"}");
        kora_cloud_cfg_reset();
        uni_time_set(T0, UNI_TIME_SRC_SYNC);
        pal_log_set_level(LOG_LEVEL_INFO);
        ASSERT_EQ(0, kora_svc_online_log_init("test-env"));
        Log::get().clear();
    }
    void TearDown() override
    {
        kora_svc_online_log_deinit();
        drain();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        kora_cloud_cfg_reset();
    }
    fx::TempRoot root_{false};
};

TEST_F(OnlineLog, LanLogSendsEveryLineToTheUdpListenerUntilTs)
{
    UdpListener rx;
    ASSERT_GT(rx.port, 0);
    ASSERT_EQ(0, run("{\"reqType\":\"lanLog\",\"data\":{\"port\":" + std::to_string(rx.port) + ",\"ts\":" + at(30) +
                     "}}"));
    PR_NOTICE("first line to the LAN");
    PR_ERR("second line %d", 2);
    auto got = rx.drain_all();
    int first = -1, second = -1;
    for (size_t i = 0; i < got.size(); i++) {
        // One line a datagram, its terminating zero included.
        EXPECT_EQ('\0', got[i].back());
        EXPECT_EQ(got[i].size() - 1, strlen(got[i].c_str()));
        if (got[i].find("first line to the LAN\r\n") != std::string::npos)
            first = (int)i;
        if (got[i].find("second line 2\r\n") != std::string::npos)
            second = (int)i;
    }
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first);

    // A second request keeps the socket, takes the new port and moves the end.
    UdpListener rx2;
    ASSERT_EQ(0, run("{\"reqType\":\"lanLog\",\"data\":{\"port\":" + std::to_string(rx2.port) + ",\"ts\":" + at(90) +
                     "}}"));
    EXPECT_EQ(1, Log::get().count("udp log fd is opened."));
    rx.drain_all(); // what was logged before the port changed
    advance(60 * 1000);
    drain();
    PR_NOTICE("after the first end");
    auto moved = rx2.drain_all();
    EXPECT_TRUE(std::any_of(moved.begin(), moved.end(),
                            [](const std::string &s) { return s.find("after the first end") != std::string::npos; }));
    EXPECT_TRUE(rx.drain_all().empty());
    advance(31 * 1000);
    EXPECT_TRUE(wait_for([] { return Log::get().count("timeout. close udp log") == 1; }));
    drain();
    PR_NOTICE("after the end");
    EXPECT_TRUE(rx2.drain_all().empty());
    EXPECT_EQ(1, Log::get().count("close udp log fd"));
}

TEST_F(OnlineLog, LocalLogRaisesTheLevelAndSetsItBackAtTs)
{
    ASSERT_EQ(LOG_LEVEL_INFO, level());
    ASSERT_EQ(0, run("{\"reqType\":\"localLog\",\"data\":{\"level\":5,\"ts\":" + at(60) + "}}"));
    EXPECT_EQ(LOG_LEVEL_TRACE, level());
    // A second command before the end moves it; the level to go back to stays the first one.
    ASSERT_EQ(0, run("{\"reqType\":\"localLog\",\"data\":{\"level\":4,\"ts\":" + at(120) + "}}"));
    EXPECT_EQ(LOG_LEVEL_DEBUG, level());
    advance(119 * 1000);
    drain();
    EXPECT_EQ(LOG_LEVEL_DEBUG, level());
    advance(1000);
    EXPECT_TRUE(wait_for([] { return level() == LOG_LEVEL_INFO; }));
    EXPECT_EQ(1, Log::get().count("timeout. restore log level:3"));
}

TEST_F(OnlineLog, FarTsHoldsTheEffectInsteadOfWrapping)
{
    // Unclamped, (ts - now) x 1000 ms would wrap a 32-bit time-out to under a second.
    for (const char *far : {"4294968", "999999999999"}) {
        SCOPED_TRACE(far);
        std::string ts = std::string(far) == "4294968" ? at(4294968) : far;
        ASSERT_EQ(0, run("{\"reqType\":\"localLog\",\"data\":{\"level\":5,\"ts\":" + ts + "}}"));
        advance(5 * 1000);
        drain();
        EXPECT_EQ(LOG_LEVEL_TRACE, level());
        advance(10ull * 24 * 3600 * 1000);
        drain();
        EXPECT_EQ(LOG_LEVEL_TRACE, level());
        // The longest span ends after 4294967 s.
        advance((uint64_t)ONLINE_LOG_MAX_SPAN_S * 1000 - 10ull * 24 * 3600 * 1000 - 5000);
        EXPECT_TRUE(wait_for([] { return level() == LOG_LEVEL_INFO; }));
    }
}

struct BadCase {
    const char *name;
    std::string json; // "@" is replaced by a ts 60 s ahead
    int rc;
};

TEST_F(OnlineLog, RequestsOutOfRangeOrMalformedChangeNothing)
{
    UdpListener rx;
    const std::string port = std::to_string(rx.port);
    const BadCase cases[] = {
        {"level above 5", "{\"reqType\":\"localLog\",\"data\":{\"level\":6,\"ts\":@}}", -8},
        {"negative level", "{\"reqType\":\"localLog\",\"data\":{\"level\":-1,\"ts\":@}}", -8},
        {"level as text", "{\"reqType\":\"localLog\",\"data\":{\"level\":\"4\",\"ts\":@}}", -9},
        {"no level", "{\"reqType\":\"localLog\",\"data\":{\"ts\":@}}", -9},
        {"no ts", "{\"reqType\":\"localLog\",\"data\":{\"level\":4}}", -9},
        {"ts now", "{\"reqType\":\"localLog\",\"data\":{\"level\":4,\"ts\":NOW}}", -1},
        {"ts past", "{\"reqType\":\"localLog\",\"data\":{\"level\":4,\"ts\":1000}}", -1},
        {"negative ts", "{\"reqType\":\"localLog\",\"data\":{\"level\":4,\"ts\":-5}}", -1},
        {"port 0", "{\"reqType\":\"lanLog\",\"data\":{\"port\":0,\"ts\":@}}", -8},
        {"port 65536", "{\"reqType\":\"lanLog\",\"data\":{\"port\":65536,\"ts\":@}}", -8},
        {"negative port", "{\"reqType\":\"lanLog\",\"data\":{\"port\":-80,\"ts\":@}}", -8},
        {"no port", "{\"reqType\":\"lanLog\",\"data\":{\"ts\":@}}", -9},
        {"lan ts past", "{\"reqType\":\"lanLog\",\"data\":{\"port\":PORT,\"ts\":1}}", -1},
        {"mqtt no ts", "{\"reqType\":\"mqttRLog\",\"data\":{}}", -9},
        {"mqtt ts past", "{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":2}}", -1},
        {"no data", "{\"reqType\":\"localLog\"}", -9},
        {"no reqType", "{\"data\":{\"level\":4,\"ts\":@}}", -9},
        {"reqType not text", "{\"reqType\":5,\"data\":{}}", -9},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string j = c.json;
        for (size_t p; (p = j.find('@')) != std::string::npos;)
            j.replace(p, 1, at(60));
        for (size_t p; (p = j.find("NOW")) != std::string::npos;)
            j.replace(p, 3, at(0));
        for (size_t p; (p = j.find("PORT")) != std::string::npos;)
            j.replace(p, 4, port);
        EXPECT_EQ(c.rc, run(j));
        EXPECT_EQ(LOG_LEVEL_INFO, level());
        PR_ERR("probe line");
        EXPECT_TRUE(rx.drain_all().empty());
    }
    EXPECT_EQ(0, Log::get().count("open udp log fd"));
    EXPECT_EQ(-2, kora_svc_online_log_cmd_handler(nullptr));
    // Any other reqType is answered "not support" and is no error.
    EXPECT_EQ(0, run("{\"reqType\":\"uploadDevData\",\"data\":{}}"));
    // Nothing was started, so no end runs later.
    advance(3600 * 1000);
    drain();
    EXPECT_EQ(0, Log::get().count("timeout."));
}

TEST_F(OnlineLog, ReportsNeedTheTopicsAndAText)
{
    EXPECT_EQ(-2, kora_svc_online_log_runstat_report(""));
    EXPECT_EQ(-2, kora_svc_online_log_realtime_report(nullptr));
    EXPECT_EQ(-1, kora_svc_online_log_runstat_report("x"));
    EXPECT_EQ(-1, kora_svc_online_log_realtime_report("x"));
    // "mqttRLog" before the gateway was active forwards nothing (no topic yet).
    ASSERT_EQ(0, run("{\"reqType\":\"mqttRLog\",\"data\":{\"ts\":" + at(30) + "}}"));
    PR_ERR("not forwarded");
    drain();
    EXPECT_EQ(0, Log::get().count("ret:"));
}

} // namespace

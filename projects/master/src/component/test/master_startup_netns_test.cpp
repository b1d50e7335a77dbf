// End to end, the built master in a network namespace of its own: its start does not wait on the
// network, and its tick thread keeps the 10 ms beat (seen in the 2 s period of the broker monitor).
#include "master_proc.h"
#include "test_fixtures.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count();
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}

class MasterStartup : public mt::MasterProcess {
protected:
    std::string logs() { return read("/tmp/kora.log") + read("/master.out"); }
};

// The namespace has a default route, and the only name server lies behind it and never answers:
// the look-up of the log server hangs for ten seconds. The master answers a UI read all the same
// while that look-up still waits, as soon as its UI link is up: the link's first connect is the
// broker monitor's first run, 2 s after the start; 3 s leaves room for a loaded machine.
TEST_F(MasterStartup, AnswersAReadWhileTheNameServerDoesNotAnswer)
{
    resolv_conf = root.path() + "/resolv.conf";
    ASSERT_TRUE(fx::write_file(resolv_conf, "nameserver 192.0.2.53\noptions timeout:5 attempts:2\n"));
    // A log server by name (a PC root's default is loopback, which needs no look-up).
    ASSERT_TRUE(fx::write_file(at("/appconfigs/logserver.json"), "{\"log_host\": \"log.quarniot.com\"}"));

    // A listener on master2ui first, then the master; the read goes out every 100 ms until the
    // reply is there.
    const std::string replies = root.path() + "/replies";
    ASSERT_EQ(fx::sh("mosquitto_sub -h 127.0.0.1 -p 1883 -V 311 -t master2ui -C 1 -W 20 >'" + replies + "' 2>&1 &"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = clock_type::now();
    start();
    const std::string req = "{\"name\":\"rd\",\"seq\":5,\"appid\":\"ui1\",\"items\":[\"set_lum\"]}";
    std::string reply;
    while (ms_since(t0) < 3000 && reply.find("\"seq\":5,") == std::string::npos) {
        fx::sh("mosquitto_pub -h 127.0.0.1 -p 1883 -V 311 -t ui2master -m '" + req + "'");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fx::read_file(replies, &reply);
    }
    long answered = ms_since(t0);
    RecordProperty("answered_ms", (int)answered);
    EXPECT_NE(reply.find("{\"name\":\"rp\",\"seq\":5,\"appid\":\"ui1\",\"items_dat\":[{\"set_lum\":"), std::string::npos)
        << "no answer within 3 s: " << reply << "\n" << logs();
    EXPECT_LT(answered, 3000);
    std::string out = logs();
    EXPECT_NE(out.find("Create Wait Network Pthread Success!"), std::string::npos) << out;
    EXPECT_EQ(out.find("No Network,Wait Network..."), std::string::npos)
        << "the look-up already gave up: the name server was not the one that does not answer\n" << out;
    EXPECT_EQ(out.find("Quarn_log_start Success"), std::string::npos) << out;

    // Once the resolver gives up, the thread says so and keeps trying.
    EXPECT_TRUE(mt::wait_for([&] { return logs().find("No Network,Wait Network...") != std::string::npos; }, 30000))
        << logs();
}

// Without a broker the monitor tries to connect every 2 s: four tries, three intervals of 2 s each
// (within 10 %). A tick thread that ran its 10 ms ticks too often would try several times a second.
TEST_F(MasterStartup, BrokerMonitorRetriesEveryTwoSeconds)
{
    broker.stop();
    start();
    const std::string line = "Try to connect to the MQTT Broker2...";
    std::vector<clock_type::time_point> seen;
    size_t last = 0;
    auto t0 = clock_type::now();
    while (seen.size() < 4 && ms_since(t0) < 30000) {
        size_t n = count_of(logs(), line);
        for (; last < n; last++)
            seen.push_back(clock_type::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(seen.size(), 4u) << logs();
    for (size_t i = 1; i < 4; i++) {
        long gap = (long)std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count();
        EXPECT_GE(gap, 1800) << "try " << i;
        EXPECT_LE(gap, 2200) << "try " << i;
    }
    long total = (long)std::chrono::duration_cast<std::chrono::milliseconds>(seen[3] - seen[0]).count();
    RecordProperty("three_intervals_ms", (int)total);
    EXPECT_GE(total, 5400);
    EXPECT_LE(total, 6600);
}

// On a PC, the end of a run by SIGINT leaves nothing behind: no process of the master's group, no
// System V queue or heartbeat segment of its keys; the settings of the outside addresses are in
// the root with loopback values.
TEST_F(MasterStartup, SigintLeavesNoProcessAndNoSystemVObject)
{
    unlink(at("/appconfigs/netcheck.json").c_str());
    start();
    ASSERT_TRUE(ready()) << logs();
    key_t qkey = ftok(at("/customer/hausgear").c_str(), 'm');
    key_t skey = ftok(at("/customer/pro").c_str(), 109);
    EXPECT_GE(msgget(qkey, 0), 0);
    EXPECT_GE(shmget(skey, 0, 0), 0);
    EXPECT_NE(read("/appconfigs/netcheck.json").find("\"ping_targets\": [\"127.0.0.1\"]"), std::string::npos)
        << read("/appconfigs/netcheck.json");
    EXPECT_NE(read("/appconfigs/installer.json").find("\"test_ip\": \"127.0.0.1\""), std::string::npos)
        << read("/appconfigs/installer.json");
    EXPECT_NE(read("/appconfigs/logserver.json").find("\"log_host\": \"127.0.0.1\""), std::string::npos)
        << read("/appconfigs/logserver.json");
    // The wired interface: the one of the namespace's default route.
    EXPECT_NE(read("/appconfigs/wired.json").find("\"interface\": \"eth0\""), std::string::npos)
        << read("/appconfigs/wired.json");

    pid_t group = pid;
    ASSERT_EQ(kill(-group, SIGINT), 0);
    ASSERT_NE(wait_end(15000), -1) << "SIGINT did not end the master";
    EXPECT_TRUE(mt::wait_for([&] { return kill(-group, 0) != 0 && errno == ESRCH; }, 5000))
        << "a process of the master's group is left";
    errno = 0;
    EXPECT_EQ(msgget(qkey, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(shmget(skey, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace

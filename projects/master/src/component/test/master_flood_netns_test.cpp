// Floods of the UI link against the built master, through a real broker on 1883 in a network and
// IPC namespace of the test's own: after a flood of valid reads the master answers at once and its
// resident memory has not grown; a flood of huge messages from the home-control program keeps the
// log file within twice its rotation size.
#include "master_proc.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using mt::wait_for;

class MasterFlood : public mt::MasterProcess {
protected:
    // Resident memory of the master in kB, from /proc; -1 when unreadable.
    long rss_kb()
    {
        std::string status;
        if (!fx::read_file("/proc/" + std::to_string(pid) + "/status", &status))
            return -1;
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
    }
    // Sends a read from the go process and waits at most 5 s for its reply on master2go (away from
    // the replies and forwards that a flood brings on master2ui); true when it came. The parse
    // task's queue is first in, first out, whoever sends.
    bool answered_within_5s(int seq)
    {
        std::string out;
        fx::sh("mosquitto_rr -h 127.0.0.1 -p 1883 -V 311 -t go2master -e master2go -N -W 5 -m "
               "'{\"name\":\"rd\",\"seq\":" + std::to_string(seq) + ",\"appid\":\"go1\",\"items\":[\"set_lum\"]}'",
               &out);
        return out.find("\"seq\":" + std::to_string(seq) + ",") != std::string::npos;
    }
    // Publishes every line of the file as one message on topic, as fast as the broker takes them.
    void publish_lines(const std::string &topic, const std::string &lines)
    {
        std::string file = root.path() + "/flood.txt";
        ASSERT_TRUE(fx::write_file(file, lines));
        ASSERT_EQ(0, fx::sh("mosquitto_pub -h 127.0.0.1 -p 1883 -t " + topic + " -l < " + file));
    }
    // Publishes the lines of one tenth of a second ten times a second for the given seconds: a
    // steady flood that the master's network thread keeps up with, so that nothing of it still waits
    // at the broker when it ends.
    void publish_paced(const std::string &topic, const std::string &tenth, int seconds)
    {
        std::string file = root.path() + "/tenth.txt";
        ASSERT_TRUE(fx::write_file(file, tenth));
        ASSERT_EQ(0, fx::sh("for i in $(seq " + std::to_string(seconds * 10) + "); do cat " + file +
                            "; sleep 0.1; done | mosquitto_pub -h 127.0.0.1 -p 1883 -t " + topic + " -l"));
    }
};

// Valid reads at 3,000 a second for 5 s: today's unbounded queue would hold them for minutes (the
// parse task takes 100 a second) and tens of MB.
TEST_F(MasterFlood, AfterAFloodOfReadsTheMasterAnswersAndStaysSmall)
{
    // ASan keeps freed blocks in a quarantine of 256 MB; without it resident memory follows the
    // memory in use.
    const char *asan = getenv("ASAN_OPTIONS");
    child_env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}};
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_TRUE(wait_for([&] { return answered_within_5s(1); }, 30000)) << "the link answers";
    long before = rss_kb();
    ASSERT_GT(before, 0);

    std::string tenth;
    for (int i = 0; i < 300; i++)
        tenth += "{\"name\":\"rd\",\"seq\":" + std::to_string(100000 + i) +
                 ",\"appid\":\"flood\",\"items\":[\"set_lum\"]}\n";
    publish_paced("ui2master", tenth, 5);
    EXPECT_TRUE(answered_within_5s(7));
    long after = rss_kb();
    EXPECT_LT(after - before, 10 * 1024) << "resident memory " << before << " kB before, " << after << " kB after";
    EXPECT_TRUE(wait_for([&] { return read("/tmp/kora.log").find("inbound queue full: ") != std::string::npos; },
                         5000));
}

// Messages of 100,000 items each from the home-control program: each item object is forwarded to
// the UI with a log line. With a rotation size of 256 KiB the log never passes 512 KiB.
TEST_F(MasterFlood, HugeMessagesKeepTheLogWithinTwiceItsRotationSize)
{
    const long long rotate = 256 * 1024;
    fx::write_file(at("/appconfigs/log.json"), "{\"rotate_size\": " + std::to_string(rotate) + "}");
    // Room for all five messages in the inbound queue: none is dropped before it is handled.
    fx::write_file(at("/appconfigs/xipc.json"), "{\"inbound_queue_bytes\": 8388608}");
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_TRUE(wait_for([&] { return answered_within_5s(1); }, 30000)) << "the link answers";

    std::string msg = "{\"name\":\"wr\",\"seq\":1,\"appid\":\"om\",\"items_dat\":[";
    for (int i = 0; i < 100000; i++)
        msg += i ? ",{\"a\":1}" : "{\"a\":1}";
    msg += "]}\n";
    std::string lines;
    for (int i = 0; i < 5; i++)
        lines += msg;

    std::atomic<bool> stop{false};
    std::atomic<long long> peak{0};
    std::thread sampler([&] {
        std::string log = at("/tmp/kora.log");
        while (!stop) {
            struct stat st;
            if (stat(log.c_str(), &st) == 0 && st.st_size > peak)
                peak = st.st_size;
            if (peak > 2 * rotate)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    publish_lines("omvex2master", lines);
    // The queue is first in, first out: the reply to a later read means the five are handled.
    bool done = wait_for([&] { return peak > 2 * rotate || answered_within_5s(9); }, 60000);
    stop = true;
    sampler.join();
    EXPECT_TRUE(done);
    EXPECT_LE(peak, 2 * rotate) << "the log passed twice its rotation size";
    EXPECT_TRUE(exists("/customer/log/koraLog_0.gz")) << "rotated between the 60 s checks";
}

} // namespace

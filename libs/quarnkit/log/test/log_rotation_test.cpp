// The rotation thread with a small rotation size from the settings file: a log that passes the size
// between two of its 60 s checks is rotated at once, not up to a minute (and many megabytes) later.
#include "quarn_log_file.h"

#include "log_capture.h"
#include "quarn_log.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

bool eventually(const std::function<bool()> &pred, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(LogRotation, PassingTheSizeBetweenChecksRotatesAtOnce)
{
    fx::TempRoot root;
    const long long size = 65536;
    fx::write_file(root.at("/appconfigs/log.json"), "{\"rotate_size\": " + std::to_string(size) + "}");
    const std::string line(1000, 'x');
    bool first = false, second = false;
    long long left = 0;
    {
        KeepStdio keep;
        ASSERT_EQ(0, quarn_log_setup());
        // Each round writes one and a half rotation sizes of log lines.
        for (int i = 0; i < 100; i++)
            QUARN_LOG_W("round 1 %s", line.c_str());
        first = eventually([&] { return exists(root.at("/customer/log/koraLog_0.gz")); }, 5000);
        for (int i = 0; i < 100; i++)
            QUARN_LOG_W("round 2 %s", line.c_str());
        // Archive 1 appears when the archives shift, archive 0 once the old log is compressed.
        second = eventually([&] {
            return exists(root.at("/customer/log/koraLog_1.gz")) && exists(root.at("/customer/log/koraLog_0.gz"));
        }, 5000);
        struct stat st = {};
        stat(root.at("/tmp/kora.log").c_str(), &st);
        left = st.st_size;
    }
    EXPECT_TRUE(first) << "no rotation after the first round";
    EXPECT_TRUE(second) << "no rotation after the second round";
    EXPECT_LT(left, size);
    std::string unpacked;
    ASSERT_EQ(0, fx::sh("gzip -dc '" + root.at("/customer/log/koraLog_0.gz") + "' | grep -c 'round 2'", &unpacked));
    EXPECT_GT(std::stoi(unpacked), 0);
}

} // namespace

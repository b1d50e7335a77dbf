#include "quarn_utilities.h"

#include "pkl_cmd.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <string.h>

namespace {

TEST(Mac, UnknownInterface)
{
    char mac[18];
    memset(mac, 'x', sizeof(mac));
    EXPECT_EQ(-1, quarn_get_mac(mac, "nosuchif0"));
    EXPECT_STREQ("", mac);
    EXPECT_EQ(-1, quarn_get_mac(mac, nullptr));
    EXPECT_EQ(-1, quarn_get_mac_raw(mac, "nosuchif0"));
    EXPECT_STREQ("de:ad:be:ef:00:00", mac);
    memset(mac, 'x', sizeof(mac));
    EXPECT_EQ(-1, quarn_get_mac_raw(mac, nullptr));
    EXPECT_EQ(0, memcmp(mac, std::string(18, '\0').data(), 18));
    EXPECT_EQ(nullptr, quarn_get_ip("nosuchif0"));
    EXPECT_EQ(nullptr, quarn_get_netmask("nosuchif0"));
}

TEST(Files, SizeAndTruncate)
{
    fx::TempRoot root;
    fx::write_file(root.at("/tmp/t.log"), "12345");
    EXPECT_EQ(5, quarn_file_size("/tmp/t.log"));
    EXPECT_EQ(-1, quarn_file_size("/tmp/none.log"));
    quarn_truncateFile("/tmp/t.log", 5); // equal: left alone
    EXPECT_EQ(5, quarn_file_size("/tmp/t.log"));
    quarn_truncateFile("/tmp/t.log", 4);
    EXPECT_EQ(0, quarn_file_size("/tmp/t.log"));
    quarn_truncateFile("/tmp/none.log", -1); // missing (-1) is not above -1
    EXPECT_EQ(-1, quarn_file_size("/tmp/none.log"));
}

TEST(Bytes, PrintReverseCopy)
{
    const unsigned char b[] = {0x0A, 0xFF};
    testing::internal::CaptureStdout();
    debug_info_pri_array(b, 2);
    debug_info_pri_array(nullptr, 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find(">>>  pri_array : {a ff }\x1b[0m\n")) << out;
    EXPECT_NE(std::string::npos, out.find(">>>  debug_info_pri_array \x1b[0m\n")) << out;

    unsigned char r[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, quarn_reverse_bytes(r, 5));
    EXPECT_EQ(0, memcmp(r, "\x05\x04\x03\x02\x01", 5));
    EXPECT_EQ(0, quarn_reverse_bytes(r, 1));
    EXPECT_EQ(0, quarn_reverse_bytes(r, 0));
    EXPECT_EQ(5, r[0]);
    EXPECT_EQ(-1, quarn_reverse_bytes(nullptr, 3));

    char dest[8];
    memset(dest, '#', sizeof(dest));
    EXPECT_EQ(0, quarn_copy_chars(dest, "abc"));
    EXPECT_EQ(0, memcmp(dest, "abc#", 4)); // no terminator copied
    EXPECT_EQ(0, quarn_nop());
}

int g_fired;
void *count_fire(void *)
{
    __atomic_add_fetch(&g_fired, 1, __ATOMIC_RELAXED);
    return nullptr;
}

TEST(Timer, OneShotFiresOnce)
{
    quarn_timer *t = quarn_timer_create(7, count_fire, nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(7, quarn_timer_get_id(t));
    EXPECT_EQ(0, quarn_timer_is_running(t));
    g_fired = 0;
    quarn_timer_start(t, 100, 0);
    EXPECT_EQ(1, quarn_timer_is_running(t));
    for (int i = 0; i < 200 && quarn_timer_is_running(t); i++)
        quarn_msleep(10);
    EXPECT_EQ(0, quarn_timer_is_running(t));
    EXPECT_EQ(1, t->fired);
    EXPECT_EQ(0, quarn_timer_free(t));
}

TEST(Timer, StopWithCancellationEndsALongDelay)
{
    quarn_timer *t = quarn_timer_create(1, count_fire, nullptr);
    quarn_timer_start(t, 600000, 0); // without cancellation the join below would wait 10 minutes
    EXPECT_EQ(0, quarn_timer_stop(t, 1));
    EXPECT_EQ(0u, (unsigned long)t->thread);
    EXPECT_EQ(0, t->fired);
    t = quarn_timer_recreate(t, 2, nullptr, nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(2, quarn_timer_get_id(t));
    EXPECT_EQ(0, quarn_timer_free(t));
}

TEST(Timer, NullRecords)
{
    EXPECT_EQ(0, quarn_timer_start(nullptr, 1, 1));
    EXPECT_EQ(0, quarn_timer_stop(nullptr, 1));
    EXPECT_EQ(-1, quarn_timer_free(nullptr));
    EXPECT_EQ(-1, quarn_timer_get_id(nullptr));
    EXPECT_EQ(0, quarn_timer_is_running(nullptr));
}

TEST(Timer, IntervalFiresRepeatedly)
{
    quarn_timer *t = quarn_timer_create(3, nullptr, nullptr);
    quarn_timer_start(t, 0, 10);
    for (int i = 0; i < 500 && __atomic_load_n(&t->fired, __ATOMIC_RELAXED) < 3; i++)
        quarn_msleep(10);
    EXPECT_GE(__atomic_load_n(&t->fired, __ATOMIC_RELAXED), 3);
    EXPECT_EQ(1, quarn_timer_is_running(t));
    quarn_timer_free(t);
}

// The reboot is recorded by the command runner, and the process then ends instead of spinning.
TEST(RebootDeathTest, RecordedAndEnds)
{
    fx::TempRoot root;
    EXPECT_EXIT(quarn_reboot(), ::testing::ExitedWithCode(0), "");
    std::vector<std::string> cmds = root.recorded_commands();
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ("reboot", cmds.back());
}

// Every reboot is recorded, also one right after an earlier one (a restarted run that reboots
// again): whoever restarts the master counts them in the record.
TEST(RebootDeathTest, ASecondRebootIsRecordedAgain)
{
    fx::TempRoot root;
    EXPECT_EXIT(quarn_reboot(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(quarn_reboot(), ::testing::ExitedWithCode(0), "");
    std::vector<std::string> cmds = root.recorded_commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ("reboot", cmds[0]);
    EXPECT_EQ("reboot", cmds[1]);
}

} // namespace

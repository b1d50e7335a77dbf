// Wall clock, calendar conversion, summer time, and time/zone setting with "time.sync".
#include "uni_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "base_event.h"

namespace {

// The time that the fake clock returns, in milliseconds. Tests move it by hand, so elapsed time is
// exact and nothing has to sleep.
std::atomic<uint64_t> g_ms{1000};
uint64_t fake_clock() { return g_ms.load(); }

struct FakeClock : ::testing::Test {
    void SetUp() override {
        uni_time_init();
        uni_time_set_ms_clock(fake_clock);
    }
    // The clock setting is process-wide, so the fake one is taken out again for the tests that
    // follow.
    void TearDown() override { uni_time_set_ms_clock(nullptr); }
};

// Both structs count months from 0 and years from 1900, so the fields are carried over unchanged.
// Day of the year and the summer time flag have no counterpart and are dropped. The weekday is
// kept, so the memcmp checks cover it too.
POSIX_TM_S from_std(const struct tm &t) {
    POSIX_TM_S r = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon, t.tm_year, t.tm_wday};
    return r;
}

// Dates, leap years, century rules and the ends of the supported range, against timegm/gmtime.
TEST(UniCalendar, AgreesWithTimegmOverTable) {
    // The rows sit on the edges: 2000 is a leap year and 2100 is not, 2038-01-19 03:14:07 is the
    // last second of a signed 32-bit count, and 2106-02-07 06:28:15 is 4294967295, the last of an
    // unsigned one.
    struct {
        int y, mon, d, h, mi, s;
    } dates[] = {
        {1970, 1, 1, 0, 0, 0},    {1970, 12, 31, 23, 59, 59}, {1972, 2, 29, 12, 0, 0},  {1999, 12, 31, 23, 59, 59},
        {2000, 1, 1, 0, 0, 0},    {2000, 2, 29, 0, 0, 0},     {2000, 3, 1, 0, 0, 0},    {2004, 2, 29, 23, 59, 59},
        {2021, 3, 28, 1, 0, 0},   {2021, 10, 31, 1, 0, 0},    {2024, 2, 29, 6, 30, 15}, {2024, 12, 31, 23, 59, 59},
        {2038, 1, 19, 3, 14, 8},  {2038, 1, 19, 3, 14, 7},    {2100, 2, 28, 23, 59, 59}, {2100, 3, 1, 0, 0, 0},
        {2105, 12, 31, 23, 59, 59}, {2106, 2, 7, 6, 28, 15},
    };
    for (auto &d : dates) {
        struct tm t = {};
        t.tm_year = d.y - 1900;
        t.tm_mon = d.mon - 1;
        t.tm_mday = d.d;
        t.tm_hour = d.h;
        t.tm_min = d.mi;
        t.tm_sec = d.s;
        time_t want = timegm(&t); // also fills tm_wday
        POSIX_TM_S ours = from_std(t);
        // Compared as unsigned 32-bit values, so the dates after January 2038 count as valid and
        // not as negative.
        EXPECT_EQ((uint32_t)want, uni_mktime(&ours)) << d.y << "-" << d.mon << "-" << d.d;
        POSIX_TM_S back;
        uni_gmtime((uint32_t)want, &back);
        struct tm g;
        gmtime_r(&want, &g);
        POSIX_TM_S ref = from_std(g);
        EXPECT_EQ(0, memcmp(&ref, &back, sizeof back)) << d.y << "-" << d.mon << "-" << d.d;
        EXPECT_EQ(0, uni_time_check_tm(&ours));
    }
}

TEST(UniCalendar, EveryDayOfFourYearsRoundTrips) {
    // Starts at 2000-01-01 and goes on by 90001 seconds, that is 25 hours and one second. The time
    // of day thus shifts at every step, and hours, minutes and seconds are tested along with the
    // date.
    for (uint32_t t = 946684800u; t < 946684800u + 4 * 366 * 86400u; t += 86400u + 3601u) {
        POSIX_TM_S tm;
        uni_gmtime(t, &tm);
        EXPECT_EQ(t, uni_mktime(&tm));
        time_t tt = t;
        struct tm g;
        gmtime_r(&tt, &g);
        EXPECT_EQ(g.tm_wday, tm.tm_wday);
        EXPECT_EQ(g.tm_yday >= 0, true);
    }
}

TEST(UniCalendar, LeapDay2000IsTuesday) {
    // The fields are second, minute, hour, day, month from 0, year from 1900 and weekday. The
    // weekday given is 0, a Sunday, yet the result is right: uni_mktime does not rely on it.
    POSIX_TM_S tm = {0, 0, 0, 29, 1, 100, 0};
    EXPECT_EQ(951782400u, uni_mktime(&tm));
    POSIX_TM_S out;
    uni_gmtime(951782400u, &out);
    EXPECT_EQ(2, out.tm_wday);
    EXPECT_EQ(0u, uni_mktime(nullptr));
}

TEST(UniCalendar, Validation) {
    // Each invalid row breaks one limit. Years run from 70 to 211, that is 1970 to 2111, with 69
    // and 212 as the first ones refused. The weekday is 0 in every row, also where that does not
    // fit the date, and is not checked.
    struct {
        POSIX_TM_S tm;
        int want;
    } cases[] = {
        {{0, 0, 0, 29, 1, 100, 0}, 0},   // 2000-02-29
        {{0, 0, 0, 29, 1, 200, 0}, -1},  // 2100-02-29
        {{0, 0, 0, 29, 1, 124, 0}, 0},   // 2024-02-29
        {{0, 0, 0, 29, 1, 123, 0}, -1},  // 2023-02-29
        {{0, 0, 0, 31, 3, 120, 0}, -1},  // April 31
        {{0, 0, 0, 31, 4, 120, 0}, 0},   // May 31
        {{0, 0, 0, 30, 10, 120, 0}, 0},  // November 30
        {{0, 0, 0, 31, 10, 120, 0}, -1}, // November 31
        {{60, 0, 0, 1, 0, 120, 0}, -1},
        {{0, 60, 0, 1, 0, 120, 0}, -1},
        {{0, 0, 24, 1, 0, 120, 0}, -1},
        {{0, 0, 0, 0, 0, 120, 0}, -1},
        {{0, 0, 0, 32, 0, 120, 0}, -1},
        {{0, 0, 0, 1, 12, 120, 0}, -1},
        {{0, 0, 0, 1, 0, 69, 0}, -1},
        {{0, 0, 0, 1, 0, 70, 0}, 0},
        {{59, 59, 23, 31, 11, 211, 0}, 0},
        {{0, 0, 0, 1, 0, 212, 0}, -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, uni_time_check_tm(&c.tm))
            << c.tm.tm_year + 1900 << "-" << c.tm.tm_mon + 1 << "-" << c.tm.tm_mday;
}

TEST(UniCalendar, LeapYearsAndWeekday) {
    struct {
        uint32_t y;
        bool leap;
    } years[] = {{1900, false}, {2000, true}, {2023, false}, {2024, true}, {2100, false}, {2400, true}};
    for (auto &c : years) EXPECT_EQ(c.leap, uni_is_leap_year(c.y)) << c.y;
    // The arguments are month, day, year, as the call with 12, 31, 2023 shows. Sunday is 0, so
    // 1970-01-01, a Thursday, gives 4.
    EXPECT_EQ(4, uni_weekday(1, 1, 1970));
    EXPECT_EQ(1, uni_weekday(1, 1, 2024));
    EXPECT_EQ(0, uni_weekday(12, 31, 2023));
}

TEST_F(FakeClock, PosixCountsFromTheSetting) {
    g_ms = 5000;
    uni_time_set(1700000000u, UNI_TIME_SRC_TM);
    EXPECT_EQ(1700000000u, uni_time_get_posix());
    // After 2500 ms the count in seconds is cut to 2, not rounded to 3, while the millisecond form
    // keeps the half second.
    g_ms = 5000 + 2500;
    EXPECT_EQ(1700000002u, uni_time_get_posix());
    EXPECT_EQ(1700000002500ull, uni_time_get_posix_ms());
    POSIX_TM_S tm;
    ASSERT_EQ(0, uni_time_get_cur_tm(&tm));
    EXPECT_EQ(1700000002u, uni_mktime(&tm));
    EXPECT_EQ(-2, uni_time_get_cur_tm(nullptr));
}

TEST_F(FakeClock, MillisecondClockWrap) {
    // The clock is treated as a 32-bit millisecond counter, which starts again from 0 after
    // 0xFFFFFFFF. The next reading, 1300 ms later, is still before the wrap and gives one full
    // second.
    g_ms = 0xFFFFFFFFull - 1500; // 1.5 s before the wrap
    uni_time_set(1000000u, UNI_TIME_SRC_TM);
    g_ms = 0xFFFFFFFFull - 200;
    EXPECT_EQ(1000001u, uni_time_get_posix());
    g_ms = 3000; // wrapped
    // From 1500 ms before the wrap to 3000 after it, 4501 ms have passed, so the exact answer is
    // 1000004. The bounds allow one second either way. After that the clock must run on evenly, as
    // the next step of 1000 ms checks.
    uint32_t after = uni_time_get_posix();
    EXPECT_GE(after, 1000004u - 1); // at most 999 ms lost
    EXPECT_LE(after, 1000005u);
    g_ms = 4000;
    EXPECT_EQ(after + 1, uni_time_get_posix());

    uint32_t s1, ms1, s2, ms2;
    // 0xFFFFFFF0 lies 16 ms before the wrap and the second reading 10 ms after it. The difference
    // must be 26 ms, so the system time may not fall back when the counter does.
    g_ms = 0xFFFFFFF0ull;
    uni_get_system_time(&s1, &ms1);
    g_ms = 10;
    uni_get_system_time(&s2, &ms2);
    EXPECT_EQ(26u, ((uint64_t)s2 * 1000 + ms2) - ((uint64_t)s1 * 1000 + ms1));
    uni_get_system_time(nullptr, nullptr);
}

TEST_F(FakeClock, SummerTable) {
    SUM_ZONE_S z[8];
    // Zone i runs from 1000 * (i + 1) for 100 seconds. The table keeps six, so the last one held
    // is 6000 to 6100, and those starting at 7000 and 8000 are dropped without an error.
    for (uint32_t i = 0; i < 8; i++) z[i] = {1000u * (i + 1), 1000u * (i + 1) + 100};
    uni_set_sum_zone_tbl(z, 8);
    SUM_ZONE_TBL_S tbl;
    ASSERT_EQ(0, uni_get_sum_zone_tbl(&tbl));
    EXPECT_EQ(6u, tbl.cnt);
    EXPECT_EQ(6000u, tbl.zone[5].pos_start);
    // Pins the layout: 4 bytes of count and six pairs of 4-byte positions, 4 + 6 * 8 = 52.
    EXPECT_EQ(52u, sizeof tbl);
    SUM_ZONE_TBL_S same;
    ASSERT_EQ(0, uni_time_get_sum_zone_tbl(&same));
    EXPECT_EQ(0, memcmp(&tbl, &same, sizeof tbl));
    EXPECT_EQ(-2, uni_time_get_sum_zone_tbl(nullptr));
    EXPECT_TRUE(uni_time_in_sum_zone(1000));  // start counts
    EXPECT_TRUE(uni_time_in_sum_zone(1100));  // end counts
    EXPECT_FALSE(uni_time_in_sum_zone(1101));
    EXPECT_TRUE(uni_time_in_sum_zone(6050));
    EXPECT_FALSE(uni_time_in_sum_zone(7050)); // beyond the six kept
    // A null table empties the list, whatever count comes with it.
    uni_set_sum_zone_tbl(nullptr, 3);
    uni_get_sum_zone_tbl(&tbl);
    EXPECT_EQ(0u, tbl.cnt);
    EXPECT_EQ(-2, uni_get_sum_zone_tbl(nullptr));
}

// The local time of a given moment tests that moment for summer time, not now; checked against
// the C library's rules for Europe/Berlin over the edges of 2021.
TEST_F(FakeClock, SummerTimeEdgesAgreeWithLocaltime) {
    const uint32_t start = 1616893200u; // 2021-03-28 01:00:00 UTC
    const uint32_t end = 1635642000u;   // 2021-10-31 01:00:00 UTC
    // The end of a zone still counts as summer time, so the last second before the change is
    // stored. With end itself, the moment of the change would come out an hour late.
    SUM_ZONE_S z = {start, end - 1};
    uni_set_sum_zone_tbl(&z, 1);
    // The zone is process-wide, so it is saved here and put back at the end for the tests that
    // follow.
    int zone_before = 0;
    uni_get_time_zone_seconds(&zone_before);
    uni_set_time_zone_seconds(3600);
    g_ms = 1000;
    uni_time_set(1600000000u, UNI_TIME_SRC_TM); // "now" lies in summer time

    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no tzdata";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // The second before each change, the change and the second after it, then a day in winter and
    // one in summer. At start - 1 the local time is 01:59:59 and at start it is 03:00:00; at end -
    // 1 it is 02:59:59 and at end 02:00:00 again.
    for (uint32_t t : {start - 1, start, start + 1, end - 1, end, end + 1, 1609459200u, 1625097600u}) {
        POSIX_TM_S ours;
        ASSERT_EQ(0, uni_sum_time_get(t, &ours));
        time_t tt = t;
        struct tm l;
        localtime_r(&tt, &l);
        POSIX_TM_S ref = from_std(l);
        EXPECT_EQ(0, memcmp(&ref, &ours, sizeof ours)) << t << " " << ours.tm_hour << " vs " << l.tm_hour;
    }
    unsetenv("TZ");
    tzset();
    // 0 means now: 1600000000 (2020-09-13 12:26:40 UTC) is not in the 2021 table.
    POSIX_TM_S now;
    uni_sum_time_get(0, &now);
    // 12:26 UTC plus the zone's one hour. With the summer hour added by mistake it would be 14.
    EXPECT_EQ(13, now.tm_hour);
    EXPECT_EQ(-2, uni_sum_time_get(0, nullptr));

    uni_time_set(start + 10, UNI_TIME_SRC_TM);
    // One hour is added here, although the zone offset and summer time both apply at this moment.
    // uni_sum_time_get adds both, two hours in all, so the two results must not be mixed.
    EXPECT_EQ(start + 10 + 3600, uni_sum_time_get_posix());
    POSIX_TM_S tm;
    uni_sum_time_get_tm(&tm);
    EXPECT_EQ(start + 10 + 3600, uni_mktime(&tm));
    uni_set_sum_zone_tbl(nullptr, 0);
    uni_set_time_zone_seconds(zone_before);
}

TEST(UniTimeZone, Texts) {
    // Accepted texts have two-digit hours and minutes with an optional sign, which applies to both
    // parts: "-05:30" is -(5 * 3600 + 30 * 60) = -19800.
    struct {
        const char *text;
        int ret;
        int seconds;
    } cases[] = {
        {"+08:00", 0, 28800}, {"08:00", 0, 28800}, {"-05:30", 0, -19800}, {"+00:00", 0, 0},
        {"GMT+8", -2, 0},     {"", -2, 0},         {"+8", -2, 0},         {"-12:45", 0, -45900},
    };
    for (auto &c : cases) {
        // A marker value set before each text: if the text is refused, it must still be there
        // afterwards, so a failed call leaves the zone alone.
        uni_set_time_zone_seconds(12345);
        EXPECT_EQ(c.ret, uni_set_time_zone(c.text)) << c.text;
        int z = 0;
        uni_get_time_zone_seconds(&z);
        EXPECT_EQ(c.ret == 0 ? c.seconds : 12345, z) << c.text;
    }
    EXPECT_EQ(-2, uni_set_time_zone(nullptr));
}

// Counts the "time.sync" events. A plain int is enough, since subscribers run in the thread that
// sets the time and these sequences use only one.
int g_syncs = 0;
int on_sync(void *) {
    g_syncs++;
    return 0;
}

// Flags can only be set once per process: the sequences run in a child each.
void zone_first_then_synced_time() {
    qx_subscribe_event(EVENT_TIME_SYNC, "test", on_sync, SUBSCRIBE_TYPE_NORMAL);
    bool ok = uni_time_check_status() == -1 && uni_time_zone_check_status() == -1;
    // Setting the zone marks the zone as set but sends no event yet, because no synced time has
    // come.
    uni_set_time_zone("+08:00");
    ok = ok && g_syncs == 0 && uni_time_zone_check_status() == 0;
    // Now both are known, so the first event goes out. After that, each further synced time and
    // each zone setting sends one more, which makes 3 at the end.
    uni_time_set(1700000000u, UNI_TIME_SRC_SYNC);
    ok = ok && g_syncs == 1 && uni_time_check_status() == 0;
    uni_time_set(1700000100u, UNI_TIME_SRC_SYNC);
    uni_set_time_zone_seconds(0);
    ok = ok && g_syncs == 3;
    // The child reports through its exit code alone, so all conditions are gathered in ok and the
    // parent expects 0.
    exit(ok ? 0 : 1);
}

void time_first_then_zone() {
    qx_subscribe_event(EVENT_TIME_SYNC, "test", on_sync, SUBSCRIBE_TYPE_NORMAL);
    // In this order the time counts as set at once, but the event is held back until the zone
    // follows.
    uni_time_set(1700000000u, UNI_TIME_SRC_SYNC);
    bool ok = g_syncs == 0 && uni_time_check_status() == 0;
    uni_set_time_zone("-05:30");
    ok = ok && g_syncs == 1;
    exit(ok ? 0 : 1);
}

void other_sources_move_clock_only() {
    qx_subscribe_event(EVENT_TIME_SYNC, "test", on_sync, SUBSCRIBE_TYPE_NORMAL);
    uni_set_time_zone_seconds(3600);
    uni_time_set(1500000000u, UNI_TIME_SRC_LOCAL);
    // The child installs no fake clock, so time may move on between setting and reading; hence at
    // least, not equal.
    bool ok = uni_time_get_posix() >= 1500000000u && uni_time_check_status() == -1;
    // 2023-06-01 12:00:00. Setting the calendar time moves the clock, but like the local source it
    // neither marks the time as synced nor sends an event.
    POSIX_TM_S tm = {0, 0, 12, 1, 5, 123, 0};
    ok = ok && uni_time_set_cur_tm(&tm) == 0 && uni_time_get_posix() >= uni_mktime(&tm);
    POSIX_TM_S bad = {0, 0, 0, 29, 1, 200, 0};
    ok = ok && uni_time_set_cur_tm(&bad) == -1;
    ok = ok && g_syncs == 0 && uni_time_check_status() == -1;
    // While locked, settings are ignored.
    uni_time_set_lock(1);
    // Had the lock not held, this would throw the clock back to 1970 and, with the zone already
    // set, send an event. Both are checked on the next line.
    uni_time_set(100u, UNI_TIME_SRC_SYNC);
    ok = ok && uni_time_get_posix() >= uni_mktime(&tm) && g_syncs == 0;
    uni_time_set_lock(0);
    exit(ok ? 0 : 1);
}

// Written in the setting thread and read by the main one only after pthread_join, which makes the
// plain variables sufficient.
pthread_t g_seen, g_setter;
int on_sync_thread(void *) {
    g_seen = pthread_self();
    return 0;
}
void *set_from_thread(void *) {
    g_setter = pthread_self();
    uni_time_set(1700000000u, UNI_TIME_SRC_SYNC);
    return nullptr;
}

// The subscriber runs in the thread that sets the time.
void subscriber_in_setting_thread() {
    qx_subscribe_event(EVENT_TIME_SYNC, "tid", on_sync_thread, SUBSCRIBE_TYPE_NORMAL);
    // The zone is set first, from the main thread, so that the synced time set in the new thread
    // is what completes the pair and sends the event there.
    uni_set_time_zone_seconds(0);
    pthread_t th;
    pthread_create(&th, nullptr, set_from_thread, nullptr);
    pthread_join(th, nullptr);
    exit(pthread_equal(g_seen, g_setter) ? 0 : 1);
}

// "threadsafe" re-runs the binary for the child, so the flags start unset there.
struct UniTimeSyncDeath : ::testing::Test {
    // The style has to be chosen before EXPECT_EXIT starts its child, so it is set for each test
    // of this fixture.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(UniTimeSyncDeath, ZoneFirstThenSyncedTime) {
    EXPECT_EXIT(zone_first_then_synced_time(), ::testing::ExitedWithCode(0), "");
}
TEST_F(UniTimeSyncDeath, TimeFirstThenZone) { EXPECT_EXIT(time_first_then_zone(), ::testing::ExitedWithCode(0), ""); }
TEST_F(UniTimeSyncDeath, OtherSourcesMoveTheClockOnly) {
    EXPECT_EXIT(other_sources_move_clock_only(), ::testing::ExitedWithCode(0), "");
}
TEST_F(UniTimeSyncDeath, SubscriberRunsInSettingThread) {
    EXPECT_EXIT(subscriber_in_setting_thread(), ::testing::ExitedWithCode(0), "");
}

} // namespace

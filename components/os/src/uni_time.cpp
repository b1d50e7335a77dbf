// Wall clock, calendar conversion, uptime, and the setting of time and zone.
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base_event.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"

namespace {

const uint32_t YEAR_SECONDS[2] = {365u * 86400u, 366u * 86400u};
const uint32_t MONTH_SECONDS[2][12] = {
    {31 * 86400u, 28 * 86400u, 31 * 86400u, 30 * 86400u, 31 * 86400u, 30 * 86400u, 31 * 86400u, 31 * 86400u,
     30 * 86400u, 31 * 86400u, 30 * 86400u, 31 * 86400u},
    {31 * 86400u, 29 * 86400u, 31 * 86400u, 30 * 86400u, 31 * 86400u, 30 * 86400u, 31 * 86400u, 31 * 86400u,
     30 * 86400u, 31 * 86400u, 30 * 86400u, 31 * 86400u},
};

struct uni_time_state {
    MUTEX_HANDLE mutex;
    SUM_ZONE_TBL_S sum;
    uint32_t base_sec;
    uint64_t base_ms;
    uint64_t up_last;
    uint64_t up_wrap;
    std::atomic<int> synced;
    std::atomic<int> locked;
    std::atomic<int> zone;
    std::atomic<int> zone_set;
};

uni_time_state s_time;
uint64_t (*s_ms_clock)(void) = nullptr;

// The port's millisecond clock: a 32-bit count that wraps after 2^32 ms.
uint64_t now_ms(void) { return s_ms_clock ? s_ms_clock() : pal_system_get_millisecond(); }

// Before initialisation there is no mutex yet (the log manager reads the clock first).
void lock() {
    if (s_time.mutex) pal_mutex_lock(s_time.mutex);
}
void unlock() {
    if (s_time.mutex) pal_mutex_unlock(s_time.mutex);
}

// Folds a wrap of the millisecond clock into the base; called with the lock held.
uint64_t advance_locked(void) {
    uint64_t now = now_ms();
    if (now < s_time.base_ms) {
        s_time.base_sec += (uint32_t)((0x100000000ull - s_time.base_ms) / 1000);
        s_time.base_ms = 0;
    }
    return now;
}

bool in_sum_locked(uint32_t t) {
    for (uint32_t i = 0; i < s_time.sum.cnt && i < SUM_ZONE_TAB_LMT; i++) {
        if (s_time.sum.zone[i].pos_start <= t && t <= s_time.sum.zone[i].pos_end) return true;
    }
    return false;
}

void publish_time_sync(void) { qx_publish_event(EVENT_TIME_SYNC, nullptr); }

} // namespace

int uni_time_init(void) {
    if (s_time.mutex) return 0;
    MUTEX_HANDLE m = nullptr;
    int ret = pal_mutex_create_init(&m);
    if (ret != 0) return ret;
    s_time.base_sec = 0;
    s_time.base_ms = now_ms();
    memset(&s_time.sum, 0, sizeof(s_time.sum));
    s_time.mutex = m;
    return 0;
}

void uni_time_set_ms_clock(uint64_t (*clock)(void)) { s_ms_clock = clock; }

int uni_time_clock_driven(void) { return s_ms_clock ? 1 : 0; }

// Before initialisation the clock reads 0 (1970-01-01 00:00:00).
uint32_t uni_time_get_posix(void) {
    if (!s_time.mutex) return 0;
    lock();
    uint64_t now = advance_locked();
    uint32_t sec = s_time.base_sec + (uint32_t)((now - s_time.base_ms) / 1000);
    unlock();
    return sec;
}

uint64_t uni_time_get_posix_ms(void) {
    if (!s_time.mutex) return 0;
    lock();
    uint64_t now = advance_locked();
    uint64_t ms = (uint64_t)s_time.base_sec * 1000 + (now - s_time.base_ms);
    unlock();
    return ms;
}

uint32_t uni_time_get_base_seconds(void) { return s_time.base_sec; }

void uni_get_system_time(uint32_t *sec, uint32_t *ms) {
    lock();
    uint64_t now = now_ms();
    if (now < s_time.up_last) s_time.up_wrap += 0x100000000ull;
    uint64_t total = s_time.up_wrap + now;
    s_time.up_last = now;
    unlock();
    if (sec) *sec = (uint32_t)(total / 1000);
    if (ms) *ms = (uint32_t)(total % 1000);
}

uint64_t uni_time_get_uptime_ms(void) {
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

int uni_get_time_zone_seconds(int *seconds) {
    if (seconds) *seconds = s_time.zone;
    return 0;
}

void uni_set_sum_zone_tbl(const SUM_ZONE_S *zones, uint32_t cnt) {
    lock();
    memset(&s_time.sum, 0, sizeof(s_time.sum));
    if (zones && cnt) {
        s_time.sum.cnt = cnt > SUM_ZONE_TAB_LMT ? SUM_ZONE_TAB_LMT : cnt;
        memcpy(s_time.sum.zone, zones, s_time.sum.cnt * sizeof(SUM_ZONE_S));
    }
    unlock();
}

int uni_get_sum_zone_tbl(SUM_ZONE_TBL_S *tbl) {
    if (!tbl) return -2;
    lock();
    *tbl = s_time.sum;
    unlock();
    return 0;
}

int uni_time_get_sum_zone_tbl(SUM_ZONE_TBL_S *tbl) { return uni_get_sum_zone_tbl(tbl); }

bool uni_time_in_sum_zone(uint32_t posix) {
    lock();
    bool in = in_sum_locked(posix);
    unlock();
    return in;
}

int uni_sum_time_get(uint32_t posix, POSIX_TM_S *tm) {
    if (!tm) return -2;
    uint32_t t = posix ? posix : uni_time_get_posix();
    uint32_t local = t + (uint32_t)s_time.zone.load();
    if (uni_time_in_sum_zone(t)) local += 3600;
    uni_gmtime(local, tm);
    return 0;
}

uint32_t uni_sum_time_get_posix(void) {
    uint32_t t = uni_time_get_posix();
    return uni_time_in_sum_zone(t) ? t + 3600 : t;
}

int uni_sum_time_get_tm(POSIX_TM_S *tm) {
    if (!tm) return -2;
    uni_gmtime(uni_sum_time_get_posix(), tm);
    return 0;
}

int uni_time_get_cur_tm(POSIX_TM_S *tm) {
    if (!tm) return -2;
    uni_gmtime(uni_time_get_posix(), tm);
    return 0;
}

bool uni_is_leap_year(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int uni_weekday(int month, int day, int year) {
    static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 1 || month > 12) return 0;
    if (month < 3) year -= 1;
    int w = (year + year / 4 - year / 100 + year / 400 + t[month - 1] + day) % 7;
    return w < 0 ? w + 7 : w;
}

uint32_t uni_mktime(const POSIX_TM_S *tm) {
    if (!tm) return 0;
    uint32_t secs = 0;
    int year = tm->tm_year + 1900;
    for (int y = 1970; y < year; y++) secs += YEAR_SECONDS[uni_is_leap_year((uint32_t)y)];
    int leap = uni_is_leap_year((uint32_t)year);
    for (int m = 0; m < tm->tm_mon && m < 12; m++) secs += MONTH_SECONDS[leap][m];
    secs += (uint32_t)(tm->tm_mday - 1) * 86400u + (uint32_t)tm->tm_hour * 3600u + (uint32_t)tm->tm_min * 60u +
            (uint32_t)tm->tm_sec;
    return secs;
}

POSIX_TM_S *uni_gmtime(uint32_t posix, POSIX_TM_S *tm) {
    if (!tm) return nullptr;
    memset(tm, 0, sizeof(*tm));
    uint32_t rest = posix;
    int year = 1970;
    while (rest >= YEAR_SECONDS[uni_is_leap_year((uint32_t)year)]) {
        rest -= YEAR_SECONDS[uni_is_leap_year((uint32_t)year)];
        year++;
    }
    int leap = uni_is_leap_year((uint32_t)year);
    int mon = 0;
    while (mon < 11 && rest >= MONTH_SECONDS[leap][mon]) {
        rest -= MONTH_SECONDS[leap][mon];
        mon++;
    }
    tm->tm_mon = mon;
    tm->tm_mday = (int32_t)(rest / 86400) + 1;
    rest %= 86400;
    tm->tm_hour = (int32_t)(rest / 3600);
    rest %= 3600;
    tm->tm_min = (int32_t)(rest / 60);
    tm->tm_sec = (int32_t)(rest % 60);
    tm->tm_year = year - 1900;
    tm->tm_wday = uni_weekday(mon + 1, tm->tm_mday, year);
    return tm;
}

int uni_time_check_tm(const POSIX_TM_S *tm) {
    if (!tm) return -1;
    if (tm->tm_sec < 0 || tm->tm_sec >= 60 || tm->tm_min < 0 || tm->tm_min >= 60) return -1;
    if (tm->tm_hour < 0 || tm->tm_hour >= 24) return -1;
    if (tm->tm_year < 70 || tm->tm_year >= 212) return -1;
    if (tm->tm_mon < 0 || tm->tm_mon >= 12) return -1;
    if (tm->tm_mday < 1 || tm->tm_mday > 31) return -1;
    if (tm->tm_mon == 1 && tm->tm_mday > (uni_is_leap_year((uint32_t)tm->tm_year + 1900) ? 29 : 28)) return -1;
    if ((tm->tm_mon == 3 || tm->tm_mon == 5 || tm->tm_mon == 8 || tm->tm_mon == 10) && tm->tm_mday > 30) return -1;
    return 0;
}

int uni_time_set(uint32_t posix, int source) {
    if (s_time.locked) return 0;
    if (!s_time.mutex) uni_time_init();
    lock();
    s_time.base_sec = posix;
    s_time.base_ms = now_ms();
    unlock();
    pal_wake_all(); // waits up to a due time of the wall clock look at it again
    if (source == UNI_TIME_SRC_SYNC) {
        s_time.synced = 1;
        if (s_time.zone_set) publish_time_sync();
    }
    return 0;
}

int uni_time_set_cur_tm(const POSIX_TM_S *tm) {
    if (uni_time_check_tm(tm) != 0) return -1;
    return uni_time_set(uni_mktime(tm), UNI_TIME_SRC_TM);
}

int uni_time_set_lock(int flag) {
    s_time.locked = flag;
    return 0;
}

int uni_time_check_status(void) { return s_time.synced ? 0 : -1; }

int uni_time_zone_check_status(void) { return s_time.zone_set ? 0 : -1; }

int uni_set_time_zone(const char *zone) {
    if (!zone) return -2;
    int sign = 1;
    const char *p = zone;
    if (strchr(zone, '+')) {
        p = zone + 1;
    } else if (strchr(zone, '-')) {
        sign = -1;
        p = zone + 1;
    }
    int hours = 0, minutes = 0;
    if (*zone == '\0' || sscanf(p, "%d:%d", &hours, &minutes) < 2) return -2;
    return uni_set_time_zone_seconds(sign * (hours * 3600 + minutes * 60));
}

int uni_set_time_zone_seconds(int seconds) {
    s_time.zone = seconds;
    s_time.zone_set = 1;
    if (s_time.synced) publish_time_sync();
    return 0;
}

// Wall clock and calendar of the gateway layer.
//
// The gateway layer keeps its own wall clock instead of setting the system clock: a posix time is
// stored with the reading of the port's millisecond clock at the moment it was set, and the current
// time is derived from the elapsed milliseconds. On top come a time-zone offset, a table of up to
// six summer-time intervals, calendar conversion and an uptime counter that survives the wrap of
// the port's 32-bit millisecond clock.
#pragma once

#include <stdint.h>

// Calendar record: seven 32-bit ints, seconds to weekday.
typedef struct {
    int32_t tm_sec;  // 0-59
    int32_t tm_min;  // 0-59
    int32_t tm_hour; // 0-23
    int32_t tm_mday; // 1-31
    int32_t tm_mon;  // 0-11
    int32_t tm_year; // years since 1900
    int32_t tm_wday; // 0 Sunday .. 6 Saturday
} POSIX_TM_S;

#define SUM_ZONE_TAB_LMT 6

// One summer-time interval in posix seconds; a time t is inside when start <= t <= end.
typedef struct {
    uint32_t pos_start;
    uint32_t pos_end;
} SUM_ZONE_S;

// The summer-time table as it is copied in and out (52 bytes).
typedef struct {
    uint32_t cnt;
    SUM_ZONE_S zone[SUM_ZONE_TAB_LMT];
} SUM_ZONE_TBL_S;

int uni_time_init(void);

uint32_t uni_time_get_posix(void);
uint64_t uni_time_get_posix_ms(void);
void uni_get_system_time(uint32_t *sec, uint32_t *ms);
// The same uptime in milliseconds: the monotonic clock that the gateway layer's delays and
// time-outs run on (a test drives it through uni_time_set_ms_clock).
uint64_t uni_time_get_uptime_ms(void);
int uni_get_time_zone_seconds(int *seconds);
uint32_t uni_time_get_base_seconds(void);

void uni_set_sum_zone_tbl(const SUM_ZONE_S *zones, uint32_t cnt);
int uni_get_sum_zone_tbl(SUM_ZONE_TBL_S *tbl);
// The same copy under the name the Bluetooth side uses.
int uni_time_get_sum_zone_tbl(SUM_ZONE_TBL_S *tbl);
bool uni_time_in_sum_zone(uint32_t posix);

// Local calendar time of posix (0 for now): posix + zone offset, plus one hour when posix itself
// lies in a summer-time interval.
int uni_sum_time_get(uint32_t posix, POSIX_TM_S *tm);
uint32_t uni_sum_time_get_posix(void);
int uni_sum_time_get_tm(POSIX_TM_S *tm);
int uni_time_get_cur_tm(POSIX_TM_S *tm);

uint32_t uni_mktime(const POSIX_TM_S *tm);
POSIX_TM_S *uni_gmtime(uint32_t posix, POSIX_TM_S *tm);
int uni_time_check_tm(const POSIX_TM_S *tm);
bool uni_is_leap_year(uint32_t year);
int uni_weekday(int month, int day, int year);

// Time setting and synchronisation. Sources: 0 Zigbee host link, 1 synced (cloud, Bluetooth),
// 2 calendar setting.
#define UNI_TIME_SRC_LOCAL 0
#define UNI_TIME_SRC_SYNC 1
#define UNI_TIME_SRC_TM 2
#define EVENT_TIME_SYNC "time.sync"

int uni_time_set(uint32_t posix, int source);
int uni_time_set_cur_tm(const POSIX_TM_S *tm);
int uni_time_set_lock(int flag);
int uni_time_check_status(void);
int uni_time_zone_check_status(void);
int uni_set_time_zone(const char *zone);
int uni_set_time_zone_seconds(int seconds);

// Test hook: replaces the port's millisecond clock (null restores it).
void uni_time_set_ms_clock(uint64_t (*clock)(void));
// 1 while a test's clock stands in for the port's.
int uni_time_clock_driven(void);

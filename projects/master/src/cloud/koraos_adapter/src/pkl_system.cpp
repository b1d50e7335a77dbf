// Linux port of the system table: memory, clocks, random numbers and the table itself.
#include "pkl_system.h"

#include <atomic>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

void pkl_system_reset(void)
{
    // A reset asked through the OS abstraction has no effect on this board; reboots go through the
    // command runner.
}

int pkl_system_get_free_heap_size(void)
{
    return -1;
}

// Milliseconds of the monotonic clock, so setting the wall clock does not move them. For example,
// 12 s and 345678901 ns give 12000 + 345 = 12345.
uint64_t pkl_system_get_tick_count(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 64-bit arithmetic: a 32-bit tick would wrap after 49.7 days of uptime.
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// The same monotonic count as the tick, not a time of day.
uint64_t pkl_system_get_millisecond(void)
{
    return pkl_system_get_tick_count();
}

uint32_t pkl_system_get_random(uint32_t range)
{
    if (range == 0)
        return 0;
    // Draws from the kernel's entropy; values below the threshold are drawn again so that every
    // result in [0, range) is equally likely.
    const uint32_t threshold = (uint32_t)(-range) % range;
    for (;;) {
        uint32_t v = 0;
        ssize_t n = getrandom(&v, sizeof(v), 0);
        if (n != (ssize_t)sizeof(v)) {
            // An interrupted or short draw is repeated; another error ends the loop with 0 instead
            // of spinning forever.
            if (n < 0 && errno != EINTR)
                return 0;
            continue;
        }
        // The threshold equals 2^32 mod range. With range 10 it is 6: the values 0 to 5 are
        // redrawn, which leaves 4294967290 values, an exact multiple of 10.
        if (v >= threshold)
            return v % range;
    }
}

// The answer is constant and *describe is not written, so a caller must not rely on it being set.
int pkl_system_get_reset_reason(char **describe)
{
    (void)describe;
    return 7;
}

// The wait is relative, and clock_nanosleep writes the time left back into req, so a repeat after
// a signal sleeps only the rest. 1500 ms is split into 1 s and 500000000 ns.
void pkl_system_sleep(uint32_t ms)
{
    struct timespec req;
    req.tv_sec = ms / 1000u;
    req.tv_nsec = (long)(ms % 1000u) * 1000000L;
    // A signal does not shorten the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &req) == EINTR) {
    }
}

int pkl_cpu_lp_mode_set(bool enable, int mode)
{
    (void)enable;
    (void)mode;
    return PAL_ERR_NOT_SUPPORTED;
}

// Reports success without writing *usage or *count; callers must set both beforehand if they read
// them.
int pkl_system_get_cpu_info(int **usage, int *count)
{
    (void)usage;
    (void)count;
    return 0;
}

void pkl_log_output(const char *text)
{
    // The text is passed as an argument, not as the format, so percent signs in it print
    // unchanged.
    printf("%s", text ? text : "");
    fflush(stdout);
}

namespace {
// Atomic because the sink can be set or removed while other threads are logging.
std::atomic<PKL_LOG_SINK> s_log_sink{nullptr};
} // namespace

void pkl_log_set_sink(PKL_LOG_SINK sink)
{
    s_log_sink.store(sink);
}

int pkl_log_print(int level, const char *file, int line, const char *fmt, ...)
{
    // Loaded once, so the null test and the call use the same pointer. A call already under way
    // may still enter the old sink after pkl_log_set_sink has replaced it, so that function must
    // remain callable.
    PKL_LOG_SINK sink = s_log_sink.load();
    if (!sink)
        return -2;
    va_list ap;
    va_start(ap, fmt);
    int ret = sink(level, file, line, fmt, ap);
    va_end(ap);
    return ret;
}

void *pkl_system_malloc(size_t size)
{
    return malloc(size);
}

void pkl_system_free(void *ptr)
{
    free(ptr);
}

void *pkl_system_calloc(size_t count, size_t size)
{
    return calloc(count, size);
}

// When this fails for a nonzero size the old block stays valid, so keep the old pointer until the
// result is known.
void *pkl_system_realloc(void *ptr, size_t size)
{
    return realloc(ptr, size);
}

void *pkl_memset(void *dst, int c, size_t n)
{
    return memset(dst, c, n);
}

// The two areas must not overlap, as for memcpy.
void *pkl_memcpy(void *dst, const void *src, size_t n)
{
    return memcpy(dst, src, n);
}

namespace {

// The functions from here to op_one fill table slots that have no work to do on this port: they
// accept the call, ignore their arguments and leave outputs unwritten.
int answer_zero(void)
{
    return 0;
}

int ota_get_ability(uint32_t *, uint32_t *)
{
    return 0;
}

int ota_start_notify(uint32_t, int, int)
{
    return 0;
}

int ota_data_process(const PAL_OTA_DATA_S *, void *)
{
    return 0;
}

int ota_end_notify(bool, void *)
{
    return 0;
}

int thread_diagnose(PAL_PORT_THREAD_HANDLE, int)
{
    return 0;
}

int op_three(void *, void *, void *)
{
    return 0;
}

void op_one(void *)
{
}

} // namespace

// Matched to PAL_SYSTEM_PORT_S by position, so an entry added or moved here must follow the
// struct. Slots 23, 24, 29 and 39 are null and must not be called without a check. The thread,
// mutex and semaphore entries come from pkl_thread.cpp.
extern const PAL_SYSTEM_PORT_S g_pkl_system_port = {
    pkl_system_reset,              // 0
    pkl_system_get_free_heap_size, // 1
    pkl_system_get_tick_count,     // 2
    pkl_system_get_millisecond,    // 3
    pkl_system_get_random,         // 4
    pkl_system_get_reset_reason,   // 5
    pkl_system_sleep,              // 6
    pkl_cpu_lp_mode_set,           // 7
    pkl_system_get_cpu_info,       // 8
    pkl_log_output,                // 9
    answer_zero,                   // 10
    answer_zero,                   // 11
    ota_get_ability,               // 12
    ota_start_notify,              // 13
    ota_data_process,              // 14
    ota_end_notify,                // 15
    pkl_system_malloc,             // 16
    pkl_system_free,               // 17
    pkl_system_calloc,             // 18
    pkl_system_realloc,            // 19
    pkl_thread_create,             // 20
    pkl_thread_release,            // 21
    pkl_thread_set_self_name,      // 22
    nullptr,                       // 23
    nullptr,                       // 24
    pkl_thread_get_watermark,      // 25
    pkl_thread_get_id,             // 26
    pkl_thread_is_self,            // 27
    thread_diagnose,               // 28
    nullptr,                       // 29
    pkl_mutex_create_init,         // 30
    pkl_mutex_lock,                // 31
    pkl_mutex_trylock,             // 32
    pkl_mutex_unlock,              // 33
    pkl_mutex_release,             // 34
    pkl_semaphore_create_init,     // 35
    pkl_semaphore_wait,            // 36
    pkl_semaphore_post,            // 37
    pkl_semaphore_release,         // 38
    nullptr,                       // 39
    op_three,                      // 40
    op_one,                        // 41
    op_three,                      // 42
    op_three,                      // 43
};

// The table is constant and lives as long as the program, so callers may keep the pointer and must
// not free it.
const PAL_SYSTEM_PORT_S *pkl_get_system_port(void)
{
    return &g_pkl_system_port;
}

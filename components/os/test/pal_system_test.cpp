// Memory, clock, random, mutex and semaphore operations of the OS abstraction over the Linux port.
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <set>
#include <string>
#include <vector>
#include <signal.h>
#include <thread>
#include <time.h>

// A failed allocation must come back as null here, also under AddressSanitizer.
extern "C" const char *__asan_default_options(void)
{
    // The sanitizer runtime calls this hook by name at start-up. By default it aborts on an
    // oversized request, which would end the whole run inside the huge allocation below.
    return "allocator_may_return_null=1";
}

namespace {

using clk = std::chrono::steady_clock;

// Measured on the steady clock, so setting the wall clock does not disturb it. The cast cuts
// fractions off (1149.9 reads as 1149), so a passed lower bound means the time really went by.
long long elapsed_ms(clk::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - since).count();
}

TEST(PalMemory, ZeroBytesIsNullAndFreeIgnoresNull)
{
    EXPECT_EQ(nullptr, pal_malloc(0));
    pal_free(nullptr);
    void *p = pal_malloc(32);
    ASSERT_NE(nullptr, p);
    p = pal_realloc(p, 64);
    ASSERT_NE(nullptr, p);
    pal_free(p);
    unsigned char *z = (unsigned char *)pal_calloc(4, 8);
    ASSERT_NE(nullptr, z);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(0, z[i]);
    pal_free(z);
}

// Sink of the log: the callback carries no context argument, so the lines are collected in a
// global. Each text is copied and stays valid whatever the logger does with its buffer.
std::vector<std::string> g_lines;
void capture(const char *text)
{
    g_lines.push_back(text);
}

TEST(PalMemory, AFailedAllocationLogsOneErrorLine)
{
    ASSERT_EQ(0, pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 1024, capture));
    // Drops whatever the set-up of the log printed, so the counts below concern the allocations
    // alone.
    g_lines.clear();
    EXPECT_EQ(nullptr, pal_malloc(0));
    EXPECT_TRUE(g_lines.empty());
    // 2^62 bytes cannot be satisfied on a 64-bit system. Its low 32 bits are all zero, which is
    // why the line below reports a size of 0x0.
    const size_t huge = (size_t)1 << 62;
    EXPECT_EQ(nullptr, pal_malloc(huge));
    // Must be an ASSERT: the next line reads the first element.
    ASSERT_EQ(1u, g_lines.size());
    const std::string &line = g_lines[0];
    EXPECT_NE(std::string::npos, line.find(" E]")) << line;
    EXPECT_NE(std::string::npos, line.find("[pal_system.cpp:")) << line;
    EXPECT_NE(std::string::npos, line.find(" malloc failed:0x0 free:0xffffffff")) << line; // low 32 bits
    pal_log_destroy_manage();
}

TEST(PalSystem, FixedAnswersOfTheLinuxPort)
{
    char *text = nullptr;
    EXPECT_EQ(7, pal_system_get_reset_reason(&text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(-1, pal_system_get_free_heap());
    EXPECT_EQ(-4, pal_cpu_set_lp_mode(true, 0));
    int *usage = nullptr;
    // A marker value: the call answers 0 yet leaves both outputs alone, so a caller has to
    // initialise them itself.
    int count = 12345;
    EXPECT_EQ(0, pal_system_get_cpu_info(&usage, &count));
    EXPECT_EQ(nullptr, usage);
    EXPECT_EQ(12345, count);
    pal_system_reset(); // returns, reboots nothing
    kora_hal_system_reset();
    EXPECT_EQ(0, pal_ota_start_notify(100, 1, 0));
}

TEST(PalSystem, TickIsMonotonicMillisecondsInSixtyFourBits)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The clock is read before the tick, so it is a lower bound, and both round down: 12 s and
    // 345678901 ns give 12345. The cast comes before the multiplication to keep the product in 64
    // bits.
    uint64_t expect = (uint64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    uint64_t tick = pal_system_get_tick_ms();
    uint64_t ms = pal_system_get_millisecond();
    EXPECT_GE(tick, expect);
    EXPECT_LT(tick - expect, 1000u);
    EXPECT_GE(ms, tick);
    EXPECT_LT(ms - tick, 1000u);
}

TEST(PalSystem, SleepWaitsTheWholeTime)
{
    auto t0 = clk::now();
    // 1150 ms is 1 s and 150 ms; a sleep that dropped either part would end too early for the
    // check.
    pal_system_sleep(1150); // whole seconds and a rest
    EXPECT_GE(elapsed_ms(t0), 1150);
}

TEST(PalSystem, RandomStaysBelowTheRange)
{
    EXPECT_EQ(0u, pal_system_get_random(0));
    EXPECT_EQ(0u, pal_system_get_random(1));
    // 200 draws out of 1000 values give about 181 different ones on average, so asking for more
    // than 50 catches a stuck generator without failing by chance.
    std::set<uint32_t> seen;
    for (int i = 0; i < 200; i++) {
        uint32_t v = pal_system_get_random(1000);
        EXPECT_LT(v, 1000u);
        seen.insert(v);
    }
    EXPECT_GT(seen.size(), 50u);
    // The range lies above 2^31 and would be negative as a signed 32-bit number, so this catches
    // signed arithmetic.
    for (int i = 0; i < 50; i++)
        EXPECT_LT(pal_system_get_random(0x80000001u), 0x80000001u);
}

TEST(PalMutex, LockTryLockUnlockRelease)
{
    MUTEX_HANDLE m = nullptr;
    ASSERT_EQ(0, pal_mutex_create_init(&m));
    ASSERT_EQ(0, pal_mutex_lock(m));
    int other = 1;
    // The attempt comes from a second thread, since what the owner's own attempt answers depends
    // on the kind of mutex. Joining first makes the plain int safe to read.
    std::thread([&] { other = pkl_mutex_trylock(m); }).join();
    EXPECT_EQ(PAL_ERR_MUTEX_LOCK, other);
    EXPECT_EQ(PAL_ERR_MUTEX_RELEASE, pal_mutex_release(m)); // held: stays allocated
    EXPECT_EQ(0, pal_mutex_unlock(m));
    std::thread([&] { other = pkl_mutex_trylock(m); }).join();
    EXPECT_EQ(0, other);
    EXPECT_EQ(0, pal_mutex_unlock(m));
    EXPECT_EQ(0, pal_mutex_release(m));
}

TEST(PalMutex, NullHandles)
{
    EXPECT_EQ(-2, pal_mutex_create_init(nullptr));
    EXPECT_EQ(-2, pal_mutex_lock(nullptr));
    EXPECT_EQ(-2, pal_mutex_unlock(nullptr));
    EXPECT_EQ(-2, pal_mutex_release(nullptr));
    EXPECT_EQ(-2, pkl_mutex_trylock(nullptr));
    // The counts are valid here, so the null pointer alone accounts for the -2.
    EXPECT_EQ(-2, kora_hal_semaphore_create_init(nullptr, 0, 1));
    EXPECT_EQ(-2, kora_hal_semaphore_wait(nullptr, 0));
    EXPECT_EQ(-2, kora_hal_semaphore_post(nullptr));
    EXPECT_EQ(-2, pal_semaphore_release(nullptr));
}

// Owns one semaphore for the length of a test. The checks are EXPECT because ASSERT returns from
// the function, which constructors and destructors do not allow. Threads that wait on it must be
// joined before it goes out of scope.
struct Sem {
    SEM_HANDLE h = nullptr;
    explicit Sem(uint32_t init = 0) { EXPECT_EQ(0, kora_hal_semaphore_create_init(&h, init, 10)); }
    ~Sem() { EXPECT_EQ(0, pal_semaphore_release(h)); }
};

TEST(PalSemaphore, CountsAndZeroTimeout)
{
    Sem s(2);
    EXPECT_EQ(0, kora_hal_semaphore_wait(s.h, 0));
    EXPECT_EQ(0, kora_hal_semaphore_wait(s.h, 0));
    auto t0 = clk::now();
    // Both units are taken, so a time-out of 0 has to fail at once instead of blocking.
    EXPECT_EQ(PAL_ERR_SEM_WAIT, kora_hal_semaphore_wait(s.h, 0));
    EXPECT_LT(elapsed_ms(t0), 1000);
    EXPECT_EQ(0, kora_hal_semaphore_post(s.h));
    EXPECT_EQ(0, kora_hal_semaphore_wait(s.h, 0));
}

TEST(PalSemaphore, TimeoutWithCarryWaitsTheFullTime)
{
    // Whatever the nanoseconds of now, 1999 ms push them past one second at least once.
    Sem s;
    // 1999 ms is 1 s and 999000000 ns. Added to a now of 500000000 ns that makes 1499000000 ns, so
    // one second is carried and 499000000 ns remain.
    for (uint32_t t : {1999u, 250u}) {
        auto t0 = clk::now();
        EXPECT_EQ(PAL_ERR_SEM_WAIT, kora_hal_semaphore_wait(s.h, t));
        EXPECT_GE(elapsed_ms(t0), (long long)t);
    }
}

TEST(PalSemaphore, ForeverWaitEndsOnPost)
{
    Sem s;
    // 1 stands for "still waiting"; the finished wait overwrites it with 0.
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = kora_hal_semaphore_wait(s.h, PAL_SEM_WAIT_FOREVER); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(1, rc.load());
    EXPECT_EQ(0, kora_hal_semaphore_post(s.h));
    waiter.join();
    EXPECT_EQ(0, rc.load());
}

// Empty but needed: an ignored signal would not interrupt the wait, and the default action would
// end the process.
void on_usr1(int) {}

TEST(PalSemaphore, SignalsDoNotEndAWait)
{
    struct sigaction sa = {};
    sa.sa_handler = on_usr1; // no SA_RESTART: the wait sees EINTR
    sigaction(SIGUSR1, &sa, nullptr);
    Sem s;
    std::atomic<int> timed{1}, forever{1};
    std::atomic<bool> ready{false};
    pthread_t tid;
    clk::time_point t0; // taken by the waiter before its wait starts
    std::thread waiter([&] {
        tid = pthread_self();
        t0 = clk::now();
        // Stored last: the atomic store makes the plain tid and t0 visible to the test thread once
        // it sees true.
        ready = true;
        timed = kora_hal_semaphore_wait(s.h, 400);
        forever = kora_hal_semaphore_wait(s.h, PAL_SEM_WAIT_FOREVER);
    });
    while (!ready)
        std::this_thread::yield();
    // The signals fall at about 50 to 250 ms, inside the 400 ms wait.
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(tid, SIGUSR1);
    }
    while (timed.load() == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(PAL_ERR_SEM_WAIT, timed.load());
    EXPECT_GE(elapsed_ms(t0), 400);
    for (int i = 0; i < 3; i++) {
        // The thread is sure to exist here, because its second wait ends only with the post below,
        // so tid is still valid.
        pthread_kill(tid, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(1, forever.load());
    kora_hal_semaphore_post(s.h);
    waiter.join();
    EXPECT_EQ(0, forever.load());
    signal(SIGUSR1, SIG_DFL);
}

} // namespace

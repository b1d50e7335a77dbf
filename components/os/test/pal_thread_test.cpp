// Gateway threads: names, stack sizes, stop requests and release by the delete manager.
#include "pal_system.h"
#include "pal_thread.h"
#include "pkl_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Set only in builds with AddressSanitizer; in others expect_freed checks nothing.
#define HAVE_ASAN 1
#endif

namespace {

// What one test thread saw of itself.
struct Probe {
    // Filled by pal_thread_create_and_start and read by probe_entry, so it has to be stored before
    // the entry runs.
    THREAD_HANDLE handle = nullptr;
    std::atomic<int> entered{0}, exited{0}, ran{0};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false}; // the entry returns once set
    std::atomic<bool> hold_exit{false}; // the exit callback waits while set
    std::atomic<int> in_exit{0};
    // Not atomic, so it must be set before the thread is started.
    bool delete_self = false;
    char name[32] = {};
    size_t stack = 0;
    bool is_self = false;
    // This value and the one below are marks that show whether the entry filled them in.
    int is_self_rc = -99;
    int state_in_entry = -1;
};

// Points at the running test's Probe, which dies with its fixture. A test therefore waits until
// its thread has gone before it returns.
Probe *g_probe; // for the argument-less enter and exit callbacks

void on_enter(void) { g_probe->entered++; }
// in_exit is counted before the hold and exited after it, so 1 and 0 together mean that the thread
// is held inside this callback.
void on_exit(void)
{
    g_probe->in_exit++;
    while (g_probe->hold_exit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_probe->exited++;
}

void probe_entry(void *arg)
{
    Probe *p = (Probe *)arg;
    // The kernel's thread id, not the pthread one, because task_alive looks it up under /proc.
    p->tid = (pid_t)syscall(SYS_gettid);
    prctl(PR_GET_NAME, p->name, 0, 0, 0);
    pthread_attr_t attr;
    // Asks for the stack the running thread really has, not for the size requested at creation.
    // The attribute object has to be destroyed afterwards.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &p->stack);
        pthread_attr_destroy(&attr);
    }
    p->is_self_rc = pal_thread_is_self(p->handle, &p->is_self);
    p->state_in_entry = pal_thread_get_state(p->handle);
    // Counted after the plain fields are written, so a test that has seen 1 may read name, stack
    // and the states without a lock.
    p->ran++;
    while (!p->release)
        pal_system_sleep(5);
    if (p->delete_self) {
        EXPECT_EQ(0, pal_thread_delete(p->handle));
    }
}

// The kernel keeps one directory per live thread of this process, and it disappears when the
// thread has ended.
bool task_alive(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid);
    return access(path.c_str(), F_OK) == 0;
}

// Polls every 5 ms, 1000 times for the default of 5000, and looks once more after the last sleep.
// The condition is evaluated repeatedly, so it must not change anything.
template <typename F> bool wait_for(F cond, int ms = 5000)
{
    for (int i = 0; i < ms / 5; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// The delete manager frees the record on its own thread some time after the end, hence the
// polling. Freed memory is poisoned by the sanitizer, so the handle serves as an address only and
// is not dereferenced.
void expect_freed(THREAD_HANDLE h)
{
#ifdef HAVE_ASAN
    EXPECT_TRUE(wait_for([&] { return __asan_address_is_poisoned(h) != 0; })) << "record not freed";
#else
    (void)h;
#endif
}

class PalThread : public ::testing::Test {
protected:
    Probe p;
    void SetUp() override { g_probe = &p; }
    // cfg is gone when this returns, while the new thread may only be starting.
    int start(const char *name, uint32_t stack)
    {
        THREAD_CFG_T cfg = {stack, 3, name};
        return pal_thread_create_and_start(&p.handle, on_enter, on_exit, probe_entry, &p, &cfg);
    }
};

TEST_F(PalThread, NameIsCutToFifteenAndStackRaisedToTheMinimum)
{
    // The kernel holds 16 bytes of name including the terminator, so 15 of these 20 characters
    // remain. The 4096 bytes of stack lie below the minimum and are raised.
    ASSERT_EQ(0, start("twenty_characters_xx", 4096));
    ASSERT_TRUE(wait_for([&] { return p.ran.load() == 1; }));
    EXPECT_STREQ("twenty_characte", p.name);
    EXPECT_GE(p.stack, pkl_thread_min_stack());
    EXPECT_GE(p.stack, (size_t)16384);
    EXPECT_EQ(0, p.is_self_rc);
    EXPECT_TRUE(p.is_self);
    EXPECT_EQ(THREAD_STATE_RUNNING, p.state_in_entry);
    EXPECT_EQ(1, p.entered.load());

    // Starts as true, so the false below must come from the call, made here by a thread that is
    // not the one asked about.
    bool self = true;
    EXPECT_EQ(0, pal_thread_is_self(p.handle, &self));
    EXPECT_FALSE(self);

    // Only a request: the entry is still looping and ends through release on the next line.
    EXPECT_EQ(0, pal_thread_delete(p.handle));
    p.release = true;
    pid_t tid = p.tid;
    ASSERT_TRUE(wait_for([&] { return !task_alive(tid); }));
    EXPECT_EQ(1, p.exited.load());
    expect_freed(p.handle);
}

TEST_F(PalThread, LargeStackIsKept)
{
    // 2097152 bytes, well above the minimum, so the size must come through uncut.
    ASSERT_EQ(0, start("big", 2u << 20));
    ASSERT_TRUE(wait_for([&] { return p.ran.load() == 1; }));
    EXPECT_GE(p.stack, (size_t)(2u << 20));
    EXPECT_EQ(0, pal_thread_delete(p.handle));
    p.release = true;
    pid_t tid = p.tid;
    ASSERT_TRUE(wait_for([&] { return !task_alive(tid); }));
    expect_freed(p.handle);
}

TEST_F(PalThread, ReturnedEntryWaitsForTheStopRequest)
{
    p.release = true;
    ASSERT_EQ(0, start("returns", 8192));
    ASSERT_TRUE(wait_for([&] { return p.ran.load() == 1; }));
    // The entry has returned by now. The pause gives a thread that wrongly ended with its entry
    // time to disappear.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(THREAD_STATE_RUNNING, pal_thread_get_state(p.handle));
    EXPECT_TRUE(task_alive(p.tid));
    EXPECT_EQ(0, p.exited.load());

    // Once the thread has finished its record may be freed at any moment, so a second request
    // is only made while the thread is held in its exit callback: it changes nothing.
    p.hold_exit = true;
    EXPECT_EQ(0, pal_thread_delete(p.handle));
    bool held = wait_for([&] { return p.in_exit.load() == 1; });
    if (held) {
        EXPECT_EQ(0, pal_thread_delete(p.handle));
        EXPECT_EQ(THREAD_STATE_STOP, pal_thread_get_state(p.handle));
        EXPECT_EQ(0, p.exited.load());
    }
    // Cleared before the ASSERT can leave the test; otherwise the thread would go on polling a
    // Probe that has been destroyed.
    p.hold_exit = false;
    ASSERT_TRUE(held) << "exit callback not reached";
    pid_t tid = p.tid;
    ASSERT_TRUE(wait_for([&] { return !task_alive(tid); }));
    EXPECT_EQ(1, p.exited.load());
    expect_freed(p.handle);
}

TEST_F(PalThread, DeleteFromItsOwnEntry)
{
    // Both flags are set before the start, so the entry runs straight on to deleting itself.
    p.delete_self = true;
    p.release = true;
    ASSERT_EQ(0, start("selfdel", 4096));
    ASSERT_TRUE(wait_for([&] { return p.ran.load() == 1 && p.tid != 0; }));
    pid_t tid = p.tid;
    ASSERT_TRUE(wait_for([&] { return !task_alive(tid); }));
    EXPECT_EQ(1, p.exited.load());
    expect_freed(p.handle);
}

// Keeps a thread inside its enter callback, before its entry has begun.
std::atomic<bool> g_hold_enter{false};
void blocking_enter(void)
{
    while (g_hold_enter)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(PalThread, NotYetRunningCannotBeDeleted)
{
    g_hold_enter = true;
    THREAD_CFG_T cfg = {4096, 3, "held"};
    p.release = true;
    ASSERT_EQ(0, pal_thread_create_and_start(&p.handle, blocking_enter, nullptr, probe_entry, &p, &cfg));
    // The state is still EMPTY during the enter callback and reads RUNNING inside the entry, so a
    // delete in between is refused with -1 and has to be repeated later.
    EXPECT_EQ(THREAD_STATE_EMPTY, pal_thread_get_state(p.handle));
    EXPECT_EQ(-1, pal_thread_delete(p.handle));
    g_hold_enter = false;
    ASSERT_TRUE(wait_for([&] { return p.ran.load() == 1; }));
    EXPECT_EQ(0, pal_thread_delete(p.handle));
    pid_t tid = p.tid;
    ASSERT_TRUE(wait_for([&] { return !task_alive(tid); }));
    expect_freed(p.handle);
}

TEST(PalThreadArgs, NullArguments)
{
    // Any non-null value will do: the checks concern the other arguments, and the handle is not
    // used.
    THREAD_HANDLE h = (THREAD_HANDLE)1;
    THREAD_CFG_T cfg = {4096, 3, "x"};
    EXPECT_EQ(-2, pal_thread_create_and_start(nullptr, nullptr, nullptr, probe_entry, nullptr, &cfg));
    EXPECT_EQ(-2, pal_thread_create_and_start(&h, nullptr, nullptr, nullptr, nullptr, &cfg));
    EXPECT_EQ(-2, pal_thread_create_and_start(&h, nullptr, nullptr, probe_entry, nullptr, nullptr));
    EXPECT_EQ(-1, pal_thread_get_state(nullptr));
    EXPECT_EQ(-2, pal_thread_delete(nullptr));
    bool b;
    EXPECT_EQ(-2, pal_thread_is_self(nullptr, &b));
    EXPECT_EQ(-2, pal_thread_diagnose(nullptr, 0));
    EXPECT_EQ(-2, pkl_thread_create(nullptr, "x", 0, 0, probe_entry, nullptr));
    EXPECT_EQ(-2, pkl_thread_release(nullptr));
    EXPECT_EQ(-2, pkl_thread_set_self_name(nullptr));
    EXPECT_EQ(-2, pkl_thread_is_self(nullptr, &b));
}

// Many threads started and stopped at once are all released.
void counting_entry(void *arg)
{
    ((std::atomic<int> *)arg)->fetch_add(1);
}

TEST(PalThreadMany, AllFinishedThreadsAreReleased)
{
    std::atomic<int> ran{0};
    // Sized once and not grown, because each thread's handle is stored through a pointer to its
    // element.
    std::vector<THREAD_HANDLE> hs(24);
    for (size_t i = 0; i < hs.size(); i++) {
        std::string name = "many" + std::to_string(i);
        THREAD_CFG_T cfg = {5120, 2, name.c_str()};
        ASSERT_EQ(0, pal_thread_create_and_start(&hs[i], nullptr, nullptr, counting_entry, &ran, &cfg));
    }
    // After the count is reached no entry touches ran again, so the local may go out of scope
    // while the threads still exist.
    ASSERT_TRUE(wait_for([&] { return ran.load() == (int)hs.size(); }));
    for (THREAD_HANDLE h : hs)
        ASSERT_TRUE(wait_for([&] { return pal_thread_get_state(h) == THREAD_STATE_RUNNING; }));
    pal_thread_dump_stack();
    for (THREAD_HANDLE h : hs)
        EXPECT_EQ(0, pal_thread_delete(h));
    for (THREAD_HANDLE h : hs)
        expect_freed(h);
}

// The port's own thread: detached, and releasing its record does not stop it.
void port_entry(void *arg)
{
    // Steps: 0 keeps the thread waiting, 1 lets it go on, and 2 reports that it got there.
    std::atomic<int> *step = (std::atomic<int> *)arg;
    while (step->load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    step->store(2);
}

TEST(PklThread, DetachedAndIndependentOfItsRecord)
{
    std::atomic<int> step{0};
    PAL_PORT_THREAD_HANDLE h = nullptr;
    ASSERT_EQ(0, pkl_thread_create(&h, "port", 1024, 0, port_entry, &step));
    ASSERT_NE(nullptr, h);
    // The thread is still polling at this point; that it answers 2 later proves that it outlives
    // its record.
    EXPECT_EQ(0, pkl_thread_release(h));
    step = 1;
    EXPECT_TRUE(wait_for([&] { return step.load() == 2; }));
    uint64_t id = 0;
    EXPECT_EQ(0, pkl_thread_get_id(&id));
    EXPECT_EQ((uint64_t)pthread_self(), id);
    uint32_t free_bytes = 0;
    // Null is accepted here, unlike in the calls above, and the call succeeds with all bits set as
    // its answer.
    EXPECT_EQ(0, pkl_thread_get_watermark(nullptr, &free_bytes));
    EXPECT_EQ(0xFFFFFFFFu, free_bytes);
}

} // namespace

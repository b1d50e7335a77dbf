// Thread pool and temporary thread pool: named threads, selection, handle checks, thread ids,
// self threads, named queues, job binding, growth to the maximum, waiting and delayed jobs and
// the watchdog. The pools are process-wide: the tests build on one another in order.
#include "thread_pool.h"

#include "gw_msg_queue.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "thread_pool_temp.h"
#include "thread_pool_temp_priv.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace sched_test;

namespace {

// Each entry of /proc/self/task is one thread of this process, and its comm file holds the
// thread's name, which the kernel cuts to 15 characters. A multiset keeps duplicates, so a count
// of 1 shows that a thread was started exactly once, where a set would hide a second one.
std::multiset<std::string> process_threads()
{
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        // A thread may end between readdir and this open. The read then fails and name stays
        // empty, so an empty entry goes in, which matches none of the names the tests look for.
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        names.insert(name);
    }
    closedir(d);
    return names;
}

const GW_THREAD_POOL_REQ_S kReq = {"pool_test"};

// Records which thread ran each callback. add() runs on the pool thread and size() on the test
// thread. The tests poll size() under the lock and read the vectors directly only once all
// expected callbacks have been counted. Entry i of threads and entry i of tids belong to the same
// call.
struct Seen {
    std::mutex mu;
    std::vector<std::string> threads;
    std::vector<uintptr_t> tids;
    void add()
    {
        std::lock_guard<std::mutex> l(mu);
        threads.push_back(thread_name());
        // The kernel thread id, in the same form as the id that gw_thread_pool_get_thrd_id is
        // later compared with.
        tids.push_back((uintptr_t)syscall(SYS_gettid));
    }
    size_t size()
    {
        std::lock_guard<std::mutex> l(mu);
        return threads.size();
    }
};

// seen_handler gets nothing but the message, so the recorder has to be reached through a global. A
// test points it at its own local Seen before posting, and waits for its messages before that Seen
// goes out of scope.
Seen *g_seen = nullptr;
void seen_handler(GW_UNI_MSG_S *msg)
{
    g_seen->add();
    // The handler owns the data of a message with a length and frees it here. Tests that use this
    // handler therefore post either null with length 0 or a heap copy; a pointer to anything else
    // with a length would reach pal_free.
    if (msg->len != 0) {
        pal_free(msg->data); // the copy of a "malloc" post
    }
}

// Modules keep their temporary-pool handles for life; the tests free theirs once every job is done.
std::vector<GW_THREAD_POOL_TEMP_HDL_S *> g_handles;

// The handles gathered by new_handle() are shared by the whole suite and freed once after its last
// test, not after each test. Calling LogCapture::get() in the suite setup makes sure that the
// capture exists before the first pool call logs anything.
class ThreadPool : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LogCapture::get(); }
    static void TearDownTestSuite()
    {
        for (auto *h : g_handles) {
            pal_free(h);
        }
        g_handles.clear();
    }
};

// Init is called twice and must succeed twice, while the counts of exactly 1 show that the second
// call started no further threads. The two temporary threads found here are the base from which
// the later growth test counts.
TEST_F(ThreadPool, StartsItsNamedThreadsOnce)
{
    ASSERT_EQ(0, gw_thread_pool_init());
    ASSERT_EQ(0, gw_thread_pool_init());
    for (const char *n : {"sys_timer", "gw_pool_fast0", "gw_pool_nor0", "gw_pool_nor1", "gw_pool_tmp0", "gw_pool_tmp1"}) {
        // A new thread may not have set its name yet when init returns, so the names are polled
        // for, not checked once.
        EXPECT_TRUE(wait_until([&] { return process_threads().count(n) == 1; })) << n;
    }
    auto names = process_threads();
    EXPECT_EQ(0u, names.count("gw_pool_tmp2"));
    EXPECT_EQ(0u, names.count("gw_pool_nor2"));
}

// Two normal threads exist, so the third request must come back to the first handle. The test
// compares only the handles with one another, so it does not matter where the rotation stands when
// it starts. With a single fast thread, both requests give the same handle.
TEST_F(ThreadPool, SharedThreadsAreHandedOutRoundRobin)
{
    GW_THREAD_POOL_HDL_S *n1, *n2, *n3, *f1, *f2;
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &n1));
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &n2));
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &n3));
    EXPECT_NE(n1, n2);
    EXPECT_EQ(n1, n3);
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_FAST, &kReq, &f1));
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_FAST, &kReq, &f2));
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(THREAD_POOL_TYPE_FAST, f1->type);

    LogCapture::get().clear();
    GW_THREAD_POOL_HDL_S *h = nullptr;
    // A self thread cannot be fetched from the shared pool; it has its own call,
    // gw_thread_pool_get_self. The log line checked below, with type 4, comes from this request
    // and not from the one with type 0.
    EXPECT_EQ(-2, gw_thread_pool_get(THREAD_POOL_TYPE_SELF, &kReq, &h));
    EXPECT_EQ(-2, gw_thread_pool_get(0, &kReq, &h));
    EXPECT_TRUE(LogCapture::get().contains("thread type :4 not support"));
    EXPECT_EQ(-2, gw_thread_pool_get(THREAD_POOL_TYPE_FAST, nullptr, &h));
    EXPECT_EQ(-2, gw_thread_pool_get(THREAD_POOL_TYPE_FAST, &kReq, nullptr));
}

TEST_F(ThreadPool, MessagesRunOnThePoolThreadWhoseIdIsRecorded)
{
    Seen seen;
    g_seen = &seen;
    GW_THREAD_POOL_HDL_S *h;
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_FAST, &kReq, &h));
    uint16_t id;
    ASSERT_EQ(0, gw_thread_pool_reg_msgcb(h, seen_handler, &id));
    // One message without data and one with a heap copy take both branches of seen_handler. The
    // count of 2 awaited below also ensures that nothing is still queued for this Seen when the
    // callback is unregistered.
    ASSERT_EQ(0, gw_thread_pool_post_msg(h, id, nullptr, 0));
    ASSERT_EQ(0, gw_thread_pool_post_instancy_msg_malloc(h, id, "x", 1));
    ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
    EXPECT_EQ("gw_pool_fast0", seen.threads[0]);
    uintptr_t tid = 0;
    // An id of 0 counts as not recorded yet, so the poll goes on until the call succeeds and also
    // gives a nonzero id.
    ASSERT_TRUE(wait_until([&] { return gw_thread_pool_get_thrd_id(h, &tid) == 0 && tid != 0; }));
    EXPECT_EQ(seen.tids[0], tid);
    uintptr_t mine = 0;
    EXPECT_EQ(0, gw_thread_pool_get_cur_thrd_id(&mine));
    EXPECT_NE(mine, tid);
    EXPECT_EQ(-2, gw_thread_pool_get_cur_thrd_id(nullptr));
    EXPECT_EQ(0, gw_thread_pool_unreg_msgcb(h, id));
}

TEST_F(ThreadPool, HandlesWithAWrongMagicAreRefused)
{
    GW_THREAD_POOL_HDL_S *h;
    ASSERT_EQ(0, gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &kReq, &h));
    // A copy of a valid handle with only the magic changed: the refusals below can then come from
    // nothing but the magic. The real handle stays usable for the later tests.
    GW_THREAD_POOL_HDL_S bad = *h;
    bad.magic = 1234;
    LogCapture::get().clear();
    uint16_t id;
    uint32_t n;
    GW_TM_MSG_S *tm;
    EXPECT_EQ(-2, gw_thread_pool_reg_msgcb(&bad, seen_handler, &id));
    EXPECT_EQ(-2, gw_thread_pool_unreg_msgcb(&bad, 0));
    EXPECT_EQ(-2, gw_thread_pool_post_msg(&bad, 0, nullptr, 0));
    EXPECT_EQ(-2, gw_thread_pool_post_msg_malloc(&bad, 0, "x", 1));
    EXPECT_EQ(-2, gw_thread_pool_post_instancy_msg(&bad, 0, nullptr, 0));
    EXPECT_EQ(-2, gw_thread_pool_post_instancy_msg_malloc(&bad, 0, "x", 1));
    EXPECT_EQ(-2, gw_thread_pool_cr_tm_msg_hand(&bad, nullptr, nullptr, &tm));
    EXPECT_EQ(-2, gw_thread_pool_get_msg_num(&bad, &n));
    // The one call here with a null handle; it accounts for the "hdl is null" line checked at the
    // end, while the other calls log the wrong magic.
    EXPECT_EQ(-2, gw_thread_pool_get_thrd_id(nullptr, nullptr));
    EXPECT_EQ(nullptr, gw_thread_pool_get_running_cb(&bad));
    EXPECT_TRUE(LogCapture::get().contains("hdl magic num err 1234"));
    EXPECT_TRUE(LogCapture::get().contains("call __check_hdl(hdl) return -2"));
    EXPECT_TRUE(LogCapture::get().contains("hdl is null"));
}

// The data field carries the pointer given to gw_thread_pool_cr_tm_msg_hand, so timer callbacks
// need no global, unlike seen_handler.
void tm_seen(GW_TM_MSG_S *tm)
{
    ((Seen *)tm->data)->add();
}

TEST_F(ThreadPool, SelfThreadAndTimerMessagesOfAHandle)
{
    THREAD_CFG_T cfg = {8192, 3, "pool_self_test"};
    GW_THREAD_POOL_HDL_S *self = nullptr;
    ASSERT_EQ(-2, gw_thread_pool_get_self(nullptr, &self));
    ASSERT_EQ(0, gw_thread_pool_get_self(&cfg, &self));
    EXPECT_EQ(THREAD_POOL_TYPE_SELF, self->type);
    Seen seen;
    GW_TM_MSG_S *tm = nullptr;
    ASSERT_EQ(0, gw_thread_pool_cr_tm_msg_hand(self, tm_seen, &seen, &tm));
    // A one-shot timer of 10 ms: the callback is expected once, and its thread name must be the
    // one from cfg.
    ASSERT_EQ(0, gw_thread_pool_start_tm_msg(self, tm, 10, TIMER_ONCE));
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
    EXPECT_EQ("pool_self_test", seen.threads[0]);
    // The timer message holds a pointer to the local Seen, so it is stopped and released before
    // the test returns.
    EXPECT_EQ(0, gw_thread_pool_stop_tm_msg(self, tm));
    EXPECT_EQ(0, gw_thread_pool_release_tm_msg(self, tm));
    uintptr_t tid = 0;
    ASSERT_TRUE(wait_until([&] { return gw_thread_pool_get_thrd_id(self, &tid) == 0 && tid == seen.tids[0]; }));
    LogCapture::get().clear();
    gw_thread_pool_dump_all();
    EXPECT_TRUE(LogCapture::get().contains("dump normal thread"));
    EXPECT_TRUE(LogCapture::get().contains("thr num cur"));
}

TEST_F(ThreadPool, NamedQueuesRunOnNormalThreads)
{
    // Two inits and one uninit leave the delay queue usable: the callback registered below must
    // still run. An uninit that shut the queue at once would fail the wait.
    EXPECT_EQ(0, delay_queue_init());
    EXPECT_EQ(0, delay_queue_init());
    EXPECT_EQ(0, slow_queue_init());
    EXPECT_EQ(0, delay_queue_uninit());
    Seen seen;
    g_seen = &seen;
    uint16_t id;
    ASSERT_EQ(0, delay_queue_reg_msgcb(seen_handler, &id));
    ASSERT_EQ(0, delay_queue_post_msg(id, nullptr, 0));
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
    // rfind with position 0 can match only at the start, so this tests for a prefix. Either normal
    // thread may serve the queue.
    EXPECT_EQ(0u, seen.threads[0].rfind("gw_pool_nor", 0));
    uint32_t n = 99;
    EXPECT_EQ(0, delay_queue_get_msg_num(&n));
    EXPECT_EQ(-2, normal_queue_post_msg(id, nullptr, 0)); // never started
}

// ---------------------------------------------------------------------------------------------
// Temporary pool.

struct Job {
    // With use_gate set, the callback blocks here until the test opens the gate, and
    // wait_entered() tells the test that the job has got that far.
    Gate gate;
    // The counters are atomic because the test polls them while the job runs. The plain fields
    // thread and start_ms are written before either counter goes up, so they may be read once a
    // counter has been seen to change.
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    std::string thread;
    uint64_t start_ms = 0;
    int sleep = 0;
    bool use_gate = false;
    // Optional list of jobs in starting order. List and mutex belong to the test and are shared by
    // its jobs, which may run on different threads.
    std::vector<Job *> *order = nullptr;
    std::mutex *order_mu = nullptr;
};

void job_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    Job *j = (Job *)arg;
    j->thread = thread_name();
    j->start_ms = pal_system_get_millisecond();
    if (j->order != nullptr) {
        std::lock_guard<std::mutex> l(*j->order_mu);
        j->order->push_back(j);
    }
    j->started++;
    if (j->use_gate) {
        j->gate.wait();
    }
    if (j->sleep) {
        sleep_ms(j->sleep);
    }
    // This must stay the last access to the job: as soon as a test sees done at 1, it may return
    // and destroy the Job on its stack.
    j->done++;
}

// Uses EXPECT because a gtest ASSERT returns without a value and so cannot stand in a function
// that returns one. The handle is kept for the suite teardown, so callers must not free it.
GW_THREAD_POOL_TEMP_HDL_S *new_handle()
{
    GW_THREAD_POOL_TEMP_HDL_S *h = nullptr;
    EXPECT_EQ(0, gw_thread_pool_temp_get(&h));
    g_handles.push_back(h);
    return h;
}

TEST_F(ThreadPool, TempJobsOfOneHandleRunInTurnOnOneThread)
{
    GW_THREAD_POOL_TEMP_HDL_S *h = new_handle();
    std::vector<Job *> order;
    std::mutex mu;
    Job a, b;
    // The first job sleeps 100 ms, so running the two side by side would show: the second must
    // start at least 100 ms after the first, and on the same thread.
    a.sleep = 100;
    a.order = b.order = &order;
    a.order_mu = b.order_mu = &mu;
    ASSERT_EQ(0, gw_thread_pool_temp_add(h, job_cb, &a));
    ASSERT_EQ(0, gw_thread_pool_temp_add(h, job_cb, &b));
    ASSERT_TRUE(wait_until([&] { return b.done.load() == 1; }));
    EXPECT_EQ(a.thread, b.thread);
    EXPECT_EQ(0u, a.thread.rfind("gw_pool_tmp", 0));
    EXPECT_GE(b.start_ms - a.start_ms, 100u);
    ASSERT_TRUE(wait_until([&] { return h->thr == nullptr; })); // unbound after its last job

    EXPECT_EQ(-2, gw_thread_pool_temp_add(nullptr, job_cb, &a));
    EXPECT_EQ(-2, gw_thread_pool_temp_add(h, nullptr, &a));
    GW_THREAD_POOL_TEMP_HDL_S bad = *h;
    bad.magic = 7;
    LogCapture::get().clear();
    EXPECT_EQ(-2, gw_thread_pool_temp_add(&bad, job_cb, &a));
    EXPECT_TRUE(LogCapture::get().contains("call __check_thr_temp_hdl(hdl) return -2"));
}

TEST_F(ThreadPool, TempPoolGrowsToItsMaximumThenJobsWait)
{
    const int kMax = 8;
    std::vector<GW_THREAD_POOL_TEMP_HDL_S *> hdls;
    // Built at its full size in one go: a Job holds atomics and can be neither copied nor moved,
    // so the vector could not grow later. The extra element is the job that finds no free thread.
    std::vector<Job> jobs(kMax + 1);
    LogCapture::get().clear();
    for (int i = 0; i < kMax; i++) {
        hdls.push_back(new_handle());
        jobs[i].use_gate = true;
        ASSERT_EQ(0, gw_thread_pool_temp_add(hdls[i], job_cb, &jobs[i]));
        jobs[i].gate.wait_entered(); // every job holds its own thread, in parallel
    }
    // Two temporary threads exist from the start, so the third blocked job causes the first
    // growth, to 3, and the eighth the last, to 8. This needs both threads to be idle at the
    // start, which is why the test before waits until its handle is unbound.
    EXPECT_TRUE(LogCapture::get().contains("temp thread expand:3"));
    EXPECT_TRUE(LogCapture::get().contains("temp thread expand:8"));
    std::set<std::string> threads;
    for (int i = 0; i < kMax; i++) {
        threads.insert(jobs[i].thread);
    }
    EXPECT_EQ((size_t)kMax, threads.size());
    EXPECT_EQ(1u, process_threads().count("gw_pool_tmp7"));

    GW_THREAD_POOL_TEMP_HDL_S *ninth = new_handle();
    EXPECT_EQ(0, gw_thread_pool_temp_add(ninth, job_cb, &jobs[kMax]));
    EXPECT_TRUE(LogCapture::get().contains("max temp thread num :8 reach"));
    EXPECT_TRUE(LogCapture::get().contains("no avail thr, wait"));
    // With all threads busy, temp_add accepts a job and lets it wait, but temp_run_now refuses it.
    // The refused call names the same Job, so a wrongly accepted one would show in its counters.
    EXPECT_EQ(-2, gw_thread_pool_temp_run_now(new_handle(), job_cb, &jobs[kMax]));
    sleep_ms(50);
    EXPECT_EQ(0, jobs[kMax].started.load());
    // Only the thread of job 3 becomes free, so the waiting job must run there. Its own use_gate
    // is false, so it ends without help.
    jobs[3].gate.open();
    EXPECT_TRUE(wait_until([&] { return jobs[kMax].done.load() == 1; }));
    EXPECT_EQ(jobs[3].thread, jobs[kMax].thread);
    for (int i = 0; i < kMax; i++) {
        jobs[i].gate.open();
    }
    // The jobs live in a local vector, so each must have finished before the test returns.
    for (int i = 0; i < kMax; i++) {
        ASSERT_TRUE(wait_until([&] { return jobs[i].done.load() == 1; }));
    }
    EXPECT_EQ(0u, process_threads().count("gw_pool_tmp8"));
}

TEST_F(ThreadPool, DelayedTempJobsStartByTheirDueSeconds)
{
    std::vector<Job *> order;
    std::mutex mu;
    Job late, early, same1, same2;
    for (Job *j : {&late, &early, &same1, &same2}) {
        j->order = &order;
        j->order_mu = &mu;
    }
    // Each job gets its own handle, because jobs of one handle run in turn and that would hide the
    // order set by the due times.
    GW_THREAD_POOL_TEMP_HDL_S *h1 = new_handle(), *h2 = new_handle(), *h3 = new_handle(), *h4 = new_handle();
    uint64_t t0 = pal_system_get_millisecond();
    // Added as 3, 1, 4, 4 seconds, so the expected order differs from the order of adding; the two
    // equal delays must keep theirs. Should the clock stand at 10.9 s, a delay of 4 falls due at
    // second 14, only 3.1 s later, hence the lower bounds one second short.
    ASSERT_EQ(0, gw_thread_pool_temp_add_delay(h1, job_cb, &late, 3));
    ASSERT_EQ(0, gw_thread_pool_temp_add_delay(h2, job_cb, &early, 1));
    ASSERT_EQ(0, gw_thread_pool_temp_add_delay(h3, job_cb, &same1, 4));
    ASSERT_EQ(0, gw_thread_pool_temp_add_delay(h4, job_cb, &same2, 4));
    sleep_ms(20);
    EXPECT_EQ(0, early.started.load());
    ASSERT_TRUE(wait_until([&] { return same2.done.load() == 1; }, 20000));
    ASSERT_EQ(4u, order.size());
    EXPECT_EQ((std::vector<Job *>{&early, &late, &same1, &same2}), order);
    // Due times are whole seconds of the monotonic clock: at most one second early.
    EXPECT_GE(late.start_ms - t0, 2000u);
    EXPECT_GE(same1.start_ms - t0, 3000u);
    EXPECT_GE(same2.start_ms - same1.start_ms, 90u); // one delayed job per firing, 100 ms apart
}

// Guards g_reports, which is filled by the report callback and read by the polling test.
std::mutex g_report_mu;
std::vector<std::string> g_reports;
void report_cb(const char *text)
{
    std::lock_guard<std::mutex> l(g_report_mu);
    g_reports.push_back(text);
}

TEST_F(ThreadPool, WatchdogReportsAJobThatRunsTooLong)
{
    gw_thread_pool_temp_set_report_cb(report_cb);
    GW_THREAD_POOL_TEMP_HDL_S *h = new_handle();
    Job j;
    j.use_gate = true;
    ASSERT_EQ(0, gw_thread_pool_temp_add(h, job_cb, &j));
    j.gate.wait_entered();
    // Saved while the job is held at its gate, since the handle loses its thread after its last
    // job and the timer is checked again after that.
    THR_INFO_S *thr = h->thr;
    // A failed ASSERT would return with the job still blocked on a gate in this stack frame, so
    // the checks up to the opening of the gate use EXPECT.
    EXPECT_NE(nullptr, thr);
    if (thr != nullptr) {
        // The five-minute check, made due now instead of waiting for it.
        EXPECT_EQ(1, pal_sw_timer_is_running(thr->tm_msg_check_exe_time->timer));
        pal_sw_timer_trigger(thr->tm_msg_check_exe_time->timer);
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard<std::mutex> l(g_report_mu);
            return !g_reports.empty();
        }));
        EXPECT_TRUE(LogCapture::get().contains("run too long"));
        std::lock_guard<std::mutex> l(g_report_mu);
        EXPECT_EQ(1u, g_reports.size());
        if (!g_reports.empty()) {
            EXPECT_EQ(0u, g_reports[0].rfind("thread temp idx " + std::to_string(thr->idx) + " last cb ", 0));
        }
    }
    j.gate.open(); // whatever failed above, the job must end before its gate goes
    ASSERT_TRUE(wait_until([&] { return j.done.load() == 1; }));
    // The end of the job must also stop its check timer, or an idle thread would be reported
    // later.
    if (thr != nullptr) {
        EXPECT_TRUE(wait_until([&] { return pal_sw_timer_is_running(thr->tm_msg_check_exe_time->timer) == 0; }));
    }
    gw_thread_pool_temp_set_report_cb(nullptr);
}

} // namespace

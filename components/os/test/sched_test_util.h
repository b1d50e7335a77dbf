// Helpers of the scheduling tests: a log capture, thread names and bounded waits.
#pragma once

#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sched_test {

// Keeps every log line in memory (the output is added once per process).
class LogCapture {
public:
    static LogCapture &get()
    {
        static LogCapture cap;
        return cap;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(mu_);
        lines_.clear();
    }
    bool contains(const std::string &text)
    {
        std::lock_guard<std::mutex> l(mu_);
        for (auto &s : lines_) {
            if (s.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    int count(const std::string &text)
    {
        std::lock_guard<std::mutex> l(mu_);
        int n = 0;
        for (auto &s : lines_) {
            n += s.find(text) != std::string::npos;
        }
        return n;
    }

private:
    LogCapture()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("sched_test", &LogCapture::output);
    }
    static void output(const char *text)
    {
        LogCapture &c = get();
        std::lock_guard<std::mutex> l(c.mu_);
        c.lines_.push_back(text);
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

inline std::string thread_name()
{
    char name[17] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// Events recorded from any thread, each with the name of the thread that recorded it.
struct Recorder {
    std::mutex mu;
    std::vector<std::string> events;
    std::vector<std::string> threads;
    void add(const std::string &e)
    {
        std::lock_guard<std::mutex> l(mu);
        events.push_back(e);
        threads.push_back(thread_name());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> l(mu);
        return events.size();
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> l(mu);
        return events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(mu);
        events.clear();
        threads.clear();
    }
};

inline void post_sem_job(void *data)
{
    kora_hal_semaphore_post((SEM_HANDLE)data);
}

// Waits until every job queued on the system work queue so far has run.
inline void drain_system_queue()
{
    SEM_HANDLE sem = nullptr;
    ASSERT_EQ(kora_hal_semaphore_create_init(&sem, 0, 1), 0);
    ASSERT_EQ(pal_workq_schedule(WORKQ_SYSTEM, post_sem_job, sem), 0);
    ASSERT_EQ(kora_hal_semaphore_wait(sem, 20000), 0);
    pal_semaphore_release(sem);
}

// Polls cond every millisecond for at most limit_ms (generous bounds only: never a speed check).
inline bool wait_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    for (int i = 0; i < limit_ms; i++) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

inline void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A gate a callback can block on until the test opens it. Going out of scope opens it and waits
// for the waiter to leave, so a failed assertion never leaves a thread blocked on a dead gate.
class Gate {
public:
    ~Gate()
    {
        std::unique_lock<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
        cv_.wait(l, [this] { return inside_ == 0; });
    }
    void wait()
    {
        std::unique_lock<std::mutex> l(mu_);
        entered_ = true;
        inside_++;
        cv_.notify_all();
        cv_.wait(l, [this] { return open_; });
        inside_--;
        cv_.notify_all();
    }
    void wait_entered()
    {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return entered_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
    int inside_ = 0;
};

} // namespace sched_test

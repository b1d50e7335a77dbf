// Helpers of the cloud HTTP tests: log capture, a hand-driven monotonic clock for the software
// timers, child-process peers (the raw HTTP peer, the local cloud) and small HTTP helpers.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "uni_time.h"

namespace htt {

class LogCapture {
public:
    static void install() {
        static bool done = false;
        if (done) return;
        done = true;
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_TRACE);
        pal_log_add_output("htt_capture", on_line);
    }
    static void clear() {
        std::lock_guard<std::mutex> g(mutex());
        lines().clear();
    }
    static int count(const std::string &text) {
        std::lock_guard<std::mutex> g(mutex());
        int n = 0;
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    static bool contains(const std::string &text) { return count(text) > 0; }
    static std::string all() {
        std::lock_guard<std::mutex> g(mutex());
        std::string s;
        for (const std::string &l : lines()) s += l;
        return s;
    }
    // Waits (bounded, for another thread's work) until the text shows up.
    static bool wait_for(const std::string &text, int ms = 5000) {
        for (int i = 0; i < ms / 10; i++) {
            if (contains(text)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return contains(text);
    }

private:
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void on_line(const char *text) {
        std::lock_guard<std::mutex> g(mutex());
        lines().push_back(text);
    }
};

// The monotonic clock the software timers and the session expiry read, moved only by the test.
class Clock {
public:
    static void install() {
        static bool done = false;
        if (done) return;
        done = true;
        now() = pal_system_get_millisecond();
        uni_time_set_ms_clock(read);
        pal_sw_timer_init();
        pal_sw_timer_create(noop, nullptr, &waker());
    }
    static void advance(uint64_t ms) {
        now() += ms;
        pal_sw_timer_trigger(waker());
    }

private:
    static std::atomic<uint64_t> &now() {
        static std::atomic<uint64_t> n{0};
        return n;
    }
    static uint64_t read() { return now().load(); }
    static void noop(TIMER_ID, void *) {}
    static TIMER_ID &waker() {
        static TIMER_ID w = nullptr;
        return w;
    }
};

// A child process started with argv, killed (SIGTERM, then SIGKILL) on destruction.
class Child {
public:
    bool start(const std::vector<std::string> &argv) {
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            std::vector<char *> a;
            for (const std::string &s : argv) a.push_back((char *)s.c_str());
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        return true;
    }
    ~Child() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The raw HTTP peer of test/http_peer.py on a free loopback port.
class HttpPeer {
public:
    bool start() {
        port_file_ = dir_ / "port";
        std::string script = fx::source_dir() + "/components/cloud_http/test/http_peer.py";
        if (!child_.start({fx::python(), script, port_file_})) return false;
        for (int i = 0; i < 500; i++) {
            std::string text;
            if (fx::read_file(port_file_, &text) && !text.empty()) {
                port_ = atoi(text.c_str());
                return fx::wait_tcp_port(port_, 5000);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    int port() const { return port_; }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    fx::TempDir dir_;
    std::string port_file_;
    Child child_;
    int port_ = 0;
};

} // namespace htt

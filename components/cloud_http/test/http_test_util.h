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

#include <cjson/cJSON.h>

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
    // Never destroyed: threads of the modules under test may still log while the process exits.
    static std::mutex &mutex() {
        static std::mutex *m = new std::mutex;
        return *m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> *l = new std::vector<std::string>;
        return *l;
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
    // extra: "--tls CERT KEY", "--answer FILE".
    bool start(const std::vector<std::string> &extra = {}) {
        port_file_ = dir_ / "port";
        std::string script = fx::source_dir() + "/components/cloud_http/test/http_peer.py";
        std::vector<std::string> argv = {fx::python(), script, port_file_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!child_.start(argv)) return false;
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

namespace htt {

// The local cloud of tools/cloud in a state folder of its own (free loopback ports), stopped on
// destruction. Commands answer one JSON object.
class LocalCloud {
public:
    ~LocalCloud() {
        if (started_) cJSON_Delete(run("stop"));
        cJSON_Delete(info_);
    }
    bool start() {
        cJSON *j = run("start");
        if (!j || !cJSON_IsTrue(cJSON_GetObjectItem(j, "ready"))) {
            cJSON_Delete(j);
            return false;
        }
        started_ = true;
        info_ = j;
        return true;
    }
    // Registers a gateway; fills dev_id and sec_key (and local_key when asked).
    bool register_gw(const std::string &uuid, const std::string &authkey, const std::string &psk,
                     std::string *dev_id, std::string *sec_key, std::string *local_key = nullptr) {
        cJSON *j = run("register --uuid " + uuid + " --authkey " + authkey + " --psk-key " + psk);
        bool ok = j && cJSON_GetObjectItem(j, "devId") && cJSON_GetObjectItem(j, "secKey");
        if (ok) {
            *dev_id = cJSON_GetObjectItem(j, "devId")->valuestring;
            *sec_key = cJSON_GetObjectItem(j, "secKey")->valuestring;
            cJSON *lk = cJSON_GetObjectItem(j, "localKey");
            if (local_key) *local_key = cJSON_IsString(lk) ? lk->valuestring : "";
        }
        cJSON_Delete(j);
        return ok;
    }
    // Merges JSON into the cloud's state.
    bool set(const std::string &json) {
        cJSON *j = run("state --set '" + json + "'");
        bool ok = j && !cJSON_GetObjectItem(j, "error");
        cJSON_Delete(j);
        return ok;
    }
    // The agent's send (arguments as on its command line, shell-quoted); true when it was sent.
    bool send(const std::string &args) {
        cJSON *j = run("send " + args);
        bool ok = j && !cJSON_GetObjectItem(j, "error");
        cJSON_Delete(j);
        return ok;
    }
    // The state with the last n records; the caller frees it.
    cJSON *state(int records = 0) { return run("state --records " + std::to_string(records)); }
    // The last record of kind "api" (a copy the caller frees), or null.
    cJSON *last_api_record() {
        cJSON *s = state(20);
        cJSON *recs = s ? cJSON_GetObjectItem(s, "records") : nullptr;
        cJSON *found = nullptr;
        cJSON *r = nullptr;
        cJSON_ArrayForEach(r, recs) {
            cJSON *k = cJSON_GetObjectItem(r, "kind");
            if (cJSON_IsString(k) && std::string(k->valuestring) == "api") found = r;
        }
        cJSON *copy = found ? cJSON_Duplicate(found, 1) : nullptr;
        cJSON_Delete(s);
        return copy;
    }
    int api_connections(const char *kind) {
        cJSON *s = state();
        cJSON *c = s ? cJSON_GetObjectItem(cJSON_GetObjectItem(s, "api_connections"), kind) : nullptr;
        int n = cJSON_IsNumber(c) ? c->valueint : -1;
        cJSON_Delete(s);
        return n;
    }
    std::string str(const char *key) const {
        cJSON *v = cJSON_GetObjectItem(info_, key);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    int port(const char *name) const {
        cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(info_, "ports"), name);
        return cJSON_IsNumber(v) ? v->valueint : 0;
    }
    std::string host(const char *name) const {
        cJSON *v = cJSON_GetObjectItem(cJSON_GetObjectItem(info_, "hosts"), name);
        return cJSON_IsString(v) ? v->valuestring : "";
    }
    const std::string &dir() const { return dir_.path(); }

private:
    cJSON *run(const std::string &args) {
        std::string out;
        std::string cmd = fx::source_dir() + "/tools/cloud/cloud --state " + dir_.path() + " " + args + " 2>/dev/null";
        fx::sh(cmd, &out);
        return cJSON_Parse(out.c_str());
    }
    fx::TempDir dir_;
    bool started_ = false;
    cJSON *info_ = nullptr;
};

} // namespace htt

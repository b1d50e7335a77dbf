// Helpers of the MQTT session tests: a hand-driven gateway clock, the services a session needs, a
// mosquitto broker on a TLS listener with a password file, and bounded waits.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns_cache.h"
#include "kora_tls.h"
#include "mqtt_client.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "test_fixtures.h"
#include "uni_time.h"
#include "uni_utilities.h"

extern char **environ;

namespace mqt {

// Every log line of the gateway layer (debug level and above).
class Log {
public:
    static void install()
    {
        static bool done = [] {
            kora_hal_log_init();
            pal_log_set_level(LOG_LEVEL_DEBUG);
            pal_log_add_output("mqtt_test", on_line);
            return true;
        }();
        (void)done;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }
    static int count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        int n = 0;
        for (auto &l : lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    static std::vector<std::string> matching(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        std::vector<std::string> out;
        for (auto &l : lines())
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
    static std::string all()
    {
        std::lock_guard<std::mutex> g(mu());
        std::string s;
        for (auto &l : lines())
            s += l;
        return s;
    }

private:
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void on_line(const char *text)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().push_back(text);
    }
};

// The gateway clock moves only when a test moves it (it starts at the port's reading).
inline std::atomic<uint64_t> &clock_now()
{
    static std::atomic<uint64_t> now{0};
    return now;
}
inline uint64_t fake_clock() { return clock_now().load(); }
inline TIMER_ID &waker()
{
    static TIMER_ID t = nullptr;
    return t;
}
// Moves the clock and wakes the timer thread.
inline void advance(uint64_t ms)
{
    clock_now() += ms;
    pal_sw_timer_trigger(waker());
}

// The services a session uses, once per process, on the hand-driven clock.
inline void init_services()
{
    static bool done = [] {
        Log::install();
        clock_now() = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        pal_sw_timer_init();
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker());
        pal_workq_init();
        init_dns_cache();
        uni_random_init();
        kora_tls_init(nullptr);
        return true;
    }();
    (void)done;
}

// Moves the clock by step every real millisecond while it lives (about step x 1000 per second).
class ClockPump {
public:
    explicit ClockPump(uint64_t step = 10) : step_(step), th_([this] { run(); }) {}
    ~ClockPump()
    {
        stop_ = true;
        th_.join();
    }
    uint64_t moved() const { return moved_; }

private:
    void run()
    {
        while (!stop_) {
            advance(step_);
            moved_ += step_;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    uint64_t step_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> moved_{0};
    std::thread th_;
};

// Waits in real time until pred holds; false after timeout_ms.
inline bool wait_until(const std::function<bool()> &pred, int timeout_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A test CA with a server certificate for "localhost", made once per process.
struct Pki {
    fx::TempDir dir;
    fx::TestCA ca;
    std::string cert, key, ca_pem;
    bool ok = false;
    static Pki &get()
    {
        static Pki p;
        return p;
    }

private:
    Pki()
    {
        ok = ca.create(dir.path()) && ca.issue("server", "localhost", {"DNS:localhost"}, &cert, &key) &&
             fx::read_file(ca.ca_cert(), &ca_pem);
        // A broker started as root reads its files as the user "mosquitto".
        fx::sh("chmod 755 '" + dir.path() + "' && chmod 644 '" + dir.path() + "'/*");
    }
};

// mosquitto on 127.0.0.1 with a TLS 1.2 listener (test CA) and a password file.
class TlsBroker {
public:
    ~TlsBroker() { kill_hard(); }
    // users: pairs of user name and password.
    bool start(const std::vector<std::pair<std::string, std::string>> &users)
    {
        Pki &pki = Pki::get();
        if (!pki.ok)
            return false;
        if (port_ == 0)
            port_ = fx::free_tcp_port();
        std::string pw = dir_ / "passwd";
        fx::write_file(pw, "");
        for (auto &u : users) {
            if (fx::sh("mosquitto_passwd -b '" + pw + "' '" + u.first + "' '" + u.second + "' >/dev/null 2>&1") != 0)
                return false;
        }
        fx::sh("chmod 777 '" + dir_.path() + "' && chmod 644 '" + pw + "'");
        conf_ = dir_ / "mosquitto.conf";
        fx::write_file(conf_, "listener " + std::to_string(port_) + " 127.0.0.1\n" + "cafile " + pki.ca.ca_cert() +
                                  "\ncertfile " + pki.cert + "\nkeyfile " + pki.key +
                                  "\ntls_version tlsv1.2\nallow_anonymous false\npassword_file " + pw +
                                  "\npersistence false\nlog_type all\nlog_dest file " + (dir_ / "mosquitto.log") + "\n");
        return restart();
    }
    bool restart()
    {
        const char *argv[] = {"mosquitto", "-c", conf_.c_str(), nullptr};
        if (posix_spawnp(&pid_, "mosquitto", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
            pid_ = -1;
            return false;
        }
        return fx::wait_tcp_port(port_, 5000);
    }
    void kill_hard()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    std::string log() const
    {
        std::string s;
        fx::read_file(dir_ / "mosquitto.log", &s);
        return s;
    }
    // A mosquitto client command line (mosquitto_pub / mosquitto_sub) over this listener.
    std::string client(const std::string &tool, const std::string &user, const std::string &pass) const
    {
        return tool + " -h localhost -p " + std::to_string(port_) + " --cafile " + Pki::get().ca.ca_cert() +
               " -u '" + user + "' -P '" + pass + "'";
    }

private:
    fx::TempDir dir_;
    std::string conf_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace mqt

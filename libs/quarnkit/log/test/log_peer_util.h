// Test helpers of the log-server client and the device registration: Python peers started as
// child processes, their event files, a capture of standard output and error, and a faster pace
// for the client's pauses.
#pragma once

#include "quarn_log.h"
#include "quarn_log_client.h"
#include "test_fixtures.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace h2 {

// Pauses of the client run at this pace: long waits (5 s and more) become 20 ms, the others a
// tenth. While parked every pause lasts an hour, so the client's threads sit still at the end.
inline std::atomic<bool> &parked()
{
    static std::atomic<bool> p{false};
    return p;
}
inline void fast_sleep(unsigned ms)
{
    if (parked().load()) {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return;
    }
    unsigned scaled = ms >= 5000 ? 20 : ms / 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(scaled));
}

inline bool wait_until(const std::function<bool()> &pred, int timeout_ms = 15000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

// Certificates for the TLS peers, made once per test binary: the test CA's server certificate for
// localhost and 127.0.0.1; with the refused ones also the same names from another CA and one of
// the test CA for another name.
struct Certs {
    fx::TempDir dir;
    fx::TestCA ca, other;
    std::string cert, key;
    std::string other_cert, other_key;
    std::string misnamed_cert, misnamed_key;
};
inline void make_certs(Certs &c, bool refused_too)
{
    mkdir((c.dir / "ca").c_str(), 0700);
    ASSERT_TRUE(c.ca.create(c.dir / "ca"));
    ASSERT_TRUE(c.ca.issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, &c.cert, &c.key));
    if (!refused_too)
        return;
    mkdir((c.dir / "other").c_str(), 0700);
    ASSERT_TRUE(c.other.create(c.dir / "other", "Other CA"));
    ASSERT_TRUE(c.other.issue("server", "localhost", {"DNS:localhost", "IP:127.0.0.1"}, &c.other_cert, &c.other_key));
    ASSERT_TRUE(c.ca.issue("misnamed", "elsewhere.test", {"DNS:elsewhere.test"}, &c.misnamed_cert, &c.misnamed_key));
}

// Standard output and error go to a file while the capture lives.
class Capture {
public:
    explicit Capture(const std::string &path) : path_(path)
    {
        fflush(nullptr);
        out_ = dup(1);
        err_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    ~Capture() { restore(); }
    void restore()
    {
        if (out_ < 0)
            return;
        fflush(nullptr);
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
        out_ = err_ = -1;
    }
    std::string text() const
    {
        fflush(nullptr);
        std::string t;
        fx::read_file(path_, &t);
        return t;
    }

private:
    std::string path_;
    int out_ = -1, err_ = -1;
};

// A Python peer: started with its arguments, killed on destruction.
class PyPeer {
public:
    ~PyPeer() { stop(); }
    bool start(const std::string &script, std::vector<std::string> args, const std::string &ports_file)
    {
        unlink(ports_file.c_str());
        std::vector<std::string> argv = {fx::python(), fx::source_dir() + "/libs/quarnkit/log/test/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> cargv;
        for (std::string &a : argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        if (posix_spawn(&pid_, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) {
            pid_ = -1;
            return false;
        }
        std::string text;
        bool ok = wait_until([&] { return fx::read_file(ports_file, &text) && !text.empty(); }, 20000);
        if (!ok)
            return false;
        std::istringstream in(text);
        in >> port_ >> ctl_port_;
        return port_ > 0;
    }
    void stop()
    {
        if (ctl_fd_ >= 0) {
            close(ctl_fd_);
            ctl_fd_ = -1;
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }

    // One control command of the log-server peer; its answer ("ok" or "err ...").
    std::string control(const std::string &line)
    {
        if (ctl_fd_ < 0) {
            ctl_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons((uint16_t)ctl_port_);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(ctl_fd_, (sockaddr *)&a, sizeof(a)) != 0) {
                close(ctl_fd_);
                ctl_fd_ = -1;
                return "err connect";
            }
        }
        std::string msg = line + "\n";
        if (write(ctl_fd_, msg.data(), msg.size()) != (ssize_t)msg.size())
            return "err write";
        std::string answer;
        char c;
        while (read(ctl_fd_, &c, 1) == 1 && c != '\n')
            answer += c;
        return answer;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0, ctl_port_ = 0, ctl_fd_ = -1;
};

// The events a peer wrote, one JSON object per line.
class Events {
public:
    explicit Events(const std::string &path) : path_(path) {}
    std::vector<cJSON *> load() const
    {
        std::vector<cJSON *> out;
        std::string text;
        if (!fx::read_file(path_, &text))
            return out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line))
            if (cJSON *j = cJSON_Parse(line.c_str()))
                out.push_back(j);
        return out;
    }
    static void free_all(std::vector<cJSON *> &v)
    {
        for (cJSON *j : v)
            cJSON_Delete(j);
        v.clear();
    }
    // Events of kind ev: their integer member field ("" gives 1 per event).
    std::vector<long long> values(const std::string &ev, const std::string &field = "") const
    {
        std::vector<cJSON *> all = load();
        std::vector<long long> out;
        for (cJSON *j : all) {
            cJSON *e = cJSON_GetObjectItem(j, "ev");
            if (!cJSON_IsString(e) || ev != e->valuestring)
                continue;
            if (field.empty()) {
                out.push_back(1);
                continue;
            }
            cJSON *f = cJSON_GetObjectItem(j, field.c_str());
            out.push_back(cJSON_IsNumber(f) ? (long long)f->valuedouble : cJSON_IsTrue(f) ? 1 : 0);
        }
        free_all(all);
        return out;
    }
    size_t count(const std::string &ev) const { return values(ev).size(); }
    std::string data() const
    {
        std::string d;
        fx::read_file(path_ + ".data", &d);
        return d;
    }

private:
    std::string path_;
};

// A reader of the client running on a thread of the test while it lives.
class ReaderThread {
public:
    ReaderThread()
        : t_([this] {
              while (!stop_.load())
                  if (quarn_tcp_read_once(20) < 0)
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
          })
    {
    }
    ~ReaderThread()
    {
        stop_ = true;
        t_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};

// The client's state for a test against a log-server peer: nothing left from before, the CA file,
// registration to a closed port on loopback, fast pauses and the MAC.
inline void reset_client(const std::string &ca_file, const char *mac)
{
    quarn_log_client_reset();
    quarn_client_settings_reset();
    quarn_set_ca_file(ca_file.c_str());
    quarn_set_register_server("127.0.0.1", fx::free_tcp_port());
    quarn_client_set_sleep(fast_sleep);
    snprintf(quarn_mac_text, sizeof(quarn_mac_text), "%s", mac);
}

// One connect of the client, then a wait until the peer has taken the connection as its current
// one (its side of the handshake done); starts the reader thread unless one runs.
inline void connect_once(const Events &ev, std::unique_ptr<ReaderThread> &reader)
{
    size_t opened = ev.count("open");
    ASSERT_EQ(QUARN_CONNECT_OK, quarn_tcp_connect_once());
    ASSERT_TRUE(wait_until([&] { return ev.count("open") == opened + 1; }));
    if (!reader)
        reader.reset(new ReaderThread);
}

} // namespace h2

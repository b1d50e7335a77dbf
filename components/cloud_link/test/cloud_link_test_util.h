// Helpers of the cloud link tests: log capture, the cloud settings file, a loopback listener and
// an openssl s_server run as a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "kora_cloud_cfg.h"
#include "pal_log.h"
#include "test_fixtures.h"

namespace clt {

// Every log line of the gateway layer from construction on (level: trace).
class LogCapture {
public:
    LogCapture() {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_TRACE);
        clear();
        pal_log_add_output("clt_capture", on_line);
    }
    ~LogCapture() { pal_log_remove_output("clt_capture"); }
    static void clear() {
        std::lock_guard<std::mutex> g(mutex());
        lines().clear();
    }
    static bool contains(const std::string &text) {
        std::lock_guard<std::mutex> g(mutex());
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    static int count(const std::string &text) {
        std::lock_guard<std::mutex> g(mutex());
        int n = 0;
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos) n++;
        return n;
    }
    static std::string all() {
        std::lock_guard<std::mutex> g(mutex());
        std::string s;
        for (const std::string &l : lines()) s += l;
        return s;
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

// Writes the cloud settings file under the root in force and makes the next read load it.
inline bool write_cloud_cfg(const fx::TempRoot &root, const std::string &json) {
    mkdir(root.at("/appconfigs").c_str(), 0755);
    bool ok = fx::write_file(root.at(KORA_CLOUD_CFG_FILE), json);
    kora_cloud_cfg_reset();
    return ok;
}

// A listening TCP socket on 127.0.0.1 (any free port).
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    int accept_one() const { return accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// openssl s_server on 127.0.0.1 and a free port, its output in a file; killed on destruction.
class SServer {
public:
    ~SServer() { stop(); }
    bool start(const std::vector<std::string> &args) {
        port_ = fx::free_tcp_port();
        out_ = dir_ / "s_server.out";
        std::vector<std::string> argv = {"openssl", "s_server", "-tls1_2", "-accept",
                                         "127.0.0.1:" + std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(o, 1);
            dup2(o, 2);
            std::vector<char *> av;
            for (std::string &s : argv) av.push_back(&s[0]);
            av.push_back(nullptr);
            execvp("openssl", av.data());
            _exit(127);
        }
        return pid_ > 0 && fx::wait_tcp_port(port_, 10000);
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int port() const { return port_; }
    std::string output() const {
        std::string s;
        fx::read_file(out_, &s);
        return s;
    }

private:
    fx::TempDir dir_;
    std::string out_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace clt

// Gateways of one home for the netns tests: each a copy of the test binary in a network namespace
// of its own, joined to the hub's bridge by tools/lan_peer/cluster_netns.py. A gateway writes its
// event lines to descriptor 3 and reads the test's command lines on descriptor 4.
#pragma once

#include "base_event.h"
#include "gateway_identity_fixture.h"
#include "gw_kv_db.h"
#include "kora_ws_db_kv.h"
#include "kora_svc_lan.h"
#include "lan_link_fixture.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cgw {

const int kEvents = 3;
const int kCommands = 4;

inline void say(const std::string &line)
{
    std::string l = line + "\n";
    if (write(kEvents, l.data(), l.size()) < 0)
        _exit(9);
}

// The next command line, or "" when none is waiting.
inline std::string next_command()
{
    static std::string part;
    char buf[256];
    ssize_t n;
    while ((n = read(kCommands, buf, sizeof(buf))) > 0)
        part.append(buf, (size_t)n);
    size_t e = part.find('\n');
    if (e == std::string::npos)
        return "";
    std::string line = part.substr(0, e);
    part.erase(0, e + 1);
    return line;
}

// The gateway process's root folder, made on first use.
inline fx::TempRoot &gateway_root()
{
    static fx::TempRoot *root = new fx::TempRoot();
    return *root;
}

// A store step for gateway_base: the key-value store, the record files and the gateway's
// key-value databases under the process's own root.
inline void open_store(void)
{
    fx::TempRoot &root = gateway_root();
    mkdir(root.at("/data").c_str(), 0755);
    mkdir(root.at("/data/kv").c_str(), 0755);
    if (ws_db_init("/data/kv/", nullptr) != 0 || rcd_db_init("/data") != 0 || gw_kv_db_init() != 0)
        _exit(3);
}

// The gateway process's base: once the harness has given the namespace its eth0 and address, the
// log (at level, to out), then store() when given, the clock, events, timers, the pool, the
// gateway's identity and its LAN link.
inline void gateway_base(const char *id, const char *ip, LOG_LEVEL level, LOG_OUTPUT_CB out,
                         void (*store)(void) = nullptr)
{
    for (int i = 0; i < 500; i++) {
        int fd = kora_hal_net_socket_create(1);
        bool ok = fd >= 0 && pal_net_bind_addr(fd, pal_net_str2addr(ip), 0) == 0;
        if (fd >= 0)
            pal_net_close(fd);
        if (ok)
            break;
        pal_system_sleep(20);
    }
    pal_log_create_manage_and_init(level, 4096, out);
    if (store)
        store();
    uni_time_init();
    qx_event_init();
    pal_sw_timer_init();
    gw_thread_pool_init();
    fx::GatewayIdentity ident;
    ident.dev_id = id;
    ident.lpv = "3.5";
    fx::set_gateway_identity(ident);
    fx::set_nw_status(1);
    fx::lan_link_ip() = ip;
    kora_svc_lan_cfg_set(LAN_CFG_LINK, fx::lan_link());
}

// The body of a gateway case: with env set (by Gateway::start) runs fn(name, address), which never
// returns; without it the case is skipped (it is not run by the test itself).
#define CGW_GATEWAY_CASE(env, fn)                                                                     \
    do {                                                                                             \
        const char *v_ = getenv(env);                                                                \
        if (!v_)                                                                                     \
            GTEST_SKIP() << "runs as one of the test's gateway processes";                           \
        std::string s_(v_);                                                                          \
        size_t c_ = s_.find(',');                                                                    \
        fn(s_.substr(0, c_).c_str(), s_.substr(c_ + 1).c_str());                                     \
    } while (0)

inline std::string sh_out(const std::string &cmd)
{
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof(buf), p))
        out += buf;
    if (p)
        pclose(p);
    return out;
}

inline std::string harness() { return fx::python() + " " + fx::source_dir() + "/tools/lan_peer/cluster_netns.py"; }

// The harness's sniffer at the hub's port iface, its lines handed to take() as they are printed,
// until take() answers true or seconds have passed; the lines read, one a line.
inline std::string sniff_until(const std::string &hub, const std::string &iface, int seconds,
                               const std::function<bool(const std::string &)> &take)
{
    std::string cmd = harness() + " sniff " + hub + " " + iface + " " + std::to_string(seconds);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return "";
    }
    setpgid(pid, pid);
    std::string out, part;
    char buf[512];
    ssize_t n;
    bool done = false;
    while (!done && (n = read(p[0], buf, sizeof(buf))) > 0) {
        part.append(buf, (size_t)n);
        size_t e;
        while (!done && (e = part.find('\n')) != std::string::npos) {
            std::string line = part.substr(0, e);
            part.erase(0, e + 1);
            out += line + "\n";
            done = take(line);
        }
    }
    // The sniffer and the namespace entry it runs through are its process group.
    kill(-pid, SIGTERM);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

inline bool wait_for(const std::function<bool()> &f, int seconds)
{
    for (int i = 0; i < seconds * 10; i++) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return f();
}

// Another process holding a TCP port of this namespace on every address, bound and not listening:
// nothing else can listen on it, and a connection to it is refused. It ends with the holder, or
// with the process that made it.
struct PortHolder {
    pid_t pid = -1;
    bool start(uint16_t port)
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            char ok = fd >= 0 && bind(fd, (sockaddr *)&a, sizeof a) == 0 ? '1' : '0';
            if (write(p[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(p[1]);
        char ok = 0;
        bool bound = pid > 0 && read(p[0], &ok, 1) == 1 && ok == '1';
        close(p[0]);
        return bound;
    }
    // Frees the port: the holder, by its pid, ended and reaped.
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~PortHolder() { stop(); }
};

// The hub namespace for the test's life. Its process reads a pipe whose write end only this process
// holds, so it ends with the test, even a killed one.
struct Hub {
    std::string pid;
    int hold = -1;
    Hub()
    {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            return;
        fcntl(p[0], F_SETFD, 0); // the read end goes to the harness and on to the hub
        pid = sh_out(harness() + " hub " + std::to_string(p[0]));
        close(p[0]);
        hold = p[1];
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
    }
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;
    ~Hub()
    {
        if (!pid.empty())
            kill((pid_t)std::stol(pid), SIGKILL);
        if (hold >= 0)
            close(hold);
    }
};

// One gateway process; env names the variable that makes the copy run its gateway case, filter
// that case.
struct Gateway {
    std::string id, ip;
    pid_t pid = -1;
    int fd = -1, cmd = -1;
    std::thread reader;
    std::mutex mu;
    std::vector<std::string> lines;

    void start(const std::string &hub, const char *env, const char *filter)
    {
        int p[2], c[2], go[2]; // events, commands, and the namespace exists once the child wrote
        ASSERT_EQ(0, pipe(p));
        ASSERT_EQ(0, pipe(c));
        ASSERT_EQ(0, pipe(go));
        pid = fork();
        if (pid == 0) {
            close(p[0]);
            close(c[1]);
            close(go[0]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNET) != 0)
                _exit(5);
            dup2(p[1], kEvents);
            dup2(c[0], kCommands);
            fcntl(kCommands, F_SETFL, O_NONBLOCK);
            if (write(go[1], "x", 1) != 1)
                _exit(6);
            close(go[1]);
            std::string v = id + "," + ip;
            setenv(env, v.c_str(), 1);
            char self[4096];
            ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
            self[n > 0 ? n : 0] = 0;
            std::string f = std::string("--gtest_filter=") + filter;
            execl(self, self, f.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(p[1]);
        close(c[0]);
        close(go[1]);
        char x;
        ASSERT_EQ(1, read(go[0], &x, 1));
        close(go[0]);
        fd = p[0];
        cmd = c[1];
        std::string out = sh_out(harness() + " join " + hub + " " + std::to_string(pid) + " " + id + " " + ip + " 2>&1");
        ASSERT_EQ("", out) << "join " << id;
        reader = std::thread([this] {
            std::string part;
            char buf[512];
            ssize_t n;
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
                part.append(buf, (size_t)n);
                size_t e;
                while ((e = part.find('\n')) != std::string::npos) {
                    std::lock_guard<std::mutex> l(mu);
                    fprintf(stderr, "gateway %s: %s\n", id.c_str(), part.substr(0, e).c_str());
                    lines.push_back(part.substr(0, e));
                    part.erase(0, e + 1);
                }
            }
        });
    }
    void send(const std::string &line)
    {
        std::string l = line + "\n";
        ASSERT_EQ((ssize_t)l.size(), write(cmd, l.data(), l.size()));
    }
    void kill_hard()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (reader.joinable())
            reader.join();
        if (fd >= 0)
            close(fd);
        if (cmd >= 0)
            close(cmd);
        fd = cmd = -1;
    }
    std::string last(const std::string &prefix)
    {
        std::lock_guard<std::mutex> l(mu);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return *it;
        return "";
    }
    // The lines that start with prefix, in order.
    std::vector<std::string> all(const std::string &prefix)
    {
        std::lock_guard<std::mutex> l(mu);
        std::vector<std::string> out;
        for (auto &x : lines)
            if (x.rfind(prefix, 0) == 0)
                out.push_back(x);
        return out;
    }
    bool saw(const std::string &s)
    {
        std::lock_guard<std::mutex> l(mu);
        for (auto &x : lines)
            if (x.find(s) != std::string::npos)
                return true;
        return false;
    }
    void forget()
    {
        std::lock_guard<std::mutex> l(mu);
        lines.clear();
    }
    ~Gateway() { kill_hard(); }
};

} // namespace cgw

// The built master as a test peer: a root of its own, a real broker on 1883 (the test runs in a
// network namespace of its own), the process started in a process group of its own.
#pragma once

#include "pkl_root.h"
#include "test_fixtures.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mt {

// Whether a thread of the process has the name.
inline bool has_thread(pid_t pid, const std::string &name)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    bool found = false;
    for (struct dirent *e; d && !found && (e = readdir(d));) {
        if (e->d_name[0] == '.')
            continue;
        std::string comm;
        if (fx::read_file("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/comm", &comm))
            found = comm.substr(0, comm.find('\n')) == name;
    }
    if (d)
        closedir(d);
    return found;
}

inline bool wait_for(const std::function<bool()> &cond, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class MasterProcess : public ::testing::Test {
protected:
    fx::Broker broker;
    fx::TempDir root;
    pid_t pid = -1;
    // When set, the master runs in a mount namespace of its own with this file bound over
    // /etc/resolv.conf (its name server); the machine's own file is never touched.
    std::string resolv_conf;
    // Variables added to the master's environment (sanitizer options; the product reads none).
    std::vector<std::pair<std::string, std::string>> child_env;

    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        ASSERT_TRUE(broker.start(1883));
        mkdir(at("/appconfigs").c_str(), 0755);
        fx::write_file(at("/appconfigs/netcheck.json"),
                       "{\"ping_targets\":[\"127.0.0.1\"],\"ntp_host\":\"ntp.test.invalid\"}");
    }
    void TearDown() override
    {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pkl_root_set("");
    }
    std::string at(const std::string &logical) const { return root.path() + logical; }
    std::string read(const std::string &logical) const
    {
        std::string s;
        fx::read_file(at(logical), &s);
        return s;
    }
    bool exists(const std::string &logical) const { return access(at(logical).c_str(), F_OK) == 0; }

    // Starts the master in a process group of its own, its early output in a file of the root.
    void start()
    {
        std::string bin = fx::binary_dir() + "/master";
        ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            int fd = open((root.path() + "/master.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            if (!resolv_conf.empty() &&
                (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)) {
                dprintf(2, "resolv.conf bind mount: %s\n", strerror(errno));
                _exit(126);
            }
            setenv("PANEL_ROOT", root.path().c_str(), 1);
            for (const auto &kv : child_env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            execl(bin.c_str(), "master", (char *)nullptr);
            _exit(127);
        }
    }
    // Started when the cloud adapter has come up.
    bool ready()
    {
        return wait_for([&] { return read("/tmp/kora.log").find("pro init over") != std::string::npos; },
                        30000);
    }
    // One event of the panel's key (1 pressed, 0 released, 2 held) on the root's input device.
    void key(int value)
    {
        int fd = open(at("/dev/input/event1").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct input_event ev = {};
        ev.type = EV_KEY;
        ev.code = KEY_POWER;
        ev.value = value;
        ASSERT_EQ(write(fd, &ev, sizeof(ev)), (ssize_t)sizeof(ev));
        close(fd);
    }
    // Waits for the master's end; its wait status, or -1 when it is still running.
    int wait_end(int ms)
    {
        int st = 0;
        bool ended = wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms);
        if (!ended)
            return -1;
        pid = -1;
        return st;
    }
};

} // namespace mt

// Helpers of the installer tests: the Python test peer, hex texts and a board-like root with a
// registered "dc_cfg".
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_fixtures.h"

namespace it {

inline std::string peer_script()
{
    return fx::source_dir() + "/projects/master/src/installer/test/installer_peer.py";
}

// Single-quoted for the shell.
inline std::string q(const std::string &s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs "/bin/sh -c cmd" and collects its standard output through a raw pipe. No stdio stream is
// used: the product's log lines flush every stream and would wait on the lock of one being read.
// Returns the exit code, -1 when it could not run.
inline int run(const std::string &cmd, std::string *out = nullptr)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        text.append(buf, (size_t)n);
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    if (out)
        *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::vector<std::string> split_lines(const std::string &out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        if (end > start)
            lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs the peer to its end; its standard output lines.
inline std::vector<std::string> peer(const std::string &args)
{
    std::string out;
    int rc = run(fx::python() + " " + peer_script() + " " + args, &out);
    EXPECT_EQ(rc, 0) << "peer " << args;
    return split_lines(out);
}

// A peer running in the background whose lines are read one at a time.
class BgPeer {
public:
    explicit BgPeer(const std::string &args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::string cmd = "exec " + fx::python() + " " + peer_script() + " " + args;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawn(&pid_, "/bin/sh", &fa, nullptr, (char *const *)argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~BgPeer()
    {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR)
                ;
        }
    }
    BgPeer(const BgPeer &) = delete;
    BgPeer &operator=(const BgPeer &) = delete;
    // The next line without its newline; "EOF" when the peer ended.
    std::string line()
    {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string s = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return s;
            }
            char chunk[4096];
            ssize_t n = fd_ >= 0 ? read(fd_, chunk, sizeof(chunk)) : 0;
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return "EOF";
            buf_.append(chunk, (size_t)n);
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buf_;
};

// Polls cond every 10 ms until it holds or timeout_ms passed; its last value.
template <typename F>
bool eventually(F cond, int timeout_ms = 5000)
{
    for (int waited = 0; !cond(); waited += 10) {
        if (waited >= timeout_ms)
            return false;
        usleep(10000);
    }
    return true;
}

inline std::string hex(const uint8_t *p, size_t n)
{
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// A hex text written with blanks for reading ("aa 55 12 00") as the peer prints it ("aa551200").
inline std::string compact(const std::string &spaced)
{
    std::string s;
    for (char c : spaced)
        if (c != ' ')
            s += c;
    return s;
}

inline std::vector<uint8_t> unhex(const std::string &spaced)
{
    std::string h = compact(spaced);
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

} // namespace it

#include "zb_fake_host.h"

#include "test_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

std::string zb_hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

std::vector<uint8_t> zb_unhex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    return v;
}

bool ZbFakeHost::start()
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC))
        return false;
    std::string script = fx::source_dir() + "/tools/zb_fake_host/zb_fake_host.py";
    std::string py = fx::python();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        execl(py.c_str(), py.c_str(), script.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    std::string first = read_line(10000);
    if (first.rfind("PORT ", 0) != 0)
        return false;
    port_ = (uint16_t)std::stoul(first.substr(5));
    return true;
}

void ZbFakeHost::stop()
{
    if (pid_ <= 0)
        return;
    if (write(in_, "quit\n", 5) < 0) {
    }
    close(in_);
    int st = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++)
        usleep(10000);
    if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
    close(out_);
    pid_ = -1;
}

// The next line that is not a received datagram (those are queued).
std::string ZbFakeHost::read_line(int timeout_ms, bool stop_on_recv)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (line.rfind("RECV ", 0) == 0) {
                recvd_.push_back(zb_unhex(line.substr(5)));
                if (stop_on_recv)
                    return "";
                continue;
            }
            return line;
        }
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        struct pollfd p = {out_, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return "";
        char b[4096];
        ssize_t n = read(out_, b, sizeof b);
        if (n <= 0)
            return "";
        buf_.append(b, (size_t)n);
    }
}

bool ZbFakeHost::command(const std::string &line)
{
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != (ssize_t)l.size())
        return false;
    for (;;) {
        std::string r = read_line(5000);
        if (r.rfind("DROP", 0) == 0)
            continue;
        return r == "ok";
    }
}

bool ZbFakeHost::send(uint32_t id, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> b = {(uint8_t)id, (uint8_t)(id >> 8), (uint8_t)(id >> 16), (uint8_t)(id >> 24)};
    b.insert(b.end(), payload.begin(), payload.end());
    return command("send " + zb_hex(b));
}

bool ZbFakeHost::send_raw(const std::vector<uint8_t> &bytes) { return command("sendraw " + zb_hex(bytes)); }

std::vector<uint8_t> ZbFakeHost::recv(int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (recvd_.empty()) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return {};
        std::string l = read_line(left, true);
        if (l.empty() && recvd_.empty())
            return {};
    }
    std::vector<uint8_t> v = recvd_.front();
    recvd_.pop_front();
    return v;
}

void ZbFakeHost::drain()
{
    while (!recv(50).empty()) {
    }
}

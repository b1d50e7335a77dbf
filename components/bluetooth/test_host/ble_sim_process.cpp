/*
 * Runs a Python script as a child process and talks to it over two pipes: control lines go to its
 * standard input and answers come back on its standard output. A successful start() has to come
 * first, as it sets up the pipes and learns the pty path from the child's first line. The log
 * readers use a file in the temporary directory instead of the pipes, so they also work after
 * stop().
 */
#include "ble_sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

bool BleSimProcess::start(const std::string &link, const std::string &version)
{
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) || pipe2(from_child, O_CLOEXEC))
        return false;
    std::string script = fx::source_dir() + "/tools/ble_ncp_sim/ble_ncp_sim.py";
    std::string log = dir_ / "sim.log";
    std::string py = fx::python();
    std::vector<std::string> args = {py, script, "--log", log};
    if (!link.empty())
        args.insert(args.end(), {"--link", link});
    if (!version.empty())
        args.insert(args.end(), {"--version", version});
    pid_ = fork();
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive execv while the
        // original pipe ends close.
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(py.c_str(), argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // Waiting for the "PTY " line also makes sure the child is up before a test uses the path.
    std::string first = read_line(10000);
    if (first.rfind("PTY ", 0) != 0)
        return false;
    pty_ = first.substr(4);
    return true;
}

void BleSimProcess::stop()
{
    if (pid_ <= 0)
        return;
    if (write(in_, "quit\n", 5) < 0) {
    }
    close(in_);
    int st = 0;
    // Polls for up to about 2 s (200 times 10 ms). Once the child is reaped here, the next waitpid
    // returns -1, not 0, so the kill is skipped.
    for (int i = 0; i < 200 && waitpid(pid_, &st, WNOHANG) == 0; i++)
        usleep(10000);
    if (waitpid(pid_, &st, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
    }
    close(out_);
    pid_ = -1;
}

// Bytes after the newline stay in buf_ for the next call. The timeout restarts with each poll, and
// an empty string stands for timeout, end of file or an empty line.
std::string BleSimProcess::read_line(int timeout_ms)
{
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        struct pollfd p = {out_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return "";
        char b[256];
        ssize_t n = read(out_, b, sizeof(b));
        if (n <= 0)
            return "";
        buf_.append(b, (size_t)n);
    }
}

bool BleSimProcess::command(const std::string &line)
{
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != (ssize_t)l.size())
        return false;
    return read_line(5000) == "ok";
}

std::vector<std::string> BleSimProcess::log() const
{
    std::string text;
    fx::read_file(dir_ / "sim.log", &text);
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        size_t sp = line.find(' ');
        // Drops everything up to the first space, so "12.5 rx 01" becomes "rx 01".
        lines.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
        pos = nl + 1;
    }
    return lines;
}

std::vector<std::string> BleSimProcess::received() const
{
    std::vector<std::string> out;
    for (const std::string &l : log())
        if (l.rfind("rx ", 0) == 0 && l.rfind("rx junk", 0) != 0)
            out.push_back(l.substr(3));
    return out;
}

// A pair of linked pseudo-terminals made by socat: bytes written to one come out of the other.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

// Owns the socat child and its log file. The two paths work only while the object lives, since its
// destructor ends socat.
class SocatPty {
public:
    // Starts "socat -d -d pty,raw,echo=0 pty,raw,echo=0" and reads the two slave paths it announces.
    bool start()
    {
        char tmpl[] = "/tmp/socat_pty_XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            return false;
        log_ = tmpl;
        pid_ = fork();
        if (pid_ == 0) {
            // With -d -d socat announces its terminals on standard error, which is sent to the log
            // file here.
            dup2(fd, 2);
            close(fd);
            execlp("socat", "socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", (char *)nullptr);
            // _exit skips the exit handlers and buffered output copied from the test process. If
            // socat cannot be run, no path appears and start() gives up.
            _exit(127);
        }
        close(fd);
        if (pid_ < 0)
            return false;
        // Waits about 5 seconds at most, 500 rounds of 10 ms. Each round reads the log from the
        // top, so paths from an earlier, incomplete round are cleared first.
        for (int i = 0; i < 500 && (a_.empty() || b_.empty()); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            a_.clear();
            b_.clear();
            FILE *f = fopen(log_.c_str(), "r");
            if (!f)
                continue;
            char line[512];
            while (fgets(line, sizeof(line), f)) {
                const char *p = strstr(line, "PTY is ");
                if (!p)
                    continue;
                // "PTY is " has 7 characters; the first path found becomes a_, the next b_.
                std::string path(p + 7);
                while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
                    path.pop_back();
                (a_.empty() ? a_ : b_) = path;
            }
            fclose(f);
        }
        return !a_.empty() && !b_.empty();
    }
    ~SocatPty()
    {
        // The check matters: kill with pid -1 would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!log_.empty())
            unlink(log_.c_str());
    }
    const std::string &a() const { return a_; }
    const std::string &b() const { return b_; }

private:
    pid_t pid_ = -1;
    std::string log_, a_, b_;
};

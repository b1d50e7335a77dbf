// The simulated lock of tools/ncp_sim (lock_sim.py) as a child process of a test, one frame a line.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// A simulator script of tools/ncp_sim in line mode as a child process: a line in, its answer
// lines up to "." out. with_path: the simulator folder goes on PYTHONPATH for the script's imports.
class SimLineProcess {
public:
    SimLineProcess(const char *script_name, const std::vector<std::string> &args, bool with_path)
    {
        const char *src = getenv("PANEL_SOURCE_DIR");
        const char *py = getenv("PANEL_PYTHON");
        if (!src)
            return;
        std::string dir = std::string(src) + "/tools/ncp_sim";
        std::string script = dir + "/" + script_name;
        int in[2], out[2];
        if (pipe(in) || pipe(out))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            if (with_path)
                setenv("PYTHONPATH", dir.c_str(), 1);
            std::vector<std::string> a = {py && *py ? py : "python3", script};
            a.insert(a.end(), args.begin(), args.end());
            std::vector<char *> av;
            for (std::string &s : a)
                av.push_back(&s[0]);
            av.push_back(nullptr);
            execvp(av[0], av.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~SimLineProcess()
    {
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    SimLineProcess(const SimLineProcess &) = delete;
    SimLineProcess &operator=(const SimLineProcess &) = delete;
    bool ok() const { return to_ && from_; }
    // One line to the script; its answer lines up to "." (all it wrote when it ended first).
    std::vector<std::string> say_lines(const std::string &line)
    {
        fprintf(to_, "%s\n", line.c_str());
        fflush(to_);
        std::vector<std::string> got;
        char buf[4096];
        while (fgets(buf, sizeof buf, from_)) {
            std::string l(buf);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            if (l == ".")
                return got;
            got.push_back(l);
        }
        ended_ = true;
        return got;
    }
    // The script ended (its output closed) during a say_lines.
    bool ended() const { return ended_; }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
    bool ended_ = false;
};

// The simulated lock of tools/ncp_sim as a child process: gateway frames in, its answers out.
class SimLock : public SimLineProcess {
public:
    explicit SimLock(const std::vector<std::string> &args) : SimLineProcess("lock_sim.py", args, false) {}
    // One line to the lock; its answer lines up to ".".
    std::vector<std::string> say(const std::string &line) { return say_lines(line); }
};

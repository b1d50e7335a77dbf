// The simulated lock of tools/ncp_sim (lock_sim.py) as a child process of a test, one frame a line.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// The simulated lock of tools/ncp_sim as a child process: gateway frames in, its answers out.
class SimLock {
public:
    explicit SimLock(const std::vector<std::string> &args)
    {
        const char *src = getenv("PANEL_SOURCE_DIR");
        const char *py = getenv("PANEL_PYTHON");
        if (!src)
            return;
        std::string script = std::string(src) + "/tools/ncp_sim/lock_sim.py";
        int in[2], out[2];
        if (pipe(in) || pipe(out))
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<std::string> a = {py ? py : "python3", script};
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
    ~SimLock()
    {
        if (to_)
            fclose(to_);
        if (from_)
            fclose(from_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return to_ && from_; }
    // One line to the lock; its answer lines up to ".".
    std::vector<std::string> say(const std::string &line)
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
                break;
            got.push_back(l);
        }
        return got;
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

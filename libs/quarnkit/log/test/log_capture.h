// Keeps the test's standard output and error while the product redirects them.
#pragma once

#include <stdio.h>
#include <unistd.h>

class KeepStdio {
public:
    KeepStdio()
    {
        fflush(nullptr);
        out_ = dup(STDOUT_FILENO);
        err_ = dup(STDERR_FILENO);
    }
    ~KeepStdio() { restore(); }
    void restore()
    {
        if (out_ < 0)
            return;
        fflush(nullptr);
        dup2(out_, STDOUT_FILENO);
        dup2(err_, STDERR_FILENO);
        close(out_);
        close(err_);
        out_ = err_ = -1;
    }

private:
    int out_ = -1, err_ = -1;
};

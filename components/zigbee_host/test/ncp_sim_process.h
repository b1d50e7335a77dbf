// The simulated NCP (tools/ncp_sim) as a child process of a test: its pty, its commands, its log.
#pragma once

#include "test_fixtures.h"

#include <string>
#include <vector>

class NcpSimProcess {
public:
    ~NcpSimProcess() { stop(); }
    // With link, that path is made a symbolic link to the pty (again for each new pty after a
    // "hangup").
    bool start(int baud = 115200, const std::string &link = "");
    void stop();
    // Sends one command line and waits for its "ok".
    bool command(const std::string &line);
    const std::string &pty() const { return pty_; }
    // The log's lines without their time stamps.
    std::vector<std::string> log() const;
    // How many log lines contain text.
    int count(const std::string &text) const;

private:
    std::string read_line(int timeout_ms);
    fx::TempDir dir_;
    std::string pty_;
    int pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

// The simulated Bluetooth NCP (tools/ble_ncp_sim) as a child process of a test.
#pragma once

#include "test_fixtures.h"

#include <string>
#include <vector>

class BleSimProcess {
public:
    ~BleSimProcess() { stop(); }
    // With link, that path is made a symbolic link to the pty.
    bool start(const std::string &link = "", const std::string &version = "");
    void stop();
    // Sends one control line and waits for its "ok".
    bool command(const std::string &line);
    const std::string &pty() const { return pty_; }
    // The log's lines without their time stamps.
    std::vector<std::string> log() const;
    // The packets the host sent ("rx" lines), as upper-case hex with single spaces.
    std::vector<std::string> received() const;

private:
    std::string read_line(int timeout_ms);
    fx::TempDir dir_;
    std::string pty_;
    int pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buf_;
};

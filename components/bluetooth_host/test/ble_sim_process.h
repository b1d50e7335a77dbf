// The simulated Bluetooth NCP (tools/ble_ncp_sim) as a child process of a test.
#pragma once

#include "sim_process.h"

#include <string>
#include <vector>

class BleSimProcess : public fx::SimProcess {
public:
    // With link, that path is made a symbolic link to the pty; version: the firmware it reports;
    // state: a folder that keeps the NCP's network and devices across restarts.
    bool start(const std::string &link = "", const std::string &version = "", const std::string &state = "");
    // The packets the host sent ("rx" lines), as upper-case hex with single spaces.
    std::vector<std::string> received() const;
};

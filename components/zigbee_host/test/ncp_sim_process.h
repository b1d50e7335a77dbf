// The simulated NCP (tools/ncp_sim) as a child process of a test: its pty, its commands, its log.
#pragma once

#include "sim_process.h"

#include <string>
#include <vector>

class NcpSimProcess : public fx::SimProcess {
public:
    // With link, that path is made a symbolic link to the pty (again for each new pty after a
    // "hangup").
    bool start(int baud = 115200, const std::string &link = "");
};

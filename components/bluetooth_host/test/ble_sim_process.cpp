#include "ble_sim_process.h"

bool BleSimProcess::start(const std::string &link, const std::string &version, const std::string &state)
{
    std::vector<std::string> args;
    if (!link.empty())
        args.insert(args.end(), {"--link", link});
    if (!version.empty())
        args.insert(args.end(), {"--version", version});
    if (!state.empty())
        args.insert(args.end(), {"--state", state});
    return fx::SimProcess::start("tools/ble_ncp_sim/ble_ncp_sim.py", args);
}

std::vector<std::string> BleSimProcess::received() const
{
    std::vector<std::string> out;
    for (const std::string &l : log())
        if (l.rfind("rx ", 0) == 0 && l.rfind("rx junk", 0) != 0)
            out.push_back(l.substr(3));
    return out;
}

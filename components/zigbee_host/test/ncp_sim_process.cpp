/*
 * Starts the NCP simulator script with its baud rate and, when given, a link path.
 */
#include "ncp_sim_process.h"

bool NcpSimProcess::start(int baud, const std::string &link)
{
    std::vector<std::string> args = {"--baud", std::to_string(baud)};
    if (!link.empty())
        args.insert(args.end(), {"--link", link});
    return fx::SimProcess::start("tools/ncp_sim/ncp_sim.py", args);
}

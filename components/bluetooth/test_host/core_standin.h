// Stand-in for the host task and the mesh host: each call appends its name.
#pragma once

#include "ble_host_core_calls.h"

#include <string>
#include <vector>

extern std::vector<std::string> g_core_calls;

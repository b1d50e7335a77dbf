// Stand-in for the host task and the mesh host above the link: each call appends its name; the
// states the link reads are settable.
#pragma once

#include "ble_host_core_calls.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

extern std::vector<std::string> g_core_calls;
extern std::mutex g_core_mu;
extern std::atomic<int> g_get_cmd;       // cmd_host_state_is_get_cmd
extern std::atomic<int> g_slave;         // cmd_host_is_slave_mode
extern std::atomic<int> g_report;        // cmd_host_event_report_enabled
extern std::atomic<int> g_net_count;     // kora_ble_mesh_host_network_count
extern std::atomic<int> g_mesh_scan;     // kora_ble_mesh_host_scan_state_get
extern std::atomic<int> g_cfg_pending;   // cmd_host_cfg_req_pending_get
extern std::atomic<uint32_t> g_cfg_since;
std::vector<std::string> core_calls();
void core_reset();

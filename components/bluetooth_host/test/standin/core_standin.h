// Stand-in for the host task and the mesh host above the link: each call appends its name; the
// states the link reads are settable.
#pragma once

#include "ble_host_core_calls.h"
#include "kora_ble_host_hooks.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

extern std::vector<std::string> g_core_calls;
extern std::mutex g_core_mu;
extern std::atomic<int> g_get_cmd;       // cmd_host_state_is_get_cmd
extern std::atomic<int> g_slave;         // cmd_host_is_slave_mode
extern std::atomic<int> g_report;        // cmd_host_event_report_enabled
extern std::atomic<int> g_net_count;     // the hooks' mesh_network_count
extern std::atomic<int> g_mesh_scan;     // the hooks' mesh_scan_state_get
extern std::atomic<int> g_cfg_pending;   // cmd_host_cfg_req_pending_get
extern std::atomic<uint32_t> g_cfg_since;
std::vector<std::string> core_calls();
void core_reset();
// Installs the stand-in's mesh slots in the NCP host's hooks table, with the gateway slots of extra
// (null: those given last, none at first). Done before the tests run and by core_reset.
void core_hooks_install(const KORA_BLE_HOST_HOOKS_S *extra);
// The gateway slots given last (all empty when none were).
KORA_BLE_HOST_HOOKS_S core_hooks_extra(void);

// Stand-in for the host task and the mesh host above the link: records what the link asks of them.
#include "core_standin.h"

#include "kora_ble_mid.h"

std::vector<std::string> g_core_calls;

int api_impl_host_init(const char *) { g_core_calls.push_back("host_init"); return 0; }
void cmd_host_event_report_enable(void) { g_core_calls.push_back("event_report_enable"); }
int cmd_host_ncp_reset_request(int req) { g_core_calls.push_back("reset_request"); return req; }
void cmd_host_ncp_upgrade_enter(void) { g_core_calls.push_back("upgrade_enter"); }
int cmd_host_state_is_get_cmd(void) { return 1; }
int kora_ble_mesh_host_save_iv_seq(void) { g_core_calls.push_back("save_iv_seq"); return 0; }
void kora_ble_mesh_host_stack_reset_notify(void) { g_core_calls.push_back("stack_reset_notify"); }
void kora_ble_mesh_host_local_key_reset(void) { g_core_calls.push_back("local_key_reset"); }

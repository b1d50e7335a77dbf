// The engineering LAN agent's hooks: the process callback of the installer's engineering work.
#pragma once

typedef int (*ENGR_GW_PROCESS_CB)(int status);

// Keeps the callback (null clears it). 0.
int engr_gw_process_cb_register(ENGR_GW_PROCESS_CB cb);
ENGR_GW_PROCESS_CB engr_gw_process_cb_get(void);
// Calls the process callback with the status when one is kept. 0.
int engr_gw_process_status_notify(int status);

// Notices to every tool: 243 a sub-device bound, 228 one unbound, 227 the gateway is reset.
// -2 for a null argument; else the result of engr_lan_data_report_cb.
int engr_lan_sub_dev_bind_report(const char *cid, const char *pid);
int engr_lan_sub_dev_unbind_report(const char *cid);
int engr_lan_gw_reset_report(void);

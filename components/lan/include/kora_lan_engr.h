// The engineering LAN agent's hooks: the process callback of the installer's engineering work.
#pragma once

typedef int (*ENGR_GW_PROCESS_CB)(int status);

// Keeps the callback (null clears it). 0.
int engr_gw_process_cb_register(ENGR_GW_PROCESS_CB cb);
ENGR_GW_PROCESS_CB engr_gw_process_cb_get(void);

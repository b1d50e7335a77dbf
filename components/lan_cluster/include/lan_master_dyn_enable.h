// The master enable flag: the cloud (protocol 55, "gw_lan_master") or the application may forbid
// this gateway to stand for master. The flag lives in the encrypted common database as
// "lan_master_enable" (present: disabled); a change is published as "gw.lanmst.enable" (int*,
// 1 enabled) and suspends or resumes the election.
#pragma once

#define LAN_MASTER_ENABLE_ITEM "lan_master_enable"
#define LAN_MASTER_ENABLE_EVENT "gw.lanmst.enable"

// The election's suspend operation (1 suspend, 0 resume; a value already in force is ignored).
typedef void (*LAN_MASTER_SUSPEND_CB)(int suspend);
void lan_master_dyn_enable_reg_suspend_cb(LAN_MASTER_SUSPEND_CB cb);

// Registers the cloud handler, then applies the stored flag. 0.
int lan_master_dyn_enable_module_init(void);
void lan_master_dyn_enable_set(int enable);
// The cloud handler (the message with its "data"): 0.
int lan_master_dyn_enable_ng_cb(struct cJSON *msg);
// 1 unless the stored flag disables the master role.
int lan_master_dyn_enable_get(void);

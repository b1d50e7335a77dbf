// Settings of network configuration from "/appconfigs/netcfg.json" (read once, defaults without
// the file): the EZ password key the phone app shares. Never logged.
#pragma once

#define NETCFG_CFG_FILE "/appconfigs/netcfg.json"
#define NETCFG_EZ_KEY_DEF "k7q2w9e4r1t8y5u3"
#define NETCFG_KEY_TEXT_LEN 16

// The 16-byte EZ key ("ez_key"; a value that is not 16 characters keeps the default).
const char *netcfg_cfg_ez_key(void);
// Reads the file again (tests, a PC run that changed it).
void netcfg_cfg_reload(void);

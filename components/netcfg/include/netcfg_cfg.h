// Settings of network configuration from "/appconfigs/netcfg.json" (read once, defaults without
// the file): the EZ password key and the SoftAP frame-key text the phone app shares (never logged),
// and the address (or the interface whose address) the SoftAP server serves on.
#pragma once

#define NETCFG_CFG_FILE "/appconfigs/netcfg.json"
#define NETCFG_EZ_KEY_DEF "k7q2w9e4r1t8y5u3"
#define NETCFG_AP_KEY_TEXT_DEF "Qn5Lw8Rt2Yp6Vc3M"
#define NETCFG_KEY_TEXT_LEN 16

// The 16-byte EZ key ("ez_key"; a value that is not 16 characters keeps the default).
const char *netcfg_cfg_ez_key(void);
// The 16-character text whose MD5 is the SoftAP frame key ("ap_key_text").
const char *netcfg_cfg_ap_key_text(void);
// "softap_interface": the interface name, "" when not set (the wired interface then).
const char *netcfg_cfg_softap_interface(void);
// "softap_address": the dotted IPv4 address the SoftAP server binds, "" when not set or not an
// IPv4 address; it wins over "softap_interface".
const char *netcfg_cfg_softap_address(void);
// Reads the file again (tests, a PC run that changed it).
void netcfg_cfg_reload(void);

// Zigbee gateway core: the NCP's version and the coordinator's address as the gateway side keeps
// them, the NCP firmware check and the recovery of a zero MAC address, the notices to the host
// (fault replacement, new MAC, safe mode), the reboot request to devices and the devices' SDK and
// MCU version reports.
#pragma once

#include <stdint.h>

// The NCP version text (at most 10 characters): 0, -2 for null, -1 while the host has not told it.
int kora_z3_getZigbeeVer(char *ver);
// Sets the NCP version text (null forgets it); a version is also handed to the NCP ready callback.
void kora_z3_set_zigbee_ver(const char *ver);
// The coordinator's EUI-64 text (dst: at least 33 bytes; "" before the network information).
void kora_z3_get_coo_mac(char *dst);
// Message 0x14 to the host.
int kora_z3_fault_replace_notify(void);
// Message 0x15 with the 16-digit MAC text (in a zeroed 32-byte field); -2 for another text.
int kora_z3_set_ncp_mac(const char *mac);

// 1 when cur_ver is at least valid_ver, compared on the first three dotted numbers; 0 otherwise
// and for texts of fewer than three numbers or of two characters or less.
int kora_z3_coo_ver_check(const char *cur_ver, const char *valid_ver);
// A version that supports writing the MAC address: the MAC-writing flag is set, the host is told
// (0x19) and the MAC address checked (kora_z3_ncp_mac_check); 0. -1 "ncp ver invalid." otherwise.
int kora_z3_coo_ver_verify(const char *cur_ver, const char *valid_ver);
// The MAC-writing flag.
int kora_z3_coo_ver_valid_get(void);
// Once the network is ready: a coordinator address of zeros asks the host for its recovery (0x1A).
void kora_z3_ncp_mac_check(void);

// Speaker notices: the first is told 1 when a device joined by fast join, the second runs after a
// successful NCP update.
typedef struct {
    void (*fast_join)(int joined);
    void (*ncp_update_done)(void);
} z3_speaker_ops;
void kora_z3_RegisterSpeakerCb(const z3_speaker_ops *ops);
// The registered pair (zeroed before).
z3_speaker_ops kora_z3_get_speaker_ops(void);

// Message 0x1027 with the value: the send's result.
int kora_z3_subdev_safemode_set(uint8_t mode);

// Asks devices to reboot with one broadcast frame: ids of 16 hexadecimal digits, 1..8 of them;
// "FFFFFFFFFFFFFFFF" means all devices. Other ids are skipped with a log line. -2 for a bad count
// or when no id is left, else the send's result.
int kora_z3_subdev_reboot(const char *ids[], uint8_t count);

// Handlers of 0x1018 (device SDK version) and 0x101C (device MCU version).
int kora_z3_dev_sdk_ver_handle(const uint8_t *payload, uint32_t len);
int kora_z3_dev_mcu_ver_handle(const uint8_t *payload, uint32_t len);

// Debug-log handler "wifi_rssi": uploads "rssi:%ddBm". -4 while no uploader is registered.
int kora_z3_wifi_rssi_debug(void *arg);
typedef int (*Z3_DEBUG_LOG_UPLOAD)(const char *text);
// The gateway manager registers its debug-log uploader at start (null empties the slot).
void kora_z3_reg_debug_log_upload(Z3_DEBUG_LOG_UPLOAD upload);

// NCP start-up of the host main: the NCP (re)initialisation with the gateway's fixed configuration,
// policies, endpoints and network resume; the forced re-flash from a backup image; the version
// marker; the getters through the configuration cache.
#pragma once

#include "af-main-host.h"

#include <stdint.h>

#define AF_NCP_REQUIRED_VERSION 0x1008 // XNCP firmware version the host needs
#define AF_NCP_CONFIG_CACHE 57
#define AF_NCP_FORCED_UPDATE_LIMIT 3   // failed forced updates in a row before forcing stops
#define AF_NCP_FORCED_ATTEMPTS_FILE "coo_force_attempts"

// Filled by the host; an empty slot: no serial open/close (the line is already open), the
// framework's sleep, and an NCP firmware update that fails.
typedef struct {
    int (*line_open)(void);        // opens the serial line; 0 or <0
    void (*sleep_ms)(uint32_t ms); // the waits of the start-up
    bool (*bootload)(void);        // sends NcpUpgrade.ota to the NCP's bootloader; true on success
} af_ncp_ops;

void af_ncp_set_ops(const af_ncp_ops *ops); // null empties the table
// The hooks of af_main_host_init that bring the NCP up through kora_ncp_init and send the hard
// reset request through the host-operate table.
af_main_host_hooks af_ncp_main_hooks(const af_callback_entry *callbacks, void (*tick)(void));

// The host's main_init: the serial line from the arguments ("-p" device, "-n 1" 57600 without
// RTS/CTS), the EZSP link over the serial layer, the first NCP initialisation. 0, -1 when the EZSP
// command lock cannot be made, 1 when the arguments are refused.
int kora_af_main_init(int argc, char **argv);

// NCP (re)initialisation under the EZSP command lock. 0 once the NCP runs with its configuration,
// else the step's failure (the reasons are logged).
int kora_ncp_init(void);
// 0 ok, 1 wrong stack type, 2 update started after a protocol mismatch, 3 protocol mismatch.
int emAfCliVersionCommand(void);
// True when a backup image pair is complete; creates the OTA directory when missing.
bool kora_ncp_backup_update_pending(void);
// The forced update at start-up: true when an update ran (a host reboot is then requested).
bool kora_ncp_forced_update_check(void);
// The same; with_mandated false leaves the mandated pair to the post-start's version comparison.
bool af_ncp_forced_update_check(bool with_mandated);
// Shared with the NCP firmware update (ota-bootload-ncp.h): the start-up's waits, the backup
// pairs, and file copies and markers synced to storage.
void af_ncp_wait_ms(uint32_t ms);
bool af_ncp_pair_interrupted(void); // NcpUpgrade_backup.ota with coo_upgrating
bool af_ncp_pair_mandated(void);    // NcpUpgrade_backup65.ota with coo_upgdate65
int af_ncp_copy_synced(const char *src, const char *dst);
int af_ncp_write_synced(const char *path, const char *data, size_t len);
void af_ncp_remove_synced(const char *path);

// Getters over the framework.
int af_ncp_config_get(uint8_t id, uint16_t *value); // through the cache once caching is on
int af_ncp_free_packet_buffers(void);                // -1 when the NCP does not answer
int af_ncp_packet_buffer_count(void);
const uint8_t *af_ncp_local_eui64(void);             // cached at initialisation (LSB first)
uint16_t af_ncp_xncp_version(void);
uint16_t af_ncp_packet_buffers_set(void);            // the count the last initialisation reported
// The key table size (default 10) and the transient key time-out in seconds (default 180) that the
// next NCP initialisation sets.
void af_ncp_set_key_table_size(uint16_t size);
void af_ncp_set_transient_key_timeout(uint16_t seconds);

// Gateway replacement adapter: the one client of fault replacement. It keeps up to five radio
// handlers and calls each of them at every backup and restore step; the Zigbee handler puts the
// Zigbee network files, device lists and the dump of the "sub_zg_dev" record database into the
// backup archive and back.
#pragma once

#include <stdint.h>

#define GW_REPLACE_HANDLER_MAX 5
#define GW_REPLACE_NCP_VER_LEN 16

// A radio handler: the five steps in the order of gw_flt_rpl_cbs.
typedef struct {
    int (*backup)(uint16_t *app_ver);
    int (*backup_done)(int result);
    int (*restore_stage1)(uint16_t app_ver, int *errcode);
    int (*restore_stage2)(void);
    int (*restore_done)(int failed); // a FAULT_REPLACE_RESTORE_ result (fault_replace.h)
} gw_replacement_handler;

// Zeroes the adapter state and enables fault replacement.
void kora_gw_fault_replace_enable(void);
// Registers a handler (the first registration initialises fault replacement): 0; -2 null; -1 when
// five are registered; else fault_replace_init's error.
int kora_gw_fault_replace_handler_register(const gw_replacement_handler *handler);
int kora_gw_replacement_handler_register(const gw_replacement_handler *handler);
// The Zigbee handler with the minimum coordinator version "major.minor.patch": 0, -2 for null,
// else the registration's error.
int kora_gw_replacement_zigbee_init(const char *min_ver);
int kora_gw_replacement_init(const char *min_ver);
// The minimum version text given to kora_gw_replacement_zigbee_init, "" before.
const char *kora_gw_replacement_zigbee_ncp_ver(void);

// The Zigbee handler's steps.
int kora_gw_fr_zigbee_backup(uint16_t *app_ver);
int kora_gw_fr_zigbee_backup_done(int result);
int kora_gw_fr_zigbee_restore_stage1(uint16_t app_ver, int *errcode);
int kora_gw_fr_zigbee_restore_stage2(void);
int kora_gw_fr_zigbee_restore_done(int failed);
// The coordinator version against the minimum: 0 valid, else -1 with errcode 1 (unknown) or 2.
int kora_gw_fr_ncp_ver_check(int *errcode);
// The EUI64 of backup_path + "zigbeeNetInfo.txt", byte order reversed (33 bytes): 0 (an empty
// text without such a line), -1.
int kora_gw_fr_eui64_read(char *mac);
// Record database dump: folder + name + "File"; reload from folder + file name (the database name
// is the file name without its last 4 characters).
int kora_gw_fr_rcd_dump(const char *folder, const char *name);
int kora_gw_fr_rcd_reload(const char *folder, const char *file_name);

// Set-up calls of the panel's start-up (kept for its order): the Zigbee record enables fault
// replacement.
typedef struct {
    uint8_t enabled;
    char ncp_ver[GW_REPLACE_NCP_VER_LEN + 1];
} kora_gw_fault_zigbee_rcd;
kora_gw_fault_zigbee_rcd *kora_gw_fault_zigbee_enable(void);
int kora_gw_fault_zigbee_is_enabled(void);
int kora_zigbee_replace_init(const kora_gw_fault_zigbee_rcd *rcd);

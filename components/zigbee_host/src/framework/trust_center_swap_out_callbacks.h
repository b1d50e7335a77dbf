// The network backup record: a snapshot of the coordinator's network and security state from the
// NCP, saved and loaded through the host-operate slots, and the restore that advances the network
// frame counter and forms the same network again. No key is ever logged.
#pragma once

#include "z3_nwk_info_file.h"

#include <stdint.h>

// The current record (all zero at start).
PAL_ZG_NWK_DATA_S *kora_tc_backup_record(void);
void kora_tc_backup_reset(void);

int saveCurrentNodeInformation(void);
void kora_tc_save_security_data(void);
int kora_saveTcBackupToFile(void);
int kora_loadRestoreDataFromFile(void);
void kora_tc_import_backup_and_form(void);

// Full snapshot and save; the periodic frame-counter update; the restore. Results as the save's;
// the restore answers 1 without touching the counter or the NCP when the NCP holds a network.
int kora_tc_backup_store(void);
int kora_tc_backup_time_save(void);
int kora_restoreTcFromBackup(void);

// The frame counter a restore starts from: the larger of stored and NCP's, plus 2^24 (2^16 when the
// top byte is 0xFF), low 16 bits cleared. 0, or -1 when that would pass 0xFFFFFFFF.
int kora_tc_frame_counter_advance(uint32_t stored, uint32_t ncp, uint32_t *out);
// Custom frame 2 to the NCP: its EUI-64 (the 8 bytes in the caller's order). 0, or -1.
int kora_custom_frame_set_eui64(const uint8_t eui64[8]);

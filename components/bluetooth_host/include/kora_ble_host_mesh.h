// The BLE host's calls for the mesh host above it: the posts into the BLE middle layer (a mesh
// event record up to the events table's mesh receiver, a command down to the NCP host task), the
// scan arbiter, the advertising handle, the pending mesh configuration request, the mesh beacon,
// the NCP's version, work state and reset request, the release of a mesh event record and the
// replacement of a file that a cut-off save leaves whole.
#pragma once

#include "kora_ble_mid.h"

#include <stddef.h>
#include <stdint.h>

// Release actions handed to the middle layer with an upward record (its first word, the record)
// and with a downward command's parameter block.
typedef void (*CMD_HOST_MID_RELEASE_CB)(uint32_t first_word, void *record);
typedef void (*CMD_HOST_DWN_RELEASE_CB)(uint16_t cmd, uint8_t *params);

// Posts a mesh event record up with its release action: 0 once the middle layer took it (it
// releases a record it cannot deliver), KORA_BLE_MID_ERR_NOT_READY when the host has no middle
// layer (the record stays the caller's).
int kora_ble_host_mesh_event_post(CMD_HOST_MID_RELEASE_CB release, void *record);
// Posts a command with its 52-byte parameter block without waiting: the post's result, or
// KORA_BLE_MID_ERR_NOT_READY when the host has no middle layer. release runs in every case
// (after the command, at once when it is not queued or not posted).
int kora_ble_host_mesh_cmd_post(uint16_t cmd, const void *params, CMD_HOST_DWN_RELEASE_CB release);
// Scanning on (1) or off (0) for the BLE (bit 0) and mesh (bit 1) users.
void kora_ble_host_mesh_scan_control(uint8_t users, uint8_t on);
// The BLE host's advertising handle, 0 when the host has none.
uint8_t kora_ble_host_mesh_adv_handle(void);

// Release action of a mesh event record: frees the data block of types 5, 7 and 8, then the
// record.
void cmd_host_mesh_msg_free(uint32_t type, void *evt);
// Marks a mesh configuration request pending at the current POSIX time; clears the mark
// (returns x).
void cmd_host_cfg_req_pending_set(void);
int cmd_host_cfg_req_pending_clear(int x);
// Stops (stop != 0) or starts the mesh beacon timer.
void cmd_host_mesh_beacon_ctrl(int stop);
// The NCP's version text (empty until read).
const char *cmd_host_ncp_version_get(void);
// 1 in the command state, else 0.
int cmd_host_state_is_get_cmd(void);
// Marks that the NCP must be reset (the host task runs the reset ladder); returns x.
int cmd_host_ncp_reset_request(int x);
// Replaces path with n bytes of data through "<path>.tmp": written, synced, renamed over path and
// the folder synced, so a save cut off at any point leaves the old or the new file. 0, -1 when the
// temporary file cannot be created, -2 when writing or renaming fails (the temporary file is gone).
int mesh_gw_file_replace(const char *path, const void *data, size_t n);

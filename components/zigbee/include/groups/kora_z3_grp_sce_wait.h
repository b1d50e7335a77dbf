// The pending group or scene operation: the gateway core records it before it sends a Groups or
// Scenes command to one device and waits on the notify handle; the device's response ends it.
#pragma once

#include "async_notify.h"

#include <stdint.h>

typedef struct {
    uint8_t grp_syn_flag;  // a Groups command is pending
    uint8_t sce_syn_flag;  // a Scenes command is pending
    uint8_t bind_flag;     // the engineering mode waits for a key binding
    char dev_id[26];       // the device the operation waits for
    NOTIFY_HANDLE hdl;
    int *err_kind;         // where an error kind is written before notify_handle_error (may be null)
} z3_grp_sce_wait;

// Records the pending operation (null clears it); the handle's callback clears it before it
// releases the waiting side.
void kora_z3_grp_sce_wait_set(const z3_grp_sce_wait *w);
// Ends a pending scene add from an Add Scene Response (status, group id, scene id).
void kora_z3_grp_add_scene_result(uint8_t status, uint16_t grp_id, uint8_t sce_id);
// A key-binding result in engineering mode: ends the pending binding (bind_flag or sce_syn_flag)
// as success or with error kind 5. -1 when none is pending.
int kora_z3_grp_sce_bind_result(int ok);

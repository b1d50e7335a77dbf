// Group subscriptions of mesh devices: the device models a group command reaches (chosen by the
// device's class words) subscribed to a group or taken out of it, synchronously (one model at a
// time, each answer awaited) or queued; a model's subscription list read; a new remote
// controller's group set.
#pragma once

#include <stdint.h>

#include "mesh_hal_adapter.h"

enum {
    GROUP_SUB_NONE = 0,
    GROUP_SUB_PENDING = 1,
    GROUP_SUB_OK = 2,
    GROUP_SUB_FAIL = 3,
    GROUP_SUB_FULL = 4,
};

#define GROUP_SUB_TABLE_MAX 10
#define GROUP_SUB_LIST_MAX 32

typedef struct {
    uint16_t elem_addr;
    uint16_t group_addr;
    uint32_t model_id;
    uint32_t status;
} group_sub_entry;

// Called once at the end of a synchronous add or delete: (0, 0, 0) all done; (1, element,
// model) for the first entry the device had no room for.
typedef void (*GROUP_SUB_DONE_CB)(int code, uint16_t elem_addr, uint32_t model_id, void *user);
typedef void (*GROUP_SUB_LIST_CB)(const uint16_t *groups, uint16_t count, void *user);

// Operation 0 add, 1 delete. 0 when it ran (its outcome goes to done), -2 bad arguments, -3 no
// memory.
int group_sub_add_del(int op, uint16_t dev_addr, uint16_t group_addr, GROUP_SUB_DONE_CB done, void *user);
// The same requests queued, resent until answered: 0, -2, or the first queue error.
int group_sub_op_async(int op, uint16_t dev_addr, uint16_t group_addr);
// The model's subscription list of the element: 0 and list(...) called, -1 no list.
int group_sub_list_get(uint16_t elem_addr, uint16_t addr2, uint32_t model_id, GROUP_SUB_LIST_CB list, void *user);
// A remote controller's Generic OnOff Server subscribed to its local id: 1 success, else 0.
int group_remote_ctrl_grp_set(uint16_t dev_addr, uint16_t group_addr, uint16_t pk_type, const uint8_t key[16]);
// Receivers: Config Model Subscription Status (0x801F) or the vendor group answer (0xCD 0x81);
// Config SIG/Vendor Model Subscription List (0x802A/0x802C).
void group_sub_status_recv(uint16_t src, const mesh_model_msg *msg);
void group_sub_list_recv(uint16_t src, const mesh_model_msg *msg);

// The models a device's entries reach, by its class words (at most 10): the count.
int group_sub_entries_build(uint16_t dev_addr, uint16_t group_addr, uint16_t pk_type, uint16_t uddd_ext,
                            group_sub_entry out[GROUP_SUB_TABLE_MAX]);

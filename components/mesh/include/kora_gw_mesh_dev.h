// The mesh side's two device lists under one mutex: the mesh device list (at most 50 entries,
// keyed by MAC) and the temporary provisioning list (per unicast address, the 16-bit value a device
// was given while it was being added, until its bind result arrives). Also two helpers on singly
// linked lists whose link is the first word of a node.
#pragma once

#include <stdint.h>

#define KORA_MESH_DEV_LIST_MAX 50

// Owned by the list once added (allocated by the caller with pal_malloc).
typedef struct mesh_dev_entry {
    uint8_t mac[6];
    uint8_t data[26]; // the caller's device data
    uint16_t addr;
    struct mesh_dev_entry *next;
} mesh_dev_entry;

// Operations of kora_mesh_list_operate.
enum {
    KORA_MESH_LIST_GET = 0,
    KORA_MESH_LIST_SET = 1,
    KORA_MESH_LIST_DEL = 2,
};

// Both lists emptied; 0, or the mutex creation's code ("Create mutex err:%d").
int kora_gw_mesh_dev_start(void);

// 0, or -1 when a node cannot be allocated. One node per address: a second add updates it.
int kora_mesh_tmp_list_add(uint16_t addr, uint16_t value);
// 0 with the value when it is non-zero, -1 (value 0) when it is 0, -6 when the address has none.
int kora_mesh_tmp_list_pubaddr(uint16_t addr, uint16_t *value);
void kora_mesh_tmp_list_delete(uint16_t addr);

// -2 null entry, -1 list full (tested before a duplicate MAC is replaced), else 0.
int kora_mesh_list_add(mesh_dev_entry *entry);
// GET copies the entry out, SET replaces all but its link, DEL frees it (buf may be null): 0, -6
// no entry with that MAC, -2 another op or a null MAC or buffer.
int kora_mesh_list_operate(int op, const uint8_t mac[6], mesh_dev_entry *buf);
int kora_mesh_list_clear(void);
int kora_mesh_list_count(void);

// Lists whose nodes start with their link: head is the address of the head or of a link.
void kora_mesh_list_unlink(void **head, void *node);
void kora_mesh_list_append(void **head, void *node);

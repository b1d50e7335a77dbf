// The mesh gateway core's own files: the node table ".dt" (every provisioned node with its
// composition) and the network file ".nwk" (network information, a pending NCP upgrade and the
// formed groups). Both live in one folder (the working directory unless set) and are rewritten
// whole through a temporary file that is synced and renamed over the old one, so a save cut off at
// any point leaves the old or the new file. One lock guards every table: the data hub and the host
// task may call from their own threads.
//
// Status codes are those of the data hub: 0 success, 1 not found, 2 failure, 7 already exists,
// 8 out of memory. Functions documented as returning a flag return true on success.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define MESH_NODE_ELEM_MAX 8
#define MESH_NODE_SIG_MAX 20
#define MESH_NODE_VND_MAX 4
#define MESH_NODE_OPCODE_MAX 64 // vendor opcode numbers 0..63

#define MESH_ST_OK 0
#define MESH_ST_NOT_FOUND 1
#define MESH_ST_FAIL 2
#define MESH_ST_EXISTS 7
#define MESH_ST_NO_MEM 8

typedef struct {
    uint16_t model_id;
    uint16_t company_id;
    // Caller-owned list of opcode numbers. Reading a node back keeps the pointer and fills up to 64
    // numbers (a null pointer gets the count only), so a record to fill starts zeroed or prepared.
    uint8_t *opcodes;
    uint8_t opcode_count;
} mesh_node_vnd;

typedef struct {
    uint16_t location;
    uint8_t sig_count;
    uint8_t vnd_count;
    uint16_t sig_ids[MESH_NODE_SIG_MAX];
    mesh_node_vnd vnd[MESH_NODE_VND_MAX];
} mesh_node_elem;

// A node as callers pass it. The device key is never stored; read back it is zero.
typedef struct {
    uint16_t addr;
    uint16_t netkey_index;
    uint8_t dev_key[16];
    uint8_t friend_state; // 0 off, 1 on, else not available
    uint8_t relay_state;
    uint8_t bd_addr[6];
    uint16_t company_id;
    uint16_t product_id;
    uint16_t version_id;
    uint8_t elem_count;
    mesh_node_elem elem[MESH_NODE_ELEM_MAX];
    uint8_t uuid_len;
    uint8_t uuid[16];
} mesh_node_rec;
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(mesh_node_rec) == 792, "node record as the data hub copies it");
#endif

// A node as the table stores it.
typedef struct {
    uint8_t uuid[16];
    uint8_t bd_addr[6];
    uint8_t netkey_index; // low 8 bits
    uint8_t flags;        // bit 0 relay, bit 1 friend, bits 4-7 element count
    uint16_t company_id;
    uint16_t version_id;
    uint16_t product_id;
    uint16_t addr;
    uint16_t comp[15];    // composition index per element
} mesh_dt_node;

typedef struct {
    uint32_t iv_index;
    uint16_t addr;
    uint16_t netkey_index;
    uint8_t initialised;
    uint8_t reserved[3];
} mesh_nwk_info;
static_assert(sizeof(mesh_nwk_info) == 12, "network information block");

typedef struct {
    uint8_t reserved[12];
    uint8_t appkey_index; // 0xFF none
    uint8_t name_len;     // length of the name the group was formed with
    char name[31];        // NUL-padded, at most 30 characters
    uint8_t reserved2;
    uint16_t ctrl_addr;   // the status address is ctrl_addr + 1
} mesh_group_rec;
static_assert(sizeof(mesh_group_rec) == 48, "formed-group record");

#define MESH_GROUP_ADDR_BASE 0xC000
#define MESH_GROUP_ADDR_LAST 0xCFFD
#define MESH_GROUP_NAME_MAX 30

// Folder of ".dt" and ".nwk" (null or "" for the working directory).
void mesh_gw_files_dir_set(const char *dir);

// Node table.
int mesh_dt_open(void);
bool mesh_dt_load(const char *path);
bool mesh_dt_node_add(const mesh_node_rec *rec);
int mesh_dt_node_insert(const mesh_node_rec *rec);
bool mesh_dt_node_get(uint16_t addr, mesh_node_rec *rec);
int mesh_dt_node_lookup(uint16_t addr, mesh_node_rec *rec);
bool mesh_dt_node_find(uint16_t addr, mesh_dt_node *out);
bool mesh_dt_node_at(uint32_t pos, mesh_node_rec *rec);
uint32_t mesh_dt_node_count(void);
bool mesh_dt_node_delete(uint16_t addr);
int mesh_dt_node_remove(uint16_t addr);
// Sets (value non-zero) or clears one feature bit of a node (0 relay, 1 friend): false when the
// node is not there. The table is not saved.
bool mesh_dt_node_flag_set(uint16_t addr, uint8_t bit, uint8_t value);
bool mesh_dt_save(void);
bool mesh_dt_erase(void);
void mesh_dt_heard_mark(uint16_t addr);
bool mesh_dt_heard_check(uint16_t addr);
void mesh_dt_heard_purge(void);

// Network file.
int mesh_nwk_open(void);
// True when the network file is there (before it is opened).
bool mesh_nwk_exists(void);
int mesh_nwk_load(const char *path);
int mesh_nwk_save(void);
int mesh_nwk_reset(void);
void mesh_nwk_info_read(mesh_nwk_info *out);
void mesh_nwk_info_write(const mesh_nwk_info *in);
int mesh_nwk_group_add(const char *name, mesh_group_rec *out);
int mesh_nwk_group_add_save(const char *name, mesh_group_rec *out);
int mesh_nwk_group_find(const char *name, mesh_group_rec *out);
// The group takes the new name (its length byte too) and the file is saved: 0, 7 when a group has
// the new name, 1 when there is no group of the old one.
int mesh_nwk_group_rename(const char *old_name, const char *new_name);
// The group's application key index and (when not 0) its control address, not saved: 0, or 1.
int mesh_nwk_group_set(const char *name, uint8_t appkey_index, uint16_t ctrl_addr);
// The next group address after the highest one in use (after groups came from outside).
void mesh_nwk_group_addr_recalc(void);
bool mesh_nwk_group_by_addr(uint16_t addr, mesh_group_rec *out);
int mesh_nwk_group_delete(const char *name);
uint32_t mesh_nwk_group_count(void);
void mesh_nwk_dfu_file_set(const char *path, uint32_t arg);
const char *mesh_nwk_dfu_file_path(void);
uint32_t mesh_nwk_dfu_file_arg(void);
uint8_t mesh_nwk_dfu_pending_get(void);
void mesh_nwk_dfu_pending_set(uint8_t flag);

void mesh_lib_dump_nodes(void);
void mesh_lib_dump_groups(void);

// Test access: both tables empty and unloaded, group addresses from 0xC000, the folder unset.
void mesh_gw_nodes_reset(void);

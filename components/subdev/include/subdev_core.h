// Sub-device record and node table.
//
// subdev_dev_if is the one description of a sub-device shared by the whole gateway layer. The node
// table keeps one node per device id, on the bound or the created list, with the device's DP
// control record once it is bound and one word per extension slot. A deleted node waits on a
// delayed-delete list for at least 60 s before it is freed, because other threads may still hold
// a pointer to its record; a walk that is running a callback on a node holds that node (and the
// node it continues with) by reference, so neither is freed under it.
//
// One mutex guards the hash map, the lists, the counts and each node's state, links, time stamp
// and reference count. Record fields are read and written in place without it.
#pragma once

#include <stdint.h>

typedef struct dev_cntl_s DEV_CNTL_N_S;

// Errors besides the common ones.
#define SUBDEV_ERR_NOT_FOUND (-6)
#define SUBDEV_ERR_NOT_JSON (-8)
#define SUBDEV_ERR_JSON_KIND (-9)
#define SUBDEV_ERR_STO_ITEM (-17)
#define SUBDEV_ERR_UNBIND_ABSENT (-910)
#define SUBDEV_ERR_NOCASE_ABSENT (-952)

#define SUBDEV_ATTR_MAX 10
#define SUBDEV_ATTR_STORED 4

// One module (attachment) version: 45 bytes.
typedef struct {
    uint8_t tp; // module type, the cloud's "otaChannel"
    char ver[11];
    char md5[33]; // not used by the sub-device modules
} subdev_attr;

// Bluetooth-family extension block, copied whole from a bind request.
typedef struct {
    char srand[21];
    char kind[11];
    char flag[11];
    char pv[11];
    char beacon_ext[10];
    int32_t pre_activated;
    uint16_t pub_addr;
} subdev_bt_ext;

typedef struct {
    char id[26];
    char sw_ver[11];
    char s_id[17];
    char pk[17];
    char fk[17];
    int32_t oem;
    char sm_dev_key[33];
    char sm_mac[33];
    char sm_sec_key[33];
    char v_id[26];
    uint32_t uddd;
    uint32_t uddd2;
    uint8_t tp;
    uint8_t sub_tp;
    char uuid[26];
    int32_t abi;
    int32_t bind;
    int32_t sync;
    int32_t sigmesh_sync;
    uint16_t bc_addr;
    int32_t hb_tout;
    int32_t act_time;
    char sign[9];
    uint8_t attr_num;
    subdev_attr attr[SUBDEV_ATTR_MAX];
    int32_t reset_flag;
    uint8_t list_chk_skip;
    uint16_t node_id;
    uint16_t fnode_id;
    int8_t rssi;
    uint8_t lqi;
    char fnode_dev_id[26];
    uint8_t schema_chk;
    uint8_t schema_sync;
    char schema_ver[17];
    uint32_t dev_attr;
    uint8_t ota_ch_zero;
    subdev_bt_ext bt_ext;
} subdev_dev_if;

// dev_attr bit: the version flag of the last bind or version update.
#define SUBDEV_DEV_ATTR_VER_FLAG 0x800u

// Stored JSON form: 0 and a new text (pal_free) with its length including the terminator; the
// serialiser's error otherwise (-3 out of memory).
int __dev_st_2_json(const subdev_dev_if *rec, char **out, uint32_t *len);
// Sets the 31 stored fields from the text: 0; -8 not JSON; -9 a member of the wrong kind; -1 a
// number out of range or a text too long. Other fields are left as they were.
int __dev_json_2_st(const char *text, subdev_dev_if *rec);

// Node table.
#define SUBDEV_NODE_MAGIC 0x12345678u
#define SUBDEV_EXT_SLOT_NUM 9
#define SUBDEV_EXT_BIND 0
#define SUBDEV_EXT_HB 1
#define SUBDEV_EXT_FAULT_REPLACE 3
#define SUBDEV_EXT_ENGR 4
#define SUBDEV_EXT_DP_SUBSCRIBE 5
#define SUBDEV_EXT_TOPO 7
#define SUBDEV_EXT_DP_SYNC 8

#define SUBDEV_NODE_CREATED 0
#define SUBDEV_NODE_BOUND 1
#define SUBDEV_NODE_DELETED 2

#define SUBDEV_DELAY_DEL_MS 20000u // period of the delayed-delete check
#define SUBDEV_DELAY_DEL_KEEP_S 60u // a deleted record stays readable at least this long

typedef struct subdev_node_s {
    uint32_t magic;
    DEV_CNTL_N_S *dev_cntl;
    subdev_dev_if rec;
    int32_t cache_flag;
    uintptr_t ext[SUBDEV_EXT_SLOT_NUM];
    struct subdev_node_s *next;
    struct subdev_node_s *prev;
    uint32_t last_tm;
    int32_t state;
    uint32_t ref; // walks running a callback on this node (or continuing with it)
} subdev_node;

typedef uintptr_t (*SUBDEV_EXT_CREATE_CB)(subdev_dev_if *rec);
typedef void (*SUBDEV_EXT_FREE_CB)(const char *id, uintptr_t data);
typedef struct {
    SUBDEV_EXT_CREATE_CB create;
    SUBDEV_EXT_FREE_CB free;
} subdev_ext_func;

// Events (data: the address of a variable holding the pointer named).
#define SUBDEV_EVT_BIND "dev.bind"     // subdev_dev_if *
#define SUBDEV_EVT_UNBIND "dev.unbind" // const char * (the id given to the delete)

int subdev_core_init(void);
// Frees every node at once and forgets the slot table (process shutdown and tests).
void subdev_core_deinit(void);
int subdev_core_reg_extend_data_func(uint32_t slot, const subdev_ext_func *func);
int subdev_core_create_node(const subdev_dev_if *rec, subdev_node **node);
int subdev_core_create_bind_node(const subdev_dev_if *rec, DEV_CNTL_N_S *dev_cntl, subdev_node **node);
int subdev_core_bind_node(subdev_node *node, DEV_CNTL_N_S *dev_cntl);
int subdev_core_del_node(const char *id);
int subdev_core_find_node(const char *id, subdev_node **node);
int subdev_core_find_bind_node_nocase(const char *id, subdev_node **node);
int subdev_core_node_store(const char *id);
int subdev_core_get_node_num(uint32_t *bind_num, uint32_t *create_num);
// An array of count ids of 26 bytes each (pal_free); none and count 0 for an empty list.
int subdev_core_get_id_list(int bind, char **ids, uint32_t *count);

typedef int (*SUBDEV_TRAVERSE_REC_CB)(subdev_dev_if *rec, void *data);
typedef int (*SUBDEV_TRAVERSE_NODE_CB)(subdev_node *node, void *data);
typedef int (*SUBDEV_TRAVERSE_CNTL_CB)(DEV_CNTL_N_S *dev_cntl, void *data);
int subdev_core_traverse(SUBDEV_TRAVERSE_REC_CB cb, void *data);
int subdev_core_traverse_unbind(SUBDEV_TRAVERSE_REC_CB cb, void *data);
int subdev_core_traverse_node(SUBDEV_TRAVERSE_NODE_CB cb, void *data);
int subdev_core_traverse_dev_cntl(SUBDEV_TRAVERSE_CNTL_CB cb, void *data);

subdev_dev_if *subdev_core_iter_dev_if(subdev_node **cursor);
subdev_node *subdev_core_iter_bind_node(subdev_node **cursor);
subdev_node *subdev_core_iter_unbind_node(subdev_node **cursor);

// The mesh-gateway flag: ids that are the gateway's mesh node address resolve to its own DP control
// record in the DP adapter (nothing sets it in this system).
void subdev_core_set_mesh_gw_flag(int flag);

// One run of the delayed-delete check (the step its timer runs).
void subdev_core_delay_del_check(void);
// Nodes waiting on the delayed-delete list.
uint32_t subdev_core_get_delay_del_num(void);

// Data-point endpoint layouts: which endpoint serves a data point, which endpoints of a device go
// into a group and with which group indexes, and which endpoint a received group id stands for.
// The Lua manager's hooks answer first when they are filled; otherwise the built-in table keyed
// by the low 22 bits of the device-type word uddd answers.
//
// Group rule: a grouped endpoint of a device put into group base joins base + its group index;
// a received group id gid stands for index gid % 10 of base gid - gid % 10.
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_DP_LAYOUT_NUM 148
#define Z3_GRP_EP_MAX 10     // endpoints of a device handed to a group
#define Z3_GRP_INDEX_MAX 32  // group indexes of one endpoint

typedef struct {
    uint32_t key;       // uddd; only the low 22 bits are compared
    const char *layout; // {"eps":[{"endpoint":e,"grp_indx":g,"dpids":[{"dpid":d},..]},..]}
} z3_dp_layout_entry;

extern const z3_dp_layout_entry kora_z3_dp_layout_table[Z3_DP_LAYOUT_NUM];

// The device a command dispatch on this thread is for, with the uddd read from its record when the
// dispatch began: until kora_z3_cmd_dev_end, the endpoint and group-index lookups of this device id
// take that uddd instead of asking the device registry for every frame. prev keeps the outer
// dispatch's device (may be null); an id longer than 16 characters is not kept.
typedef struct {
    char id[17];
    uint32_t uddd;
    uint8_t set;
    uint8_t by_eui; // the id is an EUI-64's text: frames of eui64 are the device's
    uint8_t eui64[8];
} z3_cmd_dev;
void kora_z3_cmd_dev_begin(const char *dev_id, uint32_t uddd, z3_cmd_dev *prev);
void kora_z3_cmd_dev_end(const z3_cmd_dev *prev);

// All: 0 on success, -1 on failure (an unknown device, no layout, nothing found).
int kora_z3_get_dp_endpoint(const char *dev_id, uint8_t dpid, uint8_t *ep);
// Sets msg->dst_endpoint from the layout of the device the record's EUI-64 names; the record is
// left unchanged when no endpoint is found.
int kora_z3_set_apps_frame(uint8_t dpid, z3_zcl_msg *msg);
// The distinct endpoints of group index 0 or more, in layout order (at most Z3_GRP_EP_MAX).
int kora_z3_get_grp_eps(const char *dev_id, uint32_t *cnt, uint8_t *eps);
// The endpoints to put into a group (eps holds Z3_GRP_EP_MAX): -2 for a null argument.
int kora_z3_get_endpoints_by_devid(const char *dev_id, uint32_t *cnt, uint8_t *eps);
// The group indexes of one endpoint (idx holds Z3_GRP_INDEX_MAX).
int get_grpindexs_by_enpoint(const char *dev_id, uint8_t ep, int32_t *idx, uint32_t *cnt);
// Built-in table only.
int kora_z3_get_grp_index_by_dp(uint32_t uddd, uint8_t dpid, int32_t *idx);
int kora_z3_get_ep_by_grp_index(uint32_t uddd, uint16_t gid, uint8_t *ep);

// Fills the data-point frame slots of the host link (endpoint and group index of a data point).
int kora_z3_dp_layout_init(void);

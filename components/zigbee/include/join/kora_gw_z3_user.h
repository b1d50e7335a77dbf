// Zigbee gateway core: user-registered Zigbee devices. An application that handles some Zigbee
// devices itself registers a policy (manufacturer-name and model-id pairs, or all devices) and a
// table of five callbacks. Matching devices join as user devices: their ids are kept in the
// key-value item "uz3-devices" (a JSON array of id texts) and the application is told of their
// join, leave, ZCL frames, firmware-update end and network readiness; the rest of the core skips
// them where it would bind, check heartbeats or delete.
#pragma once

#include "z3_dev_join_info.h"
#include "z3_host_msg.h"

#include <stddef.h>
#include <stdint.h>

#define Z3_USER_DEV_KEY "uz3-devices"
#define Z3_USER_MAX_EP 10
#define Z3_USER_MAX_CLUSTER 10

typedef struct {
    const char *manu_name;
    const char *model_id;
} z3_user_dev_policy_entry;

typedef struct {
    const z3_user_dev_policy_entry *entries;
    uint16_t cnt;
} z3_user_dev_policy;

// The user device descriptor handed to the join callback (368 bytes, zero-filled).
typedef struct {
    char dev_id[33];
    uint8_t zero0;
    uint16_t profile_id[Z3_USER_MAX_EP];
    uint16_t dev_id_ep[Z3_USER_MAX_EP]; // device id per endpoint
    uint16_t cluster_id[Z3_USER_MAX_EP][Z3_USER_MAX_CLUSTER];
    uint16_t endpoint[Z3_USER_MAX_EP];
    uint8_t ep_num;
    uint8_t cluster_num; // cluster ids per endpoint (the most any copied endpoint has, at most 10)
    uint16_t node_id;
    char manu_name[33];
    char model_id[33];
    uint8_t rejoin;
    uint8_t power_source;
    uint8_t app_ver;
    uint8_t zero1;
} z3_user_dev_info;
static_assert(sizeof(z3_user_dev_info) == 368, "user device descriptor is 368 bytes");
static_assert(offsetof(z3_user_dev_info, profile_id) == 34, "profile ids");
static_assert(offsetof(z3_user_dev_info, dev_id_ep) == 54, "device ids");
static_assert(offsetof(z3_user_dev_info, cluster_id) == 74, "cluster ids");
static_assert(offsetof(z3_user_dev_info, endpoint) == 274, "endpoints");
static_assert(offsetof(z3_user_dev_info, ep_num) == 294, "endpoint count");
static_assert(offsetof(z3_user_dev_info, node_id) == 296, "node id");
static_assert(offsetof(z3_user_dev_info, manu_name) == 298, "manufacturer name");
static_assert(offsetof(z3_user_dev_info, model_id) == 331, "model id");
static_assert(offsetof(z3_user_dev_info, rejoin) == 364, "rejoin flag");

// The report record handed to the report callback; msg is valid only during the call. The pointer
// is the process's own (the record is never sent).
typedef struct {
    char dev_id[34]; // the EUI-64, most significant byte first
    uint16_t node_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint8_t src_ep;
    uint8_t dst_ep;
    uint16_t group_id;
    uint8_t cmd_type; // 0 global, 1 cluster-specific
    uint8_t cmd_id;
    uint8_t addr_mode;
    uint8_t zero0;
    uint16_t manufacturer_code;
    uint8_t no_retry; // low byte of the message's word at 32
    uint8_t zero1;
    uint16_t msg_len;
    uint16_t zero2;
    const uint8_t *msg;
} z3_user_dev_report;
static_assert(offsetof(z3_user_dev_report, node_id) == 34, "node id");
static_assert(offsetof(z3_user_dev_report, cmd_type) == 44, "command type");
static_assert(offsetof(z3_user_dev_report, manufacturer_code) == 48, "manufacturer code");
static_assert(offsetof(z3_user_dev_report, msg_len) == 52, "data length");
static_assert(offsetof(z3_user_dev_report, msg) == 56, "data pointer");

// The application's table, five slots in order; any may be null.
typedef struct {
    void (*join)(const z3_user_dev_info *info);
    void (*leave)(const char *dev_id);
    void (*report)(const z3_user_dev_report *rpt);
    void (*notify)(void);
    void (*upgrade_end)(const char *dev_id, uint8_t status, uint8_t version);
} z3_user_dev_cbs;

int kora_z3_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs);
int kora_z3_user_dev_load(void);
int kora_z3_user_dev_match(const char *manu_name, const char *model_id);
int kora_z3_user_dev_find(const char *dev_id);
int kora_z3_user_dev_add(const char *dev_id);
int kora_z3_user_dev_del(const char *dev_id);
int kora_z3_user_dev_join(const z3_dev_join_info *rec);
int kora_z3_user_dev_leave(const char *dev_id);
int kora_z3_user_dev_report(const z3_zcl_msg *msg);
int kora_z3_user_dev_notify(void);
int kora_z3_user_dev_upgrade_end(const char *dev_id, uint8_t status, uint8_t version);
int kora_z3_user_dev_clear(void);
int kora_z3_user_dev_none(void);
// The descriptor of a join record.
void kora_z3_user_dev_info_build(const z3_dev_join_info *rec, z3_user_dev_info *info);
// Forgets the table, the policy and the list in memory (tests).
void kora_z3_user_dev_deinit(void);

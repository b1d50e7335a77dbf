// Zigbee gateway core: its services for the application's own device kinds (user devices) and the
// NCP notices (ready, hard reset).
//
// A user device is one the application handles itself: the core hands its join, leave and ZCL
// frames to the registered table instead of its own device-type codecs. The core decides at join
// (kora_z3_user_dev_match) and keeps the ids of the devices it handed over; their later frames go
// to the table's report entry.
#pragma once

#include "kora_z3_core.h"
#include "kora_zigbee_frame.h"

#include <stdint.h>

typedef struct {
    const char *manu_name;
    const char *model_id;
} z3_user_dev_policy_entry;

typedef struct {
    uint32_t cnt;
    const z3_user_dev_policy_entry *entries;
} z3_user_dev_policy;

// What the core learned of a joining device.
typedef struct {
    char dev_id[33]; // 16 hex digits of the EUI-64, most significant byte first
    uint16_t node_id;
    char manu_name[33];
    char model_id[33];
    uint8_t version; // application version byte of the Basic cluster
} z3_user_dev_join_rec;

// The application's table, five entries in order; any may be null.
typedef struct {
    void (*join)(const z3_user_dev_join_rec *rec);
    void (*leave)(const char *dev_id);
    void (*report)(const kora_z3_app_frame *frame); // the frame is valid only during the call
    void (*notify)(void);
    void (*upgrade_end)(const char *dev_id, int status, const char *version);
} z3_user_dev_cbs;

// Copies the table and the policy (null: every device is the application's). 0; -2 for a null table
// or an empty policy; a second policy is refused with a warning and 0.
int kora_z3_user_dev_register(const z3_user_dev_policy *policy, const z3_user_dev_cbs *cbs);
// 1 when the device is the application's: every device without a policy, else an entry equal to both texts.
int kora_z3_user_dev_match(const char *manu_name, const char *model_id);
// 1 when the id was handed to the application at its join.
int kora_z3_user_dev_find(const char *dev_id);
// A joining user device: listed, then handed to the join entry. 0 or -2.
int kora_z3_user_dev_join(const z3_user_dev_join_rec *rec);
// A user device that left: removed from the list, then handed to the leave entry. 0 or -2.
int kora_z3_user_dev_leave(const char *dev_id);
// A ZCL frame received from a user device, handed to the report entry. 0 or -2.
int kora_z3_user_dev_report(const z3_zcl_msg *msg);
// Forgets the table, the policy and the list (tests).
void kora_z3_user_dev_deinit(void);

// NCP notices: the ready callback is told the NCP's version text once the NCP is initialised; the
// reset record's callback runs after the NCP was hard-reset.
typedef int (*Z3_NCP_READY_CB)(const char *version);
typedef struct {
    void (*hard_reset)(void); // after an NCP hard reset
    void (*second)(void);     // kept with the first, called by nothing here
} z3_ncp_reset_ops;
int kora_z3_reg_ncp_ready_cb(Z3_NCP_READY_CB cb);
int kora_z3_reg_ncp_reset_ops(const z3_ncp_reset_ops *ops);
// Called by the host link: the NCP is up with that version / was hard-reset. The callback's result, or 0.
int kora_z3_ncp_ready(const char *version);
int kora_z3_ncp_hard_reset_notify(void);

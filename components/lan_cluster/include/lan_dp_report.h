// LAN DP reports between the gateways of a cluster: the master's DP queries to a member and their
// answers, the member's report check (which of its sub-devices report their DPs to the master over
// the LAN) and the sync that hands each member that list in chunks. Every gateway runs both sides;
// the cluster role decides which one acts.
#pragma once

#include <stdint.h>

struct cJSON;

#define LAN_DP_REPORT_ID_LEN 25
#define LAN_DP_SYNC_CHUNK 16

// The master's hook for DP query answers: (sender gateway id, answer text).
typedef void (*LAN_DP_REPORT_RSP_HOOK)(const char *gw_id, const char *text);

// What the DP reports need of the layers above the cluster, filled at start; an empty slot
// answers -4.
typedef struct {
    // Queues a DP for DP synchronisation with the cloud (gw_id empty: this gateway's).
    int (*dp_sync_push_dp)(const char *gw_id, const char *dev_id, uint8_t dp_id);
} lan_dp_report_upper_cbs;
void lan_dp_report_upper_cbs_register(const lan_dp_report_upper_cbs *cbs);

// Start-up. Nothing on a gateway whose ability value is 0; else the check and the member side of
// the sync: 0 or the first failure.
int lan_dp_report_cntl_base_init(void);
// The master's check map and the master side of the sync.
int lan_dp_report_cntl_master_init(void);
// The DP queries' record and services (idempotent): 0, -3, or a service's code.
int lan_dev_dp_report_mod_init(void);
void lan_dev_dp_report_rsp_hook_set(LAN_DP_REPORT_RSP_HOOK hook);

// On the master: asks gateway gw_id for the DPs dp_ids (count at least 1) of its device dev_id.
// 0 (also on a gateway that is not the master, which sends nothing); -2 for bad arguments; -3
// without memory; the send's code.
int lan_dev_dp_query(const char *gw_id, const char *dev_id, const uint8_t *dp_ids, uint8_t count);

// 1 when the sub-device's DP reports go to the master over the LAN, 0 when not. A list of another
// master than the one followed now (or of one while none is) counts as no list: all report.
int lan_dp_report_subdev_need_report(const char *sub_id);
// The report check: 0 (also when done before), -3.
int lan_dp_report_check_init(void);
// Adds the ids of a comma-separated list (pieces of 1 to 25 characters) to the set: 0 or the
// hash map's error.
int lan_dp_report_check_set_list(const char *ids);
// 0: the list is complete; otherwise it failed (every sub-device reports again).
void lan_dp_report_check_set_result(int result);
// After an empty list: no sub-device reports.
void lan_dp_report_check_disable(void);
// The master whose list the check takes from now: another than the one before clears the set (its
// list replaces that master's, it does not add to it).
void lan_dp_report_check_set_owner(const char *master_id);
// 1 when the check holds the list of another master than master_id, else 0.
int lan_dp_report_check_of_other(const char *master_id);

// The two sides of the sync (idempotent).
int lan_dp_report_sync_init(void);
int lan_dp_report_sync_master_init(void);

// One chunk of a gateway's list, and its text
// {"sync_seq":%d, "total":%d,  "start":%d,  "num":%d, "id_list": "%s"}.
typedef struct {
    uint32_t sync_seq;
    uint32_t total;
    uint32_t start;
    uint32_t num;
    const char *id_list; // ids joined by ","
} lan_dp_sync_subdev_list_st;
// The text (pal_free): 0; -2 for a missing argument or an id list with a quote or backslash; -3.
int lan_dp_sync_subdev_list_st2json(const lan_dp_sync_subdev_list_st *st, char **out);
// 0 with st filled (id_list points into root); -2 for a missing or mistyped member.
int lan_dp_sync_subdev_list_json2st(const struct cJSON *root, lan_dp_sync_subdev_list_st *st);

// Forgets every module of these reports (tests).
void lan_dp_report_deinit(void);

// Zigbee gateway core: the link-quality module. Named queries are answered through the log
// sequence "z3_lqi"; the all-devices query fetches the route-table nodes from the host in packages,
// refreshes every node's link quality and answers each online device on protocol 65. The
// all-devices query runs on a worker thread of its own ("z3_lqi_all"), not on a shared queue.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define Z3_LQI_PKG_NODES 100
#define Z3_LQI_PKG_BYTES (Z3_LQI_PKG_NODES * 8)
#define Z3_LQI_SEQ_LOG "z3_lqi"
#define Z3_LQI_SEQ_LIMIT 22
#define Z3_LQI_STAT_START 0
#define Z3_LQI_STAT_CYCLE 1
#define Z3_LQI_STAT_END 2
#define Z3_LQI_MARK_DONE 0x63
#define Z3_LQI_PASSES 8
#define Z3_LQI_SINGLE_RETRY 5

// Timers, the log-sequence limit, "stat.lqi-qry" and the capability meta. 0 or the timer's code.
int kora_z3_lqi_init(void);
// "stat.lqi-qry" (gw_lqi_qry_msg): -2 for a missing record or request; kinds other than Zigbee 0.
int __z3_lqi_qry_evt_cb(void *data);
// The request of protocol 64 ("z3_lqi" named, or "z3_lqi_all" with "seq").
int kora_z3_lqi_mq64_handle(cJSON *req);
// One package of the route-table node list (100 EUI-64 of 8 bytes each, least significant byte
// first). total: the nodes of the table (16-bit). 0; -1 for counts that do not add up; -2; -3.
int kora_z3_lqi_route_nodes_set(uint8_t index, uint8_t num, uint8_t nodes, uint16_t total, const uint8_t *eui64);
// The report of one device and its hops as "z3_lqi": 0, -952 without a record, -6 without a value.
int kora_z3_lqi_single_rept(const char *dev_id);
// The protocol-65 answer of one device: 0, -952, -6, -7, -2.
int kora_z3_lqi_mq65_rept(const char *dev_id, const char *seq);
// Log-sequence writers of "z3_lqi".
int kora_z3_lqi_log_time(uint32_t value, uint8_t id);
int kora_z3_lqi_log_node(const char *dev_id, uint8_t lqi, uint8_t id);
int kora_z3_lqi_log_end(const char *text, uint8_t id);
typedef int (*Z3_LQI_THREAD_CB)(cJSON *req);
int kora_z3_lqi_thread_cb_register(Z3_LQI_THREAD_CB cb);
// The state of the all-devices query.
int kora_z3_lqi_all_stat(void);
// The retries the named query's report has taken so far; its next try is armed by then.
uint32_t kora_z3_lqi_single_retries(void);

// Network and system reports from the host: the coordinator's version, system-operate requests,
// link quality, route chains (parents and the "z3_lqi" record) and source-route table pages.
#pragma once

#include "pal_sw_timer.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_ROUTE_PAGE_MAX 100 // entries of one route-table page
#define Z3_ROUTE_ENTRY_LEN 20 // 16 id characters, node id, 2 unused bytes
#define Z3_LQI_MSG_LEN 38
#define Z3_LQI_SEQ "z3_lqi"
#define Z3_DEBUG_ANSWER 0x3013

void kora_z3_coo_ver_handle(const uint8_t *payload, uint32_t len);
void kora_host_system_operate_handle(const uint8_t *payload, uint32_t len);
void kora_z3_ncp_bootloader_notify(uint8_t enter);
int kora_z3_debug_answer(void);
void kora_z3_lqi_rssi_handle(const uint8_t *payload, uint32_t len);
// Entries are read only within len; a record begun for a route-only chain is closed with "z3_gw".
void kora_z3_route_chain_handle(const uint8_t *payload, uint32_t len);
// At most 100 entries, and only those within len.
void kora_z3_route_eui64_handle(const uint8_t *payload, uint32_t len);

// The device-count timer of the 0xFF01 handler (every 5 s): logs the sub-device count and whether
// it is over the maximum.
void kora_z3_dev_cnt_timer_cb(TIMER_ID timer, void *arg);
#define Z3_DEV_CNT_TIMER_MS 5000

// The "z3_lqi" record: field 0 the time, then an id and a link quality per device, "z3_gw" last.
int kora_z3_lqi_rpt_begin(void);
int kora_z3_lqi_rpt_add(const char *dev_id, uint8_t lqi);
int kora_z3_lqi_rpt_end(void);

typedef struct {
    // The route-table collector: page index, page count, entries, total devices, the entries.
    void (*route_page_put)(uint8_t page, uint8_t pages, uint8_t cnt, uint8_t total, const uint8_t (*eui)[8]);
} z3_nwk_report_ops;
void kora_z3_nwk_report_set_ops(const z3_nwk_report_ops *ops); // null empties the table

// Registers the handlers with the host link.
int kora_z3_nwk_report_init(void);

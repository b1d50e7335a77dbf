// The central's contract with its owner: the nine callbacks copied at start.
#pragma once

#include <stdint.h>

#include "ble_master_owner.h"

typedef struct {
    int (*login_key_req_cb)(const uint8_t mac[6], const uint8_t *req);
    void (*data_recv_cb)(const uint8_t mac[6], uint16_t cmd, uint32_t seq, uint32_t ack, const uint8_t *data,
                         uint32_t len);
    void (*link_event_cb)(const uint8_t mac[6], uint32_t evt, uint32_t value, const void *info);
    // The owner's entry, the DPs, their length, 1 when the extension byte flagged them.
    void (*adv_dp_report_cb)(const ble_gw_dev_entry *entry, const uint8_t *dp, uint8_t len, uint8_t ext_dp);
    void (*ability_off_cb)(uint32_t mask);
    void (*version_update_cb)(const uint8_t mac[6], uint32_t fw_ver, const uint8_t mcu_ver[3]);
    void (*fw_rev_extra_cb)(const uint8_t mac[6], uint16_t a, uint16_t b);
    void (*char_handles_cb)(const uint8_t mac[6], const uint16_t handles[8], uint32_t link_kind);
    void (*info_key_cb)(const uint8_t mac[6], const uint8_t key[16]);
} ble_master_cbs;

// The table in use (copied whole by the start; null clears it) and a copy of it.
void ble_master_cbs_install(const ble_master_cbs *cbs);
ble_master_cbs ble_master_cbs_get(void);

// Registries through which operations on devices reach the service that owns the device's
// protocol type (1 Bluetooth LE, 3 Zigbee, 10..19 the application's own kinds): the protocol
// manager (one 16-slot callback set per type), the DP manager (up to five callback sets for
// commands addressed to the gateway itself) and the dispatch registries keyed by device type.
#pragma once

#include <stdint.h>

#include "gw_dev_cbs.h"

#define GW_DP_MGR_MAX 5

int kora_gw_dp_mgr_reg_cbs(const gw_dp_mgr_cbs *cbs);
const gw_dp_mgr_cbs *kora_gw_dp_mgr_get(uint32_t *cnt);

int kora_gw_protocol_mgr_reg(const gw_protocol_dev_cbs *cbs, uint8_t tp);
int kora_subdev_zigbee_type_reg(const gw_protocol_dev_cbs *cbs);
int kora_subdev_ble_type_reg(const gw_protocol_dev_cbs *cbs);
int kora_gw_protocol_reg_user_dev(const gw_protocol_dev_cbs *cbs, uint8_t tp);
typedef int (*GW_PROTOCOL_FILTER_CB)(uint8_t tp); // 1 accepts the type
int kora_gw_protocol_reg_default_dev(const gw_protocol_dev_cbs *cbs, GW_PROTOCOL_FILTER_CB filter);
// The set registered for the type (or the default set when it accepts the type); null when none.
const gw_protocol_dev_cbs *kora_gw_protocol_mgr_find(uint8_t tp);
// Calls fn for every registered set in registration order, then for the default set.
void kora_gw_protocol_mgr_walk(void (*fn)(const gw_protocol_dev_cbs *cbs, uint8_t tp, void *arg), void *arg);

int kora_iot_dispatch_reg_dp_cb(uint32_t sub_tp, uint8_t tp, const gw_dp_mgr_cbs *cbs);
int kora_iot_dispatch_reg_gw_mgr_cb(uint8_t tp, const gw_mgr_dev_cbs *cbs);
// The first node of the type (search order: first registered, then the newest to the oldest).
const gw_dp_mgr_cbs *kora_iot_dispatch_find_dp_cb(uint8_t tp, uint32_t *sub_tp);
const gw_mgr_dev_cbs *kora_iot_dispatch_find_gw_mgr_cb(uint8_t tp);
// Walk every node in search order.
void kora_iot_dispatch_walk_dp_cb(void (*fn)(const gw_dp_mgr_cbs *cbs, uint32_t sub_tp, uint8_t tp, void *arg),
                                  void *arg);
void kora_iot_dispatch_walk_gw_mgr_cb(void (*fn)(const gw_mgr_dev_cbs *cbs, uint8_t tp, void *arg), void *arg);

// Gateway pre-init: prepares the gateway manager and hands the table to the gateway base.
int kora_iot_gw_pre_init(const gw_infra_cbs *cbs);
// The gateway base's copy of the table.
gw_infra_cbs *kora_iot_get_infra_cbs(void);

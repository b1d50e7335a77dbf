// The scan path of one complete sighting (kind 2) and its three steps.
#pragma once

#include <stdint.h>

#include "ble_master_scan.h"

void kora_gw_ble_scan_info_proc(const ble_master_scan_report *rep);
int kora_gw_ble_local_reset_check(const ble_master_scan_info *si, int *flag);
int kora_gw_ble_lowpower_topo_set(const ble_master_scan_info *si);
int kora_gw_ble_scan_req_proc(const ble_master_scan_info *si, int8_t rssi);

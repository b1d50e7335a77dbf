// Zigbee gateway core: the two helpers through which every Zigbee codec reports data points (so
// that the bridge and local-control hooks and the filter-link rule apply to all), the list of
// devices refused during a whitelist join and the network-ready flag.
#pragma once

#include "smart_frame.h"

#include <stdint.h>

// Object DPs of a sub-device. kind 1: report mode 2, 2: forced (no change check), else normal.
// The first report of a never-reported DP while a filter link is active goes forced.
int kora_z3_dev_dp_report(const char *dev_id, const obj_dp_data *dps, int count, int kind);
// One raw DP, synchronously, with retransmission.
int kora_z3_dev_dp_report_sync(const char *dev_id, uint8_t dpid, const void *data, int len, int timeout);
// The first-DP-report flag, set by the codecs that report a DP for the first time.
void kora_z3_first_dp_report_set(uint32_t flag);
uint32_t kora_z3_first_dp_report_get(void);

// Hooks of the modules that observe reports (each slot may stay empty).
typedef struct {
    void (*bridge_dp_report)(const char *dev_id, const obj_dp_data *dps, int count);
    void (*lc_dp_report)(const char *dev_id, const obj_dp_data *dps, int count);
    void (*lc_raw_dp_report)(const char *dev_id, uint8_t dpid, const void *data, int len);
    int (*filter_link_active)(const char *dev_id); // 1 while a filter link waits for the device
} z3_dp_report_hooks;
void kora_z3_dp_report_set_hooks(const z3_dp_report_hooks *hooks); // null empties the table

// Devices refused during a whitelist join.
typedef struct z3_invalid_dev {
    char dev_id[26];
    struct z3_invalid_dev *next;
} z3_invalid_dev;
int invalid_dev_list_init(z3_invalid_dev **head);
int invalid_dev_list_add(z3_invalid_dev *head, const char *dev_id);
// Removes every listed device from the network (kora_z3_dev_del, flag 0), frees the nodes.
int invalid_dev_list_clear(z3_invalid_dev *head);

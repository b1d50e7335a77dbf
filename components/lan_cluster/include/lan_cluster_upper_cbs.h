// What the LAN gateway cluster needs of the layers above it (scenes, network configuration and
// engineering mode, the device service): one table, filled at start by those layers, each its
// own slots. An empty slot answers -4 (not ready).
#pragma once

#include <stdint.h>

struct cJSON;

#define LAN_CLUSTER_UPPER_NOT_READY (-4)

typedef struct {
    // Engineering mode's linkage list check (type 1 for the LAN's rules); err: a fixed text.
    int (*linkage_sync_check)(uint8_t linkage_type, const struct cJSON *data, const char **err);
    // The LAN linkage node time-out in seconds.
    int (*linkage_node_timeout_get)(void);
    // Posts the object as a properties report to the cloud later (takes it over).
    int (*props_report_async)(struct cJSON *obj);
} lan_cluster_upper_cbs;

// Copies the slots that are set (null clears the table).
void lan_cluster_upper_cbs_register(const lan_cluster_upper_cbs *cbs);
lan_cluster_upper_cbs lan_cluster_upper_cbs_get(void);

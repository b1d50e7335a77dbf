// The engineering service's Zigbee operations, registered by the Zigbee service in engineering
// mode.
#pragma once

#include <stdint.h>

typedef struct {
    int (*upgrade_notify)(void *data);
    int (*dev_upgrade_start)(const char *dev_id, const void *fw);
    int (*set_channel)(int channel);
    int (*get_channel)(void); // the channel, or a negative error
    int (*sce_panel_set)(const char *dev_id, const void *sce, uint32_t num);
} ENGR_ZIG_OPS_S;

// Copies the table and marks the engineering Zigbee support as used: 0; -2 for a null table.
int kora_engineer_reg_zig_cb(const ENGR_ZIG_OPS_S *ops);
// The registered table (null before).
const ENGR_ZIG_OPS_S *kora_engineer_get_zig_cb(void);

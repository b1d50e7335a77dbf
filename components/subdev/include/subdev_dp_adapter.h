// Sub-device DP adapter: what the DP engine needs to know about sub-devices (their DP control
// records, the walk of the bound ones, whether one is online or bound, and how long to wait before
// repeating an unconfirmed command to it).
#pragma once

#include "dev_cntl.h"
#include "smart_frame.h"

#include <stdint.h>

// The four device operations handed to the DP engine are the engine's sf_dev_ops table.

// The DP engine's registration of the operations (the gateway base's DP command pair).
typedef int (*SUBDEV_DP_OPS_REG_CB)(const sf_dev_ops *ops);
void subdev_dp_adapter_set_ops_reg(SUBDEV_DP_OPS_REG_CB reg);

int subdev_dp_adapter_init(void);
const sf_dev_ops *subdev_dp_adapter_get_ops(void);
typedef uint32_t (*SUBDEV_RETRANS_CB)(const char *dev_id);
void subdev_dp_adapter_set_retrans_cb(SUBDEV_RETRANS_CB cb);
DEV_CNTL_N_S *subdev_dp_adapter_dev_cntl_get(const char *dev_id);
int subdev_dp_adapter_is_online(const char *dev_id);
int subdev_dp_adapter_is_bound(const char *dev_id);
uint32_t subdev_dp_adapter_retrans_time(const char *dev_id);

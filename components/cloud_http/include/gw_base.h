// Gateway base: process-wide services shared by the sub-device, scene and LAN code: the start-up
// of the base services, the base parameter, the gateway infrastructure table with its
// event-publishing wrappers, the DP command operation pair and the gateway id helpers.
#pragma once

#include <stdint.h>

#include "gw_dev_cbs.h"

#define EVENT_SUBDEV_DEL "subdev.del"
#define EVENT_DEV_BIND_RET "dev.bind.ret"

// Data of "subdev.del".
typedef struct {
    const char *dev_id;
    int reason;
} gw_subdev_del_msg;

// Data of "dev.bind.ret".
typedef struct {
    const char *dev_id;
    int result;
} gw_bind_ret_msg;

// Runs the base services' inits in their fixed order (results ignored), after
// gw_base_reg_link_hooks. 0.
int gw_base_init(void);
// Fills the cloud wire's hooks into this layer: the gateway status check after refused connects
// (mqc_app_set_gw_status_check) and the HTTP DNS query of the name cache (unw_set_http_dns_query).
void gw_base_reg_link_hooks(void);
// Only the asynchronous task executor and the common key-value databases. 0.
int gw_base_init_lite(void);
// System uptime in whole seconds when gw_base_init first ran.
uint32_t gw_base_get_init_time(void);

// Base parameters: type 0 is the LAN multi-gateway features switch (default 1).
#define GW_BASE_PARAM_LAN_MULTI_GW 0
void gw_base_set_param(uint32_t type, uint32_t value);
uint32_t gw_base_get_param(uint32_t type);

// Keeps a copy of the table. In the copy, removal publishes "subdev.del" after the given entry
// and a bind result publishes "dev.bind.ret" before it, even when the given slot is empty.
void gw_base_reg_infra_cbs(const gw_infra_cbs *cbs);
// The copy; never null, slots may be empty.
gw_infra_cbs *gw_base_get_infra_cbs(void);

// DP command operation pair. The sender takes a command descriptor and returns 0 when it took it
// (the JSON is then the sender's); the register slot keeps a table of four sub-device DP
// operations.
struct sf_dp_cmd_desc;
typedef int (*GW_DP_CMD_SEND_CB)(struct sf_dp_cmd_desc *desc);
typedef int (*GW_SUBDEV_REG_OPS_CB)(const void *ops);
typedef struct {
    GW_DP_CMD_SEND_CB send_cmd;
    GW_SUBDEV_REG_OPS_CB gw_subdev_register_cb;
} gw_dp_cmd_ops;
void gw_base_set_dp_cmd_ops(const gw_dp_cmd_ops *ops);
gw_dp_cmd_ops *gw_base_get_dp_cmd_ops(void);

// Gateway id. buf holds at least 26 bytes: 0, -2 without buffer, -6 while the gateway has none.
#define GW_BASE_ID_LEN 25
int gw_base_get_gw_id(char *buf);
// 1 when id is null, empty or the gateway's own id.
int gw_base_is_gw_id(const char *id);
// The cached id, filled from the description record on first use; "" while none is known.
const char *gw_base_gw_id_cache(void);
int gw_base_is_cached_gw_id(const char *id);

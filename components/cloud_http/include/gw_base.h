// Gateway base: the gateway infrastructure table through which the gateway layer reaches the
// services that own sub-devices.
#pragma once

#include "kora_gw_protocol_mgr.h"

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

// Keeps a copy of the table. In the copy, removal publishes "subdev.del" after the given entry
// and a bind result publishes "dev.bind.ret" before it, even when the given slot is empty.
void gw_base_reg_infra_cbs(const gw_infra_cbs *cbs);
// The copy; never null, slots may be empty.
gw_infra_cbs *gw_base_get_infra_cbs(void);

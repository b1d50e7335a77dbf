// Message types of reliable LAN messaging, shared by its two source files.
#pragma once

#include "lan_msg_reliable_trans.h"

struct lan_msg_reli_type {
    uint32_t magic_num; // LAN_MSG_RELI_TYPE_MAGIC
    lan_msg_type_desc desc;
};

// 0 for a type made by lan_msg_reli_trans_add_type, else -2 (logged).
int lan_msg_reli_type_check(const lan_msg_reli_type *type);
int lan_msg_reli_trans_type_init(void);

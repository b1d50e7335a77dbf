// Message types of reliable LAN messaging: a magic word ahead of a copy of the caller's
// descriptor, so that a stray handle is refused.
#include "lan_msg_reliable_trans_priv.h"

#include "pal_log.h"
#include "pal_system.h"

int lan_msg_reli_trans_type_init(void)
{
    return 0;
}

int lan_msg_reli_type_check(const lan_msg_reli_type *type)
{
    if (!type)
        return -2;
    if (type->magic_num != LAN_MSG_RELI_TYPE_MAGIC) {
        PR_ERR("type_item->magic_num: %x", type->magic_num);
        return -2;
    }
    return 0;
}

int lan_msg_reli_trans_add_type(const lan_msg_type_desc *desc, lan_msg_reli_type **type)
{
    if (!desc || !type) {
        PR_ERR("param is NULL");
        return -2;
    }
    lan_msg_reli_type *t = (lan_msg_reli_type *)pal_calloc(1, sizeof(lan_msg_reli_type));
    if (!t) {
        PR_ERR("malloc %d error", (int)sizeof(lan_msg_reli_type));
        return -3;
    }
    t->magic_num = LAN_MSG_RELI_TYPE_MAGIC;
    t->desc = *desc;
    *type = t;
    return 0;
}

void lan_msg_reli_trans_free_type(lan_msg_reli_type *type)
{
    if (!type)
        return;
    type->magic_num = 0;
    pal_free(type);
}

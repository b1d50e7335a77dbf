// Command queue of the reliable private protocol, plain line: commands of kind 16 are sent at once
// on cluster 0xEF00 with their sequence number filled in; resends and the session-key line are
// the encrypted-lock queue's.
#include "kora_encrypt.h"

#include "kora_z3_com_pro.h"
#include "pal_log.h"

#include <string.h>

#include <atomic>

namespace {
std::atomic<uint16_t> s_seq{1};
}

uint16_t encrypt_next_seq(void)
{
    uint16_t cur = s_seq.load();
    uint16_t next;
    do {
        next = cur > 64999 ? 1 : (uint16_t)(cur + 1);
    } while (!s_seq.compare_exchange_weak(cur, next));
    return next;
}

int gw_process_cmd(const kora_encrypt_cmd *cmd, void *ctx)
{
    (void)ctx;
    if (!cmd || cmd->len > KORA_ENCRYPT_SEND_MAX)
        return -2;
    if (cmd->kind != KORA_ENCRYPT_KIND_PLAIN) {
        PR_ERR("addr:%.16s don't have key", cmd->addr);
        return -1;
    }
    uint8_t d[KORA_ENCRYPT_DATA_MAX];
    memcpy(d, cmd->data, cmd->len);
    if (!cmd->reply && cmd->fill_seq && cmd->len >= 2 && d[0] == 0 && d[1] == 0) {
        uint16_t s = encrypt_next_seq();
        d[0] = (uint8_t)(s >> 8);
        d[1] = (uint8_t)s;
    }
    int r = kora_z3_DevDataDown_Send(cmd->addr, d, cmd->len, Z3_COM_PRO_CLUSTER, (uint8_t)cmd->zcl_cmd, 2);
    if (r != 0)
        PR_ERR("encrypt_send_cmd err:%d", r);
    return r;
}

// Beacon devices, least form: the join window's permit and the command path.
#include <atomic>

#include "kora_gw_beacon.h"
#include "pal_log.h"

static std::atomic<int> s_permit;
static std::atomic<KORA_BEACON_CMD_SENDER> s_sender;

int kora_beacon_dev_mgmt_start(void) { return 0; }

int kora_gw_beacon_join_permit(int permit, uint32_t timeout_s)
{
    PR_DEBUG("beacon join permit:%d timeout:%u", permit, (unsigned)timeout_s);
    s_permit = permit ? 1 : 0;
    return 0;
}

int kora_gw_beacon_join_permit_get(void) { return s_permit; }

void kora_gw_beacon_join_step(void) {}

void kora_gw_beacon_cmd_sender_set(KORA_BEACON_CMD_SENDER sender) { s_sender = sender; }

int kora_gw_beacon_send_cmd3(const char *id, const uint8_t *cmd, uint8_t len)
{
    if (!id || !cmd || !len)
        return -2;
    KORA_BEACON_CMD_SENDER s = s_sender;
    return s ? s(id, cmd, len) : -4;
}

void kora_gw_beacon_rx_cache_del(const char *) {}

// Beacon receive, least form: the structures offered are counted, nothing more is done yet.
#include <atomic>

#include "kora_gw_beacon.h"

static std::atomic<uint32_t> s_seen[2];

int kora_gw_beacon_adv_v1_recv(const uint8_t *st, uint8_t len, int8_t)
{
    if (!st || !len)
        return -2;
    s_seen[0]++;
    return 0;
}

int kora_gw_beacon_adv_v2_recv(const uint8_t *st, uint8_t len, int8_t)
{
    if (!st || !len)
        return -2;
    s_seen[1]++;
    return 0;
}

uint32_t kora_gw_beacon_adv_seen(int v2) { return s_seen[v2 ? 1 : 0]; }

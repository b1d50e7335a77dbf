// Beacon replay protection and the beacon debug MAC filter.
//
// The replay cache holds the last accepted number of up to 200 sources in most-recently-seen
// order (a small array moved to the front on every frame: the sources heard most often are found
// first). A sender's counter may wrap: above 35534 a number far below the last one is taken as the
// counter having wrapped.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "ble_master_owner.h"
#include "kora_gw_beacon.h"
#include "kora_gw_beacon_rpl.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"

// Keeps two kinds of numbers apart, each under its own mutex: the gateway's sending counter,
// backed by the key-value store, and the last number accepted from each heard source.
// ble_beacon_rpl_init has to run first, since ble_beacon_rpl_check rejects everything until then.
// The debug filter picks the MAC whose checks are traced. Where both mutexes are taken, s_own_mu
// comes before s_mu.
#define RPL_KV "beacon_rpl_sn"
#define RPL_STEP 100
#define RPL_WRAP_SPAN 35534

typedef struct {
    uint16_t src;
    uint16_t sn;
} rpl_entry;

static std::mutex s_mu;
static std::atomic<int> s_inited;
static rpl_entry s_cache[BEACON_RPL_SOURCES_MAX];
static uint32_t s_num;

// Own numbers: used from the send paths only.
static std::mutex s_own_mu;
static uint16_t s_src;
static uint16_t s_sn;
static uint16_t s_countdown;

static std::atomic<uint8_t> s_filter_on;
static uint8_t s_filter_mac[6];
static std::mutex s_filter_mu;

static void sn_store(uint16_t sn)
{
    uint8_t b[2] = {(uint8_t)sn, (uint8_t)(sn >> 8)};
    if (wd_common_write(RPL_KV, b, 2) != 0)
        PR_ERR("Store %s failed.", RPL_KV);
}

// Resumes 100 above the stored number, because up to 100 may have gone out since it was stored: a
// stored 500 covers 500 to 599, so the next start sends from 600 and stores that at once.
static void own_load(void)
{
    uint16_t node = 0;
    if (gw_beacon_nodeid_get(&node) == 0)
        s_src = node;
    uint8_t *d = nullptr;
    uint32_t len = 0;
    uint16_t sn = RPL_STEP;
    if (wd_common_read(RPL_KV, &d, &len) == 0 && d && len == 2)
        sn = (uint16_t)((d[0] | d[1] << 8) + RPL_STEP);
    pal_free(d);
    uint8_t b[2] = {(uint8_t)sn, (uint8_t)(sn >> 8)};
    if (wd_common_write(RPL_KV, b, 2) != 0) {
        PR_ERR("Store %s failed.", RPL_KV);
        sn = RPL_STEP;
    }
    s_sn = sn;
    s_countdown = RPL_STEP;
    PR_DEBUG("nodeid:%04x,sn:%d,sn store threshold:%d ", s_src, s_sn, RPL_STEP);
}

// A second call returns at once, without jumping the counter another 100 ahead. s_inited is set
// last, which opens ble_beacon_rpl_check.
int ble_beacon_rpl_init(void)
{
    PR_DEBUG("ble_beacon_rpl_init");
    std::lock_guard<std::mutex> o(s_own_mu);
    if (s_inited)
        return 0;
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_num = 0;
    }
    own_load();
    s_inited = 1;
    return 0;
}

// Gives the number before incrementing it, under the mutex, so two advancing callers get different
// ones. A node id of 0 is not taken over; the earlier one stays in use.
int ble_beacon_src_sn_get(uint16_t *node_id, uint16_t *sn, int advance)
{
    std::lock_guard<std::mutex> o(s_own_mu);
    uint16_t node = 0;
    // A re-activated gateway has a new node id: its frames carry it from then on.
    if (gw_beacon_nodeid_get(&node) == 0 && node)
        s_src = node;
    if (!s_src)
        return -6;
    if (node_id)
        *node_id = s_src;
    if (sn)
        *sn = s_sn;
    if (advance) {
        s_sn++;
        if (--s_countdown == 0) {
            // Stores the next unused number.
            sn_store(s_sn);
            s_countdown = RPL_STEP;
        }
    }
    return 0;
}

// Removes the stored number alone; the running s_sn goes on and is written again at the next
// store.
void ble_beacon_rpl_sn_clear(void)
{
    PR_DEBUG("clear gw beacon sn.");
    wd_common_delete(RPL_KV);
}

static int cache_find(uint16_t src)
{
    for (uint32_t i = 0; i < s_num; i++)
        if (s_cache[i].src == src)
            return (int)i;
    return -1;
}

// Moves entry i to the front.
static void cache_front(uint32_t i)
{
    rpl_entry e = s_cache[i];
    memmove(&s_cache[1], &s_cache[0], i * sizeof(rpl_entry));
    s_cache[0] = e;
}

// An equal number is a repeat and is rejected. With 65000 as the last number, those below 65000 -
// 35534 = 29466 pass as wrapped, while 40000 is rejected. A source not in the cache passes with
// whatever number it carries, and that becomes its baseline.
int ble_beacon_rpl_check(uint16_t src, uint16_t sn)
{
    if (!s_inited)
        return 0;
    uint8_t mac[6] = {0};
    bool traced = false;
    // While the filter is on, a source whose MAC cannot be found is rejected.
    if (s_filter_on) {
        if (kora_gw_beacon_get_mac_by_addr(src, mac) != 0)
            return 0;
        traced = beacon_debug_mac_filter_match(mac) && kora_gw_bt_log_level_get() > 3;
    }
    std::lock_guard<std::mutex> g(s_mu);
    int i = cache_find(src);
    if (i >= 0) {
        uint16_t last = s_cache[i].sn;
        bool ok = sn > last || (last > RPL_WRAP_SPAN && sn < last && sn < last - RPL_WRAP_SPAN);
        if (traced && sn != last)
            PR_DEBUG("MAC: %02x:%02x:%02x:%02x:%02x:%02x ##[%04x,%d,%d,%d,%d]", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5], src, sn, last, ok ? 1 : 0, (int)s_num);
        if (ok)
            s_cache[i].sn = sn;
        // A rejected frame moves its source to the front as well: being heard counts, not being
        // accepted.
        cache_front((uint32_t)i);
        return ok ? 1 : 0;
    }
    // Must come before the memmove: with 200 entries shifted, the last would land past the array.
    if (s_num >= BEACON_RPL_SOURCES_MAX)
        s_num--; // the least recently seen source goes
    memmove(&s_cache[1], &s_cache[0], s_num * sizeof(rpl_entry));
    s_cache[0].src = src;
    s_cache[0].sn = sn;
    s_num++;
    if (traced)
        PR_DEBUG("MAC: %02x:%02x:%02x:%02x:%02x:%02x ##2[%04x,%d,%d]", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
                 src, sn, (int)s_num);
    return 1;
}

int ble_beacon_rpl_debug_query(int all, const char *mac_str)
{
    if (all) {
        std::lock_guard<std::mutex> g(s_mu);
        for (uint32_t i = 0; i < s_num; i++)
            PR_DEBUG("nodeid:0x%02x,current store sn:%d", s_cache[i].src, s_cache[i].sn);
        return 0;
    }
    if (!mac_str || strlen(mac_str) < 12)
        return -1;
    uint8_t mac[6];
    kora_gw_bt_str_to_hex(mac, mac_str, 6);
    uint16_t node = 0;
    if (kora_gw_beacon_get_addr_by_mac(mac, &node) != 0)
        return -1;
    char text[128];
    {
        std::lock_guard<std::mutex> g(s_mu);
        int i = cache_find(node);
        if (i < 0)
            return 0;
        if (kora_gw_bt_log_level_get() > 3)
            PR_DEBUG("MAC: %02x:%02x:%02x:%02x:%02x:%02x nodeid:0x%02x,current store sn:%d", mac[0], mac[1], mac[2],
                     mac[3], mac[4], mac[5], node, s_cache[i].sn);
        snprintf(text, sizeof text, "mac:%02x:%02x:%02x:%02x:%02x:%02x,nodeid:0x%02x,current store sn:%d", mac[0],
                 mac[1], mac[2], mac[3], mac[4], mac[5], node, s_cache[i].sn);
    }
    // Sent after s_mu is released, so an upload does not hold up the check of received frames.
    kora_gw_bt_debug_log_upload(text);
    return 0;
}

// The MAC is set before the switch goes on. A first byte of 0xFF matches every MAC; enabling with
// a null or short string leaves zeros, which match just the all-zero MAC.
int beacon_debug_mac_filter_set(uint8_t enable, const char *mac_str)
{
    std::lock_guard<std::mutex> g(s_filter_mu);
    memset(s_filter_mac, 0, sizeof s_filter_mac);
    if (enable && mac_str && strlen(mac_str) >= 12)
        kora_gw_bt_str_to_hex(s_filter_mac, mac_str, 6);
    s_filter_on = enable;
    return 0;
}

bool beacon_debug_mac_filter_match(const uint8_t mac[6])
{
    if (!s_filter_on || !mac)
        return false;
    std::lock_guard<std::mutex> g(s_filter_mu);
    return s_filter_mac[0] == 0xFF || memcmp(s_filter_mac, mac, 6) == 0;
}

uint8_t beacon_debug_mac_filter_enabled(void) { return s_filter_on; }

void ble_beacon_rpl_reset(void)
{
    std::lock_guard<std::mutex> o(s_own_mu);
    std::lock_guard<std::mutex> g(s_mu);
    s_inited = 0;
    s_num = 0;
    s_src = 0;
    s_sn = 0;
    s_countdown = 0;
    s_filter_on = 0;
    memset(s_filter_mac, 0, sizeof s_filter_mac);
}

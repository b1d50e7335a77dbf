#include "kora_gw_host_lqi.h"

#include "pal_log.h"
#include "pal_system.h"
#include "pal_zigbee_host.h"

#include <string.h>

namespace {

typedef struct route_node {
    uint16_t node_id;
    struct route_node *next;
} route_node;

route_node *s_head = nullptr;
route_node *s_tail = nullptr;
uint32_t s_count = 0;
uint16_t s_start = 0;

// Report slot 15: a link's quality as heard by the forwarder (0: the coordinator).
typedef int (*lqi_report_fn)(const uint8_t *eui64, uint16_t node_id, int8_t rssi, uint8_t lqi, uint16_t forwarder);

void report(const uint8_t eui64[8], uint16_t node_id, uint8_t lqi)
{
    lqi_report_fn s15 = (lqi_report_fn)pal_zigbee_host_get_report_cbs()->slot[15];
    if (s15)
        s15(eui64, node_id, kora_gw_host_lqi_to_rssi(lqi), lqi, 0);
}

// The coordinator's neighbour entries of node (all when all is set) to the LQI report.
void report_coordinator_neighbors(bool all, uint16_t node)
{
    int n = pal_zigbee_host_coo_neighbor_table_count_get(0);
    for (int i = 0; i < n && i < 256; i++) {
        PAL_ZG_NEIGHBOR_S e;
        memset(&e, 0, sizeof(e));
        if (pal_zigbee_host_coo_neighbor_get(0, (uint8_t)i, &e) != 0)
            continue;
        if (!all && e.short_id != node)
            continue;
        uint8_t eui[8];
        if (pal_zigbee_host_get_eui64(0, eui, e.short_id) != 0) {
            PR_DEBUG("Not found nodeid to eui64:%04x.", e.short_id);
            continue;
        }
        report(eui, e.short_id, e.average_lqi);
    }
}

} // namespace

int8_t kora_gw_host_lqi_to_rssi(uint8_t lqi) { return (int8_t)((int)lqi * 91 / 255 - 81); }

int kora_gw_host_route_chain_append(uint16_t node_id, int is_start)
{
    route_node *e = (route_node *)pal_malloc(sizeof(route_node));
    if (!e) {
        PR_ERR("malloc error.");
        return -3;
    }
    e->node_id = node_id;
    e->next = nullptr;
    if (s_tail)
        s_tail->next = e;
    else
        s_head = e;
    s_tail = e;
    s_count++;
    if (is_start)
        s_start = node_id;
    return 0;
}

void kora_gw_host_route_chain_clear(void)
{
    while (s_head) {
        route_node *n = s_head->next;
        pal_free(s_head);
        s_head = n;
    }
    s_tail = nullptr;
    s_count = 0;
    s_start = 0;
}

uint32_t kora_gw_host_route_chain_count(void) { return s_count; }

int kora_gw_host_route_chain_next_hop(uint16_t a, uint16_t b)
{
    for (route_node *e = s_head; e && e->next; e = e->next)
        if (e->node_id == a && e->next->node_id == b)
            return 0;
    return -6;
}

int kora_gw_host_lqi_chain_request(uint16_t node_id)
{
    if (!s_head) {
        PR_ERR("not exist source route table.");
        return -1;
    }
    if (s_start != node_id) {
        PR_ERR("source route table start node not equal.");
        return -1;
    }
    uint16_t prev = 0;
    for (route_node *e = s_head; e; e = e->next) {
        if (e != s_head) {
            if (e->node_id != 0) {
                if (pal_zigbee_host_send_lqi_table_request(0, e->node_id, 0) == 0)
                    PR_DEBUG("Only LqiTblRequest success 0x%2X startindex=0", e->node_id);
                else
                    PR_DEBUG("Only LqiTblRequest failed 0x%2X startindex=0", e->node_id);
            } else {
                report_coordinator_neighbors(false, prev);
            }
        }
        prev = e->node_id;
    }
    return 0;
}

int kora_gw_host_lqi_all_request(void)
{
    int size = pal_zigbee_host_get_source_route_table_size(0);
    if (size < 0)
        size = 0;
    if (size > 255)
        size = 255;
    report_coordinator_neighbors(true, 0);
    uint16_t relays[LQI_MAX_RELAYS];
    int count = 0;
    for (int i = 0; i < size; i++) {
        uint16_t dst = 0;
        uint8_t closer = 0xFF;
        if (pal_zigbee_host_get_source_route_table_entry(0, (uint8_t)i, &dst, &closer) != 0) {
            PR_ERR("cNodeid 0x%04X get_source_route_table_entry %d of %d total entries error.", dst, i, size);
            break;
        }
        // A table whose closer indexes loop would never reach 0xFF: at most as many steps as
        // the table has entries.
        int steps = 0;
        while (closer != 0xFF) {
            if (steps++ >= size) {
                PR_ERR("source route of 0x%04X loops, cut after %d steps", dst, size);
                break;
            }
            uint16_t d2 = 0;
            uint8_t c2 = 0xFF;
            if (pal_zigbee_host_get_source_route_table_entry(0, closer, &d2, &c2) != 0) {
                PR_ERR("destination 0x%04X get_source_route_table_entry %d of %d total entries error.", dst, closer,
                       size);
                break;
            }
            bool known = false;
            for (int k = 0; k < count && !known; k++)
                known = relays[k] == d2;
            if (!known) {
                if (count == LQI_MAX_RELAYS) {
                    PR_ERR("Nodes Num too much!!");
                    return 0;
                }
                relays[count++] = d2;
            }
            closer = c2;
        }
    }
    PR_DEBUG("RelayNodes amount:%d", count);
    for (int k = 0; k < count; k++)
        if (pal_zigbee_host_send_lqi_table_request(0, relays[k], 0) != 0)
            PR_DEBUG("Only LqiTblRequest failed 0x%2X", relays[k]);
    PR_DEBUG("End of all nodes LqiTblRequest");
    return 0;
}

void kora_gw_host_lqi_all_request_void(void) { kora_gw_host_lqi_all_request(); }
void kora_gw_host_lqi_chain_request_void(uint16_t node_id) { kora_gw_host_lqi_chain_request(node_id); }

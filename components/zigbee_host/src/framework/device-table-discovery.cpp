#include "device-table-discovery.h"

#include "af-event.h"
#include "af-send.h"
#include "device-table.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "zcl-core.h"

#include <stdio.h>
#include <string.h>

namespace {

dt_task s_queue[DT_QUEUE_SIZE];
uint8_t s_count;
dt_discovery_hooks s_hooks;
EmberEventControl s_event;
bool s_event_registered;
uint8_t s_busy_run;                 // consecutive 0x72 send statuses
bool s_mark_ieee, s_mark_nwk, s_mark_announce;
uint8_t s_zdo_seq;

const uint8_t k_null_eui[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void eui_text(const uint8_t eui64[8], char out[17]) { kora_gw_host_eui_text(eui64, out); }

// Shell sort by key, gap count/2 halved down to 1.
template <typename Less> void shell_sort(Less less)
{
    for (int gap = s_count / 2; gap > 0; gap /= 2)
        for (int i = gap; i < s_count; i++) {
            dt_task t = s_queue[i];
            int j = i;
            for (; j >= gap && less(t, s_queue[j - gap]); j -= gap)
                s_queue[j] = s_queue[j - gap];
            s_queue[j] = t;
        }
}

void sort_queue(void)
{
    shell_sort([](const dt_task &a, const dt_task &b) { return a.delay < b.delay; });
    shell_sort([](const dt_task &a, const dt_task &b) { return a.hold > b.hold; });
}

void delete_entry(uint8_t index)
{
    if (index >= s_count)
        return;
    memmove(&s_queue[index], &s_queue[index + 1], sizeof(dt_task) * (size_t)(s_count - index - 1));
    s_count--;
    memset(&s_queue[s_count], 0, sizeof(dt_task));
}

uint8_t find_entry(uint16_t node_id, uint8_t endpoint)
{
    for (uint8_t i = 0; i < s_count; i++)
        if (s_queue[i].node_id == node_id && s_queue[i].endpoint == endpoint)
            return i;
    return 255;
}

void set_state(uint8_t index, uint8_t state, uint16_t delay)
{
    if (index >= s_count)
        return;
    s_queue[index].state = state;
    s_queue[index].delay = delay;
    sort_queue();
}

uint16_t delay_from_status(uint8_t status)
{
    if (status != 0x72) {
        s_busy_run = 0;
        return DT_RETRY_DELAY;
    }
    s_busy_run++;
    if (s_busy_run >= 5) {
        s_busy_run = 0;
        return DT_RETRY_DELAY;
    }
    return s_busy_run <= 2 ? DT_RETRY_DELAY : DT_BUSY_DELAY;
}

uint8_t zdo_send(uint16_t node, uint16_t cluster, const uint8_t *payload, uint8_t len, uint16_t options)
{
    if (s_hooks.zdo_send)
        return s_hooks.zdo_send(node, cluster, payload, len, options);
    ember_aps_frame aps;
    memset(&aps, 0, sizeof(aps));
    aps.cluster_id = cluster;
    aps.options = options;
    return af_send(EMBER_OUTGOING_DIRECT, node, &aps, 0, payload, len, AF_DEFAULT_RADIUS);
}

bool long_permit_busy(void) { return s_hooks.long_permit_busy && s_hooks.long_permit_busy(); }

void add_task(const uint8_t eui64[8], uint16_t node, uint8_t ep, uint8_t state)
{
    dt_task t;
    memset(&t, 0, sizeof(t));
    memcpy(t.eui64, eui64, 8);
    t.node_id = node;
    t.endpoint = ep;
    t.state = state;
    addQueue(&t);
}

void active_ep_response(uint16_t sender, const uint8_t *msg, uint16_t len)
{
    zdo_active_ep_rsp r;
    if (zdo_active_ep_rsp_parse(msg, len, &r) != 0)
        return; // not success or cut short: the task asks again
    uint8_t i = find_entry(sender, 0);
    if (i == 255)
        return;
    uint8_t eui[8];
    memcpy(eui, s_queue[i].eui64, 8);
    delete_entry(i);
    PR_DEBUG("node_id:0x%04X number of ep: %d", sender, r.count);
    for (uint8_t k = 0; k < r.count; k++) {
        PR_DEBUG("ep: %d", r.endpoints[k]);
        add_task(eui, sender, r.endpoints[k], DT_TASK_SIMPLE_DESC);
    }
    if (s_hooks.active_ep)
        s_hooks.active_ep(eui, sender, r.count, r.endpoints);
}

#define LQI_RECORD_LEN 22
#define LQI_HEADER_LEN 5

// One page of a neighbour table: each record to the LQI hook, then the next page while the
// table has more entries than the pages so far.
void lqi_table_response(uint16_t sender, const uint8_t *msg, uint16_t len)
{
    if (!msg || len < LQI_HEADER_LEN || msg[1] != 0x00) {
        PR_DEBUG(">>>LQI>>>Wrong status of Neighbor MgntLqi data");
        return;
    }
    uint8_t total = msg[2], start = msg[3], count = msg[4];
    if (len != count * LQI_RECORD_LEN + LQI_HEADER_LEN) {
        PR_DEBUG(">>>LQI>>>ZDO message len[%d] != request len[%d]", len, count * LQI_RECORD_LEN + LQI_HEADER_LEN);
        return;
    }
    for (uint8_t i = 0; i < count; i++) {
        const uint8_t *r = msg + LQI_HEADER_LEN + i * LQI_RECORD_LEN;
        uint16_t node = (uint16_t)(r[16] | (r[17] << 8));
        uint8_t lqi = r[21];
        PR_DEBUG(">>>LQI>>> %04X----%04X: lqi=%d.", sender, node, lqi);
        if (s_hooks.lqi)
            s_hooks.lqi(node, lqi, (int8_t)(lqi * 91 / 255 - 81), sender);
    }
    // count 0 would ask for the same page again: the walk ends there.
    if (count != 0 && start + count < total) {
        uint8_t next = (uint8_t)(start + count);
        if (dt_lqi_table_request(sender, next) == 0)
            PR_DEBUG(">>>LQI>>>LqiTblRequest success 0x%04X start_idx=%d", sender, next);
        else
            PR_DEBUG(">>>LQI>>>LqiTblRequest fail 0x%04X start_idx=%d", sender, next);
    } else {
        PR_DEBUG(">>>LQI>>>LqiTblRequest done ======== 0x%04X ============", sender);
    }
}

uint16_t fast_placeholder(uint16_t node)
{
    for (uint16_t i = kora_dt_index_from_node_id(node); i != DT_NULL_INDEX;
         i = kora_dt_index_from_node_id_after(node, (uint16_t)(i + 1)))
        if (kora_dt_table()[i].endpoint == 0) {
            PR_DEBUG("[%s:%d]: Nodeid:0x%02x is fast simple.\n", "emAfFastAddGetDevTable_qx", __LINE__, node);
            return i;
        }
    return DT_NULL_INDEX;
}

void simple_desc_response(uint16_t sender, const uint8_t *msg, uint16_t len)
{
    zdo_simple_desc_rsp r;
    if (zdo_simple_desc_rsp_parse(msg, len, &r) != 0)
        return;
    PR_DEBUG("nodeId = 0x%04X endpoint = 0x%x.\n", sender, r.endpoint);
    uint16_t idx = kora_dt_index_from_node_id_endpoint(sender, r.endpoint);
    if (idx == DT_NULL_INDEX)
        idx = fast_placeholder(sender);
    if (idx == DT_NULL_INDEX)
        idx = kora_dt_free_index();
    if (idx == DT_NULL_INDEX) {
        PR_DEBUG("Error: Device Table Full");
        return;
    }
    PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(idx);
    e->device_id = r.device_id;
    uint8_t in = r.in_count;
    if (in > PAL_ZG_DT_CLUSTERS) {
        PR_DEBUG("cluster count is out of limit, %d -> %d", in, PAL_ZG_DT_CLUSTERS);
        in = PAL_ZG_DT_CLUSTERS;
    }
    uint8_t n = 0;
    for (uint8_t k = 0; k < in; k++)
        e->cluster_ids[n++] = zdo_cluster_at(r.in_clusters, k);
    e->cluster_out_start = n;
    for (uint8_t k = 0; k < r.out_count && n < PAL_ZG_DT_CLUSTERS; k++)
        e->cluster_ids[n++] = zdo_cluster_at(r.out_clusters, k);
    while (n < PAL_ZG_DT_CLUSTERS)
        e->cluster_ids[n++] = 0xFFFF;
    uint8_t q = find_entry(sender, r.endpoint);
    if (q == 255)
        return;
    memcpy(e->eui64, s_queue[q].eui64, 8);
    e->node_id = s_queue[q].node_id;
    e->endpoint = s_queue[q].endpoint;
    delete_entry(q);
    e->state = DT_STATE_JOINED;
    if (s_hooks.endpoint_done)
        s_hooks.endpoint_done(e->eui64, r.profile_id, idx);
    kora_dt_save();
}

} // namespace

void dt_discovery_set_hooks(const dt_discovery_hooks *hooks)
{
    memset(&s_hooks, 0, sizeof(s_hooks));
    if (hooks)
        s_hooks = *hooks;
}

void dt_discovery_init(void)
{
    static const EmberEventData events[] = {{&s_event, deviceTableDiscoveryEventHandler}, {nullptr, nullptr}};
    if (!s_event_registered && emberTaskInit(events) >= 0)
        s_event_registered = true;
    emberEventControlSetInactive(&s_event);
    memset(s_queue, 0, sizeof(s_queue));
    s_count = 0;
    s_busy_run = 0;
    s_mark_ieee = s_mark_nwk = s_mark_announce = false;
}

uint8_t dt_queue_count(void) { return s_count; }
const dt_task *dt_queue_at(uint8_t index) { return index < s_count ? &s_queue[index] : nullptr; }

int addQueue(const dt_task *task)
{
    if (s_count >= DT_QUEUE_SIZE) {
        PR_DEBUG("addQueue fail, queue is full. queueSize == %d.", s_count);
        return 0;
    }
    PR_DEBUG("addQueue success queueSize == %d. nodeId:0x%04X ep:%d", s_count, task->node_id, task->endpoint);
    s_queue[s_count] = *task;
    s_queue[s_count].delay = 0;
    s_queue[s_count].age = 0;
    s_queue[s_count].retry = 0;
    s_queue[s_count].hold = 0;
    s_count++;
    sort_queue();
    if (s_count == 1)
        emberEventControlSetActive(&s_event);
    return 1;
}

void deleteQueueEntriesByEui(const uint8_t eui64[8])
{
    for (int i = s_count - 1; i >= 0; i--)
        if (memcmp(s_queue[i].eui64, eui64, 8) == 0)
            delete_entry((uint8_t)i);
}

void dt_queue_print(void)
{
    PR_DEBUG("index    node  ep  state  delay  wait");
    for (uint8_t i = 0; i < s_count; i++)
        PR_DEBUG("  %d   0x%2X  %d    %d     %d    %d", i, s_queue[i].node_id, s_queue[i].endpoint, s_queue[i].state,
                 s_queue[i].delay, (int)s_queue[i].age);
}

void deviceTableDiscoveryEventHandler(void)
{
    emberEventControlSetInactive(&s_event);
    if (s_count && (s_queue[0].delay == 0 || (!long_permit_busy() && s_queue[0].hold != 0))) {
        char text[17];
        eui_text(s_queue[0].eui64, text);
        PR_DEBUG("discovery head %s", text);
        uint8_t idx = find_entry(s_queue[0].node_id, s_queue[0].endpoint);
        bool serve = true;
        if (long_permit_busy()) {
            s_queue[idx].hold++;
            set_state(idx, s_queue[idx].state, DT_RETRY_DELAY);
            if (s_queue[0].age < 600) {
                serve = false;
            } else {
                dt_queue_print();
                idx = 0;
            }
        }
        if (serve) {
            dt_task *t = &s_queue[idx];
            uint8_t state = t->state, buf[4];
            uint16_t delay = DT_RETRY_DELAY;
            switch (t->state) {
            case DT_TASK_ACTIVE_EP: {
                PR_DEBUG("Send active request.nodeId:0x%04X\n", t->node_id);
                int n = zdo_active_ep_req_build(buf, ++s_zdo_seq, t->node_id);
                delay = delay_from_status(zdo_send(t->node_id, ZDO_ACTIVE_EP_REQ, buf, (uint8_t)n, 0));
                state = DT_TASK_ACTIVE_EP_WAIT;
                break;
            }
            case DT_TASK_SIMPLE_DESC: {
                PR_DEBUG("Send simple descriptor.nodeId:0x%04X ep:%d\n", t->node_id, t->endpoint);
                int n = zdo_simple_desc_req_build(buf, ++s_zdo_seq, t->node_id, t->endpoint);
                delay = delay_from_status(zdo_send(t->node_id, ZDO_SIMPLE_DESC_REQ, buf, (uint8_t)n, 0x1000));
                state = DT_TASK_SIMPLE_DESC_WAIT;
                break;
            }
            default: // an answer did not come in time: ask again
                t->retry++;
                if (t->retry % 3 == 0)
                    PR_DEBUG("DISCOVERY ROUTE REPAIR RETURN RESULT: status=%d", 0);
                state = t->state == DT_TASK_ACTIVE_EP_WAIT ? DT_TASK_ACTIVE_EP : DT_TASK_SIMPLE_DESC;
                delay = DT_RETRY_DELAY;
                break;
            }
            t->hold = 0;
            set_state(idx, state, delay);
        }
    }
    if (s_count == 0)
        return;
    emberEventControlSetDelayMS(&s_event, DT_TICK_MS);
    uint32_t limit = pal_zigbee_host_get_permit_net_status() == 2 ? DT_AGE_LIMIT_LONG : DT_AGE_LIMIT;
    for (int i = s_count - 1; i >= 0; i--) {
        dt_task *t = &s_queue[i];
        t->age++;
        if (t->delay)
            t->delay--;
        if (t->age > limit) {
            PR_DEBUG("delete taskQueue timeout, nodeId:0x%04X ep:%d.", t->node_id, t->endpoint);
            delete_entry((uint8_t)i);
        }
    }
}

int emAfDeviceTableDiscoveryStart(uint16_t node_id, const char *dev_id)
{
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0 || memcmp(eui, k_null_eui, 8) == 0) {
        PR_DEBUG("The EUI64 invalid[%s], maybe this is a green power device? or some error, return.",
                 dev_id ? dev_id : "");
        return -1;
    }
    for (int i = s_count - 1; i >= 0; i--) {
        dt_task *t = &s_queue[i];
        if (memcmp(t->eui64, eui, 8) != 0)
            continue;
        if (t->node_id != node_id) {
            PR_DEBUG("Need deleteQueueEntry and create new task. oldNode:0x%04X node_id:0x%04X.", t->node_id,
                     node_id);
            delete_entry((uint8_t)i);
        } else if (t->state == DT_TASK_ACTIVE_EP) {
            delete_entry((uint8_t)i);
        }
    }
    add_task(eui, node_id, 0, DT_TASK_ACTIVE_EP);
    return 0;
}

void deviceTableTrustCenterJoinCallback(uint16_t node_id, const uint8_t eui64[8], uint16_t parent, uint8_t status,
                                        uint8_t decision)
{
    (void)parent;
    static const char *names[] = {"STANDARD_SECURITY_SECURED_REJOIN", "STANDARD_SECURITY_UNSECURED_JOIN",
                                  "DEVICE_LEFT", "STANDARD_SECURITY_UNSECURED_REJOIN"};
    char text[17];
    eui_text(eui64, text);
    PR_DEBUG("TC Join Callback %2x , decision: %d, status: %d", node_id, decision, status);
    if (status < 4)
        PR_DEBUG("****** newNodeEui64  %s  %s ******", text, names[status]);
    else
        PR_DEBUG("******newNodeEui64 %s  %d ******", text, status);
    uint16_t idx = kora_dt_index_from_eui64_after(eui64, 0);
    if (status == 1 || status == 2) {
        if (idx != DT_NULL_INDEX) {
            for (uint16_t i = idx; i != DT_NULL_INDEX; i = kora_dt_next_index_same_eui64(i))
                kora_dt_table()[i].join_flag = 1;
            if (status == 1)
                PR_DEBUG("join flag:%d.", 1);
        }
        if (status == 2) {
            deleteQueueEntriesByEui(eui64);
            if (s_hooks.device_left)
                s_hooks.device_left(eui64, 0);
        }
        return;
    }
    if (idx != DT_NULL_INDEX && kora_dt_table()[idx].state == DT_STATE_LEAVE_SENT) {
        emberAfPluginDeviceTableSendLeave(idx);
        return;
    }
    PR_DEBUG("new device line %d", __LINE__);
    NewDeviceJoinHandler(node_id, eui64, 0);
    if ((status == 0 || status == 3) && s_hooks.rejoin)
        s_hooks.rejoin(eui64);
}

int ZDOMessageReceived(uint16_t sender, uint16_t cluster, const uint8_t *msg, uint16_t len, uint8_t lqi)
{
    PR_DEBUG("ZDOMessageReceived node id:0x%04x ,cluster:0x%04x ", sender, cluster);
    switch (cluster) {
    case ZDO_DEVICE_ANNOUNCE: {
        zdo_device_announce a;
        PR_DEBUG("END_DEVICE_ANNOUNCE");
        PR_DEBUG("%s | %s | P:%u | %s | ERR:0 |[ nodeId:0x%04x, cluster:0x%04x ]", "SUB_DEV", "ZB_ADD_HOST", 3u,
                 "zb_host_rcv_announce", sender, cluster);
        if (zdo_device_announce_parse(msg, len, &a) != 0)
            break;
        s_mark_announce = true;
        NewDeviceJoinHandler(sender, a.eui64, lqi);
        break;
    }
    case 0x8000:
    case 0x8001: {
        PR_DEBUG(cluster == 0x8000 ? "NETWORK_ADDRESS_RESPONSE" : "IEEE_ADDRESS_RESPONSE ");
        if (!msg || len < 12 || msg[1] != 0x00)
            break; // only a successful answer carries the pair
        uint16_t node = (uint16_t)(msg[10] | (msg[11] << 8));
        PR_DEBUG(cluster == 0x8000 ? "netaddr source node %2x" : "Ieee source node %2x", node);
        if (cluster == 0x8000)
            s_mark_nwk = true;
        else
            s_mark_ieee = true;
        NewDeviceJoinHandler(node, msg + 2, lqi);
        break;
    }
    case ZDO_SIMPLE_DESC_RSP:
        PR_DEBUG("Simple Descriptor Response");
        simple_desc_response(sender, msg, len);
        break;
    case ZDO_ACTIVE_EP_RSP:
        PR_DEBUG("Active Endpoints Response");
        active_ep_response(sender, msg, len);
        break;
    case 0x8021: {
        PR_DEBUG("BIND_RESPONSE ");
        if (!msg || len < 2 || !s_hooks.bind_rsp)
            break;
        uint8_t eui[8] = {0};
        kora_dt_eui64_from_node_id(sender, eui);
        s_hooks.bind_rsp(eui, msg[0], msg[1]);
        break;
    }
    case 0x8031:
        PR_DEBUG("LQI_TABLE_RESPONSE handle ZDO cluster %02x", cluster);
        lqi_table_response(sender, msg, len);
        break;
    case 0x8033:
        PR_DEBUG("BINDING_TABLE_RESPONSE");
        break;
    case 0x8034:
    case 0x8036:
        break;
    default:
        PR_DEBUG("Untracked ZDO %2x", cluster);
        break;
    }
    return 0;
}

uint8_t dt_lqi_table_request(uint16_t node_id, uint8_t start_index)
{
    uint8_t p[2] = {++s_zdo_seq, start_index};
    return zdo_send(node_id, 0x0031, p, sizeof(p), 0x0040);
}

namespace {

// The new-device handling of NewDeviceJoinHandler after its long-permit-join hand-over; the long
// permit join's own hand-over comes with the announce mark alone (no address-response marks).
void new_device_join(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi, int join_status, bool ieee, bool nwk,
                     bool announce, bool long_permit)
{
    bool scan = long_permit ? join_status != 0 : (!ieee || join_status != 0);
    bool closed = long_permit ? join_status == 0 : (ieee && join_status == 0);
    uint16_t idx = kora_dt_index_from_eui64_after(eui64, 0);
    if (idx == DT_NULL_INDEX) {
        if (scan) {
            for (int i = s_count - 1; i >= 0; i--) {
                dt_task *t = &s_queue[i];
                if (memcmp(t->eui64, eui64, 8) != 0)
                    continue;
                if (t->state != DT_TASK_ACTIVE_EP && t->node_id == node_id) {
                    PR_DEBUG("Nodeid:0x%04x is joining.", node_id);
                    return;
                }
                delete_entry((uint8_t)i);
            }
        }
        if (closed) {
            if (!s_hooks.whitelist || !s_hooks.whitelist(eui64)) {
                PR_DEBUG("Net is closed.");
                if (s_hooks.closed_network)
                    s_hooks.closed_network(eui64, node_id);
                return;
            }
            PR_DEBUG("Nodeid:0x%04x is whitelist_join.", node_id);
        }
        if (s_hooks.new_device)
            s_hooks.new_device(eui64, node_id);
        return;
    }
    PAL_ZG_DEVICE_TABLE_S *e = &kora_dt_table()[idx];
    if (ieee || nwk) {
        if (s_hooks.fresh)
            s_hooks.fresh(eui64, 0, lqi);
    } else if (!announce) {
        if (s_hooks.fresh)
            s_hooks.fresh(eui64, 1, lqi);
    } else if ((join_status != 0 && e->join_flag == 1) || (s_hooks.whitelist && s_hooks.whitelist(eui64))) {
        e->join_flag = 0;
        if (s_hooks.join_double && s_hooks.join_double(eui64, node_id) != 0)
            return;
    } else if (s_hooks.fresh) {
        s_hooks.fresh(eui64, 1, lqi);
    }
    uint16_t old = e->node_id;
    if (old != node_id) {
        PR_DEBUG("Node ID Change:  was %2x, is %2x", old, node_id);
        kora_dt_set_node_id(old, node_id);
        if (s_hooks.node_id_change)
            s_hooks.node_id_change(eui64, node_id);
        if (kora_dt_index_from_node_id_endpoint(node_id, e->endpoint) != DT_NULL_INDEX)
            kora_dt_save();
    }
}

} // namespace

void NewDeviceJoinHandler(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi)
{
    char text[17];
    eui_text(eui64, text);
    PR_DEBUG("%s, node: 0x%04x, eui64:%s", "NewDeviceJoinHandler", node_id, text);
    if (memcmp(eui64, k_null_eui, 8) == 0) {
        PR_DEBUG("The EUI64 invalid, maybe this is a green power device? or some error, return.");
        return;
    }
    int join_status = pal_zigbee_host_get_permit_net_status();
    bool ieee = s_mark_ieee, nwk = s_mark_nwk, announce = s_mark_announce;
    s_mark_ieee = s_mark_nwk = s_mark_announce = false;
    if (join_status == 2) {
        if (s_hooks.long_permit_join)
            s_hooks.long_permit_join(node_id, eui64, lqi);
        return;
    }
    new_device_join(node_id, eui64, lqi, join_status, ieee, nwk, announce, false);
}

void longPermitNewDeviceJoinHandler(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi)
{
    char text[17];
    eui_text(eui64, text);
    PR_DEBUG("%s, node: 0x%04x, eui64:%s", "long_premit NewDeviceJoinHandler", node_id, text);
    if (memcmp(eui64, k_null_eui, 8) == 0)
        return;
    new_device_join(node_id, eui64, lqi, pal_zigbee_host_get_permit_net_status(), false, false, true, true);
}

// Network and system reports from the host. All handlers run on the receiver thread.
#include "kora_z3_nwk_report.h"

#include "kora_cmd_utils.h"
#include "kora_gw_base_event.h"
#include "kora_z3_app.h"
#include "kora_z3_msg.h"
#include "log_seq.h"
#include "pal_log.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

std::mutex s_mu;
z3_nwk_report_ops s_ops = {};
uint8_t s_lqi_next = 0; // the next field of the record begun, 0 when none

void slot_coo_ver(const uint8_t *p, uint32_t len) { kora_z3_coo_ver_handle(p, len); }
void slot_sys(const uint8_t *p, uint32_t len) { kora_host_system_operate_handle(p, len); }

} // namespace

void kora_z3_nwk_report_set_ops(const z3_nwk_report_ops *ops)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_ops = ops ? *ops : z3_nwk_report_ops{};
}

void kora_z3_coo_ver_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload) {
        PR_ERR("Param is null.");
        return;
    }
    char ver[15] = {0};
    memcpy(ver, payload, len < 14 ? len : 14);
    ver[10] = 0; // the first 10 characters are kept
    kora_z3_msg_set_ncp_ver(ver);
    PR_DEBUG("Coo ver is: %s.", ver);
}

void kora_host_system_operate_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 1) {
        PR_ERR("kora_host_system_operate_handle parameter is NULL");
        return;
    }
    switch (payload[0]) {
    case 1:
        PR_DEBUG("##### reboot gateway app now ######");
        gw_event_publish(GW_EVT_CTL_REBOOT, nullptr);
        break;
    case 2: kora_z3_ncp_hard_reset_notify(); break;
    case 3: kora_z3_ncp_bootloader_notify(len > 1 ? payload[1] : 0); break;
    default: PR_ERR("Unknow host system operate %d", payload[0]); break;
    }
}

void kora_z3_ncp_bootloader_notify(uint8_t enter)
{
    PR_DEBUG("##### ncp enter bootloader ###### %d", enter);
    // The registered pair's second function takes no flag: it is told of an entry only.
    if (enter)
        kora_z3_ncp_bootloader_cb();
}

int kora_z3_debug_answer(void)
{
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = Z3_DEBUG_ANSWER;
    return kora_z3_msg_send_aux(&m);
}

void kora_z3_lqi_rssi_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < Z3_LQI_MSG_LEN) {
        PR_ERR("Param is null or invalid len.\n");
        return;
    }
    char id[33] = {0};
    memcpy(id, payload, 32);
    int8_t rssi = (int8_t)payload[32];
    uint8_t lqi = payload[33];
    uint16_t node = (uint16_t)(payload[34] | payload[35] << 8);
    uint16_t fnode = (uint16_t)(payload[36] | payload[37] << 8);
    PR_DEBUG("Recv EUI64=%s, nodeID=%04X, RSSI=%d, LQI=%d, fNodeID=%04X", id, node, rssi, lqi, fnode);
    subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev) {
        PR_ERR("Failed to find dev:%s", id);
        return;
    }
    dev->node_id = node;
    dev->rssi = rssi;
    dev->lqi = lqi;
    PR_DEBUG("set EUI64=%s/%04X,fNodeID=%04X, RSSI=%d, LQI=%d ", id, node, fnode, rssi, lqi);
}

int kora_z3_lqi_rpt_begin(void)
{
    s_lqi_next = 1;
    return log_seq_record(Z3_LQI_SEQ, 0, LS_TYPE_TIME, (intptr_t)uni_time_get_posix());
}

int kora_z3_lqi_rpt_add(const char *dev_id, uint8_t lqi)
{
    if (!s_lqi_next || s_lqi_next > 253)
        return -1;
    int r = log_seq_record(Z3_LQI_SEQ, s_lqi_next, LS_TYPE_STR, (intptr_t)dev_id);
    if (r == 0)
        r = log_seq_record(Z3_LQI_SEQ, (uint8_t)(s_lqi_next + 1), LS_TYPE_INT, lqi);
    s_lqi_next = (uint8_t)(s_lqi_next + 2);
    return r;
}

int kora_z3_lqi_rpt_end(void)
{
    if (!s_lqi_next)
        return -1;
    uint8_t id = s_lqi_next;
    s_lqi_next = 0;
    return log_seq_record_report_str(Z3_LQI_SEQ, id, LS_TYPE_STR, "z3_gw");
}

void kora_z3_route_chain_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 3) {
        PR_ERR("Param is null or invalid len.\n");
        return;
    }
    if (len > HOST_MSG_PAYLOAD_LEN)
        len = HOST_MSG_PAYLOAD_LEN; // the delay word behind the payload is no entry
    uint8_t index = payload[0], nodes = payload[2];
    PR_DEBUG("receive route table index[%d/%d] with %d nodes", index, payload[1], nodes);
    // Entries past the received length are not read.
    uint32_t n = nodes > 0 ? nodes - 1u : 0;
    if (3 + Z3_ROUTE_ENTRY_LEN * n > len) {
        PR_ERR("route chain of %d nodes cut to the %d bytes received", nodes, (int)len);
        n = (len - 3) / Z3_ROUTE_ENTRY_LEN;
    }
    bool begun = false;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *e = payload + 3 + Z3_ROUTE_ENTRY_LEN * i;
        char id[17] = {0};
        memcpy(id, e, 16);
        uint16_t node = (uint16_t)(e[16] | e[17] << 8);
        PR_DEBUG("%d %s:%04X", (int)i, id, node);
        subdev_dev_if *dev = kora_iot_get_dev_if(id);
        if (!dev) {
            PR_ERR("!!ERROR!!:Failed to find dev:%s", id);
            return;
        }
        if (index == 0xFF) {
            if (!begun)
                kora_z3_lqi_rpt_begin();
            begun = true;
            kora_z3_lqi_rpt_add(id, dev->lqi);
        }
        memset(dev->fnode_dev_id, 0, sizeof dev->fnode_dev_id);
        if (i + 1 < n) {
            const uint8_t *p = e + Z3_ROUTE_ENTRY_LEN;
            memcpy(dev->fnode_dev_id, p, 16);
            dev->fnode_id = (uint16_t)(p[16] | p[17] << 8);
            PR_DEBUG(">>>>Set node %s father node=%s sid=%x", id, dev->fnode_dev_id, dev->fnode_id);
        } else {
            dev->fnode_id = 0; // the last device's parent is the coordinator
        }
    }
    if (begun) {
        PR_DEBUG("zigbee_LQI_rpt_end");
        kora_z3_lqi_rpt_end();
    }
}

void kora_z3_route_eui64_handle(const uint8_t *payload, uint32_t len)
{
    if (!payload || len < 4) {
        PR_ERR("Param is null or invalid len.\n");
        return;
    }
    if (len > HOST_MSG_PAYLOAD_LEN)
        len = HOST_MSG_PAYLOAD_LEN;
    uint8_t eui[Z3_ROUTE_PAGE_MAX][8];
    memset(eui, 0, sizeof eui);
    uint32_t cnt = payload[2];
    if (cnt > Z3_ROUTE_PAGE_MAX)
        cnt = Z3_ROUTE_PAGE_MAX;
    if (4 + 8 * cnt > len)
        cnt = (len - 4) / 8;
    memcpy(eui, payload + 4, 8 * cnt);
    PR_DEBUG("receive route table eui64info index[%d/%d] with [%d/%d] nodes", payload[1] + 1, payload[0], (int)cnt,
             payload[3]);
    z3_nwk_report_ops ops;
    {
        std::lock_guard<std::mutex> g(s_mu);
        ops = s_ops;
    }
    if (ops.route_page_put)
        ops.route_page_put(payload[1], payload[0], (uint8_t)cnt, payload[3], eui);
}

int kora_z3_nwk_report_init(void)
{
    int r = kora_z3_msg_set_handler(HOST_MSG_COO_VER, slot_coo_ver);
    r |= kora_z3_msg_set_handler(HOST_MSG_SYSTEM_OPERATE, slot_sys);
    r |= kora_z3_msg_set_handler(HOST_MSG_LQI_RPT, kora_z3_lqi_rssi_handle);
    r |= kora_z3_msg_set_handler(HOST_MSG_ROUTE_CHAIN_RPT, kora_z3_route_chain_handle);
    r |= kora_z3_msg_set_handler(HOST_MSG_ROUTE_TABLE_EUI64_RPT, kora_z3_route_eui64_handle);
    return r ? -1 : 0;
}

void kora_z3_dev_cnt_timer_cb(TIMER_ID timer, void *arg)
{
    (void)timer;
    (void)arg;
    PR_DEBUG("%u", (unsigned)kora_iot_get_subdev_cnt());
    PR_DEBUG("gw_is_subdev_cnt_over_max = %d", gw_is_subdev_cnt_over_max());
}

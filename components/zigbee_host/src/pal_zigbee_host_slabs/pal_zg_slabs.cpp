#include "pal_zg_slabs.h"

#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "kora_gw_host.h"
#include "pal_log.h"

#include <string.h>

namespace {

#define SLABS_NOT_READY 255
#define ZDO_MAX_DATA 220
#define APS_OPT_ADDR_DISCOVERY 0x1000
#define APS_OPT_RETRY 0x0040
#define ZB_ERR_SLABS_SEND (-12820)

uint8_t s_zcl_seq; // last ZCL sequence number given (7 bits)

bool ncp_ready(void) { return af_main_host_state_get()->ncp_ready; }

} // namespace

int z3_slabs_zcl_next_seq(void)
{
    s_zcl_seq = (uint8_t)((s_zcl_seq + 1) & 0x7F);
    return s_zcl_seq;
}

int z3_slabs_zcl_last_seq(void) { return s_zcl_seq; }

int z3_slabs_ZclSend(const PAL_ZG_ZCL_SEND_S *msg)
{
    if (!ncp_ready()) {
        PR_ERR("Host is error.");
        return SLABS_NOT_READY;
    }
    const z3_zcl_msg *r = &msg->rec;
    if (r->data_len == 0 || !r->data) {
        PR_DEBUG("Error:z3_slabs_ZclSend param error mesg_leng %d , message %p.", r->data_len, (void *)r->data);
        return 1;
    }
    ember_aps_frame aps;
    memset(&aps, 0, sizeof(aps));
    aps.profile_id = 0x0104; // the profile of source endpoint 1
    aps.cluster_id = r->cluster_id;
    aps.source_endpoint = 1;
    aps.destination_endpoint = r->dst_endpoint;
    aps.options = r->no_aps_retry == 1 ? APS_OPT_ADDR_DISCOVERY : (APS_OPT_ADDR_DISCOVERY | APS_OPT_RETRY);
    aps.group_id = r->group_id;
    uint8_t len = r->data_len > 255 ? 255 : (uint8_t)r->data_len;
    uint8_t st;
    if (r->addr_mode == 0)
        st = af_send(EMBER_OUTGOING_DIRECT, r->node_id, &aps, 0, r->data, len, AF_DEFAULT_RADIUS);
    else if (r->addr_mode == 1)
        st = af_send(EMBER_OUTGOING_MULTICAST, r->group_id, &aps, 0, r->data, len, AF_DEFAULT_RADIUS);
    else
        st = af_send(EMBER_OUTGOING_BROADCAST, r->node_id, &aps, 0, r->data, len, AF_DEFAULT_RADIUS);
    char dev_id[17];
    kora_gw_host_eui_text(r->eui64, dev_id);
    if (st != 0 || r->cluster_id != 0) {
        if (len >= 2)
            PR_DEBUG("status[0x%02x] dev[%s] cluster[0x%04x] node[0x%04x] gId[0x%04x] dEp[0x%02x] cmd[0x%02x] "
                     "type[0x%02x] znum[%d] anum[%d].\n",
                     st, dev_id, r->cluster_id, r->node_id, r->group_id, r->dst_endpoint, r->cmd_id, r->addr_mode,
                     r->data[1], aps.sequence);
        else
            PR_DEBUG("status[0x%02x] dev[%s] cluster[0x%04x] node[0x%04x] gId[0x%04x] dEp[0x%02x] cmd[0x%02x] "
                     "type[0x%02x] anum[%d].\n",
                     st, dev_id, r->cluster_id, r->node_id, r->group_id, r->dst_endpoint, r->cmd_id, r->addr_mode,
                     aps.sequence);
    }
    if (r->trace_kind == 1 && r->trace_seq != 0)
        PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | [ devId:%s, seqNum:%d, sequence:%d, clusterId:0x%04x ]", "SUB_DEV",
                 "ZB_DW_HOST", 3u, "zb_host_slabs_send", st ? ZB_ERR_SLABS_SEND : 0, dev_id, (int)r->trace_seq,
                 aps.sequence, r->cluster_id);
    return st;
}

int z3_slabs_ZdoSend(const PAL_ZG_ZDO_SEND_S *msg)
{
    if (!ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    const z3_zcl_msg *r = &msg->rec;
    char dev_id[17];
    kora_gw_host_eui_text(r->eui64, dev_id);
    uint8_t st;
    if (r->data_len > ZDO_MAX_DATA) {
        st = 0x18;
    } else {
        ember_aps_frame aps;
        memset(&aps, 0, sizeof(aps));
        aps.cluster_id = r->cluster_id;
        aps.options = APS_OPT_RETRY;
        st = af_send(EMBER_OUTGOING_DIRECT, r->node_id, &aps, 0, r->data, (uint8_t)r->data_len, AF_DEFAULT_RADIUS);
    }
    PR_DEBUG("eui:%s, zdo send status: %x.", dev_id, st);
    return st;
}

void pal_zg_slabs_ops_fill(KORA_HOST_API_OPS_S *ops)
{
    ops->send_zcl = z3_slabs_ZclSend;
    ops->send_zdo = z3_slabs_ZdoSend;
    ops->get_zcl_next_seq = z3_slabs_zcl_next_seq;
    ops->get_zcl_last_seq = z3_slabs_zcl_last_seq;
}

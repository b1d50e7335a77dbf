#include "pal_zg_slabs.h"

#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "framework/call-command-handler.h"
#include "framework/callback-stub.h"
#include "framework/zcl-core.h"
#include "framework/device-table-discovery.h"
#include "framework/device-table.h"
#include "framework/green-power-server.h"
#include "framework/ias-zone-client.h"
#include "framework/ota-server.h"
#include "framework/network-creator-security.h"
#include "framework/trust_center_swap_out_callbacks.h"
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

uint8_t s_install_code_only; // openings admit only devices with an install-code key

// EUI-64 text (most significant digit pair first) into its bytes, least significant first.
bool eui_parse(const char *text, uint8_t eui[8])
{
    if (!text || strlen(text) != 16)
        return false;
    for (int i = 0; i < 8; i++) {
        unsigned v = 0;
        for (int k = 0; k < 2; k++) {
            char c = text[2 * i + k];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                return false;
            v = v * 16 + (unsigned)d;
        }
        eui[7 - i] = (uint8_t)v;
    }
    return true;
}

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
        uint8_t type = r->node_id >= 0xFFF8 ? EMBER_OUTGOING_BROADCAST : EMBER_OUTGOING_DIRECT;
        st = af_send(type, r->node_id, &aps, 0, r->data, (uint8_t)r->data_len, AF_DEFAULT_RADIUS);
    }
    PR_DEBUG("eui:%s, zdo send status: %x.", dev_id, st);
    return st;
}

uint16_t z3_slabs_find_node_id(const char *dev_id, uint8_t endpoint)
{
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0)
        return 0xFFFF;
    if (endpoint == 0xFF)
        return kora_dt_node_id_from_eui64(eui);
    uint16_t i = kora_dt_index_from_eui64_endpoint(eui, endpoint);
    if (i == DT_NULL_INDEX) {
        PR_DEBUG("Notice,dev %s don't find endpoint %d.", dev_id, endpoint);
        return 0xFFFF;
    }
    return emberAfDeviceTableGetNodeIdFromIndex(i);
}

int z3_slabs_FindEndpointByInfo(const PAL_ZG_EP_QUERY_S *q, PAL_ZG_EP_RESULT_S *r)
{
    uint8_t eui[8];
    char text[17];
    memcpy(text, q->eui64_str, 16);
    text[16] = 0;
    if (kora_gw_host_eui_parse(text, eui) != 0)
        return 1;
    for (uint16_t i = kora_dt_index_from_eui64_after(eui, 0); i != DT_NULL_INDEX;
         i = kora_dt_next_index_same_eui64(i)) {
        const PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(i);
        if (q->profile_id != 0xFFFF && q->profile_id != 0x0104) // entries keep no profile: the HA one
            continue;
        for (int c = 0; c < PAL_ZG_DT_CLUSTERS; c++)
            if (e->cluster_ids[c] == q->cluster_id) {
                r->endpoint = e->endpoint;
                r->node_id = e->node_id;
                return 0;
            }
    }
    return 1;
}

int z3_slabs_get_eui64(uint8_t eui64[8], uint16_t node_id)
{
    return kora_dt_eui64_from_node_id(node_id, eui64) ? 0 : 1;
}

namespace {
void forget_device(const uint8_t eui[8])
{
    for (uint16_t i = kora_dt_index_from_eui64_after(eui, 0); i != DT_NULL_INDEX;
         i = kora_dt_index_from_eui64_after(eui, 0))
        kora_dt_delete_device(i);
    kora_dt_save();
    kora_ias_remove(eui);
}
} // namespace

int z3_slabs_delete_device_data(const char *dev_id)
{
    if (!ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0)
        return 1;
    forget_device(eui);
    deleteQueueEntriesByEui(eui);
    return 0;
}

int z3_slabs_delete_device(const PAL_ZG_DEL_DEV_S *req)
{
    if (!req || !ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    const uint8_t *b = (const uint8_t *)req;
    char text[17];
    memcpy(text, b, 16);
    text[16] = 0;
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(text, eui) != 0)
        return 1;
    PR_DEBUG("Will del nodeEuistr = %s.", text);
    uint16_t req_node = (uint16_t)(b[18] | (b[19] << 8));
    uint16_t profile = (uint16_t)(b[20] | (b[21] << 8));
    if (profile == GP_PROFILE)
        return gp_sink_remove(eui);
    uint16_t node = kora_dt_node_id_from_eui64(eui);
    if (node == 0xFFFF) {
        PR_DEBUG("Waring:Don't find the nodeid.");
        if (req_node != 0)
            node = req_node;
    }
    uint8_t st = 0;
    if (node == 0xFFFF || node == 0) {
        PR_DEBUG("Don't find del node id.");
    } else {
        typedef void (*leave_sent_fn)(const uint8_t eui64[8], uint8_t options);
        leave_sent_fn s27 = (leave_sent_fn)pal_zigbee_host_get_report_cbs()->slot25_28[2];
        if (s27)
            s27(eui, 0);
        // Mgmt_Leave_req: sequence, the device's EUI-64, leave flags
        uint8_t p[10] = {0};
        memcpy(p + 1, eui, 8);
        ember_aps_frame aps;
        memset(&aps, 0, sizeof(aps));
        aps.cluster_id = 0x0034;
        aps.options = b[17] == 0 ? APS_OPT_RETRY : 0;
        st = af_send(EMBER_OUTGOING_DIRECT, node, &aps, 0, p, sizeof(p), AF_DEFAULT_RADIUS);
        if (st != 0)
            PR_DEBUG("Errordel dev:%s fail.status = 0x%x.", text, st);
    }
    static const uint8_t zero[8] = {0};
    if (memcmp(eui, zero, 8) != 0) {
        PR_DEBUG("Clear tmp data start.");
        for (uint16_t i = kora_dt_index_from_eui64_after(eui, 0); i != DT_NULL_INDEX;
             i = kora_dt_index_from_eui64_after(eui, 0))
            kora_dt_delete_device(i);
        typedef int (*device_left_fn)(const uint8_t eui64[8], int flag);
        device_left_fn s1 = (device_left_fn)pal_zigbee_host_get_report_cbs()->slot[1];
        if (s1)
            s1(eui, 1);
        kora_dt_save();
        kora_ias_remove(eui);
        PR_DEBUG("Clear tmp data end.");
    }
    deleteQueueEntriesByEui(eui);
    return st;
}

int z3_slabs_dev_join_standard_procedure(uint16_t node_id, const char *dev_id)
{
    return emAfDeviceTableDiscoveryStart(node_id, dev_id);
}

int z3_slabs_device_table_force_update(uint16_t node_id, const char *dev_id)
{
    PR_DEBUG("check update:dev:%s, nodeid:0x%x.", dev_id ? dev_id : "", node_id);
    uint8_t eui[8];
    if (kora_gw_host_eui_parse(dev_id, eui) != 0)
        return -1;
    if (kora_dt_index_from_eui64_after(eui, 0) != DT_NULL_INDEX) {
        PR_DEBUG("Don't force update dev:%s.", dev_id);
        return 0;
    }
    uint16_t i = kora_dt_free_index();
    if (i == DT_NULL_INDEX) {
        PR_DEBUG("Force check update:dev:%s error.", dev_id);
        return -1;
    }
    PR_DEBUG("Force check update:dev:%s start.", dev_id);
    PAL_ZG_DEVICE_TABLE_S *e = emberAfDeviceTableFindDeviceTableEntry(i);
    e->node_id = node_id;
    memcpy(e->eui64, eui, 8);
    kora_dt_save();
    PR_DEBUG("Force check update:dev:%s end.", dev_id);
    return 0;
}

int z3_slabs_save_ncp_info(int kind) { return kind ? kora_tc_backup_time_save() : kora_tc_backup_store(); }

void z3_slabs_init_cluster_val(void)
{
    int failed = zcl_attr_reset();
    PR_DEBUG("local attributes set, %d failed", failed);
}

namespace {
void new_device_admission(const uint8_t eui64[8], uint16_t node_id)
{
    typedef int (*fast_join_fn)(const uint8_t *eui64, uint16_t node_id);
    fast_join_fn s13 = (fast_join_fn)pal_zigbee_host_get_report_cbs()->slot[13];
    if (kora_dt_free_index() == DT_NULL_INDEX) {
        PR_DEBUG("Dev table is full.");
        PR_DEBUG("Dev table is full, will del nodeid:%02x.", node_id);
        return;
    }
    if (!s13) {
        PR_DEBUG("new device 0x%04x: join handling not ready", node_id);
        return;
    }
    s13(eui64, node_id);
}
} // namespace

const af_callback_entry *pal_zg_slabs_framework_init(void)
{
    z3_slabs_init_cluster_val();
    dt_discovery_init();
    ncs_init();
    dt_discovery_hooks h;
    memset(&h, 0, sizeof(h));
    af_callback_stub_discovery_hooks_fill(&h);
    h.new_device = new_device_admission;
    dt_discovery_set_hooks(&h);
    kora_dt_load();
    kora_ias_init(ZCL_EP_COORDINATOR);
    zcl_core_set_ota_server_hook(ota_server_cmd);
    gp_sink_init();
    return af_command_callbacks;
}

void z3_slabs_set_install_code_only(int on) { s_install_code_only = on ? 1 : 0; }

int z3_slabs_disable_permit_join(void)
{
    if (!ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    s_install_code_only = 0;
    return nwkCreatorSecurityClose();
}

int z3_slabs_enable_permit_join(uint16_t seconds)
{
    if (!ncp_ready()) {
        PR_DEBUG("Host is error.");
        return SLABS_NOT_READY;
    }
    return s_install_code_only ? nwkCreatorSecurityOpenWithInstallCodes(seconds)
                               : nwkCreatorSecurityOpenNetwork(seconds);
}

int z3_slabs_install_code_info(const PAL_ZG_INSTALL_CODE_S *rec)
{
    PR_DEBUG("   index:%d.", rec->value1);
    PR_DEBUG("code_len:%d.", rec->value2);
    char eui_text[17];
    memcpy(eui_text, rec->eui64_str, 16);
    eui_text[16] = 0;
    PR_DEBUG("eui64:%s.", eui_text);
    uint8_t eui[8];
    if (!eui_parse(eui_text, eui)) {
        PR_ERR("ERR: bad EUI-64 text");
        return 1;
    }
    uint8_t len = rec->value2 > sizeof(rec->code) ? 0 : rec->value2;
    uint8_t key[NCS_KEY_LEN];
    uint8_t st = emAfInstallCodeToKey(rec->code, len, key);
    if (st == NCS_IC_BAD_CRC) {
        PR_ERR("ERR: Calculated CRC does not match");
        return st;
    }
    if (st == NCS_IC_BAD_LENGTH) {
        PR_ERR("ERR: Install Code must be 8, 10, 14, or 18 bytes in length");
        return st;
    }
    if (st != NCS_IC_OK) {
        PR_ERR("ERR: AES-MMO hash failed: 0x%x", st);
        return st;
    }
    int rc = nwkCreatorSecurityOpenForDevice(eui, key);
    memset(key, 0, sizeof(key));
    if (rc == 0)
        PR_NOTICE("Success joining dev :%s with key 180s.", eui_text);
    else
        PR_ERR("Error joining dev :%s with key, status:%x.", eui_text, rc);
    return rc;
}

namespace {
void z3_slabs_permit_join_gp(int enable)
{
    emberAfGreenPowerClusterGpSinkCommissioningModeCallback(
        enable ? (GP_SINK_MODE_ENTER | GP_SINK_MODE_INVOLVE_PROXIES) : 0, 0, 0, 1);
}
} // namespace

void pal_zg_slabs_ops_fill(KORA_HOST_API_OPS_S *ops)
{
    ops->permit_join_gp = z3_slabs_permit_join_gp;
    ops->disable_permit_join = z3_slabs_disable_permit_join;
    ops->enable_permit_join = z3_slabs_enable_permit_join;
    ops->install_code_info = z3_slabs_install_code_info;
    ops->init_cluster_val = z3_slabs_init_cluster_val;
    ops->find_node_id = z3_slabs_find_node_id;
    ops->find_endpoint = z3_slabs_FindEndpointByInfo;
    ops->get_eui64 = z3_slabs_get_eui64;
    ops->delete_device_data = z3_slabs_delete_device_data;
    ops->delete_device = z3_slabs_delete_device;
    ops->dev_join_standard_procedure = z3_slabs_dev_join_standard_procedure;
    ops->device_table_force_update = z3_slabs_device_table_force_update;
    ops->save_ncp_info = z3_slabs_save_ncp_info;
    ops->send_zcl = z3_slabs_ZclSend;
    ops->send_zdo = z3_slabs_ZdoSend;
    ops->get_zcl_next_seq = z3_slabs_zcl_next_seq;
    ops->get_zcl_last_seq = z3_slabs_zcl_last_seq;
}

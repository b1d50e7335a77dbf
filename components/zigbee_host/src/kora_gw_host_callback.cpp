// NCP event callbacks to the gateway: the uplink of incoming frames (message 0x1004) with its
// sender resolution, local Basic handling and duplicate filter, the online refresh, and the
// interview's events handed to the gateway core through its hook table.
#include "kora_gw_host_priv.h"

#include "framework/zcl-core.h"
#include "kora_gw_host_whitelist.h"
#include "pal_log.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

#define ZB_UP_OK 0
#define ZB_UP_UNRESOLVED (-12800)
#define ZB_UP_DUPLICATE (-12801)
#define ZB_UP_SEND_FAIL (-12802)
#define ZB_UP_TOO_LONG (-12803)

#define DUP_EP_SLOTS 20
#define DUP_CL_SLOTS 20
#define DUP_HOLD_S 7
#define DUP_BEHIND_MAX 48

typedef struct {
    uint16_t cluster_id;
    uint8_t pad[2];
    uint32_t seq;
    uint32_t time;
} dup_cluster_slot;

typedef struct {
    uint8_t endpoint;
    uint8_t pad[3];
    dup_cluster_slot cl[DUP_CL_SLOTS];
} dup_ep_slot;

typedef struct dup_entry {
    char id[36];
    dup_ep_slot ep[DUP_EP_SLOTS];
    struct dup_entry *next;
} dup_entry;

const uint16_t k_dup_clusters[] = {0x0006, 0x0500, 0xEF00, 0x0402, 0x0405, 0x0008, 0x0300, 0x0400, 0x0009};

uint32_t s_last_mtorr; // seconds since start of the last many-to-one request

dup_entry *dup_head(void) { return (dup_entry *)kora_gw_host_globals()->dev_info_list; }
void dup_head_set(dup_entry *e) { kora_gw_host_globals()->dev_info_list = e; }

// The link that points at the device's entry (the list head's place is a local copy written back).
dup_entry *s_head_copy;
dup_entry **dup_link(const char *id)
{
    size_t n = strlen(id);
    s_head_copy = dup_head();
    for (dup_entry **pp = &s_head_copy; *pp; pp = &(*pp)->next)
        if (strlen((*pp)->id) == n && strncasecmp((*pp)->id, id, n) == 0)
            return pp;
    return nullptr;
}

void slot_take(dup_cluster_slot *c, const z3_zcl_msg *rec, uint32_t now)
{
    c->cluster_id = rec->cluster_id;
    c->seq = rec->zcl_seq;
    c->time = now;
}

bool filtered_frame(const z3_zcl_msg *rec)
{
    bool listed = false;
    for (uint16_t c : k_dup_clusters)
        listed = listed || c == rec->cluster_id;
    if (!listed)
        return false;
    if (rec->cluster_id == 0x0500 && !(rec->cmd_type == 2 && rec->cmd_id == 0x00))
        return false;
    if (rec->cmd_type == 1) {
        switch (rec->cmd_id) {
        case 0x01: case 0x04: case 0x07: case 0x09: case 0x0D: case 0x10: case 0x12: case 0x14: case 0x16:
            return false;
        default:
            break;
        }
    }
    return true;
}

void up_trace(const char *dev_id, const z3_zcl_msg *rec, int err)
{
    PR_DEBUG("%s | %s | P:%u | %s | ERR:%d | [ devId:%s nodeId:0x%04x, seqNum:%d ]", "SUB_DEV", "ZB_UP_HOST", 1u,
             "zb_host_app_rcv", err, dev_id, rec->node_id, (int)rec->trace_seq);
}

// Message 0x1004: the record's 64 bytes and the data. 0, -2 for too long, or the send's result.
int zcl_report_send(const z3_zcl_msg *rec)
{
    if (rec->data_len + Z3_ZCL_MSG_WIRE_LEN >= HOST_MSG_PAYLOAD_LEN)
        return -2;
    host_msg *m = (host_msg *)calloc(1, sizeof(host_msg));
    if (!m) {
        PR_ERR("errop: Malloc fail.");
        return -1;
    }
    m->id = HOST_MSG_ZCL_REPORT;
    memcpy(m->payload, rec, Z3_ZCL_MSG_WIRE_LEN);
    if (rec->data_len && rec->data)
        memcpy(m->payload + Z3_ZCL_MSG_WIRE_LEN, rec->data, rec->data_len);
    int rc = kora_gw_host_msg_send(m);
    free(m);
    return rc;
}

// Resolves the sender's EUI-64 into rec; false when the frame cannot be resolved.
bool resolve_eui(z3_zcl_msg *rec)
{
    if (rec->node_id == 0)
        return false;
    if (!kora_gw_host_eui64_is_zero(rec->eui64))
        return true;
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    char text[36] = {0};
    if (!h->join_table_dev_id || h->join_table_dev_id(rec->node_id, text, sizeof(text)) != 0 ||
        kora_gw_host_eui_parse(text, rec->eui64) != 0) {
        PR_DEBUG(" Waring: nodeid:0x%04x table is null.Don't send to cloud.", rec->node_id);
        return false;
    }
    PR_DEBUG(" nodeEuiStr: %s.", text);
    return true;
}

// Diagnostic record (attribute 0xFFDF): entries of 5 bytes {time since 2000-01-01, code} as 0x1010.
void diag_report(const char *dev_id, const uint8_t *v, uint16_t vl)
{
    if (vl > 128)
        vl = 128;
    printf(" nodeEuistr:%s, zigbee_debug_info: len:%d, data: ", dev_id, vl);
    for (uint16_t i = 0; i < vl; i++)
        printf("%02x ", v[i]);
    printf("\n");
    uint8_t p[44 + 8 * 15];
    memset(p, 0, sizeof(p));
    snprintf((char *)p, 32, "%s", dev_id);
    uint32_t count = 0, size = 8;
    for (uint16_t off = 0; off < vl && count < 15; off = (uint16_t)(off + 5), count++) {
        uint8_t e[5] = {0};
        for (int k = 0; k < 5 && off + k < vl; k++)
            e[k] = v[off + k];
        uint32_t t = (uint32_t)(e[0] | (e[1] << 8) | (e[2] << 16) | ((uint32_t)e[3] << 24));
        if (t)
            t += 946684800u;
        uint32_t code = e[4];
        PR_DEBUG(" tmpTime: %u, tmpCode:%d.", t, (int)code);
        memcpy(p + 44 + 8 * count, &t, 4);
        memcpy(p + 48 + 8 * count, &code, 4);
    }
    memcpy(p + 36, &count, 4);
    memcpy(p + 40, &size, 4);
    kora_gw_host_msg_send_data(HOST_MSG_CODE_REPORT, p, 44 + 8 * count);
}

// Basic cluster frames the host answers itself; true when the frame is consumed.
bool basic_handle(z3_zcl_msg *rec, const char *dev_id)
{
    const uint8_t *v;
    uint16_t vl;
    if (rec->cmd_id == ZCL_REPORT_ATTRIBUTES &&
        zcl_attr_find(rec->cmd_id, rec->data, rec->data_len, 0xFFDF, &v, &vl, nullptr) == 0) {
        diag_report(dev_id, v, vl);
        return true;
    }
    if (rec->cmd_id == ZCL_REPORT_ATTRIBUTES &&
        zcl_attr_find(rec->cmd_id, rec->data, rec->data_len, 0xFFFE, &v, &vl, nullptr) == 0 && vl >= 1) {
        kora_gw_host_reset_result_send(rec, v[0]);
        return true;
    }
    if (rec->cmd_id != ZCL_REPORT_ATTRIBUTES)
        PR_DEBUG(" this is not basic report cmd:0x%x.", rec->cmd_id);
    if (rec->cmd_id == ZCL_REPORT_ATTRIBUTES &&
        zcl_attr_find(rec->cmd_id, rec->data, rec->data_len, 0xFFE3, &v, &vl, nullptr) == 0) {
        uint8_t p[8 + 1 + 64];
        uint8_t n = (uint8_t)(vl > 64 ? 64 : vl);
        char text[65];
        memcpy(text, v, n);
        text[n] = 0;
        PR_DEBUG("sdk ver:%s.", text);
        memcpy(p, rec->eui64, 8);
        p[8] = n;
        memcpy(p + 9, v, n);
        kora_gw_host_msg_send_data(HOST_MSG_DEV_SDK_VER, p, (uint32_t)(9 + n));
    }
    if (zcl_attr_find(rec->cmd_id, rec->data, rec->data_len, 0xFFE6, &v, &vl, nullptr) == 0 && vl >= 1) {
        uint8_t p[9];
        memcpy(p, rec->eui64, 8);
        p[8] = v[0];
        kora_gw_host_msg_send_data(HOST_MSG_MCU_VER, p, sizeof(p));
    }
    uint8_t ver = 0, power_on = 0;
    if (kora_gw_host_basic_ver_get(&ver, rec->data, rec->data_len, rec->cmd_id, &power_on) != 0)
        return false;
    if (ver == 0xFF || power_on == 1) {
        PR_DEBUG(" dev is power on.");
        kora_z3_DevOnlineFresh(rec, power_on == 1, ver, 1, 0, power_on == 1, rec->lqi);
    } else {
        PR_DEBUG(" dev is version update heart.");
        kora_z3_DevOnlineFresh(rec, 1, ver, 0, 0, 0, rec->lqi);
    }
    (void)dev_id;
    return true;
}

} // namespace

int kora_gw_host_zcl_dup_filter(const char *dev_id, const z3_zcl_msg *rec)
{
    if (!dev_id || !rec) {
        PR_DEBUG(" Error: param is null.");
        return 1;
    }
    if (!filtered_frame(rec))
        return 1;
    uint32_t now = uni_time_get_posix();
    dup_entry **pp = dup_link(dev_id);
    if (!pp) {
        dup_entry *e = (dup_entry *)calloc(1, sizeof(dup_entry));
        if (!e) {
            PR_DEBUG(" Malloc error.");
            return 1;
        }
        strncpy(e->id, dev_id, sizeof(e->id) - 1);
        e->ep[0].endpoint = rec->src_endpoint;
        slot_take(&e->ep[0].cl[0], rec, now);
        e->next = dup_head();
        dup_head_set(e);
        kora_gw_host_globals()->dev_info_num++;
        PR_DEBUG(" NOTE: create dev table_info[number:%d].", (int)kora_gw_host_globals()->dev_info_num);
        return 1;
    }
    dup_entry *e = *pp;
    for (int i = 0; i < DUP_EP_SLOTS; i++) {
        dup_ep_slot *ep = &e->ep[i];
        if (ep->endpoint == 0) {
            ep->endpoint = rec->src_endpoint;
            slot_take(&ep->cl[0], rec, now);
            return 1;
        }
        if (ep->endpoint != rec->src_endpoint)
            continue;
        for (int j = 0; j < DUP_CL_SLOTS; j++) {
            dup_cluster_slot *c = &ep->cl[j];
            if (c->cluster_id == 0) {
                slot_take(c, rec, now);
                return 1;
            }
            if (c->cluster_id != rec->cluster_id)
                continue;
            uint32_t age = now - c->time;
            uint8_t behind = (uint8_t)(c->seq - rec->zcl_seq);
            // Sequence numbers are 8 bits: a frame up to 48 behind the stored one (or equal) is a repeat.
            if (age <= DUP_HOLD_S && behind <= DUP_BEHIND_MAX) {
                PR_DEBUG(" Data drop:ep:%d, clusterid:0x%04x, curSeqnum:%d, lastNum:%d.", rec->src_endpoint,
                         rec->cluster_id, rec->zcl_seq, (int)c->seq);
                return 0;
            }
            slot_take(c, rec, now);
            return 1;
        }
    }
    return 1;
}

int kora_gw_host_zcl_dup_delete(const char *dev_id)
{
    if (!dev_id)
        return -1;
    dup_entry **pp = dup_link(dev_id);
    if (!pp)
        return -1;
    dup_entry *e = *pp;
    *pp = e->next;
    if (pp == &s_head_copy)
        dup_head_set(s_head_copy);
    kora_gw_host_globals()->dev_info_num--;
    free(e);
    return 0;
}

void kora_gw_host_zcl_dup_clear(void)
{
    while (dup_head()) {
        dup_entry *e = dup_head();
        dup_head_set(e->next);
        free(e);
    }
    kora_gw_host_globals()->dev_info_num = 0;
    s_last_mtorr = 0;
}

int kora_z3_DevOnlineFresh(const z3_zcl_msg *rec, int with_version, uint8_t version, int reset_dup, int use_1013,
                           int route_refresh, uint8_t lqi)
{
    if (!rec)
        return -1;
    z3_zcl_msg r;
    memset(&r, 0, sizeof(r));
    memcpy(r.eui64, rec->eui64, 8);
    uint8_t *b = (uint8_t *)&r;
    if (with_version) {
        b[23] = 0xFF;
        b[24] = version;
    }
    b[28] = lqi;
    if (route_refresh) {
        r.refresh_flag = 1;
        uint32_t now = 0;
        uni_get_system_time(&now, nullptr);
        if (now - s_last_mtorr > 30) {
            PR_DEBUG("************ Will send many to one update link ***************");
            pal_zigbee_host_send_manytoone(0);
            s_last_mtorr = now;
        }
    }
    char dev_id[17];
    kora_gw_host_eui_text(r.eui64, dev_id);
    kora_gw_host_rejoin_remove(dev_id);
    if (reset_dup && kora_gw_host_zcl_dup_delete(dev_id) == 0)
        PR_DEBUG(" NOTE: del dev:%s table_info.", dev_id);
    if (kora_gw_host_msg_send_data(use_1013 ? HOST_MSG_DEV_ONLINE_POWER : HOST_MSG_DEV_ONLINE, &r,
                                   Z3_ZCL_MSG_WIRE_LEN) < 0)
        PR_DEBUG("[%s:%d] Error:send dev_oneline_fresh_cmd to qx fail.", "kora_z3_DevOnlineFresh", __LINE__);
    return 0;
}

int kora_gw_host_incoming_zcl_cb(z3_zcl_msg *rec)
{
    if (!rec)
        return 0;
    if (rec->profile_id == 0xA1E0 && rec->cluster_id == 0x0021) {
        PR_DEBUG("Command recevice is green power");
        if (rec->cmd_id != 0) {
            PR_DEBUG("greenpower cmd:0x%02X, not ZCL_GP_NOTIFICATION_COMMAND_ID", rec->cmd_id);
            return 0;
        }
        if (rec->data_len + Z3_ZCL_MSG_WIRE_LEN >= HOST_MSG_PAYLOAD_LEN) {
            PR_DEBUG(" Waring: Data len too big.");
            return -2;
        }
        int rc = zcl_report_send(rec);
        if (rc < 0)
            PR_DEBUG("[%d] Error: send CommandReceivedCb to qx.", __LINE__);
        return rc;
    }
    char dev_id[17];
    if (!resolve_eui(rec)) {
        kora_gw_host_eui_text(rec->eui64, dev_id);
        up_trace(dev_id, rec, ZB_UP_UNRESOLVED);
        return 0;
    }
    kora_gw_host_eui_text(rec->eui64, dev_id);
    PR_DEBUG("profileId = 0x%04x.", rec->profile_id);
    PR_DEBUG("clusterId = 0x%04x, curSeqnum = %d.", rec->cluster_id, rec->zcl_seq);
    kora_gw_host_rejoin_remove(dev_id);
    if (rec->cluster_id == 0x000A) {
        PR_DEBUG(" Waring:don't send to qx, time cluster id.");
        return 0;
    }
    if (rec->cmd_type == 1 && rec->cmd_id == ZCL_DEFAULT_RSP) {
        PR_DEBUG(" Waring:don't send to qx, default responese.");
        return 0;
    }
    // The interview's private Basic writes are answered here; the answer still goes on.
    const KORA_GW_HOST_CORE_HOOKS_S *core = kora_gw_host_core_hooks();
    if (rec->cluster_id == 0x0000 && rec->cmd_type == 1 && rec->cmd_id == ZCL_WRITE_ATTRIBUTES_RSP &&
        core->join_write_rsp)
        core->join_write_rsp(rec->node_id, rec->cluster_id, rec->zcl_seq);
    if (rec->cluster_id == 0x0000 && basic_handle(rec, dev_id))
        return 0;
    int err = ZB_UP_OK, result = 0;
    if (!kora_gw_host_zcl_dup_filter(dev_id, rec)) {
        PR_DEBUG(" Waring:*********seq num invalid, drop data.");
        err = ZB_UP_DUPLICATE;
    } else if (rec->data_len + Z3_ZCL_MSG_WIRE_LEN < HOST_MSG_PAYLOAD_LEN) {
        result = zcl_report_send(rec);
        if (result < 0) {
            PR_DEBUG("Error:ZB data send gateway.");
            err = ZB_UP_SEND_FAIL;
        }
    } else {
        PR_DEBUG("Data len too big, drop data.");
        err = ZB_UP_TOO_LONG;
        result = -2;
    }
    up_trace(dev_id, rec, err);
    return result;
}

int kora_gw_host_stack_status_cb(uint8_t status)
{
    PR_DEBUG(" Waring: zigbee task status change: status:%d.", status);
    if (status == 0x91) {
        kora_gw_host_set_net_status(Z3_NET_DOWN);
    } else if (status == 0x90) {
        kora_gw_host_set_net_status(Z3_NET_UP);
        kora_gw_host_msg_send_data(HOST_MSG_ALL_DEV_REREAD, &status, 1);
    } else {
        PR_DEBUG(" Waring: task status change: status: %d.", status);
    }
    return 0;
}

void kora_gw_host_ota_done_cb(const uint8_t eui64[8], uint8_t status, uint32_t version)
{
    uint8_t p[13];
    memcpy(p, eui64, 8);
    p[8] = status;
    memcpy(p + 9, &version, 4); // little-endian, unaligned
    kora_gw_host_msg_send_data(0x1009, p, sizeof(p));
}

void kora_gw_host_ota_block_cb(const uint8_t eui64[8], uint32_t offset)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    uint32_t now = uni_time_get_posix();
    if (g->ota_report_cnt == 0 || now < g->ota_report_time || now - g->ota_report_time > 10) {
        uint8_t p[12];
        memcpy(p, eui64, 8);
        memcpy(p + 8, &offset, 4);
        kora_gw_host_msg_send_data(0x100A, p, sizeof(p));
        g->ota_report_time = now;
    }
    g->ota_report_cnt++;
}

void kora_gw_host_tx_power_boost_cb(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->force_tx_power) {
        PR_NOTICE("host force_tx_power has set so not change. %d", g->force_tx_power);
        return;
    }
    if (g->tx_power == 18 || g->tx_power == 19)
        return;
    g->tx_power_window = 1;
    g->tx_power_window_start = uni_time_get_posix();
    PR_DEBUG(" enable tx power change 60s.");
}

int kora_z3_DeviceRejoinCb(const uint8_t eui64[8])
{
    if (!eui64)
        return -1;
    char dev_id[17];
    kora_gw_host_eui_text(eui64, dev_id);
    PR_DEBUG(" Dev:%s, kora_z3_DeviceRejoinCb.", dev_id);
    kora_gw_host_tx_power_boost_cb();
    kora_gw_host_rejoin_add(dev_id);
    if (kora_gw_host_msg_send_data(HOST_MSG_DEV_REJOIN, eui64, 8) < 0)
        PR_DEBUG("Error:send to msg to qx unbind dev error.");
    return 0;
}

int kora_gw_host_identify_cb(uint16_t seconds)
{
    PR_DEBUG(" Identify time:%d.", seconds);
    return kora_gw_host_msg_send_data(HOST_MSG_IDENTIFY, &seconds, 2);
}

int kora_gw_host_leave_sent_cb(const uint8_t eui64[8], uint8_t options)
{
    if (!eui64 || kora_gw_host_eui64_is_zero(eui64)) {
        PR_ERR("device mac is null,return.");
        return -1;
    }
    uint8_t p[9];
    memcpy(p, eui64, 8);
    p[8] = options;
    return kora_gw_host_msg_send_data(HOST_MSG_DEL_RESULT, p, sizeof(p));
}

uint16_t kora_gw_host_send_fail_hook(uint16_t destination) { return destination; }

// ---- Green Power device admission ----

namespace {
KORA_GW_HOST_GPD_CHECK_S s_gpd_check; // unset until configured: every GPD is refused
}

void kora_gw_host_gpd_check_set(const KORA_GW_HOST_GPD_CHECK_S *cfg)
{
    if (cfg)
        s_gpd_check = *cfg;
    else
        memset(&s_gpd_check, 0, sizeof(s_gpd_check));
}

uint16_t kora_gw_host_gpd_crc(const uint8_t *id, uint8_t len)
{
    uint16_t c = s_gpd_check.crc_init;
    for (uint8_t i = 0; i < len; i++) {
        c ^= (uint16_t)(id[i] << 8);
        for (int b = 0; b < 8; b++)
            c = (c & 0x8000) ? (uint16_t)((c << 1) ^ s_gpd_check.crc_poly) : (uint16_t)(c << 1);
    }
    return c;
}

int kora_gw_host_gpd_join_cb(const uint8_t *addr, uint8_t gpd_device_id, const uint8_t *mfg)
{
    PR_DEBUG("Green power device fast dev join");
    if (!addr) {
        PR_ERR("addr is null");
        return -2;
    }
    char id[17];
    uint8_t id_len;
    if (addr[8] == 2) {
        kora_gw_host_eui_text(addr, id);
        id_len = 8;
    } else {
        snprintf(id, sizeof(id), "00000000%02x%02x%02x%02x", addr[3], addr[2], addr[1], addr[0]);
        id_len = 4;
    }
    uint16_t crc = kora_gw_host_gpd_crc(addr, id_len);
    PR_DEBUG("GpdDevID:%s, nodeId:0x%X ,crc:0x%x", id, 0xFFFF, crc);
    static uint8_t rec[Z3_JOIN_REC_LEN];
    memset(rec, 0, sizeof(rec));
    snprintf((char *)rec, 34, "%s", id);
    rec[34] = 0xE0, rec[35] = 0xA1;        // profile of endpoint 0
    rec[74] = gpd_device_id;               // device id of endpoint 0
    rec[114] = 242;                        // the endpoint
    rec[155] = 1;                          // one endpoint
    rec[156] = 0x21;                       // its first cluster: Green Power
    rec[1062] = 0xFF, rec[1063] = 0xFF;    // node id
    bool ok = false;
    if (!mfg || mfg[0] != 16) {
        PR_ERR("Not kora GPD,not allow join! %d", mfg ? mfg[0] : -1);
    } else if (!s_gpd_check.configured) {
        PR_ERR("GPD admission check not configured, not allow join!");
    } else {
        uint8_t want = (uint8_t)((crc >> 8) ^ crc ^ s_gpd_check.check_xor);
        char manu[9];
        memcpy(manu, mfg + 1, 8);
        manu[8] = 0;
        if (want != mfg[16]) {
            PR_ERR("No authorization ,not allow join! dest_check: %2x ,src_check: %2x", want, mfg[16]);
        } else if (strlen(manu) != 8) {
            PR_ERR("Invalid manuName PID !!!!");
            PR_ERR("manuName:%s", manu);
        } else {
            memcpy(rec + 969, manu, 8);
            rec[968] = mfg[9];
            memcpy(rec + 1002, mfg + 10, 6);
            ok = kora_gw_host_msg_send_data(HOST_MSG_DEV_BIND, rec, sizeof(rec)) == 0;
        }
    }
    if (ok)
        return 0;
    PR_ERR("Invalid GPD, will Mandatory leave");
    uint8_t del[22];
    memset(del, 0, sizeof(del));
    memcpy(del, id, 16);
    del[18] = 0xFF, del[19] = 0xFF;
    del[20] = 0xE0, del[21] = 0xA1;
    pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)del);
    return -1;
}

uint32_t kora_gw_host_get_utc_time_cb(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    uint32_t t = g->uni_time;
    if (t == 0) {
        kora_gw_host_time_req_send();
        return 0;
    }
    g->uni_time = 0;
    return t;
}

uint32_t kora_gw_host_get_local_time_cb(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    uint32_t t = g->local_time;
    if (t == 0) {
        kora_gw_host_time_req_send();
        return 0;
    }
    g->local_time = 0;
    return t;
}

int kora_gw_host_group_scene_rpt_cb(const void *rec40)
{
    if (!rec40)
        return -1;
    const uint8_t *b = (const uint8_t *)rec40;
    PR_DEBUG(" Grp or Sce report.gid：0x%04X, sid:0x%04x", b[0] | (b[1] << 8), b[2] | (b[3] << 8));
    return kora_gw_host_msg_send_data(HOST_MSG_GROUP_SCENE_RPT, rec40, 40);
}

// ---- The interview's steps and the device's arrivals and departures ----

int kora_gw_host_new_device_cb(const uint8_t rec56[56])
{
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (!rec56 || !h->join_new_device)
        return KORA_GW_HOST_NOT_READY;
    return h->join_new_device(rec56);
}

int kora_gw_host_device_left_cb(const uint8_t eui64[8], int flag)
{
    if (!eui64)
        return -1;
    char dev_id[17];
    kora_gw_host_eui_text(eui64, dev_id);
    kora_gw_host_zcl_dup_delete(dev_id);
    if (flag == 1)
        PR_DEBUG("%s | %s | P:%u | %s | ERR:0 | [ devId:%s ]", "SUB_DEV", "ZB_DEL_HOST", 3u, "zb_host_app_del_dev",
                 dev_id);
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (!h->join_device_removed)
        return KORA_GW_HOST_NOT_READY;
    return h->join_device_removed(eui64, flag != 0);
}

int kora_gw_host_read_attr_rsp_cb(z3_zcl_msg *rec, uint16_t cluster_id, const uint8_t *payload, uint16_t len)
{
    if (!rec || !resolve_eui(rec))
        return 0;
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (!h->join_read_attr_rsp)
        return KORA_GW_HOST_NOT_READY;
    return h->join_read_attr_rsp(rec, cluster_id, payload, len);
}

int kora_gw_host_active_ep_rsp_cb(const uint8_t eui64[8], uint8_t count, const uint8_t *endpoints)
{
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (eui64 && h->join_active_ep_rsp)
        h->join_active_ep_rsp(eui64, count, endpoints);
    return 0;
}

int kora_gw_host_bind_rsp_cb(const uint8_t eui64[8], uint8_t seq_or_cluster, uint8_t status)
{
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (!eui64 || !h->join_bind_rsp)
        return KORA_GW_HOST_NOT_READY;
    return h->join_bind_rsp(eui64, seq_or_cluster, status);
}

int kora_gw_host_fast_join_cb(const uint8_t eui64[8], uint16_t node_id)
{
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (!eui64)
        return -1;
    if (!h->fast_join) {
        PR_DEBUG("new device 0x%04x: join handling not ready", node_id);
        return KORA_GW_HOST_NOT_READY;
    }
    return h->fast_join(eui64, node_id);
}

int lqi_get(const uint8_t *eui64, uint16_t node_id, int8_t rssi, uint8_t lqi, uint16_t forwarder)
{
    if (node_id == 0) {
        PR_DEBUG("NCP no need hand RSSI/LQI!");
        return 0;
    }
    const KORA_GW_HOST_PART_OPS_S *ops = kora_gw_host_part_ops();
    if (!ops->route_next_hop || ops->route_next_hop(node_id, forwarder) != 0)
        return 0;
    uint8_t eui[8];
    if (eui64)
        memcpy(eui, eui64, 8);
    else if (pal_zigbee_host_get_eui64(0, eui, node_id) != 0)
        return 0; // no EUI-64 for the node: nothing to name the link by
    // {device id text in 32 bytes, RSSI, LQI, node id, forwarder}
    uint8_t m[38];
    memset(m, 0, sizeof(m));
    kora_gw_host_eui_text(eui, (char *)m);
    m[32] = (uint8_t)rssi;
    m[33] = lqi;
    m[34] = (uint8_t)node_id, m[35] = (uint8_t)(node_id >> 8);
    m[36] = (uint8_t)forwarder, m[37] = (uint8_t)(forwarder >> 8);
    PR_DEBUG("lqi_get : found NodeId:%s and send Rssi:%d, Lqi:%d, fNodeId=%04X", (const char *)m, rssi, lqi,
             forwarder);
    kora_gw_host_msg_send_data(HOST_MSG_LQI_RPT, m, sizeof(m));
    return 0;
}

int kora_gw_host_double_fast_join(const uint8_t eui64[8], uint16_t node_id)
{
    if (node_id == 0) {
        PR_DEBUG("Double Fast dev join nodeId rev gw msg, don't handle.");
        return -1;
    }
    char dev_id[17];
    kora_gw_host_eui_text(eui64, dev_id);
    PR_DEBUG("Double Fast dev join: %s.nodeId:0x%04x.", dev_id, node_id);
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (!h->join_restart)
        return KORA_GW_HOST_NOT_READY;
    if (h->join_restart(dev_id, node_id) != 0) {
        PR_DEBUG(" Error:param is null.");
        return -1;
    }
    return 0;
}

int kora_gw_host_join_double_cb(const uint8_t eui64[8], uint16_t node_id)
{
    if (!eui64)
        return -1;
    char dev_id[17];
    kora_gw_host_eui_text(eui64, dev_id);
    PR_DEBUG(" dev:%s not find dev_rejoin_table, tragger kora_z3_FastDevJoinCb.", dev_id);
    pal_zigbee_host_delete_device_data(0, dev_id);
    kora_gw_host_double_fast_join(eui64, node_id);
    return 1;
}

int kora_gw_host_addr_rsp_cb(const uint8_t eui64[8], uint16_t node_id)
{
    if (!eui64)
        return 0;
    char dev_id[17];
    kora_gw_host_eui_text(eui64, dev_id);
    if (kora_gw_host_globals()->permit_join_state != 0) {
        PR_DEBUG("Recv ieee or netaddr rsp, but net is opened, so don't handle.  the dev:%s, nodeId:0x%04x.", dev_id,
                 node_id);
        return 0;
    }
    if (kora_gw_host_whitelist_check(dev_id) == 1) {
        PR_DEBUG("whitelist dev:%s join", dev_id);
        return 0;
    }
    if (node_id == 0)
        return 0;
    const KORA_GW_HOST_CORE_HOOKS_S *h = kora_gw_host_core_hooks();
    if (h->closed_join_keep && h->closed_join_keep() == 1)
        return 0;
    PR_DEBUG("Recv ieee or netaddrrsp, but net is closed and device table is null, so will del the dev:%s, "
             "nodeId:0x%04x.",
             dev_id, node_id);
    uint8_t del[22];
    memset(del, 0, sizeof(del));
    memcpy(del, dev_id, 16);
    del[17] = 1; // no APS retries
    del[18] = (uint8_t)node_id, del[19] = (uint8_t)(node_id >> 8);
    pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)del);
    return 0;
}

int kora_gw_host_gpd_leave_cb(const uint8_t *addr, uint8_t gpd_device_id, const uint8_t *rec)
{
    (void)addr;
    (void)gpd_device_id;
    (void)rec;
    PR_DEBUG("Green power leave");
    return 0;
}

int kora_gw_host_whitelist_join_cb(const uint8_t eui64[8])
{
    if (!eui64)
        return 0;
    char dev_id[17];
    kora_gw_host_eui_text(eui64, dev_id);
    if (kora_gw_host_whitelist_check(dev_id) != 1)
        return 0;
    PR_DEBUG("whitelist dev:%s join", dev_id);
    return 1;
}

void kora_gw_host_report_cbs_fill(ZG_HOST_REPORT_CBS_S *cbs)
{
    cbs->slot[0] = (ZG_HOST_CB_FN)kora_gw_host_new_device_cb;
    cbs->slot[1] = (ZG_HOST_CB_FN)kora_gw_host_device_left_cb;
    cbs->slot[2] = (ZG_HOST_CB_FN)kora_gw_host_read_attr_rsp_cb;
    cbs->slot[3] = (ZG_HOST_CB_FN)kora_gw_host_active_ep_rsp_cb;
    cbs->slot[10] = (ZG_HOST_CB_FN)kora_gw_host_bind_rsp_cb;
    cbs->slot[13] = (ZG_HOST_CB_FN)kora_gw_host_fast_join_cb;
    cbs->slot[15] = (ZG_HOST_CB_FN)lqi_get;
    cbs->slot[17] = (ZG_HOST_CB_FN)kora_gw_host_join_double_cb;
    cbs->slot[18] = (ZG_HOST_CB_FN)kora_gw_host_addr_rsp_cb;
    cbs->slot[21] = (ZG_HOST_CB_FN)kora_gw_host_gpd_leave_cb;
    cbs->slot[22] = (ZG_HOST_CB_FN)kora_gw_host_whitelist_join_cb;
    cbs->slot[6] = (ZG_HOST_CB_FN)kora_gw_host_stack_status_cb;
    cbs->slot[8] = (ZG_HOST_CB_FN)kora_gw_host_ota_done_cb;
    cbs->slot[9] = (ZG_HOST_CB_FN)kora_gw_host_ota_block_cb;
    cbs->slot[7] = (ZG_HOST_CB_FN)kora_gw_host_get_utc_time_cb;
    cbs->slot[12] = (ZG_HOST_CB_FN)kora_gw_host_get_local_time_cb;
    cbs->slot[11] = (ZG_HOST_CB_FN)kora_z3_DeviceRejoinCb;
    cbs->slot[14] = (ZG_HOST_CB_FN)kora_gw_host_tx_power_boost_cb;
    cbs->slot[16] = (ZG_HOST_CB_FN)kora_gw_host_identify_cb;
    cbs->slot[19] = (ZG_HOST_CB_FN)kora_gw_host_group_scene_rpt_cb;
    cbs->slot[20] = (ZG_HOST_CB_FN)kora_gw_host_gpd_join_cb;
    cbs->slot25_28[2] = (ZG_HOST_CB_FN)kora_gw_host_leave_sent_cb;
    cbs->slot25_28[3] = (ZG_HOST_CB_FN)kora_gw_host_send_fail_hook;
    cbs->slot[4] = (ZG_HOST_CB_FN)kora_gw_host_incoming_zcl_cb;
    cbs->slot[5] = (ZG_HOST_CB_FN)kora_z3_DevOnlineFresh;
    cbs->network_scan_cb = kora_host_network_scan_cb;
    cbs->network_scan_status = kora_host_network_scan_status;
}

// Gateway command handlers of the Zigbee host: one handler per message id of the dispatch table,
// and the network scan collector whose result goes back as one host message.
#include "kora_gw_host.h"

#include "kora_gw_host_priv.h"
#include "kora_gw_host_whitelist.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

namespace {

#define P(m) ((m)->payload)

// Network scan collector.
uint8_t s_scan_buf[1024];
uint32_t s_scan_ofs = 1;
uint8_t s_scan_cnt = 0;
bool s_scan_running = false;

// Permit join: POSIX time of the last open.
bool s_last_open_valid = false;
uint32_t s_last_open = 0;

// Route chain answer: 3 header bytes and 20-byte hops; 59 hops fit the payload.
#define ROUTE_HOP_LEN 20
#define ROUTE_MAX_HOPS ((HOST_MSG_PAYLOAD_LEN - 3) / ROUTE_HOP_LEN)

uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

// Text of at most max characters from the payload, NUL-terminated.
void take_text(char *out, size_t room, const uint8_t *src, size_t max)
{
    size_t n = 0;
    while (n < max && n + 1 < room && src[n])
        n++;
    memcpy(out, src, n);
    out[n] = 0;
}

void eui_text(char out[17], const uint8_t eui[8])
{
    for (int i = 0; i < 8; i++)
        snprintf(out + 2 * i, 3, "%02x", eui[7 - i]);
}

bool short_msg(int len, int min, const char *name)
{
    if (len >= min)
        return false;
    (void)name;
    PR_ERR(" Error: recv msg len[%d] error.", len);
    return true;
}

bool thread_mode(void)
{
    const zb_host_cfg *c = kora_gw_host_get_cfg();
    return c && c->thread_mode;
}

void trace_add(int err, const char *result)
{
    PR_DEBUG("%s | %s | P:%u | %s | ERR:%d |[ msg:zigbee host rev add cmd . Net open %s]", "SUB_DEV", "ZB_ADD_HOST",
             2u, "zb_host_join_open_add", err, result);
}

void create_network_handle(const host_msg *m, int len)
{
    if (len < 20) {
        PR_ERR("Error: recv msg len[%d] error.", len);
        return;
    }
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    memcpy(&g->create_params, P(m), sizeof(g->create_params));
    g->form_req = 1;
    kora_gw_host_set_net_status(Z3_NET_FORM_REQ);
    const z3_create_params &c = g->create_params;
    PR_DEBUG("---------create zigbee network---param print start-------");
    PR_DEBUG("centralizedNetwork = %d.", (int)c.centralizedNetwork);
    PR_DEBUG("panId = 0x%x.", c.panId);
    PR_DEBUG("radioTxPower = %d.", c.radioTxPower);
    PR_DEBUG("channel = 0x%x.", c.channel);
    PR_DEBUG("isAuto = %s.", c.isAuto ? "true" : "false");
    PR_DEBUG("cca_grade = %d.", c.cca_grade);
    PR_DEBUG("---------create zigbee network----param print stop-------");
}

void permit_join_handle(const host_msg *m, int len)
{
    if (len <= 5) {
        PR_ERR("Error: recv msg len[%d] error.", len);
        trace_add(-12826, "succ.");
        return;
    }
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    uint16_t t = rd16(P(m));
    PR_DEBUG("Host receive open network: uTimeVal = %d.", t);
    if (t == 0 || t == 0xFFFF) {
        PR_ERR("Host receive join disable.");
        s_last_open_valid = false;
        if (t == 0)
            g->permit_join_state = 0;
        pal_zigbee_host_set_network_status(0, g->permit_join_state);
        int st = pal_zigbee_host_disable_permit_join(0);
        st |= pal_zigbee_host_permit_join_gp(0, 0);
        if (st) {
            PR_ERR("Error: Net close error.status = 0x%x.", st);
            PR_ERR("Error: Net open error.status = 0x%x.", st);
        }
        return;
    }
    PR_DEBUG("Host receive join open.");
    uint32_t now = uni_time_get_posix();
    int st = 0;
    if (!s_last_open_valid || now - s_last_open >= 9) {
        st = pal_zigbee_host_enable_permit_join(0, t);
        st |= pal_zigbee_host_permit_join_gp(0, 1);
    }
    g->permit_join_state = t == 0xAA ? 2 : 1;
    pal_zigbee_host_set_network_status(0, g->permit_join_state);
    s_last_open = now;
    s_last_open_valid = true;
    if (st)
        PR_ERR("Error: Net open error.status = 0x%x.", st);
    trace_add(0, st == 0 ? "succ." : "Err.");
}

void valid_flag_check(const z3_net_info &info)
{
    const char *dir = kora_gw_host_get_path()->backup_dir;
    PR_DEBUG("backup_dir: %s", dir);
    if (info.node_id != 0 || !dir[0]) {
        PR_ERR("Error:Network info save error, nodeid:0x%x.", info.node_id);
        return;
    }
    char path[64];
    size_t l = strlen(dir);
    int n = snprintf(path, sizeof(path), dir[l - 1] == '/' ? "%s%s" : "%s/%s", dir, "zigbee_net_valid_flag");
    if (n < 0 || n >= (int)sizeof(path)) {
        PR_ERR("Error:Network info save error, nodeid:0x%x.", info.node_id);
        return;
    }
    if (ufexist(path) == 1) {
        PR_DEBUG("Network info has saved.");
        return;
    }
    PR_DEBUG("Will save network info.");
    pal_zigbee_host_save_ncp_info(0, 0);
}

void network_info_req_handle(const host_msg *, int)
{
    PR_DEBUG("host network_info_req_handle");
    z3_net_info info;
    kora_gw_host_read_net_info(&info, 0xFFFE);
    kora_gw_host_msg_send_data(HOST_MSG_NETWORK_INFO, &info, sizeof(info));
    valid_flag_check(info);
}

void dev_del_cmd_handle(const host_msg *m, int len)
{
    PR_DEBUG("host dev_del_cmd_handle");
    if (short_msg(len, 26, "dev_del_cmd_handle"))
        return;
    int rc = pal_zigbee_host_delete_device(0, (const PAL_ZG_DEL_DEV_S *)P(m));
    char id[23];
    take_text(id, sizeof(id), P(m), 22);
    PR_DEBUG("%s | %s | P:%u | %s | ERR:%d |[ devId:%s ]", "SUB_DEV", "ZB_DEL_HOST", 2u, "zb_host_send_leave_rqt", rc,
             id);
}

void zcl_cmd_handle(const host_msg *m, int len)
{
    const KORA_GW_HOST_PART_OPS_S *o = kora_gw_host_part_ops();
    uint32_t n = len >= 4 ? (uint32_t)(len - 4) : 0;
    if (o->zcl_cmd_handle)
        o->zcl_cmd_handle(P(m), n);
    else
        kora_gw_host_zcl_cmd_handle(P(m), n);
}

void kora_z3_MsgCommCheckRsp(const host_msg *, int)
{
    PAL_ZG_NCP_VER_S ver;
    memset(&ver, 0, sizeof(ver));
    int rc = pal_zigbee_host_get_ncp_ver(0, &ver);
    if (rc != 0) {
        PR_ERR("pal_zigbee_host_get_ncp_ver error %d", rc);
        return;
    }
    if (ver.ver[0] == 0)
        return;
    char text[15];
    memcpy(text, ver.ver, 14);
    text[14] = 0;
    PR_DEBUG("kora_z3_MsgCommCheckRsp get ncp_info.ver %s", text);
    kora_gw_host_msg_send_data(HOST_MSG_NCP_VER, ver.ver, 11);
}

void date_time_req_handle(const host_msg *m, int len)
{
    PR_DEBUG("host date_time_req_handle");
    if (short_msg(len, 12, "date_time_req_handle"))
        return;
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    g->uni_time = rd32(P(m));
    g->local_time = rd32(P(m) + 4);
    g->posix_time = rd32(P(m) + 8);
    PR_DEBUG("uni_time = %u.", g->uni_time);
    PR_DEBUG("local_time = %u.", g->local_time);
    PR_DEBUG("poxi_time_tmp = %u.", g->posix_time);
    if (thread_mode()) {
        PR_DEBUG("runing thread mode, don't to set system time");
        return;
    }
    // The gateway layer's own clock of the host process; the machine's clock is never set.
    uni_time_set(g->posix_time, UNI_TIME_SRC_LOCAL);
    uni_set_time_zone_seconds((int)rd32(P(m) + 12));
}

void coo_update_handle(const host_msg *, int)
{
    PR_DEBUG("host zigbee coo will update.");
    uint8_t r = (uint8_t)pal_zigbee_host_start_ota_ncp(0);
    kora_gw_host_msg_send_data(HOST_MSG_COO_UPDATE_RESULT, &r, 1);
}

void dev_update_req_handle(const host_msg *m, int len)
{
    PR_DEBUG("host dev_update_req_handle.");
    if (short_msg(len, 36, "dev_update_req_handle"))
        return;
    kora_gw_host_globals()->ota_report_cnt = 0;
    char id[33];
    take_text(id, sizeof(id), P(m), 32);
    pal_zigbee_host_start_ota_device(0, id);
}

void dev_rf_test_req_handle(const host_msg *m, int len)
{
    PR_DEBUG("host dev_rf_test_req_handle.");
    if (short_msg(len, 28, "dev_rf_test_req_handle"))
        return;
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    z3_rf_test_info rf;
    memcpy(&rf, P(m), sizeof(rf));
    pal_zigbee_host_start_rf_test(0, &rf);
    g->rfInfo = rf;
    g->rf_test_running = rf.type == 0xFF ? 0 : 1;
    PR_DEBUG("dev_rf_test_req_handle g_z3Globals.rfInfo.numPackets = %d.", g->rfInfo.numPackets);
}

void dev_net_recover_req_handle(const host_msg *m, int len)
{
    PR_DEBUG("host dev_net_recover_req_handle.");
    if (short_msg(len, 36, "dev_net_recover_req_handle"))
        return;
    char id[33];
    take_text(id, sizeof(id), P(m), 32);
    pal_zigbee_host_nwk_addr_request(0, id);
}

void gw_reset_factory_handle(const host_msg *, int)
{
    PR_DEBUG("host gw_reset_factory_handle.");
    pal_zigbee_host_clear_device_table(0);
}

void gw_country_code_set_handle(const host_msg *, int) { PR_DEBUG("host gw_country_code_set_handle."); }

void data_zone_handle(const host_msg *m, int)
{
    PR_DEBUG("host data_zone_handle.");
    uni_set_time_zone_seconds((int)rd32(P(m)));
}

void fault_replace_handle(const host_msg *, int)
{
    PR_DEBUG("host fault_replace_handle.");
    kora_gw_host_recovery_start();
}

void set_ncp_mac_handle(const host_msg *m, int len)
{
    PR_DEBUG("host set_ncp_mac_handle.");
    if (short_msg(len, 36, "set_ncp_mac_handle"))
        return;
    char mac[33];
    take_text(mac, sizeof(mac), P(m), 32);
    pal_zigbee_host_set_ncp_mac(0, mac);
}

void dev_white_list_add_handle(const host_msg *m, int)
{
    PR_DEBUG("host dev_white_list_add_handle.");
    char id[33];
    take_text(id, sizeof(id), P(m) + 4, 32);
    const KORA_GW_HOST_PART_OPS_S *o = kora_gw_host_part_ops();
    if (o->whitelist_add)
        o->whitelist_add(id, rd32(P(m)));
    else
        kora_gw_host_whitelist_add(id, rd32(P(m))); // the host's own list (child process)
}

void network_expan_info_req_handle(const host_msg *, int)
{
    PR_DEBUG("host network_expan_info_req_handle.");
    z3_net_info info;
    kora_gw_host_read_net_info(&info, 0xFFFE);
    kora_gw_host_msg_send_data(HOST_MSG_NETWORK_EXPAN_INFO, &info, sizeof(info));
}

void coo_support_mac_write_notify_handle(const host_msg *, int)
{
    PR_DEBUG("host coo_support_mac_write_notify_handle.");
    kora_gw_host_globals()->mac_write_supported = 1;
}

void coo_mac_recovery_handle(const host_msg *, int)
{
    PR_DEBUG("host coo_mac_recovery_handle.");
    if (kora_gw_host_globals()->mac_write_supported == 1) {
        PR_DEBUG("ncp mac recovery");
        kora_gw_host_recovery_start();
    } else {
        PR_ERR("NCP not support mac write");
    }
}

void network_info_debug_req_handle(const host_msg *, int)
{
    PR_DEBUG("host network_info_debug_req_handle.");
    host_msg a;
    memset(&a, 0, sizeof(a));
    a.id = HOST_MSG_NETWORK_INFO_DEBUG_RSP;
    z3_net_info info;
    kora_gw_host_read_net_info(&info, 0xFFFE);
    memset(info.network_key, 0, sizeof(info.network_key));
    memcpy(a.payload, &info, sizeof(info));
    kora_gw_host_msg_send_aux(&a);
    kora_gw_host_msg_send(&a);
}

void coo_update_debug_req_handle(const host_msg *, int)
{
    PR_DEBUG("host coo_update_debug_req_handle.");
    PR_DEBUG("zigbee coo will update.");
    host_msg a;
    memset(&a, 0, sizeof(a));
    a.id = HOST_MSG_COO_UPDATE_DEBUG_RSP;
    a.payload[0] = (uint8_t)pal_zigbee_host_start_ota_ncp(0);
    kora_gw_host_msg_send_aux(&a);
}

void plugin_counter_debug_print_req_handle(const host_msg *, int)
{
    PR_DEBUG("host plugin_counter_debug_print_req_handle.");
    pal_zigbee_host_print_ncp_all_info(0);
}

void get_dev_nodeid_bebug_cmd_handle(const host_msg *m, int)
{
    PR_DEBUG("host get_dev_nodeid_bebug_cmd_handle.");
    char id[33];
    take_text(id, sizeof(id), P(m), 32);
    uint16_t node = pal_zigbee_host_find_node_id(0, id, 255);
    host_msg a;
    memset(&a, 0, sizeof(a));
    a.id = HOST_MSG_NODEID_DEBUG_RSP;
    snprintf((char *)a.payload, sizeof(a.payload), "%s --> %04x", id, node);
    kora_gw_host_msg_send_aux(&a);
}

// One 20-byte hop: EUI-64 text without NUL, node id, 2 zero bytes.
void put_hop(uint8_t *at, uint16_t node)
{
    memset(at, 0, ROUTE_HOP_LEN);
    uint8_t eui[8];
    if (pal_zigbee_host_get_eui64(0, eui, node) == 0) {
        char t[17];
        eui_text(t, eui);
        memcpy(at, t, 16);
    } else {
        PR_ERR("get eui64 error !!");
    }
    at[16] = (uint8_t)(node & 0xFF);
    at[17] = (uint8_t)(node >> 8);
}

void get_route_table_rep_handle(const host_msg *m, int)
{
    PR_DEBUG("host get_route_table_rep_handle.");
    const KORA_GW_HOST_PART_OPS_S *o = kora_gw_host_part_ops();
    uint16_t flag = rd16(P(m));
    char id[33];
    take_text(id, sizeof(id), P(m) + 2, 32);
    PR_DEBUG("retrieveFlag=0x%04X", flag);
    int size = pal_zigbee_host_get_source_route_table_size(0);
    if (size < 0)
        size = 0;
    if (size > 255)
        size = 255;
    uint16_t node = 0xFFFF;
    if (flag != 2) {
        node = pal_zigbee_host_find_node_id(0, id, 255);
        PR_DEBUG(">>>LQI>>>eui64=%s nodeID 0x%04X", id, node);
        if (node == 0xFFFF) {
            PR_ERR("Failed to get the nodeID from %s", id);
            return;
        }
        if (o->route_chain_clear)
            o->route_chain_clear();
        for (int i = 0; i < size; i++) {
            uint16_t dst = 0;
            uint8_t next = 255;
            if (pal_zigbee_host_get_source_route_table_entry(0, (uint8_t)i, &dst, &next) != 0) {
                PR_ERR("cNodeid 0x%04X get_source_route_table_entry %d of %d total entries error.", node, i, size);
                return;
            }
            if (dst != node)
                continue;
            host_msg a;
            memset(&a, 0, sizeof(a));
            a.id = HOST_MSG_ROUTE_TABLE;
            a.payload[0] = flag == 0xFFFF ? 255 : (uint8_t)i;
            a.payload[1] = (uint8_t)size;
            int hops = 0;
            if (o->route_chain_append)
                o->route_chain_append(node, 1);
            PR_DEBUG("RouteChain:%d: 0x%04X -> ", i, node);
            put_hop(a.payload + 3, node);
            hops++;
            // The walk ends after as many steps as the table has entries (a loop) and when the
            // answer is full; what was built is sent with its true hop count.
            int steps = 0;
            while (next != 255) {
                if (steps >= size) {
                    PR_ERR("route chain of 0x%04X loops, cut after %d hops", node, hops);
                    break;
                }
                if (hops >= (int)ROUTE_MAX_HOPS) {
                    PR_ERR("route chain of 0x%04X cut at %d hops", node, hops);
                    break;
                }
                steps++;
                uint16_t d2 = 0;
                uint8_t n2 = 255;
                if (pal_zigbee_host_get_source_route_table_entry(0, next, &d2, &n2) != 0) {
                    PR_ERR("destination 0x%04X get_source_route_table_entry %d of %d total entries error.", node,
                           next, size);
                    a.payload[2] = (uint8_t)hops;
                    kora_gw_host_msg_send(&a);
                    return;
                }
                PR_DEBUG("0x%04X -> ", d2);
                put_hop(a.payload + 3 + hops * ROUTE_HOP_LEN, d2);
                hops++;
                if (o->route_chain_append)
                    o->route_chain_append(d2, 0);
                next = n2;
            }
            uint16_t me = pal_zigbee_host_get_ncp_node_id(0);
            if (o->route_chain_append)
                o->route_chain_append(me, 0);
            PR_DEBUG("0x%04X (Me)", me);
            a.payload[2] = (uint8_t)(hops + 1);
            kora_gw_host_msg_send(&a);
            break;
        }
    }
    if (flag == 0xFFFF) {
        PR_DEBUG("Skip LqiTblRequest and only return the route table");
    } else if (flag == 2) {
        PR_DEBUG("Get all nodes up lqi.");
        if (o->lqi_all_request)
            o->lqi_all_request();
    } else if (o->lqi_chain_request) {
        o->lqi_chain_request(node);
    }
}

void get_route_table_eui64_info_rep_handle(const host_msg *, int)
{
    PR_DEBUG("host get_route_table_eui64_info_rep_handle.");
    int size = pal_zigbee_host_get_source_route_table_size(0);
    if (size <= 0) {
        PR_ERR("SourceRouteTable is null.");
        return;
    }
    // Counts and indexes travel as bytes: at most 255 entries are reported.
    if (size > 255)
        size = 255;
    uint8_t *euis = (uint8_t *)pal_malloc((size_t)size * 8);
    if (!euis) {
        PR_ERR("errop: Malloc fail.");
        return;
    }
    int kept = 0;
    for (int i = 0; i < size; i++) {
        uint16_t dst = 0;
        uint8_t next = 0;
        if (pal_zigbee_host_get_source_route_table_entry(0, (uint8_t)i, &dst, &next) != 0) {
            PR_ERR("cNodeid 0x%04X get_source_route_table_entry %d of %d total entries error.", dst, i, size);
            continue;
        }
        if (pal_zigbee_host_get_eui64(0, euis + kept * 8, dst) == 0)
            kept++;
    }
    int pages = (kept + 99) / 100;
    PR_DEBUG("AllRouteTableNum:%d, ValidNodesNum:%d; PagsNum:%d", size, kept, pages);
    for (int p = 0; p < pages; p++) {
        int n = kept - p * 100 < 100 ? kept - p * 100 : 100;
        host_msg a;
        memset(&a, 0, sizeof(a));
        a.id = HOST_MSG_ROUTE_TABLE_EUI64;
        a.payload[0] = (uint8_t)pages;
        a.payload[1] = (uint8_t)p;
        a.payload[2] = (uint8_t)n;
        a.payload[3] = (uint8_t)kept;
        memcpy(a.payload + 4, euis + p * 800, (size_t)n * 8);
        kora_gw_host_msg_send(&a);
    }
    pal_free(euis);
}

void set_radio_power_handle(const host_msg *m, int len)
{
    PR_DEBUG("host set_radio_power_handle.");
    if (short_msg(len, 5, "set_radio_power_handle"))
        return;
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    g->tx_power = (int8_t)P(m)[0];
    pal_zigbee_host_set_radio_power(0, g->tx_power);
}

void set_force_radio_power_handle(const host_msg *m, int len)
{
    PR_DEBUG("host set_force_radio_power_handle.");
    if (short_msg(len, 5, "set_force_radio_power_handle"))
        return;
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    g->force_tx_power = (int8_t)P(m)[0];
    if (g->force_tx_power != 0) {
        g->tx_power = g->force_tx_power;
        PR_NOTICE("host force_tx_power enable. %d", g->force_tx_power);
        pal_zigbee_host_set_radio_power(0, g->tx_power);
    } else {
        PR_NOTICE("host force_tx_power disable.");
    }
}

void install_code_set_handle(const host_msg *m, int len)
{
    PR_DEBUG("host install_code_set_handle.");
    if (len < 44) {
        PR_ERR(" install_code_set_handle recv msg len[%d] error, expect [%zu].", len, (size_t)44);
        return;
    }
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (rd32(P(m) + 36) == 0) {
        g->permit_join_state = 0;
        pal_zigbee_host_set_network_status(0, 0);
        pal_zigbee_host_disable_permit_join(0);
        return;
    }
    PAL_ZG_INSTALL_CODE_S rec;
    memset(&rec, 0, sizeof(rec));
    eui_text(rec.eui64_str, P(m));
    memcpy(rec.code, P(m) + 8, sizeof(rec.code));
    rec.value1 = (uint8_t)rd32(P(m) + 28);
    rec.value2 = (uint8_t)rd32(P(m) + 32);
    g->permit_join_state = 1;
    pal_zigbee_host_set_network_status(0, 1);
    pal_zigbee_host_install_code_info(0, &rec);
    memset(&rec, 0, sizeof(rec));
}

void network_scan_req(const host_msg *m, int len)
{
    PR_DEBUG("host network_scan_req.");
    if (len < 8) {
        PR_ERR(" network_scan_req recv msg len[%d] error, expect [%zu].", len, (size_t)8);
        return;
    }
    if (s_scan_running) {
        PR_ERR(" Waring: network scan is running. ");
        return;
    }
    memset(s_scan_buf, 0, sizeof(s_scan_buf));
    s_scan_cnt = 0;
    s_scan_ofs = 1;
    if (pal_zigbee_host_network_scan(0, rd32(P(m))) != 0) {
        PR_ERR(" Error: network scan error. ");
        return;
    }
    s_scan_running = true;
}

void set_radio_channel(const host_msg *m, int len)
{
    PR_DEBUG("host set_radio_channel.");
    if (len < 5) {
        PR_ERR(" network_scan_req recv msg len[%d] error, expect [%zu].", len, (size_t)5);
        return;
    }
    pal_zigbee_host_set_channel(0, P(m)[0]);
}

void get_radio_channel_req(const host_msg *, int)
{
    PR_DEBUG("host get_radio_channel_req.");
    uint8_t ch = 0;
    pal_zigbee_host_get_channel(0, &ch);
    if (ch < 11 || ch > 26) {
        PR_ERR(" Error: Invalid Channel: %d. ", ch);
        return;
    }
    if (kora_gw_host_msg_send_data(HOST_MSG_RADIO_CHANNEL, &ch, 1) != 0)
        PR_ERR(" Error: msg send failed ");
}

void set_ncp_cca_handle(const host_msg *m, int)
{
    PR_DEBUG("host set_ncp_cca.");
    const KORA_GW_HOST_PART_OPS_S *o = kora_gw_host_part_ops();
    if (o->set_ncp_cca_level)
        o->set_ncp_cca_level(P(m)[0]);
}

void set_subdev_safemode_handle(const host_msg *m, int) { pal_zigbee_host_set_subdev_safemode(0, P(m)[0]); }

const KORA_GW_HOST_MSG_ENTRY_S s_table[KORA_GW_HOST_MSG_ENTRY_NUM] = {
    {HOST_MSG_CREATE_NETWORK, create_network_handle},
    {HOST_MSG_PERMIT_JOIN, permit_join_handle},
    {HOST_MSG_NETWORK_INFO_REQ, network_info_req_handle},
    {HOST_MSG_DEV_DEL, dev_del_cmd_handle},
    {HOST_MSG_ZCL_SEND, zcl_cmd_handle},
    {HOST_MSG_COMM_CHECK, kora_z3_MsgCommCheckRsp},
    {HOST_MSG_DATE_TIME, date_time_req_handle},
    {HOST_MSG_COO_UPDATE, coo_update_handle},
    {HOST_MSG_DEV_UPDATE, dev_update_req_handle},
    {HOST_MSG_RF_TEST, dev_rf_test_req_handle},
    {HOST_MSG_DEV_NET_RECOVER, dev_net_recover_req_handle},
    {HOST_MSG_RESET_FACTORY, gw_reset_factory_handle},
    {HOST_MSG_COUNTRY_CODE, gw_country_code_set_handle},
    {HOST_MSG_DATA_ZONE, data_zone_handle},
    {HOST_MSG_FAULT_REPLACE, fault_replace_handle},
    {HOST_MSG_SET_NCP_MAC, set_ncp_mac_handle},
    {HOST_MSG_WHITE_LIST_ADD, dev_white_list_add_handle},
    {HOST_MSG_NETWORK_EXPAN_INFO_REQ, network_expan_info_req_handle},
    {HOST_MSG_COO_SUPPORT_MAC_WRITE, coo_support_mac_write_notify_handle},
    {HOST_MSG_COO_MAC_RECOVERY, coo_mac_recovery_handle},
    {HOST_MSG_NETWORK_INFO_DEBUG, network_info_debug_req_handle},
    {HOST_MSG_COO_UPDATE_DEBUG, coo_update_debug_req_handle},
    {HOST_MSG_PLUGIN_COUNTER_DEBUG, plugin_counter_debug_print_req_handle},
    {HOST_MSG_NODEID_DEBUG, get_dev_nodeid_bebug_cmd_handle},
    {HOST_MSG_ROUTE_TABLE, get_route_table_rep_handle},
    {HOST_MSG_ROUTE_TABLE_EUI64, get_route_table_eui64_info_rep_handle},
    {HOST_MSG_SET_RADIO_POWER, set_radio_power_handle},
    {HOST_MSG_SET_FORCE_RADIO_POWER, set_force_radio_power_handle},
    {HOST_MSG_INSTALL_CODE, install_code_set_handle},
    {HOST_MSG_NETWORK_SCAN, network_scan_req},
    {HOST_MSG_SET_RADIO_CHANNEL, set_radio_channel},
    {HOST_MSG_GET_RADIO_CHANNEL, get_radio_channel_req},
    {HOST_MSG_SET_NCP_CCA, set_ncp_cca_handle},
    {HOST_MSG_SUBDEV_SAFEMODE, set_subdev_safemode_handle},
};

} // namespace

const KORA_GW_HOST_MSG_ENTRY_S *kora_gw_host_msg_table(void) { return s_table; }

int kora_gw_host_is_tool_id(uint32_t id)
{
    return id == HOST_MSG_COUNTRY_CODE || id == HOST_MSG_DATA_ZONE || id == HOST_MSG_COO_UPDATE_DEBUG ||
           id == HOST_MSG_NODEID_DEBUG;
}

void kora_gw_host_handle_reset(void)
{
    memset(s_scan_buf, 0, sizeof(s_scan_buf));
    s_scan_ofs = 1;
    s_scan_cnt = 0;
    s_scan_running = false;
    s_last_open_valid = false;
    s_last_open = 0;
}

int kora_gw_host_read_net_info(z3_net_info *info, uint16_t preset_node_id)
{
    memset(info, 0, sizeof(*info));
    info->node_id = preset_node_id;
    int rc = pal_zigbee_host_get_network_info(0, info);
    info->net_status = (uint32_t)kora_gw_host_get_net_status();
    return rc;
}

void kora_host_network_scan_cb(uint16_t pan_id, uint8_t channel, int8_t rssi, uint8_t lqi)
{
    if (s_scan_ofs + 6 >= sizeof(s_scan_buf)) {
        PR_ERR("kora_host_network_scan_cb out of range");
        return;
    }
    s_scan_cnt++;
    uint8_t *p = s_scan_buf + s_scan_ofs;
    p[0] = (uint8_t)(pan_id & 0xFF);
    p[1] = (uint8_t)(pan_id >> 8);
    p[2] = channel;
    p[3] = (uint8_t)rssi;
    p[4] = lqi;
    p[5] = 0;
    s_scan_ofs += 6;
}

void kora_host_network_scan_status(uint8_t status)
{
    PR_DEBUG(" Network Scan Status: 0x%02x ", status);
    s_scan_running = false;
    s_scan_buf[0] = s_scan_cnt;
    if (kora_gw_host_msg_send_data(HOST_MSG_SCAN_RESULT, s_scan_buf, s_scan_ofs) != 0)
        PR_ERR(" kora_host_network_scan_status msg send failed ");
    memset(s_scan_buf, 0, sizeof(s_scan_buf));
    s_scan_cnt = 0;
    s_scan_ofs = 1;
}

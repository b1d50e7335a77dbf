// Periodic tasks of the Zigbee host, run by each poll of the host link: network formation, RF test
// progress, the NCP packet-buffer check, the raised transmit-power window with the kept power, and
// the one-time report of the coordinator's version.
#include "kora_gw_host.h"

#include "kora_gw_host_priv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <string.h>

namespace {

uint32_t s_rf_passes = 0;
uint32_t s_buf_check_time = 0;
bool s_buf_checked = false;
bool s_power_raised = false;
bool s_ver_reported = false;
uint32_t s_ver_last_try = 0;
bool s_ver_tried = false;

} // namespace

void kora_gw_host_task_reset(void)
{
    s_rf_passes = 0;
    s_buf_check_time = 0;
    s_buf_checked = false;
    s_power_raised = false;
    s_ver_reported = false;
    s_ver_last_try = 0;
    s_ver_tried = false;
}

void kora_gw_host_task_form_network(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->form_req != 1)
        return;
    const z3_create_params &c = g->create_params;
    if (g->net_status == Z3_NET_FORM_REQ || g->net_status == Z3_NET_DOWN) {
        if (pal_zigbee_host_get_network_status(0) == 2) {
            int st = pal_zigbee_host_leave_network(0, 0);
            if (st != 0) {
                PR_DEBUG(" Error: pal_zigbee_host_leave_network, status = %d.", st);
            } else {
                PR_DEBUG(" Success, leaving net work.");
                kora_gw_host_set_net_status(Z3_NET_LEFT);
            }
            pal_system_sleep(1000);
            return;
        }
        int st;
        if (c.isAuto) {
            st = pal_zigbee_host_auto_create_network(0);
            if (st != 0) {
                PR_ERR(" Error: auto Net work form error.status = 0x%x.", st & 0xFF);
                return;
            }
        } else {
            st = pal_zigbee_host_create_network(0, (int)c.centralizedNetwork, c.panId, c.radioTxPower, c.channel);
            if (st != 0) {
                PR_ERR(" Error: Net work form error.status = 0x%x.", st & 0xFF);
                return;
            }
        }
        PR_DEBUG(" Success, joining net work.");
        kora_gw_host_set_net_status(Z3_NET_FORMING);
        return;
    }
    if (g->net_status == Z3_NET_UP) {
        g->form_req = 0;
        pal_zigbee_host_set_radio_power(0, c.radioTxPower);
        PR_DEBUG(" Success, joined net work.");
        z3_net_info info;
        kora_gw_host_read_net_info(&info, 0xFFFF);
        kora_gw_host_msg_send_data(HOST_MSG_NETWORK_INFO, &info, sizeof(info));
        if (info.node_id == 0) {
            PR_DEBUG(" Will save network info.");
            pal_zigbee_host_save_ncp_info(0, 0);
            const KORA_GW_HOST_PART_OPS_S *o = kora_gw_host_part_ops();
            if (o->set_ncp_cca_level_manu)
                o->set_ncp_cca_level_manu(c.cca_grade, info.manufacturer_id);
        }
    }
}

void kora_gw_host_task_rf_test(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->rf_test_running != 1)
        return;
    z3_rf_test_info &rf = g->rfInfo;
    if (rf.numPackets != 0) {
        s_rf_passes++;
        if (s_rf_passes % 10 == 0) {
            PR_DEBUG("ZigBee RF test remaining packets %d.", rf.numPackets);
            pal_zigbee_host_send_rf_test_pack(0, rf.data, rf.length, 1);
            if (rf.numPackets != 0xFFFF)
                rf.numPackets--;
        }
        return;
    }
    uint16_t result = (uint16_t)pal_zigbee_host_get_rf_test_result(0);
    PR_DEBUG("ZigBee RF test result: %d", result);
    uint8_t p[2] = {(uint8_t)(result & 0xFF), (uint8_t)(result >> 8)};
    kora_gw_host_msg_send_data(HOST_MSG_RF_TEST_RESULT, p, 2);
    g->rf_test_running = 0;
    s_rf_passes = 0;
}

void kora_gw_host_task_packet_buffer(void)
{
    uint32_t now = uni_time_get_posix();
    if (s_buf_checked && now - s_buf_check_time <= 150)
        return;
    s_buf_checked = true;
    s_buf_check_time = now;
    int n = pal_zigbee_host_get_packet_buffer_free_count(0);
    PR_DEBUG(" Packet free num: %d.", n);
    // Only logged: the NCP recovers its buffers itself, and a reset would drop the network's traffic.
    if (n >= 0 && n <= 9)
        PR_WARN(" Packet free num: %d.", n);
}

void kora_gw_host_task_tx_power(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->tx_power_window == 1) {
        if (!s_power_raised) {
            pal_zigbee_host_set_radio_power(0, 19);
            s_power_raised = true;
            PR_DEBUG(" start tx power change to 19db.");
        }
        uint32_t now = uni_time_get_posix();
        if (now - g->tx_power_window_start > 60) {
            g->tx_power_window = 0;
            s_power_raised = false;
            pal_zigbee_host_set_radio_power(0, 13);
            PR_DEBUG(" end tx power change to 13db.");
        }
    }
    if (g->ncp_resetandinit_flag == 1) {
        g->ncp_resetandinit_flag = 0;
        z3_net_info info;
        kora_gw_host_read_net_info(&info, 0xFFFE);
        if (g->tx_power != 0 && info.radio_tx_power != 0 && g->tx_power != info.radio_tx_power) {
            pal_zigbee_host_set_radio_power(0, g->tx_power);
            PR_DEBUG("tx power change to %ddb.", g->tx_power);
        }
    }
}

void kora_gw_host_task_coo_version(void)
{
    if (s_ver_reported)
        return;
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    if (s_ver_tried && now < s_ver_last_try + 2)
        return;
    PAL_ZG_NCP_VER_S ver;
    memset(&ver, 0, sizeof(ver));
    pal_zigbee_host_get_ncp_ver(0, &ver);
    if (ver.ver[0] != 0) {
        if (kora_gw_host_msg_send_data(HOST_MSG_COO_VER, ver.ver, sizeof(ver.ver)) == 0)
            s_ver_reported = true;
    }
    s_ver_tried = true;
    s_ver_last_try = now;
}

namespace {

// Milliseconds from now_ms until the second mark due_s is passed (0 when passed).
uint32_t until_s(uint64_t now_ms, uint64_t due_s)
{
    uint64_t due_ms = due_s * 1000u;
    return now_ms >= due_ms ? 0 : (uint32_t)(due_ms - now_ms);
}

uint32_t min_ms(uint32_t a, uint32_t b) { return a < b ? a : b; }

} // namespace

uint32_t kora_gw_host_task_idle_ms(void)
{
    Z3_HOST_GLOBALS_S *g = kora_gw_host_globals();
    if (g->ncp_resetandinit_flag == 1 || (g->tx_power_window == 1 && !s_power_raised))
        return 0;
    uint64_t posix_ms = uni_time_get_posix_ms();
    uint32_t t = KORA_GW_HOST_IDLE_NONE;
    if (g->tx_power_window == 1) {
        uint32_t now = (uint32_t)(posix_ms / 1000);
        t = now - g->tx_power_window_start > 60 ? 0 : until_s(posix_ms, (uint64_t)g->tx_power_window_start + 61);
    }
    if (!s_buf_checked)
        return 0;
    uint32_t now = (uint32_t)(posix_ms / 1000);
    t = min_ms(t, now - s_buf_check_time > 150 ? 0 : until_s(posix_ms, (uint64_t)s_buf_check_time + 151));
    if (!s_ver_reported) {
        if (!s_ver_tried)
            return 0;
        t = min_ms(t, until_s(uni_time_get_uptime_ms(), (uint64_t)s_ver_last_try + 2));
    }
    return t;
}

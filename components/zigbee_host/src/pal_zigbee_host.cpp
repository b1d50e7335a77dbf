// Host API of the Zigbee host: host registry, entry functions with their parameter checks, the kept
// callback tables and the kept values of this layer.
#include "pal_zigbee_host.h"

#include "kora_gw_host.h"
#include "framework/af-main-host-ncp.h"
#include "framework/af-main-host.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_network.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_radio.h"
#include "pal_log.h"

#include <string.h>

namespace {

int builtin_set_report_cbs(const ZG_HOST_REPORT_CBS_S *cbs);
int builtin_host_operate_cbs_reg(const PAL_ZG_HOST_OPERATE_CBS_S *cbs);
void builtin_set_network_status(int status);
void builtin_set_subdev_safemode(uint8_t mode);

// The stack's operations. Slots of the stack binding stay empty until it fills them.
KORA_HOST_API_OPS_S make_builtin()
{
    KORA_HOST_API_OPS_S o;
    memset(&o, 0, sizeof(o));
    o.storage_set = kora_z3_host_storage_set;
    o.set_report_cbs = builtin_set_report_cbs;
    o.host_operate_cbs_reg = builtin_host_operate_cbs_reg;
    o.set_network_status = builtin_set_network_status;
    o.set_subdev_safemode = builtin_set_subdev_safemode;
    // The EmberZNet binding: the NCP start and main loop, and the device and frame operations.
    o.main_init = kora_af_main_init;
    o.main_loop = kora_af_main_loop_pass;
    pal_zg_slabs_ops_fill(&o);
    pal_zg_slabs_radio_ops_fill(&o);
    pal_zg_slabs_network_ops_fill(&o);
    return o;
}

KORA_HOST_API_OPS_S s_ops = make_builtin();
const KORA_HOST_API_OPS_S *s_registry[1] = {nullptr};
bool s_registered = false;

ZG_HOST_REPORT_CBS_S s_report_cbs;
PAL_ZG_HOST_OPERATE_CBS_S s_operate_cbs;
int s_permit_net_status = 0;
uint8_t s_subdev_safemode = 0;

int builtin_set_report_cbs(const ZG_HOST_REPORT_CBS_S *cbs)
{
    memset(&s_report_cbs, 0, sizeof(s_report_cbs));
    memcpy(&s_report_cbs, cbs, sizeof(s_report_cbs));
    return 0;
}

int builtin_host_operate_cbs_reg(const PAL_ZG_HOST_OPERATE_CBS_S *cbs)
{
    memset(&s_operate_cbs, 0, sizeof(s_operate_cbs));
    memcpy(&s_operate_cbs, cbs, sizeof(s_operate_cbs));
    return 0;
}

void builtin_set_network_status(int status) { s_permit_net_status = status; }
void builtin_set_subdev_safemode(uint8_t mode)
{
    s_subdev_safemode = mode;
    z3_slabs_set_subdev_safemode(mode);
}

// Steps 1-3 of every wrapper: registration, index check, slot check. 0 lets the call go on.
int host_check(int idx, size_t slot_ofs, const char *slot_name, bool first_five)
{
    if (!s_registered) {
        s_registry[0] = &kora_host_api_ops;
        s_registered = true;
    }
    if (idx != 0) {
        if (first_five)
            PR_ERR("host must beHost index is invalid [%d]", idx);
        else
            PR_ERR("Host index is invalid [%d]", idx);
        return PAL_ZG_HOST_ERR_INDEX;
    }
    void *entry = nullptr;
    void *op = nullptr;
    if (s_registry[0])
        memcpy(&entry, (const char *)s_registry[0] + slot_ofs, sizeof(entry));
    memcpy(&op, (const char *)&s_ops + slot_ofs, sizeof(op));
    if (!entry || !op) {
        PR_ERR("Host index [%d] invalid %s reg ", idx, slot_name);
        return PAL_ZG_HOST_ERR_NO_OP;
    }
    return 0;
}

#define HOST_CHECK(op, first5) host_check(idx, offsetof(KORA_HOST_API_OPS_S, op), "kora_host_api_" #op, first5)
#define ENTRY(op) s_registry[0]->op

// Entry functions: the parameter checks, then the operation.
int kora_host_api_main_init(int argc, char **argv)
{
    if (argc == 0 || !argv)
        return PAL_ZG_HOST_ERR_PARAM;
    return s_ops.main_init(argc, argv);
}
void kora_host_api_main_loop(void) { s_ops.main_loop(); }
int kora_host_api_storage_set(const ZG_HOST_STORAGE_S *cfg)
{
    return cfg ? s_ops.storage_set(cfg) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_set_report_cbs(const ZG_HOST_REPORT_CBS_S *cbs)
{
    return cbs ? s_ops.set_report_cbs(cbs) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_host_operate_cbs_reg(const PAL_ZG_HOST_OPERATE_CBS_S *cbs)
{
    return cbs ? s_ops.host_operate_cbs_reg(cbs) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_leave_network(int keep) { return s_ops.leave_network(keep); }
int kora_host_api_get_network_status(void) { return s_ops.get_network_status(); }
int kora_host_api_create_network(int centralized, uint16_t pan_id, int8_t tx_power, uint8_t channel)
{
    if (pan_id == 0 || tx_power > 19 || channel < 11 || channel > 26)
        return PAL_ZG_HOST_ERR_PARAM;
    return s_ops.create_network(centralized, pan_id, tx_power, channel);
}
int kora_host_api_auto_create_network(void) { return s_ops.auto_create_network(); }
int kora_host_api_get_network_info(z3_net_info *info)
{
    return info ? s_ops.get_network_info(info) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_delete_device(const PAL_ZG_DEL_DEV_S *req)
{
    return req ? s_ops.delete_device(req) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_disable_permit_join(void) { return s_ops.disable_permit_join(); }
int kora_host_api_enable_permit_join(uint16_t s) { return s_ops.enable_permit_join(s); }
void kora_host_api_permit_join_gp(int enable) { s_ops.permit_join_gp(enable); }
int kora_host_api_send_zcl(const PAL_ZG_ZCL_SEND_S *msg)
{
    return msg ? s_ops.send_zcl(msg) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_get_zcl_next_seq(void) { return s_ops.get_zcl_next_seq(); }
int kora_host_api_start_ota_ncp(void) { return s_ops.start_ota_ncp(); }
int kora_host_api_start_ota_device(const char *eui)
{
    return (eui && eui[0]) ? s_ops.start_ota_device(eui) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_find_endpoint(const PAL_ZG_EP_QUERY_S *q, PAL_ZG_EP_RESULT_S *r)
{
    return (q && r) ? s_ops.find_endpoint(q, r) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_send_bind_request(const PAL_ZG_BIND_REQ_S *req)
{
    return req ? s_ops.send_bind_request(req) : PAL_ZG_HOST_ERR_PARAM;
}
void kora_host_api_start_rf_test(const z3_rf_test_info *info)
{
    if (info)
        s_ops.start_rf_test(info);
}
int kora_host_api_send_rf_test_pack(const uint8_t *data, uint8_t len, uint16_t count)
{
    return (data && count != 0) ? s_ops.send_rf_test_pack(data, len, count) : PAL_ZG_HOST_ERR_PARAM;
}
uint16_t kora_host_api_get_rf_test_result(void) { return s_ops.get_rf_test_result(); }
void kora_host_api_print_host_device_table(void) { s_ops.print_host_device_table(); }
void kora_host_api_print_ncp_all_info(void) { s_ops.print_ncp_all_info(); }
int kora_host_api_get_zcl_last_seq(void) { return s_ops.get_zcl_last_seq(); }
int kora_host_api_set_radio_power(int8_t power)
{
    return power <= 19 ? s_ops.set_radio_power(power) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_delete_device_data(const char *eui)
{
    return eui ? s_ops.delete_device_data(eui) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_dev_join_standard_procedure(uint16_t node_id, const char *eui)
{
    return (eui && node_id != 0) ? s_ops.dev_join_standard_procedure(node_id, eui) : PAL_ZG_HOST_ERR_PARAM;
}
uint16_t kora_host_api_find_node_id(const char *eui, uint8_t ep) { return s_ops.find_node_id(eui, ep); }
int kora_host_api_get_eui64(uint8_t eui64[8], uint16_t node_id)
{
    return (eui64 && node_id != 0) ? s_ops.get_eui64(eui64, node_id) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_send_zdo(const PAL_ZG_ZDO_SEND_S *msg)
{
    return msg ? s_ops.send_zdo(msg) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_nwk_addr_request(const char *eui)
{
    return eui ? s_ops.nwk_addr_request(eui) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_ieee_addr_request(uint16_t node_id) { return s_ops.ieee_addr_request(node_id); }
int kora_host_api_send_lqi_table_request(uint16_t node_id, uint8_t start)
{
    return node_id != 0 ? s_ops.send_lqi_table_request(node_id, start) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_get_source_route_table_entry(uint8_t index, uint16_t *dst, uint8_t *closer)
{
    return (dst && closer) ? s_ops.get_source_route_table_entry(index, dst, closer) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_get_source_route_table_size(void) { return s_ops.get_source_route_table_size(); }
uint16_t kora_host_api_get_ncp_node_id(void) { return s_ops.get_ncp_node_id(); }
int kora_host_api_install_code_info(const PAL_ZG_INSTALL_CODE_S *rec)
{
    return rec ? s_ops.install_code_info(rec) : PAL_ZG_HOST_ERR_PARAM;
}
void kora_host_api_init_cluster_val(void) { s_ops.init_cluster_val(); }
int kora_host_api_get_packet_buffer_free_count(void) { return s_ops.get_packet_buffer_free_count(); }
void kora_host_api_set_network_status(int status) { s_ops.set_network_status(status); }
int kora_host_api_device_table_force_update(uint16_t node_id, const char *eui)
{
    return s_ops.device_table_force_update(node_id, eui);
}
void kora_host_api_clear_device_table(void) { s_ops.clear_device_table(); }
int kora_host_api_save_ncp_info(int kind) { return s_ops.save_ncp_info(kind); }
int kora_host_api_restore_ncp_info(void) { return s_ops.restore_ncp_info(); }
int kora_host_api_get_ncp_ver(PAL_ZG_NCP_VER_S *ver)
{
    return ver ? s_ops.get_ncp_ver(ver) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_set_ncp_mac(const char *eui) { return s_ops.set_ncp_mac(eui); }
void kora_host_api_send_manytoone(void) { s_ops.send_manytoone(); }
int kora_host_api_set_ncp_cca(uint8_t threshold) { return s_ops.set_ncp_cca(threshold); }
int kora_host_api_network_scan(uint32_t mask) { return s_ops.network_scan(mask); }
int kora_host_api_set_channel(uint8_t channel) { return s_ops.set_channel(channel); }
int kora_host_api_get_channel(uint8_t *channel)
{
    return channel ? s_ops.get_channel(channel) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_uart_set(const ZG_HOST_UART_S *cfg)
{
    return cfg ? s_ops.uart_set(cfg) : PAL_ZG_HOST_ERR_PARAM;
}
int kora_host_api_Ota_DevsSilent(uint8_t index, uint16_t *value) { return s_ops.Ota_DevsSilent(index, value); }
int kora_host_api_coo_neighbor_table_count_get(void) { return s_ops.coo_neighbor_table_count_get(); }
int kora_host_api_coo_neighbor_get(uint8_t index, PAL_ZG_NEIGHBOR_S *entry)
{
    return s_ops.coo_neighbor_get(index, entry);
}
void kora_host_api_set_subdev_safemode(uint8_t mode) { s_ops.set_subdev_safemode(mode); }

} // namespace

const KORA_HOST_API_OPS_S kora_host_api_ops = {
    kora_host_api_main_init,
    kora_host_api_main_loop,
    kora_host_api_storage_set,
    kora_host_api_set_report_cbs,
    kora_host_api_host_operate_cbs_reg,
    kora_host_api_leave_network,
    kora_host_api_get_network_status,
    kora_host_api_create_network,
    kora_host_api_auto_create_network,
    kora_host_api_get_network_info,
    kora_host_api_delete_device,
    kora_host_api_disable_permit_join,
    kora_host_api_enable_permit_join,
    kora_host_api_permit_join_gp,
    kora_host_api_send_zcl,
    kora_host_api_get_zcl_next_seq,
    kora_host_api_start_ota_ncp,
    kora_host_api_start_ota_device,
    kora_host_api_find_endpoint,
    kora_host_api_send_bind_request,
    kora_host_api_start_rf_test,
    kora_host_api_send_rf_test_pack,
    kora_host_api_get_rf_test_result,
    kora_host_api_print_host_device_table,
    kora_host_api_print_ncp_all_info,
    kora_host_api_get_zcl_last_seq,
    kora_host_api_set_radio_power,
    kora_host_api_delete_device_data,
    kora_host_api_dev_join_standard_procedure,
    kora_host_api_find_node_id,
    kora_host_api_get_eui64,
    kora_host_api_send_zdo,
    kora_host_api_nwk_addr_request,
    kora_host_api_ieee_addr_request,
    kora_host_api_send_lqi_table_request,
    kora_host_api_get_source_route_table_entry,
    kora_host_api_get_source_route_table_size,
    kora_host_api_get_ncp_node_id,
    kora_host_api_install_code_info,
    kora_host_api_init_cluster_val,
    kora_host_api_get_packet_buffer_free_count,
    kora_host_api_set_network_status,
    kora_host_api_device_table_force_update,
    kora_host_api_clear_device_table,
    kora_host_api_save_ncp_info,
    kora_host_api_restore_ncp_info,
    kora_host_api_get_ncp_ver,
    kora_host_api_set_ncp_mac,
    kora_host_api_send_manytoone,
    kora_host_api_set_ncp_cca,
    kora_host_api_network_scan,
    kora_host_api_set_channel,
    kora_host_api_get_channel,
    kora_host_api_uart_set,
    kora_host_api_Ota_DevsSilent,
    kora_host_api_coo_neighbor_table_count_get,
    kora_host_api_coo_neighbor_get,
    kora_host_api_set_subdev_safemode,
};

void kora_host_api_set_ops_for_test(const KORA_HOST_API_OPS_S *ops)
{
    KORA_HOST_API_OPS_S b = make_builtin();
    if (!ops) {
        s_ops = b;
        return;
    }
    s_ops = *ops;
    // The layer's own operations stay unless the test replaces them.
    if (!s_ops.storage_set)
        s_ops.storage_set = b.storage_set;
    if (!s_ops.set_report_cbs)
        s_ops.set_report_cbs = b.set_report_cbs;
    if (!s_ops.host_operate_cbs_reg)
        s_ops.host_operate_cbs_reg = b.host_operate_cbs_reg;
    if (!s_ops.set_network_status)
        s_ops.set_network_status = b.set_network_status;
    if (!s_ops.set_subdev_safemode)
        s_ops.set_subdev_safemode = b.set_subdev_safemode;
}

// ---- Wrappers ----

#define W_INT(op, first5, params, args)                                                                 \
    int pal_zigbee_host_##op params                                                                     \
    {                                                                                                   \
        int rc = HOST_CHECK(op, first5);                                                                \
        if (rc)                                                                                         \
            return rc;                                                                                  \
        return ENTRY(op) args;                                                                          \
    }
#define W_VOID0(op, params, args)                                                                       \
    int pal_zigbee_host_##op params                                                                     \
    {                                                                                                   \
        int rc = HOST_CHECK(op, false);                                                                 \
        if (rc)                                                                                         \
            return rc;                                                                                  \
        ENTRY(op) args;                                                                                 \
        return 0;                                                                                       \
    }
#define W_NODE(op, params, args)                                                                        \
    uint16_t pal_zigbee_host_##op params                                                                \
    {                                                                                                   \
        int rc = HOST_CHECK(op, false);                                                                 \
        if (rc)                                                                                         \
            return (uint16_t)rc;                                                                        \
        return ENTRY(op) args;                                                                          \
    }

W_INT(main_init, true, (int idx, int argc, char **argv), (argc, argv))
void pal_zigbee_host_main_loop(int idx)
{
    if (HOST_CHECK(main_loop, true) == 0)
        ENTRY(main_loop)();
}
W_INT(storage_set, true, (int idx, const ZG_HOST_STORAGE_S *cfg), (cfg))
W_INT(set_report_cbs, false, (int idx, const ZG_HOST_REPORT_CBS_S *cbs), (cbs))
W_INT(host_operate_cbs_reg, true, (int idx, const PAL_ZG_HOST_OPERATE_CBS_S *cbs), (cbs))
W_INT(leave_network, false, (int idx, int keep), (keep))
W_INT(get_network_status, false, (int idx), ())
W_INT(create_network, false, (int idx, int c, uint16_t pan, int8_t pwr, uint8_t ch), (c, pan, pwr, ch))
W_INT(auto_create_network, false, (int idx), ())
W_INT(get_network_info, false, (int idx, z3_net_info *info), (info))
W_INT(delete_device, false, (int idx, const PAL_ZG_DEL_DEV_S *req), (req))
W_INT(disable_permit_join, false, (int idx), ())
W_INT(enable_permit_join, false, (int idx, uint16_t s), (s))
W_VOID0(permit_join_gp, (int idx, int enable), (enable))
W_INT(send_zcl, false, (int idx, const PAL_ZG_ZCL_SEND_S *msg), (msg))
W_INT(get_zcl_next_seq, false, (int idx), ())
W_INT(start_ota_ncp, false, (int idx), ())
W_INT(start_ota_device, false, (int idx, const char *eui), (eui))
W_INT(find_endpoint, false, (int idx, const PAL_ZG_EP_QUERY_S *q, PAL_ZG_EP_RESULT_S *r), (q, r))
W_INT(send_bind_request, false, (int idx, const PAL_ZG_BIND_REQ_S *req), (req))
W_VOID0(start_rf_test, (int idx, const z3_rf_test_info *info), (info))
W_INT(send_rf_test_pack, false, (int idx, const uint8_t *d, uint8_t len, uint16_t n), (d, len, n))
W_INT(get_rf_test_result, false, (int idx), ())
W_VOID0(print_host_device_table, (int idx), ())
W_VOID0(print_ncp_all_info, (int idx), ())
W_INT(get_zcl_last_seq, false, (int idx), ())
W_INT(set_radio_power, false, (int idx, int8_t power), (power))
W_INT(delete_device_data, false, (int idx, const char *eui), (eui))
W_INT(dev_join_standard_procedure, false, (int idx, uint16_t node, const char *eui), (node, eui))
W_NODE(find_node_id, (int idx, const char *eui, uint8_t ep), (eui, ep))
W_INT(get_eui64, false, (int idx, uint8_t eui64[8], uint16_t node), (eui64, node))
W_INT(send_zdo, false, (int idx, const PAL_ZG_ZDO_SEND_S *msg), (msg))
W_INT(nwk_addr_request, false, (int idx, const char *eui), (eui))
W_INT(ieee_addr_request, false, (int idx, uint16_t node), (node))
W_INT(send_lqi_table_request, false, (int idx, uint16_t node, uint8_t start), (node, start))
W_INT(get_source_route_table_entry, false, (int idx, uint8_t i, uint16_t *dst, uint8_t *closer), (i, dst, closer))
W_INT(get_source_route_table_size, false, (int idx), ())
W_NODE(get_ncp_node_id, (int idx), ())
W_INT(install_code_info, false, (int idx, const PAL_ZG_INSTALL_CODE_S *rec), (rec))
W_VOID0(init_cluster_val, (int idx), ())
W_INT(get_packet_buffer_free_count, false, (int idx), ())
W_VOID0(set_network_status, (int idx, int status), (status))
W_INT(device_table_force_update, false, (int idx, uint16_t node, const char *eui), (node, eui))
W_VOID0(clear_device_table, (int idx), ())
W_INT(save_ncp_info, false, (int idx, int kind), (kind))
W_INT(restore_ncp_info, false, (int idx), ())
W_INT(get_ncp_ver, false, (int idx, PAL_ZG_NCP_VER_S *ver), (ver))
W_INT(set_ncp_mac, false, (int idx, const char *eui), (eui))
W_VOID0(send_manytoone, (int idx), ())
W_INT(set_ncp_cca, false, (int idx, uint8_t threshold), (threshold))
W_INT(network_scan, false, (int idx, uint32_t mask), (mask))
W_INT(set_channel, false, (int idx, uint8_t channel), (channel))
W_INT(get_channel, false, (int idx, uint8_t *channel), (channel))
W_INT(uart_set, true, (int idx, const ZG_HOST_UART_S *cfg), (cfg))
int pal_zigbee_host_Ota_DevsSilent(int idx, uint8_t index, uint16_t *value)
{
    if (!value)
        return PAL_ZG_HOST_ERR_PARAM;
    int rc = HOST_CHECK(Ota_DevsSilent, false);
    if (rc)
        return rc;
    return ENTRY(Ota_DevsSilent)(index, value);
}
W_INT(coo_neighbor_table_count_get, false, (int idx), ())
W_INT(coo_neighbor_get, false, (int idx, uint8_t i, PAL_ZG_NEIGHBOR_S *e), (i, e))
W_VOID0(set_subdev_safemode, (int idx, uint8_t mode), (mode))

uint8_t get_subdev_safemode(void) { return s_subdev_safemode; }
int pal_zigbee_host_get_permit_net_status(void) { return s_permit_net_status; }
const ZG_HOST_REPORT_CBS_S *pal_zigbee_host_get_report_cbs(void) { return &s_report_cbs; }
const PAL_ZG_HOST_OPERATE_CBS_S *pal_zigbee_host_get_operate_cbs(void) { return &s_operate_cbs; }

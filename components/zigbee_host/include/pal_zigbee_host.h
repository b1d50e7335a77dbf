// Host API of the Zigbee host: the stack-neutral face every part of the host reaches the Zigbee
// stack through. Each pal_zigbee_host_<op> takes a host index (only 0 exists) and calls the entry
// function of its slot in kora_host_api_ops, which checks the parameters and runs the stack's
// operation. Results: -2 for a bad host index or a failed parameter check, -8192 for an empty slot
// (node-id results: 0xFFFE and 0xE000), the operation's own result otherwise.
#pragma once

#include "z3_host_msg.h"

#include <stdbool.h>
#include <stdint.h>

#define PAL_ZG_HOST_ERR_INDEX (-2)
#define PAL_ZG_HOST_ERR_PARAM (-2)
#define PAL_ZG_HOST_ERR_NO_OP (-8192)
#define KORA_HOST_API_OPS_NUM 58

// Records owned by the stack operations; their layouts belong to the operations that use them.
struct ZG_HOST_STORAGE_S;
struct ZG_HOST_UART_S;
struct PAL_ZG_NWK_DATA_S;
struct PAL_ZG_DEVICE_TABLE_S;
struct PAL_ZG_IAS_TABLE_S;
struct PAL_ZG_DEL_DEV_S;     // device delete request (22 bytes, device id text first)
struct PAL_ZG_ZCL_SEND_S;    // ZCL send record
struct PAL_ZG_EP_QUERY_S;    // endpoint query
struct PAL_ZG_EP_RESULT_S;   // endpoint result
struct PAL_ZG_BIND_REQ_S;    // bind request
struct PAL_ZG_ZDO_SEND_S;    // ZDO send record
struct PAL_ZG_INSTALL_CODE_S;
struct PAL_ZG_NEIGHBOR_S;    // neighbour entry (14 bytes)

// ZDO bind request: the device's cluster on its endpoint bound to the destination's endpoint.
typedef struct PAL_ZG_BIND_REQ_S {
    uint16_t node_id;     // the device
    uint8_t src_eui64[8]; // least significant byte first
    uint8_t src_ep;
    uint16_t cluster_id;
    uint8_t dst_eui64[8]; // least significant byte first
    uint16_t reserved;
    uint8_t dst_ep;
} PAL_ZG_BIND_REQ_S;

// NCP version record (14 bytes): the version text first.
typedef struct {
    char ver[14];
} PAL_ZG_NCP_VER_S;

// Neighbour entry (14 bytes, as the NCP gives it).
typedef struct PAL_ZG_NEIGHBOR_S {
    uint16_t short_id;
    uint8_t average_lqi;
    uint8_t in_cost;
    uint8_t out_cost;
    uint8_t age;
    uint8_t eui64[8];
} PAL_ZG_NEIGHBOR_S;
static_assert(sizeof(PAL_ZG_NEIGHBOR_S) == 14, "neighbour entry is 14 bytes");

// Install-code record handed to install_code_info (37 bytes).
typedef struct PAL_ZG_INSTALL_CODE_S {
    char eui64_str[17];
    uint8_t code[18];
    uint8_t value1;
    uint8_t value2;
} PAL_ZG_INSTALL_CODE_S;
static_assert(sizeof(PAL_ZG_INSTALL_CODE_S) == 37, "install-code record is 37 bytes");

// ZCL (and ZDO) send record: the ZCL message record with the frame pointer at offset 64; data_len
// is the whole frame's length.
typedef struct PAL_ZG_ZCL_SEND_S {
    z3_zcl_msg rec;
} PAL_ZG_ZCL_SEND_S;
typedef struct PAL_ZG_ZDO_SEND_S {
    z3_zcl_msg rec;
} PAL_ZG_ZDO_SEND_S;

// Endpoint query (22 bytes; profile 0xFFFF: any) and its result.
typedef struct PAL_ZG_EP_QUERY_S {
    char eui64_str[17];
    uint8_t reserved;
    uint16_t profile_id;
    uint16_t cluster_id;
} PAL_ZG_EP_QUERY_S;
static_assert(sizeof(PAL_ZG_EP_QUERY_S) == 22, "endpoint query is 22 bytes");
typedef struct PAL_ZG_EP_RESULT_S {
    uint8_t endpoint;
    uint16_t node_id;
} PAL_ZG_EP_RESULT_S;

// Device-table entry (64 bytes): one endpoint of a node; node id 0xFFFF marks a free entry.
#define PAL_ZG_DT_CLUSTERS 20
#define PAL_ZG_DT_SIZE 1000
typedef struct PAL_ZG_DEVICE_TABLE_S {
    uint8_t endpoint;
    uint16_t device_id;
    uint32_t last_msg_time; // ms
    uint16_t node_id;
    uint8_t eui64[8];
    uint8_t state;           // 0x10 joined
    uint16_t cluster_ids[PAL_ZG_DT_CLUSTERS]; // server clusters, then client; 0xFFFF unused
    uint8_t cluster_out_start; // index of the first client (output) cluster
    uint8_t join_flag;         // not kept in the files
} PAL_ZG_DEVICE_TABLE_S;
static_assert(sizeof(PAL_ZG_DEVICE_TABLE_S) == 64, "device-table entry is 64 bytes");

// IAS zone client entry (its node id is not kept in the file).
#define PAL_ZG_IAS_SIZE 249
typedef struct PAL_ZG_IAS_TABLE_S {
    uint8_t eui64[8];
    uint16_t zone_status;
    uint16_t zone_type;
    uint16_t node_id;
    uint8_t zone_id; // 0xFF: none
    uint8_t zone_state;
    uint8_t endpoint;
} PAL_ZG_IAS_TABLE_S;

// Report callbacks (29 slots) kept by the host API; the NCP event callbacks fill them.
typedef void (*ZG_HOST_CB_FN)(void);
typedef struct {
    ZG_HOST_CB_FN slot[23];                                                          // 0-22
    void (*network_scan_cb)(uint16_t pan_id, uint8_t channel, int8_t rssi, uint8_t lqi); // 23
    void (*network_scan_status)(uint8_t status);                                     // 24
    ZG_HOST_CB_FN slot25_28[4];                                                      // 25-28
} ZG_HOST_REPORT_CBS_S;
static_assert(sizeof(ZG_HOST_REPORT_CBS_S) == 29 * sizeof(void *), "29 report callbacks");

// Host-operate callbacks (16 slots) kept by the host API.
typedef struct {
    int (*host_reboot_req)(int reason);
    int (*ncp_hard_reset_req)(int status);
    int (*enter_bootloader_req)(bool enter);
    int (*set_ncp_resetandinit_flag)(bool flag);
    int (*send_zg_errno)(int zg_errno);
    int (*nwk_info_save)(const struct PAL_ZG_NWK_DATA_S *record);
    int (*nwk_info_restore)(struct PAL_ZG_NWK_DATA_S **out);
    void (*nwk_info_free)(struct PAL_ZG_NWK_DATA_S *record);
    void (*device_table_save)(const struct PAL_ZG_DEVICE_TABLE_S *items, uint16_t count);
    int (*device_table_delete)(void);
    uint16_t (*device_table_load)(struct PAL_ZG_DEVICE_TABLE_S **out);
    void (*device_table_free)(struct PAL_ZG_DEVICE_TABLE_S *items);
    int (*iaszone_table_save)(const struct PAL_ZG_IAS_TABLE_S *items, uint16_t count);
    int (*iaszone_table_delete)(void);
    uint16_t (*iaszone_table_load)(struct PAL_ZG_IAS_TABLE_S **out);
    void (*iaszone_table_free)(struct PAL_ZG_IAS_TABLE_S *items);
} PAL_ZG_HOST_OPERATE_CBS_S;
static_assert(sizeof(PAL_ZG_HOST_OPERATE_CBS_S) == 16 * sizeof(void *), "16 host-operate callbacks");

// The operations table, in its fixed slot order (58 slots).
typedef struct {
    int (*main_init)(int argc, char **argv);                                                       // 0
    void (*main_loop)(void);                                                                       // 1
    int (*storage_set)(const struct ZG_HOST_STORAGE_S *cfg);                                       // 2
    int (*set_report_cbs)(const ZG_HOST_REPORT_CBS_S *cbs);                                        // 3
    int (*host_operate_cbs_reg)(const PAL_ZG_HOST_OPERATE_CBS_S *cbs);                             // 4
    int (*leave_network)(int keep);                                                                // 5
    int (*get_network_status)(void);                                                               // 6
    int (*create_network)(int centralized, uint16_t pan_id, int8_t tx_power, uint8_t channel);     // 7
    int (*auto_create_network)(void);                                                              // 8
    int (*get_network_info)(z3_net_info *info);                                                    // 9
    int (*delete_device)(const struct PAL_ZG_DEL_DEV_S *req);                                      // 10
    int (*disable_permit_join)(void);                                                              // 11
    int (*enable_permit_join)(uint16_t seconds);                                                   // 12
    void (*permit_join_gp)(int enable);                                                            // 13
    int (*send_zcl)(const struct PAL_ZG_ZCL_SEND_S *msg);                                          // 14
    int (*get_zcl_next_seq)(void);                                                                 // 15
    int (*start_ota_ncp)(void);                                                                    // 16
    int (*start_ota_device)(const char *eui64_str);                                                // 17
    int (*find_endpoint)(const struct PAL_ZG_EP_QUERY_S *query, struct PAL_ZG_EP_RESULT_S *res);   // 18
    int (*send_bind_request)(const struct PAL_ZG_BIND_REQ_S *req);                                 // 19
    void (*start_rf_test)(const z3_rf_test_info *info);                                            // 20
    int (*send_rf_test_pack)(const uint8_t *data, uint8_t len, uint16_t count);                    // 21
    uint16_t (*get_rf_test_result)(void);                                                          // 22
    void (*print_host_device_table)(void);                                                         // 23
    void (*print_ncp_all_info)(void);                                                              // 24
    int (*get_zcl_last_seq)(void);                                                                 // 25
    int (*set_radio_power)(int8_t power);                                                          // 26
    int (*delete_device_data)(const char *eui64_str);                                              // 27
    int (*dev_join_standard_procedure)(uint16_t node_id, const char *eui64_str);                   // 28
    uint16_t (*find_node_id)(const char *eui64_str, uint8_t endpoint);                             // 29
    int (*get_eui64)(uint8_t eui64[8], uint16_t node_id);                                          // 30
    int (*send_zdo)(const struct PAL_ZG_ZDO_SEND_S *msg);                                          // 31
    int (*nwk_addr_request)(const char *eui64_str);                                                // 32
    int (*ieee_addr_request)(uint16_t node_id);                                                    // 33
    int (*send_lqi_table_request)(uint16_t node_id, uint8_t start_index);                          // 34
    int (*get_source_route_table_entry)(uint8_t index, uint16_t *destination, uint8_t *closer);    // 35
    int (*get_source_route_table_size)(void);                                                      // 36
    uint16_t (*get_ncp_node_id)(void);                                                             // 37
    int (*install_code_info)(const PAL_ZG_INSTALL_CODE_S *rec);                                    // 38
    void (*init_cluster_val)(void);                                                                // 39
    int (*get_packet_buffer_free_count)(void);                                                     // 40
    void (*set_network_status)(int status);                                                        // 41
    int (*device_table_force_update)(uint16_t node_id, const char *eui64_str);                     // 42
    void (*clear_device_table)(void);                                                              // 43
    int (*save_ncp_info)(int kind);                                                                // 44
    int (*restore_ncp_info)(void);                                                                 // 45
    int (*get_ncp_ver)(PAL_ZG_NCP_VER_S *ver);                                                     // 46
    int (*set_ncp_mac)(const char *eui64_str);                                                     // 47
    void (*send_manytoone)(void);                                                                  // 48
    int (*set_ncp_cca)(uint8_t threshold);                                                         // 49
    int (*network_scan)(uint32_t channel_mask);                                                    // 50
    int (*set_channel)(uint8_t channel);                                                           // 51
    int (*get_channel)(uint8_t *channel);                                                          // 52
    int (*uart_set)(const struct ZG_HOST_UART_S *cfg);                                             // 53
    int (*Ota_DevsSilent)(uint8_t index, uint16_t *value);                                         // 54
    int (*coo_neighbor_table_count_get)(void);                                                     // 55
    int (*coo_neighbor_get)(uint8_t index, struct PAL_ZG_NEIGHBOR_S *entry);                       // 56
    void (*set_subdev_safemode)(uint8_t mode);                                                     // 57
} KORA_HOST_API_OPS_S;
static_assert(sizeof(KORA_HOST_API_OPS_S) == KORA_HOST_API_OPS_NUM * sizeof(void *), "58 slots");

// The table of entry functions registered for host 0 (each checks its parameters, then runs the
// stack's operation of the same slot).
extern const KORA_HOST_API_OPS_S kora_host_api_ops;

// Test only: the stack's operations behind the entry functions (a copy is kept; null restores the
// built-in ones). Slots left null answer -8192 with the empty-slot log.
void kora_host_api_set_ops_for_test(const KORA_HOST_API_OPS_S *ops);

int pal_zigbee_host_main_init(int idx, int argc, char **argv);
void pal_zigbee_host_main_loop(int idx);
int pal_zigbee_host_storage_set(int idx, const struct ZG_HOST_STORAGE_S *cfg);
int pal_zigbee_host_set_report_cbs(int idx, const ZG_HOST_REPORT_CBS_S *cbs);
int pal_zigbee_host_host_operate_cbs_reg(int idx, const PAL_ZG_HOST_OPERATE_CBS_S *cbs);
int pal_zigbee_host_leave_network(int idx, int keep);
int pal_zigbee_host_get_network_status(int idx);
int pal_zigbee_host_create_network(int idx, int centralized, uint16_t pan_id, int8_t tx_power, uint8_t channel);
int pal_zigbee_host_auto_create_network(int idx);
int pal_zigbee_host_get_network_info(int idx, z3_net_info *info);
int pal_zigbee_host_delete_device(int idx, const struct PAL_ZG_DEL_DEV_S *req);
int pal_zigbee_host_disable_permit_join(int idx);
int pal_zigbee_host_enable_permit_join(int idx, uint16_t seconds);
int pal_zigbee_host_permit_join_gp(int idx, int enable);
int pal_zigbee_host_send_zcl(int idx, const struct PAL_ZG_ZCL_SEND_S *msg);
int pal_zigbee_host_get_zcl_next_seq(int idx);
int pal_zigbee_host_start_ota_ncp(int idx);
int pal_zigbee_host_start_ota_device(int idx, const char *eui64_str);
int pal_zigbee_host_find_endpoint(int idx, const struct PAL_ZG_EP_QUERY_S *query, struct PAL_ZG_EP_RESULT_S *res);
int pal_zigbee_host_send_bind_request(int idx, const struct PAL_ZG_BIND_REQ_S *req);
int pal_zigbee_host_start_rf_test(int idx, const z3_rf_test_info *info);
int pal_zigbee_host_send_rf_test_pack(int idx, const uint8_t *data, uint8_t len, uint16_t count);
int pal_zigbee_host_get_rf_test_result(int idx);
int pal_zigbee_host_print_host_device_table(int idx);
int pal_zigbee_host_print_ncp_all_info(int idx);
int pal_zigbee_host_get_zcl_last_seq(int idx);
int pal_zigbee_host_set_radio_power(int idx, int8_t power);
int pal_zigbee_host_delete_device_data(int idx, const char *eui64_str);
int pal_zigbee_host_dev_join_standard_procedure(int idx, uint16_t node_id, const char *eui64_str);
uint16_t pal_zigbee_host_find_node_id(int idx, const char *eui64_str, uint8_t endpoint);
int pal_zigbee_host_get_eui64(int idx, uint8_t eui64[8], uint16_t node_id);
int pal_zigbee_host_send_zdo(int idx, const struct PAL_ZG_ZDO_SEND_S *msg);
int pal_zigbee_host_nwk_addr_request(int idx, const char *eui64_str);
int pal_zigbee_host_ieee_addr_request(int idx, uint16_t node_id);
int pal_zigbee_host_send_lqi_table_request(int idx, uint16_t node_id, uint8_t start_index);
int pal_zigbee_host_get_source_route_table_entry(int idx, uint8_t index, uint16_t *destination, uint8_t *closer);
int pal_zigbee_host_get_source_route_table_size(int idx);
uint16_t pal_zigbee_host_get_ncp_node_id(int idx);
int pal_zigbee_host_install_code_info(int idx, const PAL_ZG_INSTALL_CODE_S *rec);
int pal_zigbee_host_init_cluster_val(int idx);
int pal_zigbee_host_get_packet_buffer_free_count(int idx);
int pal_zigbee_host_set_network_status(int idx, int status);
int pal_zigbee_host_device_table_force_update(int idx, uint16_t node_id, const char *eui64_str);
int pal_zigbee_host_clear_device_table(int idx);
int pal_zigbee_host_save_ncp_info(int idx, int kind);
int pal_zigbee_host_restore_ncp_info(int idx);
int pal_zigbee_host_get_ncp_ver(int idx, PAL_ZG_NCP_VER_S *ver);
int pal_zigbee_host_set_ncp_mac(int idx, const char *eui64_str);
int pal_zigbee_host_send_manytoone(int idx);
int pal_zigbee_host_set_ncp_cca(int idx, uint8_t threshold);
int pal_zigbee_host_network_scan(int idx, uint32_t channel_mask);
int pal_zigbee_host_set_channel(int idx, uint8_t channel);
int pal_zigbee_host_get_channel(int idx, uint8_t *channel);
int pal_zigbee_host_uart_set(int idx, const struct ZG_HOST_UART_S *cfg);
int pal_zigbee_host_Ota_DevsSilent(int idx, uint8_t index, uint16_t *value);
int pal_zigbee_host_coo_neighbor_table_count_get(int idx);
int pal_zigbee_host_coo_neighbor_get(int idx, uint8_t index, struct PAL_ZG_NEIGHBOR_S *entry);
int pal_zigbee_host_set_subdev_safemode(int idx, uint8_t mode);

// Kept values of this layer.
uint8_t get_subdev_safemode(void);
int pal_zigbee_host_get_permit_net_status(void);
// The kept callback tables (never null).
const ZG_HOST_REPORT_CBS_S *pal_zigbee_host_get_report_cbs(void);
const PAL_ZG_HOST_OPERATE_CBS_S *pal_zigbee_host_get_operate_cbs(void);

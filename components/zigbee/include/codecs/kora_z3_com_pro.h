// Zigbee gateway core: data-point frames of the private cluster 0xEF00 (entries of dp id, wire type,
// big-endian length and value), their building and sending, the parser of uplink frames and the
// filter link that reports a queried device's first DPs in the sync form.
#pragma once

#include "smart_frame.h"
#include "z3_host_msg.h"

#include <stdint.h>

#define Z3_COM_PRO_CLUSTER 0xEF00
#define Z3_COM_PRO_FRAME_MAX 1132 // the frame buffer
#define Z3_COM_PRO_DP_MAX 20      // entries of one uplink frame
#define Z3_COM_PRO_CMD_DATA 0x00
#define Z3_COM_PRO_CMD_QUERY_ALL 0x03
#define Z3_COM_PRO_CMD_STD_RELIABLE 0x04
#define Z3_COM_PRO_CMD_DP_QUERY 0x07
#define Z3_COM_PRO_CMD_DP_QUERY2 0x08
#define Z3_COM_PRO_CMD_LIMIT 0x62 // uplink commands from here on are not DP frames
#define Z3_FILTER_CLEAN_MS 30000
#define Z3_FILTER_KEEP_MS 29999
#define Z3_FILTER_RECHECK_MS 5000
#define Z3_FILTER_REJOIN_MS 15000

// Header of one entry, as read from a frame.
typedef struct {
    uint8_t dpid;
    uint8_t wire_type; // 0 raw, 1 bool, 2 value, 3 string, 4 enum, 5 bitmap
    uint16_t len;
} z3_dp_entry;

// The transports and services of other modules that this one hands frames to; each module fills
// its slots once at start. An empty send slot answers -4 (not ready) and sends nothing.
typedef struct {
    // Reliable transport: one DP frame (entries) to a device of reliable-transport kind 1..7.
    int (*reliable_dp_send)(uint32_t uddd, const uint8_t *data, uint16_t len, z3_zcl_msg *msg, int flag);
    // The encryption layer's next sequence number (empty slot: the frame is not sent).
    int (*encrypt_seq_next)(uint16_t *seq);
    // Entries for a child device of another maker, through its father device.
    int (*reliable_trd_data_down)(const char *dev_id, const uint8_t *data, uint16_t len, z3_zcl_msg *msg);
    // The scene-device list and the scene's DP ids of a scene command.
    int (*sce_list_update)(const char *dev_id, uint8_t flag);
    int (*sce_dp_save)(const char *dev_id, uint8_t dpid);
    // DP sync to subscriber devices of a device's reported entries.
    void (*dp_sync_to_subscriber)(const char *dev_id, const obj_dp_data *dps, int n);
} z3_com_pro_ops;
void kora_z3_com_pro_set_ops(const z3_com_pro_ops *ops); // null empties the table
z3_com_pro_ops kora_z3_com_pro_get_ops(void);

// Appends one entry at buf + *pos (an object DP item or, is_object 0, the raw command's DP);
// -4 for a type without a wire type, -1 when the entry does not fit the frame.
int __buildQxComProOneDpData(const obj_dp_data *dp, const recv_raw_dp_cmd *raw, uint8_t is_object, uint8_t *buf,
                             int32_t *pos);
// Every DP of an object command in order, or the raw command's one DP: 0 or -1.
int kora_z3_com_pro_dps_build(const void *cmd, uint8_t is_object, uint8_t *buf, int32_t *pos);
// One frame on 0xEF00 (command cmd, endpoints 1 and 1, no APS retries); -2 without a record.
int kora_z3_com_pro_send(z3_zcl_msg *msg, uint8_t *data, uint16_t len, uint16_t command);
int kora_z3_com_pro_query_all(z3_zcl_msg *msg);
int kora_z3_std_reliable_query(z3_zcl_msg *msg);
// A DP command to a private-DP device; msg carries its address. 0, -1, -3 or the sender's result.
int kora_z3_com_pro_dp_down(uint32_t uddd, const void *cmd, uint8_t is_object, z3_zcl_msg *msg, const char *dev_id);
// One DP (object item or raw command) to a standard-reliable device as command 0x04.
int kora_z3_std_reliable_dp_send(uint32_t uddd, z3_zcl_msg *msg, const void *dp, uint8_t is_object);
// Any payload to a device named by its 16-hex-digit id.
int kora_z3_DevDataDown_Send(const char *dev_id, const uint8_t *data, uint16_t len, uint16_t cluster, uint8_t command,
                             uint8_t cmd_type);
void kora_z3_bigdata_retrans_cancel(int msg_len, uint8_t is_object, const void *cmd, const char *dev_id);

// 1 for a DP frame of a device (cluster 0xEF00, cluster-specific, command below 0x62).
int kora_z3_com_pro_check(const z3_zcl_msg *msg);
// One entry whose value begins at data + pos: 0, -1 or -4. A string value is a heap copy.
int kora_z3_com_pro_dp_parse(const uint8_t *data, int pos, const z3_dp_entry *entry, obj_dp_data *out);
// Parses an uplink frame and reports its DPs: 0 or the report's result; -1 or -2 for a frame
// that is dropped whole.
int kora_z3_com_pro_data_report(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, int len);

// Filter link.
int kora_z3_link_filter_query_add(const z3_zcl_msg *msg);
int kora_z3_link_filter_process(const char *dev_id, obj_dp_data *dps, uint32_t n);
int kora_z3_filterlink_timeouts_set(uint16_t seconds);
int filterlink_disable_init(void);
// Host message 0x1026 (device rejoin): the filter link on again for 15 s for the device.
void kora_z3_dev_rejoin_handle(const uint8_t *payload, uint32_t len);
uint32_t kora_z3_filterlink_active(void);
void kora_z3_filterlink_set_active(uint32_t on);
// Read and cleared by the start-up status query.
uint32_t kora_z3_filterlink_restart_take(void);
// 1 while the device is in the query map.
int kora_z3_link_filter_contains(const char *dev_id);
// Registers the rejoin handler; the filter link's map and timers are made on first use.
int kora_z3_com_pro_init(void);

// "%02x" eight times, most significant byte first.
void kora_z3_eui_to_id(const uint8_t eui64[8], char id[17]);
// 0, or -1 for an id that is not 16 hexadecimal digits.
int kora_z3_id_to_eui(const char *id, uint8_t eui64[8]);

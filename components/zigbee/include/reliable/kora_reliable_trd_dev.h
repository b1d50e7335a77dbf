// Zigbee gateway core: child devices behind a father device of the reliable private protocol. A
// child ("father id" "-v-" four hex digits of its 2-byte address, type 1) gets its own sub-device
// record; the father adds (0x31) and removes (0x34) children, the gateway answers the binding
// (0x32), tells removals (0x33), sends data (0x35) and queries (0x30, 0x39) through the father;
// children follow the father's online state and are unbound when the father is gone.
#pragma once

#include "subdev_core.h"

#include <stdint.h>

#define TRD_DEV_UDDD 0x08120080u  // sub-type 0x80, profile kind 2, private DPs, reliable kind 1
#define TRD_DEV_ID_LEN 23          // 16 + "-v-" + 4
#define TRD_DEV_ID_BUF 24
#define TRD_DEV_PID_MAX 19
#define TRD_DEV_DP_MIN 4
#define TRD_DEV_DP_MAX 117         // whole 0x35 frame within the queue's 122 bytes

typedef struct {
    uint8_t type;
    uint8_t addr_len;
    uint8_t addr[3];
} kora_trd_dev_addr;

int kora_reliable_trd_init(void);
// 1 for a child's uddd (bit 7 and profile kind 2).
int kora_reliable_trd_dev_is_child(uint32_t uddd);
// Handlers of 0x31 and 0x34 (payloads begin with the sequence number): 0, -1, -2.
int kora_reliable_trd_dev_add(subdev_dev_if *father, const uint8_t *data, int len);
int kora_reliable_trd_dev_del(subdev_dev_if *father, const uint8_t *data, int len);
// The child id of a 0x36 report (data: type, address, ...): 0 with the id and the consumed length
// (1 + address length); -2 bad argument (id buffer under 24 bytes), -1 bad type or length.
int kora_reliable_trd_dev_id_get(const char *father_id, const uint8_t *data, int len, char *id, int id_size,
                                 int *consumed);
// The type (1) of a child id with its address; -1 malformed, -2 unknown father, -3 unknown child
// (with check_child), -4 bad address.
int kora_reliable_trd_dev_id_parse(const char *child_id, int check_child, kora_trd_dev_addr *addr);
int kora_reliable_trd_dev_query(const char *father_id, const kora_trd_dev_addr *addr);
int kora_reliable_trd_dev_send(const char *child_id, uint32_t zcl_cmd, const uint8_t *data, int len);
int kora_reliable_trd_dev_bind_result(const char *child_id, int result);
int kora_reliable_trd_dev_deleted(const char *child_id);
// 4..117 data bytes to a child, sent whole: the queue's result, or -2.
int kora_reliable_trd_dev_dp_send(const char *child_id, const uint8_t *data, int len);
int kora_reliable_trd_dev_dp_query(const char *child_id);
void kora_reliable_trd_dev_father_online(const char *father_id, int online);
void kora_reliable_trd_dev_check(const char *dev_id);
int kora_reliable_trd_dev_clean(const char *father_id);
// Fills the Zigbee core's child-device slots (the uplink's child reports and binding, the DP
// downlink, the heartbeat check, the DP query).
void kora_reliable_trd_ops_fill(void);
// 1 for a Zigbee device that can have children (a reliable-protocol device or a bridge of
// profile kind 2 that is not itself a child).
int kora_reliable_trd_dev_father_of(const subdev_dev_if *dev);

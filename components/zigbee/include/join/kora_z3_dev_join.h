// Zigbee gateway core: device join handling. The host sends one join record per interviewed
// device (host message 0x1001); the handler admits or refuses it, identifies its product (uddd,
// uddd2, product id, version) and binds it as a Zigbee sub-device (type 3). Also the leave report
// (0x1002) and the descriptor re-read notice (0x101B). All run on the receiver thread.
#pragma once

#include "subdev_core.h"
#include "z3_dev_join_info.h"

#include <stdint.h>

#define Z3_SUBDEV_TP 3
#define Z3_LEAVE_MIN_LEN 64

int kora_z3_dev_join_handle(const uint8_t *payload, uint32_t len);
int kora_z3_dev_desc_read_end(const uint8_t *payload, uint32_t len);
int kora_z3_dev_leave_handle(const uint8_t *payload, uint32_t len);
int kora_z3_dev_leave(const char *dev_id);
// 1 to go on, 0 to drop (an unknown device outside a window is also deleted from the network).
int kora_z3_join_permit_check(const char *dev_id, int accept, int rejoin);
int kora_z3_is_kora_dev(const char *manu);
void kora_z3_dev_version_build(uint32_t uddd, uint8_t app_ver, char *out, const char *manu);
int kora_z3_dev_bind(uint8_t tp, uint32_t uddd, uint32_t uddd2, const char *dev_id, const char *pid, const char *ver,
                     const subdev_attr *attr, uint32_t attr_num, int oem, uint32_t extra, const char *manu,
                     const char *model, uint8_t ep);
int StandardDeviceJoin(const z3_dev_join_info *rec);
int kora_z3_dev_hex_dump(const uint8_t *buf, uint32_t len);
// The kit's manufacturer-name schemes: 1 on a match with the product id (17 bytes) and the words.
typedef struct {
    uint32_t uddd;
    uint32_t uddd2;
    int oem;
    char pid[17];
} z3_scheme_result;
int kora_z3_std_type1_match(const char *manu, z3_scheme_result *res);
int kora_z3_std_type2_match(const char *manu, z3_scheme_result *res);
int kora_z3_std_type3_match(const char *manu, const char *short_model, z3_scheme_result *res);
int kora_z3_std_type4_match(const char *manu, z3_scheme_result *res);
int kora_z3_std_type5_match(const char *manu, z3_scheme_result *res);
// Registers the handlers of 0x1001, 0x1002 and 0x101B with the host link.
int kora_z3_dev_join_msg_init(void);
// The join-seen and sub-report-pending flags (set by every join record), read and cleared.
int kora_z3_join_seen_take(void);
int kora_z3_sub_report_pending_take(void);

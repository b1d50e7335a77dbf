// Zigbee gateway core: attribute reads, identify and device status queries (Read Attributes of a
// device's state, answered through the uplink as attribute reports).
#pragma once

#include "z3_host_msg.h"

#include <stdint.h>

// Read modes of a z3_zcl_msg: the marker attribute appended to every list read with it.
#define Z3_READ_MODE_FEFE 1
#define Z3_READ_MODE_FEFD 2
#define Z3_READ_MARK_FEFE 0xFEFE
#define Z3_READ_MARK_FEFD 0xFEFD
#define Z3_EE00_CLUSTER 0xEE00

// Read Attributes (global command 0x00) of count attribute ids of a cluster on an endpoint; msg
// carries the address and the read mode. The send's result, -2 for null arguments.
int kora_z3_zcl_read_attr(uint16_t cluster, uint8_t endpoint, const uint16_t *attrs, uint32_t count, z3_zcl_msg *msg);
// Identify (cluster 0x0003): type 0 on (0xFFFF) or off, type 1 for seconds (3 for 0); -4 for another
// type, -2 without a record.
int kora_z3_identify_send(uint8_t endpoint, int type, uint16_t seconds, z3_zcl_msg *msg);
// Identify a device for at most 5 s: 0, -1 unknown device or failed send.
int kora_z3_dev_identify(const char *dev_id, uint32_t seconds);
// The status query of a device by its uddd: 0 when sent or not needed, -4 for a kind it cannot
// query, or the send's result.
int kora_Z3_GetDevStatusPro_process(const char *dev_id, uint32_t uddd);
// Battery voltage and percentage of a home-automation device (cluster 0x0001 on endpoint 1).
int kora_z3_dev_power_read(const char *dev_id, uint32_t uddd);
// One broadcast read of Basic 0x0001 and 0xFFE6.
int kora_z3_all_dev_reread(void);
// The heartbeat query (Basic 0x0001; light-link lights of kit type 1 sub-type 0 get the light
// status reads, children the reliable transport's heartbeat); nothing while joining is open.
int kora_z3_dev_heart_query(const char *dev_id);
int kora_z3_dev_heart_query_by_eui(const z3_zcl_msg *msg);
// The kit's sub-report switch on 0xEE00: to one device (16-character id) or broadcast (null).
int kora_z3_sub_report_ctr(const char *dev_id, uint8_t enable);
// The wake-up frame of a sleepy device on 0xEE00; -2 for an id that is not 16 characters.
int kora_z3_dev_wakeup(const char *dev_id);

// Operations of other modules the queries hand over to; an empty slot gives -4.
typedef struct {
    // The poll of a thermostat of sub-type 0 (two ZDO-type frames) with the prepared message.
    int (*lc_thermostat_poll)(z3_zcl_msg *msg);
    // The heartbeat exchange of a reliable-transport child device.
    int (*reliable_trd_heart)(const char *dev_id);
} z3_dev_status_ops;
void kora_z3_dev_status_set_ops(const z3_dev_status_ops *ops); // null empties the table
z3_dev_status_ops kora_z3_dev_status_get_ops(void);
// Registers the handler of host message 0x300C (the broadcast re-read). 0, or -1.
int kora_z3_dev_status_init(void);

// Zigbee gateway core: the uplink entry of device frames (host message 0x1004 through the delay
// queue) and the modules it hands frames to. The codecs, the special transports and the other
// hooks fill the table once at start; an empty slot ends the frame's road there (logged).
#pragma once

#include "subdev_core.h"
#include "z3_host_msg.h"

#include <stdint.h>

// Result codes of the uplink's closing trace line.
#define Z3_UPLINK_NOT_ADMITTED (-12804)
#define Z3_UPLINK_RELIABLE_FAIL (-12805)
#define Z3_UPLINK_TRD_ID_FAIL (-12806)
#define Z3_RELIABLE_NOT_CONSUMED (-2001)
#define Z3_RELIABLE_BUF 1200
#define ZB_TRACE_GATEWAY_UP 3
#define ZB_TRACE_GATEWAY_END 4

typedef struct {
    // Device activity and new versions (a home-automation bridge); local-device online notice.
    void (*dev_activity)(const char *dev_id);
    void (*dev_version)(const char *dev_id, const char *ver);
    void (*lc_dev_online_ver)(const char *dev_id, const char *ver); // ver null: no version
    // Translation engine: 0 when it handled the frame.
    int (*lua_data_report)(const z3_zcl_msg *msg, const uint8_t *data, uint32_t len);
    void (*raw_report)(const z3_zcl_msg *msg, const uint8_t *data, uint32_t len);
    // Ability announcement on cluster 0xFC03.
    void (*ability_report)(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t len,
                           uint32_t uddd, uint32_t uddd2);
    // Self-encrypting devices: a new heap buffer (free) with the plain data.
    int (*encrypt_frame_decode)(const z3_zcl_msg *msg, const char *dev_id, const uint8_t *data, uint32_t len,
                                uint8_t **out, uint32_t *out_len);
    // Reliable transport: -2001 when it did not consume the frame, which it may rewrite in buf (room
    // for Z3_RELIABLE_BUF bytes) and *len; it may set the message's report kind.
    int (*reliable_frame_process)(subdev_dev_if *dev, z3_zcl_msg *msg, uint8_t *buf, uint32_t *len);
    // Children of another maker behind a device: the child's id and the count of bytes naming it.
    int (*trd_dev_id_get)(const char *father, const uint8_t *data, uint32_t len, char id[33], uint32_t *lead);
    int (*trd_dev_bind)(const char *father, uint8_t addr_type, const uint8_t *addr, uint32_t addr_len);
    int (*weather_request)(const char *dev_id, const uint8_t *data, uint32_t len, int kind);
    // Block transfer on cluster 0xED00.
    int (*packet_recv)(const z3_zcl_msg *msg, const uint8_t *data, uint32_t len);
    // The ZCL codecs: power configuration and the per-profile dispatch.
    int (*power_cfg_report)(const z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *data);
    int (*data_report_by_profile)(const z3_zcl_msg *msg, const char *dev_id, uint32_t uddd, const uint8_t *data,
                                  uint32_t len);
} z3_uplink_ops;
void kora_z3_uplink_set_ops(const z3_uplink_ops *ops); // null empties the table
z3_uplink_ops kora_z3_uplink_get_ops(void);

// 1 for the reliable transport's MCU-update and key-check commands on 0xEF00.
int kora_z3_is_mcu_ota_or_authkey_cmd(uint16_t cluster, uint8_t cmd);

// Frames of known devices (bound or user-registered) that come before the network is ready are
// kept in arrival order, at most Z3_UPLINK_HELD_MAX of them (past that the oldest goes, with a
// warning naming its device at the first drop of a burst and the count of the rest at its end),
// and handled once it is ready, before any later frame: a door opened in the gateway's first
// seconds, the answers to the start's status queries. Frames of unknown devices are refused then,
// as before.
#define Z3_UPLINK_HELD_MAX 256
// A device's burst of drops ends after this many seconds without one (or when the kept frames are
// handled).
#define Z3_UPLINK_DROP_QUIET_S 5
// Handles the kept frames, oldest first; one replay at a time, each frame once. Setting the
// network-ready flag posts it to the delay queue; a frame that finds the network ready runs it
// before itself.
void kora_z3_uplink_held_replay(void);
uint32_t kora_z3_uplink_held_count(void);

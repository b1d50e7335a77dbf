// Zigbee gateway core: the services the Zigbee service API hands its work to. Until the core and
// its host link run here, frames go to a registered sender (the core's host channel) and the other
// requests keep their state in memory.
#pragma once

#include <stdint.h>

typedef struct {
    uint8_t eui64[8]; // least significant byte first
    uint16_t node_id;
    uint16_t profile_id;
    uint16_t cluster_id;
    uint16_t group_id;
    uint16_t data_len;
    uint16_t value16;
    uint8_t src_ep;
    uint8_t dst_ep;
    uint8_t cmd_type; // 1 global, 2 cluster-specific, 3 ZDO
    uint8_t cmd_id;
    uint8_t addr_mode; // 0 unicast, 1 group, 2 broadcast
    uint32_t no_retry; // 1: without APS retry
    const uint8_t *data;
} z3_zcl_msg;

typedef struct {
    char dev_name[32];
    int cts;
    int thread_mode;
    int dev_txt_sta;
} z3_host_cfg;

typedef int (*Z3_ZCL_SENDER)(const z3_zcl_msg *msg);
// The host channel's sender (null removes it).
void kora_z3_set_zcl_sender(Z3_ZCL_SENDER s);
// -1 without a host channel, else its result.
int kora_z3_zcl_send(const z3_zcl_msg *msg);

int kora_zigbee_srv_create_host_cfg(z3_host_cfg *cfg, const char *dev_name, int cts, int thread_mode);
int kora_zigbee_srv_init(const z3_host_cfg *cfg, uintptr_t *tid);
// The configuration the service was started with (null before).
const z3_host_cfg *kora_zigbee_srv_get_host_cfg(void);
int kora_z3_set_tx_power(int power);
int kora_z3_set_ncp_mac(const char *mac);
int kora_z3_dev_delete(const char *dev_id, int flag);
int kora_z3_dev_ota_is_running(void);
// Offers the moved image to the device and marks a device OTA as running.
int kora_z3_dev_upgrade_notify(const char *dev_id, uint32_t size);
// Ends the running device OTA (the host's completion).
void kora_z3_dev_ota_done(void);
int kora_z3_get_channel(void);
int kora_z3_change_channel(int channel);

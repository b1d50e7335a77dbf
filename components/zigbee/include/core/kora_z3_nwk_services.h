// Zigbee gateway core: the services that start once the network is saved: heartbeat classes of
// the Zigbee sub-devices, the status-query cycle (each always-listening device once, one a second
// or sooner when it answers; 8 s later a broadcast Basic read; 1 s later the sleeping devices), the
// periodic report-control broadcast and the cloud handlers. Timers post their work to the system
// work queue.
#pragma once

#include "mqc_app.h"

#include <stdint.h>

#define Z3_STATUS_QUERY_MS 1000
#define Z3_QUERY_END_MS 8000
#define Z3_SWEEP_MS 1000
#define Z3_REPORT_CTRL_MS 10000

// The heartbeat class of a Zigbee sub-device by its uddd: time-out in seconds (-1: none) and the
// low-power flag.
void kora_z3_hb_class(uint32_t uddd, int32_t *timeout_s, int32_t *low_power);

// What the services call of the join, user-device, status-query and filter-link modules; each
// module fills its slots once at start. An empty slot does nothing (a registration is skipped).
typedef struct {
    int (*permit_join)(uint8_t type, const char *dev_id, uint32_t time_s); // closes joining with 0 s
    void (*user_dev_network_up)(void);
    int (*filter_link_init)(void);
    int (*all_dev_reread)(void);
    int (*sub_report_ctr)(const char *dev_id, uint8_t value); // null id: every device
    MQC_EXT_PROTO_CB whitelist_join; // "device_add_with_mac"
    MQC_EXT_PROTO_CB install_code;   // "snd_install_code"
    int (*install_code_lan)(const char *json); // the same as an engineering LAN request
} z3_nwk_services_ops;
void kora_z3_nwk_services_set_ops(const z3_nwk_services_ops *ops); // null empties the table
z3_nwk_services_ops kora_z3_nwk_services_get_ops(void);             // a copy of the table in force

// The set-up (once per process): 0 or the failing step's code.
int kora_z3_network_services_start(void);

// The cycle's steps (the timers' work).
void kora_z3_status_query_tick(void);
void kora_z3_status_query_end(void);
void kora_z3_status_sweep(void);
void kora_z3_report_ctrl_tick(void);
// A report from the device last queried moves the cycle on at once.
void kora_z3_status_query_data_arrived(const char *dev_id);
// A device joined (the report control goes out again about three minutes after the last join).
void kora_z3_report_ctrl_join(void);

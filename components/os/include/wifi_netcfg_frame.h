// The two objects through which the sniffing network-configuration methods share the radio: the
// frame transporter (one scan, a channel plan, hopping on a timer, a channel lock) and the frame
// sniffer registry (monitor mode on and off, every sniffed frame handed to each started type).
// Both getters answer null while no such object exists; an object publishes its interface when it
// is created and withdraws it when it is destroyed.
#pragma once

#include <stdbool.h>
#include <stdint.h>

// One captured Wi-Fi frame with its RSSI, handed to a registered configuration type.
typedef void (*SNIFFER_FRAME_CB)(void *ctx, const uint8_t *frame, uint16_t len, int8_t rssi);

typedef struct {
    SNIFFER_FRAME_CB frame_cb;
    void *ctx;
} sniffer_type_cb;

// The sniffer-frame interface; the order of the members is part of the contract.
typedef struct {
    uint8_t sniffer_on; // 1 while the session has the radio's sniffer switched on
    int (*register_type)(uint32_t type, const sniffer_type_cb *cb);
    int (*start_type)(uint32_t type);
    int (*stop)(uint8_t in_callback);
    int (*unregister_type)(uint32_t type);
    int (*start_all_except)(uint32_t type, uint8_t in_callback);
    int (*stop_all_except)(uint32_t type, uint8_t in_callback);
} frame_sniffer_if;

// Channel-hop callbacks of one transporter type: callback(context, channel), non-zero is an error.
typedef int (*TRANSPORTER_CHANNEL_CB)(void *ctx, uint8_t channel);

typedef struct {
    TRANSPORTER_CHANNEL_CB hop_a;
    TRANSPORTER_CHANNEL_CB hop_b;
    TRANSPORTER_CHANNEL_CB dwell;
    void *ctx;
} transporter_type_cbs;

struct pal_ap_info_s;

// The transporter interface; the order of the members is part of the contract.
typedef struct {
    int (*add_type)(uint32_t type, const transporter_type_cbs *cbs);
    int (*start_type)(uint32_t type);
    bool (*is_type_started)(uint32_t type);
    int (*del_type)(uint32_t type);
    void (*lock_channel)(uint8_t flag);
    void (*start)(void); // "----start transporter"
    void (*stop)(void);  // "----stop netcfgType"
    int (*get_ap_list)(struct pal_ap_info_s **list, uint32_t *count);
} frame_transporter_if;

// The interfaces of the running sessions, or null.
frame_sniffer_if *wifi_netcfg_frame_sniffer_ops_get(void);
frame_transporter_if *wifi_netcfg_frame_transporter_ops_get(void);

// Called by a session when it comes into existence (its interface) and when it ends (null).
void wifi_netcfg_frame_sniffer_ops_set(frame_sniffer_if *ops);
void wifi_netcfg_frame_transporter_ops_set(frame_transporter_if *ops);

// The same interfaces under the names the network-configuration methods use.
frame_transporter_if *wifi_netcfg_frame_transporter_get(void);

// Transporter lifecycle. create: 0 (also when it exists), -3 out of memory, or the timer or mutex
// service's code. destroy releases the scan list, every type, both timers and the mutex.
int wifi_netcfg_frame_transporter_create(void);
void wifi_netcfg_frame_transporter_destroy(void);
// Family preparation of the sniffing methods: station mode, one scan, the channel plan (the
// distinct usable channels in order of first appearance, else 1..14) and the hop timer started.
// -2 without a transporter; the work mode's error.
int transporter_channel_plan_init(void);
void transporter_clear_plan(void);
// Hop period of the plan's hop timer (110 ms by default).
void transporter_set_hop_period(uint32_t ms);

// Sniffer lifecycle: create 0 (also when it exists), -3 out of memory, the mutex's code.
int wifi_netcfg_frame_sniffer_create(void);
void wifi_netcfg_frame_sniffer_destroy(void);
// The monitor-mode frame callback handed to the Wi-Fi port: every started type, newest first,
// under the registry's mutex.
void sniffer_frame_dispatch(const uint8_t *frame, int len, int8_t rssi);
// Family preparations: plain sniffer (work mode 1, monitor mode on) and the sniffer beside the soft
// access point (channel 6, waits for the soft-AP work mode, monitor mode on). -2 without a sniffer.
int sniffer_init(void);
int sniffer_concurrent_init(void);
// Switches monitor mode off when this registry switched it on.
void sniffer_off(void);

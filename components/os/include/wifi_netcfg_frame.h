// Interfaces of the current sniffer and transporter network-configuration sessions, as the Wi-Fi
// abstraction reaches them. Both getters answer null while no such session runs; a session
// publishes its interface when it is created and withdraws it when it is destroyed.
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

// The network-configuration method registry: each way of learning the Wi-Fi network name,
// password and pairing token (SoftAP, the EZ sniffer, user-supplied data) is a method with a 32-bit
// type word. The registry keeps the registered methods, starts them on work queue 1, runs the
// one-time preparation of each method family at the first start, and carries the contract by
// which a method hands its result to the finish processing.
#pragma once

#include <stdint.h>

// Method words (bit 16 set in every word in use).
#define NETCFG_TP_EZ 0x10001u       // EZ sniffer alone
#define NETCFG_TP_EZ_CONCUR 0x10010u // EZ sniffer beside the SoftAP (start mode 4)
#define NETCFG_TP_AP 0x10002u       // SoftAP
#define NETCFG_TP_AP_CONCUR 0x10020u // SoftAP beside the EZ sniffer (start mode 4)
#define NETCFG_TP_USER 0x10100u     // user-supplied data
#define NETCFG_TP_BT 0x10004u       // Bluetooth LE: never registered, only reported to the finish

#define NETCFG_SSID_MAX 32
#define NETCFG_PASSWD_MAX 64
#define NETCFG_TOKEN_MAX 16

// The record every method hands to its finish callback (field order and widths fixed).
typedef struct {
    char ssid[NETCFG_SSID_MAX + 1];
    uint8_t ssid_len;
    char passwd[NETCFG_PASSWD_MAX + 1];
    uint8_t passwd_len;
    char token[NETCFG_TOKEN_MAX + 1];
    uint8_t token_len;
} netcfg_result;

// Called by a method, in any thread, with its result: 0 accepted, negative refused.
typedef int (*NETCFG_FINISH_CB)(netcfg_result *res, uint32_t type);
// A method's start must return at once; its stop returns 0 or an error.
typedef int (*NETCFG_START_CB)(NETCFG_FINISH_CB finish_cb, uintptr_t finish_ctx, uint32_t type);
typedef int (*NETCFG_STOP_CB)(uint32_t type);

typedef struct netcfg_entry {
    struct netcfg_entry *next, *prev;
    uint32_t type;
    NETCFG_START_CB start;
    NETCFG_STOP_CB stop;
    NETCFG_FINISH_CB finish_cb;
    uintptr_t finish_ctx;
    uint8_t running;
} netcfg_entry;

// Creates the list (and the sniffer frame transporter and sniffer registry). 0 (also when it
// exists); -3 out of memory.
int netcfg_module_init(void);
// Releases the sniffer objects, cancels queued starts and frees every entry. Always 0.
int netcfg_module_deinit(void);
// -2 type already there, -3 out of memory, -1 without list.
int netcfg_module_register(uint32_t type, NETCFG_START_CB start, NETCFG_STOP_CB stop);
int netcfg_module_unregister(uint32_t type); // -1 without list, -2 absent
netcfg_entry *netcfg_module_find(uint32_t type);
// Queues the method's start on work queue 1 (the first start prepares the families and publishes
// "wifiStatUpdate"). -2 when the type is not registered.
int netcfg_module_start(uint32_t type, NETCFG_FINISH_CB finish_cb, uintptr_t finish_ctx);
// Stops one running method (its stop's error is returned); type 0 stops everything and dismantles
// the registry.
int netcfg_module_stop(uint32_t type);
int netcfg_stop_other_all(uint32_t type);
int netcfg_module_start_other_all(uint32_t type);
int netcfg_module_count(void);
int netcfg_module_running_count(void);
// The registered types, most recent first (at most max); their number.
int netcfg_module_types(uint32_t *types, int max);
uint8_t netcfg_module_is_started(void);
// The management-frame reply switch of the sniffer driver (1 at boot).
void netcfg_module_mgnt_enable(void);
void netcfg_module_mgnt_disable(void);
uint8_t netcfg_module_mgnt_is_enabled(void);
// Back to the boot state, started byte included (a process that starts again, tests).
void netcfg_module_reset(void);

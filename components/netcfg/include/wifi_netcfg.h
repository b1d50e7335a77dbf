// Wi-Fi network-configuration module: the configuration methods registered for the next network
// configuration (SoftAP, EZ sniffer, user data), the SoftAP's name, password, channel and
// addresses, and the user-data path.
#pragma once

#include <stdint.h>

// Netcfg types of the registered methods.
#define NETCFG_TP_EZ 65537       // EZ sniffer
#define NETCFG_TP_AP 65538       // SoftAP
#define NETCFG_TP_EZ_FIRST 65552 // EZ, in the start mode that tries EZ then SoftAP
#define NETCFG_TP_AP_SECOND 65568
#define NETCFG_TP_USER 65792 // user-supplied data

#define NETCFG_METHOD_MAX 8
#define NETCFG_AP_SSID_MAX 32
#define NETCFG_AP_PASSWD_MAX 64
#define NETCFG_AP_IP_MAX 16
#define NETCFG_AP_BRAND "Quellnest"
#define NETCFG_AP_IP_DEF "192.168.176.1"
#define NETCFG_AP_MASK_DEF "255.255.255.0"

// 0 (a second call too).
int netcfg_module_init(void);
// Forgets the registered methods and the SoftAP settings (a process that starts again, tests).
void netcfg_module_deinit(void);
// Register the SoftAP or EZ method (the start mode 4 types for start mode 4). 0; -1 before
// netcfg_module_init; -3 when the method table is full.
int netcfg_ap_register(uint8_t start_mode);
int netcfg_ez_register(uint8_t start_mode);
// The registered netcfg types in their order (at most max); the count.
int netcfg_module_registered(uint32_t *types, int max);

// SoftAP name and password (null or empty: open). -2 for a missing or too long name or a too long
// password.
int netcfg_ap_ssid_set(const char *ssid, const char *passwd);
// Copies the name (NETCFG_AP_SSID_MAX + 1 bytes) and, when passwd is given, the password
// (NETCFG_AP_PASSWD_MAX + 1 bytes, empty when open). Without a set name: "Quellnest-" and the last
// two MAC bytes of the SoftAP interface in hexadecimal. -2 without the name output.
int netcfg_ap_ssid_get(char *ssid, char *passwd);
void netcfg_ap_channel_set(uint8_t channel);
uint8_t netcfg_ap_channel_get(void);
// Each text at most 16 characters; -2 (nothing changed) when one is missing or too long.
int netcfg_ap_ip_set(const char *ip, const char *mask, const char *gw);
// Outputs of NETCFG_AP_IP_MAX + 1 bytes each.
void netcfg_ap_ip_get(char *ip, char *mask, char *gw);

// Received configuration data of a method.
typedef struct {
    uint32_t type;
    char ssid[NETCFG_AP_SSID_MAX + 1];
    char passwd[NETCFG_AP_PASSWD_MAX + 1];
    char token[33];
} NETCFG_RECV_DATA_S;

// Registers the user-data path. 0 or the registration's code.
int user_netcfg_init(void);
// Hands the texts (each optional) to the user-data path as received data of NETCFG_TP_USER.
// 0; -23 when the path is not registered; -2 when a text is too long.
int user_netcfg_data_set(const char *ssid, const char *passwd, const char *token);
// The last received data; 1 when there is some, else 0.
int netcfg_module_last_recv(NETCFG_RECV_DATA_S *out);

// Settings of the cloud link that the deployment supplies (endpoints, CA files, provisioning
// secrets): one JSON object in "/appconfigs/cloud.json", read on first use (while the file does
// not exist, every read looks for it again). Secret values are never logged.
#pragma once

#include <stdint.h>

#include <cjson/cJSON.h>

#define KORA_CLOUD_CFG_FILE "/appconfigs/cloud.json"

// Keys of the TLS client.
#define KORA_CFG_TLS_BUILTIN_PSK "tls_builtin_psk" // 32 ASCII characters: PSK and PSK identity
#define KORA_CFG_TLS_AP_PSK "tls_ap_psk"           // 6 decimal digits: SoftAP PSK
#define KORA_CFG_TLS_HINT_PREFIX "tls_hint_prefix" // 21 characters a server PSK hint begins with
#define KORA_CFG_TLS_ROOT_CA "tls_root_ca"         // CA file path; unset: the system CA store
// Ports of the cloud MQTT broker by TLS mode; the broker host comes from the activation record and
// the CA from tls_root_ca.
#define KORA_CFG_MQTT_PORT_PSK "mqtt_port_psk" // TLS modes 2, 3; default 8886
#define KORA_CFG_MQTT_PORT_TLS "mqtt_port_tls" // TLS modes 4, 5, 6; default 8883
#define KORA_CFG_MQTT_PORT "mqtt_port"         // other modes (plain MQTT, test setting); default 1883
// Static name table: {"host name": "dotted IPv4", ...}.
#define KORA_CFG_DNS_STATIC "dns_static"

// (Re)reads the file: 0; -6 when it does not exist (no settings); -8 when it is not a JSON object.
int kora_cloud_cfg_load(void);
// Drops the loaded settings; the next read loads the file again.
void kora_cloud_cfg_reset(void);
// Copies the text setting into out: its length; -6 not set (or not a text), -2 bad arguments,
// -1 out too small.
int kora_cloud_cfg_get_str(const char *key, char *out, uint32_t size);
// The number setting: 0, -6 not set (or not a number), -2 bad arguments.
int kora_cloud_cfg_get_int(const char *key, int *out);
// A copy of the setting's JSON value, freed by the caller with cJSON_Delete; null when not set.
cJSON *kora_cloud_cfg_dup(const char *key);

// Screening of the kit devices' advertisements before the owner asks the central to connect.
#pragma once

#include <stdint.h>

// Scan report: an advertising report of the abstraction layer.
typedef struct {
    uint8_t addr_type;
    uint8_t mac[6];
    uint32_t kind;     // 2: advertising data followed by scan-response data
    int8_t rssi;
    const uint8_t *data;
    uint8_t len;
} ble_master_scan_report;

typedef struct {
    uint8_t connectivity;
    uint8_t ext_flag;
    uint8_t bond;
    uint8_t mac[6];
    uint8_t adv_flags;
    uint8_t version;
    uint8_t fc9_flag;
    uint8_t mf_bit2;
    uint8_t id_type;
    uint8_t uuid[26];
    uint8_t pid[8];
    uint8_t extra_ver[4];
    uint32_t soft_ver;
    uint16_t com_ability;
    uint8_t mcu_ver[3];
    uint8_t safe_enc_flag;
    uint8_t safe_enc_use_flag;
    uint8_t conn_key[16];
    uint8_t conn_iv[16];
    uint8_t login_key[16];
    uint8_t second_key[16];
    uint8_t secret_key_11[16];
    uint8_t virt_id[22];
    uint8_t owner_area[27]; // the owner's own bytes
} ble_master_scan_info;

typedef struct {
    uint8_t roaming;
    uint8_t forbid_conn;
    uint8_t id_mismatch;
    uint8_t ad_flags;   // bit 0 kit UUID list, bit 1 kit service data, bit 2 kit manufacturer data
    uint8_t unused[4];
    uint32_t adv_dp;
    uint32_t adv_bond;
    uint32_t mfr_bit;
    uint16_t svc_uuid;
} ble_master_adv_check;

int kora_ble_master_scan_info_get(const ble_master_scan_report *rep, ble_master_scan_info *out);
int kora_ble_master_adv_check(const ble_master_scan_report *rep, ble_master_adv_check *chk);
int kora_ble_master_adv_sec_check(const uint8_t *sd, uint32_t len, const uint8_t mac[6], ble_master_adv_check *chk);
int kora_ble_master_cloud_check(uint16_t com_ability);

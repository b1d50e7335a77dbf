// Advertising data of the kit's BLE devices: the broadcast record of a scan report, and the data
// points that devices broadcast in service data (AES-CCM with a frame counter and a 4-byte MIC).
#pragma once

#include <stdint.h>

#define BLE_UUID_KIT_A201 0xA201
#define BLE_UUID_KIT_FD50 0xFD50
#define BLE_UUID_MESH_PROV 0x1827
#define BLE_UUID_MESH_PROXY 0x1828
#define BLE_COMPANY_KIT 0x07D0
#define BLE_ADV_DP_MAX 20

typedef struct {
    uint32_t kind;         // 16 kit device, 18 mesh provisioning, 20 mesh proxy, 0 other
    uint8_t connectivity;
    uint8_t ext_flag;
    uint8_t bond;
    uint8_t fc9_flag;
    uint8_t mf_bit2;
    uint8_t version;
    uint16_t com_ability;
    uint16_t company_id;
    uint8_t id_type;
    uint8_t id[16];
    uint16_t service_uuid;
    uint8_t sd_len;
    uint8_t service_data[30];
    uint8_t safe_enc_flag;
    uint8_t safe_enc_use_flag;
    uint16_t frame_ctrl;   // bits 15..2
    uint8_t ext;           // bits 7..5 of the extension byte
    uint16_t list_uuid;
} ble_broadcast_info;

typedef struct {
    uint8_t encrypt_type;  // 0 none, 1 login key, 2 beacon key
    uint16_t fc_raw;       // frame control as received
    uint16_t fc;           // bits 15..2
    uint8_t ext;           // bits 7..5 of the extension byte
    uint32_t counter;
    uint8_t dp[BLE_ADV_DP_MAX];
    uint8_t dp_len;
    uint8_t mic[4];
} ble_adv_frame;

int kora_ble_broadcast_parse(ble_broadcast_info *info, const uint8_t *data, uint32_t len);
int kora_ble_adv_frame_find(const uint8_t *data, uint8_t len, ble_adv_frame *frame);
int ble_adv(const uint8_t *sd, uint32_t len, ble_adv_frame *frame);
int qx_blep_adv_decrypt(const uint8_t *material, uint32_t mlen, uint16_t fc, uint32_t counter, const uint8_t *in,
                        uint32_t len, uint8_t *out, const uint8_t *mic, uint32_t mic_len);
int kora_ble_master_adv_dp_proc(const uint8_t mac[6], ble_adv_frame *frame);
int kora_ble_master_adv_report(const uint8_t mac[6], const uint8_t *data, uint8_t len);

// The certificate handshake of kit devices with advanced encryption: its three messages and the
// cloud calls behind them. Every buffer an operation hands out is the caller's to pal_free.
#pragma once

#include <stdint.h>

#include "ble_master.h"

enum {
    BLE_ADVC_GET_CERT_0 = 0,
    BLE_ADVC_GET_CERT_1 = 1,
    BLE_ADVC_WAIT_CERT_1 = 2,
    BLE_ADVC_GET_CERT_2 = 3,
    BLE_ADVC_WAIT_CERT_2 = 4,
    BLE_ADVC_GET_CERT_3 = 5,
    BLE_ADVC_WAIT_CERT_3 = 6,
    BLE_ADVC_GET_CERT_4 = 7,
    BLE_ADVC_WAIT_CERT_4 = 8,
};

#define BLE_ADVC_PUB_KEY_LEN 65
#define BLE_ADVC_SIGN_LEN 64
#define BLE_ADVC_RAND_LEN 6

const char *kora_ble_master_advc_stat_name(uint32_t st);
// Sets the stat and stamps the node's stat_time; the caller holds the node-list mutex.
void ble_master_advc_stat_set(ble_link_node *node, uint32_t st);

// The messages, encrypted into out (at least 256 bytes); the callers hold the node-list mutex.
int kora_ble_master_get_cert1_build(ble_link_node *node, const uint8_t *pub_key, uint32_t pub_len,
                                    const uint8_t *sign, uint32_t sign_len, int with_cert, uint8_t *out,
                                    uint32_t *out_len);
int kora_ble_master_get_cert2_build(ble_link_node *node, const uint8_t *orig, uint32_t orig_len, const uint8_t *enc,
                                    uint32_t enc_len, uint8_t *out, uint32_t *out_len);
int kora_ble_master_get_cert3_build(ble_link_node *node, const uint8_t *cloud_rand, uint32_t rand_len, uint8_t *out,
                                    uint32_t *out_len);

// The cloud calls; they block the calling thread until the cloud answers.
int kora_ble_http_server_cert_fetch(uint8_t **pub_key, uint32_t *pub_len, uint8_t **sign, uint32_t *sign_len);
int kora_ble_http_random_encrypt(const uint8_t *rand, uint32_t len, uint8_t **orig, uint32_t *orig_len,
                                 uint8_t **enc, uint32_t *enc_len);
int kora_ble_http_dev_cert_validate(const char *uuid, uint32_t uuid_len, const uint8_t *cert, uint32_t cert_len,
                                    uint8_t **cloud_rand, uint32_t *rand_len);
int kora_ble_http_dev_cert_ppk_validate(const char *uuid, uint32_t uuid_len, const uint8_t *cloud_rand,
                                        uint32_t rand_len, const uint8_t *enc_rand, uint32_t enc_len);
// The uuid of a device known only by its MAC, into out (at least 17 bytes).
int kora_ble_http_sub_info_get(const uint8_t mac[6], char *out);

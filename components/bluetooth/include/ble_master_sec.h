// Security record of one central link: the keys, randoms and identity fields of a kit device.
// Guarded by the central's node-list mutex.
#pragma once

#include <stdint.h>

typedef struct {
    uint8_t info_key[32];    // key block of a protocol 3.2 (or older) device-information answer
    char uuid[17];           // device uuid text and a zero byte
    uint8_t login_key[16];   // only the first 6 bytes count while login_key_16 is 0
    uint8_t virt_id[22];     // virtual id text, maybe without a zero
    uint8_t pid[8];
    uint8_t ble_ver;
    uint8_t login_key_16;
    uint16_t proto_ver;      // major in the high byte (0x0302 is 3.2)
    uint32_t soft_ver;
    uint8_t mcu_ver[3];
    uint8_t extra_ver[3];
    uint8_t gen_key[16];     // key of the last derivation
    uint8_t conn_iv[16];
    uint8_t dev_rand[6];
    uint8_t conn_key[16];
    uint8_t session_key[16];
    uint8_t sec_pair;        // 1: session frames carry mode 15, else 5
    uint8_t sign4[4];
    uint8_t sec_key[16];
    uint8_t secret_key_11[16];
    uint8_t cert_rand[6];
    uint8_t cloud_rand[6];
    uint16_t dev_cert_len;
    uint8_t *dev_cert;
    uint16_t enc_rand_len;
    uint8_t *enc_rand;
} ble_node_sec;

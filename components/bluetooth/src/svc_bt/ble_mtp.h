// Transfer layer of the gateway's BLE service: whole messages of up to 1024 bytes cut into
// sub-packages of the configured size and reassembled; key-length-value lists of data points.
//
// Sub-package: number (variable-length), then for number 0 only the total (variable-length) and
// (version << 4 | sequence), then payload. Variable-length numbers: 7 bits a byte, least
// significant first, bit 7 on every byte that another follows, at most 4 bytes (0x0FFFFFFF).
#pragma once

#include "ble_frame.h"

#include <stdint.h>

#define MTP_OK 0
#define MTP_CONTINUE (-7936)
#define MTP_SEQ_ERR (-7937)
#define MTP_DATA_ERR (-7938)
#define MTP_INVALID_PARAM (-2)
#define MTP_TOO_LARGE (-1)
#define MTP_NO_MEM (-3)

#define BLE_MTP_VARINT_MAX 0x0FFFFFFFu
#define BLE_MTP_SUB_LEN_DEFAULT 20
#define BLE_RX_BUF_LEN 1024
#define BLE_MTP_VERSION 3

enum { BLE_MTP_IDLE = 0, BLE_MTP_FIRST = 1, BLE_MTP_LATER = 2, BLE_MTP_DONE = 3 };

typedef struct {
    uint32_t total;
    uint8_t version;
    uint8_t seq;
    uint8_t state;
    uint32_t number;
    uint32_t offset;
    uint32_t cur_len;
    uint32_t buf_len; // size of buf
    uint8_t repeated; // the sub-package just decoded repeated the one before
    uint8_t *buf;
} ble_mtp_ctx;

typedef struct {
    uint32_t total;
    uint8_t data[BLE_RX_BUF_LEN];
    uint32_t plain_len;
    uint8_t plain[BLE_RX_BUF_LEN];
} ble_rx_buf_t;

// Reads one variable-length number from at most avail bytes: the byte count, 0 when the bytes end
// inside it, or -1 past 4 bytes.
int ble_mtp_varint_get(const uint8_t *in, uint32_t avail, uint32_t *v);

void ble_mtp_sub_len_set(uint16_t len);
uint16_t ble_mtp_sub_len_get(void);

ble_mtp_ctx *ble_mtp_ctx_create(void);
void ble_mtp_ctx_reset(ble_mtp_ctx *ctx);
void ble_mtp_ctx_free(ble_mtp_ctx *ctx);
uint32_t ble_mtp_ctx_total(const ble_mtp_ctx *ctx);
uint8_t ble_mtp_ctx_version(const ble_mtp_ctx *ctx);
uint8_t ble_mtp_ctx_seq(const ble_mtp_ctx *ctx);
uint32_t ble_mtp_ctx_cur_len(const ble_mtp_ctx *ctx);
uint8_t *ble_mtp_ctx_buf(const ble_mtp_ctx *ctx);

int ble_mtp_pkg_encode(ble_mtp_ctx *ctx, uint8_t version, const uint8_t *msg, uint32_t len);
int ble_mtp_pkg_decode(ble_mtp_ctx *ctx, const uint8_t *in, uint32_t count);

// Receive side: one context and one reassembly buffer, kept for the process.
int ble_data_unpack(const uint8_t *in, uint32_t count);
int ble_rx_ctx_buf_resize(uint16_t size);
ble_rx_buf_t *ble_rx_buf_get(void);     // null before the first received data
ble_mtp_ctx *ble_rx_ctx_get(void);      // null before the first received data
int ble_rx_init(void);                  // creates both when missing: 0, or -3

// Sends a packaged message as sub-packages through the port, 20 ms apart.
int ble_send_data_to_app(const ble_pkg *pkg);
// Replaces the port's notify operation (data and a one-byte length); null: the port's own.
void ble_mtp_set_send(int (*send)(const uint8_t *data, uint8_t len));

// Key-length-value lists: id, type, length (1 byte), data.
enum { BLE_DP_RAW = 0, BLE_DP_BOOL = 1, BLE_DP_VALUE = 2, BLE_DP_STR = 3, BLE_DP_ENUM = 4, BLE_DP_BITMAP = 5 };

typedef struct ble_klv_node {
    struct ble_klv_node *next;
    uint8_t id;
    uint8_t type;
    uint16_t len;
    uint8_t *data;
} ble_klv_node;

ble_klv_node *ble_klv_node_add(ble_klv_node *head, uint8_t id, uint8_t type, const void *value, uint16_t len);
int ble_klv_list_to_data(const ble_klv_node *list, uint8_t **out, uint32_t *out_len, const uint32_t *time);
int data_2_klvlist(const uint8_t *in, uint32_t len, ble_klv_node **out);
void ble_klv_list_free(ble_klv_node *list);

// V4 frames of the kit's BLE devices: the 12-byte header, the plain frame with its CRC-16/MODBUS,
// the sub-packets that carry a frame over GATT writes and notifications, the per-link reassembly,
// and the encrypted frame (key mode, IV, AES-128-CBC) with its key modes and pairing payloads.
// The codec holds no lock: the central calls it from its thread or under its node-list mutex.
#pragma once

#include <stdint.h>

#include "ble_master_sec.h"

#define QX_BLEP_HEAD_LEN 12
#define QX_BLEP_CRC_LEN 2
#define QX_BLEP_FRAME_OVERHEAD (QX_BLEP_HEAD_LEN + QX_BLEP_CRC_LEN)
#define QX_BLEP_PKT_MAX 244        // largest sub-packet (ATT MTU 247 - 3)
#define QX_BLEP_PKT_DEFAULT 20     // packet size before an MTU exchange
#define QX_BLEP_RX_MAX 1250        // reassembly and plaintext buffers of a link
#define QX_BLEP_VARINT_MAX 0x0FFFFFFFu
#define QX_BLEP_TX_VERSION 2       // protocol version the central writes into packet 0
#define QX_BLEP_ENC_HEAD 17        // key mode + IV in front of the ciphertext
#define QX_BLEP_PACK_MAX 256       // request packing limit (data up to 242 bytes)
#define QX_BLEP_SESSION_PACK_MAX 2048

// Header in host order.
typedef struct {
    uint32_t seq;
    uint32_t ack;
    uint16_t cmd;
    uint16_t len;
} qx_blep_head;

// Sub-packet encoder (one message) and decoder (one per link) state; zeroed before first use.
typedef struct {
    uint32_t total;   // whole frame length
    uint8_t version;
    uint8_t frame_no;
    uint8_t progress; // 0 not started, 1 packet 0 done, 2 a later packet done, 3 last packet done
    uint32_t pkt_no;
    uint32_t taken;   // frame bytes taken (encoder) or received (decoder)
    uint8_t pkt_len;  // bytes in pkt: the whole packet (encoder) or its chunk (decoder)
    uint8_t pkt[QX_BLEP_PKT_MAX];
} qx_blep_subpkg;

// Reassembly buffer of a link: length, then the frame bytes.
typedef struct {
    uint32_t len;
    uint8_t data[QX_BLEP_RX_MAX];
} qx_blep_rx_buf;

// Results of the sub-packet codec.
#define QX_SUBPKG_DONE 0
#define QX_SUBPKG_ARG 1
#define QX_SUBPKG_RANGE 2
#define QX_SUBPKG_MORE 3
#define QX_SUBPKG_ORDER 4

// Results of the reassembly.
#define QX_UNPACK_DONE 0
#define QX_UNPACK_ERR 1
#define QX_UNPACK_MORE 2

int qx_blep_head_set(uint8_t *head, uint32_t seq, uint32_t ack, uint16_t cmd, uint16_t len);
int qx_blep_head_get(const uint8_t *head, uint32_t *seq, uint32_t *ack, uint16_t *cmd, uint16_t *len);
// Plain frame: header, data, CRC (big-endian). *len: capacity in, frame length out.
int qx_blep_pack_data(const uint8_t *head, uint8_t *dst, uint32_t *len, const uint8_t *data, uint32_t data_len);
// A plain frame whose data is the byte 0x03 and then the data (at most 127 bytes), at out + 1; out[0]
// is the caller's. *count: capacity of out in, frame length + 1 out. 0, -1 (bad argument, too much
// data or too little room), -3 (memory).
#define QX_BLEP_PLAIN_DATA_MAX 127
int qx_blep_pack_plain(const uint8_t *head, const uint8_t *data, uint32_t data_len, uint8_t *out, uint32_t *count);
// Checks a plain frame: 0, -1 (bad argument or length), -2 (CRC).
int qx_blep_frame_decode(qx_blep_head *head, uint8_t *data, uint32_t *len, const uint8_t *frame, uint32_t frame_len);
// As above, the output starting with the two command bytes; a CRC mismatch is -1.
int qx_blep_frame_decode_cmd(qx_blep_head *head, uint8_t *out, uint32_t *len, const uint8_t *frame,
                             uint32_t frame_len);

// Variable-length counter (7 bits a byte, least significant first, at most 4 bytes): bytes written,
// 0 when the value is above 0x0FFFFFFF.
uint8_t qx_blep_varint_put(uint8_t *out, uint32_t v);

int qx_blep_subpkg_encode(qx_blep_subpkg *st, uint8_t version, const uint8_t *frame, uint32_t frame_len,
                          uint16_t pkt_size);
int qx_blep_subpkg_decode(qx_blep_subpkg *st, const uint8_t *pkt, uint8_t pkt_len);
int qx_blep_data_unpack(qx_blep_rx_buf *buf, qx_blep_subpkg *st, const uint8_t *pkt, uint8_t pkt_len);
int qx_blep_rx_split(qx_blep_rx_buf *buf, qx_blep_subpkg *st, const uint8_t *data, uint32_t len, uint16_t pkt_size);
// 0, 1, ..., 15, then 0 for every later frame of the process.
uint8_t qx_blep_frame_seq_next(void);
// Packet size of a link after the MTU exchange.
uint16_t qx_blep_pkt_size(uint32_t mesh_node, uint8_t ble_ver, uint16_t mtu);

// --- encryption and key modes ---------------------------------------------------------------------
int qx_blep_md5(const uint8_t *in, uint32_t len, uint8_t out[16]);
void qx_blep_rand_str(uint8_t *out, uint32_t n);
uint16_t qx_blep_pad16(uint8_t *buf, uint16_t len);
int qx_blep_aes_cbc_enc(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out);
int qx_blep_aes_cbc_dec(const uint8_t key[16], const uint8_t *in, uint32_t len, uint8_t *out);
int qx_blep_md5_key(const uint8_t *in, uint32_t len, uint8_t key[16]);
int qx_blep_id_decrypt(const uint8_t *material, uint32_t len, const uint8_t in[16], uint8_t out[16]);
void qx_blep_hex_lower(const uint8_t *in, uint32_t n, char *out);
int qx_blep_hex_ecb_enc(const uint8_t key[16], const uint8_t *in, uint32_t n, uint8_t *out);
// As qx_blep_hex_ecb_enc, the padded hex text decrypted with AES-128-CBC under a zero IV: 1 or -1.
int qx_blep_hex_cbc_dec(const uint8_t key[16], const uint8_t *in, uint32_t n, uint8_t *out);
// 16 random characters (the IV alphabet) into rand_out, and the last ciphertext block of the 32-byte
// block and those characters under AES-128-CBC (zero IV, key the block's first 16 bytes) into mac:
// 0, or -1.
int qx_blep_rand_mac(const uint8_t block[32], uint8_t rand_out[16], uint8_t mac[16]);

int qx_blep_gen_key(uint8_t mode, ble_node_sec *sec);
int qx_blep_pack_encrypt(const uint8_t *head, const uint8_t *data, uint32_t data_len, uint8_t *out,
                         uint32_t *out_len, uint8_t mode, ble_node_sec *sec);
// *out_len: capacity in, encrypted length out.
int qx_blep_pack_session(const uint8_t *head, const uint8_t *data, uint32_t data_len, uint8_t *out,
                         uint32_t *out_len, const uint8_t key[16], int secure);
int qx_blep_unpack_cmd(qx_blep_head *head, const qx_blep_rx_buf *buf, uint8_t *data, uint32_t *len,
                       const uint8_t *key);
int qx_blep_unpack(qx_blep_head *head, const qx_blep_rx_buf *buf, uint8_t *out, uint32_t *len, const uint8_t *key);

// Pairing payloads (buffer of at least 98 bytes).
int qx_blep_pair_pack(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t *login_key,
                      const uint8_t virt_id[22]);
int qx_blep_pair_pack_bk(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t *login_key,
                         const uint8_t virt_id[22], const uint8_t *beacon_key);
int qx_blep_pair_pack_sec(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t login_key[16],
                          const uint8_t virt_id[22], const uint8_t sec_key[16], const uint8_t sign4[4]);
int qx_blep_pair_pack_sec_bk(uint8_t *buf, uint32_t *len, const uint8_t uuid[16], const uint8_t login_key[16],
                             const uint8_t virt_id[22], const uint8_t *beacon_key, const uint8_t sec_key[16],
                             const uint8_t sign4[4]);

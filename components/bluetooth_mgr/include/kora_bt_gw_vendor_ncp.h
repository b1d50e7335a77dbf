// Vendor commands of the Bluetooth co-processor: a 16-bit opcode (0x100..0x10A) and an optional
// data block on the abstraction layer's vendor channel. The co-processor this system drives does
// not support the channel, so every command answers -4 (the version read -1).
#pragma once

#include <stdint.h>

#define BT_NCP_OP_TEXT 0x100
#define BT_NCP_OP_WORD 0x102
#define BT_NCP_OP_PTR 0x103
#define BT_NCP_OP_VERSION 0x104
#define BT_NCP_OP_TEXT2 0x106
#define BT_NCP_OP_SCAN_RESTART 0x107
#define BT_NCP_OP_109 0x109
#define BT_NCP_OP_BLOCK 0x10A

int kora_bt_ncp_text_cmd(const char *text);            // 0x100, with its terminator
int pkl_ble_ncp_get_version(uint8_t *buf, uint16_t len); // 0x104: 0, -2 no buffer, -1 channel failed
int kora_bt_ncp_word_cmd(const uint32_t *value);         // 0x102, 4 bytes
int kora_bt_ncp_text2_cmd(const char *text);            // 0x106, with its terminator
int kora_bt_ncp_scan_restart(void);                      // 0x107
int kora_bt_ncp_nop_ok(const void *p, uint32_t len);     // sends nothing: 0
int kora_bt_ncp_ptr_cmd(const void *p);                  // 0x103, length 0
int kora_bt_ncp_cmd_109(void);                           // 0x109
int kora_bt_ncp_nop_fail(const void *p, uint32_t len);   // sends nothing: -1
int kora_bt_ncp_block_cmd(const uint8_t block[16]);      // 0x10A, 16 bytes

// The Bluetooth vendor group of the port operations, in its order; the last five send nothing.
typedef struct {
    int (*text_cmd)(const char *text);
    int (*get_version)(uint8_t *buf, uint16_t len);
    int (*word_cmd)(const uint32_t *value);
    int (*text2_cmd)(const char *text);
    int (*scan_restart)(void);
    int (*nop_ok)(const void *p, uint32_t len);
    int (*ptr_cmd)(const void *p);
    int (*cmd_109)(void);
    int (*nop_fail)(const void *p, uint32_t len);
    int (*block_cmd)(const uint8_t block[16]);
    int (*reserved[5])(void);
} kora_bt_ncp_vendor_ops;
const kora_bt_ncp_vendor_ops *kora_bt_ncp_vendor_ops_get(void);

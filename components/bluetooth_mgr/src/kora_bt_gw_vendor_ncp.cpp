// Vendor commands of the Bluetooth co-processor over the abstraction layer's vendor channel.
#include <string.h>

#include "kora_bt_gw_vendor_ncp.h"
#include "pal_ble.h"
#include "pal_log.h"

static int text_op(uint16_t op, const char *text)
{
    if (!text)
        return -2;
    size_t n = strlen(text) + 1;
    if (n > 0xFFFF)
        return -2;
    return pal_ble_vendor_command_control(op, (const uint8_t *)text, (uint16_t)n);
}

int kora_bt_ncp_text_cmd(const char *text) { return text_op(BT_NCP_OP_TEXT, text); }

int pkl_ble_ncp_get_version(uint8_t *buf, uint16_t len)
{
    if (!buf || len == 0) {
        PR_ERR("invalid parm");
        return -2;
    }
    if (pal_ble_vendor_command_control(BT_NCP_OP_VERSION, buf, len) != 0) {
        PR_ERR("pkl_ble_ncp_get_version err");
        return -1;
    }
    return 0;
}

int kora_bt_ncp_word_cmd(const uint32_t *value)
{
    return pal_ble_vendor_command_control(BT_NCP_OP_WORD, (const uint8_t *)value, 4);
}

int kora_bt_ncp_text2_cmd(const char *text) { return text_op(BT_NCP_OP_TEXT2, text); }
int kora_bt_ncp_scan_restart(void) { return pal_ble_vendor_command_control(BT_NCP_OP_SCAN_RESTART, nullptr, 0); }
int kora_bt_ncp_nop_ok(const void *, uint32_t) { return 0; }
int kora_bt_ncp_ptr_cmd(const void *p) { return pal_ble_vendor_command_control(BT_NCP_OP_PTR, (const uint8_t *)p, 0); }
int kora_bt_ncp_cmd_109(void) { return pal_ble_vendor_command_control(BT_NCP_OP_109, nullptr, 0); }
int kora_bt_ncp_nop_fail(const void *, uint32_t) { return -1; }
int kora_bt_ncp_block_cmd(const uint8_t block[16]) { return pal_ble_vendor_command_control(BT_NCP_OP_BLOCK, block, 16); }

static int reserved_op(void) { return 0; }

const kora_bt_ncp_vendor_ops *kora_bt_ncp_vendor_ops_get(void)
{
    static const kora_bt_ncp_vendor_ops ops = {
        kora_bt_ncp_text_cmd,   pkl_ble_ncp_get_version, kora_bt_ncp_word_cmd, kora_bt_ncp_text2_cmd,
        kora_bt_ncp_scan_restart, kora_bt_ncp_nop_ok,    kora_bt_ncp_ptr_cmd,  kora_bt_ncp_cmd_109,
        kora_bt_ncp_nop_fail,   kora_bt_ncp_block_cmd,
        {reserved_op, reserved_op, reserved_op, reserved_op, reserved_op},
    };
    return &ops;
}

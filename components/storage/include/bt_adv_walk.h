// Walkers of Bluetooth LE advertising data: a run of AD structures, each a length byte L (type
// byte and data), a type byte and L - 1 data bytes. They find a device's complete local name and
// hand the gateway's own service data (UUID 0xFD50) and changed manufacturer data to the scan-data
// callback that the Bluetooth side registers. Every copy is bounded by its source and destination.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define BT_AD_TYPE_UUID16_INCOMPLETE 0x02
#define BT_AD_TYPE_COMPLETE_NAME 0x09
#define BT_AD_TYPE_SERVICE_DATA 0x16
#define BT_AD_TYPE_MANUFACTURER 0xFF

#define BT_ADV_GW_UUID 0xFD50     // 16-bit service UUID of the gateway
#define BT_ADV_MANU_LEN 24        // manufacturer payload passed on
#define BT_ADV_LEGACY_MAX 31      // structures must end within the first 31 bytes
#define BT_ADV_MATCH_DATA_MAX 32  // bt_adv_name_match: longer data never matches
#define BT_ADV_MATCH_NAME_MAX 15  // bt_adv_name_match: longer names never match

// One scan report as the Bluetooth host adapter builds it; the walkers read only these fields.
typedef struct {
    uint8_t addr[6];     // advertiser's address as reported
    const uint8_t *data; // advertising data
    uint8_t data_len;
} BT_ADV_REPORT_S;

// Receives (data, length, address with its bytes reversed, AD type).
typedef int (*BT_ADV_SCAN_DATA_CB)(const uint8_t *data, uint8_t len, const uint8_t addr[6], uint8_t type);

// Registers (or, with null, removes) the scan-data callback.
void bt_adv_set_scan_data_cb(BT_ADV_SCAN_DATA_CB cb);

// 1 when the data's complete local name equals name exactly, else 0.
int bt_adv_name_match(const uint8_t *data, uint16_t len, const char *name);
// 0 with the complete local name copied (NUL-terminated, cut to name_size - 1 bytes) into name;
// -1 when the report holds none.
int bt_adv_get_name(const BT_ADV_REPORT_S *report, char *name, size_t name_size);
// Passes the gateway's service data and a changed manufacturer payload to the callback; the
// callback's result, 0 when the manufacturer data is unchanged or nothing was passed on.
int bt_adv_report_parse(const BT_ADV_REPORT_S *report);

// Forgets the kept manufacturer payload (all zero again).
void bt_adv_reset(void);

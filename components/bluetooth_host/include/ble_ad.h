// Advertising data: the AD structures of an advertisement or scan response ({length, type, data},
// the length counting the type byte and the data).
#pragma once

#include <stdint.h>

// A visitor of one structure (type, its data and the data's length): 0 walks on, anything else
// stops the walk (BLE_AD_STOPPED).
typedef int (*ble_ad_visit)(uint8_t type, const uint8_t *data, uint32_t len, void *arg);

// What a zero length byte means: padding to step over, or the end of the significant part.
#define BLE_AD_ZERO_SKIP 0
#define BLE_AD_ZERO_STOP 1

// How a walk ended.
#define BLE_AD_END 0      // every structure visited
#define BLE_AD_STOPPED 1  // the visitor stopped it
#define BLE_AD_ZERO 2     // a zero length under BLE_AD_ZERO_STOP
#define BLE_AD_OVERRUN 3  // a structure ran past the end: it and what follows are not visited

// Visits the structures of data[0..len) in order; never reads past len (null data or len 0: none).
int ble_ad_walk(const uint8_t *data, uint32_t len, int zero, ble_ad_visit visit, void *arg);

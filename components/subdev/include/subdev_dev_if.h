// Registry of the sub-devices bound to the gateway: their id, protocol type (1 Bluetooth LE,
// 3 Zigbee, 10..19 the application's own kinds) and device-type word. Guarded by one mutex.
#pragma once

#include <stdint.h>

#define SUBDEV_ID_LEN 32

typedef struct {
    char id[SUBDEV_ID_LEN + 1];
    uint8_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    uint8_t bind;
} subdev_dev_if;

// Binds a sub-device (a second bind of the same id updates it). -2 for a bad id, -3 without memory.
int kora_iot_gw_bind_dev_attr(uint8_t tp, uint32_t uddd, uint32_t uddd2, const char *dev_id, const char *pid,
                              const char *ver, const void *attr, uint32_t attr_num, uint32_t w1, uint32_t w2);
// -910 when the device is not in the registry.
int kora_iot_gw_unbind_dev(const char *dev_id);
// The record of a registered device, or null. The record stays valid until the device is unbound.
const subdev_dev_if *kora_iot_get_dev_if(const char *dev_id);
// Drops every record (tests and reset).
void kora_iot_subdev_clear(void);

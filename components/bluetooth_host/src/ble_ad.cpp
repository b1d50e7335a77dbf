// The walk over the AD structures of advertising data.
#include "ble_ad.h"

int ble_ad_walk(const uint8_t *data, uint32_t len, int zero, ble_ad_visit visit, void *arg)
{
    if (!data)
        return BLE_AD_END;
    for (uint32_t i = 0; i < len;) {
        uint8_t l = data[i];
        if (l == 0) {
            if (zero == BLE_AD_ZERO_STOP)
                return BLE_AD_ZERO;
            i++;
            continue;
        }
        if (l > len - i - 1)
            return BLE_AD_OVERRUN;
        if (visit && visit(data[i + 1], data + i + 2, l - 1u, arg) != 0)
            return BLE_AD_STOPPED;
        i += l + 1u;
    }
    return BLE_AD_END;
}

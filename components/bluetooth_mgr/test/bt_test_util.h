// Sub-device records of the real registry for the Bluetooth gateway's tests.
#pragma once

#include <stdio.h>
#include <string.h>

#include "subdev_local_fixture.h"

namespace btt {

inline bool add_dev(const char *id, uint8_t tp, uint8_t sub_tp, const char *mac = "", const char *flag = "",
                    uint32_t uddd = 0, const char *dev_key = "")
{
    static bool ready = fx::subdev_add_local(9, "fx_store_open");
    if (!ready)
        return false;
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    snprintf(r.id, sizeof r.id, "%s", id);
    r.tp = tp;
    r.sub_tp = sub_tp;
    r.uddd = uddd;
    snprintf(r.sm_mac, sizeof r.sm_mac, "%s", mac);
    snprintf(r.sm_dev_key, sizeof r.sm_dev_key, "%s", dev_key);
    snprintf(r.bt_ext.flag, sizeof r.bt_ext.flag, "%s", flag);
    subdev_node *n = nullptr;
    return subdev_core_create_bind_node(&r, nullptr, &n) == 0;
}

} // namespace btt

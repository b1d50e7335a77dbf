// Sub-device records of the real registry for the Bluetooth gateway's tests.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>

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

// Upper-case hex text of bytes.
inline std::string hexs(const uint8_t *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++)
        snprintf(b, sizeof b, "%02X", p[i]), s += b;
    return s;
}

} // namespace btt

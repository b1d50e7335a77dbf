// The provisioner's copy of the gateway's application key.
#include "pal_mesh_prov.h"

#include <string.h>

#include <mutex>

namespace {
std::mutex s_mu;
uint8_t s_app_key[16];
bool s_have = false;
} // namespace

int pal_mesh_prov_set_local_info(mesh_local_info info)
{
    int rt = pal_ble_mesh_local_info_set(info);
    if (rt == 0) {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(s_app_key, info.app_key, sizeof(s_app_key));
        s_have = true;
    }
    memset(&info, 0, sizeof(info));
    return rt;
}

int pal_mesh_prov_app_key_get(uint8_t key[16])
{
    if (!key)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_have)
        return -6;
    memcpy(key, s_app_key, sizeof(s_app_key));
    return 0;
}

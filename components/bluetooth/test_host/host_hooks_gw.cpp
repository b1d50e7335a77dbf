// For binaries with the stand-in for the host task and the mesh host: the gateway's part of the
// NCP host's tables (its hooks beside the stand-in's mesh slots, the BLE receivers), before any
// test runs.
#include "core_standin.h"
#include "kora_bt_host_hooks.h"

namespace {
const bool s_installed = [] {
    KORA_BLE_HOST_HOOKS_S gw;
    KORA_BLE_HOST_EVENTS_S ev;
    kora_bt_host_hooks_fill_gw(&gw, &ev);
    core_hooks_install(&gw);
    kora_ble_host_set_events(&ev);
    return true;
}();
} // namespace

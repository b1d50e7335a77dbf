// For binaries with the stand-in for the host task and the mesh host: the gateway's slots of the
// NCP host's hooks table beside the stand-in's mesh slots, before any test runs.
#include "core_standin.h"
#include "kora_bt_host_hooks.h"

namespace {
const bool s_installed = [] {
    KORA_BLE_HOST_HOOKS_S gw;
    kora_bt_host_hooks_fill_gw(&gw);
    core_hooks_install(&gw);
    return true;
}();
} // namespace

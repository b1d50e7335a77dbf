// The NCP host's table of calls up into the layers above: an empty slot answers "not ready" (and
// a void slot does nothing), a filled slot is called with the host's arguments, and a null table
// empties every slot again.
#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "kora_ble_host_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> s_calls;

TEST(Hooks, EmptySlotsAnswerNotReady)
{
    kora_ble_host_set_hooks(nullptr);
    const struct {
        const char *slot;
        int got, want;
    } rows[] = {
        {"mesh_init", kora_ble_host_hook_mesh_init(), KORA_BLE_HOST_NOT_READY},
        {"mesh_save_iv_seq", kora_ble_host_hook_mesh_save_iv_seq(), KORA_BLE_HOST_NOT_READY},
        {"mesh_start_scan", kora_ble_host_hook_mesh_start_scan(), KORA_BLE_HOST_NOT_READY},
        {"mesh_exchange", kora_ble_host_hook_mesh_exchange(0x22, 0x05, nullptr, 0, nullptr, 0, nullptr),
         KORA_BLE_HOST_NOT_READY},
        {"mesh_network_count", kora_ble_host_hook_mesh_network_count(), 0xFF},
        {"mesh_scan_state_get", kora_ble_host_hook_mesh_scan_state_get(), 0},
        {"rpl_init", kora_ble_host_hook_rpl_init(), KORA_BLE_HOST_NOT_READY},
        {"event_subscribe", kora_ble_host_hook_event_subscribe("stat.permit", "x", nullptr, 0),
         KORA_BLE_HOST_NOT_READY},
        {"subdev_hb_status_set", kora_ble_host_hook_subdev_hb_status_set(1), KORA_BLE_HOST_NOT_READY},
        {"gw_work_stat", kora_ble_host_hook_gw_work_stat(), 0},
        // Through the host: the reboot request publishes "ctl.reboot".
        {"event_publish", kora_ble_host_reboot_request(), KORA_BLE_HOST_NOT_READY},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.got, r.want) << r.slot;
    EXPECT_EQ(kora_ble_host_hook_country_code(), nullptr);
    EXPECT_EQ(kora_ble_host_hook_app_path(KORA_BLE_HOST_PATH_CACHE), nullptr);
    // Void slots do nothing; the mesh events carry data the host passes on.
    const uint8_t uuid[16] = {1};
    kora_ble_host_hook_mesh_stack_reset_notify();
    kora_ble_host_hook_mesh_node_add(uuid, 0x0102, 1);
    kora_ble_host_hook_mesh_vendor_report(0x0102, 0xC1, uuid, sizeof uuid);
    kora_ble_host_hook_rpl_timer_start(3, 0);
}

TEST(Hooks, FilledSlotsAreCalledAndANullTableEmptiesThem)
{
    KORA_BLE_HOST_HOOKS_S h = {};
    h.event_publish = [](const char *name, void *) {
        s_calls.push_back(name);
        return 0;
    };
    h.mesh_network_count = [] { return (uint8_t)2; };
    s_calls.clear();
    kora_ble_host_set_hooks(&h);
    EXPECT_EQ(kora_ble_host_reboot_request(), 0);
    EXPECT_EQ(s_calls, std::vector<std::string>{"ctl.reboot"});
    EXPECT_EQ(kora_ble_host_hook_mesh_network_count(), 2);
    EXPECT_EQ(kora_ble_host_hook_mesh_init(), KORA_BLE_HOST_NOT_READY); // not filled
    kora_ble_host_set_hooks(nullptr);
    EXPECT_EQ(kora_ble_host_reboot_request(), KORA_BLE_HOST_NOT_READY);
    EXPECT_EQ(kora_ble_host_hook_mesh_network_count(), 0xFF);
    EXPECT_EQ(s_calls.size(), 1u);
}

} // namespace

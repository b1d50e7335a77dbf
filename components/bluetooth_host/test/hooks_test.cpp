// The NCP host's tables of calls up into the layers above: an empty hook answers "not ready" (and
// a void one does nothing), an empty event receiver drops the event, a filled slot is called with
// the host's arguments, and a null table empties every slot again.
#include "ble_host_core_calls.h"
#include "kora_ble_host.h"
#include "kora_ble_host_hooks.h"
#include "pkl_host_ble.h"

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

int32_t cmd_a(kora_ble_mid_msg *) { return 1; }
int32_t cmd_b(kora_ble_mid_msg *) { return 2; }

TEST(Events, EmptyReceiversDropAndFilledOnesAreCalled)
{
    kora_ble_port_gap_evt gap = {};
    kora_ble_port_gatt_evt gatt = {};
    int mesh = 0;
    // Empty: the host's forwarders and the mesh delivery drop the records; no command has a row.
    kora_ble_host_set_events(nullptr);
    pkl_host_ble_gap_event_cb(&gap);
    pkl_host_ble_gatt_event_cb(&gatt);
    kora_ble_host_event_mesh(&mesh);
    EXPECT_EQ(kora_ble_host_event_mesh_cmd(BLE_CMD_MESH_INFO), nullptr);

    static std::vector<const void *> seen;
    static const KORA_BLE_HOST_CMD_ROW_S rows[] = {{BLE_CMD_MESH_INFO, cmd_a}, {BLE_CMD_MESH_IV_SEQ_GET, cmd_b}};
    KORA_BLE_HOST_EVENTS_S ev = {};
    ev.ble_gap_event = [](const void *e) { seen.push_back(e); };
    ev.ble_gatt_event = [](const void *e) { seen.push_back(e); };
    ev.mesh_event = [](void *e) { seen.push_back(e); };
    ev.mesh_cmds = rows;
    ev.mesh_cmd_count = 2;
    seen.clear();
    kora_ble_host_set_events(&ev);
    ev = {}; // the host keeps its own copy
    pkl_host_ble_gap_event_cb(&gap);
    pkl_host_ble_gatt_event_cb(&gatt);
    kora_ble_host_event_mesh(&mesh);
    EXPECT_EQ(seen, (std::vector<const void *>{&gap, &gatt, &mesh}));
    EXPECT_EQ(kora_ble_host_event_mesh_cmd(BLE_CMD_MESH_INFO), cmd_a);
    EXPECT_EQ(kora_ble_host_event_mesh_cmd(BLE_CMD_MESH_IV_SEQ_GET), cmd_b);
    EXPECT_EQ(kora_ble_host_event_mesh_cmd(BLE_CMD_MESH_SCAN), nullptr); // no row

    // A null table empties it again; the hooks are not touched by it.
    KORA_BLE_HOST_HOOKS_S h = {};
    h.mesh_network_count = [] { return (uint8_t)3; };
    kora_ble_host_set_hooks(&h);
    kora_ble_host_set_events(nullptr);
    pkl_host_ble_gap_event_cb(&gap);
    kora_ble_host_event_mesh(&mesh);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(kora_ble_host_event_mesh_cmd(BLE_CMD_MESH_INFO), nullptr);
    EXPECT_EQ(kora_ble_host_hook_mesh_network_count(), 3);
    kora_ble_host_set_hooks(nullptr);
}

} // namespace

// The host's calls for the mesh host (kora_ble_host_mesh.h) over the host task's BLE operations:
// with no operations given, a record posted up stays the caller's and a command's release still
// runs once with its parameter block; with operations given, each call reaches its slot with the
// caller's arguments and the slot's answer comes back.
#include "kora_ble_host_mesh.h"

#include "core/cmd_host.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

struct Seen {
    std::vector<uint16_t> released;
    std::vector<uint8_t> first_param;
    void *record = nullptr;
    uint16_t cmd = 0;
    const void *params = nullptr;
    uint8_t users = 0, on = 0xFF;
    int post_rc = 0;
} s_seen;

void release_cmd(uint16_t cmd, uint8_t *params)
{
    s_seen.released.push_back(cmd);
    s_seen.first_param.push_back(params ? params[0] : 0xEE);
}

void release_record(uint32_t, void *) {}

class MeshCalls : public ::testing::Test {
protected:
    void SetUp() override { s_seen = Seen{}; }
    void TearDown() override { cmd_host_ble_ops_register(nullptr); }
};

TEST_F(MeshCalls, WithoutOperationsRecordStaysAndReleaseRunsOnce)
{
    cmd_host_ble_ops_register(nullptr);
    int record = 0;
    EXPECT_EQ(kora_ble_host_mesh_event_post(release_record, &record), KORA_BLE_MID_ERR_NOT_READY);

    const struct {
        const char *name;
        bool with_params;
        uint8_t want_first;
    } rows[] = {{"parameter block", true, 0x5A}, {"no parameter block", false, 0}};
    for (const auto &r : rows) {
        s_seen = Seen{};
        uint8_t params[52];
        memset(params, 0x5A, sizeof params);
        const uint8_t *block = r.with_params ? params : nullptr;
        EXPECT_EQ(kora_ble_host_mesh_cmd_post(0x2009, block, release_cmd), KORA_BLE_MID_ERR_NOT_READY)
            << r.name;
        ASSERT_EQ(s_seen.released.size(), 1u) << r.name;
        EXPECT_EQ(s_seen.released[0], 0x2009) << r.name;
        EXPECT_EQ(s_seen.first_param[0], r.want_first) << r.name;
    }
    EXPECT_EQ(kora_ble_host_mesh_cmd_post(0x2009, nullptr, nullptr), KORA_BLE_MID_ERR_NOT_READY);
    kora_ble_host_mesh_scan_control(3, 1); // nothing to call
    EXPECT_EQ(s_seen.on, 0xFF);
    EXPECT_EQ(kora_ble_host_mesh_adv_handle(), 0);
}

TEST_F(MeshCalls, WithOperationsEachCallReachesItsSlot)
{
    CMD_HOST_BLE_OPS_S ops = {};
    ops.up_mesh_post = [](CMD_HOST_MID_RELEASE_CB, void *record) {
        s_seen.record = record;
        return KORA_BLE_MID_ERR_NOT_READY; // taken all the same: the middle layer released it
    };
    ops.dwn_post_async = [](uint16_t cmd, const void *params, CMD_HOST_DWN_RELEASE_CB) {
        s_seen.cmd = cmd;
        s_seen.params = params;
        return s_seen.post_rc;
    };
    ops.scan_control = [](uint8_t users, uint8_t on) {
        s_seen.users = users;
        s_seen.on = on;
    };
    ops.adv_handle = []() -> uint8_t { return 7; };
    cmd_host_ble_ops_register(&ops);

    int record = 0;
    EXPECT_EQ(kora_ble_host_mesh_event_post(release_record, &record), 0);
    EXPECT_EQ(s_seen.record, &record);

    uint8_t params[52] = {1};
    for (int rc : {0, -1, KORA_BLE_MID_ERR_NOT_READY}) {
        s_seen.post_rc = rc;
        EXPECT_EQ(kora_ble_host_mesh_cmd_post(0x2009, params, release_cmd), rc);
        EXPECT_EQ(s_seen.cmd, 0x2009);
        EXPECT_EQ(s_seen.params, params);
    }
    EXPECT_TRUE(s_seen.released.empty()); // the middle layer's to run

    kora_ble_host_mesh_scan_control(3, 0);
    EXPECT_EQ(s_seen.users, 3);
    EXPECT_EQ(s_seen.on, 0);
    EXPECT_EQ(kora_ble_host_mesh_adv_handle(), 7);
}

} // namespace

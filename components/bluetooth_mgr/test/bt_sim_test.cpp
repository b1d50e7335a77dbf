// The Bluetooth gateway on the BLE layers over the simulated Bluetooth NCP (tools/ble_ncp_sim):
// init with the mode word 0x02, start with BLE and both beacon kinds, and the "ble_mgr" thread
// stepping the BT join window on the gateway clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ble_test_env.h"
#include "kora_ble_mid.h"
#include "kora_gw_beacon.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_api.h"
#include "nw_status_fixture.h"
#include "test_fixtures.h"
#include "uni_time.h"

namespace {

class BtSim : public Link {
protected:
    void SetUp() override
    {
        Link::SetUp();
        kora_ble_mid_msg *m;
        while (kora_ble_ez_queue_pop(&m) == 0)
            kora_ble_mid_dwn_finish(m, 0, nullptr, 0);
        open_link();
        ASSERT_EQ(kora_ble_up_mid_init(), 0);
    }
};

// The join-process states seen by polling while f holds, each change once.
template <typename F> std::vector<int32_t> watch(F until, int ms)
{
    std::vector<int32_t> seen;
    for (int i = 0; i < ms * 4; i++) {
        int32_t st = kora_gw_ble_join_stat_get();
        if (seen.empty() || seen.back() != st)
            seen.push_back(st);
        if (until(st))
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return seen;
}

TEST_F(BtSim, BleMgrStepsTheJoinWindow)
{
    HostLoop loop;
    g_get_cmd = 1;
    uni_time_init();
    uni_time_set(1700000000, UNI_TIME_SRC_TM);
    gs_bt_config c = {0, 0x0D};
    kora_gw_bt_config_set(&c);
    ASSERT_EQ(0, kora_gw_bt_init(0x02));
    kora_gw_bt_start_rec r = {0, 30};
    ASSERT_EQ(0, kora_gw_bt_start(&r));
    EXPECT_EQ(1, kora_ble_bt_enable_get());
    fx::set_nw_status(1);
    EXPECT_EQ(0, kora_gw_bt_permit_join(0, 1, 120)); // the LAN alone: nothing opens
    fx::set_nw_status(2);
    ASSERT_EQ(1, kora_gw_bt_permit_join(0, 1, 600));
    set_speed(100); // the beacon phase's 30 s pass in 0.3 s
    std::vector<int32_t> seen = watch([](int32_t st) { return st == BT_JOIN_BE_RUNNING; }, 20000);
    set_speed(1);
    const std::vector<int32_t> want = {BT_JOIN_FP_START, BT_JOIN_FP_STOP,  BT_JOIN_BC_START, BT_JOIN_BC_RUNNING,
                                       BT_JOIN_BC_STOP,  BT_JOIN_BE_START, BT_JOIN_BE_RUNNING};
    // The states in order; a poll may miss one that lasts a single pass.
    size_t k = 0, pos = 0;
    for (int32_t w : want)
        for (size_t i = pos; i < seen.size(); i++)
            if (seen[i] == w) {
                k++;
                pos = i + 1;
                break;
            }
    EXPECT_GE(k, 5u) << "states seen: " << seen.size();
    for (size_t i = 0; i < seen.size(); i++) // nothing out of the window's order
        EXPECT_NE(BT_JOIN_FP_RUNNING, seen[i]);
    EXPECT_EQ(BT_JOIN_BE_RUNNING, seen.back());
    EXPECT_EQ(1, kora_gw_ble_permit_get());
    // Mode 6: beacons only.
    kora_gw_ble_join_mode_set(6);
    kora_gw_bt_permit_join(0, 1, 600);
    seen = watch([](int32_t st) { return st == BT_JOIN_BC_RUNNING; }, 5000);
    EXPECT_EQ(BT_JOIN_BC_RUNNING, seen.back());
    // Permit 0 closes every path.
    kora_gw_bt_permit_join(0, 0, 0);
    EXPECT_EQ(0, kora_gw_beacon_join_permit_get());
    EXPECT_EQ(0, kora_gw_ble_permit_get());
    EXPECT_EQ(BT_JOIN_FP_START, kora_gw_ble_join_stat_get());
    kora_gw_ble_join_mode_set(0);
    // Bluetooth off: the stack goes down, the adapters are disabled; on again: both come back.
    EXPECT_EQ(0, kora_gw_bt_enable_set(0));
    EXPECT_EQ(0, kora_gw_bt_enable_get());
    EXPECT_EQ(0, kora_gw_bt_adapter_enable_get());
    EXPECT_EQ(1000, kora_gw_ble_mgr_step()); // the manager loop is parked
    EXPECT_EQ(0, kora_gw_bt_enable_set(1));
    EXPECT_EQ(1, kora_gw_bt_enable_get());
    EXPECT_EQ(1, kora_gw_bt_adapter_enable_get());
    fx::set_nw_status(0);
}

} // namespace

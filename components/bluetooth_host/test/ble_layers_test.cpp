// The BLE layers above the link: the command queue and its dispatch on a stand-in host loop, the
// host operations against the simulated NCP, and the port's checks and copies.
#include "ble_test_env.h"

#include "bglib.h"
#include "kora_ble_host.h"
#include "kora_ble_host_hooks.h"
#include "kora_ble_mid.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "pkl_host_ble.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string.h>
#include <thread>

namespace {

TEST(Queue, TheThousandAndFirstIsRefused)
{
    core_reset();
    drain_queue();
    for (int i = 0; i < KORA_BLE_QUEUE_LIMIT; i++) {
        ASSERT_EQ(kora_ble_mid_dwn_post_async(BLE_CMD_BROADCAST_FILTER, nullptr, nullptr), 0) << i;
    }
    log_clear();
    EXPECT_EQ(kora_ble_mid_dwn_post_async(BLE_CMD_BROADCAST_FILTER, nullptr, nullptr), -1);
    EXPECT_EQ(log_count("queue max num:1000,out of limit,can not push in."), 1);
    EXPECT_EQ(queued(), 1000u);
    drain_queue();
    EXPECT_EQ(queued(), 0u);
}

int s_released;
void count_release(uint16_t, uint8_t *) { s_released++; }

TEST(Queue, BeforeTheCommandStateSyncRefusedAdvertisingWaitsMtuDropped)
{
    core_reset();
    drain_queue();
    g_get_cmd = 0;
    EXPECT_EQ(kora_ble_silabs_refresh(), KORA_BLE_MID_ERR_NOT_READY);
    EXPECT_EQ(pkl_host_ble_gap_rssi_get(1), KORA_BLE_MID_ERR_NOT_READY);
    s_released = 0;
    kora_ble_gatt_block mtu = {1, 247, 0, 0, nullptr};
    uint8_t p[KORA_BLE_MID_PARAMS] = {0};
    memcpy(p, &mtu, sizeof(mtu));
    EXPECT_EQ(kora_ble_mid_dwn_post_async(BLE_CMD_MTU, p, count_release), 0);
    EXPECT_EQ(s_released, 1); // dropped, its data released
    EXPECT_EQ(queued(), 0u);
    kora_ble_adv_block adv = {4, {0}, 160, 160, 7};
    EXPECT_EQ(pkl_host_ble_gap_adv_start(&adv), 0);
    EXPECT_EQ(queued(), 1u);
    int processed = -1;
    EXPECT_EQ(kora_ble_mid_dwn_dispatch(&processed), 0);
    EXPECT_EQ(processed, -1); // not in the command state: untouched
    EXPECT_EQ(queued(), 1u);
    drain_queue();
}

int32_t echo_handler(kora_ble_mid_msg *m)
{
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kora_ble_mid_dwn_finish(m, 7, data, sizeof(data));
    return 0;
}

TEST(Queue, SyncResultAndDataOnlyWhenTheyFit)
{
    core_reset();
    drain_queue();
    static const KORA_BLE_HOST_CMD_ROW_S rows[] = {{BLE_CMD_MESH_IV_SEQ_GET, echo_handler}};
    KORA_BLE_HOST_EVENTS_S ev = {};
    ev.mesh_cmds = rows;
    ev.mesh_cmd_count = 1;
    kora_ble_host_set_events(&ev);
    HostLoop loop;
    uint8_t big[8] = {0}, small[4] = {9, 9, 9, 9};
    EXPECT_EQ(kora_ble_mid_dwn_post_sync(BLE_CMD_MESH_IV_SEQ_GET, nullptr, big, sizeof(big)), 7);
    EXPECT_EQ(big[7], 8);
    EXPECT_EQ(kora_ble_mid_dwn_post_sync(BLE_CMD_MESH_IV_SEQ_GET, nullptr, small, sizeof(small)), 7);
    EXPECT_EQ(small[0], 9); // longer than the buffer: left untouched
    uint32_t out[2] = {0, 0};
    EXPECT_EQ(kora_ble_silabs_mesh_iv_seq_get(out), 7); // the handler's result passes through
    kora_ble_host_set_events(nullptr);
    log_clear();
    EXPECT_EQ(kora_ble_mid_dwn_post_sync(BLE_CMD_MESH_IV_SEQ_GET, nullptr, nullptr, 0), 0);
    EXPECT_EQ(log_count("unknown cmd:200e"), 1);
}

TEST(Queue, PendingConfigRequestHoldsTheQueueUpToTwoSeconds)
{
    core_reset();
    drain_queue();
    ASSERT_EQ(kora_ble_mid_dwn_post_async(BLE_CMD_BROADCAST_FILTER, nullptr, nullptr), 0);
    if (uni_time_get_posix() < 1000)
        uni_time_set(1767225600, UNI_TIME_SRC_SYNC);
    uint32_t now = uni_time_get_posix();
    struct {
        uint32_t since;
        int processed;
        int pending_after;
    } cases[] = {
        {now + 100, 0, 1}, // in the future: re-stamped with now
        {now - 1, 0, 1},
        {now - 5, 1, 0},
    };
    for (auto &c : cases) {
        g_cfg_pending = 1;
        g_cfg_since = c.since;
        int processed = -1;
        kora_ble_mid_dwn_dispatch(&processed);
        EXPECT_EQ(processed, c.processed) << c.since;
        EXPECT_EQ(g_cfg_pending.load(), c.pending_after) << c.since;
        if (c.since == now + 100) {
            EXPECT_LE(g_cfg_since.load(), now + 1);
        }
    }
    drain_queue();
}

TEST_F(Layers, AdvertisingStartWaitsForTheCommandStateThenRuns)
{
    g_get_cmd = 0;
    kora_ble_adv_block adv = {4, {0}, 160, 200, 7};
    EXPECT_EQ(pkl_host_ble_gap_adv_start(&adv), 0);
    HostLoop loop;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(since("03 0E").empty());
    g_get_cmd = 1;
    ASSERT_TRUE(fx::wait_for([&] { return since("03 14").size() == 1; }, 5000));
    EXPECT_EQ(since("03 0E"), (std::vector<std::string>{"20 0C 03 0E 00 A0 00 00 00 C8 00 00 00 64 00 00",
                                                         "20 03 03 14 00 04 00"}));
}

TEST_F(Layers, AdvertisingTypesByActivationState)
{
    // The gateway's work state as the hooks table gives it to the host.
    static std::atomic<uint8_t> stat{0};
    const KORA_BLE_HOST_HOOKS_S before = core_hooks_extra();
    KORA_BLE_HOST_HOOKS_S gw = before;
    gw.gw_work_stat = [] { return stat.load(); };
    core_hooks_install(&gw);
    struct {
        uint8_t stat, type;
        int rc;
        std::vector<std::string> sent;
    } cases[] = {
        {2, 1, -1, {}},
        {0, 1, 0, {"20 0C 03 0E 00 58 02 00 00 58 02 00 00 00 00 00", "20 03 03 14 00 04 02"}},
        {2, 4, 0, {"20 0C 03 0E 00 20 00 00 00 40 00 00 00 64 00 00", "20 03 03 14 00 04 00"}},
        {0, 3, -1, {}},
    };
    for (auto &c : cases) {
        stat = c.stat;
        kora_ble_adv_block adv = {c.type, {0}, 32, 64, 7};
        size_t before = sim_.received().size();
        EXPECT_EQ(kora_ble_host_adv_start(&adv), c.rc) << (int)c.type;
        std::vector<std::string> all = sim_.received();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.sent) << (int)c.type;
    }
    g_slave = 1;
    kora_ble_adv_block adv = {4, {0}, 32, 64, 7};
    EXPECT_EQ(kora_ble_host_adv_start(&adv), -1);
    EXPECT_EQ(log_count("ble host already in slave mode, do not adv again."), 1);
    core_hooks_install(&before);
}

TEST_F(Layers, OverLongPayloadsAreNotSent)
{
    std::vector<uint8_t> data(253, 0x42);
    size_t before = sim_.received().size();
    EXPECT_EQ(kora_ble_host_value_notify(1, 0x15, data.data(), 253), 0);
    EXPECT_EQ(bglib_rsp_result(), BLE_RESULT_NOT_SENT_TOO_LONG);
    EXPECT_EQ(sim_.received().size(), before);
    EXPECT_EQ(kora_ble_host_value_notify(1, 0x15, data.data(), 252), 0);
    EXPECT_EQ(bglib_rsp_result(), 0);
    EXPECT_EQ(sim_.received().size(), before + 1);
    std::vector<uint8_t> adv(254, 1);
    EXPECT_EQ(kora_ble_host_adv_data_cmd(0, 0, 254, adv.data()), BLE_RESULT_NOT_SENT_TOO_LONG);
    EXPECT_EQ(sim_.received().size(), before + 1);
}

TEST_F(Layers, ConnectPendingFailuresAndTheTable)
{
    kora_ble_addr_rec a = {0, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
    EXPECT_EQ(kora_ble_host_connect(&a, nullptr, nullptr), 0);
    EXPECT_EQ(kora_ble_host_pending_handle(), 1);
    std::vector<std::string> c = since("03 1A");
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c[0], "20 08 03 1A 66 55 44 33 22 11 00 01");
    size_t before = sim_.received().size();
    EXPECT_EQ(kora_ble_host_connect(&a, nullptr, nullptr), 0); // already pending: nothing sent
    EXPECT_EQ(sim_.received().size(), before);
    EXPECT_EQ(kora_ble_host_conn_handle_add(1), 0);
    EXPECT_EQ(kora_ble_host_pending_handle(), 0xFF);
    EXPECT_EQ(kora_ble_host_conn_handle_add(3), 0);
    uint16_t mtu = 1;
    EXPECT_EQ(kora_ble_host_conn_mtu_get(3, &mtu), 0);
    EXPECT_EQ(mtu, 0);
    EXPECT_EQ(kora_ble_host_mtu_event_post(3, 247), 0); // MTU never exchanged: nothing posted
    EXPECT_EQ(kora_ble_host_conn_handle_close(KORA_BLE_CONN_ALL), 0);
    EXPECT_EQ(kora_ble_host_conn_handle_exists(1) + kora_ble_host_conn_handle_exists(3), 0);

    // 0x0182 twice, 0x0101, then 0x0182 three times: only the third in a row asks for a reset.
    for (const char *code : {"0x0182", "0x0182", "0x0101", "0x0182", "0x0182", "0x0182"}) {
        ASSERT_TRUE(sim_.command(std::string("fault result ") + code + " 1 03 1A"));
    }
    std::vector<int> failures;
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(kora_ble_host_connect(&a, nullptr, nullptr), -1);
        failures.push_back(kora_ble_host_connect_failures());
    }
    EXPECT_EQ(failures, (std::vector<int>{1, 2, 0, 1, 2, 0}));
    int resets = 0;
    for (const std::string &s : core_calls())
        resets += s == "reset_request";
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(log_count("connect err:386, reset ncp"), 1);
}

TEST_F(Layers, DisconnectOfAnUnknownHandleOnlyTurnsScansOn)
{
    size_t before = sim_.received().size();
    core_reset();
    EXPECT_EQ(kora_ble_host_disconnect(9, 0x13), 0);
    std::vector<std::string> all = sim_.received();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              std::vector<std::string>{"20 03 14 08 09 00 00"});
    EXPECT_EQ(core_calls(), std::vector<std::string>{"mesh_scan_on"});
}

TEST_F(Layers, DisconnectOfThePeripheralLinkClosesIt)
{
    size_t before = sim_.received().size();
    core_reset();
    g_slave = 1; // the phone connected to the gateway's own service, handle 2
    EXPECT_EQ(kora_ble_host_disconnect(2, 0x13), 0);
    g_slave = 0;
    std::vector<std::string> all = sim_.received();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              (std::vector<std::string>{"20 01 08 04 02", "20 03 14 08 09 00 00"}));
    EXPECT_EQ(log_count("close peripheral handle:2."), 1);
}

TEST_F(Layers, ScanForwardingWaitsForTheMeshStart)
{
    g_net_count = 0xFF;
    size_t before = sim_.received().size();
    EXPECT_EQ(kora_ble_host_scan_control(BLE_SCAN_HOST, 1), 0);
    EXPECT_EQ(log_count("mesh init error, not start scan."), 1);
    EXPECT_EQ(sim_.received().size(), before);
    g_net_count = 1;
    EXPECT_EQ(kora_ble_host_scan_control(BLE_SCAN_HOST | BLE_SCAN_MESH, 0), 0);
    std::vector<std::string> all = sim_.received();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
              std::vector<std::string>{"20 03 14 08 00 00 00"});
    EXPECT_EQ(core_calls(), std::vector<std::string>{"mesh_scan_off"});
    EXPECT_EQ(kora_ble_host_scan_control(0, 1), 0); // no bit: the bits
}

TEST_F(Layers, RefreshRequestsOneResetAfterSixSilentCommands)
{
    ASSERT_TRUE(sim_.command("fault silence 18"));
    set_speed(40);
    for (int i = 0; i < 6; i++)
        kora_ble_host_cmd(0x15, 0x19, nullptr, 0);
    set_speed(1);
    EXPECT_EQ(bglib_fail_count(), 6u);
    // Still silent: the refresh's own commands fail too, and one reset is asked for.
    ASSERT_TRUE(sim_.command("fault silence -1"));
    core_reset();
    set_speed(40);
    EXPECT_EQ(kora_ble_host_scan_refresh(), 0);
    EXPECT_EQ(core_calls(), std::vector<std::string>{"reset_request"});
    EXPECT_EQ(bglib_fail_count(), 0u);
    EXPECT_EQ(kora_ble_host_scan_refresh(), 0);
    set_speed(1);
    EXPECT_EQ(core_calls(), std::vector<std::string>{"reset_request"});
    EXPECT_EQ(bglib_fail_count(), 2u);
}

TEST_F(Layers, PortChecksAndCopies)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    HostLoop loop;
    uint8_t d[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(pkl_host_ble_gatts_value_notify(1, 0x15, d, 0), -2);
    EXPECT_EQ(log_count("Invalid length 0."), 1);
    EXPECT_EQ(pkl_host_ble_gatts_value_notify(1, 0x15, nullptr, 3), -2);
    kora_ble_data_rec adv = {0, nullptr}, rsp = {10, d};
    EXPECT_EQ(pkl_host_ble_gap_adv_rsp_data_set(&adv, &rsp), 0);
    ASSERT_TRUE(fx::wait_for([&] { return !since("03 0C").empty(); }, 5000));
    EXPECT_EQ(since("03 0C"), std::vector<std::string>{"20 0D 03 0C 00 01 0A 01 02 03 04 05 06 07 08 09 0A"});
    // Only the one copy was made and released.
    EXPECT_TRUE(fx::wait_for([] { return log_count("release adv rsp data.") == 1; }, 2000));
    EXPECT_EQ(log_count("Pointer is null,do not free again."), 1);
    pal_log_set_level(LOG_LEVEL_DEBUG);
    uint16_t links = 0;
    EXPECT_EQ(pkl_host_ble_stack_gatt_link(&links), 0);
    EXPECT_EQ(links, 6);
}

} // namespace

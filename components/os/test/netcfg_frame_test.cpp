// Session interfaces of network configuration and the heartbeat queue.
#include "pal_heart_workq.h"
#include "wifi_netcfg_frame.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

TEST(NetcfgFrame, InterfacesAreNullWhileNoSessionRuns)
{
    EXPECT_EQ(nullptr, wifi_netcfg_frame_sniffer_ops_get());
    EXPECT_EQ(nullptr, wifi_netcfg_frame_transporter_ops_get());

    frame_sniffer_if sniffer = {};
    frame_transporter_if transporter = {};
    wifi_netcfg_frame_sniffer_ops_set(&sniffer);
    wifi_netcfg_frame_transporter_ops_set(&transporter);
    EXPECT_EQ(&sniffer, wifi_netcfg_frame_sniffer_ops_get());
    EXPECT_EQ(0, wifi_netcfg_frame_sniffer_ops_get()->sniffer_on);
    EXPECT_EQ(&transporter, wifi_netcfg_frame_transporter_ops_get());
    wifi_netcfg_frame_sniffer_ops_set(nullptr);
    wifi_netcfg_frame_transporter_ops_set(nullptr);
    EXPECT_EQ(nullptr, wifi_netcfg_frame_sniffer_ops_get());
    EXPECT_EQ(nullptr, wifi_netcfg_frame_transporter_ops_get());
}

std::atomic<int> g_beats{0};
std::string g_thread;
void beat(void *)
{
    char name[17] = {0};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    g_thread = name;
    g_beats++;
}

TEST(NetcfgFrame, HeartbeatJobsRunAtTheTailOfTheSystemQueue)
{
    EXPECT_EQ(-2, pal_heart_workq_add(beat, nullptr)); // no queue yet
    ASSERT_EQ(0, pal_heart_workq_init());
    ASSERT_EQ(0, pal_heart_workq_init());
    ASSERT_EQ(0, pal_heart_workq_add(beat, nullptr));
    for (int i = 0; i < 10000 && g_beats.load() == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1, g_beats.load());
    EXPECT_EQ("wq_system", g_thread);
    EXPECT_EQ(-2, pal_heart_workq_add(nullptr, nullptr));
}

} // namespace

// The built master with its Zigbee host on the simulated NCP (tools/ncp_sim) and the local cloud,
// all in the test's own network namespace: joining opened by the cloud, three devices joined,
// interviewed and bound, a cloud command reaching each as its ZCL frame, a change at a device
// coming back as protocol 4, a removal by the cloud, and a restart that keeps the network and the
// bound devices.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>
#include <string>
#include <vector>

namespace {

using mt::text_of;
using mt::wait_for;

using mt::ZooDevice;
const ZooDevice k_devices[] = {
    {"light", "00158d0000000001"},
    {"plug", "00158d0000000003"},
    {"color", "00158d0000000002"},
};

class ZigbeeE2e : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeE2e() : ZigbeeE2eFixture("pctest0000000000zb01", "ZbAuthKey0123456789abcdefABCDEF0") {}
};

TEST_F(ZigbeeE2e, JoinsBindsCommandsReportsRemovesAndKeepsItsDevicesAcrossARestart)
{
    // Pairing restarts the gateway once, with a recorded reboot, to load its schema; it is started
    // again as the board would boot, and its Zigbee services come up once the gateway runs.
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GE(count_in_log("Success, joined net work."), 1u);

    // Joining opened from the cloud for 300 s, a long window; each device joins, is interviewed
    // and bound at the cloud as a Zigbee sub-device (type 3). Under a long window the host holds
    // an announced device back until the trust centre reports its link-key verification (or 20 s
    // passed): each device verified its key, so each is bound within 3 s of its join, as under a
    // short window, and none waited for the time-out.
    join_devices(k_devices, 3, 300, 3000);
    ASSERT_FALSE(HasFatalFailure());
    for (const ZooDevice &d : k_devices)
        EXPECT_EQ(count_in_log(std::string("__transmit_link_key_success, ") + d.eui), 1u) << d.name;
    EXPECT_EQ(count_in_log("LPJ node time out"), 0u);
    cJSON *bind = cloud.parsed_body("kora.device.sub.bind");
    ASSERT_NE(bind, nullptr);
    char *bind_text = cJSON_PrintUnformatted(bind);
    EXPECT_NE(std::string(bind_text).find("\"type\":3"), std::string::npos) << bind_text;
    cJSON_free(bind_text);
    cJSON_Delete(bind);
    // The plug's status reads after the bind: on/off, electrical measurement, metering.
    EXPECT_TRUE(wait_for([&] {
        int seen = 0;
        for (const std::string &f : frames("plug"))
            seen |= (f.find(" 0x0006 ") != std::string::npos) | (f.find(" 0x0b04 ") != std::string::npos) << 1 |
                    (f.find(" 0x0702 ") != std::string::npos) << 2;
        return seen == 7;
    }, 20000));

    // Per device: a change at the device (switched on there) comes back as protocol 4 with its
    // DP; then the cloud's DP 1 true reaches it as On (ZCL 11 <seq> 01) to endpoint 1 of 0x0006.
    for (const ZooDevice &d : k_devices) {
        SCOPED_TRACE(d.name);
        int from = (int)cloud.published_count();
        EXPECT_EQ(ncp(std::string("zoo set ") + d.name + " 1 0x0006 0 1").substr(0, 2), "ok");
        EXPECT_TRUE(wait_for([&] {
            return find_published(4, std::string("\"dps\":{\"1\":true},\"cid\":\"") + d.eui + "\"", from) >= 0;
        }, 10000));
        EXPECT_TRUE(command_reaches(d));
    }

    // Removal by the cloud: the leave reaches the device, which leaves the simulated network, and
    // the gateway unbinds it at the cloud.
    cJSON_Delete(cloud.run(std::string("send 8 '{\"cid\":\"") + k_devices[2].eui + "\"}'"));
    EXPECT_TRUE(wait_for([&] { return device_state(k_devices[2].name, "off"); }, 20000)) << ncp("zoo list");
    EXPECT_TRUE(wait_for([&] { return !bound(k_devices[2].eui); }, 20000));

    // A restart: the stored network resumes (no new formation); the devices stay bound and joined.
    size_t forms = count_in_log("Success, joining net work.");
    size_t leaves = count_in_log("Success, leaving net work.");
    size_t ready = count_in_log("__set_zigbee_channel_init succ");
    // The Zigbee side learns the gateway's activation and cloud session on each start, though it
    // starts beside the cloud and its set-up may end after both came.
    const char *active = "gw status changed to 3", *online = "network status is:1 old_nw_stat:0";
    size_t actives = count_in_log(active), onlines = count_in_log(online);
    kill(pid, SIGINT);
    ASSERT_NE(wait_end(20000), -1);
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    EXPECT_GT(count_in_log(active), actives);
    EXPECT_GT(count_in_log(online), onlines);
    EXPECT_EQ(count_in_log("Success, joining net work."), forms) << "a network was formed again";
    EXPECT_EQ(count_in_log("Success, leaving net work."), leaves) << "the network was left again";
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(k_devices[i].name);
        EXPECT_TRUE(bound(k_devices[i].eui));
        EXPECT_TRUE(device_state(k_devices[i].name, "joined"));
    }
}

} // namespace

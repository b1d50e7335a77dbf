// The built master with its Zigbee host on the simulated NCP and the local cloud, in the test's own
// network namespace, across restarts: a device that leaves on its own is unbound at the cloud; binding
// a product restarts nothing (its schema comes up to date with the bind); after each of three Ctrl-C
// and starts the gateway asks its host for the stored network (0x03) and never has one formed (0x01), and every
// device, 128 generated plugs among them, is still bound and obeys a command without new pairing.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <stdio.h>
#include <string>
#include <vector>

namespace {

using mt::wait_for;
using mt::ZooDevice;

const ZooDevice k_kept[] = {
    {"light", "00158d0000000001"},
    {"plug", "00158d0000000003"},
};
const ZooDevice k_leaving = {"color", "00158d0000000002"};
const int k_series = 128;

// The gateway side asks its host for the network information (0x03), or has a network formed (0x01).
const char k_info_req[] = "host network_info_req_handle";
const char k_create[] = "---------create zigbee network---param print start-------";

class ZigbeeRestart : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeRestart() : ZigbeeE2eFixture("pctest0000000000zb02", "ZbAuthKey0123456789abcdefABCDEF1")
    {
        char n[16], e[17];
        for (int i = 1; i <= k_series; i++) {
            snprintf(n, sizeof n, "plug-%03d", i);
            snprintf(e, sizeof e, "00158d0203%06x", i);
            series_names.push_back(n);
            series_euis.push_back(e);
        }
    }
    std::vector<std::string> series_names, series_euis;

    // How many of the euis the cloud has bound under the gateway.
    size_t bound_count(const std::vector<std::string> &euis) const
    {
        cJSON *st = cloud.run("state");
        cJSON *sub = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()),
                                         "sub_bound");
        size_t n = 0;
        for (const std::string &e : euis)
            n += cJSON_GetObjectItem(sub, e.c_str()) != nullptr;
        cJSON_Delete(st);
        return n;
    }
    // The On of DP 1 true (ZCL 11 <seq> 01 to endpoint 1 of 0x0006) among a device's frames from index from.
    bool got_on(const std::string &name, size_t from) const
    {
        auto fs = frames(name.c_str());
        for (size_t i = from; i < fs.size(); i++)
            if (fs[i].size() == 24 && fs[i].compare(0, 20, "0x0104 0x0006 1/1 11") == 0 && fs[i].compare(22, 2, "01") == 0)
                return true;
        return false;
    }
    // The restarted gateway has its network services running again, from its stored network.
    void expect_resumed(size_t ready, size_t info_reqs, size_t creates)
    {
        ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
        EXPECT_GT(count_in_log(k_info_req), info_reqs) << "the stored network is asked for";
        EXPECT_EQ(count_in_log(k_create), creates) << "a network was formed again";
    }
    // Every kept device and every plug of the series is bound and obeys the cloud's command.
    void expect_devices_obey()
    {
        for (const ZooDevice &d : k_kept) {
            SCOPED_TRACE(d.name);
            EXPECT_TRUE(bound(d.eui));
            EXPECT_TRUE(device_state(d.name, "joined"));
            EXPECT_TRUE(command_reaches(d));
        }
        EXPECT_EQ(bound_count(series_euis), (size_t)k_series);
        std::vector<size_t> before;
        for (const std::string &n : series_names)
            before.push_back(frames(n.c_str()).size());
        for (const std::string &e : series_euis)
            cJSON_Delete(cloud.run("send 5 '{\"cid\":\"" + e + "\",\"dps\":{\"1\":true}}'"));
        for (size_t i = 0; i < series_names.size(); i++) {
            SCOPED_TRACE(series_names[i]);
            EXPECT_TRUE(wait_for([&] { return got_on(series_names[i], before[i]); }, 20000));
        }
    }
};

// How many times the command runner recorded a reboot.
size_t reboots_in(const std::string &commands)
{
    size_t n = 0;
    for (size_t at = commands.find("reboot\n"); at != std::string::npos; at = commands.find("reboot\n", at + 1))
        n++;
    return n;
}

TEST_F(ZigbeeRestart, OwnLeaveUnbindsAndRestartsKeepEveryDeviceBoundAndObeying)
{
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    // Before pairing and at the first start after it, with no device bound yet, a network is formed.
    const size_t creates = count_in_log(k_create);
    EXPECT_GE(creates, 1u);
    const size_t reboots = reboots_in(read("/pc/commands.log"));
    join_devices(k_kept, 2);
    join_devices(&k_leaving, 1);
    ASSERT_FALSE(HasFatalFailure());

    // A device's own leave: it announces it, and the gateway unbinds it at the cloud.
    EXPECT_EQ(ncp(std::string("zoo leave ") + k_leaving.name).substr(0, 2), "ok");
    EXPECT_TRUE(wait_for([&] { return !bound(k_leaving.eui); }, 20000)) << "unbound after its own leave";
    EXPECT_TRUE(device_state(k_leaving.name, "off"));

    // The bind gave each product's schema with its version, so no schema update restarts the
    // gateway for them; a restart resumes the network with the devices bound and obeying.
    {
        SCOPED_TRACE("restart after binding");
        EXPECT_EQ(reboots_in(read("/pc/commands.log")), reboots) << "no reboot for a freshly bound product";
        size_t ready = count_in_log("__set_zigbee_channel_init succ"), reqs = count_in_log(k_info_req);
        kill(pid, SIGINT);
        ASSERT_NE(wait_end(30000), -1);
        start();
        expect_resumed(ready, reqs, creates);
        ASSERT_FALSE(HasFatalFailure());
        for (const ZooDevice &d : k_kept) {
            SCOPED_TRACE(d.name);
            EXPECT_TRUE(bound(d.eui));
            EXPECT_TRUE(command_reaches(d));
        }
    }

    // 128 plugs of the plug's model join, eight more at a time as each step is bound.
    cJSON_Delete(cloud.run("send 200 '{\"type\":1,\"time\":240}'"));
    ASSERT_TRUE(wait_for([&] { return count_in_log("Host receive join open.") >= 1; }, 10000));
    for (int n = 8; n <= k_series; n += 8) {
        SCOPED_TRACE(n);
        ASSERT_EQ(ncp("zoo join plug --count " + std::to_string(n)).substr(0, 2), "ok");
        std::vector<std::string> step(series_euis.begin(), series_euis.begin() + n);
        ASSERT_TRUE(wait_for([&] { return bound_count(step) == (size_t)n; }, 60000)) << bound_count(step);
    }

    // Ctrl-C, twice: each start resumes the stored network, with every device.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("Ctrl-C " + std::to_string(round));
        size_t ready = count_in_log("__set_zigbee_channel_init succ"), reqs = count_in_log(k_info_req);
        kill(pid, SIGINT);
        ASSERT_NE(wait_end(30000), -1);
        start();
        expect_resumed(ready, reqs, creates);
        ASSERT_FALSE(HasFatalFailure());
        expect_devices_obey();
    }
    EXPECT_FALSE(bound(k_leaving.eui)) << "the device that left stays unbound";
}

} // namespace

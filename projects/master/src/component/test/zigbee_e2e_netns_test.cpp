// The built master with its Zigbee host on the simulated NCP (tools/ncp_sim) and the local cloud,
// all in the test's own network namespace: joining opened by the cloud, three devices joined,
// interviewed and bound, a cloud command reaching each as its ZCL frame, a change at a device
// coming back as protocol 4, a removal by the cloud, and a restart that keeps the network and the
// bound devices.
#include "master_cloud_fixture.h"
#include "master_proc.h"
#include "test_fixtures.h"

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

struct ZooDevice {
    const char *name;
    const char *eui; // the sub-device id
};
const ZooDevice k_devices[] = {
    {"light", "00158d0000000001"},
    {"plug", "00158d0000000003"},
    {"color", "00158d0000000002"},
};

class ZigbeeE2e : public mt::MasterCloudFixture {
protected:
    ZigbeeE2e() : MasterCloudFixture("pctest0000000000zb01", "ZbAuthKey0123456789abcdefABCDEF0") {}
    fx::TempDir ncp_state;
    pid_t sim = -1;

    void SetUp() override
    {
        mt::MasterCloudFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        mkdir(at("/dev").c_str(), 0755);
        sim = fork();
        ASSERT_GE(sim, 0);
        if (sim == 0) {
            setsid();
            std::string out = ncp_state.path() + "/ncp.out";
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            std::string py = fx::python(), script = fx::source_dir() + "/tools/ncp_sim/ncp_sim.py";
            std::string link = at("/dev/ttyS1"), log = ncp_state.path() + "/ncp.log";
            execl(py.c_str(), py.c_str(), script.c_str(), "--serve", "--state", ncp_state.path().c_str(), "--link",
                  link.c_str(), "--log", log.c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_TRUE(wait_for([&] { return access(at("/dev/ttyS1").c_str(), F_OK) == 0; }, 10000));
    }
    void TearDown() override
    {
        mt::MasterCloudFixture::TearDown();
        if (sim > 0) {
            kill(-sim, SIGTERM);
            waitpid(sim, nullptr, 0);
        }
    }
    // A command of the simulator's command line; its answer line.
    std::string ncp(const std::string &args) const
    {
        std::string out;
        fx::sh(fx::python() + " '" + fx::source_dir() + "/tools/ncp_sim/ncp' --state '" + ncp_state.path() + "' " +
                   args + " 2>&1",
               &out);
        return out;
    }
    // The frames a device received, as the simulator lists them ("profile cluster src/dst zcl").
    std::vector<std::string> frames(const char *dev) const
    {
        std::string out = ncp(std::string("zoo frames ") + dev);
        std::vector<std::string> v;
        if (out.compare(0, 3, "ok ") != 0)
            return v;
        out = out.substr(3);
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find(" | ", at);
            if (end == std::string::npos)
                end = out.size();
            std::string f = out.substr(at, end - at);
            while (!f.empty() && (f.back() == '\n' || f.back() == ' '))
                f.pop_back();
            v.push_back(f);
            at = end + 3;
        }
        return v;
    }
    // The device's state in the simulator's list ("name:node:eui:state" entries).
    bool device_state(const char *dev, const char *state) const
    {
        std::string l = " " + ncp("zoo list");
        size_t p = l.find(std::string(" ") + dev + ":");
        if (p == std::string::npos)
            return false;
        size_t e = l.find_first_of(" \n", p + 1);
        std::string entry = l.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
        return entry.size() > strlen(state) && entry.compare(entry.size() - strlen(state), strlen(state), state) == 0;
    }
    bool bound(const char *eui) const
    {
        cJSON *st = cloud.run("state");
        cJSON *sub = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()),
                                         "sub_bound");
        bool b = cJSON_GetObjectItem(sub, eui) != nullptr;
        cJSON_Delete(st);
        return b;
    }
    // The cloud's DP 1 true reaches the device as On: ZCL 11 <seq> 01 to endpoint 1 of 0x0006.
    bool command_reaches(const ZooDevice &d) const
    {
        size_t before = frames(d.name).size();
        cJSON_Delete(cloud.run(std::string("send 5 '{\"cid\":\"") + d.eui + "\",\"dps\":{\"1\":true}}'"));
        return wait_for([&] {
            auto fs = frames(d.name);
            for (size_t i = before; i < fs.size(); i++)
                if (fs[i].size() == 24 && fs[i].compare(0, 20, "0x0104 0x0006 1/1 11") == 0 &&
                    fs[i].compare(22, 2, "01") == 0)
                    return true;
            return false;
        }, 10000);
    }
    // The gateway's Zigbee side has its network services running.
    bool zigbee_ready(size_t starts) const { return count_in_log("__set_zigbee_channel_init succ") >= starts; }
};

TEST_F(ZigbeeE2e, JoinsBindsCommandsReportsRemovesAndKeepsItsDevicesAcrossARestart)
{
    bring_online();
    // The gateway restarts once after pairing, with a recorded reboot, to load its schema; it is
    // started again as the board would boot. Its Zigbee services come up once the gateway runs.
    size_t ready = count_in_log("__set_zigbee_channel_init succ");
    int st = wait_end(180000);
    ASSERT_NE(st, -1) << "no reboot after pairing";
    EXPECT_NE(read("/pc/commands.log").find("reboot"), std::string::npos);
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    EXPECT_GE(count_in_log("Success, joined net work."), 1u);

    // Joining opened from the cloud: protocol 200 for Zigbee (type 1).
    cJSON_Delete(cloud.run("send 200 '{\"type\":1,\"time\":120}'"));
    ASSERT_TRUE(wait_for([&] { return count_in_log("Host receive join open.") >= 1; }, 10000));

    // Each device joins, is interviewed and bound at the cloud as a Zigbee sub-device (type 3).
    for (const ZooDevice &d : k_devices) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(ncp(std::string("zoo join ") + d.name).substr(0, 2), "ok");
        EXPECT_TRUE(wait_for([&] { return bound(d.eui); }, 30000)) << read("/tmp/kora.log").size();
    }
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
        int from = (int)cloud.published().size();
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
    ready = count_in_log("__set_zigbee_channel_init succ");
    kill(pid, SIGINT);
    ASSERT_NE(wait_end(20000), -1);
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    EXPECT_EQ(count_in_log("Success, joining net work."), forms) << "a network was formed again";
    EXPECT_EQ(count_in_log("Success, leaving net work."), leaves) << "the network was left again";
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(k_devices[i].name);
        EXPECT_TRUE(bound(k_devices[i].eui));
        EXPECT_TRUE(device_state(k_devices[i].name, "joined"));
    }
}

} // namespace

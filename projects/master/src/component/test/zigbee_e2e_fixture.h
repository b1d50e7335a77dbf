// The built master with its Zigbee host on the simulated NCP (tools/ncp_sim) and the local cloud,
// all in the test's own network namespace: the simulator started on the root's dev/ttyS1 and
// driven through its command line, and checks of its devices' frames and states.
#pragma once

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
#include <utility>
#include <vector>

namespace mt {

struct ZooDevice {
    const char *name;
    const char *eui; // the sub-device id
};

class ZigbeeE2eFixture : public MasterCloudFixture {
protected:
    ZigbeeE2eFixture(std::string gw_uuid, std::string gw_authkey)
        : MasterCloudFixture(std::move(gw_uuid), std::move(gw_authkey))
    {
    }
    fx::TempDir ncp_state;
    std::string sim_dir; // the running simulator's state folder
    pid_t sim = -1;
    // Settings of the simulator's devices (its environment), read in the simulator's process once
    // the gateway is registered at the cloud.
    virtual std::vector<std::pair<std::string, std::string>> sim_environment() const { return {}; }

    void SetUp() override
    {
        MasterCloudFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        mkdir(at("/dev").c_str(), 0755);
        ASSERT_NO_FATAL_FAILURE(start_sim(ncp_state.path()));
    }
    void TearDown() override
    {
        MasterCloudFixture::TearDown();
        stop_sim();
    }
    // The simulator on the root's dev/ttyS1, its network and devices kept in the folder dir (an
    // NCP of another identity where dir's state file holds another "eui64").
    void start_sim(const std::string &dir)
    {
        sim_dir = dir;
        sim = fork();
        ASSERT_GE(sim, 0);
        if (sim == 0) {
            setsid();
            std::string out = dir + "/ncp.out";
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            for (const auto &kv : sim_environment())
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::string py = fx::python(), script = fx::source_dir() + "/tools/ncp_sim/ncp_sim.py";
            std::string link = at("/dev/ttyS1"), log = dir + "/ncp.log";
            execl(py.c_str(), py.c_str(), script.c_str(), "--serve", "--state", dir.c_str(), "--link", link.c_str(),
                  "--log", log.c_str(), (char *)nullptr);
            _exit(127);
        }
        ASSERT_TRUE(wait_for([&] { return access(at("/dev/ttyS1").c_str(), F_OK) == 0; }, 10000));
    }
    // The simulator ended; it writes its state file and takes its line away on the way out.
    void stop_sim()
    {
        if (sim > 0) {
            kill(-sim, SIGTERM);
            waitpid(sim, nullptr, 0);
            sim = -1;
        }
    }
    // A command of the simulator's command line; its answer line.
    std::string ncp(const std::string &args) const
    {
        std::string out;
        fx::sh(fx::python() + " '" + fx::source_dir() + "/tools/ncp_sim/ncp' --state '" + sim_dir + "' " +
                   args + " 2>&1",
               &out);
        return out;
    }
    // The frames a device received, as the simulator's command line lists them, one a line
    // ("profile cluster src/dst zcl"); none for an "error" answer.
    std::vector<std::string> frames(const char *dev) const
    {
        std::string out = ncp(std::string("zoo frames ") + dev);
        std::vector<std::string> v;
        if (out.compare(0, 5, "error") == 0)
            return v;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            if (end > at)
                v.push_back(out.substr(at, end - at));
            at = end + 1;
        }
        return v;
    }
    // The index of the first frame the device received at or after index from that matches the
    // pattern ("x" any digit; spaces in its ZCL bytes, after the profile, cluster and endpoints,
    // ignored); -1 when none does.
    long received_at(const char *dev, size_t from, const std::string &pattern) const
    {
        std::string want;
        int fields = 0;
        for (char c : pattern)
            if (c != ' ' || ++fields <= 3)
                want += c;
        auto fs = frames(dev);
        for (size_t i = from; i < fs.size(); i++) {
            const std::string &f = fs[i];
            if (f.size() != want.size())
                continue;
            bool same = true;
            for (size_t k = 0; k < f.size() && same; k++)
                same = want[k] == 'x' || want[k] == f[k];
            if (same)
                return (long)i;
        }
        return -1;
    }
    bool received(const char *dev, size_t from, const std::string &pattern) const
    {
        return received_at(dev, from, pattern) >= 0;
    }
    std::string frames_text(const char *dev) const
    {
        std::string t;
        for (const std::string &f : frames(dev))
            t += f + "\n";
        return t;
    }
    std::string product_of(const char *eui) const
    {
        cJSON *st = cloud.run("state");
        cJSON *sub = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()),
                                         "sub_bound");
        std::string pk = text_of(cJSON_GetObjectItem(sub, eui), "productKey");
        cJSON_Delete(st);
        return pk;
    }
    // The device's state in the simulator's list ("name:node:eui:state", one a line).
    bool device_state(const char *dev, const char *state) const
    {
        std::string l = "\n" + ncp("zoo list");
        size_t p = l.find(std::string("\n") + dev + ":");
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
    // Paired and online, then restarted as after pairing's recorded reboot, up to its Zigbee
    // network services running.
    void bring_up_zigbee()
    {
        bring_online();
        if (HasFatalFailure())
            return;
        size_t ready = count_in_log("__set_zigbee_channel_init succ");
        ASSERT_NE(wait_end(180000), -1) << "no reboot after pairing";
        EXPECT_NE(read("/pc/commands.log").find("reboot"), std::string::npos);
        start();
        ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    }
    // Joining opened from the cloud (protocol 200, Zigbee), and the devices joined and bound.
    void join_devices(const ZooDevice *devs, size_t n)
    {
        cJSON_Delete(cloud.run("send 200 '{\"type\":1,\"time\":120}' --dev " + dev_id));
        ASSERT_TRUE(wait_for([&] { return count_in_log("Host receive join open.") >= 1; }, 10000));
        for (size_t i = 0; i < n; i++) {
            SCOPED_TRACE(devs[i].name);
            EXPECT_EQ(ncp(std::string("zoo join ") + devs[i].name).substr(0, 2), "ok");
            EXPECT_TRUE(wait_for([&] { return bound(devs[i].eui); }, 30000)) << read("/tmp/kora.log").size();
        }
    }
};

} // namespace mt

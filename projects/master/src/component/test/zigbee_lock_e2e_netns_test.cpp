// The built master with its Zigbee host on the simulated NCP and the local cloud, in the test's own
// network namespace: a self-encrypting lock, a father device and an MCU device join and are
// interviewed into their kinds; the lock finds its own base key and checks the dynamic key of the
// exchange, gets the time, the network status and the DP query; a cloud command reaches it under
// its session key and its answer comes back to the cloud; a child announced by the father is
// bound and confirmed to the father, and is unbound once the father is removed; after a restart
// the lock stays bound and no exchange starts again.
#include "zigbee_e2e_fixture.h"

#include <algorithm>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using mt::wait_for;
using mt::ZooDevice;

const ZooDevice k_lock = {"lock", "00124b0012345678"};
const ZooDevice k_father = {"father", "0011223344556677"};
const ZooDevice k_mcu = {"mcu", "00158d0000000101"};
const char *k_child = "0011223344556677-v-12ab";
const char *k_const = "LkSess01";

class ZigbeeLockE2e : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeLockE2e() : ZigbeeE2eFixture("pctest0000000000zl01", "ZlAuthKey0123456789abcdefABCDEF0") {}

    // The lock's settings of its line and the gateway's keys it checks the dynamic key with.
    std::vector<std::pair<std::string, std::string>> sim_environment() const override
    {
        std::string state;
        fx::read_file(cloud.dir() + "/state.json", &state);
        cJSON *st = cJSON_Parse(state.c_str());
        std::string local_key = mt::text_of(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()),
                                            "localKey");
        cJSON_Delete(st);
        return {{"NCP_SIM_LOCK_CONST", k_const},
                {"NCP_SIM_LOCK_TAIL", "a55a"},
                {"NCP_SIM_GW_AUTHKEY", authkey},
                {"NCP_SIM_GW_LOCAL_KEY", local_key}};
    }
    // The private-cluster commands a device received, in order.
    std::vector<int> private_cmds(const char *dev) const
    {
        std::vector<int> v;
        for (const std::string &f : frames(dev)) {
            if (f.find(" 0xef00 ") == std::string::npos)
                continue;
            size_t sp = f.rfind(' ');
            // Cluster-specific frames only (not the host's default responses).
            if (sp != std::string::npos && f.size() >= sp + 7 && (strtol(f.substr(sp + 1, 2).c_str(), nullptr, 16) & 3) == 1)
                v.push_back((int)strtol(f.substr(sp + 5, 2).c_str(), nullptr, 16));
        }
        return v;
    }
    bool has_private(const char *dev, int cmd, const std::string &payload_after_seq) const
    {
        for (const std::string &f : frames(dev)) {
            size_t sp = f.rfind(' ');
            if (f.find(" 0xef00 ") == std::string::npos || sp == std::string::npos)
                continue;
            std::string zcl = f.substr(sp + 1);
            if (zcl.size() >= 10 && strtol(zcl.substr(4, 2).c_str(), nullptr, 16) == cmd &&
                zcl.substr(10) == payload_after_seq)
                return true;
        }
        return false;
    }
    // A cloud DP command to the lock comes back as its state (the lock echoes it).
    bool lock_command_answered(int value)
    {
        int from = (int)cloud.published_count();
        std::string v = std::to_string(value);
        cJSON_Delete(cloud.run(std::string("send 5 '{\"cid\":\"") + k_lock.eui + "\",\"dps\":{\"2\":" + v + "}}'"));
        return wait_for([&] {
            return find_published(4, std::string("\"2\":") + v, from) >= 0;
        }, 20000);
    }
};

TEST_F(ZigbeeLockE2e, LockFatherAndMcuDeviceJoinExchangeKeysCommandAndCarryChildren)
{
    ASSERT_TRUE(fx::write_file(at("/appconfigs/zigbee_lock.json"),
                               std::string("{\"session_const\":\"") + k_const + "\",\"dyn_key_tail\":\"a55a\"}"));
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    const ZooDevice devs[] = {k_lock, k_father, k_mcu};
    join_devices(devs, 3);
    ASSERT_FALSE(HasFatalFailure());

    // The exchange: base key under the address (the lock derived the same one), random A, the
    // dynamic key the lock checks, then time, network status and the DP query.
    EXPECT_TRUE(wait_for([&] { return ncp("zoo lockstate lock").find("ok session=yes dynamic=ok errors=0") == 0; },
                         30000))
        << ncp("zoo lockstate lock");
    EXPECT_TRUE(wait_for([&] {
        std::vector<int> c = private_cmds("lock");
        auto has = [&](int x) { return std::find(c.begin(), c.end(), x) != c.end(); };
        return c.size() >= 3 && c[0] == 0x21 && c[1] == 0x22 && c[2] == 0x20 && has(0x24) && has(0x25) && has(0x03);
    }, 30000));
    // A cloud command through the lock queue, answered by the lock under its session key.
    EXPECT_TRUE(lock_command_answered(7));

    // A child announced by the father: bound at the cloud and confirmed to the father (0x32, 1).
    EXPECT_EQ("ok", ncp("zoo child father 12ab kidpid01").substr(0, 2));
    EXPECT_TRUE(wait_for([&] { return bound(k_child); }, 30000));
    EXPECT_TRUE(wait_for([&] { return has_private("father", 0x32, "0112ab01"); }, 20000));
    // The father is removed from the cloud; with joining closed, the child's next heartbeat check
    // finds its father gone and unbinds it.
    cJSON_Delete(cloud.run("send 200 '{\"type\":1,\"time\":0}'"));
    cJSON_Delete(cloud.run(std::string("send 8 '{\"cid\":\"") + k_father.eui + "\"}'"));
    EXPECT_TRUE(wait_for([&] { return !bound(k_father.eui); }, 20000));
    EXPECT_TRUE(wait_for([&] { return !bound(k_child); }, 150000)) << count_in_log("trd_dev: clean list");
    EXPECT_TRUE(bound(k_mcu.eui));

    // The line's settings never reach the log.
    EXPECT_EQ(std::string::npos, read("/tmp/kora.log").find(k_const));

    // A restart: the lock stays bound with its stored key, no exchange starts again.
    size_t base_keys = 0;
    for (int c : private_cmds("lock"))
        base_keys += c == 0x21;
    size_t ready = count_in_log("__set_zigbee_channel_init succ");
    kill(pid, SIGINT);
    ASSERT_NE(wait_end(20000), -1);
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000));
    EXPECT_TRUE(bound(k_lock.eui));
    size_t after = 0;
    for (int c : private_cmds("lock"))
        after += c == 0x21;
    EXPECT_EQ(base_keys, after);
}

} // namespace

// The built master against the local cloud (tools/cloud), both in the test's own network
// namespace: a fresh root comes up unactivated with its direct session open; the phone app's
// pairing step activates it and its cloud session comes online, and the panel's settings hear of
// it; "sigQry" is acknowledged and answered; the session survives a broker restart and a restart of
// the master; a protocol-11 reset ends in a recorded reboot, and the restarted master is back in the
// factory path.
#include "master_cloud_fixture.h"
#include "master_proc.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string.h>
#include <string>
#include <vector>

namespace {

using mt::text_of;
using mt::wait_for;

class MasterCloud : public mt::MasterCloudFixture {
protected:
    MasterCloud() : MasterCloudFixture("pctest0000000000e2e1", "E2eAuthKey0123456789abcdefABCDEF") {}
};

TEST_F(MasterCloud, PairsActivatesAnswersSurvivesABrokerRestartAndResetsToTheFactoryPath)
{
    start();
    ASSERT_TRUE(ready()) << read("/master.out");

    // Unactivated: the direct session waits for the pairing token; no device session yet.
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "direct_session"); }, 20000)) << read("/tmp/kora.log");
    EXPECT_FALSE(cloud.device_flag(uuid, "activated"));
    EXPECT_FALSE(cloud.device_flag(uuid, "online"));

    // The phone app's pairing step: activation, the stored record, the session online.
    cJSON_Delete(cloud.run("pair --uuid " + uuid));
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 20000)) << read("/tmp/kora.log");
    EXPECT_TRUE(cloud.device_flag(uuid, "activated"));
    // The direct session closes once activated; it may end just after the device session came up.
    EXPECT_TRUE(wait_for([&] { return !cloud.device_flag(uuid, "direct_session"); }, 20000)) << "closed once activated";
    EXPECT_GE(count_in_log("state change from 2 to 3"), 1u);
    EXPECT_GE(count_in_log("gw_ai write ret:0"), 1u);
    EXPECT_GE(count_in_log("net stat: online"), 1u);
    // The gateway manager started the sub-device manager at start-up and the gateway services,
    // with the sub-devices' activation, once the gateway ran.
    EXPECT_EQ(count_in_log("] gw_subdev_init"), 1u);
    EXPECT_TRUE(wait_for([&] { return count_in_log("] gw_subdev_active") == 1; }, 10000)) << read("/tmp/kora.log");
    EXPECT_EQ(count_in_log("Dont't Upload Sdk Version"), 1u);
    // The panel's settings hear of the activation.
    EXPECT_TRUE(wait_for([&] { return active_item() == "1"; }, 10000)) << active_item();

    // What the gateway sent passes the cloud's checks: the activation body with "options" as an
    // object and no "modules" (no attachments); the metas "pvu" and "lanIp" as objects.
    cJSON *act = cloud.parsed_body("kora.device.active");
    ASSERT_NE(act, nullptr);
    cJSON *opts = cJSON_GetObjectItem(act, "options");
    EXPECT_TRUE(cJSON_IsObject(opts));
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(opts, "sdkFullVer")));
    EXPECT_EQ(cJSON_GetObjectItem(act, "modules"), nullptr);
    cJSON_Delete(act);
    cJSON *pvu = nullptr, *lan = nullptr;
    EXPECT_TRUE(wait_for([&] {
        if (!pvu)
            pvu = cloud.parsed_body("kora.device.meta.save", "pvu", "metas");
        if (!lan)
            lan = cloud.parsed_body("kora.device.meta.save", "lanIp", "metas");
        return pvu && lan;
    }, 20000)) << read("/tmp/kora.log");
    EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(cJSON_GetObjectItem(pvu, "metas"), "pvu")), 1);
    // The wired link's address in the test's namespace.
    const char *ip = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(lan, "metas"), "lanIp"));
    EXPECT_TRUE(ip && std::count(ip, ip + strlen(ip), '.') == 3) << (ip ? ip : "none");
    cJSON_Delete(pvu);
    cJSON_Delete(lan);
    // The stand-in UI program runs once per activation.
    EXPECT_TRUE(wait_for([&] { return ui_programs() == 1; }, 10000)) << ui_programs();

    // "sigQry" with an ackId: the acknowledgement (protocol 26), then the answer (protocol 23).
    cJSON_Delete(cloud.run("send --ack 5 22 '{\"reqType\":\"sigQry\"}'"));
    int ack = -1, answer = -1;
    ASSERT_TRUE(wait_for([&] {
        ack = find_published(26, "\"ackId\":\"5\"");
        answer = ack < 0 ? -1 : find_published(23, "\"reqType\":\"sigQry\"", ack);
        return answer >= 0;
    }, 10000)) << "acknowledged at " << ack;
    EXPECT_GT(answer, ack);

    // A broker restart: the session comes back and the data points are synchronised again.
    size_t syncs = count_in_log("Sync Finish");
    size_t connects = count_log_lines("[mqc_app.cpp:", "] mqtt connect success");
    cJSON_Delete(cloud.run("broker-restart"));
    ASSERT_TRUE(wait_for([&] { return count_log_lines("[mqc_app.cpp:", "] mqtt connect success") > connects; }, 30000));
    EXPECT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 10000));
    EXPECT_TRUE(wait_for([&] { return count_in_log("Sync Finish") > syncs; }, 10000));

    // The daemons: the PSK key and the dynamic configuration fetched and acknowledged; protocol 41
    // sets the summer time at once.
    EXPECT_TRUE(cloud.api_answered("kora.device.uuid.pskkey.get"));
    EXPECT_TRUE(wait_for([&] { return cloud.api_answered("kora.device.dynamic.config.ack"); }, 20000));
    EXPECT_TRUE(cloud.api_answered("kora.device.dynamic.config.get"));
    EXPECT_GE(count_in_log("timezone:+08:00"), 1u);
    cJSON_Delete(cloud.run("send 41 '{\"dstIntervals\":[[1700000000,1710000000]]}'"));
    EXPECT_TRUE(wait_for([&] { return count_in_log("Rev Set Summer Cmd") > 0; }, 10000));

    // A restart of the activated gateway: its stored records bring it online again.
    connects = count_log_lines("[mqc_app.cpp:", "] mqtt connect success");
    kill(pid, SIGINT);
    ASSERT_NE(wait_end(20000), -1) << "the master did not end on SIGINT";
    size_t factory_before = count_in_log("enter reset factory");
    start();
    ASSERT_TRUE(wait_for([&] { return count_log_lines("[mqc_app.cpp:", "] mqtt connect success") > connects; }, 30000))
        << read("/tmp/kora.log");
    EXPECT_EQ(count_in_log("enter reset factory"), factory_before) << "an activated gateway kept its records";
    EXPECT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 10000));

    // Protocol 11: the gateway's own reset (type 3, no cloud call), ending in a recorded reboot.
    cJSON_Delete(cloud.run("send 11 '{\"type\":\"reset_factory\"}'"));
    int st = wait_end(20000);
    ASSERT_NE(st, -1) << "the master still runs";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(read("/pc/commands.log").find("reboot\n"), std::string::npos);
    EXPECT_GE(count_in_log("gw reset called. type:3"), 1u);
    EXPECT_GE(count_in_log("device reset, type: 3"), 1u);
    EXPECT_GE(count_in_log("Will clear home security save data."), 1u);
    EXPECT_EQ(count_in_log("kora.device.reset"), 0u) << "a remote reset makes no cloud call";
    EXPECT_EQ(active_item(), "0");
    // The recorded reboot ended the UI program with the master; nothing was refused.
    EXPECT_EQ(ui_programs(), 0);
    EXPECT_EQ(cloud.refused(), 0u);

    // The board boots again: the factory path, the direct session open once more.
    size_t unactivated = count_in_log("gw_cntl->gw_wsm.stat:0");
    size_t waiting = count_in_log("state change from 0 to 1");
    start();
    ASSERT_TRUE(wait_for([&] { return count_in_log("state change from 0 to 1") > waiting; }, 20000))
        << read("/tmp/kora.log");
    EXPECT_GT(count_in_log("gw_cntl->gw_wsm.stat:0"), unactivated) << "the stored state is not activated";
    EXPECT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "direct_session"); }, 20000));
    EXPECT_FALSE(cloud.device_flag(uuid, "activated"));
}

} // namespace

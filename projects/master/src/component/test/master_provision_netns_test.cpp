// The built master against the local cloud (tools/cloud), both in the test's own network
// namespace, unactivated: a pairing text too short for region and token, handed over by the
// SoftAP phone (tools/softap_phone), is refused and leaves the panel as it was, its SoftAP server
// still announcing itself and its direct session open; the cloud's pairing then activates it.
#include "master_cloud_fixture.h"
#include "master_proc.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using mt::wait_for;

class MasterProvision : public mt::MasterCloudFixture {
protected:
    MasterProvision() : MasterCloudFixture("pctest0000000000prv1", "PrvAuthKey0123456789abcdefABCDEF") {}
    // The SoftAP phone against the server on the loopback address of a PC run.
    std::string softap_phone(const std::string &args)
    {
        std::string out;
        fx::sh(fx::python() + " '" + fx::source_dir() + "/tools/softap_phone/softap_phone.py' --gw 127.0.0.1 " + args +
                   " 2>&1",
               &out);
        return out;
    }
};

TEST_F(MasterProvision, ShortTokenLeavesThePanelPairable)
{
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "direct_session"); }, 20000)) << read("/tmp/kora.log");
    ASSERT_TRUE(wait_for([&] { return count_in_log("Waiting for a remote connection") >= 1; }, 20000))
        << read("/tmp/kora.log");

    softap_phone("--udp --ssid home --pwd x --token AbCd1234");
    ASSERT_TRUE(wait_for([&] { return count_in_log("token text too short") >= 1; }, 10000)) << read("/tmp/kora.log");
    // Nothing was stopped for it: the server still announces itself, the direct session is open.
    std::string info = softap_phone("--info --wait 5");
    cJSON *j = cJSON_Parse(info.c_str());
    EXPECT_EQ(mt::text_of(j, "gwId"), uuid) << info;
    cJSON_Delete(j);
    EXPECT_TRUE(cloud.device_flag(uuid, "direct_session"));
    EXPECT_EQ(count_in_log("stop smt cfg"), 0u);
    EXPECT_EQ(count_in_log("stop config"), 0u);
    EXPECT_EQ(count_in_log("AbCd1234"), 0u);

    // Pairable at once.
    cJSON_Delete(cloud.run("pair --uuid " + uuid));
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 20000)) << read("/tmp/kora.log");
    EXPECT_TRUE(cloud.device_flag(uuid, "activated"));
}

} // namespace

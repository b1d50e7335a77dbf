// The built master's public gateway API against the local cloud (tools/cloud), both in the test's
// own network namespace, once the gateway is paired and online: the cloud's "gwNetStat" over the
// wired link is answered {"reqType":"gwNetStat","connType":0}; the cloud's permit-join command
// reaches the panel's permit callback through "stat.permit" and is answered.
#include "master_cloud_fixture.h"
#include "master_proc.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mt::text_of;
using mt::wait_for;

class MasterPublicApi : public mt::MasterCloudFixture {
protected:
    MasterPublicApi() : MasterCloudFixture("pctest0000000000api1", "ApiAuthKey0123456789abcdefABCDEF") {}
};

TEST_F(MasterPublicApi, AnswersGwNetStatAndTakesThePermitJoinCommand)
{
    bring_online();
    if (HasFatalFailure())
        return;

    cJSON_Delete(cloud.run("send 64 '{\"reqType\":\"gwNetStat\"}'"));
    int at = -1;
    ASSERT_TRUE(wait_for([&] { return (at = find_published(65, "\"reqType\":\"gwNetStat\"")) >= 0; }, 10000))
        << read("/tmp/kora.log");
    EXPECT_GE(find_published(65, "{\"reqType\":\"gwNetStat\",\"connType\":0}"), 0);
    EXPECT_LT(find_published(65, "rssi"), 0) << "no signal strength over the wired link";

    // Zigbee devices (add type 1) for 60 s: through the dispatch's permit join and "stat.permit"
    // to the panel's permit callback, and the cloud gets its answer.
    cJSON_Delete(cloud.run("send 200 '{\"type\":1,\"time\":60}'"));
    EXPECT_TRUE(wait_for([&] { return count_in_log("Tell User To Add Device Type:3 Permit:1 Time:60") == 1; }, 10000))
        << read("/tmp/kora.log");
    EXPECT_TRUE(wait_for([&] { return find_published(201, "\"type\":\"0\"") >= 0; }, 10000));
    EXPECT_TRUE(wait_for(
        [&] {
            return (read("/tmp/kora.log") + read("/master.out")).find("kora_user_iot_permit_join permitt: 1   timeout=60") !=
                   std::string::npos;
        },
        10000));
}

} // namespace

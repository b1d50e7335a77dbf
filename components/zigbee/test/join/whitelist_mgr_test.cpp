// The cloud's whitelist requests: the refusals and their codes, ids to the host and onto the list,
// elements that are not texts skipped, the information request after every accepted request.
#include "kora_gw_host_whitelist.h"
#include "kora_whitelist_mgr.h"
#include "kora_z3_msg.h"
#include "kora_z3_permit.h"
#include "mqc_app.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> g_sent;
int g_info = 0;
int add_send(const char *id, uint32_t t)
{
    g_sent.push_back(std::string(id) + "/" + std::to_string(t));
    return 0;
}
int info_req(void) { return ++g_info; }

TEST(WhitelistMgr, JoinRequests)
{
    kora_whitelist_mgr_init(add_send, info_req);
    struct {
        const char *what;
        const char *json;
        int rc;
        std::vector<std::string> sent;
        int infos;
    } cases[] = {
        {"two ids", R"({"timeout":60,"cids":["00124b0000000a01","00124B0000000A01"]})", 0,
         {"00124b0000000a01/60", "00124B0000000A01/60"}, 1},
        {"empty cids", R"({"timeout":60,"cids":[]})", 0, {}, 1},
        {"timeout as text", R"({"timeout":"60","cids":["00124b0000000a02"]})", -8, {}, 0},
        {"cids not an array", R"({"timeout":60,"cids":"00124b0000000a02"})", -8, {}, 0},
        {"a number among the ids", R"({"timeout":30,"cids":[5,"00124b0000000a03",null]})", 0,
         {"00124b0000000a03/30"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_sent.clear();
        g_info = 0;
        cJSON *j = cJSON_Parse(c.json);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(kora_whitelist_mgr_join_req(j), c.rc);
        cJSON_Delete(j);
        EXPECT_EQ(g_sent, c.sent);
        EXPECT_EQ(g_info, c.infos);
    }
    EXPECT_EQ(kora_whitelist_mgr_check("00124b0000000a01"), 1);
    EXPECT_EQ(kora_whitelist_mgr_check("00124B0000000A01"), 1);
    EXPECT_EQ(kora_whitelist_mgr_check("00124b0000000a02"), 0);
    EXPECT_EQ(kora_whitelist_mgr_check("00124b0000000a03"), 1);

    kora_whitelist_mgr_init(nullptr, info_req);
    cJSON *j = cJSON_Parse(R"({"timeout":60,"cids":["00124b0000000a04"]})");
    EXPECT_EQ(kora_whitelist_mgr_join_req(j), -1);
    cJSON_Delete(j);
    EXPECT_EQ(kora_whitelist_mgr_check("00124b0000000a04"), 0);
    EXPECT_EQ(kora_whitelist_mgr_net_info_rpt(nullptr), -2);
}

// The core's start registers both cloud requests and the receiver of the network information.
TEST(WhitelistMgr, RegisteredAtTheCoresStart)
{
    mqc_app_unreg_ext_proto("zigbee_join_whitelist");
    mqc_app_unreg_ext_proto("zigbee_network_info");
    kora_z3_msg_set_handler(HOST_MSG_NETWORK_EXPAN_INFO, nullptr);
    kora_z3_permit_services_reg();
    auto other = [](cJSON *) { return 0; };
    EXPECT_EQ(mqc_app_reg_ext_proto("zigbee_join_whitelist", other), -4) << "already registered";
    EXPECT_EQ(mqc_app_reg_ext_proto("zigbee_network_info", other), -4);
    cJSON *req = cJSON_Parse(R"({"protocol":64,"data":{"reqType":"zigbee_network_info"}})");
    EXPECT_EQ(mqc_app_ext_proto_dispatch(req), 0);
    cJSON_Delete(req);
    Z3_MSG_HANDLER h = kora_z3_msg_get_handler(HOST_MSG_NETWORK_EXPAN_INFO);
    ASSERT_NE(h, nullptr);
    const uint8_t short_rec[10] = {0};
    h(short_rec, sizeof(short_rec)); // too short for the record: ignored
    mqc_app_unreg_ext_proto("zigbee_join_whitelist");
    mqc_app_unreg_ext_proto("zigbee_network_info");
}

} // namespace

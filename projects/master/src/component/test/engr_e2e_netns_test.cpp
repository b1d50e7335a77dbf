// The installer's engineering period on the built master, with its Zigbee host on the simulated
// NCP (tools/ncp_sim), the installer's tool (tools/lan_peer/engr_dp_tool.py) and the local cloud,
// all in the test's own network namespace: ten key presses into engineering mode; the tool's user
// bind activates the gateway locally, the plug joins while the tool has joining open and is bound
// from the tool's product list (a light whose product the list lacks stays unbound), a DP command
// from the tool reaches the plug and its report comes back; the tool's cloud configuration ends
// the period; ten presses back to normal mode convert the records (the light's deleted), and once the gateway is paired and the plug bound at the cloud the configuration is
// uploaded once and the engineer folder removed.
#include "zigbee_e2e_fixture.h"

#include "kora_ws_db_kv.h"
#include "line_peer.h"
#include "pkl_root.h"
#include "ws_db_gw.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

using mt::text_of;
using mt::wait_for;

const char *const kPlug = "00158d0000000003";
const char *const kLight = "00158d0000000001";     // a product the tool's list does not name
const char *const kPlugPid = "sikoplug";           // the plug's product id in its manufacturer name
const char *const kGwEngrPid = "qxpanelengr00001"; // the PC configuration's "pid_engr"
const char *const kLocalKey = "e1c0ffee5eed4a11";  // the engineering local key of the settings
const char *const kStore = "/customer/kora/";
const char *const kEngr = "/customer/kora/engineer/";

// What a stored key-value folder holds of the engineering period.
struct StoreView {
    int wsm_stat = -1;
    std::string engineer_stat = "<none>";
};

class EngineeringE2e : public mt::ZigbeeE2eFixture {
protected:
    EngineeringE2e() : ZigbeeE2eFixture("pctest0000000000eg01", "EgAuthKey0123456789abcdefABCDEF0") {}

    void SetUp() override
    {
        ZigbeeE2eFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The engineering local key the tool shares with the gateway, beside the endpoints.
        edit_settings([](cJSON *cfg) { cJSON_AddStringToObject(cfg, "engr_local_key", kLocalKey); });
    }
    // Ten presses switch the work mode; the master ends and is started again as the board would.
    void switch_mode()
    {
        for (int i = 0; i < 10; i++) {
            key(1);
            key(0);
        }
        ASSERT_NE(wait_end(20000), -1) << "ten presses did not end the master";
    }
    // The key-value store of a folder as the master left it: the files copied while the master
    // stands still (every write of the store keeps them whole), then opened here.
    StoreView store_view(const std::string &folder)
    {
        namespace fs = std::filesystem;
        std::string snap = "/snap/";
        std::error_code ec;
        fs::remove_all(at(snap), ec);
        fs::create_directories(at(snap));
        if (pid > 0)
            kill(-pid, SIGSTOP);
        for (const char *f : {"kora_user.db", "kora_user.db_bak", "kora_enckey.db", "kora_user.db_jnl",
                              "kora_user.db_jnl2"})
            fs::copy_file(at(folder + f), at(snap + f), ec);
        if (pid > 0)
            kill(-pid, SIGCONT);
        StoreView v;
        pkl_root_set(root.path().c_str());
        if (ws_db_init(snap.c_str(), nullptr) == 0) {
            GW_WORK_STAT_MAG_S wsm = {};
            if (wd_gw_wsm_read(&wsm) == 0)
                v.wsm_stat = wsm.stat;
            uint8_t *val = nullptr;
            uint32_t n = 0;
            if (wd_common_read("engineer_stat", &val, &n) == 0) {
                v.engineer_stat = std::string((const char *)val, n);
                wd_common_free(val);
            }
            ws_db_uninit();
        }
        pkl_root_set("");
        return v;
    }
    // The engineering agent listens for the tool.
    static bool agent_listens()
    {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(6668);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = connect(s, (sockaddr *)&a, sizeof a) == 0;
        close(s);
        return ok;
    }
    // An On frame (ZCL 11 <seq> 01 to endpoint 1 of 0x0006) among the plug's frames after index from.
    bool on_frame_after(size_t from) const
    {
        auto fs = frames("plug");
        for (size_t i = from; i < fs.size(); i++)
            if (fs[i].size() == 24 && fs[i].compare(0, 20, "0x0104 0x0006 1/1 11") == 0 &&
                fs[i].compare(22, 2, "01") == 0)
                return true;
        return false;
    }
    std::vector<std::string> uploads() const
    {
        std::vector<std::string> got;
        cJSON *st = cloud.run("state");
        cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()),
                                          "construction_configs");
        for (cJSON *c = list ? list->child : nullptr; c; c = c->next) {
            char *t = cJSON_IsString(c) ? nullptr : cJSON_PrintUnformatted(c);
            got.push_back(t ? t : (c->valuestring ? c->valuestring : ""));
            cJSON_free(t);
        }
        cJSON_Delete(st);
        return got;
    }
};

// The JSON text printed without blanks and without the request's own time member "t", for
// comparing what was sent with what arrived.
std::string canonical(const std::string &text)
{
    cJSON *t = cJSON_Parse(text.c_str());
    cJSON_DeleteItemFromObject(t, "t");
    char *p = t ? cJSON_PrintUnformatted(t) : nullptr;
    std::string s = p ? p : "<not JSON: " + text + ">";
    cJSON_free(p);
    cJSON_Delete(t);
    return s;
}

TEST_F(EngineeringE2e, ToolSetsThePlugUpAndTheNormalStartUploadsItsConfiguration)
{
    // A fresh panel in normal mode: ten presses into engineering mode.
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_NO_FATAL_FAILURE(switch_mode());

    // Engineering mode: the store and the installer's files in the engineer folder.
    size_t zigbee_starts = count_in_log("__set_zigbee_channel_init succ");
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_TRUE(wait_for(agent_listens, 20000)) << read("/tmp/kora.log").size();
    // The README's direct query of the agent, which answers on loopback though it broadcasts
    // from no 127. address.
    std::string query;
    EXPECT_EQ(0, fx::sh(fx::python() + " '" + fx::source_dir() + "/tools/lan_peer/lan_peer.py' engr-query 127.0.0.1",
                        &query))
        << query;
    EXPECT_NE(query.find("\"answer\": \"heartbeat\""), std::string::npos) << query;
    size_t frames_before = 0;
    fx::LinePeer tool;
    auto results = tool.run(
        {fx::python(), fx::source_dir() + "/tools/lan_peer/engr_dp_tool.py", "system", "--host", "127.0.0.1",
         "--local-key", kLocalKey, "--gw-pid", kGwEngrPid, "--cid", kPlug, "--pid", kPlugPid},
        [&](const std::string &req, std::string *ans) {
            if (req == "ACTIVE") {
                StoreView v = store_view(kEngr);
                *ans = std::to_string(v.wsm_stat) + " " + (v.engineer_stat == "<none>" ? "absent" : "present");
            } else if (req == "ZIGBEE") {
                *ans = wait_for([&] { return zigbee_ready(zigbee_starts + 1); }, 60000) ? "1" : "0";
            } else if (req == "JOIN") {
                frames_before = frames("plug").size();
                *ans = ncp("zoo join plug");
                while (!ans->empty() && (ans->back() == '\n' || ans->back() == ' '))
                    ans->pop_back();
            } else if (req == "JOIN_OTHER") {
                // Joined, its product not found in the list at each of the bind's three tries.
                ncp("zoo join light");
                *ans = wait_for([&] { return count_in_log("dev bind err:-6") >= 3; }, 30000) ? "1" : "0";
            } else if (req == "ON_FRAME") {
                *ans = wait_for([&] { return on_frame_after(frames_before); }, 10000) ? "1" : "0";
            } else {
                return false;
            }
            return true;
        });
    fx::expect_passed(results, {"user_bind_answered_under_the_local_key", "gateway_activated_locally",
                                "zigbee_network_up", "joining_opened", "plug_bound_as_lan_243",
                                "other_device_left_unbound", "no_bind_notice_for_it", "dp_command_accepted",
                                "on_frame_at_the_device", "device_report_as_lan_8", "same_command_accepted",
                                "unchanged_value_answered_as_query", "report_numbers_follow",
                                "cloud_config_delivered"});
    std::string cfg;
    ASSERT_TRUE(fx::read_file(at(std::string(kEngr) + "cloud.config"), &cfg));
    ASSERT_NO_FATAL_FAILURE(switch_mode());
    StoreView engr = store_view(kEngr);
    EXPECT_EQ(engr.wsm_stat, 2);
    EXPECT_EQ(engr.engineer_stat, std::string("1\0", 2));
    // The end of the period carried the store into the storage folder for the normal start.
    EXPECT_EQ(store_view(kStore).engineer_stat, std::string("1\0", 2));

    // Normal mode: the records converted at start, then paired (its recorded reboot restarts it)
    // and the plug bound at the cloud; the configuration goes up once and the folder goes.
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_TRUE(wait_for([&] { return count_in_log("engineer sync success") >= 1; }, 20000));
    // The unbound light's record deleted, the bound plug's kept (made unbound for the cloud's bind).
    EXPECT_EQ(count_in_log(std::string("ddi delete ") + kLight + " success"), 1u);
    EXPECT_EQ(count_in_log(std::string("ddi delete ") + kPlug + " success"), 0u);
    EXPECT_EQ(store_view(kStore).engineer_stat, std::string("2\0", 2));
    EXPECT_TRUE(uploads().empty());
    ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "direct_session"); }, 20000)) << read("/tmp/kora.log");
    cJSON_Delete(cloud.run("pair --uuid " + uuid));
    // Pairing ends in a recorded reboot once the schema is loaded; the upload may come before it
    // or after the next start.
    auto finished = [&] { return !exists(kEngr) && !uploads().empty(); };
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return finished() || waitpid(pid, &status, WNOHANG) == pid; }, 180000));
    if (!finished()) {
        pid = -1;
        EXPECT_NE(read("/pc/commands.log").find("reboot"), std::string::npos);
        start();
        ASSERT_TRUE(wait_for(finished, 60000)) << read("/tmp/kora.log").size();
    }
    EXPECT_TRUE(bound(kPlug));
    EXPECT_FALSE(bound(kLight));
    std::vector<std::string> got = uploads();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(canonical(got[0]), canonical(cfg));
    // The upload waited for the plug's bind at the cloud.
    int at = 0, bind_at = -1, upload_at = -1;
    cloud.for_each_record([&](cJSON *r) {
        std::string api = text_of(r, "api");
        if (text_of(r, "kind") == "api" && text_of(r, "check") == "ok") {
            if (api == "kora.device.sub.bind" && bind_at < 0)
                bind_at = at;
            if (api == "kora.device.construction.config.upload" && upload_at < 0)
                upload_at = at;
        }
        at++;
        return false;
    });
    EXPECT_GE(bind_at, 0);
    EXPECT_GT(upload_at, bind_at);
    // "3" once uploaded; a later check that finds the folder gone deletes the item.
    std::string st = store_view(kStore).engineer_stat;
    EXPECT_TRUE(st == std::string("3\0", 2) || (st == "<none>" && count_in_log("engr stat 3") > 0)) << st;
    EXPECT_EQ(count_in_log("engineer upload cloud config success"), 1u);
}

} // namespace

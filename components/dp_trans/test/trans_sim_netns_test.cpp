// A device the Zigbee core's own tables do not know, driven by its translation file over the
// simulated NCP: the engine started on a temporary folder, the Zigbee service on tools/ncp_sim
// (the zoo's "trdimmer", "SimTrans" / "tr-dimmer"), the local cloud (tools/cloud) answering the
// product id and the file, the registry's bind through its cloud double. The join asks the cloud
// for the product id once and keeps it; the bind fetches and stores the file, after which the
// device gets the file's reads, writes and reporting configuration, in the core's order.
#include "../../zigbee/test/zigbee_sim_fixture.h"

#include "../../subdev/test/subdev_cloud_double.h" // the registry's cloud double

#include "dp_trans_cloud.h"
#include "dp_trans_util.h"

#include "dp_eng_pid_table.h"
#include "dp_eng_rcd_key.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_mana.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_matter_eng_inf.h"
#include "kora_z3_hooks.h"
#include "nw_status_fixture.h"
#include "rcd_db.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"

#include <algorithm>

namespace {

using namespace zsim;

const char *kDim = "00158d0000000021"; // the zoo's trdimmer, node 0x1021
const char *kPid = "simtransdimmer01";
const char *kSid = "sidtransdimmer01";

int on_bind(const char *id, int result)
{
    if (result == 0)
        kora_z3_bind_success_inform(id);
    return 0;
}

// ZCL frames the NCP sent to the dimmer (profile-wide commands): "cluster cmd : payload hex".
std::vector<std::string> to_dimmer(const SimNcp &sim)
{
    std::vector<std::string> v;
    for (const std::string &l : sim.lines("sendUnicast type 0 dest 0x1021 profile 0x0104 cluster 0x")) {
        size_t c = l.find("cluster 0x"), m = l.find(" msg ");
        if (c == std::string::npos || m == std::string::npos)
            continue;
        std::string h;
        for (char ch : l.substr(m + 5))
            if (isxdigit((unsigned char)ch))
                h += (char)toupper((unsigned char)ch);
        if (h.size() < 6 || (std::stoi(h.substr(0, 2), nullptr, 16) & 0x07) != 0)
            continue; // cluster-specific or manufacturer frames are not the tables'
        std::string p;
        for (size_t i = 6; i + 1 < h.size(); i += 2)
            p += (p.empty() ? "" : " ") + h.substr(i, 2);
        v.push_back(l.substr(c + 8, 6) + " " + h.substr(4, 2) + " : " + p);
    }
    return v;
}

// The dimmer's profile-wide answers on one cluster: "cmd : payload hex".
std::vector<std::string> from_dimmer(const SimNcp &sim, const std::string &cluster)
{
    std::vector<std::string> v;
    const std::string key = "zoo trdimmer sends profile 0x0104 cluster " + cluster + " ep ";
    for (const std::string &l : sim.lines(key)) {
        size_t at = l.find(key), m = l.find(' ', at + key.size());
        if (m == std::string::npos)
            continue;
        std::string h;
        for (char ch : l.substr(m + 1))
            if (isxdigit((unsigned char)ch))
                h += (char)toupper((unsigned char)ch);
        if (h.size() < 6 || (std::stoi(h.substr(0, 2), nullptr, 16) & 0x07) != 0)
            continue;
        std::string p;
        for (size_t i = 6; i + 1 < h.size(); i += 2)
            p += (p.empty() ? "" : " ") + h.substr(i, 2);
        v.push_back(h.substr(4, 2) + " : " + p);
    }
    return v;
}

class TransOnSim : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static inline SimNcp *sim = nullptr;
    static inline htt::LocalCloud *cloud = nullptr;
    static inline int start_rc = 1000;
    static inline uintptr_t tid = 0;

    static void SetUpTestSuite()
    {
        root = prepare_root();
        dpt::LogCapture::start();
        cloud = dpt::start_cloud(*root, "uuidtranssim0001", "AuthKeyTransSimTest0123456789abc");
        ASSERT_NE(nullptr, cloud);
        // The cloud: the product id of the maker's model and the product's translation file, whose
        // tables read two attributes, write one and configure two reports.
        cJSON *f = dpt::fixture_json("full.json");
        cJSON_ReplaceItemInObject(
            f, "ProData",
            cJSON_CreateString(R"({"EPs":[{"EPID":1,"GIndx":0,"DPIDs":[{"ID":1},{"ID":2}]}],)"
                               R"("RTable":[{"CID":8,"EPID":1,"Num":2,"AIDs":[0,16384]}],)"
                               R"("WTable":[{"CID":8,"EPID":1,"AID":17,"AType":32,"Val":"FE"}],)"
                               R"("CTable":[{"EPID":1,"CID":8,"AID":0,"Min":1,"Max":300,"Type":33,"Val":"0A00"},)"
                               R"({"EPID":1,"CID":6,"AID":0,"Min":0,"Max":600,"Type":16,"Val":""}]})"));
        std::string text = dpt::print(f), hex;
        cJSON_Delete(f);
        char b[3];
        for (unsigned char c : text) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        const std::string name = file_name();
        ASSERT_TRUE(cloud->set(R"({"pids":{"SimTrans_tr-dimmer":")" + std::string(kPid) + R"("},"files":{")" + name +
                               R"(":{"hex":")" + hex + R"("}},"dp_files":{")" + kDim + R"(":{"file":")" + name +
                               R"(","version":"1.0"}}})"));

        sdt::CloudDouble::get().install();
        static gw_infra_cbs cbs = {};
        cbs.dev_bind = on_bind;
        gw_base_reg_infra_cbs(&cbs);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_subdev_init());
        ASSERT_EQ(0, kora_iot_sys_mag_hb_init([](const char *) { return 0; }, 1000));
        // The engine with Zigbee: its hooks are in the core before any device joins.
        ASSERT_EQ(0, dp_engine_start("/data/trans", 10, 1, 0));
        ASSERT_TRUE(wait_until([] { return dp_engine_status_get() == 1; }, 10000));
        sim = new SimNcp();
        ASSERT_TRUE(sim->start(root->at("/dev/ttyS1")));
        g_answer_wait_ms = 5000;
        zb_host_cfg c = thread_mode_cfg();
        start_rc = kora_zigbee_srv_init(&c, &tid);
        kora_z3_msg_set_pause_for_test(start_pause_hook);
        if (start_rc == 0)
            start_rc = kora_zigbee_srv_start();
    }
    static void TearDownTestSuite()
    {
        kora_gw_host_stop_for_test();
        delete sim;
        sim = nullptr;
        gw_infra_cbs none = {};
        gw_base_reg_infra_cbs(&none);
        subdev_http_set_gw_post(nullptr);
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override { ASSERT_EQ(0, start_rc) << "the service did not start"; }

    static std::string file_name() { return std::string(kPid) + "_" + kSid + "_1.0.Z"; }
    // The network start's pauses return once the NCP's answer moved the state on (bounded).
    static void start_pause_hook(uint32_t ms)
    {
        pause_hook(ms);
        const uint32_t st = kora_z3_get_status();
        if ((ms == 100 && st == 3) || (ms == 200 && st == 5))
            wait_until([st] { return kora_z3_get_status() != st; }, 5000);
    }
};

TEST_F(TransOnSim, UnknownDeviceGetsItsPidOnceThenTheFilesTablesAfterTheBind)
{
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    size_t permits = sim->count("permit joining");
    EXPECT_EQ(1, cbs->permit_join(0, 1, 120));
    ASSERT_TRUE(sim->wait_count("permit joining", permits));
    sdt::CloudDouble::get().answer(SUBDEV_API_BIND, 0, std::string(R"({"schemaId":")") + kSid +
                                                           R"(","schema":"[]","devId":"v1"})");
    ASSERT_TRUE(wait_until([&] { return sim->cmd("zoo join trdimmer") == "ok"; }, 10000)) << "the network never opened";
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kDim) != nullptr; }, 30000)) << "not interviewed";
    subdev_dev_if *dev = kora_iot_get_dev_if(kDim);
    EXPECT_STREQ(kPid, dev->pk) << "the product id the cloud gave for the maker's model";

    // The product id was asked once and is kept under the MD5 key of "<manu>_<model>".
    std::vector<std::string> asked = dpt::api_bodies(*cloud, "kora.device.manufacturer.pid.get");
    EXPECT_EQ((std::vector<std::string>{R"({"key":"SimTrans_tr-dimmer"})"}), asked);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    char rk[32];
    ASSERT_EQ(0, dp_eng_pid_rcd_key("SimTrans_tr-dimmer", rk));
    EXPECT_STREQ("8D77C59C0078B21DDD60F085C8A12BA", rk);
    ASSERT_EQ(0, rcd_entry_kv_read(DP_ENG_PID_TABLE_NAME, rk, &data, &len));
    EXPECT_EQ(82u, len);
    EXPECT_STREQ("SimTrans_tr-dimmer", (const char *)data);
    EXPECT_STREQ(kPid, (const char *)data + 65);
    pal_free(data);

    // The registry binds once it has the cloud's device list; the confirmation binds the file.
    sdt::CloudDouble::get().answer(SUBDEV_API_LIST, 0, std::string("{\"nodes\":[\"") + kDim + "\"]}");
    subdev_list_sync_run();
    const std::string key = std::string(kPid) + "_" + kSid + "_3";
    ASSERT_TRUE(wait_until([&] { return kora_dp_eng_file_exist(key.c_str()) == 1; }, 30000)) << "no file bound";
    char ver[TRANS_FILE_VER_LEN] = {0};
    ASSERT_EQ(0, gw_matter_trans_file_ver_get(key.c_str(), ver));
    EXPECT_STREQ("1.0", ver);
    EXPECT_EQ(0, access(root->at("/data/trans/" + file_name()).c_str(), F_OK));
    EXPECT_EQ(1u, dpt::api_bodies(*cloud, "kora.device.file.pk.get", "\"type\":3").size());

    // Read table (slot 11), write table (slot 10), reporting (slot 12), as the simulator got them:
    // reads of 0x0000 and 0x4000; 0x0011 written 0xFE as uint8; 0x0000 reported as uint16 (the
    // type the file gives) with a change of 10, the on/off attribute as a boolean without one.
    const std::vector<std::string> want = {
        "0x0008 00 : 00 00 00 40",
        "0x0008 02 : 11 00 20 FE",
        "0x0008 06 : 00 00 00 21 01 00 2C 01 0A 00",
        "0x0006 06 : 00 00 00 10 00 00 58 02",
    };
    ASSERT_TRUE(wait_until([&] {
        std::vector<std::string> got = to_dimmer(*sim);
        return std::count(got.begin(), got.end(), want.back()) > 0;
    }, 10000)) << "no reporting configuration reached the device";
    std::vector<std::string> got = to_dimmer(*sim);
    size_t at = 0;
    for (const std::string &w : want) {
        auto it = std::find(got.begin() + (long)at, got.end(), w);
        ASSERT_NE(got.end(), it) << w << " missing or out of order";
        EXPECT_EQ(1, std::count(got.begin(), got.end(), w)) << w;
        at = (size_t)(it - got.begin()) + 1;
    }
    // The device took the write and the level's reporting configuration: its answers carry
    // success (the on/off one answers the core's own configuration too).
    EXPECT_TRUE(wait_until([&] {
        std::vector<std::string> a = from_dimmer(*sim, "0x0008"), o = from_dimmer(*sim, "0x0006");
        return std::count(a.begin(), a.end(), "04 : 00") == 1 && std::count(a.begin(), a.end(), "07 : 00") == 1 &&
               std::count(o.begin(), o.end(), "07 : 00") >= 1;
    }, 5000)) << ::testing::PrintToString(sim->lines("zoo trdimmer sends"));

    // Asked again (as a later join of the model asks the core's operator), the product id comes
    // from the table: the cloud was asked once in all.
    EXPECT_EQ(1, dpt::LogCapture::count("pid operator join, pid:simtransdimmer01"));
    Z3_PID_OPERATURE op = kora_z3_lua_mgr_get_pid_operature();
    ASSERT_NE(nullptr, op);
    char pid[17] = {0};
    ASSERT_EQ(0, op("SimTrans", "tr-dimmer", pid, sizeof pid));
    EXPECT_STREQ(kPid, pid);
    EXPECT_EQ(1u, dpt::api_bodies(*cloud, "kora.device.manufacturer.pid.get").size());
}

} // namespace

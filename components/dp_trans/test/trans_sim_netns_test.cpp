// A device the Zigbee core's own tables do not know, driven by its translation file over the
// simulated NCP: the engine started on a temporary folder, the Zigbee service on tools/ncp_sim
// (the zoo's "trdimmer", "SimTrans" / "tr-dimmer"), the local cloud (tools/cloud) answering the
// product id and the file, the registry's bind through its cloud double. The join asks the cloud
// for the product id once and keeps it; the bind fetches and stores the file, after which the
// device gets the file's reads, writes and reporting configuration, in the core's order.
#include "../../zigbee/test/zigbee_sim_fixture.h"

#include "dp_trans_cloud.h"
#include "dp_trans_util.h"

#include "dp_eng_pid_table.h"
#include "dp_eng_rcd_key.h"
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_mana.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_matter_eng_inf.h"
#include "kora_z3_hooks.h"
#include "rcd_db.h"
#include "subdev_bind.h"
#include "subdev_sdk_api.h"

#include <algorithm>

namespace {

using namespace zsim;

const char *kDim = "00158d0000000021"; // the zoo's trdimmer, node 0x1021
const char *kPid = "simtransdimmer01";
const char *kSid = "sidtransdimmer01";

// A profile-wide ZCL frame of a simulator log line, from its hex bytes at `at`: "CMD : payload"
// (false for a cluster-specific or manufacturer frame).
bool zcl_text(const std::string &line, size_t at, std::string *out)
{
    std::string h;
    for (char ch : line.substr(at))
        if (isxdigit((unsigned char)ch))
            h += (char)toupper((unsigned char)ch);
    if (h.size() < 6 || (std::stoi(h.substr(0, 2), nullptr, 16) & 0x07) != 0)
        return false;
    *out = h.substr(4, 2) + " :";
    for (size_t i = 6; i + 1 < h.size(); i += 2)
        *out += " " + h.substr(i, 2);
    return true;
}

// ZCL frames the NCP sent to the dimmer: "cluster cmd : payload hex".
std::vector<std::string> to_dimmer(const SimNcp &sim)
{
    std::vector<std::string> v;
    std::string t;
    for (const std::string &l : sim.lines("sendUnicast type 0 dest 0x1021 profile 0x0104 cluster 0x")) {
        size_t c = l.find("cluster 0x"), m = l.find(" msg ");
        if (c != std::string::npos && m != std::string::npos && zcl_text(l, m + 5, &t))
            v.push_back(l.substr(c + 8, 6) + " " + t);
    }
    return v;
}

// The dimmer's answers on one cluster: "cmd : payload hex".
std::vector<std::string> from_dimmer(const SimNcp &sim, const std::string &cluster)
{
    std::vector<std::string> v;
    std::string t;
    const std::string key = "zoo trdimmer sends profile 0x0104 cluster " + cluster + " ep ";
    for (const std::string &l : sim.lines(key)) {
        size_t m = l.find(' ', l.find(key) + key.size()); // after the endpoints "a/b"
        if (m != std::string::npos && zcl_text(l, m + 1, &t))
            v.push_back(t);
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

        ASSERT_EQ(0, rcd_db_init("/data"));
        // The registry binds through its cloud double and confirms each bind to the Zigbee core.
        registry_on_double();
        if (HasFatalFailure())
            return;
        // The engine with Zigbee: its hooks are in the core before any device joins.
        ASSERT_EQ(0, dp_engine_start("/data/trans", 10, 1, 0));
        ASSERT_TRUE(wait_until([] { return dp_engine_status_get() == 1; }, 10000));
        start_rc = start_service_on_sim(root, &sim, &tid);
    }
    static void TearDownTestSuite()
    {
        stop_service_on_sim(&sim);
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override { ASSERT_EQ(0, start_rc) << "the service did not start"; }

    static std::string file_name() { return std::string(kPid) + "_" + kSid + "_1.0.Z"; }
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

// The built master with its Zigbee host on the simulated NCP and the local cloud, in the test's own
// network namespace: with a device joined, the cloud's backup command (protocol 55) leads to the
// header PUT and the body PUT of the gateway's configuration into the object store, recorded as
// its last backup; the stored object, read with python3-cryptography, zlib and Python's tarfile,
// holds the Zigbee network files and device lists and "dev_inf_extra"; then a second gateway on a
// fresh root takes the first one's place.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

using mt::wait_for;
using mt::ZooDevice;

const ZooDevice k_light = {"light", "00158d0000000001"};

class ZigbeeBackup : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeBackup() : ZigbeeE2eFixture("pctest0000000000fr01", "FrAuthKey0123456789abcdefABCDEF0") {}

    void SetUp() override
    {
        ZigbeeE2eFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The backup bucket's host beside the cloud's others, as the run script takes them all.
        std::string text;
        ASSERT_TRUE(fx::read_file(at("/appconfigs/cloud.json"), &text));
        cJSON *cfg = cJSON_Parse(text.c_str());
        cJSON_AddStringToObject(cJSON_GetObjectItem(cfg, "dns_static"), "gwbackup.store.local-cloud.test",
                                "127.0.0.1");
        char *out = cJSON_PrintUnformatted(cfg);
        ASSERT_TRUE(fx::write_file(at("/appconfigs/cloud.json"), out));
        cJSON_free(out);
        cJSON_Delete(cfg);
    }
    // The object store's key and path of the gateway's last backup.
    bool last_backup(std::string *path, std::string *key) const
    {
        std::string state;
        fx::read_file(cloud.dir() + "/state.json", &state);
        cJSON *st = cJSON_Parse(state.c_str());
        cJSON *b = cJSON_GetObjectItem(cJSON_GetObjectItem(st, "fr_backups"), dev_id.c_str());
        *path = mt::text_of(b, "path");
        *key = mt::text_of(b, "key");
        cJSON_Delete(st);
        return !path->empty();
    }
    // The network a simulated NCP keeps in its state folder.
    static cJSON *ncp_network(const std::string &dir)
    {
        std::string text;
        fx::read_file(dir + "/ncp-state.json", &text);
        cJSON *st = cJSON_Parse(text.c_str());
        cJSON *net = cJSON_DetachItemFromObject(st, "network");
        cJSON_Delete(st);
        return net;
    }
    fx::TempDir b_ncp; // B's own NCP
};

TEST_F(ZigbeeBackup, CloudCommandBacksTheGatewayUp)
{
    ASSERT_NO_FATAL_FAILURE(bring_up_zigbee());
    ASSERT_NO_FATAL_FAILURE(join_devices(&k_light, 1));
    cJSON_Delete(cloud.run("send 55 '{\"reqType\":\"fault_replace_backup\",\"data\":{\"delay\":1}}'"));
    std::string path, key;
    ASSERT_TRUE(wait_for([&] { return last_backup(&path, &key); }, 60000)) << read("/tmp/kora.log").size();
    EXPECT_TRUE(wait_for([&] { return count_in_log("=======back up success=======.") >= 1; }, 10000));
    EXPECT_TRUE(cloud.api_answered("kora.device.oss.upload.filepath.get"));
    EXPECT_TRUE(cloud.api_answered("kora.device.oss.filepath.save"));

    std::string obj = cloud.dir() + "/objects/gwbackup" + path, out;
    std::string tar = cloud.dir() + "/backup.tar";
    ASSERT_EQ(0, fx::sh(fx::python() + " '" + fx::source_dir() + "/components/replace/test/fr_backup_peer.py' inspect '" +
                            obj + "' " + key + " qx8Rz3Lm0Vt6Kp2W '" + tar + "'",
                        &out))
        << out;
    cJSON *ins = cJSON_Parse(out.c_str());
    EXPECT_EQ("55aaaa550100000100", mt::text_of(ins, "header_hex"));
    EXPECT_EQ("78da", mt::text_of(ins, "zlib_head"));
    char *names = cJSON_PrintUnformatted(cJSON_GetObjectItem(ins, "names"));
    std::string n = names ? names : "";
    cJSON_free(names);
    // (No group scene was saved: its files are simply not in the archive.)
    for (const char *want : {"\"zigbeeNetInfo.txt\"", "\"devices.txt\"", "\"zigbee_net_valid_flag\"", "\"dev_inf_extra\""})
        EXPECT_NE(std::string::npos, n.find(want)) << want << " in " << n;
    EXPECT_NE(std::string::npos, mt::text_of(ins, "dev_inf_extra").find(k_light.eui));
    cJSON_Delete(ins);
    // The work files are gone; the next backup comes in 7 days.
    EXPECT_FALSE(exists("/tmp/gw_fr.tar.gz"));
    EXPECT_FALSE(exists("/tmp/gw_fr.tar"));
}

// Gateway B on a fresh root with an NCP of its own takes A's place: the cloud's "restoreNotify"
// over MQTT, stage 1 and a recorded reboot, the stage report and the cloud's "initNotify", the
// sub-device sync and stage 2 with its recorded reboot, then the final report.
TEST_F(ZigbeeBackup, ReplacementGatewayTakesThePlaceAcrossTwoReboots)
{
    ASSERT_NO_FATAL_FAILURE(bring_up_zigbee());
    ASSERT_NO_FATAL_FAILURE(join_devices(&k_light, 1));
    cJSON_Delete(cloud.run("send 55 '{\"reqType\":\"fault_replace_backup\",\"data\":{\"delay\":1}}'"));
    std::string path, key;
    ASSERT_TRUE(wait_for([&] { return last_backup(&path, &key); }, 60000)) << read("/tmp/kora.log").size();
    const std::string old_id = dev_id;
    kill(-pid, SIGINT);
    ASSERT_NE(-1, wait_end(30000));
    stop_sim();
    cJSON *a_net = ncp_network(ncp_state.path());
    ASSERT_NE(nullptr, a_net);
    const std::string a_key = mt::text_of(a_net, "network_key"), a_mac = mt::text_of(a_net, "eui64");
    const int a_pan = cJSON_GetObjectItem(a_net, "pan_id") ? cJSON_GetObjectItem(a_net, "pan_id")->valueint : -1;
    const int a_channel = cJSON_GetObjectItem(a_net, "channel") ? cJSON_GetObjectItem(a_net, "channel")->valueint : -1;
    cJSON_Delete(a_net);
    ASSERT_FALSE(a_key.empty());
    const std::string b_mac = "00124b00000b0b0b";
    ASSERT_NE(a_mac, b_mac);
    ASSERT_TRUE(fx::write_file(b_ncp.path() + "/ncp-state.json", "{\"network\":{\"eui64\":\"" + b_mac + "\"}}"));
    ASSERT_NO_FATAL_FAILURE(start_sim(b_ncp.path()));

    // B: another factory identity on a root with nothing but its settings and the NCP's line.
    uuid = "pctest0000000000fr02";
    authkey = "FrAuthKeyB123456789abcdefABCDEF0";
    cJSON *d = cloud.run("register --uuid " + uuid + " --authkey " + authkey);
    dev_id = mt::text_of(d, "devId");
    cJSON_Delete(d);
    ASSERT_FALSE(dev_id.empty());
    ASSERT_EQ(0, fx::sh("cd '" + root.path() + "' && find . -mindepth 1 -maxdepth 1 ! -name dev ! -name appconfigs "
                        "-exec rm -rf {} +"));
    ASSERT_TRUE(fx::write_file(at("/appconfigs/gw_identity.json"),
                               "{\"uuid\":\"" + uuid + "\",\"authkey\":\"" + authkey + "\"}"));
    ASSERT_NO_FATAL_FAILURE(bring_up_zigbee());

    cJSON_Delete(cloud.run("replace " + old_id + " " + dev_id));
    ASSERT_NE(-1, wait_end(120000)) << "no reboot after stage 1";
    EXPECT_TRUE(wait_for([&] { return count_in_log("reboot app to enter restore stage 2.") >= 1; }, 1000));
    start();
    ASSERT_NE(-1, wait_end(240000)) << "no reboot after stage 2";
    EXPECT_GE(count_in_log("=======restore done======="), 1u);
    start();
    auto reports = [&](std::string *all) {
        std::string state;
        fx::read_file(cloud.dir() + "/state.json", &state);
        cJSON *st = cJSON_Parse(state.c_str());
        cJSON *l = cJSON_GetObjectItem(cJSON_GetObjectItem(st, "fr_reports"), dev_id.c_str());
        char *t = cJSON_PrintUnformatted(l);
        *all = t ? t : "";
        cJSON_free(t);
        int n = cJSON_GetArraySize(l);
        cJSON_Delete(st);
        return n;
    };
    std::string all;
    ASSERT_TRUE(wait_for([&] { return reports(&all) >= 2; }, 60000)) << all;
    EXPECT_NE(std::string::npos, all.find("\"transferStatus\":3")) << all;
    EXPECT_NE(std::string::npos, all.find("\"transferStatus\":2")) << all;
    EXPECT_EQ(std::string::npos, all.find("\"success\":false")) << all;
    // B reports its own coordinator's MAC (the cloud keeps the report's message parsed), and its NCP
    // runs A's network.
    EXPECT_NE(std::string::npos,
              all.find("{\"message\":{\"ncpMac\":\"" + b_mac + "\",\"success\":true},\"transferStatus\":2}"))
        << all;
    stop_sim();
    cJSON *b_net = ncp_network(b_ncp.path());
    ASSERT_NE(nullptr, b_net);
    EXPECT_EQ(a_key, mt::text_of(b_net, "network_key"));
    EXPECT_EQ(a_pan, cJSON_GetObjectItem(b_net, "pan_id") ? cJSON_GetObjectItem(b_net, "pan_id")->valueint : -2);
    EXPECT_EQ(a_channel, cJSON_GetObjectItem(b_net, "channel") ? cJSON_GetObjectItem(b_net, "channel")->valueint : -2);
    cJSON_Delete(b_net);
    EXPECT_TRUE(bound(k_light.eui)); // moved to B
}

} // namespace

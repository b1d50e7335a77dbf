// The built master with its Zigbee host on the simulated NCP and the local cloud, in the test's own
// network namespace: with a device joined, the cloud's backup command (protocol 55) leads to the
// header PUT and the body PUT of the gateway's configuration into the object store, recorded as
// its last backup; the stored object, read with python3-cryptography, zlib and Python's tarfile,
// holds the Zigbee network files and device lists and "dev_inf_extra"; then a second gateway on a
// fresh root takes the first one's place. Sub-device replacement jobs (protocol 22): a device's
// groups carried over on one gateway and rolled back, and a device moved from gateway B to gateway
// A, each gateway a root of its own with an NCP of its own.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <string>

namespace {

using mt::wait_for;
using mt::ZooDevice;

const ZooDevice k_light = {"light", "00158d0000000001"};
const ZooDevice k_color = {"color", "00158d0000000002"};

// A group-scene table of groups 1 and 2 (scene 0) without devices, as group scenes store it.
const char k_grp_sce[] = "[{\"grp\":1,\"sce\":0,\"dev_list\":[]},{\"grp\":2,\"sce\":0,\"dev_list\":[]}]";
// The Zigbee and group-scene files that a job backs up and a roll-back puts back.
const char *const k_rpl_files[] = {"/customer/kora/devices.txt",          "/customer/kora/devices1.txt",
                                   "/customer/kora_bak/zigbeeNetInfo.txt", "/customer/kora_bak/zigbee_net_valid_flag",
                                   "/customer/kora_bak/grp_sce_save_file", "/customer/kora_bak/grp_sce_save_bak_file"};

class ZigbeeBackup : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeBackup() : ZigbeeE2eFixture("pctest0000000000fr01", "FrAuthKey0123456789abcdefABCDEF0") {}

    void SetUp() override
    {
        ZigbeeE2eFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The object store's buckets (the backups', the sub-device transfers') beside the cloud's
        // other hosts, as the run script takes them all.
        edit_settings([](cJSON *cfg) {
            for (const char *host : {"gwbackup.store.local-cloud.test", "lcbucket.store.local-cloud.test"})
                cJSON_AddStringToObject(cJSON_GetObjectItem(cfg, "dns_static"), host, "127.0.0.1");
        });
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

    // The network an NCP keeps: "PAN extended-PAN channel key" ("" for none).
    static std::string network_of(const std::string &dir)
    {
        cJSON *net = ncp_network(dir);
        cJSON *pan = cJSON_GetObjectItem(net, "pan_id"), *ch = cJSON_GetObjectItem(net, "channel");
        std::string out = net && cJSON_IsNumber(pan) && cJSON_IsNumber(ch)
                              ? std::to_string(pan->valueint) + " " + mt::text_of(net, "ext_pan") + " " +
                                    std::to_string(ch->valueint) + " " + mt::text_of(net, "network_key")
                              : "";
        cJSON_Delete(net);
        return out;
    }

    // A sub-device replacement job message to the gateway dev.
    void job(const std::string &dev, const std::string &body)
    {
        cJSON_Delete(cloud.run("send 22 '" + body + "' --dev " + dev));
    }
    // The step reports the cloud took, one "gateway jobId event result" line each.
    std::string rpl_reports() const
    {
        std::string state, out;
        fx::read_file(cloud.dir() + "/state.json", &state);
        cJSON *st = cJSON_Parse(state.c_str());
        cJSON *l = cJSON_GetObjectItem(st, "rpl_reports");
        for (cJSON *r = l ? l->child : nullptr; r; r = r->next)
            out += mt::text_of(r, "gwId") + " " + mt::text_of(r, "jobId") + " " + mt::text_of(r, "event") + " " +
                   mt::text_of(r, "eventResult") + "\n";
        cJSON_Delete(st);
        return out;
    }
    bool reported(const std::string &gw, int job_id, const std::string &event, int result) const
    {
        return wait_for([&] {
            return rpl_reports().find(gw + " " + std::to_string(job_id) + " " + event + " " + std::to_string(result) +
                                      "\n") != std::string::npos;
        }, 60000);
    }
    // The log's lines of the sub-device replacement's sources and the Zigbee core's groups (what a
    // failed step says).
    std::string rpl_log() const
    {
        std::string log = read("/tmp/kora.log"), out;
        size_t start = 0;
        while (start < log.size()) {
            size_t end = log.find('\n', start);
            if (end == std::string::npos)
                end = log.size();
            std::string line = log.substr(start, end - start);
            for (const char *src : {"dev_replace", "zigbee_replace", "grp_scene.cpp", "grp_sce.cpp"})
                if (line.find(src) != std::string::npos) {
                    out += line + "\n";
                    break;
                }
            start = end + 1;
        }
        return out;
    }
    // Add Group of this group id without a name (the name string 0x01 0x00), as the device's
    // frames list shows it received: a cluster command, any sequence number.
    size_t add_group_frames(const ZooDevice &d, int gid) const
    {
        char want[16];
        snprintf(want, sizeof want, "00%02x%02x0100", gid & 0xFF, gid >> 8);
        size_t n = 0;
        for (const auto &f : frames(d.name))
            n += f.size() == 32 && f.compare(0, 18, "0x0104 0x0004 1/1 ") == 0 && f[19] == '1' &&
                 f.compare(22, 10, want) == 0;
        return n;
    }
    // Whether the group-scene file holds the device in the entry of the group.
    bool grp_sce_has(const std::string &file, int grp, const char *dev) const
    {
        cJSON *t = cJSON_Parse(read(file).c_str());
        bool found = false;
        for (cJSON *e = t ? t->child : nullptr; e; e = e->next) {
            cJSON *g = cJSON_GetObjectItem(e, "grp");
            if (!cJSON_IsNumber(g) || g->valueint != grp)
                continue;
            cJSON *l = cJSON_GetObjectItem(e, "dev_list");
            for (cJSON *d = l ? l->child : nullptr; d; d = d->next)
                found = found || mt::text_of(d, "dev") == dev;
        }
        cJSON_Delete(t);
        return found;
    }
    // The cloud's device id of a sub-device bound to the gateway uuid_of.
    std::string sub_dev_id(const std::string &uuid_of, const char *eui) const
    {
        cJSON *st = cloud.run("state");
        cJSON *sub = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid_of.c_str()), "sub_bound"),
            eui);
        std::string id = mt::text_of(sub, "devId");
        cJSON_Delete(st);
        return id;
    }
    // The last lines of a file of the root.
    std::string tail_of(const std::string &logical) const
    {
        std::string t = read(logical);
        return t.size() > 3000 ? t.substr(t.size() - 3000) : t;
    }
    // The master stopped as the board loses power.
    void power_off()
    {
        kill(-pid, SIGINT);
        ASSERT_NE(-1, wait_end(30000));
    }
    // Exchanges the root's contents with the folder other's (both stopped: the master and the
    // simulator on the root's line).
    void swap_root(fx::TempDir &other)
    {
        const std::string tmp = root.path() + ".swap";
        ASSERT_EQ(0, rename(root.path().c_str(), tmp.c_str()));
        ASSERT_EQ(0, rename(other.path().c_str(), root.path().c_str()));
        ASSERT_EQ(0, rename(tmp.c_str(), other.path().c_str()));
    }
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

// One gateway: the new device takes groups 1 and 2 (Add Group at the device, the group-scene
// files) after the Zigbee files were backed up into "backup.tar"; an older job id and an unknown
// event are refused with their results; the move's failure puts every file back as it was and
// restarts the process.
TEST_F(ZigbeeBackup, SameGatewayJobCarriesGroupsOverAndRollsBack)
{
    ASSERT_NO_FATAL_FAILURE(bring_up_zigbee());
    ASSERT_NO_FATAL_FAILURE(join_devices(&k_light, 1));
    ASSERT_TRUE(fx::write_file(at("/customer/kora_bak/grp_sce_save_file"), k_grp_sce));
    ASSERT_TRUE(fx::write_file(at("/customer/kora_bak/grp_sce_save_bak_file"), k_grp_sce));
    std::map<std::string, std::string> before;
    for (const char *f : k_rpl_files)
        if (exists(f))
            before[f] = read(f);
    ASSERT_TRUE(before.count("/customer/kora/devices.txt"));
    ASSERT_TRUE(before.count("/customer/kora_bak/zigbeeNetInfo.txt"));

    const std::string head = "{\"reqType\":\"zigbee_same_gateway\",\"gwId\":\"" + dev_id +
                             "\",\"newSubDevMac\":\"" + k_light.eui + "\",";
    job(dev_id, head + "\"event\":\"d_zigbee_same_gateway_save_local_data\",\"jobId\":7,"
                        "\"message\":{\"action\":0,\"groupIds\":\"1,2\"}}");
    ASSERT_TRUE(reported(dev_id, 7, "d_zigbee_same_gateway_save_local_data", 0)) << rpl_reports() << rpl_log();
    struct stat st = {};
    ASSERT_EQ(0, stat(at("/customer/kora_bak/backup.tar").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(1u, add_group_frames(k_light, 1)) << ncp("zoo frames light");
    EXPECT_EQ(1u, add_group_frames(k_light, 2));
    for (const char *f : {"/customer/kora_bak/grp_sce_save_file", "/customer/kora_bak/grp_sce_save_bak_file"})
        for (int g : {1, 2})
            EXPECT_TRUE(grp_sce_has(f, g, k_light.eui)) << f << " group " << g << ": " << read(f);

    job(dev_id, head + "\"event\":\"d_zigbee_same_gateway_save_plumera_data\",\"jobId\":6}");
    EXPECT_TRUE(reported(dev_id, 6, "d_zigbee_same_gateway_save_plumera_data", 2)) << rpl_reports();
    job(dev_id, head + "\"event\":\"d_zigbee_no_such_step\",\"jobId\":7}");
    EXPECT_TRUE(reported(dev_id, 7, "d_zigbee_no_such_step", 3)) << rpl_reports();

    job(dev_id, head + "\"event\":\"d_zigbee_same_gateway_transfer_fail\",\"jobId\":7}");
    int status = wait_end(60000);
    ASSERT_NE(-1, status) << "no restart after the roll-back";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tail_of("/master.out");
    for (const auto &kv : before)
        EXPECT_EQ(kv.second, read(kv.first)) << kv.first;
    EXPECT_FALSE(exists("/customer/kora_bak/backup.tar"));
    // A successful roll-back is not reported.
    EXPECT_EQ(std::string::npos, rpl_reports().find("d_zigbee_same_gateway_transfer_fail")) << rpl_reports();
}

// Two gateways, each a root and an NCP of its own: the new device pairs on gateway B, which backs
// its own network up, takes A's from A's backup in the cloud and restarts into it (clone stage 2);
// the device joins B there, B uploads its information, gives it groups 1 and 2 and lets it go;
// A pulls the information, enters the device and binds it; the move's success puts B back on its
// own network.
TEST_F(ZigbeeBackup, DeviceMovesFromGatewayBToGatewayA)
{
    struct Gw {
        std::string uuid, authkey, dev_id;
    };
    ASSERT_NO_FATAL_FAILURE(bring_up_zigbee());
    ASSERT_NO_FATAL_FAILURE(join_devices(&k_light, 1));
    ASSERT_TRUE(fx::write_file(at("/customer/kora_bak/grp_sce_save_file"), k_grp_sce));
    ASSERT_TRUE(fx::write_file(at("/customer/kora_bak/grp_sce_save_bak_file"), k_grp_sce));
    cJSON_Delete(cloud.run("send 55 '{\"reqType\":\"fault_replace_backup\",\"data\":{\"delay\":1}}'"));
    std::string path, key;
    ASSERT_TRUE(wait_for([&] { return last_backup(&path, &key); }, 60000)) << read("/tmp/kora.log").size();
    const Gw a = {uuid, authkey, dev_id};
    ASSERT_NO_FATAL_FAILURE(power_off());
    stop_sim();
    const std::string a_net = network_of(ncp_state.path());

    // B on a root of its own, with A's settings but its own identity and NCP.
    fx::TempDir other;
    ASSERT_NO_FATAL_FAILURE(swap_root(other));
    const std::string a_root = other.path();
    for (const char *d : {"/dev", "/appconfigs"})
        mkdir(at(d).c_str(), 0755);
    for (const char *f : {"/appconfigs/cloud.json", "/appconfigs/netcheck.json"}) {
        std::string text;
        ASSERT_TRUE(fx::read_file(a_root + f, &text));
        ASSERT_TRUE(fx::write_file(at(f), text));
    }
    const Gw b = {"pctest0000000000fr03", "FrAuthKeyC123456789abcdefABCDEF0", ""};
    cJSON *d = cloud.run("register --uuid " + b.uuid + " --authkey " + b.authkey);
    uuid = b.uuid, authkey = b.authkey, dev_id = mt::text_of(d, "devId");
    cJSON_Delete(d);
    ASSERT_FALSE(dev_id.empty());
    const std::string b_id = dev_id;
    ASSERT_TRUE(fx::write_file(at("/appconfigs/gw_identity.json"),
                               "{\"uuid\":\"" + uuid + "\",\"authkey\":\"" + authkey + "\"}"));
    ASSERT_TRUE(fx::write_file(b_ncp.path() + "/ncp-state.json", "{\"network\":{\"eui64\":\"00124b00000c0c0c\"}}"));
    ASSERT_NO_FATAL_FAILURE(start_sim(b_ncp.path()));
    ASSERT_NO_FATAL_FAILURE(bring_up_zigbee());

    const std::string head = "{\"reqType\":\"zigbee_diff_gateway\",\"jobId\":30,\"existFaultSubDevGwId\":\"" + a.dev_id +
                             "\",\"gwId\":\"" + b_id + "\",\"faultSubDevMac\":\"" + k_light.eui +
                             "\",\"newSubDevMac\":\"" + k_color.eui + "\",";
    // B backs its own network up, takes A's files and restarts.
    job(b_id, head + "\"event\":\"d_zigbee_diff_gateway_save_gw_config\"}");
    int status = wait_end(120000);
    ASSERT_NE(-1, status) << "no restart after taking A's network files";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tail_of("/master.out");
    stop_sim();
    const std::string b_net = network_of(b_ncp.path());
    ASSERT_NE(a_net, b_net);
    // Clone stage 2: B's NCP re-forms A's network; the step is reported, B restarts again.
    ASSERT_NO_FATAL_FAILURE(start_sim(b_ncp.path()));
    start();
    EXPECT_TRUE(reported(b_id, 30, "d_zigbee_diff_gateway_save_gw_config", 0)) << rpl_reports() << rpl_log();
    status = wait_end(120000);
    ASSERT_NE(-1, status) << "no restart after clone stage 2";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tail_of("/master.out");
    stop_sim();
    EXPECT_EQ(a_net, network_of(b_ncp.path()));

    // The new device joins B on A's network; B uploads its information, then gives it the groups
    // and lets it go (it stays in the network for A).
    ASSERT_NO_FATAL_FAILURE(start_sim(b_ncp.path()));
    size_t ready = count_in_log("__set_zigbee_channel_init succ");
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    ASSERT_NO_FATAL_FAILURE(join_devices(&k_color, 1));
    const std::string color_id = sub_dev_id(b.uuid, k_color.eui);
    ASSERT_FALSE(color_id.empty());
    const std::string with_id = head + "\"newSubDevDevId\":\"" + color_id + "\",";
    job(b_id, with_id + "\"event\":\"d_zigbee_diff_gateway_report_sub_device_config\"}");
    ASSERT_TRUE(reported(b_id, 30, "d_zigbee_diff_gateway_report_sub_device_config", 0)) << rpl_reports() << rpl_log();
    EXPECT_TRUE(cloud.api_answered("kora.device.transfer.sub.dev.oss.filepath.save"));
    job(b_id, with_id + "\"event\":\"d_zigbee_diff_gateway_save_local_data\","
                        "\"message\":{\"action\":0,\"groupIds\":\"1,2\"}}");
    ASSERT_TRUE(reported(b_id, 30, "d_zigbee_diff_gateway_save_local_data", 0)) << rpl_reports() << rpl_log();
    EXPECT_EQ(1u, add_group_frames(k_color, 1)) << ncp("zoo frames color");
    EXPECT_EQ(1u, add_group_frames(k_color, 2));
    EXPECT_FALSE(bound(k_color.eui)); // unbound at B
    EXPECT_TRUE(device_state(k_color.name, "joined")) << ncp("zoo list");
    // B leaves its group-scene files alone.
    EXPECT_FALSE(grp_sce_has("/customer/kora_bak/grp_sce_save_file", 1, k_color.eui));
    ASSERT_NO_FATAL_FAILURE(power_off());
    stop_sim();

    // A takes the device over: its information pulled, its lines in A's device tables, its groups
    // in A's group-scene files, bound at A.
    ASSERT_NO_FATAL_FAILURE(swap_root(other)); // A's root back; B's kept in other
    uuid = a.uuid, authkey = a.authkey, dev_id = a.dev_id;
    ASSERT_NO_FATAL_FAILURE(start_sim(ncp_state.path()));
    ready = count_in_log("__set_zigbee_channel_init succ");
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    job(a.dev_id, with_id + "\"event\":\"d_zigbee_diff_gateway_sub_device_bind\","
                            "\"message\":{\"action\":0,\"groupIds\":\"1,2\"}}");
    ASSERT_TRUE(reported(a.dev_id, 30, "d_zigbee_diff_gateway_sub_device_bind", 0)) << rpl_reports() << rpl_log();
    EXPECT_TRUE(bound(k_color.eui));
    // node 1002, endpoint 1, device id 0x010d, then the EUI-64 least significant byte first
    EXPECT_NE(std::string::npos, read("/customer/kora/devices.txt").find("1002 1 10d 2 0 0 0 0 8d 15 0 "));
    for (const char *f : {"/customer/kora_bak/grp_sce_save_file", "/customer/kora_bak/grp_sce_save_bak_file"})
        for (int g : {1, 2})
            EXPECT_TRUE(grp_sce_has(f, g, k_color.eui)) << f << " group " << g << ": " << read(f);
    // Success: A restarts with its files as they are now.
    job(a.dev_id, with_id + "\"event\":\"d_zigbee_diff_gateway_transfer_success\"}");
    status = wait_end(60000);
    ASSERT_NE(-1, status) << "A did not restart after the move";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tail_of("/master.out");
    EXPECT_TRUE(grp_sce_has("/customer/kora_bak/grp_sce_save_file", 1, k_color.eui));
    stop_sim();

    // B, told of the success, puts its own network back and restarts.
    ASSERT_NO_FATAL_FAILURE(swap_root(other));
    uuid = b.uuid, authkey = b.authkey, dev_id = b_id;
    ASSERT_NO_FATAL_FAILURE(start_sim(b_ncp.path()));
    ready = count_in_log("__set_zigbee_channel_init succ");
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    job(b_id, with_id + "\"event\":\"d_zigbee_diff_gateway_transfer_success\"}");
    status = wait_end(90000);
    ASSERT_NE(-1, status) << "B did not restart after the move";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << tail_of("/master.out");
    stop_sim();
    EXPECT_EQ(b_net, network_of(b_ncp.path()));
    // Neither success is reported.
    EXPECT_EQ(std::string::npos, rpl_reports().find("transfer_success")) << rpl_reports();
    // The fixture's tear-down finds A's root in place.
    ASSERT_NO_FATAL_FAILURE(swap_root(other));
}

} // namespace

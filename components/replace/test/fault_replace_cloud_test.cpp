// Backup and restore through the local cloud: gateway A backs up to the object store (the stored
// object read back by python3-cryptography, zlib, Python's tarfile, GNU tar and bsdtar); gateway B,
// on a fresh root, takes A's place across its two reboots; refused objects and a legacy archive.
// The cloud's notices (protocol 22) are taken from its record and handed to the handler as the
// cloud link hands them.
#include "fault_replace_test_util.h"

#include "dns_cache.h"
#include "fault_replace_archive.h"
#include "fault_replace_priv.h"
#include "group_scene_serve.h"
#include "kora_cloud_cfg.h"
#include "kora_gw_replace.h"
#include "kora_tls.h"
#include "local_cloud_fixture.h"
#include "uf_file.h"
#include "uni_utilities.h"

namespace {

using namespace frt;

const char *UUID_A = "uuidfrgwa0000001";
const char *UUID_B = "uuidfrgwb0000001";
const char *AUTH_A = "AuthKeyFaultReplaceA0123456789ab";
const char *AUTH_B = "AuthKeyFaultReplaceB0123456789ab";
const char *MAC_A = "00124B0001020304";
const char *MAC_B = "00124B00A0B0C0D0";

struct Gw {
    std::string dev_id, sec_key, local_key;
};

fx::LocalCloud *g_cloud = nullptr;
Gw g_a, g_b;

std::string peer() { return fx::python() + " '" + fx::source_dir() + "/components/replace/test/fr_backup_peer.py'"; }

bool register_gw(const char *uuid, const char *auth, Gw *gw)
{
    std::string out;
    if (fx::sh(g_cloud->cmd(std::string("register --uuid ") + uuid + " --authkey " + auth), &out) != 0)
        return false;
    cJSON *d = cJSON_Parse(out.c_str());
    gw->dev_id = fx::LocalCloud::field(d, "devId");
    gw->sec_key = fx::LocalCloud::field(d, "secKey");
    gw->local_key = fx::LocalCloud::field(d, "localKey");
    cJSON_Delete(d);
    return !gw->dev_id.empty();
}

void become(const Gw &gw)
{
    fx::GatewayIdentity ident;
    ident.dev_id = gw.dev_id;
    ident.sec_key = gw.sec_key;
    ident.local_key = gw.local_key;
    ident.api_url = g_cloud->base_url();
    ident.tls_mode = 0;
    ident.active_stat = 2;
    fx::set_gateway_identity(ident);
}

cJSON *cloud_state_file()
{
    std::string s = fx::slurp(g_cloud->dir / "state.json");
    return cJSON_Parse(s.c_str());
}

// The "data" of the last protocol-22 message the cloud sent to dev whose data holds text.
cJSON *last_notice(const std::string &dev, const std::string &text)
{
    cJSON *found = nullptr;
    for (cJSON *r : g_cloud->records([&](cJSON *r) {
             return fx::LocalCloud::field(r, "dir") == "out" && fx::LocalCloud::field(r, "protocol") == "22" &&
                    fx::LocalCloud::field(r, "devId") == dev &&
                    fx::LocalCloud::field(r, "body").find(text) != std::string::npos;
         })) {
        cJSON *body = cJSON_Parse(fx::LocalCloud::field(r, "body").c_str());
        cJSON_Delete(found);
        found = cJSON_DetachItemFromObject(body, "data");
        cJSON_Delete(body);
        cJSON_Delete(r);
    }
    return found;
}

std::vector<cJSON *> reports(const std::string &dev);

size_t report_count(const std::string &dev)
{
    std::vector<cJSON *> r = reports(dev);
    for (cJSON *x : r)
        cJSON_Delete(x);
    return r.size();
}

std::vector<cJSON *> reports(const std::string &dev)
{
    std::vector<cJSON *> out;
    cJSON *st = cloud_state_file();
    cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(st, "fr_reports"), dev.c_str());
    for (cJSON *r = list ? list->child : nullptr; r; r = r->next)
        out.push_back(cJSON_Duplicate(r, 1));
    cJSON_Delete(st);
    return out;
}

// A stored report as "status success errorCode ncpMac" (members missing: "-").
std::string rep(const cJSON *r)
{
    const cJSON *m = cJSON_GetObjectItem(r, "message");
    const cJSON *ec = cJSON_GetObjectItem(m, "errorCode");
    const cJSON *mac = cJSON_GetObjectItem(m, "ncpMac");
    return fx::LocalCloud::field(r, "transferStatus") + " " +
           (cJSON_IsTrue(cJSON_GetObjectItem(m, "success")) ? "true" : "false") + " " +
           (ec ? std::to_string(ec->valueint) : "-") + " " + (cJSON_IsString(mac) ? mac->valuestring : "-");
}

std::string print(const cJSON *o)
{
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

const char *const ZG_FILES[][2] = {
    {"/data/devflag.ini", "[dev]\nflag=1\n"},
    {"/data/devices.txt", "0001 01 0104 04 03 02 01 00 4b 12 00 0 6 8 \r\nffffffff\r\n"},
    {"/data/devices1.txt", "\r\nffffffff\r\n"},
    {"/data/iaszone.txt", "zone 1\n"},
    {"/data/dev_version_flag_file", "2\n"},
    {"/data/bk/zigbee_net_valid_flag", "1"},
    {"/data/bk/zigbeeNetInfo.txt", NET_INFO("4D2A")},
    {"/data/bk/zigbeeNetInfo_bak.txt", NET_INFO("4D2B")},
    {"/data/bk/engineer_dev_flag.ini", "e=0\n"},
    {"/data/bk/normal_dev_flag.ini", "n=1\n"},
    {"/data/bk/zigbeeNetInfo.key", "0123456789abcdef"},
    {"/data/grp/grp_sce_flag_file", "0"},
    {"/data/grp/grp_sce_save_file", "[{\"grp\":1,\"sce\":2,\"dev_list\":[],\"flag\":[]}]"},
    {"/data/grp/grp_sce_save_bak_file", "[]"},
};

class FaultReplaceCloud : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_cloud = new fx::LocalCloud;
        ASSERT_TRUE(g_cloud->start(UUID_A, AUTH_A));
        g_a = {g_cloud->dev_id, g_cloud->sec_key, g_cloud->local_key};
        ASSERT_TRUE(register_gw(UUID_B, AUTH_B, &g_b));
        mkdir(at("/appconfigs").c_str(), 0755);
        std::string cfg = "{\"tls_root_ca\":\"" + g_cloud->ca() +
                          "\",\"dns_static\":{\"api.local-cloud.test\":\"127.0.0.1\","
                          "\"gwbackup.store.local-cloud.test\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        gw_cloud_set_sender(nullptr); // the real signed requests
        group_scene_serve_sto_path_set("/data/grp");
    }
    static void TearDownTestSuite()
    {
        fault_replace_deinit();
        delete g_cloud;
        g_cloud = nullptr;
    }
    // The process ends (deinit, or a restart's deinit and init) only once a result report that
    // left its timer for the pool has ended: the job uses the control block after its HTTP
    // exchange, which takes longer on a loaded machine.
    static void report_settled()
    {
        wait_for([] {
            gw_flt_rpl_cntl *c = fr_cntl();
            return !c || !c->result_info || !c->timer_result_report ||
                   pal_sw_timer_is_running(c->timer_result_report);
        }, 20000);
    }
    void SetUp() override
    {
        report_settled();
        fault_replace_deinit();
        Ext::reset();
        Log::clear();
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
    void TearDown() override
    {
        report_settled();
        fault_replace_deinit();
    }

    static int boot()
    {
        report_settled();
        fault_replace_deinit();
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        kora_gw_fault_replace_enable();
        return kora_gw_replacement_zigbee_init("1.0.0");
    }
    // Gateway A with its Zigbee files, two sub-devices (one a rex lock with its key) and a
    // record database of two devices.
    static void make_gateway_a()
    {
        ASSERT_EQ(0, wd_common_format());
        become(g_a);
        for (auto &f : ZG_FILES)
            ASSERT_TRUE(fx::write_file(at(f[0]), f[1])) << f[0];
        Ext::add_dev("00124b0000000001", 0x901);
        Ext::add_dev("00124b0000000002", 0x100);
        Ext::keys()["00124b0000000001"] = std::string("0123456789abcdef", 16);
        Ext::coo_mac() = MAC_A;
        rcd_db_drop("sub_zg_dev");
        ASSERT_EQ(0, rcd_db_create("sub_zg_dev", 1024));
        ASSERT_EQ(0, rcd_entry_kv_write("sub_zg_dev", "00124b0000000001", (const uint8_t *)"{\"ep\":[1]}", 10));
        ASSERT_EQ(0, rcd_entry_kv_write("sub_zg_dev", "00124b0000000002", (const uint8_t *)"{\"ep\":[1,2]}", 12));
    }
    // Backs A up through the manual command: 0 when the cloud holds the backup.
    static void back_up_a()
    {
        ASSERT_EQ(0, boot());
        cJSON *cmd = cJSON_Parse("{\"reqType\":\"fault_replace_backup\",\"data\":{\"delay\":1}}");
        ASSERT_EQ(0, fr_backup_cmd_cb(cmd));
        cJSON_Delete(cmd);
        advance(1000);
        ASSERT_TRUE(wait_for([] { return Log::has("7 day timer backup.") || Log::has("retry 5min later"); }, 30000));
        ASSERT_TRUE(Log::has("=======back up success======="));
        ASSERT_TRUE(wait_for([] { return !g_fr_backup_running; }));
    }
    // A fresh root for gateway B: no Zigbee files, no records, an empty store.
    static void make_gateway_b()
    {
        fault_replace_deinit();
        ASSERT_EQ(0, wd_common_format());
        for (auto &f : ZG_FILES)
            unlink(at(f[0]).c_str());
        rcd_db_drop("sub_zg_dev");
        Ext::reset();
        Ext::coo_mac() = MAC_B;
        become(g_b);
    }
    static std::string backup_object_of(const Gw &gw, std::string *key)
    {
        cJSON *st = cloud_state_file();
        cJSON *b = cJSON_GetObjectItem(cJSON_GetObjectItem(st, "fr_backups"), gw.dev_id.c_str());
        std::string path = fx::LocalCloud::field(b, "path");
        *key = fx::LocalCloud::field(b, "key");
        cJSON_Delete(st);
        return path.empty() ? "" : g_cloud->dir / ("objects/gwbackup" + path);
    }
    // Points A's backup at a crafted object.
    static void craft_backup(const char *kind)
    {
        std::string key;
        std::string obj = backup_object_of(g_a, &key);
        ASSERT_FALSE(obj.empty());
        ASSERT_EQ(0, fx::sh(peer() + " craft " + kind + " " + key + " " + fault_replace_cipher_iv_get() + " '" + obj +
                            "'"));
    }
    // Stage 1 ends in the reboot's waits on the gateway clock: moved on once the network work is
    // over (the clock also bounds the HTTP exchanges).
    static void reboot_after_stage1()
    {
        ASSERT_TRUE(wait_for([] { return Log::has("reboot app to enter restore stage 2."); }, 30000));
        ASSERT_TRUE(pump_until([] { return Ext::reboots().load() == 1; }));
    }
    // Hands B the cloud's "restoreNotify" after `cloud replace A B`.
    static void replace_a_by_b()
    {
        ASSERT_EQ(0, fx::sh(g_cloud->cmd("replace " + g_a.dev_id + " " + g_b.dev_id) + " >/dev/null"));
        cJSON *n = last_notice(g_b.dev_id, "restoreNotify");
        ASSERT_NE(nullptr, n);
        EXPECT_EQ("gwCfgRestore", fx::LocalCloud::field(n, "reqType"));
        EXPECT_EQ(0, fr_restore_cmd_cb(n));
        cJSON_Delete(n);
    }
};

TEST_F(FaultReplaceCloud, BackupThenReplacementAcrossTwoReboots)
{
    ASSERT_NO_FATAL_FAILURE(make_gateway_a());
    ASSERT_NO_FATAL_FAILURE(back_up_a());
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
    uint8_t *flag = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, wd_common_read(FAULT_REPLACE_BAKUP_FLAG_KEY, &flag, &n));
    wd_common_free(flag);
    EXPECT_NE(0, access(at("/tmp/gw_fr.tar.gz").c_str(), F_OK)); // work files cleared
    EXPECT_NE(0, access(at("/data/dev_inf_extra").c_str(), F_OK));
    EXPECT_NE(0, access(at("/tmp/cache/gw_rf_dir").c_str(), F_OK));
    EXPECT_EQ(1, fault_replace_backup_timer_is_running());
    EXPECT_TRUE(Log::has("7 day timer backup."));

    // The stored object, read with the cloud's key and the gateway's IV by independent tools.
    std::string key;
    std::string obj = backup_object_of(g_a, &key);
    ASSERT_FALSE(obj.empty());
    std::string tar = g_cloud->dir / "inspect.tar", out;
    ASSERT_EQ(0, fx::sh(peer() + " inspect '" + obj + "' " + key + " " + fault_replace_cipher_iv_get() + " '" + tar +
                            "'",
                        &out))
        << out;
    cJSON *ins = cJSON_Parse(out.c_str());
    ASSERT_NE(nullptr, ins);
    EXPECT_EQ("55aaaa550100000100", fx::LocalCloud::field(ins, "header_hex"));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(ins, "rest_zero")));
    EXPECT_EQ("78da", fx::LocalCloud::field(ins, "zlib_head"));
    std::string names = print(cJSON_GetObjectItem(ins, "names"));
    EXPECT_EQ("[\"dev_version_flag_file\",\"devflag.ini\",\"devices.txt\",\"devices1.txt\",\"iaszone.txt\","
              "\"zigbee_net_valid_flag\",\"zigbeeNetInfo.txt\",\"zigbeeNetInfo_bak.txt\",\"sub_zg_devFile\","
              "\"engineer_dev_flag.ini\",\"normal_dev_flag.ini\",\"zigbeeNetInfo.key\",\"grp_sce_flag_file\",\"grp_sce_save_file\","
              "\"grp_sce_save_bak_file\",\"dev_inf_extra\"]",
              names);
    std::string extra = fx::LocalCloud::field(ins, "dev_inf_extra");
    EXPECT_NE(std::string::npos, extra.find("\"version\":2"));
    EXPECT_NE(std::string::npos, extra.find("\"lock_key\":\"30313233343536373839616263646566\""));
    cJSON_Delete(ins);
    for (const char *lister : {"tar -tf", "bsdtar -tf"}) {
        std::string list;
        ASSERT_EQ(0, fx::sh(std::string(lister) + " '" + tar + "'", &list)) << lister;
        EXPECT_NE(std::string::npos, list.find("zigbeeNetInfo.txt")) << lister;
        EXPECT_NE(std::string::npos, list.find("grp_sce_save_bak_file")) << lister;
        EXPECT_NE(std::string::npos, list.find("dev_inf_extra")) << lister;
    }

    // Gateway B on a fresh root: stage 1 puts A's files back and reboots.
    std::map<std::string, std::string> want;
    for (auto &f : ZG_FILES)
        want[f[0]] = f[1];
    ASSERT_NO_FATAL_FAILURE(make_gateway_b());
    ASSERT_EQ(0, boot());
    ASSERT_NO_FATAL_FAILURE(replace_a_by_b());
    ASSERT_NO_FATAL_FAILURE(reboot_after_stage1());
    EXPECT_EQ(FAULT_REPLACE_STAT_STAGE2, stat_of(FAULT_REPLACE_STAT_KEY));
    for (auto &w : want) {
        if (w.first != "/data/dev_version_flag_file") { // the flag file is never copied back
            EXPECT_EQ(w.second, fx::slurp(at(w.first))) << w.first;
        }
    }
    EXPECT_NE(0, access(at("/data/dev_version_flag_file").c_str(), F_OK));
    uint8_t *rec = nullptr;
    ASSERT_EQ(0, rcd_entry_kv_read("sub_zg_dev", "00124b0000000002", &rec, &n));
    EXPECT_EQ("{\"ep\":[1,2]}", std::string((const char *)rec, n));
    pal_free(rec);
    char mac[17] = "";
    ASSERT_EQ(0, kora_gw_flt_rpl_ncp_mac_get(mac));
    EXPECT_STREQ(MAC_B, mac);
    EXPECT_EQ(1, stat_of(FAULT_REPLACE_LAST_STAT_KEY));

    // First reboot: the stage report, then the cloud's "initNotify" leads to the sync and stage 2.
    ASSERT_EQ(0, boot());
    EXPECT_EQ(GW_EXT_STAT_RESTORE, get_gw_ext_stat());
    advance(1000); // the stage-2 timer
    ASSERT_TRUE(wait_for([] { return report_count(g_b.dev_id) >= 1; }, 15000));
    cJSON *init = nullptr;
    ASSERT_TRUE(wait_for([&] { return (init = last_notice(g_b.dev_id, "initNotify")) != nullptr; }, 10000));
    std::vector<cJSON *> reps = reports(g_b.dev_id);
    EXPECT_EQ("3 true - -", rep(reps[0]));
    for (cJSON *r : reps)
        cJSON_Delete(r);
    EXPECT_EQ(0, fr_restore_cmd_cb(init));
    cJSON_Delete(init);
    EXPECT_EQ(1, Ext::syncs().load());
    int ok = 0;
    qx_publish_event(FAULT_REPLACE_EVT_SYNC_DONE, &ok);
    ASSERT_TRUE(pump_until([] { return Ext::reboots().load() == 2; }));
    EXPECT_EQ(FAULT_REPLACE_STAT_DONE, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(1, Ext::host_notices().load());
    EXPECT_EQ(std::string("0123456789abcdef", 16), Ext::keys()["00124b0000000001"]); // the lock's key
    EXPECT_EQ(0u, Ext::keys().count("00124b0000000002"));

    // Second reboot: the final report with B's coordinator MAC; a backup in 15 minutes.
    ASSERT_EQ(0, boot());
    advance(500);
    ASSERT_TRUE(wait_for([] { return report_count(g_b.dev_id) >= 2; }, 10000));
    reps = reports(g_b.dev_id);
    EXPECT_EQ(std::string("2 true - ") + MAC_B, rep(reps[1]));
    for (cJSON *r : reps)
        cJSON_Delete(r);
    EXPECT_TRUE(wait_for([] { return stat_of(FAULT_REPLACE_LAST_STAT_KEY) == 0; }));
    EXPECT_EQ(FAULT_REPLACE_STAT_BACKUP, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_NE(0, access(at("/tmp/gw_fr.tar").c_str(), F_OK));
    EXPECT_NE(0, access(at("/tmp/gw_fr.tar.gz").c_str(), F_OK));
    EXPECT_NE(0, access(at("/tmp/cache/gw_rf_dir").c_str(), F_OK));
    // The cloud holds the transfer as done.
    cJSON *st = cloud_state_file();
    cJSON *tr = cJSON_GetObjectItem(cJSON_GetObjectItem(st, "fr_transfers"), g_b.dev_id.c_str());
    EXPECT_EQ(g_a.dev_id, fx::LocalCloud::field(tr, "old"));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(cJSON_GetObjectItem(tr, "done"), "success")));
    cJSON_Delete(st);
}

TEST_F(FaultReplaceCloud, RefusedRestoresAndALegacyArchive)
{
    ASSERT_NO_FATAL_FAILURE(make_gateway_a());
    ASSERT_NO_FATAL_FAILURE(back_up_a());
    struct {
        const char *kind; // null: A's own backup
        const char *coo_ver;
        int errcode; // 0: the restore goes on
    } cases[] = {{nullptr, "0.9.9", 2}, {nullptr, "", 1}, {"short", "1.0.1", 1}, {"badpad", "1.0.1", 1},
                 {"legacy_hostile", "1.0.1", 4}, {"legacy", "1.0.1", 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind ? c.kind : c.coo_ver);
        if (c.kind) {
            ASSERT_NO_FATAL_FAILURE(craft_backup(c.kind));
        }
        ASSERT_NO_FATAL_FAILURE(make_gateway_b());
        Ext::coo_ver() = c.coo_ver;
        ASSERT_EQ(0, boot());
        size_t before = report_count(g_b.dev_id);
        const size_t ends = Log::count("reboot app to recover normal.");
        ASSERT_NO_FATAL_FAILURE(replace_a_by_b());
        if (c.errcode) {
            ASSERT_TRUE(wait_for([&] { return report_count(g_b.dev_id) > before; }, 15000));
            // The refused restore's job is over (it cleans up after its report) before the next
            // case starts the module again.
            ASSERT_TRUE(wait_for([&] { return Log::count("reboot app to recover normal.") > ends; }, 15000));
            std::vector<cJSON *> reps = reports(g_b.dev_id);
            EXPECT_EQ("3 false " + std::to_string(c.errcode) + " -", rep(reps.back()));
            for (cJSON *r : reps)
                cJSON_Delete(r);
            EXPECT_TRUE(wait_for([] { return stat_of(FAULT_REPLACE_STAT_KEY) == 0; }));
            EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
            // An archive with a climbing, an absolute and a linked name is refused whole: nothing
            // of it lands anywhere.
            for (const char *p : {"/tmp/x", "/x", "/abs_x", "/data/devices.txt", "/data/iaszone.txt"}) {
                struct stat st;
                EXPECT_NE(0, lstat(at(p).c_str(), &st)) << p;
            }
            continue;
        }
        // Legacy: no header, application version 0 (no record reload), entries by base name only.
        ASSERT_NO_FATAL_FAILURE(reboot_after_stage1());
        EXPECT_EQ(FAULT_REPLACE_STAT_STAGE2, stat_of(FAULT_REPLACE_STAT_KEY));
        EXPECT_EQ("legacy devices\r\nffffffff\r\n", fx::slurp(at("/data/devices.txt")));
        EXPECT_EQ(NET_INFO("4D2A"), fx::slurp(at("/data/bk/zigbeeNetInfo.txt")));
        EXPECT_TRUE(Log::has("restore start,app_ver:0"));
        uint32_t num = 0;
        EXPECT_FALSE(rcd_entry_num_get("sub_zg_dev", &num) == 0 && num > 0);
    }
}

TEST_F(FaultReplaceCloud, JunkObjectsRefusedAtStageOneWithTheGatewayAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(make_gateway_a());
    ASSERT_NO_FATAL_FAILURE(back_up_a());
    // B's own files: a restore refused before anything was put back leaves them as they are.
    const char *const B_FILES[][2] = {
        {"/data/devices.txt", "B devices\r\nffffffff\r\n"},
        {"/data/bk/zigbee_net_valid_flag", "1"},
        {"/data/bk/zigbeeNetInfo.txt", NET_INFO("B0B0")},
        {"/data/grp/grp_sce_save_file", "[]"},
    };
    struct {
        const char *kind;
        int errcode;
    } cases[] = {
        {"nomagic", 4},  // no header magic: taken for a legacy archive, which does not unpack
        {"empty", 4},    // a tar of empty entries: the network files are not whole
        {"hugesize", 4}, // an entry whose size field is 077777777777
        {"bomb", 4},     // 12 MiB of zeros in a 12 KiB object: inflated no further than the bound
        {"toolarge", 1}, // a 9 MiB object: the download stops at the bound
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_NO_FATAL_FAILURE(craft_backup(c.kind));
        ASSERT_NO_FATAL_FAILURE(make_gateway_b());
        for (auto &f : B_FILES)
            ASSERT_TRUE(fx::write_file(at(f[0]), f[1])) << f[0];
        ASSERT_EQ(0, boot());
        size_t before = report_count(g_b.dev_id);
        const size_t ends = Log::count("reboot app to recover normal.");
        ASSERT_NO_FATAL_FAILURE(replace_a_by_b());
        ASSERT_TRUE(wait_for([&] { return Log::count("reboot app to recover normal.") > ends; }, 30000));
        std::vector<cJSON *> reps = reports(g_b.dev_id);
        ASSERT_EQ(before + 1, reps.size());
        EXPECT_EQ("3 false " + std::to_string(c.errcode) + " -", rep(reps.back()));
        for (cJSON *r : reps)
            cJSON_Delete(r);
        // Stage 1 ended there: no second stage, no reboot, even once the reboot's waits are over.
        advance(10000);
        EXPECT_FALSE(Log::has("reboot app to enter restore stage 2."));
        EXPECT_EQ(0, Ext::reboots().load());
        EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
        EXPECT_EQ(0, stat_of(FAULT_REPLACE_LAST_STAT_KEY));
        EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
        for (auto &f : B_FILES)
            EXPECT_EQ(f[1], fx::slurp(at(f[0]))) << f[0];
        for (const char *p : {"/tmp/gw_fr.tar", "/tmp/gw_fr.tar.gz", "/tmp/gw_fr_download", "/tmp/gw_rf_dir",
                              "/tmp/gw_fr_check"})
            EXPECT_NE(0, access(at(p).c_str(), F_OK)) << p;
    }
}

TEST_F(FaultReplaceCloud, SelfRecoveryFromAGivenBackup)
{
    ASSERT_NO_FATAL_FAILURE(make_gateway_a());
    ASSERT_NO_FATAL_FAILURE(back_up_a());
    // The command names A's own backup: its URL and key as the cloud keeps them.
    cJSON *st = cloud_state_file();
    cJSON *b = cJSON_GetObjectItem(cJSON_GetObjectItem(st, "fr_backups"), g_a.dev_id.c_str());
    std::string url = "https://gwbackup.store.local-cloud.test:" + g_cloud->base_url().substr(
                                                                        g_cloud->base_url().rfind(':') + 1);
    url = url.substr(0, url.find('/', 8)) + fx::LocalCloud::field(b, "path") + "?token=" +
          fx::LocalCloud::field(b, "dl_token");
    std::string key = fx::LocalCloud::field(b, "key");
    cJSON_Delete(st);
    // A's files changed since: the recovery puts the backed-up ones back.
    ASSERT_TRUE(fx::write_file(at("/data/devices.txt"), "changed\r\nffffffff\r\n"));
    ASSERT_EQ(0, boot());
    cJSON *cmd = cJSON_CreateObject();
    cJSON_AddNumberToObject(cmd, "id", 77);
    cJSON_AddStringToObject(cmd, "url", url.c_str());
    cJSON_AddItemToObject(cmd, "encryption", cJSON_CreateObject());
    cJSON_AddStringToObject(cJSON_GetObjectItem(cmd, "encryption"), "key", key.c_str());
    size_t before = report_count(g_a.dev_id);
    EXPECT_EQ(0, fr_self_recovery_cmd_cb(cmd));
    cJSON_Delete(cmd);
    ASSERT_NO_FATAL_FAILURE(reboot_after_stage1());
    EXPECT_EQ(1, stat_of(FAULT_REPLACE_SELF_RC_KEY));
    EXPECT_EQ(ZG_FILES[1][1], fx::slurp(at("/data/devices.txt")));

    // After the reboot: no stage notice to the cloud, the sub-devices synchronised, step 2 5 s after
    // their end, the outcome reported with the command's id, and the reboot.
    ASSERT_EQ(0, boot());
    advance(1000);
    ASSERT_TRUE(wait_for([] { return Ext::syncs().load() == 1; }, 10000));
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_SELF_RC_KEY));
    EXPECT_EQ(before, report_count(g_a.dev_id));
    int ok = 0;
    const size_t locks = Log::count("restore lock config if exist.");
    const size_t reboots = Log::count("reboot to take effect restore procedure.");
    qx_publish_event(FAULT_REPLACE_EVT_SYNC_DONE, &ok);
    // The clock moved on through step 2's waits for the Zigbee host, then held while the outcome
    // is reported (the clock also bounds that HTTP exchange), then on to the reboot.
    ASSERT_TRUE(pump_until([&] { return Log::count("restore lock config if exist.") > locks; }));
    ASSERT_TRUE(wait_for([&] { return Log::count("reboot to take effect restore procedure.") > reboots; }, 30000));
    ASSERT_TRUE(pump_until([] { return Ext::reboots().load() == 2; }));
    std::vector<cJSON *> reps = reports(g_a.dev_id);
    ASSERT_EQ(before + 1, reps.size());
    EXPECT_EQ("{\"id\":77,\"result\":1,\"resultReason\":\"success\"}", print(reps.back()));
    for (cJSON *r : reps)
        cJSON_Delete(r);
    EXPECT_EQ(0, stat_of(FAULT_REPLACE_STAT_KEY));
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
}

} // namespace

const auto *g_env = ::testing::AddGlobalTestEnvironment(new frt::Env);

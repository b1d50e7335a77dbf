// Firmware upgrade against the local cloud: an upgrade command leads to "upgrade.get", a
// download that the cloud cuts part way resumes with a range, the test OTA port receives exactly
// the image and is committed only after the HMAC check; a corrupted image is refused with -6403,
// status 4 and ext_stat 2, and the port is told of the failure instead. Also the cloud's
// newest schema is fetched and stored, and the installed version is reported.
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base_event.h"
#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_base.h"
#include "gw_http_report_meta.h"
#include "gw_cntl.h"
#include "http_test_util.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_schema_upgrade.h"
#include "kora_svc_upgrade.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"
#include "nw_status_fixture.h"

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

namespace {

// Drives the upgrade service and two neighbours, the schema check and the meta report, against one
// cloud and one temporary root that the whole suite shares. An upgrade flows from the cloud's
// answer through the download into a fake OTA port that collects the bytes, while event handlers
// count how it ended; the tests then compare port, counters, captured log and the cloud's own
// request records. Time is a driven clock, so anything that waits needs a Pump or explicit
// advances. Port data, counters and log outlive a test, so each one resets what it is going to
// check.
const char *UUID = "uuidupgrade0001";
const char *AUTHKEY = "AuthKeyUpgradeTest0123456789abcd";
const char *PSK = "pskkeyupgrade";
const uint32_t SIZE = 50000;

// The salt gives each test its own image. The i >> 8 term shifts every 256-byte block by one: byte
// 0 is salt and byte 256 is salt + 1, so a block that is lost, doubled or misplaced changes the
// result.
std::string image(uint8_t salt)
{
    std::string s(SIZE, '\0');
    for (uint32_t i = 0; i < SIZE; i++) s[i] = (char)((i * 31 + salt + (i >> 8)) & 0xFF);
    return s;
}

std::string hex(const std::string &b) { return fx::hex_of(b); }

// The image's HMAC: HMAC-SHA256(secret key, the 64 upper-case hex digits of its SHA-256), for the
// upgrade records the test builds itself (the local cloud computes its own).
std::string g_key;
std::string g_image;
// The HMAC runs over the hash written as text, not over its 32 raw bytes, so the case of the
// digits matters: lower-case digits would give a different result.
std::string part_hmac(const std::string &img, const std::string &key)
{
    uint8_t d[32], h[32];
    mbedtls_sha256_ret((const uint8_t *)img.data(), img.size(), d, 0);
    static const char *x = "0123456789ABCDEF";
    std::string hx;
    for (uint8_t c : d) {
        // High half first: the byte 0xAF becomes "AF".
        hx += x[c >> 4];
        hx += x[c & 15];
    }
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), (const uint8_t *)key.data(), key.size(),
                    (const uint8_t *)hx.data(), hx.size(), h);
    return hex(std::string((const char *)h, 32));
}

// The test OTA port.
struct Port {
    // Guards the fields below, because the port is called while the test body is waiting or
    // already reading them.
    std::mutex m;
    std::string data;
    // Stays set once a block arrives at a wrong offset, so one fault in the middle of a download
    // still shows at the end.
    bool bad_offset = false;
    int started = 0, ends_ok = 0, ends_fail = 0;
    uint32_t announced = 0;
} g_port;

int port_ability(uint32_t *max, uint32_t *kinds)
{
    *max = 1 << 20;
    *kinds = 1;
    return 0;
}
// Emptying the data here means a download that starts over also begins a fresh image. A resumed
// one must not come through here again, which the tests see as started == 1. A kind other than the
// one offered by port_ability is refused.
int port_start(uint32_t size, int kind, int)
{
    std::lock_guard<std::mutex> lk(g_port.m);
    g_port.started++;
    g_port.announced = size;
    g_port.data.clear();
    return kind == 1 ? 0 : -1;
}
// Acts as a port that cannot take everything at once, which makes the caller bring the rest again
// and keep its offsets right.
int port_data(const PAL_OTA_DATA_S *b, uint32_t *left)
{
    std::lock_guard<std::mutex> lk(g_port.m);
    // Each block must begin at the first byte not yet taken. For example, after a first block of
    // 1024 bytes 924 are stored and 100 are left, so the next block has to come with offset 924.
    if (b->offset != g_port.data.size()) g_port.bad_offset = true;
    // Takes all but the last 100 bytes of each block: they come again in front of the next one.
    uint32_t take = b->len > 100 && b->offset + b->len < b->total_len ? b->len - 100 : b->len;
    // The block that reaches total_len is taken whole, as no later block could bring its rest;
    // blocks of 100 bytes or less are taken whole too.
    g_port.data.append((const char *)b->data, take);
    *left = b->len - take;
    return 0;
}
int port_end(bool ok)
{
    std::lock_guard<std::mutex> lk(g_port.m);
    (ok ? g_port.ends_ok : g_port.ends_fail)++;
    return 0;
}
// Registered by address for the whole suite, so it lives at namespace scope and not inside a test.
const kora_svc_upgrade_ota_ops g_ops = {port_ability, port_start, port_data, port_end};

// Atomic because the handlers may run on a service thread while the test polls the values.
std::atomic<int> g_finished{0}, g_failed{0}, g_process{0};
int on_fin(void *) { return g_finished++, 0; }
int on_fail(void *) { return g_failed++, 0; }
int on_proc(void *) { return g_process++, 0; }

// Moves the driven clock while a download waits between tries.
struct Pump {
    // Declared before the thread on purpose: members are initialised in this order, so the flag is
    // already true when the thread first reads it.
    std::atomic<bool> run{true};
    std::thread t;
    Pump() : t([this] {
        while (run) {
            htt::Clock::advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }) {}
    // The flag has to fall before the join, or the loop would never end. As this is a destructor,
    // a failed ASSERT that leaves the test early stops the thread as well.
    ~Pump() {
        run = false;
        t.join();
    }
};

// Polls every 10 ms of real time, so it ends even if nobody moves the driven clock. The condition
// is called again and again and should only look, not change anything. The last call catches a
// change during the final sleep.
bool wait_for(std::function<bool()> f, int ms = 20000)
{
    for (int i = 0; i < ms / 10; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// One cloud, one registered gateway and one started service serve all tests of the suite, hence
// the static members.
class Upgrade : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        htt::LogCapture::install();
        htt::Clock::install();
        uni_random_init();
        pal_workq_init();
        root = new fx::TempRoot(false);
        cloud = new htt::LocalCloud;
        ASSERT_TRUE(cloud->start());
        ASSERT_TRUE(cloud->register_gw(UUID, AUTHKEY, PSK, &dev_id, &sec_key));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        mkdir(root->at("/data").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        std::string cfg = "{\"tls_root_ca\":\"" + cloud->str("ca") + "\",\"dns_static\":{\"" + cloud->host("api") +
                          "\":\"127.0.0.1\",\"" + cloud->host("dns") + "\":\"127.0.0.1\"}}";
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE), cfg));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        // The identity carries the id and key the cloud gave out at registration, so both sides
        // sign with the same key.
        fx::GatewayIdentity ident;
        ident.api_url = cloud->str("base_url");
        ident.sec_key = sec_key;
        ident.dev_id = dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
        qx_subscribe_event("ota.finished", "t.fin", on_fin, 0);
        qx_subscribe_event("ota.failed", "t.fail", on_fail, 0);
        qx_subscribe_event("ota.process", "t.proc", on_proc, 0);
        kora_svc_upgrade_set_ota_ops(&g_ops);
        ASSERT_EQ(0, kora_svc_upgrade_init(nullptr, nullptr, nullptr, nullptr));
        kora_svc_upgrade_reg_pre_ug_cb(nullptr);
        ASSERT_EQ(0, kora_svc_upgrade_active()); // installs the default pre-upgrade callback
    }
    static void TearDownTestSuite() {
        delete cloud;
        delete root;
    }
    static std::vector<cJSON *> records(const char *kind) {
        std::vector<cJSON *> out;
        cJSON *s = cloud->state(200);
        cJSON *r;
        cJSON_ArrayForEach(r, cJSON_GetObjectItem(s, "records")) {
            cJSON *k = cJSON_GetObjectItem(r, "kind");
            // Copies are returned because the tree they come from is deleted below. The caller
            // owns each one and has to delete it.
            if (cJSON_IsString(k) && !strcmp(k->valuestring, kind)) out.push_back(cJSON_Duplicate(r, 1));
        }
        cJSON_Delete(s);
        return out;
    }
    // Prints a record as one line for searching. The request body is a string inside the record,
    // so its quotes come out escaped, which is why the tests look for a backslash before each
    // quote. A failed print gives an empty string.
    static std::string text(cJSON *j) {
        char *t = cJSON_PrintUnformatted(j);
        std::string s = t ? t : "";
        cJSON_free(t);
        return s;
    }
    // Clears everything but the announced size, which each port_start overwrites.
    static void reset_port() {
        std::lock_guard<std::mutex> lk(g_port.m);
        g_port.data.clear();
        g_port.bad_offset = false;
        g_port.started = g_port.ends_ok = g_port.ends_fail = 0;
    }
    static fx::TempRoot *root;
    static htt::LocalCloud *cloud;
    static std::string dev_id, sec_key;
};
fx::TempRoot *Upgrade::root = nullptr;
htt::LocalCloud *Upgrade::cloud = nullptr;
std::string Upgrade::dev_id, Upgrade::sec_key;

TEST_F(Upgrade, CutDownloadResumesByRangeAndCommitsAfterHmac) {
    const std::string img = image(1);
    g_image = img;
    g_key = sec_key;
    kora_svc_upgrade_reg_pre_ug_cb(kora_svc_upgrade_ota_pre_ug);
    // The upgrade is filed under the device id and the firmware type "0". The cut happens once,
    // after 20000 of the 50000 bytes, so the second request can finish.
    ASSERT_TRUE(cloud->set("{\"files\":{\"fw.bin\":{\"hex\":\"" + hex(img) +
                           "\"}},\"upgrades\":{\"" + dev_id + "\":{\"0\":{\"file\":\"fw.bin\",\"version\":\"1.0.1\"}}},"
                           "\"faults\":{\"cut_after\":20000,\"api\":\"/files/fw.bin\",\"once\":true}}"));
    reset_port();
    g_finished = g_failed = 0;
    cJSON *cmd = cJSON_Parse("{\"protocol\":15,\"data\":{\"firmwareType\":0}}");
    Pump pump;
    // The command returns while the upgrade is still ahead; the changed ext_stat is the first sign
    // that it was accepted.
    ASSERT_EQ(0, kora_svc_upgrade_mqc_cb(cmd));
    EXPECT_EQ(GW_EXT_STAT_UPGRADE, get_gw_ext_stat());
    // A second command while this one is handled is skipped.
    htt::LogCapture::clear();
    // A skipped command also returns 0, so only the log tells the two cases apart.
    EXPECT_EQ(0, kora_svc_upgrade_mqc_cb(cmd));
    EXPECT_TRUE(htt::LogCapture::contains("In upgrade skip"));
    cJSON_Delete(cmd);
    // The event alone is not enough: the service may still be tidying up after it, so the running
    // flag must have dropped too before the state is checked.
    ASSERT_TRUE(wait_for([] { return g_finished + g_failed > 0 && !kora_svc_upgrade_is_running(); }));
    EXPECT_EQ(1, g_finished.load());
    EXPECT_EQ(0, g_failed.load());
    {
        std::lock_guard<std::mutex> lk(g_port.m);
        EXPECT_EQ(1, g_port.started);
        EXPECT_EQ(SIZE, g_port.announced);
        EXPECT_FALSE(g_port.bad_offset);
        // Compared as a bool so that a mismatch prints the size and not 50000 bytes of binary.
        EXPECT_TRUE(g_port.data == img) << g_port.data.size();
        EXPECT_EQ(1, g_port.ends_ok);
        EXPECT_EQ(0, g_port.ends_fail);
    }
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
    EXPECT_TRUE(htt::LogCapture::contains("file hmac check success"));
    // Progress is reported (protocol 16 when the session is up) and never passes 98.
    EXPECT_TRUE(htt::LogCapture::contains("mqtt report download percent:0"));
    EXPECT_FALSE(htt::LogCapture::contains("mqtt report download percent:99"));
    EXPECT_FALSE(htt::LogCapture::contains("mqtt report download percent:100"));

    // The cloud saw upgrade.get and the status 2, and two downloads: the cut one and the range.
    bool got_get = false, got_status2 = false;
    for (cJSON *r : records("api")) {
        std::string t = text(r);
        if (t.find("kora.device.upgrade.get") != std::string::npos) got_get = true;
        if (t.find("upgrade.status.update") != std::string::npos && t.find("upgradeStatus") != std::string::npos &&
            t.find("\\\"upgradeStatus\\\":2") != std::string::npos)
            got_status2 = true;
        cJSON_Delete(r);
    }
    EXPECT_TRUE(got_get);
    EXPECT_TRUE(got_status2);
    std::vector<std::string> ranges;
    for (cJSON *r : records("http")) {
        cJSON *p = cJSON_GetObjectItem(r, "path");
        cJSON *g = cJSON_GetObjectItem(r, "range");
        if (cJSON_IsString(p) && !strcmp(p->valuestring, "/files/fw.bin"))
            ranges.push_back(cJSON_IsString(g) ? g->valuestring : "");
        cJSON_Delete(r);
    }
    // Range ends are inclusive, so the last byte is 49999. The second request starts at 20000, the
    // count of bytes received, and not at what the port had taken; the bytes the port left over
    // are not fetched twice.
    EXPECT_EQ((std::vector<std::string>{"bytes=0-49999", "bytes=20000-49999"}), ranges);
    kora_svc_upgrade_reg_pre_ug_cb(kora_svc_upgrade_ota_pre_ug);
}

TEST_F(Upgrade, CorruptedImageIsRefusedAndThePortToldOfTheFailure) {
    const std::string img = image(2);
    std::string bad = img;
    // A single flipped bit keeps the length right, so only the HMAC can notice it.
    bad[1234] ^= 0x40; // the cloud's HMAC is of the good image
    ASSERT_TRUE(cloud->set("{\"files\":{\"fw2.bin\":{\"hex\":\"" + hex(img) +
                           "\"}},\"upgrades\":{\"" + dev_id + "\":{\"0\":{\"file\":\"fw2.bin\",\"version\":\"1.0.2\"}}},"
                           "\"faults\":null}"));
    // The answer is fetched with the good file; the file is then replaced by a corrupted one.
    cJSON *res = nullptr;
    ASSERT_EQ(0, kora_svc_upgrade_http_info_get(nullptr, 0, &res));
    ug_info info = {};
    ASSERT_EQ(0, kora_svc_upgrade_parse_info(res, 0, &info));
    cJSON_Delete(res);
    EXPECT_EQ(SIZE, info.file_size);
    EXPECT_STREQ("1.0.2", info.sw_ver);
    // The expected value is set to that of the good image under the gateway's key, which the file
    // served below cannot match.
    snprintf(info.hmac, sizeof info.hmac, "%s", part_hmac(img, sec_key).c_str());
    // The file keeps its name, so the answer fetched above now leads to the corrupted bytes.
    ASSERT_TRUE(cloud->set("{\"files\":{\"fw2.bin\":{\"hex\":\"" + hex(bad) + "\"}}}"));
    reset_port();
    g_finished = g_failed = 0;
    htt::LogCapture::clear();
    Pump pump;
    // The callback is called directly, without the command that would set this status, so the test
    // sets it to see it go back to normal afterwards.
    set_gw_ext_stat(GW_EXT_STAT_UPGRADE);
    int handled = 0;
    kora_svc_upgrade_ota_pre_ug(&handled, &info);
    // The callback sets the flag to 1 to say that it has taken over the upgrade.
    EXPECT_EQ(1, handled);
    ASSERT_TRUE(wait_for([] { return g_finished + g_failed > 0 && !kora_svc_upgrade_is_running(); }));
    EXPECT_EQ(0, g_finished.load());
    EXPECT_EQ(1, g_failed.load());
    {
        std::lock_guard<std::mutex> lk(g_port.m);
        EXPECT_EQ(0, g_port.ends_ok);
        // The port is still closed exactly once, with the failure flag, so it is not left with a
        // half-open image.
        EXPECT_EQ(1, g_port.ends_fail);
    }
    EXPECT_TRUE(htt::LogCapture::contains("file hmac check fail"));
    EXPECT_TRUE(htt::LogCapture::contains("upgrade fail"));
    EXPECT_EQ(GW_EXT_STAT_NORMAL, get_gw_ext_stat());
    bool got_status4 = false;
    for (cJSON *r : records("api")) {
        if (text(r).find("\\\"upgradeStatus\\\":4") != std::string::npos) got_status4 = true;
        cJSON_Delete(r);
    }
    EXPECT_TRUE(got_status4);
}

std::atomic<int> g_schema_updates{0};
int on_schema_update(void *) { return g_schema_updates++, 0; }
std::atomic<int> g_slot1_reports{0}, g_slot1_checks{0};
int slot1_report() { return g_slot1_reports++, 1; }
// Reports that nothing changed, so the one schema event counted in the test must come from the
// gateway's own schema and not from this slot.
int slot1_check(int *updated) {
    *updated = 0;
    return g_slot1_checks++, 1;
}

// A sub-device's upgrade command: the cloud's answer is taken for that device and its firmware
// type (the sub-device path, not the gateway's), so the device's handler learns what it upgrades.
TEST_F(Upgrade, SubDeviceCommandKeepsItsDeviceAndFirmwareType) {
    ASSERT_TRUE(cloud->set("{\"files\":{\"dev3.ota\":{\"hex\":\"" + hex(image(3)) +
                           "\"}},\"upgrades\":{\"00158d0000000019\":{\"3\":{\"file\":\"dev3.ota\",\"version\":\"1.0.3\"}}},"
                           "\"faults\":null}"));
    htt::LogCapture::clear();
    Pump pump;
    // A gateway already marked as upgrading would skip the command.
    set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    ASSERT_EQ(0, kora_svc_upgrade_main_module_notify("00158d0000000019", 3));
    ASSERT_TRUE(wait_for([] { return htt::LogCapture::contains("ver:1.0.3,"); }));
    EXPECT_TRUE(htt::LogCapture::contains(",dev_id:00158d0000000019,tp:3, diff:0"));
    // No sub-device handler here: the command ends, and the gateway is idle again.
    EXPECT_TRUE(wait_for([] { return get_gw_ext_stat() == GW_EXT_STAT_NORMAL; }));
}

TEST_F(Upgrade, SchemaVersionsReportedThenNewerSchemaStored) {
    const char *sid = "schm000000000001";
    // Works on a copy of the current description, so that only the schema id changes when it is
    // written back.
    GW_DESC_IF_S di = *kora_iot_get_gw_if();
    snprintf(di.s_id, sizeof di.s_id, "%s", sid);
    set_gw_desc_if(&di);
    // An older schema with version 1.0 is stored first; it is what the gateway reports and what
    // the cloud's 2.0 is compared with.
    ASSERT_EQ(0, wd_gw_schema_write(sid, "[{\"id\":1,\"code\":\"a\"}]"));
    ASSERT_EQ(0, wd_gw_schema_write_ver(sid, "{\"version\":\"1.0\",\"update\":true}"));
    const std::string newer = "[{\"id\":1,\"code\":\"a\"},{\"id\":2,\"code\":\"b\"}]";
    // Built with cJSON because the schema is JSON text held in a JSON string, and its inner quotes
    // have to be escaped.
    cJSON *st = cJSON_CreateObject();
    cJSON *sch = cJSON_AddObjectToObject(cJSON_AddObjectToObject(st, "schemas"), sid);
    cJSON_AddStringToObject(sch, "schema", newer.c_str());
    cJSON_AddStringToObject(sch, "version", "2.0");
    ASSERT_TRUE(cloud->set(text(st)));
    cJSON_Delete(st);
    ASSERT_EQ(0, qx_schema_upgrade_register(slot1_report, slot1_check));
    // The same pair of callbacks cannot be registered twice.
    EXPECT_EQ(-1, qx_schema_upgrade_register(slot1_report, slot1_check));
    qx_subscribe_event(EVENT_SCHEMA_UPDATE, "t.schema", on_schema_update, 0);
    g_schema_updates = 0;
    htt::LogCapture::clear();
    // Too early for a schema command: the first report pass has not ended.
    EXPECT_EQ(0, kora_svc_schema_ug_cmd(nullptr));
    EXPECT_TRUE(htt::LogCapture::contains("Can't start schema get timer"));

    // Raising the network status lets the first pass run, so the early command above has to come
    // before it.
    fx::set_nw_status(2);
    {
        // The pump lives only in this block, so the driven clock stands still while the results
        // are checked.
        Pump pump;
        ASSERT_TRUE(wait_for([] { return g_schema_updates > 0; }, 30000));
    }
    EXPECT_EQ(1, g_schema_updates.load());
    EXPECT_EQ(1, g_slot1_reports.load());
    EXPECT_EQ(1, g_slot1_checks.load());
    char *stored = nullptr;
    ASSERT_EQ(0, wd_gw_schema_read(sid, &stored));
    EXPECT_EQ(newer, stored);
    // The read hands over an allocated text, which the caller frees with pal_free.
    pal_free(stored);
    char *ver = nullptr;
    ASSERT_EQ(0, wd_gw_schema_read_ver(sid, &ver));
    EXPECT_STREQ("{\"version\":\"2.0\",\"update\":true}", ver);
    pal_free(ver);
    bool reported = false, asked = false;
    for (cJSON *r : records("api")) {
        std::string t = text(r);
        // The reported version is 1.0, the one stored before the pass. The request for the newest
        // schema below carries 1.0 as well, so both went out before 2.0 was stored.
        if (t.find("kora.device.schema.version.update") != std::string::npos &&
            t.find("\\\"version\\\":\\\"1.0\\\",\\\"result\\\":\\\"true\\\",\\\"reason\\\":\\\"ok\\\"") !=
                std::string::npos)
            reported = true;
        if (t.find("kora.device.schema.newest.get") != std::string::npos &&
            t.find("\\\"version\\\":\\\"1.0\\\"") != std::string::npos)
            asked = true;
        cJSON_Delete(r);
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(asked);

    // After the first pass a schema command restarts the check pass at once; the version is
    // the same now, so nothing is published.
    htt::LogCapture::clear();
    EXPECT_EQ(0, kora_svc_schema_ug_cmd(nullptr));
    {
        Pump pump;
        ASSERT_TRUE(htt::LogCapture::wait_for("schema vers same:2.0", 20000));
        ASSERT_TRUE(htt::LogCapture::wait_for("next schema get slot", 20000));
    }
    EXPECT_TRUE(htt::LogCapture::contains("restart schema get loop now."));
    // The count is still 1 from the first pass: an equal version raises no second event.
    EXPECT_EQ(1, g_schema_updates.load());
    fx::set_nw_status(0);
}

// Three meta sets while the session is down give one "meta.save" with the last value at the
// local cloud about 3 s (driven clock) after the session comes up.
TEST_F(Upgrade, MetaSetsWhileDownGiveOneSaveAfterUp) {
    ASSERT_EQ(0, gw_base_init());
    fx::set_nw_status(1);
    // All three sets use the same key, so each replaces the one before and only 11 may be sent.
    for (const char *v : {"1", "6", "11"}) {
        std::string val = std::string("{\"wifiChannel\":") + v + "}";
        ASSERT_EQ(0, gw_http_report_meta("wifiChannel", val.c_str()));
    }
    auto saves = [&] {
        int n = 0;
        for (cJSON *r : records("api")) {
            if (text(r).find("kora.device.meta.save") != std::string::npos) n++;
            cJSON_Delete(r);
        }
        return n;
    };
    // Moves the clock by 100 * 100 ms = 10 s with the session down, far beyond the delay of about
    // 3 s, so a save that ignored the session would have shown.
    for (int i = 0; i < 100; i++) {
        htt::Clock::advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(0, saves());
    fx::set_nw_status(2);
    uint32_t up = 0;
    uni_get_system_time(&up, nullptr);
    int waited = 0;
    // Goes in steps of 100 ms and stops at the first save, with 3100 ms of driven time as the
    // limit. The real sleep gives the request time to reach the cloud between steps.
    while (waited < 3100 && saves() == 0) {
        htt::Clock::advance(100);
        waited += 100;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Due by now: the request itself takes real time (longer on a loaded machine).
    ASSERT_TRUE(wait_for([&] { return saves() > 0; }));
    ASSERT_EQ(1, saves());
    // At least one step was needed, so the save did not go out at the very moment the session came
    // up.
    EXPECT_GE(waited, 100);
    // Another 50 * 200 ms = 10 s must not bring a second save.
    for (int i = 0; i < 50; i++) {
        htt::Clock::advance(200);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(1, saves());
    for (cJSON *r : records("api")) {
        if (text(r).find("kora.device.meta.save") != std::string::npos) {
            cJSON *b = cJSON_GetObjectItem(r, "body");
            // The body is text and has to be parsed first. Inside it "metas" is again a string, so
            // it is compared as text and not as an object.
            cJSON *body = cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : nullptr;
            ASSERT_NE(nullptr, body);
            EXPECT_STREQ("{\"wifiChannel\":11}", cJSON_GetObjectItem(body, "metas")->valuestring);
            cJSON_Delete(body);
        }
        cJSON_Delete(r);
    }
    fx::set_nw_status(0);
}

} // namespace

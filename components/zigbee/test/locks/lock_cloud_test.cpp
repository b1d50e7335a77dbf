// A lock that proves itself to the cloud (the authorisation bit) against the local cloud and the
// simulated lock: the gateway posts the lock's proof, answers it with the cloud's numbers, checks
// the lock's confirmation and takes the cloud's session key; the cloud's temporary-password commands
// then reach the lock under that key and its answers are acknowledged to the cloud. The gateway's
// frames are taken where they would leave for the Zigbee host; the command timer is ticked here.
#include "cloud_gateway_fixture.h"
#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "kora_cloud_cfg.h"
#include "kora_encrypt.h"
#include "kora_reliable.h"
#include "kora_tls.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_msg.h"
#include "kora_z3_uplink.h"
#include "lock_test_bytes.h"
#include "lock_uplink_test.h"
#include "local_cloud_fixture.h"
#include "pal_log.h"
#include "pal_workq_service.h"
#include "sim_lock_process.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "subdev_test_util.h"
#include "test_fixtures.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

const std::string UUID = "uuidzigbeelock01", AUTHKEY = "AuthKeyZigbeeLock0123456789abcde";
const char *kAuth = "00124b00123400a1";
const uint32_t kAuthBits = (1u << 31) | (1u << 20) | (1u << 26) | (1u << 27) | 0x0900;
const char *kLockKey = "404142434445464748494a4b4c4d4e4f"; // the key the lock and the cloud share

// The clock: real, plus what the test moves it on.
std::atomic<uint64_t> g_off{0};
uint64_t clock_ms()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + g_off.load();
}

struct sent {
    uint8_t cmd;
    bytes data;
};
std::mutex g_mu;
std::vector<sent> g_sent;

int recorder(const host_msg *m)
{
    if (m->id != 5)
        return 0;
    z3_zcl_msg z;
    memcpy(&z, m->payload, Z3_ZCL_MSG_WIRE_LEN);
    if (z.cluster_id != 0xEF00)
        return 0;
    std::lock_guard<std::mutex> g(g_mu);
    const uint8_t *d = m->payload + Z3_ZCL_MSG_WIRE_LEN;
    g_sent.push_back({z.cmd_id, bytes(d, d + z.data_len)});
    return 0;
}

std::vector<sent> take()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<sent> v;
    v.swap(g_sent);
    return v;
}

using lockt::hexb;
using lockt::hexs;

std::string hex_line(const sent &f)
{
    char c[4];
    snprintf(c, sizeof c, "%02x", f.cmd);
    return std::string(c) + " " + hexs(f.data);
}

class LockCloud : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static inline fx::LocalCloud *cloud = nullptr;

    static void SetUpTestSuite()
    {
        root = new fx::TempRoot();
        kora_hal_log_init();
        uni_time_init();
        uni_time_set_ms_clock(clock_ms);
        uni_random_init();
        pal_workq_init();
        kora_z3_msg_set_sender_for_test(recorder);
        kora_z3_msg_set_pause_for_test([](uint32_t) {});
        cloud = new fx::LocalCloud();
        ASSERT_TRUE(cloud->start(UUID, AUTHKEY));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE),
                                   "{\"tls_root_ca\":\"" + cloud->ca() +
                                       "\",\"dns_static\":{\"api.local-cloud.test\":\"127.0.0.1\"}}"));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity gi;
        gi.dev_id = cloud->dev_id;
        gi.sec_key = cloud->sec_key;
        gi.local_key = cloud->local_key;
        gi.api_url = cloud->base_url();
        gi.tls_mode = 0;
        gi.active_stat = 2;
        fx::set_gateway_identity(gi);
        ASSERT_TRUE(fx::subdev_add_local(3, kAuth));
        kora_iot_get_dev_if(kAuth)->uddd = kAuthBits;
        kora_reliable_init(); // the table's own defaults: the cloud calls go to the cloud API
    }
    static void TearDownTestSuite()
    {
        kora_z3_msg_set_sender_for_test(nullptr);
        kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
        delete cloud;
        cloud = nullptr;
        delete root;
    }
    void SetUp() override
    {
        kora_encrypt_ctx_reset(ctx());
        subdev_sto_encrypt_key_delete(kAuth);
        uni_time_set(1700000000, UNI_TIME_SRC_SYNC);
        uint32_t up = 1; // the cloud link is up: acknowledgements go out
        __gw_evt_cb_net_stat(&up);
        take();
    }
    static kora_encrypt_ctx *ctx() { return kora_encrypt_ctx_get(); }
    // A frame of the lock (wire form) through the uplink's decryption when it needs one, then the
    // dispatch; after -2001 the payload handed back.
    int from_wire(uint8_t cmd, const bytes &wire, bytes *back = nullptr)
    {
        return lockt::lock_frame_in(kAuth, cmd, wire, back, true);
    }
    // Each gateway frame to the lock and each of the lock's answers back, until nothing moves.
    void exchange(SimLock &lock, std::vector<uint8_t> *cmds)
    {
        for (int round = 0; round < 8; round++) {
            std::vector<sent> out = take();
            if (out.empty())
                break;
            for (const sent &f : out) {
                cmds->push_back(f.cmd);
                for (const std::string &a : lock.say(hex_line(f)))
                    EXPECT_EQ(0, from_wire((uint8_t)strtoul(a.substr(0, 2).c_str(), nullptr, 16), hexb(a.substr(3))))
                        << a;
            }
        }
    }
    static bool set_lock(const std::string &key, const std::string &gw, const std::string &pending = "[]")
    {
        return cloud->set("{\"locks\":{\"" + std::string(kAuth) + "\":{\"authKey\":\"" + key + "\",\"gwId\":\"" + gw +
                          "\",\"pending\":" + pending + ",\"acks\":[]}}}");
    }
    static cJSON *lock_state()
    {
        std::string out;
        fx::sh(cloud->cmd("state"), &out);
        cJSON *st = cJSON_Parse(out.c_str());
        cJSON *l = cJSON_DetachItemFromObject(cJSON_GetObjectItem(st, "locks"), kAuth);
        cJSON_Delete(st);
        return l;
    }
};

SimLock start_lock(const char *auth_key)
{
    return SimLock({"--address", kAuth, "--authorised", "--pan", "0x1A2B", "--network-key", std::string(32, '0'),
                    "--session-const", "unused00", "--dyn-tail", "0000", "--authkey", "unused", "--local-key",
                    "unused", "--auth-key", auth_key});
}

TEST_F(LockCloud, AuthorisedLockTakesTheCloudsSessionKeyAndItsPasswords)
{
    ASSERT_TRUE(set_lock(kLockKey, cloud->dev_id, "[{\"operate\":24,\"result\":\"AQID\"}]"));
    SimLock lock = start_lock(kLockKey);
    if (!lock.ok())
        GTEST_SKIP() << "no PANEL_SOURCE_DIR";
    pal_log_set_level(LOG_LEVEL_TRACE);
    sdt::LogCapture log;

    // The lock's proof goes to the cloud; the cloud's numbers to the lock; its confirmation is
    // checked and answered with status 0.
    std::vector<std::string> req = lock.say("auth");
    ASSERT_EQ(1u, req.size());
    ASSERT_EQ("40 ", req[0].substr(0, 3));
    bytes proof = hexb(req[0].substr(3));
    EXPECT_EQ(0, from_wire(0x40, proof));
    std::vector<uint8_t> cmds;
    exchange(lock, &cmds);
    EXPECT_EQ((std::vector<uint8_t>{0x41, 0x42}), cmds);
    std::vector<std::string> st = lock.say("auth_state");
    ASSERT_EQ(1u, st.size());
    EXPECT_EQ("auth_state status=0 errors=0", st[0]);

    // What the cloud was given: the device address and the two halves in upper-case hex.
    std::vector<cJSON *> recs = cloud->records([](cJSON *r) {
        cJSON *a = cJSON_GetObjectItem(r, "api");
        return cJSON_IsString(a) && !strcmp(a->valuestring, "kora.device.fa.config.get");
    });
    ASSERT_EQ(1u, recs.size());
    cJSON *body = cJSON_Parse(cJSON_GetStringValue(cJSON_GetObjectItem(recs[0], "body")));
    ASSERT_NE(nullptr, body);
    EXPECT_STREQ(kAuth, cJSON_GetStringValue(cJSON_GetObjectItem(body, "uuid")));
    EXPECT_EQ(hexs(bytes(proof.begin() + 4, proof.begin() + 12), true),
              cJSON_GetStringValue(cJSON_GetObjectItem(body, "encryptedAuthKey")));
    EXPECT_EQ(hexs(bytes(proof.begin() + 12, proof.end()), true), cJSON_GetStringValue(cJSON_GetObjectItem(body, "hmac")));
    cJSON_Delete(body);
    for (cJSON *r : recs)
        cJSON_Delete(r);

    // The lock and the gateway hold the same session key, the one stored.
    st = lock.say("state");
    ASSERT_EQ(1u, st.size());
    uint8_t stored[16];
    ASSERT_EQ(0, subdev_sto_encrypt_key_read(kAuth, stored));
    bytes session(stored, stored + 16);
    EXPECT_EQ("state session=" + hexs(session) + " dynamic=none errors=0", st[0]);

    // The cloud's temporary-password command reaches the lock under that key; the lock's answer is
    // acknowledged to the cloud, which settles it.
    ASSERT_EQ(0, encrypt_sync_config(ctx()));
    encrypt_cmd_timer_cb(ctx());
    cmds.clear();
    exchange(lock, &cmds);
    EXPECT_EQ((std::vector<uint8_t>{0x00}), cmds);
    cJSON *ls = lock_state();
    ASSERT_NE(nullptr, ls);
    EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(ls, "pending")));
    char *acks = cJSON_PrintUnformatted(cJSON_GetObjectItem(ls, "acks"));
    EXPECT_STREQ("[{\"dpId\":24,\"result\":\"AQID\"}]", acks);
    cJSON_free(acks);
    cJSON_Delete(ls);
    EXPECT_EQ(0u, encrypt_queue_count(ctx()));

    // No key, challenge or proof in the log.
    std::string all = log.all();
    for (const bytes &secret : {session, bytes(proof.begin() + 4, proof.begin() + 12), bytes(proof.begin() + 12, proof.end())}) {
        EXPECT_EQ(std::string::npos, all.find(hexs(secret))) << hexs(secret);
        EXPECT_EQ(std::string::npos, all.find(hexs(secret, true))) << hexs(secret);
    }
    pal_log_set_level(LOG_LEVEL_DEBUG);
}

TEST_F(LockCloud, ASecondConfirmationIsRefused)
{
    ASSERT_TRUE(set_lock(kLockKey, cloud->dev_id));
    SimLock lock = start_lock(kLockKey);
    if (!lock.ok())
        GTEST_SKIP() << "no PANEL_SOURCE_DIR";
    std::vector<std::string> req = lock.say("auth");
    ASSERT_EQ(1u, req.size());
    ASSERT_EQ(0, from_wire(0x40, hexb(req[0].substr(3))));
    std::vector<sent> out = take();
    ASSERT_EQ(1u, out.size());
    std::vector<std::string> conf = lock.say(hex_line(out[0]));
    ASSERT_EQ(1u, conf.size());
    bytes c = hexb(conf[0].substr(3));
    for (uint8_t status : {0, 1}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(0, from_wire(0x42, c));
        out = take();
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ((bytes{c[0], c[1], 0, 1, status}), out[0].data);
    }
}

TEST_F(LockCloud, ARefusedProofIsNotAnswered)
{
    struct {
        const char *what, *cloud_key, *lock_key;
        bool own;
    } cases[] = {
        {"the cloud holds another key", "505152535455565758595a5b5c5d5e5f", kLockKey, true},
        {"the lock belongs to another gateway", kLockKey, kLockKey, false},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        kora_encrypt_ctx_reset(ctx());
        ASSERT_TRUE(set_lock(k.cloud_key, k.own ? cloud->dev_id : std::string("someoneelse000000")));
        SimLock lock = start_lock(k.lock_key);
        if (!lock.ok())
            GTEST_SKIP() << "no PANEL_SOURCE_DIR";
        std::vector<std::string> req = lock.say("auth");
        ASSERT_EQ(1u, req.size());
        EXPECT_EQ(-2, from_wire(0x40, hexb(req[0].substr(3))));
        EXPECT_TRUE(take().empty());
        uint8_t stored[16];
        EXPECT_NE(0, subdev_sto_encrypt_key_read(kAuth, stored));
    }
}

} // namespace

// The Zigbee service's gateway events and slots that reach the special devices: the cloud network
// status sent to the reliable-protocol locks, the engineering-device flag at activation, the
// binding result and online state of a bridging device's children. Frames are recorded where they
// would leave for the Zigbee host; the registry and the store are real.
#include "kora_encrypt.h"
#include "kora_engr_api.h"
#include "kora_reliable_trd_dev.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_msg.h"
#include "kora_zigbee_mgr.h"
#include "pal_log.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "subdev_test_util.h"
#include "test_fixtures.h"

#include "kora_app_config.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// One recorded ZCL send; data is a copy of the payload, so it stays valid after the host message
// is gone.
struct sent {
    std::string dev;
    uint16_t cluster;
    uint8_t cmd;
    bytes data;
};
// Guards g_sent, which recorder() fills and take() empties.
std::mutex g_mu;
std::vector<sent> g_sent;

// Stands in for the sender to the Zigbee host. It answers 0 for every message, so the code under
// test sees each send succeed, but keeps only the ZCL sends.
int recorder(const host_msg *m)
{
    if (m->id != HOST_MSG_ZCL_SEND)
        return 0;
    z3_zcl_msg z;
    // Only the wire header is copied into z; the payload is read from the bytes right behind it,
    // with z.data_len as its length, and not through a pointer in z.
    memcpy(&z, m->payload, Z3_ZCL_MSG_WIRE_LEN);
    char id[17];
    kora_z3_eui_to_id(z.eui64, id);
    const uint8_t *d = m->payload + Z3_ZCL_MSG_WIRE_LEN;
    std::lock_guard<std::mutex> g(g_mu);
    g_sent.push_back({id, z.cluster_id, z.cmd_id, bytes(d, d + z.data_len)});
    return 0;
}

// Hands over the frames recorded since the last call and leaves the list empty, so each test case
// counts only its own.
std::vector<sent> take()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<sent> v;
    v.swap(g_sent);
    return v;
}

const char *kLock = "00124b0012345678";
// The bits add up to 0x0C100900.
const uint32_t kLockBits = (1u << 20) | (1u << 26) | (1u << 27) | 0x0900; // encrypted lock, sub-type 0
const char *kFather = "0011223344556677";
const uint32_t kFatherBits = (2u << 16) | (1u << 20); // profile kind 2, bit 7 clear
// The father's 16-digit id, then "-v-" and the child's own address, which the father gets as the
// bytes 12 AB.
const char *kChild = "0011223344556677-v-12ab";

class ZigbeeMgrEvents : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        root = new fx::TempRoot();
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/data/backup").c_str(), 0755);
        cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\"}");
        ASSERT_EQ(0, kora_set_config(c));
        cJSON_Delete(c);
        // The recorder is in place before the first device is added, and the pauses between sends
        // become no-ops so the tests don't wait.
        kora_z3_msg_set_sender_for_test(recorder);
        kora_z3_msg_set_pause_for_test([](uint32_t) {});
        struct {
            const char *id;
            uint32_t uddd;
        } devs[] = {{kLock, kLockBits}, {kFather, kFatherBits}, {kChild, TRD_DEV_UDDD}};
        for (auto &d : devs) {
            ASSERT_TRUE(fx::subdev_add_local(3, d.id));
            kora_iot_get_dev_if(d.id)->uddd = d.uddd;
        }
    }
    static void TearDownTestSuite()
    {
        kora_z3_msg_set_sender_for_test(nullptr);
        kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
    }
    void SetUp() override
    {
        // The take() drops frames left by an earlier test.
        kora_zigbee_mgr_cbs_get(&cbs);
        take();
    }
    // The lock holds a valid session key, the command queue is empty.
    static void keyed_lock()
    {
        // The key goes into the store first and the context is initialised after that; the lookup
        // at the end then proves the key is there and its session valid.
        kora_encrypt_ctx *ctx = kora_encrypt_ctx_get();
        kora_encrypt_ctx_reset(ctx);
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(0, subdev_sto_encrypt_key_write(kLock, key));
        ASSERT_EQ(0, gw_encrypt_init(ctx));
        kora_encrypt_key k;
        ASSERT_EQ(0, encrypt_key_get(ctx, kLock, &k));
        ASSERT_EQ((uint32_t)ENCRYPT_KEY_SESSION_VALID, k.key_state);
    }
    // Network-status commands (0x25) queued for the lock.
    static int queued_net_stats()
    {
        // Looks at the command queue and not at g_sent: a command still waiting there has not
        // reached the recorder.
        int n = 0;
        for (kora_encrypt_node *q = kora_encrypt_ctx_get()->queue; q; q = q->next)
            if (q->cmd.cmd == 0x25 && !strncmp(q->cmd.dev_addr, kLock, 16))
                n++;
        return n;
    }
    gw_protocol_dev_cbs cbs;
};

TEST_F(ZigbeeMgrEvents, NetworkStatusGoesToLocksWhenTheCloudLinkComesOrGoes)
{
    // A new status of 1 queues one command even when the old one was 1 too; a new status of 0
    // queues one only after 1, so 2 -> 0 gives none.
    const struct {
        uint32_t old_stat, new_stat;
        int sent;
    } cases[] = {{0, 1, 1}, {1, 0, 1}, {1, 1, 1}, {0, 0, 0}, {2, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.old_stat) + " -> " + std::to_string(c.new_stat));
        // Starts every case with an empty queue. Without it the first three cases would count 1, 2
        // and 3 instead of 1 each.
        keyed_lock();
        uint32_t old_stat = c.old_stat;
        ASSERT_EQ(0, __gw_evt_cb_net_stat(&old_stat));
        EXPECT_EQ(0, kora_zigbee_srv_net_stat(c.new_stat));
        EXPECT_EQ(c.sent, queued_net_stats());
        // The new status is kept in every case, also when no command was queued.
        EXPECT_EQ(c.new_stat, kora_z3_get_nw_stat());
    }
    EXPECT_EQ(-2, __gw_evt_cb_mgr_net_stat(nullptr));
    kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
}

TEST_F(ZigbeeMgrEvents, ActivationRemovesTheEngineeringFlagOutsideEngineeringMode)
{
    const std::string flag = root->at("/data/backup/engineer_dev_flag.ini");
    // Only status 1 outside engineering mode removes the flag file.
    const struct {
        bool engr_mode;
        uint8_t status;
        bool kept;
    } cases[] = {{false, 1, false}, {false, 3, true}, {false, 2, true}, {true, 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.engr_mode) + "/" + std::to_string(c.status));
        if (c.engr_mode)
            gw_mgr_set_engr_mode();
        kora_iot_set_engineer_dev_flag(1);
        // The file must exist beforehand, or the case that expects it gone would pass without any
        // removal.
        ASSERT_EQ(0, access(flag.c_str(), F_OK));
        EXPECT_EQ(0, kora_zigbee_srv_active_stat(c.status));
        EXPECT_EQ(c.kept, access(flag.c_str(), F_OK) == 0);
        // Engineering mode is global state, so it is cleared before the next case.
        kora_engr_mode_clear();
    }
    kora_iot_set_engineer_dev_flag(0);
    EXPECT_EQ(-2, __gw_evt_cb_active_stat(nullptr));
}

TEST_F(ZigbeeMgrEvents, BridgeChildBindingResultGoesToItsFather)
{
    // The father hears 0x32 with the child's address (type 1, 12 AB) and 1 for bound, 0 for not.
    const struct {
        // The result is a return code, so the byte is its inverse: 0 means bound and is sent as 1.
        int result;
        uint8_t bound;
    } cases[] = {{0, 1}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(0, cbs.dev_bind(kChild, c.result));
        std::vector<sent> s = take();
        int frames = 0;
        for (const sent &f : s) {
            if (f.cluster != 0xEF00)
                continue;
            frames++;
            EXPECT_EQ(kFather, f.dev);
            // Makes sure the step back of four bytes from the end stays inside the payload; the
            // bytes before those four are not compared.
            ASSERT_GE(f.data.size(), 6u);
            EXPECT_EQ((bytes{1, 0x12, 0xAB, c.bound}), bytes(f.data.end() - 4, f.data.end()));
        }
        EXPECT_EQ(1, frames);
    }
    // A child of an unknown father: refused, nothing sent.
    EXPECT_EQ(-1, cbs.dev_bind("0011223344550000-v-12ab", 0));
    EXPECT_TRUE(take().empty());
    // A null id gives -2, apart from the -1 for an unknown father.
    EXPECT_EQ(-2, cbs.dev_bind(nullptr, 0));
}

TEST_F(ZigbeeMgrEvents, BridgeFatherOnlineStateReachesItsChildren)
{
    sdt::LogCapture log;
    int off = 0;
    cbs.dev_online(kFather, &off);
    // The text must match the log line letter for letter, spelling included.
    EXPECT_TRUE(log.has(std::string("father_dev[") + kFather + "] is onlie stat change to 0"));
    EXPECT_TRUE(log.has(std::string("set offline stat trd dev: ") + kChild));
    // Not a father (the child itself, a lock): nothing passed on.
    sdt::LogCapture other;
    // These calls are checked against a second capture, since the first already holds the father's
    // line.
    cbs.dev_online(kChild, &off);
    cbs.dev_online(kLock, &off);
    EXPECT_FALSE(other.has("father_dev["));
}

} // namespace

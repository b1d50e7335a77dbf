// The reliable private protocol against a lock peer written in the test from the frame tables: the
// gateway's frames are recorded where they would leave for the Zigbee host and decrypted with the
// keys the lock would hold; the lock's answers enter through the uplink's decryption and dispatch.
// The clock is driven; the command timer's ticks are called by the test.
#include "gateway_identity_fixture.h"
#include "kora_encrypt.h"
#include "kora_reliable.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_msg.h"
#include "kora_z3_uplink.h"
#include "lock_test_bytes.h"
#include "lock_uplink_test.h"
#include "sim_lock_process.h"
#include "pal_log.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "subdev_sto_rcd.h"
#include "subdev_test_util.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md5.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

std::atomic<uint64_t> g_ms{1000000};
uint64_t clock_ms() { return g_ms.load(); }
void advance_s(uint32_t s) { g_ms += (uint64_t)s * 1000; }

struct sent {
    std::string dev;
    uint8_t cmd;
    bytes data;
};
std::mutex g_mu;
std::vector<sent> g_sent;
std::function<void(const sent &)> g_on_send;

int recorder(const host_msg *m)
{
    if (m->id != 5)
        return 0;
    z3_zcl_msg z;
    memcpy(&z, m->payload, Z3_ZCL_MSG_WIRE_LEN);
    if (z.cluster_id != 0xEF00)
        return 0;
    char id[17];
    kora_z3_eui_to_id(z.eui64, id);
    const uint8_t *d = m->payload + Z3_ZCL_MSG_WIRE_LEN;
    sent s{id, z.cmd_id, bytes(d, d + z.data_len)};
    if (g_on_send) { // a device that answers before the send returns
        g_on_send(s);
        return 0;
    }
    std::lock_guard<std::mutex> g(g_mu);
    g_sent.push_back(s);
    return 0;
}

std::vector<sent> take()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<sent> v;
    v.swap(g_sent);
    return v;
}

bytes aes(const uint8_t *key, const bytes &in, bool enc) { return lockt::aes_ecb(key, in, enc); }

// The lock's view of a gateway request: decrypted, padding and the 6-byte suffix removed.
bytes open_req(const uint8_t *key, const bytes &in, bool suffix = true)
{
    bytes p = aes(key, in, false);
    EXPECT_FALSE(p.empty());
    if (p.empty())
        return p;
    p.resize(p.size() - p.back());
    if (suffix) {
        EXPECT_GE(p.size(), 6u);
        p.resize(p.size() - 6);
    }
    return p;
}

bytes md5(const bytes &in)
{
    bytes out(16);
    mbedtls_md5_ret(in.data(), in.size(), out.data());
    return out;
}

using lockt::hexb;
using lockt::hexs;

const uint32_t kLockBits = (1u << 20) | (1u << 26) | (1u << 27) | 0x0900;
const char *kLock = "00124b0012345678"; // sub-type 0
const char *kLock3 = "00124b0012340003";
const char *kLock4 = "00124b0012340004";
const char *kAuth = "00124b00123400a1"; // bit 31
const uint8_t kNwkKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const uint8_t kSession[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char *kConst = "LkSess01";
const char *kAuthkey = "0123456789abcdefGHIJKLMNOPQRSTUV";
const char *kLocalKey = "localkey89abcdef";

// The cloud stand-in: records each call's API and body; answers by API.
struct cloud_call {
    std::string api, body;
};
std::vector<cloud_call> g_calls;
std::string g_fa_answer;
int g_cloud_rc = 0;
cJSON *g_confirm_list = nullptr;

int cloud(const char *api, const char *, const char *json, cJSON **result)
{
    g_calls.push_back({api, json ? json : ""});
    if (g_cloud_rc != 0)
        return g_cloud_rc;
    if (!strcmp(api, "kora.device.fa.config.get") && result)
        *result = cJSON_Parse(g_fa_answer.c_str());
    if (!strcmp(api, "kora.device.zigbee.lock.temppwd.confirm.list") && result)
        *result = g_confirm_list ? cJSON_Duplicate(g_confirm_list, 1) : cJSON_CreateArray();
    return 0;
}

int nwk_info(uint16_t *pan, uint8_t key[16])
{
    *pan = 0x1A2B;
    memcpy(key, kNwkKey, 16);
    return 0;
}
void set_nw_stat(uint32_t v) { __gw_evt_cb_net_stat(&v); }

class ReliableLock : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static void SetUpTestSuite()
    {
        root = new fx::TempRoot();
        kora_hal_log_init();
        uni_time_init();
        uni_time_set_ms_clock(clock_ms);
        kora_z3_msg_set_sender_for_test(recorder);
        kora_z3_msg_set_pause_for_test([](uint32_t) {});
        struct {
            const char *id;
            uint32_t uddd;
        } devs[] = {{kLock, kLockBits}, {kLock3, kLockBits | 3}, {kLock4, kLockBits | 4},
                    {kAuth, kLockBits | (1u << 31)}};
        for (auto &d : devs) {
            ASSERT_TRUE(fx::subdev_add_local(3, d.id));
            kora_iot_get_dev_if(d.id)->uddd = d.uddd;
        }
        fx::GatewayIdentity gi;
        gi.dev_id = "gwdev0000000001";
        gi.authkey = kAuthkey;
        gi.local_key = kLocalKey;
        fx::set_gateway_identity(gi);
        static const kora_encrypt_ops eo = {nwk_info, nullptr};
        kora_encrypt_set_ops(&eo);
        kora_reliable_ops ro = {};
        ro.cloud_post = cloud;
        kora_reliable_set_ops(&ro);
    }
    static void TearDownTestSuite()
    {
        kora_reliable_set_ops(nullptr);
        kora_encrypt_set_ops(nullptr);
        kora_z3_msg_set_sender_for_test(nullptr);
        kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
        delete root;
    }
    void SetUp() override
    {
        kora_encrypt_ctx_reset(ctx());
        encrypt_counters_reset();
        encrypt_cfg_reload();
        ASSERT_EQ(0, encrypt_cfg_set(kConst, "A55A"));
        uni_time_set(1700000000, UNI_TIME_SRC_SYNC);
        uni_set_time_zone_seconds(3600);
        set_nw_stat(1);
        g_calls.clear();
        g_cloud_rc = 0;
        for (const char *id : {kLock, kLock3, kLock4, kAuth})
            subdev_sto_encrypt_key_delete(id);
        take();
    }
    static kora_encrypt_ctx *ctx() { return kora_encrypt_ctx_get(); }
    // The locks get the session key kSession as a restart would find it stored.
    void keyed()
    {
        for (const char *id : {kLock, kLock3, kLock4}) {
            ASSERT_EQ(0, subdev_sto_encrypt_key_write(id, kSession));
        }
        ASSERT_EQ(0, gw_encrypt_init(ctx()));
    }
    // A frame of the lock through the uplink's decryption and the dispatch; the dispatch's result
    // and, after -2001, the payload handed back.
    int from_lock(const char *id, uint8_t cmd, const bytes &plain, const uint8_t *key, bytes *back = nullptr)
    {
        return from_wire(id, cmd, key ? aes(key, plain, true) : plain, back, key != nullptr);
    }
    int from_wire(const char *id, uint8_t cmd, const bytes &wire, bytes *back = nullptr, bool enc = true)
    {
        return lockt::lock_frame_in(id, cmd, wire, back, enc);
    }
    static int q(const kora_encrypt_cmd &c) { return gw_process_cmd(&c, ctx()); }
    static kora_encrypt_cmd cmd(const char *id, const bytes &data, uint8_t max_sends, bool urgent, uint8_t c = 1)
    {
        kora_encrypt_cmd k;
        memset(&k, 0, sizeof k);
        snprintf(k.dev_addr, sizeof k.dev_addr, "%s", id);
        memcpy(k.data, data.data(), data.size());
        k.data_len = (uint16_t)data.size();
        k.cmd = c;
        k.fill_seq = 1;
        k.kind = ENCRYPT_KIND_PLAIN;
        k.urgent = urgent;
        k.max_sends = max_sends;
        k.result_kind = ENCRYPT_RESULT_NONE;
        return k;
    }
    // Ticks of the command timer every 3 s for the seconds given; the seconds (since the first tick)
    // at which a frame left.
    std::vector<uint32_t> tick_for(uint32_t seconds, std::vector<sent> *all = nullptr)
    {
        std::vector<uint32_t> at;
        for (uint32_t t = 0; t <= seconds; t += 3) {
            encrypt_cmd_timer_cb(ctx());
            for (sent &s : take()) {
                at.push_back(t);
                if (all)
                    all->push_back(s);
            }
            advance_s(3);
        }
        return at;
    }
};

TEST_F(ReliableLock, CountersStartAtTwoAndWrapAfter65000)
{
    EXPECT_EQ(2, encrypt_next_seq());
    for (int i = 3; i <= 65000; i++) {
        ASSERT_EQ(i, encrypt_next_seq());
    }
    EXPECT_EQ(1, encrypt_next_seq());
    EXPECT_EQ(2, encrypt_next_seq());
    EXPECT_EQ(2, encrypt_next_suffix());
}

TEST_F(ReliableLock, QueueSendsResendsOrdersAndRefuses)
{
    // A resendable, non-urgent command leaves on the timer's tick, not at once; a second equal one
    // is refused while it is queued; one sent once is never a duplicate.
    bytes d = {0, 0, 0x10, 1, 0, 1, 1};
    ASSERT_EQ(0, q(cmd(kLock, d, 3, false)));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(-1, q(cmd(kLock, d, 3, false)));
    EXPECT_EQ(0, q(cmd(kLock, d, 0, false)));
    EXPECT_EQ(0, q(cmd(kLock, d, 0, false)));
    EXPECT_EQ(2u, take().size());
    // Unanswered: sent at 0, 9 and 18 s, then dropped.
    EXPECT_EQ((std::vector<uint32_t>{0, 9, 18}), tick_for(40));
    EXPECT_EQ(0u, encrypt_queue_count(ctx()));
}

TEST_F(ReliableLock, TwoCommandsToOneLockGoOutThreeSecondsApartOldestFirst)
{
    ASSERT_EQ(0, q(cmd(kLock, {0, 0, 0xA1}, 1, false, 0xA1)));
    ASSERT_EQ(0, q(cmd(kLock, {0, 0, 0xA2}, 1, false, 0xA2)));
    ASSERT_EQ(0, q(cmd(kLock3, {0, 0, 0xB1}, 1, false, 0xB1)));
    std::vector<sent> all;
    std::vector<uint32_t> at = tick_for(6, &all);
    ASSERT_EQ(3u, all.size());
    // The other lock is not held back; the second of the first lock goes one tick later.
    EXPECT_EQ(0xA1, all[0].data[2]);
    EXPECT_EQ(0xB1, all[1].data[2]);
    EXPECT_EQ(0xA2, all[2].data[2]);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 3}), at);
    // Sequence numbers filled in order: 2, 3, 4.
    EXPECT_EQ(2, all[0].data[1]);
    EXPECT_EQ(3, all[2].data[1]);
}

TEST_F(ReliableLock, QueueLimitsAndSizes)
{
    for (int i = 0; i < ENCRYPT_QUEUE_MAX; i++) {
        ASSERT_EQ(0, q(cmd(kLock, {0, 0, (uint8_t)i, (uint8_t)(i >> 8)}, 3, false)));
    }
    EXPECT_EQ(-1, q(cmd(kLock, {0, 0, 0xFF, 0xFF}, 3, false)));
    EXPECT_EQ((uint32_t)ENCRYPT_QUEUE_MAX, encrypt_queue_count(ctx()));
    kora_encrypt_ctx_reset(ctx());
    // 122 bytes are sent; 123 are refused rather than queued unsendable.
    kora_encrypt_cmd c = cmd(kLock, bytes(122, 7), 0, true);
    EXPECT_EQ(0, gw_process_cmd(&c, ctx()));
    c.data_len = 123;
    EXPECT_EQ(-2, gw_process_cmd(&c, ctx()));
    EXPECT_EQ(1u, take().size());
    // A session-key command before the key exists is refused.
    c = cmd(kLock, {0, 0, 1}, 0, true);
    c.kind = ENCRYPT_KIND_SESSION;
    EXPECT_EQ(-1, gw_process_cmd(&c, ctx()));
}

TEST_F(ReliableLock, DecryptionChecksPadding)
{
    keyed();
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.cmd_id = 0x01;
    struct {
        uint8_t last;
        int rc;
        size_t len;
    } cases[] = {{0, 0, 16}, {17, -1, 0}, {4, 0, 12}, {16, 0, 0}};
    for (auto &c : cases) {
        bytes block(16, c.last);
        block[0] = 0x55;
        if (c.last == 16)
            block[0] = 16; // all padding: nothing left
        bytes wire = aes(kSession, block, true);
        wire.resize(16); // one block: the test's own padding is the block's last byte
        uint8_t *out = nullptr;
        uint32_t n = 0;
        int r = encrypt_decode(&m, kLock, wire.data(), 16, ctx(), &out, &n);
        EXPECT_EQ(c.last == 16 ? -1 : c.rc, r) << (int)c.last;
        if (r == 0) {
            EXPECT_EQ(c.len, n) << (int)c.last;
        }
        free(out);
    }
    uint8_t *out = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-6, encrypt_decode(&m, "00124b00deadbeef", bytes(16).data(), 16, ctx(), &out, &n));
}

TEST_F(ReliableLock, DispatchByCommand)
{
    keyed();
    struct {
        const char *dev;
        uint8_t cmd;
        bytes data;
        int rc;
        bytes back;
    } cases[] = {
        {kLock3, 0x01, {0, 9, 8, 4, 0, 1}, -2001, {8, 4, 0, 1}}, // DP 8 of sub-type 3: DP data
        {kLock4, 0x02, {0, 9, 21, 4, 0, 1}, -2001, {21, 4, 0, 1}}, // sub-type 4: every DP is DP data
        {kLock, 0x01, {0, 9, 8, 4, 0}, -1, {}},                    // 5 bytes
        {kLock, 0x60, {0, 9}, -2001, {}},
        {kLock, 0x36, {0, 9, 1, 2, 3}, -1, {}},
        {kLock, 0x36, {0, 9, 1, 2, 3, 4}, -2001, {1, 2, 3, 4}},
        {kLock, 0x70, {0, 9, 1}, -6, {}},
        {kLock, 0x01, {0}, -2, {}},
        // Services whose slots are empty in this test: not ready.
        {kLock, 0x11, {0, 9, 1}, -4, {}},
        {kLock, 0x31, {0, 9, 1}, -4, {}},
        {kLock, 0x53, {0, 9, 1}, -4, {}},
    };
    for (auto &c : cases) {
        bytes back;
        EXPECT_EQ(c.rc, from_lock(c.dev, c.cmd, c.data, nullptr, &back)) << (int)c.cmd;
        if (c.rc == -2001) {
            EXPECT_EQ(c.back, back) << (int)c.cmd;
        }
    }
}

TEST_F(ReliableLock, LockDpGoesTheEncryptedWayAndItsAnswerComesBackAsDp)
{
    keyed();
    // DP 21 to a lock of sub-type 0: urgent, 2 sends, the answer handed back as DP data.
    uint8_t eui[8];
    kora_z3_id_to_eui(kLock, eui);
    bytes dp = {21, 0, 0, 2, 0xAB, 0xCD};
    ASSERT_EQ(0, kora_reliable_lock_dp_send(kLockBits, dp.data(), (uint16_t)dp.size(), eui));
    std::vector<sent> s = take();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(0, s[0].cmd);
    bytes p = open_req(kSession, s[0].data);
    ASSERT_EQ(8u, p.size());
    EXPECT_EQ((bytes{0, 2}), bytes(p.begin(), p.begin() + 2));
    EXPECT_EQ(dp, bytes(p.begin() + 2, p.end()));
    // A result larger than the node's result area is refused; the node keeps waiting.
    bytes big = {0, 2};
    big.resize(2 + ENCRYPT_RESULT_MAX + 1, 21); // DP 21, a lock-protocol DP
    EXPECT_EQ(-2, from_lock(kLock, 0x01, big, kSession));
    EXPECT_EQ(1u, encrypt_queue_count(ctx()));
    // The lock answers with the request's sequence number.
    bytes back;
    EXPECT_EQ(-2001, from_lock(kLock, 0x01, {0, 2, 21, 4, 0, 1, 1}, kSession, &back));
    EXPECT_EQ((bytes{21, 4, 0, 1, 1}), back);
    EXPECT_EQ(0u, encrypt_queue_count(ctx()));
    // A second answer matches nothing.
    EXPECT_EQ(-6, from_lock(kLock, 0x01, {0, 2, 21, 4, 0, 1, 1}, kSession));
    // DP 5 of a lock of sub-type 3 is a lock-protocol DP: matched to its command by number, its
    // result acknowledged to the cloud; DP 44 goes to the fingerprint service (empty slot here).
    uint8_t eui3[8];
    kora_z3_id_to_eui(kLock3, eui3);
    bytes dp5 = {5, 0, 0, 1, 7};
    ASSERT_EQ(0, kora_reliable_lock_dp_send(kLockBits | 3, dp5.data(), (uint16_t)dp5.size(), eui3));
    EXPECT_TRUE(take().empty()); // not urgent: the timer sends it
    std::vector<sent> t;
    tick_for(0, &t);
    ASSERT_EQ(1u, t.size());
    bytes q5 = open_req(kSession, t[0].data);
    g_calls.clear();
    EXPECT_EQ(0, from_lock(kLock3, 0x01, {q5[0], q5[1], 5, 0, 0, 1, 0}, kSession));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("{\"mac\":\"00124b0012340003\",\"dpId\":5,\"result\":\"AA==\"}", g_calls[0].body);
    EXPECT_EQ(-4, kora_reliable_lock_dp_send(kLockBits | 3, bytes{44, 0, 0, 1, 1}.data(), 5, eui3));
    // Frames outside 4-120 bytes are refused.
    EXPECT_EQ(-2, kora_reliable_lock_dp_send(kLockBits, bytes(121).data(), 121, eui));
    EXPECT_EQ(-2, kora_reliable_lock_dp_send(kLockBits, bytes(3).data(), 3, eui));
}

TEST_F(ReliableLock, TimeReplyAndNetStatus)
{
    keyed();
    // Before the zone is known a request is not answered.
    uni_set_time_zone_seconds(3600);
    EXPECT_EQ(0, from_lock(kLock, 0x24, {0x00, 0x12}, kSession));
    std::vector<sent> s = take();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(0x24, s[0].cmd);
    EXPECT_EQ(hexb("00126553F1006553FF10"), open_req(kSession, s[0].data));
    EXPECT_EQ(0, from_lock(kLock, 0x25, {0x00, 0x13}, kSession));
    s = take();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ((bytes{0x00, 0x13, 1}), open_req(kSession, s[0].data));
    set_nw_stat(0);
    s.clear();
    EXPECT_EQ(0, kora_send_reliable_net_stat(kLockBits, kora_iot_get_dev_if(kLock), nullptr, 0));
    EXPECT_TRUE(take().empty()); // unprompted: queued for the timer with 5 sends
    tick_for(0, &s);
    ASSERT_EQ(1u, s.size());
    bytes p = open_req(kSession, s[0].data);
    EXPECT_EQ(0, p[2]);
}

TEST_F(ReliableLock, RecordsReportedOnceAndAcknowledgedEachTime)
{
    keyed();
    // A raw DP 39 record goes to the cloud as a temporary-password result.
    bytes rec = {0x00, 0x07, 1, 0x65, 0x53, 0xF1, 0x00, 39, 0, 0, 3, 'a', 'b', 'c'};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0, from_lock(kLock, 0x23, rec, kSession));
        std::vector<sent> s = take();
        ASSERT_EQ(1u, s.size());
        EXPECT_EQ(0x23, s[0].cmd);
        EXPECT_EQ(bytes(rec.begin(), rec.begin() + 7), open_req(kSession, s[0].data));
    }
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("kora.device.zigbee.lock.temppwd.ack", g_calls[0].api);
    EXPECT_EQ("{\"mac\":\"00124b0012345678\",\"dpId\":39,\"result\":\"YWJj\"}", g_calls[0].body);
    // 21 entries: nothing reported, -1; an entry longer than the frame: -2.
    bytes many = {0x00, 0x08, 0, 0, 0, 0, 0};
    for (int i = 0; i < 21; i++)
        many.insert(many.end(), {(uint8_t)(1 + i), 1, 0, 1, 1});
    EXPECT_EQ(-1, from_lock(kLock, 0x23, many, kSession));
    EXPECT_EQ(-2, from_lock(kLock, 0x23, {0, 9, 0, 0, 0, 0, 0, 1, 1, 0, 5, 1}, kSession));
    EXPECT_EQ(1u, g_calls.size());
    EXPECT_TRUE(take().empty());
}

TEST_F(ReliableLock, LocalKeyExchange)
{
    kora_encrypt_ctx_reset(ctx());
    subdev_dev_if *dev = kora_iot_get_dev_if(kLock);
    ASSERT_EQ(0, gw_encrypt_dev_add(ctx(), dev, dev->uddd));
    // The lock opens 0x21 with its address and finds the base key it derives itself.
    std::vector<sent> s = take();
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(0x21, s[0].cmd);
    bytes base = md5(hexb("32423141" "8899AABBCCDDEEFF" "35363738"));
    bytes p = open_req((const uint8_t *)kLock, s[0].data);
    ASSERT_EQ(22u, p.size());
    EXPECT_EQ((bytes{0x56, 0, 0, 16}), bytes(p.begin() + 2, p.begin() + 6));
    EXPECT_EQ(base, bytes(p.begin() + 6, p.end()));
    // Base-key report; a report of an unknown number is dropped.
    EXPECT_EQ(-6, from_lock(kLock, 0x21, {0x7F, 0x7F}, (const uint8_t *)kLock));
    EXPECT_EQ(0, from_lock(kLock, 0x21, bytes(p.begin(), p.begin() + 2), (const uint8_t *)kLock));
    s = take();
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(0x22, s[0].cmd);
    bytes a = open_req(base.data(), s[0].data);
    ASSERT_EQ(10u, a.size());
    EXPECT_EQ((bytes{0x55, 0, 0, 4}), bytes(a.begin() + 2, a.begin() + 6));
    // Random B with a wrong length field is refused and changes nothing.
    bytes rb = {a[0], a[1], 0x55, 0, 0, 5, 0xB1, 0xB2, 0xB3, 0xB4};
    EXPECT_EQ(-1, from_lock(kLock, 0x22, rb, base.data()));
    rb[5] = 4;
    EXPECT_EQ(0, from_lock(kLock, 0x22, rb, base.data()));
    bytes session(a.begin() + 6, a.end());
    session.insert(session.end(), rb.begin() + 6, rb.end());
    session.insert(session.end(), kConst, kConst + 8);
    uint8_t stored[16];
    ASSERT_EQ(0, subdev_sto_encrypt_key_read(kLock, stored));
    EXPECT_EQ(session, bytes(stored, stored + 16));
    // The dynamic key, checked by the lock.
    s = take();
    ASSERT_EQ(1u, s.size());
    ASSERT_EQ(0x20, s[0].cmd);
    bytes dk = open_req(session.data(), s[0].data);
    ASSERT_EQ(22u, dk.size());
    bytes in(kAuthkey, kAuthkey + 16);
    in.insert(in.end(), kLock, kLock + 16);
    bytes inner(kAuthkey, kAuthkey + 16);
    inner.insert(inner.end(), kLocalKey, kLocalKey + 16);
    bytes mi = md5(inner);
    in.insert(in.end(), mi.begin(), mi.end());
    in.insert(in.end(), {0xA5, 0x5A});
    EXPECT_EQ(md5(in), bytes(dk.begin() + 6, dk.end()));
    // Its result: time, network status, DP query.
    EXPECT_EQ(0, from_lock(kLock, 0x20, {dk[0], dk[1], 0}, session.data()));
    s = take();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ(0x24, s[0].cmd);
    EXPECT_EQ(0x03, s[1].cmd);
    s.clear();
    tick_for(0, &s); // the unprompted network status waits for the timer
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(0x25, s[0].cmd);
    EXPECT_EQ(1, open_req(session.data(), s[0].data).at(2));
}

TEST_F(ReliableLock, NoExchangeWithoutTheSettings)
{
    encrypt_cfg_reload();
    ASSERT_EQ(0, encrypt_cfg_set(nullptr, "A55A")); // no session constant
    subdev_dev_if *dev = kora_iot_get_dev_if(kLock);
    EXPECT_EQ(-1, gw_encrypt_dev_add(ctx(), dev, dev->uddd));
    EXPECT_TRUE(take().empty());
    kora_encrypt_key k;
    EXPECT_EQ(-1, encrypt_key_get(ctx(), kLock, &k));
    EXPECT_EQ(-1, encrypt_cfg_set("short", "A55A"));
}

TEST_F(ReliableLock, SettingsFromTheFile)
{
    mkdir(root->at("/appconfigs").c_str(), 0755);
    struct {
        const char *text;
        int rc; // of the exchange's start
    } cases[] = {
        {"{\"session_const\":\"LkSess01\",\"dyn_key_tail\":\"a55a\"}", 0},
        {"{\"session_const\":\"LkSess01\"}", -1},                         // no tail
        {"{\"session_const\":\"LkSess0\",\"dyn_key_tail\":\"a55a\"}", -1}, // 7 characters
        {"{\"session_const\":\"LkSess01\",\"dyn_key_tail\":\"a5\"}", -1},  // one byte
        {"not json", -1},
    };
    subdev_dev_if *dev = kora_iot_get_dev_if(kLock);
    for (auto &c : cases) {
        fx::write_file(root->at(ENCRYPT_CFG_FILE), c.text);
        encrypt_cfg_reload();
        kora_encrypt_ctx_reset(ctx());
        EXPECT_EQ(c.rc, gw_encrypt_dev_add(ctx(), dev, dev->uddd)) << c.text;
        EXPECT_EQ(c.rc == 0 ? 1u : 0u, take().size()) << c.text;
    }
    unlink(root->at(ENCRYPT_CFG_FILE).c_str());
    encrypt_cfg_reload();
    EXPECT_EQ(-1, gw_encrypt_dev_add(ctx(), dev, dev->uddd));
}

TEST_F(ReliableLock, AuthorisationKey)
{
    bytes hra(32, 0xA1), hrb(32, 0xB2), arb(32, 0xC3), sk(16, 0x5C);
    g_fa_answer = "{\"hmacRandomA\":\"" + hexs(hra) + "\",\"hmacRandomB\":\"" + hexs(hrb) + "\",\"aesRandomB\":\"" +
                  hexs(arb) + "\",\"sessionKey\":\"" + hexs(sk) + "\"}";
    bytes req = {0x00, 0x31, 0x01, 8, 0xAA, 0xBB, 0xCC, 0xDD, 0x11, 0x22, 0x33, 0x44};
    // A length byte that does not match, or an odd one, is refused without a cloud call.
    bytes bad = req;
    bad[3] = 9;
    EXPECT_EQ(-2, from_lock(kAuth, 0x40, bad, nullptr));
    bytes odd = {0x00, 0x31, 0x01, 3, 1, 2, 3};
    EXPECT_EQ(-2, from_lock(kAuth, 0x40, odd, nullptr));
    bytes over = {0x00, 0x31, 0x01, 130};
    over.resize(134, 0x77);
    EXPECT_EQ(-2, from_lock(kAuth, 0x40, over, nullptr));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(0, from_lock(kAuth, 0x40, req, nullptr));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("{\"uuid\":\"00124b00123400a1\",\"encryptedAuthKey\":\"AABBCCDD\",\"hmac\":\"11223344\"}",
              g_calls[0].body);
    std::vector<sent> s = take();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ(0x41, s[0].cmd);
    bytes want = {0x00, 0x31, 0x00, 0x40};
    want.insert(want.end(), hra.begin(), hra.end());
    want.insert(want.end(), arb.begin(), arb.end());
    EXPECT_EQ(want, s[0].data);
    bytes conf = {0x00, 0x32, 0x01, 32};
    conf.insert(conf.end(), hrb.begin(), hrb.end());
    for (uint8_t status : {0, 1}) {
        EXPECT_EQ(0, from_lock(kAuth, 0x42, conf, nullptr));
        s = take();
        ASSERT_EQ(1u, s.size());
        EXPECT_EQ((bytes{0x00, 0x32, 0, 1, status}), s[0].data);
    }
    uint8_t stored[16];
    ASSERT_EQ(0, subdev_sto_encrypt_key_read(kAuth, stored));
    EXPECT_EQ(sk, bytes(stored, stored + 16));
}

TEST_F(ReliableLock, TemporaryPasswordSync)
{
    // No encrypted device: no cloud call.
    EXPECT_EQ(0, encrypt_sync_config(ctx()));
    EXPECT_TRUE(g_calls.empty());
    keyed();
    g_cloud_rc = -1;
    EXPECT_EQ(ENCRYPT_ERR_SYNC_CLOUD, encrypt_sync_config(ctx()));
    g_cloud_rc = 0;
    // A value of 123 bytes is skipped; the next item is queued (resendable, acknowledged to the cloud).
    std::string big(164, 'A'); // 123 bytes
    std::string list = "[{\"operate\":22,\"mac\":\"" + std::string(kLock) + "\",\"result\":\"" + big +
                       "\"},{\"operate\":24,\"mac\":\"" + kLock + "\",\"result\":\"AQID\"}]";
    g_confirm_list = cJSON_Parse(list.c_str());
    EXPECT_EQ(0, encrypt_sync_config(ctx()));
    EXPECT_EQ(1u, encrypt_queue_count(ctx()));
    std::vector<sent> s;
    tick_for(0, &s);
    ASSERT_EQ(1u, s.size());
    bytes p = open_req(kSession, s[0].data);
    EXPECT_EQ((bytes{24, 0, 0, 3, 1, 2, 3}), bytes(p.begin() + 2, p.end()));
    // The lock's answer is acknowledged to the cloud and the node dropped.
    g_calls.clear();
    EXPECT_EQ(0, from_lock(kLock, 0x01, {p[0], p[1], 24, 0, 0, 1, 0}, kSession));
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("kora.device.zigbee.lock.temppwd.ack", g_calls[0].api);
    EXPECT_EQ(0u, encrypt_queue_count(ctx()));
    // A malformed item stops the walk.
    cJSON_Delete(g_confirm_list);
    g_confirm_list = cJSON_Parse("[{\"operate\":\"x\"}]");
    EXPECT_EQ(-9, encrypt_sync_config(ctx()));
    cJSON_Delete(g_confirm_list);
    g_confirm_list = nullptr;
}

} // namespace

namespace {

std::string hex_line(uint8_t cmd, const bytes &d)
{
    char c[4];
    snprintf(c, sizeof c, "%02x", cmd);
    return std::string(c) + " " + hexs(d);
}

TEST_F(ReliableLock, ExchangeWithTheSimulatedLock)
{
    SimLock lock({"--address", kLock, "--sub-type", "0", "--pan", "0x1A2B", "--network-key",
                  hexs(bytes(kNwkKey, kNwkKey + 16)), "--session-const", kConst, "--dyn-tail", "a55a", "--authkey",
                  kAuthkey, "--local-key", kLocalKey});
    if (!lock.ok())
        GTEST_SKIP() << "no PANEL_SOURCE_DIR";
    pal_log_set_level(LOG_LEVEL_TRACE);
    sdt::LogCapture log;
    kora_encrypt_ctx_reset(ctx());
    subdev_dev_if *dev = kora_iot_get_dev_if(kLock);
    ASSERT_EQ(0, gw_encrypt_dev_add(ctx(), dev, dev->uddd));
    // Each gateway frame to the lock; each answer back through decryption and dispatch.
    std::vector<uint8_t> cmds;
    for (int round = 0; round < 8; round++) {
        std::vector<sent> out = take();
        if (out.empty())
            tick_for(0, &out); // what waits for the timer (the network status)
        if (out.empty())
            break;
        for (sent &f : out) {
            cmds.push_back(f.cmd);
            for (const std::string &a : lock.say(hex_line(f.cmd, f.data))) {
                uint8_t c = (uint8_t)strtoul(a.substr(0, 2).c_str(), nullptr, 16);
                EXPECT_EQ(0, from_wire(kLock, c, hexb(a.substr(3)))) << a;
            }
        }
    }
    // Base key, random A, dynamic key, time, DP query, network status.
    EXPECT_EQ((std::vector<uint8_t>{0x21, 0x22, 0x20, 0x24, 0x03, 0x25}), cmds);
    std::vector<std::string> st = lock.say("state");
    ASSERT_EQ(1u, st.size());
    kora_encrypt_key k;
    ASSERT_EQ(0, encrypt_key_get(ctx(), kLock, &k));
    EXPECT_EQ(ENCRYPT_KEY_SESSION_VALID, k.key_state);
    EXPECT_EQ("state session=" + hexs(bytes(k.session_key, k.session_key + 16)) + " dynamic=ok errors=0", st[0]);
    // A lock-protocol DP command and the lock's answer, handed back as DP data.
    uint8_t eui[8];
    kora_z3_id_to_eui(kLock, eui);
    bytes dp = {21, 0, 0, 1, 0x5A};
    ASSERT_EQ(0, kora_reliable_lock_dp_send(dev->uddd, dp.data(), (uint16_t)dp.size(), eui));
    std::vector<sent> out = take();
    ASSERT_EQ(1u, out.size());
    std::vector<std::string> ans = lock.say(hex_line(out[0].cmd, out[0].data));
    ASSERT_EQ(1u, ans.size());
    bytes back;
    EXPECT_EQ(-2001, from_wire(kLock, 0x01, hexb(ans[0].substr(3)), &back));
    EXPECT_EQ(dp, back);
    // No key, no random number, no plain lock payload in the log, in either case of hex.
    bytes session(k.session_key, k.session_key + 16), base = md5(hexb("32423141" "8899AABBCCDDEEFF" "35363738"));
    std::string all = log.all();
    EXPECT_NE(std::string::npos, all.find("seq:")); // the capture sees the queue's debug lines
    for (const bytes &secret : {session, base, bytes(session.begin(), session.begin() + 4),
                                bytes(session.begin() + 4, session.begin() + 8)}) {
        EXPECT_EQ(std::string::npos, all.find(hexs(secret))) << hexs(secret);
        EXPECT_EQ(std::string::npos, all.find(hexs(secret, true))) << hexs(secret);
    }
    // After a restart the stored key is taken and no exchange starts.
    kora_encrypt_ctx_reset(ctx());
    take();
    ASSERT_EQ(0, gw_encrypt_init(ctx()));
    ASSERT_EQ(0, encrypt_key_get(ctx(), kLock, &k));
    EXPECT_EQ(session, bytes(k.session_key, k.session_key + 16));
    out.clear();
    tick_for(30, &out);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(take().empty());
    pal_log_set_level(LOG_LEVEL_DEBUG);
}

// A lock that answers at once: its answer is processed before the gateway's send has returned, and
// still finds the command it answers (each step is queued before it leaves).
TEST_F(ReliableLock, AnswersBeforeTheSendReturnsAreMatched)
{
    SimLock lock({"--address", kLock, "--sub-type", "0", "--pan", "0x1A2B", "--network-key",
                  hexs(bytes(kNwkKey, kNwkKey + 16)), "--session-const", kConst, "--dyn-tail", "a55a", "--authkey",
                  kAuthkey, "--local-key", kLocalKey});
    if (!lock.ok())
        GTEST_SKIP() << "no PANEL_SOURCE_DIR";
    kora_encrypt_ctx_reset(ctx());
    std::vector<uint8_t> cmds;
    std::vector<int> results;
    g_on_send = [&](const sent &f) {
        cmds.push_back(f.cmd);
        for (const std::string &a : lock.say(hex_line(f.cmd, f.data)))
            results.push_back(from_wire(kLock, (uint8_t)strtoul(a.substr(0, 2).c_str(), nullptr, 16), hexb(a.substr(3))));
    };
    subdev_dev_if *dev = kora_iot_get_dev_if(kLock);
    EXPECT_EQ(0, gw_encrypt_dev_add(ctx(), dev, dev->uddd));
    // A lock command with resends (DP 21: urgent, two sends), answered at once: matched, not resent.
    uint8_t eui[8];
    kora_z3_id_to_eui(kLock, eui);
    bytes dp = {21, 0, 0, 1, 0x5A};
    EXPECT_EQ(0, kora_reliable_lock_dp_send(dev->uddd, dp.data(), (uint16_t)dp.size(), eui));
    g_on_send = nullptr;
    EXPECT_EQ((std::vector<uint8_t>{0x21, 0x22, 0x20, 0x24, 0x03, 0x00}), cmds);
    for (int r : results) {
        EXPECT_TRUE(r == 0 || r == -2001) << r;
    }
    std::vector<std::string> st = lock.say("state");
    ASSERT_EQ(1u, st.size());
    EXPECT_NE(std::string::npos, st[0].find("dynamic=ok errors=0")) << st[0];
    kora_encrypt_key k;
    ASSERT_EQ(0, encrypt_key_get(ctx(), kLock, &k));
    EXPECT_EQ(ENCRYPT_KEY_SESSION_VALID, k.key_state);
    // Nothing answered is sent again: the next ticks send only the unprompted network status.
    take();
    std::vector<sent> out;
    tick_for(9, &out);
    ASSERT_FALSE(out.empty());
    for (const sent &f : out) {
        EXPECT_EQ(0x25, f.cmd);
    }
}

// Random and truncated frames of every command through decryption and dispatch: clear results,
// never a fault (the sanitizer build checks the memory).
TEST_F(ReliableLock, FuzzedFramesOfEveryCommand)
{
    keyed();
    uint32_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return (uint8_t)(seed >> 16);
    };
    for (const char *id : {kLock, kLock3, kLock4, kAuth}) {
        for (int cmd = 0; cmd < 0x62; cmd++) {
            for (size_t len : {0, 1, 2, 3, 6, 7, 11, 36, 68, 130, 1198}) {
                bytes d(len);
                for (uint8_t &b : d)
                    b = rnd();
                if (len >= 4 && cmd == 0x40)
                    d[3] = (uint8_t)(len - 4); // a well-formed length now and then
                from_lock(id, (uint8_t)cmd, d, nullptr);
                from_lock(id, (uint8_t)cmd, d, kSession);
            }
        }
    }
    take();
    kora_encrypt_ctx_reset(ctx());
}

} // namespace

// The rex lock line against a lock written in the test from the frame tables: the gateway's frames
// leave through the Zigbee host link (a UDP peer in the host's place) and are opened with the keys
// the lock would hold; the lock's frames enter through the uplink codecs. The clock is driven; the
// command timer's ticks are called by the test; one story runs against the simulated rex lock of
// tools/ncp_sim as well. The cloud and the gateway's network status are stand-ins of the test.
#include "codec_link.h"

#include "gw_cntl.h"
#include "kora_reliable.h"
#include "kora_z3_lock_encrypt.h"
#include "lock_cmd_queue.h"
#include "lock_test_bytes.h"
#include "rex_lock_encrypt.h"
#include "sim_lock_process.h"
#include "subdev_sto_rcd.h"
#include "subdev_test_util.h"
#include "uni_time.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

using namespace cdc;

namespace {

using bytes = std::vector<uint8_t>;

const char *kRex = "00124b0012345678", *kRex2 = "00124b00123456aa";
const char *kConst = "RxSess42";
const uint8_t kNwkKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const bytes kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::atomic<uint64_t> g_ms{5000000};
uint64_t clock_ms() { return g_ms.load(); }
void advance_s(uint32_t s) { g_ms += (uint64_t)s * 1000; }

// ---- Cloud and network-status stand-ins ----
struct cloud_call {
    std::string api, body;
};
std::vector<cloud_call> g_calls;
int g_cloud_rc = 0;
std::string g_confirm_list = "[]";
int g_nw = GW_NW_STAT_CLOUD;

int cloud(const char *api, const char *, const char *json, cJSON **result)
{
    g_calls.push_back({api, json ? json : ""});
    if (g_cloud_rc != 0)
        return g_cloud_rc;
    if (!strcmp(api, "kora.device.zigbee.lock.temppwd.confirm.list") && result)
        *result = cJSON_Parse(g_confirm_list.c_str());
    return 0;
}
int nw_status() { return g_nw; }

std::vector<std::string> apis()
{
    std::vector<std::string> v;
    for (const cloud_call &c : g_calls)
        v.push_back(c.api);
    return v;
}

// ---- The lock ----
bytes aes(const bytes &key, const bytes &in, bool enc)
{
    bytes out = lockt::aes_ecb(key.data(), in, enc);
    if (!enc && !out.empty()) {
        uint8_t pad = out.back();
        if (pad < 1 || pad > 16 || pad > out.size())
            return {};
        out.resize(out.size() - pad);
    }
    return out;
}

bytes inner(uint8_t cmd, uint8_t second, const bytes &data, uint16_t seq, uint32_t utc = 1700000000)
{
    bytes b = {cmd, second, (uint8_t)data.size(), 16, (uint8_t)(seq >> 8), (uint8_t)seq,
               (uint8_t)(utc >> 24), (uint8_t)(utc >> 16), (uint8_t)(utc >> 8), (uint8_t)utc};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

using lockt::hexs;

// A request the gateway sent, as the lock opens it.
struct opened {
    uint8_t counter, kind, type;
    uint8_t cmd = 0, second = 0;
    uint16_t seq = 0;
    uint32_t utc = 0;
    bytes data;
    bool ok = false;
};

struct RexPeer {
    std::string addr;
    bytes base_key, session;
    bytes rb = {0xB1, 0xB2, 0xB3, 0xB4};
    uint8_t counter = 0;

    bytes addr_key() const
    {
        bytes k;
        for (char c : addr)
            k.push_back((uint8_t)toupper((unsigned char)c));
        return k;
    }
    opened open(const bytes &air) const
    {
        opened o{};
        if (air.size() < 4 || air.size() != 4u + air[3])
            return o;
        o.counter = air[0];
        o.kind = air[1];
        o.type = air[2];
        bytes p(air.begin() + 4, air.end());
        if (o.kind == 17) {
            const bytes &key = o.type == 5 ? addr_key() : o.type == 1 ? base_key : session;
            if (key.size() != 16)
                return o;
            p = aes(key, p, false);
        }
        if (p.size() < 10 || p.size() != 10u + p[2] || p[3] != 16)
            return o;
        o.cmd = p[0];
        o.second = p[1];
        o.seq = (uint16_t)(p[4] << 8 | p[5]);
        o.utc = (uint32_t)p[6] << 24 | (uint32_t)p[7] << 16 | (uint32_t)p[8] << 8 | p[9];
        o.data.assign(p.begin() + 10, p.end());
        o.ok = true;
        return o;
    }
    // A frame of the lock: its counter, kind, type, length, payload.
    bytes out(uint8_t kind, uint8_t type, const bytes &payload)
    {
        counter++;
        bytes b = {(uint8_t)(counter % 127), kind, type, (uint8_t)payload.size()};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }
    // The lock's answer to a request (empty: none).
    bytes answer(const bytes &air)
    {
        opened o = open(air);
        if (!o.ok)
            return {};
        if (o.type == 5 && o.cmd == 0x56 && o.data.size() == 16) {
            base_key = o.data;
            return out(17, 5, aes(addr_key(), inner(0x56, 0, {}, o.seq), true));
        }
        if (o.type == 1 && o.cmd == 0x55 && o.data.size() == 4) {
            session = o.data;
            session.insert(session.end(), rb.begin(), rb.end());
            session.insert(session.end(), kConst, kConst + 8);
            return out(17, 2, aes(base_key, inner(0x55, 0, rb, o.seq), true));
        }
        if (o.type == 3)
            return result(o.seq, o.cmd, o.data);
        return {};
    }
    bytes result(uint16_t seq, uint8_t cmd, const bytes &data, uint8_t type = 4, uint8_t second = 0)
    {
        return out(17, type, aes(session, inner(cmd, second, data, seq), true));
    }
};

// The simulated rex lock of tools/ncp_sim (zoo_rex.py in line mode) as a child process: the
// gateway's frames in, the lock's frames out.
class SimRex : public SimLineProcess {
public:
    explicit SimRex(const std::vector<std::string> &args) : SimLineProcess("zoo_rex.py", args, true) {}
    // One line to the lock; its frames up to "." (none when it ended).
    std::vector<bytes> say(const std::string &line)
    {
        std::vector<bytes> got;
        for (const std::string &l : say_lines(line))
            got.push_back(hx(l));
        return got;
    }
};

class RexLine : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        for (const char *id : {kRex, kRex2}) {
            add_dev(id, uddd_of(9, 1, STD));
            kora_iot_get_dev_if(id)->tp = 3;
        }
        uni_time_set_ms_clock(clock_ms);
        kora_reliable_ops ro = {};
        ro.cloud_post = cloud;
        kora_reliable_set_ops(&ro);
        static const GW_LINK_OPS_S lo = {nw_status, nullptr, nullptr, nullptr, nullptr};
        gw_cntl_reg_link_ops(&lo);
        QXZ3_GLOBALS_S *g = kora_z3_globals();
        g->pan_id = 0x1A2B;
        memcpy(g->network_key, kNwkKey, 16);
    }
    static void TearDownTestSuite()
    {
        rex_encrypt_ctx_reset(ctx());
        gw_cntl_reg_link_ops(nullptr);
        kora_reliable_set_ops(nullptr);
        uni_time_set_ms_clock(nullptr);
        CodecLink::TearDownTestSuite();
    }
    void SetUp() override
    {
        CodecLink::SetUp();
        rex_encrypt_ctx_reset(ctx());
        rex_encrypt_counters_set(1, 0);
        uni_time_set(1700000000, UNI_TIME_SRC_SYNC);
        for (const char *id : {kRex, kRex2})
            subdev_sto_encrypt_key_delete(id);
        set_const(kConst);
        g_calls.clear();
        g_cloud_rc = 0;
        g_nw = GW_NW_STAT_CLOUD;
        g_confirm_list = "[]";
    }
    static rex_encrypt_ctx *ctx() { return kora_z3_get_rex_encrypt_ctx(); }
    static void set_const(const char *c)
    {
        std::string j = c ? std::string("{\"rex_session_const\":\"") + c + "\"}" : "{}";
        ASSERT_TRUE(fx::write_file(root->at(REX_SETTINGS_FILE), j));
        rex_encrypt_settings_load(REX_SETTINGS_FILE);
    }
    // Both locks hold kSession, as a restart finds it stored.
    static void keyed()
    {
        for (const char *id : {kRex, kRex2})
            ASSERT_EQ(0, subdev_sto_encrypt_key_write(id, kSession.data()));
        ASSERT_EQ(0, rex_gw_encrypt_init(ctx()));
    }
    static RexPeer keyed_peer(const char *id)
    {
        RexPeer p;
        p.addr = id;
        p.session = kSession;
        return p;
    }
    // The frames to the locks on the rex cluster since the last call.
    std::vector<bytes> air()
    {
        std::vector<bytes> v;
        for (const std::string &f : frames()) {
            EXPECT_EQ(0u, f.find("0FA0/3/00 ep 1>1 : ")) << f;
            v.push_back(hx(f.substr(f.find(" : ") + 3)));
        }
        return v;
    }
    void tick()
    {
        rex_encrypt_cmd_timer_cb(ctx());
        advance_s(3);
    }
    // Ticks every 3 s for the seconds given: the seconds at which a frame left, and the frames.
    std::vector<uint32_t> tick_for(uint32_t seconds, std::vector<bytes> *all = nullptr)
    {
        std::vector<uint32_t> at;
        for (uint32_t t = 0; t <= seconds; t += 3) {
            rex_encrypt_cmd_timer_cb(ctx());
            for (bytes &f : air()) {
                at.push_back(t);
                if (all)
                    all->push_back(f);
            }
            advance_s(3);
        }
        return at;
    }
    // A frame of the lock through the uplink codecs.
    void from_lock(const char *id, const bytes &frame) { up(id, REX_CLUSTER, 3, 0x00, 1, tohex(frame.data(), frame.size())); }
    static int rept(const char *id, const bytes &frame, rex_encrypt_node *out = nullptr)
    {
        rex_encrypt_node n;
        memset(&n, 0, sizeof n);
        return rex_encrypt_process_rept(id, frame.data() + 1, (uint32_t)frame.size() - 1, ctx(), out ? out : &n);
    }
    static int cmd(const char *id, uint8_t c, const bytes &data, uint8_t max_sends, bool urgent,
                   uint32_t result_kind = REX_RESULT_ACK, uint32_t kind = REX_KIND_ENCRYPT)
    {
        rex_encrypt_cmd r;
        memset(&r, 0, sizeof r);
        snprintf(r.dev_addr, sizeof r.dev_addr, "%s", id);
        memcpy(r.data, data.data(), data.size());
        r.data_len = (uint16_t)data.size();
        r.cmd = c;
        r.kind = kind;
        r.max_sends = max_sends;
        r.result_kind = result_kind;
        r.urgent = urgent;
        return rex_encrypt_process_cmd(&r, ctx());
    }
    static int dp_down(const char *id, uint8_t dpid, const bytes &data)
    {
        Cmd c;
        return down(id, c.raw(id, dpid, data), 0);
    }
};

TEST_F(RexLine, ExchangeGivesTheSessionKeyAndCommandsFollowWithoutASecretLogged)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    sdt::LogCapture log;
    RexPeer lock;
    lock.addr = kRex;
    ASSERT_EQ(0, rex_gw_encrypt_add_dev(ctx(), kRex, kora_z3_globals()));
    EXPECT_TRUE(air().empty()) << "the base key leaves on the next tick";

    // Base key: counter, 11 05 20, 32 bytes under the upper-case address; the lock's own
    // derivation: MD5 of 32 42 31 41 88 99 AA BB CC DD EE FF 35 36 37 38.
    tick();
    std::vector<bytes> f = air();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ("110520", hexs(bytes(f[0].begin() + 1, f[0].begin() + 4)));
    EXPECT_EQ(36u, f[0].size()); // payload length plus 4
    opened o = lock.open(f[0]);
    ASSERT_TRUE(o.ok);
    bytes expect(16);
    const uint8_t md5_in[16] = {0x32, 0x42, 0x31, 0x41, 0x88, 0x99, 0xAA, 0xBB,
                                0xCC, 0xDD, 0xEE, 0xFF, 0x35, 0x36, 0x37, 0x38};
    mbedtls_md5_ret(md5_in, 16, expect.data());
    EXPECT_EQ(0x56, o.cmd);
    EXPECT_EQ(hexs(expect), hexs(o.data));
    EXPECT_EQ(1700000000u, o.utc);
    from_lock(kRex, lock.answer(f[0]));

    // Random A under the base key, then random B: the session key is A, B and the constant.
    tick();
    f = air();
    ASSERT_EQ(1u, f.size());
    o = lock.open(f[0]);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(1, o.type);
    EXPECT_EQ(0x55, o.cmd);
    EXPECT_EQ(4u, o.data.size());
    const bytes ra = o.data;
    from_lock(kRex, lock.answer(f[0]));
    rex_encrypt_key k;
    ASSERT_EQ(0, rex_encrypt_key_get(ctx(), kRex, &k));
    EXPECT_EQ((uint32_t)REX_KEY_SESSION_VALID, k.key_state);
    EXPECT_EQ(hexs(lock.session), hexs(bytes(k.session_key, k.session_key + 16)));
    uint8_t stored[16];
    ASSERT_EQ(0, subdev_sto_encrypt_key_read(kRex, stored));
    EXPECT_EQ(hexs(lock.session), hexs(bytes(stored, stored + 16)));
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));
    EXPECT_TRUE(tick_for(30).empty()) << "the exchange ended";

    // DP 121 leaves at once and its answer is reported; another DP's answer is acknowledged.
    ASSERT_EQ(0, dp_down(kRex, 121, {0x01, 0x02, 0x03, 0x04}));
    f = air();
    ASSERT_EQ(1u, f.size());
    o = lock.open(f[0]);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(3, o.type);
    EXPECT_EQ(121, o.cmd);
    EXPECT_EQ("01020304", hexs(o.data));
    from_lock(kRex, lock.answer(f[0]));
    EXPECT_EQ((std::vector<std::string>{"121 b1"}), take_reports());

    ASSERT_EQ(0, dp_down(kRex, 71, {0x05, 0x06}));
    EXPECT_TRUE(air().empty());
    tick();
    f = air();
    ASSERT_EQ(1u, f.size());
    from_lock(kRex, lock.answer(f[0]));
    EXPECT_TRUE(take_reports().empty());
    ASSERT_EQ(1u, g_calls.size());
    EXPECT_EQ("kora.device.zigbee.lock.temppwd.ack", g_calls[0].api);
    EXPECT_EQ("{\"mac\":\"00124b0012345678\",\"dpId\":71,\"result\":\"BQY=\"}", g_calls[0].body);
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));

    // No key, random number or session constant in the log.
    std::string all = log.all();
    auto hex_upper = [](const bytes &b) {
        std::string s = hexs(b);
        for (char &c : s)
            c = (char)toupper((unsigned char)c);
        return s;
    };
    for (const bytes &secret : {expect, lock.session, ra, lock.rb}) {
        EXPECT_EQ(std::string::npos, all.find(hexs(secret))) << hexs(secret);
        EXPECT_EQ(std::string::npos, all.find(hex_upper(secret))) << hexs(secret);
    }
    EXPECT_EQ(std::string::npos, all.find(kConst));
    pal_log_set_level(LOG_LEVEL_INFO);
}

TEST_F(RexLine, ExchangeAndCommandsWithTheSimulatedLock)
{
    SimRex sim({"--address", kRex, "--session-const", kConst});
    if (!sim.ok())
        GTEST_SKIP() << "no PANEL_SOURCE_DIR";
    ASSERT_EQ(0, rex_gw_encrypt_add_dev(ctx(), kRex, kora_z3_globals()));
    // Each gateway frame to the lock, each of its frames back through the uplink, until the key.
    rex_encrypt_key k;
    for (int round = 0; round < 6; round++) {
        tick();
        for (const bytes &f : air())
            for (const bytes &a : sim.say(hexs(f)))
                from_lock(kRex, a);
        if (sim.ended())
            GTEST_SKIP() << "the simulated lock did not run (python3-cryptography?)";
        ASSERT_EQ(0, rex_encrypt_key_get(ctx(), kRex, &k));
        if (k.key_state == REX_KEY_SESSION_VALID)
            break;
    }
    ASSERT_EQ((uint32_t)REX_KEY_SESSION_VALID, k.key_state);
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));
    // DP 121 answered and reported; another DP acknowledged; the lock's 0x8B report acknowledged.
    ASSERT_EQ(0, dp_down(kRex, 121, {0x01, 0x02}));
    std::vector<bytes> f = air();
    ASSERT_EQ(1u, f.size());
    for (const bytes &a : sim.say(hexs(f[0])))
        from_lock(kRex, a);
    EXPECT_EQ((std::vector<std::string>{"121 b1"}), take_reports());
    ASSERT_EQ(0, dp_down(kRex, 71, {0x09}));
    tick();
    f = air();
    ASSERT_EQ(1u, f.size());
    for (const bytes &a : sim.say(hexs(f[0])))
        from_lock(kRex, a);
    for (const bytes &a : sim.say("report 0x8b 0 0001"))
        from_lock(kRex, a);
    EXPECT_TRUE(take_reports().empty());
    ASSERT_EQ(2u, g_calls.size());
    EXPECT_EQ("{\"mac\":\"00124b0012345678\",\"dpId\":71,\"result\":\"CQ==\"}", g_calls[0].body);
    EXPECT_EQ("{\"mac\":\"00124b0012345678\",\"dpId\":139,\"result\":\"AAE=\"}", g_calls[1].body);
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));
}

TEST_F(RexLine, NoExchangeAfterARestartOrWithoutTheConstant)
{
    // A restart finds the stored key: commands go out at once, nothing is exchanged.
    keyed();
    EXPECT_TRUE(tick_for(30).empty());
    ASSERT_EQ(0, dp_down(kRex, 121, {0x01}));
    std::vector<bytes> f = air();
    ASSERT_EQ(1u, f.size());
    EXPECT_TRUE(keyed_peer(kRex).open(f[0]).ok);

    // Without the constant a bind starts no exchange and the log names the setting.
    rex_encrypt_ctx_reset(ctx());
    sdt::LogCapture log;
    set_const(nullptr);
    EXPECT_EQ(-1, rex_gw_encrypt_add_dev(ctx(), kRex2, kora_z3_globals()));
    EXPECT_TRUE(log.has("rex_session_const"));
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));
    EXPECT_TRUE(tick_for(30).empty());
}

TEST_F(RexLine, QueueSendsResendsOrdersAndRefuses)
{
    keyed();
    RexPeer lock = keyed_peer(kRex);
    // Queued, not sent at once; an equal command is refused, also one to be sent once.
    ASSERT_EQ(0, cmd(kRex, 71, {0xAA}, 3, false));
    EXPECT_TRUE(air().empty());
    EXPECT_EQ(-1, cmd(kRex, 71, {0xAA}, 3, false));
    EXPECT_EQ(-1, cmd(kRex, 71, {0xAA}, 0, false));
    EXPECT_EQ(0, cmd(kRex, 71, {0xAB}, 0, false));
    EXPECT_EQ(1u, air().size()) << "max sends 0: sent once at once";
    // Unanswered: sent at 0, 9 and 18 s, each with a new sequence number, then dropped.
    std::vector<bytes> f;
    EXPECT_EQ((std::vector<uint32_t>{0, 9, 18}), tick_for(40, &f));
    ASSERT_EQ(3u, f.size());
    EXPECT_NE(lock.open(f[0]).seq, lock.open(f[1]).seq);
    EXPECT_NE(lock.open(f[1]).seq, lock.open(f[2]).seq);
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));

    // Urgent DP 121 (two sends): at once and once more.
    ASSERT_EQ(0, dp_down(kRex, 121, {0x01}));
    EXPECT_EQ(1u, air().size());
    EXPECT_EQ((std::vector<uint32_t>{9}), tick_for(30));

    // Two commands to one lock leave 3 s or more apart, the older first; another lock's at once.
    ASSERT_EQ(0, cmd(kRex, 0xA1, {1}, 1, false));
    advance_s(1);
    ASSERT_EQ(0, cmd(kRex, 0xA2, {2}, 1, false));
    ASSERT_EQ(0, cmd(kRex2, 0xB1, {3}, 1, false));
    f.clear();
    std::vector<uint32_t> at = tick_for(9, &f);
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 3}), at);
    EXPECT_EQ(0xA1, lock.open(f[0]).cmd);
    EXPECT_EQ(0xB1, keyed_peer(kRex2).open(f[1]).cmd);
    EXPECT_EQ(0xA2, lock.open(f[2]).cmd);
    tick_for(30);

    // Refusals: no key, too long, a full queue (the 201st).
    EXPECT_EQ(-1, cmd("00124b0000000001", 1, {1}, 3, false));
    EXPECT_EQ(-2, cmd(kRex, 1, bytes(129, 1), 3, false));
    EXPECT_EQ(-2, dp_down(kRex, 1, bytes(129, 1)));
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(0, cmd(kRex, 1, {(uint8_t)i, (uint8_t)(i >> 8)}, 3, false)) << i;
    EXPECT_EQ(-1, cmd(kRex, 1, {0xFF, 0xFF}, 3, false));
    EXPECT_EQ(-1, cmd(kRex, 121, {0xFF, 0xFF}, 2, true)) << "an urgent one too, and nothing sent";
    EXPECT_TRUE(air().empty());
}

TEST_F(RexLine, CountersOnTheAir)
{
    keyed();
    RexPeer lock = keyed_peer(kRex);
    // The first sequence number issued is 2; frame counter values 126, 127, 128 give 126, 0, 1.
    rex_encrypt_counters_set(1, 125);
    for (uint8_t i = 0; i < 3; i++)
        ASSERT_EQ(0, cmd(kRex, 10, {i}, 0, false));
    std::vector<bytes> f = air();
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ((std::vector<uint8_t>{126, 0, 1}), (std::vector<uint8_t>{f[0][0], f[1][0], f[2][0]}));
    EXPECT_EQ(2, lock.open(f[0]).seq);
    EXPECT_EQ(3, lock.open(f[1]).seq);
    // A plain command travels unencrypted with kind and type in front.
    ASSERT_EQ(0, cmd(kRex, 0x20, {0xAB}, 0, false, REX_RESULT_NONE, 2));
    f = air();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ("02030b" "2000011000056553f100" "ab", hexs(bytes(f[0].begin() + 1, f[0].end())));
}

TEST_F(RexLine, FramesFromTheLock)
{
    keyed();
    RexPeer lock = keyed_peer(kRex);
    // A lock-started report of 0x8B is only acknowledged; another report becomes a DP.
    from_lock(kRex, lock.result(0x4001, 0x8B, {0x11, 0x22}, 3));
    EXPECT_TRUE(take_reports().empty());
    EXPECT_EQ((std::vector<std::string>{"kora.device.zigbee.lock.temppwd.ack"}), apis());
    EXPECT_EQ("{\"mac\":\"00124b0012345678\",\"dpId\":139,\"result\":\"ESI=\"}", g_calls[0].body);
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));
    from_lock(kRex, lock.result(0x4002, 122, {0x01}, 3, 4));
    EXPECT_EQ((std::vector<std::string>{"122 b1"}), take_reports());

    // A failed acknowledgement stays queued and is retried by the timer.
    g_calls.clear();
    g_cloud_rc = -1;
    from_lock(kRex, lock.result(0x4003, 0x8B, {0x33}, 3));
    EXPECT_EQ(1u, rex_encrypt_queue_count(ctx()));
    g_cloud_rc = 0;
    tick_for(3);
    EXPECT_EQ(2u, g_calls.size());
    EXPECT_EQ(0u, rex_encrypt_queue_count(ctx()));

    // An answer with the number of an earlier send finds no node and is dropped; the one of the
    // last send is reported once.
    ASSERT_EQ(0, dp_down(kRex, 121, {0x01}));
    std::vector<bytes> f = air();
    std::vector<bytes> resent;
    tick_for(9, &resent);
    ASSERT_EQ(1u, resent.size());
    uint16_t old_seq = lock.open(f[0]).seq, new_seq = lock.open(resent[0]).seq;
    ASSERT_NE(old_seq, new_seq);
    EXPECT_EQ(-6, rept(kRex, lock.result(old_seq, 121, {0x01})));
    from_lock(kRex, lock.result(old_seq, 121, {0x01}));
    EXPECT_TRUE(take_reports().empty());
    from_lock(kRex, lock.result(new_seq, 121, {0x01}));
    EXPECT_EQ((std::vector<std::string>{"121 b1"}), take_reports());
    from_lock(kRex, lock.result(new_seq, 121, {0x01}));
    EXPECT_TRUE(take_reports().empty());

    // A second answer of a command that waits for its acknowledgement is refused.
    g_calls.clear();
    g_nw = GW_NW_STAT_LAN;
    ASSERT_EQ(0, cmd(kRex, 71, {0x07}, 3, false));
    tick_for(0, &f);
    uint16_t seq = lock.open(f.back()).seq;
    EXPECT_EQ(0, rept(kRex, lock.result(seq, 71, {0x07})));
    EXPECT_EQ(-2, rept(kRex, lock.result(seq, 71, {0x07})));
    EXPECT_TRUE(apis().empty()) << "no acknowledgement while the cloud is not reachable";

    // Malformed frames (after the counter byte).
    bytes ok = lock.result(0x4005, 5, {0x01}, 3);
    struct Case {
        const char *name;
        const char *id;
        bytes frame;
        int rc;
    } cases[] = {
        {"two bytes", kRex, {0, 0x11, 0x03}, -2},
        {"exactly the payload length plus 2", kRex, {0, 0x02, 0x03, 0x02, 0xAA}, -2},
        {"over 1200 bytes", kRex, [] { bytes b(1202, 0); b[1] = 2; b[2] = 3; b[3] = 4; return b; }(), -2},
        {"another type", kRex, {0, 0x02, 0x07, 0x01, 0xAA}, -2},
        {"encrypted from a lock without a key", "00124b0000000001", ok, -2},
        {"a payload that does not decrypt", kRex, {0, 0x11, 0x03, 0x02, 0xAA, 0xBB}, -2},
        {"plain, data length beyond the frame", kRex, {0, 0x02, 0x03, 0x0A, 5, 0, 9, 16, 0, 1, 0, 0, 0, 0}, -2},
        {"plain, data over 64 bytes",  kRex,
         [] {
             bytes in = inner(5, 0, bytes(65, 1), 1);
             bytes b = {0, 0x02, 0x03, (uint8_t)in.size()};
             b.insert(b.end(), in.begin(), in.end());
             return b;
         }(), -2},
        {"a result for an exchange that does not run", kRex, lock.out(17, 2, aes(kSession, inner(0x55, 0, {1, 2, 3, 4}, 9), true)), -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, rept(c.id, c.frame)) << c.name;
    EXPECT_EQ(0, rept(kRex, ok)) << "the well-formed frame of the table";
}

TEST_F(RexLine, PasswordSync)
{
    // No lock of this line: no cloud call.
    EXPECT_EQ(0, rex_gw_encrypt_sync_config(ctx()));
    EXPECT_TRUE(apis().empty());
    keyed();
    RexPeer lock = keyed_peer(kRex);
    // Items become queued commands acknowledged to the cloud; an item too long is skipped; one of
    // another gateway's lock finds no key.
    std::string big(172, 'A'); // 129 bytes
    g_confirm_list = std::string("[{\"mac\":\"") + kRex + "\",\"operate\":71,\"result\":\"AQID\"}," +
                     "{\"mac\":\"" + kRex + "\",\"operate\":72,\"result\":\"" + big + "\"}," +
                     "{\"mac\":\"00124b0000000001\",\"operate\":73,\"result\":\"AQ==\"}]";
    EXPECT_EQ(0, rex_gw_encrypt_sync_config(ctx()));
    EXPECT_EQ(1u, rex_encrypt_queue_count(ctx()));
    rex_encrypt_node n;
    ASSERT_EQ(0, rex_encrypt_cmd_queued(ctx(), kRex, 71, &n));
    EXPECT_EQ((uint32_t)REX_RESULT_ACK, (uint32_t)n.cmd.result_kind); // a copy: the record is packed
    std::vector<bytes> f;
    tick_for(0, &f);
    ASSERT_EQ(1u, f.size());
    opened o = lock.open(f[0]);
    EXPECT_EQ(71, o.cmd);
    EXPECT_EQ("010203", hexs(o.data));
    EXPECT_EQ(-1, rex_encrypt_cmd_queued(ctx(), kRex, 72, nullptr));

    // A malformed item: -9. The cloud failing: -2050 and a retry in 60 s; so without the cloud.
    g_confirm_list = "[{\"mac\":1}]";
    EXPECT_EQ(-9, rex_gw_encrypt_sync_config(ctx()));
    g_cloud_rc = -1;
    EXPECT_EQ(REX_ERR_SYNC_CLOUD, rex_gw_encrypt_sync_config(ctx()));
    EXPECT_EQ(60u, rex_gw_encrypt_sync_timer_cb(ctx()));
    g_cloud_rc = 0;
    g_calls.clear();
    g_nw = GW_NW_STAT_LAN;
    EXPECT_EQ(60u, rex_gw_encrypt_sync_timer_cb(ctx()));
    EXPECT_TRUE(apis().empty());
    g_nw = GW_NW_STAT_CLOUD;
    uint32_t next = rex_gw_encrypt_sync_timer_cb(ctx());
    EXPECT_GE(next, 3600u);
    EXPECT_LT(next, 3600u + 1800u);
}

TEST_F(RexLine, RemovalDropsCommandsKeysAndTheStoredKey)
{
    keyed();
    ASSERT_EQ(0, cmd(kRex, 71, {1}, 3, false));
    ASSERT_EQ(0, cmd(kRex2, 71, {1}, 3, false));
    ASSERT_EQ(0, rex_gw_encrypt_del_dev(ctx(), kRex));
    EXPECT_EQ(1u, rex_encrypt_queue_count(ctx()));
    rex_encrypt_key k;
    EXPECT_EQ(-1, rex_encrypt_key_get(ctx(), kRex, &k));
    uint8_t key[16];
    EXPECT_NE(0, subdev_sto_encrypt_key_read(kRex, key));
    EXPECT_EQ(-1, cmd(kRex, 72, {1}, 3, false));
    // A rebind while an older record exists: the newer one (no session key yet) is the one used.
    ASSERT_EQ(0, rex_gw_encrypt_add_dev(ctx(), kRex2, kora_z3_globals()));
    EXPECT_EQ(-1, cmd(kRex2, 72, {1}, 3, false));
}

TEST_F(RexLine, RandomLockFramesNeverFault)
{
    // A keyed lock and one in the middle of its exchange; frames well-formed in their outer bytes
    // (kind, type, length) with random, encrypted-random or truncated payloads. Nothing may crash or
    // read past the frame (under the sanitizers in their build); the line stays usable.
    keyed();
    ASSERT_EQ(0, rex_gw_encrypt_add_dev(ctx(), kRex2, kora_z3_globals()));
    std::mt19937 gen(103);
    const uint8_t kinds[] = {17, 2, 0}, types[] = {1, 2, 3, 4, 5, 6};
    for (int i = 0; i < 3000; i++) {
        uint8_t plen = (uint8_t)(gen() % 200);
        bytes payload(plen);
        for (uint8_t &b : payload)
            b = (uint8_t)gen();
        if (gen() % 2) // a payload under the session key, its inner frame random too
            payload = aes(kSession, bytes(payload.begin(), payload.begin() + plen % 140), true);
        bytes frame = {(uint8_t)gen(), kinds[gen() % 3], types[gen() % 6], (uint8_t)payload.size()};
        frame.insert(frame.end(), payload.begin(), payload.end());
        frame.resize(frame.size() - std::min<size_t>(frame.size(), gen() % 4 == 0 ? gen() % 8 : 0));
        from_lock(gen() % 2 ? kRex : kRex2, frame);
        if (i % 100 == 0)
            tick();
    }
    take_reports();
    air();
    rex_encrypt_ctx_reset(ctx());
    keyed();
    ASSERT_EQ(0, dp_down(kRex, 121, {0x01}));
    EXPECT_EQ(1u, air().size());
}

// The command timer runs only while the queue holds nodes, on the times of the 3 s cyclic timer it
// stands for (the armed delay is read back from the timer; the driven clock only moves here).
TEST(LockPacer, ArmedOnlyWithNodesOnTheCyclicTimersTimes)
{
    uni_time_set_ms_clock(clock_ms);
    TIMER_ID t = nullptr;
    ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &t));
    lockq_pacer p;
    lockq_pacer_start(&p, t, 3000);
    auto remain = [&] {
        uint32_t ms = 0;
        return pal_sw_timer_is_running(t) == 1 && pal_sw_timer_get_remain(t, &ms) == 0 ? (int)ms : -1;
    };
    EXPECT_EQ(-1, remain()) << "an idle line's timer is not armed";
    g_ms += 1000;
    lockq_pacer_queued(&p);
    EXPECT_EQ(2000, remain()) << "the tick the cyclic timer would have given";
    lockq_pacer_queued(&p);
    EXPECT_EQ(2000, remain()) << "a second node changes nothing";
    g_ms += 2000;
    lockq_pacer_fired(&p);
    g_ms += 5;
    lockq_pacer_ticked(&p, false);
    EXPECT_EQ(2995, remain()) << "nodes left: one period after the tick";
    g_ms += 2995;
    lockq_pacer_fired(&p);
    g_ms += 3100; // the pass ran late, past the next tick's time
    lockq_pacer_ticked(&p, false);
    EXPECT_EQ(1, remain()) << "at once";
    g_ms += 1;
    lockq_pacer_fired(&p);
    pal_sw_timer_stop(t); // it fired
    lockq_pacer_ticked(&p, true);
    EXPECT_EQ(-1, remain()) << "an empty queue leaves it unarmed";
    g_ms += 7000;
    lockq_pacer_queued(&p);
    EXPECT_EQ(2000, remain()) << "the grid of the last tick";
    pal_sw_timer_delete(t);
    uni_time_set_ms_clock(nullptr);
}

} // namespace

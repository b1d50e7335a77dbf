// A rex lock joined through the Zigbee service on the simulated NCP: the simulator's rex lock
// (tools/ncp_sim/zoo_rex.py) joins through the gateway's permit, the real host interviews it, the
// catalogue makes it a rex lock, the registry binds it (its cloud double answers), and the bind
// confirmation starts the rex exchange. The line's command timer is driven by the test (its own
// 3-second timer is stopped); the lock's answers travel over the air through the host. The lock's
// session constant is given to both ends by the test.
#include "zigbee_sim_fixture.h"

#include "../../../subdev/test/subdev_cloud_double.h" // the registry's cloud double

#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_z3_codec.h"
#include "kora_z3_lock_encrypt.h"
#include "kora_z3_product.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "rex_lock_encrypt.h"
#include "smart_frame.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sto_rcd.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

namespace {

using namespace zsim;
using bytes = std::vector<uint8_t>;

const char *kRex = "00124b0012341201"; // the simulator's rex lock, node 0x1201
const char *kConst = "RxSess42";

std::string hexs(const bytes &b)
{
    std::string s;
    char t[3];
    for (uint8_t c : b) {
        snprintf(t, sizeof t, "%02x", c);
        s += t;
    }
    return s;
}

std::string upper(std::string s)
{
    for (char &c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

bytes unhex(const std::string &h)
{
    bytes b;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

// AES-128-ECB decryption with the PKCS#7 padding checked (empty on a bad padding).
bytes decrypt(const bytes &key, bytes in)
{
    if (key.size() != 16 || in.empty() || in.size() % 16)
        return {};
    mbedtls_aes_context c;
    mbedtls_aes_init(&c);
    mbedtls_aes_setkey_dec(&c, key.data(), 128);
    for (size_t i = 0; i < in.size(); i += 16)
        mbedtls_aes_crypt_ecb(&c, MBEDTLS_AES_DECRYPT, &in[i], &in[i]);
    mbedtls_aes_free(&c);
    uint8_t pad = in.back();
    if (pad < 1 || pad > 16)
        return {};
    in.resize(in.size() - pad);
    return in;
}

// A ZCL frame on the rex cluster as the simulator logged it.
struct AirFrame {
    uint8_t fc = 0, cmd = 0;
    bytes body; // after the ZCL header: counter, kind, type, payload length, payload
};

// The rex cluster's cluster-specific frames to the lock (the NCP's unicasts) or from it (the zoo lock's sends).
std::vector<AirFrame> air(const SimNcp &sim, bool to)
{
    const std::string key = to ? "sendUnicast type 0 dest 0x1201 profile 0x0104 cluster 0x0fa0"
                               : "zoo rex sends profile 0x0104 cluster 0x0fa0 ep ";
    std::vector<AirFrame> v;
    for (const std::string &l : sim.lines(key)) {
        size_t at = l.find(key);
        size_t m = to ? l.find(" msg ", at) : l.find(' ', at + key.size());
        if (m == std::string::npos)
            continue;
        std::string h;
        for (char c : l.substr(m + (to ? 5 : 1)))
            if (isxdigit((unsigned char)c))
                h += c;
        bytes b = unhex(h);
        // Cluster-specific frames only (the host's default responses to the lock's frames are not
        // the line's).
        if (b.size() < 3 || (b[0] & 0x03) != 1)
            continue;
        AirFrame f;
        f.fc = b[0];
        f.cmd = b[2];
        f.body.assign(b.begin() + 3, b.end());
        v.push_back(f);
    }
    return v;
}

// The inner frame of a request: command byte, sequence number, data; ok false when it does not open.
struct Inner {
    bool ok = false;
    uint8_t cmd = 0;
    uint16_t seq = 0;
    bytes data;
};
Inner open_inner(const bytes &key, const AirFrame &f)
{
    Inner in;
    if (f.body.size() < 4 || f.body.size() != 4u + f.body[3])
        return in;
    bytes p = decrypt(key, bytes(f.body.begin() + 4, f.body.end()));
    if (p.size() < 10 || p.size() != 10u + p[2] || p[3] != 16)
        return in;
    in.ok = true;
    in.cmd = p[0];
    in.seq = (uint16_t)(p[4] << 8 | p[5]);
    in.data.assign(p.begin() + 10, p.end());
    return in;
}

class RexJoinOnSim : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;
    static inline SimNcp *sim = nullptr;
    static inline int start_rc = 1000;
    static inline uintptr_t tid = 0;

    static void SetUpTestSuite()
    {
        root = prepare_root();
        // Both ends hold the lock firmware's session constant: the simulator from its environment,
        // the gateway from its setting file.
        setenv("NCP_SIM_REX_CONST", kConst, 1);
        mkdir(root->at("/appconfigs").c_str(), 0755);
        const std::string setting = std::string("{\"rex_session_const\":\"") + kConst + "\"}";
        ASSERT_TRUE(fx::write_file(root->at(REX_SETTINGS_FILE), setting));
        // The registry binds through its cloud double and confirms each bind to the Zigbee core.
        registry_on_double();
        if (HasFatalFailure())
            return;
        // The network start brings the lock lines up.
        start_rc = start_service_on_sim(root, &sim, &tid);
        // The test ticks the line's command timer itself.
        if (start_rc == 0)
            pal_sw_timer_stop(ctx()->cmd_timer);
    }
    static void TearDownTestSuite()
    {
        stop_service_on_sim(&sim);
        unsetenv("NCP_SIM_REX_CONST");
    }
    void SetUp() override { ASSERT_EQ(0, start_rc) << "the service did not start"; }
    static rex_encrypt_ctx *ctx() { return kora_z3_get_rex_encrypt_ctx(); }
    // One pass of the command timer, then until the frames to the lock grew past `sent`.
    static std::vector<AirFrame> tick_until_sent(size_t sent)
    {
        rex_encrypt_cmd_timer_cb(ctx());
        EXPECT_TRUE(wait_until([&] { return air(*sim, true).size() > sent; }, 10000)) << "nothing left for the lock";
        return air(*sim, true);
    }
};

TEST_F(RexJoinOnSim, JoinedLockGetsItsSessionKeyAndTakesACommandWithoutASecretLogged)
{
    pal_log_set_level(LOG_LEVEL_TRACE);
    sdt::LogCapture log;
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    size_t permits = sim->count("permit joining");
    EXPECT_EQ(1, cbs->permit_join(0, 1, 120));
    ASSERT_TRUE(sim->wait_count("permit joining", permits));

    // Joined, interviewed, identified by its catalogue row, bound and confirmed: the key record
    // of the exchange is there.
    sdt::CloudDouble::get().answer(SUBDEV_API_BIND, 0, "{\"schemaId\":\"s1\",\"schema\":\"[]\",\"devId\":\"v1\"}");
    // The simulator counts the network open once it took the opening (an earlier close also logs).
    ASSERT_TRUE(wait_until([&] { return sim->cmd("zoo join rex") == "ok"; }, 10000)) << "the network never opened";
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if(kRex) != nullptr; }, 30000)) << "not interviewed";
    // The registry binds once it has the cloud's device list.
    sdt::CloudDouble::get().answer(SUBDEV_API_LIST, 0, std::string("{\"nodes\":[\"") + kRex + "\"]}");
    subdev_list_sync_run();
    ASSERT_TRUE(wait_until([] {
        rex_encrypt_key k;
        rex_encrypt_node n;
        return rex_encrypt_key_get(ctx(), kRex, &k) == 0 && rex_encrypt_cmd_queued(ctx(), kRex, 0x56, &n) == 0;
    }, 30000)) << "the bind confirmation did not start the exchange";
    subdev_dev_if *dev = kora_iot_get_dev_if(kRex);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(1, kora_z3_uddd_is_rex_lock(dev->uddd)) << std::hex << dev->uddd;
    EXPECT_EQ(0u, dev->uddd & Z3_UDDD_ENCRYPT) << "a rex lock, not a self-encrypting one";
    EXPECT_STREQ("sirexlock0000005", dev->pk);
    EXPECT_TRUE(air(*sim, true).empty()) << "the base key leaves on the next tick";

    // Base key: counter, 11 05 20, 32 bytes under the upper-case address, as command 0 of the
    // cluster-specific frame type; the key is the derivation from the network the NCP formed.
    std::vector<AirFrame> to = tick_until_sent(0);
    ASSERT_EQ(1u, to.size());
    EXPECT_EQ(1, to[0].fc & 0x03) << "cluster-specific";
    EXPECT_EQ(0, to[0].cmd);
    ASSERT_EQ(36u, to[0].body.size());
    EXPECT_EQ("110520", hexs(bytes(to[0].body.begin() + 1, to[0].body.begin() + 4)));
    std::string addr_key = upper(kRex);
    Inner base = open_inner(bytes(addr_key.begin(), addr_key.end()), to[0]);
    ASSERT_TRUE(base.ok);
    EXPECT_EQ(0x56, base.cmd);
    const QXZ3_GLOBALS_S *g = kora_z3_globals();
    char md5_in[17];
    snprintf(md5_in, 5, "%02X%02X", g->pan_id & 0xFF, g->pan_id >> 8);
    memcpy(md5_in + 4, g->network_key + 8, 8);
    memcpy(md5_in + 12, kRex + 12, 4);
    bytes expect(16);
    mbedtls_md5_ret((const uint8_t *)md5_in, 16, expect.data());
    EXPECT_EQ(hexs(expect), hexs(base.data));

    // The lock's base-key report moves the node on to random A.
    rex_encrypt_node n;
    ASSERT_TRUE(wait_until([&] { return rex_encrypt_cmd_queued(ctx(), kRex, 0x55, &n) == 0; }, 10000))
        << "the lock's base-key report did not arrive";
    to = tick_until_sent(1);
    ASSERT_EQ(2u, to.size());
    EXPECT_EQ(17, to[1].body[1]);
    EXPECT_EQ(1, to[1].body[2]);
    Inner ra = open_inner(base.data, to[1]);
    ASSERT_TRUE(ra.ok);
    EXPECT_EQ(0x55, ra.cmd);
    EXPECT_EQ(4u, ra.data.size());

    // Random B from the lock: the session key is A, B and the constant, valid and stored.
    rex_encrypt_key k;
    uint8_t stored[16];
    ASSERT_TRUE(wait_until([&] {
        return rex_encrypt_key_get(ctx(), kRex, &k) == 0 && k.key_state == REX_KEY_SESSION_VALID &&
               rex_encrypt_queue_count(ctx()) == 0 && subdev_sto_encrypt_key_read(kRex, stored) == 0;
    }, 10000)) << "no session key";
    bytes session(k.session_key, k.session_key + 16);
    EXPECT_EQ(hexs(ra.data), hexs(bytes(session.begin(), session.begin() + 4)));
    EXPECT_EQ(kConst, std::string(session.begin() + 8, session.end()));
    EXPECT_EQ(hexs(session), hexs(bytes(stored, stored + 16)));
    rex_encrypt_cmd_timer_cb(ctx());
    EXPECT_EQ(2u, air(*sim, true).size()) << "the exchange ended";

    // A lock command (DP 121) leaves at once under the session key; the lock opens it with its
    // own key and answers with the same sequence number, which ends the command.
    bytes value = {0x01, 0x02, 0x03, 0x04};
    std::vector<uint8_t> mem(sizeof(recv_raw_dp_cmd) + value.size(), 0);
    recv_raw_dp_cmd *c = (recv_raw_dp_cmd *)mem.data();
    c->cid = (char *)kRex;
    c->dpid = 121;
    c->len = (uint32_t)value.size();
    memcpy(c->data, value.data(), value.size());
    void *p = c;
    size_t from_before = air(*sim, false).size();
    ASSERT_EQ(0, kora_z3_DevDataDown(kRex, &p, 0));
    ASSERT_TRUE(wait_until([] { return air(*sim, true).size() > 2; }, 10000));
    to = air(*sim, true);
    Inner cmd = open_inner(session, to[2]);
    ASSERT_TRUE(cmd.ok);
    EXPECT_EQ(3, to[2].body[2]);
    EXPECT_EQ(121, cmd.cmd);
    EXPECT_EQ(hexs(value), hexs(cmd.data));
    ASSERT_TRUE(wait_until([&] { return air(*sim, false).size() > from_before; }, 10000)) << "the lock did not answer";
    AirFrame answer = air(*sim, false).back();
    Inner res = open_inner(session, answer);
    ASSERT_TRUE(res.ok) << "the lock's answer is under the same session key";
    EXPECT_EQ(4, answer.body[2]);
    EXPECT_EQ(cmd.seq, res.seq);
    EXPECT_EQ(121, res.cmd);
    EXPECT_TRUE(wait_until([] { return rex_encrypt_queue_count(ctx()) == 0; }, 10000));

    // No key, random number or session constant in the gateway's log.
    std::string all = log.all();
    for (const bytes &secret : {expect, session, ra.data}) {
        EXPECT_EQ(std::string::npos, all.find(hexs(secret))) << hexs(secret);
        EXPECT_EQ(std::string::npos, all.find(upper(hexs(secret)))) << hexs(secret);
    }
    EXPECT_EQ(std::string::npos, all.find(kConst));
    pal_log_set_level(LOG_LEVEL_DEBUG);
}

} // namespace

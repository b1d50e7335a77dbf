// Direct MQTT connection against mosquitto on a TLS listener: the factory-identity credentials,
// the pairing token of a protocol-46 envelope made by the local cloud's codec, events, refusals.
#include "kora_svc_mqtt_direct.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base_event.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "mqtt_test_util.h"

namespace {

const std::string UUID = "kora3f9a0c1d2e4b5a67", AUTHKEY = "AkEy0123456789abcdefghijklmnopqr";

std::mutex g_mu;
std::vector<std::string> g_tokens; // region|token|env (env as 4 bytes)
std::atomic<int> g_con{0}, g_disc{0};

void token_cb(const direct_token_info *info)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_tokens.push_back(std::string(info->region, 2) + "|" + std::string(info->token, 8) + "|" +
                       std::string(info->env, 4));
}
void token_cb2(const direct_token_info *) {}
void token_cb3(const direct_token_info *) {}
void token_cb4(const direct_token_info *) {}
int on_con(void *) { return g_con++, 0; }
int on_disc(void *) { return g_disc++, 0; }

size_t n_tokens()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_tokens.size();
}

// The password the cloud expects: MD5 of the authkey, bytes 4 to 11 in lower-case hex (openssl).
std::string md5_password(const std::string &secret)
{
    std::string out;
    fx::sh("printf %s '" + secret + "' | openssl md5 -r", &out);
    return out.substr(8, 16);
}

// A "2.3" envelope made by the local cloud's independent codec, in a file for mosquitto_pub.
std::string frame_file(const fx::TempDir &dir, const std::string &name, int protocol, const std::string &data,
                       uint32_t seq, const std::string &key)
{
    std::string req = dir / (name + ".json"), out;
    std::string esc;
    for (char c : data) {
        if (c == '"' || c == '\\')
            esc += '\\';
        esc += c;
    }
    fx::write_file(req, "{\"ver\":\"2.3\",\"key\":\"" + key.substr(0, 16) + "\",\"seq\":" + std::to_string(seq) +
                            ",\"protocol\":" + std::to_string(protocol) + ",\"t\":1700000000,\"data\":\"" + esc + "\"}");
    EXPECT_EQ(0, fx::sh(fx::python() + " '" + fx::source_dir() + "/tools/cloud/codec.py' pack < '" + req + "'", &out));
    size_t at = out.find("\"hex\":\"");
    std::string hex = out.substr(at + 7, out.find('"', at + 7) - at - 7);
    std::string bin;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bin += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    std::string path = dir / (name + ".bin");
    fx::write_file(path, bin);
    return path;
}

class Direct : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        mqt::init_services();
        qx_subscribe_event(EVENT_MQTT_DIRECT_CONNECTED, "test.dir.con", on_con, SUBSCRIBE_TYPE_NORMAL);
        qx_subscribe_event(EVENT_MQTT_DIRECT_DISCONNECTED, "test.dir.disc", on_disc, SUBSCRIBE_TYPE_NORMAL);
    }
    void SetUp() override
    {
        ASSERT_TRUE(mqt::Pki::get().ok);
        ASSERT_EQ(0, kora_tls_set_custom_ca(mqt::Pki::get().ca_pem.c_str(),
                                            (uint32_t)mqt::Pki::get().ca_pem.size() + 1));
        mqt::Log::clear();
        g_tokens.clear();
        g_con = g_disc = 0;
        fx::GatewayIdentity ident;
        ident.uuid = UUID;
        ident.authkey = AUTHKEY;
        ident.pv = "2.3";
        user_ = "acon_" + UUID + "|pv=2.3";
        ASSERT_TRUE(broker_.start({{user_, md5_password(AUTHKEY)}, {"cloud", "cloudpw"}}));
        ident.tls_mode = 4;
        ident.mqtt_tls_url = "localhost:" + std::to_string(broker_.port());
        ident.local_key = std::string(16, 0x5A);
        fx::set_gateway_identity(ident);
    }
    void TearDown() override
    {
        if (mqtt_direct_stop() == 0) {
            // The quit runs on the system queue; the session thread then leaves and frees itself.
            mqt::wait_until([] { return mqt::Log::count("quit mqtt while loop.") > 0; }, 15000);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void publish(const std::string &file)
    {
        ASSERT_EQ(0, fx::sh(broker_.client("mosquitto_pub", "cloud", "cloudpw") + " -q 1 -t 'd/ai/" + UUID +
                            "' -f '" + file + "'"));
    }
    mqt::TlsBroker broker_;
    fx::TempDir dir_;
    std::string user_;
};

TEST_F(Direct, DeliversThePairingTokenToEachCallback)
{
    ASSERT_EQ(0, mqtt_direct_reg_token_cb(token_cb));
    ASSERT_EQ(0, mqtt_direct_reg_token_cb(token_cb)); // the same callback keeps one slot
    ASSERT_EQ(0, mqtt_direct_start());
    EXPECT_EQ(0, mqtt_direct_start()); // already started
    ASSERT_TRUE(mqt::wait_until([] { return mqtt_direct_is_connected() == 1; }));
    // The connect callback runs after the state changed.
    ASSERT_TRUE(mqt::wait_until([] { return g_con.load() >= 1; }));
    EXPECT_EQ(1, g_con.load());
    // The broker saw the factory identity under MQTT 3.1.
    EXPECT_NE(std::string::npos, broker_.log().find("as acon_" + UUID + " (p1, c1, k60, u'" + user_ + "')"))
        << broker_.log();

    // Without "env", a token longer than 8: "pro" with its terminator, the first 8 characters.
    publish(frame_file(dir_, "a", 46, "{\"region\":\"AY\",\"token\":\"TK12345678xyz\"}", 1, AUTHKEY));
    ASSERT_TRUE(mqt::wait_until([] { return n_tokens() == 1; }));
    EXPECT_EQ(std::string("AY|TK123456|pro") + '\0', g_tokens[0]);
    publish(frame_file(dir_, "b", 46, "{\"region\":\"EU\",\"token\":\"ABCDEFGH\",\"env\":\"test\"}", 2, AUTHKEY));
    ASSERT_TRUE(mqt::wait_until([] { return n_tokens() == 2; }));
    EXPECT_EQ("EU|ABCDEFGH|test", g_tokens[1]);

    // Dropped: another protocol, a wrong key, a short token, a body that is not JSON.
    publish(frame_file(dir_, "c", 5, "{\"region\":\"AY\",\"token\":\"TK123456\"}", 3, AUTHKEY));
    publish(frame_file(dir_, "d", 46, "{\"region\":\"AY\",\"token\":\"TK123456\"}", 4, "wrongkey89abcdef"));
    publish(frame_file(dir_, "e", 46, "{\"region\":\"AY\",\"token\":\"TK1\"}", 5, AUTHKEY));
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("param is no correct") == 1; }));
    EXPECT_EQ(1, mqt::Log::count("mqtt protocol is not 46. 5"));
    EXPECT_EQ(1, mqt::Log::count("parse_data_with_cmd error"));
    EXPECT_EQ(2u, n_tokens());
    // The shared local key was never touched; no token or body reached the log.
    EXPECT_EQ(std::string(16, 0x5A), get_gw_cntl()->gw_actv.lckey);
    EXPECT_EQ(std::string::npos, mqt::Log::all().find("ABCDEFGH"));
    EXPECT_EQ(std::string::npos, mqt::Log::all().find(md5_password(AUTHKEY)));

    ASSERT_EQ(0, mqtt_direct_stop());
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("quit mqtt while loop.") > 0; }, 15000));
    EXPECT_EQ(0, mqtt_direct_is_connected());
    EXPECT_EQ(0, mqtt_direct_stop()); // stopped: nothing queued
}

TEST_F(Direct, TokenCallbackSlotsAreLimitedAndEmptiedByTheStop)
{
    EXPECT_EQ(-2, mqtt_direct_reg_token_cb(nullptr));
    ASSERT_EQ(0, mqtt_direct_reg_token_cb(token_cb));
    ASSERT_EQ(0, mqtt_direct_reg_token_cb(token_cb2));
    ASSERT_EQ(0, mqtt_direct_reg_token_cb(token_cb3));
    EXPECT_EQ(-24, mqtt_direct_reg_token_cb(token_cb4));
    EXPECT_EQ(0, mqtt_direct_stop()); // not started: 0, the slots stay
    EXPECT_EQ(-24, mqtt_direct_reg_token_cb(token_cb4));
    ASSERT_EQ(0, mqtt_direct_start());
    ASSERT_TRUE(mqt::wait_until([] { return mqtt_direct_is_connected() == 1; }));
    ASSERT_EQ(0, mqtt_direct_stop());
    ASSERT_TRUE(mqt::wait_until([] { return mqt::Log::count("quit mqtt while loop.") > 0; }, 15000));
    EXPECT_EQ(0, mqtt_direct_reg_token_cb(token_cb4)); // the quit emptied the slots
}

TEST_F(Direct, PlainModeAndAWrongPasswordAreRefused)
{
    fx::GatewayIdentity plain;
    plain.tls_mode = 1;
    plain.mqtt_url = "localhost:" + std::to_string(broker_.port());
    fx::set_gateway_identity(plain);
    EXPECT_EQ(-2, mqtt_direct_start()); // plain MQTT only through the test setting
    EXPECT_EQ(0, mqtt_direct_is_connected());

    fx::GatewayIdentity wrong;
    wrong.tls_mode = 5;
    wrong.authkey = "another-key-0123456789";
    fx::set_gateway_identity(wrong);
    ASSERT_EQ(0, mqtt_direct_start());
    ASSERT_TRUE(mqt::wait_until([] { return g_disc >= 1; }));
    EXPECT_EQ(1, mqt::Log::count("mqtt connect deny:1"));
    EXPECT_EQ(0, mqtt_direct_is_connected());
}

} // namespace

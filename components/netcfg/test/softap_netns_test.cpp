// The SoftAP configuration server in a network namespace of its own, against the phone peer
// tools/softap_phone (Python with python3-cryptography; TLS by Debian's openssl s_server behind
// socat), which shares no code with the gateway: the device-information broadcast, command 20 over
// UDP 6669 and over TLS on 6668 (fixed PSK) and 7001 (PBKDF2 key), the whole finish path, and the
// malformed and undecryptable frames.
#include "ap_netcfg.h"
#include "ap_netcfg_server.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "kora_wifi_link.h"
#include "kora_wifi_netcfg.h"
#include "kora_wifi_reset.h"
#include "kora_wifi_status.h"
#include "netcfg_cfg.h"
#include "netcfg_module.h"
#include "netcfg_test_util.h"
#include "pkl_root.h"
#include "test_fixtures.h"
#include "user_netcfg.h"

#include <cJSON.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace netcfg_test;

namespace {

const char UUID[] = "qn0a1b2c3d4e5f6789";
const char SEED[] = "s33dK3y1";
const char AP_PSK[] = "418203";

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (!getenv("PANEL_TEST_NETNS"))
            return;
        root_ = new fx::TempRoot(false);
        ASSERT_EQ(0, mkdir(root_->at("/appconfigs").c_str(), 0755));
        ASSERT_TRUE(fx::write_file(root_->at("/appconfigs/cloud.json"),
                                   std::string("{\"tls_ap_psk\":\"") + AP_PSK + "\"}"));
        ASSERT_EQ(0, kora_tls_init(nullptr));
        ASSERT_EQ(0, kora_tls_reg_constant(UUID, "authkey0123456789abcdef012345678", "psk"));
        GW_BASE_IF_S b = {};
        snprintf(b.uuid, sizeof b.uuid, "%s", UUID);
        snprintf(b.ap_key_seed, sizeof b.ap_key_seed, "%s", SEED);
        set_gw_base_if(&b);
        snprintf(get_gw_cntl()->gw_if.pid, sizeof get_gw_cntl()->gw_if.pid, "pk0123456789abcd");
        set_gw_ext_stat(GW_EXT_STAT_NORMAL);
    }
    void TearDown() override { delete root_; }
    fx::TempRoot *root_ = nullptr;
};
const auto *g_rt = ::testing::AddGlobalTestEnvironment(new Runtime);
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

std::vector<std::string> phone(const std::string &args)
{
    return run_tool("softap_phone/softap_phone.py", "--gw 10.77.0.2 " + args);
}

std::mutex g_mu;
std::vector<netcfg_result> g_results;
int g_refuse = 0;
int finish(netcfg_result *r, uint32_t type)
{
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(NETCFG_TP_AP, type);
    if (g_refuse)
        return -2;
    g_results.push_back(*r);
    return 0;
}
size_t results()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_results.size();
}

class SoftAp : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!getenv("PANEL_TEST_NETNS"))
            GTEST_SKIP() << "needs the network namespace of scripts/netns-run";
        pal_wifi_script_install();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_results.clear();
            g_refuse = 0;
        }
        LogCapture::get().clear();
    }
    void TearDown() override
    {
        wf_ap_stop();
        drain();
        pal_wifi_script_uninstall();
    }
    void serve()
    {
        ASSERT_EQ(0, lan_ap_nw_cfg_start(finish, NETCFG_TP_AP));
        ASSERT_TRUE(wait_until([] { return LogCapture::get().contains("Waiting for a remote connection"); }));
    }
};

TEST_F(SoftAp, BroadcastAnnouncesTheDeviceEverySecond)
{
    serve();
    auto f = std::async(std::launch::async, [] { return phone("--info --wait 8"); });
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        advance(200);
    auto out = f.get();
    ASSERT_EQ(1u, out.size());
    cJSON *j = cJSON_Parse(out[0].c_str());
    ASSERT_NE(nullptr, j);
    const char *keys[] = {"ip", "gwId", "active", "ablilty", "encrypt", "productKey", "version", "token", "wf_cfg",
                          "apConfigType"};
    cJSON *it = j->child;
    for (const char *k : keys) {
        ASSERT_NE(nullptr, it);
        EXPECT_STREQ(k, it->string);
        it = it->next;
    }
    EXPECT_STREQ("10.77.0.2", cJSON_GetObjectItem(j, "ip")->valuestring);
    EXPECT_STREQ(UUID, cJSON_GetObjectItem(j, "gwId")->valuestring); // no device id yet
    EXPECT_EQ(0, cJSON_GetObjectItem(j, "active")->valueint);
    EXPECT_STREQ("pk0123456789abcd", cJSON_GetObjectItem(j, "productKey")->valuestring);
    EXPECT_STREQ("3.5", cJSON_GetObjectItem(j, "version")->valuestring);
    EXPECT_EQ(3, cJSON_GetObjectItem(j, "apConfigType")->valueint);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(j, "encrypt")));
    cJSON_Delete(j);
}

TEST_F(SoftAp, UdpConfigurationFinishesOnceAndMalformedFramesAreRefused)
{
    serve();
    phone("--udp --len-field 238 --ssid home --token Tok0123456789AB");
    EXPECT_TRUE(wait_until([] { return LogCapture::get().contains("Frame is Too Big:238"); }));
    phone("--udp --bad-key --ssid home --token Tok0123456789AB");
    EXPECT_TRUE(wait_until([] { return LogCapture::get().contains("lan parse data fail"); }));
    phone("--udp --ssid '' --token Tok0123456789AB");
    EXPECT_TRUE(wait_until([] { return LogCapture::get().contains("ap netcfg data format error"); }));
    EXPECT_EQ(0u, results());
    LogCapture::get().clear();
    phone("--udp --ssid home-net --pwd 's3cret pw' --token Tok0123456789AB --repeat 2");
    ASSERT_TRUE(wait_until([] { return results() >= 1; }));
    sleep_ms(300);
    // The server thread ends once a finish accepted the data; the context (and the accepted frame
    // in its buffer) stays until the stop. The same frame parsed again answers 0 without a finish.
    int len = 0;
    for (int n = 22; n <= 256 && !len; n++)
        if (LogCapture::get().contains("recv_data_len " + std::to_string(n)))
            len = n;
    ASSERT_GT(len, 0);
    EXPECT_EQ(0, wifi_ap_rcv_parse((uint32_t)len));
    std::lock_guard<std::mutex> g(g_mu);
    ASSERT_EQ(1u, g_results.size()); // the second frame gives no second finish
    EXPECT_STREQ("home-net", g_results[0].ssid);
    EXPECT_STREQ("s3cret pw", g_results[0].passwd);
    EXPECT_EQ(9, g_results[0].passwd_len);
    EXPECT_STREQ("Tok0123456789AB", g_results[0].token);
    EXPECT_FALSE(LogCapture::get().contains("s3cret"));
}

TEST_F(SoftAp, TlsOnTheFixedKeyAndTheDerivedKey)
{
    serve();
    auto out = phone(std::string("--tls 6668 --ap-psk ") + AP_PSK + " --cmd 31 --bad-key --token T");
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("12 0 ", out[0]); // every frame read is acknowledged with return code 0
    EXPECT_EQ("31 1 decrypted failed", out[1]);
    out = phone(std::string("--tls 6668 --ap-psk ") + AP_PSK + " --ssid net1 --token TokA");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("12 0 ", out[0]);
    ASSERT_TRUE(wait_until([] { return results() == 1; }));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_STREQ("net1", g_results[0].ssid);
    EXPECT_EQ(0, g_results[0].passwd_len);
}

TEST_F(SoftAp, DerivedKeyOfPort7001)
{
    uint8_t psk[40] = {0};
    ASSERT_EQ(0, ap_pbkdf2_psk_get(psk, sizeof psk));
    EXPECT_EQ(-1, ap_pbkdf2_psk_get(psk, 36)); // shorter than the key
    EXPECT_EQ(-1, ap_pbkdf2_derive(nullptr, 0, (const uint8_t *)"s", 1, 1024, 37, psk, 40));
    auto want = phone(std::string("--print-psk --uuid ") + UUID + " --seed " + SEED);
    ASSERT_EQ(1u, want.size());
    EXPECT_EQ(want[0], fx::hex_of(std::string((const char *)psk, 37)));
    // The 37-byte key, longer than mbedTLS's PSK setter takes: the phone (openssl s_server)
    // completes the handshake, acknowledges and finishes.
    serve();
    auto out = phone(std::string("--tls 7001 --uuid ") + UUID + " --seed " + SEED + " --ssid net2 --token TokB");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("12 0 ", out[0]);
    ASSERT_TRUE(wait_until([] { return results() == 1; }));
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_STREQ("net2", g_results[0].ssid);
    EXPECT_STREQ("TokB", g_results[0].token);
    EXPECT_FALSE(LogCapture::get().contains("tls connect Fail."));
}

// A client that connects and then says nothing: the gateway's first handshake flight arrives and
// is never answered.
class Holder {
public:
    explicit Holder(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        EXPECT_EQ(0, connect(fd_, (sockaddr *)&a, sizeof a)) << port;
    }
    ~Holder() { close(fd_); }
    // The gateway started a TLS handshake with it (its first record is a handshake record).
    bool hello()
    {
        return wait_until([this] { return poll_once() > 0 && first_ == 0x16; });
    }
    // Still connected, with nothing more from the gateway.
    bool held() { return poll_once() == 0; }
    // The gateway dropped it.
    bool dropped(int ms = 10000)
    {
        return wait_until([this] { return poll_once() < 0; }, ms);
    }

private:
    // 1 when bytes came, 0 when none are waiting, -1 once the gateway closed.
    int poll_once()
    {
        uint8_t b[2048];
        ssize_t n = recv(fd_, b, sizeof b, MSG_DONTWAIT);
        if (n > 0 && first_ < 0)
            first_ = b[0];
        return n > 0 ? 1 : (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? 0 : -1;
    }
    int fd_ = -1;
    int first_ = -1;
};

// Clients that stop after the gateway's ClientHello hold their own handshakes only: a phone gets
// through on either port beside them. Their 10 s run on the gateway's clock (the test moves it);
// when the handshakes are all taken, the one that has waited longest gives way to a new client.
TEST_F(SoftAp, HeldHandshakesDoNotKeepThePhoneOut)
{
    serve();
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_refuse = 1; // the server keeps serving after each phone
    }
    std::vector<std::unique_ptr<Holder>> held;
    for (int port : {7001, 6668, 7001, 6668}) {
        held.emplace_back(new Holder(port));
        ASSERT_TRUE(held.back()->hello()) << port;
    }
    auto out = phone(std::string("--tls 6668 --ap-psk ") + AP_PSK + " --ssid net1 --token AYTok12345");
    ASSERT_FALSE(out.empty()) << "no handshake on 6668 beside four held ones";
    EXPECT_EQ("12 0 ", out[0]);
    out = phone(std::string("--tls 7001 --uuid ") + UUID + " --seed " + SEED + " --ssid net2 --token AYTok12345");
    ASSERT_FALSE(out.empty()) << "no handshake on 7001 beside four held ones";
    EXPECT_EQ("12 0 ", out[0]);
    EXPECT_TRUE(wait_until([] { return LogCapture::get().count("Send Parsed rslt err") == 2; }));

    // Held until their 10 s are up on the gateway's clock, then dropped.
    advance(9000);
    sleep_ms(100);
    for (auto &h : held)
        EXPECT_TRUE(h->held());
    advance(1100);
    for (auto &h : held)
        EXPECT_TRUE(h->dropped());
    EXPECT_EQ(4, LogCapture::get().count("tls connect Fail. 0x64"));

    // Eight held at once; a ninth client takes the place of the first.
    held.clear();
    for (int i = 0; i < 9; i++) {
        held.emplace_back(new Holder(i % 2 ? 6668 : 7001));
        ASSERT_TRUE(held.back()->hello()) << i;
        advance(10); // one after the other on the gateway's clock
    }
    EXPECT_TRUE(held[0]->dropped());
    for (size_t i = 1; i < held.size(); i++)
        EXPECT_TRUE(held[i]->held()) << i;
    EXPECT_TRUE(LogCapture::get().contains("tls handshakes full"));
}

// A listener on the wired address's port 6668, as LAN control holds it before activation.
class WiredListener {
public:
    WiredListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(6668);
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        ok_ = bind(fd_, (sockaddr *)&a, sizeof a) == 0 && listen(fd_, 5) == 0;
    }
    ~WiredListener() { close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The settings file of the server's address, read again; removed (and read again) at the end.
class AddressSetting {
public:
    explicit AddressSetting(const std::string &text)
    {
        EXPECT_TRUE(fx::write_file(pkl_path_s("/appconfigs/netcfg.json"), text));
        netcfg_cfg_reload();
    }
    ~AddressSetting()
    {
        unlink(pkl_path_s("/appconfigs/netcfg.json").c_str());
        netcfg_cfg_reload();
    }
};

// With an address of its own ("softap_address", a PC's loopback address) the server listens there,
// beside LAN control's listener on the wired address's 6668, and serves the phone on it; its
// broadcast names it. An address that is not one is refused and the wired one is taken.
TEST_F(SoftAp, AnAddressOfItsOwnBesideLanControl)
{
    WiredListener lan;
    ASSERT_TRUE(lan.ok());
    {
        AddressSetting s("{\"softap_interface\":\"lo\",\"softap_address\":\"127.0.176.1\"}");
        EXPECT_STREQ("127.0.176.1", netcfg_cfg_softap_address());
        uint32_t ip = 0;
        ASSERT_EQ(0, ap_netcfg_ip_get(&ip));
        EXPECT_EQ(0x7F00B001u, ip);
        serve();
        EXPECT_TRUE(LogCapture::get().contains("ap netcfg server ip:127.0.176.1"));
        EXPECT_FALSE(LogCapture::get().contains("bind socket fail"));
        auto f = std::async(std::launch::async, [] {
            return run_tool("softap_phone/softap_phone.py", "--gw 127.0.176.1 --info --wait 8");
        });
        while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            advance(200);
        auto info = f.get();
        ASSERT_EQ(1u, info.size());
        cJSON *j = cJSON_Parse(info[0].c_str());
        ASSERT_NE(nullptr, j);
        EXPECT_STREQ("127.0.176.1", cJSON_GetObjectItem(j, "ip")->valuestring);
        cJSON_Delete(j);
        auto out = run_tool("softap_phone/softap_phone.py",
                            std::string("--gw 127.0.176.1 --tls 6668 --ap-psk ") + AP_PSK + " --ssid net3 --token TokC");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ("12 0 ", out[0]);
        ASSERT_TRUE(wait_until([] { return results() == 1; }));
        wf_ap_stop();
    }
    LogCapture::get().clear();
    AddressSetting bad("{\"softap_address\":\"127.0.176\"}");
    EXPECT_STREQ("", netcfg_cfg_softap_address());
    EXPECT_TRUE(LogCapture::get().contains("softap_address is not an IPv4 address"));
    uint32_t ip = 0;
    ASSERT_EQ(0, ap_netcfg_ip_get(&ip));
    EXPECT_EQ(0x0A4D0002u, ip); // the wired address
}

std::vector<std::string> g_act;
int on_act(void *d)
{
    const netmgr_link_activate_evt *e = (const netmgr_link_activate_evt *)d;
    g_act.push_back(std::to_string(e->stage) + ":" + std::to_string(e->value) + ":" + (e->data ? e->data : ""));
    pal_free(e->data);
    return 0;
}

TEST_F(SoftAp, AcceptedConfigurationRunsTheFinishAndStopsTheMethods)
{
    netmgr_linkage_deinit();
    netmgr_linkage_register(kora_wifi_link_get());
    qx_subscribe_event(EVENT_LINK_ACTIVATE, "softap_test", on_act, SUBSCRIBE_TYPE_NORMAL);
    netcfg_module_reset();
    kora_wifi_netcfg_deinit();
    memset(&get_gw_cntl()->gw_wsm, 0, sizeof get_gw_cntl()->gw_wsm);
    get_gw_cntl()->gw_wsm.nc_tp = 2;
    ASSERT_EQ(0, netcfg_module_init());
    ASSERT_EQ(0, user_netcfg_register());
    ASSERT_EQ(0, ap_netcfg_register(0));
    ASSERT_EQ(0, kora_wifi_netcfg_init(1)); // nc_tp 2: user and SoftAP methods start
    ASSERT_TRUE(wait_until([] { return LogCapture::get().contains("Waiting for a remote connection"); }));
    // The SoftAP family brought the open access point up on channel 6 with its address plan.
    auto cfgs = pal_wifi_script_record().ap_cfgs;
    ASSERT_EQ(1u, cfgs.size());
    EXPECT_STREQ("Quellnest-12AB", cfgs[0].ssid);
    EXPECT_EQ(6, cfgs[0].chan);
    EXPECT_EQ(0u, cfgs[0].md);
    EXPECT_STREQ("192.168.176.1", cfgs[0].ip);
    EXPECT_EQ(100, cfgs[0].ms_interval);
    phone("--udp --ssid home-ap --pwd pw123456 --token Tok0123456789AB");
    ASSERT_TRUE(wait_until([] { return get_gw_cntl()->gw_wsm.nc_tp == 4; }));
    EXPECT_STREQ("home-ap", get_gw_cntl()->gw_wsm.ssid);
    ASSERT_TRUE(wait_until([] { return netcfg_module_count() == 0 && !ap_netcfg_server_running(); }));
    drain();
    drain();
    ASSERT_FALSE(g_act.empty());
    EXPECT_EQ("0:2:Tok0123456789AB", g_act[0]); // stage 0, linkage 2, the token
    auto rec = pal_wifi_script_record();
    bool connected = false;
    for (auto &c : rec.connects)
        connected |= c.first == "home-ap";
    EXPECT_TRUE(connected);
    qx_unsubscribe_event(EVENT_LINK_ACTIVATE, "softap_test", on_act);
    kora_wifi_netcfg_deinit();
    kora_wifi_reset_deinit();
    netcfg_module_reset();
}

} // namespace

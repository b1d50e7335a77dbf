// The log-server client against a real TLS peer on loopback: verified connect, login, heartbeat,
// the server's commands, garbage frames, missing acknowledgements and dropped connections.
#include "quarn_log_client.h"

#include "log_peer_util.h"
#include "pal_log.h"
#include "pkl_cmd.h"
#include "quarn_log.h"
#include "quarn_log_file.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

namespace {

const char *const k_mac = "02:00:00:AA:BB:01";
const char *const k_key = "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e";
const char *const k_secret = "7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c";

h2::Certs *g_certs = nullptr;

class LogClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        g_certs = new h2::Certs;
        h2::make_certs(*g_certs, true);
    }
    static void TearDownTestSuite()
    {
        delete g_certs;
        g_certs = nullptr;
    }

    void SetUp() override
    {
        mkdir(root_.at("/customer/log").c_str(), 0775);
        // The registration that follows a resolve goes to a closed port on loopback.
        h2::reset_client(g_certs->ca.ca_cert(), k_mac);
        quarn_log_info *info = quarn_log_get_info();
        *info = {0, 4, 1, 0};
        quarn_dbg_level = 4;
        quarn_dbg_to_stdout = 1;
        cap_.reset(new h2::Capture(root_ / "out.txt"));
    }
    void TearDown() override
    {
        reader_.reset();
        quarn_log_client_reset();
        quarn_client_set_sleep(nullptr);
        quarn_dbg_level = 4;
        quarn_dbg_to_stdout = 1;
        std::string out = cap_->text();
        cap_.reset();
        if (HasFailure())
            fprintf(stderr, "---- client output ----\n%s\n", out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
    }

    bool start_peer(const std::string &cert, const std::string &key, const char *host = "127.0.0.1",
                    std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--cert", cert, "--keyfile", key, "--ports", root_ / "ports",
                                         "--events", events_path(), "--key", k_key, "--secret", k_secret,
                                         "--mac", k_mac};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!peer_.start("log_server_peer.py", args, root_ / "ports"))
            return false;
        return quarn_set_log_server(host, peer_.port()) == 0;
    }
    std::string events_path() const { return root_ / "events.jsonl"; }
    h2::Events events() const { return h2::Events(events_path()); }

    void connect()
    {
        ASSERT_EQ(1, quarn_serverinfo_init());
        h2::connect_once(events(), reader_);
    }
    void connect_and_login()
    {
        connect();
        ASSERT_EQ(1, quarn_login_heart_once());
        ASSERT_EQ(1, quarn_tcp_info_get().tcp_login);
    }
    // Sends a log-level frame and waits for it: everything the peer sent before is handled then.
    bool fence(int level)
    {
        if (peer_.control("send 37 " + std::to_string(level)) != "ok" || !fence_ack())
            return false;
        return quarn_log_get_info()->logLevel == level;
    }

    // Waits for an acknowledgement sent after the frames before it: those are handled then.
    bool fence_ack()
    {
        quarn_tcp_info v = {0, 0, 0, 0};
        quarn_tcp_info_set(QUARN_TCP_SET_ACK, &v);
        if (peer_.control("reply Log file upload successfully!") != "ok")
            return false;
        return h2::wait_until([] { return quarn_tcp_info_get().uplog_ack == 1; });
    }

    fx::TempRoot root_;
    h2::PyPeer peer_;
    std::unique_ptr<h2::Capture> cap_;
    std::unique_ptr<h2::ReaderThread> reader_;
};

TEST_F(LogClient, ConnectsVerifiedLogsInAndSendsHeartbeat)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key));
    EXPECT_EQ(0, quarn_tcp_reconnect_get());
    connect();
    EXPECT_STREQ("127.0.0.1", quarn_server_ip);
    quarn_tcp_info info = quarn_tcp_info_get();
    EXPECT_EQ(1, info.tcp_connect);
    EXPECT_GT(info.sock, 0);
    EXPECT_EQ(0, info.tcp_login);
    EXPECT_EQ(-1, quarn_tcp_reconnect_get());

    ASSERT_EQ(1, quarn_login_heart_once());
    EXPECT_EQ(1, quarn_tcp_info_get().tcp_login);
    h2::Events ev = events();
    ASSERT_TRUE(h2::wait_until([&] { return ev.count("heart") == 1; }));
    EXPECT_EQ(std::vector<long long>{1}, ev.values("login", "ok"));
    EXPECT_EQ(std::vector<long long>{83}, ev.values("login", "len"));
    EXPECT_EQ(std::vector<long long>{0}, ev.values("heart", "flag"));
    EXPECT_EQ(std::vector<long long>{4}, ev.values("heart", "level"));

    // Logged in: the next pass sends only the heartbeat, with the settings in force.
    quarn_log_get_info()->logFlag = 1;
    ASSERT_EQ(1, quarn_login_heart_once());
    ASSERT_TRUE(h2::wait_until([&] { return ev.count("heart") == 2; }));
    EXPECT_EQ(1u, ev.count("login"));
    EXPECT_EQ((std::vector<long long>{0, 1}), ev.values("heart", "flag"));

    std::string out = cap_->text();
    EXPECT_NE(std::string::npos, out.find("Tcp Login Success!"));
    EXPECT_NE(std::string::npos, out.find("Tcp Login Cmd Success!"));
    EXPECT_NE(std::string::npos, out.find("SSL Connect Success!"));
    EXPECT_NE(std::string::npos, out.find("00 00 00 21 00 00 00 08 00 00 00 01 00 00 00 04 "));
    // Neither credential is ever printed.
    EXPECT_EQ(std::string::npos, out.find(k_key));
    EXPECT_EQ(std::string::npos, out.find(k_secret));
}

TEST_F(LogClient, RefusesServersThatAreNotTrustedOrNotNamed)
{
    struct Case {
        const char *name;
        std::string cert, key;
        const char *host;
        bool system_store;
        int result;
    } cases[] = {
        {"trusted, by address", g_certs->cert, g_certs->key, "127.0.0.1", false, QUARN_CONNECT_OK},
        {"trusted, by name", g_certs->cert, g_certs->key, "localhost", false, QUARN_CONNECT_OK},
        {"another CA", g_certs->other_cert, g_certs->other_key, "127.0.0.1", false, QUARN_CONNECT_TLS},
        {"another name", g_certs->misnamed_cert, g_certs->misnamed_key, "localhost", false, QUARN_CONNECT_TLS},
        {"another name, by address", g_certs->misnamed_cert, g_certs->misnamed_key, "127.0.0.1", false, QUARN_CONNECT_TLS},
        {"test CA not in the system store", g_certs->cert, g_certs->key, "127.0.0.1", true, QUARN_CONNECT_TLS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        quarn_log_client_reset();
        unlink(events_path().c_str());
        quarn_set_ca_file(c.system_store ? "" : g_certs->ca.ca_cert().c_str());
        ASSERT_TRUE(start_peer(c.cert, c.key, c.host));
        ASSERT_EQ(1, quarn_serverinfo_init());
        EXPECT_EQ(c.result, quarn_tcp_connect_once());
        EXPECT_EQ(c.result == QUARN_CONNECT_OK ? 1 : 0, quarn_tcp_info_get().tcp_connect);
        h2::Events ev = events();
        if (c.result == QUARN_CONNECT_OK)
            EXPECT_TRUE(h2::wait_until([&] { return ev.count("open") == 1; }));
        else
            EXPECT_TRUE(h2::wait_until([&] { return ev.count("handshake_failed") == 1; }));
        EXPECT_EQ(0u, ev.count("login"));
        peer_.stop();
    }
    EXPECT_NE(std::string::npos, cap_->text().find("SSL Connect failed!"));
}

TEST_F(LogClient, ConnectFailuresAndTheirPauses)
{
    // Nothing listens on the port.
    quarn_set_log_server("127.0.0.1", fx::free_tcp_port());
    ASSERT_EQ(1, quarn_serverinfo_init());
    EXPECT_EQ(QUARN_CONNECT_REFUSED, quarn_tcp_connect_once());
    EXPECT_EQ(0, quarn_tcp_reconnect_get());
    // An address text that is not IPv4.
    snprintf(quarn_server_ip, sizeof(quarn_server_ip), "%s", "::1");
    EXPECT_EQ(QUARN_CONNECT_ADDRESS, quarn_tcp_connect_once());
    // A CA file that cannot be loaded leaves no context to connect with.
    quarn_set_ca_file((root_ / "missing.pem").c_str());
    EXPECT_EQ(QUARN_CONNECT_NO_CONTEXT, quarn_tcp_connect_once());

    EXPECT_EQ(60, quarn_tcp_connect_pause(QUARN_CONNECT_OK));
    EXPECT_EQ(60, quarn_tcp_connect_pause(QUARN_CONNECT_SOCKET));
    EXPECT_EQ(60, quarn_tcp_connect_pause(QUARN_CONNECT_BIND));
    EXPECT_EQ(60, quarn_tcp_connect_pause(QUARN_CONNECT_ADDRESS));
    EXPECT_EQ(30, quarn_tcp_connect_pause(QUARN_CONNECT_REFUSED));
    EXPECT_EQ(30, quarn_tcp_connect_pause(QUARN_CONNECT_TLS));
    std::string out = cap_->text();
    EXPECT_NE(std::string::npos, out.find("Can Not Connect To 127.0.0.1!"));
    EXPECT_NE(std::string::npos, out.find("Server IP Address Error!"));
    EXPECT_NE(std::string::npos, out.find("SSL_CTX_new Failed!"));
}

TEST_F(LogClient, LoginNeedsTheExactReply)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, "127.0.0.1", {"--no-login"}));
    connect();
    ASSERT_EQ("ok", peer_.control("reply Register successfully"));
    ASSERT_TRUE(fence(5));
    EXPECT_EQ(0, quarn_tcp_info_get().tcp_login);
    quarn_tcp_info v = {0, 0, 0, 0};
    quarn_tcp_info_set(QUARN_TCP_SET_ACK, &v);
    ASSERT_EQ("ok", peer_.control("reply Log file upload successfully"));
    ASSERT_EQ("ok", peer_.control("send 37 6"));
    ASSERT_TRUE(h2::wait_until([] { return quarn_log_get_info()->logLevel == 6; }));
    EXPECT_EQ(0, quarn_tcp_info_get().uplog_ack);
    ASSERT_EQ("ok", peer_.control("reply Register successfully!"));
    EXPECT_TRUE(h2::wait_until([] { return quarn_tcp_info_get().tcp_login == 1; }));
    ASSERT_EQ("ok", peer_.control("reply Log file upload successfully!"));
    EXPECT_TRUE(h2::wait_until([] { return quarn_tcp_info_get().uplog_ack == 1; }));
}

TEST_F(LogClient, ServerSwitchesRemoteLoggingAndLevel)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key));
    connect_and_login();
    quarn_log_info *info = quarn_log_get_info();
    std::string settings;

    // Values other than 0 and 1, and the value already set, change nothing.
    ASSERT_EQ("ok", peer_.control("send 36 2"));
    ASSERT_EQ("ok", peer_.control("send 36 0"));
    ASSERT_TRUE(fence(3));
    EXPECT_EQ(0, info->logFlag);
    EXPECT_EQ(0, quarn_log_upload_on);

    // On: level 4, settings reset and stored, output to quarn.log.
    info->quarnLogClearFlag = 7;
    ASSERT_EQ("ok", peer_.control("send 36 1"));
    ASSERT_TRUE(fence_ack());
    EXPECT_EQ(1, info->logFlag);
    EXPECT_EQ(4, info->logLevel);
    EXPECT_EQ(0, info->upMessagesFlag);
    EXPECT_EQ(0, info->quarnLogClearFlag);
    EXPECT_EQ(1, quarn_log_upload_on);
    LOG_LEVEL level = -1;
    EXPECT_EQ(0, pal_log_get_level(&level));
    EXPECT_EQ(4, level);
    ASSERT_TRUE(fx::read_file(root_.at("/customer/log/logInfo"), &settings));
    EXPECT_NE(std::string::npos, settings.find("\"logFlag\":\t1")) << settings;
    printf("line while remote logging is on\n");
    fflush(stdout);
    std::string quarn;
    ASSERT_TRUE(fx::read_file(root_.at("/customer/log/quarn.log"), &quarn));
    EXPECT_NE(std::string::npos, quarn.find("line while remote logging is on"));

    // On again: nothing is reset.
    info->upMessagesFlag = 1;
    ASSERT_EQ("ok", peer_.control("send 36 1"));
    ASSERT_TRUE(fence(2));
    EXPECT_EQ(1, info->upMessagesFlag);
    EXPECT_EQ(0, pal_log_get_level(&level));
    EXPECT_EQ(2, level);
    ASSERT_TRUE(fx::read_file(root_.at("/customer/log/logInfo"), &settings));
    EXPECT_NE(std::string::npos, settings.find("\"logLevel\":\t2")) << settings;

    // Off: quarn.log emptied, output back to kora.log, settings stored.
    ASSERT_EQ("ok", peer_.control("send 36 0"));
    ASSERT_TRUE(fence_ack());
    EXPECT_EQ(0, info->logFlag);
    EXPECT_EQ(0, quarn_log_upload_on);
    EXPECT_EQ(0, quarn_dbg_level);
    printf("line after remote logging\n");
    fflush(stdout);
    // Emptied; only the redirection's own line lands in it before the output moves.
    ASSERT_TRUE(fx::read_file(root_.at("/customer/log/quarn.log"), &quarn));
    EXPECT_EQ(std::string::npos, quarn.find("line while remote logging is on")) << quarn;
    EXPECT_EQ(std::string::npos, quarn.find("line after remote logging")) << quarn;
    std::string kora;
    ASSERT_TRUE(fx::read_file(root_.at("/tmp/kora.log"), &kora));
    EXPECT_NE(std::string::npos, kora.find("line after remote logging"));
    ASSERT_TRUE(fx::read_file(root_.at("/customer/log/logInfo"), &settings));
    EXPECT_NE(std::string::npos, settings.find("\"logFlag\":\t0")) << settings;
}

TEST_F(LogClient, GarbageFramesAreRefusedWithoutHarm)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key, "127.0.0.1", {"--no-login"}));
    std::string big_hex;
    for (int i = 0; i < 1025; i++)
        big_hex += "61";
    struct Case {
        const char *name;
        std::vector<std::string> controls;
        bool torn_down;  // the connection ends
        int level_after; // logLevel when the frames were handled (0: unchanged)
        int login_after;
    } cases[] = {
        {"huge length", {"raw 00000023ffffffff"}, true, 0, 0},
        {"length over the limit", {"raw 0000002300000401"}, true, 0, 0},
        {"over the limit after a good frame", {"raw 000000250000000400000007" "0000002300000401" + big_hex}, true, 7, 0},
        {"value frame with two bytes", {"raw 000000250000000200 08"}, false, 0, 0},
        {"value frame without body", {"raw 0000002500000000"}, false, 0, 0},
        {"value frame with eight bytes", {"raw 00000025000000080000000100000002"}, false, 0, 0},
        {"remote log with three bytes", {"raw 00000024000000030000 01"}, false, 0, 0},
        {"unknown command", {"raw 000000630000000401020304"}, false, 0, 0},
        {"panel's own commands", {"raw 0000002000000000", "raw 0000002200000001 41"}, false, 0, 0},
        {"header split over reads", {"split 000000 2500 0000 0400 000009"}, false, 9, 0},
        {"frames in one read", {"raw 000000250000000400000001000000250000000400000002000000250000000400000008"}, false, 8, 0},
        {"login reply cut after a NUL", {"raw 0000002300000017526567697374657220737563636573736675 6c6c7921 00"}, false, 0, 1},
        {"truncated body then close", {"raw 000000250000000400 00", "close"}, true, 0, 0},
        {"truncated header then close", {"raw 000000", "close"}, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (quarn_tcp_info_get().tcp_connect != 1)
            connect();
        ASSERT_EQ(1, quarn_tcp_info_get().tcp_connect);
        quarn_tcp_info v = {0, 0, 0, 0};
        quarn_tcp_info_set(QUARN_TCP_SET_LOGIN, &v);
        quarn_log_get_info()->logLevel = 50;
        for (std::string ctl : c.controls) {
            // Blanks inside hex texts only make the table readable.
            if (ctl.compare(0, 4, "raw ") == 0) {
                std::string hex = ctl.substr(4);
                hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
                ctl = "raw " + hex;
            }
            ASSERT_EQ("ok", peer_.control(ctl));
        }
        if (c.torn_down) {
            EXPECT_TRUE(h2::wait_until([] { return quarn_tcp_reconnect_get() == 0; }));
            EXPECT_EQ(0, quarn_tcp_info_get().tcp_connect);
            if (c.level_after) {
                EXPECT_TRUE(h2::wait_until([&] { return quarn_log_get_info()->logLevel == c.level_after; }));
            } else {
                EXPECT_EQ(50, quarn_log_get_info()->logLevel);
            }
        } else {
            if (c.level_after) {
                EXPECT_TRUE(h2::wait_until([&] { return quarn_log_get_info()->logLevel == c.level_after; }));
            }
            ASSERT_TRUE(fence(11));
            EXPECT_EQ(1, quarn_tcp_info_get().tcp_connect);
        }
        EXPECT_EQ(c.login_after, quarn_tcp_info_get().tcp_login);
        EXPECT_EQ(0, quarn_log_get_info()->logFlag);
    }
}

TEST_F(LogClient, MissingAcknowledgementTearsDownAndTheRetryReconnects)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key));
    connect_and_login();
    int sock = quarn_tcp_info_get().sock;
    std::vector<uint8_t> frame(QUARN_LOG_FRAME_MAX);
    int len = quarn_frame_log_data(frame.data(), frame.size(), k_mac, (const uint8_t *)"hello log", 9);
    ASSERT_GT(len, 0);
    ASSERT_EQ(1, quarn_log_file_send(sock, frame.data(), (size_t)len));

    ASSERT_EQ("ok", peer_.control("ack 0"));
    EXPECT_EQ(-1, quarn_log_file_send(sock, frame.data(), (size_t)len));
    quarn_tcp_info info = quarn_tcp_info_get();
    EXPECT_EQ(0, info.tcp_connect);
    EXPECT_EQ(0, info.tcp_login);
    EXPECT_EQ(0, quarn_tcp_reconnect_get());
    h2::Events ev = events();
    ASSERT_TRUE(h2::wait_until([&] { return ev.count("closed") == 1; }));
    EXPECT_EQ(4u, ev.count("data")); // one acknowledged, then three attempts
    std::string out = cap_->text();
    EXPECT_NE(std::string::npos, out.find("Wait Uplog Ack 10sec ing..."));
    EXPECT_NE(std::string::npos, out.find("Wait Ack 3-10sec,retry tcp write!"));
    EXPECT_NE(std::string::npos, out.find("Up Log Three Times Failed but Write Sucess!"));

    // Frames for the old connection fail at once; the retry step connects and logs in again.
    EXPECT_EQ(-1, quarn_log_file_send(sock, frame.data(), (size_t)len));
    ASSERT_EQ("ok", peer_.control("ack 1"));
    ASSERT_EQ(QUARN_CONNECT_OK, quarn_tcp_connect_once());
    EXPECT_EQ(-1, quarn_tcp_reconnect_get());
    ASSERT_EQ(1, quarn_login_heart_once());
    sock = quarn_tcp_info_get().sock;
    EXPECT_EQ(1, quarn_log_file_send(sock, frame.data(), (size_t)len));
    EXPECT_EQ((std::vector<long long>{1, 1}), ev.values("login", "ok"));
    EXPECT_EQ(5u, ev.count("data"));
}

TEST_F(LogClient, ServerCloseTearsDownOnce)
{
    ASSERT_TRUE(start_peer(g_certs->cert, g_certs->key));
    connect_and_login();
    int sock = quarn_tcp_info_get().sock;
    ASSERT_EQ("ok", peer_.control("close"));
    ASSERT_TRUE(h2::wait_until([] { return quarn_tcp_reconnect_get() == 0; }));
    EXPECT_EQ(0, quarn_tcp_info_get().tcp_connect);
    // Later writers and teardowns find the connection gone and leave the counter alone.
    uint8_t hb[16];
    quarn_frame_heart(hb, sizeof(hb), 0, 4);
    EXPECT_EQ(0, quarn_tcp_write(sock, hb, sizeof(hb)));
    EXPECT_EQ(0, quarn_tcp_data_generate(sock, QUARN_CMD_HEART));
    EXPECT_EQ(0, quarn_login_heart_once());
    quarn_tcp_teardown();
    EXPECT_EQ(0, quarn_tcp_reconnect_get());
    EXPECT_NE(std::string::npos, cap_->text().find("Server Disconnect"));

    // The connect step connects again.
    ASSERT_EQ(QUARN_CONNECT_OK, quarn_tcp_connect_once());
    ASSERT_EQ(1, quarn_login_heart_once());
    h2::Events ev = events();
    EXPECT_EQ(2u, ev.count("open"));
}

TEST_F(LogClient, ServerRebootCommandReboots)
{
    std::string frame(8, '\0');
    quarn_frame_put_head((uint8_t *)&frame[0], QUARN_CMD_REBOOT, 0);
    quarn_client_set_sleep(nullptr);
    EXPECT_EXIT(quarn_tcp_data_parse((const uint8_t *)frame.data(), frame.size()), ::testing::ExitedWithCode(0), "");
    bool rebooted = false;
    for (const std::string &c : root_.recorded_commands())
        rebooted = rebooted || c.find("reboot") != std::string::npos;
    EXPECT_TRUE(rebooted);
}

TEST_F(LogClient, ParseChecksTheLengthField)
{
    std::string f(12, '\0');
    quarn_frame_put_head((uint8_t *)&f[0], QUARN_CMD_LOG_LEVEL, 4);
    f[11] = 3;
    quarn_tcp_data_parse((const uint8_t *)f.data(), f.size() - 1); // shorter than declared
    EXPECT_EQ(4, quarn_log_get_info()->logLevel);
    quarn_tcp_data_parse((const uint8_t *)f.data(), 5);
    quarn_tcp_data_parse(nullptr, 12);
    EXPECT_EQ(4, quarn_log_get_info()->logLevel);
    quarn_tcp_data_parse((const uint8_t *)f.data(), f.size());
    EXPECT_EQ(3, quarn_log_get_info()->logLevel);
}

} // namespace

// The whole log-server client with its four threads against the TLS peer: login, heartbeats, the
// earlier log, remote logging switched on by the server with the live log streamed, the level
// command, switch-off, and a reconnect after the server drops the connection. The threads are
// never joined: the test parks them before the process ends.
#include "quarn_log_client.h"

#include "log_peer_util.h"
#include "quarn_log.h"
#include "quarn_log_file.h"
#include "test_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

namespace {

const char *const k_mac = "02:00:00:AA:BB:01";

TEST(LogThreads, StreamsAndObeysTheServer)
{
    fx::TempRoot root;
    mkdir(root.at("/customer/log").c_str(), 0775);
    h2::Certs certs;
    h2::make_certs(certs, false);
    ASSERT_FALSE(HasFatalFailure());
    const std::string &cert = certs.cert, &key = certs.key;
    const fx::TestCA &ca = certs.ca;

    std::string events_path = root / "events.jsonl";
    h2::PyPeer peer;
    ASSERT_TRUE(peer.start("log_server_peer.py",
                           {"--cert", cert, "--keyfile", key, "--ports", root / "ports", "--events", events_path,
                            "--key", "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e", "--secret",
                            "7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c", "--mac", k_mac},
                           root / "ports"));
    h2::Events ev(events_path);
    quarn_client_settings_reset();
    quarn_set_log_server("localhost", peer.port());
    quarn_set_ca_file(ca.ca_cert().c_str());
    quarn_set_register_server("127.0.0.1", fx::free_tcp_port());
    quarn_client_set_sleep(h2::fast_sleep);
    snprintf(quarn_mac_text, sizeof(quarn_mac_text), "%s", k_mac);
    quarn_log_info *info = quarn_log_get_info();
    *info = {0, 4, 0, 0};
    setLogInfo(info);
    std::string earlier(100000, 'k');
    ASSERT_TRUE(fx::write_file(root.at(QUARN_KORA_LOG), earlier));

    h2::Capture cap(root / "out.txt");
    ASSERT_EQ(1, quarn_serverinfo_init());
    ASSERT_EQ(1, quarn_log_thread_init());
    EXPECT_EQ(1, quarn_log_thread_init()); // once only

    // Login, heartbeats, then the earlier log in three chunks.
    ASSERT_TRUE(h2::wait_until([&] { return ev.count("heart") >= 2; }, 30000));
    EXPECT_EQ(std::vector<long long>{1}, ev.values("login", "ok"));
    ASSERT_TRUE(h2::wait_until([&] { return ev.count("data") == 3; }, 30000));
    EXPECT_EQ((std::vector<long long>{40960, 40960, 18080}), ev.values("data", "len"));
    EXPECT_EQ(earlier, ev.data());
    ASSERT_TRUE(h2::wait_until([&] { return info->upMessagesFlag == 1; }));
    for (long long in : ev.values("data", "logged_in"))
        EXPECT_EQ(1, in);

    // Remote logging on: the earlier log goes again, then whatever reaches quarn.log.
    ASSERT_EQ("ok", peer.control("send 36 1"));
    ASSERT_TRUE(h2::wait_until([&] { return info->logFlag == 1 && quarn_log_upload_on == 1; }));
    ASSERT_TRUE(h2::wait_until([&] { return ev.data().size() >= 2 * earlier.size(); }, 30000));
    std::string marker;
    for (int i = 0; i < 2000; i++)
        marker += "live-line-" + std::to_string(i) + "\n";
    {
        int fd = open(root.at(QUARN_QUARN_LOG).c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ((ssize_t)marker.size(), write(fd, marker.data(), marker.size()));
        close(fd);
    }
    ASSERT_TRUE(h2::wait_until([&] { return ev.data().find(marker) != std::string::npos; }, 30000));
    for (long long len : ev.values("data", "len")) {
        EXPECT_GE(len, 1);
        EXPECT_LE(len, 40960);
    }
    ASSERT_TRUE(h2::wait_until([&] {
        std::vector<long long> flags = ev.values("heart", "flag");
        return !flags.empty() && flags.back() == 1;
    }));

    // The level command reaches the settings and the heartbeat.
    ASSERT_EQ("ok", peer.control("send 37 3"));
    ASSERT_TRUE(h2::wait_until([&] {
        std::vector<long long> levels = ev.values("heart", "level");
        return !levels.empty() && levels.back() == 3;
    }));

    // Off: the live upload stops.
    ASSERT_EQ("ok", peer.control("send 36 0"));
    ASSERT_TRUE(h2::wait_until([&] { return info->logFlag == 0 && quarn_log_upload_on == 0; }));
    ASSERT_TRUE(h2::wait_until([&] {
        std::vector<long long> flags = ev.values("heart", "flag");
        return !flags.empty() && flags.back() == 0;
    }));

    // A dropped connection: the connect thread connects again and the login follows.
    ASSERT_EQ("ok", peer.control("close"));
    ASSERT_TRUE(h2::wait_until([&] { return ev.values("login", "ok").size() >= 2; }, 30000));
    EXPECT_GE(ev.count("open"), 2u);
    EXPECT_EQ(0u, ev.count("bad"));

    // Park the threads, then take the server away.
    h2::parked() = true;
    peer.stop();
    ASSERT_TRUE(h2::wait_until([] { return quarn_tcp_info_get().tcp_connect == 0; }, 30000));
    cap.restore();
}

} // namespace

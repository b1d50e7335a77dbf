// The upload thread's steps against a real TLS log-server peer: the earlier gateway log in chunks,
// the live log as it grows, the size bound, a shrunk file and a failed live upload.
#include "quarn_log_upload.h"

#include "log_peer_util.h"
#include "quarn_log.h"
#include "quarn_log_client.h"
#include "quarn_log_file.h"
#include "quarn_utilities.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>

namespace {

const char *const k_mac = "02:00:00:AA:BB:01";

std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
    return s;
}

h2::Certs *g_certs = nullptr;

class LogUpload : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_certs = new h2::Certs;
        h2::make_certs(*g_certs, false);
    }
    static void TearDownTestSuite()
    {
        delete g_certs;
        g_certs = nullptr;
    }
    void SetUp() override
    {
        mkdir(root_.at("/customer/log").c_str(), 0775);
        h2::reset_client(g_certs->ca.ca_cert(), k_mac);
        *quarn_log_get_info() = {1, 4, 1, 0};
        quarn_dbg_level = 4;
        quarn_dbg_to_stdout = 1;
        quarn_up_log_state_init(&st_);
        frame_.assign(QUARN_LOG_FRAME_MAX, 0);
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
            fprintf(stderr, "---- output ----\n%s\n", out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
    }
    void start_and_login()
    {
        unlink(events_path().c_str());
        unlink((events_path() + ".data").c_str());
        ASSERT_TRUE(peer_.start("log_server_peer.py",
                                {"--cert", g_certs->cert, "--keyfile", g_certs->key, "--ports", root_ / "ports",
                                 "--events", events_path(), "--key", "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e",
                                 "--secret", "7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c", "--mac", k_mac},
                                root_ / "ports"));
        quarn_set_log_server("127.0.0.1", peer_.port());
        ASSERT_EQ(1, quarn_serverinfo_init());
        login();
    }
    void login()
    {
        h2::connect_once(events(), reader_);
        ASSERT_EQ(1, quarn_login_heart_once());
    }
    int sock() const { return quarn_tcp_info_get().sock; }
    std::string events_path() const { return root_ / "events.jsonl"; }
    h2::Events events() const { return h2::Events(events_path()); }
    bool write_at(const char *logical, const std::string &data)
    {
        return fx::write_file(root_.at(logical), data);
    }
    void append_at(const char *logical, const std::string &data)
    {
        std::string old;
        fx::read_file(root_.at(logical), &old);
        fx::write_file(root_.at(logical), old + data);
    }

    fx::TempRoot root_;
    h2::PyPeer peer_;
    std::unique_ptr<h2::Capture> cap_;
    std::unique_ptr<h2::ReaderThread> reader_;
    quarn_up_log_state st_;
    std::vector<uint8_t> frame_;
};

TEST_F(LogUpload, EarlierLogGoesInChunksOnce)
{
    struct Case {
        long long size; // -1: no file
        std::vector<long long> frames;
    } cases[] = {
        {100000, {40960, 40960, 18080}},
        {40960, {40960}},
        {40961, {40960, 1}},
        {0, {}},
        {-1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        start_and_login();
        quarn_log_get_info()->upMessagesFlag = 0;
        std::string data = c.size > 0 ? pattern((size_t)c.size, 3) : "";
        if (c.size >= 0)
            ASSERT_TRUE(write_at(QUARN_KORA_LOG, data));
        else
            unlink(root_.at(QUARN_KORA_LOG).c_str());
        EXPECT_EQ(1, quarn_read_log_file(sock(), frame_.data(), frame_.size(), k_mac));
        h2::Events ev = events();
        EXPECT_EQ(c.frames, ev.values("data", "len"));
        EXPECT_EQ(data, ev.data());
        for (long long ok : ev.values("data", "mac_ok"))
            EXPECT_EQ(1, ok);
        EXPECT_EQ(1, quarn_log_get_info()->upMessagesFlag);
        struct stat sb;
        EXPECT_NE(0, stat(root_.at(QUARN_KORA_LOG_COPY).c_str(), &sb)); // the copy is removed
        std::string settings;
        ASSERT_TRUE(fx::read_file(root_.at("/customer/log/logInfo"), &settings));
        EXPECT_NE(std::string::npos, settings.find("\"upMessagesFlag\":\t1")) << settings;
        reader_.reset();
        quarn_log_client_reset();
        peer_.stop();
    }
}

TEST_F(LogUpload, FailedEarlierLogIsSentWholeAgain)
{
    start_and_login();
    quarn_log_get_info()->upMessagesFlag = 0;
    std::string data = pattern(90000, 5);
    ASSERT_TRUE(write_at(QUARN_KORA_LOG, data));
    ASSERT_EQ("ok", peer_.control("ack 0"));
    EXPECT_EQ(0, quarn_read_log_file(sock(), frame_.data(), frame_.size(), k_mac));
    EXPECT_EQ(0, quarn_log_get_info()->upMessagesFlag);
    EXPECT_NE(std::string::npos, cap_->text().find("Send Previous File Failed"));

    ASSERT_EQ("ok", peer_.control("ack 1"));
    login();
    size_t before = events().data().size();
    EXPECT_EQ(1, quarn_read_log_file(sock(), frame_.data(), frame_.size(), k_mac));
    EXPECT_EQ(data, events().data().substr(before));
    EXPECT_EQ(1, quarn_log_get_info()->upMessagesFlag);
}

TEST_F(LogUpload, LiveLogFollowsAppendsAndRestartsWhenTheFileShrinks)
{
    start_and_login();
    quarn_log_upload_on = 1;
    std::string first = pattern(50000, 1);
    ASSERT_TRUE(write_at(QUARN_QUARN_LOG, first));
    quarn_up_live_turn(&st_, sock(), frame_.data(), frame_.size(), k_mac);
    h2::Events ev = events();
    EXPECT_EQ((std::vector<long long>{40960, 9040}), ev.values("data", "len"));
    EXPECT_EQ(50000, st_.live_offset);
    EXPECT_EQ(first, ev.data());

    // Nothing new: nothing sent.
    quarn_up_live_turn(&st_, sock(), frame_.data(), frame_.size(), k_mac);
    EXPECT_EQ(2u, ev.count("data"));
    EXPECT_NE(std::string::npos, cap_->text().find("QuarnLog Not Upgrade"));

    append_at(QUARN_QUARN_LOG, "0123456789");
    quarn_up_live_turn(&st_, sock(), frame_.data(), frame_.size(), k_mac);
    EXPECT_EQ(50010, st_.live_offset);
    EXPECT_EQ(first + "0123456789", ev.data());

    // Emptied and rewritten shorter than the offset (remote logging switched off and on): the
    // upload starts again from its beginning.
    ASSERT_TRUE(write_at(QUARN_QUARN_LOG, "fresh"));
    quarn_up_live_turn(&st_, sock(), frame_.data(), frame_.size(), k_mac);
    EXPECT_EQ(5, st_.live_offset);
    EXPECT_EQ(first + "0123456789" + "fresh", ev.data());
}

TEST_F(LogUpload, FailedLiveChunkIsSentAgainFromTheSameOffset)
{
    start_and_login();
    quarn_log_upload_on = 1;
    std::string data = pattern(1000, 2);
    ASSERT_TRUE(write_at(QUARN_QUARN_LOG, data));
    ASSERT_EQ("ok", peer_.control("ack 0"));
    quarn_up_live_turn(&st_, sock(), frame_.data(), frame_.size(), k_mac);
    EXPECT_EQ(1, st_.skip);
    EXPECT_EQ(0, st_.live_offset);
    EXPECT_EQ(0, quarn_tcp_info_get().tcp_connect); // three unacknowledged attempts tear down
    EXPECT_NE(std::string::npos, cap_->text().find("QuarnLog Up Failed"));

    // A pass without the connection waits; after the reconnect and login the chunk goes again.
    quarn_up_log_pass(&st_);
    EXPECT_NE(std::string::npos, cap_->text().find("Wait Tcp Connect...."));
    ASSERT_EQ("ok", peer_.control("ack 1"));
    ASSERT_EQ(QUARN_CONNECT_OK, quarn_tcp_connect_once());
    quarn_up_log_pass(&st_);
    EXPECT_NE(std::string::npos, cap_->text().find("Wait Tcp Login...."));
    ASSERT_EQ(1, quarn_login_heart_once());
    size_t before = events().data().size();

    std::thread pass([&] { quarn_up_log_pass(&st_); });
    ASSERT_TRUE(h2::wait_until([&] { return st_.live_offset == 1000; }));
    quarn_log_upload_on = 0; // ends the live loop
    pass.join();
    EXPECT_EQ(0, st_.skip);
    EXPECT_EQ(data, events().data().substr(before));
    EXPECT_NE(std::string::npos, cap_->text().find("Skipping upload due to conditions not met."));
}

TEST_F(LogUpload, PassSendsEarlierLogThenLiveLog)
{
    start_and_login();
    quarn_log_get_info()->upMessagesFlag = 0;
    std::string earlier = pattern(45000, 4), live = pattern(3000, 9);
    ASSERT_TRUE(write_at(QUARN_KORA_LOG, earlier));
    ASSERT_TRUE(write_at(QUARN_QUARN_LOG, live));
    std::thread pass([&] { quarn_up_log_pass(&st_); });
    ASSERT_TRUE(h2::wait_until([&] { return st_.live_offset == 3000; }));
    quarn_log_upload_on = 0;
    pass.join();
    EXPECT_EQ(1, quarn_log_upload_on == 0);
    h2::Events ev = events();
    EXPECT_EQ((std::vector<long long>{40960, 4040, 3000}), ev.values("data", "len"));
    EXPECT_EQ(earlier + live, ev.data());
    // Remote logging on in the settings: the pass turned the debug print on at the stored level.
    EXPECT_EQ(1, quarn_dbg_to_stdout);
    EXPECT_EQ(4, quarn_dbg_level);
}

TEST_F(LogUpload, PassWithRemoteLoggingOffSendsNothingLive)
{
    start_and_login();
    quarn_log_get_info()->logFlag = 0;
    ASSERT_TRUE(write_at(QUARN_QUARN_LOG, "not for upload"));
    quarn_up_log_pass(&st_);
    EXPECT_EQ(0, quarn_log_upload_on);
    EXPECT_EQ(0, quarn_dbg_to_stdout);
    EXPECT_EQ(0u, events().count("data"));
}

TEST_F(LogUpload, SizeBoundOfTheLiveLog)
{
    struct Case {
        long long size;
        bool cleared;
    } cases[] = {{1048576, false}, {1048577, true}, {5, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        quarn_log_get_info()->quarnLogClearFlag = 255;
        st_.live_offset = 77;
        ASSERT_TRUE(write_at(QUARN_QUARN_LOG, std::string((size_t)c.size, 'q')));
        EXPECT_EQ(c.cleared ? 1 : 0, quarn_up_log_size_bound(&st_, 0));
        struct stat sb;
        ASSERT_EQ(0, stat(root_.at(QUARN_QUARN_LOG).c_str(), &sb));
        EXPECT_EQ(c.cleared ? 0 : c.size, (long long)sb.st_size);
        EXPECT_EQ(c.cleared ? 0 : 77, st_.live_offset);
        EXPECT_EQ(c.cleared ? 0 : 255, quarn_log_get_info()->quarnLogClearFlag); // wraps
    }
    EXPECT_NE(std::string::npos, cap_->text().find("clear file!  size 1048577 "));
    EXPECT_NE(std::string::npos, cap_->text().find("Quarn_log size 1048577 ,clear Quarn_log size"));

    // A clear still pending empties the file even below the bound; a missing file keeps it pending.
    unlink(root_.at(QUARN_QUARN_LOG).c_str());
    st_.clear_pending = 1;
    EXPECT_EQ(0, quarn_up_log_size_bound(&st_, 1));
    EXPECT_EQ(1, st_.clear_pending);
    EXPECT_NE(std::string::npos, cap_->text().find("Open QuarnLog Error:"));
    ASSERT_TRUE(write_at(QUARN_QUARN_LOG, "small"));
    EXPECT_EQ(1, quarn_up_log_size_bound(&st_, 1));
    EXPECT_EQ(0, st_.clear_pending);
    EXPECT_EQ(0, quarn_file_size(QUARN_QUARN_LOG));
}

} // namespace

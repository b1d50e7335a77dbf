// Log upload over the LAN with the application's file: the file goes to the client that asked in
// numbered packets of 8192 bytes paced on the driven clock, between a step-2 answer with its name
// and a step-4 answer; refused files, a stop in the middle, a client that goes away.
#include "log_upd_test_util.h"

#include <unistd.h>

using namespace log_upd_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

const int A = 11, B = 12;

std::mutex g_mu;
std::string g_path;
int g_name_rt = 0;
std::vector<int> g_fins;

int get_name(char *buf, int size)
{
    std::lock_guard<std::mutex> g(g_mu);
    snprintf(buf, (size_t)size, "%s", g_path.c_str());
    return g_name_rt;
}

int fin(int state)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_fins.push_back(state);
    return 0;
}

std::vector<int> fins()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_fins;
}

uint32_t u32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

std::string pattern(size_t n)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 31 + (i >> 13)) & 0xFF);
    return s;
}

class LanFile : public LogUpdFixture {
protected:
    void SetUp() override
    {
        LogUpdFixture::SetUp();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_path = root_.at("/tmp/kora_log.tar.gz");
            g_name_rt = 0;
            g_fins.clear();
        }
        mkdir(root_.at("/tmp").c_str(), 0755);
        LOG_UPD_CBS_S cbs = {get_name, fin};
        kora_devos_log_upd_set_cbs(&cbs);
    }
    // Runs one LAN start from A and waits until the upload is over.
    void start_and_wait()
    {
        Pump pump;
        ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(A, "logUpd_Start", "{\"ts\":60}"));
        ASSERT_TRUE(wait_for([] { return kora_log_upd_get_state() == 0 && !fins().empty(); }, 20000));
        drain();
    }
    std::vector<Frame> answers() { return Lan::get().of(A, LAN_FR_CMD_EXT); }
    std::vector<Frame> packets() { return Lan::get().of(A, LAN_FR_CMD_DATA); }
};

TEST_F(LanFile, SetCbsKeepsTheOldOnesWithoutAFileNameCallback)
{
    LOG_UPD_CBS_S none = {nullptr, nullptr};
    kora_devos_log_upd_set_cbs(&none);
    kora_devos_log_upd_set_cbs(nullptr);
    EXPECT_EQ(2, Log::get().count("set cb was null"));
    EXPECT_EQ(&get_name, kora_devos_log_upd_get_name_cb());
    EXPECT_EQ(&fin, kora_devos_log_upd_fin_cb());
    // With a file the query announces log type 1.
    ASSERT_EQ(LAN_EXT_ANSWERED, lan_cmd(B, "logUpd_Qry", "{}"));
    ASSERT_EQ(1u, Lan::get().of(B, LAN_FR_CMD_EXT).size());
    EXPECT_EQ(std::string("{\"reqType\":\"logUpd_Qry\",\"data\":{\"logType\":1,\"signal\":-30},\"status\":0}"),
              Lan::get().of(B, LAN_FR_CMD_EXT)[0].data);
}

struct SizeCase {
    size_t size;
    uint32_t pack_num;
    size_t packets;
    int final_status;
};

TEST_F(LanFile, PacketsCarryTheFileInOrder)
{
    const SizeCase cases[] = {
        {8192, 2, 1, 0},           // an exact packet is announced as two and sent as one
        {2 * 8192 + 100, 3, 3, 0}, // two full packets and the rest
        {1, 1, 1, 0},
        {0, 1, 0, -1}, // nothing to send
        {LOG_UPD_FILE_MAX, 641, 640, 0},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.size);
        Lan::get().clear();
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_fins.clear();
        }
        const std::string file = pattern(c.size);
        ASSERT_TRUE(fx::write_file(g_path, file));
        pal_log_set_level(LOG_LEVEL_INFO);
        start_and_wait();
        auto ans = answers();
        ASSERT_EQ(2u, ans.size());
        // Step 2 names the file: device id, local time, base name.
        const std::string head = "{\"reqType\":\"logUpd_Start\",\"data\":{\"name\":\"gwlog0001_2026010";
        const std::string tail = ".kora_log.tar.gz\",\"signal\":-30},\"status\":0}";
        const std::string &a0 = ans[0].data;
        ASSERT_EQ(head.size() + 7 + tail.size(), a0.size()) << a0;
        EXPECT_EQ(head, a0.substr(0, head.size())) << a0;
        EXPECT_EQ(tail, a0.substr(a0.size() - tail.size())) << a0;
        for (size_t i = head.size(); i < head.size() + 7; i++)
            EXPECT_TRUE(isdigit((unsigned char)a0[i])) << a0;
        EXPECT_EQ(answer(LOG_UPD_STEP_FIN, c.final_status), ans[1].data);
        auto p = packets();
        ASSERT_EQ(c.packets, p.size());
        std::string got;
        for (size_t i = 0; i < p.size(); i++) {
            ASSERT_GE(p[i].data.size(), 12u);
            EXPECT_EQ(c.pack_num, u32(p[i].data, 0));
            EXPECT_EQ(i + 1, u32(p[i].data, 4));
            EXPECT_EQ(p[i].data.size() - 12, u32(p[i].data, 8));
            EXPECT_LE(u32(p[i].data, 8), 8192u);
            got += p[i].data.substr(12);
        }
        EXPECT_TRUE(got == file);
        EXPECT_EQ(std::vector<int>{0}, fins());
        EXPECT_EQ(0, kora_log_upd_get_state());
        // The upload's level is given back when it ends.
        EXPECT_EQ(LOG_LEVEL_INFO, level());
    }
}

struct RefuseCase {
    const char *name;
    int name_rt;
    const char *path; // null: the fixture's file
    off_t size;
    int status;
};

TEST_F(LanFile, RefusedFilesAreAnsweredTwiceWithTheirStatus)
{
    const RefuseCase cases[] = {
        {"name callback fails", -1, nullptr, 10, -1},
        {"empty name", 0, "", 10, -1},
        {"no such file", 0, "/nonexistent/kora_log.tar.gz", 10, -30},
        {"one byte too large", 0, nullptr, LOG_UPD_FILE_MAX + 1, 2},
    };
    for (const RefuseCase &c : cases) {
        SCOPED_TRACE(c.name);
        Lan::get().clear();
        ASSERT_TRUE(fx::write_file(root_.at("/tmp/kora_log.tar.gz"), ""));
        ASSERT_EQ(0, truncate(root_.at("/tmp/kora_log.tar.gz").c_str(), c.size));
        {
            std::lock_guard<std::mutex> g(g_mu);
            g_name_rt = c.name_rt;
            g_path = c.path ? c.path : root_.at("/tmp/kora_log.tar.gz");
            g_fins.clear();
        }
        start_and_wait();
        auto ans = answers();
        ASSERT_EQ(2u, ans.size());
        EXPECT_EQ(answer(LOG_UPD_STEP_START, c.status), ans[0].data);
        EXPECT_EQ(answer(LOG_UPD_STEP_FIN, c.status), ans[1].data);
        EXPECT_TRUE(packets().empty());
        EXPECT_EQ(std::vector<int>{0}, fins());
        EXPECT_EQ(LOG_LEVEL_INFO, level());
    }
}

TEST_F(LanFile, AStopEndsTheTransferAfterThePacketInFlight)
{
    ASSERT_TRUE(fx::write_file(g_path, pattern(5 * 8192)));
    std::atomic<int> sent{0};
    Lan::get().on_send = [&](const Frame &f) {
        if (f.cmd == LAN_FR_CMD_DATA && sent++ == 0)
            lan_cmd(A, "logUpd_Stop", "{}");
    };
    start_and_wait();
    Lan::get().on_send = nullptr;
    auto ans = answers();
    ASSERT_EQ(2u, ans.size());
    EXPECT_EQ(answer(LOG_UPD_STEP_STOP, 0), ans[1].data); // and no step 4
    EXPECT_EQ(1u, packets().size());
    EXPECT_EQ(std::vector<int>{3}, fins());
    EXPECT_EQ(1, Log::get().count("recv stop cmd"));
    EXPECT_EQ(0, kora_log_upd_get_state());
    EXPECT_EQ(LOG_LEVEL_INFO, level());
}

TEST_F(LanFile, AClientThatGoesAwayEndsTheTransferWithTheSendError)
{
    ASSERT_TRUE(fx::write_file(g_path, pattern(4 * 8192)));
    std::atomic<int> sent{0};
    Lan::get().on_send = [&](const Frame &f) {
        if (f.cmd == LAN_FR_CMD_DATA && ++sent == 2)
            Lan::get().gone(A);
    };
    start_and_wait();
    Lan::get().on_send = nullptr;
    EXPECT_EQ(2u, packets().size());
    EXPECT_EQ(1, Log::get().count("lan send packet err -5378"));
    EXPECT_EQ(std::vector<int>{0}, fins());
    EXPECT_EQ(LOG_LEVEL_INFO, level());
}

TEST_F(LanFile, ANameTooLongForTheAnswerIsSentEmpty)
{
    // 41 characters precede the name in the answer; more than 53 would pass its 94.
    snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "%s", "gwlog0001");
    g_path = root_.at("/tmp/") + std::string(53 - 25, 'n'); // id_date. is 25 characters
    char out[128];
    EXPECT_EQ(53, kora_log_upd_lan_file_name(g_path.c_str(), out, sizeof out));
    g_path += "n";
    EXPECT_EQ(0, kora_log_upd_lan_file_name(g_path.c_str(), out, sizeof out));
    EXPECT_STREQ("", out);
    EXPECT_EQ(1, Log::get().count("too long"));

    ASSERT_TRUE(fx::write_file(g_path, "abc"));
    start_and_wait();
    auto ans = answers();
    ASSERT_EQ(2u, ans.size());
    EXPECT_EQ(answer(LOG_UPD_STEP_START, 0, ""), ans[0].data);
    EXPECT_EQ(answer(LOG_UPD_STEP_FIN, 0), ans[1].data);
    ASSERT_EQ(1u, packets().size());
    EXPECT_EQ("abc", packets()[0].data.substr(12));
}

} // namespace

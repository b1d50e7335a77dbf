// The method registry and the user-supplied method, over the scriptable Wi-Fi port.
#include "netcfg_module.h"
#include "netcfg_test_util.h"
#include "user_netcfg.h"
#include "wifi_netcfg_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace netcfg_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Runtime);

struct Calls {
    std::vector<std::string> log;
    int start_rt = 0;
    int stop_rt = 0;
} g_calls;

int m_start(NETCFG_FINISH_CB, uintptr_t, uint32_t type)
{
    g_calls.log.push_back("start " + std::to_string(type));
    return g_calls.start_rt;
}
int m_stop(uint32_t type)
{
    g_calls.log.push_back("stop " + std::to_string(type));
    return g_calls.stop_rt;
}
int finish(netcfg_result *, uint32_t)
{
    return 0;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        pal_wifi_script_install();
        netcfg_module_reset();
        user_netcfg_reset();
        g_calls = Calls();
        ASSERT_EQ(0, netcfg_module_init());
        LogCapture::get().clear();
    }
    void TearDown() override
    {
        drain();
        netcfg_module_reset();
        pal_wifi_script_uninstall();
    }
    // The family preparations seen at the port, by the operation each begins with.
    static std::vector<std::string> families()
    {
        std::vector<std::string> f;
        for (auto &op : pal_wifi_script_record().ops) {
            if (op == "scan")
                f.push_back("plan");
            else if (op.rfind("ap_start", 0) == 0)
                f.push_back("softap");
            else if (op == "chan 6")
                f.push_back("concurrent");
            else if (op == "mode 1")
                f.push_back("sniffer");
        }
        return f;
    }
};

TEST_F(Registry, RegistrationIsUniquePerType)
{
    EXPECT_EQ(0, netcfg_module_register(NETCFG_TP_AP, m_start, m_stop));
    EXPECT_EQ(-2, netcfg_module_register(NETCFG_TP_AP, m_start, m_stop));
    EXPECT_EQ(1, netcfg_module_count());
    EXPECT_EQ(0, netcfg_module_register(NETCFG_TP_USER, m_start, m_stop));
    uint32_t t[4];
    ASSERT_EQ(2, netcfg_module_types(t, 4));
    EXPECT_EQ(NETCFG_TP_USER, t[0]); // newest first
    EXPECT_EQ(NETCFG_TP_AP, t[1]);
    EXPECT_EQ(0, netcfg_module_unregister(NETCFG_TP_AP));
    EXPECT_EQ(-2, netcfg_module_unregister(NETCFG_TP_AP));
    EXPECT_EQ(nullptr, netcfg_module_find(NETCFG_TP_AP));
}

TEST_F(Registry, FirstStartPreparesEachMatchingFamilyOnce)
{
    struct Case {
        std::vector<uint32_t> types;
        std::vector<std::string> families;
    } cases[] = {
        {{NETCFG_TP_USER}, {}},
        {{NETCFG_TP_AP, NETCFG_TP_EZ_CONCUR}, {"plan", "softap", "concurrent"}},
        {{NETCFG_TP_EZ}, {"plan", "sniffer"}},
        {{NETCFG_TP_AP_CONCUR, NETCFG_TP_AP}, {"softap"}},
    };
    for (auto &c : cases) {
        netcfg_module_reset();
        ASSERT_EQ(0, netcfg_module_init());
        for (uint32_t t : c.types)
            ASSERT_EQ(0, netcfg_module_register(t, m_start, m_stop));
        pal_wifi_script_clear_record();
        EventCount upd("wifiStatUpdate");
        EXPECT_EQ(0, netcfg_module_start(c.types[0], finish, 0));
        EXPECT_EQ(1, netcfg_module_is_started());
        EXPECT_EQ(c.families, families()) << c.types.size();
        EXPECT_EQ(1, upd.get());
        pal_wifi_script_clear_record();
        if (c.types.size() > 1) {
            EXPECT_EQ(0, netcfg_module_start(c.types[1], finish, 0));
        }
        EXPECT_TRUE(families().empty());
        EXPECT_EQ(1, upd.get());
        drain();
        EXPECT_EQ((int)c.types.size() > 1 ? 2 : 1, netcfg_module_running_count());
    }
}

TEST_F(Registry, StartsRunOnTheWorkQueueAndAFailedStartStaysStopped)
{
    ASSERT_EQ(0, netcfg_module_register(NETCFG_TP_USER, m_start, m_stop));
    g_calls.start_rt = -4;
    EXPECT_EQ(0, netcfg_module_start(NETCFG_TP_USER, finish, 0));
    drain();
    EXPECT_EQ(0, netcfg_module_running_count());
    EXPECT_TRUE(LogCapture::get().contains("start 0x10100 ret:-4"));
    g_calls.start_rt = 0;
    EXPECT_EQ(0, netcfg_module_start(NETCFG_TP_USER, finish, 7));
    drain();
    EXPECT_EQ(1, netcfg_module_running_count());
    EXPECT_EQ((uintptr_t)7, netcfg_module_find(NETCFG_TP_USER)->finish_ctx);
}

TEST_F(Registry, StopsAndStopOthers)
{
    ASSERT_EQ(0, netcfg_module_register(NETCFG_TP_USER, m_start, m_stop));
    ASSERT_EQ(0, netcfg_module_register(NETCFG_TP_AP, m_start, m_stop));
    EXPECT_EQ(0, netcfg_module_stop(NETCFG_TP_AP)); // not running: no stop call
    EXPECT_EQ(-2, netcfg_module_stop(NETCFG_TP_EZ));
    netcfg_module_start(NETCFG_TP_AP, finish, 0);
    drain();
    g_calls.log.clear();
    EXPECT_EQ(0, netcfg_stop_other_all(NETCFG_TP_AP)); // the only running one: nothing stops
    EXPECT_TRUE(g_calls.log.empty());
    netcfg_module_start(NETCFG_TP_USER, finish, 0);
    drain();
    g_calls.log.clear();
    g_calls.stop_rt = -5;
    EXPECT_EQ(-5, netcfg_module_stop(NETCFG_TP_USER));
    EXPECT_EQ(0, netcfg_module_find(NETCFG_TP_USER)->running); // marked stopped all the same
    g_calls.stop_rt = 0;
    // Start-others restarts what has a callback, is stopped and is of another type.
    EXPECT_EQ(0, netcfg_module_start_other_all(NETCFG_TP_AP));
    drain();
    EXPECT_EQ(2, netcfg_module_running_count());
    g_calls.log.clear();
    EXPECT_EQ(0, netcfg_stop_other_all(NETCFG_TP_AP));
    EXPECT_EQ(std::vector<std::string>({"stop 65792"}), g_calls.log);
}

TEST_F(Registry, StopAllDismantlesTheRegistry)
{
    ASSERT_EQ(0, netcfg_module_register(NETCFG_TP_USER, m_start, m_stop));
    ASSERT_EQ(0, netcfg_module_register(NETCFG_TP_EZ, m_start, m_stop));
    netcfg_module_start(NETCFG_TP_USER, finish, 0);
    netcfg_module_start(NETCFG_TP_EZ, finish, 0);
    drain();
    g_calls.log.clear();
    g_calls.stop_rt = -1;
    EXPECT_EQ(0, netcfg_module_stop(0));
    EXPECT_EQ(2u, g_calls.log.size()); // a failing stop does not end the walk
    EXPECT_TRUE(LogCapture::get().contains("netcfg module stop type:0x10001 fail"));
    EXPECT_EQ(nullptr, wifi_netcfg_frame_transporter_get());
    EXPECT_EQ(nullptr, wifi_netcfg_frame_sniffer_ops_get());
    struct {
        const char *what;
        int rt, want;
    } absent[] = {
        {"start", netcfg_module_start(NETCFG_TP_USER, finish, 0), -2},
        {"stop one", netcfg_module_stop(NETCFG_TP_USER), -2},
        {"stop all", netcfg_module_stop(0), -1},
        {"unregister", netcfg_module_unregister(NETCFG_TP_USER), -1},
        {"stop others", netcfg_stop_other_all(0), -1},
        {"start others", netcfg_module_start_other_all(0), -1},
        {"register", netcfg_module_register(NETCFG_TP_USER, m_start, m_stop), -1},
        {"count", netcfg_module_count(), 0},
        {"running", netcfg_module_running_count(), 0},
    };
    for (auto &a : absent)
        EXPECT_EQ(a.want, a.rt) << a.what;
    EXPECT_TRUE(LogCapture::get().contains("netcfg type 0x10100 is not regist"));
    ASSERT_EQ(0, netcfg_module_init());
    EXPECT_EQ(0, netcfg_module_register(NETCFG_TP_USER, m_start, m_stop));
}

TEST_F(Registry, FirstStartOfAnUnknownTypeStillPreparesAndPublishes)
{
    ASSERT_EQ(0, netcfg_module_register(NETCFG_TP_AP, m_start, m_stop));
    EventCount upd("wifiStatUpdate");
    EXPECT_EQ(-2, netcfg_module_start(NETCFG_TP_EZ, finish, 0));
    EXPECT_EQ(1, upd.get());
    EXPECT_EQ(1, netcfg_module_is_started());
    EXPECT_EQ(std::vector<std::string>({"softap"}), families());
}

TEST_F(Registry, MgntSwitch)
{
    EXPECT_EQ(1, netcfg_module_mgnt_is_enabled());
    netcfg_module_mgnt_disable();
    EXPECT_EQ(0, netcfg_module_mgnt_is_enabled());
    netcfg_module_mgnt_enable();
    EXPECT_EQ(1, netcfg_module_mgnt_is_enabled());
}

struct Got {
    int calls = 0;
    netcfg_result res = {};
    uint32_t type = 0;
} g_got;
int user_finish(netcfg_result *r, uint32_t type)
{
    g_got.calls++;
    g_got.res = *r;
    g_got.type = type;
    return 0;
}

TEST_F(Registry, UserDataReachesTheFinishOnceStartedAndAfterStop)
{
    g_got = Got();
    ASSERT_EQ(0, user_netcfg_register());
    EXPECT_EQ(-23, user_netcfg_data_input("home", "pw", "tok"));
    ASSERT_EQ(0, netcfg_module_start(NETCFG_TP_USER, user_finish, 0));
    drain();
    std::string s33(33, 's'), p65(65, 'p'), t17(17, 't'), s32(32, 's'), p64(64, 'p'), t16(16, 't');
    struct {
        const char *ssid, *pw, *tok;
        int rt;
    } cases[] = {
        {nullptr, "pw", "tok", -2},        {"home", nullptr, "tok", -2},          {"home", "pw", nullptr, -2},
        {s33.c_str(), "pw", "tok", -2},    {"home", p65.c_str(), "tok", -2},      {"home", "pw", t17.c_str(), -2},
        {s32.c_str(), p64.c_str(), t16.c_str(), 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.rt, user_netcfg_data_input(c.ssid, c.pw, c.tok));
    ASSERT_EQ(1, g_got.calls);
    EXPECT_EQ(NETCFG_TP_USER, g_got.type);
    EXPECT_EQ(s32, g_got.res.ssid);
    EXPECT_EQ(32, g_got.res.ssid_len);
    EXPECT_EQ(64, g_got.res.passwd_len);
    EXPECT_EQ(t16, g_got.res.token);
    EXPECT_EQ(16, g_got.res.token_len);
    EXPECT_EQ(0, netcfg_module_stop(NETCFG_TP_USER));
    EXPECT_EQ(0, user_netcfg_data_input("home", "", "tok"));
    EXPECT_EQ(2, g_got.calls);
    EXPECT_EQ(0, g_got.res.passwd_len);
}

} // namespace

// A rule synchronisation killed half-way: a process of this binary syncs 2,000 rules from the local
// cloud and is killed (SIGKILL) when the 300th is stored; the test then starts the gateway side
// again on the same root, as the next start of the process would. The start finds the sync
// unfinished and runs the full update as soon as the cloud is online, not at the scheduled time.
// The timers run on the driven monotonic clock, which moves quickly while the synchronisation waits
// on a timer and slowly while a full update works.
#include "rule_sync_test_util.h"

#include "pkl_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

extern char **environ;

namespace {

using namespace sls;

const std::string UUID = "uuidrulekill0001", AUTHKEY = "AuthKeyRuleKill0123456789abcdefg";
const char *const CHILD_ENV = "SL_SYNC_KILL_CHILD";
const int TOTAL = 2000, KILL_AT = 300;

// The driven clock: fast while nothing but a timer is waited for, slow while a full update works
// (its exchanges take real time that the schedule must not be charged with).
std::atomic<bool> g_pump_on{false};
std::atomic<bool> g_adaptive{false};
std::thread *g_pump = nullptr;
std::atomic<uint64_t> g_driven{0};

void pump_start()
{
    g_pump_on = true;
    g_pump = new std::thread([] {
        while (g_pump_on) {
            bool working = g_adaptive && !scene_linkage_rule_sync_idle() && !scene_linkage_update_pending(0, nullptr) &&
                           !scene_linkage_update_pending(1, nullptr);
            uint64_t step = working ? 1 : 20;
            htt::Clock::advance(step);
            g_driven += step;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

void pump_stop()
{
    g_pump_on = false;
    if (g_pump)
        g_pump->join();
    delete g_pump;
    g_pump = nullptr;
}

// The gateway side and the synchronisation over the current root.
void bring_up(const std::string &rooted_data, int init_sync)
{
    gateway_up(rooted_data);
    if (::testing::Test::HasFatalFailure())
        return;
    Exe::set_ops();
    scene_linkage_set_init_sync_cloud(init_sync);
    ASSERT_EQ(0, scene_linkage_rule_sync_init());
    ASSERT_EQ(0, scene_linkage_mq_init());
}

// The cloud's gateway record as one text for the killed process, and back.
std::string pack(const std::string &root, const fx::CloudGateway &g)
{
    std::ostringstream o;
    o << root << '\n' << g.ca << '\n' << g.port_tls << '\n' << g.port_plain << '\n' << g.dev_id << '\n'
      << g.sec_key << '\n' << g.local_key << '\n' << g.base_url;
    return o.str();
}

bool unpack(const std::string &text, std::string *root, fx::CloudGateway *g)
{
    std::istringstream in(text);
    std::string tls, plain;
    bool ok = std::getline(in, *root) && std::getline(in, g->ca) && std::getline(in, tls) &&
              std::getline(in, plain) && std::getline(in, g->dev_id) && std::getline(in, g->sec_key) &&
              std::getline(in, g->local_key) && std::getline(in, g->base_url);
    if (ok) {
        g->port_tls = atoi(tls.c_str());
        g->port_plain = atoi(plain.c_str());
    }
    return ok;
}

// The process that is killed: it syncs until the executor takes the 300th rule.
TEST(RuleSyncKill, ChildSyncsUntilKilled)
{
    const char *env = getenv(CHILD_ENV);
    if (!env)
        GTEST_SKIP() << "runs only as the process the kill test starts";
    std::string dir;
    fx::CloudGateway gw;
    ASSERT_TRUE(unpack(env, &dir, &gw));
    fx::TempRoot own; // the identity records are set in memory; the cloud settings are the test's
    fx::activate_on_cloud(own, gw, {"api.local-cloud.test"});
    pkl_root_set(dir.c_str());
    Exe::get().kill_at = KILL_AT;
    bring_up(dir + "/data", 0);
    pump_start();
    ASSERT_EQ(0, mqc_app_start(nullptr));
    ASSERT_TRUE(gst::wait_for([] { return mqc_get_conn_stat() == 1; }, 30000));
    scene_linkage_update_from_server(0, 100);
    gst::wait_for([] { return false; }, 240000);
    ADD_FAILURE() << "not killed";
    _exit(3);
}

TEST(RuleSyncKill, AStartAfterAKillMidSyncStoresEveryRuleSoonAfterTheCloudIsOnline)
{
    if (getenv(CHILD_ENV))
        GTEST_SKIP();
    fx::TempRoot root(false);
    gst::AgentCloud cloud;
    ASSERT_TRUE(cloud.start(UUID, AUTHKEY));
    fx::activate_on_cloud(root, cloud.gateway(), {"api.local-cloud.test"});
    ASSERT_TRUE(fx::write_file(root.at(SCENE_LINKAGE_SETTINGS_FILE), "{\"rule_max\":2000}"));
    ASSERT_TRUE(put_many_cloud_rules(cloud, UUID, "k", TOTAL, 1700000000000LL));

    // The first run, killed at the 300th rule.
    std::string arg0 = "/proc/self/exe", filter = "--gtest_filter=RuleSyncKill.ChildSyncsUntilKilled";
    std::string child_env = std::string(CHILD_ENV) + "=" + pack(root.path(), cloud.gateway());
    std::vector<char *> envp;
    for (char **e = environ; *e; e++)
        envp.push_back(*e);
    envp.push_back(&child_env[0]);
    envp.push_back(nullptr);
    char *argv[] = {&arg0[0], &filter[0], nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = root.at("/child.log");
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, arg0.c_str(), &fa, nullptr, argv, envp.data()));
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    bool ended = gst::wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 240000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::string child_log;
    fx::read_file(out, &child_log);
    ASSERT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "status " << status << "\n" << child_log.substr(child_log.size() > 4000 ? child_log.size() - 4000 : 0);

    // The next start on the same root: the 300 stored rules run, the rest comes once online.
    bring_up(root.at("/data"), 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0, access(mark_path(root).c_str(), F_OK)) << "the killed sync left no mark";
    EXPECT_EQ((size_t)KILL_AT, stored_ids(0).size());
    EXPECT_EQ((size_t)KILL_AT, Exe::get().ids(0).size());
    EXPECT_EQ(2000u, scene_linkage_storage_rule_max_get());
    EXPECT_TRUE(htt::LogCapture::contains("rule_type:0 sync unfinished, full update once the cloud is online"));
    g_adaptive = true;
    pump_start();
    ASSERT_EQ(0, mqc_app_start(nullptr));
    ASSERT_TRUE(gst::wait_for([] { return mqc_get_conn_stat() == 1; }, 30000));
    const uint64_t online = g_driven.load();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (stored_ids(0).size() < (size_t)TOTAL && g_driven.load() - online <= 60000 &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t took = g_driven.load() - online;
    EXPECT_EQ((size_t)TOTAL, stored_ids(0).size()) << "after " << took << " ms of the driven clock";
    EXPECT_LE(took, 60000u);
    ASSERT_TRUE(htt::LogCapture::wait_for("Thank God", 120000));
    EXPECT_EQ((size_t)TOTAL, Exe::get().ids(0).size());
    EXPECT_TRUE(htt::LogCapture::contains("need_update_num=1700, real_update_num=1700"));
    EXPECT_NE(0, access(mark_path(root).c_str(), F_OK)) << "the finished sync left its mark";

    scene_linkage_rule_sync_deinit();
    mqc_app_quit();
    gst::wait_for([] { return htt::LogCapture::contains("quit mqtt while loop."); }, 15000);
    pump_stop();
    scene_linkage_storage_deinit();
    rcd_db_uninit();
    ws_db_uninit();
}

} // namespace

#include "process_utils.h"

#include "pkl_cmd.h"
#include "pkl_root.h"
#include "test_fixtures.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nubra::Process_utils;
using nubra::process_item;

TEST(ProcessCommand, Forms)
{
    struct Case {
        process_item item;
        const char *command;
    } cases[] = {
        {{"/customer/bin/omvex", "", true, "", -1, false}, "/customer/bin/omvex &"},
        {{"/customer/bin/tool", "-a 1", false, "/tmp/out", -1, false}, "/customer/bin/tool -a 1 >/tmp/out"},
        {{"/customer/bin/tool", "", false, "", -1, false}, "/customer/bin/tool"},
        {{"/customer/bin/tool", "x", true, "/tmp/o", -1, false}, "/customer/bin/tool x >/tmp/o &"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.command, Process_utils::command_of(c.item));
}

TEST(ProcessCommand, BaseName)
{
    EXPECT_EQ("omvex", Process_utils::_getFileName("/customer/bin/omvex"));
    EXPECT_EQ("omvex", Process_utils::_getFileName("omvex"));
    EXPECT_EQ("bin", Process_utils::_getFileName("/customer/bin/"));
    EXPECT_EQ("/", Process_utils::_getFileName("/"));
}

// A real child program with a name of its own: a copy of sleep under the root.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        name_ = "pu" + std::to_string(getpid() % 1000000);
        logical_ = "/customer/bin/" + name_;
        ASSERT_EQ(0, fx::sh("cp /bin/sleep '" + root_.at(logical_) + "'"));
    }
    pid_t spawn_child()
    {
        const char *argv[] = {logical_.c_str(), "1000", nullptr};
        return pkl_spawn_argv(argv);
    }
    fx::TempRoot root_;
    std::string name_, logical_;
};

int signal_of(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFSIGNALED(st) ? WTERMSIG(st) : 0;
}

TEST_F(ProcessTest, KillsAlternateSigkillAndSigterm)
{
    Process_utils p(-1);
    pid_t a = spawn_child(), b = spawn_child(), c = spawn_child();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GT(c, 0);
    EXPECT_TRUE(p.kill_9(a));
    EXPECT_TRUE(p.kill_9(b));
    EXPECT_TRUE(p.kill_9(c));
    int sa = signal_of(a), sb = signal_of(b), sc = signal_of(c);
    EXPECT_TRUE((sa == SIGKILL && sb == SIGTERM) || (sa == SIGTERM && sb == SIGKILL)) << sa << " " << sb;
    EXPECT_EQ(sa, sc);
}

TEST_F(ProcessTest, FirstKillOfTheProcessIsSigkill)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: the toggle starts unflipped
    EXPECT_EXIT(
        {
            Process_utils p(-1);
            pid_t a = spawn_child();
            p.kill_9(a);
            _exit(signal_of(a));
        },
        ::testing::ExitedWithCode(SIGKILL), "");
}

TEST_F(ProcessTest, KillOfANameWithoutProcessSendsNothing)
{
    Process_utils p(-1);
    pid_t a = spawn_child();
    EXPECT_TRUE(p.kill_9("/customer/bin/nosuchprog", 50, 20));
    // The toggle did not move: two kills now alternate exactly as before.
    EXPECT_TRUE(p.kill_9(a));
    EXPECT_GT(signal_of(a), 0);
}

TEST_F(ProcessTest, RegisterRunAndKill)
{
    Process_utils p(-1);
    EXPECT_FALSE(p.reg("/customer/bin/missing", "", true, ""));
    fx::write_file(root_.at("/customer/bin/plain"), "not a program");
    chmod(root_.at("/customer/bin/plain").c_str(), 0644);
    EXPECT_FALSE(p.reg("/customer/bin/plain", "", true, ""));

    ASSERT_TRUE(p.reg(logical_, "1000", true, ""));
    ASSERT_EQ(1u, p.items().size());
    EXPECT_EQ(-1, p.items()[0].pid);
    EXPECT_FALSE(p.items()[0].running);

    ASSERT_EQ(1, p.run(name_)); // by base name
    int pid = p.items()[0].pid;
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(p.items()[0].running);
    EXPECT_EQ(pid, p.pidof_1st(logical_));

    ASSERT_EQ(1, p.kill(logical_));
    EXPECT_EQ(-1, p.items()[0].pid);
    EXPECT_FALSE(p.items()[0].running);
    EXPECT_EQ(-1, p.pidof_1st(logical_));
    EXPECT_EQ(0, p.kill("/customer/bin/unregistered")); // nothing to kill, no item
}

TEST_F(ProcessTest, KillAllEndsEveryRegisteredProgramAndKeepsTheRecords)
{
    Process_utils p(-1);
    ASSERT_TRUE(p.reg(logical_, "1000", true, ""));
    ASSERT_EQ(1, p.run(name_));
    ASSERT_GT(p.pidof_1st(logical_), 0);
    p.kill_all();
    EXPECT_EQ(-1, p.pidof_1st(logical_));
    ASSERT_EQ(1u, p.items().size());
    EXPECT_FALSE(p.items()[0].running);
    EXPECT_EQ(-1, p.items()[0].pid);
    // The record stays: the program can be started again.
    EXPECT_EQ(1, p.run(name_));
    EXPECT_EQ(1, p.kill(logical_));
}

TEST_F(ProcessTest, RunOfAnUnregisteredNameStillKillsItsProcess)
{
    Process_utils p(-1);
    pid_t a = spawn_child();
    ASSERT_GT(a, 0);
    EXPECT_EQ(0, p.run(logical_));
    // Killed, and collected by the registry as its own child.
    EXPECT_EQ(-1, kill(a, 0));
    EXPECT_EQ(ESRCH, errno);
}

TEST_F(ProcessTest, ArgumentsAndRedirection)
{
    Process_utils p(-1);
    fx::write_file(root_.at("/customer/bin/say"), "#!/bin/sh\necho \"said $1 $2\"\n");
    chmod(root_.at("/customer/bin/say").c_str(), 0755);
    ASSERT_TRUE(p.reg("/customer/bin/say", "one two", false, "/tmp/said.txt"));
    EXPECT_EQ(0, p.run("say")); // ran to its end: no pid is left to find
    std::string out;
    ASSERT_TRUE(fx::read_file(root_.at("/tmp/said.txt"), &out));
    EXPECT_EQ("said one two\n", out);
}

TEST(ProcessForwarders, NullTextThrows)
{
    static Process_utils p(-1);
    nubra::MD::reg(&p, "process");
    EXPECT_THROW(mu_process_reg(nullptr, "", true, ""), std::logic_error);
    EXPECT_THROW(mu_process_run(nullptr), std::logic_error);
    EXPECT_EQ(0, mu_process_kill("/customer/bin/none_here"));
}

TEST(ProcessExit, PrintsCodeAndMessage)
{
    EXPECT_EXIT(Process_utils::exit("out of memory", -1), ::testing::ExitedWithCode(255),
                "exit code -1 out of memory");
    EXPECT_EXIT(Process_utils::exit_code(3), ::testing::ExitedWithCode(3), "");
}

bool killed_by_sigterm_or_sigkill(int status)
{
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGTERM || WTERMSIG(status) == SIGKILL);
}

// SIGINT: a thread of its own kills every program, then the whole process group. The death-test
// child makes itself a process-group leader first, so the group signal never reaches the runner.
TEST_F(ProcessTest, SigintShutsDownTheGroup)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child re-runs this test in a fresh process with a root of its own; it reports its
    // program's pid and its root folder through a file named after the parent (this process).
    auto marker_of = [](pid_t parent) { return "/tmp/pu_sigint_" + std::to_string(parent); };
    std::string marker = marker_of(getpid());
    EXPECT_EXIT(
        {
            if (setpgid(0, 0) != 0 || getpgrp() != getpid())
                _exit(99);
            static Process_utils p(SIGINT);
            nubra::MD::reg(&p, "process");
            if (!p.reg(logical_, "1000", true, "") || p.run(logical_) != 1)
                _exit(98);
            fx::write_file(marker_of(getppid()), std::to_string(p.items()[0].pid) + " " + root_.path());
            raise(SIGINT);
            for (;;)
                pause();
        },
        killed_by_sigterm_or_sigkill, "SHUTDOWN!!!");
    std::string report;
    ASSERT_TRUE(fx::read_file(marker, &report));
    unlink(marker.c_str());
    std::string pid_text = report.substr(0, report.find(' '));
    std::string child_root = report.substr(report.find(' ') + 1);
    if (child_root.compare(0, 5, "/tmp/") == 0)
        fx::sh("rm -rf '" + child_root + "'");
    pid_t child = (pid_t)std::stol(pid_text);
    // The program was killed (and no longer exists, or is at most a zombie awaiting its reaper).
    for (int i = 0; i < 50 && kill(child, 0) == 0; i++) {
        std::string stat;
        if (fx::read_file("/proc/" + pid_text + "/stat", &stat) && stat.find(") Z") != std::string::npos)
            break;
        usleep(100 * 1000);
    }
    std::string stat;
    bool gone = !fx::read_file("/proc/" + pid_text + "/stat", &stat) || stat.find(") Z") != std::string::npos;
    EXPECT_TRUE(gone) << stat;
}

// The stores are synced before the group's signal, which may end the process itself: the store
// hook runs after the programs were killed and before the shutdown hook and the signal.
std::string g_sync_marker;
pid_t g_sync_program = -1;
void sync_hook()
{
    // The program is no longer running (gone, or a zombie) when the stores are synced.
    std::string stat;
    bool gone = !fx::read_file("/proc/" + std::to_string(g_sync_program) + "/stat", &stat) ||
                stat.find(") Z") != std::string::npos;
    fx::write_file(g_sync_marker, gone ? "synced, program gone" : "synced, program running");
}
void shutdown_hook_after_sync()
{
    std::string text;
    fx::read_file(g_sync_marker, &text);
    fx::write_file(g_sync_marker, text + " then-shutdown-hook");
}

TEST_F(ProcessTest, SigintSyncsTheStoresBeforeTheGroupSignal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death-test child re-runs this test: it names the file after its parent (this process).
    auto marker_of = [](pid_t parent) { return "/tmp/pu_sync_" + std::to_string(parent); };
    std::string marker = marker_of(getpid());
    unlink(marker.c_str());
    EXPECT_EXIT(
        {
            if (setpgid(0, 0) != 0 || getpgrp() != getpid())
                _exit(99);
            g_sync_marker = marker_of(getppid());
            static Process_utils p(SIGINT);
            nubra::MD::reg(&p, "process");
            Process_utils::set_store_sync_hook(sync_hook);
            Process_utils::set_shutdown_hook(shutdown_hook_after_sync);
            if (!p.reg(logical_, "1000", true, "") || p.run(logical_) != 1)
                _exit(98);
            g_sync_program = p.items()[0].pid;
            raise(SIGINT);
            for (;;)
                pause();
        },
        killed_by_sigterm_or_sigkill, "SHUTDOWN!!!");
    std::string text;
    ASSERT_TRUE(fx::read_file(marker, &text));
    unlink(marker.c_str());
    EXPECT_EQ("synced, program gone then-shutdown-hook", text);
}

} // namespace

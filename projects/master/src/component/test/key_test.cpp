#include "com_key.h"
#include "component_test_env.h"

#include "data_center.h"
#include "nubra_md.h"
#include "process_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int64_t MS = 1000000;

// A key without its thread: the tests feed key_event directly.
std::unique_ptr<com::Com_KEY> new_key()
{
    ct::env();
    return std::unique_ptr<com::Com_KEY>(new com::Com_KEY(false));
}

void write_events(const std::string &fifo, const int *values, int n)
{
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < n; i++) {
        struct input_event ev = {};
        ev.type = EV_KEY;
        ev.code = KEY_POWER;
        ev.value = values[i];
        ASSERT_EQ(write(fd, &ev, sizeof(ev)), (ssize_t)sizeof(ev));
    }
    close(fd);
}

bool wait_for(const std::function<bool()> &cond, int ms)
{
    for (int i = 0; i < ms / 20; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// Starts the key thread, presses ten times and waits for the end the presses bring.
void ten_presses_then_wait(ct::Env &e)
{
    new com::Com_KEY();
    int presses[20];
    for (int i = 0; i < 20; i++)
        presses[i] = i % 2 ? com::KEY_VAL_RELEASE : com::KEY_VAL_PRESS;
    write_events(e.root->at(COM_KEY_DEVICE), presses, 20);
    sleep(30);
}

} // namespace

TEST(ComKey, TenPressesWithinFiveSecondsSwitchTheMode)
{
    auto k = new_key();
    int64_t t0 = 1000 * MS;
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(k->key_event(com::KEY_VAL_PRESS, t0 + i * 500 * MS), com::KEY_ACT_NONE) << i;
    EXPECT_EQ(k->key_press_count, 9);
    EXPECT_EQ(k->key_event(com::KEY_VAL_PRESS, t0 + 4999 * MS), com::KEY_ACT_SWITCH_MODE);
}

TEST(ComKey, APressMoreThanFiveSecondsAfterTheFirstEndsTheSeries)
{
    auto k = new_key();
    int64_t t0 = 1000 * MS;
    k->key_event(com::KEY_VAL_PRESS, t0);
    EXPECT_EQ(k->key_press_count, 1);
    EXPECT_EQ(k->key_event(com::KEY_VAL_PRESS, t0 + 6000 * MS), com::KEY_ACT_NONE);
    EXPECT_EQ(k->key_press_count, 0);
    EXPECT_EQ(k->key_counting, 0);
    k->key_event(com::KEY_VAL_PRESS, t0 + 6100 * MS);
    EXPECT_EQ(k->key_press_count, 1);
    // The new series counts from its own first press.
    for (int i = 2; i <= 9; i++)
        k->key_event(com::KEY_VAL_PRESS, t0 + 6100 * MS + i * 100 * MS);
    EXPECT_EQ(k->key_event(com::KEY_VAL_PRESS, t0 + 11000 * MS), com::KEY_ACT_SWITCH_MODE);
}

TEST(ComKey, AHoldResetsOnceAfterFourSeconds)
{
    auto k = new_key();
    int64_t t0 = 1000 * MS;
    EXPECT_EQ(k->key_event(com::KEY_VAL_REPEAT, t0), com::KEY_ACT_NONE); // starts the timing
    EXPECT_EQ(k->key_held, 1);
    EXPECT_EQ(k->key_event(com::KEY_VAL_REPEAT, t0 + 4000 * MS), com::KEY_ACT_NONE);
    EXPECT_EQ(k->key_event(com::KEY_VAL_REPEAT, t0 + 4001 * MS), com::KEY_ACT_FACTORY_RESET);
    // Further auto-repeats of the same hold do not reset again.
    for (int i = 1; i <= 50; i++)
        EXPECT_EQ(k->key_event(com::KEY_VAL_REPEAT, t0 + (4001 + i * 33) * MS), com::KEY_ACT_NONE);
    EXPECT_EQ(k->key_event(com::KEY_VAL_RELEASE, t0 + 7000 * MS), com::KEY_ACT_NONE);
    EXPECT_EQ(k->key_held, 0);
    // A new hold resets again.
    int64_t t1 = t0 + 8000 * MS;
    EXPECT_EQ(k->key_event(com::KEY_VAL_REPEAT, t1), com::KEY_ACT_NONE);
    EXPECT_EQ(k->key_event(com::KEY_VAL_REPEAT, t1 + 4500 * MS), com::KEY_ACT_FACTORY_RESET);
}

TEST(ComKey, AnAutoRepeatAbandonsAPressSeries)
{
    auto k = new_key();
    int64_t t0 = 1000 * MS;
    for (int i = 0; i < 5; i++)
        k->key_event(com::KEY_VAL_PRESS, t0 + i * 100 * MS);
    k->key_event(com::KEY_VAL_REPEAT, t0 + 600 * MS);
    EXPECT_EQ(k->key_counting, 0);
    k->key_event(com::KEY_VAL_RELEASE, t0 + 700 * MS);
    k->key_event(com::KEY_VAL_PRESS, t0 + 800 * MS);
    EXPECT_EQ(k->key_press_count, 1);
    // A release without a hold changes nothing.
    int64_t start = k->key_start;
    k->key_event(com::KEY_VAL_RELEASE, t0 + 900 * MS);
    EXPECT_EQ(k->key_start, start);
}

// The real key thread over the FIFO: ten presses toggle the stored "workmode", set "switch_mode"
// in memory only and end the process with status 0.
TEST(ComKeyThread, TenPressesToggleTheWorkModeAndEndTheProcess)
{
    ct::Env &e = ct::env();
    bool before = e.dc_cfg->read_cfgWorkmode();
    EXPECT_EXIT(
        {
            ten_presses_then_wait(e);
            exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    app::Data_center fresh("/customer/hausgear/quarncfg.db");
    EXPECT_EQ(fresh.read_cfgWorkmode(), !before);
    EXPECT_FALSE(fresh.read_cfgSwitchMode()); // not stored
}

// Gone, or at most a zombie awaiting its reaper.
bool pid_gone(const std::string &pid)
{
    for (int i = 0; i < 50; i++) {
        std::string stat;
        if (!fx::read_file("/proc/" + pid + "/stat", &stat) || stat.find(") Z") != std::string::npos)
            return true;
        usleep(100 * 1000);
    }
    return false;
}

// With the process registry (as in the product), the ten presses end like every other end: the UI
// program killed, then the whole process group signalled, so nothing of the panel is left running.
// The death-test child leads a process group of its own: the group's signal never reaches the
// runner.
TEST(ComKeyThread, TenPressesEndTheUiProgramAndTheProcessGroup)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto marker_of = [](pid_t parent) { return "/tmp/key_end_" + std::to_string(parent); };
    std::string marker = marker_of(getpid());
    unlink(marker.c_str());
    EXPECT_EXIT(
        {
            if (setpgid(0, 0) != 0 || getpgrp() != getpid())
                _exit(99);
            // The programs below must not hold the death test's pipe: left running, they would
            // keep the parent waiting instead of failing.
            for (int fd = 3; fd < 1024; fd++)
                fcntl(fd, F_SETFD, FD_CLOEXEC);
            ct::Env &e = ct::env();
            static nubra::Process_utils p(-1);
            nubra::MD::reg(&p, "process");
            const std::string ui = "/customer/bin/omvex";
            if (fx::sh("cp /bin/sleep '" + e.root->at(ui) + "'") != 0 || !p.reg(ui, "1000", true, "") ||
                p.run(ui) != 1)
                _exit(98);
            pid_t other = fork(); // a member of the group that the registry does not know
            if (other == 0) {
                for (int fd = 3; fd < 1024; fd++)
                    close(fd);
                for (;;)
                    pause();
            }
            fx::write_file(marker_of(getppid()), std::to_string(p.items()[0].pid) + " " + std::to_string(other) +
                                                     " " + e.root->path());
            ten_presses_then_wait(e);
            _exit(3);
        },
        [](int st) {
            return (WIFEXITED(st) && WEXITSTATUS(st) == 0) ||
                   (WIFSIGNALED(st) && (WTERMSIG(st) == SIGTERM || WTERMSIG(st) == SIGKILL));
        },
        "");
    std::string report;
    ASSERT_TRUE(fx::read_file(marker, &report));
    unlink(marker.c_str());
    size_t a = report.find(' '), b = report.find(' ', a + 1);
    std::string ui_pid = report.substr(0, a), other_pid = report.substr(a + 1, b - a - 1), child_root = report.substr(b + 1);
    for (const std::string &pid : {ui_pid, other_pid}) {
        EXPECT_TRUE(pid_gone(pid)) << pid << " is left running";
        // What this test started and left running goes now (only those processes).
        std::string cmd;
        if (fx::read_file("/proc/" + pid + "/cmdline", &cmd) &&
            (cmd.find("omvex") != std::string::npos || cmd.find("key_test") != std::string::npos))
            kill((pid_t)std::stol(pid), SIGKILL);
    }
    if (child_root.compare(0, 5, "/tmp/") == 0)
        fx::sh("rm -rf '" + child_root + "'");
}

// A hold of more than 4 s: the reset mark, "isEngrFinished" false, the output moved to
// /customer/log_factoryreset, and one reset however long the key stays down.
TEST(ComKeyThread, ALongHoldRunsTheFactoryResetOnce)
{
    ct::Env &e = ct::env();
    e.dc_cfg->z8_dbRam_writeItem("cfg", "isEngrFinished", cJSON_CreateTrue(), DAS_LOCAL, true);
    std::string reset_log = e.root->at(COM_KEY_RESET_LOG);
    EXPECT_EXIT(
        {
            new com::Com_KEY();
            int repeat[] = {com::KEY_VAL_REPEAT};
            write_events(e.root->at(COM_KEY_DEVICE), repeat, 1);
            usleep(4200 * 1000);
            for (int i = 0; i < 5; i++) {
                write_events(e.root->at(COM_KEY_DEVICE), repeat, 1);
                usleep(100 * 1000);
            }
            std::string log;
            bool reset = wait_for([&] { return fx::read_file(reset_log, &log) &&
                                           log.find("start reset") != std::string::npos; },
                                  8000);
            for (int i = 0; i < 10; i++) {
                write_events(e.root->at(COM_KEY_DEVICE), repeat, 1);
                usleep(100 * 1000);
            }
            int released[] = {com::KEY_VAL_RELEASE};
            write_events(e.root->at(COM_KEY_DEVICE), released, 1);
            usleep(4000 * 1000);
            bool ok = reset && e.dc_cfg->reset_pending &&
                      !e.dc_cfg->quarn_dbRam_read_bool("cfg", "isEngrFinished");
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::string log;
    ASSERT_TRUE(fx::read_file(reset_log, &log));
    size_t first = log.find("start reset");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("start reset", first + 1), std::string::npos) << log;
    app::Data_center fresh("/customer/hausgear/quarncfg.db");
    EXPECT_FALSE(fresh.read_cfgEngrFinished());
}

// The factory reset tells the UI through the write the UI link sets; without one (the test above)
// it runs all the same.
TEST(ComKeyThread, AFactoryResetSendsItsNoticeThroughTheUiWrite)
{
    ct::env();
    EXPECT_EXIT(
        {
            static std::string sent;
            com::Com_KEY::set_ui_write([](cJSON *items) {
                char *text = cJSON_PrintUnformatted(items);
                sent = text ? text : "";
                cJSON_free(text);
                cJSON_Delete(items);
            });
            com::Com_KEY key(false);
            key.factory_reset();
            _exit(sent == "{\"set_3c\":null}" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

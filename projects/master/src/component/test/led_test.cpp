#include "com_led.h"
#include "component_test_env.h"

#include "data_center.h"
#include "quarn_log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int64_t MS = 1000000;

struct LedTest : ::testing::Test {
    ct::Env &e = ct::env();
    void SetUp() override
    {
        e.dc_cfg->reset_pending = false;
        for (const char *item : {"workmode", "isEngrFinished", "switch_mode", "normal_mode_fg",
                                 "eng_mode_fg", "open_network_fg", "ota_update_flag"})
            ct::set_cfg(item, false);
        carrier("0");
        fx::write_file(e.root->at("/pc/commands.log"), "");
    }
    void carrier(const char *text) { fx::write_file(e.root->at("/sys/class/net/eth0/carrier"), text); }
    int recorded(const std::string &prefix)
    {
        auto cmds = e.root->recorded_commands();
        return (int)std::count_if(cmds.begin(), cmds.end(),
                                  [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
    }
    static void expect(const com::LED_T &led, com::led_mode_t mode, int on_ms, int off_ms)
    {
        EXPECT_EQ(led.get_mode(), mode) << led.name;
        EXPECT_EQ(led.get_on_ms(), on_ms) << led.name;
        EXPECT_EQ(led.get_off_ms(), off_ms) << led.name;
    }
};

} // namespace

TEST_F(LedTest, StartsWithAllThreeBlinkingHalfASecond)
{
    com::Com_LED led(false);
    for (const com::LED_T *l : {&led.system_led, &led.cloud_led, &led.zigbee_led})
        expect(*l, com::LED_MODE_BLINK, 500, 500);
    EXPECT_EQ(led.system_led.gpio, 67);
    EXPECT_EQ(led.cloud_led.gpio, 68);
    EXPECT_EQ(led.zigbee_led.gpio, 69);
    EXPECT_EQ(led.net_ok, 0);
    EXPECT_EQ(led.net_ok_prev, -1);
}

TEST_F(LedTest, SteadyModesWriteOnlyOnChange)
{
    com::LED_T l("t", 67, com::LED_MODE_ON, 0);
    l.step(0);
    EXPECT_EQ(ct::gpio_value(67), "0"); // lit is 0
    fx::write_file(e.root->at("/sys/class/gpio/gpio67/value"), "x");
    l.step(10 * MS);
    EXPECT_EQ(ct::gpio_value(67), "x"); // no second write
    l.set(com::LED_MODE_OFF, 0, 0);
    l.step(20 * MS);
    EXPECT_EQ(ct::gpio_value(67), "1");
    EXPECT_EQ(l.state, 0);
}

TEST_F(LedTest, BlinkTogglesWhenAPhaseEnds)
{
    com::LED_T l("t", 68, com::LED_MODE_ON, 1);
    l.set(com::LED_MODE_BLINK, 250, 250);
    l.last_toggle = 1000 * MS;
    fx::write_file(e.root->at("/sys/class/gpio/gpio68/value"), "x");
    l.step(1240 * MS);
    EXPECT_EQ(ct::gpio_value(68), "x");
    l.step(1250 * MS);
    EXPECT_EQ(ct::gpio_value(68), "1"); // dark after 250 ms lit
    l.step(1490 * MS);
    EXPECT_EQ(ct::gpio_value(68), "1");
    l.step(1500 * MS);
    EXPECT_EQ(ct::gpio_value(68), "0");
    EXPECT_EQ(l.last_toggle, 1500 * MS);
}

TEST_F(LedTest, AnUnknownModeChangesNothing)
{
    com::Com_LED led(false);
    led.set_all_led(com::LED_MODE_ON);
    led.set_all_led(7);
    expect(led.cloud_led, com::LED_MODE_ON, 0, 0);
    led.set_all_led(com::LED_MODE_BLINK);
    expect(led.zigbee_led, com::LED_MODE_BLINK, 250, 250);
}

TEST_F(LedTest, PendingResetBlinksAllEvenInSwitchMode)
{
    com::Com_LED led(false);
    ct::set_cfg("switch_mode", true);
    e.dc_cfg->reset_pending = true;
    led.state_pass();
    for (const com::LED_T *l : {&led.system_led, &led.cloud_led, &led.zigbee_led})
        expect(*l, com::LED_MODE_BLINK, 250, 250);
    e.dc_cfg->reset_pending = false;
    led.state_pass();
    for (const com::LED_T *l : {&led.system_led, &led.cloud_led, &led.zigbee_led})
        expect(*l, com::LED_MODE_OFF, 0, 0);
}

struct StateCase {
    const char *name;
    std::vector<const char *> set; // cfg items set true
    com::led_mode_t sys_mode;
    int sys_ms;
    com::led_mode_t zb_mode;
    int zb_ms;
};

class LedStateTest : public LedTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(LedStateTest, SystemAndZigbeeFollowTheSettings)
{
    const StateCase &c = GetParam();
    com::Com_LED led(false);
    for (const char *item : c.set)
        ct::set_cfg(item, true);
    led.state_pass();
    expect(led.system_led, c.sys_mode, c.sys_ms, c.sys_ms);
    expect(led.zigbee_led, c.zb_mode, c.zb_ms, c.zb_ms);
    expect(led.cloud_led, com::LED_MODE_OFF, 0, 0); // no carrier
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedStateTest,
    ::testing::Values(
        StateCase{"normal", {}, com::LED_MODE_ON, 0, com::LED_MODE_OFF, 0},
        StateCase{"normal_active", {"normal_mode_fg"}, com::LED_MODE_ON, 0, com::LED_MODE_ON, 0},
        StateCase{"normal_ignores_eng", {"eng_mode_fg"}, com::LED_MODE_ON, 0, com::LED_MODE_OFF, 0},
        StateCase{"installer", {"workmode"}, com::LED_MODE_BLINK, 1000, com::LED_MODE_OFF, 0},
        StateCase{"installer_done", {"workmode", "isEngrFinished", "eng_mode_fg"}, com::LED_MODE_BLINK,
                  250, com::LED_MODE_ON, 0},
        StateCase{"ota", {"ota_update_flag"}, com::LED_MODE_BLINK, 250, com::LED_MODE_OFF, 0},
        StateCase{"permit_join", {"open_network_fg", "normal_mode_fg"}, com::LED_MODE_ON, 0,
                  com::LED_MODE_BLINK, 250}),
    [](const ::testing::TestParamInfo<StateCase> &i) { return std::string(i.param.name); });

TEST_F(LedTest, InstallerModeWithTheCableInLightsTheCloudAndStartsOneDhcpClient)
{
    com::Com_LED led(false);
    ct::set_cfg("workmode", true);
    carrier("1\n");
    led.net_check();
    expect(led.cloud_led, com::LED_MODE_ON, 0, 0);
    EXPECT_EQ(recorded("udhcpc -b -i eth0 -t 3 -T 3 -R -a -s /etc/init.d/udhcpc.script -R &"), 1);
    EXPECT_EQ(recorded("ntpd"), 0);
}

TEST_F(LedTest, TheWiredSettingNamesTheCarrierAndTheDhcpInterface)
{
    com::Com_LED led(false);
    ct::set_cfg("workmode", true);
    const std::string setting = e.root->at("/appconfigs/wired.json");
    ASSERT_TRUE(fx::write_file(setting, "{\"interface\": \"enp3s0\"}"));
    mkdir(e.root->at("/sys/class/net/enp3s0").c_str(), 0755);
    fx::write_file(e.root->at("/sys/class/net/enp3s0/carrier"), "1\n");
    led.net_check(); // eth0's carrier is 0: only enp3s0's counts
    unlink(setting.c_str());
    expect(led.cloud_led, com::LED_MODE_ON, 0, 0);
    EXPECT_EQ(recorded("udhcpc -b -i enp3s0 -t 3 -T 3 -R -a -s /etc/init.d/udhcpc.script -R &"), 1);
    EXPECT_EQ(recorded("udhcpc -b -i eth0"), 0);
}

TEST_F(LedTest, CarrierFileMissingOrOddChangesNothing)
{
    com::Com_LED led(false);
    led.cloud_led.set(com::LED_MODE_ON, 0, 0);
    unlink(e.root->at("/sys/class/net/eth0/carrier").c_str());
    led.net_check();
    expect(led.cloud_led, com::LED_MODE_ON, 0, 0);
    carrier("2");
    led.net_check();
    expect(led.cloud_led, com::LED_MODE_ON, 0, 0);
    carrier("0");
    led.net_check();
    expect(led.cloud_led, com::LED_MODE_OFF, 0, 0);
    EXPECT_EQ(recorded("udhcpc"), 0);
}

TEST_F(LedTest, FirstAnswerSetsTheClockOnceWithTheHostAsOneArgument)
{
    com::Com_LED led(false);
    com::led_net_settings s;
    s.ping_targets = {"127.0.0.1"};
    s.ntp_host = "ntp.test.invalid";
    led.set_net_settings(s);
    carrier("1");
    led.net_check();
    EXPECT_EQ(led.net_ok, 1);
    expect(led.cloud_led, com::LED_MODE_ON, 0, 0);
    EXPECT_EQ(recorded("ntpd -qNn -p ntp.test.invalid"), 1);
    led.net_check();
    EXPECT_EQ(recorded("ntpd"), 1); // not again while the internet stays reachable

    // No answer keeps net_ok; the cloud LED goes dark.
    s.ping_targets = {};
    led.set_net_settings(s);
    led.net_check();
    EXPECT_EQ(led.net_ok, 1);
    expect(led.cloud_led, com::LED_MODE_OFF, 0, 0);
    EXPECT_EQ(recorded("ntpd"), 1);
}

TEST_F(LedTest, RemoteLoggingMakesTheCloudLedBlink)
{
    com::Com_LED led(false);
    com::led_net_settings s;
    s.ping_targets = {"127.0.0.1"};
    led.set_net_settings(s);
    carrier("1");
    quarn_log_info *info = quarn_log_get_info();
    uint8_t old = info->logFlag;
    info->logFlag = 1;
    led.net_check();
    info->logFlag = old;
    expect(led.cloud_led, com::LED_MODE_BLINK, 250, 250);
}

TEST_F(LedTest, SettingsFileAcceptsOnlyAddressesAndHostNames)
{
    com::led_net_settings d = com::led_net_settings_load("/appconfigs/none.json");
    EXPECT_EQ(d.ping_targets,
              (std::vector<std::string>{"1.2.4.8", "210.2.4.8", "114.114.114.114", "8.8.8.8"}));
    EXPECT_FALSE(d.ntp_host.empty());
    fx::write_file(e.root->at("/appconfigs/nc.json"),
                   "{\"ping_targets\":[\"127.0.0.1\",\"1.2.3.4; reboot\",\"::1\",5],"
                   "\"ntp_host\":\"-x\"}");
    com::led_net_settings s = com::led_net_settings_load("/appconfigs/nc.json");
    EXPECT_EQ(s.ping_targets, (std::vector<std::string>{"127.0.0.1", "::1"}));
    EXPECT_EQ(s.ntp_host, d.ntp_host);
    fx::write_file(e.root->at("/appconfigs/nc.json"), "{\"ntp_host\":\"ntp1.example.org\"}");
    s = com::led_net_settings_load("/appconfigs/nc.json");
    EXPECT_EQ(s.ntp_host, "ntp1.example.org");
    EXPECT_EQ(s.ping_targets, d.ping_targets);
    fx::write_file(e.root->at("/appconfigs/nc.json"), "{");
    s = com::led_net_settings_load("/appconfigs/nc.json");
    EXPECT_EQ(s.ping_targets, d.ping_targets);
}

// The count read from /proc agrees with the shell pipeline it stands for, over names that are and
// are not the word udhcpc and lines that mention grep.
TEST_F(LedTest, DhcpClientCountAgreesWithThePipeline)
{
    auto pipeline = [] {
        FILE *p = popen("ps -ef |grep -w udhcpc|grep -v grep|wc -l", "r");
        int n = -1;
        if (p) {
            if (fscanf(p, "%d", &n) != 1)
                n = -1;
            pclose(p);
        }
        return n;
    };
    int before = com::udhcpc_count();
    EXPECT_EQ(before, pipeline());
    std::vector<std::pair<pid_t, std::string>> kids;
    for (const char *name : {"/sbin/udhcpc", "udhcpcd", "x-udhcpc", "grep-udhcpc", "my_udhcpc", "udhcpc.sh"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setpgid(0, 0);
            // One process under that name (a shell's forked child would bear it too until its exec).
            execlp("sleep", name, "60", (char *)nullptr);
            _exit(127);
        }
        kids.emplace_back(pid, name);
    }
    // Wait until each child runs under its new name (until its exec, a child still has the test's).
    for (const auto &k : kids) {
        std::string want = k.second + std::string(1, '\0'), cmdline;
        for (int i = 0; i < 500 && cmdline.rfind(want, 0) != 0; i++) {
            usleep(i ? 20000 : 0);
            fx::read_file("/proc/" + std::to_string(k.first) + "/cmdline", &cmdline);
        }
        EXPECT_EQ(0u, cmdline.rfind(want, 0)) << k.second;
    }
    int during = com::udhcpc_count();
    EXPECT_EQ(during, pipeline());
    EXPECT_EQ(during - before, 3); // /sbin/udhcpc, x-udhcpc, udhcpc.sh
    for (const auto &k : kids) {
        kill(-k.first, SIGKILL);
        waitpid(k.first, nullptr, 0);
    }
}

TEST_F(LedTest, DhcpClientsAreCountedAndEndedWhenTheCableIsOut)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("bash", "udhcpc", "-c", "sleep 60; true", (char *)nullptr);
        _exit(127);
    }
    // Wait until the child runs under its new name.
    std::string cmdline;
    for (int i = 0; i < 100; i++) {
        fx::read_file("/proc/" + std::to_string(pid) + "/cmdline", &cmdline);
        if (cmdline.rfind("udhcpc", 0) == 0)
            break;
        usleep(20000);
    }
    EXPECT_GE(com::udhcpc_count(), 1);
    com::Com_LED led(false);
    led.net_check(); // carrier 0: ends every DHCP client
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 100 && !ended; i++) {
        ended = waitpid(pid, &st, WNOHANG) == pid;
        if (!ended)
            usleep(20000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    kill(-pid, SIGKILL); // the shell's sleep
    EXPECT_TRUE(ended);
}

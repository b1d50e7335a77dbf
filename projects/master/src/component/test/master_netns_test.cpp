// End to end: the built master on a root of its own, in a network namespace of its own with a real
// broker on 1883.
#include "data_center.h"
#include "pkl_root.h"
#include "master_proc.h"
#include "test_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using mt::wait_for;

class Master : public mt::MasterProcess {
protected:
    std::string led(int line) const
    {
        std::string s = read("/sys/class/gpio/gpio" + std::to_string(line) + "/value");
        return s.substr(0, s.find_first_of(std::string("\n\0", 2)));
    }
    int count(const std::string &text, const std::string &what) const
    {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            n++;
        return n;
    }
};

} // namespace

TEST_F(Master, StartsInOrderShowsTheStatesAndEndsOnSigint)
{
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    EXPECT_EQ(read("/customer/quarn-app-version"), "1.2.4\n");
    EXPECT_TRUE(exists("/customer/hausgear/quarniot.db"));
    EXPECT_TRUE(exists("/customer/hausgear/quarncfg.db"));
    EXPECT_TRUE(exists("/customer/log/logInfo"));
    EXPECT_TRUE(exists("/customer/kora/kora_user.db")); // the gateway layer's key-value store
    // Normal mode, cable in, 127.0.0.1 answers: system and cloud lit (0), Zigbee dark (1).
    EXPECT_TRUE(wait_for([&] { return led(67) == "0" && led(68) == "0" && led(69) == "1"; }, 15000))
        << led(67) << led(68) << led(69);
    std::string cmds = read("/pc/commands.log");
    EXPECT_EQ(count(cmds, "ntpd -qNn -p ntp.test.invalid\n"), 1) << cmds;
    EXPECT_GE(count(cmds, "udhcpc -b -i eth0"), 1);

    // The components come up in their order.
    std::string log = read("/tmp/kora.log");
    size_t ver = log.find("IOT version: 1.2.4"), cloud = log.find("pro init over");
    EXPECT_NE(ver, std::string::npos);
    EXPECT_LT(ver, cloud);

    ASSERT_EQ(kill(-pid, SIGINT), 0);
    EXPECT_NE(wait_end(15000), -1) << "SIGINT did not end the master";
}

TEST_F(Master, TenKeyPressesSwitchTheWorkModeAndEndTheProcess)
{
    start();
    ASSERT_TRUE(ready());
    key_t qkey = ftok(at("/customer/hausgear").c_str(), 'm');
    key_t skey = ftok(at("/customer/pro").c_str(), 109);
    EXPECT_GE(msgget(qkey, 0), 0);
    EXPECT_GE(shmget(skey, 0, 0), 0);
    for (int i = 0; i < 10; i++) {
        key(1);
        key(0);
    }
    int st = wait_end(15000);
    ASSERT_NE(st, -1);
    // It ends as at SIGINT: the UI program killed, the stores synced, then the process group
    // signalled (the master with it), else exit status 0.
    EXPECT_TRUE((WIFEXITED(st) && WEXITSTATUS(st) == 0) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)) << st;
    // A PC removes its System V queue and heartbeat segment at this end too.
    errno = 0;
    EXPECT_EQ(msgget(qkey, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(shmget(skey, 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    pkl_root_set(root.path().c_str());
    app::Data_center cfg("/customer/hausgear/quarncfg.db");
    EXPECT_TRUE(cfg.read_cfgWorkmode());
}

TEST_F(Master, ALongHoldResetsOnceBlinksTheLedsAndEndsInARecordedReboot)
{
    start();
    ASSERT_TRUE(ready());
    ASSERT_TRUE(wait_for([&] { return led(67) == "0"; }, 15000));
    key(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(4300));
    for (int i = 0; i < 5; i++) {
        key(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    key(0);
    // The LEDs blink while the reset is being prepared: each line changes within a second.
    for (int line : {67, 68, 69}) {
        std::string first = led(line);
        EXPECT_TRUE(wait_for([&] { return led(line) != first; }, 1500)) << line;
    }
    ASSERT_TRUE(wait_for([&] { return read("/customer/log_factoryreset").find("start reset") != std::string::npos; },
                         10000));
    // The gateway's reset ends in a reboot, which the PC records and which ends the master.
    EXPECT_NE(wait_end(20000), -1);
    std::string cmds = read("/pc/commands.log");
    EXPECT_NE(cmds.find("reboot"), std::string::npos) << cmds;
    EXPECT_EQ(count(read("/customer/log_factoryreset"), "start reset"), 1);
}

TEST_F(Master, PendingUpdateIsFinishedWithAReboot)
{
    start();
    ASSERT_TRUE(ready());
    kill(-pid, SIGINT);
    ASSERT_NE(wait_end(15000), -1);
    pkl_root_set(root.path().c_str());
    {
        app::Data_center cfg("/customer/hausgear/quarncfg.db");
        cfg.z8_dbRam_writeItem("cfg", "ota_update_flag", cJSON_CreateTrue(), DAS_LOCAL, true);
        cfg.z8_dbRam_writeItem("cfg", "ota_reboot_flag", cJSON_CreateTrue(), DAS_LOCAL, true);
    }
    fx::write_file(at("/pc/commands.log"), "");
    start();
    ASSERT_TRUE(wait_for([&] { return read("/tmp/kora.log").find("pro updating") != std::string::npos; },
                         20000));
    {
        app::Data_center peer("/customer/hausgear/quarncfg.db");
        peer.db_clearCfgFlag("ota_update_flag"); // another process finishes the update
    }
    int st = wait_end(15000);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string cmds = read("/pc/commands.log");
    EXPECT_NE(cmds.find("reboot\n"), std::string::npos) << cmds;
    app::Data_center cfg("/customer/hausgear/quarncfg.db");
    EXPECT_FALSE(cfg.quarn_db_read_bool("cfg", "ota_reboot_flag"));
    EXPECT_FALSE(cfg.read_cfgOtaUpdate(true));
    // Nothing after the update step was built.
    EXPECT_EQ(read("/tmp/kora.log").rfind("pro init over"), read("/tmp/kora.log").find("pro init over"));
}

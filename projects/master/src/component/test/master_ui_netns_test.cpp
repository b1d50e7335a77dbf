// End to end over the UI link: the built master on a root of its own, in a network and IPC namespace
// of its own with a real broker on 1883, driven by the mosquitto command-line clients as the UI
// process would, its settings checked in the SQLite files with sqlite3.
#include "master_proc.h"
#include "test_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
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

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

class MasterUi : public mt::MasterProcess {
protected:
    void publish(const std::string &msg)
    {
        ASSERT_EQ(fx::sh("mosquitto_pub -h 127.0.0.1 -p 1883 -t ui2master -m '" + msg + "'"), 0);
    }
    // Sends a read with the given seq until its reply arrives on master2ui; the raw reply payload.
    std::string request(int seq, const std::string &items)
    {
        std::string req = "{\"name\":\"rd\",\"seq\":" + std::to_string(seq) + ",\"appid\":\"ui1\",\"items\":" + items + "}";
        std::string tag = "\"name\":\"rp\",\"seq\":" + std::to_string(seq) + ",";
        for (int i = 0; i < 20; i++) {
            std::string out;
            fx::sh("mosquitto_rr -h 127.0.0.1 -p 1883 -V 311 -t ui2master -e master2ui -N -W 2 -m '" + req + "'", &out);
            if (out.find(tag) != std::string::npos)
                return out;
        }
        return "";
    }
    std::string sql(const std::string &db, const std::string &query)
    {
        std::string out;
        fx::sh("sqlite3 '" + at(db) + "' '" + query + "'", &out);
        return trim(out);
    }
};

} // namespace

// A read is answered in member order with the trailing NUL; writes land in SQLite under any
// spelling, unknown items change nothing; the stored value is read back after a restart; the
// heartbeat segment counts; SIGINT ends the master and leaves the broker outside its group alone.
TEST_F(MasterUi, ReadsWritesRestartHeartbeatAndSigint)
{
    start();
    ASSERT_TRUE(ready()) << read("/master.out");

    std::string lum = sql("/customer/hausgear/quarniot.db", "select set_lum from sys");
    ASSERT_FALSE(lum.empty());
    std::string rp = request(7, "[\"set_lum\",\"closeto\",\"weather\"]");
    EXPECT_EQ(rp, "{\"name\":\"rp\",\"seq\":7,\"appid\":\"ui1\",\"items_dat\":[{\"closeto\":false},{\"set_lum\":" + lum +
                      "}]}" + std::string(1, '\0'));

    publish("{\"name\":\"wr\",\"seq\":1,\"appid\":\"ui1\",\"items_dat\":[{\"wifi_onoff\":false}]}");
    EXPECT_TRUE(wait_for([&] { return sql("/customer/hausgear/quarniot.db", "select wifi_onoff from sys") == "0"; }, 5000));
    publish("{\"name\":\"wr\",\"seq\":2,\"appid\":\"ui1\",\"items_dat\":[{\"WIFI_ONOFF\":true}]}");
    EXPECT_TRUE(wait_for([&] { return sql("/customer/hausgear/quarniot.db", "select wifi_onoff from sys") == "1"; }, 5000));
    publish("{\"name\":\"wr\",\"seq\":3,\"appid\":\"ui1\",\"items_dat\":[{\"wifi_onoff\":false},{\"no_such_item\":1}]}");
    EXPECT_TRUE(wait_for([&] { return sql("/customer/hausgear/quarniot.db", "select wifi_onoff from sys") == "0"; }, 5000));
    EXPECT_EQ(sql("/customer/hausgear/quarniot.db", "select count(*) from pragma_table_info(\"sys\") where name=\"no_such_item\""), "0");
    EXPECT_TRUE(wait_for([&] {
        return (read("/tmp/kora.log") + read("/master.out") + read("/customer/log/quarn.log"))
                   .find("write [no_such_item] from ui2master refused") != std::string::npos;
    }, 5000));

    // The heartbeat segment of 76 bytes, keyed from /customer/pro, counts about once a second.
    key_t key = ftok(at("/customer/pro").c_str(), 109);
    int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 76u);
    std::string ipcs;
    fx::sh("ipcs -m", &ipcs);
    EXPECT_NE(ipcs.find(" 76 "), std::string::npos) << ipcs;
    const unsigned char *raw = static_cast<const unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(raw, (const unsigned char *)-1);
    uint32_t first, later;
    memcpy(&first, raw + 4, 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    memcpy(&later, raw + 4, 4);
    shmdt(raw);
    EXPECT_GE(later, first + 2);

    // A restart reads the stored value back.
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    ASSERT_NE(wait_end(15000), -1) << "SIGINT did not end the master";
    EXPECT_EQ(fx::sh("mosquitto_pub -h 127.0.0.1 -p 1883 -t probe -m x"), 0) << "the broker outside the group lives";

    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    EXPECT_EQ(request(8, "[\"wifi_onoff\"]"),
              std::string("{\"name\":\"rp\",\"seq\":8,\"appid\":\"ui1\",\"items_dat\":[{\"wifi_onoff\":false}]}") + '\0');
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    EXPECT_NE(wait_end(15000), -1);
}

// A "set_reboot" from the UI is recorded as a reboot and ends the master; nothing reboots the machine.
TEST_F(MasterUi, SetRebootIsRecordedAndEndsTheMaster)
{
    start();
    ASSERT_TRUE(ready()) << read("/master.out");
    ASSERT_FALSE(request(9, "[\"closeto\"]").empty()) << "the link answers";
    publish("{\"name\":\"wr\",\"seq\":4,\"appid\":\"ui1\",\"items_dat\":[{\"set_reboot\":1}]}");
    int st = wait_end(15000);
    ASSERT_NE(st, -1) << "set_reboot did not end the master";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string cmds = read("/pc/commands.log");
    EXPECT_NE(cmds.find("reboot\n"), std::string::npos) << cmds;
}

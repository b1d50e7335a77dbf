// Start-up and network formation of the gateway side against the Python fake host: the comm checks
// until the version answer, the formation requests and their repeat, the network information and
// "lgw_nkey", the create-network decision, the recovery from the host's backup file and the time
// answer.
#include "z3_core_fixture.h"

#include "dev_replace.h"
#include "kora_engr_api.h"
#include "uni_time.h"

#include <unistd.h>

namespace {

using namespace zcf;
using Startup = CoreFixture;

TEST_F(Startup, CommChecksOneASecondUntilTheVersionAnswer)
{
    // The host answers the third check.
    ASSERT_TRUE(host->command("answer 6 " + msg_hex(HOST_MSG_NCP_VER, {'1', '.', '0', '.', '1', '2', 0}) + " 2"));
    g_answer_wait_ms = 1000;
    kora_z3_set_status(0);
    EXPECT_EQ(0, kora_z3_init());
    EXPECT_EQ(1u, kora_z3_get_msg_init_end());
    EXPECT_EQ(2u, kora_z3_get_status());
    EXPECT_EQ((std::vector<uint32_t>{6, 6, 6}), received());
    // The pass that opened the link waits too; each check: its send pause, then one second.
    EXPECT_EQ((std::vector<uint32_t>{1000, 100, 1000, 100, 1000, 100, 1000}), take_pauses());
    char v[11];
    kora_z3_msg_get_ncp_ver(v);
    EXPECT_STREQ("1.0.12", v);
    ASSERT_TRUE(host->command("answer 6 -"));
}

TEST_F(Startup, FortyNineUnansweredChecksReportTheHostLost)
{
    sdt::LogCapture log;
    kora_z3_set_status(0);
    EXPECT_EQ(0, kora_z3_init());
    EXPECT_EQ(0u, kora_z3_get_msg_init_end());
    std::vector<uint32_t> ids = received();
    EXPECT_EQ(49u, ids.size());
    EXPECT_EQ(std::vector<uint32_t>(49, HOST_MSG_COMM_CHECK), ids);
    {
        std::lock_guard<std::mutex> g(g_err_mu);
        EXPECT_EQ(std::vector<int>{ZG_ERRNO_HOST_CONNECT_FAIL}, g_errnos);
    }
    std::vector<uint32_t> p = take_pauses();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(10u, p.back());
    EXPECT_EQ(50, std::count(p.begin(), p.end(), 1000u));
    EXPECT_TRUE(log.has("ucMsgCheckCnt Error. publish zg_errno_host_connect_fail"));

    // While an NCP update runs the wait ends at the first pass.
    kora_z3_set_ota_running(1);
    kora_z3_set_status(0);
    EXPECT_EQ(0, kora_z3_init());
    EXPECT_TRUE(received(nullptr, 200).empty());
    std::lock_guard<std::mutex> g(g_err_mu);
    EXPECT_EQ(1u, g_errnos.size());
}

TEST_F(Startup, FormationIsRepeatedUntilTheNetworkIsUpAndSaved)
{
    sdt::LogCapture log;
    // No answer to the first formation; the second is answered with the network up.
    ASSERT_TRUE(host->command("answer 1 " + msg_hex(HOST_MSG_NETWORK_INFO, net_info(3)) + " 1"));
    ASSERT_EQ(0, kora_z3_NetDataInit());
    ASSERT_EQ(1, kora_z3_get_create_network_flag());
    EXPECT_EQ(0, network_init());
    EXPECT_EQ((uint32_t)QX_Z3_INIT_END, kora_z3_get_status());
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint32_t> ids = received(&all);
    ASSERT_EQ((std::vector<uint32_t>{1, 1}), ids);
    std::string want = hexs("01000000 01000000 01000000 4523 06 0b 02 000000");
    for (const std::vector<uint8_t> &d : all) {
        EXPECT_EQ(want, zb_hex(std::vector<uint8_t>(d.begin(), d.begin() + 20)));
        EXPECT_EQ(std::vector<uint8_t>(HOST_MSG_LEN - 20, 0), std::vector<uint8_t>(d.begin() + 20, d.end()));
    }
    // Between the two formations: 100 waits of 100 ms in state 3.
    std::vector<uint32_t> states;
    std::vector<uint32_t> p = take_pauses(&states);
    int first_cycle = 0;
    for (size_t i = 0; i < p.size() && first_cycle < 101; i++)
        if (states[i] == 3 && p[i] == 100)
            first_cycle++;
    EXPECT_GE(first_cycle, 101);
    ASSERT_TRUE(wait_until([] { return nkey() != ""; }, 2000));
    EXPECT_EQ(expected_nkey("15"), nkey());
    EXPECT_EQ(std::string::npos, log.all().find(kKeyHex)) << "the network key reached the log";
    EXPECT_EQ(std::string::npos, log.all().find("a0 a1 a2"));
    ASSERT_TRUE(host->command("answer 1 -"));
}

TEST_F(Startup, StoredNetworkWithDevicesIsOnlyAskedFor)
{
    ASSERT_EQ(0, kora_z3_net_key_save("00124b0001020304", 20, 0x1111, (const uint8_t *)"0123456789abcdef"));
    ASSERT_TRUE(fx::subdev_add_local(6, "00124b00ffff0002"));
    // Any network status answers the request.
    ASSERT_TRUE(host->command("answer 3 " + msg_hex(HOST_MSG_NETWORK_INFO, net_info(2, 25))));
    ASSERT_EQ(0, kora_z3_NetDataInit());
    EXPECT_EQ(0, kora_z3_get_create_network_flag());
    EXPECT_EQ(0, network_init());
    std::vector<uint32_t> ids = received();
    ASSERT_GE(ids.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(ids.size(), HOST_MSG_NETWORK_INFO_REQ), ids);
    EXPECT_EQ(expected_nkey("25"), nkey());
    EXPECT_EQ(25, kora_z3_get_radio_channel());
    char v[11];
    kora_z3_msg_get_ncp_ver(v);
    EXPECT_STREQ("1.0.12", v);
    ASSERT_TRUE(host->command("answer 3 -"));
    ASSERT_EQ(0, subdev_core_del_node("00124b00ffff0002"));
}

int g_user_cnt = 0;
int user_cnt() { return g_user_cnt; }

TEST_F(Startup, CreateNetworkDecision)
{
    z3_core_ext_ops ops = {};
    ops.user_dev_list_cnt = user_cnt;
    kora_z3_core_set_ext_ops(&ops);
    struct Case {
        const char *name;
        bool nkey;
        bool device;
        int user_devs;
        const char *restore_stat; // "flt_rpl_stat"
        int replace_stage;
        bool normal_marker;
        uint8_t flag;
    } cases[] = {
        {"nothing stored", false, false, 0, nullptr, 0, false, 1},
        {"key but no device", true, false, 0, nullptr, 0, false, 1},
        {"key, no device, user devices", true, false, 1, nullptr, 0, false, 0},
        {"key and a device", true, true, 0, nullptr, 0, false, 0},
        {"device but no key", false, true, 0, nullptr, 0, false, 1},
        {"fault restore under way", false, false, 0, "2", 0, false, 0},
        {"restore state cleared", false, false, 0, "0", 0, false, 1},
        {"device replacement stage 4", false, false, 0, nullptr, 4, false, 0},
        {"device replacement stage 6", false, false, 0, nullptr, 6, false, 1},
        {"network set up before (marker)", false, false, 0, nullptr, 0, true, 0},
    };
    std::string marker = root->at("/data/backup/normal_dev_flag.ini");
    for (const Case &c : cases) {
        wd_common_delete(Z3_LGW_NKEY);
        if (c.nkey) {
            ASSERT_EQ(0, kora_z3_net_key_save("00124b0001020304", 15, 0x2345, (const uint8_t *)"0123456789abcdef"));
        }
        if (c.device) {
            ASSERT_TRUE(fx::subdev_add_local(6, "00124b00ffff0003"));
        }
        g_user_cnt = c.user_devs;
        if (c.restore_stat) {
            ASSERT_EQ(0, wd_common_write("flt_rpl_stat", (const uint8_t *)c.restore_stat, 1));
        }
        dev_replace_stage_set(c.replace_stage);
        if (c.normal_marker) {
            ASSERT_TRUE(fx::write_file(marker, ""));
        }
        ASSERT_EQ(0, kora_z3_NetDataInit()) << c.name;
        EXPECT_EQ(c.flag, kora_z3_get_create_network_flag()) << c.name;
        if (c.device) {
            ASSERT_EQ(0, subdev_core_del_node("00124b00ffff0003"));
        }
        wd_common_delete("flt_rpl_stat");
        dev_replace_stage_set(0);
        unlink(marker.c_str());
    }
    kora_z3_core_set_ext_ops(nullptr);
}

TEST_F(Startup, FormationRequestsByBuilder)
{
    auto le = [](uint32_t v) {
        std::vector<uint8_t> b = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        return b;
    };
    struct Case {
        const char *name;
        std::vector<uint8_t> stored_channel; // "zig_channel_key"
        std::function<int()> send;
        std::string head; // isAuto, centralizedNetwork
        bool random_pan;
        std::string tail; // power, channel, CCA grade, reserved
    } cases[] = {
        {"start-up, no stored channel", {}, kora_z3_NetInit, "0100000001000000", false, "060b02000000"},
        {"start-up, stored channel 15", le(15), kora_z3_NetInit, "0000000001000000", false, "060f02000000"},
        {"start-up, stored channel 27", le(27), kora_z3_NetInit, "0100000001000000", false, "060b02000000"},
        {"start-up, stored value too long", {15, 0, 0, 0, 0}, kora_z3_NetInit, "0100000001000000", false, "060b02000000"},
        {"given channel 20", {}, [] { return kora_z3_NetInit_by_channel(20); }, "0000000001000000", true, "0d1402000000"},
        {"random", {}, kora_z3_NetInit_random, "0100000001000000", true, "0d1a02000000"},
    };
    for (const Case &c : cases) {
        wd_common_delete(Z3_APP_CHANNEL_KEY);
        if (!c.stored_channel.empty()) {
            ASSERT_EQ(0, wd_common_write(Z3_APP_CHANNEL_KEY, c.stored_channel.data(), c.stored_channel.size()));
        }
        ASSERT_EQ(0, c.send()) << c.name;
        std::vector<uint8_t> d = host->recv();
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size()) << c.name;
        std::string h = zb_hex(std::vector<uint8_t>(d.begin(), d.begin() + 20));
        EXPECT_EQ("01000000" + c.head, h.substr(0, 24)) << c.name;
        uint16_t pan = d[12] | d[13] << 8;
        if (c.random_pan) {
            EXPECT_GE(pan, 1) << c.name;
            EXPECT_LE(pan, 0xFFFE) << c.name;
        } else {
            EXPECT_EQ(0x2345, pan) << c.name;
        }
        EXPECT_EQ(c.tail, h.substr(28)) << c.name;
    }
    uint32_t ch = 0;
    EXPECT_EQ(-2, kora_zigbee_app_channel_get(nullptr));
    wd_common_delete(Z3_APP_CHANNEL_KEY);
    EXPECT_EQ(-6, kora_zigbee_app_channel_get(&ch));
}

TEST_F(Startup, NetworkInformationMovesTheStateOnlyAlongItsEdges)
{
    struct Case {
        uint32_t before, net_status, after;
    } cases[] = {{3, 2, 3}, {3, 3, 4}, {5, 2, 4}, {5, 3, 4}, {1, 3, 1}, {9, 3, 9}};
    for (const Case &c : cases) {
        kora_z3_set_status(c.before);
        std::vector<uint8_t> ni = net_info(c.net_status, 21);
        kora_z3_net_info_handle(ni.data(), (int)ni.size());
        EXPECT_EQ(c.after, kora_z3_get_status()) << c.before << "/" << c.net_status;
    }
    EXPECT_EQ(21, kora_z3_get_radio_channel());
    // A short record changes nothing.
    kora_z3_set_status(5);
    std::vector<uint8_t> ni = net_info(3, 22);
    kora_z3_net_info_handle(ni.data(), 40);
    EXPECT_EQ(5u, kora_z3_get_status());
    EXPECT_EQ(21, kora_z3_get_radio_channel());
}

const char *kNetFile = "Node ID:0\n"
                       "Pan ID:0x2345\n"
                       "Radio Channel:20\n"
                       "Radio Power:6\n"
                       "Extended Pan Id: 00124B0001020304\n"
                       "EUI64: 00124B0001020304\n"
                       "Global Key: 5A 69 67 42 65 65 41 6C 6C 69 61 6E 63 65 30 39\n"
                       "Global FC:0x00000010\n"
                       "Network Key: A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\n"
                       "Network FC:0x00000020\n"
                       "Network Sequence Number:0x00\n";

std::string first_lines(const std::string &text, int n)
{
    size_t pos = 0;
    for (int i = 0; i < n; i++)
        pos = text.find('\n', pos) + 1;
    return text.substr(0, pos);
}

std::string with_line(const std::string &text, int line, const std::string &repl)
{
    size_t b = 0;
    for (int i = 0; i < line; i++)
        b = text.find('\n', b) + 1;
    size_t e = text.find('\n', b);
    return text.substr(0, b) + repl + text.substr(e);
}

TEST_F(Startup, RecoveryFromTheHostsBackupFile)
{
    std::string full = kNetFile;
    std::string ch21 = with_line(full, 2, "Radio Channel:21");
    struct Case {
        const char *name;
        const char *flag; // selector byte, null: no flag file
        const char *main; // zigbeeNetInfo.txt, null: absent
        const char *bak;  // zigbeeNetInfo_bak.txt
        int ret;
        const char *channel; // in "lgw_nkey", null: not written
    } cases[] = {
        {"no flag file", nullptr, kNetFile, nullptr, -1, nullptr},
        {"selector 1: main copy", "\x01", kNetFile, ch21.c_str(), 0, "20"},
        {"selector 2 counts as 1", "\x02", kNetFile, ch21.c_str(), 0, "20"},
        {"selector 0: backup copy", "\x00", kNetFile, ch21.c_str(), 0, "21"},
        {"named copy missing: the other", "\x00", kNetFile, nullptr, 0, "20"},
        {"neither copy", "\x01", nullptr, nullptr, -2, nullptr},
    };
    std::string dir = root->at("/data/backup/");
    for (const Case &c : cases) {
        unlink((dir + "zigbee_net_valid_flag").c_str());
        unlink((dir + "zigbeeNetInfo.txt").c_str());
        unlink((dir + "zigbeeNetInfo_bak.txt").c_str());
        if (c.flag) {
            ASSERT_TRUE(fx::write_file(dir + "zigbee_net_valid_flag", std::string(c.flag, 1)));
        }
        if (c.main) {
            ASSERT_TRUE(fx::write_file(dir + "zigbeeNetInfo.txt", c.main));
        }
        if (c.bak) {
            ASSERT_TRUE(fx::write_file(dir + "zigbeeNetInfo_bak.txt", c.bak));
        }
        wd_common_delete(Z3_LGW_NKEY);
        sdt::LogCapture log;
        EXPECT_EQ(c.ret, kora_z3_net_info_backup_recover("/data/backup")) << c.name;
        if (c.channel)
            EXPECT_EQ(expected_nkey(c.channel, "00124B0001020304", "9029", kKeyHex), nkey()) << c.name;
        else
            EXPECT_EQ("", nkey()) << c.name;
        EXPECT_EQ(std::string::npos, log.all().find("A0 A1")) << c.name;
        EXPECT_EQ(std::string::npos, log.all().find("5A 69")) << c.name;
    }

    // Damaged copies: the line without a colon gives its code, a cut copy saves nothing; in both
    // cases a whole other copy is taken instead.
    struct Bad {
        const char *name;
        std::string text;
        int ret;
    } bad[] = {
        {"PAN id line without colon", with_line(full, 1, "Pan ID 0x2345"), -2},
        {"network key line without colon", with_line(full, 8, "Network Key"), -9},
        {"sequence line without colon", with_line(full, 10, "Network Sequence Number"), -11},
        {"cut after six lines", first_lines(full, 6), -12},
        {"cut after ten lines", first_lines(full, 10), -12},
    };
    for (const Bad &b : bad) {
        ASSERT_TRUE(fx::write_file(dir + "zigbee_net_valid_flag", std::string("\x01", 1)));
        ASSERT_TRUE(fx::write_file(dir + "zigbeeNetInfo.txt", b.text));
        unlink((dir + "zigbeeNetInfo_bak.txt").c_str());
        wd_common_delete(Z3_LGW_NKEY);
        EXPECT_EQ(b.ret, kora_z3_net_info_backup_recover("/data/backup/")) << b.name;
        EXPECT_EQ("", nkey()) << b.name;
        ASSERT_TRUE(fx::write_file(dir + "zigbeeNetInfo_bak.txt", ch21));
        EXPECT_EQ(0, kora_z3_net_info_backup_recover("/data/backup/")) << b.name;
        EXPECT_EQ(expected_nkey("21", "00124B0001020304", "9029", kKeyHex), nkey()) << b.name;
    }
}

TEST_F(Startup, TimeAnswer)
{
    static bool clock_set = false;
    if (!clock_set)
        uni_time_set_ms_clock(fixed_clock);
    clock_set = true;
    // Before the zone and the time are known: -1, no answer.
    if (uni_time_zone_check_status() != 0) {
        EXPECT_EQ(-1, kora_z3_time_sync(1));
        uni_set_time_zone_seconds(3600);
    }
    if (uni_time_check_status() != 0) {
        EXPECT_EQ(-1, kora_z3_time_sync(1));
    }
    EXPECT_TRUE(received(nullptr, 200).empty());

    std::string cmds = root->at("/pc/commands.log");
    struct Case {
        const char *name;
        uint32_t posix;
        int zone;
        bool summer;
        const char *answer; // null: none
    } cases[] = {
        {"2017: none", 1500000000, 3600, false, nullptr},
        {"UTC+1", 1700000000, 3600, false, "80ade62c90bbe62c00f15365100e0000"},
        {"UTC+1 in summer time", 1700000000, 3600, true, "80ade62ca0c9e62c00f1536510 0e0000"},
        {"UTC+8", 1700000000, 28800, false, "80ade62c001ee72c00f1536580700000"},
    };
    for (const Case &c : cases) {
        uni_set_time_zone_seconds(c.zone);
        SUM_ZONE_S z = {c.posix - 10, c.posix + 10};
        uni_set_sum_zone_tbl(c.summer ? &z : nullptr, c.summer ? 1 : 0);
        ASSERT_EQ(0, uni_time_set(c.posix, UNI_TIME_SRC_SYNC));
        EXPECT_EQ(0, kora_z3_time_sync(1)) << c.name;
        std::vector<uint8_t> d = host->recv(c.answer ? 2000 : 200);
        if (!c.answer) {
            EXPECT_TRUE(d.empty()) << c.name;
            continue;
        }
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size()) << c.name;
        EXPECT_EQ(0x07, d[0]) << c.name;
        EXPECT_EQ(hexs(c.answer), zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 20))) << c.name;
    }
    uni_set_sum_zone_tbl(nullptr, 0);
    // The system clock was set once, by the runner (recorded on a PC), with the first local time.
    std::string log;
    fx::read_file(cmds, &log);
    EXPECT_EQ(1, (int)std::count(log.begin(), log.end(), '\n')) << log;
    EXPECT_NE(std::string::npos, log.find("date -s \"2023-11-14 23:13:20\"")) << log;

    // The host's request over the link gets the same answer.
    uni_set_time_zone_seconds(3600);
    ASSERT_EQ(0, uni_time_set(1700000000, UNI_TIME_SRC_SYNC));
    ASSERT_EQ(0, kora_z3_msg_set_handler(HOST_MSG_TIME_REQ, [](const uint8_t *p, uint32_t len) {
        kora_z3_time_sync(len ? p[0] : 1);
    }));
    ASSERT_TRUE(host->send(HOST_MSG_TIME_REQ));
    std::vector<uint8_t> d = host->recv();
    ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
    EXPECT_EQ(hexs("80ade62c90bbe62c00f1536510 0e0000"), zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 20)));
}

} // namespace

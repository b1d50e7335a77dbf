// The discovery service on its fixed port in a network namespace of its own, against datagrams of
// the Python test peer. Expected bytes are written out from the wire layout.
#include "data_center.h"
#include "ethudp.h"
#include "installer_test_util.h"
#include "nubra_md.h"

#include <arpa/inet.h>

#include <string>
#include <thread>

namespace {

using it::compact;

// Bytes 9-62 of every reply on this namespace's eth0 (10.77.0.2/24, MAC 02:00:00:aa:bb:01, default
// route through 10.77.0.1).
const std::string kTail = compact("00 00 00 00 00 00 00 00 00 00"  // 9-18
                                  " ff ff ff 00"                    // 19-22 netmask
                                  " 0a 4d 00 01"                    // 23-26 gateway
                                  " 0d 0d"                          // 27-28
                                  " 02 00 00 aa bb 01"              // 29-34 MAC
                                  " 31 2e 32 2e 34"                 // 35-39 "1.2.4"
                                  " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" // 40-55
                                  " 04 00 03 02 01 00 00");         // 56-62

std::string reply(const std::string &head9) { return "REPLY " + compact(head9) + kTail; }

std::string repeat(const std::string &byte, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += byte;
    return s;
}

std::string counting(int first, int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        uint8_t b = (uint8_t)(first + i);
        s += it::hex(&b, 1);
    }
    return s;
}

class Discovery : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!fx::in_netns())
            return;
        // Lives as long as the process, like the service and the registry entry.
        root = new fx::TempRoot();
        fx::write_file(root->at("/appconfigs/dev.cfg"), "1\n");
        nubra::MD::reg(new app::Data_center("/customer/hausgear/quarncfg.db"), "dc_cfg");
        // Only inside the test's own namespace: give its default route a gateway.
        ASSERT_EQ(fx::sh("ip route replace default via 10.77.0.1 dev eth0"), 0);
        fx::write_file(root->at(ETHUDP_SETTINGS_FILE), R"({"test_ip": "10.77.0.2", "test_port": 3342})");
        it::BgPeer target("listen 3342 10");
        ASSERT_EQ(target.line(), "READY");
        ASSERT_EQ(ethudp_server_start(), 0);
        test_frame = new std::string(target.line());
    }
    void SetUp() override { FX_REQUIRE_NETNS(); }

    static std::vector<std::string> ask(const std::string &ip, const std::string &hex, double wait = 2)
    {
        return it::peer("disc " + ip + " 3341 " + it::q(hex) + " " + std::to_string(wait));
    }

    static fx::TempRoot *root;
    static std::string *test_frame;
};
fx::TempRoot *Discovery::root = nullptr;
std::string *Discovery::test_frame = nullptr;

TEST_F(Discovery, StartSendsTheTestFrame)
{
    EXPECT_EQ(*test_frame, "FRAME " + compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 05 00 00"));
    EXPECT_EQ(ethudp_server_start(), 0); // running already: nothing happens
}

TEST_F(Discovery, EveryDatagramGetsTheReply)
{
    struct Case {
        const char *what;
        std::string request;
        std::string head9; // expected bytes 0-8
    };
    const Case cases[] = {
        {"28 bytes", counting(0x10, 28), "10 11 3f 00 14 15 16 17 18"},
        {"1 byte", "7f", "7f 00 3f 00 00 00 00 00 00"},
        {"40 bytes, first 28 read", counting(0x20, 40), "20 21 3f 00 24 25 26 27 28"},
        {"empty", "", "00 00 3f 00 00 00 00 00 00"},
        {"an installer frame", compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 05 00 00"),
         "aa 55 3f 00 53 52 43 55 ea"},
        {"1400 bytes", repeat("ff", 1400), "ff ff 3f 00 ff ff ff ff ff"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ask("10.77.0.2", c.request), std::vector<std::string>{reply(c.head9)}) << c.what;
}

TEST_F(Discovery, MulticastGroupAndBroadcastAreAnswered)
{
    EXPECT_EQ(ask("239.7.8.9", "0102"), std::vector<std::string>{reply("01 02 3f 00 00 00 00 00 00")});
    EXPECT_EQ(ask("10.77.0.255", "0304"), std::vector<std::string>{reply("03 04 3f 00 00 00 00 00 00")});
}

TEST_F(Discovery, APanelsReplyIsNotAnswered)
{
    // Two panels answering each other's replies would never stop.
    std::string panel_reply = compact("aa 55 3f 00") + repeat("00", 59);
    EXPECT_EQ(ask("10.77.0.2", panel_reply, 1), std::vector<std::string>{"NONE"});
    EXPECT_EQ(ask("10.77.0.2", "0a0b"), std::vector<std::string>{reply("0a 0b 3f 00 00 00 00 00 00")});
}

TEST_F(Discovery, ResultFrameGoesToTheLastSender)
{
    it::BgPeer tool("disc 10.77.0.2 3341 0102 5 1");
    ASSERT_EQ(tool.line(), reply("01 02 3f 00 00 00 00 00 00"));
    struct sockaddr_in last;
    ASSERT_TRUE(ethudp_last_sender(&last));
    EXPECT_EQ(last.sin_addr.s_addr, inet_addr("10.77.0.2"));
    report_ota_result(OTA_RESULT_LOWER);
    EXPECT_EQ(tool.line(), "FRAME " + compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 01 00 00"));
}

TEST_F(Discovery, ResultsRaceReplies)
{
    // Results sent while datagrams arrive: each tool gets its whole reply, nothing tears.
    std::thread results([] {
        for (int i = 0; i < 200; i++)
            report_ota_result(OTA_RESULT_NOT_LOWER);
    });
    const std::string frame = "REPLY " + compact("aa 55 12 00 53 52 43 55 ea 00 00 00 00 00 00 02 00 00");
    for (int i = 0; i < 5; i++) {
        auto got = ask("10.77.0.2", "0506");
        ASSERT_EQ(got.size(), 1u);
        // A result frame sent between remembering the tool and replying may come first.
        EXPECT_TRUE(got[0] == reply("05 06 3f 00 00 00 00 00 00") || got[0] == frame) << got[0];
    }
    results.join();
}

} // namespace

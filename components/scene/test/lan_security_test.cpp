// The LAN_SECURITY topic: its texts and their parsing, and a mode and alarm exchanged with a
// second gateway process through the cluster's publish/subscribe over authenticated loopback
// datagrams.
#include "lan_security.h"

#include "lan_cluster_base.h"
#include "lan_peer_util.h"
#include "base_resource_ref.h"
#include "gw_cntl.h"
#include "lan_dev_module_base.h"
#include "lan_pub_sub_mq.h"
#include "lan_pub_sub_mq_center.h"
#include "lan_rpc.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "sched_test_util.h"
#include "thread_pool.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_seen_mu;
std::vector<std::string> g_seen;

int rec_mode(const lan_security_mode_data *m)
{
    std::lock_guard<std::mutex> l(g_seen_mu);
    g_seen.push_back(std::string("mode|") + m->mode + "|" + m->sid + "|" + std::to_string(m->delay) + "|" +
                     std::to_string(m->trig_time));
    return 0;
}

int rec_alarm(const lan_security_alarm_data *a)
{
    std::lock_guard<std::mutex> l(g_seen_mu);
    g_seen.push_back("alarm|" + std::to_string(a->alarm) + "|" + std::to_string(a->delay));
    return 0;
}

// The second gateway: echoes every mode and alarm it hears back to the master, then ends once the
// LAN is quiet.
int echo_mode(const lan_security_mode_data *m)
{
    return lan_security_mode_set(m);
}
int echo_alarm(const lan_security_alarm_data *a)
{
    return lan_alarm_state_set(a);
}
// The publish/subscribe of a gateway named id (the center too on the master).
int start_pub_sub(const char *id, bool center)
{
    snprintf(get_gw_cntl()->gw_if.id, sizeof(get_gw_cntl()->gw_if.id), "%s", id);
    if (pal_sw_timer_init() != 0 || gw_thread_pool_init() != 0 || base_resource_ref_init() != 0 ||
        lan_dev_module_base_init() != 0 || lan_pub_sub_mq_init() != 0)
        return -1;
    return center ? lan_pub_sub_mq_center_init() : 0;
}
void echo_role(uint16_t node_port, uint16_t master_port)
{
    if (lan_peer::start_node(node_port, master_port) != 0 || start_pub_sub(lan_peer::NODE, false) != 0)
        _exit(3);
    lan_security_cbs cbs{echo_mode, echo_alarm};
    if (lan_security_pub_sub_init(&cbs) != 0)
        _exit(4);
    // The subscription goes to the master now rather than at the check timer's first run.
    lan_pub_sub_mq_check();
    lan_peer::send(lan_peer::MASTER, "hello", "up");
    lan_peer::serve(3000);
}
struct RoleReg {
    RoleReg() { lan_peer::run_child_role("sec_echo", echo_role); }
} g_role;

std::string text_of(int type, void *rec)
{
    lan_security_msg msg{type, rec};
    char *t = nullptr;
    int rc = lan_security_serialize(&msg, &t);
    std::string s = rc == 0 ? t : "rc " + std::to_string(rc);
    pal_free(t);
    return s;
}

TEST(LanSecurityText, SerializeExactBytesAndEscapes)
{
    lan_security_mode_data m;
    memset(&m, 0, sizeof(m));
    strcpy(m.mode, "1");
    strcpy(m.sid, "S");
    m.trig_time = 1700000000u;
    EXPECT_EQ("{\"type\":0, \"mode\":\"1\", \"delay\":0, \"trig_time\":1700000000, \"sid\":\"S\"}", text_of(0, &m));
    lan_security_alarm_data a{1, 0};
    EXPECT_EQ("{\"type\":1, \"alarm\":1, \"delay\":0}", text_of(1, &a));
    EXPECT_EQ("rc -2", text_of(2, &a));
    EXPECT_EQ("rc -2", text_of(0, nullptr));
    // Quotes, backslashes and control characters are escaped; 31 characters that escape to more
    // than 128 bytes are kept whole and stay valid JSON.
    strcpy(m.mode, "a\"b\\c\n");
    memset(m.sid, '"', 31);
    m.sid[31] = 0;
    std::string t = text_of(0, &m);
    EXPECT_GT(t.size(), 128u);
    lan_security_msg *back = nullptr;
    ASSERT_EQ(0, lan_security_unserialize(t.c_str(), &back));
    lan_security_mode_data *d = (lan_security_mode_data *)back->data;
    EXPECT_STREQ("a\"b\\c\n", d->mode);
    EXPECT_STREQ(std::string(31, '"').c_str(), d->sid);
    pal_free(back);
}

TEST(LanSecurityText, UnserializeTable)
{
    struct Case {
        const char *text;
        int rc;
        const char *want; // the record, for rc 0
    } cases[] = {
        {"{\"type\":1, \"alarm\":1, \"delay\":0}", 0, "alarm|1|0"},
        {"{\"type\":0, \"mode\":\"2\", \"delay\":0, \"trig_time\":5, \"sid\":\"S9\"}", 0, "mode|2|S9|0|5"},
        {"{\"type\":0, \"mode\":\"1\", \"delay\":0, \"trig_time\":5}", -9, nullptr},            // no sid
        {"{\"type\":0, \"mode\":\"1\", \"delay\":0, \"trig_time\":\"5\", \"sid\":\"S\"}", -9, nullptr},
        {"{\"type\":1, \"alarm\":\"1\", \"delay\":0}", -9, nullptr},
        {"{\"type\":\"1\", \"alarm\":1, \"delay\":0}", -9, nullptr},
        {"{\"type\":2}", -2, nullptr},
        {"not json", -8, nullptr},
        // A long mode is cut to 31 characters.
        {"{\"type\":0, \"mode\":\"0123456789012345678901234567890123\", \"delay\":0, \"trig_time\":1, \"sid\":\"S\"}",
         0, "mode|0123456789012345678901234567890|S|0|1"},
    };
    lan_security_cbs cbs{rec_mode, rec_alarm};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        lan_security_msg *m = nullptr;
        ASSERT_EQ(c.rc, lan_security_unserialize(c.text, &m));
        if (c.rc != 0)
            continue;
        g_seen.clear();
        // Dispatch without the LAN: the callbacks of a registration are not needed for the text.
        if (m->type == 0)
            cbs.mode_cb((lan_security_mode_data *)m->data);
        else
            cbs.alarm_cb((lan_security_alarm_data *)m->data);
        ASSERT_EQ(1u, g_seen.size());
        EXPECT_EQ(c.want, g_seen[0]);
        pal_free(m);
    }
}

class LanSecurity : public ::testing::Test {
protected:
    void TearDown() override
    {
        lan_security_pub_sub_deinit();
        lan_pub_sub_mq_center_deinit();
        lan_pub_sub_mq_deinit();
        lan_pub_sub_mq_svc_clear();
        lan_simple_mq_deinit();
        lan_msg_reli_trans_deinit();
        lan_rpc_deinit();
        lan_cluster_base_reset();
    }
};

TEST_F(LanSecurity, BeforeInitNothingIsSentAndInitChecksItsCallbacks)
{
    lan_security_mode_data m;
    memset(&m, 0, sizeof(m));
    EXPECT_EQ(-2, lan_security_mode_set(&m));
    lan_security_alarm_data a{1, 0};
    EXPECT_EQ(-2, lan_alarm_state_set(&a));
    lan_security_cbs half{rec_mode, nullptr};
    EXPECT_EQ(-2, lan_security_pub_sub_init(&half));
    EXPECT_EQ(-2, lan_security_pub_sub_init(nullptr));
    lan_security_msg bad{5, &a};
    EXPECT_EQ(-2, lan_security_recv(&bad));
    EXPECT_EQ(-2, lan_security_recv(nullptr));
}

std::atomic<int> g_hello{0};
int hello_cb(const char *sender, uint32_t, const char *, void *)
{
    g_hello += !strcmp(sender, lan_peer::NODE);
    return 0;
}

// Waits until the predicate holds, at most 8 s.
template <class F> void poll_until(F f)
{
    lan_peer::wait_for(f);
}

// The records seen, written by the LAN RPC's receive thread.
std::vector<std::string> seen()
{
    std::lock_guard<std::mutex> l(g_seen_mu);
    return g_seen;
}
void seen_clear()
{
    std::lock_guard<std::mutex> l(g_seen_mu);
    g_seen.clear();
}

TEST_F(LanSecurity, ModeAndAlarmRoundTripWithASecondGateway)
{
    LAN_PEER_REQUIRE_NETNS();
    uint16_t mport = lan_peer::free_port(48608), nport = lan_peer::free_port(mport + 1);
    lan_peer::start_master(mport, nport, lan_peer::NODE_KEY);
    ASSERT_EQ(0, lan_peer::on("hello", hello_cb));
    ASSERT_EQ(0, start_pub_sub(lan_peer::MASTER, true));
    lan_security_cbs cbs{rec_mode, rec_alarm};
    ASSERT_EQ(0, lan_security_pub_sub_init(&cbs));
    lan_security_cbs other{echo_mode, echo_alarm};
    EXPECT_EQ(0, lan_security_pub_sub_init(&other)); // kept: the first callbacks stay
    lan_peer::Child child("sec_echo", nport, mport);
    g_hello = 0;
    poll_until([] { return g_hello.load() > 0; });
    ASSERT_EQ(1, g_hello);
    // The center holds the node's subscription and the master's own.
    char subers[64] = "";
    poll_until([&] {
        lan_pub_sub_mq_center_subers("LAN_SECURITY", subers, sizeof(subers));
        return strstr(subers, lan_peer::NODE) != nullptr;
    });
    EXPECT_STREQ("gwN,local", subers);

    // The master's mode reaches the node as a push; the node's echo comes back as a publication,
    // which the center pushes to the master's own subscription (the node omits its own).
    sched_test::LogCapture::get().clear();
    seen_clear();
    lan_security_mode_data m;
    memset(&m, 0, sizeof(m));
    strcpy(m.mode, "1");
    strcpy(m.sid, "S\"x");
    m.trig_time = 1234;
    ASSERT_EQ(0, lan_security_mode_set(&m));
    poll_until([] { return !seen().empty(); });
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ("mode|1|S\"x|0|1234", seen()[0]);
    EXPECT_TRUE(sched_test::LogCapture::get().contains("recv sub topic:LAN_SECURITY id:gwN"));
    char last[256];
    lan_security_last_text(last, sizeof(last));
    EXPECT_STREQ("{\"type\":0, \"mode\":\"1\", \"delay\":0, \"trig_time\":1234, \"sid\":\"S\\\"x\"}", last);

    // With a wrong key on record for the node, the master's push is refused by the node before it
    // is read: no echo comes back. Once the key is right again, the push's next try gets through.
    uint8_t wrong[16];
    memcpy(wrong, lan_peer::NODE_KEY, 16);
    wrong[15] ^= 0x80;
    ASSERT_EQ(0, lan_rpc_node_key_set(lan_peer::NODE, wrong));
    seen_clear();
    lan_security_alarm_data a{1, 0};
    ASSERT_EQ(0, lan_alarm_state_set(&a));
    EXPECT_FALSE(lan_peer::wait_for([] { return !seen().empty(); }, 1500));
    ASSERT_EQ(0, lan_rpc_node_key_set(lan_peer::NODE, lan_peer::NODE_KEY));
    poll_until([] { return !seen().empty(); });
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ("alarm|1|0", seen()[0]);
    EXPECT_EQ(0, child.wait_exit());
}

} // namespace

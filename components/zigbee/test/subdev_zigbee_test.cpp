// Zigbee service API: start-up from its configuration, ZCL frames handed to the Zigbee core with
// the EUI-64 reversed and the command type shifted, argument checks of every entry, upgrades by
// file that move the image and wait a bounded time, the NCP upgrade, the local callback table, the
// Lua-manager hooks and the list helpers.
#include "subdev_test_util.h"

#include "subdev_local_fixture.h"
#include "kora_reliable_mcu.h"
#include "pkl_root.h"
#include "subdev_sdk_api.h"

#include "gw_info_report.h"
#include "kora_app_config.h"
#include "kora_gw_base_event.h"
#include "kora_iot_ncp_ver.h"
#include "kora_z3_core.h"
#include "kora_zigbee_api.h"
#include "pal_sw_timer.h"
#include "zb_link_peer.h"

#include <chrono>
#include <thread>

using namespace sdt;

namespace {

// The cache folder of the process's configuration.
const std::string &cache_dir()
{
    // Both statics are built on first use and live until the process ends, so the folder outlasts
    // every test. d has to come before p, which is made from its path. The trailing slash lets
    // callers append a name directly.
    static fx::TempDir d;
    static std::string p = d.path() + "/";
    return p;
}

std::string ota_path(const char *name) { return cache_dir() + "ota-files/" + name; }

// Guards g_events alone. Callbacks may append to it from another thread while a test drains it;
// g_sent and g_payload are used without the lock.
std::mutex g_mu;
// A socket in the host's place: what the core sends over the host link arrives here.
zbl::HostPeer &host_peer()
{
    // One peer for the whole process: its port is what the host link is started with, so the tests
    // share its queue and have to drain what earlier steps left there.
    static zbl::HostPeer p;
    return p;
}

// The ZCL frames (record and data) the host received since the last call.
std::vector<z3_zcl_msg> g_sent;
// Holds the data of the last collected frame only, since each frame replaces it. It is not cleared
// when a call collects nothing, so read it only after checking g_sent.
std::vector<uint8_t> g_payload;
// Drains the peer completely: messages with another id are taken and dropped, so a test that wants
// those calls host_msgs() instead.
void collect_zcl()
{
    g_sent.clear();
    for (const host_msg &m : host_peer().all()) {
        if (m.id != HOST_MSG_ZCL_SEND)
            continue;
        // Zeroed first because only the wire length is copied in; whatever the struct holds beyond
        // that length then reads as 0. The frame's data_len data bytes follow directly after the
        // record.
        z3_zcl_msg r;
        memset(&r, 0, sizeof r);
        memcpy(&r, m.payload, Z3_ZCL_MSG_WIRE_LEN);
        g_sent.push_back(r);
        g_payload.assign(m.payload + Z3_ZCL_MSG_WIRE_LEN, m.payload + Z3_ZCL_MSG_WIRE_LEN + r.data_len);
    }
}

struct HostMsg {
    uint32_t id;
    std::string data; // the payload without its zero padding
};
// Takes every waiting message. Tests also call it without using the result, to discard leftovers
// before they count what the next step sends.
std::vector<HostMsg> host_msgs()
{
    std::vector<HostMsg> v;
    for (const host_msg &m : host_peer().all()) {
        // Cuts zeros from the end backwards: a payload of 0x14 followed by padding becomes one
        // character, and an all-zero payload an empty string. Data that itself ends in zero bytes
        // loses them, so compare only values for which that does not matter.
        size_t n = HOST_MSG_PAYLOAD_LEN;
        while (n && !m.payload[n - 1])
            n--;
        v.push_back({m.id, std::string((const char *)m.payload, n)});
    }
    return v;
}

// What the callbacks reported, in call order. Tests compare the whole list, so an extra, missing
// or swapped call fails them.
std::vector<std::string> g_events;
void note(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_events.push_back(s);
}
// Copies and clears under one lock, so a note from another thread lands either in this result or
// in the next, and is not lost between. A bare call empties the list before the step under test.
std::vector<std::string> events()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> v = g_events;
    g_events.clear();
    return v;
}

// Moves the driven clock and wakes the timer thread so that what fell due runs now.
void advance_wake(uint32_t sec)
{
    // A timer with an empty callback, created on the first call and reused; it exists only to be
    // triggered.
    static TIMER_ID waker = [] {
        TIMER_ID t = nullptr;
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &t);
        return t;
    }();
    // The clock moves before the trigger. The other way round, the timer thread could wake, still
    // see the old time and find nothing due.
    advance_s(sec);
    pal_sw_timer_trigger(waker);
}

// The caller owns the returned tree and has to release it with cJSON_Delete; text that does not
// parse gives null.
cJSON *json(const std::string &s) { return cJSON_Parse(s.c_str()); }

// The service's start in this test: no host process of its own; the host link runs against the
// test's socket, which answers the start-up's first communication check (with no version text:
// the tests below announce the version themselves).
void host_answers_check(uint32_t ms)
{
    // Runs in place of the link's own pauses. Only a 1000 ms pause while the status is 1 gets an
    // answer; any other returns at once, so start-up does not spend that time.
    if (ms != 1000 || kora_z3_get_status() != 1)
        return;
    host_msg m;
    // Takes one message. If none arrives, or it is not the communication check, the function
    // returns without answering and the status stays as it was.
    if (host_peer().recv(&m, 2000) <= 0 || m.id != HOST_MSG_COMM_CHECK)
        return;
    // The request's buffer is reused for the answer, so it is cleared first; otherwise request
    // bytes would go out as version text.
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_NCP_VER;
    host_peer().send(&m, sizeof m, kora_z3_msg_get_gw_port());
    // The answer is handled outside this function, so it polls for up to about two seconds until
    // the status leaves 1. The paused caller then continues with the answer already taken in.
    for (int i = 0; i < 2000 && kora_z3_get_status() == 1; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The paths of this test as the process's global configuration, set before anything else can.
void global_cfg()
{
    // The initialiser runs once per process, and later calls only check its stored result, so any
    // test may come first. The replacement for the host's main is installed before the link
    // starts, so that no real host is launched.
    static bool done = [] {
        kora_zigbee_srv_set_host_main_for_test([](const zb_host_cfg *) { return 0; });
        if (zbl::start_link(host_peer().port()) == 0)
            return false;
        kora_z3_msg_set_pause_for_test(host_answers_check);
        kora_hal_log_init();
        // Both paths name the same temporary folder, which is where ota_path() later looks for
        // moved images.
        cJSON *g = json("{\"storage_path\":\"" + cache_dir() + "\",\"cache_path\":\"" + cache_dir() + "\"}");
        int r = kora_set_config(g);
        cJSON_Delete(g);
        return r == 0;
    }();
    ASSERT_TRUE(done);
}

// The channel the core keeps (the host's last report).
int channel_now()
{
    // Starts at 0, so if the core delivers nothing the result is 0, outside the valid 11 to 26,
    // and no expected channel can match by accident.
    uint8_t c = 0;
    kora_z3_get_channel(&c);
    return c;
}

// The host's answer to a channel request: 0x1016 with the channel, taken by the receiver.
void host_reports_channel(uint8_t ch)
{
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_RADIO_CHANNEL;
    m.payload[0] = ch;
    ASSERT_EQ(HOST_MSG_LEN, host_peer().send(&m, sizeof m, kora_z3_msg_get_gw_port()));
    // The receiver works in parallel, so the value is polled for up to about five seconds. Without
    // the wait, a check of channel_now() right after this call could still see the previous
    // channel. The assertion below decides if the time ran out.
    for (int i = 0; i < 5000 && kora_z3_get_radio_channel() != ch; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ch, kora_z3_get_radio_channel());
}

// Starts the service (a no-op once it runs) with the test's host channel.
void start_service()
{
    // Has to come before the service's initialisation, which needs the host replacement and the
    // paths in place.
    global_cfg();
    // cts and dev_txt_sta are 0 although both default to 1, so a test that reads back 0 proves the
    // values came from here.
    cJSON *cfg = json("{\"dev_name\":\"/dev/ttyS1\",\"cts\":0,\"thread_mode\":1,\"dev_txt_sta\":0}");
    ASSERT_EQ(0, kora_zigbee_svc_init(cfg));
    cJSON_Delete(cfg);
    // Evaluated on the first call only; a later deinitialisation and restart of the service does
    // not start the link again from here. Port 0 means the link did not start.
    static uint16_t gw_port = zbl::start_link(host_peer().port());
    ASSERT_NE(0, gw_port);
}

TEST(ZigbeeApi, RefusedConfigurationsLeaveTheServiceUninitialised)
{
    global_cfg();
    // A running service answers another initialisation with 0 and keeps its settings, so it is
    // stopped first; otherwise the refusals below would not show. The version sources are reset so
    // that the lookups start from nothing.
    kora_zigbee_svc_deinit();
    kora_iot_ncp_ver_reset();
    EXPECT_EQ(-2, kora_zigbee_svc_init(nullptr));
    const char *bad[] = {
        "{\"cts\":0}",                                              // no serial port
        "{\"dev_name\":5}",                                         // not a string
        "{\"dev_name\":\"/dev/ttyS1\",\"rcp\":{\"enable\":1}}",     // RCP without its port
        "{\"dev_name\":\"/dev/ttyS1\",\"rcp\":{\"enable\":1,\"dev_name\":3}}",
    };
    // A refusal must also leave no version source behind, neither for the plain NCP kind nor for
    // the RCP kind, whichever field was wrong.
    for (const char *b : bad) {
        cJSON *c = json(b);
        EXPECT_EQ(-2, kora_zigbee_svc_init(c)) << b;
        cJSON_Delete(c);
        EXPECT_EQ(nullptr, kora_iot_ncp_ver_find(ZIGBEE_NCP_KIND)) << b;
        EXPECT_EQ(nullptr, kora_iot_ncp_ver_find(ZIGBEE_NCP_KIND_RCP)) << b;
    }
}

TEST(ZigbeeApi, RcpOptionsGoToTheManagerAndSetTheNcpKind)
{
    global_cfg();
    kora_zigbee_svc_deinit();
    kora_iot_ncp_ver_reset();
    // The two serial ports differ, so mixing up the outer dev_name with the one under rcp would
    // show. cts, thread_mode and dev_txt_sta are left out on purpose to expose their defaults.
    cJSON *c = json("{\"dev_name\":\"/dev/ttyS2\",\"rcp\":{\"enable\":1,\"dev_name\":\"/dev/ttyUSB0\","
                    "\"ota_force_flag\":\"f1\",\"ota_force_file\":\"/tmp/rcp.bin\"}}");
    ASSERT_EQ(0, kora_zigbee_svc_init(c));
    cJSON_Delete(c);
    const z3_rcp_cfg *rcp = kora_zigbee_srv_get_rcp_cfg();
    ASSERT_NE(nullptr, rcp);
    EXPECT_EQ(1, rcp->enable);
    EXPECT_STREQ("/dev/ttyUSB0", rcp->phy_port);
    EXPECT_STREQ("f1", rcp->ota_force_flag);
    EXPECT_STREQ("/tmp/rcp.bin", rcp->ota_force_file);
    // With RCP enabled the version source is registered under the RCP kind in place of the plain
    // one, not beside it.
    const ncp_ver_src *src = kora_iot_ncp_ver_find(ZIGBEE_NCP_KIND_RCP);
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(15u, src->detect_s);
    EXPECT_EQ(nullptr, kora_iot_ncp_ver_find(ZIGBEE_NCP_KIND));
    const z3_host_cfg *hc = kora_zigbee_srv_get_host_cfg();
    ASSERT_NE(nullptr, hc);
    EXPECT_STREQ("/dev/ttyS2", hc->dev_name);
    EXPECT_EQ(1, hc->cts);         // default on
    EXPECT_EQ(1, hc->thread_mode); // default thread
    EXPECT_EQ(1, hc->dev_txt_sta); // default 1
    // Without this the service would keep running on /dev/ttyS2 in RCP mode, and the next
    // start_service() would change nothing.
    kora_zigbee_svc_deinit();
    kora_iot_ncp_ver_reset();
}

TEST(ZigbeeApi, StartsFromItsConfigurationAndSendsFrames)
{
    global_cfg();
    // Stopped first so that start_service() really applies its configuration, whatever test ran
    // before.
    kora_zigbee_svc_deinit();
    kora_iot_ncp_ver_reset();
    start_service();
    const z3_host_cfg *hc = kora_zigbee_srv_get_host_cfg();
    ASSERT_NE(nullptr, hc);
    EXPECT_STREQ("/dev/ttyS1", hc->dev_name);
    EXPECT_EQ(0, hc->cts);
    EXPECT_EQ(0, hc->dev_txt_sta);
    EXPECT_EQ(cache_dir(), kora_app_config_get()->cache_path);
    // A second initialisation changes nothing.
    cJSON *other = json("{\"dev_name\":\"/dev/ttyS9\"}");
    EXPECT_EQ(0, kora_zigbee_svc_init(other));
    cJSON_Delete(other);
    EXPECT_STREQ("/dev/ttyS1", kora_zigbee_srv_get_host_cfg()->dev_name);
    // Starting twice is allowed: the second call also returns 0.
    EXPECT_EQ(0, kora_zigbee_svc_start());
    EXPECT_EQ(0, kora_zigbee_svc_start());

    // The component entry waits for the gateway's first information report.
    cJSON *rep = gw_info_report_first_build();
    // A missing report gives a null text, which the assertion catches before strstr could read it.
    // The printed text and the tree are separate allocations and are released separately.
    char *t = rep ? cJSON_PrintUnformatted(rep) : nullptr;
    ASSERT_NE(nullptr, t);
    EXPECT_NE(nullptr, strstr(t, "zigbee")) << t;
    EXPECT_NE(nullptr, strstr(t, "2.0.0-beta.193")) << t;
    cJSON_free(t);
    cJSON_Delete(rep);

    kora_zigbee_frame f = {};
    strcpy(f.dev_id, "00124b0001020304");
    f.node_id = 0x1234;
    f.profile_id = 0x0104;
    f.cluster_id = 0x0006;
    f.src_ep = 1;
    f.dst_ep = 2;
    f.cmd_type = 1;
    f.cmd_id = 0x01;
    f.no_retry = 1;
    // The frame only points at these bytes, so they have to stay alive until the send returns.
    const uint8_t pl[] = {0xAA, 0x55};
    f.msg_len = 2;
    f.message = pl;
    ASSERT_EQ(0, kora_zigbee_send_data(&f));
    {
        collect_zcl();
        ASSERT_EQ(1u, g_sent.size());
        // The id's digit pairs are 00 12 4b 00 01 02 03 04; the core's record carries them last
        // pair first. Likewise cmd_type 1 arrives as 2, one higher.
        const uint8_t eui[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4b, 0x12, 0x00};
        EXPECT_EQ(0, memcmp(eui, g_sent[0].eui64, 8));
        EXPECT_EQ(2, g_sent[0].cmd_type);
        EXPECT_EQ(0x0104, g_sent[0].profile_id);
        EXPECT_EQ(1u, g_sent[0].no_aps_retry);
        EXPECT_EQ((std::vector<uint8_t>{0xAA, 0x55}), g_payload);
    }
    // Still 16 characters, but the last two are not hexadecimal digits, so this refusal comes from
    // the digit check and not from the length.
    strcpy(f.dev_id, "00124b00010203zz");
    EXPECT_EQ(-2, kora_zigbee_send_data(&f));
    EXPECT_EQ(-2, kora_zigbee_send_data(nullptr));
}

TEST(ZigbeeApi, FrameFieldsReachTheCoreMessage)
{
    start_service();
    host_msgs();
    // eui0 is the id's last digit pair and eui7 its first: a1b2c3d4e5f60718 gives 0x18 and 0xa1.
    // core_type is cmd_type plus one. In the rows that expect -2 these three columns are not
    // compared.
    struct Case {
        const char *id;
        uint8_t cmd_type, addr_mode;
        uint16_t group, value16, len;
        bool with_payload;
        int ret;
        uint8_t eui0, eui7, core_type;
    } cases[] = {
        {"00124B0001020304", 0, 0, 0, 0, 1, true, 0, 0x04, 0x00, 1}, // global goes out as 1
        {"a1b2c3d4e5f60718", 1, 1, 0x4001, 7, 1, true, 0, 0x18, 0xa1, 2},
        {"ffffffffffffffff", 2, 2, 0, 0xBEEF, 0, false, 0, 0xff, 0xff, 3},
        {"00124b000102030", 1, 0, 0, 0, 1, true, -2, 0, 0, 0},  // 15 digits
        {"", 1, 0, 0, 0, 1, true, -2, 0, 0, 0},
        {"00124b0001020304", 1, 0, 0, 0, 3, false, -2, 0, 0, 0}, // a length without payload
    };
    const uint8_t pl[3] = {1, 2, 3};
    for (const Case &c : cases) {
        kora_zigbee_frame f = {};
        strcpy(f.dev_id, c.id);
        f.cmd_type = c.cmd_type;
        f.addr_mode = c.addr_mode;
        f.group_id = c.group;
        f.value16 = c.value16;
        f.msg_len = c.len;
        // A null message is accepted when the length is 0, as in the third row, but refused when a
        // length is given, as in the last.
        f.message = c.with_payload ? pl : nullptr;
        EXPECT_EQ(c.ret, kora_zigbee_send_data(&f)) << c.id;
        collect_zcl();
        // A refused frame must not reach the host at all; checking the return value alone would
        // miss one that was sent anyway.
        if (c.ret != 0) {
            EXPECT_TRUE(g_sent.empty()) << c.id;
            continue;
        }
        ASSERT_EQ(1u, g_sent.size()) << c.id;
        EXPECT_EQ(c.eui0, g_sent[0].eui64[0]) << c.id;
        EXPECT_EQ(c.eui7, g_sent[0].eui64[7]) << c.id;
        EXPECT_EQ(c.core_type, g_sent[0].cmd_type) << c.id;
        EXPECT_EQ(c.addr_mode, g_sent[0].addr_mode) << c.id;
        EXPECT_EQ(c.group, g_sent[0].group_id) << c.id;
        // value16 travels as the manufacturer code, so 0xBEEF in the third row must come out in
        // that field unchanged.
        EXPECT_EQ(c.value16, g_sent[0].manufacturer_code) << c.id;
        EXPECT_EQ(0u, g_sent[0].no_aps_retry) << c.id;
    }
}

TEST(ZigbeeApi, ArgumentChecksOfEveryEntry)
{
    start_service();
    host_msgs();
    // Transmit power 1..19, sent as host message 0x20F1.
    for (int p : {0, -1, 20, 100})
        EXPECT_EQ(-2, kora_zigbee_set_tx_power(p)) << p;
    // The four refused powers must not have sent anything; this also confirms that the queue is
    // empty before the accepted ones are counted.
    EXPECT_TRUE(host_msgs().empty());
    for (int p : {1, 19}) {
        EXPECT_EQ(0, kora_zigbee_set_tx_power(p)) << p;
        std::vector<HostMsg> m = host_msgs();
        ASSERT_EQ(1u, m.size());
        EXPECT_EQ((uint32_t)HOST_MSG_SET_RADIO_POWER, m[0].id);
        // The power is the payload's first byte and the rest is padding, so one character is left
        // after trimming.
        EXPECT_EQ(std::string(1, (char)p), m[0].data);
    }
    // NCP MAC of exactly 16 characters, host message 0x15.
    EXPECT_EQ(-2, kora_zigbee_set_ncp_mac(nullptr));
    EXPECT_EQ(-2, kora_zigbee_set_ncp_mac("00124b000102030"));
    EXPECT_EQ(-2, kora_zigbee_set_ncp_mac("00124b00010203040"));
    EXPECT_TRUE(host_msgs().empty());
    EXPECT_EQ(0, kora_zigbee_set_ncp_mac("00124b0001020304"));
    std::vector<HostMsg> m = host_msgs();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_SET_NCP_MAC, m[0].id);
    EXPECT_EQ("00124b0001020304", m[0].data);

    // Null arguments: -2.
    ug_info fw = {};
    uint32_t speed = 0;
    int ch = 0;
    char ver[11];
    EXPECT_EQ(-2, kora_zigbee_del_dev(nullptr));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev(nullptr, &fw));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev("00124b0001020304", nullptr));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file(nullptr, "/x", "1", 0));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file("d", nullptr, "1", 0));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file("d", "/x", nullptr, 0));
    EXPECT_EQ(-2, kora_zigbee_upgrade_ncp(nullptr, nullptr));
    EXPECT_EQ(-2, kora_zigbee_get_ncp_ver(nullptr));
    EXPECT_EQ(-2, kora_zigbee_get_channel(nullptr));
    EXPECT_EQ(-2, kora_zigbee_dev_bind_inform(nullptr));
    EXPECT_EQ(-2, kora_zigbee_get_uart_speed(nullptr, &speed));
    EXPECT_EQ(-2, kora_zigbee_get_uart_speed("/dev/ttyS1", nullptr));
    EXPECT_EQ(-2, kora_zigbee_dev_query(nullptr));
    EXPECT_EQ(-2, kora_zigbee_lc_mgr_reg_cbs(nullptr));
    EXPECT_EQ(-2, kora_zigbee_reg_ncp_ready_cb(nullptr));
    EXPECT_EQ(-2, kora_zigbee_reg_ncp_reset_cb(nullptr));
    EXPECT_EQ(-2, kora_zigbee_reg_errno_cb(nullptr));
    EXPECT_EQ(-2, kora_zigbee_reg_mgr_ops(nullptr));
    EXPECT_EQ(-2, kora_zigbee_user_dev_register(nullptr, nullptr));
    EXPECT_EQ(-2, kora_zigbee_dev_list_send(nullptr, 1));

    // Scan: a callback and a mask within channels 11..26.
    Z3_SCAN_CB scb = [](const z3_scan_active *, uint32_t, const z3_scan_energy *, uint32_t) {};
    EXPECT_EQ(-2, kora_zigbee_scan(1u << 11, nullptr));
    EXPECT_EQ(-2, kora_zigbee_scan(0, scb));
    EXPECT_EQ(-2, kora_zigbee_scan(1u << 10, scb));
    EXPECT_EQ(-2, kora_zigbee_scan(1u << 27, scb));
    // Bit n of the mask selects channel n. This mask sets just the two outermost valid bits, while
    // 10 and 27 above lie one step outside the range.
    EXPECT_EQ(0, kora_zigbee_scan((1u << 11) | (1u << 26), scb));

    // Device list broadcast (the reboot request): 1..8 ids of 16 hexadecimal digits.
    char ids[9][26] = {};
    // Nine entries are filled although eight is the limit, so the call with 9 is refused for its
    // count and not for a bad ninth id.
    for (auto &id : ids)
        strcpy(id, "00124b0001020304");
    for (uint32_t n : {0u, 9u})
        EXPECT_EQ(-2, kora_zigbee_dev_list_send(ids, n)) << n;
    for (uint32_t n : {1u, 8u})
        EXPECT_EQ(0, kora_zigbee_dev_list_send(ids, n)) << n;
    char empty[1][26] = {};
    EXPECT_EQ(-2, kora_zigbee_dev_list_send(empty, 1)); // no valid id left

    EXPECT_EQ(-1, kora_zigbee_get_uart_speed("/dev/ttyS1", &speed)); // no NCP answers on the line
    EXPECT_EQ(0, kora_zigbee_get_channel(&ch));
    EXPECT_EQ(channel_now(), ch);
    // A query for an id that was not added still returns 0, and so does the deletion below,
    // whereas the bind notice between them needs a known sub-device and returns -1.
    EXPECT_EQ(0, kora_zigbee_dev_query("00124b0001020304"));
    EXPECT_EQ(-1, kora_zigbee_dev_bind_inform("00124b0001020304")); // no such sub-device
    EXPECT_EQ(0, kora_zigbee_del_dev("00124b0001020304"));
    EXPECT_EQ(-1, kora_zigbee_get_ncp_ver(ver)); // the host has not announced its version
    EXPECT_NE(nullptr, kora_zigbee_get_nw_info());
}

TEST(ZigbeeApi, ChannelChangeOnlyWithoutBoundZigbeeDevices)
{
    start_service();
    host_msgs();
    ASSERT_EQ(0, kora_zigbee_change_channel(20));
    // The move, then the question for the channel; the host's answer is what the core keeps.
    std::vector<HostMsg> m = host_msgs();
    ASSERT_EQ(2u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_SET_RADIO_CHANNEL, m[0].id);
    EXPECT_EQ(std::string("\x14"), m[0].data);
    EXPECT_EQ((uint32_t)HOST_MSG_GET_RADIO_CHANNEL, m[1].id);
    // Asking the core to move only sends the two messages; the kept channel is checked once the
    // simulated host has reported it.
    host_reports_channel(20);
    EXPECT_EQ(20, channel_now());
    EXPECT_EQ(20, kora_zigbee_get_nw_info()->channel);
    // 10 and 27 are just outside the range. 256 + 20 is 276, which would become a valid 20 if it
    // were cut to eight bits before the check.
    for (int bad : {10, 27, 256 + 20})
        EXPECT_EQ(-2, kora_zigbee_change_channel(bad)) << bad;
    ASSERT_TRUE(fx::subdev_add_local(11, "blezzz0001")); // another radio does not stop it
    EXPECT_EQ(0, kora_zigbee_change_channel(21));
    host_reports_channel(21);
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b00aabbccdd"));
    // Drops the messages of the successful move to 21, so that the emptiness check below speaks
    // only about the refused move to 22.
    host_msgs();
    EXPECT_EQ(-1, kora_zigbee_change_channel(22));
    EXPECT_TRUE(host_msgs().empty());
    EXPECT_EQ(21, channel_now());
    // With the Zigbee device gone the same request for channel 22 succeeds, which shows that the
    // device was what blocked it. Both nodes are removed so that later tests do not inherit them.
    subdev_core_del_node("00124b00aabbccdd");
    subdev_core_del_node("blezzz0001");
    EXPECT_EQ(0, kora_zigbee_change_channel(22));
}

TEST(ZigbeeApi, PermitEventsReachTheCallbackForZigbeeAndAllRadios)
{
    start_service();
    kora_zigbee_reg_permit_join_cb([](int permit, int timeout) {
        note("permit " + std::to_string(permit) + " " + std::to_string(timeout));
        return 0;
    });
    events();
    // The first field selects the radio: 3 is Zigbee and 255 all radios. 11 is another radio and
    // must be filtered out. 0x103 gets through as well; its low byte is 3. Four events are
    // published and three reach the callback.
    permit_msg m[] = {{3, 1, 180}, {255, 0, 0}, {11, 1, 60}, {0x103, 1, 30}};
    for (permit_msg &p : m)
        ASSERT_EQ(0, gw_event_publish(GW_EVT_ADD_PERMIT_STAT, &p));
    EXPECT_EQ((std::vector<std::string>{"permit 1 180", "permit 0 0", "permit 1 30"}), events());
    // The registration outlives the test, so it is withdrawn to keep later permit events out of
    // g_events.
    kora_zigbee_reg_permit_join_cb(nullptr);
}

TEST(ZigbeeApi, NcpVersionIsCheckedOnceWhenKnown)
{
    start_service();
    const ncp_ver_src *src = kora_iot_ncp_ver_find(ZIGBEE_NCP_KIND);
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(15u, src->detect_s);
    char ver[11] = {};
    // Clears any version left by an earlier test, so the -1 below is the answer for an unknown
    // version.
    kora_z3_set_zigbee_ver(nullptr);
    EXPECT_EQ(-1, src->get(ver));
    ASSERT_EQ(0, kora_zigbee_reg_ncp_ready_cb([](const char *v) {
        note(std::string("ready ") + v);
        return 0;
    }));
    events();
    // The callback runs before this call returns, since the events are read straight after it
    // without a wait. Exactly one entry is expected.
    kora_z3_set_zigbee_ver("1.0.12");
    EXPECT_EQ((std::vector<std::string>{"ready 1.0.12"}), events());
    EXPECT_EQ(0, src->get(ver));
    EXPECT_STREQ("1.0.12", ver);
    EXPECT_EQ(0, kora_zigbee_get_ncp_ver(ver));
    EXPECT_STREQ("1.0.12", ver);
    // The parts compare as numbers: as plain text 1.0.10 would sort before 1.0.8, yet it has to
    // pass the minimum while 1.0.8 fails.
    EXPECT_EQ(0, kora_z3_coo_ver_verify("1.0.10", ZIGBEE_NCP_MIN_VER));
    EXPECT_EQ(-1, kora_z3_coo_ver_verify("1.0.8", ZIGBEE_NCP_MIN_VER));
}

TEST(ZigbeeApi, NetResetClearsLocalDataThenResetsTheNetwork)
{
    start_service();
    host_msgs();
    kora_z3_lua_mgr_get_ops()->local_data_clear = [] {
        // The host must not have the reset yet.
        host_msg m;
        // A zero wait only looks at the queue. The recorded word therefore tells the order:
        // "clear" means no message had been sent to the host when the local data was cleared.
        note(host_peer().recv(&m, 0) ? "clear after the reset" : "clear");
        return 0;
    };
    events();
    EXPECT_EQ(0, kora_zigbee_net_reset());
    EXPECT_EQ((std::vector<std::string>{"clear"}), events());
    std::vector<HostMsg> m = host_msgs();
    ASSERT_EQ(1u, m.size());
    EXPECT_EQ((uint32_t)HOST_MSG_RESET_FACTORY, m[0].id);
    // The hook table is shared by the whole process; leaving the hook set would make it run in
    // later tests.
    kora_z3_lua_mgr_get_ops()->local_data_clear = nullptr;
}

TEST(ZigbeeApi, UpgradeNotifyPublishesTheUpgradeEvent)
{
    start_service();
    // Static because the handler is a lambda without captures. It stays subscribed after the test,
    // so what it writes to must outlive the function too.
    static void *seen = nullptr;
    ASSERT_EQ(0, gw_event_subscribe(GW_EVT_CTL_UPGRADE, "zb_test", [](void *d) {
        seen = d;
        return 0;
    }, 0));
    int token = 5;
    // The event carries the caller's pointer itself, not a copy, and the handler has run by the
    // time the call returns.
    EXPECT_EQ(0, kora_zigbee_upgrade_notify(&token));
    EXPECT_EQ(&token, seen);
}

TEST(ZigbeeApi, UpgradeByFileMovesTheImageAndWaitsForTheEnd)
{
    start_service();
    // From here time passes for the timers only through advance_wake(), so the test decides how
    // long the upgrade waits.
    drive_clock();
    pal_sw_timer_init();
    fx::TempDir dir;
    std::string img = dir.path() + "/new.ota";
    ASSERT_TRUE(fx::write_file(img, "IMAGEDATA"));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file("00124b0001020304", (dir.path() + "/none").c_str(), "1.0.1", 0));
    ASSERT_TRUE(fx::write_file(dir.path() + "/empty.ota", ""));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file("00124b0001020304", (dir.path() + "/empty.ota").c_str(), "1", 0));
    EXPECT_EQ(-2, kora_zigbee_upgrade_dev_by_file("00124b0001020304", dir.path().c_str(), "1", 0)); // a folder
    std::atomic<bool> done{false};
    // The call blocks until the update ends, so it needs its own thread; done is atomic because
    // both threads use it.
    std::thread t([&] {
        EXPECT_EQ(0, kora_zigbee_upgrade_dev_by_file("00124b0001020304", img.c_str(), "1.0.1", 0));
        done = true;
    });
    // The upgrade waits while the device OTA runs; the host's completion ends it.
    for (int i = 0; i < 500 && !kora_z3_dev_ota_is_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1, kora_z3_dev_ota_is_running());
    EXPECT_EQ(-1, kora_zigbee_upgrade_dev_by_file("00124b0001020304", img.c_str(), "1.0.1", 0)); // busy
    ug_info fw = {};
    EXPECT_EQ(-1, kora_zigbee_upgrade_dev("00124b0001020304", &fw)); // busy too
    // Five driven seconds pass without a completion, and the call must still be waiting.
    advance_wake(5);
    EXPECT_FALSE(done);
    kora_z3_dev_ota_done();
    // The waiting thread needs both driven time and real time to notice the end, so each round
    // gives it one second of clock and 20 ms to run, for at most 100 rounds.
    for (int i = 0; i < 100 && !done; i++) {
        advance_wake(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t.join();
    EXPECT_TRUE(done);
    std::string moved;
    ASSERT_TRUE(fx::read_file(ota_path(ZIGBEE_DEV_OTA_FILE), &moved));
    EXPECT_EQ("IMAGEDATA", moved);
    struct stat st;
    EXPECT_NE(0, stat(img.c_str(), &st)); // moved, not copied
}

TEST(ZigbeeApi, UpgradeByFileGivesUpAfterItsLongestWait)
{
    start_service();
    drive_clock();
    pal_sw_timer_init();
    fx::TempDir dir;
    std::string img = dir.path() + "/mcu.bin";
    ASSERT_TRUE(fx::write_file(img, "MCU-IMAGE"));
    // A known device with an updatable MCU.
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b0001020304"));
    kora_iot_get_dev_if("00124b0001020304")->uddd = 1u << 23;
    // The same key stands in the pull request below, in bytes 2 to 9, so that the request matches
    // this device.
    snprintf(kora_iot_get_dev_if("00124b0001020304")->pk, 17, "mcupk123");
    // 1 marks a call that has not returned yet; it differs from the 0, -1 and -2 that the upgrade
    // returns in these tests.
    std::atomic<int> ret{1};
    // The cache folder of this test is a real path: the image is read unrooted meanwhile.
    std::string saved_root = pkl_root_get();
    pkl_root_set("");
    std::thread t([&] { ret = kora_zigbee_upgrade_dev_by_file("00124b0001020304", img.c_str(), "2.0.0", 1); });
    for (int i = 0; i < 500 && !kora_z3_dev_ota_is_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(1, kora_z3_dev_ota_is_running()); // the MCU image went to the reliable transport
    // The device keeps pulling the first block every 20 s (so its own timers never end the
    // update) and never sends its result.
    const uint8_t pull[16] = {0, 1, 'm', 'c', 'u', 'p', 'k', '1', '2', '3', 0x80, 0, 0, 0, 0, 4};
    subdev_dev_if *dev = kora_iot_get_dev_if("00124b0001020304");
    uint32_t waited = 0;
    // Steps of 20 s stop before passing ten seconds short of the limit, and the advance after the
    // loop fills the remainder. With a limit of 100, for instance, the loop would reach 80 and the
    // rest would add 10, giving 90.
    for (; waited + 20 <= ZIGBEE_UPGRADE_WAIT_MAX_S - 10; waited += 20) {
        kora_reliable_mcu_block_request(dev, pull, sizeof pull);
        advance_wake(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kora_reliable_mcu_block_request(dev, pull, sizeof pull);
    advance_wake(ZIGBEE_UPGRADE_WAIT_MAX_S - 10 - waited);
    // Real time for the thread to return if it had given up too early; without it the check below
    // could pass merely because the thread had not run yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, ret.load()); // still waiting
    for (int i = 0; i < 200 && ret == 1; i++) {
        // The pulls go on past the limit, so the transport's own timers stay quiet and the -1 can
        // be put down to the longest wait.
        kora_reliable_mcu_block_request(dev, pull, sizeof pull);
        advance_wake(20);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    pkl_root_set(saved_root.c_str());
    EXPECT_EQ(-1, ret.load()); // the device never ended its upgrade
    // The device never finished, so the transfer and the running flag are cleared by hand;
    // otherwise the next upgrade would be told it is busy.
    kora_reliable_mcu_ota_reset();
    kora_z3_dev_ota_done();
    std::string moved;
    // Giving up does not undo the move: the image stays in the cache folder.
    ASSERT_TRUE(fx::read_file(ota_path(ZIGBEE_DEV_OTA_FILE), &moved));
    EXPECT_EQ("MCU-IMAGE", moved);
}

TEST(ZigbeeApi, NcpUpgradeMovesTheImageAndRelaysTheHostsAnswer)
{
    start_service();
    fx::TempDir dir;
    EXPECT_EQ(-2, kora_zigbee_upgrade_ncp((dir.path() + "/none").c_str(), nullptr));
    std::string img = dir.path() + "/ncp.ota";
    ASSERT_TRUE(fx::write_file(img, "NCPIMAGE"));
    // Returns 0 once the image is in place, without waiting for the upgrade. The outcome comes
    // later through the callback, here when the host's result is passed in by hand.
    ASSERT_EQ(0, kora_zigbee_upgrade_ncp(img.c_str(), [](int r) { note("ncp " + std::to_string(r)); }));
    std::string moved;
    ASSERT_TRUE(fx::read_file(ota_path(ZIGBEE_NCP_OTA_FILE), &moved));
    EXPECT_EQ("NCPIMAGE", moved);
    events();
    kora_z3_ncp_upgrade_result(0);
    EXPECT_EQ((std::vector<std::string>{"ncp 0"}), events());
}

TEST(ZigbeeApi, MoveFileReplacesTheTargetAndKeepsTheSourceOnFailure)
{
    fx::TempDir dir;
    std::string a = dir.path() + "/a", b = dir.path() + "/b";
    ASSERT_TRUE(fx::write_file(a, "new"));
    ASSERT_TRUE(fx::write_file(b, "old"));
    ASSERT_EQ(0, kora_zigbee_move_file(a.c_str(), b.c_str()));
    std::string s;
    ASSERT_TRUE(fx::read_file(b, &s));
    EXPECT_EQ("new", s);
    EXPECT_FALSE(fx::read_file(a, &s));
    EXPECT_EQ(-1, kora_zigbee_move_file(a.c_str(), b.c_str())); // no source
    ASSERT_TRUE(fx::write_file(a, "keep"));
    // The target's parent folder does not exist, so the move fails, and the source must still be
    // there with its content.
    EXPECT_EQ(-1, kora_zigbee_move_file(a.c_str(), (dir.path() + "/no/such/dir").c_str()));
    ASSERT_TRUE(fx::read_file(a, &s));
    EXPECT_EQ("keep", s);
    // Across file systems (when /dev/shm is one of its own) the copy and remove path runs.
    struct stat st1, st2;
    // A rename cannot cross file systems, so the move has to copy and then delete. The block runs
    // only if the two device numbers differ; elsewhere it is skipped and the test still passes.
    if (stat("/dev/shm", &st1) == 0 && stat(dir.path().c_str(), &st2) == 0 && st1.st_dev != st2.st_dev) {
        // The process id keeps test processes running at the same time from sharing this file, as
        // /dev/shm is common to them.
        std::string x = "/dev/shm/zb_move_" + std::to_string(getpid());
        ASSERT_TRUE(fx::write_file(x, std::string(10000, 'z')));
        ASSERT_EQ(0, kora_zigbee_move_file(x.c_str(), b.c_str()));
        ASSERT_TRUE(fx::read_file(b, &s));
        EXPECT_EQ(std::string(10000, 'z'), s);
        EXPECT_NE(0, stat(x.c_str(), &st1));
    }
}

TEST(ZigbeeApi, LocalCallbackTableIsCopiedWhole)
{
    // Starts empty, so a callback that is not set, such as dev_join, must read back as null from
    // the registered table.
    kora_zigbee_lc_cbs cbs = {};
    cbs.dev_leave = [](const char *id) { note(std::string("leave ") + id); };
    cbs.dp_report_sync = [](const char *, uint8_t, const void *, uint32_t) {};
    ASSERT_EQ(0, kora_zigbee_lc_mgr_reg_cbs(&cbs));
    cbs.dev_leave = nullptr; // the table was copied
    const kora_zigbee_lc_cbs *t = kora_zigbee_lc_mgr_get_cbs();
    ASSERT_NE(nullptr, t->dev_leave);
    EXPECT_NE(nullptr, t->dp_report_sync);
    EXPECT_EQ(nullptr, t->dev_join);
    events();
    t->dev_leave("d1");
    EXPECT_EQ((std::vector<std::string>{"leave d1"}), events());
}

TEST(ZigbeeApi, LuaHooksAreEmptyAndForwardWhenFilled)
{
    // This is the live table, not a copy: hooks written here take effect at once. It is emptied at
    // the start and again at the end, so no hook leaks in or out.
    z3_lua_mgr_ops *l = kora_z3_lua_mgr_get_ops();
    *l = {};
    uint8_t buf[4];
    uint32_t cnt = 0;
    // With no hooks filled in, the two joins and the local data clear count as done and return 0,
    // while the other calls return -1.
    EXPECT_EQ(-1, kora_zigbee_lc_get_grp_indexs("d", 1, buf, &cnt));
    EXPECT_EQ(-1, kora_zigbee_lc_get_grp_eps("d", buf, &cnt));
    EXPECT_EQ(-1, kora_zigbee_lc_get_dp_eps("d", 1, buf));
    EXPECT_EQ(-1, kora_zigbee_lc_dev_query("d"));
    EXPECT_EQ(0, kora_zigbee_lc_dev_join("d", "k"));
    EXPECT_EQ(0, kora_zigbee_lc_dev_join_by_model("d", "m", "n"));
    EXPECT_EQ(-1, kora_zigbee_lc_dev_config(nullptr));
    EXPECT_EQ(-1, kora_zigbee_lc_dev_del("d"));
    void *no_cmd = buf;
    EXPECT_EQ(-1, kora_zigbee_lc_dev_data_down("d", &no_cmd, 1));
    z3_zcl_msg rx = {};
    EXPECT_EQ(-1, kora_zigbee_lc_data_report(&rx));
    EXPECT_EQ(0, kora_zigbee_lc_local_data_clear());

    // The group and endpoint hooks run only for a device the manager handles.
    static int handled = 1;
    // Mind the flag's sense: with 1 the group call stops with -1 and the hook is not used; with 0
    // the hook runs and its count of 2 comes back.
    l->is_handled = [](const char *, int *flag) {
        *flag = handled;
        return 0;
    };
    l->get_grp_eps = [](const char *, uint8_t *, uint32_t *c) {
        *c = 2;
        return 0;
    };
    EXPECT_EQ(-1, kora_zigbee_lc_get_grp_eps("d", buf, &cnt));
    handled = 0;
    EXPECT_EQ(0, kora_zigbee_lc_get_grp_eps("d", buf, &cnt));
    EXPECT_EQ(2u, cnt);

    // Joins by model use the key "<manufacturer>_<model>" within 64 bytes.
    static std::string key;
    // The hook's -5 is not passed on: the join by model returns 0 regardless.
    l->dev_join = [](const char *, const char *k) {
        key = k;
        return -5;
    };
    EXPECT_EQ(0, kora_zigbee_lc_dev_join_by_model("d", "_TZ3000", "TS0001"));
    EXPECT_EQ("_TZ3000_TS0001", key);
    // The full key would be 70 letters plus "_x", 72 characters. It is cut to 63 so that the
    // terminator fits, and the join still goes ahead with the shortened key.
    EXPECT_EQ(0, kora_zigbee_lc_dev_join_by_model("d", std::string(70, 'm').c_str(), "x"));
    EXPECT_EQ(std::string(63, 'm'), key);

    // Configuration: the first step, then 11, 10, 12; 0 only when the first gave 0 and 12 exists.
    struct Case {
        int first;
        bool with_c;
        int ret;
        std::vector<std::string> order;
    } cases[] = {
        {0, true, 0, {"6", "11", "10", "12"}},
        {-3, true, -1, {"6", "11", "10", "12"}},
        {0, false, -1, {"6", "11", "10"}},
    };
    static int first_ret = 0;
    l->dev_config = [](void *) {
        note("6");
        return first_ret;
    };
    // Step a notes 10 and step b notes 11, so the expected order means that b runs before a.
    l->config_step_a = [](void *) {
        note("10");
        return 0;
    };
    l->config_step_b = [](void *) {
        note("11");
        return 0;
    };
    // The second row shows that a failed first step does not stop the others, and that its -3 is
    // turned into -1. The third shows that a missing last step alone also gives -1.
    for (const Case &c : cases) {
        first_ret = c.first;
        int (*step_c)(void *) = [](void *) {
            note("12");
            return 0;
        };
        l->config_step_c = c.with_c ? step_c : nullptr;
        events();
        int dev = 0;
        EXPECT_EQ(c.ret, kora_zigbee_lc_dev_config(&dev));
        EXPECT_EQ(c.order, events());
    }
    *l = {};
}

TEST(ZigbeeApi, ListHelpersUnlinkAndPush)
{
    kora_z3_list_node a{}, b{}, c{}, stray{};
    kora_z3_list_node *head = nullptr;
    // Each push puts the node at the head, so the list reads in the reverse of the push order.
    kora_z3_list_push(&head, &c);
    kora_z3_list_push(&head, &b);
    kora_z3_list_push(&head, &a); // a b c
    // Walks the real links; a node that is none of the three prints as a question mark, so a stray
    // one linked in by mistake would show.
    auto order = [&] {
        std::string s;
        for (kora_z3_list_node *n = head; n; n = n->next)
            s += n == &a ? 'a' : n == &b ? 'b' : n == &c ? 'c' : '?';
        return s;
    };
    EXPECT_EQ("abc", order());
    // The stray node points into the list without being a member. Removal has to find a node by
    // its address; relinking from its next pointer alone would drop a and b.
    stray.next = &c;
    kora_z3_list_remove(&head, &stray); // not in the list: nothing changes
    EXPECT_EQ("abc", order());
    EXPECT_EQ(&c, stray.next);
    // Covers the positions in turn: b from the middle, a from the head, then c as the only node.
    // The removed node's own next pointer is cleared as well.
    kora_z3_list_remove(&head, &b);
    EXPECT_EQ("ac", order());
    EXPECT_EQ(nullptr, b.next);
    kora_z3_list_remove(&head, &a);
    EXPECT_EQ("c", order());
    kora_z3_list_remove(&head, &c);
    EXPECT_EQ(nullptr, head);
    // Removing from an empty list, or with no list at all, has to return quietly.
    kora_z3_list_remove(&head, &c);
    kora_z3_list_remove(nullptr, &c);
}

} // namespace

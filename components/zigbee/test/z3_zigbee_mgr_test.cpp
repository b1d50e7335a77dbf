// The Zigbee service manager against the Python fake host: the start in thread mode with its
// handshake, the type-3 callback set, the gateway reset event, the cloud's channel request (its
// answers as logged before the publish), the sub-device reboot request and the stored channel.
#include "kora_z3_force_param.h"
#include "rcd_db.h"
#include "z3_core_fixture.h"

#include "fault_replace.h"
#include "kora_gw_base_event.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_upgrade.h"
#include "kora_zigbee_mgr.h"
#include "subdev_sdk_api.h"
#include "kora_gw_host.h"

// The host's upward table as the host holds it.
const KORA_GW_HOST_CORE_HOOKS_S *kora_gw_host_core_hooks(void);

namespace {

using namespace zcf;

std::atomic<int> g_host_runs{0};
int fake_host_main(const zb_host_cfg *cfg)
{
    if (cfg && cfg->thread_mode && cfg->zg_errno && cfg->reserved1 == 0)
        g_host_runs++;
    return 0;
}

// The channel the host reports after a formation request; the pause of the channel poll returns
// once the report has come (bounded).
void channel_pause(uint32_t ms)
{
    static uint16_t last = 0;
    hook(ms);
    if (ms == 1000 && kora_z3_get_status() == 2)
        wait_until([] { return kora_z3_get_radio_channel() != last; }, 300);
    last = kora_z3_get_radio_channel();
}

class ZigbeeMgr : public CoreFixture {
protected:
    // "mqc rept buf:" texts logged since the capture began; a request's handler called with a text.
    static std::vector<std::string> answers(sdt::LogCapture &log) { return sdt::posted_answers(log); }
    static int call(int (*cb)(cJSON *), const std::string &json) { return sdt::call_json(cb, json); }
    std::vector<std::string> zcl_frames()
    {
        std::vector<std::vector<uint8_t>> all;
        received(&all, 300);
        std::vector<std::string> out;
        for (auto &d : all) {
            if (d[0] != HOST_MSG_ZCL_SEND)
                continue;
            z3_zcl_msg m;
            memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
            char h[64];
            snprintf(h, sizeof h, "0x%04x/%02x ep=%u%s ", m.cluster_id, m.cmd_id, m.dst_endpoint,
                     m.broadcast || m.addr_mode == 2 ? " bcast" : "");
            out.push_back(h + zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + m.data_len)));
        }
        return out;
    }
};

TEST_F(ZigbeeMgr, HostRecordFromTheConfiguration)
{
    zb_host_cfg c;
    memset(&c, 0xAB, sizeof c);
    std::string longname(80, 'x');
    ASSERT_EQ(0, kora_zigbee_srv_create_host_cfg(&c, longname.c_str(), 1, 0));
    EXPECT_EQ(std::string(63, 'x'), c.dev_name);
    EXPECT_STREQ("/data/", c.storage_dir);
    EXPECT_STREQ("/data/backup/", c.backup_dir);
    EXPECT_EQ(1, c.cts);
    EXPECT_EQ(0, c.thread_mode);
    EXPECT_EQ(0u, c.reserved1);
    EXPECT_EQ(nullptr, c.zg_errno);
    EXPECT_EQ(0, c.dev_txt_sta);
    EXPECT_EQ(0, kora_zigbee_srv_create_host_cfg(nullptr, "x", 1, 1));
    EXPECT_EQ(-2, kora_zigbee_srv_init(nullptr, nullptr));
}

// One test: the service starts once per process.
TEST_F(ZigbeeMgr, ThreadModeStartHandshakeAndCallbacks)
{
    kora_zigbee_srv_set_host_main_for_test(fake_host_main);
    zb_host_cfg c;
    kora_zigbee_srv_create_host_cfg(&c, "/dev/ttyS1", 0, 1);

    // Process mode without the child forked beforehand: refused, nothing forked.
    zb_host_cfg pc;
    kora_zigbee_srv_create_host_cfg(&pc, "/dev/ttyS1", 0, 0);
    EXPECT_EQ(-1, kora_zigbee_srv_init(&pc, nullptr));
    EXPECT_EQ(0, g_host_runs.load());

    // A host that never answers: the handler hears 2, nothing after the registration happens.
    kora_z3_set_status(0);
    uintptr_t tid = 0;
    EXPECT_EQ(-5, kora_zigbee_srv_init(&c, &tid));
    EXPECT_NE(0u, tid);
    // The interview's table is in the host before the host runs.
    EXPECT_NE(nullptr, kora_gw_host_core_hooks()->join_new_device);
    EXPECT_NE(nullptr, kora_gw_host_core_hooks()->join_supervisor);
    {
        std::lock_guard<std::mutex> g(g_err_mu);
        EXPECT_EQ(std::vector<int>{ZG_ERRNO_HOST_CONNECT_FAIL}, g_errnos);
    }
    EXPECT_TRUE(wait_until([] { return g_host_runs.load() == 1; }, 2000));
    // Reset and upgrade notices before the service runs are kept, the last of each kind.
    sdt::LogCapture early;
    int reset = 2;
    wd_common_write(Z3_APP_CHANNEL_KEY, (const uint8_t *)"\x0f\0\0\0", 4);
    gw_event_publish(GW_EVT_RESET_STAT, &reset);
    reset = 1;
    gw_event_publish(GW_EVT_RESET_STAT, &reset);
    int ch = 0;
    EXPECT_EQ(0, kora_zigbee_read_zig_channel(&ch)) << "not before the service runs";
    ug_info fw = {};
    fw.tp = Z3_UG_TP_NCP;
    snprintf(fw.sw_ver, sizeof fw.sw_ver, "1.0.12");
    gw_event_publish(GW_EVT_CTL_UPGRADE, &fw);
    EXPECT_FALSE(early.has("gw will upgrade"));

    // The host answers the second check.
    ASSERT_TRUE(host->command("answer 6 " + msg_hex(HOST_MSG_NCP_VER, {'1', '.', '0', '.', '1', '2', 0}) + " 1"));
    g_answer_wait_ms = 1000;
    kora_z3_set_status(0);
    host->drain();
    tid = 0;
    EXPECT_EQ(0, kora_zigbee_srv_init(&c, &tid));
    EXPECT_NE(0u, tid);
    // The kept notices reach the running service: the reset of type 1 deletes the channel, the
    // coordinator's upgrade finds its version there already.
    EXPECT_NE(0, kora_zigbee_read_zig_channel(&ch));
    EXPECT_TRUE(early.has("reset notice 1 kept before the start handed over")) << early.all();
    EXPECT_FALSE(early.has("reset notice 2 kept before the start handed over"));
    EXPECT_TRUE(early.has("Don't support update, because ver is same.ver:1.0.12.")) << early.all();
    ASSERT_TRUE(host->command("answer 6 -"));
    EXPECT_TRUE(wait_until([] { return g_host_runs.load() == 2; }, 2000));
    const gw_protocol_dev_cbs *cbs = kora_gw_protocol_mgr_find(GW_DEV_TP_ZIGBEE);
    ASSERT_NE(nullptr, cbs);
    EXPECT_NE(nullptr, cbs->dp_query);
    EXPECT_EQ(nullptr, cbs->slot12);
    EXPECT_STREQ("/dev/ttyS1", kora_zigbee_srv_get_host_cfg()->dev_name);
    // A later start keeps only the record.
    EXPECT_EQ(0, kora_zigbee_srv_init(&c, nullptr));
    EXPECT_EQ(2, g_host_runs.load());

    // The NCP MAC callbacks of fault replacement: without a pending set the MAC at once, without
    // asking the host; a set goes to the host and makes the next get ask for the network.
    FAULT_REPLACE_NCP_MAC_GET_CB mac_get = nullptr;
    FAULT_REPLACE_NCP_MAC_SET_CB mac_set = nullptr;
    fault_replace_ncp_mac_cbs_get(&mac_get, &mac_set);
    ASSERT_NE(nullptr, mac_get);
    ASSERT_NE(nullptr, mac_set);
    char want[17];
    kora_z3_core_get_address(want);
    host->drain();
    char *mac = nullptr;
    mac_get(&mac);
    ASSERT_NE(nullptr, mac);
    EXPECT_STREQ(want, mac);
    EXPECT_TRUE(received(nullptr, 200).empty());
    mac_set("00124b00aaaabbbb");
    mac_get(&mac);
    std::vector<uint32_t> asked = received();
    ASSERT_EQ(2u, asked.size());
    EXPECT_EQ((uint32_t)HOST_MSG_NETWORK_INFO_REQ, asked[1]);
    EXPECT_STREQ(want, mac); // the host did not take it: the coordinator's MAC as it is

    // Scene action 2 runs the scene: Recall Scene to every device; other actions out of range.
    host->drain();
    EXPECT_EQ(0, cbs->scene_action(2, "FFFFFFFFFFFFFFFF", "1", "2"));
    std::vector<std::string> f = zcl_frames();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ(0u, f[0].find("0x0005/05 ep=255 bcast ")) << f[0];
    EXPECT_EQ(-2, cbs->scene_action(3, "00124b00e0000001", "1", "2"));
    EXPECT_EQ(-2, cbs->group_action(2, "00124b00e0000001", "1"));

    // "stat.reset" 4: every device deleted with the 1 ms pause, the network reset, the channel
    // deleted; devices still listed: no new network.
    const char *ids[] = {"00124b00e0000001", "00124b00e0000002"};
    for (const char *id : ids)
        ASSERT_TRUE(fx::subdev_add_local(3, id));
    host->drain();
    int tp = 4;
    EXPECT_EQ(0, gw_event_publish(GW_EVT_RESET_STAT, &tp));
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint32_t> got = received(&all, 500);
    std::vector<uint32_t> dels;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] == HOST_MSG_DEV_DEL) {
            dels.push_back(got[i]);
            uint32_t delay = all[i][HOST_MSG_LEN - 4] | all[i][HOST_MSG_LEN - 3] << 8;
            EXPECT_EQ(1u, delay);
        }
    EXPECT_EQ(2u, dels.size());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ((uint32_t)HOST_MSG_RESET_FACTORY, got.back());
    EXPECT_NE(0, kora_zigbee_read_zig_channel(&ch));
    for (const char *id : ids)
        subdev_core_del_node(id);
    // Type 2: nothing; type 1: only the channel.
    wd_common_write(Z3_APP_CHANNEL_KEY, (const uint8_t *)"\x0f\0\0\0", 4);
    host->drain();
    tp = 2;
    gw_event_publish(GW_EVT_RESET_STAT, &tp);
    EXPECT_EQ(0, kora_zigbee_read_zig_channel(&ch));
    tp = 1;
    gw_event_publish(GW_EVT_RESET_STAT, &tp);
    EXPECT_NE(0, kora_zigbee_read_zig_channel(&ch));
    EXPECT_TRUE(received(nullptr, 200).empty());
    kora_zigbee_srv_set_host_main_for_test(nullptr);
}

TEST_F(ZigbeeMgr, SetChannelRequestAnswers)
{
    kora_z3_msg_set_pause_for_test(channel_pause);
    kora_z3_set_status(2);
    kora_z3_set_radio_channel(11);
    auto req = [](const std::string &ch) {
        return "{\"reqType\":\"set_zig_channel\",\"tId\":\"t7\",\"channel\":" + ch + "}";
    };
    auto ans = [](int ch, int code) {
        return "{\"reqType\":\"set_zig_channel\",\"tId\":\"t7\",\"channel\":" + std::to_string(ch) +
               ",\"retCode\":" + std::to_string(code) + "}";
    };
    {
        sdt::LogCapture log;
        EXPECT_EQ(0, call(__mqc_set_zig_channel_req_cb, req("27")));
        EXPECT_EQ(0, call(__mqc_set_zig_channel_req_cb, req("10")));
        EXPECT_EQ(-8, call(__mqc_set_zig_channel_req_cb, req("\"15\"")));
        EXPECT_EQ(-8, call(__mqc_set_zig_channel_req_cb, "{\"reqType\":\"other\",\"tId\":\"t7\",\"channel\":15}"));
        EXPECT_EQ(-8, call(__mqc_set_zig_channel_req_cb, "[1]"));
        EXPECT_EQ((std::vector<std::string>{ans(27, 3), ans(10, 3)}), answers(log));
    }
    // One device created but not bound: refused.
    ASSERT_TRUE(fx::subdev_add_local(3, "00124b00e0000009"));
    {
        sdt::LogCapture log;
        host->drain();
        EXPECT_EQ(0, call(__mqc_set_zig_channel_req_cb, req("15")));
        EXPECT_EQ((std::vector<std::string>{ans(15, 1)}), answers(log));
        EXPECT_TRUE(received(nullptr, 200).empty());
    }
    subdev_core_del_node("00124b00e0000009");
    // The host forms the network on 15 and reports it: answered 0, the channel stored.
    ASSERT_TRUE(host->command("answer 1 " + msg_hex(HOST_MSG_RADIO_CHANNEL, {15})));
    {
        sdt::LogCapture log;
        host->drain();
        EXPECT_EQ(0, call(__mqc_set_zig_channel_req_cb, req("15")));
        EXPECT_EQ((std::vector<std::string>{ans(15, 0)}), answers(log));
        std::vector<std::vector<uint8_t>> all;
        EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_CREATE_NETWORK}, received(&all));
        ASSERT_EQ(1u, all.size());
        int ch = 0;
        EXPECT_EQ(0, kora_zigbee_read_zig_channel(&ch));
        EXPECT_EQ(15, ch);
    }
    ASSERT_TRUE(host->command("answer 1 -"));
    // A host that never reaches 20: answered 2 after six polls, the stored channel kept.
    {
        sdt::LogCapture log;
        take_pauses();
        EXPECT_EQ(0, call(__mqc_set_zig_channel_req_cb, req("20")));
        EXPECT_EQ((std::vector<std::string>{ans(20, 2)}), answers(log));
        std::vector<uint32_t> p = take_pauses();
        EXPECT_EQ(6, std::count(p.begin(), p.end(), 1000u));
        int ch = 0;
        EXPECT_EQ(0, kora_zigbee_read_zig_channel(&ch));
        EXPECT_EQ(15, ch);
    }
    kora_z3_msg_set_pause_for_test(hook);
}

TEST_F(ZigbeeMgr, StoredChannel)
{
    struct Case {
        std::vector<uint8_t> stored;
        int rc;
        int ch;
    } cases[] = {
        {{26, 0, 0, 0}, 0, 26}, {{11, 0, 0, 0}, 0, 11}, {{27, 0, 0, 0}, -1, 0},
        {{10, 0, 0, 0}, -1, 0}, {{15, 0, 0, 0, 0}, -1, 0},
    };
    for (const Case &c : cases) {
        wd_common_write(Z3_APP_CHANNEL_KEY, c.stored.data(), (uint32_t)c.stored.size());
        int ch = 0;
        EXPECT_EQ(c.rc, kora_zigbee_read_zig_channel(&ch)) << (int)c.stored[0];
        EXPECT_EQ(c.ch, ch);
    }
    EXPECT_EQ(0, kora_zigbee_delete_zig_channel());
    int ch = 0;
    EXPECT_NE(0, kora_zigbee_read_zig_channel(&ch));
    EXPECT_EQ(-2, kora_zigbee_read_zig_channel(nullptr));
    // Type 4 without a stored channel: nothing else.
    host->drain();
    EXPECT_NE(0, __zigbee_app_channel_reset());
    EXPECT_TRUE(received(nullptr, 200).empty());
    // With one and no device: a network on a channel the host picks.
    kora_zigbee_write_zig_channel(20);
    EXPECT_EQ(0, __zigbee_app_channel_reset());
    std::vector<std::vector<uint8_t>> all;
    EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_CREATE_NETWORK}, received(&all));
    EXPECT_NE(0, kora_zigbee_read_zig_channel(&ch));
}

TEST_F(ZigbeeMgr, SubdevRebootRequest)
{
    auto req = [](const std::string &zb) { return "{\"data\":{\"zigbee\":" + zb + "}}"; };
    std::string eight;
    for (int i = 1; i <= 8; i++)
        eight += std::string(i > 1 ? "," : "") + "\"00124b00e000000" + std::to_string(i) + "\"";
    struct Case {
        const char *name;
        std::string json;
        int rc;
        std::vector<std::string> frames;
    } cases[] = {
        {"nine refused", req("{\"num\":9,\"mac\":[]}"), -1, {}},
        {"an empty entry: nothing sent", req("{\"num\":1,\"mac\":[\"\"]}"), -2, {}},
        {"short and non-hex entries skipped", req("{\"num\":3,\"mac\":[\"FFFF\",\"00124b00e000000g\",\"00124b00e0000001\"]}"),
         0, {"0x0000/e2 ep=255 bcast 00124b00e0000001"}},
        {"eight: one frame of 64 bytes", req("{\"num\":8,\"mac\":[" + eight + "]}"), 0,
         {"0x0000/e2 ep=255 bcast 00124b00e000000100124b00e000000200124b00e000000300124b00e0000004"
          "00124b00e000000500124b00e000000600124b00e000000700124b00e0000008"}},
        {"all devices", req("{\"num\":2,\"mac\":[\"00124b00e0000001\",\"FFFFFFFFFFFFFFFF\"]}"), 0,
         {"0x0000/e2 ep=255 bcast ffffffffffffffff"}},
        {"fewer entries than num", req("{\"num\":4,\"mac\":[\"00124b00e0000002\"]}"), 0,
         {"0x0000/e2 ep=255 bcast 00124b00e0000002"}},
        {"no zigbee object", "{\"data\":{}}", 0, {}},
        {"num not a number", req("{\"num\":\"1\",\"mac\":[]}"), -8, {}},
        {"mac not an array", req("{\"num\":1,\"mac\":\"x\"}"), -8, {}},
    };
    for (const Case &c : cases) {
        host->drain();
        EXPECT_EQ(c.rc, call(__mqc_obj_handle_subdev_reboot_req, c.json)) << c.name;
        EXPECT_EQ(c.frames, zcl_frames()) << c.name;
    }
}

TEST_F(ZigbeeMgr, RadioParameterRequest)
{
    host->drain();
    EXPECT_EQ(-8, call(__mqc_zigbee_param_set_cb, "3"));
    EXPECT_EQ(0, call(__mqc_zigbee_param_set_cb, "{\"data\":{\"cca_level\":3}}"));
    std::vector<std::vector<uint8_t>> all;
    EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_SET_NCP_CCA}, received(&all));
    EXPECT_EQ(3, all[0][4]);
    // "channel_force" alone changes nothing.
    EXPECT_EQ(0, call(__mqc_zigbee_param_set_cb, "{\"data\":{\"channel_force\":15}}"));
    EXPECT_TRUE(received(nullptr, 200).empty());
    for (const char *bad : {"{\"data\":{\"channel_force\":15,\"channel_flash_set\":1}}",
                            "{\"data\":{\"channel_force\":27,\"channel_flash_set\":0}}",
                            "{\"data\":{\"channel_force\":271,\"channel_flash_set\":0}}", // not 15 by wrapping
                            "{\"data\":{\"tx_power\":266}}"}) {
        EXPECT_EQ(-1, call(__mqc_zigbee_param_set_cb, bad)) << bad;
        EXPECT_TRUE(received(nullptr, 200).empty()) << bad;
    }

    // A forced power is sent to the host and kept for the next start.
    ASSERT_EQ(0, rcd_db_init("/data"));
    kora_z3_force_param_reset_for_test();
    ASSERT_EQ(0, kora_zigbee_force_param_init());
    EXPECT_EQ(0, call(__mqc_zigbee_param_set_cb, "{\"data\":{\"tx_power\":-5}}"));
    all.clear();
    EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_SET_FORCE_RADIO_POWER}, received(&all)) << "a negative power is sent";
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(0xFB, all[0][4]);
    kora_z3_force_param_reset_for_test(); // a restart
    ASSERT_EQ(0, kora_zigbee_force_param_init());
    EXPECT_EQ(-5, kora_z3_force_tx_power_get());
    rcd_entry_kv_delete(Z3_FORCE_PARAM_TABLE, Z3_FORCE_PARAM_TX_POWER);
    kora_z3_force_param_reset_for_test();
}

} // namespace

// The engineering mode's "3.3" data form of LAN commands and reports, and its channel request.
#include "gw_engineer_lan.h"
#include "gw_engineer.h"
#include "gw_netcfg_upper.h"

#include "app_agent_engr.h"
#include "gw_cntl.h"
#include "lpv33_frame.h"
#include "uni_time.h"
#include "pal_system.h"
#include "kora_svc_lan.h"
#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "base_event.h"
#include "test_fixtures.h"
#include "gw_engineer_files.h"
#include "gw_engr_app.h"
#include "lan_cluster_upper_cbs.h"
#include "lan_engr_cbs.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// Exercises the engineering side of the LAN: frames built and parsed under the local key, the
// channel request, the switch of LAN control to the agent, and the reports and upgrade slots.
// local_key changes a copy of the activation record and stores it back, which is how the frame
// calls get a key they do not take as an argument. Key, callback tables and agent are shared by
// the whole process, so a test that fills a table empties it at its end. The frames have a 15-byte
// head followed by AES-ECB blocks.
void local_key(const char *k)
{
    GW_ACTV_IF_S ai = *kora_iot_get_gw_actv();
    strcpy(ai.lckey, k);
    set_gw_actv_if(&ai);
}

TEST(EngineeringLan, DataFormRoundTripsUnderTheLocalKey)
{
    local_key("0123456789abcdef");
    uint8_t *f = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, com_protocol_engr_pack(0, "{\"dps\":{\"1\":true}}", 0, 5, &f, &n));
    // Stops the test on a short frame; n is unsigned, so n - 15 below would otherwise wrap to a
    // huge number.
    ASSERT_GT(n, 15u);
    EXPECT_EQ(0, memcmp(f, "3.3", 3));
    EXPECT_EQ(0u, (n - 15) % 16); // ECB ciphertext behind the 15-byte head
    char *text = nullptr;
    ASSERT_EQ(0, com_protocol_engr_unpack(0, f, n, &text));
    EXPECT_NE(nullptr, strstr(text, "\"dps\":{\"1\":true}"));
    pal_free(text);
    // Under another key the text does not come back.
    local_key("fedcba9876543210");
    text = nullptr;
    int r = com_protocol_engr_unpack(0, f, n, &text);
    // ECB carries no authentication, so a wrong key shows up as bad padding or as garbage text,
    // and either is accepted. The test of r comes first so that strstr is not handed the null text
    // of a refused frame.
    EXPECT_TRUE(r != 0 || !strstr(text, "\"dps\""));
    pal_free(text);
    pal_free(f);
}

TEST(EngineeringLan, RefusalsAndTheChannelRequest)
{
    uint8_t *f = nullptr;
    uint32_t n = 0;
    char *text = nullptr;
    EXPECT_EQ(-1, com_protocol_engr_pack(1, "{}", 0, 5, &f, &n));
    EXPECT_EQ(-2, com_protocol_engr_pack(0, nullptr, 0, 5, &f, &n));
    // 14 bytes are one short of the head.
    EXPECT_EQ(-2, com_protocol_engr_unpack(0, (const uint8_t *)"3.3012345678901", 14, &text));
    // 19 bytes leave 4 behind the head, which is no whole block, yet the answer is -1 and not -2:
    // the source is looked at before the length.
    EXPECT_EQ(-1, com_protocol_engr_unpack(1, (const uint8_t *)"3.30123456789012345", 19, &text));
    EXPECT_EQ(-2, engr_zigbee_channel_set("not json", 8));
    // The channel has to be a JSON number; a string is refused. The length passed leaves out the
    // terminating zero.
    EXPECT_EQ(-2, engr_zigbee_channel_set("{\"channel\":\"x\"}", 15));
    EXPECT_EQ(0, engr_zigbee_channel_set("{\"channel\":15}", 14)); // no callback: nothing to do
    int ch = -1;
    EXPECT_EQ(0, engr_zigbee_channel_get(&ch));
    // A failing channel callback's code comes back; the value is handed over as an integer.
    static int seen = 0;
    GW_ENGR_CBS_S cbs = {};
    // Lambdas without captures convert to plain function pointers, so the value they share has to
    // be static.
    cbs.zig_set_channel = [](int c) { seen = c; return c == 26 ? -5 : 0; };
    cbs.zig_get_channel = [](int *c) { *c = seen; return 0; };
    ASSERT_EQ(0, gw_engr_init_cbs(&cbs));
    EXPECT_EQ(-5, engr_zigbee_channel_set("{\"channel\":26}", 14));
    EXPECT_EQ(0, engr_zigbee_channel_set("{\"channel\":20}", 14));
    EXPECT_EQ(0, engr_zigbee_channel_get(&ch));
    // The refused 26 was also written to seen, and the accepted 20 has replaced it.
    EXPECT_EQ(20, ch);
    GW_ENGR_CBS_S none = {};
    gw_engr_init_cbs(&none);
    EXPECT_EQ(-2, kora_wifi_user_ap_set(nullptr, "pw"));
    EXPECT_EQ(-2, kora_wifi_user_ap_set("", "pw"));
}

TEST(EngineeringLan, LanStepDoesNothingOutsideEngineeringMode)
{
    EXPECT_EQ(0, gw_engineer_pre_proc());
    EXPECT_EQ(0, engr_lan_socket_num_get()); // no agent started
    // The null callback is not the reason for -1: a valid one gets the same answer in the next
    // test while no agent runs.
    EXPECT_EQ(-1, engr_lan_pro_cntl_register_cb(34, nullptr));
}

// The early init hands the LAN port over to the engineering agent in engineering mode only.
TEST(EngineeringLan, EarlyInitSwitchesTheLanControlToTheAgent)
{
    fx::TempRoot root;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    mkdir(root.at("/data").c_str(), 0755);
    ASSERT_EQ(0, kvs_init("/data/", key, 16));
    uni_time_init();
    ASSERT_EQ(0, qx_event_init());
    ENGR_LAN_EXT_CB ext = [](const char *, const char **) { return 0; };
    gw_netcfg_upper_svc up = {};
    up.engr_subdev_cbs_init = [](NETCFG_PRODUCT_LOOKUP) { return 0; };
    gw_netcfg_upper_svc_set(&up);

    // Normal mode runs first, to show that the same early step starts no agent there.
    ASSERT_EQ(0, gw_engineer_svc_normal_init("pid", 0));
    ASSERT_EQ(0, gw_engineer_init_pre());
    EXPECT_EQ(-1, engr_lan_pro_cntl_register_cb(100, ext)); // no agent in normal mode

    // A description of an older firmware: engineering mode brings its versions to its own.
    GW_DESC_IF_S di = {};
    // Each version stored here is older than the one expected back: "2.2" becomes "2.3", "3.3"
    // becomes "3.5" and "1.0.4" becomes "1.0.5". bv and cdv are left empty and have to be filled
    // in.
    snprintf(di.pv, sizeof di.pv, "2.2");
    snprintf(di.lpv, sizeof di.lpv, "3.3");
    snprintf(di.cadv, sizeof di.cadv, "1.0.4");
    di.attr_num = 1;
    snprintf(di.attr[0].ver, sizeof di.attr[0].ver, "0.9");
    ASSERT_EQ(0, wd_gw_desc_if_write(&di));
    // The running description is global, so it is saved here and put back after the checks. It is
    // the source of swv and of the attribute version, which is why the stored "0.9" must come out
    // as "2.0".
    GW_DESC_IF_S run = get_gw_cntl()->gw_if;
    snprintf(get_gw_cntl()->gw_if.swv, sizeof run.swv, "1.2.3");
    snprintf(get_gw_cntl()->gw_if.attr[0].ver, sizeof run.attr[0].ver, "2.0");

    ASSERT_EQ(0, gw_engineer_svc_init());
    ASSERT_EQ(0, gw_engineer_init_pre());
    EXPECT_EQ(-1, kora_svc_lan_disable()); // already switched off
    GW_DESC_IF_S got = {};
    ASSERT_EQ(0, wd_gw_desc_if_read(&got));
    EXPECT_STREQ("2.3", got.pv);
    EXPECT_STREQ("40.00", got.bv);
    EXPECT_STREQ("3.5", got.lpv);
    EXPECT_STREQ("1.2.3", got.swv);
    EXPECT_STREQ("1.0.5", got.cadv);
    EXPECT_STREQ("1.0.0", got.cdv);
    EXPECT_STREQ("2.0", got.attr[0].ver);
    get_gw_cntl()->gw_if = run;
    // The agent's group, scene and linkage slots and the cluster's linkage slot are filled; the
    // cluster's two extension commands hold two of the agent's five slots.
    lan_engr_cbs cb = lan_engr_cbs_get();
    EXPECT_NE(nullptr, cb.group_post);
    EXPECT_NE(nullptr, cb.scene_post);
    ASSERT_NE(nullptr, cb.linkage_sync_check);
    ASSERT_NE(nullptr, lan_cluster_upper_cbs_get().linkage_sync_check);
    cJSON *bad = cJSON_Parse("{\"totalCount\":\"3\"}");
    const char *e = nullptr;
    // Called through the slot, so the refusal text proves that the linkage list check is what was
    // registered there.
    EXPECT_EQ(-9, cb.linkage_sync_check(0, bad, &e));
    EXPECT_STREQ("do not have totalCount", e);
    cJSON_Delete(bad);
    // Five slots less the two held by the cluster leave three: 100, 101 and 102 fit, and 103 is
    // turned away with -24.
    EXPECT_EQ(0, engr_lan_pro_cntl_register_cb(100, ext));
    EXPECT_EQ(0, engr_lan_pro_cntl_register_cb(101, ext));
    EXPECT_EQ(0, engr_lan_pro_cntl_register_cb(102, ext));
    EXPECT_EQ(-24, engr_lan_pro_cntl_register_cb(103, ext));
    // Cleared so that the text left by the linkage check cannot pass for the answer of the next
    // call.
    e = nullptr;
    EXPECT_EQ(-4, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_join\",\"data\":{}}", &e));
    EXPECT_STREQ("reqType is not support", e);
    EXPECT_EQ(0, gw_engineer_init_pre()); // a second start keeps the one agent
    // The agent is stopped before the slot tables are emptied, and the mode goes back to normal
    // while the upper services are still set, so later tests start without an agent.
    EXPECT_EQ(0, engr_lan_pro_cntl_uninit());
    lan_engr_cbs_register(nullptr);
    lan_cluster_upper_cbs_register(nullptr);
    gw_engineer_svc_normal_init("pid", 0);
    gw_netcfg_upper_svc_set(nullptr);
    ws_db_uninit();
}

// The cluster's nodes reach the tools as one frame-64 report.
TEST(EngineeringLan, NodeReportListsTheClustersNodes)
{
    static std::string sent;
    gw_engr_app_set_clients_sender([](uint32_t frame, const char *t, uint32_t n) {
        // The text is taken by its length, without relying on a terminating zero.
        sent = std::to_string(frame) + " " + std::string(t, n);
        return 0;
    });
    // The third id contains a quote, which would break the JSON string around it. It is left out
    // of the list and of the count, so three ids give "num":2.
    const char ids[3][26] = {"gwa", "gwb", "gw\"c"};
    engr_lan_gw_node_report(ids, 3);
    EXPECT_EQ("64 {\"reqType\":\"eng_lan_gw_node\",\"data\":{\"num\":2,\"slaver_node\":[\"gwa\",\"gwb\"]}}", sent);
    // No nodes still make a report, with an empty list, so the tools learn that the cluster is
    // empty.
    engr_lan_gw_node_report(nullptr, 0);
    EXPECT_EQ("64 {\"reqType\":\"eng_lan_gw_node\",\"data\":{\"num\":0,\"slaver_node\":[]}}", sent);
    gw_engr_app_set_clients_sender(nullptr);
}

// The installer's linkage list check: the refusals name what is missing.
TEST(EngineeringLan, LinkageListCheckRefusals)
{
    // The checks run in order: totalCount must be present and a number before the modification
    // time is asked for. The last row shows that a gmtModified given as a string does not count.
    struct Case {
        const char *json;
        int want;
        const char *err;
    } cases[] = {
        {"{}", -9, "do not have totalCount"},
        {"{\"totalCount\":\"2\"}", -9, "do not have totalCount"},
        {"{\"totalCount\":2}", -9, "do not have lastGmtModified"},
        {"{\"totalCount\":2,\"gmtModified\":\"7\"}", -9, "do not have lastGmtModified"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        cJSON *t = cJSON_Parse(c.json);
        // A start value that matches no expected text, so a refusal that sets no error is noticed.
        const char *e = "untouched";
        EXPECT_EQ(c.want, engr_linkage_sync_check(0, t, &e));
        EXPECT_STREQ(c.err, e);
        cJSON_Delete(t);
    }
    // The error pointer may be null; the refusal code comes back all the same.
    EXPECT_EQ(-9, engr_linkage_sync_check(0, nullptr, nullptr));
}

// Vectors made with python3-cryptography (AES-128-ECB, PKCS#7) under the key "0123456789abcdef".
const uint8_t kDpsCipher[48] = {
    0xc2, 0x7e, 0xe0, 0x3f, 0x8b, 0xe4, 0x81, 0xe6, 0x33, 0x20, 0xde, 0x7d, 0xc6, 0xeb, 0x42, 0x96,
    0x63, 0xb2, 0x4a, 0x59, 0xee, 0x09, 0x9b, 0xd2, 0xf7, 0xb3, 0x56, 0x26, 0xf9, 0x03, 0x4f, 0x79,
    0x03, 0x00, 0x0a, 0xeb, 0x4f, 0xf5, 0x1d, 0x29, 0x18, 0x8f, 0x82, 0xe4, 0xa1, 0x62, 0xa1, 0xf6};
// {"a":1}xyz, padded
const uint8_t kTailCipher[16] = {0x04, 0xb2, 0xe0, 0x71, 0x1a, 0xc5, 0x2a, 0xf7,
                                 0x2c, 0x70, 0xdc, 0xf7, 0x3e, 0x5f, 0xad, 0x8b};
// {"a":1} and nine zero bytes: no valid padding
const uint8_t kBadPadCipher[16] = {0x4b, 0x89, 0xdc, 0x17, 0x52, 0x77, 0x6e, 0x52,
                                   0x4e, 0xe9, 0x7e, 0x41, 0x65, 0x0c, 0x37, 0xc2};

// A clock that stands still, so the time set to 1700000000 cannot reach the next second before the
// frame is built.
uint64_t frozen_ms() { return 5000; }

std::string frame_of(const uint8_t *cipher, size_t n)
{
    // The length is given because the head holds zero bytes, at which a plain C string would end
    // after "3.3".
    std::string f("3.3\0\0\0\0\0\0\0\x07\0\0\0\x01", 15);
    f.append((const char *)cipher, n);
    return f;
}

TEST(Lpv33Frame, BuildMatchesTheReferenceVector)
{
    local_key("0123456789abcdef");
    uni_time_set_ms_clock(frozen_ms);
    uni_time_set(1700000000, UNI_TIME_SRC_SYNC);
    uint8_t *f = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, lpv33_frame_serialize(0, "{\"dps\":{\"1\":true}}", 5, 7, &f, &n));
    // The real clock returns before the asserts below, which can leave the test early.
    uni_time_set_ms_clock(nullptr);
    // The text with its time member has 33 bytes; PKCS#7 adds 15 to reach 48, three blocks behind
    // the 15-byte head.
    ASSERT_EQ(15u + 48u, n);
    // The 7 passed to the call appears as byte 10 of the head.
    const uint8_t head[15] = {0x33, 0x2E, 0x33, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(f, head, 15));
    EXPECT_EQ(0, memcmp(f + 15, kDpsCipher, 48));
    pal_free(f);
}

TEST(Lpv33Frame, ParseTable)
{
    local_key("0123456789abcdef");
    // frame is a std::string because it has to carry zero bytes. A frame shorter than its head, a
    // head with no blocks and a broken block (47 bytes) are all -2; padding can be judged only
    // after decryption and has its own code, -5.
    struct Case {
        const char *name;
        std::string frame;
        uint8_t src;
        int want;
        const char *text;
    } cases[] = {
        {"reference", frame_of(kDpsCipher, 48), 0, 0, "{\"dps\":{\"1\":true},\"t\":1700000000}"},
        {"bytes after the brace dropped", frame_of(kTailCipher, 16), 0, 0, "{\"a\":1}"},
        {"14 bytes", std::string("3.3\0\0\0\0\0\0\0\x07\0\0\0", 14), 0, -2, nullptr},
        {"header only", frame_of(nullptr, 0), 0, -2, nullptr},
        {"not whole blocks", frame_of(kDpsCipher, 47), 0, -2, nullptr},
        {"bad padding", frame_of(kBadPadCipher, 16), 0, -5, nullptr},
        {"another source", frame_of(kDpsCipher, 48), 1, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null pointer, so a refusal passes only if the parser itself sets it to
        // null.
        char *text = (char *)"untouched";
        int r = lpv33_frame_parse(c.src, (const uint8_t *)c.frame.data(), (uint32_t)c.frame.size(), &text);
        EXPECT_EQ(c.want, r);
        // A parsed text belongs to the caller, who frees it; a refused frame leaves nothing to
        // free.
        if (c.text) {
            ASSERT_NE(nullptr, text);
            EXPECT_STREQ(c.text, text);
            pal_free(text);
        } else {
            EXPECT_EQ(nullptr, text);
        }
    }
    // Under another key the reference frame is refused (its padding does not come out).
    local_key("fedcba9876543210");
    std::string f = frame_of(kDpsCipher, 48);
    char *text = nullptr;
    EXPECT_NE(0, lpv33_frame_parse(0, (const uint8_t *)f.data(), (uint32_t)f.size(), &text));
    EXPECT_EQ(nullptr, text);
}

TEST(Lpv33Frame, BuildRefusals)
{
    uint8_t *f = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-2, lpv33_frame_serialize(0, nullptr, 0, 1, &f, &n));
    EXPECT_EQ(-2, lpv33_frame_serialize(0, "{}", 0, 1, nullptr, &n));
    EXPECT_EQ(-1, lpv33_frame_serialize(1, "{}", 0, 1, &f, &n));
    // The time member goes in front of the closing brace, as the reference text shows, so a text
    // without a brace has no place for it.
    EXPECT_EQ(-1, lpv33_frame_serialize(0, "no brace", 0, 1, &f, &n));
    // None of the refusals above may leave a buffer behind.
    EXPECT_EQ(nullptr, f);
}

std::string g_ug_seen;

// The agent's LAN upgrade slots hand its record to the engineering table; an empty slot there is
// a service that is not available (-4).
TEST(EngineeringLan, LanUpgradeSlotsServeThroughTheEngineeringTable)
{
    gw_engineer_lan_cbs_register();
    lan_engr_cbs c = lan_engr_cbs_get();
    ASSERT_TRUE(c.gw_lan_ug && c.dev_lan_ug);
    GW_ENGR_CBS_S none = {};
    ASSERT_EQ(0, gw_engr_init_cbs(&none));
    ug_info info = {};
    snprintf(info.sw_ver, sizeof info.sw_ver, "1.2.3");
    // The agent's slot is filled but the engineering table behind it is empty, hence -4 and not a
    // crash on a null pointer.
    EXPECT_EQ(-4, c.gw_lan_ug(&info));
    EXPECT_EQ(-4, c.dev_lan_ug("zdev", &info));
    GW_ENGR_CBS_S cbs = {};
    cbs.gw_lan_ug = [](const ug_info *i) {
        g_ug_seen = std::string("gw:") + std::to_string(i->tp) + ":" + i->sw_ver;
        return 0;
    };
    cbs.dev_lan_ug = [](const char *id, const ug_info *i) {
        g_ug_seen = std::string(id) + ":" + std::to_string(i->tp) + ":" + i->sw_ver;
        return 7;
    };
    ASSERT_EQ(0, gw_engr_init_cbs(&cbs));
    // c was fetched before this table was installed and still reaches the new callback: the slot
    // looks into the table on each call, so no second registration is needed.
    EXPECT_EQ(0, c.gw_lan_ug(&info));
    EXPECT_EQ("gw:0:1.2.3", g_ug_seen);
    info.tp = 3;
    // The callback's 7 comes back unchanged.
    EXPECT_EQ(7, c.dev_lan_ug("zdev", &info));
    EXPECT_EQ("zdev:3:1.2.3", g_ug_seen);
    gw_engr_init_cbs(&none);
    lan_engr_cbs_register(nullptr);
}

} // namespace

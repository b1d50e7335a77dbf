// Public API operations of the kit core and the SDK start: each argument check with its code and
// log line, the pre-handle slots (a hook runs first; with the handled flag left set its result is
// the operation's), the report requests the DP engine is handed, the application's report sets,
// the NCP version registrations and thread, admission, the cloud's "gwNetStat" and "qryLQI"
// requests and the capability metas.
#include "devos_test_util.h"

#include "kora_engr_api.h"
#include "kora_gw_base_event.h"
#include "kora_gw_protocol_mgr.h"
#include "kora_iot_dispatch.h"
#include "kora_iot_com_api.h"
#include "kora_iot_ncp_ver.h"
#include "kora_iot_sdk_api.h"
#include "kora_iot_upgrade.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"

#include <functional>

using namespace devos_test;

namespace {

const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

class PublicApiOps : public DevosFixture {
protected:
    void SetUp() override
    {
        DevosFixture::SetUp();
        iot_api_pre_handle_cbs none = {};
        kora_iot_api_pre_handle_register(&none);
    }
    void TearDown() override
    {
        iot_api_pre_handle_cbs none = {};
        kora_iot_api_pre_handle_register(&none);
        DevosFixture::TearDown();
    }
};

struct Check {
    const char *name;
    std::function<int()> call;
    int rt;
    const char *log; // null: no line to look for
};

void run_checks(const std::vector<Check> &cases)
{
    for (const Check &c : cases) {
        Log::get().clear();
        EXPECT_EQ(c.call(), c.rt) << c.name;
        if (c.log) {
            EXPECT_EQ(Log::get().count(c.log), 1) << c.name << ": " << Log::get().all();
        }
    }
}

int ver_ok(char *ver)
{
    strcpy(ver, "1.0.5");
    return 0;
}

TEST_F(PublicApiOps, EachArgumentCheckGivesItsCodeAndLogLine)
{
    uint8_t buf[16];
    uint32_t len = sizeof buf;
    const uint8_t data[4] = {1, 2, 3, 4};
    recv_obj_dp_cmd *obj = nullptr;
    recv_raw_dp_cmd *raw = nullptr;
    http_inf_session *sess = nullptr;
    uint32_t a = 0, b = 0;
    GW_ENTITY_CBS_S cbs = {};
    ncp_version_reg no_cb = {3, 10, nullptr}, too_long = {3, 61, ver_ok};
    std::vector<uint8_t> big(IOT_MEDIA_DATA_MAX);
    run_checks({
        {"progress tp 20", [] { return kora_iot_dev_upgd_progress_rept(50, nullptr, 20, 0); }, -2, "tp is invalid 20"},
        {"status tp 20", [] { return kora_iot_dev_upgd_status_rept(nullptr, 20, 1); }, -2, "tp is invalid 20"},
        {"media no data", [] { return kora_iot_media_data_send(1, 0, nullptr, 4); }, -2, "para err"},
        {"media length 0", [&] { return kora_iot_media_data_send(1, 0, data, 0); }, -2, "para err"},
        {"media 16384", [&] { return kora_iot_media_data_send(1, 0, big.data(), IOT_MEDIA_DATA_MAX); }, -2, "para err"},
        {"history no buffer", [] { return kora_iot_map_upload_history(1, nullptr, 4, "{}"); }, -2, nullptr},
        {"history length 0", [&] { return kora_iot_map_upload_history(1, data, 0, "{}"); }, -2, nullptr},
        {"history no extend", [&] { return kora_iot_map_upload_history(1, data, 4, nullptr); }, -2, nullptr},
        {"extend no buffer", [] { return kora_iot_map_upload_extend(1, nullptr, 4, "m.bin", "{}"); }, -2, nullptr},
        {"extend length 0", [&] { return kora_iot_map_upload_extend(1, data, 0, "m.bin", "{}"); }, -2, nullptr},
        {"extend no name", [&] { return kora_iot_map_upload_extend(1, data, 4, nullptr, "{}"); }, -2, nullptr},
        {"extend no extend", [&] { return kora_iot_map_upload_extend(1, data, 4, "m.bin", nullptr); }, -2, nullptr},
        {"free cfg", [] { return kora_iot_free_custom_cfg(nullptr); }, -2, "input is null"},
        {"location out", [] { return kora_iot_get_location_info(nullptr); }, -2, "input is invalid"},
        {"raw cmd", [] { return kora_iot_send_raw_cmd_local(nullptr); }, -2, "invalid param"},
        {"report set", [] { return kora_iot_reg_dp_report_cb(nullptr); }, -2, "dp report cb is null"},
        {"ncp none", [] { return kora_iot_reg_ncp_version_cb(nullptr); }, -2, "ncp null"},
        {"ncp no cb", [&] { return kora_iot_reg_ncp_version_cb(&no_cb); }, -2, "ncp->get_ver_cb null"},
        {"ncp 61 s", [&] { return kora_iot_reg_ncp_version_cb(&too_long); }, -4, "over ncp detect time: 60"},
        {"lqi none", [] { return kora_iot_qry_lqi_req(nullptr); }, -8, "err json"},
        {"wired+wifi table", [] { return kora_iot_wired_wifi_entity_init(2, 0, 0, nullptr, "pid", "1.0.0", nullptr, 0); }, -2, nullptr},
        {"wired+wifi pid", [&] { return kora_iot_wired_wifi_entity_init(2, 0, 0, &cbs, nullptr, "1.0.0", nullptr, 0); }, -2, nullptr},
        {"wired+wifi ver", [&] { return kora_iot_wired_wifi_entity_init(2, 0, 0, &cbs, "pid", nullptr, nullptr, 0); }, -2, nullptr},
        {"wired table", [] { return kora_iot_wired_entity_init(nullptr, "pid", "1.0.0", nullptr, 0); }, -2, nullptr},
        {"wired pid", [&] { return kora_iot_wired_entity_init(&cbs, nullptr, "1.0.0", nullptr, 0); }, -2, nullptr},
        {"wired ver", [&] { return kora_iot_wired_entity_init(&cbs, "pid", nullptr, nullptr, 0); }, -2, nullptr},
        {"wifi table", [] { return kora_iot_wifi_entity_init(0, 0, nullptr, nullptr, "pid", "1.0.0", nullptr, 0); }, -2, nullptr},
        {"wifi pid", [&] { return kora_iot_wifi_entity_init(0, 0, &cbs, nullptr, nullptr, "1.0.0", nullptr, 0); }, -2, nullptr},
        {"wifi ver", [&] { return kora_iot_wifi_entity_init(0, 0, &cbs, nullptr, "pid", nullptr, nullptr, 0); }, -2, nullptr},
        // Missing outputs answer -2 instead of being written through.
        {"wakeup buffer", [&] { return kora_iot_get_wakeup_data(nullptr, &len); }, -2, nullptr},
        {"wakeup length", [&] { return kora_iot_get_wakeup_data(buf, nullptr); }, -2, nullptr},
        {"heartbeat buffer", [&] { return kora_iot_get_heartbeat_data(nullptr, &len); }, -2, nullptr},
        {"heartbeat length", [&] { return kora_iot_get_heartbeat_data(buf, nullptr); }, -2, nullptr},
        {"cloud dps obj", [&] { return kora_iot_dp_get_from_cloud(nullptr, 0, nullptr, &raw); }, -2, nullptr},
        {"cloud dps raw", [&] { return kora_iot_dp_get_from_cloud(nullptr, 0, &obj, nullptr); }, -2, nullptr},
        {"custom cfg out", [] { return kora_iot_get_custom_cfg(1, nullptr); }, -2, nullptr},
        {"raw post out", [] { return kora_iot_httpc_raw_post("https://h/x", 4, nullptr); }, -2, nullptr},
        {"raw get out", [] { return kora_iot_httpc_raw_get("https://h/x", nullptr, 0, 0); }, -2, nullptr},
        {"raw put out", [] { return kora_iot_httpc_raw_put("https://h/x", 4, nullptr); }, -2, nullptr},
        {"header status", [&] { return kora_iot_httpc_resp_header_get(sess, nullptr, &a, &b); }, -2, nullptr},
        {"header length", [&] { return kora_iot_httpc_resp_header_get(sess, &a, nullptr, &b); }, -2, nullptr},
        {"header chunked", [&] { return kora_iot_httpc_resp_header_get(sess, &a, &b, nullptr); }, -2, nullptr},
    });
    EXPECT_EQ(kora_iot_ncp_ver_find(3), nullptr);
}

// The forwarders' working path with the modules behind them as they are in this process (no cloud
// session, no HTTP peer): each returns what its module returns for the same arguments.
TEST_F(PublicApiOps, ForwardersReturnTheirModulesResults)
{
    uint8_t buf[16];
    uint32_t len = sizeof buf, len2 = sizeof buf;
    uint8_t buf2[16];
    EXPECT_EQ(kora_iot_get_wakeup_data(buf, &len), mqc_get_wakeup_data(buf2, &len2));
    EXPECT_EQ(len, len2);
    len = len2 = sizeof buf;
    EXPECT_EQ(kora_iot_get_heartbeat_data(buf, &len), mqc_get_heartbeat_data(buf2, &len2));
    EXPECT_EQ(len, len2);
    EXPECT_EQ(kora_iot_mqc_get_keepalive(), -1);
    EXPECT_EQ(kora_iot_mqc_get_socket_fd(), mqc_app_get_socket_fd());
    EXPECT_EQ(kora_iot_mqc_unsub_wakeup(), mqc_app_unsub_wakeup());
    EXPECT_EQ(kora_iot_mqc_subscribe("d/x"), mqc_app_subscribe("d/x"));
    EXPECT_EQ(kora_iot_send_custom_mqtt_msg(42, "{}"), mqc_send_custom_mqtt_msg(42, "{}"));
    EXPECT_EQ(kora_iot_mqc_topic_pub("t/x", 42, "{}"), mqc_app_topic_pub("t/x", 42, "{}"));
    EXPECT_EQ(kora_iot_mqc_prot_data_rept(42, "{}", 1, 1, nullptr, nullptr), MQC_ERR_OFFLINE);
    const uint8_t d[3] = {1, 2, 3};
    Log::get().clear();
    EXPECT_EQ(kora_iot_media_data_send(7, 1, d, 3), MQC_ERR_OFFLINE);
    EXPECT_EQ(Log::get().count("MQTT SEND ERR:-5890"), 1);
    dt_body body = {7, 0, 1, 0, 3, d};
    dt_body_v2 body2 = {7, 1, 0, 0, 0, 0, 3, d};
    EXPECT_EQ(kora_iot_media_data_rept(&body, 1), mqc_media_pub_sync(&body, 1));
    EXPECT_EQ(kora_iot_media_data_rept_v2(&body2, 1), mqc_media_pub_sync_v2(&body2, 1));
    EXPECT_EQ(kora_iot_custom_pub_async(d, 3, "t/x", 1, 1), MQC_ERR_OFFLINE);
    EXPECT_EQ(kora_iot_custom_pub_sync(d, 3, "t/x", 1, 1), mqc_custom_pub_sync(d, 3, "t/x", 1, 1));
    EXPECT_EQ(kora_iot_mqc_disconnect(), 0);
    EXPECT_EQ(kora_iot_mqc_restart(), 0);
    EXPECT_EQ(kora_iot_dev_upgd_progress_rept(101, nullptr, 0, 0), mqc_upgd_progress_rept(101, nullptr, 0, 0));
    EXPECT_EQ(kora_iot_set_tls_mode(2), 0);
    EXPECT_EQ(kora_iot_set_tls_mode(0), kora_tls_set_verify_mode(0));
    EXPECT_NE(kora_iot_set_tls_mode(0), 0); // only mode 2 is accepted
    EXPECT_EQ(kora_iot_tls_load_ca(nullptr, d, 3), kora_tls_parse_ca(nullptr, d, 3));
    EXPECT_EQ(kora_iot_set_log_ms(1), 0);
    EXPECT_EQ(kora_iot_set_log_ms(0), 0);
    EXPECT_EQ(kora_iot_set_upgrade_cmd_allow(1), 0);
    EXPECT_EQ(kora_devos_get_user_flag(), (void *)1);
    EXPECT_EQ(kora_iot_set_upgrade_cmd_allow(0), 0);
    // The entity starts with ability 1 until the product sets one.
    EXPECT_EQ(kora_iot_gw_entity_abi(), 1);
    EXPECT_EQ(kora_iot_set_gw_abi(3), 0);
    EXPECT_EQ(gw_abi_get(), 3);
    EXPECT_EQ(kora_iot_gw_entity_abi(), 3);
    EXPECT_EQ(kora_iot_set_mqc_link_switch(1), 0);
    EXPECT_EQ(kora_iot_set_country_code_api("DE"), 0);
    EXPECT_EQ(kora_iot_set_country_code_api("TOOLONGCC"), -2);
    // Without the sub-device layer's table the heartbeat setter is not supported.
    kora_iot_set_subdev_ops(nullptr);
    EXPECT_EQ(kora_iot_set_subdev_hb_cfg(2, 60), OPRT_NOT_SUPPORTED);
    EXPECT_EQ(kora_iot_reg_pre_ug_cb(nullptr), 0);
    EXPECT_EQ(kora_iot_get_dp_cntl(nullptr, 1), get_dev_dp_cntl(nullptr, 1));
    EXPECT_EQ(kora_iot_get_dp_prop("nobody", 1), nullptr);
}

TEST_F(PublicApiOps, TheDpRecordAndItsPropertyPartComeFromTheDevicesTable)
{
    GW_CNTL_S *gw = get_gw_cntl();
    DEV_CNTL_N_S *saved = gw->gw_dev_cntl;
    int inited = gw->inited;
    gw->inited = 1;
    ASSERT_EQ(gw_create_dev_cntl("gw1", R"([{"id":1,"mode":"rw","property":{"type":"value","min":0,"max":9,"step":1,"scale":0}}])",
                                 &gw->gw_dev_cntl),
              0);
    DP_CNTL_S *dp = kora_iot_get_dp_cntl(nullptr, 1);
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(kora_iot_get_dp_prop(nullptr, 1), &dp->prop);
    EXPECT_EQ(kora_iot_get_dp_prop(nullptr, 1)->prop_value.max, 9);
    EXPECT_EQ(kora_iot_get_dp_cntl(nullptr, 2), nullptr);
    gw_free_dev_cntl(gw->gw_dev_cntl);
    gw->gw_dev_cntl = saved;
    gw->inited = inited;
}

// ---- Pre-handle slots ----

std::vector<int> g_hooked;
int g_take = 1;

#define HOOK(n, ...)                                                                               \
    (IOT_API_HOOK) + [](__VA_ARGS__, int *h) -> int {                                             \
        g_hooked.push_back(n);                                                                     \
        *h = g_take;                                                                               \
        return 1000 + n;                                                                           \
    }
#define HOOK0(n)                                                                                   \
    (IOT_API_HOOK) + [](int *h) -> int {                                                           \
        g_hooked.push_back(n);                                                                     \
        *h = g_take;                                                                               \
        return 1000 + n;                                                                           \
    }

iot_api_pre_handle_cbs all_hooks()
{
    iot_api_pre_handle_cbs t = {};
    t.slot[0] = HOOK(0, const ug_info *, UG_DATA_CB, UG_FINISH_CB, void *, uint32_t, uint32_t);
    t.slot[1] = HOOK(1, const ug_info *, const char *);
    t.slot[2] = HOOK(2, uint32_t);
    t.slot[4] = HOOK(4, uint32_t, const char *, uint8_t, uint32_t);
    t.slot[5] = HOOK(5, const char *, uint8_t, uint8_t);
    t.slot[6] = HOOK(6, uint8_t *, uint32_t *);
    t.slot[7] = HOOK(7, uint8_t *, uint32_t *);
    t.slot[8] = HOOK0(8);
    t.slot[9] = HOOK0(9);
    t.slot[10] = HOOK(10, const char *);
    t.slot[11] = HOOK0(11);
    t.slot[12] = HOOK(12, int32_t, const char *);
    t.slot[13] = HOOK(13, const char *, int32_t, const char *);
    t.slot[14] = HOOK(14, uint16_t, uint32_t, const uint8_t *, uint16_t);
    t.slot[15] = HOOK(15, const dt_body *, uint32_t);
    t.slot[16] = HOOK(16, const dt_body_v2 *, uint32_t);
    t.slot[17] = HOOK(17, int, char **);
    t.slot[18] = HOOK(18, char *);
    t.slot[19] = HOOK(19, const uint8_t *, uint32_t, const char *, uint8_t, uint32_t);
    t.slot[20] = HOOK(20, const uint8_t *, uint32_t, const char *, uint8_t, uint32_t);
    t.slot[21] = HOOK(21, const uint8_t *, uint32_t, recv_obj_dp_cmd **, recv_raw_dp_cmd **);
    return t;
}

struct SlotCall {
    int slot;
    std::function<int()> call;
};

std::vector<SlotCall> slot_calls()
{
    static ug_info fw = {};
    static uint8_t buf[16];
    static uint32_t len;
    static const uint8_t d[3] = {1, 2, 3};
    static dt_body b = {1, 0, 1, 0, 3, d};
    static dt_body_v2 b2 = {1, 0, 0, 0, 0, 0, 3, d};
    static char *cfg;
    static char loc[IOT_LOCATION_INFO_LEN];
    static recv_obj_dp_cmd *obj;
    static recv_raw_dp_cmd *raw;
    UG_DATA_CB dcb = [](const ug_info *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t *, void *) { return 0; };
    UG_FINISH_CB fcb = [](const ug_info *, int, void *) { return 0; };
    return {
        {0, [=] { return kora_iot_upgrade_gw(&fw, dcb, fcb, nullptr, 0, 0); }},
        {1, [] { return kora_iot_refuse_upgrade(&fw, "d1"); }},
        {2, [] { return kora_iot_upgrade_detect_reset(10); }},
        {4, [] { return kora_iot_dev_upgd_progress_rept(10, nullptr, 0, 5); }},
        {5, [] { return kora_iot_dev_upgd_status_rept(nullptr, 0, 2); }},
        {6, [] { len = sizeof buf; return kora_iot_get_wakeup_data(buf, &len); }},
        {7, [] { len = sizeof buf; return kora_iot_get_heartbeat_data(buf, &len); }},
        {8, [] { return kora_iot_mqc_get_keepalive(); }},
        {9, [] { return kora_iot_mqc_unsub_wakeup(); }},
        {10, [] { return kora_iot_mqc_subscribe("t/x"); }},
        {11, [] { return kora_iot_mqc_get_socket_fd(); }},
        {12, [] { return kora_iot_send_custom_mqtt_msg(42, "{}"); }},
        {13, [] { return kora_iot_mqc_topic_pub("t/x", 42, "{}"); }},
        {14, [] { return kora_iot_media_data_send(1, 0, nullptr, 0); }},
        {15, [] { return kora_iot_media_data_rept(&b, 1); }},
        {16, [] { return kora_iot_media_data_rept_v2(&b2, 1); }},
        {17, [] { return kora_iot_get_custom_cfg(1, &cfg); }},
        {18, [] { return kora_iot_get_location_info(loc); }},
        {19, [] { return kora_iot_custom_pub_sync(d, 3, "t/x", 1, 1); }},
        {20, [] { return kora_iot_custom_pub_async(d, 3, "t/x", 1, 1); }},
        {21, [] { return kora_iot_dp_get_from_cloud(nullptr, 0, &obj, &raw); }},
    };
}

TEST_F(PublicApiOps, AHookInItsSlotRunsFirstAndAHandledCallReturnsItsResultAtOnce)
{
    iot_api_pre_handle_cbs t = all_hooks();
    ASSERT_EQ(kora_iot_api_pre_handle_register(&t), 0);
    g_take = 1;
    for (const SlotCall &c : slot_calls()) {
        g_hooked.clear();
        EXPECT_EQ(c.call(), 1000 + c.slot) << "slot " << c.slot;
        EXPECT_EQ(g_hooked, std::vector<int>{c.slot}) << "slot " << c.slot;
    }
    // The firmware-type check comes before the hook.
    g_hooked.clear();
    EXPECT_EQ(kora_iot_dev_upgd_progress_rept(10, nullptr, 20, 5), -2);
    EXPECT_EQ(kora_iot_dev_upgd_status_rept(nullptr, 20, 2), -2);
    EXPECT_TRUE(g_hooked.empty());
}

TEST_F(PublicApiOps, AHookThatClearsTheFlagLetsTheNormalPathRun)
{
    iot_api_pre_handle_cbs t = all_hooks();
    ASSERT_EQ(kora_iot_api_pre_handle_register(&t), 0);
    g_take = 0;
    for (const SlotCall &c : slot_calls()) {
        g_hooked.clear();
        EXPECT_NE(c.call(), 1000 + c.slot) << "slot " << c.slot;
        EXPECT_EQ(g_hooked, std::vector<int>{c.slot}) << "slot " << c.slot;
    }
    // The normal path of a declined call keeps its own checks.
    Log::get().clear();
    EXPECT_EQ(kora_iot_media_data_send(1, 0, nullptr, 0), -2);
    EXPECT_EQ(Log::get().count("para err"), 1);
    EXPECT_EQ(kora_iot_get_location_info(nullptr), -2);
    g_take = 1;
}

TEST_F(PublicApiOps, EngineeringPreHandlesRefuseTheCloudOperations)
{
    ASSERT_EQ(gw_engineer_api_pre_handle_init(), 0);
    const iot_api_pre_handle_cbs *t = kora_iot_api_pre_handle_get();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->slot[IOT_PRE_RESERVED_3], nullptr); // its operation runs normally
    ASSERT_NE(t->slot[IOT_PRE_UPGRADE_GW], nullptr);
    // The gateway's download goes to the LAN agent (not started here: -1), never to the cloud.
    ug_info fw = {};
    UG_DATA_CB data = [](const ug_info *, uint32_t, uint32_t, const uint8_t *, uint32_t, uint32_t *, void *) {
        return 0;
    };
    UG_FINISH_CB fin = [](const ug_info *, int, void *) { return 0; };
    EXPECT_EQ(kora_iot_upgrade_gw(&fw, data, fin, nullptr, 0, 0), -1);
    EXPECT_EQ(kora_iot_upgrade_gw(nullptr, data, fin, nullptr, 0, 0), -2);
    for (const SlotCall &c : slot_calls()) {
        if (c.slot == IOT_PRE_UPGRADE_GW)
            continue;
        if (c.slot == IOT_PRE_UPGD_PROGRESS_REPT)
            EXPECT_NE(c.call(), -4) << "progress goes to the LAN";
        else
            EXPECT_EQ(c.call(), -4) << "slot " << c.slot;
    }
    iot_api_pre_handle_cbs none = {};
    kora_iot_api_pre_handle_register(&none);
}

// ---- Report requests ----

struct Req {
    uint8_t kind;
    uint32_t word1, word2; // object: force send, seq; raw: timeout, retransmit; state: timeout, keep
    uint8_t byte1, byte2;  // object: form, add-seq; raw and state: add-seq, 0
    uint32_t seq;
    std::string time;
};
std::vector<Req> g_reqs;
std::atomic<int> g_drop{1};

int rec_pre(const dp_rept_cb_data *d)
{
    Req r = {};
    r.kind = d->rept_type;
    if (d->rept_type == DP_REPT_OBJ) {
        const obj_dp_rept *o = (const obj_dp_rept *)d->rept;
        r = {r.kind, o->force_send, 0, o->form, o->add_seq, o->seq, ""};
    } else if (d->rept_type == DP_REPT_RAW) {
        const raw_dp_rept *o = (const raw_dp_rept *)d->rept;
        r = {r.kind, o->timeout, o->retransmit, o->add_seq, 0, o->seq, o->time_str ? o->time_str : ""};
        EXPECT_EQ(o->async, 0u);
    } else {
        const stat_dp_rept *o = (const stat_dp_rept *)d->rept;
        r = {r.kind, o->timeout, o->keep_on_fail, o->add_seq, 0, o->seq, ""};
    }
    g_reqs.push_back(r);
    return g_drop ? SF_SILENT_DROP : 0;
}

void register_recorder()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    sf_dp_rept_cbs c = {nullptr, rec_pre, nullptr, 0};
    ASSERT_EQ(sf_regist_dp_rept_cb(&c), 0);
}

bool operator==(const Req &a, const Req &b)
{
    return a.kind == b.kind && a.word1 == b.word1 && a.word2 == b.word2 && a.byte1 == b.byte1 &&
           a.byte2 == b.byte2 && a.seq == b.seq && a.time == b.time;
}

TEST_F(PublicApiOps, EachReportEntryHandsTheEngineTheRequestOfItsRow)
{
    register_recorder();
    g_drop = 1;
    kora_iot_get_gw_wsm()->stat = 2;
    obj_dp_data dp = {};
    dp.dpid = 1;
    dp.type = PROP_BOOL;
    const uint8_t raw[2] = {0xAB, 0xCD};
    dp_rept_obj_opt oo = {1, 2, 1, 77};
    dp_rept_sync_opt so = {9, 0, 1, 55};
    dp_rept_time_opt to = {0, 1, 1798000000};
    dp_rept_raw_time_opt ro = {3, 1, 1798000001};
    struct {
        const char *name;
        std::function<int()> call;
        Req want;
    } cases[] = {
        {"json", [&] { return dev_report_dp_json_async("d1", &dp, 1); }, {0, 0, 0, 0, 0, 0, ""}},
        {"json opt none", [&] { return dev_report_dp_json_async_opt("d1", &dp, 1, nullptr); }, {0, 0, 0, 0, 0, 0, ""}},
        {"json opt", [&] { return dev_report_dp_json_async_opt("d1", &dp, 1, &oo); }, {0, 1, 0, 2, 1, 77, ""}},
        {"json ext", [&] { return dev_report_dp_json_async_ext("d1", &dp, 1); }, {0, 1, 0, 0, 0, 0, ""}},
        {"json force: every DP, in the query form", [&] { return dev_report_dp_json_async_force("d1", &dp, 1); },
         {0, 1, 0, 1, 0, 0, ""}},
        {"json ext force", [&] { return dev_report_dp_json_async_ext_force("d1", &dp, 1); }, {0, 1, 0, 1, 0, 0, ""}},
        {"json tp2", [&] { return dev_report_dp_json_async_tp2("d1", &dp, 1); }, {0, 0, 0, 2, 0, 0, ""}},
        {"json ext tp2", [&] { return dev_report_dp_json_async_ext_tp2("d1", &dp, 1); }, {0, 1, 0, 2, 0, 0, ""}},
        {"raw opt none", [&] { return dev_report_dp_raw_sync_opt("d1", 5, raw, 2, nullptr, nullptr); }, {1, 5, 1, 0, 0, 0, ""}},
        {"raw opt", [&] { return dev_report_dp_raw_sync_opt("d1", 5, raw, 2, &so, "2026-12-27 10:00:00"); },
         {1, 9, 0, 1, 0, 55, "2026-12-27 10:00:00"}},
        {"json with the frame's time", [&] { return dev_report_dp_json_async_with_opt("d1", &dp, 1, &to); },
         {0, 1, 0, 0, 0, 0, ""}},
        {"raw with the frame's time", [&] { return dev_report_dp_raw_sync_with_opt("d1", 5, raw, 2, &ro, 0); },
         {1, 3, 1, 0, 0, 0, "1798000001"}},
        {"raw without options", [&] { return dev_report_dp_raw_sync_with_opt("d1", 5, raw, 2, nullptr, 0); },
         {1, 5, 1, 0, 0, 0, ""}},
        {"stat opt none", [&] { return dev_report_dp_stat_sync_opt("d1", &dp, 1, nullptr); }, {2, 5, 1, 0, 0, 0, ""}},
        {"stat opt", [&] { return dev_report_dp_stat_sync_opt("d1", &dp, 1, &so); }, {2, 9, 0, 1, 0, 55, ""}},
        {"stat extend", [&] { return dev_report_dp_stat_sync_extend("d1", &dp, 1, 3, 0); }, {2, 3, 0, 0, 0, 0, ""}},
    };
    for (auto &c : cases) {
        g_reqs.clear();
        EXPECT_EQ(c.call(), 0) << c.name;
        ASSERT_EQ(g_reqs.size(), 1u) << c.name;
        EXPECT_TRUE(g_reqs[0] == c.want) << c.name << ": kind " << (int)g_reqs[0].kind << " words " << g_reqs[0].word1
                                         << "," << g_reqs[0].word2 << " bytes " << (int)g_reqs[0].byte1 << ","
                                         << (int)g_reqs[0].byte2 << " seq " << g_reqs[0].seq;
    }
    EXPECT_EQ(dp.time_stamp, 0u); // the frame's time went into a copy, not the caller's record
    // An invalid input stops in the engine before its hooks.
    g_reqs.clear();
    EXPECT_EQ(dev_report_dp_json_async_ext("d1", nullptr, 0), -2);
    EXPECT_TRUE(g_reqs.empty());
}

std::vector<std::string> g_sets;

template <int N> void obj_set(const char *id, const obj_dp_data *dps, uint32_t cnt)
{
    g_sets.push_back("obj" + std::to_string(N) + " " + (id ? id : "gw") + " " + std::to_string(cnt) + " dp" +
                     std::to_string(dps[0].dpid));
}
template <int N> void raw_set(const char *id, uint8_t dpid, const uint8_t *, uint32_t len)
{
    g_sets.push_back("raw" + std::to_string(N) + " " + (id ? id : "gw") + " dp" + std::to_string(dpid) + " " +
                     std::to_string(len));
}

TEST_F(PublicApiOps, ThreeReportSetsHearEveryReportAndAFourthIsRefused)
{
    register_recorder();
    kora_iot_get_gw_wsm()->stat = 2;
    gw_dp_report_cbs s1 = {obj_set<1>, raw_set<1>}, s2 = {obj_set<2>, nullptr}, s3 = {nullptr, raw_set<3>};
    ASSERT_EQ(kora_iot_reg_dp_report_cb(&s1), 0);
    ASSERT_EQ(kora_iot_reg_dp_report_cb(&s2), 0);
    ASSERT_EQ(kora_iot_reg_dp_report_cb(&s3), 0);
    Log::get().clear();
    EXPECT_EQ(kora_iot_reg_dp_report_cb(&s1), -22);
    EXPECT_EQ(Log::get().count("register dp report cb over limit, limit: 3"), 1);

    g_drop = 0; // the report goes on to its (closed) channels and to the post hooks
    g_sets.clear();
    obj_dp_data dp = {};
    dp.dpid = 4;
    dp.type = PROP_BOOL;
    dev_report_dp_json_async("d1", &dp, 1);
    const uint8_t raw[3] = {1, 2, 3};
    dev_report_dp_raw_sync_opt("d2", 6, raw, 3, nullptr, nullptr);
    g_drop = 1;
    EXPECT_EQ(g_sets, (std::vector<std::string>{"obj1 d1 1 dp4", "obj2 d1 1 dp4", "raw1 d2 dp6 3", "raw3 d2 dp6 3"}));
}

// ---- NCP versions ----

TEST_F(PublicApiOps, TheOldRegistrationNameIsTheSameCallAndTheThreadReadsTheVersions)
{
    kora_iot_ncp_ver_reset();
    EXPECT_EQ(kora_iot_ncp_ver_thread_start(), 0); // nothing registered: no thread
    ncp_version_reg r = {3, 10, ver_ok};
    Log::get().clear();
    ASSERT_EQ(kora_iot_reg_ncp_version_cb(&r), 0);
    EXPECT_EQ(Log::get().count("ncp(3) get version, register ok"), 1);
    ncp_ver_src old = {10, 5, ver_ok};
    ASSERT_EQ(kora_iot_ncp_ver_reg(&old), 0);
    EXPECT_EQ(kora_iot_ncp_ver_find(10)->detect_s, 5u);
    for (int i = 2; i < NCP_VER_SRC_MAX; i++)
        ASSERT_EQ(kora_iot_reg_ncp_version_cb(&r), 0);
    Log::get().clear();
    EXPECT_EQ(kora_iot_reg_ncp_version_cb(&r), -4);
    EXPECT_EQ(Log::get().count("over ncp max number: 10"), 1);

    kora_iot_ncp_ver_reset();
    ASSERT_EQ(kora_iot_reg_ncp_version_cb(&r), 0);
    Log::get().clear();
    ASSERT_EQ(kora_iot_ncp_ver_thread_start(), 0);
    EXPECT_TRUE(wait_for([] { return Log::get().count("attach num: 1") == 1; }));
    EXPECT_EQ(Log::get().count("ncp tp: 3, version: 1.0.5"), 1);
    kora_iot_ncp_ver_reset();
}

TEST_F(PublicApiOps, AnNcpWithoutAVersionTimesOutOnTheGatewayClockAndNothingIsReported)
{
    kora_iot_ncp_ver_reset();
    ncp_version_reg r = {10, 2, [](char *) { return -1; }};
    ASSERT_EQ(kora_iot_reg_ncp_version_cb(&r), 0);
    Log::get().clear();
    ASSERT_EQ(kora_iot_ncp_ver_thread_start(), 0);
    // Each pass of the thread asks once a second; the detection time is counted on the clock.
    EXPECT_FALSE(wait_for([] { return Log::get().count("version timeout") > 0; }, 1500));
    advance(3000);
    EXPECT_TRUE(wait_for([] { return Log::get().count("ncp tp: 10, version timeout") == 1; }, 5000));
    EXPECT_EQ(Log::get().count("attach num"), 0);
    kora_iot_ncp_ver_reset();
}

// ---- Admission, the start's subscribers and the cloud's requests ----

std::vector<std::string> g_subdev_side;

TEST_F(PublicApiOps, TheEnableStepAndTheStartReachTheSubdeviceSideThroughItsTable)
{
    static const kora_iot_subdev_ops ops = {
        [] { return g_subdev_side.push_back("init"), 0; },
        [](int enable, KORA_IOT_SUBDEV_OL_CB cb) {
            return g_subdev_side.push_back("ol " + std::to_string(enable) + (cb ? " cb" : " none")), 0;
        },
        [](int32_t times, int32_t timeout) {
            return g_subdev_side.push_back("hb " + std::to_string(times) + " " + std::to_string(timeout)), 7;
        },
    };
    kora_iot_set_subdev_ops(&ops);
    ASSERT_EQ(kora_iot_gw_enable(1), 0);
    // The gateway base holds the dispatch's table (it wraps the removal and bind slots).
    EXPECT_EQ(kora_iot_get_infra_cbs()->permit_join, kora_iot_dispatch_permit_join);
    EXPECT_EQ(kora_iot_get_infra_cbs()->dev_wakeup, kora_iot_dispatch_dev_wakeup);
    ASSERT_EQ(kora_iot_sdk_start(), 0);
    EXPECT_EQ(kora_iot_set_subdev_hb_cfg(2, 60), 7);
    EXPECT_EQ(g_subdev_side, (std::vector<std::string>{"init", "ol 1 cb", "hb 2 60"}));
    kora_iot_set_subdev_ops(nullptr);
}

std::vector<std::string> g_permits;

TEST_F(PublicApiOps, PermitJoinAndTheDevAddCommandReachThePermitCallback)
{
    ASSERT_EQ(kora_iot_reg_permit_stat_cb([](uint8_t tp, int permit, int timeout) {
                  g_permits.push_back(std::to_string(tp) + " " + std::to_string(permit) + " " + std::to_string(timeout));
              }),
              0);
    Log::get().clear();
    EXPECT_EQ(kora_iot_permit_join(1, 1, 120), 0);
    EXPECT_EQ(Log::get().count("dev add, permit: 1, timeout: 120"), 1);
    ASSERT_EQ(kora_iot_sdk_start(), 0);
    uint32_t t = 60;
    gw_event_publish(GW_EVT_CTL_DEVADD, &t);
    t = 0;
    gw_event_publish(GW_EVT_CTL_DEVADD, &t);
    EXPECT_EQ(g_permits, (std::vector<std::string>{"1 1 120", "0 1 60", "0 0 0"}));
}

int link_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, 16, "127.0.0.1");
    return 0;
}

TEST_F(PublicApiOps, GwNetStatOverTheWiredLinkIsConnType0WithoutRssi)
{
    Log::get().clear();
    if (!netmgr_linkage_get(0)) {
        EXPECT_EQ(kora_iot_gw_net_stat_req(nullptr), 0);
        EXPECT_EQ(Log::get().count("get_wired_wifi_current_net err"), 1);
        static netmgr_link wired = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr, link_get};
        ASSERT_EQ(netmgr_linkage_register(&wired), 0);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&wired, 1);
    }
    ASSERT_NE(netmgr_linkage_get(0), nullptr);
    ASSERT_EQ(netmgr_linkage_get(0)->type, (uint32_t)NETMGR_LINK_WIRED);
    Log::get().clear();
    EXPECT_EQ(kora_iot_gw_net_stat_req(nullptr), MQC_ERR_OFFLINE); // no cloud session in this test
    EXPECT_EQ(Log::get().count("rpt gw net stat:{\"reqType\":\"gwNetStat\",\"connType\":0}"), 1) << Log::get().all();
}

TEST_F(PublicApiOps, QryLqiPublishesTheItemOfItsRadio)
{
    static std::vector<std::string> seen;
    ASSERT_EQ(gw_event_subscribe(GW_EVT_LQI_QRY, "t", [](void *d) {
                  gw_lqi_qry_msg *m = (gw_lqi_qry_msg *)d;
                  char *t = cJSON_PrintUnformatted(m->item);
                  seen.push_back(std::to_string(m->type) + " " + t);
                  cJSON_free(t);
                  return 0;
              }, 0),
              0);
    const char *reqs[] = {R"({"z3_lqi":[1]})", R"({"bt_lqi":{"a":2}})", R"({"thread_lqi":3})"};
    for (const char *r : reqs) {
        cJSON *j = cJSON_Parse(r);
        EXPECT_EQ(kora_iot_qry_lqi_req(j), 0) << r;
        cJSON_Delete(j);
    }
    cJSON *none = cJSON_Parse("{\"x\":1}");
    Log::get().clear();
    EXPECT_EQ(kora_iot_qry_lqi_req(none), -8);
    EXPECT_EQ(Log::get().count("lqi err json"), 1);
    cJSON_Delete(none);
    EXPECT_EQ(seen, (std::vector<std::string>{"0 [1]", "1 {\"a\":2}", "2 3"}));
}

// The delayed metas are plain JSON (the meta body escapes them); the activation's fragment keeps
// its escaped form.
TEST_F(PublicApiOps, TheCapabilityMetasArePlainJsonAndTheActivationFragmentEscaped)
{
    kora_gw_dev_protocol_attr_set(1);
    gw_sub_max m = {1, 128};
    kora_iot_set_sub_maximum(&m, 1);
    Log::get().clear();
    EXPECT_EQ(kora_iot_capability_report(), 0);
    EXPECT_EQ(Log::get().count(R"(subMaximum meta buf:"subMaximum":"{\"ver\":1,\"zig\":128}")"), 1)
        << Log::get().all();
    EXPECT_EQ(Log::get().count(R"(meta buf:\"protocolAttr\":1,\"subMaximum\":\"{\\\"ver\\\":1,\\\"zig\\\":128}\")"), 1);
}

} // namespace

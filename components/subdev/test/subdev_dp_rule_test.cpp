// DP sync-transfer rules, their engine and the DP subscribe rules, at unit level against the real
// stores and bound devices with DP control records: the records the cloud's requests leave, the
// answers, the index clean-up, the refresh that keeps what failed, the unbind clean-up, the
// commands the engine sends for object and raw reports, and the subscriber lookup.
#include "subdev_test_util.h"

#include "subdev_cloud_double.h"

#include "base_event.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "subdev_bind.h"
#include "subdev_dp_subscribe.h"
#include "subdev_dp_sync_transfer.h"
#include "subdev_http.h"
#include "subdev_mgr.h"

#include <mutex>

using namespace sdt;

namespace {

const char *kSchema = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                      "{\"id\":2,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
                      "{\"id\":3,\"mode\":\"rw\",\"property\":{\"type\":\"value\",\"min\":-100,\"max\":1000}},"
                      "{\"id\":4,\"mode\":\"rw\",\"property\":{\"type\":\"string\",\"maxlen\":255}},"
                      "{\"id\":5,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"b\",\"c\"]}},"
                      "{\"id\":6,\"mode\":\"rw\",\"type\":\"raw\"}]";

std::mutex s_mu;
std::vector<std::string> s_acks, s_cmds;

int pub(const char *data, uint8_t qos)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_acks.push_back(std::string(data) + (qos == 1 ? "" : " qos?"));
    return 0;
}

int send_cmd(sf_dp_cmd_desc *d)
{
    char *t = cJSON_PrintUnformatted(d->cmd_js);
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_cmds.push_back(std::to_string(d->cmd_tp) + " " + (t ? t : ""));
    }
    cJSON_free(t);
    cJSON_Delete(d->cmd_js);
    return 0;
}

std::vector<std::string> take(std::vector<std::string> &v)
{
    std::lock_guard<std::mutex> g(s_mu);
    std::vector<std::string> out;
    out.swap(v);
    return out;
}

class Rules : public StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        CloudDouble::get().install();
        take(s_acks);
        take(s_cmds);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        subdev_batch_item it[5] = {};
        const char *ids[] = {"src1", "dst1", "dst2", "src2", "dst3"};
        for (int i = 0; i < 5; i++)
            snprintf(it[i].node_id, sizeof it[i].node_id, "%s", ids[i]);
        subdev_dev_if t = rec("", "dpsch");
        ASSERT_EQ(0, gw_subdev_batch_bind(it, 5, &t, kSchema));
        subdev_dp_sync_transfer_set_publish(pub);
        subdev_dp_subscribe_set_publish(pub);
        gw_dp_cmd_ops ops = {};
        ops.send_cmd = send_cmd;
        gw_base_set_dp_cmd_ops(&ops);
        was_inited_ = get_gw_inited();
        set_gw_inited(1); // the device service finds sub-device DP records
    }
    void TearDown() override
    {
        set_gw_inited(was_inited_);
        gw_dp_cmd_ops none = {};
        gw_base_set_dp_cmd_ops(&none);
        subdev_dp_sync_transfer_set_publish(nullptr);
        subdev_dp_subscribe_set_publish(nullptr);
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        StoreFixture::TearDown();
    }
    int32_t was_inited_ = 0;
    static std::string ts(const std::string &src) { return stored(GW_DB_RCD_FILE_NAME_DP_SYNC_TRANSFER, src); }
    static std::string sub(const std::string &src) { return stored(GW_DB_RCD_FILE_NAME_DP_SUBSCRIBE, src); }
    static std::string bind_req(int no, int op, const std::string &from, const std::string &rest)
    {
        return "{\"reqType\":\"device_dp_bind\",\"ackNo\":" + std::to_string(no) + ",\"operate\":" + std::to_string(op) +
               ",\"fromDevId\":" + from + "," + rest + "}";
    }
    static std::string ack(int no, int code)
    {
        return "{\"reqType\":\"device_dp_bind\",\"ack_no\":" + std::to_string(no) + ",\"ack\":" + std::to_string(code) + "}";
    }
    static std::vector<std::string> targets(const char *dev, uint8_t dp)
    {
        dp_sync_target *l = nullptr;
        uint32_t n = 0;
        std::vector<std::string> out;
        if (subdev_dp_sync_transfer_get_rules(dev, dp, &l, &n) != 0)
            return out;
        for (uint32_t i = 0; i < n; i++) {
            std::string s = std::string(l[i].id) + ":";
            for (uint8_t k = 0; k < l[i].dp_cnt; k++)
                s += std::to_string(l[i].dps[k]) + (k + 1 < l[i].dp_cnt ? "," : "");
            out.push_back(s);
        }
        subdev_dp_sync_transfer_free_rules(l, n);
        return out;
    }
    static void obj_report(const char *dev, obj_dp_data *dps, uint32_t n)
    {
        obj_dp_rept r = {};
        r.dev_id = dev;
        r.dps = dps;
        r.dps_cnt = n;
        dp_rept_cb_data d = {DP_REPT_OBJ, &r, "{}", 0};
        subdev_dp_sync_transfer_rept_cb(0, &d);
    }
    static void raw_report(const char *dev, uint8_t dpid, const std::vector<uint8_t> &data)
    {
        raw_dp_rept r = {};
        r.dev_id = dev;
        r.dpid = dpid;
        r.data = data.data();
        r.len = (uint32_t)data.size();
        dp_rept_cb_data d = {DP_REPT_RAW, &r, "{}", 0};
        subdev_dp_sync_transfer_rept_cb(0, &d);
    }
};

std::string g_list;
bool g_src2_fails;
std::vector<std::string> g_bodies;
extern const std::string kMap12;

// The cloud's mapping list: the list for searchType 0, one config per source for 1.
int map_post(const char *api, const char *ver, const char *json, const char *other, cJSON **result)
{
    (void)ver;
    (void)other;
    *result = nullptr;
    if (strcmp(api, "vesta.device.dp.trans.mapping.list") != 0)
        return -1;
    std::string b = json ? json : "";
    {
        std::lock_guard<std::mutex> g(s_mu);
        g_bodies.push_back(b);
    }
    if (b.find("\"searchType\":0") != std::string::npos) {
        *result = cJSON_Parse(g_list.c_str());
        return 0;
    }
    if (b.find("\"src2\"") != std::string::npos && g_src2_fails)
        return -5;
    size_t q = b.find("\"devIds\":\"") + 10;
    std::string id = b.substr(q, b.find('"', q) - q);
    *result = cJSON_Parse(("{\"configs\":[{\"fromDevId\":\"" + id + "\"," + kMap12 + "}]}").c_str());
    return 0;
}

extern const std::string kMap12 = "\"toResId\":[\"dst1\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0}],"
                           "\"devMapping\":{\"dst1\":[0]}";

TEST_F(Rules, AddCreatesTheRecordAndARepeatChangesNothing)
{
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_handle(bind_req(7, 1, "[\"src1\"]", kMap12).c_str()));
    const std::string want = "{" + kMap12 + ",\"index\":\"src1\"}";
    EXPECT_EQ(want, ts("src1"));
    EXPECT_EQ(std::vector<std::string>{ack(7, 0)}, take(s_acks));
    gw_subdev_dp_sync_transfer_handle(bind_req(8, 1, "[\"src1\"]", kMap12).c_str());
    EXPECT_EQ(want, ts("src1"));
    EXPECT_EQ(std::vector<std::string>{ack(8, 0)}, take(s_acks));
    EXPECT_EQ(std::vector<std::string>{"dst1:2"}, targets("src1", 1));
    EXPECT_TRUE(targets("src1", 2).empty());
    EXPECT_TRUE(targets("dst1", 2).empty()); // type 0: only the source's report applies

    // A new target using the same item gets its position; nothing is appended.
    gw_subdev_dp_sync_transfer_handle(
        bind_req(9, 1, "[\"src1\"]",
                 "\"toResId\":[\"dst2\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0}],\"devMapping\":{\"dst2\":[0]}")
            .c_str());
    EXPECT_EQ("{\"toResId\":[\"dst1\",\"dst2\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0}],"
              "\"devMapping\":{\"dst1\":[0],\"dst2\":[0]},\"index\":\"src1\"}",
              ts("src1"));
    EXPECT_EQ((std::vector<std::string>{"dst1:2", "dst2:2"}), targets("src1", 1));
}

TEST_F(Rules, RequestCodesAndTheirAnswers)
{
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    struct Case {
        std::string req;
        std::string ack; // empty: no answer
    } cases[] = {
        {bind_req(1, 2, "[\"src1\"]", kMap12), ack(1, 1)},
        {"{\"reqType\":\"device_dp_bind\",\"operate\":1,\"fromDevId\":[\"src1\"]," + kMap12 + "}", ""},
        {bind_req(2, 1, "[]", kMap12), ack(2, 1)},
        {bind_req(3, 1, "[\"src1\"]", "\"toResId\":[\"dst1\"],\"dpMapping\":[],\"devMapping\":{\"dst1\":[0],\"x\":[0]}"), ack(3, 1)},
        {bind_req(4, 1, "[\"src1\"]", "\"toResId\":[\"dst1\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0}],"
                                      "\"devMapping\":{\"dst1\":[5]}"),
         ack(4, 1)},
        {bind_req(5, 0, "[\"src2\"]", "\"toResId\":[]"), ack(5, 8)}, // nothing stored for src2
        // The first source is no sub-device (5), the second works: the last one answers.
        {bind_req(6, 1, "[\"ghost\",\"src1\"]", kMap12), ack(6, 0)},
    };
    for (const Case &c : cases) {
        gw_subdev_dp_sync_transfer_handle(c.req.c_str());
        auto a = take(s_acks);
        if (c.ack.empty())
            EXPECT_TRUE(a.empty()) << c.req;
        else
            EXPECT_EQ(std::vector<std::string>{c.ack}, a) << c.req;
    }
    EXPECT_EQ("<none>", ts("ghost"));
}

TEST_F(Rules, DeletedMappingsStayUntilTheCleanUpWhichRenumbers)
{
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    gw_subdev_dp_sync_transfer_handle(
        bind_req(1, 1, "[\"src1\"]",
                 "\"toResId\":[\"dst1\",\"dst2\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0},"
                 "{\"from\":3,\"to\":3,\"type\":2}],\"devMapping\":{\"dst1\":[0,1],\"dst2\":[1]}")
            .c_str());
    gw_subdev_dp_sync_transfer_handle(
        bind_req(2, 0, "[\"src1\"]",
                 "\"toResId\":[\"dst1\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0}],\"devMapping\":{\"dst1\":[0]}")
            .c_str());
    EXPECT_EQ(ack(2, 0), take(s_acks).back());
    EXPECT_EQ("{\"toResId\":[\"dst1\",\"dst2\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0},"
              "{\"from\":3,\"to\":3,\"type\":2}],\"devMapping\":{\"dst1\":[1],\"dst2\":[1]},\"index\":\"src1\"}",
              ts("src1"));
    EXPECT_TRUE(targets("src1", 1).empty());
    subdev_dp_sync_transfer_standard_run();
    EXPECT_EQ("{\"toResId\":[\"dst1\",\"dst2\"],\"dpMapping\":[{\"from\":3,\"to\":3,\"type\":2}],"
              "\"devMapping\":{\"dst1\":[0],\"dst2\":[0]},\"index\":\"src1\"}",
              ts("src1"));
    EXPECT_EQ((std::vector<std::string>{"dst1:3", "dst2:3"}), targets("src1", 3));
    EXPECT_EQ(std::vector<std::string>{"src1:3"}, targets("dst2", 3)); // type 2: both ways

    // The last target goes: so does the record.
    gw_subdev_dp_sync_transfer_handle(bind_req(3, 0, "[\"src1\"]", "\"toResId\":[\"dst1\",\"dst2\"]").c_str());
    EXPECT_EQ(ack(3, 0), take(s_acks).back());
    EXPECT_EQ("<none>", ts("src1"));
    EXPECT_TRUE(targets("src1", 3).empty());
}

TEST_F(Rules, LoadDropsRulesOfGoneSourcesAndTheUnbindCleansUp)
{
    std::string ghost = "{" + kMap12 + ",\"index\":\"ghost\"}";
    ASSERT_EQ(0, gw_dp_sync_transfer_db_write("ghost", (const uint8_t *)ghost.c_str(), (uint32_t)ghost.size() + 1));
    std::string good = "{" + kMap12 + ",\"index\":\"src1\"}";
    ASSERT_EQ(0, gw_dp_sync_transfer_db_write("src1", (const uint8_t *)good.c_str(), (uint32_t)good.size() + 1));
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    EXPECT_EQ("<none>", ts("ghost"));
    EXPECT_EQ(std::vector<std::string>{"dst1:2"}, targets("src1", 1));
    // The target leaves: the rule loses it, and with its last target the record.
    ASSERT_EQ(0, gw_subdev_unbind("dst1"));
    EXPECT_EQ("<none>", ts("src1"));
    EXPECT_TRUE(targets("src1", 1).empty());
}

TEST_F(Rules, RefreshKeepsWhatFailedAndTheStateUntilAllWentIn)
{
    std::string old2 = "{\"toResId\":[\"dst3\"],\"dpMapping\":[{\"from\":1,\"to\":1,\"type\":0}],"
                       "\"devMapping\":{\"dst3\":[0]},\"index\":\"src2\"}";
    ASSERT_EQ(0, gw_dp_sync_transfer_db_write("src2", (const uint8_t *)old2.c_str(), (uint32_t)old2.size() + 1));
    std::string stale = "{" + kMap12 + ",\"index\":\"dst2\"}";
    ASSERT_EQ(0, gw_dp_sync_transfer_db_write("dst2", (const uint8_t *)stale.c_str(), (uint32_t)stale.size() + 1));
    const char one[8] = "1";
    ASSERT_EQ(0, wd_common_write(DP_SYNC_STAT_KEY, (const uint8_t *)one, sizeof one));
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    EXPECT_EQ(1, subdev_dp_sync_transfer_refresh_pending()); // a refresh was pending at start

    // The list names src1 and src2; src2's config cannot be had.
    g_list = "{\"devIds\":[\"src1\",\"src2\"]}";
    g_src2_fails = true;
    subdev_http_set_gw_post(map_post);
    subdev_dp_sync_transfer_refresh_run();
    EXPECT_EQ("{" + kMap12 + ",\"index\":\"src1\"}", ts("src1"));
    EXPECT_EQ(old2, ts("src2")); // kept
    EXPECT_EQ(stale, ts("dst2")); // nothing deleted while an item failed
    EXPECT_EQ(std::vector<std::string>{"dst3:1"}, targets("src2", 1));
    EXPECT_EQ("1", kv(DP_SYNC_STAT_KEY).substr(0, 1));
    {
        std::lock_guard<std::mutex> g(s_mu);
        ASSERT_EQ(3u, g_bodies.size());
        EXPECT_EQ("{\"devIds\":\"\",\"searchType\":0}", g_bodies[0]);
        EXPECT_EQ("{\"devIds\":\"src1\",\"searchType\":1}", g_bodies[1]);
        g_bodies.clear();
    }

    // Everything goes in now: the rule of a source the cloud no longer lists goes, the state is 0.
    g_list = "{\"devIds\":[\"src1\"]}";
    subdev_dp_sync_transfer_refresh_run();
    EXPECT_EQ("<none>", ts("src2"));
    EXPECT_EQ("<none>", ts("dst2"));
    EXPECT_EQ("{" + kMap12 + ",\"index\":\"src1\"}", ts("src1"));
    EXPECT_EQ("0", kv(DP_SYNC_STAT_KEY).substr(0, 1));
}

TEST_F(Rules, RebindFaultReplacementAndTheCloudCommandScheduleARefresh)
{
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    EXPECT_EQ(0, subdev_dp_sync_transfer_refresh_pending());
    EXPECT_EQ("0", kv(DP_SYNC_STAT_KEY).substr(0, 1));
    const char *none = "dst3"; // no rule concerns it: its rebind changes nothing
    qx_publish_event("dev.rebind", &none);
    EXPECT_EQ(0, subdev_dp_sync_transfer_refresh_pending());
    gw_subdev_dp_sync_transfer_handle(bind_req(1, 1, "[\"src1\"]", kMap12).c_str());
    const char *id = "dst1";
    qx_publish_event("dev.rebind", &id);
    EXPECT_EQ(1, subdev_dp_sync_transfer_refresh_pending());
    EXPECT_EQ("1", kv(DP_SYNC_STAT_KEY).substr(0, 1));
    cJSON *cmd = cJSON_Parse("{\"data\":{\"cmd\":2}}");
    EXPECT_EQ(-1, subdev_dp_sync_transfer_ng_cmd_cb(cmd));
    cJSON_Delete(cmd);
    cmd = cJSON_Parse("{\"cmd\":1}");
    EXPECT_EQ(0, subdev_dp_sync_transfer_ng_cmd_cb(cmd));
    cJSON_Delete(cmd);
    EXPECT_EQ(1, subdev_dp_sync_transfer_refresh_pending());
    EXPECT_EQ(0, qx_publish_event(GW_EVT_FAULT_RPL, nullptr));
    EXPECT_EQ(1, subdev_dp_sync_transfer_refresh_pending());
}

TEST_F(Rules, EngineCommandsTheCoupledDevices)
{
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    gw_subdev_dp_sync_transfer_handle(
        bind_req(1, 1, "[\"src1\"]",
                 "\"toResId\":[\"dst1\"],\"dpMapping\":[{\"from\":1,\"to\":2,\"type\":0},{\"from\":4,\"to\":4,\"type\":0},"
                 "{\"from\":1,\"to\":3,\"type\":0},{\"from\":5,\"to\":5,\"type\":2},{\"from\":3,\"to\":6,\"type\":0}],"
                 "\"devMapping\":{\"dst1\":[0,1,2,3,4]}")
            .c_str());
    take(s_acks);
    obj_dp_data dps[3] = {};
    dps[0].dpid = 1;
    dps[0].type = PROP_BOOL;
    dps[0].value.dp_bool = 1;
    char text[] = "x\",\"1\":true,\"y\":\"";
    dps[1].dpid = 4;
    dps[1].type = PROP_STR;
    dps[1].value.dp_str = text;
    dps[2].dpid = 3;
    dps[2].type = PROP_VALUE;
    dps[2].value.dp_value = -7;
    obj_report("src1", dps, 3);
    auto cmds = take(s_cmds);
    // DP 1 -> 2 (bool); DP 1 -> 3 skipped (bool to value); the text stays one escaped value;
    // DP 3 -> raw DP 6 as Base64 of {1, 3, type 1, length 4, -7 big-endian}.
    EXPECT_EQ((std::vector<std::string>{"3 {\"cid\":\"dst1\",\"dps\":{\"2\":true}}",
                                         "3 {\"cid\":\"dst1\",\"dps\":{\"4\":\"x\\\",\\\"1\\\":true,\\\"y\\\":\\\"\"}}",
                                         "3 {\"cid\":\"dst1\",\"dps\":{\"6\":\"AQMBAAT////5\"}}"}),
              cmds);
    // The target's report of a type-0 mapping sends nothing; of the type-2 one it sets the source.
    obj_dp_data e = {};
    e.dpid = 5;
    e.type = PROP_ENUM;
    e.value.dp_enum = 2;
    obj_report("dst1", &e, 1);
    obj_dp_data b = {};
    b.dpid = 2;
    b.type = PROP_BOOL;
    obj_report("dst1", &b, 1);
    EXPECT_EQ(std::vector<std::string>{"3 {\"cid\":\"src1\",\"dps\":{\"5\":\"c\"}}"}, take(s_cmds));
    e.value.dp_enum = 3; // three names: over the limit
    obj_report("dst1", &e, 1);
    EXPECT_TRUE(take(s_cmds).empty());
}

TEST_F(Rules, RawReportsAreWalkedElementByElement)
{
    ASSERT_EQ(0, gw_subdev_dp_sync_transfer_init());
    gw_subdev_dp_sync_transfer_handle(
        bind_req(1, 1, "[\"src1\"]",
                 "\"toResId\":[\"dst1\"],\"dpMapping\":[{\"from\":6,\"to\":2,\"type\":0},{\"from\":6,\"to\":3,\"type\":0}],"
                 "\"devMapping\":{\"dst1\":[0,1]}")
            .c_str());
    // Version 1; element {DP 2, bool, 1 byte, 1}; element {DP 3, value, 4 bytes, 300}.
    raw_report("src1", 6, {1, 2, 0, 0, 1, 1, 3, 1, 0, 4, 0, 0, 1, 44});
    EXPECT_EQ((std::vector<std::string>{"3 {\"cid\":\"dst1\",\"dps\":{\"2\":true}}",
                                         "3 {\"cid\":\"dst1\",\"dps\":{\"3\":300}}"}),
              take(s_cmds));
    raw_report("src1", 6, {0, 2, 0, 0, 1, 1}); // version 0: ignored
    EXPECT_TRUE(take(s_cmds).empty());
    LogCapture log;
    raw_report("src1", 6, {1, 2, 0, 0, 9, 1}); // claims 9 bytes
    EXPECT_TRUE(take(s_cmds).empty());
    EXPECT_TRUE(log.has("abnormal raw data."));
}

TEST_F(Rules, SubscribeRecordsAnswersAndLookup)
{
    dp_subscribe_target *l = nullptr;
    uint32_t n = 77;
    EXPECT_EQ(-1, subdev_dp_subscribe_get_rules("src1", 1, &l, &n));
    EXPECT_EQ(77u, n);
    ASSERT_EQ(0, gw_subdev_dp_subscribe_init(nullptr));
    const std::string body = "\"from_dev_id\":[\"src1\",\"src2\"],\"to_dev_id\":[\"dst1\"],"
                             "\"dp_mapping\":[{\"from\":\"1\",\"to\":\"2\",\"type\":2}]";
    gw_subdev_dp_subscribe_handle(("{\"ack_no\":4,\"operate\":1," + body + "}").c_str());
    EXPECT_EQ(std::vector<std::string>{"{\"reqType\":\"device_bind\",\"ack_no\":4,\"ack\":1}"}, take(s_acks));
    EXPECT_EQ("{" + body + ",\"index\":\"src1\"}", sub("src1"));
    EXPECT_EQ("{" + body + ",\"index\":\"src2\"}", sub("src2"));
    ASSERT_EQ(0, subdev_dp_subscribe_get_rules("src1", 1, &l, &n));
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("dst1", l[0].id);
    EXPECT_EQ(2, l[0].dpid);
    pal_free(l);
    // The subscriber's report of the "to" DP of a type-2 mapping names each source and "from".
    ASSERT_EQ(0, subdev_dp_subscribe_get_rules("dst1", 2, &l, &n));
    ASSERT_EQ(2u, n);
    EXPECT_EQ(1, l[0].dpid);
    EXPECT_EQ("src1src2", std::string(l[0].id) + l[1].id);
    pal_free(l);
    cJSON *map = nullptr;
    ASSERT_EQ(0, subdev_dp_subscribe_get_rule_map("dst1", &map));
    EXPECT_EQ(2, cJSON_GetArraySize(map));
    cJSON_Delete(map);

    // A failed add keeps the old rule: a mapping with a numeric "from" does not parse.
    gw_subdev_dp_subscribe_handle("{\"ack_no\":5,\"operate\":2,\"from_dev_id\":[\"src1\"],\"to_dev_id\":[\"dst2\"],"
                                  "\"dp_mapping\":[{\"from\":1,\"to\":\"2\",\"type\":0}]}");
    EXPECT_EQ(std::vector<std::string>{"{\"reqType\":\"device_bind\",\"ack_no\":5,\"ack\":2}"}, take(s_acks));
    EXPECT_EQ("{" + body + ",\"index\":\"src1\"}", sub("src1"));
    // A failed write is a failure too, and keeps the old rule: a record over the table's size.
    std::string many = "[";
    for (int i = 0; i < 900; i++)
        many += std::string(i ? "," : "") + "\"dstXXXXXXXXXXXX" + std::to_string(i) + "\"";
    many += "]";
    gw_subdev_dp_subscribe_handle(("{\"ack_no\":6,\"operate\":1,\"from_dev_id\":[\"src1\"],\"to_dev_id\":" + many +
                                   ",\"dp_mapping\":[{\"from\":\"1\",\"to\":\"2\",\"type\":0}]}")
                                      .c_str());
    EXPECT_EQ(std::vector<std::string>{"{\"reqType\":\"device_bind\",\"ack_no\":6,\"ack\":2}"}, take(s_acks));
    EXPECT_EQ("{" + body + ",\"index\":\"src1\"}", sub("src1"));
    ASSERT_EQ(0, subdev_dp_subscribe_get_rules("src1", 1, &l, &n));
    EXPECT_EQ(1u, n);
    pal_free(l);

    // operate 3 fails, no ack_no gets no answer, operate 0 removes without "dp_mapping".
    gw_subdev_dp_subscribe_handle(("{\"ack_no\":7,\"operate\":3," + body + "}").c_str());
    gw_subdev_dp_subscribe_handle(("{\"operate\":1," + body + "}").c_str());
    gw_subdev_dp_subscribe_handle("{\"ack_no\":8,\"operate\":0,\"from_dev_id\":[\"src1\",\"src2\"],\"to_dev_id\":[\"dst1\"]}");
    EXPECT_EQ((std::vector<std::string>{"{\"reqType\":\"device_bind\",\"ack_no\":7,\"ack\":2}",
                                         "{\"reqType\":\"device_bind\",\"ack_no\":8,\"ack\":1}"}),
              take(s_acks));
    EXPECT_EQ("<none>", sub("src1"));
    EXPECT_EQ(-1, subdev_dp_subscribe_get_rules("dst1", 2, &l, &n));
}

TEST_F(Rules, SubscribeFirstMappingOfADpDecides)
{
    ASSERT_EQ(0, gw_subdev_dp_subscribe_init(nullptr));
    gw_subdev_dp_subscribe_handle("{\"ack_no\":1,\"operate\":1,\"from_dev_id\":[\"src1\"],\"to_dev_id\":[\"dst1\",\"dst2\"],"
                                  "\"dp_mapping\":[{\"from\":\"1\",\"to\":\"2\",\"type\":1},"
                                  "{\"from\":\"1\",\"to\":\"3\",\"type\":0}]}");
    dp_subscribe_target *l = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-1, subdev_dp_subscribe_get_rules("src1", 1, &l, &n));
    ASSERT_EQ(0, subdev_dp_subscribe_get_rules("dst2", 2, &l, &n));
    ASSERT_EQ(1u, n);
    EXPECT_STREQ("src1", l[0].id);
    EXPECT_EQ(1, l[0].dpid);
    pal_free(l);
}

} // namespace

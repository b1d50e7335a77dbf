// Device reports from the Python fake host through the receiver: a group command heard on a group
// becomes a member's own report; a local tool's ZCL command goes out to the fake host.
#include "kora_z3_dev_report.h"

#include "z3_core_fixture.h"

#include "group_scene_serve.h"
#include "kora_gw_base_event.h"
#include "subdev_grp_scene.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <string>
#include <vector>

namespace {

using namespace zcf;

std::atomic<uint64_t> g_now{9000000};
uint64_t now_clock() { return g_now.load(); }

std::mutex g_mu;
std::vector<std::string> g_seen;
void seen(const std::string &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    g_seen.push_back(s);
}
std::vector<std::string> take()
{
    std::lock_guard<std::mutex> g(g_mu);
    std::vector<std::string> v;
    v.swap(g_seen);
    return v;
}

class DevReports : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, kora_z3_dev_report_init());
        z3_dev_report_ops ops = {};
        ops.data_report_by_profile = [](z3_zcl_msg *m, const char *id, uint32_t, uint8_t *data, uint32_t len) {
            seen(std::string("report ") + id + " ep " + std::to_string(m->src_endpoint) + " cluster " +
                 std::to_string(m->cluster_id) + " cmd " + std::to_string(m->cmd_id) + " " +
                 zb_hex(std::vector<uint8_t>(data, data + len)));
            m->dp_id = 4;
            return 0;
        };
        ops.grp_scene_cmd_add = [](const char *start, uint16_t sce, uint8_t dpid) {
            seen(std::string("cmd ") + start + " " + std::to_string(sce) + " " + std::to_string(dpid));
            return 0;
        };
        ops.sub_dev_log = [](const char *id, uint32_t t, int code) {
            seen(std::string("log ") + (id ? id : "-") + " " + std::to_string(t) + " " + std::to_string(code));
            return 0;
        };
        kora_z3_dev_report_set_ops(&ops);
    }
};

std::vector<uint8_t> grp_rec(uint16_t gid, uint16_t sid, uint16_t cluster, std::vector<uint8_t> frame)
{
    std::vector<uint8_t> r = {(uint8_t)gid, (uint8_t)(gid >> 8), (uint8_t)sid, (uint8_t)(sid >> 8),
                              (uint8_t)cluster, (uint8_t)(cluster >> 8), (uint8_t)frame.size(), 0};
    r.insert(r.end(), frame.begin(), frame.end());
    r.resize(40, 0);
    return r;
}

bool wait_seen(size_t n)
{
    return wait_until([n] {
        std::lock_guard<std::mutex> g(g_mu);
        return g_seen.size() >= n;
    }, 5000);
}

TEST_F(DevReports, GroupCommandBecomesAMembersReport)
{
    // Group 20: a curtain-type member (kit type 10, skipped), then a 4-gang switch (kit type 3).
    const char *skip = "00124b0000300001", *gang = "00124b0000300002";
    for (const char *id : {skip, gang})
        if (!kora_iot_get_dev_if(id)) {
            ASSERT_TRUE(fx::subdev_add_local(3, id));
        }
    kora_iot_get_dev_if(skip)->uddd = 0x0A00;
    kora_iot_get_dev_if(gang)->uddd = 0x032B;
    ASSERT_EQ(0, group_add_store("20", GRP_SCE_MODE_DEC, skip));
    ASSERT_EQ(0, group_add_store("20", GRP_SCE_MODE_DEC, gang));
    take();
    struct Case {
        const char *name;
        std::vector<uint8_t> rec;
        std::vector<std::string> want;
    } cases[] = {
        {"a Toggle heard for group 23", grp_rec(23, 0, 6, {0x01, 0x10, 0x02}),
         {std::string("report ") + gang + " ep 4 cluster 6 cmd 10 00002002", "cmd 20 0 4"}},
        {"Move to Level 0x80 for group 21", grp_rec(21, 0, 8, {0x01, 0x11, 0x00, 0x80, 0x0a, 0x00}),
         {std::string("report ") + gang + " ep 2 cluster 8 cmd 10 00002080", "cmd 20 0 4"}},
        {"a scene recall names its group", grp_rec(23, 5, 5, {0x01, 0x12, 0x05, 0x17, 0x00, 0x05}), {"cmd 23 5 0"}},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(host->send(HOST_MSG_GROUP_SCENE_RPT, c.rec)) << c.name;
        ASSERT_TRUE(wait_seen(c.want.size())) << c.name;
        EXPECT_EQ(c.want, take()) << c.name;
    }
    // Nothing for a group without a suitable member, a global frame or an endpoint outside the
    // layout; a later report shows they were handled.
    ASSERT_TRUE(host->send(HOST_MSG_GROUP_SCENE_RPT, grp_rec(33, 0, 6, {0x01, 0x10, 0x02})));
    ASSERT_TRUE(host->send(HOST_MSG_GROUP_SCENE_RPT, grp_rec(23, 0, 6, {0x00, 0x10, 0x02})));
    ASSERT_TRUE(host->send(HOST_MSG_GROUP_SCENE_RPT, grp_rec(27, 0, 6, {0x01, 0x10, 0x02})));
    ASSERT_TRUE(host->send(HOST_MSG_GROUP_SCENE_RPT, grp_rec(20, 7, 5, {})));
    ASSERT_TRUE(wait_seen(1));
    EXPECT_EQ((std::vector<std::string>{"cmd 20 7 0"}), take());
}

TEST_F(DevReports, ToolCommand)
{
    struct Case {
        const char *name;
        std::string json;
        bool sent;
    } cases[] = {
        {"a cluster command", R"({"mac":"00124b0000300002","privatetype":1,"desep":"2","cluster":"6","cmd":"1","payload":"aabb"})", true},
        {"no payload key", R"({"mac":"00124b0000300002","privatetype":1,"desep":"2","cluster":"6","cmd":"1"})", false},
        {"257 digits", std::string(R"({"mac":"00124b0000300002","privatetype":1,"desep":"2","cluster":"6","cmd":"1","payload":")") +
                           std::string(257, 'a') + "\"}", false},
        {"258 digits", std::string(R"({"mac":"00124b0000300002","privatetype":1,"desep":"2","cluster":"6","cmd":"1","payload":")") +
                           std::string(258, 'a') + "\"}", false},
        {"256 digits", std::string(R"({"mac":"00124b0000300002","privatetype":0,"desep":"2","cluster":"6","cmd":"1","payload":")") +
                           std::string(256, 'a') + "\"}", true},
        {"a short mac", R"({"mac":"00124b00003000","privatetype":1,"desep":"2","cluster":"6","cmd":"1","payload":""})", false},
    };
    for (const Case &c : cases) {
        host->drain();
        // The receiver takes 0xFF02 only from the debug tool's port, which this link has not got: the
        // handler is called as the receiver would.
        gw_user_cmd_send((const uint8_t *)c.json.c_str(), (uint32_t)c.json.size() + 1);
        std::vector<uint8_t> d;
        for (d = host->recv(c.sent ? 2000 : 300); !d.empty() && d[0] != HOST_MSG_ZCL_SEND; d = host->recv(300))
            ;
        EXPECT_EQ(c.sent, !d.empty()) << c.name;
        if (d.empty())
            continue;
        z3_zcl_msg r;
        memcpy(&r, d.data() + 4, 64);
        EXPECT_EQ(6, r.cluster_id) << c.name;
        EXPECT_EQ(2, r.dst_endpoint) << c.name;
        EXPECT_EQ(0x0104, r.profile_id) << c.name;
        EXPECT_EQ(c.json.find("\"privatetype\":0") != std::string::npos ? 1 : 2, r.cmd_type) << c.name;
    }
}

TEST_F(DevReports, AbilityCommand)
{
    const char *dev = "00124b0000300009";
    if (!kora_iot_get_dev_if(dev)) {
        ASSERT_TRUE(fx::subdev_add_local(3, dev));
    }
    const uint32_t u0 = 0x0200 | 1u << 21, u2_0 = 1u << 5; // flag 0's bit set before; an unmapped uddd2 bit
    struct Case {
        const char *name;
        uint8_t cmd;
        std::string data; // type byte, then the name
        std::string answer;
        uint32_t uddd, uddd2; // the words afterwards
    } cases[] = {
        {"command 0x01", 1, std::string("\0abc0080_pidpidpidpid", 21), "0101", u0, u2_0},
        {"type 1", 0, std::string("\1abc0080_pidpidpidpid", 21), "0104", u0, u2_0},
        {"not a type-5 name", 0, std::string("\0Philips", 8), "0102", u0, u2_0},
        {"a name of 33 characters", 0, std::string(1, '\0') + "abc0080_" + std::string(25, 'p'), "0102", u0, u2_0},
        {"flag 11: uddd2 bit 28, flag 0 cleared", 0, std::string("\0abc0080_pidpidpidpid", 21), "0100", 0x0200,
         u2_0 | 1u << 28},
        {"flag 8: uddd bit 30", 0, std::string("\0abc0010_pidpidpidpid", 21), "0100", 0x0200 | 1u << 30, u2_0},
    };
    for (const Case &c : cases) {
        kora_iot_get_dev_if(dev)->uddd = u0;
        kora_iot_get_dev_if(dev)->uddd2 = u2_0;
        host->drain();
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        const uint8_t eui[8] = {0x09, 0x00, 0x30, 0x00, 0x00, 0x4b, 0x12, 0x00};
        memcpy(m.eui64, eui, 8);
        m.cluster_id = 0xFC03;
        m.cmd_id = c.cmd;
        m.data_len = (uint16_t)c.data.size();
        EXPECT_EQ(0, kora_z3_fc03_ability_handle(&m, dev, (const uint8_t *)c.data.data(), u0, u2_0)) << c.name;
        std::vector<uint8_t> d;
        for (d = host->recv(2000); !d.empty() && d[0] != HOST_MSG_ZCL_SEND; d = host->recv(300))
            ;
        ASSERT_FALSE(d.empty()) << c.name;
        z3_zcl_msg r;
        memcpy(&r, d.data() + 4, 64);
        EXPECT_EQ(0xFC03, r.cluster_id) << c.name;
        EXPECT_EQ(1, r.dst_endpoint) << c.name;
        EXPECT_EQ(c.answer, zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + r.data_len))) << c.name;
        EXPECT_EQ(c.uddd, kora_iot_get_dev_if(dev)->uddd) << c.name;
        EXPECT_EQ(c.uddd2, kora_iot_get_dev_if(dev)->uddd2) << c.name;
    }
}

TEST_F(DevReports, RepeatedJoinRecord)
{
    const char *dev = "00124b000030000a";
    if (!kora_iot_get_dev_if(dev)) {
        ASSERT_TRUE(fx::subdev_add_local(3, dev));
    }
    struct Case {
        const char *name;
        const char *manu;
        uint32_t uddd, uddd2;
        uint8_t fast;
        uint32_t want_uddd, want_uddd2;
    } cases[] = {
        // Flag 11 sets only uddd2 bit 28; flag 8 sets uddd2 bit 30 (not uddd).
        {"flag 11", "abc0080_pidpidpidpid", 0x0300, 0, 0, 0x0300, 1u << 28},
        {"flag 8", "abc0010_pidpidpidpid", 0x0300, 0, 0, 0x0300, 1u << 30},
        {"a fast join", "abc0000_pidpidpidpid", 0x0300, 1u << 28, 1, 0x0300, 1u << 30},
        {"another name still stores a changed uddd", "Philips", 0x0301, 1u << 5, 0, 0x0301, 1u << 5},
    };
    for (const Case &c : cases) {
        kora_iot_get_dev_if(dev)->uddd = 0x0200;
        kora_iot_get_dev_if(dev)->uddd2 = 0;
        z3_dev_join_info rec;
        memset(&rec, 0, sizeof rec);
        snprintf(rec.EuiStr, sizeof rec.EuiStr, "%s", dev);
        snprintf(rec.manuName, sizeof rec.manuName, "%s", c.manu);
        rec.uddd = c.uddd;
        rec.uddd2 = c.uddd2;
        rec.isFastJoin = c.fast;
        EXPECT_EQ(0, kora_z3_dev_join_update_handle((const uint8_t *)&rec, sizeof rec)) << c.name;
        EXPECT_EQ(c.want_uddd, kora_iot_get_dev_if(dev)->uddd) << c.name;
        EXPECT_EQ(c.want_uddd2, kora_iot_get_dev_if(dev)->uddd2) << c.name;
    }
    z3_dev_join_info rec;
    memset(&rec, 0, sizeof rec);
    snprintf(rec.EuiStr, sizeof rec.EuiStr, "00124b00003000ff");
    rec.uddd = 0x0300;
    EXPECT_EQ(-1, kora_z3_dev_join_update_handle((const uint8_t *)&rec, sizeof rec)); // unknown device
    EXPECT_EQ(-1, kora_z3_dev_join_update_handle((const uint8_t *)&rec, sizeof rec - 1));
}

std::vector<uint8_t> code_msg(uint32_t claimed, uint32_t records)
{
    std::vector<uint8_t> p(44, 0);
    memcpy(p.data(), "00124b0000300005", 16);
    memcpy(p.data() + 36, &claimed, 4);
    p[40] = 8;
    for (uint32_t i = 0; i < records; i++) {
        uint32_t t = 1000 + i, code = 7 + i;
        p.insert(p.end(), (uint8_t *)&t, (uint8_t *)&t + 4);
        p.insert(p.end(), (uint8_t *)&code, (uint8_t *)&code + 4);
    }
    return p;
}

TEST_F(DevReports, DiagnosticRecords)
{
    struct Case {
        const char *name;
        uint32_t claimed, records;
        bool raw; // the datagram ends after the records
        std::vector<std::string> want;
    } cases[] = {
        {"no record", 0, 0, false, {"log 00124b0000300005 0 0"}},
        {"three records", 3, 3, false, {"log - 1000 7", "log - 1001 8", "log 00124b0000300005 1002 9"}},
        {"20 claimed: 15 read", 20, 20, false, {}},
        {"10 claimed, 2 received", 10, 2, true, {"log - 1000 7", "log 00124b0000300005 1001 8"}},
    };
    for (const Case &c : cases) {
        take();
        std::vector<uint8_t> p = code_msg(c.claimed, c.records);
        if (c.raw) {
            std::vector<uint8_t> raw = {0x10, 0x10, 0, 0};
            raw.insert(raw.end(), p.begin(), p.end());
            ASSERT_TRUE(host->send_raw(raw)) << c.name;
        } else {
            ASSERT_TRUE(host->send(HOST_MSG_CODE_REPORT, p)) << c.name;
        }
        size_t n = c.want.empty() ? 15 : c.want.size();
        ASSERT_TRUE(wait_seen(n)) << c.name;
        std::vector<std::string> got = take();
        if (c.want.empty()) {
            ASSERT_EQ(15u, got.size()) << c.name;
            EXPECT_EQ("log 00124b0000300005 1014 21", got.back()) << c.name;
        } else {
            EXPECT_EQ(c.want, got) << c.name;
        }
    }
}

TEST_F(DevReports, ResetResultAndLocalLeave)
{
    kora_z3_set_network_ready(1);
    const char *rs = "00124b000030000b", *plain = "00124b000030000c";
    for (const char *id : {rs, plain})
        if (!kora_iot_get_dev_if(id)) {
            ASSERT_TRUE(fx::subdev_add_local(3, id));
        }
    kora_iot_get_dev_if(rs)->uddd = 0x0300 | 1u << 22;
    kora_iot_get_dev_if(plain)->uddd = 0x0300;
    auto result = [](const char *id, uint8_t b23, uint8_t b24) {
        std::vector<uint8_t> p(64, 0);
        for (int i = 0; i < 8; i++) {
            char b[3] = {id[14 - 2 * i], id[15 - 2 * i], 0};
            p[i] = (uint8_t)strtoul(b, nullptr, 16);
        }
        p[23] = b23;
        p[24] = b24;
        return p;
    };
    struct Case {
        const char *name;
        const char *id;
        uint8_t b23, b24;
        int flag_after;
    } cases[] = {
        {"the device failed", rs, 0xFF, 1, 1},
        {"not a result record", rs, 0x00, 0, 1},
        {"no reset support", plain, 0xFF, 0, 1},
        {"success", rs, 0xFF, 0, 0},
    };
    for (const Case &c : cases) {
        kora_iot_get_dev_if(c.id)->reset_flag = 1;
        kora_z3_reset_result_handle(result(c.id, c.b23, c.b24).data(), 64);
        EXPECT_EQ(c.flag_after, kora_iot_get_dev_if(c.id)->reset_flag) << c.name;
    }
    // Local leave: the sub-device log once within 5 s, again after.
    take();
    std::vector<uint8_t> leave(34, 0);
    memcpy(leave.data(), plain, 16);
    kora_z3_local_leave_handle(leave.data(), 34);
    g_now += 3000;
    kora_z3_local_leave_handle(leave.data(), 34);
    EXPECT_EQ((std::vector<std::string>{std::string("log ") + plain + " 0 1000"}), take());
    g_now += 3000;
    kora_z3_local_leave_handle(leave.data(), 34);
    EXPECT_EQ((std::vector<std::string>{std::string("log ") + plain + " 0 1000"}), take());
    kora_z3_set_network_ready(0);
    g_now += 6000;
    kora_z3_local_leave_handle(leave.data(), 34); // before the network is ready: nothing
    EXPECT_TRUE(take().empty());
}

} // namespace

// The DP codecs against a UDP socket in the Zigbee host's place: DP commands in, the host messages
// 5 that reach the socket out (decoded to cluster, command, endpoints and payload hex); ZCL frames
// in, the DPs that reach the report hooks out.
#pragma once

#include "kora_z3_codec.h"
#include "kora_z3_core.h"
#include "pal_log.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "test_fixtures.h"
#include "zb_link_peer.h"

#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace cdc {

inline std::vector<uint8_t> hx(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return v;
}

inline std::string tohex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// One frame as the host receives it: "cluster/type/command ep src>dst [gGROUP] : payload".
inline std::string frame_text(const host_msg &m)
{
    z3_zcl_msg r;
    memcpy(&r, m.payload, Z3_ZCL_MSG_WIRE_LEN);
    char b[96];
    snprintf(b, sizeof b, "%04X/%u/%02X ep %u>%u", r.cluster_id, r.cmd_type, r.cmd_id, r.src_endpoint,
             r.dst_endpoint);
    std::string s = b;
    if (r.addr_mode == 1) {
        snprintf(b, sizeof b, " g%u", r.group_id);
        s += b;
    }
    return s + " : " + tohex(m.payload + Z3_ZCL_MSG_WIRE_LEN, r.data_len);
}

// The report hooks' log: "dp type value" per object DP ("2 b1", "43 s'abc'"), "raw 210 : hex",
// "stat 17 v100 @t".
inline std::mutex &rep_mu()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::string> &rep_log()
{
    static std::vector<std::string> v;
    return v;
}
inline std::vector<uint8_t> &rep_kinds()
{
    static std::vector<uint8_t> v;
    return v;
}
inline std::string dp_text(const obj_dp_data &d)
{
    static const char t[] = "bvsem";
    std::string s = std::to_string(d.dpid) + " " + (d.type < 5 ? t[d.type] : '?');
    if (d.type == 2)
        return s + "'" + (d.value.dp_str ? d.value.dp_str : "") + "'";
    return s + std::to_string(d.value.dp_value);
}
inline void hook_dp(const char *, const obj_dp_data *dps, uint32_t cnt, uint8_t kind)
{
    std::lock_guard<std::mutex> g(rep_mu());
    std::string s;
    for (uint32_t i = 0; i < cnt; i++)
        s += (i ? ", " : "") + dp_text(dps[i]);
    rep_log().push_back(s);
    rep_kinds().push_back(kind);
}
inline void hook_raw(const char *, uint8_t dpid, const uint8_t *d, uint32_t len)
{
    std::lock_guard<std::mutex> g(rep_mu());
    rep_log().push_back("raw " + std::to_string(dpid) + " : " + tohex(d, len));
}
inline void hook_stat(const char *, const obj_dp_data *dp)
{
    std::lock_guard<std::mutex> g(rep_mu());
    rep_log().push_back("stat " + dp_text(*dp) + " @" + std::to_string(dp->time_stamp));
}
inline std::vector<std::string> take_reports()
{
    std::lock_guard<std::mutex> g(rep_mu());
    std::vector<std::string> v;
    v.swap(rep_log());
    rep_kinds().clear();
    return v;
}

// An object command of the DPs (bool, value, enum: dp_value; strings kept alive by the caller).
struct Cmd {
    std::vector<uint8_t> mem;
    recv_obj_dp_cmd *obj(const char *cid, const std::vector<obj_dp_data> &dps, uint8_t dtt = 0, char *mbid = nullptr)
    {
        mem.assign(sizeof(recv_obj_dp_cmd) + dps.size() * sizeof(obj_dp_data), 0);
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)mem.data();
        c->dtt_tp = dtt;
        c->cid = (char *)cid;
        c->mb_id = mbid;
        c->dps_cnt = (uint32_t)dps.size();
        for (size_t i = 0; i < dps.size(); i++)
            c->dps[i] = dps[i];
        return c;
    }
    recv_raw_dp_cmd *raw(const char *cid, uint8_t dpid, const std::vector<uint8_t> &data, uint8_t dtt = 0,
                         char *mbid = nullptr)
    {
        mem.assign(sizeof(recv_raw_dp_cmd) + data.size(), 0);
        recv_raw_dp_cmd *c = (recv_raw_dp_cmd *)mem.data();
        c->dtt_tp = dtt;
        c->cid = (char *)cid;
        c->mb_id = mbid;
        c->dpid = dpid;
        c->len = (uint32_t)data.size();
        if (!data.empty())
            memcpy(c->data, data.data(), data.size());
        return c;
    }
};

inline obj_dp_data dp(uint8_t id, uint8_t type, int32_t v)
{
    obj_dp_data d;
    memset(&d, 0, sizeof d);
    d.dpid = id;
    d.type = type;
    d.value.dp_value = v;
    return d;
}
inline obj_dp_data dps(uint8_t id, const char *s)
{
    obj_dp_data d = dp(id, 2, 0);
    d.value.dp_str = (char *)s;
    return d;
}

// An uplink frame of the fuzz loops to the device with n payload bytes: profile 0x0104, a cluster
// and a command drawn from the lists, command type 1-3, endpoint 0-3 and, a third of the time, a
// length that claims 20 bytes more than were received.
template <typename Gen, size_t NC, size_t NM>
z3_zcl_msg fuzz_msg(Gen &gen, const char *dev_id, size_t n, const uint16_t (&clusters)[NC], const uint8_t (&cmds)[NM])
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 8; i++)
        m.eui64[7 - i] = (uint8_t)std::stoul(std::string(dev_id + 2 * i, 2), nullptr, 16);
    m.profile_id = 0x0104;
    m.cluster_id = clusters[gen() % NC];
    m.cmd_type = (uint8_t)(1 + gen() % 3);
    m.cmd_id = cmds[gen() % NM];
    m.src_endpoint = (uint8_t)(gen() % 4);
    m.data_len = (uint16_t)(gen() % 3 == 0 ? n + 20 : n);
    return m;
}

class CodecLink : public ::testing::Test {
protected:
    static fx::TempRoot *root;
    static zbl::HostPeer *host;

    // Adds a device with its descriptor words (once per id).
    static void add_dev(const char *id, uint32_t uddd, uint32_t uddd2 = 0)
    {
        ASSERT_TRUE(fx::subdev_add_local(6, id));
        subdev_dev_if *d = kora_iot_get_dev_if(id);
        ASSERT_NE(nullptr, d);
        d->uddd = uddd;
        d->uddd2 = uddd2;
    }
    // The Lua manager's answers a codec asks for: no script handles the device; a DP's endpoint
    // from dp_eps. Cleared at the suite's end.
    static void lua_ops_set(int (*dp_eps)(const char *, uint8_t, uint8_t *))
    {
        z3_lua_mgr_ops *ops = kora_z3_lua_mgr_get_ops();
        ops->is_handled = [](const char *, int *flag) {
            *flag = 0;
            return 0;
        };
        ops->get_dp_eps = dp_eps;
    }
    static void lua_ops_clear()
    {
        z3_lua_mgr_ops *ops = kora_z3_lua_mgr_get_ops();
        ops->is_handled = nullptr;
        ops->get_dp_eps = nullptr;
    }
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        kora_z3_svc_init();
        kora_z3_dp_layout_init(); // the DP endpoints and groups of the channel
        kora_z3_set_network_ready(1); // the uplink entry takes frames of a ready network only
        root = new fx::TempRoot();
        host = new zbl::HostPeer();
        ASSERT_NE(0, zbl::start_link(host->port()));
        static const z3_app_report_hooks h = {hook_dp, hook_raw, hook_stat};
        kora_z3_app_report_hooks_set(&h);
    }
    static void TearDownTestSuite()
    {
        kora_z3_app_report_hooks_set(nullptr);
        delete host;
    }
    void SetUp() override
    {
        frames();
        take_reports();
        kora_z3_sce_list_clear();
    }
    // The frames that reached the host since the last call (each sent before the command returned).
    std::vector<std::string> frames()
    {
        std::vector<std::string> v;
        for (const host_msg &m : host->all(5)) {
            EXPECT_EQ((uint32_t)HOST_MSG_ZCL_SEND, m.id);
            v.push_back(frame_text(m));
            record_frame(m);
        }
        return v;
    }
    // With PANEL_ZCL_FRAMES set, every frame is also appended there for the independent decoders
    // (scripts/zcl_decode_check.py): cluster, command type, command, payload hex.
    static void record_frame(const host_msg &m)
    {
        const char *path = getenv("PANEL_ZCL_FRAMES");
        if (!path)
            return;
        z3_zcl_msg r;
        memcpy(&r, m.payload, Z3_ZCL_MSG_WIRE_LEN);
        FILE *f = fopen(path, "a");
        if (!f)
            return;
        fprintf(f, "%04X\t%u\t%02X\t%s\n", r.cluster_id, r.cmd_type, r.cmd_id,
                tohex(m.payload + Z3_ZCL_MSG_WIRE_LEN, r.data_len).c_str());
        fclose(f);
    }
    static int down(const char *id, void *cmd, uint8_t kind)
    {
        void *p = cmd;
        return kora_z3_DevDataDown(id, &p, kind);
    }
    // A global or cluster-specific frame from the device through the uplink dispatch.
    static void up(const char *id, uint16_t cluster, uint8_t cmd_type, uint8_t cmd, uint8_t ep, const std::string &hex,
                   uint16_t group = 0, z3_zcl_msg *out = nullptr)
    {
        std::vector<uint8_t> p = hx(hex);
        uint8_t *buf = new uint8_t[p.size() + 1]; // exactly the payload (and the trailing byte the link adds)
        if (!p.empty())
            memcpy(buf, p.data(), p.size());
        buf[p.size()] = 0;
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.profile_id = 0x0104;
        m.cluster_id = cluster;
        m.cmd_type = cmd_type;
        m.cmd_id = cmd;
        m.src_endpoint = ep;
        m.dst_endpoint = 1;
        m.group_id = group;
        m.data_len = (uint16_t)p.size();
        m.data = buf;
        const subdev_dev_if *d = kora_iot_get_dev_if(id);
        ASSERT_NE(nullptr, d);
        kora_z3_data_report_by_profile(&m, id, d->uddd, buf, (uint16_t)p.size());
        if (out)
            *out = m;
        delete[] buf;
    }
};
inline fx::TempRoot *CodecLink::root;
inline zbl::HostPeer *CodecLink::host;

// Descriptor words: kit type in bits 8-15, sub-type in 0-7, profile kind in 16-19, standard bit 21.
constexpr uint32_t uddd_of(uint8_t type, uint8_t sub, uint32_t extra = 0) { return (uint32_t)type << 8 | sub | extra; }
constexpr uint32_t STD = 1u << 21;

} // namespace cdc

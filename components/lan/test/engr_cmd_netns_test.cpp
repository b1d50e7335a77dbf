// The engineering agent's command processor, one row per case: for each frame type the request,
// what the services are asked, and the exact frames sent back (return code, plain or encrypted,
// text), the processor's log lines and whether the type counted as its own. Each case runs on a
// fresh TCP connection of a tool to the running agent, so that the connection's trust is its own.
#include "app_agent_engr.h"
#include "kora_lan_engr.h"
#include "lan_crypto.h"
#include "lan_engr_cbs.h"
#include "lan_net_svr_key.h"

#include "dev_cntl.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_tls_rand.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "base_event.h"
#include "smart_frame.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kIp = "10.77.0.2";
const char *const kLocalKey = "0123456789abcdef";
const char *const kGwId = "gw6f1e2d3c4b5a69";
const uint32_t kMarkSeq = 0xEEEE;

fx::TempRoot *g_root;

// The gateway layer's clock: real time plus what a test has moved it by.
std::atomic<uint64_t> g_offset{0};
// Non-zero: the clock stands at this reading.
std::atomic<uint64_t> g_frozen{0};
uint64_t test_clock()
{
    uint64_t f = g_frozen.load();
    return f ? f : pal_system_get_millisecond() + g_offset.load();
}
// Holds the gateway's clock still for its scope; it goes on from where it stood.
struct FrozenClock {
    FrozenClock() { g_frozen = test_clock(); }
    ~FrozenClock() { thaw(); }
    void thaw()
    {
        uint64_t f = g_frozen.exchange(0);
        if (f)
            g_offset = f - pal_system_get_millisecond();
    }
};

// Lines of the agent's sender (app_agent_engr.cpp), of any thread, as "L message".
std::mutex g_send_log_mu;
std::vector<std::string> g_send_logs;

// The processor's own log lines (its two files), as "L message", of the test's thread only.
thread_local bool t_capture = false;
std::vector<std::string> g_logs;
void log_out(const char *line)
{
    if (!t_capture)
        return;
    std::string s(line);
    size_t a = s.find("][");
    size_t f = a == std::string::npos ? a : s.find("][", a + 2);
    size_t e = f == std::string::npos ? f : s.find("] ", f + 2);
    if (a == std::string::npos || f == std::string::npos || e == std::string::npos)
        return;
    std::string file = s.substr(f + 2, s.find(':', f + 2) - f - 2);
    if (file != "app_agent_engr_cmd.cpp" && file != "app_agent_engr_ug.cpp")
        return;
    std::string msg = s.substr(e + 2);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    g_logs.push_back(std::string(1, s[a - 1]) + " " + msg);
}

void send_log_out(const char *line)
{
    std::string s(line);
    size_t a = s.find("][");
    size_t f = a == std::string::npos ? a : s.find("][", a + 2);
    size_t e = f == std::string::npos ? f : s.find("] ", f + 2);
    if (a == std::string::npos || f == std::string::npos || e == std::string::npos)
        return;
    if (s.substr(f + 2, s.find(':', f + 2) - f - 2) != "app_agent_engr.cpp")
        return;
    std::string msg = s.substr(e + 2);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r'))
        msg.pop_back();
    std::lock_guard<std::mutex> g(g_send_log_mu);
    g_send_logs.push_back(std::string(1, s[a - 1]) + " " + msg);
}

// The sender's lines that contain part, so far.
std::vector<std::string> send_logs_with(const std::string &part)
{
    std::lock_guard<std::mutex> g(g_send_log_mu);
    std::vector<std::string> out;
    for (const std::string &l : g_send_logs)
        if (l.find(part) != std::string::npos)
            out.push_back(l);
    return out;
}

// What the services answer; reset before every case.
struct Services {
    int unpack = 0;
    std::string unpacked = "{\"dps\":{\"1\":true}}";
    int dev_cmd = 0;
    const char *dp_json = "{\"dps\":{\"1\":true}}";
    int dp_query = 0;
    int scene_panel = 0;
    int linkage = 0;
    const char *linkage_err = nullptr;
    int wifi = 0;
    const char *path = "/data/engineer/";
    int sub_dev_save = 0;
    int init_local = 0;
    int config_sync = 0;
    int config_sync_default = 0;
    int channel_set = 0;
    int channel_get = 0;
    int channel = 15;
    int unactive = 0;
    int group = 0;
    int scene = 0;
    int online = 0;
    std::vector<std::string> on = {"sub1", "sub2"}, off = {"sub3"};
    struct Dev {
        const char *id, *pid;
        int bound;
    };
    std::vector<Dev> devs = {{"sub1", "pk1", 1}, {"sub2", "pk2", 0}, {"sub3", nullptr, 1}};
    int dev_remove = 0;
    int permit = 1;
    int scene_action = 0;
};
Services g_svc;
std::vector<std::string> g_calls;

std::string json_text(const cJSON *j)
{
    if (!j)
        return "null";
    char *p = cJSON_PrintUnformatted(j);
    std::string s = p ? p : "?";
    free(p);
    return s;
}

DEV_CNTL_N_S *g_gw_dev, *g_sub_dev;

lan_engr_cbs services()
{
    lan_engr_cbs cb = {};
    cb.unpack = [](const uint8_t *data, uint32_t len, char **out) {
        g_calls.push_back("unpack " + std::string((const char *)data, len));
        if (g_svc.unpack != 0)
            return g_svc.unpack;
        *out = (char *)pal_malloc(g_svc.unpacked.size() + 1);
        memcpy(*out, g_svc.unpacked.c_str(), g_svc.unpacked.size() + 1);
        return 0;
    };
    cb.dev_cmd_send = [](cJSON *tree) {
        g_calls.push_back("dev_cmd " + json_text(tree));
        cJSON_Delete(tree);
        return g_svc.dev_cmd;
    };
    cb.dp_json_get = [](dev_cntl_s *dev) -> char * {
        g_calls.push_back(std::string("dp_json ") + (dev == g_gw_dev ? "gw" : dev == g_sub_dev ? "sub1" : "?"));
        if (!g_svc.dp_json)
            return nullptr;
        char *p = (char *)pal_malloc(strlen(g_svc.dp_json) + 1);
        strcpy(p, g_svc.dp_json);
        return p;
    };
    cb.dp_query = [](const cJSON *cid, const cJSON *dp) {
        g_calls.push_back("dp_query " + json_text(cid) + " " + json_text(dp));
        return g_svc.dp_query;
    };
    cb.scene_panel_send = [](cJSON *tree) {
        g_calls.push_back("scene_panel " + json_text(tree));
        cJSON_Delete(tree);
        return g_svc.scene_panel;
    };
    cb.linkage_sync_check = [](int mode, const cJSON *data, const char **err) {
        g_calls.push_back("linkage " + std::to_string(mode) + " " + json_text(data));
        *err = g_svc.linkage_err;
        return g_svc.linkage;
    };
    cb.wifi_ap_set = [](const char *ssid, const char *pw) {
        g_calls.push_back(std::string("wifi ") + ssid + " " + (pw ? pw : "(null)"));
        return g_svc.wifi;
    };
    cb.path_get = []() { return g_svc.path; };
    cb.stat_set = [](int stat) {
        g_calls.push_back("stat_set " + std::to_string(stat));
        get_gw_cntl()->gw_wsm.stat = (uint8_t)stat;
        return 0;
    };
    cb.sub_dev_list_save = [](const char *text, uint32_t len) {
        g_calls.push_back("sub_dev_save " + std::string(text, len));
        return g_svc.sub_dev_save;
    };
    cb.gw_cntl_init_local = []() {
        g_calls.push_back("init_local");
        return g_svc.init_local;
    };
    cb.config_sync = []() {
        g_calls.push_back("config_sync");
        return g_svc.config_sync;
    };
    cb.config_sync_default = []() {
        g_calls.push_back("config_sync_default");
        return g_svc.config_sync_default;
    };
    cb.finished = []() {
        g_calls.push_back("finished");
        return 0;
    };
    cb.channel_set = [](int ch) {
        g_calls.push_back("channel_set " + std::to_string(ch));
        return g_svc.channel_set;
    };
    cb.channel_get = [](int *ch) {
        g_calls.push_back("channel_get");
        *ch = g_svc.channel;
        return g_svc.channel_get;
    };
    cb.gw_unactive = [](int type) {
        g_calls.push_back("unactive " + std::to_string(type));
        return g_svc.unactive;
    };
    cb.scene_exe_by_id = [](const char *id) {
        g_calls.push_back(std::string("scene_exe ") + id);
        return 0;
    };
    cb.group_post = [](cJSON *tree) {
        g_calls.push_back("group_post " + json_text(tree));
        cJSON_Delete(tree);
        return g_svc.group;
    };
    cb.scene_post = [](cJSON *tree) {
        g_calls.push_back("scene_post " + json_text(tree));
        cJSON_Delete(tree);
        return g_svc.scene;
    };
    cb.dev_walk = [](void (*each)(const char *, const char *, int, void *), void *arg) {
        for (auto &d : g_svc.devs)
            each(d.id, d.pid, d.bound, arg);
    };
    cb.online_list = [](char ***on, int *n_on, char ***off, int *n_off) {
        g_calls.push_back("online_list");
        if (g_svc.online != 0)
            return g_svc.online;
        auto copy = [](const std::vector<std::string> &v, char ***out, int *n) {
            *n = (int)v.size();
            *out = (char **)pal_malloc(sizeof(char *) * (v.size() + 1));
            for (size_t i = 0; i < v.size(); i++) {
                (*out)[i] = (char *)pal_malloc(v[i].size() + 1);
                strcpy((*out)[i], v[i].c_str());
            }
        };
        copy(g_svc.on, on, n_on);
        copy(g_svc.off, off, n_off);
        return 0;
    };
    cb.dev_remove = [](const char *id) {
        g_calls.push_back(std::string("unbind ") + id);
        return g_svc.dev_remove;
    };
    return cb;
}

gw_infra_cbs infra()
{
    gw_infra_cbs c = {};
    c.permit_join = [](uint8_t tp, int permit, int t) {
        g_calls.push_back("permit_join " + std::to_string(tp) + " " + std::to_string(permit) + " " + std::to_string(t));
        return g_svc.permit;
    };
    c.dev_remove = [](const char *id, int type) {
        g_calls.push_back(std::string("infra_remove ") + id + " " + std::to_string(type));
    };
    c.scene_action = [](int action, const char *dev, const char *gid, const char *sid) {
        g_calls.push_back("scene_action " + std::to_string(action) + " " + dev + " " + gid + " " + sid);
        return g_svc.scene_action;
    };
    return c;
}

// How a reply's data travels.
enum Form { EMPTY, PLAIN, APP_KEY, LOCAL_KEY };
struct Reply {
    uint32_t ret;
    Form form;
    std::string text;
};
bool operator==(const Reply &a, const Reply &b) { return a.ret == b.ret && a.form == b.form && a.text == b.text; }
std::ostream &operator<<(std::ostream &o, const Reply &r)
{
    static const char *const forms[] = {"empty", "plain", "app key", "local key"};
    return o << "{ret " << r.ret << ", " << forms[r.form] << ", \"" << r.text << "\"}";
}

struct Ctx {
    int fd; // the agent's side of the connection
    lan_engr_cbs cb;
    gw_infra_cbs infra;
};

struct Case {
    const char *name;
    uint32_t type;
    std::string request;
    std::function<void(Ctx &)> setup;
    int own; // what engr_lan_cmd_run returns
    std::vector<Reply> replies;
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    std::function<void()> check = nullptr;
};

Reply ok_empty() { return {0, EMPTY, ""}; }
Reply ok_app(const std::string &t) { return {0, APP_KEY, t}; }
Reply err_app(const std::string &t) { return {1, APP_KEY, t}; }

// A TCP connection to the agent (with a receive buffer of rcvbuf bytes when given); -1 when none
// came.
int dial(int rcvbuf = 0)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(6668);
    inet_pton(AF_INET, kIp, &a.sin_addr);
    for (int i = 0; i < 300; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        if (connect(fd, (sockaddr *)&a, sizeof a) == 0)
            return fd;
        close(fd);
        pal_system_sleep(10);
    }
    return -1;
}

// The agent's side of the connection the tool opened after the agent listed before[0..nb): the one
// socket on its list that was not there before; -1 when none came.
int agent_side(const int *before, int nb)
{
    for (int i = 0; i < 500; i++) {
        int now[ENGR_LAN_CLIENT_MAX];
        int n = engr_lan_socket_list_get(now, ENGR_LAN_CLIENT_MAX);
        for (int k = 0; k < n; k++)
            if (std::find(before, before + nb, now[k]) == before + nb)
                return now[k];
        pal_system_sleep(10);
    }
    return -1;
}

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The frames the tool received up to the marker frame; each as seq, type, ret, data.
struct Frame {
    uint32_t seq, type, ret;
    std::string data;
};
bool read_until_marker(int fd, std::vector<Frame> *out)
{
    std::string buf;
    for (;;) {
        while (buf.size() >= 16) {
            uint32_t len = be32((const uint8_t *)buf.data() + 12);
            if (buf.size() < 16 + (size_t)len)
                break;
            const uint8_t *f = (const uint8_t *)buf.data();
            EXPECT_EQ(0x000055AAu, be32(f));
            EXPECT_EQ(0x0000AA55u, be32(f + 16 + len - 4));
            Frame fr = {be32(f + 4), be32(f + 8), be32(f + 16), buf.substr(20, len - 12)};
            buf.erase(0, 16 + len);
            if (fr.seq == kMarkSeq && fr.type == 9)
                return true;
            out->push_back(fr);
        }
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) // a guard against a hang, not a timing check
            return false;
        char b[4096];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return false;
        buf.append(b, (size_t)n);
    }
}

std::string decrypt(const uint8_t *key, const std::string &data)
{
    if (data.empty() || data.size() % 16)
        return "<not a cipher text>";
    std::string out(data.size(), '\0');
    if (lan_ecb_decrypt(key, (const uint8_t *)data.data(), (uint32_t)data.size(), (uint8_t *)&out[0]) != 0)
        return "<does not decrypt>";
    uint8_t pad = (uint8_t)out.back();
    if (pad == 0 || pad > 16)
        return "<bad padding>";
    out.resize(out.size() - pad);
    return out;
}

// The reply as the expectation would read it: plain when the data is the text itself.
Reply classify(const Frame &f, const Reply &want)
{
    if (f.data.empty())
        return {f.ret, EMPTY, ""};
    if (want.form == PLAIN || f.data == want.text)
        return {f.ret, PLAIN, f.data};
    const uint8_t *key = want.form == LOCAL_KEY ? (const uint8_t *)kLocalKey : lan_app_key3_get();
    return {f.ret, want.form, decrypt(key, f.data)};
}

class EngrCmd : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static fx::TempRoot root;
        g_root = &root;
        pal_log_create_manage_and_init(LOG_LEVEL_DEBUG, 4096, nullptr);
        uni_time_init();
        uni_time_set_ms_clock(test_clock);
        ASSERT_EQ(0, qx_event_init());
        ASSERT_EQ(0, smart_frame_init());
        ASSERT_EQ(0, kora_tls_rand_init());
        mkdir(root.at("/data").c_str(), 0755);
        mkdir(root.at("/data/engineer").c_str(), 0755);
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        GW_CNTL_S *gw = get_gw_cntl();
        gw->inited = 1;
        snprintf(gw->gw_if.id, sizeof gw->gw_if.id, "%s", kGwId);
        snprintf(gw->gw_actv.lckey, sizeof gw->gw_actv.lckey, "%s", kLocalKey);
        ASSERT_EQ(0, gw_create_dev_cntl(kGwId, R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])", &g_gw_dev));
        set_gw_dev_cntl(g_gw_dev);
        ASSERT_EQ(0, gw_create_dev_cntl("sub1", R"([{"id":1,"mode":"rw","property":{"type":"bool"}}])", &g_sub_dev));
        gw->get_subdev_cntl = [](const char *id) { return strcmp(id, "sub1") ? nullptr : g_sub_dev; };
        engr_gw_process_cb_register([](int st) {
            g_calls.push_back("process " + std::to_string(st));
            return 0;
        });
        ASSERT_EQ(0, engr_lan_pro_cntl_init());
        pal_log_add_output("engr_cmd_test", log_out);
        pal_log_add_output("engr_send_test", send_log_out);
    }

    void run(const Case &c)
    {
        SCOPED_TRACE(c.name);
        g_svc = Services();
        g_calls.clear();
        g_logs.clear();
        get_gw_cntl()->gw_wsm.stat = 0;
        set_gw_ext_stat(0);
        int before[ENGR_LAN_CLIENT_MAX];
        int nb = engr_lan_socket_list_get(before, ENGR_LAN_CLIENT_MAX);
        int tool = dial();
        ASSERT_GE(tool, 0);
        int fd = agent_side(before, nb);
        ASSERT_GE(fd, 0);
        Ctx ctx = {fd, services(), infra()};
        if (c.setup)
            c.setup(ctx);
        lan_engr_cbs_register(nullptr);
        lan_engr_cbs_register(&ctx.cb);
        gw_base_reg_infra_cbs(&ctx.infra);

        t_capture = true;
        int own = engr_lan_cmd_run(fd, 0x1234, c.type, c.request.c_str(), (uint32_t)c.request.size());
        t_capture = false;
        EXPECT_EQ(c.own, own);
        ASSERT_EQ(0, __mlp_gw_tcp_send(fd, kMarkSeq, 9, 0, nullptr, 0, 0));
        std::vector<Frame> got;
        EXPECT_TRUE(read_until_marker(tool, &got));
        std::vector<Reply> replies;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(0x1234u, got[i].seq);
            EXPECT_EQ(c.type, got[i].type);
            replies.push_back(classify(got[i], i < c.replies.size() ? c.replies[i] : Reply{0, APP_KEY, ""}));
        }
        EXPECT_EQ(c.replies, replies);
        EXPECT_EQ(c.calls, g_calls);
        EXPECT_EQ(c.logs, g_logs);
        if (c.check)
            c.check();
        close(tool);
        for (int i = 0; i < 500 && engr_lan_socket_num_get() != 0; i++)
            pal_system_sleep(10);
    }
};

std::string file_text(const char *logical)
{
    std::string s;
    return fx::read_file(g_root->at(logical), &s) ? s : "<none>";
}

// A JSON text of exactly n bytes (n >= 8).
std::string config_of(size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; }

// The stored app configuration is the text of n bytes (a long text is not printed whole).
void expect_app_config_of(size_t n)
{
    std::string got = file_text("/data/engineer/app.config");
    EXPECT_TRUE(got == config_of(n)) << got.size() << " bytes: " << got.substr(0, 40);
}

const char *const kDps = "{\"dps\":{\"1\":true}}";
// The engineering mode has set the gateway up (state 1): its own record answers, the key stays.
void set_up(Ctx &) { get_gw_cntl()->gw_wsm.stat = 1; }
const char *const kBind = "{\"products\":[{\"cid\":\"sub1\",\"pid\":\"pk1\"}]}";

TEST_F(EngrCmd, EveryTypeAnswersAsBefore)
{
    FX_REQUIRE_NETNS();
    const std::vector<Case> cases = {
        // 7 and 13: the "3.3" data form, decoded by the engineering codec.
        {"dp_cmd", 7, "coded", nullptr, 1, {{0, EMPTY, ""}}, {"unpack coded", std::string("dev_cmd ") + kDps}, {}},
        {"dp_cmd_new", 13, "coded", nullptr, 1, {ok_empty()}, {"unpack coded", std::string("dev_cmd ") + kDps}, {}},
        {"dp_cmd_gw_upgrading", 7, "coded", [](Ctx &) { set_gw_ext_stat(3); }, 1,
         {err_app("device is upgrading...")}, {}, {"E gw is upgrade 3.Cannot handle"}},
        {"dp_cmd_sub_upgrading", 13, "coded", [](Ctx &) { set_gw_ext_stat(4); }, 1, {ok_empty()},
         {"unpack coded", std::string("dev_cmd ") + kDps}, {}},
        {"dp_cmd_decode_fails", 7, "coded", [](Ctx &) { g_svc.unpack = -1; }, 1, {err_app("parse data error")},
         {"unpack coded"}, {}},
        {"dp_cmd_no_codec", 7, "coded", [](Ctx &c) { c.cb.unpack = nullptr; }, 1, {err_app("parse data error")}, {},
         {}},
        {"dp_cmd_not_json", 7, "coded", [](Ctx &) { g_svc.unpacked = "dps"; }, 1, {err_app("data format error")},
         {"unpack coded"}, {}},
        {"dp_cmd_no_dps", 13, "coded", [](Ctx &) { g_svc.unpacked = "{\"dp\":1}"; }, 1,
         {err_app("data format error")}, {"unpack coded"}, {}},
        {"dp_cmd_handover_fails", 7, "coded", [](Ctx &) { g_svc.dev_cmd = -5; }, 1, {},
         {"unpack coded", std::string("dev_cmd ") + kDps}, {"E send_gw_dev_cmd error:-5"}},
        {"dp_cmd_no_sender", 7, "coded", [](Ctx &c) { c.cb.dev_cmd_send = nullptr; }, 1, {}, {"unpack coded"},
         {"E send_gw_dev_cmd error:-4"}},
        // 10 and 16: a device's data points.
        {"dp_query_gw_not_set_up", 10, "{}", nullptr, 1, {err_app("devid not found")}, {}, {}},
        {"dp_query_gw", 10, "{}", set_up, 1, {ok_app(kDps)}, {"dp_json gw"},
         {std::string("D Send Query To App:") + kDps}},
        {"dp_query_sub", 16, "{\"cid\":\"sub1\"}", nullptr, 1, {ok_app(kDps)}, {"dp_json sub1"},
         {std::string("D Send Query To App:") + kDps}},
        {"dp_query_cid_not_text", 10, "{\"cid\":5}", set_up, 1, {ok_app(kDps)}, {"dp_json gw"},
         {std::string("D Send Query To App:") + kDps}},
        {"dp_query_unknown", 10, "{\"cid\":\"nosuch\"}", nullptr, 1, {err_app("devid not found")}, {}, {}},
        {"dp_query_not_json", 16, "dps", nullptr, 1, {err_app("data format error")}, {}, {}},
        {"dp_query_nothing", 10, "{}",
         [](Ctx &c) {
             set_up(c);
             g_svc.dp_json = nullptr;
         },
         1,
         {err_app("json obj data unvalid")}, {"dp_json gw"}, {}},
        {"dp_query_no_packer", 10, "{}",
         [](Ctx &c) {
             set_up(c);
             c.cb.dp_json_get = nullptr;
         },
         1,
         {err_app("json obj data unvalid")}, {}, {}},
        // 12: never in engineering mode.
        {"user_bind", 12, "{\"token\":\"x\"}", nullptr, 1, {err_app("engineer mode cannot bind")}, {}, {}},
        // 14: permit join.
        {"permit_close", 14, "{\"type\":1,\"time\":0}", nullptr, 1, {ok_empty()}, {"permit_join 4 0 0"}, {}},
        {"permit_open", 14, "{\"type\":0,\"time\":120}", nullptr, 1, {ok_empty()}, {"permit_join 3 1 120"}, {}},
        {"permit_refused", 14, "{\"type\":1,\"time\":60}", [](Ctx &) { g_svc.permit = 0; }, 1,
         {err_app("permit join set error")}, {"permit_join 4 1 60"}, {}},
        {"permit_no_handler", 14, "{\"type\":1,\"time\":60}", [](Ctx &c) { c.infra.permit_join = nullptr; }, 1,
         {ok_empty()}, {}, {}},
        {"permit_no_time", 14, "{\"type\":1}", nullptr, 1, {err_app("data format error")}, {},
         {"E op_ret:-8 frame_type:14 cjson format data error"}},
        {"permit_time_text", 14, "{\"type\":1,\"time\":\"60\"}", nullptr, 1, {err_app("data format error")}, {},
         {"E op_ret:-8 frame_type:14 cjson format data error"}},
        {"permit_not_json", 14, "x", nullptr, 1, {err_app("data format error")}, {},
         {"E op_ret:-8 frame_type:14 cjson format data error"}},
        // 15: the Wi-Fi station.
        {"wifi", 15, "{\"ssid\":\"home\",\"passwd\":\"pw\"}", nullptr, 1, {ok_empty()}, {"wifi home pw"}, {}},
        {"wifi_open", 15, "{\"ssid\":\"home\"}", nullptr, 1, {ok_empty()}, {"wifi home (null)"}, {}},
        {"wifi_no_ssid", 15, "{\"passwd\":\"pw\"}", nullptr, 1, {err_app("data format error")}, {}, {}},
        {"wifi_fails", 15, "{\"ssid\":\"home\"}", [](Ctx &) { g_svc.wifi = -1; }, 1,
         {err_app("inner process failed")}, {"wifi home (null)"}, {}},
        {"wifi_no_service", 15, "{\"ssid\":\"home\"}", [](Ctx &c) { c.cb.wifi_ap_set = nullptr; }, 1,
         {err_app("inner process failed")}, {}, {}},
        // 17: a group scene.
        {"scene_cmd", 17, "{\"sid\":\"s1\",\"gid\":\"g1\"}", nullptr, 1, {ok_empty()},
         {"scene_action 2 FFFFFFFFFFFFFFFF g1 s1"}, {"D Rev SCENE CMD. Data:{\"sid\":\"s1\",\"gid\":\"g1\"}"}},
        {"scene_cmd_fails", 17, "{\"sid\":\"s1\",\"gid\":\"g1\"}", [](Ctx &) { g_svc.scene_action = -1; }, 1,
         {err_app("scene execute error")}, {"scene_action 2 FFFFFFFFFFFFFFFF g1 s1"},
         {"D Rev SCENE CMD. Data:{\"sid\":\"s1\",\"gid\":\"g1\"}", "E scene execute fails", "E recv scene exec error"}},
        {"scene_cmd_no_handler", 17, "{\"sid\":\"s1\",\"gid\":\"g1\"}", [](Ctx &c) { c.infra.scene_action = nullptr; },
         1, {ok_empty()}, {}, {"D Rev SCENE CMD. Data:{\"sid\":\"s1\",\"gid\":\"g1\"}"}},
        {"scene_cmd_no_gid", 17, "{\"sid\":\"s1\"}", nullptr, 1, {err_app("data format error")}, {},
         {"D Rev SCENE CMD. Data:{\"sid\":\"s1\"}"}},
        // 18: chosen data points.
        {"dp_query_id", 18, "{\"cid\":\"sub1\",\"dpId\":[1,2]}", nullptr, 1, {ok_empty()}, {"dp_query \"sub1\" [1,2]"},
         {"D Rev Query Dp Data:{\"cid\":\"sub1\",\"dpId\":[1,2]}"}},
        {"dp_query_id_empty", 18, "{}", nullptr, 1, {ok_empty()}, {"dp_query null null"}, {"D Rev Query Dp Data:{}"}},
        {"dp_query_id_fails", 18, "{}", [](Ctx &) { g_svc.dp_query = -5; }, 1, {err_app("query dp failed")},
         {"dp_query null null"}, {"D Rev Query Dp Data:{}", "E sf_respone_obj_dp_query error:-5"}},
        {"dp_query_id_no_service", 18, "{}", [](Ctx &c) { c.cb.dp_query = nullptr; }, 1, {err_app("query dp failed")},
         {}, {"D Rev Query Dp Data:{}", "E sf_respone_obj_dp_query error:-4"}},
        {"dp_query_id_not_json", 18, "q", nullptr, 1, {err_app("data format error")}, {}, {"D Rev Query Dp Data:q"}},
        // 19: a tap-to-run scene.
        {"scene_exec", 19, "{\"sceneId\":\"sc1\"}", nullptr, 1, {ok_empty()}, {"scene_exe sc1"},
         {"D Rev ENGR_FRM_COM_SCENE_EXEC Cmd {\"sceneId\":\"sc1\"}"}},
        {"scene_exec_no_service", 19, "{\"sceneId\":\"sc1\"}", [](Ctx &c) { c.cb.scene_exe_by_id = nullptr; }, 1,
         {ok_empty()}, {}, {"D Rev ENGR_FRM_COM_SCENE_EXEC Cmd {\"sceneId\":\"sc1\"}"}},
        {"scene_exec_no_id", 19, "{}", nullptr, 1, {err_app("data format error")}, {},
         {"D Rev ENGR_FRM_COM_SCENE_EXEC Cmd {}"}},
        // 208 and 244: posted, answered later by a notice.
        {"group_oper", 208, "{\"g\":1}", nullptr, 1, {}, {"group_post {\"g\":1}"}, {"D Rev Grp Oper Cmd"}},
        {"group_oper_fails", 208, "{\"g\":1}", [](Ctx &) { g_svc.group = -5; }, 1, {err_app("group oper failed")},
         {"group_post {\"g\":1}"}, {"D Rev Grp Oper Cmd", "E sf_send_grp_oper_cmd error:-5"}},
        {"group_oper_no_service", 208, "{\"g\":1}", [](Ctx &c) { c.cb.group_post = nullptr; }, 1,
         {err_app("group oper failed")}, {}, {"D Rev Grp Oper Cmd", "E sf_send_grp_oper_cmd error:-4"}},
        {"group_oper_not_json", 208, "g", nullptr, 1, {err_app("data format error")}, {}, {"D Rev Grp Oper Cmd"}},
        {"scene_oper", 244, "{\"s\":1}", nullptr, 1, {}, {"scene_post {\"s\":1}"}, {"D Rev Scene Oper Cmd"}},
        {"scene_oper_fails", 244, "{\"s\":1}", [](Ctx &) { g_svc.scene = -5; }, 1, {err_app("scene oper failed")},
         {"scene_post {\"s\":1}"}, {"D Rev Scene Oper Cmd", "E sf_send_scene_oper_cmd error:-5"}},
        {"scene_oper_not_json", 244, "s", nullptr, 1, {err_app("data format error")}, {}, {"D Rev Scene Oper Cmd"}},
        // 209: a group's data-point command.
        {"group_exec", 209, kDps, nullptr, 1, {ok_empty()}, {std::string("dev_cmd ") + kDps},
         {"D Rev Grp Exec Cmd", "D Rev Grp Cmd. Send to User"}},
        {"group_exec_fails", 209, kDps, [](Ctx &) { g_svc.dev_cmd = -5; }, 1, {}, {std::string("dev_cmd ") + kDps},
         {"D Rev Grp Exec Cmd", "D Rev Grp Cmd. Send to User"}},
        {"group_exec_no_dps", 209, "{}", nullptr, 1, {err_app("data format error")}, {}, {"D Rev Grp Exec Cmd"}},
        // 224: online and offline sub-devices.
        {"online", 224, "", nullptr, 1, {ok_app("{\"online\":[\"sub1\",\"sub2\"], \"offline\":[\"sub3\"]}")},
         {"online_list"}, {"D data len:46, data:{\"online\":[\"sub1\",\"sub2\"], \"offline\":[\"sub3\"]}"}},
        {"online_only", 224, "", [](Ctx &) { g_svc.off.clear(); }, 1, {ok_app("{\"online\":[\"sub1\",\"sub2\"], \"offline\":[]}")},
         {"online_list"}, {"D data len:40, data:{\"online\":[\"sub1\",\"sub2\"], \"offline\":[]}"}},
        {"online_none", 224, "", [](Ctx &) { g_svc.on.clear(), g_svc.off.clear(); }, 1,
         {err_app("online_dev and offline_dev is null")}, {"online_list"}, {}},
        {"online_fails", 224, "", [](Ctx &) { g_svc.online = -1; }, 1, {err_app("get subdev online status fails")},
         {"online_list"}, {}},
        {"online_no_service", 224, "", [](Ctx &c) { c.cb.online_list = nullptr; }, 1,
         {err_app("get subdev online status fails")}, {}, {}},
        // 226: a linkage list.
        {"linkage", 226, "{\"l\":[]}", nullptr, 1, {ok_empty()}, {"linkage 0 {\"l\":[]}"}, {}},
        {"linkage_refused", 226, "{\"l\":[]}",
         [](Ctx &) { g_svc.linkage = -1, g_svc.linkage_err = "rule list too long"; }, 1,
         {err_app("rule list too long")}, {"linkage 0 {\"l\":[]}"}, {"E error result: rule list too long"}},
        {"linkage_refused_silently", 226, "{\"l\":[]}", [](Ctx &) { g_svc.linkage = -1; }, 1,
         {err_app("unknow error")}, {"linkage 0 {\"l\":[]}"}, {"E error result: unknow error"}},
        {"linkage_no_service", 226, "{\"l\":[]}", [](Ctx &c) { c.cb.linkage_sync_check = nullptr; }, 1,
         {err_app("unknow error")}, {}, {"E error result: unknow error"}},
        {"linkage_not_json", 226, "l", nullptr, 1, {err_app("data format error")}, {}, {}},
        // 229, 230, 231, 250: the upgrade commands, routed to the upgrade module.
        {"dev_upgrade_query", 229, "{}", nullptr, 1, {err_app("data format error")}, {},
         {"E Json Parse Fails <request>", "E error result: data format error, data: <request>"}},
        {"upgrade_start_without_query", 230, "{\"cid\":\"\",\"firmwareType\":0}", nullptr, 1,
         {err_app("file_size is zero")}, {}, {"E error result: file_size is zero, data: <request>"}},
        {"upgrade_data_unasked", 231, std::string("\0\0\0\0abcd", 8), nullptr, 1, {}, {}, {}},
        {"gw_upgrade_query", 250, "{}", nullptr, 1, {err_app("data format error")}, {},
         {"E Json Parse Fails <request>", "E error result: data format error, data: <request>"}},
        // 240: the installer's sub-device list; the reply already goes under the local key.
        {"bind_list", 240, kBind, nullptr, 1, {{0, LOCAL_KEY, "{\"channel\":15}"}},
         {"process 0", "process 1", std::string("sub_dev_save ") + kBind, "init_local", "stat_set 2", "channel_get",
          "process 2"},
         {"N FRM_USER_BIND_REQ_ENGR", "D result:{\"channel\":15}"},
         [] { EXPECT_EQ(2, get_gw_cntl()->gw_wsm.stat); }},
        {"bind_list_no_channel", 240, kBind, [](Ctx &c) { c.cb.channel_get = nullptr; }, 1,
         {{0, LOCAL_KEY, "{\"channel\":0}"}},
         {"process 0", "process 1", std::string("sub_dev_save ") + kBind, "init_local", "stat_set 2", "process 2"},
         {"N FRM_USER_BIND_REQ_ENGR", "D result:{\"channel\":0}"}},
        {"bind_list_no_products", 240, "{\"p\":1}", nullptr, 1, {err_app("Json Parse Fails")},
         {"process 0", "process 3"}, {"N FRM_USER_BIND_REQ_ENGR", "E Json Parse Fails <request>"}},
        {"bind_list_save_fails", 240, kBind, [](Ctx &) { g_svc.sub_dev_save = -5; }, 1,
         {err_app("inner process failed")}, {"process 0", "process 1", std::string("sub_dev_save ") + kBind, "process 3"},
         {"N FRM_USER_BIND_REQ_ENGR", "E gw_engineer_add_sub_dev_to_list error:-5",
          "E op_ret:-5 frame_type:240 cjson format data error"},
         [] { EXPECT_EQ(0, get_gw_cntl()->gw_wsm.stat); }},
        {"bind_list_local_setup_fails", 240, kBind, [](Ctx &) { g_svc.init_local = -6; }, 1,
         {err_app("inner process failed")},
         {"process 0", "process 1", std::string("sub_dev_save ") + kBind, "init_local", "process 3"},
         {"N FRM_USER_BIND_REQ_ENGR", "E engr_gw_cntl_init_local error:-6",
          "E op_ret:-6 frame_type:240 cjson format data error"}},
        // 241: the bound sub-devices.
        {"dev_list", 241, "", nullptr, 1,
         {ok_app("{\"products\":[{\"cid\":\"sub1\",\"pid\":\"pk1\"},{\"cid\":\"sub3\",\"pid\":\"\"}]}")}, {},
         {"D data:{\"products\":[{\"cid\":\"sub1\",\"pid\":\"pk1\"},{\"cid\":\"sub3\",\"pid\":\"\"}]}"}},
        {"dev_list_empty", 241, "", [](Ctx &c) { c.cb.dev_walk = nullptr; }, 1, {ok_app("{\"products\":[]}")}, {},
         {"D data:{\"products\":[]}"}},
        // 242: remove a sub-device; the request is echoed whatever happened.
        {"dev_delete", 242, "{\"cid\":\"sub1\"}", nullptr, 1, {ok_app("{\"cid\":\"sub1\"}")},
         {"infra_remove sub1 0", "unbind sub1"}, {"N delete cid:sub1"}},
        {"dev_delete_unbind_fails", 242, "{\"cid\":\"sub1\"}", [](Ctx &) { g_svc.dev_remove = -5; }, 1,
         {ok_app("{\"cid\":\"sub1\"}")}, {"infra_remove sub1 0", "unbind sub1"},
         {"N delete cid:sub1", "E gw_unbind_device_inner err:-5"}},
        {"dev_delete_no_services", 242, "{\"cid\":\"sub1\"}",
         [](Ctx &c) { c.cb.dev_remove = nullptr, c.infra.dev_remove = nullptr; }, 1, {ok_app("{\"cid\":\"sub1\"}")},
         {}, {"N delete cid:sub1", "E gw_unbind_device_inner err:-4"}},
        {"dev_delete_unknown", 242, "{\"cid\":\"nosuch\"}", nullptr, 1, {ok_app("{\"cid\":\"nosuch\"}")}, {},
         {"N delete cid:nosuch", "E dev id nosuch can't be found"}},
        {"dev_delete_no_cid", 242, "{\"id\":\"sub1\"}", nullptr, 1, {err_app("data format error")}, {},
         {"E error result: data format error, data: <request>"}},
        // 245 and 246: the configuration files.
        {"cloud_config", 245, "{\"cloud\":1}", nullptr, 1, {ok_empty()}, {"config_sync", "finished"},
         {"N notify user the end of engineer"},
         [] {
             EXPECT_EQ("{\"cloud\":1}", file_text("/data/engineer/cloud.config"));
             uint8_t *d = nullptr;
             uint32_t n = 0;
             ASSERT_EQ(0, wd_common_read("engineer_stat", &d, &n));
             EXPECT_EQ(std::string("1", 2), std::string((const char *)d, n));
             wd_common_free(d);
         }},
        {"cloud_config_default_sync", 245, "{\"cloud\":2}", [](Ctx &c) { c.cb.config_sync = nullptr; }, 1,
         {ok_empty()}, {"config_sync_default", "finished"},
         {"N user default way to sync config file", "N notify user the end of engineer"}},
        {"cloud_config_sync_fails", 245, "{\"cloud\":3}", [](Ctx &) { g_svc.config_sync = -1; }, 1,
         {err_app("sync config error")}, {"config_sync"}, {},
         [] { EXPECT_EQ("{\"cloud\":3}", file_text("/data/engineer/cloud.config")); }},
        {"cloud_config_no_folder", 245, "{\"cloud\":4}", [](Ctx &) { g_svc.path = nullptr; }, 1,
         {err_app("download cloud config error")}, {}, {}},
        {"cloud_config_path_too_long", 245, "{\"cloud\":5}",
         [](Ctx &) { g_svc.path = "/data/engineer/0123456789012345678901234567890123456789012345678901234567890123456789"
                                  "01234567890123456789012345678901234567890123456789012345678901234/"; },
         1, {err_app("download cloud config error")}, {}, {}},
        // 246 up to the bound is stored; beyond it refused, the stored file unchanged.
        {"app_config_at_the_bound", 246, config_of(ENGR_APP_CONFIG_MAX), nullptr, 1, {ok_empty()}, {}, {},
         [] { expect_app_config_of(ENGR_APP_CONFIG_MAX); }},
        {"app_config_over_the_bound", 246, config_of(ENGR_APP_CONFIG_MAX + 1), nullptr, 1,
         {err_app("download app config error")}, {}, {"E app config of 65537 bytes refused: at most 65536"},
         [] { expect_app_config_of(ENGR_APP_CONFIG_MAX); }},
        {"app_config_of_1_mib", 246, config_of(1u << 20), nullptr, 1, {err_app("download app config error")}, {},
         {"E app config of 1048576 bytes refused: at most 65536"}, [] { expect_app_config_of(ENGR_APP_CONFIG_MAX); }},
        {"app_config", 246, "{\"app\":1}", nullptr, 1, {ok_empty()}, {}, {},
         [] { EXPECT_EQ("{\"app\":1}", file_text("/data/engineer/app.config")); }},
        {"app_config_no_folder", 246, "{\"app\":2}", [](Ctx &) { g_svc.path = nullptr; }, 1,
         {err_app("download app config error")}, {}, {}},
        // 247: the app configuration back (the one the case before wrote).
        {"app_config_get", 247, "", nullptr, 1, {ok_app("{\"app\":1}")}, {}, {}},
        {"app_config_get_no_folder", 247, "", [](Ctx &) { g_svc.path = nullptr; }, 1, {err_app("read config error")},
         {}, {}},
        {"app_config_get_no_file", 247, "", [](Ctx &) { g_svc.path = "/data/nosuch/"; }, 1,
         {err_app("read config error")}, {}, {}},
        // 248: a scene panel command, answered later by a notice.
        {"scene_panel", 248, "{\"cid\":\"sub1\"}", nullptr, 1, {}, {"scene_panel {\"cid\":\"sub1\"}"}, {}},
        {"scene_panel_fails", 248, "{\"cid\":\"sub1\"}", [](Ctx &) { g_svc.scene_panel = -5; }, 1,
         {err_app("{\"cid\":\"sub1\",\"reason\":\"set panel cmd error\"}")}, {"scene_panel {\"cid\":\"sub1\"}"},
         {"E sf_send_scene_panel_cmd error:-5"}},
        {"scene_panel_no_cid", 248, "{}", nullptr, 1, {err_app("{\"cid\":\"xxxxxx\",\"reason\":\"Json Parse Fails\"}")},
         {}, {}},
        // 249: unactivate, only for a connection that has shown the key.
        {"unactive_untrusted", 249, "", nullptr, 1, {err_app("gw unactive failed")}, {},
         {"E gw_unactive refused: no request of this connection decrypted"}},
        {"unactive", 249, "", [](Ctx &c) { engr_lan_socket_trust(c.fd); }, 1, {ok_empty()}, {"unactive 2"}, {},
         [] { EXPECT_EQ(1, get_gw_cntl()->gw_wsm.stat); }},
        {"unactive_fails", 249, "",
         [](Ctx &c) {
             engr_lan_socket_trust(c.fd);
             g_svc.unactive = -5;
         },
         1, {err_app("gw unactive failed")}, {"unactive 2"}, {"E gw_unactive error:-5"},
         [] { EXPECT_EQ(0, get_gw_cntl()->gw_wsm.stat); }},
        // 251: taken, nothing done.
        {"ignored", 251, "{\"x\":1}", nullptr, 1, {}, {}, {}},
        // 252 and 253: the Zigbee channel.
        {"channel_set", 252, "{\"channel\":20}", nullptr, 1, {ok_empty()}, {"channel_set 20"}, {}},
        {"channel_set_fails", 252, "{\"channel\":20}", [](Ctx &) { g_svc.channel_set = -1; }, 1,
         {err_app("set channel error")}, {"channel_set 20"}, {}},
        {"channel_set_no_service", 252, "{\"channel\":20}", [](Ctx &c) { c.cb.channel_set = nullptr; }, 1, {ok_empty()},
         {}, {}},
        {"channel_set_no_number", 252, "{\"channel\":\"20\"}", nullptr, 1, {err_app("set channel error")}, {}, {}},
        {"channel_get", 253, "", nullptr, 1, {ok_app("{\"channel\":15}")}, {"channel_get"}, {}},
        {"channel_get_fails", 253, "", [](Ctx &) { g_svc.channel_get = -5; }, 1, {err_app("get channel error")},
         {"channel_get"}, {"E get channel error:-5"}},
        {"channel_get_no_service", 253, "", [](Ctx &c) { c.cb.channel_get = nullptr; }, 1,
         {ok_app("{\"channel\":0}")}, {}, {}},
        // 254: the log only for a connection that has shown the key.
        {"log_untrusted", 254, "", nullptr, 1, {err_app("read log error")}, {}, {"E read log error"}},
        // Types without a handler of their own go to the extension table.
        {"type_0", 0, "{}", nullptr, 0, {}, {}, {}},
        {"type_8", 8, "{}", nullptr, 0, {}, {}, {}},
        {"type_9", 9, "", nullptr, 0, {}, {}, {}},
        {"type_11", 11, "{}", nullptr, 0, {}, {}, {}},
        {"type_20", 20, "{}", nullptr, 0, {}, {}, {}},
        {"type_34", 34, "{}", nullptr, 0, {}, {}, {}},
        {"type_64", 64, "{}", nullptr, 0, {}, {}, {}},
        {"type_207", 207, "{}", nullptr, 0, {}, {}, {}},
        {"type_225", 225, "{}", nullptr, 0, {}, {}, {}},
        {"type_227", 227, "{}", nullptr, 0, {}, {}, {}},
        {"type_243", 243, "{}", nullptr, 0, {}, {}, {}},
        {"type_255", 255, "{}", nullptr, 0, {}, {}, {}},
        {"type_big", 0x10000 + 7, "{}", nullptr, 0, {}, {}, {}},
    };
    for (const Case &c : cases)
        run(c);
}

// A tool's connection to the running agent, with the agent's side of it.
struct Tool {
    int fd = -1;    // the tool's socket
    int agent = -1; // the agent's socket of this connection
    std::string buf;

    // Connects with a receive buffer of rcvbuf bytes (0: the system's) and finds the agent's side.
    bool open(int rcvbuf = 0)
    {
        int before[ENGR_LAN_CLIENT_MAX];
        int nb = engr_lan_socket_list_get(before, ENGR_LAN_CLIENT_MAX);
        fd = dial(rcvbuf);
        if (fd < 0)
            return false;
        agent = agent_side(before, nb);
        return agent >= 0;
    }
    // Connects as a tool that reads slowly: small buffers on both ends of the connection, so that
    // a frame of some kilobytes cannot go out in one send.
    bool open_slow()
    {
        int small = 4096;
        return open(small) && setsockopt(agent, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    }
    // A request frame as the tool sends it: no return code, the CRC left 0 (the agent ignores it).
    void send(uint32_t seq, uint32_t type, const std::string &payload)
    {
        std::string f(16, '\0');
        auto put = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; i++)
                f[at + i] = (char)(v >> (24 - 8 * i));
        };
        put(0, 0x000055AA);
        put(4, seq);
        put(8, type);
        put(12, (uint32_t)payload.size() + 8);
        f += payload;
        f += std::string("\0\0\0\0\0\0\xAA\x55", 8);
        size_t off = 0;
        while (off < f.size()) {
            ssize_t n = ::send(fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            off += (size_t)n;
        }
    }
    // The next frame from the agent; false when the connection ended first.
    bool recv(Frame *out)
    {
        for (;;) {
            if (buf.size() >= 16) {
                uint32_t len = be32((const uint8_t *)buf.data() + 12);
                if (buf.size() >= 16 + (size_t)len) {
                    const uint8_t *f = (const uint8_t *)buf.data();
                    *out = {be32(f + 4), be32(f + 8), be32(f + 16), buf.substr(20, len - 12)};
                    buf.erase(0, 16 + len);
                    return true;
                }
            }
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) // a guard against a hang, not a timing check
                return false;
            char b[4096];
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return false;
            buf.append(b, (size_t)n);
        }
    }
    void close_now(bool reset = false)
    {
        if (reset) {
            linger l = {1, 0}; // the close resets the connection
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
        fd = -1;
    }
    ~Tool()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string app_key_cipher(const std::string &text)
{
    std::string out(lan_ecb_padded_len((uint32_t)text.size()), '\0');
    EXPECT_EQ(0, lan_ecb_encrypt(lan_app_key3_get(), (const uint8_t *)text.data(), (uint32_t)text.size(),
                                 (uint8_t *)&out[0]));
    return out;
}

bool agent_has(int fd)
{
    int now[ENGR_LAN_CLIENT_MAX];
    int n = engr_lan_socket_list_get(now, ENGR_LAN_CLIENT_MAX);
    return std::find(now, now + n, fd) != now + n;
}

// The sender's note that a frame goes out in parts, for the agent's socket fd.
size_t parted_sends(int fd)
{
    return send_logs_with("D socket " + std::to_string(fd) + " took ").size() -
           send_logs_with("E socket " + std::to_string(fd) + " took ").size();
}

// The services for the tests that talk to the agent's own thread (the engineering folder only).
struct AgentServices {
    lan_engr_cbs cb = services();
    AgentServices()
    {
        g_svc = Services();
        get_gw_cntl()->gw_wsm.stat = 0;
        lan_engr_cbs_register(nullptr);
        lan_engr_cbs_register(&cb);
    }
    ~AgentServices() { lan_engr_cbs_register(nullptr); }
};

// The tool stores an app configuration of 1 MiB over the connection: refused, the stored one
// stays; reading it back gives a reply far larger than the socket takes at once (a small send
// buffer at the agent, a small receive buffer at the tool), which arrives whole in parts.
TEST_F(EngrCmd, OneMebibyteConfigRefusedAndALargeReplyArrivesWholeInParts)
{
    FX_REQUIRE_NETNS();
    AgentServices svc;
    Tool tool;
    ASSERT_TRUE(tool.open(4096));
    Frame f;
    const std::string stored = config_of(ENGR_APP_CONFIG_MAX);
    tool.send(1, 246, app_key_cipher(stored));
    ASSERT_TRUE(tool.recv(&f));
    EXPECT_EQ((Reply{0, EMPTY, ""}), classify(f, ok_empty()));
    expect_app_config_of(ENGR_APP_CONFIG_MAX);

    tool.send(2, 246, app_key_cipher(config_of(1u << 20)));
    ASSERT_TRUE(tool.recv(&f));
    EXPECT_EQ(2u, f.seq);
    EXPECT_EQ(err_app("download app config error"), classify(f, err_app("download app config error")));
    expect_app_config_of(ENGR_APP_CONFIG_MAX);

    int small = 4096;
    ASSERT_EQ(0, setsockopt(tool.agent, SOL_SOCKET, SO_SNDBUF, &small, sizeof small));
    size_t parted = parted_sends(tool.agent);
    tool.send(3, 247, "");
    // The tool reads only once the agent waits for room: the reply cannot have gone in one send.
    ASSERT_TRUE(fx::wait_for([&] { return parted_sends(tool.agent) > parted; }, 10000));
    ASSERT_TRUE(tool.recv(&f));
    EXPECT_EQ(3u, f.seq);
    EXPECT_EQ(247u, f.type);
    EXPECT_EQ(0u, f.ret);
    EXPECT_EQ(lan_ecb_padded_len(ENGR_APP_CONFIG_MAX), f.data.size());
    EXPECT_TRUE(decrypt(lan_app_key3_get(), f.data) == stored) << f.data.size() << " bytes";
    EXPECT_TRUE(agent_has(tool.agent));
    // The connection still serves.
    tool.send(4, 9, "");
    ASSERT_TRUE(tool.recv(&f));
    EXPECT_EQ(9u, f.type);
}

// A reply the client does not take still ends: a client that stops reading makes the send fail
// once it has taken nothing for 5 s on the gateway's clock, a client that resets the connection
// while the agent waits ends the wait at once; either way the client is marked faulty and closed,
// and the agent goes on serving the others.
TEST_F(EngrCmd, ASendThatCannotFinishClosesTheClient)
{
    FX_REQUIRE_NETNS();
    AgentServices svc;
    ASSERT_TRUE(fx::write_file(g_root->at("/data/engineer/app.config"), config_of(ENGR_APP_CONFIG_MAX)));
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "the tool resets the connection" : "the tool stops reading");
        Tool tool;
        ASSERT_TRUE(tool.open_slow());
        size_t parted = parted_sends(tool.agent);
        std::string stalled = "E socket " + std::to_string(tool.agent) + " took no more bytes";
        size_t stalls = send_logs_with(stalled).size();
        tool.send(1, 247, "");
        ASSERT_TRUE(fx::wait_for([&] { return parted_sends(tool.agent) > parted; }, 10000));
        int agent = tool.agent;
        if (reset) {
            tool.close_now(true);
        } else {
            g_offset += 6000;
        }
        EXPECT_TRUE(fx::wait_for([&] { return !agent_has(agent); }, 10000));
        // Stopped reading: the time-out; reset: the send's own error, with no time-out.
        EXPECT_EQ(stalls + (reset ? 0 : 1), send_logs_with(stalled).size());
        std::vector<std::string> fails = send_logs_with("E ret:");
        ASSERT_FALSE(fails.empty());
        const std::string &last = fails.back();
        if (reset)
            EXPECT_TRUE(last.find("errno:-20") != std::string::npos || last.find("errno:-11") != std::string::npos)
                << last;
        else
            EXPECT_NE(std::string::npos, last.find("errno:-24")) << last;
    }
    Tool other;
    ASSERT_TRUE(other.open());
    other.send(7, 9, "");
    Frame f;
    ASSERT_TRUE(other.recv(&f));
    EXPECT_EQ(9u, f.type);
}

// A report to every tool on a thread of its own, as the engineering mode sends them.
struct Reporter {
    std::atomic<bool> done{false};
    std::thread t;
    explicit Reporter(const std::string &text)
        : t([this, text] {
              engr_lan_data_report_cb(228, 0, text.c_str(), (uint32_t)text.size());
              done = true;
          })
    {
    }
    ~Reporter() { t.join(); }
};

// The tool's frames up to its next heartbeat answer, with the type of each other frame; false when
// none came.
bool recv_until_heartbeat(Tool &tool, std::vector<uint32_t> *others)
{
    Frame f;
    while (tool.recv(&f)) {
        if (f.type == 9)
            return true;
        others->push_back(f.type);
    }
    return false;
}

// A tool that never reads stalls only its own connection. The agent holds a reply the stalled
// tool's socket does not take (the gateway's clock held still, so its stall never falls due), and
// reports to every tool come from another thread; a second tool sends a heartbeat every 0.5 s:
// each is answered before the next goes out, each report reaches it, and the stalled connection
// is still there with its output waiting. Once the clock passes the stall, that connection alone
// is closed, its unsent frames named.
TEST_F(EngrCmd, AToolThatNeverReadsStallsOnlyItsOwnConnection)
{
    FX_REQUIRE_NETNS();
    AgentServices svc;
    ASSERT_TRUE(fx::write_file(g_root->at("/data/engineer/app.config"), config_of(ENGR_APP_CONFIG_MAX)));
    Tool stalled, good;
    ASSERT_TRUE(stalled.open_slow());
    ASSERT_TRUE(good.open());
    FrozenClock frozen;
    const std::string stall_line = "E socket " + std::to_string(stalled.agent) + " took no more bytes";
    size_t stalls = send_logs_with(stall_line).size();
    size_t parted = parted_sends(stalled.agent);
    stalled.send(1, 247, "");
    ASSERT_TRUE(fx::wait_for([&] { return parted_sends(stalled.agent) > parted; }, 10000));

    std::vector<std::string> events, want;
    std::vector<uint32_t> reports;
    for (int i = 0; i < 6; i++) {
        auto rep = std::make_unique<Reporter>("{\"cid\":\"sub" + std::to_string(i) + "\"}");
        good.send(100 + i, 9, "");
        events.push_back("heartbeat " + std::to_string(i) + " sent");
        want.push_back(events.back());
        want.push_back("heartbeat " + std::to_string(i) + " answered");
        if (!recv_until_heartbeat(good, &reports)) {
            frozen.thaw(); // the reporter's send may wait for the stall: let it end
            FAIL() << "heartbeat " << i << " not answered; events: " << ::testing::PrintToString(events);
        }
        events.push_back("heartbeat " + std::to_string(i) + " answered");
        ASSERT_TRUE(fx::wait_for([&] { return rep->done.load(); }, 10000)) << "report " << i << " still sending";
        rep.reset();
        ASSERT_TRUE(agent_has(stalled.agent));
        pal_system_sleep(500); // the tool's pace
    }
    EXPECT_EQ(want, events);
    // The reports the heartbeat answers did not bring yet come before the next one.
    good.send(200, 9, "");
    ASSERT_TRUE(recv_until_heartbeat(good, &reports));
    EXPECT_EQ(std::vector<uint32_t>(6, 228u), reports);
    EXPECT_EQ(stalls, send_logs_with(stall_line).size());
    ASSERT_TRUE(agent_has(stalled.agent));

    frozen.thaw();
    g_offset += 6000;
    int agent = stalled.agent;
    ASSERT_TRUE(fx::wait_for([&] { return !agent_has(agent); }, 10000));
    EXPECT_EQ(stalls + 1, send_logs_with(stall_line).size());
    // The reply and the six reports waited there: all named as dropped with the connection.
    std::vector<std::string> dropped = send_logs_with("W socket " + std::to_string(agent) + ": 7 frame(s)");
    ASSERT_EQ(1u, dropped.size());
    EXPECT_NE(std::string::npos, dropped[0].find("the first: type 247 seq 1")) << dropped[0];
    good.send(201, 9, "");
    ASSERT_TRUE(recv_until_heartbeat(good, &reports));
}

// What a tool that never reads holds of the agent's memory is bounded: reports queue for it up to
// ENGR_LAN_OUTQ_MAX bytes; the one that does not fit is not sent, a warning names it, and that tool
// is closed, while the tool that reads got every report and still gets its answers.
TEST_F(EngrCmd, OutputQueuedForAToolThatNeverReadsIsBounded)
{
    FX_REQUIRE_NETNS();
    AgentServices svc;
    Tool stalled, good;
    ASSERT_TRUE(stalled.open_slow());
    ASSERT_TRUE(good.open());
    FrozenClock frozen;
    const std::string text = "{\"cid\":\"" + std::string(1000, 'r') + "\"}";
    const uint32_t frame = lan_ecb_padded_len((uint32_t)text.size()) + 28;
    const std::string full = "W socket " + std::to_string(stalled.agent) + ": frame type 228 seq 0 (" +
                             std::to_string(frame) + " bytes) not sent: ";
    // More than the queue and the sockets' small buffers together could hold.
    const int most = (int)(ENGR_LAN_OUTQ_MAX / frame) + 64;
    int sent = 0;
    std::vector<uint32_t> got;
    Frame f;
    while (send_logs_with(full).empty() && sent < most) {
        ASSERT_EQ(0, engr_lan_data_report_cb(228, 0, text.c_str(), (uint32_t)text.size()));
        sent++;
        ASSERT_TRUE(good.recv(&f));
        got.push_back(f.type);
    }
    std::vector<std::string> lines = send_logs_with(full);
    ASSERT_EQ(1u, lines.size()) << "no frame refused after " << sent << " reports of " << frame << " bytes";
    unsigned long waiting = std::stoul(lines[0].substr(full.size()));
    EXPECT_LE(waiting, ENGR_LAN_OUTQ_MAX);
    EXPECT_GT(waiting + frame, ENGR_LAN_OUTQ_MAX);
    EXPECT_EQ(std::vector<uint32_t>((size_t)sent, 228u), got);
    int agent = stalled.agent;
    ASSERT_TRUE(fx::wait_for([&] { return !agent_has(agent); }, 10000));
    good.send(7, 9, "");
    ASSERT_TRUE(good.recv(&f));
    EXPECT_EQ(9u, f.type);
}

} // namespace

namespace {

// Which payloads the agent decrypts before the handler: all but the types that carry their own
// cipher (7, 13), raw firmware bytes (231) or nothing; the extension table's types are decrypted.
TEST(EngrCmdPayload, ClearOnlyForTheTypesThatNeedNoKey)
{
    const std::vector<uint32_t> clear = {7, 13, 224, 231, 241, 247, 249, 253, 254};
    for (uint32_t type = 0; type < 300; type++)
        EXPECT_EQ(std::find(clear.begin(), clear.end(), type) == clear.end() ? 1 : 0,
                  engr_lan_cmd_payload_encrypted(type))
            << "type " << type;
    EXPECT_EQ(1, engr_lan_cmd_payload_encrypted(0x10007));
}

} // namespace

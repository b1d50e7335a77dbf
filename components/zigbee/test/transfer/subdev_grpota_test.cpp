// Group OTA runs through a test adapter against a model of the devices written from their message
// tables alone: each model device reads the notify, collects broadcast packets (losing the ones it
// is told to lose), answers queries with its missing packet numbers and reports its version when
// polled. Its answers come on a thread of their own, as from a radio module. The run thread's
// pauses move a driven clock, which also runs the run's timers.
#include "kora_subdev_grpota.h"

#include "gw_async_task.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "gw_upgrade_file.h"
#include "kora_app_config.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pkl_root.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_base.h"
#include "subdev_group_upgrade.h"
#include "subdev_hb_ol.h"
#include "subdev_local_fixture.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef std::vector<uint8_t> Bytes;

std::atomic<uint64_t> g_now{5000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;

void advance(uint64_t ms)
{
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

void radio_settle();

// The run thread's pauses take no real time: they move the clock, after the devices' answers sent
// before the pause have been handed over.
void driven_sleep(uint32_t ms)
{
    radio_settle();
    advance(ms);
    // The run loop's idle turn also lets real time pass, so that an idle run does not race the
    // clock ahead; the tests move the clock themselves for the long ends.
    if (ms <= 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool wait_for(const std::function<bool()> &pred, int ms = 20000)
{
    for (int i = 0; i < ms; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

struct Log {
    std::mutex mu;
    std::vector<std::string> lines;
    int count(const std::string &t)
    {
        std::lock_guard<std::mutex> g(mu);
        int n = 0;
        for (auto &l : lines)
            n += l.find(t) != std::string::npos;
        return n;
    }
} g_log;

uint8_t sum8(const Bytes &b, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++)
        s = (uint8_t)(s + b[i]);
    return s;
}

// ---- the device model ----

struct Device {
    std::string id;
    std::set<int> lose;     // packets missed by the first broadcast
    bool stubborn = false;  // never keeps the lost packets
    bool silent_notify = false;
    uint32_t fw_size = 0;
    uint32_t chunk = 0;     // image bytes per packet, from the first packet seen
    std::map<int, Bytes> got;
    bool queried = false;
    int answers = 0;
    size_t more_from = 0; // after an answer with more to follow, where the next one starts
};

struct Model {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Device> devs;
    std::deque<std::pair<std::string, Bytes>> outbox; // answers on their way to the gateway
    std::vector<Bytes> unicast;                        // everything sent to one device
    std::vector<std::string> unicast_to;
    std::vector<Bytes> group;                          // everything sent to the group
    std::vector<Bytes> answers;                        // everything the devices sent
    std::vector<std::string> grp_ops;                  // "add id gid" / "del id gid"
    std::vector<std::string> loopheart;
    int add_rt = 0;
    bool stop = false;
    bool delivering = false;
    std::thread th;

    void start()
    {
        stop = false;
        th = std::thread([this] {
            std::unique_lock<std::mutex> lk(mu);
            for (;;) {
                cv.wait(lk, [this] { return stop || !outbox.empty(); });
                if (stop)
                    return;
                auto m = outbox.front();
                outbox.pop_front();
                delivering = true;
                lk.unlock();
                if (m.second.empty())
                    grpota_dev_version_report(m.first.c_str(), "1.2.3");
                else
                    group_ota_data_report(m.first.c_str(), m.second.data(), (uint32_t)m.second.size());
                lk.lock();
                delivering = false;
                cv.notify_all();
            }
        });
    }
    void halt()
    {
        {
            std::lock_guard<std::mutex> g(mu);
            stop = true;
        }
        cv.notify_all();
        if (th.joinable())
            th.join();
    }
    void post(const std::string &id, const Bytes &b)
    {
        outbox.emplace_back(id, b);
        if (!b.empty())
            answers.push_back(b);
        cv.notify_all();
    }

    // A device reads one message (called with mu held).
    void receive(Device &d, const Bytes &m)
    {
        if (m.empty())
            return;
        if (m[0] == 0 && m.size() >= 11) { // notify: flags, protocol, version, size, sum
            d.fw_size = m[6] | m[7] << 8 | m[8] << 16 | (uint32_t)m[9] << 24;
            if (!d.silent_notify)
                post(d.id, {4, 0});
        } else if (m[0] == 1 && m.size() >= 5) { // packet: seq, length, data, sum
            int seq = m[1] | m[2] << 8;
            uint8_t n = m[3];
            if (m.size() < 5u + n || sum8(m, 4 + n) != m[4 + n])
                return;
            if (d.chunk == 0 && seq == 0)
                d.chunk = n;
            bool lost = d.lose.count(seq) && (!d.queried || d.stubborn);
            if (!lost)
                d.got[seq] = Bytes(m.begin() + 4, m.begin() + 4 + n);
        } else if (m[0] == 2 && m.size() == 8 && sum8(m, 7) == m[7]) { // query
            d.queried = true;
            d.answers++;
            std::vector<int> missing;
            uint32_t pkts = d.chunk ? (d.fw_size + d.chunk - 1) / d.chunk : 0;
            for (uint32_t k = 0; k < pkts; k++)
                if (!d.got.count((int)k))
                    missing.push_back((int)k);
            size_t from = d.more_from < missing.size() ? d.more_from : 0;
            size_t rest = missing.size() - from;
            size_t n = rest > 30 ? 30 : rest;
            Bytes a = {3, (uint8_t)n, (uint8_t)(rest > 30 ? 1 : 0)};
            for (size_t i = from; i < from + n; i++) {
                a.push_back((uint8_t)missing[i]);
                a.push_back((uint8_t)(missing[i] >> 8));
            }
            d.more_from = rest > 30 ? from + 30 : 0;
            a.push_back(sum8(a, a.size()));
            post(d.id, a);
        }
    }
    Bytes image(const std::string &id)
    {
        std::lock_guard<std::mutex> g(mu);
        Bytes b;
        for (auto &p : devs[id].got)
            b.insert(b.end(), p.second.begin(), p.second.end());
        return b;
    }
    std::vector<int> group_seqs()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<int> s;
        for (auto &m : group)
            s.push_back(m[1] | m[2] << 8);
        return s;
    }
} *g_model = nullptr;

void radio_settle()
{
    Model *m = g_model;
    if (!m || std::this_thread::get_id() == m->th.get_id()) // a pause inside a delivery
        return;
    std::unique_lock<std::mutex> lk(m->mu);
    m->cv.wait_for(lk, std::chrono::seconds(5), [m] { return m->stop || (m->outbox.empty() && !m->delivering); });
}

// ---- the test adapter ----

int ad_grp_op(int action, const char *id, uint16_t gid)
{
    std::lock_guard<std::mutex> g(g_model->mu);
    g_model->grp_ops.push_back(std::string(action == 0 ? "add " : "del ") + id + " " + std::to_string(gid));
    return action == 0 ? g_model->add_rt : 0;
}

int ad_group_send(const char *, uint16_t, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_model->mu);
    Bytes m(data, data + len);
    g_model->group.push_back(m);
    for (auto &d : g_model->devs)
        g_model->receive(d.second, m);
    return 0;
}

int ad_unicast(const char *id, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_model->mu);
    Bytes m(data, data + len);
    g_model->unicast.push_back(m);
    g_model->unicast_to.push_back(id);
    auto it = g_model->devs.find(id);
    if (it != g_model->devs.end())
        g_model->receive(it->second, m);
    return 0;
}

void ad_loopheart(const char *id)
{
    std::lock_guard<std::mutex> g(g_model->mu);
    g_model->loopheart.push_back(id);
    g_model->post(id, {}); // the device reports its new version
}

grpota_adapter test_adapter()
{
    grpota_adapter a = {};
    a.type = 2;
    a.grp_opreate_cb = ad_grp_op;
    a.group_send = ad_group_send;
    a.unicast_send = ad_unicast;
    a.loopheart = ad_loopheart;
    a.max_img_size = 100000;
    a.pkt_interval_ms = 100;
    a.pkt_len = 64;
    a.repeat_cnt = 1;
    a.rsp_timeout_ms = 2000;
    a.query_attempts = 3;
    a.query_passes = 2;
    a.decision_pause_ms = 500;
    a.notify_pause_ms = 2000;
    a.notify_bcast_step = 0;
    return a;
}

// ---- the cloud's side ----

struct Cloud {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> pub;
    std::vector<std::string> posts;
    std::vector<std::string> pubs(int proto)
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> r;
        for (auto &p : pub)
            if (p.first == proto)
                r.push_back(p.second);
        return r;
    }
} g_cloud;

int rec_publish(int32_t proto, const char *text)
{
    std::lock_guard<std::mutex> g(g_cloud.mu);
    g_cloud.pub.emplace_back(proto, text);
    return 0;
}

int rec_queue(int (*)(void *, uint32_t), void (*free_cb)(void *), void *data, uint32_t)
{
    free_cb(data);
    return 0;
}

int rec_sender(const gw_cloud_req *req, cJSON **result)
{
    std::lock_guard<std::mutex> g(g_cloud.mu);
    g_cloud.posts.push_back(std::string(req->api) + " " + (req->body ? req->body : ""));
    if (result)
        *result = cJSON_CreateString("42");
    return 0;
}

// The image "download": pieces handed over from their own thread, one before its turn and one
// twice, then the end.
Bytes g_img;
std::atomic<int> g_gap_rt{1};
int g_dl_result = 0;
std::thread g_dl;

int feed_download(uint32_t, uint8_t, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB finish_cb, void *user)
{
    ug_info copy = *info;
    if (g_dl.joinable())
        g_dl.join();
    g_dl = std::thread([copy, data_cb, finish_cb, user] {
        uint32_t left = 0, size = (uint32_t)g_img.size();
        g_gap_rt = data_cb(&copy, size, 600, g_img.data() + 600, 100, &left, user); // before its turn
        for (uint32_t off : {0u, 300u, 300u, 600u, 900u}) {
            uint32_t n = off + 300 > size ? size - off : 300;
            data_cb(&copy, size, off, g_img.data() + off, n, &left, user);
        }
        finish_cb(&copy, g_dl_result, user);
    });
    return 0;
}

int idle_download(uint32_t, uint8_t, const ug_info *, UG_DATA_CB, UG_FINISH_CB, void *) { return 0; }

char g_ids[64][26];

class GrpOta : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("grpota_test", [](const char *t) {
            std::lock_guard<std::mutex> g(g_log.mu);
            g_log.lines.push_back(t);
        });
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        ASSERT_EQ(0, subdev_base_init());
        ASSERT_EQ(0, subdev_hb_ol_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, gw_async_task_init());
        ASSERT_EQ(0, gw_reli_http_report_init());
    }
    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(root_.at("/cache").c_str(), 0755));
        kora_app_config_get()->cache_path = (char *)"/cache/";
        subdev_group_upgrade_set_io(rec_publish, rec_queue);
        gw_cloud_set_sender(rec_sender);
        grpota_set_sleep(driven_sleep);
        grpota_set_download(feed_download);
        fx::set_nw_status(2);
        g_model = &model_;
        model_.start();
        grpota_reset();
        {
            std::lock_guard<std::mutex> g(g_log.mu);
            g_log.lines.clear();
        }
        g_img.resize(1000);
        for (size_t i = 0; i < g_img.size(); i++)
            g_img[i] = (uint8_t)(i * 13 + (i >> 8));
        g_dl_result = 0;
        std::lock_guard<std::mutex> g(g_cloud.mu);
        g_cloud.pub.clear();
        g_cloud.posts.clear();
    }
    void TearDown() override
    {
        grpota_stop();
        EXPECT_TRUE(wait_for([] { return g_log.count("group ota done") > 0 && grpota_state_get() == 0; }));
        if (g_dl.joinable())
            g_dl.join();
        model_.halt();
        g_model = nullptr;
        gw_cloud_set_sender(nullptr);
        grpota_set_download(nullptr);
    }
    // Model devices, each a registered sub-device (online) unless told otherwise.
    void devices(int n, bool registered = true, int base = 0x100)
    {
        for (int i = 0; i < n; i++) {
            char id[27];
            snprintf(id, sizeof id, "00124b00%08x", base + i);
            memset(g_ids[i], 0, 26);
            memcpy(g_ids[i], id, strlen(id));
            if (registered) {
                ASSERT_TRUE(fx::subdev_add_local(10, id));
                ASSERT_EQ(0, gw_subdev_online_stat_set(id, 1));
            }
            Device d;
            d.id = id;
            model_.devs[id] = d;
        }
    }
    int start(uint32_t count, uint32_t gid = 77)
    {
        gw_subdev_grp_upgd_req r = {};
        r.action = 1;
        r.type = 2;
        r.gid = gid;
        r.count = count;
        r.ids = g_ids;
        return grpota_request_handle(&r);
    }
    gw_subdev_grp_upgd_notice notice(uint32_t gid = 77)
    {
        gw_subdev_grp_upgd_notice n = {};
        n.type = 2;
        n.gid = gid;
        n.info.tp = 9;
        snprintf(n.info.sw_ver, sizeof n.info.sw_ver, "1.2.3");
        snprintf(n.info.url, sizeof n.info.url, "https://fw.example/img");
        n.info.file_size = (uint32_t)g_img.size();
        return n;
    }
    bool run_ended() { return wait_for([] { return g_log.count("group ota done") > 0; }); }
    Model model_;
    fx::TempRoot root_{true};
};

TEST(GrpOtaCode, VersionCodes)
{
    const struct {
        const char *ver;
        uint8_t code;
    } cases[] = {{"1.2.3", 0x63}, {"3.3.15", 0xFF}, {"0.0.0", 0x00}, {"2.1.17", 0x91}, {"10.20.30", 0x8E}};
    for (auto &c : cases)
        EXPECT_EQ(c.code, grpota_version_code(c.ver)) << c.ver;
}

// Two devices, one losing packets 0 and 9 in the broadcast: the exact notify, query and packet
// bytes, the resend of just those two packets, both images whole, the version poll and the end.
TEST_F(GrpOta, FullRunRecoversLostPackets)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(2);
    model_.devs[g_ids[0]].lose = {0, 9};
    ASSERT_EQ(0, start(2));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    gw_subdev_grp_upgd_notice n = notice();
    ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(run_ended());

    EXPECT_EQ(0, g_gap_rt.load()); // a piece before its turn lands at its offset; the image is whole below
    // The group id came from the cloud (decimal for type 2) and was stored.
    ASSERT_FALSE(g_cloud.posts.empty());
    EXPECT_EQ("kora.device.common.local.id.alloc {\"bind\":\"77\",\"type\":2,\"bizType\":2}", g_cloud.posts[0]);
    // At the end the id is deleted in the cloud through the report queue, then forgotten.
    const std::string del = "kora.device.common.local.id.delete {\"localId\":\"42\",\"type\":2,\"bizType\":2}";
    EXPECT_TRUE(wait_for([&] {
        advance(500);
        std::lock_guard<std::mutex> g(g_cloud.mu);
        return std::find(g_cloud.posts.begin(), g_cloud.posts.end(), del) != g_cloud.posts.end();
    }));
    EXPECT_TRUE(wait_for([] {
        int exist = 1;
        return wd_common_exist(GRPOTA_GID_KEY, &exist) == 0 && exist == 0;
    }));

    std::lock_guard<std::mutex> g(model_.mu);
    const Bytes notify = {0x00, 0x80, 0x00, 0x01, 0x63, 0x00, 0xE8, 0x03, 0x00, 0x00, 0xCF};
    const Bytes query = {0x02, 0x63, 0x00, 0x00, 0x00, 0x00, 0x00, 0x65};
    int notifies = 0, queries = 0;
    for (auto &m : model_.unicast) {
        if (m[0] == 0) {
            EXPECT_EQ(notify, m);
            notifies++;
        } else {
            EXPECT_EQ(query, m);
            queries++;
        }
    }
    EXPECT_EQ(2, notifies); // both answered at the first pass
    EXPECT_EQ(3, queries);  // device 0 twice (before and after the resend), device 1 once

    // Packet messages: 17 of them in order (after each query's first packet), 64 bytes each.
    std::vector<int> bcast;
    for (auto &m : model_.group) {
        ASSERT_EQ(64u, m.size());
        bcast.push_back(m[1] | m[2] << 8);
    }
    std::vector<int> expect;
    for (int k = 0; k < 17; k++)
        expect.push_back(k);
    // Then per query the first packet once; device 0's resend of 0 and 9 between its queries.
    std::vector<int> tail = {0, 0, 9, 0, 0};
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(expect, bcast);
    // Device 0's answers: packets 0 and 9 missing, then none; device 1: none.
    const Bytes none = {0x03, 0x00, 0x00, 0x03};
    EXPECT_EQ((std::vector<Bytes>{{0x04, 0x00}, {0x04, 0x00}, {0x03, 0x02, 0x00, 0x00, 0x00, 0x09, 0x00, 0x0E}, none, none}),
              model_.answers);
    const Bytes &last = model_.group[16];
    EXPECT_EQ((Bytes{0x01, 0x10, 0x00, 0x38}), Bytes(last.begin(), last.begin() + 4));
    EXPECT_EQ(Bytes(g_img.begin() + 944, g_img.end()), Bytes(last.begin() + 4, last.begin() + 60));
    EXPECT_EQ(sum8(last, 60), last[60]);
    EXPECT_EQ((Bytes{0, 0, 0}), Bytes(last.begin() + 61, last.end()));
    for (auto &d : model_.devs) {
        Bytes img;
        for (auto &p : d.second.got)
            img.insert(img.end(), p.second.begin(), p.second.end());
        EXPECT_EQ(g_img, img) << d.first;
    }
    // Each device was polled until it reported its version, then left the group.
    EXPECT_EQ(2u, model_.loopheart.size());
    EXPECT_EQ(0, g_log.count("Not report dev list"));
    EXPECT_EQ((std::vector<std::string>{std::string("add ") + g_ids[0] + " 42", std::string("add ") + g_ids[1] + " 42",
                                        std::string("del ") + g_ids[0] + " 42", std::string("del ") + g_ids[1] + " 42"}),
              model_.grp_ops);
    EXPECT_EQ(0, grpota_state_get());
}

// A device that keeps missing the same packet: six resends, the seventh equal answer gives it up,
// and with one pass over one device the version poll follows.
TEST_F(GrpOta, SevenEqualAnswersGiveTheDeviceUp)
{
    grpota_adapter a = test_adapter();
    a.query_passes = 1;
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(1);
    model_.devs[g_ids[0]].lose = {3};
    model_.devs[g_ids[0]].stubborn = true;
    ASSERT_EQ(0, start(1));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    gw_subdev_grp_upgd_notice n = notice();
    ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(run_ended());
    std::vector<int> seqs = model_.group_seqs();
    EXPECT_EQ(1 + 6, std::count(seqs.begin(), seqs.end(), 3)); // the broadcast, then six resends
    std::lock_guard<std::mutex> g(model_.mu);
    EXPECT_EQ(7, model_.devs[g_ids[0]].answers);
    EXPECT_EQ(1, g_log.count("Repeat resend package cnt > 6, don't resend."));
    EXPECT_EQ(1u, model_.loopheart.size());
}

// Group membership reports: 40 online devices go out as a batch of 32 (more to come) and one of 8
// (done); an offline device is reported failed in each of the four passes and then dropped.
TEST_F(GrpOta, MembershipReportsInBatches)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(40);
    ASSERT_EQ(0, start(40));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    std::vector<std::string> r = g_cloud.pubs(74);
    ASSERT_EQ(2u, r.size());
    auto cids = [](const std::string &t) {
        int n = 0;
        for (size_t p = t.find("\"cid\""); p != std::string::npos; p = t.find("\"cid\"", p + 1))
            n++;
        return n;
    };
    EXPECT_EQ(32, cids(r[0]));
    EXPECT_NE(std::string::npos, r[0].find("\"gret\":1,"));
    EXPECT_EQ(8, cids(r[1]));
    EXPECT_NE(std::string::npos, r[1].find("\"gret\":0,"));
    ASSERT_EQ(0, grpota_stop());
    ASSERT_TRUE(run_ended());

    {
        std::lock_guard<std::mutex> g(g_log.mu);
        g_log.lines.clear();
    }
    {
        std::lock_guard<std::mutex> g(g_cloud.mu);
        g_cloud.pub.clear();
    }
    model_.devs.clear();
    devices(2);
    char off[27] = "00124b00deadbeef";
    memset(g_ids[2], 0, 26);
    memcpy(g_ids[2], off, strlen(off)); // not a known sub-device: never online
    ASSERT_EQ(0, start(3, 78));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    r = g_cloud.pubs(74);
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(3, cids(r[0])); // the added ones once, the failed one every pass
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(1, cids(r[i]));
        EXPECT_NE(std::string::npos, r[i].find(std::string("\"cid\":\"") + off + "\",\"ret\":2"));
    }
    EXPECT_NE(std::string::npos, r[2].find("\"gret\":1,"));
    EXPECT_NE(std::string::npos, r[3].find("\"gret\":2,"));
    EXPECT_EQ(1, g_log.count(std::string("Delete devid:") + off));
}

TEST_F(GrpOta, AllDevicesOfflineEndsTheRun)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(2, false, 0x900); // never registered: never online
    ASSERT_EQ(0, start(2));
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(1, g_log.count("add devices add group failed,exit."));
    EXPECT_EQ(4u, g_cloud.pubs(74).size());
}

// The ends of a run that waits: no image 180 s after the group step (also when the image is too
// large to be fetched); no network for 5 minutes; the 6 h limit. Each time the run is still on just
// before its end.
TEST_F(GrpOta, RunEndsOnItsTimers)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(1);
    grpota_set_download(idle_download); // the image never completes
    const struct {
        const char *name;
        bool info;
        uint32_t size; // of the announced image; 0: the test image
        int net;
        std::vector<uint64_t> before; // clock steps before the end
        uint64_t last;                // the step that ends it
        const char *line;
    } cases[] = {
        {"no image", false, 0, 2, {179000}, 2000, "Grpota file is not download after 3mins"},
        {"too large", true, 100001, 2, {179000}, 2000, "Grpota file is not download after 3mins"},
        {"no network", true, 0, 1, {30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000, 30000}, 30000,
         "Grpota check net is invalid, already check 5mins. Stop grpota"},
        {"6 h", true, 0, 2, {3600000, 3600000, 3600000, 3600000, 3600000, 3590000}, 11000, "grpota timeout!"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> g(g_log.mu);
            g_log.lines.clear();
        }
        fx::set_nw_status(c.net);
        ASSERT_EQ(0, start(1));
        ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
        if (c.info) {
            gw_subdev_grp_upgd_notice n = notice();
            if (c.size)
                n.info.file_size = c.size;
            ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
            const char *line = c.size ? "total_len:100001 out of range:100000."
                                      : "create_upgrade_file /cache/ota-files/SubdevGrpUpgrade.ota success";
            ASSERT_TRUE(wait_for([&] { return g_log.count(line) > 0; }));
        }
        for (uint64_t step : c.before) {
            advance(step);
            wait_for([] { return false; }, 20);
        }
        EXPECT_EQ(0, g_log.count(c.line));
        EXPECT_EQ(OTA_STAT_DOWNLOAD_FILE, grpota_state_get());
        advance(c.last);
        EXPECT_TRUE(wait_for([&] { return g_log.count(c.line) > 0; }));
        ASSERT_TRUE(run_ended());
    }
}

// A start while a run is on is refused and stops that run; information for another group ends a
// run too.
TEST_F(GrpOta, SecondStartAndForeignInfoEndTheRun)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(1);
    ASSERT_EQ(0, start(1));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    EXPECT_EQ(-23, start(1));
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(0, grpota_state_get());

    {
        std::lock_guard<std::mutex> g(g_log.mu);
        g_log.lines.clear();
    }
    ASSERT_EQ(0, start(1));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    gw_subdev_grp_upgd_notice n = notice(99);
    EXPECT_EQ(-2, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(run_ended());
    EXPECT_TRUE(model_.unicast.empty());
}

// An image is used only when its download ended well with every byte; a missing image at the
// broadcast set-up ends the run.
int unlink_image(const char *path, const char *)
{
    return unlink(pkl_path_s(path).c_str());
}

TEST_F(GrpOta, OnlyAWholeCheckedImageIsSent)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(1);
    for (int result : {-6403, -6401}) {
        SCOPED_TRACE(result);
        g_dl_result = result;
        {
            std::lock_guard<std::mutex> g(g_log.mu);
            g_log.lines.clear();
        }
        ASSERT_EQ(0, start(1));
        ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
        gw_subdev_grp_upgd_notice n = notice();
        ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
        ASSERT_TRUE(wait_for([] { return g_log.count("download ug file err") > 0; }));
        EXPECT_EQ(OTA_STAT_DOWNLOAD_FILE, grpota_state_get());
        grpota_stop();
        ASSERT_TRUE(run_ended());
    }
    // Every piece handed over, but the announced size is larger: not whole.
    g_dl_result = 0;
    {
        std::lock_guard<std::mutex> g(g_log.mu);
        g_log.lines.clear();
    }
    ASSERT_EQ(0, start(1));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    gw_subdev_grp_upgd_notice n = notice();
    n.info.file_size = 1001;
    ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(wait_for([] { return g_log.count("download ug file err") > 0; }));
    EXPECT_EQ(OTA_STAT_DOWNLOAD_FILE, grpota_state_get());
    grpota_stop();
    ASSERT_TRUE(run_ended());
    EXPECT_TRUE(model_.unicast.empty());
    EXPECT_TRUE(model_.group.empty());

    {
        std::lock_guard<std::mutex> g(g_log.mu);
        g_log.lines.clear();
    }
    a.type = 3;
    a.notify_prepare = unlink_image;
    ASSERT_EQ(0, grpota_adapter_register(&a));
    gw_subdev_grp_upgd_req r = {};
    r.action = 1;
    r.type = 3;
    r.gid = 5;
    r.count = 1;
    r.ids = g_ids;
    ASSERT_EQ(0, grpota_request_handle(&r));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    n = notice(5);
    n.type = 3;
    ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(1, g_log.count("can't find image"));
    EXPECT_TRUE(model_.unicast.empty());
}

// The image file is the upgrade-file module's: the folder made anew (0700) without following a
// link in it, the file readable and not executable (0644), and a piece past the announced size
// refused.
std::atomic<int> g_past_rt{1};
int past_size_download(uint32_t, uint8_t, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB, void *user)
{
    ug_info copy = *info;
    uint32_t left = 0, size = (uint32_t)g_img.size();
    g_past_rt = data_cb(&copy, size, size - 10, g_img.data(), 11, &left, user);
    return 0;
}

TEST_F(GrpOta, ImageFileIsMadeAnewAndRefusesPiecesPastItsSize)
{
    std::string folder = root_.at("/cache/ota-files"), outside = root_.at("/outside.bin");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    ASSERT_TRUE(fx::write_file(outside, "keep"));
    ASSERT_TRUE(fx::write_file(folder + "/ZigbeeDevUpgrade.ota", "old"));
    ASSERT_EQ(0, symlink(outside.c_str(), (folder + "/" GRPOTA_IMG_NAME).c_str()));
    grpota_set_download(past_size_download);
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(1);
    ASSERT_EQ(0, start(1));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    gw_subdev_grp_upgd_notice n = notice();
    ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(wait_for([] { return g_past_rt.load() != 1; }));
    EXPECT_EQ(GW_UG_ERR_WRITE, g_past_rt.load());
    struct stat st;
    ASSERT_EQ(0, lstat(folder.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, lstat((folder + "/" GRPOTA_IMG_NAME).c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the link went, a file of its own came
    const mode_t um = umask(0);
    umask(um);
    EXPECT_EQ(0644u & ~um, st.st_mode & 0777) << "an image, not a program";
    EXPECT_NE(0, access((folder + "/ZigbeeDevUpgrade.ota").c_str(), F_OK));
    std::ifstream keep(outside);
    std::string k((std::istreambuf_iterator<char>(keep)), std::istreambuf_iterator<char>());
    EXPECT_EQ("keep", k);
    grpota_stop();
    ASSERT_TRUE(run_ended());
}

TEST_F(GrpOta, RegistrationAndEntryRefusals)
{
    grpota_adapter a = test_adapter();
    for (uint8_t t : {2, 3, 4}) {
        a.type = t;
        ASSERT_EQ(0, grpota_adapter_register(&a));
    }
    a.type = 5;
    EXPECT_EQ(-24, grpota_adapter_register(&a));
    EXPECT_EQ(-2, grpota_request_handle(nullptr));
    EXPECT_EQ(-2, grpota_upgrade_info_handle(nullptr));
    EXPECT_EQ(-2, grpota_dev_version_report(nullptr, "1.0.0"));
    EXPECT_EQ(-2, grpota_dev_version_report("00124b0000000100", "1.0.0")); // no run
    const uint8_t rsp[] = {3, 0, 0, 3};
    EXPECT_EQ(-2, group_ota_data_report(nullptr, rsp, sizeof rsp));
    EXPECT_EQ(-1, group_ota_data_report("00124b0000000100", rsp, sizeof rsp)); // not queried
    EXPECT_EQ(0, grpota_state_get());
    // The third adapter serves its type; a type without one is refused.
    devices(1);
    gw_subdev_grp_upgd_req r = {};
    r.action = 1;
    r.type = 4;
    r.gid = 9;
    r.count = 1;
    r.ids = g_ids;
    EXPECT_EQ(0, grpota_request_handle(&r));
    grpota_stop();
    ASSERT_TRUE(run_ended());
    r.type = 6;
    EXPECT_EQ(-6, grpota_request_handle(&r));
}

// More than 30 missing packets: the answer says more follow, the gateway asks again and resends
// all of them once the rest came.
TEST_F(GrpOta, LongLossListComesInTwoAnswers)
{
    grpota_adapter a = test_adapter();
    ASSERT_EQ(0, grpota_adapter_register(&a));
    devices(1);
    g_img.resize(3000); // 51 packets
    for (size_t i = 0; i < g_img.size(); i++)
        g_img[i] = (uint8_t)(i * 7 + 1);
    std::set<int> lose;
    for (int k = 10; k < 45; k++)
        lose.insert(k);
    model_.devs[g_ids[0]].lose = lose;
    ASSERT_EQ(0, start(1));
    ASSERT_TRUE(wait_for([] { return grpota_state_get() == OTA_STAT_DOWNLOAD_FILE; }));
    grpota_set_download([](uint32_t, uint8_t, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB finish_cb,
                           void *user) {
        uint32_t left = 0;
        int r = data_cb(info, 3000, 0, g_img.data(), 3000, &left, user);
        finish_cb(info, r, user);
        return 0;
    });
    gw_subdev_grp_upgd_notice n = notice();
    ASSERT_EQ(0, grpota_upgrade_info_handle(&n));
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(g_img, model_.image(g_ids[0]));
    std::lock_guard<std::mutex> g(model_.mu);
    ASSERT_GE(model_.answers.size(), 4u);
    EXPECT_EQ(30, model_.answers[1][1]); // after the notify answer: 30 with more to follow
    EXPECT_EQ(1, model_.answers[1][2]);
    EXPECT_EQ(5, model_.answers[2][1]);
    EXPECT_EQ(0, model_.answers[2][2]);
    EXPECT_EQ((Bytes{3, 0, 0, 3}), model_.answers[3]);
    std::vector<int> resent;
    for (size_t i = 51; i < model_.group.size(); i++) {
        int k = model_.group[i][1] | model_.group[i][2] << 8;
        if (k != 0) // the first packet goes before each query
            resent.push_back(k);
    }
    EXPECT_EQ(std::vector<int>(lose.begin(), lose.end()), resent);
}

} // namespace

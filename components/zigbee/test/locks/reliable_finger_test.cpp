// Fingerprint distribution: the start message and block replies byte for byte, the task list and
// its limit, completion and the 45 s time-out on the driven clock.
#include "kora_reliable_fingerprint.h"

#include "pal_log.h"
#include "pal_sw_timer.h"
#include "subdev_test_util.h"
#include "uni_time.h"
#include "zb_fake_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <chrono>
#include <thread>

namespace {

std::atomic<uint64_t> g_now{9000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;
void advance(uint64_t ms)
{
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

const char *kLock = "00124b0012345678";

bool wait_for(bool (*cond)(), int limit_ms)
{
    for (int i = 0; i < limit_ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

std::vector<uint8_t> dp44(uint16_t id, uint32_t eff, uint32_t inv)
{
    std::vector<uint8_t> f = {44, 0, 0, 10, (uint8_t)(id >> 8), (uint8_t)id};
    for (uint32_t v : {eff, inv})
        for (int i = 3; i >= 0; i--)
            f.push_back((uint8_t)(v >> (8 * i)));
    return f;
}

std::string hex_of(const kora_encrypt_cmd &c, int from = 2)
{
    return zb_hex(std::vector<uint8_t>(c.data + from, c.data + c.data_len));
}

std::vector<uint8_t> block_req(uint8_t form, uint32_t rnd, uint16_t id, uint16_t off, uint8_t size)
{
    return {0x00, 0x21, form, (uint8_t)rnd, (uint8_t)(rnd >> 8), (uint8_t)(rnd >> 16), (uint8_t)(rnd >> 24),
            (uint8_t)(id >> 8), (uint8_t)id, (uint8_t)(off >> 8), (uint8_t)off, size};
}

class Finger : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        static z3_lock_encrypt_rec rec;
        ASSERT_EQ(0, kora_reliable_finger_init(&rec));
    }
    void SetUp() override { kora_reliable_finger_reset(); }
    void TearDown() override { kora_reliable_finger_reset(); }
    // One DP 44 task for the lock and its transfer with the template.
    static void serve_one(const std::string &tpl, uint16_t id = 0x0102)
    {
        std::vector<uint8_t> f = dp44(id, 1700000000, 1700003600);
        ASSERT_EQ(0, finger_task_add_by_dp(kLock, f.data(), (int)f.size()));
        kora_reliable_finger_serve(tpl.c_str()); // the lock has no session key here: the send fails
        ASSERT_EQ(1, kora_reliable_finger_running(nullptr));
    }
};

TEST_F(Finger, StartMessageBytes)
{
    std::vector<uint8_t> f = dp44(0x0102, 1700000000, 1700003600);
    finger_task t;
    memset(&t, 0, sizeof t);
    snprintf(t.dev_id, sizeof t.dev_id, "%s", kLock);
    memcpy(t.finger_id, f.data() + 4, 2);
    memcpy(t.effective, f.data() + 6, 4);
    memcpy(t.invalid, f.data() + 10, 4);
    std::string tpl;
    for (int i = 0; i < 128; i++)
        tpl += "01";
    kora_encrypt_cmd c;
    ASSERT_EQ(0, kora_reliable_finger_start_build(&t, 0x11223344, tpl.c_str(), &c));
    EXPECT_EQ("0044332211010265" "53f1006553ff1000" "8000000080000030" "80", hex_of(c));
    EXPECT_EQ(0x50u, c.zcl_cmd);
    EXPECT_EQ((uint32_t)ENCRYPT_KIND_SESSION, c.kind);
    EXPECT_EQ(0, c.max_sends);
    EXPECT_EQ(0, c.data[0] | c.data[1]);
    // Templates: even-length hex of 256..131070 characters.
    struct Tpl {
        std::string text;
        int ret;
    } tpls[] = {{std::string(254, 'a'), -1}, {std::string(257, 'a'), -1}, {std::string(255, 'a') + "g", -1},
                {std::string(256, 'F'), 0},  {std::string(131070, '0'), 0}, {std::string(131072, '0'), -1}};
    for (const Tpl &p : tpls)
        EXPECT_EQ(p.ret, kora_reliable_finger_start_build(&t, 1, p.text.c_str(), &c)) << p.text.size();
}

TEST_F(Finger, BlockRepliesAndCompletion)
{
    std::string tpl;
    for (int i = 0; i < 200; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02x", i);
        tpl += b;
    }
    serve_one(tpl);
    uint32_t rnd = kora_reliable_finger_cur_random();
    struct Case {
        const char *name;
        std::vector<uint8_t> req;
        int ret;
        std::string reply; // after the echoed sequence number and form
    } cases[] = {
        {"bytes at 4", block_req(0, rnd, 0x0102, 4, 3), 1, "00" "01020004" "03" "040506"},
        {"last bytes", block_req(0, rnd, 0x0102, 198, 48), 1, "00" "010200c6" "02" "c6c7"},
        {"text 10 before the end", block_req(1, rnd, 0x0102, 390, 48), 1,
         "00" "01020186" "0a" + zb_hex(std::vector<uint8_t>(tpl.end() - 10, tpl.end()))},
        {"size 49", block_req(1, rnd, 0x0102, 0, 49), 0, "01"},
        {"size 0", block_req(0, rnd, 0x0102, 0, 0), 0, "01"},
        {"other random", block_req(0, rnd + 1, 0x0102, 0, 4), 0, "01"},
        {"other finger", block_req(0, rnd, 0x0103, 0, 4), 0, "01"},
        {"form 2", block_req(2, rnd, 0x0102, 0, 4), 0, "01"},
        {"offset past", block_req(0, rnd, 0x0102, 200, 4), 0, "01"},
    };
    for (const Case &k : cases) {
        kora_encrypt_cmd c;
        ASSERT_EQ(k.ret, kora_reliable_finger_block_reply_build(kLock, k.req.data(), 12, &c)) << k.name;
        EXPECT_EQ(zb_hex(std::vector<uint8_t>(k.req.begin(), k.req.begin() + 3)) + k.reply, hex_of(c, 0)) << k.name;
        EXPECT_EQ(0x52u, c.zcl_cmd) << k.name;
        EXPECT_EQ(1u, c.reply) << k.name;
    }
    kora_encrypt_cmd c;
    std::vector<uint8_t> r = block_req(0, rnd, 0x0102, 0, 4);
    EXPECT_EQ(0, kora_reliable_finger_block_reply_build("00124b00123456ff", r.data(), 12, &c)); // another lock
    EXPECT_EQ(-2, kora_reliable_finger_block_reply_build(kLock, r.data(), 11, &c));
    // A completion from another lock is ignored; the lock's own ends the task.
    subdev_dev_if other, lock;
    memset(&other, 0, sizeof other);
    memset(&lock, 0, sizeof lock);
    snprintf(other.id, sizeof other.id, "00124b00123456ff");
    snprintf(lock.id, sizeof lock.id, "%s", kLock);
    uint8_t done[4] = {0, 9, 0, 0};
    EXPECT_EQ(-2, finger_send_done(&lock, done, 3));
    EXPECT_EQ(0, finger_send_done(&other, done, 4));
    EXPECT_EQ(1, kora_reliable_finger_running(nullptr));
    EXPECT_EQ(0, finger_send_done(&lock, done, 4));
    EXPECT_EQ(0, kora_reliable_finger_running(nullptr));
    EXPECT_EQ(0, kora_reliable_finger_block_reply_build(kLock, r.data(), 12, &c));
}

TEST_F(Finger, TimeOutRestartsWithEveryValidRequest)
{
    serve_one(std::string(256, '0'));
    uint32_t rnd = kora_reliable_finger_cur_random();
    advance(40000);
    kora_encrypt_cmd c;
    std::vector<uint8_t> r = block_req(0, rnd, 0x0102, 0, 4);
    ASSERT_EQ(1, kora_reliable_finger_block_reply_build(kLock, r.data(), 12, &c));
    advance(40000);
    EXPECT_EQ(1, kora_reliable_finger_running(nullptr));
    advance(5000);
    EXPECT_TRUE(wait_for([] { return kora_reliable_finger_running(nullptr) == 0; }, 3000));
}

TEST_F(Finger, TaskListOrderAndLimit)
{
    cJSON *list = cJSON_Parse("[{\"mac\":\"00124b0000000001\",\"sn\":1,\"effectiveTime\":\"100\",\"invalidTime\":\"200\"},"
                              "{\"mac\":\"00124b0000000002\",\"sn\":2,\"effectiveTime\":\"100\",\"invalidTime\":\"200\"},"
                              "{\"mac\":\"00124b000003\",\"sn\":3,\"effectiveTime\":\"100\",\"invalidTime\":\"200\"},"
                              "{\"mac\":\"00124b0000000004\",\"sn\":4,\"effectiveTime\":\"\",\"invalidTime\":\"200\"},"
                              "{\"mac\":\"00124b0000000005\",\"sn\":5,\"effectiveTime\":\"100\",\"invalidTime\":\"200\"}]");
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, qx_finger_task_list_init(list));
    cJSON_Delete(list);
    EXPECT_EQ(-1, qx_finger_task_list_init(nullptr));
    // The last item is served first, then the one before it.
    for (const char *want : {"00124b0000000005", "00124b0000000002", "00124b0000000001"}) {
        kora_reliable_finger_serve(std::string(256, '1').c_str());
        char id[26];
        ASSERT_EQ(1, kora_reliable_finger_running(id));
        EXPECT_STREQ(want, id);
        subdev_dev_if d;
        memset(&d, 0, sizeof d);
        snprintf(d.id, sizeof d.id, "%s", want);
        uint8_t done[4] = {0};
        finger_send_done(&d, done, 4);
    }
    EXPECT_EQ(0, finger_task_count());
    // A bad template drops its task.
    std::vector<uint8_t> f = dp44(7, 1, 2);
    ASSERT_EQ(0, finger_task_add_by_dp(kLock, f.data(), 14));
    EXPECT_EQ(-1, kora_reliable_finger_serve("0g"));
    EXPECT_EQ(0, kora_reliable_finger_running(nullptr));
    EXPECT_EQ(0, finger_task_count());
    // 51 tasks are held, the 52nd is refused; short frames too.
    for (int i = 0; i < 51; i++)
        ASSERT_EQ(0, finger_task_add_by_dp(kLock, f.data(), 14)) << i;
    EXPECT_EQ(-1, finger_task_add_by_dp(kLock, f.data(), 14));
    EXPECT_EQ(51, finger_task_count());
    EXPECT_EQ(-2, finger_task_add_by_dp(kLock, f.data(), 13));
}

} // namespace

namespace {

// Random lock frames, each in a buffer of its own size (the sanitizer build sees any overread).
TEST_F(Finger, RandomFramesNeverReadPastTheirEnd)
{
    serve_one(std::string(300, 'a'));
    uint32_t rnd = kora_reliable_finger_cur_random();
    subdev_dev_if lock;
    memset(&lock, 0, sizeof lock);
    snprintf(lock.id, sizeof lock.id, "%s", kLock);
    std::mt19937 gen(104);
    for (int it = 0; it < 5000; it++) {
        size_t n = gen() % 20;
        std::unique_ptr<uint8_t[]> b(new uint8_t[n ? n : 1]);
        for (size_t i = 0; i < n; i++)
            b[i] = (uint8_t)gen();
        if (n >= 12 && gen() % 2) { // a matching head, random offset and size
            std::vector<uint8_t> h = block_req((uint8_t)(gen() % 3), rnd, 0x0102, (uint16_t)(gen() % 400), (uint8_t)gen());
            memcpy(b.get(), h.data(), 12);
        }
        kora_encrypt_cmd c;
        int r = kora_reliable_finger_block_reply_build(kLock, b.get(), (int)n, &c);
        if (r >= 0) {
            EXPECT_LE(c.data_len, ENCRYPT_CMD_SEND_MAX);
        }
        kora_reliable_finger_block_data_rep(&lock, b.get(), (int)n);
        finger_task_add_by_dp(kLock, b.get(), (int)n);
        kora_reliable_finger_reset();
        serve_one(std::string(300, 'a'));
        rnd = kora_reliable_finger_cur_random();
    }
}

} // namespace

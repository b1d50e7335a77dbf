// MCU firmware update over the reliable transport against the Python fake host: the frames as the
// host receives them on cluster 0xEF00, image files in the test's root, the start and transfer
// timers on the driven clock.
#include "z3_core_fixture.h"

#include "kora_encrypt.h"
#include "kora_reliable_mcu.h"
#include "kora_z3_ota.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <memory>
#include <random>

namespace {

using namespace zcf;

std::atomic<uint64_t> g_now{3000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;
void advance(uint64_t ms)
{
    g_now += ms;
    pal_sw_timer_trigger(g_waker);
}

const char *kDev = "00124b00000a0b0c";
const uint32_t kMcuUddd = 1u << 23;

class Mcu : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        kora_z3_set_ota_running(1); // the start-up registers the handlers and ends at once
        kora_z3_set_status(0);
        kora_z3_init();
        kora_z3_set_ota_running(0);
        ASSERT_TRUE(fx::subdev_add_local(3, kDev));
        mkdir(root->at("/data/mcu").c_str(), 0755);
    }
    void SetUp() override
    {
        CoreFixture::SetUp();
        kora_reliable_mcu_ota_reset();
        kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
        dev = kora_iot_get_dev_if(kDev);
        ASSERT_NE(nullptr, dev);
        dev->uddd = kMcuUddd;
        snprintf(dev->pk, sizeof dev->pk, "abcdefghijklmnop");
        snprintf(dev->sw_ver, sizeof dev->sw_ver, "1.0.0");
        dev->attr_num = 0;
        host->drain();
    }
    void TearDown() override { kora_reliable_mcu_ota_reset(); }

    // An image file of n bytes, byte i = f(i), under the logical path returned.
    std::string image(const char *name, uint32_t n, uint8_t (*f)(uint32_t))
    {
        std::string b(n, '\0');
        for (uint32_t i = 0; i < n; i++)
            b[i] = (char)f(i);
        std::string logical = std::string("/data/mcu/") + name;
        EXPECT_TRUE(fx::write_file(root->at(logical), b));
        return logical;
    }
    static ug_info info(const char *ver, uint32_t size)
    {
        ug_info u;
        memset(&u, 0, sizeof u);
        u.tp = MCU_OTA_FW_TYPE;
        snprintf(u.sw_ver, sizeof u.sw_ver, "%s", ver);
        u.file_size = size;
        return u;
    }
    // The 0xEF00 frames the host got: "cmd payload-hex".
    std::vector<std::string> frames()
    {
        std::vector<std::vector<uint8_t>> all;
        received(&all, 300);
        std::vector<std::string> out;
        for (auto &d : all) {
            if (d[0] != HOST_MSG_ZCL_SEND)
                continue;
            z3_zcl_msg m;
            memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
            char h[8];
            snprintf(h, sizeof h, "%02x ", m.cmd_id);
            out.push_back(h + zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + m.data_len)));
        }
        return out;
    }
    static std::vector<uint8_t> block_req(uint16_t seq, const char *key, uint8_t ver, uint32_t off, uint8_t size)
    {
        std::vector<uint8_t> r = {(uint8_t)(seq >> 8), (uint8_t)seq};
        r.insert(r.end(), key, key + 8);
        r.push_back(ver);
        for (int i = 3; i >= 0; i--)
            r.push_back((uint8_t)(off >> (8 * i)));
        r.push_back(size);
        return r;
    }
    subdev_dev_if *dev = nullptr;
};

uint8_t ones(uint32_t) { return 1; }
uint8_t low(uint32_t i) { return (uint8_t)i; }
uint8_t high(uint32_t i) { return (uint8_t)(0x80 | (i & 0x7F)); }

TEST(McuRules, VersionBytesAndTheQueryRule)
{
    struct V {
        const char *text;
        uint8_t byte;
    } vs[] = {{"1.1.8", 0x58}, {"0.0.0", 0x00}, {"3.3.15", 0xFF}, {"4.0.1", 0x01}, {"2.5.17", 0x91}, {"7", 0xC0}};
    for (const V &v : vs) {
        EXPECT_EQ(v.byte, kora_reliable_mcu_ver_to_byte(v.text)) << v.text;
    }
    char t[12];
    kora_reliable_mcu_byte_to_ver(0x58, t);
    EXPECT_STREQ("1.1.8", t);
    const uint32_t lock0 = (1u << 20) | (1u << 26) | (9u << 8);
    struct Q {
        const char *ver;
        uint32_t uddd;
        int want;
    } qs[] = {{"1.1.8", lock0, 1}, {"1.1.7", lock0, 0}, {"3.0.0", lock0, 1}, {"1.1.8", lock0 | 3, 0},
              {"1.1.8", lock0 & ~(1u << 26), 0}, {"1.1.8", (1u << 20) | (1u << 26) | (8u << 8), 0}};
    for (const Q &q : qs) {
        EXPECT_EQ(q.want, kora_reliable_mcu_ver_query_needed(q.ver, q.uddd)) << q.ver << " " << std::hex << q.uddd;
    }
}

TEST_F(Mcu, NotifyBlocksProgressAndResult)
{
    sdt::LogCapture log;
    std::string img = image("one.bin", 100000, ones);
    ug_info u = info("1.1.8", 100000);
    ASSERT_EQ(0, kora_reliable_mcu_update_start(kDev, &u, 0, img.c_str(), nullptr));
    std::vector<std::string> f = frames();
    ASSERT_EQ(1u, f.size());
    EXPECT_EQ("12 ", f[0].substr(0, 3));
    EXPECT_EQ(hexs("61 62 63 64 65 66 67 68 58 00 01 86 a0 00 01 86 a0"), f[0].substr(7));
    EXPECT_TRUE(log.has("percent") == false);

    struct Req {
        const char *name;
        std::vector<uint8_t> req;
        std::string answer; // payload after the echoed sequence number
        const char *progress;
    } reqs[] = {
        {"first block", block_req(0x0102, "abcdefgh", 0x58, 0, 4), "00" "6162636465666768" "58" "00000000" "01010101",
         "percent: 2%"},
        {"near the end", block_req(0x0103, "abcdefgh", 0x58, 99000, 2), "00" "6162636465666768" "58" "000182b8" "0101",
         "percent: 97%"},
        {"cut at the end", block_req(0x0104, "abcdefgh", 0x58, 99998, 64), "00" "6162636465666768" "58" "0001869e" "0101",
         nullptr},
        {"other version", block_req(0x0105, "abcdefgh", 0x57, 0, 4), "01", nullptr},
        {"other key", block_req(0x0106, "abcdefgX", 0x58, 0, 4), "01", nullptr},
        {"size 65", block_req(0x0107, "abcdefgh", 0x58, 0, 65), "01", nullptr},
        {"size 0", block_req(0x0108, "abcdefgh", 0x58, 0, 0), "01", nullptr},
        {"past the image", block_req(0x0109, "abcdefgh", 0x58, 100001, 4), "01", nullptr},
    };
    for (const Req &r : reqs) {
        EXPECT_EQ(0, kora_reliable_mcu_block_request(dev, r.req.data(), (int)r.req.size())) << r.name;
        char seq[8];
        snprintf(seq, sizeof seq, "%02x%02x", r.req[0], r.req[1]);
        EXPECT_EQ(std::vector<std::string>{std::string("14 ") + seq + r.answer}, frames()) << r.name;
        if (r.progress) {
            EXPECT_TRUE(log.has(std::string("Dev mcu ") + kDev + " updating, ") && log.has(r.progress)) << r.name;
        }
    }
    EXPECT_EQ(-2, kora_reliable_mcu_block_request(dev, block_req(1, "abcdefgh", 0x58, 0, 4).data(), 15));
    EXPECT_TRUE(frames().empty());
    // Refused requests left the update running; a short success result is refused, a full one
    // records 1.1.8 and ends the update.
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    std::vector<uint8_t> res = {0x00, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x58};
    EXPECT_EQ(-2, kora_reliable_mcu_update_result(dev, res.data(), 11));
    EXPECT_EQ(1, kora_z3_dev_ota_is_running());
    ASSERT_EQ(0, kora_reliable_mcu_update_result(dev, res.data(), (int)res.size()));
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());
    EXPECT_TRUE(log.has("mcu update end 1.1.8"));
    // After the end a request is refused and nothing is read.
    EXPECT_EQ(0, kora_reliable_mcu_block_request(dev, reqs[0].req.data(), 16));
    EXPECT_EQ(std::vector<std::string>{"14 010201"}, frames());
}

TEST_F(Mcu, TwoFilesMeetAtTheBoundary)
{
    std::string a = image("a.bin", MCU_OTA_FILE1_SIZE, low);
    std::string b = image("b.bin", 1000, high);
    ug_info u = info("1.1.8", MCU_OTA_FILE1_SIZE + 1000);
    ASSERT_EQ(0, kora_reliable_mcu_update_start(kDev, &u, 1, a.c_str(), b.c_str()));
    std::vector<std::string> f = frames();
    ASSERT_EQ(1u, f.size());
    // Sum: file 1 is 512 runs of 0..255 (32640 each), file 2 is 0x80..0xFF runs.
    uint32_t sum = 512u * 32640u;
    for (uint32_t i = 0; i < 1000; i++)
        sum += high(i);
    char tail[32];
    snprintf(tail, sizeof tail, "%08x%08x", MCU_OTA_FILE1_SIZE + 1000, sum);
    EXPECT_EQ(std::string("58") + tail, f[0].substr(7 + 16));
    struct Blk {
        uint32_t off;
        uint8_t size;
        std::string block;
    } blks[] = {
        {MCU_OTA_FILE1_SIZE - 16, 32, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff" "808182838485868788898a8b8c8d8e8f"},
        {MCU_OTA_FILE1_SIZE - 4, 4, "fcfdfeff"},
        {MCU_OTA_FILE1_SIZE, 3, "808182"},
        {MCU_OTA_FILE1_SIZE + 998, 8, "e6e7"},
    };
    uint16_t seq = 0x10;
    for (const Blk &k : blks) {
        std::vector<uint8_t> r = block_req(seq, "abcdefgh", 0x58, k.off, k.size);
        ASSERT_EQ(0, kora_reliable_mcu_block_request(dev, r.data(), 16));
        std::vector<std::string> got = frames();
        ASSERT_EQ(1u, got.size()) << k.off;
        EXPECT_EQ(k.block, got[0].substr(3 + 4 + 2 + 26)) << k.off;
        seq++;
    }
    // A 64-byte block ending at the boundary comes from file 1 alone.
    std::vector<uint8_t> r = block_req(seq, "abcdefgh", 0x58, MCU_OTA_FILE1_SIZE - 64, 64);
    ASSERT_EQ(0, kora_reliable_mcu_block_request(dev, r.data(), 16));
    std::string blk = frames().at(0).substr(3 + 4 + 2 + 26);
    EXPECT_EQ(128u, blk.size());
    EXPECT_EQ("c0c1", blk.substr(0, 4));
    EXPECT_EQ("feff", blk.substr(124));
}

TEST_F(Mcu, StartRefusalsAndTimeouts)
{
    std::string img = image("t.bin", 1000, ones);
    ug_info u = info("1.1.8", 1000);
    std::string long_path(129, 'p');
    EXPECT_EQ(-2, kora_reliable_mcu_update_start(nullptr, &u, 0, img.c_str(), nullptr));
    EXPECT_EQ(-2, kora_reliable_mcu_update_start(kDev, &u, 0, long_path.c_str(), nullptr));
    EXPECT_EQ(-2, kora_reliable_mcu_update_start(kDev, &u, 1, img.c_str(), nullptr));
    EXPECT_EQ(-4, kora_reliable_mcu_update_start("00124b00000a0bff", &u, 0, img.c_str(), nullptr));
    EXPECT_EQ(-1, kora_reliable_mcu_update_start(kDev, &u, 0, "/data/mcu/none.bin", nullptr));
    dev->uddd = 0;
    EXPECT_EQ(-4, kora_reliable_mcu_update_start(kDev, &u, 0, img.c_str(), nullptr));
    dev->uddd = kMcuUddd;
    EXPECT_TRUE(frames().empty());
    EXPECT_EQ(0, kora_z3_dev_ota_is_running());

    // No block request within 30 s: the update ends with a version query.
    {
        sdt::LogCapture log;
        ASSERT_EQ(0, kora_reliable_mcu_update_start(kDev, &u, 0, img.c_str(), nullptr));
        EXPECT_EQ(1u, frames().size());
        advance(Z3_MCU_OTA_START_MS - 1);
        EXPECT_TRUE(frames().empty());
        advance(1);
        ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
        EXPECT_TRUE(log.has("start dev mcu update error."));
        encrypt_cmd_timer_cb(kora_encrypt_ctx_get()); // the queue sends the version query at its next pass
        std::vector<std::string> q = frames();
        ASSERT_EQ(1u, q.size());
        EXPECT_EQ("10 ", q[0].substr(0, 3));
        EXPECT_EQ(7u, q[0].size()); // the sequence number alone
    }
    // Served blocks stop the start timer; 60 s without one ends the update.
    {
        kora_encrypt_ctx_reset(kora_encrypt_ctx_get());
        sdt::LogCapture log;
        ASSERT_EQ(0, kora_reliable_mcu_update_start(kDev, &u, 0, img.c_str(), nullptr));
        frames();
        std::vector<uint8_t> r = block_req(5, "abcdefgh", 0x58, 0, 16);
        ASSERT_EQ(0, kora_reliable_mcu_block_request(dev, r.data(), 16));
        frames();
        advance(Z3_MCU_OTA_START_MS);
        advance(Z3_OTA_TRANSFER_MS - Z3_MCU_OTA_START_MS - 1);
        EXPECT_EQ(1, kora_z3_dev_ota_is_running());
        EXPECT_TRUE(frames().empty());
        advance(1);
        ASSERT_TRUE(wait_until([] { return kora_z3_dev_ota_is_running() == 0; }, 5000));
        EXPECT_TRUE(log.has("dev mcu update timeout."));
        EXPECT_FALSE(log.has("start dev mcu update error."));
        // The device's online-state query, and the version query at the queue's next pass.
        std::vector<std::string> q = frames();
        encrypt_cmd_timer_cb(kora_encrypt_ctx_get());
        for (const std::string &f : frames())
            q.push_back(f);
        EXPECT_EQ(1, std::count_if(q.begin(), q.end(), [](const std::string &f) { return f.substr(0, 3) == "10 "; }));
    }
}

TEST_F(Mcu, VersionReports)
{
    // The recorded MCU version (the sub-device manager's binding service is not started here:
    // only the decision to update is seen).
    dev->attr_num = 1;
    dev->attr[0].tp = MCU_OTA_FW_TYPE;
    snprintf(dev->attr[0].ver, sizeof dev->attr[0].ver, "1.0.0");
    uint8_t same[3] = {0, 1, 0x40};
    uint8_t newer[4] = {0, 2, 9, 0x58};
    sdt::LogCapture log;
    EXPECT_EQ(0, kora_reliable_mcu_ver_report(dev, same, 3));
    EXPECT_FALSE(log.has("mcu version is update to"));
    EXPECT_TRUE(log.has(std::string("Dev[") + kDev + "] recv mcu version 1.0.0."));
    EXPECT_EQ(0, kora_reliable_mcu_ver_report(dev, newer, 4));
    EXPECT_TRUE(log.has(std::string("Dev[") + kDev + "] mcu version is update to 1.1.8."));
    EXPECT_EQ(-2, kora_reliable_mcu_ver_report(dev, newer, 2));
    // A failure status keeps the update and queries the version.
    std::vector<uint8_t> fail = {0, 3, 0x02};
    EXPECT_EQ(0, kora_reliable_mcu_update_result(dev, fail.data(), 3));
    encrypt_cmd_timer_cb(kora_encrypt_ctx_get());
    std::vector<std::string> q = frames();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ("10 ", q[0].substr(0, 3));
}

} // namespace

namespace {

// Random device frames to the three handlers, each in a buffer of its own size.
TEST_F(Mcu, RandomFramesNeverReadPastTheirEnd)
{
    std::string img = image("f.bin", 3000, low);
    ug_info u = info("1.1.8", 3000);
    ASSERT_EQ(0, kora_reliable_mcu_update_start(kDev, &u, 0, img.c_str(), nullptr));
    std::mt19937 gen(122);
    for (int it = 0; it < 300; it++) {
        size_t n = gen() % 24;
        std::unique_ptr<uint8_t[]> b(new uint8_t[n ? n : 1]);
        for (size_t i = 0; i < n; i++)
            b[i] = (uint8_t)gen();
        if (n >= 16 && gen() % 2) {
            std::vector<uint8_t> h = block_req(1, "abcdefgh", 0x58, gen() % 3100, (uint8_t)(gen() % 70));
            memcpy(b.get(), h.data(), 16);
        }
        kora_reliable_mcu_block_request(dev, b.get(), (int)n);
        kora_reliable_mcu_ver_report(dev, b.get(), (int)n);
        if (n && b[n > 2 ? 2 : 0] != 0)
            kora_reliable_mcu_update_result(dev, b.get(), (int)n);
    }
    host->drain();
}

} // namespace

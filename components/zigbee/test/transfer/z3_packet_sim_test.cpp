// Block transfer through the real Zigbee host on the simulated NCP: the gateway core's packet
// module with its timers on the driven clock, the host's link and framework passes on a thread of
// the test, and the simulator's IR blaster (block transfer allowed) at the far end, which pulls the
// gateway's payloads and sends its own learnt codes in blocks.
#include "host_sim_fixture.h"

#include "kora_app_config.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "kora_z3_packet.h"
#include "kora_z3_uplink.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>

#include <mutex>

namespace {

using zsim::wait_until;
using Frame = zsim::HostOnSim::Frame;

const zsim::Placed kIr = {"ir", "00158d0000000008", 0x1008};     // the IR blaster: block transfer
const zsim::Placed kPlain = {"light", "00158d0000000001", 0x1001}; // a light: without it

std::atomic<uint64_t> g_now{7000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;

std::mutex g_mu;
std::vector<std::string> g_up; // uplink frames other than 0xED00: "cluster type cmd hex"

std::string hex(const uint8_t *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string le_hex(uint32_t v, int n)
{
    uint8_t b[4];
    for (int i = 0; i < n; i++)
        b[i] = (uint8_t)(v >> (8 * i));
    return hex(b, (size_t)n);
}

uint8_t sum8(const std::string &s, size_t at, size_t n)
{
    uint8_t r = 0;
    for (size_t i = at; i < at + n; i++)
        r = (uint8_t)(r + (uint8_t)s[i]);
    return r;
}

class PacketOnSim : public ::testing::Test {
protected:
    static inline zsim::HostOnSim *host = nullptr;
    static inline fx::TempRoot *root = nullptr;

    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        uni_time_set_ms_clock(now_clock);
        ASSERT_EQ(0, uni_time_init());
        root = new fx::TempRoot();
        mkdir(root->at("/data").c_str(), 0755);
        mkdir(root->at("/data/backup").c_str(), 0755);
        cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\"}");
        ASSERT_EQ(0, kora_set_config(c));
        cJSON_Delete(c);
        for (const zsim::Placed *d : {&kIr, &kPlain}) {
            ASSERT_TRUE(fx::subdev_add_local(3, d->id));
            kora_iot_get_dev_if(d->id)->uddd = 0x0200;
        }
        kora_iot_get_dev_if(kIr.id)->uddd2 = Z3_UDDD2_BLOCK_TRANSFER;
        host = new zsim::HostOnSim();
        host->start({kIr, kPlain});
        if (::testing::Test::HasFatalFailure())
            return;

        // The gateway side: the packet module, the uplink seen.
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker));
        kora_z3_set_network_ready(1);
        kora_z3_set_permit(0);
        ASSERT_EQ(0, kora_z3_packet_init());
        z3_uplink_ops u = kora_z3_uplink_get_ops();
        u.raw_report = [](const z3_zcl_msg *m, const uint8_t *d, uint32_t n) {
            if (m->cluster_id == Z3_PACKET_CLUSTER)
                return;
            char b[64];
            snprintf(b, sizeof b, "0x%04x %u %u ", m->cluster_id, m->cmd_type, m->cmd_id);
            std::lock_guard<std::mutex> g(g_mu);
            g_up.push_back(b + hex(d, n));
        };
        kora_z3_uplink_set_ops(&u);
    }
    static void TearDownTestSuite()
    {
        z3_uplink_ops u = kora_z3_uplink_get_ops();
        u.raw_report = nullptr;
        kora_z3_uplink_set_ops(&u);
        if (host)
            host->stop();
        delete host;
        host = nullptr;
    }
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_up.clear();
    }
    // Moves the driven clock on and lets the packet module's pool thread run its timer jobs.
    static void advance(uint64_t ms)
    {
        g_now += ms;
        pal_sw_timer_trigger(g_waker);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    static bool lists_empty()
    {
        return kora_z3_packet_list_num(0) == 0 && kora_z3_packet_list_num(1) == 0 && kora_z3_packet_list_num(2) == 0;
    }
    // The 0xED00 frames between the gateway and the blaster.
    static std::vector<Frame> air(bool to) { return host->air(to, kIr, Z3_PACKET_CLUSTER); }
    static std::vector<int> kinds(const std::vector<Frame> &fs) { return zsim::HostOnSim::cmds(fs); }
    static std::vector<std::string> uplink()
    {
        std::lock_guard<std::mutex> g(g_mu);
        return g_up;
    }
};

TEST_F(PacketOnSim, SixtySevenBytesTravelInBlocksOfFiftyAndSeventeen)
{
    // A send command of the IR control cluster that does not fit one frame: 67 bytes of JSON.
    std::string json = "{\"key_code\":\"" + std::string(52, 'a') + "\"}";
    ASSERT_EQ(67u, json.size());
    kora_z3_packet_last_id_set(0); // this transfer is id 1
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    ASSERT_EQ(0, kora_z3_id_to_eui(kIr.id, m.eui64));
    m.cluster_id = 0xE004;
    m.cmd_id = 2;
    m.cmd_type = 2;
    m.data = (uint8_t *)json.data();
    m.data_len = 67;
    ASSERT_EQ(0, kora_z3_zcl_send(&m));
    ASSERT_TRUE(wait_until([] { return kinds(air(true)).size() >= 4; })) << host->sim().count("sendUnicast");

    std::vector<Frame> down = air(true), up = air(false);
    ASSERT_EQ((std::vector<int>{0, 3, 3, 5}), kinds(down));
    EXPECT_EQ("01004300000000000000" "04e001020000", down[0].body);
    struct Block {
        uint32_t offset, n;
    } blocks[] = {{0, 50}, {50, 17}};
    for (size_t i = 0; i < 2; i++) {
        const Block &b = blocks[i];
        std::string want = "00" + le_hex(1, 2) + le_hex(b.offset, 4) + le_hex(b.n, 1) +
                           hex((const uint8_t *)json.data() + b.offset, b.n) + le_hex(sum8(json, b.offset, b.n), 1);
        EXPECT_EQ(want, down[1 + i].body) << b.offset;
    }
    EXPECT_EQ("01000000", down[3].body); // RESULT_RSP of id 1
    // The blaster: the notify answered with status 0, two block requests, the result 0.
    ASSERT_EQ((std::vector<int>{1, 2, 2, 4}), kinds(up));
    EXPECT_EQ("00" + down[0].body, up[0].body); // 17 bytes: the status and the whole notify
    EXPECT_EQ(le_hex(1, 2) + le_hex(0, 4) + "32", up[1].body);
    EXPECT_EQ(le_hex(1, 2) + le_hex(50, 4) + "32", up[2].body);
    EXPECT_EQ("0001000000", up[3].body);
    ASSERT_TRUE(wait_until([] { return kora_z3_packet_list_num(2) == 0; }));
    // The answered notify goes at the next check and is never sent again.
    advance(Z3_PACKET_CMD_CHECK_MS);
    ASSERT_TRUE(wait_until(lists_empty));
    advance(Z3_PACKET_CMD_CHECK_MS);
    EXPECT_EQ(4u, air(true).size());

    // Without block transfer the same payload goes out as one frame.
    ASSERT_EQ(0, kora_z3_id_to_eui(kPlain.id, m.eui64));
    ASSERT_EQ(0, kora_z3_zcl_send(&m));
    ASSERT_TRUE(wait_until([] { return host->sim().count("unicast to 0x1001 cluster 0xe004 70 bytes") == 1; }));
    EXPECT_EQ(0, host->sim().count("dest 0x1001 profile 0x0104 cluster 0xed00"));
}

TEST_F(PacketOnSim, ThreeHundredBytesFromTheDeviceArriveAsOneMessage)
{
    std::string code(300, 0);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = (char)(i * 11 + 5);
    std::string code_hex = hex((const uint8_t *)code.data(), code.size());
    size_t down_before = air(true).size();
    ASSERT_TRUE(host->sim().command("zoo learn ir " + code_hex));
    // The gateway pulls it in blocks (the blaster gives at most 57 of the 58 asked), then confirms.
    ASSERT_TRUE(wait_until([] {
        std::vector<int> k = kinds(air(false));
        return !k.empty() && k.back() == 5;
    })) << host->sim().count("zoo ir sends");
    // Only this transfer's frames: from the blaster's notify on, and the gateway's answers to it.
    std::vector<Frame> up = air(false), down = air(true);
    size_t from = up.size();
    while (from > 0 && up[from - 1].cmd != 0)
        from--;
    ASSERT_GT(from, 0u);
    up.erase(up.begin(), up.begin() + (long)(from - 1));
    down.erase(down.begin(), down.begin() + (long)down_before);
    // The blaster's side: the notify, six blocks, the answer to the result.
    EXPECT_EQ((std::vector<int>{0, 3, 3, 3, 3, 3, 3, 5}), kinds(up));
    std::vector<Frame> mine;
    for (const Frame &f : down)
        if (f.cmd == 1 || f.cmd == 2 || f.cmd == 4)
            mine.push_back(f);
    ASSERT_EQ((std::vector<int>{1, 2, 2, 2, 2, 2, 2, 4}), kinds(mine));
    EXPECT_EQ("00" + le_hex(1, 2) + le_hex(300, 4) + "00000000" "04e00104" "0000", mine[0].body);
    for (size_t i = 1; i <= 6; i++)
        EXPECT_EQ(le_hex(1, 2) + le_hex((uint32_t)(57 * (i - 1)), 4) + "3a", mine[i].body) << i;
    EXPECT_EQ("0001000000", mine[7].body);
    // Delivered once, at a receive check after the blaster's answer to the result.
    EXPECT_TRUE(uplink().empty());
    ASSERT_TRUE(wait_until([] {
        advance(Z3_PACKET_RECV_CHECK_MS);
        return !uplink().empty();
    }));
    for (int i = 0; i < 3; i++)
        advance(Z3_PACKET_RECV_CHECK_MS);
    EXPECT_EQ((std::vector<std::string>{"0xe004 2 4 " + code_hex}), uplink());
    EXPECT_EQ(0u, kora_z3_packet_list_num(1));
}

} // namespace

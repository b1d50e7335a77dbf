// Block transfer through the real Zigbee host on the simulated NCP: the gateway core's packet
// module with its timers on the driven clock, the host's link and framework passes on a thread of
// the test, and the simulator's IR blaster (block transfer allowed) at the far end, which pulls the
// gateway's payloads and sends its own learnt codes in blocks.
#include "../../zigbee_host/test/ncp_sim_process.h"

#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "kora_gw_host.h"
#include "kora_app_config.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "kora_z3_packet.h"
#include "kora_z3_uplink.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_core.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "test_fixtures.h"
#include "uni_time.h"
#include "zb_link_peer.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The simulator's process helper of the host's tests, built into this test alone.
#include "../../zigbee_host/test/ncp_sim_process.cpp"

namespace {

const char *kIr = "00158d0000000008"; // the simulator's IR blaster, node 0x1008
const uint16_t kIrNode = 0x1008;
const char *kPlain = "00158d0000000001"; // the simulator's light, node 0x1001: no block transfer
const uint16_t kPlainNode = 0x1001;

std::atomic<uint64_t> g_now{7000000};
uint64_t now_clock() { return g_now.load(); }
TIMER_ID g_waker = nullptr;

bool wait_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The gateway side's join table in the host's view: the two placed devices.
int dev_id_of(uint16_t node, char *out, size_t cap)
{
    const char *id = node == kIrNode ? kIr : node == kPlainNode ? kPlain : nullptr;
    if (!id)
        return -1;
    snprintf(out, cap, "%s", id);
    return 0;
}

uint16_t node_of(const char *id)
{
    return !strcmp(id, kIr) ? kIrNode : !strcmp(id, kPlain) ? kPlainNode : 0xFFFF;
}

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

struct Frame {
    uint8_t kind;
    std::string body; // hex
};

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
    static inline NcpSimProcess *sim = nullptr;
    static inline fx::TempRoot *root = nullptr;
    static inline std::thread *host_thread = nullptr;
    static inline std::atomic<bool> host_stop{false};
    static inline ash_serial_fd line{-1};
    static inline ash_serial_ops io{};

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
        for (const char *id : {kIr, kPlain}) {
            ASSERT_TRUE(fx::subdev_add_local(3, id));
            kora_iot_get_dev_if(id)->uddd = 0x0200;
        }
        kora_iot_get_dev_if(kIr)->uddd2 = Z3_UDDD2_BLOCK_TRANSFER;

        // The host: the NCP on the simulator's pty, its link on kernel-picked ports.
        sim = new NcpSimProcess();
        ASSERT_TRUE(sim->start());
        for (const char *cmd : {"zoo place ir", "zoo place light"})
            ASSERT_TRUE(sim->command(cmd)) << cmd;
        ASSERT_EQ(0, ash_serial_fd_open(&line, sim->pty().c_str(), 115200, false, &io));
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(0, af_main_host_init(&io, &hooks));
        ASSERT_EQ(0, af_ncp_start(nullptr));
        for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
            kora_af_main_loop_pass();
        ASSERT_TRUE(af_main_host_state_get()->ncp_ready);
        KORA_GW_HOST_CORE_HOOKS_S h{};
        h.join_table_dev_id = dev_id_of;
        h.join_table_node_id = node_of;
        kora_gw_host_set_core_hooks(&h);
        // The gateway side's link first: its port is the kernel's pick, which the host checks.
        uint16_t host_port = (uint16_t)fx::free_udp_port();
        uint16_t aux_port = (uint16_t)fx::free_udp_port();
        uint16_t gw_port = zbl::start_link(host_port, aux_port);
        ASSERT_NE(0, gw_port);
        kora_gw_host_set_ports_for_test(host_port, gw_port, aux_port);
        ASSERT_EQ(0, kora_gw_host_proc_init());
        host_thread = new std::thread([] {
            while (!host_stop.load()) {
                kora_gw_host_msg_poll();
                kora_af_main_loop_pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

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
        host_stop = true;
        if (host_thread) {
            host_thread->join();
            delete host_thread;
        }
        kora_gw_host_set_core_hooks(nullptr);
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        delete sim;
        sim = nullptr;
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
    // The 0xED00 frames on the air, from the simulator's log: "to" the device (the NCP's unicasts
    // to node) or "from" it (the zoo device's sends); each as its kind and its body in hex.
    static std::vector<Frame> air(bool to, uint16_t node, const char *name)
    {
        char key[64];
        if (to)
            snprintf(key, sizeof key, "sendUnicast type 0 dest 0x%04x profile 0x0104 cluster 0xed00", node);
        else
            snprintf(key, sizeof key, "zoo %s sends profile 0x0104 cluster 0xed00 ep 1/1 ", name);
        std::vector<Frame> v;
        for (const std::string &l : sim->log()) {
            size_t at = l.find(key);
            if (at == std::string::npos)
                continue;
            size_t m = to ? l.find(" msg ", at) : at + strlen(key) - 1;
            if (m == std::string::npos)
                continue;
            std::string h;
            for (char c : l.substr(m + (to ? 5 : 1)))
                if (c != ' ')
                    h += c;
            if (h.size() < 6)
                continue;
            v.push_back({(uint8_t)std::stoi(h.substr(4, 2), nullptr, 16), h.substr(6)});
        }
        return v;
    }
    static std::vector<int> kinds(const std::vector<Frame> &fs)
    {
        std::vector<int> k;
        for (const Frame &f : fs)
            k.push_back(f.kind);
        return k;
    }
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
    ASSERT_EQ(0, kora_z3_id_to_eui(kIr, m.eui64));
    m.cluster_id = 0xE004;
    m.cmd_id = 2;
    m.cmd_type = 2;
    m.data = (uint8_t *)json.data();
    m.data_len = 67;
    ASSERT_EQ(0, kora_z3_zcl_send(&m));
    ASSERT_TRUE(wait_until([] { return kinds(air(true, kIrNode, "ir")).size() >= 4; })) << sim->count("sendUnicast");

    std::vector<Frame> down = air(true, kIrNode, "ir"), up = air(false, kIrNode, "ir");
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
    EXPECT_EQ(4u, air(true, kIrNode, "ir").size());

    // Without block transfer the same payload goes out as one frame.
    ASSERT_EQ(0, kora_z3_id_to_eui(kPlain, m.eui64));
    ASSERT_EQ(0, kora_z3_zcl_send(&m));
    ASSERT_TRUE(wait_until([] { return sim->count("unicast to 0x1001 cluster 0xe004 70 bytes") == 1; }));
    EXPECT_EQ(0, sim->count("dest 0x1001 profile 0x0104 cluster 0xed00"));
}

TEST_F(PacketOnSim, ThreeHundredBytesFromTheDeviceArriveAsOneMessage)
{
    std::string code(300, 0);
    for (size_t i = 0; i < code.size(); i++)
        code[i] = (char)(i * 11 + 5);
    std::string code_hex = hex((const uint8_t *)code.data(), code.size());
    size_t down_before = air(true, kIrNode, "ir").size();
    ASSERT_TRUE(sim->command("zoo learn ir " + code_hex));
    // The gateway pulls it in blocks (the blaster gives at most 57 of the 58 asked), then confirms.
    ASSERT_TRUE(wait_until([] {
        std::vector<int> k = kinds(air(false, kIrNode, "ir"));
        return !k.empty() && k.back() == 5;
    })) << sim->count("zoo ir sends");
    // Only this transfer's frames: from the blaster's notify on, and the gateway's answers to it.
    std::vector<Frame> up = air(false, kIrNode, "ir"), down = air(true, kIrNode, "ir");
    size_t from = up.size();
    while (from > 0 && up[from - 1].kind != 0)
        from--;
    ASSERT_GT(from, 0u);
    up.erase(up.begin(), up.begin() + (long)(from - 1));
    down.erase(down.begin(), down.begin() + (long)down_before);
    // The blaster's side: the notify, six blocks, the answer to the result.
    EXPECT_EQ((std::vector<int>{0, 3, 3, 3, 3, 3, 3, 5}), kinds(up));
    std::vector<Frame> mine;
    for (const Frame &f : down)
        if (f.kind == 1 || f.kind == 2 || f.kind == 4)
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

// NCP recovery: the reset back-off and the hold of gateway sends until the resumed network is up,
// as units; then one table of faults of the simulated NCP on its serial line (dev/ttyS1 under the
// root), each recovered in this process by at most two NCP resets, without a new network, with every
// command delivered or failed and the network frame counter kept.
#include "framework/af-main-host-ncp.h"
#include "framework/af-main-host.h"
#include "framework/af-send.h"
#include "framework/call-command-handler.h"
#include "framework/callback-stub.h"
#include "framework/ezsp-host-io.h"
#include "framework/ezsp-frames.h"
#include "ncp_sim_process.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_hold.h"
#include "z3_nwk_info_file.h"
#include "zb_host_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace zbh;

namespace {

TEST(ResetBackoff, FirstResetAtOnceThenDoublingToThirtySeconds)
{
    af_reset_backoff b{};
    uint64_t t = 1000000;
    EXPECT_EQ(af_reset_backoff_delay(&b, t), 0u) << "the first reset of a fault runs at once";
    af_reset_backoff_mark(&b, t);
    // Each further reset right after the last one waits twice as long, up to 30 s.
    const uint32_t waits[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (uint32_t w : waits) {
        SCOPED_TRACE(w);
        uint32_t d = af_reset_backoff_delay(&b, t);
        EXPECT_EQ(d, w);
        t += d;
        af_reset_backoff_mark(&b, t);
    }
    // Asked later than the step after the last reset: no more waiting than is left.
    af_reset_backoff c{};
    af_reset_backoff_mark(&c, 5000000);
    EXPECT_EQ(af_reset_backoff_delay(&c, 5000400), 600u);
    // After 30 s of quiet a new fault resets at once and starts the steps again.
    af_reset_backoff_mark(&c, 5001000);
    EXPECT_EQ(af_reset_backoff_delay(&c, 5001000 + AF_RESET_QUIET_MS), 0u);
    af_reset_backoff_mark(&c, 5001000 + AF_RESET_QUIET_MS);
    EXPECT_EQ(af_reset_backoff_delay(&c, 5001000 + AF_RESET_QUIET_MS), 1000u);
}

std::vector<uint16_t> g_sent, g_failed;
int record_send(const PAL_ZG_ZCL_SEND_S *m, uint64_t) { return g_sent.push_back(m->rec.node_id), 0; }
void record_fail(const PAL_ZG_ZCL_SEND_S *m) { g_failed.push_back(m->rec.node_id); }

PAL_ZG_ZCL_SEND_S send_to(uint16_t node, const uint8_t *frame, uint16_t len)
{
    PAL_ZG_ZCL_SEND_S s;
    memset(&s, 0, sizeof(s));
    s.rec.node_id = node;
    s.rec.cluster_id = 0x0006;
    s.rec.data = (uint8_t *)frame;
    s.rec.data_len = len;
    return s;
}

TEST(HeldSends, SentInOrderWhenAllowedFailedAtTheirDeadline)
{
    z3_hold_clear();
    g_sent.clear();
    g_failed.clear();
    uint8_t frame[3] = {0x11, 0x01, 0x01};
    uint64_t t = 2000000;
    for (uint16_t n = 1; n <= 3; n++) {
        PAL_ZG_ZCL_SEND_S s = send_to(n, frame, sizeof(frame));
        ASSERT_EQ(z3_hold_put(&s, t + n * 1000 + Z3_HOLD_DEADLINE_MS, record_fail), 0);
    }
    frame[2] = 0xEE; // the queue keeps its own copy of each frame
    EXPECT_EQ(z3_hold_run(false, t + 30000, record_send, record_fail), 0) << "nothing is due yet";
    EXPECT_EQ(z3_hold_run(false, t + 1000 + Z3_HOLD_DEADLINE_MS, record_send, record_fail), 1);
    EXPECT_EQ(g_failed, std::vector<uint16_t>{1}) << "the first one's deadline passed";
    EXPECT_EQ(z3_hold_run(true, t + 2000 + Z3_HOLD_DEADLINE_MS, record_send, record_fail), 2);
    EXPECT_EQ(g_sent, std::vector<uint16_t>{3}) << "sent in order; the second was due already";
    EXPECT_EQ(g_failed, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(z3_hold_count(), 0);
    // A full queue fails its oldest entry; a send without a frame is not held.
    for (uint16_t n = 0; n <= Z3_HOLD_SLOTS; n++) {
        PAL_ZG_ZCL_SEND_S s = send_to(100 + n, frame, sizeof(frame));
        z3_hold_put(&s, t + Z3_HOLD_DEADLINE_MS, record_fail);
    }
    EXPECT_EQ(z3_hold_count(), Z3_HOLD_SLOTS);
    EXPECT_EQ(g_failed.back(), 100);
    z3_hold_clear();
    // A send held again while the queue is run waits for the next run.
    PAL_ZG_ZCL_SEND_S again = send_to(9, frame, sizeof(frame));
    ASSERT_EQ(z3_hold_put(&again, t + Z3_HOLD_DEADLINE_MS, record_fail), 0);
    auto hold_again = [](const PAL_ZG_ZCL_SEND_S *m, uint64_t deadline) { return z3_hold_put(m, deadline, nullptr); };
    EXPECT_EQ(z3_hold_run(true, t, hold_again, record_fail), 1);
    EXPECT_EQ(z3_hold_count(), 1);
    PAL_ZG_ZCL_SEND_S empty = send_to(7, nullptr, 0);
    EXPECT_EQ(z3_hold_put(&empty, t, record_fail), -1);
    z3_hold_clear();
}

// Every send past a full queue fails its oldest; the line for it comes once per burst of one node,
// and the count of the rest when that node was quiet for a few seconds (seen at a run of the queue),
// when the queue has been run empty, or when it is cleared.
TEST(HeldSends, AFullQueueWritesOneLinePerBurstOfANodeWithItsCount)
{
    z3_hold_clear();
    g_sent.clear();
    g_failed.clear();
    log_clear();
    uint8_t frame[3] = {0x11, 0x01, 0x01};
    const uint64_t t = 3000000;
    auto put = [&](uint16_t node) {
        PAL_ZG_ZCL_SEND_S s = send_to(node, frame, sizeof(frame));
        ASSERT_EQ(z3_hold_put(&s, t + Z3_HOLD_DEADLINE_MS, record_fail), 0);
    };
    for (int n = 0; n < Z3_HOLD_SLOTS + 1000; n++)
        put(0x0042);
    EXPECT_EQ(g_failed.size(), 1000u) << "each dropped send still fails as undelivered";
    EXPECT_EQ(log_count("held sends full"), 1);
    EXPECT_EQ(log_count("held sends full: the oldest, to node 0x0042, fails (further drops to node 0x0042 are "
                        "counted)"),
              1);
    advance_s(Z3_HOLD_DROP_QUIET_S - 1);
    EXPECT_EQ(z3_hold_run(false, t, record_send, record_fail), 0);
    EXPECT_EQ(log_count("held sends full"), 1) << "quiet for too short a time";
    advance_s(1);
    EXPECT_EQ(z3_hold_run(false, t, record_send, record_fail), 0);
    EXPECT_EQ(log_count("held sends full"), 2);
    EXPECT_EQ(log_count("held sends full: 999 more to node 0x0042 failed"), 1) << log_all();

    // Two nodes in turn, counted when the queue is run empty, with no quiet time passed.
    z3_hold_clear();
    log_clear();
    for (int n = 0; n < Z3_HOLD_SLOTS + 1000; n++)
        put(n % 2 ? 0x0051 : 0x0052);
    EXPECT_EQ(log_count("held sends full"), 2);
    EXPECT_EQ(z3_hold_run(true, t, record_send, record_fail), Z3_HOLD_SLOTS);
    EXPECT_EQ(log_count("held sends full: 499 more to node 0x0051 failed"), 1);
    EXPECT_EQ(log_count("held sends full: 499 more to node 0x0052 failed"), 1);
    EXPECT_EQ(log_count("held sends full"), 4) << log_all();

    // Cleared in a burst: its count now.
    for (int n = 0; n < Z3_HOLD_SLOTS + 3; n++)
        put(0x0060);
    z3_hold_clear();
    EXPECT_EQ(log_count("held sends full: 2 more to node 0x0060 failed"), 1);
    EXPECT_EQ(log_count("held sends full"), 6);
}

const uint8_t k_eui[8] = {0x78, 0x56, 0x34, 0x12, 0x00, 0x4B, 0x12, 0x00};
const char *k_unicast = "sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0006";

struct Calls {
    int reboot = 0, hard_reset = 0;
} g_calls;

int line_open(void) { return ezspSerialInit() == EZSP_SUCCESS ? 0 : -1; }

// The host on the simulated NCP as the product runs it: the serial layer on dev/ttyS1 under the
// root, the NCP start-up with its network resumed, the host link, the framework's callbacks and the
// held sends; one device 0x1A2B with On/Off in the device table.
class NcpRecovery : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        KORA_HOST_API_OPS_S o = fake_ops();
        pal_zg_slabs_ops_fill(&o);
        kora_host_api_set_ops_for_test(&o);
        af_callback_stub_reset();
        af_send_fail_table_clear();
        af_send_fail_reset();
        z3_hold_clear();
        root_.reset(new fx::TempRoot(false));
        for (const char *d : {"/dev", "/zbr", "/zbr/bak", "/zbr/tmp"})
            mkdir(root_->at(d).c_str(), 0700);
        ZG_HOST_STORAGE_S st = {"/zbr", "/zbr", "/zbr/tmp", "/zbr/bak", "ota-files", "NcpUpgrade.ota",
                                "ZigbeeDevUpgrade.ota", "zb_ncp_ota1", "zb_ncp_ota2", "zb_ncp_ota3"};
        ASSERT_EQ(kora_z3_host_storage_set(&st), 0);
        ASSERT_TRUE(sim.start(115200, root_->at("/dev/ttyS1")));
        ezsp_io_cfg c;
        memset(&c, 0, sizeof(c));
        snprintf(c.port_name, sizeof(c.port_name), "%s", "/dev/ttyS1");
        c.baud = 115200;
        c.stop_bits = 1;
        c.rtscts = true;
        c.out_block_len = 256;
        c.in_block_len = 256;
        ezsp_io_configure(&c);
        g_calls = Calls();
        PAL_ZG_HOST_OPERATE_CBS_S cbs;
        memset(&cbs, 0, sizeof(cbs));
        cbs.host_reboot_req = [](int) { return ++g_calls.reboot, 0; };
        cbs.ncp_hard_reset_req = [](int s) { return ++g_calls.hard_reset, s; };
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
        af_ncp_ops ops = {line_open, nullptr, nullptr};
        af_ncp_set_ops(&ops);
        ash_serial_ops io;
        ezsp_io_serial_ops(&io);
        af_main_host_hooks hooks = af_ncp_main_hooks(af_command_callbacks, nullptr);
        hooks.held_sends = z3_slabs_held_sends_hook();
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
        ASSERT_EQ(kora_ncp_init(), 0);
        if (af_main_host_state_get()->network_init_status != 0) {
            // A blank NCP: give it the network once, as a first formation would.
            const uint8_t par[20] = {0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0xDD, 0x62, 0x1A, 3, 15};
            uint8_t r[4];
            size_t n = 0;
            ASSERT_EQ(ezsp_command(af_ezsp(), EZSP_FORM_NETWORK, par, sizeof(par), r, sizeof(r), &n), 0);
        }
        ASSERT_TRUE(pump_until([] { return network_ready(); }, 10000));
        device_table_onoff(0x1A2B, k_eui);
        log_clear();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ezspSerialClose();
        af_ncp_set_ops(nullptr);
        z3_hold_clear();
        PAL_ZG_HOST_OPERATE_CBS_S none;
        memset(&none, 0, sizeof(none));
        pal_zigbee_host_host_operate_cbs_reg(0, &none);
        HostTest::TearDown();
    }

    static bool network_ready()
    {
        const af_main_host_state *s = af_main_host_state_get();
        return s->ncp_ready && s->network_up && !s->ncp_reset;
    }
    // The host loop (host link, then one framework pass), until cond or limit_ms of real time.
    static bool pump_until(const std::function<bool()> &cond, int limit_ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            kora_gw_host_msg_poll();
            kora_af_main_loop_pass();
            usleep(2000);
        }
        return true;
    }
    static void pump_for(int ms) { pump_until([] { return false; }, ms); }

public: // for the fault table's steps

    // One On command as the gateway side sends it (host message 0x0005).
    void command()
    {
        z3_zcl_msg r;
        memset(&r, 0, sizeof(r));
        memcpy(r.eui64, k_eui, 8);
        r.cluster_id = 0x0006;
        r.dst_endpoint = 1;
        r.cmd_type = 2;
        r.cmd_id = 0x01;
        EXPECT_EQ(kora_gw_host_zcl_cmd_handle((const uint8_t *)&r, Z3_ZCL_MSG_WIRE_LEN), 0);
        commands++;
    }
    int delivered() const { return sim.count(k_unicast); }
    static int failed() { return log_count("not sent within"); }

    // The NCP's outgoing network frame counter (getKey of the current network key).
    static uint32_t ncp_frame_counter()
    {
        uint8_t p[1] = {0x03}, r[80];
        size_t n = 0;
        if (ezsp_command(af_ezsp(), 0x6A, p, 1, r, sizeof(r), &n) != 0 || n < 24 || r[0] != 0)
            return 0xFFFFFFFF;
        return (uint32_t)r[20] | ((uint32_t)r[21] << 8) | ((uint32_t)r[22] << 16) | ((uint32_t)r[23] << 24);
    }

    std::unique_ptr<fx::TempRoot> root_;
    NcpSimProcess sim;
    int commands = 0;
};

TEST_F(NcpRecovery, SendsWaitForNetworkUpAndANetworkDownAnswerMeanwhileIsNoLoss)
{
    // A reset and networkInit; the stack's NETWORK_UP is still in the callback queue.
    int forms = sim.count("formNetwork pan"); // the set-up's own, on a blank NCP
    kora_ncp_reset_request();
    for (int i = 0; i < 3 && af_main_host_state_get()->ncp_reset; i++)
        kora_af_main_loop_pass();
    ASSERT_TRUE(af_main_host_network_coming_up());
    int before = delivered();
    command();
    EXPECT_EQ(z3_hold_count(), 1);
    EXPECT_EQ(delivered(), before) << "nothing goes to the NCP before NETWORK_UP";
    kora_gw_host_note_send_status(0x91);
    EXPECT_EQ(kora_gw_host_globals()->net_down, 0) << "0x91 while the network comes up is not a loss";
    ASSERT_TRUE(pump_until([&] { return delivered() == before + 1; }, 5000));
    EXPECT_FALSE(af_main_host_network_coming_up());
    EXPECT_EQ(z3_hold_count(), 0);
    EXPECT_EQ(sim.count("formNetwork pan"), forms);
    kora_gw_host_note_send_status(0x91);
    EXPECT_EQ(kora_gw_host_globals()->net_down, 1) << "once up, a network-down answer is one";
    kora_gw_host_globals()->net_down = 0;
}

TEST_F(NcpRecovery, CommandsPastTheNcpsUnicastSlotsWaitForAFreeOneAndKeepTheirOrder)
{
    // The devices' APS acknowledgements are slow (a busy network): two commands more than the NCP's
    // retried unicasts in flight. Those past the slots wait for a messageSentHandler; none is lost.
    ASSERT_TRUE(sim.command("aps_ack_delay 2"));
    const int n = (int)af_send_unicast_limit() + 2;
    const int before = delivered();
    for (int i = 0; i < n; i++)
        command();
    EXPECT_TRUE(pump_until([&] { return delivered() == before + n; }, 20000)) << delivered() - before;
    EXPECT_EQ(sim.count("refused 0x72"), 0);
    EXPECT_EQ(failed(), 0);
    EXPECT_EQ(z3_hold_count(), 0);
    // In the order they were given: each one's ZCL sequence follows the one before.
    std::vector<int> seqs;
    for (const std::string &l : sim.log())
        if (l.find(k_unicast) != std::string::npos && l.find(" msg ") != std::string::npos)
            seqs.push_back((int)strtol(l.substr(l.find(" msg ") + 8, 2).c_str(), nullptr, 16));
    ASSERT_GE(seqs.size(), (size_t)n);
    for (size_t i = seqs.size() - n + 1; i < seqs.size(); i++)
        EXPECT_EQ(seqs[i], (seqs[i - 1] + 1) & 0xFF) << i;
    ASSERT_TRUE(sim.command("aps_ack_delay 0.01"));
}

PAL_ZG_NWK_DATA_S g_backup;
int g_saves = 0;
int backup_save(const PAL_ZG_NWK_DATA_S *r) { return g_backup = *r, ++g_saves, 0; }
int backup_load(PAL_ZG_NWK_DATA_S **out)
{
    *out = (PAL_ZG_NWK_DATA_S *)malloc(sizeof(PAL_ZG_NWK_DATA_S));
    **out = g_backup;
    return 0;
}
void backup_free(PAL_ZG_NWK_DATA_S *r) { free(r); }
void no_wait(uint32_t) {}

TEST_F(NcpRecovery, AnNcpWithoutANetworkIsRestoredOnceWithTheCounterStep)
{
    PAL_ZG_HOST_OPERATE_CBS_S cbs;
    memset(&cbs, 0, sizeof(cbs));
    cbs.nwk_info_save = backup_save;
    cbs.nwk_info_restore = backup_load;
    cbs.nwk_info_free = backup_free;
    ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &cbs), 0);
    z3_slabs_set_sleep_for_test(no_wait);
    memset(&g_backup, 0, sizeof(g_backup));
    g_backup.pan_id = 0x1A62;
    g_backup.radio_channel = 15;
    g_backup.radio_tx_power = 3;
    memset(g_backup.ext_pan_id, 0xDD, 8);
    g_backup.network_fc = 0x00120000;
    g_saves = 0;
    // A reset that resumes the NCP's network restores nothing.
    kora_ncp_reset_request();
    ASSERT_TRUE(pump_until([] { return network_ready(); }, 10000));
    EXPECT_EQ(g_saves, 0);
    // The NCP forgets its network (a replaced chip): networkInit answers NOT_JOINED at the next
    // start, and the backup is restored once, its counter a step ahead.
    uint8_t r[4];
    size_t n = 0;
    ASSERT_EQ(ezsp_command(af_ezsp(), EZSP_LEAVE_NETWORK, nullptr, 0, r, sizeof(r), &n), 0);
    int forms = sim.count("formNetwork pan");
    kora_ncp_reset_request();
    ASSERT_TRUE(pump_until([&] { return sim.count("formNetwork pan") > forms && network_ready(); }, 15000));
    pump_for(500);
    EXPECT_EQ(sim.count("formNetwork pan"), forms + 1);
    EXPECT_EQ(g_saves, 1);
    EXPECT_EQ(g_backup.network_fc, 0x01120000u);
    EXPECT_EQ(sim.count("value 0x23 = 00001201"), 1);
    EXPECT_EQ(log_count("NCP holds no network: restore from the backup"), 1);
    z3_slabs_set_sleep_for_test(nullptr);
}

TEST_F(NcpRecovery, FaultsOfTheNcpAndItsLine)
{
    struct Case {
        const char *what;
        std::function<void(NcpRecovery &)> fault; // injects the fault and sends the commands
        const char *end;                          // command that ends it, or null
        int line_lost;                            // times the serial line is lost (and back)
    };
    const Case cases[] = {
        {"ERROR 0x51 with a command pending",
         [](NcpRecovery &t) {
             ASSERT_TRUE(t.sim.command("error 0x51"));
             t.command();
         },
         nullptr, 0},
        {"15 s of silence with 3 commands",
         [](NcpRecovery &t) {
             ASSERT_TRUE(t.sim.command("silent 15"));
             for (int i = 0; i < 3; i++) {
                 t.command();
                 pump_for(5000);
             }
         },
         nullptr, 0},
        {"20 % loss for 30 s, a command every 2 s",
         [](NcpRecovery &t) {
             ASSERT_TRUE(t.sim.command("loss 20"));
             for (int i = 0; i < 15; i++) {
                 t.command();
                 pump_for(2000);
             }
         },
         "loss 0", 0},
        {"an unasked RSTACK",
         [](NcpRecovery &t) {
             ASSERT_TRUE(t.sim.command("reset"));
             t.command();
         },
         nullptr, 0},
        {"the line's other end closed and opened again 5 s later",
         [](NcpRecovery &t) {
             ASSERT_TRUE(t.sim.command("hangup 5"));
             pump_for(1000);
             t.command();
             pump_for(4000);
         },
         nullptr, 1},
    };
    const pid_t pid = getpid();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(pump_until([] { return network_ready(); }, 10000));
        uint32_t fc = ncp_frame_counter();
        int resets = sim.count("rx RST"), forms = sim.count("formNetwork pan");
        int before = delivered(), failed_before = failed(), fc_sets = sim.count("value 0x23");
        commands = 0;
        c.fault(*this);
        if (c.end) {
            ASSERT_TRUE(sim.command(c.end));
        }
        auto end = std::chrono::steady_clock::now();
        EXPECT_TRUE(pump_until([] { return network_ready(); }, 20000));
        auto up_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - end);
        EXPECT_LE(up_ms.count(), 10000) << "network up again within 10 s of the fault's end";
        EXPECT_TRUE(pump_until([&] { return delivered() - before + failed() - failed_before >= commands; },
                               (int)Z3_HOLD_DEADLINE_MS + 5000))
            << "every command delivered or failed: " << delivered() - before << " delivered, "
            << failed() - failed_before << " failed of " << commands;
        EXPECT_LE(sim.count("rx RST") - resets, 2);
        EXPECT_EQ(sim.count("formNetwork pan"), forms) << "no new network";
        uint32_t after = ncp_frame_counter();
        EXPECT_LT(after - fc, 0x1000u) << std::hex << fc << " -> " << after;
        EXPECT_EQ(sim.count("value 0x23"), fc_sets) << "the frame counter is not set anew";
        EXPECT_EQ(g_calls.reboot, 0);
        EXPECT_EQ(getpid(), pid) << "recovered in this process";
        EXPECT_EQ(log_count("ezspSerialWriteFlush pkl_uart_write"), 0);
        // A lost line is logged once when it goes and once when it is back, not at each attempt.
        EXPECT_EQ(log_count("NCP serial line /dev/ttyS1 lost"), c.line_lost);
        EXPECT_EQ(log_count("NCP serial line /dev/ttyS1 open again"), c.line_lost);
        EXPECT_EQ(log_count("still closed"), 0) << "within a minute";
        EXPECT_EQ(log_count("pkl_uart_init port"), 0) << "no open is tried while the device is not there";
        EXPECT_EQ(log_count("ezspInternalSerialInit failed") + log_count("ezspSerialWriteFlush serialFd is null"), 0);
        log_clear();
    }
}

} // namespace

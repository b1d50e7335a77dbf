// The Zigbee NCP link: one EZSP command's round trip through the host's EZSP and ASH layers over a
// pty to a minimal NCP of this program's own, beside a bare echo of the same wire bytes over the
// same kind of pty; and the recovery from an unasked NCP reset to a ready NCP (the whole
// start-up: configuration, hooks, endpoints, network), beside that run's round trip times the
// exchanges it made (counter budget_us); and an unasked reset to the first DP command delivered
// again, in EZSP exchanges beside the start-up's own.
#include "bench_util.h"

#include "framework/af-main-host-ncp.h"
#include "framework/ash-host.h"
#include "framework/ash-codec.h"
#include "framework/ash-serial-fd.h"
#include "framework/ezsp-frames.h"
#include "kora_gw_host.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using pbench::make_raw;
using pbench::write_all;

// A minimal NCP on the pty's master: RST answered with RSTACK, every DATA frame acknowledged and
// answered in the form it came in; the version gets protocol 7 and the mesh stack, any other
// command status 0 followed by zero bytes (enough for every start-up answer).
class MiniNcp {
public:
    explicit MiniNcp(int fd, bool bare = false) : fd_(fd), bare_(bare) { th_ = std::thread([this] { run(); }); }
    ~MiniNcp()
    {
        stop_ = true;
        th_.join();
    }
    void unasked_reset()
    {
        uint8_t d[2] = {0x02, 0x02}, out[16];
        size_t n = ash_build_raw(0xC1, d, 2, out);
        std::lock_guard<std::mutex> l(mu_);
        write_all(fd_, out, n);
    }
    std::atomic<uint32_t> answered{0};
    std::atomic<uint32_t> unicasts{0};

private:
    void run()
    {
        ash_deframer d;
        ash_deframer_reset(&d);
        std::vector<uint8_t> bare;
        uint8_t buf[512];
        while (!stop_) {
            struct pollfd q = {fd_, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0)
                continue;
            ssize_t n = read(fd_, buf, sizeof(buf));
            for (ssize_t i = 0; i < n; i++) {
                if (bare_) {
                    bare.push_back(buf[i]);
                    if (buf[i] == 0x7E) {
                        write_all(fd_, bare.data(), bare.size());
                        bare.clear();
                    }
                    continue;
                }
                size_t len = 0;
                if (ash_deframer_push(&d, buf[i], &len))
                    frame(d.buf, len);
            }
        }
    }
    void frame(const uint8_t *raw, size_t len)
    {
        ash_frame f;
        uint8_t out[600];
        size_t n = 0;
        switch (ash_parse(raw, len, &f)) {
        case ASH_FRAME_RST: {
            tx_ = rx_ = 0;
            uint8_t dd[2] = {0x02, 0x0B};
            n = ash_build_raw(0xC1, dd, 2, out);
            break;
        }
        case ASH_FRAME_DATA: {
            if (f.frm_num != rx_)
                return;
            rx_ = (rx_ + 1) & 7;
            uint8_t rsp[64];
            size_t hdr = f.data_len >= 5 && f.data[2] == 0xFF ? 5 : 3;
            memcpy(rsp, f.data, hdr);
            rsp[1] = 0x80;
            uint8_t id = f.data[hdr - 1];
            size_t m = hdr;
            if (id == EZSP_VERSION) {
                const uint8_t v[4] = {7, 2, 0x40, 0x66};
                memcpy(rsp + m, v, 4);
                m += 4;
            } else if (id == EZSP_SEND_UNICAST) {
                memset(rsp + m, 0, 2); // status success, APS sequence
                m += 2;
                unicasts++;
            } else if (id == EZSP_ECHO) {
                memcpy(rsp + m, f.data + hdr, f.data_len - hdr);
                m += f.data_len - hdr;
            } else {
                memset(rsp + m, 0, 24);
                m += 24;
            }
            n = ash_build_ack(rx_, false, out);
            n += ash_build_data(tx_, rx_, false, rsp, m, out + n);
            tx_ = (tx_ + 1) & 7;
            answered++;
            if (id == EZSP_NETWORK_INIT) {
                // The resumed network comes up: stackStatusHandler(NETWORK_UP) as a callback.
                uint8_t cb[6] = {f.data[0], 0x90, 0xFF, 0x00, EZSP_STACK_STATUS_HANDLER, 0x90};
                n += ash_build_data(tx_, rx_, false, cb, sizeof(cb), out + n);
                tx_ = (tx_ + 1) & 7;
            }
            break;
        }
        default:
            return;
        }
        std::lock_guard<std::mutex> l(mu_);
        write_all(fd_, out, n);
    }
    int fd_;
    bool bare_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    uint8_t tx_ = 0, rx_ = 0;
    std::thread th_;
};

struct Link {
    Link()
    {
        openpty(&master, &slave, nullptr, nullptr, nullptr);
        make_raw(master);
        make_raw(slave);
    }
    ~Link()
    {
        close(master);
        close(slave);
    }
    int master = -1, slave = -1;
};

// The 20 wire bytes of an echo command (extended header, 12-byte payload) as the host sends them.
const char k_payload[] = "ncp-bench-12";

int echo(void)
{
    uint8_t p[32], r[32];
    size_t n = 0;
    int len = ezsp_encode_command(EZSP_ECHO, p, sizeof(p), 12, (const uint8_t *)k_payload);
    return ezsp_command(af_ezsp(), EZSP_ECHO, p, (size_t)len, r, sizeof(r), &n);
}

// The host on the pty's slave side, started against the peer.
struct Host {
    explicit Host(Link &l)
    {
        char path[64];
        snprintf(path, sizeof(path), "%s", ttyname(l.slave));
        ash_serial_fd_open(&line, path, 115200, false, &io);
        af_main_host_hooks hooks = af_ncp_main_hooks(nullptr, nullptr);
        hooks.held_sends = z3_slabs_held_sends_hook();
        af_main_host_init(&io, &hooks);
        af_ncp_ops ops = {nullptr, [](uint32_t) {}, nullptr};
        af_ncp_set_ops(&ops);
        ok = kora_ncp_init() == 0;
    }
    ~Host()
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        af_ncp_set_ops(nullptr);
    }
    ash_serial_fd line{-1};
    ash_serial_ops io{};
    bool ok = false;
};

std::string s_dir;
std::string s_link_dir;

// The framework's clock: the monotonic clock plus a skip, moved on by the NCP's quiet time before
// each measured reset, so that every reset is a new fault's (no back-off of an earlier one).
std::atomic<uint64_t> s_skip_ms{0};
uint64_t skipped_clock(void) { return pal_system_get_millisecond() + s_skip_ms; }
void new_fault(void)
{
    ash_set_clock(skipped_clock);
    s_skip_ms += AF_RESET_QUIET_MS;
}

void storage_dirs()
{
    if (!s_dir.empty())
        return;
    pal_log_set_level(LOG_LEVEL_ERR);
    s_dir = pbench::scratch_dir();
    // The host's folder fields hold 32 characters: a link in a short folder of /tmp names the
    // scratch folder. Both go with the program.
    char link_dir[] = "/tmp/panel-bench-XXXXXX";
    if (mkdtemp(link_dir)) {
        s_link_dir = link_dir;
        if (symlink(s_dir.c_str(), (s_link_dir + "/s").c_str()) != 0)
            s_link_dir.clear();
    }
    atexit([] {
        if (!s_link_dir.empty())
            pbench::remove_tree(s_link_dir);
        pbench::remove_tree(s_dir);
    });
    const std::string at = s_link_dir.empty() ? s_dir : s_link_dir + "/s";
    ZG_HOST_STORAGE_S st = {at.c_str(), at.c_str(), at.c_str(), at.c_str(), "ota-files",
                            "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota", "p1", "p2", "p3"};
    if (kora_z3_host_storage_set(&st) != 0) {
        fprintf(stderr, "bench: the host took no folders under %s\n", at.c_str());
        exit(2);
    }
}

double round_trip_s(int n)
{
    double t0 = pbench::now_s();
    for (int i = 0; i < n; i++)
        echo();
    return (pbench::now_s() - t0) / n;
}

void ezsp_round_trip(benchmark::State &state)
{
    storage_dirs();
    Link l;
    MiniNcp ncp(l.master);
    Host h(l);
    if (!h.ok)
        return pbench::fail(state, "the NCP did not start");
    for (auto _ : state) {
        if (echo() != EZSP_SUCCESS)
            return pbench::fail(state, "echo failed");
    }
}

void pty_echo(benchmark::State &state)
{
    Link l;
    MiniNcp peer(l.master, true);
    uint8_t ezsp[5 + 13] = {0x01, 0x00, 0xFF, 0x00, EZSP_ECHO, 12};
    memcpy(ezsp + 6, k_payload, 12);
    uint8_t wire[64];
    size_t n = ash_build_data(1, 1, false, ezsp, sizeof(ezsp), wire);
    uint8_t buf[128];
    for (auto _ : state) {
        write_all(l.slave, wire, n);
        size_t got = 0;
        while (got < n) {
            struct pollfd q = {l.slave, POLLIN, 0};
            poll(&q, 1, 1000);
            ssize_t r = read(l.slave, buf, sizeof(buf));
            if (r <= 0)
                return pbench::fail(state, "no echo");
            got += (size_t)r;
        }
    }
}

void ncp_recovery(benchmark::State &state)
{
    storage_dirs();
    Link l;
    MiniNcp ncp(l.master);
    Host h(l);
    if (!h.ok)
        return pbench::fail(state, "the NCP did not start");
    double budget = 0;
    for (auto _ : state) {
        state.PauseTiming();
        double rt = round_trip_s(20);
        uint32_t before_reinit = af_main_host_state_get()->reinit_count;
        uint32_t before = ncp.answered;
        new_fault();
        state.ResumeTiming();
        ncp.unasked_reset();
        while (af_main_host_state_get()->reinit_count == before_reinit)
            kora_af_main_loop_pass();
        state.PauseTiming();
        budget += rt * (ncp.answered - before + 1); // the reset exchange and every command answered
        if (!af_main_host_state_get()->ncp_ready)
            kora_af_main_loop_pass();
        state.ResumeTiming();
    }
    state.counters["budget_us"] = budget * 1e6 / (double)state.iterations();
    ash_set_clock(nullptr);
}

// One On command to node 0x1A2B as the gateway's DP command reaches the host's send.
void dp_command(void)
{
    static const uint8_t zcl[3] = {0x11, 0x01, 0x01};
    PAL_ZG_ZCL_SEND_S s;
    memset(&s, 0, sizeof(s));
    s.rec.node_id = 0x1A2B;
    s.rec.cluster_id = 0x0006;
    s.rec.dst_endpoint = 1;
    s.rec.data = (uint8_t *)zcl;
    s.rec.data_len = sizeof(zcl);
    z3_slabs_ZclSend(&s);
}

// Passes until the NCP has taken one more unicast (false after 10 s).
bool until_delivered(MiniNcp &ncp, uint32_t before)
{
    double end = pbench::now_s() + 10;
    while (ncp.unicasts == before) {
        if (pbench::now_s() > end)
            return false;
        kora_af_main_loop_pass();
    }
    return true;
}

// An unasked NCP reset to the first DP command delivered again (the command comes while the NCP
// restarts and waits for its network), in EZSP exchanges (the reset and every command the NCP
// answered), beside the start-up's own: RST to the first DP command delivered (startup_exchanges).
void ncp_reset_to_dp_command(benchmark::State &state)
{
    storage_dirs();
    Link l;
    MiniNcp ncp(l.master);
    Host h(l);
    if (!h.ok)
        return pbench::fail(state, "the NCP did not start");
    for (int i = 0; i < 10000 && !af_main_host_state_get()->network_up; i++) {
        kora_af_main_loop_pass();
        usleep(100);
    }
    uint32_t unicasts = ncp.unicasts;
    dp_command();
    if (!until_delivered(ncp, unicasts))
        return pbench::fail(state, "the first DP command was not delivered");
    double startup = 1 + ncp.answered; // the RST, the start-up's commands and the first DP command
    double total = 0;
    for (auto _ : state) {
        uint32_t before = ncp.answered;
        unicasts = ncp.unicasts;
        new_fault();
        ncp.unasked_reset();
        while (!af_main_host_state_get()->ncp_reset)
            ezsp_host_tick(af_ezsp()); // the host hears of the reset
        dp_command();
        if (!until_delivered(ncp, unicasts))
            return pbench::fail(state, "the DP command was not delivered after the reset");
        total += 1 + (ncp.answered - before);
    }
    ash_set_clock(nullptr);
    state.counters["exchanges"] = total / (double)state.iterations();
    state.counters["startup_exchanges"] = startup;
}

} // namespace

BENCHMARK(ezsp_round_trip);
BENCHMARK(pty_echo);
BENCHMARK(ncp_recovery)->Unit(benchmark::kMillisecond);
BENCHMARK(ncp_reset_to_dp_command)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) { return pbench::run_main(argc, argv); }

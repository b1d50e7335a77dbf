// The Bluetooth NCP link: one BGAPI command's round trip through the BGLib transport, the serial
// link's receive task, its frame reassembly and pipe, over a pty to an echo peer of this program's
// own; beside a bare write of the same command bytes and a read of the same framed answer over the
// same kind of pty.
#include "bench_util.h"

#include "bglib.h"
#include "ble_master_cbs.h"
#include "qx_blep.h"
#include "kora_base_utilities.h"
#include "mesh_gw_uart.h"
#include "pal_log.h"
#include "pkl_root.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using pbench::make_raw;
using pbench::write_all;

// The answer to a bare command: its header with length 2 and result 0, framed.
size_t framed_answer(const uint8_t cmd[4], uint8_t out[16])
{
    uint8_t pkt[6] = {0x20, 0x02, cmd[2], cmd[3], 0x00, 0x00};
    uint16_t crc = ncp_crc16_modbus(pkt, 6);
    out[0] = 0x55;
    out[1] = 0xAA;
    out[2] = 0;
    out[3] = 6;
    memcpy(out + 4, pkt, 6);
    out[10] = (uint8_t)(crc >> 8);
    out[11] = (uint8_t)crc;
    return 12;
}

// The echo peer on the pty's master: every 4-byte command is answered at once.
class EchoPeer {
public:
    explicit EchoPeer(int fd) : fd_(fd) { th_ = std::thread([this] { run(); }); }
    ~EchoPeer()
    {
        stop_ = true;
        th_.join();
    }

private:
    void run()
    {
        uint8_t in[256];
        size_t have = 0;
        while (!stop_) {
            struct pollfd q = {fd_, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0)
                continue;
            ssize_t r = read(fd_, in + have, sizeof(in) - have);
            if (r <= 0)
                continue;
            have += (size_t)r;
            while (have >= 4) {
                uint8_t out[16];
                size_t n = framed_answer(in, out);
                write_all(fd_, out, n);
                memmove(in, in + 4, have - 4);
                have -= 4;
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread th_;
};

struct Pty {
    int master = -1, slave = -1;
    std::string root;
    Pty()
    {
        openpty(&master, &slave, nullptr, nullptr, nullptr);
        make_raw(master);
        make_raw(slave);
    }
    ~Pty()
    {
        close(master);
        close(slave);
        if (!root.empty())
            pbench::remove_tree(root);
    }
};

void ble_bgapi_round_trip(benchmark::State &state)
{
    kora_base_utilities_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    Pty p;
    p.root = pbench::scratch_dir();
    mkdir((p.root + "/dev").c_str(), 0755);
    if (symlink(ttyname(p.slave), (p.root + "/dev/ttyS2").c_str()) != 0)
        return pbench::fail(state, "no pty link");
    pkl_root_set(p.root.c_str());
    EchoPeer peer(p.master);
    if (mesh_gw_uart_rx_start("/dev/ttyS2") != 0)
        return pbench::fail(state, "the serial link did not open");
    mesh_gw_link_bglib_hooks();
    for (auto _ : state) {
        bglib_lock();
        bglib_cmd_send_wait(BGLIB_HDR(BGLIB_TYPE_CMD, 0, 0x15, 0x19), nullptr);
        uint16_t r = bglib_rsp_result();
        bglib_unlock();
        if (r != 0) {
            mesh_gw_uart_rx_stop();
            return pbench::fail(state, "no answer");
        }
    }
    mesh_gw_uart_rx_stop();
    bglib_reset();
    pkl_root_set("");
}

void ble_pty_echo(benchmark::State &state)
{
    Pty p;
    EchoPeer peer(p.master);
    const uint8_t cmd[4] = {0x20, 0x00, 0x15, 0x19};
    uint8_t buf[64];
    for (auto _ : state) {
        write_all(p.slave, cmd, 4);
        size_t got = 0;
        while (got < 12) {
            struct pollfd q = {p.slave, POLLIN, 0};
            poll(&q, 1, 1000);
            ssize_t r = read(p.slave, buf, sizeof(buf));
            if (r <= 0)
                return pbench::fail(state, "no echo");
            got += (size_t)r;
        }
    }
}

// A session notification of a kit device as the central meets it: a 241-byte encrypted V4 frame
// (210 data bytes) in a 244-byte packet and its 2-byte tail, cut to the link's packet size,
// reassembled, decrypted and unpacked, and handed to the owner's receive slot.
struct V4Rx {
    uint8_t key[16];
    uint8_t pkts[2][QX_BLEP_PKT_MAX];
    uint32_t pkt_len[2];
    uint8_t enc[260];
    V4Rx()
    {
        for (int i = 0; i < 16; i++)
            key[i] = (uint8_t)(0x30 + i);
        uint8_t data[210], head[12];
        for (int i = 0; i < 210; i++)
            data[i] = (uint8_t)i;
        qx_blep_head_set(head, 9, 0, 0x8006, sizeof(data));
        uint32_t n = sizeof(enc);
        qx_blep_pack_session(head, data, sizeof(data), enc, &n, key, 1);
        qx_blep_subpkg st{};
        int i = 0, r;
        do {
            r = qx_blep_subpkg_encode(&st, QX_BLEP_TX_VERSION, enc, n, QX_BLEP_PKT_MAX);
            memcpy(pkts[i], st.pkt, st.pkt_len);
            pkt_len[i++] = st.pkt_len;
        } while (r == QX_SUBPKG_MORE && i < 2);
    }
};

std::atomic<uint32_t> g_v4_seen{0};

void v4_recv(const uint8_t *, uint16_t, uint32_t, uint32_t, const uint8_t *, uint32_t len) { g_v4_seen += len; }

int v4_log_level() { return 3; }

// At info level, as a gateway in service runs: the frame dumps of debug level stay off.
void ble_v4_notify_rx(benchmark::State &state)
{
    ble_master_owner_ops owner{};
    owner.log_level_get = v4_log_level;
    ble_master_owner_set(&owner);
    static V4Rx v;
    static qx_blep_rx_buf buf;
    static uint8_t plain[QX_BLEP_RX_MAX];
    ble_master_cbs cbs{};
    cbs.data_recv_cb = v4_recv;
    ble_master_cbs_install(&cbs);
    qx_blep_subpkg st{};
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    for (auto _ : state) {
        for (int i = 0; i < 2; i++) {
            if (qx_blep_rx_split(&buf, &st, v.pkts[i], v.pkt_len[i], QX_BLEP_PKT_MAX) != QX_UNPACK_DONE)
                continue;
            qx_blep_head h;
            uint32_t n = sizeof(plain);
            if (qx_blep_unpack(&h, &buf, plain, &n, v.key) == 0) {
                ble_master_cbs c = ble_master_cbs_get();
                if (c.data_recv_cb)
                    c.data_recv_cb(mac, (uint16_t)(plain[0] << 8 | plain[1]), h.seq, h.ack, plain + 2, n - 2);
            }
        }
    }
    ble_master_cbs_install(nullptr);
    ble_master_owner_set(nullptr);
    if (g_v4_seen == 0)
        state.SkipWithError("no frame reached the receive slot");
}

// Bare AES-128-CBC decryption of the same 224 ciphertext bytes.
void ble_aes_cbc_224(benchmark::State &state)
{
    static V4Rx v;
    uint8_t out[224];
    for (auto _ : state) {
        qx_blep_aes_cbc_dec(v.key, v.enc + QX_BLEP_ENC_HEAD, 224, out);
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(ble_bgapi_round_trip);
BENCHMARK(ble_pty_echo);
BENCHMARK(ble_v4_notify_rx);
BENCHMARK(ble_aes_cbc_224);

int main(int argc, char **argv) { return pbench::run_main(argc, argv); }

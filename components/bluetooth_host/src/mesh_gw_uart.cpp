// Serial link to the Bluetooth NCP: port by name, receive task, frame reassembly, byte pipe.
#include "mesh_gw_uart.h"

#include "bglib.h"
#include "ble_host_core_calls.h"
#include "pal_wake.h"
#include "utility/mesh_gw_util.h"
#include "pal_log.h"
#include "pal_thread.h"
#include "pkl_root.h"
#include "pkl_uart.h"
#include "uni_time.h"

#include <atomic>
#include <errno.h>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

std::atomic<int32_t> s_port{-1};
// Held while a write is on the line and while the port is opened or closed, so that a write never
// goes to a descriptor the receive task closed after a loss (its number may be another file's
// by then). The receive task reads without it: it alone closes the port after a loss.
std::mutex s_line_mu;
// The line went away (the NCP's end closed, the adapter unplugged): the receive task closed the
// port and the host task opens it again. The loss is logged once, writes meanwhile fail quietly.
std::atomic<bool> s_line_lost{false};
std::atomic<uint32_t> s_reopen_attempts{0};
std::atomic<uint64_t> s_lost_logged_ms{0};
#define LINE_LOST_LOG_MS 60000u
// The symbolic link the line was opened through (a simulator's pty, a udev name): who makes the
// line anew makes the link anew, while the old link may name a pty whose number another program
// got meanwhile. Kept at each opening: whether it was a link, its inode and change time.
struct LinkStamp {
    bool link;
    ino_t ino;
    struct timespec ctime;
};
LinkStamp s_link_stamp;

LinkStamp link_stamp_of(const char *dev)
{
    LinkStamp st = {};
    struct stat sb;
    if (lstat(pkl_path_s(dev).c_str(), &sb) == 0 && S_ISLNK(sb.st_mode))
        st = {true, sb.st_ino, sb.st_ctim};
    return st;
}

bool link_stamp_same(const LinkStamp &a, const LinkStamp &b)
{
    return a.link && b.link && a.ino == b.ino && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// Pipe: the receive task alone moves the write index, the reader alone the read index; each
// publishes its index only after the bytes are copied.
uint8_t s_pipe[MESH_GW_PIPE_SIZE];
std::atomic<uint32_t> s_wr{0}, s_rd{0};

ncp_rx_ctx s_rx;
THREAD_HANDLE s_task;
std::atomic<bool> s_stop{false};
std::atomic<bool> s_running{false};

char s_path[MESH_GW_PATH_MAX + 1];
std::atomic<uint8_t> s_link_mode{0};

// Overflow dumps: one a second at most, the others counted and named with the next one.
uint64_t s_dump_last_ms = 0;
uint32_t s_dump_skipped = 0;

uint64_t mono_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// "%s %d" title line, then "%02x " per byte, a line break every 64 bytes (core level 4).
void hex_dump(const char *title, const uint8_t *data, uint32_t len)
{
    mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "%s %d\r\n", title, (int)len);
    char line[64 * 3 + 3];
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
        n += (uint32_t)snprintf(line + n, sizeof(line) - n, "%02x ", data[i]);
        if ((i + 1) % 64 == 0) {
            mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "%s\r\n", line);
            n = 0;
        }
    }
    if (n)
        mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "%s\r\n", line);
    mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "\r\n");
}

void overflow_dump(const uint8_t *chunk, uint32_t len, const uint8_t *buf, uint32_t buf_len)
{
    uint64_t now = mono_ms();
    if (s_dump_last_ms && now - s_dump_last_ms < 1000) {
        s_dump_skipped++;
        return;
    }
    s_dump_last_ms = now;
    if (s_dump_skipped) {
        mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "%u dumps left out\r\n", s_dump_skipped);
        s_dump_skipped = 0;
    }
    hex_dump("buf:", chunk, len);
    hex_dump("recv_buf:", buf, buf_len);
}

// One packet as "title[len]:" and "%02X " per byte into out; a packet that carries key material
// shows its class, id and length only.
void packet_text(char *out, size_t size, const char *title, const uint8_t *pkt, uint32_t len)
{
    int n = snprintf(out, size, "%s[%u]:", title, len);
    if (len >= 4 && ncp_pkt_carries_key(pkt)) {
        snprintf(out + n, size - (size_t)n, "class %02X id %02X (payload withheld)", pkt[2], pkt[3]);
        return;
    }
    for (uint32_t i = 0; i < len && n < (int)size - 4; i++)
        n += snprintf(out + n, size - (size_t)n, "%02X ", pkt[i]);
}

// BGAPI's class ids: 0x00 to 0x5F and the user class 0xFF.
bool class_known(uint8_t cls) { return cls <= 0x5F || cls == 0xFF; }

uint32_t pipe_used(void)
{
    uint32_t w = s_wr.load(std::memory_order_acquire), r = s_rd.load(std::memory_order_acquire);
    return (w + MESH_GW_PIPE_SIZE - r) % MESH_GW_PIPE_SIZE;
}

void intake(const uint8_t *pkt, uint32_t len, void *)
{
    uint8_t cls = pkt[2], id = pkt[3];
    if (cls == 0x03 && id == 0x01)
        return;
    if (!((cls == 0x03 && id == 0x00) || (cls == 0x00 && id == 0x02))) {
        LOG_LEVEL lv = LOG_LEVEL_INFO;
        if (pal_log_get_level(&lv) == 0 && lv >= LOG_LEVEL_DEBUG) {
            char line[16 + 3 * MESH_GW_FRAME_MAX + 2];
            packet_text(line, sizeof(line), "uart rx", pkt, len);
            PR_DEBUG_RAW("%s\n", line);
        }
    }
    if (mesh_gw_pipe_put(len, pkt) != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "error put pipe, drop packet.\r\n");
        return;
    }
    bglib_rx_notify(); // a command waiting for its response
    // An event is the host loop's to take; a response is its command's, whose thread waits for it.
    if (pkt[0] & 0x80)
        cmd_host_wake();
}

// Errors after which the line cannot be used again without opening it anew.
bool line_gone_errno(int e) { return e == EIO || e == ENXIO || e == EBADF || e == ENODEV || e == EPIPE; }

// The line of port went away: it is closed (once, by the receive task) and marked lost.
void line_lost(int32_t port, int err)
{
    {
        std::lock_guard<std::mutex> g(s_line_mu);
        if (s_port.load() != port)
            return;
        pkl_uart_deinit((pkl_uart_port)port);
        s_reopen_attempts = 0;
        s_lost_logged_ms = uni_time_get_uptime_ms();
        s_line_lost = true;
        s_port = -1;
    }
    PR_ERR("NCP serial line %s lost (%s), closed", s_path, err ? strerror(err) : "hang-up");
    cmd_host_wake(); // the host loop takes the loss in and opens the line again on its back-off
}

// The receive task's wake-up: a stop, and a line opened again after a loss.
PAL_WAKE_S *rx_wake()
{
    static PAL_WAKE_S *const w = pal_wake_make();
    return w;
}

void rx_task(void *)
{
    int32_t port = s_port.load();
    if (port < 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "uart handle err.\n");
        s_running = false;
        return;
    }
    uint8_t chunk[4096];
    bool woke = false; // the line's descriptor ended the last wait, and nothing was read since
    while (!s_stop.load()) {
        int32_t now = s_port.load();
        if (now < 0) {
            // Closed after a loss: idle until the host task opens the line again (or a stop).
            pal_wake_wait(rx_wake(), PAL_WAKE_FOREVER, nullptr, 0);
            continue;
        }
        if (now != port) {
            port = now;
            woke = false;
            s_rx.len = 0; // the frames of a new opening start afresh
        }
        errno = 0;
        int n = pkl_uart_read((pkl_uart_port)port, chunk, sizeof(chunk));
        if (n > 0) {
            woke = false;
            ncp_rx_feed(&s_rx, chunk, (uint32_t)n, intake, nullptr);
            continue;
        }
        int e = errno;
        // A pty whose other end closed reads EIO, or 0 once the wait said it was readable.
        if ((n < 0 && line_gone_errno(e)) || (n == 0 && woke)) {
            line_lost(port, n < 0 ? e : 0);
            continue;
        }
        if (woke && n < 0)
            usleep(10000); // woken by the line, yet nothing to read: look again shortly
        // Ends at once on data; nothing else is due on the line (an incomplete frame is given up
        // by its age when the next bytes come), so it has no time-out: a stop or a new line
        // opening signals the wake-up.
        int fd = pkl_uart_get_fd((pkl_uart_port)port);
        woke = (pal_wake_wait(rx_wake(), PAL_WAKE_FOREVER, &fd, 1) & PAL_WAKE_FD_READY) != 0;
    }
    s_running = false;
}

} // namespace

// Four table look-ups per four bytes (t[k] is the state k bytes on): the V4 frames of the BLE
// central run it over every received frame.
namespace {
struct Crc16ModbusTable {
    uint16_t t[4][256];
    constexpr Crc16ModbusTable() : t()
    {
        for (int i = 0; i < 256; i++) {
            uint16_t c = (uint16_t)i;
            for (int b = 0; b < 8; b++)
                c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
            t[0][i] = c;
        }
        for (int k = 1; k < 4; k++)
            for (int i = 0; i < 256; i++)
                t[k][i] = (uint16_t)((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    }
};
constexpr Crc16ModbusTable k_crc16_modbus;
} // namespace

uint16_t ncp_crc16_modbus(const uint8_t *data, uint32_t len)
{
    const auto &t = k_crc16_modbus.t;
    uint16_t crc = 0xFFFF;
    uint32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint16_t c = (uint16_t)(crc ^ (data[i] | data[i + 1] << 8));
        crc = (uint16_t)(t[3][c & 0xFF] ^ t[2][c >> 8] ^ t[1][data[i + 2]] ^ t[0][data[i + 3]]);
    }
    for (; i < len; i++)
        crc = (uint16_t)((crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFF]);
    return crc;
}

void ncp_rx_init(ncp_rx_ctx *ctx)
{
    memset(ctx, 0, sizeof(*ctx));
}

void ncp_rx_feed(ncp_rx_ctx *ctx, const uint8_t *data, uint32_t len, ncp_rx_packet_cb cb, void *arg)
{
    ncp_rx_feed_at(ctx, data, len, uni_time_get_uptime_ms(), cb, arg);
}

void ncp_rx_feed_at(ncp_rx_ctx *ctx, const uint8_t *data, uint32_t len, uint64_t now_ms, ncp_rx_packet_cb cb,
                    void *arg)
{
    if (ctx->len + len > MESH_GW_RX_BUF) {
        ctx->counters.overflow++;
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "uart recv err.\r\n");
        overflow_dump(data, len, ctx->buf, ctx->len);
        ctx->len = 0;
        return;
    }
    memcpy(ctx->buf + ctx->len, data, len);
    ctx->len += len;
    if (ctx->len < 6)
        return;
    uint32_t p = 0;
    while (p < ctx->len && ctx->len - p >= 6) {
        if (ctx->buf[p] != 0x55 || ctx->buf[p + 1] != 0xAA) {
            p++;
            continue;
        }
        uint32_t l = (uint32_t)ctx->buf[p + 2] << 8 | ctx->buf[p + 3];
        if (l > MESH_GW_FRAME_MAX) {
            ctx->counters.bad_len++;
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "ERROR! clear ctx buf,single frame out of max len:%d\n",
                                 MESH_GW_FRAME_MAX);
            ctx->len = 0;
            return;
        }
        if (p + l + 6 > ctx->len) {
            // A frame whose rest is lost would hold the line until its claimed length came in. A
            // slow line (one byte a read) still completes a frame within a few milliseconds, so
            // the pending frame is given up by its age, not by how many reads it took: its sync
            // is taken as false and the bytes after it are scanned again.
            if (ctx->incomplete++ == 0) {
                ctx->pending_since = now_ms;
            } else if (now_ms - ctx->pending_since > NCP_RX_STALE_MS) {
                ctx->counters.stalled++;
                ctx->incomplete = 0;
                PR_ERR("ncp frame of %u bytes incomplete for %u ms, skipped (%u)", l,
                       (unsigned)(now_ms - ctx->pending_since), ctx->counters.stalled);
                p += 2;
                continue;
            }
            break;
        }
        ctx->incomplete = 0;
        const uint8_t *pkt = ctx->buf + p + 4;
        uint16_t got = (uint16_t)(ctx->buf[p + 4 + l] << 8 | ctx->buf[p + 5 + l]);
        uint16_t calc = ncp_crc16_modbus(pkt, l);
        if (calc != got) {
            ctx->counters.bad_crc++;
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "calc_crc:%04x, crc:%04x \n", calc, got);
        } else if (l < 4 || !(pkt[0] & 0x20) || l != ((uint32_t)(pkt[0] & 7) << 8 | pkt[1]) + 4) {
            ctx->counters.bad_len++; // skipped silently
        } else if (!class_known(pkt[2])) {
            // A class id BGAPI does not have could be taken for the answer to a waiting command.
            ctx->counters.bad_class++;
        } else {
            cb(pkt, l, arg);
        }
        p += l + 6;
    }
    if (p >= ctx->len) {
        ctx->len = 0;
    } else if (p) {
        memmove(ctx->buf, ctx->buf + p, ctx->len - p);
        ctx->len -= p;
    }
}

int mesh_gw_uart_open(const char *dev, int baud_code, int data_code, int stop_code, int parity_code)
{
    if (!dev) {
        PR_ERR("get port:(null) err.");
        return -1;
    }
    PR_DEBUG("get pkl port for dev:%s ", dev);
    const char *m = strstr(dev, "ttyUSB");
    uint32_t type = 1;
    if (strstr(dev, "ttyS")) {
        m = strstr(dev, "ttyS");
        type = 0;
    }
    if (!m) {
        PR_ERR("Not find ttyS or ttyUSB");
        PR_ERR("get port:%s err.", dev);
        return -1;
    }
    PR_DEBUG("get port is:%s", m);
    int num = -1;
    errno = 0;
    int got = sscanf(m, "%*[^0-9]%d", &num);
    if (got == EOF && errno != 0) {
        PR_ERR("get tty [%s] index error: %s", m, strerror(errno));
        PR_ERR("get port:%s err.", dev);
        return -1;
    }
    if (got != 1 || num < 0) {
        PR_ERR("get tty [%s] index not matching", m);
        PR_ERR("get port:%s err.", dev);
        return -1;
    }
    static const uint32_t bauds[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    if (baud_code < 1 || baud_code > 9) {
        fprintf(stderr, "Baud rate not supported %s - %s(%d).\n", dev, strerror(EINVAL), EINVAL);
        return -1;
    }
    pkl_uart_cfg cfg = {115200, 0, 8, 1, 0};
    cfg.baudrate = bauds[baud_code - 1];
    if (data_code >= 1 && data_code <= 4)
        cfg.databits = (uint32_t)(4 + data_code);
    if (parity_code == 2)
        cfg.parity = 1;
    else if (parity_code == 3)
        cfg.parity = 2;
    // The port layer takes 3 for two stop bits.
    cfg.stopbits = stop_code == 2 ? 3 : 1;
    pkl_uart_port port = PKL_UART_PORT(type, (uint32_t)num);
    PR_DEBUG("pkl_uart_port type=%u, port=%d", type, num);
    PR_DEBUG("pkl_uart_cfg parameters: baudrate=%u, parity=%u, databits=%u, stopbits=%u, flowctrl=%u",
             cfg.baudrate, cfg.parity, cfg.databits, cfg.stopbits, cfg.flowctrl);
    std::lock_guard<std::mutex> g(s_line_mu);
    int rc = pkl_uart_init(port, &cfg);
    if (rc != 0) {
        PR_ERR("pkl_uart_init port [0x%08x] error:%d", port, rc);
        return -1;
    }
    PR_DEBUG("pkl_uart_port init success, port:0x%08x", port);
    s_link_stamp = link_stamp_of(dev);
    s_port = (int32_t)port;
    pal_wake_signal(rx_wake()); // a receive task idle after a loss reads the new line
    return 0;
}

int mesh_gw_uart_close(void)
{
    std::lock_guard<std::mutex> g(s_line_mu);
    s_line_lost = false; // closed on purpose: nothing to open again
    int32_t port = s_port.exchange(-1);
    if (port < 0)
        return 0;
    int rc = pkl_uart_deinit((pkl_uart_port)port);
    if (rc != 0)
        PR_ERR("Failed to pkl_uart_deinit port 0x%08x, error code:%d", (uint32_t)port, rc);
    return rc;
}

int32_t mesh_gw_uart_port_get(void) { return s_port.load(); }

bool mesh_gw_uart_line_lost(void) { return s_line_lost.load(); }

int mesh_gw_uart_reopen(void)
{
    if (!s_line_lost.load())
        return 0;
    // The device is looked for first: no open is tried (and none fails in the port layer's log)
    // until it is there again, and a link to it until it is made anew.
    struct stat st;
    int rc = -1;
    if (stat(pkl_path_s(s_path).c_str(), &st) != 0)
        PR_DEBUG("NCP serial line %s not there: %s", s_path, strerror(errno));
    else if (link_stamp_same(link_stamp_of(s_path), s_link_stamp))
        PR_DEBUG("NCP serial line %s not there: the link to the lost line is not made anew", s_path);
    else
        rc = mesh_gw_uart_open(s_path, 9, 4, 1, 1);
    if (rc == 0) {
        {
            // Unless the receive task found the new line gone already.
            std::lock_guard<std::mutex> g(s_line_mu);
            if (s_port.load() < 0)
                return -1;
            s_line_lost = false;
        }
        PR_NOTICE("NCP serial line %s open again after %u attempts", s_path, s_reopen_attempts.load() + 1);
        return 0;
    }
    s_reopen_attempts++;
    uint64_t now = uni_time_get_uptime_ms();
    if (now - s_lost_logged_ms >= LINE_LOST_LOG_MS) {
        PR_WARN("NCP serial line %s still closed, %u attempts to open it", s_path, s_reopen_attempts.load());
        s_lost_logged_ms = now;
    }
    return -1;
}

int mesh_gw_uart_rx_start(const char *dev)
{
    if (dev && dev != s_path)
        snprintf(s_path, sizeof(s_path), "%s", dev);
    s_line_lost = false;
    mesh_gw_pipe_reset();
    mesh_gw_link_mode_clear();
    // The counters (the incomplete-frame count among them) live on; the buffer starts empty.
    s_rx.len = 0;
    if (mesh_gw_uart_open(dev, 9, 4, 1, 1) != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "error open %s\r\n", dev ? dev : "(null)");
        return -1;
    }
    s_stop = false;
    s_running = true;
    THREAD_CFG_T cfg = {4096, 6, "msg_sec_task"};
    if (pal_thread_create_and_start(&s_task, nullptr, nullptr, rx_task, nullptr, &cfg) != 0) {
        s_running = false;
        mesh_gw_uart_close();
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "error open %s\r\n", dev);
        return -1;
    }
    return 0;
}

void mesh_gw_uart_rx_stop(void)
{
    s_stop = true;
    pal_wake_signal(rx_wake());
    for (int i = 0; i < 500 && s_running.load(); i++)
        usleep(2000);
    s_task = nullptr;
    mesh_gw_uart_close();
}

int mesh_gw_uart_write(uint32_t len, const uint8_t *data)
{
    std::lock_guard<std::mutex> g(s_line_mu);
    int32_t port = s_port.load();
    if (port < 0) {
        if (!s_line_lost.load()) // a lost line was logged once, when it went
            mesh_gw_debug_printf(MESH_GW_LOG_ERR, "uart handle err.\n");
        return -1;
    }
    if (mesh_gw_debug_mask_get() & MESH_GW_LOG_TRACE) {
        char line[16 + 3 * (4 + MESH_GW_FRAME_MAX)];
        packet_text(line, sizeof(line), "send une", data, len);
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "%s\r\n", line);
    }
    uint32_t off = 0;
    int tries = 0;
    // The line is non-blocking: a full output queue is waited out briefly, never dropped half-way.
    while (off < len) {
        int n = pkl_uart_write((pkl_uart_port)port, data + off, len - off);
        if (n > 0) {
            off += (uint32_t)n;
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || ++tries > 200)
            return off ? (int)off : -1;
        usleep(1000);
    }
    return (int)off;
}

void cmd_host_uart_tx(uint32_t len, const uint8_t *data)
{
    if (len >= 4 && !(data[2] == 0x00 && data[3] == 0x02) && (mesh_gw_debug_mask_get() & MESH_GW_LOG_DUMP)) {
        char line[16 + 3 * (4 + MESH_GW_FRAME_MAX)];
        packet_text(line, sizeof(line), "uart tx", data, len);
        mesh_gw_debug_printf(MESH_GW_LOG_DUMP, "%s\n", line);
    }
    int rc = mesh_gw_uart_write(len, data);
    if (rc <= 0 && !s_line_lost.load())
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "Failed to write to serial port, ret: %ld\n", (long)rc);
}

int32_t mesh_gw_pipe_peek(void) { return (int32_t)pipe_used(); }

int mesh_gw_pipe_put(uint32_t len, const uint8_t *data)
{
    uint32_t w = s_wr.load(std::memory_order_relaxed);
    if (len > MESH_GW_PIPE_SIZE - 1 - pipe_used())
        return -1;
    for (uint32_t i = 0; i < len; i++)
        s_pipe[(w + i) % MESH_GW_PIPE_SIZE] = data[i];
    s_wr.store((w + len) % MESH_GW_PIPE_SIZE, std::memory_order_release);
    return 0;
}

int mesh_gw_pipe_get(uint32_t len, uint8_t *buf)
{
    if (len > pipe_used())
        return -1;
    uint32_t r = s_rd.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < len; i++)
        buf[i] = s_pipe[(r + i) % MESH_GW_PIPE_SIZE];
    s_rd.store((r + len) % MESH_GW_PIPE_SIZE, std::memory_order_release);
    return 0;
}

int32_t mesh_gw_pipe_read(uint32_t len, uint8_t *buf)
{
    // BGLib reads a packet's 4-byte header, then its payload: the header read decides whether the
    // payload may be traced.
    static bool s_payload_withheld = false;
    if (mesh_gw_pipe_get(len, buf) != 0)
        return -1;
    if (mesh_gw_debug_mask_get() & MESH_GW_LOG_TRACE) {
        if (s_payload_withheld) {
            mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "get pipe: [%u bytes withheld]\r\n", len);
        } else {
            char line[16 + 3 * (4 + MESH_GW_FRAME_MAX)];
            int n = snprintf(line, sizeof(line), "get pipe: [");
            for (uint32_t i = 0; i < len && n < (int)sizeof(line) - 6; i++)
                n += snprintf(line + n, sizeof(line) - (size_t)n, "%2.2X ", buf[i]);
            mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "%s]\r\n", line);
        }
    }
    s_payload_withheld = len == 4 && ncp_pkt_carries_key(buf);
    return (int32_t)len;
}

void mesh_gw_pipe_reset(void)
{
    s_wr.store(0);
    s_rd.store(0);
}

int mesh_gw_link_init(const char *dev)
{
    if (!dev || strlen(dev) > MESH_GW_PATH_MAX) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "device path too long\r\n");
        return -1;
    }
    snprintf(s_path, sizeof(s_path), "%s", dev);
    // The message-queue locks are static: nothing to set up for them.
    return mesh_gw_uart_rx_start(s_path);
}

void mesh_gw_link_mode_set(void) { s_link_mode = 1; }
void mesh_gw_link_mode_clear(void) { s_link_mode = 0; }
uint8_t mesh_gw_link_mode_get(void) { return s_link_mode; }

bool ncp_pkt_carries_key(const uint8_t *hdr)
{
    uint8_t cls = hdr[2], id = hdr[3];
    bool event = hdr[0] & 0x80;
    if (event)
        return false;
    if (cls == 0x15)
        return id == 0x03 || id == 0x07 || id == 0x09 || id == 0x18 || id == 0x16;
    if (cls == 0x22)
        return id == 0x1A || id == 0x1C;
    return cls == 0x19 && id == 0x00;
}

void mesh_gw_link_bglib_hooks(void)
{
    bglib_io_hooks(cmd_host_uart_tx, mesh_gw_pipe_read, mesh_gw_pipe_peek);
}

void mesh_gw_uart_rx_stats(ncp_rx_counters *out)
{
    if (out)
        *out = s_rx.counters;
}

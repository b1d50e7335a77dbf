// Serial input/output of the NCP line over the port layer's UART operations.
#include "ezsp-host-io.h"

#include "af-loop-wake.h"
#include "ash-codec.h"
#include "ezsp-protocol.h"
#include "kora_gw_host_fs.h"
#include "pal_log.h"
#include "pal_zigbee_host_slabs/slabs_host_long_permit_join.h"
#include "pal_system.h"
#include "pkl_system.h"
#include "pkl_uart.h"

#include <atomic>
#include <errno.h>
#include <poll.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

ezsp_io_cfg s_cfg = {"/dev/ttyS1", 115200, 1, true, 256, 256};

// Port word and the receive side (under s_mu, recursive: the port callback runs under it and may
// ask for the port).
pthread_mutex_t s_mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t s_cv = PTHREAD_COND_INITIALIZER;      // bytes came into the ring
pthread_cond_t s_room_cv = PTHREAD_COND_INITIALIZER; // the consumer made room in the ring
pthread_cond_t s_port_cv = PTHREAD_COND_INITIALIZER; // the port word changed
// Signalled with each change of the port word, so that a wait on the old line ends.
const int s_port_evt = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
bool s_mu_logged = false;
int32_t s_port = -1;
uint32_t s_port_gen = 0; // counts openings: an error seen on an earlier opening is not this one's
uint8_t *s_ring = nullptr;
size_t s_ring_rd = 0, s_ring_wr = 0;
bool s_thread_created = false;
void (*s_port_cb)(bool, int32_t, int32_t) = nullptr;
uint8_t s_ash_error = 0; // the framework's ASH error after a failed set-up
// The line went away (its other end closed, the adapter unplugged): the port was closed and the
// host opens it again on its reset back-off. Logged once per change and once a minute between.
std::atomic<bool> s_line_lost{false};
uint64_t s_lost_logged_ms = 0;
uint32_t s_reopen_attempts = 0;
#define EZSP_IO_LOST_LOG_MS 60000u

// Host loop thread only.
uint8_t s_out[EZSP_IO_OUT_BUF];
size_t s_out_head = 0, s_out_tail = 0, s_out_len = EZSP_IO_OUT_BUF;
uint8_t s_stage[EZSP_IO_STAGE];
size_t s_stage_rd = 0, s_stage_end = 0, s_stage_size = EZSP_IO_STAGE;
bool s_flush_null_logged = false;

size_t ring_used(void) { return (s_ring_wr + EZSP_IO_RING - s_ring_rd) % EZSP_IO_RING; }
// One byte stays free so that full and empty differ.
size_t ring_free(void) { return EZSP_IO_RING - 1 - ring_used(); }

void ring_put(const uint8_t *p, size_t n)
{
    size_t first = EZSP_IO_RING - s_ring_wr;
    if (first > n)
        first = n;
    memcpy(s_ring + s_ring_wr, p, first);
    memcpy(s_ring, p + first, n - first);
    s_ring_wr = (s_ring_wr + n) % EZSP_IO_RING;
}

size_t ring_take(uint8_t *p, size_t cap)
{
    size_t n = ring_used();
    if (n > cap)
        n = cap;
    size_t first = EZSP_IO_RING - s_ring_rd;
    if (first > n)
        first = n;
    memcpy(p, s_ring + s_ring_rd, first);
    memcpy(p + first, s_ring, n - first);
    s_ring_rd = (s_ring_rd + n) % EZSP_IO_RING;
    return n;
}

// Errors after which the line cannot be used again without opening it anew.
bool line_gone_errno(int e) { return e == EIO || e == ENXIO || e == EBADF || e == ENODEV || e == EPIPE; }

void close_locked(void);

// Closes a line that went away (under s_mu); port and gen name the opening the error came from.
void line_lost_locked(int32_t port, uint32_t gen, const char *what, int err)
{
    if (s_port != port || port < 0 || s_port_gen != gen)
        return;
    if (!s_line_lost)
        PR_ERR("NCP serial line %s lost (%s: %s), closed", s_cfg.port_name, what, err ? strerror(err) : "hang-up");
    s_line_lost = true;
    s_lost_logged_ms = pal_system_get_millisecond();
    s_reopen_attempts = 0;
    close_locked();
    pthread_cond_broadcast(&s_cv);
}

int32_t current_port(void)
{
    pthread_mutex_lock(&s_mu);
    int32_t p = s_port;
    pthread_mutex_unlock(&s_mu);
    return p;
}

// The port word changes: the receive thread, which may be waiting on the old line, looks again.
void set_port(int32_t port)
{
    pthread_mutex_lock(&s_mu);
    s_port = port;
    pthread_cond_broadcast(&s_port_cv);
    pthread_mutex_unlock(&s_mu);
    uint64_t one = 1;
    if (s_port_evt >= 0 && write(s_port_evt, &one, sizeof(one)) < 0) {
        // EAGAIN only: already signalled.
    }
}

// Waits for data on the line of port, or for a change of the port word; without a busy count to
// clear, with no time limit. PKL_UART_ERR_TIMEOUT, 0 with data, 1 when the port word changed, -1
// on an error of the line.
int wait_line(int32_t port, int timeout_ms)
{
    int fd = pkl_uart_get_fd((pkl_uart_port)port);
    if (fd < 0)
        return -1;
    struct pollfd p[2] = {{fd, POLLIN, 0}, {s_port_evt, POLLIN, 0}};
    int rc;
    do {
        rc = poll(p, s_port_evt >= 0 ? 2 : 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return -1;
    if (rc == 0)
        return PKL_UART_ERR_TIMEOUT;
    if (p[1].revents & POLLIN) {
        uint64_t n;
        if (read(s_port_evt, &n, sizeof(n)) < 0) {
            // EAGAIN: taken already.
        }
        return 1;
    }
    return (p[0].revents & POLLIN) ? 0 : -1;
}

// Real milliseconds, the clock of the line wait's 10 ms time-out.
uint64_t line_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// The bytes of a burst are in the ring: the consumer (the host loop, in its wait for the line or
// in its main wait) looks once.
void announce_data(void)
{
    pthread_mutex_lock(&s_mu);
    pthread_cond_broadcast(&s_cv);
    pthread_mutex_unlock(&s_mu);
    af_loop_wake();
}

} // namespace

int ezsp_io_busy_wait_ms(const ezsp_io_busy *b) { return b->busy ? EZSP_IO_QUIET_MS : -1; }

void ezsp_io_busy_waited(ezsp_io_busy *b, bool data, uint64_t now_ms)
{
    // Data the wait found late (the thread ran late, or the wait had no time-out) ends a quiet
    // line as the time-out would have: count and flag alike, or the flag would stay set with no
    // timed wait left to clear it.
    if (!data || now_ms - b->last_data_ms >= EZSP_IO_QUIET_MS)
        *b = ezsp_io_busy{};
}

void ezsp_io_busy_chunk(ezsp_io_busy *b, uint64_t now_ms)
{
    b->chunks++;
    b->passes++;
    b->last_data_ms = now_ms;
    if (b->chunks > EZSP_IO_BUSY_CHUNKS)
        b->busy = true;
}

namespace {

void *recv_thread(void *)
{
    pthread_setname_np(pthread_self(), "host_ncp_uart");
    PR_DEBUG("spc_tag:select uart start!!!!");
    uint8_t chunk[EZSP_IO_CHUNK];
    ezsp_io_busy busy = {};
    for (;;) {
        // A closed port idles the thread until the line opens again.
        pthread_mutex_lock(&s_mu);
        if (s_port < 0) {
            pthread_mutex_unlock(&s_mu);
            busy = ezsp_io_busy{};
            slabs_host_set_ncp_busy(0);
            pthread_mutex_lock(&s_mu);
            while (s_port < 0)
                pthread_cond_wait(&s_port_cv, &s_mu);
        }
        int32_t port = s_port;
        uint32_t gen = s_port_gen;
        pthread_mutex_unlock(&s_mu);
        // While the link-busy flag is clear the wait has no end but data or a new port word, so an
        // answer of the NCP costs no wake-up after it.
        int w = wait_line(port, ezsp_io_busy_wait_ms(&busy));
        if (w == 0 || w == PKL_UART_ERR_TIMEOUT) {
            ezsp_io_busy_waited(&busy, w == 0, line_ms());
            slabs_host_set_ncp_busy(busy.busy);
        }
        if (w == 1 || w == PKL_UART_ERR_TIMEOUT)
            continue; // a new port word, or the wait itself took the quiet time
        if (w != 0) {
            // Woken without data: a hang-up of the line, unless the port was closed meanwhile.
            pthread_mutex_lock(&s_mu);
            bool still = s_port == port && s_port_gen == gen;
            if (still && w == -1)
                line_lost_locked(port, gen, "wait", 0);
            pthread_mutex_unlock(&s_mu);
            if (still && w != -1)
                PR_ERR("__kora_uart_recv_process pkl_uart_wait_for_data");
            busy = ezsp_io_busy{};
            slabs_host_set_ncp_busy(0);
            pal_system_sleep(100);
            continue;
        }
        size_t want = s_cfg.in_block_len && s_cfg.in_block_len < EZSP_IO_CHUNK ? s_cfg.in_block_len : EZSP_IO_CHUNK;
        // The chunks of one burst (an ACK and the answer behind it) reach the ring one by one and
        // the consumer is told once, when the line has nothing more: it is not woken per chunk to
        // meet this thread on the mutex.
        bool unannounced = false;
        for (bool first = true;; first = false) {
            // Read only while the line is still the EZSP one: once closed, the same port id may
            // already be the bootloader's line.
            pthread_mutex_lock(&s_mu);
            errno = 0;
            bool same = s_port == port && s_port_gen == gen;
            int n = same ? pkl_uart_read((pkl_uart_port)port, chunk, (uint32_t)want) : -1;
            if (n <= 0) {
                int e = errno;
                // Readable but nothing to read: a pty whose other end closed reads 0 or EIO.
                if (same && ((first && n == 0) || (n < 0 && line_gone_errno(e))))
                    line_lost_locked(port, gen, "read", n == 0 ? 0 : e);
                pthread_mutex_unlock(&s_mu);
                break;
            }
            // No byte is dropped: the chunk waits whole until the consumer made room.
            while (ring_free() < (size_t)n) {
                if (unannounced) {
                    pthread_cond_broadcast(&s_cv);
                    af_loop_wake();
                    unannounced = false;
                }
                pthread_cond_wait(&s_room_cv, &s_mu);
            }
            ring_put(chunk, (size_t)n);
            pthread_mutex_unlock(&s_mu);
            unannounced = true;
            ezsp_io_busy_chunk(&busy, line_ms());
            slabs_host_set_ncp_busy(busy.busy);
            if (busy.passes > 250) {
                announce_data(); // the bytes are not held back over the pause
                unannounced = false;
                pal_system_sleep(10);
                busy.passes = 0;
            } else if (busy.passes > 100) {
                sched_yield();
            }
        }
        if (unannounced)
            announce_data();
    }
    return nullptr;
}

void start_recv_thread(void)
{
    if (s_thread_created)
        return;
    PR_DEBUG("create host_ncp_uart start");
    pthread_mutex_lock(&s_mu);
    if (!s_ring)
        s_ring = (uint8_t *)calloc(1, EZSP_IO_RING);
    pthread_mutex_unlock(&s_mu);
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    // Its 2048-byte stack, raised to the port's smallest thread stack.
    size_t stack = pkl_thread_min_stack();
    pthread_attr_setstacksize(&a, stack > EZSP_IO_STACK ? stack : EZSP_IO_STACK);
    int rc = pthread_create(&t, &a, recv_thread, nullptr);
    pthread_attr_destroy(&a);
    if (rc != 0) {
        PR_ERR("Create Thread host_ncp_uart error: %d", rc);
        return;
    }
    s_thread_created = true;
    PR_DEBUG("create host_ncp_uart end\n");
}

void close_locked(void)
{
    PR_DEBUG("zspSerialClose serialFd 0x%08x", (unsigned)s_port);
    if (s_port == -1)
        return;
    int rc = pkl_uart_deinit((pkl_uart_port)s_port);
    if (rc != 0)
        PR_ERR("Failed to pkl_uart_deinit port 0x%08x, error code:%d", (unsigned)s_port, rc);
    int32_t p = s_port;
    set_port(-1);
    if (s_port_cb)
        s_port_cb(false, p, p);
}

int internal_init(bool strict)
{
    s_out_head = s_out_tail = 0;
    s_out_len = s_cfg.out_block_len && s_cfg.out_block_len < EZSP_IO_OUT_BUF ? s_cfg.out_block_len : EZSP_IO_OUT_BUF;
    s_stage_rd = s_stage_end = 0;
    s_stage_size = s_cfg.in_block_len && s_cfg.in_block_len < EZSP_IO_STAGE ? s_cfg.in_block_len : EZSP_IO_STAGE;
    if (!s_mu_logged) {
        PR_DEBUG("NCP UART mutex init");
        s_mu_logged = true;
    }
    char err[128] = "";
    pthread_mutex_lock(&s_mu);
    close_locked();
    s_ring_rd = s_ring_wr = 0;
    int32_t port = -1;
    int st = ezspSetupSerialPort(&port, err, sizeof(err), false);
    bool was_lost = s_line_lost;
    if (st == EZSP_SUCCESS) {
        s_line_lost = false;
        if (s_port_cb)
            s_port_cb(true, port, port);
        pthread_mutex_unlock(&s_mu);
        if (was_lost)
            PR_NOTICE("NCP serial line %s open again after %u attempts", s_cfg.port_name, s_reopen_attempts + 1);
        start_recv_thread();
        return EZSP_SUCCESS;
    }
    if (was_lost) {
        s_reopen_attempts++;
        uint64_t now = pal_system_get_millisecond();
        if (now - s_lost_logged_ms >= EZSP_IO_LOST_LOG_MS) {
            PR_WARN("NCP serial line %s still closed, %u attempts to open it", s_cfg.port_name, s_reopen_attempts);
            s_lost_logged_ms = now;
        }
    }
    pthread_mutex_unlock(&s_mu);
    if (!strict) {
        start_recv_thread();
        return EZSP_SUCCESS;
    }
    if (err[0] && !was_lost)
        PR_ERR("%s", err);
    ezspSerialClose();
    s_ash_error = EZSP_ERROR_SERIAL_INIT;
    return EZSP_HOST_FATAL_ERROR;
}

// ---- Probe ----

struct probe_state {
    int32_t port = -1;
    int fd = -1; // a device of no known kind, opened directly
    uint8_t ack = 0, frm = 0, seq = 0;
};
probe_state s_probe;

int probe_write(const uint8_t *p, size_t n)
{
    if (s_probe.port >= 0)
        return pkl_uart_write((pkl_uart_port)s_probe.port, p, (uint32_t)n);
    return s_probe.fd >= 0 ? (int)write(s_probe.fd, p, n) : -1;
}

int probe_wait(int ms)
{
    if (s_probe.port >= 0)
        return pkl_uart_wait_for_data((pkl_uart_port)s_probe.port, ms) == 0 ? 1 : 0;
    if (s_probe.fd < 0)
        return 0;
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s_probe.fd, &r);
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return select(s_probe.fd + 1, &r, nullptr, nullptr, &tv) > 0 ? 1 : 0;
}

int probe_read_some(uint8_t *p, size_t n)
{
    if (s_probe.port >= 0)
        return pkl_uart_read((pkl_uart_port)s_probe.port, p, (uint32_t)n);
    return s_probe.fd >= 0 ? (int)read(s_probe.fd, p, n) : -1;
}

void probe_close(void)
{
    if (s_probe.port >= 0) {
        int rc = pkl_uart_deinit((pkl_uart_port)s_probe.port);
        if (rc != 0)
            PR_ERR("Failed to pkl_uart_deinit port 0x%08x, error code:%d", (unsigned)s_probe.port, rc);
    }
    if (s_probe.fd >= 0)
        close(s_probe.fd);
    s_probe.port = -1;
    s_probe.fd = -1;
}

void probe_send_ack(void)
{
    uint8_t c = (uint8_t)(0x80 | (s_probe.ack & 7));
    uint16_t crc = ash_crc16(&c, 1);
    uint8_t f[4] = {c, (uint8_t)(crc >> 8), (uint8_t)crc, 0x7E};
    uint8_t out[8];
    size_t n = ash_stuff(f, 3, out);
    out[n++] = 0x7E;
    probe_write(out, n);
    s_probe.ack++;
}

// One probe read: waits up to 100 ms for data, then reads what comes (at most 128 bytes) until
// the line is quiet; an answer of 5 bytes or more is taken and acknowledged.
bool probe_read(void)
{
    uint8_t buf[128];
    size_t total = 0;
    if (!probe_wait(100))
        return false;
    for (;;) {
        uint8_t chunk[128];
        int n = probe_read_some(chunk, sizeof(chunk));
        if (n <= 0) {
            if (probe_wait(20))
                continue;
            break;
        }
        size_t take = total + (size_t)n <= sizeof(buf) ? (size_t)n : 0;
        memcpy(buf + total, chunk, take);
        total += take;
    }
    if (total < 5)
        return false;
    probe_send_ack();
    return true;
}

bool probe_rst(void)
{
    static const uint8_t k_rst[5] = {0x1A, 0xC0, 0x38, 0xBC, 0x7E};
    for (int round = 0; round < 2; round++) {
        probe_write(k_rst, sizeof(k_rst));
        probe_wait(1000); // the NCP's reset takes up to a second; its RSTACK ends the wait early
        for (int i = 0; i < 11; i++)
            if (probe_read())
                return true;
    }
    return false;
}

bool probe_version(void)
{
    for (int round = 0; round < 4; round++) {
        uint8_t ezsp[4] = {s_probe.seq, 0x00, 0x00, 0x07};
        uint8_t frm = s_probe.frm & 7;
        uint8_t out[32];
        size_t n = ash_build_data(frm, frm, false, ezsp, sizeof(ezsp), out);
        s_probe.frm++;
        s_probe.seq++;
        probe_write(out, n);
        for (int i = 0; i < 201; i++)
            if (probe_read())
                return true;
    }
    return false;
}

speed_t speed_bits(uint32_t baud)
{
    switch (baud) {
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return 0;
    }
}

// A device of no known kind, opened and set up directly.
int open_direct(const char *dev, uint32_t baud, int stop_bits, bool rtscts, bool flow)
{
    if (s_probe.fd >= 0) {
        close(s_probe.fd);
        s_probe.fd = -1;
    }
    speed_t sp = speed_bits(baud);
    if (!sp) {
        PR_ERR("Invalid baud rate %d bps\n", (int)baud);
        return -1;
    }
    if (stop_bits != 1 && stop_bits != 2) {
        PR_ERR("Invalid number of stop bits:%d.\n", stop_bits);
        return -1;
    }
    int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        PR_ERR("Serial port open failed:%s\n", strerror(errno));
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    struct termios t;
    memset(&t, 0, sizeof(t));
    t.c_cflag = CS8 | CREAD | CLOCAL | (stop_bits == 2 ? CSTOPB : 0) | (rtscts && flow ? CRTSCTS : 0);
    if (!rtscts && flow)
        t.c_iflag = IXON | IXOFF;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, sp);
    cfsetospeed(&t, sp);
    struct termios back;
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0 || tcgetattr(fd, &back) != 0) {
        close(fd);
        return -1;
    }
    if (back.c_cflag != t.c_cflag && (t.c_cflag & CRTSCTS)) {
        t.c_cflag &= ~(tcflag_t)CRTSCTS;
        tcsetattr(fd, TCSAFLUSH, &t);
        tcgetattr(fd, &back);
    }
    const char *what = nullptr;
    if (back.c_cflag != t.c_cflag)
        what = "Termios cflag(s) in error: 0x%04X\n";
    else if (back.c_iflag != t.c_iflag)
        what = "Termios c_iflag(s) in error: 0x%04X\n";
    if (what || cfgetispeed(&back) != sp || cfgetospeed(&back) != sp) {
        if (what)
            PR_ERR(what, (unsigned)(back.c_cflag ^ t.c_cflag));
        else
            PR_ERR("Could not set baud rate to %d bps\n", (int)baud);
        close(fd);
        return -1;
    }
    s_probe.fd = fd;
    return 0;
}

} // namespace

void ezsp_io_configure(const ezsp_io_cfg *cfg)
{
    if (cfg)
        s_cfg = *cfg;
}

const ezsp_io_cfg *ezsp_io_config(void) { return &s_cfg; }

int ezsp_io_configure_from_args(int argc, char **argv)
{
    s_cfg.baud = 115200;
    s_cfg.rtscts = true;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-p") && i + 1 < argc) {
            snprintf(s_cfg.port_name, sizeof(s_cfg.port_name), "%s", argv[++i]);
        } else if (!strcmp(argv[i], "-n") && i + 1 < argc) {
            if (!strcmp(argv[++i], "1")) {
                s_cfg.baud = 57600;
                s_cfg.rtscts = false;
            }
        } else {
            PR_ERR("unknown host argument %s", argv[i]);
            return -1;
        }
    }
    return 0;
}

int32_t ezsp_io_port_of(const char *dev)
{
    PR_DEBUG("get pkl port for dev:%s ", dev ? dev : "");
    if (!dev)
        return -1;
    int32_t kind;
    if (!strncmp(dev, "/dev/ttyUSB", 11))
        kind = EZSP_IO_KIND_TTYUSB;
    else if (!strncmp(dev, "/dev/ttyWCH", 11))
        kind = EZSP_IO_KIND_TTYWCH;
    else if (!strncmp(dev, "/dev/ttyS", 9))
        kind = EZSP_IO_KIND_TTYS;
    else {
        PR_ERR("Not find ttyS or ttyUSB");
        return -1;
    }
    PR_DEBUG("get port is:%s", dev);
    const char *p = dev;
    while (*p && (*p < '0' || *p > '9'))
        p++;
    if (!*p) {
        PR_ERR("get tty [%s] index not matching", dev);
        return -1;
    }
    errno = 0;
    char *end = nullptr;
    long num = strtol(p, &end, 10);
    if (errno || num < 0 || num > 0xFFFF) {
        PR_ERR("get tty [%s] index error: %s", dev, strerror(errno ? errno : ERANGE));
        return -1;
    }
    return kind * 65536 + (int32_t)num;
}

int ezspSetupSerialPort(int32_t *port, char *err, size_t err_len, bool bootloader)
{
    int32_t id = ezsp_io_port_of(s_cfg.port_name);
    if (id < 0) {
        snprintf(err, err_len, "Serial port [%s] get pkl port error\r\n", s_cfg.port_name);
        PR_ERR("Serial port [%s] pkl port error", s_cfg.port_name);
        *port = -1;
        set_port(-1);
        return EZSP_HOST_FATAL_ERROR;
    }
    // While the line is gone its device is looked for first: no open is tried (and none fails in
    // the port layer's log) until the device is there again.
    struct stat dev;
    if (s_line_lost && kora_gw_host_fs_stat(s_cfg.port_name, &dev) != 0) {
        snprintf(err, err_len, "Serial port [%s] not there\r\n", s_cfg.port_name);
        PR_DEBUG("Serial port [%s] not there: %s", s_cfg.port_name, strerror(errno));
        *port = -1;
        set_port(-1);
        return EZSP_HOST_FATAL_ERROR;
    }
    pkl_uart_cfg c = {s_cfg.baud, 0, 8, bootloader ? 1u : s_cfg.stop_bits, 0};
    c.flowctrl = bootloader ? 0 : (s_cfg.rtscts ? 1 : 2);
    PR_DEBUG("flowControl:%d, rtsCts:%d", (int)c.flowctrl, s_cfg.rtscts ? 1 : 0);
    PR_DEBUG("ezspSetupSerialPort pkl_uart_port type=%d, port=%d", id >> 16, id & 0xFFFF);
    PR_DEBUG("pkl_uart_cfg parameters: baudrate=%d, parity=%d, databits=%d, stopbits=%d, flowctrl=%d",
             (int)c.baudrate, (int)c.parity, (int)c.databits, (int)c.stopbits, (int)c.flowctrl);
    int rc = pkl_uart_init((pkl_uart_port)id, &c);
    if (rc != 0) {
        snprintf(err, err_len, "Serial port pkl_uart_init port [0x%08x] error:%d\r\n", (unsigned)id, rc);
        if (s_line_lost)
            PR_DEBUG("pkl_uart_init port [0x%08x] error:%d", (unsigned)id, rc);
        else
            PR_ERR("pkl_uart_init port [0x%08x] error:%d", (unsigned)id, rc);
        *port = -1;
        set_port(-1);
        return EZSP_HOST_FATAL_ERROR;
    }
    PR_DEBUG("pkl_uart_port init success, port:0x%08x", (unsigned)id);
    *port = id;
    // The bootloader's line belongs to the bootload client: the receive thread leaves it alone.
    s_port_gen++;
    set_port(bootloader ? -1 : id);
    return EZSP_SUCCESS;
}

int ezspSerialInit(void)
{
    int st = internal_init(true);
    if (st != EZSP_SUCCESS && !s_line_lost)
        PR_ERR("ezspInternalSerialInit failed");
    return st;
}

int ezspResetDtr(void)
{
    int st = internal_init(false);
    ezspSerialClose();
    return st;
}

int ezspResetCustom(void) { return EZSP_SUCCESS; }

int ezspSerialReadAvailable(uint16_t *count)
{
    if (s_stage_rd >= s_stage_end) {
        s_stage_rd = s_stage_end = 0;
        pthread_mutex_lock(&s_mu);
        if (s_ring)
            s_stage_end = ring_take(s_stage, s_stage_size);
        if (s_stage_end)
            pthread_cond_broadcast(&s_room_cv);
        pthread_mutex_unlock(&s_mu);
    }
    uint16_t n = (uint16_t)(s_stage_end - s_stage_rd);
    if (count)
        *count = n;
    return n ? EZSP_SUCCESS : EZSP_NO_RX_DATA;
}

int ezspSerialReadByte(uint8_t *byte)
{
    if (s_stage_rd >= s_stage_end && ezspSerialReadAvailable(nullptr) != EZSP_SUCCESS)
        return EZSP_NO_RX_DATA;
    *byte = s_stage[s_stage_rd++];
    return EZSP_SUCCESS;
}

int ezspSerialReadFlush(void)
{
    uint8_t b;
    while (ezspSerialReadByte(&b) == EZSP_SUCCESS) {
    }
    return EZSP_NO_RX_DATA;
}

int ezspSerialWriteAvailable(void)
{
    if (s_out_tail < s_out_len && s_out_head == 0)
        return EZSP_SUCCESS;
    ezspSerialWriteFlush();
    return EZSP_NO_TX_SPACE;
}

int ezspSerialWriteByte(uint8_t byte)
{
    s_flush_null_logged = false;
    if (s_out_tail >= s_out_len)
        return EZSP_NO_TX_SPACE;
    s_out[s_out_tail++] = byte;
    if (s_out_tail == s_out_len)
        ezspSerialWriteFlush();
    return EZSP_SUCCESS;
}

void ezspSerialWriteFlush(void)
{
    int32_t port = current_port();
    if (port < 0) {
        if (!s_flush_null_logged && !s_line_lost)
            PR_ERR("ezspSerialWriteFlush serialFd is null");
        s_flush_null_logged = true;
        s_out_head = s_out_tail = 0;
        return;
    }
    if (s_out_head == s_out_tail)
        return;
    errno = 0;
    int n = pkl_uart_write((pkl_uart_port)port, s_out + s_out_head, (uint32_t)(s_out_tail - s_out_head));
    if (n < 0) {
        int e = errno;
        if (e == EAGAIN || e == EINTR)
            return; // the line is full: the bytes stay buffered for the next flush
        if (line_gone_errno(e)) {
            pthread_mutex_lock(&s_mu);
            line_lost_locked(port, s_port_gen, "write", e);
            pthread_mutex_unlock(&s_mu);
            s_out_head = s_out_tail = 0; // nothing of a frame for a line that is gone
            return;
        }
        PR_ERR("ezspSerialWriteFlush pkl_uart_write port 0x%08x ,error:%d", (unsigned)port, n);
        return; // the bytes stay buffered for the next flush
    }
    s_out_head += (size_t)n;
    if (s_out_head >= s_out_tail)
        s_out_head = s_out_tail = 0;
}

void ezspSerialClose(void)
{
    pthread_mutex_lock(&s_mu);
    close_locked();
    pthread_mutex_unlock(&s_mu);
}

int32_t ezspSerialGetPort(void) { return current_port(); }
int ezspSerialPortReady(void) { return 1; }
void ezspDebugFlush(void) { fflush(stdout); }

int ezspSerialPortRegisterCallback(void (*cb)(bool, int32_t, int32_t))
{
    if (s_port_cb)
        return 0;
    s_port_cb = cb;
    return 1;
}

void ezspSerialFlagResync(void)
{
    unsigned dropped = 0;
    bool found = false;
    while (s_stage_rd < s_stage_end) {
        uint8_t b = s_stage[s_stage_rd++];
        dropped++;
        PR_DEBUG("0x%02x ", b);
        if (b == 0x7E || b == 0xFF) {
            found = true;
            break;
        }
    }
    if (found)
        PR_DEBUG("\nASH_FLAG KORA check.\n");
    PR_DEBUG("ASH_FLAG KORA check, abnormal_data_num:%u.\n", dropped);
}

bool ezsp_io_rx_ready(void)
{
    if (s_stage_rd < s_stage_end)
        return true;
    pthread_mutex_lock(&s_mu);
    bool ready = s_ring && ring_used() > 0;
    pthread_mutex_unlock(&s_mu);
    return ready;
}

bool ezsp_io_link_busy(void) { return slabs_host_get_ncp_busy() != 0; }
size_t ezsp_io_tx_pending(void) { return s_out_tail - s_out_head; }
uint8_t ezsp_io_ash_error(void) { return s_ash_error; }
bool ezsp_io_line_lost(void) { return s_line_lost; }

namespace {

int ops_write(void *, const uint8_t *data, size_t len)
{
    if (current_port() < 0)
        return -1;
    for (size_t i = 0; i < len; i++) {
        while (ezspSerialWriteAvailable() != EZSP_SUCCESS) {
            if (current_port() < 0)
                return -1;
        }
        ezspSerialWriteByte(data[i]);
    }
    // The whole frame goes out now: a tail left buffered would wait for the next frame.
    ezspSerialWriteFlush();
    while (ezsp_io_tx_pending() && current_port() >= 0) {
        pal_system_sleep(1);
        ezspSerialWriteFlush();
    }
    return (int)len;
}

int ops_read(void *, uint8_t *buf, size_t cap)
{
    size_t n = 0;
    while (n < cap && ezspSerialReadByte(&buf[n]) == EZSP_SUCCESS)
        n++;
    return (int)n;
}

int ops_wait(void *, int timeout_ms)
{
    if (s_stage_rd < s_stage_end)
        return 1;
    if (timeout_ms <= 0) {
        // A look, not a wait: a timed wait whose end has passed still sleeps once in the kernel.
        pthread_mutex_lock(&s_mu);
        bool ready = s_ring && ring_used() > 0;
        bool lost = s_line_lost;
        pthread_mutex_unlock(&s_mu);
        return ready ? 1 : (lost ? -1 : 0);
    }
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&s_mu);
    while (ring_used() == 0 && s_ring && !s_line_lost) {
        if (pthread_cond_timedwait(&s_cv, &s_mu, &until) != 0)
            break;
    }
    bool ready = s_ring && ring_used() > 0;
    pthread_mutex_unlock(&s_mu);
    if (!ready && s_line_lost)
        return -1;
    return ready ? 1 : 0;
}

} // namespace

void ezsp_io_serial_ops(ash_serial_ops *ops)
{
    ops->write = ops_write;
    ops->read = ops_read;
    ops->wait = ops_wait;
    ops->ctx = nullptr;
}

int kora_ezspSetupSerialPort(const char *dev, uint32_t speed, int rtscts, int flow)
{
    PR_DEBUG("check zigbee pkl serialFd 0x%08x", (unsigned)s_probe.port);
    if (s_probe.port >= 0) {
        int rc = pkl_uart_deinit((pkl_uart_port)s_probe.port);
        if (rc != 0)
            PR_ERR("Failed to pkl_uart_deinit port 0x%08x, error code:%d", (unsigned)s_probe.port, rc);
        s_probe.port = -1;
    }
    int32_t id = ezsp_io_port_of(dev);
    if (id < 0)
        return open_direct(dev, speed, 1, rtscts == 1, flow == 1);
    PR_DEBUG("kora_ezspSetupSerialPort flowControl:%d, rtsCts:%d ", flow, rtscts);
    pkl_uart_cfg c = {speed, 0, 8, 1, 0};
    c.flowctrl = (rtscts == 1 && flow == 1) ? 1 : (flow == 1 ? 2 : 0);
    PR_DEBUG("SetupSerialPort pkl_uart_port type=%d, port=%d", id >> 16, id & 0xFFFF);
    PR_DEBUG("pkl_uart_cfg parameters: baudrate=%d, parity=%d, databits=%d, stopbits=%d, flowctrl=%d",
             (int)c.baudrate, (int)c.parity, (int)c.databits, (int)c.stopbits, (int)c.flowctrl);
    if (pkl_uart_init((pkl_uart_port)id, &c) != 0) {
        PR_ERR("pkl_uart_init fail.");
        return -1;
    }
    PR_DEBUG("pkl_uart_port init success, port:0x%08x", (unsigned)id);
    s_probe.port = id;
    return 0;
}

int ezsp_io_probe_speed(const char *dev, uint32_t *speed)
{
    static const struct {
        uint32_t speed;
        int flow;
    } k_table[] = {{115200, 1}, {57600, 0}};
    int result = -1;
    for (const auto &e : k_table) {
        if (kora_ezspSetupSerialPort(dev, e.speed, e.flow, e.flow) != 0) {
            PR_ERR("SetupSerialPort init error.");
            break;
        }
        s_probe.ack = s_probe.frm = 0;
        if (!probe_rst()) {
            PR_NOTICE(" kora_z3_check_and_get_uart_speed match cfg fail, parm[speed:%d flowctr:%d] try next",
                      (int)e.speed, e.flow);
            continue;
        }
        PR_NOTICE(" kora_z3_check_and_get_uart_speed match uart cfg success, parm[speed:%d flowctr:%d]",
                  (int)e.speed, e.flow);
        PR_NOTICE("check zigbee ncp have reset. if we not set ncp version, ncp can not soft reset next time.");
        if (!probe_version()) {
            PR_ERR("Ncp set version error");
            break;
        }
        PR_NOTICE("check zigbee Ncp set version success");
        *speed = e.speed;
        result = 0;
        break;
    }
    probe_close();
    return result;
}

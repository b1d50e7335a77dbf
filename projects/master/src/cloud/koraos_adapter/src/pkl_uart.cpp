// Serial lines over termios. The device paths are product paths and go through the root folder.
#include "pkl_uart.h"
#include "pkl_root.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Both bounds size s_fd, and id_ok tests against them before slot indexes it, so the table and the
// check change together.
constexpr uint32_t k_types = 4;
constexpr uint32_t k_numbers = 32;

// One descriptor per (type, number): 0 before first use, -1 after a close.
int s_fd[k_types][k_numbers];

struct baud_map {
    uint32_t rate;
    speed_t speed;
};

// The termios B constants are codes, not rates, so a numeric rate has to be looked up.
const baud_map k_bauds[] = {
    {50, B50},         {75, B75},           {110, B110},         {134, B134},
    {150, B150},       {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},     {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},     {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

speed_t speed_of(uint32_t rate)
{
    for (const baud_map &b : k_bauds)
        if (b.rate == rate)
            return b.speed;
    return B9600;
}

void say(const char *fmt, unsigned v)
{
    printf(fmt, v);
    fflush(stdout);
}

// Splits the id into its halves: 0x10003 is type 1, number 3, while 0x10020 is number 32 and is
// refused. slot has no bounds check of its own, so this must pass first.
bool id_ok(pkl_uart_port port)
{
    uint32_t type = port >> 16, num = port & 0xFFFF;
    if (type >= k_types) {
        say("invalid uart type %d\n", type);
        return false;
    }
    if (num >= k_numbers) {
        say("invalid uart number %d\n", num);
        return false;
    }
    return true;
}

int *slot(pkl_uart_port port)
{
    return &s_fd[port >> 16][port & 0xFFFF];
}

// The descriptor of an open port, or -1.
int open_fd(pkl_uart_port port)
{
    if (!id_ok(port))
        return -1;
    // Static storage starts at zero, so 0 and -1 both read as not open, and callers only test for
    // a negative result.
    int fd = *slot(port);
    return fd == 0 || fd == -1 ? -1 : fd;
}

} // namespace

void pkl_uart_apply_cfg(struct termios *tio_p, const pkl_uart_cfg *cfg)
{
    struct termios &tio = *tio_p;
    // IXON is cleared here with the other input processing; the flow control step further down may
    // set it again, so it has to come later.
    tio.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~(tcflag_t)OPOST;
    tio.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);

    speed_t speed = speed_of(cfg->baudrate);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);

    // The size is a multi-bit field and must be emptied first: on Linux, or-ing CS6 into a
    // leftover CS7 would give CS8.
    tio.c_cflag &= ~(tcflag_t)CSIZE;
    switch (cfg->databits) {
    case 5: tio.c_cflag |= CS5; break;
    case 6: tio.c_cflag |= CS6; break;
    case 7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
    }
    // Even parity also clears PARODD, since a line left at odd would otherwise stay odd.
    if (cfg->parity == 1)
        tio.c_cflag |= PARENB | PARODD;
    else if (cfg->parity == 2)
        tio.c_cflag = (tio.c_cflag | PARENB) & ~(tcflag_t)PARODD;
    else
        tio.c_cflag &= ~(tcflag_t)(PARENB | PARODD);
    if (cfg->stopbits == 3)
        tio.c_cflag |= CSTOPB;
    else
        tio.c_cflag &= ~(tcflag_t)CSTOPB;

    // Each branch settles both the hardware and the software bits, so nothing lingers from the
    // line's earlier configuration.
    if (cfg->flowctrl == 1) {
        tio.c_cflag |= CRTSCTS;
        tio.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    } else if (cfg->flowctrl == 2) {
        tio.c_cflag &= ~(tcflag_t)CRTSCTS;
        tio.c_iflag = (tio.c_iflag & ~(tcflag_t)IXANY) | IXON | IXOFF;
    } else {
        tio.c_cflag &= ~(tcflag_t)CRTSCTS;
        tio.c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY);
    }

    tio.c_cflag |= CREAD | CLOCAL | HUPCL;
    // With VMIN at 0 an empty line could read as 0 bytes; at 1 the non-blocking read fails with
    // EAGAIN instead.
    tio.c_cc[VMIN] = 1;
}

// The slot changes only after the new descriptor is open and configured, so a failed call leaves
// the previous one in place.
int pkl_uart_init(pkl_uart_port port, const pkl_uart_cfg *cfg)
{
    if (!id_ok(port) || !cfg)
        return PKL_UART_ERR_PARAM;
    uint32_t type = port >> 16, num = port & 0xFFFF;
    char logical[32];
    if (type == PKL_UART_TYPE_TTYS) {
        snprintf(logical, sizeof(logical), "/dev/ttyS%u", num);
    } else if (type == PKL_UART_TYPE_TTYUSB) {
        snprintf(logical, sizeof(logical), "/dev/ttyUSB%u", num);
    } else {
        say("Invalid uart type %d\n", type);
        return PKL_UART_ERR_PARAM;
    }
    std::string path = pkl_path_s(logical);

    // O_NONBLOCK keeps open from waiting for a carrier, as CLOCAL is not set yet, and stays on for
    // later reads and writes. O_NOCTTY keeps the line from becoming the controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s\n", path.c_str());
        fflush(stdout);
        return PKL_UART_ERR_OPEN;
    }

    struct termios tio;
    int rc = tcgetattr(fd, &tio);
    if (rc == 0) {
        pkl_uart_apply_cfg(&tio, cfg);
        rc = tcsetattr(fd, TCSANOW, &tio);
    }
    if (rc != 0) {
        close(fd);
        printf("Failed to config uart: %s\n", path.c_str());
        fflush(stdout);
        return PKL_UART_ERR_PORT;
    }

    int *s = slot(port);
    if (*s != 0 && *s != -1)
        close(*s); // opened again: the previous descriptor is not leaked
    *s = fd;
    return 0;
}

int pkl_uart_deinit(pkl_uart_port port)
{
    int fd = open_fd(port);
    // Closing a port that is not open counts as success, so a second call does nothing.
    if (fd < 0)
        return 0;
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        tio.c_cflag &= ~(tcflag_t)CRTSCTS;
        tcsetattr(fd, TCSANOW, &tio);
    }
    close(fd);
    *slot(port) = -1;
    return 0;
}

int pkl_uart_write(pkl_uart_port port, const uint8_t *data, uint32_t len)
{
    int fd = open_fd(port);
    if (fd < 0)
        return PKL_UART_ERR_PORT;
    if (!data && len)
        return PKL_UART_ERR_PARAM;
    // The line may take fewer than len bytes; the count is returned and sending the rest is up to
    // the caller.
    ssize_t n = write(fd, data, len);
    if (n < 0) {
        // errno stays the write's for the caller (a full line, or one that is gone).
        int e = errno;
        if (e != EAGAIN && e != EINTR)
            say("uart send failed, port=0x%X\n", port);
        errno = e;
        return PKL_UART_ERR_WRITE;
    }
    fsync(fd);
    return (int)n;
}

int pkl_uart_read(pkl_uart_port port, uint8_t *buf, uint32_t size)
{
    int fd = open_fd(port);
    if (fd < 0)
        return PKL_UART_ERR_PORT;
    if (!buf && size)
        return PKL_UART_ERR_PARAM;
    ssize_t n = read(fd, buf, size);
    return n < 0 ? PKL_UART_ERR_READ : (int)n;
}

int pkl_uart_wait_for_data(pkl_uart_port port, int timeout_ms)
{
    int fd = open_fd(port);
    if (fd < 0)
        return PKL_UART_ERR_PORT;
    struct pollfd p = {fd, POLLIN, 0};
    int rc;
    // A signal interrupts poll with EINTR; the wait starts over instead of being reported as a
    // timeout.
    do {
        rc = poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0)
        return PKL_UART_ERR_TIMEOUT;
    // poll can also return for a hang-up or an error alone; without readable data that gives -1,
    // the value of PKL_UART_ERR_PORT.
    return (p.revents & POLLIN) ? 0 : -1;
}

// The slot still owns the descriptor: callers must not close it, and it goes stale after a deinit
// or another init of the port.
int pkl_uart_get_fd(pkl_uart_port port) { return open_fd(port); }

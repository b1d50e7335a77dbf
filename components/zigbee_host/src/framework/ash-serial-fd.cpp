#include "ash-serial-fd.h"

#include "af-loop-wake.h"
#include "pal_log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

int fd_write(void *ctx, const uint8_t *data, size_t len)
{
    int fd = ((ash_serial_fd *)ctx)->fd;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return -1;
        }
    }
    return (int)done;
}

int fd_read(void *ctx, uint8_t *buf, size_t cap)
{
    ssize_t n = read(((ash_serial_fd *)ctx)->fd, buf, cap);
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    return (int)n;
}

int fd_wait(void *ctx, int timeout_ms)
{
    struct pollfd p = {((ash_serial_fd *)ctx)->fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r > 0 && (p.revents & POLLIN) ? 1 : 0;
}

speed_t speed_of(unsigned baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 230400: return B230400;
    default: return B115200;
    }
}

} // namespace

int ash_serial_fd_open(ash_serial_fd *s, const char *path, unsigned baud, bool rtscts, ash_serial_ops *ops)
{
    s->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        PR_ERR("ash: cannot open %s: %d", path, errno);
        return -1;
    }
    struct termios t;
    if (tcgetattr(s->fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetispeed(&t, speed_of(baud));
        cfsetospeed(&t, speed_of(baud));
        t.c_cflag |= CLOCAL | CREAD;
        if (rtscts)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~CRTSCTS;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(s->fd, TCSANOW, &t);
        tcflush(s->fd, TCIOFLUSH);
    }
    ops->write = fd_write;
    ops->read = fd_read;
    ops->wait = fd_wait;
    ops->ctx = s;
    af_loop_set_line_fd(s->fd); // the host loop's wait watches the line
    return 0;
}

void ash_serial_fd_close(ash_serial_fd *s)
{
    if (s->fd >= 0 && af_loop_line_fd() == s->fd)
        af_loop_set_line_fd(-1);
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

#include "af-loop-wake.h"

#include <atomic>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

int wake_fd()
{
    static const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

std::atomic<int> s_line_fd{-1};

} // namespace

void af_loop_wake(void)
{
    int fd = wake_fd();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof(one)) < 0) {
        // EAGAIN only: the counter is already signalled.
    }
}

int af_loop_wake_fd(void) { return wake_fd(); }

void af_loop_wake_clear(void)
{
    int fd = wake_fd();
    uint64_t n;
    if (fd >= 0 && read(fd, &n, sizeof(n)) < 0) {
        // EAGAIN: nothing was signalled.
    }
}

void af_loop_set_line_fd(int fd)
{
    s_line_fd = fd;
    af_loop_wake(); // a wait on the old descriptor looks again
}

int af_loop_line_fd(void) { return s_line_fd.load(); }

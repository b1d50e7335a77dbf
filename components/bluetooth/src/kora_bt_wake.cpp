// Wake-up of a Bluetooth loop thread: an eventfd counter polled beside the loop's own descriptor.
#include "kora_bt_wake.h"

#include <atomic>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<uint32_t> s_turn_ms{0};

} // namespace

void kora_bt_wake_turn_set(uint32_t ms)
{
    s_turn_ms = ms;
}

KORA_BT_WAKE_S kora_bt_wake_make(void)
{
    return KORA_BT_WAKE_S{eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
}

void kora_bt_wake_signal(const KORA_BT_WAKE_S *w)
{
    uint64_t one = 1;
    if (w && w->fd >= 0 && write(w->fd, &one, sizeof(one)) < 0) {
        // EAGAIN only: the counter is signalled already.
    }
}

int kora_bt_wake_wait(const KORA_BT_WAKE_S *w, int fd, uint32_t timeout_ms)
{
    struct pollfd p[2];
    int n = 0, wake_at = -1, fd_at = -1;
    bool have_wake = w && w->fd >= 0;
    if (have_wake) {
        wake_at = n;
        p[n++] = {w->fd, POLLIN, 0};
    }
    if (fd >= 0) {
        fd_at = n;
        p[n++] = {fd, POLLIN, 0};
    }
    uint32_t t = timeout_ms, turn = s_turn_ms.load();
    if (turn && t > turn)
        t = turn;
    if (!have_wake && t > KORA_BT_WAKE_FALLBACK_MS)
        t = KORA_BT_WAKE_FALLBACK_MS; // nothing would end the wait early: the loop's former pass
    int ms = t == KORA_BT_WAIT_FOREVER ? -1 : (t > 0x7FFFFFFFu ? 0x7FFFFFFF : (int)t);
    int rc = poll(p, (nfds_t)n, ms);
    if (rc < 0) {
        if (errno != EINTR) {
            // Never a busy loop on a broken descriptor.
            struct timespec ts = {0, (long)KORA_BT_WAKE_FALLBACK_MS * 1000000L};
            nanosleep(&ts, nullptr);
        }
        return 0;
    }
    int out = 0;
    if (wake_at >= 0 && (p[wake_at].revents & POLLIN)) {
        uint64_t v;
        if (read(w->fd, &v, sizeof(v)) < 0) {
            // EAGAIN: another waiter took it.
        }
        out |= KORA_BT_WOKEN;
    }
    if (fd_at >= 0 && p[fd_at].revents)
        out |= KORA_BT_FD_READY;
    return out;
}

// Loop waits: an event counter (eventfd) polled beside the loop's own descriptors, with the
// time-out measured on the gateway's clock.
#include "pal_wake.h"

#include "pal_system.h"
#include "uni_time.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>

struct pal_wake {
    int fd;
    struct pal_wake *next; // every event, for pal_wake_all
};

namespace {

// While a test drives the clock, a wait looks at it this often (real milliseconds).
constexpr uint32_t DRIVEN_SLICE_MS = 5;
constexpr int FDS_MAX = 8;

std::mutex s_all_mu;
PAL_WAKE_S *s_all = nullptr;

void drain(int fd)
{
    uint64_t n;
    if (read(fd, &n, sizeof(n)) < 0) {
        // EAGAIN: nothing was signalled.
    }
}

} // namespace

int pal_wake_create(PAL_WAKE_S **out)
{
    if (!out)
        return -2;
    PAL_WAKE_S *w = (PAL_WAKE_S *)pal_malloc(sizeof(*w));
    if (!w)
        return -3;
    w->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->fd < 0) {
        pal_free(w);
        return -1;
    }
    std::lock_guard<std::mutex> g(s_all_mu);
    w->next = s_all;
    s_all = w;
    *out = w;
    return 0;
}

PAL_WAKE_S *pal_wake_make(void)
{
    PAL_WAKE_S *w = nullptr;
    return pal_wake_create(&w) == 0 ? w : nullptr;
}

void pal_wake_release(PAL_WAKE_S *w)
{
    if (!w)
        return;
    {
        std::lock_guard<std::mutex> g(s_all_mu);
        for (PAL_WAKE_S **p = &s_all; *p; p = &(*p)->next)
            if (*p == w) {
                *p = w->next;
                break;
            }
    }
    close(w->fd);
    pal_free(w);
}

void pal_wake_signal(PAL_WAKE_S *w)
{
    if (!w)
        return;
    uint64_t one = 1;
    if (write(w->fd, &one, sizeof(one)) < 0) {
        // EAGAIN only: the counter is already signalled.
    }
}

void pal_wake_all(void)
{
    std::lock_guard<std::mutex> g(s_all_mu);
    for (PAL_WAKE_S *w = s_all; w; w = w->next)
        pal_wake_signal(w);
}

namespace {

// Milliseconds from now to due_ms (0 when due), below PAL_WAKE_FOREVER.
uint32_t ms_between(uint64_t now, uint64_t due_ms)
{
    if (due_ms <= now)
        return 0;
    uint64_t left = due_ms - now;
    return left >= PAL_WAKE_FOREVER ? PAL_WAKE_FOREVER - 1 : (uint32_t)left;
}

} // namespace

uint32_t pal_wake_ms_until(uint64_t due_ms) { return ms_between(uni_time_get_uptime_ms(), due_ms); }

namespace {

// The time-out counts from start, a reading of the clock the caller took: a clock that a test moves
// on between that reading and this wait shortens the wait, never lengthens it.
// slices: while the clock is driven, the most real-time slices the wait may take (-1: no limit).
int wait_on(PAL_WAKE_S *w, uint64_t start, uint32_t timeout_ms, const int *fds, int n, int slices)
{
    struct pollfd p[FDS_MAX + 1];
    int np = 0;
    if (w)
        p[np++] = {w->fd, POLLIN, 0};
    for (int i = 0; fds && i < n && np <= FDS_MAX; i++)
        if (fds[i] >= 0)
            p[np++] = {fds[i], POLLIN, 0};
    for (bool first = true;; first = false) {
        int t = -1;
        bool driven = uni_time_clock_driven();
        if (timeout_ms != PAL_WAKE_FOREVER) {
            uint64_t spent = uni_time_get_uptime_ms() - start;
            if (spent >= timeout_ms && !first)
                return 0;
            uint64_t left = spent >= timeout_ms ? 0 : timeout_ms - spent;
            if (driven && left > DRIVEN_SLICE_MS)
                left = DRIVEN_SLICE_MS;
            t = (int)left;
        }
        if (driven && slices >= 0) {
            if (slices-- == 0)
                return 0;
            if (t < 0)
                t = DRIVEN_SLICE_MS;
        }
        int rc = 0;
        if (np)
            rc = poll(p, (nfds_t)np, t);
        else if (t)
            pal_system_sleep((uint32_t)(t < 0 ? DRIVEN_SLICE_MS : t));
        if (rc > 0) {
            int out = 0;
            for (int i = 0; i < np; i++) {
                if (!p[i].revents)
                    continue;
                if (w && i == 0) {
                    drain(w->fd);
                    out |= PAL_WAKE_SIGNALLED;
                } else {
                    out |= PAL_WAKE_FD_READY;
                }
            }
            return out;
        }
        if (rc < 0 && errno != EINTR)
            pal_system_sleep(DRIVEN_SLICE_MS); // never a busy loop on a broken descriptor
    }
}

} // namespace

int pal_wake_wait(PAL_WAKE_S *w, uint32_t timeout_ms, const int *fds, int n)
{
    uint64_t start = uni_time_get_uptime_ms();
    if (w)
        return wait_on(w, start, timeout_ms, fds, n, -1);
    // Without an event nothing ends the wait early: at most the fallback, in real time also while
    // a test drives the clock (what the loop looks at then, its stop, is no timer on that clock).
    if (timeout_ms > PAL_WAKE_FALLBACK_MS)
        timeout_ms = PAL_WAKE_FALLBACK_MS;
    return wait_on(nullptr, start, timeout_ms, fds, n, PAL_WAKE_FALLBACK_MS / DRIVEN_SLICE_MS);
}

int pal_wake_wait_paced(PAL_WAKE_S *w, uint64_t not_before_ms, uint32_t timeout_ms, int (*stop)(void))
{
    // Each wait is measured from the clock reading its length came from, so that the due time
    // holds even when a test moves the clock on in between.
    auto wait_from = [w](uint64_t now, uint32_t ms) {
        return w ? wait_on(w, now, ms, nullptr, 0, -1) : pal_wake_wait(nullptr, ms, nullptr, 0);
    };
    uint64_t now = uni_time_get_uptime_ms();
    uint32_t pace = ms_between(now, not_before_ms);
    int r = wait_from(now, timeout_ms < pace ? pace : timeout_ms);
    // Signals inside the pace need no second look: the loop's next pass comes after it anyway.
    while ((now = uni_time_get_uptime_ms()) < not_before_ms && !(stop && stop()))
        wait_from(now, ms_between(now, not_before_ms));
    return r;
}

void pal_wake_sleep_ms(PAL_WAKE_S *w, uint32_t ms, int (*stop)(void))
{
    if (ms == 0)
        return;
    if (!w) {
        pal_clock_sleep_ms(ms);
        return;
    }
    pal_wake_wait_paced(w, uni_time_get_uptime_ms() + ms, 0, stop);
}

void pal_clock_sleep_ms(uint32_t ms)
{
    if (!uni_time_clock_driven()) {
        pal_system_sleep(ms);
        return;
    }
    wait_on(nullptr, uni_time_get_uptime_ms(), ms, nullptr, 0, -1);
}

namespace {
thread_local bool t_hold_fold = false;
thread_local uint64_t t_hold_until = 0; // the gateway clock's ms at which the thread's debt ends
} // namespace

void pal_hold_fold(bool on) { t_hold_fold = on; }

bool pal_hold_folding(void) { return t_hold_fold; }

void pal_hold_owe(uint32_t ms)
{
    uint64_t until = uni_time_get_uptime_ms() + ms;
    if (until > t_hold_until)
        t_hold_until = until;
}

uint32_t pal_hold_take(void)
{
    if (!t_hold_until)
        return 0;
    uint32_t left = pal_wake_ms_until(t_hold_until);
    t_hold_until = 0;
    return left;
}

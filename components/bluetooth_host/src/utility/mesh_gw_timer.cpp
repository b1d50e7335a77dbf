// Timer module of the mesh gateway core. The thread scans the 20 slots under the timer lock, runs
// each due timer's callback with the lock held, then sleeps until the earliest due time or until a
// start wakes it. The wake-up is remembered under the wait mutex, so a start between the scan and
// the wait is never lost.
#include "utility/mesh_gw_timer.h"

#include "ble_host_core_calls.h"
#include "utility/mesh_gw_util.h"
#include "uni_time.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>

namespace {

struct timer_slot {
    mesh_gw_timer_cb cb;
    uint32_t interval;
    uint64_t start;
    uint8_t periodic;
    uint8_t registered;
    uint8_t running;
};

struct timer_evt_q {
    int32_t e[MESH_GW_TIMER_MAX];
    uint8_t in;
    uint8_t out;
    uint8_t count;
};

timer_slot s_slot[MESH_GW_TIMER_MAX];
timer_evt_q s_evt;
uint16_t s_lock = MESH_GW_MUTEX_NONE;
std::atomic<uint8_t> s_inited{0};

pthread_t s_thread;
pthread_cond_t s_cond;
pthread_mutex_t s_wait_mu = PTHREAD_MUTEX_INITIALIZER;
bool s_wake = false;
bool s_quit = false;
// Scan requests and the last request a finished scan served (test access waits on them).
uint64_t s_scan_req = 0;
uint64_t s_scan_done = 0;
pthread_cond_t s_done_cond = PTHREAD_COND_INITIALIZER;

// Milliseconds of the gateway layer's monotonic clock.
int now_ms(uint64_t *ms)
{
    uint32_t sec, msec;
    if (mesh_gw_time_now(&sec, &msec) != 0)
        return 1;
    *ms = (uint64_t)sec * 1000u + msec;
    return 0;
}

void wake_thread()
{
    pthread_mutex_lock(&s_wait_mu);
    s_wake = true;
    s_scan_req++;
    pthread_cond_signal(&s_cond);
    pthread_mutex_unlock(&s_wait_mu);
}

// One scan: fires due timers and gives the wait until the next one (0: none running).
uint32_t scan(void)
{
    uint64_t now;
    uint32_t wait = 0;
    mesh_gw_mutex_lock(s_lock);
    if (now_ms(&now) != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "get time failure!\r\n");
    } else {
        for (uint32_t h = 0; h < MESH_GW_TIMER_MAX; h++) {
            timer_slot &t = s_slot[h];
            if (!t.registered || !t.running)
                continue;
            if (t.start + t.interval <= now) {
                mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer[%lu] fired\r\n", (unsigned long)h);
                if (t.periodic) {
                    uint64_t again;
                    if (now_ms(&again) != 0) {
                        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "get time failure!\r\n");
                        t.running = 0;
                    } else {
                        t.start = again;
                    }
                } else {
                    t.running = 0;
                }
                if (t.cb)
                    t.cb(h);
            } else if (t.start > now + t.interval) {
                mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer[%lu] currentTime becomes earlier than startTime!!\r\n",
                                     (unsigned long)h);
                t.start = now;
            }
        }
    }
    for (uint32_t h = 0; h < MESH_GW_TIMER_MAX; h++) {
        const timer_slot &t = s_slot[h];
        if (!t.registered || !t.running || t.start + t.interval <= now)
            continue;
        uint32_t left = (uint32_t)(t.start + t.interval - now);
        if (wait == 0 || left < wait)
            wait = left;
    }
    mesh_gw_mutex_unlock(s_lock);
    return wait;
}

void *timer_main(void *)
{
    for (;;) {
        pthread_mutex_lock(&s_wait_mu);
        uint64_t req = s_scan_req;
        s_wake = false;
        pthread_mutex_unlock(&s_wait_mu);
        uint32_t wait = scan();
        pthread_mutex_lock(&s_wait_mu);
        s_scan_done = req;
        pthread_cond_broadcast(&s_done_cond);
        if (!s_wake && !s_quit) {
            if (wait == 0) {
                pthread_cond_wait(&s_cond, &s_wait_mu);
            } else {
                struct timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                ts.tv_sec += wait / 1000;
                ts.tv_nsec += (long)(wait % 1000) * 1000000L;
                if (ts.tv_nsec >= 1000000000L) {
                    ts.tv_sec++;
                    ts.tv_nsec -= 1000000000L;
                }
                pthread_cond_timedwait(&s_cond, &s_wait_mu, &ts);
            }
        }
        bool quit = s_quit;
        pthread_mutex_unlock(&s_wait_mu);
        if (quit)
            return nullptr;
    }
}

int check_handle(uint32_t handle)
{
    if (handle >= MESH_GW_TIMER_MAX) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "invalid timer handler!\r\n");
        return 1;
    }
    if (!s_slot[handle].registered) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer[%lu] is not registered!\r\n", (unsigned long)handle);
        return 1;
    }
    return 0;
}

void evt_clear(void)
{
    for (auto &e : s_evt.e)
        e = MESH_GW_TIMER_NONE;
    s_evt.in = s_evt.out = s_evt.count = 0;
}

} // namespace

int mesh_gw_time_now(uint32_t *sec, uint32_t *ms)
{
    if (!sec || !ms)
        return 1;
    uint64_t t = uni_time_get_uptime_ms();
    *sec = (uint32_t)(t / 1000);
    *ms = (uint32_t)(t % 1000);
    return 0;
}

int mesh_gw_timer_init(void)
{
    if (s_inited) {
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer module has been initialized!\r\n");
        return 1;
    }
    if (s_lock == MESH_GW_MUTEX_NONE)
        s_lock = mesh_gw_mutex_create();
    if (s_lock == MESH_GW_MUTEX_NONE) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer mutex init failed!\r\n");
        return 1;
    }
    memset(s_slot, 0, sizeof(s_slot));
    evt_clear();
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "Timer: Failed to init timerCondAttr!\r\n");
        return 1;
    }
    if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) != 0) {
        pthread_condattr_destroy(&attr);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "Timer: Failed to setclock to timerCondAttr!\r\n");
        return 1;
    }
    int rc = pthread_cond_init(&s_cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "Timer: Failed to init timerCond!\r\n");
        return 1;
    }
    s_wake = false;
    s_quit = false;
    s_scan_req = s_scan_done = 0;
    if (pthread_create(&s_thread, nullptr, timer_main, nullptr) != 0) {
        pthread_cond_destroy(&s_cond);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "OS task create failure\r\n");
        return 1;
    }
    pthread_setname_np(s_thread, "mesh_gw_timer");
    s_inited = 1;
    return 0;
}

void mesh_gw_timer_deinit(void)
{
    if (!s_inited)
        return;
    pthread_mutex_lock(&s_wait_mu);
    s_quit = true;
    pthread_cond_signal(&s_cond);
    pthread_mutex_unlock(&s_wait_mu);
    pthread_join(s_thread, nullptr);
    pthread_cond_destroy(&s_cond);
    mesh_gw_mutex_lock(s_lock);
    memset(s_slot, 0, sizeof(s_slot));
    evt_clear();
    mesh_gw_mutex_unlock(s_lock);
    s_lock = MESH_GW_MUTEX_NONE;
    s_inited = 0;
}

void mesh_gw_timer_wake(void)
{
    if (!s_inited)
        return;
    pthread_mutex_lock(&s_wait_mu);
    uint64_t req = ++s_scan_req;
    s_wake = true;
    pthread_cond_signal(&s_cond);
    while (s_scan_done < req && !s_quit)
        pthread_cond_wait(&s_done_cond, &s_wait_mu);
    pthread_mutex_unlock(&s_wait_mu);
}

int mesh_gw_timer_register(uint32_t interval_ms, uint8_t periodic, uint32_t *handle, mesh_gw_timer_cb cb)
{
    if (!handle || !s_inited)
        return 1;
    if (interval_ms > MESH_GW_TIMER_INTERVAL_MAX) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer interval too long!\r\n");
        return 1;
    }
    mesh_gw_mutex_lock(s_lock);
    uint32_t h = 0;
    while (h < MESH_GW_TIMER_MAX && s_slot[h].registered)
        h++;
    if (h == MESH_GW_TIMER_MAX) {
        mesh_gw_mutex_unlock(s_lock);
        *handle = MESH_GW_TIMER_MAX;
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer full!\r\n");
        return 1;
    }
    s_slot[h] = timer_slot{cb, interval_ms, 0, periodic, 1, 0};
    *handle = h;
    mesh_gw_mutex_unlock(s_lock);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer[%lu] register, interval: %d\r\n", (unsigned long)h, (int)interval_ms);
    return 0;
}

// Takes the timer lock for a registered handle; false (lock not held) otherwise.
static bool lock_registered(uint32_t handle)
{
    if (!s_inited)
        return false;
    mesh_gw_mutex_lock(s_lock);
    if (check_handle(handle) != 0) {
        mesh_gw_mutex_unlock(s_lock);
        return false;
    }
    return true;
}

int mesh_gw_timer_start(uint32_t handle)
{
    if (!lock_registered(handle))
        return 1;
    uint64_t now;
    if (now_ms(&now) != 0) {
        mesh_gw_mutex_unlock(s_lock);
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "get time failure!\r\n");
        return 1;
    }
    s_slot[handle].running = 1;
    s_slot[handle].start = now;
    mesh_gw_mutex_unlock(s_lock);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer[%lu] started: %llu\r\n", (unsigned long)handle, (unsigned long long)now);
    wake_thread();
    return 0;
}

int mesh_gw_timer_stop(uint32_t handle)
{
    if (!lock_registered(handle))
        return 1;
    s_slot[handle].running = 0;
    s_slot[handle].start = 0;
    mesh_gw_mutex_unlock(s_lock);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer[%lu] stopped\r\n", (unsigned long)handle);
    return 0;
}

int mesh_gw_timer_deregister(uint32_t handle)
{
    if (handle >= MESH_GW_TIMER_MAX || !s_inited)
        return 1;
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer[%lu] deregister\r\n", (unsigned long)handle);
    mesh_gw_mutex_lock(s_lock);
    s_slot[handle] = timer_slot{};
    for (auto &e : s_evt.e)
        if (e == (int32_t)handle)
            e = MESH_GW_TIMER_NONE;
    mesh_gw_mutex_unlock(s_lock);
    return 0;
}

void mesh_gw_timer_release(int32_t *handle)
{
    if (handle && *handle != MESH_GW_TIMER_NONE) {
        mesh_gw_timer_stop((uint32_t)*handle);
        mesh_gw_timer_deregister((uint32_t)*handle);
        *handle = MESH_GW_TIMER_NONE;
    }
}

void mesh_gw_timer_restart_once(int32_t *handle, uint32_t interval_ms, mesh_gw_timer_cb cb)
{
    if (!handle)
        return;
    if (*handle != MESH_GW_TIMER_NONE) {
        mesh_gw_timer_deregister((uint32_t)*handle);
        *handle = MESH_GW_TIMER_NONE;
    }
    uint32_t h;
    if (mesh_gw_timer_register(interval_ms, 0, &h, cb) != 0) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer registration failure!\r\n");
        return;
    }
    *handle = (int32_t)h;
    mesh_gw_timer_start(h);
}

void mesh_gw_timer_fired(uint32_t handle)
{
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "timer %u fired!\r\n", handle);
    if (mesh_gw_timer_evt_put((int32_t)handle))
        cmd_host_wake(); // the host task takes the fired timers at its next pass
}

int mesh_gw_timer_evt_put(int32_t handle)
{
    if (s_evt.count >= MESH_GW_TIMER_MAX) {
        mesh_gw_debug_printf(MESH_GW_LOG_ERR, "timer evt Q full\r\n");
        return 0;
    }
    s_evt.e[s_evt.in] = handle;
    s_evt.in = (uint8_t)((s_evt.in + 1) % MESH_GW_TIMER_MAX);
    s_evt.count++;
    return 1;
}

int32_t mesh_gw_timer_evt_take(void)
{
    if (!s_inited)
        return MESH_GW_TIMER_NONE;
    mesh_gw_mutex_lock(s_lock);
    int32_t h = MESH_GW_TIMER_NONE;
    if (s_evt.count) {
        h = s_evt.e[s_evt.out];
        s_evt.e[s_evt.out] = MESH_GW_TIMER_NONE;
        s_evt.out = (uint8_t)((s_evt.out + 1) % MESH_GW_TIMER_MAX);
        s_evt.count--;
    }
    mesh_gw_mutex_unlock(s_lock);
    return h;
}

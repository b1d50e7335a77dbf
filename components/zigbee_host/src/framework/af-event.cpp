/*
 * Keeps timed events in controls owned by the callers: arming one stamps a status and an absolute
 * due time into it. Up to eight registered tables name the controls and their handlers, and one
 * mutex guards both the table slots and the control fields. The delay setters wake the loop after
 * unlocking, so a wait computed before the change is looked at again. af_event_next_ms tells how
 * long nothing is due, and af_run_events then runs what is.
 */
#include "af-event.h"

#include "af-loop-wake.h"
#include "ash-host.h"

#include <pthread.h>

namespace {
uint64_t (*s_event_clock)(void);
} // namespace

uint64_t af_event_now_ms(void) { return s_event_clock ? s_event_clock() : ash_now_ms(); }
void af_event_set_clock(uint64_t (*clock)(void)) { s_event_clock = clock; }

namespace {

pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
const EmberEventData *s_tasks[AF_EVENT_TASKS];

} // namespace

void emberEventControlSetInactive(EmberEventControl *c)
{
    pthread_mutex_lock(&s_mu);
    c->status = EMBER_EVENT_INACTIVE;
    pthread_mutex_unlock(&s_mu);
}

void emberEventControlSetActive(EmberEventControl *c)
{
    pthread_mutex_lock(&s_mu);
    c->status = EMBER_EVENT_ZERO_DELAY;
    c->due_ms = af_event_now_ms();
    pthread_mutex_unlock(&s_mu);
    af_loop_wake(); // armed from another thread: the loop looks at its due time again
}

void emberEventControlSetDelayMS(EmberEventControl *c, uint32_t delay_ms)
{
    pthread_mutex_lock(&s_mu);
    c->status = delay_ms ? EMBER_EVENT_MS_TIME : EMBER_EVENT_ZERO_DELAY;
    // Arming an armed event replaces its due time: at 1000 with a delay of 500 it becomes 1500.
    c->due_ms = af_event_now_ms() + delay_ms;
    pthread_mutex_unlock(&s_mu);
    af_loop_wake();
}

bool emberEventControlGetActive(const EmberEventControl *c)
{
    pthread_mutex_lock(&s_mu);
    bool active = c->status != EMBER_EVENT_INACTIVE;
    pthread_mutex_unlock(&s_mu);
    return active;
}

int emberTaskInit(const EmberEventData *events)
{
    pthread_mutex_lock(&s_mu);
    int id = -1;
    for (int i = 0; i < AF_EVENT_TASKS && id < 0; i++) {
        if (!s_tasks[i]) {
            s_tasks[i] = events;
            id = i;
        }
    }
    pthread_mutex_unlock(&s_mu);
    return id;
}

void af_event_reset(void)
{
    pthread_mutex_lock(&s_mu);
    for (int i = 0; i < AF_EVENT_TASKS; i++)
        s_tasks[i] = nullptr;
    pthread_mutex_unlock(&s_mu);
}

int af_run_events(void)
{
    int ran = 0;
    // Read once for the whole pass, so a delay armed by a handler ends in a later pass.
    uint64_t now = af_event_now_ms();
    for (int t = 0; t < AF_EVENT_TASKS; t++) {
        pthread_mutex_lock(&s_mu);
        const EmberEventData *table = s_tasks[t];
        pthread_mutex_unlock(&s_mu);
        for (const EmberEventData *e = table; e && e->control; e++) {
            pthread_mutex_lock(&s_mu);
            bool due = e->control->status != EMBER_EVENT_INACTIVE && e->control->due_ms <= now;
            if (due)
                e->control->status = EMBER_EVENT_INACTIVE; // disarmed before it runs: it may re-arm
            pthread_mutex_unlock(&s_mu);
            if (due && e->handler) {
                // Called with the mutex released, because a handler that arms an event takes the
                // same mutex and would block on itself.
                e->handler();
                ran++;
            }
        }
    }
    return ran;
}

uint32_t af_event_next_ms(void)
{
    uint64_t now = af_event_now_ms();
    uint64_t next = UINT64_MAX;
    pthread_mutex_lock(&s_mu);
    for (int t = 0; t < AF_EVENT_TASKS; t++)
        for (const EmberEventData *e = s_tasks[t]; e && e->control; e++)
            if (e->control->status != EMBER_EVENT_INACTIVE && e->control->due_ms < next)
                next = e->control->due_ms;
    pthread_mutex_unlock(&s_mu);
    if (next == UINT64_MAX)
        return AF_EVENT_NONE;
    if (next <= now)
        return 0;
    // Capped below AF_EVENT_NONE, so a very distant event is not mistaken for none.
    return next - now >= AF_EVENT_NONE ? AF_EVENT_NONE - 1 : (uint32_t)(next - now);
}

// Software timers of the gateway layer.
//
// One service thread, "sys_timer", runs every software timer: it sleeps on a wake semaphore until
// the earliest due time (monotonic milliseconds since start), then runs each due timer, one after
// the other, outside the timer mutex. A timer is disarmed (TIMER_ONCE) or re-armed from the moment
// it was found due (cyclic) before its callback runs, so a callback may restart, stop or delete
// its own timer. Users that do real work wrap their timer so that the callback only posts.
//
// pal_sw_timer_delete called from another thread while the timer's callback runs waits until that
// callback has returned, so a deleted timer's argument is never used by a firing in flight.
#pragma once

#include <stdint.h>

typedef void *TIMER_ID;
typedef void (*P_TIMER_FUNC)(TIMER_ID timer_id, void *arg);

#define TIMER_ONCE 0
#define TIMER_CYCLE 1

// Thread parameters of "sys_timer".
#define SYS_TIMER_THREAD_NAME "sys_timer"
#define SYS_TIMER_STACK_SIZE 4096
#define SYS_TIMER_PRIORITY 5

int pal_sw_timer_init(void);
int pal_sw_timer_create(P_TIMER_FUNC func, void *arg, TIMER_ID *timer_id);
// As pal_sw_timer_create for a wrapper (delayed work, timer messages): record begins with the
// timer's id and then the wrapped callback, which the dump shows in place of func.
int pal_sw_timer_create_wrapper(P_TIMER_FUNC func, void *record, TIMER_ID *timer_id);
#define sys_add_timer pal_sw_timer_create
int sys_start_timer(TIMER_ID timer_id, uint32_t period_ms, uint32_t type);
int pal_sw_timer_stop(TIMER_ID timer_id);
int pal_sw_timer_delete(TIMER_ID timer_id);
int pal_sw_timer_is_running(TIMER_ID timer_id);
// Milliseconds until an armed timer is due (0 when due); for a stopped timer the stored period is
// returned as the result and remain_ms is left unwritten.
int pal_sw_timer_get_remain(TIMER_ID timer_id, uint32_t *remain_ms);
int pal_sw_timer_trigger(TIMER_ID timer_id);
int pal_sw_timer_get_num(void);
void pal_sw_timer_dump(void);

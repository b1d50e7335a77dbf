// Timer module of the mesh gateway core: 20 software timers run by a thread of their own on the
// gateway layer's monotonic clock, and a queue of fired-timer events for the core's step machines.
// Results: 0 for success, 1 for failure.
#pragma once

#include <stdint.h>

#define MESH_GW_TIMER_MAX 20
#define MESH_GW_TIMER_NONE (-1)
#define MESH_GW_TIMER_INTERVAL_MAX 360000000u // 100 hours

// Runs on the timer thread with the timer lock held: it must not call the timer operations.
typedef void (*mesh_gw_timer_cb)(uint32_t handle);

int mesh_gw_timer_init(void);
int mesh_gw_timer_register(uint32_t interval_ms, uint8_t periodic, uint32_t *handle, mesh_gw_timer_cb cb);
int mesh_gw_timer_start(uint32_t handle);
int mesh_gw_timer_stop(uint32_t handle);
int mesh_gw_timer_deregister(uint32_t handle);
// Stops and frees the timer in *handle (-1: none) and sets it to -1.
void mesh_gw_timer_release(int32_t *handle);
// Replaces the timer in *handle (-1: none) by a started one-shot timer.
void mesh_gw_timer_restart_once(int32_t *handle, uint32_t interval_ms, mesh_gw_timer_cb cb);
// The callback of the core's step machines: queues the fired handle.
void mesh_gw_timer_fired(uint32_t handle);

// Fired-timer events (20). Put runs in timer callbacks (timer lock held); take locks it.
int mesh_gw_timer_evt_put(int32_t handle);
int32_t mesh_gw_timer_evt_take(void);

// Monotonic time of the gateway layer: 0, or 1 when it cannot be read.
int mesh_gw_time_now(uint32_t *sec, uint32_t *ms);

// Test access: returns after the timer thread has scanned the slots once more (a test moved the
// clock); stops the thread and forgets every timer.
void mesh_gw_timer_wake(void);
void mesh_gw_timer_deinit(void);

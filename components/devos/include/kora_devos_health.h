// Health monitor: a list of health items (threshold, period, optional query and notify) tested by
// the thread "health_monitor" every 5 s of the monotonic clock. The built-in items watch the free
// heap, the backlog of both work queues, the number of software timers, the watchdog feed, the hourly
// run-state report and the event dump; other modules add their own and raise an item's count with
// "health.alert".
#pragma once

#include <stdint.h>

#define EVENT_HEALTH_ALERT "health.alert"
#define EVENT_HEALTH_NOTIFY "health.notify"

#define HEALTH_PASS_MS 5000
#define HEALTH_TYPE_MAX 128
#define HEALTH_WATCHDOG_OFF 65535

// Built-in item types.
#define HEALTH_TYPE_FREE_HEAP 0
#define HEALTH_TYPE_WORKQ_SYSTEM 4
#define HEALTH_TYPE_WORKQ_HIGHPRI 5
#define HEALTH_TYPE_TIMERS 6
#define HEALTH_TYPE_WATCHDOG 7
#define HEALTH_TYPE_RUNTIME 8
#define HEALTH_TYPE_EVENT_DUMP 9

typedef int (*HEALTH_QUERY_CB)(void);
typedef int (*HEALTH_NOTIFY_CB)(void *data);
typedef int (*HEALTH_EXT_CB)(void *data, int a, int b);

// Starts the monitor (0 when it runs already); intervals in seconds.
int kora_devos_health_init(uint32_t watch_dog_interval, uint32_t monitor_detect_interval);
// The new item's type, -2 when the monitor is not running or the types are used up, -3 without memory.
int kora_devos_health_item_add(uint32_t threshold, uint32_t detect_period, HEALTH_QUERY_CB query_cb,
                               HEALTH_NOTIFY_CB notify_cb);
void kora_devos_health_item_delete(uint32_t type);
void kora_devos_health_item_set_period(uint32_t type, uint32_t period);
void kora_devos_health_item_set_threshold(uint32_t type, uint32_t threshold);
void kora_devos_health_dump(void);
void kora_devos_health_watchdog_stop_feed(void);
void kora_devos_health_set_interval(uint32_t seconds);
int kora_devos_health_unactive_notify(void *data);
void kora_devos_health_set_ext_cb(HEALTH_EXT_CB cb);
int kora_devos_health_run_ext_cb(void *data, int a, int b);

// Read-out of an item for the integrator's diagnostics: 0, or -6 when no item has that type.
typedef struct {
    uint32_t threshold;
    uint32_t detect_period;
    uint32_t cnt;
    uint32_t ts;
    int32_t detect_time_left;
} HEALTH_ITEM_INFO_S;
int kora_devos_health_item_get(uint32_t type, HEALTH_ITEM_INFO_S *info);

// The run-state report as an unformatted JSON text (pal_free), or null without memory.
char *kora_devos_health_runtime_text(void);
// 1 when a free-heap reading (bytes; 0 or below: unknown) is low enough for a reboot request.
int kora_devos_health_heap_low(int free_heap);

// Cloud timers of the gateway: fetched from the cloud API, kept in memory and under "timer_arr",
// checked every 15 s on "wq_system" and run as DP commands of the cloud-timer source.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define SVC_TIMER_MAX_CNT 30
#define SVC_TIMER_PAGE 6
#define SVC_TIMER_CHECK_MS 15000

typedef struct {
    uint32_t last_time; // time of the last run (seconds, as compared by the check); 0 never
    uint8_t valid;
    uint8_t hour;
    uint8_t min;
    uint8_t loop; // 0 single (a date), 1 weekly (mask)
    char *id;
    uint16_t y; // weekly: the mask's low 16 bits
    uint8_t m;  // weekly: bits 16..23
    uint8_t d;  // weekly: bits 24..31
    char *dps;
} svc_timer_record;

int svc_timer_task_init(uint32_t cap);
int svc_timer_task_mqc_cb(cJSON *msg);
void svc_timer_task_clear(void);
int svc_timer_task_clear_db(void);
// One 15-second check (run by the service's work item; tests call it directly).
void svc_timer_task_check(void *data);
// The fetch from the cloud.
void svc_timer_task_cloud_update(void);
// Read-only view for tests and diagnostics: the record array, its capacity and valid count.
const svc_timer_record *svc_timer_task_get(uint32_t *cap, uint32_t *cnt);
uint32_t svc_timer_task_pending(void);
uint32_t svc_timer_task_query_cnt(void);
// Drops the service's state without saving (process end and tests).
void svc_timer_task_deinit(void);

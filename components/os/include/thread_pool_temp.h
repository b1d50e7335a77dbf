// Temporary thread pool: a small, growing set of temporary threads for jobs that may take long.
//
// A handle is bound to one temporary thread while it has a job running or queued, so the jobs of
// one handle run one after the other on the same thread and jobs of different handles run in
// parallel. With every thread busy and the maximum reached, jobs wait (first come, first served).
// Delayed starts and the five-minute watchdog run as timer messages on the fast pool thread.
#pragma once

#include "thread_pool.h"

#include <stdint.h>

#define GW_THREAD_POOL_TEMP_MAGIC 4884
#define OPRT_THREAD_TEMP_SETUP_FAILED (-302)
#define GW_THREAD_TEMP_WATCHDOG_MS 300000

typedef struct {
    uint8_t dft; // threads created at start
    uint8_t max; // at most this many threads
} GW_THREAD_POOL_TEMP_CFG_S;

typedef struct thr_info_s THR_INFO_S;

typedef struct {
    uint16_t magic; // GW_THREAD_POOL_TEMP_MAGIC
    THR_INFO_S *thr; // bound thread, or null
} GW_THREAD_POOL_TEMP_HDL_S;

typedef void (*GW_THREAD_TEMP_CB)(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg);
typedef void (*GW_THREAD_TEMP_REPORT_CB)(const char *text);

int gw_thread_pool_temp_init(const GW_THREAD_POOL_TEMP_CFG_S *cfg);
int gw_thread_pool_temp_get(GW_THREAD_POOL_TEMP_HDL_S **hdl);
int gw_thread_pool_temp_add(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg);
int gw_thread_pool_temp_add_delay(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg, uint32_t delay_s);
int gw_thread_pool_temp_run_now(GW_THREAD_POOL_TEMP_HDL_S *hdl, GW_THREAD_TEMP_CB cb, void *arg);
void gw_thread_pool_temp_set_report_cb(GW_THREAD_TEMP_REPORT_CB cb);
void gw_thread_pool_temp_dump(void);

// Reliable report queue: reports (send function, free function, user data, maximum tries) sent
// one at a time, only while the cloud MQTT link is up, with longer pauses after failures.
#pragma once

#include <stdint.h>

// 0 when the report was delivered.
typedef int (*GW_RELI_SEND_CB)(void *data, uint32_t try_cnt);
typedef void (*GW_RELI_FREE_CB)(void *data);

// Pauses of the queue.
#define GW_RELI_ADD_MS 100
#define GW_RELI_OFFLINE_MS 3000
#define GW_RELI_OK_MS 1000
#define GW_RELI_FAIL_MS 10000
#define GW_RELI_FAIL_LONG_MS 60000

int gw_reli_http_report_init(void);
// 0 when queued (the queue owns data from then on); -2 not initialised or no send function;
// -3 no memory.
int gw_reli_http_report_data(GW_RELI_SEND_CB send, GW_RELI_FREE_CB free_cb, void *data, uint32_t max_try);
// Reports waiting or being sent (diagnostics and tests).
uint32_t gw_reli_http_report_count(void);

// Zigbee gateway core: the online refresh of a device (host messages 0x1005 and 0x1013), the paced
// power-on status queries on the heart work queue, and the wait-push list of sleepy devices whose
// kept DP commands are published 1.5 s after the last one woke.
#pragma once

#include "subdev_core.h"

#include <stdint.h>

#define Z3_ONLINE_MIN_LEN 64
#define Z3_LP_PUSH_DELAY_MS 1500
#define Z3_QUERY_PAUSE_MS 1000
#define Z3_QUERY_BURST_PAUSE_MS 3000
#define Z3_HB_LOG_GATE_S 300

void kora_z3_dev_online_fresh_handle(const uint8_t *payload, uint32_t len, int need_sync);
// "%d.%d.%d" of a Basic application version byte.
void kora_z3_app_ver_text(uint8_t v, char out[11]);
void kora_z3_power_on_query_add(const char *dev_id);
void kora_z3_power_on_query_job(char *dev_id_copy);
void kora_z3_basic_info_read(const char *dev_id, uint32_t uddd);
void kora_z3_lp_push_list_add(const subdev_dev_if *dev);
void kora_z3_lp_push_list_flush(void);
// The list's devices in order (for diagnostics); at most max ids of 26 bytes.
int kora_z3_lp_push_list_ids(char (*ids)[26], int max);
// Registers the handlers of 0x1005 and 0x1013 and makes the list's timer.
int kora_z3_online_init(void);

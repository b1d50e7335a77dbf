// Wi-Fi reset modes: what a gateway reset does to the Wi-Fi configuration (which configuration
// method is offered next, by the product's method byte and start mode), the short and long timers
// that run while a configuration is offered, and the start mode record "wf_start_md".
#pragma once

#include "gw_cntl.h"

#include <stdint.h>

#define KORA_WIFI_RESET_MTHD_MAX 6 // methods below it can be armed
#define WF_START_MD_KEY "wf_start_md"
#define WF_SHORT_TIMER_S 10

// Selects the reset callback and timers for the method, creates the timers' work items on queue 1
// and, for method 0, subscribes "devos.recover". 0.
int kora_wifi_reset_init(uint8_t mthd, uint8_t md);
// Runs the reset callback on (nc_tp, md), clears the credentials when asked. 0.
int kora_wifi_reset_apply(uint8_t start_mode, uint8_t clear, uint8_t *nc_tp, uint8_t *md);
// Selects the callback for mthd, reads the stored working state into the live one, runs the
// callback on it, clears the credentials when asked and writes "wf_start_md".
int kora_wifi_cfg_reset(uint8_t start_mode, uint8_t mthd, uint8_t clear);
void kora_wifi_reset_timers_start(void);
// Stops both timers and unsets them until the next kora_wifi_reset_init. 0.
int kora_wifi_reset_timers_stop(void);
// Stores nc_tp and md (with the stored activation state); apply also sets them in the live record.
int kora_wifi_cfg_update(uint8_t nc_tp, uint8_t md, uint8_t apply);

void kora_wifi_custom_mode_set(int flag);
int kora_wifi_custom_mode_get(void);
// "wf_start_md": the start mode as decimal text with its zero, plus 128 in custom mode.
int kora_wifi_start_mode_write(uint8_t start_mode);
int kora_wifi_start_mode_read(uint8_t *out);
// Refreshes a pending nc_tp (1, 2, 10) when the start mode differs from the stored record.
void __gw_upd_nc_type(GW_WORK_STAT_MAG_S *wsm);
// nc_tp 2 for start modes 0 and 2, 1 for 1 and 3, 10 for 4; higher values leave it.
void kora_wifi_pending_nc_tp(uint8_t start_mode, GW_WORK_STAT_MAG_S *wsm);
// nc_tp 0 for mthd 1, 2 and above 5, else the pending nc_tp of the start mode.
void kora_wifi_factory_nc_tp(GW_WORK_STAT_MAG_S *wsm);

// Back to the start state (a process that starts again, tests).
void kora_wifi_reset_deinit(void);

// Wi-Fi reset module: the reset time-out, the armed Wi-Fi reset (start mode and config method for
// the next network configuration) and the start mode the application chose ("custom mode").
#pragma once

#include "gw_cntl.h"

#include <stdint.h>

#define KORA_WIFI_RESET_TIMEOUT_MIN 60 // seconds
#define KORA_WIFI_RESET_MTHD_MAX 6     // methods below it can be armed

// Arms the Wi-Fi reset for the method. 0; -2 for a method of 6 or above.
int kora_wifi_reset_arm(uint8_t start_mode, uint8_t mthd, uint32_t flag);
// 1 and the armed start mode and method (each output optional) when armed, else 0.
int kora_wifi_reset_armed(uint8_t *start_mode, uint8_t *mthd);
// On: the start mode of the Wi-Fi link is one the application chose and is taken into the
// working state by __gw_upd_nc_type.
void kora_wifi_reset_start_mode_store(int on);
int kora_wifi_reset_start_mode_is_stored(void);
// The time-out in seconds; values below 60 become 60.
void kora_wifi_reset_timeout_set(uint32_t seconds);
uint32_t kora_wifi_reset_timeout_get(void);
// Refreshes the netcfg type and start mode of the working-state record: in custom mode the start
// mode becomes the Wi-Fi link's. A null record does nothing.
void __gw_upd_nc_type(GW_WORK_STAT_MAG_S *wsm);
// Back to the start state (a process that starts again, tests).
void kora_wifi_reset_deinit(void);

// Wi-Fi status module: the current Wi-Fi network status and the two callbacks that hear it.
#pragma once

#include <stdint.h>

typedef void (*WIFI_NW_STAT_CB)(uint8_t status);

// Keeps the callbacks (null leaves a kept one as it is). A new status callback hears the current
// status at once when one is known. 0.
int kora_wifi_status_cb_register(WIFI_NW_STAT_CB cb, WIFI_NW_STAT_CB notify_cb);
// A new status from the Wi-Fi link: kept and passed to both callbacks.
void kora_wifi_status_set(uint8_t status);
// 1 and the status when one is known, else 0.
int kora_wifi_status_get(uint8_t *status);
// Forgets the callbacks and the status (a process that starts again, tests).
void kora_wifi_status_deinit(void);

// Wi-Fi link: its configuration (how the gateway is put on a Wi-Fi network and which method runs
// first) and its start. The link's radio side (link-manager record, status, reset) is not here yet:
// the start keeps the configuration.
#pragma once

#include <stdint.h>

// The stored Wi-Fi parameters did not fit the config method and were reset to the factory state.
#define KORA_WIFI_LINK_PARAM_RESET (-2819)

typedef struct {
    uint8_t mthd;       // Wi-Fi config method
    uint8_t start_mode; // Wi-Fi start mode
} KORA_WIFI_LINK_CFG_S;

KORA_WIFI_LINK_CFG_S kora_wifi_link_cfg_get(void);
void kora_wifi_link_cfg_set(uint8_t mthd, uint8_t start_mode);
// Keeps the configuration; 0 or KORA_WIFI_LINK_PARAM_RESET.
int kora_wifi_link_init(uint8_t mthd, uint8_t start_mode);

// Event handlers of the Wi-Fi gateway API and its initialisation, which subscribes them one-time
// under "api.wifi".
#pragma once

#define WIFI_API_SUB_DESC "api.wifi"

int kora_iot_wifi_api_init(void);
int __iot_wifi_devos_init_evt(void *data);
int __iot_wifi_devos_run_evt(void *data);
int __iot_wifi_devos_reset_evt(void *data);
int __iot_wifi_devos_state_evt(void *data);

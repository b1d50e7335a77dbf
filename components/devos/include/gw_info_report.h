// Gateway info report: on the first cloud connection after start the gateway posts one report of
// its software (kit, baseline features, application modules) with "kora.device.properties.report";
// application modules that register later are posted alone.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

typedef struct {
    const char *name;
    const char *version;
    int support;
} GW_APP_INFO_S;

int gw_info_report_init(void);
void gw_info_report_app_info(const char *compiler, uint32_t compile_time, const GW_APP_INFO_S *apps, uint32_t num);
void gw_info_report_base_once(void);
void gw_net_up_hook(int up);
// Subscribes the gateway's cloud-connection hooks: "mqtt.con" runs gw_net_up_hook(1), "mqtt.disc"
// gw_net_up_hook(0). 0.
int gw_mq_event_hooks_reg(void);

// The masked SSID of the report into out (at least 33 bytes).
void gw_info_mask_ssid(const char *ssid, char *out, uint32_t size);
// The first report's object (cJSON, caller frees); takes the waiting application array.
cJSON *gw_info_report_first_build(void);

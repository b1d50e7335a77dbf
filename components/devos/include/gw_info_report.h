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
// Posts {"value": obj, "type": 2} as a properties report 10 s later on a temporary pool thread (up
// to 3 tries 1 s apart) and frees obj: 0; -2 for null ("error input list").
int gw_info_report_props_async(cJSON *obj);
void gw_info_report_app_info(const char *compiler, uint32_t compile_time, const GW_APP_INFO_S *apps, uint32_t num);
void gw_info_report_base_once(void);
// The network-up (1) and network-down (0) hook of the cloud connection. Up: a scene-linkage rule
// update 180 to 599 s later, the LAN scene linkage's link state, the sub-devices' hook, the group
// relation fetch, home security, the "lanIp" and "wifiChannel" metas, the first report. Down: the
// LAN scene linkage's link state.
void gw_net_up_hook(int up);
// What the hook needs of the sub-device layer above this one, filled by that layer at its start;
// an empty slot is skipped.
typedef struct {
    int (*subdev_on_mq_con)(int connected);
} gw_net_up_ops;
void gw_net_up_set_ops(const gw_net_up_ops *ops);
// The meta "lanIp" of the LAN address, unless it is the one reported last.
void gw_info_lan_ip_meta_report(void);
// The meta "wifiChannel" of the current Wi-Fi channel, unless it is the one reported last.
void gw_info_wifi_channel_meta_report(void);
// Forgets the reported address and channel (tests).
void gw_info_meta_forget(void);
// Subscribes the gateway's cloud-connection hooks: "mqtt.con" runs gw_net_up_hook(1), "mqtt.disc"
// gw_net_up_hook(0). 0.
int gw_mq_event_hooks_reg(void);

// The masked SSID of the report into out (at least 33 bytes).
void gw_info_mask_ssid(const char *ssid, char *out, uint32_t size);
// The first report's object (cJSON, caller frees); takes the waiting application array.
cJSON *gw_info_report_first_build(void);

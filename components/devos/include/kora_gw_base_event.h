// Gateway events: the gateway layer's own state changes on the common event bus, in a name space of
// their own. Every event name and subscriber description that passes through here gets the prefix
// "u@" before it reaches the bus, so a publisher and a subscriber of a gateway event must both use
// this module.
#pragma once

#include "base_event.h"

#include <stdint.h>

#define GW_EVENT_PREFIX "u@"

#define GW_EVT_CTL_DEVADD "ctl.dev-add"
#define GW_EVT_ADD_PERMIT_STAT "stat.permit"
#define GW_EVT_SUB_OPT "stat.sub-opt"
#define GW_EVT_DEV_ONLINE "dev.online"
#define GW_EVT_DEV_FAKE_OFF "dev.fake.off"
#define GW_EVT_ACTIVE_STAT "stat.active"
#define GW_EVT_RESET_STAT "stat.reset"
#define GW_EVT_CTL_UPGRADE "ctl.upgrade"
#define GW_EVT_WIRED_STAT "stat.wired"
#define GW_EVT_WIFI_STAT "stat.wifi"
#define GW_EVT_NET_STAT "stat.net"
#define GW_EVT_SUB_RUN "sub.run"
#define GW_EVT_INIT_STAT "stat.init"
#define GW_EVT_LQI_QRY "stat.lqi-qry"
#define GW_EVT_CTL_REBOOT "ctl.reboot"
#define GW_EVT_CTL_RESET "ctl.reset"
#define GW_EVT_UPGRADE_STAT "stat.upgrade"
#define GW_EVT_ZG_NETINFO_CHANGE "zg.netInfo"
#define GW_EVT_DEV_OTA_CONFIRM "devOta.confirm"
#define GW_EVT_BLE_DRAG "stat.bleDrag"
#define GW_EVT_DEV_REFRESH "dev.refresh"
#define GW_EVT_DPE_F_CHECK "dpE.f.check"
#define GW_EVT_MTR_FABRIC_CHANGED "matter.FChan"

// Data of "stat.permit".
typedef struct {
    uint32_t tp; // device type in the low byte: 0 all, 3 Zigbee
    int32_t permit;
    int32_t timeout;
} permit_msg;

// Data of "stat.sub-opt".
typedef struct {
    const char *dev_id;
    int32_t opt; // 0 bound, 1 bind failed, 2 removed (type 0), 3 removed (other), 4 reset
} gw_sub_opt_msg;

// "u@" + name in a new buffer (pal_free), or null for a null name or without memory.
char *gw_event_name_make(const char *name);
// The bus's result; -2 when the prefixed name cannot be made (the bus is not called).
int gw_event_publish(const char *name, void *data);
int gw_event_subscribe(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb, uint8_t type);
// Removes the subscription about 100 ms later, on the software-timer thread.
int gw_event_unsubscribe(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb);

// The gateway's ability byte handed to the device OS service; 1 until set.
void gw_abi_set(uint8_t abi);
uint8_t gw_abi_get(void);

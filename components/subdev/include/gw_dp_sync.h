// DP values the scene conditions need but the gateway does not know yet: for devices of this
// gateway from the cloud shadow (then by a DP query to the device), for devices of another gateway
// of the home by a DP query over the LAN.
#pragma once

#include <stdint.h>

#define GW_DP_SYNC_THREAD_NAME "gw_dp_sync"
#define GW_DP_SYNC_DP_MAX 32

typedef struct gw_dp_sync_lan_node_s gw_dp_sync_lan_node;
typedef void (*GW_DP_SYNC_LAN_RSP_CB)(const char *gw_id, const char *text);
typedef struct {
    int (*query)(const char *gw_id, const char *dev_id, const uint8_t *dps, uint32_t cnt);
    int (*reg)(GW_DP_SYNC_LAN_RSP_CB rsp);
    int (*allow)(const gw_dp_sync_lan_node *node, const char *gw_id);
} gw_dp_sync_lan_ops;
typedef void (*GW_DP_SYNC_COND_CB)(const char *gw_id, const char *text);

int gw_dp_sync_init(void);
// Forgets the queued DPs and stops the timers (tests).
void gw_dp_sync_deinit(void);
int gw_dp_sync_push_dp(const char *gw_id, const char *dev_id, uint8_t dp_id);
int gw_dp_sync_lan_ops_reg(const gw_dp_sync_lan_ops *ops);
int gw_dp_sync_cond_cb_reg(GW_DP_SYNC_COND_CB cb);
void lan_dp_query_rsp(const char *gw_id, const char *text);
// Devices waiting for a shadow answer; LAN nodes waiting for an answer.
uint32_t gw_dp_sync_node_num(void);
uint32_t gw_dp_sync_lan_node_num(void);
// The DP ids queued for a device of this gateway (count returned).
uint32_t gw_dp_sync_node_dps(const char *dev_id, uint8_t *dps);

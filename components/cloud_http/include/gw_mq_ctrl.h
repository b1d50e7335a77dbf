// Commands to other gateways of the home: a command packed in the cloud message envelope with the
// other gateway's own local key and protocol version, published on "smart/mb/out/<gateway id>".
#pragma once

#include <stdint.h>

#define GW_MQ_CTRL_TOPIC_FMT "smart/mb/out/%s"
#define GW_MQ_CTRL_ERR_OFFLINE (-916)
#define GW_MQ_CTRL_PRO_DP 5
#define GW_MQ_CTRL_PRO_LAN_SCENE 403
#define GW_MQ_CTRL_PRO_GROUP_SCENE 206

// Peer key provider: local_key holds 16 characters and a zero byte, pv 10 and a zero byte.
typedef int (*GW_MQ_CTRL_GET_KEY_CB)(const char *gw_id, char *local_key, char *pv);

int gw_mq_ctrl_init(void);
int gw_mq_ctrl_reg_get_cb(GW_MQ_CTRL_GET_KEY_CB cb);
// 0 when the publish was accepted; -2 bad arguments, not initialised or no provider; -916 the
// cloud link is down; else the provider's, packer's or publisher's code.
int gw_mq_ctrl_send_dp_cmd(const char *gw_id, const char *dp_cmd);
int gw_mq_ctrl_send_com_cmd(const char *gw_id, int32_t pro, const char *cmd);
void gw_mq_ctrl_pub_cb(int result, void *arg);

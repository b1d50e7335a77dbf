// Sub-device commands of the cloud (MQTT protocols 8, 102, 200, 33, 28; answers on 201) and of
// the LAN (command 14, permit join), and the topology update that protocol 33 hands on.
#pragma once

#include <cjson/cJSON.h>

#define SUBDEV_MQ_PRO_UNBIND 8
#define SUBDEV_MQ_PRO_WAKEUP 102
#define SUBDEV_MQ_PRO_ADD 200
#define SUBDEV_MQ_PRO_ADD_ANSWER 201
#define SUBDEV_MQ_PRO_TOPO 33
#define SUBDEV_MQ_PRO_APP_CMD 28
#define SUBDEV_LAN_CMD_ADD 14

#define SUBDEV_EVT_GW_ADD_NOTIFY "gw.add.notify" // data: uint32_t * (the permit time, s)
#define SUBDEV_EVT_GW_ADD_SUBDEV "gw.add.subdev" // data: cJSON * (the command)

int subdev_mq_reg(void);
int subdev_lan_cmd_reg(void);

// The handlers (each takes the decoded message body).
int subdev_mq_unbind(cJSON *root);
int subdev_mq_wakeup(cJSON *root);
int subdev_mq_add(cJSON *root);
int subdev_mq_topo(cJSON *root);
int subdev_mq_app_cmd(cJSON *root);
int __lan_cmd_handler_add_sub_dev(const char *data, const char **err);


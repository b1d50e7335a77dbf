// Public group-scene entries of the sub-device API, onto the group-scene service, and the
// application's callback of the event "sub.grpadd".
#pragma once

#include <stdint.h>

#define GW_EVT_SUB_GRP_ADD "sub.grpadd"

// Data of "sub.grpadd".
typedef struct {
    const char *first;
    const char *second;
} subdev_grp_add_msg;

typedef void (*SUBDEV_GRP_ADD_CB)(const char *first, const char *second);

// Forwarded unchanged to the group-scene service (group_scene_serve.h).
int kora_iot_group_scene_cmd_add(const char *grp_id, uint16_t sce_id, const char *dev_id, uint8_t dpid);
int kora_iot_get_one_dev_by_group_scene(uint16_t grp_id, uint16_t sce_id, uint32_t index, char *dev_id);
int kora_iot_get_dev_group_scene(uint16_t *grp_id, uint16_t *sce_id, uint32_t n, const char *dev_id);
int kora_iot_group_del(uint16_t grp_id);
int kora_iot_group_flag_add(uint16_t grp_id, const char *flag);
char **kora_iot_get_group_flag_list(uint16_t grp_id, uint32_t *count);
void kora_iot_free_group_flag_list(char **flags, uint32_t count);
// Keeps the callback; the first call subscribes "sub.grpadd" as "zigbee_dev" and returns the
// subscription's result, later calls only replace the callback (0).
int kora_iot_reg_subdev_grp_add_cb(SUBDEV_GRP_ADD_CB cb);

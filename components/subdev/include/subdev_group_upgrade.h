// Group upgrade of sub-devices: the cloud's upgrade groups (protocol 73), group firmware announced
// by protocol 15 with a group id, and the reports of the group-OTA engine (membership results on
// protocol 74, status, progress and end on protocol 16, the members' new versions to the cloud).
// Nothing answers until the engine registers its two callbacks.
#pragma once

#include "kora_svc_upgrade.h"
#include "subdev_core.h"

#include <cjson/cJSON.h>
#include <stdint.h>

typedef struct {
    uint32_t action; // 1 add devices, 0 remove the group
    uint8_t type;
    uint32_t gid;
    uint32_t count;
    char (*ids)[26];
} gw_subdev_grp_upgd_req;

typedef struct {
    uint8_t type;
    uint32_t gid;
    ug_info info;
} gw_subdev_grp_upgd_notice;

typedef struct {
    char cid[28];
    int32_t ret;
} gw_subdev_grp_upgd_dev_ret;

typedef struct {
    uint8_t type;
    uint32_t gid;
    int32_t gret;
    uint32_t count;
    const gw_subdev_grp_upgd_dev_ret *rets;
} gw_subdev_grp_upgd_add_ret;

typedef void (*GW_SUBDEV_GRP_REQ_CB)(const gw_subdev_grp_upgd_req *req);
typedef void (*GW_SUBDEV_GRP_UPGD_CB)(const gw_subdev_grp_upgd_notice *notice);

int gw_subdev_group_upgrade_init(GW_SUBDEV_GRP_REQ_CB req_cb, GW_SUBDEV_GRP_UPGD_CB upgd_cb);
void gw_subdev_group_upgrade_deinit(void);
int subdev_group_upgrade_active(void);
int gw_subdev_grp_upgd_add_ret_rept(const gw_subdev_grp_upgd_add_ret *ret);
int gw_subdev_grp_upgd_download(uint32_t gid, uint8_t type, const ug_info *info, UG_DATA_CB data_cb,
                                UG_FINISH_CB finish_cb, void *user);
int gw_subdev_grp_upgd_status_rept(uint32_t gid, uint8_t type);
int gw_subdev_grp_upgd_progress_rept(uint32_t progress, uint32_t gid, uint8_t type);
int gw_subdev_grp_upgd_dev_ver_update(uint32_t gid, uint8_t type, const char *dev_id, const char *ver,
                                      const subdev_attr *attr, uint32_t attr_num);
int gw_subdev_grp_upgd_over(uint32_t gid, uint8_t type);

// The command handlers (protocol 15 filter and protocol 73).
int subdev_group_upgrade_cmd15_filter(cJSON *msg);
int subdev_group_upgrade_cmd73(cJSON *root);

// Where the texts and the queued cloud calls go (null restores the MQTT publish and the reliable
// report queue).
typedef int (*SUBDEV_GRP_PUBLISH_CB)(int32_t protocol, const char *text);
typedef int (*SUBDEV_GRP_QUEUE_CB)(int (*send)(void *data, uint32_t try_cnt), void (*free_cb)(void *data), void *data,
                                   uint32_t max_try);
void subdev_group_upgrade_set_io(SUBDEV_GRP_PUBLISH_CB publish, SUBDEV_GRP_QUEUE_CB queue);

// Services of the sub-device layer that scene linkage uses. The sub-device layer stands above the
// scene engine, so the gateway manager fills this table once at start; an empty slot answers as
// the service would for an unknown device or an unset value.
#pragma once

#include <stdint.h>

#define SCENE_SVC_NOT_READY (-5)

typedef struct {
    uint32_t (*subdev_limit_get_max_cnt)(void); // maximum number of sub-devices, 0 when unset
    int (*gw_subdev_get_dev_tp)(const char *dev_id, uint8_t *tp); // sub-device type of a bound device
} scene_linkage_subdev_svc;

// Copies the table (null empties it). 0.
int scene_linkage_subdev_svc_set(const scene_linkage_subdev_svc *svc);
// The maximum sub-device count: 0 while the slot is empty.
uint32_t scene_linkage_svc_subdev_max_cnt(void);
// The sub-device type of a bound device into *tp (0 first): 0; -2 null argument; the service's
// code; SCENE_SVC_NOT_READY while the slot is empty.
int scene_linkage_svc_subdev_get_dev_tp(const char *dev_id, uint8_t *tp);

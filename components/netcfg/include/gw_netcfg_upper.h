// What engineering mode needs of the layers above the network configuration: the engineering-mode
// flag and the sub-device manager's calls, in one table the gateway manager fills at start. An
// empty slot answers -4 (not ready); the mode flag then reads 0.
#pragma once

#include <stdint.h>

#define NETCFG_UPPER_NOT_READY (-4)

typedef struct {
    int (*engr_mode_get)(void);                                 // non-zero in engineering mode
    int (*subdev_del_all_local)(void);                          // every sub-device deleted locally
    int (*subdev_dev_num)(uint32_t *bound, uint32_t *unbound);  // bound and created-but-unbound
    int (*subdev_online)(const char *id, int *online);          // 1 in *online when online
    int (*subdev_engr_cbs_init)(void); // hands the sub-device manager its engineering hooks
} gw_netcfg_upper_svc;

// Copies the slots that are set (null clears the table).
void gw_netcfg_upper_svc_set(const gw_netcfg_upper_svc *svc);
// The engineering-mode flag: 0 without the slot.
int netcfg_engr_mode_get(void);
int netcfg_subdev_dev_num(uint32_t *bound, uint32_t *unbound);
int netcfg_subdev_online(const char *id, int *online);
// Deletes every sub-device locally (the Zigbee channel changed in engineering mode).
int engr_sub_dev_del_all(void);
// The sub-device manager's engineering hooks registered: 0 (also without the slot), or its code.
int netcfg_engr_subdev_cbs_init(void);

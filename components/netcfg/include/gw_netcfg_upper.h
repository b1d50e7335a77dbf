// What engineering mode needs of the layers above the network configuration: the engineering-mode
// flag and the sub-device manager's calls, in one table the gateway manager fills at start. An
// empty slot answers -4 (not ready); the mode flag then reads 0.
#pragma once

#include <stdint.h>

#define NETCFG_UPPER_NOT_READY (-4)

// A stored sub-device record, seen through the slots below (the record belongs to the caller).
typedef int (*NETCFG_SUBDEV_REC_CB)(void *rec, uintptr_t user);
typedef int (*NETCFG_SUBDEV_SET_CB)(uintptr_t arg);
struct cJSON;
// The product object of a product id (taken out for the caller, who deletes it).
typedef int (*NETCFG_PRODUCT_LOOKUP)(const char *pid, struct cJSON **out);

typedef struct {
    int (*engr_mode_get)(void);                                 // non-zero in engineering mode
    int (*subdev_del_all_local)(void);                          // every sub-device deleted locally
    int (*subdev_dev_num)(uint32_t *bound, uint32_t *unbound);  // bound and created-but-unbound
    int (*subdev_online)(const char *id, int *online);          // 1 in *online when online
    // The record table: every stored record to cb; delete by id; write a record back; an update
    // under the table's file backup (an interrupted earlier update is recovered first, a failing
    // one restored).
    int (*sto_read_all)(NETCFG_SUBDEV_REC_CB cb, uintptr_t user);
    int (*sto_delete)(const char *id);
    int (*sto_write)(const void *rec);
    int (*sto_set_with_backup)(NETCFG_SUBDEV_SET_CB cb);
    // The device id, product key and bind state of a record (a stored one, or the record of the
    // "eng.dev.bind" event). Each out may be null.
    void (*rec_fields)(void *rec, const char **id, const char **pk, int32_t **bind);
    // The sub-device manager's engineering callbacks: the product lookup given here, the LAN
    // firmware download start and finish supplied by the filler; 0 or the registration's code.
    int (*engr_subdev_cbs_init)(NETCFG_PRODUCT_LOOKUP lookup);
    // Restarts the silent sub-device upgrade check after delay_ms.
    int (*upgrade_timer_restart)(uint32_t delay_ms);
} gw_netcfg_upper_svc;

// Copies the table (null clears it).
void gw_netcfg_upper_svc_set(const gw_netcfg_upper_svc *svc);
// The engineering-mode flag: 0 without the slot.
int netcfg_engr_mode_get(void);
int netcfg_subdev_dev_num(uint32_t *bound, uint32_t *unbound);
int netcfg_subdev_online(const char *id, int *online);
// Deletes every sub-device locally (the Zigbee channel changed in engineering mode).
int engr_sub_dev_del_all(void);
int netcfg_subdev_sto_read_all(NETCFG_SUBDEV_REC_CB cb, uintptr_t user);
int netcfg_subdev_sto_delete(const char *id);
int netcfg_subdev_sto_write(const void *rec);
int netcfg_subdev_sto_set_with_backup(NETCFG_SUBDEV_SET_CB cb);
// -4 without the slot (the outs then untouched).
int netcfg_subdev_rec_fields(void *rec, const char **id, const char **pk, int32_t **bind);
int netcfg_engr_subdev_cbs_init(NETCFG_PRODUCT_LOOKUP lookup);
int netcfg_subdev_upgrade_timer_restart(uint32_t delay_ms);

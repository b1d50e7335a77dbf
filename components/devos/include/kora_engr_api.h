// Engineering mode API: the installer's engineering mode of the gateway manager, the application's
// engineering callbacks and the engineering gateway entity.
#pragma once

#include "gw_cntl.h"

#include <stdint.h>

typedef struct {
    int (*local_log_path_cb)(char *buf, int size); // archive of the gateway log for a tool
    int (*cfg_sync_cb)(void);                      // engineering configuration into the normal folder
    int (*finished_cb)(void);                      // end of the installer's engineering work
    int (*cfg_remove_cb)(void);                    // removal of the engineering configuration
    int (*gw_upgrade_cb)(const void *fw);          // gateway upgrade in engineering mode
    void *reserved;
} ENGR_INFRA_CBS_S;

// Puts the gateway manager into engineering mode (before the device OS starts). 0.
int kora_engr_mode_set(void);
// 1 in engineering mode, else 0.
int kora_engr_mode_get(void);
// Keeps the callbacks and the product id in engineering mode: 0; -2 for a null table or product
// id; -1 outside engineering mode (nothing kept).
int kora_user_iot_engineer_register(const ENGR_INFRA_CBS_S *cbs, const char *pid, const void *zb_custom);
// The kept table (null outside engineering mode) and its product id ("" when none).
const ENGR_INFRA_CBS_S *kora_user_iot_engineer_cbs(void);
const char *kora_user_iot_engineer_pid(void);
// The gateway entity in engineering mode, with the engineering product id, or the registered
// one when none is given: the result of the wired and Wi-Fi entity init; -1 outside engineering
// mode; -2 without any product id or version.
int kora_iot_engr_entity_init(uint8_t net_mode, const char *pid, const char *sw_ver, const GW_ATTACH_ATTR_S *attrs,
                              uint32_t attr_num);

// Firmware download of the gateway itself on behalf of the application.
#pragma once

#include "kora_svc_upgrade.h"

// Starts the download of fw (an ug_info) with the application's chunk and end handlers; report 1
// sends the progress to the cloud; buf_size 0 takes the default buffer. -2 missing argument, else
// the upgrade service's start result.
int kora_iot_upgrade_gw(const ug_info *fw, UG_DATA_CB data_cb, UG_FINISH_CB notify_cb, void *pri_data,
                        uint32_t report, uint32_t buf_size);

// Upgrade operations of the public API (pre-handle slots 1, 2, 4 and 5; kora_iot_upgrade_gw takes
// slot 0). Firmware types 20 and above are refused with -2 whatever a hook would do.
#define IOT_UG_FW_TP_MAX 20
int kora_iot_refuse_upgrade(const ug_info *fw, const char *dev_id);
int kora_iot_upgrade_detect_reset(uint32_t delay_ms);
int kora_iot_dev_upgd_progress_rept(uint32_t percent, const char *dev_id, uint8_t tp, uint32_t remain_s);
int kora_iot_dev_upgd_status_rept(const char *dev_id, uint8_t tp, uint8_t status);
int kora_iot_reg_pre_ug_cb(UG_PRE_CB cb);

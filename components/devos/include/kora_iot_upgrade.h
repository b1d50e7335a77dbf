// Firmware download of the gateway itself on behalf of the application.
#pragma once

#include "kora_svc_upgrade.h"

// Starts the download of fw (an ug_info) with the application's chunk and end handlers; report 1
// sends the progress to the cloud; buf_size 0 takes the default buffer. -2 missing argument, else
// the upgrade service's start result.
int kora_iot_upgrade_gw(const ug_info *fw, UG_DATA_CB data_cb, UG_FINISH_CB notify_cb, void *pri_data,
                        uint32_t report, uint32_t buf_size);

// Sub-devices after a gateway fault replacement: the devices both in the cloud's list and in the
// restored backup get a node each and are bound locally from the cloud's details, in batches of
// ten, without registering them anew; "fr.sync.done" tells when the restore ended.
#pragma once

#include <stdint.h>

#define SUBDEV_EVT_FR_SYNC_DONE "fr.sync.done" // subdev_fr_sync_done *

typedef struct {
    int32_t failed; // 1: the cloud list could not be fetched; 0: finished
    int32_t rsv;
} subdev_fr_sync_done;

int subdev_fault_replace_init(void);
void subdev_fault_replace_deinit(void);
int subdev_fault_replace_sync_start(void);
// The same under the name the gateway's fault replacement knows: -2 before the module's init.
int gw_restore_dev_list(void);
// One sync as its timer runs it: 0 when the nodes were restored and the re-bind started.
int subdev_fault_replace_sync_run(void);
// One re-bind pass as its timer runs it; the delay of the next pass in ms (0: none, restore done).
uint32_t subdev_fault_replace_rebind_run(void);

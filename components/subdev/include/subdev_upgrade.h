// Silent sub-device upgrade: asks the cloud, one online bound sub-device at a time, whether silent
// firmware waits for it (a silent check of the firmware upgrade service); a full scan repeats every
// six hours and some minutes.
#pragma once

#include "kora_svc_upgrade.h"

#include <stdint.h>

int subdev_upgrade_init(void);
void subdev_upgrade_deinit(void);
int subdev_upgrade_active(void);
int subdev_upgrade_timer_restart(uint32_t delay_ms);
// One detection as the timer runs it; the delay in ms the timer was started with (0: a check was
// queued, its result re-arms the timer).
uint32_t subdev_upgrade_detect_run(void);
// The result of a queued silent check; the delay in ms the timer was started with.
uint32_t subdev_upgrade_check_result(int failed, int finished, uint32_t delay_s);
// The device the queued check is for (empty when none).
const char *subdev_upgrade_candidate(void);

// A sub-device image download whose blocks reach data_cb only after the whole image passed its
// HMAC check: meanwhile they are kept in a staging file of the cache folder (storage folder when
// none is configured). After a good check the image is handed to data_cb from its first byte in
// blocks of buf_size (15360 when 0), the unconsumed tail of a block coming again in front of the
// next, and finish_cb is told 0; after a failed download or check (or a data_cb error) data_cb is
// not (or no longer) called and finish_cb is told the error. The arguments and results are those
// of kora_svc_upgrade_dev_start; -1 also when no staging folder is configured.
int subdev_upgrade_checked_download(const char *dev_id, const ug_info *info, UG_DATA_CB data_cb, UG_FINISH_CB finish_cb,
                                    void *user, uint32_t report, uint32_t buf_size);

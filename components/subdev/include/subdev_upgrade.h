// Silent sub-device upgrade: asks the cloud, one online bound sub-device at a time, whether silent
// firmware waits for it (a silent check of the firmware upgrade service); a full scan repeats every
// six hours and some minutes.
#pragma once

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

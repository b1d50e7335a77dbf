// Delayed re-query of the DPs of a group scene's devices that stay silent after their first query:
// each DP is asked again at least 10 s later, at most twice, and forgotten once it reports.
#pragma once

#include <stdint.h>

typedef struct recv_dp_query recv_dp_query;

// Hands over a query just sent (only read). Nothing without the application's DP query callback.
void group_scene_query_add(const recv_dp_query *query);
// One re-query step (the timer's work): asks again for at most one device.
void group_scene_query_step(void);
// Steps run so far.
uint32_t group_scene_query_step_num(void);
// Devices still watched.
uint32_t group_scene_query_dev_num(void);
// Forgets every device (tests).
void group_scene_query_deinit(void);

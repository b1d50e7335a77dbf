// What the node configuration requests share of the rapid-provisioning module.
#pragma once

#include "thread_pool.h"

// The "rapid_prov" pool thread that runs the request time-outs (null before init).
GW_THREAD_POOL_HDL_S *rapid_prov_pool_get(void);
// Tests: the pending request dropped (its timer released); the pending request's timer or null.
void mesh_dev_config_reset(void);
GW_TM_MSG_S *mesh_dev_config_tm_get(void);

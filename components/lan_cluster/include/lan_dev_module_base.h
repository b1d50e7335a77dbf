// The cluster modules' base: the "lan_dev" pool thread on which the cluster's timers and messages
// run, and the enable flag the master-enable setting drives.
#pragma once

#include "thread_pool.h"
#include "thread_pool_temp.h"

// 0 (also when done already); the pool's error otherwise.
int lan_dev_module_base_init(void);
// The "lan_dev" pool thread, or null before init.
GW_THREAD_POOL_HDL_S *lan_dev_module_get_thread(void);
// Runs cb once on a temporary pool thread: 0; -2 before init or for null; the pool's error.
int lan_dev_module_temp_run(GW_THREAD_TEMP_CB cb, void *arg);
// The own id text (never null; empty before start-up).
const char *lan_dev_module_get_my_id(void);
int lan_dev_base_get_enable(void);
void lan_dev_base_set_enable(int flag);

// The cluster modules' base: the "lan_dev" pool thread on which the cluster's timers and messages
// run, and the enable flag the master-enable setting drives.
#pragma once

#include "thread_pool.h"

// 0 (also when done already); the pool's error otherwise.
int lan_dev_module_base_init(void);
// The "lan_dev" pool thread, or null before init.
GW_THREAD_POOL_HDL_S *lan_dev_module_get_thread(void);
int lan_dev_base_get_enable(void);
void lan_dev_base_set_enable(int flag);

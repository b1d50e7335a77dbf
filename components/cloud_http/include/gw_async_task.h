// Asynchronous task executor: queued callbacks run once each on up to four threads of the
// temporary thread pool, oldest first; a task that cannot start waits and is retried when any
// task ends and at the latest 20 s later.
#pragma once

#define GW_ASYNC_TASK_THREADS 4
#define GW_ASYNC_TASK_RETRY_MS 20000

typedef void (*GW_ASYNC_TASK_CB)(void *arg);

int gw_async_task_init(void);
// 0 when queued; -2 not initialised or no callback; -3 no memory.
int gw_async_task_exe(GW_ASYNC_TASK_CB cb, void *arg);

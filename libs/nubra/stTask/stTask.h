// The task scheduler of the panel application, driven by the tick thread every 10 ms.
//
// A task has a name, a period in milliseconds, a handler and a FIFO of posted JSON messages. Each
// tick advances every task; a task that is due runs its handler once per due period, each time with
// the oldest posted message (or null). The handler owns the message it gets and must delete it.
// Other threads hand work to the tick thread by posting a message to a task by name; the message is
// copied, so the poster keeps (and deletes) its own tree.
//
// One recursive mutex guards the scheduler for the whole of every operation, a whole stTask_run
// included, so handlers may call any operation.
#pragma once

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

// Period value of a paused task.
#define STTASK_PAUSED 0xFFFFFFFFu
// Names are compared and kept on their first 127 characters.
#define STTASK_NAME_MAX 127

// Result 0 keeps the period; any other value that differs from the period becomes the new period
// and countdown (STTASK_PAUSED pauses the task).
typedef uint32_t (*stTask_handler)(void *user, cJSON *msg);

// Creates the empty task list and its lock. Called once, first thing in main.
void stTask_init(void);
// Frees every task and queued message and forgets the scheduler (tests).
void stTask_deinit(void);

// Appends a task whose period and countdown are period_ms. A duplicate name aborts the process. A
// period of 0 is refused with a logged error (-1). Returns 0.
int stTask_reg(const char *name, uint32_t period_ms, stTask_handler handler, void *user);
// Appends a deep copy of msg to the first task of that name; with empty_first set, drops (deletes)
// every message still queued for it first. -1 when no task has that name.
int stTask_post_msg(const char *name, const cJSON *msg, int empty_first);
// Posts like stTask_post_msg into a bounded queue: weight is the poster's measure of the message
// (its size in bytes, say). While max_msgs messages are waiting, or their weights and this one's
// would pass max_weight, the oldest waiting message is dropped (deleted). A message heavier than
// max_weight alone is still queued, on an empty queue. Returns the number of messages dropped (the
// new one counts when it could not be queued), -1 when no task has that name.
int stTask_post_msg_bounded(const char *name, const cJSON *msg, size_t weight, int max_msgs, size_t max_weight);
// Sets period and countdown (0 is refused as at registration). -1 for an unknown name.
int stTask_set_period(const char *name, uint32_t period_ms);
// Sets the countdown back to the period. -1 for an unknown name.
int stTask_reset_countdown(const char *name);
// Advances every task by elapsed_ms and runs the due handlers. Called only by the tick thread.
void stTask_run(uint32_t elapsed_ms);

// Number of messages queued for a task, -1 for an unknown name (tests, diagnostics).
int stTask_msg_count(const char *name);
// Period and countdown of a task; -1 for an unknown name (tests, diagnostics).
int stTask_get_state(const char *name, uint32_t *period, uint32_t *countdown);

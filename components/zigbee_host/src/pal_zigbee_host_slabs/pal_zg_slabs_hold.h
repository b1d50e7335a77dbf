// Gateway ZCL sends held while the NCP restarts, or while its APS unicast slots are all taken: each
// waits, with its deadline, until the NCP is ready, its network up and a slot free; one that cannot
// go out within its deadline fails through the framework's send-failure handling, as an undelivered
// message.
#pragma once

#include "pal_zigbee_host.h"

#include <stdbool.h>
#include <stdint.h>

#define Z3_HOLD_SLOTS 16
#define Z3_HOLD_DEADLINE_MS 30000u
// The oldest entries a full queue fails are written once per burst of one node: a burst ends after
// this many seconds without such a failure, or when the queue is empty or cleared.
#define Z3_HOLD_DROP_QUIET_S 5

// A held send goes out with its deadline, which a send held again keeps.
typedef int (*z3_hold_send_fn)(const PAL_ZG_ZCL_SEND_S *msg, uint64_t deadline);
typedef void (*z3_hold_fail_fn)(const PAL_ZG_ZCL_SEND_S *msg);

// Keeps a copy of the send (its frame included) until deadline (a new send's: now +
// Z3_HOLD_DEADLINE_MS). A full queue fails its oldest entry first. 0, or -1 for a record without
// a frame.
int z3_hold_put(const PAL_ZG_ZCL_SEND_S *msg, uint64_t deadline, z3_hold_fail_fn fail);
// With may_send, sends every held entry in order; otherwise fails the entries whose deadline has
// passed. Returns how many entries left the queue.
int z3_hold_run(bool may_send, uint64_t now, z3_hold_send_fn send, z3_hold_fail_fn fail);
int z3_hold_count(void);
void z3_hold_clear(void);

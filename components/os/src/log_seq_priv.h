// Inner steps of the log sequences, for the tests.
#pragma once

#include <stdint.h>

// One run of the upload job (normally run by its delayed work item on the system work queue).
void log_seq_upload_step(void);

// While held, the upload job is never armed: each request to schedule it only stores its delay,
// which log_seq_job_delay answers (-1 when none was requested since the last read).
void log_seq_hold_job(int hold);
int log_seq_job_delay(void);

// The spool counters.
void log_seq_spool_state(uint32_t *max, uint32_t *first, uint32_t *last);

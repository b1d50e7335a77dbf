// Inner parts of the log archive, for the tests.
#pragma once

#include "pal_sw_timer.h"

// What the deletion timer runs: deletes cache_path + "kora_log.tar.gz".
void user_log_clear_step(void);
// The deletion timer (null before the first pack).
TIMER_ID user_log_clear_timer(void);
// Writes a gzip-compressed ustar archive of the folder dir (logical) to the file out (logical);
// member names are the folder's logical path without its leading "/". 0, or -1.
int user_log_write_tgz(const char *dir, const char *out);

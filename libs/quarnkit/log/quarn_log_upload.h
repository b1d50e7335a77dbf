// The upload thread of the log-server client: once per switch-on of remote logging it uploads the
// earlier gateway log /tmp/kora.log (through a copy, /tmp/kora.log2); while remote logging is on it
// follows /customer/log/quarn.log and uploads what was appended since the last upload, in frames
// of at most 40960 log bytes. It keeps quarn.log at or below 1 MiB and applies the log settings to
// the library debug print on every pass.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QUARN_KORA_LOG_COPY "/tmp/kora.log2"
#define QUARN_QUARN_LOG_LIMIT 1048576LL

// What the thread carries from one pass to the next.
typedef struct quarn_up_log_state {
    long long live_offset; // bytes of quarn.log already uploaded
    int clear_pending;     // a clear for size could not open the file: retry next pass
    int skip;              // a live upload failed: leave the live loop
} quarn_up_log_state;

void quarn_up_log_state_init(quarn_up_log_state *st);
// Size bound of quarn.log: clears it when above 1 MiB (or when a clear is pending), counting the
// clear in the settings. live selects the messages of the live loop. 1 when cleared.
int quarn_up_log_size_bound(quarn_up_log_state *st, int live);
// Uploads the earlier gateway log whole, in chunks; frame has room for QUARN_LOG_FRAME_MAX bytes.
// 1 when sent (or there was nothing to send: upMessagesFlag is then set), 0 when the pass must end.
int quarn_read_log_file(int sock, uint8_t *frame, size_t cap, const char *mac);
// One turn of the live loop: a 2 s pause, the size bound, then the new bytes of quarn.log.
void quarn_up_live_turn(quarn_up_log_state *st, int sock, uint8_t *frame, size_t cap, const char *mac);
// One pass of the thread after its 5 s pause. Returns when the pass ends (the live loop runs
// while remote logging is on and no upload failed).
void quarn_up_log_pass(quarn_up_log_state *st);

void *pthread_quarn_up_log_file(void *arg);

// Wake-up of the host loop thread: an event counter the loop waits on beside its host-link socket.
// Every producer of host-loop work on another thread (the serial receive thread, the long
// permit-join thread, an event armed from elsewhere) signals it after making the work visible; the
// loop clears it before it looks for work, so a signal never falls between the look and the wait.
#pragma once

// Signals the loop; safe from any thread, cheap when nobody waits.
void af_loop_wake(void);
// The descriptor to wait on (readable while signalled), or -1 when it cannot be made.
int af_loop_wake_fd(void);
// Clears the signal.
void af_loop_wake_clear(void);
// A serial line read by the framework itself (no receive thread): its descriptor is watched by the
// loop's wait beside the wake-up (-1: none).
void af_loop_set_line_fd(int fd);
int af_loop_line_fd(void);

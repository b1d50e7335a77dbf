// A serial line for ASH over a POSIX descriptor: a tty opened raw at a given speed (a pty in tests).
#pragma once

#include "ash-host.h"

typedef struct {
    int fd;
} ash_serial_fd;

// Opens path raw, non-blocking, 8N1 at baud with RTS/CTS when rtscts; fills ops. 0 or -1.
int ash_serial_fd_open(ash_serial_fd *s, const char *path, unsigned baud, bool rtscts, ash_serial_ops *ops);
void ash_serial_fd_close(ash_serial_fd *s);

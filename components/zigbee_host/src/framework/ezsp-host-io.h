// Serial input/output below ASH: the NCP's line through the port layer's UART operations, read by
// the thread "host_ncp_uart" into a ring, offered to the framework as byte reads and buffered
// writes; and the speed probe that finds at which speed and flow control the NCP answers.
#pragma once

#include "ash-host.h"
#include "z3_ncp_uart.h"

#include <stddef.h>
#include <stdint.h>

#define EZSP_IO_OUT_BUF 512
#define EZSP_IO_RING 10240
#define EZSP_IO_STAGE 512
#define EZSP_IO_CHUNK 512
#define EZSP_IO_STACK 2048 // stack of the receive thread "host_ncp_uart", bytes

#define EZSP_IO_KIND_TTYS 0
#define EZSP_IO_KIND_TTYUSB 1
#define EZSP_IO_KIND_TTYWCH 3

// The framework's ASH host configuration.
typedef struct {
    char port_name[64];
    uint32_t baud;
    uint8_t stop_bits;
    bool rtscts;
    uint16_t out_block_len;
    uint16_t in_block_len;
} ezsp_io_cfg;

// Sets the configuration from the framework's command line: "-p" the port name, "-n 1" 57600 bit/s
// without RTS/CTS (default 115200 with RTS/CTS). 0, or -1 for an argument it does not know.
int ezsp_io_configure_from_args(int argc, char **argv);
void ezsp_io_configure(const ezsp_io_cfg *cfg);
const ezsp_io_cfg *ezsp_io_config(void);

// Port id of a device path: kind * 65536 + number ("/dev/ttyS", "/dev/ttyUSB", "/dev/ttyWCH"), -1.
int32_t ezsp_io_port_of(const char *dev);

// Serial layer offered to the framework (EzspStatus results).
int ezspSetupSerialPort(int32_t *port, char *err, size_t err_len, bool bootloader);
int ezspSerialInit(void);      // strict: on failure the port is closed and 0x21 returned
int ezspResetDtr(void);        // tolerant initialisation, then close
int ezspResetCustom(void);     // nothing
int ezspSerialReadAvailable(uint16_t *count);
int ezspSerialReadByte(uint8_t *byte);
int ezspSerialReadFlush(void);
int ezspSerialWriteAvailable(void);
int ezspSerialWriteByte(uint8_t byte);
void ezspSerialWriteFlush(void);
void ezspSerialClose(void);
int32_t ezspSerialGetPort(void);
int ezspSerialPortReady(void); // always 1
void ezspDebugFlush(void);
// Stores cb when none is stored yet (1), else 0. Called with (1, port, port) on open, (0, ...) on close.
int ezspSerialPortRegisterCallback(void (*cb)(bool open, int32_t port, int32_t port2));
// Drops staged bytes up to and including the next flag 0x7E or 0xFF after a frame error.
void ezspSerialFlagResync(void);
// Bytes from the NCP not yet taken by the framework (staged or in the ring); host loop thread.
bool ezsp_io_rx_ready(void);
// The NCP link-busy flag the receive thread keeps (a stream of data outruns the host loop).
bool ezsp_io_link_busy(void);

#define EZSP_IO_QUIET_MS 10    // a quiet line this long clears the link-busy flag and count
#define EZSP_IO_BUSY_CHUNKS 10 // more chunks than this without a quiet line set the flag

// The receive thread's link-busy count: chunks read since the line was last quiet, and the pass
// count that pauses a stream outrunning the host loop (it restarts with a quiet line too).
typedef struct {
    unsigned chunks, passes;
    uint64_t last_data_ms;
    bool busy; // what ezsp_io_link_busy says
} ezsp_io_busy;
// The time-out of the thread's wait for the line: EZSP_IO_QUIET_MS while busy (its end clears it),
// else none (-1).
int ezsp_io_busy_wait_ms(const ezsp_io_busy *b);
// The wait ended at now_ms, with data or by its time-out: a line quiet for EZSP_IO_QUIET_MS (or the
// time-out) clears the counts and the flag.
void ezsp_io_busy_waited(ezsp_io_busy *b, bool data, uint64_t now_ms);
// A chunk was read at now_ms; more than EZSP_IO_BUSY_CHUNKS set the flag.
void ezsp_io_busy_chunk(ezsp_io_busy *b, uint64_t now_ms);
// Bytes buffered for the line and not yet written.
size_t ezsp_io_tx_pending(void);
// EZSP_ERROR_SERIAL_INIT (0x54) after a failed strict set-up, else 0.
uint8_t ezsp_io_ash_error(void);
// True from a read or write error that means the line is gone (EIO, ENXIO, EBADF, a hang-up),
// which closed the port, until a serial initialisation opens it again.
bool ezsp_io_line_lost(void);

// The line as ASH's serial operations (writes flushed at once; wait: data staged or in the ring;
// a write to a closed port and a wait on a lost line fail, which ends the ASH link).
void ezsp_io_serial_ops(ash_serial_ops *ops);

// Speed probe: sets the line up (speed, RTS/CTS flag, flow-control flag); 0 or -1.
int kora_ezspSetupSerialPort(const char *dev, uint32_t speed, int rtscts, int flow);
// ezsp_io_probe_speed (z3_ncp_uart.h): the probe over this set-up.

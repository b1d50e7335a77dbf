// Serial lines of the co-processor links (Zigbee and Bluetooth NCPs).
#pragma once

#include <stdint.h>
#include <termios.h>

// Port id: type * 65536 + number; type 0 on-chip "/dev/ttyS<n>", type 1 USB adapter "/dev/ttyUSB<n>"
// (types 2 and 3 pass the id check but cannot be opened), number 0 to 31.
typedef uint32_t pkl_uart_port;
#define PKL_UART_PORT(type, num) ((pkl_uart_port)(((uint32_t)(type) << 16) | (uint32_t)(num)))
#define PKL_UART_TYPE_TTYS 0
#define PKL_UART_TYPE_TTYUSB 1

typedef struct {
    uint32_t baudrate; // line speed in baud; a rate that is not a standard one opens at 9600
    uint32_t parity;   // 0 none, 1 odd, 2 even
    uint32_t databits; // 5, 6, 7 or 8 (anything else: 8)
    uint32_t stopbits; // 3: two stop bits; anything else: one
    uint32_t flowctrl; // 0 none, 1 RTS/CTS, 2 XON/XOFF
} pkl_uart_cfg;

// Result codes.
#define PKL_UART_ERR_PORT (-1)     // bad id, port not open, configuration failed
#define PKL_UART_ERR_PARAM (-2)    // invalid argument or type
#define PKL_UART_ERR_OPEN (-6)
#define PKL_UART_ERR_WRITE (-14)
#define PKL_UART_ERR_READ (-15)    // read failed or no data pending
#define PKL_UART_ERR_TIMEOUT (-20) // wait timed out or failed

// Turns tio into the raw line of cfg (speed, framing, flow control, VMIN 1); VTIME is kept.
void pkl_uart_apply_cfg(struct termios *tio, const pkl_uart_cfg *cfg);

// Opens the line raw, non-blocking, at the configured speed and framing.
int pkl_uart_init(pkl_uart_port port, const pkl_uart_cfg *cfg);
// Closes the line (always 0).
int pkl_uart_deinit(pkl_uart_port port);
// A failed write or read leaves errno as the system call set it (EAGAIN: the line is full or empty;
// EIO, ENXIO, EBADF: the line is gone).
int pkl_uart_write(pkl_uart_port port, const uint8_t *data, uint32_t len);
int pkl_uart_read(pkl_uart_port port, uint8_t *buf, uint32_t size);
// 0 when data can be read within timeout_ms (-1: no limit).
int pkl_uart_wait_for_data(pkl_uart_port port, int timeout_ms);
// The descriptor of an open port, for a wait on it beside other descriptors; -1 when not open.
int pkl_uart_get_fd(pkl_uart_port port);

// ASH (asynchronous serial host) constants: reserved bytes, frame controls, timers, limits.
#pragma once

#include <stdint.h>

// Reserved bytes.
#define ASH_FLAG 0x7E
#define ASH_ESC 0x7D
#define ASH_XON 0x11
#define ASH_XOFF 0x13
#define ASH_SUBSTITUTE 0x18
#define ASH_CANCEL 0x1A
#define ASH_WAKE 0xFF
#define ASH_FLIP 0x20

// Controls.
#define ASH_CONTROL_RST 0xC0
#define ASH_CONTROL_RSTACK 0xC1
#define ASH_CONTROL_ERROR 0xC2
#define ASH_CONTROL_ACK 0x80
#define ASH_CONTROL_NAK 0xA0
#define ASH_NRDY_BIT 0x08
#define ASH_RETX_BIT 0x08
#define ASH_VERSION 0x02

// Randomisation LFSR.
#define ASH_LFSR_SEED 0x42
#define ASH_LFSR_POLY 0xB8

// Reset codes of RSTACK / ERROR.
#define ASH_RESET_UNKNOWN 0x00
#define ASH_RESET_EXTERNAL 0x01
#define ASH_RESET_POWER_ON 0x02
#define ASH_RESET_WATCHDOG 0x03
#define ASH_RESET_ASSERT 0x06
#define ASH_RESET_BOOTLOADER 0x09
#define ASH_RESET_SOFTWARE 0x0B
#define ASH_ERROR_EXCEEDED_MAXIMUM_ACK_TIMEOUT_COUNT 0x51

// Timers (ms) and limits.
#define ASH_T_RX_ACK_INIT 1600
#define ASH_T_RX_ACK_MIN 400
#define ASH_T_RX_ACK_MAX 3200
#define ASH_T_RSTACK_MAX 3200
#define ASH_RESET_ATTEMPTS 5
#define ASH_ACK_TIMEOUTS 4
#define ASH_T_NRDY_REFRESH 480 // while nRdy is set it goes out again this often (the NCP resumes 1 s after the last)
#define ASH_CANCEL_COUNT 32 // Cancel bytes in front of RST to flush noise on the line

// Frame sizes without CRC and flag.
#define ASH_MAX_EZSP_LEN 220
#define ASH_MIN_DATA_LEN 4 // control + 3 EZSP bytes
#define ASH_MAX_FRAME_LEN (1 + ASH_MAX_EZSP_LEN + 2)
#define ASH_MAX_WIRE_LEN (2 * ASH_MAX_FRAME_LEN + 1)

// Serial link to the Bluetooth NCP: the port chosen by device name, the receive task
// "msg_sec_task" that takes the NCP's framed packets apart, and the byte pipe the BGLib transport
// reads. Frames from the NCP: 55 AA, big-endian length L (at most 256), L bytes of one BGAPI packet,
// CRC-16/MODBUS of the packet, big-endian. Commands to the NCP go out as bare BGAPI packets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MESH_GW_FRAME_MAX 256
#define MESH_GW_RX_BUF 8192
#define MESH_GW_PIPE_SIZE 4096
// An incomplete frame older than this is given up (115200 baud carries a whole frame in 23 ms).
#define NCP_RX_STALE_MS 1000
#define MESH_GW_PATH_MAX 255

// Opens the port of a device name holding "ttyS" or "ttyUSB" and a number, with the open codes
// (baud 1-9: 300 .. 115200; data bits 1-4: 5 .. 8, else 8; stop bits 1 or 2, else 1; parity 1 none,
// 2 odd, 3 even, else none). 0, or -1.
int mesh_gw_uart_open(const char *dev, int baud_code, int data_code, int stop_code, int parity_code);
// Closes the current port; the port layer's result.
int mesh_gw_uart_close(void);
// The current port id (number | type << 16), or -1.
int32_t mesh_gw_uart_port_get(void);

// Clears the pipe and the reassembly, opens the port at 115200 8N1 and starts "msg_sec_task".
// 0, or -1 ("error open %s").
int mesh_gw_uart_rx_start(const char *dev);
// Stops the receive task and closes the port (a host restart and the tests).
void mesh_gw_uart_rx_stop(void);

// The line went away (its other end closed, the adapter unplugged): the receive task closed the
// port ("NCP serial line %s lost"), and until it is open again writes fail without a log line.
bool mesh_gw_uart_line_lost(void);
// One attempt to open a lost line again at 115200 8N1, once its device is there: 0 when it is open
// again (or was not lost), -1 when it is still closed ("still closed" logged once a minute).
int mesh_gw_uart_reopen(void);

// Writes bytes to the open port: the port layer's result, -1 when no port is open.
int mesh_gw_uart_write(uint32_t len, const uint8_t *data);
// The BGLib output function: one bare packet to the NCP.
void cmd_host_uart_tx(uint32_t len, const uint8_t *data);

// The pipe: single producer (the receive task), single consumer (the BGLib reader).
int32_t mesh_gw_pipe_read(uint32_t len, uint8_t *buf); // len, or -1 (nothing taken)
int32_t mesh_gw_pipe_peek(void);
int mesh_gw_pipe_put(uint32_t len, const uint8_t *data); // 0, or -1 when it does not fit
int mesh_gw_pipe_get(uint32_t len, uint8_t *buf);        // 0, or -1
void mesh_gw_pipe_reset(void);

// Starts the link on a device path (at most 255 characters): the receive side on the port.
// 0, or -1.
int mesh_gw_link_init(const char *dev);
// The link mode flag: set by the core's power-up and initialisation, cleared when the receive side
// starts and when an NCP firmware upload begins.
void mesh_gw_link_mode_set(void);
void mesh_gw_link_mode_clear(void);
uint8_t mesh_gw_link_mode_get(void);

// True for the commands and the answer whose payload carries key material (network, application
// and device keys, the key refresh and the key export): traces show their class, id and length
// only. hdr: the 4-byte BGAPI header.
bool ncp_pkt_carries_key(const uint8_t *hdr);

// Installs the serial link's functions as the BGLib transport's bytes.
void mesh_gw_link_bglib_hooks(void);

// Reassembly of the NCP's frames, a pure codec: feed it the bytes as they are read; every
// complete, well-formed packet is handed to the callback. Corrupt input costs the bytes up to the
// next sync pattern and a counted log line.
typedef void (*ncp_rx_packet_cb)(const uint8_t *pkt, uint32_t len, void *arg);
// What the reassembly skipped, by cause.
typedef struct {
    uint32_t bad_len;   // length above 256, or one that disagrees with the packet's header
    uint32_t bad_crc;
    uint32_t bad_class; // a class id BGAPI does not have
    uint32_t overflow;  // the buffer would have grown past its size
    uint32_t stalled;   // incomplete frames given up after NCP_RX_STALE_MS
} ncp_rx_counters;
typedef struct {
    uint32_t len;
    uint32_t incomplete;    // incomplete passes in a row
    uint64_t pending_since; // when the pending incomplete frame was first seen (ms)
    ncp_rx_counters counters;
    uint8_t buf[MESH_GW_RX_BUF];
} ncp_rx_ctx;
void ncp_rx_init(ncp_rx_ctx *ctx);
void ncp_rx_feed(ncp_rx_ctx *ctx, const uint8_t *data, uint32_t len, ncp_rx_packet_cb cb, void *arg);
// The same at a given time on the gateway layer's clock (ms).
void ncp_rx_feed_at(ncp_rx_ctx *ctx, const uint8_t *data, uint32_t len, uint64_t now_ms, ncp_rx_packet_cb cb,
                    void *arg);
// CRC-16/MODBUS (reflected 0xA001, initial 0xFFFF, no final XOR).
uint16_t ncp_crc16_modbus(const uint8_t *data, uint32_t len);
// A copy of the live receive task's counters.
void mesh_gw_uart_rx_stats(ncp_rx_counters *out);

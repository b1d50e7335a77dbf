// Client of the maker's log server: a TLS connection on TCP port 12341 over which the panel logs in
// with its product credentials and Ethernet MAC, sends a heartbeat with its log settings and
// streams log data frames, each acknowledged by the server. The server switches remote logging on
// and off, sets the gateway layer's log level and can reboot the panel.
//
// Frames, both directions, integers big-endian: command (4 bytes), body length (4 bytes), body.
// Incoming bytes are reassembled by the length field across TLS reads; a frame whose declared body
// is longer than QUARN_SERVER_BODY_MAX ends the connection, since the stream cannot be resynced.
//
// Threads (never joined): connect, login and heartbeat, reader, and the upload thread of
// quarn_log_upload.cpp; and the wait-for-network thread, always started, which resolves the
// server's name (at once, then every 5 s until it resolves) and then starts the other four.
// Every call on the TLS session (read, write, shutdown) is made under the write lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- Settings: outside addresses and credentials. Defaults are the product's values. None of
// them is ever printed. The CA file (empty: the system's trusted store) serves both the log server
// and the device registration; certificate chain and host name are always verified.

#define QUARN_LOG_SERVER_PORT 12341
#define QUARN_REGISTER_PORT 443
#define QUARN_REGISTER_PATH "/ms/dev/register"

typedef struct quarn_client_settings {
    char log_host[128];       // log server host name or IPv4 address
    int log_port;             // 12341
    char product_key[65];     // sent in the login and the registration
    char product_secret[65];  // sent in the login
    char reg_host[128];       // device registration host
    int reg_port;             // 443
    char app_id[65];          // header "X-Gizwits-Application-Id"
    char auth_token[65];      // header "Authorization"
    char ca_file[256];        // PEM file of trusted CAs; empty: the system's store
} quarn_client_settings;

// A copy of the settings in force.
void quarn_client_settings_get(quarn_client_settings *out);
// Back to the defaults.
void quarn_client_settings_reset(void);
// Setters: 0, or -1 for a null or too long text or a port outside 1..65535 (nothing changes then).
int quarn_set_log_server(const char *host, int port);
int quarn_set_product_credentials(const char *key, const char *secret);
int quarn_set_register_server(const char *host, int port);
int quarn_set_register_credentials(const char *app_id, const char *token);
int quarn_set_ca_file(const char *path);

// Outside addresses from a settings file, read at start when it exists: a JSON object with any of
// "log_host", "log_port", "register_host", "register_port" (a PC root points them at loopback, so
// that a PC run looks no name up). logical is the product path (put under the root). 0 when the
// file is missing (nothing changes) or was taken; -1, with nothing changed, when it cannot be read
// or a value is not of its kind or out of range.
#define QUARN_SERVER_SETTINGS_FILE "/appconfigs/logserver.json"
int quarn_client_settings_load(const char *logical);

// ---- Frames.

#define QUARN_CMD_LOGIN 32      // panel -> server: key "|" secret "|" MAC
#define QUARN_CMD_HEART 33      // panel -> server: logFlag, logLevel as 4-byte unsigned each
#define QUARN_CMD_LOG_DATA 34   // panel -> server: MAC "|" then 1 to 40960 log bytes
#define QUARN_CMD_REPLY 35      // server -> panel: text
#define QUARN_CMD_REMOTE_LOG 36 // server -> panel: 4-byte 1 on / 0 off
#define QUARN_CMD_LOG_LEVEL 37  // server -> panel: 4-byte gateway log level
#define QUARN_CMD_REBOOT 38     // server -> panel: no body read

#define QUARN_FRAME_HEAD 8
#define QUARN_LOG_CHUNK 40960
// Longest body accepted from the server: its frames are short texts and 4-byte values.
#define QUARN_SERVER_BODY_MAX 1024
// MAC text (17) and "|" in front of the log bytes of a data frame.
#define QUARN_LOG_PREFIX_MAX 18
#define QUARN_LOG_FRAME_MAX (QUARN_FRAME_HEAD + QUARN_LOG_PREFIX_MAX + QUARN_LOG_CHUNK)

#define QUARN_REPLY_LOGIN_OK "Register successfully!"
#define QUARN_REPLY_UPLOAD_OK "Log file upload successfully!"

// Writes the 8-byte header. Returns 8.
size_t quarn_frame_put_head(uint8_t *out, uint32_t command, uint32_t body_len);
uint32_t quarn_frame_get_u32(const uint8_t *p);
// Login frame (key "|" secret "|" mac, no terminator). Length, or -1 when cap is too small.
int quarn_frame_login(uint8_t *out, size_t cap, const char *key, const char *secret, const char *mac);
// Heartbeat frame: 16 bytes.
int quarn_frame_heart(uint8_t *out, size_t cap, uint32_t log_flag, uint32_t log_level);
// Log data frame: mac "|" data. Length, or -1 when data is empty, longer than one chunk, or cap is
// too small.
int quarn_frame_log_data(uint8_t *out, size_t cap, const char *mac, const uint8_t *data, size_t len);

// Reassembly of server frames from a byte stream.
typedef struct quarn_frame_rx {
    uint8_t buf[QUARN_FRAME_HEAD + QUARN_SERVER_BODY_MAX];
    size_t used;
} quarn_frame_rx;
typedef void (*quarn_frame_cb)(const uint8_t *frame, size_t len, void *ctx);
void quarn_frame_rx_reset(quarn_frame_rx *rx);
// Takes n more bytes; calls cb with every whole frame (header and body) they complete. Returns 0,
// or -1 when a header declares a body longer than QUARN_SERVER_BODY_MAX (the buffer is reset).
int quarn_frame_rx_feed(quarn_frame_rx *rx, const uint8_t *data, size_t n, quarn_frame_cb cb, void *ctx);

// ---- Connection state.

typedef struct quarn_tcp_info {
    int sock;        // descriptor of the connected socket
    int tcp_connect; // 1: TCP connection and TLS session up
    int tcp_login;   // 1: the server accepted the login
    int uplog_ack;   // 1: the server acknowledged the last log frame
} quarn_tcp_info;

#define QUARN_TCP_SET_SOCK 0x01  // sock and tcp_connect
#define QUARN_TCP_SET_LOGIN 0x02 // tcp_login
#define QUARN_TCP_SET_ACK 0x08   // uplog_ack

quarn_tcp_info quarn_tcp_info_get(void);
void quarn_tcp_info_set(int mask, const quarn_tcp_info *values);
void quarn_tcp_info_clear(void);
void quarn_tcp_set_ack(void);

// Reconnect counter: 0 at start, -1 while a connection is up, raised by one at each teardown.
int quarn_tcp_reconnect_get(void);

// 1 while remote logging is on.
extern int quarn_log_upload_on;
// The server's IPv4 address text (at most 19 characters), empty until resolved.
extern char quarn_server_ip[20];

// ---- Operations.

// Resolves the log server (IPv4); on success runs the device registration. 1, or -1. May block
// for as long as the resolver waits: called on the wait-for-network thread only.
int quarn_serverinfo_init(void);
// Starts the connect, login/heartbeat, reader and upload threads. 1 when all four run, else 0.
int quarn_log_thread_init(void);
// Writes one whole frame under the write lock, up to 3 attempts; after the third failure the
// connection is torn down. 1, or 0. sock must be the connection's descriptor.
int quarn_tcp_write(int sock, const uint8_t *frame, size_t length);
// Builds and writes the login (QUARN_CMD_LOGIN) or heartbeat (any other command) frame. 1 or 0.
int quarn_tcp_data_generate(int sock, int command);
// Writes a log frame and waits for its acknowledgement, up to 3 attempts. 1, or -1.
int quarn_log_file_send(int sock, const uint8_t *frame, size_t length);
// Handles one whole server frame (header and body).
void quarn_tcp_data_parse(const uint8_t *frame, size_t length);
// Sets the gateway layer's global log level.
void setKoraLogLevel(int level);
// Remote logging off: empties /customer/log/quarn.log and sends the output back to /tmp/kora.log.
void quarn_log_stop(void);
// Tears the connection down (once per connection) and signals the connect thread.
void quarn_tcp_teardown(void);

// One connect attempt (TCP, then TLS with verification). Results:
#define QUARN_CONNECT_OK 1
#define QUARN_CONNECT_SOCKET (-1)    // "Create Socket Failed!", pause 60 s
#define QUARN_CONNECT_BIND (-2)      // "Client Bind Port Failed!", pause 60 s
#define QUARN_CONNECT_ADDRESS (-3)   // "Server IP Address Error!", pause 60 s
#define QUARN_CONNECT_REFUSED (-4)   // "Can Not Connect To %s!", pause 30 s
#define QUARN_CONNECT_TLS (-5)       // "SSL Connect failed!", pause 30 s
#define QUARN_CONNECT_NO_CONTEXT (-6) // no TLS context, pause 60 s
int quarn_tcp_connect_once(void);
// Pause in seconds the connect thread takes after a result of quarn_tcp_connect_once.
int quarn_tcp_connect_pause(int result);
// One pass of the login/heartbeat thread after its 5 s pause: logs in while not logged in, then
// sends a heartbeat. 1 when the heartbeat went out (the thread then waits 20 s), else 0.
int quarn_login_heart_once(void);
// One wait-and-read of the reader: waits up to wait_ms for data, reads and handles what came.
// 1 data handled, 0 nothing came, -1 the connection is down or was torn down.
int quarn_tcp_read_once(int wait_ms);

// Thread bodies.
void *pthread_tcp_connect(void *arg);
void *pthread_quarn_login_heart(void *arg);
void *pthread_quarn_tcp_read(void *arg);
void *pthread_quarn_wait_network(void *arg);

// All pauses of the client and the upload thread go through this function (milliseconds).
// Tests replace it to run the real loops at a faster pace; null restores the real sleep.
void quarn_client_set_sleep(void (*sleep_ms)(unsigned ms));
void quarn_client_sleep_ms(unsigned ms);

// The MAC text for the frames: the process's MAC text, read from the wired interface
// ("eth0" on the board) when it is still empty.
void quarn_client_mac(char out[18]);

// Ends the session (no teardown lines) and frees the TLS state: tests only.
void quarn_log_client_reset(void);

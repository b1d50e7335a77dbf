// HTTP/1.1 client over the transporters: URL split, connection opening (TLS for "https", TCP
// otherwise), request heads composed from option bits, plain and chunked request bodies, and the
// response head and content read through the http_parser library.
#pragma once

#include <stdint.h>

#include "kora_transporter.h"

// Request option bits.
#define HTTP_OPT_USER_AGENT 0x01   // "User-Agent: KORA_IOT_SDK"
#define HTTP_OPT_KEEP_ALIVE 0x02   // "Connection: keep-alive"
#define HTTP_OPT_CLOSE 0x04        // "Connection: close"; with 0x02 the request is refused
#define HTTP_OPT_CHUNKED 0x08      // "Transfer-Encoding: chunked"; the body goes out in chunks
#define HTTP_OPT_JSON 0x10         // "Content-Type: application/json"
#define HTTP_OPT_FORM 0x20         // "Content-Type: application/x-www-form-urlencoded" (not with 0x10)
#define HTTP_OPT_RANGE 0x40        // "Range: bytes=start-end"
#define HTTP_OPT_RAW 0x80          // raw exchange: head only, the caller streams the body
#define HTTP_OPT_FILE 0x100        // a file transfer (streamed): no whole-request deadline

#define HTTP_METHOD_GET 1
#define HTTP_METHOD_HEAD 2
#define HTTP_METHOD_POST 3
#define HTTP_METHOD_PUT 4

// Largest data part of one chunk of a chunked request body.
#define HTTP_CHUNK_MAX 4096
// Connect time-out and send time-out of every connection.
#define HTTP_CONNECT_TIMEOUT_MS 5000
#define HTTP_SEND_TIMEOUT_MS 5000

typedef struct http_conn http_conn; // one connection of the client

// Body source: supplies the body in pieces instead of one buffer.
typedef struct {
    uint32_t (*length)(void *user);                  // total body length
    int (*before_read)(void *user, uint32_t *chunk); // 0 on success; the piece size to ask for
    int (*read)(uint8_t *buf, uint32_t chunk, void *user); // bytes produced; fewer than 1 ends the body
    int (*after_read)(void *user);                   // 0 on success
    void *user;
} http_custom_content_ops;

// Request description.
typedef struct http_inf_req http_inf_req;
typedef void (*http_header_hook)(http_conn *conn, void *user);
struct http_inf_req {
    uint32_t method;
    const char *url;
    uint32_t version; // 0 "HTTP/1.0", 1 "HTTP/1.1"
    const uint8_t *body;
    uint32_t body_len;
    http_header_hook header_hook;
    void *hook_user;
    uint32_t range_start;
    uint32_t range_len;
    const http_custom_content_ops *content_ops;
};

// Parsed response head.
typedef struct {
    uint32_t status;
    uint32_t content_length; // 0 when absent
    uint32_t chunked;        // 1: chunked transfer coding
    int has_accept_ranges;
    char accept_ranges[32];
    int keep_alive; // 1 when the server keeps the connection
} http_resp_head;

// Parts of a URL, pointing into the caller's buffer (at least strlen(url) + 10 bytes).
typedef struct {
    const char *scheme;
    const char *host;
    const char *path; // path and query, "/" when the URL has none
    uint16_t port;    // written port, 80 when none
} http_url_parts;

// 0; -1 without a scheme or for an unparsable URL; -2 bad arguments or a buffer too small.
int httpc_parse_url(const char *url, char *buf, uint32_t size, http_url_parts *out);

// Opens a connection for the URL: 0 with *out; -1 bad URL, -3 no memory, or the transporter's
// connect error (its host is then dropped from the name cache).
int httpc_open(const char *url, http_conn **out);
// Closes and frees; null is ignored.
void httpc_close(http_conn *conn);
// Closes the connection's transport and keeps the record (its owner frees it with httpc_close).
void httpc_shutdown(http_conn *conn);

// Composes the request head: 0; -2 bad arguments or conflicting options, -3 no memory, -1 the
// connection cannot take a request (a response still being read, or the server closed it).
int httpc_prepare(http_conn *conn, const http_inf_req *req, uint32_t opts);
// Adds "name: value" to the head being prepared (header hooks): 0, -2, -3.
int http_add_header(http_conn *conn, const char *name, const char *value);
// Sends the prepared head, and then the body unless raw: 0 or a negative code.
int httpc_send(http_conn *conn, const http_inf_req *req, uint32_t opts, int with_body);
// Writes bytes as they are: the count, -1 on error.
int httpc_write(http_conn *conn, const uint8_t *data, uint32_t len);
// Writes one chunk of chunked coding (len 0: the last chunk): len on success, a negative code.
int httpc_write_chunk(http_conn *conn, const uint8_t *data, uint32_t len);
// Reads and parses the response head: 0 or a negative code (-1 malformed or closed early,
// -2 bad arguments or no request outstanding, or the transport's error).
int httpc_get_resp(http_conn *conn, http_resp_head *head);
// Reads content: bytes (> 0), 0 at the end of the body (or when the connection closed before a
// sized body was whole), or a negative code (a broken chunked body, a transport error, no
// response head read).
int httpc_read_content(http_conn *conn, uint8_t *buf, uint32_t len);
// 1 while the connection can carry another request.
int httpc_is_alive(const http_conn *conn);
// 1 when the connection ended under a request (the peer closed, or a transport error).
int httpc_is_broken(const http_conn *conn);

// Settings of the layer: response wait in seconds (default 5); a value 0..5 (default 3).
int http_inf_set_recv_wait(uint8_t seconds);
uint8_t http_inf_get_recv_wait(void);
// Deadline of a whole request from its send to the end of its answer, on the gateway's monotonic
// clock (default 30 s; 0 restores the default). Past it, a request whose answer head is not whole
// fails as -2055 and a body read as -4362. File transfers (ranged, raw, HTTP_OPT_FILE) have none.
#define HTTP_REQUEST_DEADLINE_MS_DEF 30000u
void http_inf_set_request_deadline_ms(uint32_t ms);
uint32_t http_inf_get_request_deadline_ms(void);
int http_cfg_byte_set(uint8_t value);
uint8_t http_cfg_byte_get(void);
// Local IPv4 address (host order) to bind new connections to, 0 for none; null removes.
typedef uint32_t (*httpc_local_addr_cb)(void);
void httpc_set_local_addr_cb(httpc_local_addr_cb cb);

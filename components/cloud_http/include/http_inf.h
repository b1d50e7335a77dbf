// HTTP request layer: one request described by a record, run over a one-shot connection or a
// session kept per scheme, host and port, and answered through a response callback; range
// downloads and raw exchanges (the caller streams the body and reads the answer itself); and the
// URL object that the cloud API request fills with its query parameters.
#pragma once

#include <stdint.h>

#include "http_client.h"

// Errors of the layer.
#define HTTP_INF_ERR_SESSION_GONE (-11)
#define HTTP_URL_ERR_FULL (-2048)
#define HTTP_URL_ERR_TABLE_FULL (-2049)
#define HTTP_INF_ERR_OPEN (-2050)
#define HTTP_INF_ERR_PREPARE (-2051)
#define HTTP_INF_ERR_SEND (-2052)
#define HTTP_INF_ERR_RESP_HEAD (-2055)
#define HTTP_INF_ERR_RANGE (-2063)

#define HTTP_SESSION_KEEP_MS_DEF 5000

// Response description (also the handle of a raw exchange).
typedef struct http_inf_session http_inf_session;
struct http_inf_session {
    uint32_t chunked;
    uint32_t content_length;
    http_conn *conn;
    int (*read)(http_conn *conn, uint8_t *buf, uint32_t len); // content read
    void *ctx;          // the caller's context (where the callback stores its result)
    uint32_t status;
    void *caller_buf;   // the caller's buffer, passed through
    void *hook_user;    // the hook pointer when the request has no header hook, else null
};

typedef int (*http_inf_resp_cb)(http_inf_session *resp);

int http_inf_run_req(http_inf_req *req, const char *url, uint32_t opts, http_inf_resp_cb cb, void *caller_buf,
                     void *ctx, int use_session);
int http_inf_exec(http_inf_req *req, const char *url, uint32_t opts, http_inf_resp_cb cb, void *caller_buf,
                  void *ctx, http_conn *conn);
int http_inf_run_req_session(http_inf_req *req, const char *url, uint32_t opts, http_inf_resp_cb cb,
                             void *caller_buf, void *ctx);
int http_inf_set_session_keep_time(uint16_t ms);
// Sessions currently kept (for diagnostics and tests).
int http_inf_session_count(void);

// Builders.
int http_inf_get(const char *url, http_inf_resp_cb cb, void *ctx, http_header_hook hook, void *hook_user);
int http_inf_get_file(const char *url, http_inf_resp_cb cb, void *ctx, uint32_t range_start, uint32_t range_len,
                      int use_session);
int http_inf_post(const char *url, http_inf_resp_cb cb, const uint8_t *body, uint32_t body_len,
                  http_header_hook hook, void *hook_user, void *caller_buf, void *ctx, uint32_t opts,
                  int use_session);
int http_inf_post_simple(const char *url, http_inf_resp_cb cb, const uint8_t *body, uint32_t body_len,
                         http_header_hook hook, void *hook_user, void *ctx);
int http_inf_put_simple(const char *url, http_inf_resp_cb cb, const uint8_t *body, uint32_t body_len,
                        http_header_hook hook, void *hook_user, void *ctx);
// PUT of a buffer (the same as http_inf_put_simple under the name the replacement uses).
int http_inf_put_buf(const char *url, http_inf_resp_cb cb, const uint8_t *data, uint32_t len, http_header_hook hook,
                     void *hook_user, void *ctx);
int http_inf_put_custom(const char *url, http_inf_resp_cb cb, const http_custom_content_ops *ops,
                        http_header_hook hook, void *hook_user, void *ctx);
int http_inf_post_raw(const char *url, http_inf_session *ex, uint32_t total_len, uint32_t opts);
int http_inf_get_raw(const char *url, http_inf_session *ex, uint32_t range_start, uint32_t range_len,
                     http_header_hook hook, void *hook_user);
int http_inf_put_raw(const char *url, uint32_t content_len, http_inf_session *ex, http_header_hook hook,
                     void *hook_user);

// Raw exchange operations.
int http_inf_raw_write(http_inf_session *ex, const uint8_t *data, uint32_t len, int chunk);
int http_inf_raw_get_resp(http_inf_session *ex);
int http_inf_raw_read(http_inf_session *ex, uint8_t *buf, uint32_t len);
int http_inf_raw_close(http_inf_session *ex);

// URL object: a base URL with room for query parameters, one allocation.
typedef struct {
    uint8_t cap;
    uint8_t cnt;
    char *params[1]; // cap entries
} http_url_param_tbl;

typedef struct {
    http_url_param_tbl *tbl;
    char *cursor;
    uint16_t used;
    uint16_t size;
    char buf[1]; // size bytes, then the parameter table
} http_url_h;

http_url_h *create_http_url_h(uint16_t size, uint8_t cap);
void del_http_url_h(http_url_h *h);
int http_url_h_set_base(http_url_h *h, const char *base);
int http_url_h_add_param(http_url_h *h, const char *key, const char *value);

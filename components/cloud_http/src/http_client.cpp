// HTTP/1.1 client: the request side is composed here, the response side is parsed by http_parser.
#include "http_client.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <http_parser.h>

#include <atomic>

#include "dns_cache.h"
#include "pal_log.h"
#include "pal_system.h"
#include "tcp_transporter.h"
#include "uni_time.h"

namespace {

uint8_t s_recv_wait_s = 5;
std::atomic<uint32_t> s_deadline_ms{HTTP_REQUEST_DEADLINE_MS_DEF};
uint8_t s_cfg_byte = 3;
httpc_local_addr_cb s_local_addr_cb;

// Receive buffer size: one transporter read fed to the parser.
constexpr uint32_t RX_SIZE = 4096;
constexpr uint32_t HEAD_MAX = 8192; // longest request head

enum conn_state : uint8_t {
    ST_IDLE = 0,     // no request outstanding
    ST_PREPARED = 1, // head composed, not sent
    ST_SENT = 2,     // request sent, response head not read
    ST_BODY = 3,     // response head read, content being read
};

} // namespace

struct http_conn {
    kora_transporter_t trans;
    char *host;
    uint16_t port; // connected port
    conn_state state;
    bool broken;   // the peer closed or a transport error happened
    bool no_reuse; // the last answer ends the connection
    bool used;     // a request was run before
    uint32_t method;
    uint64_t due_ms; // the request's deadline on the gateway's monotonic clock, 0 none
    // Head being composed.
    char *head;
    uint32_t head_len;
    bool head_err;
    // Response.
    http_parser parser;
    http_resp_head resp;
    bool headers_done;
    bool message_done;
    char field[32]; // header name being received (cut)
    uint32_t field_len;
    bool field_done; // the value part of the current header is being received
    bool in_ranges;  // the current header is Accept-Ranges
    uint32_t ranges_len;
    // Decoded body bytes not handed out yet (what one receive produced).
    uint8_t *pend;
    uint32_t pend_len, pend_pos;
    uint8_t rx[RX_SIZE];
};

namespace {

int timeout_ms() { return (int)s_recv_wait_s * 1000; }

uint64_t now_ms() {
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

http_conn *of(http_parser *p) { return (http_conn *)p->data; }

int on_header_field(http_parser *p, const char *at, size_t len) {
    http_conn *c = of(p);
    if (c->field_done) { // a new header begins
        c->field_len = 0;
        c->field_done = false;
        c->in_ranges = false;
    }
    for (size_t i = 0; i < len && c->field_len < sizeof c->field - 1; i++) c->field[c->field_len++] = at[i];
    c->field[c->field_len] = 0;
    return 0;
}

int on_header_value(http_parser *p, const char *at, size_t len) {
    http_conn *c = of(p);
    if (!c->field_done) {
        c->field_done = true;
        c->in_ranges = strcasecmp(c->field, "Accept-Ranges") == 0;
        if (c->in_ranges) {
            c->resp.has_accept_ranges = 1;
            c->ranges_len = 0;
        }
    }
    if (c->in_ranges) {
        for (size_t i = 0; i < len && c->ranges_len < sizeof c->resp.accept_ranges - 1; i++)
            c->resp.accept_ranges[c->ranges_len++] = at[i];
        c->resp.accept_ranges[c->ranges_len] = 0;
    }
    return 0;
}

int on_headers_complete(http_parser *p) {
    http_conn *c = of(p);
    c->headers_done = true;
    c->resp.status = p->status_code;
    c->resp.chunked = (p->flags & F_CHUNKED) ? 1 : 0;
    if (!c->resp.chunked && p->content_length != ULLONG_MAX) {
        if (p->content_length > UINT32_MAX) return -1; // no body of this size is read into memory
        c->resp.content_length = (uint32_t)p->content_length;
    }
    c->resp.keep_alive = http_should_keep_alive(p) ? 1 : 0;
    // A HEAD answer has no body whatever its length says.
    return c->method == HTTP_METHOD_HEAD ? 1 : 0;
}

int on_body(http_parser *p, const char *at, size_t len) {
    http_conn *c = of(p);
    // One receive yields at most RX_SIZE body bytes; pend has room for them.
    if (c->pend_len + len > RX_SIZE) return -1;
    memcpy(c->pend + c->pend_len, at, len);
    c->pend_len += (uint32_t)len;
    return 0;
}

int on_message_complete(http_parser *p) {
    http_conn *c = of(p);
    c->message_done = true;
    if (!http_should_keep_alive(p)) c->no_reuse = true;
    http_parser_pause(p, 1); // bytes after the answer belong to nothing we asked for
    return 0;
}

const http_parser_settings PARSER_SETTINGS = [] {
    http_parser_settings s;
    memset(&s, 0, sizeof s);
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
}();

// One receive fed to the parser: 0 fed, 1 the peer closed (also fed as end of input), < 0 error.
int receive_once(http_conn *c) {
    // Each receive waits the response wait, and no longer than the request's deadline allows: an
    // answer that trickles in ends as a failed read once the deadline has passed.
    int wait = timeout_ms();
    if (c->due_ms) {
        uint64_t now = now_ms();
        if (now >= c->due_ms) {
            PR_ERR("request deadline of %u ms passed", (unsigned)s_deadline_ms.load());
            c->broken = true;
            return -1;
        }
        if (c->due_ms - now < (uint64_t)wait) wait = (int)(c->due_ms - now);
    }
    int n = kora_transporter_read(c->trans, c->rx, (int)sizeof c->rx, wait);
    if (n < 0) {
        c->broken = true;
        return n;
    }
    c->pend_len = c->pend_pos = 0;
    size_t fed = http_parser_execute(&c->parser, &PARSER_SETTINGS, (const char *)c->rx, (size_t)n);
    enum http_errno err = HTTP_PARSER_ERRNO(&c->parser);
    if (n == 0) c->broken = true;
    if (err == HPE_PAUSED) {
        // Paused at the end of the answer: anything behind it is unasked data.
        if (fed < (size_t)n) c->no_reuse = true;
        return n == 0 ? 1 : 0;
    }
    if (n == 0) return 1; // the end of input: the caller judges what was left unfinished
    if (err != HPE_OK) {
        PR_DEBUG("http parse error: %s", http_errno_name(err));
        c->broken = true;
        return -1;
    }
    return n == 0 ? 1 : 0;
}

int write_all(http_conn *c, const uint8_t *data, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        int n = kora_transporter_write(c->trans, data + done, (int)(len - done), HTTP_SEND_TIMEOUT_MS);
        if (n <= 0) {
            c->broken = true;
            return n < 0 ? n : -1;
        }
        done += (uint32_t)n;
    }
    return 0;
}

int head_append(http_conn *c, const char *fmt, const char *a, const char *b) {
    if (c->head_err) return -3;
    char *dst = c->head + c->head_len;
    uint32_t room = HEAD_MAX - c->head_len;
    int n = b ? snprintf(dst, room, fmt, a, b) : snprintf(dst, room, fmt, a);
    if (n < 0 || (uint32_t)n >= room) {
        c->head_err = true;
        c->head[c->head_len] = 0;
        return -3;
    }
    c->head_len += (uint32_t)n;
    return 0;
}

const char *method_name(uint32_t m) {
    switch (m) {
    case HTTP_METHOD_GET: return "GET";
    case HTTP_METHOD_HEAD: return "HEAD";
    case HTTP_METHOD_POST: return "POST";
    case HTTP_METHOD_PUT: return "PUT";
    default: return nullptr;
    }
}

} // namespace

int http_inf_set_recv_wait(uint8_t seconds) {
    s_recv_wait_s = seconds;
    return 0;
}
uint8_t http_inf_get_recv_wait(void) { return s_recv_wait_s; }
void http_inf_set_request_deadline_ms(uint32_t ms) { s_deadline_ms = ms ? ms : HTTP_REQUEST_DEADLINE_MS_DEF; }
uint32_t http_inf_get_request_deadline_ms(void) { return s_deadline_ms.load(); }
int http_cfg_byte_set(uint8_t value) {
    if (value > 5) return -2;
    s_cfg_byte = value;
    return 0;
}
uint8_t http_cfg_byte_get(void) { return s_cfg_byte; }
void httpc_set_local_addr_cb(httpc_local_addr_cb cb) { s_local_addr_cb = cb; }

int httpc_parse_url(const char *url, char *buf, uint32_t size, http_url_parts *out) {
    if (!url || !buf || !out) return -2;
    size_t ulen = strlen(url);
    if (size < ulen + 10) return -2;
    struct http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(url, ulen, 0, &u) != 0) return -1;
    if (!(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST))) return -1;
    // scheme \0 host \0 path(+query) \0 within ulen + 10 bytes.
    char *p = buf;
    auto put = [&](uint16_t off, uint16_t len) {
        char *start = p;
        memcpy(p, url + off, len);
        p += len;
        *p++ = 0;
        return start;
    };
    out->scheme = put(u.field_data[UF_SCHEMA].off, u.field_data[UF_SCHEMA].len);
    out->host = put(u.field_data[UF_HOST].off, u.field_data[UF_HOST].len);
    if (u.field_set & (1 << UF_PATH)) {
        uint16_t off = u.field_data[UF_PATH].off;
        uint16_t end = (u.field_set & (1 << UF_QUERY)) ? u.field_data[UF_QUERY].off + u.field_data[UF_QUERY].len
                                                        : off + u.field_data[UF_PATH].len;
        out->path = put(off, (uint16_t)(end - off));
    } else if (u.field_set & (1 << UF_QUERY)) {
        char *start = p;
        *p++ = '/';
        *p++ = '?';
        memcpy(p, url + u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
        p += u.field_data[UF_QUERY].len;
        *p++ = 0;
        out->path = start;
    } else {
        out->path = put(0, 0);
        ((char *)out->path)[0] = '/';
        ((char *)out->path)[1] = 0;
        p++;
    }
    out->port = (u.field_set & (1 << UF_PORT)) ? u.port : 80;
    return 0;
}

int httpc_open(const char *url, http_conn **out) {
    if (!url || !out) return -2;
    size_t size = strlen(url) + 10;
    char *buf = (char *)pal_malloc(size);
    if (!buf) return -3;
    http_url_parts parts;
    int ret = httpc_parse_url(url, buf, (uint32_t)size, &parts);
    if (ret != 0) {
        pal_free(buf);
        return -1;
    }
    bool tls = strcasecmp(parts.scheme, "https") == 0;
    int port = parts.port;
    if (tls && port == 80) port = 443;
    http_conn *c = (http_conn *)pal_calloc(1, sizeof(http_conn));
    if (c) {
        c->host = (char *)pal_malloc(strlen(parts.host) + 1);
        c->pend = (uint8_t *)pal_malloc(RX_SIZE);
        c->head = (char *)pal_malloc(HEAD_MAX);
        c->trans = kora_transporter_create(tls ? KORA_TRANS_TYPE_TLS : KORA_TRANS_TYPE_TCP);
    }
    if (!c || !c->host || !c->pend || !c->head || !c->trans) {
        pal_free(buf);
        httpc_close(c);
        return -3;
    }
    strcpy(c->host, parts.host);
    c->port = (uint16_t)port;
    pal_free(buf);

    tcp_transporter_opts opts;
    memset(&opts, 0, sizeof opts);
    opts.blocking = 1;
    opts.send_timeout_ms = HTTP_SEND_TIMEOUT_MS;
    if (s_local_addr_cb) opts.bind_addr = s_local_addr_cb();
    kora_transporter_ctrl(c->trans, KORA_TRANS_CMD_SET_OPTS, &opts);
    ret = kora_transporter_connect(c->trans, c->host, port, HTTP_CONNECT_TIMEOUT_MS);
    if (ret != 0) {
        // A cached address that does not answer is forgotten; the next lookup tries the others.
        uni_dns_cache_del(c->host);
        lower_dns_cache_priority();
        httpc_close(c);
        return ret;
    }
    *out = c;
    return 0;
}

void httpc_close(http_conn *c) {
    if (!c) return;
    if (c->trans) {
        kora_transporter_close(c->trans);
        kora_transporter_destroy(c->trans);
    }
    pal_free(c->host);
    pal_free(c->pend);
    pal_free(c->head);
    pal_free(c);
}

int httpc_is_alive(const http_conn *c) {
    if (!c || c->broken || c->no_reuse) return 0;
    // An answer not read to its end leaves bytes on the connection that no later request owns.
    if (c->state == ST_SENT || c->state == ST_PREPARED || (c->state == ST_BODY && !c->message_done)) return 0;
    return 1;
}

int httpc_is_broken(const http_conn *c) { return !c || c->broken ? 1 : 0; }

void httpc_shutdown(http_conn *c) {
    if (!c || !c->trans) return;
    kora_transporter_close(c->trans);
    c->broken = true;
    c->state = ST_IDLE;
}

int httpc_prepare(http_conn *c, const http_inf_req *req, uint32_t opts) {
    if (!c || !req || !req->url) return -2;
    if ((opts & HTTP_OPT_KEEP_ALIVE) && (opts & HTTP_OPT_CLOSE)) return -2;
    const char *mname = method_name(req->method);
    if (!mname) return -2;
    if (c->broken || c->no_reuse) return -1;
    if (c->state == ST_SENT || (c->state == ST_BODY && !c->message_done)) return -1;
    if (c->used) {
        // A kept connection that turned readable while idle was closed by the server (or sends
        // what nobody asked for): it cannot carry this request.
        if (kora_transporter_poll_read(c->trans, 0) != 0) {
            c->broken = true;
            return -1;
        }
    }
    uint32_t body_len = req->content_ops ? req->content_ops->length(req->content_ops->user) : req->body_len;
    bool has_len_header = (req->method == HTTP_METHOD_POST || req->method == HTTP_METHOD_PUT) &&
                          !(opts & HTTP_OPT_CHUNKED);
    if (has_len_header && body_len == 0) {
        PR_ERR("HTTPC: content len is 0");
        return -2;
    }
    size_t ulen = strlen(req->url) + 10;
    char *buf = (char *)pal_malloc(ulen);
    if (!buf) return -3;
    http_url_parts parts;
    int ret = httpc_parse_url(req->url, buf, (uint32_t)ulen, &parts);
    if (ret != 0) {
        pal_free(buf);
        return -2;
    }
    c->head_len = 0;
    c->head_err = false;
    c->head[0] = 0;
    char line[64];
    snprintf(line, sizeof line, " %s/%s\r\n", "HTTP", req->version ? "1.1" : "1.0");
    head_append(c, "%s ", mname, nullptr);
    head_append(c, "%s", parts.path, nullptr);
    head_append(c, "%s", line, nullptr);
    bool tls = strcasecmp(parts.scheme, "https") == 0;
    int def_port = tls ? 443 : 80;
    if (c->port != def_port) {
        snprintf(line, sizeof line, "%s:%u", parts.host, (unsigned)c->port);
        head_append(c, "Host: %s\r\n", line, nullptr);
    } else {
        head_append(c, "Host: %s\r\n", parts.host, nullptr);
    }
    pal_free(buf);
    c->state = ST_PREPARED;
    if (opts & HTTP_OPT_USER_AGENT) http_add_header(c, "User-Agent", "KORA_IOT_SDK");
    if (opts & HTTP_OPT_KEEP_ALIVE) http_add_header(c, "Connection", "keep-alive");
    if (opts & HTTP_OPT_CLOSE) http_add_header(c, "Connection", "close");
    if (opts & HTTP_OPT_JSON)
        http_add_header(c, "Content-Type", "application/json");
    else if (opts & HTTP_OPT_FORM)
        http_add_header(c, "Content-Type", "application/x-www-form-urlencoded");
    if (opts & HTTP_OPT_CHUNKED) http_add_header(c, "Transfer-Encoding", "chunked");
    if (has_len_header) {
        snprintf(line, sizeof line, "%u", (unsigned)body_len);
        http_add_header(c, "Content-Length", line);
    }
    if (opts & HTTP_OPT_RANGE) {
        snprintf(line, sizeof line, "bytes=%u-%u", (unsigned)req->range_start,
                 (unsigned)(req->range_start + req->range_len - 1));
        http_add_header(c, "Range", line);
    }
    if (req->header_hook) req->header_hook(c, req->hook_user);
    if (c->head_err) {
        c->state = ST_IDLE;
        return -3;
    }
    return 0;
}

int http_add_header(http_conn *c, const char *name, const char *value) {
    if (!c || !name || !value) return -2;
    if (c->state != ST_PREPARED) return -2;
    // A header text with a line break would end the head early.
    if (strpbrk(name, "\r\n:") || strpbrk(value, "\r\n")) return -2;
    return head_append(c, "%s: %s\r\n", name, value);
}

int httpc_write(http_conn *c, const uint8_t *data, uint32_t len) {
    if (!c || (!data && len)) return -1;
    return write_all(c, data, len) == 0 ? (int)len : -1;
}

int httpc_write_chunk(http_conn *c, const uint8_t *data, uint32_t len) {
    if (!c || (!data && len)) return -2;
    uint32_t done = 0;
    char size_line[16];
    do {
        uint32_t n = len - done > HTTP_CHUNK_MAX ? HTTP_CHUNK_MAX : len - done;
        int sl = snprintf(size_line, sizeof size_line, "%x\r\n", (unsigned)n);
        int ret = write_all(c, (const uint8_t *)size_line, (uint32_t)sl);
        if (ret == 0 && n) ret = write_all(c, data + done, n);
        if (ret == 0) ret = write_all(c, (const uint8_t *)"\r\n", 2);
        if (ret != 0) return ret;
        done += n;
    } while (done < len);
    return (int)len;
}

int httpc_send(http_conn *c, const http_inf_req *req, uint32_t opts, int with_body) {
    if (!c || !req || c->state != ST_PREPARED) return -2;
    // File transfers stream files of any length: only the other requests have a deadline.
    c->due_ms = (opts & (HTTP_OPT_RANGE | HTTP_OPT_RAW | HTTP_OPT_FILE)) ? 0 : now_ms() + s_deadline_ms.load();
    int ret = write_all(c, (const uint8_t *)c->head, c->head_len);
    if (ret == 0) ret = write_all(c, (const uint8_t *)"\r\n", 2);
    if (ret == 0 && with_body) {
        bool chunked = (opts & HTTP_OPT_CHUNKED) != 0;
        if (req->content_ops) {
            const http_custom_content_ops *ops = req->content_ops;
            uint32_t chunk = HTTP_CHUNK_MAX;
            ret = ops->before_read ? ops->before_read(ops->user, &chunk) : 0;
            if (chunk == 0 || chunk > 65536) chunk = HTTP_CHUNK_MAX;
            uint8_t *piece = ret == 0 ? (uint8_t *)pal_malloc(chunk) : nullptr;
            if (ret == 0 && !piece) ret = -3;
            while (ret == 0) {
                int n = ops->read(piece, chunk, ops->user);
                if (n < 1) break;
                if ((uint32_t)n > chunk) n = (int)chunk;
                ret = chunked ? (httpc_write_chunk(c, piece, (uint32_t)n) < 0 ? -1 : 0)
                              : write_all(c, piece, (uint32_t)n);
            }
            pal_free(piece);
            if (ops->after_read && ops->after_read(ops->user) != 0 && ret == 0) ret = -1;
        } else if (req->body && req->body_len) {
            ret = chunked ? (httpc_write_chunk(c, req->body, req->body_len) < 0 ? -1 : 0)
                          : write_all(c, req->body, req->body_len);
        }
        if (ret == 0 && chunked) ret = httpc_write_chunk(c, nullptr, 0) < 0 ? -1 : 0;
    }
    if (ret != 0) {
        c->broken = true;
        c->state = ST_IDLE;
        return ret;
    }
    c->method = req->method;
    c->used = true;
    c->state = ST_SENT;
    http_parser_init(&c->parser, HTTP_RESPONSE);
    c->parser.data = c;
    memset(&c->resp, 0, sizeof c->resp);
    c->headers_done = c->message_done = false;
    c->field_len = 0;
    c->field_done = true;
    c->in_ranges = false;
    c->pend_len = c->pend_pos = 0;
    return 0;
}

int httpc_get_resp(http_conn *c, http_resp_head *head) {
    if (!c || !head || c->state != ST_SENT) return -2;
    while (!c->headers_done) {
        int r = receive_once(c);
        if (r < 0) return r;
        if (r == 1 && !c->headers_done) {
            c->broken = true;
            return -1; // closed before the head was whole
        }
    }
    c->state = ST_BODY;
    *head = c->resp;
    return 0;
}

int httpc_read_content(http_conn *c, uint8_t *buf, uint32_t len) {
    if (!c || !buf || c->state != ST_BODY) return -2;
    if (len == 0) return 0;
    while (c->pend_pos >= c->pend_len) {
        if (c->message_done) return 0;
        if (c->broken) return c->resp.chunked ? -1 : 0;
        int r = receive_once(c);
        if (r < 0) return r;
        if (r == 1 && !c->message_done && c->pend_pos >= c->pend_len) {
            // Closed early: a chunked body is broken; a sized one is short (the caller counts).
            return c->resp.chunked ? -1 : 0;
        }
    }
    uint32_t n = c->pend_len - c->pend_pos;
    if (n > len) n = len;
    memcpy(buf, c->pend + c->pend_pos, n);
    c->pend_pos += n;
    return (int)n;
}

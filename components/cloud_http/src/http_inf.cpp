// HTTP request layer: one-shot and kept connections, the request builders, raw exchanges and the
// URL object.
#include "http_inf.h"

#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "log_seq.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"

namespace {

// A connection kept for later requests to the same scheme, host and port.
struct inf_session {
    // Scheme and host are heap copies owned by the record. The buffer handed to the URL parser is
    // freed when the request returns, while the record stays in the list for later requests.
    char *scheme;
    char *host;
    uint16_t port; // as written in the URL (80 when none)
    http_conn *conn;
    // Set to the current time plus the keep time after a successful request. A new record holds 0
    // here, but no expiry pass can see that: the mutex is held from its insertion until the value
    // is set or the record is removed.
    uint64_t expiry_ms;
    inf_session *next;
};

// One mutex covers both the list and the whole run of a request over a listed connection, so
// requests on kept connections run one at a time, even to different hosts. One timer serves all
// sessions; it aims at the earliest expiry instead of running once per session.
struct session_table {
    pthread_mutex_t mutex;
    TIMER_ID timer;
    inf_session *head; // oldest first
};

// Guards the creation of s_tbl in session_mgr_init. The list behind s_tbl has its own mutex.
pthread_mutex_t s_init_lock = PTHREAD_MUTEX_INITIALIZER;
session_table *s_tbl;
// Milliseconds in 16 bits, so 65,535 ms is the longest keep time. It is read when a request ends.
uint16_t s_keep_ms = HTTP_SESSION_KEEP_MS_DEF;
// Retry delay of an expiry pass that found the table busy with a request.
constexpr uint32_t EXPIRY_RETRY_MS = 200;

uint64_t now_ms() {
    uint32_t s = 0, ms = 0;
    uni_get_system_time(&s, &ms);
    // The cast has to come before the multiplication: 4,294,968 seconds times 1000 is already more
    // than 32 bits can hold.
    return (uint64_t)s * 1000 + ms;
}

void session_free(inf_session *s) {
    // Null is accepted because http_inf_run_req_session passes on whatever its allocation gave,
    // including nothing.
    if (!s) return;
    httpc_close(s->conn);
    pal_free(s->scheme);
    pal_free(s->host);
    pal_free(s);
}

void unlink_session(inf_session *s) {
    // pp points at the link that leads to the current record, so removing the head needs no
    // special case. The caller holds the table mutex and still owns the record afterwards; it is
    // unlinked here, not freed.
    for (inf_session **pp = &s_tbl->head; *pp; pp = &(*pp)->next) {
        if (*pp == s) {
            *pp = s->next;
            return;
        }
    }
}

// Under the table mutex: delay to the earliest expiry, or -1 without sessions.
int64_t earliest_delay(uint64_t now) {
    int64_t best = -1;
    for (inf_session *s = s_tbl->head; s; s = s->next) {
        // An expiry already passed counts as 0, so the unsigned subtraction cannot wrap. With now
        // at 10,000 and expiries at 10,600 and 10,250, the delays are 600 and 250 and the result
        // is 250.
        int64_t d = s->expiry_ms > now ? (int64_t)(s->expiry_ms - now) : 0;
        if (best < 0 || d < best) best = d;
    }
    return best;
}

void session_timer_cb(TIMER_ID, void *) {
    // A request holds the mutex for its whole run; the timer thread must not wait behind it.
    if (pthread_mutex_trylock(&s_tbl->mutex) != 0) {
        // The timer is started as TIMER_ONCE, so this path must arm it again; otherwise the
        // sessions would stay open until some later request started the timer.
        sys_start_timer(s_tbl->timer, EXPIRY_RETRY_MS, TIMER_ONCE);
        return;
    }
    uint64_t now = now_ms();
    // pp moves on only past a record that is kept. After a removal the same link already leads to
    // the next record, which still has to be tested.
    for (inf_session **pp = &s_tbl->head; *pp;) {
        inf_session *s = *pp;
        if (s->expiry_ms <= now) {
            PR_DEBUG("HTTP Session %s://%s:%d timeout.", s->scheme, s->host, (int)s->port);
            *pp = s->next;
            session_free(s);
        } else {
            pp = &s->next;
        }
    }
    // The expired records are gone by now, so the delay comes from the survivors. With an empty
    // list the timer is left stopped, and the next successful request starts it.
    int64_t d = earliest_delay(now);
    if (d >= 0) sys_start_timer(s_tbl->timer, (uint32_t)d, TIMER_ONCE);
    pthread_mutex_unlock(&s_tbl->mutex);
}

int session_mgr_init() {
    pthread_mutex_lock(&s_init_lock);
    int ret = 0;
    if (!s_tbl) {
        // The zeroed block gives an empty list. Each later step undoes the earlier ones when it
        // fails, so a failed call leaves s_tbl null and the next call tries again from the start.
        session_table *t = (session_table *)pal_calloc(1, sizeof(session_table));
        if (!t) {
            ret = -3;
        } else if (pthread_mutex_init(&t->mutex, nullptr) != 0) {
            pal_free(t);
            ret = -1;
        } else if ((ret = pal_sw_timer_create(session_timer_cb, nullptr, &t->timer)) != 0) {
            pthread_mutex_destroy(&t->mutex);
            pal_free(t);
        } else {
            // Published last, once mutex and timer both exist. The timer callback uses s_tbl
            // without a null test; that holds because the timer is merely created here and is
            // first started by a request that runs after this point.
            s_tbl = t;
        }
    }
    pthread_mutex_unlock(&s_init_lock);
    return ret;
}

int content_read(http_conn *conn, uint8_t *buf, uint32_t len) { return httpc_read_content(conn, buf, len); }

// Returns null when the allocation fails; the caller tests both copies together before it uses
// them.
char *dup_text(const char *t) {
    size_t n = strlen(t) + 1;
    char *d = (char *)pal_malloc(n);
    if (d) memcpy(d, t, n);
    return d;
}

// Path of a URL for logs: the query is left out (signed URLs carry secrets there).
void url_for_log(const char *url, char *out, size_t size) {
    size_t n = strcspn(url, "?");
    if (n >= size) n = size - 1;
    memcpy(out, url, n);
    out[n] = 0;
}

} // namespace

int http_inf_exec(http_inf_req *req, const char *url, uint32_t opts, http_inf_resp_cb cb, void *caller_buf,
                  void *ctx, http_conn *conn) {
    if (!req || !url) return -2;
    bool raw = (opts & HTTP_OPT_RAW) != 0;
    // The two modes need different things. A raw request hands its connection back through ctx and
    // runs no callback; any other request delivers its answer through cb. The test comes before
    // the connection is opened, so a bad call costs no network traffic.
    if (raw ? !ctx : !cb) return -2;
    // Decides who closes the connection: one opened here is closed here, except after a successful
    // raw start, while one passed in belongs to the caller on every path.
    bool one_shot = conn == nullptr;
    if (one_shot) {
        int r = httpc_open(url, &conn);
        if (r != 0) {
            char shown[256];
            url_for_log(url, shown, sizeof shown);
            PR_ERR("Open session failed: %s (%d)", shown, r);
            log_seq_record_report("http", 23, LS_TYPE_INT, r);
            return HTTP_INF_ERR_OPEN;
        }
    }
    int ret = 0;
    http_resp_head head;
    int r = httpc_prepare(conn, req, opts);
    if (r != 0) {
        PR_ERR("Prepare request failed: %d", r);
        ret = HTTP_INF_ERR_PREPARE;
        goto fail;
    }
    r = httpc_send(conn, req, opts, raw ? 0 : 1);
    if (r != 0) {
        PR_ERR("Send request failed: %d", r);
        ret = HTTP_INF_ERR_SEND;
        goto fail;
    }
    // A raw exchange stops after the request has been sent. The caller goes on with
    // http_inf_raw_write, http_inf_raw_get_resp and http_inf_raw_read, and has to end with
    // http_inf_raw_close, since nothing here closes the connection after this return. If an
    // earlier step failed, ex->conn was not written.
    if (raw) {
        ((http_inf_session *)ctx)->conn = conn;
        return 0;
    }
    r = httpc_get_resp(conn, &head);
    if (r != 0) {
        PR_ERR("Get resp header failed: %d", r);
        ret = HTTP_INF_ERR_RESP_HEAD;
        goto fail;
    }
    if (opts & HTTP_OPT_RANGE) {
        // A missing Accept-Ranges header is tolerated, but one that is present must read exactly
        // "bytes". A 206 with 500 bytes and no such header passes; the same answer with "none"
        // ends in HTTP_INF_ERR_RANGE, and the callback is not run.
        bool ok = head.content_length != 0 && (head.status == 200 || head.status == 206) &&
                  (!head.has_accept_ranges || strcmp(head.accept_ranges, "bytes") == 0);
        if (!ok) {
            PR_ERR("Server Maybe Not support download in range. %u %d %s", (unsigned)head.content_length,
                   (int)head.status, head.has_accept_ranges ? head.accept_ranges : "");
            ret = HTTP_INF_ERR_RANGE;
            goto fail;
        }
    }
    {
        // This object lives on the stack for the length of the callback. A callback may read the
        // body through it but must not keep its address.
        http_inf_session resp;
        memset(&resp, 0, sizeof resp);
        resp.chunked = head.chunked;
        resp.content_length = head.content_length;
        resp.conn = conn;
        resp.read = content_read;
        resp.ctx = ctx;
        resp.status = head.status;
        resp.caller_buf = caller_buf;
        // hook_user serves two purposes. With a header hook it belongs to the hook and the
        // callback sees null; without one it is a free value for the callback, which is how
        // iot_httpc_resp_decode receives the API name.
        resp.hook_user = req->header_hook ? nullptr : req->hook_user;
        ret = cb(&resp);
    }
    // The callback's own result is returned as it is. On a kept connection a nonzero result also
    // makes http_inf_run_req_session drop the session.
    if (one_shot) httpc_close(conn);
    return ret;
fail:
    // A connection that failed a request is not used again; a given one stays its owner's record.
    if (one_shot)
        httpc_close(conn);
    else
        httpc_shutdown(conn);
    return ret;
}

int http_inf_run_req_session(http_inf_req *req, const char *url, uint32_t opts, http_inf_resp_cb cb,
                             void *caller_buf, void *ctx) {
    if (!req || !url) return -2;
    size_t size = strlen(url) + 10;
    char *buf = (char *)pal_malloc(size);
    if (!buf) return -3;
    int ret = session_mgr_init();
    if (ret != 0) {
        pal_free(buf);
        return ret;
    }
    http_url_parts parts;
    ret = httpc_parse_url(url, buf, (uint32_t)size, &parts);
    if (ret != 0) {
        pal_free(buf);
        return ret;
    }
    // Held until the request and its callback have finished. A callback must therefore not start
    // another session request or call http_inf_session_count: its own thread already holds this
    // mutex.
    pthread_mutex_lock(&s_tbl->mutex);
    inf_session *s = s_tbl->head;
    for (; s; s = s->next) {
        // All three parts must match. The same host under another scheme or port gets a connection
        // of its own.
        if (s->port == parts.port && strcmp(s->scheme, parts.scheme) == 0 && strcmp(s->host, parts.host) == 0)
            break;
    }
    if (!s) {
        s = (inf_session *)pal_calloc(1, sizeof(inf_session));
        if (s) {
            s->scheme = dup_text(parts.scheme);
            s->host = dup_text(parts.host);
            s->port = parts.port;
        }
        if (!s || !s->scheme || !s->host) {
            session_free(s);
            ret = -3;
            goto out;
        }
        // The record joins the list only after the connection has opened, so a failed open frees
        // it without any unlinking.
        ret = httpc_open(url, &s->conn);
        if (ret != 0) {
            session_free(s);
            goto out;
        }
        // Appending at the tail keeps the order promised at the list head. Reuse does not move a
        // record, so the order is that of creation, not of last use.
        inf_session **pp = &s_tbl->head;
        while (*pp) pp = &(*pp)->next;
        *pp = s;
        PR_DEBUG("NEW HTTP Session %s://%s:%d.", s->scheme, s->host, (int)s->port);
    }
    ret = http_inf_exec(req, url, opts, cb, caller_buf, ctx, s->conn);
    // A nonzero result, whether from the transport or from the callback, ends the session, because
    // unread bytes of the old answer could otherwise be taken for the next one. http_inf_exec
    // merely shuts down a connection it was given; the close comes with session_free.
    if (ret != 0 || !httpc_is_alive(s->conn)) {
        // A connection that ended with a complete answer ("Connection: close") served its
        // request: only one that broke under it makes the request fail.
        if (ret == 0 && httpc_is_broken(s->conn))
            ret = HTTP_INF_ERR_SESSION_GONE;
        unlink_session(s);
        session_free(s);
        goto out;
    }
    {
        // The inner block keeps these initialised variables out of the scope that the jumps to out
        // enter; C++ does not allow a goto past them.
        uint64_t now = now_ms();
        s->expiry_ms = now + s_keep_ms;
        int64_t d = earliest_delay(now);
        if (d >= 0) {
            // A timer that is already running may be left alone. If it fires before anything has
            // expired, the pass removes nothing and arms itself again with the right delay.
            if (!pal_sw_timer_is_running(s_tbl->timer))
                sys_start_timer(s_tbl->timer, (uint32_t)d, TIMER_ONCE);
            else if ((int64_t)s_keep_ms < d)
                sys_start_timer(s_tbl->timer, (uint32_t)d, TIMER_ONCE);
        }
    }
out:
    pthread_mutex_unlock(&s_tbl->mutex);
    pal_free(buf);
    return ret;
}

int http_inf_run_req(http_inf_req *req, const char *url, uint32_t opts, http_inf_resp_cb cb, void *caller_buf,
                     void *ctx, int use_session) {
    if (use_session) return http_inf_run_req_session(req, url, opts, cb, caller_buf, ctx);
    return http_inf_exec(req, url, opts, cb, caller_buf, ctx, nullptr);
}

int http_inf_set_session_keep_time(uint16_t ms) {
    // Expiry times already given out stay as they are; a session takes the new value at its next
    // successful request.
    s_keep_ms = ms;
    return 0;
}

int http_inf_session_count(void) {
    if (!s_tbl) return 0;
    // This waits for a running session request to finish, since that request holds the same mutex
    // throughout.
    pthread_mutex_lock(&s_tbl->mutex);
    int n = 0;
    for (inf_session *s = s_tbl->head; s; s = s->next) n++;
    pthread_mutex_unlock(&s_tbl->mutex);
    return n;
}

// ---- Builders ----

namespace {

void req_init(http_inf_req *r, uint32_t method, const char *url) {
    // Clearing first matters: the builders set just the fields they need and rely on null pointers
    // and zero lengths in the others.
    memset(r, 0, sizeof *r);
    r->version = 1;
    r->method = method;
    r->url = url;
}

} // namespace

int http_inf_get(const char *url, http_inf_resp_cb cb, void *ctx, http_header_hook hook, void *hook_user) {
    if (!url || !cb) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_GET, url);
    r.header_hook = hook;
    r.hook_user = hook_user;
    return http_inf_run_req(&r, url, 0x03, cb, nullptr, ctx, 0);
}

int http_inf_get_file(const char *url, http_inf_resp_cb cb, void *ctx, uint32_t range_start, uint32_t range_len,
                      int use_session) {
    if (!url || !cb) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_GET, url);
    uint32_t opts = 0x03 | HTTP_OPT_FILE;
    // A length of 0 selects the whole file, and range_start is then ignored. Start 1000 with
    // length 500 fills both range fields; start 1000 with length 0 sends neither.
    if (range_len != 0) {
        PR_DEBUG("Get File In Range Mode [%d %d]", (int)range_start, (int)range_len);
        opts = 0x43 | HTTP_OPT_FILE;
        r.range_start = range_start;
        r.range_len = range_len;
    } else {
        PR_DEBUG("Get File In Full Mode");
    }
    return http_inf_run_req(&r, url, opts, cb, nullptr, ctx, use_session);
}

int http_inf_post(const char *url, http_inf_resp_cb cb, const uint8_t *body, uint32_t body_len,
                  http_header_hook hook, void *hook_user, void *caller_buf, void *ctx, uint32_t opts,
                  int use_session) {
    if (!url || !cb) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_POST, url);
    r.body = body;
    r.body_len = body_len;
    r.header_hook = hook;
    r.hook_user = hook_user;
    return http_inf_run_req(&r, url, opts, cb, caller_buf, ctx, use_session);
}

int http_inf_post_simple(const char *url, http_inf_resp_cb cb, const uint8_t *body, uint32_t body_len,
                         http_header_hook hook, void *hook_user, void *ctx) {
    if (!url) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_POST, url);
    r.body = body;
    r.body_len = body_len;
    r.header_hook = hook;
    r.hook_user = hook_user;
    // cb is not tested here, unlike in http_inf_get. http_inf_exec refuses a null callback with -2
    // before it opens a connection.
    return http_inf_run_req(&r, url, 0, cb, nullptr, ctx, 0);
}

int http_inf_put_simple(const char *url, http_inf_resp_cb cb, const uint8_t *body, uint32_t body_len,
                        http_header_hook hook, void *hook_user, void *ctx) {
    if (!url) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_PUT, url);
    r.body = body;
    r.body_len = body_len;
    r.header_hook = hook;
    r.hook_user = hook_user;
    return http_inf_run_req(&r, url, 0, cb, nullptr, ctx, 0);
}

int http_inf_put_buf(const char *url, http_inf_resp_cb cb, const uint8_t *data, uint32_t len, http_header_hook hook,
                     void *hook_user, void *ctx) {
    return http_inf_put_simple(url, cb, data, len, hook, hook_user, ctx);
}

int http_inf_put_custom(const char *url, http_inf_resp_cb cb, const http_custom_content_ops *ops,
                        http_header_hook hook, void *hook_user, void *ctx) {
    if (!url) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_PUT, url);
    r.content_ops = ops;
    r.header_hook = hook;
    r.hook_user = hook_user;
    return http_inf_run_req(&r, url, 0, cb, nullptr, ctx, 0);
}

int http_inf_post_raw(const char *url, http_inf_session *ex, uint32_t total_len, uint32_t opts) {
    if (!url || !ex) return -2;
    // Without the raw bit http_inf_exec would ask for a callback, and there is none to give it.
    if (!(opts & HTTP_OPT_RAW)) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_POST, url);
    r.body_len = total_len;
    // A length of 0 means that the size is not known in advance, so the body goes out in chunks.
    // The caller then writes it with http_inf_raw_write and chunk set to 1.
    if (total_len == 0) opts |= HTTP_OPT_CHUNKED;
    return http_inf_exec(&r, url, opts, nullptr, nullptr, ex, nullptr);
}

int http_inf_get_raw(const char *url, http_inf_session *ex, uint32_t range_start, uint32_t range_len,
                     http_header_hook hook, void *hook_user) {
    if (!url || !ex) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_GET, url);
    r.header_hook = hook;
    r.hook_user = hook_user;
    uint32_t opts = 0x83;
    if (range_len != 0) {
        PR_DEBUG("Get RAW In Range Mode [%u %u]", (unsigned)range_start, (unsigned)range_len);
        opts = 0xC3;
        r.range_start = range_start;
        r.range_len = range_len;
    } else {
        PR_DEBUG("Get RAW In Full Mode");
    }
    return http_inf_exec(&r, url, opts, nullptr, nullptr, ex, nullptr);
}

int http_inf_put_raw(const char *url, uint32_t content_len, http_inf_session *ex, http_header_hook hook,
                     void *hook_user) {
    if (!url || !ex) return -2;
    http_inf_req r;
    req_init(&r, HTTP_METHOD_PUT, url);
    r.body_len = content_len;
    r.header_hook = hook;
    r.hook_user = hook_user;
    return http_inf_exec(&r, url, content_len == 0 ? 0x8B : 0x83, nullptr, nullptr, ex, nullptr);
}

// ---- Raw exchanges ----

int http_inf_raw_write(http_inf_session *ex, const uint8_t *data, uint32_t len, int chunk) {
    // Null data is refused only together with a nonzero length, so an empty write can get through.
    // Any chunk value other than 1 means a plain write.
    if (!ex || (!data && len)) return -2;
    if (chunk == 1) return httpc_write_chunk(ex->conn, data, len);
    return httpc_write(ex->conn, data, len);
}

int http_inf_raw_get_resp(http_inf_session *ex) {
    if (!ex) return -2;
    http_resp_head head;
    // To be called once the body has been written. A failure leaves the connection open, so
    // http_inf_raw_close is still due.
    if (httpc_get_resp(ex->conn, &head) != 0) return HTTP_INF_ERR_RESP_HEAD;
    ex->chunked = head.chunked;
    ex->content_length = head.content_length;
    ex->status = head.status;
    return 0;
}

int http_inf_raw_read(http_inf_session *ex, uint8_t *buf, uint32_t len) {
    if (!ex || !buf || len == 0) return -1;
    return httpc_read_content(ex->conn, buf, len);
}

// Closes the connection but does not free ex, which stays the caller's.
int http_inf_raw_close(http_inf_session *ex) {
    if (!ex) return -2;
    httpc_close(ex->conn);
    ex->conn = nullptr;
    return 0;
}

// ---- URL object ----

http_url_h *create_http_url_h(uint16_t size, uint8_t cap) {
    if (size == 0) size = 1024;
    // The size is counted in 16 bits where this object is stored; refuse what would wrap there.
    if ((uint32_t)size + 4u * cap + 16u > 0xFFFFu) return nullptr;
    // Everything sits in one allocation: the header, then size bytes of text, then the parameter
    // table. The table offset is rounded up to the table's alignment; with an alignment of 8,
    // offset 1037 becomes 1040. One pal_free in del_http_url_h therefore releases it all.
    size_t tbl_off = offsetof(http_url_h, buf) + size;
    tbl_off = (tbl_off + alignof(http_url_param_tbl) - 1) & ~(alignof(http_url_param_tbl) - 1);
    size_t total = tbl_off + offsetof(http_url_param_tbl, params) + sizeof(char *) * (cap ? cap : 1);
    http_url_h *h = (http_url_h *)pal_calloc(1, total);
    if (!h) return nullptr;
    h->size = size;
    h->cursor = h->buf;
    h->tbl = (http_url_param_tbl *)((uint8_t *)h + tbl_off);
    // The true capacity is stored, even for 0, where one slot is allocated all the same;
    // http_url_h_add_param then refuses every parameter.
    h->tbl->cap = cap;
    return h;
}

void del_http_url_h(http_url_h *h) { pal_free(h); }

// Comes before the parameters: the cursor goes back to the end of the base, so texts added earlier
// would be overwritten.
int http_url_h_set_base(http_url_h *h, const char *base) {
    if (!h || !base) return -2;
    size_t n = strlen(base);
    if (n >= h->size) n = h->size - 1u;
    memcpy(h->buf, base, n);
    h->buf[n] = 0;
    h->used = (uint16_t)n;
    h->cursor = h->buf + n;
    return 0;
}

int http_url_h_add_param(http_url_h *h, const char *key, const char *value) {
    if (!h || !key || !value) return -2;
    char *end = h->buf + h->size;
    // The test for 0 must come first, or an empty base would read the byte before the buffer. used
    // counts the base and its "?" but not the parameters, so the mark is added once.
    if (h->used == 0 || h->buf[h->used - 1] != '?') {
        if (h->cursor + 1 >= end) return HTTP_URL_ERR_FULL;
        *h->cursor++ = '?';
        *h->cursor = 0;
        h->used++;
    }
    size_t room = (size_t)(end - h->cursor);
    int n = snprintf(h->cursor, room, "%s=%s", key, value);
    if (n < 0) return -1;
    if ((size_t)n >= room) {
        *h->cursor = 0;
        return HTTP_URL_ERR_FULL;
    }
    // The text has already been written at this point, so it is ended again at its first byte. The
    // cursor has not moved, and the entry leaves no trace in the URL.
    if (h->tbl->cnt >= h->tbl->cap) {
        *h->cursor = 0;
        return HTTP_URL_ERR_TABLE_FULL;
    }
    h->tbl->params[h->tbl->cnt++] = h->cursor;
    h->cursor += n + 1;
    return 0;
}

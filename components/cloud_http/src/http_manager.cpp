// HTTP session manager: a slot table of kept connections, guarded by one mutex during lookup,
// insertion and removal; connections are opened and used outside it.
#include "http_manager.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "pal_log.h"
#include "pal_system.h"

namespace {

http_manager s_mgr;
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
// Covers only the one-time setup in http_manager_get and is released before s_mutex is taken, so
// the two locks are not nested.
pthread_mutex_t s_init = PTHREAD_MUTEX_INITIALIZER;

// The URL up to, not including, its last "/"; false when the URL has none.
bool url_base(const char *url, char *base) {
    snprintf(base, HTTP_MGR_BASE_LEN, "%s", url);
    char *slash = strrchr(base, '/');
    if (!slash) return false;
    *slash = 0;
    return true;
}

} // namespace

http_manager *http_manager_get(void) {
    pthread_mutex_lock(&s_init);
    // The first caller fills the table and later callers get the same address. The flag is tested
    // under the lock, so a second thread cannot clear slots that the first has begun to use.
    if (!s_mgr.inited) {
        memset(&s_mgr, 0, sizeof s_mgr);
        s_mgr.mutex = &s_mutex;
        s_mgr.ops.session_create = http_session_create;
        s_mgr.ops.send = http_send;
        s_mgr.ops.receive = http_receive;
        s_mgr.ops.session_destory = http_session_destory;
        s_mgr.ops.read_content = http_read_content;
        s_mgr.inited = 1;
    }
    pthread_mutex_unlock(&s_init);
    return &s_mgr;
}

http_mgr_session *http_session_create(const char *url, uint32_t tag) {
    if (!url) return nullptr;
    http_manager_get();
    PR_DEBUG("create http session for url: %s, %d", url, (int)tag);
    char base[HTTP_MGR_BASE_LEN];
    if (!url_base(url, base)) {
        // Without a "/" there is no base to share the connection by.
        PR_ERR("create http session: url without path");
        return nullptr;
    }
    pthread_mutex_lock(&s_mutex);
    int free_slot = -1;
    for (int i = 0; i < HTTP_MGR_SESSION_MAX; i++) {
        http_mgr_session *s = s_mgr.slots[i];
        // The scan does not stop at an empty slot, because a matching idle session may sit further
        // on. Of several empty slots the one with the highest index is used.
        if (!s) {
            free_slot = i;
        } else if (s->state == HTTP_MGR_ST_IDLE && strcmp(s->base, base) == 0) {
            pthread_mutex_unlock(&s_mutex);
            PR_DEBUG("http session exist for url %s %x", base, (unsigned)(uintptr_t)s);
            return s;
        }
    }
    if (free_slot < 0) {
        pthread_mutex_unlock(&s_mutex);
        PR_ERR("exceed maximum session num");
        return nullptr;
    }
    http_mgr_session *s = (http_mgr_session *)pal_calloc(1, sizeof(http_mgr_session));
    if (!s) {
        pthread_mutex_unlock(&s_mutex);
        PR_ERR("Malloc session failed: %s", base);
        return nullptr;
    }
    // The slot is taken in this state before the mutex is released. A lookup matches idle sessions
    // only, so nobody is handed a session without a connection; a second caller for the same base
    // meanwhile opens one of its own.
    s->state = HTTP_MGR_ST_OPENING;
    s->tag = tag;
    memcpy(s->base, base, sizeof base);
    s_mgr.slots[free_slot] = s;
    pthread_mutex_unlock(&s_mutex);

    // Opening can take as long as the network does, so it runs without the mutex and other
    // sessions stay usable.
    http_conn *conn = nullptr;
    int ret = httpc_open(url, &conn);
    if (ret != 0) {
        PR_ERR("Open session failed: %s (%d)", base, ret);
        pthread_mutex_lock(&s_mutex);
        // The slot is cleared under the mutex before the memory goes, so a scan of the table
        // cannot meet a freed session.
        s_mgr.slots[free_slot] = nullptr;
        pthread_mutex_unlock(&s_mutex);
        pal_free(s);
        return nullptr;
    }
    s->conn = conn;
    s->state = HTTP_MGR_ST_IDLE;
    PR_DEBUG("create http session done, session id: %x", (unsigned)(uintptr_t)s);
    return s;
}

int http_send(http_mgr_session *s, const http_inf_req *req, uint32_t opts) {
    PR_DEBUG("http_send: %x", (unsigned)(uintptr_t)s);
    if (!s || !req) return -2;
    pthread_mutex_lock(&s_mutex);
    bool idle = s->state == HTTP_MGR_ST_IDLE;
    // Test and change happen under one lock, so of two threads sending on the same session one
    // wins and the other gets -6.
    if (idle) s->state = HTTP_MGR_ST_SENT;
    pthread_mutex_unlock(&s_mutex);
    if (!idle) {
        PR_ERR("http_send NO session match");
        return -6;
    }
    s->opts = opts;
    // This copies the structure, not what its pointers lead to; the URL and the body remain the
    // caller's.
    s->req = *req;
    int ret = httpc_prepare(s->conn, req, opts);
    if (ret == 0) ret = httpc_send(s->conn, req, opts, (opts & HTTP_OPT_RAW) ? 0 : 1);
    if (ret != 0) {
        PR_ERR("http_send request failed: %d", ret);
        // The state stays at sent after a failure. The session is then neither found by a lookup
        // nor accepted for another send, and it keeps its slot until http_session_destory is
        // called.
        return -2052;
    }
    PR_DEBUG("http_send done");
    return 0;
}

int http_receive(http_mgr_session *s, http_resp_head *head) {
    PR_DEBUG("http_receive: %x", (unsigned)(uintptr_t)s);
    if (!s || !head) return -2;
    if (s->state != HTTP_MGR_ST_SENT) {
        PR_ERR("http_receive NO session match");
        return -6;
    }
    int ret = httpc_get_resp(s->conn, head);
    if (ret != 0) {
        PR_ERR("Get resp header failed: %d", ret);
        return -2055;
    }
    PR_DEBUG("http_receive: code %d", (int)head->status);
    s->state = HTTP_MGR_ST_IDLE;
    PR_DEBUG("http_receive: done %x", (unsigned)(uintptr_t)s);
    return 0;
}

int http_read_content(http_mgr_session *s, const http_resp_head *head, uint8_t **out) {
    if (!s || !head || !out) return -2;
    // The extra zeroed byte ends the content, so it can be read as text; a length of 0 gives an
    // empty string.
    uint8_t *buf = (uint8_t *)pal_calloc(1, (size_t)head->content_length + 1);
    if (!buf) {
        PR_ERR("Malloc Buffer Size:%d failed", (int)head->content_length + 1);
        return -3;
    }
    uint32_t got = 0;
    // A read may return less than was asked for, so the loop goes on to the announced length. An
    // end of data before that gives -16, a read error -15, and in both cases *out is not touched.
    while (got < head->content_length) {
        int n = httpc_read_content(s->conn, buf + got, head->content_length - got);
        if (n < 0) {
            pal_free(buf);
            return -15;
        }
        if (n == 0) break;
        got += (uint32_t)n;
    }
    if (got < head->content_length) {
        pal_free(buf);
        return -16;
    }
    *out = buf;
    return 0;
}

int http_session_destory(http_mgr_session *s) {
    PR_DEBUG("http_session_destory: %x", (unsigned)(uintptr_t)s);
    int ret = -6;
    pthread_mutex_lock(&s_mutex);
    for (int i = 0; s && i < HTTP_MGR_SESSION_MAX; i++) {
        // The pointer is compared, not followed, so one that is not in the table simply gives -6,
        // as does null. Whoever clears the slot is the one who closes and frees, so two calls at
        // once cannot both free the session.
        if (s_mgr.slots[i] == s) {
            s_mgr.slots[i] = nullptr;
            ret = 0;
            break;
        }
    }
    pthread_mutex_unlock(&s_mutex);
    if (ret == 0) {
        httpc_close(s->conn);
        pal_free(s);
    }
    PR_DEBUG("http_session_destory done: %d", ret);
    return ret;
}

http_mgr_session *http_session_find(const char *base) {
    if (!base) return nullptr;
    http_mgr_session *found = nullptr;
    pthread_mutex_lock(&s_mutex);
    for (int i = 0; i < HTTP_MGR_SESSION_MAX && !found; i++) {
        if (s_mgr.slots[i] && strcmp(s_mgr.slots[i]->base, base) == 0) found = s_mgr.slots[i];
    }
    pthread_mutex_unlock(&s_mutex);
    return found;
}

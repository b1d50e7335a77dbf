// RPC service: the JSON-RPC endpoint over the frame base, its node table, methods and
// subscriptions.
#include "svc_rpc.h"

#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Both sides use this name: kora_rpc_init registers a handler for it, and svc_rpc_subscribe calls
// it on the other node. As it is taken, svc_rpc_method_declare refuses it afterwards.
#define SUBSCRIBE_METHOD "kora_rpc_subscribe"
// In seconds, as the frame base counts call time-outs. It bounds how long subscribing or
// unsubscribing waits for the other node.
#define SUBSCRIBE_TIMEOUT 3

// One entry of the method table. The list is guarded by method_mutex, and user is handed to the
// handler but never freed here.
struct svc_rpc_method_ent {
    svc_rpc_method_ent *next;
    SVC_RPC_METHOD handler;
    void *user;
    char name[RPC_FUNC_NAME_LEN + 1];
};

// A remote node that wants notifications of func from this one. id must be found in the local node
// table when svc_rpc_publish runs, since address and key are looked up there each time.
struct svc_rpc_subscriber {
    svc_rpc_subscriber *next;
    char id[RPC_SUB_ID_LEN + 1];
    char func[RPC_FUNC_NAME_LEN + 1];
};

// The other direction: notifications of func that this node expects from node id. on_notify looks
// entries up by both texts together.
struct svc_rpc_subscription {
    svc_rpc_subscription *next;
    SVC_RPC_SUB_HANDLER handler;
    void *user;
    char id[RPC_SUB_ID_LEN + 1];
    char func[RPC_FUNC_NAME_LEN + 1];
};

namespace {

// Shared between a thread blocked in svc_rpc_call_sync and sync_cb, which fills in status and
// posts sem. The waiting thread owns it and frees it after waking up; answer points at the
// caller's own message.
struct SyncCall {
    int status;
    SEM_HANDLE sem;
    jrpc_msg *answer;
    svc_rpc_ctx *svc;
};

// State of one asynchronous call. After a successful start it belongs to async_cb, which frees it
// once the user's callback has returned.
struct AsyncCall {
    SVC_RPC_ASYNC_CB cb;
    jrpc_msg answer;
    svc_rpc_ctx *svc;
    void *user;
};

// dst must have room for max + 1 bytes. Longer text is cut without notice: "sensor" with max 4
// becomes "sens". Names that are later compared are therefore length-checked by the callers first.
void copy_name(char *dst, const char *src, size_t max)
{
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Encrypts or decrypts text into a new buffer (NUL-terminated after decryption), or copies it when
// no crypt callback is installed. Freed with crypt_free.
int crypt_apply(svc_rpc_ctx *svc, const uint8_t *in, uint32_t len, const uint8_t *key, int op, uint8_t **out,
                uint32_t *out_len)
{
    if (svc->crypt == nullptr) {
        uint8_t *p = (uint8_t *)pal_malloc(len + 1);
        if (p == nullptr) {
            return -3;
        }
        memcpy(p, in, len);
        p[len] = 0;
        *out = p;
        *out_len = len;
        return 0;
    }
    // The callback gets the input through data and leaves its result there. That result is later
    // handed back to it by crypt_free, so it has to be a buffer of its own and not the input,
    // which belongs to the caller.
    uint8_t *data = (uint8_t *)in;
    uint32_t n = len;
    int ret = svc->crypt(&data, &n, key, op);
    if (ret != 0) {
        return ret;
    }
    *out = data;
    *out_len = n;
    return 0;
}

// Chooses the way of freeing by whether a callback is installed now, not when the buffer was made.
// Installing one between crypt_apply and crypt_free would hand it a buffer it did not allocate.
void crypt_free(svc_rpc_ctx *svc, uint8_t *buf)
{
    if (buf == nullptr) {
        return;
    }
    if (svc->crypt == nullptr) {
        pal_free(buf);
        return;
    }
    uint32_t n = 0;
    svc->crypt(&buf, &n, nullptr, SVC_RPC_CRYPT_FREE);
}

// Decrypts and parses an answer body into msg: 0, -1.
int open_body(svc_rpc_ctx *svc, const uint8_t *body, uint32_t len, const uint8_t *key, jrpc_msg *msg)
{
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    if (crypt_apply(svc, body, len, key, SVC_RPC_DECRYPT, &plain, &n) != 0) {
        return -1;
    }
    // The decrypted text is parsed up to its length only.
    char *text = (char *)pal_malloc(n + 1);
    int ret = -1;
    if (text != nullptr) {
        memcpy(text, plain, n);
        text[n] = 0;
        ret = jrpc_parse(msg, text) == 0 ? 0 : -1;
        pal_free(text);
    }
    crypt_free(svc, plain);
    return ret;
}

// The send callback of the frame base. It turns the peer text back into address and port, and a
// datagram sent only in part counts as a failure.
int send_cb(const char *peer, const uint8_t *frame, uint32_t len, void *user)
{
    svc_rpc_ctx *svc = (svc_rpc_ctx *)user;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (rpc_node_addr_parse(peer, &addr, &port) != 0) {
        PR_ERR("rpc addr parse error -> %s", peer);
        return -1;
    }
    int n = pal_net_send_to(svc->fd, frame, len, addr, port);
    return n == (int)len ? 0 : -1;
}

// Prints, encrypts under key and sends an answer to a request.
void send_answer(svc_rpc_ctx *svc, jrpc_msg *answer, const char *peer, uint16_t seq)
{
    char *text = jrpc_print(answer);
    jrpc_free(answer);
    if (text == nullptr) {
        PR_ERR("jrpc print error");
        return;
    }
    uint8_t *enc = nullptr;
    uint32_t n = 0;
    if (crypt_apply(svc, (const uint8_t *)text, (uint32_t)strlen(text), svc->key, SVC_RPC_ENCRYPT, &enc, &n) == 0) {
        rpc_base_msg m = {enc, n, 0, nullptr, peer, nullptr, svc->key};
        int ret = rpc_base_reply(&svc->base, &m, seq);
        if (ret != 0) {
            PR_ERR("rpc base reply failed %d", ret);
        }
        crypt_free(svc, enc);
    }
    cJSON_free(text);
}

// Runs for a request whose frame has passed the checks of rpc_base_recv. It decrypts and parses
// the body, looks up the method, runs its handler and sends back what the handler put into answer;
// broken JSON, an invalid request or an unknown method gets an error answer instead.
int on_request(const char *peer, const uint8_t *body, uint32_t len, void *user, uint16_t seq)
{
    svc_rpc_ctx *svc = (svc_rpc_ctx *)user;
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    if (crypt_apply(svc, body, len, svc->key, SVC_RPC_DECRYPT, &plain, &n) != 0) {
        return -1; // undecryptable: no answer, the caller's call times out
    }
    char *text = (char *)pal_malloc(n + 1);
    if (text == nullptr) {
        crypt_free(svc, plain);
        return -3;
    }
    memcpy(text, plain, n);
    text[n] = 0;
    crypt_free(svc, plain);
    jrpc_msg req = {};
    jrpc_msg answer = {};
    int ret = jrpc_parse(&req, text);
    pal_free(text);
    if (ret == JRPC_PARSE_ERROR) {
        jrpc_create_parse_error(&answer);
    } else if (ret != 0) {
        jrpc_create_invalid_request(&answer);
    } else {
        const char *method = nullptr;
        SVC_RPC_METHOD handler = nullptr;
        void *huser = nullptr;
        if (jrpc_read_method(&req, &method) == 0) {
            // Handler and user are copied out under the mutex and the handler runs after it is
            // released. subscribe_handler depends on this, as it takes method_mutex itself. A
            // method undeclared at this moment may still run once more.
            pal_mutex_lock(svc->method_mutex);
            for (svc_rpc_method_ent *e = svc->methods; e; e = e->next) {
                if (strcmp(e->name, method) == 0) {
                    handler = e->handler;
                    huser = e->user;
                    break;
                }
            }
            pal_mutex_unlock(svc->method_mutex);
        }
        if (handler != nullptr) {
            PR_DEBUG("rpc call %s", method);
            handler(&req, huser, &answer);
        } else {
            jrpc_create_method_not_found(&answer);
        }
    }
    jrpc_free(&req);
    // A handler that leaves answer empty sends nothing, and the caller's call ends by its
    // time-out.
    if (answer.root != nullptr) {
        send_answer(svc, &answer, peer, seq);
    }
    return 0;
}

// Delivers a notification to the local subscription for (node id, method). The sender is
// identified by its address, so a notification from an address outside the node table is dropped
// before it is decrypted.
int on_notify(const char *peer, const uint8_t *body, uint32_t len, void *user, uint16_t seq)
{
    (void)seq;
    svc_rpc_ctx *svc = (svc_rpc_ctx *)user;
    char id[RPC_NODE_ID_LEN + 1];
    pal_mutex_lock(svc->node_mutex);
    rpc_node *node = rpc_node_find_by_addr(svc, peer);
    if (node != nullptr) {
        // The id is copied because the node may be removed and freed once the mutex is released.
        // After that the pointer is only compared with null.
        memcpy(id, node->id, sizeof(id));
    }
    pal_mutex_unlock(svc->node_mutex);
    if (node == nullptr) {
        PR_NOTICE("node addr not found %s", peer);
        return -1;
    }
    jrpc_msg msg = {};
    if (open_body(svc, body, len, svc->key, &msg) != 0) {
        return -1;
    }
    const char *method = nullptr;
    if (jrpc_read_method(&msg, &method) == 0) {
        SVC_RPC_SUB_HANDLER handler = nullptr;
        void *huser = nullptr;
        pal_mutex_lock(svc->method_mutex);
        for (svc_rpc_subscription *s = svc->subscriptions; s; s = s->next) {
            if (strcmp(s->id, id) == 0 && strcmp(s->func, method) == 0) {
                handler = s->handler;
                huser = s->user;
                break;
            }
        }
        pal_mutex_unlock(svc->method_mutex);
        if (handler != nullptr) {
            PR_DEBUG("rpc call subscribe %s", method);
            handler(&msg, huser, &msg);
        } else {
            PR_NOTICE("%s not found -> %s\r\n", method, peer);
        }
    }
    jrpc_free(&msg);
    return 0;
}

// Completes a synchronous call, on the thread that received the answer or on the one that ended
// the call. A null peer with an empty body means time-out and gives status -10.
int sync_cb(const char *peer, const uint8_t *body, uint32_t len, void *user, const uint8_t *key)
{
    (void)peer;
    SyncCall *call = (SyncCall *)user;
    if (body == nullptr && len == 0 && peer == nullptr) {
        call->status = -10;
    } else {
        call->status = open_body(call->svc, body, len, key, call->answer);
    }
    // This must stay the last use of call: the woken thread frees it straight away. The status has
    // to be written before the post for the same reason.
    kora_hal_semaphore_post(call->sem);
    return 0;
}

// Runs the user's callback once, with the answer if it is a response and with null otherwise. A
// time-out, an unreadable body and an error answer thus look the same to the user; only the log
// tells an error apart.
int async_cb(const char *peer, const uint8_t *body, uint32_t len, void *user, const uint8_t *key)
{
    AsyncCall *call = (AsyncCall *)user;
    bool ok = false;
    if (peer != nullptr && open_body(call->svc, body, len, key, &call->answer) == 0) {
        if (call->answer.kind == JRPC_KIND_RESPONSE) {
            ok = true;
        } else if (call->answer.kind == JRPC_KIND_ERROR) {
            int code = 0;
            const char *message = "";
            jrpc_read_error(&call->answer, &code, &message);
            PR_ERR("rpc recv system error -> code %d, message %s", code, message);
        }
    }
    if (ok) {
        PR_DEBUG("call async");
        call->cb(&call->answer, call->user);
    } else {
        PR_DEBUG("call async timeout");
        call->cb(nullptr, call->user);
    }
    // The answer is freed right after the callback, so the callback must copy what it wants to
    // keep.
    jrpc_free(&call->answer);
    pal_free(call);
    return 0;
}

// The node's address text and key, read under the node mutex: 0, -1 unknown.
int node_peer(svc_rpc_ctx *svc, const char *id, char *addr, uint8_t *key)
{
    int ret = -1;
    pal_mutex_lock(svc->node_mutex);
    rpc_node *n = rpc_node_find_by_id(svc, id);
    if (n != nullptr) {
        // Address and key are copied out, so the caller can go on using them after the node is
        // deleted. addr needs RPC_PEER_ADDR_MAX bytes.
        rpc_node_addr_text(n->addr, n->port, addr);
        memcpy(key, n->key, RPC_KEY_LEN);
        ret = 0;
    }
    pal_mutex_unlock(svc->node_mutex);
    return ret;
}

// The publisher's side of subscribing: cmd 0 adds the pair (id, func) to the subscribers, cmd 1
// removes it. The result goes back as "code" in the answer.
void subscribe_handler(jrpc_msg *req, void *user, jrpc_msg *answer)
{
    svc_rpc_ctx *svc = (svc_rpc_ctx *)user;
    const char *id = nullptr;
    const char *func = nullptr;
    int cmd = -1;
    // This value is what the caller sees unless a branch below sets 0, for instance when a
    // parameter is missing, a name is too long or cmd is neither 0 nor 1.
    int code = -2;
    if (jrpc_read_string(req, JRPC_PARAMS, "id", &id) == 0 && jrpc_read_string(req, JRPC_PARAMS, "func", &func) == 0 &&
        jrpc_read_int(req, JRPC_PARAMS, "cmd", &cmd) == 0 && strlen(id) <= RPC_SUB_ID_LEN &&
        strlen(func) <= RPC_FUNC_NAME_LEN) {
        pal_mutex_lock(svc->method_mutex);
        if (cmd == 0) {
            bool found = false;
            for (svc_rpc_subscriber *s = svc->subscribers; s; s = s->next) {
                found = found || (strcmp(s->id, id) == 0 && strcmp(s->func, func) == 0);
            }
            if (found) {
                PR_NOTICE("node %s already existed, do nothing", id);
            } else if (svc_rpc_subscriber *s = (svc_rpc_subscriber *)pal_calloc(1, sizeof(*s))) {
                copy_name(s->id, id, RPC_SUB_ID_LEN);
                copy_name(s->func, func, RPC_FUNC_NAME_LEN);
                s->next = svc->subscribers;
                svc->subscribers = s;
                code = 0;
            }
        } else if (cmd == 1) {
            // The walk does not stop at the first match. Removing a pair that is not listed also
            // gives code 0, so an unsubscribe can be repeated.
            for (svc_rpc_subscriber **pp = &svc->subscribers; *pp;) {
                svc_rpc_subscriber *s = *pp;
                if (strcmp(s->id, id) == 0 && strcmp(s->func, func) == 0) {
                    *pp = s->next;
                    pal_free(s);
                } else {
                    pp = &s->next;
                }
            }
            code = 0;
        }
        pal_mutex_unlock(svc->method_mutex);
    }
    if (jrpc_create_response(answer, 1) == 0) {
        jrpc_write_int(answer, JRPC_RESULT, "code", code);
    }
}

// Builds the request for both commands, 0 to subscribe and 1 to unsubscribe. On failure req has
// already been freed, so the caller frees it only after success.
int make_subscribe_msg(svc_rpc_ctx *svc, jrpc_msg *req, const char *func, int cmd)
{
    int ret = jrpc_create_request(req, SUBSCRIBE_METHOD, 1);
    if (ret == 0) {
        // The id sent is this node's own name. The publisher later looks it up in its node table,
        // so it must know this node under exactly that name to reach it.
        ret = jrpc_write_string(req, JRPC_PARAMS, "id", svc->name);
    }
    if (ret == 0) {
        ret = jrpc_write_string(req, JRPC_PARAMS, "func", func);
    }
    if (ret == 0) {
        ret = jrpc_write_int(req, JRPC_PARAMS, "cmd", cmd);
    }
    if (ret != 0) {
        jrpc_free(req);
    }
    return ret;
}

bool subscription_exists(svc_rpc_ctx *svc, const char *id, const char *func)
{
    pal_mutex_lock(svc->method_mutex);
    bool found = false;
    for (svc_rpc_subscription *s = svc->subscriptions; s; s = s->next) {
        found = found || (strcmp(s->id, id) == 0 && strcmp(s->func, func) == 0);
    }
    pal_mutex_unlock(svc->method_mutex);
    return found;
}

} // namespace

// addr is in host byte order, with the top byte printed first. The longest text has 15 + 1 + 5 =
// 21 characters, so out needs 22 bytes with the NUL. This text is also the key by which pending
// calls are matched, so its format must stay the same everywhere.
void rpc_node_addr_text(uint32_t addr, uint16_t port, char *out)
{
    snprintf(out, RPC_PEER_ADDR_MAX, "%u.%u.%u.%u:%d", (unsigned)(addr >> 24), (unsigned)(addr >> 16 & 0xFF),
             (unsigned)(addr >> 8 & 0xFF), (unsigned)(addr & 0xFF), port);
}

// Reads "ip:port" and writes the results only if the whole text is valid. The address comes out in
// host byte order.
int rpc_node_addr_parse(const char *text, uint32_t *addr, uint16_t *port)
{
    const char *colon = text ? strchr(text, ':') : nullptr;
    // 15 characters is the longest dotted address, which with the NUL just fills ip[16]. Without
    // this limit the copy below would run past the array.
    if (colon == nullptr || colon - text > 15 || addr == nullptr || port == nullptr) {
        PR_ERR("rpc_node_addr_parse error");
        return -1;
    }
    char ip[16];
    memcpy(ip, text, colon - text);
    ip[colon - text] = 0;
    char *end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    // Dotted-decimal with four parts only (inet_aton would take "1.2.3").
    struct in_addr in;
    uint32_t a = inet_pton(AF_INET, ip, &in) == 1 ? ntohl(in.s_addr) : 0;
    if (a == 0 && strcmp(ip, "0.0.0.0") != 0) {
        PR_ERR("rpc_node_addr_parse error");
        return -1;
    }
    // Refuses a port without digits, with characters after it ("80x") or outside 0 to 65535. Port
    // 0 is accepted.
    if (end == colon + 1 || *end != 0 || p < 0 || p > 65535) {
        PR_ERR("rpc_node_addr_parse error");
        return -1;
    }
    *addr = a;
    *port = (uint16_t)p;
    return 0;
}

// Returns a node that is not yet in any table and belongs to the caller until rpc_node_add. An id
// longer than RPC_NODE_ID_LEN is cut and can then only be found by its shortened form.
rpc_node *rpc_node_create(const char *id, const char *addr_text, const uint8_t *key)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    if (id == nullptr || rpc_node_addr_parse(addr_text, &addr, &port) != 0) {
        return nullptr;
    }
    rpc_node *n = (rpc_node *)pal_calloc(1, sizeof(rpc_node));
    if (n == nullptr) {
        return nullptr;
    }
    copy_name(n->id, id, RPC_NODE_ID_LEN);
    n->addr = addr;
    n->port = port;
    if (key != nullptr) {
        memcpy(n->key, key, RPC_KEY_LEN);
    }
    return n;
}

// The table takes over the node, which must come from pal_calloc or a match, as kora_rpc_deinit
// frees it with pal_free. Duplicates are not checked: with two nodes of the same id, the one added
// last is found first.
int rpc_node_add(svc_rpc_ctx *svc, rpc_node *node)
{
    if (svc == nullptr || node == nullptr) {
        return -1;
    }
    pal_mutex_lock(svc->node_mutex);
    node->next = svc->nodes;
    svc->nodes = node;
    pal_mutex_unlock(svc->node_mutex);
    return 0;
}

// Only unlinks the node; freeing it is left to the caller. The result is 0 even if the node was
// not in the table.
int rpc_node_del(svc_rpc_ctx *svc, rpc_node *node)
{
    if (svc == nullptr || node == nullptr) {
        return -1;
    }
    pal_mutex_lock(svc->node_mutex);
    for (rpc_node **pp = &svc->nodes; *pp; pp = &(*pp)->next) {
        if (*pp == node) {
            *pp = node->next;
            node->next = nullptr;
            break;
        }
    }
    pal_mutex_unlock(svc->node_mutex);
    return 0;
}

// Takes no lock itself: the caller should hold node_mutex, and the pointer can be relied on only
// while it is held. The callers in this service copy what they need before they release it.
rpc_node *rpc_node_find_by_id(svc_rpc_ctx *svc, const char *id)
{
    if (svc == nullptr || id == nullptr) {
        return nullptr;
    }
    for (rpc_node *n = svc->nodes; n; n = n->next) {
        if (strcmp(n->id, id) == 0) {
            return n;
        }
    }
    return nullptr;
}

rpc_node *rpc_node_find_by_ip_port(svc_rpc_ctx *svc, uint32_t addr, uint16_t port)
{
    if (svc == nullptr) {
        return nullptr;
    }
    for (rpc_node *n = svc->nodes; n; n = n->next) {
        if (n->addr == addr && n->port == port) {
            return n;
        }
    }
    return nullptr;
}

// Goes through the parsed number, so two spellings of the same port, such as "080" and "80", find
// the same node.
rpc_node *rpc_node_find_by_addr(svc_rpc_ctx *svc, const char *addr_text)
{
    uint32_t addr = 0;
    uint16_t port = 0;
    if (rpc_node_addr_parse(addr_text, &addr, &port) != 0) {
        return nullptr;
    }
    return rpc_node_find_by_ip_port(svc, addr, port);
}

// Changes the key for later calls to this node. Calls already waiting keep the copy they were
// registered with, so their answers are still checked with the old key.
int rpc_node_key_set(svc_rpc_ctx *svc, const char *id, const uint8_t *key)
{
    if (svc == nullptr) {
        return -2;
    }
    if (key == nullptr) {
        return -1;
    }
    pal_mutex_lock(svc->node_mutex);
    rpc_node *n = rpc_node_find_by_id(svc, id);
    if (n != nullptr) {
        memcpy(n->key, key, RPC_KEY_LEN);
    }
    pal_mutex_unlock(svc->node_mutex);
    return n ? 0 : -1;
}

void rpc_node_foreach(svc_rpc_ctx *svc, void (*fn)(svc_rpc_ctx *, rpc_node *, void *), void *user)
{
    if (svc == nullptr || fn == nullptr) {
        return;
    }
    pal_mutex_lock(svc->node_mutex);
    rpc_node *n = svc->nodes;
    while (n != nullptr) {
        // The successor is read first, so fn may delete and free the node it is given, but not the
        // one after it. The mutex is released around fn because functions such as rpc_node_key_set
        // take it themselves.
        rpc_node *next = n->next;
        pal_mutex_unlock(svc->node_mutex);
        fn(svc, n, user);
        pal_mutex_lock(svc->node_mutex);
        n = next;
    }
    pal_mutex_unlock(svc->node_mutex);
}

// Sets up the mutexes, the bound socket, the frame base and the built-in subscribe method, in that
// order, and undoes the finished steps if a later one fails. Returns -2 for bad arguments; a
// failure from the socket step on gives -1, with the detail only in the log.
int kora_rpc_init(svc_rpc_ctx *svc, const char *name, const char *bind_addr)
{
    if (svc == nullptr || name == nullptr || bind_addr == nullptr || strchr(bind_addr, ':') == nullptr) {
        return -2;
    }
    // After this a rejected bind address leaves method_mutex null, and kora_rpc_deinit then does
    // nothing.
    memset(svc, 0, sizeof(*svc));
    svc->fd = -1;
    uint32_t addr = 0;
    uint16_t port = 0;
    if (rpc_node_addr_parse(bind_addr, &addr, &port) != 0) {
        return -2;
    }
    copy_name(svc->name, name, RPC_NODE_ID_LEN);
    // Reception starts out with the buffer inside the context; svc_rpc_buf_size_set can replace it
    // with a larger one from the heap.
    svc->buf = svc->builtin_buf;
    svc->buf_size = SVC_RPC_BUF_DEFAULT;
    int ret = pal_mutex_create_init(&svc->method_mutex);
    if (ret == 0) {
        ret = pal_mutex_create_init(&svc->node_mutex);
    }
    if (ret != 0) {
        PR_ERR("pal_mutex_create_init error");
        if (svc->method_mutex)
            pal_mutex_release(svc->method_mutex);
        return ret;
    }
    ret = -1;
    rpc_base_ops ops = {send_cb, on_request, on_notify, svc};
    int fd = kora_hal_net_socket_create(1);
    int rc = 0;
    if (fd < 0) {
        PR_ERR("kora_hal_net_socket_create error");
    } else if (pal_net_set_reuse(fd) != 0) {
        PR_ERR("kora_hal_net_set_reuse error");
    } else if (pal_net_bind_addr(fd, addr, port) != 0) {
        PR_ERR("kora_hal_net_bind error");
    } else if ((rc = rpc_base_init(&svc->base, &ops)) != 0) {
        PR_ERR("rpc_base_init failed %d", rc);
    } else {
        svc->fd = fd;
        // Needs method_mutex, which is why the mutexes are created first. The handler gets svc as
        // its user argument.
        if ((rc = svc_rpc_method_declare(svc, SUBSCRIBE_METHOD, subscribe_handler, svc)) != 0) {
            PR_ERR("kora rpc subscribe init failed %d", rc);
            rpc_base_deinit(&svc->base);
            svc->fd = -1;
        } else {
            ret = 0;
        }
    }
    if (ret != 0) {
        if (fd >= 0)
            pal_net_close(fd);
        pal_mutex_release(svc->node_mutex);
        pal_mutex_release(svc->method_mutex);
        svc->node_mutex = svc->method_mutex = nullptr;
        return ret;
    }
    PR_NOTICE("kora rpc init ok");
    return 0;
}

// A null method_mutex marks a context that is not set up, so a second call returns at once. Apart
// from the frame base's own cleanup the tables are emptied without locking, so no other thread may
// still use the service.
void kora_rpc_deinit(svc_rpc_ctx *svc)
{
    if (svc == nullptr || svc->method_mutex == nullptr) {
        return;
    }
    // Goes first because it runs the callbacks of the waiting calls, which still need the context.
    // A thread blocked in svc_rpc_call_sync wakes up here with -10.
    rpc_base_deinit(&svc->base);
    if (svc->fd >= 0)
        pal_net_close(svc->fd);
    svc->fd = -1;
    while (svc->methods) {
        svc_rpc_method_ent *e = svc->methods;
        svc->methods = e->next;
        pal_free(e);
    }
    while (svc->nodes) {
        rpc_node *n = svc->nodes;
        svc->nodes = n->next;
        pal_free(n);
    }
    while (svc->subscribers) {
        svc_rpc_subscriber *s = svc->subscribers;
        svc->subscribers = s->next;
        pal_free(s);
    }
    while (svc->subscriptions) {
        svc_rpc_subscription *s = svc->subscriptions;
        svc->subscriptions = s->next;
        pal_free(s);
    }
    // The built-in buffer is part of the context and must not go to pal_free.
    if (svc->buf != svc->builtin_buf)
        pal_free(svc->buf);
    pal_mutex_release(svc->node_mutex);
    pal_mutex_release(svc->method_mutex);
    svc->node_mutex = svc->method_mutex = nullptr;
}

// Only grows the buffer: a smaller or equal size, or a which other than 0, is ignored. The old
// content is not carried over, so this must not run between reading a datagram and
// svc_rpc_recv_frame. The result is always 0.
int svc_rpc_buf_size_set(svc_rpc_ctx *svc, int which, uint32_t size)
{
    if (svc == nullptr || which != 0 || size <= svc->buf_size) {
        return 0;
    }
    uint8_t *b = (uint8_t *)pal_malloc(size);
    if (b == nullptr) {
        PR_ERR("rpc malloc %d size failed, use default buffer size %d", (int)size, SVC_RPC_BUF_DEFAULT);
        if (svc->buf != svc->builtin_buf)
            pal_free(svc->buf);
        // Without memory the service goes on with the built-in buffer, even if a larger one was in
        // use. Code that fills the buffer must therefore go by buf_size and not by the size it
        // asked for.
        svc->buf = svc->builtin_buf;
        svc->buf_size = SVC_RPC_BUF_DEFAULT;
        return 0;
    }
    if (svc->buf != svc->builtin_buf)
        pal_free(svc->buf);
    svc->buf = b;
    svc->buf_size = size;
    return 0;
}

// Sets the callback and this node's own key together. It takes no lock, so it belongs before the
// first traffic; otherwise buffers in use could be freed the wrong way by crypt_free.
int svc_rpc_crypt_set(svc_rpc_ctx *svc, SVC_RPC_CRYPT crypt, const uint8_t *key)
{
    if (svc == nullptr || crypt == nullptr || key == nullptr) {
        return -2;
    }
    svc->crypt = crypt;
    memcpy(svc->key, key, RPC_KEY_LEN);
    return 0;
}

// This key protects what arrives here: requests, their answers and notifications. Outgoing calls
// use the key stored with the target node instead, so that one must equal the target's own key.
int svc_rpc_key_set(svc_rpc_ctx *svc, const uint8_t *key)
{
    if (svc == nullptr || key == nullptr) {
        return -2;
    }
    memcpy(svc->key, key, RPC_KEY_LEN);
    return 0;
}

// The search for the name and the insertion happen under one lock, so two threads cannot both add
// the same name. A name that is too long is refused, because a cut one would never match the
// method in a request.
int svc_rpc_method_declare(svc_rpc_ctx *svc, const char *name, SVC_RPC_METHOD handler, void *user)
{
    if (svc == nullptr || name == nullptr || handler == nullptr || strlen(name) > RPC_FUNC_NAME_LEN) {
        return -1;
    }
    pal_mutex_lock(svc->method_mutex);
    for (svc_rpc_method_ent *e = svc->methods; e; e = e->next) {
        if (strcmp(e->name, name) == 0) {
            pal_mutex_unlock(svc->method_mutex);
            PR_ERR("kora rpc declare repeat -> %s", name);
            return -1;
        }
    }
    svc_rpc_method_ent *e = (svc_rpc_method_ent *)pal_calloc(1, sizeof(*e));
    if (e == nullptr) {
        pal_mutex_unlock(svc->method_mutex);
        return -3;
    }
    e->handler = handler;
    e->user = user;
    copy_name(e->name, name, RPC_FUNC_NAME_LEN);
    e->next = svc->methods;
    svc->methods = e;
    pal_mutex_unlock(svc->method_mutex);
    return 0;
}

int svc_rpc_method_undeclare(svc_rpc_ctx *svc, const char *name)
{
    if (svc == nullptr || name == nullptr) {
        return -1;
    }
    int ret = -1;
    pal_mutex_lock(svc->method_mutex);
    for (svc_rpc_method_ent **pp = &svc->methods; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) == 0) {
            svc_rpc_method_ent *e = *pp;
            *pp = e->next;
            pal_free(e);
            ret = 0;
            break;
        }
    }
    pal_mutex_unlock(svc->method_mutex);
    return ret;
}

// Expects the datagram to be in svc->buf already and addr in host byte order. Answers, requests
// and notifications all come in this way, and their handlers run on the calling thread.
int svc_rpc_recv_frame(svc_rpc_ctx *svc, uint32_t addr, uint16_t port, uint32_t len)
{
    if (svc == nullptr || len > svc->buf_size) {
        return -2;
    }
    char peer[RPC_PEER_ADDR_MAX];
    // Written with the same function as the peer of an outgoing call in node_peer, so the texts
    // match when the frame base looks for the pending call.
    rpc_node_addr_text(addr, port, peer);
    PR_DEBUG("rpc recv len %d from addr[%s]", (int)len, peer);
    return rpc_base_recv(&svc->base, peer, svc->buf, len, svc->key);
}

// Sends a request and blocks until it is answered or timed out. It must not run on the thread that
// feeds svc_rpc_recv_frame, which could not take in the answer while it waits. On 0 the caller
// owns the answer and frees it with jrpc_free.
int svc_rpc_call_sync(svc_rpc_ctx *svc, const char *id, jrpc_msg *req, jrpc_msg *answer, uint16_t timeout)
{
    if (svc == nullptr || id == nullptr || req == nullptr || answer == nullptr) {
        return -1;
    }
    char peer[RPC_PEER_ADDR_MAX];
    uint8_t key[RPC_KEY_LEN];
    // Address and key are copied to the stack, so node_mutex is not held during the wait.
    if (node_peer(svc, id, peer, key) != 0) {
        return -1;
    }
    char *text = jrpc_print(req);
    if (text == nullptr) {
        PR_ERR("jrpc print failed");
        return -3;
    }
    PR_DEBUG("jrpc_print %s", text);
    uint8_t *enc = nullptr;
    uint32_t n = 0;
    if (crypt_apply(svc, (const uint8_t *)text, (uint32_t)strlen(text), key, SVC_RPC_ENCRYPT, &enc, &n) != 0) {
        cJSON_free(text);
        return -1;
    }
    cJSON_free(text);
    SyncCall *call = (SyncCall *)pal_calloc(1, sizeof(SyncCall));
    // Stands for the failures before the wait: no memory, no semaphore, or a request that could
    // not be sent.
    int ret = -3;
    if (call == nullptr) {
        PR_ERR("rpc sync malloc failed");
    } else if (kora_hal_semaphore_create_init(&call->sem, 0, 1) != 0) {
        PR_ERR("rpc create sync sem failed");
    } else {
        call->answer = answer;
        call->svc = svc;
        *answer = jrpc_msg{};
        rpc_base_msg m = {enc, n, timeout, sync_cb, peer, call, key};
        int rc = rpc_base_call(&svc->base, &m);
        if (rc != 0) {
            PR_ERR("rpc call failed %d", rc);
        } else {
            ret = 0;
        }
    }
    // The frame base has copied the body into its frame, so the buffer can go before the wait
    // starts.
    crypt_free(svc, enc);
    if (ret == 0) {
        // Waits without a limit of its own and relies on the frame base to run sync_cb when the
        // call's timeout is over.
        kora_hal_semaphore_wait(call->sem, PAL_SEM_WAIT_FOREVER);
        // -10 covers the time-out as well as an answer that could not be decrypted or parsed. An
        // error answer from the other node gives -11, and any other kind of message -1.
        if (call->status != 0) {
            ret = -10;
        } else if (answer->kind == JRPC_KIND_RESPONSE) {
            ret = 0;
        } else if (answer->kind == JRPC_KIND_ERROR) {
            int code = 0;
            const char *message = "";
            jrpc_read_error(answer, &code, &message);
            PR_ERR("rpc recv system error -> code %d, message %s", code, message);
            jrpc_free(answer);
            ret = -11;
        } else {
            jrpc_free(answer);
            ret = -1;
        }
    }
    if (call != nullptr) {
        if (call->sem)
            pal_semaphore_release(call->sem);
        pal_free(call);
    }
    return ret;
}

// Returns as soon as the request is sent; cb later runs on the thread that receives the answer or
// ends the call. A node that is not in the table gives -1.
int svc_rpc_call_async(svc_rpc_ctx *svc, const char *id, jrpc_msg *req, SVC_RPC_ASYNC_CB cb, void *user,
                       uint16_t timeout)
{
    if (svc == nullptr || id == nullptr || req == nullptr || cb == nullptr) {
        return -1;
    }
    char *text = jrpc_print(req);
    if (text == nullptr) {
        PR_ERR("jrpc print failed");
        return -3;
    }
    char peer[RPC_PEER_ADDR_MAX];
    uint8_t key[RPC_KEY_LEN];
    uint8_t *enc = nullptr;
    uint32_t n = 0;
    if (node_peer(svc, id, peer, key) != 0 ||
        crypt_apply(svc, (const uint8_t *)text, (uint32_t)strlen(text), key, SVC_RPC_ENCRYPT, &enc, &n) != 0) {
        cJSON_free(text);
        return -1;
    }
    cJSON_free(text);
    int ret = -1;
    AsyncCall *call = (AsyncCall *)pal_calloc(1, sizeof(AsyncCall));
    if (call == nullptr) {
        PR_ERR("rpc async malloc failed");
    } else {
        call->cb = cb;
        call->svc = svc;
        call->user = user;
        rpc_base_msg m = {enc, n, timeout, async_cb, peer, call, key};
        int rc = rpc_base_call(&svc->base, &m);
        if (rc != 0) {
            PR_ERR("rpc call failed %d", rc);
            // async_cb has not taken over this call, so it is freed here.
            pal_free(call);
        } else {
            ret = 0;
        }
    }
    crypt_free(svc, enc);
    return ret;
}

// Sends one message to one node without waiting or registering anything. 0 means that the datagram
// was sent, not that it arrived. An unknown node gives -2, the same as a bad argument.
int svc_rpc_notify(svc_rpc_ctx *svc, const char *id, jrpc_msg *msg)
{
    if (svc == nullptr || id == nullptr || msg == nullptr) {
        return -2;
    }
    char peer[RPC_PEER_ADDR_MAX];
    uint8_t key[RPC_KEY_LEN];
    if (node_peer(svc, id, peer, key) != 0) {
        return -2;
    }
    char *text = jrpc_print(msg);
    if (text == nullptr) {
        PR_ERR("jrpc print failed");
        return -3;
    }
    uint8_t *enc = nullptr;
    uint32_t n = 0;
    int ret = crypt_apply(svc, (const uint8_t *)text, (uint32_t)strlen(text), key, SVC_RPC_ENCRYPT, &enc, &n);
    cJSON_free(text);
    if (ret != 0) {
        return -1;
    }
    rpc_base_msg m = {enc, n, 0, nullptr, peer, nullptr, key};
    ret = rpc_base_notify(&svc->base, &m);
    if (ret != 0) {
        PR_ERR("rpc notify failed %d", ret);
    }
    crypt_free(svc, enc);
    return ret;
}

// Sends one message to the nodes subscribed to func. The JSON is printed once but encrypted anew
// for each of them, since every node has its own key.
int svc_rpc_publish(svc_rpc_ctx *svc, const char *func, jrpc_msg *msg)
{
    if (svc == nullptr || func == nullptr || msg == nullptr) {
        return -2;
    }
    char *text = jrpc_print(msg);
    if (text == nullptr) {
        PR_ERR("jrpc print failed");
        return -3;
    }
    int ret = 0;
    // Held during the whole loop, while node_peer takes node_mutex inside it. The order is thus
    // method_mutex before node_mutex, and code holding node_mutex must not ask for method_mutex.
    pal_mutex_lock(svc->method_mutex);
    for (svc_rpc_subscriber *s = svc->subscribers; s; s = s->next) {
        char peer[RPC_PEER_ADDR_MAX];
        uint8_t key[RPC_KEY_LEN];
        uint8_t *enc = nullptr;
        uint32_t n = 0;
        if (strcmp(s->func, func) != 0 || node_peer(svc, s->id, peer, key) != 0 ||
            crypt_apply(svc, (const uint8_t *)text, (uint32_t)strlen(text), key, SVC_RPC_ENCRYPT, &enc, &n) != 0) {
            // A subscriber whose node is not in the table is passed over but stays subscribed, so
            // it is served again once the node is added. No encrypted buffer exists yet at this
            // point.
            continue;
        }
        rpc_base_msg m = {enc, n, 0, nullptr, peer, nullptr, key};
        ret = rpc_base_notify(&svc->base, &m);
        if (ret != 0) {
            PR_ERR("rpc notify failed %d", ret);
        }
        crypt_free(svc, enc);
    }
    pal_mutex_unlock(svc->method_mutex);
    cJSON_free(text);
    return ret;
}

// Asks the other node first and stores the local entry after it has agreed. It blocks in
// svc_rpc_call_sync, so the same restriction on the calling thread applies. id must be the node's
// id in the local table, because on_notify compares it with that.
int svc_rpc_subscribe(svc_rpc_ctx *svc, const char *id, const char *func, SVC_RPC_SUB_HANDLER handler, void *user)
{
    if (svc == nullptr || id == nullptr || func == nullptr || handler == nullptr || strlen(id) > RPC_SUB_ID_LEN ||
        strlen(func) > RPC_FUNC_NAME_LEN) {
        return -2;
    }
    if (subscription_exists(svc, id, func)) {
        PR_ERR("rpc subscribe func %s has already existed", func);
        return -1;
    }
    jrpc_msg req = {};
    int ret = make_subscribe_msg(svc, &req, func, 0);
    if (ret != 0) {
        PR_ERR("rpc make subscribe msg error %d", ret);
        return ret;
    }
    // The answer is needed only for its code and is freed before the local entry is made.
    jrpc_msg answer = {};
    ret = svc_rpc_call_sync(svc, id, &req, &answer, SUBSCRIBE_TIMEOUT);
    jrpc_free(&req);
    if (ret != 0) {
        return ret;
    }
    int code = -1;
    ret = jrpc_read_int(&answer, JRPC_RESULT, "code", &code);
    jrpc_free(&answer);
    if (ret != 0 || code != 0) {
        return ret;
    }
    svc_rpc_subscription *s = (svc_rpc_subscription *)pal_calloc(1, sizeof(*s));
    if (s == nullptr) {
        return -3;
    }
    s->handler = handler;
    s->user = user;
    copy_name(s->id, id, RPC_SUB_ID_LEN);
    copy_name(s->func, func, RPC_FUNC_NAME_LEN);
    pal_mutex_lock(svc->method_mutex);
    s->next = svc->subscriptions;
    svc->subscriptions = s;
    pal_mutex_unlock(svc->method_mutex);
    return 0;
}

// Can return an error of the remote call although the local entry is gone; later notifications are
// then dropped by on_notify as not found. A pair that is not subscribed gives -1 and sends
// nothing.
int svc_rpc_unsubscribe(svc_rpc_ctx *svc, const char *id, const char *func)
{
    if (svc == nullptr || id == nullptr || func == nullptr) {
        return -2;
    }
    if (!subscription_exists(svc, id, func)) {
        PR_ERR("rpc subscribe func %s not exist", func);
        return -1;
    }
    // The publisher is told with cmd 1; the local entry goes whatever it answers.
    jrpc_msg req = {};
    int ret = make_subscribe_msg(svc, &req, func, 1);
    if (ret != 0) {
        PR_ERR("rpc make unsubscribe msg error %d", ret);
    } else {
        jrpc_msg answer = {};
        ret = svc_rpc_call_sync(svc, id, &req, &answer, SUBSCRIBE_TIMEOUT);
        jrpc_free(&req);
        jrpc_free(&answer);
    }
    // Taken only after the remote call, so other threads can use the tables while this one waits
    // for the answer.
    pal_mutex_lock(svc->method_mutex);
    for (svc_rpc_subscription **pp = &svc->subscriptions; *pp;) {
        svc_rpc_subscription *s = *pp;
        if (strcmp(s->id, id) == 0 && strcmp(s->func, func) == 0) {
            *pp = s->next;
            pal_free(s);
        } else {
            pp = &s->next;
        }
    }
    pal_mutex_unlock(svc->method_mutex);
    return ret;
}

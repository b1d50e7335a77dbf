// Cluster node records (JSON writers and readers, the gateway order) and the search service.
#define LAN_CLUSTER_KA_PORT_NUM 6667
#include "lan_cluster_node_search.h"

#include "lan_frame.h"
#include "lan_net_svr.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <errno.h>

namespace {

// Readers of LAN datagrams log a refused id only now and then: the first and every 720th.
std::atomic<uint32_t> s_bad_id_cnt{0};

// fetch_add returns the count before the increment, so the refusals numbered 0, 720 and 1440 are
// logged. Only the length of the text goes to the log.
void log_bad_id(const char *text)
{
    if (s_bad_id_cnt.fetch_add(1) % 720 == 0)
        PR_WARN("cluster node id refused, data len %u", (unsigned)strlen(text));
}

// A field that is missing, negative or no number reads as 0, and a fraction is cut, so 7.9 gives
// 7. Callers cannot tell a missing field from a 0.
uint32_t num_of(const cJSON *root, const char *name)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, name);
    return cJSON_IsNumber(v) && v->valuedouble >= 0 ? (uint32_t)v->valuedouble : 0;
}

} // namespace

// Accepts 1 to LAN_CLUSTER_ID_LEN characters, none of which needs escaping in JSON.
int lan_cluster_id_is_valid(const char *id)
{
    if (!id)
        return 0;
    size_t n = 0;
    for (; id[n]; n++) {
        char c = id[n];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        // The index is tested before the character is counted: an id of exactly LAN_CLUSTER_ID_LEN
        // characters passes, one more is refused.
        if (!ok || n >= LAN_CLUSTER_ID_LEN)
            return 0;
    }
    return n > 0;
}

// The counterpart of lan_cluster_node_from_json, using the same keys. The id is printed without
// escaping, so it must already be a valid one. With a null record the buffer is left as it was.
void lan_cluster_node_to_json(const lan_cluster_search_rec *rec, char buf[LAN_CLUSTER_JSON_MAX])
{
    if (!rec || !buf) {
        PR_ERR("param is NULL");
        return;
    }
    snprintf(buf, LAN_CLUSTER_JSON_MAX, "{\"id\":\"%s\",\"cap\":%d,\"seq\":%d,\"ka_seq\":%d,\"lan_ablilty\":%d}",
             rec->node.id, rec->node.cap, (int)rec->node.lan_seq, (int)rec->ka_seq, (int)rec->lan_ablilty);
}

// Needs "id" and "cap"; the other numbers default to 0. The result is -2 for null arguments, -8
// for text that is no JSON and -9 for a bad field or id. The output is written only after these
// checks.
int lan_cluster_node_from_json(const char *text, lan_cluster_search_rec *out)
{
    if (!text || !out) {
        PR_ERR("param is NULL");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error:%s", text);
        return -8;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "id");
    const cJSON *cap = cJSON_GetObjectItemCaseSensitive(root, "cap");
    if (!cJSON_IsString(id) || !cJSON_IsNumber(cap)) {
        PR_ERR("data format error:%s", text);
        cJSON_Delete(root);
        return -9;
    }
    if (!lan_cluster_id_is_valid(id->valuestring)) {
        log_bad_id(text);
        cJSON_Delete(root);
        return -9;
    }
    // The text carries no address, so the one the caller put into the record is saved over the
    // clearing.
    uint32_t ip = out->node.ip;
    memset(out, 0, sizeof(*out));
    out->node.ip = ip;
    snprintf(out->node.id, sizeof(out->node.id), "%s", id->valuestring);
    out->node.cap = (uint16_t)num_of(root, "cap");
    out->node.lan_seq = num_of(root, "seq");
    out->ka_seq = num_of(root, "ka_seq");
    out->lan_ablilty = num_of(root, "lan_ablilty");
    cJSON_Delete(root);
    return 0;
}

// Reads a search answer, whose keys differ from a node record's: "gwId" and "lan_cap" instead of
// "id" and "cap". It returns -1 for a node to pass over and -2 for null or unparsable input; in
// both cases the record is unchanged.
int lan_cluster_search_data_parse(const char *text, lan_cluster_search_rec *out)
{
    if (!text || !out) {
        PR_ERR("param is null ");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("udp search data [%s] parse error", text);
        return -2;
    }
    int rc = 0;
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(root, "gwId");
    // Has to be a number other than 0. A missing field or a JSON true counts as not active.
    const cJSON *active = cJSON_GetObjectItemCaseSensitive(root, "active");
    const cJSON *cap = cJSON_GetObjectItemCaseSensitive(root, "lan_cap");
    if (!cJSON_IsString(id)) {
        PR_TRACE("udp search data node has no gwId. omit. data[%s]", text);
        rc = -1;
    } else if (!cJSON_IsNumber(active) || active->valuedouble == 0) {
        PR_TRACE("udp search data unactive node. omit");
        rc = -1;
    } else if (!cJSON_IsNumber(cap) || cap->valuedouble < LAN_CLUSTER_MEMBER_CAP) {
        rc = -1;
    } else if (!lan_cluster_id_is_valid(id->valuestring)) {
        log_bad_id(text);
        rc = -1;
    } else {
        // Clears the address too, unlike lan_cluster_node_from_json, so the caller has to take it
        // from the datagram's sender.
        memset(out, 0, sizeof(*out));
        snprintf(out->node.id, sizeof(out->node.id), "%s", id->valuestring);
        out->node.lan_seq = num_of(root, "lan_seq");
        out->node.cap = (uint16_t)num_of(root, "lan_cap");
        out->ka_seq = num_of(root, "ka_seq");
        out->lan_ablilty = num_of(root, "lan_ablilty");
    }
    cJSON_Delete(root);
    return rc;
}

// Gives 1 only when a is strictly ahead, so equal nodes give 0 in both directions, as does a null
// argument.
int lan_cluster_node_is_bigger(const lan_cluster_node *a, const lan_cluster_node *b)
{
    if (!a || !b) {
        PR_ERR("param is NULL");
        return 0;
    }
    if (a->cap != b->cap)
        return a->cap > b->cap;
    // Bytes are compared, so digits come before capitals and capitals before small letters: "a" is
    // bigger than "Z".
    return strcmp(b->id, a->id) < 0;
}

int lan_cluster_cap_is_member(uint16_t cap)
{
    return cap >= LAN_CLUSTER_MEMBER_CAP;
}

// ---- Search service ----

namespace {

// The sockets and callbacks that the listen callbacks use are atomic, because those read them
// without s_search_mu while other calls open, close or register.
struct search_svc {
    std::atomic<int> serv_fd{-1};     // 6667
    std::atomic<int> serv_pv35_fd{-1}; // 7000, while searching
    // Not atomic: after construction only the send and the close touch it, both under s_search_mu.
    int cli_pv35_fd = -1;
    std::atomic<LAN_CLS_SEARCH_RECV_CB> recv_cb{nullptr};
    std::atomic<LAN_CLS_SEARCH_RAW_CB> raw_cb{nullptr};
    std::atomic<LAN_CLS_SEARCH_FILTER_CB> filter_cb{nullptr};
    uint8_t buf[512];
};

search_svc *s_search = nullptr;
std::mutex s_search_mu; // the search sockets opened and closed by the pool thread
uint32_t s_unpack_fail = 0;

// A closed socket is -1 and is left out, so the list has zero, one or two entries.
int search_fds(int fds[LAN_LISTEN_FD_MAX], int *num)
{
    *num = 0;
    // Loaded once, so the value tested is the one stored even if the search is closed in between.
    int a = s_search->serv_fd.load(), b = s_search->serv_pv35_fd.load();
    if (a >= 0)
        fds[(*num)++] = a;
    if (b >= 0)
        fds[(*num)++] = b;
    return 0;
}

void read_one(int fd, int on_search)
{
    memset(s_search->buf, 0, sizeof(s_search->buf));
    uint32_t addr = 0;
    uint16_t port = 0;
    int n = kora_hal_net_recvfrom(fd, s_search->buf, sizeof(s_search->buf), &addr, &port);
    if (n <= 0) {
        PR_ERR("kora_hal_net_recv udp search, errno:%d errno:%d", errno, errno);
        return;
    }
    // The flag tells which socket the data came from: 0 for the one on 6667, 1 for the search
    // port, where answers are picked out by command.
    lan_cluster_udp_search_on_datagram(addr, s_search->buf, (uint32_t)n, on_search);
}

// Both sockets can be ready in one round, so handled may reach 2.
int search_read(PAL_FDS_T *readfds, int *handled)
{
    *handled = 0;
    int a = s_search->serv_fd.load(), b = s_search->serv_pv35_fd.load();
    if (a >= 0 && pal_net_fd_isset(a, readfds)) {
        ++*handled;
        read_one(a, 0);
    }
    if (b >= 0 && pal_net_fd_isset(b, readfds)) {
        ++*handled;
        read_one(b, 1);
    }
    return 0;
}

void reopen(std::atomic<int> &slot, uint16_t port, const char *what)
{
    PR_WARN("%s", what);
    // Taking the descriptor out of the slot first means a close running at the same time finds -1
    // and does not close it again.
    int old = slot.exchange(-1);
    if (old >= 0)
        pal_net_close(old);
    // When the setup fails the slot stays -1, so the listen callbacks pass over it.
    int fd = -1;
    int rc = __setup_udp_server_socket(port, &fd);
    if (rc != 0) {
        PR_ERR("__setup_udp_server_socket %d error %u", port, (unsigned)rc);
        return;
    }
    slot = fd;
}

int search_error(PAL_FDS_T *errfds, int *handled)
{
    *handled = 0;
    int a = s_search->serv_fd.load(), b = s_search->serv_pv35_fd.load();
    if (a >= 0 && pal_net_fd_isset(a, errfds)) {
        ++*handled;
        reopen(s_search->serv_fd, LAN_CLUSTER_KA_PORT_NUM, "master confirm server fd error");
    }
    if (b >= 0 && pal_net_fd_isset(b, errfds)) {
        ++*handled;
        reopen(s_search->serv_pv35_fd, LAN_CLUSTER_SEARCH_PORT, "search server fd error");
    }
    return 0;
}

} // namespace

// The raw callback gets the datagram before it is unpacked, so it also sees ones that fail there.
// The unpacked text goes to the filter, and reaches the receive callback only if that returns 0.
void lan_cluster_udp_search_on_datagram(uint32_t sender, const uint8_t *data, uint32_t len, int on_search)
{
    if (!s_search)
        return;
    if (on_search) {
        // Only search answers (command 19) on 7000: this drops the gateway's own search (37).
        uint32_t cmd = 0;
        if (gw_qx_lan_frame_get_cmd(data, len, &cmd) != 0 || cmd != LAN_CLUSTER_SEARCH_CMD)
            return;
    }
    LAN_CLS_SEARCH_RAW_CB raw = s_search->raw_cb.load();
    if (raw)
        raw(sender, data, len);
    uint8_t *text = nullptr;
    uint32_t tlen = 0;
    LAN_FRAME_RELEASE_CB release = nullptr;
    int rc = gw_qx_lan_frame_unpack(data, len, &text, &tlen, &release);
    if (rc != 0 || !text) {
        // Counted before the test takes effect, so the first failure is logged and then one in
        // 720.
        if (s_unpack_fail++ % 720 == 0)
            PR_ERR("parse br msg error %u", (unsigned)rc);
        return;
    }
    // The payload is a text: everything behind its first NUL (padding) is ignored.
    std::string t((const char *)text, strnlen((const char *)text, tlen));
    // The text has been copied into t, so the frame's buffer is given back before the callbacks
    // run and no return path below has to do it.
    if (release)
        release(text);
    LAN_CLS_SEARCH_FILTER_CB filter = s_search->filter_cb.load();
    if (filter && filter(sender, t.c_str()))
        return;
    LAN_CLS_SEARCH_RECV_CB recv = s_search->recv_cb.load();
    if (recv)
        recv(sender, t.c_str());
}

// Has to run before the callbacks are registered, since the registering functions store nothing
// without the service. A repeated call returns 0.
int lan_cluster_udp_search_init(void)
{
    if (s_search)
        return 0;
    search_svc *s = new (std::nothrow) search_svc();
    if (!s) {
        PR_ERR("Malloc error");
        return -3;
    }
    int fd = -1;
    int rc = __setup_udp_server_socket(LAN_CLUSTER_KA_PORT_NUM, &fd);
    if (rc != 0) {
        PR_ERR("__setup_udp_server_socket %d error %u", LAN_CLUSTER_KA_PORT_NUM, (unsigned)rc);
        delete s;
        return rc;
    }
    s->serv_fd = fd;
    // Set before the registration, because the listen callbacks use s_search without testing it.
    s_search = s;
    lan_listen_serv serv = {search_fds, search_read, search_error, nullptr, nullptr};
    rc = lan_listen_server_rsg(&serv);
    if (rc != 0)
        PR_ERR("lan_listen_server_rsg error %u", (unsigned)rc);
    return rc;
}

// Opens what it needs on the first call and keeps it for the next ones. Returns -2 before the
// init.
int lan_cluster_udp_search_send(void)
{
    if (!s_search)
        return -2;
    std::lock_guard<std::mutex> l(s_search_mu);
    if (s_search->cli_pv35_fd < 0) {
        if (lan_net_svr_udp_socket_create(&s_search->cli_pv35_fd) != 0) {
            // Put back to -1 whatever the failed call left there, so the next send tries to create
            // the socket again.
            s_search->cli_pv35_fd = -1;
            PR_ERR("create socket err");
            return -5;
        }
        pal_net_set_broadcast(s_search->cli_pv35_fd);
        PR_DEBUG("Create UDP Socket To send node search");
    }
    // The receiving socket is bound before the request goes out, so that answers find it open.
    if (s_search->serv_pv35_fd.load() < 0) {
        int fd = -1;
        int rc = lan_net_svr_udp_bind_gw_ip(LAN_CLUSTER_SEARCH_PORT, &fd);
        if (rc != 0) {
            PR_ERR("__setup_udp_server_socket %d error %u", LAN_CLUSTER_SEARCH_PORT, (unsigned)rc);
            return rc;
        }
        s_search->serv_pv35_fd = fd;
    }
    char ip[16] = {0};
    int rc = lan_net_svr_link_ip_get(ip);
    if (rc != 0) {
        PR_ERR("__get_my_lan_ip err %d", rc);
        return rc;
    }
    char text[LAN_CLUSTER_JSON_MAX];
    snprintf(text, sizeof(text), "{\"ip\":\"%s\", \"from\":\"app\"}", ip);
    uint8_t *frame = nullptr;
    uint32_t flen = 0;
    if ((rc = gw_pack_pv35_search_msg(text, &frame, &flen)) != 0) {
        PR_ERR("gw_pack_pv35_search_msg err %d", rc);
        return -5;
    }
    // The address is the limited broadcast one, which is why the socket was switched to broadcast
    // when it was created.
    int sent = pal_net_send_to(s_search->cli_pv35_fd, frame, flen, 0xFFFFFFFFu, LAN_CLUSTER_SEARCH_PORT);
    pal_free(frame);
    // A short or failed send drops the sending socket, and the next call makes a new one. The
    // receiving socket stays open.
    if (sent != (int)flen) {
        PR_ERR("sendto Failed,len:%d ret:%d,errno:%d port:%d", (int)flen, sent, errno, LAN_CLUSTER_SEARCH_PORT);
        pal_net_close(s_search->cli_pv35_fd);
        s_search->cli_pv35_fd = -1;
        return -5;
    }
    return 0;
}

// Ends the search only: the socket on 6667 stays open and goes on receiving.
void lan_cluster_udp_search_close(void)
{
    if (!s_search)
        return;
    std::lock_guard<std::mutex> l(s_search_mu);
    if (s_search->cli_pv35_fd >= 0) {
        PR_DEBUG("close cli_pv35_fd");
        pal_net_close(s_search->cli_pv35_fd);
        s_search->cli_pv35_fd = -1;
    }
    // The slot is emptied before the close, so later rounds of search_fds no longer list the
    // descriptor.
    int fd = s_search->serv_pv35_fd.exchange(-1);
    if (fd >= 0) {
        PR_DEBUG("close serv_pv35_fd");
        pal_net_close(fd);
    }
}

// Before lan_cluster_udp_search_init the callback is dropped without a sign. A null one switches
// delivery off.
void lan_cluster_udp_search_reg_recv_cb(LAN_CLS_SEARCH_RECV_CB cb)
{
    if (s_search)
        s_search->recv_cb = cb;
}

void lan_cluster_udp_search_reg_raw_cb(LAN_CLS_SEARCH_RAW_CB cb)
{
    if (s_search)
        s_search->raw_cb = cb;
}

// Holds one filter: a second registration replaces the first.
void lan_cluster_udp_search_reg_filter_cb(LAN_CLS_SEARCH_FILTER_CB cb)
{
    if (s_search)
        s_search->filter_cb = cb;
}

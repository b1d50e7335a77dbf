// Group subscription management: Config Model Subscription Add/Delete (or, for class-3 devices,
// the vendor group message) for every model of a device that a group command reaches, each answer
// followed; subscription lists read; a remote controller's group set. One mutex serialises the
// table, the wait flag and the list state; one synchronous operation runs at a time.
#include "group_manage.h"

#include "dp_control.h"
#include "kora_gw_reliable_trans.h"
#include "mesh_attr_proc.h"
#include "mesh_reliable.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wake.h"
#include "uni_time.h"

#include <string.h>

#include <mutex>

namespace {

constexpr uint32_t OP_SUB_ADD = 0x801B, OP_SUB_DEL = 0x801C, OP_SUB_STATUS = 0x801F;
constexpr uint32_t OP_SIG_SUB_GET = 0x8029, OP_SIG_SUB_LIST = 0x802A;
constexpr uint32_t OP_VND_SUB_GET = 0x802B, OP_VND_SUB_LIST = 0x802C;
constexpr uint32_t OP_VENDOR_SET = 0xC9D007;
constexpr uint8_t VND_GROUP = 0x81, VND_GROUP_ADD = 3, VND_GROUP_DEL = 2;
constexpr uint8_t STATUS_INSUFFICIENT_RESOURCES = 5;
constexpr uint32_t WAIT_MS = 10000, POLL_MS = 100, SEND_PRIO = 4;
constexpr uint32_t ASYNC_PRIO = 1, ASYNC_INTERVAL_S = 2, ASYNC_SENDS = 5;

enum { LIST_IDLE = 0, LIST_WAIT = 1, LIST_OK = 2, LIST_FAIL = 3 };

struct list_state {
    int pending;
    uint16_t req_elem;
    uint32_t req_model;
    uint8_t status;
    uint16_t elem;
    uint32_t model;
    uint16_t groups[GROUP_SUB_LIST_MAX];
    uint16_t count;
};

std::mutex s_mu; // the table, the wait flag, the list state
group_sub_entry s_tab[GROUP_SUB_TABLE_MAX];
uint16_t s_cnt = 0;
bool s_waiting = false;
list_state s_list;
std::mutex s_op_mu; // one synchronous operation at a time

struct async_ctx {
    mesh_model_msg msg;
    uint32_t model_id;
    uint16_t elem_addr;
    uint16_t group_addr;
    uint16_t dev_addr;
    uint16_t pk_type;
    uint8_t key[16];
};

// Signalled by every answer that moves a status the synchronous operation waits on.
PAL_WAKE_S *answer_wake()
{
    static PAL_WAKE_S *const w = pal_wake_make();
    return w;
}

// Waits on the gateway's clock until done() (looked at under the mutex) or WAIT_MS from start.
template <typename F> bool answer_wait(uint64_t start, F done)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            if (done())
                return true;
        }
        uint64_t spent = uni_time_get_uptime_ms() - start;
        if (spent >= WAIT_MS)
            return false;
        pal_wake_wait(answer_wake(), (uint32_t)(WAIT_MS - spent), nullptr, 0);
    }
}

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
bool is_sig(uint32_t model) { return model <= 0xFFFF; }
uint16_t node_of(uint16_t addr) { return (uint16_t)(addr & ~7u); }

void put16(mesh_model_msg &m, uint16_t v)
{
    m.payload[m.len++] = (uint8_t)v;
    m.payload[m.len++] = (uint8_t)(v >> 8);
}

void model_put(mesh_model_msg &m, uint32_t model)
{
    put16(m, (uint16_t)model);
    if (!is_sig(model))
        put16(m, (uint16_t)(model >> 16));
}

mesh_model_msg sub_msg(int op, const group_sub_entry &e)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.opcode = op == 0 ? OP_SUB_ADD : OP_SUB_DEL;
    m.model_id = mesh_hal_opcode_to_model(m.opcode);
    put16(m, e.elem_addr);
    put16(m, e.group_addr);
    model_put(m, e.model_id);
    return m;
}

mesh_model_msg vendor_group_msg(int op, uint16_t group)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.opcode = OP_VENDOR_SET;
    m.model_id = MESH_MODEL_VENDOR;
    m.payload[m.len++] = VND_GROUP;
    m.payload[m.len++] = 0x03;
    m.payload[m.len++] = op == 0 ? VND_GROUP_ADD : VND_GROUP_DEL;
    m.payload[m.len++] = (uint8_t)(group >> 8);
    m.payload[m.len++] = (uint8_t)group;
    return m;
}

uint32_t entry_status(int idx)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_tab[idx].status;
}

// Sends the entry's message and follows its status on the gateway's clock: resent once after a
// wait without success; a device without room ends it at once. 0 success, -1 failure.
int send_wait(const mesh_model_msg &m, uint16_t dev, const uint8_t key[16], uint16_t pk_type, int idx, uint8_t path)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            s_tab[idx].status = GROUP_SUB_PENDING;
        }
        mesh_reliable_send_sync(dev, node_of(dev), &m, key, pk_type, SEND_PRIO, path);
        answer_wait(uni_time_get_uptime_ms(), [idx] { return s_tab[idx].status != GROUP_SUB_PENDING; });
        uint32_t st = entry_status(idx);
        if (st == GROUP_SUB_OK)
            return 0;
        if (st == GROUP_SUB_FULL)
            return -1;
        if (attempt == 0)
            PR_NOTICE("Resend model:0x%x", s_tab[idx].model_id);
    }
    PR_ERR("model:0x%x, send failed, return group add or del.", s_tab[idx].model_id);
    return -1;
}

void waiting_set(bool on)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_waiting = on;
}

void table_set(const group_sub_entry *e, int n)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_tab, 0, sizeof(s_tab));
    memcpy(s_tab, e, sizeof(group_sub_entry) * (size_t)n);
    s_cnt = (uint16_t)n;
}

void report(GROUP_SUB_DONE_CB done, void *user)
{
    group_sub_entry tab[GROUP_SUB_TABLE_MAX];
    uint16_t n;
    {
        std::lock_guard<std::mutex> g(s_mu);
        memcpy(tab, s_tab, sizeof(tab));
        n = s_cnt;
    }
    for (uint16_t i = 0; i < n; i++) {
        if (tab[i].status == GROUP_SUB_NONE || tab[i].status == GROUP_SUB_OK)
            continue;
        if (tab[i].status == GROUP_SUB_FULL && done)
            done(1, tab[i].elem_addr, tab[i].model_id, user);
        return;
    }
    if (done)
        done(0, 0, 0, user);
}

// ---- queued requests ----

void async_free(void *user)
{
    if (user) {
        memset(user, 0, sizeof(async_ctx));
        pal_free(user);
    }
}

void cfg_send_cb(void *user)
{
    const async_ctx *c = (const async_ctx *)user;
    mesh_hal_cfg_msg_send(c->dev_addr, node_of(c->dev_addr), &c->msg, c->key, c->pk_type);
}

void vendor_send_cb(void *user)
{
    const async_ctx *c = (const async_ctx *)user;
    mesh_hal_model_msg_send(c->dev_addr, node_of(c->dev_addr), &c->msg, c->key, c->pk_type);
}

bool rsp_match(void *user, void *msg)
{
    const async_ctx *c = (const async_ctx *)user;
    const mesh_rsp_msg *r = (const mesh_rsp_msg *)msg;
    return r && r->kind == MESH_RSP_GROUP && r->msg && r->src == c->dev_addr;
}

bool vendor_rsp_check(void *user, void *msg)
{
    const async_ctx *c = (const async_ctx *)user;
    const mesh_model_msg *m = ((const mesh_rsp_msg *)msg)->msg;
    return m->len > 4 && m->payload[2] == 0 && (uint16_t)(m->payload[3] << 8 | m->payload[4]) == c->group_addr;
}

// A Subscription Status read: 0, -1 too short.
int status_read(const mesh_model_msg *m, uint8_t *st, uint16_t *elem, uint16_t *grp, uint32_t *model)
{
    if (m->len < 7)
        return -1;
    *st = m->payload[0];
    *elem = le16(m->payload + 1);
    *grp = le16(m->payload + 3);
    *model = m->len == 9 ? le32(m->payload + 5) : le16(m->payload + 5);
    return 0;
}

bool status_rsp_check(void *user, void *msg)
{
    const async_ctx *c = (const async_ctx *)user;
    const mesh_model_msg *m = ((const mesh_rsp_msg *)msg)->msg;
    uint8_t st;
    uint16_t elem, grp;
    uint32_t model;
    if (m->opcode != OP_SUB_STATUS || status_read(m, &st, &elem, &grp, &model) != 0)
        return false;
    return st == 0 && elem == c->elem_addr && grp == c->group_addr && model == c->model_id;
}

int queue_one(const mesh_model_msg &m, const group_sub_entry *e, uint16_t dev, uint16_t grp, uint16_t pk_type,
              const uint8_t key[16], bool vendor)
{
    async_ctx *c = (async_ctx *)pal_malloc(sizeof(async_ctx));
    if (!c) {
        PR_ERR("malloc error");
        return -3;
    }
    memset(c, 0, sizeof(*c));
    c->msg = m;
    c->model_id = e ? e->model_id : MESH_MODEL_VENDOR;
    c->elem_addr = e ? e->elem_addr : dev;
    c->group_addr = grp;
    c->dev_addr = dev;
    c->pk_type = pk_type;
    memcpy(c->key, key, 16);
    reliable_trans_item req = mesh_reliable_req(ASYNC_PRIO, c, async_free, vendor ? vendor_send_cb : cfg_send_cb,
                                                ASYNC_INTERVAL_S, ASYNC_SENDS, RELIABLE_TRANS_PAUSE_MS);
    req.match = rsp_match;
    req.response = vendor ? vendor_rsp_check : status_rsp_check;
    return mesh_reliable_add(&req);
}

} // namespace

int group_sub_entries_build(uint16_t d, uint16_t g, uint16_t pk_type, uint16_t ext, group_sub_entry out[GROUP_SUB_TABLE_MAX])
{
    int n = 0;
    auto add = [&](uint16_t elem, uint16_t grp, uint32_t model) {
        if (n < GROUP_SUB_TABLE_MAX)
            out[n++] = {elem, grp, model, GROUP_SUB_NONE};
    };
    memset(out, 0, sizeof(group_sub_entry) * GROUP_SUB_TABLE_MAX);
    add(d, g, MESH_MODEL_VENDOR);
    if (pk_type == 0xFFFF)
        return n;
    bool self = (ext & 0x0200) != 0;
    int cls = (pk_type >> 12) & 3, kind = (pk_type >> 4) & 0xF, s = pk_type & 0xF;
    if (cls != 1)
        return n;
    if (kind == 1 && !self) {
        add(d, g, 0x1000);
        if (s != 3)
            add(d, g, 0x1300);
        if (s == 2 || s == 5)
            add(d, g, 0x1306);
        if (s > 2)
            add(d, g, 0x1307);
    } else if (kind == 2) {
        for (int i = self ? 1 : 0; i < s; i++) {
            if (n == GROUP_SUB_TABLE_MAX) {
                PR_WARN("model_sub.cnt out of limit:%d", GROUP_SUB_TABLE_MAX);
                break;
            }
            add((uint16_t)(d + i), (uint16_t)(g + i), 0x1000);
        }
    }
    return n;
}

int group_sub_add_del(int op, uint16_t d, uint16_t g, GROUP_SUB_DONE_CB done, void *user)
{
    if (op != 0 && op != 1)
        return -2;
    std::lock_guard<std::mutex> one(s_op_mu);
    uint16_t ext = 0;
    uint16_t pk_type = mesh_adapter_pk_type_get(node_of(d), &ext);
    bool self = pk_type != 0xFFFF && (ext & 0x0200);
    PR_NOTICE("mesh group 0x%4x op = %d, by dev 0x%04x, support self bind:%s", g, op, d, self ? "yes" : "no");
    uint8_t key[16];
    mesh_adapter_dev_key_get(node_of(d), key);
    group_sub_entry e[GROUP_SUB_TABLE_MAX];
    if (pk_type != 0xFFFF && ((pk_type >> 12) & 3) == 3) {
        PR_NOTICE("DYNAMIC_GATEWAY_DEVICE");
        group_sub_entry v = {d, g, MESH_MODEL_VENDOR, GROUP_SUB_NONE};
        table_set(&v, 1);
        mesh_model_msg m = vendor_group_msg(op, g);
        waiting_set(true);
        send_wait(m, d, key, pk_type, 0, MESH_HAL_PATH_MODEL);
        waiting_set(false);
    } else {
        int n = group_sub_entries_build(d, g, pk_type, ext, e);
        table_set(e, n);
        for (int i = 0; i < n; i++) {
            mesh_model_msg m = sub_msg(op, e[i]);
            waiting_set(true);
            int rt = send_wait(m, d, key, pk_type, i, MESH_HAL_PATH_CFG);
            waiting_set(false);
            if (rt != 0 && op == 0)
                break;
            pal_system_sleep(100);
        }
    }
    memset(key, 0, sizeof(key));
    PR_NOTICE("group manage send ok");
    report(done, user);
    return 0;
}

int group_sub_op_async(int op, uint16_t d, uint16_t g)
{
    if (op != 0 && op != 1)
        return -2;
    uint16_t ext = 0;
    uint16_t pk_type = mesh_adapter_pk_type_get(node_of(d), &ext);
    bool self = pk_type != 0xFFFF && (ext & 0x0200);
    uint8_t key[16];
    mesh_adapter_dev_key_get(node_of(d), key);
    int rt = 0;
    group_sub_entry e[GROUP_SUB_TABLE_MAX];
    int n = 1;
    if (self || pk_type == 0xFFFF) {
        e[0] = {d, g, MESH_MODEL_VENDOR, GROUP_SUB_NONE};
    } else {
        n = group_sub_entries_build(d, g, pk_type, 0, e);
        if (((pk_type >> 12) & 3) == 3) {
            rt = queue_one(vendor_group_msg(op, g), nullptr, d, g, pk_type, key, true);
            n = 1;
        }
    }
    for (int i = 0; i < n && rt == 0; i++) {
        rt = queue_one(sub_msg(op, e[i]), &e[i], d, g, pk_type, key, false);
        pal_system_sleep(100);
    }
    memset(key, 0, sizeof(key));
    PR_ERR("group manage asyn send ok");
    return rt;
}

int group_remote_ctrl_grp_set(uint16_t d, uint16_t g, uint16_t pk_type, const uint8_t key[16])
{
    if (!key)
        return 0;
    std::lock_guard<std::mutex> one(s_op_mu);
    group_sub_entry e = {d, g, 0x1000, GROUP_SUB_NONE};
    table_set(&e, 1);
    mesh_model_msg m = sub_msg(0, e);
    waiting_set(true);
    int rt = send_wait(m, d, key, pk_type, 0, MESH_HAL_PATH_CFG);
    waiting_set(false);
    return rt == 0 ? 1 : 0;
}

void group_sub_status_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    PR_DEBUG("group_sub_status_recv");
    mesh_rsp_msg r = {MESH_RSP_GROUP, src, msg};
    reliable_trans_rsp_handle(mesh_reliable_queue_get(), &r);
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_waiting)
            return;
    }
    uint16_t pk_type = mesh_adapter_pk_type_get(node_of(src), nullptr);
    if (pk_type == 0xFFFF || ((pk_type >> 12) & 3) != 3) {
        uint8_t st;
        uint16_t elem, grp;
        uint32_t model;
        if (msg->opcode != OP_SUB_STATUS || status_read(msg, &st, &elem, &grp, &model) != 0) {
            PR_ERR("group sub status drop, src:0x%04x len:%u", src, msg->len);
            return;
        }
        PR_DEBUG("status:%d ele_addr:%04x group_addr:%04x model_id:%x", st, elem, grp, model);
        std::lock_guard<std::mutex> g(s_mu);
        for (uint16_t i = 0; i < s_cnt; i++) {
            group_sub_entry &e = s_tab[i];
            if (e.elem_addr == elem && e.group_addr == grp && e.model_id == model) {
                PR_DEBUG("is model_sub");
                e.status = st == 0 ? GROUP_SUB_OK : st == STATUS_INSUFFICIENT_RESOURCES ? GROUP_SUB_FULL : GROUP_SUB_FAIL;
                pal_wake_signal(answer_wake());
                return;
            }
        }
        return;
    }
    if (msg->len < 5 || msg->payload[0] != VND_GROUP) {
        PR_ERR("group sub status drop, src:0x%04x len:%u", src, msg->len);
        return;
    }
    uint8_t st = msg->payload[2];
    uint16_t grp = (uint16_t)(msg->payload[3] << 8 | msg->payload[4]);
    std::lock_guard<std::mutex> g(s_mu);
    PR_DEBUG("DYNAMIC_GATEWAY_DEVICE stat:%d sub_addr:%04x", st, grp);
    PR_DEBUG("model_sub.cnt:%d", s_cnt);
    for (uint16_t i = 0; i < s_cnt; i++) {
        group_sub_entry &e = s_tab[i];
        if (e.elem_addr == src && e.group_addr == grp) {
            e.status = st == 0 ? GROUP_SUB_OK : st == 1 ? GROUP_SUB_FULL : GROUP_SUB_FAIL;
            pal_wake_signal(answer_wake());
            return;
        }
    }
}

int group_sub_list_get(uint16_t elem, uint16_t, uint32_t model, GROUP_SUB_LIST_CB list, void *user)
{
    std::lock_guard<std::mutex> one(s_op_mu);
    {
        std::lock_guard<std::mutex> g(s_mu);
        memset(&s_list, 0, sizeof(s_list));
        s_list.req_elem = elem;
        s_list.req_model = model;
        s_list.pending = LIST_WAIT;
    }
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.opcode = is_sig(model) ? OP_SIG_SUB_GET : OP_VND_SUB_GET;
    m.model_id = mesh_hal_opcode_to_model(m.opcode);
    put16(m, elem);
    model_put(m, model);
    uint8_t key[16];
    mesh_adapter_dev_key_get(node_of(elem), key);
    int rt = -1;
    for (int attempt = 0; attempt < 2 && rt != 0; attempt++) {
        if (attempt == 1) {
            PR_NOTICE("Resend model:0x%x", model);
            std::lock_guard<std::mutex> g(s_mu);
            s_list.pending = LIST_WAIT;
        }
        mesh_reliable_send_sync(elem, node_of(elem), &m, key, 0, SEND_PRIO, MESH_HAL_PATH_CFG);
        answer_wait(uni_time_get_uptime_ms(), [] { return s_list.pending != LIST_WAIT; });
        std::lock_guard<std::mutex> g(s_mu);
        if (s_list.pending == LIST_OK)
            rt = 0;
    }
    memset(key, 0, sizeof(key));
    if (rt == 0) {
        uint16_t groups[GROUP_SUB_LIST_MAX];
        uint16_t n;
        {
            std::lock_guard<std::mutex> g(s_mu);
            n = s_list.count;
            memcpy(groups, s_list.groups, sizeof(groups));
            s_list.pending = LIST_IDLE;
        }
        PR_NOTICE("grp sub list report group_cnt: %d", n);
        if (list)
            list(groups, n, user);
    } else {
        std::lock_guard<std::mutex> g(s_mu);
        s_list.pending = LIST_IDLE;
    }
    PR_NOTICE("group get sub list send ok");
    return rt;
}

void group_sub_list_recv(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    PR_DEBUG("group_sub_list_recv,mesh addr:0x%x", src);
    std::lock_guard<std::mutex> g(s_mu);
    if (s_list.pending != LIST_WAIT)
        return;
    uint32_t hdr;
    uint32_t model;
    const uint8_t *p = msg->payload;
    if (msg->opcode == OP_VND_SUB_LIST) {
        hdr = 7;
        if (msg->len < hdr) {
            PR_ERR("group sub list drop, src:0x%04x len:%u", src, msg->len);
            return;
        }
        model = le32(p + 3);
    } else if (msg->opcode == OP_SIG_SUB_LIST) {
        hdr = 5;
        if (msg->len < hdr) {
            PR_ERR("group sub list drop, src:0x%04x len:%u", src, msg->len);
            return;
        }
        model = le16(p + 3);
    } else {
        PR_ERR("Unsupported opcode:%d", (int)msg->opcode);
        return;
    }
    uint16_t elem = le16(p + 1);
    PR_DEBUG("status:%d ele_addr:%04x model_id:%x", p[0], elem, model);
    if (elem != s_list.req_elem || model != s_list.req_model)
        return;
    PR_DEBUG("is model_sub");
    s_list.status = p[0];
    s_list.elem = elem;
    s_list.model = model;
    if (p[0] != 0) {
        s_list.pending = LIST_FAIL;
        pal_wake_signal(answer_wake());
        return;
    }
    uint32_t n = (msg->len - hdr) / 2;
    if (n > GROUP_SUB_LIST_MAX)
        n = GROUP_SUB_LIST_MAX;
    s_list.count = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint16_t a = le16(p + hdr + 2 * i);
        if (a == 0)
            continue;
        PR_TRACE("grp addr:%04x", a);
        s_list.groups[s_list.count++] = a;
    }
    s_list.pending = LIST_OK;
    pal_wake_signal(answer_wake());
}

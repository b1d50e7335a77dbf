// The compound commands of the data hub: their generators (the group commands' sub-command lists,
// the group control's publication) and the send and result steps of their chains. A chain's send
// step posts the next NCP sub-command under its reserved sequence number and sets *sent*; its
// result step finds the response in the Vmsg pool and goes on (*next*), stops (*finished*) or
// waits. A chain whose response does not come within its time-out ends with status 2.
#include "core/data_hub.h"

#include "core/mesh_gw_dispatcher.h"
#include "core/mesh_ncp_machines.h"
#include "utility/mesh_gw_util.h"

#include <string.h>

#define LOG_INFO MESH_GW_LOG_INFO
#define LOG_DUMP MESH_GW_LOG_DUMP

using namespace hub_local;

namespace {

constexpr uint32_t NO_HANDLE = 0xFFFFFFFFu;
constexpr uint16_t SIG_VENDOR = 0xFFFF;
constexpr uint8_t CLIENTS_MAX = 8, SERVERS_MAX = 14;
constexpr uint32_t RECS_MAX = CLIENTS_MAX + SERVERS_MAX;
constexpr uint32_t VND_RECS_MAX = MESH_NODE_ELEM_MAX * MESH_NODE_VND_MAX;

// The send and result steps do not move the state machine themselves; they raise flags on it. q1
// and q2 are two views of the same o->fsm, so an object that runs a chain needs a qos2Fsm there.
// This flag says that the send step is done, whether or not anything was posted.
void sent(CmdObj *o)
{
    fsm_flag_set(&q1(o)->flag_a);
}

void next(CmdObj *o)
{
    fsm_flag_set(&q2(o)->flag_b);
}

void finished(CmdObj *o)
{
    fsm_flag_set(&q2(o)->flag_c);
}

uint32_t handle_of(const CmdObj *o)
{
    return o->self ? o->agentHandle : NO_HANDLE;
}

// Goes out at once through the dispatcher, while final_report just fills the object's report
// record, which is sent later: com_finish and ctrl_finish flush it, for example.
void progress(CmdObj *o)
{
    mesh_gw_report(o->cmdId, HUB_EVT_STATUS, HUB_ST_PROGRESS, handle_of(o), nullptr);
}

void final_report(CmdObj *o, uint8_t st, uint8_t evt = HUB_EVT_STATUS, void *data = nullptr)
{
    cmdobj_report_set(&o->rep, o->cmdId, evt, st, data, handle_of(o));
}

// A sub-command to the host side; its response's time-out starts now.
bool post(CmdObj *o, void *param, uint32_t ncp, uint32_t seq)
{
    // The message struct is local, but param travels as a pointer. What it points to must stay in
    // place until the answer has come, which is why the records live in a context block or in
    // static storage and not on the stack of a send step.
    hub_ncp_msg m = {param, ncp, seq};
    if (hub_send_ncp(&m) != 0)
        return false; // posted again at the next poll
    // since_ms holds the end of the wait, not its start: posted at 5000 with a time-out of 2000 it
    // becomes 7000. It is set only after a successful send, so time spent on a full queue does not
    // count.
    o->since_ms = hub_now_ms() + hub_ncp_timeout_ms(ncp);
    sent(o);
    return true;
}

// Waiting for a response: true while its time-out has not passed; after it the chain ends with 2.
bool still_waiting(CmdObj *o)
{
    if (hub_now_ms() < o->since_ms)
        return true;
    mesh_gw_debug_printf(MESH_GW_LOG_ERR, "[data_hub]: Cmd [%d] sub-cmd timed out\r\n", o->cmdId);
    finished(o);
    final_report(o, HUB_ST_FAIL);
    return false;
}

uint32_t num(uint32_t seq)
{
    return seq & HUB_SEQ_MASK;
}

// Every used vCmdList entry in [base, base + n]: a failed one clears the counter and gives 2, an
// ok one counts; 4 when nothing came, 0 otherwise (the counter cleared once it reached n).
int vmsg_batch_check(uint32_t n, uint32_t *counter, uint32_t base)
{
    // One call can take several answers, so progress is judged against the count on entry. With n
    // 3, base 10 and a counter of 2, an ok answer numbered 12 makes it 3, which is cleared, and 0
    // is returned. The caller learns from its own all_sent flag, not from this 0, whether the
    // chain is over.
    uint32_t before = *counter;
    for (hub_vmsg &e : H().pool.cmd) {
        if (e.rsp_id == HUB_RSP_FREE || num(e.seq) < num(base) || num(e.seq) > num(base) + n)
            continue;
        if (!e.ok) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Rsp [id:%d] failed!\r\n", (int)e.rsp_id);
            *counter = 0;
            vmsg_free(&e);
            return 2;
        }
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Rsp [id:%d] succeeded!\r\n", (int)e.rsp_id);
        (*counter)++;
        vmsg_free(&e);
    }
    if (*counter == before)
        return 4;
    if (*counter >= n)
        *counter = 0;
    return 0;
}

// The first used entry in [base, base + n]: 3 ok, 2 failed (0 for either once the end flag is
// set), 4 none (0 with the end flag). With ignore_ok the entry's flag is not looked at.
int vmsg_step_check(uint32_t base, uint32_t n, bool end, bool ignore_ok)
{
    for (hub_vmsg &e : H().pool.cmd) {
        // Both ends count, since the bind walks number from base + 1 to base + n.
        if (e.rsp_id == HUB_RSP_FREE || num(e.seq) < num(base) || num(e.seq) > num(base) + n)
            continue;
        bool ok = e.ok || ignore_ok;
        if (ignore_ok)
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Local bind_appkey rsp [id:%d]. Continue...\r\n", (int)e.rsp_id);
        else
            mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Rsp [id:%d] succeeded!\r\n" : "[data_hub]: Rsp [id:%d] failed!\r\n",
                                 (int)e.rsp_id);
        vmsg_free(&e);
        return end ? 0 : ok ? 3 : 2;
    }
    // The end flag comes from a send step that found nothing left to post, so no answer is
    // outstanding and 0 closes the walk.
    return end ? 0 : 4;
}

void log_model(const char *what, const bgapi_model_in &r)
{
    mesh_gw_debug_printf(LOG_INFO,
                         "[data_hub]: %s msg: \r\n            address: 0x%04x\r\n            elementAddress: 0x%04x\r\n            vendorId: 0x%04x\r\n            modelId:  0x%04x\r\n            subAddress: 0x%04x\r\n            networkId: 0x%04x\r\n",
                         what, r.node, r.element, r.vendor_id, r.model_id, r.addr, r.net_idx);
}

void log_pub(const bgapi_model_pub_in &r)
{
    mesh_gw_debug_printf(LOG_INFO,
                         "[data_hub]: pubset msg: \r\n            address: 0x%04x\r\n            elementAddress: 0x%04x\r\n            appkeyIndx: 0x%04x\r\n            vendorId: 0x%04x\r\n            modelId:  0x%04x\r\n            pubAddress: 0x%04x\r\n            networkId: 0x%04x\r\n            ttl: 0x%02x\r\n            period: 0x%08x\r\n            retrans: 0x%02x\r\n            interval: 0x%04x\r\n            friendShipCred: 0x%02x\r\n",
                         r.node, r.element, r.appkey_idx, r.vendor_id, r.model_id, r.pub_addr, r.net_idx, r.ttl,
                         (unsigned)r.period_ms, r.retrans_count, r.retrans_interval_ms, r.credentials);
}

// The caller gives the addresses and keys; credentials, TTL, period and retransmission come from
// the hub's current publication parameters, read when the record is built. A later change of those
// parameters does not reach records already in a list.
bgapi_model_pub_in pub_rec(uint16_t net, uint16_t node, uint16_t elem, uint16_t vendor, uint16_t model, uint16_t to,
                           uint16_t appkey)
{
    const mesh_gw_pub_params &s = P().pub;
    return bgapi_model_pub_in{net, node, elem, vendor, model, to, appkey, s.friend_cred, s.ttl, s.period,
                              s.retrans, s.interval};
}

// ---- the walk over a node's models (bind, unbind) ----

struct BindWalk {
    // Position of a walk that binds or unbinds one model per send step. sig_total counts filter
    // entries when there is a filter, else all SIG models of the node. rec is the request the host
    // side reads, so it is a member and is reused for each model, one at a time.
    uint32_t base;
    bgapi_model_in rec;
    uint16_t filter[8];
    uint8_t filter_count;
    uint8_t sig_total, sig_pos, vnd_total, vnd_pos;
    bool end;
};

bool walk_model_ok(uint16_t id)
{
    return mesh_gw_is_client_model(id) || mesh_gw_is_server_model(id);
}

// The node's next model to (un)bind: SIG models first (by the filter when given), then vendor ones.
int hub_bind_walk_next(CmdObj *o, uint32_t ncp, BindWalk *w, const mesh_node_rec *n, uint8_t appkey)
{
    // 0xFFFF stands for no model found yet. Both loops below run until it changes or their
    // positions are used up.
    uint16_t elem = 0xFFFF, model = 0, vendor = SIG_VENDOR;
    while (elem == 0xFFFF && w->sig_pos < w->sig_total) {
        // The position moves on before the search, so a filter entry the node does not have costs
        // one round and is skipped. For filter {0x1000, 0x1300} on a node with just 0x1300,
        // position 0 finds nothing, position 1 finds the model and sig_pos ends at 2.
        uint8_t pos = w->sig_pos++;
        if (w->filter_count) {
            for (uint8_t e = 0; e < n->elem_count && e < MESH_NODE_ELEM_MAX && elem == 0xFFFF; e++)
                for (uint8_t m = 0; m < n->elem[e].sig_count && m < MESH_NODE_SIG_MAX; m++)
                    if (n->elem[e].sig_ids[m] == w->filter[pos]) {
                        elem = e, model = w->filter[pos];
                        break;
                    }
            continue;
        }
        uint8_t k = 0;
        for (uint8_t e = 0; e < n->elem_count && e < MESH_NODE_ELEM_MAX && elem == 0xFFFF; e++)
            for (uint8_t m = 0; m < n->elem[e].sig_count && m < MESH_NODE_SIG_MAX; m++, k++)
                if (k == pos) {
                    if (walk_model_ok(n->elem[e].sig_ids[m]))
                        elem = e, model = n->elem[e].sig_ids[m];
                    break;
                }
    }
    while (elem == 0xFFFF && w->vnd_pos < w->vnd_total) {
        // k numbers the vendor models across the elements. With two on element 0 and one on
        // element 1, position 2 is the first vendor model of element 1. The per-element cap must
        // match vendor_count, or positions and total would drift apart.
        uint8_t pos = w->vnd_pos++, k = 0;
        for (uint8_t e = 0; e < n->elem_count && e < MESH_NODE_ELEM_MAX && elem == 0xFFFF; e++)
            for (uint8_t m = 0; m < n->elem[e].vnd_count && m < MESH_NODE_VND_MAX; m++, k++)
                if (k == pos) {
                    elem = e, model = n->elem[e].vnd[m].model_id, vendor = n->elem[e].vnd[m].company_id;
                    break;
                }
    }
    // Nothing left: the send is flagged as done without a message, so that the result step runs,
    // sees end and closes the walk.
    if (elem == 0xFFFF) {
        w->end = true;
        sent(o);
        return 0;
    }
    // An element's address is the node's address plus its index: node 0x0010, element 2 gives
    // 0x0012.
    w->rec = bgapi_model_in{nwk().netkey_index, n->addr, (uint16_t)(n->addr + elem), vendor, model, 0, appkey};
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "[data_hub]: SIG modelLoc : %d, SIG modelCnt : %d\r\n", w->sig_pos, w->sig_total);
    mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "[data_hub]: Vendor modelLoc : %d, Vendor modelCnt : %d\r\n", w->vnd_pos,
                         w->vnd_total);
    mesh_gw_debug_printf(LOG_INFO,
                         "[data_hub]: bind appkey msg: \r\n            address: 0x%04x\r\n            elementAddress: 0x%04x\r\n            appkeyIndx: 0x%04x\r\n            vendorId: 0x%04x\r\n            modelId:  0x%04x\r\n            networkId: 0x%04x\r\n",
                         w->rec.node, w->rec.element, appkey, vendor, model, w->rec.net_idx);
    // The positions have already moved, so the first model goes out under base + 1 or higher. With
    // 3 SIG and 2 vendor models the last number is base + 5, still inside the block that
    // walk_prepare reserved.
    return post(o, &w->rec, ncp, w->base + w->sig_pos + w->vnd_pos) ? 0 : 1;
}

// ---- the gateway's own models (local binds) ----

struct LocalBind {
    // The same kind of walk over the gateway's own light models, kept short: a list, a count and
    // the number already taken from it. models points at a list this struct does not own.
    uint32_t base;
    bgapi_model_in rec;
    uint8_t appkey;
    const uint16_t *models;
    uint8_t count, sent;
    bool end;
};

// Starts a fresh walk for one application key with its own block of numbers. False means that
// there is no model to bind, which the callers report as a failure.
bool local_bind_prepare(LocalBind *l, uint8_t appkey)
{
    *l = LocalBind{};
    l->models = mesh_gw_light_models(&l->count);
    l->appkey = appkey;
    l->base = hub_seq_reserve(l->count, HUB_SEQ_SUB);
    return l->count != 0;
}

void hub_local_bind_next(CmdObj *o, LocalBind *l)
{
    if (!l->count || l->sent >= l->count) {
        l->end = true;
        sent(o);
        return;
    }
    uint16_t model = l->models[l->sent++];
    mesh_nwk_info i = nwk();
    l->rec = bgapi_model_in{i.netkey_index, i.addr, i.addr, SIG_VENDOR, model, 0, l->appkey};
    mesh_gw_debug_printf(LOG_INFO,
                         "[data_hub]: bind appkey msg: \r\n            address: 0x%04x\r\n            elementAddress: 0x%04x\r\n            appkeyIndx: 0x%04x\r\n            vendorId: 0x%04x\r\n            modelId:  0x%04x\r\n            networkId: 0x%04x\r\n",
                         i.addr, i.addr, l->appkey, SIG_VENDOR, model, i.netkey_index);
    post(o, &l->rec, 8, l->base + l->sent);
}

// The result step of the local binds (their answers are not looked at): false while the list
// goes on (the next bind, or waiting), true once it is over.
bool local_bind_over(CmdObj *o, LocalBind *l, const char *sub_text)
{
    // ignore_ok is set, so a refused bind gives 3 like a good one and the walk goes on; 2 cannot
    // come back. Without an answer at all the time-out still ends the chain with status 2.
    int rc = vmsg_step_check(l->base, l->count, l->end, true);
    if (rc == 4) {
        still_waiting(o);
        return false;
    }
    if (rc == 3) {
        mesh_gw_debug_printf(LOG_INFO, "%s", sub_text);
        next(o);
        return false;
    }
    return true;
}

// ---- the group's sub-command lists ----

struct SubLists {
    // The arrays hold 22 SIG records plus the vendor records of every element. A record's
    // subscription and publication share one index, and vendor records start at subs_n: with 3 SIG
    // records the first vendor one is subs[3] and pubs[3].
    bgapi_model_in subs[RECS_MAX + VND_RECS_MAX];
    bgapi_model_pub_in pubs[RECS_MAX + VND_RECS_MAX];
    uint8_t subs_n, pubs_n, vsubs_n, vpubs_n; // the vendor records follow the SIG ones
    uint32_t base;
    // cursor is the next record to send, counter the ok answers of the list so far; both go back
    // to 0 at the end of the list.
    uint32_t cursor, counter;
    bool all_sent;
};

uint32_t lists_total(const SubLists &l)
{
    return (uint32_t)l.subs_n + l.pubs_n + l.vsubs_n + l.vpubs_n;
}

// Called once the four counts are final, since the size of the number block comes from them. The
// purge drops entries that still carry numbers of this block from before the counter came round.
void lists_seal(SubLists *l)
{
    uint32_t n = lists_total(*l) % 256;
    l->base = hub_seq_reserve(n, HUB_SEQ_SUB);
    l->cursor = l->counter = 0;
    l->all_sent = false;
    vmsg_purge(&H().pool, l->base, n);
}

// One record per send: publications, subscriptions, vendor publications, vendor subscriptions.
void lists_send_next(CmdObj *o, SubLists *l)
{
    uint32_t total = lists_total(*l);
    if (total == 0 || l->all_sent) {
        l->all_sent = true;
        sent(o);
        return;
    }
    // With 2 publications, 2 subscriptions, 1 vendor publication and 1 vendor subscription, k 0
    // and 1 are pubs[0] and pubs[1], 2 and 3 are subs[0] and subs[1], 4 is pubs[2] and 5 is
    // subs[2]. Record k goes out under base + k.
    uint32_t k = l->cursor;
    uint32_t seq = l->base + k;
    bool ok;
    if (k < l->pubs_n) {
        log_pub(l->pubs[k]);
        ok = post(o, &l->pubs[k], 15, seq);
    } else if (k < (uint32_t)l->pubs_n + l->subs_n) {
        const bgapi_model_in &r = l->subs[k - l->pubs_n];
        log_model("subadd", r);
        ok = post(o, (void *)&r, 13, seq);
    } else if (k < (uint32_t)l->pubs_n + l->subs_n + l->vpubs_n) {
        bgapi_model_pub_in &r = l->pubs[l->pubs_n + (k - l->pubs_n - l->subs_n)];
        log_pub(r);
        ok = post(o, &r, 15, seq);
    } else {
        const bgapi_model_in &r = l->subs[l->subs_n + (k - l->pubs_n - l->subs_n - l->vpubs_n)];
        log_model("subadd", r);
        ok = post(o, (void *)&r, 13, seq);
    }
    // The cursor has not moved, so the next poll sends the same record again.
    if (!ok)
        return;
    // all_sent goes up together with the last post, so the answer to that record already meets it
    // and ends the list; no extra empty send is needed.
    if (++l->cursor >= total) {
        l->cursor = 0;
        l->all_sent = true;
    }
}

// The node's client and server models (by the filter when given), at most 8 and 14.
struct Collected {
    uint16_t model[RECS_MAX], elem[RECS_MAX];
    uint8_t clients, servers;
    // Clients and servers are kept apart because they subscribe and publish to opposite addresses
    // of the group.
    uint16_t cmodel[CLIENTS_MAX], celem[CLIENTS_MAX];
    uint16_t smodel[SERVERS_MAX], selem[SERVERS_MAX];
};

bool in_filter(uint16_t id, const mesh_gw_model_filter &f)
{
    if (!f.models || !f.count)
        return true;
    for (uint8_t i = 0; i < f.count; i++)
        if (f.models[i] == id)
            return true;
    return false;
}

// Walks the elements in order and keeps the first 8 clients and 14 servers. Models that are
// neither are passed over, and what goes beyond the limits is only logged, so the command still
// runs for the rest.
void collect(const mesh_node_rec &n, const mesh_gw_model_filter &f, Collected *c)
{
    *c = Collected{};
    bool dropped = false;
    for (uint8_t e = 0; e < n.elem_count && e < MESH_NODE_ELEM_MAX; e++)
        for (uint8_t m = 0; m < n.elem[e].sig_count && m < MESH_NODE_SIG_MAX; m++) {
            uint16_t id = n.elem[e].sig_ids[m];
            if (!in_filter(id, f))
                continue;
            if (mesh_gw_is_client_model(id)) {
                if (c->clients < CLIENTS_MAX)
                    c->cmodel[c->clients] = id, c->celem[c->clients++] = (uint16_t)(n.addr + e);
                else
                    dropped = true;
            } else if (mesh_gw_is_server_model(id)) {
                if (c->servers < SERVERS_MAX)
                    c->smodel[c->servers] = id, c->selem[c->servers++] = (uint16_t)(n.addr + e);
                else
                    dropped = true;
            }
        }
    if (dropped)
        mesh_gw_debug_printf(MESH_GW_LOG_ERR,
                             "[data_hub]: node 0x%04x has more than 8 client or 14 server models: the rest is left out\r\n",
                             n.addr);
}

// ---- join_group and del_dev_from_gp ----

struct GroupCtx {
    // Everything one group command needs, in a block from mesh_gw_malloc that belongs to o->ctx
    // until group_finish or group_fail frees it. The requests posted to the host side point into
    // it.
    uint8_t mode; // join: 0 node, 3 gateway; delete: 0 node, 1 gateway
    bool gateway;
    // Points to filter_models in this same block, so the struct cannot simply be copied.
    mesh_gw_model_filter filter;
    uint16_t filter_models[8];
    mesh_group_rec group;
    mesh_node_rec node;
    uint16_t node_netkey;
    bgapi_appkey_in key;
    // key_seq, walk.base, lists.base and query_seq come from separate reservations, so an answer
    // can be matched to its step by number alone.
    uint32_t key_seq;
    BindWalk walk;
    bool zero_models;
    SubLists lists;
    // delete: the subscription list query and its answer
    bgapi_model_in query;
    uint32_t query_seq;
    // Set when another group of the node uses the same application key; unbinding and deleting the
    // key would cut that group off, so the chain ends after the unsubscribe.
    bool skip;
};

GroupCtx *ctx_of(CmdObj *o)
{
    return (GroupCtx *)o->ctx;
}

// The gateway's own records: servers to the control address, clients to the status address,
// tracked vendor models to the control address.
uint8_t gateway_subs(GroupCtx *c)
{
    // The status address is the control address plus 1: 0xC010 gives 0xC011. The six fixed records
    // come first, then the tracked vendor models until the array is full.
    mesh_nwk_info i = nwk();
    const uint16_t servers[] = {0x1303, 0x1300, 0x1000}, clients[] = {0x1305, 0x1302, 0x1001};
    uint8_t n = 0;
    for (uint16_t m : servers)
        c->lists.subs[n++] = bgapi_model_in{i.netkey_index, i.addr, i.addr, SIG_VENDOR, m, c->group.ctrl_addr, 0};
    for (uint16_t m : clients)
        c->lists.subs[n++] =
            bgapi_model_in{i.netkey_index, i.addr, i.addr, SIG_VENDOR, m, (uint16_t)(c->group.ctrl_addr + 1), 0};
    uint32_t cur = 0;
    while (const mesh_gw_vm_track *t = mesh_gw_vm_track_next(&cur)) {
        if (!t->in_use || n >= RECS_MAX + VND_RECS_MAX)
            continue;
        // The tracked record stores both ids low byte first: bytes 0x01, 0x10 give model 0x1001.
        uint16_t model = (uint16_t)(t->rec[0] | t->rec[1] << 8), vendor = (uint16_t)(t->rec[2] | t->rec[3] << 8);
        c->lists.subs[n++] = bgapi_model_in{i.netkey_index, i.addr, t->element, vendor, model, c->group.ctrl_addr, 0};
    }
    return n;
}

// Capped per element exactly as the loops that walk the models, so a count above MESH_NODE_VND_MAX
// does not give positions without an entry.
uint8_t vendor_count(const mesh_node_rec &n)
{
    uint8_t k = 0;
    for (uint8_t e = 0; e < n.elem_count && e < MESH_NODE_ELEM_MAX; e++)
        k = (uint8_t)(k + (n.elem[e].vnd_count < MESH_NODE_VND_MAX ? n.elem[e].vnd_count : MESH_NODE_VND_MAX));
    return k;
}

// Counts all SIG models, not just clients and servers; the test for those comes later, in
// hub_bind_walk_next.
uint8_t sig_count(const mesh_node_rec &n)
{
    uint8_t k = 0;
    for (uint8_t e = 0; e < n.elem_count && e < MESH_NODE_ELEM_MAX; e++)
        k = (uint8_t)(k + (n.elem[e].sig_count < MESH_NODE_SIG_MAX ? n.elem[e].sig_count : MESH_NODE_SIG_MAX));
    return k;
}

// The common start: the node (unless the gateway's own), the group, the object, the context.
GroupCtx *group_start(mesh_gw_cmd_msg *m, CmdObj **out)
{
    // The generators just return 1 on null, because a failed lookup, object or allocation has been
    // reported here.
    const mesh_gw_group_blk *b = (const mesh_gw_group_blk *)m->dyn;
    if (!b)
        return nullptr;
    // The gateway's own address is not looked up in the node table; node then stays zeroed and the
    // chain works on the gateway's own models.
    bool gateway = b->addr == nwk().addr;
    mesh_node_rec node{};
    if (!gateway && mesh_dt_node_lookup(b->addr, &node) != MESH_ST_OK) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cannot find specified device!\r\n");
        mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_NOT_FOUND, m->agentHandle, nullptr);
        return nullptr;
    }
    mesh_group_rec g;
    if (mesh_nwk_group_find(b->name, &g) != MESH_ST_OK) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cannot find specified group!\r\n");
        mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_NOT_FOUND, m->agentHandle, nullptr);
        return nullptr;
    }
    CmdObj *o = nullptr;
    int rc = m->cmdId == 49 ? mesh_obj_join_group_create(m->dest, m->agentHandle, &o)
                            : mesh_obj_del_dev_from_group_create(m->dest, m->agentHandle, &o);
    if (rc != 0 || !o) {
        mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_FAIL, m->agentHandle, nullptr);
        return nullptr;
    }
    GroupCtx *c = (GroupCtx *)mesh_gw_malloc(sizeof(GroupCtx));
    if (!c) {
        o->inCtrl = 0;
        mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_NO_MEM, m->agentHandle, nullptr);
        return nullptr;
    }
    memset(c, 0, sizeof *c);
    c->gateway = gateway;
    c->group = g;
    c->node = node;
    c->node_netkey = node.netkey_index;
    // The dispatcher frees the message block when the generator returns, so the filter ids are
    // copied, at most 8: a filter of 10 keeps its first 8. Null models or a count of 0 mean no
    // filter.
    uint8_t fn = b->filter.models && b->filter.count ? (b->filter.count < 8 ? b->filter.count : 8) : 0;
    if (fn)
        memcpy(c->filter_models, b->filter.models, fn * sizeof(uint16_t));
    c->filter = mesh_gw_model_filter{fn ? c->filter_models : nullptr, fn};
    o->ctx = c;
    *out = o;
    return c;
}

// For a refusal after group_start succeeded. The chain has not started, so no finish step will
// free the context or send a report; both are done here.
void group_fail(CmdObj *o, uint8_t st)
{
    mesh_gw_free(o->ctx);
    o->ctx = nullptr;
    o->inCtrl = 0;
    mesh_gw_report(o->cmdId, HUB_EVT_STATUS, st, o->agentHandle, nullptr);
}

void alloc_log(const char *what, const CmdObj *o)
{
    mesh_gw_debug_printf(LOG_DUMP, "[data_hub]: Allocate %s cmdObj: agentHandle-[0x%08x], cmdId-[0x%02x]\r\n", what,
                         (unsigned)o->agentHandle, o->cmdId);
    print_dynamic_cmdObj_list();
}

// The bind walk over the node's models: by the filter, else every SIG and vendor model.
void walk_prepare(GroupCtx *c, bool with_vendor)
{
    // With a filter the walk covers just the filter's SIG ids and no vendor model. Without one,
    // join also counts vendor models, while delete leaves them out of the unbinding.
    c->walk = BindWalk{};
    if (c->filter.count) {
        memcpy(c->walk.filter, c->filter_models, sizeof c->walk.filter);
        c->walk.filter_count = c->filter.count;
        c->walk.sig_total = c->filter.count;
    } else {
        c->walk.sig_total = sig_count(c->node);
        c->walk.vnd_total = with_vendor ? vendor_count(c->node) : 0;
    }
    c->walk.base = hub_seq_reserve((uint32_t)(c->walk.sig_total + c->walk.vnd_total) % 256, HUB_SEQ_SUB);
    c->zero_models = c->walk.sig_total == 0 && c->walk.vnd_total == 0;
}

// The node's records: servers (last collected first) subscribed to the control address and
// publishing to the status address, then clients the other way round, then its vendor models
// subscribed to the status address and publishing to the control address.
void node_records(GroupCtx *c, bool pubs, bool vendor)
{
    // For a control address of 0xC010, a server listens on 0xC010 and publishes to 0xC011, a
    // client does the reverse, and vendor models are handled like clients. Delete calls this
    // without publications, as it only removes subscriptions.
    Collected col;
    collect(c->node, c->filter, &col);
    uint16_t ctrl = c->group.ctrl_addr, st = (uint16_t)(ctrl + 1);
    uint8_t n = 0;
    // Writes the subscription and, if wanted, the publication at the same index. Only the
    // publication carries the group's application key.
    auto put = [&](uint8_t at, uint16_t elem, uint16_t vendor_id, uint16_t model, uint16_t sub_to, uint16_t pub_to) {
        c->lists.subs[at] = bgapi_model_in{c->node_netkey, c->node.addr, elem, vendor_id, model, sub_to, 0};
        if (pubs)
            c->lists.pubs[at] = pub_rec(c->node_netkey, c->node.addr, elem, vendor_id, model, pub_to, c->group.appkey_index);
    };
    for (int k = col.servers - 1; k >= 0; k--)
        put(n++, col.selem[k], SIG_VENDOR, col.smodel[k], ctrl, st);
    for (int k = col.clients - 1; k >= 0; k--)
        put(n++, col.celem[k], SIG_VENDOR, col.cmodel[k], st, ctrl);
    uint8_t v = 0;
    for (uint8_t e = 0; vendor && e < c->node.elem_count && e < MESH_NODE_ELEM_MAX; e++)
        for (uint8_t k = 0; k < c->node.elem[e].vnd_count && k < MESH_NODE_VND_MAX; k++, v++) {
            const mesh_node_vnd &vm = c->node.elem[e].vnd[k];
            put((uint8_t)(n + v), (uint16_t)(c->node.addr + e), vm.company_id, vm.model_id, st, ctrl);
        }
    c->lists.subs_n = n;
    c->lists.vsubs_n = v;
    c->lists.pubs_n = pubs ? n : 0;
    c->lists.vpubs_n = pubs ? v : 0;
}

} // namespace

// Prepares the whole chain up front: for a node, add the key, bind its models, then send the
// publication and subscription lists; for the gateway, only its own subscriptions. Nothing is sent
// here. The context goes out as param and join_send starts when the object's machine runs.
int hub_gen_join_group(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    CmdObj *o = nullptr;
    GroupCtx *c = group_start(m, &o);
    if (!c)
        return 1;
    mesh_nwk_info i = nwk();
    if (c->gateway) {
        c->mode = 3;
        c->lists.subs_n = gateway_subs(c);
        lists_seal(&c->lists);
    } else {
        c->mode = 0;
        c->key = bgapi_appkey_in{c->node_netkey, c->node.addr, c->group.appkey_index};
        c->key_seq = hub_seq_reserve(0, HUB_SEQ_SUB);
        walk_prepare(c, true);
        // A filter names SIG models, so vendor records are left out when there is one.
        node_records(c, true, !c->filter.count);
        lists_seal(&c->lists);
    }
    (void)i;
    alloc_log("join_group", o);
    *out = hub_ncp_msg{c, 49, 0};
    return 0;
}

// Joining in reverse: read one model's subscription list, unsubscribe, unbind, delete the key. The
// gateway's own case is just the unsubscribe. A node without a client or server model is refused
// here, because there is no model to query.
int hub_gen_del_from_group(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    CmdObj *o = nullptr;
    GroupCtx *c = group_start(m, &o);
    if (!c)
        return 1;
    mesh_nwk_info i = nwk();
    if (c->gateway) {
        c->mode = 1;
        c->lists.subs_n = gateway_subs(c);
    } else {
        c->key = bgapi_appkey_in{c->node_netkey, c->node.addr, c->group.appkey_index};
        c->key_seq = hub_seq_reserve(0, HUB_SEQ_SUB);
        walk_prepare(c, false);
        node_records(c, false, true);
        // The subscription list of the node's first client or server model.
        bool found = false;
        for (uint8_t e = 0; e < c->node.elem_count && e < MESH_NODE_ELEM_MAX && !found; e++)
            for (uint8_t k = 0; k < c->node.elem[e].sig_count && k < MESH_NODE_SIG_MAX; k++)
                if (walk_model_ok(c->node.elem[e].sig_ids[k])) {
                    c->query = bgapi_model_in{i.netkey_index, c->node.addr, (uint16_t)(c->node.addr + e), SIG_VENDOR,
                                              c->node.elem[e].sig_ids[k], 0, 0};
                    found = true;
                    break;
                }
        if (!found) {
            mesh_gw_debug_printf(LOG_INFO,
                                 "[data_hub]: Cmd delete group's sub_del commands failed at generation!\r\n");
            group_fail(o, HUB_ST_NO_MEM);
            return 1;
        }
        c->mode = 0;
    }
    if (c->gateway && c->lists.subs_n == 0) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd delete group's sub_del commands failed at generation!\r\n");
        group_fail(o, HUB_ST_NO_MEM);
        return 1;
    }
    lists_seal(&c->lists);
    if (!c->gateway)
        c->query_seq = hub_seq_reserve(0, HUB_SEQ_SUB);
    alloc_log("del_dev_from_group", o);
    *out = hub_ncp_msg{c, 52, 0};
    return 0;
}

namespace {

// The low byte of the pending id is the command that the dispatcher entered. After a chain
// clear_chain_flags puts CMDOBJ_NO_CMD there, so that the same message does not start twice.
void com_start_cmd(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if ((o->pending->cmd_id & 0xFF) == o->cmdId)
        fsm_flag_set(&q1(o)->flag_b);
}

void com_start_data(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (o->pending->param && (o->pending->cmd_id & 0xFF) == o->cmdId)
        fsm_flag_set(&q1(o)->flag_b);
}

// Brings the object back to where the next command can start: no pending message, the flags of
// both levels down, phase 0. A flag left up would be taken for a step of the next chain.
void clear_chain_flags(CmdObj *o)
{
    o->pending->cmd_id = CMDOBJ_NO_CMD;
    o->pending->param = nullptr;
    fsm_flag_clear(&q1(o)->flag_a);
    fsm_flag_clear(&q1(o)->flag_c);
    fsm_flag_clear(&q2(o)->flag_c);
    fsm_flag_clear(&q2(o)->flag_b);
    fsm_flag_clear(&q2(o)->flag_a);
    o->phase = 0;
}

// Dynamic group commands: their context goes; the hub reports when it removes the object.
void group_finish(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    GroupCtx *c = ctx_of(o);
    // The purge reads the list base and total from the context, so it comes before the free.
    // Answers of the list that are still in the pool would otherwise hold entries of a list of
    // five.
    if (c)
        vmsg_purge(&H().pool, c->lists.base, lists_total(c->lists));
    // A reset while a sub-command (a record of the context) is with the host side: the context
    // stays for it.
    if (!(mesh_obj_resetting() && q2(o)->cur2 == &q2(o)->s3))
        mesh_gw_free(c);
    o->ctx = nullptr;
    o->user = 0;
    o->inCtrl = 0;
    clear_chain_flags(o);
}

// The result step of a bind or unbind walk: the chain fails, the next model, or the walk is over
// (also at once for a node without models) and the chain goes on to next_phase.
void walk_result(CmdObj *o, GroupCtx *c, const char *cmd, const char *what, uint32_t n, uint8_t next_phase)
{
    int rc = 0;
    if (c->zero_models) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s app-key %s sub-cmd succeeded due to zero models!\r\n", cmd, what);
    } else {
        // 3 asks for one more send in the same phase; just 0, from the empty send after the last
        // model, falls through to the phase change. A walk of 2 models thus gets three results
        // here: 3, 3, 0.
        rc = vmsg_step_check(c->walk.base, n, c->walk.end, false);
        if (rc == 4) {
            still_waiting(o);
            return;
        }
        if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed due to app-key %s failure!\r\n", cmd, what);
            finished(o);
            final_report(o, HUB_ST_FAIL);
            return;
        }
        if (rc == 3) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s app-key %s's sub-cmd succeeded!\r\n", cmd, what);
            next(o);
            return;
        }
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s app-key %s succeeded!\r\n", cmd, what);
    }
    o->phase = next_phase;
    next(o);
    progress(o);
}

// ---- join_group ----

void join_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    GroupCtx *c = ctx_of(o);
    if (!c)
        return;
    // Gateway mode does not use o->phase and goes straight to the lists. For a node, phase 0 adds
    // the key, 1 binds one model per call and 2 sends one list record per call. The order matters:
    // a model is bound to a key that the node must already have.
    uint8_t phase = c->mode == 3 ? 3 : o->phase;
    switch (phase) {
    case 0:
        post(o, &c->key, 5, c->key_seq);
        break;
    case 1:
        hub_bind_walk_next(o, 8, &c->walk, &c->node, c->group.appkey_index);
        break;
    default:
        lists_send_next(o, &c->lists);
        break;
    }
}

void join_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    GroupCtx *c = ctx_of(o);
    if (!c)
        return;
    uint8_t phase = c->mode == 3 ? 3 : o->phase;
    int rc;
    switch (phase) {
    case 0:
        rc = vmsg_take(c->key_seq);
        if (rc == 4) {
            still_waiting(o);
            return;
        }
        o->phase = 1;
        if (rc == 0) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd join_group succeeded to run add_appkey!\r\n");
            next(o);
            progress(o);
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd join_group failed due to add_appkey failure!\r\n");
            finished(o);
            final_report(o, HUB_ST_FAIL);
        }
        return;
    case 1:
        walk_result(o, c, "join_group", "binding", (uint32_t)c->walk.sig_total + c->walk.vnd_total, 2);
        return;
    case 2:
        // Reached when lists_send_next flagged an empty list as sent; no answer will come, so the
        // check below would wait until the time-out.
        if (lists_total(c->lists) == 0) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd join_group succeeded!\r\n");
            mesh_nwk_save();
            finished(o);
            final_report(o, HUB_ST_OK);
            return;
        }
        rc = vmsg_batch_check(lists_total(c->lists), &c->lists.counter, c->lists.base);
        if (rc == 4) {
            still_waiting(o);
        } else if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd join_group failed due to pub/sub failure!\r\n");
            finished(o);
            final_report(o, HUB_ST_FAIL);
        } else if (!c->lists.all_sent) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd join_group pub/sub's sub-cmd succeeded!\r\n");
            // One record is on its way at a time: each ok answer gives a progress report and asks
            // for the next send.
            progress(o);
            next(o);
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd join_group succeeded!\r\n");
            mesh_nwk_save();
            finished(o);
            final_report(o, HUB_ST_OK);
        }
        return;
    default: {
        // The gateway's own subscriptions. A failed answer is logged and the list goes on, so even
        // a failure of the last record ends with status 0.
        uint32_t total = lists_total(c->lists);
        rc = vmsg_batch_check(total, &c->lists.counter, c->lists.base);
        if (rc == 4) {
            still_waiting(o);
            return;
        }
        uint8_t st;
        if (rc == 2) {
            // A failed subscription of the gateway's own model: the others still go.
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: NCP sub add/del's sub-cmd failed! Continue anyway...\r\n");
            st = c->lists.all_sent ? HUB_ST_OK : HUB_ST_PROGRESS;
        } else if (c->lists.all_sent) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: NCP sub add/del all succeeded!\r\n");
            st = HUB_ST_OK;
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: NCP sub add/del's sub-cmd succeeded!\r\n");
            st = HUB_ST_PROGRESS;
        }
        final_report(o, st);
        if (st == HUB_ST_OK)
            finished(o);
        else
            next(o);
        return;
    }
    }
}

// ---- del_dev_from_gp ----

void del_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    GroupCtx *c = ctx_of(o);
    if (!c)
        return;
    // The gateway has no query, so its phase 0 is read as 1. o->phase itself stays 0, which is why
    // del_result repeats the same line.
    uint8_t phase = c->mode == 1 && o->phase == 0 ? 1 : o->phase;
    switch (phase) {
    case 0:
        mesh_gw_debug_printf(LOG_INFO,
                             "[data_hub]: elementIndex: 0x%04x\r\n            serverAddress: 0x%04x\r\n            vendorId: 0x%04x\r\n            modelId:  0x%04x\r\n            networkId: 0x%04x\r\n",
                             c->query.element, c->query.node, c->query.vendor_id, c->query.model_id, c->query.net_idx);
        post(o, &c->query, 41, c->query_seq);
        break;
    case 1: {
        uint32_t total = (uint32_t)c->lists.subs_n + c->lists.vsubs_n;
        if (c->lists.all_sent || total == 0) {
            c->lists.all_sent = true;
            sent(o);
            break;
        }
        const bgapi_model_in &r = c->lists.subs[c->lists.cursor];
        log_model("subdel", r);
        // The && moves the cursor only after a successful post. With 3 records the numbers are
        // base to base + 2, and the third post sets all_sent.
        if (post(o, (void *)&r, 14, c->lists.base + c->lists.cursor) && ++c->lists.cursor >= total) {
            c->lists.cursor = 0;
            c->lists.all_sent = true;
        }
        break;
    }
    case 2:
        hub_bind_walk_next(o, 9, &c->walk, &c->node, c->group.appkey_index);
        break;
    default:
        post(o, &c->key, 6, c->key_seq);
        break;
    }
}

void del_done(CmdObj *o, uint8_t st)
{
    finished(o);
    final_report(o, st);
}

void del_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    GroupCtx *c = ctx_of(o);
    if (!c)
        return;
    uint8_t phase = c->mode == 1 && o->phase == 0 ? 1 : o->phase;
    int rc;
    switch (phase) {
    case 0: {
        rc = vmsg_take(c->query_seq);
        if (rc == 4) {
            still_waiting(o);
            return;
        }
        if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp failed due to sub_list collection failure!\r\n");
            del_done(o, HUB_ST_FAIL);
            return;
        }
        // The answer: the node's subscription addresses (the count byte carries the status).
        const uint8_t *r = hub_relay_buf_result20();
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp succeeded to get sub_list:\r\n");
        c->skip = false;
        for (int k = 0; k < 8; k++) {
            // Eight addresses, low byte first, from byte 2 on: for k 1, bytes 4 and 5 holding
            // 0x02, 0xC0 give 0xC002. The buffer keeps just the last result, so it is read now and
            // not in a later step.
            uint16_t a = (uint16_t)(r[2 + 2 * k] | r[3 + 2 * k] << 8);
            if (!a)
                continue;
            mesh_gw_debug_printf(LOG_INFO, "            0x%04x\r\n", a);
            // This group's own two addresses say nothing about other users of the key. Once skip
            // is set, further addresses are only logged.
            if (c->skip || a == c->group.ctrl_addr || a == c->group.ctrl_addr + 1)
                continue;
            mesh_group_rec other;
            if (mesh_nwk_group_by_addr(a, &other) && other.appkey_index == c->group.appkey_index)
                c->skip = true;
        }
        mesh_gw_debug_printf(MESH_GW_LOG_TRACE, "[data_hub]: determined skipFlag - %d\r\n", c->skip);
        o->phase = 1;
        next(o);
        return;
    }
    case 1: {
        uint32_t total = (uint32_t)c->lists.subs_n + c->lists.vsubs_n;
        bool got = false;
        for (hub_vmsg &e : H().pool.cmd) {
            if (e.rsp_id == HUB_RSP_FREE || num(e.seq) < num(c->lists.base) || num(e.seq) > num(c->lists.base) + total)
                continue;
            got = true;
            if (e.ok) {
                mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Rsp [id:%d] succeeded!\r\n", (int)e.rsp_id);
            } else if (c->gateway) {
                mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Rsp [id:%d] failed! Continue anyway...\r\n", (int)e.rsp_id);
            } else {
                // A node's failed unsubscribe ends the chain; entries not yet looked at stay for
                // group_finish to purge.
                c->lists.counter = 0;
                vmsg_free(&e);
                mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp failed due to subDel failure!\r\n");
                del_done(o, HUB_ST_FAIL);
                return;
            }
            c->lists.counter++;
            vmsg_free(&e);
        }
        // With total 0 no answer is expected, so the phase goes on.
        if (!got && total) {
            still_waiting(o);
            return;
        }
        if (c->lists.counter >= total)
            c->lists.counter = 0;
        if (c->lists.all_sent) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp subDel succeeded!\r\n");
            // The key stays bound and in place when skip is set, and the gateway's chain has no
            // key steps.
            if (c->gateway || c->skip) {
                del_done(o, HUB_ST_OK);
                return;
            }
            o->phase = 2;
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp subDel's sub-cmd succeeded!\r\n");
        }
        next(o);
        progress(o);
        return;
    }
    case 2:
        walk_result(o, c, "del_dev_from_gp", "unbinding", c->walk.sig_total, 3);
        return;
    default:
        rc = vmsg_take(c->key_seq);
        if (rc == 4) {
            still_waiting(o);
        } else if (rc == 0) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp succeeded to run del_appkey!\r\n");
            del_done(o, HUB_ST_OK);
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd del_dev_from_gp failed due to del_appkey failure!\r\n");
            del_done(o, HUB_ST_FAIL);
        }
        return;
    }
}

// ---- group control (55-58) ----

struct CtrlCtx {
    // One static slot for each of the commands 55 to 58, picked by cmdId - 55. The requests point
    // into it, and msg points on to params in the same slot. base numbers the publication setting
    // and base + 1 the message itself.
    bgapi_model_pub_in pub;
    bgapi_generic_in msg;
    mesh_vendor_msg vm; // ctrl_vm: the message, published to the group
    uint8_t params[16];
    uint32_t base, counter;
    uint32_t pub_seq;
};
CtrlCtx s_ctrl[4];

CtrlCtx *ctrl_of(uint8_t cmd)
{
    return cmd >= 55 && cmd <= 58 ? &s_ctrl[cmd - 55] : nullptr;
}

const char *ctrl_name(uint8_t cmd)
{
    return cmd == 55 ? "ctrl_on_off" : cmd == 56 ? "ctrl_lightness" : cmd == 57 ? "ctrl_ctl" : "ctrl_vm";
}

// Phase 0 points the publication of the gateway's model at the group, phase 1 sends the value
// through that model. Except for the vendor message, the value is read from the hub's group
// parameters at phase 1, not when the command was prepared.
void ctrl_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    CtrlCtx *c = ctrl_of(o->cmdId);
    if (o->phase == 0) {
        log_pub(c->pub);
        post(o, &c->pub, 15, c->base);
        return;
    }
    if (o->cmdId == 58) {
        post(o, &c->vm, 39, c->base + 1);
        return;
    }
    const mesh_gw_group_params &g = P().group;
    uint16_t model = 0;
    uint8_t type = 0;
    uint8_t len = 0;
    // The client model must be the one whose publication hub_gen_ctrl prepared: 0x1001, 0x1302 or
    // 0x1305. Values are sent low byte first, so a lightness of 0x1234 becomes 0x34, 0x12.
    switch (o->cmdId) {
    case 55:
        model = 0x1001, type = 0, len = 1;
        c->params[0] = g.on_off;
        break;
    case 56:
        model = 0x1302, type = 0x80, len = 2;
        c->params[0] = (uint8_t)g.lightness, c->params[1] = (uint8_t)(g.lightness >> 8);
        break;
    default:
        model = 0x1305, type = 0x84, len = 6;
        c->params[0] = (uint8_t)g.lightness, c->params[1] = (uint8_t)(g.lightness >> 8);
        c->params[2] = (uint8_t)g.temperature, c->params[3] = (uint8_t)(g.temperature >> 8);
        c->params[4] = (uint8_t)g.delta_uv, c->params[5] = (uint8_t)(g.delta_uv >> 8);
        break;
    }
    // A new transaction number is drawn on each call, also when a full queue made the step run
    // again.
    c->msg = bgapi_generic_in{model, 0, c->pub.pub_addr, c->pub.appkey_idx, hub_tid_next(), 0, 0, 0, 0, type, len, c->params};
    post(o, &c->msg, 19, c->base + 1);
}

void ctrl_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    CtrlCtx *c = ctrl_of(o->cmdId);
    if (o->phase == 0) {
        int rc = vmsg_batch_check(1, &c->counter, c->base);
        if (rc == 4) {
            still_waiting(o);
        } else if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed due to gw_pubset failure!\r\n", ctrl_name(o->cmdId));
            finished(o);
            final_report(o, HUB_ST_FAIL);
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s sub-cmd succeeded!\r\n", ctrl_name(o->cmdId));
            progress(o);
            o->phase = 1;
            next(o);
        }
        return;
    }
    // The answer to the message is looked up in the vIndList, unlike the publication's, and
    // vmsg_find needs the full word with its type bits.
    hub_vmsg *e = vmsg_find(H().pool.ind, c->base + 1);
    if (!e) {
        still_waiting(o);
        return;
    }
    // A value the NCP did not publish is a failed command.
    bool ok = e->ok;
    mesh_gw_debug_printf(LOG_INFO, ok ? "[data_hub]: Cmd %s succeeded!\r\n" : "[data_hub]: Cmd %s failed!\r\n",
                         ctrl_name(o->cmdId));
    vmsg_free(e);
    final_report(o, ok ? HUB_ST_OK : HUB_ST_FAIL);
    o->phase = 0;
    finished(o);
}

void ctrl_finish(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    CtrlCtx *c = ctrl_of(o->cmdId);
    // A report record with no command and the plain status event has nothing to send.
    if (!(o->rep.cmd_id == CMDOBJ_NO_CMD && o->rep.evt_id == HUB_EVT_STATUS))
        cmdObj_report_flush(&o->rep);
    if (c)
        vmsg_purge(&H().pool, c->base, 1);
    clear_chain_flags(o);
}

// ---- form_group_appkey (48) ----

struct FormCtx {
    // State of the form_group_appkey command. local_only doubles as the phase: it starts false
    // when a key has to be made and turns true once the answer is there, after which both steps
    // work on the binds.
    bool local_only; // 1: the key exists, only the gateway's binds
    bool created;
    bgapi_key_create_in create;
    uint32_t create_seq;
    LocalBind bind;
    char name[MESH_GW_GROUP_NAME_MAX + 1];
    uint8_t key_rec[20];
};
FormCtx s_form;

void form_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (!s_form.local_only)
        post(o, &s_form.create, 7, s_form.create_seq);
    else
        hub_local_bind_next(o, &s_form.bind);
}

void form_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (!s_form.local_only) {
        int rc = vmsg_take(s_form.create_seq);
        if (rc == 4) {
            still_waiting(o);
            return;
        }
        s_form.local_only = true;
        if (rc == 0) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd form_group_appkey succeeded to run create_appkey!\r\n");
            // The NCP wrote the new key's index into the request's first 16 bits.
            s_form.bind.appkey = (uint8_t)s_form.create.index;
            s_form.created = true;
            progress(o);
            next(o);
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd form_group_appkey failed due to create_appkey failure!\r\n");
            finished(o);
            final_report(o, HUB_ST_FAIL);
        }
        return;
    }
    if (!local_bind_over(o, &s_form.bind, "[data_hub]: Cmd form_group_appkey binding's sub-cmd succeeded!\r\n"))
        return;
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd form_group_appkey binding succeeded!\r\n");
    finished(o);
    // The group gets its key index here only if the chain made the key; for an existing key
    // hub_gen_form_group has stored it already.
    if (s_form.created) {
        mesh_nwk_group_set(s_form.name, s_form.bind.appkey, 0);
        mesh_nwk_save();
        s_form.key_rec[0] = s_form.bind.appkey;
    }
    // The caller gets the key record with the index the NCP chose in byte 0. key_rec is static, so
    // the pointer in the report is still good when com_finish flushes it.
    final_report(o, HUB_ST_OK, 105, s_form.created ? s_form.key_rec : nullptr);
}

void com_finish(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (!(o->rep.cmd_id == CMDOBJ_NO_CMD && o->rep.evt_id == HUB_EVT_STATUS))
        cmdObj_report_flush(&o->rep);
    clear_chain_flags(o);
}

const hub_com_steps k_form = {com_start_data, com_finish, form_send, form_result};

// ---- enable_vm (53), disable_vm (54) ----

struct VmCtx {
    // Slot 0 serves enable_vm and slot 1 disable_vm, so neither overwrites the other's requests.
    // base numbers the model's registration or removal, base + 1 its bind or unbind.
    mesh_vendor_msg vm;
    bgapi_model_in bind;
    uint16_t element;
    uint32_t base;
};
VmCtx s_vm[2];

void vm_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    VmCtx &c = s_vm[o->cmdId == 53 ? 0 : 1];
    if (o->phase == 0)
        post(o, &c.vm, o->cmdId == 53 ? 37 : 38, c.base);
    else
        post(o, &c.bind, o->cmdId == 53 ? 8 : 9, c.base + 1);
}

void vm_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    bool enable = o->cmdId == 53;
    VmCtx &c = s_vm[enable ? 0 : 1];
    uint8_t evt = enable ? 107 : 108;
    const char *name = enable ? "enable_vm" : "disable_vm";
    int rc = vmsg_take(o->phase == 0 ? c.base : c.base + 1);
    if (rc == 4) {
        still_waiting(o);
        return;
    }
    if (o->phase == 0) {
        if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed due to %s failure!\r\n", name,
                                 enable ? "gw_vm_add" : "gw_vm_del");
            finished(o);
            final_report(o, HUB_ST_FAIL, evt);
            return;
        }
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s's %s succeedded!\r\n", name, enable ? "gw_vm_add" : "gw_vm_del");
        // The tracking table follows the NCP: it changes only after the add or delete was
        // confirmed, and before the bind, whose result does not undo it. gateway_subs later builds
        // group subscriptions from it.
        uint8_t rec[12] = {0};
        memcpy(rec, enable ? P().enable_vm.rec : P().disable_vm.rec, sizeof rec);
        if (enable)
            mesh_gw_vm_track_add(rec, c.element);
        else
            mesh_gw_vm_track_remove(rec, c.element);
        mesh_gw_vm_track_print();
        o->phase = 1;
        next(o);
        return;
    }
    // The model is in (or out of) service either way; a failed (un)bind is reported as such (1).
    if (rc == 0)
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s succeedded!\r\n", name);
    else
        mesh_gw_debug_printf(LOG_INFO, enable ? "[data_hub]: Cmd enable_vm failed! Continue anyway...\r\n"
                                              : "[data_hub]: Cmd disable_vm failed!\r\n");
    o->phase = 0;
    finished(o);
    final_report(o, rc == 0 ? HUB_ST_OK : HUB_ST_PROGRESS, evt);
}

const hub_com_steps k_vm = {com_start_cmd, com_finish, vm_send, vm_result};

// ---- commission_coex (63), set_coex_params (64) ----

struct CoexCtx {
    // Slot 0 is command 63, slot 1 command 64. failed remembers a refused setting while the chain
    // goes on to switch BGAPI off.
    uint32_t base;
    uint32_t mask, options;     // 63
    uint8_t threshold[2], pwm[2]; // 64
    uint8_t result[BGAPI_USER_RSP_MAX + 1];
    bool failed;
};
CoexCtx s_coex[2];

CoexCtx &coex_of(const CmdObj *o)
{
    return s_coex[o->cmdId == 63 ? 0 : 1];
}

// Number of the closing phase. Command 63 runs 0 enable, 1 options, 2 disable; command 64 runs 0
// enable, 1 threshold, 2 PWM, 3 disable.
uint8_t coex_last(const CmdObj *o)
{
    return o->cmdId == 63 ? 2 : 3;
}

// The coexistence settings go to the NCP directly (under the BGAPI mutex), between a BGAPI
// enable and disable.
void coex_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    CoexCtx &c = coex_of(o);
    const char *name = o->cmdId == 63 ? "commission_coex" : "set_coex_params";
    if (o->phase == 0 || o->phase == coex_last(o)) {
        H().bgapi_enable = o->phase == 0 ? 1 : 0;
        post(o, &H().bgapi_enable, 42, c.base + o->phase);
        return;
    }
    uint16_t r;
    const char *what;
    if (o->cmdId == 63) {
        uint8_t p[8];
        memcpy(p, &c.mask, 4);
        memcpy(p + 4, &c.options, 4);
        // bgapi_cmd answers within the call, so these phases have no pool entry and no time-out.
        r = bgapi_cmd(0x20, 0x00, p, sizeof p, nullptr, 0);
        what = "send_coex_options";
    } else {
        const uint8_t *v = o->phase == 1 ? c.threshold : c.pwm;
        uint8_t p[4] = {3, (uint8_t)(o->phase == 1 ? 0x43 : 0x50), v[0], v[1]};
        r = bgapi_cmd(0xFF, 0x00, p, sizeof p, c.result, sizeof c.result);
        what = o->phase == 1 ? "send_threshold" : "send_pwm";
    }
    if (r != 0) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed due to %s failure!\r\n", name, what);
        // No flag is raised, so the send step runs again, now in the closing phase. The report is
        // set already and coex_result writes the final one from failed.
        c.failed = true;
        final_report(o, HUB_ST_FAIL);
        o->phase = coex_last(o); // the BGAPI disable still goes
        return;
    }
    sent(o);
}

void coex_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    CoexCtx &c = coex_of(o);
    const char *name = o->cmdId == 63 ? "commission_coex" : "set_coex_params";
    // A middle phase reaches this point only after its command succeeded, so there is nothing to
    // look up.
    if (o->phase != 0 && o->phase != coex_last(o)) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s's sub-cmd %s succeedded!\r\n", name,
                             o->cmdId == 63 ? "send_coex_options" : o->phase == 1 ? "send_threshold" : "send_pwm");
        o->phase++;
        next(o);
        return;
    }
    int rc = vmsg_take(c.base + o->phase);
    if (rc == 4) {
        still_waiting(o);
        return;
    }
    if (o->phase == 0) {
        if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s failed due to BGAPI enablement failure!\r\n", name);
            finished(o);
            final_report(o, HUB_ST_FAIL);
        } else {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd %s's BGAPI enablement succeedded!\r\n", name);
            o->phase = 1;
            next(o);
        }
        return;
    }
    // The end keeps an earlier failure of the settings.
    mesh_gw_debug_printf(LOG_INFO, rc == 0 && !c.failed ? "[data_hub]: Cmd %s succeedded!\r\n" : "[data_hub]: Cmd %s failed!\r\n",
                         name);
    o->phase = 0;
    finished(o);
    final_report(o, rc == 0 && !c.failed ? HUB_ST_OK : HUB_ST_FAIL);
}

// Opens the way for the next coexistence command; hub_gen_coex refuses both 63 and 64 while the
// mark is up.
void coex_finish(void *p, void *arg)
{
    com_finish(p, arg);
    H().coex_running = 0;
}

const hub_com_steps k_coex = {com_start_cmd, coex_finish, coex_send, coex_result};

// ---- import_network (66) ----

struct ImportCtx {
    // rec is a flat copy of the caller's record: restore and groups still point to the caller's
    // memory, which must stay valid until the chain ends.
    mesh_gw_import_rec rec;
    uint32_t base;
    uint16_t group;
    LocalBind bind;
};
ImportCtx s_import;

// Common end for the results that the import steps set themselves. It gives back the API
// exclusivity taken by hub_gen_import.
void import_done(CmdObj *o, uint8_t evt, uint8_t st)
{
    finished(o);
    o->phase = 2;
    mesh_gw_set_api_exclusive(0);
    // Static, because the report keeps a pointer to it after this function returns. It goes out
    // only with event 112 and status 0.
    static mesh_nwk_info info;
    info = nwk();
    final_report(o, st, evt, evt == 112 && st == HUB_ST_OK ? &info : nullptr);
}

// The group just bound is formed here with its key index and control address.
void import_group_add(const mesh_gw_import_group &g)
{
    // The spare zero byte ends the name even when all MESH_GW_GROUP_NAME_MAX bytes are used.
    char name[MESH_GW_GROUP_NAME_MAX + 1] = {0};
    memcpy(name, g.name, MESH_GW_GROUP_NAME_MAX);
    mesh_group_rec rec;
    if (mesh_nwk_group_add_save(name, &rec) == MESH_ST_OK) {
        mesh_nwk_group_set(name, g.appkey_index, g.ctrl_addr);
        mesh_nwk_save();
    }
}

void import_send(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    if (o->phase == 0)
        post(o, (void *)s_import.rec.restore, 1, s_import.base);
    else
        hub_local_bind_next(o, &s_import.bind);
}

void import_result(void *, void *arg)
{
    CmdObj *o = obj_of(arg);
    ImportCtx &c = s_import;
    if (o->phase == 0) {
        int rc = vmsg_take(c.base);
        if (rc == 4) {
            still_waiting(o);
            return;
        }
        if (rc == 2) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd import_network failed due to gateway_restore failure!\r\n");
            import_done(o, HUB_EVT_STATUS, HUB_ST_FAIL);
            return;
        }
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd import_network succeeded to run gateway_restore!\r\n");
        // Read, change, write back: only address and IV index come from the import, the other
        // fields keep their current values.
        mesh_nwk_info i = nwk();
        i.addr = c.rec.addr;
        i.iv_index = c.rec.iv_index;
        mesh_nwk_info_write(&i);
        mesh_nwk_save();
        const mesh_ncp_restore_rec *r = (const mesh_ncp_restore_rec *)c.rec.restore;
        for (uint16_t k = 0; r->nodes && k < r->node_count; k++)
            mesh_dt_node_insert(&r->nodes[k]);
        o->phase = 1;
        if (!c.rec.groups || !c.rec.group_count) {
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd import_network succeeded as no group to be restored!\r\n");
            import_done(o, HUB_EVT_STATUS, HUB_ST_OK);
            return;
        }
        // Groups are bound one after another with a fresh LocalBind each. Two groups and 3 light
        // models mean 6 binds, and each group is stored as soon as its own binds are over.
        c.group = 0;
        if (!local_bind_prepare(&c.bind, c.rec.groups[0].appkey_index)) {
            import_done(o, HUB_EVT_STATUS, HUB_ST_FAIL);
            return;
        }
        next(o);
        progress(o);
        return;
    }
    if (!local_bind_over(o, &c.bind, "[data_hub]: Cmd import_network appkey binding's sub-cmd succeeded!\r\n"))
        return;
    import_group_add(c.rec.groups[c.group]);
    if (++c.group < c.rec.group_count) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd import_network appkey binding of a group succeeded!\r\n");
        if (!local_bind_prepare(&c.bind, c.rec.groups[c.group].appkey_index)) {
            import_done(o, 112, HUB_ST_FAIL);
            return;
        }
        next(o);
        return;
    }
    mesh_nwk_group_addr_recalc();
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cmd import_network succeeded!\r\n");
    import_done(o, 112, HUB_ST_OK);
}

const hub_com_steps k_import = {com_start_data, com_finish, import_send, import_result};

// Compound commands this build does not carry start nothing: their generators refuse them.
const hub_com_steps k_join = {com_start_cmd, group_finish, join_send, join_result};
const hub_com_steps k_del = {com_start_cmd, group_finish, del_send, del_result};
const hub_com_steps k_ctrl = {com_start_data, ctrl_finish, ctrl_send, ctrl_result};

} // namespace

// Prepares the publication that ctrl_send sets in phase 0. Apart from the vendor message, the
// value itself stays in the hub's group parameters.
int hub_gen_ctrl(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    mesh_group_rec g;
    if (mesh_nwk_group_find(P().group.name, &g) != MESH_ST_OK) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Cannot find specified group!\r\n");
        mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_NOT_FOUND, NO_HANDLE, nullptr);
        return 1;
    }
    CtrlCtx *c = ctrl_of(m->cmdId);
    mesh_nwk_info i = nwk();
    if (m->cmdId == 58) {
        // The vendor message of the call (all but its destination), from the gateway's element of
        // the call's value, published to the group's status address.
        c->vm = mesh_vendor_msg{};
        memcpy(&c->vm, P().group.vendor_msg, sizeof P().group.vendor_msg);
        c->vm.len = c->vm.len <= MESH_VENDOR_MSG_MAX ? c->vm.len : MESH_VENDOR_MSG_MAX;
        // Setting bit 0 gives the status address, clearing it, as for the other commands below,
        // the control address: 0xC010 gives 0xC011 and 0xC010.
        c->vm.addr = (uint16_t)(g.ctrl_addr | 1u);
        c->vm.index = g.appkey_index;
        c->pub = pub_rec(i.netkey_index, i.addr, (uint16_t)(i.addr + P().group.value), c->vm.vendor_id, c->vm.model_id,
                         (uint16_t)(g.ctrl_addr | 1u), g.appkey_index);
    } else {
        uint16_t client = m->cmdId == 57 ? 0x1305 : m->cmdId == 56 ? 0x1302 : 0x1001;
        c->pub = pub_rec(i.netkey_index, i.addr, i.addr, SIG_VENDOR, client, (uint16_t)(g.ctrl_addr & ~1u),
                         g.appkey_index);
    }
    c->counter = 0;
    c->base = hub_seq_reserve(1, HUB_SEQ_SUB);
    vmsg_purge(&H().pool, c->base, 1);
    *out = hub_ncp_msg{&P().group, m->cmdId, 0};
    return 0;
}

const hub_com_steps *hub_com_steps_of(uint8_t cmd)
{
    switch (cmd) {
    case 49:
        return &k_join;
    case 52:
        return &k_del;
    case 55:
    case 56:
    case 57:
    case 58:
        return &k_ctrl;
    case 48:
        return &k_form;
    case 53:
    case 54:
        return &k_vm;
    case 63:
    case 64:
        return &k_coex;
    case 66:
        return &k_import;
    default:
        return nullptr;
    }
}

// Two ways: with option 0 the key exists and the chain begins with the gateway's binds, otherwise
// it first asks the NCP for a key. In key_rec byte 0 is the index and the key follows from byte 1.
int hub_gen_form_group(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    mesh_gw_group_params &g = P().group;
    mesh_group_rec rec;
    int rc = mesh_nwk_group_add_save(g.name, &rec);
    if (rc != MESH_ST_OK) {
        if (rc == MESH_ST_EXISTS)
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Group already exists!\r\n");
        mesh_gw_report(48, HUB_EVT_STATUS, HUB_ST_FAIL, NO_HANDLE, nullptr);
        return 1;
    }
    s_form = FormCtx{};
    memcpy(s_form.name, g.name, sizeof s_form.name);
    memcpy(s_form.key_rec, g.key_rec, sizeof s_form.key_rec);
    uint8_t index = g.key_rec[0];
    if (g.option == 0) {
        // The application key exists already: the group takes its index and the gateway binds it.
        mesh_nwk_group_set(g.name, index, 0);
        mesh_nwk_save();
        s_form.local_only = true;
    } else {
        s_form.create = bgapi_key_create_in{index, nwk().netkey_index, {0}};
        memcpy(s_form.create.key, g.key_rec + 1, sizeof s_form.create.key);
        s_form.create_seq = hub_seq_reserve(0, HUB_SEQ_SUB);
    }
    // Prepared with the requested index for now; after a key creation form_result puts in the
    // index the NCP gave.
    if (!local_bind_prepare(&s_form.bind, index)) {
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Models for local bind is empty!\r\n");
        mesh_gw_report(48, HUB_EVT_STATUS, HUB_ST_FAIL, NO_HANDLE, nullptr);
        return 1;
    }
    *out = hub_ncp_msg{&P().group, 48, 0};
    return 0;
}

int hub_gen_coex(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    if (H().coex_running) {
        // One coexistence command at a time: refused, nothing goes to the NCP.
        mesh_gw_report(m->cmdId, HUB_EVT_STATUS, HUB_ST_BUSY, NO_HANDLE, nullptr);
        return 1;
    }
    // Set before anything is sent and cleared by coex_finish; commands 63 and 64 share it.
    H().coex_running = 1;
    CoexCtx &c = s_coex[m->cmdId == 63 ? 0 : 1];
    c = CoexCtx{};
    if (m->cmdId == 63) {
        c.mask = 0x0100;
        c.options = P().commission_coex ? 0x0100 : 0;
        c.base = hub_seq_reserve(3, HUB_SEQ_SUB);
    } else {
        uint32_t v = P().coex_params;
        // One word carries both pairs, low byte first: 0x04030201 gives threshold {1, 2} and pwm
        // {3, 4}.
        c.threshold[0] = (uint8_t)v, c.threshold[1] = (uint8_t)(v >> 8);
        c.pwm[0] = (uint8_t)(v >> 16), c.pwm[1] = (uint8_t)(v >> 24);
        c.base = hub_seq_reserve(4, HUB_SEQ_SUB);
    }
    *out = hub_ncp_msg{&P(), m->cmdId, 0};
    return 0;
}


// Refused while another command is busy, because the import replaces the network the others work
// on.
int hub_gen_import(mesh_gw_cmd_msg *, hub_ncp_msg *out)
{
    if (mesh_gw_any_cmd_busy()) {
        // Not while other commands run: refused, nothing goes to the NCP.
        mesh_gw_report(66, HUB_EVT_STATUS, HUB_ST_FAIL, NO_HANDLE, nullptr);
        return 1;
    }
    s_import = ImportCtx{};
    memcpy(&s_import.rec, P().import.rec, sizeof s_import.rec);
    // The restore data is what phase 0 sends, so without it there is nothing to run.
    if (!s_import.rec.restore) {
        mesh_gw_report(66, HUB_EVT_STATUS, HUB_ST_FAIL, NO_HANDLE, nullptr);
        return 1;
    }
    P().import.status = 0;
    s_import.base = hub_seq_reserve(0, HUB_SEQ_SUB);
    P().import.seq_base = s_import.base;
    // Taken last, so that no refusal above leaves the API locked to this command.
    mesh_gw_set_api_exclusive(1);
    *out = hub_ncp_msg{&P().import, 66, 0};
    return 0;
}

// Builds both requests at once, registration or removal and bind or unbind, so that vm_send needs
// no more than the phase.
int hub_gen_vm(mesh_gw_cmd_msg *m, hub_ncp_msg *out)
{
    bool enable = m->cmdId == 53;
    VmCtx &c = s_vm[enable ? 0 : 1];
    mesh_gw_vm_params &p = enable ? P().enable_vm : P().disable_vm;
    mesh_nwk_info i = nwk();
    c = VmCtx{};
    // The record: model id, vendor id, then the model's opcodes (length, up to 7 numbers). The
    // call's second value is the element index, its third the application key index.
    c.vm.model_id = (uint16_t)(p.rec[0] | p.rec[1] << 8);
    c.vm.vendor_id = (uint16_t)(p.rec[2] | p.rec[3] << 8);
    // At most 7 opcode bytes are taken, as the 12-byte record has 5 bytes before them.
    c.vm.len = p.rec[4] < 7 ? p.rec[4] : 7;
    memcpy(c.vm.payload, p.rec + 5, c.vm.len);
    c.element = (uint16_t)(i.addr + p.v2);
    c.bind = bgapi_model_in{i.netkey_index, i.addr, c.element, c.vm.vendor_id, c.vm.model_id, 0, p.v3};
    c.base = hub_seq_reserve(2, HUB_SEQ_SUB);
    *out = hub_ncp_msg{&p, m->cmdId, 0};
    return 0;
}

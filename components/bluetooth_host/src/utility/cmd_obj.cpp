// Command objects of the data hub, their registry, and the hub's list, hash and set helpers.
#include "utility/cmd_obj.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define LOG_INFO MESH_GW_LOG_DUMP

namespace {

CmdObj *s_static[CMDOBJ_STATIC_MAX];
cmdobj_dyn_list s_dynamic;

// A broken invariant of the hub's tables ends the process, as the board's assertion does.
[[noreturn]] void assert_fail(const char *expr, const char *file, int line, const char *func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, expr);
    fflush(stderr);
    abort();
}

#define CMDOBJ_ASSERT(cond)                                                                          \
    do {                                                                                             \
        if (!(cond))                                                                                 \
            assert_fail(#cond, __FILE__, __LINE__, __func__);                                        \
    } while (0)

// The head common to every object; the QoS context is built by the caller.
void head_fill(CmdObj *o, uint32_t user, uint8_t cmdId, uint8_t rspId, uint8_t marker, uint8_t evt_id, void *fsm,
               cmdobj_op finish, cmdobj_idle_fn idle, cmdobj_op run)
{
    memset(o, 0, sizeof *o);
    o->run = run;
    o->finish = finish;
    o->is_idle = idle;
    o->pending = &o->msg;
    o->report = &o->rep;
    o->user = user;
    o->fsm = fsm;
    o->cmdId = cmdId;
    o->rspId = rspId;
    o->msg.cmd_id = marker;
    o->rep.cmd_id = marker;
    o->rep.evt_id = evt_id;
}

void ind_fill(IndCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t rspId, uint8_t marker, uint8_t evt_id,
              const prb_state_fn cbs[4], cmdobj_op run)
{
    head_fill(&obj->head, user, cmdId, rspId, marker, evt_id, &obj->fsm, cmdObj_finish_ind, IndCmdObj_is_obj_idle,
              run);
    qos1_fsm_init(&obj->fsm, cbs);
}

void com_fill(ComCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t marker, uint8_t evt_id, const prb_state_fn cbs[8],
              cmdobj_op run)
{
    head_fill(&obj->head, user, cmdId, evt_id, marker, evt_id, &obj->fsm, cmdObj_finish_com, ComCmdObj_is_obj_idle,
              run);
    qos2_fsm_init(&obj->fsm, cbs);
}

void dynamic_mark(CmdObj *o, uint16_t dest, uint32_t agentHandle)
{
    o->dest = dest;
    o->agentHandle = agentHandle;
    o->inCtrl = 1;
    o->self = o;
}

// Stage 1 back at idle with its flags cleared, after the finish callback.
void finish_stage1(CmdObj *obj)
{
    qos1Fsm *f = (qos1Fsm *)obj->fsm;
    if (f->s1.on_exit)
        f->s1.on_exit(f, obj);
    if (obj->pending)
        obj->pending->cmd_id = CMDOBJ_NO_CMD;
    f->super.cur = &f->s0;
    f->flag_a = f->flag_b = f->flag_c = 0;
}

mesh_gw_list_node *dyn_head()
{
    if (!s_dynamic.head)
        s_dynamic.head = mesh_gw_list_create();
    return s_dynamic.head;
}

void free_cb(void *data, mesh_gw_list_node *)
{
    cmdObj_free((CmdObj *)data);
}

} // namespace

void indCmdObj_sCtor(IndCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t rspId, uint8_t marker, uint8_t evt_id,
                     const prb_state_fn cbs[4], cmdobj_op run)
{
    ind_fill(obj, user, cmdId, rspId, marker, evt_id, cbs, run);
    CmdObj *cmdObj = &obj->head;
    if (insert_static_cmdObj_list((CmdObj *)cmdObj) != 0)
        assert_fail("insert_static_cmdObj_list((CmdObj *)cmdObj) == 0", __FILE__, __LINE__, __func__);
}

void comCmdObj_sCtor(ComCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t marker, uint8_t evt_id,
                     const prb_state_fn cbs[8], cmdobj_op run)
{
    com_fill(obj, user, cmdId, marker, evt_id, cbs, run);
    CmdObj *cmdObj = &obj->head;
    if (insert_static_cmdObj_list((CmdObj *)cmdObj) != 0)
        assert_fail("insert_static_cmdObj_list((CmdObj *)cmdObj) == 0", __FILE__, __LINE__, __func__);
}

void indCmdObj_dCtor(uint16_t dest, uint32_t agentHandle, IndCmdObj *obj, uint32_t user, uint8_t cmdId, uint8_t rspId,
                     uint8_t marker, uint8_t evt_id, const prb_state_fn cbs[4], cmdobj_op run)
{
    ind_fill(obj, user, cmdId, rspId, marker, evt_id, cbs, run);
    dynamic_mark(&obj->head, dest, agentHandle);
}

void comCmdObj_dCtor(uint16_t dest, uint32_t agentHandle, ComCmdObj *obj, uint32_t user, uint8_t cmdId,
                     uint8_t marker, uint8_t evt_id, const prb_state_fn cbs[8], cmdobj_op run)
{
    com_fill(obj, user, cmdId, marker, evt_id, cbs, run);
    dynamic_mark(&obj->head, dest, agentHandle);
}

bool IndCmdObj_is_obj_idle(const CmdObj *obj)
{
    CMDOBJ_ASSERT(obj);
    const qos1Fsm *f = (const qos1Fsm *)obj->fsm;
    return f->super.cur && f->super.cur->id == 0;
}

bool ComCmdObj_is_obj_idle(const CmdObj *obj)
{
    CMDOBJ_ASSERT(obj);
    const qos2Fsm *f = (const qos2Fsm *)obj->fsm;
    return f->super.super.cur && f->super.super.cur->id == 0;
}

void cmdObj_finish_ind(CmdObj *obj)
{
    finish_stage1(obj);
}

void cmdObj_finish_com(CmdObj *obj)
{
    finish_stage1(obj);
    qos2Fsm *f = (qos2Fsm *)obj->fsm;
    f->cur2 = &f->s2;
    f->flag_a = f->flag_b = f->flag_c = 0;
}

void fsm_flag_set(uint8_t *flag)
{
    *flag = 1;
}

void fsm_flag_clear(uint8_t *flag)
{
    *flag = 0;
}

void qos_base_ctx_init(prbFsm *base)
{
    base->qos = 0;
    base->cur = nullptr;
}

CmdObj **get_static_cmdObj_list(void)
{
    return s_static;
}

cmdobj_dyn_list *get_dynamic_cmdObj_list(void)
{
    dyn_head();
    return &s_dynamic;
}

int insert_static_cmdObj_list(CmdObj *obj)
{
    for (CmdObj *&slot : s_static)
        if (!slot) {
            slot = obj;
            return 0;
        }
    return 1;
}

int insert_dynamic_cmdObj_list(CmdObj *obj)
{
    mesh_gw_list_node *head = dyn_head();
    mesh_gw_list_node *node = head ? (mesh_gw_list_node *)mesh_gw_malloc(sizeof *node) : nullptr;
    if (!node)
        return 1;
    node->data = obj;
    mesh_gw_list_append(head, node);
    s_dynamic.count++;
    return 0;
}

void cmdObj_free(CmdObj *obj)
{
    if (!obj)
        return;
    if (obj->pending && obj->pending->param)
        obj->pending->cmd_id = CMDOBJ_NO_CMD;
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Free'd cmdObj: agentHandle - [0x%08x], cmdId - [0x%02x]\r\n",
                         (unsigned)obj->agentHandle, obj->cmdId);
    mesh_gw_free(obj->self ? obj->self : obj);
}

int remove_dynamic_cmdObj(mesh_gw_list_node *node)
{
    if (!node || !s_dynamic.head)
        return 1;
    CmdObj *obj = (CmdObj *)node->data;
    if (obj && obj->is_idle && obj->is_idle(obj) && obj->inCtrl && obj->finish)
        obj->finish(obj);
    if (!mesh_gw_list_unlink(&s_dynamic.head->next, node, free_cb))
        return 1;
    s_dynamic.count--;
    print_dynamic_cmdObj_list();
    return 0;
}

void print_dynamic_cmdObj_list(void)
{
    mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Dynamic cmdObj list has %d objects.\r\n", s_dynamic.count);
    int i = 0;
    for (mesh_gw_list_node *n = s_dynamic.head ? s_dynamic.head->next : nullptr; n; n = n->next, i++) {
        const CmdObj *o = (const CmdObj *)n->data;
        mesh_gw_debug_printf(LOG_INFO,
                             "            idx-[%d], inCtrl-[%d], cmdId-[%d], dest-[0x%04x], agentHandle-[0x%08x]\r\n", i,
                             o->inCtrl, o->cmdId, o->dest, (unsigned)o->agentHandle);
    }
}

CmdObj *cmdObj_find(uint8_t cmdId, uint32_t agentHandle)
{
    for (CmdObj *o : s_static)
        if (o && o->cmdId == cmdId)
            return o;
    for (mesh_gw_list_node *n = s_dynamic.head ? s_dynamic.head->next : nullptr; n; n = n->next) {
        CmdObj *o = (CmdObj *)n->data;
        if (o && o->agentHandle == agentHandle && o->cmdId == cmdId)
            return o;
    }
    return nullptr;
}

int cmdObj_set_user(uint8_t cmdId, uint32_t value)
{
    CmdObj *o = cmdObj_find(cmdId, 0);
    if (!o)
        return 1;
    o->user = value;
    return 0;
}

int cmdObj_conflict(uint16_t dest, uint8_t cmdId, uint8_t limit)
{
    int cnt = 0;
    for (const CmdObj *o : s_static) {
        if (!o || o->cmdId != cmdId)
            continue;
        if (dest != CMDOBJ_DEST_NONE && o->dest == dest)
            return 1;
        cnt++;
        mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Found one obj with the same cmdId. Cnt-[%d]\r\n", cnt);
    }
    for (mesh_gw_list_node *n = s_dynamic.head ? s_dynamic.head->next : nullptr; n; n = n->next) {
        const CmdObj *o = (const CmdObj *)n->data;
        if (!o || o->cmdId != cmdId)
            continue;
        if (dest != CMDOBJ_DEST_NONE && o->dest == dest)
            return 1;
        cnt++;
        if (dest == CMDOBJ_DEST_NONE)
            mesh_gw_debug_printf(LOG_INFO, "[data_hub]: Found one obj with the same cmdId. Cnt-[%d]\r\n", cnt);
    }
    return cnt >= limit ? 1 : 0;
}

int mesh_gw_any_cmd_busy(void)
{
    if (s_dynamic.count != 0)
        return 1;
    for (const CmdObj *o : s_static)
        if (o && o->is_idle && !o->is_idle(o))
            return 1;
    return 0;
}

int mesh_gw_cmd_available(uint8_t cmdId)
{
    for (const CmdObj *o : s_static)
        if (o && o->cmdId == cmdId)
            return !o->is_idle || o->is_idle(o) ? 1 : 0;
    return 0;
}

void cmdObj_registry_reset(void)
{
    memset(s_static, 0, sizeof s_static);
    if (s_dynamic.head) {
        while (s_dynamic.head->next)
            mesh_gw_list_unlink(&s_dynamic.head->next, s_dynamic.head->next, free_cb);
        mesh_gw_free(s_dynamic.head);
    }
    s_dynamic = cmdobj_dyn_list{};
}

// ---- hub lists ----

void hub_list_append(hub_list *l, hub_list_node *n)
{
    if (!l || !n)
        return;
    n->next = nullptr;
    n->prev = l->tail;
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    l->count++;
}

hub_list_node *hub_list_pop(hub_list *l)
{
    if (!l || !l->head)
        return nullptr;
    return hub_list_unlink(l, l->head);
}

hub_list_node *hub_list_unlink(hub_list *l, hub_list_node *n)
{
    if (!l || !n)
        return nullptr;
    if (n->prev)
        n->prev->next = n->next;
    else
        l->head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        l->tail = n->prev;
    n->next = n->prev = nullptr;
    l->count--;
    return n;
}

hub_list_node *hub_list_next(const hub_list *l, const hub_list_node *n)
{
    if (!n)
        return l ? l->head : nullptr;
    return n->next;
}

uint32_t hub_hash_bucket(uint32_t key, uint8_t bits)
{
    if (bits == 0)
        return 0;
    return (uint32_t)(key * 0x9E370001u) >> (32 - bits);
}

hub_hash_node *hub_hash_find(const hub_hash *h, uint32_t key)
{
    const hub_list *b = &h->buckets[hub_hash_bucket(key, h->bits)];
    for (hub_list_node *n = b->head; n; n = n->next)
        if (((hub_hash_node *)n)->key == key)
            return (hub_hash_node *)n;
    return nullptr;
}

int hub_hash_insert(hub_hash *h, hub_hash_node *n)
{
    if (hub_hash_find(h, n->key))
        return 1;
    hub_list_append(&h->buckets[hub_hash_bucket(n->key, h->bits)], &n->link);
    return 0;
}

hub_hash_node *hub_hash_remove(hub_hash *h, uint32_t key)
{
    hub_hash_node *n = hub_hash_find(h, key);
    if (n)
        hub_list_unlink(&h->buckets[hub_hash_bucket(key, h->bits)], &n->link);
    return n;
}

int hub_set_add(hub_set *s, uint32_t v)
{
    if (s->count >= s->capacity || hub_set_contains(s, v) == 0)
        return 1;
    s->items[s->count++] = v;
    return 0;
}

int hub_set_remove(hub_set *s, uint32_t v)
{
    for (uint8_t i = 0; i < s->count; i++)
        if (s->items[i] == v) {
            memmove(s->items + i, s->items + i + 1, (size_t)(s->count - i - 1) * sizeof(uint32_t));
            s->count--;
            return 0;
        }
    return 1;
}

int hub_set_contains(const hub_set *s, uint32_t v)
{
    for (uint8_t i = 0; i < s->count; i++)
        if (s->items[i] == v)
            return 0;
    return 1;
}

// Sub-device binding, list sync and version upload.
#include "subdev_bind.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_http.h"
#include "subdev_limit.h"
#include "subdev_sto_rcd.h"
#include "subdev_upgrade_schema.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace {

struct bind_state {
    std::atomic<int> started{0};
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm_bind = nullptr;
    GW_TM_MSG_S *tm_list = nullptr;
    GW_TM_MSG_S *tm_ver = nullptr;
    uint16_t reset_msg = GW_MSG_ID_INVALID;
    std::atomic<int> list_synced{0};
    int list_fail = 0;
    int validate_fail = 0;
    std::atomic<SUBDEV_LIST_CB> list_cb{nullptr};
    std::atomic<subdev_bind_engr_ops *> engr{nullptr};
    std::atomic<int> sync_virt_id{0};
    std::atomic<int> passes{0}; // bind passes queued or running on the temporary pool
};

bind_state s_b;

#define TM_RETRY_MS 1000u
#define TM_LIST_RETRY_MS 5000u
#define DAY_MS 86400000u

subdev_node *node_of(subdev_dev_if *rec) { return (subdev_node *)((char *)rec - offsetof(subdev_node, rec)); }

uint32_t now_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

template <size_t N> void copy_text(char (&dst)[N], const char *src, size_t max = N - 1)
{
    memset(dst, 0, N);
    if (!src)
        return;
    size_t n = strnlen(src, max < N - 1 ? max : N - 1);
    memcpy(dst, src, n);
}

const subdev_hb_ops *hb(void) { return subdev_base_get_hb_ops(); }
void hb_stage(const char *id, int st)
{
    if (const subdev_hb_ops *h = hb())
        if (h->bind_stage_set)
            h->bind_stage_set(id, st);
}
void hb_online(const char *id, int on)
{
    if (const subdev_hb_ops *h = hb())
        if (h->online_set)
            h->online_set(id, on);
}
void hb_alive_now(const char *id)
{
    if (const subdev_hb_ops *h = hb())
        if (h->alive_time_set)
            h->alive_time_set(id, now_s());
}

void tell_bind_result(const char *id, const char *vid, int result)
{
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (cbs->dev_bind)
        cbs->dev_bind(id, result);
    if (cbs->bind_detail)
        cbs->bind_detail(id, vid ? vid : "", result);
}

void tell_removed(const char *id)
{
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (cbs->dev_remove)
        cbs->dev_remove(id, 1);
}

void tell_reset(const char *id, int reason)
{
    GW_ENTITY_CBS_S *cbs = kora_iot_get_gw_cbs();
    if (cbs->dev_reset_cb)
        cbs->dev_reset_cb(id, reason);
}

int start_tm(GW_TM_MSG_S *tm, uint32_t ms)
{
    if (!tm)
        return -2;
    return gw_thread_pool_start_tm_msg(s_b.thr, tm, ms, 0);
}

uintptr_t bind_data_create(subdev_dev_if *rec)
{
    (void)rec;
    subdev_bind_data *d = (subdev_bind_data *)pal_malloc(sizeof(subdev_bind_data));
    if (!d) {
        PR_ERR("malloc err:%d", 2);
        return 0;
    }
    memset(d, 0, sizeof *d);
    return (uintptr_t)d;
}

void bind_data_free(const char *id, uintptr_t data)
{
    (void)id;
    pal_free((void *)data);
}

bool cloud_ready(void)
{
    return get_gw_nw_status() == GW_NW_STAT_CLOUD && get_gw_active_stat() == 2 && s_b.list_synced.load() == 1;
}

// --- bind pass ---

void bind_pass_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_bind_pass_run();
    s_b.passes--;
}

void bind_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    if (s_b.engr.load() || cloud_ready()) {
        s_b.passes++;
        if (subdev_base_temp_run(bind_pass_job, nullptr) == 0)
            return;
        s_b.passes--;
    }
    start_tm(s_b.tm_bind, TM_RETRY_MS);
}

// The schema text under the record's schema id, with its version when the cloud named one (so that
// the schema check finds the version it gave already in use), then the record and its node.
int save_schema_and_bind(subdev_node *node, const char *schema, const char *schema_ver)
{
    subdev_dev_if *r = &node->rec;
    int ret = subdev_sto_schema_write(r->s_id, schema);
    if (ret != 0) {
        PR_ERR("schema write err:%d", ret);
        PR_ERR("__save_schema_info %s fail:%d", r->id, ret);
        return ret;
    }
    // A version that cannot be written only costs the check one fetch of the same schema.
    if (schema_ver && schema_ver[0] && subdev_schema_ver_store(r->s_id, schema_ver, false) != 0)
        PR_ERR("schema ver write err:%s", r->s_id);
    ret = subdev_sto_if_write(r);
    if (ret != 0) {
        PR_ERR("dev write err:%d", ret);
        PR_ERR("__save_schema_info %s fail:%d", r->id, ret);
        return ret;
    }
    DEV_CNTL_N_S *cntl = nullptr;
    ret = gw_create_dev_cntl(r->id, schema, &cntl);
    if (ret != 0) {
        PR_ERR("gw_create_dev_cntl  %s fail:%d", r->id, ret);
        return ret;
    }
    ret = subdev_core_bind_node(node, cntl);
    if (ret != 0) {
        gw_free_dev_cntl(cntl);
        PR_ERR("subdev_core_bind_node  %s fail:%d", r->id, ret);
        return ret;
    }
    hb_alive_now(r->id);
    return 0;
}

void take_text(const cJSON *root, const char *name, char *dst, size_t cap)
{
    const cJSON *i = cJSON_GetObjectItem(root, name);
    if (cJSON_IsString(i)) {
        memset(dst, 0, cap);
        strncpy(dst, i->valuestring, cap - 1);
    }
}

// The cloud's bind answer into the record; -2 without schema data.
int apply_answer(subdev_dev_if *r, const cJSON *ans)
{
    const cJSON *sid = cJSON_GetObjectItem(ans, "schemaId");
    const cJSON *sch = cJSON_GetObjectItem(ans, "schema");
    if (!cJSON_IsString(sid) || !cJSON_IsString(sch)) {
        PR_ERR("data null");
        return -2;
    }
    hb_online(r->id, 1);
    hb_stage(r->id, SUBDEV_BIND_STAGE_BOUND);
    copy_text(r->s_id, sid->valuestring, 16);
    const cJSON *dk = cJSON_GetObjectItem(ans, "deviceKey");
    const cJSON *lk = cJSON_GetObjectItem(ans, "localKey");
    if (cJSON_IsString(dk)) {
        if (!r->sm_dev_key[0])
            copy_text(r->sm_dev_key, dk->valuestring, 32);
    } else if (cJSON_IsString(lk)) {
        copy_text(r->sm_dev_key, lk->valuestring, 32);
    }
    take_text(ans, "secKey", r->sm_sec_key, sizeof r->sm_sec_key);
    take_text(ans, "sign", r->sign, sizeof r->sign);
    const cJSON *abi = cJSON_GetObjectItem(ans, "ability");
    if (cJSON_IsNumber(abi)) {
        r->abi = (int32_t)abi->valuedouble;
        if (r->abi & 0x8000) {
            r->sub_tp = 0;
        } else if (r->abi & 0x400) {
            r->sub_tp = 1;
            hb_online(r->id, 0);
        } else if (r->abi & 0x200000) {
            r->sub_tp = 2;
        }
    }
    const cJSON *bc = cJSON_GetObjectItem(ans, "beaconNodeId");
    if (cJSON_IsString(bc)) {
        r->bc_addr = (uint16_t)strtoul(bc->valuestring, nullptr, 16);
        r->sub_tp = 3;
    }
    const cJSON *vid = cJSON_GetObjectItem(ans, "devId");
    if (cJSON_IsString(vid)) {
        copy_text(r->v_id, vid->valuestring, 25);
        PR_DEBUG("virt_id:%s", r->v_id);
    } else {
        PR_WARN("devId not exist.");
    }
    const cJSON *pid = cJSON_GetObjectItem(ans, "productId");
    if (cJSON_IsString(pid) && strcmp(pid->valuestring, r->pk) != 0) {
        PR_NOTICE("subdev pid change from :%s to %s", r->pk, pid->valuestring);
        copy_text(r->pk, pid->valuestring, 16);
    }
    return 0;
}

struct pass_ctx {
    bool worked;
    bool done;
};

// One created node of the pass; non-zero ends the walk.
int bind_one(subdev_dev_if *rec, void *arg)
{
    pass_ctx *ctx = (pass_ctx *)arg;
    subdev_node *node = node_of(rec);
    subdev_bind_data *bd = subdev_bind_get_data(node);
    if (!bd)
        return 0;
    char id[26];
    memcpy(id, rec->id, sizeof id);
    if (bd->bind_try >= SUBDEV_BIND_TRY_MAX) {
        if (rec->tp == 1) {
            PR_NOTICE("ble dev id:%s,type:%d,try 3 times,delete.", id, rec->tp);
            gw_subdev_unbind(id);
        }
        return 0;
    }
    hb_stage(id, SUBDEV_BIND_STAGE_BINDING);
    cJSON *ans = nullptr;
    int ret;
    if (rec->tp == 1) {
        if (rec->sigmesh_sync) {
            PR_DEBUG("dev: %s not need bind", id);
            return 0;
        }
        const char *type = nullptr, *bver = nullptr;
        switch (rec->sub_tp) {
        case 0: type = "sig"; break;
        case 1: type = "ble"; break;
        case 2: type = "beacon"; break;
        case 3: type = "beacon"; bver = "2"; break;
        default:
            PR_ERR("dev: %s sub type :%d invalid", id, rec->sub_tp);
            return 0;
        }
        ret = http_ble_mesh_join(rec, type, bver, &ans);
    } else {
        ret = http_gw_dev_bind(rec, &ans);
    }
    ctx->worked = true;
    if (ret == SUBDEV_ERR_IN_ELECTION) {
        PR_NOTICE("Subdev in election,del dev:%s.", id);
        cJSON_Delete(ans);
        gw_subdev_unbind(id);
        return 0;
    }
    int err = 0;
    if (ret != 0 || !ans) {
        hb_stage(id, SUBDEV_BIND_STAGE_FAILED);
        PR_ERR("dev bind err:%d", ret);
        bd->bind_try++;
        err = ret ? ret : -1;
    } else {
        // The answer is applied to a copy first, so that a refused answer changes nothing.
        subdev_dev_if copy = *rec;
        err = apply_answer(&copy, ans);
        if (err != 0) {
            hb_stage(id, SUBDEV_BIND_STAGE_FAILED);
            bd->bind_try = SUBDEV_BIND_TRY_MAX;
        } else {
            *rec = copy;
            const cJSON *sch = cJSON_GetObjectItem(ans, "schema");
            const cJSON *ver = cJSON_GetObjectItem(ans, "schemaVersion");
            err = save_schema_and_bind(node, sch->valuestring, cJSON_IsString(ver) ? ver->valuestring : nullptr);
            if (err != 0) {
                PR_ERR("__gw_bind_device_with_schema error:%d", err);
                bd->bind_try = SUBDEV_BIND_TRY_MAX;
            }
        }
    }
    if (err == 0) {
        const cJSON *rf = cJSON_GetObjectItem(ans, "resetFactory");
        if (cJSON_IsTrue(rf)) {
            PR_NOTICE("cloud_reset:%d sub-devID:%s", 1, id);
            tell_reset(id, 1);
        }
        if (rec->sub_tp == 2) {
            const cJSON *opt = cJSON_GetObjectItem(ans, "options");
            if (cJSON_IsObject(opt)) {
                take_text(opt, "kind", rec->bt_ext.kind, sizeof rec->bt_ext.kind);
                take_text(opt, "flag", rec->bt_ext.flag, sizeof rec->bt_ext.flag);
                take_text(opt, "pv", rec->bt_ext.pv, sizeof rec->bt_ext.pv);
            } else {
                PR_WARN("not find options");
            }
        }
        cJSON_Delete(ans);
        // The bound record and its schema reach the disk before the bind is reported done: the
        // cloud holds the device from its answer on.
        if (subdev_sto_sync() != 0)
            PR_ERR("bound %s not synced", id);
        tell_bind_result(id, rec->v_id, 0);
        ctx->done = true;
        return 1; // one device per pass
    }
    cJSON_Delete(ans);
    if (bd->bind_try > 2) {
        subdev_log_seq(id, SUBDEV_SEQ_GIVEN_UP);
        tell_bind_result(id, rec->v_id, err);
    }
    return 0;
}

// --- list sync ---

struct list_ctx {
    const cJSON *list;
    bool typed;
};

bool list_has(const list_ctx *c, const char *id)
{
    size_t n = strlen(id);
    const cJSON *it;
    cJSON_ArrayForEach(it, c->list) {
        const char *node = nullptr;
        if (c->typed) {
            const cJSON *nd = cJSON_GetObjectItem(it, "node");
            const cJSON *tp = cJSON_GetObjectItem(it, "type");
            if (!cJSON_IsString(nd) || !tp)
                continue;
            node = nd->valuestring;
            if (strlen(node) == n && strcasecmp(node, id) == 0) {
                PR_DEBUG("dev_id:%s, dev_tp:%d.", id, (int)((int)tp->valuedouble & 0xff));
                return true;
            }
        } else if (cJSON_IsString(it)) {
            node = it->valuestring;
            if (strlen(node) == n && strcasecmp(node, id) == 0)
                return true;
        }
    }
    return false;
}

// A list that cannot be trusted whole deletes nothing: empty, not an array, or an element the
// check cannot read (in typed mode an element without "node" or "type").
bool list_usable(const cJSON *list, bool typed)
{
    if (!cJSON_IsArray(list) || cJSON_GetArraySize(list) == 0)
        return false;
    const cJSON *it;
    cJSON_ArrayForEach(it, list) {
        if (typed) {
            if (!cJSON_IsString(cJSON_GetObjectItem(it, "node")) || !cJSON_GetObjectItem(it, "type")) {
                PR_ERR("para null");
                return false;
            }
        } else if (!cJSON_IsString(it)) {
            return false;
        }
    }
    return true;
}

int check_one(subdev_dev_if *rec, void *arg)
{
    const list_ctx *c = (const list_ctx *)arg;
    if (rec->list_chk_skip == 1) {
        rec->list_chk_skip = 0;
        return 0;
    }
    if (list_has(c, rec->id))
        return 0;
    char id[26];
    memcpy(id, rec->id, sizeof id);
    PR_NOTICE("dev %s is not in cloud", id);
    tell_removed(id);
    subdev_core_del_node(id);
    return 0;
}

void list_sync_work(void)
{
    int nw = get_gw_nw_status();
    if (nw == GW_NW_STAT_NONE || nw == GW_NW_STAT_LAN) {
        start_tm(s_b.tm_list, TM_LIST_RETRY_MS);
        return;
    }
    bool typed = gw_subdev_is_sigmesh_support() == 1;
    cJSON *ans = nullptr;
    int ret = typed ? http_sub_dev_list_v30(&ans) : http_sub_dev_list_v20(&ans);
    if (ret != 0) {
        PR_ERR("op_ret:%d", ret);
        s_b.list_fail++;
        if (s_b.list_fail <= 2) {
            uint32_t base = 20u * (uint32_t)s_b.list_fail;
            uint32_t secs = base + uni_random_range(base);
            PR_NOTICE("next_time:%d", (int)secs);
            start_tm(s_b.tm_list, secs * 1000u);
            cJSON_Delete(ans);
            return;
        }
    } else {
        s_b.list_fail = 0;
        const cJSON *list = typed ? ans : cJSON_GetObjectItem(ans, "nodes");
        if (!list) {
            PR_NOTICE("no result");
        } else {
            PR_NOTICE("dev_num:%d", cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0);
            char *p = cJSON_PrintUnformatted(list);
            PR_DEBUG("dev_list_bind:%s.", p ? p : "");
            cJSON_free(p);
            if (SUBDEV_LIST_CB cb = s_b.list_cb.load())
                cb(list);
            if (list_usable(list, typed)) {
                list_ctx c = {list, typed};
                subdev_core_traverse(check_one, &c);
            } else {
                PR_NOTICE("list empty or unreadable: nothing deleted");
            }
        }
    }
    cJSON_Delete(ans);
    uint32_t next = DAY_MS + uni_random_range(720) * 60000u;
    int r = start_tm(s_b.tm_list, next);
    if (r != 0)
        PR_ERR("start tm err:%d", r);
    s_b.list_synced = 1;
}

void validate_sync_work(void)
{
    int nw = get_gw_nw_status();
    if (nw == GW_NW_STAT_NONE || nw == GW_NW_STAT_LAN || get_gw_ext_stat() == GW_EXT_STAT_RESTORE) {
        start_tm(s_b.tm_list, TM_LIST_RETRY_MS);
        return;
    }
    PR_NOTICE("new __tmm_get_dev_list_work start");
    cJSON *ids = cJSON_CreateArray();
    subdev_node *cur = nullptr;
    while (ids) {
        subdev_dev_if *r = subdev_core_iter_dev_if(&cur);
        if (!r)
            break;
        cJSON_AddItemToArray(ids, cJSON_CreateString(r->id));
    }
    char *arr = ids ? cJSON_PrintUnformatted(ids) : nullptr;
    cJSON_Delete(ids);
    cJSON *root = arr ? cJSON_CreateObject() : nullptr;
    char *data = nullptr;
    if (root && cJSON_AddStringToObject(root, "nodeIds", arr))
        data = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    cJSON_free(arr);
    if (!data) {
        PR_ERR("JSON ERR.");
        return;
    }
    PR_DEBUG("post data:%s", data);
    cJSON *ans = nullptr;
    int ret = http_validate_dev_list_get(data, &ans);
    cJSON_free(data);
    if (ret != 0) {
        PR_ERR("rt:%d", ret);
        s_b.validate_fail++;
        if (s_b.validate_fail <= 2) {
            uint32_t mins = 5 + uni_random_range(6);
            PR_NOTICE("next_min:%d", (int)mins);
            start_tm(s_b.tm_list, mins * 60000u);
            cJSON_Delete(ans);
            return;
        }
    } else {
        s_b.validate_fail = 0;
        if (ans) {
            if (SUBDEV_LIST_CB cb = s_b.list_cb.load())
                cb(ans);
        } else {
            PR_NOTICE("http_validate_dev_list_get get nothing");
        }
    }
    cJSON_Delete(ans);
    int r = start_tm(s_b.tm_list, DAY_MS);
    if (r != 0)
        PR_ERR("start tm err:%d", r);
    s_b.list_synced = 1;
}

void list_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_list_sync_run();
}

void list_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD && subdev_base_temp_run(list_job, nullptr) == 0)
        return;
    start_tm(s_b.tm_list, TM_LIST_RETRY_MS);
}

// --- version upload ---

void ver_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    uint32_t next = subdev_ver_pass_run();
    if (next)
        start_tm(s_b.tm_ver, next);
}

void ver_tm_cb(GW_TM_MSG_S *tm)
{
    if (subdev_bind_engr_ops *e = s_b.engr.load()) {
        if (e->ver_pass)
            e->ver_pass(tm);
        return;
    }
    if (get_gw_nw_status() == GW_NW_STAT_CLOUD && subdev_base_temp_run(ver_job, nullptr) == 0)
        return;
    start_tm(s_b.tm_ver, TM_RETRY_MS);
}

struct ver_ctx {
    bool fast;
    bool slow;
};

int ver_one(subdev_node *node, void *arg)
{
    ver_ctx *c = (ver_ctx *)arg;
    subdev_bind_data *bd = subdev_bind_get_data(node);
    subdev_dev_if *r = &node->rec;
    if (!bd || r->sync != 1)
        return 0;
    if (bd->ver_sync > 5)
        return 0;
    if (bd->ver_sync == 3) {
        int ret = subdev_sto_if_write(r);
        if (ret != 0)
            PR_ERR("subdev_sto_if_write error:%d", ret);
        c->slow = true;
        return 0;
    }
    uint8_t ch = r->tp;
    if (gw_subdev_get_election_switch() && r->tp == 1 && (r->uddd & 0xff) == 0x30)
        ch = 0;
    int ret = http_dev_versions_update_v41(r->id, r->sw_ver, ch, r->attr, r->attr_num, r->dev_attr);
    if (ret != 0) {
        PR_ERR("dev upd ver err:%d", ret);
        bd->ver_sync++;
        c->fast = true;
        return 0;
    }
    r->sync = 0;
    ret = subdev_sto_if_write(r);
    if (ret != 0) {
        PR_ERR("subdev_sto_if_write error:%d", ret);
        r->sync = 1;
        bd->ver_sync = 6;
    }
    return 0;
}

// --- load ---

struct dup_ctx {
    const char *s_id;
    DEV_CNTL_N_S *copy;
    int ret;
};

int find_schema_source(subdev_node *node, void *arg)
{
    dup_ctx *c = (dup_ctx *)arg;
    if (!node->dev_cntl || strcasecmp(node->rec.s_id, c->s_id) != 0)
        return 0;
    c->ret = gw_dup_dev_cntl(node->dev_cntl, &c->copy);
    return 1;
}

int create_and_bind(const subdev_dev_if *rec, bool share)
{
    DEV_CNTL_N_S *cntl = nullptr;
    int ret = -1;
    if (share) {
        dup_ctx c = {rec->s_id, nullptr, -1};
        subdev_core_traverse_node(find_schema_source, &c);
        if (c.copy) {
            copy_text(c.copy->id, rec->id, 25);
            cntl = c.copy;
        } else if (c.ret != -1) {
            PR_ERR("gw_dup_dev_cntl %s fail %d", rec->id, c.ret);
        }
    }
    if (!cntl) {
        char *schema = nullptr;
        ret = subdev_sto_schema_read(rec->s_id, &schema);
        if (ret != 0) {
            PR_ERR("dev %s read schema fail", rec->id);
            return ret;
        }
        ret = gw_create_dev_cntl(rec->id, schema, &cntl);
        pal_free(schema);
        if (ret != 0) {
            PR_ERR("gw_create_dev_cntl %s fail %d", rec->id, ret);
            return ret;
        }
    }
    subdev_node *n = nullptr;
    ret = subdev_core_create_bind_node(rec, cntl, &n);
    if (ret != 0) {
        gw_free_dev_cntl(cntl);
        PR_ERR("dev %s subdev_core_create_bind_node fail %d", rec->id, ret);
        return ret;
    }
    hb_alive_now(rec->id);
    return 0;
}

int load_one(subdev_dev_if *rec, uintptr_t user)
{
    (void)user;
    PR_DEBUG("devId:%s", rec->id);
    int ret;
    if (rec->bind == 1) {
        ret = create_and_bind(rec, true);
    } else {
        subdev_node *n = nullptr;
        ret = subdev_core_create_node(rec, &n);
        if (ret != 0)
            PR_ERR("subdev_core_create_node %s fail %d", rec->id, ret);
    }
    if (ret != 0)
        PR_ERR("__load_subdev_from_db err:%d", ret);
    return 0;
}

void reset_msg_cb(GW_UNI_MSG_S *msg)
{
    const char *id = (const char *)msg->data + 1;
    PR_NOTICE("begin to reset sub device:%s", id);
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) == 0) {
        tell_reset(id, 0);
        subdev_core_del_node(id);
    } else {
        PR_NOTICE("not found.");
    }
    pal_free(msg->data);
}

struct del_all_ctx {
    std::vector<std::string> ids;
};

} // namespace

subdev_bind_data *subdev_bind_get_data(subdev_node *node)
{
    return node ? (subdev_bind_data *)node->ext[SUBDEV_EXT_BIND] : nullptr;
}

int subdev_bind_init(void)
{
    if (s_b.started)
        return 0;
    s_b.thr = subdev_base_get_thread();
    if (!s_b.thr)
        return -2;
    int r = gw_thread_pool_reg_msgcb(s_b.thr, reset_msg_cb, &s_b.reset_msg);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_b.thr, bind_tm_cb, nullptr, &s_b.tm_bind);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_b.thr, list_tm_cb, nullptr, &s_b.tm_list);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_b.thr, ver_tm_cb, nullptr, &s_b.tm_ver);
    subdev_ext_func f = {bind_data_create, bind_data_free};
    if (r == 0)
        r = subdev_core_reg_extend_data_func(SUBDEV_EXT_BIND, &f);
    if (r != 0) {
        subdev_bind_deinit();
        return r;
    }
    s_b.started = 1;
    return 0;
}

void subdev_bind_deinit(void)
{
    GW_TM_MSG_S **tms[] = {&s_b.tm_bind, &s_b.tm_list, &s_b.tm_ver};
    for (GW_TM_MSG_S **t : tms) {
        if (*t)
            gw_thread_pool_release_tm_msg(s_b.thr, *t);
        *t = nullptr;
    }
    if (s_b.reset_msg != GW_MSG_ID_INVALID && s_b.thr)
        gw_thread_pool_unreg_msgcb(s_b.thr, s_b.reset_msg);
    s_b.reset_msg = GW_MSG_ID_INVALID;
    // A bind pass still queued or running walks the nodes that the node table's deinit frees next.
    for (int i = 0; i < 3000 && s_b.passes.load() > 0; i++)
        pal_system_sleep(10);
    s_b.started = 0;
    s_b.list_synced = 0;
    s_b.list_fail = s_b.validate_fail = 0;
    s_b.list_cb = nullptr;
    pal_free(s_b.engr.exchange(nullptr));
    s_b.sync_virt_id = 0;
}

int subdev_bind_load_all(void)
{
    PR_NOTICE("Begin Load Devices");
    subdev_sto_if_read_all(load_one, 0);
    PR_NOTICE("Load Devices Finish");
    return 0;
}

int subdev_bind_active(void)
{
    int r = start_tm(s_b.tm_list, 2000);
    if (r == 0)
        r = start_tm(s_b.tm_bind, 2000);
    if (r != 0)
        PR_ERR("gw_thread_pool_start_tm_msg:%d", r);
    return r;
}

int subdev_bind_reg_engr_cb(void (*bind_pass)(GW_TM_MSG_S *), int (*unbind)(const char *), void (*ver_pass)(GW_TM_MSG_S *))
{
    if (!bind_pass || !unbind || !ver_pass)
        return -2;
    subdev_bind_engr_ops *e = (subdev_bind_engr_ops *)pal_malloc(sizeof *e);
    if (!e)
        return -3;
    *e = {bind_pass, unbind, ver_pass};
    pal_free(s_b.engr.exchange(e));
    return 0;
}

int gw_subdev_has_infra_cb5(void) { return gw_base_get_infra_cbs()->topo_update ? 1 : 0; }

int subdev_bind_pass_run(void)
{
    if (subdev_bind_engr_ops *e = s_b.engr.load()) {
        e->bind_pass(s_b.tm_bind);
        return 0;
    }
    if (!cloud_ready()) {
        start_tm(s_b.tm_bind, TM_RETRY_MS);
        return 0;
    }
    PR_DEBUG("sub device bind start");
    pass_ctx ctx = {false, false};
    subdev_core_traverse_unbind(bind_one, &ctx);
    if (ctx.worked) {
        uint32_t b = 0, c = 0;
        subdev_core_get_node_num(&b, &c);
        PR_DEBUG("unbind subdev num %d", (int)c);
        start_tm(s_b.tm_bind, c >= 10 ? 100 : 500);
    }
    return ctx.worked ? 1 : 0;
}

int gw_subdev_bind(const subdev_bind_info *info)
{
    if (!info || !info->id)
        return -2;
    if (!s_b.started) {
        PR_ERR("module is not init");
        subdev_log_seq(info->id, SUBDEV_SEQ_NOT_INIT);
        return -2;
    }
    if (!info->ver) {
        subdev_log_seq(info->id, -2);
        return -2;
    }
    if (info->attr_num > SUBDEV_ATTR_MAX || (info->attr_num && !info->attr))
        return -2;
    subdev_node *old = nullptr;
    if (subdev_core_find_node(info->id, &old) == 0) {
        PR_NOTICE("dev  %s is alread in . so rebind", info->id);
        const char *ev = info->id;
        qx_publish_event(SUBDEV_EVT_REBIND, &ev);
        subdev_core_del_node(info->id);
    } else if (subdev_limit_is_cnt_over_max()) {
        PR_ERR("sub-devive cnt over max, cur:%d", (int)subdev_limit_get_dev_cnt());
        subdev_log_seq(info->id, SUBDEV_SEQ_OVER_MAX);
        return -1;
    }
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    copy_text(r.id, info->id, 25);
    copy_text(r.pk, info->pk, 16);
    if (info->fk && info->fk[0])
        copy_text(r.fk, info->fk, 16);
    copy_text(r.sw_ver, info->ver, 10);
    r.tp = info->tp;
    r.sub_tp = info->sub_tp;
    r.oem = info->oem;
    if (info->uddd)
        r.uddd = info->uddd;
    if (info->uddd2)
        r.uddd2 = info->uddd2;
    if (info->uuid)
        copy_text(r.uuid, info->uuid, 25);
    if (gw_subdev_is_sigmesh_support() == 1 && info->mac) {
        copy_text(r.sm_mac, info->mac, 32);
        if (info->dev_key)
            copy_text(r.sm_dev_key, info->dev_key, 32);
    }
    r.attr_num = (uint8_t)info->attr_num;
    for (uint32_t i = 0; i < info->attr_num; i++) {
        r.attr[i].tp = info->attr[i].tp;
        copy_text(r.attr[i].ver, info->attr[i].ver, 10);
    }
    if (info->ver_flag == 1)
        r.dev_attr |= SUBDEV_DEV_ATTR_VER_FLAG;
    else
        r.dev_attr &= ~SUBDEV_DEV_ATTR_VER_FLAG;
    r.ota_ch_zero = info->ota_ch_zero;
    if (info->bt_ext)
        r.bt_ext = *info->bt_ext;
    subdev_node *n = nullptr;
    int ret = subdev_core_create_node(&r, &n);
    if (ret != 0) {
        PR_ERR("subdev_core_create_node  %s err %d", info->id, ret);
        subdev_log_seq(info->id, SUBDEV_SEQ_CREATE);
        return ret;
    }
    ret = start_tm(s_b.tm_bind, 100);
    if (ret != 0) {
        subdev_log_seq(info->id, SUBDEV_SEQ_TIMER);
        return ret;
    }
    return 0;
}

int gw_subdev_unbind(const char *id)
{
    if (!id)
        return -2;
    PR_NOTICE("gw_subdev_unbind sub device:%s", id);
    int r = subdev_core_del_node(id);
    if (r != 0)
        PR_ERR("subdev_core_del_node  %s err %d", id, r);
    return r;
}

int gw_subdev_unbind_sync(const char *id)
{
    if (!id)
        return -2;
    PR_NOTICE("gw_subdev_unbind_sync sub device:%s", id);
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) != 0) {
        PR_ERR("node %s not found", id);
        return -6;
    }
    if (subdev_bind_engr_ops *e = s_b.engr.load())
        return e->unbind(id);
    if (n->rec.bind == 1) {
        int r = http_device_unbind_v41(id);
        if (r != 0) {
            PR_ERR("http_device_unbind_v41 err:%d", r);
            return r;
        }
    }
    int r = gw_subdev_unbind(id);
    if (r != 0)
        PR_ERR("gw_subdev_unbind err:%d", r);
    return r;
}

int gw_subdev_reset(const char *id)
{
    if (!s_b.started) {
        PR_ERR("gw intf module is not init");
        return -2;
    }
    if (!id)
        return -2;
    PR_NOTICE("gw_subdev_reset sub device:%s", id);
    subdev_node *n = nullptr;
    int r = subdev_core_find_node(id, &n);
    if (r != 0)
        return r;
    if (n->rec.bind == 1) {
        r = http_device_reset_v10(id);
        if (r != 0) {
            PR_ERR("http_device_reset_v10 err:%d", r);
            return r;
        }
    }
    return subdev_core_del_node(id);
}

int gw_subdev_reset_async(const void *msg)
{
    if (!s_b.started) {
        PR_ERR("subdev module is not init");
        return -2;
    }
    if (!msg)
        return -2;
    return gw_thread_pool_post_msg_malloc(s_b.thr, s_b.reset_msg, msg, 27);
}

int gw_subdev_del_all_local(void)
{
    del_all_ctx ctx;
    auto collect = [](subdev_dev_if *r, void *u) {
        ((del_all_ctx *)u)->ids.emplace_back(r->id);
        return 0;
    };
    subdev_core_traverse(collect, &ctx);
    subdev_core_traverse_unbind(collect, &ctx);
    for (const std::string &id : ctx.ids) {
        tell_removed(id.c_str());
        subdev_core_del_node(id.c_str());
    }
    return 0;
}

int subdev_update_schema_id(const char *id, const char *s_id, const char *schema_ver)
{
    if (!id || !s_id)
        return -2;
    PR_NOTICE("subdev_update_schema_id sub device:%s id:%s ", id, s_id);
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) != 0) {
        PR_ERR("node %s not found", id);
        return -6;
    }
    copy_text(n->rec.s_id, s_id, 16);
    copy_text(n->rec.schema_ver, schema_ver, 16);
    return subdev_sto_if_write(&n->rec);
}

int gw_subdev_schema_rebind(const char *id)
{
    if (!s_b.started || !id)
        return -2;
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) != 0 || n->state != SUBDEV_NODE_BOUND) {
        PR_ERR("dev %s not exist or not bind, update schema failed", id);
        return -1;
    }
    subdev_dev_if copy = n->rec;
    n->rec.s_id[0] = 0; // the old node's delete keeps the schema
    PR_NOTICE("dev %s exist, delete old node", id);
    subdev_core_del_node(id);
    int r = create_and_bind(&copy, false);
    if (r != 0)
        PR_ERR("call %s return %d", "__subdev_create_and_bind", r);
    return r;
}

int gw_subdev_batch_bind(const subdev_batch_item *items, uint32_t num, const subdev_dev_if *tmpl, const char *schema)
{
    if (!items || !num || !tmpl || !schema)
        return -2;
    DEV_CNTL_N_S *first = nullptr;
    int r = gw_create_dev_cntl(items[0].node_id, schema, &first);
    if (r != 0) {
        PR_ERR("call %s return %d", "gw_create_dev_cntl", r);
        return r;
    }
    r = subdev_sto_schema_write(tmpl->s_id, schema);
    for (uint32_t i = 0; r == 0 && i < num; i++) {
        subdev_dev_if rec = *tmpl;
        copy_text(rec.id, items[i].node_id, 25);
        copy_text(rec.v_id, items[i].virt_id, 25);
        DEV_CNTL_N_S *cntl = nullptr;
        r = gw_dup_dev_cntl(first, &cntl);
        if (r != 0)
            break;
        copy_text(cntl->id, rec.id, 25);
        subdev_node *old = nullptr;
        if (subdev_core_find_node(rec.id, &old) == 0) {
            PR_NOTICE("dev %s is alread in. so rewrite", rec.id);
            subdev_core_del_node(rec.id);
        }
        subdev_node *n = nullptr;
        r = subdev_core_create_bind_node(&rec, cntl, &n);
        if (r != 0) {
            gw_free_dev_cntl(cntl);
            break;
        }
        hb_online(rec.id, 1);
        hb_stage(rec.id, SUBDEV_BIND_STAGE_BOUND);
        if (items[i].cloud_reset) {
            PR_NOTICE("cloud_reset sub-devID:%s", rec.id);
            tell_reset(rec.id, 1);
        }
    }
    gw_free_dev_cntl(first);
    return r;
}

int subdev_bind_beacon_auth_get(uint8_t bind_type, const char *res_id, subdev_beacon_auth *out)
{
    if (!res_id || !out || !out->encrypted_data) {
        PR_ERR("Param is null.");
        return -2;
    }
    if (bind_type != 2) {
        PR_ERR("Param is err.");
        return -2;
    }
    cJSON *ans = nullptr;
    int r = http_bind_authorize_get(res_id, "beacon", out->encrypted_data, &ans);
    if (r != 0) {
        PR_ERR("get auth key err:%d", r);
        cJSON_Delete(ans);
        return -1;
    }
    if (!ans) {
        PR_ERR("result null.");
        return -1;
    }
    struct { const char *name; char *dst; size_t cap; const char *missing; } f[] = {
        {"productKey", out->pk, sizeof out->pk, "productKey not find."},
        {"ver", out->ver, sizeof out->ver, "ver not find."},
        {"uuid", out->uuid, sizeof out->uuid, "uuid not find."},
    };
    r = 0;
    for (auto &x : f) {
        const cJSON *i = cJSON_GetObjectItem(ans, x.name);
        if (!cJSON_IsString(i)) {
            PR_ERR("%s", x.missing);
            r = -8;
            break;
        }
        memset(x.dst, 0, x.cap);
        strncpy(x.dst, i->valuestring, x.cap - 1);
    }
    if (r == 0) {
        const cJSON *opt = cJSON_GetObjectItem(ans, "options");
        const cJSON *sr = opt ? cJSON_GetObjectItem(opt, "srand") : nullptr;
        if (!opt) {
            PR_ERR("options not find.");
            r = -8;
        } else if (!cJSON_IsString(sr)) {
            PR_ERR("srand not find.");
            r = -8;
        } else {
            copy_text(out->srand, sr->valuestring, 20);
        }
    }
    cJSON_Delete(ans);
    return r;
}

void subdev_default_ble_ddi(const char *id, subdev_dev_if *out)
{
    if (!out)
        return;
    memset(out, 0, sizeof *out);
    copy_text(out->id, id, 25);
    out->tp = 1;
    out->sigmesh_sync = 1;
}

void gw_subdev_sync_dev_list(uint32_t delay_ms)
{
    uint32_t d = s_b.list_synced.load() ? delay_ms : 3000u;
    PR_NOTICE("sync dev list delay_ms: %d", (int)d);
    if (start_tm(s_b.tm_list, d) != 0)
        PR_ERR("tm_msg start timerID tmm_get_dev_list err");
}

int subdev_bind_reg_list_cb(SUBDEV_LIST_CB cb)
{
    if (!cb)
        return -2;
    s_b.list_cb = cb;
    return 0;
}

int subdev_bind_is_list_synced(void) { return s_b.list_synced.load(); }

int subdev_list_sync_now(void)
{
    int r = start_tm(s_b.tm_list, 100);
    if (r != 0)
        PR_ERR("tm_msg start timerID[%d] err", 0);
    return r;
}

void subdev_list_sync_run(void)
{
    if (gw_subdev_get_election_switch())
        validate_sync_work();
    else
        list_sync_work();
}

void gw_subdev_set_sync_virtID_flag(void) { s_b.sync_virt_id = 1; }

int sub_info_fetch(const char *ids)
{
    if (!ids)
        return -2;
    PR_DEBUG("sub_info_fetch dev:%s ", ids);
    cJSON *ans = nullptr;
    int r = http_sub_info_fetch(ids, &ans);
    if (r != 0 || !ans) {
        PR_ERR("sub.info.fetch err %d", r);
        cJSON_Delete(ans);
        return r;
    }
    if (!cJSON_IsObject(ans)) {
        PR_ERR("fetch root data format error");
        cJSON_Delete(ans);
        return -9;
    }
    const cJSON *it;
    cJSON_ArrayForEach(it, ans) {
        if (!cJSON_IsObject(it)) {
            PR_ERR("fetch item data format error");
            r = -9;
            break;
        }
        const cJSON *vid = cJSON_GetObjectItem(it, "devId");
        if (!cJSON_IsString(vid)) {
            PR_ERR("fetch data format error");
            r = -9;
            break;
        }
        subdev_node *n = nullptr;
        if (!it->string || subdev_core_find_node(it->string, &n) != 0)
            continue;
        if (strcmp(n->rec.v_id, vid->valuestring) != 0) {
            copy_text(n->rec.v_id, vid->valuestring, 25);
            subdev_sto_if_write(&n->rec);
            PR_NOTICE("sync dev %s vid %s", n->rec.id, n->rec.v_id);
        }
    }
    cJSON_Delete(ans);
    return r;
}

int subdev_query_cloud_init(void)
{
    PR_NOTICE("subdev_query_cloud_init flag %d", s_b.sync_virt_id.load());
    if (!s_b.sync_virt_id.load())
        return 0;
    std::set<std::string> ids;
    subdev_core_traverse(
        [](subdev_dev_if *r, void *u) {
            if (r->bind && !r->v_id[0])
                ((std::set<std::string> *)u)->insert(r->id);
            return 0;
        },
        &ids);
    if (ids.empty())
        return 0;
    std::string joined;
    for (const std::string &s : ids)
        joined += (joined.empty() ? "" : ",") + s;
    PR_NOTICE("try sync dev %s", joined.c_str());
    char *text = (char *)pal_malloc(joined.size() + 1);
    if (!text)
        return -3;
    memcpy(text, joined.c_str(), joined.size() + 1);
    // Fetched once on the temporary pool; the text is freed by the job.
    int r = subdev_base_temp_run(
        [](GW_THREAD_POOL_TEMP_HDL_S *, void *arg) {
            for (int i = 0; i < 3 && sub_info_fetch((const char *)arg) != 0; i++) {
            }
            pal_free(arg);
        },
        text);
    if (r != 0)
        pal_free(text);
    return 0;
}

int gw_subdev_update_versions(const subdev_ver_info *info)
{
    if (!s_b.started)
        return -1;
    if (!info || !info->id || !info->ver) {
        PR_ERR("Param null");
        return -2;
    }
    if (info->attr_num > SUBDEV_ATTR_MAX || (info->attr_num && !info->attr))
        return -2;
    subdev_node *n = nullptr;
    if (subdev_core_find_node(info->id, &n) != 0) {
        PR_ERR("no found dev:%s", info->id);
        return -6;
    }
    subdev_bind_data *bd = subdev_bind_get_data(n);
    if (!bd) {
        PR_ERR("subdev data is err");
        return -6;
    }
    subdev_dev_if *r = &n->rec;
    if (r->bind != 1)
        return 0;
    bool free_attr = r->tp == 1 && r->attr_num == 0;
    if (!free_attr) {
        if (info->attr_num != r->attr_num) {
            PR_ERR("attr num not match:%d %d", (int)info->attr_num, r->attr_num);
            return -1;
        }
        for (uint32_t i = 0; i < info->attr_num; i++) {
            if (info->attr[i].tp != r->attr[i].tp) {
                PR_ERR("attr tp not match.idx:%d %d %d", (int)i, info->attr[i].tp, r->attr[i].tp);
                return -1;
            }
        }
    }
    bool changed = false;
    if (info->force == 1 || strcasecmp(info->ver, r->sw_ver) != 0) {
        PR_NOTICE("ver need update");
        copy_text(r->sw_ver, info->ver, 10);
        if (info->ver_flag == 1)
            r->dev_attr |= SUBDEV_DEV_ATTR_VER_FLAG;
        else
            r->dev_attr &= ~SUBDEV_DEV_ATTR_VER_FLAG;
        changed = true;
    }
    bool attr_changed = info->attr_num != r->attr_num;
    for (uint32_t i = 0; !attr_changed && i < info->attr_num; i++)
        attr_changed = info->attr[i].tp != r->attr[i].tp ||
                       strncmp(info->attr[i].ver, r->attr[i].ver, sizeof r->attr[i].ver) != 0;
    if (attr_changed) {
        PR_NOTICE("attr need update,ddi->attr_num:%d,attr_num:%d", r->attr_num, (int)info->attr_num);
        for (uint32_t i = 0; i < info->attr_num; i++) {
            r->attr[i].tp = info->attr[i].tp;
            copy_text(r->attr[i].ver, info->attr[i].ver, 10);
        }
        if (free_attr)
            r->attr_num = (uint8_t)info->attr_num;
        changed = true;
    }
    if (!changed)
        return 0;
    bd->ver_sync = 0;
    if (info->store_only) {
        r->sync = 0;
        return subdev_sto_if_write(r);
    }
    r->sync = 1;
    subdev_sto_if_write(r); // pending upload survives a restart
    return start_tm(s_b.tm_ver, 2000);
}

void subdev_ver_resync(const char *id)
{
    subdev_node *n = nullptr;
    if (!id || subdev_core_find_node(id, &n) != 0) {
        PR_ERR("node %s not exist ", id ? id : "");
        return;
    }
    subdev_bind_data *bd = subdev_bind_get_data(n);
    if (!bd || bd->ver_sync < 3)
        return;
    subdev_attr attr[SUBDEV_ATTR_MAX];
    memcpy(attr, n->rec.attr, sizeof attr);
    char ver[11];
    memcpy(ver, n->rec.sw_ver, sizeof ver);
    subdev_ver_info info = {n->rec.id, ver, attr, n->rec.attr_num, 1, 1, 0};
    gw_subdev_update_versions(&info);
}

uint32_t subdev_ver_pass_run(void)
{
    if (subdev_bind_engr_ops *e = s_b.engr.load()) {
        e->ver_pass(s_b.tm_ver);
        return 0;
    }
    if (get_gw_nw_status() != GW_NW_STAT_CLOUD)
        return TM_RETRY_MS;
    ver_ctx c = {false, false};
    subdev_core_traverse_node(ver_one, &c);
    if (c.fast)
        return TM_RETRY_MS;
    if (c.slow)
        return 120000;
    return 0;
}

int gw_bind_device_with_schema(subdev_node *node, const char *schema)
{
    if (!node || !schema)
        return -2;
    return save_schema_and_bind(node, schema, nullptr);
}

void subdev_bind_clear_engr_cb(void)
{
    // The table is kept (not freed) while a pass may still read it; the next registration frees it.
    subdev_bind_engr_ops *e = s_b.engr.exchange(nullptr);
    static std::atomic<subdev_bind_engr_ops *> s_old{nullptr};
    pal_free(s_old.exchange(e));
    start_tm(s_b.tm_bind, 1000);
}

// Sub-device restore after a gateway fault replacement.
#include "subdev_fault_replace.h"

#include "base_event.h"
#include "fault_replace.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_com_topo.h"
#include "subdev_core.h"
#include "subdev_sigmesh.h"
#include "subdev_http.h"
#include "thread_pool.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

#define REBIND_BATCH 10
#define REBIND_TRY_MAX 3

struct fr_state {
    std::atomic<int> started{0};
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm_sync = nullptr;
    GW_TM_MSG_S *tm_rebind = nullptr;
};
fr_state s_fr;

void publish_done(int failed)
{
    subdev_fr_sync_done d = {failed, 0};
    qx_publish_event(SUBDEV_EVT_FR_SYNC_DONE, &d);
}

int start(GW_TM_MSG_S *tm, uint32_t ms)
{
    if (!s_fr.thr || !tm)
        return -1;
    int r = gw_thread_pool_start_tm_msg(s_fr.thr, tm, ms, 0);
    if (r != 0)
        PR_ERR("tm_msg start timerID err [%d]", r);
    return r;
}

uint8_t *tries_of(const char *id)
{
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) != 0) {
        PR_ERR("device id:%s not found.", id);
        return nullptr;
    }
    uint8_t *d = (uint8_t *)n->ext[SUBDEV_EXT_FAULT_REPLACE];
    if (!d)
        PR_ERR("device id:%s subdev not found.", id);
    return d ? d + 1 : nullptr;
}

uintptr_t data_create(subdev_dev_if *rec)
{
    (void)rec;
    return (uintptr_t)pal_calloc(1, 2);
}

void data_free(const char *id, uintptr_t d)
{
    (void)id;
    pal_free((void *)d);
}

void hb_stage(const char *id, int st)
{
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->bind_stage_set)
        hb->bind_stage_set(id, st);
}

void hb_online(const char *id, int on)
{
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->online_set)
        hb->online_set(id, on);
}

int restore_from_backup(const char *id)
{
    gw_flt_rpl_dev_inf *it = nullptr;
    const gw_flt_rpl_dev_inf *e = nullptr;
    while ((e = kora_gw_flt_rpl_dev_traversal(&it)) != nullptr)
        if (strcmp(e->id, id) == 0)
            break;
    if (!e) {
        PR_NOTICE("dev:%s not found.", id);
        return -6;
    }
    subdev_node *n = nullptr;
    if (subdev_core_find_node(id, &n) == 0) {
        PR_NOTICE(" dev:%s already exist", id);
        return 0;
    }
    subdev_dev_if r;
    memset(&r, 0, sizeof r);
    snprintf(r.id, sizeof r.id, "%.25s", id);
    r.uddd = e->uddd;
    r.uddd2 = e->uddd2;
    r.tp = e->tp;
    snprintf(r.sw_ver, sizeof r.sw_ver, "%.10s", e->sw_ver);
    r.sync = 1;
    int ret = subdev_core_create_node(&r, &n);
    if (ret != 0)
        PR_ERR(" subdev_core_create_node dev:%s %d", id, ret);
    return ret;
}


template <size_t N> void take(char (&dst)[N], const cJSON *obj, const char *name)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return;
    memset(dst, 0, N);
    memcpy(dst, v->valuestring, strnlen(v->valuestring, N - 1));
}

bool take_hex(uint32_t *dst, const cJSON *obj, const char *name)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return false;
    *dst = (uint32_t)strtoul(v->valuestring, nullptr, 16);
    return true;
}

int bind_from_detail(const char *cid, const char *schema, const cJSON *it)
{
    subdev_node *n = nullptr;
    if (subdev_core_find_node(cid, &n) != 0) {
        PR_ERR("device id:%s not found.", cid);
        return -6;
    }
    subdev_dev_if *r = &n->rec;
    r->bind = 1;
    hb_online(cid, 1);
    hb_stage(cid, SUBDEV_BIND_STAGE_BOUND);
    r->sigmesh_sync = 0;
    r->sync = 0;
    take(r->s_id, it, "schemaId");
    subdev_sigmesh_apply_ability(r, cid, it);
    if (cJSON_IsString(cJSON_GetObjectItem(it, "devId"))) {
        take(r->v_id, it, "devId");
        PR_NOTICE("virt_id:%s.", r->v_id);
    } else {
        PR_NOTICE("devId not exist.");
    }
    take(r->pk, it, "pid");
    if (r->tp == 1) {
        if (cJSON_IsString(cJSON_GetObjectItem(it, "nodeId"))) {
            take(r->sm_mac, it, "nodeId");
            take(r->sm_dev_key, it, "deviceKey");
        }
        if (r->sub_tp == 1) {
            if (!cJSON_IsString(cJSON_GetObjectItem(it, "mac")))
                PR_NOTICE("not find mac");
            take(r->sm_mac, it, "mac");
            take_hex(&r->uddd2, it, "bluetoothCapability");
            take(r->sm_sec_key, it, "secKey");
        } else if (r->sub_tp == 2) {
            const char *names[] = {"kind", "flag", "pv"};
            char *dst[] = {r->bt_ext.kind, r->bt_ext.flag, r->bt_ext.pv};
            for (int i = 0; i < 3; i++) {
                const cJSON *v = cJSON_GetObjectItem(it, names[i]);
                if (!cJSON_IsString(v)) {
                    PR_NOTICE("not find %s", names[i]);
                    continue;
                }
                snprintf(dst[i], sizeof r->bt_ext.kind, "%.10s", v->valuestring);
                PR_NOTICE("%s: %s.", names[i], dst[i]);
            }
        } else if (r->sub_tp == 0) {
            take_hex(&r->uddd, it, "meshCategory");
            take_hex(&r->uddd2, it, "meshCategoryExt");
        }
    }
    PR_NOTICE("schema_id: %s.", r->s_id);
    PR_NOTICE("nodeId: %s.", r->id);
    PR_NOTICE("uddd: 0x%08x.", r->uddd);
    PR_NOTICE("uddd2: 0x%08x.", r->uddd2);
    PR_NOTICE("ability: 0x%x.", r->abi);
    PR_NOTICE("product_key:%s.", r->pk);
    PR_NOTICE("sigmesh_mac: %s.", r->sm_mac);
    PR_NOTICE("beacon_addr:0x%04x.", r->bc_addr);
    int e = gw_bind_device_with_schema(n, schema);
    if (e != 0) {
        PR_ERR("bind dev err:%d", e);
        uint8_t *t = tries_of(cid);
        if (t)
            *t = REBIND_TRY_MAX;
        if (r->tp == 1)
            r->sigmesh_sync = 1;
        r->bind = 0;
        return e;
    }
    return 0;
}

void count_failure(const std::string &id)
{
    uint8_t *t = tries_of(id.c_str());
    if (t && *t < REBIND_TRY_MAX)
        (*t)++;
    hb_stage(id.c_str(), SUBDEV_BIND_STAGE_FAILED);
}

struct cand_ctx {
    std::vector<std::string> ids;
};

int collect(subdev_dev_if *rec, void *arg)
{
    cand_ctx *c = (cand_ctx *)arg;
    if (c->ids.size() >= REBIND_BATCH)
        return 0;
    if (!rec->bind && (rec->sync || rec->sigmesh_sync)) {
        subdev_node *n = nullptr;
        if (subdev_core_find_node(rec->id, &n) == 0 && n->ext[SUBDEV_EXT_FAULT_REPLACE])
            c->ids.emplace_back(rec->id);
    }
    return 0;
}

void sync_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_fault_replace_sync_run();
}

void rebind_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_fault_replace_rebind_run();
}

void sync_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_base_temp_run(sync_job, nullptr);
}

void rebind_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    subdev_base_temp_run(rebind_job, nullptr);
}

} // namespace

int subdev_fault_replace_init(void)
{
    if (s_fr.started)
        return 0;
    s_fr.thr = subdev_base_get_thread();
    if (!s_fr.thr)
        return -1;
    int r = gw_thread_pool_cr_tm_msg_hand(s_fr.thr, sync_tm_cb, nullptr, &s_fr.tm_sync);
    if (r == 0)
        r = gw_thread_pool_cr_tm_msg_hand(s_fr.thr, rebind_tm_cb, nullptr, &s_fr.tm_rebind);
    if (r == 0) {
        subdev_ext_func f = {data_create, data_free};
        r = subdev_core_reg_extend_data_func(SUBDEV_EXT_FAULT_REPLACE, &f);
    }
    if (r != 0) {
        subdev_fault_replace_deinit();
        return r;
    }
    s_fr.started = 1;
    return 0;
}

void subdev_fault_replace_deinit(void)
{
    GW_TM_MSG_S **tms[] = {&s_fr.tm_sync, &s_fr.tm_rebind};
    for (GW_TM_MSG_S **t : tms) {
        if (*t && s_fr.thr)
            gw_thread_pool_release_tm_msg(s_fr.thr, *t);
        *t = nullptr;
    }
    s_fr.thr = nullptr;
    s_fr.started = 0;
}

int subdev_fault_replace_sync_start(void)
{
    if (!s_fr.started) {
        PR_ERR("gw intf module is not init");
        return -2;
    }
    int r = gw_thread_pool_start_tm_msg(s_fr.thr, s_fr.tm_sync, 1000, 0);
    if (r != 0)
        PR_ERR("start tm err:%d", r);
    return r;
}

int gw_restore_dev_list(void) { return subdev_fault_replace_sync_start(); }

int subdev_fault_replace_sync_run(void)
{
    int st = get_gw_nw_status();
    if (st == GW_NW_STAT_NONE || st == GW_NW_STAT_LAN) {
        start(s_fr.tm_sync, 5000);
        return 1;
    }
    bool typed = gw_subdev_is_sigmesh_support() == 1;
    if (typed)
        PR_NOTICE("support sigmesh");
    cJSON *ans = nullptr;
    int r = -1;
    for (int i = 0; i < 3 && r != 0; i++)
        r = typed ? http_sub_dev_list_v30(&ans) : http_sub_dev_list_v20(&ans);
    if (r != 0) {
        PR_ERR("op_ret:%d", r);
        publish_done(1);
        return r;
    }
    if (!ans) {
        PR_ERR("rslt null");
        publish_done(1);
        return -9;
    }
    const cJSON *list = typed ? ans : cJSON_GetObjectItem(ans, "nodes");
    if (cJSON_IsArray(list)) {
        char *t = cJSON_PrintUnformatted(list);
        PR_NOTICE("dev_num:%d", cJSON_GetArraySize(list));
        PR_NOTICE("dev_list_bind:%s.", t ? t : "");
        cJSON_free(t);
        const cJSON *it = nullptr;
        cJSON_ArrayForEach(it, list) {
            if (typed) {
                const cJSON *node = cJSON_GetObjectItem(it, "node");
                const cJSON *type = cJSON_GetObjectItem(it, "type");
                if (!cJSON_IsString(node) || !cJSON_IsNumber(type)) {
                    PR_ERR("param null");
                    continue;
                }
                if (type->valueint == 1)
                    subdev_sigmesh_create_node(node->valuestring);
                else
                    restore_from_backup(node->valuestring);
            } else if (cJSON_IsString(it) && restore_from_backup(it->valuestring) != 0) {
                PR_NOTICE("dev:%s not bind.", it->valuestring);
            }
        }
    }
    start(s_fr.tm_rebind, 1000);
    cJSON_Delete(ans);
    return 0;
}

uint32_t subdev_fault_replace_rebind_run(void)
{
    if (!(get_gw_nw_status() == GW_NW_STAT_CLOUD && get_gw_active_stat() == 2)) {
        start(s_fr.tm_rebind, 1000);
        return 1000;
    }
    cand_ctx c;
    subdev_core_traverse_unbind(collect, &c);
    if (c.ids.empty()) {
        PR_NOTICE("no unbind device");
        publish_done(0);
        return 0;
    }
    PR_DEBUG("dev_num:%d,len:%d", (int)c.ids.size(), (int)c.ids.size() * 41);
    std::vector<std::string> pending;
    cJSON *arr = cJSON_CreateArray();
    for (const std::string &id : c.ids) {
        uint8_t *t = tries_of(id.c_str());
        if (!t)
            continue;
        if (*t >= REBIND_TRY_MAX) {
            PR_NOTICE("dev_if.id:%s,try 3 times,return.", id.c_str());
            int u = gw_subdev_unbind(id.c_str());
            if (u != 0)
                PR_ERR("gw_subdev_unbind err:%d", u);
            continue;
        }
        cJSON_AddItemToArray(arr, cJSON_CreateString(id.c_str()));
        pending.push_back(id);
        hb_stage(id.c_str(), SUBDEV_BIND_STAGE_BINDING);
    }
    char *list = cJSON_PrintUnformatted(arr);
    cJSON_Delete(arr);
    if (!list) {
        PR_ERR("Malloc err.");
        start(s_fr.tm_rebind, 1000);
        return 1000;
    }
    uint32_t delay = 1000;
    if (pending.empty()) {
        PR_NOTICE("unbind nodes:%s", list);
        cJSON_free(list);
        start(s_fr.tm_rebind, delay);
        return delay;
    }
    PR_NOTICE("dev_num_fact:%d, unbind nodes:%s", (int)pending.size(), list);
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "nodes", list);
    cJSON_AddBoolToObject(body, "ignoreSchema", 0);
    cJSON_free(list);
    char *t = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    cJSON *res = nullptr;
    int r = t ? subdev_http_post("kora.device.sub.detail.batch.get", "1.0", t, &res) : -3;
    cJSON_free(t);
    if (r == 0 && cJSON_IsArray(res)) {
        PR_NOTICE("cloud return dev_num:%d", cJSON_GetArraySize(res));
        const cJSON *it = nullptr;
        cJSON_ArrayForEach(it, res) {
            const cJSON *sid = cJSON_GetObjectItem(it, "schemaId");
            const cJSON *cid = cJSON_GetObjectItem(it, "cid");
            if (!cJSON_IsString(sid) || !cJSON_IsString(cid)) {
                PR_ERR("para null");
                continue;
            }
            char *schema = subdev_schema_text_get(sid->valuestring);
            if (!schema)
                continue;
            int b = bind_from_detail(cid->valuestring, schema, it);
            pal_free(schema);
            if (b != 0)
                continue;
            delay = 200;
            for (size_t i = 0; i < pending.size(); i++)
                if (pending[i] == cid->valuestring) {
                    pending.erase(pending.begin() + (long)i);
                    break;
                }
        }
        if (!pending.empty())
            PR_NOTICE("del dev_num_fact:%d", (int)pending.size());
    }
    cJSON_Delete(res);
    for (const std::string &id : pending)
        count_failure(id);
    start(s_fr.tm_rebind, delay);
    return delay;
}

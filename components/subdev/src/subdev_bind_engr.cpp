// Engineering-mode binding without the cloud.
#include "subdev_bind_engr.h"

#include "base_event.h"
#include "dev_cntl.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_sto_rcd.h"
#include "thread_pool.h"
#include "ws_db_gw.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

#define ENGR_TRY_MAX 3

engr_subdev_cbs s_cbs;
GW_THREAD_POOL_HDL_S *s_thr = nullptr;
GW_TM_MSG_S *s_tm = nullptr;

template <size_t N> void setting(char (&dst)[N], const char *key, const char *def)
{
    memset(dst, 0, N);
    if (kora_cloud_cfg_get_str(key, dst, N) < 0)
        snprintf(dst, N, "%s", def);
}

template <size_t N> void take(char (&dst)[N], const cJSON *obj, const char *name)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return;
    memset(dst, 0, N);
    memcpy(dst, v->valuestring, strnlen(v->valuestring, N - 1));
}

void hb_stage(const char *id, int st)
{
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->bind_stage_set)
        hb->bind_stage_set(id, st);
}

uintptr_t data_create(subdev_dev_if *rec)
{
    (void)rec;
    void *d = pal_calloc(1, 2);
    if (!d)
        PR_ERR("malloc err:%d", 2);
    return (uintptr_t)d;
}

void data_free(const char *id, uintptr_t d)
{
    (void)id;
    pal_free((void *)d);
}

void tell(const char *id, const char *vid, int result)
{
    const gw_infra_cbs *c = gw_base_get_infra_cbs();
    if (c->dev_bind)
        c->dev_bind(id, result);
    if (c->bind_detail)
        c->bind_detail(id, vid ? vid : "", result);
}

struct pass_ctx {
    int worked;
    int stop;
};

int bind_one(subdev_dev_if *rec, void *arg)
{
    pass_ctx *c = (pass_ctx *)arg;
    if (c->worked || c->stop)
        return 0;
    subdev_node *n = nullptr;
    if (subdev_core_find_node(rec->id, &n) != 0)
        return 0;
    uint8_t *tries = (uint8_t *)n->ext[SUBDEV_EXT_ENGR];
    if (!tries || tries[0] > 2)
        return 0;
    std::string id = rec->id;
    hb_stage(id.c_str(), SUBDEV_BIND_STAGE_BINDING);
    if (rec->tp == 1) {
        // Bluetooth-family devices join through the mesh join call, not the installer's data.
        PR_NOTICE("dev: %s not need bind", id.c_str());
        return 0;
    }
    if (!s_cbs.engr_gw_get_schema) {
        PR_ERR("engr_gw_get_schema is null");
        c->stop = 1;
        return 0;
    }
    c->worked = 1;
    cJSON *ans = nullptr;
    int r = s_cbs.engr_gw_get_schema(rec->pk, &ans);
    int err = 0;
    const cJSON *sid = ans ? cJSON_GetObjectItem(ans, "schemaId") : nullptr;
    const cJSON *sch = ans ? cJSON_GetObjectItem(ans, "schema") : nullptr;
    if (r != 0 || !ans) {
        hb_stage(id.c_str(), SUBDEV_BIND_STAGE_FAILED);
        PR_ERR("dev bind err:%d", r);
        tries[0]++;
        err = r ? r : -1;
    } else if (!cJSON_IsString(sid) || !cJSON_IsString(sch)) {
        PR_ERR("data null");
        hb_stage(id.c_str(), SUBDEV_BIND_STAGE_FAILED);
        tries[0] = ENGR_TRY_MAX;
        err = -2;
    } else {
        const subdev_hb_ops *hb = subdev_base_get_hb_ops();
        if (hb && hb->online_set)
            hb->online_set(id.c_str(), 1);
        hb_stage(id.c_str(), SUBDEV_BIND_STAGE_BOUND);
        take(rec->s_id, ans, "schemaId");
        const cJSON *ab = cJSON_GetObjectItem(ans, "ability");
        if (cJSON_IsNumber(ab))
            rec->abi = (int32_t)ab->valuedouble;
        const cJSON *vid = cJSON_GetObjectItem(ans, "devId");
        if (cJSON_IsString(vid))
            PR_NOTICE("virt_id:%s", vid->valuestring);
        else
            PR_NOTICE("devId not exist.");
        err = gw_bind_device_with_schema(n, sch->valuestring);
        if (err != 0) {
            tries[0] = ENGR_TRY_MAX;
        } else {
            if (cJSON_IsTrue(cJSON_GetObjectItem(ans, "resetFactory"))) {
                PR_NOTICE("cloud_reset:%d sub-devID:%s", 1, id.c_str());
                GW_ENTITY_CBS_S *cb = kora_iot_get_gw_cbs();
                if (cb->dev_reset_cb)
                    cb->dev_reset_cb(id.c_str(), 1);
            }
            tries[1] = 1; // bound locally: the cloud bind follows when the mode ends
            // On the disk before the installer hears of the bind.
            if (subdev_sto_sync() != 0)
                PR_ERR("bound %s not synced", id.c_str());
            subdev_dev_if *pr = &n->rec;
            int pe = qx_publish_event(SUBDEV_EVT_ENGR_BIND, pr);
            if (pe != 0)
                PR_ERR("lan_dev_bind_report error:%d", pe);
            tell(id.c_str(), rec->v_id, pe);
        }
    }
    cJSON_Delete(ans);
    if (err != 0 && tries[0] > 2)
        tell(id.c_str(), rec->v_id, err);
    return 0;
}

void engr_bind_pass(GW_TM_MSG_S *tm)
{
    s_tm = tm;
    engr_subdev_bind_pass_run();
}

void engr_ver_pass(GW_TM_MSG_S *tm)
{
    (void)tm; // versions are not uploaded in engineering mode
}

int engr_dev_unbind_sync(const char *id)
{
    PR_NOTICE("__engr_dev_unbind_sync sub device:%s", id);
    const char *p = id;
    qx_publish_event(SUBDEV_EVT_ENGR_UNBIND, &p);
    int r = gw_subdev_unbind(id);
    if (r != 0)
        PR_ERR("gw_subdev_unbind err:%d", r);
    return r;
}

} // namespace

int engr_subdev_bind_pass_run(void)
{
    if (get_gw_active_stat() != 2) {
        if (s_thr && s_tm)
            gw_thread_pool_start_tm_msg(s_thr, s_tm, 1000, 0);
        return -1;
    }
    pass_ctx c = {0, 0};
    subdev_core_traverse_unbind(bind_one, &c);
    if (c.stop)
        return -1;
    if (c.worked && s_thr && s_tm)
        gw_thread_pool_start_tm_msg(s_thr, s_tm, 1000, 0);
    return c.worked;
}

int engineer_subdev_cbs_init(const engr_subdev_cbs *cbs)
{
    if (!cbs || !cbs->engr_gw_get_schema || !cbs->upgrade_download || !cbs->ver_report)
        return -2;
    s_cbs = *cbs;
    s_thr = subdev_base_get_thread();
    int r = subdev_bind_reg_engr_cb(engr_bind_pass, engr_dev_unbind_sync, engr_ver_pass);
    if (r != 0) {
        PR_ERR("subdev_bind_reg_engr_cb err:%d", r);
        return r;
    }
    subdev_ext_func f = {data_create, data_free};
    r = subdev_core_reg_extend_data_func(SUBDEV_EXT_ENGR, &f);
    if (r != 0)
        PR_ERR("subdev_core_reg_extend_data_func err:%d", r);
    return r;
}

const engr_subdev_cbs *engr_subdev_cbs_get(void) { return &s_cbs; }

namespace {

struct exit_ctx {
    std::vector<subdev_dev_if> recs;
};

int collect_local(subdev_node *n, void *arg)
{
    const uint8_t *d = (const uint8_t *)n->ext[SUBDEV_EXT_ENGR];
    if (n->state == SUBDEV_NODE_BOUND && d && d[1])
        ((exit_ctx *)arg)->recs.push_back(n->rec);
    return 0;
}

} // namespace

int engineer_subdev_exit(void)
{
    exit_ctx c;
    subdev_core_traverse_node(collect_local, &c);
    subdev_bind_clear_engr_cb();
    int moved = 0;
    for (subdev_dev_if &r : c.recs) {
        // The record is kept as it was bound (id, product key, versions) and registered anew.
        r.bind = 0;
        r.s_id[0] = 0;
        subdev_core_del_node(r.id);
        subdev_node *n = nullptr;
        if (subdev_core_create_node(&r, &n) == 0)
            moved++;
        else
            PR_ERR("subdev_core_create_node %s", r.id);
    }
    return moved;
}

int engr_gw_cntl_init_local(void *unused)
{
    (void)unused;
    GW_WORK_STAT_MAG_S wsm = *kora_iot_get_gw_wsm();
    setting(wsm.token, ENGR_CFG_TOKEN, "ENGR0001");
    setting(wsm.region, ENGR_CFG_REGION, "EU");
    setting(wsm.reg_key, ENGR_CFG_REG_KEY, "eng0");
    set_gw_wsm(&wsm);
    set_gw_dev_id(kora_iot_get_gw_base()->uuid);
    GW_DESC_IF_S di = *kora_iot_get_gw_if();
    PR_NOTICE("dev_id:%s", di.id);
    PR_NOTICE("gw abi is %d", di.abi);
    PR_NOTICE("gw product key is %s", di.pid);
    if (!s_cbs.engr_gw_get_schema) {
        PR_ERR("engr_gw_get_schema is null");
        return -1;
    }
    cJSON *ans = nullptr;
    int r = s_cbs.engr_gw_get_schema(di.pid, &ans);
    if (r != 0) {
        PR_ERR("engr_gw_get_schema error:%d", r);
        cJSON_Delete(ans);
        return r;
    }
    const cJSON *sid = ans ? cJSON_GetObjectItem(ans, "schemaId") : nullptr;
    const cJSON *sch = ans ? cJSON_GetObjectItem(ans, "schema") : nullptr;
    if (!cJSON_IsString(sid) || !cJSON_IsString(sch)) {
        PR_ERR("get schemaId or schema error");
        cJSON_Delete(ans);
        return -1;
    }
    take(di.s_id, ans, "schemaId");
    set_gw_desc_if(&di);
    r = wd_gw_schema_write(di.s_id, sch->valuestring);
    if (r != 0) {
        PR_ERR("wd_gw_schema_write error:%d", r);
        cJSON_Delete(ans);
        return r;
    }
    PR_NOTICE("==============gw_create_dev_cntl==============");
    DEV_CNTL_N_S *cntl = nullptr;
    r = gw_create_dev_cntl(di.id, sch->valuestring, &cntl);
    cJSON_Delete(ans);
    if (r != 0) {
        PR_ERR("gw_create_dev_cntl error:%d", r);
        return 0;
    }
    DEV_CNTL_N_S *old = get_gw_cntl()->gw_dev_cntl;
    if (old)
        gw_free_dev_cntl(old);
    set_gw_dev_cntl(cntl);
    r = wd_gw_desc_if_write(kora_iot_get_gw_if());
    if (r != 0) {
        PR_ERR("wd_gw_desc_if_write error:%d", r);
        return r;
    }
    GW_ACTV_IF_S ai = *kora_iot_get_gw_actv();
    setting(ai.key, ENGR_CFG_SECRET_KEY, "5d2f6b1c9e03a7d4");
    setting(ai.lckey, ENGR_CFG_LOCAL_KEY, "b41f09ca6d2e85f1");
    setting(ai.h_url, ENGR_CFG_H_URL, "http://engr.config.local/gw.json");
    setting(ai.mq_url, ENGR_CFG_MQ_URL, "engr.mq.local");
    snprintf(ai.time_z, sizeof ai.time_z, "%s", "+08:00");
    snprintf(ai.s_time_z, sizeof ai.s_time_z, "%s", "[]");
    set_gw_actv_if(&ai);
    r = wd_gw_actv_if_write(&ai);
    if (r != 0)
        PR_ERR("wd_gw_actv_if_write error:%d", r);
    return r;
}

// Schema upgrade service: a report loop (first cycle only) and a check loop over two callback
// slots, both delayed work items on "wq_system".
#include "kora_svc_schema_upgrade.h"

#include <atomic>
#include <string.h>
#include <strings.h>

#include "base_event.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"
#include "ws_db_gw.h"

namespace {

SCHEMA_REPORT_CB s_report[SCHEMA_SLOT_NUM];
SCHEMA_CHECK_CB s_check[SCHEMA_SLOT_NUM];
int s_report_idx;
int s_check_idx;
int s_updated;
std::atomic<bool> s_restart{false};
std::atomic<DELAYED_WORK_HANDLE> s_report_work{nullptr};
std::atomic<DELAYED_WORK_HANDLE> s_check_work{nullptr};
std::atomic<bool> s_report_done{false};

uint32_t short_delay_ms(void)
{
    return (uni_random_range(5) + 5) * 1000u;
}

bool can_run(void)
{
    return get_gw_nw_status() == GW_NW_STAT_CLOUD && get_gw_ext_stat() == GW_EXT_STAT_NORMAL;
}

// The report loop's item is deleted outside its own run: a work item does not free itself while
// its callback runs.
void report_item_drop(void *)
{
    DELAYED_WORK_HANDLE w = s_report_work.exchange(nullptr);
    if (w)
        pal_workq_cancel_delayed(w);
}

void report_loop(void *)
{
    if (s_report_idx < SCHEMA_SLOT_NUM && s_report[s_report_idx]) {
        if (can_run()) {
            int r = s_report[s_report_idx]();
            if (r == 1)
                s_report_idx++;
            else if (r != 0)
                s_report_idx = SCHEMA_SLOT_NUM;
        }
        pal_workq_start_delayed(s_report_work.load(), short_delay_ms(), 0);
        return;
    }
    s_report_idx = 0;
    s_report_done = true;
    pal_workq_schedule(WORKQ_SYSTEM, report_item_drop, nullptr);
    pal_workq_start_delayed(s_check_work.load(), short_delay_ms(), 0);
}

void check_loop(void *)
{
    if (s_restart.exchange(false)) {
        s_check_idx = 0;
        PR_NOTICE("restart schema get loop now.");
    }
    uint32_t delay_ms;
    if (s_check_idx < SCHEMA_SLOT_NUM && s_check[s_check_idx]) {
        delay_ms = short_delay_ms();
        if (can_run()) {
            int updated = 0;
            int r = s_check[s_check_idx](&updated);
            if (r == 1)
                s_check_idx++;
            else if (r != 0)
                s_check_idx = SCHEMA_SLOT_NUM;
            if (updated)
                s_updated = 1;
        }
    } else {
        s_check_idx = 0;
        uint32_t delay_s = uni_random_range(43200) + 43200;
        PR_NOTICE("next schema get slot %d.", (int)delay_s);
        delay_ms = delay_s * 1000u;
        if (s_updated) {
            s_updated = 0;
            qx_publish_event(EVENT_SCHEMA_UPDATE, nullptr);
        }
    }
    pal_workq_start_delayed(s_check_work.load(), delay_ms, 0);
}

int post_obj(const char *api, const char *ver, cJSON *obj, cJSON **result, const char *log)
{
    char *body = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    cJSON_Delete(obj);
    if (!body) {
        PR_ERR("json err");
        return -3;
    }
    PR_DEBUG(log, body);
    int ret = gw_cloud_gw_post(api, ver, body, result);
    cJSON_free(body);
    return ret;
}

// The stored version record {"version","update"}; null when none or it does not parse.
cJSON *read_ver(const char *s_id)
{
    char *text = nullptr;
    if (wd_gw_schema_read_ver(s_id, &text) != 0 || !text)
        return nullptr;
    cJSON *j = cJSON_Parse(text);
    if (!j)
        PR_ERR("json err:%s, %s", s_id, text);
    pal_free(text);
    return j;
}

int write_ver(const char *s_id, const char *ver, bool update)
{
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "version", ver) || !cJSON_AddBoolToObject(o, "update", update)) {
        cJSON_Delete(o);
        PR_ERR("json err");
        return -3;
    }
    char *t = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!t) {
        PR_ERR("json err");
        return -3;
    }
    int ret = wd_gw_schema_write_ver(s_id, t);
    cJSON_free(t);
    return ret;
}

} // namespace

int kora_svc_schema_init(void)
{
    memset(s_report, 0, sizeof s_report);
    memset(s_check, 0, sizeof s_check);
    s_report_idx = s_check_idx = s_updated = 0;
    s_report_done = false;
    DELAYED_WORK_HANDLE w = nullptr;
    if (!s_report_work.load() && pal_workq_init_delayed(WORKQ_SYSTEM, report_loop, nullptr, &w) == 0)
        s_report_work = w;
    w = nullptr;
    if (!s_check_work.load() && pal_workq_init_delayed(WORKQ_SYSTEM, check_loop, nullptr, &w) == 0)
        s_check_work = w;
    qx_schema_upgrade_register(kora_svc_schema_ver_report, kora_svc_schema_check);
    return 0;
}

int kora_svc_schema_get_start(void)
{
    DELAYED_WORK_HANDLE w = s_report_work.load();
    if (!w)
        return -1;
    return pal_workq_start_delayed(w, uni_random_range(5) * 1000u + 5000u, 0);
}

int qx_schema_upgrade_register(SCHEMA_REPORT_CB report, SCHEMA_CHECK_CB check)
{
    for (int i = 0; i < SCHEMA_SLOT_NUM; i++) {
        if (!s_report[i]) {
            s_report[i] = report;
            s_check[i] = check;
            return 0;
        }
    }
    return -1;
}

int kora_svc_schema_ug_cmd(const char *dev_id)
{
    PR_NOTICE("Rev Schema Upgrade Cmd");
    if (dev_id && *dev_id) {
        qx_publish_event(EVENT_SCHEMA_UG_CID, (void *)dev_id);
        return 0;
    }
    DELAYED_WORK_HANDLE w = s_check_work.load();
    if (!w || !s_report_done.load()) {
        PR_NOTICE("Can't start schema get timer");
        return 0;
    }
    s_restart = true;
    pal_workq_start_delayed(w, 5000, 0);
    return 0;
}

int kora_svc_schema_newest_get(const char *schema_id, const char *ver, const char *node_id, cJSON **result)
{
    if (!schema_id)
        return -2;
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddStringToObject(o, "schemaId", schema_id);
        cJSON_AddStringToObject(o, "version", ver ? ver : "");
        if (node_id)
            cJSON_AddStringToObject(o, "nodeId", node_id);
    }
    cJSON *res = nullptr;
    int ret = post_obj("kora.device.schema.newest.get", "1.1", o, &res, "schema get:%s");
    if (ret == 0 && res) {
        char *t = cJSON_PrintUnformatted(res);
        PR_DEBUG("schema get result:%s", t ? t : "");
        cJSON_free(t);
    }
    if (result)
        *result = res;
    else
        cJSON_Delete(res);
    return ret;
}

int kora_svc_schema_version_update(const char *schema_id, const char *ver, cJSON *node_ids, const char *result,
                                   const char *reason)
{
    if (!schema_id || !ver)
        return -2;
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddStringToObject(o, "schemaId", schema_id);
        cJSON_AddStringToObject(o, "version", ver);
        cJSON_AddStringToObject(o, "result", result ? result : "true");
        cJSON_AddStringToObject(o, "reason", reason ? reason : "ok");
        if (node_ids)
            cJSON_AddItemReferenceToObject(o, "nodeIds", node_ids);
    }
    return post_obj("kora.device.schema.version.update", "1.0", o, nullptr, "schema update:%s");
}

int kora_svc_schema_check(int *updated)
{
    if (updated)
        *updated = 0;
    const char *s_id = kora_iot_get_gw_if()->s_id;
    if (!*s_id) {
        PR_DEBUG("schema_id is empty");
        return 1;
    }
    char old[64] = {0};
    cJSON *rec = read_ver(s_id);
    cJSON *v = cJSON_GetObjectItemCaseSensitive(rec, "version");
    if (cJSON_IsString(v))
        snprintf(old, sizeof old, "%s", v->valuestring);
    cJSON_Delete(rec);
    cJSON *res = nullptr;
    int ret = kora_svc_schema_newest_get(s_id, old, nullptr, &res);
    if (ret != 0) {
        PR_ERR("get schema ver fail:%s", s_id);
        cJSON_Delete(res);
        return 0;
    }
    cJSON *sch = cJSON_GetObjectItemCaseSensitive(res, "schema");
    cJSON *nv = cJSON_GetObjectItemCaseSensitive(res, "version");
    int out = 1;
    if (cJSON_IsString(sch) && strlen(sch->valuestring) > 2 && cJSON_IsString(nv) && nv->valuestring[0]) {
        PR_NOTICE("********schema[%s] ver update. new ver[%s]", s_id, nv->valuestring);
        if (!old[0] || strcasecmp(old, nv->valuestring)) {
            if (wd_gw_schema_write(s_id, sch->valuestring) != 0) {
                out = 0;
            } else {
                int w = write_ver(s_id, nv->valuestring, true);
                if (w != 0) {
                    if (w != -3)
                        PR_ERR("write schema fail");
                    out = 0;
                } else if (updated) {
                    *updated = 1;
                }
            }
        } else {
            PR_DEBUG("schema vers same:%s", old);
        }
    } else {
        PR_DEBUG("schema[%s] ver not update", s_id);
    }
    cJSON_Delete(res);
    return out;
}

int kora_svc_schema_ver_report(void)
{
    const char *s_id = kora_iot_get_gw_if()->s_id;
    if (!*s_id) {
        PR_DEBUG("schema_id is empty");
        return 1;
    }
    char *text = nullptr;
    if (wd_gw_schema_read_ver(s_id, &text) != 0 || !text) {
        PR_DEBUG("schema[%s] not updated since activated", s_id);
        return 1;
    }
    PR_DEBUG("schema[%s] ver[%s]", s_id, text);
    cJSON *rec = cJSON_Parse(text);
    pal_free(text);
    if (!rec) {
        PR_ERR("json err");
        return 1;
    }
    cJSON *up = cJSON_GetObjectItemCaseSensitive(rec, "update");
    cJSON *v = cJSON_GetObjectItemCaseSensitive(rec, "version");
    int out = 1;
    if (!cJSON_IsBool(up) || !cJSON_IsString(v)) {
        PR_ERR("para null");
    } else if (cJSON_IsTrue(up)) {
        if (kora_svc_schema_version_update(s_id, v->valuestring, nullptr, nullptr, nullptr) != 0) {
            PR_ERR("update schema ver fail");
            out = 0;
        } else {
            PR_NOTICE("update schema ver sucess");
            write_ver(s_id, v->valuestring, false);
        }
    } else {
        PR_DEBUG("schema has updated yet");
    }
    cJSON_Delete(rec);
    return out;
}

// Sub-device replacement job engine: job messages of protocol 22, the stage in "dev_rpl_stat",
// the 19 events and their steps, the step report with its retry, the job timer, clone stage 2 of
// gateway B, the device events and the gateway's ability report.
#include "dev_replace.h"

#include "base_event.h"
#include "dev_replace_http.h"
#include "dev_replace_tar_adpt.h"
#include "gw_cntl.h"
#include "gw_http_report_meta.h"
#include "gw_rpl_ext_cbs.h"
#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "rpl_jobs.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <new>

struct dev_replace_inf {
    MUTEX_HANDLE mutex;
    GW_THREAD_POOL_TEMP_HDL_S *thrd;
    TIMER_ID report_tm;
    TIMER_ID stage2_tm;
    TIMER_ID timeout_tm;
    TIMER_ID ability_tm;
    std::atomic<uint8_t> state;
    // The report waiting for the cloud.
    int pend_result;
    int pend_job_id;
    std::atomic<int> reboot;
    std::atomic<int> wait_join;
    std::atomic<int> report;
    std::atomic<int> start_flag; // busy: a job message is being handled
    char pend_event[DEV_RPL_EVENT_LEN];
    char dev_id[DEV_RPL_DEV_ID_LEN]; // the new device awaited by a bind or unbind event
    gw_dev_rpl_cbs cbs;
    px_gw_dev_flt_rpl_json *job;
    std::atomic<int> radio;
};

namespace {

std::atomic<int> s_stage{0};
dev_replace_inf *s_ctx = nullptr;
// The jobs on the pool that use the context (a job message, clone stage 2, the job timer's end),
// ended by the deinit before the context goes.
rpl_jobs s_jobs;
px_gw_dev_flt_rpl_json s_job;
cJSON *s_tree = nullptr; // the current job's parsed message, kept until its step ended
uint8_t s_retry_cnt = 0;
uint32_t s_ability_interval_s = 1;
void (*s_exit_fn)(void) = nullptr;

const char *const REQ_TYPES[] = {"zigbee_same_gateway", "zigbee_diff_gateway", "zigbee_diff_gateway_pre",
                                 "mesh_same_gateway", "mesh_diff_gateway"};

#define EV_SAVE_GW_CONFIG "d_zigbee_diff_gateway_save_gw_config"
#define EV_SUB_DEVICE_BIND "d_zigbee_diff_gateway_sub_device_bind"
#define EV_DIFF_SAVE_LOCAL "d_zigbee_diff_gateway_save_local_data"

int event_report(int job_id, const char *event, int result, bool *deferred);

// Every end of the process a job asks for says so in the log ("enter reboot."): a PC run starts
// the master again on it, as the board does.
void end_process(void)
{
    PR_NOTICE("enter reboot.");
    if (s_exit_fn) {
        s_exit_fn();
        return;
    }
    pal_system_sleep(1000);
    // Ended as a reboot ends it: the other threads still run, so no exit handlers or static
    // destructors (which would tear down what they use and may end the process with a failure).
    fflush(nullptr);
    _exit(0);
}

const char *state_name(uint8_t st)
{
    switch (st) {
    case DEV_RPL_STAT_A:
        return "gw is A.";
    case DEV_RPL_STAT_TEMP:
        return "gw is temp status.";
    case DEV_RPL_STAT_B_PRE:
        return "gw is B_PRE.";
    case DEV_RPL_STAT_WAIT_TRANS_B:
        return "gw is wait transfer B.";
    case DEV_RPL_STAT_B:
        return "gw is B.";
    default:
        return "gw is normal.";
    }
}

// "dev_rpl_stat" as its decimal text in 8 bytes.
int stat_write(dev_replace_inf *ctx, uint8_t st)
{
    char buf[8] = {0};
    snprintf(buf, sizeof buf, "%u", (unsigned)st);
    int rt = wd_common_write(DEV_RPL_STAT_KEY, (const uint8_t *)buf, sizeof buf);
    if (rt != 0)
        PR_ERR("wd_common_write %s error:%d", DEV_RPL_STAT_KEY, rt);
    if (ctx)
        ctx->state = st;
    return rt;
}

// A stored item into buf (at most cap bytes; *len the stored length): 0 or the store's code.
int kv_read(const char *key, void *buf, uint32_t cap, uint32_t *len)
{
    uint8_t *data = nullptr;
    uint32_t n = 0;
    int rt = wd_common_read(key, &data, &n);
    if (rt != 0)
        return rt;
    memcpy(buf, data, n < cap ? n : cap);
    wd_common_free(data);
    *len = n;
    return 0;
}

int stat_read(uint8_t *st)
{
    char buf[9] = {0};
    uint32_t n = 0;
    int rt = kv_read(DEV_RPL_STAT_KEY, buf, 8, &n);
    if (rt == 0)
        *st = (uint8_t)atoi(buf);
    return rt;
}

int jobid_write(int id) { return wd_common_write(DEV_RPL_JOBID_KEY, (const uint8_t *)&id, sizeof id); }

int jobid_read(int *id)
{
    uint32_t n = 0;
    int rt = kv_read(DEV_RPL_JOBID_KEY, id, sizeof(int), &n);
    return rt != 0 ? rt : n == sizeof(int) ? 0 : -1;
}

void flags_set(dev_replace_inf *ctx, int report, int reboot)
{
    ctx->report = report;
    ctx->reboot = reboot;
}

void timer_once(TIMER_ID tm, uint32_t ms)
{
    int rt = sys_start_timer(tm, ms, TIMER_ONCE);
    if (rt != 0)
        PR_ERR("sys_start_timer error:%d", rt);
}

void timeout_restart(dev_replace_inf *ctx)
{
    if (pal_sw_timer_is_running(ctx->timeout_tm))
        pal_sw_timer_stop(ctx->timeout_tm);
    timer_once(ctx->timeout_tm, DEV_RPL_JOB_TIMEOUT_MS);
}

// ---- steps -------------------------------------------------------------------------------------

int local_info_call(dev_replace_inf *ctx, int bind)
{
    px_gw_dev_flt_rpl_json *j = ctx->job;
    if (!j) {
        PR_ERR("%s null", "px_gw_dev_flt_rpl_json");
        return -2;
    }
    if (!j->newSubDevMac) {
        PR_ERR("%s null", "px_gw_dev_flt_rpl_json->newSubDevMac");
        return -2;
    }
    return ctx->cbs.gw_dev_rpl_local_info_handle_cb(j->newSubDevMac, j->message, bind, ctx->radio);
}

int step_save_local_data(dev_replace_inf *ctx)
{
    if (ctx->radio == DEV_RPL_RADIO_ZIGBEE) {
        stat_write(ctx, DEV_RPL_STAT_A);
        int rt = dev_rpl_info_push(ctx, DEV_RPL_PUSH_GW);
        if (rt != 0) {
            PR_ERR("gw info backup fail.");
            flags_set(ctx, 1, 0);
            return rt;
        }
    } else {
        stat_write(ctx, DEV_RPL_STAT_MESH_A);
    }
    int rt = local_info_call(ctx, 0);
    if (rt != 0)
        PR_ERR("save local info_save fail.");
    flags_set(ctx, 1, 0);
    return rt;
}

int step_ack(dev_replace_inf *ctx)
{
    flags_set(ctx, 1, 0);
    return 0;
}

int step_same_success(dev_replace_inf *ctx)
{
    int rt = dev_replace_final_handle(1, ctx, nullptr);
    if (rt != 0) {
        PR_ERR("devices replace success handle fail.");
        flags_set(ctx, 1, 1);
    } else {
        pal_sw_timer_stop(ctx->timeout_tm);
        flags_set(ctx, 0, 1);
    }
    stat_write(ctx, DEV_RPL_STAT_NORMAL);
    return rt;
}

int step_same_fail(dev_replace_inf *ctx)
{
    int reboot = 0;
    int rt = dev_replace_final_handle(0, ctx, &reboot);
    if (rt != 0) {
        PR_ERR("devices replace fail handle fail.");
        ctx->report = 1;
    } else {
        pal_sw_timer_stop(ctx->timeout_tm);
        ctx->report = 0;
    }
    ctx->reboot = reboot;
    stat_write(ctx, DEV_RPL_STAT_NORMAL);
    return rt;
}

int step_save_gw_config(dev_replace_inf *ctx)
{
    stat_write(ctx, DEV_RPL_STAT_TEMP);
    int rt = dev_rpl_info_push(ctx, DEV_RPL_PUSH_GW);
    if (rt != 0) {
        PR_ERR("gw info backup fail.");
    } else {
        rt = dev_rpl_info_pull(ctx, DEV_RPL_PULL_GW_A);
        if (rt != 0)
            PR_ERR("gw info pull fail.");
    }
    if (rt == 0) {
        stat_write(ctx, DEV_RPL_STAT_B_PRE);
        flags_set(ctx, 0, 1);
    } else {
        flags_set(ctx, 1, 0);
    }
    return rt;
}

int step_report_sub_device(dev_replace_inf *ctx)
{
    if (ctx->state != DEV_RPL_STAT_WAIT_TRANS_B)
        return 8;
    stat_write(ctx, DEV_RPL_STAT_B);
    ctx->wait_join = 0;
    int rt = dev_rpl_info_push(ctx, DEV_RPL_PUSH_DEV);
    if (rt != 0)
        PR_ERR("subdev info report fail.");
    flags_set(ctx, 1, 0);
    return rt;
}

int step_release_device(dev_replace_inf *ctx)
{
    bool mesh = ctx->radio == DEV_RPL_RADIO_MESH;
    if (mesh) {
        stat_write(ctx, DEV_RPL_STAT_MESH_B);
        flags_set(ctx, 1, 0);
    }
    int rt = local_info_call(ctx, 0);
    if (rt != 0) {
        PR_ERR("save local info_save fail.");
        flags_set(ctx, 1, 0);
        return rt;
    }
    if (mesh)
        return 0;
    if (ctx->state == DEV_RPL_STAT_B) {
        memset(ctx->dev_id, 0, sizeof ctx->dev_id);
        strncpy(ctx->dev_id, ctx->job->newSubDevMac, sizeof(ctx->dev_id) - 1);
        PR_NOTICE("delete dev: %s", ctx->dev_id);
        rt = gw_rpl_ext_subdev_unbind(ctx->dev_id);
        if (rt != 0)
            PR_ERR("dev del err: %d.\n", rt);
    } else {
        PR_ERR("gw stat is not B.");
        rt = -2;
    }
    flags_set(ctx, rt != 0 ? 1 : 0, 0);
    return rt;
}

int step_sub_device_bind(dev_replace_inf *ctx)
{
    bool zigbee = ctx->radio == DEV_RPL_RADIO_ZIGBEE;
    stat_write(ctx, zigbee ? DEV_RPL_STAT_A : DEV_RPL_STAT_MESH_A);
    if (!ctx->job || !ctx->job->newSubDevMac) {
        PR_ERR("%s null", "px_gw_dev_flt_rpl_json->newSubDevMac");
        flags_set(ctx, 1, 0);
        return -2;
    }
    // Recorded before the bind: the bind's "dev.bind" event may come before the step returns.
    memset(ctx->dev_id, 0, sizeof ctx->dev_id);
    strncpy(ctx->dev_id, ctx->job->newSubDevMac, sizeof(ctx->dev_id) - 1);
    int rt = 0;
    if (zigbee) {
        rt = dev_rpl_info_push(ctx, DEV_RPL_PUSH_GW);
        if (rt != 0) {
            PR_ERR("gw info backup fail.");
            memset(ctx->dev_id, 0, sizeof ctx->dev_id);
            flags_set(ctx, 1, 0);
            return rt;
        }
        rt = dev_rpl_info_pull(ctx, DEV_RPL_PULL_DEV);
        if (rt != 0)
            PR_ERR("new devices info pull fail.");
    }
    if (rt == 0) {
        rt = local_info_call(ctx, 1);
        if (rt != 0)
            PR_ERR("save local info fail.");
    }
    if (rt != 0) {
        memset(ctx->dev_id, 0, sizeof ctx->dev_id);
        flags_set(ctx, 1, 0);
        return rt;
    }
    PR_NOTICE("record nodeid:%s.", ctx->dev_id);
    flags_set(ctx, 0, 0);
    return 0;
}

int step_diff_success(dev_replace_inf *ctx)
{
    int reboot = 0;
    uint8_t st = ctx->state;
    int rt = dev_replace_final_handle(1, ctx, &reboot);
    if (rt != 0) {
        PR_ERR("devices replace final handle fail.");
    } else {
        if (st == DEV_RPL_STAT_A || st == DEV_RPL_STAT_MESH_A)
            reboot = 1;
        stat_write(ctx, DEV_RPL_STAT_NORMAL);
    }
    flags_set(ctx, rt != 0 ? 1 : 0, reboot);
    return rt;
}

int step_diff_fail(dev_replace_inf *ctx)
{
    int reboot = 0;
    int rt = dev_replace_final_handle(0, ctx, &reboot);
    if (rt != 0)
        PR_ERR("devices replace final handle fail.");
    else
        stat_write(ctx, DEV_RPL_STAT_NORMAL);
    flags_set(ctx, rt != 0 ? 1 : 0, reboot);
    return rt;
}

struct event_row {
    const char *event;
    int radio;
    int (*step)(dev_replace_inf *ctx);
};

const event_row EVENTS[] = {
    {"d_zigbee_same_gateway_save_local_data", 1, step_save_local_data},
    {"d_zigbee_same_gateway_save_plumera_data", 1, step_ack},
    {"d_zigbee_same_gateway_transfer_success", 1, step_same_success},
    {"d_zigbee_same_gateway_transfer_fail", 1, step_same_fail},
    {EV_SAVE_GW_CONFIG, 1, step_save_gw_config},
    {"d_zigbee_diff_gateway_report_sub_device_config", 1, step_report_sub_device},
    {EV_DIFF_SAVE_LOCAL, 1, step_release_device},
    {EV_SUB_DEVICE_BIND, 1, step_sub_device_bind},
    {"d_zigbee_diff_gateway_save_plumera_data", 1, step_ack},
    {"d_zigbee_diff_gateway_transfer_success", 1, step_diff_success},
    {"d_zigbee_diff_gateway_transfer_fail", 1, step_diff_fail},
    {"d_mesh_same_gateway_save_local_data", 0, step_save_local_data},
    {"d_mesh_same_gateway_save_plumera_data", 0, step_ack},
    {"d_mesh_same_gateway_transfer_success", 0, step_same_success},
    {"d_mesh_same_gateway_transfer_fail", 0, step_same_fail},
    {"d_mesh_diff_gateway_save_local_data", 0, step_release_device},
    {"d_mesh_diff_gateway_plumera_data_update_success", 0, step_ack},
    {"d_mesh_diff_gateway_transfer_success", 0, step_diff_success},
    {"d_mesh_diff_gateway_transfer_fail", 0, step_diff_fail},
};

// ---- job messages ------------------------------------------------------------------------------

const char *text_of(cJSON *o, const char *name)
{
    cJSON *x = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(x) ? x->valuestring : nullptr;
}

int json_load(cJSON *root, px_gw_dev_flt_rpl_json *j)
{
    memset(j, 0, sizeof *j);
    cJSON *ev = cJSON_GetObjectItem(root, "event");
    cJSON *rq = cJSON_GetObjectItem(root, "reqType");
    cJSON *id = cJSON_GetObjectItem(root, "jobId");
    if (cJSON_IsString(ev))
        j->event = ev->valuestring;
    if (cJSON_IsString(rq))
        j->reqType = rq->valuestring;
    if (cJSON_IsNumber(id))
        j->jobId = id->valueint;
    if (!cJSON_IsString(ev) || !cJSON_IsString(rq) || !cJSON_IsNumber(id))
        return -8;
    j->faultSubDevMac = text_of(root, "faultSubDevMac");
    j->newSubDevMac = text_of(root, "newSubDevMac");
    j->faultSubDevDevId = text_of(root, "faultSubDevDevId");
    j->newSubDevDevId = text_of(root, "newSubDevDevId");
    j->existFaultSubDevGwId = text_of(root, "existFaultSubDevGwId");
    j->gwId = text_of(root, "gwId");
    cJSON *msg = cJSON_GetObjectItem(root, "message");
    j->message = cJSON_IsObject(msg) ? msg : nullptr;
    return 0;
}

void job_run(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    dev_replace_inf *ctx = (dev_replace_inf *)arg;
    pal_mutex_lock(ctx->mutex);
    flags_set(ctx, 1, 0);
    px_gw_dev_flt_rpl_json *j = ctx->job;
    int result = 0;
    bool run = true;
    if (ctx->state != DEV_RPL_STAT_NORMAL) {
        int cur = 0;
        if (jobid_read(&cur) != 0) {
            PR_ERR("jobid get error.");
            result = 1;
            run = false;
        } else {
            PR_NOTICE("cur_jobid:%d.", cur);
            if (j->jobId > cur) {
                PR_NOTICE("new jobid start.");
                jobid_write(j->jobId);
                if (dev_replace_final_handle(0, ctx, nullptr) != 0) {
                    PR_ERR("devices replace failed handle fail.");
                    result = 1;
                    run = false;
                } else {
                    stat_write(ctx, DEV_RPL_STAT_NORMAL);
                }
            } else if (j->jobId < cur) {
                PR_ERR("a task with a larger number exists.");
                result = 2;
                run = false;
            }
        }
    } else {
        jobid_write(j->jobId);
    }
    if (run) {
        const event_row *row = nullptr;
        for (const event_row &r : EVENTS) {
            if (strcmp(r.event, j->event) == 0) {
                row = &r;
                break;
            }
        }
        if (row) {
            ctx->radio = row->radio;
            result = row->step(ctx);
        } else {
            PR_ERR("event value get fail.");
            result = 3;
        }
    }
    ctx->start_flag = 0;
    bool deferred = false;
    if (ctx->report)
        result = event_report(j->jobId, j->event, result, &deferred);
    // A report waiting for the cloud ends the process from its retry, once sent or given up.
    bool end = result == 0 && ctx->reboot && !deferred;
    ctx->job = nullptr;
    cJSON_Delete(s_tree);
    s_tree = nullptr;
    pal_mutex_unlock(ctx->mutex);
    if (end)
        end_process();
}

// ---- timers ------------------------------------------------------------------------------------

void report_retry_cb(TIMER_ID, void *arg)
{
    dev_replace_inf *ctx = (dev_replace_inf *)arg;
    if (get_gw_nw_status() != 2) {
        PR_WARN("network is invaild.try again.");
        if (++s_retry_cnt >= DEV_RPL_REPORT_RETRIES) {
            s_retry_cnt = 0;
            PR_ERR("report of job %d given up", ctx->pend_job_id);
            if (ctx->reboot)
                end_process();
            return;
        }
        timer_once(ctx->report_tm, DEV_RPL_REPORT_RETRY_MS);
        return;
    }
    pal_mutex_lock(ctx->mutex);
    int rt = dev_replace_event_report(ctx->pend_job_id, ctx->pend_event, ctx->pend_result);
    bool end = false;
    if (rt == 0) {
        s_retry_cnt = 0;
        end = ctx->reboot != 0;
    }
    pal_mutex_unlock(ctx->mutex);
    if (end)
        end_process();
}

void clone_stage2(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    dev_replace_inf *ctx = (dev_replace_inf *)arg;
    PR_NOTICE("start clone stage 2.");
    int err = 0;
    if (ctx->cbs.gw_dev_rpl_restore_stage2_cb && ctx->cbs.gw_dev_rpl_restore_stage2_cb() != 0) {
        PR_ERR("clone stage 2 error.");
        err = 1;
    }
    int id = 0;
    jobid_read(&id);
    bool deferred = false;
    int rt = event_report(id, EV_SAVE_GW_CONFIG, err, &deferred);
    if (rt != 0 || err)
        return;
    stat_write(ctx, DEV_RPL_STAT_WAIT_TRANS_B);
    if (deferred)
        ctx->reboot = 1; // the retry ends the process once the report went or was given up
    else
        end_process();
}

void stage2_timer_cb(TIMER_ID, void *arg)
{
    dev_replace_inf *ctx = (dev_replace_inf *)arg;
    if (get_gw_nw_status() == 2) {
        int rt = rpl_jobs_add(&s_jobs, ctx->thrd, clone_stage2, ctx, 0, nullptr);
        if (rt == 0)
            return;
        PR_ERR("gw_thread_pool_temp_run error:%d", rt);
    } else {
        PR_DEBUG("get gw nw status.");
    }
    timer_once(ctx->stage2_tm, DEV_RPL_STAGE2_RETRY_MS);
}

void timeout_proc(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    dev_replace_inf *ctx = (dev_replace_inf *)arg;
    PR_WARN("device replace timeout.");
    int reboot = 0;
    if (dev_replace_final_handle(0, ctx, &reboot) != 0) {
        PR_ERR("devices replace final handle fail.");
        return;
    }
    stat_write(ctx, DEV_RPL_STAT_NORMAL);
    if (reboot)
        end_process();
}

void timeout_timer_cb(TIMER_ID, void *arg)
{
    dev_replace_inf *ctx = (dev_replace_inf *)arg;
    if (ctx->wait_join) {
        PR_NOTICE("gw B wait device join.");
        return;
    }
    int rt = rpl_jobs_add(&s_jobs, ctx->thrd, timeout_proc, ctx, 0, nullptr);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_temp_run error:%d", rt);
        timer_once(ctx->timeout_tm, DEV_RPL_STAGE2_RETRY_MS);
    }
}

// ---- device events -----------------------------------------------------------------------------

// The device id of a registry event: its data is the address of a pointer to the device record
// ("dev.bind") or to the id text ("dev.unbind"), both of which begin with the id text.
const char *event_dev_id(void *data) { return data ? *(const char *const *)data : nullptr; }

int dev_bind_cb(void *data)
{
    dev_replace_inf *ctx = s_ctx;
    if (!ctx) {
        PR_ERR("%s null", "s_dev_replace_inf");
        return -2;
    }
    const char *id = event_dev_id(data);
    if (ctx->state != DEV_RPL_STAT_A || !id || strncmp(ctx->dev_id, id, DEV_RPL_DEV_ID_LEN - 1) != 0)
        return 0;
    int job = 0;
    jobid_read(&job);
    return dev_replace_event_report(job, EV_SUB_DEVICE_BIND, 0);
}

int dev_unbind_cb(void *data)
{
    dev_replace_inf *ctx = s_ctx;
    if (!ctx) {
        PR_ERR("%s null", "s_dev_replace_inf");
        return -2;
    }
    if (ctx->state != DEV_RPL_STAT_B) {
        PR_DEBUG("gw stat is invaild.");
        return 0;
    }
    const char *id = event_dev_id(data);
    if (!id || strncmp(ctx->dev_id, id, DEV_RPL_DEV_ID_LEN - 1) != 0) {
        PR_NOTICE("compare no correct.");
        PR_DEBUG("dev_mac:%s.", ctx->dev_id);
        PR_DEBUG("dev_id:%s.", id ? id : "");
        return 0;
    }
    int job = 0;
    jobid_read(&job);
    return dev_replace_event_report(job, EV_DIFF_SAVE_LOCAL, 0);
}

int gw_reset_cb(void *)
{
    uint8_t st = 0;
    if (!s_ctx || stat_read(&st) != 0 || st == DEV_RPL_STAT_NORMAL)
        return 0;
    s_ctx->state = st;
    if (dev_replace_final_handle(0, s_ctx, nullptr) != 0)
        PR_ERR("devices replace failed handle fail.");
    stat_write(s_ctx, DEV_RPL_STAT_NORMAL);
    return 0;
}

// The topology update's data: two text pointers, the second the extension JSON text.
int topo_update_cb(void *data)
{
    if (!s_ctx || !data)
        return 0;
    const char *ext = ((const char *const *)data)[1];
    if (!ext)
        return 0;
    PR_DEBUG("extern buf:%s.", ext);
    cJSON *root = cJSON_Parse(ext);
    if (!root) {
        PR_ERR("json is null.");
        return 0;
    }
    cJSON *id = cJSON_GetObjectItem(root, "jobId");
    cJSON *tp = cJSON_GetObjectItem(root, "type");
    if (cJSON_IsNumber(id) && cJSON_IsString(tp) && strcmp(tp->valuestring, "meshSubDevTransfer") == 0) {
        stat_write(s_ctx, DEV_RPL_STAT_MESH_A);
        jobid_write(id->valueint);
    }
    cJSON_Delete(root);
    return 0;
}

void free_ctx(dev_replace_inf *ctx)
{
    for (TIMER_ID t : {ctx->report_tm, ctx->timeout_tm, ctx->stage2_tm, ctx->ability_tm}) {
        if (t)
            pal_sw_timer_delete(t);
    }
    if (ctx->mutex)
        pal_mutex_release(ctx->mutex);
    delete ctx;
}

} // namespace

void dev_replace_stage_set(int stage) { s_stage = stage; }

int dev_replace_stage_check(void)
{
    int st = s_stage.load();
    if (st >= 3 && st <= 5)
        return 0;
    return dev_replace_zigbee_net_allow();
}

void dev_replace_exit_fn_set(void (*fn)(void)) { s_exit_fn = fn; }

int dev_replace_init(const gw_dev_rpl_cbs *cbs)
{
    struct {
        const void *p;
        const char *name;
    } required[] = {
        {cbs, "gw_dev_rpl_cbs"},
        {cbs ? (const void *)cbs->gw_dev_rpl_back_cb : nullptr, "gw_dev_rpl_cbs->gw_dev_rpl_back_cb"},
        {cbs ? (const void *)cbs->gw_dev_rpl_local_info_handle_cb : nullptr,
         "gw_dev_rpl_cbs->gw_dev_rpl_local_info_handle_cb"},
        {cbs ? (const void *)cbs->gw_dev_rpl_pull_start_cb : nullptr, "gw_dev_rpl_cbs->gw_dev_rpl_pull_start_cb"},
        {cbs ? (const void *)cbs->gw_dev_rpl_subdev_info_report_pre_cb : nullptr,
         "gw_dev_rpl_cbs->gw_dev_rpl_subdev_info_report_pre_cb"},
        {cbs ? (const void *)cbs->gw_dev_rpl_subdev_info_report_done_cb : nullptr,
         "gw_dev_rpl_cbs->gw_dev_rpl_subdev_info_report_done_cb"},
        {cbs ? (const void *)cbs->gw_dev_rpl_pull_dev_start_cb : nullptr,
         "gw_dev_rpl_cbs->gw_dev_rpl_pull_dev_start_cb"},
        {cbs ? (const void *)cbs->gw_dev_rpl_restore_stage2_cb : nullptr,
         "gw_dev_rpl_cbs->gw_dev_rpl_restore_stage2_cb"},
    };
    for (const auto &r : required) {
        if (!r.p) {
            PR_ERR("%s null", r.name);
            return -2;
        }
    }
    if (s_ctx) {
        PR_NOTICE("Already inited.");
        return 0;
    }
    dev_replace_inf *ctx = new (std::nothrow) dev_replace_inf();
    if (!ctx) {
        PR_ERR("Malloc err.");
        return -3;
    }
    ctx->cbs = *cbs;
    // The file sets hold folders of at most 32 characters: a longer one would put them elsewhere.
    if (dev_rpl_file_set_paths_set(cbs->cache_path, cbs->backup_path) != 0) {
        delete ctx;
        return -2;
    }

    // One temporary-pool handle for the process: a handle has no release.
    static GW_THREAD_POOL_TEMP_HDL_S *s_thrd = nullptr;
    int rt = gw_thread_pool_init();
    if (rt == 0 && !s_thrd)
        rt = gw_thread_pool_temp_get(&s_thrd);
    ctx->thrd = s_thrd;
    rpl_jobs_open(&s_jobs);
    if (rt == 0) {
        rt = pal_mutex_create_init(&ctx->mutex);
        if (rt != 0)
            PR_ERR("kora_hal_mutex_create_init err:%d", rt);
    }
    if (rt == 0)
        rt = pal_sw_timer_create(report_retry_cb, ctx, &ctx->report_tm);
    if (rt == 0)
        rt = pal_sw_timer_create(timeout_timer_cb, ctx, &ctx->timeout_tm);
    if (rt == 0)
        rt = pal_sw_timer_create((P_TIMER_FUNC)dev_replace_ability_report, nullptr, &ctx->ability_tm);
    if (rt == 0)
        rt = pal_sw_timer_create(stage2_timer_cb, ctx, &ctx->stage2_tm);
    for (const char *rq : REQ_TYPES) {
        if (rt == 0)
            rt = mqc_pro22_reg_ext_proto(rq, dev_replace_mqtt_data_handle);
    }
    if (rt == 0)
        rt = qx_subscribe_event("topo.updt.ntf", "topo.update", topo_update_cb, SUBSCRIBE_TYPE_EMERGENCY);
    if (rt == 0)
        rt = qx_subscribe_event("dev.bind", "dev_bind", dev_bind_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt == 0)
        rt = qx_subscribe_event("dev.unbind", "dev_unbind", dev_unbind_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt == 0)
        rt = qx_subscribe_event("dev.reset", "gw_reset", gw_reset_cb, SUBSCRIBE_TYPE_NORMAL);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        free_ctx(ctx);
        return rt;
    }

    uint8_t st = 0;
    rt = stat_read(&st);
    if (rt == 0) {
        PR_NOTICE("dev replace stat:%d.", st);
        ctx->state = st;
        PR_NOTICE("%s", state_name(st));
        if (st == DEV_RPL_STAT_B_PRE) {
            char mac[DEV_RPL_NCP_MAC_LEN] = {0};
            if (dev_replace_ncp_mac_load(mac) == 0)
                PR_NOTICE("ncp_mac:%s", mac);
            else
                PR_ERR("ncp mac get fail ");
            timer_once(ctx->stage2_tm, DEV_RPL_STAGE2_FIRST_MS);
        } else if (st == DEV_RPL_STAT_WAIT_TRANS_B) {
            ctx->wait_join = 1;
        }
    } else if (rt == KVS_ERR_NOT_FOUND) {
        PR_NOTICE("stat not found ,set normal.");
        stat_write(ctx, DEV_RPL_STAT_NORMAL);
    }
    s_ctx = ctx;
    if (ctx->state != DEV_RPL_STAT_NORMAL) {
        PR_NOTICE("start timeout check:reboot");
        rt = sys_start_timer(ctx->timeout_tm, DEV_RPL_JOB_TIMEOUT_MS, TIMER_ONCE);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            return rt;
        }
    }
    s_ability_interval_s = 1;
    timer_once(ctx->ability_tm, 1000);
    return 0;
}

void dev_replace_deinit(void)
{
    dev_replace_inf *ctx = s_ctx;
    if (!ctx)
        return;
    pal_mutex_lock(ctx->mutex);
    s_ctx = nullptr;
    pal_mutex_unlock(ctx->mutex);
    for (const char *rq : REQ_TYPES)
        mqc_pro22_unreg_ext_proto(rq);
    qx_unsubscribe_event("topo.updt.ntf", "topo.update", topo_update_cb);
    qx_unsubscribe_event("dev.bind", "dev_bind", dev_bind_cb);
    qx_unsubscribe_event("dev.unbind", "dev_unbind", dev_unbind_cb);
    qx_unsubscribe_event("dev.reset", "gw_reset", gw_reset_cb);
    // The jobs end first: the queued ones are dropped and the running ones return (the caller's
    // own goes on and must not use the context after). The timers' deletion then waits for a
    // callback in flight; one that fires meanwhile finds the pool closed to it.
    rpl_jobs_stop(&s_jobs);
    free_ctx(ctx);
    // A job message whose job was dropped still holds its tree.
    cJSON_Delete(s_tree);
    s_tree = nullptr;
    memset(&s_job, 0, sizeof s_job);
    s_retry_cnt = 0;
}

int dev_replace_mqtt_data_handle(cJSON *data)
{
    dev_replace_inf *ctx = s_ctx;
    if (!ctx)
        return -2;
    PR_NOTICE("receive mqtt data.");
    int expected = 0;
    if (!ctx->start_flag.compare_exchange_strong(expected, 1)) {
        PR_WARN("start_flag is true");
        return 0;
    }
    timeout_restart(ctx);
    pal_mutex_lock(ctx->mutex);
    int result = 0, rt = 0;
    char *text = data ? cJSON_PrintUnformatted(data) : nullptr;
    px_gw_dev_flt_rpl_json failed = {};
    if (!text) {
        PR_ERR("qx_cJSON_PrintUnformatted error.");
        result = 1;
        rt = -8;
    } else {
        s_tree = cJSON_Parse(text);
        if (!s_tree) {
            PR_ERR("json is null.");
            result = 1;
            rt = -8;
        } else if (json_load(s_tree, &s_job) != 0) {
            PR_ERR("__dev_replace_json_load call fail.");
            result = 3;
            rt = -8;
        }
    }
    if (rt == 0) {
        PR_DEBUG("start parse json data end.");
        ctx->job = &s_job;
        rt = rpl_jobs_add(&s_jobs, ctx->thrd, job_run, ctx, 1, nullptr);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
            ctx->job = nullptr;
            cJSON_Delete(s_tree);
            s_tree = nullptr;
            ctx->start_flag = 0;
        }
        pal_mutex_unlock(ctx->mutex);
        cJSON_free(text);
        return rt;
    }
    pal_mutex_unlock(ctx->mutex);
    // A message that could not be loaded: its own id and event as far as they were read (never the
    // previous job's, whose texts went with its tree); no event: "".
    if (result == 3) {
        failed.jobId = s_job.jobId;
        failed.event = s_job.event;
    }
    dev_replace_event_report(failed.jobId, failed.event ? failed.event : "", result);
    ctx->start_flag = 0;
    cJSON_free(text);
    cJSON_Delete(s_tree);
    s_tree = nullptr;
    memset(&s_job, 0, sizeof s_job);
    return rt;
}

int dev_replace_event_report(int job_id, const char *event, int result)
{
    return event_report(job_id, event, result, nullptr);
}

namespace {
int event_report(int job_id, const char *event, int result, bool *deferred)
{
    dev_replace_inf *ctx = s_ctx;
    if (deferred)
        *deferred = false;
    if (!event)
        event = "";
    if (get_gw_nw_status() != 2) {
        PR_WARN("network is invaild.try again.");
        if (!ctx)
            return -2;
        ctx->pend_job_id = job_id;
        ctx->pend_result = result;
        if (ctx->pend_event != event) {
            memset(ctx->pend_event, 0, sizeof ctx->pend_event);
            strncpy(ctx->pend_event, event, sizeof(ctx->pend_event) - 1);
        }
        int rt = sys_start_timer(ctx->report_tm, DEV_RPL_REPORT_RETRY_MS, TIMER_ONCE);
        if (rt != 0)
            PR_ERR("sys_start_timer error:%d", rt);
        else if (deferred)
            *deferred = true;
        return rt;
    }
    if (result < 0)
        result = 1;
    char body[128];
    snprintf(body, sizeof body, "{\"jobId\":\"%d\",\"event\":\"%s\",\"eventResult\":\"%d\"}", job_id, event, result);
    return dev_replace_http_done_notify(body);
}
} // namespace

int dev_replace_final_handle(int success, dev_replace_inf *ctx, int *reboot)
{
    if (!ctx)
        return -2;
    dev_rpl_file_set_select(0);
    if (!ctx->cbs.gw_dev_rpl_final_handle_cb) {
        PR_ERR("gw_dev_rpl_final_handle_cb is null.");
        return -1;
    }
    int rt = ctx->cbs.gw_dev_rpl_final_handle_cb(success, ctx->state, reboot, ctx->radio);
    if (rt != 0)
        PR_ERR("gw_dev_rpl_final_handle_cb call fail.");
    for (int set = 0; set < 3; set++) {
        dev_rpl_file_set_select(set);
        dev_rpl_archive_tar_remove();
        if (set)
            dev_rpl_archive_gz_remove();
    }
    dev_rpl_file_set_select(0);
    return rt;
}

void dev_replace_ability_report(void *, void *)
{
    dev_replace_inf *ctx = s_ctx;
    PR_DEBUG("Enter device replace ability report callback.");
    int rt = gw_http_report_meta("gwSpSubTr", "{\"gwSpSubTr\":true}");
    if (!ctx)
        return;
    if (rt == 0) {
        pal_sw_timer_stop(ctx->ability_tm);
        s_ability_interval_s = 1;
        return;
    }
    if (rt == -607 || rt == -1)
        s_ability_interval_s = 3;
    else
        s_ability_interval_s = s_ability_interval_s * 2 > 300 ? 300 : s_ability_interval_s * 2;
    timer_once(ctx->ability_tm, s_ability_interval_s * 1000);
}

int dev_replace_is_gw_b(void)
{
    dev_replace_inf *ctx = s_ctx;
    if (!ctx)
        return 0;
    uint8_t st = ctx->state;
    return st == DEV_RPL_STAT_B || st == DEV_RPL_STAT_MESH_B;
}

int dev_replace_dev_in_rpl(const char *dev_id)
{
    dev_replace_inf *ctx = s_ctx;
    return dev_id && dev_replace_is_gw_b() && ctx && strcmp(ctx->dev_id, dev_id) == 0;
}

int dev_replace_zigbee_net_allow(void)
{
    uint8_t st = 0;
    if (stat_read(&st) != 0)
        return 1;
    return (st >= DEV_RPL_STAT_B_PRE && st <= DEV_RPL_STAT_B) ? 0 : 1;
}

int dev_replace_ncp_mac_save(const char *mac)
{
    if (!mac)
        return -2;
    size_t n = strlen(mac);
    if (n >= DEV_RPL_NCP_MAC_LEN)
        return -2;
    return wd_common_write(DEV_RPL_NCP_MAC_KEY, (const uint8_t *)mac, (uint32_t)n + 1);
}

int dev_replace_ncp_mac_load(char *buf)
{
    if (!buf)
        return -2;
    // At most a MAC's length, always terminated.
    memset(buf, 0, DEV_RPL_NCP_MAC_LEN);
    uint32_t n = 0;
    int rt = kv_read(DEV_RPL_NCP_MAC_KEY, buf, DEV_RPL_NCP_MAC_LEN - 1, &n);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

const px_gw_dev_flt_rpl_json *dev_replace_job_get(const dev_replace_inf *ctx) { return ctx ? ctx->job : nullptr; }
const gw_dev_rpl_cbs *dev_replace_cbs_get(const dev_replace_inf *ctx) { return ctx ? &ctx->cbs : nullptr; }
dev_replace_inf *dev_replace_ctx_get(void) { return s_ctx; }
uint8_t dev_replace_state_get(void) { return s_ctx ? s_ctx->state.load() : 0; }

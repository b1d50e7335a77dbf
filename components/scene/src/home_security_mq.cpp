// Home security and the cloud: the commands of protocol 701, the reports on protocol 702, the
// netMode answer and the sync of the enable-delay table with the cloud's two API calls. Texts
// from outside (sid, mode, uid, tid) are JSON-escaped into texts sized to them.
#include "home_security.h"
#include "home_security_int.h"

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// The JSON-escaped form of a text, without its quotes.
std::string esc(const char *s)
{
    cJSON *j = cJSON_CreateString(s ? s : "");
    char *p = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string out = p ? std::string(p + 1, strlen(p) - 2) : "";
    cJSON_free(p);
    cJSON_Delete(j);
    return out;
}

std::string str_member(const char *name, const char *value)
{
    return "\"" + std::string(name) + "\":\"" + esc(value) + "\"";
}

std::string tid_part(const char *tid)
{
    return ", " + str_member("tid", tid);
}

const char *gw_id(void)
{
    GW_CNTL_S *c = get_gw_cntl();
    return c ? c->gw_if.id : "";
}

int publish_702(const std::string &text, const char *fail_log)
{
    int ret = mqc_prot_data_rept(HOME_SECURITY_REPORT_PROTO, text.c_str(), 0, 0, nullptr, nullptr);
    if (ret != 0)
        PR_ERR(fail_log, ret);
    return ret;
}

int ack_701(const char *tid)
{
    std::string t = "{\"devId\":\"" + esc(gw_id()) + "\",\"type\":\"TID\"," + str_member("tid", tid);
    if (g_hs.inited)
        t += ",\"ret\":0}";
    else
        t += ",\"ret\":1,\"msg\":\"No init\"}";
    PR_DEBUG("home security report resp:%s", t.c_str());
    return publish_702(t, "mqc_prot_data_rept_seq err:%d");
}

// A string member when present, else "" with the warning.
const char *opt_string(const cJSON *data, const char *name, const char *warn)
{
    cJSON *j = cJSON_GetObjectItem(data, name);
    if (cJSON_IsString(j))
        return j->valuestring;
    PR_WARN("%s", warn);
    return "";
}

int enter_alarm(const cJSON *data, const char *tid)
{
    (void)tid;
    const char *uid = opt_string(data, "uid", "uid is error.");
    const char *sid = opt_string(data, "sid", "sid is error.");
    cJSON *info = cJSON_GetObjectItem(data, "info");
    if (!cJSON_IsArray(info)) {
        PR_ERR("get alarm info is error.");
        return -1;
    }
    char *info_text = cJSON_PrintUnformatted(info);
    if (!info_text) {
        PR_ERR("qx_cJSON_PrintUnformatted failed.");
        return -1;
    }
    PR_DEBUG("tmp_data:%s", info_text);
    cJSON *et = cJSON_GetObjectItem(data, "enterTime");
    uint32_t enter = 0;
    if (cJSON_IsNumber(et))
        enter = (uint32_t)et->valuedouble;
    else
        PR_WARN("enabletime is error.");
    if (sid[0])
        snprintf(g_hs.sid, sizeof(g_hs.sid), "%s", sid);
    else
        snprintf(g_hs.sid, sizeof(g_hs.sid), "d%u%04u", uni_time_get_posix(), g_hs.sid_seq % 10000);
    snprintf(g_hs.uid, sizeof(g_hs.uid), "%s", uid);
    cJSON *is = cJSON_GetObjectItem(data, "isSync");
    if (cJSON_IsString(is)) {
        snprintf(g_hs.is_sync, sizeof(g_hs.is_sync), "%s", is->valuestring);
        PR_DEBUG("isSync:%s.", g_hs.is_sync);
    } else {
        PR_WARN("json_isSync is error.");
    }
    // Kept whole: it goes out again as a JSON member of ALARM_CAUSE.
    {
        std::lock_guard<std::mutex> g(g_hs_text_mu);
        if (info_text[0])
            g_hs.alarm_info = info_text;
        PR_DEBUG("alarm_info:%s.", g_hs.alarm_info.c_str());
    }
    cJSON_free(info_text);
    uint32_t now = uni_time_get_posix();
    if (enter == 0 || enter <= now) {
        PR_NOTICE("time up, alarm right now!");
        if (hs_trigger_enter_alarm_action() != 0)
            PR_ERR("_trigger_enter_alarm_action failed.");
    } else {
        PR_NOTICE("delay_alarm_time:%u", enter - now);
        hs_alarm_countdown_start(enter - now);
    }
    return 0;
}

int cancel_alarm(const cJSON *data, const char *tid)
{
    cJSON *uid = cJSON_GetObjectItem(data, "uid");
    if (!uid) {
        PR_ERR("uid is null.");
        return -2;
    }
    if (g_hs.cbs.gw_home_security_cancel_alarm_cb)
        g_hs.cbs.gw_home_security_cancel_alarm_cb();
    std::string body = str_member("uid", cJSON_IsString(uid) ? uid->valuestring : "") + "," +
                       str_member("sid", g_hs.sid) + ",\"state\":\"" + std::to_string(g_hs.alarm_status) + "\"" +
                       tid_part(tid);
    return home_security_report("ALARM_STATE", body.c_str());
}

int state_query(const char *tid)
{
    std::string body = str_member("state", g_hs.security_mode) +
                       ",\"enableCountdown\":" + std::to_string((uint32_t)g_hs.enable_countdown) +
                       ",\"alarmCountdown\":" + std::to_string((uint32_t)g_hs.alarm_countdown) + tid_part(tid);
    return home_security_report("STATE_QUERY", body.c_str());
}

int bypass_query(const char *tid)
{
    std::string list = strcmp(g_hs.security_mode, "0") != 0 ? hs_ignore_list_get() : "";
    std::string body = std::string("\"value\":") + (list.empty() ? "[]" : list) + tid_part(tid);
    int ret = home_security_report("BYPASS_DEVICE", body.c_str());
    if (ret != 0)
        PR_ERR("__home_security_ignore_devcie_report error, ret:%d.", ret);
    return ret;
}

// ---- delay sync ------------------------------------------------------------------------------

int save_enable_delay(const char *mode, int enable, int report_time, cJSON **resp)
{
    std::string body = "{\"gwId\":\"" + esc(gw_id()) + "\"," + str_member("mode", mode) +
                       ",\"enableDelayTime\":" + std::to_string(enable) +
                       ",\"reportTime\":" + std::to_string(report_time) + "}";
    return iot_httpc_common_post(HOME_SECURITY_API_DELAY_SAVE, "1.0", nullptr, gw_id(), body.c_str(), nullptr, resp);
}

int get_delay_def_time(cJSON **resp)
{
    std::string body = "{\"devId\":\"" + esc(gw_id()) + "\"}";
    return iot_httpc_common_post(HOME_SECURITY_API_DELAY_GET, "3.0", nullptr, gw_id(), body.c_str(), nullptr, resp);
}

void sync_job(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    home_security_delay_time_sync();
}
} // namespace

// ---- reports ---------------------------------------------------------------------------------

int home_security_report(const char *type, const char *body)
{
    if (!type || !body) {
        PR_ERR("Param is null.");
        return -2;
    }
    std::string t = "{\"devId\":\"" + esc(gw_id()) + "\",\"type\":\"" + type + "\"," + body + "}";
    PR_DEBUG("home security report resp:%s", t.c_str());
    return publish_702(t, "mqc_prot_data_rept fails %d");
}

int hs_enable_countdown_report(uint32_t value)
{
    std::string body = str_member("sid", g_hs.sid) + "," + str_member("state", g_hs.security_mode) +
                       ",\"value\":" + std::to_string(value);
    if (g_hs.pending_tid[0])
        body += tid_part(g_hs.pending_tid);
    return home_security_report("ENABLE_COUNTDOWN", body.c_str());
}

int hs_alarm_countdown_report(uint32_t value)
{
    std::string body = str_member("sid", g_hs.sid) + "," + str_member("state", g_hs.security_mode) +
                       ",\"value\":" + std::to_string(value) +
                       ",\"enterTime\":" + std::to_string(uni_time_get_posix() + value);
    return home_security_report("ALARM_COUNTDOWN", body.c_str());
}

int hs_ignore_device_report(const char *list, const char *tid)
{
    PR_DEBUG("id_list:%p.", (const void *)list);
    if (list)
        PR_DEBUG("home security report ignore device: %s.", list);
    else
        PR_DEBUG("home security report ignore device is null.");
    std::string body = std::string("\"value\":") + (list ? list : "[]") + tid_part(tid);
    int ret = home_security_report("IGNORE_DEVICE", body.c_str());
    if (list && g_hs.cbs.gw_home_security_notify_cb && g_hs.alarm_delay_status == 0)
        g_hs.cbs.gw_home_security_notify_cb(2, nullptr);
    return ret;
}

int home_security_state_report(uint8_t cmd_from, const char *tid, int done)
{
    std::string cd = std::to_string((uint32_t)g_hs.enable_countdown);
    std::string tail = "," + str_member("sid", g_hs.sid) + "," + str_member("state", g_hs.security_mode) +
                       ",\"countdown\":" + cd;
    std::string body;
    if (g_hs.uid[0] && cmd_from == 1)
        body = "\"uid\":\"\"," + str_member("nodeId", g_hs.uid) + tail;
    else if (g_hs.uid[0])
        body = str_member("uid", g_hs.uid) + ",\"nodeId\":\"\"" + tail;
    else
        body = "\"uid\":\"\",\"nodeId\":\"\"" + tail;
    if (tid)
        body += tid_part(tid);
    body += ", \"enterTime\":" + std::to_string(uni_time_get_posix() + (uint32_t)g_hs.enable_countdown);
    body += (cmd_from == 2 || !g_hs.uid[0]) ? ", \"devType\":\"slave\"" : ", \"devType\":\"master\"";
    body += done ? ", \"stage\":\"done\"" : ", \"stage\":\"start\"";
    return home_security_report("STATE_REPORT", body.c_str());
}

int hs_alarm_cause_report(uint8_t source, const char *list)
{
    if (!list) {
        PR_ERR("Param is null");
        return -2;
    }
    std::string body = source == 2 ? "\"devType\":\"slave\"" : "\"devType\":\"master\"";
    body += ", " + str_member("sid", g_hs.sid) + ",\"alarm_list\":" + list;
    if (g_hs.pending_tid[0])
        body += "," + str_member("tid", g_hs.pending_tid);
    {
        std::lock_guard<std::mutex> g(g_hs_text_mu);
        if (!g_hs.alarm_info.empty()) {
            body += ", \"alarmInfo\":" + g_hs.alarm_info;
            g_hs.alarm_info.clear();
        }
    }
    return home_security_report("ALARM_CAUSE", body.c_str());
}

int home_security_net_mode_report(void)
{
    static const char *names[] = {"wired", "wifi", "cellular"};
    if (g_hs.net_mode < 0 || g_hs.net_mode > 2) {
        PR_DEBUG("net_mode is error:%d.", g_hs.net_mode);
        return -2;
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "{\"reqType\":\"netMode\",\"data\":{\"netMode\":\"%s\"}}", names[g_hs.net_mode]);
    return mqc_prot_data_rept(23, buf, 0, 0, nullptr, nullptr);
}

int home_security_mq_net_mode_req(cJSON *data)
{
    (void)data;
    PR_DEBUG("Rev netMode Req");
    return home_security_net_mode_report();
}

// ---- commands --------------------------------------------------------------------------------

int home_security_mq_init(void)
{
    mqc_app_reg_proto_handler(HOME_SECURITY_CLOUD_PROTO, home_security_mq_alarm_data_handle);
    mqc_pro22_reg_ext_proto("netMode", home_security_mq_net_mode_req);
    return 0;
}

int home_security_mq_alarm_data_handle(cJSON *root)
{
    PR_DEBUG("REV alarm data");
    cJSON *data = cJSON_GetObjectItem(root, "data");
    if (!data) {
        PR_ERR("data null");
        return -9;
    }
    cJSON *tid = cJSON_GetObjectItem(data, "tid");
    if (!tid) {
        PR_ERR("tid null");
        return -9;
    }
    ack_701(cJSON_IsString(tid) ? tid->valuestring : "");
    // Before the start the timers do not exist: acknowledged with "ret":1 and nothing changes.
    if (!g_hs.inited)
        return 1;
    return home_security_cloud_cmd_handle(data);
}

int home_security_cloud_cmd_handle(const cJSON *data)
{
    cJSON *type = cJSON_GetObjectItem(data, "type");
    if (!type) {
        PR_ERR("alarm cmd can not get type or value");
        return -9;
    }
    cJSON *tj = cJSON_GetObjectItem(data, "tid");
    const char *tid = cJSON_IsString(tj) ? tj->valuestring : nullptr;
    if (!cJSON_IsString(type)) {
        PR_ERR("json_type->type is error:type:%d.", type->type);
        return -4;
    }
    const char *t = type->valuestring;
    PR_NOTICE("alarm cmd:%s.", t);
    int ret = 0;
    if (strcmp(t, "MODE") == 0) {
        cJSON *v = cJSON_GetObjectItem(data, "value");
        if (!v) {
            PR_ERR("value is null.");
            return -9;
        }
        cJSON *uid = cJSON_GetObjectItem(data, "uid");
        if (!cJSON_IsString(v)) {
            PR_ERR(" json_val->type is error:type:%d, uid_val->type:%d.", v->type, uid ? uid->type : 0);
            return -9;
        }
        const char *u = opt_string(data, "uid", "uid is error.");
        const char *sid = opt_string(data, "sid", "sid is error.");
        cJSON *et = cJSON_GetObjectItem(data, "enableTime");
        uint32_t enable_time = 0;
        if (cJSON_IsNumber(et))
            enable_time = (uint32_t)et->valuedouble;
        else
            PR_WARN("enabletime is error.");
        ret = home_security_mode_set(v->valuestring, u, tid, sid, 0, enable_time);
        if (ret != 0)
            PR_ERR("__home_security_mode_handle fails %d", ret);
    } else if (strcmp(t, "DELAY_TIMES") == 0) {
        cJSON *d = cJSON_GetObjectItem(data, "delayTimes");
        if (!d) {
            PR_ERR("json_delay is null.");
            return -9;
        }
        if (!cJSON_IsObject(d)) {
            PR_ERR("json_val->type is error:type:%d.", d->type);
            return -9;
        }
        ret = __home_security_time_handle(d);
        if (ret != 0)
            PR_ERR("__home_security_time_handle fails %d", ret);
    } else if (strcmp(t, "IGNORE_DEVICE_QUERY") == 0) {
        cJSON *v = cJSON_GetObjectItem(data, "value");
        if (!v) {
            PR_ERR("value is null.");
            return -9;
        }
        if (!cJSON_IsString(v)) {
            PR_ERR(" json_val->type is error:type:%d.", v->type);
            return -9;
        }
        ret = __home_security_ignore_device_handle(v->valuestring, tid ? tid : "", 1);
        if (ret != 0)
            PR_ERR("__home_security_ignore_device_handle fails %d", ret);
    } else if (strcmp(t, "STATE_QUERY") == 0) {
        ret = state_query(tid ? tid : "");
        if (ret != 0)
            PR_ERR("__home_security_state_query_handle fails %d", ret);
    } else if (strcmp(t, "ERR_DEFINE_UPD") == 0) {
        ret = 0;
    } else if (strcmp(t, "BYPASS_DEVICE_QUERY") == 0) {
        ret = bypass_query(tid ? tid : "");
        if (ret != 0)
            PR_ERR("__home_security_bypass_device_query fails %d", ret);
    } else if (strcmp(t, "CANCEL_ALARM") == 0) {
        ret = cancel_alarm(data, tid ? tid : "");
        if (ret != 0)
            PR_ERR("__home_security_cancel_alarm fails %d", ret);
    } else if (strcmp(t, "ENTER_ALARM") == 0) {
        ret = enter_alarm(data, tid);
        if (ret != 0)
            PR_ERR("__home_security_enter_alarm fails %d", ret);
    } else {
        PR_ERR("Don't support alarm cmd:%s.", t);
        return -4;
    }
    return ret;
}

// ---- delay sync ------------------------------------------------------------------------------

void hs_delay_sync_timer_cb(GW_TM_MSG_S *)
{
    g_hs.sync_pending = 0;
    uint32_t r = kora_hal_random_range(10);
    if (get_gw_nw_status() > 1) {
        int ret = g_hs.temp ? gw_thread_pool_temp_add(g_hs.temp, sync_job, nullptr) : -1;
        if (ret == 0)
            return;
        PR_ERR("gw_thread_pool_temp_add err %d", ret);
    }
    hs_sync_timer_start(r * 1000 + 10000);
}

void home_security_delay_time_sync(void)
{
    if (get_gw_nw_status() <= 1) {
        PR_DEBUG("NetWork Unavailable. schedule again, %d", get_gw_nw_status());
        hs_sync_timer_start(3000);
        return;
    }
    int need_pull = 1;
    cJSON *table = nullptr;
    {
        std::string text = hs_delay_json_get();
        table = text.empty() ? nullptr : cJSON_Parse(text.c_str());
    }
    for (cJSON *m = table ? table->child : nullptr; m; m = m->next) {
        if (!cJSON_IsObject(m)) {
            PR_ERR("type is not cJSON_Object.");
            continue;
        }
        cJSON *ts = cJSON_GetObjectItem(m, "timestamp");
        cJSON *en = cJSON_GetObjectItem(m, "enable");
        if (!ts)
            continue;
        cJSON *resp = nullptr;
        int ret = save_enable_delay(m->string, en ? en->valueint : 0, ts->valueint, &resp);
        int ok = ret == 0 && resp;
        cJSON_Delete(resp);
        if (!ok) {
            PR_ERR("__save_gw_enable_delay_time error:%d", ret);
            g_hs.save_fail++;
            if (g_hs.save_fail <= 2) {
                hs_sync_timer_start((uint32_t)g_hs.save_fail * 1000);
                cJSON_Delete(table);
                return;
            }
            need_pull = 1;
            break;
        }
        need_pull = 0;
    }
    cJSON_Delete(table);
    if (need_pull) {
        cJSON *resp = nullptr;
        int ret = get_delay_def_time(&resp);
        if (ret != 0 || !resp) {
            PR_ERR("_secure_http_get_delay_def_time_v30 error:%d", ret);
            cJSON_Delete(resp);
            g_hs.pull_fail++;
            if (g_hs.pull_fail <= 2) {
                hs_sync_timer_start((uint32_t)g_hs.pull_fail * 1000);
            } else {
                g_hs.pull_fail = 0;
                if (g_hs.save_fail > 2)
                    g_hs.save_fail = 0;
            }
            return;
        }
        g_hs.save_fail = g_hs.pull_fail = 0;
        cJSON *d = cJSON_GetObjectItem(resp, "delayTimes");
        if (!d) {
            PR_ERR("json_delay is null.");
        } else if (cJSON_IsObject(d)) {
            ret = __home_security_time_handle(d);
            if (ret != 0)
                PR_ERR("__home_security_time_handle fails %d", ret);
        } else {
            PR_ERR("json_val->type is error:type:%d.", d->type);
        }
        cJSON_Delete(resp);
    } else {
        g_hs.save_fail = 0;
    }
    PR_DEBUG("isNeedPullTime:%d.", need_pull);
}

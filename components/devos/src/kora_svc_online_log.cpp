// Online log.
//
// The three effects are independent; each has a one-shot delayed work item on "wq_highpri" that
// ends it, and a new command of the same kind moves its end. A command's "ts" is an absolute posix
// time; the span until then is cut to what a delayed work item can carry, so a far "ts" holds the
// effect for about 49 days instead of wrapping to a short one.
//
// The log outputs run in the logging thread under the log manager's lock, so they neither log nor
// block: the UDP socket is non-blocking, and a real-time line is copied and published from the
// system work queue (lines that the publishing itself logs in that thread are not sent again).
#include "kora_svc_online_log.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "log_seq.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "svc_online_log.h"
#include "cloud_operation.h"
#include "uni_time.h"
#include "uni_utilities.h"

#define OUT_LAN "lanLog"
#define OUT_MQTT "mqttRLog"
#define ENV_FIRST_MS 1000
#define ENV_OFFLINE_MS 1000
#define ENV_RETRY_START 1
#define ENV_RETRY_STEP 2
#define ENV_RETRY_LIMIT 49
#define LOG_LEVEL_MAX 5

namespace {

std::mutex s_mtx; // the record, except the words the outputs read
bool s_inited;
char s_realtime_topic[ONLINE_LOG_TOPIC_LEN];
char s_runstat_topic[ONLINE_LOG_TOPIC_LEN];
std::atomic<bool> s_topics{false};
int s_saved_level = -1;
std::atomic<int> s_udp_fd{-1};
std::atomic<uint32_t> s_udp_addr{0xFFFFFFFFu};
std::atomic<int> s_udp_port{0};
char s_env[ONLINE_LOG_ENV_LEN];
int s_env_retry = ENV_RETRY_START;
DELAYED_WORK_HANDLE s_level_work, s_lan_work, s_mqtt_work, s_env_work;

thread_local bool t_forwarding;

// ---- outputs -------------------------------------------------------------------------------------

void lan_output(const char *text)
{
    int fd = s_udp_fd.load();
    if (fd < 0 || !text)
        return;
    pal_net_send_to(fd, text, (uint32_t)strlen(text) + 1, s_udp_addr.load(), (uint16_t)s_udp_port.load());
}

void realtime_send(void *data)
{
    t_forwarding = true;
    if (mqc_get_conn_stat() == 1)
        kora_svc_online_log_realtime_report((const char *)data);
    t_forwarding = false;
    free(data);
}

void mqtt_output(const char *text)
{
    if (t_forwarding || !text || !*text || !s_topics.load())
        return;
    size_t n = strlen(text);
    char *copy = (char *)malloc(n + 1);
    if (!copy)
        return;
    memcpy(copy, text, n + 1);
    if (pal_workqueue_schedule(pal_workq_get_handle(WORKQ_SYSTEM), realtime_send, copy) != 0)
        free(copy);
}

// ---- works ---------------------------------------------------------------------------------------

void level_restore_work(void *)
{
    int lv;
    {
        std::lock_guard<std::mutex> g(s_mtx);
        lv = s_saved_level;
    }
    pal_log_set_level(lv);
    PR_NOTICE("timeout. restore log level:%d", lv);
}

void udp_close(void)
{
    int fd = s_udp_fd.exchange(-1);
    if (fd >= 0) {
        PR_NOTICE("close udp log fd");
        pal_net_close(fd);
    } else {
        PR_NOTICE("udp log fd is closed. %d", fd);
    }
}

void lan_end_work(void *)
{
    // Once the output is removed no line is being sent, so the socket can close.
    pal_log_remove_output(OUT_LAN);
    PR_NOTICE("timeout. close udp log");
    std::lock_guard<std::mutex> g(s_mtx);
    udp_close();
}

void mqtt_end_work(void *)
{
    pal_log_remove_output(OUT_MQTT);
    PR_NOTICE("timeout. close mqtt log");
}

void env_work(void *)
{
    if (get_gw_nw_status() < 2) {
        pal_workq_start_delayed(s_env_work, ENV_OFFLINE_MS, TIMER_ONCE);
        return;
    }
    char env[ONLINE_LOG_ENV_LEN];
    {
        std::lock_guard<std::mutex> g(s_mtx);
        memcpy(env, s_env, sizeof env);
    }
    uint8_t *v = nullptr;
    uint32_t len = 0;
    if (svc_online_log_db_read(ONLINE_LOG_ENV_KEY, &v, &len) == 0 && v) {
        char stored[ONLINE_LOG_ENV_LEN + 1] = "";
        memcpy(stored, v, len < ONLINE_LOG_ENV_LEN ? len : ONLINE_LOG_ENV_LEN);
        svc_online_log_db_free(v);
        PR_NOTICE("load env success %s", stored);
        if (!strcmp(stored, env)) {
            PR_NOTICE("env %s same. need not to update", env);
            return;
        }
    } else {
        PR_NOTICE("load env fail. maybe not exist.");
    }
    char buf[128];
    snprintf(buf, sizeof buf, "{\"value\":\"{\\\"embed_sys_env\\\":\\\"%s\\\"}\"}", env);
    PR_NOTICE("update property:%s", buf);
    int ret = iot_httpc_property_save(buf);
    if (ret == 0) {
        svc_online_log_db_write(ONLINE_LOG_ENV_KEY, (const uint8_t *)env, ONLINE_LOG_ENV_LEN);
        return;
    }
    int retry;
    {
        std::lock_guard<std::mutex> g(s_mtx);
        s_env_retry += ENV_RETRY_STEP;
        retry = s_env_retry;
    }
    if (retry > ENV_RETRY_LIMIT)
        return;
    uint32_t delay = ((uint32_t)uni_random_range((uint32_t)retry) + 1) * 1000;
    PR_ERR("http_gw_property_save error:%d next:%u %d", ret, (unsigned)delay, retry);
    pal_workq_start_delayed(s_env_work, delay, TIMER_ONCE);
}

// ---- commands ------------------------------------------------------------------------------------

int answer(const char *req_type, bool ok)
{
    char buf[96];
    snprintf(buf, sizeof buf, "{\"reqType\":\"%s\",\"data\":{\"ret\":%s}}", req_type, ok ? "true" : "false");
    return svc_online_log_mqtt_resp(buf);
}

// A number member as an int within [lo, hi]: 0, -9 when missing, -8 out of range.
int int_member(const cJSON *data, const char *name, int lo, int hi, int *out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(data, name);
    if (!cJSON_IsNumber(v))
        return -9;
    if (v->valuedouble < lo || v->valuedouble > hi)
        return -8;
    *out = (int)v->valuedouble;
    return 0;
}

// The span from now until "ts" in ms: 0, -9 when missing, -1 when not in the future.
int span_until(const cJSON *data, const char *req_type, uint32_t *eff, uint32_t *curr, uint32_t *ms)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(data, "ts");
    if (!cJSON_IsNumber(v))
        return -9;
    double ts = v->valuedouble;
    uint32_t now = uni_time_get_posix();
    *curr = now;
    *eff = ts <= 0 ? 0 : ts >= (double)UINT32_MAX ? UINT32_MAX : (uint32_t)ts;
    if (ts <= (double)now) {
        PR_ERR("eff:%u <= curr:%u . time invalid", (unsigned)*eff, (unsigned)now);
        answer(req_type, false);
        return -1;
    }
    double span = ts - (double)now;
    if (span > (double)ONLINE_LOG_MAX_SPAN_S)
        span = (double)ONLINE_LOG_MAX_SPAN_S;
    *ms = (uint32_t)span * 1000;
    return 0;
}

uint32_t lan_addr(void)
{
    char text[20];
    if (kora_cloud_cfg_get_str(ONLINE_LOG_CFG_LAN_ADDR, text, sizeof text) < 0)
        snprintf(text, sizeof text, "%s", ONLINE_LOG_LAN_ADDR_DEF);
    // An unreadable setting gives -1, which is the broadcast address as well.
    return (uint32_t)pal_net_str2addr(text);
}

int cmd_local_log(const cJSON *data)
{
    int level = 0;
    int r = int_member(data, "level", 0, INT32_MAX, &level);
    if (r == -9 || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(data, "ts"))) {
        PR_ERR("json err");
        return -9;
    }
    if (r != 0 || level > LOG_LEVEL_MAX) {
        PR_ERR("log level invalid");
        answer("localLog", false);
        return -8;
    }
    uint32_t eff, curr, ms;
    r = span_until(data, "localLog", &eff, &curr, &ms);
    if (r != 0)
        return r;
    {
        std::lock_guard<std::mutex> g(s_mtx);
        if (s_saved_level == -1) {
            LOG_LEVEL lv = LOG_LEVEL_DEBUG;
            pal_log_get_level(&lv);
            s_saved_level = lv;
        }
    }
    pal_log_set_level(level);
    PR_NOTICE("set log level:%d eff:%u curr:%u", level, (unsigned)eff, (unsigned)curr);
    pal_workq_start_delayed(s_level_work, ms, TIMER_ONCE);
    answer("localLog", true);
    return 0;
}

int cmd_lan_log(const cJSON *data)
{
    int port = 0;
    int r = int_member(data, "port", 1, 65535, &port);
    if (r == -9 || !cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(data, "ts"))) {
        PR_ERR("json err");
        return -9;
    }
    if (r != 0) {
        PR_ERR("udp log port invalid");
        answer("lanLog", false);
        return -8;
    }
    uint32_t eff, curr, ms;
    r = span_until(data, "lanLog", &eff, &curr, &ms);
    if (r != 0)
        return r;
    PR_NOTICE("udp log port:%d eff:%u curr:%u", port, (unsigned)eff, (unsigned)curr);
    {
        std::lock_guard<std::mutex> g(s_mtx);
        s_udp_port = port;
        s_udp_addr = lan_addr();
        int fd = s_udp_fd.load();
        if (fd < 0) {
            fd = kora_hal_net_socket_create(1);
            if (fd >= 0) {
                pal_net_set_broadcast(fd);
                kora_hal_net_set_block(fd, 0); // a full send buffer drops the line
            }
            PR_NOTICE("open udp log fd:%d", fd);
            s_udp_fd = fd;
        } else {
            PR_NOTICE("udp log fd is opened. %d", fd);
        }
    }
    pal_log_add_output(OUT_LAN, lan_output);
    pal_workq_start_delayed(s_lan_work, ms, TIMER_ONCE);
    answer("lanLog", true);
    return 0;
}

int cmd_mqtt_log(const cJSON *data)
{
    if (!cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(data, "ts"))) {
        PR_ERR("json err");
        return -9;
    }
    uint32_t eff, curr, ms;
    int r = span_until(data, "mqttRLog", &eff, &curr, &ms);
    if (r != 0)
        return r;
    PR_NOTICE("mqtt log open eff:%u curr:%u", (unsigned)eff, (unsigned)curr);
    pal_log_add_output(OUT_MQTT, mqtt_output);
    pal_workq_start_delayed(s_mqtt_work, ms, TIMER_ONCE);
    answer("mqttRLog", true);
    return 0;
}

int publish(const char *topic_buf, const char *text)
{
    if (!text || !*text)
        return -2;
    if (!s_topics.load())
        return -1;
    int ret = svc_online_log_mqtt_pub((const uint8_t *)text, (uint32_t)strlen(text), topic_buf, 0, 0, nullptr,
                                      nullptr);
    if (ret != 0 && !t_forwarding)
        PR_ERR("ret:%d", ret);
    return ret;
}

} // namespace

int kora_svc_online_log_cmd_handler(cJSON *cmd)
{
    if (!cmd)
        return -2;
    const cJSON *rt = cJSON_GetObjectItemCaseSensitive(cmd, "reqType");
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(cmd, "data");
    if (!cJSON_IsString(rt) || !data) {
        PR_ERR("json err");
        return -9;
    }
    if (!strcmp(rt->valuestring, "localLog"))
        return cmd_local_log(data);
    if (!strcmp(rt->valuestring, "lanLog"))
        return cmd_lan_log(data);
    if (!strcmp(rt->valuestring, "mqttRLog"))
        return cmd_mqtt_log(data);
    svc_online_log_mqtt_resp("not support");
    return 0;
}

int kora_svc_online_log_init(const char *env)
{
    std::lock_guard<std::mutex> g(s_mtx);
    if (s_inited)
        return 0;
    int ret = pal_workq_init_delayed(WORKQ_HIGHTPRI, level_restore_work, nullptr, &s_level_work);
    if (ret == 0)
        ret = pal_workq_init_delayed(WORKQ_HIGHTPRI, lan_end_work, nullptr, &s_lan_work);
    if (ret == 0)
        ret = pal_workq_init_delayed(WORKQ_HIGHTPRI, mqtt_end_work, nullptr, &s_mqtt_work);
    if (ret == 0)
        ret = pal_workq_init_delayed(WORKQ_HIGHTPRI, env_work, nullptr, &s_env_work);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        for (DELAYED_WORK_HANDLE *w : {&s_level_work, &s_lan_work, &s_mqtt_work, &s_env_work}) {
            if (*w)
                pal_workq_cancel_delayed(*w);
            *w = nullptr;
        }
        return ret;
    }
    snprintf(s_env, sizeof s_env, "%s", env ? env : ONLINE_LOG_ENV_KEY);
    s_env_retry = ENV_RETRY_START;
    s_saved_level = -1;
    kora_svc_online_log_reg_cmd_handler(kora_svc_online_log_cmd_handler);
    pal_workq_start_delayed(s_env_work, ENV_FIRST_MS, TIMER_ONCE);
    s_inited = true;
    PR_NOTICE("svc online log init success");
    return 0;
}

void kora_svc_online_log_deinit(void)
{
    pal_log_remove_output(OUT_LAN);
    pal_log_remove_output(OUT_MQTT);
    std::lock_guard<std::mutex> g(s_mtx);
    for (DELAYED_WORK_HANDLE *w : {&s_level_work, &s_lan_work, &s_mqtt_work, &s_env_work}) {
        if (*w)
            pal_workq_cancel_delayed(*w);
        *w = nullptr;
    }
    int fd = s_udp_fd.exchange(-1);
    if (fd >= 0)
        pal_net_close(fd);
    s_topics = false;
    s_realtime_topic[0] = s_runstat_topic[0] = 0;
    s_saved_level = -1;
    s_inited = false;
    kora_svc_online_log_reg_cmd_handler(nullptr);
}

int kora_svc_online_log_active(int)
{
    {
        std::lock_guard<std::mutex> g(s_mtx);
        if (!s_topics.load()) {
            snprintf(s_realtime_topic, sizeof s_realtime_topic, "log/realtime/%s", get_gw_dev_id());
            snprintf(s_runstat_topic, sizeof s_runstat_topic, "log/runstat/%s", get_gw_dev_id());
            s_topics = true;
            PR_NOTICE("mqtt log topic init %s", s_realtime_topic);
            PR_NOTICE("mqtt log topic init %s", s_runstat_topic);
        }
    }
    int ret = svc_online_log_mqtt_init();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    PR_NOTICE("svc online log active success");
    return 0;
}

int kora_svc_online_log_runstat_report(const char *text)
{
    return publish(s_runstat_topic, text);
}

int kora_svc_online_log_realtime_report(const char *text)
{
    return publish(s_realtime_topic, text);
}

int kora_svc_online_log_seq_report(const char *text)
{
    if (!text)
        return -2;
    return log_seq_record_report_str("online_log", 0, 4, text);
}


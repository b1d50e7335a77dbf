// Gateway info report.
#include "gw_info_report.h"

#include "base_event.h"
#include "cloud_storage.h"
#include "group_scene_relation.h"
#include "gw_cntl.h"
#include "gw_http_report_meta.h"
#include "home_security.h"
#include "kora_devos_utils.h"
#include "lan_scene_linkage.h"
#include "pal_wifi.h"
#include "scene_linkage.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool_temp.h"

#include <stdio.h>
#include <string.h>

namespace {

#define DEFAULT_COMPILER "koraos"
#define DEFAULT_COMPILE_TIME 1739849886u

struct {
    int ready;
    GW_THREAD_POOL_TEMP_HDL_S *pool;
    MUTEX_HANDLE mutex;
    char compiler[64];
    uint32_t compile_time;
    cJSON *waiting_apps;
    int first_sent;
    int first_requested;
    char last_ip[16];
    uint8_t last_channel;
    gw_net_up_ops up_ops;
} s_rep;

cJSON *info_item(const char *name, bool support, const char *version)
{
    cJSON *o = cJSON_CreateObject();
    cJSON *arr = cJSON_CreateArray();
    cJSON *s = cJSON_CreateObject();
    cJSON *v = cJSON_CreateObject();
    if (!o || !arr || !s || !v) {
        PR_ERR("create json object failed");
        cJSON_Delete(o);
        cJSON_Delete(arr);
        cJSON_Delete(s);
        cJSON_Delete(v);
        return nullptr;
    }
    cJSON_AddBoolToObject(s, "support", support);
    if (support && version)
        cJSON_AddStringToObject(v, "version", version);
    else
        cJSON_AddNullToObject(v, "version");
    cJSON_AddItemToArray(arr, s);
    cJSON_AddItemToArray(arr, v);
    cJSON_AddItemToObject(o, name, arr);
    return o;
}

struct POST_JOB {
    cJSON *value;
    int type;
};

void post_job(GW_THREAD_POOL_TEMP_HDL_S *, void *arg)
{
    POST_JOB *job = (POST_JOB *)arg;
    cJSON *root = cJSON_CreateObject();
    if (root) {
        cJSON_AddItemToObject(root, "value", job->value);
        job->value = nullptr;
        cJSON_AddNumberToObject(root, "type", job->type);
        char *text = cJSON_PrintUnformatted(root);
        if (text) {
            PR_INFO("post_data:%s", text);
            for (int i = 0; i < 3; i++) {
                char *ans = nullptr;
                int rt = kora_devos_dev_post("kora.device.properties.report", "1.0", kora_iot_get_gw_if()->id, text, &ans);
                pal_free(ans);
                pal_system_sleep(1000);
                if (rt == 0)
                    break;
            }
            cJSON_free(text);
        }
        cJSON_Delete(root);
    }
    cJSON_Delete(job->value);
    pal_free(job);
}

void post(cJSON *value, int type, uint32_t delay_s)
{
    POST_JOB *job = (POST_JOB *)pal_malloc(sizeof *job);
    if (!job) {
        cJSON_Delete(value);
        return;
    }
    job->value = value;
    job->type = type;
    int rt = delay_s ? gw_thread_pool_temp_add_delay(s_rep.pool, post_job, job, delay_s)
                     : gw_thread_pool_temp_add(s_rep.pool, post_job, job);
    if (rt != 0) {
        PR_ERR("gw_thread_pool_temp_add_delay error.");
        cJSON_Delete(value);
        pal_free(job);
    }
}

} // namespace

int gw_info_report_props_async(cJSON *obj)
{
    if (!obj) {
        PR_ERR("error input list");
        return -2;
    }
    if (!s_rep.pool && gw_thread_pool_temp_get(&s_rep.pool) != 0) {
        cJSON_Delete(obj);
        return -1;
    }
    post(obj, 2, 10);
    return 0;
}

int gw_info_report_init(void)
{
    if (s_rep.ready)
        return 0;
    if (gw_thread_pool_temp_get(&s_rep.pool) != 0) {
        PR_ERR("gw_thread_pool_temp_get fail");
        return -1;
    }
    if (pal_mutex_create_init(&s_rep.mutex) != 0) {
        PR_ERR("mutex inited fail");
        return -1;
    }
    s_rep.ready = 1;
    return 0;
}

void gw_info_mask_ssid(const char *ssid, char *out, uint32_t size)
{
    if (!out || size == 0)
        return;
    size_t n = ssid ? strnlen(ssid, 32) : 0;
    if (n == 0) {
        snprintf(out, size, "No wifi config");
        return;
    }
    snprintf(out, size, "%.*s", (int)n, ssid);
    size_t keep = n > 5 ? 4 : n >= 2 ? 1 : 0;
    for (size_t i = 0; i + keep < n && i < size - 1; i++)
        out[i] = '*';
}

void gw_info_report_app_info(const char *compiler, uint32_t compile_time, const GW_APP_INFO_S *apps, uint32_t num)
{
    if (gw_info_report_init() != 0)
        return;
    cJSON *arr = nullptr;
    for (uint32_t i = 0; apps && i < num; i++) {
        if (!apps[i].name)
            continue;
        if (!arr)
            arr = cJSON_CreateArray();
        cJSON *it = info_item(apps[i].name, apps[i].support != 0, apps[i].version);
        if (arr && it)
            cJSON_AddItemToArray(arr, it);
    }
    pal_mutex_lock(s_rep.mutex);
    if (compiler && strlen(compiler) <= 63)
        snprintf(s_rep.compiler, sizeof s_rep.compiler, "%s", compiler);
    if (!s_rep.compile_time && compile_time)
        s_rep.compile_time = compile_time;
    if (arr && !s_rep.first_sent) {
        cJSON_Delete(s_rep.waiting_apps);
        s_rep.waiting_apps = arr;
        arr = nullptr;
    }
    pal_mutex_unlock(s_rep.mutex);
    if (arr) {
        cJSON *v = cJSON_CreateObject();
        if (v) {
            cJSON_AddItemToObject(v, "gw_app", arr);
            post(v, 2, 10);
        } else {
            cJSON_Delete(arr);
        }
    }
}

cJSON *gw_info_report_first_build(void)
{
    cJSON *root = cJSON_CreateObject();
    if (!root) {
        PR_ERR("create root object failed");
        return nullptr;
    }
    if (s_rep.mutex)
        pal_mutex_lock(s_rep.mutex);
    cJSON_AddStringToObject(root, "compiler", s_rep.compiler[0] ? s_rep.compiler : DEFAULT_COMPILER);
    cJSON_AddNumberToObject(root, "compile_time", s_rep.compile_time ? s_rep.compile_time : DEFAULT_COMPILE_TIME);
    cJSON *apps = s_rep.waiting_apps;
    s_rep.waiting_apps = nullptr;
    s_rep.first_sent = 1;
    if (s_rep.mutex)
        pal_mutex_unlock(s_rep.mutex);
    cJSON_AddStringToObject(root, "gw_sdk_name", "koraos-gw-integrated");
    cJSON_AddStringToObject(root, "gw_sdk_ver", "3.11.2");
    cJSON_AddStringToObject(root, "gw_baseline_ver", "3.11.2");
    char ssid[40];
    gw_info_mask_ssid(kora_iot_get_gw_wsm()->ssid, ssid, sizeof ssid);
    cJSON_AddStringToObject(root, "wifi_ssid", ssid);
    cJSON *base = cJSON_CreateArray();
    struct {
        const char *name;
        bool support;
        const char *ver;
    } feats[] = {
        {"local_linkage", true, "4.0.0-beta.66"}, {"lan_linkage", true, "4.0.0-beta.66"}, {"voice_scene", false, nullptr},
        {"engi_mode", true, nullptr},            {"fault_transfer", true, nullptr},     {"security", true, nullptr},
        {"pull_local_logs", cloud_log_path_cb_is_set() == 1, nullptr},
    };
    for (const auto &f : feats) {
        cJSON *it = info_item(f.name, f.support, f.ver);
        if (it && base)
            cJSON_AddItemToArray(base, it);
    }
    cJSON_AddItemToObject(root, "gw_baseline", base);
    if (apps)
        cJSON_AddItemToObject(root, "gw_app", apps);
    return root;
}

void gw_info_report_base_once(void)
{
    if (gw_info_report_init() != 0)
        return;
    if (s_rep.first_requested)
        return;
    s_rep.first_requested = 1;
    cJSON *root = gw_info_report_first_build();
    if (root)
        post(root, 1, 0);
}

void gw_net_up_set_ops(const gw_net_up_ops *ops)
{
    s_rep.up_ops = ops ? *ops : gw_net_up_ops{};
}

void gw_info_lan_ip_meta_report(void)
{
    char ip[16] = "";
    if (get_gw_ip(ip, sizeof ip) != 0 || !ip[0]) {
        PR_ERR("Get LAN IP Fails");
        return;
    }
    if (strcmp(ip, s_rep.last_ip) == 0) {
        PR_INFO("same lan ip, skip meta report");
        return;
    }
    snprintf(s_rep.last_ip, sizeof s_rep.last_ip, "%s", ip);
    char value[64];
    snprintf(value, sizeof value, "{\"%s\":\"%s\"}", "lanIp", ip); // an address: digits and dots
    int rt = gw_http_report_meta("lanIp", value);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
}

void gw_info_wifi_channel_meta_report(void)
{
    uint8_t ch = 0;
    if (pal_wifi_get_cur_channel(&ch) != 0) {
        PR_ERR("Get channel Fails");
        return;
    }
    if (ch == s_rep.last_channel) {
        PR_INFO("same wifi channel, skip meta report");
        return;
    }
    s_rep.last_channel = ch;
    char value[48];
    snprintf(value, sizeof value, "{\"%s\":%d}", "wifiChannel", ch);
    int rt = gw_http_report_meta("wifiChannel", value);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
}

void gw_info_meta_forget(void)
{
    s_rep.last_ip[0] = 0;
    s_rep.last_channel = 0;
}

void gw_net_up_hook(int up)
{
    if (!up) {
        lan_scene_linkage_on_mqtt_online(0);
        return;
    }
    scene_linkage_update_from_server(0, (kora_hal_random_range(420) + 180) * 1000u);
    lan_scene_linkage_on_mqtt_online(1);
    if (s_rep.up_ops.subdev_on_mq_con)
        s_rep.up_ops.subdev_on_mq_con(1);
    group_scene_serve_relation_get_schedule();
    group_scene_serve_relation_get_post();
    home_security_init();
    gw_info_lan_ip_meta_report();
    gw_info_wifi_channel_meta_report();
    gw_info_report_base_once();
}

// ---- cloud-connection hooks ----

namespace {

int gw_mq_con_cb(void *)
{
    gw_net_up_hook(1);
    return 0;
}

int gw_mq_disc_cb(void *)
{
    gw_net_up_hook(0);
    return 0;
}

} // namespace

int gw_mq_event_hooks_reg(void)
{
    qx_subscribe_event("mqtt.con", "gw mq", gw_mq_con_cb, SUBSCRIBE_TYPE_NORMAL);
    qx_subscribe_event("mqtt.disc", "gw mq", gw_mq_disc_cb, SUBSCRIBE_TYPE_NORMAL);
    return 0;
}

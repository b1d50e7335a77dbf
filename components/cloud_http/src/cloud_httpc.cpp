// Gateway wrappers of the cloud object-storage API calls.
#include "cloud_httpc.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <stdarg.h>

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>

namespace {

int (*s_err_map)(const char *code) = nullptr;
std::atomic<CLOUD_HTTPC_DEV_POST_CB> s_dev_post{nullptr};

int post(const char *api, const char *ver, const char *dev_id, const char *body, cJSON **result)
{
    char *text = nullptr;
    CLOUD_HTTPC_DEV_POST_CB dev_post = s_dev_post.load();
    if (!dev_post)
        return -1;
    int rt = dev_post(api, ver, dev_id, body, result ? &text : nullptr);
    if (rt == 0 && result) {
        *result = text ? cJSON_Parse(text) : nullptr;
        if (!*result)
            rt = -9;
    }
    pal_free(text);
    return rt;
}

int check(const char *gw_id, cJSON **result)
{
    if (!gw_id) {
        PR_ERR("%s is null", "gw_id");
        return -2;
    }
    if (!result) {
        PR_ERR("%s is null", "result");
        return -2;
    }
    return 0;
}

const char *own_id(void)
{
    return kora_iot_get_gw_if()->id;
}

} // namespace

int cloud_httpc_ipc_storage_config_get(const char *gw_id, const char *json, cJSON **result)
{
    int rt = check(gw_id, result);
    return rt ? rt : post("kora.device.ipc.storage.config.get", "1.0", gw_id, json, result);
}

int cloud_httpc_storage_config_get_v1(const char *gw_id, int with_video, cJSON **result)
{
    int rt = check(gw_id, result);
    if (rt)
        return rt;
    char body[128];
    snprintf(body, sizeof body, "{\"withVideoDataStorage\":\"%s\"}", with_video ? "true" : "false");
    return post("kora.device.storage.config.get", "1.0", gw_id, body, result);
}

int cloud_httpc_common_storage_config_get(const char *gw_id, cJSON **result)
{
    int rt = check(gw_id, result);
    return rt ? rt : post("kora.device.storage.config.get", "2.0", gw_id, "{\"type\":\"Common\"}", result);
}

int cloud_httpc_media_storage_config_get(const char *gw_id, int kind, cJSON **result)
{
    int rt = check(gw_id, result);
    if (rt)
        return rt;
    return post("kora.device.storage.config.get", "3.0", gw_id,
                kind == 1 ? "{\"type\":\"MediaStor\"}" : "{\"type\":\"Motion\"}", result);
}

int cloud_httpc_ai_storage_config_get(const char *gw_id, cJSON **result)
{
    int rt = check(gw_id, result);
    return rt ? rt : post("kora.device.storage.config.get", "2.0", gw_id, "{\"type\":\"FaceDetect\"}", result);
}

int cloud_httpc_common_storage_config_get_by_size(int size, cJSON **result)
{
    char body[128];
    snprintf(body, sizeof body, "{\"type\":\"Common\",\"size\":\"%d\"}", size);
    return post("kora.device.storage.config.get", "4.0", own_id(), body, result);
}

int cloud_httpc_unify_token_get(const char *gw_id, cJSON **result)
{
    int rt = check(gw_id, result);
    return rt ? rt : post("kora.device.unify.token.get", "1.0", gw_id, nullptr, result);
}

int cloud_httpc_restriction_config_get(const char *gw_id, cJSON **result)
{
    int rt = check(gw_id, result);
    return rt ? rt : post("kora.device.restriction.config.get", "1.0", gw_id, nullptr, result);
}

namespace {

// A JSON string value of a caller's text.
std::string jstr(const char *s)
{
    cJSON *j = cJSON_CreateString(s);
    char *t = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string r = t ? t : "\"\"";
    cJSON_free(t);
    cJSON_Delete(j);
    return r;
}

} // namespace

int cloud_httpc_file_upload_complete(const char *gw_id, uint32_t time, const char *file_type, const char *extend,
                                     const char *bucket, const char *file)
{
    const char *names[] = {"gw_id", "p_filetype", "p_extend", "p_bucket", "p_file"};
    const char *vals[] = {gw_id, file_type, extend, bucket, file};
    for (int i = 0; i < 5; i++) {
        if (!vals[i]) {
            PR_ERR("%s is null", names[i]);
            return -2;
        }
    }
    // The texts travel as JSON strings: a quote in a file name cannot break the body.
    std::string body = "{\"time\":" + std::to_string(time) + ",\"fileType\":" + jstr(file_type) +
                       ",\"extend\":" + jstr(extend) + ",\"bucket\":" + jstr(bucket) + ",\"file\":" + jstr(file) + "}";
    return post("kora.device.common.file.upload.complete", "1.0", gw_id, body.c_str(), nullptr);
}

int cloud_httpc_sub_storage_secret_get(const char *gw_id, const char *node_id, cJSON **result)
{
    int rt = check(gw_id, result);
    if (rt)
        return rt;
    if (!node_id)
        return -2;
    std::string body = "{\"nodeId\":" + jstr(node_id) + "}";
    return post("kora.device.ipc.qx.sub.storage.secret.get", "1.0", gw_id, body.c_str(), result);
}

int cloud_httpc_sub_storage_config_get(const char *gw_id, const char *node_ids, int kind, cJSON **result)
{
    int rt = check(gw_id, result);
    if (rt)
        return rt;
    std::string body = "{\"type\":\"Motion\"}";
    if (kind == 1) {
        if (!node_ids)
            return -2;
        body = "{\"nodeIds\":[" + jstr(node_ids) + "],\"type\":\"MediaStor\"}";
    }
    return post("kora.device.qx.sub.stor.config.get", "2.0", gw_id, body.c_str(), result);
}

int cloud_httpc_sub_unify_config_get(const char *node_id, cJSON **result)
{
    if (!node_id || !result)
        return -2;
    std::string body = "{\"nodeId\":" + jstr(node_id) + "}";
    return post("kora.device.qx.sub.unify.config.get", "1.0", own_id(), body.c_str(), result);
}

int cloud_httpc_api_post(const char *api, const char *ver, const char *json, cJSON **result)
{
    if (!api || !ver || !json) {
        PR_ERR("NULL input");
        return -2;
    }
    return post(api, ver, own_id(), json, result);
}

int cloud_httpc_gw_storage_config_get_v1(cJSON **result)
{
    return cloud_httpc_storage_config_get_v1(own_id(), 0, result);
}

int cloud_httpc_gw_common_storage_config_get(cJSON **result)
{
    return cloud_httpc_common_storage_config_get(own_id(), result);
}

int cloud_httpc_gw_media_storage_config_get(int kind, cJSON **result)
{
    return cloud_httpc_media_storage_config_get(own_id(), kind, result);
}

int cloud_httpc_gw_unify_token_get(cJSON **result)
{
    return cloud_httpc_unify_token_get(own_id(), result);
}

int cloud_httpc_gw_restriction_config_get(cJSON **result)
{
    return cloud_httpc_restriction_config_get(own_id(), result);
}

int cloud_httpc_storage_err_map(const char *code)
{
    static const char *const order[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                        "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};
    if (code) {
        for (const char *o : order)
            if (strcasecmp(code, o) == 0)
                return CLOUD_HTTPC_ORDER_ERR;
    }
    return s_err_map ? s_err_map(code) : -1;
}

void cloud_httpc_set_errcode_map(int (*map)(const char *code))
{
    s_err_map = map;
}

void cloud_httpc_reg_dev_post(CLOUD_HTTPC_DEV_POST_CB cb)
{
    s_dev_post = cb;
}

// ---- device logs to the cloud ----

namespace {

constexpr size_t CLOUD_LOG_BUF = 5120;
constexpr size_t CLOUD_LOG_ROOM = 30; // the request writes its time stamp in place
std::mutex s_log_mu;
char *s_log_buf = nullptr;

const char *base_name(const char *file)
{
    if (!file)
        return "Null";
    const char *s = strrchr(file, '/');
    if (!s)
        s = strrchr(file, '\\');
    return s ? s + 1 : file;
}

} // namespace

int gw_cloud_log_init(void)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    if (!s_log_buf)
        s_log_buf = (char *)pal_malloc(CLOUD_LOG_BUF);
    return s_log_buf ? 0 : -3;
}

int gw_cloud_log_report(const char *file, int line, int, uint8_t kind, const char *fmt, ...)
{
    std::lock_guard<std::mutex> g(s_log_mu);
    POSIX_TM_S tm = {};
    uni_sum_time_get(0, &tm);
    if (!s_log_buf)
        return -2;
    memset(s_log_buf, 0, CLOUD_LOG_BUF);
    size_t len = 0;
    if (kind == 1) {
        int n = snprintf(s_log_buf, CLOUD_LOG_BUF, "[%02d-%02d %02d:%02d:%02d %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, "KORA", base_name(file), line);
        if (n <= 0)
            return -4376;
        len = (size_t)n < CLOUD_LOG_BUF ? (size_t)n : CLOUD_LOG_BUF - 1;
    }
    va_list ap;
    va_start(ap, fmt);
    int m = fmt ? vsnprintf(s_log_buf + len, CLOUD_LOG_BUF - len, fmt, ap) : -1;
    va_end(ap);
    if (m <= 0)
        return -4376;
    cJSON *o = cJSON_CreateObject();
    if (kind == 1)
        cJSON_AddStringToObject(o, "type", "ipc_log");
    else if (kind == 2)
        cJSON_AddStringToObject(o, "type", "kora_p2p_log");
    cJSON_AddStringToObject(o, "data", s_log_buf);
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return -3;
    size_t tl = strlen(text);
    if (tl + 1 + CLOUD_LOG_ROOM > CLOUD_LOG_BUF) {
        cJSON_free(text);
        return -1;
    }
    memcpy(s_log_buf, text, tl + 1);
    cJSON_free(text);
    return post("kora.device.log.report", "1.0", get_gw_dev_id(), s_log_buf, nullptr);
}

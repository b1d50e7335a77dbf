// The cloud's answer about a device's translation file, and the file's download with its HMAC.
#include "gw_matter_engine.h"
#include "gw_matter_trans_file_download.h"
#include "gw_zigbee_bridge.h"

#include "cloud_operation.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "uf_file.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// The URL without its query: a signed download URL's query is a credential.
std::string url_for_log(const char *url)
{
    std::string u(url ? url : "");
    size_t q = u.find('?');
    return q == std::string::npos ? u : u.substr(0, q);
}

int hexval(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool hmac_text_ok(const char *t)
{
    if (strlen(t) != 64)
        return false;
    for (int i = 0; i < 64; i++)
        if (hexval(t[i]) < 0)
            return false;
    return true;
}

// The options text of a request (a JSON object in a string).
std::string options_of(const subdev_dev_if *dev, int pro_type, int found)
{
    cJSON *o = cJSON_CreateObject();
    cJSON_AddNumberToObject(o, "tlsMode", 4);
    if (dev->tp == 3 && pro_type == 2) {
        int type = 0;
        gw_zigbee_bridge_type_get(dev, &type);
        cJSON_AddNumberToObject(o, "deviceType", type);
        cJSON_AddStringToObject(o, "protocolType", "zigbee");
        if (found == 1)
            cJSON_AddStringToObject(o, "fileSource", "product");
        else if (found == 2)
            cJSON_AddStringToObject(o, "fileSource", "device");
    }
    char *t = cJSON_PrintUnformatted(o);
    std::string s = t ? t : "";
    cJSON_free(t);
    cJSON_Delete(o);
    return s;
}

// A text member copied into its field: 0, -1 missing or mistyped (its line), -2 too long.
int text_of(const cJSON *ans, const char *name, char *out, size_t size)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ans, name);
    if (!cJSON_IsString(v) || !v->valuestring) {
        PR_ERR("Get %s from http json failed.", name);
        return -1;
    }
    if (strlen(v->valuestring) >= size)
        return -2;
    snprintf(out, size, "%s", v->valuestring);
    return 0;
}

int int_of(const cJSON *ans, const char *name, int *out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(ans, name);
    if (!cJSON_IsNumber(v)) {
        PR_ERR("Get %s from http json failed.", name);
        return -1;
    }
    *out = v->valueint;
    return 0;
}

int answer_parse(const cJSON *ans, engine_file_info *info)
{
    PR_DEBUG("Analysis json data.");
    const cJSON *fe = cJSON_GetObjectItemCaseSensitive(ans, "file_exists");
    if (cJSON_IsFalse(fe)) {
        PR_NOTICE("----->Cloud file not exist<-----");
        return DP_ENGINE_FILE_NOT_EXIST;
    }
    memset(info, 0, sizeof *info);
    bool too_long = false;
    int tls = 0, r;
    if ((r = text_of(ans, "url", info->url, sizeof info->url)) == -1)
        return -1;
    too_long |= r == -2;
    if ((r = text_of(ans, "latestVersion", info->latestVersion, sizeof info->latestVersion)) == -1)
        return -1;
    too_long |= r == -2;
    if (int_of(ans, "type", &info->type) != 0)
        return -1;
    const cJSON *nu = cJSON_GetObjectItemCaseSensitive(ans, "needUpgrade");
    if (!nu) {
        PR_ERR("Get needUpgrade from http json failed.");
        return -1;
    }
    info->needUpgrade = !cJSON_IsFalse(nu);
    if ((r = text_of(ans, "name", info->name, sizeof info->name)) == -1)
        return -1;
    too_long |= r == -2;
    if ((r = text_of(ans, "hmac", info->hmac, sizeof info->hmac)) == -1)
        return -1;
    too_long |= r == -2;
    if (int_of(ans, "size", &info->size) != 0 || int_of(ans, "tlsMode", &tls) != 0)
        return -1;
    if (too_long) {
        PR_ERR("Get file_info success but out buffer is too short.");
        return -1;
    }
    PR_DEBUG("===================print all file info START=================");
    PR_DEBUG("url:%s.", url_for_log(info->url).c_str());
    PR_DEBUG("type:%d.", info->type);
    PR_DEBUG("size:%d.", info->size);
    PR_DEBUG("hmac:%s.", info->hmac);
    PR_DEBUG("latestVersion:%s.", info->latestVersion);
    PR_DEBUG("needUpgrade:%s.", info->needUpgrade ? "true" : "false");
    PR_DEBUG("name:%s.", info->name);
    PR_DEBUG("tlsMode:%d.", tls);
    PR_DEBUG("===================print all file info STOP=================");
    if (tls != 4) {
        PR_ERR("The tleMode returned is incorrect.%d != %d", tls, 4);
        return -1;
    }
    if (!hmac_text_ok(info->hmac)) {
        PR_ERR("Get hmac from http json failed.");
        return -1;
    }
    if (info->size < 1 || (uint32_t)info->size > dp_engine_file_max_get()) {
        PR_ERR("Get size from http json failed.");
        return -1;
    }
    return 0;
}

struct dl_sink {
    const engine_file_info *info;
    uint8_t *buf;
    uint32_t cap, len, index;
};

int dl_data(void *user, uint32_t total, uint32_t handed, uint8_t *data, uint32_t len, uint32_t *left)
{
    dl_sink *s = (dl_sink *)user;
    *left = 0;
    PR_DEBUG("Receive File Data, Name:%s Total_len:%d Offset:%d Len:%d index:%d. %p", s->info->name, (int)total,
             (int)handed, (int)len, (int)s->index++, (void *)s->buf);
    if (!s->buf) {
        PR_ERR("tmp_sto_buffer is NULL.");
        return -1;
    }
    if (len > s->cap - s->len)
        return -1;
    memcpy(s->buf + s->len, data, len);
    s->len += len;
    return 0;
}

} // namespace

uint32_t dp_engine_file_max_get(void)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    uint32_t max = DP_ENGINE_FILE_MAX_DEFAULT;
    if (uf_kv_read(DP_ENGINE_FILE_CFG, &data, &len) == 0) {
        cJSON *j = cJSON_Parse((const char *)data);
        const cJSON *m = cJSON_GetObjectItemCaseSensitive(j, "file_max");
        if (cJSON_IsNumber(m) && m->valuedouble >= 1 && m->valuedouble <= 0x7FFFFFFF)
            max = (uint32_t)m->valuedouble;
        cJSON_Delete(j);
    }
    pal_free(data);
    return max;
}

int dp_engine_file_param_fill(HTTP_GET_FILE_PARAM_T *rec, const char *dev_id, int pro_type, const char *version)
{
    if (!rec || !dev_id) {
        PR_ERR("Invalid param");
        return -2;
    }
    memset(rec, 0, sizeof *rec);
    snprintf(rec->nodeId, sizeof rec->nodeId, "%s", dev_id);
    rec->pro_type = pro_type;
    snprintf(rec->engineVersion, sizeof rec->engineVersion, "%s", DP_ENGINE_VERSION);
    if (version && version[0]) {
        // A version only for a file the gateway holds under one of the device's keys; else the
        // request goes in the new-device form.
        char key[DP_ENGINE_FILE_KEY_LEN];
        int found = 0;
        if (dp_engine_file_key_get(dev_id, pro_type, sizeof key, key, &found) == 0)
            snprintf(rec->version, sizeof rec->version, "%s", version);
    }
    return 0;
}

int kora_engine_file_info_get(const HTTP_GET_FILE_PARAM_T *rec, engine_file_info *info)
{
    if (!rec || !info) {
        PR_ERR("Invalid param");
        return -2;
    }
    GW_CNTL_S *gw = get_gw_cntl();
    if (!gw || !gw->gw_if.id[0]) {
        PR_ERR("%s is null", "dev_id");
        return -2;
    }
    const subdev_dev_if *dev = kora_iot_get_dev_if(rec->nodeId);
    if (!dev) {
        PR_ERR("kora_iot_get_dev_if fail, %s", rec->nodeId);
        return -1;
    }
    int found = 0;
    if (rec->version[0]) {
        char key[DP_ENGINE_FILE_KEY_LEN];
        dp_engine_file_key_get(rec->nodeId, rec->pro_type, sizeof key, key, &found);
    }
    cJSON *body = cJSON_CreateObject();
    cJSON_AddStringToObject(body, "nodeId", rec->nodeId);
    cJSON_AddNumberToObject(body, "type", rec->pro_type);
    if (rec->version[0])
        cJSON_AddStringToObject(body, "version", rec->version);
    cJSON_AddStringToObject(body, "engineVersion", rec->engineVersion);
    cJSON_AddStringToObject(body, "options", options_of(dev, rec->pro_type, found).c_str());
    char *text = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!text) {
        PR_ERR("Malloc HTTP_GET_LUA_FILE_PARAM fail.");
        return -3;
    }
    size_t n = strlen(text);
    if (n >= DP_ENGINE_FILE_POST_BUF) {
        PR_ERR("Get file post data size is to short[%d/%d] %s!!!", (int)n, DP_ENGINE_FILE_POST_BUF, rec->nodeId);
        cJSON_free(text);
        return -1;
    }
    PR_DEBUG("Get file info from cloud, post_data:%s", text);
    cJSON *result = nullptr;
    int r = iot_httpc_common_post(DP_ENGINE_FILE_API, DP_ENGINE_FILE_API_VER, nullptr, gw->gw_if.id, text, nullptr,
                                  &result);
    cJSON_free(text);
    if (r != 0) {
        PR_ERR("Http get file info fail, ret:%d.", r);
        cJSON_Delete(result);
        return r;
    }
    r = answer_parse(result, info);
    cJSON_Delete(result);
    return r;
}

int kora_engine_file_download_by_info(const engine_file_info *info, uint8_t *buf, uint32_t buf_size,
                                      uint32_t *received)
{
    if (!info || !buf || !received)
        return -2;
    dl_sink s = {info, buf, buf_size, 0, 0};
    uint8_t mac[32] = {0};
    int r = iot_httpc_gw_download_file(info->url, DP_ENGINE_FILE_BLOCK, dl_data, &s, (uint32_t)info->size, mac);
    *received = s.len;
    if (r != 0) {
        PR_ERR("Download file fail, ret:%d url:%s", r, url_for_log(info->url).c_str());
        return -1;
    }
    char calc[65];
    for (int i = 0; i < 32; i++)
        snprintf(calc + 2 * i, 3, "%02x", mac[i]);
    PR_DEBUG("Target file hmac:%s", info->hmac);
    PR_DEBUG("SDK calc file hmac:%s", calc);
    if (!hmac_text_ok(info->hmac)) {
        PR_ERR("file hmac check fail");
        return -1;
    }
    uint8_t diff = 0; // constant time over all 32 bytes
    for (int i = 0; i < 32; i++)
        diff |= (uint8_t)(((hexval(info->hmac[2 * i]) << 4) | hexval(info->hmac[2 * i + 1])) ^ mac[i]);
    if (diff != 0) {
        PR_ERR("file hmac check fail");
        return -1;
    }
    if (s.len != (uint32_t)info->size) {
        PR_ERR("Download file fail, ret:%d url:%s", -1, url_for_log(info->url).c_str());
        return -1;
    }
    PR_NOTICE("file hmac check success");
    return 0;
}

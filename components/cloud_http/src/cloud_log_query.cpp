// The cloud's log query ("logQry"): the packed local log is uploaded to the log path of the motion
// storage configuration on the message module's thread and the result is published as protocol 45.
#include <stdio.h>
#include <string.h>

#include "cloud_storage.h"
#include "com_mmod.h"
#include "gw_cntl.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#define CLOUD_LOG_UUID_MAX 32
#define CLOUD_LOG_PROTOCOL 45

static cloud_log_path_cb s_log_path_cb;
static uint16_t s_msg_id;
static int s_registered;

void cloud_set_log_path_cb(cloud_log_path_cb cb) { s_log_path_cb = cb; }
int cloud_log_path_cb_is_set(void) { return s_log_path_cb ? 1 : 0; }

int cloud_log_resp_send(const char *uuid, const char *bucket, const char *log_path, const char *name,
                        const char *list) {
    if (!uuid || !bucket || !log_path || !name || !list) {
        PR_ERR("Para null.");
        return -2;
    }
    if (strlen(uuid) > CLOUD_LOG_UUID_MAX) {
        PR_ERR("uuid err:%d.", (int)strlen(uuid));
        return -2;
    }
    char *buf = (char *)pal_malloc(512);
    if (!buf) {
        PR_ERR("Para null.");
        return -3;
    }
    char url[128];
    snprintf(url, sizeof url, "%s%s", log_path, name);
    snprintf(buf, 512, "{\"success\":%s,\"devId\":\"%s\",\"logUrl\":\"%s\",\"logSuf\":\"%s\",\"uuid\":\"%s\",\"bucket\":\"%s\"}",
             "true", kora_iot_get_gw_if()->id, url, list, uuid, bucket);
    PR_DEBUG("resp:%s", buf);
    int ret = mqc_prot_data_rept(CLOUD_LOG_PROTOCOL, buf, 0, 0, nullptr, nullptr);
    if (ret != 0) PR_ERR("mqc_prot_data_rept fails %d", ret);
    pal_free(buf);
    return ret;
}

static void cloud_log_upload(GW_UNI_MSG_S *msg) {
    if (!msg || !msg->data) {
        PR_ERR("Param is null.");
        return;
    }
    char *uuid = (char *)msg->data;
    if (msg->len > CLOUD_LOG_UUID_MAX) {
        PR_ERR("Param uuid length too long,length:%d.", (int)msg->len);
        pal_free(uuid);
        return;
    }
    cloud_storage_cfg *c = (cloud_storage_cfg *)pal_calloc(1, sizeof(cloud_storage_cfg));
    char host[260], name[64], local[64] = {0}, list[128] = {0};
    POSIX_TM_S tm = {};
    int ret;
    if (!c) goto out;
    ret = get_storage_config(c, 0);
    if (ret != 0) {
        PR_ERR("get_storage_config err: %d.", ret);
        goto out;
    }
    snprintf(host, sizeof host, "%s.%s", c->bucket, c->endpoint);
    ret = cloud_operation_require_ca(host, 2);
    if (ret != 0) {
        PR_ERR("require ca fail:%d", ret);
        goto out;
    }
    uni_sum_time_get(0, &tm);
    if (snprintf(name, sizeof name, "/%s_%d%02d%02d%02d%02d%02d.tar.gz", kora_iot_get_gw_if()->id,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) >= (int)sizeof name) {
        PR_ERR("log object name too long.");
        goto out;
    }
    if (!s_log_path_cb) {
        PR_ERR("gw_app_log_path_cb is null.");
        goto out;
    }
    s_log_path_cb(local, sizeof local);
    ret = cloud_put_file(c, "https", CLOUD_PATH_LOG, local, name, "application/txt", list, sizeof list);
    if (ret != 0) {
        PR_ERR("post_file_to_oss err: %d.", ret);
        goto out;
    }
    cloud_log_resp_send(uuid, c->bucket, c->log_path, name, list);
out:
    if (c) {
        memset(c, 0, sizeof *c);
        pal_free(c);
    }
    pal_free(uuid);
}

int cloud_log_upload_register(uint16_t *msg_id) {
    if (!s_registered) {
        int ret = cmmod_reg_msgcb(cloud_log_upload, &s_msg_id);
        if (ret != 0) return ret;
        mqc_pro22_reg_ext_proto("logQry", cloud_log_query_cb);
        s_registered = 1;
    }
    if (msg_id) *msg_id = s_msg_id;
    return 0;
}

int cloud_log_query_cb(cJSON *data) {
    const cJSON *u = cJSON_GetObjectItemCaseSensitive(data, "uuid");
    if (!cJSON_IsString(u) || !u->valuestring) {
        PR_ERR("Para null");
        return -9;
    }
    PR_DEBUG("rev log query.uuid:%s", u->valuestring);
    size_t n = strlen(u->valuestring);
    char *copy = (char *)pal_malloc(n + 1);
    if (!copy) {
        PR_ERR("Para null");
        return -9;
    }
    memcpy(copy, u->valuestring, n + 1);
    int ret = cmmod_post_msg(s_msg_id, copy, (uint32_t)n);
    if (ret != 0) {
        pal_free(copy);
        PR_ERR("upload_log err:%d.", ret);
    }
    return ret;
}

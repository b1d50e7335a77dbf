// Chunked file uploads to object storage: OSS appends to one object, S3 and Azure write one
// object per chunk named by its sequence number.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "cloud_httpc.h"
#include "cloud_storage.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

static int cloud_put_resp_check(http_inf_session *resp) {
    if (!resp) return -2;
    if (resp->status == 200 || resp->status == 201) return 0;
    PR_ERR("OSS Put Fail.%d", (int)resp->status);
    return CLOUD_PUT_ERR_STATUS;
}

int cloud_put_chunk(cloud_storage_cfg *c, const char *scheme, int path_type, const char *name,
                    const char *content_type, const uint8_t *data, uint32_t len, int position, int seq) {
    if (!scheme || !c || !name || !content_type || !data || path_type < 0 || path_type > 6 || len == 0) {
        PR_ERR("input is invalid");
        return -2;
    }
    // Path types 5 and 6 are not known here: they select the detection prefix.
    const char *prefix = cloud_path_prefix(c, path_type > 4 ? CLOUD_PATH_DETECT : path_type);
    char obj[256], url[512];
    int n;
    bool oss = !strcmp(c->provider, "oss");
    if (oss) {
        n = snprintf(obj, sizeof obj, "%s%d", name, 1);
        if (n > 0 && (size_t)n < sizeof obj)
            n = snprintf(url, sizeof url, "%s://%s.%s%s/%s?append&position=%d", scheme, c->bucket, c->endpoint,
                         prefix, obj, position);
    } else if (!strcmp(c->provider, "s3") || !strcmp(c->provider, "azure")) {
        n = snprintf(obj, sizeof obj, "%s%d", name, seq);
        if (n > 0 && (size_t)n < sizeof obj) {
            if (c->provider[0] == 's')
                n = snprintf(url, sizeof url, "%s://%s.%s%s/%s", scheme, c->bucket, c->endpoint, prefix, obj);
            else
                n = snprintf(url, sizeof url, "%s://%s%s/%s%s/%s%s", scheme, c->ak, c->endpoint, c->bucket, prefix,
                             obj, c->token);
        }
    } else {
        PR_ERR("config->provider = %s.", c->provider);
        return -2;
    }
    if (n < 0 || (size_t)n >= sizeof url) {
        PR_ERR("input is invalid");
        return -2;
    }
    n = snprintf(c->object_key, sizeof c->object_key, "%s/%s", prefix, obj);
    if (n < 0 || (size_t)n >= sizeof c->object_key) {
        PR_ERR("input is invalid");
        return -2;
    }
    char shown[512];
    snprintf(shown, sizeof shown, "%.*s", (int)strcspn(url, "?"), url);
    PR_DEBUG("Final POST:%s", shown);
    snprintf(c->content_type, sizeof c->content_type, "%s", content_type);
    c->position = position;
    c->append = oss ? 1 : 0;
    int ret = oss ? http_inf_post_simple(url, cloud_put_resp_check, data, len, cloud_put_header_hook, c, nullptr)
                  : http_inf_put_simple(url, cloud_put_resp_check, data, len, cloud_put_header_hook, c, nullptr);
    if (ret != 0) {
        PR_ERR("HTTP Put Content Fails: %d", ret);
        return -1;
    }
    return 0;
}

// "1,2,...,n" into list; -1 when it does not fit.
static int suffix_list(int pieces, char *list, size_t size) {
    size_t used = 0;
    for (int i = 1; i <= pieces; i++) {
        int n = snprintf(list + used, size - used, i == 1 ? "%d" : ",%d", i);
        if (n < 0 || (size_t)n >= size - used) return -1;
        used += (size_t)n;
    }
    return 0;
}

int cloud_put_file(cloud_storage_cfg *c, const char *scheme, int path_type, const char *local_path, const char *name,
                   const char *content_type, char *list, uint32_t list_size) {
    if (!c || !scheme || !local_path || !name || !content_type || !list || list_size == 0) {
        PR_ERR("Input Is Invalid");
        return -1;
    }
    struct stat st;
    if (stat(local_path, &st) != 0) {
        PR_ERR("File Not Exist:%s", local_path);
        return -2;
    }
    uint32_t size = (uint32_t)st.st_size;
    PR_DEBUG("File:%s", local_path);
    PR_DEBUG("File Size:%d", (int)size);
    PR_DEBUG("content_type:%s", content_type);
    const uint32_t chunk = size < 1048576 ? 102400 : 512000;
    const bool oss = !strcmp(c->provider, "oss");
    const int pieces = oss ? 1 : (int)((size + chunk - 1) / chunk);
    // The list is checked before anything is sent, so it is never cut short.
    char *tmp = (char *)pal_malloc(list_size);
    if (!tmp) {
        PR_ERR("Malloc Fail.");
        return -4;
    }
    if (pieces > 0 && suffix_list(pieces, tmp, list_size) != 0) {
        PR_ERR("oss_put_object_from_file failed:%d\n", -2);
        pal_free(tmp);
        return -2;
    }
    FILE *f = fopen(local_path, "rb");
    if (!f) {
        PR_ERR("File Open Fails:%s", local_path);
        pal_free(tmp);
        return -3;
    }
    uint8_t *buf = (uint8_t *)pal_malloc(chunk);
    if (!buf) {
        PR_ERR("Malloc Fail.");
        fclose(f);
        pal_free(tmp);
        return -4;
    }
    if (name[0] == '/') name++;
    uint32_t pos = 0;
    int seq = 1, ret = 0;
    while (pos < size) {
        size_t got = fread(buf, 1, chunk, f);
        PR_DEBUG("pos:%d total size:%d actual_read:%d", (int)pos, (int)size, (int)got);
        if (got == 0) {
            ret = -5; // the file shrank while it was read
            break;
        }
        int r = cloud_put_chunk(c, scheme, path_type, name, content_type, buf, (uint32_t)got, (int)pos, seq);
        if (r != 0) {
            PR_ERR("oss_put_object_from_file put object failed=[%d] ", r);
            ret = -5;
            break;
        }
        seq++;
        pos += (uint32_t)got;
    }
    if (ret == 0) {
        PR_DEBUG("sque:%d.", seq - 1);
        if (pieces > 0 && (oss || seq - 1 > 0)) snprintf(list, list_size, "%s", tmp);
    } else {
        PR_ERR("oss_put_object_from_file failed:%d\n", ret);
    }
    pal_free(buf);
    pal_free(tmp);
    fclose(f);
    return ret;
}

// ---- Fragment uploads: one PUT of a known total length whose body the caller streams ----

int kora_imm_cloud_put_fragment_data_start(cloud_storage_cfg *c, int cfg_type, int method, const char *name,
                                           const char *content_type, uint32_t total, cloud_put_fragment **out) {
    if (!c || !name || !content_type || total == 0 || !out) {
        PR_ERR("input is invalid");
        return -2;
    }
    int path_type = 0;
    char scheme[32];
    if (cloud_put_path_type_get(cfg_type, &path_type) != 0 || cloud_put_scheme_get(method, scheme) != 0) return -2;
    const char *prefix = cloud_path_prefix(c, path_type);
    char url[512];
    int n = !strcmp(c->provider, "azure")
                ? snprintf(url, sizeof url, "%s://%s%s/%s%s/%s%s", scheme, c->ak, c->endpoint, c->bucket, prefix,
                           name, c->token)
                : snprintf(url, sizeof url, "%s://%s.%s%s/%s", scheme, c->bucket, c->endpoint, prefix, name);
    int kn = snprintf(c->object_key, sizeof c->object_key, "%s/%s", prefix, name);
    if (n < 0 || (size_t)n >= sizeof url || kn < 0 || (size_t)kn >= sizeof c->object_key) {
        PR_ERR("input is invalid");
        return -2;
    }
    snprintf(c->content_type, sizeof c->content_type, "%s", content_type);
    c->append = 0;
    cloud_put_fragment *f = (cloud_put_fragment *)pal_calloc(1, sizeof(cloud_put_fragment));
    if (!f) {
        PR_ERR("cloud put fragment data malloc failed\n");
        return -3;
    }
    char shown[512];
    snprintf(shown, sizeof shown, "%.*s", (int)strcspn(url, "?"), url);
    int ret = -1;
    for (int i = 0; i < 2 && ret != 0; i++) {
        ret = http_inf_put_raw(url, total, f, cloud_put_header_hook, c);
        if (ret != 0) {
            PR_ERR("Send request failed: %d", ret);
            if (f->conn) http_inf_raw_close(f);
        }
    }
    if (ret != 0) {
        PR_ERR("HTTPS PUT fail:%s,size %d,ret %d", shown, (int)total, ret);
        pal_free(f);
        return HTTP_INF_ERR_OPEN;
    }
    PR_DEBUG("cloud put fragment data start: [%p]\n", (void *)f);
    *out = f;
    return 0;
}

int kora_imm_cloud_put_fragment_data_process(cloud_put_fragment **h, const uint8_t *data, int len) {
    if (!h || !*h || !data || len <= 0) {
        PR_ERR("stop cloud put fragment data param error\n");
        return -2;
    }
    int n = http_inf_raw_write(*h, data, (uint32_t)len, 0);
    if (n != len) {
        http_inf_raw_close(*h);
        pal_free(*h);
        *h = nullptr;
        return -708;
    }
    return 0;
}

int cloud_put_fragment_stop(cloud_put_fragment **h) {
    if (!h || !*h) {
        PR_ERR("stop cloud put fragment data param error\n");
        return -2;
    }
    int ret = http_inf_raw_get_resp(*h);
    if (ret != 0)
        ret = HTTP_INF_ERR_RESP_HEAD;
    else
        ret = cloud_put_resp_check(*h);
    http_inf_raw_close(*h);
    pal_free(*h);
    *h = nullptr;
    return ret;
}

int cloud_file_upload_complete(const char *file_type, const char *extend, const char *bucket, const char *object_key) {
    if (!file_type || !extend || !bucket || !object_key) return -2;
    return cloud_httpc_file_upload_complete(kora_iot_get_gw_if()->id, uni_time_get_posix(), file_type, extend, bucket,
                                            object_key);
}

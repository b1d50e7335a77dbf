// Upload of a local file to the cloud's log storage in packets, with its own storage
// configuration, kept HTTP session and request signing (COS, S3, Azure).
#include "kora_file_storage_upd.h"

#include <pthread.h>

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <mbedtls/md.h>
#include <mbedtls/sha256.h>

#include "base_event.h"
#include "cloud_operation.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "http_manager.h"
#include "iot_httpc.h"
#include "uni_utilities.h"
#include "mqc_app.h"
#include "pal_fs.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

namespace {

kora_file_storage_cfg s_cfg;
pthread_mutex_t s_upload_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t s_once = PTHREAD_ONCE_INIT;
http_mgr_session *s_session;
std::atomic<int> s_stop{0};
int s_biz = KFS_BIZ_LOG;

const char *const k_keys[KFS_FIELD_NUM] = {"provider", "ak", "sk", "bucket", "endpoint", "token", "region",
                                           "pathConfig"};

const char *f(int i) { return s_cfg.fields[i] ? s_cfg.fields[i] : ""; }

void hex_of(const uint8_t *d, size_t n, char *out)
{
    static const char h[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = h[d[i] >> 4];
        out[2 * i + 1] = h[d[i] & 15];
    }
    out[2 * n] = 0;
}

void hmac256(const uint8_t *key, size_t klen, const char *msg, size_t mlen, uint8_t out[32])
{
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), key, klen, (const uint8_t *)msg, mlen, out);
}

void set_hdr(kfs_header *h, const char *name, const char *value)
{
    snprintf(h->name, sizeof h->name, "%s", name);
    snprintf(h->value, sizeof h->value, "%s", value);
}

int stop_cb(void *)
{
    s_stop = 1;
    return 0;
}

void once_init(void)
{
    qx_subscribe_event(KFS_STOP_EVENT, "file_upd", stop_cb, SUBSCRIBE_TYPE_NORMAL);
}

int sign_s3(uint32_t t, kfs_header *out, int max)
{
    if (max < 4)
        return -2;
    time_t tt = (time_t)t;
    struct tm tm;
    gmtime_r(&tt, &tm);
    char amz_date[32], day[9];
    // "YYYYMMDDTHHMMSSZ": a clock outside years 0..9999 gives no signature.
    if (snprintf(amz_date, sizeof amz_date, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) != 16)
        return -2;
    memcpy(day, amz_date, 8);
    day[8] = 0;
    static const char signed_hdrs[] = "host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
    const char *object = s_cfg.object ? s_cfg.object : "";
    size_t cap = 512 + strlen(f(KFS_TOKEN)) + strlen(object) + strlen(f(KFS_BUCKET)) + strlen(f(KFS_ENDPOINT));
    char *canon = (char *)pal_malloc(cap);
    if (!canon) {
        PR_ERR("%s null", "canonical_request");
        return -3;
    }
    int n = snprintf(canon, cap,
                     "PUT\n%s\n\nhost:%s.%s\nx-amz-content-sha256:UNSIGNED-PAYLOAD\nx-amz-date:%s\n"
                     "x-amz-security-token:%s\n\n%s\nUNSIGNED-PAYLOAD",
                     object, f(KFS_BUCKET), f(KFS_ENDPOINT), amz_date, f(KFS_TOKEN), signed_hdrs);
    uint8_t dig[32];
    mbedtls_sha256_ret((const uint8_t *)canon, (size_t)n, dig, 0);
    pal_free(canon);
    char dig_hex[65];
    hex_of(dig, 32, dig_hex);
    char sts[256];
    int sn = snprintf(sts, sizeof sts, "AWS4-HMAC-SHA256\n%s\n%s/%s/s3/aws4_request\n%s", amz_date, day,
                      f(KFS_REGION), dig_hex);
    if (sn < 0 || (size_t)sn >= sizeof sts)
        return -2;
    // The key text "AWS4" and the secret: at most 63 characters.
    char key0[64];
    int kn = snprintf(key0, sizeof key0, "AWS4%s", f(KFS_SK));
    if (kn < 0 || (size_t)kn >= sizeof key0) {
        memset(key0, 0, sizeof key0);
        return -2;
    }
    uint8_t k1[32], k2[32], k3[32], k4[32], sig[32];
    hmac256((const uint8_t *)key0, (size_t)kn, day, 8, k1);
    memset(key0, 0, sizeof key0);
    hmac256(k1, 32, f(KFS_REGION), strlen(f(KFS_REGION)), k2);
    hmac256(k2, 32, "s3", 2, k3);
    hmac256(k3, 32, "aws4_request", 12, k4);
    hmac256(k4, 32, sts, (size_t)sn, sig);
    memset(k1, 0, sizeof k1);
    memset(k4, 0, sizeof k4);
    char sig_hex[65];
    hex_of(sig, 32, sig_hex);
    set_hdr(&out[0], "x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    snprintf(out[1].name, sizeof out[1].name, "Authorization");
    snprintf(out[1].value, sizeof out[1].value,
             "AWS4-HMAC-SHA256 Credential=%s/%s/%s/s3/aws4_request,SignedHeaders=%s,Signature=%s", f(KFS_AK), day,
             f(KFS_REGION), signed_hdrs, sig_hex);
    set_hdr(&out[2], "x-amz-date", amz_date);
    set_hdr(&out[3], "x-amz-security-token", f(KFS_TOKEN));
    return 4;
}

int sign_azure(kfs_header *out, int max)
{
    const char *sv = strstr(f(KFS_TOKEN), "sv=");
    if (!sv) {
        PR_ERR("TOKEN has no sv");
        return 0;
    }
    if (max < 2)
        return -2;
    sv += 3;
    size_t n = strcspn(sv, "&");
    if (n > 31)
        n = 31;
    char ver[32];
    memcpy(ver, sv, n);
    ver[n] = 0;
    PR_DEBUG("SV = %s", ver);
    set_hdr(&out[0], "x-ms-blob-type", "BlockBlob");
    set_hdr(&out[1], "x-ms-version", ver);
    return 2;
}

// URL shown in logs: without its query, which may carry a shared access signature.
void shown_url(const char *url, char *out, size_t size)
{
    snprintf(out, size, "%.*s", (int)strcspn(url, "?"), url);
}

} // namespace

kora_file_storage_cfg *kora_file_storage_cfg_get(void)
{
    return &s_cfg;
}

void kora_file_storage_cfg_clear(void)
{
    for (char *&p : s_cfg.fields) {
        if (p)
            memset(p, 0, strlen(p));
        pal_free(p);
        p = nullptr;
    }
    pal_free(s_cfg.object);
    s_cfg.object = nullptr;
}

const char *kora_file_storage_biz_name(void)
{
    return s_biz == KFS_BIZ_LOG ? "log" : s_biz == KFS_BIZ_NILM ? "nilm" : nullptr;
}

void kora_file_storage_session_close(void)
{
    if (s_session)
        http_session_destory(s_session);
    s_session = nullptr;
    s_stop = 0;
    kora_file_storage_cfg_clear();
}

int kora_file_storage_config_get(void)
{
    if (s_cfg.fields[KFS_TOKEN] && s_cfg.fields[KFS_BUCKET])
        return 0;
    cJSON *r = nullptr;
    int ret;
    if (s_biz == KFS_BIZ_LOG) {
        ret = iot_httpc_common_post_inplace("vesta.device.log.storage.config.get", "1.0", get_gw_dev_id(), nullptr,
                                            0, &r);
    } else if (s_biz == KFS_BIZ_NILM) {
        char *body = (char *)pal_malloc(64);
        if (!body) {
            PR_ERR("malloc err");
            return -3;
        }
        snprintf(body, 64, "{\"bizType\":\"%s\"}", "nilm");
        ret = iot_httpc_common_post_inplace("vesta.device.log.storage.config.get", "1.1", get_gw_dev_id(), body, 64,
                                            &r);
        pal_free(body);
    } else {
        PR_ERR("biz type err");
        return -1;
    }
    if (ret != 0) {
        PR_ERR("get stroage config err,rt:%d", ret);
        cJSON_Delete(r);
        return ret;
    }
    for (int i = 0; i < KFS_FIELD_NUM && ret == 0; i++) {
        const cJSON *v = cJSON_GetObjectItem(r, k_keys[i]);
        if (!cJSON_IsString(v) || !v->valuestring) {
            PR_ERR("fail to get value for key %s", k_keys[i]);
            ret = -9;
            break;
        }
        s_cfg.fields[i] = mm_strdup(v->valuestring);
        if (!s_cfg.fields[i]) {
            PR_ERR("Malloc err");
            ret = -3;
        }
    }
    if (ret != 0)
        kora_file_storage_cfg_clear();
    cJSON_Delete(r);
    return ret;
}

int kora_file_storage_sign_headers(uint32_t t, kfs_header *out, int max)
{
    if (!out || max < 1)
        return -2;
    const char *p = f(KFS_PROVIDER);
    if (!strcmp(p, "cos")) {
        if (max < 2)
            return -2;
        snprintf(out[0].name, sizeof out[0].name, "Authorization");
        if (kora_file_storage_cos_auth(f(KFS_AK), f(KFS_SK), s_cfg.object ? s_cfg.object : "", t, out[0].value,
                                       sizeof out[0].value) != 0) {
            PR_ERR("malloc last sign err");
            return -3;
        }
        set_hdr(&out[1], "x-cos-security-token", f(KFS_TOKEN));
        return 2;
    }
    if (!strcmp(p, "s3"))
        return sign_s3(t, out, max);
    if (!strcmp(p, "azure"))
        return sign_azure(out, max);
    return 0;
}

void kora_file_storage_header_hook(http_conn *conn, void *)
{
    if (!conn) {
        PR_ERR("session was null");
        return;
    }
    kfs_header *h = (kfs_header *)pal_malloc(sizeof(kfs_header) * KFS_HEADERS_MAX);
    if (!h) {
        PR_ERR("malloc auth err %d", (int)(sizeof(kfs_header) * KFS_HEADERS_MAX));
        return;
    }
    int n = kora_file_storage_sign_headers(uni_time_get_posix(), h, KFS_HEADERS_MAX);
    for (int i = 0; i < n; i++)
        http_add_header(conn, h[i].name, h[i].value);
    memset(h, 0, sizeof(kfs_header) * KFS_HEADERS_MAX);
    pal_free(h);
}

int kora_file_storage_http_put(const char *url, const uint8_t *data, uint32_t len)
{
    if (!http_manager_get()) {
        PR_ERR("%s null", "http_manager");
        return -2;
    }
    s_session = http_session_create(url, 1);
    if (!s_session) {
        PR_ERR("%s null", "file_storage_ctrl.http_sesion");
        return -1;
    }
    http_inf_req req = {};
    req.method = HTTP_METHOD_PUT;
    req.url = url;
    req.version = 1;
    req.body = data;
    req.body_len = len;
    req.header_hook = kora_file_storage_header_hook;
    int ret = http_send(s_session, &req, HTTP_OPT_KEEP_ALIVE);
    if (ret != 0) {
        PR_ERR("http send request failed, rt:%d", ret);
        return KFS_ERR_SEND;
    }
    http_resp_head head = {};
    ret = http_receive(s_session, &head);
    uint32_t status = ret == 0 ? head.status : 255;
    if (ret == 0) {
        // The answer's body is read so that the kept connection starts clean for the next packet.
        uint8_t *body = nullptr;
        if (head.chunked || (head.content_length > 0 && http_read_content(s_session, &head, &body) != 0)) {
            http_session_destory(s_session);
            s_session = nullptr;
        }
        pal_free(body);
    }
    if (ret == 0 && (status == 200 || status == 201))
        return 0;
    PR_ERR("put fail %d,code %d", ret, (int)status);
    PR_ERR("http max header size,security level:%d", (int)kora_iot_get_gw_actv()->dy_tls_m);
    return KFS_ERR_RESP;
}

int kora_file_storage_put_packet(const char *base, const uint8_t *data, uint32_t len, int pack_num, int seq)
{
    if (!base || !data)
        return -2;
    PR_DEBUG("actual len:%d sque:%d", (int)len, seq);
    char name[272];
    if (pack_num == 1)
        snprintf(name, sizeof name, "%.271s", base);
    else
        snprintf(name, sizeof name, "%.260s%d", base, seq);
    const char *p = f(KFS_PROVIDER);
    size_t cap = 64 + strlen(f(KFS_AK)) + strlen(f(KFS_BUCKET)) + strlen(f(KFS_ENDPOINT)) + strlen(f(KFS_PATH)) +
                 strlen(name) + strlen(f(KFS_TOKEN));
    char *url = (char *)pal_malloc(cap);
    if (!url) {
        PR_ERR("malloc url err %d", (int)cap);
        return -3;
    }
    if (!strcmp(p, "cos") || !strcmp(p, "s3")) {
        snprintf(url, cap, "https://%s.%s%s/%s", f(KFS_BUCKET), f(KFS_ENDPOINT), f(KFS_PATH), name);
    } else if (!strcmp(p, "azure")) {
        snprintf(url, cap, "https://%s%s/%s%s/%s%s", f(KFS_AK), f(KFS_ENDPOINT), f(KFS_BUCKET), f(KFS_PATH), name,
                 f(KFS_TOKEN));
    } else {
        PR_ERR("provider invaild :%s", p);
        pal_free(url);
        return -2;
    }
    size_t on = strlen(f(KFS_PATH)) + strlen(name) + 2;
    pal_free(s_cfg.object);
    s_cfg.object = (char *)pal_malloc(on);
    if (!s_cfg.object) {
        PR_ERR("object malloc err");
        pal_free(url);
        return -3;
    }
    snprintf(s_cfg.object, on, "%s/%s", f(KFS_PATH), name);
    int ret;
    http_url_h *uh = create_http_url_h(0, 10);
    if (!uh || http_url_h_set_base(uh, url) != 0) {
        PR_ERR("create http handle fails");
        ret = -1;
    } else {
        char shown[512];
        shown_url(url, shown, sizeof shown);
        PR_DEBUG("url:%s", shown);
        ret = kora_file_storage_http_put(url, data, len);
    }
    if (uh)
        del_http_url_h(uh);
    pal_free(url);
    pal_free(s_cfg.object);
    s_cfg.object = nullptr;
    PR_DEBUG("http upd to cloud rt:%d %d", ret, 0);
    return ret;
}

int kora_file_storage_suffix_list(int next_seq, char *out, uint32_t size)
{
    if (!out || size == 0)
        return -2;
    int pieces = next_seq - 1;
    size_t used = 0;
    out[0] = 0;
    if (pieces <= 1)
        return snprintf(out, size, "1") < (int)size ? 0 : -2;
    for (int i = 1; i <= pieces; i++) {
        int n = snprintf(out + used, size - used, i == 1 ? "%d" : ",%d", i);
        if (n < 0 || (size_t)n >= size - used)
            return -2;
        used += (size_t)n;
    }
    return 0;
}

int kora_file_storage_result_rept(int pack_num, int next_seq, const char *name)
{
    // Each number takes at most 3 characters with its comma for the packets a 5 MiB file has.
    uint32_t lsize = 3 * (uint32_t)(pack_num > 0 ? pack_num : 1) + 4;
    char *suf = (char *)pal_malloc(lsize);
    if (!suf) {
        PR_ERR("%s null", "log_suf");
        return 0;
    }
    kora_file_storage_suffix_list(next_seq, suf, lsize);
    char url[512];
    snprintf(url, sizeof url, "%s%s", f(KFS_PATH), name ? name : "");
    const char *biz = kora_file_storage_biz_name();
    size_t cap = 160 + strlen(url) + strlen(suf) + strlen(f(KFS_BUCKET)) + strlen(get_gw_dev_id());
    char *p = (char *)pal_malloc(cap);
    if (!p) {
        PR_ERR("%s null", "p_resp");
        pal_free(suf);
        return 0;
    }
    snprintf(p, cap,
             "{\"success\":%s,\"devId\":\"%s\",\"logUrl\":\"%s\",\"logSuf\":\"%s\",\"bucket\":\"%s\", \"source\":%d, "
             "\"bizType\":\"%s\"}",
             "true", get_gw_dev_id(), url, suf, f(KFS_BUCKET), 1, biz ? biz : "");
    mqc_prot_data_rept(KFS_RESULT_PROTOCOL, p, 0, 0, nullptr, nullptr);
    pal_free(p);
    pal_free(suf);
    return 0;
}

int kora_file_storage_put_file(const char *path)
{
    if (!path || !path[0]) {
        PR_ERR("file name invaild");
        return -1;
    }
    if (pal_fs_access(path, 4) != 0) {
        PR_ERR("file not exist:%s", path);
        return -30;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        PR_ERR("file not exist:%s", path);
        return -30;
    }
    if (st.st_size > KFS_FILE_MAX) {
        PR_ERR("%s size too large %d", path, (int)st.st_size);
        return -24;
    }
    FILE *fp = fopen(path, "rb");
    if (!fp) {
        PR_ERR("open failed");
        return -27;
    }
    const uint32_t size = (uint32_t)st.st_size;
    int ret = kora_file_storage_config_get();
    uint8_t *buf = nullptr;
    if (ret == 0) {
        buf = (uint8_t *)pal_malloc(KFS_PACKET_SIZE);
        if (!buf) {
            PR_ERR("%s null", "read_buffer");
            ret = -1;
        }
    }
    if (ret == 0) {
        const int pack_num = (int)(size / KFS_PACKET_SIZE + 1);
        PR_DEBUG("total size:%d,pack_num:%d", (int)size, pack_num);
        const char *base = strrchr(path, '/');
        base = base ? base + 1 : path;
        POSIX_TM_S tm = {};
        uni_sum_time_get(0, &tm);
        char name[256];
        snprintf(name, sizeof name, "/%s_%d%02d%02d%02d%02d%02d.%s", get_gw_dev_id(), tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, base);
        uint32_t sent = 0;
        int seq = 1;
        bool report = true;
        while (sent < size) {
            memset(buf, 0, KFS_PACKET_SIZE);
            size_t got = fread(buf, 1, KFS_PACKET_SIZE, fp);
            if (got == 0) {
                // The file ended before its size: it shrank while being read.
                PR_ERR("read err %d %d", (int)got, (int)sent);
                ret = -28;
                break;
            }
            PR_DEBUG("len:%d,pack_num:%d,sque_num:%d", (int)got, pack_num, seq);
            ret = kora_file_storage_put_packet(name + 1, buf, (uint32_t)got, pack_num, seq);
            if (ret != 0) {
                report = false;
                break;
            }
            seq++;
            sent += (uint32_t)got;
            iot_httpc_clock_sleep(100);
            if (s_stop) {
                PR_ERR("recv stop cmd");
                ret = -1;
                report = false;
                break;
            }
        }
        if (report)
            kora_file_storage_result_rept(pack_num, seq, name);
    }
    fclose(fp);
    pal_free(buf);
    if (ret != 0)
        kora_file_storage_session_close();
    return ret;
}

int kora_file_storage_upload(const char *path, int biz_type)
{
    if (mqc_get_conn_stat() != 1) {
        PR_ERR("mqtt was offline");
        return -5890;
    }
    pthread_once(&s_once, once_init);
    pthread_mutex_lock(&s_upload_lock);
    if (biz_type != s_biz)
        kora_file_storage_session_close();
    s_biz = biz_type;
    int ret = kora_file_storage_put_file(path);
    if (ret == KFS_ERR_RESP || ret == KFS_ERR_SEND) {
        PR_ERR("http upload failed, do it again");
        ret = kora_file_storage_put_file(path);
    }
    pthread_mutex_unlock(&s_upload_lock);
    PR_NOTICE("upload finished, rt:%d", ret);
    return ret;
}

static void cos_hex(const uint8_t *d, size_t n, char *out)
{
    hex_of(d, n, out);
}

int kora_file_storage_cos_auth(const char *ak, const char *sk, const char *object, uint32_t t, char *out,
                               uint32_t size)
{
    if (!ak || !sk || !object || !out || size == 0)
        return -2;
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    char key_time[32];
    int kn = snprintf(key_time, sizeof key_time, "%u;%u", (unsigned)t, (unsigned)(t + 300));
    uint8_t mac[20];
    char sign_key[41], http_hex[41], sig[41];
    mbedtls_md_hmac(sha1, (const uint8_t *)sk, strlen(sk), (const uint8_t *)key_time, (size_t)kn, mac);
    cos_hex(mac, 20, sign_key);
    size_t cap = strlen(object) + 16;
    char *http = (char *)pal_malloc(cap);
    if (!http) {
        PR_ERR("malloc HttpString err");
        return -3;
    }
    int hn = snprintf(http, cap, "%s\n%s\n\n\n", "put", object);
    mbedtls_md(sha1, (const uint8_t *)http, (size_t)hn, mac);
    pal_free(http);
    cos_hex(mac, 20, http_hex);
    char sts[128];
    int sn = snprintf(sts, sizeof sts, "sha1\n%s\n%s\n", key_time, http_hex);
    mbedtls_md_hmac(sha1, (const uint8_t *)sign_key, 40, (const uint8_t *)sts, (size_t)sn, mac);
    memset(sign_key, 0, sizeof sign_key);
    cos_hex(mac, 20, sig);
    int n = snprintf(out, size,
                     "q-sign-algorithm=sha1&q-ak=%s&q-sign-time=%s&q-key-time=%s&q-header-list=%s&q-url-param-list=%s"
                     "&q-signature=%s",
                     ak, key_time, key_time, "", "", sig);
    return n < 0 || (uint32_t)n >= size ? -2 : 0;
}

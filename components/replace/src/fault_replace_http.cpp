// Fault replacement's cloud calls: storage paths, transfer stage reports, recovery and MAC results,
// the encrypted upload of a backup and the download of a restore archive.
#include "fault_replace_http.h"

#include "cloud_operation.h"
#include "encrypt_pic.h"
#include "fault_replace_archive.h"
#include "fault_replace.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "http_client.h"
#include "http_inf.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <stdio.h>
#include <string.h>

#include <mbedtls/aes.h>

#include <mutex>

namespace {

#define FR_META_LEN 128
#define FR_READ_PIECE 10240

std::mutex s_iv_mu;
char s_iv[17] = "qx8Rz3Lm0Vt6Kp2W";

// The base URL, the gateway id and the active key must all be known before a signed call.
int gw_ready(void)
{
    const char *url = iot_httpc_get_base_url();
    if (!url || !url[0]) {
        PR_ERR("%s is null", "url");
        return -2;
    }
    const char *id = get_gw_dev_id();
    if (!id || !id[0]) {
        PR_ERR("%s is null", "gw_id");
        return -2;
    }
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    if (!ai || !ai->key[0]) {
        PR_ERR("%s is null", "active_key");
        return -2;
    }
    return 0;
}

// Posts the object (taken) as the body of api for the gateway's own id.
int post_obj(const char *api, cJSON *body, cJSON **answer, const char *log_fmt)
{
    if (!body) {
        PR_ERR("JSON Create error");
        return -7;
    }
    int rt = gw_ready();
    if (rt != 0) {
        cJSON_Delete(body);
        return rt;
    }
    char *text = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!text) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    if (log_fmt)
        PR_DEBUG(log_fmt, text);
    cJSON *res = nullptr;
    rt = gw_cloud_gw_post(api, FR_HTTP_API_VER, text, &res);
    cJSON_free(text);
    if (rt != 0) {
        PR_ERR("%s err:%d", api, rt);
        cJSON_Delete(res);
        return rt;
    }
    if (answer)
        *answer = res;
    else
        cJSON_Delete(res);
    return 0;
}

cJSON *storage_body(const char *allocate_id, const char *file_name, const char *content_type)
{
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return nullptr;
    if (allocate_id)
        cJSON_AddStringToObject(o, "allocateId", allocate_id);
    cJSON_AddStringToObject(o, "fileName", file_name);
    cJSON_AddStringToObject(o, "contentType", content_type);
    cJSON_AddNumberToObject(o, "storageType", -1);
    return o;
}

int inited_notify(int status, const char *mac, int errcode)
{
    cJSON *msg = cJSON_CreateObject();
    cJSON *body = cJSON_CreateObject();
    char *inner = nullptr;
    if (msg && body) {
        if (mac)
            cJSON_AddStringToObject(msg, "ncpMac", mac);
        cJSON_AddBoolToObject(msg, "success", errcode == 0);
        if (errcode != 0)
            cJSON_AddNumberToObject(msg, "errorCode", errcode);
        inner = cJSON_PrintUnformatted(msg);
    }
    cJSON_Delete(msg);
    if (!inner) {
        cJSON_Delete(body);
        PR_ERR("JSON Create error");
        return -7;
    }
    cJSON_AddNumberToObject(body, "transferStatus", status);
    cJSON_AddStringToObject(body, "message", inner);
    cJSON_free(inner);
    return post_obj("kora.device.transfer.gw.inited", body, nullptr, "transfer inited postdata: %s");
}

struct put_hdr {
    const cJSON *headers;
};

void put_header_hook(http_conn *conn, void *user)
{
    const put_hdr *h = (const put_hdr *)user;
    if (!conn || !h || !h->headers) {
        PR_ERR("invalid param");
        return;
    }
    if (!h->headers->child) {
        PR_DEBUG("head param is null.");
        return;
    }
    for (const cJSON *m = h->headers->child; m; m = m->next) {
        if (!cJSON_IsString(m) || !m->string)
            continue;
        // The values of a signed upload's headers are its credentials: only the names are logged.
        PR_DEBUG("%s --> %s\n", m->string, "***");
        http_add_header(conn, m->string, m->valuestring);
    }
}

int put_resp_cb(http_inf_session *resp)
{
    if (resp && resp->status == 200)
        return 0;
    PR_ERR("OSS Put Fail.%d\n", resp ? (int)resp->status : -1);
    return FR_ERR_OSS_PUT;
}

int single_put(const fr_oss_put_config *config, const cJSON *headers, const uint8_t *data, uint32_t len)
{
    if (!config) {
        PR_ERR("%s null", "config");
        return -2;
    }
    return fr_oss_put(config->url, headers, data, len);
}

} // namespace

int fr_oss_put(const char *url, const cJSON *headers, const uint8_t *data, uint32_t len)
{
    if (!url) {
        PR_ERR("%s null", "config->url");
        return -2;
    }
    if (!data || !headers) {
        PR_ERR("%s null", !data ? "data" : "header");
        return -2;
    }
    PR_DEBUG("config->url %s", "(signed url)");
    http_url_h *h = create_http_url_h(0, 10);
    if (!h) {
        PR_ERR("create http handle fails");
        return -1;
    }
    int rt = http_url_h_set_base(h, url);
    PR_DEBUG("Final PUT:%s,size %u", "(signed url)", (unsigned)len);
    put_hdr hd = {headers};
    if (rt == 0)
        rt = http_inf_put_buf(url, put_resp_cb, data, len, put_header_hook, &hd, nullptr);
    del_http_url_h(h);
    if (rt != 0) {
        PR_ERR("HTTP Put Content Fails: %d", rt);
        return -5;
    }
    PR_DEBUG("HTTPS PUT done");
    return 0;
}

namespace {

void key16(const char *key, uint8_t out[16])
{
    memset(out, 0, 16);
    memcpy(out, key, strnlen(key, 16));
}

// The download file and what it may take.
struct dl_sink {
    UF_FILE *fp;
    uint64_t got, max;
};

int dl_write(void *user, uint32_t, uint32_t, uint8_t *buf, uint32_t len, uint32_t *left)
{
    dl_sink *s = (dl_sink *)user;
    *left = 0;
    if (len == 0)
        return 0;
    if (len > s->max - s->got) {
        PR_ERR("download beyond %llu bytes refused", (unsigned long long)s->max);
        return IOT_HTTPC_DL_REFUSED;
    }
    int n = ufwrite(s->fp, buf, (int)len);
    if (n <= 0) {
        PR_ERR("write data to file error");
        return -1;
    }
    s->got += (uint64_t)n;
    PR_DEBUG("wrtie cfg data,len:%d.", n);
    return 0;
}

// PKCS#7 as this cipher checks it: the last byte counts 1 to 16 padding bytes and leaves at least
// one byte of content out of a whole block; 0 is no padding at all.
bool pad_ok(uint8_t pad, uint32_t len) { return pad != 0 && pad <= 16 && pad < len; }

} // namespace

int fault_replace_cipher_iv_set(const char *iv)
{
    if (!iv || strlen(iv) != 16)
        return -2;
    std::lock_guard<std::mutex> g(s_iv_mu);
    memcpy(s_iv, iv, 17);
    return 0;
}

const char *fault_replace_cipher_iv_get(void)
{
    std::lock_guard<std::mutex> g(s_iv_mu);
    return s_iv;
}

int fr_backup_encrypt(const char *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len)
{
    if (!key || !in || !out || !out_len)
        return -2;
    uint8_t k[16], iv[16];
    key16(key, k);
    memcpy(iv, fault_replace_cipher_iv_get(), 16);
    int rt = openssl_aes_cbc_encrypt(in, len, out, out_len, k, iv);
    memset(k, 0, sizeof k);
    return rt;
}

int fr_backup_decrypt(const char *key, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len)
{
    if (!key || !in || !out || !out_len || len == 0 || len % 16)
        return -2;
    uint8_t k[16], iv[16];
    key16(key, k);
    memcpy(iv, fault_replace_cipher_iv_get(), 16);
    uint32_t plain = 0;
    int rt = openssl_aes_cbc_decrypt(in, len, out, &plain, k, iv);
    memset(k, 0, sizeof k);
    PR_DEBUG("size before dec:%u, size after dec:%u", (unsigned)len, (unsigned)plain);
    if (rt != 0)
        return rt;
    uint32_t pad = len - plain;
    if (pad > 16 || !pad_ok((uint8_t)pad, len))
        return -9;
    *out_len = plain;
    PR_DEBUG("actual size dec:%u", (unsigned)plain);
    return 0;
}

int fr_backup_decrypt_file(const char *key, const char *src, uint32_t offset, const char *dst, uint32_t *out_len)
{
    if (!key || !src || !dst)
        return -2;
    int size = ufgetsize(src);
    uint32_t len = size >= 0 && (uint32_t)size >= offset ? (uint32_t)size - offset : 0;
    PR_DEBUG("size before dec:%u", (unsigned)len);
    if (len == 0 || len % 16)
        return -9;
    UF_FILE *in = ufopen(src, "rb");
    if (!in)
        return -1001;
    uint8_t k[16], iv[16], tail[32];
    key16(key, k);
    memcpy(iv, fault_replace_cipher_iv_get(), 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rt = mbedtls_aes_setkey_dec(&aes, k, 128) == 0 ? 0 : -2;
    memset(k, 0, sizeof k);
    // CBC lets the last block be read alone (its plaintext is its decryption XOR the block before,
    // or the IV): the padding is known before anything is written.
    uint32_t back = len >= 32 ? 32 : 16;
    if (rt == 0 && (ufseek(in, (int32_t)(offset + len - back), 0) != 0 || ufread(in, tail, (int)back) != (int)back))
        rt = -1;
    uint8_t last[16];
    if (rt == 0 && mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_DECRYPT, tail + back - 16, last) != 0)
        rt = -2;
    if (rt == 0) {
        const uint8_t *prev = back == 32 ? tail : iv;
        uint8_t pad = (uint8_t)(last[15] ^ prev[15]);
        if (!pad_ok(pad, len))
            rt = -9;
        else
            *out_len = len - pad;
    }
    memset(last, 0, sizeof last);
    uint8_t *cbuf = rt == 0 ? (uint8_t *)pal_malloc(FR_READ_PIECE) : nullptr;
    uint8_t *pbuf = rt == 0 ? (uint8_t *)pal_malloc(FR_READ_PIECE) : nullptr;
    UF_FILE *out = nullptr;
    if (rt == 0 && (!cbuf || !pbuf))
        rt = -3;
    if (rt == 0 && ufseek(in, (int32_t)offset, 0) != 0)
        rt = -1;
    if (rt == 0 && !(out = (UF_FILE *)fr_file_open_private(dst, "wb")))
        rt = -1001;
    // Whole pieces of 10240 bytes (640 blocks), the IV carried from one to the next; the padding
    // is not written.
    for (uint32_t done = 0, left = rt == 0 ? *out_len : 0; rt == 0 && done < len;) {
        uint32_t want = len - done < FR_READ_PIECE ? len - done : FR_READ_PIECE;
        if (ufread(in, cbuf, (int)want) != (int)want) {
            rt = -1;
            break;
        }
        if (mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, want, iv, cbuf, pbuf) != 0) {
            rt = -2;
            break;
        }
        uint32_t put = want < left ? want : left;
        if (put && ufwrite(out, pbuf, (int)put) != (int)put) {
            PR_ERR("write data to file error");
            rt = -1;
            break;
        }
        done += want;
        left -= put;
    }
    mbedtls_aes_free(&aes);
    if (pbuf)
        memset(pbuf, 0, FR_READ_PIECE);
    pal_free(cbuf);
    pal_free(pbuf);
    if (out && ufclose(out) != 0 && rt == 0)
        rt = -1;
    ufclose(in);
    if (rt != 0 && out)
        ufdelete(dst);
    if (rt == 0)
        PR_DEBUG("actual size dec:%u", (unsigned)*out_len);
    return rt;
}

int http_get_config_backup_filepath(const char *file_name, const char *content_type, cJSON **answer)
{
    if (!file_name || !content_type || !answer)
        return -2;
    return post_obj("kora.device.oss.upload.filepath.get", storage_body(nullptr, file_name, content_type), answer,
                    nullptr);
}

int http_save_backup_filepath(const char *allocate_id, const char *file_name, const char *content_type)
{
    if (!allocate_id || !file_name || !content_type) {
        PR_ERR("%s is null", !allocate_id ? "allocate_id" : !file_name ? "filename" : "content_type");
        return -2;
    }
    return post_obj("kora.device.oss.filepath.save", storage_body(allocate_id, file_name, content_type), nullptr,
                    nullptr);
}

int http_restore_filepath_get(cJSON **answer)
{
    if (!answer)
        return -2;
    return post_obj("kora.device.transfer.gw.filepath.get", cJSON_CreateObject(), answer, nullptr);
}

int http_service_config_restore_done_notify(const char *mac, int errcode)
{
    return inited_notify(2, mac, errcode);
}

int http_device_config_restore_done_notify(int errcode)
{
    return inited_notify(3, nullptr, errcode);
}

int http_ncp_mac_get(cJSON **answer)
{
    if (!answer)
        return -2;
    return post_obj("kora.device.transfer.gw.ncp.mac.get", cJSON_CreateObject(), answer, nullptr);
}

int http_recover_status_report(int id, const char *reason)
{
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "id", id);
        cJSON_AddNumberToObject(o, "result", reason ? 0 : 1);
        cJSON_AddStringToObject(o, "resultReason", reason ? reason : "success");
    }
    return post_obj("kora.device.recover.status.report", o, nullptr, "recover status report postdata: %s");
}

int http_replace_mac_result_report(int id, const char *before_mac, const char *err_msg)
{
    if (!before_mac && !err_msg) {
        PR_ERR("mac and err_msg all is null");
        return -2;
    }
    cJSON *o = cJSON_CreateObject();
    if (o) {
        cJSON_AddNumberToObject(o, "id", id);
        cJSON_AddNumberToObject(o, "result", err_msg ? 0 : 1);
        if (err_msg)
            cJSON_AddNullToObject(o, "beforeReplaceMac");
        else
            cJSON_AddStringToObject(o, "beforeReplaceMac", before_mac);
        cJSON_AddStringToObject(o, "resultReason", err_msg ? err_msg : "success");
    }
    return post_obj("kora.device.transfer.replace.mac.result.report", o, nullptr, "updata ncp mac postdata: %s");
}

int http_put_backup_file_to_oss(const fr_oss_put_config *config, const cJSON *headers, const char *local_path,
                                const uint8_t *header, int header_len)
{
    if (!config || !local_path || !headers || !header) {
        PR_ERR("%s null", !config ? "config" : !local_path ? "local_filename" : !headers ? "header" : "meta_data");
        return -2;
    }
    if (header_len != FR_META_LEN) {
        PR_ERR("param err,meta_len:%d, not equal to %d", header_len, FR_META_LEN);
        return -2;
    }
    if (!config->local_key)
        return -2;
    int size = ufgetsize(local_path);
    if (size <= 0) {
        PR_ERR("File Not Exist:%s", local_path);
        return -25;
    }
    PR_DEBUG("File:%s", local_path);
    PR_DEBUG("File Size:%d", size);
    UF_FILE *fp = ufopen(local_path, "rb");
    if (!fp) {
        PR_ERR("File Open Fails:%s", local_path);
        return -1;
    }
    PR_DEBUG("meta_len :%d", header_len);
    int rt = single_put(config, headers, header, (uint32_t)header_len);
    uint8_t *plain = nullptr, *body = nullptr;
    if (rt == 0) {
        plain = (uint8_t *)pal_malloc((size_t)size + FR_META_LEN + 16);
        body = (uint8_t *)pal_malloc((size_t)size + FR_META_LEN + 16);
        if (!plain || !body) {
            PR_ERR("Malloc err.");
            rt = -3;
        }
    }
    int done = 0;
    while (rt == 0 && done < size) {
        int want = size - done < FR_READ_PIECE ? size - done : FR_READ_PIECE;
        int n = ufread(fp, plain + done, want);
        PR_DEBUG("actual_read:%d", n);
        if (n <= 0) {
            // The file shrank under us: never send a short archive.
            rt = -1;
            break;
        }
        done += n;
    }
    uint32_t en = 0;
    if (rt == 0) {
        memcpy(body, header, FR_META_LEN);
        rt = fr_backup_encrypt(config->local_key, plain, (uint32_t)size, body + FR_META_LEN, &en);
    }
    if (rt == 0) {
        PR_DEBUG("post Size:%u,en_size:%u", (unsigned)(en + FR_META_LEN), (unsigned)en);
        rt = single_put(config, headers, body, en + FR_META_LEN);
    }
    pal_free(plain);
    pal_free(body);
    ufclose(fp);
    return rt;
}

int fr_http_download_to_file(const char *url, void *uf_file, uint64_t max)
{
    if (!url || !uf_file)
        return -2;
    uint8_t hmac[32];
    dl_sink s = {(UF_FILE *)uf_file, 0, max ? max : UINT64_MAX};
    int rt = iot_httpc_gw_download_file(url, 524288, dl_write, &s, 0, hmac);
    if (rt == 0)
        PR_DEBUG("sdk calc file hmac:%02x%02x%02x%02x...", hmac[0], hmac[1], hmac[2], hmac[3]);
    return rt;
}

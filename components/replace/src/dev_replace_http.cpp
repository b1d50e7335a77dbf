// Sub-device replacement's exchanges with the cloud: the step report, the push of a file set to
// object storage and the pull of one, with the replacement cipher (AES-128-CBC, PKCS#7, the key
// text the cloud gives, the backup cipher's initialisation vector setting).
#include "dev_replace_http.h"

#include "cloud_operation.h"
#include "dev_replace_tar_adpt.h"
#include "encrypt_pic.h"
#include "fault_replace.h"
#include "fault_replace_archive.h"
#include "fault_replace_http.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#define API_REPORT "kora.device.transfer.sub.device.report"
#define API_FILEPATH_GET "kora.device.transfer.sub.dev.filepath.get"
#define API_UPLOAD_PATH "kora.device.oss.upload.filepath.get"
#define API_PATH_SAVE "kora.device.transfer.sub.dev.oss.filepath.save"
#define META_LEN 128
#define META_MAGIC "\x55\xAA\xAA\x55"
#define META_TAR_TYPE 6

namespace {

bool s_pushing = false;

const char *gw_id(void)
{
    const char *id = get_gw_cntl()->gw_if.id;
    return id[0] ? id : nullptr;
}

int post(const char *api, const char *ver, const char *body, cJSON **answer)
{
    const char *id = gw_id();
    if (!id) {
        PR_ERR("%s is null", "gw_id");
        return -2;
    }
    cJSON *res = nullptr;
    int rt = iot_httpc_common_post(api, ver, nullptr, id, body, nullptr, &res);
    if (answer)
        *answer = res;
    else
        cJSON_Delete(res);
    return rt;
}

// The AES key: the first 16 characters of the cloud's key text.
bool key_of(const char *text, uint8_t key[16])
{
    if (!text || strlen(text) < 16)
        return false;
    memcpy(key, text, 16);
    return true;
}

// A whole file into a new buffer (pal_free): 0 or the code (-25 none or empty, -3 no memory).
int read_whole(const char *path, uint8_t **out, uint32_t *size, int open_err)
{
    int n = ufgetsize(path);
    if (n <= 0) {
        PR_ERR("File Not Exist:%s", path);
        return -25;
    }
    PR_DEBUG("File:%s", path);
    PR_DEBUG("File Size:%d", n);
    int rt = fr_file_read_all(path, out, size);
    if (rt == -1)
        PR_ERR("File Open Fails:%s", path);
    return rt == -1 ? open_err : rt;
}

// ---- upload ------------------------------------------------------------------------------------

int upload(const char *local, const char *url, const char *key_text, const cJSON *headers)
{
    uint8_t key[16];
    if (!local || !headers || !url) {
        PR_ERR("%s null", !local ? "local_filename" : !headers ? "header" : "config");
        return -2;
    }
    if (!key_of(key_text, key)) {
        PR_ERR("%s null", "config");
        return -2;
    }
    memset(key, 0, sizeof key);
    uint8_t *buf = nullptr;
    uint32_t n = 0;
    int rt = read_whole(local, &buf, &n, -1);
    if (rt != 0)
        return rt;
    uint8_t *enc = (uint8_t *)pal_malloc((size_t)n + 16);
    uint32_t enc_len = 0;
    if (!enc) {
        PR_ERR("Malloc err.");
        rt = -3;
    } else {
        rt = fr_backup_encrypt(key_text, buf, n, enc, &enc_len);
        if (rt == 0)
            rt = fr_oss_put(url, headers, enc, enc_len);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
    }
    pal_free(enc);
    pal_free(buf);
    return rt;
}

// ---- download ----------------------------------------------------------------------------------

struct dl_record {
    UF_FILE *fp;
    char key[64];
    bool legacy;
    uint8_t header[META_LEN];
};
dl_record s_dl;

void dl_reset(void)
{
    if (s_dl.fp)
        ufclose(s_dl.fp);
    memset(&s_dl, 0, sizeof s_dl);
}

int download(const char *url, const char *key)
{
    dl_reset();
    snprintf(s_dl.key, sizeof s_dl.key, "%s", key);
    s_dl.fp = (UF_FILE *)fr_file_open_private(DEV_RPL_DOWNLOAD_FILE, "w+b");
    if (!s_dl.fp) {
        PR_ERR("fail to creat file:%s", DEV_RPL_DOWNLOAD_FILE);
        return -1;
    }
    int rt = fr_http_download_to_file(url, s_dl.fp, 0);
    if (rt != 0)
        PR_ERR("downlaod file fails %d", rt); // not the signed URL
    return rt;
}

// The downloaded object decrypted into the set's compressed archive (or, with a header naming a
// plain tar, its archive).
int restore_file_dec(void)
{
    if (s_dl.fp) {
        ufclose(s_dl.fp);
        s_dl.fp = nullptr;
    }
    uint8_t *buf = nullptr;
    uint32_t n = 0;
    int rt = read_whole(DEV_RPL_DOWNLOAD_FILE, &buf, &n, -1001);
    ufdelete(DEV_RPL_DOWNLOAD_FILE);
    if (rt != 0)
        return rt;
    const uint8_t *cipher = buf;
    int cipher_len = (int)n;
    bool gz = true;
    if (cipher_len >= META_LEN && memcmp(buf, META_MAGIC, 4) == 0) {
        memcpy(s_dl.header, buf, META_LEN);
        gz = buf[META_TAR_TYPE] == 0;
        cipher += META_LEN;
        cipher_len -= META_LEN;
    } else {
        s_dl.legacy = true;
        PR_NOTICE("legacy pack.");
    }
    char out[DEV_RPL_FILE_LEN];
    uint8_t key[16];
    uint8_t *plain = nullptr;
    uint32_t plain_len = 0;
    UF_FILE *fp = nullptr;
    if (dev_rpl_file_set_path(gz ? 1 : 0, out) != 0) {
        rt = -1;
        goto EXIT;
    }
    if (!key_of(s_dl.key, key)) {
        rt = -2;
        goto EXIT;
    }
    PR_DEBUG("File dec before Size: %d", cipher_len);
    // A positive multiple of the block size whose last byte is a padding length below it; a last
    // byte of 0 removes nothing.
    if (cipher_len <= 0 || cipher_len % 16 != 0) {
        PR_ERR("__dec_buf_with_aes_cbc_128 fail, ret %d", -2);
        rt = -2;
        goto EXIT;
    }
    plain = (uint8_t *)pal_malloc((size_t)cipher_len);
    if (!plain) {
        PR_ERR("Malloc err.");
        rt = -3;
        goto EXIT;
    }
    rt = openssl_aes_cbc_decrypt(cipher, (uint32_t)cipher_len, plain, &plain_len, key, 
                                 (const uint8_t *)fault_replace_cipher_iv_get());
    memset(key, 0, sizeof key);
    if (rt != 0 && rt != -1) {
        PR_ERR("__dec_buf_with_aes_cbc_128 fail, ret %d", rt);
        goto EXIT;
    }
    {
        uint8_t pad = plain[cipher_len - 1];
        if (pad > 16 || pad >= cipher_len) {
            PR_ERR("bad padding");
            rt = -1;
            goto EXIT;
        }
        plain_len = (uint32_t)cipher_len - pad;
    }
    PR_DEBUG("File dec Size: %d", (int)plain_len);
    fp = (UF_FILE *)fr_file_open_private(out, "wb");
    if (!fp) {
        PR_ERR("File Open Fails:%s", out);
        rt = -1001;
        goto EXIT;
    }
    rt = ufwrite(fp, plain, (int)plain_len) == (int)plain_len ? 0 : -1;
    if (ufclose(fp) != 0)
        rt = -1;
    if (rt != 0)
        PR_ERR("write data to file error");
EXIT:
    pal_free(plain);
    pal_free(buf);
    return rt;
}

const char *need(const char *v, const char *what)
{
    if (!v)
        PR_ERR("%s null", what);
    return v;
}

} // namespace

int dev_replace_http_done_notify(const char *body)
{
    int rt = post(API_REPORT, "1.0", body, nullptr);
    if (rt != 0)
        PR_ERR("dev_replace_http_done_notify error:%d, data:%s", rt, body ? body : "");
    return rt;
}

int dev_rpl_info_push(dev_replace_inf *ctx, int kind)
{
    const px_gw_dev_flt_rpl_json *j = dev_replace_job_get(ctx);
    const gw_dev_rpl_cbs *cbs = dev_replace_cbs_get(ctx);
    const char *dev_id = nullptr;
    int set;
    if (kind == DEV_RPL_PUSH_GW) {
        PR_NOTICE("start gw info config push.");
        dev_id = need(j ? j->gwId : nullptr, "p_dev_rpl_json->gw_B_id");
        set = 0;
    } else if (kind == DEV_RPL_PUSH_DEV) {
        PR_NOTICE("start dev info config push.");
        dev_id = need(j ? j->newSubDevDevId : nullptr, "p_dev_rpl_json->newSubDevId");
        set = 2;
    } else {
        PR_ERR("gw_dev param invaild");
        return 3;
    }
    if (!dev_id || !cbs)
        return 3;
    dev_rpl_file_set_select(set);
    if (s_pushing) {
        PR_WARN("performing a push,return.");
        dev_rpl_file_set_select(0);
        return 1;
    }
    s_pushing = true;
    PR_NOTICE("devid:%s.", dev_id);
    dev_rpl_archive_tar_remove();

    int result = 0;
    bool failed = false;
    uint16_t value = 0;
    uint8_t up = 0;
    cJSON *answer = nullptr;
    const dev_rpl_file_set *fs = dev_rpl_file_set_get();
    int rt;
    if (kind == DEV_RPL_PUSH_GW) {
        rt = cbs->gw_dev_rpl_back_cb ? cbs->gw_dev_rpl_back_cb(&value, &up, &value) : -1;
        if (!cbs->gw_dev_rpl_back_cb)
            PR_ERR("gw_dev_rpl_back_cb is null.");
        else if (rt != 0)
            PR_ERR("gw_dev_rpl_back_cb call fail.");
    } else {
        rt = cbs->gw_dev_rpl_subdev_info_report_pre_cb
                 ? cbs->gw_dev_rpl_subdev_info_report_pre_cb(j->newSubDevMac, &value, &up)
                 : -1;
        if (!cbs->gw_dev_rpl_subdev_info_report_pre_cb)
            PR_ERR("gw_dev_rpl_subdev_info_report_pre_cb is null.");
        else if (rt != 0)
            PR_ERR("gw_dev_rpl_subdev_info_report_pre_cb call fail.");
    }
    if (rt != 0) {
        result = 1;
        failed = true;
        goto END;
    }
    dev_rpl_archive_finish();
    if (!up)
        goto END;
    {
        char body[200];
        if (dev_rpl_archive_gzip() != 0) {
            result = 5;
            failed = true;
            goto END;
        }
        snprintf(body, sizeof body, "{\"devId\":\"%s\",\"fileName\":\"%s\",\"contentType\":\"%s\",\"storageType\":%d}",
                 dev_id, fs->gz, DEV_RPL_CONTENT_TYPE, DEV_RPL_STORAGE_TYPE);
        if (post(API_UPLOAD_PATH, "2.0", body, &answer) != 0 || !answer) {
            PR_ERR("http_get_config_backup_filepath call fail.");
            result = 5;
            failed = true;
            goto END;
        }
        cJSON *headers = cJSON_GetObjectItem(answer, "headers");
        cJSON *url = cJSON_GetObjectItem(answer, "url");
        cJSON *alloc = cJSON_GetObjectItem(answer, "allocateId");
        cJSON *lkey = cJSON_GetObjectItem(answer, "localKey");
        // An answer lacking a member uploads nothing and fails the push.
        if (!cJSON_IsObject(headers) || !cJSON_IsString(url) || !cJSON_IsString(alloc) || !cJSON_IsString(lkey)) {
            PR_ERR("%s null", !cJSON_IsObject(headers) ? "qx_cJSON_GetObjectItem(result, \"headers\")"
                              : !cJSON_IsString(url)   ? "qx_cJSON_GetObjectItem(result, \"url\")"
                              : !cJSON_IsString(alloc) ? "qx_cJSON_GetObjectItem(result, \"allocateId\")"
                                                       : "qx_cJSON_GetObjectItem(result, \"localKey\")");
            result = 5;
            failed = true;
            goto END;
        }
        char local[DEV_RPL_FILE_LEN];
        dev_rpl_file_set_path(1, local);
        PR_DEBUG("local_path:%s", local);
        if (upload(local, url->valuestring, lkey->valuestring, headers) != 0) {
            PR_ERR("http_put_backup_file_to_oss call fail.");
            result = 5;
            failed = true;
            goto END;
        }
        snprintf(body, sizeof body,
                 "{\"devId\":\"%s\",\"allocateId\":\"%s\",\"fileName\":\"%s\",\"contentType\":\"%s\",\"storageType\":%d}",
                 dev_id, alloc->valuestring, fs->gz, DEV_RPL_CONTENT_TYPE, DEV_RPL_STORAGE_TYPE);
        if (post(API_PATH_SAVE, "1.0", body, nullptr) != 0) {
            PR_ERR("http_save_backup_filepath call fail.");
            result = 5;
            failed = true;
            goto END;
        }
        if (cbs->gw_dev_rpl_subdev_info_report_done_cb)
            cbs->gw_dev_rpl_subdev_info_report_done_cb();
        dev_rpl_archive_gz_remove();
        dev_rpl_archive_tar_remove();
    }
END:
    cJSON_Delete(answer);
    if (failed)
        PR_ERR("gw/dev info config push fail.");
    else
        PR_NOTICE("end gw/dev info config push.");
    dev_rpl_file_set_select(0);
    s_pushing = false;
    return result;
}

int dev_rpl_info_pull(dev_replace_inf *ctx, int kind)
{
    const px_gw_dev_flt_rpl_json *j = dev_replace_job_get(ctx);
    const gw_dev_rpl_cbs *cbs = dev_replace_cbs_get(ctx);
    const char *dev_id = nullptr;
    if (kind == DEV_RPL_PULL_GW_A) {
        PR_NOTICE("start pull gw A info.");
        dev_id = need(j ? j->existFaultSubDevGwId : nullptr, "p_dev_rpl_json->gw_A_id");
        dev_rpl_file_set_select(1);
    } else if (kind == DEV_RPL_PULL_DEV) {
        PR_NOTICE("start pull dev info.");
        dev_id = need(j ? j->newSubDevDevId : nullptr, "p_dev_rpl_json->newSubDevId");
        dev_rpl_file_set_select(2);
    } else {
        PR_ERR("no support pull dev info.");
        return 1;
    }
    if (!dev_id || !cbs) {
        dev_rpl_file_set_select(0);
        return 3;
    }
    int result = 0;
    cJSON *answer = nullptr;
    char body[64];
    snprintf(body, sizeof body, "{\"devId\":\"%s\"}", dev_id);
    if (strlen(dev_id) > 40 || post(API_FILEPATH_GET, "1.0", body, &answer) != 0 || !answer) {
        PR_ERR("restore url get failed.");
        result = 5;
    }
    cJSON *url = result ? nullptr : cJSON_GetObjectItem(answer, "url");
    cJSON *enc = result ? nullptr : cJSON_GetObjectItem(answer, "encryption");
    cJSON *key = cJSON_GetObjectItem(enc, "key");
    if (result == 0) {
        if (!cJSON_IsString(url)) {
            PR_ERR("json url get failed.");
            result = 3;
        } else if (!cJSON_IsObject(enc)) {
            PR_ERR("restore encryption get failed.");
            result = 3;
        } else if (!cJSON_IsString(key)) {
            PR_ERR("restore key get failed.");
            result = 3;
        }
    }
    if (result == 0 && download(url->valuestring, key->valuestring) != 0) {
        PR_ERR("__download_config failed.");
        result = 6;
    }
    if (result == 0 && restore_file_dec() != 0) {
        PR_ERR("__restore_file_dec failed.");
        result = 6;
    }
    if (result == 0) {
        int rt = 0;
        if (!s_dl.legacy) {
            uint8_t tp = s_dl.header[META_TAR_TYPE];
            if (tp == 0) {
                PR_NOTICE("zip type.");
                rt = dev_rpl_archive_gunzip();
            } else if (tp == 1) {
                PR_NOTICE("mini type.");
            } else {
                PR_WARN("unknown tar type.");
            }
        } else if (kind == DEV_RPL_PULL_DEV) {
            PR_NOTICE("zip type.");
            rt = dev_rpl_archive_gunzip();
        } else {
            PR_NOTICE("legacy zip type.");
            rt = dev_rpl_archive_legacy_unpack();
        }
        if (rt != 0) {
            PR_ERR(s_dl.legacy && kind == DEV_RPL_PULL_GW_A ? "legacy version tar failed." : "tar failed.");
            result = 4;
        }
    }
    if (result == 0) {
        bool gw = kind == DEV_RPL_PULL_GW_A;
        int (*cb)(void) = gw ? cbs->gw_dev_rpl_pull_start_cb : cbs->gw_dev_rpl_pull_dev_start_cb;
        if (!cb) {
            PR_ERR(gw ? "gw_dev_rpl_pull_start_cb is null." : "gw_dev_rpl_pull_dev_start_cb is null.");
            result = 4;
        } else if (cb() != 0) {
            PR_ERR(gw ? "gw_dev_rpl_pull_start_cb failed." : "gw_dev_rpl_pull_dev_start_cb failed.");
            result = 4;
        } else {
            dev_rpl_archive_gz_remove();
            dev_rpl_archive_tar_remove();
        }
    }
    cJSON_Delete(answer);
    dev_rpl_file_set_select(0);
    return result;
}

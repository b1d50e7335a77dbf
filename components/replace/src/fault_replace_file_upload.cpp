// Transfer of the backup archive through the cloud file storage service: an upload behind the
// 128-byte header and a download that decrypts the archive to where the header callback says.
#include "fault_replace_archive.h"

#include "cloud_file_storage.h"
#include "fault_replace_http.h"
#include "fault_replace_priv.h"
#include "gw_cntl.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <string.h>

#include <string>

namespace {

#define FR_STORAGE_SCENE "Rb7tKm2pVz9w"
#define FR_READ_PIECE 10240

cloud_storage_ctx *ctx_for(const char *dev_id)
{
    cloud_storage_ctx *ctx = cloud_storage_ctx_create(dev_id ? dev_id : get_gw_dev_id(), FR_STORAGE_SCENE,
                                                      FAULT_REPLACE_GZ_NAME);
    if (!ctx)
        PR_ERR("%s is null!", "ctx");
    return ctx;
}

} // namespace

int fr_backup_file_upload(const char *local_path, const uint8_t *header, int header_len)
{
    if (!local_path || !header) {
        PR_ERR("%s is null!", !local_path ? "local_filename" : "meta_data");
        return -2;
    }
    if (header_len != FAULT_REPLACE_META_LEN) {
        PR_ERR("param err,meta_len:%d, not equal to %d", header_len, FAULT_REPLACE_META_LEN);
        return -2;
    }
    cloud_storage_ctx *ctx = ctx_for(nullptr);
    if (!ctx)
        return -2;
    uint8_t *plain = nullptr, *body = nullptr;
    UF_FILE *fp = nullptr;
    int size = 0, done = 0;
    uint32_t en = 0;
    int rt = cloud_storage_backup_prepare(ctx);
    if (rt != 0) {
        PR_ERR("call %s return %d", "cloud_storage_backup_prepare", rt);
        goto out;
    }
    size = ufgetsize(local_path);
    if (size <= 0) {
        PR_ERR("File Not Exist:%s", local_path);
        rt = -25;
        goto out;
    }
    fp = ufopen(local_path, "rb");
    if (!fp) {
        PR_ERR("File Open Fails:%s", local_path);
        rt = -1;
        goto out;
    }
    plain = (uint8_t *)pal_malloc((size_t)size + FAULT_REPLACE_META_LEN + 16);
    body = (uint8_t *)pal_malloc((size_t)size + FAULT_REPLACE_META_LEN + 16);
    if (!plain || !body) {
        PR_ERR("Malloc err.");
        rt = -3;
        goto out;
    }
    while (done < size) {
        int want = size - done < FR_READ_PIECE ? size - done : FR_READ_PIECE;
        int n = ufread(fp, plain + done, want);
        PR_DEBUG("actual_read:%d", n);
        if (n <= 0) {
            rt = -1; // the file shrank: never upload a short archive
            goto out;
        }
        done += n;
    }
    memcpy(body, header, FAULT_REPLACE_META_LEN);
    rt = fr_backup_encrypt(cloud_storage_ctx_local_key(ctx), plain, (uint32_t)size, body + FAULT_REPLACE_META_LEN,
                           &en);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        goto out;
    }
    PR_DEBUG("post Size:%u,en_size:%u", (unsigned)(en + FAULT_REPLACE_META_LEN), (unsigned)en);
    rt = cloud_storage_backup(ctx, body, en + FAULT_REPLACE_META_LEN, 0);
    if (rt != 0) {
        PR_ERR("call %s return %d", "cloud_storage_backup", rt);
        goto out;
    }
    rt = cloud_storage_backup_post(ctx);
    if (rt != 0)
        PR_ERR("call %s return %d", "cloud_storage_backup_post", rt);
out:
    if (fp)
        ufclose(fp);
    pal_free(plain);
    pal_free(body);
    cloud_storage_ctx_free(ctx);
    return rt;
}

int fr_backup_file_download(const char *dev_id, FR_BACKUP_HEADER_CB parse_cb)
{
    if (!parse_cb) {
        PR_ERR("%s is null!", "parse_cb");
        return -2;
    }
    cloud_storage_ctx *ctx = ctx_for(dev_id);
    if (!ctx)
        return -2;
    // The object goes to a file as it arrives and is decrypted from there in pieces: memory does
    // not grow with it, and nothing larger than a backup is taken.
    std::string dl = std::string(fault_replace_work_path_get()) + "/" + FAULT_REPLACE_DOWNLOAD_NAME;
    uint8_t head[FAULT_REPLACE_META_LEN];
    int hlen = 0, n = 0;
    uint32_t plen = 0;
    char path[FAULT_REPLACE_PATH_MAX] = "";
    UF_FILE *fp = nullptr;
    int rt = cloud_storage_restore_prepare(ctx);
    if (rt != 0) {
        PR_ERR("call %s return %d", "cloud_storage_restore_prepare", rt);
    } else if (ctx->file_size <= 0 || (uint32_t)ctx->file_size > FR_OBJECT_MAX) {
        PR_ERR("backup object of %d bytes refused", (int)ctx->file_size);
        rt = -9;
    } else if (!(fp = (UF_FILE *)fr_file_open_private(dl.c_str(), "w+b"))) {
        PR_ERR("File Open Fails:%s", dl.c_str());
        rt = -1001;
    } else {
        rt = fr_http_download_to_file(cloud_storage_ctx_sign_url(ctx), fp, FR_OBJECT_MAX);
        ufclose(fp);
        if (rt == 0 && ufgetsize(dl.c_str()) != ctx->file_size)
            rt = -2;
        if (rt != 0)
            PR_ERR("call %s return %d", "cloud_storage_restore", rt);
    }
    if (rt == 0 && (fp = ufopen(dl.c_str(), "rb")) != nullptr) {
        n = ufread(fp, head, sizeof head);
        ufclose(fp);
    }
    if (rt == 0) {
        rt = parse_cb(head, n > 0 ? (uint32_t)n : 0, &hlen, path, sizeof path);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
        else if (!path[0]) {
            PR_ERR("get file path filed");
            rt = -1001;
        } else if (hlen < 0 || hlen > n) {
            rt = -9;
        }
    }
    // The padding is checked before anything is written.
    if (rt == 0 &&
        (rt = fr_backup_decrypt_file(cloud_storage_ctx_local_key(ctx), dl.c_str(), (uint32_t)hlen, path, &plen)) != 0)
        PR_ERR("ret:%d", rt);
    if (rt == 0 && (rt = cloud_storage_restore_post(ctx)) != 0)
        PR_ERR("call %s return %d", "cloud_storage_restore_post", rt);
    ufdelete(dl.c_str());
    cloud_storage_ctx_free(ctx);
    return rt;
}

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
    uint8_t *data = nullptr, *plain = nullptr;
    uint32_t len = 0, plen = 0;
    int hlen = 0;
    char path[FAULT_REPLACE_PATH_MAX] = "";
    UF_FILE *fp = nullptr;
    int rt = cloud_storage_restore_prepare(ctx);
    if (rt == 0 && (rt = cloud_storage_restore(ctx, &data, &len, 0)) != 0)
        PR_ERR("call %s return %d", "cloud_storage_restore", rt);
    else if (rt != 0)
        PR_ERR("call %s return %d", "cloud_storage_restore_prepare", rt);
    if (rt == 0) {
        rt = parse_cb(data, len, &hlen, path, sizeof path);
        if (rt != 0)
            PR_ERR("ret:%d", rt);
        else if (!path[0]) {
            PR_ERR("get file path filed");
            rt = -1001;
        } else if (hlen < 0 || (uint32_t)hlen > len) {
            rt = -9;
        }
    }
    if (rt == 0) {
        plain = (uint8_t *)pal_malloc(len - (uint32_t)hlen + 16);
        if (!plain)
            rt = -3;
    }
    // The padding is checked before anything is written.
    if (rt == 0 && (rt = fr_backup_decrypt(cloud_storage_ctx_local_key(ctx), data + hlen, len - (uint32_t)hlen, plain,
                                           &plen)) != 0)
        PR_ERR("ret:%d", rt);
    if (rt == 0 && (rt = cloud_storage_restore_post(ctx)) != 0)
        PR_ERR("call %s return %d", "cloud_storage_restore_post", rt);
    if (rt == 0) {
        fp = (UF_FILE *)fr_file_open_private(path, "w+");
        if (!fp) {
            PR_ERR("File Open Fails:%s", path);
            rt = -1001;
        } else if (plen && ufwrite(fp, plain, (int)plen) <= 0) {
            PR_ERR("write data to file error");
            rt = -1001;
        }
    }
    if (fp)
        ufclose(fp);
    if (plain) {
        memset(plain, 0, plen);
        pal_free(plain);
    }
    pal_free(data);
    cloud_storage_ctx_free(ctx);
    return rt;
}

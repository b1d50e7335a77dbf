// Whole-file texts: the file holds the text and nothing else.
#include <string.h>

#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

int uf_kv_write(const char *path, const uint8_t *data, uint32_t len) {
    if (!path || !data) return -2;
    PR_DEBUG("open:%s", path);
    UF_FILE *fp = ufopen(path, "w+");
    if (!fp) {
        PR_ERR("write to file error");
        return -1;
    }
    PR_DEBUG("open file OK");
    int n = ufwrite(fp, data, (int)len);
    ufclose(fp);
    if (n > 0) {
        PR_DEBUG("uf_kv_write ok %d", n);
        return 0;
    }
    PR_ERR("uf_kv_write fail %d", n);
    return -1;
}

int uf_kv_read(const char *path, uint8_t **data, uint32_t *len) {
    if (!path || !data || !len) return -2;
    UF_FILE *fp = ufopen(path, "r");
    if (!fp) {
        PR_ERR("cannot open file");
        PR_NOTICE("uf_kv_read err!");
        return -18;
    }
    uint8_t *work = (uint8_t *)pal_calloc(1, UF_KV_READ_MAX);
    if (!work) {
        PR_ERR("malloc fail");
        ufclose(fp);
        return -3;
    }
    int n = ufread(fp, work, UF_KV_READ_MAX);
    ufclose(fp);
    if (n <= 0) {
        pal_free(work);
        PR_ERR("uf read error %d", n);
        PR_NOTICE("uf_kv_read err!");
        return -18;
    }
    uint8_t *out = (uint8_t *)pal_calloc(1, (size_t)n + 1);
    if (!out) {
        pal_free(work);
        return -3;
    }
    // The content is a text: everything from its first NUL on stays zero.
    size_t text_len = strnlen((const char *)work, (size_t)n);
    memcpy(out, work, text_len);
    pal_free(work);
    // The user parameters can hold credentials: log the size, never the text.
    PR_DEBUG("uf_kv_read ok:%u bytes", (unsigned)text_len);
    *data = out;
    *len = (uint32_t)n + 1;
    return 0;
}

int uf_user_param_write(const uint8_t *data, uint32_t len) {
    if (!data || len == 0) return -2;
    int ret = uf_kv_write(UF_USER_PARAM_FILE, data, len);
    if (ret != 0) PR_ERR("kvs_write err:%d", ret);
    return ret;
}

int uf_user_param_read(uint8_t **data, uint32_t *len) {
    if (!data || !len) return -2;
    int ret = uf_kv_read(UF_USER_PARAM_FILE, data, len);
    if (ret != 0) PR_ERR("kvs_read err:%d", ret);
    return ret;
}

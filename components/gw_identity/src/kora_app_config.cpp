// Application configuration of the gateway layer (/appconfigs/config_pro.json).
//
// Taken once per process: the first successful load or set fills the record, and a second one is
// refused with a warning and reported as success. The record is written only on the thread that
// starts the gateway layer, before any other gateway thread exists; it is read-only afterwards.
#include "kora_app_config.h"

#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"
#include "uf_file.h"

#include <string.h>

namespace {

KORA_APP_CONFIG_S s_app_config;
int s_taken;

// A heap copy of the member when it is a JSON string, else null (the object lookup ignores case).
char *config_text(const cJSON *root, const char *key)
{
    const cJSON *item = cJSON_GetObjectItem(root, key);
    if (!cJSON_IsString(item) || !item->valuestring)
        return nullptr;
    return mm_strdup(item->valuestring);
}

// The settings as the debug log shows them: a member whose name holds "seed" or "key" is key
// material (the seeds of the LAN frame keys, for example) and shows as "<hidden>".
void log_config(const cJSON *root)
{
    cJSON *shown = cJSON_IsObject(root) ? cJSON_CreateObject() : cJSON_Duplicate(root, 1);
    for (const cJSON *m = cJSON_IsObject(root) ? root->child : nullptr; shown && m; m = m->next) {
        bool hide = m->string && (strstr(m->string, "seed") || strstr(m->string, "key"));
        cJSON_AddItemToObject(shown, m->string ? m->string : "",
                              hide ? cJSON_CreateString("<hidden>") : cJSON_Duplicate(m, 1));
    }
    char *text = shown ? cJSON_PrintUnformatted(shown) : nullptr;
    PR_DEBUG("%s", text ? text : "");
    cJSON_free(text);
    cJSON_Delete(shown);
}

} // namespace

int kora_set_config(const cJSON *root)
{
    kora_hal_log_init();
    if (!root) {
        PR_ERR("root is null");
        return -2;
    }
    if (s_taken) {
        PR_WARN("config exists, wont set again");
        return 0;
    }
    log_config(root);

    cJSON *copy = cJSON_Duplicate(root, 1);
    if (!copy) {
        PR_ERR("json duplicate error");
        return -7;
    }
    KORA_APP_CONFIG_S *c = &s_app_config;
    c->root = copy;
    c->product_name = config_text(copy, "product_name");
    c->product_model = config_text(copy, "product_model");
    c->pid = config_text(copy, "pid");
    c->storage_path = config_text(copy, "storage_path");
    c->bin_path = config_text(copy, "bin_path");
    if (!c->bin_path)
        c->bin_path = mm_strdup(c->storage_path);
    c->backup_path = config_text(copy, "backup_path");
    if (!c->backup_path)
        c->backup_path = mm_strdup(c->storage_path);
    c->log_path = config_text(copy, "log_path");
    c->cache_path = config_text(copy, "cache_path");
    const cJSON *sync = cJSON_GetObjectItem(copy, "sync_systime");
    c->sync_systime = (cJSON_IsNumber(sync) && sync->valuedouble != 0) ? 1 : 0;

    s_taken = 1;
    PR_INFO("set config success");
    return 0;
}

int kora_app_config_load(const char *path)
{
    kora_hal_log_init();
    if (!path) {
        PR_ERR("file is null");
        return -2;
    }
    PR_INFO("load config from %s", path);
    if (s_taken) {
        PR_WARN("config exists, wont load again");
        return 0;
    }
    uf_db_init();
    int size = ufgetsize(path);
    if (size <= 0) {
        PR_ERR("file size error, %d", size);
        return -1;
    }
    char *buf = (char *)pal_malloc((size_t)size + 1);
    if (!buf) {
        PR_ERR("Malloc error, size: %d", size);
        return -3;
    }
    int ret = 0;
    cJSON *root = nullptr;
    UF_FILE *fp = ufopen(path, "rb");
    if (!fp) {
        PR_ERR("file open error");
        ret = KORA_APP_CFG_ERR_OPEN;
        goto out;
    }
    {
        int rbytes = ufread(fp, (unsigned char *)buf, size);
        if (rbytes != size) {
            PR_ERR("file read error, rbytes: %d, size: %d", rbytes, size);
            ret = KORA_APP_CFG_ERR_READ;
            goto out;
        }
    }
    buf[size] = '\0';
    root = cJSON_Parse(buf);
    if (!root) {
        PR_ERR("file parse error");
        ret = -8;
        goto out;
    }
    ret = kora_set_config(root);
    if (ret != 0) {
        PR_ERR("kora_set_config err: %d", ret);
        goto out;
    }
    PR_INFO("load config success");
out:
    cJSON_Delete(root);
    if (fp)
        ufclose(fp);
    pal_free(buf);
    return ret;
}

KORA_APP_CONFIG_S *kora_app_config_get(void)
{
    return &s_app_config;
}

int kora_app_config_is_loaded(void)
{
    return s_taken;
}

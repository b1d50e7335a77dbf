// Settings of the cloud link, read once from the settings file under /appconfigs.
#include "kora_cloud_cfg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pthread.h>

#include "pal_log.h"
#include "pkl_root.h"

namespace {

// Settings files are small; a larger file is refused rather than read whole.
const long CFG_MAX_SIZE = 64 * 1024;

struct cloud_cfg {
    bool loaded;
    cJSON *root;
};
cloud_cfg s_cfg;
// Statically initialised: the settings may be read before any OS service is up.
pthread_mutex_t s_cfg_mutex = PTHREAD_MUTEX_INITIALIZER;

struct cfg_lock {
    cfg_lock() { pthread_mutex_lock(&s_cfg_mutex); }
    ~cfg_lock() { pthread_mutex_unlock(&s_cfg_mutex); }
};

int load_locked() {
    if (s_cfg.root) cJSON_Delete(s_cfg.root);
    s_cfg.root = nullptr;
    s_cfg.loaded = false;
    char path[256];
    if (pkl_path(KORA_CLOUD_CFG_FILE, path, sizeof path) != 0) return -6;
    // A missing file is looked for again at the next read; a present one is read once.
    FILE *f = fopen(path, "rb");
    if (!f) return -6;
    s_cfg.loaded = true;
    int ret = -8;
    char *text = nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size >= 0 && size <= CFG_MAX_SIZE && fseek(f, 0, SEEK_SET) == 0) {
        text = (char *)malloc((size_t)size + 1);
        if (text && fread(text, 1, (size_t)size, f) == (size_t)size) {
            text[size] = 0;
            cJSON *root = cJSON_Parse(text);
            if (cJSON_IsObject(root)) {
                s_cfg.root = root;
                ret = 0;
            } else {
                cJSON_Delete(root);
            }
        }
    }
    free(text);
    fclose(f);
    if (ret != 0) PR_ERR("settings file %s is not a JSON object", KORA_CLOUD_CFG_FILE);
    return ret;
}

// The named member, loading the file on first use; called with the mutex held.
const cJSON *item_locked(const char *key) {
    if (!s_cfg.loaded) load_locked();
    return s_cfg.root ? cJSON_GetObjectItemCaseSensitive(s_cfg.root, key) : nullptr;
}

} // namespace

int kora_cloud_cfg_load(void) {
    cfg_lock lock;
    return load_locked();
}

void kora_cloud_cfg_reset(void) {
    cfg_lock lock;
    cJSON_Delete(s_cfg.root);
    s_cfg.root = nullptr;
    s_cfg.loaded = false;
}

int kora_cloud_cfg_get_str(const char *key, char *out, uint32_t size) {
    if (!key || !out || size == 0) return -2;
    cfg_lock lock;
    const cJSON *it = item_locked(key);
    if (!cJSON_IsString(it) || !it->valuestring) return -6;
    size_t len = strlen(it->valuestring);
    if (len >= size) return -1;
    memcpy(out, it->valuestring, len + 1);
    return (int)len;
}

int kora_cloud_cfg_get_int(const char *key, int *out) {
    if (!key || !out) return -2;
    cfg_lock lock;
    const cJSON *it = item_locked(key);
    if (!cJSON_IsNumber(it)) return -6;
    *out = it->valueint;
    return 0;
}

cJSON *kora_cloud_cfg_dup(const char *key) {
    if (!key) return nullptr;
    cfg_lock lock;
    const cJSON *it = item_locked(key);
    return it ? cJSON_Duplicate(it, 1) : nullptr;
}

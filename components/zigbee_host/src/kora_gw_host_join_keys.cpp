// The trust centre's keys of the installation from their settings file: the trust-centre link
// key, the distributed-security key and the safe-mode join key, each as 32 hexadecimal digits. The
// file holds secrets: it is taken only when it is a regular file that only its owner may read, and
// no key ever reaches a log line.
#include "kora_gw_host.h"

#include "framework/network-creator-security.h"
#include "pal_log.h"
#include "kora_gw_host_fs.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int hex_digit(char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// A 32-digit text into 16 bytes: true, else the key is left as it is.
bool key_of(const cJSON *v, uint8_t out[NCS_KEY_LEN])
{
    if (!cJSON_IsString(v) || !v->valuestring || strlen(v->valuestring) != 2 * NCS_KEY_LEN)
        return false;
    uint8_t k[NCS_KEY_LEN];
    for (int i = 0; i < NCS_KEY_LEN; i++) {
        int hi = hex_digit(v->valuestring[2 * i]), lo = hex_digit(v->valuestring[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            memset(k, 0, sizeof(k));
            return false;
        }
        k[i] = (uint8_t)(hi * 16 + lo);
    }
    memcpy(out, k, NCS_KEY_LEN);
    memset(k, 0, sizeof(k));
    return true;
}

} // namespace

int kora_gw_host_join_keys_load(const char *logical_path)
{
    ncs_settings s;
    ncs_settings_default(&s);
    ncs_settings_apply(&s);
    int fd = kora_gw_host_fs_open(logical_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        PR_NOTICE("join keys: no settings file, protocol keys in use, safe-mode join key not set");
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_size > 4096) {
        close(fd);
        PR_ERR("join keys: settings file refused (not a private regular file)");
        return -1;
    }
    char buf[4097];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n < 0)
        n = 0;
    buf[n] = 0;
    cJSON *root = cJSON_Parse(buf);
    memset(buf, 0, sizeof(buf));
    if (!cJSON_IsObject(root)) {
        cJSON_Delete(root);
        PR_ERR("join keys: settings file is not a JSON object");
        return -1;
    }
    const struct {
        const char *name;
        uint8_t *key;
        bool *set;
    } items[] = {{"tc_link_key", s.tc_link_key, nullptr},
                 {"distributed_key", s.distributed_key, nullptr},
                 {"safemode_key", s.safemode_key, &s.safemode_key_set}};
    int rc = 0;
    for (const auto &it : items) {
        const cJSON *v = cJSON_GetObjectItemCaseSensitive(root, it.name);
        if (!v)
            continue;
        if (!key_of(v, it.key)) {
            PR_ERR("join keys: %s is not 32 hexadecimal digits, not taken", it.name);
            rc = -1;
            continue;
        }
        if (it.set)
            *it.set = true;
    }
    // The parsed texts held the keys: wipe them before the tree is freed.
    for (const auto &it : items) {
        cJSON *v = cJSON_GetObjectItemCaseSensitive(root, it.name);
        if (cJSON_IsString(v) && v->valuestring)
            memset(v->valuestring, 0, strlen(v->valuestring));
    }
    cJSON_Delete(root);
    ncs_settings_apply(&s);
    memset(&s, 0, sizeof(s));
    PR_NOTICE("join keys: settings taken");
    return rc;
}

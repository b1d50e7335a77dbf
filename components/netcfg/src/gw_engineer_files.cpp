// The engineering folder's files.
#include "gw_engineer_files.h"
#include "gw_engineer.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <cjson/cJSON.h>

#include "kora_lan_engr.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "simplekv.h"
#include "uf_file.h"
#include "scene_linkage_rule_sync.h"

namespace {

#define SUB_DEV_FILE "sub_dev.config"
#define TMP_SUFFIX ".tmp"

int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Writes the bytes to path + ".tmp" and syncs it (mode 0600): 0 or -1 (the temporary removed).
int write_tmp(const std::string &path, const uint8_t *data, size_t len)
{
    std::string tmp = path + TMP_SUFFIX;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int r = write_all(fd, data, len);
    if (r == 0 && fsync(fd) != 0)
        r = -1;
    if (close(fd) != 0)
        r = -1;
    if (r != 0)
        unlink(tmp.c_str());
    return r;
}

int commit_tmp(const std::string &path)
{
    std::string tmp = path + TMP_SUFFIX;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void sync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// The whole file at the resolved path p: 0 with a zero-terminated buffer (pal_free), -1, -3.
int read_whole(const std::string &p, char **out, size_t *len = nullptr)
{
    const char *path = p.c_str();
    struct stat st;
    if (stat(p.c_str(), &st) != 0) {
        PR_ERR("stat file error:%s", strerror(errno));
        return -1;
    }
    PR_DEBUG("file size:%d", (int)st.st_size);
    char *buf = (char *)pal_malloc((size_t)st.st_size + 1);
    if (!buf) {
        PR_ERR("malloc error:%s", strerror(errno));
        return -3;
    }
    memset(buf, 0, (size_t)st.st_size + 1);
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PR_ERR("open error %s", strerror(errno));
        pal_free(buf);
        return -1;
    }
    size_t got = 0;
    while (got < (size_t)st.st_size) {
        ssize_t n = read(fd, buf + got, (size_t)st.st_size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    if (got != (size_t)st.st_size) {
        PR_ERR("read file:%s error, count:%u st_size:%u", path, (unsigned)got, (unsigned)st.st_size);
        pal_free(buf);
        return -1;
    }
    *out = buf;
    if (len)
        *len = got;
    return 0;
}

// The source's bytes into dst + ".tmp": 0; 1 when the source does not exist; -1 on failure.
int copy_to_tmp(const std::string &src, const std::string &dst)
{
    char *body = nullptr;
    size_t n = 0;
    struct stat st;
    if (stat(src.c_str(), &st) != 0)
        return errno == ENOENT ? 1 : -1;
    if (read_whole(src, &body, &n) != 0)
        return -1;
    int r = write_tmp(dst, (const uint8_t *)body, n);
    pal_free(body);
    return r;
}

std::string parent_of(std::string dir)
{
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    size_t cut = dir.rfind('/');
    return cut == std::string::npos ? std::string("./") : dir.substr(0, cut + 1);
}

} // namespace

const char *engr_config_path_get(void) { return gw_engineer_folder_get(); }

// The key-value pair first, then the Zigbee files.
const char *const engr_config_sync_files[] = {"kora_enckey.db", "kora_user.db", "devices.txt", "devices1.txt",
                                              "iaszone.txt",    "devflag.ini",  nullptr};

int engr_read_file(const char *path, char **out)
{
    if (!path || !out)
        return -2;
    *out = nullptr;
    return read_whole(pkl_path_s(path), out);
}

int kora_iot_read_file(const char *path, char **out) { return engr_read_file(path, out); }

int gw_engineer_add_sub_dev_to_list(const char *text, uint32_t len)
{
    if (!text)
        return -2;
    // The products carry device and local keys: only the length goes to the log.
    PR_DEBUG("len:%d,dev_info:%s", (int)len, "<hidden>");
    std::string logical = std::string(engr_config_path_get()) + SUB_DEV_FILE;
    if (logical.size() > 159 || uf_file_replace(logical.c_str(), (const uint8_t *)text, len) != 0) {
        PR_ERR("fail to creat sub dev file");
        return -1;
    }
    return 0;
}

int engr_gw_get_schema(const char *product_id, cJSON **out)
{
    if (!product_id || !out)
        return -2;
    *out = nullptr;
    char *text = nullptr;
    int r = engr_read_file((std::string(engr_config_path_get()) + SUB_DEV_FILE).c_str(), &text);
    if (r != 0)
        return r;
    PR_DEBUG("%s : %u bytes", product_id, (unsigned)strlen(text));
    cJSON *root = cJSON_Parse(text);
    pal_free(text);
    if (!root)
        return -8;
    cJSON *products = cJSON_GetObjectItem(root, "products");
    if (!cJSON_IsArray(products)) {
        cJSON_Delete(root);
        return -9;
    }
    size_t want = strlen(product_id);
    int i = 0;
    for (cJSON *p = products->child; p; p = p->next, i++) {
        cJSON *pid = cJSON_GetObjectItem(p, "pid");
        if (!cJSON_IsString(pid) || !pid->valuestring)
            continue;
        PR_DEBUG("pid: %s", pid->valuestring);
        if (strlen(pid->valuestring) == want && strcasecmp(pid->valuestring, product_id) == 0) {
            *out = cJSON_DetachItemFromArray(products, i);
            cJSON_Delete(root);
            return 0;
        }
    }
    PR_DEBUG("not found");
    cJSON_Delete(root);
    return -6;
}

int engr_path_check(const char *path)
{
    struct stat st;
    if (path && stat(pkl_path_s(path).c_str(), &st) == 0)
        return 1;
    wd_common_delete("engineer_stat");
    PR_INFO("%s not exist, delete engineer stat", path ? path : "");
    return 0;
}

int engr_file_copy(const char *from, const char *to)
{
    if (!from || !to)
        return -2;
    std::string dst = pkl_path_s(to);
    int r = copy_to_tmp(pkl_path_s(from), dst);
    return r == 0 ? commit_tmp(dst) : r;
}

int engr_config_files_sync(void)
{
    std::string from = engr_config_path_get();
    return engr_config_dir_sync(from.c_str(), parent_of(from).c_str());
}

int engr_config_dir_sync(const char *from_dir, const char *to_dir)
{
    if (!from_dir || !to_dir || !from_dir[0] || !to_dir[0]) {
        PR_ERR("stat file error:%s", "no folder");
        return -1;
    }
    std::string from = pkl_path_s(from_dir), to = pkl_path_s(to_dir);
    if (from.back() != '/')
        from += '/';
    if (to.back() != '/')
        to += '/';
    struct stat st;
    if (stat((from + "kora_user.db").c_str(), &st) != 0) {
        PR_ERR("stat file error:%s", strerror(errno));
        return -1;
    }
    // The store's recent changes stand in its journal until a checkpoint: the data file must hold
    // them all before it is copied (the copy has no journal). A closed store's file holds them.
    int ck = simplekv_checkpoint_now();
    if (ck != 0 && ck != -1) {
        PR_ERR("kv checkpoint before the copy fails %d", ck);
        return -1;
    }
    int result = 0;
    // The key-value store and its key belong together: both are renamed or neither.
    int a = copy_to_tmp(from + "kora_enckey.db", to + "kora_enckey.db");
    int b = copy_to_tmp(from + "kora_user.db", to + "kora_user.db");
    if (a == 0 && b == 0) {
        if (commit_tmp(to + "kora_enckey.db") != 0 || commit_tmp(to + "kora_user.db") != 0)
            result = -1;
    } else {
        unlink((to + "kora_enckey.db" TMP_SUFFIX).c_str());
        unlink((to + "kora_user.db" TMP_SUFFIX).c_str());
        result = -1;
    }
    if (result != 0)
        PR_ERR("copy of the key-value store failed");
    for (const char *const *n = engr_config_sync_files + 2; *n; n++) {
        const char *name = *n;
        int r = copy_to_tmp(from + name, to + name);
        if (r == 0)
            r = commit_tmp(to + name);
        if (r < 0) {
            PR_ERR("copy of %s failed", name);
            result = -1;
        }
    }
    sync_dir(to);
    return result;
}

int engr_config_files_remove(void)
{
    std::string folder = engr_config_path_get();
    if (folder.empty()) {
        PR_WARN("engineer folder unknown");
        return 0;
    }
    for (const char *name : {"cloud.config", "app.config", SUB_DEV_FILE}) {
        std::string file = pkl_path_s(folder + name);
        if (unlink(file.c_str()) != 0 && errno != ENOENT)
            PR_ERR("remove %s%s err:%d", folder.c_str(), name, errno);
    }
    return 0;
}

int engr_gw_reset(void)
{
    int r = engr_lan_gw_reset_report();
    if (r != 0)
        PR_DEBUG("gateway reset notice not sent:%d", r);
    const GW_ENGR_CBS_S *cbs = gw_engr_cbs_get();
    if (cbs && cbs->cfg_remove)
        return cbs->cfg_remove();
    return engr_config_files_remove();
}

int engr_linkage_sync_check(uint8_t linkage_type, const cJSON *data, const char **err)
{
    const char *dummy = nullptr;
    if (!err)
        err = &dummy;
    *err = nullptr;
    const cJSON *total = data ? cJSON_GetObjectItem(data, "totalCount") : nullptr;
    if (!cJSON_IsNumber(total)) {
        *err = "do not have totalCount";
        PR_ERR("do not have totalCount, can not happen");
        return -9;
    }
    PR_DEBUG("get linkage totalcnt:%d", total->valueint);
    if (total->valueint == 0) {
        scene_linkage_engr_rule_clear(linkage_type);
        return 0;
    }
    const cJSON *gmt = cJSON_GetObjectItem(data, "gmtModified");
    if (!cJSON_IsNumber(gmt)) {
        *err = "do not have lastGmtModified";
        PR_ERR("resp do not have lastGmtModified, can not happen");
        return -9;
    }
    // A millisecond time does not fit an int: its low 32 bits are what is stored and compared.
    uint32_t modified = (uint32_t)(int64_t)gmt->valuedouble;
    if (scene_linkage_engr_modify_time_check(linkage_type, modified) != 1) {
        PR_DEBUG("scene no changed.");
        return 0;
    }
    PR_DEBUG("modify time not match. reset and download");
    scene_linkage_engr_rule_clear(linkage_type);
    if (scene_linkage_engr_update(linkage_type, (uint32_t)total->valueint, modified, data) != 0) {
        scene_linkage_engr_rule_clear(linkage_type);
        *err = "update scene error";
        return -1;
    }
    scene_linkage_engr_rule_load(linkage_type);
    return 0;
}

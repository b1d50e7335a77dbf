// The translation-file store: files in the storage directory, their records in "trans_file_node",
// loaded into the file map at start.
#include "gw_matter_trans_file_mana.h"

#include "dp_eng_rcd_key.h"
#include "kora_matter_eng_inf.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pkl_root.h"
#include "rcd_db.h"
#include "uf_file.h"

#include <mbedtls/aes.h>

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define TRANS_FILE_AES_IV "Qm7zKp2xWv9LrTb4"
#define TRANS_FILE_RELOAD_DROP_MAX 100

namespace {

std::mutex s_mu; // one store operation at a time
std::string s_dir; // the storage directory, ending in "/"; empty before init
uint32_t s_rcd_size = 0;
std::atomic<int> s_num{0}, s_num_limit{0}, s_flash{0}, s_flash_limit{0};

// The built-in files, loaded by the global reload when they have no record.
struct builtin_file {
    int pro_type;
    const char *name, *key, *ver, *text;
};
// The default bridge file describes a door lock bridged over BLE: lock and unlock by DP 1, its lock
// state and battery reported as DPs 1 and 2.
const char kDefaultBridgeFile[] =
    R"json({"VID":4701,"MPID":21324,"KPID":"kora_pid","FVer":"0.0.1","EVer":"0.0.4","ClusterDP":[{"Direct":1,"Cluster":{"EPID":1,"CID":257,"SType":1,"SID":255,"Act":1,"MType":1,"MName":1,"MFmt":""},"DP":{"DPID":1,"DPType":0,"MType":1,"MName":1},"Exp":{"EType":1,"Data":"{\"map\":[{\"dpV\":0,\"mtV\":0},{\"dpV\":1,\"mtV\":1}]}"}},{"Direct":2,"Cluster":{"EPID":1,"CID":257,"SType":2,"SID":0,"Act":6,"MType":1,"MName":1,"MFmt":"[{\"L\":1,\"F\":1,\"T\":4}]"},"DP":{"DPID":1,"DPType":0,"MType":1,"MName":1},"Exp":{"EType":1,"Data":"{\"map\":[{\"dpV\":0,\"mtV\":1},{\"dpV\":1,\"mtV\":2}]}"}},{"Direct":2,"Cluster":{"EPID":1,"CID":1,"SType":2,"SID":33,"Act":6,"MType":1,"MName":1,"MFmt":"[{\"L\":1,\"F\":1,\"T\":4}]"},"DP":{"DPID":2,"DPType":1,"MType":1,"MName":1}}],"MTDes":{"Basic":"{\"vendor\":\"kora\",\"model\":\"BLE door lock\",\"link\":\"BLE\"}","EPs":[{"EPID":1,"MTDevID":10,"CIDs":[{"CID":257,"CType":0,"FMap":0,"AIDs":[{"AID":0,"AType":4,"Adft":1},{"AID":1,"AType":4,"Adft":0}],"ICmds":[{"CmdID":0,"MFmt":"[{\"T\":12,\"L\":0}]"},{"CmdID":1,"MFmt":"[{\"T\":12,\"L\":0}]"}]},{"CID":1,"CType":0,"FMap":2,"AIDs":[{"AID":33,"AType":4,"Adft":200}]}]}]}})json";
const builtin_file kBuiltins[] = {
    {TRANS_FILE_PRO_BRIDGE, "file_name", "file_key", "file_ver", "{\"json_file\":\"json_file\"}"},
    {TRANS_FILE_PRO_BRIDGE, "kora_pid_sdkFile_0.0.1.json", "kora_pid_sdkFile_2", "0.0.1", kDefaultBridgeFile},
};

bool name_char_ok(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A stored file's name stays a plain name inside the directory.
bool name_safe(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n >= TRANS_FILE_NAME_LEN || name[0] == '.' || strstr(name, ".."))
        return false;
    for (size_t i = 0; i < n; i++)
        if (!name_char_ok(name[i]))
            return false;
    return true;
}

int full_path(const char *name, std::string *out)
{
    if (s_dir.empty() || !name || !name_safe(name))
        return -1;
    *out = s_dir + name;
    return 0;
}

int file_size(const std::string &path)
{
    int n = ufgetsize(path.c_str());
    return n < 0 ? 0 : n;
}

// The record of a file key: records are stored under the key, or under its MD5 form when the key
// is longer than a record key; the record's own key field must match.
int node_read(const char *file_key, trans_file_node *out)
{
    char rk[DP_ENG_RCD_KEY_LEN + 1];
    int r = dp_eng_rcd_key_of(file_key, rk);
    if (r != 0)
        return r;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    r = rcd_entry_kv_read(TRANS_FILE_NODE_RCD_NAME, rk, &data, &len);
    if (r != 0) {
        PR_DEBUG("DEFAULT_TRANS_FILE_NODE_RCD_NAME not find, %s", file_key);
        return r;
    }
    bool ok = len == sizeof *out;
    if (ok) {
        memcpy(out, data, sizeof *out);
        out->name[sizeof out->name - 1] = out->key[sizeof out->key - 1] = 0;
        out->Fver[sizeof out->Fver - 1] = out->Ever[sizeof out->Ever - 1] = 0;
        ok = strcmp(out->key, file_key) == 0;
    }
    pal_free(data);
    if (!ok) {
        PR_DEBUG("DEFAULT_TRANS_FILE_NODE_RCD_NAME not find, %s", file_key);
        return -6;
    }
    return 0;
}

// A file's record, synced before the store answers: the device bind that needed the file goes on
// (and is reported to the cloud) as soon as it has, and a record lost by a power cut leaves the
// file on the disk unloaded. Records change once per downloaded file.
int node_write(const trans_file_node *n)
{
    char rk[DP_ENG_RCD_KEY_LEN + 1];
    int r = dp_eng_rcd_key_of(n->key, rk);
    if (r == 0)
        r = rcd_entry_kv_write(TRANS_FILE_NODE_RCD_NAME, rk, (const uint8_t *)n, sizeof *n);
    if (r == 0 && (r = rcd_db_flush(TRANS_FILE_NODE_RCD_NAME)) != 0)
        PR_ERR("sync of %s fails %d", TRANS_FILE_NODE_RCD_NAME, r);
    return r;
}

int node_delete(const char *file_key)
{
    char rk[DP_ENG_RCD_KEY_LEN + 1];
    int r = dp_eng_rcd_key_of(file_key, rk);
    return r != 0 ? r : rcd_entry_kv_delete(TRANS_FILE_NODE_RCD_NAME, rk);
}

// Walks every record: fn(record key, node).
template <class Fn> void nodes_walk(Fn fn)
{
    uint32_t num = 0;
    if (rcd_entry_num_get(TRANS_FILE_NODE_RCD_NAME, &num) != 0 || num == 0 ||
        rcd_entry_lseek(TRANS_FILE_NODE_RCD_NAME, 0, 0) != 0)
        return;
    for (uint32_t i = 0; i < num; i++) {
        char *key = nullptr;
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int r = i == 0 ? rcd_entry_read_with_key(TRANS_FILE_NODE_RCD_NAME, &key, &data, &len)
                       : rcd_entry_read_next_with_key(TRANS_FILE_NODE_RCD_NAME, &key, &data, &len);
        if (r == 0 && data && len == sizeof(trans_file_node)) {
            trans_file_node n;
            memcpy(&n, data, sizeof n);
            n.name[sizeof n.name - 1] = n.key[sizeof n.key - 1] = 0;
            n.Fver[sizeof n.Fver - 1] = n.Ever[sizeof n.Ever - 1] = 0;
            fn(key ? key : "", n);
        }
        pal_free(key);
        pal_free(data);
        if (r != 0)
            break;
    }
}

void node_build(trans_file_node *n, int pro_type, const char *name, const char *key, const char *ver)
{
    memset(n, 0, sizeof *n);
    n->pro_type = pro_type;
    snprintf(n->name, sizeof n->name, "%s", name);
    snprintf(n->key, sizeof n->key, "%s", key);
    snprintf(n->Fver, sizeof n->Fver, "%s", ver);
    snprintf(n->Ever, sizeof n->Ever, "%s", TRANS_FILE_ENGINE_VER);
}

// The file key and version of a name: 0, or -1 after the check's log line.
int name_split(const char *name, int pro_type, std::string *file_key, std::string *ver)
{
    char *kp = nullptr, *v = nullptr;
    if (gw_matter_trans_file_name_check(name, &kp, &v, pro_type) != 0)
        return -1;
    *file_key = std::string(kp) + "_" + std::to_string(pro_type);
    *ver = v;
    pal_free(kp);
    pal_free(v);
    return 0;
}

int file_write(const std::string &path, const uint8_t *data, uint32_t len)
{
    UF_FILE *fp = ufopen(path.c_str(), "w+");
    if (!fp) {
        PR_ERR("open file fail, %s", path.c_str());
        return -1;
    }
    int r = 0;
    uint32_t done = 0;
    while (done < len) {
        uint32_t step = len - done > 0x40000000u ? 0x40000000u : len - done;
        int w = ufwrite(fp, data + done, (int)step);
        PR_DEBUG("Write file:%s total:%d total_write_size:%d actual_write_size:%d", path.c_str(), (int)len, (int)done,
                 w);
        if (w <= 0) {
            PR_ERR("write file fail, %s.", path.c_str());
            r = -1;
            break;
        }
        done += (uint32_t)w;
    }
    ufflush(fp);
    ufsync(uffileno(fp));
    ufclose(fp);
    return r;
}

int add_locked(const char *name, int pro_type)
{
    std::string key, ver, path;
    if (name_split(name, pro_type, &key, &ver) != 0) {
        PR_ERR("file name format error, %s, %d.", name ? name : "", pro_type);
        return -1;
    }
    if (full_path(name, &path) != 0) {
        PR_ERR("get file_full_path fail, %s", name);
        return -1;
    }
    trans_file_node n;
    node_build(&n, pro_type, name, key.c_str(), ver.c_str());
    int r = kora_dp_eng_file_insert(path.c_str(), n.key);
    if (r != 0) {
        PR_ERR("insert to matter_trans_file map fail.%d", r);
        return r;
    }
    r = node_write(&n);
    if (r != 0) {
        PR_ERR("dp_engine trans_file_node insert to rcd error.%s %d", n.key, r);
        kora_dp_eng_file_remove(n.key);
        return r;
    }
    gw_matter_trans_file_num_add();
    gw_matter_trans_file_flash_add(file_size(path));
    return 0;
}

void reload_locked()
{
    uint32_t num = 0;
    if (rcd_entry_num_get(TRANS_FILE_NODE_RCD_NAME, &num) != 0 || num == 0) {
        PR_NOTICE("dp_engine trans_file_node num 0.");
        return;
    }
    PR_NOTICE("dp_engine trans_file_node num %d.", (int)num);
    std::vector<std::string> drop;
    nodes_walk([&](const char *rk, const trans_file_node &n) {
        std::string path;
        if (full_path(n.name, &path) != 0) {
            // A record whose name is no plain file name of the directory is never loaded.
            PR_ERR("trans_file_node insert to map fail.%s", n.name);
            if (drop.size() < TRANS_FILE_RELOAD_DROP_MAX)
                drop.push_back(rk);
            return;
        }
        int r = kora_dp_eng_file_insert(path.c_str(), n.key);
        if (r != 0) {
            PR_ERR("trans_file_node insert to map fail.%s", n.key);
            if (ufexist(path.c_str()) != 1 && drop.size() < TRANS_FILE_RELOAD_DROP_MAX)
                drop.push_back(rk);
            return;
        }
        PR_NOTICE("dp_engine trans_file insert success. full_path[%s] key[%s] name[%s] Fver[%s] Ever[%s] Pro[%d]",
                  path.c_str(), n.key, n.name, n.Fver, n.Ever, (int)n.pro_type);
        gw_matter_trans_file_num_add();
        gw_matter_trans_file_flash_add(file_size(path));
    });
    for (const std::string &rk : drop) {
        PR_NOTICE("dp_engine local_file not exist, del from rcd. %s", rk.c_str());
        rcd_entry_kv_delete(TRANS_FILE_NODE_RCD_NAME, rk.c_str());
    }
}

int dir_check(const char *dir)
{
    std::string rooted = pkl_path_s(dir);
    struct stat st;
    if (stat(rooted.c_str(), &st) != 0) {
        if (mkdir(rooted.c_str(), 0777) != 0) {
            PR_ERR("Could not create default directory '%s': %s", dir, strerror(errno));
            return -1;
        }
        PR_NOTICE("Create default trans_file directory '%s'", dir);
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        PR_ERR("Default trans_file storage dir '%s' is not a directory!", dir);
        return -1;
    }
    PR_NOTICE("Default trans_file storage directory already exists '%s'", dir);
    return 0;
}

void import_dir(const std::string &dir, int depth)
{
    std::string rooted = pkl_path_s(dir);
    DIR *d = opendir(rooted.c_str());
    if (!d) {
        PR_ERR("opendir[%s] fail", dir.c_str());
        return;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        if (lstat((rooted + e->d_name).c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode)) {
            PR_DEBUG("%s is a dir.", e->d_name);
            if (depth < 8)
                import_dir(dir + e->d_name + "/", depth + 1);
            continue;
        }
        std::string key, ver;
        if (!S_ISREG(st.st_mode) || name_split(e->d_name, TRANS_FILE_PRO_BRIDGE, &key, &ver) != 0) {
            PR_ERR("file name format error, %s, %d.", e->d_name, TRANS_FILE_PRO_BRIDGE);
            continue;
        }
        trans_file_node n;
        if (node_read(key.c_str(), &n) != 0) {
            PR_NOTICE("file_key insert %s", key.c_str());
            node_build(&n, TRANS_FILE_PRO_BRIDGE, e->d_name, key.c_str(), ver.c_str());
        } else if (strcmp(n.Fver, ver.c_str()) < 0) {
            PR_NOTICE("now_rcd_trans_file_ver:%s open_trans_file_ver:%s", n.Fver, ver.c_str());
            snprintf(n.Fver, sizeof n.Fver, "%s", ver.c_str());
        }
        int r = node_write(&n);
        if (r != 0)
            PR_ERR("dp_engine trans_file_node insert to rcd error.%s %d", n.key, r);
    }
    closedir(d);
}

} // namespace

int gw_matter_trans_file_full_path(const char *name, char *out, uint32_t size)
{
    std::lock_guard<std::mutex> g(s_mu);
    std::string p;
    if (!out || full_path(name, &p) != 0 || p.size() >= size)
        return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}

int gw_matter_trans_file_name_check(const char *name, char **key_part, char **ver, int pro_type)
{
    if (!name || !key_part || !ver) {
        PR_ERR("Invalid param");
        return -2;
    }
    *key_part = *ver = nullptr;
    const char *dot = strrchr(name, '.');
    if (!dot || !name_safe(name)) {
        PR_ERR("Matter_dp_trans_file format error,%s.", name);
        return -1;
    }
    const char *want = pro_type == TRANS_FILE_PRO_ZIGBEE ? ".Z" : pro_type == TRANS_FILE_PRO_BRIDGE ? ".json" : nullptr;
    if (!want) {
        PR_ERR("dp_engine dp_trans_file pro_type error,%d.", pro_type);
        return -1;
    }
    if (strcmp(dot, want) != 0) {
        PR_ERR("dp_engine dp_trans_file format error,%s.", name);
        return -1;
    }
    std::string s(name);
    size_t u1 = s.find('_');
    size_t u2 = u1 == std::string::npos ? u1 : s.find('_', u1 + 1);
    size_t end = s.size() - strlen(want);
    if (u1 == 0 || u2 == std::string::npos || u2 == u1 + 1 || u2 + 1 >= end) {
        PR_ERR("Matter_dp_trans_file format error,%s.", name);
        return -1;
    }
    std::string e1 = s.substr(0, u1), e2 = s.substr(u1 + 1, u2 - u1 - 1), v = s.substr(u2 + 1, end - u2 - 1);
    std::string kp = e1 + "_" + e2;
    if (v.size() >= TRANS_FILE_VER_LEN || kp.size() + 3 >= TRANS_FILE_NAME_LEN) {
        PR_ERR("Matter_dp_trans_file format error,%s.", name);
        return -1;
    }
    *key_part = (char *)pal_malloc(kp.size() + 1);
    *ver = (char *)pal_malloc(v.size() + 1);
    if (!*key_part || !*ver) {
        PR_ERR("Matter_dp_trans_file malloc file_key_tmp buffer fail.");
        pal_free(*key_part);
        pal_free(*ver);
        *key_part = *ver = nullptr;
        return -1;
    }
    memcpy(*key_part, kp.c_str(), kp.size() + 1);
    memcpy(*ver, v.c_str(), v.size() + 1);
    PR_DEBUG("dp_engine file_name check element1[%s] element2[%s] version[%s] file_key_tmp[%s] pro_type[%d]",
             e1.c_str(), e2.c_str(), v.c_str(), kp.c_str(), pro_type);
    return 0;
}

int gw_matter_trans_file_init(const char *dir, int trans_file_sto_max)
{
    if (!dir || !dir[0]) {
        PR_ERR("Liunx can not set sto_path == NULL.");
        return -1;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (dir_check(dir) != 0) {
        PR_ERR("gw_matter_trans_file_init  fail !!!");
        return -1;
    }
    s_dir = dir;
    if (s_dir.back() != '/')
        s_dir += '/';
    int rows = trans_file_sto_max > TRANS_FILE_RCD_MIN ? trans_file_sto_max : TRANS_FILE_RCD_MIN;
    s_rcd_size = (uint32_t)sizeof(trans_file_node) * (uint32_t)rows;
    gw_matter_trans_file_num_limit_set(trans_file_sto_max);
    int r = rcd_db_create(TRANS_FILE_NODE_RCD_NAME, s_rcd_size);
    if (r == RCD_ERR_ALREADY_OPEN)
        r = 0;
    if (r != 0) {
        PR_ERR("create %s fail.", TRANS_FILE_NODE_RCD_NAME);
        s_dir.clear();
        return r;
    }
    PR_NOTICE("Create rcd success, rcd_name:%s rcd_max_size:%d file_num_limit:%d.", TRANS_FILE_NODE_RCD_NAME,
              (int)s_rcd_size, trans_file_sto_max);
    gw_matter_trans_file_num_reset();
    gw_matter_trans_file_flash_reset();
    reload_locked();
    return 0;
}

int gw_matter_trans_file_clean(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    uint32_t num = 0;
    if (rcd_entry_num_get(TRANS_FILE_NODE_RCD_NAME, &num) != 0 || num == 0) {
        PR_NOTICE("Not exist trans_file_node.");
    } else {
        nodes_walk([](const char *, const trans_file_node &n) {
            std::string path;
            if (full_path(n.name, &path) == 0) {
                PR_NOTICE("dp engine delete trans_file:%s", path.c_str());
                ufdelete(path.c_str());
            }
        });
    }
    gw_matter_trans_file_num_reset();
    gw_matter_trans_file_flash_reset();
    rcd_db_drop(TRANS_FILE_NODE_RCD_NAME);
    int r = rcd_db_create(TRANS_FILE_NODE_RCD_NAME, s_rcd_size);
    if (r != 0)
        PR_ERR("dp_engine create %s fail.", TRANS_FILE_NODE_RCD_NAME);
    return r;
}

int gw_matter_trans_file_exist(const char *e1, const char *e2, int pro_type)
{
    if (!e1 || !e2) {
        PR_ERR("Invalid param");
        return -2;
    }
    char key[TRANS_FILE_NAME_LEN];
    snprintf(key, sizeof key, "%s_%s_%d", e1, e2, pro_type);
    return kora_dp_eng_file_exist(key) == 1 ? 1 : 0;
}

int gw_matter_trans_file_node_get(const char *file_key, trans_file_node *out)
{
    if (!file_key || !out)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    return node_read(file_key, out);
}

int gw_matter_trans_file_ver_get(const char *file_key, char *ver)
{
    if (!file_key || !ver) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    trans_file_node n;
    int r = node_read(file_key, &n);
    if (r != 0)
        return r;
    memcpy(ver, n.Fver, sizeof n.Fver);
    return 0;
}

int gw_matter_trans_file_add(const char *name, int pro_type)
{
    std::lock_guard<std::mutex> g(s_mu);
    return add_locked(name, pro_type);
}

int gw_matter_trans_file_update(const char *name, int pro_type)
{
    std::lock_guard<std::mutex> g(s_mu);
    std::string key, ver, path;
    if (name_split(name, pro_type, &key, &ver) != 0) {
        PR_ERR("file name format error, %s, %d.", name ? name : "", pro_type);
        return -1;
    }
    trans_file_node old;
    if (node_read(key.c_str(), &old) != 0)
        return add_locked(name, pro_type);
    if (full_path(name, &path) != 0) {
        PR_ERR("get file_full_path fail, %s", name);
        return -1;
    }
    // The backup's key must fit the record whole: a cut one could name the file it backs up.
    char bkey[TRANS_FILE_NAME_LEN];
    if (snprintf(bkey, sizeof bkey, TRANS_FILE_BACKUP_KEY_FMT, key.c_str()) >= (int)sizeof bkey) {
        PR_ERR("file key too long for its backup, %s", name);
        return -1;
    }
    trans_file_node n;
    node_build(&n, pro_type, name, bkey, ver.c_str());
    int r = kora_dp_eng_file_insert(path.c_str(), bkey);
    if (r != 0) {
        PR_ERR("insert to matter_trans_file map fail.%d %s", r, bkey);
        return r;
    }
    kora_dp_eng_file_remove(key.c_str());
    kora_dp_eng_file_remove(bkey);
    snprintf(n.key, sizeof n.key, "%s", key.c_str());
    r = kora_dp_eng_file_insert(path.c_str(), n.key);
    std::string old_path;
    bool old_path_ok = full_path(old.name, &old_path) == 0;
    if (r != 0) {
        PR_ERR("insert to matter_trans_file map fail.%d %s", r, n.key);
        // The old file stays recorded: load it again so that the device keeps its rules.
        if (old_path_ok && kora_dp_eng_file_insert(old_path.c_str(), old.key) != 0)
            PR_ERR("insert to matter_trans_file map fail.%d %s", -1, old.key);
        return r;
    }
    r = node_write(&n);
    if (r != 0) {
        PR_ERR("update to matter_dp_trans_file rcd error.%s %d", n.key, r);
        return r;
    }
    PR_NOTICE("update to matter_dp_trans_file rcd success. %s", n.key);
    int old_size = old_path_ok ? file_size(old_path) : 0, new_size = file_size(path);
    if (strcmp(old.name, name) != 0) {
        gw_matter_trans_file_flash_sub(old_size);
        if (old_path_ok)
            ufdelete(old_path.c_str());
        gw_matter_trans_file_flash_add(new_size);
    } else {
        gw_matter_trans_file_flash_sub(old_size);
        gw_matter_trans_file_flash_add(new_size);
    }
    PR_NOTICE("dp_engine trans_file update_name: %s ---> %s", old.name, name);
    PR_NOTICE("dp_engine trans_file update_size: %d ---> %d", old_size, new_size);
    return 0;
}

int gw_matter_trans_file_remove(const char *file_key)
{
    if (!file_key) {
        PR_ERR("Invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    int r = kora_dp_eng_file_remove(file_key);
    if (r != 0) {
        PR_DEBUG("dp_engine file_key not exist, %s", file_key);
        return r;
    }
    trans_file_node n;
    r = node_read(file_key, &n);
    if (r != 0) {
        PR_ERR("Get sto_trans_file_node fail, %s", file_key);
        PR_ERR("get file_name fail, %s", file_key);
        return r;
    }
    PR_DEBUG("__get_file_name:%s %s", file_key, n.name);
    std::string path;
    if (full_path(n.name, &path) != 0) {
        PR_ERR("get file_full_path fail, %s", n.name);
        node_delete(file_key);
        return -1;
    }
    node_delete(file_key);
    int size = file_size(path);
    PR_NOTICE("dp engine delete trans_file:%s", path.c_str());
    ufdelete(path.c_str());
    gw_matter_trans_file_num_sub();
    gw_matter_trans_file_flash_sub(size);
    return 0;
}

int kora_matter_trans_file_storage(const char *name, const uint8_t *data, uint32_t len)
{
    if (!name || !data) {
        PR_ERR("Invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    std::string path;
    if (full_path(name, &path) != 0) {
        PR_ERR("trans file get full path fail.%d", -1);
        return -1;
    }
    PR_NOTICE("storage matter_dp_trans_file:%s", name);
    PR_NOTICE("storage matter_dp_trans_file len:%d", (int)len);
    if (file_write(path, data, len) != 0) {
        PR_ERR("Write data to file fail, %s.", name);
        ufdelete(path.c_str());
        return -1;
    }
    PR_NOTICE("Write data to file success, %s.", name);
    return 0;
}

int kora_matter_trans_file_decode_storage(const char *name, const uint8_t *data, uint32_t len, const char *key)
{
    if (!name || !data || !key || strlen(key) < 16) {
        PR_ERR("Invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    std::string path;
    if (full_path(name, &path) != 0) {
        PR_ERR("decode trans file get full path fail.%d", -1);
        return -1;
    }
    if (len == 0 || len % 16 != 0) {
        PR_ERR("Decode Encrypted_matter_dp_trans_file fail, %s %d", name, (int)len);
        return -1;
    }
    std::vector<uint8_t> plain(len);
    unsigned char iv[16];
    memcpy(iv, TRANS_FILE_AES_IV, 16);
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int r = mbedtls_aes_setkey_dec(&aes, (const unsigned char *)key, 128);
    if (r == 0)
        r = mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, len, iv, data, plain.data());
    mbedtls_aes_free(&aes);
    // PKCS#7: 1 to 16 bytes, every one of them the pad length.
    uint8_t pad = plain[len - 1];
    bool pad_ok = r == 0 && pad >= 1 && pad <= 16 && pad < len;
    for (uint32_t i = 0; pad_ok && i < pad; i++)
        pad_ok = plain[len - 1 - i] == pad;
    if (!pad_ok) {
        PR_ERR("Decode Encrypted_matter_dp_trans_file fail, %s %d", name, r);
        return -1;
    }
    uint32_t n = len - pad;
    PR_NOTICE("Decode success:%s", name);
    PR_NOTICE("decode_size:%d", (int)n);
    if (file_write(path, plain.data(), n) != 0) {
        PR_ERR("Write decode_data to file fail, %s.", name);
        ufdelete(path.c_str());
        return -1;
    }
    PR_NOTICE("Write decode_data to file success, %s.", name);
    return 0;
}

int gw_matter_trans_file_flash_check(uint32_t size)
{
    int limit = s_flash_limit.load(), cur = s_flash.load();
    if (limit == 0 || (int64_t)cur + size < limit)
        return 1;
    PR_DEBUG("dp_engine trans_file_flash check flash_limit fail. cur:%d >= limit:%d", (int)(cur + size), limit);
    return 0;
}

int gw_matter_trans_file_num_check(void)
{
    int limit = s_num_limit.load(), cur = s_num.load();
    if (cur < limit)
        return 1;
    PR_DEBUG("dp_engine trans_file_num check file_limit fail. limit:%d <= cur:%d", limit, cur);
    return 0;
}

int gw_matter_trans_file_delete_by_name(const char *name)
{
    std::lock_guard<std::mutex> g(s_mu);
    std::string path;
    if (full_path(name, &path) != 0) {
        PR_ERR("dp_engine get file_full_path fail, %s", name ? name : "");
        return -1;
    }
    PR_NOTICE("dp engine delete trans_file:%s", path.c_str());
    return ufdelete(path.c_str()) == 0 ? 0 : -1;
}

int gw_matter_trans_file_dir_import(const char *dir)
{
    if (!dir || !dir[0] || dir[strlen(dir) - 1] != '/') {
        PR_ERR("invalid path: %s", dir ? dir : "");
        return -1;
    }
    struct stat st;
    if (stat(pkl_path_s(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        PR_ERR("invalid path: %s", dir);
        return -1;
    }
    std::lock_guard<std::mutex> g(s_mu);
    import_dir(dir, 0);
    return 0;
}

int gw_matter_trans_file_global_reload(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    const int n = (int)(sizeof kBuiltins / sizeof kBuiltins[0]);
    PR_NOTICE("global_file_reload number:%d", n);
    for (const builtin_file &b : kBuiltins) {
        char rk[DP_ENG_RCD_KEY_LEN + 1];
        int exist = 0;
        if (dp_eng_rcd_key_of(b.key, rk) != 0)
            continue;
        int r = rcd_entry_kv_is_exist(TRANS_FILE_NODE_RCD_NAME, rk, &exist);
        if ((r == 0 || r == -6) && !exist)
            kora_dp_eng_file_insert_by_str(b.text, b.key);
    }
    return 0;
}

void gw_matter_trans_file_num_add(void) { PR_DEBUG("dp_engine trans_file add to %d", ++s_num); }
void gw_matter_trans_file_num_sub(void)
{
    int v = --s_num;
    if (v < 0)
        v = s_num = 0;
    PR_DEBUG("dp_engine trans_file change to %d", v);
}
void gw_matter_trans_file_num_reset(void)
{
    s_num = 0;
    PR_DEBUG("dp_engine trans_file change to %d", 0);
}
int gw_matter_trans_file_num_get(void) { return s_num.load(); }
void gw_matter_trans_file_num_limit_set(int limit)
{
    s_num_limit = limit;
    PR_DEBUG("dp_engine trans_file_number limit set %d", limit);
}
int gw_matter_trans_file_num_limit_get(void) { return s_num_limit.load(); }
void gw_matter_trans_file_flash_add(int size) { PR_DEBUG("dp_engine trans_file_flash set to %d", s_flash += size); }
void gw_matter_trans_file_flash_sub(int size)
{
    int v = s_flash -= size;
    if (v < 0)
        v = s_flash = 0;
    PR_DEBUG("dp_engine trans_file_flash set to %d", v);
}
void gw_matter_trans_file_flash_reset(void)
{
    s_flash = 0;
    PR_DEBUG("dp_engine trans_file_flash set to %d", 0);
}
int gw_matter_trans_file_flash_get(void) { return s_flash.load(); }
void dp_engine_file_flash_limit_set(int limit)
{
    s_flash_limit = limit;
    PR_DEBUG("dp_engine file_flash_limit set %d", limit);
}
int dp_engine_file_flash_limit_get(void) { return s_flash_limit.load(); }

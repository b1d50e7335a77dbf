// The Zigbee callbacks of sub-device replacement: back up and restore the Zigbee files through the
// local backup archive, take over gateway A's network files, write and read the new device's
// information file, append it to the host's device tables, and carry groups over.
#include "kora_zigbee_replace.h"

#include "dev_replace_tar_adpt.h"
#include "gw_rpl_ext_cbs.h"
#include "kora_app_config.h"
#include "kora_gw_host.h"
#include "kora_gw_subdev_ext_api.h"
#include "pal_fs.h"
#include "pkl_root.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

int s_min_ver[3] = {0, 0, 0};
void (*s_sleep)(uint32_t ms) = nullptr;

#define RF_DIR "gw_rf_dir/"
#define NEW_DEV_DIR "gw_new_dev_dir/"
#define TRAILER "\r\nffffffff\r\n"
#define TRAILER_LEN 12

void zb_sleep(uint32_t ms)
{
    if (s_sleep)
        s_sleep(ms);
    else
        pal_system_sleep(ms);
}

const char *cfg_path(char *KORA_APP_CONFIG_S::*field)
{
    KORA_APP_CONFIG_S *c = kora_app_config_get();
    const char *p = c ? c->*field : nullptr;
    return p ? p : "";
}
std::string storage_dir() { return cfg_path(&KORA_APP_CONFIG_S::storage_path); }
std::string backup_dir() { return cfg_path(&KORA_APP_CONFIG_S::backup_path); }
std::string cache_dir() { return cfg_path(&KORA_APP_CONFIG_S::cache_path); }
std::string rf_dir() { return cache_dir() + RF_DIR; }
std::string new_dev_dir() { return cache_dir() + NEW_DEV_DIR; }

// The Zigbee files: home folder (storage or backup), backed up only when present.
struct zb_file {
    const char *name;
    bool in_storage;
    bool optional;
};
const zb_file FILES[] = {
    {"devflag.ini", true, true},        {"devices.txt", true, false},
    {"devices1.txt", true, false},      {"iaszone.txt", true, true},
    {"zigbee_net_valid_flag", false, true}, {"zigbeeNetInfo.txt", false, false},
    {"zigbeeNetInfo_bak.txt", false, false}, {"grp_sce_flag_file", false, false},
    {"grp_sce_save_file", false, false}, {"grp_sce_save_bak_file", false, false},
    // The storage key that seals the network files' key lines travels with them.
    {"zigbeeNetInfo.key", false, true},
};

std::string home_of(const zb_file &f) { return (f.in_storage ? storage_dir() : backup_dir()) + f.name; }

// A plain copy, readable by its owner only (the network files hold the network key): 0, -1 when
// the source cannot be read or the target written.
int file_copy(const std::string &src, const std::string &dst)
{
    UF_FILE *in = ufopen(src.c_str(), "rb");
    if (!in)
        return -1;
    UF_FILE *out = ufopen(dst.c_str(), "wb");
    if (!out) {
        ufclose(in);
        return -1;
    }
    fchmod(uffileno(out), 0600);
    uint8_t buf[4096];
    int rt = 0, n;
    while ((n = ufread(in, buf, sizeof buf)) > 0) {
        if (ufwrite(out, buf, n) != n) {
            rt = -1;
            break;
        }
    }
    ufclose(in);
    if (ufclose(out) != 0)
        rt = -1;
    return rt;
}

// Copies src to dst when src is there (else a warning): 0 either way.
void copy_if_there(const std::string &src, const std::string &dst)
{
    if (!kora_file_is_exist(src.c_str())) {
        PR_WARN("path:%s not exist", src.c_str());
        return;
    }
    if (file_copy(src, dst) != 0)
        PR_WARN("copy %s to %s failed", src.c_str(), dst.c_str());
}

// A staging folder made empty: its files removed (it holds files only), then the folder.
void dir_remove(const std::string &dir)
{
    PAL_DIR d = nullptr;
    char rooted[512];
    if (pkl_path(dir.c_str(), rooted, sizeof rooted) == 0 && pal_dir_open(rooted, &d) == 0) {
        PAL_DIR_ENTRY e = nullptr;
        while (pal_dir_read(d, &e) == 0 && e) {
            const char *name = nullptr;
            if (pal_dir_name(e, &name) != 0 || !name || !strcmp(name, ".") || !strcmp(name, ".."))
                continue;
            ufdelete((dir + name).c_str());
        }
        pal_dir_close(d);
    }
    uni_fs_remove(dir.c_str());
}

int dir_make(const std::string &dir)
{
    if (mkdir_all(dir.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", dir.c_str());
        return -1;
    }
    return 0;
}

std::string eui_text(const uint8_t eui[8])
{
    char t[17];
    for (int i = 0; i < 8; i++)
        snprintf(t + 2 * i, 3, "%02x", eui[7 - i]);
    return t;
}

// One device-table line with n cluster ids.
bool line_write(FILE *f, const kora_zb_rpl_ep_info *e, int n)
{
    bool ok = fprintf(f, "%x %x %x ", e->node_id, e->endpoint, e->device_id) > 0;
    for (int b = 0; b < 8 && ok; b++)
        ok = fprintf(f, "%x ", e->eui64[b]) > 0;
    for (int c = 0; c < n && ok; c++)
        ok = fprintf(f, "%x ", c < KORA_ZB_RPL_EP_CLUSTERS ? e->cluster_ids[c] : 0xFFFF) > 0;
    return ok && fprintf(f, "%d ", e->last) > 0;
}

// One line with n cluster ids into e: 1 with an entry, 0 at the end marker or the file's end.
int line_read(FILE *f, kora_zb_rpl_ep_info *e, int n)
{
    unsigned node, ep, dev, v;
    if (fscanf(f, "%x %x %x", &node, &ep, &dev) != 3 || (node & 0xFFFF) == 0xFFFF)
        return 0;
    memset(e, 0, sizeof *e);
    for (int c = 0; c < KORA_ZB_RPL_EP_CLUSTERS; c++)
        e->cluster_ids[c] = 0xFFFF;
    e->node_id = (uint16_t)node;
    e->endpoint = (uint8_t)ep;
    e->device_id = (uint16_t)dev;
    for (int b = 0; b < 8; b++) {
        if (fscanf(f, "%x", &v) != 1)
            return 0;
        e->eui64[b] = (uint8_t)v;
    }
    for (int c = 0; c < n; c++) {
        if (fscanf(f, "%x", &v) != 1)
            return 0;
        if (c < KORA_ZB_RPL_EP_CLUSTERS)
            e->cluster_ids[c] = (uint16_t)v;
    }
    return fscanf(f, "%d", &e->last) == 1 ? 1 : 0;
}

FILE *fs_open(const std::string &path, const char *mode)
{
    char rooted[512];
    if (pkl_path(path.c_str(), rooted, sizeof rooted) != 0)
        return nullptr;
    return fopen(rooted, mode);
}

kora_zb_rpl_ep_info *ep_new(void) { return (kora_zb_rpl_ep_info *)calloc(1, sizeof(kora_zb_rpl_ep_info)); }

void log_info(const kora_zb_rpl_dev_info *rec)
{
    PR_DEBUG("uddd =  %x.", rec->uddd);
    PR_DEBUG("uddd2 =  %x.", rec->uddd2);
    PR_DEBUG("sw_ver =  %s.", rec->sw_ver);
    PR_DEBUG("oem =  %d.", rec->oem);
    PR_DEBUG("pid =  %s.", rec->pid);
    for (const kora_zb_rpl_ep_info *e = rec->eps; e; e = e->next) {
        PR_DEBUG("nodeId =  %x.", e->node_id);
        PR_DEBUG("endpoint =  %d.", e->endpoint);
        PR_DEBUG("deviceId =  %x.", e->device_id);
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "cluster_ids", 40, (const uint8_t *)e->cluster_ids, 40);
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "eui64", 8, e->eui64, 8);
    }
}

// A file a step cannot go without: true when it is there, else the step's -952 is logged.
bool required_file(const std::string &path)
{
    if (kora_file_is_exist(path.c_str()))
        return true;
    PR_ERR("path:%s not exist", path.c_str());
    PR_ERR("ret:%d", KORA_ZB_RPL_ERR_FILE_MISSING);
    return false;
}

int create_file_new_dev_info(kora_zb_rpl_dev_info *rec, uint16_t *value)
{
    std::string dir = new_dev_dir();
    if (dir_make(dir) != 0)
        return -1;
    std::string path = dir + KORA_ZB_RPL_NEW_DEV_FILE;
    int rt = kora_zb_rpl_info_file_write(path.c_str(), rec);
    if (rt != 0)
        return rt;
    std::string ias = storage_dir() + "iaszone.txt";
    if (!required_file(ias))
        return KORA_ZB_RPL_ERR_FILE_MISSING;
    file_copy(ias, dir + "iaszone.txt");
    dev_rpl_archive_file_add("iaszone.txt", dir.c_str());
    dev_rpl_archive_file_add(KORA_ZB_RPL_NEW_DEV_FILE, dir.c_str());
    PR_NOTICE("__create_file_new_dev_info sucess.");
    *value = 1;
    return 0;
}

// The notice to the Zigbee host goes out once its link is up: tried each second, this many times.
constexpr int REFORM_NOTICE_TRIES = 60;

// Re-forms the network from the network information files now in place; -1 when the host could
// not be told (its link never came up).
int reform_network(void)
{
    int rt = gw_rpl_ext_fault_replace_notify();
    for (int i = 1; rt != 0 && i < REFORM_NOTICE_TRIES; i++) {
        zb_sleep(1000);
        rt = gw_rpl_ext_fault_replace_notify();
    }
    if (rt != 0) {
        PR_ERR("zigbee host not told to re-form its network:%d", rt);
        return -1;
    }
    zb_sleep(10000);
    gw_rpl_ext_net_info_request();
    zb_sleep(1000);
    char mac[33] = {0};
    gw_rpl_ext_coo_mac_get(mac, sizeof mac);
    PR_NOTICE("ncp_mac_cur:%s", mac);
    return 0;
}

int config_local_file(const char *dev_id, uint16_t grp, uint16_t sce, int dpid)
{
    if (!dev_id) {
        PR_ERR("%s null", "new_dev_mac");
        return -2;
    }
    std::string a = backup_dir() + "grp_sce_save_file", b = backup_dir() + "grp_sce_save_bak_file";
    int r1 = kora_zb_rpl_grp_sce_file_add(a.c_str(), dev_id, grp, sce, dpid);
    int r2 = kora_zb_rpl_grp_sce_file_add(b.c_str(), dev_id, grp, sce, dpid);
    PR_DEBUG("__kora_gw_user_rpl_dev_loacl_file_modify_cb done.");
    if (r1 != 0 && r2 != 0) {
        PR_ERR("__add_file_group_sense_info call fail %d.", r1);
        return r1;
    }
    return 0;
}

} // namespace

void kora_zb_rpl_sleep_fn_set(void (*fn)(uint32_t ms)) { s_sleep = fn; }

int kora_zigbee_replace_init(const char *ncp_ver)
{
    if (!ncp_ver) {
        PR_ERR("Need input zigbee ncp version.");
        return -2;
    }
    sscanf(ncp_ver, "%d.%d.%d", &s_min_ver[0], &s_min_ver[1], &s_min_ver[2]);
    PR_NOTICE("zigbee ncp version that support gateway fault replace:%d.%d.%d", s_min_ver[0], s_min_ver[1],
              s_min_ver[2]);
    // The folders live as long as the configuration.
    KORA_APP_CONFIG_S *c = kora_app_config_get();
    gw_dev_rpl_cbs cbs = {
        kora_zb_rpl_back_cb,
        __kora_gw_user_dev_rpl_local_info_save_cb,
        kora_zb_rpl_final_handle_cb,
        kora_zb_rpl_pull_start_cb,
        kora_zb_rpl_info_report_pre_cb,
        kora_zb_rpl_info_report_done_cb,
        kora_zb_rpl_restore_stage2_cb,
        __kora_gw_user_rpl_dev_pull_start_cb,
        c ? c->cache_path : nullptr,
        c ? c->backup_path : nullptr,
    };
    return dev_replace_init(&cbs);
}

int kora_zb_rpl_ncp_ver_check(void)
{
    char ver[11] = {0};
    if (gw_rpl_ext_zigbee_ver_get(ver) != 0 || !ver[0]) {
        PR_ERR("COO version get fail.");
        return -1;
    }
    PR_NOTICE("COO version %s.", ver);
    int cur[3] = {0, 0, 0};
    int parts = 0;
    const char *p = ver;
    while (parts < 3 && *p) {
        const char *dot = strchr(p, '.');
        size_t n = dot ? (size_t)(dot - p) : strlen(p);
        if (n == 0 || n > 7)
            break;
        char part[8] = {0};
        memcpy(part, p, n);
        cur[parts++] = atoi(part);
        if (!dot)
            break;
        p = dot + 1;
    }
    if (parts < 3) {
        PR_ERR("COO version invaid:%s.", ver);
        return -1;
    }
    for (int i = 0; i < 3; i++) {
        PR_DEBUG("cur_ver[%d]:%d.", i, cur[i]);
        if (cur[i] > s_min_ver[i])
            return 0;
        if (cur[i] < s_min_ver[i]) {
            PR_ERR("COO version is less than valid ver:%d.%d.%d", s_min_ver[0], s_min_ver[1], s_min_ver[2]);
            return -1;
        }
    }
    return 0;
}

int kora_zb_rpl_back_cb(uint16_t *value, uint8_t *upload, uint16_t *)
{
    std::string dir = rf_dir();
    if (dir_make(dir) != 0)
        return -1;
    for (const zb_file &f : FILES) {
        std::string src = home_of(f);
        if (!kora_file_is_exist(src.c_str())) {
            if (f.optional)
                PR_WARN("path:%s not exist", src.c_str());
            continue;
        }
        if (file_copy(src, dir + f.name) != 0)
            PR_WARN("copy %s failed", src.c_str());
    }
    for (const zb_file &f : FILES) {
        if (kora_file_is_exist((dir + f.name).c_str()))
            dev_rpl_archive_file_add(f.name, dir.c_str());
    }
    dir_remove(dir);
    PR_NOTICE("local config backup done.");
    if (value)
        *value = 1;
    if (upload)
        *upload = 0;
    return 0;
}

int kora_zb_rpl_final_handle_cb(int success, uint8_t state, int *reboot, int radio)
{
    if (reboot)
        *reboot = 0;
    std::string tar = backup_dir() + "backup.tar";
    if (!kora_file_is_exist(tar.c_str())) {
        PR_NOTICE("backup file not exist,no need handle.");
        return 0;
    }
    if (success == 1 && (state == DEV_RPL_STAT_A || state == DEV_RPL_STAT_MESH_A)) {
        PR_NOTICE("dev rpl success,delete backup file.");
        return 0;
    }
    if (state == DEV_RPL_STAT_NORMAL) {
        PR_WARN("invaild gw_stat:%d.", state);
        return 0;
    }
    std::string dir = rf_dir();
    if (dir_make(dir) != 0)
        return -1;
    for (const zb_file &f : FILES)
        dev_rpl_archive_file_extract(f.name, dir.c_str());
    PR_NOTICE("load backup file.");
    for (const zb_file &f : FILES)
        copy_if_there(dir + f.name, home_of(f));
    dir_remove(dir);
    if (radio == DEV_RPL_RADIO_ZIGBEE && dev_replace_zigbee_net_allow() == 0) {
        PR_NOTICE("restore zigbee net info.");
        reform_network();
    }
    if (reboot)
        *reboot = 1;
    return 0;
}

int kora_zb_rpl_pull_start_cb(void)
{
    if (kora_zb_rpl_ncp_ver_check() != 0) {
        PR_ERR("devices replace check invaild.");
        return -1;
    }
    std::string dir = rf_dir();
    if (dir_make(dir) != 0)
        return -1;
    static const char *const TAKEN[] = {"iaszone.txt", "zigbee_net_valid_flag", "zigbeeNetInfo.txt",
                                        "zigbeeNetInfo_bak.txt", "zigbeeNetInfo.key"};
    // An older gateway's archive was unpacked whole into the staging folder already.
    for (const char *n : TAKEN) {
        if (!kora_file_is_exist((dir + n).c_str()))
            dev_rpl_archive_file_extract(n, dir.c_str());
    }
    for (const char *n : {"iaszone.txt", "zigbee_net_valid_flag"}) {
        if (!required_file(dir + n)) {
            dir_remove(dir);
            return KORA_ZB_RPL_ERR_FILE_MISSING;
        }
    }
    file_copy(dir + "iaszone.txt", storage_dir() + "iaszone.txt");
    for (size_t i = 1; i < sizeof TAKEN / sizeof TAKEN[0]; i++) {
        if (kora_file_is_exist((dir + TAKEN[i]).c_str()))
            file_copy(dir + TAKEN[i], backup_dir() + TAKEN[i]);
    }
    dir_remove(dir);
    char mac[33] = {0};
    gw_rpl_ext_coo_mac_get(mac, sizeof mac);
    PR_NOTICE("ncp_mac_cur:%s", mac);
    dev_replace_ncp_mac_save(mac);
    return 0;
}

int kora_zb_rpl_restore_stage2_cb(void)
{
    PR_NOTICE("start restore ncp info.");
    if (reform_network() != 0)
        return -1;
    char raw[DEV_RPL_NCP_MAC_LEN] = {0};
    dev_replace_ncp_mac_load(raw);
    PR_NOTICE("ncp_mac_raw:%s", raw);
    return 0;
}

int kora_zb_rpl_dev_table_extract(const char *dev_id, kora_zb_rpl_dev_info *rec)
{
    const char *file = kora_gw_host_dev_file_cur_get();
    if (!file || !file[0]) {
        PR_ERR("DevFileName is null\r\n");
        return -25;
    }
    kora_gw_host_dev_file_lock();
    FILE *f = fs_open(file, "r");
    if (!f) {
        kora_gw_host_dev_file_unlock();
        PR_ERR("fopen devices txt error\r\n");
        return -25;
    }
    int n = kora_gw_host_dev_file_max_clusters();
    kora_zb_rpl_ep_info e;
    int rt = 0;
    for (int i = 0; i < KORA_ZB_RPL_DEV_TABLE_MAX && line_read(f, &e, n); i++) {
        std::string eui = eui_text(e.eui64);
        if (strncmp(eui.c_str(), dev_id, 16) != 0)
            continue;
        kora_zb_rpl_ep_info *x = ep_new();
        if (!x) {
            rt = -3;
            break;
        }
        *x = e;
        x->next = nullptr;
        kora_slist_push_front((void **)&rec->eps, x);
        rec->ep_cnt++;
        snprintf(rec->dev_id, sizeof rec->dev_id, "%s", eui.c_str());
    }
    fclose(f);
    kora_gw_host_dev_file_unlock();
    if (rt != 0)
        return rt;
    if (rec->ep_cnt == 0) {
        PR_ERR("%s not found %s info.", file, dev_id);
        return -6;
    }
    PR_NOTICE("%s save %s info success.", file, dev_id);
    return 0;
}

void kora_zb_rpl_dev_info_free(kora_zb_rpl_dev_info *rec)
{
    while (rec && rec->eps) {
        kora_zb_rpl_ep_info *e = rec->eps;
        kora_slist_remove((void **)&rec->eps, e);
        free(e);
    }
}

int kora_zb_rpl_info_file_write(const char *path, kora_zb_rpl_dev_info *rec)
{
    FILE *f = fs_open(path, "w");
    if (!f) {
        PR_ERR("open file:%s error.", path);
        return -1001;
    }
    fchmod(fileno(f), 0600);
    bool ok = fprintf(f, "%d ", rec->ep_cnt) > 0;
    while (rec->eps) {
        kora_zb_rpl_ep_info *e = rec->eps;
        ok = ok && line_write(f, e, KORA_ZB_RPL_EP_CLUSTERS);
        kora_slist_remove((void **)&rec->eps, e);
        free(e);
    }
    ok = ok && fprintf(f, "%x %x %s %d %s ", rec->uddd, rec->uddd2, rec->sw_ver, rec->oem, rec->pid) > 0;
    ok = ok && fputs(TRAILER, f) >= 0;
    if (fclose(f) != 0 || !ok)
        return -1;
    return 0;
}

int kora_zb_rpl_info_file_read(const char *path, kora_zb_rpl_dev_info *rec)
{
    FILE *f = fs_open(path, "r");
    if (!f) {
        PR_ERR("cannot open file %s!\n", path);
        return -1001;
    }
    int cnt = 0;
    if (fscanf(f, "%d ", &cnt) != 1 || cnt < 0 || cnt > 255) {
        fclose(f);
        return -1;
    }
    PR_DEBUG("ep cnt:%d.", cnt);
    for (int i = 0; i < cnt; i++) {
        kora_zb_rpl_ep_info e;
        if (!line_read(f, &e, KORA_ZB_RPL_EP_CLUSTERS)) {
            fclose(f);
            kora_zb_rpl_dev_info_free(rec);
            return -1;
        }
        kora_zb_rpl_ep_info *x = ep_new();
        if (!x) {
            fclose(f);
            kora_zb_rpl_dev_info_free(rec);
            return -3;
        }
        *x = e;
        x->next = nullptr;
        kora_slist_push_front((void **)&rec->eps, x);
        rec->ep_cnt++;
        snprintf(rec->dev_id, sizeof rec->dev_id, "%s", eui_text(e.eui64).c_str());
    }
    unsigned u1 = 0, u2 = 0;
    int oem = 0;
    int got = fscanf(f, "%x %x %10s %d %16s", &u1, &u2, rec->sw_ver, &oem, rec->pid);
    fclose(f);
    if (got != 5) {
        kora_zb_rpl_dev_info_free(rec);
        return -1;
    }
    rec->uddd = u1;
    rec->uddd2 = u2;
    rec->oem = oem;
    log_info(rec);
    return 0;
}

int kora_zb_rpl_dev_table_append(const char *path, kora_zb_rpl_dev_info *rec, int free_eps)
{
    kora_gw_host_dev_file_lock();
    FILE *f = fs_open(path, "r+");
    int rt = 0;
    if (!f) {
        PR_ERR("fopen devices txt error");
        rt = -25;
    } else {
        // Over the trailer when the file ends with it; a file without one is appended to.
        char tail[TRAILER_LEN] = {0};
        bool trailer = fseek(f, -TRAILER_LEN, SEEK_END) == 0 && fread(tail, 1, TRAILER_LEN, f) == TRAILER_LEN &&
                       memcmp(tail, TRAILER, TRAILER_LEN) == 0;
        fseek(f, trailer ? -TRAILER_LEN : 0, SEEK_END);
        int n = kora_gw_host_dev_file_max_clusters();
        bool ok = true;
        for (kora_zb_rpl_ep_info *e = rec->eps; e && ok; e = e->next)
            ok = line_write(f, e, n);
        ok = ok && fputs(TRAILER, f) >= 0;
        if (fclose(f) != 0 || !ok)
            rt = -1;
    }
    kora_gw_host_dev_file_unlock();
    if (free_eps)
        kora_zb_rpl_dev_info_free(rec);
    return rt;
}

int kora_zb_rpl_info_report_pre_cb(const char *new_mac, uint16_t *value, uint8_t *upload)
{
    kora_zb_rpl_dev_info rec;
    memset(&rec, 0, sizeof rec);
    if (upload)
        *upload = 1;
    if (!new_mac)
        return -2;
    int rt = kora_zb_rpl_dev_table_extract(new_mac, &rec);
    if (rt != 0) {
        PR_ERR("devices.txt extract fail.");
        kora_zb_rpl_dev_info_free(&rec);
        return rt;
    }
    gw_rpl_subdev_rcd d;
    memset(&d, 0, sizeof d);
    if (gw_rpl_ext_subdev_get(new_mac, &d) != 0) {
        kora_zb_rpl_dev_info_free(&rec);
        PR_ERR("sub device not exist,do not report.");
        return -6;
    }
    rec.uddd = d.uddd;
    rec.uddd2 = d.uddd2;
    rec.oem = d.oem;
    snprintf(rec.pid, sizeof rec.pid, "%s", d.pk);
    snprintf(rec.sw_ver, sizeof rec.sw_ver, "%s", d.sw_ver);
    log_info(&rec);
    uint16_t v = 0;
    rt = create_file_new_dev_info(&rec, &v);
    kora_zb_rpl_dev_info_free(&rec);
    if (rt != 0)
        PR_ERR("__create_file_new_dev_info call fail.");
    if (value)
        *value = v;
    return rt;
}

int kora_zb_rpl_info_report_done_cb(void)
{
    std::string dir = new_dev_dir();
    PR_DEBUG("cmd_buf:%s.", dir.c_str());
    dir_remove(dir);
    return 0;
}

int __kora_gw_user_rpl_dev_pull_start_cb(void)
{
    std::string dir = rf_dir();
    if (dir_make(dir) != 0)
        return -1;
    int rt = 0;
    for (const char *n : {KORA_ZB_RPL_NEW_DEV_FILE, "iaszone.txt"}) {
        dev_rpl_archive_file_extract(n, dir.c_str());
        if (!required_file(dir + n)) {
            dir_remove(dir);
            return KORA_ZB_RPL_ERR_FILE_MISSING;
        }
    }
    kora_zb_rpl_dev_info rec;
    memset(&rec, 0, sizeof rec);
    if (kora_zb_rpl_info_file_read((dir + KORA_ZB_RPL_NEW_DEV_FILE).c_str(), &rec) != 0) {
        PR_ERR("read file fail.");
        dir_remove(dir);
        return -1;
    }
    const char *main = kora_gw_host_dev_file_main_get();
    const char *alt = kora_gw_host_dev_file_alt_get();
    if (!main || !main[0] || !alt || !alt[0]) {
        PR_ERR("devices.txt path is null");
        rt = -1;
    } else if (kora_zb_rpl_dev_table_append(main, &rec, 0) != 0) {
        PR_ERR("devices.txt write fail.");
        rt = -1;
    } else if (kora_zb_rpl_dev_table_append(alt, &rec, 1) != 0) {
        PR_ERR("devices1.txt write fail.");
        rt = -1;
    }
    kora_zb_rpl_dev_info_free(&rec);
    if (rt != 0) {
        dir_remove(dir);
        return rt;
    }
    if (kora_file_is_exist((dir + "iaszone.txt").c_str()))
        file_copy(dir + "iaszone.txt", storage_dir() + "iaszone.txt");
    dir_remove(dir);
    gw_rpl_subdev_rcd d;
    memset(&d, 0, sizeof d);
    d.uddd = rec.uddd;
    d.uddd2 = rec.uddd2;
    d.oem = rec.oem;
    snprintf(d.pk, sizeof d.pk, "%s", rec.pid);
    snprintf(d.sw_ver, sizeof d.sw_ver, "%s", rec.sw_ver);
    if (gw_rpl_ext_subdev_bind_zigbee(rec.dev_id, &d) != 0) {
        PR_ERR("kora_iot_gw_bind_dev_attr call fail.");
        return -1;
    }
    PR_NOTICE("__kora_gw_user_rpl_dev_pull_start_cb call success.");
    return 0;
}

int kora_zb_rpl_grp_action(int action, const char *dev_id, const char *gid, int radio)
{
    int rt;
    if (radio == DEV_RPL_RADIO_ZIGBEE) {
        bool index = atol(gid) > 9999;
        if (action == 0)
            rt = index ? gw_rpl_ext_grp_index_add(dev_id, gid) : gw_rpl_ext_grp_add(dev_id, gid);
        else if (action == 1)
            rt = index ? gw_rpl_ext_grp_index_del(dev_id, gid) : gw_rpl_ext_grp_del(dev_id, gid);
        else {
            PR_ERR("value err");
            return -2;
        }
    } else if (radio == DEV_RPL_RADIO_MESH) {
        rt = gw_rpl_ext_mesh_grp_action(action, dev_id, gid);
    } else {
        return -1;
    }
    if (rt != 0)
        PR_ERR("action<%d> err:%d", action, rt);
    return rt;
}

int __kora_gw_user_dev_rpl_local_info_save_cb(const char *new_mac, cJSON *message, int bind, int radio)
{
    if (!message || !message->child) {
        PR_NOTICE("no group info.");
        return 0;
    }
    cJSON *action = cJSON_GetObjectItem(message, "action");
    cJSON *gids = cJSON_GetObjectItem(message, "groupIds");
    if (!cJSON_IsNumber(action) || !cJSON_IsString(gids)) {
        PR_ERR("json get fail.");
        return -8;
    }
    std::string list = gids->valuestring;
    int rt = 0;
    size_t pos = 0;
    while (pos <= list.size() && rt == 0) {
        size_t comma = list.find(',', pos);
        std::string gid = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (gid.empty())
            continue;
        PR_DEBUG("gid : %s.", gid.c_str());
        if (bind == 0) {
            rt = kora_zb_rpl_grp_action(action->valueint, new_mac, gid.c_str(), radio);
            if (rt != 0) {
                PR_ERR("gid:%s handle fail.", gid.c_str());
                break;
            }
            PR_DEBUG("gid:%s handle success.", gid.c_str());
        }
        if (radio == DEV_RPL_RADIO_ZIGBEE) {
            if (dev_replace_is_gw_b()) {
                PR_DEBUG("gw B don't modify the file.");
            } else {
                rt = config_local_file(new_mac, (uint16_t)atol(gid.c_str()), 0, 0);
                if (rt != 0)
                    PR_ERR("__config_local_file call fail.");
            }
        }
    }
    if (rt == 0)
        PR_NOTICE("__kora_gw_user_dev_rpl_local_info_save_cb success.");
    else
        PR_ERR("__kora_gw_user_dev_rpl_local_info_save_cb call fail.");
    return rt;
}

int kora_zb_rpl_grp_sce_file_add(const char *path, const char *dev_id, uint16_t grp, uint16_t sce, int dpid)
{
    int size = ufgetsize(path);
    if (size <= 0) {
        PR_DEBUG("loade_group_scene_file_to_list null.");
        return 0;
    }
    UF_FILE *fp = ufopen(path, "rb");
    if (!fp) {
        PR_ERR("Cannot open file %s!\n", path);
        return -1;
    }
    char *text = (char *)pal_malloc((size_t)size + 1);
    if (!text) {
        ufclose(fp);
        PR_ERR("Malloc err.");
        return -3;
    }
    int got = ufread(fp, (uint8_t *)text, size);
    ufclose(fp);
    text[got > 0 ? got : 0] = '\0';
    cJSON *root = cJSON_Parse(text);
    pal_free(text);
    if (!cJSON_IsArray(root)) {
        cJSON_Delete(root);
        PR_ERR("json is null.");
        return -8;
    }
    int n = cJSON_GetArraySize(root);
    PR_DEBUG("json_nums:%d.", n);
    int rt = -6;
    for (int i = 0; i < n; i++) {
        cJSON *e = cJSON_GetArrayItem(root, i);
        cJSON *g = cJSON_GetObjectItem(e, "grp"), *s = cJSON_GetObjectItem(e, "sce");
        if (!cJSON_IsNumber(g) || !cJSON_IsNumber(s)) {
            PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "grp/sce");
            cJSON_Delete(root);
            return -9;
        }
        if ((uint16_t)g->valueint != grp || (uint16_t)s->valueint != sce)
            continue;
        rt = 0;
        cJSON *list = cJSON_GetObjectItem(e, "dev_list");
        if (!cJSON_IsArray(list)) {
            PR_ERR("qx_cJSON_GetObjectItem error,str:%s", "dev_list");
            break;
        }
        PR_DEBUG("dev list num:%d.", cJSON_GetArraySize(list));
        bool found = false;
        for (cJSON *d = list->child; d; d = d->next) {
            cJSON *dev = cJSON_GetObjectItem(d, "dev"), *dp = cJSON_GetObjectItem(d, "dpid");
            if (!cJSON_IsString(dev) || !cJSON_IsArray(dp)) {
                PR_ERR("qx_cJSON_GetObjectItem error,str:%s.", "dev/dpid");
                found = true; // the search stops
                break;
            }
            if (strcmp(dev->valuestring, dev_id) != 0)
                continue;
            found = true;
            bool has = false;
            for (cJSON *x = dp->child; x; x = x->next)
                has = has || (cJSON_IsNumber(x) && x->valueint == dpid);
            if (!has) {
                PR_DEBUG("dev_id:%s, dpid:%d.", dev_id, dpid);
                cJSON_AddItemToArray(dp, cJSON_CreateNumber(dpid));
            }
            break;
        }
        if (!found) {
            cJSON *d = cJSON_CreateObject();
            cJSON *dp = cJSON_CreateArray();
            if (!d || !dp || !cJSON_AddStringToObject(d, "dev", dev_id)) {
                PR_ERR("Create json error.");
                cJSON_Delete(d);
                cJSON_Delete(dp);
            } else {
                cJSON_AddItemToArray(dp, cJSON_CreateNumber(dpid));
                cJSON_AddItemToObject(d, "dpid", dp);
                cJSON_AddItemToArray(list, d);
            }
        }
        break;
    }
    if (rt != 0) {
        PR_WARN("%s not exist gid.", path);
        cJSON_Delete(root);
        return rt;
    }
    char *out = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!out) {
        PR_ERR("qx_cJSON_PrintUnformatted error.");
        return -8;
    }
    PR_DEBUG("filename:%s:%s", path, out);
    fp = ufopen(path, "wb");
    if (!fp) {
        cJSON_free(out);
        PR_ERR("Cannot open file %s!\n", path);
        return -1;
    }
    int len = (int)strlen(out);
    rt = ufwrite(fp, (const uint8_t *)out, len) == len ? 0 : -1;
    if (ufclose(fp) != 0)
        rt = -1;
    cJSON_free(out);
    return rt;
}

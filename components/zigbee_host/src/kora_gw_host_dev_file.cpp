// Device-table and IAS-zone files: the alternating pair of devices files with their flag word, the
// one-time conversion of 11-cluster files to 20, and the IAS zone file (host-operate slots 8-15).
#include "kora_gw_host.h"

#include "kora_gw_host_fs.h"

#include "pal_log.h"
#include "uni_time.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

uint32_t s_dev_file_flag;          // bit 0: 1 when devices1.txt was written last
uint8_t s_max_cluster_id_num = 11; // cluster ids per entry in the devices files

const ZG_HOST_PATH_TBL_S *paths(void) { return kora_gw_host_get_path(); }

void storage_file(char *out, size_t cap, const char *name)
{
    snprintf(out, cap, "%s%s", paths()->storage_dir, name);
}

bool exists(const char *path)
{
    struct stat st;
    return kora_gw_host_fs_stat(path, &st) == 0;
}

long file_size(const char *path)
{
    struct stat st;
    return kora_gw_host_fs_stat(path, &st) == 0 ? (long)st.st_size : -1;
}

// Flush and sync of a stream opened for writing, then close; false when any of them failed.
bool close_synced(FILE *f, bool ok)
{
    ok = ok && fflush(f) == 0;
    ok = ok && fsync(fileno(f)) == 0;
    ok = (fclose(f) == 0) && ok;
    return ok;
}

// Writes text to path through a temporary file renamed over it, so the file is always whole.
int write_small_file(const char *path, const char *text)
{
    char tmp[96];
    if (snprintf(tmp, sizeof(tmp), "%s.tmp", path) >= (int)sizeof(tmp))
        return -1001;
    FILE *f = kora_gw_host_fs_fopen(tmp, "w");
    if (!f)
        return -1001;
    bool ok = fputs(text, f) >= 0;
    if (!close_synced(f, ok) || kora_gw_host_fs_rename(tmp, path) != 0) {
        kora_gw_host_fs_unlink(tmp);
        return -1;
    }
    return 0;
}

// Entries in the devices format with n cluster ids each, then the end marker; false on any error.
bool devices_write(FILE *f, const PAL_ZG_DEVICE_TABLE_S *items, uint16_t count, uint8_t n)
{
    bool ok = true;
    for (uint16_t i = 0; i < count && ok; i++) {
        const PAL_ZG_DEVICE_TABLE_S *e = &items[i];
        if (e->node_id == 0xFFFF)
            continue;
        ok = fprintf(f, "%x %x %x ", e->node_id, e->endpoint, e->device_id) > 0;
        for (int b = 0; b < 8 && ok; b++)
            ok = fprintf(f, "%x ", e->eui64[b]) > 0;
        for (int c = 0; c < n && ok; c++)
            ok = fprintf(f, "%x ", c < PAL_ZG_DT_CLUSTERS ? e->cluster_ids[c] : 0xFFFF) > 0;
        ok = ok && fprintf(f, "%d ", e->cluster_out_start) > 0;
    }
    return ok && fprintf(f, "\r\nffffffff\r\n") > 0;
}

// Reads entries of n cluster ids each into table (PAL_ZG_DT_SIZE entries, 0xFF-filled). Counts the
// entries whose node id is not 0xFFFF: the end marker, a missing marker or a full table lose nothing.
uint16_t devices_read(FILE *f, PAL_ZG_DEVICE_TABLE_S *table, uint8_t n)
{
    uint16_t count = 0;
    uint32_t now_ms = (uint32_t)uni_time_get_posix_ms();
    while (count < PAL_ZG_DT_SIZE) {
        unsigned node, ep, dev;
        if (fscanf(f, "%x %x %x", &node, &ep, &dev) != 3 || (node & 0xFFFF) == 0xFFFF)
            break;
        PAL_ZG_DEVICE_TABLE_S e;
        memset(&e, 0xFF, sizeof(e));
        unsigned v;
        bool whole = true;
        for (int b = 0; b < 8 && whole; b++) {
            whole = fscanf(f, "%x", &v) == 1;
            e.eui64[b] = (uint8_t)v;
        }
        for (int c = 0; c < n && whole; c++) {
            whole = fscanf(f, "%x", &v) == 1;
            if (c < PAL_ZG_DT_CLUSTERS)
                e.cluster_ids[c] = (uint16_t)v;
        }
        int out = 0;
        whole = whole && fscanf(f, "%d", &out) == 1;
        if (!whole)
            break; // an entry cut short is not kept
        e.node_id = (uint16_t)node;
        e.endpoint = (uint8_t)ep;
        e.device_id = (uint16_t)dev;
        e.cluster_out_start = (uint8_t)out;
        e.state = 0x10;
        e.last_msg_time = now_ms;
        e.join_flag = 0;
        table[count++] = e;
    }
    return count;
}

int dev_file_copy(const char *src, const char *dst)
{
    if (!src || !dst) {
        PR_ERR("invaild params.");
        return -2;
    }
    long size = file_size(src);
    if (size < 0) {
        PR_DEBUG("size is zero,only new txt.");
        FILE *f = kora_gw_host_fs_fopen(dst, "w");
        if (!f)
            return -25;
        return close_synced(f, true) ? 0 : -1;
    }
    if (size == 0) {
        PR_DEBUG("size is zero,skip.");
        return 0;
    }
    FILE *in = kora_gw_host_fs_fopen(src, "rb");
    if (!in) {
        PR_ERR("File Open Fails:%s", src);
        return -27;
    }
    char *buf = (char *)malloc((size_t)size);
    if (!buf) {
        fclose(in);
        PR_ERR("Malloc error");
        return -3;
    }
    size_t got = fread(buf, 1, (size_t)size, in);
    fclose(in);
    FILE *out = kora_gw_host_fs_fopen(dst, "wb");
    if (!out) {
        free(buf);
        PR_ERR("File Open Fails:%s", dst);
        return -27;
    }
    bool ok = fwrite(buf, 1, got, out) == got;
    free(buf);
    if (!close_synced(out, ok)) {
        PR_ERR("write data to file error");
        return -1;
    }
    PR_DEBUG("copy to bak file success.");
    return 0;
}

int dev_file_convert(const char *path)
{
    long size = file_size(path);
    if (size < 0) {
        PR_DEBUG("%s not exist.skip", path);
        return 0;
    }
    if (size == 0) {
        PR_DEBUG("size is zero,skip.");
        return 0;
    }
    FILE *f = kora_gw_host_fs_fopen(path, "r");
    if (!f) {
        PR_ERR("Failed to open device table %s ", path);
        return -27;
    }
    PAL_ZG_DEVICE_TABLE_S *t = (PAL_ZG_DEVICE_TABLE_S *)malloc(sizeof(PAL_ZG_DEVICE_TABLE_S) * PAL_ZG_DT_SIZE);
    if (!t) {
        fclose(f);
        PR_ERR("PAL_ZG_DEVICE_TABLE_S Malloc error");
        return -3;
    }
    memset(t, 0xFF, sizeof(PAL_ZG_DEVICE_TABLE_S) * PAL_ZG_DT_SIZE);
    uint16_t n = devices_read(f, t, 11);
    fclose(f);
    for (uint16_t i = 0; i < n; i++)
        for (int c = 11; c < PAL_ZG_DT_CLUSTERS; c++)
            t[i].cluster_ids[c] = 0xFFFF;
    // Rewritten through a temporary file, so an interruption leaves the old or the new file.
    char tmp[96];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    FILE *o = kora_gw_host_fs_fopen(tmp, "w");
    if (!o) {
        free(t);
        PR_ERR("fopen devices txt error");
        return -27;
    }
    bool ok = devices_write(o, t, n, PAL_ZG_DT_CLUSTERS);
    free(t);
    if (!close_synced(o, ok) || kora_gw_host_fs_rename(tmp, path) != 0) {
        kora_gw_host_fs_unlink(tmp);
        PR_ERR("fopen devices txt error");
        return -27;
    }
    return 0;
}

int dev_version_flag_write(uint32_t version)
{
    char path[96], text[16];
    storage_file(path, sizeof(path), "dev_version_flag_file");
    snprintf(text, sizeof(text), "%x", version);
    int rc = write_small_file(path, text);
    if (rc == -1001)
        PR_ERR("open deviceflag.ini error");
    else if (rc != 0)
        PR_ERR("write devflag.ini error:%d", rc);
    else
        PR_DEBUG("set version fileFlag is %d", (int)version);
    return rc;
}

} // namespace

uint8_t kora_gw_host_dev_file_max_clusters(void) { return s_max_cluster_id_num; }
uint32_t kora_gw_host_dev_file_flag_get(void) { return s_dev_file_flag; }
const char *kora_gw_host_dev_file_main_get(void) { return paths()->devices_path; }
const char *kora_gw_host_dev_file_alt_get(void) { return paths()->devices1_path; }
const char *kora_gw_host_dev_file_cur_get(void)
{
    return (s_dev_file_flag & 1) ? paths()->devices1_path : paths()->devices_path;
}

void kora_gw_host_dev_file_reset(void)
{
    s_dev_file_flag = 0;
    s_max_cluster_id_num = 11;
}

void kora_gw_host_dev_file_flag_load(void)
{
    FILE *f = kora_gw_host_fs_fopen(paths()->devflag_path, "r");
    if (!f) {
        PR_DEBUG("device table file open error %d, file:%s ", errno, paths()->devflag_path);
        return;
    }
    unsigned v;
    if (fscanf(f, "%x", &v) == 1)
        s_dev_file_flag = v;
    fclose(f);
    PR_DEBUG("device table file flag is %d", (int)s_dev_file_flag);
}

int kora_gw_host_dev_file_flag_set(int value, int bit)
{
    uint32_t old = s_dev_file_flag;
    if (value)
        s_dev_file_flag |= 1u << bit;
    else
        s_dev_file_flag &= ~(1u << bit);
    char text[16];
    snprintf(text, sizeof(text), "%x", s_dev_file_flag);
    int rc = write_small_file(paths()->devflag_path, text);
    if (rc == -1001) {
        PR_ERR("open deviceflag.ini error");
        s_dev_file_flag = old;
        return -1001;
    }
    if (rc != 0) {
        PR_ERR("write devflag.ini error:%d", rc);
        s_dev_file_flag = old;
        return -1;
    }
    PR_DEBUG("devices part:%d,bit:%d,fileFlag is %d", value, bit, (int)s_dev_file_flag);
    return 0;
}

namespace {
// The device-table files' writers: the host's saves and the sub-device replacement's appends.
std::mutex s_dev_file_mu;
} // namespace

void kora_gw_host_dev_file_lock(void) { s_dev_file_mu.lock(); }
void kora_gw_host_dev_file_unlock(void) { s_dev_file_mu.unlock(); }

void kora_gw_host_device_table_save_cb(const PAL_ZG_DEVICE_TABLE_S *items, uint16_t count)
{
    PR_DEBUG("kora_gw_host_device_table_save_cb run");
    std::lock_guard<std::mutex> g(s_dev_file_mu);
    bool last_was_alt = (s_dev_file_flag & 1) != 0;
    const char *target = last_was_alt ? paths()->devices_path : paths()->devices1_path;
    FILE *f = kora_gw_host_fs_fopen(target, "w");
    if (!f) {
        PR_ERR("fopen devices txt error");
        return;
    }
    PR_DEBUG("save device table to file: %s. num %d", target, count);
    bool ok = devices_write(f, items, items ? count : 0, s_max_cluster_id_num);
    // The flag names the new file only once every write, the flush and the sync succeeded.
    if (!close_synced(f, ok)) {
        PR_ERR("save device table to %s failed", target);
        return;
    }
    kora_gw_host_dev_file_flag_set(last_was_alt ? 0 : 1, 0);
}

int kora_gw_host_device_table_delete_cb(void)
{
    std::lock_guard<std::mutex> g(s_dev_file_mu);
    kora_gw_host_fs_unlink(paths()->devices1_path);
    kora_gw_host_fs_unlink(paths()->devices_path);
    return kora_gw_host_fs_unlink(paths()->devflag_path);
}

int kora_gw_host_device_table_load_pre(void)
{
    PR_DEBUG("kora_gw_host_device_table_load_pre run");
    const char *main_p = paths()->devices_path, *alt_p = paths()->devices1_path;
    if (!exists(main_p) && !exists(alt_p)) {
        PR_DEBUG("not exist device.txt.");
        s_max_cluster_id_num = 20;
        dev_version_flag_write(3);
        return 0;
    }
    char vpath[96], bak1[96], bak2[96];
    storage_file(vpath, sizeof(vpath), "dev_version_flag_file");
    storage_file(bak1, sizeof(bak1), "dev_bak1.txt");
    storage_file(bak2, sizeof(bak2), "dev_bak2.txt");
    int state = 0;
    if (!exists(vpath)) {
        PR_DEBUG("not exist dev version flag.");
    } else {
        FILE *f = kora_gw_host_fs_fopen(vpath, "r");
        if (!f) {
            PR_DEBUG("open %s failed.", vpath);
        } else {
            unsigned v = 0;
            int rt = fscanf(f, "%x", &v);
            fclose(f);
            PR_DEBUG("rt:%d,versionFlag:%d.", rt, (int)v);
            if (rt == 1)
                state = (int)v;
        }
    }
    if (state == 3) {
        s_max_cluster_id_num = 20;
        return 0;
    }
    if (kora_gw_host_get_dev_txt_sta() != 1) {
        PR_DEBUG("devices_txt_state is false.");
        s_max_cluster_id_num = 20;
        dev_version_flag_write(3);
        return 0;
    }
    bool restore = state == 1;
    int ret = 0;
    while (state != 3 && ret == 0) {
        switch (state) {
        case 0:
            if ((ret = dev_file_copy(main_p, bak1)) == 0 && (ret = dev_file_copy(alt_p, bak2)) == 0 &&
                (ret = dev_version_flag_write(1)) == 0)
                state = 1;
            restore = false;
            break;
        case 1:
            if (!exists(bak1) && !exists(bak2)) {
                PR_DEBUG("not exist bak device.txt.");
                ret = -1;
                break;
            }
            if (restore && ((ret = dev_file_copy(bak1, main_p)) != 0 || (ret = dev_file_copy(bak2, alt_p)) != 0))
                break;
            if ((ret = dev_file_convert(main_p)) == 0 && (ret = dev_file_convert(alt_p)) == 0 &&
                (ret = dev_version_flag_write(2)) == 0)
                state = 2;
            break;
        case 2:
            PR_DEBUG("delete bak files.");
            kora_gw_host_fs_unlink(bak1);
            kora_gw_host_fs_unlink(bak2);
            if ((ret = dev_version_flag_write(3)) == 0) {
                s_max_cluster_id_num = 20;
                state = 3;
            }
            break;
        default:
            PR_DEBUG("version flag error:%d.", state);
            ret = -1;
            break;
        }
        if (ret != 0)
            PR_ERR("ret:%d", ret);
    }
    if (ret != 0)
        kora_gw_host_fs_unlink(vpath);
    PR_DEBUG("max_cluster_id_num:%d.", s_max_cluster_id_num);
    return ret;
}

uint16_t kora_gw_host_device_table_load_cb(PAL_ZG_DEVICE_TABLE_S **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    PR_DEBUG("kora_gw_host_device_table_load_cb run");
    kora_gw_host_device_table_load_pre();
    const char *src = (s_dev_file_flag & 1) ? paths()->devices1_path : paths()->devices_path;
    FILE *f = kora_gw_host_fs_fopen(src, "r");
    if (!f) {
        PR_DEBUG("Failed to open device table %s ", src);
        return 0;
    }
    PR_DEBUG("read device table from file: %s.", src);
    PAL_ZG_DEVICE_TABLE_S *t = (PAL_ZG_DEVICE_TABLE_S *)malloc(sizeof(PAL_ZG_DEVICE_TABLE_S) * PAL_ZG_DT_SIZE);
    if (!t) {
        fclose(f);
        PR_ERR("PAL_ZG_DEVICE_TABLE_S Malloc error");
        return 0;
    }
    memset(t, 0xFF, sizeof(PAL_ZG_DEVICE_TABLE_S) * PAL_ZG_DT_SIZE);
    uint16_t n = devices_read(f, t, s_max_cluster_id_num);
    fclose(f);
    PR_DEBUG("read device table number %d", n);
    *out = t;
    return n;
}

void kora_gw_host_device_table_free_cb(PAL_ZG_DEVICE_TABLE_S *items) { free(items); }

// ---- IAS zone file ----

int kora_gw_host_iaszone_table_save_cb(const PAL_ZG_IAS_TABLE_S *items, uint16_t count)
{
    PR_DEBUG("kora_gw_host_iaszone_table_save_cb run");
    FILE *f = kora_gw_host_fs_fopen(paths()->iaszone_path, "w");
    if (!f) {
        PR_ERR("zigbee_iaszone_txt_file:%s open fail", paths()->iaszone_path);
        return -1;
    }
    PR_DEBUG("save ias tabel to file: %s", paths()->iaszone_path);
    bool ok = true;
    for (uint16_t i = 0; items && i < count && ok; i++) {
        const PAL_ZG_IAS_TABLE_S *e = &items[i];
        if (e->zone_id == 0xFF)
            continue;
        ok = fprintf(f, "%x %x %x %x %x ", e->zone_id, e->zone_status, e->zone_state, e->endpoint, e->zone_type) > 0;
        for (int b = 0; b < 8 && ok; b++)
            ok = fprintf(f, "%x ", e->eui64[b]) > 0;
    }
    ok = ok && fputs("ff", f) >= 0;
    return close_synced(f, ok) ? 0 : -1;
}

int kora_gw_host_iaszone_table_delete_cb(void)
{
    FILE *f = kora_gw_host_fs_fopen(paths()->iaszone_path, "w");
    if (!f)
        return -1;
    close_synced(f, true);
    return 0;
}

uint16_t kora_gw_host_iaszone_table_load_cb(PAL_ZG_IAS_TABLE_S **out)
{
    if (!out)
        return 0;
    *out = nullptr;
    PR_DEBUG("kora_gw_host_iaszone_table_load_cb run");
    PAL_ZG_IAS_TABLE_S *t = (PAL_ZG_IAS_TABLE_S *)calloc(PAL_ZG_IAS_SIZE, sizeof(PAL_ZG_IAS_TABLE_S));
    if (!t) {
        PR_ERR("PAL_ZG_IAS_TABLE_S Malloc error");
        return 0;
    }
    FILE *f = kora_gw_host_fs_fopen(paths()->iaszone_path, "r");
    if (!f) {
        PR_DEBUG("fopen ias table file error %s", paths()->iaszone_path);
        free(t);
        return 0;
    }
    PR_DEBUG("read ias table file %s", paths()->iaszone_path);
    uint16_t n = 0;
    unsigned id;
    while (n < PAL_ZG_IAS_SIZE && fscanf(f, "%x", &id) == 1 && id != 0xFF) {
        unsigned st, state, ep, type, b;
        if (fscanf(f, "%x %x %x %x", &st, &state, &ep, &type) != 4)
            break;
        PAL_ZG_IAS_TABLE_S e;
        memset(&e, 0, sizeof(e));
        bool whole = true;
        for (int i = 0; i < 8 && whole; i++) {
            whole = fscanf(f, "%x", &b) == 1;
            e.eui64[i] = (uint8_t)b;
        }
        if (!whole)
            break;
        e.zone_id = (uint8_t)id;
        e.zone_status = (uint16_t)st;
        e.zone_state = (uint8_t)state;
        e.endpoint = (uint8_t)ep;
        e.zone_type = (uint16_t)type;
        t[n++] = e;
    }
    fclose(f);
    PR_DEBUG("read ias zone table number %d", n);
    *out = t;
    return n;
}

void kora_gw_host_iaszone_table_free_cb(PAL_ZG_IAS_TABLE_S *items) { free(items); }

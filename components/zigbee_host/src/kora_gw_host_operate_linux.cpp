// Host-operate callbacks of the Linux host: the table the framework layer calls out through (system
// requests to the gateway side, the NCP-init flag, error numbers) and the network-information files.
//
// The network-information files are two copies of the backup record written in turn, and a
// one-byte selector naming the copy written last completely. Key lines are written in the
// protected form only; both forms are read.
#include "kora_gw_host.h"

#include "kora_gw_host_fs.h"
#include "kora_gw_host_priv.h"
#include "pal_log.h"
#include "z3_nwk_info_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

#define NWK_INFO_LINES 11
#define NWK_INFO_LINE_LEN 128

int send_system_operate(uint8_t sub_code, int flag)
{
    uint8_t p[2] = {sub_code, (uint8_t)(flag ? 1 : 0)};
    return kora_gw_host_msg_send_data(HOST_MSG_SYSTEM_OPERATE, p, flag >= 0 ? 2 : 1);
}

bool paths_set(const ZG_HOST_PATH_TBL_S *t)
{
    return t->nwk_info_path[0] && t->nwk_info_bak_path[0] && t->nwk_valid_flag_path[0];
}

bool exists(const char *path)
{
    struct stat st;
    return kora_gw_host_fs_stat(path, &st) == 0;
}

// The selector byte of the flag file: 0 or 1 (any other value counts as 1); -1 when it cannot be read.
int read_selector(const char *path)
{
    int fd = kora_gw_host_fs_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t b = 0;
    ssize_t n = read(fd, &b, 1);
    close(fd);
    if (n != 1)
        return -1;
    return b == 0 ? 0 : 1;
}

int open_for_write(const char *path)
{
    int fd = kora_gw_host_fs_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        fchmod(fd, 0600);
    return fd;
}

// Writes the whole text, syncs it to storage and closes fd; 0 or -1.
int write_fd_synced(int fd, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    int rc = (done == len && fsync(fd) == 0) ? 0 : -1;
    if (close(fd) != 0)
        rc = -1;
    return rc;
}

int hex_text(const uint8_t *b, size_t n, bool reverse, char *out)
{
    for (size_t i = 0; i < n; i++)
        sprintf(out + 2 * i, "%02X", b[reverse ? n - 1 - i : i]);
    return 0;
}

// The eleven lines of a record. -1 when a key cannot be protected (nothing is written then).
int format_record(const PAL_ZG_NWK_DATA_S *r, const char *dir, char lines[NWK_INFO_LINES][NWK_INFO_LINE_LEN])
{
    char ext[17], eui[17], gk[Z3_NWK_INFO_KEY_TEXT_LEN + 1], nk[Z3_NWK_INFO_KEY_TEXT_LEN + 1];
    hex_text(r->ext_pan_id, 8, true, ext);
    hex_text(r->eui64, 8, false, eui);
    if (z3_nwk_info_key_encode(dir, r->tc_link_key, gk, sizeof(gk)) != 0 ||
        z3_nwk_info_key_encode(dir, r->network_key, nk, sizeof(nk)) != 0)
        return -1;
    snprintf(lines[0], NWK_INFO_LINE_LEN, "Node ID:%d\n", r->node_id);
    snprintf(lines[1], NWK_INFO_LINE_LEN, "Pan ID:0x%04X\n", r->pan_id);
    snprintf(lines[2], NWK_INFO_LINE_LEN, "Radio Channel:%d\n", r->radio_channel);
    snprintf(lines[3], NWK_INFO_LINE_LEN, "Radio Power:%d\n", r->radio_tx_power);
    snprintf(lines[4], NWK_INFO_LINE_LEN, "Extended Pan Id: %s\n", ext);
    snprintf(lines[5], NWK_INFO_LINE_LEN, "EUI64: %s\n", eui);
    snprintf(lines[6], NWK_INFO_LINE_LEN, "Global Key: %s\n", gk);
    snprintf(lines[7], NWK_INFO_LINE_LEN, "Global FC:0x%08X\n", r->global_fc);
    snprintf(lines[8], NWK_INFO_LINE_LEN, "Network Key: %s\n", nk);
    snprintf(lines[9], NWK_INFO_LINE_LEN, "Network FC:0x%08X\n", r->network_fc);
    snprintf(lines[10], NWK_INFO_LINE_LEN, "Network Sequence Number:0x%02X\n", r->network_key_seq);
    memset(gk, 0, sizeof(gk));
    memset(nk, 0, sizeof(nk));
    return 0;
}

int parse_hex8(const char *after_colon, bool reverse, uint8_t out[8])
{
    if (strlen(after_colon) < 17)
        return -1;
    const char *t = after_colon + 1;
    for (int i = 0; i < 8; i++) {
        char pair[3] = {t[2 * i], t[2 * i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (end != pair + 2)
            return -1;
        out[reverse ? 7 - i : i] = (uint8_t)v;
    }
    return 0;
}

// Reads one copy into r. Returns 0 for a complete copy, 1 when it is cut short or a line is
// malformed (r is then partly filled), -2 when it cannot be opened.
int read_copy(const char *path, const char *dir, PAL_ZG_NWK_DATA_S *r)
{
    FILE *fp = kora_gw_host_fs_fopen(path, "re");
    if (!fp) {
        PR_ERR("read network info error from file %s.", path);
        return -2;
    }
    memset(r, 0xFF, sizeof(*r));
    char line[NWK_INFO_LINE_LEN];
    int got = 0;
    bool bad = false;
    for (; got < NWK_INFO_LINES && !bad; got++) {
        if (!fgets(line, sizeof(line), fp))
            break;
        const char *c = strchr(line, ':');
        if (!c) {
            PR_ERR("network info line %d of %s has no colon", got + 1, path);
            bad = true;
            break;
        }
        const char *v = c + 1;
        switch (got) {
        case 0: r->node_id = (uint8_t)strtol(v, nullptr, 10); break;
        case 1: r->pan_id = (uint16_t)strtoul(v, nullptr, 0); break;
        case 2: r->radio_channel = (uint8_t)strtol(v, nullptr, 10); break;
        case 3: r->radio_tx_power = (int8_t)strtol(v, nullptr, 10); break;
        case 4: bad = parse_hex8(v, true, r->ext_pan_id) != 0; break;
        case 5: bad = parse_hex8(v, false, r->eui64) != 0; break;
        case 6: bad = z3_nwk_info_key_decode(dir, v, r->tc_link_key) != 0; break;
        case 7: r->global_fc = (uint32_t)strtoul(v, nullptr, 0); break;
        case 8: bad = z3_nwk_info_key_decode(dir, v, r->network_key) != 0; break;
        case 9: r->network_fc = (uint32_t)strtoul(v, nullptr, 0); break;
        case 10: r->network_key_seq = (uint8_t)strtoul(v, nullptr, 0); break;
        }
        if (bad)
            PR_ERR("network info line %d of %s cannot be read", got + 1, path);
    }
    memset(line, 0, sizeof(line));
    fclose(fp);
    if (bad || got < NWK_INFO_LINES) {
        PR_WARN("network info file %s is incomplete (%d lines)", path, got);
        return 1;
    }
    return 0;
}

uint8_t s_selector = 0;

} // namespace

int z3_nwk_info_copy_check(const char *path, const char *key_dir)
{
    if (!path || !key_dir)
        return -2;
    PAL_ZG_NWK_DATA_S r;
    int rc = read_copy(path, key_dir, &r);
    memset(&r, 0, sizeof(r)); // keys do not stay on the stack
    return rc;
}

void kora_gw_host_dir_print(void)
{
    const ZG_HOST_PATH_TBL_S *t = kora_gw_host_get_path();
    PR_DEBUG("bin_dir: %s", t->bin_dir);
    PR_DEBUG("storage_dir: %s", t->storage_dir);
    PR_DEBUG("tmp_dir: %s", t->tmp_dir);
    PR_DEBUG("backup_dir: %s", t->backup_dir);
    PR_DEBUG("devflag: %s", t->devflag_path);
    PR_DEBUG("devices: %s", t->devices_path);
    PR_DEBUG("devices1: %s", t->devices1_path);
    PR_DEBUG("nwk_info: %s", t->nwk_info_path);
    PR_DEBUG("nwk_info_bak: %s", t->nwk_info_bak_path);
    PR_DEBUG("nwk_valid_flag: %s", t->nwk_valid_flag_path);
    PR_DEBUG("iaszone: %s", t->iaszone_path);
}

int kora_gw_host_reboot_req_cb(int reason)
{
    (void)reason;
    PR_NOTICE("Host reboot request.");
    return send_system_operate(1, -1);
}

int kora_gw_host_ncp_hard_reset_req_cb(int status)
{
    (void)status;
    PR_NOTICE("Hard reset zigbee NCP request.");
    return send_system_operate(2, -1);
}

int kora_gw_host_enter_bootloader_req_cb(bool enter)
{
    PR_NOTICE("Enter bootloader request %s enter.", enter ? "" : "not");
    return send_system_operate(3, enter ? 1 : 0);
}

int kora_gw_host_set_ncp_resetandinit_flag_cb(bool flag)
{
    PR_DEBUG("set g_z3Globals.ncp_resetandinit_flag to %d ", flag ? 1 : 0);
    kora_gw_host_globals()->ncp_resetandinit_flag = flag ? 1 : 0;
    return 0;
}

int kora_gw_host_send_zg_errno_cb(int zg_errno)
{
    PR_NOTICE("Host send zg_errno:%d", zg_errno);
    const zb_host_cfg *cfg = kora_gw_host_get_cfg();
    if (!cfg || !cfg->zg_errno)
        return -1;
    return cfg->zg_errno(zg_errno);
}

int kora_gw_host_nwk_info_save_cb(const PAL_ZG_NWK_DATA_S *record)
{
    PR_DEBUG("kora_gw_host_nwk_info_save_cb run");
    const ZG_HOST_PATH_TBL_S *t = kora_gw_host_get_path();
    if (!record || !paths_set(t)) {
        PR_ERR("kora_gw_host_nwk_info_save_cb Invalid param");
        return -2;
    }
    if (exists(t->nwk_valid_flag_path)) {
        int v = read_selector(t->nwk_valid_flag_path);
        if (v < 0)
            PR_WARN("open net info file error: %s.", strerror(errno));
        else
            s_selector = (uint8_t)v;
        PR_DEBUG("net info file val: 0x%x.", s_selector);
    } else {
        s_selector = 0;
    }
    const char *target = s_selector == 0 ? t->nwk_info_path : t->nwk_info_bak_path;

    char lines[NWK_INFO_LINES][NWK_INFO_LINE_LEN];
    if (format_record(record, t->backup_dir, lines) != 0) {
        PR_ERR("net info key lines cannot be protected, nothing written");
        return -1;
    }
    std::string text;
    for (auto &l : lines)
        text += l;
    memset(lines, 0, sizeof(lines));
    int fd = open_for_write(target);
    if (fd < 0) {
        PR_ERR("net_info_update_flag is %d open file failed:%s", s_selector, strerror(errno));
        return -1;
    }
    int rc = write_fd_synced(fd, text.data(), text.size());
    std::fill(text.begin(), text.end(), '\0');
    if (rc != 0) {
        // The selector stays on the other copy, the last one written completely.
        PR_ERR("write net info file %s failed:%s", target, strerror(errno));
        return -1;
    }
    s_selector = s_selector ? 0 : 1;
    PR_DEBUG("write net info file:%d.", s_selector);
    fd = open_for_write(t->nwk_valid_flag_path);
    if (fd < 0 || write_fd_synced(fd, &s_selector, 1) != 0)
        PR_ERR("write net info file:%s error.", t->nwk_valid_flag_path);
    return 0;
}

int kora_gw_host_nwk_info_restore_cb(PAL_ZG_NWK_DATA_S **out)
{
    PR_DEBUG("kora_gw_host_nwk_info_restore_cb run");
    if (!out)
        return -1;
    *out = nullptr;
    const ZG_HOST_PATH_TBL_S *t = kora_gw_host_get_path();
    PAL_ZG_NWK_DATA_S *r = (PAL_ZG_NWK_DATA_S *)malloc(sizeof(PAL_ZG_NWK_DATA_S));
    if (!r) {
        PR_ERR("PAL_ZG_NWK_DATA_S Malloc error");
        return -3;
    }
    memset(r, 0xFF, sizeof(*r));
    if (!paths_set(t) || !exists(t->nwk_valid_flag_path)) {
        PR_WARN("no net_info_flag file.");
        free(r);
        return -1;
    }
    int sel = read_selector(t->nwk_valid_flag_path);
    if (sel < 0) {
        PR_ERR("read network info flag error from file %s.", t->nwk_valid_flag_path);
        free(r);
        return -1;
    }
    const char *src = sel ? t->nwk_info_path : t->nwk_info_bak_path;
    const char *other = sel ? t->nwk_info_bak_path : t->nwk_info_path;
    PR_DEBUG("network info flag:%d,from file:%s.", sel, src);
    int rc = read_copy(src, t->backup_dir, r);
    if (rc != 0) {
        // An incomplete or unreadable copy is never handed out: a network re-formed from it would
        // carry 0xFF keys. The other copy serves when it is complete.
        int rc2 = read_copy(other, t->backup_dir, r);
        if (rc2 != 0) {
            memset(r, 0, sizeof(*r));
            free(r);
            return rc == -2 ? -2 : -1;
        }
        PR_WARN("network info restored from the other copy %s.", other);
    }
    *out = r;
    return 0;
}

void kora_gw_host_nwk_info_free_cb(PAL_ZG_NWK_DATA_S *record)
{
    if (!record)
        return;
    memset(record, 0, sizeof(*record));
    free(record);
}

int kora_gw_host_operate_init(const ZG_HOST_PATH_S *path)
{
    int rc = kora_gw_host_set_path(path);
    if (rc != 0) {
        PR_ERR("kora_gw_host_set_path error: %d", rc);
        return rc;
    }
    kora_gw_host_dir_print();
    kora_gw_host_dev_file_flag_load();
    PAL_ZG_HOST_OPERATE_CBS_S cbs;
    memset(&cbs, 0, sizeof(cbs));
    cbs.host_reboot_req = kora_gw_host_reboot_req_cb;
    cbs.ncp_hard_reset_req = kora_gw_host_ncp_hard_reset_req_cb;
    cbs.enter_bootloader_req = kora_gw_host_enter_bootloader_req_cb;
    cbs.set_ncp_resetandinit_flag = kora_gw_host_set_ncp_resetandinit_flag_cb;
    cbs.send_zg_errno = kora_gw_host_send_zg_errno_cb;
    cbs.nwk_info_save = kora_gw_host_nwk_info_save_cb;
    cbs.nwk_info_restore = kora_gw_host_nwk_info_restore_cb;
    cbs.nwk_info_free = kora_gw_host_nwk_info_free_cb;
    cbs.device_table_save = kora_gw_host_device_table_save_cb;
    cbs.device_table_delete = kora_gw_host_device_table_delete_cb;
    cbs.device_table_load = kora_gw_host_device_table_load_cb;
    cbs.device_table_free = kora_gw_host_device_table_free_cb;
    cbs.iaszone_table_save = kora_gw_host_iaszone_table_save_cb;
    cbs.iaszone_table_delete = kora_gw_host_iaszone_table_delete_cb;
    cbs.iaszone_table_load = kora_gw_host_iaszone_table_load_cb;
    cbs.iaszone_table_free = kora_gw_host_iaszone_table_free_cb;
    rc = pal_zigbee_host_host_operate_cbs_reg(0, &cbs);
    if (rc != 0) {
        PR_ERR("kora_gw_host_set_path error: %d", rc);
        return rc;
    }
    return 0;
}

void kora_gw_host_operate_reset_for_test(void) { s_selector = 0; }

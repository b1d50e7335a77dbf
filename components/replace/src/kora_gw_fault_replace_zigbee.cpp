// The Zigbee handler of gateway replacement: the Zigbee network files, device lists and flags and a
// dump of the "sub_zg_dev" record database go into the backup archive; on a replacement gateway
// the coordinator version is checked, the files are put back, the database reloaded, the
// coordinator MAC noted, the host told and the lock keys restored.
#include "kora_gw_replace.h"

#include "fault_replace_archive.h"
#include "fault_replace_priv.h"
#include "kora_app_config.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "uf_file.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

namespace {

#define ZG_RCD_NAME "sub_zg_dev"
#define ZG_RCD_FILE FR_ENTRY_NAME[FR_ENT_RCD_DUMP]
#define ZG_NET_INFO FR_ENTRY_NAME[FR_ENT_NET_INFO]
#define ZG_VER_FLAG FR_ENTRY_NAME[FR_ENT_VER_FLAG]
// A dumped record's key never exceeds the database's own limit.
#define ZG_RCD_KEY_MAX RCD_KEY_MAX_LEN

std::mutex s_ver_mu;
int s_min_ver[3] = {0, 0, 0};
char s_min_ver_text[GW_REPLACE_NCP_VER_LEN + 1] = "";

enum zg_dir { D_STORAGE, D_BACKUP, D_BIN };

struct zg_file {
    fr_entry entry;
    zg_dir from;
    const char *name() const { return FR_ENTRY_NAME[entry]; }
};

// The archive's order.
const zg_file FILES[] = {
    {FR_ENT_VER_FLAG, D_STORAGE},   {FR_ENT_DEVFLAG, D_STORAGE},      {FR_ENT_DEVICES, D_STORAGE},
    {FR_ENT_DEVICES1, D_STORAGE},   {FR_ENT_IASZONE, D_STORAGE},      {FR_ENT_NET_VALID, D_BACKUP},
    {FR_ENT_NET_INFO, D_BACKUP},    {FR_ENT_NET_INFO_BAK, D_BACKUP},  {FR_ENT_RCD_DUMP, D_BIN},
    {FR_ENT_ENGR_FLAG, D_BACKUP},   {FR_ENT_NORMAL_FLAG, D_BACKUP},
    // The storage key that seals the network files' key lines: without it the replacement gateway
    // cannot read the network key.
    {FR_ENT_NET_KEY, D_BACKUP},
};

// The order in which the backup copies them into the working folder.
const int COPY_ORDER[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

std::string cfg_dir(zg_dir d)
{
    KORA_APP_CONFIG_S *c = kora_app_config_get();
    const char *p = d == D_STORAGE ? c->storage_path : d == D_BACKUP ? c->backup_path : c->bin_path;
    if (!p && d != D_STORAGE)
        p = c->storage_path;
    return p ? p : "";
}

std::string work_dir()
{
    const char *p = kora_app_config_get()->cache_path;
    return std::string(p ? p : "") + FAULT_REPLACE_RF_DIR "/";
}

std::string join(const std::string &folder, const char *name) { return folder + "/" + name; }

bool exists(const std::string &p) { return ufaccess(p.c_str(), 0) == 0; }

} // namespace

int kora_gw_replacement_zigbee_init(const char *min_ver)
{
    if (!min_ver) {
        PR_ERR("Need input zigbee ncp version.");
        return -2;
    }
    {
        std::lock_guard<std::mutex> g(s_ver_mu);
        sscanf(min_ver, "%d.%d.%d", &s_min_ver[0], &s_min_ver[1], &s_min_ver[2]);
        snprintf(s_min_ver_text, sizeof s_min_ver_text, "%s", min_ver);
        PR_NOTICE("zigbee ncp version that support gateway fault replace:%d.%d.%d", s_min_ver[0], s_min_ver[1],
                  s_min_ver[2]);
    }
    static const gw_replacement_handler ZG = {kora_gw_fr_zigbee_backup, kora_gw_fr_zigbee_backup_done,
                                              kora_gw_fr_zigbee_restore_stage1, kora_gw_fr_zigbee_restore_stage2,
                                              kora_gw_fr_zigbee_restore_done};
    return kora_gw_fault_replace_handler_register(&ZG);
}

const char *kora_gw_replacement_zigbee_ncp_ver(void) { return s_min_ver_text; }

int kora_gw_fr_zigbee_backup(uint16_t *app_ver)
{
    std::string bin = cfg_dir(D_BIN);
    kora_gw_fr_rcd_dump(bin.c_str(), ZG_RCD_NAME);
    std::string wd = work_dir();
    int rt = 0;
    if (fr_dir_make(wd.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", wd.c_str());
        rt = -1;
    } else {
        for (int i : COPY_ORDER) {
            std::string src =
                FILES[i].from == D_BIN ? bin + FILES[i].name() : join(cfg_dir(FILES[i].from), FILES[i].name());
            if (exists(src))
                fr_file_copy(src.c_str(), join(wd, FILES[i].name()).c_str());
        }
        for (const zg_file &f : FILES)
            fault_replace_archive_file_add(f.name(), wd.c_str());
    }
    PR_NOTICE("local config backup done.");
    ufdelete((bin + ZG_RCD_FILE).c_str());
    if (app_ver)
        *app_ver = 1;
    return rt;
}

int kora_gw_fr_zigbee_backup_done(int result)
{
    PR_NOTICE("fault_replace back up done,result:%d.", result);
    std::string wd = work_dir();
    if (fr_dir_make(wd.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", wd.c_str());
        return -1;
    }
    fr_dir_remove_all(wd.c_str());
    PR_NOTICE("local config backup done.");
    return 0;
}

int kora_gw_fr_ncp_ver_check(int *errcode)
{
    char ver[16] = "";
    if (gw_rpl_ext_zigbee_ver_get(ver) != 0 || !ver[0]) {
        PR_ERR("COO version get fail.");
        if (errcode)
            *errcode = 1;
        return -1;
    }
    ver[10] = 0;
    PR_NOTICE("COO version %s.", ver);
    int cur[3] = {0, 0, 0};
    int parts = 0;
    const char *p = ver;
    while (parts < 3 && *p) {
        const char *dot = strchr(p, '.');
        size_t n = dot ? (size_t)(dot - p) : strlen(p);
        char comp[8] = "";
        memcpy(comp, p, n < 7 ? n : 7);
        cur[parts++] = atoi(comp);
        if (!dot)
            break;
        p = dot + 1;
    }
    if (parts < 3) {
        PR_ERR("COO version invaid:%s.", ver);
        if (errcode)
            *errcode = 2;
        return -1;
    }
    int min[3];
    {
        std::lock_guard<std::mutex> g(s_ver_mu);
        memcpy(min, s_min_ver, sizeof min);
    }
    for (int i = 0; i < 3; i++) {
        PR_DEBUG("cur_ver[%d]:%d.", i, cur[i]);
        if (cur[i] > min[i])
            break;
        if (cur[i] < min[i]) {
            PR_ERR("COO version is less than valid ver:%d.%d.%d", min[0], min[1], min[2]);
            if (errcode)
                *errcode = 2;
            return -1;
        }
    }
    if (errcode)
        *errcode = 0;
    return 0;
}

int kora_gw_fr_eui64_read(char *mac)
{
    if (!mac)
        return -2;
    mac[0] = 0;
    std::string path = cfg_dir(D_BACKUP) + ZG_NET_INFO;
    UF_FILE *fp = ufopen(path.c_str(), "r");
    if (!fp) {
        PR_ERR("open zigbee_net_info_file failed.");
        return -1;
    }
    char line[256];
    int rt = 0;
    while (ufgets(line, sizeof line, fp)) {
        char *colon = strchr(line, ':');
        if (!colon || colon == line)
            continue;
        size_t klen = (size_t)(colon - line);
        if (klen > 5 || strncmp(line, "EUI64", klen) != 0)
            continue;
        char *val = colon[1] ? colon + 2 : colon + 1;
        val[strcspn(val, "\r\n")] = 0;
        PR_DEBUG("token :%.*s, macBak:%s", (int)klen, line, val);
        size_t n = strlen(val);
        bool hex = n == 16;
        for (size_t i = 0; hex && i < n; i++)
            hex = isxdigit((unsigned char)val[i]) != 0;
        if (!hex) {
            PR_ERR("get EUI64 len error.");
            rt = -1;
            break;
        }
        for (int i = 0; i < 8; i++) {
            mac[2 * i] = val[14 - 2 * i];
            mac[2 * i + 1] = val[15 - 2 * i];
        }
        mac[16] = 0;
        break;
    }
    ufclose(fp);
    return rt;
}

int kora_gw_fr_zigbee_restore_stage1(uint16_t app_ver, int *errcode)
{
    PR_NOTICE("restore start,app_ver:%d", app_ver);
    if (kora_gw_fr_ncp_ver_check(errcode) != 0) {
        PR_ERR("restore validity check failed, errcode:%d", errcode ? *errcode : -1);
        return -1;
    }
    std::string wd = work_dir();
    if (fr_dir_make(wd.c_str()) != 0) {
        PR_ERR("mkdir %s fail.", wd.c_str());
        return -1;
    }
    bool has_ver_flag = true;
    for (const zg_file &f : FILES) {
        int r = fault_replace_archive_file_extract(f.name(), wd.c_str());
        if (r != 0 && f.entry == FR_ENT_VER_FLAG)
            has_ver_flag = false;
    }
    std::string rcd = join(wd, ZG_RCD_FILE);
    if (app_ver == 1)
        kora_gw_fr_rcd_reload(wd.c_str(), ZG_RCD_FILE);
    PR_DEBUG("delete rcd normal file:%s.", rcd.c_str());
    ufdelete(rcd.c_str());
    for (const char *must : {FR_ENTRY_NAME[FR_ENT_DEVFLAG], FR_ENTRY_NAME[FR_ENT_NET_VALID]})
        if (!exists(join(wd, must)))
            PR_WARN("path:%s not exist", join(wd, must).c_str());
    if (!has_ver_flag) {
        std::string p = join(cfg_dir(D_STORAGE), ZG_VER_FLAG);
        PR_NOTICE("delete %s.", p.c_str());
        ufdelete(p.c_str());
    }
    for (const zg_file &f : FILES) {
        if (f.from == D_BIN || f.entry == FR_ENT_VER_FLAG)
            continue;
        std::string src = join(wd, f.name());
        if (!exists(src)) {
            PR_WARN("path:%s not exist", src.c_str());
            continue;
        }
        fr_file_copy(src.c_str(), join(cfg_dir(f.from), f.name()).c_str());
    }
    char cur[32] = "";
    gw_rpl_ext_coo_mac_get(cur, sizeof cur);
    PR_NOTICE("ncp_mac_cur:%s", cur);
    char fault[33] = "";
    int rt = kora_gw_fr_eui64_read(fault);
    if (rt != 0)
        return rt;
    PR_NOTICE("ncp_mac_fault:%s", fault);
    if (strncasecmp(cur, fault, strlen(cur)) != 0 || strlen(fault) < strlen(cur)) {
        if (kora_gw_flt_rpl_ncp_mac_set(cur) == 0)
            PR_NOTICE("ncp mac set success.");
    }
    return 0;
}

int kora_gw_fr_zigbee_restore_stage2(void)
{
    PR_NOTICE("start restore z3");
    gw_rpl_ext_fault_replace_notify();
    fr_sleep_ms(10000);
    gw_rpl_ext_net_info_request();
    fr_sleep_ms(1000);
    PR_NOTICE("restore lock config if exist.");
    gw_flt_rpl_dev_inf *cur = nullptr, *d;
    while ((d = kora_gw_flt_rpl_dev_traversal(&cur)) != nullptr) {
        if (gw_rpl_ext_uddd_is_self_encrypt(d->uddd))
            PR_DEBUG("addr:%s is self encrypt dev", d->id);
        else if (gw_rpl_ext_uddd_is_rex_lock(d->uddd))
            PR_DEBUG("addr:%s is rex encrypt dev", d->id);
        else
            continue;
        size_t n = strlen(d->lock_key);
        if (n != 32) {
            PR_ERR("err:lock_key len:%d,is not %d", (int)n, 32);
            continue;
        }
        uint8_t key[16];
        bool ok = true;
        for (int i = 0; i < 16 && ok; i++) {
            char b[3] = {d->lock_key[2 * i], d->lock_key[2 * i + 1], 0};
            char *end = nullptr;
            key[i] = (uint8_t)strtoul(b, &end, 16);
            ok = end == b + 2;
        }
        if (ok)
            gw_rpl_ext_encrypt_key_write(d->id, key);
        memset(key, 0, sizeof key);
    }
    return 0;
}

int kora_gw_fr_zigbee_restore_done(int failed)
{
    PR_NOTICE("restore done");
    if (failed == FAULT_REPLACE_RESTORE_REFUSED) {
        // Nothing was put back: the network files are the gateway's own.
        PR_NOTICE("restore refused.");
    } else if (failed) {
        PR_NOTICE("restore failed.");
        std::string bk = cfg_dir(D_BACKUP);
        for (fr_entry e : {FR_ENT_NET_VALID, FR_ENT_NET_INFO, FR_ENT_NET_INFO_BAK})
            ufdelete(join(bk, FR_ENTRY_NAME[e]).c_str());
    } else {
        PR_NOTICE("restore sucess.");
    }
    fr_dir_remove_all(work_dir().c_str());
    return 0;
}

namespace {

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int write_rcd(UF_FILE *fp, const char *key, const uint8_t *data, uint32_t dlen)
{
    uint32_t klen = (uint32_t)strlen(key);
    uint32_t total = klen + dlen + 12;
    uint8_t *buf = (uint8_t *)pal_malloc(total);
    if (!buf)
        return -3;
    put_le32(buf, klen + dlen + 8);
    put_le32(buf + 4, klen);
    memcpy(buf + 8, key, klen);
    put_le32(buf + 8 + klen, dlen);
    if (dlen)
        memcpy(buf + 12 + klen, data, dlen);
    uint32_t done = 0;
    while (done < total) {
        int n = ufwrite(fp, buf + done, (int)(total - done));
        if (n <= 0)
            break;
        if (done + (uint32_t)n < total)
            PR_ERR("fwirte rcd one line fail. key:%s. ret:%d want_write_size:%u", key, n, (unsigned)(total - done));
        done += (uint32_t)n;
    }
    pal_free(buf);
    if (done < total)
        return -1;
    PR_DEBUG("fwirte rcd one line success. key:%s. real_write:%u", key, (unsigned)done);
    return 0;
}

// One record of the dump: L bytes after the length word.
int sto_to_rcd(const char *db, const uint8_t *rec, uint32_t l, uint32_t max_len)
{
    if (l < 8)
        return -1;
    uint32_t klen = get_le32(rec);
    PR_DEBUG("__sto_to_rcd: key_len = %u", (unsigned)klen);
    if (klen > ZG_RCD_KEY_MAX || klen > l - 8)
        return -1;
    uint32_t dlen = get_le32(rec + 4 + klen);
    PR_DEBUG("__sto_to_rcd: data_len = %u", (unsigned)dlen);
    if (dlen != l - 8 - klen || dlen > max_len)
        return -1;
    char key[ZG_RCD_KEY_MAX + 1];
    memcpy(key, rec + 4, klen);
    key[klen] = 0;
    if (dlen == 0) {
        PR_ERR("Malloc data fail.");
        return -1;
    }
    int rt = rcd_entry_kv_write(db, key, rec + 8 + klen, dlen);
    if (rt != 0)
        PR_ERR("rcd reload write error, rcd_name:%s key:%s.", db, key);
    else
        PR_DEBUG("rcd reload write success, rcd_name:%s key:%s.", db, key);
    return rt;
}

} // namespace

int kora_gw_fr_rcd_dump(const char *folder, const char *name)
{
    if (!folder || !name)
        return -2;
    uint32_t num = 0;
    int rt = rcd_entry_num_get(name, &num);
    if (rt != 0) {
        PR_ERR("gw_fault_replace get rcd num fail, %s %d.", name, rt);
        return rt;
    }
    PR_DEBUG("gw_fault_replace get rcd_num %s %u.", name, (unsigned)num);
    if (num == 0)
        return 0;
    uint32_t max_len = 0;
    rcd_db_max_len_get(name, &max_len);
    PR_DEBUG("Get rcd max_len: %s %u", name, (unsigned)max_len);
    std::string path = std::string(folder) + name + "File";
    UF_FILE *fp = ufopen(path.c_str(), "w+");
    if (!fp) {
        PR_ERR("ufopen file fail, %s.", path.c_str());
        return -1;
    }
    PR_DEBUG("ufopen file to storage rcd. %s", path.c_str());
    uint8_t head[4];
    put_le32(head, max_len);
    if (ufwrite(fp, head, 4) != 4) {
        ufclose(fp);
        return -1;
    }
    rcd_entry_lseek(name, 0, 0);
    char *key = nullptr;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = rcd_entry_read_with_key(name, &key, &data, &len);
    while (r == 0) {
        int w = write_rcd(fp, key ? key : "", data, len);
        pal_free(key);
        pal_free(data);
        key = nullptr;
        data = nullptr;
        if (w != 0)
            break;
        r = rcd_entry_read_next_with_key(name, &key, &data, &len);
    }
    pal_free(key);
    pal_free(data);
    ufclose(fp);
    return 0;
}

int kora_gw_fr_rcd_reload(const char *folder, const char *file_name)
{
    if (!folder || !file_name)
        return -2;
    size_t fl = strlen(file_name);
    if (fl <= 4) {
        PR_ERR("Malloc rcd name fail, %s.", file_name);
        return -3;
    }
    std::string db(file_name, fl - 4);
    std::string path = std::string(folder) + file_name;
    PR_DEBUG("fault_replace rcd start. normal file:%s, rcd file:%s.", path.c_str(), db.c_str());
    int fsize = ufgetsize(path.c_str());
    UF_FILE *fp = ufopen(path.c_str(), "rb");
    if (!fp) {
        PR_ERR("ufopen fail, %s.", path.c_str());
        return -1;
    }
    PR_DEBUG("ufopne normal file:%s.", path.c_str());
    uint8_t head[4];
    int n = ufread(fp, head, 4);
    if (n != 4) {
        PR_ERR("ufread rcd_size from rcd_normal_file fail. read_ret:%d.", n);
        ufclose(fp);
        return -1;
    }
    uint32_t max_len = get_le32(head);
    PR_DEBUG("ufread rcd_size from rcd_normal_file:%u.", (unsigned)max_len);
    int rt = rcd_db_create(db.c_str(), max_len);
    if (rt == RCD_ERR_ALREADY_OPEN)
        rt = 0;
    if (rt != 0) {
        PR_ERR("Create fault_replace restore rcd fail, %s %d.", db.c_str(), rt);
        ufclose(fp);
        return rt;
    }
    uint32_t left = fsize > 4 ? (uint32_t)fsize - 4 : 0;
    for (;;) {
        if (ufread(fp, head, 4) != 4 || left < 4)
            break;
        left -= 4;
        uint32_t l = get_le32(head);
        // A record is bounded by what is left of the file and by the database's raw size.
        if (l > left || l > max_len + ZG_RCD_KEY_MAX + 8)
            break;
        uint8_t *rec = (uint8_t *)pal_malloc(l ? l : 1);
        if (!rec) {
            PR_ERR("Malloc fail. one_line.");
            break;
        }
        if (ufread(fp, rec, (int)l) != (int)l) {
            pal_free(rec);
            break;
        }
        left -= l;
        sto_to_rcd(db.c_str(), rec, l, max_len);
        pal_free(rec);
    }
    ufclose(fp);
    return rt;
}

// The gateway's own entries of the backup archive: the three group-scene files and
// "dev_inf_extra", the identity data of the bound sub-devices, written before a backup and loaded
// back after a restore for the Zigbee restore and the sub-device management.
#include "fault_replace_archive.h"

#include "fault_replace.h"
#include "group_scene_serve.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uf_file.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

#define DEV_INF_EXTRA FR_ENTRY_NAME[FR_ENT_DEV_INF_EXTRA]
#define DEV_INF_VERSION 2
#define ERR_NO_SUBDEV (-952)

const fr_entry GRP_FILES[] = {FR_ENT_GRP_FLAG, FR_ENT_GRP_SAVE, FR_ENT_GRP_SAVE_BAK};

std::mutex s_mu;
gw_flt_rpl_dev_inf *s_list = nullptr;
bool s_loaded = false;

bool storage_dir(std::string *out)
{
    char *p = wd_get_storage_path();
    if (!p) {
        PR_ERR("sto path is NULL");
        return false;
    }
    *out = p;
    pal_free(p);
    return true;
}

void list_free(gw_flt_rpl_dev_inf *l)
{
    while (l) {
        gw_flt_rpl_dev_inf *n = l->next;
        pal_free(l);
        l = n;
    }
}

int add_dev(const gw_rpl_subdev_inf *dev, void *arg)
{
    cJSON *list = (cJSON *)arg;
    cJSON *o = cJSON_CreateObject();
    if (!o)
        return -3;
    cJSON_AddStringToObject(o, "id", dev->id);
    cJSON_AddNumberToObject(o, "tp", dev->tp);
    cJSON_AddNumberToObject(o, "uddd", dev->uddd);
    cJSON_AddNumberToObject(o, "uddd2", dev->uddd2);
    uint8_t key[16];
    char hex[33] = "";
    if (gw_rpl_ext_encrypt_key_read(dev->id, key) == 0)
        for (int i = 0; i < 16; i++)
            snprintf(hex + 2 * i, 3, "%02X", key[i]);
    memset(key, 0, sizeof key);
    cJSON_AddStringToObject(o, "lock_key", hex);
    memset(hex, 0, sizeof hex);
    cJSON_AddStringToObject(o, "sw_ver", dev->sw_ver);
    cJSON_AddItemToArray(list, o);
    return 0;
}

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

int parse_dev_inf_extra(const char *text, gw_flt_rpl_dev_inf **out)
{
    *out = nullptr;
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error");
        return 0;
    }
    int ver = 0;
    cJSON *v = cJSON_GetObjectItem(root, "version");
    if (!cJSON_IsNumber(v))
        PR_NOTICE("can't find config ver");
    else
        ver = v->valueint;
    if (cJSON_IsNumber(v))
        PR_DEBUG("fault dev config version:%d", ver);
    cJSON *devs = cJSON_GetObjectItem(root, "devlist");
    if (!cJSON_IsArray(devs)) {
        PR_ERR("can't find devs");
        cJSON_Delete(root);
        return -1;
    }
    int num = cJSON_GetArraySize(devs);
    PR_DEBUG("dev_num:%d.", num);
    int rt = 0;
    gw_flt_rpl_dev_inf *head = nullptr;
    for (int i = 0; i < num && rt == 0; i++) {
        cJSON *d = cJSON_GetArrayItem(devs, i);
        cJSON *id = d ? cJSON_GetObjectItem(d, "id") : nullptr;
        cJSON *tp = d ? cJSON_GetObjectItem(d, "tp") : nullptr;
        cJSON *u1 = d ? cJSON_GetObjectItem(d, "uddd") : nullptr;
        cJSON *u2 = d ? cJSON_GetObjectItem(d, "uddd2") : nullptr;
        cJSON *lk = d ? cJSON_GetObjectItem(d, "lock_key") : nullptr;
        const char *bad = !cJSON_IsObject(d)    ? "dev is not correct"
                          : !cJSON_IsString(id) ? "devid is not correct"
                          : !cJSON_IsNumber(tp) ? "tp is not correct"
                          : !cJSON_IsNumber(u1) ? "uddd is not correct"
                          : !cJSON_IsNumber(u2) ? "uddd2 is not correct"
                          : !cJSON_IsString(lk) ? "lock_key is not correct"
                                                : nullptr;
        if (bad) {
            PR_ERR("%s", bad);
            rt = -1;
            break;
        }
        gw_flt_rpl_dev_inf *r = (gw_flt_rpl_dev_inf *)pal_calloc(1, sizeof *r);
        if (!r) {
            rt = -3;
            break;
        }
        copy_text(r->id, sizeof r->id, id->valuestring);
        r->tp = (uint8_t)((uint32_t)tp->valuedouble & 0xff);
        r->uddd = (uint32_t)u1->valuedouble;
        r->uddd2 = (uint32_t)u2->valuedouble;
        copy_text(r->lock_key, sizeof r->lock_key, lk->valuestring);
        cJSON *sw = cJSON_GetObjectItem(d, "sw_ver");
        if (cJSON_IsString(sw))
            copy_text(r->sw_ver, sizeof r->sw_ver, sw->valuestring);
        else
            PR_INFO("sw_ver is not exist,config version:%d,fault config version:%d", DEV_INF_VERSION, ver);
        r->next = head;
        head = r;
    }
    cJSON_Delete(root);
    if (rt != 0) {
        list_free(head);
        return rt;
    }
    *out = head;
    return 0;
}

} // namespace

int __create_file_dev_inf_extra(void)
{
    std::string dir;
    if (!storage_dir(&dir))
        return -2;
    std::string path = dir + "/" + DEV_INF_EXTRA;
    UF_FILE *fp = (UF_FILE *)fr_file_open_private(path.c_str(), "w+");
    if (!fp) {
        PR_ERR("fopen file :%s error.", path.c_str());
        return -1001;
    }
    int rt = 0;
    cJSON *root = cJSON_CreateObject();
    cJSON *list = cJSON_CreateArray();
    char *text = nullptr;
    if (!root || !list) {
        PR_ERR("Create json error.");
        cJSON_Delete(list);
        rt = -7;
    } else {
        cJSON_AddNumberToObject(root, "version", DEV_INF_VERSION);
        cJSON_AddItemToObject(root, "devlist", list);
        gw_rpl_ext_dev_traversal(add_dev, list);
        if (cJSON_GetArraySize(list) == 0) {
            PR_INFO("sub device not exist,do not backup");
            rt = ERR_NO_SUBDEV;
        }
    }
    if (rt == 0) {
        text = cJSON_PrintUnformatted(root);
        if (!text) {
            PR_ERR("NO json str.");
            rt = -1000;
        }
    }
    if (rt == 0) {
        int len = (int)strlen(text) + 1;
        if (ufwrite(fp, (const unsigned char *)text, len) <= 0) {
            PR_ERR("write file:%s error.", path.c_str());
            rt = -1000;
        }
    }
    if (text) {
        memset(text, 0, strlen(text));
        cJSON_free(text);
    }
    cJSON_Delete(root);
    ufclose(fp);
    if (rt == 0)
        PR_DEBUG("__create_file_dev_inf_extra sucess.");
    return rt;
}

int kora_gw_flt_rpl_cfg_backup(void)
{
    std::string dir;
    if (!storage_dir(&dir))
        return -2;
    const char *grp = group_scene_path_get();
    if (grp)
        for (fr_entry f : GRP_FILES)
            kora_fr_tar_add_file(FR_ENTRY_NAME[f], grp);
    __create_file_dev_inf_extra();
    kora_fr_tar_add_file(DEV_INF_EXTRA, dir.c_str());
    return 0;
}

int kora_gw_flt_rpl_cfg_restore(int legacy)
{
    std::string dir;
    if (!storage_dir(&dir))
        return -2;
    const char *grp = group_scene_path_get();
    auto take = legacy ? kora_fr_copy_from_rf_dir : kora_fr_untar_file;
    if (grp)
        for (fr_entry f : GRP_FILES)
            take(FR_ENTRY_NAME[f], grp);
    take(DEV_INF_EXTRA, dir.c_str());
    return 0;
}

int kora_gw_flt_rpl_cfg_clear(void)
{
    std::string dir;
    if (!storage_dir(&dir))
        return -2;
    std::string path = dir + "/" + DEV_INF_EXTRA;
    if (ufaccess(path.c_str(), 0) == 0)
        ufdelete(path.c_str());
    return 0;
}

int __kora_gw_flt_rpl_dev_inf_load(void)
{
    kora_gw_flt_rpl_dev_inf_free();
    std::string dir;
    if (!storage_dir(&dir))
        return -2;
    std::string path = dir + "/" + DEV_INF_EXTRA;
    int size = ufgetsize(path.c_str());
    if (size < 1) {
        PR_ERR("file %s ufgetsize err.", path.c_str());
        return -1;
    }
    char *buf = (char *)pal_calloc(1, (size_t)size + 1);
    if (!buf)
        return -3;
    UF_FILE *fp = ufopen(path.c_str(), "r");
    if (!fp) {
        PR_ERR("fopen file :%s error.", path.c_str());
        pal_free(buf);
        return -25;
    }
    int n = ufread(fp, (unsigned char *)buf, size);
    ufclose(fp);
    if (n <= 0) {
        PR_ERR("file %s read err.", path.c_str());
        pal_free(buf);
        return -1;
    }
    gw_flt_rpl_dev_inf *list = nullptr;
    int rt = parse_dev_inf_extra(buf, &list);
    memset(buf, 0, (size_t)size);
    pal_free(buf);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        return rt;
    }
    std::lock_guard<std::mutex> g(s_mu);
    s_list = list;
    s_loaded = true;
    return 0;
}

void kora_gw_flt_rpl_dev_inf_free(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    list_free(s_list);
    s_list = nullptr;
    s_loaded = false;
}

gw_flt_rpl_dev_inf *kora_gw_flt_rpl_dev_traversal(gw_flt_rpl_dev_inf **cursor)
{
    if (!cursor)
        return nullptr;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_loaded) {
        PR_ERR("dev not initialized.\n");
        return nullptr;
    }
    gw_flt_rpl_dev_inf *n = *cursor ? (*cursor)->next : s_list;
    if (!n) {
        PR_DEBUG("traversal dev not found.\n");
        return nullptr;
    }
    *cursor = n;
    return n;
}

int kora_gw_flt_rpl_dev_inf_set(const gw_flt_rpl_dev_inf *devs, uint32_t num)
{
    gw_flt_rpl_dev_inf *head = nullptr;
    for (uint32_t i = num; devs && i-- > 0;) {
        gw_flt_rpl_dev_inf *r = (gw_flt_rpl_dev_inf *)pal_malloc(sizeof *r);
        if (!r) {
            list_free(head);
            return -3;
        }
        *r = devs[i];
        r->next = head;
        head = r;
    }
    std::lock_guard<std::mutex> g(s_mu);
    list_free(s_list);
    s_list = head;
    s_loaded = devs && num;
    return 0;
}

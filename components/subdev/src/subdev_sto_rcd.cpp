// Sub-device record store: the stored JSON form of a record and the three record tables.
#include "subdev_sto_rcd.h"

#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "subdev_limit.h"
#include "ws_db_gw.h"

#include <cjson/cJSON.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The 31 stored members, in their stored order.
uint32_t record_fields(subdev_dev_if *r, wd_field_desc *f)
{
    uint32_t n = 0;
    auto add = [&](const char *name, uint8_t type, void *v, uint16_t len) { f[n++] = {name, type, v, len}; };
    add("id", WD_FT_STRING, r->id, sizeof r->id);
    add("sw_ver", WD_FT_STRING, r->sw_ver, sizeof r->sw_ver);
    add("s_id", WD_FT_STRING, r->s_id, sizeof r->s_id);
    add("pk", WD_FT_STRING, r->pk, sizeof r->pk);
    add("fk", WD_FT_STRING, r->fk, sizeof r->fk);
    add("oem", WD_FT_BOOL, &r->oem, 4);
    add("sm_dev_key", WD_FT_STRING, r->sm_dev_key, sizeof r->sm_dev_key);
    add("sm_mac", WD_FT_STRING, r->sm_mac, sizeof r->sm_mac);
    add("sigmesh_sync", WD_FT_BOOL, &r->sigmesh_sync, 4);
    add("bc_addr", WD_FT_UINT16, &r->bc_addr, 2);
    add("hb_tout", WD_FT_INT32, &r->hb_tout, 4);
    add("act_time", WD_FT_INT32, &r->act_time, 4);
    add("sm_sec_key", WD_FT_STRING, r->sm_sec_key, sizeof r->sm_sec_key);
    add("v_id", WD_FT_STRING, r->v_id, sizeof r->v_id);
    add("uuid", WD_FT_STRING, r->uuid, sizeof r->uuid);
    add("tp", WD_FT_UINT8, &r->tp, 1);
    add("sub_tp", WD_FT_UINT8, &r->sub_tp, 1);
    add("abi", WD_FT_INT32, &r->abi, 4);
    add("bind", WD_FT_BOOL, &r->bind, 4);
    add("sync", WD_FT_BOOL, &r->sync, 4);
    add("uddd", WD_FT_INT32, &r->uddd, 4);
    add("uddd2", WD_FT_INT32, &r->uddd2, 4);
    add("attr_num", WD_FT_UINT8, &r->attr_num, 1);
    static const char *const tp_names[SUBDEV_ATTR_STORED] = {"mst_tp_0", "mst_tp_1", "mst_tp_2", "mst_tp_3"};
    static const char *const ver_names[SUBDEV_ATTR_STORED] = {"mst_ver_0", "mst_ver_1", "mst_ver_2", "mst_ver_3"};
    for (int i = 0; i < SUBDEV_ATTR_STORED; i++) {
        add(tp_names[i], WD_FT_UINT8, &r->attr[i].tp, 1);
        add(ver_names[i], WD_FT_STRING, r->attr[i].ver, sizeof r->attr[i].ver);
    }
    return n;
}

#define RECORD_FIELD_NUM 31

std::mutex s_init_mu;
std::atomic<int> s_inited{0};
std::atomic<uint32_t> s_size{0};

int ensure_init(void)
{
    if (s_inited)
        return 0;
    return subdev_sto_rcd_init();
}

int open_table(const char *name, uint32_t size, int encrypt)
{
    RCD_DB_OPT_S opt = {1, encrypt};
    int r = rcd_db_create_ext(name, size, &opt);
    if (r == RCD_ERR_ALREADY_OPEN)
        return 0;
    if (r != 0)
        PR_ERR("rcd_db_create  fail %d.", r);
    return r;
}

// A stored value as a text: values are kept with their terminator, older ones may lack it.
char *as_text(uint8_t *data, uint32_t len)
{
    char *t = (char *)pal_malloc((size_t)len + 1);
    if (!t)
        return nullptr;
    if (len)
        memcpy(t, data, len);
    t[len] = 0;
    return t;
}

int write_text(const char *table, const char *key, const char *text)
{
    return rcd_entry_kv_write(table, key, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
}

int get_dev_id_schema(const char *text, char *id, char *s_id)
{
    cJSON *root = cJSON_Parse(text);
    if (!root)
        return -8;
    const cJSON *i = cJSON_GetObjectItem(root, "id");
    const cJSON *s = cJSON_GetObjectItem(root, "s_id");
    int r = -2;
    if (cJSON_IsString(i) && cJSON_IsString(s)) {
        strncpy(id, i->valuestring, 25);
        id[25] = 0;
        strncpy(s_id, s->valuestring, 16);
        s_id[16] = 0;
        r = 0;
    }
    cJSON_Delete(root);
    return r;
}

bool is_gw_schema_id(const char *s_id)
{
    GW_DESC_IF_S di;
    memset(&di, 0, sizeof di);
    if (wd_gw_desc_if_read(&di) != 0)
        return false;
    return di.s_id[0] && strcmp(di.s_id, s_id) == 0;
}

// The oldest layout: one key-value item "ddi-..." per device, its schema in an item named by the
// schema id. The items are deleted only when every readable one was copied.
void move_kv_ddi(void)
{
    uint32_t index = 1;
    int moved = 0, failed = 0;
    for (;;) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int r = wd_common_fuzzy_read(SUBDEV_KV_LEGACY_DDI, &index, &data, &len);
        if (r != 0) {
            PR_DEBUG("ddi fuzzy read  %d. maybe not exist", r);
            break;
        }
        char *text = as_text(data, len);
        wd_common_free(data);
        if (!text) {
            failed++;
            break;
        }
        char id[26], s_id[17];
        r = get_dev_id_schema(text, id, s_id);
        if (r != 0) {
            PR_ERR("__get_dev_id_schema fail %d. omit", r);
            pal_free(text);
            continue;
        }
        r = write_text(SUBDEV_TBL_DDI, id, text);
        pal_free(text);
        if (r != 0) {
            PR_ERR("rcd_entry_kv_write %s fail %d.", id, r);
            failed++;
            continue;
        }
        PR_NOTICE("move ddi %s", id);
        moved++;
        uint8_t *sch = nullptr;
        uint32_t sch_len = 0;
        if (s_id[0] && wd_common_read(s_id, &sch, &sch_len) == 0) {
            char *st = as_text(sch, sch_len);
            wd_common_free(sch);
            if (st && write_text(SUBDEV_TBL_SCHEMA, s_id, st) == 0) {
                PR_NOTICE("move schema %s", s_id);
                if (is_gw_schema_id(s_id))
                    PR_NOTICE("schema id is also gw. so keep in kv db.");
                else
                    wd_common_delete(s_id);
            } else {
                failed++;
            }
            pal_free(st);
        }
    }
    if (moved && !failed) {
        wd_common_fuzzy_delete(SUBDEV_KV_LEGACY_DDI);
        PR_NOTICE("need rebuild");
        wd_common_rebuild();
    } else if (failed) {
        PR_ERR("legacy ddi items kept: %d not copied", failed);
    }
}

// The previous, unencrypted device table: copied record by record and dropped only when every
// record it holds was copied, so a table that cannot be read whole stays for the next start.
void move_plain_ddi(uint32_t size)
{
    int exist = 0;
    if (rcd_db_is_exist(SUBDEV_TBL_LEGACY_DDI, &exist) != 0 || !exist) {
        PR_DEBUG("old plain db not exist ");
        return;
    }
    int r = rcd_db_create(SUBDEV_TBL_LEGACY_DDI, size);
    if (r != 0 && r != RCD_ERR_ALREADY_OPEN) {
        PR_ERR("rcd_db_create  fail %d.", r);
        return;
    }
    uint32_t num = 0;
    if (rcd_entry_num_get(SUBDEV_TBL_LEGACY_DDI, &num) != 0) {
        rcd_db_close(SUBDEV_TBL_LEGACY_DDI);
        return;
    }
    PR_NOTICE("plain subdev num is %u", num);
    if (num == 0) {
        rcd_db_drop(SUBDEV_TBL_LEGACY_DDI);
        return;
    }
    uint32_t copied = 0;
    bool bad = false;
    if (rcd_entry_lseek(SUBDEV_TBL_LEGACY_DDI, 0, 0) == 0) {
        for (uint32_t i = 0; i < num; i++) {
            char *key = nullptr;
            uint8_t *data = nullptr;
            uint32_t len = 0;
            r = i == 0 ? rcd_entry_read_with_key(SUBDEV_TBL_LEGACY_DDI, &key, &data, &len)
                       : rcd_entry_read_next_with_key(SUBDEV_TBL_LEGACY_DDI, &key, &data, &len);
            if (r != 0) {
                bad = true;
                break;
            }
            PR_NOTICE("trans %s", key ? key : "");
            if (key && key[0] && rcd_entry_kv_write(SUBDEV_TBL_DDI, key, data, len) == 0)
                copied++;
            else
                bad = true;
            pal_free(key);
            pal_free(data);
        }
    } else {
        bad = true;
    }
    if (!bad && copied == num) {
        rcd_db_drop(SUBDEV_TBL_LEGACY_DDI);
    } else {
        PR_ERR("old plain db kept: %u of %u copied", copied, num);
        rcd_db_close(SUBDEV_TBL_LEGACY_DDI);
    }
}

void hex_upper(const uint8_t *b, uint32_t n, char *out)
{
    static const char d[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; i++) {
        out[2 * i] = d[b[i] >> 4];
        out[2 * i + 1] = d[b[i] & 15];
    }
    out[2 * n] = 0;
}

int hex_val(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void key_item(const char *id, char *out)
{
    snprintf(out, 32, "%s-%s", SUBDEV_KV_KEY_PREFIX, id); // cut to 31 characters
}

uint8_t map_old_tp(uint8_t tp, bool *ok)
{
    *ok = true;
    switch (tp) {
    case 1: return 9;
    case 2: return 3;
    case 5: return 1;
    default: *ok = false; return tp;
    }
}

int cad_ver_convert_cb(subdev_dev_if *rec, uintptr_t user)
{
    (void)user;
    bool ok;
    uint8_t tp = map_old_tp(rec->tp, &ok);
    if (!ok) {
        PR_WARN("unknown old sub-dev type %d", rec->tp);
        return 0;
    }
    subdev_dev_if r = *rec;
    r.tp = tp;
    for (uint32_t i = 0; i < r.attr_num && i < SUBDEV_ATTR_MAX; i++) {
        r.attr[i].tp = map_old_tp(r.attr[i].tp, &ok);
        if (!ok) {
            PR_WARN("unknown old sub-dev attach type %d", rec->attr[i].tp);
            return 0;
        }
    }
    int ret = subdev_sto_if_write(&r);
    if (ret != 0)
        PR_ERR("subdev_sto_if_write %s %d", r.id, ret);
    return 0;
}

} // namespace

int __dev_st_2_json(const subdev_dev_if *rec, char **out, uint32_t *len)
{
    if (!rec || !out || !len) {
        PR_ERR("input is null");
        return -2;
    }
    wd_field_desc f[RECORD_FIELD_NUM];
    uint32_t n = record_fields(const_cast<subdev_dev_if *>(rec), f);
    char *text = nullptr;
    uint32_t tlen = 0;
    int r = wd_utils_serialize(f, n, &text, &tlen);
    if (r != 0)
        return r;
    *out = text;
    *len = tlen + 1;
    return 0;
}

int __dev_json_2_st(const char *text, subdev_dev_if *rec)
{
    if (!text || !rec) {
        PR_ERR("input is null");
        return -2;
    }
    wd_field_desc f[RECORD_FIELD_NUM];
    uint32_t n = record_fields(rec, f);
    return wd_utils_deserialize(text, f, n);
}

int subdev_sto_rcd_init(void)
{
    std::lock_guard<std::mutex> g(s_init_mu);
    if (s_inited)
        return 0;
    uint32_t max = subdev_limit_get_max_cnt();
    if (max == 0)
        max = SUBDEV_LIMIT_DEFAULT;
    uint32_t size = max * SUBDEV_STO_BYTES_PER_DEV;
    int r = open_table(SUBDEV_TBL_DDI, size, 1);
    if (r == 0)
        r = open_table(SUBDEV_TBL_SCHEMA, size, 0);
    if (r == 0)
        r = open_table(SUBDEV_TBL_SCHEMA_VER, size, 0);
    if (r != 0)
        return r;
    s_size = size;
    move_kv_ddi();
    move_plain_ddi(size);
    s_inited = 1;
    return 0;
}

void subdev_sto_rcd_deinit(void)
{
    std::lock_guard<std::mutex> g(s_init_mu);
    if (!s_inited)
        return;
    rcd_db_close(SUBDEV_TBL_DDI);
    rcd_db_close(SUBDEV_TBL_SCHEMA);
    rcd_db_close(SUBDEV_TBL_SCHEMA_VER);
    s_inited = 0;
    s_size = 0;
}

uint32_t subdev_sto_get_tbl_size(void) { return s_size; }

int subdev_sto_if_write(const subdev_dev_if *rec)
{
    if (!rec) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    char *text = nullptr;
    uint32_t len = 0;
    r = __dev_st_2_json(rec, &text, &len);
    if (r != 0) {
        PR_ERR("__dev_st_2_json  fail %d.", r);
        return r;
    }
    r = rcd_entry_kv_write(SUBDEV_TBL_DDI, rec->id, (const uint8_t *)text, len);
    if (r != 0)
        PR_ERR("rcd_entry_kv_write %s fail %d.", rec->id, r);
    wd_utils_free(text);
    return r;
}

int subdev_sto_if_write_raw(const char *id, const char *json)
{
    return subdev_sto_rcd_write(SUBDEV_TBL_DDI, id, json);
}

int subdev_sto_if_read_all(SUBDEV_STO_READ_CB cb, uintptr_t user)
{
    if (!cb) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    uint32_t num = 0;
    r = rcd_entry_num_get(SUBDEV_TBL_DDI, &num);
    if (r != 0)
        return r;
    PR_DEBUG("num is %u", num);
    if (num == 0)
        return 0;
    subdev_dev_if *rec = (subdev_dev_if *)pal_malloc(sizeof(subdev_dev_if));
    if (!rec) {
        PR_ERR("malloc err");
        return -3;
    }
    std::vector<std::string> keys;
    if (rcd_entry_lseek(SUBDEV_TBL_DDI, 0, 0) == 0) {
        for (uint32_t i = 0; i < num; i++) {
            char *key = nullptr;
            uint8_t *data = nullptr;
            uint32_t len = 0;
            int rr = i == 0 ? rcd_entry_read_with_key(SUBDEV_TBL_DDI, &key, &data, &len)
                            : rcd_entry_read_next_with_key(SUBDEV_TBL_DDI, &key, &data, &len);
            if (rr != 0)
                break;
            if (key && key[0])
                keys.emplace_back(key);
            pal_free(key);
            pal_free(data);
        }
    }
    // A record that cannot be read or parsed is skipped (it stays stored); a callback that
    // answers non-zero ends the walk.
    int idx = 0;
    for (const std::string &k : keys) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        int rr = rcd_entry_kv_read(SUBDEV_TBL_DDI, k.c_str(), &data, &len);
        if (rr != 0) {
            PR_ERR("rcd_entry_kv_read %s fail %d.", k.c_str(), rr);
            continue;
        }
        char *text = as_text(data, len);
        pal_free(data);
        if (!text)
            continue;
        memset(rec, 0, sizeof *rec);
        rr = __dev_json_2_st(text, rec);
        pal_free(text);
        if (rr != 0) {
            PR_ERR("__dev_json_2_st %s fail %d.", k.c_str(), rr);
            continue;
        }
        PR_DEBUG("Index:%d devId:%s", idx++, rec->id);
        rr = cb(rec, user);
        if (rr != 0) {
            PR_ERR("read_all_cb  fail %d.", rr);
            break;
        }
    }
    pal_free(rec);
    return 0;
}

int subdev_sto_if_read_next(uint32_t *cursor, subdev_dev_if *rec)
{
    if (!cursor || !rec) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (*cursor == 0) {
        r = rcd_entry_lseek(SUBDEV_TBL_DDI, 0, 0);
        if (r == 0)
            r = rcd_entry_read(SUBDEV_TBL_DDI, &data, &len);
    } else {
        r = rcd_entry_read_first(SUBDEV_TBL_DDI, &data, &len);
    }
    if (r != 0) {
        PR_DEBUG("rcd_entry_read  fail %d.", r);
        return -6;
    }
    (*cursor)++;
    char *text = as_text(data, len);
    pal_free(data);
    if (!text)
        return -3;
    r = __dev_json_2_st(text, rec);
    pal_free(text);
    return r;
}

int subdev_sto_if_delete(const char *id)
{
    if (!id) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    r = rcd_entry_kv_delete(SUBDEV_TBL_DDI, id);
    if (r != 0)
        PR_ERR("rcd_entry_kv_delete %s fails  %d", id, r);
    else
        PR_DEBUG("ddi delete %s success", id);
    return r;
}

int subdev_sto_if_delete_all(void)
{
    int r = ensure_init();
    if (r != 0)
        return r;
    rcd_db_drop(SUBDEV_TBL_DDI);
    r = open_table(SUBDEV_TBL_DDI, s_size, 1);
    if (r == 0)
        PR_NOTICE("subdev_sto_if_delete_all success");
    return r;
}

uint32_t subdev_sto_if_num(void)
{
    if (ensure_init() != 0)
        return 0;
    uint32_t num = 0;
    if (rcd_entry_num_get(SUBDEV_TBL_DDI, &num) != 0)
        return 0;
    return num;
}

int subdev_sto_sync(void)
{
    int ret = ensure_init();
    for (const char *t : {SUBDEV_TBL_SCHEMA, SUBDEV_TBL_SCHEMA_VER, SUBDEV_TBL_DDI})
        if (ret == 0 && (ret = rcd_db_flush(t)) != 0)
            PR_ERR("sync of %s fails %d", t, ret);
    return ret;
}

int subdev_sto_if_set_with_backup(SUBDEV_STO_SET_CB cb)
{
    if (!cb) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    if (rcd_file_backup_exist(SUBDEV_TBL_DDI) == 0) {
        PR_WARN("Last set sub dev ddi error, set again");
        if (rcd_file_recovery(SUBDEV_TBL_DDI) != 0) {
            PR_ERR("rcd_file_recovery error");
            return -1;
        }
    } else if (rcd_file_backup(SUBDEV_TBL_DDI) != 0) {
        PR_ERR("rcd_file_backup error");
        return -1;
    }
    int ret = cb(0);
    if (ret != 0) {
        // A failed update leaves the records as they were before it.
        PR_ERR("set sub dev ddi err:%d, recover", ret);
        if (rcd_file_recovery(SUBDEV_TBL_DDI) != 0) {
            PR_ERR("rcd_file_recovery error");
            return ret; // the backup stays: the next update recovers first
        }
    }
    rcd_file_backup_remove(SUBDEV_TBL_DDI);
    if (rcd_file_backup_exist(SUBDEV_TBL_DDI) == 0) {
        PR_ERR("rcd_file_backup_remove error");
        return -1;
    }
    return ret;
}

int subdev_sto_rcd_write(const char *table, const char *key, const char *text)
{
    if (!table || !key || !text) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    r = write_text(table, key, text);
    if (r != 0)
        PR_ERR("rcd_entry_kv_write %s fail %d.", key, r);
    return r;
}

int subdev_sto_rcd_read(const char *table, const char *key, char **text)
{
    if (!table || !key || !text) {
        PR_ERR("input is null");
        return -2;
    }
    *text = nullptr;
    int r = ensure_init();
    if (r != 0)
        return r;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    r = rcd_entry_kv_read(table, key, &data, &len);
    if (r != 0)
        return SUBDEV_ERR_STO_ITEM;
    *text = as_text(data, len);
    pal_free(data);
    return *text ? 0 : -3;
}

int subdev_sto_rcd_delete(const char *table, const char *key)
{
    if (!table || !key) {
        PR_ERR("input is null");
        return -2;
    }
    int r = ensure_init();
    if (r != 0)
        return r;
    return rcd_entry_kv_delete(table, key) == 0 ? 0 : SUBDEV_ERR_STO_ITEM;
}

int subdev_sto_schema_write(const char *s_id, const char *text) { return subdev_sto_rcd_write(SUBDEV_TBL_SCHEMA, s_id, text); }
int subdev_sto_schema_read(const char *s_id, char **text) { return subdev_sto_rcd_read(SUBDEV_TBL_SCHEMA, s_id, text); }

int subdev_sto_schema_delete(const char *s_id)
{
    subdev_sto_schema_ver_delete(s_id);
    return subdev_sto_rcd_delete(SUBDEV_TBL_SCHEMA, s_id);
}

int subdev_sto_schema_ver_write(const char *s_id, const char *text) { return subdev_sto_rcd_write(SUBDEV_TBL_SCHEMA_VER, s_id, text); }
int subdev_sto_schema_ver_read(const char *s_id, char **text) { return subdev_sto_rcd_read(SUBDEV_TBL_SCHEMA_VER, s_id, text); }
int subdev_sto_schema_ver_delete(const char *s_id) { return subdev_sto_rcd_delete(SUBDEV_TBL_SCHEMA_VER, s_id); }

int subdev_sto_encrypt_key_write(const char *id, const uint8_t key[16])
{
    if (!id || !key)
        return -2;
    char item[32];
    key_item(id, item);
    char hex[33];
    hex_upper(key, 16, hex);
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "key", hex)) {
        cJSON_Delete(o);
        return -3;
    }
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return -3;
    int r = wd_common_write(item, (const uint8_t *)text, (uint32_t)strlen(text));
    memset(text, 0, strlen(text));
    cJSON_free(text);
    memset(hex, 0, sizeof hex);
    if (r != 0)
        PR_ERR("wd_common_write err:%d", r);
    return r;
}

int subdev_sto_encrypt_key_read(const char *id, uint8_t key[16])
{
    if (!id || !key)
        return -2;
    char item[32];
    key_item(id, item);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = wd_common_read(item, &data, &len);
    if (r != 0)
        return r;
    char *text = as_text(data, len);
    memset(data, 0, len);
    wd_common_free(data);
    if (!text)
        return -3;
    cJSON *root = cJSON_Parse(text);
    memset(text, 0, len);
    pal_free(text);
    if (!root) {
        PR_ERR("json parse fails %s", item);
        return -8;
    }
    const cJSON *k = cJSON_GetObjectItemCaseSensitive(root, "key");
    r = -8;
    if (cJSON_IsString(k) && strlen(k->valuestring) == 32) {
        r = 0;
        for (int i = 0; i < 16; i++) {
            int hi = hex_val(k->valuestring[2 * i]), lo = hex_val(k->valuestring[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                r = -8;
                break;
            }
            key[i] = (uint8_t)(hi << 4 | lo);
        }
        memset(k->valuestring, 0, 32);
    }
    cJSON_Delete(root);
    return r;
}

int subdev_sto_encrypt_key_delete(const char *id)
{
    if (!id)
        return -2;
    char item[32];
    key_item(id, item);
    int r = wd_common_delete(item);
    if (r != 0) {
        PR_ERR("wd_common_delete fails %s %d", item, r);
        return SUBDEV_ERR_STO_ITEM;
    }
    PR_DEBUG("dev:%s delete success", id);
    return 0;
}

int subdev_sto_encrypt_key_delete_all(void)
{
    return wd_common_fuzzy_delete(SUBDEV_KV_KEY_PREFIX);
}

int wd_gw_sigmesh_if_write(const subdev_sigmesh_net_info *info)
{
    if (!info) {
        PR_ERR("para null");
        return -2;
    }
    subdev_sigmesh_net_info c = *info;
    wd_field_desc f[] = {
        {"net_key", WD_FT_STRING, c.net_key, sizeof c.net_key},
        {"app_key", WD_FT_STRING, c.app_key, sizeof c.app_key},
        {"node_id", WD_FT_UINT16, &c.node_id, 2},
    };
    int r = wd_fields_write(SUBDEV_KV_GW_SIGMESH, f, 3);
    memset(&c, 0, sizeof c);
    if (r != 0)
        PR_ERR("gw_si write fail:%d", r);
    return r;
}

int wd_gw_sigmesh_if_read(subdev_sigmesh_net_info *info)
{
    if (!info) {
        PR_ERR("para null");
        return -2;
    }
    wd_field_desc f[] = {
        {"net_key", WD_FT_STRING, info->net_key, sizeof info->net_key},
        {"app_key", WD_FT_STRING, info->app_key, sizeof info->app_key},
        {"node_id", WD_FT_UINT16, &info->node_id, 2},
    };
    int r = wd_fields_read(SUBDEV_KV_GW_SIGMESH, f, 3);
    PR_DEBUG("gw_si read finish:%d", r);
    return r;
}

int subdev_sto_gw_schema_compat(void)
{
    GW_DESC_IF_S di;
    memset(&di, 0, sizeof di);
    if (wd_gw_desc_if_read(&di) != 0 || !di.s_id[0]) {
        PR_DEBUG("schema id not found");
        return 0;
    }
    char *kv = nullptr;
    if (wd_gw_schema_read(di.s_id, &kv) == 0) {
        pal_free(kv);
        PR_DEBUG("schema value is ok");
        return 0;
    }
    char *schema = nullptr;
    if (subdev_sto_schema_read(di.s_id, &schema) != 0) {
        PR_DEBUG("schema value not found in rcd");
        return 0;
    }
    PR_NOTICE("gw schema value write to kv db");
    int r = wd_gw_schema_write(di.s_id, schema);
    pal_free(schema);
    if (r != 0) {
        PR_ERR("wd_gw_schema_write schema err %d", r);
        return 0;
    }
    char *ver = nullptr;
    if (subdev_sto_schema_ver_read(di.s_id, &ver) == 0) {
        r = wd_gw_schema_write_ver(di.s_id, ver);
        if (r != 0)
            PR_ERR("wd_gw_schema_write_ver err %d", r);
        pal_free(ver);
    }
    return 0;
}

int subdev_sto_cad_ver_compat(void)
{
    GW_DESC_IF_S di;
    memset(&di, 0, sizeof di);
    wd_gw_desc_if_read(&di);
    if (!di.cadv[0]) {
        PR_DEBUG("cad_ver not found");
        return 0;
    }
    if (strcasecmp(di.cadv, "1.0.2") > 0)
        return 0;
    return subdev_sto_if_read_all(cad_ver_convert_cb, 0);
}

int gw_subdev_sto_reset(void)
{
    ensure_init();
    rcd_db_drop(SUBDEV_TBL_DDI);
    rcd_db_drop(SUBDEV_TBL_SCHEMA);
    rcd_db_drop(SUBDEV_TBL_SCHEMA_VER);
    {
        std::lock_guard<std::mutex> g(s_init_mu);
        s_inited = 0;
    }
    subdev_sto_rcd_init();
    subdev_sto_encrypt_key_delete_all();
    return 0;
}

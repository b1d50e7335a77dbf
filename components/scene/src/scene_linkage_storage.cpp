// Rule storage: one record database per linkage type, the meta records and the old-layout clean-up.
#include "scene_linkage_storage.h"

#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "scene_linkage_svc.h"
#include "uf_file.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

// Keeps rules as key/value records, one database per linkage type, with two meta records (a count
// and a modify time) beside the rules. The object behind s_sto holds the mutex, the database names
// and a copy of the meta in memory; it exists from init to deinit. Init loads the settings, opens
// the databases and then moves or deletes the old layout, so the rule limit is in force before the
// first old rule is written. Rule writes and removals change the counts in memory;
// scene_linkage_storage_set_meta with flush puts them in the database.
#define STO_META_VAL_LEN 16
#define STO_RULE_MAX_BYTES 16384u
#define STO_DEFAULT_SUBDEV_CNT 200u

struct sto_module {
    // Guards meta and the database calls once init is done. Helpers that expect it to be held do
    // not take it themselves.
    MUTEX_HANDLE mutex;
    // real_cnt is derived from the number of records at init, cnt from the stored meta value, so
    // the two can differ.
    scene_linkage_sto_meta meta[LINKAGE_RULE_NUM];
    // Empty until __sto_module_init reaches that type; its failure path uses this to tell which
    // databases to close.
    char db_name[LINKAGE_RULE_NUM][16];
};

sto_module *s_sto = nullptr;
int s_trans_old = 0;
// Atomic because scene_linkage_storage_rule_max_set changes it without the mutex, even before
// s_sto exists.
std::atomic<uint32_t> s_rule_max{SCENE_LINKAGE_RULE_MAX_DEF};

struct old_layout {
    const char *prefix;
    // The presence of this key marks old data of the type; without it the clean-up skips the type.
    const char *ttl_cnt;
    const char *real_cnt;
    const char *modify_time;
};

// Indexed by linkage type, so the order of the rows must match the type values.
const old_layout s_old[LINKAGE_RULE_NUM] = {
    {"sclnk_", "scn_lnk_ttl_cnt", "scn_lnk_real_cnt", "sl_modify_time"},
    {"lan_lnk_", "lanlnk_ttl_cnt", "lanlnk_real_cnt", "lan_modify_time"},
};

// The meta records share the database with the rules, so a rule stored under one of these keys
// would overwrite them.
bool __is_meta_key(const char *key)
{
    return strcmp(key, SCENE_LINKAGE_STO_META_CNT) == 0 || strcmp(key, SCENE_LINKAGE_STO_META_TIME) == 0;
}

// Needs a non-null id. The length must be 1 to SCENE_LINKAGE_RULE_ID_LEN, both included, and the
// meta keys are refused.
bool __rule_id_ok(const char *rule_id)
{
    size_t n = strlen(rule_id);
    return n >= 1 && n <= SCENE_LINKAGE_RULE_ID_LEN && !__is_meta_key(rule_id);
}

// Common gate of the public calls. It tests one pointer, so calls with two pointer arguments run
// it twice, and calls with none pass s_sto.
int __check(uint8_t type, const void *arg)
{
    if (!s_sto || !arg) {
        PR_ERR("sceme don't init. or param in invalid");
        return -2;
    }
    if (type >= LINKAGE_RULE_NUM) {
        PR_ERR("scene_linkage_storage_get_meta linkage_type:%d LINKAGE_RULE_NUM:%d", type, LINKAGE_RULE_NUM);
        return -2;
    }
    return 0;
}

uint32_t __raw_limit(void)
{
    uint32_t max = scene_linkage_svc_subdev_max_cnt();
    // A count of 0 means no limit is known and the default applies: 200 * 16384 = 3276800 bytes.
    // The product fits 32 bits up to 262143 sub-devices.
    return (max ? max : STO_DEFAULT_SUBDEV_CNT) * STO_RULE_MAX_BYTES;
}

// Takes off the two meta records: 5 records are 3 rules. Below 2 the result is 0, as the unsigned
// subtraction would wrap.
uint32_t __records_to_rules(uint32_t records)
{
    return records < 2 ? 0 : records - 2;
}

int __meta_write_one(const char *db, const char *key, uint32_t value)
{
    char buf[STO_META_VAL_LEN];
    memset(buf, 0, sizeof(buf));
    snprintf(buf, sizeof(buf), "%u", value);
    // The whole zero-padded buffer is written, so the value has a fixed size. The largest number,
    // 4294967295, has 10 digits and leaves room for the NUL.
    return rcd_entry_kv_write(db, key, (const uint8_t *)buf, sizeof(buf));
}

int __sto_meta_info_update2db(uint8_t type)
{
    const char *db = s_sto->db_name[type];
    int r1 = __meta_write_one(db, SCENE_LINKAGE_STO_META_CNT, s_sto->meta[type].cnt);
    int r2 = __meta_write_one(db, SCENE_LINKAGE_STO_META_TIME, s_sto->meta[type].last_time);
    // Both writes are tried even if the first fails. The OR is non-zero if either failed, but
    // after two different errors it is not a code to compare with.
    return r1 | r2;
}

// A meta value: decimal text, NUL-terminated within its bytes.
int __meta_read_one(const char *db, const char *key, uint32_t *value)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int ret = rcd_entry_kv_read(db, key, &data, &len);
    if (ret != 0)
        return ret;
    // One byte more than a stored value, so 16 bytes without a NUL can still be terminated before
    // strtoul.
    char buf[STO_META_VAL_LEN + 1];
    uint32_t n = len < STO_META_VAL_LEN ? len : STO_META_VAL_LEN;
    memcpy(buf, data, n);
    buf[n] = '\0';
    pal_free(data);
    *value = (uint32_t)strtoul(buf, nullptr, 10);
    return 0;
}

// Reads into a local copy and assigns it only when both values were read, so a failure leaves
// s_sto->meta as it was.
int __sto_meta_info_read(uint8_t type, uint32_t records)
{
    const char *db = s_sto->db_name[type];
    scene_linkage_sto_meta m;
    m.real_cnt = __records_to_rules(records);
    int r1 = __meta_read_one(db, SCENE_LINKAGE_STO_META_CNT, &m.cnt);
    int r2 = __meta_read_one(db, SCENE_LINKAGE_STO_META_TIME, &m.last_time);
    if (r1 != 0 || r2 != 0) {
        PR_ERR("get meta From db error %d %d ", r1, r2);
        return -2;
    }
    s_sto->meta[type] = m;
    PR_DEBUG("get meta From db %u %u %d.", m.cnt, m.last_time, m.real_cnt);
    return 0;
}

// Does not take the mutex: at init the module is still being built, and
// scene_linkage_storage_rule_remove_all calls it with the mutex held.
int __sto_meta_info_init(uint8_t type)
{
    const char *db = s_sto->db_name[type];
    int ret = rcd_db_create(db, __raw_limit());
    if (ret != 0) {
        PR_ERR("rcd_db_create fail: %d", ret);
        return ret;
    }
    uint32_t records = 0;
    ret = rcd_entry_num_get(db, &records);
    if (ret != 0) {
        PR_ERR("get rcd_entry_num_get %d ", ret);
        return ret;
    }
    // Both meta records can be present only from 2 records up; with 0 or 1 the read is not tried.
    if (records > 1 && __sto_meta_info_read(type, records) == 0)
        return 0;
    // A new database, or meta that cannot be read: zero meta; rule records stay for the walk.
    memset(&s_sto->meta[type], 0, sizeof(s_sto->meta[type]));
    // Restored after the memset because the rule limit is checked against real_cnt. With 5 records
    // it becomes 3, while cnt and last_time restart at 0.
    s_sto->meta[type].real_cnt = __records_to_rules(records);
    PR_NOTICE("__sto_meta_info_init");
    ret = __sto_meta_info_update2db(type);
    if (ret != 0)
        PR_ERR("__sto_meta_info_update2db fail: %d", ret);
    return ret;
}

int __sto_module_init(void)
{
    if (s_sto) {
        PR_NOTICE("already init");
        return 0;
    }
    s_sto = (sto_module *)pal_malloc(sizeof(sto_module));
    if (!s_sto) {
        PR_ERR("malloc err");
        return -3;
    }
    // The failure path below relies on the zeros: an empty name means not opened, a null mutex
    // means not created.
    memset(s_sto, 0, sizeof(*s_sto));
    int ret = pal_mutex_create_init(&s_sto->mutex);
    // The test of ret skips the loop when the mutex could not be created and ends it at the first
    // database that fails.
    for (uint8_t t = 0; ret == 0 && t < LINKAGE_RULE_NUM; t++) {
        // The name must be set before __sto_meta_info_init, which reads it from s_sto. Type 0
        // becomes "linkage_0".
        snprintf(s_sto->db_name[t], sizeof(s_sto->db_name[t]), "linkage_%d", t);
        ret = __sto_meta_info_init(t);
    }
    if (ret != 0) {
        PR_ERR("mutex inited fail");
        // The name is set before the open, so the type that failed is closed too, not only those
        // before it.
        for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++)
            if (s_sto->db_name[t][0])
                rcd_db_close(s_sto->db_name[t]);
        if (s_sto->mutex)
            pal_mutex_release(s_sto->mutex);
        pal_free(s_sto);
        // Back to null so that __check refuses later calls and another init can start afresh.
        s_sto = nullptr;
    }
    return ret;
}

// A failed lookup counts as absent, so the clean-up leaves the data alone in that case.
bool __kv_exists(const char *key)
{
    int exist = 0;
    return wd_common_exist(key, &exist) == 0 && exist;
}

// The caller holds the mutex and has checked the type and the id.
int __rule_write_locked(uint8_t type, const char *rule_id, const char *text)
{
    const char *db = s_sto->db_name[type];
    int exist = 0;
    rcd_entry_kv_is_exist(db, rule_id, &exist);
    // Only new ids are held to the limit. With a limit of 100 and 100 rules stored, rewriting a
    // stored id still works, and a new id gets SCENE_LINKAGE_STO_FULL.
    if (!exist && s_sto->meta[type].real_cnt >= s_rule_max.load()) {
        PR_DEBUG("ruleID write type:%d id:%s refused, %u rules stored", type, rule_id, s_sto->meta[type].real_cnt);
        return SCENE_LINKAGE_STO_FULL;
    }
    // The NUL is stored with the text, so "abc" takes 4 bytes.
    uint32_t len = (uint32_t)strlen(text) + 1;
    int ret = rcd_entry_kv_write(db, rule_id, (const uint8_t *)text, len);
    // Replacing a rule leaves the counts alone; only a successful write of a new id raises them.
    if (ret == 0 && !exist) {
        s_sto->meta[type].cnt++;
        s_sto->meta[type].real_cnt++;
    }
    PR_DEBUG("ruleID write type:%d id:%s len:%u exist:%d", type, rule_id, len, exist);
    return ret;
}

// Rules of the old layout of one type, written under their ids; items without a usable id are
// skipped. The old modify time becomes last_time.
void __trans_old_type(uint8_t type)
{
    const old_layout *ol = &s_old[type];
    uint32_t index = 1;
    for (;;) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        // The loop has no step of its own and relies on this call to move index on. A non-zero
        // result ends it, whether the items ran out or the read failed.
        int r = wd_common_fuzzy_read(ol->prefix, &index, &data, &len);
        if (r != 0) {
            PR_WARN("ddi fuzzy read fails %d %u", r, index);
            break;
        }
        // One extra byte for the NUL, since cJSON_Parse takes a C string.
        char *text = (char *)pal_malloc(len + 1);
        if (text) {
            memcpy(text, data, len);
            text[len] = '\0';
        }
        wd_common_free(data);
        if (!text)
            break;
        cJSON *root = cJSON_Parse(text);
        const cJSON *id = root ? cJSON_GetObjectItem(root, "id") : nullptr;
        if (!root) {
            PR_ERR("qx_cJSON_Parse error,string:%s", text);
        } else if (!cJSON_IsString(id) || !__rule_id_ok(id->valuestring)) {
            PR_ERR("qx_cJSON_GetObjectItem error,str:%s", text);
            PR_ERR("get rule id err %d", -1);
        } else {
            // Held for one rule at a time. It has to be free again before the get_meta and
            // set_meta calls below, which lock it themselves.
            pal_mutex_lock(s_sto->mutex);
            r = __rule_write_locked(type, id->valuestring, text);
            pal_mutex_unlock(s_sto->mutex);
            if (r != 0)
                PR_ERR("old rule %s write fail %d", id->valuestring, r);
        }
        // id points into root, so root is deleted only after the last use of id->valuestring.
        cJSON_Delete(root);
        pal_free(text);
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    uint32_t last_time = 0;
    if (wd_common_read(ol->modify_time, &data, &len) == 0) {
        char buf[24];
        // Copies at most 23 bytes, which keeps the last one for the NUL.
        uint32_t n = len < sizeof(buf) - 1 ? len : (uint32_t)sizeof(buf) - 1;
        memcpy(buf, data, n);
        buf[n] = '\0';
        last_time = (uint32_t)strtoul(buf, nullptr, 10);
        wd_common_free(data);
    }
    // Read only now, so that the counts already include the rules written above. Just last_time is
    // replaced, by 0 if the old key cannot be read, and the flush stores all of it.
    scene_linkage_sto_meta meta;
    scene_linkage_storage_get_meta(type, &meta);
    meta.last_time = last_time;
    scene_linkage_storage_set_meta(type, &meta, 1);
}

void __old_layout_clean(void)
{
    bool deleted = false;
    if (__kv_exists("scene_unit")) {
        PR_NOTICE("remove old rule.");
        wd_common_delete("scene_linkage_cnt");
        wd_common_delete("sl_modify_time");
        wd_common_fuzzy_delete("scene_content_");
        wd_common_delete("scene_unit");
        deleted = true;
    }
    for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++) {
        const old_layout *ol = &s_old[t];
        if (!__kv_exists(ol->ttl_cnt))
            continue;
        // The transfer must come before the deletes, as it reads the items and the modify time
        // they remove. With s_trans_old at 0 the old rules are deleted without being copied.
        if (s_trans_old) {
            PR_NOTICE("trans old rule simple in old DB");
            __trans_old_type(t);
        }
        PR_NOTICE("remove old rule simple in old DB");
        wd_common_delete(ol->ttl_cnt);
        wd_common_delete(ol->real_cnt);
        wd_common_delete(ol->modify_time);
        wd_common_fuzzy_delete(ol->prefix);
        deleted = true;
    }
    // One rebuild after all the deletes, and none when there was nothing old.
    if (deleted) {
        PR_NOTICE("simplekv_rebuild ");
        wd_common_rebuild();
    }
}

} // namespace

// Takes 1 to SCENE_LINKAGE_RULE_MAX_TOP and leaves the limit unchanged otherwise. Lowering it
// below the number of stored rules removes none of them; only new ids are refused.
int scene_linkage_storage_rule_max_set(uint32_t max)
{
    if (max < 1 || max > SCENE_LINKAGE_RULE_MAX_TOP)
        return -2;
    s_rule_max = max;
    return 0;
}

uint32_t scene_linkage_storage_rule_max_get(void)
{
    return s_rule_max.load();
}

void scene_linkage_storage_load_settings(const char *path)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (!path || !ufexist(path) || uf_kv_read(path, &data, &len) != 0)
        return;
    cJSON *root = cJSON_Parse((const char *)data);
    pal_free(data);
    // A file without rule_max is accepted and leaves the limit as it is. The range is tested
    // before the cast to uint32_t, because a double outside that type must not be converted. The
    // comparison after the cast refuses fractions: 100.5 becomes 100 and no longer matches.
    const cJSON *v = root ? cJSON_GetObjectItemCaseSensitive(root, "rule_max") : nullptr;
    if (!root)
        PR_ERR("%s: not JSON, defaults kept", path);
    else if (v && !(cJSON_IsNumber(v) && v->valuedouble >= 1 && v->valuedouble <= SCENE_LINKAGE_RULE_MAX_TOP &&
                    v->valuedouble == (double)(uint32_t)v->valuedouble &&
                    scene_linkage_storage_rule_max_set((uint32_t)v->valuedouble) == 0))
        PR_ERR("%s: rule_max out of range, default kept", path);
    cJSON_Delete(root);
    PR_NOTICE("rule_max:%u", s_rule_max.load());
}

int scene_linkage_storage_init(void)
{
    PR_NOTICE("scene_linkage_storage_init");
    // Comes first because rules moved from the old layout are already checked against rule_max.
    scene_linkage_storage_load_settings(SCENE_LINKAGE_SETTINGS_FILE);
    int ret = __sto_module_init();
    if (ret != 0) {
        PR_ERR("__sto_module_init fail:%d", ret);
        return ret;
    }
    __old_layout_clean();
    return 0;
}

// Must be called before scene_linkage_storage_init, as the flag is read only by the clean-up that
// runs there.
int scene_linkage_storage_trans_old_rule_set(int flag)
{
    s_trans_old = flag ? 1 : 0;
    return 0;
}

int scene_linkage_storage_get_meta(uint8_t type, scene_linkage_sto_meta *meta)
{
    int ret = __check(type, meta);
    if (ret != 0)
        return ret;
    pal_mutex_lock(s_sto->mutex);
    *meta = s_sto->meta[type];
    pal_mutex_unlock(s_sto->mutex);
    return 0;
}

// Replaces the whole entry, real_cnt included, which the rule limit depends on. To change one
// field, start from scene_linkage_storage_get_meta, as __trans_old_type does. Without flush the
// change stays in memory.
int scene_linkage_storage_set_meta(uint8_t type, const scene_linkage_sto_meta *meta, int flush)
{
    int ret = __check(type, meta);
    if (ret != 0)
        return ret;
    PR_DEBUG("type:%d set meta %u %u %u. flush:%d", type, meta->cnt, meta->real_cnt, meta->last_time, flush);
    pal_mutex_lock(s_sto->mutex);
    s_sto->meta[type] = *meta;
    if (flush && (ret = __sto_meta_info_update2db(type)) != 0)
        PR_ERR("__sto_meta_info_update2db fail: %d", ret);
    pal_mutex_unlock(s_sto->mutex);
    return 0;
}

// On success the caller owns *text and releases it with pal_free; on failure *text is not written.
// An id that cannot name a rule gives -2.
int scene_linkage_storage_rule_read(uint8_t type, const char *rule_id, char **text)
{
    int ret = __check(type, rule_id);
    if (ret == 0)
        ret = __check(type, text);
    if (ret != 0)
        return ret;
    if (!__rule_id_ok(rule_id))
        return -2;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    pal_mutex_lock(s_sto->mutex);
    ret = rcd_entry_kv_read(s_sto->db_name[type], rule_id, &data, &len);
    pal_mutex_unlock(s_sto->mutex);
    if (ret != 0)
        return ret;
    // The stored text carries its NUL; a value without one is terminated here.
    char *out = (char *)pal_malloc(len + 1);
    if (!out) {
        pal_free(data);
        return -3;
    }
    memcpy(out, data, len);
    out[len] = '\0';
    pal_free(data);
    *text = out;
    return 0;
}

// The callback runs with the mutex held, so calling back into this storage from it would ask for
// the same mutex again. The text is freed when the callback returns, so it must copy what it
// keeps. A non-zero result stops the walk, and the walk still returns 0.
int scene_linkage_storage_rule_walk(uint8_t type, scene_linkage_sto_walk_cb cb, void *user)
{
    int ret = __check(type, (const void *)cb);
    if (ret != 0)
        return ret;
    const char *db = s_sto->db_name[type];
    PR_DEBUG("ruleID read All type:%d ", type);
    uint32_t cnt = 0;
    pal_mutex_lock(s_sto->mutex);
    if (rcd_entry_lseek(db, 0, 0) == 0) {
        for (int i = 0;; i++) {
            char *key = nullptr;
            uint8_t *data = nullptr;
            uint32_t len = 0;
            // The first pass reads the record at the position set by the seek; later passes step
            // to the next one.
            int r = i == 0 ? rcd_entry_read_with_key(db, &key, &data, &len)
                           : rcd_entry_read_next_with_key(db, &key, &data, &len);
            if (r != 0)
                break;
            int stop = 0;
            // Meta records are passed over and do not count as rules.
            if (key && !__is_meta_key(key)) {
                char *text = (char *)pal_malloc(len + 1);
                if (text) {
                    memcpy(text, data, len);
                    text[len] = '\0';
                    stop = cb(key, text, user);
                    pal_free(text);
                    cnt++;
                }
            }
            pal_free(key);
            pal_free(data);
            // Tested after the frees, so an early stop releases key and data as well.
            if (stop)
                break;
        }
    }
    pal_mutex_unlock(s_sto->mutex);
    PR_DEBUG("ruleID read All type:%d cnt:%u", type, cnt);
    return 0;
}

// Returns 0 when the rule is there and -2 when it is not. An id that could not have been stored
// counts as not there.
int scene_linkage_storage_rule_exist(uint8_t type, const char *rule_id)
{
    int ret = __check(type, rule_id);
    if (ret != 0)
        return ret;
    int exist = 0;
    pal_mutex_lock(s_sto->mutex);
    if (__rule_id_ok(rule_id))
        rcd_entry_kv_is_exist(s_sto->db_name[type], rule_id, &exist);
    pal_mutex_unlock(s_sto->mutex);
    PR_DEBUG("type:%d ruleID:%s exist:%d", type, rule_id, exist);
    return exist ? 0 : -2;
}

// Counts from the records in the database, not from the meta in memory. On an error *cnt is not
// written.
int scene_linkage_storage_rule_cnt(uint8_t type, uint32_t *cnt)
{
    int ret = __check(type, cnt);
    if (ret != 0)
        return ret;
    uint32_t records = 0;
    pal_mutex_lock(s_sto->mutex);
    ret = rcd_entry_num_get(s_sto->db_name[type], &records);
    pal_mutex_unlock(s_sto->mutex);
    if (ret != 0)
        return ret;
    *cnt = __records_to_rules(records);
    PR_DEBUG("ruleID get Cnt:%u AllCnt:%u type:%d", *cnt, records, type);
    return 0;
}

// Returns SCENE_LINKAGE_STO_FULL for a new id at the limit. The counts it raises reach the
// database with a later flush of the meta.
int scene_linkage_storage_rule_write(uint8_t type, const char *rule_id, const char *text)
{
    int ret = __check(type, rule_id);
    if (ret == 0)
        ret = __check(type, text);
    if (ret != 0)
        return ret;
    if (!__rule_id_ok(rule_id)) {
        PR_ERR("rule id %s refused", rule_id);
        return -2;
    }
    pal_mutex_lock(s_sto->mutex);
    ret = __rule_write_locked(type, rule_id, text);
    pal_mutex_unlock(s_sto->mutex);
    return ret;
}

int scene_linkage_storage_rule_remove(uint8_t type, const char *rule_id)
{
    int ret = __check(type, rule_id);
    if (ret != 0)
        return ret;
    // Such an id was never stored as a rule, so there is nothing to remove. This also keeps the
    // meta records from being deleted by their keys.
    if (!__rule_id_ok(rule_id))
        return 0;
    const char *db = s_sto->db_name[type];
    int exist = 0;
    pal_mutex_lock(s_sto->mutex);
    rcd_entry_kv_is_exist(db, rule_id, &exist);
    if (exist && rcd_entry_kv_delete(db, rule_id) == 0) {
        // cnt can be 0 while rules exist, after init had to reset the meta; without the test it
        // would wrap to 4294967295.
        if (s_sto->meta[type].cnt)
            s_sto->meta[type].cnt--;
        if (s_sto->meta[type].real_cnt)
            s_sto->meta[type].real_cnt--;
    }
    pal_mutex_unlock(s_sto->mutex);
    PR_DEBUG("ruleID remove type:%d id:%s exist:%d", type, rule_id, exist);
    return 0;
}

int scene_linkage_storage_rule_remove_all(uint8_t type)
{
    int ret = __check(type, s_sto);
    if (ret != 0)
        return ret;
    const char *db = s_sto->db_name[type];
    uint32_t records = 0;
    pal_mutex_lock(s_sto->mutex);
    ret = rcd_entry_num_get(db, &records);
    // More than 2 records means at least one rule. A failed count also leads to the drop, while
    // with the meta records alone the database and its modify time stay.
    if (ret != 0 || records > 2) {
        rcd_db_drop(db);
        // Opens the database again and sets the meta anew. It runs under the mutex held here, so
        // no other call meets the database between drop and create.
        ret = __sto_meta_info_init(type);
    } else {
        PR_DEBUG("no record now");
    }
    pal_mutex_unlock(s_sto->mutex);
    PR_NOTICE("ruleID removeAll type:%d ret:%d", type, ret);
    return 0;
}

// Flushes the database only. Counts changed in memory since the last meta flush are not written by
// it, and a failure is returned as -1 whatever the code was.
int scene_linkage_storage_sync(uint8_t type)
{
    int ret = __check(type, s_sto);
    if (ret != 0)
        return ret;
    pal_mutex_lock(s_sto->mutex);
    ret = rcd_db_flush(s_sto->db_name[type]);
    pal_mutex_unlock(s_sto->mutex);
    if (ret != 0) {
        PR_ERR("sync of %s fails %d", s_sto->db_name[type], ret);
        return -1;
    }
    return 0;
}

// Does nothing without a module, so a second call is harmless. Other calls must have ended first,
// since the mutex and the object they use are released here.
void scene_linkage_storage_deinit(void)
{
    if (!s_sto)
        return;
    for (uint8_t t = 0; t < LINKAGE_RULE_NUM; t++)
        rcd_db_close(s_sto->db_name[t]);
    pal_mutex_release(s_sto->mutex);
    pal_free(s_sto);
    s_sto = nullptr;
}

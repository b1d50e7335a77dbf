// The product id table over the record table "PID_TABLE_V2" and the cloud's product id lookup.
#include "dp_eng_pid_table.h"

#include "dp_eng_rcd_key.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"

#include <cjson/cJSON.h>

#include <stdio.h>
#include <string.h>

#define PID_POST_BUF 256
// The cloud's answer is read into a buffer larger than a product id, so that an overlong answer
// is told apart from a short buffer.
#define PID_ANSWER_BUF (DP_ENG_PID_KEY_MAX + 1)

namespace {

uint32_t s_size = 0; // bytes the table was opened with

void entry_set(dp_eng_pid_entry *e, const char *key, const char *pid)
{
    memset(e, 0, sizeof *e);
    snprintf(e->pid_key, sizeof e->pid_key, "%s", key);
    snprintf(e->pid, sizeof e->pid, "%s", pid);
}

// An 82-byte record as an entry with both texts terminated; false for a record of another size.
bool entry_of(const uint8_t *data, uint32_t len, dp_eng_pid_entry *e)
{
    if (!data || len != sizeof *e)
        return false;
    memcpy(e, data, sizeof *e);
    e->pid_key[sizeof e->pid_key - 1] = 0;
    e->pid[sizeof e->pid - 1] = 0;
    return true;
}

// Walks a table's records from the first: fn(entry) per 82-byte record, stopping when it answers
// true (*found then set). The store's code when the walk cannot start, else 0.
template <class Fn> int walk(const char *table, Fn fn, bool *found = nullptr)
{
    if (found)
        *found = false;
    int r = rcd_entry_lseek(table, 0, 0);
    if (r != 0)
        return r;
    for (bool first = true;; first = false) {
        uint8_t *data = nullptr;
        uint32_t len = 0;
        if ((first ? rcd_entry_read(table, &data, &len) : rcd_entry_read_first(table, &data, &len)) != 0)
            break;
        dp_eng_pid_entry e;
        bool ok = entry_of(data, len, &e);
        pal_free(data);
        if (ok && fn(e)) {
            if (found)
                *found = true;
            break;
        }
    }
    return 0;
}

void table_dump()
{
    uint32_t num = 0;
    int r = rcd_entry_num_get(DP_ENG_PID_TABLE_NAME, &num);
    if (r != 0) {
        PR_ERR("DEFAULT_PID_TABLE_NAME get number fail, ret:%d", r);
        return;
    }
    PR_NOTICE(">>%s number:%d", DP_ENG_PID_TABLE_NAME, (int)num);
    PR_NOTICE("===============Start print all pid_key===============");
    walk(DP_ENG_PID_TABLE_NAME, [](const dp_eng_pid_entry &e) {
        char rk[32];
        dp_eng_pid_rcd_key(e.pid_key, rk);
        PR_NOTICE("rcd_key:%s pid_key:%s pid:%s", rk, e.pid_key, e.pid);
        return false;
    });
    PR_NOTICE("===============Stop print all pid_key===============");
}

// Carries the entries of the old keyless table into the keyed one and drops the old table.
void v1_restore(uint32_t size)
{
    int r = rcd_db_create(DP_ENG_PID_TABLE_V1_NAME, size);
    uint32_t num = 0;
    if (r == 0)
        r = rcd_entry_num_get(DP_ENG_PID_TABLE_V1_NAME, &num);
    if (r != 0) {
        PR_ERR("PID_TABLE_V1 get number fail, ret:%d", r);
        rcd_db_close(DP_ENG_PID_TABLE_V1_NAME);
        return;
    }
    PR_NOTICE("%s number:%d", DP_ENG_PID_TABLE_V1_NAME, (int)num);
    if (num > 0)
        walk(DP_ENG_PID_TABLE_V1_NAME, [](const dp_eng_pid_entry &e) {
            PR_NOTICE("restore v1 --> v2  pid_key:%s pid:%s.", e.pid_key, e.pid);
            dp_eng_pid_table_save(e.pid_key, e.pid);
            return false;
        });
    rcd_db_drop(DP_ENG_PID_TABLE_V1_NAME);
}

} // namespace

int dp_eng_pid_rcd_key(const char *pid_key, char out[32])
{
    int r = dp_eng_rcd_key_md5(pid_key, out);
    if (r == 0)
        PR_DEBUG("__change_pidKey_to_rcdKey:pid_key[%s] rcd_key[%s].", pid_key, out);
    return r;
}

int dp_eng_pid_table_init(uint32_t count)
{
    // The store keeps to its byte limit: room for count whole entries.
    s_size = (uint32_t)sizeof(dp_eng_pid_entry) * count;
    int r = rcd_db_create(DP_ENG_PID_TABLE_NAME, s_size);
    if (r == RCD_ERR_ALREADY_OPEN)
        r = 0;
    if (r != 0) {
        PR_ERR("gw pid table init fail.");
        return r;
    }
    int exist = 0;
    if (rcd_db_is_exist(DP_ENG_PID_TABLE_V1_NAME, &exist) != 0)
        PR_DEBUG("check PID_TABLE_V1 exist fail.");
    else if (exist)
        v1_restore(s_size);
    PR_NOTICE("create pid_table success. max_count:%d size:%d.", (int)count, (int)s_size);
    table_dump();
    return 0;
}

int dp_eng_pid_table_save(const char *pid_key, const char *pid)
{
    if (!pid_key || !pid) {
        PR_ERR("Invalid param");
        return -2;
    }
    char rk[32];
    dp_eng_pid_rcd_key(pid_key, rk);
    dp_eng_pid_entry e;
    entry_set(&e, pid_key, pid);
    int r = rcd_entry_kv_write(DP_ENG_PID_TABLE_NAME, rk, (const uint8_t *)&e, sizeof e);
    if (r != 0)
        PR_ERR("Storage to rcd pid_table error!!! key:%s pid:%s rcd_key:%s.", pid_key, pid, rk);
    else
        PR_DEBUG("Storage to rcd pid_table success. key:%s pid:%s rcd_key:%s.", pid_key, pid, rk);
    return r;
}

int dp_eng_pid_table_add(const char *pid_key, const char *pid)
{
    int r = dp_eng_pid_table_save(pid_key, pid);
    if (r != 0)
        PR_ERR("Storage pid to rcd fail, %s \t %s, ret:%d.", pid_key ? pid_key : "", pid ? pid : "", r);
    else
        PR_NOTICE("Storage pid to rcd success, %s \t %s.", pid_key, pid);
    return r;
}

int dp_eng_pid_cloud_get(const char *pid_key, char *out, uint32_t size)
{
    if (!pid_key || !out || size == 0 || !get_gw_cntl()) {
        PR_ERR("Invalid param");
        return -2;
    }
    char *post = (char *)pal_malloc(PID_POST_BUF);
    cJSON *body = cJSON_CreateObject();
    if (!post || !body || !cJSON_AddStringToObject(body, "key", pid_key)) {
        PR_ERR("Malloc Get pid post param fail.");
        pal_free(post);
        cJSON_Delete(body);
        return -3;
    }
    char *text = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    size_t n = text ? strlen(text) : 0;
    if (!text || n >= PID_POST_BUF) {
        PR_ERR("Get pid post data size is to short[%d/%d] !!!", (int)n, PID_POST_BUF);
        cJSON_free(text);
        pal_free(post);
        return -1;
    }
    memcpy(post, text, n + 1);
    cJSON_free(text);
    PR_NOTICE("Will get pid from cloud, post_data:%s", post);
    cJSON *result = nullptr;
    int r = iot_httpc_gw_common_post(DP_ENG_PID_API, DP_ENG_PID_API_VER, post, nullptr, &result);
    pal_free(post);
    if (r != 0) {
        PR_ERR("Http get pid fail, ret:%d.", r);
        cJSON_Delete(result);
        return r;
    }
    PR_DEBUG("Start to analysis json data.");
    const cJSON *pid = cJSON_GetObjectItemCaseSensitive(result, "productId");
    r = 0;
    if (!cJSON_IsString(pid) || !pid->valuestring) {
        PR_ERR("Get productId from http json failed.");
        r = -1;
    } else if (strlen(pid->valuestring) >= size) {
        PR_ERR("Get pid success but out_buf_size is too short.");
        r = -1;
    } else {
        snprintf(out, size, "%s", pid->valuestring);
        PR_NOTICE("Http get pid success, %s --> %s.", pid_key, out);
    }
    if (r != 0)
        PR_ERR("Prepare pid fail !!!");
    cJSON_Delete(result);
    return r;
}

int dp_eng_pid_get_by_key(const char *pid_key, char *out, uint32_t size)
{
    if (!pid_key || !out || size == 0) {
        PR_ERR("Invalid param");
        return -2;
    }
    PR_NOTICE("Will get pid by key:%s.", pid_key);
    dp_eng_pid_entry hit;
    bool found = false;
    walk(
        DP_ENG_PID_TABLE_NAME,
        [&](const dp_eng_pid_entry &e) {
            PR_DEBUG("pid_key:%s pid:%s", e.pid_key, e.pid);
            if (strcmp(e.pid_key, pid_key) != 0)
                return false;
            hit = e;
            return true;
        },
        &found);
    if (found) {
        snprintf(out, size, "%s", hit.pid);
        return 0;
    }
    char answer[PID_ANSWER_BUF] = {0};
    if (dp_eng_pid_cloud_get(pid_key, answer, sizeof answer) != 0) {
        PR_ERR("Http get pid fail.");
        return -1;
    }
    if (strlen(answer) > DP_ENG_PID_MAX) {
        PR_ERR("Never spc");
        return -1;
    }
    snprintf(out, size, "%s", answer);
    dp_eng_pid_table_add(pid_key, answer); // the answer stands whether or not it was kept
    return 0;
}

int dp_eng_pid_get_by_manu_model(const char *manu, const char *model, char *out, uint32_t size)
{
    if (!manu || !model || !out || size == 0) {
        PR_ERR("Invalid param");
        return -2;
    }
    char key[DP_ENG_PID_KEY_MAX + 1];
    int n = snprintf(key, sizeof key, "%s_%s", manu, model);
    if (n < 0 || n >= DP_ENG_PID_KEY_MAX) {
        PR_ERR("Get pid but key buffer is too short, ret:%d.", n);
        return -1;
    }
    return dp_eng_pid_get_by_key(key, out, size);
}

int dp_eng_pid_table_remove(const char *pid_key)
{
    if (!pid_key) {
        PR_ERR("Invalid param.");
        return -2;
    }
    char rk[32];
    dp_eng_pid_rcd_key(pid_key, rk);
    int exist = 0;
    int r = rcd_entry_kv_is_exist(DP_ENG_PID_TABLE_NAME, rk, &exist);
    if (r == -6) { // the store answers an absent key as not found
        exist = 0;
        r = 0;
    }
    if (r != 0) {
        PR_ERR("check rcd key is exist fail. key:%s", rk);
        return r;
    }
    if (!exist) {
        PR_DEBUG("remove pid from pid_table fail, key not exist.key:%s.", pid_key);
        return 0;
    }
    uint8_t *data = nullptr;
    uint32_t len = 0;
    r = rcd_entry_kv_read(DP_ENG_PID_TABLE_NAME, rk, &data, &len);
    if (r != 0) {
        PR_ERR("read from pid_table db fail. key:%s.", rk);
        return r;
    }
    dp_eng_pid_entry e;
    bool ok = entry_of(data, len, &e);
    pal_free(data);
    if (!ok || strcmp(e.pid_key, pid_key) != 0) {
        PR_ERR("Failed to locate according to rcd_key:%s. because pid_key sto:%s != find:%s.", rk,
               ok ? e.pid_key : "", pid_key);
        return 0;
    }
    return rcd_entry_kv_delete(DP_ENG_PID_TABLE_NAME, rk) == 0 ? 0 : -1;
}

int dp_eng_pid_table_clear(void)
{
    rcd_db_drop(DP_ENG_PID_TABLE_NAME);
    return rcd_db_create(DP_ENG_PID_TABLE_NAME, s_size);
}

int dp_eng_pid_table_delete_current(void) { return rcd_entry_delete(DP_ENG_PID_TABLE_NAME); }

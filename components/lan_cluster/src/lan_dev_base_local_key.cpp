// The cluster's local keys and protocol versions, under one mutex. The keys live in a JSON object
// (node id -> key text) written as a whole to the encrypted database, batched by a 60 s one-shot
// timer on the pool thread "lan_clu_wt_lk" that every change restarts. No key reaches a log line.
#include "lan_dev_base_local_key.h"

#include "gw_ez_map.h"
#include "gw_kv_db.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "thread_pool.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <string.h>

namespace {

#define LEGACY_ITEM "cls_local_key"

struct lk_state {
    MUTEX_HANDLE mu;
    cJSON *table;
    GW_EZ_MAP_ID pv;
    GW_THREAD_POOL_HDL_S *thr;
    GW_TM_MSG_S *tm;
    int inited;
};
lk_state s_lk;
std::atomic<LAN_CLUSTER_LK_HOOK> s_hook{nullptr};

void save_step(GW_TM_MSG_S *)
{
    pal_mutex_lock(s_lk.mu);
    char *text = s_lk.table ? cJSON_PrintUnformatted(s_lk.table) : nullptr;
    if (!text) {
        PR_ERR("qx_cJSON_PrintUnformatted error");
    } else {
        int r = gw_cm_kv_s_write(LAN_CLUSTER_LK_ITEM, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
        if (r != 0)
            PR_ERR("write gw_kv_db_sec_write err. key:%s ret:%d", LAN_CLUSTER_LK_ITEM, r);
        memset(text, 0, strlen(text));
        cJSON_free(text);
    }
    pal_mutex_unlock(s_lk.mu);
}

int load(cJSON **root)
{
    uint8_t *data = nullptr;
    uint32_t len = 0;
    int r = gw_cm_kv_s_read(LAN_CLUSTER_LK_ITEM, &data, &len);
    if (r != 0) {
        if (r != -6)
            PR_ERR("read local key err:%d", r);
        return r;
    }
    cJSON *t = data ? cJSON_ParseWithLength((const char *)data, len) : nullptr;
    if (data)
        memset(data, 0, len);
    pal_free(data);
    if (!cJSON_IsObject(t)) {
        cJSON_Delete(t);
        return -8;
    }
    *root = t;
    return 0;
}

// The node's key member (a string), or null; under the mutex.
const cJSON *key_member(const char *id)
{
    const cJSON *m = s_lk.table ? cJSON_GetObjectItemCaseSensitive(s_lk.table, id) : nullptr;
    return cJSON_IsString(m) && m->valuestring ? m : nullptr;
}

} // namespace

int lan_cluster_id_valid(const char *id)
{
    size_t n = id ? strlen(id) : 0;
    if (n == 0 || n > LAN_CLUSTER_LK_ID_LEN)
        return 0;
    for (const char *p = id; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || *p == '_' ||
              *p == '-'))
            return 0;
    return 1;
}

int lan_cluster_local_key_init(void)
{
    if (s_lk.inited)
        return 0;
    wd_common_delete(LEGACY_ITEM);
    int r = s_lk.mu ? 0 : pal_mutex_create_init(&s_lk.mu);
    if (r != 0) {
        PR_ERR("kora_hal_mutex_create_init error:%d", r);
        return r;
    }
    static const GW_THREAD_POOL_REQ_S req = {"lan_clu_wt_lk"};
    if (!s_lk.thr && gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &s_lk.thr) != 0) {
        PR_ERR("[%s] wrong, error !!!", "op_ret == OPRT_OK");
        return -1;
    }
    if (!s_lk.tm && gw_thread_pool_cr_tm_msg_hand(s_lk.thr, save_step, nullptr, &s_lk.tm) != 0) {
        PR_ERR("[%s] wrong, error !!!", "op_ret == OPRT_OK");
        return -1;
    }
    cJSON *root = nullptr;
    r = load(&root);
    if (r != 0 && r != -6) {
        PR_ERR(" load error:%d", r);
        return r;
    }
    if (!root && !(root = cJSON_CreateObject()))
        return -3;
    GW_EZ_MAP_ID pv = nullptr;
    GW_EZ_MAP_PARAM_S p = {pal_free, 0};
    if (gw_ez_map_create(&p, &pv) != 0) {
        cJSON_Delete(root);
        return -3;
    }
    pal_mutex_lock(s_lk.mu);
    s_lk.table = root;
    s_lk.pv = pv;
    s_lk.inited = 1;
    pal_mutex_unlock(s_lk.mu);
    return 0;
}

int lan_cluster_save_local_key(const lan_cluster_lk_node *nodes, uint32_t cnt)
{
    if (!nodes || cnt == 0)
        return -2;
    if (!s_lk.mu)
        return 0;
    int changed = 0;
    pal_mutex_lock(s_lk.mu);
    if (!s_lk.table) {
        pal_mutex_unlock(s_lk.mu);
        PR_ERR("cjson_root is null");
        return 0;
    }
    int num = cJSON_GetArraySize(s_lk.table);
    if (num > LAN_CLUSTER_LK_MAX) {
        PR_INFO("lan cluster node cache num %d", num);
        cJSON *fresh = cJSON_CreateObject();
        if (fresh) {
            cJSON_Delete(s_lk.table);
            s_lk.table = fresh;
        }
    }
    for (uint32_t i = 0; i < cnt; i++) {
        char id[LAN_CLUSTER_LK_ID_LEN + 1], key[LAN_CLUSTER_LK_KEY_LEN + 1];
        snprintf(id, sizeof id, "%s", nodes[i].id);
        snprintf(key, sizeof key, "%s", nodes[i].local_key);
        if (!id[0])
            continue;
        const cJSON *m = key_member(id);
        if (!m || strcmp(m->valuestring, key) != 0)
            changed = 1;
        cJSON_DeleteItemFromObjectCaseSensitive(s_lk.table, id);
        cJSON_AddStringToObject(s_lk.table, id, key);
        memset(key, 0, sizeof key);
    }
    pal_mutex_unlock(s_lk.mu);
    if (changed && gw_thread_pool_start_tm_msg(s_lk.thr, s_lk.tm, LAN_CLUSTER_LK_SAVE_MS, 0) != 0)
        PR_ERR("\n\n assert fail: \n[ %s ] !!!\n\n", "op_ret == OPRT_OK");
    return 0;
}

int lan_cluster_get_all_local_key(uint32_t *cnt, lan_cluster_lk_node **nodes)
{
    if (!cnt || !nodes)
        return -2;
    cJSON *dup = nullptr;
    if (s_lk.mu) {
        pal_mutex_lock(s_lk.mu);
        dup = s_lk.table ? cJSON_Duplicate(s_lk.table, 1) : nullptr;
        pal_mutex_unlock(s_lk.mu);
    }
    int n = dup ? cJSON_GetArraySize(dup) : 0;
    lan_cluster_lk_node *v = n > 0 ? (lan_cluster_lk_node *)pal_malloc(sizeof(lan_cluster_lk_node) * (size_t)n) : nullptr;
    if (!v) {
        if (n == 0)
            PR_DEBUG("no local key");
        cJSON_Delete(dup);
        return -2;
    }
    memset(v, 0, sizeof(lan_cluster_lk_node) * (size_t)n);
    int i = 0;
    const cJSON *m = nullptr;
    cJSON_ArrayForEach(m, dup)
    {
        if (cJSON_IsString(m) && m->string && m->valuestring) {
            snprintf(v[i].id, sizeof v[i].id, "%s", m->string);
            snprintf(v[i].local_key, sizeof v[i].local_key, "%s", m->valuestring);
            v[i].ok = 1;
        }
        i++;
    }
    cJSON_Delete(dup);
    *cnt = (uint32_t)n;
    *nodes = v;
    return 0;
}

int lan_cluster_get_node_local_key(const char *id, char *key)
{
    if (!id || !key)
        return -2;
    if (!s_lk.mu)
        return -6;
    pal_mutex_lock(s_lk.mu);
    const cJSON *m = key_member(id);
    int r = -6;
    if (m) {
        strncpy(key, m->valuestring, LAN_CLUSTER_LK_KEY_LEN);
        key[LAN_CLUSTER_LK_KEY_LEN] = 0;
        r = 0;
    }
    pal_mutex_unlock(s_lk.mu);
    return r;
}

int lan_cluster_get_local_key(const char *id, char *buf, uint32_t size)
{
    if (!id || !buf || size == 0)
        return -2;
    int r = -8;
    if (s_lk.mu) {
        pal_mutex_lock(s_lk.mu);
        const cJSON *m = key_member(id);
        if (m) {
            snprintf(buf, size, "%s", m->valuestring);
            r = 0;
        }
        pal_mutex_unlock(s_lk.mu);
    }
    if (r != 0)
        PR_ERR("cjson format error");
    return r;
}

int lan_cluster_set_node_pv(const char *id, const char *pv)
{
    if (!id || !pv) {
        PR_ERR("%s null", !id ? "id" : "pv");
        return -2;
    }
    char *v = (char *)pal_malloc(LAN_CLUSTER_PV_LEN + 1);
    if (!v) {
        PR_ERR("Malloc err.");
        return -3;
    }
    snprintf(v, LAN_CLUSTER_PV_LEN + 1, "%s", pv);
    int r = -3;
    if (s_lk.mu) {
        pal_mutex_lock(s_lk.mu);
        r = s_lk.pv ? gw_ez_map_put(s_lk.pv, id, v) : -3;
        pal_mutex_unlock(s_lk.mu);
    }
    if (r != 0) {
        pal_free(v);
        return -3;
    }
    return 0;
}

int lan_cluster_get_node_pv(const char *id, char *pv)
{
    if (!id || !pv)
        return -2;
    int r = -6;
    if (s_lk.mu) {
        pal_mutex_lock(s_lk.mu);
        void *v = nullptr;
        if (s_lk.pv && gw_ez_map_get(s_lk.pv, id, &v) == 0 && v) {
            snprintf(pv, LAN_CLUSTER_PV_LEN + 1, "%s", (const char *)v);
            r = 0;
        }
        pal_mutex_unlock(s_lk.mu);
    }
    return r;
}

void lan_cluster_local_key_hook_set(LAN_CLUSTER_LK_HOOK hook) { s_hook = hook; }

int __load_node_local_key_cb(void *collector, const char *id)
{
    lan_cluster_lk_collector *c = (lan_cluster_lk_collector *)collector;
    if (!c || !id)
        return 0;
    char key[LAN_CLUSTER_LK_KEY_LEN + 1] = {0};
    lan_cluster_get_node_local_key(id, key);
    LAN_CLUSTER_LK_HOOK hook = s_hook.load();
    if (hook)
        hook(id, key);
    key[LAN_CLUSTER_LK_KEY_LEN] = 0;
    if (key[0] && c->cnt < c->cap) {
        lan_cluster_lk_node *n = &c->nodes[c->cnt++];
        snprintf(n->id, sizeof n->id, "%s", id);
        memcpy(n->local_key, key, sizeof n->local_key);
        n->ok = 1;
    }
    memset(key, 0, sizeof key);
    return 0;
}

void lan_cluster_local_key_deinit(void)
{
    if (!s_lk.mu)
        return;
    if (s_lk.tm)
        gw_thread_pool_stop_tm_msg(s_lk.thr, s_lk.tm);
    pal_mutex_lock(s_lk.mu);
    cJSON_Delete(s_lk.table);
    s_lk.table = nullptr;
    if (s_lk.pv)
        gw_ez_map_destroy(s_lk.pv);
    s_lk.pv = nullptr;
    s_lk.inited = 0;
    pal_mutex_unlock(s_lk.mu);
}

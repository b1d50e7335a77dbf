// Cloud calls of the Bluetooth gateway and its beacon identity. Background calls run as jobs of
// the reliable report queue: a job is tried again while it returns non-zero.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "gw_reli_http_report.h"
#include "kora_gw_base_event.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_bt_http.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_utilities.h"

#define API_LOCAL_ID "kora.device.ble.mesh.local.id.alloc"
#define API_GROUPS "kora.device.sub.local.group.relation.get"
#define API_IR_SAVE "kora.device.sig.ir.local.id.relation.save"
#define API_KEY "kora.device.beacon.mesh.create"
#define API_NODE "kora.device.beacon.mesh.source.id.alloc"
#define API_PREACTIVE "kora.device.blu.preactive"
#define API_MASTER "kora.device.mesh.master.update"
#define API_VER "1.0"

#define KV_KEY "gw_beaconV2key"
#define KV_NODE "gw_beaconNode"
#define KV_KEY_OLD "gw_beaconkey"
#define KEY_HEX_LEN 32
#define KEY_TEXT_LEN (KEY_HEX_LEN + 2) // with its quotes

#define LOCAL_ID_TRIES 3
#define BEACON_TRIES 5

static std::mutex s_key_mu; // the key bytes; the flags are read without it
static uint8_t s_key[16];
static std::atomic<int> s_key_loaded;
static std::atomic<uint16_t> s_node;
static std::atomic<int> s_node_loaded;

// ---- Mesh local ids and relations ----

typedef struct {
    GW_MESH_LOCAL_ID_CB result;
    void *user;
    void (*release)(void *user);
} local_id_job;

// A local id from an answer's text ("%hx"): 0, or -9 for a missing or unreadable result.
static int local_id_of(const cJSON *res, uint16_t *out)
{
    unsigned short v = 0;
    if (!cJSON_IsString(res) || !res->valuestring || sscanf(res->valuestring, "%hx", &v) != 1)
        return -9;
    *out = v;
    return 0;
}

static int local_id_try(void *data, uint32_t)
{
    local_id_job *j = (local_id_job *)data;
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_LOCAL_ID, API_VER, nullptr, &res);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        rt = 1;
    } else {
        uint16_t id = 0;
        rt = local_id_of(res, &id);
        if (rt == 0 && j->result)
            j->result(id, j->user);
    }
    cJSON_Delete(res);
    if (rt != 0)
        PR_WARN("mesh local id alloc failed!rt:%d", rt);
    return rt;
}

static void local_id_release(void *data)
{
    local_id_job *j = (local_id_job *)data;
    if (j->release)
        j->release(j->user);
    pal_free(j);
}

int gw_mesh_local_id_alloc_async(GW_MESH_LOCAL_ID_CB result, void *user, void (*release)(void *user))
{
    local_id_job *j = (local_id_job *)pal_malloc(sizeof(*j));
    if (!j) {
        if (release)
            release(user);
        return -3;
    }
    j->result = result;
    j->user = user;
    j->release = release;
    int rt = gw_reli_http_report_data(local_id_try, local_id_release, j, LOCAL_ID_TRIES);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        local_id_release(j);
    }
    return rt;
}

int gw_mesh_local_id_alloc(uint16_t *local_id)
{
    if (!local_id)
        return -2;
    for (int i = 0; i < LOCAL_ID_TRIES; i++) {
        cJSON *res = nullptr;
        int rt = gw_cloud_gw_post(API_LOCAL_ID, API_VER, nullptr, &res);
        uint16_t id = 0;
        if (rt == 0 && local_id_of(res, &id) == 0) {
            PR_DEBUG("get mesh local id=%s", res->valuestring);
            cJSON_Delete(res);
            *local_id = id;
            return 0;
        }
        cJSON_Delete(res);
    }
    return -1;
}

int gw_local_group_relation_get(const char *node_id, uint16_t *list)
{
    if (!node_id || !list)
        return -2;
    char *body = (char *)pal_malloc(128);
    if (!body) {
        PR_ERR("Malloc Fail ,post_data");
        return -3;
    }
    cJSON *nid = cJSON_CreateString(node_id); // the id quoted and escaped as JSON
    char *q = nid ? cJSON_PrintUnformatted(nid) : nullptr;
    cJSON_Delete(nid);
    int n = q ? snprintf(body, 128, "{\"nodeId\":%s}", q) : -1;
    cJSON_free(q);
    if (n < 0 || n >= 128) {
        pal_free(body);
        return -2;
    }
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_GROUPS, API_VER, body, &res);
    pal_free(body);
    if (rt != 0 || !res) {
        PR_ERR("httpc_common_post TI_GET_LOCAL_DEV_GROUP failed! op_ret:%d", rt);
        cJSON_Delete(res);
        return rt != 0 ? rt : -1;
    }
    const cJSON *ids = cJSON_GetObjectItemCaseSensitive(res, "localIds");
    rt = 0;
    if (!ids) {
        PR_ERR("can not find localIds.");
        rt = -1;
    } else if (!cJSON_IsArray(ids)) {
        PR_ERR("type IS NOT array.");
        rt = -1;
    } else {
        int num = cJSON_GetArraySize(ids);
        PR_DEBUG("grp_list_num:%d.", num);
        if (num > BT_GROUP_LIST_MAX) {
            PR_ERR("grp sync list over limit max");
            rt = -1;
        } else {
            for (int i = 0; i < num; i++) {
                const cJSON *e = cJSON_GetArrayItem(ids, i);
                unsigned short v = 0;
                if (!cJSON_IsString(e) || !e->valuestring || sscanf(e->valuestring, "%hx", &v) != 1) {
                    PR_ERR("get item failed.");
                    break;
                }
                if (list[0] >= BT_GROUP_LIST_MAX)
                    break;
                list[++list[0]] = v;
            }
        }
    }
    cJSON_Delete(res);
    return rt;
}

int gw_ir_local_id_relation_save(const char *local_id, const char *node_id)
{
    if (!local_id || !node_id)
        return -2;
    cJSON *o = cJSON_CreateObject();
    if (!o || !cJSON_AddStringToObject(o, "nodeId", node_id) || !cJSON_AddStringToObject(o, "localId", local_id)) {
        cJSON_Delete(o);
        return -7;
    }
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return -7;
    int rt = gw_cloud_gw_post(API_IR_SAVE, API_VER, text, nullptr);
    cJSON_free(text);
    return rt;
}

int gw_blu_preactive(const char *json, cJSON **result) { return gw_cloud_gw_post(API_PREACTIVE, API_VER, json, result); }

int gw_mesh_master_update(const char *json, cJSON **result)
{
    return gw_cloud_gw_post(API_MASTER, API_VER, json, result);
}

// ---- Beacon identity ----

// The key of a stored or answered text: a quote, 32 hex digits, a quote.
static int key_from_text(const char *text, size_t len)
{
    if (len != KEY_TEXT_LEN || text[0] != '"' || text[KEY_TEXT_LEN - 1] != '"')
        return -1;
    for (int i = 1; i <= KEY_HEX_LEN; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || ((text[i] | 0x20) >= 'a' && (text[i] | 0x20) <= 'f')))
            return -1;
    std::lock_guard<std::mutex> g(s_key_mu);
    uni_hexstr2bytes(s_key, text + 1, KEY_HEX_LEN);
    s_key_loaded = 1;
    return 0;
}

static int key_fetch(void *, uint32_t)
{
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_KEY, API_VER, nullptr, &res);
    if (rt != 0) {
        PR_ERR("%s err:%d", API_KEY, rt);
        cJSON_Delete(res);
        return rt;
    }
    if (!res) {
        PR_ERR("httpc_common_post %s result is NULL!", API_KEY);
        return -1;
    }
    const cJSON *k = cJSON_GetObjectItemCaseSensitive(res, "appKey");
    if (!cJSON_IsString(k)) {
        cJSON_Delete(res);
        return -9;
    }
    char *text = cJSON_PrintUnformatted(k);
    cJSON_Delete(res);
    if (!text)
        return -3;
    size_t len = strlen(text);
    if (len != KEY_TEXT_LEN) {
        PR_ERR("gw beaconkey length err:, should be %d", KEY_HEX_LEN);
        memset(text, 0, len);
        cJSON_free(text);
        return 0; // a wrong key is not asked for again
    }
    // The cloud has answered: a key that cannot be stored still serves this run (it is asked for
    // again at the next start), for asking the cloud again would not mend the flash.
    rt = wd_common_write(KV_KEY, (const uint8_t *)text, (uint32_t)len + 1);
    if (key_from_text(text, len) != 0) {
        PR_ERR("gw beaconkey length err:, should be %d", KEY_HEX_LEN);
        if (rt == 0)
            wd_common_delete(KV_KEY);
    } else if (rt != 0) {
        PR_ERR("write %s to flash fail, rt:%d", KV_KEY, rt);
    } else {
        PR_DEBUG("write %s to flash success", KV_KEY);
    }
    memset(text, 0, len);
    cJSON_free(text);
    return 0;
}

static int node_fetch(void *, uint32_t)
{
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_NODE, API_VER, nullptr, &res);
    if (rt != 0) {
        PR_ERR("kora_get_ble_beacon_key err:%d", rt);
        cJSON_Delete(res);
        return rt;
    }
    if (!res) {
        PR_ERR("httpc_common_post %s result is NULL!", API_NODE);
        return -1;
    }
    double v = cJSON_IsNumber(res) ? res->valuedouble : -1;
    cJSON_Delete(res);
    if (v < 0 || v > 0xFFFF || v != (double)(uint16_t)v) {
        PR_ERR("httpc_common_post %s result cjson err!", API_NODE);
        return -8;
    }
    uint16_t node = (uint16_t)v;
    PR_DEBUG("get beacon source id=0x%04x", node);
    uint8_t b[2] = {(uint8_t)node, (uint8_t)(node >> 8)};
    rt = wd_common_write(KV_NODE, b, 2);
    s_node = node;
    s_node_loaded = 1;
    if (rt != 0) // kept for this run, as the key is
        PR_ERR("write %s to flash fail, rt:%d", KV_NODE, rt);
    else
        PR_DEBUG("write %s to flash success, nodeid:%04x", KV_NODE, node);
    return 0;
}

// A fetch job of the identity on the reliable report queue.
static int fetch_queue(int (*job)(void *, uint32_t))
{
    int rt = gw_reli_http_report_data(job, nullptr, nullptr, BEACON_TRIES);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    return rt;
}

int gw_get_beacon_key_async(void)
{
    PR_DEBUG("gw_get_beacon_key_async start");
    return fetch_queue(key_fetch);
}

int __gw_get_beacon_nodeid_async(void)
{
    PR_DEBUG("__gw_get_beacon_nodeid_async start");
    return fetch_queue(node_fetch);
}

int kora_gw_bt_beacon_key_copy(uint8_t *buf, uint32_t len)
{
    if (!buf || len < 16)
        return -2;
    std::lock_guard<std::mutex> g(s_key_mu);
    if (!s_key_loaded)
        return -6;
    memcpy(buf, s_key, 16);
    return 0;
}

int gw_beacon_nodeid_get(uint16_t *node_id)
{
    if (!node_id)
        return -2;
    if (!s_node_loaded)
        return -6;
    *node_id = s_node;
    return 0;
}

void gw_beacon_key_clear(void)
{
    PR_DEBUG("clear gw_beaconkey.");
    wd_common_delete(KV_KEY_OLD);
    wd_common_delete(KV_KEY);
    std::lock_guard<std::mutex> g(s_key_mu);
    memset(s_key, 0, sizeof(s_key));
    s_key_loaded = 0;
}

void gw_beacon_nodeid_clear(void)
{
    PR_DEBUG("clear gw beacon nodeid.");
    wd_common_delete(KV_NODE);
    s_node_loaded = 0;
    s_node = 0;
}

int gw_beacon_stat_active_cb(void *data)
{
    if (!data)
        return -2;
    uint8_t st = *(const uint8_t *)data;
    if (st == 1)
        return gw_get_beacon_key_async();
    if (st == 0) {
        gw_beacon_key_clear();
        gw_beacon_nodeid_clear();
    }
    return 0;
}

int gw_beacon_stat_net_cb(void *data)
{
    if (!data || *(const int *)data != 1)
        return 0;
    if (!s_key_loaded)
        gw_get_beacon_key_async();
    if (!s_node_loaded) {
        PR_DEBUG("get beacon nodeid");
        __gw_get_beacon_nodeid_async();
    }
    return 0;
}

int __gw_init_beacon_info(void)
{
    PR_DEBUG("start __gw_init_beacon_info");
    int rt = gw_event_subscribe("stat.active", "beacon_info", gw_beacon_stat_active_cb, 0);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    rt = gw_event_subscribe("stat.net", "beacon_info", gw_beacon_stat_net_cb, 0);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    uint8_t *data = nullptr;
    uint32_t len = 0;
    rt = wd_common_read(KV_KEY, &data, &len);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
    } else if (key_from_text((const char *)data, strnlen((const char *)data, len)) != 0) {
        PR_ERR("read gw beaconkey length err, should be %d", KEY_HEX_LEN);
    } else {
        PR_DEBUG("read %s from flash success", KV_KEY);
        uint8_t *nd = nullptr;
        uint32_t nl = 0;
        rt = wd_common_read(KV_NODE, &nd, &nl);
        if (rt != 0) {
            PR_ERR("ret:%d", rt);
        } else if (nl != 2) {
            PR_ERR("read nodeid length err, should be 2");
        } else {
            s_node = (uint16_t)(nd[0] | nd[1] << 8);
            s_node_loaded = 1;
            PR_DEBUG("read %s from flash success, beacon gw nodeid:%04x", KV_NODE, s_node.load());
        }
        pal_free(nd);
    }
    if (data)
        memset(data, 0, len);
    pal_free(data);
    // The Bluetooth gateway starts once the gateway is online: the "stat.net" event of that has
    // gone by, so what is not stored is asked for now.
    if (get_gw_nw_status() >= 2) {
        int up = 1;
        gw_beacon_stat_net_cb(&up);
    }
    return rt;
}

void gw_beacon_info_reset(void)
{
    std::lock_guard<std::mutex> g(s_key_mu);
    memset(s_key, 0, sizeof(s_key));
    s_key_loaded = 0;
    s_node_loaded = 0;
    s_node = 0;
}

void kora_gw_ble_beacon_key_set(const uint8_t key[16])
{
    std::lock_guard<std::mutex> g(s_key_mu);
    if (key)
        memcpy(s_key, key, 16);
    else
        memset(s_key, 0, sizeof(s_key));
    s_key_loaded = key ? 1 : 0;
}

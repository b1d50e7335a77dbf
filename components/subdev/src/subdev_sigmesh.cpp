// Mesh network data of the gateway and the mesh/BLE device calls to the cloud.
#include "subdev_sigmesh.h"

#include "base_event.h"
#include "gw_base.h"
#include "group_scene_relation.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_com_topo.h"
#include "subdev_core.h"
#include "subdev_http.h"
#include "subdev_limit.h"
#include "thread_pool.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace {

#define API_CREATE "kora.device.sig.mesh.create"
#define API_NODES "kora.device.sig.mesh.node.alloc.batch"
#define API_SOURCE "kora.device.sig.mesh.source.id.alloc"
#define API_AUTH_V1 "kora.device.ble.auth.key.get"
#define API_AUTH_V2 "vesta.ble.auth.key.get"
#define API_KEYS "vesta.keys.get.create"
#define API_BIND_STAT "kora.device.bind.status.get"
#define API_ADD_RESULT "kora.device.sub.add.result"

#define RETRY_MAX 20
#define ERR_API_VERSION (-4372)
#define ERR_UNKNOWN_CLOUD (-4378)

struct sigmesh_state {
    std::mutex mu; // the record: creation, set and clear may run in different threads
    subdev_sigmesh_net_info rec;
    std::atomic<int> need_create{0};
    std::atomic<int> retry{0};
    GW_THREAD_POOL_HDL_S *thr = nullptr;
    GW_TM_MSG_S *tm = nullptr;
};
sigmesh_state s_m;

// Topology data cache: device id -> the "bizExt" text of the cloud's add message.
std::mutex s_topo_mu;
std::map<std::string, std::string> s_topo_map;

void copy32(char (&dst)[33], const char *src)
{
    memset(dst, 0, sizeof dst);
    if (src)
        memcpy(dst, src, strnlen(src, 32));
}

template <size_t N> bool copy_str(char (&dst)[N], cJSON *obj, const char *name)
{
    cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return false;
    memset(dst, 0, N);
    memcpy(dst, v->valuestring, strnlen(v->valuestring, N - 1));
    return true;
}

int post_tree(const char *api, const char *ver, cJSON *body, cJSON **result)
{
    *result = nullptr;
    char *text = nullptr;
    if (body) {
        text = cJSON_PrintUnformatted(body);
        cJSON_Delete(body);
        if (!text) {
            PR_ERR("Malloc Fail");
            return -3;
        }
    }
    int r = subdev_http_post(api, ver, text, result);
    cJSON_free(text);
    return r;
}

void create_job(GW_THREAD_POOL_TEMP_HDL_S *hdl, void *arg)
{
    (void)hdl;
    (void)arg;
    subdev_sigmesh_create_run();
}

void create_tm_cb(GW_TM_MSG_S *tm)
{
    (void)tm;
    int r = subdev_base_temp_run(create_job, nullptr);
    if (r != 0)
        PR_ERR("temp run err:%d", r);
}

int start_tm(uint32_t ms)
{
    if (!s_m.thr || !s_m.tm)
        return -1;
    return gw_thread_pool_start_tm_msg(s_m.thr, s_m.tm, ms, 0);
}

int auth_key_answer(int r, cJSON *res, const char *what, subdev_sigmesh_auth_key *out)
{
    if (r != 0) {
        PR_ERR("%s:%d", what, r);
        cJSON_Delete(res);
        return -1;
    }
    if (!res) {
        PR_ERR("result null.");
        return -1;
    }
    memset(out, 0, sizeof *out);
    copy_str(out->auth_key, res, "encryptedAuthKey");
    copy_str(out->rand, res, "random");
    cJSON_Delete(res);
    return 0;
}

// "kora.device.sub.add.result": v1 lists any success but 0 as success, v1.1 only 1.
int rept_bind_stat(const char *dev_id, int success, const char *ver, const char *ext)
{
    bool ok = strcmp(ver, "1.0") == 0 ? success != 0 : success == 1;
    cJSON *body = cJSON_CreateObject();
    cJSON *arr = body ? cJSON_AddArrayToObject(body, ok ? "successNodes" : "failNodes") : nullptr;
    cJSON *id = arr ? cJSON_CreateString(dev_id) : nullptr;
    if (!id) {
        cJSON_Delete(body);
        return -3;
    }
    cJSON_AddItemToArray(arr, id);
    if (ext && ext[0]) {
        cJSON *opt = cJSON_AddObjectToObject(body, "options");
        if (!opt || !cJSON_AddStringToObject(opt, "bizExt", ext)) {
            cJSON_Delete(body);
            return -3;
        }
    }
    cJSON *res = nullptr;
    int r = post_tree(API_ADD_RESULT, ver, body, &res);
    cJSON_Delete(res);
    return r;
}

} // namespace

int rept_dev_sig_ble_bind_stat(const char *dev_id, int result, const char *ext)
{
    if (!dev_id)
        return -2;
    return rept_bind_stat(dev_id, result, "1.1", ext);
}

namespace {

int rept_bind_stat_common(const char *dev_id, int success, const char *ver, const char *ext)
{
    if (!dev_id) {
        PR_ERR("Param is null.");
        return -2;
    }
    subdev_node *node = nullptr;
    if (subdev_core_find_node(dev_id, &node) != 0) {
        PR_ERR("device cid:%s NOT found", dev_id);
    } else {
        if (success == 0) {
            int u = gw_subdev_unbind(dev_id);
            if (u != 0)
                PR_ERR("unbind_device_inner err:%d", u);
        }
        int r = rept_bind_stat(dev_id, success, ver, ext);
        if (r != 0) {
            PR_ERR("rept_dev_sig_ble_bind_stat err:%d.", r);
            return -1;
        }
        if (success != 0) {
            const char *id = dev_id;
            qx_publish_event(SUBDEV_EVT_SIG_BLE_BIND, &id);
        }
    }
    gw_subdev_sync_dev_list(60000);
    return 0;
}

} // namespace

int subdev_sigmesh_set_net_info(const subdev_sigmesh_net_info *info)
{
    if (!info) {
        PR_ERR("Param null.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_m.mu);
    copy32(s_m.rec.net_key, info->net_key);
    copy32(s_m.rec.app_key, info->app_key);
    s_m.rec.node_id = info->node_id;
    int r = wd_gw_sigmesh_if_write(&s_m.rec);
    if (r != 0)
        PR_ERR("sigmesh write err:%d", r);
    return r;
}

int subdev_sigmesh_get_net_info(subdev_sigmesh_net_info *info)
{
    if (!info) {
        PR_ERR("Param null.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_m.mu);
    if (!s_m.rec.net_key[0] || !s_m.rec.app_key[0]) {
        PR_ERR("key is null.");
        return -1;
    }
    *info = s_m.rec;
    return 0;
}

int subdev_sigmesh_read_net_info(subdev_sigmesh_net_info *info)
{
    if (!info) {
        PR_ERR("Param null.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_m.mu);
    subdev_sigmesh_net_info rd = {};
    int r = wd_gw_sigmesh_if_read(&rd);
    if (r != 0)
        PR_ERR("sigmesh read err:%d", r);
    else
        s_m.rec = rd;
    *info = s_m.rec;
    return 0;
}

int subdev_sigmesh_create_net(void)
{
    {
        std::lock_guard<std::mutex> g(s_m.mu);
        if (gw_subdev_get_election_switch() && s_m.rec.net_key[0] && s_m.rec.app_key[0] && s_m.rec.node_id) {
            PR_NOTICE("sigmesh key already exist.");
            s_m.need_create = 0;
            return 0;
        }
    }
    if (gw_subdev_is_sigmesh_support() != 1) {
        PR_NOTICE("gw no sigmesh cloud capability.");
        return -4;
    }
    cJSON *res = nullptr;
    int r = subdev_http_post(API_CREATE, "1.0", nullptr, &res);
    if (r != 0 || !res) {
        PR_ERR("sigmesh gw create err:%d", r);
        cJSON_Delete(res);
        return r != 0 ? r : -1;
    }
    cJSON *nk = cJSON_GetObjectItem(res, "netKey");
    cJSON *ak = cJSON_GetObjectItem(res, "appKey");
    cJSON *nid = cJSON_GetObjectItem(res, "nodeId");
    if (!cJSON_IsString(nk) || !cJSON_IsString(ak) || !cJSON_IsString(nid)) {
        cJSON_Delete(res);
        return -1;
    }
    subdev_sigmesh_net_info n = {};
    copy32(n.net_key, nk->valuestring);
    copy32(n.app_key, ak->valuestring);
    n.node_id = (uint16_t)strtoul(nid->valuestring, nullptr, 16);
    cJSON_Delete(res);
    PR_NOTICE("Cloud--> sigmesh sync nodeId:0x%hx", n.node_id);
    std::lock_guard<std::mutex> g(s_m.mu);
    r = wd_gw_sigmesh_if_write(&n);
    if (r != 0) {
        PR_ERR("sigmesh write err:%d", r);
        memset(&n, 0, sizeof n);
        return r;
    }
    s_m.rec = n;
    memset(&n, 0, sizeof n);
    s_m.need_create = 0;
    return 0;
}

uint32_t subdev_sigmesh_create_run(void)
{
    int r = subdev_sigmesh_create_net();
    if (r == 0) {
        s_m.retry = 0;
        return 0;
    }
    if (r == -4 || r == ERR_API_VERSION || r == ERR_UNKNOWN_CLOUD) {
        PR_NOTICE("op_ret:%d .", r);
        s_m.retry = 0;
        return 0;
    }
    int n = ++s_m.retry;
    if (n >= RETRY_MAX) {
        s_m.retry = 0;
        return 0;
    }
    uint32_t ms = n <= 2 ? 5000u : uni_random_range(10) * (uint32_t)n * 1000u + 5000u;
    int t = start_tm(ms);
    if (t != 0)
        PR_ERR("start tm err:%d", t);
    return ms;
}

int subdev_sigmesh_need_create(void) { return s_m.need_create.load(); }

int subdev_sigmesh_alloc_nodes(int count, subdev_sigmesh_nodes *out)
{
    if (!out) {
        PR_ERR("Param null.");
        return -2;
    }
    if (count <= 0 || count > SUBDEV_SIGMESH_NODE_MAX) {
        PR_ERR("Param err");
        return -2;
    }
    cJSON *body = cJSON_CreateObject();
    if (!body || !cJSON_AddNumberToObject(body, "num", count)) {
        cJSON_Delete(body);
        return -3;
    }
    cJSON *res = nullptr;
    int r = post_tree(API_NODES, "1.0", body, &res);
    if (r != 0 || !res) {
        PR_ERR("sigmesh free node err:%d.", r);
        cJSON_Delete(res);
        return -1;
    }
    int len = cJSON_IsArray(res) ? cJSON_GetArraySize(res) : 0;
    if (len <= 0) {
        PR_ERR("Param err");
        cJSON_Delete(res);
        return -9;
    }
    int take = count < len ? count : len;
    out->cnt = 0;
    for (int i = 0; i < take; i++) {
        cJSON *v = cJSON_GetArrayItem(res, i);
        if (!cJSON_IsNumber(v) || v->valuedouble < 0 || v->valuedouble > 0xFFFF)
            continue;
        uint16_t a = (uint16_t)v->valueint;
        char id[8];
        snprintf(id, sizeof id, "%04x", a);
        subdev_node *node = nullptr;
        if (subdev_core_find_node(id, &node) == 0) {
            PR_NOTICE("Repeat node:%04x,already in subdev list,filter it.", a);
            continue;
        }
        out->nodes[out->cnt++] = a;
    }
    cJSON_Delete(res);
    PR_DEBUG("nodeId_num:%d\n", out->cnt);
    return 0;
}

int subdev_sigmesh_get_source_node(uint16_t *node)
{
    if (!node)
        return -2;
    cJSON *res = nullptr;
    int r = subdev_http_post(API_SOURCE, "1.0", nullptr, &res);
    if (r != 0) {
        PR_ERR("http_get_dev_sigmesh_source_node error: %d.", r);
        cJSON_Delete(res);
        return -1;
    }
    if (!cJSON_IsNumber(res)) {
        PR_ERR("result null");
        cJSON_Delete(res);
        return -1;
    }
    *node = (uint16_t)res->valueint;
    cJSON_Delete(res);
    return 0;
}

int subdev_sigmesh_get_auth_key(const char *uuid, subdev_sigmesh_auth_key *out)
{
    if (!out || !uuid) {
        PR_ERR("Param is null.");
        return -2;
    }
    cJSON *body = cJSON_CreateObject();
    if (!body || !cJSON_AddStringToObject(body, "uuid", uuid)) {
        cJSON_Delete(body);
        return -3;
    }
    cJSON *res = nullptr;
    int r = post_tree(API_AUTH_V1, "1.0", body, &res);
    return auth_key_answer(r, res, "get auth key err", out);
}

int subdev_sigmesh_get_auth_key_v2(const char *uuid, const char *mac, subdev_sigmesh_auth_key *out)
{
    if (!out || (!uuid && !mac)) {
        PR_ERR("Param is null.");
        return -2;
    }
    cJSON *body = cJSON_CreateObject();
    if (!body || (uuid && !cJSON_AddStringToObject(body, "uuid", uuid)) ||
        (mac && !cJSON_AddStringToObject(body, "mac", mac))) {
        cJSON_Delete(body);
        return -7;
    }
    cJSON *res = nullptr;
    int r = post_tree(API_AUTH_V2, "2.0", body, &res);
    return auth_key_answer(r, res, "get auth key v2 err", out);
}

int subdev_sigmesh_get_dev_keys(const char *dev_id, subdev_sigmesh_dev_keys *out)
{
    if (!dev_id || !out)
        return -2;
    cJSON *body = cJSON_CreateObject();
    if (!body || !cJSON_AddStringToObject(body, "nodeId", dev_id)) {
        cJSON_Delete(body);
        return -3;
    }
    cJSON *res = nullptr;
    int r = post_tree(API_KEYS, "1.0", body, &res);
    if (r != 0 || !res) {
        PR_ERR("get auth key v2 err:%d", r);
        cJSON_Delete(res);
        return -1;
    }
    subdev_sigmesh_dev_keys k = {};
    bool ok = copy_str(k.sec_key, res, "secKey") && copy_str(k.local_key, res, "localKey") &&
              copy_str(k.sign, res, "sign");
    cJSON_Delete(res);
    if (!ok)
        return -8;
    *out = k;
    subdev_node *node = nullptr;
    r = subdev_core_find_node(dev_id, &node);
    if (r != 0) {
        PR_ERR("dev %s not find", dev_id);
        memset(&k, 0, sizeof k);
        return r;
    }
    snprintf(node->rec.sm_sec_key, sizeof node->rec.sm_sec_key, "%s", k.sec_key);
    snprintf(node->rec.sm_dev_key, sizeof node->rec.sm_dev_key, "%s", k.local_key);
    memset(&k, 0, sizeof k);
    return subdev_core_node_store(dev_id);
}

int subdev_sigmesh_get_bind_stat(const char *uuid, const char *encrypted, int *bound)
{
    if (!uuid || !encrypted || !bound)
        return -2;
    cJSON *body = cJSON_CreateObject();
    if (!body || !cJSON_AddStringToObject(body, "uuid", uuid) ||
        !cJSON_AddStringToObject(body, "encryptedValue", encrypted)) {
        cJSON_Delete(body);
        return -3;
    }
    cJSON *res = nullptr;
    int r = post_tree(API_BIND_STAT, "1.0", body, &res);
    if (r != 0) {
        PR_ERR("bind stat err:%d", r);
        cJSON_Delete(res);
        return -1;
    }
    if (!res) {
        PR_ERR("result null.");
        return -1;
    }
    *bound = cJSON_IsTrue(cJSON_GetObjectItem(res, "status")) ? 1 : 0;
    cJSON_Delete(res);
    return 0;
}

int subdev_sigmesh_rept_bind_stat(const char *dev_id, int success)
{
    return rept_bind_stat_common(dev_id, success, "1.0", nullptr);
}

int subdev_sigmesh_rept_bind_stat_v2(const char *dev_id, int success, const char *ext)
{
    return rept_bind_stat_common(dev_id, success, "1.1", ext);
}

// ---- Mesh devices in the topology service and the cloud list ----

namespace {

bool old_topo_api(void) { return gw_base_get_infra_cbs()->topo_update != nullptr; }

int topo_biz_ext_cb(const char *dev_id, const cJSON *biz_ext)
{
    if (old_topo_api()) {
        PR_DEBUG("No Need Process");
        return 0;
    }
    if (!dev_id || !cJSON_IsString(biz_ext)) {
        PR_ERR("gw_ez_map_put error");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_topo_mu);
    s_topo_map[dev_id] = biz_ext->valuestring;
    return 0;
}

// Copies at most max characters of a text member into a record field; an absent or non-text
// member leaves the field as it is.
template <size_t N> bool take(char (&dst)[N], const cJSON *obj, const char *name, size_t max = N - 1)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return false;
    size_t cap = max < N - 1 ? max : N - 1;
    memset(dst, 0, N);
    memcpy(dst, v->valuestring, strnlen(v->valuestring, cap));
    return true;
}

bool take_hex(uint32_t *dst, const cJSON *obj, const char *name)
{
    const cJSON *v = cJSON_GetObjectItem(obj, name);
    if (!cJSON_IsString(v))
        return false;
    *dst = (uint32_t)strtoul(v->valuestring, nullptr, 16);
    return true;
}

void hb_online(const char *id, int on)
{
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->online_set)
        hb->online_set(id, on);
}

} // namespace

int subdev_sigmesh_apply_ability(subdev_dev_if *r, const char *cid, const cJSON *it)
{
    const cJSON *ab = cJSON_GetObjectItem(it, "ability");
    if (!cJSON_IsNumber(ab))
        return 0;
    r->abi = (int32_t)ab->valuedouble;
    uint32_t a = (uint32_t)ab->valuedouble;
    if (a & 0x8000) {
        r->sub_tp = 0;
    } else if (a & 0x400) {
        r->sub_tp = 1; // low power: offline until it reports
        hb_online(cid, 0);
    } else if (a & 0x200000) {
        r->sub_tp = 2;
    }
    uint32_t bc = 0;
    if (take_hex(&bc, it, "beaconNodeId")) {
        r->bc_addr = (uint16_t)bc;
        r->sub_tp = 3;
    }
    return 1;
}

namespace {

int topo_sync_to_local_cb(const char *cid, const char *schema, const cJSON *it)
{
    subdev_node *n = nullptr;
    if (!cid || !schema || subdev_core_find_node(cid, &n) != 0) {
        PR_ERR("device id:%s not found.", cid ? cid : "");
        return -6;
    }
    subdev_dev_if *r = &n->rec;
    r->bind = 1;
    r->tp = 1;
    r->sigmesh_sync = 0;
    hb_online(cid, 1);
    const subdev_hb_ops *hb = subdev_base_get_hb_ops();
    if (hb && hb->bind_stage_set)
        hb->bind_stage_set(cid, SUBDEV_BIND_STAGE_BOUND);
    take(r->s_id, it, "schemaId", 16);
    if (subdev_sigmesh_apply_ability(r, cid, it)) {
        if (take(r->v_id, it, "devId", 25))
            PR_NOTICE("virt_id:%s.", r->v_id);
        else
            PR_NOTICE("devId not exist.");
        if (r->sub_tp == 1) {
            if (!take(r->sm_mac, it, "mac"))
                PR_NOTICE("not find mac");
            take_hex(&r->uddd2, it, "bluetoothCapability");
            take(r->sm_sec_key, it, "secKey");
        } else {
            take(r->sm_mac, it, "nodeId");
        }
        if (r->sub_tp == 2) {
            const char *names[] = {"kind", "flag", "pv"};
            char *dst[] = {r->bt_ext.kind, r->bt_ext.flag, r->bt_ext.pv};
            for (int i = 0; i < 3; i++) {
                const cJSON *v = cJSON_GetObjectItem(it, names[i]);
                if (!cJSON_IsString(v)) {
                    PR_NOTICE("not find %s", names[i]);
                    continue;
                }
                snprintf(dst[i], sizeof r->bt_ext.kind, "%.*s", (int)sizeof r->bt_ext.kind - 1, v->valuestring);
                PR_NOTICE("%s: %s.", names[i], dst[i]);
            }
        }
    } else if (r->sub_tp != 3) {
        PR_NOTICE("not find ability!");
        take(r->sm_mac, it, "nodeId");
    }
    take(r->sm_dev_key, it, "deviceKey");
    if (r->sub_tp == 0) {
        take_hex(&r->uddd, it, "meshCategory");
        take_hex(&r->uddd2, it, "meshCategoryExt");
    }
    take(r->pk, it, "pid", 16);
    PR_NOTICE("schema_id: %s.", r->s_id);
    PR_NOTICE("nodeId: %s.", r->id);
    PR_NOTICE("sigmesh_mac: %s.", r->sm_mac);
    PR_NOTICE("uddd: 0x%08x.", r->uddd);
    PR_NOTICE("uddd2: 0x%08x.", r->uddd2);
    PR_NOTICE("ability: 0x%x.", (unsigned)r->abi);
    PR_NOTICE("product_key:%s.", r->pk);
    PR_NOTICE("beacon_addr:0x%04x.", r->bc_addr);
    int e = gw_bind_device_with_schema(n, schema);
    if (e != 0) {
        PR_ERR("bind dev err:%d", e);
        r->sigmesh_sync = 1;
        r->bind = 0;
        return e;
    }
    return 0;
}

void mesh_cache_remove(const char *dev_id)
{
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (cbs->mesh_cache_remove)
        cbs->mesh_cache_remove(dev_id);
}

int topo_cache_del_cb(const char *dev_id, int tp)
{
    (void)tp; // the application's slot takes the id only
    if (dev_id)
        mesh_cache_remove(dev_id);
    return 0;
}

int topo_notify_cb(const char *dev_id, const int *reset_attr, int mode)
{
    (void)reset_attr;
    (void)mode;
    if (!dev_id || !dev_id[0]) {
        PR_ERR("[%s] wrong, error !!!", "dev_id != NULL && strlen(dev_id) > 0");
        return -2;
    }
    std::string text;
    bool cached = false;
    {
        std::lock_guard<std::mutex> g(s_topo_mu);
        auto it = s_topo_map.find(dev_id);
        if (it != s_topo_map.end()) {
            text = it->second;
            cached = true;
        }
    }
    gw_infra_cbs *cbs = gw_base_get_infra_cbs();
    if (cbs->topo_update) {
        PR_NOTICE("old topo api notify");
        cbs->topo_update(dev_id);
    } else {
        std::string id = dev_id; // the notice holds copies: the caller's id may go meanwhile
        subdev_sigmesh_topo_notice ntf = {id.c_str(), cached ? text.c_str() : nullptr};
        PR_NOTICE("qx_publish_event TOPO_UPDATE_NOTIFY");
        int r = qx_publish_event(SUBDEV_EVT_TOPO_UPDATE, &ntf);
        if (r != 0)
            PR_ERR("qx_publish_event TOPO_UPDATE_NOTIFY Error, %d", r);
    }
    std::lock_guard<std::mutex> g(s_topo_mu);
    s_topo_map.erase(dev_id);
    return 0;
}

int topo_group_sync_cb(const subdev_com_topo_cbs *cbs)
{
    (void)cbs;
    PR_NOTICE("sigmesh group relation sync.");
    group_scene_serve_relation_get_schedule();
    return 0;
}

const subdev_com_topo_cbs s_topo_cbs = {topo_biz_ext_cb, topo_sync_to_local_cb, topo_cache_del_cb, topo_notify_cb,
                                        topo_group_sync_cb};

void election_list_cb(const cJSON *list) { subdev_sigmesh_election_list_cb(list); }

} // namespace

int subdev_sigmesh_create_node(const char *dev_id)
{
    if (!dev_id)
        return -2;
    subdev_node *n = nullptr;
    if (subdev_core_find_node(dev_id, &n) == 0) {
        PR_NOTICE(" dev:%s already exist", dev_id);
        return 0;
    }
    subdev_dev_if r;
    subdev_default_ble_ddi(dev_id, &r);
    int e = subdev_core_create_node(&r, &n);
    if (e != 0)
        PR_ERR("subdev_core_create_node %s %d", dev_id, e);
    return e;
}

void subdev_sigmesh_list_cb(const cJSON *list)
{
    PR_NOTICE("dev_num:%d", cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0);
    if (gw_subdev_is_sigmesh_support() != 1 || !cJSON_IsArray(list))
        return;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, list) {
        const cJSON *node = cJSON_GetObjectItem(it, "node");
        const cJSON *type = cJSON_GetObjectItem(it, "type");
        if (!cJSON_IsString(node) || !cJSON_IsNumber(type)) {
            PR_ERR("para null");
            continue;
        }
        if (type->valueint != 1)
            continue;
        const char *id = node->valuestring;
        subdev_node *n = nullptr;
        bool existing = subdev_core_find_bind_node_nocase(id, &n) == 0 && n->rec.tp == 1;
        std::string local_id;
        if (existing) {
            n->rec.list_chk_skip = 1; // the list check of this pass leaves it alone
            local_id = n->rec.id;
        }
        bool mesh = cJSON_IsTrue(cJSON_GetObjectItem(it, "mesh"));
        if (existing && mesh) {
            PR_NOTICE("dev %s is under local mesh", local_id.c_str());
            mesh_cache_remove(local_id.c_str());
            subdev_core_del_node(local_id.c_str());
        } else if (!existing && !mesh) {
            if (subdev_limit_is_cnt_over_max() == 1) {
                uint32_t b = 0, c = 0;
                subdev_core_get_node_num(&b, &c);
                PR_NOTICE("sub-devive cnt over max, cur:%d, not permit device sync,devid:%s.", (int)(b + c), id);
                subdev_com_topo_fail_node_add(id, (uint32_t)strlen(id) + 1);
            } else {
                subdev_sigmesh_create_node(id);
            }
        }
    }
    subdev_com_topo_sync_start();
}

int subdev_sigmesh_election_list_cb(const cJSON *list)
{
    if (!list) {
        PR_ERR("Invalid param.");
        return -2;
    }
    PR_NOTICE("dev_num:%d", cJSON_IsArray(list) ? cJSON_GetArraySize(list) : 0);
    char *t = cJSON_PrintUnformatted(list);
    PR_DEBUG("dev_list:%s.", t ? t : "");
    cJSON_free(t);
    enum { NONE, NOT_IN_CLOUD, LOCAL_MESH, NEED_BIND };
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, list) {
        const cJSON *nid = cJSON_GetObjectItem(it, "nodeId");
        const cJSON *st = cJSON_GetObjectItem(it, "status");
        if (!cJSON_IsString(nid) || !cJSON_IsNumber(st)) {
            PR_ERR("param is no correct");
            continue;
        }
        const cJSON *tpj = cJSON_GetObjectItem(it, "type");
        int type = cJSON_IsNumber(tpj) ? tpj->valueint : 255;
        int s = st->valueint & 7;
        int d = NONE;
        if (type == 3) {
            if (s == 2)
                d = NOT_IN_CLOUD;
        } else if (type == 1) {
            if (s == 2)
                d = NOT_IN_CLOUD;
            else if (s == 7)
                d = LOCAL_MESH;
            else if (s == 1)
                d = NEED_BIND;
        } else {
            PR_ERR("Invalid dev type:0x%x", (unsigned)type);
            d = NOT_IN_CLOUD;
        }
        const char *id = nid->valuestring;
        if (d == NOT_IN_CLOUD) {
            PR_NOTICE("dev %s is not in cloud", id);
            gw_infra_cbs *cbs = gw_base_get_infra_cbs();
            if (type != 0 && cbs->dev_remove)
                cbs->dev_remove(id, 1);
            subdev_core_del_node(id);
        } else if (d == LOCAL_MESH) {
            PR_NOTICE("dev %s is under local mesh,delete gw mesh cache.", id);
            mesh_cache_remove(id);
            subdev_core_del_node(id);
        } else if (d == NEED_BIND) {
            PR_NOTICE("dev %s is in cloud but not in local,need bind.", id);
            subdev_core_del_node(id);
            subdev_sigmesh_create_node(id);
        }
    }
    subdev_com_topo_sync_start();
    return 0;
}

char *subdev_sigmesh_topo_cache_get(const char *dev_id)
{
    if (!dev_id)
        return nullptr;
    std::lock_guard<std::mutex> g(s_topo_mu);
    auto it = s_topo_map.find(dev_id);
    if (it == s_topo_map.end())
        return nullptr;
    char *t = (char *)pal_malloc(it->second.size() + 1);
    if (t)
        memcpy(t, it->second.c_str(), it->second.size() + 1);
    return t;
}

int subdev_sigmesh_init(void)
{
    s_m.thr = subdev_base_get_thread();
    if (!s_m.thr)
        return -1;
    int r = gw_thread_pool_cr_tm_msg_hand(s_m.thr, create_tm_cb, nullptr, &s_m.tm);
    if (r != 0)
        return r;
    s_m.retry = 0;
    s_m.need_create = 0;
    if (gw_subdev_is_sigmesh_support() == 1) {
        std::lock_guard<std::mutex> g(s_m.mu);
        subdev_sigmesh_net_info rd = {};
        r = wd_gw_sigmesh_if_read(&rd);
        if (r != 0) {
            PR_ERR("sigmesh read err:%d", r);
            s_m.need_create = 1;
        } else if (!rd.net_key[0] || !rd.app_key[0]) {
            PR_NOTICE("sigmesh key null");
            s_m.need_create = 1;
        }
        s_m.rec = rd;
        memset(&rd, 0, sizeof rd);
    }
    subdev_bind_reg_list_cb(gw_subdev_get_election_switch() ? election_list_cb : subdev_sigmesh_list_cb);
    r = subdev_com_topo_reg_cbs(SUBDEV_TOPO_TP_MESH, &s_topo_cbs);
    if (r != 0) {
        PR_ERR("topo cbs register failed:%d.", r);
        gw_thread_pool_release_tm_msg(s_m.thr, s_m.tm);
        s_m.tm = nullptr;
        return r;
    }
    return 0;
}

void subdev_sigmesh_deinit(void)
{
    if (s_m.thr && s_m.tm)
        gw_thread_pool_release_tm_msg(s_m.thr, s_m.tm);
    s_m.tm = nullptr;
    s_m.thr = nullptr;
    {
        std::lock_guard<std::mutex> g(s_m.mu);
        memset(&s_m.rec, 0, sizeof s_m.rec);
        s_m.need_create = 0;
        s_m.retry = 0;
    }
    std::lock_guard<std::mutex> g(s_topo_mu);
    s_topo_map.clear();
}

int subdev_sigmesh_active(void)
{
    if (!s_m.need_create)
        return 0;
    s_m.retry = 0;
    int r = start_tm(1000);
    if (r != 0)
        PR_ERR("start tm err:%d", r);
    return r;
}

int subdev_sigmesh_reset(void)
{
    s_m.need_create = 1;
    s_m.retry = 0;
    subdev_sigmesh_create_run();
    return 0;
}

int subdev_sigmesh_clear(void)
{
    if (gw_subdev_is_sigmesh_support() != 1)
        return 0;
    std::lock_guard<std::mutex> g(s_m.mu);
    memset(&s_m.rec, 0, sizeof s_m.rec);
    int r = wd_gw_sigmesh_if_write(&s_m.rec);
    if (r != 0)
        PR_ERR("wd_gw_sigmesh_if_write err:%d", r);
    s_m.need_create = 1;
    return 0;
}

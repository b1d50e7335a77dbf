// Rapid provisioning: the devices in progress (at most 5, keyed by MAC), their frames, the cloud's
// pair keys and the worker thread "rapid_prov" that advertises to them every 350 ms per device.
#include "rapid_prov.h"

#include "rapid_prov_priv.h"

#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "gw_ez_list.h"
#include "gw_ez_set.h"
#include "gw_reli_http_report.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_http.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_mesh_utils.h"
#include "mesh_cloud_nodes.h"
#include "mqc_app.h"
#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_wake.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

namespace {

constexpr uint8_t HEAD_NET_DATA = 0x68, HEAD_CMD = 0x60;
constexpr uint8_t CMD_DELETE = 0, CMD_RESUME = 1, CMD_RESUME_ACK = 2;
constexpr uint16_t ADV_INTERVAL = 15, ADV_DURATION = 75;
constexpr uint32_t STOPPED_MS = 300, IDLE_PASSES = 3;
constexpr uint32_t TASK_STACK = 4096, TASK_PRIO = 4;
constexpr const char *API_PAIR_KEY = "vesta.device.pair.key.batch.get";

std::atomic<int> s_inited{0};
std::atomic<int> s_started{0};
std::mutex s_start_mu; // the started flag's writes and the idle counter
uint32_t s_idle = 0;
std::mutex s_list_mu; // the list and its devices
GW_EZ_LIST_ID s_list = nullptr;
std::mutex s_nodes_mu;
GW_EZ_SET_ID s_nodes = nullptr;
GW_THREAD_POOL_HDL_S *s_pool = nullptr;
THREAD_HANDLE s_thread = nullptr;
PAL_WAKE_S *s_wake = nullptr; // a start ends the stopped worker's wait

uint32_t now_s() { return uni_time_get_posix(); }

void dev_free(void *p)
{
    if (p)
        memset(p, 0, sizeof(rapid_prov_dev));
    pal_free(p);
}

int mac_match(void *elem, void *key) { return memcmp(((rapid_prov_dev *)elem)->mac, key, 6) == 0; }

int node_match(void *elem, void *key) { return ((rapid_prov_dev *)elem)->node_id == *(uint16_t *)key; }

rapid_prov_dev *dev_find(const uint8_t mac[6])
{
    void *e = nullptr;
    if (gw_ez_list_find(s_list, mac_match, (void *)mac, 0, &e) != 0)
        return nullptr;
    return (rapid_prov_dev *)e;
}

void dev_remove(rapid_prov_dev *d)
{
    void *e = nullptr;
    if (gw_ez_list_find(s_list, mac_match, d->mac, 1, &e) == 0)
        dev_free(e);
}

void mac_text(char out[13], const uint8_t mac[6])
{
    kora_mesh_hex_lower(out, mac, 6);
    out[12] = 0;
}

bool crc_ok(const uint8_t *frame, bool log_values)
{
    uint8_t calc = kora_gw_beacon_crc8(frame, RAPID_PROV_FRAME_LEN - 1);
    if (calc == frame[RAPID_PROV_FRAME_LEN - 1])
        return true;
    if (log_values)
        PR_ERR("crc check fail, crc=%02x, calc=%02x", frame[RAPID_PROV_FRAME_LEN - 1], calc);
    else
        PR_ERR("crc check fail");
    return false;
}

// ---- cloud requests of a device: the pair key, with or without a node address ----

struct pairkey_req {
    uint8_t mac[6];
    uint8_t number; // 1: a node address is asked too
};

void req_free(void *p) { pal_free(p); }

int rapid_prov_alloc_pairkey(void *data, uint32_t);

void pairkey_queue(const uint8_t mac[6], uint8_t number)
{
    pairkey_req *r = (pairkey_req *)pal_malloc(sizeof(pairkey_req));
    if (!r) {
        PR_ERR("Malloc Fail");
        return;
    }
    memcpy(r->mac, mac, 6);
    r->number = number;
    int rt = gw_reli_http_report_data(rapid_prov_alloc_pairkey, req_free, r, 2);
    if (rt != 0)
        PR_ERR("gw_reli_http_report_data Fail,rt = %d", rt);
}

void rapid_prov_pairkey_req(const uint8_t mac[6]) { pairkey_queue(mac, 0); }
void rapid_prov_pairkey_node_req(const uint8_t mac[6]) { pairkey_queue(mac, 1); }

void rapid_prov_local_id_cb(uint16_t local_id, void *user)
{
    const uint8_t *mac = (const uint8_t *)user;
    {
        std::lock_guard<std::mutex> g(s_list_mu);
        rapid_prov_dev *d = dev_find(mac);
        if (!d) {
            PR_ERR("gw_ez_list_find Fail");
            return;
        }
        d->local_id = local_id;
    }
    rapid_prov_pairkey_node_req(mac);
}

void local_id_request(const uint8_t mac[6])
{
    uint8_t *copy = (uint8_t *)pal_malloc(6);
    if (!copy) {
        PR_ERR("Malloc Fail");
        return;
    }
    memcpy(copy, mac, 6);
    int rt = gw_mesh_local_id_alloc_async(rapid_prov_local_id_cb, copy, req_free);
    if (rt != 0)
        PR_ERR("kora_bt_get_mesh_local_id_async Fail, rt=%d", rt);
}

// A device that gets a new address: a local id first when it asks one.
void new_address_path(const rapid_prov_dev *d)
{
    if (d->flags & 0x01)
        local_id_request(d->mac);
    else
        rapid_prov_pairkey_node_req(d->mac);
}

// The 43 plain bytes encrypted into net_data: 0, or the failing step's code.
int rapid_prov_net_data_build(rapid_prov_dev *d)
{
    mesh_local_info info;
    int rt = kora_gw_mesh_local_info_get(&info);
    if (rt != 0) {
        PR_ERR("kora_get_mesh_info Fail, rt=%d", rt);
        return rt;
    }
    uint32_t seq = 0, iv = 0;
    rt = pal_ble_mesh_device_get_seq(&seq, &iv);
    if (rt != 0) {
        PR_ERR("pal_ble_mesh_device_get_iv Fail, rt=%d", rt);
        memset(&info, 0, sizeof(info));
        return rt;
    }
    uint8_t p[RAPID_PROV_NET_LEN] = {0};
    memcpy(p + 1, info.net_key, 16);
    memcpy(p + 17, info.app_key, 16);
    kora_mesh_be32_put(p + 34, iv);
    p[38] = (uint8_t)(d->node_id >> 8);
    p[39] = (uint8_t)d->node_id;
    p[40] = (uint8_t)(d->local_id >> 8);
    p[41] = (uint8_t)d->local_id;
    p[42] = kora_gw_beacon_crc8(p, 42);
    rt = aes128_cfb_encode_raw(p, sizeof p, d->pair_key, d->iv, d->net_data);
    if (rt != 0)
        PR_ERR("aes128_cfb_encode_raw Fail, rt=%d", rt);
    memset(p, 0, sizeof p);
    memset(&info, 0, sizeof(info));
    return rt;
}

const cJSON *first_of(const cJSON *res, const char *key)
{
    const cJSON *a = cJSON_GetObjectItem(res, key);
    return cJSON_IsArray(a) ? cJSON_GetArrayItem(a, 0) : nullptr;
}

// The report queue's call for one device's pair key (and node address).
int rapid_prov_alloc_pairkey(void *data, uint32_t)
{
    const pairkey_req *r = (const pairkey_req *)data;
    char body[256];
    {
        std::lock_guard<std::mutex> g(s_list_mu);
        rapid_prov_dev *d = dev_find(r->mac);
        if (!d) // gone (timed out or bound): nothing left to ask, the report ends
            return 0;
        char mac[13], rnd[9], chk[9];
        mac_text(mac, d->mac);
        kora_mesh_hex_lower(rnd, d->device_random, 4);
        kora_mesh_hex_lower(chk, d->encrypt_value, 4);
        rnd[8] = chk[8] = 0;
        cJSON *arr = cJSON_CreateArray();
        cJSON *o = cJSON_CreateObject();
        if (!arr || !o) {
            PR_ERR(arr ? "qx_cJSON_CreateObject Fail" : "qx_cJSON_CreateArray Fail");
            cJSON_Delete(arr);
            cJSON_Delete(o);
            return -7;
        }
        cJSON_AddStringToObject(o, "mac", mac);
        cJSON_AddStringToObject(o, "deviceRandom", rnd);
        cJSON_AddStringToObject(o, "encryptValue", chk);
        cJSON_AddItemToArray(arr, o);
        char *list = cJSON_PrintUnformatted(arr);
        cJSON_Delete(arr);
        cJSON *req = cJSON_CreateObject();
        char *text = nullptr;
        if (req && list) {
            cJSON_AddNumberToObject(req, "number", r->number);
            cJSON_AddStringToObject(req, "data", list);
            text = cJSON_PrintUnformatted(req);
        }
        cJSON_Delete(req);
        cJSON_free(list);
        if (!text || strlen(text) >= sizeof body) {
            PR_ERR("qx_cJSON_CreateObject Fail");
            cJSON_free(text);
            return -7;
        }
        strcpy(body, text);
        cJSON_free(text);
    }
    // The request carries the device's random and check value: its length only.
    PR_NOTICE("mesh_rapid_prov_alloc_pair_key: %u bytes", (unsigned)strlen(body));
    cJSON *res = nullptr;
    int rt = gw_cloud_gw_post(API_PAIR_KEY, "1.0", body, &res);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        cJSON_Delete(res);
        return rt;
    }
    rt = -1;
    uint16_t node = 0;
    const cJSON *n = first_of(res, "nodeIds");
    const cJSON *vo = first_of(res, "pairKeyBatchVOList");
    const cJSON *key = vo ? cJSON_GetObjectItem(vo, "pairKey") : nullptr;
    const cJSON *vmac = vo ? cJSON_GetObjectItem(vo, "mac") : nullptr;
    char want[13];
    mac_text(want, r->mac);
    bool ok = (r->number == 0 || cJSON_IsNumber(n)) && cJSON_IsObject(vo) &&
              cJSON_IsTrue(cJSON_GetObjectItem(vo, "success")) && cJSON_IsString(vmac) &&
              !strcmp(vmac->valuestring, want) && cJSON_IsString(key) && strlen(key->valuestring) <= 32;
    if (ok && r->number == 1)
        node = (uint16_t)n->valuedouble;
    if (ok) {
        std::lock_guard<std::mutex> g(s_list_mu);
        rapid_prov_dev *d = dev_find(r->mac);
        uint8_t pk[16] = {0};
        if (!d) {
            rt = -1;
        } else if (!kora_mesh_hex_str_to_bytes(key->valuestring, (uint8_t)strlen(key->valuestring), pk)) {
            PR_ERR("alg_string_op_hexstr2hex Fail");
            rt = -9;
        } else {
            memcpy(d->pair_key, pk, 16);
            if (r->number == 1) {
                d->node_id = node;
                // The device is advertised only with a sound network data frame.
                rt = rapid_prov_net_data_build(d);
                if (rt == 0)
                    d->state = RAPID_PROV_ST_NET_READY;
            } else {
                d->state = RAPID_PROV_ST_RESUME_READY;
                rt = 0;
            }
            d->time = now_s();
        }
        memset(pk, 0, sizeof pk);
    }
    cJSON_Delete(res);
    if (rt != 0)
        PR_ERR("rapid_prov_alloc_pairkey Fail, rt=%d", rt);
    return rt;
}

// ---- recovery of a resumed device ----

int rapid_prov_recover_report_cb(void *data, uint32_t)
{
    uint16_t node = *(const uint16_t *)data;
    int rt = mesh_cloud_recover_report(node);
    if (rt != 0) {
        PR_ERR("iot_httpc_common_post Fail, rt=%d", rt);
        return rt;
    }
    std::lock_guard<std::mutex> g(s_list_mu);
    void *e = nullptr;
    if (gw_ez_list_find(s_list, node_match, &node, 1, &e) == 0) {
        PR_NOTICE("delete rapid prov device[" MAC_FMT "]", MAC_ARGS(((rapid_prov_dev *)e)->mac));
        dev_free(e);
    }
    return 0;
}

void recover_report_queue(uint16_t node)
{
    uint16_t *n = (uint16_t *)pal_malloc(sizeof(uint16_t));
    if (!n)
        return;
    *n = node;
    int rt = gw_reli_http_report_data(rapid_prov_recover_report_cb, req_free, n, 1);
    if (rt != 0)
        PR_ERR("gw_reli_http_report_data Fail,rt = %d", rt);
}

// ---- frames the gateway advertises ----

// A command frame: head, MAC, command, then 18 encrypted bytes whose last is the CRC of the
// other 17.
void cmd_send(const rapid_prov_dev *d, uint8_t cmd, uint8_t plain[18])
{
    plain[17] = kora_gw_beacon_crc8(plain, 17);
    uint8_t f[RAPID_PROV_FRAME_LEN];
    f[0] = HEAD_CMD;
    memcpy(f + 1, d->mac, 6);
    f[7] = cmd;
    int rt = aes128_cfb_encode_raw(plain, 18, d->pair_key, d->iv, f + 8);
    memset(plain, 0, 18);
    if (rt != 0) {
        PR_ERR("aes128_cfb_encode_raw Fail, rt=%d", rt);
        return;
    }
    rapid_prov_data_send(f, sizeof f, ADV_INTERVAL, ADV_DURATION);
}

void rapid_prov_resume_send(const rapid_prov_dev *d)
{
    uint8_t p[18] = {0};
    p[0] = (uint8_t)(d->node_id >> 8);
    p[1] = (uint8_t)d->node_id;
    p[2] = d->nid;
    cmd_send(d, CMD_RESUME, p);
}

void net_data_send(const rapid_prov_dev *d)
{
    uint8_t f[7 + RAPID_PROV_NET_LEN];
    f[0] = HEAD_NET_DATA;
    memcpy(f + 1, d->mac, 6);
    memcpy(f + 7, d->net_data, RAPID_PROV_NET_LEN);
    rapid_prov_data_send(f, sizeof f, ADV_INTERVAL, ADV_DURATION);
}

// One device of the worker's pass: non-zero to remove it.
int rapid_prov_dev_poll(void *, void *elem, int *remove)
{
    rapid_prov_dev *d = (rapid_prov_dev *)elem;
    uint32_t now = now_s();
    if (now < d->time) {
        d->time = now;
    } else if (now - d->time >= RAPID_PROV_TIMEOUT_S) {
        PR_NOTICE("rapid prov device[" MAC_FMT "] timeout", MAC_ARGS(d->mac));
        if (d->state == RAPID_PROV_ST_NET_READY) {
            PR_NOTICE("unbind device[" MAC_FMT "]", MAC_ARGS(d->mac));
            rapid_prov_dev_del(d);
        }
        *remove = 1;
        dev_free(d);
        return 0;
    }
    if (d->state == RAPID_PROV_ST_NET_READY)
        net_data_send(d);
    else if (d->state == RAPID_PROV_ST_RESUME_READY)
        rapid_prov_resume_send(d);
    return 0;
}

// Started, the worker keeps its pace (its idle passes are counted); stopped, it waits for a start.
void rapid_prov_task(void *)
{
    while (pal_thread_get_state(s_thread) != THREAD_STATE_STOP) {
        uint32_t ms = rapid_prov_task_pass();
        if (s_started)
            pal_clock_sleep_ms(ms);
        else
            pal_wake_wait(s_wake, PAL_WAKE_FOREVER, nullptr, 0);
    }
}

struct resume_find {
    const uint8_t *mac;
    uint16_t node;
    int found;
};

// The bound mesh record with this MAC whose id the cloud lists as a node of the gateway.
void resume_search(resume_find *f)
{
    subdev_node *cur = nullptr;
    for (subdev_dev_if *r = kora_iot_dev_traversal(&cur); r; r = kora_iot_dev_traversal(&cur)) {
        if (r->tp != 1 || r->sub_tp != 0 || strlen(r->sm_mac) != 12)
            continue;
        uint8_t mac[6];
        if (!kora_mesh_hex_str_to_bytes(r->sm_mac, 12, mac) || memcmp(mac, f->mac, 6) != 0)
            continue;
        uint32_t node = 0;
        bool listed;
        {
            std::lock_guard<std::mutex> g(s_nodes_mu);
            listed = s_nodes && gw_ez_set_find(s_nodes, r->id) == 0;
        }
        if (!listed || !kora_mesh_hex_str_to_u32(r->id, (uint32_t)strlen(r->id), &node) || node > 0xFFFF)
            continue;
        f->node = (uint16_t)node;
        f->found = 1;
        return;
    }
}

} // namespace

// ---- AES-128 CFB-128 ----

static int cfb(int mode, const uint8_t *in, uint32_t len, const uint8_t key[16], const uint8_t iv[16], uint8_t *out)
{
    if (!in || !key || !iv || !out || !len)
        return -2;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    uint8_t v[16];
    memcpy(v, iv, 16);
    size_t off = 0;
    int rt = mbedtls_aes_setkey_enc(&ctx, key, 128);
    if (rt == 0)
        rt = mbedtls_aes_crypt_cfb128(&ctx, mode, len, &off, v, in, out);
    mbedtls_aes_free(&ctx);
    memset(v, 0, sizeof v);
    return rt;
}

int aes128_cfb_encode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], const uint8_t iv[16], uint8_t *out)
{
    return cfb(MBEDTLS_AES_ENCRYPT, in, len, key, iv, out);
}

int aes128_cfb_decode_raw(const uint8_t *in, uint32_t len, const uint8_t key[16], const uint8_t iv[16], uint8_t *out)
{
    return cfb(MBEDTLS_AES_DECRYPT, in, len, key, iv, out);
}

// ---- life ----

int rapid_prov_init(void)
{
    if (s_inited)
        return 0;
    int rt = mqc_app_reg_ext_proto("mesh_dev_config", mesh_dev_config_handle);
    if (rt != 0 && rt != -4) { // -4: registered by an earlier start of this process
        PR_ERR("mqc_app_reg_ext_proto Fail");
        return rt;
    }
    static const GW_THREAD_POOL_REQ_S req = {"rapid_prov"};
    if (!s_pool && (rt = gw_thread_pool_get(THREAD_POOL_TYPE_NORMAL, &req, &s_pool)) != 0) {
        s_pool = nullptr;
        PR_ERR("gw_thread_pool_get Fail");
        return rt;
    }
    if (!s_nodes && (rt = gw_ez_set_create(&s_nodes)) != 0) {
        s_nodes = nullptr;
        PR_ERR("gw_ez_set_create Fail");
        return rt;
    }
    GW_EZ_LIST_PARAM_S p = {dev_free, nullptr};
    if (!s_list && (rt = gw_ez_list_create(&p, &s_list)) != 0) {
        s_list = nullptr;
        PR_ERR("gw_ez_list_create Fail");
        return rt;
    }
    if (!s_wake && (rt = pal_wake_create(&s_wake)) != 0) {
        PR_ERR("pal_wake_create Fail");
        return rt;
    }
    if (!kora_gw_mesh_threads_manual_get() && !s_thread) {
        THREAD_CFG_T cfg = {TASK_STACK, TASK_PRIO, "rapid_prov"};
        rt = pal_thread_create_and_start(&s_thread, nullptr, nullptr, rapid_prov_task, nullptr, &cfg);
        if (rt != 0) {
            s_thread = nullptr;
            PR_ERR("CreateAndStart Fail, rt=%d", rt);
            return rt;
        }
    }
    s_inited = 1;
    return 0;
}

int rapid_prov_inited(void) { return s_inited; }

GW_THREAD_POOL_HDL_S *rapid_prov_pool_get(void) { return s_pool; }

int rapid_prov_cloud_nodes_sync(void)
{
    GW_EZ_SET_ID fresh = nullptr;
    int rt = gw_ez_set_create(&fresh);
    if (rt != 0)
        return rt;
    rt = mesh_cloud_nodes_fetch(fresh, "item parse err");
    std::lock_guard<std::mutex> g(s_nodes_mu);
    gw_ez_set_destroy(s_nodes);
    s_nodes = fresh;
    return rt;
}

int rapid_prov_start(int on, int)
{
    if (!s_inited)
        return 0;
    if (on)
        rapid_prov_cloud_nodes_sync();
    std::lock_guard<std::mutex> g(s_start_mu);
    s_idle = 0;
    s_started = on ? 1 : 0;
    PR_NOTICE("start rapid_prov: %s", on ? "true" : "false");
    pal_wake_signal(s_wake);
    return 1;
}

int rapid_prov_rx(const uint8_t *ad, uint8_t len, int8_t)
{
    int32_t mode = kora_gw_ble_join_mode_get();
    if (mode != 0 && mode != 4)
        return -1;
    if (!ad || len <= RAPID_PROV_FRAME_LEN + 1) {
        PR_DEBUG("rapid prov frame drop, len:%u", ad ? len : 0);
        return -2;
    }
    if (!s_inited || get_gw_active_stat() != 2)
        return -23;
    if (!s_started)
        return -1;
    const uint8_t *f = ad + 2;
    uint32_t n = (uint32_t)len - 2;
    switch ((f[0] >> 3) & 0x0F) {
    case RAPID_PROV_KIND_BEACON:
        return rapid_prov_unprov_add(f, n);
    case RAPID_PROV_KIND_DEV_INFO:
        return rapid_prov_dev_info_handle(f, n);
    case RAPID_PROV_KIND_RESUME:
        return rapid_prov_resume_ack_handle(f, n);
    default:
        return 0;
    }
}

int rapid_prov_unprov_add(const uint8_t *f, uint32_t len)
{
    if (!f || len < RAPID_PROV_FRAME_LEN)
        return -2;
    if (!crc_ok(f, false))
        return -2;
    std::lock_guard<std::mutex> g(s_list_mu);
    uint32_t num = 0;
    if (gw_ez_list_get_num(s_list, &num) != 0) {
        PR_ERR("gw_ez_list_get_num Fail");
        return -1;
    }
    if (num >= RAPID_PROV_DEV_MAX || dev_find(f + 1))
        return -1;
    rapid_prov_dev *d = (rapid_prov_dev *)pal_malloc(sizeof(rapid_prov_dev));
    if (!d) {
        PR_ERR("Malloc Fail");
        return -3;
    }
    memset(d, 0, sizeof(*d));
    PR_NOTICE("add unprov rapid prov device:" MAC_FMT, MAC_ARGS(f + 1));
    memcpy(d->mac, f + 1, 6);
    memcpy(d->pid, f + 7, 8);
    memcpy(d->device_random, f + 15, 4);
    memcpy(d->encrypt_value, f + 19, 4);
    d->flags = f[23];
    memcpy(d->iv, d->device_random, 4);
    d->state = RAPID_PROV_ST_NEW;
    if (gw_ez_list_insert_end(s_list, d) != 0) {
        dev_free(d);
        return -3;
    }
    d->time = now_s();

    if (d->flags & 0x02) {
        resume_find rf = {d->mac, 0, 0};
        mesh_local_info info;
        uint32_t nid = 0, idx = 0;
        if (kora_gw_mesh_local_info_get(&info) == 0 && pal_ble_mesh_local_get_nid(&nid, &idx) == 0)
            resume_search(&rf);
        memset(&info, 0, sizeof(info));
        if (rf.found) {
            d->node_id = rf.node;
            d->local_id = 0;
            d->nid = (uint8_t)nid;
            rapid_prov_pairkey_req(d->mac);
            PR_NOTICE("self recover device[" MAC_FMT "]", MAC_ARGS(d->mac));
            return 0;
        }
    }
    new_address_path(d);
    return 0;
}

int rapid_prov_dev_info_handle(const uint8_t *f, uint32_t len)
{
    if (!f || len < RAPID_PROV_FRAME_LEN)
        return -2;
    if (!crc_ok(f, true))
        return -2;
    char mac[13], id[8], ver[4], pid[9];
    uint8_t p[18];
    {
        std::lock_guard<std::mutex> g(s_list_mu);
        rapid_prov_dev *d = dev_find(f + 1);
        if (!d || d->state != RAPID_PROV_ST_NET_READY)
            return -1;
        int rt = aes128_cfb_decode_raw(f + 7, 18, d->pair_key, d->iv, p);
        if (rt != 0) {
            PR_ERR("aes128_cfb_decode_raw Fail, rt=%d", rt);
            return rt;
        }
        // The CRC covers the ciphertext only: a device is bound at the address it was given.
        uint16_t node = (uint16_t)(p[6] << 8 | p[7]);
        if (node != d->node_id) {
            PR_ERR("rapid prov node id mismatch:%04x, given:%04x", node, d->node_id);
            return -1;
        }
        d->state = RAPID_PROV_ST_INFO;
        mac_text(mac, d->mac);
        memcpy(pid, d->pid, sizeof pid);
        dev_remove(d);
    }
    snprintf(id, sizeof id, "%04x", (uint16_t)(p[6] << 8 | p[7]));
    ver[0] = (char)p[4];
    ver[1] = '.';
    ver[2] = (char)p[5];
    ver[3] = 0;
    qx_iot_subdev_info info;
    memset(&info, 0, sizeof(info));
    info.tp = 1;
    info.uddd = (uint32_t)(p[0] | p[1] << 8);
    info.uddd2 = (uint32_t)(p[2] | p[3] << 8);
    info.id = id;
    info.pid = pid;
    info.ver = ver;
    info.uuid = mac;
    info.mac = mac;
    int rt = kora_iot_subdev_bt_bind(0, &info);
    if (rt == 0) {
        kora_gw_ble_rp_fail_cnt_reset();
        PR_NOTICE("delete rapid prov device[" MAC_FMT "]", MAC_ARGS(f + 1));
    } else {
        PR_ERR("kora_iot_subdev_bt_bind Fail, rt=%d", rt);
    }
    return rt;
}

int rapid_prov_resume_ack_handle(const uint8_t *f, uint32_t len)
{
    if (!f || len < RAPID_PROV_FRAME_LEN)
        return -2;
    if (!crc_ok(f, false))
        return -2;
    if (f[7] != CMD_RESUME_ACK) {
        PR_ERR("resume ack cmd=%d", f[7]);
        return -1;
    }
    std::lock_guard<std::mutex> g(s_list_mu);
    rapid_prov_dev *d = dev_find(f + 1);
    if (!d || d->state == RAPID_PROV_ST_RESUMED)
        return -1;
    uint8_t p[17];
    int rt = aes128_cfb_decode_raw(f + 8, 17, d->pair_key, d->iv, p);
    if (rt != 0) {
        PR_ERR("aes128_cfb_decode_raw Fail, rt=%d", rt);
        return rt;
    }
    if (p[0] == 0) {
        d->state = RAPID_PROV_ST_RESUMED;
        d->time = now_s();
        recover_report_queue(d->node_id);
        return 0;
    }
    PR_ERR("resume ack result=%d", p[0]);
    new_address_path(d);
    return 0;
}

uint32_t rapid_prov_task_pass(void)
{
    if (!s_started || !s_list)
        return STOPPED_MS;
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(s_list_mu);
        gw_ez_list_foreach(s_list, rapid_prov_dev_poll, nullptr);
        gw_ez_list_get_num(s_list, &n);
    }
    if (n == 0) {
        bool stop;
        {
            std::lock_guard<std::mutex> g(s_start_mu);
            stop = s_idle > IDLE_PASSES;
            if (!stop)
                s_idle++;
        }
        if (stop)
            kora_gw_ble_join_stat_set(BT_JOIN_RP_STOP);
        n = 1;
    }
    return RAPID_PROV_PASS_MS * n;
}

int rapid_prov_data_send(const uint8_t *data, uint8_t len, uint16_t interval, uint16_t duration)
{
    if (!data || !len || len > PAL_MESH_PAYLOAD_MAX - 5)
        return -2;
    uint8_t *b = (uint8_t *)pal_malloc((size_t)len + 5);
    if (!b)
        return -3;
    if (!interval)
        interval = 25;
    if (!duration)
        duration = 300;
    b[0] = 0x02;
    b[1] = 0x01;
    b[2] = 0x06;
    b[3] = (uint8_t)(len + 1);
    b[4] = 0x03;
    memcpy(b + 5, data, len);
    mesh_node_info none;
    memset(&none, 0, sizeof(none));
    pal_mesh_model_msg m = {len + 5u > 31u ? 1u : 0u, (uint8_t)(duration / interval - 1), 1, (uint8_t)(len + 5), b};
    int rt = pal_ble_mesh_beacon_message_send(none, &m);
    if (rt != 0)
        PR_ERR("pal_ble_mesh_beacon_message_send Fail, rt=%d", rt);
    pal_free(b);
    return rt;
}

void rapid_prov_dev_del(const rapid_prov_dev *d)
{
    if (!d)
        return;
    mesh_local_info info;
    if (kora_gw_mesh_local_info_get(&info) != 0) {
        PR_ERR("kora_get_mesh_info Fail");
        return;
    }
    char keys[65];
    kora_mesh_hex_lower(keys, info.net_key, 16);
    kora_mesh_hex_lower(keys + 32, info.app_key, 16);
    uint8_t digest[32];
    mbedtls_sha256_ret((const uint8_t *)keys, 64, digest, 0);
    uint8_t p[18] = {0};
    p[0] = (uint8_t)(d->node_id >> 8);
    p[1] = (uint8_t)d->node_id;
    memcpy(p + 2, digest, 3);
    memset(keys, 0, sizeof keys);
    memset(digest, 0, sizeof digest);
    memset(&info, 0, sizeof(info));
    cmd_send(d, CMD_DELETE, p);
}

void rapid_prov_reset(void)
{
    {
        std::lock_guard<std::mutex> g(s_list_mu);
        if (s_list)
            gw_ez_list_clear(s_list);
    }
    {
        std::lock_guard<std::mutex> g(s_start_mu);
        s_started = 0;
        s_idle = 0;
    }
    mesh_dev_config_reset();
}

uint32_t rapid_prov_devs_get(rapid_prov_dev *out, uint32_t max)
{
    struct walk {
        rapid_prov_dev *out;
        uint32_t max, n;
    } w = {out, max, 0};
    std::lock_guard<std::mutex> g(s_list_mu);
    if (!s_list)
        return 0;
    gw_ez_list_foreach(
        s_list,
        [](void *user, void *elem, int *) {
            walk *w = (walk *)user;
            if (w->n < w->max)
                w->out[w->n] = *(const rapid_prov_dev *)elem;
            w->n++;
            return 0;
        },
        &w);
    return w.n;
}

uint32_t rapid_prov_idle_get(void)
{
    std::lock_guard<std::mutex> g(s_start_mu);
    return s_idle;
}

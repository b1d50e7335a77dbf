// State of the mesh nodes: heartbeat queries and refreshes, the LQI estimate, the node attribute
// list and the power-on sweep over offline devices.
#include "online_state.h"

#include "dp_control.h"
#include "dp_get.h"
#include "gw_ez_list.h"
#include "gw_http_report_meta_subdev.h"
#include "gw_mesh_ivindex_sync.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_gw_subdev.h"
#include "mesh_attr_proc.h"
#include "mesh_reliable.h"
#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "pal_wake.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "pal_sw_timer.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

struct mesh_lqi_query {
    uint32_t count;
    char *id;
};

struct mesh_node_attr {
    mesh_node_attr *next;
    uint16_t addr;
    uint32_t grp_ota;
    uint16_t version; // two characters, the high byte first
};

GW_THREAD_POOL_HDL_S *s_pool = nullptr;
MUTEX_HANDLE s_mu = nullptr; // the manager's
GW_TM_MSG_S *s_tm = nullptr;
GW_EZ_LIST_ID s_pwron = nullptr;
uint32_t s_pwron_last = 0;
bool s_pwron_tried = false;
mesh_lqi_query *s_lqi = nullptr;
mesh_node_attr *s_attrs = nullptr;

std::mutex s_ops_mu;
kora_gw_mesh_grpota_ops s_grpota;

constexpr uint32_t PWRON_MIN_GAP_S = 4;
constexpr size_t ID_MAX = 25;
const char GRP_OTA_META[] = "{\\\"otaGroupUpgradeEnable\\\":true}";

struct guard {
    guard() { pal_mutex_lock(s_mu); }
    ~guard() { pal_mutex_unlock(s_mu); }
};

void id_of(uint16_t addr, char id[8]) { snprintf(id, 8, "%04x", addr); }

int offline_mesh(const char *id)
{
    int online = 0;
    return gw_subdev_get_online_stat(id, &online) == 0 && online != 1;
}

int pwron_collect_cb(subdev_dev_if *r, void *)
{
    if (r->tp != 1 || r->sub_tp != 0 || !offline_mesh(r->id))
        return 0;
    size_t n = strnlen(r->id, ID_MAX);
    char *copy = (char *)pal_malloc(n + 1);
    if (!copy) {
        PR_ERR("Malloc err.");
        return 1;
    }
    memcpy(copy, r->id, n);
    copy[n] = 0;
    int rt = gw_ez_list_insert_end(s_pwron, copy);
    if (rt != 0) {
        PR_ERR("ret:%d", rt);
        pal_free(copy);
        return 1;
    }
    return 0;
}

void lqi_burst(void *)
{
    char id[ID_MAX + 1] = {0};
    {
        guard g;
        if (s_lqi && s_lqi->id)
            snprintf(id, sizeof(id), "%s", s_lqi->id);
    }
    uint64_t start = uni_time_get_uptime_ms();
    for (int i = 1; i <= MESH_LQI_PACKS; i++) {
        kora_gw_mesh_hb_query(id);
        PR_DEBUG("pack send num:%d", i);
    }
    uint64_t spent = uni_time_get_uptime_ms() - start;
    if (spent < MESH_LQI_WINDOW_MS) {
        PR_DEBUG("wait time:%d ms", (int)(MESH_LQI_WINDOW_MS - spent));
        pal_clock_sleep_ms((uint32_t)(MESH_LQI_WINDOW_MS - spent));
    }
    uint32_t count = 0;
    {
        guard g;
        if (s_lqi)
            count = s_lqi->count;
    }
    PR_DEBUG("pack_rsp_num:%d", (int)count);
    int8_t lqi = (int8_t)(count < MESH_LQI_PACKS ? count : MESH_LQI_PACKS);
    PR_DEBUG("lqi report id:%s, lqi:%d", id, lqi);
    kora_gw_bt_lqi_report(id, lqi);
    guard g;
    if (!s_lqi) {
        PR_ERR("Pointer is null,do not free again.");
        return;
    }
    pal_free(s_lqi->id);
    pal_free(s_lqi);
    s_lqi = nullptr;
}

} // namespace

int kora_gw_mesh_state_init(void *pool, void *mutex)
{
    if (!pool || !mutex)
        return -2;
    s_pool = (GW_THREAD_POOL_HDL_S *)pool;
    s_mu = (MUTEX_HANDLE)mutex;
    int rt = 0;
    if (!s_tm && (rt = gw_thread_pool_cr_tm_msg_hand(s_pool, kora_gw_mesh_pwron_query_step, nullptr, &s_tm)) != 0)
        return rt;
    if (!s_pwron) {
        GW_EZ_LIST_PARAM_S p = {pal_free, nullptr};
        rt = gw_ez_list_create(&p, &s_pwron);
    }
    return rt;
}

GW_TM_MSG_S *kora_gw_mesh_pwron_tm_get(void) { return s_tm; }

void kora_gw_mesh_grpota_ops_set(const kora_gw_mesh_grpota_ops *ops)
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    if (ops)
        s_grpota = *ops;
    else
        memset(&s_grpota, 0, sizeof(s_grpota));
}

static kora_gw_mesh_grpota_ops grpota_ops()
{
    std::lock_guard<std::mutex> g(s_ops_mu);
    return s_grpota;
}

int kora_gw_mesh_hb_query(const char *id)
{
    PR_DEBUG("dev_id: %s hb query", id ? id : "");
    return mesh_adapter_dev_attr_get(id);
}

int kora_gw_mesh_hb_refresh(const char *id)
{
    PR_DEBUG("hb update report id:%s", id ? id : "");
    int rt = kora_gw_bt_hb_strategy_get() == 1 ? kora_iot_fresh_dev_hb(id) : kora_gw_subdev_fresh_dev_hb(id);
    if (rt != 0)
        PR_ERR("kora_iot_fresh_dev_hb fail op_ret:%d", rt);
    return rt;
}

void mesh_online_hb_refresh(uint16_t addr)
{
    char id[8];
    id_of(addr, id);
    mesh_adapter_hb_refresh(id);
}

static void onoff_get_send(uint16_t dst, uint16_t base, uint16_t pk, uint32_t prio)
{
    mesh_model_msg *m = (mesh_model_msg *)pal_malloc(sizeof(*m));
    if (!m) {
        PR_ERR("malloc error");
        return;
    }
    memset(m, 0, sizeof(*m));
    m->model_id = MESH_MODEL_ONOFF;
    dp_get_onoff_msg_init(m);
    mesh_reliable_send_async(dst, base, m, nullptr, pk, prio, MESH_HAL_PATH_MODEL);
    pal_free(m);
}

void mesh_online_query(uint16_t addr) { onoff_get_send(addr, addr & 0xFFF8, mesh_adapter_pk_type_get(addr, nullptr), 2); }

void mesh_fake_offline_query(uint16_t addr)
{
    if (addr != 0xFFFF)
        mesh_online_query(addr);
    else
        onoff_get_send(0xFFFF, 0xFFF8, 0, 3);
}

void mesh_attr_vendor_query(uint16_t addr) { mesh_attr_query_send(addr, 1); }

int kora_gw_mesh_lqi_query(const char *id)
{
    if (!kora_gw_mesh_mgr_inited()) {
        PR_ERR("mesh mgmt not inited.");
        return -1;
    }
    if (!id || !id[0]) {
        PR_ERR("invalid param");
        return -2;
    }
    {
        guard g;
        if (s_lqi) {
            PR_NOTICE("lqi querying");
            return -1;
        }
        mesh_lqi_query *q = (mesh_lqi_query *)pal_malloc(sizeof(*q));
        size_t n = strnlen(id, ID_MAX);
        char *copy = (char *)pal_malloc(n + 1);
        if (!q || !copy) {
            PR_ERR("Malloc err.");
            pal_free(q);
            pal_free(copy);
            return -3;
        }
        memcpy(copy, id, n);
        copy[n] = 0;
        q->count = 0;
        q->id = copy;
        s_lqi = q;
    }
    int rt = kora_gw_bt_base_temp_run(lqi_burst, nullptr);
    if (rt != 0) { // no burst: the next query may start
        PR_ERR("ret:%d", rt);
        guard g;
        if (s_lqi) {
            pal_free(s_lqi->id);
            pal_free(s_lqi);
            s_lqi = nullptr;
        }
    }
    return rt;
}

void kora_gw_mesh_lqi_rsp_count(const char *id)
{
    if (!id || !s_mu)
        return;
    guard g;
    if (s_lqi && s_lqi->id && strcmp(s_lqi->id, id) == 0)
        s_lqi->count++;
}

int kora_gw_mesh_node_attr_refresh(uint16_t addr, uint32_t grp_ota, uint16_t version)
{
    if (!s_mu)
        return -1;
    bool report = false, ver_changed = false;
    {
        guard g;
        mesh_node_attr *e = s_attrs, **tail = &s_attrs;
        for (; e; tail = &e->next, e = e->next)
            if (e->addr == addr)
                break;
        if (e) {
            PR_DEBUG("refresh dev[%4x] attr", addr);
        } else {
            e = (mesh_node_attr *)pal_malloc(sizeof(*e));
            if (!e) {
                PR_ERR("Malloc err.");
                return -3;
            }
            memset(e, 0, sizeof(*e));
            e->addr = addr;
            PR_DEBUG("insert dev[%4x]", addr);
            PR_DEBUG("%s", s_attrs ? "insert new node" : "add new list");
            *tail = e;
        }
        report = e->grp_ota == 0 && grp_ota != 0;
        ver_changed = e->version != version;
        e->grp_ota = grp_ota;
        e->version = version;
    }
    if (report)
        kora_gw_mesh_grp_ota_support_report(addr);
    kora_gw_mesh_grpota_ops ops = grpota_ops();
    if (ver_changed && ops.state_get && ops.state_get() > 3 && ops.dev_version_update) {
        char id[8], ver[4] = {(char)(version >> 8), '.', (char)version, 0};
        id_of(addr, id);
        ops.dev_version_update(id, ver);
    }
    return 0;
}

int kora_gw_mesh_node_attr_delete(uint16_t addr)
{
    if (!s_mu)
        return 0;
    guard g;
    for (mesh_node_attr **p = &s_attrs; *p; p = &(*p)->next) {
        if ((*p)->addr == addr) {
            mesh_node_attr *e = *p;
            *p = e->next;
            pal_free(e);
            break;
        }
    }
    return 0;
}

int kora_gw_mesh_node_attr_get(uint16_t addr, uint32_t *grp_ota, uint16_t *version)
{
    if (!s_mu)
        return -6;
    guard g;
    for (mesh_node_attr *e = s_attrs; e; e = e->next) {
        if (e->addr == addr) {
            if (grp_ota)
                *grp_ota = e->grp_ota;
            if (version)
                *version = e->version;
            return 0;
        }
    }
    return -6;
}

int kora_gw_mesh_grp_ota_support_report(uint16_t addr)
{
    char ids[1][26] = {{0}};
    id_of(addr, ids[0]);
    if (!kora_iot_get_dev_if(ids[0])) {
        PR_ERR("not find dev:%s", ids[0]);
        return -1;
    }
    PR_DEBUG("dev[%s], support grp ota report", ids[0]);
    return gw_http_report_subdev_meta(ids, 1, GRP_OTA_META);
}

int kora_gw_mesh_pwron_query_start(void)
{
    if (!s_mu || !s_tm)
        return -1;
    uint32_t now = uni_time_get_posix();
    if (s_pwron_tried && now < s_pwron_last) { // the clock went back
        s_pwron_last = now;
        return 0;
    }
    if (s_pwron_tried && now - s_pwron_last <= PWRON_MIN_GAP_S)
        return 0;
    PR_DEBUG("poweron heartbeat query.");
    s_pwron_last = now;
    s_pwron_tried = true;
    gw_thread_pool_stop_tm_msg(s_pool, s_tm);
    {
        guard g;
        gw_ez_list_clear(s_pwron);
        kora_iot_dev_traversal_cb(pwron_collect_cb, nullptr);
    }
    return gw_thread_pool_start_tm_msg(s_pool, s_tm, MESH_PWRON_FIRST_MS, TIMER_ONCE);
}

void kora_gw_mesh_pwron_query_step(GW_TM_MSG_S *)
{
    if (!s_mu)
        return;
    char *id = nullptr;
    {
        guard g;
        void *e = nullptr;
        if (gw_ez_list_pop_begin(s_pwron, &e) != 0 || !e) {
            gw_ez_list_clear(s_pwron);
            return;
        }
        id = (char *)e;
    }
    uint32_t delay = MESH_PWRON_SKIP_MS;
    if (offline_mesh(id)) {
        PR_DEBUG("dev_id: %s pwron query", id);
        kora_gw_mesh_hb_query(id);
        delay = MESH_PWRON_QUERY_MS;
    }
    gw_thread_pool_start_tm_msg(s_pool, s_tm, delay, TIMER_ONCE);
    pal_free(id);
}

// The IV index and sequence number the sync found first and the stack's now, as a debug log.
int kora_gw_mesh_seq_iv_report(void)
{
    uint32_t first_iv = 0, first_seq = 0, iv = 0, seq = 0;
    gw_mesh_ivindex_first_get(&first_iv, &first_seq);
    int rt = pal_ble_mesh_device_get_seq(&seq, &iv);
    if (rt != 0) {
        PR_ERR("pal_ble_mesh_device_get_seq fail:%d", rt);
        return rt;
    }
    char text[64];
    snprintf(text, sizeof(text), "[1st_ivi:%d,1st_seq:%d],[cur_ivi:%d,cur_seq:%d]", (int)first_iv, (int)first_seq,
             (int)iv, (int)seq);
    return kora_gw_bt_debug_log_upload(text);
}


// Fast provisioning: up to 16 devices a batch moved from the fixed fast-provisioning network into
// the gateway's. The NCP node joins the fast-provisioning network, collects MAC answers, hands out
// unicast addresses one device at a time, broadcasts the gateway network's keys and IV index,
// collects confirmations, broadcasts the switch-over and binds every confirmed device; batches
// follow while it stays started, and the end puts the NCP node back on the gateway's network.
//
// One mutex guards the state, the timed switch, the node table and the counters: the step runs on
// the mesh manager's thread, the answers on the Bluetooth event thread. Cloud calls, binds, bind
// notices and blocking queue requests run outside it.
#include "fast_prov.h"

#include "gw_ez_set.h"
#include "gw_reli_http_report.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_http.h"
#include "kora_gw_mesh_dev.h"
#include "kora_gw_mesh_mgmt.h"
#include "kora_gw_reliable_trans.h"
#include "kora_mesh_utils.h"
#include "mesh_cloud_nodes.h"
#include "mesh_reliable.h"
#include "pal_ble_mesh.h"
#include "pal_log.h"
#include "pal_mesh_prov.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

namespace {

constexpr uint32_t OP_MAC_REQ = 0xC0, OP_MAC_RSP = 0xC1, OP_ADDR_SET = 0xC2, OP_ADDR_RSP = 0xC3, OP_PROV_DATA = 0xC4,
                   OP_CFRM_REQ = 0xC5, OP_CFRM_RSP = 0xC6, OP_COMPLETE = 0xC7, OP_RESUME = 0xE0;
constexpr uint16_t ALL = 0xFFFF;
constexpr uint32_t MAC_WAIT_MS = 1500, DATA_WAIT_MS = 3000, CFRM_WAIT_MS = 3000;
constexpr uint64_t ADDR_SET_GAP_MS = 599, COMPLETE_GAP_MS = 300;
constexpr uint16_t RESUME_GAP_MS = 100, NODE_COMPLETE_GAP_MS = 300;
constexpr uint32_t MAC_RSP_LEN = 8, SHORT_FORM_LEN = 13, LONG_FORM_LEN = 27;

struct fp_timer {
    bool armed;
    uint32_t start_s, len_s;
    int target;
};

struct fp_ctx {
    int state, prev;
    fp_timer tm;
    KORA_FP_DONE_CB done;
    uint16_t cnt, set_idx, last_idx;
    uint8_t resend;
    uint64_t addr_set_ms;
    uint16_t addr_rsp_cnt;
    uint8_t reconfirm_cnt, fail_cnt, complete_cnt;
    uint64_t complete_ms;
    uint32_t iv_index;
    int local_idx; // the entry under local search
    fp_node nodes[FP_NODE_MAX];
};

std::mutex s_mu;
fp_ctx s;
std::atomic<uint8_t> s_running{0};
std::mutex s_cloud_mu;
GW_EZ_SET_ID s_cloud = nullptr; // the gateway's nodes in the cloud's list, fetched at start
uint32_t s_cloud_num = 0;

uint32_t now_s() { return uni_time_get_posix(); }
uint64_t now_ms() { return uni_time_get_uptime_ms(); }

void state_set(int st)
{
    s.prev = s.state;
    s.state = st;
}

// ms 0: at once (an armed switch stays armed); else the single timer, in whole seconds rounded up.
void fp_state_switch(int target, uint32_t ms)
{
    if (ms == 0) {
        state_set(target);
        return;
    }
    s.tm.armed = true;
    s.tm.start_s = now_s();
    s.tm.len_s = (ms + 999) / 1000;
    s.tm.target = target;
}

void fp_timer_refresh()
{
    if (s.tm.armed)
        s.tm.start_s = now_s();
}

void fp_timer_cancel() { s.tm.armed = false; }

void id_of(char out[8], uint16_t addr) { snprintf(out, 8, "%04x", addr); }

void send(uint16_t dst, uint32_t op, const uint8_t *p, uint16_t len)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.model_id = MESH_MODEL_VENDOR;
    m.opcode = MESH_VENDOR_OP(op);
    if (len)
        memcpy(m.payload, p, len);
    m.len = len;
    mesh_hal_model_msg_send(dst, dst, &m, nullptr, 0);
    memset(&m, 0, sizeof(m));
}

// A frame sent twice through the mesh queue, the second gap_ms after the first.
struct fp_repeat {
    uint16_t dst;
    uint32_t op;
    uint8_t p[4];
    uint16_t len;
};

void repeat_send(void *user)
{
    const fp_repeat *r = (const fp_repeat *)user;
    send(r->dst, r->op, r->p, r->len);
}

void repeat_free(void *user) { pal_free(user); }

void send_twice(uint16_t dst, uint32_t op, const uint8_t *p, uint16_t len, uint16_t gap_ms)
{
    for (int i = 0; i < 2; i++) {
        fp_repeat *r = (fp_repeat *)pal_malloc(sizeof(fp_repeat));
        if (!r)
            return;
        r->dst = dst;
        r->op = op;
        memcpy(r->p, p, len);
        r->len = len;
        reliable_trans_item req = mesh_reliable_req(2, r, repeat_free, repeat_send, 0, 1, gap_ms);
        mesh_reliable_add(&req);
    }
}

bool in_cloud(const char *id)
{
    std::lock_guard<std::mutex> g(s_cloud_mu);
    return s_cloud && s_cloud_num && gw_ez_set_find(s_cloud, id) == 0;
}

void fp_cloud_nodes_get()
{
    std::lock_guard<std::mutex> g(s_cloud_mu);
    s_cloud_num = 0;
    if (!s_cloud && gw_ez_set_create(&s_cloud) != 0) {
        s_cloud = nullptr;
        return;
    }
    if (mesh_cloud_nodes_fetch(s_cloud, "para null") == 0)
        gw_ez_set_get_num(s_cloud, &s_cloud_num);
    PR_DEBUG("FP cloud nodes: %u", s_cloud_num);
}

// ---- the states' work, under the mutex ----

void kora_fp_data_refresh()
{
    uint32_t seq = 0, iv = 0;
    int rt = pal_ble_mesh_device_get_seq(&seq, &iv);
    if (rt != 0) {
        PR_ERR("mesh info get fail:%d", rt);
        state_set(FP_STOP);
        return;
    }
    s.iv_index = iv;
    PR_NOTICE("get_ivindex 0x%x,cache it. \r\n", iv);
    mesh_local_info info;
    memset(&info, 0, sizeof(info));
    info.src_addr = (uint16_t)(0x6100 + kora_hal_random_range(7935));
    kora_fp_keys_get(info.net_key, info.app_key);
    rt = pal_mesh_prov_set_local_info(info);
    memset(&info, 0, sizeof(info));
    if (rt != 0) {
        PR_ERR("mesh info set fail:%d", rt);
        state_set(FP_STOP);
        return;
    }
    state_set(FP_BATCH_INIT);
    if (pal_ble_mesh_device_get_seq(&seq, &iv) == 0)
        PR_NOTICE("get_ivindex 0x%x \r\n", iv);
}

void fp_batch_init()
{
    memset(s.nodes, 0, sizeof(s.nodes));
    s.cnt = s.set_idx = s.addr_rsp_cnt = 0;
    s.last_idx = 0xFFFF;
    s.resend = 0;
    s.reconfirm_cnt = s.fail_cnt = s.complete_cnt = 0;
    s.local_idx = -1;
    state_set(FP_GET_MAC);
}

void fp_get_mac()
{
    uint16_t r = (uint16_t)(kora_hal_random_range(0x10000) & 0x4FFF);
    uint8_t p[4] = {0xFF, 0xFF, (uint8_t)r, (uint8_t)(r >> 8)};
    send(ALL, OP_MAC_REQ, p, sizeof p);
    state_set(FP_WAIT_MAC);
    fp_state_switch(FP_ADDR_DISTRIBUTE, MAC_WAIT_MS);
}

bool addr_taken(uint16_t a)
{
    for (uint16_t i = 0; i < s.cnt; i++)
        if (s.nodes[i].unicast == a)
            return true;
    return false;
}

// A repeated (or zero) address is drawn again; the pool is asked at most twice per device.
void mesh_addr_distribut()
{
    if (s.cnt == 0) {
        PR_NOTICE("[FP]0 == fp_cnt\r\n");
        state_set(FP_STOP);
        return;
    }
    uint16_t filled = 0;
    for (int draws = 0; filled < s.cnt && draws < 2 * s.cnt; draws++) {
        uint16_t a = 0;
        if (kora_gw_mesh_node_addr_alloc(&a) != 0) {
            PR_ERR("[FP]fp_new_mesh_addr = 0\r\n");
            state_set(FP_STOP);
            return;
        }
        if (a == 0 || addr_taken(a)) {
            PR_NOTICE("Repeat addr:0x%04x", a);
            continue;
        }
        s.nodes[filled++].unicast = a;
    }
    PR_NOTICE("mesh_addr_distribut fp_cnt:%d,count:%d", s.cnt, filled);
    state_set(FP_ADDR_SET);
}

void fp_addr_set()
{
    if (s.last_idx == s.set_idx) {
        if (++s.resend > 1) {
            s.resend = 0;
            s.set_idx++; // given up
        }
    } else {
        s.last_idx = s.set_idx;
        s.resend = 0;
    }
    while (s.set_idx < s.cnt && s.nodes[s.set_idx].unicast == 0) // no address: nothing to give
        s.set_idx++;
    if (s.set_idx >= s.cnt) {
        state_set(FP_SET_DATA);
        s.last_idx = 0xFFFF;
        return;
    }
    const fp_node &n = s.nodes[s.set_idx];
    uint8_t p[9];
    memcpy(p, n.mac, 6);
    p[6] = (uint8_t)n.unicast;
    p[7] = (uint8_t)(n.unicast >> 8);
    p[8] = 0x01;
    send(n.cur_addr, OP_ADDR_SET, p, sizeof p);
}

// The resume frame of a device bound before, twice through the queue.
void fp_resume_start(fp_node &n)
{
    mesh_local_info info;
    if (kora_gw_mesh_local_info_get(&info) != 0)
        return;
    memset(&info, 0, sizeof(info));
    uint32_t nid = 0, idx = 0;
    uint8_t p[4] = {0x01, 0, (uint8_t)n.old_addr, (uint8_t)(n.old_addr >> 8)};
    if (pal_ble_mesh_local_get_nid(&nid, &idx) == 0)
        p[1] = (uint8_t)nid;
    n.resume = 1;
    send_twice(n.unicast, OP_RESUME, p, sizeof p, RESUME_GAP_MS);
}

void fp_local_find()
{
    int i = s.local_idx;
    s.local_idx = -1;
    state_set(FP_ADDR_SET);
    if (i < 0 || i >= s.cnt)
        return;
    fp_node &n = s.nodes[i];
    mesh_local_info info;
    int rt = kora_gw_mesh_local_info_get(&info);
    memset(&info, 0, sizeof(info));
    if (rt != 0) {
        PR_ERR("kora_get_mesh_info fail,rt:%d", rt);
        return;
    }
    uint32_t nid = 0, idx = 0;
    rt = pal_ble_mesh_local_get_nid(&nid, &idx);
    if (rt != 0) {
        PR_INFO("pal_ble_mesh_local_get_nid fail,rt:%d", rt);
        return;
    }
    subdev_node *cur = nullptr;
    for (subdev_dev_if *r = kora_iot_dev_traversal(&cur); r; r = kora_iot_dev_traversal(&cur)) {
        uint8_t mac[6];
        if (r->tp != 1 || r->sub_tp != 0 || strlen(r->sm_mac) != 12 || !kora_mesh_hex_str_to_bytes(r->sm_mac, 12, mac) ||
            memcmp(mac, n.mac, 6) != 0)
            continue;
        PR_NOTICE("fp local find this dev %s", r->id);
        uint32_t old = 0;
        if (in_cloud(r->id) && kora_mesh_hex_str_to_u32(r->id, (uint32_t)strlen(r->id), &old) && old <= 0xFFFF) {
            n.old_addr = (uint16_t)old;
            fp_resume_start(n);
        } else {
            PR_NOTICE("dev id %s not in gw", r->id);
        }
        return;
    }
}

void fp_set_provison_data()
{
    bool any = false;
    for (uint16_t i = 0; i < s.cnt; i++)
        any = any || s.nodes[i].acked;
    if (!any) {
        PR_NOTICE("[FP]0 == addr_rsp\r\n");
        state_set(FP_STOP);
        return;
    }
    mesh_local_info info;
    if (kora_gw_mesh_local_info_get(&info) != 0)
        memset(&info, 0, sizeof(info));
    PR_NOTICE("g_iv_index 0x%x \r\n", s.iv_index);
    uint8_t p[44] = {0};
    memcpy(p, info.net_key, 16);
    kora_mesh_be32_put(p + 19, s.iv_index);
    p[23] = 0xFF;
    p[24] = 0xFF;
    memcpy(p + 28, info.app_key, 16);
    send(ALL, OP_PROV_DATA, p, sizeof p);
    memset(p, 0, sizeof p);
    memset(&info, 0, sizeof(info));
    state_set(FP_WAIT_DATA);
    fp_state_switch(FP_CONFIRM_SEND, DATA_WAIT_MS);
}

void fp_confirm_send()
{
    send(ALL, OP_CFRM_REQ, nullptr, 0);
    state_set(FP_WAIT_CONFIRM);
    fp_state_switch(FP_CONFIRM_CHECK, CFRM_WAIT_MS);
}

// Returns whether the publication addresses are to be configured (outside the mutex) before
// FP_COMPLETE.
bool fp_confirm_check()
{
    s.fail_cnt = 0;
    for (uint16_t i = 0; i < s.cnt; i++)
        if (s.nodes[i].acked && s.nodes[i].confirm == 0)
            s.fail_cnt++;
    if (s.reconfirm_cnt >= 2) {
        PR_NOTICE("[FP]fp_confirm_check0 fail_cnt:%d,fp_addr_rsp_cnt:%d,reconfirm_cnt:%d", s.fail_cnt, s.addr_rsp_cnt,
                  s.reconfirm_cnt);
        bool none = s.fail_cnt == s.addr_rsp_cnt;
        s.reconfirm_cnt = s.fail_cnt = 0;
        if (none) {
            state_set(FP_STOP);
            return false;
        }
        s.complete_cnt = 0;
        state_set(FP_COMPLETE);
        return true;
    }
    if (s.fail_cnt > 0) {
        PR_NOTICE("[FP]fp_confirm_check1 fail_cnt:%d,fp_addr_rsp_cnt:%d,reconfirm_cnt:%d", s.fail_cnt,
                  s.addr_rsp_cnt, s.reconfirm_cnt);
        state_set(FP_SET_DATA);
        s.reconfirm_cnt++;
        return false;
    }
    PR_NOTICE("[FP]fp_confirm_check2 fail_cnt:%d,fp_addr_rsp_cnt:%d,reconfirm_cnt:%d", s.fail_cnt, s.addr_rsp_cnt,
              s.reconfirm_cnt);
    s.complete_cnt = 0;
    state_set(FP_COMPLETE);
    s.reconfirm_cnt = 0;
    return true;
}

// Three broadcasts at least 300 ms apart, then the join.
void fp_complete_network_update()
{
    if (s.complete_cnt > 0 && now_ms() - s.complete_ms < COMPLETE_GAP_MS)
        return;
    if (s.complete_cnt++ > 2) {
        s.complete_cnt = 0;
        state_set(FP_DEVICE_JOIN);
        return;
    }
    uint16_t v = (uint16_t)(100 * s.cnt);
    uint8_t p[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    send(ALL, OP_COMPLETE, p, sizeof p);
    s.complete_ms = now_ms();
}

// ---- outside the mutex ----

// The publication address of a confirmed device that takes one: false when it failed.
bool fp_publish_addr_one(uint16_t unicast)
{
    uint16_t local_id = 0;
    if (gw_mesh_local_id_alloc(&local_id) != 0 || mesh_local_id_set_sync(unicast, local_id) != 1)
        return false;
    PR_DEBUG("Get publish addr ret:%d, addr:0x%04x", 0, local_id);
    kora_mesh_tmp_list_add(unicast, local_id);
    return true;
}

void fp_publish_addr_config()
{
    fp_node copy[FP_NODE_MAX];
    int cnt = kora_fast_provision_nodes_get(copy);
    for (int i = 0; i < cnt; i++) {
        const fp_node &n = copy[i];
        if (!n.acked || n.confirm != 1 || !(n.uddd_ext & 0x0400))
            continue;
        if (!fp_publish_addr_one(n.unicast)) {
            std::lock_guard<std::mutex> g(s_mu);
            s.nodes[i].publish_failed = 1;
        }
    }
}

int fp_recovery_post(void *data, uint32_t)
{
    int rt = mesh_cloud_recover_report(*(const uint16_t *)data);
    if (rt != 0)
        PR_ERR("fp recovery http err");
    return rt;
}

void fp_recovery_queue(uint16_t old_addr)
{
    uint16_t *a = (uint16_t *)pal_malloc(sizeof(uint16_t));
    if (!a)
        return;
    *a = old_addr;
    if (gw_reli_http_report_data(fp_recovery_post, repeat_free, a, 1) != 0)
        PR_ERR("fp recovery queue err");
}

int kora_fp_device_join(const fp_node &n)
{
    char ver[9], pid[17], mac[13], id[8];
    if (n.long_form) {
        snprintf(ver, sizeof ver, "%.8s", n.version_text);
        snprintf(pid, sizeof pid, "%.16s", n.pid);
    } else {
        snprintf(ver, sizeof ver, "%c.%c", (char)(n.version & 0xFF), (char)(n.version >> 8));
        snprintf(pid, sizeof pid, "%.8s", n.pid);
    }
    kora_mesh_hex_lower(mac, n.mac, 6);
    mac[12] = 0;
    id_of(id, n.unicast);
    kora_gw_mesh_dev_unbind_by_mac(mac);
    subdev_attr attr[2];
    memset(attr, 0, sizeof(attr));
    qx_iot_subdev_info info;
    memset(&info, 0, sizeof(info));
    info.tp = 1;
    uint16_t uddd = (uint16_t)(n.pk_type << 8 | n.pk_type >> 8);
    info.uddd = uddd;
    info.uddd2 = (uint16_t)(n.uddd_ext << 8 | n.uddd_ext >> 8);
    info.id = id;
    info.pid = pid;
    info.ver = ver;
    if (((n.pk_type >> 12) & 3) == 3) {
        attr[0].tp = 1;
        attr[1].tp = 0;
        snprintf(attr[0].ver, sizeof attr[0].ver, "%.10s", ver);
        snprintf(attr[1].ver, sizeof attr[1].ver, "%.10s", ver);
        info.attr = attr;
        info.attr_num = 2;
    }
    info.oem = n.is_FK;
    info.uuid = mac;
    info.mac = mac;
    PR_NOTICE("[FP]join id:%s pid:%s uddd:0x%04x ver:%s", id, pid, uddd, ver);
    int rt = kora_iot_subdev_bt_bind(0, &info);
    if (rt != 0)
        PR_ERR("kora_iot_sigmesh_bind op_ret:%d", rt);
    return rt;
}

void fp_device_join_all()
{
    fp_node copy[FP_NODE_MAX];
    int cnt = kora_fast_provision_nodes_get(copy);
    for (int i = 0; i < cnt; i++) {
        const fp_node &n = copy[i];
        if (!n.acked || n.handled || n.publish_failed)
            continue;
        uint8_t kept = 0;
        if (n.confirm == 1) {
            kept = kora_fp_device_join(n) == 0;
        } else if (n.confirm == 0xFE) {
            kept = 1;
            fp_recovery_queue(n.old_addr);
        } else {
            continue;
        }
        kora_gw_ble_fp_fail_cnt_reset();
        std::lock_guard<std::mutex> g(s_mu);
        s.nodes[i].handled = 1;
        s.nodes[i].kept = s.nodes[i].kept || kept;
    }
    std::lock_guard<std::mutex> g(s_mu);
    state_set(s_running ? FP_BATCH_INIT : FP_STOP);
}

// The end: every acked device not kept given up, the gateway's own network back on the NCP node,
// the completion once. A pending timed switch is cancelled, so the end runs once per start.
void kora_fp_stop()
{
    char ids[FP_NODE_MAX][8];
    int n = 0;
    KORA_FP_DONE_CB done;
    {
        std::lock_guard<std::mutex> g(s_mu);
        for (uint16_t i = 0; i < s.cnt; i++)
            if (s.nodes[i].acked && !s.nodes[i].kept)
                id_of(ids[n++], s.nodes[i].unicast);
        fp_timer_cancel();
        done = s.done;
    }
    for (int i = 0; i < n; i++)
        kora_gw_mesh_app_bind_notify(ids[i], 2);
    mesh_local_info info;
    if (kora_gw_mesh_local_info_get(&info) == 0) {
        {
            std::lock_guard<std::mutex> g(s_mu);
            s.iv_index = 0;
        }
        int rt = pal_mesh_prov_set_local_info(info);
        if (rt != 0)
            PR_ERR("mesh info set fail:%d", rt);
    } else {
        PR_WARN("mesh info get failed");
    }
    memset(&info, 0, sizeof(info));
    {
        std::lock_guard<std::mutex> g(s_mu);
        state_set(FP_IDLE);
    }
    if (done)
        done(1);
}

// ---- answers ----

void fp_get_rsp(uint16_t src, const uint8_t *p, uint16_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (len < MAC_RSP_LEN) {
        PR_ERR("[FP]mac rsp drop, src:0x%04x len:%u", src, len);
        return;
    }
    fp_timer_refresh();
    if (s.cnt > 15 || s.state > FP_WAIT_MAC)
        return;
    for (uint16_t i = 0; i < s.cnt; i++)
        if (!memcmp(s.nodes[i].mac, p, 6))
            return;
    fp_node &n = s.nodes[s.cnt++];
    memcpy(n.mac, p, 6);
    n.pk_type = (uint16_t)(p[6] | p[7] << 8);
    n.cur_addr = src;
}

void fp_addr_set_rsp(const uint8_t *p, uint16_t len)
{
    char id[8] = {0};
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (len >= 1 && len <= 2) {
            if (p[0] == 0) {
                PR_NOTICE("[FP]ERR:fp_addr_set_rsp already set addr\r\n");
                s.set_idx++;
            }
            return;
        }
        bool long_form = len >= 3 && p[2] > 1;
        if (len == 0 || len < (long_form ? LONG_FORM_LEN : SHORT_FORM_LEN)) {
            PR_ERR("[FP]addr set rsp drop, len:%u", len);
            return;
        }
        uint8_t b[LONG_FORM_LEN] = {0}; // bytes 13-14 of a short form may be missing: zero
        memcpy(b, p, len < sizeof b ? len : sizeof b);
        uint16_t addr = (uint16_t)(b[0] | b[1] << 8);
        int hit = -1;
        int from = s.set_idx < s.cnt ? s.set_idx : s.cnt - 1;
        for (int i = from; i >= 0; i--)
            if (s.nodes[i].unicast == addr && s.nodes[i].acked != 1) {
                hit = i;
                break;
            }
        if (hit < 0)
            return;
        fp_node &n = s.nodes[hit];
        s.addr_rsp_cnt++;
        n.acked = 1;
        n.long_form = long_form;
        n.is_FK = long_form ? (b[2] & 1) : b[2];
        if (long_form) {
            memcpy(n.pid, b + 3, 16);
            memcpy(n.version_text, b + 19, 8);
        } else {
            memcpy(n.pid, b + 3, 8);
            n.version = (uint16_t)(b[11] | b[12] << 8);
            n.uddd_ext = len > 8 ? (uint16_t)(b[13] | b[14] << 8) : 0;
        }
        id_of(id, n.unicast);
        PR_NOTICE("[FP]addr rsp mac:%02x%02x%02x%02x%02x%02x addr:0x%04x pid:%s", n.mac[0], n.mac[1], n.mac[2],
                  n.mac[3], n.mac[4], n.mac[5], n.unicast, n.pid);
        if (hit == s.set_idx) {
            PR_NOTICE("[FP]fp_set_addr_idx:%d, uddd_ext = %04x", s.set_idx, n.uddd_ext);
            s.set_idx++;
            if ((b[13] | b[14] << 8) & 0x8000) {
                s.local_idx = hit;
                state_set(FP_LOCAL_FIND);
            }
        }
    }
    kora_gw_mesh_app_bind_notify(id, 0);
}

void fp_cfrm_rsp(uint16_t src, const uint8_t *p, uint16_t len)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (len == 1) {
            PR_ERR("[FP]cfrm rsp drop, src:0x%04x len:%u", src, len);
            return;
        }
        for (uint16_t i = 0; i < s.cnt; i++) {
            fp_node &n = s.nodes[i];
            if (n.unicast != src || src == 0)
                continue;
            if (len == 0) {
                n.confirm = 1;
                PR_NOTICE("[FP]mesh_addr:%04x\r\n", src);
            } else if (p[0] == 1 && p[1] == 1) {
                n.confirm = 1;
            } else if (n.resume) {
                if (p[0] == 1 && p[1] == 0)
                    n.confirm = 0xFE;
                PR_NOTICE("[FP] --cfrm_rsp mesh addr:%04x, resume resut %d", src, p[0]);
            }
            return;
        }
    }
    // A device of this gateway that missed its switch-over (fP_confirm_send_specific_node).
    char id[8];
    id_of(id, src);
    if (!kora_iot_is_subdev_exist(id))
        return;
    PR_NOTICE("[FP]fP_confirm_send_specific_node:0x%04x", src);
    uint8_t v[2] = {200, 0};
    send_twice(src, OP_COMPLETE, v, sizeof v, NODE_COMPLETE_GAP_MS);
}

} // namespace

int kora_fast_provision_start(KORA_FP_DONE_CB done)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_running = 1;
        s.done = done;
        if (s.state != FP_IDLE) {
            PR_NOTICE("[FP]state is not idle :%d\r\n", s.state);
            return 0;
        }
    }
    fp_cloud_nodes_get();
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s.state == FP_IDLE)
            state_set(FP_DATA_REFRESH);
    }
    kora_gw_mesh_mgr_wake(); // the manager steps it from its next pass
    return 0;
}

int kora_fast_provision_stop(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_running = 0;
    fp_timer_cancel(); // no switch fires after the end
    return 0;
}

void kora_fast_provision_run(void)
{
    int st;
    bool publish = false;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s.tm.armed) {
            uint32_t now = now_s();
            if (now < s.tm.start_s) {
                s.tm.start_s = now;
            } else if (now - s.tm.start_s >= s.tm.len_s) {
                s.tm.armed = false;
                state_set(s.tm.target);
            }
        }
        if (s.state == FP_IDLE)
            return;
        if (s.state != FP_STOP && !s_running) {
            state_set(FP_STOP);
            return;
        }
        st = s.state;
        switch (st) {
        case FP_DATA_REFRESH:
            kora_fp_data_refresh();
            break;
        case FP_BATCH_INIT:
            fp_batch_init();
            break;
        case FP_GET_MAC:
            fp_get_mac();
            break;
        case FP_ADDR_DISTRIBUTE:
            mesh_addr_distribut();
            break;
        case FP_ADDR_SET:
            if (now_ms() - s.addr_set_ms > ADDR_SET_GAP_MS) {
                fp_addr_set();
                s.addr_set_ms = now_ms();
            }
            break;
        case FP_LOCAL_FIND:
            fp_local_find();
            break;
        case FP_SET_DATA:
            fp_set_provison_data();
            break;
        case FP_CONFIRM_SEND:
            fp_confirm_send();
            break;
        case FP_CONFIRM_CHECK:
            publish = fp_confirm_check();
            break;
        case FP_COMPLETE:
            fp_complete_network_update();
            break;
        default: // the waits; the join and the end run below
            break;
        }
    }
    if (publish)
        fp_publish_addr_config();
    else if (st == FP_DEVICE_JOIN)
        fp_device_join_all();
    else if (st == FP_STOP)
        kora_fp_stop();
}

int kora_fast_provision_init(void)
{
    PR_NOTICE("[FP]kora_fast_provision_init\r\n");
    return 0;
}

int kora_fast_provision_idle(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s.state == FP_IDLE && !s.tm.armed;
}

int kora_fast_provision_is_busy(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s.state != FP_IDLE;
}

int kora_fast_provision_state_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s.state;
}

void fp_vendor_msg_handle(uint16_t src, const mesh_model_msg *msg)
{
    if (!msg)
        return;
    switch (msg->opcode) {
    case MESH_VENDOR_OP(OP_MAC_RSP):
        fp_get_rsp(src, msg->payload, msg->len);
        break;
    case MESH_VENDOR_OP(OP_ADDR_RSP):
        fp_addr_set_rsp(msg->payload, msg->len);
        break;
    case MESH_VENDOR_OP(OP_CFRM_RSP):
        fp_cfrm_rsp(src, msg->payload, msg->len);
        break;
    default: // the gateway's own frames
        PR_DEBUG("[FP]op:0x%x from 0x%04x ignored", msg->opcode, src);
        break;
    }
}

void kora_fast_provision_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s, 0, sizeof(s));
    s.local_idx = -1;
    s.last_idx = 0xFFFF;
    s_running = 0;
}

int kora_fast_provision_nodes_get(fp_node out[FP_NODE_MAX])
{
    std::lock_guard<std::mutex> g(s_mu);
    memcpy(out, s.nodes, sizeof(s.nodes));
    return s.cnt;
}

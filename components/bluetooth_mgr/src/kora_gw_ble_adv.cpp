// The advertising cache: the last advertisement and scan response of every device of the gateway's
// BLE device protocol that is heard, one node per MAC (at most 100; a full cache is cleared). A
// complete sighting outside joining goes to the scan path; while BLE joining runs the cache is the
// candidate list offered to the join path, one a second with a back-off per device; advertisements
// of bound devices refresh their presence and carry their data points on.
//
// One mutex guards the nodes and their count. Calls out (scan path, device list, roaming, the
// central, the vendor command, the join state) are made with it released, on copies. Offers made
// from the BLE host's thread go to the owner's queue thread (at most one waiting per device): the
// scan path may call the cloud.
#include <mutex>
#include <string.h>

#include "ble_adv.h"
#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_bt_gw_vendor_ncp.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_ble_scan_path.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "kora_iot_com_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#define ADV_NODE_MAX 100
#define ADV_DATA_MAX 32 // legacy advertising carries at most 31 bytes
#define ADV_AGE_S 180
#define ADV_JOIN_OFFERS 3
#define ADV_JOIN_BACKOFF_S 5 // times (join_cnt + 1) between offers of one device
#define ADV_RESTART_IDLE_S 6 // an empty join pass restarts scanning after more than this
#define ADV_REOPEN_S 14      // outside joining scanning is reopened after more than this
#define ADV_F_ADV 0x01
#define ADV_F_RSP 0x02
#define ADV_F_BOTH (ADV_F_ADV | ADV_F_RSP)
#define UUID16_KIT 0xFD50

typedef struct ble_adv_node {
    uint8_t flags;
    uint8_t mac[6];
    uint8_t adv_data[ADV_DATA_MAX];
    uint16_t adv_len;
    uint8_t rsp_data[ADV_DATA_MAX];
    uint16_t rsp_len;
    int8_t rssi;
    uint32_t seen_time;
    int32_t addr_type;
    uint8_t join_cnt;
    uint32_t join_time;
    uint8_t bound;
    uint16_t uuid16;
    uint8_t forbid_conn;
    uint8_t seen; // a report came since the last ageing pass, which stamps seen_time
    struct ble_adv_node *next;
    struct ble_adv_node *hnext; // next in its bucket of the MAC index
} ble_adv_node;

// The nodes stay in arrival order (the join pass offers the first candidate); an index by MAC
// keeps a report, which comes many times a second, from walking them all.
#define ADV_BUCKETS 64
static unsigned bucket_of(const uint8_t mac[6]) { return (unsigned)(mac[5] ^ (mac[4] << 3) ^ mac[3]) % ADV_BUCKETS; }

static std::mutex s_mu;
static struct {
    ble_adv_node *head;
    ble_adv_node *bucket[ADV_BUCKETS];
    uint16_t dev_adv_num;
    // MACs whose offer waits on the owner's queue thread.
    uint8_t waiting[8][6];
    uint8_t waiting_n;
} s_adv;
// Touched only by the "ble_mgr" thread's passes.
static struct {
    uint32_t join_sec;    // second of the last join pass, 0 before the first
    uint32_t last_offer;  // last offer or scan restart
    uint32_t reopen_time; // last scan reopen, 0 before the first call
    uint8_t join_started, reopen_started;
} s_pass;
static void (*s_submit_fn)(const ble_master_scan_report *rep);

static int lvl(void) { return kora_gw_bt_log_level_get(); }

static void nodes_free(void)
{
    for (ble_adv_node *n = s_adv.head, *next; n; n = next) {
        next = n->next;
        pal_free(n);
    }
    s_adv.head = nullptr;
    memset(s_adv.bucket, 0, sizeof(s_adv.bucket));
    s_adv.dev_adv_num = 0;
}

int kora_ble_adv_init(void)
{
    kora_gw_ble_adv_cache_reset();
    return 0;
}

void kora_gw_ble_adv_cache_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    nodes_free();
    s_adv.waiting_n = 0;
    memset(&s_pass, 0, sizeof(s_pass));
}

static ble_adv_node *node_find(const uint8_t mac[6])
{
    for (ble_adv_node *n = s_adv.bucket[bucket_of(mac)]; n; n = n->hnext)
        if (memcmp(n->mac, mac, 6) == 0)
            return n;
    return nullptr;
}

static void node_unlink(ble_adv_node *node)
{
    for (ble_adv_node **b = &s_adv.bucket[bucket_of(node->mac)]; *b; b = &(*b)->hnext)
        if (*b == node) {
            *b = node->hnext;
            break;
        }
    for (ble_adv_node **p = &s_adv.head; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            s_adv.dev_adv_num--;
            pal_free(node);
            return;
        }
}

// At most 32 bytes: from 16 on as two overlapping 16-byte moves (a string move costs more for
// so few bytes).
static void data_copy(uint8_t *dst, const uint8_t *src, uint8_t len)
{
    if (len >= 16) {
        memcpy(dst, src, 16);
        memcpy(dst + len - 16, src + len - 16, 16);
    } else {
        memcpy(dst, src, len);
    }
}

// The node of the report's MAC brought up to date (mutex held); null when none results.
static ble_adv_node *node_update(const pal_ble_event *ev, const ble_master_adv_check *chk)
{
    bool rsp = ev->adv.adv_type == 1;
    if (ev->adv.data_len > ADV_DATA_MAX) {
        PR_DEBUG(MAC_FMT "adv len %d too long", MAC_ARGS(ev->adv.addr), ev->adv.data_len);
        return nullptr;
    }
    ble_adv_node *n = node_find(ev->adv.addr);
    if (!n) {
        if (rsp) // a scan response alone never makes a node
            return nullptr;
        n = (ble_adv_node *)pal_malloc(sizeof(*n));
        if (!n)
            return nullptr;
        if (s_adv.dev_adv_num >= ADV_NODE_MAX) {
            PR_WARN("dev_adv_num[%d] too many, clear all", s_adv.dev_adv_num);
            nodes_free();
        }
        memset(n, 0, sizeof(*n));
        memcpy(n->mac, ev->adv.addr, 6);
        ble_adv_node **tail = &s_adv.head;
        while (*tail)
            tail = &(*tail)->next;
        *tail = n;
        unsigned b = bucket_of(n->mac);
        n->hnext = s_adv.bucket[b];
        s_adv.bucket[b] = n;
        s_adv.dev_adv_num++;
        if (lvl() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "add dev_num:%d", MAC_ARGS(n->mac), s_adv.dev_adv_num);
        kora_gw_ble_mgr_wake(); // its ageing is reckoned from the next pass
    }
    if (chk->svc_uuid)
        n->uuid16 = chk->svc_uuid;
    if (n->uuid16 == UUID16_KIT) {
        if (chk->svc_uuid)
            n->bound = chk->adv_bond ? 1 : 0;
    } else if (n->uuid16 && (chk->ad_flags & 0x04)) {
        n->bound = chk->mfr_bit ? 1 : 0;
    }
    if (rsp) {
        data_copy(n->rsp_data, ev->adv.data, ev->adv.data_len);
        n->rsp_len = ev->adv.data_len;
        n->flags |= ADV_F_RSP;
    } else {
        data_copy(n->adv_data, ev->adv.data, ev->adv.data_len);
        n->adv_len = ev->adv.data_len;
        n->flags |= ADV_F_ADV;
    }
    n->seen = 1; // stamped by the next ageing pass, within one loop iteration: no clock read here
    n->rssi = ev->adv.rssi;
    n->addr_type = ev->adv.addr_type;
    if (chk->forbid_conn)
        n->forbid_conn = 1;
    return n;
}

// The advertisement followed by the scan response, as one sighting of kind 2, to the scan path.
static int join_submit(const ble_adv_node *n)
{
    if (!n) {
        PR_ERR("invalid param");
        return -2;
    }
    uint8_t data[2 * ADV_DATA_MAX];
    memcpy(data, n->adv_data, n->adv_len);
    memcpy(data + n->adv_len, n->rsp_data, n->rsp_len);
    ble_master_scan_report rep = {(uint8_t)n->addr_type, {0}, 2, 0, data, (uint8_t)(n->adv_len + n->rsp_len)};
    memcpy(rep.mac, n->mac, 6);
    // An unbound device already listed is being joined: admitting it again would drop its link
    // and fetch its keys anew, so only its link request follows.
    ble_dev_node d;
    if (kora_ble_dev_node_get_by_mac(n->mac, &d) == 0 && !d.si.bond) {
        kora_ble_dev_link_req(&d, 0);
        memset(&d, 0, sizeof(d));
        return 0;
    }
    void (*fn)(const ble_master_scan_report *);
    {
        std::lock_guard<std::mutex> g(s_mu);
        fn = s_submit_fn;
    }
    (fn ? fn : kora_gw_ble_scan_info_proc)(&rep);
    return 0;
}

// Marks mac waiting (on: false when it waits already or the list is full) or no longer waiting.
static bool waiting_mark(const uint8_t mac[6], bool on)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (uint8_t i = 0; i < s_adv.waiting_n; i++)
        if (memcmp(s_adv.waiting[i], mac, 6) == 0) {
            if (!on)
                memcpy(s_adv.waiting[i], s_adv.waiting[--s_adv.waiting_n], 6);
            return false;
        }
    if (!on || s_adv.waiting_n >= sizeof(s_adv.waiting) / sizeof(s_adv.waiting[0]))
        return false;
    memcpy(s_adv.waiting[s_adv.waiting_n++], mac, 6);
    return true;
}

static void offer_run(void *arg)
{
    ble_adv_node *n = (ble_adv_node *)arg;
    join_submit(n);
    waiting_mark(n->mac, false);
    pal_free(n);
}

static void offer_post(const ble_adv_node *copy)
{
    if (!waiting_mark(copy->mac, true))
        return;
    ble_adv_node *j = (ble_adv_node *)pal_malloc(sizeof(*j));
    if (j) {
        *j = *copy;
        if (kora_gw_ble_queue_post(offer_run, j) == 0)
            return;
        pal_free(j);
    }
    waiting_mark(copy->mac, false);
}

static int rssi_update(const uint8_t mac[6], int8_t rssi)
{
    ble_dev_node d;
    int r = kora_ble_dev_node_get_by_mac(mac, &d);
    if (r != 0)
        return r;
    d.rssi = rssi;
    r = kora_ble_dev_scan_online(&d);
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_adv_report_proc(const pal_ble_event *ev, int permit, const void *parsed)
{
    const ble_master_adv_check *chk = (const ble_master_adv_check *)parsed;
    if (!ev || !chk || !ev->adv.data)
        return 0;
    bool rsp = ev->adv.adv_type == 1, offer = false;
    uint8_t flags, bound;
    ble_adv_node copy;
    {
        std::lock_guard<std::mutex> g(s_mu);
        ble_adv_node *n = node_update(ev, chk);
        if (!n)
            return 0;
        flags = n->flags;
        bound = n->bound;
        offer = flags == ADV_F_BOTH && rsp && !permit && !chk->forbid_conn && !n->forbid_conn;
        if (offer) {
            copy = *n;
            copy.next = nullptr;
        }
    }
    if (offer)
        offer_post(&copy);
    if (!bound || rsp)
        return 0;
    const uint8_t *mac = ev->adv.addr;
    if (chk->roaming) {
        if (chk->adv_dp) {
            kora_ble_roam_adv_proc(mac, ev->adv.data, ev->adv.data_len);
            return 0;
        }
        if (!chk->id_mismatch) {
            rssi_update(mac, ev->adv.rssi);
            kora_ble_roam_adv_proc(mac, nullptr, 0);
        }
        return 0;
    }
    if (flags != ADV_F_BOTH)
        return 0;
    rssi_update(mac, ev->adv.rssi);
    if (chk->adv_dp) {
        if (lvl() > LOG_LEVEL_DEBUG)
            PR_TRACE(MAC_FMT "dp rpt... %d", MAC_ARGS(mac), 0);
        kora_ble_master_adv_report(mac, ev->adv.data, ev->adv.data_len);
    }
    return 0;
}

int kora_ble_adv_add_from_cache(void)
{
    if (!(kora_gw_bt_types_get() & BT_CFG_BLE))
        return -1;
    uint32_t now = kora_gw_ble_now_s();
    if (now < s_pass.join_sec) {
        s_pass.join_sec = now;
        return -1;
    }
    if (s_pass.join_started && now == s_pass.join_sec)
        return -1;
    if (!s_pass.join_started) {
        s_pass.join_started = 1;
        s_pass.last_offer = now;
    }
    s_pass.join_sec = now;
    if (kora_ble_dev_conn_busy() || kora_gw_ble_join_stat_get() != BT_JOIN_BE_RUNNING)
        return -1;
    ble_adv_node *taken = nullptr;
    {
        std::lock_guard<std::mutex> g(s_mu);
        for (uint8_t i = 0; i < ADV_JOIN_OFFERS && !taken; i++)
            for (ble_adv_node *n = s_adv.head; n && !taken; n = n->next) {
                if (n->flags != ADV_F_BOTH || n->bound || n->forbid_conn || n->join_cnt > i)
                    continue;
                if (now < n->join_time) {
                    n->join_time = now;
                    continue;
                }
                if (now - n->join_time < ADV_JOIN_BACKOFF_S * (n->join_cnt + 1u) ||
                    kora_ble_master_dev_exist(n->mac) == 1)
                    continue;
                if (lvl() > LOG_LEVEL_INFO)
                    PR_DEBUG(MAC_FMT "add dev from cache list,join_cnt:%d", MAC_ARGS(n->mac), n->join_cnt);
                taken = (ble_adv_node *)pal_malloc(sizeof(*taken));
                if (!taken) {
                    PR_ERR("Malloc err.");
                    return -3;
                }
                *taken = *n;
                n->join_cnt++;
                n->join_time = now;
            }
    }
    if (taken) {
        join_submit(taken);
        pal_free(taken);
        s_pass.last_offer = kora_gw_ble_now_s();
        return 0;
    }
    if (!kora_gw_bt_mesh_busy_get() && kora_gw_ble_since(&s_pass.last_offer, now) > ADV_RESTART_IDLE_S) {
        PR_DEBUG("close and open scan.");
        kora_bt_ncp_scan_restart();
        s_pass.last_offer = now;
    }
    if (kora_gw_ble_join_stat_get() == BT_JOIN_BE_RUNNING)
        kora_gw_ble_join_stat_set(BT_JOIN_BE_STOP);
    return 0;
}

void kora_ble_adv_age_proc(void)
{
    uint32_t now = kora_gw_ble_now_s();
    bool hold = kora_gw_ble_join_stat_get() == BT_JOIN_FP_RUNNING; // nothing ages during fast provisioning
    std::lock_guard<std::mutex> g(s_mu);
    for (ble_adv_node *n = s_adv.head, *next; n; n = next) {
        next = n->next;
        if (hold || n->seen) {
            n->seen_time = now;
            n->seen = 0;
        } else if (kora_gw_ble_since(&n->seen_time, now) >= ADV_AGE_S) {
            if (lvl() > LOG_LEVEL_INFO)
                PR_DEBUG(MAC_FMT "mac aged,age time:%d.", MAC_ARGS(n->mac), ADV_AGE_S);
            node_unlink(n);
        }
    }
}

void kora_ble_adv_scan_reopen(void)
{
    uint32_t now = kora_gw_ble_now_s();
    if (!s_pass.reopen_started) {
        s_pass.reopen_started = 1;
        s_pass.reopen_time = now;
        return;
    }
    if (kora_gw_ble_since(&s_pass.reopen_time, now) <= ADV_REOPEN_S)
        return;
    if (kora_iot_get_gw_active_stat() == 2 && !kora_ble_dev_conn_busy()) {
        if (lvl() > LOG_LEVEL_DEBUG)
            PR_TRACE("reopen adv scan");
        kora_bt_ncp_scan_restart();
    }
    s_pass.reopen_time = now;
}

uint32_t kora_ble_adv_due_s(uint32_t now, int reopen)
{
    uint32_t due = KORA_GW_BLE_NEVER;
    if (reopen)
        kora_gw_ble_due_min(&due, s_pass.reopen_started ? kora_gw_ble_due(s_pass.reopen_time, ADV_REOPEN_S + 1, now)
                                                        : now);
    // A sighting since the last pass is stamped by the next one, which comes within 15 s, so that
    // a node ages at most that much late.
    std::lock_guard<std::mutex> g(s_mu);
    for (const ble_adv_node *n = s_adv.head; n; n = n->next)
        kora_gw_ble_due_min(&due, n->seen ? now + ADV_REOPEN_S + 1 : kora_gw_ble_due(n->seen_time, ADV_AGE_S, now));
    return due;
}

void kora_ble_adv_node_del(const uint8_t mac[6])
{
    if (!mac)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    ble_adv_node *n = node_find(mac);
    if (!n)
        return;
    if (lvl() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "adv node del.%d", MAC_ARGS(mac), 1);
    node_unlink(n);
}

void kora_ble_adv_join_cnt_clear(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (ble_adv_node *n = s_adv.head; n; n = n->next) {
        n->join_cnt = 0;
        n->join_time = 0;
    }
}

int kora_ble_adv_node_num(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_adv.dev_adv_num;
}

int kora_ble_adv_node_get(const uint8_t mac[6], uint8_t *flags, uint8_t *join_cnt, uint8_t *bound)
{
    if (!mac)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    ble_adv_node *n = node_find(mac);
    if (!n)
        return -6;
    if (flags)
        *flags = n->flags;
    if (join_cnt)
        *join_cnt = n->join_cnt;
    if (bound)
        *bound = n->bound;
    return 0;
}

void kora_ble_adv_submit_fn_set(void (*fn)(const ble_master_scan_report *rep))
{
    std::lock_guard<std::mutex> g(s_mu);
    s_submit_fn = fn;
}

// A complete sighting handed to the scan path directly (the owner's tools and tests).
void kora_gw_ble_adv_proc(uint8_t addr_type, const uint8_t mac[6], int8_t rssi, const uint8_t *data, uint8_t len)
{
    if (!mac || !data)
        return;
    ble_master_scan_report rep = {addr_type, {0}, 2, rssi, data, len};
    memcpy(rep.mac, mac, 6);
    kora_gw_ble_scan_info_proc(&rep);
}

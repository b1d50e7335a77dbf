// Beacon device management: the module record with its device list, the join window, the join
// and pair state machine stepped by "ble_mgr", and the lookups and setters of the other beacon
// files. One module mutex guards the list, every entry and the window; v1 messages are built
// under it and sent once it is released (their pauses reach 500 ms per payload), and cloud calls
// are posted as background jobs.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

#include "ble_master_owner.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_beacon_rpl.h"
#include "kora_gw_beacon_svc.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"

#define JOINING_MAX 3
#define V2_PREBIND_TIMEOUT_S 29
#define V1_STEP_TIMEOUT_S 5
#define V1_KEY_TIMEOUT_S 2
#define V2_PAIR_RETRY_S 2
#define CLOSE_GRACE_S 4
#define V1_CMD_KEY 2
#define V1_CODE_CONFIRM 768
#define V1_CODE_NOTIFY 769
#define V1_CODE_PING 770
#define V2_SUB_CONTROL 1
#define V2_CTRL_UNBIND 2
// v1 device flags: the device takes no beacon key exchange.
#define V1_FLAG_NO_KEY_EXCHANGE 0x80

static const char *const STAT_NAMES[] = {
    "INIT", "PAIR", "RECV_PAIR_MSG", "REQ_DECODE_PAIR_MSG", "WAIT_PAIR_UPLOAD", "DECODE_PAIR_MSG_OK",
    "REQ_JOIN", "JOIN", "SEND_BEACON_KEY", "BEACON_KEY_RESP", "JOIN_NOTIFY", "JOIN_NOTIFY_RESP", "CHECK_SN",
    "JOIN_SUCCESS", "JOIN_FAIL",
};

struct beacon_mgr_t {
    beacon_dev_node *list;
    uint32_t dev_num;
    int permit;
    uint32_t permit_timeout;
    uint32_t open_time;
    uint32_t close_time;
    int active;
    int pair_lock;
    uint8_t lock_mac[6];
    int pair_exchange;
};

static std::mutex s_mu;
static std::atomic<int> s_inited;
static beacon_mgr_t beacon_mgr;
// The gateway beacon key, cached once loaded; read by the receive path without the mutex.
static uint8_t s_gw_key[16];
static std::atomic<int> s_gw_key_loaded;
static std::atomic<int> s_permit_seen;

uint32_t kora_gw_beacon_now(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

int kora_gw_beacon_inited(void) { return s_inited; }

uint32_t kora_gw_beacon_sn_next(uint32_t sn) { return sn >= BEACON_SN_MAX ? 0 : sn + 1; }

const char *kora_gw_beacon_stat_name(uint32_t stat)
{
    if (stat < sizeof STAT_NAMES / sizeof STAT_NAMES[0])
        return STAT_NAMES[stat];
    PR_ERR("stat: %d error", (int)stat);
    return "UNKNOW";
}

// The cache is written once, by whichever of the manager's pass and a send comes first.
static void gw_key_load(void)
{
    static std::mutex load_mu;
    if (s_gw_key_loaded)
        return;
    std::lock_guard<std::mutex> g(load_mu);
    uint8_t k[16];
    if (!s_gw_key_loaded && kora_gw_bt_beacon_key_copy(k, sizeof k) == 0) {
        memcpy(s_gw_key, k, 16);
        s_gw_key_loaded = 1;
    }
    memset(k, 0, sizeof k);
}

// A send right after the start, before the manager's first pass, loads the cache itself.
int kora_gw_beacon_gw_key(uint8_t key[16])
{
    gw_key_load();
    if (!s_gw_key_loaded)
        return -6;
    memcpy(key, s_gw_key, 16);
    return 0;
}

// Stamps before now count from now (the clock went back).
static uint32_t age(uint32_t *stamp, uint32_t now)
{
    if (now < *stamp)
        *stamp = now;
    return now - *stamp;
}

static bool two_s_passed(uint32_t *stamp, uint32_t now)
{
    age(stamp, now);
    return now != *stamp && now != *stamp + 1;
}

// ---- List ----

static beacon_dev_node *find_mac(const uint8_t mac[6])
{
    for (beacon_dev_node *d = beacon_mgr.list; d; d = d->next)
        if (memcmp(d->auth_key.mac, mac, 6) == 0)
            return d;
    return nullptr;
}

static beacon_dev_node *find_addr(uint16_t addr)
{
    for (beacon_dev_node *d = beacon_mgr.list; d; d = d->next)
        if (d->node_addr == addr)
            return d;
    return nullptr;
}

static bool id_to_mac(const char *id, uint8_t mac[6])
{
    if (!id || strlen(id) < 12)
        return false;
    for (int i = 0; i < 12; i++) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    kora_gw_bt_str_to_hex(mac, id, 6);
    return true;
}

static beacon_dev_node *find_id(const char *id)
{
    uint8_t mac[6];
    return id_to_mac(id, mac) ? find_mac(mac) : nullptr;
}

#define MAC_FMT "MAC: %02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

static beacon_dev_node *node_new(const uint8_t mac[6])
{
    beacon_dev_node *d = (beacon_dev_node *)pal_calloc(1, sizeof *d);
    uint8_t *buf = (uint8_t *)pal_calloc(1, BEACON_PAIR_BUF_LEN);
    if (!d || !buf) {
        pal_free(d);
        pal_free(buf);
        return nullptr;
    }
    d->auth_key.pair_buf = buf;
    memcpy(d->auth_key.mac, mac, 6);
    kora_gw_bt_hex_to_str_lower(d->auth_key.mac_str, mac, 6);
    beacon_dev_node **p = &beacon_mgr.list;
    while (*p)
        p = &(*p)->next;
    *p = d;
    beacon_mgr.dev_num++;
    PR_DEBUG(MAC_FMT " add beacon dev_num:%d", MAC_ARG(mac), (int)beacon_mgr.dev_num);
    kora_gw_ble_mgr_wake(); // the join step takes it from the next pass
    return d;
}

static void node_free(beacon_dev_node *d)
{
    pal_free(d->auth_key.encrypted_data);
    pal_free(d->auth_key.pair_buf);
    if (d->joined) {
        memset(d->joined->key1, 0, sizeof d->joined->key1);
        pal_free(d->joined);
    }
    memset(d->key1, 0, sizeof d->key1);
    pal_free(d);
}

static void node_remove(beacon_dev_node *d)
{
    for (beacon_dev_node **p = &beacon_mgr.list; *p; p = &(*p)->next)
        if (*p == d) {
            *p = d->next;
            beacon_mgr.dev_num--;
            PR_DEBUG(MAC_FMT " del dev_num:%d", MAC_ARG(d->auth_key.mac), (int)beacon_mgr.dev_num);
            node_free(d);
            return;
        }
}

static uint32_t joining_num(void)
{
    uint32_t n = 0;
    for (beacon_dev_node *d = beacon_mgr.list; d; d = d->next)
        if (d->stat >= BEACON_PAIR && d->stat <= BEACON_CHECK_SN)
            n++;
    return n;
}

// A joined device's new pairing failed: its joined entry comes back as it was (the device named
// by a copied, altered or forged request or packet keeps its pairing), with the v2 randoms heard
// meanwhile and the v1 numbers the device holds: those of the commands sent while it paired, or,
// once the key exchange numbered from 0, those kept aside at its start.
static void joined_restore(beacon_dev_node *d)
{
    beacon_dev_node *k = d->joined, *next = d->next;
    char old[BEACON_OLD_SRAND_MAX][9];
    memcpy(old, d->old_srand, sizeof old);
    uint32_t sn = (d->auth_key.stat_flag & (1u << (BEACON_SEND_BEACON_KEY + 2))) ? k->sn : d->sn;
    uint32_t grp_sn = d->grp_sn;
    pal_free(d->auth_key.encrypted_data);
    pal_free(d->auth_key.pair_buf);
    *d = *k;
    d->next = next;
    d->joined = nullptr;
    memcpy(d->old_srand, old, sizeof old);
    if (!d->v2) {
        d->sn = sn;
        d->grp_sn = grp_sn;
    }
    memset(k->key1, 0, sizeof k->key1);
    pal_free(k);
    d->stat = BEACON_JOIN_SUCCESS;
    d->stat_time = kora_gw_beacon_now();
    PR_NOTICE(MAC_FMT " new pairing ended without the device, joined entry kept, node_addr:0x%04x",
              MAC_ARG(d->auth_key.mac), d->node_addr);
}

int kora_gw_beacon_set_stat(beacon_dev_node *dev, uint32_t stat)
{
    if (!dev)
        return -2;
    kora_gw_ble_mgr_wake(); // the join step looks at the entry in the next pass
    if (dev->joined && stat == BEACON_JOIN_FAIL) {
        joined_restore(dev);
        return 0;
    }
    if (dev->joined && stat == BEACON_JOIN_SUCCESS) {
        memset(dev->joined->key1, 0, sizeof dev->joined->key1);
        pal_free(dev->joined);
        dev->joined = nullptr;
    }
    dev->stat = stat;
    dev->stat_time = kora_gw_beacon_now();
    if (stat != BEACON_JOIN_FAIL && stat + 2 < 32)
        dev->auth_key.stat_flag |= 1u << (stat + 2);
    if (kora_gw_bt_log_level_get() > 1)
        PR_NOTICE(MAC_FMT " set beacon stat:%s 0x%08x", MAC_ARG(dev->auth_key.mac), kora_gw_beacon_stat_name(stat),
                  dev->auth_key.stat_flag);
    return 0;
}

// ---- Public lookups ----

void kora_gw_beacon_lock(void) { s_mu.lock(); }
void kora_gw_beacon_unlock(void) { s_mu.unlock(); }

beacon_dev_node *kora_gw_beacon_dev_get(const char *id) { return find_id(id); }
beacon_dev_node *kora_gw_beacon_dev_get_by_addr(uint16_t addr) { return find_addr(addr); }

static int key_copy(beacon_dev_node *d, char *buf, uint32_t len)
{
    if (!d->key1[0])
        return -12558;
    if (buf && len) {
        strncpy(buf, d->key1, len - 1);
        buf[len - 1] = 0;
    }
    return 0;
}

int kora_gw_beacon_get_dev_key(const char *id, char *buf, uint32_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (!d) {
        PR_DEBUG("get dev_key failed, not found %s in beacon_mgr.list", id ? id : "");
        return -12557;
    }
    return key_copy(d, buf, len);
}

int kora_gw_beacon_get_dev_key_by_addr(uint16_t addr, char *buf, uint32_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_addr(addr);
    if (!d) {
        PR_DEBUG("get dev_key failed, not found 0x%04X in beacon_mgr.list", addr);
        return -12557;
    }
    return key_copy(d, buf, len);
}

uint8_t kora_gw_beacon_get_dev_flags(const char *id)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (!d) {
        PR_DEBUG("get dev flags failed:%s", id ? id : "");
        return 0;
    }
    return d->flags;
}

int kora_gw_beacon_set_dev_stat(const char *id, uint32_t stat)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (d)
        kora_gw_beacon_set_stat(d, stat);
    return 0;
}

int kora_gw_beacon_pairing_fail(const char *id, uint32_t waiting)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (d && d->stat == waiting)
        kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
    return 0;
}

int kora_gw_beacon_set_dev_stat_by_addr(uint16_t addr, uint32_t stat)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_addr(addr);
    if (d)
        kora_gw_beacon_set_stat(d, stat);
    return 0;
}

int kora_gw_beacon_get_mac_by_addr(uint16_t addr, uint8_t mac[6])
{
    if (!mac)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_addr(addr);
    if (!d)
        return -6;
    memcpy(mac, d->auth_key.mac, 6);
    return 0;
}

int kora_gw_beacon_get_addr_by_mac(const uint8_t mac[6], uint16_t *addr)
{
    if (!mac || !addr)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_mac(mac);
    if (!d)
        return -6;
    *addr = d->node_addr;
    return 0;
}

int kora_gw_beacon_dev_remove(const char *id)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (d)
        node_remove(d);
    return 0;
}

int kora_gw_beacon_dev_stat_get(const char *id, uint32_t *stat)
{
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (!d)
        return -6;
    if (stat)
        *stat = d->stat;
    return 0;
}

uint32_t kora_gw_beacon_dev_num(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return beacon_mgr.dev_num;
}

int kora_gw_beacon_v2_set_join_info(uint16_t node_addr, const char *info)
{
    if (!info)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_addr(node_addr);
    if (!d)
        return -6;
    snprintf(d->join_info, sizeof d->join_info, "%s", info);
    return 0;
}

// ---- Start and bound devices ----

static int load_v2(subdev_dev_if *rec, void *)
{
    if (rec && rec->tp == 1 && rec->sub_tp == 3) {
        PR_DEBUG("load beacon2.0 devid:%s", rec->id);
        kora_gw_beacon_v2_add_device(rec->id, nullptr, 0);
    }
    return 0;
}

int kora_beacon_dev_mgmt_start(void)
{
    if (s_inited)
        return 0;
    kora_gw_beacon_svc_register();
    ble_beacon_rpl_init();
    {
        std::lock_guard<std::mutex> g(s_mu);
        memset(&beacon_mgr, 0, sizeof beacon_mgr);
    }
    int r = kora_gw_beacon_rx_init();
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    r = kora_gw_beacon_svc_init();
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return r;
    }
    s_inited = 1;
    PR_NOTICE("kora_beacon_dev_mgmt_start success.");
    kora_iot_dev_traversal_cb(load_v2, nullptr);
    return 0;
}

static int add_device(const char *id, char *key_buf, uint32_t len, bool v2, std::vector<beacon_v1_msg> *out)
{
    subdev_dev_if *rec = id ? kora_iot_get_dev_if(id) : nullptr;
    if (!rec) {
        PR_ERR("%s null", "dev_if");
        return -12559;
    }
    if (!rec->sm_dev_key[0]) {
        PR_WARN("%s not found dev_key.", id);
        return -23;
    }
    uint8_t mac[6];
    if (!id_to_mac(id, mac))
        return -2;
    PR_DEBUG("%s lock", __func__);
    std::lock_guard<std::mutex> g(s_mu);
    if (find_mac(mac)) {
        PR_DEBUG("%s unlock", __func__);
        return 0;
    }
    beacon_dev_node *d = node_new(mac);
    if (!d) {
        PR_ERR(MAC_FMT " add dev fail, id:%s", MAC_ARG(mac), id);
        return -3;
    }
    snprintf(d->key1, sizeof d->key1, "%.16s", rec->sm_dev_key);
    if (key_buf && len) {
        strncpy(key_buf, d->key1, len - 1);
        key_buf[len - 1] = 0;
    }
    if (!v2) {
        unsigned kind = 0, flag = 0;
        char k4[5] = {0}, f2[3] = {0};
        memcpy(k4, rec->bt_ext.kind, 4);
        memcpy(f2, rec->bt_ext.flag, 2);
        sscanf(k4, "%4x", &kind);
        sscanf(f2, "%2x", &flag);
        d->kind = (uint16_t)kind;
        d->flags = (uint8_t)flag;
        kora_gw_beacon_set_stat(d, key_buf ? BEACON_JOIN_SUCCESS : BEACON_CHECK_SN);
        d->sn = (uint32_t)(pal_system_get_millisecond() % 8191);
        beacon_v1_msg m;
        if (kora_gw_beacon_v1_build_code(mac, V1_CODE_PING, nullptr, 0, (const uint8_t *)d->key1, d->sn, &m) == 0)
            out->push_back(m);
    } else {
        d->node_addr = rec->bc_addr;
        d->v2 = 1;
        // The random of the request the device joined with, as the bind stored it.
        snprintf(d->auth_key.beacon_srand, sizeof d->auth_key.beacon_srand, "%.8s", rec->bt_ext.srand);
        kora_gw_beacon_set_stat(d, BEACON_JOIN_SUCCESS);
    }
    PR_DEBUG("%s unlock", __func__);
    return 0;
}

static void send_all(const std::vector<beacon_v1_msg> &msgs)
{
    for (const beacon_v1_msg &m : msgs)
        kora_gw_beacon_v1_msg_send(&m);
}

int kora_gw_beacon_add_device(const char *id, char *key_buf, uint32_t len)
{
    std::vector<beacon_v1_msg> msgs;
    int r = add_device(id, key_buf, len, false, &msgs);
    send_all(msgs);
    return r;
}

int kora_gw_beacon_add_device_held(const char *id, char *key_buf, uint32_t len, std::vector<beacon_v1_msg> *ping)
{
    return add_device(id, key_buf, len, false, ping);
}

int kora_gw_beacon_v2_add_device(const char *id, char *key_buf, uint32_t len)
{
    std::vector<beacon_v1_msg> msgs;
    return add_device(id, key_buf, len, true, &msgs);
}

// A test device put in the list as joined, without its sub-device record, key or node address.
int __kora_gw_beacon_add_device_debug(const char *id)
{
    uint8_t mac[6];
    if (!id_to_mac(id, mac))
        return -2;
    PR_DEBUG("%s lock", __func__);
    std::lock_guard<std::mutex> g(s_mu);
    if (!find_mac(mac)) {
        beacon_dev_node *d = node_new(mac);
        if (!d) {
            PR_ERR(MAC_FMT " add dev fail, id:%s", MAC_ARG(mac), id);
            PR_DEBUG("%s unlock", __func__);
            return -3;
        }
        kora_gw_beacon_set_stat(d, BEACON_JOIN_SUCCESS);
    }
    PR_DEBUG("%s unlock", __func__);
    return 0;
}

// ---- Join window ----

int kora_gw_beacon_join_permit(int permit, uint32_t timeout_s)
{
    s_permit_seen = permit ? 1 : 0;
    if (!s_inited)
        return 1;
    std::lock_guard<std::mutex> g(s_mu);
    PR_DEBUG("beacon join permit:%d timeout:%d", permit, (int)timeout_s);
    beacon_mgr.permit = permit ? 1 : 0;
    beacon_mgr.permit_timeout = timeout_s;
    if (permit)
        beacon_mgr.open_time = kora_gw_beacon_now();
    else
        beacon_mgr.close_time = kora_gw_beacon_now();
    kora_gw_ble_mgr_wake();
    return 1;
}

int kora_gw_beacon_join_permit_get(void) { return s_permit_seen; }

int kora_gw_beacon_join_active(void)
{
    if (!s_inited)
        return 0;
    bool stop = false;
    int active;
    {
        std::lock_guard<std::mutex> g(s_mu);
        uint32_t now = kora_gw_beacon_now();
        if (beacon_mgr.permit) {
            if (now < beacon_mgr.open_time) {
                beacon_mgr.open_time = now;
                beacon_mgr.active = 1;
            } else if (now == beacon_mgr.open_time || now == beacon_mgr.open_time + 1 || beacon_mgr.pair_lock ||
                       beacon_mgr.pair_exchange) {
                beacon_mgr.active = 1;
            } else if (beacon_mgr.active) {
                beacon_mgr.active = 0;
                PR_DEBUG("beacon join close !!!");
                stop = true;
            }
        } else {
            if (now < beacon_mgr.close_time)
                beacon_mgr.close_time = now;
            if (now - beacon_mgr.close_time > CLOSE_GRACE_S && beacon_mgr.active) {
                PR_DEBUG("beacon join close by user !!!");
                beacon_mgr.active = 0;
            }
        }
        active = beacon_mgr.active;
    }
    if (stop && kora_gw_ble_join_stat_get() == BT_JOIN_BC_RUNNING)
        kora_gw_ble_join_stat_set(BT_JOIN_BC_STOP);
    return active;
}

static void open_restamp(void) { beacon_mgr.open_time = kora_gw_beacon_now(); }

// ---- Pairing traffic ----

static bool pairing_admitted(int v1)
{
    if (!kora_gw_beacon_join_active() || !s_gw_key_loaded)
        return false;
    (void)v1;
    return true;
}

// The pairing data of a v2 request into an entry: random, product id, encrypted random,
// version, flags. -3 when the encrypted random's text cannot be had (nothing changed).
static int pair_request_take(beacon_dev_node *d, const uint8_t frame[26])
{
    char *ed = (char *)pal_calloc(1, 9);
    if (!ed) {
        PR_ERR("malloc failed!");
        return -3;
    }
    uint8_t ver = frame[19];
    kora_gw_bt_hex_to_str_upper(d->auth_key.beacon_srand, frame + 1, 4);
    memset(d->auth_key.product_id, 0, sizeof d->auth_key.product_id);
    memcpy(d->auth_key.product_id, frame + 11, 8);
    kora_gw_bt_hex_to_str_upper(ed, frame + 21, 4);
    pal_free(d->auth_key.encrypted_data);
    d->auth_key.encrypted_data = ed;
    snprintf(d->auth_key.version, sizeof d->auth_key.version, "%d.%d", ver >> 4, ver & 0x0F);
    d->flags = frame[20];
    d->v2 = 1;
    return 0;
}

// Whether a joined device's request carries the random it joined with or one of an earlier pairing.
static bool srand_known(const beacon_dev_node *d, const char *rnd)
{
    if (d->auth_key.beacon_srand[0] && strcmp(d->auth_key.beacon_srand, rnd) == 0)
        return true;
    for (const char *o : d->old_srand)
        if (o[0] && strcmp(o, rnd) == 0)
            return true;
    return false;
}

// The random of a pairing that ended goes first into the remembered ones (once).
static void old_srand_push(beacon_dev_node *d, const char *rnd)
{
    if (!rnd[0])
        return;
    for (const char *o : d->old_srand)
        if (strcmp(o, rnd) == 0)
            return;
    memmove(d->old_srand[1], d->old_srand[0], sizeof d->old_srand - sizeof d->old_srand[0]);
    snprintf(d->old_srand[0], sizeof d->old_srand[0], "%.8s", rnd);
}

// A copy of a joined entry to keep aside while the device pairs anew (its buffers and its link
// stay with the entry); null without memory.
static beacon_dev_node *joined_copy(const beacon_dev_node *d)
{
    beacon_dev_node *keep = (beacon_dev_node *)pal_malloc(sizeof *keep);
    if (!keep) {
        PR_ERR("Malloc err.");
        return nullptr;
    }
    *keep = *d;
    keep->auth_key.encrypted_data = nullptr;
    keep->auth_key.pair_buf = nullptr;
    keep->joined = nullptr;
    keep->next = nullptr;
    return keep;
}

// A joined device asks with a random it never paired with: it was reset and pairs anew. The
// joined entry is kept aside, so that the device keeps its pairing when the new one fails (a
// forged request, or an old one of a device that stays paired and never answers).
static int pair_anew(beacon_dev_node *d, const uint8_t frame[26])
{
    beacon_dev_node *keep = joined_copy(d);
    if (!keep)
        return -3;
    char prev[sizeof d->auth_key.beacon_srand];
    snprintf(prev, sizeof prev, "%s", d->auth_key.beacon_srand);
    if (pair_request_take(d, frame) != 0) {
        memset(keep->key1, 0, sizeof keep->key1);
        pal_free(keep);
        return -3;
    }
    old_srand_push(d, prev);
    d->joined = keep;
    // The pair message waits for the cloud's answer to this request, as for a new device.
    memset(d->key1, 0, sizeof d->key1);
    d->retry_cnt = 0;
    d->answer = 0;
    kora_gw_beacon_set_stat(d, BEACON_RECV_PAIR_MSG);
    PR_NOTICE(MAC_FMT " joined device pairs anew", MAC_ARG(d->auth_key.mac));
    return 0;
}

// A request carries 8 printable characters of product id (the frame's CRC was checked before);
// one that does not is dropped before any entry is made or the cloud is asked.
static bool pair_request_ok(const uint8_t frame[26])
{
    char pid[9] = {0};
    memcpy(pid, frame + 11, 8);
    return strlen(pid) == 8 && kora_gw_beacon_pid_ok(pid);
}

int kora_gw_beacon_v2_pair_request(const uint8_t frame[26], int8_t rssi)
{
    if (!frame)
        return -2;
    if (!pairing_admitted(0))
        return -23;
    if (mqc_get_conn_stat() != 1)
        return -5;
    const uint8_t *mac = frame + 5;
    if (!pair_request_ok(frame)) {
        PR_WARN(MAC_FMT " pair request with an invalid pid dropped", MAC_ARG(mac));
        return -2;
    }
    char rnd[9];
    kora_gw_bt_hex_to_str_upper(rnd, frame + 1, 4);
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_mac(mac);
    if (!d) {
        if (joining_num() >= JOINING_MAX)
            return 0;
        d = node_new(mac);
        if (!d || pair_request_take(d, frame) != 0) {
            if (d)
                node_remove(d);
            PR_ERR(MAC_FMT " add dev node %s!", MAC_ARG(mac), "failed!");
            return -3;
        }
        kora_gw_beacon_set_stat(d, BEACON_RECV_PAIR_MSG);
    } else if (d->stat == BEACON_JOIN_SUCCESS && d->v2) {
        d->auth_key.rssi = rssi;
        if (!srand_known(d, rnd))
            return joining_num() >= JOINING_MAX ? 0 : pair_anew(d, frame);
        // A copy of a request already taken (the device's own again, or anyone's recording of
        // it): the device stays paired and is answered with its pair message, once in 2 s.
        uint32_t now = kora_gw_beacon_now();
        if (d->answer == 0 || (d->answer == 2 && two_s_passed(&d->answer_time, now))) {
            d->answer = 1;
            d->answer_time = now;
            kora_gw_ble_mgr_wake(); // the next pass answers it
        }
        return 0;
    } else if (!d->v2 && d->key1[0]) {
        // A v1 device's MAC in a v2 request: not a pairing of it, its entry stays.
        PR_DEBUG(MAC_FMT " v2 pairing request of a v1 device dropped", MAC_ARG(mac));
        return 0;
    }
    d->auth_key.rssi = rssi;
    if (d->stat == BEACON_JOIN_SUCCESS)
        node_remove(d); // the debug entry of a test device (no key): the request starts afresh
    return 0;
}

static void upload_text(const uint8_t *buf, char *out)
{
    size_t n = 0;
    out[n++] = '[';
    for (int i = 0; i < 3; i++) {
        if (i)
            out[n++] = ',';
        out[n++] = '\\';
        out[n++] = '"';
        kora_gw_bt_hex_to_str_upper(out + n, buf + BEACON_PAIR_PACK_LEN * i, BEACON_PAIR_PACK_LEN);
        n += 2 * BEACON_PAIR_PACK_LEN;
        out[n++] = '\\';
        out[n++] = '"';
    }
    out[n++] = ']';
    out[n] = 0;
}

// The block of a v1 pairing packet: after company id, frame control, MAC and sn1.
#define V1_PACK_BLOCK_AT 13

// Whether a v1 pairing packet's block is that of one of the device's remembered pairings.
static bool v1_pairing_known(const beacon_dev_node *d, uint8_t index, const uint8_t packet[29])
{
    for (uint8_t i = 0; i < d->v1_pairs_num; i++)
        if (memcmp(d->v1_pairs[i][index], packet + V1_PACK_BLOCK_AT, BEACON_V1_BLOCK_LEN) == 0)
            return true;
    return false;
}

// A completed v1 pairing goes first into the remembered ones (once).
static void v1_pairing_push(beacon_dev_node *d, const uint8_t *buf)
{
    uint8_t blocks[3][BEACON_V1_BLOCK_LEN];
    for (int i = 0; i < 3; i++)
        memcpy(blocks[i], buf + BEACON_PAIR_PACK_LEN * i + V1_PACK_BLOCK_AT, BEACON_V1_BLOCK_LEN);
    for (uint8_t i = 0; i < d->v1_pairs_num; i++)
        if (memcmp(d->v1_pairs[i], blocks, sizeof blocks) == 0)
            return;
    uint8_t n = d->v1_pairs_num < BEACON_V1_PAIRS_MAX ? d->v1_pairs_num : BEACON_V1_PAIRS_MAX - 1;
    memmove(d->v1_pairs[1], d->v1_pairs[0], n * sizeof blocks);
    memcpy(d->v1_pairs[0], blocks, sizeof blocks);
    d->v1_pairs_num = (uint8_t)(n + 1);
}

// A new entry for a v1 device whose pairing packets start coming: null with *rc 0 when the
// joining table is full, -3 when memory fails.
static beacon_dev_node *v1_pairing_node_new(const uint8_t mac[6], int *rc)
{
    *rc = 0;
    if (joining_num() >= JOINING_MAX)
        return nullptr;
    beacon_dev_node *d = node_new(mac);
    if (!d) {
        PR_ERR(MAC_FMT " add dev node %s!", MAC_ARG(mac), "failed!");
        *rc = -3;
        return nullptr;
    }
    kora_gw_beacon_set_stat(d, BEACON_PAIR);
    return d;
}

// The three packets in the pairing buffer become the entry's upload text (the buffer freed, the
// pairing remembered): -3 when the text cannot be had (nothing changed).
static int v1_pairing_take(beacon_dev_node *d)
{
    char *text = (char *)pal_calloc(1, BEACON_ENC_DATA_LEN);
    if (!text) {
        PR_ERR("Malloc err.");
        return -3;
    }
    upload_text(d->auth_key.pair_buf, text);
    v1_pairing_push(d, d->auth_key.pair_buf);
    pal_free(d->auth_key.encrypted_data);
    d->auth_key.encrypted_data = text;
    pal_free(d->auth_key.pair_buf);
    d->auth_key.pair_buf = nullptr;
    return 0;
}

// A joined device sent a complete pairing that it never completed: it was reset and pairs anew,
// or the packets are copies with a byte changed. The joined entry is kept aside and comes back
// when the new pairing fails (the cloud refuses it, the bind fails, the device does not answer
// the key exchange, the window closes); meanwhile the entry serves the device with its key and
// numbers. -3 when memory fails (the entry stays as joined).
static int v1_pair_anew(beacon_dev_node *d)
{
    beacon_dev_node *keep = joined_copy(d);
    if (!keep)
        return -3;
    if (v1_pairing_take(d) != 0) {
        memset(keep->key1, 0, sizeof keep->key1);
        pal_free(keep);
        return -3;
    }
    // The cloud's answer to this pairing fills these; its step waits for the random.
    memset(d->auth_key.product_id, 0, sizeof d->auth_key.product_id);
    memset(d->auth_key.version, 0, sizeof d->auth_key.version);
    memset(d->auth_key.uuid, 0, sizeof d->auth_key.uuid);
    memset(d->auth_key.beacon_srand, 0, sizeof d->auth_key.beacon_srand);
    d->auth_key.stat_flag = 7;
    d->retry_cnt = 0;
    d->joined = keep;
    PR_NOTICE(MAC_FMT " joined device pairs anew", MAC_ARG(d->auth_key.mac));
    kora_gw_beacon_set_stat(d, BEACON_RECV_PAIR_MSG);
    return 0;
}

// sn1 of a v1 pairing packet: the device numbers the three packets of one pairing alike but for
// the low byte, the packet's index.
#define V1_PACK_SN1_AT 9

// A pairing packet of a joined device. It is held beside the joined entry, which stays as it is
// until the three packets of one pairing are there: a copy of a pairing taken (its own repeat, or
// anyone's recording of it) then changes nothing, a pairing it never completed pairs it anew.
static int v1_joined_packet(beacon_dev_node *d, uint8_t index, const uint8_t packet[29])
{
    bool known = v1_pairing_known(d, index, packet);
    if (known)
        PR_DEBUG(MAC_FMT " pairing packet %u of a pairing taken: kept paired", MAC_ARG(d->auth_key.mac),
                 (unsigned)index);
    else
        PR_DEBUG(MAC_FMT " pairing packet %u of a pairing not taken: held, kept paired", MAC_ARG(d->auth_key.mac),
                 (unsigned)index);
    if (!d->auth_key.pair_buf && !(d->auth_key.pair_buf = (uint8_t *)pal_calloc(1, BEACON_PAIR_BUF_LEN))) {
        PR_ERR("Malloc err.");
        return -3;
    }
    for (uint8_t i = 0; i < 3; i++)
        if ((d->v1_heard & (1u << i)) &&
            memcmp(d->auth_key.pair_buf + BEACON_PAIR_PACK_LEN * i + V1_PACK_SN1_AT, packet + V1_PACK_SN1_AT, 3) != 0) {
            d->v1_heard = 0; // another pairing's packet: the ones held are dropped
            break;
        }
    memcpy(d->auth_key.pair_buf + BEACON_PAIR_PACK_LEN * index, packet, BEACON_PAIR_PACK_LEN);
    d->v1_heard |= (uint8_t)(1u << index);
    if (!known)
        open_restamp();
    if (d->v1_heard != 7)
        return 0;
    d->v1_heard = 0;
    for (uint8_t i = 0; i < 3; i++)
        if (!v1_pairing_known(d, i, d->auth_key.pair_buf + BEACON_PAIR_PACK_LEN * i))
            return joining_num() >= JOINING_MAX ? 0 : v1_pair_anew(d);
    return 0;
}

int kora_gw_beacon_v1_pair_packet(const uint8_t mac[6], uint8_t index, const uint8_t packet[29], int8_t rssi)
{
    if (!mac || !packet)
        return -2;
    if (!pairing_admitted(1))
        return -4;
    if (mqc_get_conn_stat() != 1)
        return -5;
    if (index > 2)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    int rc = 0;
    beacon_dev_node *d = find_mac(mac);
    if (!d && !(d = v1_pairing_node_new(mac, &rc)))
        return rc;
    if (d->v2) {
        // A v2 device's MAC in a v1 pairing packet: not a pairing of it, its entry stays.
        PR_DEBUG(MAC_FMT " v1 pairing packet of a v2 device dropped", MAC_ARG(mac));
        return 0;
    }
    d->auth_key.rssi = rssi;
    if (d->stat == BEACON_JOIN_SUCCESS)
        return v1_joined_packet(d, index, packet);
    if ((d->stat == BEACON_INIT || d->stat == BEACON_PAIR) && d->auth_key.pair_buf) {
        d->auth_key.stat_flag |= 1u << index;
        memcpy(d->auth_key.pair_buf + BEACON_PAIR_PACK_LEN * index, packet, BEACON_PAIR_PACK_LEN);
        open_restamp();
        if ((d->auth_key.stat_flag & 7u) == 7u) {
            if (v1_pairing_take(d) != 0)
                return -3;
            kora_gw_beacon_set_stat(d, BEACON_RECV_PAIR_MSG);
        }
    }
    return 0;
}

int kora_gw_beacon_prov_result(const uint8_t frame[26])
{
    if (!frame)
        return -2;
    uint16_t src = (uint16_t)(frame[1] << 8 | frame[2]);
    {
        std::lock_guard<std::mutex> g(s_mu);
        beacon_dev_node *d = find_addr(src);
        if (!d || d->stat != BEACON_WAIT_PAIR_UPLOAD)
            return 0;
    }
    PR_DEBUG("QX_BEACON_V2_CMD_PROV_RESULT");
    char info[9];
    snprintf(info, sizeof info, "%02x%02x%02x%02x", frame[9], frame[10], frame[11], frame[12]);
    PR_DEBUG("ext_data:%s", info);
    int r = kora_gw_beacon_v2_set_join_info(src, info);
    if (r != 0) {
        PR_ERR("kora_gw_beacon_v2_set_join_info failed rt:%d", r);
        return r;
    }
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_addr(src);
    if (d && d->stat == BEACON_WAIT_PAIR_UPLOAD)
        kora_gw_beacon_set_stat(d, BEACON_DECODE_PAIR_MSG_OK);
    return 0;
}

void kora_gw_beacon_prebind_cb(const char *mac_str, const char *local_key, const char *node_addr, const char *uuid)
{
    const char *miss = !mac_str ? "res.mac" : !local_key ? "res.local_key" : !node_addr ? "res.node_addr"
                                            : !uuid      ? "res.uuid"
                                                         : nullptr;
    if (miss) {
        PR_ERR("%s is null!", miss);
        return;
    }
    uint8_t mac[6];
    if (!id_to_mac(mac_str, mac))
        return;
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_mac(mac);
    if (!d) {
        PR_WARN(MAC_FMT " %s", MAC_ARG(mac), "prebind device not found!");
        return;
    }
    snprintf(d->key1, sizeof d->key1, "%.16s", local_key);
    snprintf(d->auth_key.uuid, sizeof d->auth_key.uuid, "%.25s", uuid);
    unsigned short a = 0;
    sscanf(node_addr, "%hx", &a);
    d->node_addr = a;
    PR_DEBUG("p_dev->node_addr:0x%04x", d->node_addr);
}

int kora_gw_beacon_v1_bind_result(const char *id, int result)
{
    uint32_t stat = 0;
    bool have = kora_gw_beacon_dev_stat_get(id, &stat) == 0;
    if (result == 0 && (!have || stat <= BEACON_DECODE_PAIR_MSG_OK))
        gw_beacon_dev_unbind_async(id);
    subdev_dev_if *rec = id ? kora_iot_get_dev_if(id) : nullptr;
    std::lock_guard<std::mutex> g(s_mu);
    beacon_dev_node *d = find_id(id);
    if (!d)
        return 0;
    if (result == 0 && rec && rec->sm_dev_key[0]) {
        snprintf(d->key1, sizeof d->key1, "%.16s", rec->sm_dev_key);
        unsigned f = 0;
        char f2[3] = {0};
        memcpy(f2, rec->bt_ext.flag, 2);
        sscanf(f2, "%2x", &f);
        d->flags = (uint8_t)f;
        // A joined device pairing anew is bound once it took the key and the join notify.
        bool keyed = d->joined && (d->auth_key.stat_flag & (1u << (BEACON_JOIN_NOTIFY_RESP + 2)));
        kora_gw_beacon_set_stat(d, (f & V1_FLAG_NO_KEY_EXCHANGE) ? BEACON_JOIN_SUCCESS
                                   : keyed                       ? BEACON_JOIN_NOTIFY_RESP
                                                                 : BEACON_JOIN);
    } else {
        kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
    }
    return 0;
}

int kora_gw_beacon_v2_bind_result(const char *id, int result)
{
    PR_DEBUG("beacon v2 bind notify dev: %s, op_ret: %d", id ? id : "", result);
    bool unbind = false;
    {
        std::lock_guard<std::mutex> g(s_mu);
        beacon_dev_node *d = find_id(id);
        if (!d)
            unbind = true;
        else if (result != 0 && d->joined)
            kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL); // the joined entry comes back
        else if (result != 0)
            node_remove(d);
        else
            kora_gw_beacon_set_stat(d, BEACON_JOIN_SUCCESS);
    }
    if (unbind && id)
        gw_beacon_dev_unbind_async(id);
    return 0;
}

// ---- Bind ----

int kora_gw_beacon_bind_entry(const beacon_dev_node *dev, const char *flags_text)
{
    subdev_bt_ext ext;
    memset(&ext, 0, sizeof ext);
    snprintf(ext.srand, sizeof ext.srand, "%.20s", dev->auth_key.beacon_srand);
    if (flags_text)
        snprintf(ext.flag, sizeof ext.flag, "%s", flags_text);
    if (dev->v2)
        snprintf(ext.beacon_ext, sizeof ext.beacon_ext, "%.8s", dev->join_info);
    qx_iot_subdev_info info;
    memset(&info, 0, sizeof info);
    info.tp = 1;
    info.id = dev->auth_key.mac_str;
    info.mac = dev->auth_key.mac_str;
    info.pid = dev->auth_key.product_id;
    info.ver = dev->auth_key.version;
    info.uuid = dev->auth_key.uuid;
    info.bt_ext = &ext;
    int r = kora_iot_subdev_bt_bind(dev->v2 ? 3 : 2, &info);
    if (r != 0)
        PR_ERR("ret:%d", r);
    return r;
}

// ---- State machine ----

// Work that the step does once the module mutex is released.
struct step_out {
    std::vector<beacon_v1_msg> v1;
    std::vector<std::string> rx_del;
    std::vector<beacon_dev_node *> bind; // copies
    bool close_window = false;
};

static void log_report(const beacon_dev_node *d, int32_t code)
{
    kora_gw_bt_dev_log_report(d->auth_key.mac, (uint8_t)d->kind, code, 0);
}

static void v1_queue(step_out *o, beacon_dev_node *d, uint8_t cmd, const uint8_t *payload, uint32_t len)
{
    beacon_v1_msg m;
    if (kora_gw_beacon_v1_build(d->auth_key.mac, cmd, payload, len, (const uint8_t *)d->key1, d->sn, &m) == 0)
        o->v1.push_back(m);
    d->sn = kora_gw_beacon_sn_next(d->sn);
}

static void v1_code(step_out *o, beacon_dev_node *d, uint16_t code)
{
    uint8_t arg = (uint8_t)code;
    v1_queue(o, d, (uint8_t)(code >> 8), &arg, 1);
}

static void pair_msg(beacon_dev_node *d)
{
    kora_gw_beacon_pair_msg_send(d->auth_key.mac + 2, d->node_addr, (const uint8_t *)d->key1, s_gw_key, 16);
}

static void finish_entry(step_out *o, beacon_dev_node *d)
{
    pal_free(d->auth_key.encrypted_data);
    d->auth_key.encrypted_data = nullptr;
    if (!d->v2)
        beacon_mgr.pair_lock = 0;
    if (memcmp(d->auth_key.mac, beacon_mgr.lock_mac, 6) == 0)
        memset(beacon_mgr.lock_mac, 0, 6);
    if (beacon_mgr.permit && kora_gw_ble_join_stat_get() == BT_JOIN_CYCLE)
        o->close_window = true;
}

static beacon_dev_node *entry_copy(const beacon_dev_node *d)
{
    beacon_dev_node *c = (beacon_dev_node *)pal_malloc(sizeof *c);
    if (c) {
        *c = *d;
        c->auth_key.encrypted_data = nullptr;
        c->auth_key.pair_buf = nullptr;
        c->joined = nullptr;
        c->next = nullptr;
    }
    return c;
}

// The pairing data is decoded: the bind goes out once the mutex is released (REQ_JOIN until its
// notification).
static void bind_later(step_out *o, beacon_dev_node *d)
{
    pal_free(d->auth_key.encrypted_data);
    d->auth_key.encrypted_data = nullptr;
    beacon_dev_node *c = entry_copy(d);
    if (c)
        o->bind.push_back(c);
    kora_gw_beacon_set_stat(d, c ? BEACON_REQ_JOIN : BEACON_JOIN_FAIL);
}

// A joined v1 device pairing anew that takes the key exchange: bound again only after it.
static bool rebind_after_keys(const beacon_dev_node *d)
{
    return d->joined && !(d->flags & V1_FLAG_NO_KEY_EXCHANGE);
}

static void step_v1(step_out *o, beacon_dev_node *d, uint32_t now)
{
    switch (d->stat) {
    case BEACON_RECV_PAIR_MSG:
        o->rx_del.push_back(d->auth_key.mac_str);
        kora_gw_beacon_set_stat(d, BEACON_REQ_DECODE_PAIR_MSG);
        get_auth_key_async(d);
        beacon_mgr.pair_lock = 1;
        memcpy(beacon_mgr.lock_mac, d->auth_key.mac, 6);
        if (kora_gw_ble_join_stat_get() == BT_JOIN_BC_RUNNING)
            kora_gw_ble_join_stat_set(BT_JOIN_BC_RUNNING);
        open_restamp();
        break;
    case BEACON_REQ_DECODE_PAIR_MSG:
        if (d->auth_key.beacon_srand[0]) {
            kora_gw_beacon_set_stat(d, BEACON_DECODE_PAIR_MSG_OK);
            // The pairing random proves the device to the cloud: logged by its length.
            PR_DEBUG(MAC_FMT " REQ_DECODE_PAIR_MSG, beacon_srand len:%u", MAC_ARG(d->auth_key.mac),
                     (unsigned)strlen(d->auth_key.beacon_srand));
        }
        break;
    case BEACON_WAIT_PAIR_UPLOAD:
    case BEACON_REQ_JOIN:
        if (age(&d->stat_time, now) > V1_STEP_TIMEOUT_S)
            kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
        break;
    case BEACON_DECODE_PAIR_MSG_OK:
        if (rebind_after_keys(d)) {
            // The device proves itself in the key exchange before it is bound again: a pairing
            // that fails before that leaves its record and its binding as they are.
            pal_free(d->auth_key.encrypted_data);
            d->auth_key.encrypted_data = nullptr;
            kora_gw_beacon_set_stat(d, BEACON_JOIN);
        } else {
            bind_later(o, d);
        }
        break;
    case BEACON_JOIN:
        // A joined device pairing anew: the number it holds is kept aside for its joined entry.
        if (d->joined && !(d->auth_key.stat_flag & (1u << (BEACON_SEND_BEACON_KEY + 2))))
            d->joined->sn = d->sn;
        d->sn = 0;
        v1_queue(o, d, V1_CMD_KEY, s_gw_key, 16);
        kora_gw_beacon_set_stat(d, BEACON_SEND_BEACON_KEY);
        break;
    case BEACON_SEND_BEACON_KEY:
        if (age(&d->stat_time, now) > V1_KEY_TIMEOUT_S) {
            PR_WARN(MAC_FMT " BEACON_KEY_RESP timeout, retry:%d", MAC_ARG(d->auth_key.mac), d->retry_cnt);
            if (++d->retry_cnt > 1) {
                kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
                log_report(d, -12561);
            } else {
                kora_gw_beacon_set_stat(d, BEACON_JOIN);
            }
        }
        break;
    case BEACON_BEACON_KEY_RESP:
        v1_code(o, d, V1_CODE_NOTIFY);
        kora_gw_beacon_set_stat(d, BEACON_JOIN_NOTIFY);
        break;
    case BEACON_JOIN_NOTIFY:
        if (two_s_passed(&d->stat_time, now)) {
            PR_WARN(MAC_FMT " JOIN_NOTIFY_RESP timeout, rssi:%d", MAC_ARG(d->auth_key.mac), d->auth_key.rssi);
            kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
            log_report(d, -12562);
        }
        break;
    case BEACON_JOIN_NOTIFY_RESP:
        if (rebind_after_keys(d) && !(d->auth_key.stat_flag & (1u << (BEACON_REQ_JOIN + 2)))) {
            bind_later(o, d); // the device took the key: bound now, confirmed after the notification
            break;
        }
        v1_code(o, d, V1_CODE_CONFIRM);
        kora_gw_beacon_set_stat(d, BEACON_JOIN_SUCCESS);
        break;
    case BEACON_CHECK_SN:
        v1_code(o, d, V1_CODE_CONFIRM);
        kora_gw_beacon_set_stat(d, BEACON_JOIN_SUCCESS);
        break;
    case BEACON_JOIN_SUCCESS:
    case BEACON_JOIN_FAIL:
        finish_entry(o, d);
        break;
    default:
        break;
    }
}

static void step_v2(step_out *o, beacon_dev_node *d, uint32_t now)
{
    switch (d->stat) {
    case BEACON_RECV_PAIR_MSG:
        o->rx_del.push_back(d->auth_key.mac_str);
        kora_gw_beacon_set_stat(d, BEACON_REQ_DECODE_PAIR_MSG);
        gw_beacon_dev_pre_bind_async(d, kora_gw_beacon_prebind_cb);
        open_restamp();
        break;
    case BEACON_REQ_DECODE_PAIR_MSG:
        if (d->key1[0]) {
            if (!beacon_mgr.pair_exchange) {
                beacon_mgr.pair_exchange = 1;
                kora_gw_beacon_set_stat(d, BEACON_WAIT_PAIR_UPLOAD);
                pair_msg(d);
            }
        } else if (age(&d->stat_time, now) > V2_PREBIND_TIMEOUT_S) {
            kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
        }
        break;
    case BEACON_WAIT_PAIR_UPLOAD:
        if (two_s_passed(&d->stat_time, now) && d->retry_cnt == 0) {
            d->retry_cnt = 1;
            pair_msg(d);
            open_restamp();
            PR_NOTICE(MAC_FMT " resend PAIR_MSG, retry_cnt:%d", MAC_ARG(d->auth_key.mac), d->retry_cnt);
        }
        if (age(&d->stat_time, now) > V2_PAIR_RETRY_S) {
            beacon_mgr.pair_exchange = 0;
            // A joined device that did not take the new pairing keeps its old one: no unbind.
            bool joined = d->joined != nullptr;
            kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
            if (!joined) {
                uint8_t ctrl = V2_CTRL_UNBIND;
                kora_gw_beacon_v2_send_frame(d->node_addr, V2_SUB_CONTROL, &ctrl, 1, (const uint8_t *)d->key1,
                                             s_gw_key);
                PR_NOTICE(MAC_FMT " send unbind, node_addr:%d", MAC_ARG(d->auth_key.mac), d->node_addr);
            }
        }
        break;
    case BEACON_DECODE_PAIR_MSG_OK:
        bind_later(o, d);
        d->retry_cnt = 0;
        beacon_mgr.pair_exchange = 0;
        open_restamp();
        break;
    case BEACON_JOIN_SUCCESS:
        if (d->answer == 1) {
            d->answer = 2;
            if (d->key1[0]) {
                pair_msg(d);
                PR_NOTICE(MAC_FMT " paired, answered, node_addr:0x%04x", MAC_ARG(d->auth_key.mac), d->node_addr);
            }
        }
        finish_entry(o, d);
        break;
    case BEACON_JOIN_FAIL:
        finish_entry(o, d);
        break;
    default:
        break;
    }
}

static void join_purge(void)
{
    std::vector<std::string> unbind;
    {
        std::lock_guard<std::mutex> g(s_mu);
        beacon_dev_node *d = beacon_mgr.list;
        while (d) {
            beacon_dev_node *next = d->next;
            bool drop;
            if (!d->v2)
                drop = d->stat <= BEACON_JOIN_NOTIFY || d->stat == BEACON_JOIN_FAIL;
            else
                drop = d->stat == BEACON_JOIN_FAIL;
            // A joined device's packets of one window make no pairing with those of the next.
            if (!d->v2 && d->stat == BEACON_JOIN_SUCCESS)
                d->v1_heard = 0;
            if (drop && d->joined) {
                // A joined device's unfinished new pairing: the joined entry comes back, its
                // binding at the cloud stays.
                PR_WARN(MAC_FMT " new pairing not finished, stat_flag:0x%08x", MAC_ARG(d->auth_key.mac),
                        d->auth_key.stat_flag);
                if (!d->v2)
                    beacon_mgr.pair_lock = 0;
                kora_gw_beacon_set_stat(d, BEACON_JOIN_FAIL);
            } else if (drop) {
                if (!d->v2) {
                    PR_ERR(MAC_FMT " join fail del it, stat_flag:0x%08x", MAC_ARG(d->auth_key.mac),
                           d->auth_key.stat_flag);
                    beacon_mgr.pair_lock = 0;
                    if (d->key1[0] && kora_iot_is_subdev_exist(d->auth_key.mac_str))
                        unbind.push_back(d->auth_key.mac_str);
                }
                node_remove(d);
            }
            d = next;
        }
    }
    for (const std::string &id : unbind)
        gw_beacon_dev_unbind_async(id.c_str());
}

int kora_gw_beacon_join_step(int arg)
{
    if (!s_inited)
        return arg;
    step_out o;
    {
        std::lock_guard<std::mutex> g(s_mu);
        uint32_t now = kora_gw_beacon_now();
        for (beacon_dev_node *d = beacon_mgr.list, *next; d; d = next) {
            next = d->next;
            if (beacon_mgr.pair_lock && memcmp(d->auth_key.mac, beacon_mgr.lock_mac, 6) != 0) {
                d->stat_time = now;
                continue;
            }
            if (!d->v2 && beacon_mgr.pair_exchange)
                continue;
            if (d->v2)
                step_v2(&o, d, now);
            else
                step_v1(&o, d, now);
        }
    }
    send_all(o.v1);
    for (const std::string &id : o.rx_del)
        kora_gw_beacon_rx_del(id.c_str());
    for (beacon_dev_node *c : o.bind) {
        int r = kora_gw_beacon_bind_entry(c, nullptr);
        if (r != 0)
            kora_gw_beacon_set_dev_stat(c->auth_key.mac_str, BEACON_JOIN_FAIL);
        memset(c->key1, 0, sizeof c->key1);
        pal_free(c);
    }
    if (o.close_window) {
        kora_gw_beacon_join_permit(0, 0);
        PR_NOTICE("fp join run, exit beacon join");
    }
    gw_key_load();
    if (!kora_gw_beacon_join_active())
        join_purge();
    kora_gw_beacon_rx_process();
    kora_gw_beacon_svc_step();
    return arg;
}

// A joined entry that the join step leaves as it is: answered, its pairing data freed, holding no
// pairing lock. Every change that unsettles one signals the manager (mutex held).
static bool settled(const beacon_dev_node *d)
{
    return d->stat == BEACON_JOIN_SUCCESS && d->answer != 1 && !d->auth_key.encrypted_data &&
           memcmp(d->auth_key.mac, beacon_mgr.lock_mac, 6) != 0;
}

uint32_t kora_gw_beacon_due_s(uint32_t now)
{
    if (!s_inited)
        return UINT32_MAX;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (beacon_mgr.permit || beacon_mgr.active || beacon_mgr.pair_lock || beacon_mgr.pair_exchange)
            return now; // joining steps every pass
        for (const beacon_dev_node *d = beacon_mgr.list; d; d = d->next)
            if (!settled(d))
                return now;
    }
    uint32_t rx = kora_gw_beacon_rx_due_s(now), svc = kora_gw_beacon_svc_due_s(now);
    return rx < svc ? rx : svc;
}

// ---- Tests ----

void kora_gw_beacon_reset(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        while (beacon_mgr.list)
            node_remove(beacon_mgr.list);
        memset(&beacon_mgr, 0, sizeof beacon_mgr);
        s_inited = 0;
        s_gw_key_loaded = 0;
        memset(s_gw_key, 0, sizeof s_gw_key);
    }
    s_permit_seen = 0;
    kora_gw_beacon_rx_reset();
    kora_gw_beacon_svc_reset();
    kora_gw_beacon_debug_reset();
    ble_beacon_rpl_reset();
}

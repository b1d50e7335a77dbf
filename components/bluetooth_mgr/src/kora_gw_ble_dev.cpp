// The BLE device list: one entry per BLE device the gateway knows, under one mutex. No pointer into
// the list leaves this file: callers get copies and write single fields back.
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_bt_gw_svc.h"
#include "kora_gw_ble_adv.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_priv.h"
#include "base_event.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_hex.h"
#include "ble_master_advc.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "subdev_core.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

// Keeps a singly linked list of heap-allocated device entries, guarded together with its settings
// by one mutex. Entries arrive from stored sub-devices, from scan sightings and from binding, in
// each case through kora_ble_list_add, which takes ownership. Lookups by id or MAC then hand out
// copies or change an entry in place, and state changes that concern the connection scheduler wake
// it. The mutex is not recursive, so code that holds it must use unlocked helpers such as find_id
// and unlink_free, not the functions that lock for themselves. The scheduler takes the lock
// through the calls at the end and walks the real entries.
static struct {
    int inited;
    uint8_t max_count;
    uint8_t scan_to_tm;
    uint16_t dev_num;
    int loaded;
    ble_dev_node *head;
} s_list;
static std::mutex s_mu;

// Indexed directly by connection state, so the order must follow the numeric values of the
// BLE_CONN_ states; a state added in the middle shifts the names after it.
static const char *const k_conn_names[] = {"UNCONNECT", "WAITING", "CONNECTING", "CONNECTED", "DISCONNING", "NONE"};

const char *kora_ble_conn_stat_name(int32_t st)
{
    // The range check keeps a bad state from reading past the table: 3 gives "CONNECTED", while -1
    // or 6 gives "UNKNOW". The result is a static string and must not be freed.
    if (st < 0 || st >= (int32_t)(sizeof(k_conn_names) / sizeof(k_conn_names[0]))) {
        PR_ERR("stat: %d error", (int)st);
        return "UNKNOW";
    }
    return k_conn_names[st];
}

// Seconds of uptime, not wall-clock time, so the stamps in the entries can be compared with each
// other but do not name a date.
static uint32_t now_s(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

static void node_free(ble_dev_node *d)
{
    if (!d)
        return;
    memset(d, 0, sizeof(*d)); // keys do not outlive the entry
    pal_free(d);
}

// Both settings are checked before either is stored, so a refused call leaves the list
// uninitialised and can be repeated. The scan time-out must lie from 5 to 180 inclusive.
int kora_ble_dev_mgmt_init(uint8_t max_count, uint8_t scan_to_tm)
{
    std::lock_guard<std::mutex> g(s_mu);
    // A second call succeeds but changes nothing: the limits given first stay in force.
    if (s_list.inited) {
        PR_WARN("kora_ble_dev_mgmt had inited.");
        return 0;
    }
    if (max_count == 0) {
        PR_ERR("max_conn error: %d", max_count);
        return -2;
    }
    if (scan_to_tm < 5 || scan_to_tm > 180) {
        PR_ERR("scan_to_tm error: %d", scan_to_tm);
        return -2;
    }
    s_list.max_count = max_count;
    s_list.scan_to_tm = scan_to_tm;
    PR_DEBUG("ble dev mgmt start, max_count: %d scan_to_tm: %d", max_count, scan_to_tm);
    kora_iot_subdev_ol_ext_data_reg("nearby", 1, get_node_list_nearby_online); // once per process
    s_list.inited = 1;
    return 0;
}

void kora_ble_dev_list_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (ble_dev_node *d = s_list.head, *n; d; d = n) {
        // The next pointer is read first because node_free wipes the entry as well as releasing
        // it.
        n = d->next;
        node_free(d);
    }
    // Clears the inited and loaded marks along with the counts, so initialisation and loading from
    // the store both run again after a reset.
    memset(&s_list, 0, sizeof(s_list));
}

// The caller holds the mutex, and the pointer is good only while it does. The comparison stops at
// the size of the id field, so a longer id matches on its leading bytes.
static ble_dev_node *find_id(const char *id)
{
    for (ble_dev_node *d = s_list.head; d; d = d->next)
        if (strncmp(d->id, id, sizeof(d->id)) == 0)
            return d;
    return nullptr;
}

// Needs the mutex, like find_id. Nothing keeps MACs unique in the list, so with two entries of one
// MAC the one added first is found.
static ble_dev_node *find_mac(const uint8_t mac[6])
{
    for (ble_dev_node *d = s_list.head; d; d = d->next)
        if (memcmp(d->si.mac, mac, 6) == 0)
            return d;
    return nullptr;
}

static void unlink_free(ble_dev_node *dev)
{
    // Walks the links rather than the entries, so removing the head needs no case of its own. A
    // pointer that is not on the list is neither unlinked nor freed. The caller holds the mutex.
    for (ble_dev_node **p = &s_list.head; *p; p = &(*p)->next)
        if (*p == dev) {
            *p = dev->next;
            s_list.dev_num--;
            if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
                PR_DEBUG(MAC_FMT "id: %s del, dev_num: %d", MAC_ARGS(dev->si.mac), dev->id, s_list.dev_num);
            node_free(dev);
            return;
        }
}

// Takes ownership of dev, which must come from pal_malloc: on success the list holds it, and on a
// full list it is freed here. Either way the caller must not touch or free it afterwards.
int kora_ble_list_add(ble_dev_node *dev)
{
    if (!dev) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    uint8_t mac[6];
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_list.dev_num >= KORA_BLE_DEV_MAX) {
            PR_ERR("dev_num[%d] too many", s_list.dev_num);
            node_free(dev);
            return -1;
        }
        // Terminates the id before it is used as the search key, since callers may have copied
        // exactly 25 bytes of a uuid into it.
        dev->id[sizeof(dev->id) - 1] = 0;
        // Ids are unique in the list: a newcomer replaces the entry that has its id, and nothing
        // of the old entry is carried over.
        ble_dev_node *old = find_id(dev->id);
        if (old)
            unlink_free(old);
        dev->next = nullptr;
        // Appends at the tail, so the list keeps the order in which entries were added.
        ble_dev_node **p = &s_list.head;
        while (*p)
            p = &(*p)->next;
        *p = dev;
        s_list.dev_num++;
        // The MAC is copied while the lock is held because another thread may delete and free dev
        // as soon as it is released.
        memcpy(mac, dev->si.mac, 6);
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "id: %s add dev, bind: %d dev_num:%d", MAC_ARGS(dev->si.mac), dev->id, dev->si.bond,
                     s_list.dev_num);
    }
    kora_ble_adv_node_del(mac); // listed now: its sightings start anew
    kora_gw_ble_mgr_wake();
    return 0;
}

// Applies fn to the entry found by key under the mutex: 0, -2 null key, -6 absent.
template <typename K, typename F> static int with_dev(ble_dev_node *(*find)(K), K key, const char *what, F fn)
{
    if (!key) {
        PR_ERR("%s", what);
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    ble_dev_node *d = find(key);
    if (!d)
        return -6;
    // fn runs with the mutex held, so it must stay short and must not call a function here that
    // locks again; that would deadlock.
    fn(d);
    return 0;
}

template <typename F> static int with_id(const char *id, F fn) { return with_dev(find_id, id, "dev_id null", fn); }

template <typename F> static int with_mac(const uint8_t *mac, F fn)
{
    return with_dev(find_mac, mac, "invalid param", fn);
}

static void copy_out(const ble_dev_node *d, ble_dev_node *out)
{
    *out = *d;
    // The link is cleared so that a copy cannot be used to step into the live list without the
    // lock.
    out->next = nullptr;
}

// On -2 or -6 the output is left as it was, so callers must check the result before reading it.
// The copy holds the device's keys.
int kora_ble_dev_get_by_id(const char *id, ble_dev_node *out)
{
    if (!out)
        return -2;
    return with_dev(find_id, id, "invalid param", [out](ble_dev_node *d) { copy_out(d, out); });
}

int kora_ble_dev_node_get_by_mac(const uint8_t mac[6], ble_dev_node *out)
{
    if (!out)
        return -2;
    return with_mac(mac, [out](ble_dev_node *d) { copy_out(d, out); });
}

int kora_ble_dev_del_by_id(const char *id)
{
    if (!id) {
        PR_ERR("%s null", "dev_id");
        return -2;
    }
    PR_DEBUG("del ble: %s", id);
    std::lock_guard<std::mutex> g(s_mu);
    ble_dev_node *d = find_id(id);
    if (!d)
        return -6;
    unlink_free(d);
    return 0;
}

int kora_ble_dev_count_all(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_list.dev_num;
}

// Reports the online value of an entry's id (the list mutex may be held: the sub-device service
// does not come back into the list).
static void online_report(const ble_dev_node *d, int online)
{
    // The result is only logged: the entry's own presence changes whether or not the service
    // accepts the report.
    int rt = kora_iot_dev_online_update(d->id, online, 1);
    if (rt != 0)
        PR_DEBUG("online update %s: %d", d->id, rt);
}

// Runs in three steps: publish the event, change the entry under the mutex, then wake the
// scheduler and notify the callback with the mutex released. The entry is looked up again in the
// second step because it may have been deleted meanwhile.
int kora_ble_conn_update_stat(const char *id, int32_t st)
{
    if (!id)
        return -2;
    ble_dev_node copy;
    // An unknown id still raises the event, with a zeroed entry in it. The copy shows the entry as
    // it was before this change; the new state travels beside it in the event.
    if (kora_ble_dev_get_by_id(id, &copy) != 0)
        memset(&copy, 0, sizeof(copy));
    ble_conn_st_evt evt = {&copy, st};
    qx_publish_event("ble.conn.st", &evt);
    uint16_t svc = 0;
    ble_dev_node notice;
    {
        std::lock_guard<std::mutex> g(s_mu);
        ble_dev_node *d = find_id(id);
        // Roaming entries get the event but keep their stored state, presence and online report
        // untouched.
        if (!d || d->roaming)
            return 0;
        // BLE_CONN_NONE only refreshes the time stamp; the stored state stays.
        if (st != BLE_CONN_NONE)
            d->conn_stat = st;
        d->stat_time = now_s();
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "conn update stat: %s", MAC_ARGS(d->si.mac), kora_ble_conn_stat_name(d->conn_stat));
        if (st == BLE_CONN_CONNECTED) {
            // A link that stands wipes the failure history, marks the device known and bonded, and
            // counts as a sighting through scan_time.
            d->conn_fail = 0;
            d->retry = 0;
            d->known = 1;
            d->si.bond = 1;
            d->scan_time = d->stat_time;
            // Reports online only on the change to presence 2, so repeated connected states do not
            // repeat the report.
            if (d->presence != 2) {
                d->presence = 2;
                online_report(d, 1);
            }
            // Chooses the service id for the notice: a set handle_class wins with 0xFFFE,
            // otherwise version 4 or 5 gives 0xFD50 and the rest 0xA201. With handle_class 0 and
            // version 3 it is 0xA201.
            svc = d->handle_class ? 0xFFFE : (d->si.version == 4 || d->si.version == 5) ? 0xFD50 : 0xA201;
            notice = *d;
            notice.next = nullptr;
        } else if (st == BLE_CONN_UNCONNECT) {
            // A bonded device that loses its link falls from presence 2 to 1 and is still reported
            // online.
            int32_t p = copy.si.bond || d->si.bond ? 1 : 2;
            if (d->presence != p) {
                d->presence = p;
                online_report(d, p == 1 ? 1 : 0);
            }
            d->keep_seen = 0;
        }
    }
    kora_gw_ble_mgr_wake(); // the scheduler's and the transmit queue's passes follow the state
    if (st == BLE_CONN_CONNECTED) {
        // Called without the mutex and on the copy taken above, so the callback may use the list
        // functions and a concurrent deletion does no harm.
        bt_base_cbs cb = kora_gw_bt_base_cbs_get();
        if (cb.state_notice)
            cb.state_notice(&notice, svc, notice.sw_ver, notice.ver, 0);
        memset(&notice, 0, sizeof(notice));
    }
    memset(&copy, 0, sizeof(copy));
    return 0;
}

int kora_ble_dev_seq_num_set(const char *id, uint32_t n)
{
    return with_id(id, [n](ble_dev_node *d) { d->seq_num = n; });
}

int kora_ble_dev_seq_num_is_new(const char *id, uint32_t n)
{
    int is_new = 0;
    // 0xFFFFFFFF is the starting value of an entry, and after it any number is new. Otherwise the
    // number must be larger: with 7 stored, 8 is new and 7 is not. A null or unknown id leaves the
    // answer at 0.
    with_id(id, [&](ble_dev_node *d) { is_new = (d->seq_num == 0xFFFFFFFFu || d->seq_num < n) ? 1 : 0; });
    return is_new;
}

int kora_ble_dev_keep_seen_set(const char *id, int32_t v)
{
    int r = with_id(id, [v](ble_dev_node *d) { d->keep_seen = v; });
    kora_gw_ble_mgr_wake(); // renewed by every per-second pass from now
    return r;
}

// Bit 13 of the record's uddd2 marks a device that keeps its link; the entry keeps a copy so that
// the counts never call the sub-device service under the list mutex.
int kora_ble_dev_is_long_conn(const char *id, int *out)
{
    if (!id || !out)
        return -2;
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r)
        return -6;
    *out = (r->uddd2 & BLE_DEV_LONG_CONN_BIT) ? 1 : 0;
    return 0;
}

// Asks the sub-device service first and takes the mutex only to store the answer; if the service
// has no record, the entry keeps its old value.
int kora_ble_dev_long_conn_refresh(const char *id)
{
    int lc = 0;
    int r = kora_ble_dev_is_long_conn(id, &lc);
    if (r != 0)
        return r;
    r = with_id(id, [lc](ble_dev_node *d) { d->long_conn = (uint8_t)lc; });
    kora_gw_ble_mgr_wake(); // a short connection's idle time-out counts now
    return r;
}

int kora_ble_dev_scan_info_set_by_mac(const uint8_t mac[6], const ble_master_scan_info *si)
{
    if (!si)
        return -2;
    // Replaces the whole record, keys and bond included. Unlike a scan sighting it does not go
    // through keep_keys, so si must already carry whatever is to be kept.
    return with_mac(mac, [si](ble_dev_node *d) { d->si = *si; });
}

int kora_ble_dev_del(const ble_dev_node *dev)
{
    if (!dev)
        return -2;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "del stat: %s", MAC_ARGS(dev->si.mac), kora_ble_conn_stat_name(dev->conn_stat));
    return kora_ble_dev_op(BLE_DEV_OP_DEL, dev->id, nullptr);
}

int kora_ble_dev_online_rpt_time_set(const char *id)
{
    // kora_ble_dev_op refuses a null buffer for everything but a deletion, so a zeroed one is
    // passed although this operation reads nothing from it.
    ble_dev_node b;
    memset(&b, 0, sizeof(b));
    return kora_ble_dev_op(BLE_DEV_OP_ONLINE_RPT, id, &b);
}

int kora_ble_dev_handle_set_by_mac(const uint8_t mac[6], const uint16_t handles[8], int32_t class2)
{
    if (!handles)
        return -2;
    return with_mac(mac, [&](ble_dev_node *d) {
        memcpy(d->handles, handles, sizeof(d->handles));
        // Folded to 0 or 1; on connection it decides whether the state notice carries 0xFFFE.
        d->handle_class = class2 ? 1 : 0;
    });
}

int kora_ble_dev_version_set_by_mac(const uint8_t mac[6], int32_t sw_ver, const uint8_t ver[3])
{
    if (!ver)
        return -2;
    return with_mac(mac, [&](ble_dev_node *d) {
        d->sw_ver = sw_ver;
        memcpy(d->ver, ver, 3);
    });
}

int kora_ble_dev_link_info_set_by_mac(const uint8_t mac[6], const char pid[8], const uint8_t bt_cap[3],
                                      uint32_t fw_ver, const uint8_t mcu_ver[3])
{
    if (!pid || !bt_cap || !mcu_ver)
        return -2;
    return with_mac(mac, [&](ble_dev_node *d) {
        memcpy(d->si.pid, pid, 8);
        memcpy(d->bt_cap, bt_cap, 3);
        d->fw_ver = fw_ver;
        memcpy(d->si.mcu_ver, mcu_ver, 3);
    });
}

int kora_ble_dev_secure_key_set_by_mac(const uint8_t mac[6], const uint8_t key[16])
{
    if (!key)
        return -2;
    return with_mac(mac, [&](ble_dev_node *d) {
        if (memcmp(d->secure_auth_key, key, 16) != 0)
            memcpy(d->secure_auth_key, key, 16);
    });
}

// Accepts two forms. With key2, both keys must be exactly 16 characters. Without it, key needs at
// least 6 and only those count: "abcdefgh" is stored as "abcdef" followed by ten zero bytes, and
// the second key becomes zero.
int kora_ble_dev_login_key_set(const char *id, const char *key, const char *key2, const uint8_t word[4],
                               const char *v_id)
{
    if (!id || !key || !v_id)
        return -2;
    if (key2 && (strlen(key) != 16 || strlen(key2) != 16))
        return -2;
    if (!key2 && strlen(key) < 6)
        return -2;
    uint8_t lk[16] = {0}, sk[16] = {0}, w[4] = {0};
    memcpy(lk, key, key2 ? 16 : 6);
    if (key2)
        memcpy(sk, key2, 16);
    if (word)
        memcpy(w, word, 4);
    uint8_t mac[6];
    int r = with_id(id, [&](ble_dev_node *d) {
        memset(d->si.login_key, 0, 16);
        memcpy(d->si.login_key, lk, 16);
        memcpy(d->si.second_key, sk, 16);
        memcpy(d->key_word, w, 4);
        memset(d->si.virt_id, 0, sizeof(d->si.virt_id));
        // Copies the terminator too when it fits; a v_id as long as the field or longer fills it
        // without one, so readers must bound their reads by the field size.
        size_t l = strlen(v_id) + 1;
        memcpy(d->si.virt_id, v_id, l > sizeof(d->si.virt_id) ? sizeof(d->si.virt_id) : l);
        memcpy(mac, d->si.mac, 6);
    });
    // The central gets the key only if the entry exists, since mac is filled in only then. Both
    // calls run after the mutex is released, which is why the MAC was copied out.
    if (r == 0) {
        kora_ble_adv_node_del(mac);
        r = kora_ble_master_login_key_set(mac, lk, key2 ? sk : nullptr, w, v_id);
    }
    memset(lk, 0, sizeof(lk));
    memset(sk, 0, sizeof(sk));
    return r;
}

int kora_ble_dev_conn_keys_set(const char *id, const uint8_t key[16], const uint8_t iv[16], const uint8_t *key11)
{
    if (!key || !iv)
        return -2;
    return with_id(id, [&](ble_dev_node *d) {
        memcpy(d->si.conn_key, key, 16);
        memcpy(d->si.conn_iv, iv, 16);
        // Optional: a null key11 leaves the stored one as it is.
        if (key11)
            memcpy(d->si.secret_key_11, key11, 16);
    });
}

// The keys and identity the gateway itself knows of a device; a scan record never replaces them.
static void keep_keys(ble_master_scan_info *dst, const ble_master_scan_info *old)
{
    memcpy(dst->login_key, old->login_key, 16);
    memcpy(dst->second_key, old->second_key, 16);
    memcpy(dst->virt_id, old->virt_id, sizeof(dst->virt_id));
    memcpy(dst->conn_key, old->conn_key, 16);
    memcpy(dst->conn_iv, old->conn_iv, 16);
    memcpy(dst->secret_key_11, old->secret_key_11, 16);
    if (dst->id_type == 6) // the advertisement names only the MAC: the uuid is the cloud's
        memcpy(dst->uuid, old->uuid, sizeof(dst->uuid));
    // The bond mark is carried forward but never cleared here, so an advertisement that lacks it
    // does not unbind a known device.
    if (old->bond)
        dst->bond = 1;
}

// A scan sighting: present, stamped, the RSSI into the ring (list mutex held). True when the
// device became present or discovered: the scheduler's passes have a new due time then (a later
// stamp alone only moves one later).
static bool scan_seen(ble_dev_node *d, int8_t rssi)
{
    // Must be worked out before the writes below, which set both fields it tests.
    bool news = d->presence == 0 || !d->discovered;
    if (d->presence == 0)
        d->presence = 1;
    d->scan_time = now_s();
    d->rssi = rssi;
    // The ring holds the last five values: with the counter at 7, the new one goes to slot 2 and
    // overwrites the value from count 2.
    d->rssi_ring[d->rssi_cnt % 5] = rssi;
    d->rssi_cnt++;
    d->discovered = 1;
    return news;
}

// Looks the device up by MAC. A known one has its record refreshed with the gateway's own keys
// kept; an unknown one gets a new, unbonded-by-default entry built outside the mutex, because
// kora_ble_list_add locks for itself.
int kora_ble_dev_scan_update(const ble_master_scan_info *si, int8_t rssi)
{
    if (!si)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        ble_dev_node *d = find_mac(si->mac);
        if (d) {
            ble_master_scan_info next = *si;
            keep_keys(&next, &d->si);
            d->si = next;
            if (scan_seen(d, rssi))
                kora_gw_ble_mgr_wake();
            return 0;
        }
    }
    ble_dev_node *d = (ble_dev_node *)pal_malloc(sizeof(*d));
    if (!d) {
        PR_ERR("%s null", "p_dev");
        return -3;
    }
    memset(d, 0, sizeof(*d));
    d->si = *si;
    // Copies 25 characters; the zeroed entry behind them supplies the terminator. The uuid of the
    // record thus becomes the entry's id.
    memcpy(d->id, si->uuid, 25);
    for (auto &h : d->handles)
        h = 0xFFFF;
    d->seq_num = 0xFFFFFFFFu;
    d->stat_time = now_s();
    scan_seen(d, rssi);
    PR_DEBUG("set stat: %s", kora_ble_conn_stat_name(BLE_CONN_UNCONNECT));
    return kora_ble_list_add(d);
}

int kora_ble_dev_list_add_from_ddi(const kora_bt_subdev_info *rec, int roaming)
{
    if (!rec)
        return -2;
    ble_dev_node *d = (ble_dev_node *)pal_malloc(sizeof(*d));
    if (!d) {
        PR_ERR("%s null", "p_dev");
        return 0;
    }
    memset(d, 0, sizeof(*d));
    d->roaming = roaming ? 1 : 0;
    d->seq_num = 0xFFFFFFFFu;
    d->stat_time = now_s();
    snprintf(d->id, sizeof(d->id), "%s", rec->id);
    kora_gw_bt_str_to_hex(d->si.mac, rec->sm_mac, 6);
    d->si.bond = 1;
    d->known = 1;
    memcpy(d->si.login_key, rec->sm_dev_key, 16);
    memcpy(d->si.uuid, d->id, sizeof(d->si.uuid));
    memcpy(d->si.second_key, rec->sm_sec_key, 16);
    // v_id may fill its field without a terminator, hence the bounded length. Bytes not copied
    // stay zero from the memset.
    size_t vl = strnlen(rec->v_id, sizeof(rec->v_id));
    memcpy(d->si.virt_id, rec->v_id, vl < sizeof(d->si.virt_id) ? vl : sizeof(d->si.virt_id));
    for (auto &h : d->handles)
        h = 0xFFFF;
    int lc = 0;
    if (kora_ble_dev_is_long_conn(d->id, &lc) == 0)
        d->long_conn = (uint8_t)lc;
    int r = kora_ble_list_add(d);
    if (r != 0) {
        PR_ERR("add err:%d", r);
        return -1;
    }
    PR_DEBUG("ble dev list add from ddi succ, id=%s, uuid=%s", rec->id, rec->id);
    return 0;
}

// A bound sub-device of the store: its id, MAC, keys and virtual id.
static int add_from_ddi(const kora_bt_subdev_info *rec, void *)
{
    // Records of other types are passed over and 0 is returned, as it is after a failed add, so
    // one record does not report an error to the walk. A sub_tp of 4 makes the entry roaming.
    if (rec->tp != 1 || (rec->sub_tp != 1 && rec->sub_tp != 4))
        return 0;
    int r = kora_ble_dev_list_add_from_ddi(rec, rec->sub_tp == 4);
    PR_NOTICE("device id %s ; mac :%.12s; load ret = %d", rec->id, rec->sm_mac, r);
    return 0;
}

int kora_ble_dev_list_load(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_list.loaded)
            return 0;
        // Set before the walk, so a second call made while the first still runs returns at once.
        // The lock must be dropped before walking because each record added takes it again.
        s_list.loaded = 1;
    }
    int r = kora_bt_svc_subdev_walk(add_from_ddi, nullptr);
    if (r != 0 && r != KORA_BT_SVC_NONE)
        PR_ERR("ble device list load err!!!!!");
    return r == KORA_BT_SVC_NONE ? 0 : r;
}

// Walks a copy of every entry (the mutex is not held while fn runs).
int kora_ble_dev_walk(void (*fn)(const ble_dev_node *d, void *arg), void *arg)
{
    std::unique_lock<std::mutex> g(s_mu);
    int n = s_list.dev_num;
    if (n == 0)
        return 0;
    // Sized and filled under one hold of the mutex, so the count and the list agree. If memory is
    // short, fn is not called at all.
    ble_dev_node *copies = (ble_dev_node *)pal_malloc(sizeof(ble_dev_node) * (size_t)n);
    if (!copies)
        return -3;
    int i = 0;
    for (ble_dev_node *d = s_list.head; d && i < n; d = d->next)
        copies[i++] = *d;
    g.unlock();
    for (int k = 0; k < i; k++)
        fn(&copies[k], arg);
    // The copies contain keys, so they are wiped before the memory goes back.
    memset(copies, 0, sizeof(ble_dev_node) * (size_t)n);
    pal_free(copies);
    return 0;
}

int kora_ble_dev_seq_num_get(const char *id, uint32_t *n)
{
    if (!n) {
        PR_ERR("%s null", "seq_num");
        return -2;
    }
    return with_id(id, [n](ble_dev_node *d) { *n = d->seq_num; });
}

// One entry point for single operations, each done under the mutex on the entry with this id. buf
// is input or output depending on op, and may be null only for a deletion.
int kora_ble_dev_op(int op, const char *id, ble_dev_node *buf)
{
    if (!id || (!buf && op != BLE_DEV_OP_DEL))
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    ble_dev_node *d = find_id(id);
    if (!d)
        return -6;
    // Changes that may give the scheduler's passes work sooner than they reckoned signal
    // "ble_mgr"; reads, deletions and a later sighting of a present device do not.
    bool news = op == BLE_DEV_OP_SET || op == BLE_DEV_OP_STAT || op == BLE_DEV_OP_FAIL;
    switch (op) {
    case BLE_DEV_OP_GET:
        *buf = *d;
        buf->next = nullptr;
        break;
    case BLE_DEV_OP_SET: {
        // buf is a caller's copy whose link is null or stale; keeping the entry's own link stops
        // the rest of the list from being cut off.
        ble_dev_node *next = d->next;
        *d = *buf;
        d->next = next;
        break;
    }
    case BLE_DEV_OP_DEL:
        // d is freed here, so nothing after the switch may use it.
        unlink_free(d);
        break;
    case BLE_DEV_OP_SCAN_SEEN:
        news = scan_seen(d, buf->rssi);
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_DEBUG)
            PR_TRACE(MAC_FMT "id: %s update scan time", MAC_ARGS(d->si.mac), d->id);
        break;
    case BLE_DEV_OP_SCAN_INFO: {
        news = d->presence == 0 || !d->discovered;
        if (d->presence == 0)
            d->presence = 1;
        d->scan_time = now_s();
        d->discovered = 1;
        // Refreshes the record but not the RSSI ring. The gateway's keys go into the new record
        // before it overwrites the old one, which is their only source.
        ble_master_scan_info next = buf->si;
        keep_keys(&next, &d->si);
        d->si = next;
        break;
    }
    case BLE_DEV_OP_STAT:
        d->conn_stat = buf->conn_stat;
        d->stat_time = now_s();
        PR_DEBUG("set stat: %s", kora_ble_conn_stat_name(d->conn_stat));
        break;
    case BLE_DEV_OP_FAIL:
        d->conn_fail = buf->conn_fail;
        // The retry count comes from the caller's copy and replaces the entry's. With conn_fail 1,
        // a retry of 0 or 1 leaves the failure marked, while 2 or more clears both fields;
        // kora_ble_dev_retry_stop sets exactly 2.
        d->retry = buf->retry;
        memcpy(d->reserved, buf->reserved, sizeof(d->reserved));
        if (d->conn_fail == 1) {
            d->keep_seen = 0;
            if (d->retry > 1) {
                d->conn_fail = 0;
                d->retry = 0;
            }
        }
        break;
    case BLE_DEV_OP_COUNTER:
        d->counter++;
        break;
    case BLE_DEV_OP_SEQ:
        d->seq_num = buf->seq_num;
        break;
    case BLE_DEV_OP_ONLINE_RPT:
        d->online_rpt_time = now_s();
        break;
    case BLE_DEV_OP_SECURE_KEY:
        memcpy(d->secure_auth_key, buf->secure_auth_key, 16);
        break;
    default:
        PR_ERR("op:%d error", op);
        return -2;
    }
    // The wake happens with the list mutex still held, so it must not call back into the list.
    if (news)
        kora_gw_ble_mgr_wake();
    return 0;
}

// out needs room for a whole id field; it is always terminated on success and untouched otherwise.
int kora_ble_dev_id_get_by_mac(const uint8_t mac[6], char *out)
{
    if (!out)
        return -2;
    return with_mac(mac, [out](ble_dev_node *d) {
        memcpy(out, d->id, sizeof(d->id));
        out[sizeof(d->id) - 1] = 0;
    });
}

// Counts everything in one pass under the mutex, so the figures belong to one moment. The groups
// overlap: an unbonded, connecting device with no key and no long connection adds to total,
// connecting, unbound_no_key and short_conn.
int kora_ble_dev_count(ble_dev_count_s *out)
{
    if (!out) {
        PR_ERR("%s null", "p_count");
        return -2;
    }
    memset(out, 0, sizeof(*out));
    std::lock_guard<std::mutex> g(s_mu);
    for (ble_dev_node *d = s_list.head; d; d = d->next) {
        out->total++;
        switch (d->conn_stat) {
        case BLE_CONN_CONNECTED:
            out->connected++;
            break;
        case BLE_CONN_CONNECTING:
            out->connecting++;
            if (d->si.bond)
                out->bound_connecting++;
            break;
        case BLE_CONN_DISCONNING:
            out->disconnecting++;
            break;
        case BLE_CONN_WAITING:
            out->waiting++;
            break;
        }
        if (!d->si.bond && !d->key_ready)
            out->unbound_no_key++;
        // Compares states as numbers and so relies on CONNECTING, CONNECTED and DISCONNING being
        // consecutive.
        if (d->conn_stat >= BLE_CONN_CONNECTING && d->conn_stat <= BLE_CONN_DISCONNING && !d->long_conn)
            out->short_conn++;
        if (d->conn_stat >= BLE_CONN_WAITING && d->conn_stat <= BLE_CONN_DISCONNING &&
            kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "stat: %s", MAC_ARGS(d->si.mac), kora_ble_conn_stat_name(d->conn_stat));
    }
    return 0;
}

int kora_ble_dev_conn_busy(void)
{
    ble_dev_count_s c;
    kora_ble_dev_count(&c);
    // Links that already stand do not count as busy; only those waiting, being set up or being
    // taken down do.
    if (c.disconnecting || c.waiting || c.connecting) {
        PR_DEBUG("disconning: %d waiting: %d connecting: %d", c.disconnecting, c.waiting, c.connecting);
        return 1;
    }
    return 0;
}

int kora_ble_dev_presence_set_by_mac(const uint8_t mac[6], int32_t presence, int online)
{
    int r = with_mac(mac, [&](ble_dev_node *d) {
        // A roaming entry is left alone, yet the call still returns 0, since the entry was found.
        if (d->roaming)
            return;
        d->presence = presence;
        online_report(d, online);
    });
    kora_gw_ble_mgr_wake();
    return r;
}

int kora_ble_dev_scan_online(const ble_dev_node *copy)
{
    if (!copy) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    ble_dev_node b = *copy;
    int rt = kora_ble_dev_op(BLE_DEV_OP_SCAN_SEEN, copy->id, &b);
    // Tests the caller's copy, not the entry: the sighting has just made the entry present, so
    // only the copy still tells whether the device was absent before.
    if (rt != 0 || copy->presence != 0)
        return rt;
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "stat: %s online", MAC_ARGS(copy->si.mac), kora_ble_conn_stat_name(copy->conn_stat));
    if (copy->roaming)
        return 0;
    int r2 = kora_iot_dev_online_update(copy->id, 1, 1);
    return r2 != 0 ? r2 : rt;
}

int kora_ble_dev_handle_reset(const char *id)
{
    return with_id(id, [](ble_dev_node *d) {
        for (auto &h : d->handles)
            h = 0xFFFF;
    });
}

int kora_ble_discover_update_stat(const char *id, uint8_t v)
{
    if (!id)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    for (ble_dev_node *d = s_list.head; d; d = d->next)
        if (strncmp(d->id, id, 25) == 0) {
            d->discovered = v;
            kora_gw_ble_mgr_wake();
            return 0;
        }
    return -6;
}

int kora_ble_dev_retry_stop(const char *id)
{
    if (!id) {
        PR_ERR("Invalid param.");
        return -2;
    }
    return with_id(id, [](ble_dev_node *d) { d->retry = 2; });
}

int kora_ble_dev_counter_inc(const char *id) { return with_id(id, [](ble_dev_node *d) { d->counter++; }); }

// Brings an entry to presence 1 and reports it online, unless it is roaming or already there; in
// those cases nothing is reported and the result is still 0.
int kora_ble_dev_list_disconn_mark(const char *id)
{
    if (!id) {
        PR_ERR("invalid param");
        return -2;
    }
    int r = with_id(id, [](ble_dev_node *d) {
        if (!d->roaming && d->presence != 1) {
            d->presence = 1;
            online_report(d, 1);
        }
    });
    kora_gw_ble_mgr_wake();
    return r;
}

// The cloud's authentication key and random of a device waiting to be bound, into its entry.
int kora_ble_dev_auth_key_get(ble_dev_node *d)
{
    subdev_sigmesh_auth_key k;
    memset(&k, 0, sizeof(k));
    char uuid[26];
    memcpy(uuid, d->si.uuid, sizeof(uuid));
    uuid[25] = 0;
    // The second form of the request needs both the device's flag and the gateway's; if either is
    // missing, the plain one is used.
    int secure = d->si.safe_enc_flag && kora_gw_ble_safe_v2_flag() == 1;
    int rt;
    if (secure) {
        PR_DEBUG("##safe enc get auth key.");
        rt = kora_iot_sigmesh_get_auth_key_v2(uuid, nullptr, &k);
    } else {
        rt = kora_iot_sigmesh_get_auth_key(uuid, &k);
    }
    // Both values must be 32 hex characters, which give 16 bytes each. A reply of another length
    // becomes -9, and the entry has not been changed at that point.
    if (rt != 0 || strlen(k.auth_key) != 32 || strlen(k.rand) != 32) {
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_ERR(MAC_FMT "get_dev_auth_key fail, rt:%d", MAC_ARGS(d->si.mac), rt);
        memset(&k, 0, sizeof(k));
        return rt != 0 ? rt : -9;
    }
    // The secure form stores its key in secure_auth_key and the plain one in conn_key, while the
    // random goes to conn_iv in both.
    kora_gw_bt_str_to_hex(secure ? d->secure_auth_key : d->si.conn_key, k.auth_key, 16);
    kora_gw_bt_str_to_hex(d->si.conn_iv, k.rand, 16);
    d->key_ready = 1;
    memset(&k, 0, sizeof(k));
    return 0;
}

// Binds a device seen in a scan: check the limit, settle its id, fetch its key, list it, then
// request the link. The cloud calls run on an entry that is not listed yet, so the mutex is not
// held while they wait.
int kora_ble_dev_add_from_scan(const ble_master_scan_info *si)
{
    if (!si)
        return -2;
    ble_dev_count_s c;
    kora_ble_dev_count(&c);
    PR_DEBUG("count conn: %d unbind: %d", c.connected, c.unbound_no_key);
    // With four such entries another is accepted; with five it is refused.
    if (c.unbound_no_key > 4) {
        PR_DEBUG("unbind dev too many");
        return -1;
    }
    ble_master_scan_info info = *si;
    if (info.id_type == 6) { // only the MAC is advertised: the cloud names the device
        char id[26] = {0};
        int rt = kora_ble_http_sub_info_get(info.mac, id);
        if (rt != 0)
            return rt;
        // The uuid must be in place before the entry is built, because both the entry's id and the
        // key request are taken from it.
        memset(info.uuid, 0, sizeof(info.uuid));
        memcpy(info.uuid, id, 25);
    }
    ble_dev_node *d = (ble_dev_node *)pal_malloc(sizeof(*d));
    if (!d) {
        PR_ERR("%s null", "p_dev");
        return -3;
    }
    memset(d, 0, sizeof(*d));
    d->conn_stat = BLE_CONN_UNCONNECT;
    d->stat_time = d->scan_time = now_s();
    PR_DEBUG("set stat: %s", kora_ble_conn_stat_name(BLE_CONN_UNCONNECT));
    memcpy(d->id, info.uuid, 25);
    d->si = info;
    d->seq_num = 0xFFFFFFFFu;
    int rt = kora_ble_dev_auth_key_get(d);
    if (rt != 0) {
        // The entry is not on the list yet, so it is still ours to free.
        node_free(d);
        return rt;
    }
    kora_ble_master_dev_disconnect(info.mac, nullptr, nullptr);
    for (auto &h : d->handles)
        h = 0xFFFF;
    d->discovered = 1;
    d->presence = 1;
    int ready = d->key_ready;
    // The link request works on a copy because d may be freed by another thread, or by a failed
    // add, once it is handed over.
    ble_dev_node copy = *d;
    rt = kora_ble_list_add(d); // the list owns d now
    if (rt != 0) {
        PR_ERR("add err:%d", rt);
        return rt;
    }
    rt = ready ? kora_ble_dev_link_req(&copy, 0) : -23;
    memset(&copy, 0, sizeof(copy));
    return rt;
}

// The connection scheduler's view of the list: its passes decide under the list mutex.
void kora_ble_dev_list_lock(void) { s_mu.lock(); }
void kora_ble_dev_list_unlock(void) { s_mu.unlock(); }
// Returns the live head, to be read only between the lock and unlock calls; entries reached from
// it may be freed once the mutex is released.
ble_dev_node *kora_ble_dev_list_head(void) { return s_list.head; }
uint8_t kora_ble_dev_max_count(void) { return s_list.max_count; }
uint8_t kora_ble_dev_scan_to_tm(void) { return s_list.scan_to_tm; }
// The caller must already hold the list lock, since nothing is locked here; dev is gone
// afterwards, so a walk has to read its next pointer first.
void kora_ble_dev_list_unlink_free(ble_dev_node *dev) { unlink_free(dev); }

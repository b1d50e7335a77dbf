// The BLE connection scheduler, over the entries of the BLE device list. Decisions are taken under
// the list mutex; connect and disconnect calls to the central are made with it released, on a
// copy of the entry, so at most one device is acted on per pass and the counts are read anew on
// every request.
#include <atomic>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_mesh_ops.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "thread_pool.h"
#include "uni_time.h"

#define EVICT_MIN_S 2    // a device is never evicted within this time of its last state change
#define RETRY_GAP_S 2    // a failed connection is retried once more than this has passed
#define RETRY_MAX 2
#define LONG_CONN_BIT 0x2000u // uddd2: a long-connection device
#define LP_LOG_EVERY 20  // low-power scan time-outs logged one in this many
#define BATCH_MAX 3
#define MESH_RAPID_PROV_BIT 0x8000u  // uddd2: a mesh node that takes rapid provisioning
#define MESH_RAPID_PROV_UPGRADE 30   // the rapid-provisioning value sent for an upgrade

static std::atomic<int32_t> s_join_permit;
static std::atomic<int32_t> s_linkreq_permit{1};
static std::atomic<uint32_t> s_hold_s{BLE_CONN_HOLD_S};
static std::atomic<uint8_t> s_hold;
static std::atomic<uint32_t> s_hold_time;
// Touched only by the "ble_mgr" thread's passes.
static uint32_t s_join_sec, s_scan_sec, s_lp_cnt;
static GW_TM_MSG_S *s_refresh_tm;

static int dbg_on(void) { return kora_gw_bt_log_level_get() > LOG_LEVEL_INFO; }

// Whether the device's sub-device record marks it a long-connection device: 0, or -6 without one.
static int long_conn_get(const char *id, int *is_long)
{
    subdev_dev_if *r = kora_iot_get_dev_if(id);
    if (!r)
        return -6;
    *is_long = (r->uddd2 & LONG_CONN_BIT) ? 1 : 0;
    return 0;
}

static int is_long(const char *id)
{
    int l = 0;
    return long_conn_get(id, &l) == 0 && l;
}

static ble_dev_node *find_locked(const char *id)
{
    for (ble_dev_node *d = kora_ble_dev_list_head(); d; d = d->next)
        if (strncmp(d->id, id, sizeof(d->id)) == 0)
            return d;
    return nullptr;
}

static int all_ffff(const uint16_t h[8])
{
    for (int i = 0; i < 8; i++)
        if (h[i] != 0xFFFF)
            return 0;
    return 1;
}

static int zero16(const uint8_t *k)
{
    static const uint8_t z[16] = {0};
    return memcmp(k, z, 16) == 0;
}

static void fail_write(const ble_dev_node *d, int32_t conn_fail, uint8_t retry)
{
    ble_dev_node b = *d;
    b.conn_fail = conn_fail;
    b.retry = retry;
    kora_ble_dev_op(BLE_DEV_OP_FAIL, d->id, &b);
    memset(&b, 0, sizeof(b));
}

static void disc_done(void *ctx, int result)
{
    const char *id = (const char *)ctx;
    PR_DEBUG("dev %s disconnect ret %d", id, result);
    if (result == 0)
        kora_ble_conn_update_stat(id, BLE_CONN_DISCONNING);
    else if (result == -6)
        kora_ble_conn_update_stat(id, BLE_CONN_UNCONNECT);
}

int kora_ble_dev_disconnect(const ble_dev_node *dev)
{
    if (!dev) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    if (dbg_on())
        PR_DEBUG(MAC_FMT "id: %s disconn", MAC_ARGS(dev->si.mac), dev->id);
    char id[sizeof(dev->id)];
    memcpy(id, dev->id, sizeof(id));
    id[sizeof(id) - 1] = 0;
    // The central reports the result before it returns.
    return kora_ble_master_dev_disconnect(dev->si.mac, id, disc_done);
}

// Mode 1 prefers short connections, mode 0 long-connection devices; within a kind the one longest
// in its state (list mutex held).
static bool pick_better(const ble_dev_node *pick, int pick_long, const ble_dev_node *cand, int cand_long, int mode)
{
    if (!pick)
        return true;
    if (mode == 1 && pick_long && !cand_long)
        return true;
    if (mode == 0 && !pick_long && cand_long)
        return true;
    return pick_long == cand_long && cand->stat_time < pick->stat_time;
}

// The longest device in state st (bound only when bound_only), not being upgraded: its copy.
static int longest_pick(int32_t st, int bound_only, int mode, ble_dev_node *out, int *out_long)
{
    kora_ble_dev_list_lock();
    const ble_dev_node *pick = nullptr;
    int pick_long = 0;
    for (ble_dev_node *d = kora_ble_dev_list_head(); d; d = d->next) {
        if (d->conn_stat != st || d->upgrade || (bound_only && !d->si.bond))
            continue;
        int l = 0;
        if (long_conn_get(d->id, &l) != 0) {
            PR_DEBUG("dev:%s not found.", d->id);
            continue;
        }
        if (pick_better(pick, pick_long, d, l, mode)) {
            pick = d;
            pick_long = l;
        }
    }
    if (pick) {
        *out = *pick;
        out->next = nullptr;
        *out_long = pick_long;
    }
    kora_ble_dev_list_unlock();
    return pick ? 0 : -6;
}

// The pick again, still in state st and there for more than 2 s, is disconnected.
static int evict(const ble_dev_node *pick, int32_t st, const char *what)
{
    ble_dev_node d;
    if (kora_ble_dev_get_by_id(pick->id, &d) != 0 || d.conn_stat != st)
        return -6;
    uint32_t now = kora_gw_ble_now_s();
    if (now < d.stat_time || now - d.stat_time <= EVICT_MIN_S)
        return -6;
    PR_DEBUG(what, d.id);
    return kora_ble_dev_disconnect(&d);
}

static int disconn_longest(int mode)
{
    ble_dev_node pick;
    int pl = 0;
    if (longest_pick(BLE_CONN_CONNECTED, 0, mode, &pick, &pl) != 0)
        return -6;
    if (mode == 1 && pl)
        return -1; // only short connections are evicted in mode 1
    return evict(&pick, BLE_CONN_CONNECTED, "disconn longest dev: %s");
}

static int disconn_longest_connecting_bind(void)
{
    ble_dev_node pick;
    int pl = 0;
    if (longest_pick(BLE_CONN_CONNECTING, 1, 0, &pick, &pl) != 0)
        return -6;
    return evict(&pick, BLE_CONN_CONNECTING, "disconn longest connecting dev: %s");
}

int kora_ble_dev_connect(const ble_dev_node *dev, int type)
{
    if (!dev) {
        PR_ERR("%s null", "pp_dev");
        return -2;
    }
    if (type == BLE_CONN_REQ_REFRESH) {
        int32_t permit = 0;
        uint32_t to = 0, start = 0;
        kora_gw_ble_join_permit_get(&permit, &to, &start);
        uint32_t now = kora_gw_ble_now_s();
        if (permit && (now < start || now - start < to)) {
            PR_DEBUG("subdev join stat, return.");
            return -1;
        }
    }
    ble_dev_node d;
    if (kora_ble_dev_get_by_id(dev->id, &d) != 0) {
        PR_WARN("not find local dev");
        return -6;
    }
    ble_dev_count_s c;
    kora_ble_dev_count(&c);
    if (dbg_on())
        PR_DEBUG(MAC_FMT "id: %s req connect type: %d", MAC_ARGS(d.si.mac), d.id, type);
    PR_DEBUG("short_connect:%d, connected: %d connecting: %d bind_connecting: %d,disconning:%d, total=%d",
             c.short_conn, c.connected, c.connecting, c.bound_connecting, c.disconnecting, c.total);
    if (c.disconnecting) {
        PR_DEBUG("disconning:%d, do not connect.", c.disconnecting);
        if (type == BLE_CONN_REQ_URGENT)
            kora_ble_conn_update_stat(d.id, BLE_CONN_WAITING);
        return -1;
    }
    int max = kora_ble_dev_max_count();
    int reserve = max <= 3 ? 1 : 2; // also the short-connection limit of an eviction
    int busy = c.connected + c.connecting;
    if (type == BLE_CONN_REQ_REFRESH && busy >= max - reserve) {
        PR_DEBUG("refresh type: reserve 1 or 2 ble connect.");
        return -1;
    }
    if (busy < max) {
        kora_ble_conn_update_stat(d.id, BLE_CONN_CONNECTING);
        int r = kora_ble_master_dev_add(d.si.mac, &d.si, (uint32_t)d.mesh_node, all_ffff(d.handles) ? nullptr : d.handles);
        if (r != 0) {
            kora_ble_conn_update_stat(d.id, BLE_CONN_UNCONNECT);
            PR_ERR("app connect error: %d", r);
        }
        memset(&d, 0, sizeof(d));
        return r;
    }
    int r = -23;
    if (c.connected > 0) {
        kora_ble_conn_update_stat(d.id, BLE_CONN_WAITING);
        PR_DEBUG("need disconnect longest dev");
        int e = disconn_longest(c.short_conn >= reserve ? 1 : 0);
        if (e != 0)
            PR_DEBUG("disconn longest error: %d", e);
    } else if (type == BLE_CONN_REQ_URGENT && c.bound_connecting > 0) {
        kora_ble_conn_update_stat(d.id, BLE_CONN_WAITING);
        PR_DEBUG("need disconnect longest connecting and already bind dev");
        int e = disconn_longest_connecting_bind();
        if (e != 0)
            PR_ERR("disconn longest connecting error: %d", e);
    } else if (dbg_on()) {
        PR_DEBUG(MAC_FMT "no connect resource for connect, max_count: %d", MAC_ARGS(d.si.mac), max);
    }
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_dev_link_req(const ble_dev_node *dev, int type)
{
    if (!dev) {
        PR_ERR("%s null", "p_dev");
        return -2;
    }
    if (!s_linkreq_permit) {
        PR_DEBUG("dev linkreq permit false");
        return -1;
    }
    ble_dev_node d;
    if (kora_ble_dev_get_by_id(dev->id, &d) != 0)
        return -6;
    const char *st = kora_ble_conn_stat_name(d.conn_stat);
    int r;
    if (d.conn_stat >= BLE_CONN_WAITING && d.conn_stat <= BLE_CONN_DISCONNING) {
        if (dbg_on())
            PR_DEBUG(MAC_FMT "stat: %s, not need reconnect", MAC_ARGS(d.si.mac), st);
        r = 0;
    } else if (d.roaming) { // another gateway's device: only followed by scanning
        r = -1;
    } else if (!d.si.bond && zero16(d.si.conn_key)) { // the central cannot open its session yet
        PR_DEBUG("dev: %s no connect key", d.id);
        r = -1;
    } else if (!d.discovered) {
        if (dbg_on())
            PR_DEBUG(MAC_FMT "not discoverd, stat: %s, not need connect", MAC_ARGS(d.si.mac), st);
        r = -1;
    } else {
        if (dbg_on())
            PR_DEBUG(MAC_FMT "stat: %s, connect", MAC_ARGS(d.si.mac), st);
        fail_write(&d, 0, 0);
        r = kora_ble_dev_connect(&d, type);
    }
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_dev_conn_fail_report(const ble_dev_node *dev, int32_t state)
{
    if (!dev)
        return -2;
    if (dbg_on())
        PR_DEBUG(MAC_FMT "ble report conn fail:%d", MAC_ARGS(dev->si.mac), (int)dev->conn_stat);
    kora_ble_conn_update_stat(dev->id, state);
    fail_write(dev, 1, dev->retry);
    return 0;
}

int kora_ble_dev_retry_connect(const char *id)
{
    if (!id) {
        PR_ERR("%s null", "id");
        return -2;
    }
    ble_dev_node d;
    if (kora_ble_dev_get_by_id(id, &d) != 0) {
        PR_ERR("can't find dev: %s", id);
        return -6;
    }
    ble_dev_count_s c;
    kora_ble_dev_count(&c);
    int r = 0;
    if (!d.discovered) {
        if (d.conn_fail || d.retry)
            fail_write(&d, 0, 0);
        r = -1;
    } else {
        if (dbg_on())
            PR_DEBUG(MAC_FMT "fail: %d retry: %d waiting: %d", MAC_ARGS(d.si.mac), (int)d.conn_fail, d.retry,
                     c.waiting);
        if (d.conn_fail && d.retry < RETRY_MAX && !c.waiting) {
            PR_NOTICE("start retry connect");
            if (kora_ble_dev_connect(&d, BLE_CONN_REQ_NORMAL) != 0) {
                if (dbg_on())
                    PR_DEBUG(MAC_FMT "retry connct failed.retry = %d", MAC_ARGS(d.si.mac), d.retry);
                memset(&d, 0, sizeof(d));
                return -1; // the failure stays pending
            }
            d.retry++;
        }
        fail_write(&d, 0, d.retry);
    }
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_dev_batch_connect(int count, const char *const *ids)
{
    if (count < 0 || (count > 0 && !ids))
        return -2;
    int type = count <= 1 ? BLE_CONN_REQ_URGENT : BLE_CONN_REQ_REFRESH;
    ble_dev_count_s c;
    kora_ble_dev_count(&c);
    PR_DEBUG("connected: %d connecting: %d", c.connected, c.connecting);
    if (count > 1 && c.connected == kora_ble_dev_max_count()) {
        PR_DEBUG("connect already reach max");
        return 0;
    }
    ble_dev_node picked[BATCH_MAX];
    int n = 0;
    for (int sel = 0; sel < BATCH_MAX; sel++) {
        int best = -1, best_long = 0;
        ble_dev_node d;
        for (int i = 0; i < count; i++) {
            if (!ids[i])
                continue;
            bool repeat = false;
            for (int k = 0; k < n && !repeat; k++)
                repeat = strncmp(picked[k].id, ids[i], sizeof(picked[k].id)) == 0;
            if (repeat) {
                PR_DEBUG("repeat dev:%s", ids[i]);
                continue;
            }
            if (kora_ble_dev_get_by_id(ids[i], &d) != 0) {
                PR_ERR("can't find dev: %s", ids[i]);
                continue;
            }
            int online = 1;
            if (gw_subdev_get_online_stat(d.id, &online) == 0 && !online) {
                PR_DEBUG("%s already offline", d.id);
                continue;
            }
            if (type == BLE_CONN_REQ_REFRESH && d.low_power) {
                PR_DEBUG("%s lowpower device,do not connect.", d.id);
                continue;
            }
            if ((d.conn_stat >= BLE_CONN_WAITING && d.conn_stat <= BLE_CONN_DISCONNING) || !d.discovered) {
                PR_DEBUG("dev.stat:%d,dev.discoverd:%d", (int)d.conn_stat, d.discovered);
                continue;
            }
            int l = 0;
            if (long_conn_get(d.id, &l) != 0) {
                PR_DEBUG("can't find dev: %s", d.id);
                continue;
            }
            if (best < 0 || (l && !best_long) ||
                (l == best_long && d.stat_time > picked[n].stat_time)) {
                best = i;
                best_long = l;
                picked[n] = d;
            }
        }
        memset(&d, 0, sizeof(d));
        if (best < 0)
            break;
        n++;
    }
    int r = 0;
    for (int k = 0; k < n; k++)
        r = kora_ble_dev_link_req(&picked[k], type);
    memset(picked, 0, sizeof(picked));
    return r;
}

int kora_ble_dev_batch_disconnect(int count, const char *const *ids)
{
    if (count < 0 || (count > 0 && !ids))
        return -2;
    for (int i = 0; i < count; i++) {
        ble_dev_node d;
        if (!ids[i] || kora_ble_dev_get_by_id(ids[i], &d) != 0) {
            PR_ERR("can't find dev: %s", ids[i] ? ids[i] : "");
            continue;
        }
        if (d.conn_stat == BLE_CONN_CONNECTED || d.conn_stat == BLE_CONN_CONNECTING) {
            if (dbg_on())
                PR_DEBUG(MAC_FMT "id:%s list disconnect.", MAC_ARGS(d.si.mac), d.id);
            kora_ble_dev_list_disconn_mark(d.id);
            kora_ble_dev_disconnect(&d);
        } else if (dbg_on()) {
            PR_DEBUG(MAC_FMT "id:%s already disconnect.", MAC_ARGS(d.si.mac), d.id);
        }
        memset(&d, 0, sizeof(d));
    }
    return 0;
}

int kora_ble_conn_hold_set(int mode)
{
    kora_ble_dev_list_lock();
    uint32_t now = kora_gw_ble_now_s();
    if (mode == 1) {
        s_hold = 1;
        s_hold_time = now;
    } else if (mode == 0 && s_hold) {
        uint32_t t = s_hold_time;
        if (kora_gw_ble_since(&t, now) >= BLE_CONN_HOLD_FLAG_S)
            s_hold = 0;
        s_hold_time = t;
    }
    kora_ble_dev_list_unlock();
    if (mode == 1)
        kora_gw_ble_mgr_wake(); // the flag's end is due 70 s on
    return 0;
}

int kora_ble_conn_hold_time_set(uint32_t sec)
{
    if (sec == 0)
        return -2;
    s_hold_s = sec;
    return 0;
}

int kora_ble_dev_heartbeat(const char *id)
{
    if (!id) {
        PR_ERR("Invalid param.");
        return -2;
    }
    kora_ble_dev_list_lock();
    ble_dev_node *d = find_locked(id);
    if (d && d->conn_stat == BLE_CONN_CONNECTED) {
        PR_DEBUG("start %s ble heatbeat...", id);
        d->stat_time = kora_gw_ble_now_s();
    }
    kora_ble_dev_list_unlock();
    return 0;
}

void kora_ble_dev_clear_unbind(void)
{
    PR_DEBUG("clear unbind dev");
    uint8_t macs[KORA_BLE_DEV_MAX][6];
    int n = 0;
    kora_ble_dev_list_lock();
    for (ble_dev_node *d = kora_ble_dev_list_head(), *next; d; d = next) {
        next = d->next;
        if (d->known || d->si.bond || d->conn_stat != BLE_CONN_UNCONNECT)
            continue;
        if (dbg_on())
            PR_DEBUG(MAC_FMT "del unbind dev: %s", MAC_ARGS(d->si.mac), d->id);
        if (n < KORA_BLE_DEV_MAX)
            memcpy(macs[n++], d->si.mac, 6);
        kora_ble_dev_list_unlink_free(d);
    }
    kora_ble_dev_list_unlock();
    // The central's own lock is never taken under the list mutex.
    for (int i = 0; i < n; i++)
        kora_ble_master_dev_disconnect(macs[i], nullptr, nullptr);
}

int kora_ble_dev_join_permit_set(int permit)
{
    if (!permit)
        kora_ble_dev_clear_unbind();
    s_join_permit = permit;
    PR_DEBUG("dev join permit: %d", permit);
    return 0;
}

int kora_ble_dev_join_permit_get(void) { return s_join_permit; }

void kora_ble_dev_linkreq_permit_set(int32_t word) { s_linkreq_permit = word; }

void kora_ble_conn_sched_proc(void)
{
    uint32_t now = kora_gw_ble_now_s();
    bool may_pick = false;
    if (s_join_permit) {
        if (now < s_join_sec)
            s_join_sec = now;
        else if (now != s_join_sec) {
            may_pick = true;
            s_join_sec = now;
        }
    }
    int action = 0; // 1 time-out, 2 connect
    ble_dev_node copy;
    kora_ble_dev_list_lock();
    for (ble_dev_node *d = kora_ble_dev_list_head(); d && !action; d = d->next) {
        if (d->upgrade)
            continue;
        bool timeout = false;
        if (d->conn_stat == BLE_CONN_CONNECTED && !is_long(d->id)) {
            // A low-power device is let go even while the hold flag is set.
            if (kora_gw_ble_since(&d->stat_time, now) >= s_hold_s && (d->low_power || !s_hold))
                timeout = true;
        } else if (d->conn_stat == BLE_CONN_CONNECTING) {
            timeout = kora_gw_ble_since(&d->stat_time, now) >= BLE_CONN_TIMEOUT_S;
        }
        if (timeout) {
            PR_DEBUG("dev: %s connect timeout, stat: %s", d->id, kora_ble_conn_stat_name(d->conn_stat));
            d->conn_fail = 0;
            action = 1;
        } else if ((may_pick && d->conn_stat == BLE_CONN_UNCONNECT && !d->si.bond && d->key_ready &&
                    !zero16(d->si.conn_key)) ||
                   d->conn_stat == BLE_CONN_WAITING) {
            action = 2;
        }
        if (action) {
            copy = *d;
            copy.next = nullptr;
        }
    }
    kora_ble_dev_list_unlock();
    if (action == 1) {
        kora_ble_dev_disconnect(&copy);
    } else if (action == 2) {
        PR_DEBUG("find need connect dev: %s stat: %s", copy.id, kora_ble_conn_stat_name(copy.conn_stat));
        kora_ble_dev_connect(&copy, BLE_CONN_REQ_NORMAL);
    }
    if (action)
        memset(&copy, 0, sizeof(copy));
}

uint32_t kora_ble_conn_due_s(uint32_t now)
{
    uint32_t due = KORA_GW_BLE_NEVER;
    // The per-second pass runs once in a second; a second stored in the future is restamped.
    uint32_t per_sec = now < s_scan_sec ? now : s_scan_sec + 1;
    auto per_sec_at = [&](uint32_t s) { kora_gw_ble_due_min(&due, s > per_sec ? s : per_sec); };
    if (s_join_permit) // a join candidate may be picked once a second
        kora_gw_ble_due_min(&due, now < s_join_sec ? now : s_join_sec + 1);
    if (s_hold)
        per_sec_at(kora_gw_ble_due(s_hold_time, BLE_CONN_HOLD_FLAG_S, now));
    uint32_t scan_to = kora_ble_dev_scan_to_tm();
    kora_ble_dev_list_lock();
    for (ble_dev_node *d = kora_ble_dev_list_head(); d; d = d->next) {
        if (!d->upgrade) {
            if (d->conn_stat == BLE_CONN_CONNECTED && !is_long(d->id)) {
                if (d->low_power || !s_hold) // else not before the hold flag goes
                    kora_gw_ble_due_min(&due, kora_gw_ble_due(d->stat_time, s_hold_s, now));
            } else if (d->conn_stat == BLE_CONN_CONNECTING) {
                kora_gw_ble_due_min(&due, kora_gw_ble_due(d->stat_time, BLE_CONN_TIMEOUT_S, now));
            } else if (d->conn_stat == BLE_CONN_WAITING) {
                kora_gw_ble_due_min(&due, now);
            }
        }
        if (d->roaming)
            continue;
        if (d->keep_seen) // its sighting is renewed every second
            per_sec_at(per_sec);
        else if (d->conn_stat == BLE_CONN_UNCONNECT && d->si.bond && d->presence)
            per_sec_at(kora_gw_ble_due(d->scan_time, scan_to, now)); // past it, a low-power one is counted
        if (d->conn_fail && d->conn_stat != BLE_CONN_CONNECTED)
            per_sec_at(kora_gw_ble_due(d->stat_time, RETRY_GAP_S + 1, now));
    }
    kora_ble_dev_list_unlock();
    return due;
}

// Devices found offline under the list mutex, reported once it is released (the sub-device
// layer's online update calls its own listeners).
typedef struct {
    char id[26];
    uint8_t mac[6];
    int8_t rssi;
} offline_rec;

typedef struct {
    offline_rec *recs;
    int n;
} offline_list;

// Adds the entry (list mutex held): false when no room could be made, then the caller reports it
// at once.
static bool offline_add(offline_list *l, const ble_dev_node *d)
{
    if (!l->recs)
        l->recs = (offline_rec *)pal_malloc(sizeof(offline_rec) * KORA_BLE_DEV_MAX);
    if (!l->recs || l->n >= KORA_BLE_DEV_MAX)
        return false;
    offline_rec *r = &l->recs[l->n++];
    memcpy(r->id, d->id, sizeof(r->id));
    r->id[sizeof(r->id) - 1] = 0;
    memcpy(r->mac, d->si.mac, 6);
    r->rssi = d->rssi;
    return true;
}

static void offline_report(offline_list *l, bool dev_log)
{
    for (int i = 0; i < l->n; i++) {
        if (dev_log)
            kora_gw_bt_dev_log_report(l->recs[i].mac, (uint8_t)l->recs[i].rssi, -12555, 0);
        kora_iot_dev_online_update(l->recs[i].id, 0, 1);
    }
    pal_free(l->recs);
    l->recs = nullptr;
    l->n = 0;
}

void kora_ble_scan_timeout_proc(void)
{
    uint32_t now = kora_gw_ble_now_s();
    if (now < s_scan_sec) {
        s_scan_sec = now;
        return;
    }
    if (now == s_scan_sec)
        return;
    kora_ble_conn_hold_set(0);
    s_scan_sec = now;
    uint32_t scan_to = kora_ble_dev_scan_to_tm();
    offline_list off = {nullptr, 0};
    kora_ble_dev_list_lock();
    for (ble_dev_node *d = kora_ble_dev_list_head(); d; d = d->next) {
        if (d->roaming)
            continue;
        bool timed = false;
        if (d->conn_stat == BLE_CONN_UNCONNECT && d->si.bond && d->presence &&
            kora_gw_ble_since(&d->scan_time, now) >= scan_to) {
            timed = true;
            if (!d->low_power) {
                if (dbg_on())
                    PR_DEBUG(MAC_FMT "scan timeout, stat: %s", MAC_ARGS(d->si.mac),
                             kora_ble_conn_stat_name(d->conn_stat));
                d->presence = 0;
                d->discovered = 0;
                if (!offline_add(&off, d)) {
                    kora_gw_bt_dev_log_report(d->si.mac, (uint8_t)d->rssi, -12555, 0);
                    kora_iot_dev_online_update(d->id, 0, 1);
                }
            } else if (++s_lp_cnt % LP_LOG_EVERY == 0 && dbg_on()) {
                PR_DEBUG(MAC_FMT "scan timeout, stat: %s", MAC_ARGS(d->si.mac), kora_ble_conn_stat_name(d->conn_stat));
            }
        }
        if (!timed && d->conn_fail && d->conn_stat != BLE_CONN_CONNECTED && kora_gw_ble_since(&d->stat_time, now) > RETRY_GAP_S) {
            char id[sizeof(d->id)];
            memcpy(id, d->id, sizeof(id));
            kora_ble_dev_list_unlock();
            kora_ble_dev_retry_connect(id);
            kora_ble_dev_list_lock();
            d = find_locked(id); // the entry may have gone meanwhile
            if (!d)
                break;
        }
        if (d->keep_seen)
            d->scan_time = now;
    }
    kora_ble_dev_list_unlock();
    offline_report(&off, true);
}

int kora_ble_device_upgrade_set(const char *id)
{
    if (!id)
        return -2;
    ble_dev_node d;
    kora_ble_dev_list_lock();
    ble_dev_node *e = nullptr;
    for (ble_dev_node *x = kora_ble_dev_list_head(); x && !e; x = x->next)
        if (strncmp(x->id, id, 25) == 0)
            e = x;
    if (e) {
        e->upgrade = 1;
        e->retry = 0;
        d = *e;
        d.next = nullptr;
    }
    kora_ble_dev_list_unlock();
    if (!e) {
        PR_DEBUG("not find devid %s", id);
        return -6;
    }
    // A mesh node that takes rapid provisioning: every node is told (address 0xFFFF, value 30).
    subdev_dev_if *rec = d.mesh_node ? kora_iot_get_dev_if(d.id) : nullptr;
    if (rec && (rec->uddd2 & MESH_RAPID_PROV_BIT))
        kora_gw_bt_mesh_rapid_prov_vendor_msg_send(0xFFFF, MESH_RAPID_PROV_UPGRADE);
    int r = 0;
    switch (d.conn_stat) {
    case BLE_CONN_CONNECTED: {
        bt_base_cbs cb = kora_gw_bt_base_cbs_get();
        uint16_t svc = d.handle_class ? 0xFFFE : (d.si.version == 4 || d.si.version == 5) ? 0xFD50 : 0xA201;
        if (cb.state_notice)
            cb.state_notice(&d, svc, d.sw_ver, d.ver, 1);
        PR_DEBUG("dev id : %s already connected", d.id);
        break;
    }
    case BLE_CONN_DISCONNING:
        PR_DEBUG("dev id : %s disconnecting", d.id);
        r = -1;
        break;
    case BLE_CONN_WAITING:
    case BLE_CONN_CONNECTING:
        PR_DEBUG("id %s no need connect", d.id);
        break;
    default:
        r = kora_ble_dev_connect(&d, BLE_CONN_REQ_URGENT);
        break;
    }
    memset(&d, 0, sizeof(d));
    return r;
}

int kora_ble_dev_ota_disconnect(const char *id)
{
    if (!id)
        return -2;
    ble_dev_node d;
    bool had = false;
    kora_ble_dev_list_lock();
    ble_dev_node *e = find_locked(id);
    if (e) {
        had = e->upgrade != 0;
        e->upgrade = 0;
        d = *e;
        d.next = nullptr;
    }
    kora_ble_dev_list_unlock();
    if (!had)
        return -6;
    int r = kora_ble_dev_disconnect(&d);
    memset(&d, 0, sizeof(d));
    return r;
}

void kora_ble_dev_line_off(uint32_t ability)
{
    ble_dev_node copy;
    bool drop = false;
    offline_list off = {nullptr, 0};
    kora_ble_dev_list_lock();
    for (ble_dev_node *d = kora_ble_dev_list_head(); d && !drop; d = d->next) {
        if (d->roaming || d->si.com_ability != ability)
            continue;
        if (d->conn_stat == BLE_CONN_CONNECTED || d->conn_stat == BLE_CONN_CONNECTING) {
            d->conn_fail = 0;
            copy = *d;
            copy.next = nullptr;
            drop = true;
            continue;
        }
        if (d->conn_stat == BLE_CONN_WAITING) {
            d->conn_stat = BLE_CONN_UNCONNECT;
            d->stat_time = kora_gw_ble_now_s();
            PR_DEBUG("set stat: %s", kora_ble_conn_stat_name(d->conn_stat));
        }
        if (!offline_add(&off, d))
            kora_iot_dev_online_update(d->id, 0, 1);
    }
    kora_ble_dev_list_unlock();
    offline_report(&off, false);
    if (!drop)
        return;
    kora_iot_dev_online_update(copy.id, 0, 1);
    kora_ble_dev_disconnect(&copy);
    if (dbg_on())
        PR_DEBUG(MAC_FMT "ble disconnect by line off ability=0x%x", MAC_ARGS(copy.si.mac), (unsigned)ability);
    memset(&copy, 0, sizeof(copy));
}

static void refresh_tm_cb(GW_TM_MSG_S *) { kora_ble_dev_refresh(); }

void kora_ble_dev_refresh(void)
{
    typedef char dev_id[26];
    dev_id *ids = (dev_id *)pal_malloc(sizeof(dev_id) * KORA_BLE_DEV_MAX);
    const char **ptrs = (const char **)pal_malloc(sizeof(char *) * KORA_BLE_DEV_MAX);
    int n = 0, total = 0;
    if (ids && ptrs) {
        kora_ble_dev_list_lock();
        for (ble_dev_node *d = kora_ble_dev_list_head(); d; d = d->next) {
            total++;
            if (d->known && !d->low_power && n < KORA_BLE_DEV_MAX) {
                memcpy(ids[n], d->id, sizeof(dev_id));
                ids[n][sizeof(dev_id) - 1] = 0;
                ptrs[n] = ids[n];
                n++;
            }
        }
        kora_ble_dev_list_unlock();
        PR_DEBUG("ble num total:%d, long:%d", total, n);
        if (n)
            kora_ble_dev_batch_connect(n, ptrs);
    } else {
        PR_ERR("Malloc err.");
    }
    pal_free(ids);
    pal_free(ptrs);
    GW_THREAD_POOL_HDL_S *pool = (GW_THREAD_POOL_HDL_S *)kora_gw_bt_base_pool_get();
    if (pool && s_refresh_tm)
        gw_thread_pool_start_tm_msg(pool, s_refresh_tm, BLE_CONN_REFRESH_MS, TIMER_ONCE);
}

int kora_ble_conn_refresh_start(void)
{
    GW_THREAD_POOL_HDL_S *pool = (GW_THREAD_POOL_HDL_S *)kora_gw_bt_base_pool_get();
    if (!pool)
        return -1;
    if (!s_refresh_tm) {
        int r = gw_thread_pool_cr_tm_msg_hand(pool, refresh_tm_cb, nullptr, &s_refresh_tm);
        if (r != 0) {
            PR_ERR("ret:%d", r);
            return r;
        }
    }
    return gw_thread_pool_start_tm_msg(pool, s_refresh_tm, BLE_CONN_REFRESH_MS, TIMER_ONCE);
}

void kora_ble_conn_sched_reset(void)
{
    s_join_permit = 0;
    s_linkreq_permit = 1;
    s_hold_s = BLE_CONN_HOLD_S;
    s_hold = 0;
    s_hold_time = 0;
    s_join_sec = s_scan_sec = s_lp_cnt = 0;
    GW_THREAD_POOL_HDL_S *pool = (GW_THREAD_POOL_HDL_S *)kora_gw_bt_base_pool_get();
    if (pool && s_refresh_tm)
        gw_thread_pool_stop_tm_msg(pool, s_refresh_tm);
}

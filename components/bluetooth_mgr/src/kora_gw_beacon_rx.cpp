// Beacon receive: the two advertising entry points (run in the scan-report context: they only
// filter and queue), the receive cache of recently heard devices with its v1 duplicate filter and
// blacklist, and the processing of the queued frames in "ble_mgr". Lock order: the receive cache
// mutex before the beacon module mutex.
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "ble_master_owner.h"
#include "gw_cntl.h"
#include "kora_gw_beacon_priv.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_beacon_protocol.h"
#include "kora_gw_beacon_rpl.h"
#include "kora_gw_beacon_svc.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "kora_gw_subdev.h"
#include "kora_iot_com_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "upload_notification.h"

// Carries advertisements from the scan to DP reports and join steps. Data frames of v2 are
// unmasked, decrypted with the gateway key and replay-checked on arrival, while v1 frames are
// queued still encrypted and opened in kora_gw_beacon_rx_process with the key of their device.
// Between the two stands s_list, whose entries each hold one device's queue, guarded by s_rx_mu.
// The handlers run with that mutex held, so they must not call functions here that lock it. Pings
// they cause gather in s_pings and go out after its release.
#define RECV_DEV_MAX 120
#define BLACKLIST_S 3600
#define V2_ELEM_LEN 28
#define V1_ELEM_LEN 31
#define V1_FRAME_LEN 27
#define V1_COMPANY_HI 0x07
#define V1_COMPANY_LO 0xD0
#define V1_TYPE_MAX 9
// Room for a value: v1 has 10 parameter bytes less id, type and length; v2 has 16 body bytes less
// id and the combined type and length byte.
#define V1_DP_LEN_MAX 7
#define V2_DP_LEN_MAX 14

#define MAC_FMT "MAC: %02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARG(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// The v2 field tells which part is valid: frame, already decrypted, or v1, still encrypted until
// v1_handle. The other part holds leftovers, as items are recycled without clearing.
typedef struct rx_item {
    uint8_t v2;
    uint8_t frame[BEACON_V2_FRAME_LEN];
    beacon_v1_item v1;
    struct rx_item *next;
} rx_item;

// A v2 entry is found by node_addr, a v1 entry by mac, with node_addr 0. sn1 serves the v1
// duplicate filter, last_time the end of the blacklist. An empty queue must have both head and
// tail null.
typedef struct beacon_recv_dev {
    uint16_t node_addr;
    uint8_t mac[6];
    uint32_t sn1;
    int8_t rssi;
    uint32_t blacklist;
    uint32_t last_time;
    uint32_t pack_num;
    uint8_t v2;
    rx_item *head, *tail;
    struct beacon_recv_dev *next;
} beacon_recv_dev;

static std::atomic<BEACON_OBJ_REPORT> s_obj_report{dev_report_dp_json_async};
static std::atomic<BEACON_RAW_REPORT> s_raw_report{dev_report_dp_raw_sync};

void kora_gw_beacon_report_set(BEACON_OBJ_REPORT obj, BEACON_RAW_REPORT raw)
{
    s_obj_report = obj ? obj : dev_report_dp_json_async;
    s_raw_report = raw ? raw : dev_report_dp_raw_sync;
}

static std::mutex s_rx_mu;
// Pings of devices added during processing, sent once the mutex is released (their pauses must
// not hold up the scan context).
static std::vector<beacon_v1_msg> s_pings;
static beacon_recv_dev *s_list;
static uint32_t recv_dev_num;
// Elements offered, counted by the scan context alone (one writer: no read-modify-write).
static std::atomic<uint32_t> s_seen[2];

static void seen_count(int v2) { s_seen[v2].store(s_seen[v2].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

static bool dumps(int above) { return kora_gw_bt_log_level_get() > above; }

int kora_gw_beacon_rx_init(void) { return 0; }
// Lets other code take this mutex ahead of the beacon module mutex. Until the unlock it must not
// call functions here that lock it themselves, as the mutex is not recursive.
void kora_gw_beacon_rx_lock(void) { s_rx_mu.lock(); }
void kora_gw_beacon_rx_unlock(void) { s_rx_mu.unlock(); }
uint32_t kora_gw_beacon_adv_seen(int v2) { return s_seen[v2 ? 1 : 0]; }
int kora_gw_beacon_debug_filter_on(void) { return beacon_debug_mac_filter_enabled() ? 1 : 0; }

// Items processed or dropped are kept for the next frames (up to ITEM_POOL_MAX), so that the
// scan context does not go to the heap for every frame. Guarded by the receive cache mutex.
#define ITEM_POOL_MAX 64
static rx_item *s_pool;
static uint32_t s_pool_num;

// A recycled item keeps its old content and a fresh one is not zeroed, so callers fill each field
// they rely on. Null when the pool is empty and the heap gives nothing.
static rx_item *item_get(void)
{
    rx_item *it = s_pool;
    if (it) {
        s_pool = it->next;
        s_pool_num--;
        return it;
    }
    return (rx_item *)pal_malloc(sizeof *it);
}

static void item_put(rx_item *it)
{
    if (s_pool_num >= ITEM_POOL_MAX) {
        pal_free(it);
        return;
    }
    it->next = s_pool;
    s_pool = it;
    s_pool_num++;
}

// The trace lines and dumps of the entry paths, behind one look at the logger's level.
static bool trace_on(void)
{
    LOG_LEVEL l;
    return pal_log_get_level(&l) == 0 && l >= LOG_LEVEL_TRACE;
}

static void entry_free(beacon_recv_dev *e)
{
    while (e->head) {
        rx_item *n = e->head->next;
        item_put(e->head);
        e->head = n;
    }
    pal_free(e);
}

// Takes the address of the link, not the entry. Afterwards *p is already the next entry, so a loop
// must stay on p instead of advancing, or it skips one.
static void entry_unlink(beacon_recv_dev **p)
{
    beacon_recv_dev *e = *p;
    *p = e->next;
    recv_dev_num--;
    PR_DEBUG(MAC_FMT " del recv_dev_num:%d", MAC_ARG(e->mac), (int)recv_dev_num);
    entry_free(e);
}

static void clear_all(void)
{
    while (s_list)
        entry_unlink(&s_list);
}

static beacon_recv_dev *entry_new(const uint8_t mac[6], uint16_t node_addr, uint8_t v2)
{
    // At 120 entries the list is emptied whole, queued frames and blacklist marks included. Entry
    // pointers held from before then dangle, so callers come here just after a search found
    // nothing.
    if (recv_dev_num > RECV_DEV_MAX - 1) {
        PR_WARN("recv_dev_num[%d] too many, clear all", (int)recv_dev_num);
        clear_all();
    }
    beacon_recv_dev *e = (beacon_recv_dev *)pal_calloc(1, sizeof *e);
    if (!e)
        return nullptr;
    if (mac)
        memcpy(e->mac, mac, 6);
    e->node_addr = node_addr;
    e->v2 = v2;
    e->last_time = kora_gw_beacon_now();
    e->next = s_list;
    s_list = e;
    recv_dev_num++;
    PR_DEBUG(MAC_FMT " add recv_dev_num:%d", MAC_ARG(e->mac), (int)recv_dev_num);
    return e;
}

// Appends, so a device's frames are handled in arrival order. Relies on tail being null whenever
// head is.
static int item_queue(beacon_recv_dev *e, rx_item *it)
{
    it->next = nullptr;
    if (e->tail)
        e->tail->next = it;
    else
        e->head = it;
    e->tail = it;
    e->pack_num++;
    kora_gw_ble_mgr_wake(); // handled by the next pass
    return 0;
}

// ---- Entry points ----

// Trace lines and dumps of this path are filtered by the logger's own level check (no lock).
static int v1_frame_queue(const uint8_t mac[6], const uint8_t *frame, uint32_t len, int8_t rssi, bool trace);

static bool rx_ready(void) { return kora_gw_beacon_inited() && get_gw_active_stat() == 2; }

// Sorts v2 elements: pair requests go to the pairing code unopened, frames for this gateway are
// unmasked and decrypted here, and those for other destinations end with -4.
int kora_gw_beacon_adv_v2_recv(const uint8_t *st, uint8_t len, int8_t rssi)
{
    seen_count(1);
    if (!rx_ready())
        return -23;
    if (!st) {
        PR_ERR("%s null", "adv_data");
        return -2;
    }
    if (len != V2_ELEM_LEN)
        return -2;
    uint8_t f[BEACON_V2_FRAME_LEN];
    memcpy(f, st + 2, sizeof f);
    PR_HEX_DUMP(LOG_LEVEL_TRACE, "frame data", 64, f, sizeof f);
    if (f[0] >> 3 == BEACON_V2_TYPE_PAIR_REQ) {
        // The CRC is computed with the two low bits of byte 0 clear, as in
        // kora_gw_beacon_v2_send_frame_ex, so they are cleared for the check and put back before
        // the frame is passed on.
        uint8_t h = f[0];
        f[0] &= 0xFC;
        uint8_t c = kora_gw_beacon_crc8(f, BEACON_V2_OFF_FCRC);
        f[0] = h;
        if (c != f[BEACON_V2_OFF_FCRC]) {
            PR_ERR("crc error! calc:%02X, data:%02X", c, f[BEACON_V2_OFF_FCRC]);
            return -19;
        }
        return kora_gw_beacon_v2_pair_request(f, rssi);
    }
    uint8_t key[17] = {0};
    int r = kora_gw_beacon_gw_key(key);
    uint16_t src = (uint16_t)(f[1] << 8 | f[2]), dst = (uint16_t)(f[3] << 8 | f[4]), own = 0;
    if (r == 0) {
        for (int i = 0; i < 16; i++)
            f[BEACON_V2_OFF_BODY + i] ^= key[i];
        if (ble_beacon_src_sn_get(&own, nullptr, 0) != 0) {
            PR_ERR("can not get beacon source id.");
            r = -6;
        } else if (dst != own && dst != 0x8000 && dst != 0x8002) {
            // Neither the own node id nor 0x8000 or 0x8002: dropped before the cost of decrypting.
            r = -4;
        } else {
            r = kora_gw_beacon_v2_frame_decrypt(f, key);
        }
    } else {
        PR_ERR("get beacon key failed,rt:%d", r);
    }
    if (r != 0) {
        static const uint8_t all[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        // The all-FF MAC matches when the filter is set to everything, so failures are logged in
        // that mode and not while one device is watched.
        if (beacon_debug_mac_filter_match(all)) {
            PR_DEBUG("src_addr:0x%04X,dst_addr:0x%04X, rt:%d", src, dst, r);
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "failed frame data", 64, st, len);
        }
        return r;
    }
    // This type goes straight to its handler, past the replay check and the queue.
    if (f[0] >> 3 == QX_BEACON_V2_CMD_PROV_RESULT)
        return kora_gw_beacon_prov_result(f);
    return kora_gw_beacon_v2_frame_recv(f, rssi);
}

// After the two header bytes come the company, the type in the low six bits of b[2], the MAC in
// b[3] to b[8], a 4-byte number in b[9] to b[12] and the encrypted block. Type 1 goes to pairing;
// the others up to 9 are queued.
int kora_gw_beacon_adv_v1_recv(const uint8_t *st, uint8_t len, int8_t rssi)
{
    seen_count(0);
    if (!rx_ready())
        return -23;
    if (!st) {
        PR_ERR("%s null", "adv_data");
        return -2;
    }
    if (len != V1_ELEM_LEN)
        return -2;
    bool trace = trace_on();
    if (trace)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "frame data", 64, st, len);
    const uint8_t *b = st + 2;
    if (b[0] != V1_COMPANY_HI || b[1] != V1_COMPANY_LO)
        return -4;
    uint8_t type = b[2] & 0x3F;
    if (type > V1_TYPE_MAX)
        return -1;
    const uint8_t *mac = b + 3;
    uint32_t sn1 = (uint32_t)b[9] << 24 | (uint32_t)b[10] << 16 | (uint32_t)b[11] << 8 | b[12];
    if (type == 1)
        return kora_gw_beacon_v1_pair_packet(mac, (uint8_t)sn1, b, rssi);
    v1_frame_queue(mac, b + 2, V1_FRAME_LEN, rssi, trace);
    return 0;
}

int kora_gw_beacon_v2_frame_recv(const uint8_t frame[26], int8_t rssi)
{
    if (!frame)
        return -2;
    uint16_t src = (uint16_t)(frame[1] << 8 | frame[2]), dst = (uint16_t)(frame[3] << 8 | frame[4]);
    uint16_t sn = (uint16_t)(frame[5] << 8 | frame[6]);
    uint8_t mac[6];
    if (kora_gw_beacon_get_mac_by_addr(src, mac) != 0)
        return -6;
    PR_TRACE("beacon v2 recv, src_addr:0x%04x,dst_addr:0x%04x,sn:0x%04x", src, dst, sn);
    // Not a pure test: accepting a frame records its number, so checking the same frame twice
    // would reject it.
    if (!ble_beacon_rpl_check(src, sn))
        return 0;
    std::lock_guard<std::mutex> g(s_rx_mu);
    beacon_recv_dev *e = s_list;
    while (e && !(e->v2 && e->node_addr == src))
        e = e->next;
    if (!e && !(e = entry_new(mac, src, 1)))
        return -1;
    uint32_t now = kora_gw_beacon_now();
    if (e->blacklist) {
        e->last_time = now;
        PR_TRACE("dev[0x%04X] is in blacklist", src);
        return 0;
    }
    // A node address may have passed to another device since the entry was made, so the MAC is
    // refreshed.
    memcpy(e->mac, mac, 6);
    e->rssi = rssi;
    e->last_time = now;
    rx_item *it = item_get();
    if (!it) {
        PR_ERR("ez_list_insert fail, rt:%d", -3);
        return 0;
    }
    it->v2 = 1;
    memcpy(it->frame, frame, BEACON_V2_FRAME_LEN);
    item_queue(e, it);
    if (trace_on()) {
        PR_TRACE(MAC_FMT " recv beacon_v2 pack_num:%d", MAC_ARG(mac), (int)e->pack_num);
        PR_TRACE("hal beacon_v2 recv[0x%04X] len:%d, sn1:0x%04x", src, BEACON_V2_FRAME_LEN, sn);
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "hal beacon_v2 data report", 64, frame, BEACON_V2_FRAME_LEN);
    }
    return 0;
}

// Queues a v1 frame unless it repeats the last one.
static int v1_frame_queue(const uint8_t mac[6], const uint8_t *frame, uint32_t len, int8_t rssi, bool trace)
{
    if (!mac || !frame || len != V1_FRAME_LEN)
        return -2;
    uint32_t sn1 = (uint32_t)frame[7] << 24 | (uint32_t)frame[8] << 16 | (uint32_t)frame[9] << 8 | frame[10];
    std::lock_guard<std::mutex> g(s_rx_mu);
    beacon_recv_dev *e = s_list;
    while (e && !(!e->v2 && memcmp(e->mac, mac, 6) == 0))
        e = e->next;
    bool queue = false;
    if (e) {
        // A higher number is new, an equal one a repeat of the same advertisement. The stored
        // number follows either way: after 100, a 5 is dropped but the 6 behind it is queued, so a
        // device that starts counting afresh loses one frame.
        if (sn1 > e->sn1) {
            if (e->blacklist) {
                if (trace)
                    PR_TRACE(MAC_FMT " in blacklist, sn1:0x%08x", MAC_ARG(mac), sn1);
                // The blacklist hour starts again with each new number, so a device that keeps
                // sending stays on the list.
                e->last_time = kora_gw_beacon_now();
            } else {
                queue = true;
            }
        }
        e->sn1 = sn1;
    } else {
        e = entry_new(mac, 0, 0);
        if (!e) {
            PR_ERR("%s null", "recv_dev");
            return 0;
        }
        e->sn1 = sn1;
        queue = true;
    }
    if (!queue)
        return 0;
    rx_item *it = item_get();
    if (!it) {
        PR_ERR("%s null", "recv_frame");
        return -3;
    }
    it->v2 = 0;
    it->v1.head = frame[0];
    memcpy(it->v1.block, frame + 11, 16);
    e->rssi = rssi;
    item_queue(e, it);
    if (trace) {
        PR_TRACE(MAC_FMT " recv beacon pack_num:%d", MAC_ARG(mac), (int)e->pack_num);
        PR_TRACE(MAC_FMT " hal beacon recv len:%d sn1:0x%x", MAC_ARG(mac), (int)len, sn1);
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "hal beacon data report", 64, frame, len);
    }
    return 0;
}

int kora_gw_beacon_v1_frame_recv(const uint8_t mac[6], const uint8_t *frame, uint32_t len, int8_t rssi)
{
    return v1_frame_queue(mac, frame, len, rssi, trace_on());
}

// ---- Reports ----

static void report_obj(const char *id, uint8_t dpid, uint8_t type, const uint8_t *v, uint8_t len)
{
    obj_dp_data dp;
    memset(&dp, 0, sizeof dp);
    dp.dpid = dpid;
    dp.type = type;
    // Set in the string case alone, after which no early return follows, so the free at the end
    // covers it. The copy adds the terminator the received value lacks and lives until the report
    // call returns.
    char *str = nullptr;
    switch (type) {
    case 0: // bool
        dp.value.dp_bool = v[0];
        break;
    case 1: // value
        if (len != 4) {
            PR_ERR("val data len error:%d.", len);
            return;
        }
        dp.value.dp_value = (int32_t)((uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3]);
        break;
    case 2: // string
        str = (char *)pal_calloc(1, (size_t)len + 1);
        if (!str) {
            PR_ERR("report str[%d] Malloc error.", len);
            return;
        }
        memcpy(str, v, len);
        dp.value.dp_str = str;
        break;
    case 3: // enum
        dp.value.dp_enum = v[0];
        break;
    case 4: // bitmap
        if (len == 1)
            dp.value.dp_bitmap = v[0];
        else if (len == 2)
            dp.value.dp_bitmap = (uint32_t)(v[0] << 8 | v[1]);
        else if (len == 4)
            dp.value.dp_bitmap = (uint32_t)v[0] << 24 | (uint32_t)v[1] << 16 | (uint32_t)v[2] << 8 | v[3];
        else {
            PR_ERR("bitmap data len error:%d.", len);
            return;
        }
        break;
    default:
        PR_ERR("data type error：%d.", type);
        return;
    }
    int r = s_obj_report.load()(id, &dp, 1);
    if (r != 0)
        PR_ERR("ret:%d", r);
    pal_free(str);
}

static void report_raw(const char *id, uint8_t dpid, const uint8_t *v, uint8_t len)
{
    int r = s_raw_report.load()(id, dpid, v, len, 3, 1);
    if (r != 0)
        PR_ERR("ret:%d", r);
}

// v2 body: DP id, type code (high nibble) and length (low nibble), value.
static void v2_dp_report(const char *id, const uint8_t body[16])
{
    // Example: 0x24 is type code 2 with 4 bytes, reported as type 1 (value). Code 0 is raw, codes
    // 1 to 5 map to types 0 to 4. A length nibble of 15 is one more than the body holds.
    uint8_t tc = body[1] >> 4, len = body[1] & 0x0F;
    if (len > V2_DP_LEN_MAX) {
        PR_ERR("data len error:%d.", len);
        return;
    }
    if (tc == 0) {
        report_raw(id, body[0], body + 2, len);
        return;
    }
    if (tc > 5) {
        PR_ERR("data type error：%d.", tc);
        return;
    }
    report_obj(id, body[0], (uint8_t)(tc - 1), body + 2, len);
}

// v1 parameters: DP id, type code (0 raw, else type + 1), length, value.
static void v1_dp_report(const char *id, const uint8_t p[10])
{
    uint8_t len = p[2];
    // The length byte comes from the device and is held to the 7 bytes behind it, or the report
    // would read past the parameters.
    if (len > V1_DP_LEN_MAX) {
        PR_ERR("data len error:%d.", len);
        return;
    }
    if (p[1] == 0) {
        report_raw(id, p[0], p + 3, len);
        return;
    }
    if (p[1] - 1 > 4) {
        PR_ERR("data type error：%d.", p[1] - 1);
        return;
    }
    report_obj(id, p[0], (uint8_t)(p[1] - 1), p + 3, len);
}

int kora_gw_beacon_hb_update(const char *id)
{
    PR_DEBUG("beacon hb update report id:%s", id ? id : "");
    int r = kora_gw_bt_hb_strategy_get() ? kora_iot_fresh_dev_hb(id) : kora_gw_subdev_fresh_dev_hb(id);
    if (r != 0)
        PR_ERR("kora_iot_fresh_dev_hb fail op_ret:%d", r);
    return r;
}

// Aligns the numbers kept for a device with those it reports. An sn from sn_unc to sn_unc + 99 is
// kept: with 500 reported, 500 to 599 stay, while 499 and 600 are replaced. The group number is
// replaced together with it, not on its own. An unknown device changes nothing and still returns
// 0.
int kora_gw_beacon_sn_check(const uint8_t mac[6], uint32_t sn_unc, uint32_t sn_grp)
{
    if (!mac)
        return -2;
    // v1_handle comes here with s_rx_mu held; taking the module mutex inside it follows the lock
    // order.
    kora_gw_beacon_lock();
    beacon_dev_node *d = nullptr;
    char id[13];
    kora_gw_bt_hex_to_str_lower(id, mac, 6);
    d = kora_gw_beacon_dev_get(id);
    if (d) {
        if (d->sn < sn_unc || d->sn >= sn_unc + 100) {
            if (dumps(3))
                PR_DEBUG(MAC_FMT " recv sn check, sn_unc:%d sn_grp:%d,sn:%d", MAC_ARG(mac), (int)sn_unc, (int)sn_grp,
                         (int)d->sn);
            d->sn = sn_unc;
            d->grp_sn = sn_grp;
        } else {
            PR_DEBUG(MAC_FMT " recv sn do not right, sn_unc:%d,sn:%d", MAC_ARG(mac), (int)sn_unc, (int)d->sn);
        }
    }
    kora_gw_beacon_unlock();
    return 0;
}

// ---- Processing (receive cache mutex held) ----

static void v2_handle(beacon_recv_dev *e, rx_item *it)
{
    // The frame was decrypted before it was queued, so the body is plain here.
    const uint8_t *f = it->frame, *body = f + BEACON_V2_OFF_BODY;
    uint16_t src = (uint16_t)(f[1] << 8 | f[2]), dst = (uint16_t)(f[3] << 8 | f[4]);
    PR_DEBUG("src_addr:0x%04x,dst_addr:0x%04x,", src, dst);
    if (dumps(3))
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "dec frame data", 64, body, 16);
    uint8_t type = f[0] >> 3;
    if (type == QX_BEACON_V2_CMD_PROV_RESULT)
        return;
    if (type != BEACON_V2_TYPE_DATA) {
        PR_ERR("cmd[%d] unsupport!", type);
        return;
    }
    char id[13];
    kora_gw_bt_hex_to_str_lower(id, e->mac, 6);
    uint8_t sub = f[BEACON_V2_OFF_SUB];
    switch (sub) {
    case 2:
        if (body[0] == 1) {
            PR_DEBUG("dev_id: %s ping resp.", id);
            kora_gw_beacon_ping_resp(id);
        } else if (body[0] == 2) {
            PR_DEBUG("dev_id: %s del evt.", id);
        } else if (body[0] == 163) {
            kora_gw_beacon_group_answer(1, id, 163, body + 1, 15);
        }
        break;
    case 12:
        // The body is sent back to the device under the same sub-command before it is reported.
        kora_gw_beacon_v2_send(id, 12, body, 16);
        v2_dp_report(id, body);
        break;
    case 7:
    case 9:
    case 10:
        v2_dp_report(id, body);
        break;
    default: {
        bt_base_cbs cbs = kora_gw_bt_base_cbs_get();
        // The callback gets e->mac as 6 raw bytes behind a char pointer, not as a terminated
        // string.
        if (cbs.frame_notice)
            cbs.frame_notice((const char *)e->mac, sub, body, 16);
        break;
    }
    }
    kora_gw_beacon_hb_update(id);
}

static void v1_handle(beacon_recv_dev *e, rx_item *it)
{
    char id[13];
    kora_gw_bt_hex_to_str_lower(id, e->mac, 6);
    char key[17] = {0};
    int r = kora_gw_beacon_get_dev_key(id, key, sizeof key);
    // On this result the device is added first, which also fills key, so the frame in hand can be
    // decrypted right away. Its ping is left in s_pings, since the pauses must not run under
    // s_rx_mu.
    if (r == -12557) {
        r = kora_gw_beacon_add_device_held(id, key, sizeof key, &s_pings);
        // For these two results the device's new frames are ignored until it has been quiet for an
        // hour, instead of trying the add again for each.
        if (r == -12559 || r == -23) {
            e->blacklist = 1;
            e->last_time = kora_gw_beacon_now();
            PR_WARN("%s not in gw, add blacklist", id);
            return;
        }
        if (r != 0) {
            PR_ERR("add %s dev to beacon_mgr.list fail, rt:%d", id, r);
            return;
        }
    } else if (r != 0) {
        PR_WARN("Not found %s of dev key, rt:%d", id, r);
        return;
    }
    beacon_v1_item *v = &it->v1;
    r = kora_gw_beacon_v1_frame_decrypt(v, (const uint8_t *)key);
    memset(key, 0, sizeof key);
    if (r != 0) {
        PR_ERR("recv_decode fail, id:%s rt:%d", id, r);
        return;
    }
    const uint8_t *p = v->params;
    bool ping = v->head == 4 && p[0] == 2;
    if (!ping) {
        PR_DEBUG("recv_frame-> id:%s rssi:%d head:%02x %02x sn2:0x%08x", id, e->rssi, v->head, p[0], v->sn2);
        if (dumps(3))
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "params", 64, p, 10);
    }
    switch (v->head) {
    case 4:
        switch (p[0]) {
        case 2:
            kora_gw_beacon_ping_resp(id);
            kora_gw_beacon_hb_update(id);
            break;
        case 0: {
            // Two 24-bit numbers, highest byte first. They are aligned before the state change and
            // the resend, so both run after any correction of the device's sn.
            uint32_t unc = (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
            uint32_t grp = (uint32_t)p[4] << 16 | (uint32_t)p[5] << 8 | p[6];
            kora_gw_beacon_sn_check(e->mac, unc, grp);
            kora_gw_beacon_set_dev_stat(id, BEACON_JOIN_SUCCESS);
            kora_gw_beacon_dp_resend(id);
            break;
        }
        case 1:
            kora_gw_beacon_set_dev_stat(id, BEACON_JOIN_NOTIFY_RESP);
            break;
        case 3:
            kora_gw_beacon_set_dev_stat(id, BEACON_BEACON_KEY_RESP);
            break;
        case 6:
            gw_beacon_controller_pair_report(id, p + 1, 9);
            break;
        case 7:
            gw_beacon_controller_pair_check(id, p + 1, 9);
            break;
        default:
            break;
        }
        break;
    case 5:
    case 6:
        kora_gw_beacon_hb_update(id);
        v1_dp_report(id, p);
        break;
    case 9:
        kora_gw_beacon_hb_update(id);
        kora_gw_beacon_group_answer(0, id, p[0], p + 1, 9);
        break;
    default:
        break;
    }
}

static void rx_process_held(void);

void kora_gw_beacon_rx_process(void)
{
    std::vector<beacon_v1_msg> pings;
    {
        std::lock_guard<std::mutex> g(s_rx_mu);
        rx_process_held();
        // The swap empties s_pings under the mutex, so each ping is played once; the sending below
        // then blocks no one who wants to queue a frame.
        pings.swap(s_pings);
    }
    for (const beacon_v1_msg &m : pings)
        kora_gw_beacon_v1_msg_send(&m);
}

static void rx_process_held(void)
{
    uint32_t now = kora_gw_beacon_now();
    beacon_recv_dev **pp = &s_list;
    while (*pp) {
        beacon_recv_dev *e = *pp;
        while (e->head) {
            rx_item *it = e->head;
            e->head = it->next;
            // Otherwise tail would point at an item already back in the pool, and item_queue would
            // append to that.
            if (!e->head)
                e->tail = nullptr;
            if (it->v2) {
                v2_handle(e, it);
            } else {
                v1_handle(e, it);
                e->pack_num = 0;
            }
            item_put(it);
        }
        // The clock went back, or the entry was stamped after now was read. Without this branch
        // the unsigned difference would be huge and the blacklist would end at once.
        if (now < e->last_time) {
            e->last_time = now;
        } else if (e->blacklist && now - e->last_time >= BLACKLIST_S) {
            if (dumps(3))
                PR_DEBUG(MAC_FMT " blacklist timeout, clear recv cache, rssi:%d", MAC_ARG(e->mac), e->rssi);
            // Blacklisted entries alone age out here; others stay until deleted, reset or swept
            // when the list is full.
            entry_unlink(pp);
            continue;
        }
        pp = &e->next;
    }
}

// Tells when kora_gw_beacon_rx_process has work: at once for queued frames or pings, otherwise
// when the first blacklist mark runs out, such as 4600 for one last stamped at 1000.
uint32_t kora_gw_beacon_rx_due_s(uint32_t now)
{
    uint32_t due = UINT32_MAX;
    std::lock_guard<std::mutex> g(s_rx_mu);
    if (!s_pings.empty())
        return now;
    for (const beacon_recv_dev *e = s_list; e; e = e->next) {
        if (e->head)
            return now;
        if (e->blacklist) {
            uint32_t t = e->last_time > now ? now : e->last_time + BLACKLIST_S;
            if (t < due)
                due = t;
        }
    }
    return due;
}

// Forgets a device's entry with its queued frames, last number and blacklist mark, so its next
// frame starts afresh. An id that is null or shorter than 12 characters is ignored. Takes s_rx_mu,
// so a frame handler must not call it.
void kora_gw_beacon_rx_del(const char *id)
{
    if (!id || strlen(id) < 12)
        return;
    uint8_t mac[6];
    kora_gw_bt_str_to_hex(mac, id, 6);
    std::lock_guard<std::mutex> g(s_rx_mu);
    for (beacon_recv_dev **pp = &s_list; *pp; pp = &(*pp)->next)
        if (memcmp((*pp)->mac, mac, 6) == 0) {
            entry_unlink(pp);
            return;
        }
}

void kora_gw_beacon_rx_cache_del(const char *id) { kora_gw_beacon_rx_del(id); }

void kora_gw_beacon_rx_drop_queued(void)
{
    std::lock_guard<std::mutex> g(s_rx_mu);
    for (beacon_recv_dev *e = s_list; e; e = e->next) {
        while (e->head) {
            rx_item *it = e->head;
            e->head = it->next;
            item_put(it);
        }
        e->tail = nullptr;
        e->pack_num = 0;
    }
}

uint32_t kora_gw_beacon_rx_dev_num(void)
{
    std::lock_guard<std::mutex> g(s_rx_mu);
    return recv_dev_num;
}

void kora_gw_beacon_rx_reset(void)
{
    std::lock_guard<std::mutex> g(s_rx_mu);
    // First the list, then the pool: clearing entries moves their items into the pool, and freeing
    // the pool first would leave those behind.
    clear_all();
    while (s_pool) {
        rx_item *n = s_pool->next;
        pal_free(s_pool);
        s_pool = n;
    }
    s_pool_num = 0;
}

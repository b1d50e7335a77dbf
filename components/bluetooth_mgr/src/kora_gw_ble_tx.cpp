// The BLE transmit queue. One mutex guards the device queues, the delay list and the counts; it
// may be held while the device list's mutex is taken, never the reverse. Sends, and the delay
// list's callbacks, run with it released.
//
// A command handed out by the pass stays allocated until its send, and the central's sequence
// callback made during the send, have returned: a queue dropped meanwhile only marks it, and the
// pass frees it after the send.
#include <mutex>
#include <string.h>

#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_ble_tx.h"
#include "kora_gw_bt_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#define TX_DELAY_S 2 // callbacks run once more than this has passed since the command finished
#define TX_STATE_LOG_PASSES 60

enum { PKT_NEW = 0, PKT_SENT = 1, PKT_DONE = 2 };

typedef struct ble_tx_packet {
    char id[26];
    uint16_t cmd;
    uint32_t len; // a DP command of one 255-byte value is 258 bytes: wider than a byte
    uint8_t *data;
    uint8_t stat;
    uint8_t retry;
    int32_t sn; // written by the central's sequence callback during the send: atomic access
    uint32_t stat_time;
    uint32_t create_time;
    ble_tx_done_cb done_cb;
    void *done_arg;
    uint8_t sending;  // handed out, its send not returned yet
    uint8_t orphaned; // its queue was dropped during the send: the pass frees it
    struct ble_tx_packet *next;
} ble_tx_packet;

typedef struct ble_tx_dev_node {
    char id[26];
    uint8_t attempts;
    uint16_t packet_num;
    uint32_t attempt_time;
    ble_tx_packet *ack_list;
    ble_tx_packet *plain_list;
    struct ble_tx_dev_node *next;
} ble_tx_dev_node;

static struct {
    ble_tx_dev_node *devs;
    ble_tx_packet *delay;
    uint16_t packet_num;
    uint32_t passes;
} s_tx;
static std::mutex s_mu;
static ble_tx_send_fn s_send_fn;


static int dbg_on(void) { return kora_gw_bt_log_level_get() > LOG_LEVEL_INFO; }

static void packet_free(ble_tx_packet *p)
{
    if (!p)
        return;
    pal_free(p->data);
    pal_free(p);
}

static ble_tx_packet *packet_new(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len, uint8_t stat,
                                 ble_tx_done_cb cb, void *arg)
{
    ble_tx_packet *p = (ble_tx_packet *)pal_malloc(sizeof(*p));
    if (!p)
        return nullptr;
    memset(p, 0, sizeof(*p));
    strncpy(p->id, id, sizeof(p->id) - 1);
    p->cmd = cmd;
    p->stat = stat;
    p->done_cb = cb;
    p->done_arg = arg;
    p->create_time = kora_gw_ble_now_s();
    if (len && data) {
        p->data = (uint8_t *)pal_malloc(len);
        if (!p->data) {
            pal_free(p);
            return nullptr;
        }
        memcpy(p->data, data, len);
        p->len = len;
    }
    return p;
}

static void list_append(ble_tx_packet **head, ble_tx_packet *p)
{
    p->next = nullptr;
    while (*head)
        head = &(*head)->next;
    *head = p;
}

static void list_unlink(ble_tx_packet **head, ble_tx_packet *p)
{
    for (; *head; head = &(*head)->next)
        if (*head == p) {
            *head = p->next;
            p->next = nullptr;
            return;
        }
}

static ble_tx_dev_node *dev_find(const char *id)
{
    for (ble_tx_dev_node *q = s_tx.devs; q; q = q->next)
        if (strncmp(q->id, id, sizeof(q->id)) == 0)
            return q;
    return nullptr;
}

static void dev_unlink_free(ble_tx_dev_node *q)
{
    for (ble_tx_dev_node **p = &s_tx.devs; *p; p = &(*p)->next)
        if (*p == q) {
            *p = q->next;
            pal_free(q);
            return;
        }
}

static int send_raw(const uint8_t mac[6], uint32_t ack, uint16_t cmd, const uint8_t *data, uint32_t len, void *ctx)
{
    ble_tx_send_fn fn;
    {
        std::lock_guard<std::mutex> g(s_mu);
        fn = s_send_fn;
    }
    return fn ? fn(mac, ack, cmd, data, len, ctx) : kora_ble_master_data_send(mac, ack, cmd, data, len, ctx);
}

// Sends one command to a connected device; packet is the record the sequence number goes to.
static int packet_send(const ble_dev_node *dev, uint16_t cmd, const uint8_t *data, uint32_t len, void *packet)
{
    if (dbg_on()) {
        PR_DEBUG(MAC_FMT "send cmd: 0x%x", MAC_ARGS(dev->si.mac), cmd);
        if (data && len)
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble send data", 64, data, (int)len);
    }
    int r = send_raw(dev->si.mac, 0, cmd, data, len, packet);
    if (r < 0) {
        PR_ERR("send ble error: %d", r);
        return -1;
    }
    kora_ble_dev_heartbeat(dev->id);
    return 0;
}

// Queues a command (the caller still owns it on failure).
static int packet_add(const char *id, ble_tx_packet *p)
{
    if (!p) {
        PR_ERR("%s null", "p_packet");
        return -2;
    }
    if (!id) {
        PR_ERR("%s null", "dev_id");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    if (s_tx.packet_num >= BLE_TX_PACKET_MAX) {
        PR_ERR("packet_num[%d] too many", s_tx.packet_num);
        return -1;
    }
    ble_tx_dev_node *q = dev_find(id);
    if (!q) {
        q = (ble_tx_dev_node *)pal_malloc(sizeof(*q));
        if (!q) {
            PR_ERR("%s null", "p_find_node");
            return -3;
        }
        memset(q, 0, sizeof(*q));
        strncpy(q->id, id, sizeof(q->id) - 1);
        ble_tx_dev_node **tail = &s_tx.devs;
        while (*tail)
            tail = &(*tail)->next;
        *tail = q;
    }
    list_append(p->cmd == 2 || p->cmd == 0x27 ? &q->ack_list : &q->plain_list, p);
    q->packet_num++;
    s_tx.packet_num++;
    PR_DEBUG("add packet_num:%d", s_tx.packet_num);
    kora_gw_ble_mgr_wake(); // the next pass hands it out
    return 0;
}

// A command leaves its queue for the delay list (mutex held).
static void packet_finish(ble_tx_dev_node *q, ble_tx_packet **list, ble_tx_packet *p)
{
    list_unlink(list, p);
    p->stat_time = kora_gw_ble_now_s();
    q->packet_num--;
    s_tx.packet_num--;
    list_append(&s_tx.delay, p);
    PR_DEBUG("packet_num:%d, cmd %d, del to delay list", s_tx.packet_num, p->cmd);
}

static void del_all_packets(ble_tx_dev_node *q)
{
    PR_DEBUG("dev %s del all packets", q->id);
    while (q->plain_list)
        packet_finish(q, &q->plain_list, q->plain_list);
    while (q->ack_list)
        packet_finish(q, &q->ack_list, q->ack_list);
}

int kora_ble_cmd_send(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len, ble_tx_done_cb done_cb,
                      void *done_arg)
{
    if (!id) {
        PR_ERR("%s null", "id");
        return -2;
    }
    ble_dev_node dev;
    int r = kora_ble_dev_get_by_id(id, &dev);
    if (r != 0) {
        PR_ERR("get dev: %s error: %d", id, r);
        return r;
    }
    bool connected = dev.conn_stat == BLE_CONN_CONNECTED;
    if (dev.mesh_node == 1)
        return connected ? packet_send(&dev, cmd, data, len, nullptr) : -1;
    if (connected && cmd != 2 && cmd != 0x27) {
        bool kept = false;
        if (done_cb) {
            ble_tx_packet *p = packet_new(id, cmd, nullptr, 0, PKT_DONE, done_cb, done_arg);
            if (p && packet_add(id, p) == 0)
                kept = true;
            else
                packet_free(p);
        }
        // No record goes to the central: the queued one may be finished and freed by the pass
        // while this send runs, and a plain command needs no sequence number.
        r = packet_send(&dev, cmd, data, len, nullptr);
        if (done_cb && !kept)
            done_cb(0, done_arg);
        return r;
    }
    if (dev.upgrade)
        return -1;
    if (dbg_on())
        PR_DEBUG(MAC_FMT "id: %s need connect, stat: %s cmd: 0x%x", MAC_ARGS(dev.si.mac), id,
                 kora_ble_conn_stat_name(dev.conn_stat), cmd);
    bool idle;
    {
        std::lock_guard<std::mutex> g(s_mu);
        ble_tx_dev_node *q = dev_find(id);
        idle = !q || q->packet_num == 0;
    }
    if (idle)
        kora_ble_dev_link_req(&dev, 3);
    ble_tx_packet *p = packet_new(id, cmd, data, len, PKT_NEW, done_cb, done_arg);
    if (!p) {
        PR_ERR("%s null", "p_packet");
        return -3;
    }
    r = packet_add(id, p);
    if (r != 0)
        packet_free(p);
    return r;
}

int kora_ble_tx_ack_send(const char *id, const uint8_t mac[6], uint32_t ack_sn, uint16_t cmd, const uint8_t *data,
                         uint32_t len)
{
    if (!id)
        return -2;
    // The frame goes to the entry's address; mac (null: the entry's) only names it in the log.
    ble_dev_node dev;
    int r = kora_ble_dev_get_by_id(id, &dev);
    if (dbg_on()) {
        if (mac || r == 0)
            PR_DEBUG(MAC_FMT "send cmd: 0x%x, ack_sn:%d", MAC_ARGS(mac ? mac : dev.si.mac), cmd, (int)ack_sn);
        if (data && len)
            PR_HEX_DUMP(LOG_LEVEL_DEBUG, "ble send data", 64, data, (int)len);
    }
    if (r != 0) {
        PR_ERR("get dev: %s error: %d", id, r);
        return r;
    }
    r = send_raw(dev.si.mac, ack_sn, cmd, data, len, nullptr);
    if (r < 0) {
        PR_ERR("send ble error: %d", r);
        return -1;
    }
    kora_ble_dev_heartbeat(dev.id);
    return 0;
}

void kora_ble_tx_sent_cb(void *packet, const uint8_t mac[6], uint16_t cmd, uint32_t sn)
{
    ble_tx_packet *p = (ble_tx_packet *)packet;
    if (!p || p->cmd != cmd) // cmd is written before the hand-out and never after
        return;
    if (mac && dbg_on())
        PR_DEBUG(MAC_FMT "mac send msg cmd %d, sn %d", MAC_ARGS(mac), cmd, (int)sn);
    __atomic_store_n(&p->sn, (int32_t)sn, __ATOMIC_RELEASE);
}

void kora_ble_tx_sn_response(const char *id, uint16_t cmd, uint32_t ack_sn)
{
    if (!id)
        return;
    std::lock_guard<std::mutex> g(s_mu);
    ble_tx_dev_node *q = dev_find(id);
    if (!q)
        return;
    for (ble_tx_packet *p = q->ack_list; p; p = p->next)
        if (p->cmd == cmd && __atomic_load_n(&p->sn, __ATOMIC_ACQUIRE) == (int32_t)ack_sn) {
            p->stat = PKT_DONE;
            break;
        }
    PR_DEBUG("dev sn response, id:%s, cmd %d, ack_sn %d", id, cmd, (int)ack_sn);
}

void kora_ble_tx_pack_clean(const char *id)
{
    if (!id)
        return;
    PR_DEBUG("ble tx pack clean!");
    ble_tx_packet *dropped = nullptr;
    {
        std::lock_guard<std::mutex> g(s_mu);
        ble_tx_dev_node *q = dev_find(id);
        if (!q)
            return;
        for (ble_tx_packet **list : {&q->plain_list, &q->ack_list})
            while (ble_tx_packet *p = *list) {
                *list = p->next;
                s_tx.packet_num--;
                if (p->sending) { // the pass runs its callback and frees it after the send
                    p->orphaned = 1;
                    p->next = nullptr;
                    continue;
                }
                p->next = dropped;
                dropped = p;
            }
        dev_unlink_free(q);
    }
    // The callbacks run with the mutex released: they may queue the next command.
    for (ble_tx_packet *p = dropped, *n; p; p = n) {
        n = p->next;
        if (p->done_cb)
            p->done_cb(0, p->done_arg);
        packet_free(p);
    }
}

// Plain list: expired and done commands finished. Acknowledged list: the same, up to the first
// expired one (mutex held).
static void expiry_step(ble_tx_dev_node *q, uint32_t now)
{
    for (ble_tx_packet *p = q->plain_list, *n; p; p = n) {
        n = p->next;
        if (kora_gw_ble_since(&p->create_time, now) >= BLE_TX_EXPIRE_S) {
            PR_DEBUG("dev %s expire, cmd:%d", q->id, p->cmd);
            packet_finish(q, &q->plain_list, p);
        } else if (p->stat == PKT_DONE) {
            packet_finish(q, &q->plain_list, p);
        }
    }
    for (ble_tx_packet *p = q->ack_list, *n; p; p = n) {
        n = p->next;
        if (kora_gw_ble_since(&p->create_time, now) >= BLE_TX_EXPIRE_S) {
            PR_DEBUG("dev %s expire, cmd:%d", q->id, p->cmd);
            packet_finish(q, &q->ack_list, p);
            break;
        }
        if (p->stat == PKT_DONE)
            packet_finish(q, &q->ack_list, p);
    }
}

// A device that is not connected: a link request at most every 2 s; the queue given up after 10
// requests or when the device is no longer discovered (mutex held). True when a request is due:
// the pass makes it with the mutex released.
static bool conn_step(ble_tx_dev_node *q, ble_dev_node *dev, uint32_t now, bool may_request)
{
    if (q->attempts >= BLE_TX_CONN_MAX) {
        PR_ERR("dev:%s connect faied, and del all pack", q->id);
        del_all_packets(q);
        return false;
    }
    if (!dev->discovered) {
        PR_DEBUG("del all pack, devid %s not discoverd", q->id);
        del_all_packets(q);
        return false;
    }
    uint32_t st = dev->stat_time;
    if (!may_request || kora_gw_ble_since(&st, now) <= 1 || kora_gw_ble_since(&q->attempt_time, now) <= 1)
        return false;
    q->attempt_time = now;
    return true;
}

// A connected device: the next command handed out, or null (mutex held).
static ble_tx_packet *send_step(ble_tx_dev_node *q, uint32_t now)
{
    for (ble_tx_packet *p = q->plain_list, *n; p; p = n) {
        n = p->next;
        if (p->stat == PKT_DONE) {
            packet_finish(q, &q->plain_list, p);
            continue;
        }
        packet_finish(q, &q->plain_list, p); // sent once, without acknowledgement
        return p;
    }
    ble_tx_packet *p = q->ack_list;
    if (!p)
        return nullptr;
    switch (p->stat) {
    case PKT_NEW:
        if (kora_gw_ble_since(&p->create_time, now) >= BLE_TX_EXPIRE_S) {
            PR_DEBUG("dev %s expire, cmd:%d", q->id, p->cmd);
            packet_finish(q, &q->ack_list, p);
            return nullptr;
        }
        p->stat = PKT_SENT;
        p->stat_time = now;
        return p;
    case PKT_DONE:
        packet_finish(q, &q->ack_list, p);
        return nullptr;
    default:
        if (kora_gw_ble_since(&p->stat_time, now) >= BLE_TX_RESEND_S) {
            p->retry++;
            PR_DEBUG("dev %s, cmd:%d retry to send stat", q->id, p->cmd);
            if (p->retry <= BLE_TX_RETRY_MAX) {
                p->stat = PKT_NEW;
                p->stat_time = now;
            } else {
                PR_ERR("dev id %s, retry pack_tx max times,and delete it", q->id);
                packet_finish(q, &q->ack_list, p);
            }
        }
        return nullptr;
    }
}

// Callbacks of finished commands, more than 2 s after they finished; the rest freed at once.
// Only the pass touches the delay list.
static void delay_step(uint32_t now)
{
    for (;;) {
        ble_tx_packet *due = nullptr;
        {
            std::lock_guard<std::mutex> g(s_mu);
            for (ble_tx_packet *p = s_tx.delay, *n; p; p = n) {
                n = p->next;
                if (!p->done_cb) {
                    PR_DEBUG("dev %s, cmd:%d curr delete now", p->id, p->cmd);
                    list_unlink(&s_tx.delay, p);
                    packet_free(p);
                } else if (kora_gw_ble_since(&p->stat_time, now) > TX_DELAY_S) {
                    list_unlink(&s_tx.delay, p);
                    due = p;
                    break;
                }
            }
        }
        if (!due)
            return;
        due->done_cb(0, due->done_arg);
        PR_DEBUG("dev %s, cmd:%d delay delete now", due->id, due->cmd);
        packet_free(due);
    }
}

void kora_ble_tx_proc(void)
{
    uint32_t now = kora_gw_ble_now_s();
    ble_tx_packet *out = nullptr;
    ble_dev_node dev;
    ble_dev_node *link = nullptr; // one link request a pass, made after the walk
    {
        std::lock_guard<std::mutex> g(s_mu);
        for (ble_tx_dev_node *q = s_tx.devs, *n; q; q = n) {
            n = q->next;
            if (kora_ble_dev_get_by_id(q->id, &dev) != 0) {
                PR_DEBUG("not find dev: %s", q->id);
                del_all_packets(q);
                dev_unlink_free(q);
                break;
            }
            if (q == s_tx.devs && s_tx.passes % TX_STATE_LOG_PASSES == 0 && dbg_on())
                PR_DEBUG(MAC_FMT "id: %s stat: %s", MAC_ARGS(dev.si.mac), q->id,
                         kora_ble_conn_stat_name(dev.conn_stat));
            if (dev.conn_stat == BLE_CONN_UNCONNECT) {
                if (conn_step(q, &dev, now, !link)) {
                    link = (ble_dev_node *)pal_malloc(sizeof(*link));
                    if (link)
                        *link = dev;
                }
                expiry_step(q, now);
            } else if (dev.conn_stat == BLE_CONN_CONNECTED) {
                out = send_step(q, now);
            } else {
                expiry_step(q, now);
            }
            if (q->packet_num == 0) {
                PR_DEBUG("dev pack aready null, id :%s", q->id);
                dev_unlink_free(q);
                break;
            }
            if (out)
                break;
        }
        if (out)
            out->sending = 1;
    }
    if (out) {
        packet_send(&dev, out->cmd, out->data, out->len, out);
        bool orphaned;
        {
            std::lock_guard<std::mutex> g(s_mu);
            out->sending = 0;
            orphaned = out->orphaned;
        }
        if (orphaned) {
            if (out->done_cb)
                out->done_cb(0, out->done_arg);
            packet_free(out);
        }
    }
    if (link) {
        if (kora_ble_dev_link_req(link, 3) == 0) {
            std::lock_guard<std::mutex> g(s_mu);
            ble_tx_dev_node *q = dev_find(link->id);
            if (q)
                q->attempts++;
        }
        memset(link, 0, sizeof(*link));
        pal_free(link);
    }
    delay_step(now);
    std::lock_guard<std::mutex> g(s_mu);
    s_tx.passes++;
}

uint32_t kora_ble_tx_due_s(uint32_t now)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_tx.devs) // queued commands are looked at every pass, one handed out at most
        return now;
    uint32_t due = KORA_GW_BLE_NEVER;
    for (const ble_tx_packet *p = s_tx.delay; p; p = p->next)
        kora_gw_ble_due_min(&due, p->done_cb ? kora_gw_ble_due(p->stat_time, TX_DELAY_S + 1, now) : now);
    return due;
}

int kora_ble_tx_packet_num(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_tx.packet_num;
}

int kora_ble_cmd_mgmt_start(void)
{
    kora_ble_tx_reset();
    kora_ble_master_send_hook_set(kora_ble_tx_sent_cb);
    PR_DEBUG("ble cmd mgmt start ");
    return 0;
}

void kora_ble_tx_send_fn_set(ble_tx_send_fn fn)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_send_fn = fn;
}

void kora_ble_tx_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (ble_tx_dev_node *q = s_tx.devs, *n; q; q = n) {
        n = q->next;
        for (ble_tx_packet *l : {q->plain_list, q->ack_list})
            for (ble_tx_packet *p = l, *pn; p; p = pn) {
                pn = p->next;
                packet_free(p);
            }
        pal_free(q);
    }
    for (ble_tx_packet *p = s_tx.delay, *n; p; p = n) {
        n = p->next;
        packet_free(p);
    }
    uint32_t passes = s_tx.passes;
    memset(&s_tx, 0, sizeof(s_tx));
    s_tx.passes = passes;
}

// The central's link manager: the node list under its one mutex, the owner's operations, and the
// device-information and pairing requests.
#include <mutex>
#include <stdlib.h>
#include <string.h>

#include "ble_master.h"
#include "pal_ble.h"
#include "ble_master_log.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"


static struct {
    ble_link_node *head;
    uint16_t dev_num;
    uint8_t max_link;
    uint8_t gatt_conn_timeout;
    int32_t cloud_state;
} s_ctx;
static std::mutex s_mutex;

void ble_master_lock(void) { s_mutex.lock(); }
void ble_master_unlock(void) { s_mutex.unlock(); }

static const char *const k_stat_names[] = {"INIT",         "START",         "WAIT_CONNECT", "GET_INFO",
                                           "WAIT_GET_INFO", "GET_LOGIN_KEY", "BIND_WAIT",    "PAIR",
                                           "WAIT_PAIR",     "SESSION_OPEN",  "MESH_FW_VER",  "WAIT_CLOSE",
                                           "MESH_VER_WAIT", "CONN_WAIT_COMM"};

const char *kora_ble_master_stat_str(uint32_t stat)
{
    if (stat >= sizeof(k_stat_names) / sizeof(k_stat_names[0])) {
        PR_ERR("stat: %d error", (int)stat);
        return "UNKNOW";
    }
    return k_stat_names[stat];
}

void ble_master_stat_set(ble_link_node *node, uint32_t stat)
{
    node->stat = stat;
    node->stat_time = uni_time_get_uptime_ms();
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_WARN)
        PR_NOTICE(MAC_FMT "set stat: %s", MAC_ARGS(node->mac), kora_ble_master_stat_str(stat));
    ble_master_task_wake(); // the worker looks at the link at its next pass
}

static void node_free(ble_link_node *n)
{
    if (!n)
        return;
    if (n->sec) {
        pal_free(n->sec->dev_cert);
        pal_free(n->sec->enc_rand);
        memset(n->sec, 0, sizeof(*n->sec)); // keys do not outlive the link
    }
    pal_free(n->sec);
    pal_free(n->rx_buf);
    pal_free(n->rx_plain);
    pal_free(n);
}

int kora_ble_master_start(const ble_master_cbs *p_cbs)
{
    if (!p_cbs) {
        PR_ERR("%s null", "p_cbs");
        return -2;
    }
    ble_master_cbs_install(p_cbs);
    int r = ble_master_task_start();
    if (r != 0) {
        PR_ERR("creat lv task thread error: %d", r);
        return r;
    }
    PR_NOTICE("master start...");
    return 0;
}

int kora_ble_master_max_link_set(uint8_t n)
{
    std::lock_guard<std::mutex> g(s_mutex);
    s_ctx.max_link = n;
    PR_DEBUG("set max_link: %d", n);
    return 0;
}

int kora_ble_master_conn_timeout_set(uint8_t sec)
{
    std::lock_guard<std::mutex> g(s_mutex);
    s_ctx.gatt_conn_timeout = sec;
    PR_DEBUG("set gatt_conn_timeout: %d", sec);
    return 0;
}

ble_link_node *ble_master_head(void) { return s_ctx.head; }
uint8_t ble_master_conn_timeout_get(void) { return s_ctx.gatt_conn_timeout; }

static ble_link_node *find_mac(const uint8_t mac[6])
{
    for (ble_link_node *n = s_ctx.head; n; n = n->link)
        if (memcmp(n->mac, mac, 6) == 0)
            return n;
    return nullptr;
}

static ble_link_node *find_handle(uint16_t h)
{
    for (ble_link_node *n = s_ctx.head; n; n = n->link)
        if (n->conn_handle == h)
            return n;
    return nullptr;
}

static void unlink_node(ble_link_node *node)
{
    for (ble_link_node **p = &s_ctx.head; *p; p = &(*p)->link)
        if (*p == node) {
            *p = node->link;
            node->link = nullptr;
            return;
        }
}

int ble_master_key16_set(const uint8_t *k)
{
    if (!k)
        return 0;
    for (int i = 0; i < 16; i++)
        if (k[i])
            return 1;
    return 0;
}

int kora_ble_master_dev_add(const uint8_t mac[6], const ble_master_scan_info *si, uint32_t mesh_node,
                            const uint16_t handles[8])
{
    if (!mac || !si) {
        PR_ERR("Wrong Parameters");
        return -2;
    }
    {
        std::lock_guard<std::mutex> g(s_mutex);
        ble_link_node *e = find_mac(mac);
        if (e) {
            PR_DEBUG("dev in connect list, stat: %s", kora_ble_master_stat_str(e->stat));
            return 0;
        }
    }
    ble_link_node *n = (ble_link_node *)pal_malloc(sizeof(*n));
    if (!n) {
        PR_ERR("%s null", "p_dev");
        return -3;
    }
    memset(n, 0, sizeof(*n));
    n->sec = (ble_node_sec *)pal_malloc(sizeof(*n->sec));
    n->rx_buf = (qx_blep_rx_buf *)pal_malloc(sizeof(*n->rx_buf));
    n->rx_plain = (uint8_t *)pal_malloc(QX_BLEP_RX_MAX);
    if (!n->sec || !n->rx_buf || !n->rx_plain) {
        PR_ERR("malloc error");
        node_free(n);
        return -3;
    }
    memset(n->sec, 0, sizeof(*n->sec));
    memset(n->rx_buf, 0, sizeof(*n->rx_buf));
    memset(n->rx_plain, 0, QX_BLEP_RX_MAX);
    n->mesh_node = mesh_node;
    for (int i = 0; i < 8; i++)
        n->char_handles[i] = handles ? handles[i] : 0xFFFF;
    n->link_kind = n->char_handles[0] != 0xFFFF ? 1 : n->char_handles[4] != 0xFFFF ? 2 : 0;
    n->safe_enc = si->safe_enc_flag;
    n->safe_enc_use = si->safe_enc_use_flag;
    n->bound = si->bond;
    n->addr_type = (si->adv_flags & 0x40) ? 1 : 0;
    n->ble_ver = si->version;
    memcpy(n->mac, mac, 6);
    n->conn_handle = BLE_MASTER_NO_HANDLE;
    n->mtu_size = (n->ble_ver == 4 || n->ble_ver == 5) ? 0 : QX_BLEP_PKT_DEFAULT;
    ble_node_sec *s = n->sec;
    s->ble_ver = si->version;
    memcpy(s->pid, si->pid, 8);
    memcpy(s->uuid, si->uuid, 16);
    memcpy(s->conn_key, si->conn_key, 16);
    memcpy(s->conn_iv, si->conn_iv, 16);
    if (ble_master_key16_set(si->secret_key_11))
        memcpy(s->secret_key_11, si->secret_key_11, 16);
    if (mesh_node == 1) {
        memcpy(s->login_key, si->login_key, 16);
        s->login_key_16 = 1;
    } else {
        if (ble_master_key16_set(si->second_key)) {
            memcpy(s->login_key, si->login_key, 16);
            memcpy(s->sec_key, si->second_key, 16);
        } else {
            memcpy(s->login_key, si->login_key, 6);
        }
        memcpy(s->virt_id, si->virt_id, 22);
    }
    ble_master_stat_set(n, BLE_LINK_START);

    std::unique_lock<std::mutex> g(s_mutex);
    if (find_mac(mac)) { // added meanwhile by another caller
        g.unlock();
        node_free(n);
        return 0;
    }
    if (s_ctx.dev_num >= s_ctx.max_link) {
        PR_ERR("dev_num[%d] too many", s_ctx.dev_num);
        g.unlock();
        PR_ERR("add err:%d", -1);
        node_free(n);
        return -1;
    }
    ble_link_node **tail = &s_ctx.head;
    while (*tail)
        tail = &(*tail)->link;
    *tail = n;
    s_ctx.dev_num++;
    PR_DEBUG(MAC_FMT " %d dev_num:%d", MAC_ARGS(mac), n->bound, s_ctx.dev_num);
    g.unlock();
    ble_master_task_wake(); // the node is in the list now: the worker starts its connection
    return 0;
}

int kora_ble_master_login_key_set(const uint8_t mac[6], const uint8_t login_key[16], const uint8_t *second_key,
                                  const uint8_t *sign4, const char *id)
{
    if (!mac) {
        PR_ERR("%s null", "mac");
        return -2;
    }
    if (!login_key) {
        PR_ERR("%s null", "login_key");
        return -2;
    }
    if (!id)
        return -2;
    std::lock_guard<std::mutex> g(s_mutex);
    ble_link_node *n = find_mac(mac);
    if (!n)
        return -6;
    ble_node_sec *s = n->sec;
    if (second_key) {
        memcpy(s->login_key, login_key, 16);
        memcpy(s->sec_key, second_key, 16);
        if (sign4)
            memcpy(s->sign4, sign4, 4);
    } else {
        memcpy(s->login_key, login_key, 6);
    }
    size_t l = strlen(id) + 1;
    memset(s->virt_id, 0, sizeof(s->virt_id));
    memcpy(s->virt_id, id, l > sizeof(s->virt_id) ? sizeof(s->virt_id) : l);
    if (n->stat != BLE_LINK_BIND_WAIT)
        return -1;
    ble_master_stat_set(n, BLE_LINK_PAIR);
    return 0;
}

int ble_master_disconn_req(const ble_link_node *copy)
{
    pal_ble_peer peer;
    memset(&peer, 0, sizeof(peer));
    peer.conn_handle = (uint16_t)copy->conn_handle;
    peer.addr_type = (uint8_t)copy->addr_type;
    int r = pal_ble_disconnect(peer);
    if (r != 0)
        PR_ERR("ble disconnect error: %d, connect_handle=%d", r, (int)copy->conn_handle);
    return r;
}

int kora_ble_master_dev_disconnect(const uint8_t mac[6], void *ctx, ble_master_disc_done done)
{
    if (!mac) {
        PR_ERR("%s null", "pmac");
        return -2;
    }
    std::unique_lock<std::mutex> g(s_mutex);
    ble_link_node *n = find_mac(mac);
    int result, completion;
    ble_link_node copy;
    bool send = false;
    if (!n) {
        result = completion = -6;
    } else if (n->stat == BLE_LINK_WAIT_CLOSE) {
        result = completion = 0;
    } else if (n->stat == BLE_LINK_WAIT_CONNECT) {
        PR_ERR("ble discon err stat=%d, handle=%d", (int)n->stat, (int)n->conn_handle);
        result = completion = -1;
    } else if (n->stat == BLE_LINK_START) {
        PR_ERR("ble discon err stat=%d, handle=%d", (int)n->stat, (int)n->conn_handle);
        unlink_node(n);
        s_ctx.dev_num--;
        node_free(n);
        result = -1;
        completion = -6;
    } else {
        ble_master_stat_set(n, BLE_LINK_WAIT_CLOSE);
        n->local_disc = 1;
        PR_NOTICE(MAC_FMT "ble master disconn handle =%d", MAC_ARGS(mac), (int)n->conn_handle);
        copy = *n;
        send = true;
        result = completion = 0;
    }
    g.unlock();
    if (done)
        done(ctx, completion);
    if (send)
        ble_master_disconn_req(&copy);
    return result;
}

int kora_ble_master_dev_del(const uint8_t mac[6])
{
    if (!mac) {
        PR_ERR("%s null", "pmac");
        return -2;
    }
    std::unique_lock<std::mutex> g(s_mutex);
    ble_link_node *n = find_mac(mac);
    if (!n)
        return -6;
    unlink_node(n);
    s_ctx.dev_num--;
    PR_DEBUG(MAC_FMT "dev del, dev_num: %d", MAC_ARGS(mac), s_ctx.dev_num);
    g.unlock();
    node_free(n);
    return 0;
}

int kora_ble_master_node_get(const uint8_t mac[6], ble_link_node **out)
{
    if (!mac || !out) {
        PR_ERR("invalid param");
        return -2;
    }
    *out = find_mac(mac);
    return *out ? 0 : -6;
}

int kora_ble_master_node_get_by_handle(uint16_t handle, ble_link_node **out)
{
    if (!out) {
        PR_ERR("invalid param");
        return -2;
    }
    *out = find_handle(handle);
    return *out ? 0 : -6;
}

int kora_ble_master_node_copy(const uint8_t mac[6], ble_link_node *out)
{
    if (!mac || !out) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mutex);
    ble_link_node *n = find_mac(mac);
    if (!n)
        return -6;
    *out = *n;
    return 0;
}

int kora_ble_master_node_copy_by_handle(uint16_t handle, ble_link_node *out)
{
    if (!out) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mutex);
    ble_link_node *n = find_handle(handle);
    if (!n)
        return -6;
    *out = *n;
    return 0;
}

int kora_ble_master_mac_get_by_handle(uint16_t handle, uint8_t mac[6])
{
    if (!mac) {
        PR_ERR("invalid param");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mutex);
    ble_link_node *n = find_handle(handle);
    if (!n)
        return -6;
    memcpy(mac, n->mac, 6);
    return 0;
}

int kora_ble_master_dev_exist(const uint8_t mac[6])
{
    if (!mac) {
        PR_ERR("invalid param");
        return 0;
    }
    std::lock_guard<std::mutex> g(s_mutex);
    return find_mac(mac) ? 1 : 0;
}

int kora_ble_master_connecting(void)
{
    std::lock_guard<std::mutex> g(s_mutex);
    for (ble_link_node *n = s_ctx.head; n; n = n->link)
        if (n->stat >= BLE_LINK_START && n->stat <= BLE_LINK_GET_LOGIN_KEY)
            return 1;
    return 0;
}

int kora_ble_master_wait_connect(void)
{
    // Without the lock, as the mesh core asks before it uses the radio: a racy but harmless test.
    for (volatile ble_link_node *n = s_ctx.head; n; n = n->link)
        if (n->stat == BLE_LINK_WAIT_CONNECT)
            return 1;
    return 0;
}

int kora_ble_master_dev_info_get(const uint8_t mac[6], ble_master_scan_info *out)
{
    if (!mac || !out) {
        PR_ERR("Wrong Parameters");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mutex);
    ble_link_node *n = find_mac(mac);
    if (!n) {
        PR_WARN("not find dev");
        return -6;
    }
    memcpy(out->uuid, n->sec->uuid, 16);
    memcpy(out->pid, n->sec->pid, 8);
    out->soft_ver = n->sec->soft_ver;
    memcpy(out->mcu_ver, n->sec->mcu_ver, 3);
    out->version = n->ble_ver;
    return 0;
}

void kora_ble_master_cloud_stat_set(int32_t up)
{
    {
        std::lock_guard<std::mutex> g(s_mutex);
        if (s_ctx.cloud_state == up)
            return;
        s_ctx.cloud_state = up;
    }
    PR_NOTICE("ble cloud stat set =%d", (int)up);
    if (up == 0) {
        ble_master_cbs c = ble_master_cbs_get();
        if (c.ability_off_cb)
            c.ability_off_cb(0x40);
    }
}

int32_t ble_master_cloud_stat_get(void)
{
    std::lock_guard<std::mutex> g(s_mutex);
    return s_ctx.cloud_state;
}

int kora_ble_master_mtu_set(uint16_t conn_handle, uint16_t mtu)
{
    std::lock_guard<std::mutex> g(s_mutex);
    ble_link_node *n = find_handle(conn_handle);
    if (!n)
        return -6;
    n->mtu_size = qx_blep_pkt_size(n->mesh_node, n->ble_ver, mtu);
    if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
        PR_DEBUG(MAC_FMT "hal get mtu size :%d", MAC_ARGS(n->mac), n->mtu_size);
    return 0;
}

void kora_ble_master_clear_all(uint16_t reason)
{
    PR_INFO("ble conn clear all start");
    std::unique_lock<std::mutex> g(s_mutex);
    while (s_ctx.head) {
        ble_link_node *n = s_ctx.head;
        s_ctx.dev_num--;
        if (kora_gw_bt_log_level_get() > LOG_LEVEL_INFO)
            PR_DEBUG(MAC_FMT "clear all dev del, dev_num: %d", MAC_ARGS(n->mac), s_ctx.dev_num);
        uint8_t mac[6];
        memcpy(mac, n->mac, 6);
        s_ctx.head = n->link;
        uint32_t word = reason | (uint32_t)(n->local_disc ? 1 : 0) << 16 |
                        (uint32_t)(n->stat == BLE_LINK_SESSION_OPEN ? 1 : 0) << 17;
        node_free(n);
        g.unlock();
        ble_master_cbs c = ble_master_cbs_get();
        if (c.link_event_cb)
            c.link_event_cb(mac, BLE_MASTER_EVT_DISCONNECTED, word, nullptr);
        g.lock();
    }
    g.unlock();
    PR_INFO("ble conn clear all end");
}

void ble_master_reset(void)
{
    std::lock_guard<std::mutex> g(s_mutex);
    while (s_ctx.head) {
        ble_link_node *n = s_ctx.head;
        s_ctx.head = n->link;
        node_free(n);
    }
    memset(&s_ctx, 0, sizeof(s_ctx));
}

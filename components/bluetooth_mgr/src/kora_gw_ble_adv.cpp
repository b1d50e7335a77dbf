// The advertising cache, least form: the last advertisement of a few devices of the gateway's BLE
// device protocol, joined with the scan response that follows it into one sighting. Each sighting
// goes to the owner's queue thread (at most one waiting per device), where data points of a listed
// device are passed on, the scan path runs (not for an unbound device already listed) and a listed
// device that is due gets a link request.
#include <mutex>
#include <string.h>

#include "ble_adv.h"
#include "ble_master.h"
#include "ble_master_log.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_ble_scan_path.h"
#include "pal_log.h"
#include "pal_system.h"

#define ADV_CACHE_N 8
#define ADV_MAX 32

static std::mutex s_mu; // the cache and the waiting list
static struct {
    uint8_t mac[6];
    uint8_t len;
    uint8_t data[ADV_MAX];
    uint8_t used;
} s_adv[ADV_CACHE_N];
static uint8_t s_adv_next;
// MACs with a sighting waiting on the queue thread.
static uint8_t s_waiting[ADV_CACHE_N][6];
static uint8_t s_waiting_n;

static void adv_keep(const uint8_t mac[6], const uint8_t *data, uint8_t len)
{
    std::lock_guard<std::mutex> g(s_mu);
    int slot = -1;
    for (int i = 0; i < ADV_CACHE_N && slot < 0; i++)
        if (s_adv[i].used && memcmp(s_adv[i].mac, mac, 6) == 0)
            slot = i;
    if (slot < 0) {
        slot = s_adv_next;
        s_adv_next = (uint8_t)((s_adv_next + 1) % ADV_CACHE_N);
    }
    memcpy(s_adv[slot].mac, mac, 6);
    s_adv[slot].len = len < ADV_MAX ? len : ADV_MAX;
    memcpy(s_adv[slot].data, data, s_adv[slot].len);
    s_adv[slot].used = 1;
}

// The advertisement kept for mac followed by the scan response: the combined length, 0 when none.
static uint32_t adv_join(const uint8_t mac[6], const uint8_t *rsp, uint8_t rsp_len, uint8_t *out, uint32_t cap)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (auto &a : s_adv)
        if (a.used && memcmp(a.mac, mac, 6) == 0 && a.len + (uint32_t)rsp_len <= cap) {
            memcpy(out, a.data, a.len);
            memcpy(out + a.len, rsp, rsp_len);
            return a.len + (uint32_t)rsp_len;
        }
    return 0;
}

void kora_gw_ble_adv_cache_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(s_adv, 0, sizeof(s_adv));
    s_adv_next = 0;
    s_waiting_n = 0;
}

// Marks mac waiting (on: false when it waits already or the list is full) or no longer waiting.
static bool waiting_mark(const uint8_t mac[6], bool on)
{
    std::lock_guard<std::mutex> g(s_mu);
    for (uint8_t i = 0; i < s_waiting_n; i++)
        if (memcmp(s_waiting[i], mac, 6) == 0) {
            if (!on)
                memcpy(s_waiting[i], s_waiting[--s_waiting_n], 6);
            return false;
        }
    if (!on || s_waiting_n >= ADV_CACHE_N)
        return false;
    memcpy(s_waiting[s_waiting_n++], mac, 6);
    return true;
}

typedef struct {
    uint8_t addr_type;
    uint8_t mac[6];
    int8_t rssi;
    uint8_t len;
    uint8_t data[2 * ADV_MAX];
} sighting_job;

static void sighting_run(void *arg)
{
    sighting_job *j = (sighting_job *)arg;
    kora_gw_ble_adv_proc(j->addr_type, j->mac, j->rssi, j->data, j->len);
    waiting_mark(j->mac, false);
    pal_free(j);
}

int kora_ble_adv_report_proc(const pal_ble_event *ev, int permit, const void *parsed)
{
    (void)permit;
    if (!ev || !parsed || !ev->adv.data)
        return 0;
    if (ev->adv.adv_type == 0) { // an advertisement: handed on once its scan response is here
        adv_keep(ev->adv.addr, ev->adv.data, ev->adv.data_len);
        return 0;
    }
    sighting_job *j = (sighting_job *)pal_malloc(sizeof(*j));
    if (!j)
        return -3;
    uint32_t n = adv_join(ev->adv.addr, ev->adv.data, ev->adv.data_len, j->data, sizeof(j->data));
    if (n == 0 || !waiting_mark(ev->adv.addr, true)) {
        pal_free(j);
        return 0;
    }
    j->addr_type = ev->adv.addr_type;
    memcpy(j->mac, ev->adv.addr, 6);
    j->rssi = ev->adv.rssi;
    j->len = (uint8_t)n;
    if (kora_gw_ble_queue_post(sighting_run, j) != 0) {
        waiting_mark(j->mac, false);
        pal_free(j);
        return -3;
    }
    return 0;
}

void kora_gw_ble_adv_proc(uint8_t addr_type, const uint8_t mac[6], int8_t rssi, const uint8_t *data, uint8_t len)
{
    if (!mac || !data)
        return;
    ble_master_scan_report rep = {addr_type, {0}, 2, rssi, data, len};
    memcpy(rep.mac, mac, 6);
    ble_master_adv_check chk;
    memset(&chk, 0, sizeof(chk));
    if (kora_ble_master_adv_check(&rep, &chk) != 1)
        return;
    ble_dev_node d;
    bool known = kora_ble_dev_node_get_by_mac(mac, &d) == 0;
    if (known && chk.adv_dp)
        kora_ble_master_adv_report(mac, data, len);
    if (chk.forbid_conn || chk.id_mismatch)
        return;
    // An unbound device already listed is being joined: admitting it again would drop its link
    // and fetch its keys anew, so only its link request follows.
    if (!known || d.si.bond)
        kora_gw_ble_scan_info_proc(&rep);
    if (kora_ble_dev_node_get_by_mac(mac, &d) == 0)
        kora_ble_dev_link_req(&d, 0);
    memset(&d, 0, sizeof(d));
}

// Management frames: probe and beacon composition, and the receive registry.
#include "pal_wifi_mgnt.h"

#include "pal_heart_workq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_wifi.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#include <string.h>

#include <atomic>
#include <mutex>

namespace {

#define HDR_LEN 24
#define PROBE_RESP_HDR_LEN 36
#define BEACON_FIXED_LEN 36
#define IE_SSID 0
#define IE_VENDOR 0xDD

// Elements after the SSID, in order (rates, DS set with the channel patched in, TIM, ERP,
// extended rates, HT capabilities, HT operation, WMM, WPS, vendor): 130 bytes.
const uint8_t BEACON_TAIL[] = {
    0x01, 0x08, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, // supported rates
    0x03, 0x01, 0x00,                                           // DS parameter set
    0x05, 0x04, 0x00, 0x01, 0x00, 0x00,                         // TIM
    0x2A, 0x01, 0x00,                                           // ERP information
    0x32, 0x04, 0x30, 0x48, 0x60, 0x6C,                         // extended supported rates
    0x2D, 0x1A, 0x20, 0x00, 0x01, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0x3D, 0x16, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // HT operation
    0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x00, 0x00, 0x03, 0xA4, 0x00, 0x00, 0x27, 0xA4, 0x00,
    0x00, 0x42, 0x43, 0x5E, 0x00, 0x62, 0x32, 0x2F, 0x00,                                 // WMM
    0xDD, 0x0E, 0x00, 0x50, 0xF2, 0x04, 0x10, 0x4A, 0x00, 0x01, 0x20, 0x10, 0x44, 0x00, 0x01, 0x02, // WPS
    0xDD, 0x06, 0x00, 0xE0, 0x4C, 0x02, 0x01, 0x10,                                       // vendor
};
const size_t BEACON_DS_CHAN_AT = 12; // offset of the channel byte in BEACON_TAIL
static_assert(sizeof BEACON_TAIL == 130, "beacon elements after the SSID");

std::atomic<uint32_t> s_beacon_cnt{1};

// Probe headers, built once from the station MAC.
std::mutex s_hdr_mu;
bool s_hdr_built = false;
uint8_t s_req_hdr[HDR_LEN];
uint8_t s_resp_hdr[PROBE_RESP_HDR_LEN];

bool build_headers()
{
    std::lock_guard<std::mutex> g(s_hdr_mu);
    if (s_hdr_built)
        return true;
    uint8_t mac[6];
    if (pal_wifi_get_mac(0, mac) != 0)
        return false;
    memset(s_req_hdr, 0, sizeof s_req_hdr);
    s_req_hdr[0] = 0x40;
    memset(s_req_hdr + 4, 0xFF, 6);
    memcpy(s_req_hdr + 10, mac, 6);
    memset(s_req_hdr + 16, 0xFF, 6);
    s_req_hdr[22] = 0x00;
    s_req_hdr[23] = 0x4C;
    memset(s_resp_hdr, 0, sizeof s_resp_hdr);
    memcpy(s_resp_hdr, s_req_hdr, HDR_LEN);
    s_resp_hdr[0] = 0x50;
    s_hdr_built = true;
    return true;
}

int probe_build(bool resp, const uint8_t *vendor, uint32_t vendor_len, const uint8_t *src, const uint8_t *dst,
                const char *ssid, uint8_t **out, uint32_t *out_len)
{
    if (!vendor || vendor_len >= 256 || !out || !out_len)
        return -2;
    if (!build_headers())
        return -1;
    size_t slen = ssid ? strlen(ssid) : 0;
    if (slen > PAL_WIFI_SSID_LEN)
        return -2;
    size_t hlen = resp ? PROBE_RESP_HDR_LEN : HDR_LEN;
    size_t total = hlen + 2 + slen + 2 + vendor_len;
    uint8_t *buf = (uint8_t *)pal_malloc(total);
    if (!buf) {
        PR_ERR("pal_malloc err");
        return -3;
    }
    memcpy(buf, resp ? s_resp_hdr : s_req_hdr, hlen);
    if (dst)
        memcpy(buf + 4, dst, 6);
    if (src)
        memcpy(buf + 10, src, 6);
    uint8_t *p = buf + hlen;
    *p++ = IE_SSID;
    *p++ = (uint8_t)slen;
    if (slen)
        memcpy(p, ssid, slen);
    p += slen;
    *p++ = IE_VENDOR;
    *p++ = (uint8_t)vendor_len;
    memcpy(p, vendor, vendor_len);
    *out = buf;
    *out_len = (uint32_t)total;
    return 0;
}

// Receive registry: created on first use, never freed.
struct recv_slot {
    PAL_WIFI_MGNT_FILTER filter;
    PAL_WIFI_MGNT_HANDLER handler;
};
struct recv_registry {
    MUTEX_HANDLE mutex;
    bool port_registered;
    recv_slot slots[PAL_WIFI_MGNT_RECV_SLOTS];
};
std::atomic<recv_registry *> s_reg{nullptr};
std::atomic<PAL_WIFI_MGNT_HANDLER> s_raw_hook{nullptr};

recv_registry *registry()
{
    static std::mutex once_mu;
    recv_registry *r = s_reg.load();
    if (r)
        return r;
    std::lock_guard<std::mutex> g(once_mu);
    r = s_reg.load();
    if (r)
        return r;
    r = (recv_registry *)pal_malloc(sizeof *r);
    if (!r) {
        PR_ERR("pal_malloc failed");
        return nullptr;
    }
    memset(r, 0, sizeof *r);
    if (pal_mutex_create_init(&r->mutex) != 0) {
        PR_ERR("mutex init failed");
        pal_free(r);
        return nullptr;
    }
    s_reg = r;
    return r;
}

struct queued_frame {
    int len;
    uint8_t *data;
};

void recv_worker(void *arg)
{
    queued_frame *q = (queued_frame *)arg;
    recv_registry *r = s_reg.load();
    recv_slot slots[PAL_WIFI_MGNT_RECV_SLOTS];
    pal_mutex_lock(r->mutex);
    memcpy(slots, r->slots, sizeof slots);
    pal_mutex_unlock(r->mutex);
    for (const recv_slot &s : slots)
        if (s.filter && s.handler && s.filter(q->data, q->len))
            s.handler(q->data, q->len);
    pal_free(q->data);
    pal_free(q);
}

} // namespace

int pal_wifi_mgnt_probe_req_build(const uint8_t *vendor, uint32_t vendor_len, const uint8_t *src,
                                  const uint8_t *dst, const char *ssid, uint8_t **out, uint32_t *out_len)
{
    return probe_build(false, vendor, vendor_len, src, dst, ssid, out, out_len);
}

int pal_wifi_mgnt_probe_resp_build(const uint8_t *vendor, uint32_t vendor_len, const uint8_t *src,
                                   const uint8_t *dst, const char *ssid, uint8_t **out, uint32_t *out_len)
{
    return probe_build(true, vendor, vendor_len, src, dst, ssid, out, out_len);
}

int pal_wifi_mgnt_probe_req_send(const uint8_t *vendor, uint32_t vendor_len, const char *ssid, const uint8_t *src,
                                 const uint8_t *dst)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (pal_wifi_mgnt_probe_req_build(vendor, vendor_len, src, dst, ssid, &buf, &len) != 0) {
        PR_ERR("get buf err!");
        return -1;
    }
    int rt = pal_wifi_send_mgnt(buf, len);
    pal_free(buf);
    if (rt != 0) {
        PR_ERR("send err!");
        return -1;
    }
    return 0;
}

int pal_wifi_mgnt_probe_resp_send(const uint8_t *vendor, uint32_t vendor_len, const char *ssid, const uint8_t *src,
                                  const uint8_t *dst)
{
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    if (pal_wifi_mgnt_probe_resp_build(vendor, vendor_len, src, dst, ssid, &buf, &len) != 0)
        return -1;
    int rt = pal_wifi_send_mgnt(buf, len);
    pal_free(buf);
    return rt != 0 ? -1 : 0;
}

int pal_wifi_mgnt_beacon_send(const char *ssid, uint8_t channel, const uint8_t *bssid, const uint8_t *vendor,
                              uint32_t vendor_len)
{
    size_t slen = ssid ? strnlen(ssid, 256) : 0;
    size_t total = BEACON_FIXED_LEN + 2 + slen + sizeof BEACON_TAIL + (vendor && vendor_len ? 2 + vendor_len : 0);
    if (slen > 255 || vendor_len > 255 || total > PAL_WIFI_MGNT_BEACON_MAX)
        return -1;
    uint8_t *buf = (uint8_t *)pal_malloc(PAL_WIFI_MGNT_BEACON_MAX);
    if (!buf) {
        PR_ERR("pal_malloc err");
        return -1;
    }
    memset(buf, 0, BEACON_FIXED_LEN);
    buf[0] = 0x80;
    buf[2] = 0x3A;
    buf[3] = 0x01;
    memset(buf + 4, 0xFF, 6);
    if (bssid) {
        memcpy(buf + 10, bssid, 6);
        memcpy(buf + 16, bssid, 6);
    }
    uint16_t seq = (uint16_t)((s_beacon_cnt.fetch_add(1) % 4096) << 4);
    buf[22] = (uint8_t)seq;
    buf[23] = (uint8_t)(seq >> 8);
    uint64_t ts = uni_time_get_posix_ms() * 1000;
    for (int i = 0; i < 8; i++)
        buf[24 + i] = (uint8_t)(ts >> (8 * i));
    buf[32] = 0x64;
    buf[34] = 0x21;
    uint8_t *p = buf + BEACON_FIXED_LEN;
    *p++ = IE_SSID;
    *p++ = (uint8_t)slen;
    if (slen)
        memcpy(p, ssid, slen);
    p += slen;
    memcpy(p, BEACON_TAIL, sizeof BEACON_TAIL);
    p[BEACON_DS_CHAN_AT] = channel;
    p += sizeof BEACON_TAIL;
    if (vendor && vendor_len) {
        *p++ = IE_VENDOR;
        *p++ = (uint8_t)vendor_len;
        memcpy(p, vendor, vendor_len);
    }
    int rt = pal_wifi_send_mgnt(buf, (uint32_t)total);
    pal_free(buf);
    return rt < 0 ? -1 : 0;
}

int pal_wifi_mgnt_recv_register(PAL_WIFI_MGNT_FILTER filter, PAL_WIFI_MGNT_HANDLER handler)
{
    recv_registry *r = registry();
    if (!r)
        return -3;
    pal_mutex_lock(r->mutex);
    for (const recv_slot &s : r->slots) {
        if (s.handler == handler) {
            pal_mutex_unlock(r->mutex);
            return 0;
        }
    }
    for (int i = 0; i < PAL_WIFI_MGNT_RECV_SLOTS; i++) {
        if (!r->slots[i].handler) {
            r->slots[i] = {filter, handler};
            PR_NOTICE("reg recv mng:0x%x,idx:%d", (unsigned)(uintptr_t)handler, i);
            break;
        }
    }
    if (r->port_registered) {
        pal_mutex_unlock(r->mutex);
        return 0;
    }
    r->port_registered = true;
    PR_DEBUG("reg hal:0x%x", (unsigned)(uintptr_t)handler);
    pal_mutex_unlock(r->mutex);
    pal_wifi_register_recv_mgnt_cb(true, pal_wifi_mgnt_recv);
    return 0;
}

int pal_wifi_mgnt_recv_unregister(PAL_WIFI_MGNT_HANDLER handler)
{
    recv_registry *r = registry();
    if (!r)
        return -3;
    pal_mutex_lock(r->mutex);
    int left = 0;
    for (int i = 0; i < PAL_WIFI_MGNT_RECV_SLOTS; i++) {
        if (r->slots[i].handler == handler) {
            r->slots[i] = {nullptr, nullptr};
            PR_DEBUG("unreg mng:0x%x,idx:%d", (unsigned)(uintptr_t)handler, i);
        } else if (r->slots[i].handler) {
            PR_DEBUG("ram mng cb:0x%x,idx:%d", (unsigned)(uintptr_t)r->slots[i].handler, i);
            left++;
        }
    }
    PR_DEBUG("cb_num:%d", left);
    if (left > 0 || !r->port_registered) {
        pal_mutex_unlock(r->mutex);
        return 0;
    }
    PR_DEBUG("unreg hal:0x%x", (unsigned)(uintptr_t)handler);
    pal_mutex_unlock(r->mutex);
    // The abstraction refuses a null callback, so the disable names the one it removes.
    pal_wifi_register_recv_mgnt_cb(false, pal_wifi_mgnt_recv);
    pal_mutex_lock(r->mutex);
    r->port_registered = false;
    pal_mutex_unlock(r->mutex);
    return 0;
}

void pal_wifi_mgnt_raw_hook_set(PAL_WIFI_MGNT_HANDLER hook)
{
    s_raw_hook = hook;
}

int pal_wifi_mgnt_recv(const uint8_t *frame, int len)
{
    recv_registry *r = registry();
    if (!r)
        return 0;
    PAL_WIFI_MGNT_HANDLER hook = s_raw_hook.load();
    if (hook)
        hook(frame, len);
    bool wanted = false;
    pal_mutex_lock(r->mutex);
    for (const recv_slot &s : r->slots) {
        if (s.filter && s.handler && s.filter(frame, len)) {
            wanted = true;
            break;
        }
    }
    pal_mutex_unlock(r->mutex);
    if (!wanted || !frame || len <= 0)
        return 0;
    queued_frame *q = (queued_frame *)pal_malloc(sizeof *q);
    if (!q) {
        PR_ERR("malloc err");
        return 0;
    }
    q->data = (uint8_t *)pal_malloc((size_t)len);
    if (!q->data) {
        PR_ERR("malloc err1");
        pal_free(q);
        return 0;
    }
    memcpy(q->data, frame, (size_t)len);
    q->len = len;
    if (pal_wifi_mgnt_workq_add(recv_worker, q) != 0) {
        pal_free(q->data);
        pal_free(q);
    }
    return 0;
}

int pal_wifi_mgnt_workq_init(void)
{
    return pal_heart_workq_init();
}

int pal_wifi_mgnt_workq_add(WORKQ_FUNC cb, void *data)
{
    return pal_heart_workq_add(cb, data);
}

int pal_wifi_mgnt_workq_num(void)
{
    return pal_workq_get_num(WORKQ_SYSTEM);
}

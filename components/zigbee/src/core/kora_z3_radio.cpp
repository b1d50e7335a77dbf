// Radio channel, scan, transmit power, RF test, network diagnostics and the channel report.
#include "kora_z3_radio.h"

#include "kora_z3_force_param.h"

#include "kora_z3_core.h"
#include "kora_z3_msg.h"

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kora_gw_host.h"
#include "kora_iot_api.h"
#include "kora_iot_com_api.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <mutex>

namespace {

// Stays set after a result has been delivered, so later results go to the same callback until
// another scan request replaces it.
std::atomic<Z3_SCAN_CB> s_scan_cb{nullptr};
std::atomic<Z3_RF_TEST_CB> s_rf_cb{nullptr};
std::atomic<uint16_t> s_rf_count{0};

// Guards the four report variables below. It is never held during the HTTP post.
std::mutex s_report_mu;
DELAYED_WORK_HANDLE s_report_work = nullptr;
bool s_report_armed = false;
uint32_t s_backoff_s = 1;
int s_no_wan_logs = 0;

// The message is zeroed first, so unused payload bytes go out as zero. data may be null only with
// len 0, and len must fit the payload field; the callers here pass 0 or 1.
int send_with_delay(uint32_t id, const void *data, uint32_t len, uint32_t delay)
{
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = id;
    if (len)
        memcpy(m.payload, data, len);
    m.delay = delay;
    return kora_z3_MsgSendTo(&m);
}

// Gate for both route table requests: it returns -4 unless the activation state is exactly 2 and
// joining is closed.
int diag_allowed(void)
{
    if (kora_iot_get_gw_active_stat() != 2) {
        PR_NOTICE("GW is unactived and ingore to get route table!!");
        return -4;
    }
    if (kora_z3_get_permit()) {
        PR_NOTICE("Device is joining and ingore to get route table!!");
        return -4;
    }
    return 0;
}

void report_work(void *arg)
{
    (void)arg;
    kora_z3_channel_report_timer_cb();
}

// Arms the report after ms; the caller holds s_report_mu.
void report_arm(uint32_t ms)
{
    // The work item is created on first use and kept for later arms. If creating or starting it
    // fails, s_report_armed stays false, so a later start request can try again.
    if (!s_report_work && pal_workq_init_delayed(WORKQ_SYSTEM, report_work, nullptr, &s_report_work) != 0) {
        PR_ERR("channel report work init failed");
        return;
    }
    if (pal_workq_start_delayed(s_report_work, ms, TIMER_ONCE) == 0)
        s_report_armed = true;
}

} // namespace

int __z3_SetRadioChannel(uint8_t channel, uint32_t delay)
{
    return send_with_delay(HOST_MSG_SET_RADIO_CHANNEL, &channel, 1, delay);
}

int __z3_GetRadioChannel(uint32_t delay) { return send_with_delay(HOST_MSG_GET_RADIO_CHANNEL, nullptr, 0, delay); }

// Sets the channel, waits half a second, then asks the radio for its channel. A return of 0 means
// that both messages were sent; the answer to the second one is not awaited here.
int kora_z3_change_channel(uint8_t channel)
{
    // 11 to 26 are the IEEE 802.15.4 channels of the 2.4 GHz band.
    if (channel < 11 || channel > 26) {
        PR_ERR("invalid param");
        return -2;
    }
    PR_NOTICE("++++++++++++++++++++++change channel to %d", channel);
    int r = __z3_SetRadioChannel(channel, 0);
    if (r != 0) {
        PR_ERR("__z3_SetRadioChannel error");
        return r;
    }
    kora_z3_msg_pause(500);
    r = __z3_GetRadioChannel(0);
    if (r != 0) {
        PR_ERR("__z3_GetRadioChannel error");
        return r;
    }
    return 0;
}

int kora_z3_get_channel(uint8_t *out)
{
    if (!out) {
        PR_ERR("param is null");
        return -2;
    }
    *out = (uint8_t)(kora_z3_get_radio_channel() & 0xFF);
    return 0;
}

int kora_z3_network_scan(uint32_t channel_mask, Z3_SCAN_CB cb)
{
    // Bit n stands for channel n, so only bits 11 to 26 may be set. Channels 11 and 15 give
    // 0x8800, which passes; bit 10 alone, 0x400, is refused here, and an empty mask by the next
    // check.
    if (channel_mask & 0xF80007FFu) {
        PR_ERR("channel mask: 0x%08x is invalid", channel_mask);
        return -2;
    }
    if (!(channel_mask & 0x07FFF800u)) {
        PR_ERR("no channel selected, channel mask: 0x%08x", channel_mask);
        return -2;
    }
    PR_DEBUG("channel mask: 0x%08x", channel_mask);
    // Stored before the request goes out, so even an immediate result finds its callback.
    s_scan_cb = cb;
    return kora_z3_host_msg_send(HOST_MSG_NETWORK_SCAN, &channel_mask, sizeof channel_mask);
}

// The callback runs on every path, including a bad payload or a failed allocation, which reach it
// with null arrays and zero counts, so a waiting caller always hears back. Both arrays are freed
// right after it returns; a callback that needs the entries later must copy them.
void kora_z3_network_scan_result(const void *payload, int len)
{
    z3_scan_active *act = nullptr;
    z3_scan_energy *en = nullptr;
    uint32_t na = 0, ne = 0;
    const uint8_t *p = (const uint8_t *)payload;
    if (!p || len <= 0) {
        PR_ERR("param is invalid");
    } else if (p[0] == 0) {
        PR_ERR("network scan error");
    } else if (len - 1 < 6 * p[0]) {
        PR_ERR("data is invalid, len: %d, msglen: %d", len, 6 * p[0]);
    } else {
        // The length was checked above: one count byte plus 6 bytes per record, so 3 records need
        // at least 19 bytes.
        uint32_t n = p[0];
        PR_DEBUG("scan result num: %d", (int)n);
        // The first pass only counts each kind, so that both arrays can be allocated at their
        // exact size before the second pass fills them.
        for (uint32_t i = 0; i < n; i++) {
            const uint8_t *e = p + 1 + 6 * i;
            (e[0] == 0xFF && e[1] == 0xFF) ? ne++ : na++;
        }
        PR_DEBUG("active result num: %d", (int)na);
        bool ok = true;
        if (na && !(act = (z3_scan_active *)pal_malloc(na * sizeof *act))) {
            PR_ERR("Malloc failed");
            ok = false;
        }
        PR_DEBUG("energy result num: %d", (int)ne);
        if (ok && ne && !(en = (z3_scan_energy *)pal_malloc(ne * sizeof *en))) {
            PR_ERR("Malloc failed");
            ok = false;
        }
        // One failed allocation discards both arrays, so the callback never gets half of a result.
        if (!ok) {
            pal_free(act);
            pal_free(en);
            act = nullptr, en = nullptr, na = 0, ne = 0;
        } else {
            uint32_t ia = 0, ie = 0;
            for (uint32_t i = 0; i < n; i++) {
                const uint8_t *e = p + 1 + 6 * i;
                // The PAN id is little-endian, and 0xFFFF marks an energy record. The bytes 34 12
                // 0F C8 FF, for example, read as PAN 0x1234, channel 15, RSSI -56 and LQI 255. The
                // sixth byte is not read.
                uint16_t pan = (uint16_t)(e[0] | e[1] << 8);
                if (pan == 0xFFFF) {
                    en[ie].channel = e[2];
                    en[ie++].rssi = (int8_t)e[3];
                } else {
                    act[ia].pan_id = pan;
                    act[ia].channel = e[2];
                    act[ia].lqi = e[4];
                    act[ia].rssi = (int8_t)e[3];
                    act[ia++].reserved = 0;
                }
            }
        }
    }
    Z3_SCAN_CB cb = s_scan_cb.load();
    if (cb)
        cb(act, na, en, ne);
    pal_free(act);
    pal_free(en);
}

int kora_z3_set_tx_power(int power)
{
    // The range also keeps the cast to int8_t below free of loss.
    if (power < -70 || power > 20) {
        printf("Tx Power invaild.\n");
        return -1;
    }
    int8_t p = (int8_t)power;
    return kora_z3_host_msg_send(HOST_MSG_SET_RADIO_POWER, &p, 1) == 0 ? 0 : -1;
}

int kora_z3_set_force_tx_power(int power)
{
    if (power < -70 || power > 20) {
        printf("Tx Power invaild.\n");
        return -1;
    }
    int8_t p = (int8_t)power;
    if (kora_z3_host_msg_send(HOST_MSG_SET_FORCE_RADIO_POWER, &p, 1) != 0)
        return -1;
    // Forcing 0 lifts the override and returns to the country's power. If a forced value is still
    // stored, kora_z3_tx_power_by_country calls back here with it, and as that value is not 0 the
    // recursion ends there.
    if (power == 0)
        kora_z3_tx_power_by_country();
    return 0;
}

int8_t kora_z3_force_tx_power_get(void)
{
    // The power forced through the cloud's parameter setting (kept in its table across restarts)
    // wins over the one of the stored radio parameters.
    kora_z3_force_param_init();
    int8_t kept = (int8_t)kora_z3_get_force_tx_power();
    // 0 means "not forced" in both sources, so a forced power of 0 cannot be expressed.
    return kept ? kept : kora_gw_host_globals()->force_tx_power;
}

void kora_z3_tx_power_by_country(void)
{
    const char *cc = kora_iot_get_country_code();
    const char *region = kora_iot_get_gw_wsm()->region;
    cc = cc ? cc : "";
    int8_t forced = kora_z3_force_tx_power_get();
    // A forced power wins over the country table and goes out through the force message instead of
    // the normal one.
    if (forced != 0) {
        PR_NOTICE("country code:%s, region:%s. but set force_tx_power %d.", cc, region, forced);
        kora_z3_set_force_tx_power(forced);
        return;
    }
    PR_NOTICE("country code:%s, region:%s.", cc, region);
    // Stays 0 for countries without an entry below, and then no power message is sent. Region AY
    // counts only while the country code is empty, as before the code is known.
    int power = 0;
    if ((cc[0] == 0 && strcasecmp(region, "AY") == 0) || strcmp(cc, "CN") == 0)
        power = 19;
    else if (strcmp(cc, "US") == 0)
        power = 18;
    if (power)
        kora_z3_set_tx_power(power);
}

int kora_z3_RfTestStart(Z3_RF_TEST_CB cb, uint8_t type, uint8_t channel, uint16_t packets, uint8_t length,
                        const uint8_t *pattern, uint8_t power)
{
    if (length > 16) {
        PR_ERR("length too big: %d.", length);
        return -2;
    }
    if (channel < 11 || channel > 26 || power > 19) {
        PR_ERR("kora_z3_RfTestStart invalid parameters channel %d, power %d", channel, power);
        return -2;
    }
    // A null callback leaves the one from an earlier test in place.
    if (cb)
        s_rf_cb = cb;
    z3_rf_test_info rf;
    memset(&rf, 0, sizeof rf);
    rf.type = type;
    rf.channel = channel;
    rf.numPackets = packets;
    rf.length = length;
    rf.power = (int8_t)power;
    // The pattern may be left out; the data field then stays zero while length still goes out as
    // given.
    if (pattern && length)
        memcpy(rf.data, pattern, length);
    int r = kora_z3_host_msg_send(HOST_MSG_RF_TEST, &rf, sizeof rf);
    s_rf_count = 0;
    return r;
}

int kora_z3_rf_test_count_get(uint16_t *out)
{
    if (!out) {
        PR_ERR("param NULL");
        return -2;
    }
    *out = s_rf_count.load();
    return 0;
}

void kora_z3_rf_test_result_handle(const void *payload, int len)
{
    if (!payload || len < 2) {
        PR_ERR("Param is null.\n");
        return;
    }
    const uint8_t *p = (const uint8_t *)payload;
    // Little-endian count: the bytes 2C 01 give 300. It is stored before the callback runs, so a
    // callback that calls kora_z3_rf_test_count_get reads the new value.
    uint16_t n = (uint16_t)(p[0] | p[1] << 8);
    s_rf_count = n;
    Z3_RF_TEST_CB cb = s_rf_cb.load();
    if (cb)
        cb(n);
}

int kora_z3_route_table_request(const char *dev_id, uint16_t retrieve_flag)
{
    // Only flag 2 works without a device id; the id field then stays zero.
    if (retrieve_flag != 2 && !dev_id) {
        PR_ERR("param is null!!");
        return -2;
    }
    int r = diag_allowed();
    if (r != 0)
        return r;
    // Two bytes of flag, low byte first, then the 16 id bytes. The initializer zeroes the rest, so
    // a shorter id is padded with zeros.
    uint8_t p[2 + 16] = {(uint8_t)retrieve_flag, (uint8_t)(retrieve_flag >> 8)};
    if (retrieve_flag != 2) // a 16-character id field, not terminated
        memcpy(p + 2, dev_id, strnlen(dev_id, 16));
    return kora_z3_host_msg_send(HOST_MSG_ROUTE_TABLE, p, sizeof p) == 0 ? 0 : -1;
}

int kora_z3_route_table_eui64_request(void)
{
    int r = diag_allowed();
    if (r != 0)
        return r;
    return kora_z3_host_msg_send(HOST_MSG_ROUTE_TABLE_EUI64, nullptr, 0) == 0 ? 0 : -1;
}

int kora_z3_net_info_debug_request(void *arg)
{
    (void)arg;
    return kora_z3_host_msg_send(HOST_MSG_NETWORK_INFO_DEBUG, nullptr, 0) == 0 ? 0 : -1;
}

int kora_z3_channel_report(uint8_t channel)
{
    if (channel < 11 || channel > 26) {
        PR_ERR("Post channel check error:%d", channel);
        return -1;
    }
    if (kora_iot_get_gw_nw_status() < 2) {
        // The lock covers just the log counter. Three offline attempts are logged, then the line
        // stays quiet until a report finds the network up and resets the counter.
        std::lock_guard<std::mutex> g(s_report_mu);
        if (s_no_wan_logs < 3) {
            s_no_wan_logs++;
            PR_NOTICE("Not have WAN internet, so don't post channel");
        }
        return -607;
    }
    {
        std::lock_guard<std::mutex> g(s_report_mu);
        s_no_wan_logs = 0;
    }
    char data[128];
    // The value of metas is itself a JSON text inside a string, hence the doubled escapes: channel
    // 15 is sent as {"metas":"{\"zigChannel\":15,\"zigBleSubEnable\":true}"}.
    snprintf(data, sizeof data, "{\"metas\":\"{\\\"zigChannel\\\":%d,\\\"zigBleSubEnable\\\":true}\"}", channel);
    cJSON *result = nullptr;
    int r = iot_httpc_common_post("kora.device.meta.save", "1.0", nullptr, get_gw_dev_id(), data, nullptr, &result);
    if (r == 0)
        PR_NOTICE("Post gateway channel success data:%s", data);
    else
        PR_ERR("Post gateway channel error:%d, data:%s", r, data);
    // The reply is checked apart from the result code, so a reply that comes with an error is
    // released too.
    if (result)
        cJSON_Delete(result);
    return r;
}

// Seconds until the next attempt. Success resets to 1; no network (-607) or -1 gives a fixed 3;
// other errors double the last delay up to 300, so 1 grows to 2, 4, 8 and on to 256, then 300.
uint32_t kora_z3_channel_report_backoff(uint32_t cur_s, int result)
{
    if (result == 0)
        return 1;
    if (result == -607 || result == -1)
        return 3;
    uint32_t n = cur_s * 2;
    return n > 300 ? 300 : n;
}

void kora_z3_channel_report_timer_cb(void)
{
    // Must run before the lock is taken: kora_z3_channel_report locks s_report_mu itself, and the
    // post may take long.
    int r = kora_z3_channel_report((uint8_t)kora_z3_get_radio_channel());
    std::lock_guard<std::mutex> g(s_report_mu);
    // The one-shot work has fired, so the flag is cleared first; report_arm sets it again if a
    // retry is started. After a success nothing is armed until the next start request.
    s_report_armed = false;
    s_backoff_s = kora_z3_channel_report_backoff(s_backoff_s, r);
    PR_DEBUG("channel report result:%d, back-off %u s", r, s_backoff_s);
    if (r != 0)
        report_arm(s_backoff_s * 1000);
}

void kora_z3_gw_info_post_start(void)
{
    if (kora_iot_get_gw_active_stat() < 2) {
        PR_NOTICE("Gateway not active, so don't post gateway information");
        return;
    }
    std::lock_guard<std::mutex> g(s_report_mu);
    // A report that is already armed keeps its own time, which may be a longer back-off delay.
    if (s_report_armed)
        return;
    report_arm(1000);
}

// Arms the first report after ms. While one is armed, ms is ignored and the earlier timing stands.
void kora_z3_channel_report_timer_start(uint32_t ms)
{
    std::lock_guard<std::mutex> g(s_report_mu);
    if (!s_report_armed)
        report_arm(ms);
}

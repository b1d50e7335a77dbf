// BLE receive. The central's frame callback answers acknowledgements on the central's thread and
// moves every other frame to the middle event task, so that reports and answers run on the one
// "gw_bt_mid_event" thread in arrival order. Answers go out through the transmit queue.
#include <mutex>
#include <stdio.h>
#include <string.h>

#include "ble_master_log.h"
#include "dev_cntl.h"
#include "kora_gw_ble_conn.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "kora_gw_ble_rx.h"
#include "kora_gw_ble_tx.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_hex.h"
#include "kora_iot_com_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "subdev_hb_ol.h"
#include "uni_time.h"

#define V4_HEAD_LEN 7
#define V4_NO_ANSWER 0x80 // header byte 5
#define V4_NO_REPORT 3    // header byte 6
#define ADV_DP_MAX 20
#define ADV_DP_BUF 64
#define SUM_ZONE_MAX 6

static std::mutex s_mu; // the interceptor and the roaming filter
static struct {
    kora_gw_ble_dp_intercept_cb cb;
    uint8_t dpid, type;
} s_icpt;
static struct {
    uint8_t enable;
    uint8_t mac[6];
} s_roam_dbg;

static const kora_gw_ble_rx_report_api k_devos_api = {
    dev_report_dp_json_async, dev_report_dp_stat_sync_extend, dev_report_dp_raw_sync_opt,
    dev_report_dp_json_async_with_opt, dev_report_dp_raw_sync_with_opt,
};
static kora_gw_ble_rx_report_api s_api = k_devos_api;

void kora_gw_ble_rx_report_api_set(const kora_gw_ble_rx_report_api *api)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_api = api ? *api : k_devos_api;
}

static kora_gw_ble_rx_report_api api_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_api;
}

static int lvl(void) { return kora_gw_bt_log_level_get(); }
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

static void answer(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    int r = kora_ble_cmd_send(id, cmd, data, len, nullptr, nullptr);
    if (r != 0)
        PR_DEBUG("answer 0x%x: %d", cmd, r);
}

// The first 10 of 13 decimal digits of a millisecond time: 0, or -1 for a character that is not a digit.
static int digits_to_s(const uint8_t *p, uint32_t *out)
{
    uint32_t v = 0;
    for (int i = 0; i < 10; i++) {
        if (p[i] < '0' || p[i] > '9')
            return -1;
        v = v * 10 + (uint32_t)(p[i] - '0');
    }
    *out = v;
    return 0;
}

// ---- DP lists ----

int kora_gw_ble_dp_from_v3(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len)
{
    if (!in || !out || !out_len)
        return -1;
    uint32_t cap = len + 32, o = 0, i = 0;
    if (lvl() >= LOG_LEVEL_TRACE)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "dp_in:", 64, in, (int)len);
    // Fewer than 3 bytes left hold no entry: the list ends there.
    while (len - i >= 3) {
        uint8_t l = in[i + 2];
        if (i + 3 + l > len || o + 4 + l > cap) {
            PR_ERR("dp len:%d error, idx:%d", l, (int)i);
            return -1;
        }
        out[o] = in[i];
        out[o + 1] = in[i + 1];
        out[o + 2] = 0;
        out[o + 3] = l;
        memcpy(out + o + 4, in + i + 3, l);
        o += 4u + l;
        i += 3u + l;
    }
    *out_len = o;
    if (lvl() >= LOG_LEVEL_TRACE)
        PR_HEX_DUMP(LOG_LEVEL_TRACE, "dp_out:", 64, out, (int)o);
    return 0;
}

int adv_dp_format_convert(const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *out_len)
{
    if (!in || !out || !out_len)
        return -1;
    uint32_t o = 0;
    for (uint32_t i = 0; i < len;) {
        if (len - i < 2) {
            PR_ERR("dp_len:%d", 0);
            return -1;
        }
        uint8_t type = in[i + 1] >> 4, l = in[i + 1] & 0x0F;
        if (l == 0 || i + 2 + l > len || o + 4 + l > ADV_DP_BUF) {
            PR_ERR("dp_len:%d", l);
            return -1;
        }
        out[o] = in[i];
        out[o + 1] = type;
        out[o + 2] = 0;
        out[o + 3] = l;
        memcpy(out + o + 4, in + i + 2, l);
        o += 4u + l;
        i += 2u + l;
    }
    *out_len = o;
    return 0;
}

static uint32_t obj_dp_count(const uint8_t *list, uint32_t len)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i + 4 <= len; i += 4u + be16(list + i + 2))
        if (list[i + 1] != 0)
            n++;
    return n;
}

static void records_free(obj_dp_data *recs, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (recs[i].type == PROP_STR)
            pal_free(recs[i].value.dp_str);
    pal_free(recs);
}

// The walk shared by the device's and the roaming report: raw entries reported at once (roaming:
// only a first one, which ends the walk), object entries collected and reported together.
static int dp_walk(const char *id, const uint8_t *list, uint32_t len, uint32_t time, bool roam)
{
    if (!id || !list) {
        PR_ERR("%s null", !id ? "id" : "data");
        return -2;
    }
    if (lvl() >= (roam ? LOG_LEVEL_DEBUG : LOG_LEVEL_TRACE))
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "dp data:", 64, list, (int)len);
    if (!roam)
        kora_iot_fresh_dev_hb(id);
    uint32_t n = obj_dp_count(list, len);
    PR_DEBUG("obj_num:%d", (int)n);
    obj_dp_data *recs = nullptr;
    uint8_t *buf = (uint8_t *)pal_malloc(len ? len : 1);
    if (n)
        recs = (obj_dp_data *)pal_malloc(sizeof(*recs) * n);
    if (!buf || (n && !recs)) {
        PR_ERR("Malloc err.");
        pal_free(buf);
        pal_free(recs);
        return -3;
    }
    if (recs)
        memset(recs, 0, sizeof(*recs) * n);
    memcpy(buf, list, len);
    kora_gw_ble_dp_intercept_cb icpt;
    uint8_t icpt_dp, icpt_type;
    kora_gw_ble_rx_report_api api = api_get();
    {
        std::lock_guard<std::mutex> g(s_mu);
        icpt = s_icpt.cb;
        icpt_dp = s_icpt.dpid;
        icpt_type = s_icpt.type;
    }
    char tstr[11];
    snprintf(tstr, sizeof(tstr), "%u", (unsigned)time);
    int r = 0;
    uint32_t filled = 0;
    bool stopped = false, raw_done = false;
    for (uint32_t i = 0; len - i > 4;) {
        uint16_t l = be16(buf + i + 2);
        buf[i + 2] = (uint8_t)l; // the record decoder reads the length in host order
        buf[i + 3] = (uint8_t)(l >> 8);
        uint32_t next = i + 4u + l;
        if (next > len) {
            PR_ERR("invalid len:%d,idx:%d", l, (int)i);
            r = -2;
            stopped = true;
            break;
        }
        uint8_t dpid = buf[i], type = buf[i + 1];
        const uint8_t *value = buf + i + 4;
        if (!roam && icpt && icpt_dp == dpid && icpt_type == type && icpt(id, buf + i, type)) {
            i = next;
            continue;
        }
        if (type == 0) {
            int rr;
            if (roam) {
                if (lvl() >= LOG_LEVEL_DEBUG)
                    PR_HEX_DUMP(LOG_LEVEL_DEBUG, "Roam raw data:", 64, value, l);
                if (filled) {
                    i = next;
                    continue;
                }
                dp_rept_raw_time_opt o = {3, 1, time};
                rr = api.raw_sync_opt(id, dpid, value, l, &o, 0);
                if (rr != 0)
                    PR_ERR("ret:%d", rr);
                raw_done = true;
                break;
            }
            dp_rept_sync_opt o = {time ? 5u : 3u, 1, 0, 0};
            if (time)
                PR_TRACE("p_data->data:%p,p_data->len:%d,time:%s", value, l, tstr);
            else
                PR_TRACE("p_data->data:%p,p_data->len:%d", value, l);
            rr = api.raw_sync(id, dpid, value, l, &o, time ? tstr : nullptr);
            if (rr != 0)
                PR_ERR("ret:%d", rr);
        } else {
            if (filled >= n) {
                PR_ERR("invalid obj dp num:%d,obj_dp_cnt:%d", (int)filled, (int)n);
                r = -2;
                stopped = true;
                break;
            }
            int rr = kora_gw_bt_dp_decode(buf + i, len - i, &recs[filled]);
            if (rr != 0) {
                PR_ERR("ret:%d", rr);
                r = rr;
                stopped = true;
                break;
            }
            recs[filled++].time_stamp = time;
        }
        i = next;
    }
    if (!stopped && !raw_done && filled) {
        int rr;
        if (roam) {
            dp_rept_time_opt o = {0, 1, time};
            rr = api.obj_async_opt(id, recs, filled, &o);
        } else if (time) {
            rr = api.obj_sync(id, recs, filled, 5, 1);
        } else {
            rr = api.obj_async(id, recs, filled);
        }
        if (rr != 0)
            PR_ERR("ret:%d", rr);
    }
    records_free(recs, filled);
    pal_free(buf);
    return r;
}

int kora_gw_ble_dp_report(const char *id, const uint8_t *list, uint32_t len, uint32_t time)
{
    return dp_walk(id, list, len, time, false);
}

int kora_gw_ble_roam_dp_report(const char *id, const uint8_t *list, uint32_t len, uint32_t time)
{
    return dp_walk(id, list, len, time, true);
}

// ---- DP reports of frames ----

// A short-form list with its time reported; the status byte answered (1 when anything failed).
static int short_report(const char *id, uint16_t cmd, const uint8_t *list, uint32_t len, uint32_t time)
{
    uint8_t *buf = (uint8_t *)pal_malloc(len + 32);
    if (!buf) {
        PR_ERR("Malloc err.");
        return -3;
    }
    uint32_t out = 0;
    int r = kora_gw_ble_dp_from_v3(list, len, buf, &out);
    if (r == 0)
        r = kora_gw_ble_dp_report(id, buf, out, time);
    uint8_t status = r == 0 ? 0 : 1;
    if (r != 0)
        PR_ERR("cmd process fail: %d", r);
    answer(id, cmd, &status, 1);
    pal_free(buf);
    return r;
}

int kora_gw_ble_rx_dp(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!data)
        return -2;
    return short_report(id, cmd, data, len, 0);
}

int kora_gw_ble_rx_dp_with_time(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!data || len < 2) {
        PR_ERR("invalid param len: %d", (int)len);
        return -2;
    }
    uint32_t time = 0, at;
    if (data[0] == 0 && len >= 15 && digits_to_s(data + 1, &time) == 0) {
        at = 14;
    } else if (data[0] == 1 && len >= 6) {
        time = be32(data + 1);
        at = 5;
    } else {
        PR_ERR("type: %d len: %d error", data[0], (int)len);
        return -2;
    }
    short_report(id, cmd, data + at, len - at, time);
    return 0;
}

static void v4_answer(const char *id, uint16_t cmd, const uint8_t *data)
{
    if (data[5] & V4_NO_ANSWER)
        return;
    uint8_t a[V4_HEAD_LEN + 1];
    memcpy(a, data, V4_HEAD_LEN);
    a[V4_HEAD_LEN] = 0;
    answer(id, cmd, a, sizeof(a));
}

int kora_gw_ble_rx_dp_v4(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!data || len <= V4_HEAD_LEN) {
        PR_ERR("invalid param len: %d", (int)len);
        return -2;
    }
    if (data[6] != V4_NO_REPORT) {
        PR_DEBUG("report ble v4.0 dp.");
        kora_gw_ble_dp_report(id, data + V4_HEAD_LEN, len - V4_HEAD_LEN, 0);
    }
    v4_answer(id, cmd, data);
    return 0;
}

int kora_gw_ble_rx_dp_v4_with_time(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!data || len <= 12) {
        PR_ERR("invalid param len: %d", (int)len);
        return -2;
    }
    if (data[6] == V4_NO_REPORT) {
        PR_DEBUG("flag 3, no rpt");
    } else {
        uint32_t time = 0, at;
        if (data[7] == 0 && len > 20 && digits_to_s(data + 8, &time) == 0) {
            at = 21;
        } else if (data[7] == 1) {
            time = be32(data + 8);
            at = 12;
        } else {
            PR_ERR("type: %d len: %d error", data[7], (int)len);
            return -2;
        }
        PR_DEBUG("report ble v4.0 dp with time.");
        kora_gw_ble_dp_report(id, data + at, len - at, time);
    }
    v4_answer(id, cmd, data);
    return 0;
}

// ---- Time answers ----

// The zone word: the offset in hundredths of hours, one hour more in summer time. -1 when the
// clock or the zone was never set.
static int zone_word(int16_t *word, uint32_t *now)
{
    int r = 0;
    if (uni_time_zone_check_status() != 0) {
        PR_DEBUG("Time zone is not synchronized");
        r = -1;
    }
    if (uni_time_check_status() != 0) {
        PR_DEBUG("Time is not synchronized");
        r = -1;
    }
    *now = uni_time_get_posix();
    int s = 0;
    uni_get_time_zone_seconds(&s);
    if (uni_time_in_sum_zone(*now))
        s += 3600;
    *word = (int16_t)((s / 3600) * 100 + ((s / 60) - (s / 3600) * 60) * 100 / 60);
    return r;
}

static void put_be16(uint8_t *p, int16_t v)
{
    p[0] = (uint8_t)((uint16_t)v >> 8);
    p[1] = (uint8_t)v;
}

// Ten decimal digits, a leading "0" below 1000000000.
static void put_s10(uint8_t *p, uint32_t v)
{
    char t[12];
    snprintf(t, sizeof(t), "%010u", (unsigned)v);
    memcpy(p, t, 10);
}

int kora_gw_ble_rx_time_ms(const char *id, uint16_t cmd, const uint8_t *, uint32_t)
{
    uint8_t a[15] = {0};
    int16_t zw = 0;
    uint32_t now = 0;
    int r = zone_word(&zw, &now);
    if (r == 0) {
        put_s10(a, now);
        memcpy(a + 10, "000", 3);
        put_be16(a + 13, zw);
        PR_DEBUG("time: %u time_zone_s: %d time_zone: %d", (unsigned)now, zw, zw);
    }
    answer(id, cmd, a, sizeof(a));
    return r;
}

int kora_gw_ble_rx_time_tm(const char *id, uint16_t cmd, const uint8_t *, uint32_t)
{
    uint8_t a[9] = {0};
    int16_t zw = 0;
    uint32_t now = 0;
    int r = zone_word(&zw, &now);
    POSIX_TM_S tm;
    memset(&tm, 0, sizeof(tm));
    if (r == 0 && uni_gmtime(now, &tm)) {
        a[0] = (uint8_t)(tm.tm_year + 1900 - 2000);
        a[1] = (uint8_t)(tm.tm_mon + 1);
        a[2] = (uint8_t)tm.tm_mday;
        a[3] = (uint8_t)tm.tm_hour;
        a[4] = (uint8_t)tm.tm_min;
        a[5] = (uint8_t)tm.tm_sec;
        a[6] = (uint8_t)tm.tm_wday;
        put_be16(a + 7, zw);
        PR_DEBUG("time: %d-%02d-%02d %02d:%02d:%02d wday: %d time_zone_s: %d time_zone: %d", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday, zw, zw);
    }
    answer(id, cmd, a, sizeof(a));
    return r;
}

int kora_gw_ble_rx_time_sum_zone(const char *id, uint16_t cmd, const uint8_t *, uint32_t)
{
    int16_t zw = 0;
    uint32_t now = 0;
    if (zone_word(&zw, &now) != 0) {
        answer(id, cmd, nullptr, 0);
        return -1;
    }
    SUM_ZONE_TBL_S tbl;
    memset(&tbl, 0, sizeof(tbl));
    uni_get_sum_zone_tbl(&tbl);
    uint32_t n = tbl.cnt < SUM_ZONE_MAX ? tbl.cnt : SUM_ZONE_MAX;
    uint32_t len = 13 + 20 * n;
    uint8_t *a = (uint8_t *)pal_malloc(len);
    if (!a)
        return -3;
    put_s10(a, now);
    put_be16(a + 10, zw);
    a[12] = (uint8_t)n;
    PR_DEBUG("time_stamp: %u time_zone: %d sum_zone_cnt: %d", (unsigned)now, zw, (int)n);
    for (uint32_t i = 0; i < n; i++) {
        put_s10(a + 13 + 20 * i, tbl.zone[i].pos_start);
        put_s10(a + 23 + 20 * i, tbl.zone[i].pos_end);
        PR_DEBUG("sum_zone[%d]: %u -> %u", (int)i, (unsigned)tbl.zone[i].pos_start, (unsigned)tbl.zone[i].pos_end);
    }
    answer(id, cmd, a, len);
    pal_free(a);
    return 0;
}

// ---- Weather ----

int kora_gw_ble_rx_weather_req(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    (void)cmd;
    PR_DEBUG("ble id %s request weather server", id);
    uint8_t st = len <= 0xFFFF && kora_dev_weather_request(id, data, (uint16_t)len, 0x8016) == 0 ? 0 : 1;
    answer(id, 0x8015, &st, 1);
    return 0;
}

int kora_gw_ble_rx_weather_req_v2(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    (void)cmd;
    PR_DEBUG("ble id %s request weather server", id);
    if (len <= 0xFFFF)
        kora_dev_weather_request(id, data, (uint16_t)len, 0x8018);
    answer(id, 0x8015, nullptr, 0);
    return 0;
}

// ---- Dispatch ----

typedef int (*rx_handler)(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len);
static const struct {
    uint16_t cmd;
    rx_handler fn;
} k_handlers[] = {
    {0x8001, kora_gw_ble_rx_dp},
    {0x8003, kora_gw_ble_rx_dp_with_time},
    {0x8006, kora_gw_ble_rx_dp_v4},
    {0x8007, kora_gw_ble_rx_dp_v4_with_time},
    {0x8011, kora_gw_ble_rx_time_ms},
    {0x8012, kora_gw_ble_rx_time_tm},
    {0x8014, kora_gw_ble_rx_time_sum_zone},
    {0x8015, kora_gw_ble_rx_weather_req},
    {0x8017, kora_gw_ble_rx_weather_req_v2},
};

static rx_handler handler_of(uint16_t cmd)
{
    for (auto &h : k_handlers)
        if (h.cmd == cmd)
            return h.fn;
    return nullptr;
}

void kora_gw_ble_cmd_recv(const uint8_t mac[6], uint32_t sn, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!mac || !data) {
        PR_ERR("invalid param");
        return;
    }
    ble_dev_node d;
    int r = kora_ble_dev_node_get_by_mac(mac, &d);
    if (r != 0) {
        PR_ERR(MAC_FMT "not find dev, ret: %d", MAC_ARGS(mac), r);
        return;
    }
    kora_ble_dev_scan_online(&d);
    char id[sizeof(d.id)];
    memcpy(id, d.id, sizeof(id));
    id[sizeof(id) - 1] = 0;
    memset(&d, 0, sizeof(d));
    bt_app_cbs app = kora_gw_bt_app_cbs_get();
    if (app.raw_monitor)
        app.raw_monitor(1, id, cmd, data, len);
    rx_handler fn = handler_of(cmd);
    if (fn)
        fn(id, cmd, data, len);
    else if (cmd == 0x8030)
        kora_gw_ble_proxy_data_proc(id, sn, data, len);
    else if (cmd != 0x8032) {
        PR_INFO("not process cmd: 0x%x", cmd);
        return;
    }
    kora_ble_dev_heartbeat(id);
}

void kora_gw_ble_cmd_recv_by_id(const char *id, uint16_t cmd, const uint8_t *data, uint32_t len)
{
    if (!id || !data) {
        PR_ERR("invalid param");
        return;
    }
    rx_handler fn = handler_of(cmd);
    if (!fn) {
        PR_INFO("not process cmd: 0x%x", cmd);
        return;
    }
    int r = fn(id, cmd, data, len);
    if (cmd == 0x8015 || cmd == 0x8017)
        r = 0;
    PR_INFO("dp reprot with id cmd: 0x%x, ret %d", cmd, r);
}

void kora_gw_ble_mid_event_report(const gw_mid_ble_report *msg, uint32_t size)
{
    if (!msg || size < sizeof(*msg) || msg->len > size - sizeof(*msg))
        return;
    kora_gw_ble_cmd_recv(msg->mac, msg->sn, msg->cmd, msg->data, msg->len);
}

void kora_gw_ble_cmd_recv_cb(const uint8_t mac[6], uint16_t cmd, uint32_t seq, uint32_t ack, const uint8_t *data,
                             uint32_t len)
{
    if (mac && lvl() >= LOG_LEVEL_DEBUG)
        PR_DEBUG(MAC_FMT "cmd: 0x%x len: %d", MAC_ARGS(mac), cmd, (int)len);
    if (!mac || !data || (int32_t)len <= 0)
        return;
    // The application's tap of every frame of a listed device.
    kora_gw_ble_app_cbs tap = kora_gw_ble_app_cbs_get();
    if (tap.cmd_recv) {
        char id[26];
        if (kora_ble_dev_id_get_by_mac(mac, id) == 0)
            tap.cmd_recv(id, cmd, seq, data, len);
    }
    if (cmd >= 0x0C && cmd <= 0x10) {
        bt_base_cbs b = kora_gw_bt_base_cbs_get();
        if (b.frame_notice) {
            char text[13];
            kora_gw_bt_hex_to_str_upper(text, mac, 6);
            b.frame_notice(text, (uint8_t)cmd, data, (uint16_t)len);
        }
        return;
    }
    if (cmd == 0x0002 || cmd == 0x0027) { // the device acknowledges a DP command
        char id[26];
        if (kora_ble_dev_id_get_by_mac(mac, id) == 0)
            kora_ble_tx_sn_response(id, cmd, ack);
        return;
    }
    if (cmd == 0x0003) // the answer to a DP query: its DPs come as reports
        return;
    uint32_t size = (uint32_t)sizeof(gw_mid_ble_report) + len;
    gw_mid_ble_report *m = (gw_mid_ble_report *)pal_malloc(size);
    if (!m) {
        PR_ERR("Malloc faild!");
        return;
    }
    m->sn = seq;
    memcpy(m->mac, mac, 6);
    m->cmd = cmd;
    m->len = len;
    memcpy(m->data, data, len);
    if (gw_mid_event_post(GW_MID_EVT_BLE, m, size) != 0)
        pal_free(m);
}

// ---- Advertised data points ----

static void adv_report(const char *id, const uint8_t *data, uint32_t len, uint32_t time, bool roam)
{
    uint8_t *buf = (uint8_t *)pal_malloc(ADV_DP_BUF);
    if (!buf) {
        PR_ERR("Malloc err.");
        return;
    }
    uint32_t out = 0;
    if (adv_dp_format_convert(data, len, buf, &out) != 0)
        PR_ERR("adv_dp_format_convert err.");
    else if (roam)
        kora_gw_ble_roam_dp_report(id, buf, out, time);
    else
        kora_gw_ble_dp_report(id, buf, out, time);
    pal_free(buf);
}

void kora_gw_ble_adv_dp_report(const ble_gw_dev_entry *entry, const uint8_t *dp, uint8_t len, uint8_t ext)
{
    if (!entry || !dp)
        return;
    char id[sizeof(entry->dev_id) + 1] = {0};
    memcpy(id, entry->dev_id, sizeof(entry->dev_id));
    // The application's tap of the central's advertised data points.
    kora_gw_ble_app_cbs tap = kora_gw_ble_app_cbs_get();
    if (tap.adv_dp)
        tap.adv_dp(id, dp, len, ext);
    if (len > ADV_DP_MAX) {
        PR_ERR("adv data dp len :%d ,too large.", len);
        return;
    }
    uint32_t time = 0, n = len;
    if (ext) {
        if (len <= 4)
            return;
        time = be32(dp + len - 4);
        n = len - 4u;
    }
    adv_report(id, dp, n, time, false);
}

void kora_gw_ble_roam_adv_dp_report(const char *id, const uint8_t *data, uint32_t len, uint32_t time)
{
    if (!id || !data)
        return;
    if (len > ADV_DP_MAX) {
        PR_ERR("adv data dp len :%d ,too large.", (int)len);
        return;
    }
    if (lvl() >= LOG_LEVEL_DEBUG)
        PR_HEX_DUMP(LOG_LEVEL_DEBUG, "adv decrypt data:", 64, data, (int)len);
    adv_report(id, data, len, time, true);
}

// ---- Interceptor and roaming filter ----

void kora_gw_ble_dp_intercept_reg(uint8_t dpid, uint8_t type, kora_gw_ble_dp_intercept_cb cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_icpt.cb || !cb)
        return;
    s_icpt.cb = cb;
    s_icpt.dpid = dpid;
    s_icpt.type = type;
}

void kora_gw_ble_roam_debug_set(uint8_t enable, const char *mac_text)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_roam_dbg.enable = enable;
    kora_gw_ble_filter_mac_set(s_roam_dbg.mac, enable ? mac_text : nullptr);
}

int kora_gw_ble_roam_debug_get(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_roam_dbg.enable ? 1 : 0;
}

int kora_gw_ble_roam_debug_match(const uint8_t mac[6])
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!mac || !s_roam_dbg.enable)
        return 0;
    return s_roam_dbg.mac[0] == 0xFF || memcmp(s_roam_dbg.mac, mac, 6) == 0 ? 1 : 0;
}

void kora_gw_ble_rx_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    memset(&s_icpt, 0, sizeof(s_icpt));
    memset(&s_roam_dbg, 0, sizeof(s_roam_dbg));
}

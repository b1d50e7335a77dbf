// Zigbee weather protocol: a device's request (0xEF00 command 0x60) into the weather codes for the
// cloud, and the cloud's answer into reply frames (command 0x61): weather blocks of the current
// value and the forecast days, or the area and city texts.
#include "kora_gw_subdev_weather_service.h"

#include "kora_z3_msg.h"
#include "kora_z3_uplink.h"
#include "pal_log.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Byte 0 of a request must equal this, or the extract refuses it. Byte 1 is the API id. Replies
// copy both bytes from the request.
constexpr uint8_t kVersion = 0x11;
// kCity is the letter 'c', so this marker is itself the first character of "c.area" or "c.city".
constexpr uint8_t kDays = 0x12, kCurrDate = 0x13, kCity = 0x63;
// Upper limit in bytes of one reply payload; a longer weather answer is split over several frames.
constexpr uint32_t kFrameMax = 66;
// Keeps the text frame inside kFrameMax: 2 header bytes plus two parts of 6 + 24 bytes make 62.
constexpr size_t kTextMax = 24;

// The index in kItems is the code on the wire, name is the key in the cloud's answer, and size is
// the byte count of one value, current or forecast.
struct item {
    const char *name;
    uint8_t size;
};
// Codes 1-17.
const item kItems[18] = {
    {nullptr, 0},      {"w.temp", 2}, {"w.humidity", 2}, {"w.conditionNum", 1}, {"w.realFeel", 2},
    {"w.uvi", 1},      {"w.windSpeed", 2}, {"w.windDir", 1}, {"w.windLevel", 1}, {"w.aqi", 2},
    {"w.pm10", 2},     {"w.pm25", 2}, {"w.o3", 2}, {"w.no2", 2}, {"w.co", 2}, {"w.so2", 2},
    {"w.thigh", 2},    {"w.tlow", 2},
};
// The position of a text is the value sent, so the order is part of the protocol: "SSW" goes out
// as 9.
const char *const kCompass[16] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                  "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};

// What a request asks for.
struct request {
    // Indexed by code; element 0 stays false because codes start at 1.
    bool code[18];
    uint8_t days;     // 0 when none or out of 1-7
    uint8_t currdate; // 0 or 1
    bool area, city;
};

// Walks the items from byte 2: 0, or -1 for a bad item byte. An item that does not fit ends the walk.
int parse(const uint8_t *data, uint16_t len, request *r, cJSON *codes)
{
    // A flag not met in the walk must read as not asked, also when the walk ends early.
    memset(r, 0, sizeof *r);
    for (uint32_t p = 2; p < len;) {
        uint8_t c = data[p];
        if (c >= 1 && c <= 17) {
            r->code[c] = true;
            PR_DEBUG("req weather data add %s", kItems[c].name);
            if (codes)
                cJSON_AddItemToArray(codes, cJSON_CreateString(kItems[c].name));
            p += 1;
        } else if (c == kDays || c == kCurrDate) {
            // The value byte is missing: the items read so far stay valid and the parse still
            // succeeds.
            if (p + 2 > len)
                break;
            uint8_t v = data[p + 1];
            if (c == kDays) {
                // A value out of range is logged and skipped without failing the request; days
                // keeps what it had.
                if (v >= 1 && v <= 7) {
                    r->days = v;
                    char t[16];
                    snprintf(t, sizeof t, "w.date.%d", v);
                    if (codes)
                        cJSON_AddItemToArray(codes, cJSON_CreateString(t));
                } else {
                    PR_ERR("req the weather forecast err, data out of the limit: %d.", v);
                }
            } else if (v) {
                r->currdate = 1;
                if (codes)
                    cJSON_AddItemToArray(codes, cJSON_CreateString("w.currdate"));
            }
            // Marker and value are both consumed even when the value was refused, so the value
            // byte is never read as an item.
            p += 2;
        } else if (c == kCity) {
            if (p + 6 > len)
                break;
            char t[7];
            // The copy starts at the marker, since the marker belongs to the text.
            memcpy(t, data + p, 6);
            t[6] = '\0';
            if (!strcmp(t, "c.area") || !strcmp(t, "c.city")) {
                (t[2] == 'a' ? r->area : r->city) = true;
                if (codes)
                    cJSON_AddItemToArray(codes, cJSON_CreateString(t));
            } else {
                // Unprintable bytes from the device are replaced before the text reaches the log.
                for (int i = 0; i < 6; i++)
                    if ((unsigned char)t[i] < 0x20 || (unsigned char)t[i] > 0x7E)
                        t[i] = '.';
                PR_ERR("req the city data err, type invalid.(req_data: %s)", t);
            }
            p += 6;
        } else {
            PR_ERR("Data Invalid: the %d byte content is err.", (int)p);
            return -1;
        }
    }
    return 0;
}

// The integer of a JSON number through a 64-bit integer: false when it is none or out of range.
bool int_of(const cJSON *v, int64_t *out)
{
    // 9223372036854775808.0 is 2^63, one above the largest int64_t, hence >= at the top.
    // Converting a double beyond the range is undefined in C++, so the test comes before the cast.
    // The cast drops the fraction: 21.9 gives 21.
    if (!cJSON_IsNumber(v) || !isfinite(v->valuedouble) || v->valuedouble >= 9223372036854775808.0 ||
        v->valuedouble < -9223372036854775808.0)
        return false;
    *out = (int64_t)v->valuedouble;
    return true;
}

// Writes big-endian and keeps the low bits, so a negative value goes out in two's complement: -5
// in two bytes is FF FB. Any size other than 1 writes two bytes.
void put(uint8_t *p, uint8_t size, int64_t v)
{
    if (size == 1) {
        p[0] = (uint8_t)v;
    } else {
        p[0] = (uint8_t)((uint64_t)v >> 8);
        p[1] = (uint8_t)v;
    }
}

int send_frame(z3_zcl_msg *msg, uint8_t *payload, uint32_t len)
{
    msg->data = payload;
    msg->data_len = (uint16_t)len;
    int r = kora_z3_zcl_send(msg);
    if (r != 0)
        PR_ERR("Z3 send weather_result_notify error: %d", r);
    return r;
}

// Turns 16 hex digits into the address with its bytes reversed: the first pair of digits lands in
// eui[7], the last in eui[0].
int eui_of(const char *dev_id, uint8_t eui[8])
{
    if (strlen(dev_id) != 16)
        return -1;
    for (int i = 0; i < 8; i++) {
        char b[3] = {dev_id[2 * i], dev_id[2 * i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(b, &end, 16);
        // strtoul stops at the first character that is no hex digit, so a remainder means a bad
        // pair.
        if (!end || *end)
            return -1;
        eui[7 - i] = (uint8_t)v;
    }
    return 0;
}

// Appends "c.area"/"c.city" and its text when asked and fitting.
void city_part(const cJSON *data, const char *name, uint8_t *payload, uint32_t *pos)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(data, name);
    if (!cJSON_IsString(v) || !v->valuestring) {
        PR_ERR(" %s data is NULL", name);
        return;
    }
    size_t l = strlen(v->valuestring);
    if (l == 0 || l > kTextMax) {
        PR_ERR(" %s data error, len too long (len: %d)", name, (int)l);
        return;
    }
    memcpy(payload + *pos, name, 6);
    memcpy(payload + *pos + 6, v->valuestring, l);
    *pos += (uint32_t)(6 + l);
}

int weather_request(const char *dev_id, const uint8_t *data, uint32_t len, int kind)
{
    // The service takes a 16-bit length; a larger one would be cut by the cast below.
    if (len > 0xFFFF)
        return -2;
    // The tag is always 0, so a cached answer is matched by device and request bytes alone.
    return kora_dev_weather_request_with_cache(dev_id, (uint8_t)kind, data, (uint16_t)len, 0);
}

} // namespace

// Writes one value at pos. On each early return the bytes there stay untouched, so the caller's
// 0xFF filling tells the device that there is no value.
void __zigbee_weather_value_fill(uint8_t code, const cJSON *value, uint32_t pos, uint8_t *payload)
{
    if (code < 1 || code > 17 || !payload || pos + kItems[code].size > kFrameMax)
        return;
    const char *name = kItems[code].name;
    const uint8_t size = kItems[code].size;
    if (!value) {
        PR_DEBUG(" %s json data is NULL", name);
        return;
    }
    if (code == 6) { // "w.windSpeed": the text's decimal fraction, tenfold
        if (!cJSON_IsString(value) || !value->valuestring) {
            PR_DEBUG(" %s json data is NULL", name);
            return;
        }
        char *end = nullptr;
        double f = strtod(value->valuestring, &end);
        double t = f * 10;
        // The range is tested on t, since the multiplication can itself overflow to infinity.
        // "2.5" gives 25, sent as 00 19; text after the number is ignored.
        if (end == value->valuestring || !isfinite(t) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
            PR_DEBUG(" %s json data is NULL", name);
            return;
        }
        uint16_t v = (uint16_t)(int64_t)t;
        PR_DEBUG("Get %s weather data: %s -> %f -> %d (0x%04x) ", name, value->valuestring, f, v, v);
        put(payload + pos, 2, v);
        return;
    }
    if (code == 7) { // "w.windDir": the index of the text in the compass
        if (!cJSON_IsString(value) || !value->valuestring) {
            PR_DEBUG("Get %s weather data err, value is null", name);
            return;
        }
        PR_DEBUG("Get %s weather data: %s", name, value->valuestring);
        for (int i = 0; i < 16; i++)
            if (!strcmp(value->valuestring, kCompass[i])) {
                PR_DEBUG("Get %s winddir id: %d", name, i);
                payload[pos] = (uint8_t)i;
            }
        return;
    }
    if (code == 3) { // "w.conditionNum": the text as a decimal integer
        if (!cJSON_IsString(value) || !value->valuestring) {
            PR_DEBUG(" %s json data is NULL", name);
            return;
        }
        char *end = nullptr;
        long long n = strtoll(value->valuestring, &end, 10);
        // No digits were read; strtoll returns 0 then, which would pass for a real condition
        // number.
        if (end == value->valuestring) {
            PR_DEBUG(" %s json data is NULL", name);
            return;
        }
        PR_DEBUG("Get %s weather data: %s (code: %d)", name, value->valuestring, (int)n);
        payload[pos] = (uint8_t)n;
        return;
    }
    // The remaining codes must be JSON numbers; a number given as text counts as no value.
    int64_t n;
    if (!int_of(value, &n)) {
        PR_DEBUG(" %s json data is NULL", name);
        return;
    }
    PR_DEBUG("Get %s weather data: %d", name, (int)n);
    if (size != 1 && size != 2) {
        PR_ERR(" %s data length err(len: %d)", name, size);
        return;
    }
    if (size == 2)
        PR_DEBUG("send_buf: 0x%04x", (unsigned)(uint16_t)n);
    put(payload + pos, size, n);
}

// Runs inside the queue's post of a node. A non-zero return ends that post before the cloud is
// called.
int kora_zigbee_weather_req_extract(const uint8_t *data, uint16_t len, uint16_t, cJSON *codes, uint8_t *api_id)
{
    if (!codes) {
        PR_ERR("_array_object is invalid.");
        return -2;
    }
    if (!data) {
        PR_ERR("p_data is invalid.");
        return -2;
    }
    PR_DEBUG("zigbee weather protocol version: 0x%02x ", len ? data[0] : 0);
    // The length is checked first because byte 1 is read below.
    if (len < 2 || data[0] != kVersion)
        return -1;
    if (api_id)
        *api_id = data[1];
    PR_DEBUG("weather api id: %d", data[1]);
    PR_DEBUG("Rev weather data requst, z3 weather item extract start. (data len: %d)", len);
    request r;
    return parse(data, len, &r, codes);
}

// Builds the reply from the request bytes kept in the node, for a fresh answer and a cached one
// alike. Failed sends are only logged: the result is still 0, and later frames are still tried.
int kora_zigbee_weather_result_notify(const char *dev_id, uint16_t, const uint8_t *data, uint16_t len,
                                      const cJSON *result)
{
    if (!dev_id) {
        PR_ERR("dev_id is invalid.");
        return -2;
    }
    if (!result) {
        PR_ERR("result is invalid.");
        return -2;
    }
    const cJSON *wd = cJSON_GetObjectItemCaseSensitive(result, "data");
    if (!cJSON_IsObject(wd)) {
        PR_ERR("data is invalid.");
        return -2;
    }
    char *text = cJSON_PrintUnformatted(result);
    if (!text) {
        PR_ERR("result format err.");
        return -2;
    }
    PR_DEBUG("WEATHER CODE: %s", text);
    cJSON_free(text);
    if (!data || len < 2)
        return -1;
    request r;
    // Parsing the same bytes again, now without a codes array, recovers what the device asked for,
    // so the reply's layout follows the request.
    if (parse(data, len, &r, nullptr) != 0)
        return -1;
    z3_zcl_msg msg;
    memset(&msg, 0, sizeof msg);
    if (eui_of(dev_id, msg.eui64) != 0) {
        PR_ERR("dev_id is invalid.");
        return -2;
    }
    msg.profile_id = 0x0104;
    msg.cluster_id = 0xEF00;
    msg.cmd_type = 2;
    msg.cmd_id = 0x61;
    msg.src_endpoint = 1;
    msg.dst_endpoint = 1;
    uint8_t payload[kFrameMax];
    bool any = false;
    for (int c = 1; c <= 17; c++)
        any = any || r.code[c];
    // Texts are sent only when no weather code was asked; with a code present, the area and city
    // flags are ignored.
    if (!any) {
        payload[0] = data[0];
        payload[1] = data[1];
        uint32_t pos = 2;
        if (r.area)
            city_part(wd, "c.area", payload, &pos);
        if (r.city)
            city_part(wd, "c.city", payload, &pos);
        PR_DEBUG("Send city data clusterId:0x%x command:0x%02x, msglen:%d", msg.cluster_id, msg.cmd_id, (int)pos);
        send_frame(&msg, payload, pos);
        return 0;
    }
    // c lives outside the frame loop, so the next frame resumes at the code that did not fit.
    int c = 1;
    while (c <= 17) {
        // Refilled for each frame, so values of the previous frame cannot show through where one
        // is missing.
        memset(payload, 0xFF, sizeof payload);
        // Repeated in each frame: the number of days tells how many values follow each code.
        const uint8_t head[6] = {data[0], data[1], kDays, r.days, kCurrDate, r.currdate};
        memcpy(payload, head, sizeof head);
        uint32_t pos = sizeof head;
        for (; c <= 17; c++) {
            if (!r.code[c])
                continue;
            // Reserves the code byte plus two bytes for the current value and each day, even for
            // one-byte codes. With 7 days a block needs 17 bytes: two-byte blocks start at 6, 23
            // and 40, and at 57 the sum is 74, so the fourth opens a new frame. The first block
            // always fits (6 + 17), so each frame makes progress.
            if (pos + 3 + 2u * r.days > kFrameMax) {
                PR_DEBUG("This package is full.");
                break;
            }
            const item &it = kItems[c];
            payload[pos++] = (uint8_t)c;
            PR_DEBUG("start get %s realtime weather data", it.name);
            __zigbee_weather_value_fill((uint8_t)c, cJSON_GetObjectItemCaseSensitive(wd, it.name), pos, payload);
            // Advances even when no value was written, which keeps the later values at their fixed
            // places.
            pos += it.size;
            for (int d = 0; d < r.days; d++) {
                char name[24];
                // Forecast keys count from 0: 3 days of "w.temp" read "w.temp.0" to "w.temp.2".
                snprintf(name, sizeof name, "%s.%d", it.name, d);
                PR_DEBUG("Want to get %s forecast weather data...[%d]", it.name, d);
                __zigbee_weather_value_fill((uint8_t)c, cJSON_GetObjectItemCaseSensitive(wd, name), pos, payload);
                pos += it.size;
            }
        }
        if (pos > sizeof head) {
            PR_DEBUG("Send weather data clusterId:0x%x command:0x%02x, msglen:%d", msg.cluster_id, msg.cmd_id,
                     (int)pos);
            send_frame(&msg, payload, pos);
        } else {
            PR_DEBUG("Send weather data is null, msglen:%d", (int)pos);
        }
    }
    return 0;
}

// The order matters: the service refuses requests before its init and before both callbacks are
// registered, so the uplink hook is set last.
int kora_zigbee_weather_start(void)
{
    int r = kora_gw_subdev_weather_service_init(80);
    if (r != 0)
        return r;
    kora_gw_subdev_weather_cbs_register(KORA_ZIGBEE_WEATHER_INDEX, kora_zigbee_weather_req_extract,
                                        kora_zigbee_weather_result_notify);
    // The present ops are read and written back with one member changed, so the other handlers
    // stay installed.
    z3_uplink_ops o = kora_z3_uplink_get_ops();
    o.weather_request = weather_request;
    kora_z3_uplink_set_ops(&o);
    return 0;
}

// Weather values for BLE devices: a device names weather codes (0x8015, 0x8017), the gateway asks
// the cloud ("kora.device.public.weathers.get") and answers over BLE (0x8016, 0x8018); the last
// answer per device is kept 10 minutes so that the same request is answered at once.
#include <math.h>
#include <mutex>
#include <stdio.h>
#include <string.h>

#include <cjson/cJSON.h>

#include "com_mmod.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_priv.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"

#define WEATHER_ANS_2 0x8018
#define WEATHER_KEEP_S 600
#define WEATHER_CHECK_MS 60000
#define WEATHER_BODY_MAX 1024
#define WEATHER_ANS_MAX 1024
#define WEATHER_ANS_STOP 949 // no entry is added once the answer is longer than this
#define WEATHER_TRIES 3
#define WEATHER_ID_LEN 26    // the whole device id (a cut id names no device)

typedef struct weather_node {
    char id[WEATHER_ID_LEN];
    uint16_t cmd;
    uint8_t *payload;
    uint16_t len;
    uint8_t in_flight;
    uint32_t ans_time; // s of the last cloud answer, 0 none
    cJSON *cache;
    struct weather_node *next;
} weather_node;

typedef struct {
    char id[WEATHER_ID_LEN];
    char body[WEATHER_BODY_MAX + 1];
} weather_job;

static std::mutex s_mu;
static weather_node *s_head;
static int s_inited;
static CMMOD_TM_MSG_S *s_tm;

static uint32_t now_s(void) { return (uint32_t)(uni_time_get_uptime_ms() / 1000); }

static weather_node *find(const char *id) // caller holds s_mu
{
    for (weather_node *n = s_head; n; n = n->next)
        if (strncmp(n->id, id, WEATHER_ID_LEN - 1) == 0)
            return n;
    return nullptr;
}

static void node_del(weather_node *node) // caller holds s_mu
{
    PR_DEBUG("weather node id:%s delete", node->id);
    for (weather_node **p = &s_head; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            break;
        }
    cJSON_Delete(node->cache);
    pal_free(node->payload);
    pal_free(node);
}

int kora_gw_weather_cache_delete(const char *id)
{
    if (!id)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    weather_node *n = find(id);
    if (n)
        node_del(n);
    return 0;
}

char *kora_gw_weather_body_build(const uint8_t *codes, uint16_t len)
{
    cJSON *root = cJSON_CreateObject();
    cJSON *arr = root ? cJSON_AddArrayToObject(root, "codes") : nullptr;
    if (!arr) {
        cJSON_Delete(root);
        return nullptr;
    }
    // Each code is kept only when the whole body with the closing t.local still fits; a length
    // byte of 0, or one that reaches past the payload, ends the list.
    size_t base = strlen("{\"codes\":[\"t.local\"]}");
    size_t used = base;
    uint32_t at = 0;
    while (at < len) {
        uint8_t l = codes[at];
        if (l == 0 || (uint32_t)l > (uint32_t)len - at - 1)
            break;
        char code[256];
        memcpy(code, codes + at + 1, l);
        code[l] = 0;
        at += 1u + l;
        cJSON *s = cJSON_CreateString(code);
        char *q = s ? cJSON_PrintUnformatted(s) : nullptr; // the code as the body will hold it
        size_t add = q ? strlen(q) + 1 : 0;                // its comma
        cJSON_free(q);
        if (!s || used + add > WEATHER_BODY_MAX) {
            cJSON_Delete(s);
            continue;
        }
        cJSON_AddItemToArray(arr, s);
        used += add;
    }
    cJSON_AddItemToArray(arr, cJSON_CreateString("t.local"));
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    return text;
}

// One entry into out at n: its new length, or n when it would pass the buffer (left out).
static uint32_t entry_add(uint8_t *out, uint32_t n, const cJSON *m, int *has_value)
{
    size_t kl = m->string ? strlen(m->string) : 0;
    *has_value = 0;
    uint8_t val[256];
    uint32_t vl = 0;
    int flag = 0;
    if (cJSON_IsFalse(m) || cJSON_IsTrue(m)) {
        val[0] = 1, val[1] = cJSON_IsTrue(m) ? 1 : 0, vl = 2;
    } else if (cJSON_IsNumber(m)) {
        double d = m->valuedouble;
        int32_t v = isnan(d) ? 0 : d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : (int32_t)d;
        val[0] = 4, val[1] = (uint8_t)((uint32_t)v >> 24), val[2] = (uint8_t)((uint32_t)v >> 16),
        val[3] = (uint8_t)((uint32_t)v >> 8), val[4] = (uint8_t)v, vl = 5;
    } else if (cJSON_IsString(m) && m->valuestring) {
        size_t sl = strlen(m->valuestring);
        if (sl > 255)
            return n;
        flag = 1;
        val[0] = (uint8_t)sl;
        memcpy(val + 1, m->valuestring, sl);
        vl = (uint32_t)sl + 1;
    }
    if (kl == 0 || kl > 255 || n + 1 + kl + 1 + vl > WEATHER_ANS_MAX)
        return n;
    out[n++] = (uint8_t)kl;
    memcpy(out + n, m->string, kl);
    n += (uint32_t)kl;
    out[n++] = (uint8_t)flag;
    memcpy(out + n, val, vl);
    *has_value = vl != 0;
    return n + vl;
}

int kora_gw_weather_answer_build(const cJSON *result, uint16_t answer_cmd, const uint8_t *req, uint16_t req_len,
                                 uint8_t *out)
{
    if (!out)
        return -2;
    const cJSON *data = cJSON_GetObjectItemCaseSensitive(result, "data");
    if (!cJSON_IsObject(data) || !data->child)
        return -1;
    uint32_t n;
    if (answer_cmd == WEATHER_ANS_2) {
        out[0] = req && req_len > 0 ? req[0] : 0;
        out[1] = req && req_len > 1 ? req[1] : 0;
        n = 2;
    } else {
        out[0] = 0; // carries nothing: the entries begin at the second byte
        n = 1;
    }
    for (const cJSON *m = data->child; m; m = m->next) {
        int has_value = 0;
        n = entry_add(out, n, m, &has_value);
        if (has_value && n > WEATHER_ANS_STOP)
            break;
    }
    return (int)n;
}

// The answer to the device from a cloud result (sent outside the lock).
static int answer_send(const char *id, uint16_t cmd, const uint8_t *req, uint16_t req_len, const cJSON *result)
{
    char *t = cJSON_PrintUnformatted(result);
    PR_DEBUG("WEATHER CODE: %s", t ? t : "");
    cJSON_free(t);
    uint8_t *buf = (uint8_t *)pal_malloc(WEATHER_ANS_MAX);
    if (!buf)
        return -3;
    int n = kora_gw_weather_answer_build(result, cmd, req, req_len, buf);
    if (n > 0)
        kora_ble_cmd_send(id, cmd, buf, (uint32_t)n, nullptr, nullptr);
    pal_free(buf);
    return n > 0 ? 0 : -1;
}

// The queue is done with a job: an entry still marked in flight (the queue dropped the job without
// a last answer) is released, so that the device's next request is not refused for ever.
static void job_free(void *arg)
{
    weather_job *j = (weather_job *)arg;
    if (j) {
        std::lock_guard<std::mutex> g(s_mu);
        weather_node *n = find(j->id);
        if (n)
            n->in_flight = 0;
    }
    pal_free(arg);
}

int kora_gw_weather_cloud_send_cb(void *arg, uint32_t try_cnt)
{
    weather_job *j = (weather_job *)arg;
    if (!j)
        return -2;
    cJSON *res = nullptr;
    int r = gw_cloud_gw_post("kora.device.public.weathers.get", "1.0", j->body, &res);
    if (r != 0 || !res) {
        cJSON_Delete(res);
        if (try_cnt + 1 >= WEATHER_TRIES) {
            kora_gw_weather_cache_delete(j->id);
            PR_DEBUG("weather http failed, and delete cache");
        }
        return -1;
    }
    PR_DEBUG("__gw_weather_service_data_retry_rept post");
    uint16_t cmd = 0, len = 0;
    uint8_t *req = nullptr;
    {
        std::lock_guard<std::mutex> g(s_mu);
        weather_node *n = find(j->id);
        if (!n) {
            cJSON_Delete(res);
            return -1;
        }
        n->ans_time = now_s();
        cJSON_Delete(n->cache);
        n->cache = cJSON_Duplicate(res, 1);
        n->in_flight = 0;
        cmd = n->cmd;
        len = n->len;
        req = (uint8_t *)pal_malloc(len ? len : 1);
        if (req && len)
            memcpy(req, n->payload, len);
    }
    r = req ? answer_send(j->id, cmd, req, len, res) : -3;
    pal_free(req);
    cJSON_Delete(res);
    return r;
}

// Queues the cloud request of a new entry (caller holds s_mu): 0 also when it could not be queued.
static int cloud_req(weather_node *n)
{
    weather_job *j = (weather_job *)pal_malloc(sizeof(*j));
    if (!j) {
        PR_ERR("MALLOC FAILED");
        return -3;
    }
    memset(j, 0, sizeof(*j));
    PR_DEBUG("__gw_weather_service_cloud_req start");
    uint16_t skip = n->cmd == WEATHER_ANS_2 ? 2 : 0;
    char *body = kora_gw_weather_body_build(n->payload + skip, (uint16_t)(n->len - skip));
    if (!body) {
        pal_free(j);
        return -3;
    }
    snprintf(j->body, sizeof(j->body), "%s", body);
    cJSON_free(body);
    PR_DEBUG("__gw_weather_request_data_convert end");
    snprintf(j->id, sizeof(j->id), "%s", n->id);
    if (gw_reli_http_report_data(kora_gw_weather_cloud_send_cb, job_free, j, WEATHER_TRIES) != 0) {
        PR_DEBUG("http reli failed");
        pal_free(j);
        return 0;
    }
    n->in_flight = 1;
    return 0;
}

int kora_dev_weather_request(const char *id, const uint8_t *payload, uint16_t len, uint16_t answer_cmd)
{
    if (!id || !payload || len == 0 || (answer_cmd == WEATHER_ANS_2 && (len < 2 || payload[1] > 2)))
        return -1;
    PR_DEBUG("kora_dev_weather_request start");
    cJSON *cached = nullptr;
    {
        std::lock_guard<std::mutex> g(s_mu);
        weather_node *n = find(id);
        if (n) {
            uint32_t now = now_s();
            if (n->in_flight)
                return -1;
            if (now < n->ans_time) // the clock went back
                n->ans_time = now;
            if (n->ans_time == 0 || now - n->ans_time >= WEATHER_KEEP_S) {
                node_del(n);
            } else if (n->len == len && n->cmd == answer_cmd && memcmp(n->payload, payload, len) == 0 && n->cache) {
                cached = cJSON_Duplicate(n->cache, 1);
            } else {
                node_del(n);
            }
        }
        if (!cached) {
            PR_DEBUG("kora_dev_weather_request end");
            weather_node *nn = (weather_node *)pal_malloc(sizeof(*nn));
            uint8_t *copy = nn ? (uint8_t *)pal_malloc(len) : nullptr;
            if (!copy) {
                pal_free(nn);
                return -3;
            }
            memset(nn, 0, sizeof(*nn));
            snprintf(nn->id, sizeof(nn->id), "%s", id);
            nn->cmd = answer_cmd;
            memcpy(copy, payload, len);
            nn->payload = copy;
            nn->len = len;
            weather_node **p = &s_head;
            while (*p)
                p = &(*p)->next;
            *p = nn;
            int r = cloud_req(nn);
            if (r != 0)
                node_del(nn);
            return r;
        }
    }
    int r = answer_send(id, answer_cmd, payload, len, cached);
    cJSON_Delete(cached);
    return r;
}

void kora_gw_weather_expiry_check(void)
{
    PR_DEBUG("gw weather timeout check...");
    {
        std::lock_guard<std::mutex> g(s_mu);
        uint32_t now = now_s();
        for (weather_node *n = s_head, *next; n; n = next) {
            next = n->next;
            if (n->in_flight)
                continue;
            if (now < n->ans_time)
                n->ans_time = now;
            else if (now - n->ans_time > WEATHER_KEEP_S - 1)
                node_del(n);
        }
    }
    if (s_tm)
        cmmod_start_tm_msg(s_tm, WEATHER_CHECK_MS, 0);
}

static void expiry_tm(CMMOD_TM_MSG_S *) { kora_gw_weather_expiry_check(); }

int kora_gw_weather_service_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_inited)
        return 0;
    if (!s_tm && cmmod_cr_tm_msg_hand(expiry_tm, nullptr, &s_tm) != 0)
        s_tm = nullptr;
    if (s_tm)
        cmmod_start_tm_msg(s_tm, WEATHER_CHECK_MS, 0);
    s_inited = 1;
    return 0;
}

int kora_gw_weather_count(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    int c = 0;
    for (weather_node *n = s_head; n; n = n->next)
        c++;
    return c;
}

void kora_gw_weather_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    while (s_head)
        node_del(s_head);
}

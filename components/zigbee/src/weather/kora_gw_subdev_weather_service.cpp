// Sub-device weather service: requests of the devices posted to the cloud weather API through the
// reliable report queue, and the last request and answer of each device kept for 10 minutes.
// A node is busy while the queue holds it (a cloud request or a re-delivery of its answer): only
// the queue's free callback makes it idle again, so neither the expiry check nor a new request
// frees a node the queue still uses.
#include "kora_gw_subdev_weather_service.h"

#include "com_mmod.h"
#include "gw_reli_http_report.h"
#include "iot_httpc.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "uni_time.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

// The monotonic clock (seconds since start), which a cloud time sync leaves alone.
uint32_t uptime_s(void)
{
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

struct weather_node {
    weather_node *next;
    char dev_id[17];
    uint8_t cached;
    uint8_t busy;
    uint8_t index;
    uint16_t tag;
    uint16_t len;
    cJSON *result;
    uint32_t created; // uptime seconds: the age of an answer is not moved by a time sync
    uint8_t data[1];
};

struct cb_pair {
    KORA_WEATHER_EXTRACT_CB extract;
    KORA_WEATHER_RESULT_CB result;
};

const char *const kApis[2] = {"kora.device.public.weathers.get", "vesta.weather.get"};

std::mutex s_mu;
weather_node *s_head;
uint16_t s_count, s_max;
CMMOD_TM_MSG_S *s_check;
bool s_inited;
cb_pair s_cbs[KORA_WEATHER_CB_MAX];

cb_pair cbs_of(uint8_t index)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_cbs[index];
}

// Callers hold the lock.
void node_delete(weather_node *n)
{
    if (!n) {
        PR_ERR("Delete cache node err, the p_node is NULL.");
        return;
    }
    for (weather_node **p = &s_head; *p; p = &(*p)->next)
        if (*p == n) {
            *p = n->next;
            break;
        }
    cJSON_Delete(n->result);
    pal_free(n);
    s_count--;
    PR_DEBUG("Delete a cache node, current list num: %d ", s_count);
}

weather_node *node_alloc(const char *dev_id, uint8_t index, const uint8_t *data, uint16_t len, uint16_t tag,
                         uint8_t cached)
{
    weather_node *n = (weather_node *)pal_malloc(sizeof(weather_node) + len);
    if (!n) {
        PR_ERR("Malloc fail");
        return nullptr;
    }
    memset(n, 0, sizeof *n);
    strncpy(n->dev_id, dev_id, sizeof n->dev_id - 1);
    n->cached = cached;
    n->busy = 1;
    n->index = index;
    n->tag = tag;
    n->len = len;
    n->created = uptime_s();
    memcpy(n->data, data, len);
    return n;
}

bool same_request(const weather_node *n, const uint8_t *data, uint16_t len, uint16_t tag)
{
    bool same = n->result && n->len == len && n->tag == tag && memcmp(n->data, data, len) == 0;
    if (!same)
        PR_DEBUG("__st_kora_weather_node_filter err");
    return same;
}

void __gw_weather_timeout_check_cb(CMMOD_TM_MSG_S *)
{
    PR_DEBUG("gw weather timeout check...");
    std::lock_guard<std::mutex> g(s_mu);
    uint32_t now = uptime_s();
    for (weather_node *n = s_head, *next; n; n = next) {
        next = n->next;
        if (!n->busy && n->created < now && now - n->created >= KORA_WEATHER_CACHE_S)
            node_delete(n);
    }
    if (s_head)
        cmmod_start_tm_msg(s_check, KORA_WEATHER_CHECK_MS, TIMER_ONCE);
}

// The reliable queue's post of one node, retried by the queue on a non-zero result.
int __gw_weather_service_data_retry_rept(void *data, uint32_t)
{
    weather_node *n = (weather_node *)data;
    cb_pair cb = cbs_of(n->index);
    cJSON *req = cJSON_CreateObject();
    cJSON *codes = cJSON_CreateArray();
    if (!req || !codes) {
        cJSON_Delete(req);
        cJSON_Delete(codes);
        return -3;
    }
    // The API id chosen by this request's extract serves this post only.
    uint8_t api_id = 0;
    int r = cb.extract ? cb.extract(n->data, n->len, n->tag, codes, &api_id) : -1;
    if (r != 0) {
        PR_DEBUG("post_extract err, errcode: %d", r);
        cJSON_Delete(req);
        cJSON_Delete(codes);
        return r;
    }
    cJSON_AddItemToObject(req, "codes", codes);
    char *body = cJSON_PrintUnformatted(req);
    cJSON_Delete(req);
    if (!body) {
        PR_ERR("qx_cJSON_PrintUnformatted Err");
        return -8;
    }
    PR_DEBUG("weather data rept: %s", body);
    if (api_id > 1) {
        PR_WARN("weather API id %d is invalid, will post with default API", api_id);
        api_id = 0;
    }
    cJSON *result = nullptr;
    r = iot_httpc_gw_common_post(kApis[api_id], "1.0", body, nullptr, &result);
    cJSON_free(body);
    if (r != 0) {
        PR_ERR("iot_httpc_common_post Err, ret code:%d", r);
        cJSON_Delete(result);
        return r;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        cJSON_Delete(n->result);
        n->result = result;
    }
    PR_DEBUG("__gw_weather_service_data_retry_rept post");
    if (cb.result)
        cb.result(n->dev_id, n->tag, n->data, n->len, result);
    return 0;
}

// Re-delivery of the cached answer: the node stays busy until the free callback below.
int __gw_weather_result_notify(void *data, uint32_t)
{
    weather_node *n = (weather_node *)data;
    PR_DEBUG("weather result notify");
    cb_pair cb = cbs_of(n->index);
    if (n->result && cb.result)
        cb.result(n->dev_id, n->tag, n->data, n->len, n->result);
    return 0;
}

// The queue is done with the node: a cached node stays cached and becomes idle; a one-shot node goes.
void __gw_weather_node_rept_free(void *data)
{
    weather_node *n = (weather_node *)data;
    if (!n) {
        PR_ERR("p_node is NULL");
        return;
    }
    if (n->cached) {
        std::lock_guard<std::mutex> g(s_mu);
        n->busy = 0;
        return;
    }
    cJSON_Delete(n->result);
    pal_free(n);
}

int check_args(const char *dev_id, uint8_t index, const uint8_t *data, uint16_t len)
{
    if (!dev_id || !data || !len || index >= KORA_WEATHER_CB_MAX)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_inited)
        return -2;
    if (!s_cbs[index].extract || !s_cbs[index].result)
        return -1;
    return 0;
}

} // namespace

int kora_gw_subdev_weather_service_init(uint8_t max_nodes)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_inited)
        return 0;
    int r = cmmod_cr_tm_msg_hand(__gw_weather_timeout_check_cb, nullptr, &s_check);
    if (r != 0)
        return r;
    s_max = max_nodes;
    s_count = 0;
    s_inited = true;
    return 0;
}

int kora_gw_subdev_weather_cbs_register(uint8_t index, KORA_WEATHER_EXTRACT_CB extract, KORA_WEATHER_RESULT_CB result)
{
    if (index < KORA_WEATHER_CB_MAX) {
        std::lock_guard<std::mutex> g(s_mu);
        s_cbs[index] = {extract, result};
    }
    return index;
}

int kora_dev_weather_request_with_cache(const char *dev_id, uint8_t index, const uint8_t *data, uint16_t len,
                                        uint16_t tag)
{
    int r = check_args(dev_id, index, data, len);
    if (r != 0)
        return r;
    PR_DEBUG("kora_dev_weather_request_with_cache start");
    std::lock_guard<std::mutex> g(s_mu);
    weather_node *n = s_head;
    while (n && strncmp(n->dev_id, dev_id, 16) != 0)
        n = n->next;
    if (n && n->busy) {
        PR_DEBUG("p_node is busy,dev_id:%s", dev_id);
        return KORA_WEATHER_ERR_BUSY;
    }
    if (n && same_request(n, data, len, tag)) {
        PR_DEBUG("p_node:%s is same", dev_id);
        n->busy = 1;
        r = gw_reli_http_report_data(__gw_weather_result_notify, __gw_weather_node_rept_free, n, 3);
        if (r != 0)
            n->busy = 0;
        return r;
    }
    if (n) {
        PR_DEBUG("p_node:%s is diff", dev_id);
        node_delete(n);
    }
    PR_DEBUG("Not find p_node,start create");
    if (s_count >= s_max) {
        PR_ERR("OPRT_EXCEED_UPPER_LIMIT");
        return KORA_WEATHER_ERR_FULL;
    }
    n = node_alloc(dev_id, index, data, len, tag, 1);
    if (!n)
        return -1;
    weather_node **tail = &s_head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = n;
    s_count++;
    PR_DEBUG("Create a cache node, current list num: %d ", s_count);
    if (s_count == 1) {
        PR_DEBUG("start timer 60s");
        cmmod_start_tm_msg(s_check, KORA_WEATHER_CHECK_MS, TIMER_ONCE);
    }
    r = gw_reli_http_report_data(__gw_weather_service_data_retry_rept, __gw_weather_node_rept_free, n, 3);
    if (r != 0) {
        PR_ERR("weather node request error");
        node_delete(n);
        r = -1;
    }
    PR_DEBUG("kora_dev_weather_request_with_cache end");
    return r;
}

int kora_dev_weather_request_with_common(const char *dev_id, uint8_t index, const uint8_t *data, uint16_t len,
                                         uint16_t tag)
{
    int r = check_args(dev_id, index, data, len);
    if (r != 0)
        return r;
    PR_DEBUG("kora_dev_weather_request_with_common start");
    weather_node *n = node_alloc(dev_id, index, data, len, tag, 0);
    if (!n)
        return -3;
    if (gw_reli_http_report_data(__gw_weather_service_data_retry_rept, __gw_weather_node_rept_free, n, 3) != 0) {
        pal_free(n);
        return -1;
    }
    return 0;
}

uint16_t kora_gw_subdev_weather_cache_count(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_count;
}

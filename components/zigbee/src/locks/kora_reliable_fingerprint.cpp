// Fingerprint distribution to encrypted door locks: task list, template transfer in blocks,
// completion and time-out. Task list and transfer state share one mutex: the timers, the Zigbee
// receiver and the DP command path all reach them.
#include "kora_reliable_fingerprint.h"

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "subdev_sdk_api.h"
#include "uni_utilities.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

struct finger_state {
    finger_task *head;
    int count;
    finger_task cur;
    uint32_t random;
    std::string tpl; // the template text of the transfer
    uint16_t file_size;
    int task_run_flag;
    int running;
    int added;
};

std::mutex s_mu;
finger_state s_st = {nullptr, 0, {}, 0, std::string(), 0, 0, 0, 0};
TIMER_ID s_sync_tm = nullptr, s_run_tm = nullptr, s_timeout_tm = nullptr;

void start_tm(TIMER_ID t, uint32_t ms)
{
    if (t)
        sys_start_timer(t, ms, TIMER_ONCE);
}

uint32_t sync_next_ms()
{
    uint16_t r = 0;
    uni_random_bytes((uint8_t *)&r, sizeof r);
    uint32_t s = 3600 + r % 1800;
    PR_DEBUG("now sync_normal_time:+%us", s);
    return s * 1000;
}

// Ends the current transfer (the caller holds s_mu).
void end_task_locked()
{
    memset(&s_st.cur, 0, sizeof s_st.cur);
    s_st.task_run_flag = 0;
    s_st.tpl.clear();
    s_st.file_size = 0;
    s_st.random = 0;
}

int push_task_locked(const finger_task &t)
{
    if (s_st.count > FINGER_TASK_MAX) {
        PR_ERR("finger task queue is already full");
        return -1;
    }
    finger_task *n = (finger_task *)calloc(1, sizeof *n);
    if (!n)
        return -1;
    *n = t;
    n->next = s_st.head;
    s_st.head = n;
    s_st.count++;
    return 0;
}

bool hex_ok(const char *s, size_t n)
{
    if (n < FINGER_TPL_MIN || n > FINGER_TPL_MAX || n % 2)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

uint8_t nib(char c) { return (uint8_t)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); }
uint8_t hex_byte(const char *p) { return (uint8_t)(nib(p[0]) << 4 | nib(p[1])); }

kora_encrypt_cmd lock_cmd(const char *dev_id, uint32_t zcl_cmd)
{
    kora_encrypt_cmd c;
    memset(&c, 0, sizeof c);
    snprintf(c.dev_addr, sizeof c.dev_addr, "%.16s", dev_id);
    c.fill_seq = 1;
    c.kind = ENCRYPT_KIND_SESSION;
    c.result_kind = 3;
    c.zcl_cmd = zcl_cmd;
    return c;
}

bool has_encrypt_lock()
{
    subdev_node *cur = nullptr;
    while (subdev_dev_if *d = kora_iot_dev_traversal(&cur))
        if (d->tp == 3 && kora_z3_uddd_is_self_encrypt_lock(d->uddd))
            return true;
    return false;
}

void timer_fn(TIMER_ID t, void *)
{
    if (t == s_sync_tm)
        qx_finger_sync_config_cb();
    else if (t == s_run_tm)
        qx_finger_task_run_cb();
    else if (t == s_timeout_tm)
        kora_reliable_finger_timeout_cb();
}

} // namespace

int kora_reliable_finger_init(z3_lock_encrypt_rec *rec)
{
    if (!rec)
        return -2;
    int r;
    if (!s_sync_tm && (r = pal_sw_timer_create(timer_fn, nullptr, &s_sync_tm)) != 0) {
        PR_ERR("sys_add_timer qx_finger_sync_config_cb error:%d", r);
        return r;
    }
    if (!s_run_tm && (r = pal_sw_timer_create(timer_fn, nullptr, &s_run_tm)) != 0) {
        PR_ERR("sys_add_timer qx_finger_task_run_cb error:%d", r);
        return r;
    }
    if (!s_timeout_tm && (r = pal_sw_timer_create(timer_fn, nullptr, &s_timeout_tm)) != 0) {
        PR_ERR("sys_add_timer qx_finger_task_run_cb error:%d", r);
        return r;
    }
    start_tm(s_sync_tm, sync_next_ms());
    return 0;
}

int finger_task_add_by_dp(const char *dev_id, const uint8_t *frame, int len)
{
    if (!dev_id || !frame || len < 14)
        return -2;
    finger_task t;
    memset(&t, 0, sizeof t);
    if (strlen(dev_id) > 25)
        return -1;
    snprintf(t.dev_id, sizeof t.dev_id, "%s", dev_id);
    memcpy(t.finger_id, frame + 4, 2);
    memcpy(t.effective, frame + 6, 4);
    memcpy(t.invalid, frame + 10, 4);
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (push_task_locked(t) != 0)
            return -1;
        s_st.added = 1;
    }
    PR_DEBUG("[%s]add ID(0x%02x%02x) 0x%02x%02x%02x%02x ~ 0x%02x%02x%02x%02x", t.dev_id, t.finger_id[0], t.finger_id[1],
             t.effective[0], t.effective[1], t.effective[2], t.effective[3], t.invalid[0], t.invalid[1], t.invalid[2],
             t.invalid[3]);
    if (s_run_tm && sys_start_timer(s_run_tm, FINGER_RUN_MS, TIMER_ONCE) == 0) {
        std::lock_guard<std::mutex> g(s_mu);
        s_st.running = 1;
    }
    return 0;
}

int qx_finger_task_list_init(const cJSON *list)
{
    if (!cJSON_IsArray(list))
        return -1;
    int n = 0;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, list)
    {
        const cJSON *mac = cJSON_GetObjectItemCaseSensitive(it, "mac");
        const cJSON *sn = cJSON_GetObjectItemCaseSensitive(it, "sn");
        const cJSON *eff = cJSON_GetObjectItemCaseSensitive(it, "effectiveTime");
        const cJSON *inv = cJSON_GetObjectItemCaseSensitive(it, "invalidTime");
        if (!cJSON_IsString(mac) || strlen(mac->valuestring) < 16 || !cJSON_IsNumber(sn) || !cJSON_IsString(eff) ||
            !eff->valuestring[0] || !cJSON_IsString(inv) || !inv->valuestring[0])
            continue;
        finger_task t;
        memset(&t, 0, sizeof t);
        snprintf(t.dev_id, sizeof t.dev_id, "%.25s", mac->valuestring);
        uint16_t id = (uint16_t)sn->valuedouble;
        t.finger_id[0] = (uint8_t)(id >> 8);
        t.finger_id[1] = (uint8_t)id;
        uni_put_be32(t.effective, (uint32_t)strtoul(eff->valuestring, nullptr, 10));
        uni_put_be32(t.invalid, (uint32_t)strtoul(inv->valuestring, nullptr, 10));
        std::lock_guard<std::mutex> g(s_mu);
        if (push_task_locked(t) == 0)
            n++;
    }
    return n;
}

int finger_task_count(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_st.count;
}

int kora_reliable_finger_start_build(const finger_task *task, uint32_t random, const char *tpl, kora_encrypt_cmd *out)
{
    if (!task || !tpl || !out)
        return -2;
    size_t n = strlen(tpl);
    if (!hex_ok(tpl, n))
        return -1;
    *out = lock_cmd(task->dev_id, 0x50);
    uint8_t *d = out->data;
    d[2] = 0;
    for (int i = 0; i < 4; i++)
        d[3 + i] = (uint8_t)(random >> (8 * i));
    memcpy(d + 7, task->finger_id, 2);
    memcpy(d + 9, task->effective, 4);
    memcpy(d + 13, task->invalid, 4);
    uint16_t size = (uint16_t)(n / 2);
    d[17] = (uint8_t)(size >> 8);
    d[18] = (uint8_t)size;
    uint32_t bsum = 0, csum = 0;
    for (size_t i = 0; i < n; i += 2) {
        bsum += hex_byte(tpl + i);
        csum += (uint8_t)tpl[i] + (uint8_t)tpl[i + 1];
    }
    uni_put_be32(d + 19, bsum);
    uni_put_be32(d + 23, csum);
    out->data_len = 27;
    return 0;
}

int kora_reliable_finger_serve(const char *tpl)
{
    kora_encrypt_cmd c;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_st.task_run_flag || !s_st.head)
            return -1;
        finger_task *t = s_st.head;
        s_st.head = t->next;
        s_st.count--;
        s_st.cur = *t;
        s_st.cur.next = nullptr;
        free(t);
        PR_DEBUG("left task cnt:%d", s_st.count);
        uint32_t rnd = 0;
        uni_random_bytes((uint8_t *)&rnd, sizeof rnd);
        if (!tpl || kora_reliable_finger_start_build(&s_st.cur, rnd, tpl, &c) != 0) {
            end_task_locked();
            return -1;
        }
        s_st.tpl = tpl;
        s_st.file_size = (uint16_t)(s_st.tpl.size() / 2);
        s_st.random = rnd;
        if (s_timeout_tm && sys_start_timer(s_timeout_tm, FINGER_TIMEOUT_MS, TIMER_ONCE) != 0) {
            int r = -1;
            PR_ERR("sys_start_timer g_cur_info.timeout_tm err;%d", r);
            end_task_locked();
            return r;
        }
        s_st.task_run_flag = 1;
    }
    int r = gw_process_cmd(&c, kora_encrypt_ctx_get());
    if (r != 0)
        PR_ERR("kora_reliable_finger_start err, wait timeout");
    return r;
}

int kora_reliable_finger_block_reply_build(const char *dev_id, const uint8_t *d, int len, kora_encrypt_cmd *out)
{
    if (!dev_id || !d || len < 12 || !out)
        return -2;
    *out = lock_cmd(dev_id, 0x52);
    out->reply = 1;
    memcpy(out->data, d, 3);
    uint8_t form = d[2];
    uint32_t rnd = (uint32_t)d[3] | (uint32_t)d[4] << 8 | (uint32_t)d[5] << 16 | (uint32_t)d[6] << 24;
    uint16_t offset = (uint16_t)(d[9] << 8 | d[10]);
    uint8_t size = d[11];
    std::lock_guard<std::mutex> g(s_mu);
    bool valid = form <= 1 && s_st.task_run_flag && strncmp(dev_id, s_st.cur.dev_id, 25) == 0 && rnd == s_st.random &&
                 memcmp(d + 7, s_st.cur.finger_id, 2) == 0;
    uint32_t limit = (uint32_t)s_st.file_size * (form + 1u);
    if (!valid || size < 1 || size > FINGER_BLOCK_MAX || offset >= limit) {
        PR_ERR("invaild kora_reliable_finger_block_data_rep");
        PR_DEBUG("g_cur_info.task_run_flag = %d", s_st.task_run_flag);
        PR_DEBUG("g_task.cur_task.dev_id = %s", s_st.cur.dev_id);
        PR_DEBUG("offset = %d", offset);
        PR_DEBUG("size = %d", size);
        PR_DEBUG("g_task.file_size = %d", s_st.file_size);
        out->data[3] = 1;
        out->data_len = 4;
        return 0;
    }
    uint32_t n = size;
    if (offset + n > limit)
        n = limit - offset;
    out->data[3] = 0;
    memcpy(out->data + 4, d + 7, 4);
    out->data[8] = (uint8_t)n;
    for (uint32_t i = 0; i < n; i++)
        out->data[9 + i] = form == 0 ? hex_byte(s_st.tpl.c_str() + 2 * (offset + i)) : (uint8_t)s_st.tpl[offset + i];
    out->data_len = (uint16_t)(9 + n);
    if (s_timeout_tm)
        sys_start_timer(s_timeout_tm, FINGER_TIMEOUT_MS, TIMER_ONCE);
    return 1;
}

int kora_reliable_finger_block_data_rep(const subdev_dev_if *dev, const uint8_t *data, int len)
{
    if (!dev || !data || len < 12)
        return -2;
    kora_encrypt_cmd c;
    if (kora_reliable_finger_block_reply_build(dev->id, data, len, &c) < 0)
        return -2;
    return gw_process_cmd(&c, kora_encrypt_ctx_get());
}

int finger_send_done(const subdev_dev_if *dev, const uint8_t *data, int len)
{
    if (!dev || !data || len < 4)
        return -2;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_st.task_run_flag || strncmp(dev->id, s_st.cur.dev_id, 25) != 0)
            return 0;
        end_task_locked();
    }
    if (s_timeout_tm)
        pal_sw_timer_stop(s_timeout_tm);
    start_tm(s_run_tm, FINGER_NEXT_MS);
    PR_NOTICE("finger send success");
    return 0;
}

void kora_reliable_finger_timeout_cb(void)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (!s_st.task_run_flag)
            return;
        PR_ERR("[%s] ID(0x%02x%02x) send time out", s_st.cur.dev_id, s_st.cur.finger_id[0], s_st.cur.finger_id[1]);
        end_task_locked();
    }
    start_tm(s_run_tm, FINGER_NEXT_MS);
}

int kora_reliable_finger_running(char dev_id[26])
{
    std::lock_guard<std::mutex> g(s_mu);
    if (dev_id)
        memcpy(dev_id, s_st.cur.dev_id, 26);
    return s_st.task_run_flag;
}

uint32_t kora_reliable_finger_cur_random(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_st.random;
}

void kora_reliable_finger_reset(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    while (finger_task *t = s_st.head) {
        s_st.head = t->next;
        free(t);
    }
    s_st.count = 0;
    s_st.running = 0;
    s_st.added = 0;
    end_task_locked();
}

static int finger_sync_config(void)
{
    if (!has_encrypt_lock()) {
        PR_DEBUG("gw don't have encrypt dev, don't need sync");
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_st.running) {
            PR_DEBUG("task is running");
            return 0;
        }
    }
    char body[96];
    snprintf(body, sizeof body, "{\"devId\":\"%s\"}", get_gw_dev_id() ? get_gw_dev_id() : "");
    cJSON *res = nullptr;
    int r = iot_httpc_gw_common_post("kora.device.lock.finger.distributed.list", "1.0", body, nullptr, &res);
    if (r != 0) {
        PR_ERR("qx_finger_get_list_req:%d", r);
        cJSON_Delete(res);
        return -2050;
    }
    int n = qx_finger_task_list_init(res);
    cJSON_Delete(res);
    if (n > 0 && s_run_tm && sys_start_timer(s_run_tm, FINGER_RUN_MS, TIMER_ONCE) == 0) {
        std::lock_guard<std::mutex> g(s_mu);
        s_st.running = 1;
    }
    return 0;
}

void qx_finger_sync_config_cb(void)
{
    uint32_t st = kora_z3_get_nw_stat();
    if (st != 1) {
        PR_ERR("nw_stat error:%d", (int)st);
        start_tm(s_sync_tm, 3600000);
        return;
    }
    int r = finger_sync_config();
    if (r != 0)
        PR_ERR("encrypt_sync_config err:%d", r);
    start_tm(s_sync_tm, r == -2050 ? 3600000 : sync_next_ms());
}

void qx_finger_task_run_cb(void)
{
    if (kora_z3_get_nw_stat() != 1) {
        start_tm(s_run_tm, FINGER_RUN_RETRY_MS);
        return;
    }
    finger_task head;
    {
        std::lock_guard<std::mutex> g(s_mu);
        if (s_st.task_run_flag) {
            start_tm(s_run_tm, FINGER_RUN_RETRY_MS);
            return;
        }
        s_st.running = 1;
        if (!s_st.head) {
            s_st.running = 0;
            start_tm(s_sync_tm, s_st.added ? 60000 : sync_next_ms());
            s_st.added = 0;
            return;
        }
        head = *s_st.head;
    }
    PR_DEBUG("cur task:[%s] ID(0x%02x%02x)", head.dev_id, head.finger_id[0], head.finger_id[1]);
    char body[96];
    snprintf(body, sizeof body, "{\"mac\":\"%.25s\",\"sn\":%u}", head.dev_id,
             (unsigned)(head.finger_id[0] << 8 | head.finger_id[1]));
    char *tpl = nullptr;
    int r = iot_httpc_gw_common_post_text("kora.device.lock.finger.distributed.get", "1.0", body, &tpl);
    // A JSON string answer arrives quoted.
    std::string t = tpl ? tpl : "";
    pal_free(tpl);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
        t = t.substr(1, t.size() - 2);
    if (r == 0 && (kora_reliable_finger_serve(t.c_str()) == 0 || kora_reliable_finger_running(nullptr)))
        return; // completion or the time-out re-arms the run timer
    if (r != 0) { // drop the task that could not be fetched
        std::lock_guard<std::mutex> g(s_mu);
        if (finger_task *h = s_st.head) {
            s_st.head = h->next;
            s_st.count--;
            free(h);
        }
    }
    start_tm(s_run_tm, FINGER_RUN_RETRY_MS);
}

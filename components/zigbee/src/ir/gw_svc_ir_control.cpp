// IR service: learning and send commands to the gateway's own transmitter or to a Zigbee IR
// blaster, learnt codes to the cloud, and the blasters' code capability reported through a queue
// that the thread "ir_handle_thrd" serves while the cloud is reachable.
#include "gw_svc_ir_control.h"

#include "gw_cntl.h"
#include "kora_fastlz.h"
#include "kora_gw_base_event.h"
#include "kora_ir_code.h"
#include "kora_iot_com_api.h"
#include "kora_z3_msg.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "subdev_sdk_api.h"

#include <cjson/cJSON.h>
#include <mbedtls/base64.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

struct ir_item {
    char dev_id[GW_SVC_IR_ID_MAX + 1]; // empty: the gateway
    uint8_t cmd, sub_cmd;
    ir_item *next;
};

// The queue's mutex exists with the module: the IR codec posts before (or without) the start.
std::mutex s_mu;
ir_item *s_head = nullptr;
THREAD_HANDLE s_thrd = nullptr;
bool s_inited = false;
gw_svc_ir_user_cbs s_user = {};
SEM_HANDLE s_wake = nullptr;
TIMER_ID s_sleep_tm = nullptr;

void sleep_tm_cb(TIMER_ID, void *)
{
    if (s_wake)
        kora_hal_semaphore_post(s_wake);
}

// Waits on the monotonic clock through a software timer, so that a driven clock is followed.
void ir_sleep(uint32_t ms)
{
    if (!s_wake || !s_sleep_tm || sys_start_timer(s_sleep_tm, ms, TIMER_ONCE) != 0) {
        pal_system_sleep(ms);
        return;
    }
    kora_hal_semaphore_wait(s_wake, PAL_SEM_WAIT_FOREVER);
}

bool is_dev_id(const char *id)
{
    if (!id || strlen(id) != 16)
        return false;
    for (int i = 0; i < 16; i++) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Runs while its state is running (a stop request ends it).
bool ir_thread_running()
{
    THREAD_HANDLE h;
    {
        std::lock_guard<std::mutex> g(s_mu);
        h = s_thrd;
    }
    // the handle is stored by the poster right after the start; until then the thread runs
    return !h || pal_thread_get_state(h) == THREAD_STATE_RUNNING;
}

void ir_thread(void *)
{
    while (ir_thread_running()) {
        if (get_gw_nw_status() < 2) {
            ir_sleep(1000);
            continue;
        }
        ir_item it;
        bool have = false;
        {
            std::lock_guard<std::mutex> g(s_mu);
            if (s_head) {
                it = *s_head;
                have = true;
            }
        }
        if (have) {
            char id[GW_SVC_IR_ID_MAX + 1];
            snprintf(id, sizeof id, "%s", it.dev_id);
            if (!id[0]) {
                const char *gw = kora_iot_get_gw_id();
                snprintf(id, sizeof id, "%s", gw ? gw : "");
            }
            if (!id[0]) {
                ir_sleep(1000);
                continue;
            }
            if (kora_ir_attribute_report(it.cmd, it.sub_cmd, id, nullptr) == 0) {
                std::lock_guard<std::mutex> g(s_mu);
                // the head is still the item reported: only this thread removes items
                ir_item *h = s_head;
                s_head = h->next;
                pal_free(h);
            }
        }
        ir_sleep(500);
    }
}

int sub_opt_cb(void *data)
{
    const gw_sub_opt_msg *m = (const gw_sub_opt_msg *)data;
    if (!m)
        return -2;
    if (m->opt != 0 || !m->dev_id)
        return 0;
    subdev_dev_if *d = kora_iot_get_dev_if(m->dev_id);
    if (d && kora_z3_uddd_is_ir_blaster(d->uddd)) {
        int r = gw_svc_ir_handle_msg_post(2, 3, m->dev_id);
        if (r != 0)
            PR_ERR("ret:%d", r);
    }
    return 0;
}

// The send command JSON of a blaster: null on failure (logged).
char *send_json(const ir_send_key *keys, uint32_t cnt)
{
    cJSON *o = cJSON_CreateObject();
    if (!o) {
        PR_ERR("qx_cJSON_CreateObject error");
        return nullptr;
    }
    cJSON_AddNumberToObject(o, "key_num", cnt);
    cJSON_AddNumberToObject(o, "delay", keys[0].delay);
    for (uint32_t i = 0; i < cnt; i++) {
        if (keys[i].kind == IR_KEY_LIB) {
            if (!keys[i].first) {
                PR_ERR("ir header error");
                cJSON_Delete(o);
                return nullptr;
            }
            cJSON_AddStringToObject(o, "header", (const char *)keys[i].first);
            break;
        }
    }
    for (uint32_t i = 0; i < cnt; i++) {
        const ir_send_key &k = keys[i];
        cJSON *ko = cJSON_CreateObject();
        if (!ko) {
            PR_ERR("qx_cJSON_CreateObject error");
            cJSON_Delete(o);
            return nullptr;
        }
        char name[16];
        snprintf(name, sizeof name, "key%d", (int)i + 1);
        cJSON_AddItemToObject(o, name, ko);
        if (k.kind == IR_KEY_FASTLZ) {
            cJSON_AddNumberToObject(ko, "num", k.send_count);
            cJSON_AddNumberToObject(ko, "freq", k.second.fz.feq);
        }
        cJSON_AddNumberToObject(ko, "type", k.kind);
        if (k.kind == IR_KEY_LIB) {
            if (!k.first || !k.second.body) {
                PR_ERR("ir header error");
                cJSON_Delete(o);
                return nullptr;
            }
            cJSON_AddStringToObject(ko, "key_code", k.second.body);
        } else if (k.kind == IR_KEY_FASTLZ) {
            const uint32_t len = k.second.fz.len;
            const size_t cap = 4 * (len / 3) + (len % 3 ? 4 : 0) + 21;
            char *b64 = (char *)pal_malloc(cap);
            if (!b64) {
                PR_ERR("Malloc is error.");
                cJSON_Delete(o);
                return nullptr;
            }
            size_t n = 0;
            mbedtls_base64_encode((unsigned char *)b64, cap, &n, k.first, len);
            b64[n] = 0;
            cJSON_AddStringToObject(ko, "key_code", b64);
            pal_free(b64);
        }
    }
    char *txt = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    return txt;
}

} // namespace

int gw_svc_ir_init(const gw_svc_ir_user_cbs *cbs)
{
    if (s_inited) {
        PR_DEBUG("already init");
        return 0;
    }
    // Items the codec posted before the start stay queued, and a thread it started keeps running.
    if (!s_wake && kora_hal_semaphore_create_init(&s_wake, 0, 1) != 0)
        s_wake = nullptr;
    if (!s_sleep_tm && sys_add_timer(sleep_tm_cb, nullptr, &s_sleep_tm) != 0)
        s_sleep_tm = nullptr;
    if (cbs) {
        s_user = *cbs;
        int r = gw_svc_ir_handle_msg_post(2, 3, "");
        if (r != 0)
            PR_ERR("ret:%d", r);
    }
    int r = gw_event_subscribe(GW_EVT_SUB_OPT, "gw_infrared", sub_opt_cb, SUBSCRIBE_TYPE_NORMAL);
    if (r != 0)
        PR_ERR("ret:%d", r);
    static const ir_server_cbs srv = {gw_svc_ir_study_cb, gw_svc_ir_send_cb, nullptr};
    r = kora_ir_control_sever_init(&srv);
    if (r != 0) {
        PR_ERR("ret:%d", r);
        return -1;
    }
    s_inited = true;
    PR_DEBUG("kora svc infrared init success!");
    return 0;
}

int gw_svc_ir_handle_msg_post(uint8_t cmd, uint8_t sub_cmd, const char *dev_id)
{
    if (!dev_id) {
        PR_ERR("param is invalid.");
        return -2;
    }
    std::lock_guard<std::mutex> g(s_mu);
    ir_item **tail = &s_head;
    for (ir_item *q = s_head; q; q = q->next) {
        if (strncmp(q->dev_id, dev_id, GW_SVC_IR_ID_MAX) == 0 && q->cmd == cmd && q->sub_cmd == sub_cmd)
            return 0;
        tail = &q->next;
    }
    ir_item *it = (ir_item *)pal_calloc(1, sizeof *it);
    if (!it) {
        PR_ERR("Malloc is error.");
        return -1;
    }
    strncpy(it->dev_id, dev_id, GW_SVC_IR_ID_MAX);
    it->cmd = cmd;
    it->sub_cmd = sub_cmd;
    *tail = it;
    if (s_thrd)
        return 0;
    if (!s_wake && kora_hal_semaphore_create_init(&s_wake, 0, 1) != 0)
        s_wake = nullptr;
    if (!s_sleep_tm && sys_add_timer(sleep_tm_cb, nullptr, &s_sleep_tm) != 0)
        s_sleep_tm = nullptr;
    THREAD_CFG_T cfg = {4096, 2, "ir_handle_thrd"};
    int r = pal_thread_create_and_start(&s_thrd, nullptr, nullptr, ir_thread, nullptr, &cfg);
    if (r != 0) {
        s_thrd = nullptr;
        PR_ERR("ret:%d", r); // the item stays queued for the next post
        return r;
    }
    return 0;
}

int gw_svc_ir_code_report(const char *dev_id, const uint8_t *data, uint32_t len)
{
    if (!dev_id || !data) {
        PR_ERR("param is invalid.");
        return -2;
    }
    if (*dev_id)
        return kora_ir_study_report(dev_id, data, len);
    // The gateway's own transmitter: 16-bit samples, compressed before the report.
    const uint32_t cap = len + 100;
    uint8_t *z = (uint8_t *)pal_malloc(cap);
    uint16_t *samples = (uint16_t *)pal_malloc(len / 2 * sizeof(uint16_t) + 1);
    if (!z || !samples) {
        PR_ERR("Malloc is error.");
        pal_free(z);
        pal_free(samples);
        return 0;
    }
    for (uint32_t i = 0; i < len / 2; i++)
        samples[i] = (uint16_t)(data[2 * i] | data[2 * i + 1] << 8);
    uint32_t n = gw_svc_ir_code_compress(samples, len / 2, z, cap);
    kora_ir_study_report(nullptr, z, n);
    pal_free(samples);
    pal_free(z);
    return 0;
}

void gw_svc_ir_study_cb(int mode, const ir_dev_ids *ids)
{
    if (!ids) {
        PR_ERR("param is invalid.");
        return;
    }
    if (!ids->devid || *ids->devid) {
        char txt[16];
        snprintf(txt, sizeof txt, "{\"study\":%d}", mode);
        gw_svc_ir_dev_send(ids->devid, (const uint8_t *)txt, (uint16_t)strlen(txt), 0);
        return;
    }
    if (mode == 0)
        PR_DEBUG("ir study start.");
    else if (mode == 1)
        PR_DEBUG("ir study stop.");
    else
        return;
    if (s_user.study_state)
        s_user.study_state(mode);
}

void gw_svc_ir_send_cb(ir_send_key *keys, uint32_t cnt, const ir_dev_ids *ids)
{
    if (!keys || !cnt || !ids || !ids->devid) {
        PR_ERR("param is invalid.");
        if (keys)
            kora_ir_control_free_keys(keys, cnt);
        return;
    }
    if (*ids->devid) {
        if (!is_dev_id(ids->devid)) {
            PR_ERR("param is invalid.");
        } else if (char *txt = send_json(keys, cnt)) {
            gw_svc_ir_dev_send(ids->devid, (const uint8_t *)txt, (uint16_t)strlen(txt), 2);
            cJSON_free(txt);
        }
        kora_ir_control_free_keys(keys, cnt);
        return;
    }
    if (!s_user.send) {
        kora_ir_control_free_keys(keys, cnt);
        return;
    }
    ir_timecode *tcs = nullptr;
    if (gw_svc_ir_keys_to_timecode(keys, cnt, &tcs) == 0)
        s_user.send(tcs, cnt);
}

int gw_svc_ir_dev_send(const char *dev_id, const uint8_t *data, uint16_t len, uint8_t cmd_id)
{
    if (!is_dev_id(dev_id) || !data) {
        PR_ERR("param is invalid.");
        return -2;
    }
    z3_zcl_msg msg;
    memset(&msg, 0, sizeof msg);
    for (int i = 0; i < 8; i++) {
        unsigned b = 0;
        sscanf(dev_id + 2 * i, "%2x", &b);
        msg.eui64[7 - i] = (uint8_t)b;
    }
    msg.cluster_id = GW_SVC_IR_CLUSTER;
    msg.data_len = len;
    msg.src_endpoint = 1;
    msg.dst_endpoint = 0xFF;
    msg.cmd_type = 2;
    msg.cmd_id = cmd_id;
    msg.addr_mode = 0;
    msg.data = (uint8_t *)data;
    return kora_z3_zcl_send(&msg);
}

int gw_svc_ir_keys_to_timecode(ir_send_key *keys, uint32_t cnt, ir_timecode **out)
{
    if (!keys || !out || !cnt) {
        PR_ERR("param is invalid.");
        return -2;
    }
    ir_timecode *tcs = (ir_timecode *)pal_calloc(cnt, sizeof *tcs);
    if (!tcs) {
        PR_ERR("Malloc error");
        return -3;
    }
    int r = 0;
    for (uint32_t i = 0; r == 0 && i < cnt; i++) {
        ir_timecode *tc = &tcs[i];
        const ir_send_key &k = keys[i];
        tc->delay = k.delay;
        if (k.kind == IR_KEY_LIB) {
            uint16_t *buf = (uint16_t *)pal_malloc(KORA_IR_CODE_CAP * sizeof(uint16_t));
            if (!buf) {
                PR_ERR("malloc failed!");
                r = -3;
                break;
            }
            uint8_t sc = 0;
            uint16_t freq = 0;
            uint16_t n = k.first && k.second.body ? kora_ir_code_decode((const char *)k.first, k.second.body, buf,
                                                                        KORA_IR_CODE_CAP, &sc, &freq)
                                                  : 0;
            tc->send_count = sc;
            tc->feq = (uint32_t)freq * 10;
            tc->code_len = n;
            PR_DEBUG("send_count:%d code_len:%d feq:%d", sc, n, (int)tc->feq);
            for (uint16_t j = 0; j < n; j++) {
                uint64_t us = tc->feq ? (uint64_t)buf[j] * 1000000u / tc->feq : 0;
                buf[j] = us > KORA_IR_DUR_MAX - 1 ? KORA_IR_DUR_MAX : (uint16_t)us; // 16-bit field
            }
            tc->codes = buf;
        } else if (k.kind == IR_KEY_FASTLZ) {
            tc->feq = 38000;
            tc->send_count = 1;
            tc->codes = (uint16_t *)pal_malloc(KORA_IR_BUF_LEN);
            if (!tc->codes) {
                PR_ERR("malloc failed!");
                r = -3;
                break;
            }
            tc->code_len = (uint16_t)gw_svc_ir_code_decompress(k.first, k.second.fz.len, tc->codes,
                                                               KORA_IR_BUF_LEN / 2);
            PR_DEBUG("After decompression :%d byte", tc->code_len);
        } else {
            PR_ERR("ir data type err.");
        }
    }
    if (r != 0) {
        kora_ir_control_free(tcs, cnt);
        return r;
    }
    kora_ir_control_free_keys(keys, cnt);
    *out = tcs;
    return 0;
}

uint32_t gw_svc_ir_code_compress(const uint16_t *samples, uint32_t cnt, uint8_t *out, uint32_t cap)
{
    if (!samples || !out || !cnt)
        return 0;
    uint8_t *raw = (uint8_t *)pal_malloc(cnt * 2);
    if (!raw)
        return 0;
    for (uint32_t i = 0; i < cnt; i++) {
        raw[2 * i] = (uint8_t)samples[i];
        raw[2 * i + 1] = (uint8_t)(samples[i] >> 8);
    }
    size_t n = kora_fastlz_compress(raw, cnt * 2, out, cap);
    pal_free(raw);
    return (uint32_t)n;
}

uint32_t gw_svc_ir_code_decompress(const uint8_t *data, uint32_t len, uint16_t *out, uint32_t cap)
{
    if (!data || !out || !len)
        return 0;
    uint8_t *raw = (uint8_t *)pal_malloc(KORA_IR_BUF_LEN);
    if (!raw)
        return 0;
    size_t room = (size_t)cap * 2 < KORA_IR_BUF_LEN ? (size_t)cap * 2 : KORA_IR_BUF_LEN;
    int n = kora_fastlz_decompress(data, len, raw, room);
    if (n < 0) {
        PR_ERR("ir code does not decompress");
        n = 0;
    }
    for (int i = 0; i + 1 < n; i += 2)
        out[i / 2] = (uint16_t)(raw[i] | raw[i + 1] << 8);
    pal_free(raw);
    return (uint32_t)n / 2;
}

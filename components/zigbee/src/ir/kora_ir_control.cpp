// IR control data points: DP 201 commands (versions 0, 3 and 4, RF commands, library download) to
// the registered callbacks; learnt codes, learning state and code capability to the cloud.
#include "kora_ir_control.h"

#include "iot_httpc.h"
#include "kora_ir_code.h"
#include "kora_iot_com_api.h"
#include "kora_z3_svc.h"
#include "pal_log.h"
#include "pal_system.h"

#include <mbedtls/base64.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace {

ir_control_cbs s_ir_cbs;
rf_control_cbs s_rf_cbs;
ir_server_cbs s_srv_cbs;
bool s_hook_installed = false;
std::atomic<uint32_t> s_fail_cnt{0};

const char *const k_attr_names[] = {"kora_code", "kora_code", "kora_fastlz", "ku_code", "feature_code"};

char *dup_str(const char *s)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)pal_malloc(n);
    if (d)
        memcpy(d, s, n);
    return d;
}

const char *str_of(const cJSON *o, const char *name)
{
    const cJSON *x = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(x) ? x->valuestring : nullptr;
}

// Base64 text to at most cap bytes: the length, 0 for text that does not decode, -2 for a result
// longer than cap.
int b64_decode(const char *text, uint8_t *out, size_t cap)
{
    size_t n = 0;
    const size_t tl = strlen(text);
    int r = mbedtls_base64_decode(nullptr, 0, &n, (const unsigned char *)text, tl);
    if (r == MBEDTLS_ERR_BASE64_INVALID_CHARACTER)
        return 0;
    if (n > cap) {
        PR_ERR("ir code over %d bytes", (int)cap);
        return -2;
    }
    if (mbedtls_base64_decode(out, cap, &n, (const unsigned char *)text, tl) != 0)
        return 0;
    return (int)n;
}

// Microseconds of a duration: mode '0' counts carrier periods, '1' is already microseconds, any
// other mode gives 0; cut at 65000.
uint16_t time_conv(char mode, uint32_t freq, uint32_t value)
{
    uint64_t us;
    if (mode == '0')
        us = freq ? (uint64_t)value * 1000000u / freq : 0;
    else if (mode == '1')
        us = value;
    else {
        PR_DEBUG("unkown mode:%d", mode);
        us = 0;
    }
    return us > KORA_IR_DUR_MAX - 1 ? KORA_IR_DUR_MAX : (uint16_t)us;
}

// Whitespace and comments removed in place, quoted text kept.
void minify(char *s)
{
    char *o = s;
    bool q = false;
    while (*s) {
        if (q) {
            if (*s == '\\' && s[1]) {
                *o++ = *s++;
                *o++ = *s++;
                continue;
            }
            if (*s == '"')
                q = false;
            *o++ = *s++;
        } else if (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') {
            s++;
        } else if (*s == '/' && s[1] == '/') {
            while (*s && *s != '\n')
                s++;
        } else if (*s == '/' && s[1] == '*') {
            s += 2;
            while (*s && !(*s == '*' && s[1] == '/'))
                s++;
            if (*s)
                s += 2;
        } else {
            if (*s == '"')
                q = true;
            *o++ = *s++;
        }
    }
    *o = 0;
}

// A library key decoded into a new time code record's codes.
int lib_decode(const char *head, const char *body, ir_timecode *tc)
{
    uint16_t *buf = (uint16_t *)pal_malloc(KORA_IR_CODE_CAP * sizeof(uint16_t));
    if (!buf) {
        PR_ERR("malloc failed!");
        return -3;
    }
    uint8_t cnt = 0;
    uint16_t freq = 0;
    uint16_t n = kora_ir_code_decode(head, body, buf, KORA_IR_CODE_CAP, &cnt, &freq);
    if (n == 0) {
        pal_free(buf);
        return -1;
    }
    tc->code_len = n;
    tc->send_count = cnt;
    tc->feq = (uint32_t)freq * 10;
    PR_DEBUG("send_count:%d code_len:%d feq:%d", tc->send_count, tc->code_len, (int)tc->feq);
    for (uint16_t i = 0; i < n; i++)
        buf[i] = time_conv('0', tc->feq, buf[i]);
    tc->codes = buf;
    return 0;
}

int raw_report(const char *dev_id, const uint8_t *data, uint32_t len)
{
    const char *id = dev_id ? dev_id : kora_iot_get_gw_id();
    return kora_z3_dev_dp_report_sync(id ? id : "", KORA_IR_STUDY_DP, data, len, 3);
}

int state_report(const char *text)
{
    obj_dp_data dp;
    memset(&dp, 0, sizeof dp);
    dp.dpid = KORA_IR_CTL_DP;
    dp.type = 2; // string
    dp.value.dp_str = (char *)text;
    return dev_report_dp_json_async(nullptr, &dp, 1);
}

int install_hook()
{
    if (s_hook_installed)
        return 0;
    int r = kora_iot_reg_dp_cmd_cb(kora_ir_control_dp_cb);
    if (r != 0) {
        PR_ERR("ir special dp register cb error:%d", r);
        return r;
    }
    s_hook_installed = true;
    return 0;
}

// ---- version 0 ----

int v0_key(const char *key_src, const char *head, uint16_t delay, ir_timecode *tc)
{
    char *code = dup_str(key_src);
    if (!code) {
        PR_ERR("malloc failed!");
        return -3;
    }
    const char kind = code[0];
    minify(code + 1);
    int r = 0;
    tc->delay = delay;
    if (kind == '0') {
        if (!head) {
            PR_ERR("head null");
            r = -2;
        } else {
            r = lib_decode(head, code + 1, tc);
        }
    } else {
        uint8_t *buf = (uint8_t *)pal_malloc(KORA_IR_BUF_LEN);
        if (!buf) {
            PR_ERR("malloc failed!");
            pal_free(code);
            return -3;
        }
        int n = b64_decode(code + 1, buf, KORA_IR_BUF_LEN);
        if (n <= 1) {
            r = n < 0 ? -2 : -1;
        } else {
            tc->code_len = (uint16_t)(n / 2);
            tc->feq = 38000;
            tc->send_count = 1;
            tc->codes = (uint16_t *)pal_malloc(tc->code_len * sizeof(uint16_t));
            if (!tc->codes) {
                r = -3;
            } else {
                for (uint16_t i = 0; i < tc->code_len; i++)
                    tc->codes[i] = time_conv(kind, tc->feq, (uint32_t)(buf[2 * i] | buf[2 * i + 1] << 8));
                PR_DEBUG("send_count:%d code_len:%d feq:%d", tc->send_count, tc->code_len, (int)tc->feq);
            }
        }
        pal_free(buf);
    }
    pal_free(code);
    return r;
}

int v0_send(const cJSON *o)
{
    const cJSON *type = cJSON_GetObjectItem(o, "type");
    if (!cJSON_IsNumber(type) || type->valueint != 0) {
        PR_NOTICE("ir type:%d not support", cJSON_IsNumber(type) ? type->valueint : -1);
        PR_ERR("get ir config error:%d", -1);
        return -1;
    }
    const cJSON *delay = cJSON_GetObjectItem(o, "delay");
    const uint16_t d = cJSON_IsNumber(delay) ? (uint16_t)delay->valueint : 0;
    const char *head = str_of(o, "head");
    const char *keys[4];
    uint32_t n = 0;
    for (int i = 1; i <= 4; i++) {
        char name[16];
        snprintf(name, sizeof name, "key%d", i);
        const char *k = str_of(o, name);
        if (k && *k)
            keys[n++] = k;
    }
    if (n == 0) {
        PR_ERR("key_num error");
        PR_ERR("get ir config error:%d", -1);
        return -1;
    }
    PR_DEBUG("type:%d delay:%d key_num:%d", 0, d, (int)n);
    ir_timecode *tcs = (ir_timecode *)pal_calloc(n, sizeof *tcs);
    if (!tcs) {
        PR_ERR("Malloc error");
        return -3;
    }
    for (uint32_t i = 0; i < n; i++) {
        int r = v0_key(keys[i], head, d, &tcs[i]);
        if (r != 0) {
            PR_ERR("get ir code error:%d", r);
            kora_ir_control_free(tcs, n);
            return r;
        }
    }
    if (s_ir_cbs.send)
        s_ir_cbs.send(tcs, n);
    else
        kora_ir_control_free(tcs, n);
    return 0;
}

// ---- version 3 ----

int v3_key(const cJSON *k, const char *head, uint16_t delay, ir_send_key *key)
{
    key->delay = delay;
    key->relearn = cJSON_IsTrue(cJSON_GetObjectItem(k, "relearn")) ? 1 : 0;
    const cJSON *id = cJSON_GetObjectItem(k, "key_id");
    key->key_id = cJSON_IsNumber(id) ? id->valueint : 0;
    if (const char *name = str_of(k, "key")) {
        if (!(key->key = dup_str(name)))
            return -3;
    }
    const cJSON *dt = cJSON_GetObjectItem(k, "data_type");
    if (!cJSON_IsNumber(dt)) {
        PR_ERR("data_type no find");
        return -2;
    }
    const char *data = str_of(k, "data");
    if (!data) {
        PR_ERR("data no find");
        return -2;
    }
    if (dt->valueint == 0) {
        key->kind = IR_KEY_LIB;
        if (!head) {
            PR_ERR("ir header error");
            return -2; // a library key cannot be decoded without the remote's header
        }
        if (!(key->second.body = dup_str(data))) {
            PR_ERR("LIB CODE MALLOC ERR");
            return -3;
        }
        if (!(key->first = (uint8_t *)dup_str(head))) {
            PR_ERR("HEAD MALLOC ERR");
            return -3;
        }
    } else if (dt->valueint == 2) {
        key->kind = IR_KEY_FASTLZ;
        uint8_t *buf = (uint8_t *)pal_malloc(KORA_IR_BUF_LEN);
        if (!buf) {
            PR_ERR("FZ CODE MALLOC ERR");
            return -3;
        }
        int n = b64_decode(data, buf, KORA_IR_BUF_LEN);
        if (n <= 0) {
            pal_free(buf);
            if (n == 0)
                PR_ERR("b64 dec err");
            return -2;
        }
        key->first = buf;
        key->second.fz.len = (uint16_t)n;
        const cJSON *feq = cJSON_GetObjectItem(k, "feq"), *cnt = cJSON_GetObjectItem(k, "send_cnt");
        key->second.fz.feq = cJSON_IsNumber(feq) ? (uint16_t)feq->valueint : 38000;
        key->send_count = cJSON_IsNumber(cnt) ? (uint8_t)cnt->valueint : 1;
    } else {
        PR_ERR("ir data type err");
        key->kind = IR_KEY_NONE;
    }
    return 0;
}

int v3_send(const cJSON *o)
{
    const cJSON *kn = cJSON_GetObjectItem(o, "key_num");
    if (!cJSON_IsNumber(kn)) {
        PR_ERR("key_num no find");
        return -2;
    }
    int key_num = kn->valueint;
    PR_DEBUG("key_num is:%d", key_num);
    if (key_num > 10) {
        PR_NOTICE("key_num  over max is:%d", key_num);
        key_num = 10;
    }
    if (key_num <= 0) {
        PR_ERR("key find and key num not equality--find:%d---key_num:%d", 0, key_num);
        return -2;
    }
    ir_dev_ids ids = {str_of(o, "devid"), str_of(o, "v_devid")};
    const char *head = str_of(o, "head");
    if (!head)
        PR_NOTICE("head not find");
    ir_send_key *keys = (ir_send_key *)pal_calloc((size_t)key_num, sizeof *keys);
    if (!keys) {
        PR_ERR("Malloc error");
        return -3;
    }
    const cJSON *delay = cJSON_GetObjectItem(o, "delay");
    if (!cJSON_IsNumber(delay)) {
        PR_ERR("delay no find");
        kora_ir_control_free_keys(keys, (uint32_t)key_num);
        return -2;
    }
    int found = 0;
    for (int i = 1; i <= key_num; i++) {
        char name[16];
        snprintf(name, sizeof name, "key%d", i);
        const cJSON *k = cJSON_GetObjectItem(o, name);
        if (!cJSON_IsObject(k))
            continue;
        int r = v3_key(k, head, (uint16_t)delay->valueint, &keys[i - 1]);
        if (r != 0) {
            kora_ir_control_free_keys(keys, (uint32_t)key_num);
            return r;
        }
        found++;
    }
    if (found != key_num) {
        PR_ERR("key find and key num not equality--find:%d---key_num:%d", found, key_num);
        kora_ir_control_free_keys(keys, (uint32_t)key_num);
        return -2;
    }
    if (s_srv_cbs.send)
        s_srv_cbs.send(keys, (uint32_t)key_num, &ids);
    else
        kora_ir_control_free_keys(keys, (uint32_t)key_num);
    return 0;
}

// ---- version 4 ----

bool pair_of(const cJSON *rule, const char *name, uint16_t v[2])
{
    const cJSON *a = cJSON_GetObjectItem(rule, name);
    if (cJSON_GetArraySize(a) != 2)
        return false;
    for (int i = 0; i < 2; i++) {
        const cJSON *x = cJSON_GetArrayItem(a, i);
        if (!cJSON_IsNumber(x))
            return false;
        v[i] = (uint16_t)x->valueint;
    }
    return true;
}

struct lib_rule {
    uint16_t log0[2], log1[2];
    uint16_t tl, d_bit_len;
    const cJSON *fl;
};

// A key built from the rule: fixed parts, then the data bits into the positions still 0.
int v4_rule_key(const cJSON *k, const lib_rule &rl, ir_timecode *tc)
{
    if (!rl.tl || !rl.d_bit_len) {
        PR_ERR("t_len or d_bit_len is 0 :%d,%d", rl.tl, rl.d_bit_len);
        return -2;
    }
    const cJSON *cnt = cJSON_GetObjectItem(k, "cnt");
    if (!cJSON_IsNumber(cnt)) {
        PR_ERR("not find cnt item!");
        return -9;
    }
    tc->send_count = (uint8_t)cnt->valueint;
    tc->codes = (uint16_t *)pal_calloc(rl.tl, sizeof(uint16_t));
    if (!tc->codes) {
        PR_ERR("malloc failed!");
        return -3;
    }
    tc->code_len = rl.tl;
    const int nfl = cJSON_GetArraySize(rl.fl);
    for (int f = 0; f < nfl; f++) {
        const cJSON *part = cJSON_GetArrayItem(rl.fl, f);
        const cJSON *o = cJSON_GetObjectItem(part, "o"), *v = cJSON_GetObjectItem(part, "v");
        const int nv = cJSON_GetArraySize(v);
        if (!cJSON_IsNumber(o) || o->valueint < 0 || o->valueint + nv > rl.tl) {
            PR_ERR("fixed part %d outside the time code", f);
            return -2;
        }
        for (int i = 0; i < nv; i++) {
            const cJSON *x = cJSON_GetArrayItem(v, i);
            tc->codes[o->valueint + i] = cJSON_IsNumber(x) ? (uint16_t)x->valueint : 0;
        }
    }
    const char *data = str_of(k, "data");
    if (!data) {
        PR_ERR("not find data item!");
        return -9;
    }
    const uint32_t dlen = (uint32_t)strlen(data) / 2;
    if (dlen * 8 < rl.d_bit_len) {
        PR_ERR("data holds %d bits, %d needed", (int)dlen * 8, rl.d_bit_len);
        return -2;
    }
    uint8_t *bytes = (uint8_t *)pal_malloc(dlen ? dlen : 1);
    if (!bytes) {
        PR_ERR("malloc failed!");
        return -3;
    }
    if (qx_hexstr2hex(data, dlen * 2, bytes) != 0)
        PR_ERR("qx_hexstr2hex failed!");
    uint32_t bit = 0;
    for (uint32_t j = 0; j < rl.tl && bit < rl.d_bit_len; j++) {
        if (tc->codes[j] != 0)
            continue;
        if (j + 1 >= rl.tl) {
            PR_ERR("data bit %d outside the time code", (int)bit);
            pal_free(bytes);
            return -2;
        }
        const int b = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
        const uint16_t *pair = b ? rl.log1 : rl.log0;
        tc->codes[j] = pair[0];
        tc->codes[j + 1] = pair[1];
        j++;
        bit++;
    }
    pal_free(bytes);
    if (bit < rl.d_bit_len) {
        PR_ERR("data bit %d outside the time code", (int)bit);
        return -2;
    }
    return 0;
}

int v4_send(cJSON *o)
{
    const cJSON *size = cJSON_GetObjectItem(o, "size");
    if (!cJSON_IsNumber(size)) {
        PR_ERR("not find size item!");
        return -9;
    }
    const uint8_t n = (uint8_t)size->valueint;
    PR_DEBUG("keynum:%d", n);
    const char *rule_txt = str_of(o, "rule");
    cJSON *rule = rule_txt ? cJSON_Parse(rule_txt) : nullptr;
    if (!rule) {
        PR_ERR("not find rule item!");
        return -9;
    }
    lib_rule rl = {};
    const cJSON *tl = cJSON_GetObjectItem(rule, "tl"), *dl = cJSON_GetObjectItem(rule, "dl");
    if (!pair_of(rule, "log0", rl.log0) || !pair_of(rule, "log1", rl.log1) || !cJSON_IsNumber(tl) ||
        !cJSON_IsNumber(dl)) {
        PR_ERR("not find rule item!");
        cJSON_Delete(rule);
        return -9;
    }
    rl.tl = (uint16_t)tl->valueint;
    rl.d_bit_len = (uint16_t)(dl->valueint / 2);
    rl.fl = cJSON_GetObjectItem(rule, "fl");
    PR_DEBUG("log0:%d-%d log1:%d-%d", rl.log0[0], rl.log0[1], rl.log1[0], rl.log1[1]);
    PR_DEBUG("tl:%d", rl.tl);
    PR_DEBUG("dl:%d", rl.d_bit_len);
    const cJSON *feq = cJSON_GetObjectItem(o, "feq"), *delay = cJSON_GetObjectItem(o, "delay");
    int r = 0;
    if (!cJSON_IsNumber(feq)) {
        PR_ERR("not find feq item!");
        r = -9;
    } else if (!cJSON_IsNumber(delay)) {
        PR_ERR("not find delay item!");
        r = -9;
    }
    ir_timecode *tcs = nullptr;
    if (r == 0 && n) {
        PR_DEBUG("feq:%d", feq->valueint);
        PR_DEBUG("delay:%d", delay->valueint);
        tcs = (ir_timecode *)pal_calloc(n, sizeof *tcs);
        if (!tcs) {
            PR_ERR("malloc failed!");
            r = -3;
        }
    }
    for (uint8_t i = 0; r == 0 && i < n; i++) {
        char name[16];
        snprintf(name, sizeof name, "key%d", i + 1);
        const cJSON *k = cJSON_GetObjectItem(o, name);
        ir_timecode *tc = &tcs[i];
        if (!cJSON_IsObject(k)) {
            PR_ERR("not find %s item!", name);
            r = -9;
            break;
        }
        tc->code_len = rl.tl;
        tc->feq = (uint32_t)feq->valueint;
        tc->delay = (uint16_t)delay->valueint;
        if (cJSON_IsTrue(cJSON_GetObjectItem(k, "stu"))) {
            tc->send_count = 1;
            tc->feq = 38000;
            tc->delay = 300;
            const char *data = str_of(k, "data");
            if (!data) {
                PR_ERR("not find data item!");
                r = -9;
                break;
            }
            uint8_t *buf = (uint8_t *)pal_malloc(KORA_IR_BUF_LEN);
            if (!buf) {
                PR_ERR("malloc failed!");
                r = -3;
                break;
            }
            int bl = b64_decode(data, buf, KORA_IR_BUF_LEN);
            if (bl < 0) {
                r = -2;
            } else {
                tc->code_len = (uint16_t)(bl / 2);
                tc->codes = (uint16_t *)pal_calloc(tc->code_len ? tc->code_len : 1, sizeof(uint16_t));
                if (!tc->codes)
                    r = -3;
                for (uint16_t j = 0; r == 0 && j < tc->code_len; j++)
                    tc->codes[j] = time_conv('1', tc->feq, (uint32_t)(buf[2 * j] | buf[2 * j + 1] << 8));
            }
            pal_free(buf);
        } else {
            r = v4_rule_key(k, rl, tc);
        }
    }
    cJSON_Delete(rule);
    if (r != 0) {
        if (tcs)
            kora_ir_control_free(tcs, n);
        return r;
    }
    char *txt = cJSON_PrintUnformatted(o);
    if (s_ir_cbs.send_lib_rule)
        s_ir_cbs.send_lib_rule(tcs, n, txt, txt ? (uint32_t)strlen(txt) : 0);
    else
        kora_ir_control_free(tcs, n);
    cJSON_free(txt);
    return 0;
}

// ---- RF ----

int rf_info(cJSON *o)
{
    const char *ctl = str_of(o, "control");
    if (!ctl) {
        PR_ERR("not found control");
        return -8;
    }
    static const char *const study[] = {"rf_study", "rfstudy_exit", "rf_shortstudy", "rfshortstudy_exit"};
    static const char *const send[] = {"send_config", "send_pair", "send_cmd", "rfstudy_send"};
    for (int i = 0; i < 4; i++) {
        if (strcmp(ctl, study[i]) == 0) {
            PR_DEBUG("rf_study_state_cb mode:%d", i);
            if (s_rf_cbs.study_state)
                s_rf_cbs.study_state(i);
            return 0;
        }
    }
    for (int i = 0; i < 4; i++) {
        if (strcmp(ctl, send[i]) == 0) {
            cJSON_DeleteItemFromObject(o, "rf_type");
            char *txt = cJSON_PrintUnformatted(o);
            if (!txt)
                return -3;
            if (s_rf_cbs.send)
                s_rf_cbs.send(txt, (uint32_t)strlen(txt), i);
            cJSON_free(txt);
            return 0;
        }
    }
    return 0;
}

int run_command(const char *text)
{
    cJSON *o = cJSON_Parse(text);
    if (!o) {
        PR_ERR("json parse fails %s", text);
        return -8;
    }
    int r = 0;
    if (cJSON_GetObjectItem(o, "rf_type")) {
        PR_NOTICE("found rf dp ir_ctl");
        int e = rf_info(o);
        if (e != 0)
            PR_ERR("kora_get_rf_info err :%d", e);
        cJSON_Delete(o);
        return 0;
    }
    const char *ctl = str_of(o, "control");
    if (!ctl) {
        PR_ERR("not found control");
        cJSON_Delete(o);
        return -8;
    }
    const char *vs = str_of(o, "ver");
    const int ver = vs ? atoi(vs) : 0;
    PR_DEBUG("ir data ver is %s", vs ? vs : "");
    PR_DEBUG("control_obj:%s", ctl);
    const bool st = strcmp(ctl, "study") == 0, st_exit = strcmp(ctl, "study_exit") == 0,
               send = strcmp(ctl, "send_ir") == 0;
    if (ver == 0) {
        if (st || st_exit) {
            PR_DEBUG("study_ctl_cb mode:%d", st ? 0 : 1);
            if (s_ir_cbs.study_state)
                s_ir_cbs.study_state(st ? 0 : 1);
        } else if (send) {
            r = v0_send(o);
        }
    } else if (ver == 3) {
        if (st || st_exit) {
            PR_DEBUG("study_ctl_cb mode:%d", st ? 0 : 1);
            ir_dev_ids ids = {str_of(o, "devid"), str_of(o, "vir_devid")};
            if (s_srv_cbs.study)
                s_srv_cbs.study(st ? 0 : 1, &ids);
        } else if (send) {
            r = v3_send(o);
        }
    } else if (ver == 4) {
        if (send)
            r = v4_send(o);
    } else {
        PR_ERR("Illegal ir version:%d!", ver);
    }
    if (strcmp(ctl, "irlib_download") == 0) {
        char *txt = cJSON_PrintUnformatted(o);
        if (txt) {
            void (*cb)(const char *, uint32_t) = s_srv_cbs.lib_download ? s_srv_cbs.lib_download : s_ir_cbs.lib_download;
            if (cb)
                cb(txt, (uint32_t)strlen(txt));
            cJSON_free(txt);
        }
    }
    if (r != 0)
        PR_ERR("ir control process error:%d", r);
    cJSON_Delete(o);
    return r;
}

// The callback table of one user (IR, RF or the IR service), once the DP hook is installed.
template <typename T> int control_init(T *slot, const T *cbs, const char *ok_line)
{
    if (!cbs) {
        PR_ERR("invalid parm");
        return -2;
    }
    int r = install_hook();
    if (r != 0)
        return r;
    *slot = *cbs;
    PR_DEBUG("%s", ok_line);
    return 0;
}

} // namespace

int kora_ir_control_init(const ir_control_cbs *cbs) { return control_init(&s_ir_cbs, cbs, "ir control ok"); }

int kora_rf_control_init(const rf_control_cbs *cbs) { return control_init(&s_rf_cbs, cbs, "rf control ok"); }

int kora_ir_control_sever_init(const ir_server_cbs *cbs)
{
    return control_init(&s_srv_cbs, cbs, "kora_ir_control_sever_init ok");
}

int kora_ir_control_dp_cb(uint16_t dpid, const cJSON *value)
{
    if (dpid != KORA_IR_CTL_DP)
        return 0;
    PR_DEBUG("start process ir ctl dp...");
    if (!cJSON_IsString(value) || !value->valuestring)
        PR_ERR("invalid parm");
    else
        run_command(value->valuestring);
    return KORA_IR_DP_HANDLED;
}

int kora_ir_study_fail_report(void)
{
    uint8_t b[9] = {0};
    b[8] = (uint8_t)s_fail_cnt.fetch_add(1);
    int r = raw_report(nullptr, b, sizeof b);
    if (r != 0)
        PR_ERR("report study ir error:%d", r);
    return r;
}

int kora_ir_study_report(const char *dev_id, const uint8_t *data, uint32_t len)
{
    if (!data) {
        PR_ERR("invalid parm");
        return -2;
    }
    if (len == 0 || len > 2047) {
        PR_DEBUG("study code len error:%d", (int)len);
        if (s_srv_cbs.study) {
            PR_DEBUG("study exit");
            s_srv_cbs.study(1, nullptr);
        }
        kora_ir_study_fail_report();
        return -1;
    }
    const size_t b64 = 4 * (len / 3) + (len % 3 ? 4 : 0) + 21;
    char *txt = (char *)pal_malloc(b64 + 50);
    if (!txt) {
        PR_ERR("MALLOC FAILED!");
        kora_ir_study_fail_report();
        return -2;
    }
    static const char head[] = "{\"ver\":\"3\",\"ir_feq\":38000,\"data\":\"";
    memcpy(txt, head, sizeof head - 1);
    size_t n = 0;
    mbedtls_base64_encode((unsigned char *)txt + sizeof head - 1, b64, &n, data, len);
    memcpy(txt + sizeof head - 1 + n, "\"}", 2);
    int r = raw_report(dev_id, (const uint8_t *)txt, (uint32_t)(sizeof head - 1 + n + 2));
    if (r != 0)
        PR_ERR("report study ir error:%d", r);
    pal_free(txt);
    return r;
}

int kora_ir_study_code_report(const uint16_t *samples, uint32_t cnt)
{
    if (!samples) {
        PR_ERR("invalid parm");
        return -2;
    }
    if (cnt == 0 || cnt > 1023) {
        PR_ERR("study code len error:%d", (int)cnt);
        PR_DEBUG("study exit");
        if (s_ir_cbs.study_state)
            s_ir_cbs.study_state(1);
        kora_ir_study_fail_report();
        return -1;
    }
    uint8_t *b = (uint8_t *)pal_malloc(cnt * 2);
    if (!b) {
        PR_ERR("MALLOC FAILED!");
        return -3;
    }
    for (uint32_t i = 0; i < cnt; i++) {
        uint16_t v = samples[i] > KORA_IR_DUR_MAX - 1 ? KORA_IR_DUR_MAX : samples[i];
        b[2 * i] = (uint8_t)v;
        b[2 * i + 1] = (uint8_t)(v >> 8);
    }
    int r = raw_report(nullptr, b, cnt * 2);
    if (r != 0)
        PR_ERR("report study ir error:%d", r);
    pal_free(b);
    return r;
}

int kora_ir_study_state_report(int flag)
{
    return state_report(flag == 0 ? "{\\\"control\\\":\\\"study\\\"}" : "{\\\"control\\\":\\\"study_exit\\\"}");
}

int kora_rf_study_state_report(int flag)
{
    return state_report(flag == 0 ? "{\\\"control\\\":\\\"rfstudy_send\\\"}" : "{\\\"control\\\":\\\"rfstudy_exit\\\"}");
}

int kora_rf_study_report(const uint8_t *data, uint32_t len, uint32_t limit)
{
    if (!data) {
        PR_ERR("invalid parm");
        return -2;
    }
    if (len == 0 || len >= limit) {
        PR_ERR("rf study code len err! len:%d", (int)len);
        PR_DEBUG("rfstudy exit");
        if (s_rf_cbs.study_state)
            s_rf_cbs.study_state(1);
        kora_ir_study_fail_report();
        return -1;
    }
    int r = raw_report(nullptr, data, len);
    if (r != 0)
        PR_ERR("report study rf error:%d", r);
    return r;
}

int kora_ir_attribute_report(uint8_t type, uint32_t ver, const char *dev_id, const char *extra)
{
    if (!dev_id || type >= sizeof k_attr_names / sizeof k_attr_names[0]) {
        PR_ERR("INVALID_PARM !");
        return -2;
    }
    char *val = (char *)pal_malloc(256);
    if (!val) {
        PR_ERR("Malloc is err NULL");
        return -3;
    }
    // No trailing comma without extra members: the value stays valid JSON.
    snprintf(val, 256, "{\"ir_device_issue_type\":\"%s\",\"ir_device_issue_version\":\"%u\"%s%s}",
             k_attr_names[type], (unsigned)ver, extra && *extra ? "," : "", extra ? extra : "");
    cJSON *body = cJSON_CreateObject();
    if (!body) {
        PR_ERR("cJSON creat err!");
        pal_free(val);
        return -7;
    }
    cJSON_AddStringToObject(body, "devId", dev_id);
    cJSON_AddStringToObject(body, "value", val);
    pal_free(val);
    char *txt = cJSON_PrintUnformatted(body);
    cJSON_Delete(body);
    if (!txt)
        return -8;
    PR_DEBUG("post data:%s", txt);
    cJSON *res = nullptr;
    int r = iot_httpc_gw_common_post("kora.device.infrared.attribute.batch.save", "1.0", txt, nullptr, &res);
    cJSON_free(txt);
    cJSON_Delete(res);
    if (r != 0) {
        PR_ERR("http post err:%d", r);
        return r;
    }
    PR_NOTICE("KORA_IR_ATTRIBUTE_REPORT SUCC!!!");
    return 0;
}

int kora_ir_lib2timecode(const char *head, const char *body, ir_timecode **out)
{
    if (!head || !body || !out) {
        PR_ERR("kora_ir_lib2timecode invalid parm");
        return -2;
    }
    ir_timecode *tc = (ir_timecode *)pal_calloc(1, sizeof *tc);
    if (!tc) {
        PR_ERR("Malloc error");
        return -3;
    }
    tc->delay = 300;
    int r = lib_decode(head, body, tc);
    if (r != 0) {
        pal_free(tc);
        return r;
    }
    *out = tc;
    return 0;
}

int kora_rf_data_analysis(const char *json, rf_send_key **out, uint32_t *cnt)
{
    if (!json || !out || !cnt) {
        PR_ERR("invalid parm");
        return -2;
    }
    cJSON *o = cJSON_Parse(json);
    if (!o) {
        PR_ERR("qx_cJSON_Parse failed!");
        return -8;
    }
    uint32_t n = 0;
    const cJSON *keys[10];
    for (; n < 10; n++) {
        char name[16];
        snprintf(name, sizeof name, "key%d", (int)n + 1);
        if (!(keys[n] = cJSON_GetObjectItem(o, name)))
            break;
    }
    if (n == 0) {
        PR_ERR("rf keynum is zero!");
        cJSON_Delete(o);
        return -2;
    }
    PR_NOTICE("rf keynum:%d", (int)n);
    rf_send_key *rk = (rf_send_key *)pal_calloc(n, sizeof *rk);
    if (!rk) {
        PR_ERR("kora_rf_data_analysis Malloc failed!");
        cJSON_Delete(o);
        return -3;
    }
    int r = 0;
    const char *ctl = str_of(o, "control");
    auto num = [](const cJSON *k, const char *name) {
        const cJSON *x = cJSON_GetObjectItem(k, name);
        return cJSON_IsNumber(x) ? x->valueint : 0;
    };
    if (!ctl) {
        PR_ERR("cjson get control obj failed!");
        r = -9;
    } else if (strcmp(ctl, "rfstudy_send") == 0) {
        for (uint32_t i = 0; r == 0 && i < n; i++) {
            rk[i].kind = 1;
            rk[i].times = (uint8_t)num(keys[i], "times");
            const char *code = str_of(keys[i], "code");
            uint8_t *buf = (uint8_t *)pal_malloc(KORA_IR_BUF_LEN);
            int bl = buf && code ? b64_decode(code, buf, KORA_IR_BUF_LEN) : -2;
            if (!buf)
                r = -3;
            else if (bl < 0)
                r = -2;
            if (r == 0) {
                rk[i].code = buf;
                rk[i].code_len = (uint16_t)bl;
            } else {
                pal_free(buf);
            }
        }
    } else {
        const cJSON *feq = cJSON_GetObjectItem(o, "feq"), *rate = cJSON_GetObjectItem(o, "rate");
        if (!cJSON_IsNumber(feq) || !cJSON_IsNumber(rate)) {
            PR_ERR("cjson get feq obj failed!");
            r = -9;
        }
        for (uint32_t i = 0; r == 0 && i < n; i++) {
            rk[i].feq = (uint8_t)feq->valueint;
            rk[i].rate = (uint16_t)rate->valueint;
            rk[i].kind = 0;
            rk[i].delay = (uint16_t)num(keys[i], "delay");
            rk[i].times = (uint8_t)num(keys[i], "times");
            rk[i].intervals = (uint16_t)num(keys[i], "intervals");
            const char *code = str_of(keys[i], "code");
            if (!code) {
                r = -9;
                break;
            }
            PR_DEBUG("rf code:%s", code);
            const uint32_t bl = (uint32_t)strlen(code) / 2;
            if (!(rk[i].code = (uint8_t *)pal_malloc(bl ? bl : 1))) {
                r = -3;
                break;
            }
            qx_hexstr2hex(code, bl * 2, rk[i].code);
            rk[i].code_len = (uint16_t)bl;
        }
    }
    cJSON_Delete(o);
    if (r != 0) {
        kora_rf_control_free(rk, n);
        return r;
    }
    *out = rk;
    *cnt = n;
    return 0;
}

int kora_ir_control_free(ir_timecode *codes, uint32_t cnt)
{
    if (!codes) {
        PR_ERR("invalid parm");
        return -2;
    }
    for (uint32_t i = 0; i < cnt; i++)
        pal_free(codes[i].codes);
    pal_free(codes);
    return 0;
}

int kora_ir_control_free_keys(ir_send_key *keys, uint32_t cnt)
{
    if (!keys) {
        PR_ERR("invalid parm");
        return -2;
    }
    for (uint32_t i = 0; i < cnt; i++) {
        pal_free(keys[i].first);
        if (keys[i].kind == IR_KEY_LIB)
            pal_free(keys[i].second.body);
        pal_free(keys[i].key);
    }
    pal_free(keys);
    return 0;
}

int kora_rf_control_free(rf_send_key *keys, uint32_t cnt)
{
    if (!keys) {
        PR_ERR("invalid parm");
        return -2;
    }
    for (uint32_t i = 0; i < cnt; i++)
        pal_free(keys[i].code);
    pal_free(keys);
    return 0;
}

int qx_hexstr2hex(const char *text, uint32_t len, uint8_t *out)
{
    auto v = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9')
            return (uint8_t)(c - '0');
        if (c >= 'a' && c <= 'f')
            return (uint8_t)(c - 'a' + 10);
        if (c >= 'A' && c <= 'F')
            return (uint8_t)(c - 'A' + 10);
        return 0;
    };
    if (!text || !out)
        return 0;
    for (uint32_t i = 0; i + 1 < len; i += 2)
        out[i / 2] = (uint8_t)(v(text[i]) << 4 | v(text[i + 1]));
    return 0;
}

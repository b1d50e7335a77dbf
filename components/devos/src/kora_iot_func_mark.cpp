// Ability marks.
#include "kora_iot_func_mark.h"

#include "base_event.h"
#include "kora_gw_base_event.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>

namespace {

#define ABILITY_KEY "gw_sensor_ablity"

const char *const k_keys[FUNC_MARK_NUM] = {"deabiGTwA9", "deabiRq2oU", "deabilxxIm",
                                           "deabipuWFx", "deabiUryQ9", "deabiAvspQ"};
const int k_defaults[FUNC_MARK_NUM] = {0, 30, 0, 0, 200, 0};
// Bit of each type in the change mask, and the order in which listeners hear the bits.
const int k_bit_of_type[FUNC_MARK_NUM] = {1, 2, 0, 3, 4, 5};
const int k_type_of_bit[FUNC_MARK_NUM] = {2, 0, 1, 3, 4, 5};
const int k_notify_bits[FUNC_MARK_NUM] = {0, 2, 1, 3, 4, 5};

int s_marks[FUNC_MARK_NUM] = {0, 30, 0, 0, 200, 0};
KORA_IOT_FUNC_MARK_CB s_cbs[FUNC_MARK_CB_MAX];
int s_cb_num = 0;
// The callbacks and marks: a service may register while the cloud's ability notice runs.
std::mutex s_mu;
int s_inited = 0;

int mark_from(const cJSON *obj, int type)
{
    const cJSON *v = obj ? cJSON_GetObjectItem(obj, k_keys[type]) : nullptr;
    if (!cJSON_IsString(v))
        return k_defaults[type];
    const char *t = v->valuestring;
    switch (type) {
    case 0:
        return strcmp(t, "3s") == 0;
    case 1:
        return strcasecmp(t, "FFFF") == 0 ? -1 : 30;
    case 4:
        return atoi(t);
    default:
        return strcmp(t, "true") == 0;
    }
}

} // namespace

void kora_gw_func_mark_init(void)
{
    if (s_inited)
        return;
    s_inited = 1;
    PR_NOTICE("kora gw func mark init");
    qx_subscribe_event(EVENT_SENIOR_ABILITY, "gw_svc_user", kora_gw_func_mark_ability_cb, SUBSCRIBE_TYPE_NORMAL);
    gw_event_subscribe(GW_EVT_RESET_STAT, "gw_func_mark", kora_gw_func_mark_reset_cb, SUBSCRIBE_TYPE_NORMAL);
    uint8_t *d = nullptr;
    uint32_t n = 0;
    int rt = wd_common_read(ABILITY_KEY, &d, &n);
    if (rt != 0) {
        PR_ERR("gw ablity read err ,ret = %d", rt);
        return;
    }
    if (!d)
        return;
    PR_NOTICE("uf ablity read : %.*s", (int)n, (const char *)d);
    cJSON *obj = cJSON_ParseWithLength((const char *)d, n);
    if (!obj) {
        PR_ERR("%s json parse err, size = %d", ABILITY_KEY, (int)n);
    } else {
        std::lock_guard<std::mutex> g(s_mu);
        for (int t = 0; t < FUNC_MARK_NUM; t++)
            s_marks[t] = mark_from(cJSON_IsObject(obj) ? obj : nullptr, t);
        cJSON_Delete(obj);
    }
    wd_common_free(d);
}

int kora_iot_func_mark_cb_register(KORA_IOT_FUNC_MARK_CB cb)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_cb_num >= FUNC_MARK_CB_MAX) {
        PR_ERR("kora_iot_func_mark_cb_register failed.");
        return -1;
    }
    s_cbs[s_cb_num++] = cb;
    return 0;
}

int kora_iot_func_mark_get(int type, int *value)
{
    if (type < 0 || type >= FUNC_MARK_NUM || !value)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    *value = s_marks[type];
    return 0;
}

int kora_gw_func_mark_ability_cb(void *data)
{
    cJSON *obj = (cJSON *)data;
    PR_DEBUG("gw base ability noitfy...");
    int nv[FUNC_MARK_NUM];
    if (obj) {
        for (int t = 0; t < FUNC_MARK_NUM; t++)
            nv[t] = mark_from(obj, t);
    } else {
        PR_DEBUG("gw base ability value delete");
        memset(nv, 0, sizeof nv);
    }
    unsigned mask = 0;
    int marks[FUNC_MARK_NUM];
    KORA_IOT_FUNC_MARK_CB cbs[FUNC_MARK_CB_MAX];
    int cb_num;
    {
        std::lock_guard<std::mutex> g(s_mu);
        PR_DEBUG("gw old ablity : %d, %d, %d, %d, %d, %d", s_marks[2], s_marks[0], s_marks[1], s_marks[3],
                 s_marks[4], s_marks[5]);
        for (int t = 0; t < FUNC_MARK_NUM; t++) {
            if (nv[t] != s_marks[t]) {
                s_marks[t] = nv[t];
                mask |= 1u << k_bit_of_type[t];
            }
        }
        memcpy(marks, s_marks, sizeof marks);
        cb_num = s_cb_num;
        memcpy(cbs, s_cbs, sizeof cbs);
    }
    PR_NOTICE("kora hardware cloud ablity mask 0x%04x", mask);
    if (!mask)
        return 0;
    char *text = obj ? cJSON_PrintUnformatted(obj) : nullptr;
    const char *store = obj ? text : "null";
    if (!store)
        return 0;
    PR_DEBUG("uf ablity write: %s", store);
    int rt = wd_common_write(ABILITY_KEY, (const uint8_t *)store, (uint32_t)strlen(store) + 1);
    cJSON_free(text);
    if (rt != 0) {
        PR_ERR("uf write err, ret: %s", ABILITY_KEY);
        return 0;
    }
    for (int i = 0; i < cb_num; i++) {
        for (int b : k_notify_bits) {
            if (mask & (1u << b)) {
                int type = k_type_of_bit[b];
                cbs[i](type, marks[type]);
            }
        }
    }
    return 0;
}

int kora_gw_func_mark_reset_cb(void *data)
{
    if (!data) {
        PR_ERR("Param invalid.");
        return -2;
    }
    int type = *(int *)data;
    if (type == 0 || type == 3 || type == 4) {
        PR_DEBUG("delete hardware ability");
        wd_common_delete(ABILITY_KEY);
    }
    return 0;
}

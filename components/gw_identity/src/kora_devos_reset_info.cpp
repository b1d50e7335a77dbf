// The record of the gateway's last reset.
#include "kora_devos_reset_info.h"

#include "gw_cntl.h"
#include "kora_ws_db_kv.h"
#include "pal_log.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#define LAST_RESET_KEY "last_reset_info_new"

void kora_devos_last_reset_info_write(int type)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    cJSON *o = nullptr;
    if (wd_common_read(LAST_RESET_KEY, &d, &n) == 0) {
        o = cJSON_ParseWithLength((const char *)d, n);
        wd_common_free(d);
    }
    cJSON *t = o ? cJSON_GetObjectItem(o, "type") : nullptr;
    if (t) {
        if (cJSON_IsNumber(t) && t->valueint != 0 && type == 0)
            cJSON_SetNumberValue(t, 0);
        else {
            cJSON_Delete(o);
            return;
        }
    } else {
        const char *region = get_gw_cntl()->gw_wsm.region;
        if (region[0]) {
            cJSON_Delete(o);
            o = cJSON_CreateObject();
            if (!o)
                return;
            char r[sizeof get_gw_cntl()->gw_wsm.region];
            memcpy(r, region, sizeof r);
            r[sizeof r - 1] = 0;
            cJSON_AddStringToObject(o, "region", r);
            cJSON_AddNumberToObject(o, "type", type);
        }
    }
    if (!o)
        return;
    char *text = cJSON_PrintUnformatted(o);
    cJSON_Delete(o);
    if (!text)
        return;
    int rt = wd_common_write(LAST_RESET_KEY, (const uint8_t *)text, (uint32_t)strlen(text) + 1);
    if (rt != 0)
        PR_ERR("ret:%d", rt);
    cJSON_free(text);
}

int kora_devos_last_reset_info_read(char *region_out)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    int rt = wd_common_read(LAST_RESET_KEY, &d, &n);
    if (rt != 0)
        return rt;
    cJSON *o = cJSON_ParseWithLength((const char *)d, n);
    wd_common_free(d);
    if (!o)
        return 0;
    cJSON *t = cJSON_GetObjectItem(o, "type");
    cJSON *r = cJSON_GetObjectItem(o, "region");
    rt = -2;
    if (cJSON_IsNumber(t) && t->valueint == 0 && cJSON_IsString(r) && region_out) {
        snprintf(region_out, 3, "%s", r->valuestring);
        rt = 0;
    }
    cJSON_Delete(o);
    return rt;
}

int kora_devos_last_reset_info_delete(void)
{
    int rt = wd_common_delete(LAST_RESET_KEY);
    return rt == -6 ? 0 : rt;
}

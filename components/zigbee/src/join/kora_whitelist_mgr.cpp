// The cloud's side of the join whitelist: ids from the cloud go to the host (0x16) and onto this
// process's list; the network information goes back to the cloud only.
#include "kora_whitelist_mgr.h"

#include "kora_gw_host_whitelist.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "subdev_limit.h"

#include <stdio.h>
#include <string.h>

namespace {

kora_whitelist_add_send_fn s_add = nullptr;
kora_whitelist_info_req_fn s_info = nullptr;

void join_reply(int code)
{
    if (code < 0 || code > 2)
        code = 0;
    char text[256];
    snprintf(text, sizeof(text), "{\"reqType\":\"zigbee_join_whitelist\",\"errCode\":%d}", code);
    mqc_app_ext_proto_data_rept(text, 1);
}

} // namespace

int kora_whitelist_mgr_join_req(cJSON *data)
{
    if (subdev_limit_is_cnt_over_max()) {
        PR_WARN("dev count is over max");
        join_reply(1);
        return -1;
    }
    if (!s_add) {
        PR_WARN("g_cb_mgr.dev_add is null");
        join_reply(0);
        return -1;
    }
    cJSON *timeout = cJSON_GetObjectItemCaseSensitive(data, "timeout");
    if (!cJSON_IsNumber(timeout)) {
        PR_ERR("timeout params not invailed");
        join_reply(2);
        return -8;
    }
    cJSON *cids = cJSON_GetObjectItemCaseSensitive(data, "cids");
    if (!cJSON_IsArray(cids)) {
        join_reply(2);
        PR_ERR("cids params not invailed");
        return -8;
    }
    uint32_t t = timeout->valueint < 0 ? 0 : (uint32_t)timeout->valueint;
    int n = cJSON_GetArraySize(cids);
    for (int i = 0; i < n; i++) {
        cJSON *e = cJSON_GetArrayItem(cids, i);
        if (!e)
            return -9;
        if (!cJSON_IsString(e) || !e->valuestring) {
            PR_WARN("cids element %d is not a device id, skipped", i);
            continue;
        }
        s_add(e->valuestring, t);
        kora_gw_host_whitelist_add(e->valuestring, t);
    }
    if (s_info)
        s_info();
    return 0;
}

int kora_whitelist_mgr_info_req(cJSON *)
{
    if (s_info)
        s_info();
    return 0;
}

int kora_whitelist_mgr_init(kora_whitelist_add_send_fn add, kora_whitelist_info_req_fn info)
{
    s_add = add;
    s_info = info;
    mqc_app_reg_ext_proto("zigbee_join_whitelist", kora_whitelist_mgr_join_req);
    return mqc_app_reg_ext_proto("zigbee_network_info", kora_whitelist_mgr_info_req);
}

int kora_whitelist_mgr_net_info_rpt(const uint8_t *rec)
{
    if (!rec)
        return -2;
    char expan[17];
    memcpy(expan, rec + 22, 16);
    expan[16] = 0;
    char key[33];
    for (int i = 0; i < 16; i++)
        snprintf(key + 2 * i, 3, "%02x", rec[39 + i]);
    char text[256];
    int n = snprintf(text, sizeof(text),
                     "{\"reqType\":\"zigbee_network_info\",\"info\":{\"zigChannel\":%u,\"pan\":\"%04x\","
                     "\"expan\":\"%s\",\"nwkkey\":\"%s\"}}",
                     rec[55], (unsigned)(rec[20] | (rec[21] << 8)), expan, key);
    memset(key, 0, sizeof(key));
    if (n < 0 || n >= (int)sizeof(text))
        return -1;
    mqc_app_ext_proto_data_rept(text, 1);
    memset(text, 0, sizeof(text));
    return 0;
}

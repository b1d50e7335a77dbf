// Public API of the gateway layer: data points, MQTT helpers, media, map uploads, settings and raw
// HTTP. Each operation forwards to its module; the pre-handle hooks come first where a slot exists.
#include "kora_iot_com_api.h"

#include "dev_cntl.h"
#include "kora_iot_pre_handle.h"
#include "kora_svc_devos.h"
#include "kora_tls.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_time.h"
#include "upload_notification.h"

#include <stdio.h>
#include <string.h>

// ---- Data points ----

DP_CNTL_S *kora_iot_get_dp_cntl(const char *dev_id, uint8_t dpid)
{
    return get_dev_dp_cntl(dev_id, dpid);
}

DP_PROP_VALUE_U *kora_iot_get_dp_prop(const char *dev_id, uint8_t dpid)
{
    DP_CNTL_S *dp = get_dev_dp_cntl(dev_id, dpid);
    return dp ? &dp->prop : nullptr;
}

int kora_iot_reg_dp_rept_cb(const sf_dp_rept_cbs *cbs)
{
    return sf_regist_dp_rept_cb(cbs);
}

int kora_iot_reg_dp_cmd_cb(int (*cb)(uint16_t dpid, const cJSON *value))
{
    return sf_dp_cnt_reg(cb);
}

int kora_iot_dp_get_from_cloud(const uint8_t *dpid, uint32_t cnt, recv_obj_dp_cmd **obj, recv_raw_dp_cmd **raw)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_DP_GET_FROM_CLOUD_CB>(IOT_PRE_DP_GET_FROM_CLOUD, &rt, dpid, cnt, obj, raw))
        return rt;
    if (!obj || !raw)
        return -2;
    return sf_dp_get_from_cloud(dpid, cnt, obj, raw);
}

namespace {

int obj_report(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, uint32_t force, uint8_t form)
{
    obj_dp_rept r = {dev_id, dps, cnt, force, form, 0, 0};
    return qx_dp_report(DP_REPT_OBJ, &r);
}

} // namespace

int dev_report_dp_json_async_opt(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, const dp_rept_obj_opt *opt)
{
    obj_dp_rept r = {dev_id, dps, cnt, 0, 0, 0, 0};
    if (opt) {
        r.force_send = opt->force_send;
        r.form = opt->form;
        r.add_seq = opt->add_seq;
        r.seq = opt->seq;
    }
    return qx_dp_report(DP_REPT_OBJ, &r);
}

int dev_report_dp_json_async_ext(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    return obj_report(dev_id, dps, cnt, 1, 0);
}

int dev_report_dp_json_async_force(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    // Every DP goes, changed or not, in the query form.
    return obj_report(dev_id, dps, cnt, 1, 1);
}

int dev_report_dp_json_async_ext_force(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    return obj_report(dev_id, dps, cnt, 1, 1);
}

int dev_report_dp_json_async_tp2(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    return obj_report(dev_id, dps, cnt, 0, 2);
}

int dev_report_dp_json_async_ext_tp2(const char *dev_id, const obj_dp_data *dps, uint32_t cnt)
{
    return obj_report(dev_id, dps, cnt, 1, 2);
}

int dev_report_dp_raw_sync_opt(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len,
                               const dp_rept_sync_opt *opt, const char *time_str)
{
    raw_dp_rept r = {};
    r.dev_id = dev_id;
    r.dpid = dpid;
    r.data = data;
    r.len = len;
    r.time_str = time_str;
    r.timeout = 5;
    r.retransmit = 1;
    if (opt) {
        r.timeout = opt->timeout;
        r.retransmit = opt->flag;
        r.add_seq = opt->add_seq;
        r.seq = opt->seq;
    }
    return qx_dp_report(DP_REPT_RAW, &r);
}

int dev_report_dp_json_async_with_opt(const char *dev_id, const obj_dp_data *dps, uint32_t cnt,
                                      const dp_rept_time_opt *opt)
{
    if (!opt || opt->time == 0 || !dps || cnt == 0)
        return obj_report(dev_id, dps, cnt, opt ? opt->flag : 0, opt ? opt->kind : 0);
    // The caller keeps its records: the frame's time goes into a copy.
    obj_dp_data *copy = (obj_dp_data *)pal_malloc(sizeof(obj_dp_data) * cnt);
    if (!copy)
        return -3;
    memcpy(copy, dps, sizeof(obj_dp_data) * cnt);
    for (uint32_t i = 0; i < cnt; i++)
        copy[i].time_stamp = opt->time;
    int r = obj_report(dev_id, copy, cnt, opt->flag, opt->kind);
    pal_free(copy);
    return r;
}

int dev_report_dp_raw_sync_with_opt(const char *dev_id, uint8_t dpid, const uint8_t *data, uint32_t len,
                                    const dp_rept_raw_time_opt *opt, uint32_t extra)
{
    (void)extra;
    dp_rept_sync_opt o = {5, 1, 0, 0};
    char t[12];
    const char *time_str = nullptr;
    if (opt) {
        o.timeout = opt->timeout;
        o.flag = opt->flag;
        if (opt->time) {
            snprintf(t, sizeof(t), "%u", (unsigned)opt->time);
            time_str = t;
        }
    }
    return dev_report_dp_raw_sync_opt(dev_id, dpid, data, len, &o, time_str);
}

int dev_report_dp_stat_sync_opt(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, const dp_rept_sync_opt *opt)
{
    stat_dp_rept r = {dev_id, dps, cnt, 5, 1, 0, 0};
    if (opt) {
        r.timeout = opt->timeout;
        r.keep_on_fail = opt->flag;
        r.add_seq = opt->add_seq;
        r.seq = opt->seq;
    }
    return qx_dp_report(DP_REPT_STAT, &r);
}

int dev_report_dp_stat_sync_extend(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, uint32_t timeout_s,
                                   uint32_t options)
{
    stat_dp_rept r = {dev_id, dps, cnt, timeout_s, options, 0, 0};
    return qx_dp_report(DP_REPT_STAT, &r);
}

// ---- MQTT helpers ----

int kora_iot_reg_mqc_protocol(int32_t proto, MQ_PRO_HANDLE_CB handler)
{
    return mqc_app_reg_proto_handler(proto, handler);
}

int kora_iot_mqc_prot_data_rept(int32_t proto, const char *data, uint8_t qos, uint32_t timeout_s,
                                MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    return mqc_prot_data_rept(proto, data, qos, timeout_s, cb, prv);
}

int kora_iot_mqc_disconnect(void)
{
    mqc_app_disconnect();
    return 0;
}

int kora_iot_mqc_restart(void)
{
    mqc_app_restart();
    return 0;
}

int kora_iot_get_wakeup_data(uint8_t *buf, uint32_t *len)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_PACKET_DATA_CB>(IOT_PRE_GET_WAKEUP_DATA, &rt, buf, len))
        return rt;
    if (!buf || !len)
        return -2;
    return mqc_get_wakeup_data(buf, len);
}

int kora_iot_get_heartbeat_data(uint8_t *buf, uint32_t *len)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_PACKET_DATA_CB>(IOT_PRE_GET_HEARTBEAT_DATA, &rt, buf, len))
        return rt;
    if (!buf || !len)
        return -2;
    return mqc_get_heartbeat_data(buf, len);
}

int kora_iot_mqc_get_keepalive(void)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_NO_ARG_CB>(IOT_PRE_MQC_GET_KEEPALIVE, &rt))
        return rt;
    return mqc_app_get_keepalive();
}

int kora_iot_mqc_unsub_wakeup(void)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_NO_ARG_CB>(IOT_PRE_MQC_UNSUB_WAKEUP, &rt))
        return rt;
    return mqc_app_unsub_wakeup();
}

int kora_iot_mqc_subscribe(const char *topic)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_MQC_SUBSCRIBE_CB>(IOT_PRE_MQC_SUBSCRIBE, &rt, topic))
        return rt;
    return mqc_app_subscribe(topic);
}

int kora_iot_mqc_get_socket_fd(void)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_NO_ARG_CB>(IOT_PRE_MQC_GET_SOCKET_FD, &rt))
        return rt;
    return mqc_app_get_socket_fd();
}

int kora_iot_send_custom_mqtt_msg(int32_t proto, const char *data)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_SEND_CUSTOM_MQTT_MSG_CB>(IOT_PRE_SEND_CUSTOM_MQTT_MSG, &rt, proto, data))
        return rt;
    return mqc_send_custom_mqtt_msg(proto, data);
}

int kora_iot_mqc_topic_pub(const char *topic, int32_t proto, const char *data)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_MQC_TOPIC_PUB_CB>(IOT_PRE_MQC_TOPIC_PUB, &rt, topic, proto, data))
        return rt;
    return mqc_app_topic_pub(topic, proto, data);
}

int kora_iot_media_data_send(uint16_t id, uint32_t value, const uint8_t *data, uint16_t len)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_MEDIA_DATA_SEND_CB>(IOT_PRE_MEDIA_DATA_SEND, &rt, id, value, data, len))
        return rt;
    if (!data || len == 0 || len >= IOT_MEDIA_DATA_MAX) {
        PR_ERR("para err");
        return -2;
    }
    dt_body b = {};
    b.id = id;
    b.posix = uni_time_get_posix();
    b.step = 1;
    b.offset = value;
    b.len = len;
    b.data = data;
    rt = mqc_media_pub_async(&b, 5, nullptr, nullptr);
    if (rt != 0)
        PR_ERR("MQTT SEND ERR:%d", rt);
    return rt;
}

int kora_iot_media_data_rept(const dt_body *body, uint32_t timeout_s)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_MEDIA_DATA_REPT_CB>(IOT_PRE_MEDIA_DATA_REPT, &rt, body, timeout_s))
        return rt;
    return mqc_media_pub_sync(body, timeout_s);
}

int kora_iot_media_data_rept_v2(const dt_body_v2 *body, uint32_t timeout_s)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_MEDIA_DATA_REPT_V2_CB>(IOT_PRE_MEDIA_DATA_REPT_V2, &rt, body, timeout_s))
        return rt;
    return mqc_media_pub_sync_v2(body, timeout_s);
}

int kora_iot_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_CUSTOM_PUB_CB>(IOT_PRE_CUSTOM_PUB_SYNC, &rt, data, len, topic, qos, timeout_s))
        return rt;
    return mqc_custom_pub_sync(data, len, topic, qos, timeout_s);
}

int kora_iot_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_CUSTOM_PUB_CB>(IOT_PRE_CUSTOM_PUB_ASYNC, &rt, data, len, topic, qos, timeout_s))
        return rt;
    return mqc_custom_pub_async(data, len, topic, qos, timeout_s, nullptr, nullptr);
}

// ---- Map uploads ----

int kora_iot_map_upload_buffer(int map_id, const uint8_t *buf, uint32_t len, const char *cloud_name, uint8_t map_type)
{
    return notification_map_upload_from_buffer(map_id, buf, len, cloud_name, map_type, 1, nullptr, 0);
}

int kora_iot_map_upload_file(int map_id, const char *local_file, const char *cloud_name, uint8_t map_type)
{
    return notification_map_upload_from_file(map_id, local_file, cloud_name, map_type, 1, nullptr, 0);
}

int kora_iot_map_upload_history(int map_id, const uint8_t *buf, uint32_t len, const char *extend)
{
    if (!buf || !len || !extend)
        return -2;
    char name[64];
    snprintf(name, sizeof name, "history/time_%d_mapid_%d.bin", (int)uni_time_get_posix(), map_id);
    return notification_map_upload_from_buffer(map_id, buf, len, name, 0, 0, extend, 1);
}

int kora_iot_map_upload_extend(int map_id, const uint8_t *buf, uint32_t len, const char *cloud_name,
                               const char *extend)
{
    if (!buf || !len || !cloud_name || !extend)
        return -2;
    return notification_map_upload_from_buffer(map_id, buf, len, cloud_name, 0, 0, extend, 1);
}

// ---- Settings and cloud information ----

int kora_iot_get_custom_cfg(int type, char **cfg)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_GET_CUSTOM_CFG_CB>(IOT_PRE_GET_CUSTOM_CFG, &rt, type, cfg))
        return rt;
    if (!cfg)
        return -2;
    *cfg = nullptr;
    cJSON *res = nullptr;
    rt = iot_httpc_custom_config_get(type, &res);
    if (rt != 0) {
        PR_ERR("get custom cfg fail. type:%d ret:%d", type, rt);
        return rt;
    }
    if (cJSON_IsString(res) && res->valuestring) {
        size_t n = strlen(res->valuestring);
        *cfg = (char *)pal_malloc(n + 1);
        if (*cfg)
            memcpy(*cfg, res->valuestring, n + 1);
    }
    cJSON_Delete(res);
    PR_DEBUG("get custom cfg. type:%d cfg:%s", type, *cfg ? *cfg : "");
    return 0;
}

int kora_iot_free_custom_cfg(char *cfg)
{
    if (!cfg) {
        PR_ERR("input is null");
        return -2;
    }
    pal_free(cfg);
    return 0;
}

int kora_iot_get_location_info(char *out)
{
    int rt;
    if (iot_pre_handle<IOT_PRE_GET_LOCATION_INFO_CB>(IOT_PRE_GET_LOCATION_INFO, &rt, out))
        return rt;
    if (!out) {
        PR_ERR("input is invalid");
        return -2;
    }
    cJSON *res = nullptr;
    rt = iot_httpc_location_info_get(&res);
    if (rt != 0) {
        PR_ERR("get location info fail. ret:%d", rt);
        return rt;
    }
    cJSON *cc = cJSON_GetObjectItem(res, "countryCode");
    cJSON *ip = cJSON_GetObjectItem(res, "ip");
    if (!cJSON_IsString(cc) || !cJSON_IsString(ip)) {
        PR_ERR("cjson get object fail.");
        cJSON_Delete(res);
        return -9;
    }
    memset(out, 0, IOT_LOCATION_INFO_LEN);
    // Each field keeps its terminator inside its part of the output.
    strncpy(out, cc->valuestring, 8);
    strncpy(out + 9, ip->valuestring, 15);
    cJSON_Delete(res);
    PR_DEBUG("Get Loc Info:%s %s", out, out + 9);
    return 0;
}

int kora_iot_set_upgrade_cmd_allow(int value)
{
    // The device-OS record is a module singleton: it exists from the start.
    kora_devos_set_user_ptr((void *)(intptr_t)value);
    return 0;
}

int kora_iot_set_log_ms(int on)
{
    return pal_log_set_ms_info(on);
}

int kora_iot_set_tls_mode(int mode)
{
    return kora_tls_set_verify_mode(mode);
}

int kora_iot_tls_load_ca(struct mbedtls_x509_crt *chain, const uint8_t *data, uint32_t len)
{
    return kora_tls_parse_ca(chain, data, len);
}

// ---- Raw HTTP ----

int kora_iot_httpc_raw_post(const char *url, uint32_t total_len, http_inf_session **out)
{
    if (!out)
        return -2;
    return httpc_raw_post(url, total_len, out);
}

int kora_iot_httpc_raw_get(const char *url, http_inf_session **out, uint32_t offset, uint32_t total_len)
{
    if (!out)
        return -2;
    return httpc_raw_get(url, out, offset, total_len, nullptr, nullptr);
}

int kora_iot_httpc_raw_put(const char *url, uint32_t total_len, http_inf_session **out)
{
    if (!out)
        return -2;
    return httpc_raw_put(url, total_len, out);
}

int kora_iot_httpc_resp_header_get(http_inf_session *s, uint32_t *status, uint32_t *content_len, uint32_t *chunked)
{
    if (!status || !content_len || !chunked)
        return -2;
    return iot_httpc_resp_header_get(s, status, chunked, content_len);
}

int kora_iot_httpc_resp_read(http_inf_session *s, uint8_t *buf, uint32_t size)
{
    return iot_httpc_resp_read(s, buf, size);
}

int kora_iot_httpc_req_write(http_inf_session *s, const uint8_t *data, uint32_t len, int chunk)
{
    return iot_httpc_req_write(s, data, len, chunk);
}

int kora_iot_httpc_session_free(http_inf_session *s)
{
    return iot_httpc_session_free(s);
}

int kora_iot_put_cloud_config(const char *cfg)
{
    return iot_httpc_construction_config_upload(cfg);
}

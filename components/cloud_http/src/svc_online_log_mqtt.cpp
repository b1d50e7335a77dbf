// The online log service's binding to the cloud MQTT link.
#include "svc_online_log.h"

#include "kora_svc_online_log.h"
#include "pal_log.h"

int svc_online_log_mqtt_init(void)
{
    static const char *const types[] = {"localLog", "lanLog", "mqttRLog", "uploadDevData"};
    int ret = 0;
    for (const char *t : types)
        ret = mqc_ng_reg_ext_proto(t, svc_online_log_cmd_cb);
    if (ret != 0)
        PR_ERR("ret:%d", ret);
    return ret;
}

int svc_online_log_cmd_cb(cJSON *cmd)
{
    return kora_svc_online_log_cmd_handle(cmd);
}

int svc_online_log_mqtt_resp(const char *json)
{
    return mqc_prot_data_rept(ONLINE_LOG_PROTOCOL, json, 0, 0, nullptr, nullptr);
}

int svc_online_log_mqtt_pub(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s,
                            MQ_PUB_ASYNC_IFM_CB cb, void *arg)
{
    return mqc_custom_pub_async(data, len, topic, qos, timeout_s, cb, arg);
}

int svc_online_log_mqtt_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                 uint32_t timeout_s)
{
    return mqc_custom_pub_sync(data, len, topic, qos, timeout_s);
}

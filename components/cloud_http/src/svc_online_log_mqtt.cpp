// The online log service's binding to the cloud MQTT link.
#include "svc_online_log.h"

#include <atomic>

#include "pal_log.h"

namespace {

std::atomic<ONLINE_LOG_CMD_CB> s_entry{nullptr};

} // namespace

void kora_svc_online_log_reg_cmd_handler(ONLINE_LOG_CMD_CB cb)
{
    s_entry = cb;
}

int kora_svc_online_log_cmd_handle(cJSON *cmd)
{
    ONLINE_LOG_CMD_CB cb = s_entry.load();
    if (!cb) {
        PR_WARN("online log service not running");
        return -1;
    }
    return cb(cmd);
}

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

// The API pre-handles of engineering mode: without a cloud link the public cloud and upgrade
// operations refuse at once (-4), and upgrade progress goes to the installer's tool over the LAN.
#include "kora_engr_api.h"

#include "app_agent_engr.h"
#include "kora_iot_com_api.h"

namespace {

#define ENGR_NOT_SUPPORT (-4)

template <class... ARGS> int engr_pre_not_support(ARGS..., int *handled)
{
    *handled = 1;
    return ENGR_NOT_SUPPORT;
}

template <class HOOK, class... ARGS> IOT_API_HOOK refuse()
{
    HOOK h = &engr_pre_not_support<ARGS...>;
    return (IOT_API_HOOK)h;
}

int engr_pre_upgrade_progress(uint32_t percent, const char *dev_id, uint8_t tp, uint32_t remain_s, int *handled)
{
    (void)remain_s;
    *handled = 1;
    return engr_lan_upgrade_progress_report(percent, dev_id, tp);
}

// The gateway's firmware comes from the installer's tool: the LAN agent's download hands its
// chunks and its end to the upgrade's own callbacks. The agent runs one download at a time.
struct lan_ug {
    UG_DATA_CB data_cb;
    UG_FINISH_CB notify_cb;
    void *pri_data;
};
lan_ug s_lan_ug;

int lan_ug_data(const void *info, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len, uint32_t *left,
                void *user)
{
    const lan_ug *u = (const lan_ug *)user;
    return u->data_cb((const ug_info *)info, total, offset, data, len, left, u->pri_data);
}

void lan_ug_result(const void *info, int status, void *user)
{
    const lan_ug *u = (const lan_ug *)user;
    u->notify_cb((const ug_info *)info, status, u->pri_data);
}

int engr_pre_upgrade_start(const ug_info *fw, UG_DATA_CB data_cb, UG_FINISH_CB notify_cb, void *pri_data,
                           uint32_t report, uint32_t buf_size, int *handled)
{
    *handled = 1;
    if (!fw || !data_cb || !notify_cb)
        return -2;
    s_lan_ug = {data_cb, notify_cb, pri_data};
    return engr_lan_upgrade_download_start(nullptr, fw, lan_ug_data, &s_lan_ug, lan_ug_result, report, buf_size);
}

} // namespace

int gw_engineer_api_pre_handle_init(void)
{
    iot_api_pre_handle_cbs t = {};
    t.slot[IOT_PRE_UPGRADE_GW] = (IOT_API_HOOK)(IOT_PRE_UPGRADE_GW_CB)engr_pre_upgrade_start;
    t.slot[IOT_PRE_REFUSE_UPGRADE] = refuse<IOT_PRE_REFUSE_UPGRADE_CB, const ug_info *, const char *>();
    t.slot[IOT_PRE_UPGRADE_DETECT_RESET] = refuse<IOT_PRE_UPGRADE_DETECT_RESET_CB, uint32_t>();
    t.slot[IOT_PRE_UPGD_PROGRESS_REPT] = (IOT_API_HOOK)(IOT_PRE_UPGD_PROGRESS_REPT_CB)engr_pre_upgrade_progress;
    t.slot[IOT_PRE_UPGD_STATUS_REPT] = refuse<IOT_PRE_UPGD_STATUS_REPT_CB, const char *, uint8_t, uint8_t>();
    t.slot[IOT_PRE_GET_WAKEUP_DATA] = refuse<IOT_PRE_PACKET_DATA_CB, uint8_t *, uint32_t *>();
    t.slot[IOT_PRE_GET_HEARTBEAT_DATA] = refuse<IOT_PRE_PACKET_DATA_CB, uint8_t *, uint32_t *>();
    t.slot[IOT_PRE_MQC_GET_KEEPALIVE] = refuse<IOT_PRE_NO_ARG_CB>();
    t.slot[IOT_PRE_MQC_UNSUB_WAKEUP] = refuse<IOT_PRE_NO_ARG_CB>();
    t.slot[IOT_PRE_MQC_SUBSCRIBE] = refuse<IOT_PRE_MQC_SUBSCRIBE_CB, const char *>();
    t.slot[IOT_PRE_MQC_GET_SOCKET_FD] = refuse<IOT_PRE_NO_ARG_CB>();
    t.slot[IOT_PRE_SEND_CUSTOM_MQTT_MSG] = refuse<IOT_PRE_SEND_CUSTOM_MQTT_MSG_CB, int32_t, const char *>();
    t.slot[IOT_PRE_MQC_TOPIC_PUB] = refuse<IOT_PRE_MQC_TOPIC_PUB_CB, const char *, int32_t, const char *>();
    t.slot[IOT_PRE_MEDIA_DATA_SEND] =
        refuse<IOT_PRE_MEDIA_DATA_SEND_CB, uint16_t, uint32_t, const uint8_t *, uint16_t>();
    t.slot[IOT_PRE_MEDIA_DATA_REPT] = refuse<IOT_PRE_MEDIA_DATA_REPT_CB, const dt_body *, uint32_t>();
    t.slot[IOT_PRE_MEDIA_DATA_REPT_V2] = refuse<IOT_PRE_MEDIA_DATA_REPT_V2_CB, const dt_body_v2 *, uint32_t>();
    t.slot[IOT_PRE_GET_CUSTOM_CFG] = refuse<IOT_PRE_GET_CUSTOM_CFG_CB, int, char **>();
    t.slot[IOT_PRE_GET_LOCATION_INFO] = refuse<IOT_PRE_GET_LOCATION_INFO_CB, char *>();
    t.slot[IOT_PRE_CUSTOM_PUB_SYNC] =
        refuse<IOT_PRE_CUSTOM_PUB_CB, const uint8_t *, uint32_t, const char *, uint8_t, uint32_t>();
    t.slot[IOT_PRE_CUSTOM_PUB_ASYNC] =
        refuse<IOT_PRE_CUSTOM_PUB_CB, const uint8_t *, uint32_t, const char *, uint8_t, uint32_t>();
    t.slot[IOT_PRE_DP_GET_FROM_CLOUD] = refuse<IOT_PRE_DP_GET_FROM_CLOUD_CB, const uint8_t *, uint32_t,
                                               recv_obj_dp_cmd **, recv_raw_dp_cmd **>();
    return kora_iot_api_pre_handle_register(&t);
}

// Commands to other gateways over the cloud broker.
#include "gw_mq_ctrl.h"

#include <atomic>
#include <stdio.h>

#include "com_protocol.h"
#include "gw_http_report_meta.h"
#include "gw_mq_frame.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_system.h"

namespace {

std::atomic<bool> s_inited{false};
std::atomic<GW_MQ_CTRL_GET_KEY_CB> s_get_cb{nullptr};

int send_cmd(const char *gw_id, int32_t pro, const char *cmd, bool dp)
{
    if (!gw_id || !*gw_id || !cmd || (!dp && pro == 0)) {
        PR_ERR("invalid param");
        return -2;
    }
    if (!mqc_get_conn_stat()) {
        PR_DEBUG("mqc not con");
        return GW_MQ_CTRL_ERR_OFFLINE;
    }
    GW_MQ_CTRL_GET_KEY_CB get = s_get_cb.load();
    if (!s_inited || !get) {
        PR_ERR("mod not init");
        return -2;
    }
    char local_key[17] = {0};
    char pv[11] = {0};
    int ret = get(gw_id, local_key, pv);
    if (ret != 0) {
        PR_ERR("call %s return %d", "s_get_cb((CHAR_T *)gw_id, local_key, pv)", ret);
        return ret;
    }
    local_key[16] = 0;
    pv[10] = 0;
    if (dp)
        PR_DEBUG("gw_mq_ctrl_send %s %s", gw_id, cmd);
    else
        PR_DEBUG("gw_mq_ctrl_send_com_cmd %s %s cmd %d", gw_id, cmd, (int)pro);
    char topic[64];
    snprintf(topic, sizeof(topic), GW_MQ_CTRL_TOPIC_FMT, gw_id);
    uint8_t *out = nullptr;
    int32_t out_len = 0;
    ret = gw_mq_frame_pack(DP_CMD_MQ, pv, cmd, nullptr, pro, sf_get_serial_no(), nullptr, local_key, &out, &out_len);
    if (ret != 0) {
        PR_ERR("call %s return %d",
               dp ? "gw_mq_frame_pack(DP_CMD_MQ, pv, dp_cmd, NULL,5, sf_get_serial_no(), 0, (BYTE_T *)local_key, "
                    "&out, &out_len)"
                  : "gw_mq_frame_pack(DP_CMD_MQ, pv, cmd, NULL,pro, sf_get_serial_no(), 0, (BYTE_T *)local_key, "
                    "&out, &out_len)",
               ret);
        pal_free(out);
        return ret;
    }
    ret = mqc_custom_pub_async(out, (uint32_t)out_len, topic, 1, 0, gw_mq_ctrl_pub_cb, nullptr);
    if (ret != 0)
        PR_ERR("call %s return %d", "mqc_custom_pub_async((BYTE_T *)out, out_len, topic, 1, 0, __mq_ctrl_pub_cb, NULL)",
               ret);
    pal_free(out);
    return ret;
}

} // namespace

int gw_mq_ctrl_init(void)
{
    if (s_inited)
        return 0;
    gw_meta_cap_set(GW_CAP_MQ_CTRL);
    s_inited = true;
    return 0;
}

int gw_mq_ctrl_reg_get_cb(GW_MQ_CTRL_GET_KEY_CB cb)
{
    s_get_cb = cb;
    return 0;
}

int gw_mq_ctrl_send_dp_cmd(const char *gw_id, const char *dp_cmd)
{
    return send_cmd(gw_id, GW_MQ_CTRL_PRO_DP, dp_cmd, true);
}

int gw_mq_ctrl_send_com_cmd(const char *gw_id, int32_t pro, const char *cmd)
{
    return send_cmd(gw_id, pro, cmd, false);
}

void gw_mq_ctrl_pub_cb(int result, void *)
{
    PR_DEBUG("__mq_ctrl_pub_cb %d", result);
}

// Cloud MQTT application layer: every publish over the cloud session, the media frames and the
// fixed packets of the low-power wake-up scheme.
#include "mqc_app.h"
#include "uni_utilities.h"
#include "mqc_app_priv.h"

#include <stdio.h>
#include <string.h>
#include <zlib.h>

#include "com_protocol.h"
#include "gw_cntl.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "uni_burst.h"
#include "uni_time.h"

#include <mutex>
#include <vector>

namespace {

std::atomic<MQC_CUSTOM_PUB_SENDER> s_sender{nullptr};

// Failed publishes of one protocol with one code come in bursts (a refused slot after another):
// one line at a burst's start, the count of the rest at the first publish after a quiet period.
constexpr uint32_t PUB_ERR_QUIET_S = 5;
std::mutex s_pub_err_mu;
uni_burst_log s_pub_err(PUB_ERR_QUIET_S);

uint32_t now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

void pub_err_log_ended(const std::vector<uni_burst_end> &ended)
{
    for (const uni_burst_end &e : ended)
        PR_ERR("mqc_pub_async err:%s: %u more in this burst", e.key.c_str(), (unsigned)e.count);
}

// A failed publish (ret != 0) or a sent one (0): the line of a new burst, the counts of ended ones.
void pub_err_note(int32_t protocol, int ret)
{
    std::vector<uni_burst_end> ended;
    bool start = false;
    char key[32];
    snprintf(key, sizeof key, "%d (protocol %d)", ret, (int)protocol);
    {
        std::lock_guard<std::mutex> g(s_pub_err_mu);
        if (ret != 0)
            start = s_pub_err.note(key, now_s(), &ended);
        else if (s_pub_err.open())
            ended = s_pub_err.ended(now_s());
    }
    pub_err_log_ended(ended);
    if (start)
        PR_ERR("mqc_pub_async err:%d", ret);
}

constexpr uint32_t MEDIA_V1_HEAD = 21, MEDIA_V2_HEAD = 23, MEDIA_CRC = 4;
constexpr uint32_t MEDIA_RAW_MAX = 16384;

// The publish itself; -5890 without a session.
int publish(const char *topic, uint8_t qos, const uint8_t *data, uint32_t len, uint32_t timeout_s,
            MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return MQC_ERR_OFFLINE;
    int ret = mqtt_pub_msg_with_qos(cli, topic, qos, data, len, timeout_s, cb, prv);
    mqc_client_put();
    return ret;
}

int envelope_pub(const char *topic, int32_t protocol, uint32_t seq, const char *data, uint8_t qos,
                 uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    if (!data)
        return -2;
    uint8_t *out = nullptr;
    int32_t out_len = 0;
    int ret = pack_data_with_cmd(DP_CMD_MQ, data, protocol, seq, &out, &out_len);
    if (ret != 0) {
        PR_ERR("pack_data_with_cmd err:%d", ret);
        return ret;
    }
    ret = publish(topic, qos, out, (uint32_t)out_len, timeout_s, cb, prv);
    pal_free(out);
    pub_err_note(protocol, ret);
    return ret;
}

void nothing_cb(int, void *) {}

void upgd_cb(int result, void *)
{
    if (result != 0)
        PR_ERR("report upgrade status through mqtt timeout:%d", result);
}

bool refuse_on_session_thread()
{
    if (g_mqc_on_session_thread) {
        // The acknowledgement is read by this very thread: waiting here would only time out.
        PR_ERR("sync publish refused on the session thread");
        return true;
    }
    return false;
}

struct pub_wait {
    int result;
    SEM_HANDLE sem;
};

void custom_sync_cb(int result, void *arg)
{
    pub_wait *w = (pub_wait *)arg;
    PR_DEBUG("custom async cb op_ret: %d", result);
    w->result = result;
    kora_hal_semaphore_post(w->sem);
}

void media_sync_cb(int result, void *)
{
    g_mqc.media_result = result;
    kora_hal_semaphore_post(g_mqc.media_sem);
}

// Waits for a semaphore without limit, again after an interrupted wait.
void wait_forever(SEM_HANDLE sem)
{
    while (kora_hal_semaphore_wait(sem, PAL_SEM_WAIT_FOREVER) != 0) {
    }
}

} // namespace

// --- enveloped ---------------------------------------------------------------------------------

int mqc_prot_data_rept(int32_t protocol, const char *data, uint8_t qos, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb,
                       void *prv)
{
    if (!mqc_get_conn_stat())
        return MQC_ERR_OFFLINE;
    return mqc_prot_data_rept_with_seq(protocol, sf_get_serial_no(), data, qos, timeout_s, cb, prv);
}

int mqc_prot_data_rept_with_seq(int32_t protocol, uint32_t seq, const char *data, uint8_t qos, uint32_t timeout_s,
                                MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    // Only the length: a body may carry keys or tokens.
    PR_DEBUG("Send MQTT Msg.P:%d N:%u Q:%d Len:%u", (int)protocol, (unsigned)seq, qos,
             (unsigned)(data ? strlen(data) : 0));
    return envelope_pub(g_mqc.out_topic, protocol, seq, data, qos, timeout_s, cb, prv);
}

int mqc_dp_report_async(RFC_DATA_S *blk, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    if (!blk || !blk->data || blk->len < 8)
        return -2;
    if (!mqc_get_conn_stat())
        return MQC_ERR_OFFLINE;
    const uint8_t *p = (const uint8_t *)blk->data;
    uint32_t serial, text_len;
    memcpy(&serial, p, 4);
    memcpy(&text_len, p + 4, 4);
    if (text_len > blk->len - 8)
        return -2;
    // The block's text need not end with a zero.
    char *text = (char *)pal_malloc(text_len + 1);
    if (!text)
        return -3;
    memcpy(text, p + 8, text_len);
    text[text_len] = '\0';
    int ret = mqc_prot_data_rept_with_seq(4, serial, text, 1, timeout_s, cb, prv);
    pal_free(text);
    return ret;
}

int mqc_obj_dp_query(RFC_DATA_S *blk)
{
    return mqc_dp_report_async(blk, 6, nothing_cb, nullptr);
}

int mqc_send_custom_mqtt_msg(int32_t protocol, const char *data)
{
    return mqc_prot_data_rept(protocol, data, 0, 0, nullptr, nullptr);
}

int mqc_app_topic_pub(const char *topic, int32_t protocol, const char *data)
{
    if (!topic)
        return -2;
    uint32_t seq = sf_get_serial_no();
    PR_DEBUG("Send MQTT Msg.P:%d N:%u Q:%d", (int)protocol, (unsigned)seq, 1);
    return envelope_pub(topic, protocol, seq, data, 1, 0, nullptr, nullptr);
}

int mqc_app_ext_proto_data_rept(const char *data, uint8_t qos)
{
    return mqc_prot_data_rept(MQC_PRO_EXT_APP_ANSWER, data, qos, 0, nullptr, nullptr);
}

int mqc_pro23_data_rept(const char *data, uint8_t qos)
{
    return mqc_prot_data_rept(MQC_PRO_EXT_22_ANSWER, data, qos, 0, nullptr, nullptr);
}

int mqc_ng_data_rept(const char *data, uint8_t qos)
{
    return mqc_prot_data_rept(MQC_PRO_EXT_NG, data, qos, 0, nullptr, nullptr);
}

int mqc_upgd_progress_rept(uint32_t percent, const char *dev_id, uint8_t fw_type, uint32_t remain_s)
{
    if (percent > 100) {
        PR_ERR("input invalid:%d", (int)percent);
        return -2;
    }
    if (!mqc_get_conn_stat())
        return MQC_ERR_OFFLINE;
    cJSON *root = cJSON_CreateObject();
    cJSON *data = cJSON_CreateObject();
    char pct[4];
    snprintf(pct, sizeof pct, "%u", (unsigned)percent);
    if (!root || !data) {
        cJSON_Delete(root);
        cJSON_Delete(data);
        return -3;
    }
    cJSON_AddNumberToObject(root, "protocol", MQC_PRO_UPGD_PROGRESS);
    cJSON_AddItemToObject(root, "data", data);
    cJSON_AddStringToObject(data, "progress", pct);
    cJSON_AddNumberToObject(data, "firmwareType", fw_type);
    if (remain_s)
        cJSON_AddNumberToObject(data, "remainTime", remain_s);
    if (dev_id && dev_id[0])
        cJSON_AddStringToObject(data, "cid", dev_id);
    char *text = cJSON_PrintUnformatted(root);
    cJSON_Delete(root);
    if (!text)
        return -3;
    int ret = publish(g_mqc.out_topic, 1, (const uint8_t *)text, (uint32_t)strlen(text), 6, upgd_cb, nullptr);
    cJSON_free(text);
    return ret;
}

// --- raw --------------------------------------------------------------------------------------------

void mqc_custom_pub_set_sender(MQC_CUSTOM_PUB_SENDER sender)
{
    s_sender = sender;
}

MQC_CUSTOM_PUB_SENDER mqc_custom_pub_get_sender(void)
{
    return s_sender.load();
}

int mqc_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s,
                         MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    if (!topic || (!data && len))
        return -2;
    if (!mqc_get_conn_stat()) {
        PR_ERR("mqc is offline");
        return MQC_ERR_OFFLINE;
    }
    MQC_CUSTOM_PUB_SENDER sender = s_sender.load();
    if (sender) {
        int r = sender(data, len, topic, qos, timeout_s);
        if (cb && qos == 1)
            cb(r, prv);
        return 0;
    }
    return publish(topic, qos, data, len, timeout_s, cb, prv);
}

int mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos, uint32_t timeout_s)
{
    if (!topic || (!data && len))
        return -2;
    if (refuse_on_session_thread())
        return -2;
    MQC_CUSTOM_PUB_SENDER sender = s_sender.load();
    if (sender) {
        if (!mqc_get_conn_stat()) {
            PR_ERR("mqc is offline");
            return MQC_ERR_OFFLINE;
        }
        return sender(data, len, topic, qos, timeout_s);
    }
    // QoS 0 has no acknowledgement to wait for: sent is done.
    if (qos == 0)
        return mqc_custom_pub_async(data, len, topic, qos, timeout_s, nullptr, nullptr);
    pub_wait *w = (pub_wait *)pal_malloc(sizeof(pub_wait));
    if (!w)
        return -3;
    w->result = -1;
    int ret = kora_hal_semaphore_create_init(&w->sem, 0, 10);
    if (ret != 0) {
        pal_free(w);
        return ret;
    }
    ret = mqc_custom_pub_async(data, len, topic, qos, timeout_s, custom_sync_cb, w);
    if (ret == 0) {
        wait_forever(w->sem);
        PR_DEBUG("pub finish:%d", w->result);
        ret = w->result;
    }
    pal_semaphore_release(w->sem);
    pal_free(w);
    return ret;
}

// --- media --------------------------------------------------------------------------------------------

int mqc_media_frame_v1(const dt_body *b, uint8_t *out, uint32_t size)
{
    if (!b || !out || (b->len && !b->data))
        return -2;
    uint32_t total = MEDIA_V1_HEAD + b->len + MEDIA_CRC;
    if (size < total)
        return -2;
    out[0] = 0x55, out[1] = 0xAA;
    uni_put_be16(out + 2, 0);
    uni_put_be16(out + 4, 1);
    uni_put_be16(out + 6, (uint16_t)(b->len + 13));
    uni_put_be16(out + 8, b->id);
    uni_put_be32(out + 10, b->posix);
    out[14] = b->step;
    uni_put_be32(out + 15, b->offset);
    uni_put_be16(out + 19, b->len);
    if (b->len)
        memcpy(out + MEDIA_V1_HEAD, b->data, b->len);
    uni_put_be32(out + MEDIA_V1_HEAD + b->len, (uint32_t)crc32(0L, out, MEDIA_V1_HEAD + b->len));
    return (int)total;
}

int mqc_media_frame_v2(const dt_body_v2 *b, uint8_t *out, uint32_t size)
{
    if (!b || !out || (b->len && !b->data))
        return -2;
    uint32_t total = MEDIA_V2_HEAD + b->len + MEDIA_CRC;
    if (size < total)
        return -2;
    out[0] = 0x55, out[1] = 0xAA;
    uni_put_be16(out + 2, 0);
    uni_put_be16(out + 4, 2);
    uni_put_be16(out + 6, (uint16_t)(b->len + 15));
    uni_put_be16(out + 8, b->id);
    out[10] = b->map_id;
    out[11] = b->clear_type;
    out[12] = b->data_type;
    uni_put_be32(out + 13, b->posix);
    uni_put_be32(out + 17, b->offset);
    uni_put_be16(out + 21, b->len);
    if (b->len)
        memcpy(out + MEDIA_V2_HEAD, b->data, b->len);
    uni_put_be32(out + MEDIA_V2_HEAD + b->len, (uint32_t)crc32(0L, out, MEDIA_V2_HEAD + b->len));
    return (int)total;
}

int mqc_media_pub_async(const dt_body *b, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    if (!mqc_get_conn_stat()) {
        PR_ERR("mqc is offline");
        return MQC_ERR_OFFLINE;
    }
    PR_DEBUG("mqtt-media publish msg. topic:%s", g_mqc.media_topic);
    if (!b) {
        PR_ERR("para NULL");
        return -2;
    }
    PR_DEBUG("dt_body->id:%d, posix:%d, step:%d, offset:%d, len:%d", b->id, (int)b->posix, b->step, (int)b->offset,
             b->len);
    uint32_t size = (uint32_t)b->len + 41;
    uint8_t *frame = (uint8_t *)pal_malloc(size);
    if (!frame) {
        PR_ERR("malloc fail:%d", (int)size);
        return -3;
    }
    int n = mqc_media_frame_v1(b, frame, size);
    if (n < 0) {
        PR_ERR("pack data fail:%d", n);
        pal_free(frame);
        return n;
    }
    int ret = publish(g_mqc.media_topic, 1, frame, (uint32_t)n, timeout_s, cb, prv);
    pal_free(frame);
    return ret;
}

int mqc_media_pub_async_v2(const dt_body_v2 *b, uint32_t timeout_s, MQ_PUB_ASYNC_IFM_CB cb, void *prv)
{
    if (!mqc_get_conn_stat()) {
        PR_ERR("mqc is offline");
        return MQC_ERR_OFFLINE;
    }
    PR_DEBUG("mqtt-media v2 publish msg. topic:%s", g_mqc.media_topic);
    if (!b) {
        PR_ERR("para NULL");
        return -2;
    }
    PR_DEBUG("dt_body->id:%d, map_id:%d, clear_type:%d, data_type:%d, posix:%d, offset:%d, len:%d", b->id,
             b->map_id, b->clear_type, b->data_type, (int)b->posix, (int)b->offset, b->len);
    uint32_t size = (uint32_t)b->len + 43;
    uint8_t *frame = (uint8_t *)pal_malloc(size);
    if (!frame) {
        PR_ERR("malloc fails. %d", (int)size);
        return -3;
    }
    int n = mqc_media_frame_v2(b, frame, size);
    if (n < 0) {
        PR_ERR("pack data v2 fail:%d", n);
        pal_free(frame);
        return n;
    }
    int ret = publish(g_mqc.media_topic, 1, frame, (uint32_t)n, timeout_s, cb, prv);
    pal_free(frame);
    return ret;
}

namespace {

template <typename Body, typename Pub>
int media_sync(const Body *b, uint32_t timeout_s, Pub pub, const char *err_text)
{
    if (refuse_on_session_thread())
        return -2;
    if (!g_mqc.inited)
        return MQC_ERR_OFFLINE;
    pal_mutex_lock(g_mqc.media_mutex);
    int ret = pub(b, timeout_s, media_sync_cb, nullptr);
    if (ret != 0) {
        PR_ERR(err_text, ret);
    } else {
        wait_forever(g_mqc.media_sem);
        ret = g_mqc.media_result;
    }
    pal_mutex_unlock(g_mqc.media_mutex);
    return ret;
}

} // namespace

int mqc_media_pub_sync(const dt_body *b, uint32_t timeout_s)
{
    return media_sync(b, timeout_s, mqc_media_pub_async, "mqc_media_pub_async err:%d");
}

int mqc_media_pub_sync_v2(const dt_body_v2 *b, uint32_t timeout_s)
{
    return media_sync(b, timeout_s, mqc_media_pub_async_v2, "mqc_media_pub_async_v2 err:%d");
}

int mqc_media_data_send(uint8_t type, uint16_t id, uint32_t offset, const uint8_t *data, uint32_t len)
{
    dt_body b;
    memset(&b, 0, sizeof b);
    switch (type) {
    case 1:
        if (len > 0xFFFF || (len && !data))
            return -2;
        b.step = 1;
        b.offset = offset;
        b.len = (uint16_t)len;
        b.data = data;
        if (len)
            PR_DEBUG("len is:%d", (int)len);
        break;
    case 2:
        b.step = 2;
        break;
    case 0:
        break;
    default:
        PR_ERR("invalid type:%d", type);
        return -2;
    }
    b.id = id;
    b.posix = uni_time_get_posix();
    int ret = mqc_media_pub_sync(&b, 5);
    if (ret != 0)
        PR_ERR("mqc_media pub err:%d", ret);
    return ret;
}

int mqc_media_raw_send(uint16_t id, uint32_t offset, const uint8_t *data, uint32_t len)
{
    if (!data || len == 0 || len >= MEDIA_RAW_MAX) {
        PR_ERR("para err");
        return -2;
    }
    int ret = mqc_media_data_send(1, id, offset, data, len);
    if (ret != 0)
        PR_ERR("MQTT SEND ERR:%d", ret);
    return ret;
}

// --- wake-up scheme and session accessors ---------------------------------------------------------------

int mqc_get_wakeup_data(uint8_t *buf, uint32_t *len)
{
    if (!buf || !len) {
        PR_ERR("para null");
        return -2;
    }
    if (*len < 9) {
        PR_ERR("arr size err:%u < 9", (unsigned)*len);
        return -2;
    }
    const char *lk = kora_iot_get_gw_actv()->lckey;
    size_t n = strnlen(lk, sizeof kora_iot_get_gw_actv()->lckey);
    if (n == 0)
        return -1;
    static const uint8_t head[5] = {0x30, 0x07, 0x00, 0x01, 0x77};
    memcpy(buf, head, sizeof head);
    uni_put_be32(buf + 5, (uint32_t)crc32(0L, (const Bytef *)lk, (uInt)n));
    *len = 9;
    return 0;
}

int mqc_get_heartbeat_data(uint8_t *buf, uint32_t *len)
{
    if (!buf || !len) {
        PR_ERR("para null");
        return -2;
    }
    if (*len < 2) {
        PR_ERR("arr size err:%u < 2", (unsigned)*len);
        return -2;
    }
    buf[0] = 0xF0;
    buf[1] = 0x00;
    *len = 2;
    return 0;
}

int mqc_app_unsub_wakeup(void)
{
    if (!mqc_get_conn_stat())
        return MQC_ERR_OFFLINE;
    char topic[4 + 26 + 1];
    snprintf(topic, sizeof topic, "d/w/%s", kora_iot_get_gw_if()->id);
    mqtt_client *cli = mqc_client_get();
    if (!cli)
        return MQC_ERR_OFFLINE;
    int ret = mqtt_client_unsubscribe(cli, topic);
    mqc_client_put();
    return ret;
}

int mqc_app_subscribe(const char *topic)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return -1;
    int ret = mqtt_client_subscribe(cli, topic);
    mqc_client_put();
    return ret;
}

int mqc_app_subscribe_many(const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return -1;
    int ret = mqtt_client_subscribe_many(cli, topics, count, cb);
    mqc_client_put();
    return ret;
}

int mqc_app_unsubscribe_many(const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return -1;
    int ret = mqtt_client_unsubscribe_many(cli, topics, count, cb);
    mqc_client_put();
    return ret;
}

int mqc_app_get_keepalive(void)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return -1;
    int ret = mqtt_client_get_keepalive(cli);
    mqc_client_put();
    return ret;
}

int mqc_app_get_socket_fd(void)
{
    if (!mqc_get_conn_stat())
        return -1;
    mqtt_client *cli = mqc_client_get();
    if (!cli)
        return -1;
    int ret = mqtt_client_get_socket_fd(cli);
    mqc_client_put();
    return ret;
}

void mqc_app_restart(void)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return;
    mqtt_client_restart(cli);
    mqc_client_put();
}

namespace {

const char *log_seq_dev_id(void)
{
    return get_gw_cntl()->gw_if.id;
}

const log_seq_cloud_cbs s_log_seq_cbs = {mqc_custom_pub_sync, get_gw_nw_status, log_seq_dev_id};

} // namespace

void mqc_app_reg_log_seq(void)
{
    log_seq_reg_cloud_cbs(&s_log_seq_cbs);
}

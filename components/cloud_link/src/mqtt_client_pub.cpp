// Publishing with QoS 0 or 1: the QoS 1 slots with their result callbacks and time-outs.
#include "mqtt_client.h"
#include "mqtt_client_priv.h"

#include "log_seq.h"
#include "pal_log.h"
#include "uni_burst.h"
#include "uni_time.h"

#include <mutex>
#include <vector>

namespace {

constexpr uint32_t QOS1_CHECK_MS = 500;
constexpr uint32_t QOS1_DEF_TIMEOUT_S = 3;
constexpr uint32_t QOS1_TIMEOUTS_TO_CLOSE = 3;
// Seconds without a refusal for want of a slot that end a burst of them.
constexpr uint32_t NO_SLOT_QUIET_S = 5;

// Refusals for want of a free slot come in bursts: one line at a burst's start (per host), the
// count of the rest once none came for NO_SLOT_QUIET_S seconds.
std::mutex s_no_slot_mu;
uni_burst_log s_no_slot(NO_SLOT_QUIET_S);

const char *host_of(mqtt_client *cli)
{
    return cli->host[0] ? cli->host : "none";
}

void no_slot_log_ended(const std::vector<uni_burst_end> &ended)
{
    for (const uni_burst_end &e : ended)
        PR_ERR("host[%s] can't find free mqmde: %u more refused in this burst", e.key.c_str(), (unsigned)e.count);
}

// A refusal for want of a slot: true when it starts a burst, whose line the caller writes.
bool no_slot_note(const char *host)
{
    std::vector<uni_burst_end> ended;
    bool start;
    {
        std::lock_guard<std::mutex> g(s_no_slot_mu);
        start = s_no_slot.note(host, mqtt_client_now_s(), &ended);
    }
    no_slot_log_ended(ended);
    return start;
}

// Writes the count of every burst of refusals that has ended; true while one is under way.
bool no_slot_flush(void)
{
    std::vector<uni_burst_end> ended;
    bool open;
    {
        std::lock_guard<std::mutex> g(s_no_slot_mu);
        ended = s_no_slot.ended(mqtt_client_now_s());
        open = s_no_slot.open() != 0;
    }
    no_slot_log_ended(ended);
    return open;
}

bool slot_used(mqtt_client *cli, int i)
{
    return (cli->qos1_bitmap & (1u << i)) != 0;
}

} // namespace

void mqtt_client_start_qos1_timer(mqtt_client *cli)
{
    if (pal_sw_timer_is_running(cli->qos1_timer) != 1) {
        sys_start_timer(cli->qos1_timer, QOS1_CHECK_MS, TIMER_ONCE);
    }
}

int mqtt_pub_msg_with_qos(mqtt_client *cli, const char *topic, uint8_t qos, const uint8_t *data, uint32_t len,
                          uint32_t timeout_s, MQTT_PUB_RESULT_CB cb, void *user_data)
{
    if (cli == nullptr || topic == nullptr || data == nullptr || len == 0 || qos > 1) {
        return -2;
    }
    if (qos == 0) {
        int ret = mqtt_publish_with_qos(&cli->handle, topic, data, len, 0, 0, 0);
        if (ret < 0) {
            PR_ERR("host[%s] mqtt_pub_msg_with_qos err:%d", host_of(cli), ret);
            return -1;
        }
        return 0;
    }
    pal_mutex_lock(cli->sub_mutex);
    int slot = -1;
    if (cb) {
        for (int i = 0; i < MQTT_CLIENT_QOS1_SLOTS; i++) {
            if (!slot_used(cli, i)) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            pal_mutex_unlock(cli->sub_mutex);
            if (no_slot_note(host_of(cli))) {
                PR_ERR("host[%s] can't find free mqmde", host_of(cli));
                mqtt_client_start_qos1_timer(cli); // its check ends the burst's count
            }
            return -1;
        }
        mqtt_qos1_slot *s = &cli->qos1[slot];
        s->cb = cb;
        s->user_data = user_data;
        s->sent_time = mqtt_client_now_s();
        s->timeout_s = MQTT_QOS1_SENDING;
        s->msg_id = mqtt_next_msg_id(&cli->handle, 1);
        cli->qos1_bitmap |= (uint8_t)(1u << slot);
    }
    uint16_t id = slot >= 0 ? cli->qos1[slot].msg_id : mqtt_next_msg_id(&cli->handle, 1);
    mqtt_client_start_qos1_timer(cli);
    PR_DEBUG("packet id: %d", id);
    int ret = mqtt_publish_with_qos(&cli->handle, topic, data, len, 0, 1, id);
    if (ret >= 0) {
        if (slot >= 0 && slot_used(cli, slot) && cli->qos1[slot].msg_id == id) {
            cli->qos1[slot].sent_time = mqtt_client_now_s();
            cli->qos1[slot].timeout_s = timeout_s ? timeout_s : QOS1_DEF_TIMEOUT_S;
        }
        pal_mutex_unlock(cli->sub_mutex);
        return 0;
    }
    if (slot >= 0) {
        cli->qos1_bitmap &= (uint8_t)~(1u << slot);
        cli->qos1[slot].cb = nullptr;
    }
    pal_mutex_unlock(cli->sub_mutex);
    int err = mqtt_client_os_err();
    mqtt_client_trace(cli, 40, LS_TYPE_INT, err);
    PR_ERR("host[%s] pub_msg_with_qos err:%d errno:%d", host_of(cli), ret, err);
    return ret;
}

void mqtt_client_qos1_done(mqtt_client *cli, uint16_t msg_id)
{
    cli->qos1_timeout_cnt = 0;
    PR_DEBUG("ack id: %d", msg_id);
    MQTT_PUB_RESULT_CB cb = nullptr;
    void *ud = nullptr;
    pal_mutex_lock(cli->sub_mutex);
    for (int i = 0; i < MQTT_CLIENT_QOS1_SLOTS; i++) {
        if (slot_used(cli, i) && cli->qos1[i].msg_id == msg_id) {
            cb = cli->qos1[i].cb;
            ud = cli->qos1[i].user_data;
            cli->qos1[i].cb = nullptr;
            cli->qos1_bitmap &= (uint8_t)~(1u << i);
            break;
        }
    }
    pal_mutex_unlock(cli->sub_mutex);
    if (cb) {
        cb(0, ud);
    }
}

void mqtt_client_qos1_check(TIMER_ID timer, void *arg)
{
    (void)timer;
    mqtt_client *cli = (mqtt_client *)arg;
    if (cli->state == MQTT_STAT_FINISHED) {
        return;
    }
    uint32_t now = mqtt_client_now_s();
    MQTT_PUB_RESULT_CB cb = nullptr;
    void *ud = nullptr;
    bool timed_out = false, close = false, pending = false;
    pal_mutex_lock(cli->sub_mutex);
    for (int i = 0; i < MQTT_CLIENT_QOS1_SLOTS; i++) {
        mqtt_qos1_slot *s = &cli->qos1[i];
        if (!slot_used(cli, i) || s->timeout_s == MQTT_QOS1_SENDING || (uint32_t)(now - s->sent_time) < s->timeout_s) {
            continue;
        }
        PR_DEBUG("qos1 package timeout, cnt:%d", (int)cli->qos1_timeout_cnt);
        cb = s->cb;
        ud = s->user_data;
        s->cb = nullptr;
        cli->qos1_bitmap &= (uint8_t)~(1u << i);
        timed_out = true;
        if (++cli->qos1_timeout_cnt < QOS1_TIMEOUTS_TO_CLOSE) {
            // Every other pending message starts its wait again.
            for (int j = 0; j < MQTT_CLIENT_QOS1_SLOTS; j++) {
                if (slot_used(cli, j) && cli->qos1[j].sent_time < now) {
                    cli->qos1[j].sent_time = now;
                    PR_NOTICE("reset mid %d", cli->qos1[j].msg_id);
                }
            }
        } else {
            cli->qos1_timeout_cnt = 0;
            close = true;
        }
        break;
    }
    pending = cli->qos1_bitmap != 0;
    pal_mutex_unlock(cli->sub_mutex);
    if (timed_out && cb) {
        cb(MQTT_CLIENT_ERR_QOS1_TIMEOUT, ud);
    }
    if (no_slot_flush()) {
        pending = true;
    }
    if (pending) {
        sys_start_timer(cli->qos1_timer, QOS1_CHECK_MS, TIMER_ONCE);
    }
    if (close) {
        PR_NOTICE("cnt>3, mq close");
        mqtt_client_trace(cli, 42, LS_TYPE_TIME, (int32_t)uni_time_get_posix());
        mqtt_client_close(cli, 0);
    }
}

void mqtt_client_fail_all_pending(mqtt_client *cli)
{
    if (cli->sub_mutex == nullptr) {
        return;
    }
    struct {
        MQTT_PUB_RESULT_CB cb;
        void *ud;
    } done[MQTT_CLIENT_QOS1_SLOTS];
    int n = 0;
    pal_mutex_lock(cli->sub_mutex);
    for (int i = 0; i < MQTT_CLIENT_QOS1_SLOTS; i++) {
        if (slot_used(cli, i) && cli->qos1[i].cb) {
            done[n].cb = cli->qos1[i].cb;
            done[n].ud = cli->qos1[i].user_data;
            n++;
        }
        cli->qos1[i].cb = nullptr;
    }
    cli->qos1_bitmap = 0;
    pal_mutex_unlock(cli->sub_mutex);
    for (int i = 0; i < n; i++) {
        done[i].cb(MQTT_CLIENT_ERR_QOS1_TIMEOUT, done[i].ud);
    }
}

// Receiving side of the session: one read into the receive buffer, the CONNACK and SUBACK checks
// of the connect, and the dispatch of the packets of an online session.
#include "mqtt_client.h"
#include "mqtt_client_priv.h"

#include <string.h>

#include "log_seq.h"
#include "pal_log.h"
#include "tcp_transporter.h"
#include "uni_utilities.h"

namespace {

constexpr int READ_POLL_MS = 1000;

// A read waits for data until a close request signals the read's wake-up, which ends it with the
// time-out result; without a wake-up it looks at the close-request flag once a second.
int read_wait_ms(const mqtt_client *cli)
{
    return cli->read_wake ? KORA_TRANS_WAIT_FOREVER : READ_POLL_MS;
}

std::atomic<uint32_t> s_max_packet{MQTT_CLIENT_DEF_MAX_PACKET};

const char *host_of(mqtt_client *cli)
{
    return cli->host[0] ? cli->host : "none";
}

void empty_buffer(mqtt_client *cli)
{
    cli->read_pos = 0;
    cli->write_pos = 0;
}

// Length of the packet at buf: 0 when its length bytes are not all there yet; -2316 for a bad
// length encoding, or for a remaining length above the limit when oversize is null. With oversize,
// a well-formed packet above the limit gives its length and sets *oversize.
int64_t packet_len(mqtt_client *cli, const uint8_t *buf, uint32_t avail, bool *oversize = nullptr)
{
    int rb = mqtt_num_rem_len_bytes(buf, avail);
    if (rb < 0) {
        PR_ERR("host[%s] bad remaining length", host_of(cli));
        return MQTT_CLIENT_ERR_TOO_LONG;
    }
    if (rb == 0) {
        return 0;
    }
    int64_t rl = mqtt_parse_rem_len(buf, avail);
    if (oversize && rl >= 0 && (uint64_t)rl > s_max_packet.load()) {
        *oversize = true;
        return 1 + rb + rl;
    }
    if (rl < 0 || (uint64_t)rl > s_max_packet.load()) {
        PR_ERR("host[%s] packet too long:%lld", host_of(cli), (long long)rl);
        return MQTT_CLIENT_ERR_TOO_LONG;
    }
    return 1 + rb + rl;
}

// A PUBLISH: acknowledged (QoS 1), matched to a fixed topic or a list entry, and delivered.
void handle_publish(mqtt_client *cli, uint8_t *pkt, uint32_t len)
{
    uint8_t qos = MQTT_MSG_QOS(pkt[0]);
    if (qos > 1) {
        PR_ERR("host[%s] do't support qos", host_of(cli));
        return;
    }
    if (qos == 1) {
        int32_t id = mqtt_parse_msg_id(pkt, len);
        if (id < 0 || mqtt_puback(&cli->handle, (uint16_t)id) < 0) {
            PR_ERR("host[%s] mqtt pub ack err", host_of(cli));
            return;
        }
    }
    const uint8_t *topic = nullptr;
    int32_t tl = mqtt_parse_pub_topic(pkt, len, &topic);
    if (tl <= 0) {
        if (tl < 0) {
            PR_ERR("host[%s] bad publish", host_of(cli));
        }
        return;
    }
    bool fixed = false;
    char *entry_topic = nullptr;
    MQTT_SUB_MSG_CB cbs[3] = {nullptr, nullptr, nullptr};
    pal_mutex_lock(cli->sub_mutex);
    for (int i = 0; i < 2 && !fixed; i++) {
        const char *f = cli->fixed_topic[i];
        // A fixed topic matches the whole received topic, in any ASCII case.
        if (f && strlen(f) == (size_t)tl && qx_strncasecmp(f, (const char *)topic, (size_t)tl) == 0) {
            fixed = true;
        }
    }
    if (!fixed) {
        QX_LIST_HEAD *p;
        qx_list_for_each(p, &cli->sub_list) {
            mqtt_sub_entry *e = qx_list_entry(p, mqtt_sub_entry, node);
            if ((uint32_t)tl >= e->topic_len && qx_strncasecmp((const char *)topic, e->topic, e->topic_len) == 0) {
                entry_topic = mm_strdup(e->topic);
                memcpy(cbs, e->cb, sizeof(cbs));
                break;
            }
        }
    }
    pal_mutex_unlock(cli->sub_mutex);
    if (!fixed && entry_topic == nullptr) {
        return;
    }
    const uint8_t *cmsg = nullptr;
    int32_t ml = mqtt_parse_pub_msg(pkt, len, &cmsg);
    if (ml > 0) {
        // The byte behind the payload lies inside the buffer (one spare byte is kept for it).
        uint8_t *msg = pkt + (cmsg - pkt);
        uint8_t saved = msg[ml];
        msg[ml] = 0;
        if (fixed) {
            cli->recv_cb(msg, (uint32_t)ml);
        } else {
            for (auto cb : cbs) {
                if (cb) {
                    cb(entry_topic, msg, (uint32_t)ml);
                }
            }
        }
        msg[ml] = saved;
    }
    pal_free(entry_topic);
}

// One packet of an online session; 1 for a packet of another type (the buffer is emptied).
int dispatch(mqtt_client *cli, uint8_t *pkt, uint32_t len)
{
    switch (MQTT_MSG_TYPE(pkt[0])) {
    case MQTT_MSG_PUBLISH:
        handle_publish(cli, pkt, len);
        return 0;
    case MQTT_MSG_PUBACK: {
        int32_t id = mqtt_parse_msg_id(pkt, len);
        if (id >= 0) {
            mqtt_client_qos1_done(cli, (uint16_t)id);
        }
        return 0;
    }
    case MQTT_MSG_SUBACK: {
        pal_log_hex_dump(LOG_LEVEL_NOTICE, __FILE__, __LINE__, "suback", 16, pkt, (int)len);
        const uint8_t *codes = nullptr;
        int32_t n = mqtt_parse_suback_codes(pkt, len, &codes);
        for (int32_t i = 0; i < n; i++) {
            if (codes[i] == MQTT_SUB_RET_FAIL) {
                PR_NOTICE("topic sub failed");
                break;
            }
        }
        return 0;
    }
    case MQTT_MSG_PINGRESP:
        cli->fail_cnt /= 4;
        PR_DEBUG("host[%s] ping respond. update fail_cnt:%d", host_of(cli), (int)cli->fail_cnt);
        pal_mutex_lock(cli->state_mutex);
        if (!cli->restart_pending) {
            pal_sw_timer_stop(cli->resp_timer);
            cli->ping_timeout_cnt = 0;
        }
        pal_mutex_unlock(cli->state_mutex);
        mqtt_client_start_alive(cli, (uint32_t)cli->handle.alive * 1000u);
        return 0;
    default:
        PR_DEBUG("host[%s] packet type 0x%02x ignored", host_of(cli), MQTT_MSG_TYPE(pkt[0]));
        return 1;
    }
}

// Reads the rest of a packet that does not fit the receive buffer into its own buffer.
int read_rest(mqtt_client *cli, uint8_t *pkt, uint32_t got, uint32_t len)
{
    while (got < len) {
        int n = kora_transporter_read(cli->trans, pkt + got, (int)(len - got), read_wait_ms(cli));
        if (n == TCP_TRANS_ERR_TIMEOUT) {
            if (cli->close_request) {
                return MQTT_CLIENT_ERR_RECV;
            }
            continue;
        }
        if (n <= 0) {
            return MQTT_CLIENT_ERR_RECV;
        }
        got += (uint32_t)n;
    }
    return 0;
}

// Reads past the rest of a packet above the limit, in pieces of the receive buffer, so that the
// session goes on with the packet behind it.
int skip_rest(mqtt_client *cli, uint64_t left)
{
    empty_buffer(cli);
    while (left > 0) {
        int want = left < (uint64_t)MQTT_CLIENT_RECV_BUF_LEN ? (int)left : (int)MQTT_CLIENT_RECV_BUF_LEN;
        int n = kora_transporter_read(cli->trans, cli->recv_buf, want, read_wait_ms(cli));
        if (n == TCP_TRANS_ERR_TIMEOUT) {
            if (cli->close_request) {
                return MQTT_CLIENT_ERR_RECV;
            }
            continue;
        }
        if (n <= 0) {
            return MQTT_CLIENT_ERR_RECV;
        }
        left -= (uint64_t)n;
    }
    return 0;
}

// Packets of an online session, while more than one byte is unprocessed.
int process_packets(mqtt_client *cli)
{
    while (cli->write_pos - cli->read_pos > 1) {
        uint8_t *buf = cli->recv_buf + cli->read_pos;
        uint32_t avail = (uint32_t)(cli->write_pos - cli->read_pos);
        bool oversize = false;
        int64_t plen = packet_len(cli, buf, avail, &oversize);
        if (plen < 0) {
            empty_buffer(cli);
            return (int)plen;
        }
        if (plen == 0) {
            return 0;
        }
        if (oversize) {
            // A well-formed packet above the limit is read past and dropped; the session stays.
            PR_ERR("host[%s] packet of %lld bytes above %u dropped", host_of(cli), (long long)plen,
                   (unsigned)s_max_packet.load());
            if ((uint64_t)plen <= avail) {
                cli->read_pos = (uint16_t)(cli->read_pos + plen);
                continue;
            }
            return skip_rest(cli, (uint64_t)plen - avail);
        }
        if ((uint64_t)plen <= avail) {
            int ret = dispatch(cli, buf, (uint32_t)plen);
            if (ret == 1) {
                empty_buffer(cli);
                return 0;
            }
            cli->read_pos = (uint16_t)(cli->read_pos + plen);
            continue;
        }
        uint8_t *pkt = (uint8_t *)pal_malloc((size_t)plen + 1);
        if (pkt == nullptr) {
            empty_buffer(cli);
            return MQTT_CLIENT_ERR_MALLOC;
        }
        memcpy(pkt, buf, avail);
        int ret = read_rest(cli, pkt, avail, (uint32_t)plen);
        if (ret == 0) {
            dispatch(cli, pkt, (uint32_t)plen);
        }
        pal_free(pkt);
        empty_buffer(cli);
        return ret;
    }
    return 0;
}

// The CONNACK (state 3) or SUBACK (state 6) of the connect. An acknowledgement that has not fully
// arrived waits for the next read; bytes behind it stay in the buffer and are handled.
int ack_check(mqtt_client *cli)
{
    uint32_t st = cli->state;
    if (st != MQTT_STAT_CONNECT_SENT && st != MQTT_STAT_SUBSCRIBE_SENT) {
        return MQTT_CLIENT_ERR_STATE;
    }
    uint8_t expected = st == MQTT_STAT_CONNECT_SENT ? MQTT_MSG_CONNACK : MQTT_MSG_SUBACK;
    uint8_t *buf = cli->recv_buf + cli->read_pos;
    uint32_t avail = (uint32_t)(cli->write_pos - cli->read_pos);
    if (avail == 0) {
        return 0;
    }
    if (MQTT_MSG_TYPE(buf[0]) != expected) {
        PR_ERR("host[%s] msg_ack_type:%d.", host_of(cli), expected);
        return MQTT_CLIENT_ERR_ACK;
    }
    int64_t plen = packet_len(cli, buf, avail);
    if (plen < 0) {
        return (int)plen;
    }
    if (plen > MQTT_CLIENT_RECV_BUF_LEN) {
        PR_ERR("host[%s] ack too long:%lld", host_of(cli), (long long)plen);
        return MQTT_CLIENT_ERR_ACK;
    }
    if (plen == 0 || (uint64_t)plen > avail) {
        return 0;
    }
    if (st == MQTT_STAT_CONNECT_SENT) {
        int rc = mqtt_parse_connack_rc(buf, (uint32_t)plen);
        if (rc < 0) {
            PR_ERR("host[%s] bad connack", host_of(cli));
            return MQTT_CLIENT_ERR_ACK;
        }
        if (rc != 0) {
            PR_ERR("host[%s] mqtt connect resp err:%d", host_of(cli), rc);
            if (cli->deny_cb) {
                cli->deny_cnt++;
                cli->deny_cb(cli->deny_cnt);
            }
            return MQTT_CLIENT_ERR_ACK;
        }
        cli->deny_cnt = 0;
        if (cli->state == MQTT_STAT_QUIT) {
            // nothing more
        } else if (cli->fixed_topic[0]) {
            mqtt_client_set_state(cli, MQTT_STAT_TO_SUBSCRIBE);
        } else {
            mqtt_client_set_state(cli, MQTT_STAT_ONLINE);
            mqtt_client_start_alive(cli, (uint32_t)cli->handle.alive * 1000u);
            cli->online = 1;
            cli->announced = true;
            if (cli->connected_cb) {
                cli->connected_cb();
            }
            mqtt_client_start_qos1_timer(cli);
        }
    } else {
        mqtt_client_set_state(cli, MQTT_STAT_ONLINE);
        mqtt_client_start_alive(cli, (uint32_t)cli->handle.alive * 1000u);
        PR_DEBUG("mqtt subscribe success");
        cli->online = 1;
        cli->announced = true;
        if (cli->connected_cb) {
            cli->connected_cb();
        }
    }
    cli->read_pos = (uint16_t)(cli->read_pos + plen);
    pal_sw_timer_stop(cli->resp_timer);
    if (cli->state == MQTT_STAT_ONLINE && cli->write_pos > cli->read_pos) {
        return process_packets(cli);
    }
    return 0;
}

} // namespace

uint32_t mqtt_client_max_packet(void)
{
    return s_max_packet.load();
}

void mqtt_client_set_max_packet_len(uint32_t bytes)
{
    s_max_packet = bytes > MQTT_REM_LEN_MAX ? MQTT_REM_LEN_MAX : bytes;
}

int mqtt_client_recv_once(mqtt_client *cli)
{
    if (cli->read_pos != 0 && cli->read_pos < cli->write_pos) {
        memmove(cli->recv_buf, cli->recv_buf + cli->read_pos, (size_t)(cli->write_pos - cli->read_pos));
        cli->write_pos = (uint16_t)(cli->write_pos - cli->read_pos);
        cli->read_pos = 0;
    } else if (cli->read_pos >= cli->write_pos) {
        empty_buffer(cli);
    }
    if (cli->write_pos >= MQTT_CLIENT_RECV_BUF_LEN) {
        // Only an acknowledgement can wait in the buffer, and none is this long.
        PR_ERR("host[%s] recv buffer full", host_of(cli));
        empty_buffer(cli);
        return MQTT_CLIENT_ERR_TOO_LONG;
    }
    int n;
    for (;;) {
        n = kora_transporter_read(cli->trans, cli->recv_buf + cli->write_pos,
                                  (int)(MQTT_CLIENT_RECV_BUF_LEN - cli->write_pos), read_wait_ms(cli));
        if (n != TCP_TRANS_ERR_TIMEOUT) {
            break;
        }
        if (cli->close_request) {
            PR_NOTICE("mqtt close trigger");
            return MQTT_CLIENT_ERR_RECV;
        }
    }
    if (n <= 0) {
        PR_ERR("host[%s] mq_recv err:%d len:%d", host_of(cli), n, n > 0 ? n : 0);
        mqtt_client_trace(cli, 50, LS_TYPE_INT, n);
        return n < 0 ? n : MQTT_CLIENT_ERR_RECV;
    }
    cli->write_pos = (uint16_t)(cli->write_pos + n);
    int ret;
    if (cli->state == MQTT_STAT_ONLINE) {
        if (!cli->restart_pending && pal_sw_timer_is_running(cli->resp_timer) == 1) {
            pal_sw_timer_stop(cli->resp_timer);
        }
        ret = process_packets(cli);
        if (ret != 0) {
            PR_ERR("host[%s] mq_conn_recv err:%d", host_of(cli), ret);
            mqtt_client_trace(cli, 52, LS_TYPE_INT, ret == MQTT_CLIENT_ERR_RECV ? mqtt_client_os_err() : ret);
        }
    } else {
        ret = ack_check(cli);
        if (ret != 0) {
            PR_ERR("host[%s] mq_logic_conn_proc err:%d", host_of(cli), ret);
            mqtt_client_trace(cli, 51, LS_TYPE_INT, ret);
        }
    }
    if (ret != 0) {
        empty_buffer(cli);
    }
    return ret;
}

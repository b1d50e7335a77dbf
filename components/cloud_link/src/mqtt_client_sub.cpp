// Subscriptions of the session: the two fixed topics, the subscription list with its callbacks,
// the subscribe-all of every connect, and the move of the subscription to another topic.
#include "mqtt_client.h"
#include "mqtt_client_priv.h"

#include <string.h>

#include "pal_log.h"
#include "uni_utilities.h"

namespace {

constexpr uint32_t TOPICS_PER_PACKET = 50;

// SUBSCRIBE (or UNSUBSCRIBE) of topics in packets of at most 50, the last 50 first; one message id
// is skipped after each full packet. The result of the last packet.
int send_in_packets(mqtt_client *cli, const char *const *topics, uint32_t cnt, bool sub)
{
    int ret = 1;
    uint32_t left = cnt;
    while (left > TOPICS_PER_PACKET) {
        const char *const *part = topics + left - TOPICS_PER_PACKET;
        ret = sub ? mqtt_subscribe_multi(&cli->handle, part, TOPICS_PER_PACKET, nullptr)
                  : mqtt_unsubscribe_multi(&cli->handle, part, TOPICS_PER_PACKET, nullptr);
        mqtt_next_msg_id(&cli->handle, 1);
        left -= TOPICS_PER_PACKET;
    }
    if (left > 0) {
        ret = sub ? mqtt_subscribe_multi(&cli->handle, topics, left, nullptr)
                  : mqtt_unsubscribe_multi(&cli->handle, topics, left, nullptr);
    }
    return ret;
}

mqtt_sub_entry *find_entry(mqtt_client *cli, const char *topic)
{
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &cli->sub_list) {
        mqtt_sub_entry *e = qx_list_entry(p, mqtt_sub_entry, node);
        if (strcmp(e->topic, topic) == 0) {
            return e;
        }
    }
    return nullptr;
}

} // namespace

int mqtt_client_subscribe_all(mqtt_client *cli)
{
    pal_mutex_lock(cli->sub_mutex);
    uint32_t cnt = 0;
    for (int i = 0; i < 2 && cli->fixed_topic[i]; i++) {
        cnt++;
    }
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &cli->sub_list) {
        cnt++;
    }
    if (cnt == 0) {
        pal_mutex_unlock(cli->sub_mutex);
        return 1;
    }
    const char **topics = (const char **)pal_calloc(cnt, sizeof(char *));
    if (topics == nullptr) {
        pal_mutex_unlock(cli->sub_mutex);
        return MQTT_CLIENT_ERR_MALLOC;
    }
    uint32_t n = 0;
    for (int i = 0; i < 2 && cli->fixed_topic[i]; i++) {
        topics[n++] = cli->fixed_topic[i];
    }
    qx_list_for_each(p, &cli->sub_list) {
        topics[n++] = qx_list_entry(p, mqtt_sub_entry, node)->topic;
    }
    PR_DEBUG("cnt %d", (int)cnt);
    int ret = send_in_packets(cli, topics, cnt, true);
    mqtt_client_set_state(cli, MQTT_STAT_SUBSCRIBE_SENT);
    pal_mutex_unlock(cli->sub_mutex);
    pal_free(topics);
    return ret;
}

int mqtt_client_subscribe(mqtt_client *cli, const char *topic)
{
    if (cli == nullptr || topic == nullptr || topic[0] == '\0') {
        return -1;
    }
    pal_mutex_lock(cli->sub_mutex);
    int slot = cli->fixed_topic[0] == nullptr ? 0 : (cli->fixed_topic[1] == nullptr ? 1 : -1);
    char *copy = slot >= 0 ? mm_strdup(topic) : nullptr;
    if (copy == nullptr) {
        pal_mutex_unlock(cli->sub_mutex);
        return -1;
    }
    cli->fixed_topic[slot] = copy;
    int ret = mqtt_subscribe(&cli->handle, copy, nullptr);
    pal_mutex_unlock(cli->sub_mutex);
    PR_DEBUG("subscribe new topic %s ret:%d ", topic, ret);
    return ret == 1 ? 0 : -1;
}

int mqtt_client_subscribe_many(mqtt_client *cli, const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb)
{
    if (cli == nullptr || count == 0 || topics == nullptr || cb == nullptr) {
        return -2;
    }
    for (uint8_t i = 0; i < count; i++) {
        if (topics[i] == nullptr || topics[i][0] == '\0') {
            return -2;
        }
    }
    pal_mutex_lock(cli->sub_mutex);
    bool is_new[256] = {false};
    uint32_t new_cnt = 0;
    // Check first, so that a refusal changes nothing.
    for (uint8_t i = 0; i < count; i++) {
        mqtt_sub_entry *e = find_entry(cli, topics[i]);
        if (e == nullptr) {
            bool dup = false;
            for (uint8_t j = 0; j < i; j++) {
                dup = dup || (is_new[j] && strcmp(topics[j], topics[i]) == 0);
            }
            is_new[i] = !dup;
            new_cnt += is_new[i] ? 1 : 0;
            continue;
        }
        PR_DEBUG("same topic[%s]", topics[i]);
        bool has = e->cb[0] == cb || e->cb[1] == cb || e->cb[2] == cb;
        bool room = e->cb[0] == nullptr || e->cb[1] == nullptr || e->cb[2] == nullptr;
        if (!has && !room) {
            pal_mutex_unlock(cli->sub_mutex);
            PR_ERR("cb too many");
            return -24;
        }
    }
    for (uint8_t i = 0; i < count; i++) {
        mqtt_sub_entry *e = is_new[i] ? nullptr : find_entry(cli, topics[i]);
        if (e && e->cb[0] != cb && e->cb[1] != cb && e->cb[2] != cb) {
            for (auto &slot : e->cb) {
                if (slot == nullptr) {
                    slot = cb;
                    break;
                }
            }
        }
    }
    if (new_cnt == 0) {
        pal_mutex_unlock(cli->sub_mutex);
        PR_NOTICE("topics all dup");
        return 0;
    }
    mqtt_sub_entry **entries = (mqtt_sub_entry **)pal_calloc(new_cnt, sizeof(mqtt_sub_entry *));
    const char **names = (const char **)pal_calloc(new_cnt, sizeof(char *));
    uint32_t n = 0;
    bool ok = entries && names;
    for (uint8_t i = 0; ok && i < count; i++) {
        if (!is_new[i]) {
            continue;
        }
        mqtt_sub_entry *e = (mqtt_sub_entry *)pal_calloc(1, sizeof(mqtt_sub_entry));
        if (e == nullptr || (e->topic = mm_strdup(topics[i])) == nullptr) {
            pal_free(e);
            ok = false;
            break;
        }
        e->topic_len = (uint32_t)strlen(e->topic);
        e->cb[0] = cb;
        entries[n] = e;
        names[n] = e->topic;
        n++;
    }
    if (!ok) {
        for (uint32_t i = 0; i < n; i++) {
            pal_free(entries[i]->topic);
            pal_free(entries[i]);
        }
        pal_mutex_unlock(cli->sub_mutex);
        pal_free(entries);
        pal_free(names);
        return -1;
    }
    int ret = send_in_packets(cli, names, n, true);
    if (ret != 1) {
        PR_ERR("failed to sub %d", ret);
    }
    for (uint32_t i = 0; i < n; i++) {
        qx_list_add_tail(&entries[i]->node, &cli->sub_list);
    }
    pal_mutex_unlock(cli->sub_mutex);
    pal_free(entries);
    pal_free(names);
    return 0;
}

int mqtt_client_unsubscribe_many(mqtt_client *cli, const char *const *topics, uint8_t count, MQTT_SUB_MSG_CB cb)
{
    if (cli == nullptr || count == 0 || topics == nullptr || cb == nullptr) {
        return -2;
    }
    pal_mutex_lock(cli->sub_mutex);
    char *noted[256];
    uint32_t n = 0;
    QX_LIST_HEAD *p, *nx;
    qx_list_for_each_safe(p, nx, &cli->sub_list) {
        mqtt_sub_entry *e = qx_list_entry(p, mqtt_sub_entry, node);
        bool listed = false;
        for (uint8_t i = 0; i < count && !listed; i++) {
            listed = topics[i] && strcmp(topics[i], e->topic) == 0;
        }
        if (!listed) {
            continue;
        }
        for (auto &slot : e->cb) {
            if (slot == cb) {
                slot = nullptr;
            }
        }
        if (e->cb[0] == nullptr && e->cb[1] == nullptr && e->cb[2] == nullptr && n < 256) {
            noted[n++] = e->topic;
            qx_list_del(p);
            pal_free(e);
        }
    }
    if (n == 0) {
        pal_mutex_unlock(cli->sub_mutex);
        PR_NOTICE("topics all valid");
        return 0;
    }
    int ret = send_in_packets(cli, (const char *const *)noted, n, false);
    pal_mutex_unlock(cli->sub_mutex);
    if (ret != 1) {
        PR_ERR("failed to unsub %d", ret);
    }
    for (uint32_t i = 0; i < n; i++) {
        pal_free(noted[i]);
    }
    return 0;
}

int mqtt_client_unsubscribe(mqtt_client *cli, const char *topic)
{
    if (cli == nullptr || topic == nullptr) {
        return -1;
    }
    // The wake-up tables speak plain MQTT: the session stays on TLS and moves its subscription on
    // the current connection instead.
    PR_NOTICE("switch to plain mqtt refused, staying on tls");
    if (!cli->online) {
        PR_ERR("reconnect fail.");
        return -1;
    }
    pal_mutex_lock(cli->sub_mutex);
    const char *first = cli->fixed_topic[0];
    int ret = 1;
    if (first) {
        PR_DEBUG("unscribe:%s", first);
        ret = mqtt_unsubscribe(&cli->handle, first, nullptr);
        if (ret != 1) {
            PR_ERR("unsubscribe:%s err:%d", first, ret);
        }
    }
    ret = mqtt_subscribe(&cli->handle, topic, nullptr);
    pal_mutex_unlock(cli->sub_mutex);
    PR_DEBUG("subscribe:%s ret:%d", topic, ret);
    return ret == 1 ? 0 : -1;
}

// MQTT client session: creation, the session thread with its connection states, keep-alive and
// answer timing, back-off, close, quit and release.
#include "mqtt_client.h"
#include "mqtt_client_priv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mbedtls/md5.h>

#include "dns_cache.h"
#include "kora_svc_netmgr_linkage.h"
#include "log_seq.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_workq_service.h"
#include "tcp_transporter.h"
#include "tls_transporter.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace {

constexpr uint32_t MQTT_THREAD_STACK = 4096;
constexpr uint8_t MQTT_THREAD_PRIO = 4;
constexpr int TRANS_CONNECT_TIMEOUT_MS = 10000;
constexpr uint32_t RESP_TIMEOUT_MS = 42000;   // CONNECT or SUBSCRIBE without an answer
constexpr uint32_t PING_RESP_STEP_MS = 6000;  // answer wait of a PINGREQ, per unanswered one
constexpr uint32_t BACKOFF_MAX_MS = 300000;
constexpr uint32_t PERMIT_POLLS_MAX = 6000;   // 100 ms polls before a disconnected report
constexpr int CLOSE_WAIT_STEPS = 100;         // 100 ms steps a close requester waits

std::atomic<uint16_t> s_def_keepalive{60};
std::atomic<void *> s_link{nullptr};
std::atomic<MQTT_LINK_IP_FUNC> s_link_ip{nullptr};

uint64_t now_ms()
{
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000u + ms;
}

const char *host_of(mqtt_client *cli)
{
    return cli->host[0] ? cli->host : "none";
}

// Waits ms on the gateway clock in short real slices, so that a test that drives the clock moves
// the session on; a quit cuts the wait short.
void session_sleep(mqtt_client *cli, uint32_t ms)
{
    uint64_t due = now_ms() + ms;
    while (cli->state != MQTT_STAT_QUIT) {
        uint64_t now = now_ms();
        if (now >= due) {
            break;
        }
        uint64_t left = due - now;
        kora_hal_semaphore_wait(cli->wake, left < 20 ? (uint32_t)left : 20);
    }
}

void free_table(mqtt_url_table *t)
{
    if (t->urls) {
        for (uint8_t i = 0; i < t->cnt; i++) {
            pal_free(t->urls[i]);
        }
        pal_free(t->urls);
    }
    t->urls = nullptr;
    t->cnt = 0;
}

// "mqtts://" or "mqtt://" plus each domain; a ":port" behind a domain is cut off and becomes the
// table's port (the last one found counts).
int build_table(mqtt_url_table *t, const char *const *domains, uint8_t cnt, uint16_t port, bool tls, bool wakeup)
{
    t->port = port;
    t->cnt = 0;
    if (cnt == 0) {
        t->urls = nullptr;
        return 0;
    }
    t->urls = (char **)pal_calloc(cnt, sizeof(char *));
    if (t->urls == nullptr) {
        return -3;
    }
    const char *scheme = tls ? "mqtts://" : "mqtt://";
    for (uint8_t i = 0; i < cnt; i++) {
        const char *d = domains[i] ? domains[i] : "";
        size_t n = strlen(d) + 10;
        char *u = (char *)pal_malloc(n);
        if (u == nullptr) {
            free_table(t);
            return -3;
        }
        snprintf(u, n, "%s%s", scheme, d);
        t->urls[i] = u;
        t->cnt = (uint8_t)(i + 1);
        char *colon = strchr(u + strlen(scheme), ':');
        if (colon) {
            if (wakeup) {
                PR_DEBUG("wakeup_domain_tbl<%d> %s HAVE PORT", i, u);
            } else {
                PR_DEBUG("domain<%d> %s HAVE PORT", i, u);
            }
            *colon = '\0';
            t->port = (uint16_t)atoi(colon + 1);
            PR_DEBUG("PARSE %s:%d", u, t->port);
        }
    }
    return 0;
}

// Splits "scheme://host[:port][/path]"; port 80 when none is written.
int parse_url(const char *url, char *scheme, size_t scheme_len, char **host, uint16_t *port)
{
    const char *sep = strstr(url, "://");
    if (sep == nullptr || (size_t)(sep - url) >= scheme_len || sep == url) {
        return -1;
    }
    memcpy(scheme, url, (size_t)(sep - url));
    scheme[sep - url] = '\0';
    const char *h = sep + 3;
    size_t hl = strcspn(h, ":/");
    if (hl == 0) {
        return -1;
    }
    *port = 80;
    if (h[hl] == ':') {
        char *end = nullptr;
        long p = strtol(h + hl + 1, &end, 10);
        if (end == h + hl + 1 || p <= 0 || p > 65535) {
            return -1;
        }
        *port = (uint16_t)p;
    }
    *host = (char *)pal_malloc(hl + 1);
    if (*host == nullptr) {
        return -3;
    }
    memcpy(*host, h, hl);
    (*host)[hl] = '\0';
    return 0;
}

// Prepares url: a new transporter of its scheme with the session's socket options.
int set_url(mqtt_client *cli, const char *url)
{
    pal_mutex_lock(cli->state_mutex);
    if (cli->trans) {
        kora_transporter_destroy(cli->trans);
        cli->trans = nullptr;
    }
    pal_mutex_unlock(cli->state_mutex);

    char ip[16] = {0};
    void *link = s_link.load();
    MQTT_LINK_IP_FUNC ip_func = s_link_ip.load();
    if (ip_func != nullptr && ip_func(link, ip) != 0) {
        PR_ERR("mqtt Get IP Fails");
        return -1;
    }
    PR_DEBUG("set url %s", url);
    char scheme[8];
    char *host = nullptr;
    uint16_t port = 0;
    int ret = parse_url(url, scheme, sizeof(scheme), &host, &port);
    if (ret != 0) {
        PR_ERR("mqtt host parse url[%s] error, ret:%d", url, ret);
        return ret;
    }
    if (cli->current.urls && cli->url_idx < cli->current.cnt && strcmp(cli->current.urls[cli->url_idx], url) != 0) {
        char *copy = mm_strdup(url);
        if (copy) {
            pal_free(cli->current.urls[cli->url_idx]);
            cli->current.urls[cli->url_idx] = copy;
        }
    }
    snprintf(cli->host, sizeof(cli->host), "%s", host);
    pal_free(host);
    if (port != 80) {
        cli->current.port = port;
    }
    PR_DEBUG("scheme:%s", scheme);
    kora_transporter_t t = nullptr;
    if (strcmp(scheme, "mqtts") == 0) {
        t = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    } else if (strcmp(scheme, "mqtt") == 0 && mqtt_client_get_plain_allowed()) {
        t = kora_transporter_create(KORA_TRANS_TYPE_TCP);
    }
    ret = 0;
    if (t) {
        tcp_transporter_opts opts;
        memset(&opts, 0, sizeof(opts));
        opts.blocking = 1;
        opts.reuse = 1;
        opts.no_delay = 1;
        opts.keep_alive = 1;
        opts.keep_alive_idle = 102;
        opts.keep_alive_intvl = 5;
        opts.keep_alive_cnt = 1;
        opts.send_timeout_ms = 3000;
        if (ip[0] != '\0') {
            uint32_t addr = pal_net_str2addr(ip);
            uint8_t rnd[4] = {0};
            uni_random_bytes(rnd, sizeof(rnd));
            uint32_t r = ((uint32_t)rnd[0] << 24) | ((uint32_t)rnd[1] << 16) | ((uint32_t)rnd[2] << 8) | rnd[3];
            opts.bind_addr = addr;
            opts.bind_port = (uint16_t)(((r & 0xFFFF) - 25536) % 65536);
            PR_NOTICE("mqtt ip:%s 0x%08x", ip, addr);
        }
        kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_WAKE, cli->read_wake);
        pal_mutex_lock(cli->state_mutex);
        cli->trans = t;
        ret = kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &opts);
        pal_mutex_unlock(cli->state_mutex);
        cli->recv_len = MQTT_CLIENT_RECV_BUF_LEN;
    }
    if (cli->recv_buf == nullptr) {
        cli->recv_buf = (uint8_t *)pal_calloc(1, MQTT_CLIENT_RECV_BUF_LEN + 1);
        if (cli->recv_buf == nullptr) {
            PR_ERR("malloc failed for recv_bug");
            return MQTT_CLIENT_ERR_MALLOC;
        }
    }
    mqtt_client_set_state(cli, MQTT_STAT_TO_CONNECT);
    return ret;
}

void resp_timeout(TIMER_ID timer, void *arg);
void alive_work(void *data);

void backoff(mqtt_client *cli)
{
    cli->fail_cnt++;
    uint64_t range = (uint64_t)cli->fail_cnt * 1000u + 5000u;
    uint64_t ms = 1000u + uni_random_range(range > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)range);
    if (ms > BACKOFF_MAX_MS) {
        ms = BACKOFF_MAX_MS;
    }
    PR_DEBUG("mqtt fail_cnt:%u, sleeptime:%d ms", cli->fail_cnt, (int)ms);
    session_sleep(cli, (uint32_t)ms);
}

// State 10: one connect attempt over the URLs of the current table. 0 when connected.
int connect_step(mqtt_client *cli)
{
    pal_mutex_lock(cli->state_mutex);
    uint8_t lost = cli->ping_timeout_cnt;
    cli->ping_timeout_cnt = 0;
    pal_mutex_unlock(cli->state_mutex);
    if (lost != 0) {
        uint32_t ms = 1000 + uni_random_range(10000);
        PR_DEBUG("mqtt re-connect by heart beat lost, sleeptime:%d ms", (int)ms);
        session_sleep(cli, ms);
    }
    mqtt_client_fail_all_pending(cli);
    cli->online = 0;
    while (cli->url_idx < cli->current.cnt && cli->state != MQTT_STAT_QUIT) {
        if (set_url(cli, cli->current.urls[cli->url_idx]) != 0) {
            return -1;
        }
        pal_mutex_lock(cli->send_mutex);
        int ret = kora_transporter_connect(cli->trans, cli->host, cli->current.port, TRANS_CONNECT_TIMEOUT_MS);
        pal_mutex_unlock(cli->send_mutex);
        if (ret == 0) {
            cli->handle.socket_info = cli;
            cli->retry_cnt = 0;
            mqtt_client_set_state(cli, MQTT_STAT_TRANS_CONNECTED);
            cli->send_enabled = 1;
            PR_NOTICE("transporter connect host[%s] success, begin to mqtt connect", host_of(cli));
            return 0;
        }
        PR_ERR("host[%s] transporter connect fail. retry_cnt:%d ret:%d errno:%d", host_of(cli), cli->retry_cnt, ret,
               mqtt_client_os_err());
        if (ret == TCP_TRANS_ERR_CONNECT) {
            lower_dns_cache_priority();
        }
        session_sleep(cli, 1000);
        cli->retry_cnt++;
        if (ret == TCP_TRANS_ERR_DNS) {
            mqtt_client_trace(cli, 10, LS_TYPE_INT, ret);
        } else if (cli->sent_conn_attempt) {
            mqtt_client_trace(cli, 20, LS_TYPE_INT, ret);
        }
        if (cli->disconnected_cb) {
            cli->disconnected_cb();
        }
        cli->url_idx++;
    }
    cli->url_idx = 0;
    mqtt_client_trace(cli, 10, LS_TYPE_INT, MQTT_CLIENT_ERR_RESOLVE);
    return -1;
}

bool thread_running(mqtt_client *cli)
{
    // The handle is written by the creator; until then the thread counts as running.
    THREAD_HANDLE t = cli->thread;
    return t == nullptr || pal_thread_get_state(t) == THREAD_STATE_RUNNING;
}

void session_thread(void *arg)
{
    mqtt_client *cli = (mqtt_client *)arg;
    uint32_t permit_polls = 0;
    while (thread_running(cli)) {
        cli->probe = 0;
        bool do_close = false;
        if (cli->permit_cb && cli->state != MQTT_STAT_QUIT) {
            int p = cli->permit_cb();
            if (p == 0) {
                PR_ERR("host[%s] mqtt not permit, random sleep..", host_of(cli));
                backoff(cli);
                continue;
            }
            if (p == -1) {
                session_sleep(cli, 100);
                if (++permit_polls > PERMIT_POLLS_MAX) {
                    permit_polls = 0;
                    if (netmgr_get_net_stat() == NETMGR_NET_CLOUD && cli->disconnected_cb) {
                        cli->disconnected_cb();
                    }
                }
                continue;
            }
            permit_polls = 0;
        }
        uint32_t st = cli->state;
        PR_DEBUG("mqtt[%s] status:%d", host_of(cli), (int)st);
        int ret = 0;
        switch (st) {
        case MQTT_STAT_TO_CONNECT:
            if (connect_step(cli) != 0) {
                do_close = true;
            }
            break;
        case MQTT_STAT_TRANS_CONNECTED:
            sys_start_timer(cli->resp_timer, RESP_TIMEOUT_MS, TIMER_ONCE);
            if (cli->pre_conn_cb) {
                cli->pre_conn_cb();
            }
            ret = mqtt_connect(&cli->handle);
            mqtt_client_set_state(cli, MQTT_STAT_CONNECT_SENT);
            if (ret == 1) {
                PR_NOTICE("mqtt connect success");
            } else {
                cli->sent_conn_attempt = 1;
                mqtt_client_trace(cli, 21, LS_TYPE_INT, mqtt_client_os_err());
                PR_ERR("ret:%d.", ret);
                pal_sw_timer_stop(cli->resp_timer);
                do_close = true;
            }
            break;
        case MQTT_STAT_TO_SUBSCRIBE:
            sys_start_timer(cli->resp_timer, RESP_TIMEOUT_MS, TIMER_ONCE);
            ret = mqtt_client_subscribe_all(cli);
            if (ret == 1) {
                PR_NOTICE("mqtt subcribe success");
            } else {
                cli->sent_conn_attempt = 1;
                mqtt_client_trace(cli, 30, LS_TYPE_INT, mqtt_client_os_err());
                PR_ERR("ret:%d.", ret);
                pal_sw_timer_stop(cli->resp_timer);
                do_close = true;
            }
            break;
        case MQTT_STAT_CONNECT_SENT:
        case MQTT_STAT_SUBSCRIBE_SENT:
        case MQTT_STAT_ONLINE:
            if (mqtt_client_recv_once(cli) != 0) {
                do_close = true;
            }
            break;
        case MQTT_STAT_QUIT:
            PR_DEBUG("mqtt quit begin");
            do_close = true;
            break;
        case MQTT_STAT_FINISHED:
            PR_ERR("host[%s] mqtt quit finish", host_of(cli));
            cli->state = MQTT_STAT_QUIT;
            break;
        default:
            break;
        }
        if (!do_close) {
            continue;
        }
        uni_dns_cache_clear();
        PR_NOTICE("mqtt close");
        mqtt_client_close_step(cli);
        // The request is taken: its signal, when no read took it, must not end a later read.
        if (cli->read_wake) {
            pal_wake_wait(cli->read_wake, 0, nullptr, 0);
        }
        cli->close_request = false;
        if (cli->state == MQTT_STAT_QUIT) {
            PR_DEBUG("quit mqtt while loop.");
            break;
        }
        backoff(cli);
    }
    cli->state = MQTT_STAT_FINISHED;
    mqtt_client_release(cli);
}

void alive_work(void *data)
{
    mqtt_client *cli = (mqtt_client *)data;
    if (cli->state == MQTT_STAT_FINISHED) {
        PR_DEBUG("mqtt thread is exit");
        return;
    }
    PR_DEBUG("host[%s] mqtt_ping -->>", host_of(cli));
    if (!cli->restart_pending)
        sys_start_timer(cli->resp_timer, cli->ping_timeout_cnt * PING_RESP_STEP_MS + PING_RESP_STEP_MS, TIMER_ONCE);
    int ret = mqtt_ping(&cli->handle);
    if (ret != 1) {
        int err = mqtt_client_os_err();
        PR_ERR("host[%s] mqtt_ping err:%d", host_of(cli), err);
        mqtt_client_trace(cli, 60, LS_TYPE_INT, err);
        if (err != PAL_NET_ERR_NOMEM) {
            pal_sw_timer_stop(cli->resp_timer);
            mqtt_client_close(cli, 0);
            PR_DEBUG("host[%s] mqtt_ping <<--", host_of(cli));
            return;
        }
    }
    PR_DEBUG("host[%s] mqtt_ping <<--", host_of(cli));
    if (cli->state == MQTT_STAT_FINISHED) {
        PR_DEBUG("mqtt thread is exit");
        pal_sw_timer_stop(cli->resp_timer);
    }
}

void resp_timeout(TIMER_ID timer, void *arg)
{
    (void)timer;
    mqtt_client *cli = (mqtt_client *)arg;
    if (cli->state == MQTT_STAT_FINISHED) {
        PR_DEBUG("mqtt thread is exit");
        return;
    }
    mqtt_client_trace(cli, 61, LS_TYPE_TIME, (int32_t)uni_time_get_posix());
    PR_NOTICE("host[%s] respond timeout -->>", host_of(cli));
    pal_mutex_lock(cli->state_mutex);
    uint8_t cnt = ++cli->ping_timeout_cnt;
    pal_mutex_unlock(cli->state_mutex);
    PR_NOTICE("respond timeout -->>%d", cnt);
    if (cli->state == MQTT_STAT_ONLINE && cnt < 3) {
        mqtt_client_start_alive(cli, 1);
    } else {
        mqtt_client_close(cli, 0);
        mqtt_client_trace(cli, 61, LS_TYPE_TIME, (int32_t)uni_time_get_posix());
    }
    PR_NOTICE("host[%s] respond timeout <<--", host_of(cli));
    if (cli->state == MQTT_STAT_FINISHED) {
        PR_DEBUG("mqtt thread is exit");
        pal_workq_stop_delayed(cli->alive_work);
    }
}

void mark_done(void *data)
{
    kora_hal_semaphore_post((SEM_HANDLE)data);
}

// Waits until the item of the high-priority queue that may be running right now has returned
// (not needed on that queue's own thread).
void drain_alive_queue(void)
{
    WORKQUEUE_HANDLE q = pal_workq_get_handle(WORKQ_HIGHTPRI);
    bool self = false;
    if (q == nullptr || (pal_thread_is_self(pal_workqueue_get_thread(q), &self) == 0 && self)) {
        return;
    }
    SEM_HANDLE sem = nullptr;
    if (kora_hal_semaphore_create_init(&sem, 0, 1) != 0) {
        return;
    }
    if (pal_workq_schedule(WORKQ_HIGHTPRI, mark_done, sem) == 0) {
        kora_hal_semaphore_wait(sem, 20000);
    }
    pal_semaphore_release(sem);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared steps.

void mqtt_client_trace(mqtt_client *cli, uint8_t id, uint8_t type, int32_t value)
{
    (void)cli;
    log_seq_record(MQTT_LOG_SEQ, id, type, value);
}

int mqtt_client_os_err(void)
{
    return pal_net_get_errno();
}

uint32_t mqtt_client_now_s(void)
{
    uint32_t sec = 0;
    uni_get_system_time(&sec, nullptr);
    return sec;
}

void mqtt_client_set_state(mqtt_client *cli, uint32_t state)
{
    if (cli->state != MQTT_STAT_QUIT) {
        cli->state = state;
    }
}

void mqtt_client_start_alive(mqtt_client *cli, uint32_t ms)
{
    int ret = pal_workq_start_delayed(cli->alive_work, ms, TIMER_ONCE);
    if (ret != 0) {
        PR_ERR("start tm err:%d", ret);
    }
}

int mqtt_client_send(void *socket_info, const void *data, uint32_t len)
{
    mqtt_client *cli = (mqtt_client *)socket_info;
    if (cli == nullptr) {
        PR_DEBUG("socket info is null");
        return -1;
    }
    pal_mutex_lock(cli->send_mutex);
    int ret = -1;
    if (cli->send_enabled) {
        // One packet goes out whole under the mutex, so that packets of several threads never mix.
        uint32_t sent = 0;
        ret = 0;
        while (sent < len) {
            int n = kora_transporter_write(cli->trans, (const uint8_t *)data + sent, (int)(len - sent), 0);
            if (n <= 0) {
                ret = n < 0 ? n : -1;
                break;
            }
            sent += (uint32_t)n;
            ret = (int)sent;
        }
    } else {
        PR_ERR("mq cannot send!");
    }
    pal_mutex_unlock(cli->send_mutex);
    return ret;
}

void mqtt_client_close_step(mqtt_client *cli)
{
    uint32_t st = cli->state;
    PR_NOTICE("host[%s] close mqtt -->> status:%d,socketInfo:0x%x", host_of(cli), (int)st,
              (unsigned)(uintptr_t)cli->handle.socket_info);
    pal_mutex_lock(cli->state_mutex);
    cli->online = 0;
    cli->read_pos = 0;
    cli->write_pos = 0;
    pal_mutex_unlock(cli->state_mutex);
    cli->restart_pending = false;
    if (cli->handle.socket_info) {
        pal_workq_stop_delayed(cli->alive_work);
        pal_sw_timer_stop(cli->qos1_timer);
        pal_sw_timer_stop(cli->resp_timer);
        pal_mutex_lock(cli->send_mutex);
        cli->send_enabled = 0;
        kora_transporter_close(cli->trans);
        pal_mutex_unlock(cli->send_mutex);
        cli->handle.socket_info = nullptr;
        // A session that announced its connection announces its loss, also when a quit has
        // already overwritten the state (the peer had not yet closed after the DISCONNECT).
        bool announced = cli->announced.exchange(false);
        if (announced && cli->disconnected_cb) {
            PR_DEBUG("dis conn cb");
            cli->disconnected_cb();
        }
    }
    mqtt_client_set_state(cli, MQTT_STAT_TO_CONNECT);
    PR_NOTICE("host[%s] close mqtt <<--", host_of(cli));
}

// ---------------------------------------------------------------------------------------------
// Public operations.

int mqtt_client_create(const char *const *domains, uint8_t domain_cnt, uint16_t port, uint32_t tls,
                       const mqtt_client_strings *strs, uint16_t keepalive, MQTT_RECV_CB recv_cb,
                       const char *const *wakeup_domains, uint8_t wakeup_cnt, uint16_t wakeup_port,
                       mqtt_client **out)
{
    if (recv_cb == nullptr || out == nullptr || strs == nullptr || strs->subscribe_topic == nullptr ||
        strs->client_id == nullptr || strs->username == nullptr || domains == nullptr || domain_cnt == 0 ||
        (wakeup_cnt > 0 && wakeup_domains == nullptr)) {
        return -2;
    }
    if (!tls && !mqtt_client_get_plain_allowed()) {
        PR_ERR("mqtt without tls refused");
        return -2;
    }
    PR_TRACE("topic:%s client_id:%s username:%s", strs->subscribe_topic, strs->client_id, strs->username);
    mqtt_client *cli = (mqtt_client *)pal_calloc(1, sizeof(mqtt_client));
    if (cli == nullptr) {
        PR_ERR("malloc fail");
        return -3;
    }
    qx_list_init(&cli->sub_list);
    cli->state = MQTT_STAT_TO_CONNECT;
    cli->fixed_topic[0] = mm_strdup(strs->subscribe_topic);
    int ret = cli->fixed_topic[0] ? 0 : -3;
    if (ret == 0) {
        ret = build_table(&cli->domain, domains, domain_cnt, port, tls != 0, false);
    }
    if (ret == 0) {
        // The wake-up table is kept for its owner's view; the session never switches to it.
        ret = build_table(&cli->wakeup, wakeup_domains, wakeup_cnt, wakeup_port, false, true);
    }
    cli->tls = tls;
    cli->cfg_port = cli->domain.port;
    if (ret == 0 && (ret = pal_mutex_create_init(&cli->state_mutex)) == 0 &&
        (ret = pal_mutex_create_init(&cli->sub_mutex)) == 0 && (ret = pal_mutex_create_init(&cli->send_mutex)) == 0 &&
        (ret = kora_hal_semaphore_create_init(&cli->wake, 0, 1)) == 0 &&
        (ret = pal_workq_init_delayed(WORKQ_HIGHTPRI, alive_work, cli, &cli->alive_work)) == 0 &&
        (ret = pal_sw_timer_create(resp_timeout, cli, &cli->resp_timer)) == 0) {
        ret = pal_sw_timer_create(mqtt_client_qos1_check, cli, &cli->qos1_timer);
    }
    if (ret == 0 && (cli->read_wake = pal_wake_make()) == nullptr) {
        PR_ERR("mqtt read wake-up fail, reads poll once a second");
    }
    if (ret == 0) {
        ret = mqtt_init(&cli->handle, strs->client_id);
        if (ret == 0) {
            ret = mqtt_init_auth(&cli->handle, strs->username, strs->password);
        }
        if (ret != 0) {
            PR_ERR("client id, user name or password too long");
            ret = -2;
        }
    }
    if (ret != 0) {
        mqtt_client_release(cli);
        return ret;
    }
    uint16_t alive = keepalive ? keepalive : s_def_keepalive.load();
    mqtt_set_alive(&cli->handle, alive ? alive : 60);
    mqtt_set_send(&cli->handle, nullptr, mqtt_client_send);
    cli->recv_cb = recv_cb;
    cli->current = cli->domain;
    set_url(cli, cli->current.urls[0]);
    *out = cli;
    return 0;
}

int mqtt_client_set_event_cbs(mqtt_client *cli, MQTT_CONNECTED_CB connected, MQTT_DISCONNECTED_CB disconnected,
                              MQTT_CONN_DENY_CB deny, MQTT_PERMIT_CONN_CB permit, MQTT_PRE_CONN_CB pre_connect)
{
    if (cli == nullptr) {
        return -2;
    }
    cli->connected_cb = connected;
    cli->disconnected_cb = disconnected;
    cli->deny_cb = deny;
    cli->permit_cb = permit;
    cli->pre_conn_cb = pre_connect;
    return 0;
}

int mqtt_client_start(mqtt_client *cli, const char *name)
{
    if (cli == nullptr) {
        return -2;
    }
    cli->state = MQTT_STAT_TO_CONNECT;
    THREAD_CFG_T cfg = {MQTT_THREAD_STACK, MQTT_THREAD_PRIO, name};
    cli->thread_started = 1;
    int ret = pal_thread_create_and_start(&cli->thread, nullptr, nullptr, session_thread, cli, &cfg);
    if (ret != 0) {
        cli->thread_started = 0;
    }
    return ret;
}

int mqtt_client_set_auth(mqtt_client *cli, const char *username, const char *password)
{
    if (cli == nullptr) {
        return -2;
    }
    return mqtt_init_auth(&cli->handle, username, password) == 0 ? 0 : -2;
}

void mqtt_client_close(mqtt_client *cli, int from_thread)
{
    if (cli == nullptr || cli->state == MQTT_STAT_FINISHED) {
        return;
    }
    if (from_thread) {
        mqtt_client_close_step(cli);
        return;
    }
    cli->close_request = true;
    // The signal ends the thread's wait for data: it sees the request at once.
    pal_wake_signal(cli->read_wake);
    for (int i = 0; i < CLOSE_WAIT_STEPS && cli->close_request; i++) {
        if (cli->state == MQTT_STAT_FINISHED) {
            return;
        }
        pal_system_sleep(100);
    }
    if (cli->close_request && cli->state != MQTT_STAT_FINISHED) {
        mqtt_client_close_step(cli);
        cli->close_request = cli->state == MQTT_STAT_QUIT;
    }
}

void mqtt_client_restart(mqtt_client *cli)
{
    if (cli == nullptr || !cli->online) {
        return;
    }
    PR_DEBUG("mqtt restart");
    pal_sw_timer_stop(cli->resp_timer);
    pal_mutex_lock(cli->state_mutex);
    cli->ping_timeout_cnt = 3;
    // A packet that arrives meanwhile (a ping's answer) would stop the timer and undo the restart.
    cli->restart_pending = true;
    pal_mutex_unlock(cli->state_mutex);
    sys_start_timer(cli->resp_timer, 1000, TIMER_ONCE);
}

void mqtt_client_disconnect(mqtt_client *cli)
{
    if (cli == nullptr) {
        return;
    }
    PR_DEBUG("host[%s] disconnect mqtt", host_of(cli));
    if (cli->handle.socket_info) {
        if (mqtt_disconnect(&cli->handle) != 1) {
            PR_ERR("mq disconnect err");
            return;
        }
    }
    pal_mutex_lock(cli->state_mutex);
    cli->online = 0;
    pal_mutex_unlock(cli->state_mutex);
    // Lets the DISCONNECT leave before the caller goes on (a real wait, not part of a schedule).
    pal_system_sleep(500);
}

void mqtt_client_quit(mqtt_client *cli)
{
    if (cli == nullptr) {
        return;
    }
    PR_NOTICE("mqtt quit");
    // The session thread frees the client once it sees the quit; it takes the send mutex first, so
    // everything here happens under it before the record can go.
    pal_mutex_lock(cli->send_mutex);
    cli->close_request = true;
    cli->state = MQTT_STAT_QUIT;
    cli->send_enabled = 0;
    // Cut a back-off short and end a waiting read, which then notices the quit.
    kora_hal_semaphore_post(cli->wake);
    pal_wake_signal(cli->read_wake);
    pal_mutex_unlock(cli->send_mutex);
}

void mqtt_client_release(mqtt_client *cli)
{
    if (cli == nullptr) {
        return;
    }
    if (cli->thread) {
        pal_thread_delete(cli->thread);
        cli->thread = nullptr;
    }
    // A quit in another thread may still be finishing under the send mutex.
    if (cli->send_mutex) {
        pal_mutex_lock(cli->send_mutex);
        pal_mutex_unlock(cli->send_mutex);
    }
    mqtt_client_fail_all_pending(cli);
    // Timer deletion waits for a handler in flight; the handlers find state 9 meanwhile.
    uint32_t st = cli->state;
    cli->state = MQTT_STAT_FINISHED;
    if (cli->qos1_timer) {
        pal_sw_timer_delete(cli->qos1_timer);
    }
    if (cli->resp_timer) {
        pal_sw_timer_delete(cli->resp_timer);
    }
    if (cli->alive_work) {
        pal_workq_cancel_delayed(cli->alive_work);
        if (cli->thread_started) {
            drain_alive_queue();
        }
    }
    (void)st;
    if (cli->sub_mutex) {
        pal_mutex_lock(cli->sub_mutex);
    }
    QX_LIST_HEAD *p, *n;
    qx_list_for_each_safe(p, n, &cli->sub_list) {
        mqtt_sub_entry *e = qx_list_entry(p, mqtt_sub_entry, node);
        qx_list_del(p);
        pal_free(e->topic);
        pal_free(e);
    }
    if (cli->sub_mutex) {
        pal_mutex_unlock(cli->sub_mutex);
        pal_mutex_release(cli->sub_mutex);
    }
    if (cli->state_mutex) {
        pal_mutex_release(cli->state_mutex);
    }
    if (cli->send_mutex) {
        pal_mutex_release(cli->send_mutex);
    }
    if (cli->wake) {
        pal_semaphore_release(cli->wake);
    }
    pal_free(cli->fixed_topic[0]);
    pal_free(cli->fixed_topic[1]);
    // current aliases one of the two tables.
    free_table(&cli->domain);
    free_table(&cli->wakeup);
    if (cli->trans) {
        kora_transporter_close(cli->trans);
        kora_transporter_destroy(cli->trans);
    }
    pal_wake_release(cli->read_wake);
    pal_free(cli->recv_buf);
    // The record held the password.
    memset(&cli->handle, 0, sizeof(cli->handle));
    pal_free(cli);
}

int mqtt_client_is_connected(mqtt_client *cli)
{
    return cli ? (int)cli->online.load() : 0;
}

int mqtt_client_is_blocked(mqtt_client *cli)
{
    if (cli == nullptr) {
        return 0;
    }
    if (cli->probe) {
        PR_NOTICE("mqtt is blocked");
        return 1;
    }
    cli->probe = 1;
    return 0;
}

int mqtt_client_ping(mqtt_client *cli)
{
    return cli ? mqtt_ping(&cli->handle) : -2;
}

int mqtt_client_get_socket_fd(mqtt_client *cli)
{
    if (cli == nullptr) {
        return -1;
    }
    int fd = -1;
    int ret = kora_transporter_ctrl(cli->trans, KORA_TRANS_CMD_GET_FD, &fd);
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        return ret;
    }
    return fd;
}

int mqtt_client_get_keepalive(mqtt_client *cli)
{
    return cli ? cli->handle.alive : -1;
}

int mqtt_client_set_default_keepalive(uint16_t seconds)
{
    s_def_keepalive = seconds;
    return 0;
}

int mqtt_client_set_link(mqtt_client *cli, void *link)
{
    (void)cli;
    s_link = link;
    return 0;
}

int mqtt_client_get_link(mqtt_client *cli, void **link)
{
    if (link == nullptr) {
        return -2;
    }
    *link = s_link.load();
    (void)cli;
    return 0;
}

int mqtt_client_get_url(mqtt_client *cli, mqtt_client_url *out)
{
    if (cli == nullptr || out == nullptr) {
        return -2;
    }
    out->url = cli->url_idx < cli->current.cnt ? cli->current.urls[cli->url_idx] : nullptr;
    out->port = cli->current.port;
    return 0;
}

void mqtt_client_set_link_ip_func(MQTT_LINK_IP_FUNC func)
{
    s_link_ip = func;
}

namespace {
std::atomic<int> s_plain_allowed{0};
}

void mqtt_client_set_plain_allowed(int allowed)
{
    s_plain_allowed = allowed ? 1 : 0;
}

int mqtt_client_get_plain_allowed(void)
{
    return s_plain_allowed.load();
}

int mqtt_client_make_password(const char *secret, char out[17])
{
    if (secret == nullptr || out == nullptr) {
        return -2;
    }
    uint8_t digest[16];
    if (mbedtls_md5_ret((const unsigned char *)secret, strlen(secret), digest) != 0) {
        return -1;
    }
    uni_bytes2hexstr_case(out, digest + 4, 8, 0);
    out[16] = '\0';
    memset(digest, 0, sizeof(digest));
    return 0;
}

// Network link manager: the probe of the cloud broker over one link, and the daemon that moves the
// cloud session to a better link once a priority order is set.
#include "kora_svc_netmgr_linkage.h"

#include "kora_tls.h"
#include "kora_transporter.h"
#include "mqc_app.h"
#include "pal_log.h"
#include "pal_port.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_thread.h"
#include "pal_network.h"
#include "tcp_transporter.h"

#include <string.h>

namespace {

constexpr uint32_t DAEMON_PERIOD_MS = 60000;
constexpr int PROBE_TIMEOUT_MS = 10000;

THREAD_HANDLE s_daemon;
SEM_HANDLE s_tick;
TIMER_ID s_timer;

// "scheme://host[:port][/...]" or "host[:port]": the host alone.
bool host_of_url(const char *url, char *host, size_t size)
{
    const char *h = strstr(url, "://");
    h = h ? h + 3 : url;
    size_t n = strcspn(h, ":/");
    if (n == 0 || n >= size)
        return false;
    memcpy(host, h, n);
    host[n] = '\0';
    return true;
}

void daemon_tick(TIMER_ID, void *)
{
    kora_hal_semaphore_post(s_tick);
}

// One pass: probe each link above the active one that is up.
void daemon_pass()
{
    netmgr_linkage_set_pending(nullptr);
    if (netmgr_get_net_stat() != NETMGR_NET_CLOUD)
        return;
    netmgr_link *active = netmgr_linkage_get(0);
    for (uint32_t i = 1; i < NETMGR_LINK_MAX; i++) {
        netmgr_link *cand = nullptr;
        // The table may be reordered meanwhile; read the entry by its index each time.
        for (uint32_t t = 1; t <= 9 && !cand; t++) {
            netmgr_link *l = netmgr_linkage_get(t);
            if (l && netmgr_linkage_get_index(l) == (int)i)
                cand = l;
        }
        if (!cand || cand == active)
            break;
        if (!netmgr_linkage_is_up(cand->type))
            continue;
        PR_NOTICE("try to check external network %d %d", (int)(active ? active->type : 0), (int)cand->type);
        if (netmgr_check_external_net(cand)) {
            PR_NOTICE("priority linkage switch");
            netmgr_linkage_set_pending(cand);
            mqc_app_restart();
        }
    }
}

void daemon_thread(void *)
{
    for (;;) {
        if (kora_hal_semaphore_wait(s_tick, PAL_SEM_WAIT_FOREVER) != 0)
            continue;
        daemon_pass();
    }
}

} // namespace

int netmgr_check_external_net(netmgr_link *link)
{
    mqc_broker_info broker;
    char host[GW_BROKER_URL_LEN];
    if (!link || mqc_app_get_broker(&broker) != 0 || !host_of_url(broker.url, host, sizeof host))
        return 0;
    kora_transporter_t t = kora_transporter_create(KORA_TRANS_TYPE_TLS);
    if (!t)
        return 0;
    PAL_IP_INFO_S ip;
    memset(&ip, 0, sizeof ip);
    tcp_transporter_opts opts;
    memset(&opts, 0, sizeof opts);
    if (link->get && link->get(NETMGR_PROP_IP, &ip) == 0 && ip.ip[0]) {
        ip.ip[sizeof ip.ip - 1] = '\0';
        uint32_t addr = pal_net_str2addr(ip.ip);
        if (addr != 0xFFFFFFFFu)
            opts.bind_addr = addr;
    }
    // The connect is bounded by the send time-out.
    opts.send_timeout_ms = PROBE_TIMEOUT_MS;
    kora_transporter_ctrl(t, KORA_TRANS_CMD_SET_OPTS, &opts);
    // A failing probe must not raise a certificate event.
    kora_tls_event_cb cb = kora_tls_get_event_cb();
    kora_tls_set_event_cb(nullptr);
    int ret = kora_transporter_connect(t, host, broker.port, PROBE_TIMEOUT_MS);
    kora_tls_set_event_cb(cb);
    kora_transporter_close(t);
    kora_transporter_destroy(t);
    return ret == 0 ? 1 : 0;
}

int netmgr_daemon_start(void)
{
    if (s_daemon)
        return 0;
    mqc_app_set_link_switch(1);
    int ret = 0;
    if (!s_tick)
        ret = kora_hal_semaphore_create_init(&s_tick, 0, 1);
    if (ret == 0 && !s_timer)
        ret = pal_sw_timer_create(daemon_tick, nullptr, &s_timer);
    if (ret != 0)
        return ret;
    THREAD_CFG_T cfg = {4096, 2, "netmgr-daemon"};
    ret = pal_thread_create_and_start(&s_daemon, nullptr, nullptr, daemon_thread, nullptr, &cfg);
    if (ret != 0) {
        s_daemon = nullptr;
        return ret;
    }
    return sys_start_timer(s_timer, DAEMON_PERIOD_MS, TIMER_CYCLE);
}

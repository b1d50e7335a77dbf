// Engineering AP configuration listener: one UDP datagram on port 6669 from a phone joined to the
// gateway's access point carries the home network's name, password and a pairing token. Nothing
// in the system starts it.
#include "app_agent_engr.h"
#include "kora_svc_lan_priv.h"

#include <string.h>

#include <atomic>
#include <new>

#include <cjson/cJSON.h>

#include "lan_crypto.h"
#include "lan_frame_priv.h"
#include "lan_net_svr_key.h"
#include "pal_log.h"
#include "pal_network.h"
#include "pal_system.h"
#include "pal_thread.h"

namespace {

#define AP_PORT 6669
#define AP_BUF 256

struct lan_ap_nw_cfg {
    THREAD_HANDLE thread;
    uint8_t buf[AP_BUF];
    int sock;
    ENGR_AP_FINISH_CB finish;
    // The thread and the stop each drop one reference; the last one frees the record.
    std::atomic<int> refs;
};

void ap_release(lan_ap_nw_cfg *a)
{
    if (a->refs.fetch_sub(1) == 1)
        delete a;
}

lan_ap_nw_cfg *s_ap;

// One datagram: 0 when the callback accepted its settings.
int handle(lan_ap_nw_cfg *a, const uint8_t *key, int n)
{
    if (n < 24) {
        PR_ERR("Rev Data Too short %d %d", n, 24);
        return -1;
    }
    uint32_t len = lan_get_be32(a->buf + 12);
    uint64_t total = (uint64_t)len + 16;
    if (total > AP_BUF || total > (uint64_t)n || len < 8) {
        PR_ERR("Frame is Too Big To Recv");
        return -1;
    }
    const uint8_t *tail = kTail3x;
    if (memcmp(a->buf + total - 4, tail, 4)) {
        PR_ERR("check tail fails:0x%x", lan_get_be32(a->buf + total - 4));
        return -1;
    }
    uint32_t type = lan_get_be32(a->buf + 8);
    if (type != 1 && type != 20) {
        PR_ERR("Frame Type Cannot Parse:%u", type);
        return -1;
    }
    char text[AP_BUF + 1];
    uint32_t plen = len - 8;
    if (type == 20) {
        uint8_t plain[AP_BUF];
        int r = lan_ecb_decrypt(key, a->buf + 16, plen, plain);
        if (r != 0) {
            PR_ERR("aes128_ecb_decode error:%d", r);
            return -1;
        }
        while (plen > 0 && plain[plen - 1] != '}')
            plen--;
        if (plen == 0)
            return -1;
        memcpy(text, plain, plen);
    } else {
        memcpy(text, a->buf + 16, plen);
    }
    text[plen] = 0;
    cJSON *t = cJSON_Parse(text);
    if (!t) {
        PR_ERR("ap cfg: not JSON");
        return -1;
    }
    cJSON *ssid = cJSON_GetObjectItem(t, "ssid"), *token = cJSON_GetObjectItem(t, "token");
    cJSON *pw = cJSON_GetObjectItem(t, "passwd");
    if (!cJSON_IsString(ssid) || !cJSON_IsString(token)) {
        PR_ERR("data format error");
        cJSON_Delete(t);
        return -1;
    }
    const char *pass = cJSON_IsString(pw) && pw->valuestring[0] ? pw->valuestring : nullptr;
    int r = a->finish(ssid->valuestring, pass, token->valuestring);
    cJSON_Delete(t);
    if (r == 0) {
        PR_NOTICE("Send Parsed Result Success");
        return 0;
    }
    PR_ERR("Send Parsed result error:%d", r);
    return -1;
}

void ap_task(void *arg)
{
    lan_ap_nw_cfg *a = (lan_ap_nw_cfg *)arg;
    PR_NOTICE("start udp ap thread");
    // The SoftAP frames' key: frame key 2.
    lan_net_svr_key_once();
    const uint8_t *key = lan_net_svr_key_get();
    while (pal_thread_get_state(a->thread) == THREAD_STATE_RUNNING) {
        int n = kora_hal_net_recvfrom(a->sock, a->buf, AP_BUF, nullptr, nullptr);
        if (n <= 0) {
            PR_ERR("udp_ap_v3 recvfrom error:%d", n);
            pal_system_sleep(1000);
            continue;
        }
        if (handle(a, key, n) == 0)
            break;
    }
    PR_NOTICE("End While. Finish AP IN UDP Listen");
    ap_release(a);
}

} // namespace

int engr_lan_ap_udp_listen_start(ENGR_AP_FINISH_CB finish)
{
    PR_NOTICE("start");
    if (!finish) {
        PR_ERR("finish_cb is NULL");
        return -3;
    }
    if (s_ap) {
        PR_WARN("ap cfg is inited before");
        return 0;
    }
    lan_ap_nw_cfg *a = new (std::nothrow) lan_ap_nw_cfg();
    if (!a) {
        PR_ERR("Malloc lan_ap_nw_cfg Fails");
        return -3;
    }
    a->sock = kora_hal_net_socket_create(1);
    int r = 0;
    if (a->sock < 0) {
        PR_ERR("unw_socket_create udp errno:%d", pal_net_get_errno());
        r = -1;
    } else if (pal_net_set_reuse(a->sock) != 0) {
        PR_ERR("Failed to set reuse socket errno:%d", pal_net_get_errno());
        r = -1;
    } else if (!lan_net_allowed("0.0.0.0") || pal_net_bind(a->sock, 0, AP_PORT) != 0) {
        PR_ERR("unw_bind %d errno:%d", AP_PORT, pal_net_get_errno());
        r = -1;
    }
    if (r == 0) {
        a->finish = finish;
        a->refs = 2;
        PR_NOTICE("start thread to listen udp");
        THREAD_CFG_T cfg = {2048, 5, "udp_ap_v3"};
        r = pal_thread_create_and_start(&a->thread, nullptr, nullptr, ap_task, a, &cfg);
        if (r != 0)
            PR_ERR("start thread fails %d", r);
    }
    if (r != 0) {
        if (a->sock >= 0)
            pal_net_close(a->sock);
        delete a;
        return r;
    }
    s_ap = a;
    return 0;
}

int engr_lan_ap_udp_listen_stop(void)
{
    lan_ap_nw_cfg *a = s_ap;
    if (!a) {
        PR_WARN("ap cfg is NULL");
        return 0;
    }
    s_ap = nullptr;
    pal_net_close(a->sock);
    int r = pal_thread_delete(a->thread);
    if (r != 0)
        PR_ERR("DeleteThrdHandle error:%d", r);
    else
        PR_NOTICE("Delete thread");
    ap_release(a);
    return 0;
}

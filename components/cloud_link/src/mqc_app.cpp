// Cloud MQTT application layer: session start, receive path, dispatch tables, connection events
// and the replay ring of received cloud frames.
#include "mqc_app.h"

#include "dns_cache.h"
#include "mqc_app_priv.h"

#include <stdio.h>
#include <string.h>

#include "base_event.h"
#include "com_protocol.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_svc_netmgr_linkage.h"
#include "pal_log.h"
#include "pal_port.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "qx_list.h"

mqc_app_state g_mqc;
thread_local bool g_mqc_on_session_thread = false;

namespace {

constexpr int RING_SIZE = 5;
constexpr uint16_t PORT_PSK = 8886, PORT_TLS = 8883, PORT_PLAIN = 1883;
constexpr char SESSION_THREAD[] = "mq_cntl_task";

struct seq_entry {
    uint32_t source;
    uint32_t seq;
};

struct replay_ring {
    seq_entry entry[RING_SIZE];
    uint8_t count;
    uint8_t next;
};

replay_ring s_ring;
std::atomic<uint32_t> s_time_check{0};

struct ext_proto_node {
    QX_LIST_HEAD node;
    char req_type[MQC_REQ_TYPE_MAX + 1];
    uint8_t kind;
    MQC_EXT_PROTO_CB handler;
};

QX_LIST_HEAD s_ext_list = QX_LIST_HEAD_INIT(s_ext_list);

struct mq_pro_entry {
    int32_t protocol;
    MQ_PRO_HANDLE_CB handler;
};

mq_pro_entry s_pro[MQC_PRO_TABLE_MAX];
std::atomic<uint32_t> s_pro_cnt{0};
bool s_ext_dispatch_registered;

MUTEX_HANDLE make_mutex()
{
    MUTEX_HANDLE h = nullptr;
    return pal_mutex_create_init(&h) == 0 ? h : nullptr;
}

MUTEX_HANDLE ring_mutex()
{
    static MUTEX_HANDLE m = make_mutex();
    return m;
}

MUTEX_HANDLE ext_mutex()
{
    static MUTEX_HANDLE m = make_mutex();
    return m;
}

uint8_t kind_of_protocol(int protocol)
{
    switch (protocol) {
    case MQC_PRO_EXT_APP:
        return 1;
    case MQC_PRO_EXT_22:
        return 2;
    case MQC_PRO_EXT_NG:
        return 3;
    default:
        return 255;
    }
}

ext_proto_node *ext_find_locked(uint8_t kind, const char *name)
{
    QX_LIST_HEAD *p;
    qx_list_for_each(p, &s_ext_list)
    {
        ext_proto_node *n = qx_list_entry(p, ext_proto_node, node);
        if (n->kind == kind && strcmp(n->req_type, name) == 0)
            return n;
    }
    return nullptr;
}

int ext_reg(uint8_t kind, const char *name, MQC_EXT_PROTO_CB handler)
{
    if (!name || !handler) {
        if (kind == 1)
            PR_ERR("%s null", !name ? "ext_mq_pro" : "handler");
        else
            PR_ERR("para null");
        return -2;
    }
    if (strlen(name) > MQC_REQ_TYPE_MAX) {
        PR_ERR("reqType too long:%u", (unsigned)strlen(name));
        return -2;
    }
    MUTEX_HANDLE m = ext_mutex();
    if (!m)
        return -3;
    pal_mutex_lock(m);
    int ret = 0;
    if (ext_find_locked(kind, name)) {
        ret = -4;
    } else {
        ext_proto_node *n = (ext_proto_node *)pal_malloc(sizeof(ext_proto_node));
        if (!n) {
            ret = -3;
        } else {
            memset(n, 0, sizeof *n);
            snprintf(n->req_type, sizeof n->req_type, "%s", name);
            n->kind = kind;
            n->handler = handler;
            qx_list_add_tail(&n->node, &s_ext_list);
        }
    }
    pal_mutex_unlock(m);
    return ret;
}

int ext_unreg(uint8_t kind, const char *name)
{
    if (!name) {
        PR_ERR("%s null", "ext_mq_pro");
        return -2;
    }
    MUTEX_HANDLE m = ext_mutex();
    if (!m)
        return -3;
    pal_mutex_lock(m);
    ext_proto_node *n = ext_find_locked(kind, name);
    if (n) {
        qx_list_del(&n->node);
        pal_free(n);
    }
    pal_mutex_unlock(m);
    return 0;
}

// --- connection events ----------------------------------------------------------------------------

int link_switch_cb(void *)
{
    PR_DEBUG("__event_link_switch_cb %d", g_mqc.link_switch.load());
    if (g_mqc.link_switch.load() == 1)
        mqc_app_close();
    return 0;
}

void connected_work(void *)
{
    PR_NOTICE("mqtt connect success");
    qx_publish_event(EVENT_MQTT_CONNECTED, nullptr);
    qx_subscribe_event(EVENT_LINK_SWITCH, "mqtt", link_switch_cb, SUBSCRIBE_TYPE_ONETIME);
}

void disconnected_work(void *)
{
    qx_publish_event(EVENT_MQTT_DISCONNECTED, nullptr);
    PR_NOTICE("mqtt disconnected");
    if (g_mqc.link_switch.load() == 1) {
        qx_unsubscribe_event(EVENT_LINK_SWITCH, "mqtt", link_switch_cb);
        netmgr_linkage_switch();
    }
}

void deny_work(void *arg)
{
    int times = (int)(intptr_t)arg;
    PR_ERR("mqtt connect deny times:%d", times);
    // After three refusals the cloud is asked what it knows of the gateway (removed or reset);
    // without a registered check (the cloud HTTP layer not started) nothing is asked.
    int (*check)(void) = g_mqc.svc.gw_status_check;
    if (times >= 3 && check)
        check();
}

void on_connected(void)
{
    pal_workq_schedule(WORKQ_HIGHTPRI, connected_work, nullptr);
}

void on_disconnected(void)
{
    pal_workq_schedule(WORKQ_HIGHTPRI, disconnected_work, nullptr);
}

void on_deny(uint8_t cnt)
{
    pal_workq_schedule(WORKQ_HIGHTPRI, deny_work, (void *)(intptr_t)cnt);
}

int on_permit(void)
{
    g_mqc_on_session_thread = true;
    MQC_PERMIT_HOOK hook = g_mqc.permit_hook.load();
    if (hook && hook() == 0) {
        PR_TRACE("permit connect fail");
        return -1;
    }
    // Any link up permits. The gateway's status would read 0 between a lost session and its
    // "mqtt.disc" (the link manager still reports the cloud), and a new session would wait on it.
    return netmgr_get_net_stat() != NETMGR_NET_NONE ? 1 : -1;
}

void on_pre_connect(void)
{
    g_mqc_on_session_thread = true;
    char user[33];
    snprintf(user, sizeof user, "%.32s", kora_iot_get_gw_if()->id);
    mqtt_client *cli = mqc_client_get();
    if (cli) {
        mqtt_client_set_auth(cli, user, nullptr);
        mqc_client_put();
    }
}

// The session binds its sockets to the link's address (the bound link, else the active one).
int link_ip(void *link, char ip[16])
{
    netmgr_link *l = link ? (netmgr_link *)link : netmgr_linkage_get(0);
    if (!l || !l->get)
        return -1;
    PAL_IP_INFO_S info;
    memset(&info, 0, sizeof info);
    int ret = l->get(NETMGR_PROP_IP, &info);
    if (ret != 0)
        return ret;
    memcpy(ip, info.ip, 16);
    ip[15] = '\0';
    return 0;
}

uint16_t port_setting(const char *key, uint16_t def)
{
    int v = 0;
    if (kora_cloud_cfg_get_int(key, &v) == 0 && v > 0 && v < 65536)
        return (uint16_t)v;
    return def;
}

// The text of "reqType" inside "data", or null.
const char *req_type_of(cJSON *root)
{
    cJSON *data = cJSON_GetObjectItemCaseSensitive(root, "data");
    cJSON *rt = cJSON_IsObject(data) ? cJSON_GetObjectItemCaseSensitive(data, "reqType") : nullptr;
    return cJSON_IsString(rt) ? rt->valuestring : nullptr;
}

void send_ack(cJSON *ack)
{
    char id[64];
    if (cJSON_IsString(ack))
        snprintf(id, sizeof id, "%s", ack->valuestring);
    else if (cJSON_IsNumber(ack))
        snprintf(id, sizeof id, "%.0f", ack->valuedouble);
    else
        return;
    // Built as JSON so that quotes or backslashes in the id cannot change the answer's shape.
    cJSON *obj = cJSON_CreateObject();
    if (!obj || !cJSON_AddStringToObject(obj, "ackId", id)) {
        cJSON_Delete(obj);
        return;
    }
    char *text = cJSON_PrintUnformatted(obj);
    cJSON_Delete(obj);
    if (text) {
        mqc_prot_data_rept(MQC_PRO_ACK, text, 0, 0, nullptr, nullptr);
        cJSON_free(text);
    }
}

} // namespace

// --- client handle -------------------------------------------------------------------------------

mqtt_client *mqc_client_get(void)
{
    pal_mutex_lock(g_mqc.cli_mutex);
    mqtt_client *cli = g_mqc.client;
    if (!cli)
        pal_mutex_unlock(g_mqc.cli_mutex);
    return cli;
}

void mqc_client_put(void)
{
    pal_mutex_unlock(g_mqc.cli_mutex);
}

// --- replay ring ------------------------------------------------------------------------------------

int mqc_seq_ring_check(uint32_t source, uint32_t seq)
{
    if (source == 0)
        return 0;
    MUTEX_HANDLE m = ring_mutex();
    if (!m)
        return -3;
    pal_mutex_lock(m);
    int ret = 0;
    int i = 0;
    for (; i < s_ring.count; i++)
        if (s_ring.entry[i].source == source)
            break;
    if (i < s_ring.count) {
        if (seq > s_ring.entry[i].seq)
            s_ring.entry[i].seq = seq;
        else
            ret = MQC_ERR_REPLAY;
    } else {
        s_ring.entry[s_ring.next] = {source, seq};
        s_ring.next = (uint8_t)((s_ring.next + 1) % RING_SIZE);
        if (s_ring.count < RING_SIZE)
            s_ring.count++;
    }
    pal_mutex_unlock(m);
    return ret;
}

int mqc_seq_check(uint32_t source, uint32_t seq)
{
    if (s_time_check.load() != 1)
        return 0;
    return mqc_seq_ring_check(source, seq);
}

void mqc_seq_check_init(void)
{
    MUTEX_HANDLE m = ring_mutex();
    if (m)
        pal_mutex_lock(m);
    memset(&s_ring, 0, sizeof s_ring);
    if (m)
        pal_mutex_unlock(m);
    s_time_check.store(0);
}

void mqc_set_time_check(uint32_t on)
{
    s_time_check.store(on);
}

uint32_t mqc_get_time_check(void)
{
    return s_time_check.load();
}

// --- session -----------------------------------------------------------------------------------------

int mqc_app_init(void)
{
    // The name cache belongs to the wire and exists before any host is resolved; -1 says it
    // already does (a repeated start, or a test that made it).
    int ret = init_dns_cache();
    if (ret != 0 && ret != -1) {
        PR_ERR("init_dns_cache err:%d", ret);
        return ret;
    }
    if (g_mqc.inited)
        return 0;
    ret = pal_mutex_create_init(&g_mqc.cli_mutex);
    if (ret == 0)
        ret = kora_hal_semaphore_create_init(&g_mqc.media_sem, 0, 10);
    if (ret == 0)
        ret = pal_mutex_create_init(&g_mqc.media_mutex);
    if (ret == 0 && (!ring_mutex() || !ext_mutex()))
        ret = -3;
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        if (g_mqc.media_mutex)
            pal_mutex_release(g_mqc.media_mutex);
        if (g_mqc.media_sem)
            pal_semaphore_release(g_mqc.media_sem);
        if (g_mqc.cli_mutex)
            pal_mutex_release(g_mqc.cli_mutex);
        g_mqc.media_mutex = nullptr;
        g_mqc.media_sem = nullptr;
        g_mqc.cli_mutex = nullptr;
        return ret;
    }
    mqc_seq_check_init();
    g_mqc.permit_hook = nullptr;
    mqtt_client_set_link_ip_func(link_ip);
    mqc_app_reg_log_seq();
    g_mqc.inited = true;
    return 0;
}

int mqc_app_start(void *arg)
{
    (void)arg;
    PR_NOTICE("mqc app start ...");
    if (!g_mqc.inited)
        return -1;
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    GW_WORK_STAT_MAG_S *wsm = kora_iot_get_gw_wsm();
    if (wsm->stat == 0 || wsm->stat == 1) {
        PR_ERR("mqtt start fail, stat:%d", wsm->stat);
        return -1;
    }
    pal_mutex_lock(g_mqc.cli_mutex);
    if (g_mqc.client) {
        pal_mutex_unlock(g_mqc.cli_mutex);
        return 0;
    }
    const GW_ACTV_IF_S *a = kora_iot_get_gw_actv();
    const char *url;
    uint16_t port;
    uint32_t tls;
    if (a->dy_tls_m == 2 || a->dy_tls_m == 3) {
        url = a->mq_psk, port = port_setting(KORA_CFG_MQTT_PORT_PSK, PORT_PSK), tls = 1;
    } else if (a->dy_tls_m >= 4 && a->dy_tls_m <= 6) {
        url = a->mqs_url, port = port_setting(KORA_CFG_MQTT_PORT_TLS, PORT_TLS), tls = 1;
    } else {
        url = a->mq_url, port = port_setting(KORA_CFG_MQTT_PORT, PORT_PLAIN), tls = 0;
    }
    if (url[0] == '\0') {
        pal_mutex_unlock(g_mqc.cli_mutex);
        PR_ERR("mqtt url null");
        return -1;
    }
    PR_NOTICE("MQTT Protocol URL:%s Port:%d", url, port);
    char topic[42 + 1];
    snprintf(topic, sizeof topic, "smart/device/in/%s", di->id);
    if (tls) {
        PR_NOTICE("TLS disable mqtt time check");
        mqc_set_time_check(0);
    } else {
        PR_NOTICE("enable mqtt time check");
        mqc_set_time_check(1);
    }
    char user[33];
    snprintf(user, sizeof user, "%.32s", di->id);
    char password[17];
    int ret = mqtt_client_make_password(a->key, password);
    if (ret != 0) {
        pal_mutex_unlock(g_mqc.cli_mutex);
        return ret;
    }
    mqtt_client_strings strs = {topic, di->id, user, password};
    const char *domains[] = {url};
    const char *wakeup[] = {a->mq_url};
    mqtt_client *cli = nullptr;
    ret = mqtt_client_create(domains, 1, port, tls, &strs, 0, mqc_app_recv_cb, wakeup, 1, PORT_PLAIN, &cli);
    memset(password, 0, sizeof password);
    if (ret != 0) {
        pal_mutex_unlock(g_mqc.cli_mutex);
        PR_ERR("create_mqtt_hand err:%d", ret);
        return ret;
    }
    mqtt_client_set_event_cbs(cli, on_connected, on_disconnected, on_deny, on_permit, on_pre_connect);
    snprintf(g_mqc.out_topic, sizeof g_mqc.out_topic, "smart/device/out/%s", di->id);
    PR_DEBUG("mqtt send topic:%s", g_mqc.out_topic);
    snprintf(g_mqc.media_topic, sizeof g_mqc.media_topic, "d/m/o/%s", di->id);
    PR_DEBUG("mqtt-media send topic:%s", g_mqc.media_topic);
    g_mqc.client = cli;
    ret = mqtt_client_start(cli, SESSION_THREAD);
    if (ret != 0) {
        mqtt_client_release(cli);
        g_mqc.client = nullptr;
        pal_mutex_unlock(g_mqc.cli_mutex);
        return ret;
    }
    // Once per process: a restarted session must not dispatch every extension command twice.
    bool reg = !s_ext_dispatch_registered;
    s_ext_dispatch_registered = true;
    pal_mutex_unlock(g_mqc.cli_mutex);
    if (reg) {
        mqc_app_reg_proto_handler(MQC_PRO_EXT_APP, mqc_app_ext_proto_dispatch);
        mqc_app_reg_proto_handler(MQC_PRO_EXT_22, mqc_app_ext_proto_dispatch);
        mqc_app_reg_proto_handler(MQC_PRO_EXT_NG, mqc_app_ext_proto_dispatch);
    }
    return 0;
}

void mqc_app_disconnect(void)
{
    mqtt_client *cli = mqc_client_get();
    PR_NOTICE("mqc_app_disconnect:0X%lX", (unsigned long)(uintptr_t)cli);
    if (cli) {
        mqtt_client_disconnect(cli);
        mqc_client_put();
    }
}

void mqc_app_close(void)
{
    mqtt_client *cli = mqc_client_get();
    PR_NOTICE("mqc_app_close:0X%lX", (unsigned long)(uintptr_t)cli);
    if (cli) {
        mqtt_client_close(cli, g_mqc_on_session_thread ? 1 : 0);
        mqc_client_put();
    }
}

void mqc_app_quit(void)
{
    if (!g_mqc.inited)
        return;
    pal_mutex_lock(g_mqc.cli_mutex);
    mqtt_client *cli = g_mqc.client;
    PR_NOTICE("mqc_app_quit:0X%lX", (unsigned long)(uintptr_t)cli);
    g_mqc.client = nullptr;
    pal_mutex_unlock(g_mqc.cli_mutex);
    // No caller holds the handle any more: every user takes it under the mutex.
    if (cli) {
        mqtt_client_disconnect(cli);
        mqtt_client_quit(cli);
    }
}

int mqc_get_conn_stat(void)
{
    if (mqc_custom_pub_get_sender())
        return netmgr_linkage_is_up(0) ? 1 : 0;
    if (!g_mqc.inited)
        return 0;
    mqtt_client *cli = mqc_client_get();
    if (!cli)
        return 0;
    int connected = mqtt_client_is_connected(cli);
    void *link = nullptr;
    mqtt_client_get_link(cli, &link);
    mqc_client_put();
    if (!connected)
        return 0;
    uint32_t type = link ? ((netmgr_link *)link)->type : 0;
    return netmgr_linkage_is_up(type) ? 1 : 0;
}

void mqc_app_set_permit_hook(MQC_PERMIT_HOOK hook)
{
    g_mqc.permit_hook = hook;
}

MQC_PERMIT_HOOK mqc_app_get_permit_hook(void)
{
    return g_mqc.permit_hook.load();
}

void mqc_app_set_link_switch(int on)
{
    g_mqc.link_switch = on ? 1 : 0;
}

void mqc_app_set_health_period(uint32_t seconds)
{
    g_mqc.health_period = seconds;
}

int mqc_app_set_link(void *link)
{
    return mqtt_client_set_link(nullptr, link);
}

int mqc_app_get_link(void **link)
{
    if (!link)
        return -2;
    *link = nullptr;
    mqtt_client *cli = mqc_client_get();
    if (!cli)
        return 0;
    mqtt_client_get_link(cli, link);
    bool online = mqtt_client_is_connected(cli);
    mqc_client_put();
    if (!*link && online)
        *link = netmgr_linkage_get(0);
    return 0;
}

int mqc_app_get_broker(mqc_broker_info *out)
{
    if (!out)
        return -2;
    memset(out, 0, sizeof *out);
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return -1;
    mqtt_client_url u = {nullptr, 0};
    int ret = mqtt_client_get_url(cli, &u);
    if (ret == 0 && u.url)
        snprintf(out->url, sizeof out->url, "%s", u.url);
    out->port = u.port;
    mqc_client_put();
    return ret == 0 && out->url[0] ? 0 : -1;
}

int mqc_app_ping(void)
{
    mqtt_client *cli = g_mqc.inited ? mqc_client_get() : nullptr;
    if (!cli)
        return -1;
    int ret = mqtt_client_ping(cli);
    mqc_client_put();
    return ret;
}

namespace {

// The set slot, else the device OS's own flag.
int devos_user_flag(void)
{
    int (*f)(void) = g_mqc.svc.devos_user_flag;
    return f ? f() : kora_devos_get_user_flag() != nullptr;
}

} // namespace

void mqc_app_set_svc_cbs(const mqc_app_svc_cbs *cbs)
{
    if (cbs)
        g_mqc.svc = *cbs;
    else
        memset(&g_mqc.svc, 0, sizeof g_mqc.svc);
}

void mqc_app_set_gw_status_check(int (*check)(void))
{
    g_mqc.svc.gw_status_check = check;
}

// --- receiving -----------------------------------------------------------------------------------

void mqc_app_recv_cb(uint8_t *data, uint32_t len)
{
    g_mqc_on_session_thread = true;
    GW_CNTL_S *gw = get_gw_cntl();
    if (gw->ext_stat == GW_EXT_STAT_UPGRADE && !devos_user_flag()) {
        PR_NOTICE("gw at upgrade stat");
        return;
    }
    char *text = nullptr;
    int ret = parse_data_with_cmd(DP_CMD_MQ, data, (int32_t)len, &text);
    if (ret != 0) {
        PR_ERR("parse_data_with_cmd err:%d", ret);
        return;
    }
    uint32_t text_len = (uint32_t)strlen(text);
    cJSON *root = cJSON_Parse(text);
    pal_free(text);
    if (!root) {
        // The body is never logged: it may carry keys or tokens.
        PR_ERR("json err:len %u", text_len);
        return;
    }
    cJSON *pro = cJSON_GetObjectItemCaseSensitive(root, "protocol");
    cJSON *t = cJSON_GetObjectItemCaseSensitive(root, "t");
    cJSON *d = cJSON_GetObjectItemCaseSensitive(root, "data");
    if (!cJSON_IsNumber(pro) || !t || !d) {
        PR_ERR("para null");
        cJSON_Delete(root);
        return;
    }
    int protocol = pro->valueint;
    const char *rt = req_type_of(root);
    PR_DEBUG("Rev MQTT: protocol:%d reqType:%s len:%u", protocol, rt ? rt : "-", text_len);
    cJSON *ack = cJSON_GetObjectItemCaseSensitive(root, "ackId");
    if (ack)
        send_ack(ack);
    uint32_t cnt = s_pro_cnt.load();
    bool found = false;
    for (uint32_t i = 0; i < cnt; i++) {
        PR_TRACE("index:%d mq_pro:%d", (int)i, (int)s_pro[i].protocol);
        if (s_pro[i].protocol != protocol)
            continue;
        found = true;
        int r = s_pro[i].handler(root);
        if (r != 0)
            PR_ERR("MQ %d, Handler idx:%d, ret:%d", protocol, (int)i, r);
    }
    if (!found)
        PR_ERR("MQ Not Find %d, Handler cnt:%d", protocol, (int)cnt);
    cJSON_Delete(root);
}

// --- dispatch tables -------------------------------------------------------------------------------

int mqc_app_reg_proto_handler(int32_t protocol, MQ_PRO_HANDLE_CB handler)
{
    if (!handler)
        return -2;
    static MUTEX_HANDLE m = make_mutex();
    if (m)
        pal_mutex_lock(m);
    uint32_t cnt = s_pro_cnt.load();
    int ret = 0;
    if (cnt >= MQC_PRO_TABLE_MAX) {
        PR_ERR("handler cnt exceed:%d", (int)cnt);
        ret = -2;
    } else {
        // The entry is complete before the count shows it to the session thread.
        s_pro[cnt] = {protocol, handler};
        s_pro_cnt.store(cnt + 1);
        PR_DEBUG("mq_pro:%d cnt:%d", (int)protocol, (int)(cnt + 1));
    }
    if (m)
        pal_mutex_unlock(m);
    return ret;
}

int mqc_app_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler)
{
    return ext_reg(1, req_type, handler);
}

int mqc_app_unreg_ext_proto(const char *req_type)
{
    return ext_unreg(1, req_type);
}

int mqc_pro22_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler)
{
    return ext_reg(2, req_type, handler);
}

int mqc_pro22_unreg_ext_proto(const char *req_type)
{
    return ext_unreg(2, req_type);
}

int mqc_ng_reg_ext_proto(const char *req_type, MQC_EXT_PROTO_CB handler)
{
    return ext_reg(3, req_type, handler);
}

int mqc_ng_unreg_ext_proto(const char *req_type)
{
    return ext_unreg(3, req_type);
}

MQC_EXT_PROTO_CB mqc_ng_find_ext_proto(const char *req_type)
{
    MUTEX_HANDLE m = ext_mutex();
    if (!req_type || !m)
        return nullptr;
    pal_mutex_lock(m);
    ext_proto_node *n = ext_find_locked(3, req_type);
    MQC_EXT_PROTO_CB cb = n ? n->handler : nullptr;
    pal_mutex_unlock(m);
    return cb;
}

int mqc_app_ext_proto_dispatch(cJSON *root)
{
    cJSON *pro = cJSON_GetObjectItemCaseSensitive(root, "protocol");
    uint8_t kind = kind_of_protocol(cJSON_IsNumber(pro) ? pro->valueint : -1);
    const char *rt = req_type_of(root);
    if (!rt) {
        PR_ERR("%s null", "reqType");
        return -2;
    }
    MUTEX_HANDLE m = ext_mutex();
    if (!m)
        return -3;
    pal_mutex_lock(m);
    ext_proto_node *n = ext_find_locked(kind, rt);
    int ret;
    if (n) {
        ret = n->handler(cJSON_GetObjectItemCaseSensitive(root, "data"));
    } else {
        PR_DEBUG("undefined app mqtt protocol:%u, name:%s", (unsigned)kind, rt);
        ret = -6;
    }
    pal_mutex_unlock(m);
    return ret;
}

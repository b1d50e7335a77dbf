// Direct MQTT connection of the QR-code network configuration.
#include "kora_svc_mqtt_direct.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include <cjson/cJSON.h>

#include "base_event.h"
#include "com_protocol.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "mqtt_client.h"
#include "mqtt_packet.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"

namespace {

constexpr const char *DIRECT_THREAD_NAME = "dir_con_mq_task";
constexpr size_t DIRECT_KEY_LEN = 16;

struct direct_state {
    std::atomic<int> started{0};
    std::atomic<int> connected{0};
    const char *env = nullptr;
    DIRECT_TOKEN_CB token_cbs[MQTT_DIRECT_TOKEN_CB_MAX] = {nullptr, nullptr, nullptr};
    mqtt_client *client = nullptr;
    MQTT_DIRECT_DISCOVERY_FUNC discovery = nullptr;
};

direct_state s_direct;

MUTEX_HANDLE direct_mutex()
{
    static MUTEX_HANDLE m = [] {
        MUTEX_HANDLE h = nullptr;
        return pal_mutex_create_init(&h) == 0 ? h : nullptr;
    }();
    return m;
}

void lock() { pal_mutex_lock(direct_mutex()); }
void unlock() { pal_mutex_unlock(direct_mutex()); }

const char *env_or_default()
{
    return s_direct.env ? s_direct.env : "pro";
}

void on_connected()
{
    PR_NOTICE("mqtt connected");
    s_direct.connected = 1;
    qx_publish_event(EVENT_MQTT_DIRECT_CONNECTED, nullptr);
}

void on_disconnected()
{
    PR_NOTICE("mqtt disconnected");
    s_direct.connected = 0;
    qx_publish_event(EVENT_MQTT_DIRECT_DISCONNECTED, nullptr);
}

void on_denied(uint8_t cnt)
{
    PR_NOTICE("mqtt connect deny:%d", cnt);
    s_direct.connected = 0;
    qx_publish_event(EVENT_MQTT_DIRECT_DISCONNECTED, nullptr);
}

// Copies n bytes of text into a fixed field, zero-padded behind a shorter text.
void fill_field(char *field, size_t n, const char *text)
{
    size_t len = strnlen(text, n);
    memset(field, 0, n);
    memcpy(field, text, len);
}

// A protocol-46 message: the envelope is opened with the first 16 characters of the authkey,
// handed to the parser directly (the shared local key of the activation record is left alone).
void on_recv(uint8_t *data, uint32_t len)
{
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    char key[DIRECT_KEY_LEN + 1] = {0};
    memcpy(key, base->authkey, strnlen(base->authkey, DIRECT_KEY_LEN));
    char *text = nullptr;
    const char *ver = di->pv[0] ? di->pv : "2.3";
    int ret = com_protocol_parse_by_ver(DP_CMD_MQ, ver, data, (int32_t)len, key, &text);
    memset(key, 0, sizeof(key));
    if (ret != 0) {
        PR_ERR("parse_data_with_cmd error:%d", ret);
        return;
    }
    size_t text_len = strlen(text);
    cJSON *root = cJSON_Parse(text);
    // The body may carry the pairing token: only its length reaches the log.
    if (root == nullptr) {
        PR_ERR("parse error data len:%d", (int)text_len);
        pal_free(text);
        return;
    }
    cJSON *proto = cJSON_GetObjectItem(root, "protocol");
    cJSON *body = cJSON_GetObjectItem(root, "data");
    PR_DEBUG("Rev MQTT: protocol:%d len:%d", cJSON_IsNumber(proto) ? proto->valueint : -1, (int)text_len);
    pal_free(text);
    if (body == nullptr || !cJSON_IsNumber(proto)) {
        PR_ERR("param is no correct");
        cJSON_Delete(root);
        return;
    }
    if (proto->valueint != MQTT_DIRECT_PROTOCOL) {
        PR_ERR("mqtt protocol is not 46. %d", proto->valueint);
        cJSON_Delete(root);
        return;
    }
    cJSON *region = cJSON_GetObjectItem(body, "region");
    cJSON *token = cJSON_GetObjectItem(body, "token");
    cJSON *env = cJSON_GetObjectItem(body, "env");
    // The fields are taken at their fixed sizes; a shorter region or token is refused.
    if (!cJSON_IsString(region) || !cJSON_IsString(token) || strlen(region->valuestring) < sizeof(((direct_token_info *)0)->region) ||
        strlen(token->valuestring) < sizeof(((direct_token_info *)0)->token)) {
        PR_ERR("param is no correct");
        cJSON_Delete(root);
        return;
    }
    direct_token_info info;
    memcpy(info.region, region->valuestring, sizeof(info.region));
    memcpy(info.token, token->valuestring, sizeof(info.token));
    if (cJSON_IsString(env)) {
        fill_field(info.env, sizeof(info.env), env->valuestring);
    } else {
        fill_field(info.env, sizeof(info.env), env_or_default());
    }
    cJSON_Delete(root);
    DIRECT_TOKEN_CB cbs[MQTT_DIRECT_TOKEN_CB_MAX];
    lock();
    memcpy(cbs, s_direct.token_cbs, sizeof(cbs));
    unlock();
    for (auto cb : cbs) {
        if (cb) {
            cb(&info);
        }
    }
    memset(&info, 0, sizeof(info));
}

// The broker port of a TLS mode: the cloud settings' value, else the default.
uint16_t port_setting(const char *key, uint16_t def)
{
    int v = 0;
    if (kora_cloud_cfg_get_int(key, &v) == 0 && v > 0 && v < 65536)
        return (uint16_t)v;
    return def;
}

int direct_connect()
{
    s_direct.connected = 0;
    GW_DESC_IF_S *di = kora_iot_get_gw_if();
    GW_ACTV_IF_S *ai = kora_iot_get_gw_actv();
    const GW_BASE_IF_S *base = kora_iot_get_gw_base();
    uint8_t mode = ai->dy_tls_m;
    const char *url;
    uint16_t port;
    uint32_t tls;
    if (mode == 2 || mode == 3) {
        url = ai->mq_psk;
        port = port_setting(KORA_CFG_MQTT_PORT_PSK, 8886);
        tls = 1;
    } else if (mode >= 4 && mode <= 6) {
        url = ai->mqs_url;
        port = port_setting(KORA_CFG_MQTT_PORT_TLS, 8883);
        tls = 1;
    } else {
        // Plain MQTT: the session refuses it unless the test setting allows it.
        url = ai->mq_url;
        port = port_setting(KORA_CFG_MQTT_PORT, 1883);
        tls = 0;
    }
    if (url[0] == '\0') {
        PR_ERR("mqtt url is empty");
        return -1;
    }
    // "acon_" and a uuid of up to 32 characters; the user name adds "|pv=" and the version.
    char topic[64], client_id[5 + sizeof(base->uuid)], user[MQTT_USERNAME_MAX + 1], pass[17];
    snprintf(topic, sizeof(topic), "d/ai/%s", base->uuid);
    PR_DEBUG("dynamic_tls_mode:%d direct connect MQTT URL:%s Port:%d Sub:%s", mode, url, port, topic);
    snprintf(client_id, sizeof(client_id), "acon_%s", base->uuid);
    int n = snprintf(user, sizeof(user), "%s|pv=%s", client_id, di->pv);
    if (n < 0 || (size_t)n >= sizeof(user)) {
        PR_ERR("user name too long:%d", n);
        return -2;
    }
    int ret = mqtt_client_make_password(base->authkey, pass);
    if (ret != 0) {
        return ret;
    }
    mqtt_client_strings strs = {topic, client_id, user, pass};
    const char *domains[] = {url};
    mqtt_client *cli = nullptr;
    ret = mqtt_client_create(domains, 1, port, tls, &strs, 0, on_recv, nullptr, 0, 0, &cli);
    memset(pass, 0, sizeof(pass));
    if (ret != 0) {
        PR_ERR("create_mqtt_hand error:%d", ret);
        return ret;
    }
    mqtt_client_set_event_cbs(cli, on_connected, on_disconnected, on_denied, nullptr, nullptr);
    lock();
    s_direct.client = cli;
    unlock();
    ret = mqtt_client_start(cli, DIRECT_THREAD_NAME);
    if (ret != 0) {
        lock();
        s_direct.client = nullptr;
        unlock();
        mqtt_client_release(cli);
        PR_ERR("mqtt client start fail. %d", ret);
    }
    return ret;
}

void quit_work(void *data)
{
    (void)data;
    PR_NOTICE("quit direct mqtt");
    if (!s_direct.started) {
        return;
    }
    lock();
    mqtt_client *cli = s_direct.client;
    s_direct.client = nullptr;
    s_direct.started = 0;
    s_direct.connected = 0;
    for (auto &cb : s_direct.token_cbs) {
        cb = nullptr;
    }
    unlock();
    mqtt_client_quit(cli);
}

} // namespace

int mqtt_direct_start(void)
{
    int expected = 0;
    if (!s_direct.started.compare_exchange_strong(expected, 1)) {
        return 0;
    }
    PR_NOTICE("start direct mqtt");
    const char *env = env_or_default();
    int ret = s_direct.discovery ? s_direct.discovery(env) : 0;
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        s_direct.started = 0;
        return ret;
    }
    ret = direct_connect();
    if (ret != 0) {
        PR_ERR("ret:%d", ret);
        s_direct.started = 0;
    }
    return ret;
}

int mqtt_direct_stop(void)
{
    if (!s_direct.started) {
        return 0;
    }
    PR_NOTICE("stop direct mqtt");
    return pal_workq_schedule(WORKQ_SYSTEM, quit_work, nullptr);
}

int mqtt_direct_reg_token_cb(DIRECT_TOKEN_CB cb)
{
    if (cb == nullptr) {
        return -2;
    }
    lock();
    int ret = -24;
    for (auto c : s_direct.token_cbs) {
        if (c == cb) {
            unlock();
            return 0;
        }
    }
    for (auto &c : s_direct.token_cbs) {
        if (c == nullptr) {
            c = cb;
            ret = 0;
            break;
        }
    }
    unlock();
    return ret;
}

int mqtt_direct_is_connected(void)
{
    return s_direct.connected.load();
}

void mqtt_direct_set_env(const char *env)
{
    s_direct.env = env;
}

void mqtt_direct_set_discovery(MQTT_DIRECT_DISCOVERY_FUNC func)
{
    s_direct.discovery = func;
}

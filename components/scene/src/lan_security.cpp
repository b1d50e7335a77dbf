// The LAN_SECURITY topic: serialiser, unserialiser and dispatch of the home-security mode and
// alarm messages exchanged with the home's other gateways.
#include "lan_security.h"
#include "scene_json_text.h"

#include "lan_pub_sub_mq_api.h"
#include "pal_log.h"
#include "pal_system.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#define LAN_SECURITY_TOPIC "LAN_SECURITY"
#define LAN_SECURITY_TEXT_MAX 31

namespace {

std::mutex s_mu;
int s_inited = 0;
void *s_handle = nullptr;
lan_security_cbs s_cbs;
std::string s_last;

std::string esc(const char *s) { return scene_json_esc(s); }

char *dup_text(const std::string &s)
{
    char *p = (char *)pal_malloc(s.size() + 1);
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Bounded copy of a received text field into a 33-byte record member (at most 31 characters).
void copy_field(char *dst, const char *src)
{
    size_t n = strlen(src);
    if (n > LAN_SECURITY_TEXT_MAX)
        n = LAN_SECURITY_TEXT_MAX;
    memcpy(dst, src, n);
    dst[n] = 0;
}

int publish(int32_t type, void *rec)
{
    void *handle;
    {
        std::lock_guard<std::mutex> l(s_mu);
        if (!s_inited) {
            PR_ERR("module not init yet");
            return -2;
        }
        handle = s_handle;
    }
    lan_security_msg msg = {type, rec};
    char *text = nullptr;
    if (lan_security_serialize(&msg, &text) == 0) {
        std::lock_guard<std::mutex> l(s_mu);
        s_last = text;
    }
    pal_free(text);
    return lan_pub_sub_mq_svc_publish(handle, &msg);
}

int svc_recv(void *msg, void *)
{
    return lan_security_recv((const lan_security_msg *)msg);
}

int svc_serialize(void *msg, char **out)
{
    return lan_security_serialize((const lan_security_msg *)msg, out);
}

int svc_unserialize(const char *text, void **msg)
{
    return lan_security_unserialize(text, (lan_security_msg **)msg);
}

} // namespace

int lan_security_pub_sub_init(const lan_security_cbs *cbs)
{
    std::lock_guard<std::mutex> l(s_mu);
    if (s_inited)
        return 0;
    if (!cbs || !cbs->mode_cb || !cbs->alarm_cb) {
        PR_ERR("paran in invalid");
        return -2;
    }
    lan_pub_sub_svc_desc svc;
    memset(&svc, 0, sizeof(svc));
    snprintf(svc.name, sizeof(svc.name), "%s", LAN_SECURITY_TOPIC);
    svc.recv = svc_recv;
    svc.omit_own = 1; // this gateway's own publications are not received back
    svc.serialize = svc_serialize;
    svc.unserialize = svc_unserialize;
    void *handle = nullptr;
    int rc = lan_pub_sub_mq_svc_add(&svc, &handle);
    if (rc != 0) {
        PR_ERR("lan_pub_sub_mq_svc_add:%d", rc);
        return rc;
    }
    s_handle = handle;
    s_cbs = *cbs;
    s_inited = 1;
    PR_DEBUG("lan_security_pub_sub_init OK");
    return 0;
}

int lan_security_mode_set(const lan_security_mode_data *rec)
{
    if (!rec)
        return -2;
    PR_DEBUG("lan_security_mode_set %s %d", rec->mode, rec->delay);
    return publish(0, (void *)rec);
}

int lan_alarm_state_set(const lan_security_alarm_data *rec)
{
    if (!rec)
        return -2;
    PR_DEBUG("lan_alarm_state_set %d %d", rec->alarm, rec->delay);
    return publish(1, (void *)rec);
}

int lan_security_serialize(const lan_security_msg *msg, char **out)
{
    if (!msg || !out || !msg->data) {
        PR_ERR("param is NULL");
        return -2;
    }
    char num[64];
    std::string text;
    if (msg->type == 0) {
        const lan_security_mode_data *m = (const lan_security_mode_data *)msg->data;
        char mode[sizeof(m->mode)], sid[sizeof(m->sid)];
        copy_field(mode, m->mode); // the records are not trusted to be terminated
        copy_field(sid, m->sid);
        snprintf(num, sizeof(num), "{\"type\":%d, \"mode\":\"", 0);
        text = num + esc(mode);
        snprintf(num, sizeof(num), "\", \"delay\":%d, \"trig_time\":%u, \"sid\":\"", m->delay, m->trig_time);
        text += num + esc(sid) + "\"}";
    } else if (msg->type == 1) {
        const lan_security_alarm_data *a = (const lan_security_alarm_data *)msg->data;
        snprintf(num, sizeof(num), "{\"type\":%d, \"alarm\":%d, \"delay\":%d}", 1, a->alarm, a->delay);
        text = num;
    } else {
        PR_ERR("type:%d is invalid", msg->type);
        return -2;
    }
    *out = dup_text(text);
    return *out ? 0 : -3;
}

int lan_security_unserialize(const char *text, lan_security_msg **out)
{
    if (!text || !out) {
        PR_ERR("param is NULL");
        return -2;
    }
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error:%s", text);
        return -8;
    }
    int rc = 0;
    cJSON *type = cJSON_GetObjectItem(root, "type");
    if (!cJSON_IsNumber(type)) {
        PR_ERR("data format error:%s", text);
        cJSON_Delete(root);
        return -9;
    }
    if (type->valueint == 1) {
        cJSON *alarm = cJSON_GetObjectItem(root, "alarm");
        cJSON *delay = cJSON_GetObjectItem(root, "delay");
        if (!cJSON_IsNumber(alarm) || !cJSON_IsNumber(delay)) {
            rc = -9;
        } else {
            lan_security_msg *m =
                (lan_security_msg *)pal_calloc(1, sizeof(lan_security_msg) + sizeof(lan_security_alarm_data));
            if (!m) {
                rc = -3;
            } else {
                lan_security_alarm_data *a = (lan_security_alarm_data *)(m + 1);
                a->alarm = alarm->valueint;
                a->delay = delay->valueint;
                m->type = 1;
                m->data = a;
                *out = m;
            }
        }
    } else if (type->valueint == 0) {
        cJSON *mode = cJSON_GetObjectItem(root, "mode");
        cJSON *delay = cJSON_GetObjectItem(root, "delay");
        cJSON *trig = cJSON_GetObjectItem(root, "trig_time");
        cJSON *sid = cJSON_GetObjectItem(root, "sid");
        if (!cJSON_IsString(mode) || !cJSON_IsNumber(delay) || !cJSON_IsNumber(trig) || !cJSON_IsString(sid)) {
            rc = -9;
        } else {
            lan_security_msg *m =
                (lan_security_msg *)pal_calloc(1, sizeof(lan_security_msg) + sizeof(lan_security_mode_data));
            if (!m) {
                rc = -3;
            } else {
                lan_security_mode_data *d = (lan_security_mode_data *)(m + 1);
                copy_field(d->mode, mode->valuestring);
                copy_field(d->sid, sid->valuestring);
                d->delay = delay->valueint;
                d->trig_time = trig->valuedouble < 0 ? 0 : (uint32_t)trig->valuedouble;
                m->type = 0;
                m->data = d;
                *out = m;
            }
        }
    } else {
        PR_ERR("type:%d is invalid", type->valueint);
        rc = -2;
    }
    if (rc == -9)
        PR_ERR("data format error:%s", text);
    cJSON_Delete(root);
    return rc;
}

int lan_security_recv(const lan_security_msg *msg)
{
    if (!msg || !msg->data) {
        PR_ERR("param is NULL");
        return -2;
    }
    lan_security_cbs cbs;
    {
        std::lock_guard<std::mutex> l(s_mu);
        cbs = s_cbs;
    }
    if (msg->type == 0)
        return cbs.mode_cb ? cbs.mode_cb((const lan_security_mode_data *)msg->data) : -2;
    if (msg->type == 1)
        return cbs.alarm_cb ? cbs.alarm_cb((const lan_security_alarm_data *)msg->data) : -2;
    PR_ERR("type:%d is invalid", msg->type);
    return -2;
}

int lan_security_last_text(char *buf, uint32_t size)
{
    if (!buf || !size)
        return -2;
    std::lock_guard<std::mutex> l(s_mu);
    snprintf(buf, size, "%s", s_last.c_str());
    return 0;
}

void lan_security_pub_sub_deinit(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    s_inited = 0;
    s_handle = nullptr;
    memset(&s_cbs, 0, sizeof(s_cbs));
    s_last.clear();
}

// The LAN_SECURITY topic. Until the LAN publish/subscribe layer carries it, a publish serialises
// the message and keeps its text as the last one sent; received texts enter through
// lan_security_unserialize and lan_security_recv.
#include "lan_security.h"

#include "pal_log.h"
#include "pal_system.h"

#include <string.h>

#include <mutex>
#include <string>

namespace {
std::mutex s_mu;
int s_inited = 0;
lan_security_cbs s_cbs = {};
std::string s_last;

int publish(const lan_security_msg *msg)
{
    char *text = nullptr;
    int ret = lan_security_serialize(msg, &text);
    if (ret != 0)
        return ret;
    PR_DEBUG("LAN_SECURITY publish:%s", text);
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_last = text;
    }
    pal_free(text);
    return 0;
}

// The JSON form of a text, quotes included.
std::string quoted(const char *s)
{
    cJSON *j = cJSON_CreateString(s ? s : "");
    char *p = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string out = p ? p : "\"\"";
    cJSON_free(p);
    cJSON_Delete(j);
    return out;
}

char *dup_text(const std::string &s)
{
    char *p = (char *)pal_malloc(s.size() + 1);
    if (p)
        memcpy(p, s.c_str(), s.size() + 1);
    return p;
}
} // namespace

int lan_security_pub_sub_init(const lan_security_cbs *cbs)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_inited)
        return 0;
    if (!cbs || !cbs->mode_cb || !cbs->alarm_cb) {
        PR_ERR("paran in invalid");
        return -2;
    }
    s_cbs = *cbs;
    s_inited = 1;
    PR_NOTICE("lan_security_pub_sub_init OK");
    return 0;
}

int lan_security_mode_set(const lan_security_mode_data *rec)
{
    if (!s_inited) {
        PR_ERR("module not init yet");
        return -2;
    }
    if (!rec)
        return -2;
    PR_DEBUG("lan_security_mode_set %s %d", rec->mode, rec->delay);
    lan_security_msg m = {0, (void *)rec};
    return publish(&m);
}

int lan_alarm_state_set(const lan_security_alarm_data *rec)
{
    if (!s_inited) {
        PR_ERR("module not init yet");
        return -2;
    }
    if (!rec)
        return -2;
    PR_DEBUG("lan_alarm_state_set %d %d", rec->alarm, rec->delay);
    lan_security_msg m = {1, (void *)rec};
    return publish(&m);
}

int lan_security_serialize(const lan_security_msg *msg, char **out)
{
    if (!msg || !out || !msg->data) {
        PR_ERR("param is NULL");
        return -2;
    }
    std::string s;
    if (msg->type == 0) {
        const lan_security_mode_data *d = (const lan_security_mode_data *)msg->data;
        // Mode and sid come from outside: escaped, and the text sized to them.
        s = "{\"type\":0, \"mode\":" + quoted(d->mode) + ", \"delay\":" + std::to_string(d->delay) +
            ", \"trig_time\":" + std::to_string(d->trig_time) + ", \"sid\":" + quoted(d->sid) + "}";
    } else if (msg->type == 1) {
        const lan_security_alarm_data *d = (const lan_security_alarm_data *)msg->data;
        s = "{\"type\":1, \"alarm\":" + std::to_string(d->alarm) + ", \"delay\":" + std::to_string(d->delay) + "}";
    } else {
        PR_ERR("type:%d is invalid", msg->type);
        return -2;
    }
    *out = dup_text(s);
    return *out ? 0 : -3;
}

int lan_security_unserialize(const char *text, lan_security_msg **out)
{
    if (!text || !out)
        return -2;
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("qx_cJSON_Parse error:%s", text);
        return -8;
    }
    int ret = 0;
    cJSON *type = cJSON_GetObjectItem(root, "type");
    if (!cJSON_IsNumber(type)) {
        PR_ERR("data format error:%s", text);
        ret = -9;
    } else if (type->valueint == 1) {
        cJSON *a = cJSON_GetObjectItem(root, "alarm"), *d = cJSON_GetObjectItem(root, "delay");
        if (!cJSON_IsNumber(a) || !cJSON_IsNumber(d)) {
            PR_ERR("data format error:%s", text);
            ret = -9;
        } else {
            lan_security_msg *m = (lan_security_msg *)pal_malloc(sizeof(lan_security_msg) + sizeof(lan_security_alarm_data));
            if (!m) {
                ret = -3;
            } else {
                lan_security_alarm_data *rec = (lan_security_alarm_data *)(m + 1);
                rec->alarm = a->valueint;
                rec->delay = d->valueint;
                m->type = 1;
                m->data = rec;
                *out = m;
            }
        }
    } else if (type->valueint == 0) {
        cJSON *mo = cJSON_GetObjectItem(root, "mode"), *d = cJSON_GetObjectItem(root, "delay");
        cJSON *t = cJSON_GetObjectItem(root, "trig_time"), *sid = cJSON_GetObjectItem(root, "sid");
        if (!cJSON_IsString(mo) || !cJSON_IsNumber(d) || !cJSON_IsNumber(t) || !cJSON_IsString(sid)) {
            PR_ERR("data format error:%s", text);
            ret = -9;
        } else {
            lan_security_msg *m = (lan_security_msg *)pal_malloc(sizeof(lan_security_msg) + sizeof(lan_security_mode_data));
            if (!m) {
                ret = -3;
            } else {
                lan_security_mode_data *rec = (lan_security_mode_data *)(m + 1);
                memset(rec, 0, sizeof(*rec));
                strncpy(rec->mode, mo->valuestring, 31);
                strncpy(rec->sid, sid->valuestring, 31);
                rec->delay = d->valueint;
                rec->trig_time = (uint32_t)t->valuedouble;
                m->type = 0;
                m->data = rec;
                *out = m;
            }
        }
    } else {
        PR_ERR("type:%d is invalid", type->valueint);
        ret = -2;
    }
    cJSON_Delete(root);
    return ret;
}

int lan_security_recv(const lan_security_msg *msg)
{
    if (!msg || !msg->data) {
        PR_ERR("param is NULL");
        return -2;
    }
    if (msg->type == 0)
        return s_cbs.mode_cb ? s_cbs.mode_cb((const lan_security_mode_data *)msg->data) : -2;
    if (msg->type == 1)
        return s_cbs.alarm_cb ? s_cbs.alarm_cb((const lan_security_alarm_data *)msg->data) : -2;
    PR_ERR("type:%d is invalid", msg->type);
    return -2;
}

int lan_security_last_text(char *buf, uint32_t size)
{
    if (!buf || size == 0)
        return -2;
    std::lock_guard<std::mutex> g(s_mu);
    snprintf(buf, size, "%s", s_last.c_str());
    return 0;
}

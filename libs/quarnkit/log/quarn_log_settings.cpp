// Outside addresses and credentials of the log-server client and the device registration.
#include "quarn_log_client.h"

#include "pkl_root.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;

const quarn_client_settings k_defaults = {
    "log.quarniot.com",
    QUARN_LOG_SERVER_PORT,
    "3d7c1b0e4a6f2c8d5b9e0a7f1c3d6b2e",
    "7b1d0c4e6f2a4d8e9a3b5c7e1f0d2a4c",
    "api.quarniot.com",
    QUARN_REGISTER_PORT,
    "5f3e2d1c0b9a48765e4d3c2b1a0f9e8d",
    "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5",
    "",
};

quarn_client_settings s_settings = k_defaults;

bool fits(const char *text, size_t cap)
{
    return text && strnlen(text, cap) < cap;
}

bool port_ok(int port)
{
    return port > 0 && port <= 65535;
}

} // namespace

void quarn_client_settings_get(quarn_client_settings *out)
{
    if (!out)
        return;
    pthread_mutex_lock(&s_lock);
    *out = s_settings;
    pthread_mutex_unlock(&s_lock);
}

void quarn_client_settings_reset(void)
{
    pthread_mutex_lock(&s_lock);
    s_settings = k_defaults;
    pthread_mutex_unlock(&s_lock);
}

int quarn_set_log_server(const char *host, int port)
{
    if (!fits(host, sizeof(s_settings.log_host)) || !*host || !port_ok(port))
        return -1;
    pthread_mutex_lock(&s_lock);
    strcpy(s_settings.log_host, host);
    s_settings.log_port = port;
    pthread_mutex_unlock(&s_lock);
    return 0;
}

int quarn_set_product_credentials(const char *key, const char *secret)
{
    if (!fits(key, sizeof(s_settings.product_key)) || !fits(secret, sizeof(s_settings.product_secret)))
        return -1;
    pthread_mutex_lock(&s_lock);
    strcpy(s_settings.product_key, key);
    strcpy(s_settings.product_secret, secret);
    pthread_mutex_unlock(&s_lock);
    return 0;
}

int quarn_set_register_server(const char *host, int port)
{
    if (!fits(host, sizeof(s_settings.reg_host)) || !*host || !port_ok(port))
        return -1;
    pthread_mutex_lock(&s_lock);
    strcpy(s_settings.reg_host, host);
    s_settings.reg_port = port;
    pthread_mutex_unlock(&s_lock);
    return 0;
}

int quarn_set_register_credentials(const char *app_id, const char *token)
{
    if (!fits(app_id, sizeof(s_settings.app_id)) || !fits(token, sizeof(s_settings.auth_token)))
        return -1;
    pthread_mutex_lock(&s_lock);
    strcpy(s_settings.app_id, app_id);
    strcpy(s_settings.auth_token, token);
    pthread_mutex_unlock(&s_lock);
    return 0;
}

int quarn_set_ca_file(const char *path)
{
    if (!path)
        path = "";
    if (!fits(path, sizeof(s_settings.ca_file)))
        return -1;
    pthread_mutex_lock(&s_lock);
    strcpy(s_settings.ca_file, path);
    pthread_mutex_unlock(&s_lock);
    return 0;
}

namespace {

// The text member k of j into out; true when absent (out unchanged) or a fitting non-empty text.
bool take_host(const cJSON *j, const char *k, char *out, size_t cap)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, k);
    if (!v)
        return true;
    if (!cJSON_IsString(v) || !v->valuestring[0] || !fits(v->valuestring, cap))
        return false;
    strcpy(out, v->valuestring);
    return true;
}

bool take_port(const cJSON *j, const char *k, int *out)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(j, k);
    if (!v)
        return true;
    if (!cJSON_IsNumber(v) || v->valuedouble != (double)(int)v->valuedouble || !port_ok((int)v->valuedouble))
        return false;
    *out = (int)v->valuedouble;
    return true;
}

} // namespace

int quarn_client_settings_load(const char *logical)
{
    if (!logical)
        return -1;
    FILE *f = fopen(pkl_path_s(logical).c_str(), "re");
    if (!f)
        return errno == ENOENT ? 0 : -1;
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && text.size() < 65536)
        text.append(buf, n);
    fclose(f);
    cJSON *j = cJSON_Parse(text.c_str());
    if (!cJSON_IsObject(j)) {
        cJSON_Delete(j);
        return -1;
    }
    pthread_mutex_lock(&s_lock);
    quarn_client_settings s = s_settings;
    bool ok = take_host(j, "log_host", s.log_host, sizeof(s.log_host)) && take_port(j, "log_port", &s.log_port) &&
              take_host(j, "register_host", s.reg_host, sizeof(s.reg_host)) &&
              take_port(j, "register_port", &s.reg_port);
    if (ok)
        s_settings = s;
    pthread_mutex_unlock(&s_lock);
    cJSON_Delete(j);
    return ok ? 0 : -1;
}

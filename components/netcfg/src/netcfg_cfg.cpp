// Network-configuration settings file.
#include "netcfg_cfg.h"

#include "pal_log.h"
#include "pkl_root.h"

#include <cJSON.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

std::mutex s_mu;
bool s_loaded = false;
char s_ez_key[NETCFG_KEY_TEXT_LEN + 1] = NETCFG_EZ_KEY_DEF;
char s_ap_key[NETCFG_KEY_TEXT_LEN + 1] = NETCFG_AP_KEY_TEXT_DEF;
char s_ifname[32] = "";
char s_address[16] = "";

void take_key(const cJSON *root, const char *name, char *out)
{
    const cJSON *k = cJSON_GetObjectItemCaseSensitive(root, name);
    if (cJSON_IsString(k) && strlen(k->valuestring) == NETCFG_KEY_TEXT_LEN)
        snprintf(out, NETCFG_KEY_TEXT_LEN + 1, "%s", k->valuestring);
    else if (k)
        PR_ERR("%s must be %d characters", name, NETCFG_KEY_TEXT_LEN);
}

std::string read_all(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 16384)
        text.append(buf, n);
    fclose(f);
    return text;
}

void load_locked()
{
    s_loaded = true;
    snprintf(s_ez_key, sizeof s_ez_key, "%s", NETCFG_EZ_KEY_DEF);
    snprintf(s_ap_key, sizeof s_ap_key, "%s", NETCFG_AP_KEY_TEXT_DEF);
    s_ifname[0] = 0;
    s_address[0] = 0;
    std::string text = read_all(pkl_path_s(NETCFG_CFG_FILE));
    if (text.empty())
        return;
    cJSON *root = cJSON_Parse(text.c_str());
    if (!root) {
        PR_ERR("netcfg settings not json");
        return;
    }
    take_key(root, "ez_key", s_ez_key);
    take_key(root, "ap_key_text", s_ap_key);
    const cJSON *ifn = cJSON_GetObjectItemCaseSensitive(root, "softap_interface");
    if (cJSON_IsString(ifn) && strlen(ifn->valuestring) < sizeof s_ifname)
        snprintf(s_ifname, sizeof s_ifname, "%s", ifn->valuestring);
    const cJSON *addr = cJSON_GetObjectItemCaseSensitive(root, "softap_address");
    struct in_addr a;
    if (cJSON_IsString(addr) && strlen(addr->valuestring) < sizeof s_address &&
        inet_pton(AF_INET, addr->valuestring, &a) == 1)
        snprintf(s_address, sizeof s_address, "%s", addr->valuestring);
    else if (addr)
        PR_ERR("softap_address is not an IPv4 address");
    cJSON_Delete(root);
}

} // namespace

const char *netcfg_cfg_ez_key(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_loaded)
        load_locked();
    return s_ez_key;
}

const char *netcfg_cfg_ap_key_text(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_loaded)
        load_locked();
    return s_ap_key;
}

const char *netcfg_cfg_softap_interface(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_loaded)
        load_locked();
    return s_ifname;
}

const char *netcfg_cfg_softap_address(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_loaded)
        load_locked();
    return s_address;
}

void netcfg_cfg_reload(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    load_locked();
}

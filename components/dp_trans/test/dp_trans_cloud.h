// The local cloud (tools/cloud) for the translation engine's tests: started with a gateway
// registered and the gateway pointed at it, and what it was asked.
#pragma once

#include "../../cloud_http/test/http_test_util.h"

#include "gateway_identity_fixture.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "uni_network.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace dpt {

// The local cloud with this gateway registered (uuid, authkey) and the gateway's identity, name
// cache and TLS pointed at it under root; null when it does not start.
inline htt::LocalCloud *start_cloud(fx::TempRoot &root, const char *uuid, const char *authkey)
{
    std::string dev_id, sec_key;
    htt::LocalCloud *c = new htt::LocalCloud;
    if (!c->start() || !c->register_gw(uuid, authkey, "pskdptrans", &dev_id, &sec_key)) {
        delete c;
        return nullptr;
    }
    mkdir(root.at("/appconfigs").c_str(), 0755);
    std::string cfg = "{\"tls_root_ca\":\"" + c->str("ca") + "\",\"dns_static\":{\"" + c->host("api") +
                      "\":\"127.0.0.1\",\"" + c->host("dns") + "\":\"127.0.0.1\"}}";
    if (!fx::write_file(root.at(KORA_CLOUD_CFG_FILE), cfg)) {
        delete c;
        return nullptr;
    }
    kora_cloud_cfg_reset();
    init_dns_cache();
    if (kora_tls_init(nullptr) != 0) {
        delete c;
        return nullptr;
    }
    fx::GatewayIdentity ident;
    ident.api_url = c->str("base_url");
    ident.sec_key = sec_key;
    ident.dev_id = dev_id;
    ident.tls_mode = 0;
    fx::set_gateway_identity(ident);
    uni_time_init();
    uni_time_set(1700000000, UNI_TIME_SRC_TM);
    return c;
}

// The bodies (without "t") of an API's calls that contain text, in order.
inline std::vector<std::string> api_bodies(htt::LocalCloud &cloud, const char *name, const std::string &text = "")
{
    cJSON *s = cloud.state(200);
    std::vector<std::string> out;
    cJSON *r = nullptr;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(s, "records"))
    {
        cJSON *api = cJSON_GetObjectItem(r, "api"), *b = cJSON_GetObjectItem(r, "body");
        if (!cJSON_IsString(api) || strcmp(api->valuestring, name) != 0)
            continue;
        cJSON *body = cJSON_IsString(b) ? cJSON_Parse(b->valuestring) : nullptr;
        cJSON_DeleteItemFromObject(body, "t");
        char *t = body ? cJSON_PrintUnformatted(body) : nullptr;
        std::string text_of = t ? t : "";
        cJSON_free(t);
        cJSON_Delete(body);
        if (text_of.find(text) != std::string::npos)
            out.push_back(text_of);
    }
    cJSON_Delete(s);
    return out;
}

} // namespace dpt

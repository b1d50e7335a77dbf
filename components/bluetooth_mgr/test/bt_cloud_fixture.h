// The local cloud (tools/cloud) for the Bluetooth gateway's end-to-end tests: started with one
// gateway registered, the name cache and TLS ready, and the gateway activated on it under a test
// root (its API and name-server hosts on loopback, TLS mode 4). Include only in tests that link the
// cloud link library and test_fixtures_gw, with components/cloud_http/test on the include path.
#pragma once

#include "cloud_gateway_fixture.h"
#include "dns_cache.h"
#include "http_test_util.h"
#include "kora_tls.h"

#include <string>

namespace btt {

struct BtCloud : htt::LocalCloud {
    std::string dev_id, sec_key;

    // Starts the cloud and registers the gateway of that factory identity (uuid, authkey, psk).
    bool start_with(const char *uuid, const char *authkey, const char *psk)
    {
        if (!start() || !register_gw(uuid, authkey, psk, &dev_id, &sec_key))
            return false;
        init_dns_cache();
        return kora_tls_init(nullptr) == 0;
    }
    // The activation records and cloud settings of the registered gateway under root.
    void activate(const fx::TempRoot &root) const
    {
        fx::CloudGateway gw;
        gw.ca = str("ca");
        gw.dev_id = dev_id;
        gw.sec_key = sec_key;
        gw.base_url = str("base_url");
        const std::string api = host("api"), dns = host("dns");
        fx::activate_on_cloud(root, gw, {api.c_str(), dns.c_str()});
    }
};

} // namespace btt

// The Zigbee core's fixture with the gateway activated at the local cloud and its MQTT client
// connected over loopback, for tests of the cloud's requests through the broker.
#pragma once

#include "z3_core_fixture.h"

#include "cloud_gateway_fixture.h"
#include "dns_cache.h"
#include "gw_cntl.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "local_cloud_fixture.h"
#include "mqc_app.h"
#include "nw_status_fixture.h"
#include "pal_port.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_utilities.h"

#include <stdio.h>

#include <string>

namespace zcf {

using fx::wait_for;

inline int loopback_get(int prop, void *out)
{
    if (prop != NETMGR_PROP_IP)
        return -1;
    snprintf(((PAL_IP_INFO_S *)out)->ip, sizeof((PAL_IP_INFO_S *)out)->ip, "127.0.0.1");
    return 0;
}
inline netmgr_link g_loopback = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr,
                                 loopback_get};

class CloudCoreFixture : public CoreFixture {
protected:
    static inline fx::LocalCloud *cloud = nullptr;

    // The core fixture, then the gateway registered and activated at a new local cloud, online
    // through the loopback link, its MQTT client connected and the network state "cloud"; with
    // api, the cloud's HTTPS API is the gateway's too.
    static void start_cloud(const std::string &uuid, const std::string &authkey, bool api = false)
    {
        CoreFixture::SetUpTestSuite();
        pal_sw_timer_init();
        pal_workq_init();
        init_dns_cache();
        uni_random_init();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        cloud = new fx::LocalCloud();
        ASSERT_TRUE(cloud->start(uuid, authkey));
        if (api)
            fx::activate_on_cloud(*root, {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id,
                                          cloud->sec_key, cloud->local_key, cloud->base_url()},
                                  {"api.local-cloud.test"});
        else
            fx::activate_on_cloud(*root, {cloud->ca(), cloud->port_tls(), cloud->port_plain(), cloud->dev_id,
                                          cloud->sec_key, cloud->local_key, ""});
        netmgr_linkage_register(&g_loopback);
        netmgr_linkage_init(nullptr);
        netmgr_linkage_set_status(&g_loopback, 1);
        ASSERT_EQ(0, mqc_app_init());
        ASSERT_EQ(0, mqc_app_start(nullptr));
        ASSERT_TRUE(wait_for([] { return mqc_get_conn_stat() == 1; }));
        fx::set_nw_status(GW_NW_STAT_CLOUD);
    }
    static void TearDownTestSuite()
    {
        mqc_app_quit();
        wait_for([] { return mqc_get_conn_stat() == 0; }, 5000);
        delete cloud;
        cloud = nullptr;
        CoreFixture::TearDownTestSuite();
    }
};

} // namespace zcf

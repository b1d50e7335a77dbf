// The local cloud (tools/cloud) as the cloud link's tests use it: started in a state folder of its
// own, one gateway registered, the agent's sends, and the records of what the gateway published.
#pragma once

#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "mqtt_test_util.h"
#include "cloud_gateway_fixture.h"
#include "local_cloud_fixture.h"
#include "test_fixtures.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace clt {

struct AgentCloud : fx::LocalCloud {
    bool ok = false;

    // Starts the cloud and registers the gateway of that factory identity.
    bool start(const std::string &uuid, const std::string &authkey)
    {
        return ok = LocalCloud::start(uuid, authkey) && port_tls() > 0;
    }
    void stop() const { fx::sh(cmd("stop") + " >/dev/null 2>&1"); }
    // The agent is connected to the broker (want true) or not, within ms.
    bool agent_online(bool want = true, int ms = 30000) const
    {
        return mqt::wait_until(
            [&] {
                std::string out;
                fx::sh(cmd("state"), &out);
                cJSON *st = cJSON_Parse(out.c_str());
                bool on = false;
                cJSON *o;
                cJSON_ArrayForEach(o, cJSON_GetObjectItem(st, "online"))
                on |= cJSON_IsString(o) && std::string(o->valuestring) == "local-cloud-agent";
                cJSON_Delete(st);
                return on == want;
            },
            ms);
    }
    int send(const std::string &args) const
    {
        std::string out;
        int rc = fx::sh(cmd("send " + args) + " 2>&1", &out);
        if (rc != 0)
            ADD_FAILURE() << "cloud send " << args << ": " << out;
        return rc;
    }
    // Records of what the gateway published (dir "in"), oldest first; the caller frees them.
    std::vector<cJSON *> records_in() const
    {
        return records([](cJSON *r) { return field(r, "dir") == "in" && field(r, "kind") == "mqtt"; });
    }
    // Decrypted bodies of the API calls of that name whose request checked out, oldest first.
    std::vector<std::string> api_bodies(const std::string &api) const
    {
        std::vector<std::string> out;
        for (cJSON *r : records([&](cJSON *x) {
                 return field(x, "kind") == "api" && field(x, "api") == api && field(x, "check") == "ok";
             })) {
            out.push_back(field(r, "body"));
            cJSON_Delete(r);
        }
        return out;
    }
    // The gateway as activated on this cloud: the cloud settings under the root (broker name, CA,
    // ports) and the records with its id and keys, TLS mode 4.
    void activate_gateway(const fx::TempRoot &root) const
    {
        fx::activate_on_cloud(root, {ca(), port_tls(), port_plain(), dev_id, sec_key, local_key, ""});
    }
    size_t count_in() const
    {
        auto r = records_in();
        for (cJSON *x : r)
            cJSON_Delete(x);
        return r.size();
    }
};

} // namespace clt

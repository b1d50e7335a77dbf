// The local cloud (tools/cloud) on the harness's bridge for the cluster's netns tests. The test
// runs it in the hub's namespace at an address of the bridge, registers one gateway per name, puts
// them in homes and writes each gateway's identity to a file; a gateway process reads its file and
// calls the cloud's signed HTTPS API over the bridge, so node reports and their answers are real.
#pragma once

#include "cluster_gateways_util.h"

#include "dns_cache.h"
#include "gw_base.h"
#include "kora_cloud_cfg.h"
#include "kora_tls.h"
#include "kora_ws_db_kv.h"
#include "lan_cluster_base.h"
#include "local_cloud_fixture.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ccu {

const char *const kCfgEnv = "LAN_CLUSTER_CLOUD_CFG"; // the folder of the gateways' identity files
const char *const kReportApi = "kora.device.lan.node.report";

struct Member {
    std::string dev_id, sec_key, local_key;
};

inline std::string field(const cJSON *o, const char *k)
{
    const cJSON *v = cJSON_GetObjectItem(o, k);
    return cJSON_IsString(v) ? v->valuestring : "";
}

// ---- the test's side ----

struct HomeCloud {
    fx::LocalCloud cloud;
    fx::TempDir cfg;
    std::map<std::string, Member> members; // by gateway name

    // Starts the cloud in the hub's namespace at ip (given to br0 there) and registers one
    // gateway per name. The names are given in election order: with equal capabilities the larger
    // device id wins, so the n-th name gets the n-th smallest of the ids the cloud made.
    bool start(const std::string &hub_pid, const std::string &ip, const std::vector<std::string> &names)
    {
        std::string ns = "nsenter -t " + hub_pid + " -n ";
        if (fx::sh(ns + "ip addr add " + ip + "/24 dev br0") != 0)
            return false;
        cloud.prefix = ns;
        std::vector<Member> made;
        for (size_t i = 0; i < names.size(); i++) {
            std::string uuid = "uuidcls" + std::to_string(i) + "0000000", auth = "AuthKeyCluster" + std::to_string(i) +
                                                                               "0123456789abcdef0";
            Member m;
            if (i == 0) {
                if (!cloud.start(uuid, auth, "--ip " + ip + " --listen-all"))
                    return false;
                m = {cloud.dev_id, cloud.sec_key, cloud.local_key};
            } else {
                std::string out;
                if (fx::sh(cloud.cmd("register --uuid " + uuid + " --authkey " + auth), &out) != 0)
                    return false;
                cJSON *d = cJSON_Parse(out.c_str());
                m = {field(d, "devId"), field(d, "secKey"), field(d, "localKey")};
                cJSON_Delete(d);
            }
            if (m.dev_id.empty() || m.local_key.size() != 16)
                return false;
            made.push_back(m);
        }
        std::sort(made.begin(), made.end(), [](const Member &a, const Member &b) { return a.dev_id < b.dev_id; });
        std::string api_host = fx::LocalCloud::field(cloud.rt, "hosts", "api");
        std::string dns_host = fx::LocalCloud::field(cloud.rt, "hosts", "dns");
        for (size_t i = 0; i < names.size(); i++) {
            members[names[i]] = made[i];
            cJSON *o = cJSON_CreateObject();
            cJSON_AddStringToObject(o, "devId", made[i].dev_id.c_str());
            cJSON_AddStringToObject(o, "secKey", made[i].sec_key.c_str());
            cJSON_AddStringToObject(o, "localKey", made[i].local_key.c_str());
            cJSON_AddStringToObject(o, "apiUrl", fx::LocalCloud::field(cloud.rt, "base_url").c_str());
            cJSON_AddStringToObject(o, "ca", cloud.ca().c_str());
            cJSON_AddStringToObject(o, "apiHost", api_host.c_str());
            cJSON_AddStringToObject(o, "dnsHost", dns_host.c_str());
            cJSON_AddStringToObject(o, "ip", ip.c_str());
            char *t = cJSON_PrintUnformatted(o);
            bool ok = fx::write_file(cfg / (names[i] + ".json"), t);
            cJSON_free(t);
            cJSON_Delete(o);
            if (!ok)
                return false;
        }
        setenv(kCfgEnv, cfg.path().c_str(), 1);
        return true;
    }
    const std::string &id(const std::string &name) { return members[name].dev_id; }
    bool home(const std::string &home, const std::vector<std::string> &names)
    {
        std::string ids;
        for (const std::string &n : names)
            ids += " " + id(n);
        return fx::sh(cloud.cmd("home " + home + ids) + " >/dev/null") == 0;
    }
    // Every node report fails with a cloud error while on.
    bool fail_reports(bool on)
    {
        return cloud.set(on ? std::string("{\"faults\":{\"api\":\"") + kReportApi + "\",\"error\":\"SYS_ERROR\"}}"
                            : std::string("{\"faults\":null}"));
    }
    // The cloud's records of the calls of that API, oldest first; the caller frees them.
    std::vector<cJSON *> calls(const char *api) const
    {
        return cloud.records([api](cJSON *r) {
            return fx::LocalCloud::field(r, "kind") == "api" && fx::LocalCloud::field(r, "api") == api;
        });
    }
};

// One case's home on the harness: the hub, the cloud on its bridge at NET.1 with one gateway per
// name (given in election order) and its homes, then the gateway processes, the n-th at NET.(10+n),
// each a copy of the test binary running the case filter selects with env set. Ends them, the
// cloud and the hub in that order.
struct Cluster {
    cgw::Hub hub;
    HomeCloud home;
    std::deque<cgw::Gateway> gateways; // in the order of the names

    // Call under ASSERT_NO_FATAL_FAILURE.
    void start(const std::string &net, const std::vector<std::string> &names,
               const std::map<std::string, std::vector<std::string>> &homes, const char *env, const char *filter)
    {
        ASSERT_FALSE(hub.pid.empty());
        ASSERT_TRUE(home.start(hub.pid, net + ".1", names));
        for (const auto &h : homes)
            ASSERT_TRUE(home.home(h.first, h.second)) << h.first;
        for (size_t i = 0; i < names.size(); i++) {
            cgw::Gateway &g = gateways.emplace_back();
            g.id = names[i];
            g.ip = net + "." + std::to_string(10 + i);
            ASSERT_NO_FATAL_FAILURE(g.start(hub.pid, env, filter));
        }
    }
    cgw::Gateway &gw(const std::string &name)
    {
        for (cgw::Gateway &g : gateways)
            if (g.id == name)
                return g;
        throw std::out_of_range("no gateway " + name);
    }
};

// ---- the gateway process's side ----

// The identity files of every gateway of the test, by name.
inline std::map<std::string, Member> read_members()
{
    std::map<std::string, Member> out;
    const char *dir = getenv(kCfgEnv);
    for (const char *n : {"a", "b", "c", "x"}) {
        std::string text;
        if (!dir || !fx::read_file(std::string(dir) + "/" + n + ".json", &text))
            continue;
        cJSON *o = cJSON_Parse(text.c_str());
        out[n] = {field(o, "devId"), field(o, "secKey"), field(o, "localKey")};
        cJSON_Delete(o);
    }
    return out;
}

// The gateway named name takes its identity and reaches the cloud: the signed API over the bridge
// (its host names resolved to the cloud's address, its CA trusted), the local key also in the
// activation record the key exchange reads, the cloud session played by the MQTT layer's stand-in.
// Call after cgw::gateway_base with cgw::open_store as its store step. Exits the process when
// something lacks.
inline void use_cloud(const char *name)
{
    std::string text;
    if (!fx::read_file(std::string(getenv(kCfgEnv) ? getenv(kCfgEnv) : "") + "/" + name + ".json", &text))
        _exit(20);
    cJSON *o = cJSON_Parse(text.c_str());
    std::string cfg = "{\"tls_root_ca\":\"" + field(o, "ca") + "\",\"dns_static\":{\"" + field(o, "apiHost") +
                      "\":\"" + field(o, "ip") + "\",\"" + field(o, "dnsHost") + "\":\"" + field(o, "ip") + "\"}}";
    mkdir(cgw::gateway_root().at("/appconfigs").c_str(), 0755);
    if (!fx::write_file(cgw::gateway_root().at(KORA_CLOUD_CFG_FILE), cfg))
        _exit(21);
    kora_cloud_cfg_reset();
    init_dns_cache();
    if (kora_tls_init(nullptr) != 0)
        _exit(22);
    fx::GatewayIdentity ident;
    ident.dev_id = field(o, "devId");
    ident.lpv = "3.5";
    ident.sec_key = field(o, "secKey");
    ident.local_key = field(o, "localKey");
    ident.api_url = field(o, "apiUrl");
    ident.tls_mode = 0;
    fx::set_gateway_identity(ident);
    char lckey[17] = {0};
    snprintf(lckey, sizeof(lckey), "%s", ident.local_key.c_str());
    wd_field_desc f = {"lckey", WD_FT_STRING, lckey, sizeof(lckey)};
    if (wd_fields_write("gw_ai", &f, 1) != 0)
        _exit(23);
    cJSON_Delete(o);
    fx::set_nw_status(2);
    gw_base_set_param(GW_BASE_PARAM_LAN_MULTI_GW, 0); // the homes come from the node report
}

// Each role change of the gateway to the test: "role ROLE MASTER_ID" ("-" for no master).
inline void say_role(uint8_t role, const lan_cluster_node *n)
{
    cgw::say("role " + std::to_string(role) + " " + (n->id[0] ? n->id : "-"));
}

// The gateway named name before its LAN device base starts: the process's base (logging at level
// to out, its own store) under its device id, the cloud, its role changes said to the test.
// Returns its device id.
inline std::string member_base(const char *name, const char *ip, LOG_LEVEL level, LOG_OUTPUT_CB out)
{
    const std::string id = read_members()[name].dev_id;
    cgw::gateway_base(id.c_str(), ip, level, out, cgw::open_store);
    use_cloud(name);
    lan_cluster_base_reg_state_cb(say_role);
    return id;
}

} // namespace ccu

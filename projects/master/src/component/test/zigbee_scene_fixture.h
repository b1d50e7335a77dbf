// The built master with the simulated NCP's zoo and the local cloud, for the stories of local rules
// and home security: the door sensor's report as a rule condition, the cloud's API requests and
// linkage reports, and the frames that reach a device after a given point.
#pragma once

#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mt {

const ZooDevice k_light = {"light", "00158d0000000001"};
const ZooDevice k_plug = {"plug", "00158d0000000003"};
const ZooDevice k_door = {"door", "00158d0000000004"};

class ZigbeeSceneFixture : public ZigbeeE2eFixture {
protected:
    using ZigbeeE2eFixture::ZigbeeE2eFixture;
    void SetUp() override
    {
        ZigbeeE2eFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The whole run in one log file: the waits below count its lines.
        ASSERT_TRUE(fx::write_file(at("/appconfigs/log.json"), "{\"rotate_size\": 268435456}"));
    }

    // The door sensor with a manufacturer name of the gateway's standard Zigbee family, so that it
    // joins as a standard IAS contact sensor; set at the simulator before it joins.
    void name_door_standard() const
    {
        EXPECT_EQ(ncp("zoo set door 1 0x0000 4 '\"_QXZB01_simdoor1\"'").substr(0, 2), "ok");
    }
    // The door's contact as the device reports it (zone status alarm 1: open).
    bool set_door(bool open) const
    {
        return ncp(std::string("zoo set door 1 0x0500 2 ") + (open ? "1" : "0")).substr(0, 2) == "ok";
    }
    // Opens the door once and reads which DP (and value) the gateway reports for it, so that a
    // rule's condition names what the door really sends; the door is closed again afterwards.
    std::pair<std::string, std::string> door_open_dp()
    {
        int from = (int)cloud.published_count();
        std::string open_key = "\"cid\":\"" + std::string(k_door.eui) + "\"";
        std::pair<std::string, std::string> dp;
        EXPECT_TRUE(set_door(true));
        EXPECT_TRUE(wait_for([&] {
            auto recs = cloud.published();
            for (size_t i = from; i < recs.size() && dp.first.empty(); i++) {
                cJSON *p = cJSON_GetObjectItem(recs[i], "protocol");
                std::string body = text_of(recs[i], "body");
                if (!cJSON_IsNumber(p) || p->valueint != 4 || body.find(open_key) == std::string::npos)
                    continue;
                cJSON *b = cJSON_Parse(body.c_str());
                cJSON *dps = cJSON_GetObjectItem(cJSON_GetObjectItem(b, "data"), "dps");
                if (!dps)
                    dps = cJSON_GetObjectItem(b, "dps");
                if (dps && dps->child) {
                    char *v = cJSON_PrintUnformatted(dps->child);
                    dp = {dps->child->string, v};
                    cJSON_free(v);
                }
                cJSON_Delete(b);
            }
            for (cJSON *r : recs)
                cJSON_Delete(r);
            return !dp.first.empty();
        }, 20000)) << "no report of the door";
        EXPECT_TRUE(set_door(false));
        return dp;
    }
    // The bodies of the API calls of this name that the cloud checked, oldest first, parsed
    // (the caller frees them).
    std::vector<cJSON *> api_bodies(const std::string &api) const
    {
        std::vector<cJSON *> out;
        cloud.for_each_record([&](cJSON *r) {
            if (text_of(r, "kind") == "api" && text_of(r, "api") == api && text_of(r, "check") == "ok")
                out.push_back(cJSON_Parse(text_of(r, "body").c_str()));
            return false;
        });
        return out;
    }
    size_t api_count(const std::string &api) const
    {
        auto v = api_bodies(api);
        for (cJSON *b : v)
            cJSON_Delete(b);
        return v.size();
    }
    // The linkage reports the cloud kept for this gateway (kind "takeover_single", "takeover_all",
    // "ability"), a copy the caller frees.
    cJSON *linkage_reports(const char *kind) const
    {
        cJSON *st = cloud.run("state");
        cJSON *r = cJSON_GetObjectItem(
            cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), uuid.c_str()),
                                "linkage_reports"),
            kind);
        cJSON *copy = r ? cJSON_Duplicate(r, 1) : cJSON_CreateArray();
        cJSON_Delete(st);
        return copy;
    }
    // A device got On (ZCL 11 <seq> 01 to endpoint 1 of 0x0006) among its frames from index from.
    bool got_on(const ZooDevice &d, size_t from) const
    {
        auto fs = frames(d.name);
        for (size_t i = from; i < fs.size(); i++)
            if (fs[i].size() == 24 && fs[i].compare(0, 20, "0x0104 0x0006 1/1 11") == 0 && fs[i].compare(22, 2, "01") == 0)
                return true;
        return false;
    }
    // Joins the devices; then the gateway's first schema pass over them, which fetches the schemas
    // of newly bound devices and restarts the gateway (a recorded reboot) when it got one: the
    // master is started again as the board would boot.
    void join_and_settle(const ZooDevice *devs, size_t n)
    {
        size_t from = read("/tmp/kora.log").size();
        join_devices(devs, n);
        if (HasFatalFailure())
            return;
        auto since = [&](const char *what) { return read("/tmp/kora.log").find(what, from) != std::string::npos; };
        ASSERT_TRUE(wait_for([&] { return since("end schema get subdev, eAction:1"); }, 120000));
        if (!wait_for([&] { return since("schema update complete, should reboot now"); }, 15000))
            return;
        size_t ready = count_in_log("__set_zigbee_channel_init succ");
        ASSERT_NE(wait_end(30000), -1) << "no reboot after the schema update";
        start();
        ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
        ASSERT_TRUE(wait_for([&] { return cloud.device_flag(uuid, "online"); }, 30000));
    }
    // Ends the master (SIGINT, as a service stop) and starts it again, up to its Zigbee services.
    void restart_master(int sig = SIGINT)
    {
        size_t ready = count_in_log("__set_zigbee_channel_init succ");
        kill(pid, sig);
        ASSERT_NE(wait_end(20000), -1);
        start();
        ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000)) << read("/tmp/kora.log").size();
    }
};

} // namespace mt

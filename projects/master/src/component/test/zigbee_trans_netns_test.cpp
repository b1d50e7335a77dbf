// The built master, its Zigbee host on the simulated NCP and the local cloud, all in the test's own
// network namespace, with the zoo's "trans": a dimmable light that no table of the gateway knows.
// Without appconfigs/dp_trans.json the translation engine does not start and the light joins by
// the core's own device-id table, nothing asked for it. With the file the engine starts: the light
// gets its product id by maker and model from the cloud and is bound under it; a translation file
// whose HMAC does not match is refused, retried and never stored; the one the cloud signs is
// stored, its tables reach the device, cloud DPs become its frames and its level comes back as a
// DP; after a restart the stored file drives it without a download.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using mt::has_thread;
using mt::text_of;
using mt::wait_for;
using mt::ZooDevice;

const ZooDevice k_trans = {"trans", "00158d0000000020"};
const char *const k_file = "sitrdim1_schsitrdim1_1.0.Z";
const char *const k_store = "/customer/dp_trans/";
// The engine's start line, as it names its settings.
const char *const k_started = "dp_engine init file_sto_path:/customer/dp_trans/ rcd_max_node:50 enable_zigbee:1";

class ZigbeeTrans : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeTrans() : ZigbeeE2eFixture("pctest0000000000zt01", "ZtAuthKey0123456789abcdefABCDEF0") {}

    void write_engine_settings()
    {
        ASSERT_TRUE(fx::write_file(at("/appconfigs/dp_trans.json"),
                                   R"({"sto_path":"/customer/dp_trans/","sto_max":50,"enable_zigbee":1,)"
                                   R"("enable_matter":0,"file_max":1048576})"));
    }
    // Calls of an API the cloud checked, whose request body holds each of the texts.
    size_t api_calls(const std::string &api, std::vector<std::string> texts = {}) const
    {
        size_t n = 0;
        cloud.for_each_record([&](cJSON *r) {
            if (text_of(r, "kind") == "api" && text_of(r, "api") == api && text_of(r, "check") == "ok") {
                const std::string body = text_of(r, "body");
                bool all = true;
                for (const std::string &t : texts)
                    all = all && body.find(t) != std::string::npos;
                n += all;
            }
            return false;
        });
        return n;
    }
    // File requests that name no version held.
    size_t asked_without_version() const
    {
        return api_calls("kora.device.file.pk.get") - api_calls("kora.device.file.pk.get", {"\"version\":"});
    }
    // The bytes the cloud serves as the dimmer's file.
    std::string cloud_file() const
    {
        std::string out;
        fx::sh("cd '" + fx::source_dir() + "/tools/cloud' && " + fx::python() +
                   " -c 'import dp_files,sys; sys.stdout.buffer.write(dp_files.PRODUCT_FILES[\"sitrdim1\"][\"data\"])'",
               &out);
        return out;
    }
    // Downloads of a file at /files/.
    size_t downloads(const std::string &name) const
    {
        size_t n = 0;
        cloud.for_each_record([&](cJSON *r) {
            n += text_of(r, "kind") == "http" && text_of(r, "path") == "/files/" + name;
            return false;
        });
        return n;
    }
    // The cloud's answer to the last bind of a node (a copy the caller frees), or null.
    cJSON *bind_answer(const char *eui) const
    {
        cJSON *found = nullptr;
        cloud.for_each_record([&](cJSON *r) {
            if (text_of(r, "api") == "kora.device.sub.bind" &&
                text_of(r, "body").find(std::string("\"nodeId\":\"") + eui + "\"") != std::string::npos)
            {
                cJSON_Delete(found);
                found = cJSON_Duplicate(cJSON_GetObjectItem(cJSON_GetObjectItem(r, "answer"), "result"), 1);
            }
            return false;
        });
        return found;
    }
    // A cloud DP command to the device; true when the device then receives a frame matching the
    // pattern (the core's own status reads may come between).
    bool command_reaches(const char *dps, const std::string &pattern)
    {
        size_t before = frames(k_trans.name).size();
        cJSON_Delete(cloud.run(std::string("send 5 '{\"cid\":\"") + k_trans.eui + "\",\"dps\":" + dps + "}'"));
        return wait_for([&] { return received(k_trans.name, before, pattern); }, 10000);
    }
    // Ctrl-C and a start again, up to its Zigbee network services running.
    void restart()
    {
        size_t ready = count_in_log("__set_zigbee_channel_init succ");
        kill(pid, SIGINT);
        ASSERT_NE(wait_end(20000), -1);
        start();
        ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000));
    }
    // Removed by the cloud: the device leaves the network and the gateway unbinds it.
    void remove_trans()
    {
        cJSON_Delete(cloud.run(std::string("send 8 '{\"cid\":\"") + k_trans.eui + "\"}'"));
        ASSERT_TRUE(wait_for([&] { return device_state(k_trans.name, "off"); }, 20000)) << ncp("zoo list");
        ASSERT_TRUE(wait_for([&] { return !bound(k_trans.eui); }, 20000));
    }
};

TEST_F(ZigbeeTrans, UnknownLightByItsFileAfterAWrongHmacAndAcrossARestartAndWithoutTheEngineByTheCore)
{
    // Without the settings file the engine does not start: the light joins by the core's own
    // device-id table as a standard light; no product id, no translation file is asked for.
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0u, count_in_log("dp_engine init"));
    // Nor, without appconfigs/ble_ncp.json, anything of the Bluetooth gateway.
    EXPECT_GE(count_in_log("no /appconfigs/ble_ncp.json: the Bluetooth NCP and the BLE central stay off"), 1u);
    EXPECT_FALSE(has_thread(pid, "ble_mgr"));
    EXPECT_EQ(0u, count_in_log("Bluetooth gateway:"));
    join_devices(&k_trans, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("sistdlit", product_of(k_trans.eui));
    EXPECT_EQ(0u, api_calls("kora.device.manufacturer.pid.get"));
    EXPECT_EQ(0u, api_calls("kora.device.file.pk.get"));
    EXPECT_FALSE(exists(k_store));
    remove_trans();
    ASSERT_FALSE(HasFatalFailure());

    // With the settings file, and a file whose HMAC does not match: the product id asked once and
    // kept, the bind under it, the file downloaded, refused and tried again, never stored.
    write_engine_settings();
    cJSON_Delete(cloud.run(R"(state --set '{"dp_files_bad_hmac":true}')"));
    restart();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(count_in_log(k_started), 1u) << "the translation engine did not start from appconfigs/dp_trans.json";
    join_devices(&k_trans, 1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("sitrdim1", product_of(k_trans.eui));
    EXPECT_TRUE(wait_for([&] { return downloads(k_file) >= 2; }, 20000)) << "no retry";
    EXPECT_GE(api_calls("kora.device.file.pk.get"), 2u);
    EXPECT_GE(count_in_log("file hmac check fail"), 1u);
    EXPECT_FALSE(exists(std::string(k_store) + k_file));
    EXPECT_EQ(0u, count_in_log("dp_engine trans_file add to"));
    remove_trans();
    ASSERT_FALSE(HasFatalFailure());

    // The file as the cloud signs it, after a restart (which forgets the failed request).
    cJSON_Delete(cloud.run(R"(state --set '{"dp_files_bad_hmac":false}')"));
    restart();
    ASSERT_FALSE(HasFatalFailure());
    size_t got = downloads(k_file), asked = api_calls("kora.device.file.pk.get");
    join_devices(&k_trans, 1);
    ASSERT_FALSE(HasFatalFailure());

    // Its product id from the gateway's table (the cloud was asked once, by maker and model); the
    // bind under that product, whose schema id names the file; the file asked for (Zigbee, type 3)
    // and downloaded once, stored under the engine's folder as the cloud serves it.
    EXPECT_EQ(1u, api_calls("kora.device.manufacturer.pid.get", {R"("key":"SimTrans_tr-dimmer")"}));
    EXPECT_EQ(1u, api_calls("kora.device.manufacturer.pid.get"));
    cJSON *bind = bind_answer(k_trans.eui);
    EXPECT_EQ("sitrdim1", text_of(bind, "productId"));
    EXPECT_EQ("schsitrdim1", text_of(bind, "schemaId"));
    cJSON_Delete(bind);
    EXPECT_TRUE(wait_for([&] { return exists(std::string(k_store) + k_file); }, 20000)) << "the file was not stored";
    EXPECT_EQ(asked + 1, api_calls("kora.device.file.pk.get", {std::string("\"nodeId\":\"") + k_trans.eui + "\"", "\"type\":3"}));
    EXPECT_EQ(got + 1, downloads(k_file));
    EXPECT_EQ(read(std::string(k_store) + k_file), cloud_file());

    // The file's tables at the device, in the core's order: the reads (on/off; level and start-up
    // level), the write of the On Level, the reporting configuration of both.
    const std::vector<std::string> tables = {
        "0x0104 0x0006 1/1 x0xx00 0000",
        "0x0104 0x0008 1/1 x0xx00 0000 0040",
        "0x0104 0x0008 1/1 x0xx02 1100 20 fe",
        "0x0104 0x0006 1/1 x0xx06 00 0000 10 0000 5802",
        "0x0104 0x0008 1/1 x0xx06 00 0000 20 0100 2c01 0a",
    };
    size_t next = 0;
    for (const std::string &t : tables) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(wait_for([&] { return received(k_trans.name, next, t); }, 20000)) << frames_text(k_trans.name);
        next = (size_t)received_at(k_trans.name, next, t) + 1;
    }

    // Commands by the file: DP 1 true is On without payload, like the plug's; DP 2 500 is Move to
    // Level 0x7F with a transition time of 0.
    EXPECT_TRUE(command_reaches(R"({"1":true})", "0x0104 0x0006 1/1 11xx01")) << frames_text(k_trans.name);
    EXPECT_TRUE(command_reaches(R"({"2":500})", "0x0104 0x0008 1/1 11xx00 7f0000")) << frames_text(k_trans.name);
    // The level changed at the light comes back through the file as DP 2.
    int from = (int)cloud.published_count();
    EXPECT_EQ("ok", ncp(std::string("zoo set ") + k_trans.name + " 1 0x0008 0 254").substr(0, 2));
    EXPECT_TRUE(wait_for([&] {
        return find_published(4, std::string("\"dps\":{\"2\":1000},\"cid\":\"") + k_trans.eui + "\"", from) >= 0;
    }, 10000));

    // A restart: still bound, the stored file loaded again without a download, and obeyed.
    size_t unversioned = asked_without_version();
    size_t loaded = count_in_log(std::string("dp_engine trans_file insert success. full_path[") + k_store + k_file);
    restart();
    ASSERT_FALSE(HasFatalFailure());
    // The engine reloads its stored files on a thread of its own, after the network services run.
    EXPECT_TRUE(wait_for([&] {
        return count_in_log(std::string("dp_engine trans_file insert success. full_path[") + k_store + k_file) > loaded;
    }, 10000));
    EXPECT_TRUE(bound(k_trans.eui));
    EXPECT_TRUE(command_reaches(R"({"2":1000})", "0x0104 0x0008 1/1 11xx00 fe0000")) << frames_text(k_trans.name);
    EXPECT_EQ(got + 1, downloads(k_file));
    // A version check names the stored file's version; nothing asks for the file anew.
    EXPECT_EQ(unversioned, asked_without_version());
}

} // namespace

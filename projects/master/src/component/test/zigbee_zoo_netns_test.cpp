// The built master with its Zigbee host on the simulated NCP and the local cloud, in the test's own
// network namespace: all seven zoo devices joined once, each bound with the product its join path
// gives, then one row per device: a cloud command (protocol 5) reaching the device as its codec's
// ZCL frame, and a change at the device coming back as protocol 4 with its codec's DPs. Then an
// NCP reset mid-run: the host initialises the NCP again on the same network, and commands reach
// their devices again.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mt::text_of;
using mt::wait_for;
using mt::ZooDevice;

struct ZooRow {
    ZooDevice dev;
    const char *product; // the product id the join path gives (the stand-in catalogue's)
    const char *schema;  // the DPs the cloud answers the bind with
    const char *command; // protocol 5 "dps"
    const char *frame;   // the frame at the device: "profile cluster src/dst zcl", "xx" the ZCL sequence
    const char *change;  // `ncp zoo set` arguments after the device name
    const char *report;  // the protocol 4 "dps"
    const char *echo;    // the protocol 4 "dps" the command comes back as, where the codec reads it back
};

#define DP_BOOL(id, mode) "{\"id\":" #id ",\"type\":\"obj\",\"mode\":\"" mode "\",\"property\":{\"type\":\"bool\"}}"
#define DP_VALUE(id, mode)                                                                                             \
    "{\"id\":" #id ",\"type\":\"obj\",\"mode\":\"" mode                                                                \
    "\",\"property\":{\"type\":\"value\",\"min\":-1000,\"max\":100000,\"step\":1,\"scale\":0}}"

const ZooRow k_rows[] = {
    // Another maker's on/off light, identified by its device id 0x0100 alone.
    {{"light", "00158d0000000001"}, "sistdsw1", "[" DP_BOOL(1, "rw") "]", "{\"1\":true}", "0x0104 0x0006 1/1 11xx01",
     "1 0x0006 0 1", "{\"1\":true}", nullptr},
    // Another maker's colour light (device id 0x010D).
    {{"color", "00158d0000000002"}, "sistddim", "[" DP_BOOL(1, "rw") "]", "{\"1\":false}",
     "0x0104 0x0006 1/1 11xx00", "1 0x0006 0 1", "{\"1\":true}", nullptr},
    // "KORATEC-" + product id: the plug with metering.
    {{"plug", "00158d0000000003"}, "sikoplug", "[" DP_BOOL(1, "rw") "]", "{\"1\":true}", "0x0104 0x0006 1/1 11xx01",
     "1 0x0006 0 1", "{\"1\":true}", nullptr},
    // "KORA-TEC" with a catalogue model id: the door's contact sensor (IAS zone, battery).
    {{"door", "00158d0000000004"}, "sikoratec0000003", "[" DP_VALUE(6, "rw") "," DP_BOOL(101, "ro") "," DP_BOOL(104, "ro") "]",
     "{\"6\":3}", "0x0104 0x0500 1/1 10xx0213002003", "1 0x0500 2 1", "{\"101\":true}", nullptr},
    // A flag-digit name: the temperature and humidity sensor on battery.
    {{"climate", "00158d0000000005"}, "sikothsn", "[" DP_VALUE(1, "ro") "," DP_VALUE(104, "rw") "]",
     "{\"104\":7}", "0x0104 0x0003 1/1 11xx00ffff", "1 0x0402 0 2345", "{\"1\":234}", nullptr},
    // "_QXZB" + product id: the thermostat.
    {{"thermostat", "00158d0000000006"}, "sikotrmo", "[" DP_VALUE(2, "rw") "," DP_VALUE(3, "ro") "]",
     "{\"2\":25}", "0x0104 0x0201 1/1 10xx021200 29c409", "1 0x0201 0 2350", "{\"3\":235}",
     "{\"2\":25}"},
    // "_QXST" with the private-DP flag: the 0xEF00 device.
    {{"private", "00158d0000000007"}, "sikoprdp", "[" DP_BOOL(1, "rw") "," DP_VALUE(2, "ro") "]", "{\"1\":true}",
     "0x0104 0xef00 1/1 11xx00 01010001 01", "1 0xEF00 2 230", "{\"2\":230}", nullptr},
};

#undef DP_BOOL
#undef DP_VALUE

class ZigbeeZoo : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeZoo() : ZigbeeE2eFixture("pctest0000000000zb02", "ZbZooKey0123456789abcdefABCDEF01") {}

    std::string published_since(int from) const
    {
        std::string t;
        auto recs = cloud.published();
        for (size_t i = (size_t)from; i < recs.size(); i++)
            t += text_of(recs[i], "body") + "\n";
        for (cJSON *r : recs)
            cJSON_Delete(r);
        return t;
    }
    bool command_arrives(const ZooRow &r, const char *dps, const char *frame) const
    {
        size_t before = frames(r.dev.name).size();
        cJSON_Delete(cloud.run(std::string("send 5 '{\"cid\":\"") + r.dev.eui + "\",\"dps\":" + dps + "}'"));
        return wait_for([&] { return received(r.dev.name, before, frame); }, 10000);
    }
    // The simulator's kept network: PAN id, extended PAN id, channel and network key.
    std::string kept_network() const
    {
        std::string text;
        fx::read_file(ncp_state.path() + "/ncp-state.json", &text);
        cJSON *st = cJSON_Parse(text.c_str());
        cJSON *net = cJSON_GetObjectItem(st, "network");
        char buf[64];
        cJSON *pan = cJSON_GetObjectItem(net, "pan_id"), *ch = cJSON_GetObjectItem(net, "channel");
        snprintf(buf, sizeof buf, "%d/%d/", pan ? pan->valueint : -1, ch ? ch->valueint : -1);
        std::string out = buf + text_of(net, "ext_pan") + "/" + text_of(net, "network_key");
        cJSON_Delete(st);
        return out;
    }
};

TEST_F(ZigbeeZoo, EveryDeviceTakesItsJoinPathObeysItsCodecAndReportsAndAnNcpResetKeepsTheNetwork)
{
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    // The cloud answers each product's bind with its DPs, and holds no newer version of them
    // (a newer one would restart the gateway to load it).
    cJSON *st = cJSON_CreateObject(), *sub = cJSON_AddObjectToObject(st, "sub_schemas"),
          *sch = cJSON_AddObjectToObject(st, "schemas");
    for (const ZooRow &r : k_rows) {
        cJSON_AddStringToObject(sub, r.product, r.schema);
        cJSON *one = cJSON_AddObjectToObject(sch, ("sch" + std::string(r.product).substr(0, 13)).c_str());
        cJSON_AddStringToObject(one, "schema", r.schema);
        cJSON_AddStringToObject(one, "version", "");
    }
    char *text = cJSON_PrintUnformatted(st);
    cJSON_Delete(cloud.run(std::string("state --set '") + text + "'"));
    cJSON_free(text);
    cJSON_Delete(st);

    std::vector<ZooDevice> devs;
    for (const ZooRow &r : k_rows)
        devs.push_back(r.dev);
    join_devices(devs.data(), devs.size());
    ASSERT_FALSE(HasFatalFailure());

    // Another maker's lights are bound by the interview: one Bind request for each bindable cluster
    // they list (none for the unused slots of their descriptors), and a Configure Reporting for each
    // of their reporting clusters reaches them through the NCP's 10 APS unicast slots.
    const struct {
        const char *dev;
        std::vector<std::string> binds, reports; // cluster ids, in the order sent
    } binding[] = {
        {"light", {"0000", "0006"}, {"0006"}},
        {"color", {"0000", "0006", "0008", "0300"}, {"0006", "0300"}},
    };
    for (const auto &b : binding) {
        SCOPED_TRACE(b.dev);
        std::vector<std::string> binds, reports;
        auto sent = [&] {
            binds.clear();
            reports.clear();
            for (const std::string &f : frames(b.dev)) {
                // "profile cluster src/dst frame": a ZDO Bind_req carries its cluster after the
                // sequence, the source EUI-64 and endpoint; a ZCL command its id after fc and sequence.
                size_t at = f.find(' ', f.find(' ', f.find(' ') + 1) + 1) + 1;
                std::string frame = f.substr(at);
                if (f.compare(0, 13, "0x0000 0x0021") == 0 && frame.size() >= 24)
                    binds.push_back(frame.substr(22, 2) + frame.substr(20, 2));
                else if (f.compare(0, 6, "0x0104") == 0 && frame.size() >= 6 && frame.compare(4, 2, "06") == 0)
                    reports.push_back(f.substr(9, 4));
            }
            return reports.size() >= b.reports.size();
        };
        EXPECT_TRUE(wait_for(sent, 20000)) << frames_text(b.dev);
        EXPECT_EQ(binds, b.binds) << frames_text(b.dev);
        EXPECT_EQ(reports, b.reports) << frames_text(b.dev);
    }

    for (const ZooRow &r : k_rows) {
        SCOPED_TRACE(r.dev.name);
        EXPECT_EQ(product_of(r.dev.eui), r.product);
        int from = (int)cloud.published_count();
        EXPECT_EQ(ncp(std::string("zoo set ") + r.dev.name + " " + r.change).substr(0, 2), "ok");
        std::string want = std::string("\"dps\":") + r.report + ",\"cid\":\"" + r.dev.eui + "\"";
        EXPECT_TRUE(wait_for([&] { return find_published(4, want, from) >= 0; }, 10000)) << published_since(from);
        from = (int)cloud.published_count();
        EXPECT_TRUE(command_arrives(r, r.command, r.frame)) << frames_text(r.dev.name);
        if (r.echo) {
            std::string back = std::string("\"dps\":") + r.echo + ",\"cid\":\"" + r.dev.eui + "\"";
            EXPECT_TRUE(wait_for([&] { return find_published(4, back, from) >= 0; }, 10000)) << published_since(from);
        }
    }

    // The NCP resets mid-run. A command sent at once fails or arrives later; the host initialises
    // the NCP again on its kept network (no new network formed, none left), and the next command
    // reaches its device.
    const ZooRow &light = k_rows[0];
    const std::string net = kept_network();
    ASSERT_TRUE(net.find("-1") == std::string::npos && net.find("//") == std::string::npos) << "no kept network";
    size_t forms = count_in_log("Success, joining net work.");
    size_t leaves = count_in_log("Success, leaving net work.");
    size_t reinits = count_in_log("emAfResetAndInitNCP:");
    ASSERT_EQ(ncp("reset").substr(0, 2), "ok");
    size_t before = frames(light.dev.name).size();
    cJSON_Delete(cloud.run(std::string("send 5 '{\"cid\":\"") + light.dev.eui + "\",\"dps\":{\"1\":false}}'"));
    EXPECT_TRUE(wait_for([&] { return count_in_log("emAfResetAndInitNCP:") > reinits; }, 20000));
    EXPECT_TRUE(command_arrives(light, "{\"1\":true}", "0x0104 0x0006 1/1 11xx01")) << frames_text(light.dev.name);
    size_t offs = 0;
    auto fs = frames(light.dev.name);
    for (size_t i = before; i < fs.size(); i++)
        offs += fs[i].size() == 24 && fs[i].compare(0, 20, "0x0104 0x0006 1/1 11") == 0 && fs[i].compare(22, 2, "00") == 0;
    EXPECT_LE(offs, 1u) << "the command sent during the reset arrived twice";
    EXPECT_EQ(kept_network(), net);
    EXPECT_EQ(count_in_log("Success, joining net work."), forms) << "a network was formed again";
    EXPECT_EQ(count_in_log("Success, leaving net work."), leaves) << "the network was left";
    for (const ZooRow &r : {k_rows[2], k_rows[6]}) {
        SCOPED_TRACE(r.dev.name);
        EXPECT_TRUE(command_arrives(r, r.command, r.frame)) << frames_text(r.dev.name);
    }
}

} // namespace

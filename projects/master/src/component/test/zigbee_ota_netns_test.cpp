// The built master with its Zigbee host on the simulated NCP and the local cloud, in the test's own
// network namespace: the OTA of the `ota` plug as the README walks through it, cut by a master
// restart (SIGKILL) while the plug is fetching the image. The cloud keeps the upgrade for the plug
// alone, so no start after the restart takes the plug's image (firmware type 3, as the
// coordinator's own firmware is) for the gateway's own firmware. The transfer is not resumed: the
// gateway's record of it went with the process, and the plug's fetch stays where it stopped. The
// first silent check of the sub-devices after the start asks the cloud for the plug, is offered
// the image again, and the whole upgrade runs again: download, offer, and the plug's fetch from
// offset 0 to its end.
#include "zigbee_e2e_fixture.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string>
#include <vector>

namespace {

using mt::wait_for;
using mt::ZooDevice;

const ZooDevice k_ota = {"ota", "00158d0000000019"};
const int k_image_bytes = 2062; // the simulator's OTA file of 2000 bytes of image
const int k_held_at = 1968;     // 41 blocks of 48 bytes

class ZigbeeOta : public mt::ZigbeeE2eFixture {
protected:
    ZigbeeOta() : ZigbeeE2eFixture("pctest0000000000zo01", "ZoAuthKey0123456789abcdefABCDEF0") {}
    fx::TempDir files;

    std::string fetch() const { return ncp(std::string("zoo version ") + k_ota.name); }
    // The offsets of the Image Block Responses the plug received from frame index from on.
    std::vector<long> block_offsets(size_t from) const
    {
        std::vector<long> v;
        auto fs = frames(k_ota.name);
        for (size_t i = from; i < fs.size(); i++) {
            // "0x0104 0x0019 1/1 zcl": frame control, sequence, command 0x05, status 0, then
            // manufacturer, image type and file version before the 32-bit offset.
            const std::string &f = fs[i];
            size_t z = f.rfind(' ');
            if (f.compare(0, 14, "0x0104 0x0019 ") != 0 || z == std::string::npos || f.size() < z + 1 + 32)
                continue;
            std::string zcl = f.substr(z + 1);
            if (zcl.compare(4, 4, "0500") != 0)
                continue;
            long off = 0;
            for (int b = 3; b >= 0; b--)
                off = off * 256 + strtol(zcl.substr(24 + 2 * b, 2).c_str(), nullptr, 16);
            v.push_back(off);
        }
        return v;
    }
    // Whether the gateway published the plug's upgrade progress at this percentage (protocol 16,
    // plain JSON).
    bool progress_published(const char *percent) const
    {
        bool found = false;
        for (cJSON *r : cloud.published()) {
            std::string t = mt::text_of(r, "text") + mt::text_of(r, "body");
            if (cJSON *j = cJSON_GetObjectItem(r, "json")) {
                char *p = cJSON_PrintUnformatted(j);
                t += p ? p : "";
                cJSON_free(p);
            }
            found = found || (t.find(std::string("\"progress\":\"") + percent + "\"") != std::string::npos &&
                              t.find(k_ota.eui) != std::string::npos);
            cJSON_Delete(r);
        }
        return found;
    }
    size_t reboots() const
    {
        std::string c = read("/pc/commands.log");
        size_t n = 0;
        for (size_t at = c.find("reboot"); at != std::string::npos; at = c.find("reboot", at + 1))
            n++;
        return n;
    }
};

TEST_F(ZigbeeOta, RestartMidTransferInstallsNoGatewayFirmwareAndTheSilentCheckRunsThePlugsUpgradeAgain)
{
    bring_up_zigbee();
    ASSERT_FALSE(HasFatalFailure());
    join_devices(&k_ota, 1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ("ok 0x00000100", fetch().substr(0, 13));

    // The README's steps: the image, the cloud's offer for the plug, the upgrade command.
    const std::string image = files / "ota-plug.ota";
    ASSERT_EQ("ok", ncp(std::string("zoo image ota 0x00000200 ") + image).substr(0, 2));
    cJSON_Delete(cloud.run("state --set '{\"files\":{\"ota-plug.ota\":{\"path\":\"" + image +
                           "\"}},\"upgrades\":{\"" + k_ota.eui +
                           "\":{\"3\":{\"file\":\"ota-plug.ota\",\"version\":\"1.0.2\"}}}}'"));
    // The plug's fetch stops at 1968 bytes, as when the master went away between two blocks.
    ASSERT_EQ("ok", ncp(std::string("zoo hold ota ") + std::to_string(k_held_at)).substr(0, 2));
    const std::string held = "ok 0x00000100, fetching 0x00000200: " + std::to_string(k_held_at) + " of " +
                             std::to_string(k_image_bytes) + " bytes";
    cJSON_Delete(cloud.run(std::string("send --dev ") + dev_id + " 15 '{\"cid\":\"" + k_ota.eui +
                           "\",\"firmwareType\":3}'"));
    ASSERT_TRUE(wait_for([&] { return fetch().compare(0, held.size(), held) == 0; }, 60000)) << fetch();
    EXPECT_EQ(1u, count_in_log("Zigbee dev 00158d0000000019 update Info."));
    EXPECT_FALSE(progress_published("98"));

    // SIGKILL mid-transfer, then a start.
    const size_t ready = count_in_log("__set_zigbee_channel_init succ");
    const size_t gw_checks = count_in_log("next detect timer: 21600s");
    const size_t before_reboots = reboots();
    const size_t frames_before = frames(k_ota.name).size();
    kill(-pid, SIGKILL);
    ASSERT_NE(wait_end(30000), -1);
    start();
    ASSERT_TRUE(wait_for([&] { return zigbee_ready(ready + 1); }, 60000));

    // The gateway's own silent check (15 s after the start) finds nothing for the gateway.
    ASSERT_TRUE(wait_for([&] { return count_in_log("next detect timer: 21600s") > gw_checks; }, 60000))
        << "the gateway's silent check";
    EXPECT_EQ(0u, count_in_log("device upgrade, tp: 3"));
    EXPECT_EQ(0u, count_in_log("gw will upgrade"));
    EXPECT_EQ(0u, count_in_log("Zigbee COO update"));
    // Nothing resumed the transfer: the plug's fetch is still held where it stopped.
    EXPECT_EQ(held, fetch().substr(0, held.size()));
    EXPECT_TRUE(block_offsets(frames_before).empty());

    // The silent check of the sub-devices (300 to 360 s after the start) is offered the plug's
    // image again: the upgrade runs again, the plug fetching from offset 0 to the end.
    ASSERT_TRUE(wait_for([&] { return count_in_log("Zigbee dev 00158d0000000019 update Info.") >= 2; }, 480000))
        << "the sub-devices' silent check";
    EXPECT_GE(count_in_log("subdev detect 00158d0000000019"), 1u);
    ASSERT_TRUE(wait_for([&] {
        std::string f = fetch();
        return f.compare(0, 13, "ok 0x00000200") == 0 && f.find("fetching") == std::string::npos;
    }, 60000)) << fetch();
    std::vector<long> offs = block_offsets(frames_before);
    ASSERT_FALSE(offs.empty());
    EXPECT_EQ(0, offs.front()) << "the fetch starts again from the image's first byte";
    EXPECT_EQ(k_image_bytes - k_image_bytes % 48, offs.back());
    EXPECT_TRUE(wait_for([&] {
        return count_in_log("zigbee 00158d0000000019 upgrade complete, ver:1.0.2") >= 1;
    }, 30000));
    EXPECT_TRUE(wait_for([&] { return progress_published("98"); }, 10000));
    EXPECT_TRUE(bound(k_ota.eui));

    // Through it all the gateway's own firmware was never taken, and the master did not reboot.
    EXPECT_EQ(0u, count_in_log("device upgrade, tp: 3"));
    EXPECT_EQ(0u, count_in_log("Zigbee COO update"));
    EXPECT_EQ(before_reboots, reboots());
    EXPECT_EQ(-1, wait_end(0)) << "the master is still running";
}

} // namespace

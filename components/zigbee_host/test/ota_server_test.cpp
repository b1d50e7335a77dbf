// Device OTA on the simulated NCP: a simulated device queries the image and fetches it block by
// block (its exact bytes), progress reaches the gateway at most once in 10 s, the upgrade end
// gives the result message; another node is offered nothing.
#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/call-command-handler.h"
#include "framework/ota-server.h"
#include "framework/ota-storage.h"
#include "framework/zcl-core.h"
#include "kora_gw_host.h"
#include "framework/device-table.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs_radio.h"

#include "ncp_sim_process.h"
#include "zb_host_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

const uint8_t k_dev[8] = {0x21, 0x43, 0x65, 0x87, 0x09, 0x4B, 0x12, 0x00}; // LSB first

std::string hexs(const std::vector<uint8_t> &v)
{
    std::string s;
    char b[3];
    for (uint8_t x : v) {
        snprintf(b, sizeof(b), "%02x", x);
        s += b;
    }
    return s;
}

// A ZCL frame of the device to the coordinator's OTA server, ep 1 -> 1, HA profile.
std::string from_device(uint16_t sender, const std::vector<uint8_t> &zcl)
{
    std::vector<uint8_t> p = {0x00, 0x04, 0x01, 0x19, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x10, 0xC8, 0xD8,
                              (uint8_t)sender, (uint8_t)(sender >> 8), 0xFF, 0xFF, (uint8_t)zcl.size()};
    p.insert(p.end(), zcl.begin(), zcl.end());
    return "inject 0x45 " + hexs(p);
}

void put16(std::vector<uint8_t> &v, uint16_t x) { v.push_back((uint8_t)x), v.push_back((uint8_t)(x >> 8)); }
void put32(std::vector<uint8_t> &v, uint32_t x) { put16(v, (uint16_t)x), put16(v, (uint16_t)(x >> 16)); }

std::string image_file()
{
    std::vector<uint8_t> body;
    put16(body, 0x0000);
    put32(body, 200);
    for (int i = 0; i < 200; i++)
        body.push_back((uint8_t)(i * 13 + 1));
    std::vector<uint8_t> h;
    put32(h, OTA_FILE_MAGIC);
    put16(h, 0x0100);
    put16(h, OTA_HEADER_MIN);
    put16(h, 0);
    put16(h, 0x1002);
    put16(h, 0x5401);
    put32(h, 0x00000108);
    put16(h, 2);
    h.insert(h.end(), 32, 'd');
    put32(h, (uint32_t)(OTA_HEADER_MIN + body.size()));
    h.insert(h.end(), body.begin(), body.end());
    return std::string(h.begin(), h.end());
}

// The payload bytes of the last simulator line holding "cmd <id> payload".
std::vector<uint8_t> last_payload(const NcpSimProcess &sim, const char *cmd)
{
    std::string key = std::string("cmd ") + cmd + " payload ";
    std::vector<uint8_t> out;
    for (const std::string &l : sim.log()) {
        size_t at = l.find(key);
        if (l.rfind("zcl ", 0) != 0 || at == std::string::npos)
            continue;
        out.clear();
        for (size_t i = at + key.size(); i + 1 < l.size() + 1; i += 3)
            out.push_back((uint8_t)strtoul(l.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

class DeviceOta : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char t[] = "/tmp/zbota.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        base = t;
        std::string tmp = base + "/tmp", bak = base + "/bak";
        mkdir(tmp.c_str(), 0700);
        mkdir(bak.c_str(), 0700);
        mkdir((tmp + "/ota-files").c_str(), 0700);
        ZG_HOST_STORAGE_S st = {base.c_str(),  base.c_str(),     tmp.c_str(),          bak.c_str(),   "ota-files",
                                "NcpUpgrade.ota", "ZigbeeDevUpgrade.ota", "zb_ncp_ota1", "zb_ncp_ota2", "zb_ncp_ota3"};
        ASSERT_EQ(kora_z3_host_storage_set(&st), 0);
        file = image_file();
        ASSERT_TRUE(fx::write_file(tmp + "/ota-files/ZigbeeDevUpgrade.ota", file));
        ota_storage_clear();
        zcl_core_set_ota_server_hook(ota_server_cmd);
        ASSERT_TRUE(sim.start());
        ASSERT_TRUE(sim.command("node_eui 0x1a2b 00124b0987654321"));
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        af_main_host_hooks hooks{};
        hooks.callbacks = af_command_callbacks;
        ASSERT_EQ(af_main_host_init(&io, &hooks), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        for (int i = 0; i < 5 && !af_main_host_state_get()->ncp_ready; i++)
            kora_af_main_loop_pass();
        gw->drain();
    }
    void TearDown() override
    {
        af_main_host_deinit();
        ash_serial_fd_close(&line);
        zcl_core_set_ota_server_hook(nullptr);
        ota_server_set_node(0xFFFF);
        HostTest::TearDown();
        std::string cmd = "rm -rf '" + base + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    // Injects a device frame and runs passes until the simulator logged one more "cmd <id> payload".
    std::vector<uint8_t> ask(uint16_t sender, const std::vector<uint8_t> &zcl, const char *rsp_cmd)
    {
        int before = sim.count(std::string("cmd ") + rsp_cmd + " payload");
        if (!sim.command(from_device(sender, zcl)))
            return {};
        for (int i = 0; i < 300 && sim.count(std::string("cmd ") + rsp_cmd + " payload") == before; i++)
            kora_af_main_loop_pass(), usleep(5000);
        return last_payload(sim, rsp_cmd);
    }
    std::vector<uint8_t> block_req(uint8_t seq, uint32_t offset, uint8_t max)
    {
        std::vector<uint8_t> z = {0x01, seq, 0x03, 0x00};
        put16(z, 0x1002), put16(z, 0x5401), put32(z, 0x108), put32(z, offset);
        z.push_back(max);
        return z;
    }
    int count_msgs(uint32_t id, host_msg *last)
    {
        int n = 0;
        host_msg m;
        while (gw->recv(&m, 50))
            if (m.id == id)
                n++, *last = m;
        return n;
    }
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops io{};
    std::string base, file;
};

TEST_F(DeviceOta, DeviceFetchesTheExactImageAndEndsTheUpgrade)
{
    ota_server_set_node(0x1A2B);
    std::vector<uint8_t> q = {0x01, 0x01, 0x01, 0x00};
    put16(q, 0x1002), put16(q, 0x5401), put32(q, 0x100);
    std::vector<uint8_t> r = ask(0x1A2B, q, "0x02");
    std::vector<uint8_t> want = {0x00};
    put16(want, 0x1002), put16(want, 0x5401), put32(want, 0x108), put32(want, (uint32_t)file.size());
    EXPECT_EQ(r, want) << "the image offered with its total size";

    std::string got;
    uint8_t seq = 2;
    while (got.size() < file.size()) {
        std::vector<uint8_t> b = ask(0x1A2B, block_req(seq++, (uint32_t)got.size(), 48), "0x05");
        ASSERT_GE(b.size(), 14u);
        ASSERT_EQ(b[0], 0);
        uint32_t off = b[9] | (b[10] << 8) | (b[11] << 16) | ((uint32_t)b[12] << 24);
        ASSERT_EQ(off, got.size());
        ASSERT_EQ(b.size(), 14u + b[13]);
        got.append(b.begin() + 14, b.end());
    }
    EXPECT_EQ(got, file) << "block by block, the file's exact bytes";
    host_msg m;
    EXPECT_EQ(count_msgs(0x100A, &m), 1) << "progress at most once in 10 s";
    EXPECT_EQ(memcmp(m.payload, k_dev, 8), 0);
    // The same block again, later: served as before, and the progress is due again.
    advance_s(11);
    std::vector<uint8_t> again = ask(0x1A2B, block_req(seq++, 48, 48), "0x05");
    ASSERT_GE(again.size(), 14u + 48);
    EXPECT_EQ(std::string(again.begin() + 14, again.end()), file.substr(48, 48));
    EXPECT_EQ(count_msgs(0x100A, &m), 1) << "more than 10 s after the last one";

    std::vector<uint8_t> end = {0x01, 0x40, 0x06, 0x00};
    put16(end, 0x1002), put16(end, 0x5401), put32(end, 0x108);
    std::vector<uint8_t> er = ask(0x1A2B, end, "0x07");
    ASSERT_EQ(er.size(), 16u);
    // The result message, sent before the response: EUI-64, status, version.
    host_msg res;
    ASSERT_EQ(count_msgs(0x1009, &res), 1);
    EXPECT_EQ(memcmp(res.payload, k_dev, 8), 0);
    EXPECT_EQ(res.payload[8], 0);
    EXPECT_EQ(res.payload[9], 0x08);
    EXPECT_EQ(res.payload[10], 0x01);
}

TEST_F(DeviceOta, OtherNodesAndUnknownImagesGetNoImage)
{
    ota_server_set_node(0x1A2B);
    std::vector<uint8_t> q = {0x01, 0x01, 0x01, 0x00};
    put16(q, 0x1002), put16(q, 0x5401), put32(q, 0x100);
    EXPECT_EQ(ask(0x3333, q, "0x02"), std::vector<uint8_t>{OTA_STATUS_NO_IMAGE});
    std::vector<uint8_t> other = {0x01, 0x02, 0x01, 0x00};
    put16(other, 0x1002), put16(other, 0x9999), put32(other, 0x100);
    EXPECT_EQ(ask(0x1A2B, other, "0x02"), std::vector<uint8_t>{OTA_STATUS_NO_IMAGE});
    EXPECT_EQ(ask(0x1A2B, block_req(3, (uint32_t)file.size(), 48), "0x05"), std::vector<uint8_t>{OTA_STATUS_NO_IMAGE})
        << "an offset past the end";
}

// The host's offer to one device: its OTA endpoint from the device table, the node served, and an
// Image Notify (query jitter, manufacturer code and image type, jitter 1) by unicast.
TEST_F(DeviceOta, OfferNotifiesTheDevicesOtaEndpointAndServesOnlyIt)
{
    PAL_ZG_DEVICE_TABLE_S t[2];
    memset(t, 0xFF, sizeof(t));
    for (int i = 0; i < 2; i++) {
        t[i].node_id = 0x1A2B;
        t[i].endpoint = (uint8_t)(i + 1);
        memcpy(t[i].eui64, k_dev, 8);
        t[i].state = DT_STATE_JOINED;
        t[i].cluster_ids[0] = 0x0000;
    }
    t[1].cluster_ids[1] = OTA_CLUSTER;
    kora_dt_import(t, 1);
    EXPECT_EQ(z3_slabs_start_ota_device("00124b0987654321"), 2) << "no endpoint with the OTA cluster";
    EXPECT_EQ(log_count("z3_slabs_FindEndpointByInfo error."), 1);
    EXPECT_EQ(ota_server_node(), 0xFFFF);

    kora_dt_import(t, 2);
    EXPECT_EQ(z3_slabs_start_ota_device("00124b0987654321"), 0);
    EXPECT_EQ(ota_server_node(), 0x1A2B);
    const std::string tail = " 00 02 01 02 10 01 54"; // after the frame control and sequence
    int notify = 0;
    for (const std::string &l : sim.log())
        if (l.rfind("sendUnicast type 0 dest 0x1a2b profile 0x0104 cluster 0x0019 ep 1/2", 0) == 0 &&
            l.find("msg 19 ") != std::string::npos && l.size() > tail.size() &&
            l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            notify++;
    EXPECT_EQ(notify, 1) << "one Image Notify, server to client, to endpoint 2";

    std::string cmd = "rm -f '" + base + "/tmp/ota-files/ZigbeeDevUpgrade.ota'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(z3_slabs_start_ota_device("00124b0987654321"), 1) << "no image";
    EXPECT_EQ(log_count("Error: no/invalid image at index 0."), 1);
    kora_dt_import(nullptr, 0);
}

} // namespace

// Attribute reads, identify, status queries and the 0xEE00 control frames as the Python fake host
// receives them: the record's address fields and the frame's data.
#include "z3_core_fixture.h"

#include "kora_z3_com_pro.h"
#include "kora_z3_dev_status.h"
#include "subdev_sdk_api.h"

namespace {

using namespace zcf;

// One ZCL frame as the host got it: "cluster/cmd ep=<dst> mode=<addr> retry=<no_aps_retry> data".
std::string text(const std::vector<uint8_t> &d)
{
    z3_zcl_msg m;
    memcpy(&m, d.data() + 4, Z3_ZCL_MSG_WIRE_LEN);
    char h[96];
    snprintf(h, sizeof h, "0x%04x/%02x ep=%u mode=%u%s%s ", m.cluster_id, m.cmd_id, m.dst_endpoint, m.addr_mode,
             m.no_aps_retry ? " noretry" : "", m.broadcast ? " bcast" : "");
    return h + zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 68 + m.data_len));
}

class DevStatus : public CoreFixture {
protected:
    static void SetUpTestSuite()
    {
        CoreFixture::SetUpTestSuite();
        for (const char *id : {"00124b00f0000001", "00124b00f0000002"})
            ASSERT_TRUE(fx::subdev_add_local(3, id));
        kora_iot_get_dev_if("00124b00f0000002")->uddd = (1u << 24) | 0x0100 | 3; // sleepy sensor, st 3
    }
    std::vector<std::string> frames()
    {
        std::vector<std::vector<uint8_t>> all;
        received(&all, 300);
        std::vector<std::string> out;
        for (auto &d : all)
            if (d[0] == HOST_MSG_ZCL_SEND)
                out.push_back(text(d));
        return out;
    }
};

TEST_F(DevStatus, QueriesByDeviceWord)
{
    const char *id = "00124b00f0000001";
    struct Case {
        const char *name;
        uint32_t uddd;
        int rc;
        std::vector<std::string> frames;
    } cases[] = {
        {"sleepy temperature sensor st 3: no APS retries, 0xFEFE on every list",
         (1u << 24) | 0x0100 | 3,
         0,
         {"0x0405/00 ep=1 mode=0 noretry 0000fefe", "0x042a/00 ep=1 mode=0 noretry 0000fefe",
          "0x042b/00 ep=1 mode=0 noretry 0000fefe", "0xfc81/00 ep=1 mode=0 noretry 00f001f002f00af0fefe",
          "0x0402/00 ep=255 mode=0 noretry 0000fefe"}},
        {"door lock", 0x0900, 0, {"0x0101/00 ep=1 mode=0 00000100fefe"}},
        {"light link, kit type above 5", (1u << 16) | 0x0600, -4, {}},
        {"light link, kit 1 st 4: On/Off on endpoint 255 only", (1u << 16) | 0x0104, 0, {"0x0006/00 ep=255 mode=0 0000fefe"}},
        {"light link, kit 1 st 0: endpoint 11",
         (1u << 16) | 0x0100,
         0,
         {"0x0006/00 ep=11 mode=0 0000fefe", "0x0008/00 ep=11 mode=0 0000fefe", "0x0300/00 ep=11 mode=0 00000100fefe",
          "0x0300/00 ep=11 mode=0 0700fefe"}},
        {"private DPs: the query-all command", (1u << 20) | 0x0300, 0, {"0xef00/03 ep=1 mode=0 noretry "}},
        {"private DPs with own encryption: nothing", (1u << 20) | (1u << 26), 0, {}},
        {"Green Power: nothing", (3u << 16) | 0x0200, 0, {}},
        {"child of another maker: nothing", (2u << 16) | 0x80, 0, {}},
        {"profile kind 4", 4u << 16, -4, {}},
        {"unknown kit type", 0x1E00, -4, {}},
        {"QV thermostat st 0x23: Write Attributes 0x800D", 0x0623, 0, {"0x0000/02 ep=1 mode=0 0d801001"}},
    };
    for (const Case &c : cases) {
        host->drain();
        EXPECT_EQ(c.rc, kora_Z3_GetDevStatusPro_process(id, c.uddd)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
}

TEST_F(DevStatus, IdentifyControlFramesAndReads)
{
    const char *id = "00124b00f0000001";
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(id, m.eui64);
    struct Case {
        const char *name;
        int type;
        uint16_t seconds;
        int rc;
        const char *frame;
    } ids[] = {
        {"type 1, 0 s: 3 s", 1, 0, 0, "0x0003/00 ep=1 mode=0 0300"},
        {"type 1, 7 s", 1, 7, 0, "0x0003/00 ep=1 mode=0 0700"},
        {"type 0, 0 s: stop", 0, 0, 0, "0x0003/00 ep=1 mode=0 0000"},
        {"type 0, 5 s: on", 0, 5, 0, "0x0003/00 ep=1 mode=0 ffff"},
        {"type 2", 2, 5, -4, nullptr},
    };
    for (const Case &c : ids) {
        host->drain();
        EXPECT_EQ(c.rc, kora_z3_identify_send(1, c.type, c.seconds, &m)) << c.name;
        std::vector<std::string> want;
        if (c.frame)
            want.push_back(c.frame);
        EXPECT_EQ(want, frames()) << c.name;
    }
    EXPECT_EQ(-2, kora_z3_identify_send(1, 1, 1, nullptr));
    host->drain();
    EXPECT_EQ(0, kora_z3_dev_identify(id, 9)); // at most 5 s
    EXPECT_EQ(std::vector<std::string>{"0x0003/00 ep=1 mode=0 noretry 0500"}, frames());
    EXPECT_EQ(-1, kora_z3_dev_identify("00124b00f00000ff", 9));

    // The sub-report switch: broadcast without an id, unicast with one, -2 for a bad id; its own
    // sequence, and the wake-up's.
    EXPECT_EQ(0, kora_z3_sub_report_ctr(nullptr, 0));
    EXPECT_EQ(0, kora_z3_sub_report_ctr(id, 1));
    EXPECT_EQ(-2, kora_z3_sub_report_ctr("00124b", 1));
    EXPECT_EQ(0, kora_z3_dev_wakeup(id));
    EXPECT_EQ(-2, kora_z3_dev_wakeup(nullptr));
    EXPECT_EQ((std::vector<std::string>{"0xee00/01 ep=1 mode=2 bcast 0200010100", "0xee00/01 ep=1 mode=0 0200020101",
                                        "0xee00/01 ep=1 mode=0 01010104" "01f4000a"}),
              frames());

    // Reads: the 0xFEFD mark, the broadcast re-read, power of a home-automation device.
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(id, m.eui64);
    m.read_mode = Z3_READ_MODE_FEFD;
    const uint16_t a[] = {0x0001};
    EXPECT_EQ(0, kora_z3_zcl_read_attr(0x0000, 2, a, 1, &m));
    EXPECT_EQ(0, kora_z3_all_dev_reread());
    EXPECT_EQ(0, kora_z3_dev_power_read(id, 0x0300));
    EXPECT_EQ(0, kora_z3_dev_power_read(id, (1u << 20) | 0x0300)); // private DPs: nothing read
    EXPECT_EQ((std::vector<std::string>{"0x0000/00 ep=2 mode=0 0100fdfe", "0x0000/00 ep=1 mode=0 noretry bcast 0100e6ff",
                                        "0x0001/00 ep=1 mode=0 20002100"}),
              frames());

    // The heartbeat query: Basic 0x0001 on endpoint 1; nothing while joining is open.
    EXPECT_EQ(0, kora_z3_dev_heart_query(id));
    kora_z3_set_permit(1);
    EXPECT_EQ(0, kora_z3_dev_heart_query(id));
    kora_z3_set_permit(0);
    EXPECT_EQ(std::vector<std::string>{"0x0000/00 ep=1 mode=0 0100"}, frames());
}

std::vector<std::string> g_handed;

TEST_F(DevStatus, ThermostatPollAndHeartbeatHandOvers)
{
    const char *id = "00124b00f0000001";
    subdev_dev_if *d = kora_iot_get_dev_if(id);
    ASSERT_NE(nullptr, d);
    const uint32_t keep = d->uddd;
    // A thermostat of sub-type 0 and a reliable-transport child: -4 until their modules are there.
    kora_z3_dev_status_set_ops(nullptr);
    host->drain();
    EXPECT_EQ(-4, kora_Z3_GetDevStatusPro_process(id, 0x0600));
    d->uddd = (2u << 16) | 0x80;
    EXPECT_EQ(-4, kora_z3_dev_heart_query(id));
    EXPECT_TRUE(frames().empty());
    g_handed.clear();
    z3_dev_status_ops o = {};
    o.lc_thermostat_poll = [](z3_zcl_msg *m) {
        char t[48];
        snprintf(t, sizeof t, "poll %04x mode=%u", m->profile_id, (unsigned)m->read_mode);
        g_handed.push_back(t);
        return 7;
    };
    o.reliable_trd_heart = [](const char *dev) {
        g_handed.push_back(std::string("heart ") + dev);
        return 0;
    };
    kora_z3_dev_status_set_ops(&o);
    EXPECT_EQ(7, kora_Z3_GetDevStatusPro_process(id, 0x0600)) << "the poll's result";
    EXPECT_EQ(0, kora_z3_dev_heart_query(id));
    EXPECT_EQ((std::vector<std::string>{"poll 0104 mode=1", "heart 00124b00f0000001"}), g_handed);
    EXPECT_TRUE(frames().empty());
    kora_z3_dev_status_set_ops(nullptr);
    // A light-link light of kit type 1, sub-type 0: its light status reads in place of Basic.
    d->uddd = (1u << 16) | 0x0100;
    EXPECT_EQ(0, kora_z3_dev_heart_query(id));
    EXPECT_EQ((std::vector<std::string>{"0x0006/00 ep=255 mode=0 0000", "0x0008/00 ep=255 mode=0 0000",
                                        "0x0300/00 ep=255 mode=0 00000100", "0x0300/00 ep=255 mode=0 0700"}),
              frames());
    d->uddd = keep;
    // While joining is open a device without a DP list is only logged.
    sdt::LogCapture log;
    kora_z3_set_permit(1);
    EXPECT_EQ(0, kora_z3_dev_heart_query(id));
    kora_z3_set_permit(0);
    EXPECT_TRUE(log.has("OPRT_NOT_FOUND"));
    EXPECT_TRUE(frames().empty());
}

TEST_F(DevStatus, HostReReadRequestOnceRegistered)
{
    host->drain();
    ASSERT_TRUE(host->send(HOST_MSG_ALL_DEV_REREAD, {0x90}));
    EXPECT_TRUE(frames().empty()) << "no handler yet";
    ASSERT_EQ(0, kora_z3_dev_status_init());
    ASSERT_TRUE(host->send(HOST_MSG_ALL_DEV_REREAD, {0x90}));
    EXPECT_EQ(std::vector<std::string>{"0x0000/00 ep=1 mode=0 noretry bcast 0100e6ff"}, frames());
}

} // namespace

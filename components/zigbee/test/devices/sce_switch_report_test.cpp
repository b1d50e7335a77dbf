// Scene switches' reports: attribute reports and key, alarm and level commands to exact DPs, and the
// key-binding results of Add Scene Responses (raw DP by device kind; in engineering mode only the
// pending binding ends).
#include "codec_link.h"

#include "dev_cntl.h"
#include "gw_cntl.h"
#include "kora_engr_api.h"
#include "kora_z3_grp_sce_wait.h"

#include <random>

using namespace cdc;

namespace {

const char *kPlain = "00124b0000080001";  // type 8, sub-type 1
const char *kStd = "00124b0000080002";    // standard mapping, sub-type 1
const char *kXm = "00124b0000080003";     // XM model
const char *k61 = "00124b0000080061";
const char *kMulti = "00124b0000080081";  // bit 7: relays as endpoint + 18
const char *kA3 = "00124b00000800a3";
const char *k86 = "00124b0000080086";
const char *k95 = "00124b0000080095";
const char *k98 = "00124b0000080098";
const char *k99 = "00124b0000080099";
const char *k100 = "00124b0000080100"; // standard, sub-type 100
const char *k102 = "00124b0000080102";
const char *kAlarm = "00124b0000100080"; // type 10, sub-type 0x80
const char *kT10 = "00124b0000100001";   // type 10, sub-type 1

constexpr uint32_t kXmUddd = uddd_of(8, 0x02); // XM models are told by their low 20 bits

struct Outcome {
    int result = -1;
};

void on_done(int result, void *user)
{
    ((Outcome *)user)->result = result;
    kora_z3_grp_sce_wait_set(nullptr);
}

struct UpCase {
    const char *name;
    const char *dev;
    uint16_t cluster;
    uint8_t cmd_type, cmd;
    uint8_t ep;
    const char *payload;
    std::vector<std::string> reports;
};

class SceSwitch : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kPlain, uddd_of(8, 0x01));
        add_dev(kStd, uddd_of(8, 0x01, STD));
        add_dev(kXm, kXmUddd);
        add_dev(k61, uddd_of(8, 0x61));
        add_dev(kMulti, uddd_of(8, 0x81));
        add_dev(kA3, uddd_of(8, 0xA3));
        add_dev(k86, uddd_of(8, 0x86));
        add_dev(k95, uddd_of(8, 0x95));
        add_dev(k98, uddd_of(8, 98));
        add_dev(k99, uddd_of(8, 99));
        add_dev(k100, uddd_of(8, 100, STD));
        add_dev(k102, uddd_of(8, 102));
        add_dev(kAlarm, uddd_of(10, 0x80));
        add_dev(kT10, uddd_of(10, 0x01));
        kora_z3_xm_model_set_for_test(kXmUddd);
    }
    static void TearDownTestSuite()
    {
        kora_z3_xm_model_set_for_test(0);
        CodecLink::TearDownTestSuite();
    }
    static void run(const UpCase *cases, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            const UpCase &c = cases[i];
            take_reports();
            up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload);
            EXPECT_EQ(c.reports, take_reports()) << c.name;
        }
    }
};

} // namespace

// Attribute reports (command 0x0A): attribute id little-endian, data type, value.
TEST_F(SceSwitch, AttributeReportsToDps)
{
    const UpCase cases[] = {
        {"relay as the endpoint's enum", kPlain, 0x0006, 1, 0x0A, 2, "00 00 10 01", {"2 e1"}},
        {"bit 7: relay as endpoint + 18", kMulti, 0x0006, 1, 0x0A, 2, "00 00 10 01", {"20 b1"}},
        {"0xA3 endpoint 3 stays an enum", kA3, 0x0006, 1, 0x0A, 3, "00 00 10 01", {"3 e1"}},
        {"0xA3 endpoint 2 is a relay", kA3, 0x0006, 1, 0x0A, 2, "00 00 10 00", {"20 b0"}},
        {"0x86 endpoints lowered by 6", k86, 0x0006, 1, 0x0A, 8, "00 00 10 01", {"20 b1"}},
        {"timer: 0x4002 when 0x4001 is 0", kPlain, 0x0006, 1, 0x0A, 1, "01 40 21 00 00 02 40 21 1E 00",
         {"25 v30"}},
        {"timer: 0x4001 first", kPlain, 0x0006, 1, 0x0A, 1, "01 40 21 14 00 02 40 21 1E 00", {"25 v20"}},
        {"timer: 0x4002 alone", kPlain, 0x0006, 1, 0x0A, 2, "02 40 21 1E 00", {"26 v30"}},
        {"0x8001 of sub-type 0x61", k61, 0x0006, 1, 0x0A, 1, "01 80 30 01", {"37 e1"}},
        {"0x8001, 0x8005, 0x5000 together", kPlain, 0x0006, 1, 0x0A, 1, "01 80 30 01 05 80 30 02 00 50 10 01",
         {"18 e1, 37 e2, 31 b1"}},
        {"0xE001 0xD010", kPlain, 0xE001, 1, 0x0A, 2, "10 D0 30 03", {"40 e3"}},
        {"binding confirmed", kPlain, 0xE000, 1, 0x0A, 1, "00 00 20 01", {"raw 17 : 00"}},
        {"binding failed", kPlain, 0xE000, 1, 0x0A, 1, "00 00 20 00", {"raw 17 : 01"}},
        {"binding of 0x0001", kPlain, 0xE000, 1, 0x0A, 1, "01 00 20 01", {"raw 15 : 00"}},
        {"0xE000 without either", kPlain, 0xE000, 1, 0x0A, 1, "02 00 20 01", {}},
        {"other cluster", kPlain, 0x0300, 1, 0x0A, 1, "00 00 20 01", {}},
        {"98: endpoint 5 relay enum", k98, 0x0006, 1, 0x0A, 5, "00 00 10 01", {"2 e1"}},
        {"98: endpoint 2 bool", k98, 0x0006, 1, 0x0A, 2, "00 00 10 01", {"28 b1"}},
        {"99: endpoints 5, 6 and others", k99, 0x0006, 1, 0x0A, 6, "00 00 10 01", {"1 e1"}},
        {"99: endpoint 2", k99, 0x0006, 1, 0x0A, 2, "00 00 10 01", {"25 b1"}},
        {"100: endpoint + 98, 0x8001 is DP 14", k100, 0x0006, 1, 0x0A, 2, "00 00 10 01 01 80 30 01",
         {"100 e1, 14 e1"}},
        {"98: timer endpoint + 29, 0x8001 DP 37", k98, 0x0006, 1, 0x0A, 1, "01 40 21 14 00 01 80 30 02",
         {"30 v20, 37 e2"}},
        {"100: level 254 from endpoint 2", k100, 0x0008, 1, 0x0A, 2, "00 00 20 FE", {"4 e1, 5 v100"}},
        {"100: level 1", k100, 0x0008, 1, 0x0A, 2, "00 00 20 01", {"4 e1, 5 v0"}},
        {"100: level 0 truncates toward zero", k100, 0x0008, 1, 0x0A, 2, "00 00 20 00", {"4 e1, 5 v0"}},
        {"shade configuration on endpoint 1", k99, 0x0100, 1, 0x0A, 1, "11 00 30 02", {"3 e2"}},
        {"shade configuration endpoint 2", k99, 0x0100, 1, 0x0A, 2, "11 00 30 02", {"6 e2"}},
        {"0xFC56 0x0005 doubled", k98, 0xFC56, 1, 0x0A, 2, "05 00 20 03", {"4 e6"}},
        {"0x95 on/off attributes", k95, 0x0006, 1, 0x0A, 1, "00 00 10 01 00 50 10 01 01 80 30 02 02 80 30 01",
         {"24 b1, 36 b1, 37 e2, 38 e1"}},
        {"0x95 timer", k95, 0x0006, 1, 0x0A, 2, "02 40 21 05 00", {"31 v5"}},
        {"0x95 0xE001", k95, 0xE001, 1, 0x0A, 1, "10 D0 30 01 20 D0 30 02", {"39 e1, 18 e2"}},
        {"0x95 binding confirmed", k95, 0xE000, 1, 0x0A, 1, "04 D0 20 00", {"raw 17 : 00"}},
        {"short record", kPlain, 0x0006, 1, 0x0A, 1, "00 00 10", {}},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(SceSwitch, CommandsToDps)
{
    const UpCase cases[] = {
        {"key 0xFE from endpoint 3", kStd, 0x0006, 2, 0xFE, 3, "", {"101 e2"}},
        {"key 0xFE of 100", k100, 0x0006, 2, 0xFE, 4, "", {"104 e1"}},
        {"key 0xFE of 98", k98, 0x0006, 2, 0xFE, 5, "", {"101 e1"}},
        {"key 0xFE of 99, endpoint 4", k99, 0x0006, 2, 0xFE, 4, "", {"101 e0"}},
        {"key 0xFB of 100", k100, 0x0006, 2, 0xFB, 4, "", {"105 e1"}},
        {"key 0xFB", kPlain, 0x0006, 2, 0xFB, 2, "", {"102 e1"}},
        {"key 0xFC", kPlain, 0x0006, 2, 0xFC, 2, "", {"101 e1"}},
        {"0xFD of 102", k102, 0x0006, 2, 0xFD, 1, "02", {"10 e2"}},
        {"0xFD of 99, endpoint 5", k99, 0x0006, 2, 0xFD, 5, "02", {"2 e2"}},
        {"0xFD of 99, endpoint 4", k99, 0x0006, 2, 0xFD, 4, "02", {"1 e2"}},
        {"0xFD of 98", k98, 0x0006, 2, 0xFD, 4, "02", {"1 e2"}},
        {"0xFD of 100", k100, 0x0006, 2, 0xFD, 1, "02", {"99 e2"}},
        {"0xFD", kPlain, 0x0006, 2, 0xFD, 3, "01", {"3 e1"}},
        {"0xFD without its byte", kPlain, 0x0006, 2, 0xFD, 3, "", {}},
        {"another On/Off command", kPlain, 0x0006, 2, 0x01, 1, "", {}},
        {"emergency", kPlain, 0x0501, 2, 0x02, 1, "", {"23 b1"}},
        {"emergency of 102", k102, 0x0501, 2, 0x02, 1, "", {"21 e0"}},
        {"emergency of the alarm variant", kAlarm, 0x0501, 2, 0x02, 1, "", {"29 e0"}},
        // The DP service refuses the test devices' reports (no schema): a disarm it did not take
        // leaves the emergency as it was.
        {"disarm not taken keeps the emergency", kPlain, 0x0501, 2, 0x00, 1, "00", {"40 e1"}},
        {"arm away", kPlain, 0x0501, 2, 0x00, 1, "01", {"40 e0"}},
        {"arm night", kPlain, 0x0501, 2, 0x00, 1, "03", {"40 e2"}},
        {"arm mode 2", kPlain, 0x0501, 2, 0x00, 1, "02", {}},
        {"arm without its mode", kPlain, 0x0501, 2, 0x00, 1, "", {}},
        {"arm of 102, mode 3", k102, 0x0501, 2, 0x00, 1, "03", {"19 e0"}},
        {"arm of the alarm variant, mode 1", kAlarm, 0x0501, 2, 0x00, 1, "01", {"28 e0"}},
        {"another IAS ACE command", kPlain, 0x0501, 2, 0x04, 1, "00", {}},
        {"level command from endpoint 1", kPlain, 0x0008, 2, 0x05, 1, "00 00", {"1 e5"}},
        {"level command from endpoint 2", kPlain, 0x0008, 2, 0x01, 2, "", {"4 e1"}},
        {"other cluster", kPlain, 0x0300, 2, 0x01, 1, "", {}},
        {"type 10 commands take the same road", kT10, 0x0006, 2, 0xFE, 3, "", {"101 e2"}},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(SceSwitch, BindingResultsByDeviceKind)
{
    const UpCase cases[] = {
        {"standard 100", k100, 0x0005, 2, 0x00, 1, "00 01 40 05", {"raw 103 : 00"}},
        {"standard", kStd, 0x0005, 2, 0x00, 1, "00 01 40 05", {"raw 17 : 00"}},
        {"XM model", kXm, 0x0005, 2, 0x00, 1, "00 01 40 05", {"raw 105 : 00"}},
        {"other, failed", kPlain, 0x0005, 2, 0x00, 1, "85 01 40 05", {"raw 102 : 01"}},
        {"short answer", kPlain, 0x0005, 2, 0x00, 1, "00 01 40", {}},
        {"remove scene answer with nothing pending", kPlain, 0x0005, 2, 0x02, 1, "00 01 40 05", {}},
        {"type 10 device", kT10, 0x0005, 2, 0x00, 1, "00 01 40 05", {"raw 102 : 00"}},
    };
    run(cases, sizeof cases / sizeof cases[0]);
}

// In engineering mode a binding result only ends the pending binding.
TEST_F(SceSwitch, EngineeringModeEndsThePendingBinding)
{
    ASSERT_EQ(0, gw_mgr_set_engr_mode());
    NOTIFY_HANDLE hdl = nullptr;
    ASSERT_EQ(0, create_notify_handle(&hdl));
    for (uint8_t status : {0x00, 0x85}) {
        Outcome out;
        ASSERT_EQ(0, register_notify_handle(hdl, on_done, &out, 600000));
        z3_grp_sce_wait w;
        memset(&w, 0, sizeof w);
        w.bind_flag = 1;
        snprintf(w.dev_id, sizeof w.dev_id, "%s", kPlain);
        w.hdl = hdl;
        kora_z3_grp_sce_wait_set(&w);
        char p[16];
        snprintf(p, sizeof p, "%02X 01 40 05", status);
        up(kPlain, 0x0005, 2, 0x00, 1, p);
        EXPECT_TRUE(take_reports().empty());
        EXPECT_EQ(status ? NOTIFY_ERROR : NOTIFY_FINISH, out.result);
        kora_z3_grp_sce_wait_set(nullptr);
        release_notify_handle(&hdl);
        ASSERT_EQ(0, create_notify_handle(&hdl));
    }
    up(kPlain, 0x0005, 2, 0x00, 1, "00 01 40 05"); // nothing pending: nothing happens
    EXPECT_TRUE(take_reports().empty());
    release_notify_handle(&hdl);
    kora_engr_mode_clear();
}

TEST_F(SceSwitch, MultiEndpointSwitches)
{
    EXPECT_EQ(1, kora_z3_dev_is_multi_ep_switch(kMulti));
    EXPECT_EQ(0, kora_z3_dev_is_multi_ep_switch(kPlain));
    EXPECT_EQ(0, kora_z3_dev_is_multi_ep_switch("00124b00000800ff"));
    EXPECT_EQ(0, kora_z3_dev_is_multi_ep_switch(nullptr));
}

// Random frames, some claiming more bytes than were received, through the scene-switch reports of
// every sub-type family: no read outside the frame (run under the sanitizers).
TEST_F(SceSwitch, RandomFramesStayInsideTheirBytes)
{
    const char *devs[] = {kPlain, kStd, kMulti, kA3, k86, k95, k98, k99, k100, k102, kAlarm, kT10};
    const uint16_t clusters[] = {0x0004, 0x0005, 0x0006, 0x0008, 0x0100, 0x0501, 0xE000, 0xE001, 0xFC56};
    const uint8_t cmds[] = {0x00, 0x01, 0x02, 0x04, 0x0A, 0xFB, 0xFC, 0xFD, 0xFE};
    std::mt19937 gen(8106);
    for (int it = 0; it < 6000; it++) {
        size_t n = gen() % 24;
        std::vector<uint8_t> buf(n ? n : 1);
        for (size_t i = 0; i < n; i++)
            buf[i] = (uint8_t)gen();
        if (n > 3 && gen() % 2) { // a plausible record head
            const uint8_t tps[] = {0x10, 0x20, 0x21, 0x30, 0x41};
            buf[1] = (uint8_t)(gen() % 3 == 0 ? 0x40 : gen() % 2 ? 0xD0 : 0x00);
            buf[2] = tps[gen() % 5];
        }
        z3_zcl_msg m;
        memset(&m, 0, sizeof m);
        m.profile_id = 0x0104;
        m.cluster_id = clusters[gen() % 9];
        m.cmd_type = (uint8_t)(1 + gen() % 2);
        m.cmd_id = cmds[gen() % 9];
        m.src_endpoint = (uint8_t)(gen() % 12);
        m.data_len = (uint16_t)(gen() % 3 == 0 ? n + 20 : n);
        m.data = buf.data();
        const char *id = devs[gen() % 12];
        kora_z3_data_report_by_profile(&m, id, kora_iot_get_dev_if(id)->uddd, buf.data(), (uint16_t)n);
    }
    take_reports();
}

// A relay report of a DP whose enum holds only "scene" says nothing; other DPs report.
TEST_F(SceSwitch, SceneOnlyEnumIsFiltered)
{
    static DEV_CNTL_N_S *cntl = nullptr;
    ASSERT_EQ(0, gw_create_dev_cntl(kPlain,
                                    R"([{"id":2,"mode":"rw","property":{"type":"enum","range":["scene"]}},)"
                                    R"({"id":3,"mode":"rw","property":{"type":"enum","range":["scene","off"]}}])",
                                    &cntl));
    GW_CNTL_S *c = get_gw_cntl();
    const GET_SUBDEV_CNTL_CB saved = c->get_subdev_cntl;
    const int32_t inited = get_gw_inited();
    c->get_subdev_cntl = [](const char *id) { return strcmp(id, kPlain) ? (DEV_CNTL_N_S *)nullptr : cntl; };
    set_gw_inited(1);
    up(kPlain, 0x0006, 1, 0x0A, 2, "00 00 10 01");
    EXPECT_TRUE(take_reports().empty());
    up(kPlain, 0x0006, 1, 0x0A, 3, "00 00 10 01");
    EXPECT_EQ((std::vector<std::string>{"3 e1"}), take_reports());
    up(kPlain, 0x0006, 1, 0x0A, 2, "00 00 10 01 01 80 30 01"); // the other records of the frame still go
    EXPECT_EQ((std::vector<std::string>{"18 e1"}), take_reports());
    set_gw_inited(inited);
    c->get_subdev_cntl = saved;
    gw_free_dev_cntl(cntl);
}

// IR remotes, sensor lights and identify devices: the IR blasters' frames to the IR service (the
// learnt code's raw DP, the work items its worker hands to the IR control), the setting and
// identify DPs to the exact frames the host receives.
#include "codec_link.h"

#include "kora_z3_ir_svc.h"

#include <chrono>
#include <condition_variable>

using namespace cdc;

namespace {

const char *kIr = "00124b0000140001", *kIrPlain = "00124b0000140002";
const char *kIdent = "00124b0000110001", *kLight = "00124b0000130001";

// The work items the IR control received, and a gate that holds the worker in its first item.
struct IrControl {
    // Guards items, exits and hold when they are touched from the worker; cv signals both a new
    // item and the release of the gate.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> items, exits;
    bool hold = false;
    // The operations are plain function pointers without a context argument, so the callbacks
    // reach their state through this single instance.
    static IrControl &get()
    {
        static IrControl c;
        return c;
    }
    // The item is stored and announced before the wait, so a test can see it while the worker is
    // still held. The wait releases the mutex and ends after 10 seconds at the latest, so a failed
    // test cannot block the worker for good.
    static void handle(const char *dev_id, uint8_t cmd, uint8_t sub)
    {
        IrControl &c = get();
        std::unique_lock<std::mutex> g(c.mu);
        c.items.push_back(std::string(dev_id) + " " + std::to_string(cmd) + "/" + std::to_string(sub));
        c.cv.notify_all();
        c.cv.wait_for(g, std::chrono::seconds(10), [&] { return !c.hold; });
    }
    static void study_exit(const char *dev_id)
    {
        std::lock_guard<std::mutex> g(get().mu);
        get().exits.push_back(dev_id);
    }
    // Waits until n items arrived (at most 10 s).
    std::vector<std::string> wait(size_t n)
    {
        // On a time-out it returns what has arrived so far, so the caller's comparison fails with
        // the actual list in the message. The list is a copy and can be compared without the lock.
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::seconds(10), [&] { return items.size() >= n; });
        return items;
    }
};

class IrRemote : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kIr, uddd_of(20, 0x01));
        add_dev(kIrPlain, uddd_of(20, 0x02));
        add_dev(kIdent, uddd_of(17, 0x01));
        add_dev(kLight, uddd_of(19, 0x01));
        // Static, because the service calls through this table long after the set-up has returned;
        // the tear-down unregisters it before the base class shuts down.
        static const gw_svc_ir_ops ops = {IrControl::handle, IrControl::study_exit};
        gw_svc_ir_set_ops(&ops);
    }
    static void TearDownTestSuite()
    {
        gw_svc_ir_set_ops(nullptr);
        CodecLink::TearDownTestSuite();
    }
};

TEST_F(IrRemote, LearntCodeReachesTheServiceWhole)
{
    std::string code;
    for (int i = 0; i < 120; i++) {
        // Room for two hex digits, a space and the terminator; the largest value, 119, is 77 in
        // hex.
        char b[4];
        snprintf(b, sizeof b, "%02x ", i);
        code += b;
    }
    const std::string js = "{\"ver\":\"3\",\"ir_feq\":38000,\"data\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIS"
                           "IjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFi"
                           "Y2RlZmdoaWprbG1ub3BxcnN0dXZ3\"}";
    up(kIr, 0xE004, 2, 0x04, 1, code);
    EXPECT_EQ(std::vector<std::string>{"raw 202 : " + tohex((const uint8_t *)js.data(), js.size())}, take_reports());
    // Same frame, same type 20, other sub-type: nothing may come out, so the blaster check cannot
    // rest on the device type alone.
    up(kIrPlain, 0xE004, 2, 0x04, 1, code);
    EXPECT_TRUE(take_reports().empty()) << "a type-20 device that is no IR blaster";
    up(kIr, 0xE004, 2, 0x05, 1, "01");
    up(kIr, 0xE004, 2, 0x06, 1, "01");
    up(kIr, 0x0006, 2, 0x04, 1, code);
    EXPECT_TRUE(take_reports().empty()) << "other commands and clusters";
    EXPECT_TRUE(frames().empty());
}

TEST_F(IrRemote, CodeLengthsAndArguments)
{
    std::vector<uint8_t> max(2047, 0x11), over(2048, 0x11);
    // The last two columns tell the kinds of refusal apart: a code of unusable length gives -1 and
    // ends the learning through study_exit, while a missing device or code gives -2 and triggers
    // neither report nor exit.
    struct Case {
        const char *name;
        const char *dev;
        const std::vector<uint8_t> *code;
        uint32_t len;
        int result;
        size_t reports, exits;
    } cases[] = {
        {"2047 bytes are reported", kIr, &max, 2047, 0, 1, 0},
        {"2048 bytes end the learning", kIr, &over, 2048, -1, 0, 1},
        {"an empty code ends the learning", kIr, &max, 0, -1, 0, 1},
        {"no device", nullptr, &max, 10, -2, 0, 0},
        {"an empty device id", "", &max, 10, -2, 0, 0},
        {"no code", kIr, nullptr, 10, -2, 0, 0},
    };
    for (const auto &c : cases) {
        // exits grows across calls, so it is emptied for each row to make the count belong to that
        // row.
        IrControl::get().exits.clear();
        int r = gw_svc_ir_code_report(c.dev, c.code ? c.code->data() : nullptr, c.len);
        // The report's own result is the DP service's (no cloud here); only the refusals are fixed.
        if (c.result != 0) {
            EXPECT_EQ(c.result, r) << c.name;
        }
        EXPECT_EQ(c.reports, take_reports().size()) << c.name;
        EXPECT_EQ(c.exits, IrControl::get().exits.size()) << c.name;
    }
}

TEST_F(IrRemote, StatusAttributeBecomesOneWorkItem)
{
    IrControl &ctl = IrControl::get();
    {
        // The gate is closed before the first frame is sent. Otherwise the worker could finish the
        // first item and empty the queue before the duplicates below arrive.
        std::lock_guard<std::mutex> g(ctl.mu);
        ctl.items.clear();
        ctl.hold = true;
    }
    // The payload is attribute 0x0000, type 0x20 and value 3, and the value becomes the second
    // number of the work item 2/3.
    up(kIr, 0xE004, 1, 0x0A, 1, "0000 20 03");
    ASSERT_EQ(1u, ctl.wait(1).size()) << "the worker holds the first item";
    // While the worker is held: an identical item is queued once, another separately.
    up(kIr, 0xE004, 1, 0x0A, 1, "0000 20 07");
    // A read response carries a status byte between attribute and type, a report does not. Both
    // frames hold the value 7 and so produce the same item, 2/7, which must be queued only once.
    up(kIr, 0xE004, 1, 0x01, 1, "0000 00 20 07");
    up(kIr, 0xE004, 1, 0x0A, 1, "0000 20 08");
    // The next three frames must not add an item: a device that is no blaster, another cluster,
    // and attribute 0x0001 (sent low byte first as 01 00) instead of 0x0000.
    up(kIrPlain, 0xE004, 1, 0x0A, 1, "0000 20 09");
    up(kIr, 0x0006, 1, 0x0A, 1, "0000 20 09");
    up(kIr, 0xE004, 1, 0x0A, 1, "0100 20 09");
    EXPECT_EQ(-2, gw_svc_ir_handle_msg_post(2, 1, nullptr));
    {
        // hold changes under the mutex and is followed by a notify; without the notify the worker
        // would sleep on until its 10 second limit.
        std::lock_guard<std::mutex> g(ctl.mu);
        ctl.hold = false;
        ctl.cv.notify_all();
    }
    std::vector<std::string> want = {std::string(kIr) + " 2/3", std::string(kIr) + " 2/7", std::string(kIr) + " 2/8"};
    EXPECT_EQ(want, ctl.wait(3));
    // The worker ended with the queue; the next item starts it again.
    EXPECT_EQ(0, gw_svc_ir_handle_msg_post(2, 3, kIr));
    want.push_back(std::string(kIr) + " 2/3");
    EXPECT_EQ(want, ctl.wait(4));
    EXPECT_TRUE(take_reports().empty());
}

TEST_F(IrRemote, IdentifyAndSensorLightCommands)
{
    // A row gives the result code and the frames separately since they are independent: a bool on
    // DP 9 returns 0 without a frame, and an unknown DP after a valid one returns -4 although the
    // first frame is out.
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"identify on", kIdent, {dp(101, 0, 1)}, 0, {"0003/2/00 ep 1>1 : FF FF"}},
        {"identify off", kIdent, {dp(101, 0, 0)}, 0, {"0003/2/00 ep 1>1 : 00 00"}},
        {"identify: another DP", kIdent, {dp(101, 0, 1), dp(102, 0, 1)}, -4, {"0003/2/00 ep 1>1 : FF FF"}},
        {"sensor light: DP 9 = 300", kLight, {dp(9, 1, 300)}, 0, {"0400/1/02 ep 1>1 : 01 F0 21 2C 01"}},
        {"sensor light: DP 9 as a bool sends nothing", kLight, {dp(9, 0, 1)}, 0, {}},
        {"sensor light: another DP", kLight, {dp(10, 1, 1)}, -1, {}},
        {"IR remote: no downlink", kIr, {dp(1, 0, 1)}, -4, {}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        // A fresh Cmd is built for each row, so no DP of an earlier row can be left in the
        // command.
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    kora_z3_sce_list_clear();
    Cmd cmd;
    // The same DP sent as a scene command must also enter the device's endpoint into the scene
    // list, which was emptied just before.
    EXPECT_EQ(0, down(kIdent, cmd.obj(kIdent, {dp(101, 0, 1)}, DTT_SCT_SCENE), 1));
    uint8_t eps[8];
    ASSERT_EQ(1u, kora_z3_sce_list_get(kIdent, eps)) << "a scene command records endpoint 1";
    EXPECT_EQ(1, eps[0]);
    frames();
}

} // namespace

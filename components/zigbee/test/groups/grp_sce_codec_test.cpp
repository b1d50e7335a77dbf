// Groups and Scenes responses end the pending operation of the device it waits for, through a real
// notify handle; a key-binding result is reported as raw DP 102.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "kora_z3_grp_sce_wait.h"
#include "kora_z3_grp_scene.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace cdc;

namespace {

const char *kDev = "00124b0000060601";
const char *kOther = "00124b0000060602";
const char *kPriv = "00124b0000060603";

struct Outcome {
    int result = -1;
    int kind = 0;
};

void on_done(int result, void *user)
{
    Outcome *o = (Outcome *)user;
    o->result = result;
    kora_z3_grp_sce_wait_set(nullptr); // the waiter's side clears the operation before it goes on
}

class GrpSce : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kDev, uddd_of(2, 0x01));
        add_dev(kOther, uddd_of(2, 0x01));
        add_dev(kPriv, uddd_of(2, 0x01, 1u << 20));
    }
    void SetUp() override
    {
        CodecLink::SetUp();
        ASSERT_EQ(0, create_notify_handle(&hdl_));
    }
    void TearDown() override
    {
        kora_z3_grp_sce_wait_set(nullptr);
        release_notify_handle(&hdl_);
    }
    // Records a pending Groups (groups true) or Scenes operation for the device.
    void wait_for(bool groups, const char *dev)
    {
        out_ = Outcome();
        ASSERT_EQ(0, register_notify_handle(hdl_, on_done, &out_, 600000));
        z3_grp_sce_wait w;
        memset(&w, 0, sizeof w);
        w.grp_syn_flag = groups;
        w.sce_syn_flag = !groups;
        snprintf(w.dev_id, sizeof w.dev_id, "%s", dev);
        w.hdl = hdl_;
        w.err_kind = &out_.kind;
        kora_z3_grp_sce_wait_set(&w);
    }
    NOTIFY_HANDLE hdl_ = nullptr;
    Outcome out_;
};

TEST_F(GrpSce, ResponsesEndTheOperationTheyAnswer)
{
    struct Case {
        const char *name;
        bool groups;
        const char *waits_for;
        const char *from;
        uint8_t cmd;
        const char *payload;
        int result; // -1: still pending
        int kind;
    } cases[] = {
        {"add group success", true, kDev, kDev, 0x00, "00 01 40", NOTIFY_FINISH, 0},
        {"add group, duplicate exists", true, kDev, kDev, 0x00, "8A 01 40", NOTIFY_FINISH, 0},
        {"add group, insufficient space", true, kDev, kDev, 0x00, "89 01 40", NOTIFY_ERROR, 1},
        {"add group, other failure", true, kDev, kDev, 0x00, "87 01 40", NOTIFY_ERROR, 5},
        {"add group answer from another device is dropped", true, kDev, kOther, 0x00, "00 01 40", -1, 0},
        {"remove group, not found is a success", true, kDev, kDev, 0x03, "8B 01 40", NOTIFY_FINISH, 0},
        {"remove group failure", true, kDev, kDev, 0x03, "89 01 40", NOTIFY_ERROR, 5},
        {"groups answer while a scene waits", false, kDev, kDev, 0x00, "00 01 40", -1, 0},
        {"short groups answer", true, kDev, kDev, 0x00, "00 01", -1, 0},
        {"store scene, invalid value", false, kDev, kDev, 0x04, "87 01 40 05", NOTIFY_ERROR, 3},
        {"store scene, insufficient space", false, kDev, kDev, 0x04, "89 01 40 05", NOTIFY_ERROR, 1},
        {"store scene success", false, kDev, kDev, 0x04, "00 01 40 05", NOTIFY_FINISH, 0},
        {"store scene answer from another device is dropped", false, kDev, kOther, 0x04, "00 01 40 05", -1, 0},
        {"remove scene, not found", false, kDev, kDev, 0x02, "8B 01 40 05", NOTIFY_FINISH, 0},
        {"remove scene, invalid value is kind 5", false, kDev, kDev, 0x02, "87 01 40 05", NOTIFY_ERROR, 5},
        {"add scene of a private-DP device, invalid value", false, kPriv, kPriv, 0x00, "87 01 40 05", NOTIFY_ERROR,
         3},
        {"short scenes answer", false, kDev, kDev, 0x04, "00 01 40", -1, 0},
    };
    for (const Case &c : cases) {
        wait_for(c.groups, c.waits_for);
        up(c.from, c.groups ? 0x0004 : 0x0005, 2, c.cmd, 1, c.payload);
        EXPECT_EQ(c.result, out_.result) << c.name;
        EXPECT_EQ(c.kind, out_.kind) << c.name;
        kora_z3_grp_sce_wait_set(nullptr);
        release_notify_handle(&hdl_);
        ASSERT_EQ(0, create_notify_handle(&hdl_));
    }
}

TEST_F(GrpSce, KeyBindingResultIsRawDp102)
{
    wait_for(false, kDev);
    up(kDev, 0x0005, 2, 0x00, 1, "00 01 40 05");
    EXPECT_EQ((std::vector<std::string>{"raw 102 : 00"}), take_reports());
    up(kDev, 0x0005, 2, 0x00, 1, "85 01 40 05");
    EXPECT_EQ((std::vector<std::string>{"raw 102 : 01"}), take_reports());
    up(kOther, 0x0005, 2, 0x00, 1, "00 01 40 05");
    EXPECT_TRUE(take_reports().empty());
    kora_z3_grp_sce_wait_set(nullptr);
    up(kDev, 0x0005, 2, 0x00, 1, "00 01 40 05");
    EXPECT_TRUE(take_reports().empty());
}

// The group and scene module's awaited requests end on the answer of their own device.
TEST_F(GrpSce, AnAwaitedRequestEndsOnItsDevicesAnswer)
{
    ASSERT_EQ(0, kora_z3_sce_init());
    std::atomic<bool> sent{false};
    int result = -100;
    std::thread t([&] {
        if (kora_z3_grp_sce_req_begin() != 0)
            return;
        kora_z3_grp_sce_await(
            Z3_SYN_GRP, kDev, 600000,
            [](void *a) {
                ((std::atomic<bool> *)a)->store(true);
                return 0;
            },
            &sent, &result);
        kora_z3_grp_sce_req_end();
    });
    for (int i = 0; i < 10000 && !sent.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(sent.load());
    up(kOther, 0x0004, 2, 0x00, 1, "00 01 40"); // another device's answer is dropped
    EXPECT_EQ(1, kora_z3_grp_sce_waiting(Z3_SYN_GRP));
    up(kDev, 0x0004, 2, 0x00, 1, "89 01 40");
    t.join();
    EXPECT_EQ(Z3_WAIT_NO_SPACE, result);
}

} // namespace

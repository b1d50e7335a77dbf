// Custom frames from the NCP as group and scene reports (0x2010 at the gateway peer), each byte
// test within the frame's length; and a bounded fuzz loop of random ZCL, ZDO, join and custom
// frames through the callback dispatch.
#include "zb_host_fixture.h"

#include "framework/call-command-handler.h"
#include "framework/callback-stub.h"
#include "framework/device-table-discovery.h"
#include "framework/device-table.h"

#include <string.h>

#include <random>
#include <vector>

using namespace zbh;

namespace {

class CustomFrames : public HostTest {};

TEST_F(CustomFrames, GroupAndSceneReports)
{
    std::vector<uint8_t> third(43, 0x00);
    third[3] = 0x34, third[4] = 0x12, third[5] = 0x06, third[6] = 0x00;
    for (int i = 11; i < 43; i++)
        third[i] = (uint8_t)i;
    std::vector<uint8_t> third44 = third;
    third44.push_back(0x2B);
    std::vector<uint8_t> scene1(17, 0x00);
    scene1[1] = 0x0F, scene1[2] = 0x0C, scene1[5] = 0x05, scene1[13] = 0x05, scene1[14] = 0x02, scene1[15] = 0x01,
    scene1[16] = 0x07;
    std::vector<uint8_t> scene2(16, 0x00);
    scene2[1] = 0x0E, scene2[2] = 0x08, scene2[4] = 0x05, scene2[12] = 0x05, scene2[13] = 0x04, scene2[14] = 0x03,
    scene2[15] = 0x09;
    std::vector<uint8_t> gp = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    std::vector<uint8_t> not0 = third;
    not0[0] = 0x01;
    std::vector<uint8_t> short_scene(scene1.begin(), scene1.begin() + 14); // scene bytes, cut: byte 5 is 0x05
    const struct {
        const char *what;
        std::vector<uint8_t> frame;
        bool sent;
        uint16_t gid, sid, cluster, len;
    } cases[] = {
        {"report, 32 ZCL bytes", third, true, 0x1234, 0, 0x0006, 32},
        {"report, 33 ZCL bytes", third44, false, 0, 0, 0, 0},
        {"scene, first form", scene1, true, 0x0102, 7, 0, 0},
        {"scene, second form", scene2, true, 0x0304, 9, 0, 0},
        {"green power", gp, false, 0, 0, 0, 0},
        {"byte 0 not 0", not0, false, 0, 0, 0, 0},
        {"first form cut short", short_scene, false, 0, 0, 0, 0},
        {"empty", {}, false, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gw->drain();
        ezspCustomFrameHandler((uint8_t)c.frame.size(), c.frame.data());
        host_msg m;
        bool got = gw->recv(&m, c.sent ? 500 : 50);
        ASSERT_EQ(got, c.sent);
        if (!got)
            continue;
        EXPECT_EQ(m.id, (uint32_t)HOST_MSG_GROUP_SCENE_RPT);
        af_group_scene_rpt r;
        memcpy(&r, m.payload, sizeof(r));
        EXPECT_EQ(r.group_id, c.gid);
        EXPECT_EQ(r.scene_id, c.sid);
        EXPECT_EQ(r.cluster_id, c.cluster);
        EXPECT_EQ(r.zcl_len, c.len);
        if (c.len) {
            EXPECT_EQ(0, memcmp(r.zcl, c.frame.data() + 11, c.len));
        }
    }
    EXPECT_EQ(log_count("error zcl_len:33."), 1);
    EXPECT_EQ(log_count("Is green power.return.payload: 0001ffffffff101112131415"), 1);
}

TEST_F(CustomFrames, FuzzOfIncomingFramesNeverFaults)
{
    std::mt19937 rng(3838);
    dt_discovery_init();
    kora_dt_import(nullptr, 0);
    const uint8_t ids[] = {0x45, 0x24, 0x54, 0x3F};
    const uint16_t zdo[] = {0x0013, 0x8000, 0x8001, 0x8004, 0x8005, 0x8021, 0x8031, 0x0FA0, 0x1234};
    for (int i = 0; i < 5000; i++) {
        ezsp_frame f;
        memset(&f, 0, sizeof(f));
        f.id = ids[rng() % 4];
        f.len = (uint16_t)(rng() % 60);
        for (uint16_t k = 0; k < f.len; k++)
            f.params[k] = (uint8_t)rng();
        if (f.id == 0x45 && f.len >= 19) {
            f.params[0] = (uint8_t)(rng() % 2 ? 4 : 2);   // broadcast or multicast: no answer is sent
            if (rng() % 2) {                              // ZDO: profile 0, endpoint 0
                uint16_t c = zdo[rng() % 9];
                f.params[1] = f.params[2] = 0;
                f.params[3] = (uint8_t)c, f.params[4] = (uint8_t)(c >> 8);
                f.params[6] = 0;
            }
            f.params[18] = (uint8_t)(rng() % (f.len - 18)); // a message within the frame, mostly
        }
        const af_callback_entry *e = af_command_callbacks;
        for (; e->fn; e++)
            if (e->id == f.id) {
                e->fn(&f);
                break;
            }
        gw->drain();
    }
    dt_discovery_init();
    kora_dt_import(nullptr, 0);
    SUCCEED();
}

} // namespace

// Remote switches: DP commands to the exact frames the host receives (group-addressed for the
// dimmable remotes), key presses and attribute reports to the exact DPs.
#include "codec_link.h"

#include "group_scene_serve.h"
#include "kora_z3_grpfile.h"
#include "subdev_grp_scene.h"

#include <filesystem>

using namespace cdc;

namespace {

// Both 8-scene remotes have the same uddd. The group from an announcement is kept between
// commands, so k8sNew is never sent one; that keeps the "before any announcement" case independent
// of the order in which the tests run.
const char *kHa = "00124b0000120001", *k8s = "00124b0000120002", *k8sNew = "00124b0000120102";
// Only kDim is entered in the group file and the group store below; kDimNoGrp is left out of both
// to show what happens without a group.
const char *kDim = "00124b0000120000", *kDimNoGrp = "00124b0000120100";

class RemoteSwitch : public CodecLink {
protected:
    static void SetUpTestSuite()
    {
        CodecLink::SetUpTestSuite();
        add_dev(kHa, uddd_of(18, 1));
        add_dev(k8s, uddd_of(18, 2));
        add_dev(k8sNew, uddd_of(18, 2));
        add_dev(kDim, uddd_of(18, 0)); // the built-in layout: every DP on endpoint 1, group index 0
        add_dev(kDimNoGrp, uddd_of(18, 0));
        // The module gets the plain path, while the file itself is written where root->at() places
        // that path. Both must name the same file, or kDim would have no group.
        kora_z3_grp_file_paths_set("/tmp/remote_sw/" Z3_GRP_FILE_NAME, "/tmp/remote_sw/cache_" Z3_GRP_FILE_NAME);
        std::string file = root->at("/tmp/remote_sw/" Z3_GRP_FILE_NAME);
        std::error_code ec;
        // With an error code the call does not throw; a folder that could not be created shows up
        // in the ASSERT on the write that follows.
        std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
        ASSERT_TRUE(fx::write_file(file, std::string(kDim) + "_4660,"));
        grp_dir = new fx::TempDir();
        // The group store is shut down first and then started on the new, empty folder, so groups
        // from an earlier use do not mix with those added here.
        group_scene_serve_deinit();
        group_scene_serve_thread_enable(0);
        ASSERT_EQ(0, group_scene_core_init(grp_dir->path().c_str()));
        // The group id is 4660 here, in the file and in the flag call; the frames are expected
        // with the same number as g4660.
        ASSERT_EQ(0, group_add_store("4660", 0, kDim));
        ASSERT_EQ(0, kora_iot_group_flag_add(4660, "LGT_TYB"));
    }
    static void TearDownTestSuite()
    {
        // The store is closed before its folder is deleted, as it works on files in that folder.
        group_scene_serve_deinit();
        delete grp_dir;
        CodecLink::TearDownTestSuite();
    }
    static fx::TempDir *grp_dir;
};
fx::TempDir *RemoteSwitch::grp_dir; // the group store's folder

// Pads with "a5" to 96 digits, which is 48 bytes. The final cut matters for a head of odd length,
// where the loop ends at 97.
std::string hex96(const char *head)
{
    std::string s = head;
    while (s.size() < 96)
        s += "a5";
    return s.substr(0, 96);
}

TEST_F(RemoteSwitch, CommandsToFrames)
{
    // cfg95 is the same text one digit short, to show that the length must match exactly.
    std::string cfg = hex96("0102"), cfg95 = cfg.substr(0, 95);
    std::string cfg_bytes = "01 02";
    for (int i = 0; i < 46; i++)
        cfg_bytes += " A5";
    // -3586 stands for a known DP with a wrong type or length, -1 for a DP that is not supported
    // or a remote without a group. A "g4660" in the frame means it is addressed to the group.
    // After DP 101 the command ends with 0, so the following DP 6 leaves neither a frame nor an
    // error.
    struct Case {
        const char *name;
        const char *dev;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"dimmable: DP 6 to the remote's group", kDim, {dp(6, 0, 1)}, 0, {"0006/2/01 ep 1>1 g4660 : "}},
        {"dimmable: DP 7 is Color Control 0xF0", kDim, {dp(7, 3, 2), dp(6, 0, 0)}, 0,
         {"0300/2/F0 ep 1>1 g4660 : 02", "0006/2/00 ep 1>1 g4660 : "}},
        {"dimmable: an unknown DP is skipped", kDim, {dp(99, 3, 1), dp(6, 0, 1)}, 0, {"0006/2/01 ep 1>1 g4660 : "}},
        {"dimmable: DP 6 as an enum", kDim, {dp(6, 3, 1)}, -3586, {}},
        {"dimmable: DP 9 as a bool", kDim, {dp(9, 0, 1)}, -3586, {}},
        {"dimmable: no group", kDimNoGrp, {dp(6, 0, 1)}, -1, {}},
        {"on/off remote: DP 11 writes 0x8004", kHa, {dp(11, 3, 2)}, 0, {"0006/1/02 ep 1>1 : 04 80 30 02"}},
        {"on/off remote: DP 14 of 96 digits", kHa, {dps(14, cfg.c_str())}, 0, {"E001/2/F7 ep 1>1 : " + cfg_bytes}},
        {"on/off remote: DP 14 of 95 digits", kHa, {dps(14, cfg95.c_str())}, -3586, {}},
        {"on/off remote: DP 14 as a value", kHa, {dp(14, 1, 1)}, -3586, {}},
        {"on/off remote: DP 12", kHa, {dp(12, 3, 1)}, -1, {}},
        {"8-scene: before any announcement", k8sNew, {dp(6, 0, 1)}, -1, {}},
        {"8-scene: DP 101 writes 0x8001 and ends the command", k8s, {dp(101, 3, 1), dp(6, 0, 1)}, 0,
         {"0006/1/02 ep 1>1 : 01 80 30 01"}},
    };
    for (const auto &c : cases) {
        Cmd cmd;
        EXPECT_EQ(c.result, down(c.dev, cmd.obj(c.dev, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    EXPECT_TRUE(take_reports().empty());
    char g300[] = "300";
    Cmd cmd;
    // The command names group 300, yet the expected frame has no group part.
    EXPECT_EQ(0, down(kHa, cmd.obj(kHa, {dp(11, 3, 1)}, DTT_SCT_MNC, g300), 1));
    EXPECT_EQ(std::vector<std::string>{"0006/1/02 ep 1>1 : 04 80 30 01"}, frames()) << "a setting goes to the remote itself";
}

TEST_F(RemoteSwitch, LightDpsGoThroughTheLightCodec)
{
    Cmd cmd, ref;
    EXPECT_EQ(0, down(kDim, cmd.obj(kDim, {dp(9, 1, 50)}), 1));
    // Read before the reference command is sent, so that the two sets of frames stay apart.
    std::vector<std::string> got = frames();
    // The same light DP 4 of the flagged kind, sent straight to the group.
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    m.profile_id = 0x0104;
    // Group id and address mode are filled in by hand because this call goes straight to the light
    // codec and skips the remote's own group lookup.
    m.group_id = 4660;
    m.addr_mode = 1;
    for (int i = 0; i < 8; i++)
        m.eui64[i] = (uint8_t)strtoul(std::string(kDim).substr(14 - 2 * i, 2).c_str(), nullptr, 16);
    void *p = ref.obj(kDim, {dp(4, 1, 50)});
    EXPECT_EQ(0, kora_z3_DevDataDown_light(0x200B06, &p, 1, &m));
    std::vector<std::string> want = frames();
    // Without this check two empty lists would compare equal and the test would pass with nothing
    // sent.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want, got);
}

// The steps build on each other: the group learned from one announcement is used by the commands
// after it until another announcement replaces it.
TEST_F(RemoteSwitch, EightSceneKeys)
{
    Cmd cmd;
    // Key DPs are reported back and need no group, so this succeeds before the first announcement.
    EXPECT_EQ(0, down(k8s, cmd.obj(k8s, {dp(21, 3, 1), dp(22, 3, 0)}), 1)) << "keys only";
    EXPECT_EQ((std::vector<std::string>{"21 e1", "22 e0"}), take_reports());
    EXPECT_TRUE(frames().empty());

    // The payload is the group, low byte first, then the key: 34 12 is 0x1234 = 4660, and key 3 is
    // reported as 2 because the DP counts from 0.
    up(k8s, 0x0006, 2, 0xFD, 1, "34 12 03");
    EXPECT_EQ(std::vector<std::string>{"52 e2"}, take_reports()) << "the announcement";
    EXPECT_EQ(0, down(k8s, cmd.obj(k8s, {dp(23, 3, 1), dp(6, 0, 1), dp(7, 0, 1)}), 1));
    EXPECT_EQ(std::vector<std::string>{"23 e1"}, take_reports());
    EXPECT_EQ(std::vector<std::string>{"0006/2/01 ep 1>1 g4660 : "}, frames()) << "DP 7 of a wrong type is skipped";

    // DP 30: the light scene text packed as for a dimmable light (scene 1, one unit: 10 %, 11 %,
    // mode 3, hue 360, four values of 1000), Color Control 0xF1 to the group.
    const char *scene = "010a0b03016803e803e803e803e8";
    struct Case {
        const char *name;
        std::vector<obj_dp_data> dps;
        int result;
        std::vector<std::string> frames;
    } cases[] = {
        {"DP 30 packed scene", {dps(30, scene)}, 0, {"0300/2/F1 ep 1>1 g4660 : 01 01 8A 8B 68 FF E8 E8 E8 E8"}},
        {"DP 30 as a value is skipped", {dp(30, 1, 1), dp(6, 0, 1)}, 0, {"0006/2/01 ep 1>1 g4660 : "}},
        {"DP 30 that does not pack ends the command", {dps(30, "0102"), dp(6, 0, 1)}, -1, {}},
        {"frames before it stay sent", {dp(6, 0, 0), dps(30, "01")}, -1, {"0006/2/00 ep 1>1 g4660 : "}},
    };
    for (const auto &c : cases) {
        // Two failures are told apart: DP 30 of a wrong type is skipped, while text that does not
        // pack ends the command with -1. Nothing is taken back, so a frame sent earlier in that
        // command remains.
        EXPECT_EQ(c.result, down(k8s, cmd.obj(k8s, c.dps), 1)) << c.name;
        EXPECT_EQ(c.frames, frames()) << c.name;
    }
    EXPECT_TRUE(take_reports().empty());

    // Keys start at 1. With key 0 the whole announcement is dropped, its group 0x5678 included.
    up(k8s, 0x0006, 2, 0xFD, 1, "78 56 00");
    EXPECT_TRUE(take_reports().empty()) << "key 0";
    up(k8s, 0x0006, 2, 0xFD, 1, "78 56");
    EXPECT_TRUE(take_reports().empty()) << "a short announcement";
    // A group taken from either rejected announcement would show here as g22136.
    EXPECT_EQ(0, down(k8s, cmd.obj(k8s, {dp(6, 0, 0)}), 1));
    EXPECT_EQ(std::vector<std::string>{"0006/2/00 ep 1>1 g4660 : "}, frames()) << "the group is unchanged";

    // 21 43 is 0x4321 = 17185, and key 8 is reported as 7.
    up(k8s, 0x0006, 2, 0xFD, 1, "21 43 08");
    EXPECT_EQ(std::vector<std::string>{"52 e7"}, take_reports());
    EXPECT_EQ(0, down(k8s, cmd.obj(k8s, {dp(6, 0, 1)}), 1));
    EXPECT_EQ(std::vector<std::string>{"0006/2/01 ep 1>1 g17185 : "}, frames()) << "a new group replaces the old";
}

TEST_F(RemoteSwitch, ReportsToDps)
{
    // Attribute 0xD011, type 0x41 (octet string), length 0x30 = 48 bytes.
    std::string d011 = "11d0 41 30";
    std::string text;
    for (int i = 0; i < 48; i++) {
        // Exactly a space, two digits and the terminator. The largest value, 47 * 5 = 235, still
        // fits in two digits.
        char b[4];
        snprintf(b, sizeof b, " %02x", i * 5);
        d011 += b;
        // Skips the space, so text becomes the 96 digits expected in DP 14.
        text += b + 1;
    }
    // The head "11d0 41 30" is 10 characters long and each byte takes 3, so this copies the first
    // 47 bytes. The length byte is 2f to match: the frame is well formed and is refused only for
    // its size.
    std::string d011_short = "11d0 41 2f" + d011.substr(10, 47 * 3);
    // The group column tells a frame sent to the remote (0) from a group frame, which gives no
    // report even with a payload that is otherwise accepted. A key press carries its value
    // unchanged, but the DP depends on the kind: endpoint 2 is DP 2 on the on/off remote and DP 3
    // on the dimmable one.
    struct Case {
        const char *name;
        const char *dev;
        uint16_t cluster;
        uint8_t cmd_type, cmd, ep;
        std::string payload;
        std::vector<std::string> reports;
        uint16_t group;
    } cases[] = {
        {"Default Response to On from endpoint 3", kHa, 0x0006, 1, 0x0B, 3, "01 00", {"3 b1"}, 0},
        {"Default Response without bytes", kHa, 0x0006, 1, 0x0B, 3, "", {}, 0},
        {"switch mode and key mode together", kHa, 0x0006, 1, 0x0A, 1, "0480 30 02 0180 30 01", {"11 e2, 101 e1"}, 0},
        {"the configuration frame", kHa, 0xE001, 1, 0x0A, 1, d011, {"14 s'" + text + "'"}, 0},
        {"a configuration frame of 47 bytes", kHa, 0xE001, 1, 0x0A, 1, d011_short, {}, 0},
        {"sent to a group", kHa, 0x0006, 1, 0x0A, 1, "0480 30 02", {}, 5},
        {"another cluster", kHa, 0x0008, 1, 0x0A, 1, "0000 20 01", {}, 0},
        {"on/off remote key from endpoint 2", kHa, 0x0006, 2, 0xFD, 2, "05", {"2 e5"}, 0},
        {"dimmable remote key from endpoint 2", kDim, 0x0006, 2, 0xFD, 2, "05", {"3 e5"}, 0},
        {"a key without its byte", kDim, 0x0006, 2, 0xFD, 2, "", {}, 0},
        {"on/off remote 0xFC", kHa, 0x0006, 2, 0xFC, 1, "01", {"12 e1"}, 0},
        {"dimmable remote 0xFC", kDim, 0x0006, 2, 0xFC, 1, "01", {}, 0},
        {"another command", kHa, 0x0006, 2, 0xFB, 1, "01", {}, 0},
    };
    for (const auto &c : cases) {
        up(c.dev, c.cluster, c.cmd_type, c.cmd, c.ep, c.payload, c.group);
        EXPECT_EQ(c.reports, take_reports()) << c.name;
    }
}

} // namespace

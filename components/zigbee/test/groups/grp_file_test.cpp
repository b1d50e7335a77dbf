// The group-membership file in a temporary root: lookups, pruning of one membership and of a
// device with the broadcast removals the host receives, malformed tokens, the local-data clear.
#include "codec_link.h"

#include "kora_z3_core.h"
#include "kora_z3_grpfile.h"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace cdc;

namespace {

// Device id as it appears in the file, where a membership is written id_group and ends with a
// comma.
const char *kDev = "a1b2c3d4e5f60708";

class GrpFile : public CodecLink {
protected:
    std::string file_, work_;
    // Each test starts without a group file. Both paths are handed to the code unrooted, while
    // file_ and work_ are the same places inside the temporary root, for the test's own access.
    void SetUp() override
    {
        CodecLink::SetUp();
        kora_z3_grp_file_paths_set("/tmp/grpfile_test/" Z3_GRP_FILE_NAME, "/tmp/grpfile_test/cache_" Z3_GRP_FILE_NAME);
        file_ = root->at("/tmp/grpfile_test/" Z3_GRP_FILE_NAME);
        work_ = root->at("/tmp/grpfile_test/cache_" Z3_GRP_FILE_NAME);
        // Errors are not looked at here: a directory that cannot be used shows up in put(), whose
        // write is asserted.
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
        unlink(file_.c_str());
    }
    void put(const std::string &text) { ASSERT_TRUE(fx::write_file(file_, text)); }
    // A file that does not exist reads as an empty string, just like an empty one.
    std::string content(const std::string &p)
    {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(GrpFile, LookupsAndFallbacks)
{
    uint16_t gid = 0;
    // Starts at a value that is neither answer, so the 0 below proves that the call wrote it.
    int found = 7;
    EXPECT_EQ(0, kora_z3_grp_file_has(kDev, 1234, &found));
    EXPECT_EQ(0, found) << "no file: not found";
    EXPECT_EQ(0, kora_z3_grp_file_dev_gid_get(&gid, kDev));
    EXPECT_EQ(0, gid) << "no file and no stored group";

    put("0011223344556677_42,a1b2c3d4e5f60708_1234,a1b2c3d4e5f60708_5678,");
    EXPECT_EQ(0, kora_z3_grp_file_dev_gid_get(&gid, kDev));
    // The device is in two groups, and the first one in file order is returned.
    EXPECT_EQ(1234, gid);
    EXPECT_EQ(0, kora_z3_grp_file_has(kDev, 5678, &found));
    EXPECT_EQ(1, found);
    // 567 is the beginning of 5678, so this fails if group ids are compared by prefix instead of
    // as whole tokens.
    EXPECT_EQ(0, kora_z3_grp_file_has(kDev, 567, &found));
    EXPECT_EQ(0, found);
    // A line break or other stray characters do not stall the scan.
    put("\nzz\n,a1b2c3d4e5f60708_99,\r\n");
    EXPECT_EQ(0, kora_z3_grp_file_has(kDev, 99, &found));
    EXPECT_EQ(1, found);
}

TEST_F(GrpFile, TokenDeleteRewritesThroughTheWorkingCopy)
{
    // The empty token between the two commas disappears in the rewrite as well.
    put("a1b2c3d4e5f60708_1234,,a1b2c3d4e5f60708_5678,");
    EXPECT_EQ(0, kora_z3_grp_file_token_del(kDev, 1234));
    EXPECT_EQ("a1b2c3d4e5f60708_5678,", content(file_));
    EXPECT_EQ("a1b2c3d4e5f60708_5678,", content(work_));
    // Removing a membership that is not there counts as success and leaves the file unchanged.
    EXPECT_EQ(0, kora_z3_grp_file_token_del(kDev, 4321)) << "absent membership";
    EXPECT_EQ("a1b2c3d4e5f60708_5678,", content(file_));
    EXPECT_TRUE(frames().empty());
}

TEST_F(GrpFile, DeviceDeleteBroadcastsRemoveGroupForEachWellFormedToken)
{
    put("a1b2c3d4e5f60708_1234,0011223344556677_42,a1b2c3d4e5f60708_7,a1b2c3d4e5f60708_5678,");
    EXPECT_EQ(0, kora_z3_grp_file_dev_del(kDev, 1));
    EXPECT_EQ("0011223344556677_42,", content(file_));
    // The payload is the group id in little-endian order: 1234 = 0x04D2 gives D2 04 and 5678 =
    // 0x162E gives 2E 16.
    std::vector<std::string> want = {"0004/2/03 ep 1>255 g1234 : D2 04", "0004/2/03 ep 1>255 g5678 : 2E 16"};
    // Broadcasts: the group field holds the group; frames of one device id (zero EUI, broadcast flag).
    std::vector<std::string> got;
    // The messages are read raw here rather than through frames(), so that the broadcast flag in
    // the header can be checked too.
    for (const host_msg &m : host->all(5)) {
        z3_zcl_msg r;
        // The first 64 bytes of a message are the header and the ZCL payload follows. Copying them
        // out avoids reading the struct from a buffer that may not be aligned for it.
        memcpy(&r, m.payload, 64);
        EXPECT_EQ(1u, r.broadcast);
        char b[64];
        snprintf(b, sizeof b, "%04X/%u/%02X ep %u>%u g%u : ", r.cluster_id, r.cmd_type, r.cmd_id, r.src_endpoint,
                 r.dst_endpoint, r.group_id);
        got.push_back(b + tohex(m.payload + 64, r.data_len));
    }
    EXPECT_EQ(want, got) << "the one-digit group id is dropped without a broadcast";

    put("a1b2c3d4e5f60708_1234,");
    // With the flag at 0 the memberships are still pruned from the file, but the devices are not
    // told.
    EXPECT_EQ(0, kora_z3_grp_file_dev_del(kDev, 0));
    EXPECT_EQ("", content(file_));
    EXPECT_TRUE(host->all(5).empty()) << "no removal without the flag";
}

TEST_F(GrpFile, LocalDataClearRemovesTheFile)
{
    put("a1b2c3d4e5f60708_1234,");
    EXPECT_EQ(0, kora_z3_local_data_clear());
    // The file itself must be gone, so this checks the path and not the content, which would read
    // as empty in both cases.
    EXPECT_NE(0, access(file_.c_str(), F_OK));
}

} // namespace

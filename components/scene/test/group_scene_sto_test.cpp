// Per-device group and scene records in the real key-value store of a temporary root.
#include "group_scene_sto.h"

#include "group_scene_test_util.h"

#include <cjson/cJSON.h>

using namespace gst;

namespace {

// Exercises the per-device records from two sides: the group_scene_sto functions take a device id,
// while item and put work on the raw text stored under "grp-" or "scene-" plus that id. The tests
// therefore fix the stored JSON layout as well as the round trip, and can plant texts the writers
// would not produce.
class GrpSceSto : public GrpSceEnv {
protected:
    static std::string item(const std::string &key)
    {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        if (wd_common_read(key.c_str(), &d, &n) != 0)
            return "<none>";
        std::string s((const char *)d, n);
        wd_common_free(d);
        return s;
    }
    static void put(const std::string &key, const std::string &v)
    {
        // A failed assertion here returns from this helper only; the calling test runs on.
        ASSERT_EQ(0, wd_common_write(key.c_str(), (const uint8_t *)v.data(), (uint32_t)v.size()));
    }
};

TEST_F(GrpSceSto, GroupRecordsWriteAndReadBack)
{
    const char *dev = "000d6f0001a2b3c4";
    grp_sto_rec g = {};
    // With num at 0 the record is stored as an empty array; the key is not removed.
    EXPECT_EQ(0, group_scene_sto_grp_write(dev, &g));
    EXPECT_EQ("[]", item("grp-000d6f0001a2b3c4"));
    strcpy(g.gid[0], "3");
    strcpy(g.gid[1], "12");
    strcpy(g.gid[2], "a\"b"); // a quote stays inside its string
    g.num = 3;
    EXPECT_EQ(0, group_scene_sto_grp_write(dev, &g));
    EXPECT_EQ("[\"3\",\"12\",\"a\\\"b\"]", item("grp-000d6f0001a2b3c4"));
    grp_sto_rec r = {};
    ASSERT_EQ(0, group_scene_sto_grp_read(dev, &r));
    ASSERT_EQ(3, r.num);
    EXPECT_STREQ("12", r.gid[1]);
    EXPECT_STREQ("a\"b", r.gid[2]);
    EXPECT_EQ(0, group_scene_sto_grp_delete(dev));
    // The copy still holds the three ids, so a failed read that cleared or partly filled r would
    // show up.
    grp_sto_rec keep = r;
    EXPECT_EQ(-6, group_scene_sto_grp_read(dev, &r));
    EXPECT_EQ(0, memcmp(&keep, &r, sizeof r)); // left as it was
    EXPECT_EQ(-2, group_scene_sto_grp_write(nullptr, &g));
    EXPECT_EQ(-2, group_scene_sto_grp_read(dev, nullptr));
    EXPECT_EQ(-2, group_scene_sto_grp_delete(nullptr));
}

TEST_F(GrpSceSto, SceneRecordsWriteAndReadBack)
{
    const char *dev = "000d6f0001a2b3c4";
    // The group id is the member name and the scene id its value, so this text reads back as gid
    // "3" and sid "2".
    put("scene-000d6f0001a2b3c4", "[{\"3\":\"2\"}]");
    sce_sto_rec r = {};
    ASSERT_EQ(0, group_scene_sto_scene_read(dev, &r));
    ASSERT_EQ(1, r.num);
    EXPECT_STREQ("2", r.pair[0].sid);
    EXPECT_STREQ("3", r.pair[0].gid);
    // The longest record: 64 pairs of the longest ids fits (the text exceeds 1024 bytes).
    sce_sto_rec big = {};
    for (int i = 0; i < GRP_SCE_STO_MAX; i++) {
        snprintf(big.pair[i].gid, GRP_SCE_STO_GID_LEN, "%05d", (10000 + i) % 100000);
        snprintf(big.pair[i].sid, GRP_SCE_STO_SID_LEN, "%03d", (100 + i) % 1000);
    }
    big.num = GRP_SCE_STO_MAX;
    ASSERT_EQ(0, group_scene_sto_scene_write(dev, &big));
    // Each pair such as {"10000":"100"} takes 15 characters: 64 * 15 + 63 commas + 2 brackets =
    // 1025, just past 1024.
    EXPECT_GT(item("scene-000d6f0001a2b3c4").size(), 1024u);
    sce_sto_rec back = {};
    ASSERT_EQ(0, group_scene_sto_scene_read(dev, &back));
    ASSERT_EQ(GRP_SCE_STO_MAX, back.num);
    EXPECT_STREQ("10063", back.pair[63].gid);
    EXPECT_STREQ("163", back.pair[63].sid);
    EXPECT_EQ(0, group_scene_sto_scene_delete(dev));
    EXPECT_EQ(-6, group_scene_sto_scene_read(dev, &back));
}

TEST_F(GrpSceSto, StoredValuesThatDoNotFitTheRecords)
{
    std::string many = "[";
    std::string many_sce = "[";
    for (int i = 0; i < 70; i++) {
        many += (i ? "," : "") + std::string("\"") + std::to_string(i) + "\"";
        many_sce += (i ? "," : "") + std::string("{\"") + std::to_string(i) + "\":\"1\"}";
    }
    struct {
        const char *key;
        std::string value;
        bool scene;
        int rc;
        // With -1 the record's contents are not checked.
        int num;
    } cases[] = {
        {"grp-d1", many + "]", false, 0, 64}, // over 64 elements: the first 64
        {"scene-d1", many_sce + "]", true, 0, 64},
        {"grp-d2", "not json", false, -8, -1},
        {"scene-d2", "{\"3\":\"2\"}", true, -8, -1}, // not an array
        {"scene-d3", "[{\"3\":\"2\"},5]", true, -1, -1},
        {"scene-d4", "[{}]", true, -1, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.key);
        put(c.key, c.value);
        // The id is the part after the first hyphen, "d1" for "grp-d1", so each key in the table
        // needs one.
        const char *dev = strchr(c.key, '-') + 1;
        if (c.scene) {
            sce_sto_rec r = {};
            EXPECT_EQ(c.rc, group_scene_sto_scene_read(dev, &r));
            if (c.num >= 0) {
                EXPECT_EQ(c.num, r.num);
                // Ids count up from 0, so "63" in the last slot shows that the leading elements
                // were kept in order.
                EXPECT_STREQ("63", r.pair[63].gid);
            }
        } else {
            grp_sto_rec r = {};
            EXPECT_EQ(c.rc, group_scene_sto_grp_read(dev, &r));
            if (c.num >= 0) {
                EXPECT_EQ(c.num, r.num);
                EXPECT_STREQ("63", r.gid[63]);
            }
        }
    }
}

TEST_F(GrpSceSto, PrefixWipesTakeEveryKeyBeginningWithThem)
{
    put("grp-a", "[]");
    // Without a hyphen, this key and "scenery" show that the wipes match the bare prefixes "grp"
    // and "scene".
    put("grpx", "1");
    put("scene-a", "[]");
    put("scenery", "1");
    put("other", "1");
    group_scene_sto_grp_clear();
    group_scene_sto_scene_clear();
    for (const char *k : {"grp-a", "grpx", "scene-a", "scenery"})
        EXPECT_EQ("<none>", item(k)) << k;
    EXPECT_EQ("1", item("other"));
}

} // namespace

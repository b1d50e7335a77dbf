// The group-scene table over real files of a temporary root: changes, look-ups, the alternating
// table files with their selector, loading, the old key-value layout and the wipe on reset.
#include "group_scene_test_util.h"

#include "group_scene_sto.h"

#include <unistd.h>

using namespace gst;

namespace {

class GrpSceTable : public GrpSceEnv {};

TEST_F(GrpSceTable, ChangesBuildTheTableInOrder)
{
    start();
    EXPECT_EQ("<none>", table());
    ASSERT_EQ(0, group_add_store("3", GRP_SCE_MODE_DEC, "000d6f0001a2b3c4"));
    ASSERT_EQ(0, group_add_store("3", GRP_SCE_MODE_DEV, "000d6f0005e6f7a8"));
    ASSERT_EQ(0, group_add_store("3", GRP_SCE_MODE_DEC, "000d6f0001a2b3c4")); // already a member
    ASSERT_EQ(0, group_scene_serve_query_dp_add("000d6f0001a2b3c4", 1));
    ASSERT_EQ(0, group_scene_serve_query_dp_add("000d6f0001a2b3c4", 2));
    ASSERT_EQ(0, group_scene_serve_query_dp_add("000d6f0001a2b3c4", 2)); // staged twice, stored once
    ASSERT_EQ(0, scene_add_store("3", "2", "000d6f0001a2b3c4"));
    EXPECT_EQ("[{\"grp\":3,\"sce\":0,\"dev_list\":[{\"dev\":\"000d6f0001a2b3c4\",\"dpid\":[0]},"
              "{\"dev\":\"000d6f0005e6f7a8\",\"dpid\":[0]}]},"
              "{\"grp\":3,\"sce\":2,\"dev_list\":[{\"dev\":\"000d6f0001a2b3c4\",\"dpid\":[1,2]}]}]",
              table());
    // The staging list was consumed: a store without new DPs for the device fails.
    EXPECT_EQ(0, group_scene_serve_query_dp_add("000d6f0005e6f7a8", 4));
    EXPECT_EQ(-1, scene_add_store("3", "2", "000d6f0001a2b3c4"));
    // The failed store marked the staging consumed; its list goes with the next staged DP.
    EXPECT_EQ(0, scene_add_store("3", "2", "000d6f0005e6f7a8"));
    EXPECT_EQ(0, group_scene_serve_query_dp_add("000d6f0001a2b3c4", 5));
    EXPECT_EQ(-1, scene_add_store("3", "2", "000d6f0005e6f7a8"));
}

TEST_F(GrpSceTable, GroupIdTextsAndRefusedArguments)
{
    dev_types()["bledev1"] = 1;
    dev_types()["zbdev1"] = 3;
    start();
    struct {
        const char *gid;
        int mode;
        const char *dev;
        int rc;
        uint16_t grp; // 0: nothing stored
    } cases[] = {
        {"1a", GRP_SCE_MODE_DEV, "bledev1", 0, 0x1a}, // Bluetooth device, device-dependent: hexadecimal
        {"12", GRP_SCE_MODE_DEC, "bledev1", 0, 12},   // decimal mode
        {"12", GRP_SCE_MODE_DEV, "zbdev1", 0, 12},    // Zigbee device: decimal
        {"13", GRP_SCE_MODE_DEV, "unbound", 0, 13},   // type look-up fails: decimal
        {nullptr, 0, "zbdev1", -2, 0},
        {"14", 0, nullptr, -2, 0},
        {"14", 0, "0123456789012345678901234X", -2, 0}, // 26 characters: refused, never cut
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.gid ? c.gid : "null");
        EXPECT_EQ(c.rc, group_add_store(c.gid, c.mode, c.dev));
        if (c.grp) {
            char id[26] = {0};
            uint16_t g = 0, s = 9;
            // The device's last membership is the entry of this group.
            for (uint32_t n = 0; n < 8; n++) {
                uint16_t gg = 0, ss = 9;
                ASSERT_EQ(0, group_scene_serve_grp_sce_get_by_dev(&gg, &ss, n, c.dev));
                if (!gg)
                    break;
                g = gg;
                s = ss;
            }
            EXPECT_EQ(c.grp, g);
            EXPECT_EQ(0, s);
            EXPECT_EQ(0, group_scene_serve_dev_get_by_index(c.grp, 0, 0, id));
        }
    }
    EXPECT_EQ(-2, group_scene_serve_dev_del("0123456789012345678901234X"));
    EXPECT_EQ(-2, group_scene_serve_query_dp_add("0123456789012345678901234X", 1));
    EXPECT_EQ(-2, group_scene_serve_cmd_add("3", 1, "0123456789012345678901234X", 0));
}

TEST_F(GrpSceTable, EmptyDeviceTypeSlotReadsGroupIdsAsDecimal)
{
    // Before the gateway manager fills the sub-device table, no device is Bluetooth.
    scene_linkage_subdev_svc_set(nullptr);
    uint8_t tp = 7;
    EXPECT_EQ(SCENE_SVC_NOT_READY, scene_linkage_svc_subdev_get_dev_tp("bledev1", &tp));
    EXPECT_EQ(0, tp);
    EXPECT_EQ(-2, scene_linkage_svc_subdev_get_dev_tp(nullptr, &tp));
    start();
    ASSERT_EQ(0, group_add_store("10", GRP_SCE_MODE_DEV, "bledev1"));
    EXPECT_EQ(1, group_scene_serve_grp_is_exist(10));
    EXPECT_EQ(0, group_scene_serve_grp_is_exist(16));
    uint64_t t = read_clock();
    ASSERT_EQ(0, group_scene_serve_cmd_add("3", 1, "bledev1", 0)); // the default delay
    EXPECT_EQ(t + GRP_SCE_DFT_DELAY_MS, group_scene_serve_cmd_first_due());
}

TEST_F(GrpSceTable, LookupsAndRemovals)
{
    start();
    char id[26] = "keep";
    uint16_t g = 7, s = 7;
    // Without a table.
    EXPECT_EQ(-2, group_scene_serve_dev_get_by_index(3, 0, 0, id));
    EXPECT_STREQ("keep", id);
    EXPECT_EQ(-2, group_scene_serve_grp_sce_get_by_dev(&g, &s, 0, "a"));
    EXPECT_EQ(-2, group_scene_serve_grp_is_exist(3));
    EXPECT_EQ(0, group_scene_serve_grp_del(3));

    // [{3,0:a,b},{3,2:a},{4,0:b},{3,5:c}]
    group_add_store("3", 0, "a");
    group_add_store("3", 0, "b");
    group_scene_serve_query_dp_add("a", 1);
    scene_add_store("3", "2", "a");
    group_add_store("4", 0, "b");
    group_scene_serve_query_dp_add("c", 9);
    scene_add_store("3", "5", "c");

    EXPECT_EQ(0, group_scene_serve_dev_get_by_index(3, 0, 1, id));
    EXPECT_STREQ("b", id);
    EXPECT_EQ(-1, group_scene_serve_dev_get_by_index(3, 0, 2, id));
    EXPECT_STREQ("", id);
    strcpy(id, "keep");
    EXPECT_EQ(-6, group_scene_serve_dev_get_by_index(9, 0, 0, id));
    EXPECT_STREQ("keep", id);
    EXPECT_EQ(1, group_scene_serve_grp_is_exist(4));
    EXPECT_EQ(0, group_scene_serve_grp_is_exist(9));

    // The n-th entry holding the device; beyond the last match the outputs stay.
    struct {
        const char *dev;
        uint32_t n;
        uint16_t g, s;
    } nth[] = {{"a", 0, 3, 0}, {"a", 1, 3, 2}, {"a", 2, 7, 7}, {"b", 1, 4, 0}, {"c", 0, 3, 5}, {"z", 0, 7, 7}};
    for (auto &c : nth) {
        g = s = 7;
        EXPECT_EQ(0, group_scene_serve_grp_sce_get_by_dev(&g, &s, c.n, c.dev));
        EXPECT_EQ(c.g, g) << c.dev << " " << c.n;
        EXPECT_EQ(c.s, s) << c.dev << " " << c.n;
    }

    // Removal from a group acts on its first entry only.
    EXPECT_EQ(0, group_scene_del_store("3", 0, "a"));
    g = s = 7;
    group_scene_serve_grp_sce_get_by_dev(&g, &s, 0, "a");
    EXPECT_EQ(3, g);
    EXPECT_EQ(2, s);
    // The device delete reaches every entry; an emptied entry goes.
    EXPECT_EQ(0, group_scene_serve_dev_del("b"));
    EXPECT_EQ("[{\"grp\":3,\"sce\":2,\"dev_list\":[{\"dev\":\"a\",\"dpid\":[1]}]},"
              "{\"grp\":3,\"sce\":5,\"dev_list\":[{\"dev\":\"c\",\"dpid\":[9]}]}]",
              table());
    // The group delete removes consecutive entries of the group (the first and the second).
    group_add_store("4", 0, "d");
    EXPECT_EQ(0, group_scene_serve_grp_del(3));
    EXPECT_EQ("[{\"grp\":4,\"sce\":0,\"dev_list\":[{\"dev\":\"d\",\"dpid\":[0]}]}]", table());
}

TEST_F(GrpSceTable, FlagsOnTheGroupsFirstEntry)
{
    start();
    EXPECT_EQ(0, group_scene_serve_grp_flag_add(3, "x")); // no table: nothing changes
    EXPECT_EQ("<none>", table());
    group_scene_serve_query_dp_add("a", 1);
    scene_add_store("3", "2", "a");
    group_add_store("3", 0, "b");
    EXPECT_EQ(0, group_scene_serve_grp_flag_add(9, "x")); // no such group
    EXPECT_EQ(-2, group_scene_serve_grp_flag_add(0, "x"));
    uint32_t n = 5;
    EXPECT_EQ(nullptr, group_scene_serve_grp_flag_get(3, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0, group_scene_serve_grp_flag_add(3, "panel"));
    EXPECT_EQ(0, group_scene_serve_grp_flag_add(3, "light"));
    EXPECT_EQ(0, group_scene_serve_grp_flag_add(3, "panel"));
    char **f = group_scene_serve_grp_flag_get(3, &n);
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(2u, n);
    EXPECT_STREQ("panel", f[0]);
    EXPECT_STREQ("light", f[1]);
    group_scene_serve_grp_flag_free(f, n);
    EXPECT_EQ("[{\"grp\":3,\"sce\":2,\"dev_list\":[{\"dev\":\"a\",\"dpid\":[1]}],\"flag\":[\"panel\",\"light\"]},"
              "{\"grp\":3,\"sce\":0,\"dev_list\":[{\"dev\":\"b\",\"dpid\":[0]}]}]",
              table());
    // The first entry of a group without "flag" hides a later entry's flags.
    group_add_store("5", 0, "c");
    put_file(GRP_SCE_FLAG_FILE, std::string(1, '\0'));
    put_file(GRP_SCE_SAVE_FILE, "[{\"grp\":5,\"sce\":0,\"dev_list\":[]},{\"grp\":5,\"sce\":1,\"dev_list\":[],"
                                "\"flag\":[\"late\"]}]");
    restart();
    EXPECT_EQ(nullptr, group_scene_serve_grp_flag_get(5, &n));
}

TEST_F(GrpSceTable, SavesAlternateTheFilesAndTheSelector)
{
    start();
    sto_events() = 0;
    group_add_store("3", 0, "a");
    EXPECT_EQ(1, group_scene_serve_save_pending());
    EXPECT_EQ("", file(GRP_SCE_SAVE_BAK_FILE));
    group_scene_serve_save_check();
    EXPECT_EQ(0, group_scene_serve_save_pending());
    // A first start: the first change goes to the backup file, the selector becomes 1.
    EXPECT_EQ(table(), file(GRP_SCE_SAVE_BAK_FILE));
    EXPECT_EQ(std::string(1, '\1'), file(GRP_SCE_FLAG_FILE));
    EXPECT_EQ(1, sto_events().load());
    std::string first = table();
    // Two changes before a check are written once, to the main file; the selector becomes 0.
    group_add_store("3", 0, "b");
    group_add_store("3", 0, "c");
    group_scene_serve_save_check();
    EXPECT_EQ(table(), file(GRP_SCE_SAVE_FILE));
    EXPECT_EQ(first, file(GRP_SCE_SAVE_BAK_FILE));
    EXPECT_EQ(std::string(1, '\0'), file(GRP_SCE_FLAG_FILE));
    EXPECT_EQ(2, sto_events().load());
    group_scene_serve_save_check(); // nothing pending: nothing written
    EXPECT_EQ(2, sto_events().load());
    std::string last = table();
    restart();
    EXPECT_EQ(last, table());
}

TEST_F(GrpSceTable, SelectorPicksTheFileItLoads)
{
    const std::string main_t = "[{\"grp\":1,\"sce\":0,\"dev_list\":[{\"dev\":\"m\",\"dpid\":[0]}]}]";
    const std::string bak_t = "[{\"grp\":2,\"sce\":0,\"dev_list\":[{\"dev\":\"b\",\"dpid\":[0]}]}]";
    struct {
        std::string sel, main_f, bak_f, want;
    } cases[] = {
        {std::string(1, '\0'), main_t, bak_t, main_t},
        {std::string(1, '\1'), main_t, bak_t, bak_t},
        {std::string(1, '\2'), main_t, bak_t, main_t}, // any other value selects the main file
        {std::string(1, '\xff'), main_t, bak_t, main_t},
        {"", main_t, bak_t, main_t},                   // an empty selector reads as 0
        {std::string(1, '\0'), "", bak_t, "<none>"},   // the other file is never a fallback
        {std::string(1, '\1'), main_t, "[{\"grp\":", "<none>"},
        {std::string(1, '\0'), "{\"grp\":1}", bak_t, "<none>"}, // not an array
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (int)(c.sel.empty() ? -1 : (uint8_t)c.sel[0]) << " " << c.main_f);
        put_file(GRP_SCE_FLAG_FILE, c.sel);
        put_file(GRP_SCE_SAVE_FILE, c.main_f);
        put_file(GRP_SCE_SAVE_BAK_FILE, c.bak_f);
        restart();
        EXPECT_EQ(c.want, table());
    }
    // After selector 2 the next save writes the backup file and points the selector at it.
    put_file(GRP_SCE_FLAG_FILE, std::string(1, '\2'));
    put_file(GRP_SCE_SAVE_FILE, main_t);
    restart();
    group_add_store("1", 0, "n");
    group_scene_serve_save_check();
    EXPECT_EQ(std::string(1, '\1'), file(GRP_SCE_FLAG_FILE));
    EXPECT_EQ(main_t, file(GRP_SCE_SAVE_FILE));
    EXPECT_EQ(table(), file(GRP_SCE_SAVE_BAK_FILE));
}

TEST_F(GrpSceTable, EmptiedTableClearsTheFiles)
{
    start();
    group_add_store("3", 0, "a");
    group_scene_serve_save_check();
    group_add_store("3", 0, "b");
    group_scene_serve_save_check();
    ASSERT_NE("", file(GRP_SCE_SAVE_FILE));
    ASSERT_NE("", file(GRP_SCE_SAVE_BAK_FILE));
    sto_events() = 0;
    EXPECT_EQ(0, group_scene_serve_dev_del("a"));
    EXPECT_EQ(0, sto_events().load());
    EXPECT_EQ(0, group_scene_del_store("3", 0, "b")); // the last device of the last entry
    EXPECT_EQ("<none>", table());
    EXPECT_EQ("", file(GRP_SCE_SAVE_FILE));
    EXPECT_EQ("", file(GRP_SCE_SAVE_BAK_FILE));
    EXPECT_EQ(std::string(1, '\0'), file(GRP_SCE_FLAG_FILE));
    EXPECT_EQ(1, sto_events().load());
    group_scene_serve_save_check(); // the pending change of "a" finds no table
    EXPECT_EQ(0, group_scene_serve_save_pending());
    restart();
    EXPECT_EQ("<none>", table());
}

TEST_F(GrpSceTable, FailedSaveIsRetriedByTheNextCheck)
{
    start();
    group_add_store("3", 0, "a");
    // The backup file cannot be opened for writing: a folder stands in its place.
    std::string bak = root_.at(std::string("/data/") + GRP_SCE_SAVE_BAK_FILE);
    ASSERT_EQ(0, mkdir(bak.c_str(), 0755));
    group_scene_serve_save_check();
    EXPECT_EQ(1, group_scene_serve_save_pending());
    EXPECT_EQ("", file(GRP_SCE_FLAG_FILE)); // the selector is untouched
    ASSERT_EQ(0, rmdir(bak.c_str()));
    group_scene_serve_save_check();
    EXPECT_EQ(0, group_scene_serve_save_pending());
    EXPECT_EQ(table(), file(GRP_SCE_SAVE_BAK_FILE));
    std::string t = table();
    restart();
    EXPECT_EQ(t, table());
}

TEST_F(GrpSceTable, SaveCutBeforeItsSelectorKeepsTheLastWholeTable)
{
    start();
    group_add_store("3", 0, "a");
    group_scene_serve_save_check(); // backup file, selector 1
    std::string whole = table();
    group_add_store("3", 0, "b");
    // The selector cannot be written: the main file gets the new table, the selector stays at 1.
    std::string sel = root_.at(std::string("/data/") + GRP_SCE_FLAG_FILE);
    ASSERT_EQ(0, unlink(sel.c_str()));
    ASSERT_EQ(0, mkdir(sel.c_str(), 0755));
    group_scene_serve_save_check();
    EXPECT_EQ(1, group_scene_serve_save_pending());
    EXPECT_EQ(table(), file(GRP_SCE_SAVE_FILE));
    ASSERT_EQ(0, rmdir(sel.c_str()));
    put_file(GRP_SCE_FLAG_FILE, std::string(1, '\1'));
    // A restart at this point reads the file the selector names: the last whole save.
    restart();
    EXPECT_EQ(whole, table());
}

TEST_F(GrpSceTable, OldKeyValueTableMovesToTheFiles)
{
    const std::string old_t = "[{\"grp\":8,\"sce\":0,\"dev_list\":[{\"dev\":\"o\",\"dpid\":[0]}]}]";
    ASSERT_EQ(0, wd_common_write(GRP_SCE_OLD_KV_KEY, (const uint8_t *)old_t.data(), (uint32_t)old_t.size()));
    start();
    EXPECT_EQ(old_t, table());
    EXPECT_EQ(old_t, file(GRP_SCE_SAVE_BAK_FILE));
    EXPECT_EQ(std::string(1, '\1'), file(GRP_SCE_FLAG_FILE));
    uint8_t *d = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-6, wd_common_read(GRP_SCE_OLD_KV_KEY, &d, &n));
    restart();
    EXPECT_EQ(old_t, table());
}

TEST_F(GrpSceTable, ClearAllWipesRecordsAndFilesNotTheTable)
{
    start();
    grp_sto_rec g = {};
    strcpy(g.gid[0], "3");
    g.num = 1;
    ASSERT_EQ(0, group_scene_sto_grp_write("000d6f0001a2b3c4", &g));
    const char other[] = "[1]";
    ASSERT_EQ(0, wd_common_write("keepme", (const uint8_t *)other, 3));
    ASSERT_EQ(0, wd_common_write("scene-x", (const uint8_t *)other, 3));
    group_add_store("3", 0, "a");
    group_scene_serve_save_check();
    std::string t = table();
    EXPECT_EQ(0, group_scene_clear_all());
    grp_sto_rec r = {};
    EXPECT_EQ(-6, group_scene_sto_grp_read("000d6f0001a2b3c4", &r));
    uint8_t *d = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(-6, wd_common_read("scene-x", &d, &n));
    ASSERT_EQ(0, wd_common_read("keepme", &d, &n));
    wd_common_free(d);
    EXPECT_EQ("", file(GRP_SCE_SAVE_BAK_FILE));
    EXPECT_EQ(std::string(1, '\0'), file(GRP_SCE_FLAG_FILE));
    EXPECT_EQ(t, table());
}

TEST_F(GrpSceTable, FolderIsRecordedOnce)
{
    // The path is process-wide: the first recording stays.
    const char *p = group_scene_path_get();
    if (!p) {
        EXPECT_EQ(0, group_scene_serve_sto_path_set("/data"));
        p = group_scene_path_get();
    }
    ASSERT_NE(nullptr, p);
    std::string first = p;
    EXPECT_EQ(-1, group_scene_serve_sto_path_set("/elsewhere"));
    EXPECT_EQ(first, group_scene_path_get());
    EXPECT_EQ(-2, group_scene_serve_sto_path_set(nullptr));
}

} // namespace

// Sub-device records in their stored JSON form and in the real record tables: the exact text, the
// parse rules, loading past bad records, the older layouts, the CAD-version conversion, device
// keys, the mesh record, the batch backup and the reset.
#include "subdev_test_util.h"

#include "gw_cntl.h"
#include "rcd_file_priv.h"
#include "ws_db_gw.h"

#include <map>
#include <unistd.h>
#include <sys/wait.h>
#include <signal.h>

using namespace sdt;

namespace {

class Store : public StoreFixture {};

std::string to_json(const subdev_dev_if &r)
{
    char *t = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(0, __dev_st_2_json(&r, &t, &n));
    std::string s = t ? t : "";
    EXPECT_EQ(s.size() + 1, n);
    pal_free(t);
    return s;
}

// The text as cJSON prints it: members and their order as stored, without layout blanks.
std::string canonical(const std::string &text)
{
    cJSON *j = cJSON_Parse(text.c_str());
    char *p = j ? cJSON_PrintUnformatted(j) : nullptr;
    std::string s = p ? p : "<not json>";
    cJSON_free(p);
    cJSON_Delete(j);
    return s;
}

int load_all(std::vector<subdev_dev_if> *out)
{
    return subdev_sto_if_read_all(
        [](subdev_dev_if *r, uintptr_t u) {
            ((std::vector<subdev_dev_if> *)u)->push_back(*r);
            return 0;
        },
        (uintptr_t)out);
}

TEST_F(Store, RecordTextHasAllThirtyOneKeysInOrder)
{
    subdev_dev_if r = rec("A4C1380000000001", "key8dkx2", 3);
    put(r.fk, "fkey");
    r.oem = 5; // any non-zero field is true
    put(r.uuid, "u\"q\\1");
    r.uddd = 0x80000000u;
    r.uddd2 = 0x10000003u;
    r.bc_addr = 0x1a2b;
    r.bind = 1;
    r.attr_num = 2;
    r.attr[0].tp = 9;
    put(r.attr[0].ver, "2.1.0");
    r.attr[1].tp = 12;
    put(r.attr[1].ver, "0.0.1");
    put(r.sign, "notkept");
    r.dev_attr = 0x800;
    EXPECT_EQ("{\"id\":\"A4C1380000000001\",\"sw_ver\":\"1.0.0\",\"s_id\":\"key8dkx2\",\"pk\":\"pk_A4C1380000\","
              "\"fk\":\"fkey\",\"oem\":true,\"sm_dev_key\":null,\"sm_mac\":null,\"sigmesh_sync\":false,"
              "\"bc_addr\":6699,\"hb_tout\":0,\"act_time\":0,\"sm_sec_key\":null,\"v_id\":null,"
              "\"uuid\":\"u\\\"q\\\\1\",\"tp\":3,\"sub_tp\":0,\"abi\":0,\"bind\":true,\"sync\":false,"
              "\"uddd\":-2147483648,\"uddd2\":268435459,\"attr_num\":2,\"mst_tp_0\":9,\"mst_ver_0\":\"2.1.0\","
              "\"mst_tp_1\":12,\"mst_ver_1\":\"0.0.1\",\"mst_tp_2\":0,\"mst_ver_2\":null,\"mst_tp_3\":0,"
              "\"mst_ver_3\":null}",
              canonical(to_json(r)));

    subdev_dev_if b;
    memset(&b, 0x5a, sizeof b);
    ASSERT_EQ(0, __dev_json_2_st(to_json(r).c_str(), &b));
    EXPECT_EQ(0x80000000u, b.uddd);
    EXPECT_STREQ("u\"q\\1", b.uuid);
    EXPECT_EQ(1, b.oem);
    EXPECT_EQ(0x1a2b, b.bc_addr);
    EXPECT_EQ((char)0x5a, b.sign[0]); // not a stored field: left as it was
}

TEST_F(Store, OnlyTheFirstFourAttributesAreStored)
{
    subdev_dev_if r = rec("dev6");
    r.attr_num = 6;
    for (int i = 0; i < 6; i++) {
        r.attr[i].tp = (uint8_t)(20 + i);
        put(r.attr[i].ver, "1." + std::to_string(i));
    }
    ASSERT_EQ(0, subdev_sto_if_write(&r));
    restart_stores();
    std::vector<subdev_dev_if> got;
    ASSERT_EQ(0, load_all(&got));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(6, got[0].attr_num);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(20 + i, got[0].attr[i].tp);
        EXPECT_EQ("1." + std::to_string(i), got[0].attr[i].ver);
    }
    for (int i = 4; i < 6; i++) {
        EXPECT_EQ(0, got[0].attr[i].tp);
        EXPECT_STREQ("", got[0].attr[i].ver);
    }
}

TEST_F(Store, ParseRules)
{
    std::string base = to_json(rec("p1"));
    auto with = [&](const std::string &key, const std::string &val) {
        std::string s = base;
        size_t at = s.find("\"" + key + "\":");
        size_t from = at + key.size() + 3;
        size_t to = s.find_first_of(",}", from);
        return s.substr(0, from) + val + s.substr(to);
    };
    auto without = [&](const std::string &key) {
        std::string s = base;
        size_t at = s.find("\"" + key + "\":");
        size_t to = s.find(',', at);
        return s.substr(0, at) + s.substr(to + 1);
    };
    struct { std::string text; int want; } cases[] = {
        {base, 0},
        {with("tp", "300"), -1},
        {with("tp", "-1"), -1},
        {with("tp", "\"3\""), -9},
        {with("bind", "1"), -9},
        {with("bc_addr", "65536"), -1},
        {with("id", "\"" + std::string(26, 'a') + "\""), -1},
        {with("id", "\"" + std::string(25, 'a') + "\""), 0},
        {with("uuid", "null"), 0},
        {without("uuid"), 0},
        {"{\"id\":", -8},
        {"not json", -8},
    };
    for (auto &c : cases) {
        subdev_dev_if r;
        memset(&r, 0x33, sizeof r);
        EXPECT_EQ(c.want, __dev_json_2_st(c.text.c_str(), &r)) << c.text;
        if (c.want == 0) {
            EXPECT_STREQ("", r.uuid) << c.text;
        }
    }
}

TEST_F(Store, LoadSkipsABadRecordAndKeepsIt)
{
    ASSERT_EQ(0, subdev_sto_if_write_raw("a1", to_json(rec("a1")).c_str()));
    ASSERT_EQ(0, subdev_sto_if_write_raw("a2", "{\"id\":\"a2\",\"tp\":"));
    ASSERT_EQ(0, subdev_sto_if_write_raw("a3", to_json(rec("a3")).c_str()));
    std::string a4 = to_json(rec("a4"));
    a4.replace(a4.find("\"tp\":10"), 7, "\"tp\":300");
    ASSERT_EQ(0, subdev_sto_if_write_raw("a4", a4.c_str()));
    LogCapture log;
    std::vector<subdev_dev_if> got;
    ASSERT_EQ(0, load_all(&got));
    ASSERT_EQ(2u, got.size());
    EXPECT_STREQ("a1", got[0].id);
    EXPECT_STREQ("a3", got[1].id);
    EXPECT_TRUE(log.has("a2 fail -8"));
    EXPECT_EQ(4u, subdev_sto_if_num());
    EXPECT_EQ("{\"id\":\"a2\",\"tp\":", stored(SUBDEV_TBL_DDI, "a2"));
}

TEST_F(Store, ReadNextWalksTheTable)
{
    for (const char *id : {"n1", "n2"}) {
        subdev_dev_if r = rec(id);
        ASSERT_EQ(0, subdev_sto_if_write(&r));
    }
    uint32_t cur = 0;
    subdev_dev_if r;
    ASSERT_EQ(0, subdev_sto_if_read_next(&cur, &r));
    EXPECT_STREQ("n1", r.id);
    ASSERT_EQ(0, subdev_sto_if_read_next(&cur, &r));
    EXPECT_STREQ("n2", r.id);
    EXPECT_EQ(-6, subdev_sto_if_read_next(&cur, &r));
    EXPECT_EQ(2u, cur);
}

TEST_F(Store, MaximumCountSizesTheTablesAtFirstUse)
{
    EXPECT_EQ(0, subdev_limit_set_max_cnt(0));
    EXPECT_EQ(0, subdev_limit_set_max_cnt(1025));
    EXPECT_EQ(200u, subdev_limit_get_max_cnt());
    EXPECT_EQ(1, subdev_limit_set_max_cnt(1024));
    EXPECT_EQ(1, subdev_limit_set_max_cnt(10));
    ASSERT_EQ(0, subdev_sto_rcd_init());
    EXPECT_EQ(10240u, subdev_sto_get_tbl_size());
    uint32_t max = 0;
    ASSERT_EQ(0, rcd_db_max_len_get(SUBDEV_TBL_SCHEMA_VER, &max));
    EXPECT_EQ(10240u, max);
    EXPECT_EQ(1, subdev_limit_set_max_cnt(20));
    EXPECT_EQ(10240u, subdev_sto_get_tbl_size()); // until the next start
}

TEST_F(Store, LegacyKeyValueItemsMoveOnce)
{
    GW_DESC_IF_S di = {};
    put(di.s_id, "GWS");
    ASSERT_EQ(0, wd_gw_desc_if_write(&di));
    std::string ab = "{\"id\":\"AB\",\"s_id\":\"S1\",\"tp\":3,\"bind\":true}";
    std::string cd = "{\"id\":\"CD\",\"s_id\":\"GWS\",\"bind\":true}";
    ASSERT_EQ(0, wd_common_write("ddi-AB", (const uint8_t *)ab.data(), (uint32_t)ab.size()));
    ASSERT_EQ(0, wd_common_write("ddi-CD", (const uint8_t *)cd.data(), (uint32_t)cd.size()));
    ASSERT_EQ(0, wd_common_write("ddi-XX", (const uint8_t *)"{}", 2));
    ASSERT_EQ(0, wd_common_write("S1", (const uint8_t *)"[{\"id\":1}]", 10));
    ASSERT_EQ(0, wd_common_write("GWS", (const uint8_t *)"[{\"id\":2}]", 10));
    ASSERT_EQ(0, subdev_sto_rcd_init());
    EXPECT_EQ(ab, stored(SUBDEV_TBL_DDI, "AB"));
    EXPECT_EQ(cd, stored(SUBDEV_TBL_DDI, "CD"));
    EXPECT_EQ("[{\"id\":1}]", stored(SUBDEV_TBL_SCHEMA, "S1"));
    EXPECT_EQ("[{\"id\":2}]", stored(SUBDEV_TBL_SCHEMA, "GWS"));
    EXPECT_EQ("<none>", kv("ddi-AB"));
    EXPECT_EQ("<none>", kv("ddi-XX"));
    EXPECT_EQ("<none>", kv("S1"));
    EXPECT_EQ("[{\"id\":2}]", kv("GWS")); // the gateway's own schema stays
    std::vector<subdev_dev_if> got;
    ASSERT_EQ(0, load_all(&got));
    EXPECT_EQ(2u, got.size());
}

TEST_F(Store, LegacyTableMovesAndIsDroppedOnlyWhenCopiedWhole)
{
    ASSERT_EQ(0, subdev_sto_rcd_init()); // the current tables exist already
    subdev_sto_rcd_deinit();
    ASSERT_EQ(0, rcd_db_create(SUBDEV_TBL_LEGACY_DDI, 8192));
    std::string a = to_json(rec("L1")), b = to_json(rec("L2"));
    ASSERT_EQ(0, rcd_entry_kv_write(SUBDEV_TBL_LEGACY_DDI, "L1", (const uint8_t *)a.c_str(), (uint32_t)a.size() + 1));
    ASSERT_EQ(0, rcd_entry_kv_write(SUBDEV_TBL_LEGACY_DDI, "L2", (const uint8_t *)b.c_str(), (uint32_t)b.size() + 1));
    rcd_db_close(SUBDEV_TBL_LEGACY_DDI);

    // A first start whose copies fail keeps the legacy table.
    rcd_io_fail_writes(0, -1);
    subdev_sto_rcd_init();
    rcd_io_fail_writes(-1, 0);
    subdev_sto_rcd_deinit();
    int exist = 0;
    ASSERT_EQ(0, rcd_db_is_exist(SUBDEV_TBL_LEGACY_DDI, &exist));
    EXPECT_EQ(1, exist);

    ASSERT_EQ(0, subdev_sto_rcd_init());
    EXPECT_EQ(a, stored(SUBDEV_TBL_DDI, "L1"));
    EXPECT_EQ(b, stored(SUBDEV_TBL_DDI, "L2"));
    ASSERT_EQ(0, rcd_db_is_exist(SUBDEV_TBL_LEGACY_DDI, &exist));
    EXPECT_EQ(0, exist);
}

TEST_F(Store, CadVersionConversion)
{
    struct { const char *cadv; bool converts; } cases[] = {
        {"1.0.2", true}, {"1.0.3", false}, {"1.0.10", true}, {"1.0.5", false}, {"", false}};
    for (auto &c : cases) {
        subdev_dev_if r = rec("c1", "s", 1);
        r.attr_num = 1;
        r.attr[0].tp = 5;
        ASSERT_EQ(0, subdev_sto_if_write(&r));
        subdev_dev_if u = rec("c2", "s", 7); // unknown old type: left as stored
        ASSERT_EQ(0, subdev_sto_if_write(&u));
        GW_DESC_IF_S di = {};
        put(di.cadv, c.cadv);
        ASSERT_EQ(0, wd_gw_desc_if_write(&di));
        ASSERT_EQ(0, subdev_sto_cad_ver_compat());
        std::vector<subdev_dev_if> got;
        load_all(&got);
        ASSERT_EQ(2u, got.size());
        std::map<std::string, subdev_dev_if> by;
        for (auto &g : got)
            by[g.id] = g;
        EXPECT_EQ(c.converts ? 9 : 1, by["c1"].tp) << c.cadv;
        EXPECT_EQ(c.converts ? 1 : 5, by["c1"].attr[0].tp) << c.cadv;
        EXPECT_EQ(7, by["c2"].tp) << c.cadv;
    }
}

TEST_F(Store, GatewaySchemaMovesBackToTheKeyValueStore)
{
    GW_DESC_IF_S di = {};
    put(di.s_id, "gwsch");
    ASSERT_EQ(0, wd_gw_desc_if_write(&di));
    ASSERT_EQ(0, subdev_sto_schema_write("gwsch", "[{\"id\":1,\"type\":\"obj\"}]"));
    ASSERT_EQ(0, subdev_sto_schema_ver_write("gwsch", "{\"version\":\"2\",\"update\":false}"));
    ASSERT_EQ(0, subdev_sto_gw_schema_compat());
    char *t = nullptr;
    ASSERT_EQ(0, wd_gw_schema_read("gwsch", &t));
    EXPECT_STREQ("[{\"id\":1,\"type\":\"obj\"}]", t);
    pal_free(t);
    ASSERT_EQ(0, wd_gw_schema_read_ver("gwsch", &t));
    EXPECT_STREQ("{\"version\":\"2\",\"update\":false}", t);
    pal_free(t);
}

TEST_F(Store, SchemaDeleteTakesItsVersionRecord)
{
    ASSERT_EQ(0, subdev_sto_schema_write("s9", "[]"));
    ASSERT_EQ(0, subdev_sto_schema_ver_write("s9", "{}"));
    EXPECT_EQ(0, subdev_sto_schema_delete("s9"));
    char *t = nullptr;
    EXPECT_EQ(-17, subdev_sto_schema_read("s9", &t));
    EXPECT_EQ(-17, subdev_sto_schema_ver_read("s9", &t));
    EXPECT_EQ(nullptr, t);
}

TEST_F(Store, DeviceKeys)
{
    const uint8_t key[16] = {0, 1, 2, 3, 0xab, 0xcd, 0xef, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
    ASSERT_EQ(0, subdev_sto_encrypt_key_write("000D6F0000ABCDEF", key));
    EXPECT_EQ("{\"key\":\"00010203ABCDEF0708090A0B0C0D0EFF\"}", kv("encrypt-000D6F0000ABCDEF"));
    uint8_t back[16] = {};
    ASSERT_EQ(0, subdev_sto_encrypt_key_read("000D6F0000ABCDEF", back));
    EXPECT_EQ(0, memcmp(key, back, 16));
    // The item key is cut to 31 characters.
    ASSERT_EQ(0, subdev_sto_encrypt_key_write("0123456789012345678901234", key));
    EXPECT_NE("<none>", kv("encrypt-01234567890123456789012"));
    EXPECT_EQ(-6, subdev_sto_encrypt_key_read("absent", back));
    struct { const char *value; } bad[] = {
        {"{\"key\":\"00010203ABCDEF0708090A0B0C0D0EF\"}"},
        {"{\"key\":\"00010203ABCDEF0708090A0B0C0D0EFF0\"}"},
        {"{\"other\":1}"},
        {"nope"},
    };
    for (auto &b : bad) {
        ASSERT_EQ(0, wd_common_write("encrypt-bad", (const uint8_t *)b.value, (uint32_t)strlen(b.value)));
        EXPECT_EQ(-8, subdev_sto_encrypt_key_read("bad", back)) << b.value;
    }
    EXPECT_EQ(0, subdev_sto_encrypt_key_delete("000D6F0000ABCDEF"));
    EXPECT_EQ(-6, subdev_sto_encrypt_key_read("000D6F0000ABCDEF", back));
}

TEST_F(Store, MeshRecord)
{
    subdev_sigmesh_net_info in = {};
    EXPECT_EQ(-6, wd_gw_sigmesh_if_read(&in));
    put(in.net_key, "00112233445566778899aabbccddeeff");
    put(in.app_key, "ffeeddccbbaa99887766554433221100");
    in.node_id = 0x7ffe;
    ASSERT_EQ(0, wd_gw_sigmesh_if_write(&in));
    subdev_sigmesh_net_info out = {};
    ASSERT_EQ(0, wd_gw_sigmesh_if_read(&out));
    EXPECT_STREQ(in.net_key, out.net_key);
    EXPECT_STREQ(in.app_key, out.app_key);
    EXPECT_EQ(0x7ffe, out.node_id);
}

TEST_F(Store, BatchUnderBackupRestoresAnUnfinishedBatchFirst)
{
    subdev_dev_if r = rec("b1");
    ASSERT_EQ(0, subdev_sto_if_write(&r));
    // A batch that ran once: the copy is removed at its end.
    EXPECT_EQ(7, subdev_sto_if_set_with_backup([](uintptr_t) { return 7; }));
    EXPECT_NE(0, rcd_file_backup_exist(SUBDEV_TBL_DDI));
    // A batch cut short (its copy left behind): the next batch starts from the copy.
    ASSERT_EQ(0, rcd_file_backup(SUBDEV_TBL_DDI));
    ASSERT_EQ(0, subdev_sto_if_delete("b1"));
    EXPECT_EQ(0, subdev_sto_if_set_with_backup([](uintptr_t) {
        return subdev_sto_if_num() == 1 ? 0 : -5;
    }));
    EXPECT_NE("<none>", stored(SUBDEV_TBL_DDI, "b1"));

    // A batch that fails half-way leaves the records as they were before it.
    subdev_dev_if r2 = rec("b2");
    ASSERT_EQ(0, subdev_sto_if_write(&r2));
    EXPECT_EQ(-9, subdev_sto_if_set_with_backup([](uintptr_t) {
        subdev_sto_if_delete("b1");
        subdev_dev_if r3 = rec("b3");
        subdev_sto_if_write(&r3);
        return -9;
    }));
    EXPECT_NE("<none>", stored(SUBDEV_TBL_DDI, "b1"));
    EXPECT_NE("<none>", stored(SUBDEV_TBL_DDI, "b2"));
    EXPECT_EQ("<none>", stored(SUBDEV_TBL_DDI, "b3"));
    EXPECT_EQ(2u, subdev_sto_if_num());
    EXPECT_NE(0, rcd_file_backup_exist(SUBDEV_TBL_DDI));
}

// The shape of the normal-mode conversion after an engineering period: unbound records deleted,
// bound ones made unbound. A process killed in the middle of it leaves, once the next update has
// recovered, either every old record or every new one.
TEST_F(Store, KilledBatchLeavesTheOldOrTheNewRecords)
{
    const int kN = 24;
    auto id_of = [](int i) {
        char id[32];
        snprintf(id, sizeof id, "00124b00000000%02d", i);
        return std::string(id);
    };
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, subdev_sto_if_delete_all());
        for (int i = 0; i < kN; i++) {
            subdev_dev_if r = rec(id_of(i));
            r.bind = i % 3 ? 1 : 0;
            ASSERT_EQ(0, subdev_sto_if_write(&r));
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            subdev_sto_if_set_with_backup([](uintptr_t) {
                subdev_sto_if_read_all(
                    [](subdev_dev_if *r, uintptr_t) { return r->bind ? 0 : subdev_sto_if_delete(r->id); }, 0);
                return subdev_sto_if_read_all(
                    [](subdev_dev_if *r, uintptr_t) {
                        r->bind = 0;
                        return subdev_sto_if_write(r);
                    },
                    0);
            });
            _exit(0);
        }
        usleep((useconds_t)(round * 1500));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // The next start: the tables opened anew, the next update recovers an interrupted one.
        close_stores();
        open_stores();
        EXPECT_EQ(0, subdev_sto_if_set_with_backup([](uintptr_t) { return 0; }));
        std::vector<subdev_dev_if> recs;
        ASSERT_EQ(0, load_all(&recs));
        int bound = 0;
        for (const subdev_dev_if &r : recs)
            bound += r.bind ? 1 : 0;
        bool old_state = recs.size() == (size_t)kN && bound == kN - (kN + 2) / 3;
        bool new_state = recs.size() == (size_t)(kN - (kN + 2) / 3) && bound == 0;
        EXPECT_TRUE(old_state || new_state) << recs.size() << " records, " << bound << " bound";
    }
}

TEST_F(Store, ResetEmptiesEverything)
{
    subdev_dev_if r = rec("r1");
    ASSERT_EQ(0, subdev_sto_if_write(&r));
    ASSERT_EQ(0, subdev_sto_schema_write("sch1", "[]"));
    ASSERT_EQ(0, subdev_sto_schema_ver_write("sch1", "{}"));
    const uint8_t key[16] = {1};
    ASSERT_EQ(0, subdev_sto_encrypt_key_write("r1", key));
    ASSERT_EQ(0, subdev_sto_encrypt_key_write("r2", key));
    EXPECT_EQ(0, gw_subdev_sto_reset());
    EXPECT_EQ(0u, subdev_sto_if_num());
    uint32_t n = 9;
    ASSERT_EQ(0, rcd_entry_num_get(SUBDEV_TBL_SCHEMA, &n));
    EXPECT_EQ(0u, n);
    ASSERT_EQ(0, rcd_entry_num_get(SUBDEV_TBL_SCHEMA_VER, &n));
    EXPECT_EQ(0u, n);
    uint8_t back[16];
    EXPECT_EQ(-6, subdev_sto_encrypt_key_read("r1", back));
    EXPECT_EQ(-6, subdev_sto_encrypt_key_read("r2", back));
}

} // namespace

// Data centre SQLite mirror on real files: creation, reading back, repairing an existing file,
// storing, and what fails.
#include <unistd.h>

#include "data_center_test_util.h"

using app::Data_center;
using dct::Board;
using dct::boolean;
using dct::js;
using dct::num;
using dct::Sql;
using dct::str;

namespace {

// Runs fn and returns what it printed. GoogleTest allows one stdout capture at a time, so fn must
// not call stdout_of itself. A failed EXPECT inside fn also prints into the captured text.
std::string stdout_of(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}

// Creates both database files from nothing, then inspects them through separate connections: table
// names, column declarations, and the default row.
TEST(DataCenterDb, FreshStartCreatesTablesWithDefaults)
{
    Board b("1");
    {
        Data_center dc(dct::kIot);
        Data_center cfg(dct::kCfg);
        EXPECT_TRUE(dc.db_created_at_start());
        EXPECT_TRUE(cfg.db_created_at_start());
    }
    // Opened after the block above has destroyed both instances, so the checks see what reached
    // the file and nothing held in memory.
    Sql iot(b.db());
    EXPECT_EQ(iot.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"switch", "sys"}));
    EXPECT_EQ(iot.one("SELECT count(*) FROM sys"), "1");
    EXPECT_EQ(iot.one("SELECT count(*) FROM switch"), "1");
    // The uuid column has no declared default, as cols[0] shows below, so this value has to come
    // from the inserted row.
    EXPECT_EQ(iot.one("SELECT uuid FROM sys"), "00000000-0000-0000-0000-000000000001");

    std::vector<std::string> cols = iot.columns("sys");
    // An ASSERT, because the lines below index up to cols[39] and would read out of bounds on a
    // shorter list. Each entry reads name|type|default, with <null> where no default is declared.
    ASSERT_EQ(cols.size(), 40u);
    EXPECT_EQ(cols[0], "uuid|TEXT|<null>");
    EXPECT_EQ(cols[1], "ui_theme|INTEGER|0");
    EXPECT_EQ(cols[7], "is_1st_startup|INTEGER|1");
    EXPECT_EQ(cols[19], "set_addr_select|TEXT|' '");
    EXPECT_EQ(cols[39], "lswitch_name_3|TEXT|'开关3'");
    EXPECT_EQ(iot.columns("switch").size(), 7u);
    EXPECT_EQ(iot.one("SELECT lswitch_3, countdown_1 FROM switch"), "0|0");
    EXPECT_EQ(iot.one("SELECT set_lum, set_addr_coor, setScrOffIsEn FROM sys"), "800|42.771030+129.425750|1");

    Sql cfg(b.db(dct::kCfg));
    EXPECT_EQ(cfg.rows("SELECT name FROM sqlite_master WHERE type = 'table'"), (std::vector<std::string>{"cfg"}));
    EXPECT_EQ(cfg.one("SELECT workmode, engr_fd, engr_ip, engr_port, engr_version FROM cfg"),
              "0|4|192.168.33.44|3341|");

    // The sqlite3 tool sees the same.
    std::string out;
    // Needs the sqlite3 command on the machine. The path stands in single quotes for the shell, so
    // it must not contain one.
    EXPECT_EQ(fx::sh("sqlite3 '" + b.db(dct::kCfg) + "' 'SELECT engr_ip FROM cfg'", &out), 0);
    EXPECT_EQ(out, "192.168.33.44\n");
}

// One row of the round trip: where the value goes, how it is built, the raw column text expected
// in the file, and the JSON text expected after a restart.
struct StoreCase {
    const char *table;
    const char *item;
    // A factory and not a ready node: the test hands the new node to the write call and never
    // frees it. The lambdas in the table capture nothing, so they convert to this plain pointer.
    cJSON *(*make)();
    const char *stored; // column text after the store
    // JSON text, so a string carries its surrounding quotes and escapes here, unlike in stored.
    const char *read_back;
};

class DataCenterStore : public ::testing::TestWithParam<StoreCase> {};

// Writes through one instance, lets it go, checks the file directly, then reads through a second
// instance whose memory can only have been filled from the file.
TEST_P(DataCenterStore, StoredValueSurvivesARestart)
{
    const StoreCase &c = GetParam();
    Board b("1");
    {
        Data_center dc(dct::kIot);
        EXPECT_TRUE(dc.z8_dbRam_writeItem(c.table, c.item, c.make(), DAS_UI, true));
    }
    Sql sql(b.db());
    EXPECT_EQ(sql.one(std::string("SELECT \"") + c.item + "\" FROM \"" + c.table + "\""), c.stored);
    Data_center again(dct::kIot);
    // False tells a start on an existing file from one that had to create it. True here would mean
    // the stored value had been replaced by a new database.
    EXPECT_FALSE(again.db_created_at_start());
    EXPECT_EQ(js(again.dbRam_readItem(c.table, c.item)), c.read_back);
}

// 42.9 is cut to 42, not rounded. 4294967295 does not fit a signed 32-bit integer and must still
// come back whole. Booleans are stored as 1 or 0 and return as JSON booleans. The strings with
// quotes and SQL text must come back character for character, which holds because the value is
// bound as a parameter and never pasted into the statement.
INSTANTIATE_TEST_SUITE_P(
    Values, DataCenterStore,
    ::testing::Values(StoreCase{"switch", "lswitch_1", [] { return boolean(true); }, "1", "true"},
                      StoreCase{"sys", "asr_en", [] { return boolean(false); }, "0", "false"},
                      StoreCase{"sys", "set_vol", [] { return num(42.9); }, "42", "42"},
                      StoreCase{"sys", "weather_temp", [] { return num(4294967295.0); }, "4294967295", "4294967295"},
                      StoreCase{"sys", "setProv", [] { return str("Ji'lin \"省\""); }, "Ji'lin \"省\"",
                                R"("Ji'lin \"省\"")"},
                      StoreCase{"sys", "shotcut1", [] { return str("x'); DROP TABLE sys; --"); },
                                "x'); DROP TABLE sys; --", R"("x'); DROP TABLE sys; --")"}));

// Names are matched without regard to case, and the statement is built from the registered
// spelling: "SYS" and "Set_Vol" become "sys" and "set_vol". The logged statement shows this
// together with the ?1 placeholder for the value.
TEST(DataCenterDb, StoreUsesTheRegisteredNames)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::string out = stdout_of([&] { EXPECT_TRUE(dc.z8_dbRam_writeItem("SYS", "Set_Vol", num(7), DAS_UI)); });
    EXPECT_NE(out.find("UPDATE \"sys\" SET \"set_vol\" = ?1"), std::string::npos) << out;
    Sql sql(b.db());
    EXPECT_EQ(sql.one("SELECT set_vol FROM sys"), "7");
}

// Table and column names cannot be bound as parameters, so they have to match a registered name
// before they enter a statement. A name that does not match gives false on a write and null on a
// read.
TEST(DataCenterDb, DirectStoreRefusesUnregisteredNames)
{
    Board b("1");
    Data_center dc(dct::kIot);
    // One node serves all the writes below and is deleted by the test, because z8_db_writeItem
    // borrows its value, unlike z8_dbRam_writeItem.
    cJSON *v = num(1);
    EXPECT_FALSE(dc.z8_db_writeItem("sys", "set_vol\" = 0; DROP TABLE sys; --", v));
    EXPECT_FALSE(dc.z8_db_writeItem("sys\"; DROP TABLE switch; --", "set_vol", v));
    EXPECT_EQ(dc.z8_db_readItem("sys", "x\" FROM sqlite_master; --", cJSON_Number), nullptr);
    EXPECT_TRUE(dc.z8_db_writeItem("sys", "SET_LUM", v));
    cJSON_Delete(v);
    Sql sql(b.db());
    EXPECT_EQ(sql.one("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "2");
    // set_vol still has its default 80, so the refused calls changed nothing, while the one
    // accepted write set set_lum to 1.
    EXPECT_EQ(sql.one("SELECT set_vol, set_lum FROM sys"), "80|1");
}

// A new value is compared with the one in memory, not with the file. Memory holds 80 and the file
// 11: writing 80 counts as equal, returns true and leaves 11 in place, while writing 81 differs
// and reaches the file.
TEST(DataCenterDb, EqualWriteStoresNothing)
{
    Board b("1");
    Data_center dc(dct::kIot);
    Sql sql(b.db());
    ASSERT_TRUE(sql.exec("UPDATE sys SET set_vol = 11")); // behind the instance's back
    EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", "set_vol", num(80), DAS_UI));
    EXPECT_EQ(sql.one("SELECT set_vol FROM sys"), "11");
    EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", "set_vol", num(81), DAS_UI));
    EXPECT_EQ(sql.one("SELECT set_vol FROM sys"), "81");
}

// SQLite accepts text in a column declared as a number, so reading has to cope with it. Text
// without a number gives 0 and not the default: 'abc' in set_lum reads 0, not 800. For booleans
// '0' is false and another number such as '7' is true.
TEST(DataCenterDb, StoredTextInANumberColumnReadsZero)
{
    Board b("1");
    { Data_center dc(dct::kIot); }
    {
        Sql sql(b.db());
        ASSERT_TRUE(sql.exec("UPDATE sys SET set_lum = 'abc', set_vol = '', wifi_onoff = '0', asr_en = '7'"));
    }
    Data_center dc(dct::kIot);
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_lum")), "0");
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "0");
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "wifi_onoff")), "false");
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "asr_en")), "true");
}

// Starting on a file that lacks columns adds them and fills in their defaults without resetting
// the rest of the row.
TEST(DataCenterDb, MissingColumnIsAddedWithTheDefault)
{
    Board b("1");
    { Data_center dc(dct::kIot); }
    {
        Sql sql(b.db());
        ASSERT_TRUE(sql.exec("ALTER TABLE sys DROP COLUMN set_uh_nv"));
        ASSERT_TRUE(sql.exec("ALTER TABLE sys DROP COLUMN set_addr_coor"));
        ASSERT_TRUE(sql.exec("ALTER TABLE switch DROP COLUMN countdown_2"));
        // A value other than the default 80, so that reading 33 later proves the existing row was
        // kept and not inserted anew.
        ASSERT_TRUE(sql.exec("UPDATE sys SET set_vol = 33"));
    }
    {
        Data_center dc(dct::kIot);
        EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_uh_nv")), "true");
        EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "33");
    }
    Sql sql(b.db());
    std::vector<std::string> cols = sql.columns("sys");
    // The repaired columns are declared as TEXT with no default clause, unlike those of a new
    // table. The default therefore has to be written into the existing row, which the SELECT below
    // confirms.
    EXPECT_EQ(cols[cols.size() - 2], "set_uh_nv|TEXT|<null>"); // added after the older columns
    EXPECT_EQ(cols.back(), "set_addr_coor|TEXT|<null>");
    EXPECT_EQ(sql.one("SELECT set_uh_nv, set_addr_coor FROM sys"), "1|42.771030+129.425750");
    EXPECT_EQ(sql.one("SELECT countdown_2 FROM switch"), "0");

    // This start finds the columns present, so it reads the stored text: "1" in the TEXT column
    // must still become the boolean true.
    Data_center again(dct::kIot);
    EXPECT_EQ(js(again.dbRam_readItem("sys", "set_uh_nv")), "true");
    EXPECT_EQ(js(again.dbRam_readItem("sys", "set_addr_coor")), "\"42.771030+129.425750\"");
    EXPECT_TRUE(again.z8_dbRam_writeItem("sys", "set_uh_nv", boolean(false), DAS_UI));
    EXPECT_EQ(sql.one("SELECT set_uh_nv FROM sys"), "0");
}

// A missing table is rebuilt with its single default row while the other table keeps its data,
// here set_vol at 12.
TEST(DataCenterDb, MissingTableIsCreated)
{
    Board b("1");
    { Data_center dc(dct::kIot); }
    {
        Sql sql(b.db());
        ASSERT_TRUE(sql.exec("DROP TABLE switch"));
        ASSERT_TRUE(sql.exec("UPDATE sys SET set_vol = 12"));
    }
    {
        Data_center dc(dct::kIot);
        // The flag is about the file and not its tables: the file was there, so it stays false
        // although a table was created.
        EXPECT_FALSE(dc.db_created_at_start());
        EXPECT_EQ(js(dc.dbRam_readItem("switch", "lswitch_1")), "false");
        EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "12");
        EXPECT_TRUE(dc.z8_dbRam_writeItem("switch", "lswitch_1", boolean(true), DAS_UI));
    }
    Sql sql(b.db());
    EXPECT_EQ(sql.columns("switch").size(), 7u);
    EXPECT_EQ(sql.columns("switch")[1], "lswitch_3|INTEGER|0");
    EXPECT_EQ(sql.one("SELECT count(*) FROM switch"), "1");
    EXPECT_EQ(sql.one("SELECT lswitch_1 FROM switch"), "1");
    Data_center again(dct::kIot);
    EXPECT_EQ(js(again.dbRam_readItem("switch", "lswitch_1")), "true");
}

// When the table exists but has no row, a start inserts the default row. The earlier 10 is gone
// with the deleted row, so 80 is read, and later writes work again.
TEST(DataCenterDb, MissingRowIsInsertedAgain)
{
    Board b("1");
    {
        Data_center dc(dct::kIot);
        EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", "set_vol", num(10), DAS_UI));
    }
    {
        Sql sql(b.db());
        ASSERT_TRUE(sql.exec("DELETE FROM sys"));
    }
    {
        Data_center dc(dct::kIot);
        EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "80"); // the row came back with its defaults
        EXPECT_EQ(js(dc.dbRam_readItem("sys", "asr_en")), "true");
        EXPECT_EQ(js(dc.dbRam_readItem("sys", "weather")), "\"22\"");
        EXPECT_TRUE(dc.z8_dbRam_writeItem("sys", "set_vol", num(20), DAS_UI));
    }
    Sql sql(b.db());
    // Selecting plain columns beside count(*) is allowed in SQLite and is unambiguous here because
    // there is one row. The uuid is restored too.
    EXPECT_EQ(sql.one("SELECT count(*), uuid, set_vol FROM sys"), "1|00000000-0000-0000-0000-000000000001|20");
}

// An UPDATE on an empty table changes no row and still succeeds in SQLite, so a store must notice
// this. Afterwards the table has one row again, holding the new value.
TEST(DataCenterDb, RowDeletedWhileRunningIsNotLost)
{
    Board b("1");
    Data_center dc(dct::kIot);
    Sql sql(b.db());
    ASSERT_TRUE(sql.exec("DELETE FROM switch"));
    EXPECT_TRUE(dc.z8_dbRam_writeItem("switch", "lswitch_2", boolean(true), DAS_UI));
    EXPECT_EQ(sql.one("SELECT count(*), lswitch_2 FROM switch"), "1|1");
}

// NULL means "no value" and gives the item's default, unlike unusable text, which reads 0. The
// direct read from the file follows the same rule.
TEST(DataCenterDb, NullColumnsReadAsDefaults)
{
    Board b("1");
    { Data_center dc(dct::kIot); }
    {
        Sql sql(b.db());
        ASSERT_TRUE(sql.exec("UPDATE sys SET set_vol = NULL, asr_en = NULL, weather = NULL"));
    }
    Data_center dc(dct::kIot);
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "80");
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "asr_en")), "true");
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "weather")), "\"22\"");
    EXPECT_EQ(js(dc.z8_db_readItem("sys", "set_vol", cJSON_Number)), "80");
}

// Dropping the table under a running instance makes the store fail. The call returns false, but
// memory and callbacks are served regardless, so false does not mean that nothing changed.
TEST(DataCenterDb, FailedStoreIsLoggedAsAnError)
{
    Board b("1");
    Data_center dc(dct::kIot);
    std::vector<dct::Change> seen;
    dc.reg_dataActiveCb("switch", dct::recorder(&seen));
    {
        Sql sql(b.db());
        ASSERT_TRUE(sql.exec("DROP TABLE switch"));
    }
    // Starts as true so that the check below fails if the call did not assign its result.
    bool ok = true;
    std::string out = stdout_of([&] { ok = dc.z8_dbRam_writeItem("switch", "lswitch_1", boolean(true), DAS_UI); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("QUARN_E"), std::string::npos) << out;
    EXPECT_NE(out.find("sqlite3_exec: no such table: switch"), std::string::npos) << out;
    EXPECT_NE(out.find("db_general1_writeItem ERROR!"), std::string::npos) << out;
    // The RAM value and the callback saw the change.
    EXPECT_EQ(js(dc.dbRam_readItem("switch", "lswitch_1")), "true");
    EXPECT_EQ(seen.size(), 1u);
}

// A number offered to a text item is turned down before the comparison and the SQL, so neither
// leaves a log line and the old value stays in memory.
TEST(DataCenterDb, WrongTypeWriteLogsOnlyTheEntryLine)
{
    Board b("1");
    Data_center dc(dct::kIot);
    bool ok = true;
    std::string out = stdout_of([&] { ok = dc.z8_dbRam_writeItem("sys", "setProv", num(3), DAS_UI); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("-- 1 dbRam_write-> [sys] [setProv]"), std::string::npos);
    EXPECT_EQ(out.find("need update"), std::string::npos);
    EXPECT_EQ(out.find("UPDATE"), std::string::npos);
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "setProv")), "\"\"");
}

// 4096 bytes of 'x' have no SQLite header, so the file cannot be read as a database. The instance
// still works from memory: the write returns false, yet 5 is read back afterwards.
TEST(DataCenterDb, DamagedFileStartsOnDefaults)
{
    Board b("1");
    std::string junk(4096, 'x');
    ASSERT_TRUE(fx::write_file(b.db(), junk));
    Data_center dc(dct::kIot);
    EXPECT_FALSE(dc.db_created_at_start());
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "80");
    EXPECT_FALSE(dc.z8_dbRam_writeItem("sys", "set_vol", num(5), DAS_UI));
    EXPECT_EQ(js(dc.dbRam_readItem("sys", "set_vol")), "5");
    std::string after;
    ASSERT_TRUE(fx::read_file(b.db(), &after));
    EXPECT_EQ(after, junk); // neither repaired nor re-created
}

// The argument of read_cfgOtaUpdate picks the source: true reads the file, false reads memory.
// db_clearCfgFlag changes the file alone, so the two answers differ after it.
TEST(DataCenterDb, StoredFlagAndRamValueDiffer)
{
    Board b("1");
    Data_center cfg(dct::kCfg);
    EXPECT_TRUE(cfg.z8_dbRam_writeItem("cfg", "ota_update_flag", boolean(true), DAS_LOCAL));
    EXPECT_TRUE(cfg.read_cfgOtaUpdate(true));
    cfg.db_clearCfgFlag("ota_update_flag");
    EXPECT_TRUE(cfg.read_cfgOtaUpdate(false)); // RAM unchanged until the next start
    EXPECT_FALSE(cfg.read_cfgOtaUpdate(true));
    EXPECT_FALSE(cfg.quarn_db_read_bool("cfg", "OTA_UPDATE_FLAG"));
    cfg.db_clearCfgFlag("no_such_flag"); // refused, logged
}

TEST(DataCenterDb, BoolReadFallsBackWhenTheColumnIsGone)
{
    Board b("1");
    Data_center cfg(dct::kCfg);
    // true is the opposite of the default, so reading true once the column is gone can only come
    // from memory.
    EXPECT_TRUE(cfg.z8_dbRam_writeItem("cfg", "workmode", boolean(true), DAS_LOCAL));
    {
        Sql sql(b.db(dct::kCfg));
        ASSERT_TRUE(sql.exec("ALTER TABLE cfg DROP COLUMN workmode"));
    }
    EXPECT_TRUE(cfg.quarn_db_read_bool("cfg", "workmode")); // the value in memory
    {
        Sql sql(b.db(dct::kCfg));
        ASSERT_TRUE(sql.exec("UPDATE cfg SET switch_mode = NULL"));
    }
    EXPECT_FALSE(cfg.quarn_db_read_bool("cfg", "switch_mode")); // NULL: the default
}

// Without its directory the database file cannot be opened, and the constructor ends the process.
// EXPECT_EXIT runs the block in a child process and matches both the exit status and the text on
// stderr.
TEST(DataCenterDbDeathTest, OpenFailureEndsTheProcess)
{
    Board b("1");
    ASSERT_EQ(fx::sh("rm -rf '" + b.root.at("/customer/hausgear") + "'"), 0);
    EXPECT_EXIT({ Data_center dc(dct::kIot); }, ::testing::ExitedWithCode(255), "line 50 return code: 14");
}

} // namespace

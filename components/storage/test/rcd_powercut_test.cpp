// Record databases and a power cut. The storage layer's power-cut model keeps what every write
// since a file's last sync replaced; the folder is copied as the disk holds it at the instant a
// change returned, and the copy is opened as the next start would open it. A change that returned
// without a sync is lost by the cut (the flush timer would only have synced it a second later);
// after rcd_db_flush, or after the flush timer's job, the change is whole, also in a database that
// its open created and after a write that expanded or merged the table. The timers stand still:
// the clock the software timers read is frozen for the whole binary.
#include "rcd_test_util.h"

#include "sto_cut.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

using namespace rdbt;

uint64_t frozen_clock(void) { return 1000000; }

enum class Sync { none, flush, timer_job };

class RcdCut : public RcdFixture {
protected:
    void SetUp() override
    {
        uni_time_set_ms_clock(frozen_clock);
        RcdFixture::SetUp();
        sto_cut_model(1);
    }
    void TearDown() override
    {
        sto_cut_model(0);
        RcdFixture::TearDown();
    }
    void sync(const std::string &db, Sync how)
    {
        if (how == Sync::flush)
            ASSERT_EQ(0, rcd_db_flush(db.c_str()));
        else if (how == Sync::timer_job)
            with(db, [](udb *h) { udb_flush_job_run(h); });
    }
    // The records of db as the next start finds them after a cut now: the folder copied as the
    // disk holds it, then opened under a root of its own (this run's databases are closed).
    std::vector<std::string> after_cut(const std::string &db, uint32_t max, int bak)
    {
        std::string cut_dir = root_.path() + "/cut";
        mkdir(cut_dir.c_str(), 0755);
        std::string image = cut_dir + "/rcdDb";
        EXPECT_EQ(0, sto_cut_copy_dir(dir().c_str(), image.c_str()));
        sto_cut_model(0);
        for (const std::string &n : opened_)
            rcd_db_close(n.c_str());
        opened_.clear();
        rcd_db_uninit();
        EXPECT_EQ(0, rcd_db_init("/cut"));
        std::vector<std::string> out;
        if (open(db, max, bak) == 0)
            out = walk(db);
        rcd_db_close(db.c_str());
        opened_.clear();
        rcd_db_uninit();
        EXPECT_EQ(0, rcd_db_init("/data"));
        return out;
    }
};

struct CutCase {
    const char *what;
    uint32_t max;
    int bak;
    void (*before)(RcdCut *t, const std::string &db); // then synced: on the disk before the change
    void (*change)(RcdCut *t, const std::string &db);
};

std::string val(int i) { return "value " + std::to_string(i) + std::string(40, 'x'); }

void three(RcdCut *, const std::string &db)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, rcd_entry_kv_write(db.c_str(), ("k" + std::to_string(i)).c_str(), bytes(val(i)),
                                        (uint32_t)val(i).size()));
}

void put(const std::string &db, const char *key, const std::string &v)
{
    ASSERT_EQ(0, rcd_entry_kv_write(db.c_str(), key, bytes(v), (uint32_t)v.size()));
}

const CutCase kCases[] = {
    {"new_key", 4096, 1, three, [](RcdCut *, const std::string &db) { put(db, "fresh", "a rule text"); }},
    {"overwrite", 4096, 1, three, [](RcdCut *, const std::string &db) { put(db, "k1", "newer value"); }},
    {"delete", 4096, 1, three, [](RcdCut *, const std::string &db) { ASSERT_EQ(0, rcd_entry_kv_delete(db.c_str(), "k2")); }},
    {"append", 4096, 1, three,
     [](RcdCut *, const std::string &db) {
         std::string v = "no key";
         ASSERT_EQ(0, rcd_entry_write(db.c_str(), bytes(v), (uint32_t)v.size()));
     }},
    {"several_then_one_sync", 4096, 1, three,
     [](RcdCut *, const std::string &db) {
         put(db, "r1", "rule one");
         put(db, "r2", "rule two");
         put(db, "k0", "rule zero again");
         ASSERT_EQ(0, rcd_entry_kv_delete(db.c_str(), "k1"));
     }},
    // The open created the file: its first change is all it holds.
    {"first_change_of_a_new_database", 4096, 1, nullptr,
     [](RcdCut *, const std::string &db) { put(db, "only", "the one record"); }},
    {"new_database_without_backup", 4096, 0, nullptr,
     [](RcdCut *, const std::string &db) { put(db, "only", "the one record"); }},
    // The 65th record doubles the table (a rewrite renamed into place), then is written.
    {"write_that_expands", 65536, 1,
     [](RcdCut *, const std::string &db) {
         for (int i = 0; i < 64; i++)
             put(db, ("k" + std::to_string(i)).c_str(), val(i));
     },
     [](RcdCut *, const std::string &db) { put(db, "k64", val(64)); }},
    // A full table with many retired entries is merged before the write.
    {"write_that_merges", 65536, 1,
     [](RcdCut *, const std::string &db) {
         for (int i = 0; i < 64; i++)
             put(db, i < 32 ? "same" : ("k" + std::to_string(i)).c_str(), val(i));
     },
     [](RcdCut *, const std::string &db) { put(db, "fresh", "after the merge"); }},
};

class RcdCutCases : public RcdCut, public ::testing::WithParamInterface<std::tuple<CutCase, Sync>> {};

TEST_P(RcdCutCases, AChangeIsWholeAfterACutOnceSyncedAndLostWithoutASync)
{
    const CutCase &c = std::get<0>(GetParam());
    const Sync how = std::get<1>(GetParam());
    const std::string db = std::string("cut_") + c.what;
    ASSERT_EQ(0, open(db, c.max, c.bak));
    if (c.before)
        c.before(this, db);
    ASSERT_EQ(0, rcd_db_flush(db.c_str()));
    std::vector<std::string> old_state = walk(db);
    c.change(this, db);
    std::vector<std::string> new_state = walk(db);
    ASSERT_NE(old_state, new_state);
    sync(db, how);
    EXPECT_EQ(after_cut(db, c.max, c.bak), how == Sync::none ? old_state : new_state);
}

typedef std::tuple<CutCase, Sync> CutParam;

std::string cut_name(const ::testing::TestParamInfo<CutParam> &i)
{
    const char *s[] = {"unsynced", "flushed", "timer_job"};
    return std::string(std::get<0>(i.param).what) + "_" + s[(int)std::get<1>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Changes, RcdCutCases,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Sync::none, Sync::flush, Sync::timer_job)),
                         cut_name);

TEST_F(RcdCut, AFlushWithNothingNewKeepsTheStateAndFailsOnlyForAnUnknownDatabase)
{
    ASSERT_EQ(0, open("idle"));
    put("idle", "a", "b");
    ASSERT_EQ(0, rcd_db_flush("idle"));
    EXPECT_EQ(0, rcd_db_flush("idle"));
    EXPECT_EQ(-6, rcd_db_flush("not_open"));
    EXPECT_EQ(-2, rcd_db_flush(nullptr));
    EXPECT_EQ(after_cut("idle", 4096, 1), (std::vector<std::string>{"a=b"}));
}

} // namespace

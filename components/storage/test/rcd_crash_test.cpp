// Record databases and a process that dies mid-change. A torn table (the new table under the old
// header, cut at any byte) opens in the state before the change; a staging file left by a killed
// merge or copy is dropped. A child process (this binary started again with the child's test
// selected) runs a burst of writes, deletes, record appends, merges, backups and temporary copies
// on two databases, reporting each step before and after on a pipe; it is killed with SIGKILL
// between two steps, at whatever moment the kill lands, or right before a chosen file step, many
// times over the same files, and after every kill the databases open with every finished step and
// the interrupted one whole or absent.
#include "rcd_test_util.h"

#include "pkl_root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace rdbt;

// ---------------------------------------------------------------------------------------------
// Torn tables.

class RcdTorn : public RcdFixture {
public:
    using RcdFixture::append;
    using RcdFixture::put;
};

std::string key_of(int k) { return "key" + std::to_string(k); }

struct TornCase {
    const char *what;
    int records;                    // keyed records written first: key0 .. key<records-1>
    void (*change)(RcdTorn *t, const std::string &db);
};

const TornCase kTornCases[] = {
    {"overwrite", 6, [](RcdTorn *t, const std::string &db) { ASSERT_EQ(0, t->put(db, "key2", "newer value")); }},
    {"delete", 6, [](RcdTorn *, const std::string &db) { ASSERT_EQ(0, rcd_entry_kv_delete(db.c_str(), "key4")); }},
    {"new_key", 6, [](RcdTorn *t, const std::string &db) { ASSERT_EQ(0, t->put(db, "fresh", "v")); }},
    {"append", 6, [](RcdTorn *t, const std::string &db) { ASSERT_EQ(0, t->append(db, "no key")); }},
    {"delete_at_cursor", 6,
     [](RcdTorn *, const std::string &db) {
         ASSERT_EQ(0, rcd_entry_lseek(db.c_str(), 3, 0));
         ASSERT_EQ(0, rcd_entry_delete(db.c_str()));
     }},
    // A table of 128 slots spans two pages; the flag of key85 lies in the second.
    {"overwrite_second_page", 90,
     [](RcdTorn *t, const std::string &db) { ASSERT_EQ(0, t->put(db, "key85", "newer value")); }},
    {"delete_second_page", 90,
     [](RcdTorn *, const std::string &db) { ASSERT_EQ(0, rcd_entry_kv_delete(db.c_str(), "key88")); }},
};

// The change's table written up to every cut point under the header from before it: the database
// opens with the records from before the change, takes new writes, and its header checks again.
TEST_F(RcdTorn, TableCutAnywhereOpensInTheFormerState)
{
    for (const TornCase &c : kTornCases) {
        std::string db = std::string("torn_") + c.what;
        ASSERT_EQ(0, open(db, 65536, 0, 0));
        for (int i = 0; i < c.records; i++)
            ASSERT_EQ(0, put(db, key_of(i), "value of " + key_of(i)));
        std::vector<std::string> before = walk(db);
        rcd_db_close(db.c_str());
        std::string s0 = slurp(file(db));
        ASSERT_EQ(0, open(db, 65536, 0, 0));
        c.change(this, db);
        if (HasFatalFailure())
            return;
        std::vector<std::string> after = walk(db);
        ASSERT_NE(before, after) << c.what;
        rcd_db_close(db.c_str());
        std::string s1 = slurp(file(db));
        uint32_t msize = u32_at(s1, 16);
        ASSERT_EQ(msize, u32_at(s0, 16)) << c.what;
        int opened = 0;
        // Every seventh byte: over the 52-byte entries that meets every position within one.
        for (uint32_t cut = 32;; cut = cut + 7 < msize ? cut + 7 : msize) {
            std::string torn = s0.substr(0, 32) + s1.substr(32, cut - 32) + s0.substr(cut, msize - cut) + s1.substr(msize);
            fx::write_file(file(db), torn);
            ASSERT_EQ(0, open(db, 65536, 0, 0)) << c.what << " cut " << cut;
            // Cuts before the changed bytes leave the former table as it was; past them the flag
            // goes back. Either way: the state before the change.
            ASSERT_EQ(before, walk(db)) << c.what << " cut " << cut;
            ASSERT_EQ(before.size(), num(db)) << c.what << " cut " << cut;
            rcd_db_close(db.c_str());
            opened++;
            if (cut == msize)
                break;
        }
        EXPECT_GT(opened, 100) << c.what;
        // The repaired table is on disk, and the database goes on from it.
        ASSERT_EQ(0, open(db, 65536, 0, 0));
        ASSERT_EQ(0, put(db, "later", "w"));
        rcd_db_close(db.c_str());
        cJSON *d = py_decode(file(db));
        ASSERT_NE(nullptr, d);
        EXPECT_TRUE(jbool(d, "header_ok")) << c.what;
        cJSON_Delete(d);
        ASSERT_EQ(0, open(db, 65536, 0, 0));
        before.push_back("later=w");
        EXPECT_EQ(before, walk(db)) << c.what;
        rcd_db_close(db.c_str());
    }
}

// A damaged table that no single flag explains is not taken for a torn one.
TEST_F(RcdTorn, OtherDamageStillFallsBackToTheBackup)
{
    ASSERT_EQ(0, open("dmg"));
    ASSERT_EQ(0, put("dmg", "a", "kept"));
    with("dmg", [](udb *h) { udb_backup_job_run(h); });
    ASSERT_EQ(0, put("dmg", "b", "lost"));
    ASSERT_EQ(0, put("dmg", "c", "lost"));
    rcd_db_close("dmg");
    std::string s = slurp(file("dmg"));
    s[64 + 44] ^= 1; // two flags turned over
    s[64 + 52 + 44] ^= 1;
    fx::write_file(file("dmg"), s);
    ASSERT_EQ(0, open("dmg"));
    EXPECT_EQ((std::vector<std::string>{"a=kept"}), walk("dmg"));
}

// A merge, expansion or copy that was killed before its rename leaves its staging file beside a
// whole database file: the open removes it and finds every record.
TEST_F(RcdTorn, StagingFileOfAKilledRewriteIsDropped)
{
    ASSERT_EQ(0, open("stg"));
    ASSERT_EQ(0, put("stg", "a", "1"));
    ASSERT_EQ(0, append("stg", "2"));
    rcd_db_close("stg");
    std::string stage = file("stg") + "_new";
    fx::write_file(stage, slurp(file("stg")).substr(0, 100));
    ASSERT_EQ(0, open("stg"));
    EXPECT_FALSE(exists(stage));
    EXPECT_EQ((std::vector<std::string>{"a=1", "2"}), walk("stg"));
}

// The temporary copy and the backup replace their files whole: the former copy stays until the
// new one is complete, and no staging file is left by a failed copy.
TEST_F(RcdTorn, FailedCopiesKeepTheFormerFiles)
{
    ASSERT_EQ(0, open("cp"));
    ASSERT_EQ(0, put("cp", "a", "1"));
    ASSERT_EQ(0, rcd_file_backup("cp"));
    with("cp", [](udb *h) { udb_backup_job_run(h); });
    std::string tmp0 = slurp(dir() + "tmp_cp.rdb"), bak0 = slurp(bak("cp"));
    ASSERT_EQ(tmp0, bak0);
    ASSERT_EQ(0, put("cp", "b", "2"));
    rcd_io_fail_writes(0, 1);
    EXPECT_EQ(-1, rcd_file_backup("cp"));
    rcd_io_fail_writes(0, 1);
    with("cp", [](udb *h) { udb_backup_job_run(h); });
    EXPECT_EQ(tmp0, slurp(dir() + "tmp_cp.rdb"));
    EXPECT_EQ(bak0, slurp(bak("cp")));
    EXPECT_FALSE(exists(file("cp") + "_new"));
    // The recovery puts the copy in place whole and the table follows it.
    ASSERT_EQ(0, rcd_file_recovery("cp"));
    EXPECT_EQ((std::vector<std::string>{"a=1"}), walk("cp"));
    EXPECT_EQ(tmp0, slurp(file("cp")));
    ASSERT_EQ(0, put("cp", "c", "3"));
    rcd_db_close("cp");
    ASSERT_EQ(0, open("cp"));
    EXPECT_EQ((std::vector<std::string>{"a=1", "c=3"}), walk("cp"));
}

// ---------------------------------------------------------------------------------------------
// Killed writers.

const int kKeys = 40;
const char *const kDbs[2] = {"crash_nb", "crash_b"}; // without and with backup
const uint32_t kMax = 65536;

std::string keyed_value(int d, int k, long v)
{
    std::string s = "d" + std::to_string(d) + "k" + std::to_string(k) + "v" + std::to_string(v) + ":";
    size_t n = (size_t)((uint64_t)v * 2654435761u % 240);
    for (size_t i = 0; i < n; i++)
        s += (char)('a' + (v + (long)i) % 26);
    return s;
}

std::string plain_value(int d, long v) { return "p" + std::to_string(d) + "v" + std::to_string(v); }

int s_out = -1;

void say(const std::string &line)
{
    std::string l = line + "\n";
    if (write(s_out, l.data(), l.size()) != (ssize_t)l.size())
        _exit(3);
}

[[noreturn]] void child_fail(const char *what, int ret)
{
    fprintf(stderr, "crash child: %s answered %d\n", what, ret);
    _exit(4);
}

// The child: opens both databases ("R"), then runs random steps until it is killed. Lines, before
// and after each step: "W d k v" / "w d k v" keyed write of version v, "X d k" / "x d k" keyed
// delete, "A d v" / "a d v" record without key, "M d" / "m d" merge, "B d" / "b d" backup,
// "T d" / "t d" temporary copy taken and removed, "F d" / "f d" flush.
TEST(RcdCrashChild, Burst)
{
    const char *root = getenv("RCD_CRASH_ROOT");
    if (!root)
        GTEST_SKIP() << "started by the crash tests only";
    s_out = atoi(getenv("RCD_CRASH_FD"));
    int in = getenv("RCD_CRASH_GO") ? atoi(getenv("RCD_CRASH_GO")) : -1;
    long ver = atol(getenv("RCD_CRASH_BASE"));
    pkl_root_set(root);
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_ERR);
    if (rcd_db_init("/data") != 0)
        child_fail("init", -1);
    for (int d = 0; d < 2; d++) {
        RCD_DB_OPT_S o = {d, 0};
        int r = rcd_db_create_ext(kDbs[d], kMax, &o);
        if (r != 0)
            child_fail("open", r);
    }
    say("R");
    if (getenv("RCD_CRASH_AT"))
        rcd_io_crash_at(atoi(getenv("RCD_CRASH_AT")));
    std::mt19937 rng((unsigned)ver);
    for (;;) {
        char c;
        if (in >= 0 && read(in, &c, 1) != 1)
            _exit(5);
        int d = (int)(rng() % 2), k = (int)(rng() % kKeys), op = (int)(rng() % 100);
        const char *db = kDbs[d];
        std::string ds = std::to_string(d), ks = std::to_string(k);
        if (op < 65) {
            long v = ++ver;
            std::string val = keyed_value(d, k, v), what = ds + " " + ks + " " + std::to_string(v);
            say("W " + what);
            int r = rcd_entry_kv_write(db, key_of(k).c_str(), (const uint8_t *)val.data(), (uint32_t)val.size());
            if (r != 0)
                child_fail("write", r);
            say("w " + what);
        } else if (op < 85) {
            say("X " + ds + " " + ks);
            int r = rcd_entry_kv_delete(db, key_of(k).c_str());
            if (r != 0 && r != -6)
                child_fail("delete", r);
            say("x " + ds + " " + ks);
        } else if (op < 88) {
            long v = ++ver;
            std::string val = plain_value(d, v);
            say("A " + ds + " " + std::to_string(v));
            int r = rcd_entry_write(db, (const uint8_t *)val.data(), (uint32_t)val.size());
            if (r != 0)
                child_fail("append", r);
            say("a " + ds + " " + std::to_string(v));
        } else if (op < 91) {
            say("M " + ds);
            udb *h = udb_find(db);
            if (!h)
                child_fail("find", -1);
            pal_mutex_lock(h->mutex);
            int r = udb_merge(h);
            pal_mutex_unlock(h->mutex);
            udb_unref(h);
            if (r != 0)
                child_fail("merge", r);
            say("m " + ds);
        } else if (op < 94) {
            say("B " + ds);
            udb *h = udb_find(db);
            if (!h)
                child_fail("find", -1);
            udb_backup_job_run(h);
            udb_unref(h);
            say("b " + ds);
        } else if (op < 96) {
            say("T " + ds);
            int r = rcd_file_backup(db);
            if (r != 0)
                child_fail("temporary copy", r);
            rcd_file_backup_remove(db);
            say("t " + ds);
        } else {
            say("F " + ds);
            int r = rcd_db_flush(db);
            if (r != 0)
                child_fail("flush", r);
            say("f " + ds);
        }
    }
}

// What one database may hold: per key the version after the last finished step (-1 absent) and
// the one an unfinished step may have left (-2 none); the records without key in write order.
struct DbWant {
    long done[kKeys];
    long pending[kKeys];
    std::vector<long> plain;
    long plain_pending = -2;
    DbWant()
    {
        for (int k = 0; k < kKeys; k++)
            done[k] = -1, pending[k] = -2;
    }
};

class RcdCrash : public RcdFixture {
protected:
    DbWant want_[2];
    int rounds_ = 0;

    void apply(const std::string &l)
    {
        int d = 0, k = 0;
        long v = 0;
        switch (l[0]) {
        case 'W':
        case 'w':
            sscanf(l.c_str() + 2, "%d %d %ld", &d, &k, &v);
            if (l[0] == 'W')
                want_[d].pending[k] = v;
            else
                want_[d].done[k] = v, want_[d].pending[k] = -2;
            break;
        case 'X':
        case 'x':
            sscanf(l.c_str() + 2, "%d %d", &d, &k);
            if (l[0] == 'X')
                want_[d].pending[k] = -1;
            else
                want_[d].done[k] = -1, want_[d].pending[k] = -2;
            break;
        case 'A':
        case 'a':
            sscanf(l.c_str() + 2, "%d %ld", &d, &v);
            if (l[0] == 'A')
                want_[d].plain_pending = v;
            else
                want_[d].plain.push_back(v), want_[d].plain_pending = -2;
            break;
        default:
            break;
        }
    }

    // A copy the databases keep beside them is whole: its header and every live value check.
    void expect_whole_copy(const std::string &path)
    {
        if (!exists(path))
            return;
        cJSON *d = py_decode(path);
        ASSERT_NE(nullptr, d) << path;
        EXPECT_TRUE(jbool(d, "header_ok")) << path << " round " << rounds_;
        cJSON *e = nullptr;
        cJSON_ArrayForEach(e, cJSON_GetObjectItemCaseSensitive(d, "entries"))
        {
            if (jint(e, "valid") == 1) {
                EXPECT_TRUE(jbool(e, "crc_ok")) << path << " round " << rounds_;
            }
        }
        cJSON_Delete(d);
    }

    // Opens both databases and checks them against what the child reported; the state found
    // becomes the finished state for the next child.
    void check(bool copies = true)
    {
        for (int d = 0; d < 2; d++) {
            const char *db = kDbs[d];
            ASSERT_EQ(0, open(db, kMax, d, 0)) << "round " << rounds_;
            EXPECT_FALSE(exists(file(db) + "_new")) << "round " << rounds_;
            std::vector<std::string> recs = walk(db);
            EXPECT_EQ(recs.size(), num(db)) << db << " round " << rounds_;
            std::map<int, std::string> keyed;
            std::vector<long> plain;
            for (const std::string &r : recs) {
                size_t eq = r.find('=');
                if (eq == std::string::npos) {
                    long v = -1;
                    ASSERT_EQ(1, sscanf(r.c_str() + 2, "v%ld", &v)) << r;
                    ASSERT_EQ(plain_value(d, v), r) << db << " round " << rounds_;
                    plain.push_back(v);
                    continue;
                }
                int k = atoi(r.c_str() + 3);
                ASSERT_EQ(key_of(k), r.substr(0, eq)) << r;
                ASSERT_TRUE(keyed.emplace(k, r.substr(eq + 1)).second) << "key " << k << " twice, round " << rounds_;
            }
            DbWant &w = want_[d];
            for (int k = 0; k < kKeys; k++) {
                auto it = keyed.find(k);
                long have = -3;
                for (long cand : {w.done[k], w.pending[k]}) {
                    if (cand == -1 && it == keyed.end())
                        have = -1;
                    else if (cand >= 0 && it != keyed.end() && it->second == keyed_value(d, k, cand))
                        have = cand;
                }
                ASSERT_NE(-3, have) << db << " " << key_of(k) << " holds "
                                    << (it == keyed.end() ? std::string("nothing") : it->second.substr(0, 24))
                                    << ", finished " << w.done[k] << ", pending " << w.pending[k] << ", round "
                                    << rounds_;
                w.done[k] = have;
                w.pending[k] = -2;
            }
            std::vector<long> with_pending = w.plain;
            if (w.plain_pending >= 0)
                with_pending.push_back(w.plain_pending);
            ASSERT_TRUE(plain == w.plain || plain == with_pending)
                << db << ": " << plain.size() << " records without key, " << w.plain.size() << " finished, round "
                << rounds_;
            w.plain = plain;
            w.plain_pending = -2;
            rcd_db_close(db);
            if (copies) {
                expect_whole_copy(bak(db));
                expect_whole_copy(dir() + "tmp_" + db + ".rdb");
            }
        }
    }

    enum Kill {
        BETWEEN_STEPS, // let go for `count` steps, killed while it waits for the next
        ANY_MOMENT,    // killed as soon as `count` lines have come, wherever it is then
        AT_FILE_STEP,  // kills itself before its `count`-th write, sync, truncation or rename
    };

    void crash_once(Kill how, int count)
    {
        bool between_steps = how == BETWEEN_STEPS;
        int fds[2], gos[2];
        ASSERT_EQ(0, pipe(fds));
        ASSERT_EQ(0, pipe(gos));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            close(gos[1]);
            setenv("RCD_CRASH_ROOT", root_.path().c_str(), 1);
            setenv("RCD_CRASH_FD", std::to_string(fds[1]).c_str(), 1);
            setenv("RCD_CRASH_BASE", std::to_string((rounds_ + 1) * 1000000L).c_str(), 1);
            if (between_steps)
                setenv("RCD_CRASH_GO", std::to_string(gos[0]).c_str(), 1);
            if (how == AT_FILE_STEP)
                setenv("RCD_CRASH_AT", std::to_string(count).c_str(), 1);
            execl("/proc/self/exe", "rcd_crash_child", "--gtest_filter=RcdCrashChild.Burst", (char *)nullptr);
            _exit(2);
        }
        close(fds[1]);
        close(gos[0]);
        int lines = how == AT_FILE_STEP ? INT32_MAX : count;
        if (between_steps) {
            std::string g((size_t)count, 'g');
            ASSERT_EQ((ssize_t)g.size(), write(gos[1], g.data(), g.size()));
            lines = 1 + 2 * count; // "R" and two lines a step
        }
        std::string buf;
        char chunk[4096];
        int got = 0;
        while (got < lines) {
            ssize_t n = read(fds[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; i++) {
                if (chunk[i] != '\n') {
                    buf += chunk[i];
                    continue;
                }
                apply(buf);
                buf.clear();
                got++;
            }
        }
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        // The rest of the pipe: what the child did before the kill landed.
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) {
            for (ssize_t i = 0; i < n; i++) {
                if (chunk[i] != '\n') {
                    buf += chunk[i];
                    continue;
                }
                apply(buf);
                buf.clear();
            }
        }
        close(fds[0]);
        close(gos[1]);
        ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "child ended by itself, status " << st;
        if (how != AT_FILE_STEP)
            ASSERT_GE(got, lines) << "the child stopped reporting";
        else
            ASSERT_GE(got, 1) << "the child did not open its databases";
        check(how != AT_FILE_STEP || rounds_ % 10 == 0);
        rounds_++;
    }

    // The larger table of the two databases: above 64 slots once expansions ran among the kills.
    uint32_t most_slots()
    {
        uint32_t most = 0;
        for (int d = 0; d < 2; d++) {
            EXPECT_EQ(0, open(kDbs[d], kMax, d, 0));
            with(kDbs[d], [&](udb *h) { most = std::max(most, udb_hd(h)->rcd_max); });
            rcd_db_close(kDbs[d]);
        }
        return most;
    }
};

TEST_F(RcdCrash, KilledBetweenStepsLosesNothingFinished)
{
    std::mt19937 rng(20261227u);
    for (int round = 0; round < 30 && !HasFatalFailure(); round++)
        crash_once(BETWEEN_STEPS, 1 + (int)(rng() % 700));
    EXPECT_EQ(30, rounds_);
}

TEST_F(RcdCrash, KilledAtAnyMomentLosesNoFinishedWrite)
{
    std::mt19937 rng(7340033u);
    for (int round = 0; round < 60 && !HasFatalFailure(); round++)
        crash_once(ANY_MOMENT, round % 4 == 0 ? 1 + (int)(rng() % 40) : 50 + (int)(rng() % 2500));
    EXPECT_EQ(60, rounds_);
    EXPECT_GE(most_slots(), 128u);
}

// Killed right before each of its first file steps in turn (so also between a table and its
// header, and between a staging file's sync and its rename), then at later ones.
TEST_F(RcdCrash, KilledBeforeAnyFileStepLosesNoFinishedWrite)
{
    std::mt19937 rng(1299709u);
    for (int round = 0; round < 120 && !HasFatalFailure(); round++)
        crash_once(AT_FILE_STEP, round < 80 ? round : 80 + (int)(rng() % 4000));
    EXPECT_EQ(120, rounds_);
    EXPECT_GE(most_slots(), 128u);
}

} // namespace

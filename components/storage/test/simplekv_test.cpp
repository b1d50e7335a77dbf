// The key-value store over real files: layout of a new store, values across restarts, the backup
// step, recovery from damaged files, the key file rules, files of every layout version written by
// the independent Python peer, and failed writes.
#include "kv_test_util.h"

#include "simplekv_io.h"

#include "pal_log.h"
#include "pal_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <tuple>

using kvt::get;
using kvt::put;
using kvt::slurp;

namespace {

class Kv : public ::testing::Test {
protected:
    void TearDown() override
    {
        kvio_fail_writes(-1, 0);
        simplekv_close();
        simplekv_set_checkpoint(0, 0, 0);
    }
    kvt::StoreDir d;
};

std::string field(cJSON *o, const char *name)
{
    cJSON *i = cJSON_GetObjectItem(o, name);
    if (cJSON_IsString(i))
        return i->valuestring;
    if (cJSON_IsNumber(i))
        return std::to_string((long long)i->valuedouble);
    return "<none>";
}

// Plain values of the records in use, by key, as the Python reader sees them.
std::map<std::string, std::string> py_values(const std::string &dir, cJSON **doc_out = nullptr)
{
    std::map<std::string, std::string> m;
    cJSON *doc = kvt::py_decode(dir);
    EXPECT_NE(doc, nullptr);
    if (!doc)
        return m;
    EXPECT_EQ(cJSON_GetObjectItem(doc, "error"), nullptr) << field(doc, "error");
    cJSON *recs = cJSON_GetObjectItem(doc, "records");
    cJSON *r;
    cJSON_ArrayForEach(r, recs)
    {
        if (cJSON_GetObjectItem(r, "valid")->valueint)
            m[field(r, "key")] = field(r, "value");
    }
    if (doc_out)
        *doc_out = doc;
    else
        cJSON_Delete(doc);
    return m;
}

} // namespace

TEST_F(Kv, NewStoreIs28700BytesWithItsHeader)
{
    ASSERT_EQ(d.open(), 0);
    std::string data = slurp(d.data());
    ASSERT_EQ(data.size(), 28700u);
    const unsigned char want[28] = {0x84, 0xA8, 0xCC, 0xD2, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1C, 0x70,
                                    0x00, 0x00, 0xAA, 0x55, 0xAA, 0x55, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(data.data(), want, 28), 0);
    EXPECT_EQ(data.find_first_not_of('\0', 28), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(d.keyf().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 16);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(kvt::exists(d.bak())); // no backup before the first change
    EXPECT_EQ(simplekv_backup_pending(), 0);
    EXPECT_EQ(d.open(), 0); // "has inited"
}

TEST_F(Kv, ValuesSurviveRestartAndMatchTheIndependentReader)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("alpha", "first"), 0);
    ASSERT_EQ(put("beta", std::string(16, 'b')), 0);
    ASSERT_EQ(put("gamma", "to be deleted"), 0);
    ASSERT_EQ(put("alpha", "second, longer than the first value but within the slot"), 0);
    ASSERT_EQ(put("big", std::string(5000, 'z')), 0);
    ASSERT_EQ(simplekv_delete("gamma"), 0);
    ASSERT_EQ(simplekv_delete("never-there"), 0);
    EXPECT_EQ(simplekv_exist("beta"), 0);
    EXPECT_EQ(simplekv_exist("gamma"), -3);
    ASSERT_EQ(simplekv_close(), 0);

    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("alpha"), "second, longer than the first value but within the slot");
    EXPECT_EQ(get("beta"), std::string(16, 'b'));
    EXPECT_EQ(get("big"), std::string(5000, 'z'));
    EXPECT_EQ(get("gamma"), "<missing>");
    simplekv_close();

    cJSON *doc = nullptr;
    auto m = py_values(d.dir(), &doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m["alpha"], kvt::hex("second, longer than the first value but within the slot"));
    EXPECT_EQ(m["big"], kvt::hex(std::string(5000, 'z')));
    EXPECT_EQ(field(doc, "version"), "2");
    EXPECT_EQ(field(doc, "data_hd_size"), "28700");
    // A 16-byte value is stored as 32 bytes in a first slot of 100 bytes.
    cJSON *r;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(doc, "records"))
    {
        if (field(r, "key") == "beta") {
            EXPECT_EQ(field(r, "datalen"), "32");
            EXPECT_EQ(field(r, "size"), "100");
        }
    }
    cJSON_Delete(doc);
}

TEST_F(Kv, ArgumentAndLimitCodes)
{
    EXPECT_EQ(put("k", "v"), -3); // closed
    EXPECT_EQ(get("k"), "<error -2>");
    uint8_t k15[15] = {};
    EXPECT_EQ(simplekv_open(d.logical(), k15, 15), -8);
    EXPECT_EQ(simplekv_open(std::string(120, 'p').c_str(), d.store_key(), 16), -1);
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(put(std::string(33, 'k'), "v"), -2);
    EXPECT_EQ(put(std::string(1000, 'k'), "v"), -2);
    EXPECT_EQ(put("k", ""), -2);
    EXPECT_EQ(put("k", std::string(65520, 'v')), SIMPLEKV_ERR_VALUE_TOO_LONG);
    ASSERT_EQ(put("k", std::string(65519, 'v')), 0);
    EXPECT_EQ(get("k").size(), 65519u);
    EXPECT_EQ(simplekv_write(nullptr, (const uint8_t *)"v", 1), -1);
    EXPECT_EQ(get(std::string(33, 'k')), "<error -2>");
    EXPECT_EQ(simplekv_free(nullptr), -1);
    char *p = simplekv_get_path();
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "/data/kv/");
    pal_free(p);
}

TEST_F(Kv, FuzzyReadAndDelete)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("ddi-1", "one"), 0);
    ASSERT_EQ(put("other", "x"), 0);
    ASSERT_EQ(put("DDI-2", "two"), 0);
    std::vector<std::string> seen;
    uint32_t idx = 1;
    uint8_t *v = nullptr;
    uint32_t len = 0;
    while (simplekv_fuzzy_read("ddi-", &idx, &v, &len) == 0) {
        seen.emplace_back((char *)v, len);
        simplekv_free(v);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    idx = 0;
    ASSERT_EQ(simplekv_fuzzy_read("ddi-", &idx, &v, &len), 0);
    EXPECT_EQ(idx, 1u);
    EXPECT_EQ(std::string((char *)v, len), "one");
    simplekv_free(v);
    ASSERT_EQ(simplekv_fuzzy_delete("DDI-"), 0);
    EXPECT_EQ(get("ddi-1"), "<missing>");
    EXPECT_EQ(get("DDI-2"), "<missing>");
    EXPECT_EQ(get("other"), "x");
}

TEST_F(Kv, FullTableGives100AndKeepsTheStore)
{
    ASSERT_EQ(d.open(), 0);
    for (int i = 0; i < 512; i++)
        ASSERT_EQ(put("k" + std::to_string(i), "v"), 0) << i;
    EXPECT_EQ(put("one-more", "v"), SIMPLEKV_ERR_FULL);
    EXPECT_EQ(put("k7", std::string(200, 'w')), SIMPLEKV_ERR_FULL);
    EXPECT_EQ(get("k7"), "v");
    ASSERT_EQ(simplekv_delete("k7"), 0);
    EXPECT_EQ(put("one-more", "v"), 0); // takes the freed record
}

TEST_F(Kv, BackupStepCopiesTheDataFile)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    EXPECT_EQ(simplekv_backup_pending(), 1); // armed by the first change of the burst
    ASSERT_EQ(put("b", "2"), 0);
    EXPECT_FALSE(kvt::exists(d.bak()));
    ASSERT_EQ(simplekv_backup_now(), 0);
    EXPECT_EQ(slurp(d.bak()), slurp(d.data()));
    EXPECT_FALSE(kvt::exists(d.bak() + KV_TMP_SUFFIX));
    simplekv_close();
    EXPECT_EQ(simplekv_backup_now(), -1);
}

TEST_F(Kv, EqualDataAfterFormatAndRebuild)
{
    ASSERT_EQ(d.open(), 0);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(put("k" + std::to_string(i % 7), std::string(10 + i * 13, 'a' + i)), 0);
    ASSERT_EQ(simplekv_delete("k3"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0); // the data file as the changes left it
    size_t before = slurp(d.data()).size();
    ASSERT_EQ(simplekv_rebuild(), 0);
    EXPECT_LT(slurp(d.data()).size(), before);
    for (int k = 0; k < 7; k++) {
        int last = k + 7 * ((19 - k) / 7);
        EXPECT_EQ(get("k" + std::to_string(k)), k == 3 ? "<missing>" : std::string(10 + last * 13, 'a' + last)) << k;
    }
    simplekv_close();
    EXPECT_EQ(py_values(d.dir()).size(), 6u);
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("k6"), std::string(10 + 13 * 13, 'a' + 13));
    ASSERT_EQ(simplekv_format(), 0);
    EXPECT_EQ(get("k6"), "<missing>");
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("k6"), "<missing>");
    EXPECT_EQ(put("k6", "again"), 0);
}

// ---------------------------------------------------------------------------------------------
// Damaged files at open.

class KvDamage : public Kv {
protected:
    void SetUp() override
    {
        ASSERT_EQ(d.open(), 0);
        ASSERT_EQ(put("kept", "in the backup"), 0);
        ASSERT_EQ(put("other", "also in the backup"), 0);
        ASSERT_EQ(simplekv_backup_now(), 0);
        ASSERT_EQ(put("late", "after the backup"), 0);
        simplekv_close();
        // No journal: a damaged data file has only its backup to fall back on.
        remove(d.file(KV_JNL_FILE).c_str());
    }
    void expect_backup_state()
    {
        ASSERT_EQ(d.open(), 0);
        EXPECT_EQ(get("kept"), "in the backup");
        EXPECT_EQ(get("other"), "also in the backup");
        EXPECT_EQ(get("late"), "<missing>");
        EXPECT_TRUE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
        EXPECT_EQ(put("new", "value"), 0);
        simplekv_close();
        ASSERT_EQ(d.open(), 0);
        EXPECT_EQ(get("new"), "value");
    }
};

TEST_F(KvDamage, BadHeaderCrcTakesTheBackup)
{
    kvt::patch(d.data(), 8, "\x55");
    expect_backup_state();
}

TEST_F(KvDamage, TruncatedOrZeroedDataFile)
{
    for (size_t len : {0, 10, 28, 5000, 28700}) {
        std::string s = slurp(d.bak());
        std::string cut = len == 5000 ? std::string(len, '\0') : slurp(d.data()).substr(0, len);
        fx::write_file(d.data(), cut);
        remove(d.file(KV_JNL_FILE).c_str());
        SCOPED_TRACE(len);
        ASSERT_EQ(d.open(), 0);
        EXPECT_EQ(get("kept"), "in the backup");
        simplekv_close();
    }
}

TEST_F(KvDamage, NoUsableBackupGivesAnEmptyStore)
{
    kvt::patch(d.data(), 8, "\x55");
    kvt::patch(d.bak(), 8, "\x55");
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("kept"), "<missing>");
    EXPECT_EQ(put("fresh", "ok"), 0);
    EXPECT_TRUE(kvt::exists(d.file(KV_DATA_FILE ".bad"))); // the damaged file is kept aside
}

TEST_F(KvDamage, MissingDataFileTakesTheBackup)
{
    remove(d.data().c_str());
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("kept"), "in the backup");
    EXPECT_EQ(get("late"), "<missing>");
}

// A crash during a checkpoint can leave the data file's header area torn; the journal still holds
// every change since the last checkpoint and writes it again: nothing acknowledged is lost, the
// backup is not needed. The same holds for a journal of the earlier form (the header sectors of the
// last change, next to a data file that holds its value).
TEST_F(KvDamage, TornHeaderIsTakenFromTheJournal)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("last", "acknowledged"), 0);
    kvio_fail_writes(1, -1); // the checkpoint at close gets one piece into the data file
    simplekv_close();
    kvio_fail_writes(-1, 0);
    std::string torn = slurp(d.data());
    memset(&torn[60], 0xA5, KV_SECTOR - 60); // the sector the change wrote is half overwritten
    fx::write_file(d.data(), torn);
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("late"), "after the backup");
    EXPECT_EQ(get("last"), "acknowledged");
    EXPECT_EQ(get("kept"), "in the backup");
    EXPECT_FALSE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
    simplekv_close();
    EXPECT_EQ(py_values(d.dir())["last"], kvt::hex("acknowledged")); // mended in place
}

TEST_F(KvDamage, JournalOfTheEarlierFormMendsATornHeader)
{
    std::string data = slurp(d.data());
    uint32_t dirty[KV_DIRTY_WORDS] = {};
    kvf_mark_rec(dirty, 2); // "late", the last change
    uint8_t *e = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(kvf_jnl_build((const uint8_t *)data.data(), dirty, &e, &n), 0);
    fx::write_file(d.file(KV_JNL_FILE), std::string((const char *)e, n) + std::string(40, 'x'));
    pal_free(e);
    std::string torn = data;
    memset(&torn[60], 0xA5, KV_SECTOR - 60);
    fx::write_file(d.data(), torn);
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("late"), "after the backup");
    EXPECT_EQ(get("kept"), "in the backup");
    EXPECT_FALSE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
    ASSERT_EQ(put("next", "change"), 0); // the journal goes on in its current form
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("next"), "change");
    EXPECT_EQ(get("late"), "after the backup");
}

// One damaged value costs only its own key: every other value stays as it was (also the changes
// since the last backup), the damaged key comes from the backup when the backup's copy is good,
// the loss is logged at error level with the key's name, and the damaged file is kept.

enum Damage { FLIP_VALUE, FLIP_RECORD, TRUNCATE };

class KvOneBad : public Kv, public ::testing::WithParamInterface<std::tuple<Damage, bool>> {
protected:
    static std::string value_of(int i) { return "value " + std::to_string(i) + std::string(5 + 7 * i, '.'); }
    // The record of a key in the data file's header area.
    const MAG_REC_S *record(const std::string &data, const char *key)
    {
        const uint8_t *a = (const uint8_t *)data.data();
        int i = kvf_find(a, key, 0, 0);
        return i < 0 ? nullptr : KV_REC(a, i);
    }
};

TEST_P(KvOneBad, OtherValuesStayIntact)
{
    const Damage dmg = std::get<0>(GetParam());
    const bool with_backup = std::get<1>(GetParam());
    std::map<std::string, std::string> want;
    std::vector<std::string> keys;
    ASSERT_EQ(d.open(), 0);
    for (int i = 0; i < 10; i++) {
        keys.push_back("k0" + std::to_string(i));
        want[keys.back()] = value_of(i);
        ASSERT_EQ(put(keys.back(), want[keys.back()]), 0);
    }
    if (with_backup) {
        ASSERT_EQ(simplekv_backup_now(), 0);
    }
    std::map<std::string, std::string> in_backup = want;
    want["k05"] = "changed after the backup";
    ASSERT_EQ(put("k05", want["k05"]), 0);
    want["k09"] = std::string(300, 'n'); // its new slot is the last one of the file
    ASSERT_EQ(put("k09", want["k09"]), 0);
    simplekv_close();
    remove(d.file(KV_JNL_FILE).c_str()); // the data file alone

    std::string data = slurp(d.data());
    const char *victim = dmg == TRUNCATE ? "k09" : "k03";
    const MAG_REC_S *rec = record(data, victim);
    ASSERT_NE(rec, nullptr);
    if (dmg == FLIP_VALUE) {
        data[rec->start + 5] ^= 0x10;
    } else if (dmg == FLIP_RECORD) {
        data[(const char *)rec->key + 1 - data.data()] ^= 0x01; // "k03" would read "k13"
    } else {
        data.resize(rec->start + 10);
    }
    fx::write_file(d.data(), data);

    static std::string s_log;
    s_log.clear();
    kora_hal_log_init();
    pal_log_add_output("kv_one_bad", [](const char *t) { s_log += t; });
    ASSERT_EQ(d.open(), 0);
    pal_log_remove_output("kv_one_bad");

    std::map<std::string, std::string> expect = want;
    if (dmg != FLIP_RECORD) { // one flipped bit of the header area is mended
        if (with_backup)
            expect[victim] = in_backup[victim];
        else
            expect.erase(victim);
        bool logged = false;
        std::istringstream lines(s_log);
        std::string line;
        while (std::getline(lines, line))
            logged |= line.find(" E][") != std::string::npos && line.find(std::string("key ") + victim) != std::string::npos;
        EXPECT_TRUE(logged) << s_log;
    }
    EXPECT_EQ(kvt::snapshot(keys), expect);
    EXPECT_EQ(get("k13"), "<missing>");
    EXPECT_TRUE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
    EXPECT_EQ(slurp(d.file(KV_DATA_FILE ".bad")), data);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(kvt::snapshot(keys), expect);
    simplekv_close();
    std::map<std::string, std::string> py;
    for (auto &kv : py_values(d.dir()))
        py[kv.first] = kv.second;
    EXPECT_EQ(py.size(), expect.size());
    for (auto &kv : expect)
        EXPECT_EQ(py[kv.first], kvt::hex(kv.second)) << kv.first;
}

std::string damage_name(const ::testing::TestParamInfo<std::tuple<Damage, bool>> &i)
{
    static const char *const names[] = {"flip_in_value", "flip_in_record", "truncated"};
    return std::string(names[std::get<0>(i.param)]) + (std::get<1>(i.param) ? "_with_backup" : "_no_backup");
}

INSTANTIATE_TEST_SUITE_P(Damage, KvOneBad,
                         ::testing::Combine(::testing::Values(FLIP_VALUE, FLIP_RECORD, TRUNCATE), ::testing::Bool()),
                         damage_name);

// ---------------------------------------------------------------------------------------------
// Replay at open: the journal's complete entries in order, up to the first that is cut short,
// fails its CRC or breaks the sequence; the checks of the values then run on what was replayed.

namespace {

// Closes the store with the disk refusing the checkpoint: the journal alone holds the changes.
void close_without_checkpoint()
{
    kvio_fail_writes(0, -1);
    simplekv_close();
    kvio_fail_writes(-1, 0);
}

// Offsets of the journal's entries.
std::vector<size_t> entries_of(const std::string &j)
{
    std::vector<size_t> v;
    for (size_t pos = KV_JLOG_HDR_LEN; pos + KV_JLOG_ENTRY_BASE <= j.size() && kvt::u32_at(j, pos) == KV_JLOG_ENTRY_MAGIC;
         pos += kvt::u32_at(j, pos + 4))
        v.push_back(pos);
    return v;
}

void reseal(std::string &j, size_t entry)
{
    uint32_t len = kvt::u32_at(j, entry + 4);
    uint32_t crc = kv_crc32(j.data() + entry, len - 4);
    memcpy(&j[entry + len - 4], &crc, 4);
}

} // namespace

enum JnlDamage { J_WHOLE, J_CUT, J_FLIP, J_SEQUENCE, J_HEADER };

class KvReplay : public Kv, public ::testing::WithParamInterface<std::tuple<JnlDamage, int>> {};

TEST_P(KvReplay, CompleteEntriesInOrder)
{
    const JnlDamage dmg = std::get<0>(GetParam());
    const int kept = std::get<1>(GetParam()); // entries that stay whole
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("base", "checkpointed"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(put("k" + std::to_string(i), "value " + std::to_string(i)), 0);
    close_without_checkpoint();
    std::string j = slurp(d.file(KV_JNL_FILE));
    std::vector<size_t> e = entries_of(j);
    ASSERT_EQ(e.size(), 5u);
    size_t victim = kept < 5 ? e[(size_t)kept] : 0;
    if (dmg == J_CUT)
        j.resize(victim + 30);
    else if (dmg == J_FLIP)
        j[victim + 40] ^= 0x04;
    else if (dmg == J_SEQUENCE) {
        j[victim + 8] ^= 0x01;
        reseal(j, victim);
    } else if (dmg == J_HEADER) {
        j[10] ^= 0x01; // the header's sequence number: no entry follows it
    }
    fx::write_file(d.file(KV_JNL_FILE), j);
    ASSERT_EQ(d.open(), 0);
    std::map<std::string, std::string> want = {{"base", "checkpointed"}};
    for (int i = 1; i <= kept; i++)
        want["k" + std::to_string(i)] = "value " + std::to_string(i);
    std::vector<std::string> keys = {"base", "k1", "k2", "k3", "k4", "k5"};
    EXPECT_EQ(kvt::snapshot(keys), want);
    EXPECT_EQ(simplekv_checkpoint_pending(), 0); // the open checkpoints
    EXPECT_EQ(py_values(d.dir()).size(), want.size());
    ASSERT_EQ(put("after", "replay"), 0); // the sequence goes on past what was replayed
    close_without_checkpoint();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("after"), "replay");
    EXPECT_EQ(kvt::snapshot(keys), want);
}

std::string jnl_damage_name(const ::testing::TestParamInfo<std::tuple<JnlDamage, int>> &i)
{
    static const char *const names[] = {"whole", "cut", "flipped_bit", "out_of_sequence", "bad_header"};
    return std::string(names[std::get<0>(i.param)]) + "_" + std::to_string(std::get<1>(i.param)) + "_kept";
}

INSTANTIATE_TEST_SUITE_P(Journal, KvReplay,
                         ::testing::Values(std::make_tuple(J_WHOLE, 5), std::make_tuple(J_CUT, 2),
                                           std::make_tuple(J_CUT, 4), std::make_tuple(J_FLIP, 0),
                                           std::make_tuple(J_FLIP, 3), std::make_tuple(J_SEQUENCE, 2),
                                           std::make_tuple(J_HEADER, 0)),
                         jnl_damage_name);

// A whole entry whose value fails the record's CRC (damaged before its entry was sealed): after
// the replay the value check costs only that key, and the backup's copy is taken.
TEST_F(Kv, ReplayedDamagedValueCostsOnlyItsKey)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("k2", "in the backup"), 0);
    ASSERT_EQ(simplekv_backup_now(), 0);
    for (int i = 1; i <= 3; i++)
        ASSERT_EQ(put("k" + std::to_string(i), "journal " + std::to_string(i)), 0);
    close_without_checkpoint();
    std::string j = slurp(d.file(KV_JNL_FILE));
    std::vector<size_t> e = entries_of(j);
    ASSERT_EQ(e.size(), 3u);
    j[e[1] + KV_JLOG_ENTRY_BASE - 4 + KV_JLOG_PIECE_BASE + 3] ^= 0x10; // k2's value, in the second entry
    reseal(j, e[1]);
    fx::write_file(d.file(KV_JNL_FILE), j);
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(kvt::snapshot({"k1", "k2", "k3"}),
              (std::map<std::string, std::string>{{"k1", "journal 1"}, {"k2", "in the backup"}, {"k3", "journal 3"}}));
    EXPECT_TRUE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
}

// A key file that is not the values' key next to a journal that holds changes: the replayed values
// do not decrypt, the store's files (the journal too) are set aside unread and a new store begins.
TEST_F(Kv, WrongKeyFileWithAJournalSetsItAside)
{
    ASSERT_EQ(d.open(), 0);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(put("k" + std::to_string(i), std::string(40, (char)('a' + i))), 0);
    close_without_checkpoint();
    std::string jnl = slurp(d.file(KV_JNL_FILE));
    const uint8_t other[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t enc[16];
    kvf_enckey_encode(other, enc);
    fx::write_file(d.keyf(), std::string((const char *)enc, 16));
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("k0"), "<missing>");
    EXPECT_TRUE(kvt::exists(d.data() + ".aside.1"));
    EXPECT_EQ(slurp(d.file(KV_JNL_FILE ".aside.1")).substr(0, 200), jnl.substr(0, 200));
    ASSERT_EQ(put("fresh", "store"), 0);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("fresh"), "store");
}

// A value rewritten with a stored value that fits its slot keeps its record and its slot; until the
// checkpoint the slot still holds the old value, which the journal replaces.
TEST_F(Kv, RewriteThatFitsReusesTheSlotInPlace)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "first"), 0);
    ASSERT_EQ(put("b", "second"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    std::string before = slurp(d.data());
    ASSERT_EQ(put("a", std::string(60, 'r')), 0); // 64 stored bytes in a slot of 84
    EXPECT_EQ(slurp(d.data()), before);             // nothing in the data file yet
    EXPECT_EQ(get("a"), std::string(60, 'r'));
    simplekv_close();
    std::string after = slurp(d.data());
    EXPECT_EQ(kvt::u32_at(after, 24), 2u); // mag_rec_cnt: no record added
    EXPECT_EQ(kvt::u32_at(after, 28 + 44), kvt::u32_at(before, 28 + 44)); // the same start
    EXPECT_EQ(kvt::u32_at(after, 28 + 48) & 0xFFFF, 64u);
    EXPECT_EQ(py_values(d.dir())["a"], kvt::hex(std::string(60, 'r')));
}

// ---------------------------------------------------------------------------------------------
// Key file.

TEST_F(Kv, WrongSizeKeyFileSetsTheStoreAside)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("secret", "under the lost key"), 0);
    ASSERT_EQ(simplekv_backup_now(), 0);
    simplekv_close();
    std::string old_data = slurp(d.data());
    std::string old_key = slurp(d.keyf());
    for (const char *k : {"short", "seventeen bytes!!"}) {
        SCOPED_TRACE(k);
        fx::write_file(d.keyf(), k);
        ASSERT_EQ(d.open(), 0);
        EXPECT_EQ(get("secret"), "<missing>");
        std::string key_now = slurp(d.keyf());
        EXPECT_EQ(key_now.size(), 16u);
        EXPECT_NE(key_now, old_key);
        EXPECT_NE(key_now, std::string(16, '\0'));
        simplekv_close();
    }
    // Nothing was thrown away: the first set-aside files are the store as it was.
    EXPECT_EQ(slurp(d.data() + ".aside.1"), old_data);
    EXPECT_TRUE(kvt::exists(d.bak() + ".aside.1"));
    EXPECT_EQ(slurp(d.keyf() + ".aside.1"), "short");
    EXPECT_TRUE(kvt::exists(d.data() + ".aside.2"));
}

TEST_F(Kv, MissingKeyFileNextToEncryptedData)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("secret", "x"), 0);
    simplekv_close();
    remove(d.keyf().c_str());
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("secret"), "<missing>");
    EXPECT_TRUE(kvt::exists(d.data() + ".aside.1"));
    EXPECT_EQ(slurp(d.keyf()).size(), 16u);
}

TEST_F(Kv, AnotherKeyFileSetsTheStoreAsideUnread)
{
    ASSERT_EQ(d.open(), 0);
    std::vector<std::string> keys;
    for (int i = 0; i < 20; i++) {
        keys.push_back("key" + std::to_string(i));
        ASSERT_EQ(put(keys.back(), std::string((size_t)(1 + i * 3), (char)('a' + i))), 0);
    }
    ASSERT_EQ(simplekv_backup_now(), 0);
    simplekv_close();
    std::string old_data = slurp(d.data());
    const uint8_t other[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t enc[16];
    kvf_enckey_encode(other, enc);
    fx::write_file(d.keyf(), std::string((const char *)enc, 16));
    ASSERT_EQ(d.open(), 0);
    EXPECT_TRUE(kvt::snapshot(keys).empty()); // nothing read through the wrong key
    EXPECT_EQ(slurp(d.data() + ".aside.1"), old_data);
    EXPECT_TRUE(kvt::exists(d.bak() + ".aside.1"));
    EXPECT_EQ(slurp(d.keyf() + ".aside.1"), std::string((const char *)enc, 16));
    EXPECT_NE(slurp(d.keyf()), std::string((const char *)enc, 16));
    ASSERT_EQ(put("fresh", "under a new key"), 0);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("fresh"), "under a new key");
}

TEST_F(Kv, KeyFileThatCannotBeSavedRefusesTheOpen)
{
    // The temporary key file cannot be made, so no key can be kept for the values.
    ASSERT_EQ(mkdir((d.keyf() + KV_TMP_SUFFIX).c_str(), 0755), 0);
    EXPECT_EQ(d.open(), SIMPLEKV_ERR_KEY_FILE);
    EXPECT_FALSE(kvt::exists(d.data()));
    EXPECT_FALSE(kvt::exists(d.keyf()));
    EXPECT_EQ(put("k", "v"), -3); // closed
    ASSERT_EQ(rmdir((d.keyf() + KV_TMP_SUFFIX).c_str()), 0);
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(put("k", "v"), 0);
}

// What one change asks of the disk, counted in the file layer: one write and one sync (its journal
// entry), and bytes near the records it changed (before: two syncs, and earlier three syncs and two
// whole header areas, 57,400 bytes and more).
TEST_F(Kv, AChangeCostsOneSyncAndBytesNearItsRecords)
{
    ASSERT_EQ(d.open(), 0);
    for (int i = 0; i < 30; i++)
        ASSERT_EQ(put("warm" + std::to_string(i), "sixteen bytes..."), 0);
    struct {
        const char *what;
        std::function<int()> change;
    } changes[] = {
        {"new key", [] { return put("fresh", "sixteen bytes..!"); }},
        {"rewrite", [] { return put("warm7", "sixteen bytes.!!"); }},
        {"delete", [] { return simplekv_delete("warm3"); }},
        {"format", [] { return simplekv_format(); }},
    };
    // What the kernel sent to the disk for this process (whole pages; 0 on a file system in memory).
    auto disk_bytes = [] {
        std::string io = slurp("/proc/self/io");
        size_t p = io.find("\nwrite_bytes: ");
        return p == std::string::npos ? 0ull : std::stoull(io.substr(p + 14));
    };
    for (auto &c : changes) {
        kvio_stats_reset();
        unsigned long long disk = disk_bytes();
        ASSERT_EQ(c.change(), 0) << c.what;
        disk = disk_bytes() - disk;
        kvio_stats_s st;
        kvio_stats_get(&st);
        printf("%-8s syncs %llu, writes %llu, bytes %llu (disk %llu)\n", c.what, (unsigned long long)st.syncs,
               (unsigned long long)st.writes, (unsigned long long)st.bytes, disk);
        RecordProperty(std::string(c.what) + " bytes", std::to_string(st.bytes));
        EXPECT_EQ(st.syncs, 1u) << c.what;
        EXPECT_EQ(st.writes, 1u) << c.what;
        EXPECT_LE(st.bytes, 8u * KV_SECTOR) << c.what; // a few sectors, never the whole area
    }
}

TEST_F(Kv, KeyIsNeverLogged)
{
    static std::string s_log;
    s_log.clear();
    kora_hal_log_init();
    pal_log_set_level(LOG_LEVEL_TRACE);
    pal_log_add_output("kv_test", [](const char *t) { s_log += t; });
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "b"), 0);
    simplekv_dump();
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    simplekv_close();
    pal_log_remove_output("kv_test");
    pal_log_set_level(LOG_LEVEL_ERR);
    EXPECT_NE(s_log.find("write key:a"), std::string::npos);
    std::string enc = slurp(d.keyf());
    uint8_t key[16];
    kvf_enckey_decode((const uint8_t *)enc.data(), key);
    std::string k((char *)key, 16);
    EXPECT_EQ(s_log.find(kvt::hex(k)), std::string::npos);
    EXPECT_EQ(s_log.find(k), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Files written by the independent peer.

static const char kPeerItems[] =
    R"({"key": "0f1e2d3c4b5a69788796a5b4c3d2e1f0", "deleted": ["gone"],)"
    R"( "items": [["wifi", "7373696422207175"], ["gone", "64656c65746564"], ["gw_ai", ")"
    "6163746976652d6b65792d3132333435363738393031323334353637383930"
    R"("], ["bin", "00ff10"]]})";

class KvPeer : public Kv, public ::testing::WithParamInterface<int> {};

TEST_P(KvPeer, OpensFilesOfEveryLayoutVersion)
{
    ASSERT_EQ(kvt::py_write(d.dir(), GetParam(), kPeerItems), 0);
    if (GetParam() != 2) {
        EXPECT_FALSE(kvt::exists(d.keyf()));
    }
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("wifi"), "ssid\" qu");
    EXPECT_EQ(get("gone"), "<missing>");
    EXPECT_EQ(get("gw_ai"), "active-key-12345678901234567890");
    EXPECT_EQ(get("bin"), std::string("\x00\xff\x10", 3));
    ASSERT_EQ(put("wifi", "rewritten"), 0);
    simplekv_close();
    auto m = py_values(d.dir());
    EXPECT_EQ(m["wifi"], kvt::hex("rewritten"));
    EXPECT_EQ(m["bin"], "00ff10");
    EXPECT_EQ(m.count("gone"), 0u);
    std::string data = slurp(d.data());
    EXPECT_EQ(kvt::u32_at(data, 4), 2u);
    if (GetParam() != 2) {
        // A plain store without a key file takes the store key, kept in a new key file.
        uint8_t key[16];
        std::string enc = slurp(d.keyf());
        ASSERT_EQ(enc.size(), 16u);
        kvf_enckey_decode((const uint8_t *)enc.data(), key);
        EXPECT_EQ(memcmp(key, d.store_key(), 16), 0);
        EXPECT_EQ(data.find("dele"), std::string::npos); // freed plain slots are wiped
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, KvPeer, ::testing::Values(0, 1, 2));

// ---------------------------------------------------------------------------------------------
// Failed writes: a change whose journal entry fails is not acknowledged and the store stays as it
// was, in memory and on disk; one whose checkpoint fails afterwards is acknowledged and kept by the
// journal until a later checkpoint succeeds. No old backup comes back.

struct FailCase {
    const char *what;
    int after;       // successful writes before the failures
    int count;       // failing writes (-1: the disk stays broken)
    uint32_t every;  // checkpoint after this many changes (0: the default)
    bool acknowledged;
};

class KvFail : public Kv, public ::testing::WithParamInterface<FailCase> {};

TEST_P(KvFail, FailedWriteKeepsEverythingAcknowledged)
{
    const FailCase &c = GetParam();
    ASSERT_EQ(simplekv_set_checkpoint(c.every, 0, 0), 0);
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("old", "in the backup"), 0);
    ASSERT_EQ(simplekv_backup_now(), 0);
    ASSERT_EQ(put("acked", "after the backup"), 0);
    ASSERT_EQ(put("victim", "before"), 0);
    kvio_fail_writes(c.after, c.count);
    int r = put("victim", "after, a longer value than before");
    EXPECT_EQ(get("acked"), "after the backup"); // reads go on while the disk fails
    kvio_fail_writes(-1, 0);
    const std::string want = c.acknowledged ? "after, a longer value than before" : "before";
    EXPECT_EQ(r, c.acknowledged ? 0 : SIMPLEKV_ERR_WRITE);
    EXPECT_EQ(get("victim"), want);
    ASSERT_EQ(put("later", "works again"), 0);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("old"), "in the backup");
    EXPECT_EQ(get("acked"), "after the backup");
    EXPECT_EQ(get("victim"), want);
    EXPECT_EQ(get("later"), "works again");
    EXPECT_FALSE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
}

INSTANTIATE_TEST_SUITE_P(Stages, KvFail,
                         ::testing::Values(FailCase{"journal_entry", 0, 1, 0, false},
                                           FailCase{"journal_entry_and_after", 0, -1, 0, false},
                                           FailCase{"checkpoint_data", 1, 1, 1, true},
                                           FailCase{"checkpoint_and_after", 1, -1, 1, true}),
                         [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.what); });

// A checkpoint that the disk cuts short leaves its pieces half written over the data file: the
// journal keeps every change, reads go on from it, and the next checkpoint writes them all again.
TEST_F(Kv, CheckpointCutShortOnAFailingDiskIsDoneAgain)
{
    ASSERT_EQ(d.open(), 0);
    auto value = [](int i) { return std::string(i == 10 ? 200 : 20, (char)('a' + i)); };
    for (int i = 0; i <= 20; i++)
        ASSERT_EQ(put("k" + std::to_string(i), value(i)), 0);
    ASSERT_EQ(simplekv_delete("k10"), 0);
    ASSERT_EQ(simplekv_checkpoint_pending(), 22);
    kvio_fail_writes(5, -1);
    EXPECT_EQ(simplekv_checkpoint_now(), -2);
    EXPECT_EQ(put("k1", "refused"), SIMPLEKV_ERR_WRITE);
    EXPECT_EQ(simplekv_backup_now(), -6); // no copy of a data file that lacks changes
    EXPECT_EQ(get("k20"), value(20));
    kvio_fail_writes(-1, 0);
    EXPECT_EQ(simplekv_checkpoint_pending(), 22);
    ASSERT_EQ(simplekv_delete("k0"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    EXPECT_EQ(simplekv_checkpoint_pending(), 0);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    for (int i = 1; i <= 20; i++) {
        EXPECT_EQ(get("k" + std::to_string(i)), i == 10 ? "<missing>" : value(i)) << i;
    }
    EXPECT_EQ(get("k0"), "<missing>");
    EXPECT_FALSE(kvt::exists(d.file(KV_DATA_FILE ".bad")));
}

TEST_F(Kv, IndependentReaderReplaysTheJournal)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    ASSERT_EQ(put("b", "2"), 0);
    ASSERT_EQ(put("a", "3"), 0);
    ASSERT_EQ(simplekv_delete("b"), 0);
    ASSERT_EQ(put("c", std::string(300, 'c')), 0);
    kvio_fail_writes(0, -1); // no checkpoint at close: the data file alone lacks the last changes
    simplekv_close();
    kvio_fail_writes(-1, 0);
    cJSON *doc = nullptr;
    auto py = py_values(d.dir(), &doc);
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc, "journal")));
    cJSON_Delete(doc);
    ASSERT_EQ(d.open(), 0);
    std::map<std::string, std::string> got;
    for (auto &kv : kvt::snapshot({"a", "b", "c"}))
        got[kv.first] = kvt::hex(kv.second);
    EXPECT_EQ(py, got);
    EXPECT_EQ(got["a"], kvt::hex("3"));
    EXPECT_EQ(got.count("b"), 0u);
    EXPECT_EQ(got["c"], kvt::hex(std::string(300, 'c')));
}

TEST_F(Kv, FailedDeleteAndFormatKeepTheStore)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_EQ(simplekv_backup_now(), 0);
    ASSERT_EQ(put("b", "2"), 0);
    kvio_fail_writes(0, 1); // the journal entry
    EXPECT_NE(simplekv_delete("a"), 0);
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("b"), "2");
    kvio_fail_writes(0, 1); // the journal
    EXPECT_NE(simplekv_format(), 0);
    kvio_fail_writes(-1, 0);
    EXPECT_EQ(get("b"), "2");
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("b"), "2");
}

TEST_F(Kv, FailedBackupKeepsTheOldOne)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_EQ(simplekv_backup_now(), 0);
    std::string bak = slurp(d.bak());
    ASSERT_EQ(put("b", "2"), 0);
    kvio_fail_writes(3, 1);
    EXPECT_NE(simplekv_backup_now(), 0);
    kvio_fail_writes(-1, 0);
    EXPECT_EQ(slurp(d.bak()), bak);
    EXPECT_FALSE(kvt::exists(d.bak() + KV_TMP_SUFFIX));
}

TEST_F(Kv, FailedRebuildLeavesTheStoreAsItWas)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_EQ(put("b", "2"), 0);
    ASSERT_EQ(simplekv_delete("a"), 0);
    ASSERT_EQ(put("c", "3"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    std::string before = slurp(d.data());
    kvio_fail_writes(1, 1);
    EXPECT_NE(simplekv_rebuild(), 0);
    kvio_fail_writes(-1, 0);
    EXPECT_EQ(slurp(d.data()), before);
    EXPECT_EQ(get("b"), "2");
    EXPECT_EQ(get("c"), "3");
    EXPECT_EQ(simplekv_rebuild(), 0);
    EXPECT_EQ(get("b"), "2");
}

TEST_F(Kv, RemoveFilesThenReopenStartsEmpty)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    EXPECT_EQ(simplekv_remove_files(), 0); // no backup yet: not an error
    EXPECT_FALSE(kvt::exists(d.data()));
    EXPECT_FALSE(kvt::exists(d.file(KV_JNL_FILE)));
    EXPECT_NE(put("b", "2"), 0);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(get("a"), "<missing>");
}

// A header of a plain layout (with a CRC that matches) over version-2 values: version 1, version 0
// over the whole 28700-byte area, and version 0 in its own 2048-byte layout. The values already
// decrypt to a whole padding (and the wide version-0 area is not that layout's), so the file is not
// converted (which would encrypt them twice, or shift them) but set aside as it was, and a new
// store begins with no wrong value. Real version-1 files, whose plain values do not, still
// convert, also when their values are whole blocks; real version-0 files too (KvPeer).
TEST_F(Kv, AForgedPlainHeaderIsSetAsideNotConverted)
{
    struct {
        const char *what;
        uint32_t version;
        bool narrow; // the 2048-byte header area of layout 0, values moved behind it
    } cases[] = {{"version 1", 1, false}, {"version 0, wide area", 0, false}, {"version 0, 2048-byte area", 0, true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        kvt::StoreDir fd;
        ASSERT_EQ(fd.open(), 0);
        std::vector<std::string> keys;
        for (int i = 0; i < 12; i++) {
            keys.push_back("key" + std::to_string(i));
            ASSERT_EQ(put(keys.back(), std::string((size_t)(i % 3 ? 5 + i : 32), (char)('a' + i))), 0);
        }
        simplekv_close();
        unlink(fd.file(KV_JNL_FILE).c_str());
        unlink(fd.bak().c_str());
        std::string data = slurp(fd.data());
        ASSERT_GE(data.size(), (size_t)KV_HD_SIZE_DEF);
        DATA_HD_S *hd = (DATA_HD_S *)(void *)&data[0];
        ASSERT_EQ(hd->version, 2u);
        hd->version = c.version;
        uint32_t area = KV_HD_SIZE_DEF;
        if (c.narrow) {
            area = KV_HD_SIZE_V0;
            hd->data_hd_size = area;
            hd->mag_rec_max = (area - 28) / 56;
            ASSERT_LE(hd->mag_rec_cnt, hd->mag_rec_max);
            for (uint32_t i = 0; i < hd->mag_rec_cnt; i++)
                KV_REC(&data[0], i)->start -= KV_HD_SIZE_DEF - KV_HD_SIZE_V0;
            data = data.substr(0, area) + data.substr(KV_HD_SIZE_DEF);
            hd = (DATA_HD_S *)(void *)&data[0];
        }
        hd->crc32 = kvf_hd_crc((const uint8_t *)data.data());
        ASSERT_EQ(kvf_hd_check((const uint8_t *)data.data(), area), KVF_OK);
        ASSERT_EQ(kvf_layout_of(hd), (int)c.version);
        fx::write_file(fd.data(), data);

        ASSERT_EQ(fd.open(), 0);
        EXPECT_TRUE(kvt::snapshot(keys).empty()); // nothing converted into wrong values
        EXPECT_EQ(slurp(fd.data() + ".aside.1"), data);
        EXPECT_TRUE(kvt::exists(fd.keyf() + ".aside.1"));
        ASSERT_EQ(put("fresh", "new store"), 0);
        simplekv_close();
        ASSERT_EQ(fd.open(), 0);
        EXPECT_EQ(get("fresh"), "new store");
        simplekv_close();
    }

    // Real version-1 files: short values and values of whole blocks convert as before.
    for (const char *items : {R"({"items": [["a", "6f6c64"], ["b", "3031323334353637383961626364656630313233343536373839616263646566"]]})",
                              R"({"items": [["a", "30313233343536373839616263646566"], ["b", "3031323334353637383961626364656630313233343536373839616263646566"], ["c", "78"]]})"}) {
        kvt::StoreDir v1;
        ASSERT_EQ(kvt::py_write(v1.dir(), 1, items), 0);
        ASSERT_EQ(v1.open(), 0) << items;
        EXPECT_FALSE(kvt::exists(v1.data() + ".aside.1")) << items;
        EXPECT_EQ(get("b"), "0123456789abcdef0123456789abcdef") << items;
        simplekv_close();
    }
}

// Record database: file layout checked by the independent reader, records, cursor, growth and
// merge, timers' steps, damaged files, failed writes, the temporary copy and closing under a job.
#include "rcd_test_util.h"

#include "pal_sw_timer.h"
#include "pkl_root.h"
#include "thread_pool_temp.h"

#include <atomic>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

using namespace rdbt;

namespace {

// Drives the record database through its public calls and compares their answers with what
// py_decode reads from the file on disk. Where a test needs the inside of a handle, with() hands
// it over, so jobs and timer callbacks can be run by hand instead of waiting for their timers. A
// value goes to the end of the file and its entry to the next table slot; overwriting or deleting
// just retires the old entry until a merge packs the file. Failures are armed with
// rcd_io_fail_writes right before the call that is to meet them. Many tests close and open again
// to show that the file, not just memory, holds the result.
class RcdDb : public RcdFixture {};

// The entry belongs to the document: it must not be deleted by itself and is gone after
// cJSON_Delete of the document. An index past the end gives null.
cJSON *entry(cJSON *doc, int i) { return cJSON_GetArrayItem(cJSON_GetObjectItem(doc, "entries"), i); }

TEST_F(RcdDb, NewFileHasTheHeaderAndTableOnly)
{
    ASSERT_EQ(0, open("fresh", 16384));
    // The limit of 16384 reserves no room: a new file is the 64-byte header plus 64 slots of 52
    // bytes, 64 + 52 * 64 = 3392. Later tests use this number as the offset of the first value.
    EXPECT_EQ(3392, fsize(file("fresh")));
    cJSON *d = py_decode(file("fresh"));
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(jbool(d, "header_ok"));
    EXPECT_EQ(0x55AA55AA, (uint32_t)jnum(d, "magic"));
    EXPECT_EQ(1, jint(d, "version"));
    EXPECT_EQ(3392, jint(d, "metadata_size"));
    EXPECT_EQ(16384, jint(d, "rawdata_max"));
    EXPECT_EQ(64, jint(d, "rcd_max"));
    EXPECT_EQ(0, jint(d, "rcd_cnt"));
    // The count stands at 1, not 0, once the file has been created.
    EXPECT_EQ(1, jint(d, "wr_count"));
    cJSON_Delete(d);
    EXPECT_STREQ("/data/rcdDb/", rcd_file_get_path());
    // An open database is not opened twice, which is why the other tests close before they open
    // the same name again.
    EXPECT_EQ(RCD_ERR_ALREADY_OPEN, open("fresh", 16384));
}

TEST_F(RcdDb, RecordsAsTheReaderSeesThem)
{
    ASSERT_EQ(0, open("recs"));
    ASSERT_EQ(0, put("recs", "alpha", "one"));
    ASSERT_EQ(0, append("recs", "no-key"));
    ASSERT_EQ(0, put("recs", "beta", "two"));
    ASSERT_EQ(0, put("recs", "alpha", "uno")); // retires the first entry
    ASSERT_EQ(0, rcd_entry_kv_delete("recs", "beta"));
    EXPECT_EQ("uno", get("recs", "alpha"));
    EXPECT_EQ("<error -6>", get("recs", "beta"));
    // Four entries were written, but the count takes live records: the second "alpha" and the one
    // without a key.
    EXPECT_EQ(2u, num("recs"));
    uint32_t total = 0;
    EXPECT_EQ(0, rcd_db_total_size_get("recs", &total));
    // The total still includes the retired values, "one" and "two": 3 + 6 + 3 + 3 = 15 bytes.
    // Deleting gives no bytes back before a merge.
    EXPECT_EQ(3u + 6 + 3 + 3, total);

    cJSON *d = py_decode(file("recs"));
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(jbool(d, "header_ok"));
    ASSERT_EQ(4, jint(d, "rcd_cnt"));
    // Entries stand in the order they were written. Retired ones keep their slot, key and bytes,
    // with valid at 0.
    struct { const char *key, *hex; int valid; } want[] = {
        {"alpha", "6f6e65", 0}, {"", "6e6f2d6b6579", 1}, {"beta", "74776f", 0}, {"alpha", "756e6f", 1}};
    // Values follow each other without gaps: 3392, then 3395, 3401 and 3404, with the end at 3407,
    // which must also be the file size.
    int off = 3392;
    for (int i = 0; i < 4; i++) {
        cJSON *e = entry(d, i);
        EXPECT_EQ(want[i].key, jstr(e, "key")) << i;
        EXPECT_EQ(want[i].hex, jstr(e, "stored_hex")) << i;
        EXPECT_EQ(want[i].valid, jint(e, "valid")) << i;
        EXPECT_EQ(off, jint(e, "offset")) << i;
        // Holds for retired entries too, so retiring must leave the value and its checksum alone.
        EXPECT_TRUE(jbool(e, "crc_ok")) << i;
        off += jint(e, "len");
    }
    EXPECT_EQ(off, jint(d, "file_size"));
    cJSON_Delete(d);
}

TEST_F(RcdDb, OpensAFileTheReaderWrote)
{
    ASSERT_EQ(0, open("probe")); // creates the directory
    rcd_db_close("probe");
    // The key k2 appears twice, first as a retired entry, then as a live one. The open has to
    // index the live one, giving "dd" and three live records out of four entries.
    ASSERT_EQ(0, py_write(file("pyfile"), R"({"rcd_max": 64, "rawdata_max": 2048, "wr_count": 7, "records": [
        {"key": "k1", "value_hex": "6161"}, {"key": "", "value_hex": "626262"},
        {"key": "k2", "value_hex": "63", "valid": 0}, {"key": "k2", "value_hex": "6464"}]})"));
    ASSERT_EQ(0, open("pyfile", 2048));
    EXPECT_EQ(3u, num("pyfile"));
    EXPECT_EQ("aa", get("pyfile", "k1"));
    EXPECT_EQ("dd", get("pyfile", "k2"));
    EXPECT_EQ((std::vector<std::string>{"k1=aa", "bbb", "k2=dd"}), walk("pyfile"));
    ASSERT_EQ(0, put("pyfile", "k3", "eee"));
    cJSON *d = py_decode(file("pyfile"));
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(jbool(d, "header_ok"));
    // The file came with 7; opening it and writing one record add one in all.
    EXPECT_EQ(8, jint(d, "wr_count"));
    // The four entries of the reader, the retired one included, plus k3.
    EXPECT_EQ(5, jint(d, "rcd_cnt"));
    EXPECT_TRUE(jbool(entry(d, 4), "crc_ok"));
    cJSON_Delete(d);
}

TEST_F(RcdDb, EncipheredValuesBothWays)
{
    // The manager takes its key during rcd_db_init, so it is shut down first and the key file is
    // put in place before the next init. Otherwise it would go on with the key it already has.
    rcd_db_uninit();
    // A key file written by the reader is the key the manager uses.
    mkdir(dir().c_str(), 0775);
    ASSERT_EQ(0, py_key("000102030405060708090a0b0c0d0e0f"));
    ASSERT_EQ(0, rcd_db_init("/data"));
    // The last two arguments switch on the backup and the enciphering.
    ASSERT_EQ(0, open("secret", 4096, 1, 1));
    ASSERT_EQ(0, put("secret", "k", "0123456789abcdef")); // a multiple of 16 gains a whole block
    ASSERT_EQ(0, put("secret", "s", "short"));
    cJSON *d = py_decode(file("secret"), true);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(32, jint(entry(d, 0), "len"));
    EXPECT_EQ(hex("0123456789abcdef"), jstr(entry(d, 0), "plain_hex"));
    // Five bytes are padded up to one block of 16.
    EXPECT_EQ(16, jint(entry(d, 1), "len"));
    EXPECT_EQ(hex("short"), jstr(entry(d, 1), "plain_hex"));
    // The stored form is 16 bytes long, so comparing it whole would differ by length alone. The
    // first 10 hex digits cover just the 5 bytes of "short".
    EXPECT_NE(hex("short"), jstr(entry(d, 1), "stored_hex").substr(0, 10));
    cJSON_Delete(d);
    rcd_db_close("secret");

    // The other direction: the reader enciphers with the shared key file and the manager has to
    // read the value back.
    ASSERT_EQ(0, py_write(file("pysecret"), R"({"encrypt": true, "records": [{"key": "x", "value_hex": "68656c6c6f"}]})",
                          true));
    ASSERT_EQ(0, open("pysecret", 4096, 1, 1));
    EXPECT_EQ("hello", get("pysecret", "x"));
    struct stat st;
    ASSERT_EQ(0, stat(keyfile().c_str(), &st));
    // The mask leaves the permission bits: the owner may read and write the key, nobody else.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(RcdDb, LostKeyFileGivesANewKey)
{
    ASSERT_EQ(0, open("sec", 4096, 1, 1));
    ASSERT_EQ(0, put("sec", "k", "value under the first key"));
    std::string k1 = slurp(keyfile());
    rcd_db_close("sec");
    rcd_db_uninit();
    // Removed while the manager is shut down, so that the next init finds no key and has to make
    // one.
    unlink(keyfile().c_str());
    ASSERT_EQ(0, rcd_db_init("/data"));
    EXPECT_EQ(16u, slurp(keyfile()).size());
    EXPECT_NE(k1, slurp(keyfile()));
    // The open succeeds under the wrong key as well; what is lost is the value.
    ASSERT_EQ(0, open("sec", 4096, 1, 1));
    // Passes for unreadable bytes as well as for an error answer: all that counts is that the old
    // value does not come back.
    EXPECT_NE("value under the first key", get("sec", "k"));
}

TEST_F(RcdDb, ArgumentChecks)
{
    ASSERT_EQ(0, open("args"));
    // 31 characters is the longest key accepted; 32 is refused with -2, as are an empty key, a
    // null key, null data and a length of 0.
    std::string k31(31, 'k'), k32(32, 'k');
    struct { const char *key; const char *data; uint32_t len; int want; } cases[] = {
        {k31.c_str(), "v", 1, 0}, {k32.c_str(), "v", 1, -2}, {"", "v", 1, -2},
        {nullptr, "v", 1, -2},    {"k", nullptr, 1, -2},     {"k", "v", 0, -2},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, rcd_entry_kv_write("args", c.key, (const uint8_t *)c.data, c.len)) << (c.key ? c.key : "null");
    // An unknown database answers -1 to a write, while the size queries and the flush below answer
    // -6.
    EXPECT_EQ(-1, rcd_entry_kv_write("nosuch", "k", (const uint8_t *)"v", 1));
    EXPECT_EQ(-2, rcd_entry_write("args", (const uint8_t *)"v", 0));
    // Starts at a value that is neither 0 nor 1, so the 0 checked below shows that the call sets
    // it even when it answers -6.
    int ex = 7;
    EXPECT_EQ(-6, rcd_entry_kv_is_exist("args", "absent", &ex));
    EXPECT_EQ(0, ex);
    EXPECT_EQ(-6, rcd_entry_kv_is_exist("args", "", &ex));
    // Relies on the loop above having stored the 31-character key.
    EXPECT_EQ(0, rcd_entry_kv_is_exist("args", k31.c_str(), &ex));
    EXPECT_EQ(1, ex);
    // An empty key is a bad argument for a delete, but simply a key not found for the existence
    // check.
    EXPECT_EQ(-2, rcd_entry_kv_delete("args", ""));
    EXPECT_EQ(-6, rcd_entry_kv_delete("args", "absent"));
    uint32_t v;
    EXPECT_EQ(-6, rcd_db_max_len_get("nosuch", &v));
    EXPECT_EQ(-6, rcd_db_total_size_get("nosuch", &v));
    EXPECT_EQ(-6, rcd_db_flush("nosuch"));
    EXPECT_EQ(-2, rcd_db_flush(nullptr));
    EXPECT_EQ(0, rcd_db_flush("args"));
    EXPECT_EQ(-2, rcd_db_create(nullptr, 10));
    EXPECT_EQ(-2, rcd_db_create(std::string(250, 'n').c_str(), 10));
    rcd_db_uninit();
    // Without an init the existence check has an answer of its own, -25, while a create gives -1.
    EXPECT_EQ(-25, rcd_db_is_exist("args", &ex));
    EXPECT_EQ(-1, rcd_db_create("other", 10));
    EXPECT_EQ(-2, rcd_db_init(std::string(121, 'p').c_str()));
    ASSERT_EQ(0, rcd_db_init("/data"));
    EXPECT_EQ("v", get("args", k31)); // still open across the re-init
}

TEST_F(RcdDb, UnchangedValueWritesNothing)
{
    ASSERT_EQ(0, open("same"));
    ASSERT_EQ(0, put("same", "k", "value"));
    std::string before = slurp(file("same"));
    // The first put started this timer. Stopping it means that a timer found running at the end
    // could only come from the second put.
    with("same", [](udb *h) { pal_sw_timer_stop(h->backup_timer); });
    ASSERT_EQ(0, put("same", "k", "value"));
    // The whole file is compared, so even a header rewritten with a new write count would show.
    EXPECT_EQ(before, slurp(file("same")));
    with("same", [](udb *h) { EXPECT_FALSE(pal_sw_timer_is_running(h->backup_timer)); });
}

TEST_F(RcdDb, CursorAndSeek)
{
    ASSERT_EQ(0, open("cur"));
    uint8_t *d;
    uint32_t n;
    // With no records, stepping on and reading in place fail with different codes.
    EXPECT_EQ(RCD_ERR_SEEK_NO_CURSOR, rcd_entry_read_first("cur", &d, &n));
    EXPECT_EQ(RCD_ERR_NO_CURSOR_ENTRY, rcd_entry_read("cur", &d, &n));
    // The pointer has no value of its own here, so null shows that the failing reads clear it.
    EXPECT_EQ(nullptr, d);
    ASSERT_EQ(0, append("cur", "A"));
    ASSERT_EQ(0, put("cur", "kb", "B"));
    ASSERT_EQ(0, append("cur", "C"));
    // Each row starts from the cursor the row before left, so the order matters, and a refused
    // seek must leave the cursor where it was. Whence 0 counts from the first record, 1 from the
    // cursor, 2 from the last. One back from A, already the first, gives
    // RCD_ERR_SEEK_BEFORE_FIRST, while two back from B overshoots and gives RCD_ERR_SEEK_RANGE. A
    // negative offset with 0 or a positive one with 2 is a bad argument, -2.
    struct { int off; uint8_t whence; int want; const char *then; } seeks[] = {
        {0, 0, 0, "A"}, {0, 2, 0, "C"}, {1, 1, RCD_ERR_SEEK_AFTER_LAST, "C"}, {-1, 1, 0, "B"},
        {-2, 1, RCD_ERR_SEEK_RANGE, "B"}, {-1, 1, 0, "A"}, {-1, 1, RCD_ERR_SEEK_BEFORE_FIRST, "A"},
        {0, 3, RCD_ERR_SEEK_WHENCE, "A"}, {-1, 0, -2, "A"}, {1, 2, -2, "A"}, {5, 0, RCD_ERR_SEEK_RANGE, "A"},
        {2, 0, 0, "C"}, {-2, 2, 0, "A"},
    };
    for (auto &s : seeks) {
        EXPECT_EQ(s.want, rcd_entry_lseek("cur", s.off, s.whence)) << s.off << "/" << (int)s.whence;
        EXPECT_EQ(s.then, cur("cur")) << s.off << "/" << (int)s.whence;
    }
    EXPECT_EQ("A", cur("cur")); // reading does not move
    // With true the helper goes through the call that steps first and then reads, so from A it
    // gives B.
    EXPECT_EQ("B", cur("cur", true));
    EXPECT_EQ("C", cur("cur", true));
    EXPECT_EQ(RCD_ERR_SEEK_AFTER_LAST, rcd_entry_read_first("cur", &d, &n));
    EXPECT_EQ("C", cur("cur"));
    // Deleting under the cursor moves it on; the last one leaves no cursor.
    ASSERT_EQ(0, rcd_entry_lseek("cur", 1, 0));
    ASSERT_EQ(0, rcd_entry_delete("cur"));
    EXPECT_EQ("C", cur("cur"));
    int ex = 1;
    // Deleting through the cursor has to take the key out of the index as well.
    EXPECT_EQ(-6, rcd_entry_kv_is_exist("cur", "kb", &ex));
    ASSERT_EQ(0, rcd_entry_delete("cur"));
    EXPECT_EQ(RCD_ERR_NO_CURSOR_ENTRY, rcd_entry_read("cur", &d, &n));
    EXPECT_EQ(-6, rcd_entry_delete("cur"));
    // A is still live. The cursor does not fall back to it when the last record goes, so a seek or
    // an open is needed to reach it again.
    EXPECT_EQ(1u, num("cur"));
    // Right after an open the cursor is on the first record: read_first gives the second.
    ASSERT_EQ(0, append("cur", "D"));
    rcd_db_close("cur");
    ASSERT_EQ(0, open("cur"));
    EXPECT_EQ("D", cur("cur", true));
}

TEST_F(RcdDb, RewrittenKeyMovesToTheEnd)
{
    ASSERT_EQ(0, open("order"));
    ASSERT_EQ(0, put("order", "a", "1"));
    ASSERT_EQ(0, append("order", "x"));
    ASSERT_EQ(0, put("order", "b", "2"));
    ASSERT_EQ(0, put("order", "a", "3"));
    // Rewriting "a" adds a new entry at the end and retires the first, so the walk meets it after
    // "b".
    EXPECT_EQ((std::vector<std::string>{"x", "b=2", "a=3"}), walk("order"));
}

// Writes prefix0, prefix1 and so on, each with "v" plus its key as the value, so "k63" holds
// "vk63" and the length is that of the key plus one.
void fill(RcdFixture *, const std::string &db, int count, const char *prefix)
{
    for (int i = 0; i < count; i++) {
        std::string k = prefix + std::to_string(i);
        ASSERT_EQ(0, rcd_entry_kv_write(db.c_str(), k.c_str(), (const uint8_t *)("v" + k).c_str(), (uint32_t)k.size() + 1));
    }
}

TEST_F(RcdDb, SixtyFifthRecordExpandsWhenMostAreLive)
{
    // The byte limit is far above what the records need, so the table runs out of slots, not the
    // file out of bytes.
    ASSERT_EQ(0, open("grow", 65536));
    fill(this, "grow", 64, "k");
    for (int i = 0; i < 16; i++) // 48 of 64 stay live
        ASSERT_EQ(0, rcd_entry_kv_delete("grow", ("k" + std::to_string(i)).c_str()));
    std::string before = slurp(file("grow"));
    cJSON *d0 = py_decode(file("grow"));
    // All 64 slots are taken, retired ones included. With 16 of them retired, exactly a quarter, a
    // merge is not yet chosen and the table doubles.
    ASSERT_EQ(0, put("grow", "k64", "vk64"));
    cJSON *d = py_decode(file("grow"));
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(jbool(d, "header_ok"));
    EXPECT_EQ(128, jint(d, "rcd_max"));
    EXPECT_EQ(64 + 52 * 128, jint(d, "metadata_size"));
    EXPECT_EQ(65, jint(d, "rcd_cnt"));
    // The file grows by the 64 new slots, 52 * 64 = 3328 bytes, and by the 4 bytes of "vk64".
    EXPECT_EQ((long)before.size() + 52 * 64 + 4, (long)jint(d, "file_size"));
    for (int i = 0; i < 64; i++) {
        // The larger table pushes every value back by 3328 bytes. An expansion drops nothing:
        // retired entries move along, which is why the count is 65 and not 49.
        EXPECT_EQ(jint(entry(d0, i), "offset") + 52 * 64, jint(entry(d, i), "offset")) << i;
        EXPECT_EQ(jstr(entry(d0, i), "stored_hex"), jstr(entry(d, i), "stored_hex")) << i;
    }
    cJSON_Delete(d0);
    cJSON_Delete(d);
    EXPECT_EQ(49u, num("grow"));
    EXPECT_EQ("vk63", get("grow", "k63"));
    EXPECT_EQ("vk64", get("grow", "k64"));
    rcd_db_close("grow");
    ASSERT_EQ(0, open("grow", 65536));
    EXPECT_EQ("vk20", get("grow", "k20"));
}

TEST_F(RcdDb, SixtyFifthRecordMergesWhenManyAreRetired)
{
    ASSERT_EQ(0, open("merge", 65536));
    fill(this, "merge", 64, "k");
    for (int i = 0; i < 64; i += 3) // 22 retired, 42 live (< 48)
        ASSERT_EQ(0, rcd_entry_kv_delete("merge", ("k" + std::to_string(i)).c_str()));
    // The position counts live records. Slots 0, 3, 6, 9 and 12 are retired before it, so the
    // tenth live record is k14, in slot 14.
    ASSERT_EQ(0, rcd_entry_lseek("merge", 9, 0)); // cursor on the 10th live record
    std::string tenth = cur("merge");
    std::vector<std::string> order = walk("merge");
    // Set again, as the walk just before may have moved the cursor.
    ASSERT_EQ(0, rcd_entry_lseek("merge", 9, 0));
    ASSERT_EQ(0, put("merge", "new", "vnew"));
    order.push_back("new=vnew");
    cJSON *d = py_decode(file("merge"));
    ASSERT_NE(nullptr, d);
    EXPECT_TRUE(jbool(d, "header_ok"));
    EXPECT_EQ(64, jint(d, "rcd_max"));
    // 42 live records moved over and the new one. The table keeps its 64 slots because the merge
    // freed enough of them.
    EXPECT_EQ(43, jint(d, "rcd_cnt"));
    int end = 3392;
    for (int i = 0; i < 43; i++) {
        // After the merge the values lie without gaps from 3392 on, and no retired entry is left.
        EXPECT_EQ(end, jint(entry(d, i), "offset")) << i;
        EXPECT_EQ(1, jint(entry(d, i), "valid")) << i;
        end += jint(entry(d, i), "len");
    }
    EXPECT_EQ(end, jint(d, "file_size"));
    cJSON_Delete(d);
    // The merge moves k14 from slot 14 to slot 9; the cursor has to follow the record, not the
    // slot number. Checked before the walk below.
    EXPECT_EQ(tenth, cur("merge"));
    EXPECT_EQ(order, walk("merge"));
}

TEST_F(RcdDb, ByteLimit)
{
    ASSERT_EQ(0, open("bytes", 100));
    std::string v40(40, 'x'), v61(61, 'y');
    EXPECT_EQ(RCD_ERR_NO_SPACE, put("bytes", "big", std::string(101, 'z')));
    ASSERT_EQ(0, put("bytes", "a", v40));
    // 40 + 61 = 101, one byte over the limit, and nothing is retired yet that a merge could free.
    EXPECT_EQ(RCD_ERR_NO_SPACE, put("bytes", "b", v61));
    ASSERT_EQ(0, put("bytes", "a", std::string(40, 'w'))); // 80 of 100 used, 40 retired
    ASSERT_EQ(0, put("bytes", "b", std::string(40, 'v'))); // needs the merge
    EXPECT_EQ(std::string(40, 'w'), get("bytes", "a"));
    // 80 used and 40 more would be 120. The merge drops the 40 retired bytes first, which leaves
    // two values of 40.
    EXPECT_EQ(3392 + 80, fsize(file("bytes")));
    // A smaller limit than the bytes written is not taken; a larger one is.
    rcd_db_close("bytes");
    uint32_t max = 0;
    // The file holds 80 bytes of values, so 50 is passed over without an error and the stored
    // limit of 100 stays. The 90 further down is below 100 but covers the 80, and is taken.
    ASSERT_EQ(0, open("bytes", 50));
    EXPECT_EQ(0, rcd_db_max_len_get("bytes", &max));
    EXPECT_EQ(100u, max);
    rcd_db_close("bytes");
    ASSERT_EQ(0, open("bytes", 90));
    EXPECT_EQ(0, rcd_db_max_len_get("bytes", &max));
    EXPECT_EQ(90u, max);
    rcd_db_close("bytes");
    ASSERT_EQ(0, open("bytes", 500));
    EXPECT_EQ(0, rcd_db_max_len_get("bytes", &max));
    EXPECT_EQ(500u, max);
}

TEST_F(RcdDb, TimersAndTheirSteps)
{
    ASSERT_EQ(0, open("tm"));
    ASSERT_EQ(0, put("tm", "k", "v"));
    with("tm", [&](udb *h) {
        uint32_t remain = 0;
        EXPECT_TRUE(pal_sw_timer_is_running(h->flush_timer));
        EXPECT_TRUE(pal_sw_timer_is_running(h->backup_timer));
        EXPECT_TRUE(pal_sw_timer_is_running(h->merge_check_timer));
        // The delay timer is left alone until a merge check finds enough retired entries.
        EXPECT_FALSE(pal_sw_timer_is_running(h->merge_delay_timer));
        pal_sw_timer_get_remain(h->backup_timer, &remain);
        // Bounds instead of an exact number, since time runs on between the put and this query.
        EXPECT_LE(remain, 60000u);
        EXPECT_GT(remain, 1000u);
        pal_sw_timer_get_remain(h->merge_check_timer, &remain);
        EXPECT_GT(remain, 60000u);
        EXPECT_FALSE(exists(bak("tm")));
        udb_backup_job_run(h);
        EXPECT_EQ(slurp(file("tm")), slurp(bak("tm")));
        udb_flush_job_run(h);
    });
    // Ten changes in a row keep one backup timer pending.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(0, put("tm", "k", "v" + std::to_string(i)));
    with("tm", [](udb *h) { EXPECT_EQ(1, pal_sw_timer_is_running(h->backup_timer)); });
    // The backup is still the one from before the ten writes: they only left it pending.
    EXPECT_NE(slurp(file("tm")), slurp(bak("tm")));
    // The timer path itself: fire the backup timer now and let the pool run the job.
    with("tm", [](udb *h) { pal_sw_timer_trigger(h->backup_timer); });
    // The job runs on a pool thread, so the files are polled: at most 1000 rounds, ending as soon
    // as they are equal. A copy caught half-written just counts as unequal.
    for (int i = 0; i < 1000 && slurp(file("tm")) != slurp(bak("tm")); i++)
        pal_system_sleep(10);
    EXPECT_EQ(slurp(file("tm")), slurp(bak("tm")));
}

TEST_F(RcdDb, WithoutBackupNoBackupFile)
{
    ASSERT_EQ(0, open("nobak", 4096, 0, 0));
    ASSERT_EQ(0, put("nobak", "k", "v"));
    LogCapture log;
    with("nobak", [](udb *h) {
        // The log level is raised around the callback, called by hand here, and put back right
        // after it.
        pal_log_set_level(LOG_LEVEL_DEBUG);
        udb_backup_timer_cb(h->backup_timer, h);
        pal_log_set_level(LOG_LEVEL_WARN);
    });
    EXPECT_TRUE(log.seen("[qx_rcd] no need to backup"));
    rcd_db_close("nobak");
    EXPECT_FALSE(exists(bak("nobak")));
}

TEST_F(RcdDb, MergeCheckStartsTheDelayAndTheJobMerges)
{
    ASSERT_EQ(0, open("mc", 65536));
    fill(this, "mc", 40, "k");
    with("mc", [](udb *h) {
        // Nothing is retired yet, so the check must not start the delay.
        udb_merge_check_timer_cb(h->merge_check_timer, h);
        EXPECT_FALSE(pal_sw_timer_is_running(h->merge_delay_timer));
    });
    // The fewest that pass a third: 3 * 14 = 42 is above 40, 3 * 13 = 39 is not.
    for (int i = 0; i < 14; i++) // 14 of 40 retired: more than a third
        ASSERT_EQ(0, rcd_entry_kv_delete("mc", ("k" + std::to_string(i)).c_str()));
    with("mc", [](udb *h) {
        udb_merge_check_timer_cb(h->merge_check_timer, h);
        EXPECT_TRUE(pal_sw_timer_is_running(h->merge_delay_timer));
        uint32_t remain = 0;
        pal_sw_timer_get_remain(h->merge_delay_timer, &remain);
        EXPECT_LE(remain, 60000u);
        // Stopped so that it cannot start a second merge beside the one run by hand on the next
        // line.
        pal_sw_timer_stop(h->merge_delay_timer);
        udb_merge_job_run(h);
        // After a merge the table holds the live records alone, 40 - 14 = 26, so no further merge
        // is due.
        EXPECT_EQ(26u, udb_hd(h)->rcd_cnt);
        EXPECT_FALSE(udb_merge_due(h));
    });
    EXPECT_EQ("vk39", get("mc", "k39"));
    EXPECT_EQ(26u, num("mc"));
}

// A flush or backup job still queued when its database closes finds the handle closed.
TEST_F(RcdDb, CloseWhileAJobIsQueued)
{
    LogCapture log;
    // The first round queues a flush and closes the database; the second queues a backup and drops
    // it.
    for (int round = 0; round < 2; round++) {
        log.clear();
        ASSERT_EQ(0, open("q"));
        ASSERT_EQ(0, put("q", "k", "v"));
        // Static, so that the job's lambda can use both without capturing anything.
        static sem_t gate, started;
        sem_init(&gate, 0, 0);
        sem_init(&started, 0, 0);
        // The pool runs one handle's jobs in order: hold its thread with a job of our own first.
        ASSERT_EQ(0, gw_thread_pool_temp_add(udb_pool(),
                                             [](GW_THREAD_POOL_TEMP_HDL_S *, void *) {
                                                 sem_post(&started);
                                                 sem_wait(&gate);
                                             },
                                             nullptr));
        // Waits until the holding job really occupies the thread. The job queued next then cannot
        // run before the database is closed.
        sem_wait(&started);
        with("q", [&](udb *h) {
            if (round == 0)
                udb_flush_timer_cb(h->flush_timer, h);
            else
                udb_backup_timer_cb(h->backup_timer, h);
        });
        if (round == 0)
            rcd_db_close("q");
        else
            rcd_db_drop("q");
        // Opened after the close or drop, never before: this order is what makes the queued job
        // meet a closed handle.
        sem_post(&gate);
        // Shows that the queued job ran and gave up. As jobs run in order, the holding job is past
        // the gate by then, and the semaphores can be destroyed.
        EXPECT_TRUE(log.wait_for("udb is invalid"));
        sem_destroy(&gate);
        sem_destroy(&started);
    }
    // The drop removed both files, and the late backup job must not have brought one back.
    EXPECT_FALSE(exists(bak("q")));
    EXPECT_FALSE(exists(file("q")));
}

struct Damage {
    // Also becomes the last part of the test's name, so it has to be unique and made of letters,
    // digits and underscores.
    const char *name;
    // Changes the file in place, with the database closed.
    void (*apply)(const std::string &path);
};

// Overwrites bytes without changing the file size. The range has to lie inside the file, as the
// string is not enlarged.
void patch(const std::string &path, size_t off, const std::string &b)
{
    std::string s = slurp(path);
    memcpy(&s[off], b.data(), b.size());
    fx::write_file(path, s);
}

// The cuts and overwrites hit different checks. Offset 3392 is the first byte of the first value,
// so the table stays intact and only the value's checksum can tell. Cutting 2 bytes normally
// shortens the last value, but for the one-byte value of dmg2 it reaches the table: 3393 - 2 =
// 3391. Strings with zero bytes are given their length, since they would otherwise end at the
// first zero.
const Damage kDamages[] = {
    {"truncated", [](const std::string &p) { truncate(p.c_str(), 100); }},
    {"truncated_value", [](const std::string &p) { truncate(p.c_str(), fsize(p) - 2); }},
    {"empty", [](const std::string &p) { truncate(p.c_str(), 0); }},
    {"zeroed", [](const std::string &p) { fx::write_file(p, std::string(slurp(p).size(), '\0')); }},
    {"header_crc", [](const std::string &p) { patch(p, 0, "\x01\x02"); }},
    {"value_byte", [](const std::string &p) { patch(p, 3392, "#"); }},
    {"rcd_max_huge", [](const std::string &p) { patch(p, 24, std::string("\xff\xff\xff\x0f", 4)); }},
    {"metadata_size", [](const std::string &p) { patch(p, 16, std::string("\x00\x10\x00\x00", 4)); }},
};

// Runs each of the eight damages through the three tests below: with a good backup, without one,
// and with a backup damaged the same way.
class RcdDamage : public RcdFixture, public ::testing::WithParamInterface<Damage> {};

TEST_P(RcdDamage, FallsBackToTheBackup)
{
    ASSERT_EQ(0, open("dmg"));
    ASSERT_EQ(0, put("dmg", "a", "kept"));
    with("dmg", [](udb *h) { udb_backup_job_run(h); });
    // Written after the backup, so its absence later proves that the records came from the backup
    // and not from the damaged file.
    ASSERT_EQ(0, put("dmg", "b", "lost"));
    rcd_db_close("dmg");
    GetParam().apply(file("dmg"));
    ASSERT_EQ(0, open("dmg"));
    EXPECT_EQ("kept", get("dmg", "a"));
    EXPECT_EQ("<error -6>", get("dmg", "b"));
    EXPECT_EQ(0, put("dmg", "c", "new"));
}

TEST_P(RcdDamage, WithoutBackupStartsEmpty)
{
    ASSERT_EQ(0, open("dmg0", 4096, 0, 0));
    ASSERT_EQ(0, put("dmg0", "a", "gone"));
    rcd_db_close("dmg0");
    GetParam().apply(file("dmg0"));
    // A file beyond repair is no error for the open: it answers 0 and starts over with a new file
    // of header and table.
    ASSERT_EQ(0, open("dmg0", 4096, 0, 0));
    EXPECT_EQ(0u, num("dmg0"));
    EXPECT_EQ(3392, fsize(file("dmg0")));
}

TEST_P(RcdDamage, DamagedBackupToo)
{
    ASSERT_EQ(0, open("dmg2"));
    ASSERT_EQ(0, put("dmg2", "a", "x"));
    with("dmg2", [](udb *h) { udb_backup_job_run(h); });
    rcd_db_close("dmg2");
    GetParam().apply(file("dmg2"));
    // With both files damaged the open still succeeds, just without records.
    GetParam().apply(bak("dmg2"));
    ASSERT_EQ(0, open("dmg2"));
    EXPECT_EQ(0u, num("dmg2"));
}

INSTANTIATE_TEST_SUITE_P(Files, RcdDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &i) { return std::string(i.param.name); });

TEST_F(RcdDb, OnlyTheBackupLeft)
{
    ASSERT_EQ(0, open("onlybak"));
    ASSERT_EQ(0, put("onlybak", "a", "1"));
    with("onlybak", [](udb *h) { udb_backup_job_run(h); });
    rcd_db_close("onlybak");
    unlink(file("onlybak").c_str());
    int ex = 0;
    // The backup alone is enough for the database to count as existing.
    EXPECT_EQ(0, rcd_db_is_exist("onlybak", &ex));
    EXPECT_EQ(1, ex);
    ASSERT_EQ(0, open("onlybak"));
    EXPECT_EQ("1", get("onlybak", "a"));
    // Has to remove the backup too, or the next open would bring the old record back from it.
    rcd_db_drop("onlybak");
    EXPECT_FALSE(exists(file("onlybak")));
    EXPECT_FALSE(exists(bak("onlybak")));
    EXPECT_EQ(0, rcd_db_is_exist("onlybak", &ex));
    EXPECT_EQ(0, ex);
    ASSERT_EQ(0, open("onlybak"));
    EXPECT_EQ(0u, num("onlybak"));
}

// A write that fails at any point leaves the old value live and indexed, in memory and on disk.
TEST_F(RcdDb, FailedWritesRollBack)
{
    // The number says how many writes pass before one fails. A put writes the value first and the
    // table after it, so 0 hits the value and 1 the metadata.
    struct { const char *what; int after; } points[] = {{"value", 0}, {"metadata", 1}};
    for (auto &p : points) {
        std::string db = std::string("fw_") + p.what;
        ASSERT_EQ(0, open(db));
        ASSERT_EQ(0, put(db, "k", "old"));
        ASSERT_EQ(0, append(db, "plain"));
        long size = fsize(file(db));
        rcd_io_fail_writes(p.after, 1);
        EXPECT_EQ(-29, put(db, "k", "new")) << p.what;
        EXPECT_EQ("old", get(db, "k")) << p.what;
        EXPECT_EQ(2u, num(db)) << p.what;
        // The bytes of a value already added at the end must be cut off again when the metadata
        // write fails.
        EXPECT_EQ(size, fsize(file(db))) << p.what;
        // Armed anew, as the failed put used up the one failure.
        rcd_io_fail_writes(p.after, 1);
        EXPECT_EQ(-29, append(db, "more")) << p.what;
        EXPECT_EQ((std::vector<std::string>{"k=old", "plain"}), walk(db)) << p.what;
        ASSERT_EQ(0, put(db, "k", "newer"));
        rcd_db_close(db.c_str());
        ASSERT_EQ(0, open(db));
        EXPECT_EQ((std::vector<std::string>{"plain", "k=newer"}), walk(db)) << p.what;
        cJSON *d = py_decode(file(db));
        EXPECT_TRUE(jbool(d, "header_ok")) << p.what;
        cJSON_Delete(d);
    }
}

// A merge that fails keeps the database file when it passes its checks: nothing written since the
// last backup is lost. Only a file that fails them gives way to the backup.
TEST_F(RcdDb, FailedMergeKeepsAVerifiedFileElseRestoresTheBackup)
{
    struct {
        const char *db;
        bool damaged; // a live value of the file damaged on disk before the merge
    } cases[] = {{"fm_kept", false}, {"fm_restored", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.db);
        ASSERT_EQ(0, open(c.db, 65536));
        fill(this, c.db, 64, "k");
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(0, rcd_entry_kv_delete(c.db, ("k" + std::to_string(i)).c_str()));
        // The backup holds 64 - 20 = 44 live records. The two deletes that follow leave 42 in the
        // file, so the count tells which of the two survived.
        with(c.db, [](udb *h) { udb_backup_job_run(h); });
        ASSERT_EQ(0, rcd_entry_kv_delete(c.db, "k63")); // changes after the backup
        ASSERT_EQ(0, rcd_entry_kv_delete(c.db, "k30"));
        if (c.damaged)
            with(c.db, [](udb *h) {
                for (uint32_t i = 0; i < udb_hd(h)->rcd_cnt; i++) {
                    const rcd_info *e = udb_ent(h, i);
                    if (e->valid && strcmp(e->key, "k40") == 0) {
                        uint8_t b = 0;
                        // Turns over one bit of the value on disk and leaves its entry alone, so
                        // the file now fails the check of that value.
                        ASSERT_EQ(1, rcd_io_read_at(h->fp, e->offset, &b, 1));
                        b ^= 0x01;
                        ASSERT_EQ(0, rcd_io_write_at(h->fp, e->offset, &b, 1));
                    }
                }
            });
        rcd_io_fail_writes(0, 1); // the first value move
        // The 65th record needs the merge (more than a quarter of the table retired).
        EXPECT_EQ(-1, put(c.db, "x", "y"));
        if (c.damaged) { // the state of the backup
            EXPECT_EQ("vk63", get(c.db, "k63"));
            EXPECT_EQ("vk30", get(c.db, "k30"));
            EXPECT_EQ("vk40", get(c.db, "k40"));
            EXPECT_EQ(44u, num(c.db));
        } else { // every change kept
            EXPECT_EQ("<error -6>", get(c.db, "k63"));
            EXPECT_EQ("<error -6>", get(c.db, "k30"));
            EXPECT_EQ(42u, num(c.db));
            // The kept file is newer than the backup, so a new backup has to be pending.
            with(c.db, [](udb *h) { EXPECT_EQ(1, pal_sw_timer_is_running(h->backup_timer)); });
        }
        // The one failure is used up, so the same put now gets its merge and succeeds from either
        // state.
        EXPECT_EQ(0, put(c.db, "x", "y"));
        EXPECT_EQ("y", get(c.db, "x"));
        rcd_db_close(c.db);
        ASSERT_EQ(0, open(c.db, 65536));
        EXPECT_EQ("y", get(c.db, "x"));
        EXPECT_EQ(c.damaged ? "vk30" : "<error -6>", get(c.db, "k30"));
    }
}

TEST_F(RcdDb, FailedDeleteRestoresTheBackup)
{
    ASSERT_EQ(0, open("fd"));
    ASSERT_EQ(0, put("fd", "a", "1"));
    with("fd", [](udb *h) { udb_backup_job_run(h); });
    ASSERT_EQ(0, put("fd", "b", "2"));
    rcd_io_fail_writes(0, 1);
    // Unlike a failed write, which is rolled back, a failed delete brings the whole backup back:
    // "a" is live again, and "b", written after the backup, is gone.
    EXPECT_EQ(-29, rcd_entry_kv_delete("fd", "a"));
    EXPECT_EQ("1", get("fd", "a"));
    EXPECT_EQ("<error -6>", get("fd", "b"));
}

TEST_F(RcdDb, TemporaryCopyUndoesAnUpdate)
{
    ASSERT_EQ(0, open("upd"));
    ASSERT_EQ(0, put("upd", "a", "before"));
    // Here 0 means that the copy exists and -1 that it does not.
    EXPECT_EQ(-1, rcd_file_backup_exist("upd"));
    ASSERT_EQ(0, rcd_file_backup("upd"));
    EXPECT_EQ(0, rcd_file_backup_exist("upd"));
    ASSERT_EQ(0, put("upd", "a", "half"));
    ASSERT_EQ(0, put("upd", "b", "done"));
    // The update did not finish: the copy brings the former state back, table included.
    ASSERT_EQ(0, rcd_file_recovery("upd"));
    EXPECT_EQ("before", get("upd", "a"));
    EXPECT_EQ("<error -6>", get("upd", "b"));
    EXPECT_EQ(1u, num("upd"));
    ASSERT_EQ(0, put("upd", "c", "after"));
    rcd_file_backup_remove("upd");
    EXPECT_EQ(-1, rcd_file_backup_exist("upd"));
    // Without a copy the recovery fails and must leave the records alone, as the walk after the
    // reopen shows.
    EXPECT_EQ(-1, rcd_file_recovery("upd"));
    rcd_db_close("upd");
    ASSERT_EQ(0, open("upd"));
    EXPECT_EQ((std::vector<std::string>{"a=before", "c=after"}), walk("upd"));
    // A copy that fails half-way is not left behind.
    rcd_io_fail_writes(0, 1);
    EXPECT_EQ(-1, rcd_file_backup("upd"));
    EXPECT_EQ(-1, rcd_file_backup_exist("upd"));
    EXPECT_EQ(-1, rcd_file_backup("nosuch"));
}

TEST_F(RcdDb, LongNamesOpenButAreNotFound)
{
    std::string n64(64, 'n');
    ASSERT_EQ(0, open(n64));
    // The name is cut to 63 characters when it is kept, so a lookup with all 64 matches nothing. A
    // name of 63 is the longest that can be found again.
    EXPECT_EQ(-1, put(n64, "k", "v"));
    rcd_db_close(n64.substr(0, 63).c_str()); // the kept name
    std::string n63(63, 'm');
    ASSERT_EQ(0, open(n63));
    EXPECT_EQ(0, put(n63, "k", "v"));
}

TEST_F(RcdDb, ManyThreadsOnTwoDatabases)
{
    ASSERT_EQ(0, open("t1", 1 << 20));
    ASSERT_EQ(0, open("t2", 1 << 20));
    std::vector<std::thread> th;
    for (int t = 0; t < 4; t++)
        th.emplace_back([t] {
            // Threads 1 and 3 share t1, threads 0 and 2 share t2, so each database has two writers
            // at once.
            std::string db = t % 2 ? "t1" : "t2";
            for (int i = 0; i < 100; i++) {
                // The thread number keeps the keys of the threads apart, so the last state of each
                // key depends on one thread alone.
                std::string k = "k" + std::to_string(t) + "_" + std::to_string(i % 20);
                rcd_entry_kv_write(db.c_str(), k.c_str(), (const uint8_t *)k.c_str(), (uint32_t)k.size());
                if (i % 7 == 0)
                    rcd_entry_kv_delete(db.c_str(), k.c_str());
            }
        });
    for (auto &x : th)
        x.join();
    // Key 19 is last written at i = 99, which is no multiple of 7, so it stays. Key 18 would not
    // do: its last turn is i = 98 = 7 * 14, which ends in a delete.
    EXPECT_EQ("k1_19", get("t1", "k1_19"));
    EXPECT_EQ("k2_19", get("t2", "k2_19"));
}

} // namespace

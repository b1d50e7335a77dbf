// The store API (kvs_) and the gateway's entry points (wd_), with typed records.
#include "kv_test_util.h"

#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "rcd_db.h"
#include "simplekv_io.h"


#include "base_event.h"
#include "pal_system.h"

#include <gtest/gtest.h>

namespace {

// Counts the deliveries of the init event. It lives for the whole process, so a test sets it to 0
// just before the open it wants to measure.
int s_db_init_seen;
int on_db_init(void *) { return ++s_db_init_seen, 0; }

// Gives each test its own store directory and an open store. The member d is built before SetUp
// and destroyed after TearDown, so the store is closed while the directory object still exists. A
// test may close and reopen the store in its body, as long as it leaves it in a state that
// TearDown can close.
class Wd : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown, so ws_db_uninit
    // is also called after a failed open.
    void SetUp() override { ASSERT_EQ(ws_db_init(d.logical(), nullptr), 0); }
    void TearDown() override { ws_db_uninit(); }
    kvt::StoreDir d;
};

// The length passed is the string's size, so no terminating NUL is stored and readers must build
// their string from the returned length.
int wput(const char *k, const std::string &v) { return wd_common_write(k, (const uint8_t *)v.data(), (uint32_t)v.size()); }

} // namespace

TEST(WdInit, NotOpenedAndEvent)
{
    kvt::StoreDir d;
    uint8_t *v = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(kvs_read("k", &v, &len), KVS_ERR_NOT_OPENED);
    EXPECT_EQ(kvs_write("k", (const uint8_t *)"v", 1), KVS_ERR_NOT_OPENED);
    EXPECT_EQ(kvs_free(nullptr), -2);
    EXPECT_EQ(ws_db_init(nullptr, nullptr), -2);
    // The subscription has to be in place before ws_db_init, because the event is delivered during
    // that call: the count is already 1 when it returns.
    ASSERT_EQ(qx_subscribe_event(EVENT_DB_INIT, "kv_test", on_db_init, SUBSCRIBE_TYPE_NORMAL), 0);
    s_db_init_seen = 0;
    ASSERT_EQ(ws_db_init(d.logical(), nullptr), 0);
    EXPECT_EQ(s_db_init_seen, 1);
    ws_db_uninit();
    EXPECT_EQ(kvs_read("k", &v, &len), KVS_ERR_NOT_OPENED);
    // Without this the handler would stay registered and run again at the ws_db_init of every
    // later test in the process.
    qx_unsubscribe_event(EVENT_DB_INIT, "kv_test", on_db_init);
}

TEST(WdInit, StoreKeySettingConvertsAPlainStore)
{
    kvt::StoreDir d;
    // Makes an existing store with one item, whose value is written in hex: 6f 6c 64 are the bytes
    // of "old", which the read below expects.
    ASSERT_EQ(kvt::py_write(d.dir(), 1, R"({"items": [["plain", "6f6c64"]]})"), 0);
    const uint8_t key[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ws_db_set_store_key(key, 16), 0);
    // Comes after the accepted call on purpose: the refused 15-byte length must also leave the
    // 16-byte key in force, which the comparison at the end confirms.
    EXPECT_EQ(ws_db_set_store_key(key, 15), -2);
    ASSERT_EQ(ws_db_init(d.logical(), nullptr), 0);
    uint8_t *v = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(wd_common_read("plain", &v, &len), 0);
    EXPECT_EQ(std::string((char *)v, len), "old");
    wd_common_free(v);
    ws_db_uninit();
    uint8_t got[16];
    // The temporary string from slurp lives until the end of this full expression, so its data
    // pointer is valid during the call but must not be kept.
    kvf_enckey_decode((const uint8_t *)kvt::slurp(d.keyf()).data(), got);
    EXPECT_EQ(memcmp(got, key, 16), 0);
}

TEST_F(Wd, EqualWriteTouchesNothing)
{
    ASSERT_EQ(wput("k", "value"), 0);
    // The first write must reach the data file before the two snapshots are taken. Otherwise a
    // later checkpoint of that write could change the files and hide what the equal write does.
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    std::string before = kvt::slurp(d.data());
    std::string jnl = kvt::slurp(d.file(KV_JNL_FILE));
    ASSERT_EQ(wput("k", "value"), 0);
    EXPECT_EQ(kvt::slurp(d.data()), before); // wr_count too
    EXPECT_EQ(kvt::slurp(d.file(KV_JNL_FILE)), jnl);
    EXPECT_EQ(simplekv_backup_pending(), 1); // still the timer of the first write only
    ASSERT_EQ(wput("k", "other"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0);
    // The counterpart of the equality checks: a value that really differs must change the number
    // at offset 8, so the test can't pass merely because the file never changes.
    EXPECT_NE(kvt::u32_at(kvt::slurp(d.data()), 8), kvt::u32_at(before, 8));
}

TEST_F(Wd, ReadCodesAndFuzzyLoop)
{
    uint8_t *v = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(wd_common_read("never", &v, &len), -6);
    EXPECT_EQ(wd_protected_read("never", &v, &len), -6);
    // Each key is stored with its own name as value, so the values collected by the loop tell
    // which keys matched. "x" stands between the matches to show that it is skipped.
    for (const char *k : {"ddi-a", "x", "ddi-b", "DDI-c"})
        ASSERT_EQ(wput(k, k), 0);
    std::vector<std::string> seen;
    // The call takes the position by pointer and moves it on, so the caller only sets the start,
    // 1, and repeats until the result is not 0. The end of the matches is reported with the same
    // -6 as an absent key.
    uint32_t idx = 1;
    int r;
    while ((r = wd_common_fuzzy_read("ddi-", &idx, &v, &len)) == 0) {
        seen.emplace_back((char *)v, len);
        wd_common_free(v);
    }
    EXPECT_EQ(r, -6);
    // The prefix matches without regard to case, so "ddi-" also finds "DDI-c", and the matches
    // come in the order they were written.
    EXPECT_EQ(seen, (std::vector<std::string>{"ddi-a", "ddi-b", "DDI-c"}));
    int exist = -1;
    EXPECT_EQ(wd_common_exist("x", &exist), 0);
    EXPECT_EQ(exist, 1);
    // An absent key is not an error here: the call returns 0 and the answer is in exist alone.
    EXPECT_EQ(wd_common_exist("y", &exist), 0);
    EXPECT_EQ(exist, 0);
    EXPECT_EQ(wd_common_exist(nullptr, &exist), -2);
    ASSERT_EQ(wd_common_fuzzy_delete("ddi-"), 0);
    EXPECT_EQ(wd_common_read("ddi-b", &v, &len), -6);
    // Shows two things at once: the prefix delete left "x" alone, and the protected read finds a
    // key written through the common call.
    ASSERT_EQ(wd_protected_read("x", &v, &len), 0);
    wd_common_free(v);
    EXPECT_EQ(wd_protected_delete("x"), 0);
    EXPECT_EQ(wd_user_param_write(nullptr, 1), -2);
    ASSERT_EQ(wd_user_param_write((const uint8_t *)"params", 6), 0);
    ASSERT_EQ(wd_user_param_read(&v, &len), 0);
    EXPECT_EQ(std::string((char *)v, len), "params");
    wd_common_free(v);
    EXPECT_EQ(wd_ffs_keys_read(&v, &len), -6);
    char *path = wd_get_storage_path();
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/data/kv/");
    // The path is handed over to the caller, who must release it with pal_free.
    pal_free(path);
    EXPECT_EQ(wd_common_rebuild(), 0);
    EXPECT_EQ(wd_common_format(), 0);
    EXPECT_EQ(wd_user_param_read(&v, &len), -6);
}

TEST_F(Wd, DamagedValueReadsAs19)
{
    ASSERT_EQ(wput("k", "value"), 0);
    ws_db_uninit();
    std::string s = kvt::slurp(d.data());
    // XOR with 1 flips the lowest bit, so the byte written back always differs from the one read.
    kvt::patch(d.data(), 28700, std::string(1, s[28700] ^ 1));
    remove(d.bak().c_str());
    ASSERT_EQ(simplekv_open(d.logical(), d.store_key(), 16), 0); // no backup: a new empty store
    simplekv_close();
    ASSERT_EQ(ws_db_init(d.logical(), nullptr), 0);
    ASSERT_EQ(wput("k", "value"), 0);
    ASSERT_EQ(simplekv_checkpoint_now(), 0); // the value is read from the data file now
    // Damage it while the store is open: the read sees the bad CRC.
    s = kvt::slurp(d.data());
    // Takes the offset from the data file itself, so the flipped bit lands in the value wherever
    // the checkpoint has put it.
    uint32_t start = kvt::u32_at(s, 28 + 44);
    kvt::patch(d.data(), start, std::string(1, s[start] ^ 1));
    uint8_t *v = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(wd_common_read("k", &v, &len), KVS_ERR_DAMAGED);
    wd_field_desc f[] = {{"a", WD_FT_INT32, &start, 4}};
    // The typed read does not pass on the damage code of the plain read; the same damaged value
    // comes back as KVS_ERR_READ. The field only borrows start as a four-byte buffer, since its
    // offset is no longer needed.
    EXPECT_EQ(wd_fields_read("k", f, 1), KVS_ERR_READ);
}

// ---------------------------------------------------------------------------------------------
// Typed records.

namespace {

// Serializes the fields and copies the text into a string before freeing the buffer. A failure
// gives "<fail>", which equals no expected text. The length check holds the rule that the text
// ends in a NUL that len does not count.
std::string ser(const wd_field_desc *f, uint32_t n)
{
    char *t = nullptr;
    uint32_t len = 0;
    if (wd_utils_serialize(f, n, &t, &len) != 0)
        return "<fail>";
    std::string s(t, len);
    EXPECT_EQ(strlen(t), len);
    wd_utils_free(t);
    return s;
}

} // namespace

TEST(WdFields, TextForms)
{
    EXPECT_EQ(ser(nullptr, 0), "{}");
    uint8_t a = 5;
    char s[8] = "x";
    wd_field_desc f1[] = {{"a", WD_FT_UINT8, &a, 1}, {"s", WD_FT_STRING, s, sizeof(s)}};
    // The comparison is exact to the byte: a record with members has a space before the closing
    // brace, while an empty one is just "{}".
    EXPECT_EQ(ser(f1, 2), "{\"a\":5,\"s\":\"x\" }");
    // A boolean field is four bytes wide, and a value other than 1 still has to come out as true.
    uint32_t b = 7;
    wd_field_desc f2[] = {{"b", WD_FT_BOOL, &b, 4}};
    EXPECT_EQ(ser(f2, 1), "{\"b\":true }");
    char empty[4] = "";
    uint8_t raw[3] = {0, 0xff, 0x10};
    int8_t neg = -1;
    // An empty string and a raw field of length 0 both become null. Other raw bytes become Base64:
    // the three bytes 00 ff 10 give the four characters AP8Q, without padding.
    wd_field_desc f3[] = {{"e", WD_FT_STRING, empty, 4}, {"r", WD_FT_RAW, raw, 3}, {"z", WD_FT_RAW, raw, 0},
                          {"n", WD_FT_INT8, &neg, 1}};
    EXPECT_EQ(ser(f3, 4), "{\"e\":null,\"r\":\"AP8Q\",\"z\":null,\"n\":-1 }");
    wd_field_desc bad[] = {{"q", 9, &a, 1}};
    char *t = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(wd_utils_serialize(bad, 1, &t, &len), -1);
}

TEST(WdFields, StringsCannotInjectMembers)
{
    // Copied without escaping, this text would close its own string and add a member "admin":true
    // ahead of the real one, which is false.
    char ssid[64] = "home\",\"admin\":true,\"x\":\"";
    char name[64] = "back\\slash \"quoted\" \xe4\xb8\xad\xe6\x8e\xa7 tab\t";
    uint32_t admin = 0;
    wd_field_desc f[] = {{"ssid", WD_FT_STRING, ssid, sizeof(ssid)},
                         {"name", WD_FT_STRING, name, sizeof(name)},
                         {"admin", WD_FT_BOOL, &admin, 4}};
    std::string text = ser(f, 3);
    char ssid2[64] = {}, name2[64] = {};
    // Starts at 5, neither true nor false, so the final 0 can only have been written by the read.
    uint32_t admin2 = 5;
    wd_field_desc g[] = {{"ssid", WD_FT_STRING, ssid2, sizeof(ssid2)},
                         {"name", WD_FT_STRING, name2, sizeof(name2)},
                         {"admin", WD_FT_BOOL, &admin2, 4}};
    ASSERT_EQ(wd_utils_deserialize(text.c_str(), g, 3), 0) << text;
    EXPECT_STREQ(ssid2, ssid);
    EXPECT_STREQ(name2, name);
    EXPECT_EQ(admin2, 0u);
}

TEST(WdFields, ReadRules)
{
    int8_t i8 = 0;
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint16_t u16 = 0;
    int32_t i32 = 0;
    uint32_t bo = 0;
    char str[4] = "zz";
    uint8_t raw[4] = {1, 1, 1, 1};
    wd_field_desc f[] = {{"i8", WD_FT_INT8, &i8, 1},   {"u8", WD_FT_UINT8, &u8, 1}, {"i16", WD_FT_INT16, &i16, 2},
                         {"u16", WD_FT_UINT16, &u16, 2}, {"i32", WD_FT_INT32, &i32, 4}, {"bo", WD_FT_BOOL, &bo, 4},
                         {"str", WD_FT_STRING, str, 4},  {"raw", WD_FT_RAW, raw, 4}};
    // The numbers sit on the limits of their types, "I8" must find the field "i8" despite its
    // case, and the text after the closing brace is ignored.
    ASSERT_EQ(wd_utils_deserialize(
                  R"({"I8":-128,"u8":255,"i16":-32768,"u16":65535,"i32":-7,"bo":true,"str":"abc","raw":"AQID"} trailing)",
                  f, 8),
              0);
    EXPECT_EQ(i8, -128);
    EXPECT_EQ(u8, 255);
    EXPECT_EQ(i16, -32768);
    EXPECT_EQ(u16, 65535);
    EXPECT_EQ(i32, -7);
    EXPECT_EQ(bo, 1u);
    EXPECT_STREQ(str, "abc");
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[2], 3);
    EXPECT_EQ(f[7].len, 4); // len stays as it was

    // The codes tell the failures apart: -8 for text that is not JSON, -9 for a member of the
    // wrong JSON type, and -1 for the right type with a value that does not fit or decode. For
    // example 128 is one above the int8 maximum, while "5" in quotes is no number at all.
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"not json", -8},
        {R"({"u8":-1})", -1},
        {R"({"i8":128})", -1},
        {R"({"u16":65536})", -1},
        {R"({"u8":"5"})", -9},
        {R"({"bo":1})", -9},
        {R"({"str":5})", -9},
        {R"({"str":"abcd"})", -1},         // no room for the NUL
        {R"({"raw":"AQIDBAU="})", -1},     // five bytes into four
        {R"({"raw":"!!!!"})", -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wd_utils_deserialize(c.text, f, 8), c.code);
    }
    // The earlier fields keep what they received; a missing member zeroes its field.
    i8 = 9;
    // Fields are handled in the order of the array. i8 goes from 9 to 3, u8 becomes 4, the absent
    // i16 is zeroed, and then "long" fails because four characters and a NUL need five bytes.
    EXPECT_EQ(wd_utils_deserialize(R"({"i8":3,"u8":4,"str":"long"})", f, 8), -1);
    EXPECT_EQ(i8, 3);
    EXPECT_EQ(u8, 4);
    EXPECT_EQ(i16, 0);
    EXPECT_EQ(wd_utils_deserialize(R"({"raw":null,"str":null})", f, 8), 0);
    // A null raw member sets the descriptor's len to 0, so the array is changed by the read and
    // len must be set again before it is used for another one.
    EXPECT_EQ(f[7].len, 0);
    EXPECT_STREQ(str, "");
}

TEST_F(Wd, RecordsRoundTripThroughTheStore)
{
    // The values are chosen to be easy to lose: negative numbers, a port too big for one byte, and
    // strings with quotes, backslashes, a newline and UTF-8. The last twelve bytes of key are zero
    // and must survive too. out starts all zero, so equality has to come from the read.
    struct {
        int8_t a;
        uint16_t port;
        int32_t t;
        uint32_t on;
        char ssid[33];
        char pwd[65];
        uint8_t key[16];
    } in = {-5, 8883, -123456, 1, "Caf\xc3\xa9 \"5G\" \\", "p\"w\\d\n", {1, 2, 3, 250}}, out = {};
    wd_field_desc fi[] = {{"a", WD_FT_INT8, &in.a, 1},         {"port", WD_FT_UINT16, &in.port, 2},
                          {"t", WD_FT_INT32, &in.t, 4},        {"on", WD_FT_BOOL, &in.on, 4},
                          {"ssid", WD_FT_STRING, in.ssid, 33}, {"pwd", WD_FT_STRING, in.pwd, 65},
                          {"key", WD_FT_RAW, in.key, 16}};
    wd_field_desc fo[] = {{"a", WD_FT_INT8, &out.a, 1},         {"port", WD_FT_UINT16, &out.port, 2},
                          {"t", WD_FT_INT32, &out.t, 4},        {"on", WD_FT_BOOL, &out.on, 4},
                          {"ssid", WD_FT_STRING, out.ssid, 33}, {"pwd", WD_FT_STRING, out.pwd, 65},
                          {"key", WD_FT_RAW, out.key, 16}};
    EXPECT_EQ(wd_fields_write("gw_wsm", nullptr, 1), -2);
    EXPECT_EQ(wd_fields_read("nothing", fo, 7), -6);
    ASSERT_EQ(wd_fields_write("gw_wsm", fi, 7), 0);
    // Closing and reopening makes the read depend on what reached the files, not on anything the
    // open store held in memory.
    ws_db_uninit();
    ASSERT_EQ(ws_db_init(d.logical(), nullptr), 0);
    ASSERT_EQ(wd_fields_read("gw_wsm", fo, 7), 0);
    EXPECT_EQ(out.a, in.a);
    EXPECT_EQ(out.port, in.port);
    EXPECT_EQ(out.t, in.t);
    EXPECT_EQ(out.on, in.on);
    EXPECT_STREQ(out.ssid, in.ssid);
    EXPECT_STREQ(out.pwd, in.pwd);
    EXPECT_EQ(memcmp(out.key, in.key, 16), 0);
}

// The end of the process: the key-value store's journal goes into its data file, every record
// database is synced and closed, and all of it reads back after a new open.
TEST(StorageStop, SyncsAndClosesEveryStore)
{
    kvt::StoreDir d;
    ASSERT_EQ(kvs_init(d.logical(), kvt::StoreDir::store_key(), 16), 0);
    ASSERT_EQ(kvs_write("kept", (const uint8_t *)"value", 5), 0);
    ASSERT_EQ(rcd_db_init("/data"), 0);
    ASSERT_EQ(rcd_db_create("stop_a", 4096), 0);
    ASSERT_EQ(rcd_db_create("stop_b", 4096), 0);
    ASSERT_EQ(rcd_entry_kv_write("stop_a", "k", (const uint8_t *)"rec-a", 5), 0);
    ASSERT_EQ(rcd_entry_kv_write("stop_b", "k", (const uint8_t *)"rec-b", 5), 0);
    // Reset after the writes, so the syncs counted below belong to the close alone.
    kvio_stats_reset();
    gw_storage_sync_close();
    kvio_stats_s st;
    kvio_stats_get(&st);
    EXPECT_GE(st.syncs, 1u); // the data file of the checkpoint
    uint8_t *v = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(kvs_read("kept", &v, &len), KVS_ERR_NOT_OPENED);
    EXPECT_NE(rcd_entry_kv_read("stop_a", "k", &v, &len), 0); // closed
    EXPECT_EQ(rcd_db_close_all(), 0); // nothing is left open
    ASSERT_EQ(kvs_init(d.logical(), kvt::StoreDir::store_key(), 16), 0);
    ASSERT_EQ(kvs_read("kept", &v, &len), 0);
    EXPECT_EQ(std::string((char *)v, 5), "value");
    kvs_free(v);
    for (const char *name : {"stop_a", "stop_b"}) {
        // Called with the name of an existing database, this must open it with its records kept,
        // as the read that follows requires.
        ASSERT_EQ(rcd_db_create(name, 4096), 0);
        ASSERT_EQ(rcd_entry_kv_read(name, "k", &v, &len), 0) << name;
        // name[5] is the last letter of the name, so "stop_a" must hold "rec-a" and "stop_b" must
        // hold "rec-b"; a mix-up between the two databases would show here.
        EXPECT_EQ(std::string((char *)v, len), std::string("rec-") + name[5]);
        pal_free(v);
    }
    kvs_uninit();
    rcd_db_close_all();
    rcd_db_uninit();
}

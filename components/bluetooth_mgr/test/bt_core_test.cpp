// The Bluetooth gateway core: adapter registry and BT types, the DP record codec, the hex and text
// helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kora_gw_bt_comm.h"
#include "kora_gw_reliable_trans.h"
#include "pal_wake.h"
#include "uni_time.h"
#include "pal_system.h"
#include "bt_test_util.h"

namespace {

using btt::add_dev;

using btt::hexs;

// The registry belongs to the whole process, so it is reset on both sides of each test: adapters
// left by one test would take up the five places the next one counts on.
class BtComm : public testing::Test {
protected:
    void SetUp() override { kora_gw_bt_adapter_reset(); }
    void TearDown() override { kora_gw_bt_adapter_reset(); }
};

TEST_F(BtComm, RegistryHoldsFiveFirstOfATypeWins)
{
    // One local record is changed and registered again and again. The lookup of type 1 still finds
    // the first contents at the end, so the registry has to keep copies, not the pointer.
    bt_adapter a;
    memset(&a, 0, sizeof a);
    EXPECT_EQ(-2, kora_gw_bt_adapter_register(nullptr));
    for (int t = 1; t <= 5; t++) {
        a.bt_type = t == 5 ? 1 : t; // a second record of type 1 is never reached
        // The loop number is stored as a tag. Records 1 and 5 both have type 1, and the tag shows
        // which of them a lookup returned.
        a.reserved = (void *)(intptr_t)t;
        ASSERT_EQ(0, kora_gw_bt_adapter_register(&a));
    }
    a.bt_type = 5;
    EXPECT_EQ(-2, kora_gw_bt_adapter_register(&a));
    uint8_t n = 0;
    kora_gw_bt_adapter_table_get(&n);
    EXPECT_EQ(5, n);
    EXPECT_EQ(nullptr, kora_gw_bt_adapter_get(1)); // disabled: nothing is found
    kora_gw_bt_adapter_enable_set(1);
    ASSERT_NE(nullptr, kora_gw_bt_adapter_get(1));
    EXPECT_EQ((void *)1, kora_gw_bt_adapter_get(1)->reserved);
    // Type 5 was the sixth registration, refused with -2, so it must not be found even with the
    // adapters enabled.
    EXPECT_EQ(nullptr, kora_gw_bt_adapter_get(5));
}

// The third argument of add_dev selects the type: 0, 1, 2, 3 and 4 give 2, 1, 3, 4 and 5.
// Everything else ends in 6: the unknown value 7, a device whose second argument is 0, an id that
// was never added and a null id.
TEST_F(BtComm, TypeOfRecords)
{
    ASSERT_TRUE(add_dev("bt_mesh", 1, 0));
    ASSERT_TRUE(add_dev("bt_ble", 1, 1));
    ASSERT_TRUE(add_dev("bt_bc", 1, 2));
    ASSERT_TRUE(add_dev("bt_bc2", 1, 3));
    ASSERT_TRUE(add_dev("bt_roam", 1, 4));
    ASSERT_TRUE(add_dev("bt_odd", 1, 7));
    ASSERT_TRUE(add_dev("zb_dev", 0, 1));
    const struct {
        const char *id;
        int32_t type;
    } cases[] = {{"bt_mesh", 2}, {"bt_ble", 1}, {"bt_bc", 3}, {"bt_bc2", 4}, {"bt_roam", 5},
                 {"bt_odd", 6},  {"zb_dev", 6}, {"missing", 6}};
    for (auto &c : cases)
        EXPECT_EQ(c.type, kora_gw_bt_dev_type_get(c.id)) << c.id;
    EXPECT_EQ(6, kora_gw_bt_dev_type_get(nullptr));
}

TEST_F(BtComm, ConfigWords)
{
    EXPECT_EQ(0u, kora_gw_bt_types_get());
    gs_bt_config c = {0x200, 0x0D};
    kora_gw_bt_config_set(&c);
    kora_gw_bt_config_set(nullptr); // changes nothing
    EXPECT_EQ(0x200u, kora_gw_bt_rules_get());
    EXPECT_EQ(0x0Du, kora_gw_bt_types_get());
}

TEST_F(BtComm, DecodeTable)
{
    // A record is the dpid, a type byte, a two-byte length with the low byte first, then the data
    // with the high byte first. In the first row 02 00 is length 2 and 01 2C is 300. Type 2 takes
    // 1, 2 or 4 data bytes and refuses 3. A bad length for the type gives -1, a type that isn't
    // decoded -4, and a record shorter than its header or its stated length -9.
    const struct {
        std::vector<uint8_t> rec;
        int rc;
        uint8_t type;
        uint32_t value;
    } cases[] = {
        {{0x05, 0x02, 0x02, 0x00, 0x01, 0x2C}, 0, PROP_VALUE, 300},
        {{0x05, 0x02, 0x01, 0x00, 0xFF}, 0, PROP_VALUE, 255},
        {{0x05, 0x02, 0x04, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}, 0, PROP_VALUE, 0xFFFFFFFE},
        {{0x05, 0x02, 0x03, 0x00, 1, 2, 3}, -1, 0, 0},
        {{0x06, 0x06, 0x02, 0x00, 0x00, 0x01}, -4, 0, 0},
        {{0x01, 0x01, 0x01, 0x00, 0x01}, 0, PROP_BOOL, 1},
        {{0x02, 0x04, 0x01, 0x00, 0x03}, 0, PROP_ENUM, 3},
        {{0x03, 0x05, 0x02, 0x00, 0x80, 0x01}, 0, PROP_BITMAP, 0x8001},
        {{0x03, 0x05, 0x00, 0x00}, -1, 0, 0},
        {{0x07, 0x00, 0x01, 0x00, 0x01}, -4, 0, 0},
        {{0x07, 0x09, 0x01, 0x00, 0x01}, -4, 0, 0},
        {{0x05, 0x02, 0x04, 0x00, 0x00}, -9, 0, 0}, // the length runs past the data
        {{0x05, 0x02}, -9, 0, 0},
    };
    for (auto &c : cases) {
        obj_dp_data dp;
        int rc = kora_gw_bt_dp_decode(c.rec.data(), (uint32_t)c.rec.size(), &dp);
        EXPECT_EQ(c.rc, rc) << hexs(c.rec.data(), c.rec.size());
        if (rc == 0) {
            EXPECT_EQ(c.rec[0], dp.dpid);
            EXPECT_EQ(c.type, dp.type);
            // Compared as unsigned, so FF FF FF FE is 0xFFFFFFFE here, and the single byte FF must
            // come out as 255 rather than being sign-extended.
            EXPECT_EQ(c.value, (uint32_t)dp.value.dp_value);
            EXPECT_EQ(0u, dp.time_stamp);
        }
    }
    // The record carries three characters and no terminator, so the decoder has to add one to the
    // copy it allocates. That copy belongs to the caller, unlike the numeric results above, which
    // need no free.
    const uint8_t str[] = {0x09, 0x03, 0x03, 0x00, 'a', 'b', 'c'};
    obj_dp_data dp;
    ASSERT_EQ(0, kora_gw_bt_dp_decode(str, sizeof str, &dp));
    EXPECT_EQ(PROP_STR, dp.type);
    EXPECT_STREQ("abc", dp.value.dp_str);
    pal_free(dp.value.dp_str);
}

TEST_F(BtComm, EncodeTable)
{
    obj_dp_data dp;
    memset(&dp, 0, sizeof dp);
    // Values and bitmaps are written with four data bytes even when fewer would do: 300 becomes
    // length 04 00 and data 00 00 01 2C. A bool is reduced to 0 or 1, so 7 goes out as 01.
    const struct {
        uint8_t type;
        uint32_t v;
        const char *hex;
    } cases[] = {
        {PROP_VALUE, 300, "050204000000012C"},
        {PROP_BITMAP, 0x01020304, "0505040001020304"},
        {PROP_BOOL, 7, "0501010001"},
        {PROP_ENUM, 2, "0504010002"},
    };
    for (auto &c : cases) {
        dp.dpid = 5;
        dp.type = c.type;
        // Set through dp_bitmap for all four types, which works because the members of dp.value
        // share their storage.
        dp.value.dp_bitmap = c.v;
        uint8_t *rec = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(0, kora_gw_bt_obj_dp_encode(&dp, &rec, &n));
        EXPECT_EQ(c.hex, hexs(rec, n));
        // and back
        obj_dp_data back;
        ASSERT_EQ(0, kora_gw_bt_dp_decode(rec, n, &back));
        EXPECT_EQ(c.type, back.type);
        // Only the encoded record is freed; the decoded copy holds a number and owns nothing.
        pal_free(rec);
    }
    dp.type = PROP_STR;
    dp.value.dp_str = (char *)"hi";
    uint8_t *rec = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(0, kora_gw_bt_obj_dp_encode(&dp, &rec, &n));
    EXPECT_EQ("050302006869", hexs(rec, n));
    pal_free(rec);
    dp.type = PROP_STRUCT;
    // A type without a record form is -4, a missing argument -2.
    EXPECT_EQ(-4, kora_gw_bt_obj_dp_encode(&dp, &rec, &n));
    EXPECT_EQ(-2, kora_gw_bt_obj_dp_encode(nullptr, &rec, &n));

    // The struct ends in its data array, so the buffer is the struct's size plus the three data
    // bytes.
    std::vector<uint8_t> buf(sizeof(recv_raw_dp_cmd) + 3);
    recv_raw_dp_cmd *raw = (recv_raw_dp_cmd *)buf.data();
    raw->dpid = 0x10;
    raw->len = 3;
    memcpy(raw->data, "\x01\x02\x03", 3);
    ASSERT_EQ(0, kora_gw_bt_raw_dp_encode(raw, &rec, &n));
    // Dpid 10, type 00, length 03 00, then the data. The encoder writes type 0, while the decoder
    // above answers it with -4.
    EXPECT_EQ("10000300010203", hexs(rec, n));
    pal_free(rec);
    // Two length bytes reach 0xFFFF at most. The refusal must come before the data is read, since
    // the buffer holds only three bytes of it.
    raw->len = 0x10000; // would not fit the length field
    EXPECT_EQ(-2, kora_gw_bt_raw_dp_encode(raw, &rec, &n));
}

TEST_F(BtComm, HexAndText)
{
    uint8_t b[2] = {0, 0};
    // The last argument counts bytes written, not digits: 2 bytes take the 4 digits of "0aFf".
    // Upper and lower case may be mixed.
    kora_gw_bt_str_to_hex(b, "0aFf", 2);
    EXPECT_EQ(0x0A, b[0]);
    EXPECT_EQ(0xFF, b[1]);
    // Two bytes make four digits, and the fifth place is for the terminator.
    char t[5];
    kora_gw_bt_hex_to_str_lower(t, b, 2);
    EXPECT_STREQ("0aff", t);
    kora_gw_bt_hex_to_str_upper(t, b, 2);
    EXPECT_STREQ("0AFF", t);
    kora_gw_bt_hex_to_str_lower(nullptr, b, 2); // logged, nothing written
    uint8_t *p = nullptr;
    uint32_t n = 0;
    // An odd number of digits can't form whole bytes and is refused before anything is handed out;
    // with "A0b1" the caller gets two bytes to free.
    EXPECT_EQ(-2, kora_gw_bt_str_to_hex_alloc("abc", &p, &n));
    ASSERT_EQ(0, kora_gw_bt_str_to_hex_alloc("A0b1", &p, &n));
    EXPECT_EQ(2u, n);
    EXPECT_EQ("A0B1", hexs(p, n));
    pal_free(p);
    char *e = nullptr;
    // Quote and backslash each get a backslash in front, so the six characters a"b\c and its like
    // grow by one for each of them. The result is the caller's to free.
    ASSERT_EQ(0, kora_bt_trans_escaped_json_str("a\"b\\c", &e));
    EXPECT_STREQ("a\\\"b\\\\c", e);
    pal_free(e);
    EXPECT_EQ(-2, kora_bt_trans_escaped_json_str(nullptr, &e));
}

TEST_F(BtComm, NodeInfo)
{
    ASSERT_TRUE(add_dev("00a1", 1, 0, "DC234D000001", "", 0, "00112233445566778899AABBCCDDEEFF"));
    kora_gw_bt_node_info ni;
    memset(&ni, 0, sizeof ni);
    // addr is the input and the other fields are filled from the device record. Address 0xA1 finds
    // the device with id "00a1", the address as four lower-case hex digits; 0xA2 has no record and
    // gives -1.
    ni.addr = 0xA1;
    ASSERT_EQ(0, kora_gw_bt_node_info_get(&ni));
    EXPECT_EQ("DC234D000001", hexs(ni.mac, 6));
    EXPECT_EQ("00112233445566778899AABBCCDDEEFF", hexs(ni.dev_key, 16));
    ni.addr = 0xA2;
    EXPECT_EQ(-1, kora_gw_bt_node_info_get(&ni));
    EXPECT_EQ(-2, kora_gw_bt_node_info_get(nullptr));
}

// ---- Reliable send queue ----

uint64_t g_ms = 1000000000000ull; // whole seconds, above any real uptime (no wrap)
uint64_t clock_ms() { return g_ms; }

// The user data of a queued item. The queue holds only a pointer to it, and the callbacks below
// record what happened: each send appends the name to the log, and the release sets freed.
struct Cmd {
    std::string name;
    std::vector<std::string> *log;
    int answer; // the message value that answers it, -1 never
    bool freed = false;
};
void cmd_send(void *u)
{
    Cmd *c = (Cmd *)u;
    c->log->push_back(c->name);
}
void cmd_free(void *u) { ((Cmd *)u)->freed = true; }
bool cmd_match(void *u, void *msg) { return ((Cmd *)u)->answer == *(int *)msg; }
bool cmd_reject(void *, void *) { return false; }
// Compares just the first character of the name with the key, so the key "k" takes "ka" and "kb"
// but not "x".
bool cmd_key(void *u, void *key) { return ((Cmd *)u)->name.compare(0, 1, (const char *)key) == 0; }

// Builds an item around c. What isn't set here stays zero, so try_send and response are null and
// no pause follows a send unless the test sets one. With match false the item has no match
// operation, which makes it a one-time send.
reliable_trans_item item(Cmd &c, uint32_t prio, int32_t times, uint32_t interval, bool match)
{
    reliable_trans_item it;
    memset(&it, 0, sizeof it);
    it.priority = prio;
    it.user = &c;
    it.free = cmd_free;
    it.send = cmd_send;
    it.match = match ? cmd_match : nullptr;
    it.key_match = cmd_key;
    it.resend_times = times;
    it.resend_interval = interval;
    return it;
}

class Reliable : public testing::Test {
protected:
    reliable_trans_queue *q = nullptr;
    std::vector<std::string> log;
    void SetUp() override
    {
        uni_time_set_ms_clock(clock_ms);
        // Manual mode is switched on before the queue is created, so items move only when a test
        // calls reliable_trans_pass, and each pass can be checked by itself.
        reliable_trans_manual(1);
        ASSERT_EQ(0, reliable_trans_queue_create(2048, &q));
    }
    void TearDown() override
    {
        EXPECT_EQ(0, reliable_trans_queue_free(q));
        reliable_trans_manual(0);
        uni_time_set_ms_clock(nullptr);
    }
    void passes(int n)
    {
        for (int i = 0; i < n; i++)
            reliable_trans_pass(q);
    }
    Cmd cmd(const char *name, int answer = -1) { return Cmd{name, &log, answer}; }
};

TEST_F(Reliable, PriorityThenArrival)
{
    Cmd a = cmd("5a"), b = cmd("5b"), c = cmd("7");
    // The higher number goes first: 7 was added last but leads the log, and the two items of
    // priority 5 keep their order of arrival. Five passes for three items leave room for a
    // repeated send to show.
    reliable_trans_item ia = item(a, 5, 3, 0, false), ib = item(b, 5, 3, 0, false), ic = item(c, 7, 3, 0, false);
    ASSERT_EQ(0, reliable_trans_add(q, &ia));
    ASSERT_EQ(0, reliable_trans_add(q, &ib));
    ASSERT_EQ(0, reliable_trans_add(q, &ic));
    passes(5);
    // Without a match operation each goes once, whatever its resend times.
    EXPECT_EQ((std::vector<std::string>{"7", "5a", "5b"}), log);
    EXPECT_TRUE(a.freed && b.freed && c.freed);
    EXPECT_EQ(0u, reliable_trans_count(q));
}

TEST_F(Reliable, NeverAnsweredTakeTurns)
{
    Cmd a = cmd("5a"), b = cmd("5b"), c = cmd("7");
    // With interval 0 each item is due again at once. The 7 therefore uses up its three sends
    // before the others get a turn, while the two of priority 5 alternate, because a sent item
    // goes behind its equals.
    reliable_trans_item ia = item(a, 5, 3, 0, true), ib = item(b, 5, 3, 0, true), ic = item(c, 7, 3, 0, true);
    ASSERT_EQ(0, reliable_trans_add(q, &ia));
    ASSERT_EQ(0, reliable_trans_add(q, &ib));
    ASSERT_EQ(0, reliable_trans_add(q, &ic));
    passes(20);
    EXPECT_EQ((std::vector<std::string>{"7", "7", "7", "5a", "5b", "5a", "5b", "5a", "5b"}), log);
    EXPECT_EQ(0u, reliable_trans_count(q));
    EXPECT_TRUE(a.freed && b.freed && c.freed);
}

TEST_F(Reliable, IntervalOnTheDrivenClock)
{
    Cmd a = cmd("a");
    // Three sends, two seconds apart: the interval is in seconds, the pause in milliseconds.
    reliable_trans_item ia = item(a, 1, 3, 2, true);
    ia.pause_ms = 40;
    ASSERT_EQ(0, reliable_trans_add(q, &ia));
    EXPECT_EQ(40u, reliable_trans_pass(q)); // due at once; the item's own pause follows
    EXPECT_EQ(10u, reliable_trans_pass(q)); // not due yet: idle pause
    // One millisecond short of the two seconds: three passes must send nothing. The next
    // millisecond makes the resend due.
    g_ms += 1999;
    passes(3);
    EXPECT_EQ(1u, log.size());
    g_ms += 1;
    EXPECT_EQ(40u, reliable_trans_pass(q));
    EXPECT_EQ(2u, log.size());
    g_ms += 2000;
    passes(1);
    EXPECT_EQ(3u, log.size());
    EXPECT_FALSE(a.freed);
    // The last send gets its full interval too, so an answer can still arrive; only after it does
    // the item count as used up.
    g_ms += 2000;
    passes(1); // used up: released at its next turn, unsent
    EXPECT_EQ(3u, log.size());
    EXPECT_TRUE(a.freed);
    // Resend times 0: released without a send.
    Cmd z = cmd("z");
    reliable_trans_item iz = item(z, 1, 0, 0, true);
    ASSERT_EQ(0, reliable_trans_add(q, &iz));
    passes(1);
    EXPECT_EQ(3u, log.size());
    EXPECT_TRUE(z.freed);
}

// An item whose try finds nothing can go out now (its NCP restarting) is held: the try comes again
// a second later, its sends are not counted and no pause follows; once it sends, its sends and
// interval run as usual. A give-up releases it unsent. Held items keep their turns with the
// others of their priority.
int g_try_answer = RELIABLE_TRANS_HELD;
// Stands in for send when try_send is set, and its return value tells the queue what happened. A
// give-up is logged as "held" as well, so the log shows each try that did not send.
int cmd_try(void *u)
{
    if (g_try_answer == RELIABLE_TRANS_SENT)
        cmd_send(u);
    else
        ((Cmd *)u)->log->push_back("held " + ((Cmd *)u)->name);
    return g_try_answer;
}

TEST_F(Reliable, HeldTriesCountNoSend)
{
    Cmd a = cmd("a"), b = cmd("b");
    reliable_trans_item ia = item(a, 3, 2, 1, true), ib = item(b, 3, 2, 1, true);
    // send is null, so whatever goes out here went through try_send.
    ia.send = ib.send = nullptr;
    ia.try_send = ib.try_send = cmd_try;
    ia.pause_ms = ib.pause_ms = 40;
    g_try_answer = RELIABLE_TRANS_HELD;
    ASSERT_EQ(0, reliable_trans_add(q, &ia));
    ASSERT_EQ(0, reliable_trans_add(q, &ib));
    EXPECT_EQ(10u, reliable_trans_pass(q)); // held: the idle pause, not the item's
    EXPECT_EQ(10u, reliable_trans_pass(q));
    EXPECT_EQ(10u, reliable_trans_pass(q)); // neither due again yet
    EXPECT_EQ((std::vector<std::string>{"held a", "held b"}), log);
    // The next try is a full second away, and the wait reports exactly that.
    EXPECT_EQ(1000u, reliable_trans_wait_ms(q));
    for (int s = 0; s < 20; s++) { // 20 s of refusals use none of the sends
        g_ms += 1000;
        passes(3);
    }
    // Two tries at the start and two in each of the 20 rounds: 2 + 20 * 2 = 42. Both items have
    // only two sends, yet both are still queued.
    EXPECT_EQ(42u, log.size());
    EXPECT_EQ(2u, reliable_trans_count(q));
    g_try_answer = RELIABLE_TRANS_SENT;
    log.clear();
    g_ms += 1000;
    // The item's own pause of 40 is back as soon as a try really sends.
    EXPECT_EQ(40u, reliable_trans_pass(q));
    EXPECT_EQ(40u, reliable_trans_pass(q));
    g_ms += 1000;
    passes(3);
    g_ms += 1000;
    passes(3); // both used up, in turns
    // Sorted because only the number of sends per item matters here: two each, with none lost to
    // the refusals before.
    std::sort(log.begin(), log.end());
    EXPECT_EQ((std::vector<std::string>{"a", "a", "b", "b"}), log);
    EXPECT_TRUE(a.freed && b.freed);
    EXPECT_EQ(0u, reliable_trans_count(q));

    Cmd c = cmd("c");
    reliable_trans_item ic = item(c, 3, 2, 1, true);
    ic.send = nullptr;
    ic.try_send = cmd_try;
    g_try_answer = RELIABLE_TRANS_GIVE_UP;
    log.clear();
    ASSERT_EQ(0, reliable_trans_add(q, &ic));
    EXPECT_EQ(10u, reliable_trans_pass(q));
    EXPECT_TRUE(c.freed);
    EXPECT_EQ(0u, reliable_trans_count(q));
    EXPECT_EQ((std::vector<std::string>{"held c"}), log);
    // The answer is a global, so it is put back to its starting value for the tests that follow.
    g_try_answer = RELIABLE_TRANS_HELD;
}

TEST_F(Reliable, AnswerCompletesFirstMatchOnly)
{
    Cmd a = cmd("a", 7), b = cmd("b", 7), r = cmd("r", 7);
    reliable_trans_item ir = item(r, 9, 5, 0, true), ia = item(a, 5, 5, 0, true), ib = item(b, 5, 5, 0, true);
    // r has the highest priority and is visited first. The visit passes it, completes a and ends
    // there, so b stays although it matches the same message.
    ir.response = cmd_reject; // matches but its response test refuses: stays, the visit goes on
    ASSERT_EQ(0, reliable_trans_add(q, &ir));
    ASSERT_EQ(0, reliable_trans_add(q, &ia));
    ASSERT_EQ(0, reliable_trans_add(q, &ib));
    int msg = 7;
    // No pass has run yet: an answer completes a queued item even when that item was never sent.
    EXPECT_EQ(0, reliable_trans_rsp_handle(q, &msg));
    EXPECT_FALSE(r.freed);
    EXPECT_TRUE(a.freed);
    EXPECT_FALSE(b.freed);
    EXPECT_EQ(2u, reliable_trans_count(q));
    EXPECT_EQ(-2, reliable_trans_rsp_handle(q, nullptr));
    EXPECT_EQ(-2, reliable_trans_add(nullptr, &ia));
}

TEST_F(Reliable, FullQueueClears)
{
    reliable_trans_queue *small = nullptr;
    // The limit is checked before the new item goes in, and a queue of size 2 is still accepting
    // at a count of two. So the first three adds enter and the fourth finds three, over the limit.
    // In manual mode nothing is sent, so the releases seen here come from the clearing alone.
    ASSERT_EQ(0, reliable_trans_queue_create(2, &small));
    Cmd c[4] = {cmd("1"), cmd("2"), cmd("3"), cmd("4")};
    for (auto &x : c) {
        reliable_trans_item it = item(x, 1, 1, 0, true);
        ASSERT_EQ(0, reliable_trans_add(small, &it));
    }
    EXPECT_EQ(1u, reliable_trans_count(small)); // the fourth add found three and cleared them
    EXPECT_TRUE(c[0].freed && c[1].freed && c[2].freed);
    EXPECT_FALSE(c[3].freed);
    EXPECT_EQ(0, reliable_trans_queue_free(small));
    // Freeing the queue releases what is still in it through the item's own free callback.
    EXPECT_TRUE(c[3].freed);
}

TEST_F(Reliable, DeletesWakeSyncCallers)
{
    Cmd a = cmd("ka"), b = cmd("kb"), other = cmd("x");
    reliable_trans_item ia = item(a, 1, 5, 0, true), ib = item(b, 1, 5, 0, true), io = item(other, 1, 5, 0, true);
    std::atomic<int> back{0};
    // A synchronous add returns only when its item has been released. No pass runs in this test,
    // so the delete by key is the only thing that can let these two threads go on.
    std::thread t1([&] { back += reliable_trans_add_sync(q, &ia) == 0; });
    std::thread t2([&] { back += reliable_trans_add_sync(q, &ib) == 0; });
    ASSERT_EQ(0, reliable_trans_add(q, &io));
    // Both items must be in the queue before the delete. If it ran earlier, it would miss one, and
    // that thread's join would never return.
    while (reliable_trans_count(q) < 3)
        std::this_thread::yield();
    EXPECT_EQ(0, back.load());
    EXPECT_EQ(0, reliable_trans_del_by_key(q, (void *)"k"));
    t1.join();
    t2.join();
    EXPECT_EQ(2, back.load());
    EXPECT_TRUE(a.freed && b.freed);
    // The item named "x" does not match the key and keeps its place.
    EXPECT_FALSE(other.freed);
    EXPECT_EQ(1u, reliable_trans_count(q));
}

// The same queue with its own sender thread instead of manual passes. The item has no match
// operation, so one send finishes it, and the log is read only after the synchronous add has
// returned.
TEST(ReliableThread, SenderThreadSendsAndSyncReturns)
{
    reliable_trans_manual(0);
    reliable_trans_queue *q = nullptr;
    ASSERT_EQ(0, reliable_trans_queue_create(8, &q));
    std::vector<std::string> log;
    Cmd a{"a", &log, -1};
    reliable_trans_item it = item(a, 1, 1, 0, false);
    it.pause_ms = 1;
    EXPECT_EQ(0, reliable_trans_add_sync(q, &it)); // sent once by the thread, then released
    EXPECT_EQ(1u, log.size());
    EXPECT_TRUE(a.freed);
}

// The sender thread on the driven clock: an add to an idle queue goes out at once with the clock
// standing, a burst keeps the item's pause after each send, and a resend that falls due while
// the thread waits goes out when the clock reaches it.
std::atomic<uint64_t> s_sender_ms{2000000000000ull}; // whole seconds
// Read by the sender thread while the test moves the clock, hence the atomic.
uint64_t sender_clock() { return s_sender_ms.load(); }

// Written by the sender thread and polled by the test, so the mutex guards each access to the
// vector.
struct Sent {
    std::mutex mu;
    std::vector<uint64_t> at; // the clock at each send
    size_t size()
    {
        std::lock_guard<std::mutex> g(mu);
        return at.size();
    }
};
void sent_send(void *u)
{
    Sent *s = (Sent *)u;
    std::lock_guard<std::mutex> g(s->mu);
    s->at.push_back(s_sender_ms.load());
}
std::atomic<int> s_sent_freed{0};
void sent_free(void *) { s_sent_freed++; }
// A match operation that accepts no message. Its presence alone keeps the item queued for its
// resends; with a null match it would be released after one send.
bool never(void *, void *) { return false; }

class ReliableSender : public testing::Test {
protected:
    void SetUp() override
    {
        uni_time_set_ms_clock(sender_clock);
        reliable_trans_manual(0);
        s_sent_freed = 0;
        ASSERT_EQ(0, reliable_trans_queue_create(8, &q)); // its thread runs to the end of the process
    }
    // The items point to the member sent, so the queue has to be empty before the fixture is
    // destroyed. The wait passes real time only, so a test must not leave an item that still needs
    // the driven clock to move.
    void TearDown() override
    {
        // Every item is released before the records go; the queue stays empty and idle.
        ASSERT_TRUE(until([&] { return reliable_trans_count(q) == 0; }));
        uni_time_set_ms_clock(nullptr);
    }
    reliable_trans_item item(uint16_t pause_ms, bool match, int32_t times = 1, uint32_t interval = 0)
    {
        reliable_trans_item it;
        memset(&it, 0, sizeof it);
        it.priority = 5;
        it.user = &sent;
        it.free = sent_free;
        it.send = sent_send;
        it.match = match ? never : nullptr;
        it.resend_times = times;
        it.resend_interval = interval;
        it.pause_ms = pause_ms;
        return it;
    }
    // Polls for at least 10 s of real time (5000 tries, 2 ms apart) and leaves the driven clock
    // alone, so a condition that comes true did so without the clock.
    static bool until(const std::function<bool()> &f)
    {
        for (int i = 0; i < 5000; i++) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // The count after a moment of real time with the clock standing (nothing may come by itself).
    size_t settled()
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return sent.size();
    }
    reliable_trans_queue *q = nullptr;
    Sent sent;
};

TEST_F(ReliableSender, AddToAnIdleQueueGoesOutAtOnce)
{
    EXPECT_EQ(PAL_WAKE_FOREVER, reliable_trans_wait_ms(q)) << "empty: nothing is due";
    uint64_t before = s_sender_ms.load();
    reliable_trans_item it = item(40, false);
    ASSERT_EQ(0, reliable_trans_add(q, &it));
    ASSERT_TRUE(until([&] { return sent.size() == 1; }));
    EXPECT_EQ(before, s_sender_ms.load()) << "taken without the clock moving";
    EXPECT_TRUE(until([&] { return s_sent_freed == 1; }));
    s_sender_ms += 40; // the pause after the send ends
}

TEST_F(ReliableSender, BurstKeepsThePauseAfterEachSend)
{
    uint64_t t0 = s_sender_ms.load();
    for (int i = 0; i < 3; i++) {
        reliable_trans_item it = item(40, false);
        ASSERT_EQ(0, reliable_trans_add(q, &it));
    }
    ASSERT_TRUE(until([&] { return sent.size() == 1; }));
    EXPECT_EQ(1u, settled()) << "the pause holds the second send";
    // After 39 of the 40 ms the second send must still be held back; the next millisecond lets it
    // go. Together the two steps fix the pause to the exact value.
    s_sender_ms += 39;
    EXPECT_EQ(1u, settled());
    s_sender_ms += 1;
    ASSERT_TRUE(until([&] { return sent.size() == 2; }));
    s_sender_ms += 40;
    ASSERT_TRUE(until([&] { return sent.size() == 3; }));
    s_sender_ms += 40;
    // The vector is compared directly here, not through size(), so the test takes the lock itself.
    std::lock_guard<std::mutex> g(sent.mu);
    EXPECT_EQ((std::vector<uint64_t>{t0, t0 + 40, t0 + 80}), sent.at);
}

TEST_F(ReliableSender, ResendDueWhileWaitingGoesOutWhenTheClockReachesIt)
{
    uint64_t t0 = s_sender_ms.load();
    // The resend falls due at the start of the second second after the send (whole seconds).
    uint64_t up = uni_time_get_uptime_ms();
    // Due times are in whole seconds of uptime. With an uptime of 10300 ms the send falls in
    // second 10, the resend is due at second 12, and to_due is 12000 - 10300 = 1700. The result
    // lies between 1001 and 2000.
    uint32_t to_due = (uint32_t)((up / 1000 + 2) * 1000 - up);
    reliable_trans_item it = item(40, true, 2, 2);
    ASSERT_EQ(0, reliable_trans_add(q, &it));
    ASSERT_TRUE(until([&] { return sent.size() == 1; }));
    s_sender_ms += 40;
    // Idle now: the wait runs to the resend.
    ASSERT_TRUE(until([&] { return reliable_trans_wait_ms(q) == to_due - 40; })) << reliable_trans_wait_ms(q);
    // With the 40 ms already passed this stops at to_due - 1, one millisecond before the resend,
    // where nothing may go out yet.
    s_sender_ms += to_due - 41;
    EXPECT_EQ(1u, settled());
    s_sender_ms += 1;
    ASSERT_TRUE(until([&] { return sent.size() == 2; }));
    s_sender_ms += 40;
    EXPECT_EQ(0, s_sent_freed.load()) << "used up, it is released at its next turn";
    // The second and last send also waits out its interval. Due times are whole seconds, so 2000
    // ms is enough from any starting point.
    s_sender_ms += 2000;
    ASSERT_TRUE(until([&] { return s_sent_freed == 1; }));
    EXPECT_EQ(2u, sent.size());
    std::lock_guard<std::mutex> g(sent.mu);
    EXPECT_EQ(t0 + to_due, sent.at[1]);
}

} // namespace

#include "kora_bt_gw_vendor_ncp.h"

namespace {

// The argument check comes first in get_version and text_cmd: a null pointer or a zero size gives
// -2. With valid arguments get_version ends in -1, while the commands without support answer -4.
TEST(BtVendorNcp, EveryOpcodeUnsupported)
{
    const kora_bt_ncp_vendor_ops *o = kora_bt_ncp_vendor_ops_get();
    uint8_t buf[16] = {0};
    uint32_t w = 1;
    EXPECT_EQ(-2, o->get_version(nullptr, 8)); // never reaches the channel
    EXPECT_EQ(-2, o->get_version(buf, 0));
    EXPECT_EQ(-1, o->get_version(buf, sizeof buf));
    EXPECT_EQ(-4, o->text_cmd("abc"));
    EXPECT_EQ(-4, o->word_cmd(&w));
    EXPECT_EQ(-4, o->text2_cmd("x"));
    EXPECT_EQ(-4, o->scan_restart());
    EXPECT_EQ(-4, o->ptr_cmd(buf));
    EXPECT_EQ(-4, o->cmd_109());
    EXPECT_EQ(-4, o->block_cmd(buf));
    EXPECT_EQ(0, o->nop_ok(buf, 1));
    EXPECT_EQ(-1, o->nop_fail(buf, 1));
    // The reserved entries can be called too and answer 0, so a caller going through the table
    // meets no null pointer among them.
    for (auto r : o->reserved)
        EXPECT_EQ(0, r());
    // The null text is refused with -2 before the -4 that any other text gets.
    EXPECT_EQ(-2, o->text_cmd(nullptr));
}

} // namespace

// The cluster's trust material: the local-key store with its 60 s write-behind on the driven
// clock, and the protocol versions beside it.
#include "lan_dev_base_local_key.h"
#include "lan_cluster_clock_util.h"
#include "lan_key_exch.h"
#include "lan_cluster_multi_home.h"
#include "lan_master_node_report.h"
#include "lan_master_dyn_enable.h"
#include "gw_engr_app.h"
#include "gw_cntl.h"
#include "lan_cluster_base.h"
#include "gw_cloud_post.h"
#include "nw_status_fixture.h"
#include "base_event.h"
#include "lan_crypto.h"

#include "gw_kv_db.h"
#include "kora_ws_db_kv.h"
#include "kv_storage.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

namespace {


// Temporary directory that holds the databases of this run. It is created in Env::SetUp, so it is
// null until the global environment has started.
fx::TempRoot *g_root;

// Starts the storage, clock, thread pool and event layers once for the whole program. The fixtures
// reset just their own modules between tests and rely on these staying up.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root = new fx::TempRoot();
        // The directory has to exist before the stores below are opened in it.
        mkdir(g_root->at("/data").c_str(), 0755);
        static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(0, kvs_init("/data/", key, 16));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, gw_kv_db_init());
        uni_time_init();
        // Replaces the millisecond clock with the driven one, so delays of a minute pass when a
        // test calls advance() and not in real time.
        uni_time_set_ms_clock(lcu::clock_ms);
        ASSERT_EQ(0, gw_thread_pool_init());
        ASSERT_EQ(0, qx_event_init());
    }
};
// Runs during static initialisation, before the tests start. GoogleTest takes ownership of the
// environment object, so it must not be deleted here.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Reads the saved key table back as raw bytes, or "-" if there is none. The length comes from the
// store, so the string includes the terminating zero that was written with the text.
std::string stored()
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (gw_cm_kv_s_read(LAN_CLUSTER_LK_ITEM, &d, &n) != 0 || !d)
        return "-";
    std::string s((const char *)d, n);
    pal_free(d);
    return s;
}

// Builds a key record. snprintf cuts an id or key that is too long for its field and still
// terminates it.
lan_cluster_lk_node node(const std::string &id, const std::string &key)
{
    lan_cluster_lk_node n = {};
    snprintf(n.id, sizeof n.id, "%s", id.c_str());
    snprintf(n.local_key, sizeof n.local_key, "%s", key.c_str());
    n.ok = 1;
    return n;
}

void advance(uint64_t ms) { lcu::advance(ms); }

// Gives each test an empty key store. The order matters: the module is stopped first, then its
// saved item is deleted, so that init finds nothing to load.
class LocalKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        lan_cluster_local_key_deinit();
        gw_cm_kv_s_delete(LAN_CLUSTER_LK_ITEM);
        ASSERT_EQ(0, lan_cluster_local_key_init());
    }
};

TEST_F(LocalKeys, AChangeIsWrittenSixtySecondsAfterTheLastOneAndSurvivesARestart)
{
    // Plants the legacy item, then restarts the module, since the item is removed in init and not
    // while running.
    ASSERT_EQ(0, wd_common_write("cls_local_key", (const uint8_t *)"x", 2));
    lan_cluster_local_key_deinit();
    ASSERT_EQ(0, lan_cluster_local_key_init());
    uint8_t *d = nullptr;
    uint32_t n = 0;
    EXPECT_NE(0, wd_common_read("cls_local_key", &d, &n)); // the legacy item goes at start
    pal_free(d);

    lan_cluster_lk_node a = node("gwa", "aaaaaaaaaaaaaaaa");
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    // Timeline: the first save is at 0 s and the second at 59 s. At 118 s nothing is stored yet,
    // because the second save moved the deadline to 119 s; the step to 119.5 s passes it, and one
    // write carries both keys.
    advance(59000);
    EXPECT_EQ("-", stored());
    lan_cluster_lk_node b = node("gwb", "bbbbbbbbbbbbbbbb");
    ASSERT_EQ(0, lan_cluster_save_local_key(&b, 1)); // restarts the 60 s
    advance(59000);
    EXPECT_EQ("-", stored());
    advance(1500);
    // The explicit zero is needed because stored() returns the bytes as saved, with their
    // terminator, and std::string compares it too.
    const std::string both = std::string("{\"gwa\":\"aaaaaaaaaaaaaaaa\",\"gwb\":\"bbbbbbbbbbbbbbbb\"}") + '\0';
    // Polls because the write need not be finished when advance() returns. Here the limit is real
    // time, not the driven clock.
    ASSERT_TRUE(fx::wait_for([&] { return stored() == both; }, 3000)) << stored();

    // The same key again is no change: nothing is written.
    gw_cm_kv_s_delete(LAN_CLUSTER_LK_ITEM);
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    advance(61000);
    EXPECT_EQ("-", stored());
    // A new key replaces the old one.
    a = node("gwa", "cccccccccccccccc");
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    advance(61000);
    ASSERT_TRUE(fx::wait_for([] { return stored().find("\"gwa\":\"cccccccccccccccc\"") != std::string::npos; }, 3000))
        << stored();

    // A restart loads the table; a second init keeps it.
    lan_cluster_local_key_deinit();
    ASSERT_EQ(0, lan_cluster_local_key_init());
    // The second init runs on a store that is already started and must leave the loaded keys in
    // place, which the read of gwb below confirms.
    ASSERT_EQ(0, lan_cluster_local_key_init());
    char key[17] = "";
    ASSERT_EQ(0, lan_cluster_get_node_local_key("gwb", key));
    EXPECT_STREQ("bbbbbbbbbbbbbbbb", key);
    char pv[11] = "";
    EXPECT_EQ(-6, lan_cluster_get_node_pv("gwb", pv)); // versions do not survive a restart
}

TEST_F(LocalKeys, ReadsAndTheirRefusals)
{
    char key[17] = "", buf[8] = "", pv[11] = "";
    EXPECT_EQ(-6, lan_cluster_get_node_local_key("gwx", key));
    EXPECT_EQ(-2, lan_cluster_get_node_local_key(nullptr, key));
    // For an unknown id this reader answers -8, while lan_cluster_get_node_local_key answers -6,
    // so callers cannot test both for the same code.
    EXPECT_EQ(-8, lan_cluster_get_local_key("gwx", buf, sizeof buf));
    uint32_t cnt = 7;
    lan_cluster_lk_node *all = nullptr;
    // An empty table is an error and not a list of length 0; the pointer stays null, so there is
    // nothing to free.
    EXPECT_EQ(-2, lan_cluster_get_all_local_key(&cnt, &all));
    EXPECT_EQ(nullptr, all);
    EXPECT_EQ(-2, lan_cluster_save_local_key(nullptr, 1));

    lan_cluster_lk_node v[2] = {node("gw1", "1111111111111111"), node("gw2", "2222222222222222")};
    ASSERT_EQ(0, lan_cluster_save_local_key(v, 2));
    // The buffer has 8 bytes, so 7 of the 16 key characters and the terminator fit. The cut is not
    // reported: the call still returns 0.
    ASSERT_EQ(0, lan_cluster_get_local_key("gw1", buf, sizeof buf));
    EXPECT_STREQ("1111111", buf); // cut to the buffer
    // On success the list is allocated for the caller, who releases it with pal_free. The records
    // come in the order in which they were saved.
    ASSERT_EQ(0, lan_cluster_get_all_local_key(&cnt, &all));
    ASSERT_EQ(2u, cnt);
    EXPECT_STREQ("gw1", all[0].id);
    EXPECT_STREQ("2222222222222222", all[1].local_key);
    EXPECT_EQ(1u, all[1].ok);
    pal_free(all);

    // A version is kept to 10 characters; a key without one fails the pair read.
    ASSERT_EQ(0, lan_cluster_set_node_pv("gw1", "2.3.456789XYZ"));
    ASSERT_EQ(0, lan_cluster_get_node_pv("gw1", pv));
    EXPECT_STREQ("2.3.456789", pv);
    EXPECT_EQ(-6, lan_cluster_get_node_pv("gw2", pv));
    EXPECT_EQ(-2, lan_cluster_set_node_pv(nullptr, "2.3"));
}

// The limit is checked when a new node is about to be stored, not afterwards. The 65 saves in the
// loop therefore succeed, and the next one finds more than 64, drops the whole table and stores
// itself as the single record.
TEST_F(LocalKeys, MoreThanSixtyFourAreDroppedAtTheNextStore)
{
    for (int i = 0; i < 65; i++) {
        lan_cluster_lk_node n = node("gw" + std::to_string(i), "kkkkkkkkkkkkkkkk");
        ASSERT_EQ(0, lan_cluster_save_local_key(&n, 1));
    }
    lan_cluster_lk_node last = node("gwlast", "llllllllllllllll");
    ASSERT_EQ(0, lan_cluster_save_local_key(&last, 1));
    uint32_t cnt = 0;
    lan_cluster_lk_node *all = nullptr;
    ASSERT_EQ(0, lan_cluster_get_all_local_key(&cnt, &all));
    EXPECT_EQ(1u, cnt);
    EXPECT_STREQ("gwlast", all[0].id);
    pal_free(all);
}

TEST_F(LocalKeys, CollectorTakesSavedKeysOrTheHooksWithinItsCapacity)
{
    lan_cluster_lk_node v[2] = {node("gw1", "1111111111111111"), node("gw2", "2222222222222222")};
    ASSERT_EQ(0, lan_cluster_save_local_key(v, 2));
    lan_cluster_lk_node out[2] = {};
    // The collector is the output array, the number of records filled so far and the capacity. The
    // array belongs to the caller.
    lan_cluster_lk_collector c = {out, 0, 2};
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gwnone")); // no key: skipped
    EXPECT_EQ(0u, c.cnt);
    // The hook writes a key for "gwhook" alone. For other ids it leaves the buffer as it was, and
    // the saved key is used, as gw1 shows.
    lan_cluster_local_key_hook_set([](const char *id, char key[17]) {
        if (!strcmp(id, "gwhook"))
            strcpy(key, "hhhhhhhhhhhhhhhh");
    });
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gwhook"));
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gw1"));
    // The array has two records and both are taken, so a third would be written past its end. The
    // callback drops it but returns 0, so a full collector does not look like a failure to its
    // caller.
    EXPECT_EQ(0, __load_node_local_key_cb(&c, "gw2")); // full: not added, no failure
    // Removed before the assertions below, because a failed ASSERT leaves the test at once and the
    // hook would stay set for later ones.
    lan_cluster_local_key_hook_set(nullptr);
    ASSERT_EQ(2u, c.cnt);
    EXPECT_STREQ("gwhook", out[0].id);
    EXPECT_STREQ("hhhhhhhhhhhhhhhh", out[0].local_key);
    EXPECT_STREQ("1111111111111111", out[1].local_key);
}

TEST_F(LocalKeys, AStoredTextThatIsNotAnObjectLeavesTheStoreUnstarted)
{
    lan_cluster_local_key_deinit();
    // "[1]" is valid JSON but not an object; the length 4 includes the terminating zero.
    ASSERT_EQ(0, gw_cm_kv_s_write(LAN_CLUSTER_LK_ITEM, (const uint8_t *)"[1]", 4));
    EXPECT_EQ(-8, lan_cluster_local_key_init());
    lan_cluster_lk_node a = node("gwa", "aaaaaaaaaaaaaaaa");
    // Returning 0 here does not mean the key was kept: with the store unstarted, the read below
    // finds nothing.
    EXPECT_EQ(0, lan_cluster_save_local_key(&a, 1)); // nothing to store into
    char key[17];
    EXPECT_EQ(-6, lan_cluster_get_node_local_key("gwa", key));
}

// ---- key exchange sessions, both roles over a socket pair ----

const uint8_t kKey[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Two sessions joined by a local socket pair: a is the initiator on fd[0], b the responder on
// fd[1]. Nothing runs by itself; a test moves the exchange on by calling the receive function of
// one side, and can take a frame off the socket, change it and put it back.
struct Pair {
    int fd[2] = {-1, -1};
    lan_key_exch_session *a = nullptr, *b = nullptr;
    // Just the initiator's key can be chosen, the responder uses kKey. Passing another key
    // therefore gives two sides that do not share one.
    Pair(const uint8_t *key_a = kKey)
    {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
        // A receive on an empty side must not block the test.
        timeval tv = {2, 0};
        // Without the two-second limit, a receive on a side to which nothing was sent would block
        // the run.
        for (int f : fd)
            setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(0, lan_key_exch_session_alloc(LAN_KEY_EXCH_ROLE_A, fd[0], key_a, &a));
        EXPECT_EQ(0, lan_key_exch_session_alloc(LAN_KEY_EXCH_ROLE_B, fd[1], kKey, &b));
    }
    // The pair owns the sockets: freeing a session leaves its descriptor open, and one test goes
    // on to use fd[1] for a new session. A test that closes a side itself sets it to -1, so that
    // it is not closed twice here.
    ~Pair()
    {
        lan_key_exch_session_free(a);
        lan_key_exch_session_free(b);
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    // The bytes waiting on side i, taken off the socket.
    std::string take(int i)
    {
        char buf[512];
        // Does not wait, so an empty string means that nothing was sent. The socket is a stream
        // without frame boundaries: frames not taken one by one would come back joined.
        ssize_t n = recv(fd[i], buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    // Makes the bytes arrive on side i (sent from the other end).
    void put(int i, const std::string &bytes)
    {
        // What is written to one end of a socket pair is read at the other, so bytes for side 0
        // are sent through fd[1], and the other way round.
        ASSERT_EQ((ssize_t)bytes.size(), send(fd[1 - i], bytes.data(), bytes.size(), 0));
    }
};

// Reads a big-endian 32-bit field; the frame's length stands at offset 4. The caller has to make
// sure that the string holds four bytes from there.
uint32_t be32(const std::string &f, size_t off) { return lan_get_be32((const uint8_t *)f.data() + off); }

// Walks the exchange by hand: randA out, randB with a proof back, the initiator's proof out, then
// the responder's close. Each frame is taken off, measured and put back before the receiving side
// runs.
TEST(KeyExchange, BothRolesAgreeAndTheFramesHaveTheirSizes)
{
    Pair p;
    ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
    EXPECT_EQ(LAN_KEY_EXCH_A_WAIT_B, p.a->state);
    std::string f3 = p.take(1);
    // 62 bytes are 12 of header, 16 of payload, 32 of HMAC and 2 of tail. The length field counts
    // what follows the header: 16 + 32 + 2 = 50.
    ASSERT_EQ(62u, f3.size());
    EXPECT_EQ(50u, be32(f3, 4));
    EXPECT_EQ(std::string("\x55\xaa\x00\x03", 4), f3.substr(0, 4));
    EXPECT_EQ(std::string("\xaa\x55", 2), f3.substr(60));
    p.put(1, f3);
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.b));
    EXPECT_EQ(LAN_KEY_EXCH_B_WAIT_PROOF, p.b->state);
    std::string f4 = p.take(0);
    // The payload has grown to 48 bytes, randB and a 32-byte proof, so the frame is 12 + 48 + 32 +
    // 2 = 94 and its length field 82.
    ASSERT_EQ(94u, f4.size());
    EXPECT_EQ(82u, be32(f4, 4));
    p.put(0, f4);
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.a));
    EXPECT_EQ(LAN_KEY_EXCH_A_WAIT_CLOSE, p.a->state);
    std::string f5 = p.take(1);
    // Here the payload is the 32-byte proof alone: 12 + 32 + 32 + 2 = 78, with 66 in the length
    // field.
    ASSERT_EQ(78u, f5.size());
    EXPECT_EQ(66u, be32(f5, 4));
    p.put(1, f5);
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.b));
    uint8_t kb[16], ka[16], want[16];
    // The responder has its key as soon as the proof checks. The initiator cannot know this yet
    // and gets no key until the connection is closed.
    ASSERT_EQ(0, lan_key_exch_get_session_key(p.b, kb));
    EXPECT_EQ(-1, lan_key_exch_get_session_key(p.a, ka)); // not before the close
    close(p.fd[1]);
    // Marks the side as closed, so that the destructor does not close a descriptor number that may
    // be in use again.
    p.fd[1] = -1;
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.a)); // the responder's close completes it
    ASSERT_EQ(0, lan_key_exch_get_session_key(p.a, ka));
    EXPECT_EQ(0, memcmp(ka, kb, 16));
    // Derives the key again from the shared key and both random values, so the test shows not just
    // that the two sides agree but what they agree on.
    ASSERT_EQ(0, lan_key_exch_derive(kKey, p.a->rand_a, p.a->rand_b, want));
    EXPECT_EQ(0, memcmp(ka, want, 16));
    // The payload of type 3 is randA under the key: AES-128-ECB of its one block.
    uint8_t enc[32];
    ASSERT_EQ(0, lan_ecb_encrypt(kKey, p.a->rand_a, 16, enc));
    // Offset 12 is where the payload starts, right after the header.
    EXPECT_EQ(0, memcmp(enc, f3.data() + 12, 16));
}

TEST(KeyExchange, AWrongProofGetsTheOneByteFrameAndFailsTheInitiator)
{
    uint8_t other[16];
    memcpy(other, kKey, 16);
    // One flipped bit is enough to make the keys differ.
    other[0] ^= 1;
    // An initiator with another key: its frames do not check at the responder.
    {
        Pair p(other);
        ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
        EXPECT_EQ(LAN_KEY_EXCH_ERR_FRAME, lan_key_exch_on_data_recv(p.b));
    }
    // A wrong type-5 proof under the right key: the 47-byte frame, then the initiator fails.
    Pair p;
    ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.b));
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.a));
    std::string f5 = p.take(1);
    // Byte 20 lies in the payload, which fills bytes 12 to 43 of this frame.
    f5[20] ^= 1; // the ciphertext changes: the frame's HMAC no longer matches it
    p.put(1, f5);
    EXPECT_EQ(LAN_KEY_EXCH_ERR_FRAME, lan_key_exch_on_data_recv(p.b));
    lan_key_exch_session_free(p.b);
    // Starts the responder afresh on the same socket, then sets by hand the state and randB it
    // would have after a type 3, so that only the proof remains to be judged.
    ASSERT_EQ(0, lan_key_exch_session_alloc(LAN_KEY_EXCH_ROLE_B, p.fd[1], kKey, &p.b));
    // A proof that checks as a frame but is not HMAC(key, randB).
    p.b->state = LAN_KEY_EXCH_B_WAIT_PROOF;
    memset(p.b->rand_b, 7, 16);
    uint8_t bad[32] = {0};
    // Sent through the initiator's session, so the frame is encrypted and gets a matching HMAC. It
    // passes the frame check and fails on the proof itself, hence -1 and not the frame error.
    ASSERT_EQ(0, __send_frame(p.a, 0, LAN_KEY_EXCH_PROOF, bad, 32));
    EXPECT_EQ(-1, lan_key_exch_on_data_recv(p.b));
    EXPECT_EQ(LAN_KEY_EXCH_B_FAIL, p.b->state);
    std::string reply = p.take(0);
    // 47 bytes are 12 + 1 + 32 + 2, a payload of one byte. The exact size also shows that the
    // broken frame before it was not answered, or those bytes would be in front.
    ASSERT_EQ(47u, reply.size());
    EXPECT_EQ(35u, be32(reply, 4));
    p.put(0, reply);
    EXPECT_EQ(LAN_KEY_EXCH_ERR_FRAME, lan_key_exch_on_data_recv(p.a));
}

// Each case changes one thing in a good type 3 frame and gives it to a fresh responder, so no case
// sees the state left by another. The offsets follow the layout: 0 head, 2 reserved, 3 type, 4
// length, 8 ret, 12 payload, 28 HMAC, 60 tail.
TEST(KeyExchange, FrameFaultTable)
{
    struct Case {
        const char *name;
        std::string (*make)(const std::string &good);
        int want;
    } cases[] = {
        {"reserved and ret set are accepted",
         [](const std::string &g) {
             // Bytes 2 and 11 are changed without a new HMAC and the frame still passes, so a
             // sender may set them freely.
             std::string f = g;
             f[2] = 0x7F;
             f[11] = 9;
             return f;
         },
         0},
        {"short", [](const std::string &g) { return g.substr(0, 45); }, LAN_KEY_EXCH_ERR_FRAME},
        {"bad head",
         [](const std::string &g) {
             std::string f = g;
             f[0] = 0x56;
             return f;
         },
         LAN_KEY_EXCH_ERR_FRAME},
        {"unknown type",
         [](const std::string &g) {
             std::string f = g;
             f[3] = 6;
             return f;
         },
         LAN_KEY_EXCH_ERR_FRAME},
        {"length below the type's",
         [](const std::string &g) {
             // The length becomes 49, one below the 50 that a type 3 needs.
             std::string f = g;
             f[7] = 49;
             return f;
         },
         LAN_KEY_EXCH_ERR_FRAME},
        {"length beyond what came",
         [](const std::string &g) {
             // Sets the top byte of the length, giving 0x7F000032, far more than the 62 bytes
             // received. It has to be refused before it is used to reach the HMAC or the tail.
             std::string f = g;
             f[4] = 0x7F;
             return f;
         },
         LAN_KEY_EXCH_ERR_FRAME},
        {"bad tail",
         [](const std::string &g) {
             std::string f = g;
             f[61] = 0;
             return f;
         },
         LAN_KEY_EXCH_ERR_FRAME},
        {"hmac", [](const std::string &g) {
             // Byte 40 is inside the HMAC, which takes bytes 28 to 59.
             std::string f = g;
             f[40] ^= 1;
             return f;
         },
         LAN_KEY_EXCH_ERR_FRAME},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
        std::string f3 = p.take(1);
        p.put(1, c.make(f3));
        EXPECT_EQ(c.want, lan_key_exch_on_data_recv(p.b));
    }
    // A frame in two pieces: the first receive fails, there is no reassembly.
    Pair p;
    ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
    std::string f3 = p.take(1);
    p.put(1, f3.substr(0, 30));
    EXPECT_EQ(LAN_KEY_EXCH_ERR_FRAME, lan_key_exch_on_data_recv(p.b));
}

TEST(KeyExchange, UnexpectedTypesProofsAndRandomBytes)
{
    Pair p;
    ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
    std::string f3 = p.take(1);
    p.put(1, f3);
    ASSERT_EQ(0, lan_key_exch_on_data_recv(p.b));
    // A frame that checks but does not fit the state is refused with -1 and changes nothing: the
    // responder goes on waiting for the proof.
    p.put(1, f3); // type 3 again in state 11
    EXPECT_EQ(-1, lan_key_exch_on_data_recv(p.b));
    EXPECT_EQ(LAN_KEY_EXCH_B_WAIT_PROOF, p.b->state);
    // A type 4 whose proof of randA is wrong fails the initiator without a type 5.
    std::string f4 = p.take(0);
    // Changes the initiator's own copy of randA after the type 4 was made. The frame stays intact,
    // but its proof no longer matches what the initiator compares it with.
    p.a->rand_a[0] ^= 1;
    p.put(0, f4);
    EXPECT_EQ(-1, lan_key_exch_on_data_recv(p.a));
    EXPECT_EQ(LAN_KEY_EXCH_A_FAIL, p.a->state);
    EXPECT_TRUE(p.take(1).empty());
    // A connection error counts as success only after type 5 went out.
    p.a->state = LAN_KEY_EXCH_A_WAIT_B;
    EXPECT_EQ(-1, lan_key_exch_on_conn_err(p.a));
    EXPECT_EQ(LAN_KEY_EXCH_A_FAIL, p.a->state);
    p.a->state = LAN_KEY_EXCH_A_WAIT_CLOSE;
    EXPECT_EQ(0, lan_key_exch_on_conn_err(p.a));
    EXPECT_EQ(-2, lan_key_exch_on_data_recv(nullptr));
    // The refused call must leave p.a as it was, for the loop below goes on with that session and
    // the destructor frees it.
    EXPECT_EQ(-2, lan_key_exch_session_alloc(0, 1, nullptr, &p.a));
    // randA never holds 0xFF.
    int ff = 0;
    // 300 rounds of 16 bytes are 4800 values. Plain random bytes would hold 0xFF about 19 times
    // (4800 / 256), so a count of zero is not chance.
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(0, lan_key_exch_send_randA_msg(p.a));
        for (uint8_t v : p.a->rand_a)
            ff += v == 0xFF;
        p.take(1);
    }
    EXPECT_EQ(0, ff);
}

// ---- multi-home information ----

std::mutex g_cloud_mu;
std::vector<std::string> g_bodies;
// Makes the answer for a request. While it is null the sender reports a failure, which the retry
// test relies on. It is a plain function pointer, so the lambdas assigned to it cannot capture.
int (*g_cloud_answer)(const std::string &body, cJSON **result);

// Stands in for the cloud connection. It checks that the request is one of the two known ones,
// each with its own version, "1.0" for the node report and "2.0" for the home sync.
int cloud(const gw_cloud_req *r, cJSON **result)
{
    bool report = !strcmp(r->api, LAN_NODE_REPORT_API);
    EXPECT_TRUE(report || !strcmp(r->api, LAN_HOME_SYNC_API)) << r->api;
    EXPECT_STREQ(report ? "1.0" : "2.0", r->ver);
    std::string body = r->body ? r->body : "";
    {
        std::lock_guard<std::mutex> g(g_cloud_mu);
        // The body is stored before the answer is made. Seeing a body therefore does not mean that
        // its answer was processed, so tests wait for the resulting state too.
        g_bodies.push_back(body);
    }
    return g_cloud_answer ? g_cloud_answer(body, result) : -1;
}

// Returns a copy taken under the lock, so the caller can index it while further requests arrive.
std::vector<std::string> bodies()
{
    std::lock_guard<std::mutex> g(g_cloud_mu);
    return g_bodies;
}

// Starts each test with empty home and key stores, both stopped before their items are deleted, a
// connected network and no cloud answer. The key store is needed because a sync answer can bring
// keys with it.
class MultiHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        lan_cluster_multi_home_common_deinit();
        gw_cm_kv_s_delete(LAN_HOME_ITEM);
        lan_cluster_local_key_deinit();
        gw_cm_kv_s_delete(LAN_CLUSTER_LK_ITEM);
        ASSERT_EQ(0, lan_cluster_local_key_init());
        ASSERT_EQ(0, lan_cluster_multi_home_common_init());
        gw_cloud_set_sender(cloud);
        fx::set_nw_status(2);
        std::lock_guard<std::mutex> g(g_cloud_mu);
        g_bodies.clear();
        g_cloud_answer = nullptr;
    }
    void TearDown() override
    {
        gw_cloud_set_sender(nullptr);
        lan_cluster_base_reset();
    }
};

// A missing node fails the expectation and then reads as 0, the unknown state, because the record
// starts zeroed.
uint8_t st_of(const char *id)
{
    lan_home_node_info i = {};
    EXPECT_EQ(0, lan_cluster_multi_home_get_node(id, &i));
    return i.st;
}

TEST_F(MultiHome, ANewGatewayIsSyncedTenToNineteenSecondsLaterAndTheAnswerSetsItsHome)
{
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse("{\"success\":[\"gwa\"],\"fail\":[\"gwx\"],\"nodes\":[{\"devId\":\"gwa\","
                              "\"cadVersion\":\"1.0.5\",\"localKey\":\"aaaaaaaaaaaaaaaa\",\"pv\":\"2.3\"}]}");
        return 0;
    };
    // The capability decides whether keys from an answer are kept: 1000 here keeps them, 100 in
    // the failure test further down does not.
    lan_cluster_base_lan_cap_set(1000); // may be master: keeps the keys
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwa", 1, 3));
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwx", 0, 9));
    EXPECT_EQ(-2, lan_cluster_multi_home_update_node("gw\"bad", 1, 1)); // not a LAN id
    EXPECT_EQ(LAN_HOME_ST_UNKNOWN, st_of("gwa"));
    // 9 s is before the earliest moment and 9 + 11 = 20 s after the latest, so the test holds
    // wherever in the 10 to 19 s range the delay falls.
    advance(9000);
    EXPECT_TRUE(bodies().empty());
    advance(11000);
    ASSERT_TRUE(fx::wait_for([] { return !bodies().empty(); }, 3000));
    // One request covers both gateways, the one added last standing first.
    EXPECT_EQ("{\"devIds\":[\"gwx\",\"gwa\"]}", bodies()[0]);
    // The body is recorded before the answer has been applied, hence a second wait, on the state.
    ASSERT_TRUE(fx::wait_for([] { return st_of("gwx") == LAN_HOME_ST_NOT_SAME; }, 3000));
    EXPECT_EQ(LAN_HOME_ST_SAME, st_of("gwa"));
    char key[17] = "", pv[11] = "";
    ASSERT_EQ(0, lan_cluster_get_node_local_key("gwa", key));
    EXPECT_STREQ("aaaaaaaaaaaaaaaa", key);
    ASSERT_EQ(0, lan_cluster_get_node_pv("gwa", pv));
    EXPECT_STREQ("2.3", pv);
    // Saved 60 s after the change, without the unknown ones, and loaded at the next start.
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwnew", 1, 1));
    advance(61000);
    ASSERT_TRUE(fx::wait_for([] {
        uint8_t *d = nullptr;
        uint32_t n = 0;
        bool ok = gw_cm_kv_s_read(LAN_HOME_ITEM, &d, &n) == 0;
        pal_free(d);
        return ok;
    }, 3000));
    lan_cluster_multi_home_common_deinit();
    ASSERT_EQ(0, lan_cluster_multi_home_common_init());
    EXPECT_EQ(LAN_HOME_ST_SAME, st_of("gwa"));
    EXPECT_EQ(LAN_HOME_ST_NOT_SAME, st_of("gwx"));
    lan_home_node_info i;
    EXPECT_EQ(-6, lan_cluster_multi_home_get_node("gwnew", &i));
}

// A replacement puts a gateway of another home into this one: it starts again with a new sequence
// number and is asked about within 30 to 59 s, like a gateway of this home, so it joins the
// cluster within the election's bounds.
TEST_F(MultiHome, AGatewayBackWithANewSequenceIsAskedAboutWithinAMinuteWhateverItsHome)
{
    // Static because the answer function cannot capture it, and atomic because that function may
    // run on another thread than the test.
    static std::atomic<int> moved{0};
    moved = 0;
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse(moved ? "{\"success\":[\"gwa\",\"gwx\"],\"fail\":[]}"
                                    : "{\"success\":[\"gwa\"],\"fail\":[\"gwx\"]}");
        return 0;
    };
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwa", 1, 3));
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwx", 1, 9));
    advance(20000);
    ASSERT_TRUE(fx::wait_for([] { return st_of("gwx") == LAN_HOME_ST_NOT_SAME; }, 3000));
    moved = 1;
    // The number of requests so far is the base for the counts below: no new one for the same
    // sequence number, exactly one for the two restarts.
    size_t asked = bodies().size();
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwx", 1, 9)); // heard again: nothing to ask
    advance(61000);
    EXPECT_EQ(asked, bodies().size());
    // The sequence goes from 9 to 10, which marks a restart. The step to 11 falls within the wait
    // that this started and adds no second request.
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwx", 1, 10)); // started again
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwx", 1, 11)); // and again: one question
    advance(29000);
    EXPECT_EQ(asked, bodies().size());
    // 29 + 31 = 60 s, just past the latest moment of 59 s.
    advance(31000);
    ASSERT_TRUE(fx::wait_for([] { return st_of("gwx") == LAN_HOME_ST_SAME; }, 3000));
    EXPECT_EQ(asked + 1, bodies().size());
    EXPECT_EQ(LAN_HOME_ST_SAME, st_of("gwa"));
}

TEST_F(MultiHome, OneHundredTwentyRecordsGoInRequestsOfFiftyFiftyTwenty)
{
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse("{\"success\":[],\"fail\":[]}");
        return 0;
    };
    for (int i = 0; i < 120; i++)
        ASSERT_EQ(0, lan_cluster_multi_home_update_node(("gw" + std::to_string(i)).c_str(), 1, 1));
    // Works in the calling thread: the bodies are read right after it without a wait. The clock
    // has not moved, so no delayed sync mixes in.
    ASSERT_EQ(0, lan_cluster_multi_home_sync_now());
    std::vector<std::string> b = bodies();
    ASSERT_EQ(3u, b.size());
    auto ids = [](const std::string &t) {
        cJSON *j = cJSON_Parse(t.c_str());
        int n = cJSON_GetArraySize(cJSON_GetObjectItem(j, "devIds"));
        cJSON_Delete(j);
        return n;
    };
    EXPECT_EQ(50, ids(b[0]));
    EXPECT_EQ(50, ids(b[1]));
    EXPECT_EQ(20, ids(b[2]));
    // Not connected: nothing is asked.
    fx::set_nw_status(1);
    ASSERT_EQ(0, lan_cluster_multi_home_sync_now());
    EXPECT_EQ(3u, bodies().size());
}

TEST_F(MultiHome, FailuresRetryTwiceAndAMalformedAnswerStoresNoKeys)
{
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwa", 1, 1));
    EXPECT_NE(0, lan_cluster_multi_home_sync_now()); // no answer: retried after 3 s, then 6 s
    // The second request comes 3 s after the first failure and the third 6 s after the second.
    // Waiting for the body count between the steps keeps the clock from running ahead of a retry
    // that is not yet armed.
    advance(3500);
    ASSERT_TRUE(fx::wait_for([] { return bodies().size() == 2; }, 3000));
    advance(6500);
    ASSERT_TRUE(fx::wait_for([] { return bodies().size() == 3; }, 3000));
    advance(20000);
    EXPECT_EQ(3u, bodies().size()); // the third failure waits for the next trigger

    lan_cluster_base_lan_cap_set(1000);
    // "nodes" must be an array. With an object the call returns -9, but "success" has been applied
    // by then, so an error here does not mean that nothing changed.
    cJSON *bad = cJSON_Parse("{\"success\":[\"gwa\"],\"nodes\":{}}");
    EXPECT_EQ(-9, lan_cluster_multi_home_answer_proc(bad));
    cJSON_Delete(bad);
    EXPECT_EQ(LAN_HOME_ST_SAME, st_of("gwa")); // the home state still counts
    char key[17];
    EXPECT_EQ(-6, lan_cluster_get_node_local_key("gwa", key));
    // A gateway that may not be master keeps no keys.
    lan_cluster_base_lan_cap_set(100);
    cJSON *good = cJSON_Parse("{\"success\":[\"gwa\"],\"nodes\":[{\"devId\":\"gwa\",\"cadVersion\":\"1\","
                              "\"localKey\":\"aaaaaaaaaaaaaaaa\"}]}");
    // Not keeping the keys is no error: the answer is processed with 0, and just the key lookup
    // shows that they were left out.
    EXPECT_EQ(0, lan_cluster_multi_home_answer_proc(good));
    cJSON_Delete(good);
    EXPECT_EQ(-6, lan_cluster_get_node_local_key("gwa", key));
}

TEST_F(MultiHome, HooksSeeChangesAndTheStoredArrayIsCheckedItemByItem)
{
    static std::vector<std::string> seen;
    seen.clear();
    ASSERT_EQ(0, lan_cluster_multi_home_reg_st_cb(
                     [](const char *id, uint8_t o, uint8_t n) { seen.push_back(std::string(id) + std::to_string(o) + std::to_string(n)); }));
    ASSERT_EQ(0, lan_cluster_multi_home_update_node("gwa", 1, 1));
    EXPECT_EQ(0, lan_cluster_multi_home_set_st("gwa", LAN_HOME_ST_SAME));
    EXPECT_EQ(0, lan_cluster_multi_home_set_st("gwa", LAN_HOME_ST_SAME)); // no change
    EXPECT_EQ(-6, lan_cluster_multi_home_set_st("gwnone", LAN_HOME_ST_SAME));
    // The text is id, old state, new state: gwa went from 0 (unknown) to 1 (same home). The
    // repeated call and the unknown id added nothing.
    EXPECT_EQ(std::vector<std::string>{"gwa01"}, seen);

    lan_cluster_multi_home_common_deinit();
    // gw1 and gw3 are complete while gw2 lacks "seq". It stands in the middle to show that one bad
    // item is skipped and the reading goes on after it.
    const char *stored = "[{\"id\":\"gw1\",\"st\":1,\"cap\":1,\"seq\":4},{\"id\":\"gw2\",\"st\":2,\"cap\":0},"
                         "{\"id\":\"gw3\",\"st\":2,\"cap\":0,\"seq\":1}]";
    ASSERT_EQ(0, gw_cm_kv_s_write(LAN_HOME_ITEM, (const uint8_t *)stored, (uint32_t)strlen(stored) + 1));
    ASSERT_EQ(0, lan_cluster_multi_home_common_init());
    EXPECT_EQ(LAN_HOME_ST_SAME, st_of("gw1"));
    EXPECT_EQ(LAN_HOME_ST_NOT_SAME, st_of("gw3"));
    lan_home_node_info i;
    EXPECT_EQ(-6, lan_cluster_multi_home_get_node("gw2", &i)); // no "seq": skipped
    lan_cluster_multi_home_common_deinit();
    ASSERT_EQ(0, gw_cm_kv_s_write(LAN_HOME_ITEM, (const uint8_t *)"{}", 3));
    EXPECT_EQ(0, lan_cluster_multi_home_common_init()); // not an array: ignored
    EXPECT_EQ(-6, lan_cluster_multi_home_get_node("gw1", &i));
}

// ---- the master's node report ----

std::vector<std::string> g_acks;
// Turns one result into a line such as "2/1 gwa:1:<key> gwx:0:", meaning two nodes judged, one
// accepted. n points to `total` records, the refused ones included, so the loop must not stop at
// `accepted`.
void on_ack(const lan_cluster_lk_node *n, uint32_t total, uint32_t accepted)
{
    std::string t = std::to_string(total) + "/" + std::to_string(accepted);
    for (uint32_t i = 0; i < total; i++)
        t += std::string(" ") + n[i].id + ":" + std::to_string(n[i].ok) + ":" + n[i].local_key;
    std::lock_guard<std::mutex> g(g_cloud_mu);
    g_acks.push_back(t);
}

std::vector<std::string> acks()
{
    std::lock_guard<std::mutex> g(g_cloud_mu);
    return g_acks;
}

// Builds a node set for a test. The caller owns it and has to release it with gw_ez_set_destroy.
GW_EZ_SET_ID set_of(std::initializer_list<const char *> ids)
{
    GW_EZ_SET_ID s = nullptr;
    EXPECT_EQ(0, gw_ez_set_create(&s));
    for (const char *id : ids)
        gw_ez_set_put(s, id);
    return s;
}

// Adds the report module to the multi-home fixture. The base is set up first, since the reports
// use its cloud sender and key store, and torn down last for the same reason.
class NodeReport : public MultiHome {
protected:
    void SetUp() override
    {
        MultiHome::SetUp();
        // The gateway's own id. The report leaves it out, so it has to be known before a set is
        // reported.
        snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "gwself");
        ASSERT_EQ(0, lan_master_node_report_init());
        lan_master_node_report_reg_ack_cb(on_ack);
        std::lock_guard<std::mutex> g(g_cloud_mu);
        g_acks.clear();
    }
    void TearDown() override
    {
        lan_master_node_report_deinit();
        MultiHome::TearDown();
    }
    // Gives this gateway the master or the normal role. Reports depend on it, so a test calls this
    // before it changes the set.
    static void master(bool yes)
    {
        lan_cluster_node m = {};
        strcpy(m.id, "gwself");
        lan_cluster_base_set_state(yes ? LAN_CLUSTER_ROLE_MASTER : LAN_CLUSTER_ROLE_NORMAL, &m);
    }
};

TEST_F(NodeReport, RequestTextsKeepTheirBytes)
{
    GW_EZ_SET_ID s = set_of({"gwself", "gwa", "gwb"});
    char *t = nullptr;
    ASSERT_EQ(0, lan_master_node_report_request(s, "gwself", &t));
    // The set promises no order, so both are accepted. The space after the colon is part of the
    // expected text, unlike in the home sync request, and an empty set gives an empty array and
    // not an error.
    EXPECT_TRUE(!strcmp("{\"devIds\": [\"gwb\",\"gwa\"]}", t) || !strcmp("{\"devIds\": [\"gwa\",\"gwb\"]}", t)) << t;
    pal_free(t);
    gw_ez_set_destroy(s);
    s = set_of({"gwself"});
    ASSERT_EQ(0, lan_master_node_report_request(s, "gwself", &t));
    EXPECT_STREQ("{\"devIds\": []}", t);
    pal_free(t);
    gw_ez_set_destroy(s);
}

TEST_F(NodeReport, TheMasterReportsTenToNineteenSecondsLaterAndTheAnswerAdmitsItsHome)
{
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse("{\"success\":[\"gwa\"],\"fail\":[\"gwx\"],\"keyMap\":{\"gwa\":\"aaaaaaaaaaaaaaaa\"}}");
        return 0;
    };
    master(true);
    GW_EZ_SET_ID s = set_of({"gwself", "gwa", "gwx"});
    lan_node_change(s);
    // The set is destroyed while the report is still waiting, so the module has to work from its
    // own copy.
    gw_ez_set_destroy(s);
    advance(9000);
    EXPECT_TRUE(bodies().empty());
    advance(11000);
    ASSERT_TRUE(fx::wait_for([] { return !acks().empty(); }, 3000));
    ASSERT_EQ(1u, bodies().size());
    EXPECT_NE(std::string::npos, bodies()[0].find("\"gwa\""));
    EXPECT_EQ(std::string::npos, bodies()[0].find("gwself"));
    // Both nodes are handed on: gwa accepted with its key, gwx with ok 0 and an empty key, so that
    // the receiver learns of the refusal too.
    EXPECT_EQ("2/1 gwa:1:aaaaaaaaaaaaaaaa gwx:0:", acks()[0]);
    char key[17];
    ASSERT_EQ(0, lan_cluster_get_node_local_key("gwa", key));
    EXPECT_STREQ("aaaaaaaaaaaaaaaa", key);

    // The same answer from engineering mode's "eng_lan_join" once the tool works under the key.
    get_gw_cntl()->gw_wsm.stat = 2;
    const char *err = nullptr;
    // A tool can bring the cloud's answer this way. The success list and "keyMap" end in the same
    // callback, here with one node judged and one accepted.
    EXPECT_EQ(0, engr_lan_ext_cmd64_handle("{\"reqType\":\"eng_lan_join\",\"data\":{\"success\":[\"gwc\"],"
                                           "\"keyMap\":{\"gwc\":\"cccccccccccccccc\"}}}",
                                           &err));
    get_gw_cntl()->gw_wsm.stat = 0;
    EXPECT_EQ("1/1 gwc:1:cccccccccccccccc", acks().back());
}

TEST_F(NodeReport, FourFailuresAdmitTheNodesFromTheStoredKeys)
{
    lan_cluster_lk_node a = node("gwa", "aaaaaaaaaaaaaaaa");
    ASSERT_EQ(0, lan_cluster_save_local_key(&a, 1));
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse("{\"success\":[\"gwa\"]}"); // no "keyMap": a format error
        return 0;
    };
    master(true);
    GW_EZ_SET_ID s = set_of({"gwa", "gwb"});
    lan_node_change(s);
    gw_ez_set_destroy(s);
    // Past the 10 to 19 s delay, so the first report has gone out and failed.
    advance(20000);
    // Round n waits for request n - 1 and then passes the retry delay: requests 1, 2 and 3 are
    // awaited, and the last step brings the fourth. Its failure ends the retries and the stored
    // keys are used instead.
    for (size_t n = 2; n <= 4; n++) {
        ASSERT_TRUE(fx::wait_for([&] { return bodies().size() == n - 1; }, 3000));
        advance(10500);
    }
    ASSERT_TRUE(fx::wait_for([] { return !acks().empty(); }, 3000));
    EXPECT_EQ(4u, bodies().size());
    EXPECT_EQ("1/1 gwa:1:aaaaaaaaaaaaaaaa", acks()[0]); // gwb has no stored key: stays joined
}

TEST_F(NodeReport, ACloudReconnectionReportsTheLastSetAgainTwentyToThirtyNineSecondsLater)
{
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse("{\"success\":[\"gwa\"],\"keyMap\":{\"gwa\":\"aaaaaaaaaaaaaaaa\"}}");
        return 0;
    };
    lan_cluster_master_node_report(1); // the link up at start, before any role: no report
    master(true);
    GW_EZ_SET_ID s = set_of({"gwself", "gwa"});
    lan_node_change(s);
    gw_ez_set_destroy(s);
    advance(20000);
    ASSERT_TRUE(fx::wait_for([] { return bodies().size() == 1; }, 3000));
    lan_cluster_master_node_report(1); // up again without a loss: nothing new
    advance(40000);
    EXPECT_EQ(1u, bodies().size());
    // The link lost and back, as LAN scene linkage passes it on: the last set again, 20 to 39 s on.
    lan_cluster_master_node_report(0);
    lan_cluster_master_node_report(1);
    // 19.5 s is still before the 20 s minimum, and 19.5 + 20 = 39.5 s is past the maximum of 39 s.
    advance(19500);
    EXPECT_EQ(1u, bodies().size());
    advance(20000);
    ASSERT_TRUE(fx::wait_for([] { return bodies().size() == 2; }, 3000));
    EXPECT_EQ(bodies()[0], bodies()[1]);
    // A normal gateway's reconnection reports nothing.
    master(false);
    lan_cluster_master_node_report(0);
    lan_cluster_master_node_report(1);
    advance(40000);
    advance(100);
    EXPECT_EQ(2u, bodies().size());
}

TEST_F(NodeReport, ANormalGatewayNeverReportsAndASuspendedMasterReportsAnEmptyListOnce)
{
    g_cloud_answer = [](const std::string &, cJSON **result) {
        *result = cJSON_Parse("{\"success\":[],\"keyMap\":{}}");
        return 0;
    };
    master(false);
    GW_EZ_SET_ID s = set_of({"gwa"});
    lan_node_change(s);
    gw_ez_set_destroy(s);
    advance(20000);
    advance(100);
    EXPECT_TRUE(bodies().empty());
    master(true);
    int one = 1;
    // The suspension is published while the gateway is still master. The empty report it causes
    // has to go out although the role is gone when the delay ends.
    qx_publish_event("gw.lan.cls.sp", &one);
    master(false); // the role is lost with the suspension
    advance(20000);
    ASSERT_TRUE(fx::wait_for([] { return bodies().size() == 1; }, 3000));
    EXPECT_EQ("{\"devIds\": []}", bodies()[0]);
    advance(20000);
    EXPECT_EQ(1u, bodies().size());
}

// ---- the master enable flag ----

std::vector<std::string> g_flag_log;
// The event carries a pointer to an int. Writing to the same log as the suspend callback lets the
// test check the order of the two.
int on_enable_event(void *data)
{
    g_flag_log.push_back("event " + std::to_string(*(int *)data));
    return 0;
}

// Uses no fixture, so it deletes the stored flag itself; otherwise the first init could find a
// value left by an earlier run.
TEST(MasterEnable, TheCloudsFalseDisablesAndSurvivesARestartAndOnlyTrueEnables)
{
    gw_cm_kv_s_delete(LAN_MASTER_ENABLE_ITEM);
    qx_subscribe_event(LAN_MASTER_ENABLE_EVENT, "test", on_enable_event, SUBSCRIBE_TYPE_NORMAL);
    lan_master_dyn_enable_reg_suspend_cb([](int s) { g_flag_log.push_back("suspend " + std::to_string(s)); });
    g_flag_log.clear();
    ASSERT_EQ(0, lan_master_dyn_enable_module_init());
    EXPECT_TRUE(g_flag_log.empty()); // enabled: nothing published
    struct Case {
        const char *msg;
        int enabled;
        std::vector<std::string> log;
    } cases[] = {
        {"{\"reqType\":\"gw_lan_master\",\"data\":{\"lan_master_enable\":false}}", 0, {"event 0", "suspend 1"}},
        {"{\"reqType\":\"gw_lan_master\",\"data\":{\"lan_master_enable\":true}}", 1, {"event 1", "suspend 0"}},
        {"{\"reqType\":\"gw_lan_master\",\"data\":{\"lan_master_enable\":\"yes\"}}", 0, {"event 0", "suspend 1"}},
        {"{\"reqType\":\"gw_lan_master\",\"data\":{}}", 0, {}}, // ignored: the flag stays
        {"{\"reqType\":\"gw_lan_master\"}", 0, {}},
    };
    // The cases build on each other: the last two expect 0 because the "yes" case disabled the
    // flag and they leave it alone. A value that is present but is not the JSON true, such as the
    // text "yes", disables.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        g_flag_log.clear();
        cJSON *m = cJSON_Parse(c.msg);
        EXPECT_EQ(0, lan_master_dyn_enable_ng_cb(m));
        cJSON_Delete(m);
        EXPECT_EQ(c.log, g_flag_log);
        EXPECT_EQ(c.enabled, lan_master_dyn_enable_get());
    }
    // A restart while disabled publishes 0 and suspends the election.
    g_flag_log.clear();
    // Calling init again plays the restart. The flag is read from the store, and since it is 0 the
    // event and the suspension are given out again; an enabled start gave out nothing.
    ASSERT_EQ(0, lan_master_dyn_enable_module_init());
    EXPECT_EQ((std::vector<std::string>{"event 0", "suspend 1"}), g_flag_log);
    // Enables the flag again and removes both callbacks, so that later tests do not inherit a
    // disabled master.
    lan_master_dyn_enable_set(1);
    EXPECT_EQ(1, lan_master_dyn_enable_get());
    lan_master_dyn_enable_reg_suspend_cb(nullptr);
    qx_unsubscribe_event(LAN_MASTER_ENABLE_EVENT, "test", on_enable_event);
}

// ---- multi-home, the master side ----

lan_home_node_msg msg(const char *id, uint16_t cap, uint32_t ability, uint32_t seq = 1)
{
    lan_home_node_msg m = {};
    snprintf(m.id, sizeof m.id, "%s", id);
    m.lan_cap = cap;
    m.lan_ablilty = ability;
    m.lan_seq = seq;
    return m;
}

std::vector<int> g_suspends;

// Goes through three states: largest on the LAN, standing aside for an old gateway beside a larger
// one of another home, and not the largest within this home. A filter result of 1 means that the
// message is consumed, 0 that it is passed on.
TEST_F(MultiHome, AnotherHomesLargestNodeBesideAnOldOneSuspendsTheElectionUntilTheyFallSilent)
{
    snprintf(get_gw_cntl()->gw_if.id, sizeof get_gw_cntl()->gw_if.id, "gwself");
    lan_cluster_base_lan_cap_set(1035);
    lan_cluster_multi_home_master_deinit();
    g_suspends.clear();
    lan_cluster_multi_home_reg_suspend_cb([](int s) { g_suspends.push_back(s); });
    ASSERT_EQ(0, lan_cluster_multi_home_master_init());
    EXPECT_EQ(LAN_HOME_MST_LAN_MAX, __tmm_check_st_run());

    // The capabilities decide who is largest: gwzbig with 5035 is above this gateway's 1035, the
    // others are not. gwold is the one message with ability 0.
    lan_home_node_msg self = msg("gwself", 1035, 3), big = msg("gwzbig", 5035, 3), old = msg("gwold", 200, 0),
                      mate = msg("gwmate", 1035, 1), low = msg("gwlow", 99, 1);
    // The gateway hears its own message as well and consumes it, so it does not count itself as a
    // neighbour.
    EXPECT_EQ(1, __search_filter_cb(&self));
    EXPECT_EQ(0, __search_filter_cb(&low)); // not a member's message: the search decides
    EXPECT_EQ(1, __search_filter_cb(&mate)); // not known to be of this home yet
    // Hands the answer in directly, without a request. After it the same message from gwmate is
    // let through, so the home state decides and not the message.
    cJSON *ans = cJSON_Parse("{\"success\":[\"gwmate\"],\"fail\":[]}"); // the cloud lists it
    lan_cluster_multi_home_answer_proc(ans);
    cJSON_Delete(ans);
    EXPECT_EQ(0, __search_filter_cb(&mate));
    EXPECT_EQ(1, __master_confirm_filter_cb(&big)); // heard, home not known: consumed
    ASSERT_EQ(0, lan_cluster_multi_home_set_st("gwzbig", LAN_HOME_ST_NOT_SAME));
    EXPECT_EQ(1, __search_filter_cb(&old));
    char id[26];
    ASSERT_EQ(0, lan_cluster_multi_home_max_node(id));
    EXPECT_STREQ("gwzbig", id);
    // Both conditions hold now: the largest node, gwzbig, belongs to another home, and an old
    // gateway has been heard. The check itself calls the suspend callback with 1.
    EXPECT_EQ(LAN_HOME_MST_ADAPT_OLD, __tmm_check_st_run());
    EXPECT_EQ(1, g_suspends.back());

    // 30 s without either: the old one leaves the set, this gateway is the largest again.
    advance(31000);
    EXPECT_EQ(LAN_HOME_MST_LAN_MAX, __tmm_check_st_run());
    EXPECT_EQ(0, g_suspends.back());
    ASSERT_EQ(0, lan_cluster_multi_home_max_node(id));
    EXPECT_STREQ("gwself", id);
    // A larger node of this home: not the largest, nothing to stand aside for.
    ASSERT_EQ(0, lan_cluster_multi_home_set_st("gwzbig", LAN_HOME_ST_SAME));
    EXPECT_EQ(0, __master_confirm_filter_cb(&big));
    EXPECT_EQ(LAN_HOME_MST_LAN_NOT_MAX, __tmm_check_st_run());
    lan_cluster_multi_home_reg_suspend_cb(nullptr);
    lan_cluster_multi_home_master_deinit();
}

} // namespace

// The panel's System V queue and the shared-memory heartbeat, in an IPC namespace of the test's own.
#include "com_ipc.h"
#include "pkl_root.h"
#include "quarn_ipc.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

namespace {

key_t key_of(const std::string &logical, int id)
{
    return ftok(pkl_path_s(logical).c_str(), id);
}

struct quarn_ipc_msg make_msg(const std::string &text)
{
    struct quarn_ipc_msg m {};
    m.type = QUARN_IPC_MSG_TYPE_UI;
    m.text = static_cast<char *>(malloc(text.size()));
    memcpy(m.text, text.data(), text.size());
    m.length = (int)text.size();
    return m;
}

// The gateway layer's monotonic clock, moved by the tests only.
std::atomic<uint64_t> g_now_ms{1000000};
uint64_t test_clock() { return g_now_ms.load(); }

class MsgqTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        uni_time_set_ms_clock(test_clock);
        g_now_ms += 1000; // a new second: the next drop is logged at once
    }
    void TearDown() override { quarn_ipc_msgq_deinit(); }
    fx::TempRoot root;
};

TEST_F(MsgqTest, SendsAndReceivesHeapTextByAddress)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    struct quarn_ipc_msg m = make_msg("{\"name\":\"wr\"}");
    ASSERT_EQ(quarn_ipc_msgq_send(&m), 0);

    struct quarn_ipc_msg r {};
    ASSERT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 1), (int)QUARN_IPC_MSG_BODY_SIZE);
    EXPECT_EQ(r.type, QUARN_IPC_MSG_TYPE_UI);
    EXPECT_EQ(r.text, m.text);
    EXPECT_EQ(r.extra, nullptr);
    ASSERT_EQ(r.length, 13);
    EXPECT_EQ(std::string(r.text, r.length), "{\"name\":\"wr\"}");
    free(r.text);

    // Nothing left: a receive without waiting fails at once.
    EXPECT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    EXPECT_EQ(errno, ENOMSG);
}

TEST_F(MsgqTest, InitDropsTheQueueOfAnEarlierRun)
{
    key_t key = key_of(QUARN_IPC_MSGQ_PATH, QUARN_IPC_MSGQ_ID);
    ASSERT_NE(key, (key_t)-1);
    int old = msgget(key, IPC_CREAT | 0600);
    ASSERT_GE(old, 0);
    struct {
        long type;
        char body[8];
    } stale = {QUARN_IPC_MSG_TYPE_UI, "stale"};
    ASSERT_EQ(msgsnd(old, &stale, sizeof(stale.body), 0), 0);

    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    EXPECT_NE(quarn_ipc_msgq_id(), old);
    struct msqid_ds ds {};
    EXPECT_EQ(msgctl(old, IPC_STAT, &ds), -1) << "the old queue is gone";
    ASSERT_EQ(msgctl(quarn_ipc_msgq_id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
}

TEST_F(MsgqTest, FullQueueRefusesAtOnceAndTheSenderKeepsItsText)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    int sent = 0;
    struct quarn_ipc_msg m {};
    m.type = QUARN_IPC_MSG_TYPE_UI;
    for (;; sent++) {
        ASSERT_LT(sent, 1000000);
        if (quarn_ipc_msgq_send(&m) != 0)
            break;
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(sent, 0);
    struct quarn_ipc_msg r {};
    int got = 0;
    while (quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0) > 0)
        got++;
    EXPECT_EQ(got, sent);
}

TEST_F(MsgqTest, ForeignLongMessageIsDroppedWithoutBlockingTheQueue)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    struct {
        long type;
        char body[256];
    } big{};
    big.type = QUARN_IPC_MSG_TYPE_UI;
    ASSERT_EQ(msgsnd(quarn_ipc_msgq_id(), &big, sizeof(big.body), 0), 0);
    struct quarn_ipc_msg m = make_msg("{}");
    ASSERT_EQ(quarn_ipc_msgq_send(&m), 0);

    // The long one is taken off and dropped; ours behind it arrives.
    struct quarn_ipc_msg r {};
    ASSERT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), (int)QUARN_IPC_MSG_BODY_SIZE);
    EXPECT_EQ(r.text, m.text);
    free(r.text);
    EXPECT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    EXPECT_EQ(errno, ENOMSG);
}

// The queue carries one type: a send of another is refused and the caller keeps its blocks.
TEST_F(MsgqTest, SendOfAnotherTypeIsRefused)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    struct quarn_ipc_msg m {};
    m.type = 5;
    EXPECT_EQ(quarn_ipc_msgq_send(&m), -1);
    EXPECT_EQ(errno, EINVAL);
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(quarn_ipc_msgq_id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);
}

// A raw 24-byte body of type 768 as any process of the user can send it.
struct raw_body {
    long type;
    unsigned char body[QUARN_IPC_MSG_BODY_SIZE];
};

raw_body raw_with_words(uintptr_t text, uintptr_t extra, int length)
{
    raw_body r{};
    r.type = QUARN_IPC_MSG_TYPE_UI;
    memcpy(r.body, &text, sizeof(text));
    memcpy(r.body + sizeof(text), &extra, sizeof(extra));
    memcpy(r.body + 2 * sizeof(text), &length, sizeof(length));
    return r;
}

// Garbage on the queue never reaches the receiver as a text or block to free: a chosen heap
// address, a small address, random bytes, and the replay of a message already received are dropped
// and the real message behind them arrives intact. The drops of one second make one log line.
TEST_F(MsgqTest, GarbageBodiesAreDroppedAndRealMessagesStillFlow)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    int id = quarn_ipc_msgq_id();

    // The replay: the wire form of a real message, taken off the queue as a foreign reader could.
    struct quarn_ipc_msg first = make_msg("{\"first\":1}");
    ASSERT_EQ(quarn_ipc_msgq_send(&first), 0);
    raw_body replay{};
    ASSERT_EQ(msgrcv(id, &replay, sizeof(replay.body), 0, IPC_NOWAIT), (ssize_t)sizeof(replay.body));
    ASSERT_EQ(msgsnd(id, &replay, sizeof(replay.body), 0), 0); // delivered once ...
    ASSERT_EQ(msgsnd(id, &replay, sizeof(replay.body), 0), 0); // ... and never twice

    char *victim = static_cast<char *>(malloc(64)); // a live block of this process
    std::vector<raw_body> garbage = {
        raw_with_words((uintptr_t)victim, (uintptr_t)victim, 64),
        raw_with_words(0x10, 0x20, 8),
        raw_with_words(0, 0, 0),
    };
    raw_body random_bytes{};
    random_bytes.type = QUARN_IPC_MSG_TYPE_UI;
    std::mt19937 gen(20240611);
    for (unsigned char &b : random_bytes.body)
        b = (unsigned char)gen();
    garbage.push_back(random_bytes);
    for (raw_body &g : garbage)
        ASSERT_EQ(msgsnd(id, &g, sizeof(g.body), 0), 0);
    struct quarn_ipc_msg real = make_msg("{\"name\":\"wr\"}");
    ASSERT_EQ(quarn_ipc_msgq_send(&real), 0);

    ::testing::internal::CaptureStdout();
    std::vector<std::string> texts;
    struct quarn_ipc_msg r {};
    while (quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0) > 0) {
        ASSERT_NE(r.text, victim);
        EXPECT_EQ(r.extra, nullptr);
        texts.push_back(std::string(r.text, (size_t)r.length));
        free(r.text);
        free(r.extra);
    }
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(texts, (std::vector<std::string>{"{\"first\":1}", "{\"name\":\"wr\"}"}));
    auto lines = [](const std::string &text) {
        size_t n = 0;
        for (size_t at = text.find("dropped"); at != std::string::npos; at = text.find("dropped", at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(log.find("System V messages dropped: "), std::string::npos) << log;
    // A second later, the next drop's line counts the ones held back.
    g_now_ms += 1000;
    ASSERT_EQ(msgsnd(id, &garbage[1], sizeof(garbage[1].body), 0), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_NE(log.find("System V messages dropped: " + std::to_string(garbage.size() + 1) + " since the last line"),
              std::string::npos)
        << log;
    free(victim);
}

// Messages of other types are taken off the queue and dropped, so four long foreign messages can
// fill the queue only until the next receive.
TEST_F(MsgqTest, ForeignTypesAreTakenOffTheQueue)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    int id = quarn_ipc_msgq_id();
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    struct {
        long type;
        char body[8192];
    } foreign{};
    size_t each = ds.msg_qbytes / 4;
    ASSERT_LE(each, sizeof(foreign.body));
    const long types[] = {1, 5, QUARN_IPC_MSG_TYPE_UI + 1, 0x7fffffff};
    for (long t : types) {
        foreign.type = t;
        ASSERT_EQ(msgsnd(id, &foreign, each, IPC_NOWAIT), 0) << t;
    }
    struct quarn_ipc_msg m = make_msg("{}");
    EXPECT_EQ(quarn_ipc_msgq_send(&m), -1) << "full";

    ::testing::internal::CaptureStdout();
    struct quarn_ipc_msg r {};
    EXPECT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    EXPECT_EQ(errno, ENOMSG);
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("the last: of type 1)"), std::string::npos) << log;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u);

    ASSERT_EQ(quarn_ipc_msgq_send(&m), 0);
    ASSERT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), (int)QUARN_IPC_MSG_BODY_SIZE);
    EXPECT_EQ(std::string(r.text, (size_t)r.length), "{}");
    free(r.text);
}

// A flood of 100,000 forged messages within one second of the clock costs one log line; the
// next line, a second later, gives their count.
TEST_F(MsgqTest, AFloodOfForgedMessagesIsLoggedOnceASecond)
{
    ASSERT_EQ(quarn_ipc_msgq_init(), 0);
    int id = quarn_ipc_msgq_id();
    raw_body forged = raw_with_words(0x1234, 0, 8);
    ::testing::internal::CaptureStdout();
    struct quarn_ipc_msg r {};
    const int batches = 200, per_batch = 500;
    for (int b = 0; b < batches; b++) {
        for (int i = 0; i < per_batch; i++)
            ASSERT_EQ(msgsnd(id, &forged, sizeof(forged.body), IPC_NOWAIT), 0) << b << " " << i;
        EXPECT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    }
    g_now_ms += 1000;
    ASSERT_EQ(msgsnd(id, &forged, sizeof(forged.body), IPC_NOWAIT), 0);
    EXPECT_EQ(quarn_ipc_msgq_recv(&r, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    std::string log = ::testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t at = log.find("dropped"); at != std::string::npos; at = log.find("dropped", at + 1))
        n++;
    EXPECT_EQ(n, 2u) << log.substr(0, 2000);
    EXPECT_NE(log.find("System V messages dropped: " + std::to_string(batches * per_batch) + " since"),
              std::string::npos)
        << log.substr(0, 2000);
    EXPECT_LT(log.size(), 1000u);
}

TEST(MsgqDeathTest, NoKeyFolderExitsWithOne)
{
    FX_REQUIRE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fx::TempRoot root(false); // no /customer/hausgear
    EXPECT_EXIT(quarn_ipc_msgq_init(), ::testing::ExitedWithCode(1), "");
}

TEST(MsgqTest2, SendBeforeInitFails)
{
    struct quarn_ipc_msg m {};
    m.type = QUARN_IPC_MSG_TYPE_UI;
    EXPECT_EQ(quarn_ipc_msgq_send(&m), -1);
    EXPECT_EQ(quarn_ipc_msgq_recv(&m, QUARN_IPC_MSG_TYPE_UI, 0), -1);
    EXPECT_EQ(quarn_ipc_msgq_send(nullptr), -1);
}

// ---- heartbeat ----------------------------------------------------------------------------------

class HeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FX_REQUIRE_NETNS();
        // Each test uses a folder of its own as ftok path, so segments do not meet.
        ASSERT_EQ(mkdir(root.at(dir()).c_str(), 0755), 0);
    }
    std::string dir() const
    {
        return std::string("/customer/pro/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    // Components live as long as the process: never destroyed, as in the product.
    com::Com_IPC *make(const std::string &name, bool heartbeat)
    {
        static auto *alive = new std::vector<com::Com_IPC *>; // never destroyed, like the components
        alive->push_back(new com::Com_IPC(name, dir(), 109, "/tmp/master", heartbeat));
        return alive->back();
    }
    fx::TempRoot root;
};

uint32_t counter_of(const quarn_ipc_shm *s) { return __atomic_load_n(&s->heartbeat, __ATOMIC_RELAXED); }

TEST_F(HeartbeatTest, SegmentIs76BytesWithTheNameAndACounterThatRises)
{
    com::Com_IPC *c = make("master", true);
    ASSERT_NE(c->segment(), nullptr);

    // A reader of another process attaches by key, as the UI process does.
    key_t key = key_of(dir(), 109);
    int id = shmget(key, 0, 0);
    ASSERT_EQ(id, c->shm_id());
    struct shmid_ds ds {};
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 76u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);
    const unsigned char *raw = static_cast<const unsigned char *>(shmat(id, nullptr, SHM_RDONLY));
    ASSERT_NE(raw, (const unsigned char *)-1);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + 38), "master");
    for (int i = 0; i < 76; i++) {
        if ((i < 4 || i >= 8) && (i < 38 || i >= 44)) {
            EXPECT_EQ(raw[i], 0) << "byte " << i;
        }
    }

    // ipcs lists it with its size.
    std::string out;
    ASSERT_EQ(fx::sh("ipcs -m", &out), 0);
    char idtext[32];
    snprintf(idtext, sizeof(idtext), " %d ", id);
    EXPECT_NE(out.find(idtext), std::string::npos) << out;
    EXPECT_NE(out.find(" 76 "), std::string::npos) << out;

    uint32_t first;
    memcpy(&first, raw + 4, 4);
    sleep(3);
    uint32_t later;
    memcpy(&later, raw + 4, 4);
    EXPECT_GE(later, first + 2) << "about one count per second";
    EXPECT_LE(later, first + 5) << "not faster than once a second";
    shmdt(raw);
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(HeartbeatTest, ARestartClearsTheCounterOfTheLastRun)
{
    key_t key = key_of(dir(), 109);
    int id = shmget(key, 76, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    quarn_ipc_shm *old = static_cast<quarn_ipc_shm *>(shmat(id, nullptr, 0));
    ASSERT_NE(old, (void *)-1);
    memset(old, 0x5a, 76);
    old->heartbeat = 5000;

    com::Com_IPC *c = make("master", true);
    EXPECT_EQ(c->shm_id(), id) << "the segment is reused";
    EXPECT_EQ(counter_of(old), 0u);
    EXPECT_EQ(old->reserved0, 0u);
    EXPECT_EQ(old->reserved2[7], 0);
    // The first count comes one second after the start.
    for (int i = 0; i < 60 && counter_of(old) == 0; i++)
        usleep(50000);
    EXPECT_GE(counter_of(old), 1u);
    EXPECT_LE(counter_of(old), 2u) << "counting from 0 again, not from 5000";
    shmdt(old);
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(HeartbeatTest, LongNameIsCutTo29Characters)
{
    std::string name(40, 'n');
    for (size_t i = 0; i < name.size(); i++)
        name[i] = (char)('a' + i % 26);
    com::Com_IPC *c = make(name, false);
    const char *raw = reinterpret_cast<const char *>(c->segment());
    EXPECT_EQ(std::string(raw + 38), name.substr(0, 29));
    EXPECT_EQ(raw[67], '\0');
    shmctl(c->shm_id(), IPC_RMID, nullptr);
}

TEST_F(HeartbeatTest, WithoutTheHeartbeatTheCounterStays)
{
    com::Com_IPC *c = make("master", false);
    sleep(2);
    EXPECT_EQ(counter_of(c->segment()), 0u);
    shmctl(c->shm_id(), IPC_RMID, nullptr);
}

TEST(HeartbeatDeathTest, MissingKeyPathExitsWithOneAfterLogging)
{
    FX_REQUIRE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fx::TempRoot root(false); // no /customer/pro
    EXPECT_EXIT(
        {
            dup2(2, 1); // the log line goes to standard output
            new com::Com_IPC("master", "/customer/pro", 109, "/tmp/master", true);
        },
        ::testing::ExitedWithCode(1), "get key error");
}

TEST(HeartbeatDeathTest, SegmentOfAnotherSizeExitsWithOne)
{
    FX_REQUIRE_NETNS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fx::TempRoot root;
    int id = shmget(key_of("/customer/pro", 109), 16, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    EXPECT_EXIT(
        {
            dup2(2, 1);
            new com::Com_IPC("master", "/customer/pro", 109, "/tmp/master", true);
        },
        ::testing::ExitedWithCode(1), "get id error");
    shmctl(id, IPC_RMID, nullptr);
}

} // namespace

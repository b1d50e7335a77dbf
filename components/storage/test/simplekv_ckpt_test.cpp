// The key-value store's checkpoints on a running gateway layer: the system work queue runs them,
// and the software timers run on a clock the test drives. Until a checkpoint the data file alone
// lacks the changes and reads take them from the journal; afterwards the data file holds them and
// the journal is empty.
#include "kv_test_util.h"

#include "simplekv_io.h"

#include "pal_sw_timer.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

using kvt::get;
using kvt::put;
using kvt::slurp;

namespace {

std::atomic<uint64_t> g_now{0};
uint64_t fake_clock() { return g_now.load(); }
TIMER_ID g_waker;

class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_now = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        ASSERT_EQ(pal_sw_timer_init(), 0);
        ASSERT_EQ(pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &g_waker), 0);
        ASSERT_EQ(pal_workq_init(), 0);
    }
};
const ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new Env);

// Returns once the work queue has run everything queued before the call.
void drain()
{
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } d;
    ASSERT_EQ(pal_workq_schedule(
                  WORKQ_SYSTEM,
                  [](void *arg) {
                      Done *p = (Done *)arg;
                      std::lock_guard<std::mutex> g(p->m);
                      p->done = true;
                      p->cv.notify_one();
                  },
                  &d),
              0);
    std::unique_lock<std::mutex> g(d.m);
    d.cv.wait(g, [&] { return d.done; });
}

// Moves the clock and lets the timer thread and then the work queue run what became due; true
// once cond holds (the timer thread runs on its own, so it is given a few rounds).
bool advance_until(uint64_t ms, const std::function<bool()> &cond)
{
    g_now += ms;
    for (int round = 0; round < 400; round++) {
        pal_sw_timer_trigger(g_waker);
        drain();
        if (cond())
            return true;
        usleep(1000);
    }
    return false;
}

// The data file alone, read by the independent reader without the journal.
std::map<std::string, std::string> data_file_alone(const kvt::StoreDir &d)
{
    fx::TempDir t;
    fx::write_file(t / KV_DATA_FILE, slurp(d.data()));
    fx::write_file(t / KV_KEY_FILE, slurp(d.keyf()));
    std::map<std::string, std::string> m;
    cJSON *doc = kvt::py_decode(t.path());
    EXPECT_NE(doc, nullptr);
    if (!doc)
        return m;
    EXPECT_EQ(cJSON_GetObjectItem(doc, "error"), nullptr);
    cJSON *r;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(doc, "records"))
    {
        if (cJSON_GetObjectItem(r, "valid")->valueint)
            m[cJSON_GetObjectItem(r, "key")->valuestring] = cJSON_GetObjectItem(r, "value")->valuestring;
    }
    cJSON_Delete(doc);
    return m;
}

// Holds the sync of one file (by inode) on whatever thread makes it, until released.
struct SyncHold {
    std::mutex m;
    std::condition_variable cv;
    ino_t ino = 0;
    bool held = false, released = true;
};
SyncHold g_hold;

void hold_sync(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    std::unique_lock<std::mutex> g(g_hold.m);
    if (g_hold.released || st.st_ino != g_hold.ino)
        return;
    g_hold.held = true;
    g_hold.cv.notify_all();
    g_hold.cv.wait(g, [] { return g_hold.released; });
}

void release_sync()
{
    std::lock_guard<std::mutex> g(g_hold.m);
    g_hold.released = true;
    g_hold.cv.notify_all();
}

class KvCkpt : public ::testing::Test {
protected:
    void TearDown() override
    {
        release_sync();
        kvio_sync_hook(nullptr);
        simplekv_close();
        simplekv_set_checkpoint(0, 0, 0);
    }
    kvt::StoreDir d;
};

} // namespace

TEST_F(KvCkpt, TimerCheckpointsAfterTheFirstChange)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    EXPECT_TRUE(data_file_alone(d).empty());
    EXPECT_EQ(get("a"), "1"); // from the journal
    EXPECT_FALSE(advance_until(SIMPLEKV_CKPT_SECONDS * 1000u - 2000u, [] { return simplekv_checkpoint_pending() == 0; }));
    ASSERT_EQ(put("b", "2"), 0); // a later change does not push the checkpoint back
    EXPECT_EQ(simplekv_checkpoint_pending(), 2);
    ASSERT_TRUE(advance_until(2000, [] { return simplekv_checkpoint_pending() == 0; }));
    auto m = data_file_alone(d);
    EXPECT_EQ(m["a"], kvt::hex("1"));
    EXPECT_EQ(m["b"], kvt::hex("2"));
    EXPECT_EQ(get("b"), "2"); // from the data file
    // Nothing changed since: the timer is not armed again.
    std::string before = slurp(d.data());
    EXPECT_FALSE(advance_until(SIMPLEKV_CKPT_SECONDS * 1000u, [&] { return slurp(d.data()) != before; }));
}

TEST_F(KvCkpt, CountAndSizeQueueACheckpoint)
{
    struct {
        const char *what;
        uint32_t changes, bytes;
        size_t value_len;
        int writes; // the write that reaches the setting
    } cases[] = {
        {"changes", 5, 0, 16, 5},
        {"journal bytes", 1000, 4096, 1000, 3}, // an entry: the new 1076-byte slot and a sector
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(simplekv_set_checkpoint(c.changes, 0, c.bytes), 0);
        ASSERT_EQ(d.open(), 0);
        ASSERT_EQ(simplekv_format(), 0);
        ASSERT_EQ(simplekv_checkpoint_now(), 0);
        for (int i = 1; i < c.writes; i++)
            ASSERT_EQ(put("k" + std::to_string(i), std::string(c.value_len, 'v')), 0);
        drain();
        EXPECT_EQ(simplekv_checkpoint_pending(), c.writes - 1);
        ASSERT_EQ(put("last", std::string(c.value_len, 'w')), 0);
        drain();
        EXPECT_EQ(simplekv_checkpoint_pending(), 0);
        EXPECT_EQ(data_file_alone(d).size(), (size_t)c.writes);
        simplekv_close();
    }
}

namespace {

// The sizes of the files synced, by inode, as the syncs found them.
std::mutex g_sizes_m;
std::vector<std::pair<ino_t, off_t>> g_sizes;

void note_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    std::lock_guard<std::mutex> g(g_sizes_m);
    g_sizes.emplace_back(st.st_ino, st.st_size);
}

struct stat stat_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

} // namespace

// Both journals have their whole length before the first change, and emptying one keeps it: no
// sync of a change carries a new file length (which would also commit the file system's journal).
// A larger size setting lengthens them when they are next emptied.
TEST_F(KvCkpt, JournalsHaveTheirLengthBeforeAnyChange)
{
    const off_t bytes = 4096, room = KV_JLOG_HDR_LEN + 2 * bytes;
    ASSERT_EQ(simplekv_set_checkpoint(0, 0, (uint32_t)bytes), 0);
    ASSERT_EQ(d.open(), 0);
    const std::string jnl[2] = {d.file(KV_JNL_FILE), d.file(KV_JNL2_FILE)};
    ino_t ino[2];
    for (int k = 0; k < 2; k++) {
        struct stat st = stat_of(jnl[k]);
        EXPECT_EQ(st.st_size, room) << jnl[k];
        ino[k] = st.st_ino;
    }
    {
        std::lock_guard<std::mutex> g(g_sizes_m);
        g_sizes.clear();
    }
    kvio_sync_hook(note_size);
    // New keys and rewrites, about ten times the size setting: both journals take several turns.
    std::map<std::string, std::string> want;
    for (int i = 0; i < 40; i++) {
        std::string k = "k" + std::to_string(i % 10);
        want[k] = std::string(100 + (size_t)i, (char)('a' + i % 26));
        ASSERT_EQ(put(k, want[k]), 0);
        drain();
    }
    kvio_sync_hook(nullptr);
    int synced[2] = {0, 0};
    {
        std::lock_guard<std::mutex> g(g_sizes_m);
        for (auto &s : g_sizes)
            for (int k = 0; k < 2; k++)
                if (s.first == ino[k]) {
                    synced[k]++;
                    EXPECT_EQ(s.second, room) << jnl[k] << " at its sync number " << synced[k];
                }
    }
    EXPECT_GT(synced[0], 5);
    EXPECT_GT(synced[1], 5);
    simplekv_close();
    ASSERT_EQ(simplekv_set_checkpoint(0, 0, (uint32_t)(4 * bytes)), 0);
    ASSERT_EQ(d.open(), 0);
    for (auto &j : jnl)
        EXPECT_EQ(stat_of(j).st_size, KV_JLOG_HDR_LEN + 8 * bytes) << j;
    std::vector<std::string> keys;
    for (auto &kv : want)
        keys.push_back(kv.first);
    EXPECT_EQ(kvt::snapshot(keys), want);
}

// Whatever copies the data file whole takes the journal's changes first, so that the copy alone
// holds every change in the file layout of the data file.
TEST_F(KvCkpt, BackupAndCompactionCheckpointFirst)
{
    ASSERT_EQ(d.open(), 0);
    ASSERT_EQ(put("a", "1"), 0);
    ASSERT_EQ(put("b", std::string(300, 'b')), 0);
    ASSERT_EQ(simplekv_delete("a"), 0);
    ASSERT_EQ(simplekv_backup_now(), 0);
    EXPECT_EQ(simplekv_checkpoint_pending(), 0);
    {
        fx::TempDir t;
        fx::write_file(t / KV_DATA_FILE, slurp(d.bak()));
        fx::write_file(t / KV_KEY_FILE, slurp(d.keyf()));
        cJSON *doc = kvt::py_decode(t.path());
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(cJSON_GetObjectItem(doc, "error"), nullptr);
        cJSON_Delete(doc);
    }
    EXPECT_EQ(slurp(d.bak()), slurp(d.data()));
    ASSERT_EQ(put("c", "3"), 0);
    ASSERT_EQ(simplekv_rebuild(), 0);
    EXPECT_EQ(simplekv_checkpoint_pending(), 0);
    auto m = data_file_alone(d);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m["c"], kvt::hex("3"));
    ASSERT_EQ(put("d", "4"), 0); // the journal now describes the compacted file
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(kvt::snapshot({"a", "b", "c", "d"}),
              (std::map<std::string, std::string>{{"b", std::string(300, 'b')}, {"c", "3"}, {"d", "4"}}));
}

TEST_F(KvCkpt, SettingsRefuseWhatNoGatewayNeeds)
{
    EXPECT_EQ(simplekv_set_checkpoint(0, 24 * 3600 + 1, 0), -2);
    EXPECT_EQ(simplekv_set_checkpoint(0, 0, 4u * 1024u * 1024u + 1), -2);
    EXPECT_EQ(simplekv_set_checkpoint(0, 24 * 3600, 4u * 1024u * 1024u), 0);
    EXPECT_EQ(simplekv_checkpoint_now(), -1); // closed
    EXPECT_EQ(simplekv_checkpoint_pending(), -1);
}

// The checkpoint brings a journal into the data file off the store lock: while it is held at the
// data file's sync, changes go on into the other journal, one sync each, and reads find every
// value; once it ends the data file holds the first changes, and the next checkpoint the others.
TEST_F(KvCkpt, ChangesGoOnWhileACheckpointSyncsTheDataFile)
{
    ASSERT_EQ(simplekv_set_checkpoint(4, 0, 0), 0);
    ASSERT_EQ(d.open(), 0);
    struct stat st;
    ASSERT_EQ(stat(d.data().c_str(), &st), 0);
    {
        std::lock_guard<std::mutex> g(g_hold.m);
        g_hold.ino = st.st_ino;
        g_hold.held = false;
        g_hold.released = false;
    }
    kvio_sync_hook(hold_sync);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 4; i++) {
        want["a" + std::to_string(i)] = std::string(20 + (size_t)i, 'a');
        ASSERT_EQ(put("a" + std::to_string(i), want["a" + std::to_string(i)]), 0);
    }
    {
        std::unique_lock<std::mutex> g(g_hold.m);
        ASSERT_TRUE(g_hold.cv.wait_for(g, std::chrono::seconds(60), [] { return g_hold.held; }));
    }
    kvio_stats_reset();
    for (int i = 0; i < 10; i++) {
        want["b" + std::to_string(i)] = std::string(30 + (size_t)i, 'b');
        ASSERT_EQ(put("b" + std::to_string(i), want["b" + std::to_string(i)]), 0);
    }
    ASSERT_EQ(put("a1", "rewritten meanwhile"), 0);
    want["a1"] = "rewritten meanwhile";
    kvio_stats_s io;
    kvio_stats_get(&io);
    EXPECT_EQ(io.syncs, 11u); // the changes' own journal syncs, none waits for the data file
    std::vector<std::string> keys;
    for (auto &kv : want)
        keys.push_back(kv.first);
    EXPECT_EQ(kvt::snapshot(keys), want);
    EXPECT_EQ(simplekv_checkpoint_pending(), 15);
    release_sync();
    drain(); // the checkpoint ends and queues the next one: the changes meanwhile passed the count
    drain();
    EXPECT_EQ(simplekv_checkpoint_pending(), 0);
    auto m = data_file_alone(d);
    for (auto &kv : want)
        EXPECT_EQ(m[kv.first], kvt::hex(kv.second)) << kv.first;
    EXPECT_EQ(kvt::snapshot(keys), want);
    simplekv_close();
    ASSERT_EQ(d.open(), 0);
    EXPECT_EQ(kvt::snapshot(keys), want);
}

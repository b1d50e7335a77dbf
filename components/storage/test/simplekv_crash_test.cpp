// Crash safety: a writer process runs a long random series of writes, rewrites, deletes, backups,
// compactions and formats on one store and is killed with SIGKILL, hundreds of times over the same
// files. After every kill the store must open and hold exactly the state after the last operation
// the writer saw succeed, or after the one operation the kill interrupted. A SIGKILL keeps what the
// process wrote (the page cache survives it); simplekv_powercut_test.cpp takes away what was not
// synced.
#include "kv_crash_util.h"

#include <pthread.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

using kvc::Plan;

namespace {

// A checkpoint off the store lock, held at its data file's sync until the writer's next change
// meets a power cut, then let go.
struct CutRace {
    std::mutex m;
    std::condition_variable cv;
    pthread_t writer;
    ino_t data_ino = 0;
    bool at_data_sync = false; // the checkpoint waits at the data file's sync
    bool cut = false;          // the power is cut
    bool synced_on = false;    // the checkpoint went on to its next sync after the cut
};
CutRace *g_race;

// Sync hook: the checkpoint's thread waits at the data file's sync until the cut; a sync of it
// after the cut (the emptied journal's header) shows that the data file's sync returned.
void race_sync(int fd)
{
    CutRace &r = *g_race;
    struct stat st;
    if (pthread_equal(pthread_self(), r.writer) || fstat(fd, &st) != 0)
        return;
    std::unique_lock<std::mutex> g(r.m);
    if (!r.cut && st.st_ino == r.data_ino) {
        r.at_data_sync = true;
        r.cv.notify_all();
        r.cv.wait(g, [&r] { return r.cut; });
    } else if (r.cut) {
        r.synced_on = true;
        r.cv.notify_all();
    }
}

// Crash hook, after the cut: the checkpoint goes on; the process ends once it reached its next
// sync, or sooner when its thread cannot go on after the cut.
void race_after_cut()
{
    CutRace &r = *g_race;
    std::unique_lock<std::mutex> g(r.m);
    r.cut = true;
    r.cv.notify_all();
    r.cv.wait(g, [&r] { return r.synced_on; });
}

} // namespace

// A power cut after the checkpoint off the lock wrote a journal's changes over the data file and
// before it synced it: the cut takes those writes back, so the changes must still be in their
// journal after it. Nothing the checkpoint's thread does after the cut may reach the files (its
// data file sync never returns, the journal is never emptied over them).
TEST(KvCrash, PowerCutBeforeTheDataFileSyncOfACheckpointOffTheLock)
{
    kvt::StoreDir d;
    kvc::State want;
    for (int i = 0; i < 3; i++)
        want[kvc::key_name(i)] = std::string(40 + (size_t)i, (char)('a' + i));
    pid_t w = fork();
    ASSERT_GE(w, 0);
    if (w == 0) {
        alarm(120); // hang guard: SIGALRM ends the writer instead
        static CutRace race;
        g_race = &race;
        race.writer = pthread_self();
        simplekv_set_checkpoint(3, 0, 0);
        if (pal_workq_init() != 0)
            _exit(5);
        kvio_powercut_model(1);
        struct stat st;
        if (d.open() != 0 || stat(d.data().c_str(), &st) != 0)
            _exit(3);
        race.data_ino = st.st_ino;
        kvio_sync_hook(race_sync);
        for (auto &kv : want)
            if (kvt::put(kv.first, kv.second) != 0)
                _exit(4);
        {
            // The third change queued the checkpoint.
            std::unique_lock<std::mutex> g(race.m);
            race.cv.wait(g, [] { return g_race->at_data_sync; });
        }
        kvio_crash_hook(race_after_cut);
        kvio_crash_at(0, 1);
        kvt::put(kvc::key_name(3), "cut short"); // its journal write is the crash point
        _exit(6);
    }
    int status = 0;
    waitpid(w, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer status " << status;
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t c = fork();
    ASSERT_GE(c, 0);
    if (c == 0) {
        close(out[0]);
        kvc::checker(d, want, want, out[1]);
    }
    close(out[1]);
    kvc::read_all(out[0]);
    close(out[0]);
    waitpid(c, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "checker crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the changes the checkpoint was bringing in are lost";
}

// Killed at a random moment, also during the open and its recovery, with the default checkpoints.
TEST(KvCrash, KilledWriterNeverLosesAnAcknowledgedWrite)
{
    kvt::StoreDir d;
    kvc::State state; // what the store holds before the next writer starts
    std::mt19937 rng(20240611u);
    const int kKills = 300;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    kvc::Totals t;
    for (int iter = 0; iter < kKills && std::chrono::steady_clock::now() < deadline; iter++) {
        kvc::crash_once(d, state, 1000u + (uint32_t)iter, rng, [](std::mt19937 &) { return Plan(); }, 60000, t);
        if (HasFatalFailure())
            return;
    }
    EXPECT_GE(t.crashes, 200) << "time bound reached early";
    RecordProperty("kills", t.crashes);
    RecordProperty("operations", t.operations);
    printf("kills %d, acknowledged operations %d, interrupted operations that took effect %d\n", t.crashes,
           t.operations, t.interrupted);
}

// No checkpoint runs: every acknowledged change since the last one is in the journal only, and the
// writer dies at a random write or sync, so also right after a journal sync (the change is
// acknowledged, its checkpoint still to come) and right before one (the entry is written, not
// acknowledged).
TEST(KvCrash, KilledBetweenJournalSyncAndCheckpoint)
{
    kvt::StoreDir d;
    kvc::State state;
    std::mt19937 rng(20261227u);
    kvc::Totals t;
    for (int iter = 0; iter < 150; iter++) {
        kvc::crash_once(d, state, 5000u + (uint32_t)iter, rng,
                        [](std::mt19937 &r) {
                            Plan p;
                            p.mix = kvc::MIX_CHANGES;
                            p.ckpt_changes = 1000000; // never by count or size
                            p.ckpt_bytes = 4u * 1024u * 1024u;
                            p.model = true; // syncs are not needed to tell a kill's outcome
                            p.crash_at = (int)(r() % 160);
                            return p;
                        },
                        0, t);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(t.crashes, 150);
    printf("kills %d, acknowledged operations %d, interrupted operations that took effect %d\n", t.crashes,
           t.operations, t.interrupted);
}

// The writer dies at a random write or sync from the start of one of its first checkpoints (an
// explicit one; checkpoints after 8 changes and before backups and compactions come besides).
TEST(KvCrash, KilledDuringCheckpoint)
{
    kvt::StoreDir d;
    kvc::State state;
    std::mt19937 rng(7340033u);
    kvc::Totals t;
    for (int iter = 0; iter < 150; iter++) {
        kvc::crash_once(d, state, 9000u + (uint32_t)iter, rng,
                        [](std::mt19937 &r) {
                            Plan p;
                            p.mix = kvc::MIX_CHECKPOINTS;
                            p.ckpt_changes = 8;
                            p.model = true;
                            p.ckpt_victim = 1 + (int)(r() % 3);
                            p.crash_at = (int)(r() % 24);
                            return p;
                        },
                        0, t);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(t.crashes, 150);
    printf("kills %d, acknowledged operations %d, interrupted operations that took effect %d\n", t.crashes,
           t.operations, t.interrupted);
}

// With the system work queue running, as in the product: every few changes a checkpoint brings one
// journal into the data file off the store lock while the changes go on into the other. The writer
// dies at a random write or sync (of either thread; half the time as a power cut, which takes back
// whatever was not synced), or by SIGKILL at a random moment.
TEST(KvCrash, KilledWhileCheckpointsRunOffTheLock)
{
    kvt::StoreDir d;
    kvc::State state;
    std::mt19937 rng(1153u);
    kvc::Totals t;
    for (int iter = 0; iter < 150; iter++) {
        kvc::crash_once(d, state, 13000u + (uint32_t)iter, rng,
                        [iter](std::mt19937 &r) {
                            Plan p;
                            p.mix = iter % 3 == 2 ? kvc::MIX_ALL : kvc::MIX_CHANGES;
                            p.ckpt_changes = 3 + r() % 6;
                            p.workq = true;
                            if (iter % 2 == 0) {
                                p.model = true;
                                p.power = r() % 2 == 0;
                                p.crash_at = (int)(r() % 200);
                            }
                            return p;
                        },
                        40000, t);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(t.crashes, 150);
    printf("kills %d, acknowledged operations %d, interrupted operations that took effect %d\n", t.crashes,
           t.operations, t.interrupted);
}

// Crash safety: a writer process runs a long random series of writes, rewrites, deletes, backups,
// compactions and formats on one store and is killed with SIGKILL, hundreds of times over the same
// files. After every kill the store must open and hold exactly the state after the last operation
// the writer saw succeed, or after the one operation the kill interrupted. A SIGKILL keeps what the
// process wrote (the page cache survives it); simplekv_powercut_test.cpp takes away what was not
// synced.
#include "kv_crash_util.h"

using kvc::Plan;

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

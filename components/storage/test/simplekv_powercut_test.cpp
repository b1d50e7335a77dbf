// Power cuts: the writer runs under the file layer's power-cut model and ends at a random write or
// sync, after every write made since its file's last sync has been taken back, as a power cut
// leaves the disk. After every cut the store must open and hold exactly the state after the last
// acknowledged operation, or after the one the cut interrupted: one sync per change must be enough.
#include "kv_crash_util.h"

using kvc::Plan;

TEST(KvPowerCut, EveryAcknowledgedChangeSurvives)
{
    kvt::StoreDir d;
    kvc::State state;
    std::mt19937 rng(31337u);
    kvc::Totals t;
    for (int iter = 0; iter < 300; iter++) {
        kvc::crash_once(d, state, 20000u + (uint32_t)iter, rng,
                        [](std::mt19937 &r) {
                            Plan p;
                            p.mix = kvc::MIX_CHECKPOINTS;
                            p.ckpt_changes = r() % 2 ? 5 : 0; // often, or after the default count
                            p.model = true;
                            p.power = true;
                            if (r() % 3 == 0) {
                                p.ckpt_victim = 1 + (int)(r() % 2); // during a checkpoint
                                p.crash_at = (int)(r() % 24);
                            } else {
                                p.crash_at = (int)(r() % 240); // anywhere, also in the open
                            }
                            return p;
                        },
                        0, t);
        if (HasFatalFailure())
            return;
    }
    EXPECT_EQ(t.crashes, 300);
    RecordProperty("cuts", t.crashes);
    printf("power cuts %d, acknowledged operations %d, interrupted operations that took effect %d\n", t.crashes,
           t.operations, t.interrupted);
}

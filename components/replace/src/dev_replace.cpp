// Device replacement: the stage of a running replacement.
#include "dev_replace.h"

#include <atomic>

namespace {
std::atomic<int> s_stage{0};
} // namespace

void dev_replace_stage_set(int stage) { s_stage = stage; }

int dev_replace_stage_check(void)
{
    int st = s_stage.load();
    return (st >= 3 && st <= 5) ? 0 : 1;
}

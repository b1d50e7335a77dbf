// The wake-up of "host_task": signalled by the serial receive task for every packet of the NCP, by
// the middle layer's queue and the data hub's commands, by the core's timers and by the accessors
// that other threads call; the host loop waits on it between its passes.
#include "core/cmd_host.h"

#include "pal_wake.h"

PAL_WAKE_S *cmd_host_wake_obj(void)
{
    static PAL_WAKE_S *const w = pal_wake_make();
    return w;
}

void cmd_host_wake(void)
{
    pal_wake_signal(cmd_host_wake_obj());
}

// Counter print request to the Zigbee host.
#include "kora_z3_host_counters.h"

#include "pal_log.h"

int kora_z3_host_counters_print(void)
{
    // The gateway side has no host link in this build yet, so no host message can be sent.
    PR_DEBUG("z3 host link down, msg 0x%04x not sent", Z3_HOST_MSG_COUNTERS_PRINT);
    return -1;
}

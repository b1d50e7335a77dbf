// The send entry of a Matter bridge: its ZCL frames go out as the codecs' do.
#include "kora_z3_hooks.h"

#include "kora_z3_msg.h"
#include "pal_log.h"

int kora_z3_bridge_send_zcl(z3_zcl_msg *msg)
{
    if (!msg)
        return -1;
    PR_DEBUG("matter_bridge send zcl clusterId[%04X]", msg->cluster_id);
    return kora_z3_zcl_send(msg);
}

// Block transfer: the transfer engine is not in this build; a request is refused, never dropped
// silently.
#include "kora_z3_packet.h"

#include "pal_log.h"

int kora_z3_packet_send(const z3_zcl_msg *rec, const z3_packet_req *req, Z3_PACKET_DONE_CB cb, void *arg)
{
    (void)cb, (void)arg;
    if (!rec || !req || (req->len && !req->data))
        return -1;
    PR_WARN("block transfer not ready: %u bytes to cluster 0x%04x refused", req->len, rec->cluster_id);
    return -1;
}

int kora_z3_packet_init(void) { return 0; }

// Sequence numbers of reliable LAN messaging, per peer id: the send sequence stamped on the
// messages to the peer (from 1) and the receive sequence of the last message handled from it
// (from 0). Records live in memory only and are never removed, so a peer removed and added again
// keeps counting its send sequence.
#pragma once

#include <stdint.h>

#define LAN_MSG_SEQNO_ID_LEN 25

// Creates the record of id unless it exists: 0; -2 for an empty or overlong id; -3 without memory.
int lan_msg_init_seqno(const char *id);
// Pointers to the two counters of id (valid for the rest of the process; the caller serialises
// their use): 0; -2 for a missing id, record or argument.
int lan_msg_get_seqno(const char *id, uint32_t **send_seq, uint32_t **recv_seq);
// Forgets every record (tests).
void lan_msg_seqno_reset(void);

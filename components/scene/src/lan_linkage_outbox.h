// The LAN event path's outbox: every DP report on its way to the home's LAN rules is one record
// here, with its state, its destination and its bound, from the report until it ran, or failed
// visibly. One lock guards every record.
//
// On a member a report goes to the master (LAN_DP_REPORT). It is kept while the master cannot take
// it (no master yet, one that holds no key for this gateway yet, one whose tries were given up until
// it is heard again), in flight once handed to reliable messaging, and gone once the master
// confirmed it. The messaging layer knows each hand-over by a message id, its arg: it reports each
// once, whatever ends it (a merge and a discard included), and a word of an earlier hand-over finds
// no record. One the master did not confirm (given up, discarded, a master no longer followed) is
// kept again and sent again with the same report id, "rid": the master tells a re-send from a new
// report by it, never by its values. At most LAN_OUTBOX_FLIGHT_MAX are in flight, and one value of
// a DP at a time, so each DP's values reach the master in the order they were reported, each press
// of an event DP among them. A refusal or a discard of the layer pauses the hand-overs for
// LAN_OUTBOX_RESEND_S. A master whose tries were given up is heard again at its answer, its
// confirmation of this gateway's keep-alive, its claim or a key exchange.
//
// On the master a report (of its own devices, or a member's) goes to this gateway's LAN rules: run
// at once when the rules are current and the executor has taken them, else kept until then, and
// the rules fetched at once when none are current. A report is run with its own values and its
// query flag (a query answer updates conditions but runs no rule). The report ids run from each
// member in the last 120 s are remembered, per member: a re-send is not run again; a report without
// an id, or with one longer than LAN_OUTBOX_RID_MAX, always runs. A gateway that takes the master
// role runs what it kept for a master on its own rules; one that leaves it sends its own kept
// reports to the new master and drops, visibly, those of the other gateways.
//
// Bounds: at most LAN_OUTBOX_VALUES_MAX DP values kept (the oldest goes first), each kept at most
// LAN_OUTBOX_TTL_S after it was reported; LAN_OUTBOX_RUN_MEM report ids per member. Each kind of
// warning is written one line when a burst of it starts, one with its count when it ends.
#pragma once

#include "lan_msg_reliable_trans.h"

#include <stdint.h>

#define LAN_OUTBOX_VALUES_MAX 64
#define LAN_OUTBOX_TTL_S 120
// Report ids run on the master, remembered for their re-sends for 120 s: at most this many of one
// member (past it the oldest is forgotten, said once per burst).
#define LAN_OUTBOX_RUN_MEM 1024
// A member's reports in flight at once (well within the messaging layer's queue).
#define LAN_OUTBOX_FLIGHT_MAX 16
// After a refusal or a discard of the messaging layer, reports are handed over again after this.
#define LAN_OUTBOX_RESEND_S 5
// A master whose rules are not current asks for them again at most this often (seconds).
#define LAN_OUTBOX_FETCH_S 30
// The longest report id taken from the wire.
#define LAN_OUTBOX_RID_MAX 40

#define LAN_OUTBOX_TO_MASTER 1 // a member's report for the master
#define LAN_OUTBOX_TO_RULES 2  // a report for this gateway's LAN rules (on the master)
#define LAN_OUTBOX_KEPT 1
#define LAN_OUTBOX_IN_FLIGHT 2

// Starts the outbox for this gateway with the LAN_DP_REPORT send handle: 0 (also again), -2.
int lan_outbox_init(const char *gw_id, void *dp_rept_hdl);
// Forgets every record and stops its timers (tests).
void lan_outbox_deinit(void);

// ---- a member ----
// A report of this gateway's device (an empty id: the gateway itself) for the master (dps a JSON
// object text): kept, then sent when it can go, oldest first. 0; -2 for a null device or dps; -8
// when dps is no object.
int lan_outbox_to_master(const char *dev_id, const char *dps, int query);
// Sends the kept reports that can go now. Not from the messaging layer's callbacks.
void lan_outbox_pump(void);
// The master holds this gateway's key now: a master whose tries were given up is heard again.
void lan_outbox_master_keyed(void);
// The master confirmed this gateway's keep-alive: heard again, when its tries were given up.
void lan_outbox_master_heard(const char *master_id);
// The LAN_DP_REPORT type's functions (run with the messaging layer's mutex held: no sending).
void lan_outbox_msg_merge(lan_msg_merge_rec *rec, void *user);
void lan_outbox_msg_result(int status, const char *peer_id, void *data, void *arg);
void lan_outbox_msg_free(void *data, void *arg);

// ---- the master ----
// A report for this gateway's LAN rules from gw_id (this gateway's own id for its own devices),
// with its report id or null: run, kept, or (a re-send of one run or kept) dropped. 0; -2; -8.
int lan_outbox_to_rules(const char *gw_id, const char *dev_id, const char *dps, int query, const char *rid);
// The rule synchronisation finished a load or an update of the type (its changes queued to the
// executor).
void lan_outbox_rules_done(uint8_t linkage_type);

// A gateway that just took the master role holds the LAN rules it could take as a member (those
// naming gateways it did not know were refused), and its members join it at the election's next
// tick: the reports for the rules wait until they have (lan_outbox_members_joined) or until
// LAN_OUTBOX_MEMBERS_WAIT_S have passed, and the rules are fetched then. Rules fetched before would
// lack those naming the members. Leaving the master role ends the wait. The bound is two ticks of
// the election (LAN_CLS_TICK_MS): the gateways admitted while it waited to be master join at its
// first.
#define LAN_OUTBOX_MEMBERS_WAIT_S 10
void lan_outbox_await_members(void);
// The master reported its member list (the gateways that were joining it have joined).
void lan_outbox_members_joined(void);

// This gateway's cluster role changed (LAN_CLUSTER_ROLE_*).
void lan_outbox_role(uint8_t role);

// Records of the destination and state (0: any), for diagnostics and tests.
int lan_outbox_count(int dest, int state);
// DP values kept or in flight.
int lan_outbox_values(void);

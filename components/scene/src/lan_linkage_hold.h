// DP reports that cannot be run or sent yet, kept in the order they were reported:
// - on a member, the reports for a master that cannot take them yet (no master, one that holds no
//   key for this gateway yet, or one that did not confirm them), sent once it can;
// - on the master, the reports that wait for the home's LAN rules (a new master before its rules
//   are fetched or loaded), run once they are there.
// Each change of a DP is kept (a door opened and closed in the window is two values), at most 64
// values and each for at most 120 s; a value dropped for either bound is logged as a warning naming
// its device and DP. A take gives every value out once.
//
// The flight table follows the reports handed to reliable messaging until the master confirms
// them, so that one whose tries failed, or that the messaging layer dropped, is kept again.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

// At most this many DP values are kept (the oldest goes first) ...
#define LAN_LINKAGE_HOLD_MAX 64
// ... each for at most this many seconds after it was reported.
#define LAN_LINKAGE_HOLD_TTL_S 120

// One kept report: its device, the gateway it came from (the master's table; empty on a member),
// its DP object text, whether it answered a query and when it was reported (seconds).
struct lan_linkage_held_rept {
    std::string dev_id;
    std::string gw_id;
    std::string dps;
    int query;
    uint32_t at;
};

struct lan_linkage_hold_entry;

// A table of kept reports, oldest first.
class lan_linkage_hold_tab {
public:
    explicit lan_linkage_hold_tab(const char *what) : what_(what) {}
    ~lan_linkage_hold_tab() { clear(); }
    lan_linkage_hold_tab(const lan_linkage_hold_tab &) = delete;
    lan_linkage_hold_tab &operator=(const lan_linkage_hold_tab &) = delete;

    // Keeps the report (dps a JSON object text) reported at `at`, in time order among the kept
    // ones. 0; -2 for a null or empty device or null dps; -8 when dps is no JSON object; -6 when
    // the report is older than the limit at now (dropped, with the warning).
    int put(const char *gw_id, const char *dev_id, const char *dps, int query, uint32_t at, uint32_t now);
    // Takes every report kept no longer than the limit, oldest first; the table is empty after.
    std::vector<lan_linkage_held_rept> take(uint32_t now);
    // Drops the values older than the limit (with the warning).
    void expire(uint32_t now);
    // The number of DP values kept.
    int count(void);
    // The time of the oldest report kept, 0 with none.
    uint32_t oldest(void);
    void clear(void);

private:
    void expire_locked(uint32_t now);
    void drop_oldest_value_locked(void);
    const char *what_;
    std::mutex mu_;
    std::vector<lan_linkage_hold_entry *> held_;
    int values_ = 0;
};

// The member's table: reports for the master, each reported at now.
int lan_linkage_hold_put(const char *dev_id, const char *dps, int query, uint32_t now);
// The same for a report first made at `at` (one the master did not confirm).
int lan_linkage_hold_put_at(const char *dev_id, const char *dps, int query, uint32_t at, uint32_t now);
std::vector<lan_linkage_held_rept> lan_linkage_hold_take(uint32_t now);
int lan_linkage_hold_count(void);
void lan_linkage_hold_clear(void);

// The flight table. A message (the text handed to the messaging layer, known by its address) is
// added before it is handed over, with the peer it goes to and the reports it carries.
// Messages whose reports are all older than the hold's limit at now are forgotten (with a warning
// naming their devices): the layer lost them without a word and they are too old to keep. A message
// still followed at the same address was released without a word (its block is reused): its
// reports are added to *lost.
void lan_linkage_flight_add(const void *msg, const char *peer, const lan_linkage_held_rept &r, uint32_t now,
                            std::vector<lan_linkage_held_rept> *lost);
// The messaging layer merged msgs into merged: merged carries all their reports now.
void lan_linkage_flight_merge(void *const *msgs, int n, const void *merged);
// The master confirmed msg: it is forgotten. Messages to the same peer handed over before it and
// still unresolved were dropped by the layer without a word (messages to one peer go in order):
// their reports are added to *lost.
void lan_linkage_flight_done(const void *msg, std::vector<lan_linkage_held_rept> *lost);
// msg was given up or released unconfirmed: its reports are added to *lost (nothing for a message
// resolved already).
void lan_linkage_flight_lost(const void *msg, std::vector<lan_linkage_held_rept> *lost);
// Every message addressed to a peer other than peer (all of them for null): the layer will not
// deliver it any more (the member follows another master, or is master itself).
void lan_linkage_flight_not_to(const char *peer, std::vector<lan_linkage_held_rept> *lost);
// The report's DP object text without the DPs of which a newer value (reported after r.at) was
// confirmed by the master meanwhile: sent again after it, the old value would undo it there. Each
// DP left out is logged as a warning; "" when none is left.
std::string lan_linkage_flight_drop_stale(const lan_linkage_held_rept &r);
// The number of messages unresolved.
int lan_linkage_flight_count(void);
void lan_linkage_flight_clear(void);

// DP reports of this gateway's devices that the master cannot take yet (no master, or none that
// holds this gateway's key yet), kept to be sent once it can: the last value of each DP, for a
// short time, each value at most once.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// At most this many DP values are kept (the oldest goes first) ...
#define LAN_LINKAGE_HOLD_MAX 64
// ... each for at most this many seconds after it was reported.
#define LAN_LINKAGE_HOLD_TTL_S 120

// A device's kept values as one report: its DP object text and whether it answered a query.
struct lan_linkage_held_rept {
    std::string dev_id;
    std::string dps;
    int query;
};

// Keeps each DP of the report (a JSON object text) as that DP's last value, reported at now
// (seconds). 0; -2 for a null or empty argument; -8 when dps is no JSON object.
int lan_linkage_hold_put(const char *dev_id, const char *dps, int query, uint32_t now);
// Takes every value kept no longer than the limit, one report per device and kind (event or query
// answer), devices in the order they were first kept; the table is empty afterwards.
std::vector<lan_linkage_held_rept> lan_linkage_hold_take(uint32_t now);
// The number of DP values kept.
int lan_linkage_hold_count(void);
void lan_linkage_hold_clear(void);

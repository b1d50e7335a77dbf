// On the cluster master: which sub-devices of each other gateway must report their data points to
// the master over the LAN, because a local linkage rule has a condition on them.
#pragma once

#include <stdint.h>

// 0 (also when done before); -3 without memory; the mutex's error.
int lan_dp_report_check_master_init(void);
// Notes that the gateway gw_id must report the DPs of sub-device sub_id to the master. 0 (also for
// a gateway known only from the other node list, whose devices are not added); -2 before init or
// for a null id; -3 without memory. A new gateway or device of a gateway that has asked for its
// list calls the change hook with the gateway's id.
int lan_dp_report_add_subdev(const char *gw_id, const char *sub_id);
// The gateway asked for its list: from now on its changes call the change hook.
int lan_dp_report_check_master_set_sync(const char *gw_id);

// One chunk of a gateway's list: the total count, the chunk's first position, its number of ids
// and the ids joined by ",".
typedef int (*LAN_DP_RPT_LIST_CB)(uint32_t total, uint32_t start, uint32_t num, const char *ids, void *user);
// Calls cb for every chunk of at most chunk ids of the gateway's list (once with 0, 0, 0, "" for an
// empty list), under the map's mutex. 0; -2 before init, for a null argument, a chunk of 0 or a
// gateway that has not asked; -23 for an unknown gateway.
int lan_dp_report_subdev_list_foreach(const char *gw_id, LAN_DP_RPT_LIST_CB cb, void *user, uint32_t chunk);

typedef void (*LAN_DP_RPT_CHANGE_CB)(const char *gw_id);
void lan_dp_report_check_master_change_cb_set(LAN_DP_RPT_CHANGE_CB cb);
// Forgets every entry and the start (tests).
void lan_dp_report_check_master_deinit(void);

// On the cluster master: which sub-devices of each other gateway must report their data points to
// the master over the LAN, because a local linkage rule has a condition on them.
#pragma once

// Notes that the gateway gw_id must report the DPs of sub-device sub_id to the master. 0 (also for
// a gateway with no UDP node); -2 while the check map has not started or for a null id; -3 without
// memory. The check map is not started in this build, so the answer is -2.
int lan_dp_report_add_subdev(const char *gw_id, const char *sub_id);

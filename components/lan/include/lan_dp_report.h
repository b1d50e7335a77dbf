// LAN DP reports between the gateways of a home: which gateway must report which of its devices'
// DPs to the master.
#pragma once

// Notes that the gateway gw_id must report the DPs of dev_id over the LAN. 0; -2 null arguments.
// The LAN DP-report service has not landed: the request is only checked and logged.
int lan_dp_report_add_subdev(const char *gw_id, const char *dev_id);

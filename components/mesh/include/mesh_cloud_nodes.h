// The gateway's mesh nodes as the cloud lists them, and the recovery report of a node that took
// its old identity back: shared by fast and rapid provisioning.
#pragma once

#include <stdint.h>

#include "gw_ez_set.h"

// The cloud's sub-device list ("kora.device.sub.list" 3.0) into set (emptied first): every item
// of type 1 whose "mesh" is not true puts its "node" text. An item without "node" or "type" is
// skipped with bad_item_log. 0, -8 an answer that is not an array ("result is not array"), or the
// call's code.
int mesh_cloud_nodes_fetch(GW_EZ_SET_ID set, const char *bad_item_log);
// "kora.device.sub.recover.report" 1.0 with {"nodeId":"%04x"}: the call's result.
int mesh_cloud_recover_report(uint16_t node);

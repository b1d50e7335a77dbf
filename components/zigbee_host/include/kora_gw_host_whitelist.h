// Zigbee host: the join whitelist as the gateway side's join handling asks it.
#pragma once

// 1 when the device id is on the join whitelist, else 0.
int kora_whitelist_mgr_check(const char *dev_id);

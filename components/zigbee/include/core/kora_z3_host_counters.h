// Requests to the Zigbee host that the diagnostic services make.
#pragma once

// Host message that asks the host to print its plug-in counters to its log.
#define Z3_HOST_MSG_COUNTERS_PRINT 0x20F0

// Sends Z3_HOST_MSG_COUNTERS_PRINT to the Zigbee host; 0, or -1 when the message cannot be sent.
int kora_z3_host_counters_print(void);

// The engineering DP engine: the slim data-point engine of engineering mode, whose only channel
// is the engineering LAN agent. Its module state and start, the command path with its reliable
// retransfer, and the LAN posting tools the report side shares.
#pragma once

#include <stdint.h>

// Starts the module once (the message ids, the sync timer message, the 200 ms sweep tick): 0 or
// the failing step's code; a second call logs "smart frame inited" and answers 0.
int engr_smart_frame_init(void);
// 1 once started.
int engr_smart_frame_inited(void);
// The next message number of the LAN report blocks (a random start below 65535, then + 1).
uint32_t engr_sf_get_serial_no(void);
// Registers the engineering DP report pre-handle with the DP engine.
int engr_dp_rept_pre_handle_register(void);

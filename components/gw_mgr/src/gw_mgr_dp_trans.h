// The translation engine's tables in the Zigbee core, filled at the master's start whether or not
// the engine itself is started.
#pragma once

void gw_mgr_dp_trans_hooks_reg(void);

// Gateway manager: the state other modules ask of it.
#pragma once

// Nonzero while the gateway runs in engineering (installer) mode, else 0.
int gw_mgr_get_engr_mode(void);

// Prepares the gateway before the device OS starts; 0.
int gw_mgr_pre_init(void);

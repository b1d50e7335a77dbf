// Fills engineering mode's table of the layers above it.
#pragma once

void gw_mgr_netcfg_svc_fill(void);

// Fills the callback table of gateway and device replacement (its needs above it).
#pragma once

void gw_mgr_replace_cbs_fill(void);

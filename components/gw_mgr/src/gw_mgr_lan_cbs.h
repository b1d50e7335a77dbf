// Fills the LAN services' table of upward callbacks.
#pragma once

void gw_mgr_lan_cbs_fill(void);

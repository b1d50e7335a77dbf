// Fills sub-device replacement's slots of the replacement callback table.
#pragma once

void gw_mgr_dev_rpl_cbs_fill(void);

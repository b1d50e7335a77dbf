// Start of the translation engine, by the product's settings file.
#pragma once

#include <stdint.h>

#define GW_MGR_DP_TRANS_FILE "/appconfigs/dp_trans.json"
// gw_mgr_dp_trans_start: no settings file, the engine stays off.
#define GW_MGR_DP_TRANS_OFF 1

#define GW_MGR_DP_TRANS_PATH_DEF "/customer/dp_trans/"
#define GW_MGR_DP_TRANS_STO_DEF 50u
#define GW_MGR_DP_TRANS_STO_MAX 1000u
#define GW_MGR_DP_TRANS_PATH_LEN 96

// {"sto_path": folder of the files, "sto_max": files kept, "enable_zigbee", "enable_matter": 0 or 1,
// "file_max": the largest download in bytes (read by the download itself)}; each member optional.
typedef struct {
    char sto_path[GW_MGR_DP_TRANS_PATH_LEN];
    uint32_t sto_max;
    uint32_t enable_zigbee;
    uint32_t enable_matter;
    uint32_t file_max; // 0: the download's default
} gw_mgr_dp_trans_cfg;

// The settings file read and checked whole: 0, -2 bad argument, -6 no file, -9 a member out of its
// range (logged; "sto_path" must be an absolute folder without "." or ".." parts).
int gw_mgr_dp_trans_cfg_get(gw_mgr_dp_trans_cfg *cfg);
// With the settings file the engine's start (0 or its code); without it GW_MGR_DP_TRANS_OFF and
// nothing starts; a bad file -9 and nothing starts.
int gw_mgr_dp_trans_start(void);

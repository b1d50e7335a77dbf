// The EZ sniffer method: the phone's network name, password and token read from the air.
#pragma once

#include "netcfg_module.h"

#include <stdint.h>

// Registers 0x10010 for start mode 4, else 0x10001.
int wf_nw_cfg_register(uint8_t start_mode);
int wf_nw_cfg_method_start(NETCFG_FINISH_CB finish_cb, uintptr_t finish_ctx, uint32_t type);
int wf_nw_cfg_method_stop(uint32_t type);

// The user-supplied network-configuration method (type 0x10100): the network name, password and
// token come from the device's own API instead of the air.
#pragma once

#include "netcfg_module.h"

int user_netcfg_register(void);
int user_netcfg_start(NETCFG_FINISH_CB finish_cb, uintptr_t arg, uint32_t type);
int user_netcfg_stop(uint32_t type);
// Hands the texts to the remembered finish callback: 0; -23 before the method's first start;
// -2 for a null or over-long text (name 32, password 64, token 16 characters).
int user_netcfg_data_input(const char *ssid, const char *passwd, const char *token);
// Forgets the remembered callback (a process that starts again, tests).
void user_netcfg_reset(void);

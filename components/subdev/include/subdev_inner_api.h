// Sub-device accessors inside the gateway layer (found through the node table; -6 when the id is
// not there, -2 for a missing argument).
#pragma once

#include "dev_cntl.h"
#include "subdev_core.h"

#include <stdint.h>

int gw_subdev_get_dev_num(uint32_t *bind_num, uint32_t *create_num);
int gw_subdev_is_exist(const char *id, int *exist);
int gw_subdev_get_bind_stat(const char *id, int *bind);
int gw_subdev_get_dev_tp(const char *id, uint8_t *tp);
int gw_subdev_set_dev_tp(const char *id, uint8_t tp);
int gw_subdev_get_cache_flag(const char *id, int *flag);
int gw_subdev_set_cache_flag(const char *id, int flag);
int gw_subdev_get_dev_if(const char *id, subdev_dev_if **rec);
int gw_subdev_get_dev_cntl(const char *id, DEV_CNTL_N_S **cntl);
int gw_subdev_get_dp_cntl(const char *id, uint8_t dpid, DP_CNTL_S **dp);
int gw_subdev_set_uddd(const char *id, uint32_t uddd);
int gw_subdev_set_uddd2(const char *id, uint32_t uddd, uint32_t uddd2);
int gw_subdev_dp_clear_flag(const char *id, uint8_t dpid);
int gw_subdev_get_virt_id(const char *id, char virt_id[26]);

// The limit on the number of sub-devices the gateway keeps. It stands in the device OS, whose
// commands set and read it; the sub-device registry above tells it the count.
#pragma once

#include <stdint.h>

#define SUBDEV_LIMIT_DEFAULT 200
#define SUBDEV_LIMIT_MAX 1024

// Number of sub-devices now known (bound plus unbound).
uint32_t subdev_limit_get_dev_cnt(void);
// 1 when that number has reached the maximum, else 0.
int subdev_limit_is_cnt_over_max(void);
// 1 when 1 <= count <= 1024 and the maximum is set, else 0.
int subdev_limit_set_max_cnt(uint32_t count);
uint32_t subdev_limit_get_max_cnt(void);

// The sub-device registry tells how many devices it holds; until it does the count is 0.
typedef uint32_t (*SUBDEV_CNT_READER)(void);
void subdev_limit_set_cnt_reader(SUBDEV_CNT_READER reader);

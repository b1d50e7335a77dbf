// Text copy handed to the callbacks of the map and set walks, so that a callback may remove or
// replace the very node it is given; the copy grows to fit the longest text met.
#pragma once

#include <stddef.h>

typedef struct {
    char *buf;
    size_t cap;
} GW_EZ_WALK_BUF_S;

// 0, or -3 with a log line when the first buffer cannot be had.
int gw_ez_walk_buf_init(GW_EZ_WALK_BUF_S *w);

// The copy of text, or nullptr with a log line when a larger buffer cannot be had (the old one
// stays with w).
const char *gw_ez_walk_buf_copy(GW_EZ_WALK_BUF_S *w, const char *text);

void gw_ez_walk_buf_free(GW_EZ_WALK_BUF_S *w);

// Metadata of up to eight sub-devices, sent to the cloud through the reliable report queue.
#pragma once

#include <stdint.h>

#define SUBDEV_META_MAX_IDS 8
#define SUBDEV_META_MAX_TRY 5

// ids: count slots of 26 bytes; metas: a JSON object (plain JSON), escaped into the text member
// "metas" by gw_meta_body. 0 when queued; -2 bad arguments; -3 no memory.
int gw_http_report_subdev_meta(const char (*ids)[26], uint32_t count, const char *metas);
int gw_http_report_sdk_version_meta(const char (*ids)[26], uint32_t count, const char *version);
// The request body for these ids and metas (pal_free), or null.
char *gw_http_report_subdev_meta_body(const char (*ids)[26], uint32_t count, const char *metas);

// DP change detection: the table of (device, DP) pairs the loaded rules listen to, the filter of
// every DP report through it, and the detect handler on the scene pool thread that moves the
// conditions bound to the reporting device and asks for rule checks.
#pragma once

#include <stdint.h>

#define SL_DETECT_MAP_BUCKETS 113

// Creates the table and registers the DP engine's post-report callback. 0, -3 or the mutex error.
int scene_linkage_dp_detect_init(void);
// Watches the DP of the device (gateway id "" for linkage type 0). 0; -2; -3; -1.
int scene_linkage_dp_add(const char *gw_id, const char *dev_id, uint8_t dp_id, uint8_t linkage_type);
// Stops watching the device. 0 or -2.
int scene_linkage_dp_del_id(const char *gw_id, const char *dev_id, uint8_t linkage_type);
// Forgets every device of the type. 0, -2 or -3.
int scene_linkage_dp_remove_all(uint8_t linkage_type);
// 1 when the table watches the DP of the device, else 0.
int scene_linkage_dp_is_watched(const char *gw_id, const char *dev_id, uint8_t dp_id, uint8_t linkage_type);
// Filters a report (dp_json: {"<dp id>":value,...}); a watched DP posts a detect message. 0; -2
// (uninitialised, null device id or JSON, type of 2 or more); -8 (JSON unparsable); or the post's
// error.
int scene_linkage_dp_rept_detect(const char *dev_id, const char *dp_json, const char *gw_id, uint8_t linkage_type,
                                 uint32_t is_query);
// Posts the detect message without filtering. 0, -2, -3 or the post's error.
int scene_linkage_dp_detect(const char *dev_id, const char *dp_json, const char *gw_id, uint8_t linkage_type,
                            uint32_t is_query);

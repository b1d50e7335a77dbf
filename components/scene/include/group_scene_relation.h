// Sync of the gateway's local group relation with the cloud: Bluetooth groups rebuilt from the
// cloud's lists, Zigbee devices the cloud no longer lists taken out of their groups.
#pragma once

#include <cjson/cJSON.h>

#define GRP_REL_API "kora.device.local.group.relation.get"
#define GRP_REL_API_VER "1.0"
#define GRP_REL_TYPE_BLE 8
#define GRP_REL_TYPE_ZIGBEE 0
#define GRP_REL_RETRY_MAX 2

// Schedules the Bluetooth fetch 10 to 14 s later (10000 + 1000 x random(5) ms on the gateway
// clock); a fetch already scheduled is kept, so that a burst of changes leads to one fetch.
void group_scene_serve_relation_get_schedule(void);
// Posts the Zigbee fetch to the component's temporary pool 10 to 14 s later. 0.
int group_scene_serve_relation_get_post(void);
// Posts made so far.
int group_scene_serve_relation_get_post_count(void);
// 1 while a fetch is scheduled, else 0.
int group_scene_serve_relation_get_pending(void);
// One fetch of the type attribute (8 Bluetooth, 0 Zigbee) and its reconciliation, on the calling
// thread; a failed call is retried through the temporary pool (at most three tries in a row).
// 0, or the cloud call's code.
int group_scene_serve_relation_fetch(int type_attr);
// The reconciliations with a relation object (member name: group id in decimal, value: an array
// of device ids); the Bluetooth one also with null (no relation: every Bluetooth device leaves).
void group_scene_serve_relation_ble_sync(const cJSON *relation);
void group_scene_serve_relation_zigbee_sync(const cJSON *relation);
// Drops a scheduled fetch, the timer and the counters (tests).
void group_scene_serve_relation_deinit(void);

// DP subscribe rules: subscriber sub-devices follow DPs of a source sub-device (and, by the
// mapping's direction, the other way round). The cloud sends them ("device_bind" on protocol 64,
// answered on 65); they are kept in the record table "gw_rcd_dp_subscscribe", one record per
// source, and the Zigbee core asks for the subscribers of each DP a device reports. Nothing in the
// start-up calls the init: only the node slot is registered, and the lookup answers -1.
#pragma once

#include <cjson/cJSON.h>
#include <stdint.h>

#define GW_DB_RCD_FILE_NAME_DP_SUBSCRIBE "gw_rcd_dp_subscscribe"
#define DP_SUBSCRIBE_DB_SIZE 16384
#define MQTT_BIND_RELATION_TYPE "device_bind"

// One subscriber of a reported DP.
typedef struct {
    uint8_t type; // the mapping's direction
    uint8_t dpid; // the DP to set on the device
    uint8_t pad;
    uint32_t time; // the mapping's previous time stamp (posix seconds)
    char id[28];
} dp_subscribe_target;

// Told of every stored rule (a new tree that the callback owns).
typedef void (*DP_SUBSCRIBE_RULE_CB)(cJSON *rule);

int gw_subdev_dp_subscribe_ext_init(void);
int gw_subdev_dp_subscribe_init(DP_SUBSCRIBE_RULE_CB cb);
// Stops the module and forgets its rules in memory (tests); the records stay.
void gw_subdev_dp_subscribe_deinit(void);
// 0 with a new array (pal_free) and the filled count; -1 not inited or no rule applies; -2 null
// argument; -3 memory. The count stays as it was on every failure.
int subdev_dp_subscribe_get_rules(const char *dev_id, uint8_t dpid, dp_subscribe_target **list, uint32_t *cnt);
// 0 with a new array of references to the device's stored rule trees (delete the array only).
int subdev_dp_subscribe_get_rule_map(const char *dev_id, cJSON **rule_map);
// The "device_bind" handler (the request's data object), and the same for a request text.
int subdev_dp_subscribe_mqtt_cb(cJSON *req);
int gw_subdev_dp_subscribe_handle(const char *text);
// Where the answers go (null: protocol 65 of the cloud MQTT link).
void subdev_dp_subscribe_set_publish(int (*pub)(const char *data, uint8_t qos));

typedef int (*DP_SUBSCRIBE_TRAVE_CB)(const char *key, const char *text, void *param);
int gw_dp_subscscribe_db_write(const char *key, const uint8_t *data, uint32_t len);
int gw_dp_subscscribe_db_read(const char *key, uint8_t **data, uint32_t *len);
int gw_dp_subscscribe_db_delete(const char *key);
int gw_dp_subscscribe_db_traverse(DP_SUBSCRIBE_TRAVE_CB cb, void *param);
void gw_dp_subscscribe_db_uninit(void);

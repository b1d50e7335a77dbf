// DP sync-transfer rules: when a source sub-device reports DP a, the gateway itself sets DP b of
// each target device (and, by the mapping's direction, the other way round). The cloud owns the
// rules ("device_dp_bind" on protocol 64, answered on 65; a full refresh through the cloud API);
// the gateway keeps a copy in the record table "gw_rcd_dp_sync_transfer", one record per source,
// and applies them on the DP engine's report path. Nothing in the start-up calls the init: only
// the node slot is registered.
#pragma once

#include "smart_frame.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define GW_DB_RCD_FILE_NAME_DP_SYNC_TRANSFER "gw_rcd_dp_sync_transfer"
#define DP_SYNC_TRANSFER_DB_SIZE 65536
#define DP_SYNC_STAT_KEY "dp_sync_stat"
#define E_STAT_DP_NORMAL 0
#define E_STAT_DP_SYNC 1
#define MQTT_SYNC_TRANSFER_TYPE "device_dp_bind"
#define MQTT_NG_DP_SYNC_CMD_TYPE "ng_dp_sync_cmd"
#define GW_EVT_FAULT_RPL "fault.rpl"

// One target of a reported DP: the device to command and the DPs to set on it.
typedef struct {
    uint8_t type;   // the mapping's direction
    uint8_t *dps;   // DP ids to set (pal_free)
    uint8_t dp_cnt;
    uint32_t time;  // the mapping's previous time stamp (posix seconds)
    char id[28];
} dp_sync_target;

int gw_subdev_dp_sync_transfer_ext_init(void);
int gw_subdev_dp_sync_transfer_init(void);
// Stops the module and forgets its rules in memory (tests); the records stay.
void gw_subdev_dp_sync_transfer_deinit(void);
// A "device_dp_bind" request text, handled as the MQTT handler would.
int gw_subdev_dp_sync_transfer_handle(const char *text);
// Queues a full refresh from the cloud on the temporary pool.
int gw_subdev_dp_sync_transfer_update(void);

// The handlers of the two MQTT extension requests (the request's data object).
int subdev_dp_sync_transfer_mqtt_cb(cJSON *msg);
int subdev_dp_sync_transfer_ng_cmd_cb(cJSON *msg);
// One full refresh and one daily clean-up, as their jobs run them.
void subdev_dp_sync_transfer_refresh_run(void);
void subdev_dp_sync_transfer_standard_run(void);
// 1 while the refresh timer is armed.
int subdev_dp_sync_transfer_refresh_pending(void);
// Where the answers go (null: protocol 65 of the cloud MQTT link).
void subdev_dp_sync_transfer_set_publish(int (*pub)(const char *data, uint8_t qos));

// The engine: the DP engine's post-report hook, and the targets of a reported DP (0 with a new
// array, each item's dps to free too; -1 not inited or no rule applies; -2 null argument; -3
// memory).
int subdev_dp_sync_transfer_rept_cb(int result, const dp_rept_cb_data *d);
int subdev_dp_sync_transfer_get_rules(const char *dev_id, uint8_t dpid, dp_sync_target **list, uint32_t *cnt);
void subdev_dp_sync_transfer_free_rules(dp_sync_target *list, uint32_t cnt);

// Storage of the records (the value is the rule's JSON text with its terminator).
typedef int (*DP_SYNC_TRAVE_CB)(const char *key, const char *text, void *param);
int gw_dp_sync_transfer_db_sto_init(void);
int gw_dp_sync_transfer_db_write(const char *key, const uint8_t *data, uint32_t len);
int gw_dp_sync_transfer_db_read(const char *key, uint8_t **data, uint32_t *len);
int gw_dp_sync_transfer_db_delete(const char *key);
int gw_dp_sync_transfer_db_traverse(DP_SYNC_TRAVE_CB cb, void *param);
void gw_dp_sync_transfer_db_uninit(void);

// Sub-device binding: bind requests create a node at once; the bind pass on the temporary pool
// registers one created device per pass with the cloud and binds it with its schema. Also unbind,
// reset, delete all, the load of every stored device at start, schema rebinds and batch binds,
// the cloud list sync that deletes bound devices the cloud no longer has, and the upload of new
// software and module versions.
#pragma once

#include "subdev_core.h"
#include "thread_pool.h"

#include <cjson/cJSON.h>
#include <stdint.h>

// Log-sequence codes of a failed bind.
#define SUBDEV_SEQ_NOT_INIT (-30464)
#define SUBDEV_SEQ_TIMER (-30465)
#define SUBDEV_SEQ_OVER_MAX (-30466)
#define SUBDEV_SEQ_CREATE (-30467)
#define SUBDEV_SEQ_GIVEN_UP (-30468)
#define SUBDEV_ERR_IN_ELECTION (-2016)

#define SUBDEV_BIND_TRY_MAX 3
#define SUBDEV_EVT_REBIND "dev.rebind" // data: const char ** (the id)

// Slot-0 data of a node.
typedef struct {
    uint8_t bind_try;
    uint8_t ver_sync;
} subdev_bind_data;

// A bind request; texts are borrowed for the call.
typedef struct {
    uint8_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    const char *id;
    const char *pk;
    const char *fk;
    const char *ver;
    const subdev_attr *attr;
    uint32_t attr_num;
    int32_t oem;
    const char *mac;
    const char *uuid;
    const char *dev_key;
    uint8_t sub_tp;
    int32_t ver_flag;
    uint8_t ota_ch_zero;
    const subdev_bt_ext *bt_ext;
} subdev_bind_info;

// A version change; texts are borrowed for the call.
typedef struct {
    const char *id;
    const char *ver;
    const subdev_attr *attr;
    uint32_t attr_num;
    int32_t force;
    int32_t ver_flag;
    int32_t store_only;
} subdev_ver_info;

// One item of a batch bind.
typedef struct {
    char node_id[26];
    char virt_id[26];
    int32_t cloud_reset;
} subdev_batch_item;

// The engineering-mode replacements of the passes and of the cloud unbind.
typedef struct {
    void (*bind_pass)(GW_TM_MSG_S *tm);
    int (*unbind)(const char *dev_id);
    void (*ver_pass)(GW_TM_MSG_S *tm);
} subdev_bind_engr_ops;

typedef void (*SUBDEV_LIST_CB)(const cJSON *list);

int subdev_bind_init(void);
// Releases the timers and forgets the module state (tests).
void subdev_bind_deinit(void);
int subdev_bind_load_all(void);
int subdev_bind_active(void);
int subdev_bind_reg_engr_cb(void (*bind_pass)(GW_TM_MSG_S *), int (*unbind)(const char *), void (*ver_pass)(GW_TM_MSG_S *));
// Removes the engineering replacements: the cloud passes run again.
void subdev_bind_clear_engr_cb(void);
int gw_subdev_has_infra_cb5(void);

int gw_subdev_bind(const subdev_bind_info *info);
int gw_subdev_unbind(const char *id);
// Stores the schema of the node's s_id and its record, and binds the node with a DP control record.
int gw_bind_device_with_schema(subdev_node *node, const char *schema);
int gw_subdev_unbind_sync(const char *id);
int gw_subdev_reset(const char *id);
int gw_subdev_reset_async(const void *msg); // one flag byte, then the id (25 characters and NUL)
int gw_subdev_del_all_local(void);
int subdev_update_schema_id(const char *id, const char *s_id, const char *schema_ver);
int gw_subdev_schema_rebind(const char *id);
int gw_subdev_batch_bind(const subdev_batch_item *items, uint32_t num, const subdev_dev_if *tmpl, const char *schema);
// The beacon record: its first word points to the encrypted data text; product key (17), version
// (11), uuid (26) and srand (21) follow.
typedef struct {
    const char *encrypted_data;
    char pk[17];
    char ver[11];
    char uuid[26];
    char srand[21];
} subdev_beacon_auth;
int subdev_bind_beacon_auth_get(uint8_t bind_type, const char *res_id, subdev_beacon_auth *out);
void subdev_default_ble_ddi(const char *id, subdev_dev_if *out);

// The bind pass as its timer runs it (one device at most); 1 when it worked on a device.
int subdev_bind_pass_run(void);

// List sync.
void gw_subdev_sync_dev_list(uint32_t delay_ms);
int subdev_bind_reg_list_cb(SUBDEV_LIST_CB cb);
int subdev_bind_is_list_synced(void);
int subdev_list_sync_now(void);
// One list sync as its timer runs it (the validation variant while the election switch is on).
void subdev_list_sync_run(void);
void gw_subdev_set_sync_virtID_flag(void);
int subdev_query_cloud_init(void);
// The virtual-id fetch for a comma-separated id list.
int sub_info_fetch(const char *ids);

// Version upload.
int gw_subdev_update_versions(const subdev_ver_info *info);
void subdev_ver_resync(const char *id);
// One version-upload pass as its timer runs it; the delay of its next run in ms (0: none).
uint32_t subdev_ver_pass_run(void);

// The node's slot-0 data, or null.
subdev_bind_data *subdev_bind_get_data(subdev_node *node);

// Sub-device topology: the cloud adds devices to this gateway or removes them; added ids become
// placeholder nodes (type 255) whose details and schemas are fetched in batches of ten and handed
// to the device-type module that owns them (mesh: type 2, Matter: type 1) through its callbacks.
// A device is given up after three failed fetches; ids refused for the maximum are reported back.
#pragma once

#include "subdev_core.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define SUBDEV_TOPO_TP_MAX 10
#define SUBDEV_TOPO_TP_MATTER 1
#define SUBDEV_TOPO_TP_MESH 2
#define SUBDEV_TOPO_PLACEHOLDER_TP 255
#define SUBDEV_TOPO_BATCH 10
#define SUBDEV_TOPO_TRY_MAX 3

// Node extension slot 7.
typedef struct {
    uint8_t try_cnt;
    uint8_t relation_cnt;
    uint8_t auto_val;
    int32_t topo_flag;
} subdev_topo_data;

typedef struct subdev_com_topo_cbs_s subdev_com_topo_cbs;
struct subdev_com_topo_cbs_s {
    int (*biz_ext_cb)(const char *dev_id, const cJSON *biz_ext);
    int (*sync_to_local_cb)(const char *cid, const char *schema, const cJSON *elem);
    int (*cache_del_cb)(const char *dev_id, int tp);
    int (*topo_notify_cb)(const char *dev_id, const int *reset_attr, int mode); // reset_attr may be null
    int (*group_sync_cb)(const subdev_com_topo_cbs *cbs);
};

int subdev_com_topo_init(void);
void subdev_com_topo_deinit(void);
// Posts a topology message (JSON text of len bytes) to the sub-device pool thread.
int com_topo_upd(const char *text, uint32_t len);
// Handles one topology message at once in the caller's thread (the pool handler's work).
void subdev_com_topo_handle(const char *text);
int subdev_com_topo_reg_cbs(uint8_t tp, const subdev_com_topo_cbs *cbs);
int subdev_com_topo_sync_start(void);
int subdev_com_topo_fail_node_add(const char *id, uint32_t len);
uint32_t subdev_com_topo_fail_node_num(void);
int subdev_com_topo_bind_result(const char *cid, int result);
int subdev_com_topo_get_data(const char *dev_id, subdev_topo_data *out);
int subdev_com_topo_relation_inc(const char *dev_id);
int subdev_com_topo_relation_get(const char *dev_id, uint8_t *cnt);
int subdev_com_topo_auto_get(const char *dev_id, uint8_t *val);
int subdev_com_topo_flag_get(const char *dev_id, int32_t *flag);
int subdev_com_topo_flag_set(const char *dev_id, int32_t flag);

// One detail sync pass as its timer runs it (matter 1: the Matter path); the delay of the next
// pass in ms (0: none).
uint32_t subdev_com_topo_sync_run(int matter);

// The schema text of s_id from the schema table, else fetched from the cloud; a new text
// (pal_free) or null.
char *subdev_schema_text_get(const char *s_id);

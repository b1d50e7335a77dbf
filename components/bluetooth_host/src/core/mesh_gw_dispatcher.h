// The mesh gateway core's way up to the application: every command status and unsolicited event of
// the data hub becomes a report in the dispatch queue; the dispatcher task takes them one by one
// and calls the application callback of the report's slot (49 slots). Reports that find the queue
// full wait in an overflow list, in order, and move into the queue as soon as there is room. Also
// the hub's tracked vendor models and the SIG model id sets.
#pragma once

#include "utility/mesh_gw_util.h"

#include <stdint.h>

#define MESH_GW_CB_SLOTS 49

typedef struct {
    uint8_t type; // always 1
    uint8_t cmdId;
    uint8_t evt_id;
    uint8_t status;
    void *data;
    uint32_t value;
} mesh_gw_report_msg;

typedef void (*mesh_gw_app_cb)(uint32_t index, uint8_t status, int32_t value, void *data);

// Keeps the task object's response queue as the dispatch queue and starts "cb_dis_task": 0, or -1.
int mesh_gw_dispatcher_start(const mesh_gw_task_obj *obj);
// The dispatch queue alone, without the task (the start and the tests).
void mesh_gw_dispatcher_queue_set(const mesh_gw_task_obj *obj);
// 0, or 8 when a waiting copy cannot be had (the report is lost).
int mesh_gw_report(uint8_t cmdId, uint8_t evt_id, uint8_t status, uint32_t value, void *data);
void mesh_gw_report_msg_init(mesh_gw_report_msg *r, uint8_t cmdId, uint8_t evt_id, uint8_t status, uint32_t value,
                             void *data);
// 0, or 2 for an index above 48.
int mesh_gw_app_cb_register(uint32_t index, mesh_gw_app_cb cb);
void mesh_gw_app_cb48_call(uint8_t word, void *data);
// One pass of the dispatcher task: waiting reports into the queue while there is room, then one
// report taken and dispatched (true when there was one).
bool mesh_gw_dispatcher_pass(void);
void mesh_gw_dispatch(const mesh_gw_report_msg *r);
uint16_t mesh_gw_report_waiting(void);
// The hub's power-up information record, once the NCP reported it (null before).
void *mesh_gw_powerup_info_get(void);
void mesh_gw_powerup_info_set(void *record);
// Test access: no queue, no waiting reports (their copies freed), every slot empty, not started.
void mesh_gw_dispatcher_reset(void);

// Tracked vendor models: a 12-byte record (model id, vendor id, 8 more bytes) and an element.
#define MESH_GW_VM_TRACK_MAX 10
typedef struct {
    uint8_t rec[12];
    uint16_t element;
    uint8_t in_use;
} mesh_gw_vm_track;
void mesh_gw_vm_track_clear(void);
// 0 added, 7 already tracked, 5 all ten in use.
int mesh_gw_vm_track_add(const uint8_t *rec12, uint16_t element);
// 0 removed, 6 not tracked.
int mesh_gw_vm_track_remove(const uint8_t *rec12, uint16_t element);
int mesh_gw_vm_track_contains(const uint8_t *rec12, uint16_t element);
uint32_t mesh_gw_vm_track_count(void);
const mesh_gw_vm_track *mesh_gw_vm_track_next(uint32_t *cursor);
void mesh_gw_vm_track_print(void);

int mesh_gw_is_client_model(uint16_t model);
int mesh_gw_is_server_model(uint16_t model);
const uint16_t *mesh_gw_basic_models(uint8_t *count);
const uint16_t *mesh_gw_light_models(uint8_t *count);
int mesh_gw_model_list_contains(uint16_t model, const uint16_t *list, uint8_t count);

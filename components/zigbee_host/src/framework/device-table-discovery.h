// Device discovery: the queue of interview tasks (Active Endpoints, then Simple Descriptor per
// endpoint) served by a 50 ms event with retries, back-off and time-outs; trust-centre joins,
// announces and address responses that decide whether a device is new, known or rejoining.
#pragma once

#include <stdint.h>

#define DT_QUEUE_SIZE 128
#define DT_TICK_MS 50
#define DT_RETRY_DELAY 20
#define DT_BUSY_DELAY 60
#define DT_AGE_LIMIT 1200
#define DT_AGE_LIMIT_LONG 1800

enum { DT_TASK_ACTIVE_EP = 0, DT_TASK_ACTIVE_EP_WAIT, DT_TASK_SIMPLE_DESC, DT_TASK_SIMPLE_DESC_WAIT };

typedef struct {
    uint8_t eui64[8];
    uint16_t node_id;
    uint8_t endpoint;
    uint8_t state;
    uint16_t delay;
    uint32_t age;
    uint32_t retry;
    uint32_t hold;
} dt_task;

// Upward hooks, filled once at start. Empty: the ZDO send goes through the framework's send; the
// others do nothing (whitelist: not admitted; join double: 0; long permit join: not busy).
typedef struct dt_discovery_hooks {
    uint8_t (*zdo_send)(uint16_t node_id, uint16_t cluster, const uint8_t *payload, uint8_t len, uint16_t options);
    void (*new_device)(const uint8_t eui64[8], uint16_t node_id);      // admission of an unknown device
    void (*fresh)(const uint8_t eui64[8], int reset, uint8_t lqi);     // a known device seen again
    int (*join_double)(const uint8_t eui64[8], uint16_t node_id);      // non-zero ends the handling
    void (*node_id_change)(const uint8_t eui64[8], uint16_t node_id);
    void (*closed_network)(const uint8_t eui64[8], uint16_t node_id);
    int (*whitelist)(const uint8_t eui64[8]);
    void (*endpoint_done)(const uint8_t eui64[8], uint16_t profile_id, uint16_t index);
    void (*active_ep)(const uint8_t eui64[8], uint16_t node_id, uint8_t count, const uint8_t *endpoints);
    void (*device_left)(const uint8_t eui64[8], int flag);
    void (*rejoin)(const uint8_t eui64[8]);
    int (*long_permit_busy)(void);
    void (*long_permit_join)(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi);
    // ZDO Bind response (sender's EUI-64 from the device table, zero when unknown).
    void (*bind_rsp)(const uint8_t eui64[8], uint8_t zdo_seq, uint8_t status);
    // One neighbour of a Mgmt_Lqi response page (the reporting node is source).
    void (*lqi)(uint16_t neighbour, uint8_t lqi, int8_t rssi, uint16_t source);
} dt_discovery_hooks;
void dt_discovery_set_hooks(const dt_discovery_hooks *hooks); // null empties the table

// Registers the queue's event with the framework (once) and empties the queue.
void dt_discovery_init(void);
uint8_t dt_queue_count(void);
const dt_task *dt_queue_at(uint8_t index);
int addQueue(const dt_task *task); // 1 queued, 0 full
void deleteQueueEntriesByEui(const uint8_t eui64[8]);
void dt_queue_print(void);
// One tick of the queue (the event's handler).
void deviceTableDiscoveryEventHandler(void);

int emAfDeviceTableDiscoveryStart(uint16_t node_id, const char *dev_id);
void deviceTableTrustCenterJoinCallback(uint16_t node_id, const uint8_t eui64[8], uint16_t parent, uint8_t status,
                                        uint8_t decision);
// Mgmt_Lqi_req to a node from a start index (APS retry); the status of the send.
uint8_t dt_lqi_table_request(uint16_t node_id, uint8_t start_index);
// ZDO messages from a node (cluster of the APS frame, the message with its sequence number).
int ZDOMessageReceived(uint16_t sender, uint16_t cluster, const uint8_t *msg, uint16_t len, uint8_t lqi);
void NewDeviceJoinHandler(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi);
// A device handed over by the long permit join (host thread): the new-device handling as for an
// announce, without the long-permit-join hand-over.
void longPermitNewDeviceJoinHandler(uint16_t node_id, const uint8_t eui64[8], uint8_t lqi);

// LAN control service: TCP port 6668 for the phones' 3.5 frames, the presence broadcast to UDP
// port 6667, the session table, and the senders other subsystems use.
#pragma once

#include <stdint.h>

#include "uni_utilities.h"

// Starts the service: 0 (also when it runs already, or when LAN control is disabled), -3 without
// memory, or the failing step's code.
int kora_svc_lan_init(void);
// 1 while the service runs (its control record exists).
int kora_svc_lan_is_started(void);
// -1 when already enabled; else sets the enable flag, starts the service and returns 0.
int kora_svc_lan_enable(void);
// -1 when already disabled; else clears the flag and publishes "lan.disable": the service's
// thread then tears the service down within one select wait. 0.
int kora_svc_lan_disable(void);

// Options of kora_svc_lan_cfg_set; the value is read through the pointer, except for types 1, 2
// (a cJSON object), 6 (the hook) and 7 (the netmgr_link).
#define LAN_CFG_BCAST_WHEN_FULL 0 // int *: broadcast even with a full client table
#define LAN_CFG_BCAST_ADD 1       // cJSON *: items taken into the broadcast's extra fields
#define LAN_CFG_BCAST_DEL 2       // cJSON *: extra fields named like its items are removed
#define LAN_CFG_CLIENT_NUM 3      // uint32_t *: the client limit (before the start only)
#define LAN_CFG_BCAST_PERIOD 4    // uint32_t *: broadcast period in seconds, 0 means 5
#define LAN_CFG_BUF_SIZE 5        // uint32_t *: the receive buffer size (before the start only)
#define LAN_CFG_CLOSED_CB 6       // KORA_SVC_LAN_CLOSED_CB: adds a LAN-closed hook
#define LAN_CFG_LINK 7            // netmgr_link *: the link whose address is served and announced
#define LAN_CFG_IDLE_TIMEOUT 8    // uint32_t *: idle time-out of a session in seconds
#define LAN_CFG_SEQ_TOLERANCE 9   // uint32_t *: sequence-error tolerance
#define LAN_CFG_QUIET 10          // int *: no error logs of the frame senders
#define LAN_CLOSED_CB_MAX 3
// A LAN-closed hook: 0 keeps the LAN open.
typedef int (*KORA_SVC_LAN_CLOSED_CB)(void);

// Sets an option (other types are ignored). 0.
int kora_svc_lan_cfg_set(uint32_t option, const void *value);
// The settings kept (client limit, buffer size, number of hooks and the index-th hook or null).
uint32_t kora_svc_lan_client_num_get(void);
uint32_t kora_svc_lan_buf_size_get(void);
int kora_svc_lan_closed_cb_num(void);
KORA_SVC_LAN_CLOSED_CB kora_svc_lan_closed_cb_get(int index);

// Sessions in use and not faulty; 0 when the service does not run.
int kora_svc_lan_valid_conn_num_get(void);
// 0 when a LAN-closed hook answers 0 or a valid client is connected, else 1.
int kora_svc_lan_closed_check(void);
// Closes the TCP server and every session. 0.
int kora_svc_lan_close_all(void);
// Queues a data-point report block (its data: u32 number, u32 length, text) for every keyed
// session; takes over one reference when it returns 0. -5378 when no session is in use.
int kora_svc_lan_data_report_post(RFC_DATA_S *blk);
// One presence broadcast and one timer tick (the software timer calls the tick).
void kora_svc_lan_udp_broadcast(void);
// Merges (remove 0) or deletes (remove 1) extra broadcast fields.
void kora_svc_lan_bcast_fields_set(struct cJSON *obj, int remove);

// Stops the service at once, waits for its thread and forgets the settings (tests).
void kora_svc_lan_deinit(void);

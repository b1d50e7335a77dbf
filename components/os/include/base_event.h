// Event bus: process-wide publish/subscribe by event name.
//
// Subscribers run at once in the publisher's thread, in list order, while the event's (plain,
// non-recursive) mutex is held: a subscriber must not publish, subscribe to or unsubscribe from
// the event it is called for. Subscriptions to an event that does not exist yet wait on a pending
// list and move to the event when it is first published. Events are never destroyed.
#pragma once

#include <stdint.h>

#include "qx_list.h"

#define EVENT_NAME_MAX_LEN 16
#define EVENT_DESC_MAX_LEN 32

#define OPRT_BASE_EVENT_INVALID_EVENT_NAME (-3840)
#define OPRT_BASE_EVENT_INVALID_EVENT_DESC (-3841)

#define SUBSCRIBE_TYPE_NORMAL 0    // appended at the tail, kept
#define SUBSCRIBE_TYPE_EMERGENCY 1 // inserted at the head, kept
#define SUBSCRIBE_TYPE_ONETIME 2   // appended at the tail, freed after its first run

#define EVENT_DEV_REBOOT_REQ "dev.reboot.req"
#define EVENT_DEV_REBOOT_ACK "dev.reboot.ack"

typedef int (*EVENT_SUBSCRIBE_CB)(void *data);

typedef struct {
    char name[EVENT_NAME_MAX_LEN + 1];
    char desc[EVENT_DESC_MAX_LEN + 1];
    uint8_t type;
    EVENT_SUBSCRIBE_CB cb;
    QX_LIST_HEAD node;
} EVENT_SUBSCRIBE_S;

typedef struct base_event BASE_EVENT_S;

int qx_event_init(void);
int qx_publish_event(const char *name, void *data);
int qx_subscribe_event(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb, uint8_t type);
int qx_unsubscribe_event(const char *name, const char *desc, EVENT_SUBSCRIBE_CB cb);
int qx_event_dump(void);

// Number of events that exist.
int qx_event_count(void);

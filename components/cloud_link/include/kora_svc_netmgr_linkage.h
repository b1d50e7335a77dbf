// Network link manager: activation requests of the network links.
#pragma once

#include <stdint.h>

#define EVENT_LINK_ACTIVATE "link.activate"

typedef struct netmgr_link netmgr_link;

// A request handed to netmgr_linkage_activate.
typedef struct {
    uint8_t stage; // 0 start, 255 stop
    uint8_t type;  // 255: activation towards another cloud; else the link's own
    const void *data;
    uint32_t len;
    uint32_t value;   // type of the link the activation waits for, 0 the active link
    uint32_t timeout; // seconds, 0 the default
} netmgr_link_activate_req;

// The data of "link.activate"; the subscriber that handles it owns and frees data.
typedef struct {
    uint8_t stage;
    uint8_t type;
    char *data; // zero-terminated copy, or null
    uint32_t len;
    uint32_t value;
    uint32_t timeout;
} netmgr_link_activate_evt;

// Publishes "link.activate" for the link (null: the built-in link). 0 when published; -2 for a
// missing request or an unregistered link; -3 without memory.
int netmgr_linkage_activate(netmgr_link *link, const netmgr_link_activate_req *req);

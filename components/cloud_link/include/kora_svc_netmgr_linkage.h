// Network link manager: the table of the gateway's network links (wired, Wi-Fi, Bluetooth and the
// built-in link), their up/down state, the active link the cloud traffic binds to, activation
// requests, and the gateway's network state (0 no link, 1 link up, 2 cloud connected).
//
// Each link is a static record owned by its module; the manager keeps pointers to them and calls
// their operations. Table changes take the manager's mutex; events are published after it is
// released, so subscribers may call back into the manager.
#pragma once

#include <stdint.h>

#define EVENT_LINK_UP "link.up"
#define EVENT_LINK_DOWN "link.down"
#define EVENT_LINK_SWITCH "link.switch"
#define EVENT_LINK_ACTIVATE "link.activate"
#define EVENT_MQTT_CONNECTED "mqtt.con"
#define EVENT_MQTT_DISCONNECTED "mqtt.disc"

// Link types.
#define NETMGR_LINK_WIRED 1
#define NETMGR_LINK_WIFI 2
#define NETMGR_LINK_BT 3
#define NETMGR_LINK_BUILTIN 9

// Link flags.
#define NETMGR_LINK_FLAG_TRAFFIC 0x1u  // status tracked, may become the active link
#define NETMGR_LINK_FLAG_ACTIVATE 0x6u // accepts activation requests

// Link properties of get/set.
#define NETMGR_PROP_IP 1     // PAL_IP_INFO_S: address, mask, gateway, 16 characters each
#define NETMGR_PROP_MAC 2    // 6 bytes
#define NETMGR_PROP_RSSI 3   // int8_t
#define NETMGR_PROP_STATUS 4 // uint8_t

#define NETMGR_LINK_MAX 10 // the built-in link included

// Network states.
#define NETMGR_NET_NONE 0
#define NETMGR_NET_LINK 1
#define NETMGR_NET_CLOUD 2

typedef struct netmgr_link {
    uint32_t type;  // 1..9, unique in the table
    uint32_t flags; // NETMGR_LINK_FLAG_*
    int (*init)(void *arg);
    void *reserved; // never called
    int (*reset)(int type);
    int (*set)(int prop, void *value);
    int (*get)(int prop, void *out);
} netmgr_link;

// A request handed to netmgr_linkage_activate.
typedef struct {
    uint8_t stage; // 0 start, 255 stop
    uint8_t type;  // 255: activation towards another cloud; else the link's own
    const void *data;
    uint32_t len;
    uint32_t value;   // type of the link the activation waits for, 0 the active link
    uint32_t timeout; // seconds, 0 the default
} netmgr_link_activate_req;

// The data of "link.activate"; the subscriber that handles it owns and frees data (pal_free).
typedef struct {
    uint8_t stage;
    uint8_t type;
    char *data; // zero-terminated copy, or null
    uint32_t len;
    uint32_t value;
    uint32_t timeout;
} netmgr_link_activate_evt;

// 0; -2 a missing link or a type of 0 or above 9; -4 the type is registered; -24 the table is
// full. The first registration puts the built-in link at index 0.
int netmgr_linkage_register(netmgr_link *link);
// The link's index; -1 not registered; -2 before the first registration.
int netmgr_linkage_get_index(const netmgr_link *link);
// Reports a traffic link up (non-zero) or down. 0 or the result of the event publication or the
// switch; -2 not registered; -4 not a traffic link.
int netmgr_linkage_set_status(netmgr_link *link, int up);
// Publishes "link.activate" for the link (null: the built-in link). 0 when published; -2 for a
// missing request or an unregistered link, and for a token start (stage 0, type 0) whose pairing
// text is too short to name a region and a token (every subscriber stops its configuration
// services on the event, so such a request is refused before it); -4 when the link takes no
// activation requests (unless the request's type is 255); -3 without memory.
int netmgr_linkage_activate(netmgr_link *link, const netmgr_link_activate_req *req);
// The first link of the type (0: the active link), or null.
netmgr_link *netmgr_linkage_get(uint32_t type);
// Non-zero (the link's bit) when the first link of the type (0: the active link's type) is up.
uint32_t netmgr_linkage_is_up(uint32_t type);
// Moves the active link to the pending link, else to the next link that is up after it.
// 0, -2 (default link fixed, no active link), or the publication's result.
int netmgr_linkage_switch(void);
// Fixes the link of the type as the active one; no switch happens any more. -2 no such link.
int netmgr_linkage_set_default(uint32_t type);
// Reorders the links after the built-in one by types (count = registered links - 1), turns
// priority switching on and starts the daemon. -2 bad order; else the daemon start's result.
int netmgr_linkage_set_priority(const uint32_t *types, uint32_t count);
// Default time-out of activation requests that carry none (seconds; unset: 10).
int netmgr_linkage_set_activate_timeout(uint32_t seconds);
// Calls every link's init with arg, then follows "mqtt.con" and "mqtt.disc". 0.
int netmgr_linkage_init(void *arg);
// Gives the gateway's control block this manager's link operations (gw_cntl_reg_link_ops): the
// network status, the active link's IP, MAC and RSSI, and the token activation over the built-in
// link. The table's set-up (the first registration or activation request) and the init do it; a
// process that asks the control block for its link before either calls it at its start.
void netmgr_linkage_reg_gw_link_ops(void);
// The bitwise OR of every link's reset result.
int netmgr_linkage_reset(int type);
// The active link's get/set result; -2 a missing buffer or a property above 4; -6 without an
// active link or operation.
int netmgr_linkage_get_info(int prop, void *out);
int netmgr_linkage_set_info(int prop, void *value);
// 2 cloud connected, else 1 any link up, else 0.
int netmgr_get_net_stat(void);
// 1 when a TLS connection to the cloud MQTT broker succeeds over the link's address, else 0.
int netmgr_check_external_net(netmgr_link *link);
// Starts the "netmgr-daemon" thread once; 0 or the thread creation's result.
int netmgr_daemon_start(void);
// The pending link the daemon found (null: none).
netmgr_link *netmgr_linkage_get_pending(void);
void netmgr_linkage_set_pending(netmgr_link *link);

// Empties the table and every flag (the links' own records are untouched); for a process that
// starts its network links again, and for tests.
void netmgr_linkage_deinit(void);

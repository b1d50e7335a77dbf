// Zigbee gateway core: the network's permit-join window. The NCP opens the network for at most a
// few minutes at a time; the gateway side keeps the logical window (up to an hour) and re-opens the
// host's window every 10 s until it is over. Also the whitelist join (one known device) and the
// install-code join.
//
// The permit timer only wakes the module's worker thread "z3_permit", which does the sending, so
// the timer thread is never held by the host link's pauses. The window state is atomic.
#pragma once

#include "kora_z3_core.h"
#include "pal_sw_timer.h"

#include <cjson/cJSON.h>
#include <stdint.h>

#define Z3_PERMIT_HOST_S 169      // host window of an ordinary window's refresh
#define Z3_PERMIT_LONG_HOST_S 170 // host window of a long window (the host's long-permit mark)
#define Z3_PERMIT_MAX_S 254       // longer requests open a long window
#define Z3_PERMIT_LONG_MAX_S 3600 // a long window ends one hour after it opened
#define Z3_PERMIT_LONG_FIRST_MS 160000
#define Z3_PERMIT_REFRESH_MS 10000
#define Z3_JOIN_PUSH_MS 60000

// Install-code record of host message 0x2009 (40 bytes).
typedef struct {
    uint8_t eui64[8];  // least significant byte first
    uint8_t code[18];  // the install code and its CRC, as the cloud gives them
    uint8_t reserved0[2];
    uint32_t code_len; // 18
    uint32_t reserved1;
    uint32_t time;     // join window in seconds; 0 ends an install-code join
} z3_install_code_info;
static_assert(sizeof(z3_install_code_info) == 40, "install-code record is 40 bytes");

// Opens (enable 1, seconds > 0; over 254 s a long window) or closes the network. type is not used.
// The send result; -3 out of memory.
int kora_z3_PermitJoin(uint8_t type, int enable, uint32_t seconds);
// A join seen while open: pushes the timer 60 s, or on every fifth join re-sends the opening at once.
void kora_z3_join_count(void);
// The permit timer's callback (wakes the worker).
void kora_z3_permit_join_timer_cb(TIMER_ID id, void *arg);
int kora_z3_host_permit_open(void);      // 0x02 with 169
int kora_z3_host_permit_open_long(void); // 0x02 with 170
int kora_z3_get_permit_long(void);
// The whitelisted device id ("" when none) into out (26 bytes).
void kora_z3_whitelist_dev_get(char *out);

int kora_z3_whitelist_dev_add_send(const char *dev_id, uint32_t timeout);
int kora_z3_whitelist_expan_info_req(void);
int kora_z3_dev_add_with_whitelist(const char *dev_id, int timeout);
// Cloud request handlers ("device_add_with_mac", "snd_install_code") and the engineering LAN form.
int kora_z3_dev_add_with_mac_handle(cJSON *req);
int kora_z3_install_code_handle(cJSON *req);
int kora_z3_install_code_lan_handle(const char *json);
int kora_z3_install_code_send(const z3_install_code_info *rec);
// Exactly 2n hex digits (either case) into n bytes; -2 otherwise.
int kora_z3_hex_str_to_bytes(const char *text, uint8_t *out, int n);

// Fills the network services' permit, whitelist and install-code slots and the core's user-device
// slots with this module's and the user-device module's operations (at the core's start).
void kora_z3_permit_services_reg(void);

// The permit timer (created on first use).
TIMER_ID kora_z3_permit_timer(void);
// Closes any window and forgets the state (tests).
void kora_z3_permit_reset(void);
// Runs the worker's pending refresh now and waits until it is done (tests).
void kora_z3_permit_sync(void);

// The invalid-device list: devices that joined while a whitelist join named another device. They
// are removed from the network when the window closes. 0, -2 for a null id, -3 out of memory.
int kora_z3_invalid_dev_add(const char *dev_id);
// Removes every listed device from the network and empties the list; the number removed.
int kora_z3_invalid_dev_clear(void);

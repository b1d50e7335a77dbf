// Long permit join: while the network is open for a long permit join, announced devices wait in a
// map keyed by their EUI-64 text until the trust centre reports their link-key verification or
// 20 s have passed since their announce. A check thread, started on demand and ending itself when
// the map is empty, hands the due ones to the host loop through the special-task queue, so that
// the discovery queue and the device table stay on the host thread. Also the NCP link-busy flag.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define LPJ_WAIT_S 20

// One waiting device (16 bytes).
typedef struct {
    uint8_t eui64[8]; // least significant byte first
    uint16_t node_id;
    uint8_t announce; // the byte that came with the announce (its LQI)
    uint8_t pad;
    uint32_t receive_time; // seconds since start
} lpj_entry;
static_assert(sizeof(lpj_entry) == 16, "long-permit-join entry is 16 bytes");

// Creates the map and its mutexes (once). 0 or the failure.
int slabs_host_LPJ_init(void);
// An announce seen during a long permit join: added, or the stored entry replaced (its 20 s start
// again); then the check thread is started. 0, -3 without memory, or the map's failure.
int slabs_host_LPJ_announce_add(uint16_t node_id, const uint8_t eui64[8], uint8_t announce);
// Starts the check thread unless it runs.
int slabs_host_LPJ_check_task_init(void);
// The trust centre's link-key status of a device (host thread): 0x34 hands it over at once, 0x33
// drops it (the trust centre sends its leave), 0x32 drops it and sends it a leave unless the trust
// centre did. 0, -1 for the all-0xFF EUI-64, or the map's lookup failure.
int slabs_host_LPJ_tc_link_key_status(const uint8_t eui64[8], uint8_t status);
// Whether a device with this node id waits in the map.
bool slabs_host_LPJ_node_announced(uint16_t node_id);
int slabs_host_LPJ_remove(const uint8_t eui64[8]);
int slabs_host_LPJ_remove_text(const char *eui_text);
// Number of waiting devices, -1 on a map failure.
int slabs_host_LPJ_count(void);
// The entry with the smallest receive time (the earliest inserted among equals); 0 or -1 when empty.
int slabs_host_LPJ_get_oldest_node(lpj_entry *out);
void slabs_host_LPJ_print_all(void);
// Whether the check thread runs.
bool slabs_host_LPJ_task_running(void);
// Wakes the check thread to read the clock again (the clock source was moved on).
void slabs_host_LPJ_clock_moved(void);

// The NCP link-busy flag (read-write lock): set by the serial receiver, read by the discovery queue.
void slabs_host_set_ncp_busy(uint8_t busy);
uint8_t slabs_host_get_ncp_busy(void);
// How many times the flag was written (a set to its current value takes no write lock).
uint32_t slabs_host_ncp_busy_writes(void);

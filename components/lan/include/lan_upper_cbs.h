// What the LAN services need of the layers above them (the device OS, the gateway manager, the
// engineering mode): one callback table that the gateway manager fills at start. An empty slot
// answers -4 (or, where noted, a safe default).
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
    // The device-OS state (2 or less: not activated).
    int (*devos_get_state)(void);
} lan_upper_cbs;

#define LAN_UPPER_NOT_READY (-4)

// Copies the table (null clears it).
void lan_upper_cbs_register(const lan_upper_cbs *cbs);

// Copies every slot of src that is set into dst: tables of function pointers only, size bytes,
// filled slot by slot by several fillers.
void lan_cbs_slots_merge(void *dst, const void *src, size_t size);

// The device-OS state; without the slot, 3 when the working state is activated, else 2.
int lan_devos_state(void);
// The engineering codec's pack (lan_engr_cbs); -4 without the slot.
int lan_engr_pack(const char *text, uint32_t protocol, uint8_t **out, uint32_t *out_len);

// The record of the gateway's last reset, "last_reset_info_new": its type (0 after an
// unregistration) and the region the gateway had been activated in.
#pragma once

// Keeps the type, and the region of the working state when no record is stored yet.
void kora_devos_last_reset_info_write(int type);
// After an unregistration, the stored region into region_out (at least 3 bytes) and 0; 0 also for
// a record that is not JSON (region_out untouched); -2 for any other record; else the store's code.
int kora_devos_last_reset_info_read(char *region_out);
// 0 also when nothing was stored.
int kora_devos_last_reset_info_delete(void);

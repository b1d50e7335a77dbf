// Gateway fault replacement: the device records a restored backup left ("dev_inf_extra"), walked by
// the sub-device restore.
#pragma once

#include <stdint.h>

typedef struct {
    char id[26];
    uint8_t tp;
    uint32_t uddd;
    uint32_t uddd2;
    char sw_ver[11];
} fault_replace_dev_inf;

// Replaces the restored device list with a copy of num records (null/0: no list restored).
int fault_replace_dev_inf_set(const fault_replace_dev_inf *devs, uint32_t num);
// (iterator cell, null at the start) -> the next restored record, null at the end or when no list
// was restored.
const fault_replace_dev_inf *fault_replace_dev_inf_traversal(void **iter);

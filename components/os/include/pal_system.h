// OS abstraction of the gateway layer: memory, system information, mutexes and semaphores.
//
// Every operation forwards to the system port table (pal_port.h) with its arguments unchanged and
// returns the slot's result unchanged; an empty slot answers -4, null, or nothing.
#pragma once

#include "pal_port.h"

#include <stddef.h>
#include <stdint.h>

// Memory. pal_malloc(0) is null; a failed allocation logs the caller, the size and the free heap.
void *pal_malloc(size_t size);
void pal_free(void *ptr); // null is ignored
void *pal_calloc(size_t count, size_t size);
void *pal_realloc(void *ptr, size_t size);

// System.
void pal_system_reset(void);
int pal_system_get_free_heap(void);
uint64_t pal_system_get_tick_ms(void);      // monotonic milliseconds
uint64_t pal_system_get_millisecond(void);  // the same clock
uint32_t pal_system_get_random(uint32_t range); // a number below range (0 for range 0)
int pal_system_get_reset_reason(char **describe); // describe may be null; a text is freed with pal_free
void pal_system_sleep(uint32_t ms);
int pal_cpu_set_lp_mode(bool enable, int mode);
int pal_system_get_cpu_info(int **usage, int *count); // usage freed with pal_free

// OTA notifications of the platform.
int pal_ota_get_ability(uint32_t *max_size, uint32_t *kinds); // kinds: bit 0 full, bit 1 differential
int pal_ota_start_notify(uint32_t image_size, int kind, int flag); // kind 1 full, 2 differential
int pal_ota_data_process(const PAL_OTA_DATA_S *block, void *value);
int pal_ota_end_notify(bool ok, void *value);

// Mutexes (not recursive).
int pal_mutex_create_init(MUTEX_HANDLE *mutex);
int pal_mutex_lock(MUTEX_HANDLE mutex);
int pal_mutex_unlock(MUTEX_HANDLE mutex);
int pal_mutex_release(MUTEX_HANDLE mutex);

// Counting semaphores. The time-out is measured on the monotonic clock; PAL_SEM_WAIT_FOREVER waits
// without limit; a time-out or failure answers -0x6601.
int kora_hal_semaphore_create_init(SEM_HANDLE *sem, uint32_t init_count, uint32_t max_count);
int kora_hal_semaphore_wait(SEM_HANDLE sem, uint32_t timeout_ms);
int kora_hal_semaphore_post(SEM_HANDLE sem);
int pal_semaphore_release(SEM_HANDLE sem);

// Thin forwarders of the same family.
void kora_hal_system_reset(void);                        // pal_system_reset
uint32_t kora_hal_random_range(uint32_t range);          // uni_random_range
int kora_hal_ota_start_notify(uint32_t image_size, int full); // kind 1, flag set when full is 1
int kora_hal_ota_data_process(PAL_OTA_DATA_S block, void *value);
int kora_hal_ota_end_notify(bool ok, void *value);

// OS abstraction: memory, system information, mutexes and semaphores over the system port table.
#include "pal_system.h"

#include "pal_log.h"

// Forwards calls to the function pointers in g_pkl_system_port, testing each pointer before use so
// that a port may leave entries null. The fallback follows the return type: null for memory,
// nothing for void calls, and PAL_ERR_NOT_SUPPORTED, cast where the type is unsigned, for the
// rest. The kora_hal_ semaphore calls go straight to the table, while the kora_hal_ reset and OTA
// calls pass through their pal_ counterparts.
#define SYS_PORT g_pkl_system_port

// A zero size gives null without a log line, so a null result does not prove that the heap is
// exhausted.
void *pal_malloc(size_t size)
{
    if (size == 0)
        return nullptr;
    void *p = SYS_PORT.malloc ? SYS_PORT.malloc(size) : nullptr;
    // The logged address is the return address, which tells who asked for the memory. A missing
    // malloc entry is reported here too.
    if (!p)
        PR_ERR("0x%x malloc failed:0x%x free:0x%x",
                  (unsigned)(uintptr_t)__builtin_return_address(0), (unsigned)size,
                  (unsigned)pal_system_get_free_heap());
    return p;
}

void pal_free(void *ptr)
{
    if (ptr && SYS_PORT.free)
        SYS_PORT.free(ptr);
}

// Unlike pal_malloc it logs nothing and leaves a zero count or size to the port.
void *pal_calloc(size_t count, size_t size)
{
    return SYS_PORT.calloc ? SYS_PORT.calloc(count, size) : nullptr;
}

// Null and zero arguments reach the port unchanged; without an entry the result is null and the
// old block stays allocated.
void *pal_realloc(void *ptr, size_t size)
{
    return SYS_PORT.realloc ? SYS_PORT.realloc(ptr, size) : nullptr;
}

void pal_system_reset(void)
{
    if (SYS_PORT.reset)
        SYS_PORT.reset();
}

int pal_system_get_free_heap(void)
{
    return SYS_PORT.get_free_heap ? SYS_PORT.get_free_heap() : PAL_ERR_NOT_SUPPORTED;
}

uint64_t pal_system_get_tick_ms(void)
{
    // The cast through int64_t extends the sign: a code of -1 would come back as
    // 0xFFFFFFFFFFFFFFFF, a huge time.
    return SYS_PORT.get_tick_ms ? SYS_PORT.get_tick_ms() : (uint64_t)(int64_t)PAL_ERR_NOT_SUPPORTED;
}

uint64_t pal_system_get_millisecond(void)
{
    return SYS_PORT.get_millisecond ? SYS_PORT.get_millisecond()
                                    : (uint64_t)(int64_t)PAL_ERR_NOT_SUPPORTED;
}

uint32_t pal_system_get_random(uint32_t range)
{
    return SYS_PORT.get_random ? SYS_PORT.get_random(range) : (uint32_t)PAL_ERR_NOT_SUPPORTED;
}

int pal_system_get_reset_reason(char **describe)
{
    return SYS_PORT.get_reset_reason ? SYS_PORT.get_reset_reason(describe) : PAL_ERR_NOT_SUPPORTED;
}

void pal_system_sleep(uint32_t ms)
{
    if (SYS_PORT.sleep)
        SYS_PORT.sleep(ms);
}

int pal_cpu_set_lp_mode(bool enable, int mode)
{
    return SYS_PORT.cpu_lp_mode ? SYS_PORT.cpu_lp_mode(enable, mode) : PAL_ERR_NOT_SUPPORTED;
}

int pal_system_get_cpu_info(int **usage, int *count)
{
    return SYS_PORT.get_cpu_info ? SYS_PORT.get_cpu_info(usage, count) : PAL_ERR_NOT_SUPPORTED;
}

int pal_ota_get_ability(uint32_t *max_size, uint32_t *kinds)
{
    return SYS_PORT.ota_get_ability ? SYS_PORT.ota_get_ability(max_size, kinds) : PAL_ERR_NOT_SUPPORTED;
}

int pal_ota_start_notify(uint32_t image_size, int kind, int flag)
{
    return SYS_PORT.ota_start_notify ? SYS_PORT.ota_start_notify(image_size, kind, flag)
                                     : PAL_ERR_NOT_SUPPORTED;
}

int pal_ota_data_process(const PAL_OTA_DATA_S *block, void *value)
{
    return SYS_PORT.ota_data_process ? SYS_PORT.ota_data_process(block, value) : PAL_ERR_NOT_SUPPORTED;
}

int pal_ota_end_notify(bool ok, void *value)
{
    return SYS_PORT.ota_end_notify ? SYS_PORT.ota_end_notify(ok, value) : PAL_ERR_NOT_SUPPORTED;
}

int pal_mutex_create_init(MUTEX_HANDLE *mutex)
{
    return SYS_PORT.mutex_create_init ? SYS_PORT.mutex_create_init(mutex) : PAL_ERR_NOT_SUPPORTED;
}

int pal_mutex_lock(MUTEX_HANDLE mutex)
{
    return SYS_PORT.mutex_lock ? SYS_PORT.mutex_lock(mutex) : PAL_ERR_NOT_SUPPORTED;
}

int pal_mutex_unlock(MUTEX_HANDLE mutex)
{
    return SYS_PORT.mutex_unlock ? SYS_PORT.mutex_unlock(mutex) : PAL_ERR_NOT_SUPPORTED;
}

int pal_mutex_release(MUTEX_HANDLE mutex)
{
    return SYS_PORT.mutex_release ? SYS_PORT.mutex_release(mutex) : PAL_ERR_NOT_SUPPORTED;
}

int kora_hal_semaphore_create_init(SEM_HANDLE *sem, uint32_t init_count, uint32_t max_count)
{
    return SYS_PORT.semaphore_create_init ? SYS_PORT.semaphore_create_init(sem, init_count, max_count)
                                          : PAL_ERR_NOT_SUPPORTED;
}

int kora_hal_semaphore_wait(SEM_HANDLE sem, uint32_t timeout_ms)
{
    return SYS_PORT.semaphore_wait ? SYS_PORT.semaphore_wait(sem, timeout_ms) : PAL_ERR_NOT_SUPPORTED;
}

int kora_hal_semaphore_post(SEM_HANDLE sem)
{
    return SYS_PORT.semaphore_post ? SYS_PORT.semaphore_post(sem) : PAL_ERR_NOT_SUPPORTED;
}

int pal_semaphore_release(SEM_HANDLE sem)
{
    return SYS_PORT.semaphore_release ? SYS_PORT.semaphore_release(sem) : PAL_ERR_NOT_SUPPORTED;
}

void kora_hal_system_reset(void)
{
    pal_system_reset();
}

int kora_hal_ota_start_notify(uint32_t image_size, int full)
{
    // The kind is fixed at 1, and the flag is 1 only when full is exactly 1: full = 2 gives 0.
    return pal_ota_start_notify(image_size, 1, full == 1);
}

int kora_hal_ota_data_process(PAL_OTA_DATA_S block, void *value)
{
    // The pointer refers to this call's own copy of block, so the port entry may use it only until
    // it returns.
    return pal_ota_data_process(&block, value);
}

int kora_hal_ota_end_notify(bool ok, void *value)
{
    return pal_ota_end_notify(ok, value);
}

// Linux port of the system table: memory, clocks, random numbers, threads, mutexes, semaphores.
#pragma once

#include "pal_port.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

void pkl_system_reset(void);
int pkl_system_get_free_heap_size(void);
uint64_t pkl_system_get_tick_count(void);
uint64_t pkl_system_get_millisecond(void);
uint32_t pkl_system_get_random(uint32_t range);
int pkl_system_get_reset_reason(char **describe);
void pkl_system_sleep(uint32_t ms);
int pkl_cpu_lp_mode_set(bool enable, int mode);
int pkl_system_get_cpu_info(int **usage, int *count);
void pkl_log_output(const char *text);

// Log lines of the port layer. The OS layer's log manager sets the sink once it starts; the sink
// formats and prints the line as the gateway layer's own. Without a sink a line is dropped, as the
// log manager drops lines while it does not exist. Levels are the log manager's (pal_log.h).
#define PKL_LOG_LEVEL_ERR 0
#define PKL_LOG_LEVEL_INFO 3
#define PKL_LOG_LEVEL_DEBUG 4
typedef int (*PKL_LOG_SINK)(int level, const char *file, int line, const char *fmt, va_list ap);
// null removes the sink.
void pkl_log_set_sink(PKL_LOG_SINK sink);
// The sink's answer, or -2 without a sink.
int pkl_log_print(int level, const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
#define PKL_LOG_ERR(fmt, ...) pkl_log_print(PKL_LOG_LEVEL_ERR, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PKL_LOG_INFO(fmt, ...) pkl_log_print(PKL_LOG_LEVEL_INFO, __FILE__, __LINE__, fmt, ##__VA_ARGS__)
#define PKL_LOG_DEBUG(fmt, ...) pkl_log_print(PKL_LOG_LEVEL_DEBUG, __FILE__, __LINE__, fmt, ##__VA_ARGS__)

void *pkl_system_malloc(size_t size);
void pkl_system_free(void *ptr);
void *pkl_system_calloc(size_t count, size_t size);
void *pkl_system_realloc(void *ptr, size_t size);

// Smallest stack a thread gets, whatever it asks for.
size_t pkl_thread_min_stack(void);
int pkl_thread_create(PAL_PORT_THREAD_HANDLE *out, const char *name, uint32_t stack_size,
                      uint32_t priority, PAL_THREAD_FUNC func, void *arg);
int pkl_thread_release(PAL_PORT_THREAD_HANDLE thread);
int pkl_thread_set_self_name(const char *name);
int pkl_thread_get_watermark(PAL_PORT_THREAD_HANDLE thread, uint32_t *free_bytes);
int pkl_thread_get_id(uint64_t *id);
int pkl_thread_is_self(PAL_PORT_THREAD_HANDLE thread, bool *is_self);

int pkl_mutex_create_init(MUTEX_HANDLE *mutex);
int pkl_mutex_lock(MUTEX_HANDLE mutex);
int pkl_mutex_trylock(MUTEX_HANDLE mutex);
int pkl_mutex_unlock(MUTEX_HANDLE mutex);
int pkl_mutex_release(MUTEX_HANDLE mutex);

int pkl_semaphore_create_init(SEM_HANDLE *sem, uint32_t init_count, uint32_t max_count);
int pkl_semaphore_wait(SEM_HANDLE sem, uint32_t timeout_ms);
int pkl_semaphore_post(SEM_HANDLE sem);
int pkl_semaphore_release(SEM_HANDLE sem);

// Forwarders that no table uses.
void *pkl_memset(void *dst, int c, size_t n);
void *pkl_memcpy(void *dst, const void *src, size_t n);

// The four port tables through which the OS abstraction (pal_) reaches the platform.
//
// Each table is one constant record of function pointers defined by the port layer (pkl_) and read
// by the wrappers at link time; nothing registers or replaces a table at run time. A wrapper whose
// slot is empty answers -4 (PAL_ERR_NOT_SUPPORTED), a null pointer for pointer results, or nothing.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

// A slot the port leaves empty.
#define PAL_ERR_NOT_SUPPORTED (-4)

// Lock and thread result codes of the port.
#define PAL_ERR_INVALID_PARM (-2)
#define PAL_ERR_MALLOC (-3)
#define PAL_ERR_MUTEX_INIT (-0x6500)
#define PAL_ERR_MUTEX_LOCK (-0x6501)
#define PAL_ERR_MUTEX_UNLOCK (-0x6502)
#define PAL_ERR_MUTEX_RELEASE (-0x6503) // also a failed semaphore destroy
#define PAL_ERR_SEM_WAIT (-0x6601)      // time-out or failure
#define PAL_ERR_SEM_POST (-0x6602)
#define PAL_ERR_THRD_CREATE (-0x6800)

// Semaphore wait without a time-out.
#define PAL_SEM_WAIT_FOREVER 0xFFFFFFFFu

// A heap POSIX mutex (not recursive) and a heap unnamed process-private semaphore.
typedef void *MUTEX_HANDLE;
typedef void *SEM_HANDLE;

// The port's own handle of a thread (owned by the port, released through the system table).
typedef void *PAL_PORT_THREAD_HANDLE;
typedef void (*PAL_THREAD_FUNC)(void *arg);

// IP information record: three NUL-terminated dotted texts, the address first (48 bytes).
typedef struct {
    char ip[16];
    char mask[16];
    char gw[16];
} PAL_IP_INFO_S;

// Block record of an OTA download; it begins with the image's total length.
typedef struct {
    uint32_t total_len;
    uint32_t offset;
    const uint8_t *data;
    uint32_t len;
} PAL_OTA_DATA_S;

// ---------------------------------------------------------------------------------------------
// System table (44 slots).
typedef struct {
    void (*reset)(void);                                                   // 0
    int (*get_free_heap)(void);                                            // 1
    uint64_t (*get_tick_ms)(void);                                         // 2
    uint64_t (*get_millisecond)(void);                                     // 3
    uint32_t (*get_random)(uint32_t range);                                // 4
    int (*get_reset_reason)(char **describe);                              // 5
    void (*sleep)(uint32_t ms);                                            // 6
    int (*cpu_lp_mode)(bool enable, int mode);                             // 7
    int (*get_cpu_info)(int **usage, int *count);                          // 8
    void (*log_output)(const char *text);                                  // 9
    int (*reserved10)(void);                                               // 10
    int (*reserved11)(void);                                               // 11
    int (*ota_get_ability)(uint32_t *max_size, uint32_t *kinds);           // 12
    int (*ota_start_notify)(uint32_t image_size, int kind, int flag);      // 13
    int (*ota_data_process)(const PAL_OTA_DATA_S *block, void *value);     // 14
    int (*ota_end_notify)(bool ok, void *value);                           // 15
    void *(*malloc)(size_t size);                                          // 16
    void (*free)(void *ptr);                                               // 17
    void *(*calloc)(size_t count, size_t size);                            // 18
    void *(*realloc)(void *ptr, size_t size);                              // 19
    int (*thread_create)(PAL_PORT_THREAD_HANDLE *out, const char *name, uint32_t stack_size,
                         uint32_t priority, PAL_THREAD_FUNC func, void *arg); // 20
    int (*thread_release)(PAL_PORT_THREAD_HANDLE thread);                  // 21
    int (*thread_set_self_name)(const char *name);                         // 22
    void *reserved23;                                                      // 23
    void *reserved24;                                                      // 24
    int (*thread_get_watermark)(PAL_PORT_THREAD_HANDLE thread, uint32_t *free_bytes); // 25
    int (*thread_get_id)(uint64_t *id);                                    // 26
    int (*thread_is_self)(PAL_PORT_THREAD_HANDLE thread, bool *is_self);   // 27
    int (*thread_diagnose)(PAL_PORT_THREAD_HANDLE thread, int value);      // 28
    void *reserved29;                                                      // 29
    int (*mutex_create_init)(MUTEX_HANDLE *mutex);                         // 30
    int (*mutex_lock)(MUTEX_HANDLE mutex);                                 // 31
    int (*mutex_trylock)(MUTEX_HANDLE mutex);                              // 32
    int (*mutex_unlock)(MUTEX_HANDLE mutex);                               // 33
    int (*mutex_release)(MUTEX_HANDLE mutex);                              // 34
    int (*semaphore_create_init)(SEM_HANDLE *sem, uint32_t init_count, uint32_t max_count); // 35
    int (*semaphore_wait)(SEM_HANDLE sem, uint32_t timeout_ms);            // 36
    int (*semaphore_post)(SEM_HANDLE sem);                                 // 37
    int (*semaphore_release)(SEM_HANDLE sem);                              // 38
    void *reserved39;                                                      // 39
    int (*reserved40)(void *a, void *b, void *c);                          // 40
    void (*reserved41)(void *a);                                           // 41
    int (*reserved42)(void *a, void *b, void *c);                          // 42
    int (*reserved43)(void *a, void *b, void *c);                          // 43
} PAL_SYSTEM_PORT_S;

// ---------------------------------------------------------------------------------------------
// File-system table (26 slots). Handles are the platform's: a C stream, a directory stream and a
// directory entry (valid until the next read of its directory).
typedef void *PAL_FILE;
typedef void *PAL_DIR;
typedef void *PAL_DIR_ENTRY;

typedef struct {
    int (*mkdir)(const char *path);                                        // 0
    int (*remove)(const char *path);                                       // 1
    int (*mode)(const char *path, uint32_t *mode);                         // 2
    int (*is_exist)(const char *path, bool *exist);                        // 3
    int (*rename)(const char *old_path, const char *new_path);             // 4
    int (*dir_open)(const char *path, PAL_DIR *dir);                       // 5
    int (*dir_close)(PAL_DIR dir);                                         // 6
    int (*dir_read)(PAL_DIR dir, PAL_DIR_ENTRY *entry);                    // 7
    int (*dir_name)(PAL_DIR_ENTRY entry, const char **name);               // 8
    int (*dir_is_directory)(PAL_DIR_ENTRY entry, bool *is_dir);            // 9
    int (*dir_is_regular)(PAL_DIR_ENTRY entry, bool *is_regular);          // 10
    PAL_FILE (*fopen)(const char *path, const char *mode);                 // 11
    int (*fclose)(PAL_FILE file);                                          // 12
    int (*fread)(void *buf, int n, PAL_FILE file);                         // 13
    int (*fwrite)(const void *buf, int n, PAL_FILE file);                  // 14
    char *(*fgets)(char *buf, int size, PAL_FILE file);                    // 15
    int (*feof)(PAL_FILE file);                                            // 16
    int (*fseek)(PAL_FILE file, int64_t offset, int whence);               // 17
    int64_t (*ftell)(PAL_FILE file);                                       // 18
    int (*fflush)(PAL_FILE file);                                          // 19
    int (*fileno)(PAL_FILE file);                                          // 20
    int (*fsync)(int fd);                                                  // 21
    int (*access)(const char *path, int mode);                             // 22
    int (*fgetsize)(const char *path);                                     // 23
    int (*fgetc)(PAL_FILE file);                                           // 24
    int (*ftruncate)(int fd, int64_t length);                              // 25
} PAL_FS_PORT_S;

// ---------------------------------------------------------------------------------------------
// Wired table (5 slots).
typedef void (*PAL_WIRED_STATUS_CB)(int status); // 1 up, 0 down

typedef struct {
    int (*get_status)(int *status);                                        // 0
    int (*set_status_cb)(PAL_WIRED_STATUS_CB cb);                          // 1
    int (*get_ip)(PAL_IP_INFO_S *ip);                                      // 2
    int (*get_mac)(uint8_t mac[6]);                                        // 3
    int (*set_mac)(const uint8_t mac[6]);                                  // 4
} PAL_WIRED_PORT_S;

// ---------------------------------------------------------------------------------------------
// Wi-Fi table (26 slots). The records are the Wi-Fi abstraction's (access-point information, soft
// access-point configuration).
struct pal_ap_info_s;
struct pal_ap_cfg_s;
typedef void (*PAL_WIFI_STATUS_CB)(int event, void *arg);
typedef void (*PAL_WIFI_SNIFFER_CB)(const uint8_t *frame, int len, int8_t rssi);
typedef int (*PAL_WIFI_MGNT_CB)(const uint8_t *frame, int len);

typedef struct {
    int (*init)(PAL_WIFI_STATUS_CB cb);                                    // 0
    int (*scan)(const char *ssid, struct pal_ap_info_s **list, uint32_t *count); // 1
    int (*release_ap)(struct pal_ap_info_s *list);                         // 2
    int (*ap_start)(const struct pal_ap_cfg_s *cfg);                       // 3
    int (*ap_stop)(void);                                                  // 4
    int (*set_cur_channel)(uint8_t channel);                               // 5
    int (*get_cur_channel)(uint8_t *channel);                              // 6
    int (*sniffer_set)(bool enable, PAL_WIFI_SNIFFER_CB cb);               // 7
    int (*get_ip)(int wf, PAL_IP_INFO_S *ip);                              // 8: 0 station, 1 access point
    int (*set_mac)(int wf, const uint8_t mac[6]);                          // 9
    int (*get_mac)(int wf, uint8_t mac[6]);                                // 10
    int (*set_work_mode)(int mode);                                        // 11
    int (*get_work_mode)(int *mode);                                       // 12
    int (*get_connected_ap_info)(struct pal_ap_info_s **info);             // 13
    int (*op14)(void *ptr, uint32_t len);                                  // 14
    int (*set_country_code)(int index);                                    // 15: 0 CN, 1 US, 2 JP, 3 EU
    int (*set_lp_mode)(bool enable, uint8_t dtim);                         // 16
    int (*op17)(int a, int b);                                             // 17
    int (*fast_connect)(const struct pal_ap_info_s *info);                 // 18
    int (*station_connect)(const char *ssid, const char *passwd);          // 19
    int (*station_disconnect)(void);                                       // 20
    int (*station_get_conn_ap_rssi)(int8_t *rssi);                         // 21
    int (*station_get_status)(int *status);                                // 22
    int (*send_mgnt)(const uint8_t *buf, uint32_t len);                    // 23
    int (*register_recv_mgnt_cb)(bool enable, PAL_WIFI_MGNT_CB cb);        // 24
    int (*op25)(void);                                                     // 25
} PAL_WIFI_PORT_S;

// The tables (defined by the port layer) and their accessors.
extern const PAL_SYSTEM_PORT_S g_pkl_system_port;
extern const PAL_FS_PORT_S g_pkl_fs_port;
extern const PAL_WIRED_PORT_S g_pkl_wired_port;
extern const PAL_WIFI_PORT_S g_pkl_wifi_port;

const PAL_SYSTEM_PORT_S *pkl_get_system_port(void);
const PAL_FS_PORT_S *pkl_get_fs_port(void);
const PAL_WIRED_PORT_S *pkl_get_wired_port(void);
const PAL_WIFI_PORT_S *pkl_get_wifi_port(void);

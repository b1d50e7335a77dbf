// Runtime of the mesh gateway core: its debug print and state trace, fixed-size message queues, a
// small mutex table, tasks, a singly linked list, number and hex conversions and the task objects
// that pair a command queue with a response queue. Written on the operating system's threads and
// mutexes; results are 1 for success and 0 for failure unless stated.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Debug print levels (bits, tested against the mask).
#define MESH_GW_LOG_INFO 1
#define MESH_GW_LOG_ERR 2
#define MESH_GW_LOG_DUMP 4
#define MESH_GW_LOG_TRACE 8
#define MESH_GW_LOG_MASK_DEFAULT 7

// Prints to standard output when (level AND mask) is non-zero and "/tmp/debug_switch" does not
// exist.
void mesh_gw_debug_printf(uint8_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void mesh_gw_debug_mask_set(uint8_t mask);
uint8_t mesh_gw_debug_mask_get(void);
// The core's request for its command 44 (set_print_level, the gateway API's
// mesh_gw_set_print_level): types 0, 1, 2 ask for the masks 1, 7, 255; a type above 2 gives 10,
// a valid type 9 until the core takes commands.
int mesh_gw_api_set_print_level(uint8_t type);
// Prints name at level 8 when flags has bit 8 and new_state differs from the remembered state of
// the name's family ("_S_", "_A_" or "_B_"; any other prefix does nothing).
void mesh_gw_state_trace(uint32_t flags, const char *name, uint32_t new_state);

// Message queues: 16 handles (0-15), each one producer and one consumer thread.
#define MESH_GW_MQ_MAX 16
int mesh_gw_mq_create(uint32_t capacity, uint32_t elem_size, uint16_t *handle);
void mesh_gw_mq_destroy(uint16_t handle);
int mesh_gw_mq_send(uint16_t handle, const void *elem);
int mesh_gw_mq_get(uint16_t handle, void *dst, int peek);
// tries + 1 attempts, 1 ms apart.
int mesh_gw_mq_peek(uint16_t handle, void *dst, uint32_t tries);
int mesh_gw_mq_recv(uint16_t handle, void *dst, uint32_t tries);
uint32_t mesh_gw_mq_count(uint16_t handle);

// Mutex table: 5 mutexes, addressed by index.
#define MESH_GW_MUTEX_MAX 5
#define MESH_GW_MUTEX_NONE 0xFFFF
uint16_t mesh_gw_mutex_create(void);
int mesh_gw_mutex_lock(uint16_t index);
int mesh_gw_mutex_unlock(uint16_t index);

typedef void (*mesh_gw_task_entry)(void);
// Starts a detached thread running entry (name, stack size and priority are not applied).
int mesh_gw_task_create(mesh_gw_task_entry entry, const char *name, uint32_t stack_size, uint32_t priority);
void mesh_gw_sleep_ms(uint32_t ms);
[[noreturn]] void mesh_gw_idle_forever(void);

void *mesh_gw_malloc(size_t size);
void mesh_gw_free(void *ptr);
FILE *mesh_gw_fopen(const char *path, const char *mode);
size_t mesh_gw_fread(void *ptr, size_t size, size_t n, FILE *f);
size_t mesh_gw_fwrite(const void *ptr, size_t size, size_t n, FILE *f);
int mesh_gw_fclose(FILE *f);
int mesh_gw_remove(const char *path);
// mesh_gw_file_replace (whole-file replacement through "<path>.tmp") is in kora_ble_host_mesh.h.

// Number texts: kind 0 binary ("0b"), 1 octal ("0"), 2 decimal, 3 hex ("0x"), 4 invalid (value 0).
#define MESH_GW_NUM_BIN 0
#define MESH_GW_NUM_OCT 1
#define MESH_GW_NUM_DEC 2
#define MESH_GW_NUM_HEX 3
#define MESH_GW_NUM_INVALID 4
uint32_t mesh_gw_str_to_num(const char *text, uint8_t *kind);
uint8_t mesh_gw_str_to_num_kind(const char *text, uint32_t *value);
// n hex digits into buf (zeroed by the caller): 0, or 1 for a null argument, n above 2 x len or
// 255, or a non-hex digit.
int mesh_gw_hex_to_bytes(const char *hex, uint8_t *buf, uint32_t len, uint32_t n);
// n bytes as upper-case hex with a NUL: 0, or 1 for a null argument, n above 255 or 2n not below
// size.
int mesh_gw_bytes_to_hex(const uint8_t *bytes, char *text, uint32_t n, uint32_t size);

// Singly linked list: a head node (no data) and data nodes whose data the list owns.
typedef struct mesh_gw_list_node {
    void *data;
    struct mesh_gw_list_node *next;
} mesh_gw_list_node;
typedef void (*mesh_gw_list_unlink_cb)(void *data, mesh_gw_list_node *node);
mesh_gw_list_node *mesh_gw_list_create(void);
void mesh_gw_list_append(mesh_gw_list_node *head, mesh_gw_list_node *node);
int mesh_gw_list_delete(mesh_gw_list_node *head, mesh_gw_list_node *node);
int mesh_gw_list_unlink(mesh_gw_list_node **first, mesh_gw_list_node *node, mesh_gw_list_unlink_cb cb);
void mesh_gw_list_destroy(mesh_gw_list_node *head);
uint32_t mesh_gw_list_count(const mesh_gw_list_node *head);
mesh_gw_list_node *mesh_gw_list_get(const mesh_gw_list_node *head, uint32_t i);

// Task object: a command queue and a response queue.
typedef struct {
    uint32_t cmd_capacity;
    uint32_t cmd_elem_size;
    uint16_t cmd_q;
    uint32_t rsp_capacity;
    uint32_t rsp_elem_size;
    uint16_t rsp_q;
    uint8_t enable_1;
    uint8_t enable_2;
} mesh_gw_task_obj;
typedef struct {
    mesh_gw_task_obj *slot[2];
    uint8_t count;
} mesh_gw_task_obj_reg;
int mesh_gw_task_obj_create(uint32_t cmd_capacity, uint32_t cmd_elem_size, uint32_t rsp_capacity,
                            uint32_t rsp_elem_size, mesh_gw_task_obj *obj);
void mesh_gw_task_obj_enable_1(uint8_t value, mesh_gw_task_obj *obj);
void mesh_gw_task_obj_enable_2(uint8_t value, mesh_gw_task_obj *obj);
int mesh_gw_task_obj_register(mesh_gw_task_obj_reg *reg, mesh_gw_task_obj *obj);
mesh_gw_task_obj_reg *mesh_gw_task_obj_registry(void);

// Test access: every queue destroyed, the mutex table and the registry as in a fresh process (the
// timer module must be stopped first).
void mesh_gw_util_reset(void);

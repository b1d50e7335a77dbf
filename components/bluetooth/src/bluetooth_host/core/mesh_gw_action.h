// Command action table of the mesh-gateway core: one row per command id with its handler, the
// sizes of its work area and result record, and its response id.
#pragma once

#include <stdint.h>

// One running action: result record (of the row's result size, or null; it carries the status
// byte, 1 done, 0 failed), argument bytes, and the state (0 at start, 1 finished, 2 and up for the
// steps of longer actions).
typedef struct {
    void *result;
    const void *arg;
    uint32_t state;
} mesh_gw_action_ctx;

// Handler result: 0 no error, 1 a step failed, 2 out of memory.
typedef int (*mesh_gw_action_fn)(mesh_gw_action_ctx *ctx);

typedef struct {
    mesh_gw_action_fn handler;
    uint32_t work_size;
    uint32_t result_size;
    uint32_t cmd_id;
    uint32_t rsp_id;
} mesh_gw_cmd_action;

int mesh_gw_action_noop(mesh_gw_action_ctx *ctx);
// The argument's first byte becomes the print-level mask; the result byte (when given) 1.
int mesh_gw_action_set_print_level(mesh_gw_action_ctx *ctx);

// The rows served so far (commands 43 and 44); the core's other rows join them.
extern const mesh_gw_cmd_action mesh_gw_cmd_action_table[];
extern const uint32_t mesh_gw_cmd_action_num;

// The mesh IV index kept in step with the cloud: at start the cloud's value raises the stack's,
// then every 60 s the stack is checked, a moderate increase reported and an implausible jump set
// back.
#pragma once

#include <stdint.h>

#define GW_MESH_IV_MAX_VALID 4000u
#define GW_MESH_IV_STEP_MAX 41u

int gw_mesh_ivindex_init(void);
int gw_mesh_ivindex_sync_start(void);
int gw_mesh_ivindex_sync_stop(void);
// The first (IV index, sequence number) read from the stack: 0, or -6 none yet, -2 null out.
int gw_mesh_ivindex_first_get(uint32_t *iv_index, uint32_t *seq);

// The steps the module's timer runs (state 2: the cloud get, state 3: the periodic check).
void gw_mesh_ivindex_step(void);
int gw_mesh_ivindex_get_cb(void *data, uint32_t try_cnt);
void gw_mesh_ivindex_check(void);
int gw_mesh_ivindex_report_cb(void *data, uint32_t try_cnt);

// Tests: the state (-1 none) and a fresh start.
void gw_mesh_ivindex_state_get(int64_t *last, int64_t *cloud, int *state);
void gw_mesh_ivindex_reset(void);
// Tests: started without the pool's timed steps (the test runs the steps itself).
void gw_mesh_ivindex_started_set(int on);

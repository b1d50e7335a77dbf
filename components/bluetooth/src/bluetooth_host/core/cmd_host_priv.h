// The NCP host task's own record, shared by its source files.
#pragma once

#include "bluetooth_host/core/cmd_host.h"

#include <stdint.h>

#include <mutex>

#define CMD_HOST_WATCHDOG_MS 5000
#define CMD_HOST_BEACON_FIRST_MS 10000

typedef struct {
    volatile uint32_t state; // BLE_START .. GET_CMD
    volatile uint32_t step;  // BLE_BOOT: 1 once the boot was handled; NCP_UPGRADE: 0-2; GET_CMD: pending request
    volatile uint32_t arg;   // NCP_UPGRADE: image choice (0 new, 1 backup); GET_CMD: time of the pending mark
    volatile uint8_t reset_request;
    uint8_t soft_reset_count; // rungs of the ladder since the last mesh start-up
    char version[16];
    std::mutex version_mu;
    volatile uint8_t event_report;
    volatile uint8_t slave_mode;
    volatile uint8_t central_link;
    volatile uint8_t iv_update_done;
    uint8_t booted;     // an application start-up after a system boot succeeded
    uint8_t dfu_booted; // the NCP reported its DFU boot
    uint64_t watchdog_due_ms; // 0: stopped
    uint64_t beacon_due_ms;   // 0: stopped
    CMD_HOST_HARD_RESET_CB hard_reset_cb;
} CMD_HOST_WORK_MGR_S;

extern CMD_HOST_WORK_MGR_S gs_host_work_mgr;

void cmd_host_state_set(uint32_t state, uint32_t step);
void cmd_host_ncp_version_set(const char *version);
void cmd_host_iv_test_recover_set(uint8_t mode, uint8_t recovery);

// The NCP host task's own record, shared by its source files.
#pragma once

#include "core/cmd_host.h"
#include "pal_wake.h"

#include <stdint.h>

#include <mutex>

// NCP event id words (header AND 0xFFFF00F8).
constexpr uint32_t EVT_DFU_BOOT = BGLIB_EVT_ID(0x00, 0x00);
constexpr uint32_t EVT_DFU_BOOT_FAILED = BGLIB_EVT_ID(0x00, 0x01);
constexpr uint32_t EVT_SYSTEM_BOOT = BGLIB_EVT_ID(0x01, 0x00);
constexpr uint32_t EVT_SOFT_TIMER = BGLIB_EVT_ID(0x0C, 0x00);
constexpr uint32_t EVT_CONN_OPENED = BGLIB_EVT_ID(0x08, 0x00);
constexpr uint32_t EVT_CONN_CLOSED = BGLIB_EVT_ID(0x08, 0x01);
constexpr uint32_t EVT_IV_RECOVERY_NEEDED = BGLIB_EVT_ID(0x14, 0x0B);
constexpr uint32_t EVT_IV_UPDATE_STATE = BGLIB_EVT_ID(0x14, 0x0C);
constexpr uint32_t EVT_PROV_INITIALIZED = BGLIB_EVT_ID(0x15, 0x00);
constexpr uint32_t EVT_PROV_FAILED = BGLIB_EVT_ID(0x15, 0x01);
constexpr uint32_t EVT_PROV_PROVISIONED = BGLIB_EVT_ID(0x15, 0x02);
constexpr uint32_t EVT_PROV_UNPROV_BEACON = BGLIB_EVT_ID(0x15, 0x03);
constexpr uint32_t EVT_PROV_DDB_LIST = BGLIB_EVT_ID(0x15, 0x09);
constexpr uint32_t EVT_VENDOR_RECEIVE = BGLIB_EVT_ID(0x19, 0x00);
constexpr uint32_t EVT_GENERIC_SERVER_STATUS = BGLIB_EVT_ID(0x1E, 0x00);
constexpr uint32_t EVT_CFG_APPKEY_STATUS = BGLIB_EVT_ID(0x27, 0x04);
constexpr uint32_t EVT_CFG_BINDING_STATUS = BGLIB_EVT_ID(0x27, 0x07);
constexpr uint32_t EVT_CFG_MODEL_SUB_STATUS = BGLIB_EVT_ID(0x27, 0x0B);
constexpr uint32_t EVT_CFG_SUBS_LIST = BGLIB_EVT_ID(0x27, 0x0C);
constexpr uint32_t EVT_CFG_SUBS_LIST_END = BGLIB_EVT_ID(0x27, 0x0D);
constexpr uint32_t EVT_CFG_NETTX_STATUS = BGLIB_EVT_ID(0x27, 0x14);
constexpr uint32_t EVT_CFG_DCD_DATA = BGLIB_EVT_ID(0x27, 0x19);
constexpr uint32_t EVT_CFG_DCD_END = BGLIB_EVT_ID(0x27, 0x1A);
constexpr uint32_t EVT_SCAN_REPORT = BGLIB_EVT_ID(0x03, 0x00);
constexpr uint32_t EVT_CONN_PHY = BGLIB_EVT_ID(0x08, 0x04);
constexpr uint32_t EVT_MTU = BGLIB_EVT_ID(0x09, 0x00);
constexpr uint32_t EVT_SERVICE = BGLIB_EVT_ID(0x09, 0x01);
constexpr uint32_t EVT_CHARACTERISTIC = BGLIB_EVT_ID(0x09, 0x02);
constexpr uint32_t EVT_DESCRIPTOR = BGLIB_EVT_ID(0x09, 0x03);
constexpr uint32_t EVT_CHAR_VALUE = BGLIB_EVT_ID(0x09, 0x04);
constexpr uint32_t EVT_PROC_COMPLETED = BGLIB_EVT_ID(0x09, 0x06);
constexpr uint32_t EVT_USER_WRITE = BGLIB_EVT_ID(0x0A, 0x02);
constexpr uint32_t EVT_CHAR_STATUS = BGLIB_EVT_ID(0x0A, 0x03);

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
    volatile uint8_t central_link; // a link with the gateway as master is open
    uint8_t central_conns[32];     // their connection handles, one bit each
    volatile uint8_t iv_update_done;
    uint8_t booted;     // an application start-up after a system boot succeeded
    uint8_t dfu_booted; // the NCP reported its DFU boot
    uint8_t ncp_alive;  // the version was read or the application start-up succeeded
    uint64_t watchdog_due_ms; // 0: stopped
    // The beacon timer: stopped and started from other threads while the loop re-arms it, so
    // both fields are read and written under beacon_mu.
    std::mutex beacon_mu;
    uint64_t beacon_due_ms; // the beacon timer's expiry, 0: stopped
    uint8_t beacon_due;     // set by the beacon timer, consumed by the loop
    CMD_HOST_HARD_RESET_CB hard_reset_cb;
} CMD_HOST_WORK_MGR_S;

extern CMD_HOST_WORK_MGR_S gs_host_work_mgr;

// The host loop's wake-up (cmd_host_wake signals it).
PAL_WAKE_S *cmd_host_wake_obj(void);

void cmd_host_state_set(uint32_t state, uint32_t step);
// Starts the beacon timer due_ms from now; 0 stops it and drops a beacon already due.
void cmd_host_beacon_arm(uint64_t due_ms);
void cmd_host_ncp_version_set(const char *version);
void cmd_host_iv_test_recover_set(uint8_t mode, uint8_t recovery);
// One pass of the upgrade machine; true when it did something (step 1 only waits).
bool cmd_host_ncp_upgrade_step(void);
// Marks a central connection open (1) or closed (0); the central link flag follows the set.
void cmd_host_central_conn_set(uint8_t conn, int open);

// Zigbee gateway core: the NCP and device firmware updates as the gateway side steers them. The
// host moves the images (ota-files/NcpUpgrade.ota, ota-files/ZigbeeDevUpgrade.ota); this module
// starts a transfer with one message, supervises it with timers, reports the progress to the
// cloud and cleans up at the end. Timers run their work on the system work queue.
#pragma once

#include <stdint.h>

#define Z3_OTA_START_MS 5000
#define Z3_OTA_TRANSFER_MS 60000
#define Z3_OTA_RESTART_MS 30000
#define Z3_OTA_DOWNLOAD_MS 10000

typedef void (*Z3_NCP_UPGRADE_CB)(int result);
// A non-null callback replaces the kept one; message 0x08. 0 or -1.
int kora_z3_ncp_upgrade_start(Z3_NCP_UPGRADE_CB cb);
// Hands an NCP update's result to the kept callback (1 success, 0 failure).
void kora_z3_ncp_upgrade_result(int result);

// Starts the transfer to a device (0x09, then every 5 s until the device asks for the image).
int kora_z3_dev_upgrade_notify(const char *dev_id, uint32_t size);
int kora_z3_dev_ota_is_running(void);
void kora_z3_dev_ota_set_running(int flag);
// An MCU update of the reliable transport runs (changes what the timers do).
void kora_z3_dev_ota_set_mcu(int flag);
// The MCU update of the reliable transport: begin arms the start timer (30 s, cyclic) for the
// device and marks an MCU update running (0, -1 timer error, -2); a served block request stops
// the start timer and restarts the transfer timer (60 s, once; 0 or the timer's error); end stops
// both and clears the marks. The start and transfer timers then end a stalled MCU update.
#define Z3_MCU_OTA_START_MS 30000
int kora_z3_mcu_ota_begin(const char *dev_id);
int kora_z3_mcu_ota_block_served(void);
void kora_z3_mcu_ota_end(void);
int kora_z3_dev_ota_is_mcu(void);
void kora_z3_dev_ota_cur_id(char out[17]);
// The download of a device image: progress reported every 10 s from the download record.
typedef struct {
    uint8_t fw_type;
    int percent;
} z3_ota_download_rec;
void kora_z3_dev_ota_download_watch(const char *dev_id, const z3_ota_download_rec *rec);
// The download's new percentage for the progress report.
void kora_z3_dev_ota_download_percent(int percent);
void kora_z3_dev_ota_download_unwatch(void);
void kora_z3_dev_ver_resync(const char *dev_id);
// Ends a running device update (timers stopped, the flag cleared).
void kora_z3_dev_ota_done(void);

// Handlers of 0x1008, 0x1009 and 0x100A.
int kora_z3_ncp_upgrade_result_handle(const uint8_t *payload, uint32_t len);
int kora_z3_dev_ota_result_handle(const uint8_t *payload, uint32_t len);
int kora_z3_dev_ota_progress_handle(const uint8_t *payload, uint32_t len);

// The percentage of a transfer at offset of size after a download base (1..4, else 5): 2..97.
int kora_z3_ota_percent(int base, uint32_t offset, uint32_t size);
// The download base of a download percentage: 0..5.
int kora_z3_ota_download_base(int percent);
// "%d.%d.%d" of a version byte (bits 7-6, 5-4, 3-0).
void kora_z3_ota_ver_text(uint8_t v, char out[12]);

// Timer callbacks (the work they run).
void kora_z3_ota_start_timer_cb(void);
void kora_z3_ota_transfer_timer_cb(void);
void kora_z3_ota_restart_timer_cb(void);
void kora_z3_ota_download_timer_cb(void);

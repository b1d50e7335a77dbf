// Zigbee gateway core: MCU firmware update of a device with an updatable MCU (uddd bit 23) over the
// reliable private protocol. The gateway announces the image (0x12), answers the device's block
// requests (0x13 -> 0x14) from one image file or two (file 1 holding bytes 0..0x1FFFF), reports
// the progress, takes the device's result (0x15) and queries (0x10) and records (0x11) the MCU
// version. The start and transfer timers of kora_z3_ota end a stalled update.
#pragma once

#include "kora_svc_upgrade.h"
#include "subdev_core.h"

#include <stdint.h>

#define MCU_OTA_FW_TYPE 9
#define MCU_OTA_FILE1_SIZE 0x20000
#define MCU_OTA_PATH_MAX 128
#define MCU_OTA_BLOCK_MAX 64

// 0; -2 bad argument; -4 unknown device or one without MCU update; -1 file, send or timer error.
int kora_reliable_mcu_update_start(const char *dev_id, const ug_info *info, int two_files, const char *path1,
                                   const char *path2);
// Handlers of 0x11, 0x13 and 0x15 (payloads begin with the sequence number): 0, or -2.
int kora_reliable_mcu_ver_report(subdev_dev_if *dev, const uint8_t *data, int len);
int kora_reliable_mcu_block_request(subdev_dev_if *dev, const uint8_t *data, int len);
int kora_reliable_mcu_update_result(subdev_dev_if *dev, const uint8_t *data, int len);
// Queues the version query 0x10: the queue's result, or -2.
int kora_reliable_mcu_ver_query(const char *dev_id);
// Ends any MCU update: timers, marks, image files, update record.
void kora_reliable_mcu_ota_reset(void);
// "major.minor.patch" to bits 7-6, 5-4, 3-0 (each part truncated to its bits).
uint8_t kora_reliable_mcu_ver_to_byte(const char *ver);
void kora_reliable_mcu_byte_to_ver(uint8_t v, char out[12]);
// 1 for an encrypted lock of sub-type 0 whose MCU version is 1.1.8 (0x58) or later.
int kora_reliable_mcu_ver_query_needed(const char *ver, uint32_t uddd);
// The image file(s) readable: 0, -1.
int kora_reliable_mcu_file_check(int two_files, const char *path1, const char *path2);
// size bytes (1..64) of the running update's image at offset (at most its size): 0 with out_len,
// -2 out of range, -1 file error (both files closed).
int kora_reliable_mcu_file_read(uint32_t offset, int size, uint8_t *buf, int *out_len);
// Sum of the image's bytes (32 bits, wrapping) into out: 0, -1.
int kora_reliable_mcu_file_sum(int two_files, const char *path1, const char *path2, uint32_t *out);
// Sends the update notify of the running update to dev: the queue's result.
int kora_reliable_mcu_notify(const subdev_dev_if *dev);

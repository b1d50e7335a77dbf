// NCP firmware update over the NCP's standalone bootloader: launch, the text menu ("BL >"), the
// XMODEM-CRC upload of the OTA file's upgrade-image element, and the run choice. A backup pair of
// the image and its marker lives from before the first block to after the last, so an update cut
// short is run again at the next NCP start.
#pragma once

#include "ota-storage.h"

#include <stdint.h>

#define NCP_BOOTLOADER_PROMPT "BL >"
#define NCP_BOOTLOADER_WAIT_MS 5000   // wait for each byte from the bootloader
#define NCP_BOOTLOADER_SETTLE_MS 4000 // before the menu, and around the run choice
#define NCP_BOOTLOADER_MENU_BYTES 200
#define NCP_BOOTLOADER_START_BYTES 512
#define NCP_EBL_CHUNK 128
#define NCP_BOOTLOADER_NORMAL_MODE 1

// The whole update of NcpUpgrade.ota's element tag: true when sent and the NCP was told to run
// it. A false result re-initialises the NCP with the firmware it runs.
bool kora_ncp_bootload(uint16_t tag);
// Sends the element tag of the checked OTA image.
bool kora_ncp_ebl_transfer(const ota_image *image, uint16_t tag);
// Opens the bootloader port and enters download mode.
bool kora_ncp_bootloader_comm_start(void);
// Closes the bootloader port when it is open.
void kora_ncp_bootloader_comm_end(void);
bool checkForBootloaderMenu(void);
bool checkForXmodemStart(void);
bool kora_ncp_bootloader_reboot(void);
bool emAfBootloadSendData(const uint8_t *data, uint16_t length);
bool emAfBootloadWaitChar(uint8_t *data, bool expect, uint8_t expected);

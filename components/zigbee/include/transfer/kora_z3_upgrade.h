// Coordinator and device firmware images: the download is started, written into
// cache_path + "ota-files" and, once the download ended well with every byte of the announced size
// in the file, handed to the NCP update, the device's Zigbee OTA offer or the MCU update.
#pragma once

#include "kora_svc_upgrade.h"

#include <stdint.h>

#define Z3_UG_FOLDER "ota-files"
#define Z3_UG_NCP_FILE "NcpUpgrade.ota"
#define Z3_UG_DEV_FILE "ZigbeeDevUpgrade.ota"
#define Z3_UG_NCP_INSTALLED_FILE "ncp_installed_ver" // in the storage folder
#define Z3_UG_RCP_FOLDER "rcp-ota-files"
#define Z3_UG_RCP_FILE "RCPUpgrade.ota"
#define Z3_UG_DEV_MAX 0x100000 // largest device image
#define Z3_UG_TP_NCP 3
#define Z3_UG_TP_MCU 9
#define Z3_UG_DOWNLOAD_FAIL (-23)

// The coordinator's image (firmware type 3). 0, -2, -4 (another type, the running version, or the
// version installed last while the NCP still reports the version it reported after that install),
// or the error of a step.
int kora_z3_ncp_upgrade(const ug_info *fw);
// The NCP update ended (installed 1: the NCP reported it done). The version of the image this path
// handed to it is then kept in the storage folder (synced) before the reboot; a failed update keeps
// nothing. 0, or -1 when the version could not be written.
int kora_z3_ncp_upgrade_ended(int installed);
// The NCP reported its version: the first report after a kept install is kept beside it (the
// version an offer of that image again is refused under). 0, or -1 when it could not be written.
int kora_z3_ncp_ver_reported(const char *ver);
// A reset to factory: the kept install is forgotten. 0, or -1 when the file could not be removed.
int kora_z3_ncp_installed_clear(void);
// kora_z3_dev_upgrade (kora_z3_core.h) takes a device's image: Zigbee OTA (3) or MCU (9); 0, -2,
// -1 while an update runs, -4 an image above 1 MiB, or the error of a step.

// The image folder (cache_path + "ota-files") into out. 0, or -1 when cache_path is unset or the
// folder does not fit.
int kora_z3_upgrade_folder(char *out, uint32_t size);

// Manufacturing NCP update hooks that nothing calls; each logs and gives 0.
int kora_z3_ncp_mf_upgrade_handle(void);
int kora_z3_ncp_mf_upgrade_start(void);
int kora_z3_ncp_mf_upgrade_check(void);
int kora_z3_ncp_upgrade_complete(void);

// The MCU update of the reliable transport (one or two image files).
int kora_reliable_mcu_update_start(const char *dev_id, const ug_info *fw, int two_files, const char *file1,
                                   const char *file2);

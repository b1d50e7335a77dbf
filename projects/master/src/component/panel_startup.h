// Steps of the master's start-up that main runs between the data centres and the process registry.
#pragma once

namespace app {

#define PANEL_APP_VERSION "1.2.4"
#define PANEL_VERSION_FILE "/customer/quarn-app-version"
#define PANEL_OTA_WAIT_S 32

// Writes the application version and a newline to /customer/quarn-app-version through the shell
// (the result is ignored) and logs "IOT version: 1.2.4".
void quarn_mark_ver();

// Finishes a firmware update left pending before the last reboot: when "ota_update_flag" is stored
// true in "dc_cfg", waits until it is stored false, at most wait_s seconds (printing "pro
// updating" once a second), reports the result to the installer in engineering work mode, stores
// false for "ota_update_flag" and "ota_reboot_flag" and reboots (does not return). Without a
// pending update, or without "dc_cfg", it returns at once.
void ota_init(int wait_s = PANEL_OTA_WAIT_S);

// Starts the installer service on the thread "inst_start": the discovery service (its start holds
// that thread until its socket is set up), then the TFTP server. Returns at once.
void installer_start();

} // namespace app

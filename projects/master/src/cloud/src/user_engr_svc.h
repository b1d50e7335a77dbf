// The panel's hooks for the installer's engineering mode: its storage folders and the
// engineering callbacks of the gateway layer.
#pragma once

namespace app {

int user_engr_svc_init(const char *pid);
int user_engr_path_init(const char *storage_path);
const char *user_engr_get_path();

int __engr_gw_process_cb(int status);
int __engr_finished_cb();
int __engr_cfg_sync_cb();
int __engr_cfg_remove_cb();

} // namespace app

// Board files that a PC root lacks and the master cannot start without.
#pragma once

namespace app {

// PC builds only (nothing on the board): when missing, writes the gateway layer's application
// configuration /appconfigs/config_pro.json and the local device type /appconfigs/dev.cfg (1, a
// switch panel) with the values of the maker's factory image, and the settings of the outside
// addresses, /appconfigs/netcheck.json, /appconfigs/installer.json and /appconfigs/logserver.json,
// with loopback in place of
// the board's hosts. Existing files are left alone. Returns 0, or -1 when a file could not be
// written.
int panel_pc_layout();

// PC builds only: the master's System V queue and heartbeat segment are removed when the run ends
// (SIGINT shutdown, a recorded reboot, exit), so that a PC is left as it was. On the board they
// stay for the next start, which reuses them.
void panel_pc_remove_ipc_at_end();

// For an end by _exit (which runs no exit handlers): removes them now when
// panel_pc_remove_ipc_at_end was called (PC builds), else nothing.
void panel_pc_remove_ipc_now();

} // namespace app

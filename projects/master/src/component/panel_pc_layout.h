// Board files that a PC root lacks and the master cannot start without.
#pragma once

namespace app {

// PC builds only (nothing on the board): when missing, writes the gateway layer's application
// configuration /appconfigs/config_pro.json and the local device type /appconfigs/dev.cfg (1, a
// switch panel) with the values of the maker's factory image. Existing files are left alone.
// Returns 0, or -1 when a file could not be written.
int panel_pc_layout();

} // namespace app

// LAN frames as other subsystems read them.
#pragma once

#include <stdint.h>

// The 32-bit big-endian command of a LAN frame: at byte 10 of a frame that begins 00 00 66 99,
// at byte 8 of one that begins 00 00 55 AA. 0, or -2 for any other or too short frame.
int gw_qx_lan_frame_get_cmd(const uint8_t *frame, uint32_t len, uint32_t *cmd);

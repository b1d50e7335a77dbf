// Reading the command of a LAN frame.
#include "lan_frame.h"

#include "pal_log.h"

#include <string.h>

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int gw_qx_lan_frame_get_cmd(const uint8_t *frame, uint32_t len, uint32_t *cmd)
{
    if (!frame || !cmd) {
        PR_ERR("%s null", !frame ? "frame" : "cmd");
        return -2;
    }
    static const uint8_t v35[4] = {0x00, 0x00, 0x66, 0x99};
    static const uint8_t v33[4] = {0x00, 0x00, 0x55, 0xAA};
    // The length is checked although callers need not give it: nothing is read past the frame.
    if (len >= 14 && !memcmp(frame, v35, 4)) {
        *cmd = be32(frame + 10);
        return 0;
    }
    if (len >= 12 && !memcmp(frame, v33, 4)) {
        *cmd = be32(frame + 8);
        return 0;
    }
    return -2;
}

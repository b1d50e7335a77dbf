// A lock's frame on cluster 0xEF00 as the uplink takes it, for the self-encrypting line's tests.
#pragma once

#include "kora_encrypt.h"
#include "kora_reliable.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_uplink.h"
#include "subdev_sdk_api.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace lockt {

// The frame (wire form) of device id through the uplink's decryption when it needs one (enc, and
// not an MCU-upgrade or authorisation-key command), then the dispatch: the dispatch's result, or
// the decryption's error; after -2001 the payload handed back into back.
inline int lock_frame_in(const char *id, uint8_t cmd, const std::vector<uint8_t> &wire, std::vector<uint8_t> *back,
                         bool enc)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    kora_z3_id_to_eui(id, m.eui64);
    m.cluster_id = 0xEF00;
    m.cmd_type = 2;
    m.cmd_id = cmd;
    std::vector<uint8_t> buf(1200);
    uint32_t n = (uint32_t)wire.size();
    if (enc && !kora_z3_is_mcu_ota_or_authkey_cmd(0xEF00, cmd)) {
        uint8_t *out = nullptr;
        int r = encrypt_decode(&m, id, wire.data(), n, kora_encrypt_ctx_get(), &out, &n);
        if (r != 0)
            return r;
        if (n)
            memcpy(buf.data(), out, n);
        free(out);
    } else if (n) {
        memcpy(buf.data(), wire.data(), n);
    }
    int r = kora_reliable_frame_process(kora_iot_get_dev_if(id), &m, buf.data(), &n);
    if (back)
        *back = std::vector<uint8_t>(buf.begin(), buf.begin() + n);
    return r;
}

} // namespace lockt

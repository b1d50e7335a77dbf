// The mesh command set's one exchange on the BGLib transport: build, send and read the response
// under the BGAPI mutex, so that no other command can touch the shared buffers in between.
#include "mesh_host/kora_gecko_mesh_cmd.h"

#include "kora_ble_host.h"

#include <string.h>

int kora_gecko_mesh_exchange(uint8_t cls, uint8_t id, const uint8_t *payload, uint16_t len, uint8_t *ret,
                             uint16_t ret_cap, uint16_t *ret_len)
{
    if (ret_len)
        *ret_len = 0;
    bglib_lock();
    int rt = kora_ble_host_cmd(cls, id, payload, len);
    if (rt == 0 && ret && ret_cap) {
        const bglib_msg *rsp = bglib_rsp_buf();
        uint32_t got = BGLIB_HDR_LEN(rsp->header);
        uint32_t n = got > 2 ? got - 2 : 0;
        if (n > ret_cap)
            n = ret_cap;
        memcpy(ret, rsp->payload + 2, n);
        if (ret_len)
            *ret_len = (uint16_t)n;
    }
    bglib_unlock();
    return rt;
}

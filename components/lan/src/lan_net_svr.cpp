// The listen server's frame-key-2 frames: 3.x frames with a return code, seq 0, command 19.
#include "lan_frame.h"
#include "lan_frame_priv.h"

#include "lan_net_svr_key.h"
#include "pal_log.h"

namespace {
#define LAN_NET_SVR_CMD 19
uint32_t s_read_fail_cnt;
} // namespace

int lan_encrpt_frame_key2(const uint8_t *payload, uint32_t len, uint8_t **out, uint32_t *out_len)
{
    if ((!payload && len) || !out || !out_len)
        return -2;
    lan_net_svr_key_once();
    int ret = lan_v3_frame_build(0, LAN_NET_SVR_CMD, 1, 0, payload, len, lan_net_svr_key_get(), nullptr, out, out_len);
    if (ret == -3) {
        PR_ERR("mlp_gw_send_da error");
        return -5;
    }
    return ret;
}

int lan_decrpt_frame_key2(const uint8_t *in, uint32_t in_len, uint8_t **data, uint32_t *data_len)
{
    lan_net_svr_key_once();
    return lan_v3_frame_read(in, in_len, lan_net_svr_key_get(), data, data_len, &s_read_fail_cnt, 1);
}

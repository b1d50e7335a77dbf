// Unbind, reset, exception unbind, pass-through and time from the paired phone.
#include "ble_dp_cmd.h"

#include "gw_cntl.h"
#include "pal_log.h"
#include "uni_time.h"

#include <atomic>

namespace {

std::atomic<bt_unbind_action> s_unactive{nullptr};
std::atomic<bt_unbind_action> s_reset{nullptr};
std::atomic<uint8_t> s_expt_unbind{1};

void answer_ok(const ble_cmd *req)
{
    uint8_t zero = 0;
    ble_cmd a{req->sn, req->cmd, 1, &zero, 0};
    kora_ble_sdk_send(&a);
}

void run(bt_unbind_action act)
{
    const uint8_t req[8] = {1};
    if (act)
        act(req);
}

} // namespace

void bt_unbind_cb_set(bt_unbind_action unactive, bt_unbind_action reset)
{
    s_unactive.store(unactive);
    s_reset.store(reset);
}

void bt_expt_unbind_disable(void)
{
    s_expt_unbind.store(0);
    PR_NOTICE("expt unbind disabled!");
}

void bt_set_time(const uint8_t *data, uint32_t len)
{
    if (len != 15 || !data) {
        PR_ERR("bt_set_time len err:%d!", (int)len);
        return;
    }
    uint64_t ms = 0;
    bool all_zero = true;
    for (int i = 0; i < 13; i++) {
        if (data[i] < '0' || data[i] > '9') {
            PR_ERR("bt_set_time len err:%d!", (int)len); // not a time: drop it like a bad length
            return;
        }
        if (data[i] != '0')
            all_zero = false;
        ms = ms * 10 + (uint64_t)(data[i] - '0');
    }
    if (all_zero)
        return;
    uint32_t t = (uint32_t)((ms + 500) / 1000);
    int16_t zone = (int16_t)(data[13] << 8 | data[14]);
    if (get_gw_nw_status() == 2)
        return;
    uint32_t now = uni_time_get_posix();
    if (uni_time_check_status() == 0 && t <= now && t + 5 >= now)
        return;
    PR_NOTICE("BT upd local time:%u, zone:%d", t, zone);
    uni_time_set(t, 1);
    uni_set_time_zone_seconds(zone * 36);
}

void bt_cmd_handle(const ble_cmd *cmd)
{
    switch (cmd->cmd) {
    case BLE_CMD_UNBIND:
        PR_NOTICE("Rev Unbind Cmd:%d", cmd->cmd);
        answer_ok(cmd);
        run(s_unactive.load());
        break;
    case BLE_CMD_EXPT_UNBIND: {
        answer_ok(cmd);
        uint8_t act = get_gw_active_stat();
        if (s_expt_unbind.load() && (act == 2 || act == 4))
            run(s_unactive.load());
        break;
    }
    case BLE_CMD_RESET:
        answer_ok(cmd);
        run(s_reset.load());
        break;
    case BLE_CMD_PASSTHROUGH:
        PR_DEBUG("Passthough len:%d", cmd->len); // a decrypted body: its bytes are not dumped
        break;
    case BLE_CMD_TIME:
        bt_set_time(cmd->data, cmd->len);
        break;
    default:
        break;
    }
}

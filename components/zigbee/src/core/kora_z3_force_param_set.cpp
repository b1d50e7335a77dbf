/*
 * Keeps one forced transmit-power byte in memory and in a key-value table, and passes CCA and
 * channel requests on towards the radio. Init opens the table and loads the saved byte. Until that
 * has succeeded, setting a power still updates memory and calls the radio setter, but it returns
 * -1 without writing the table. One mutex guards the byte and the init flag; the CCA and channel
 * functions use neither.
 */
#include "kora_z3_force_param.h"

#include "kora_z3_core.h"
#include "kora_z3_msg.h"
#include "kora_z3_radio.h"
#include "kora_zigbee_api.h"
#include "pal_log.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "z3_host_msg.h"

#include <mutex>
#include <string.h>

namespace {

std::mutex s_mu;
uint8_t s_inited = 0;
uint8_t s_tx_power = 0;

} // namespace

int kora_z3_set_cca_level(uint8_t level)
{
    PR_NOTICE("zigbee set cca_level: 0x%08x", level);
    host_msg m;
    memset(&m, 0, sizeof(m));
    m.id = HOST_MSG_SET_NCP_CCA;
    m.payload[0] = level;
    return kora_z3_MsgSendTo(&m);
}

int kora_z3_force_param_init(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (s_inited)
        return 0;
    int rc = rcd_db_create(Z3_FORCE_PARAM_TABLE, 1024);
    // A table that is already open counts as success. Any other error leaves s_inited at 0, so a
    // later call tries again.
    if (rc != 0 && rc != RCD_ERR_ALREADY_OPEN) {
        PR_ERR("rcd_db_create fail, %s ret:%d", Z3_FORCE_PARAM_TABLE, rc);
        return rc;
    }
    s_inited = 1;
    uint8_t *data = nullptr;
    uint32_t len = 0;
    if (rcd_entry_kv_read(Z3_FORCE_PARAM_TABLE, Z3_FORCE_PARAM_TX_POWER, &data, &len) == 0 && data) {
        // A record of another length is ignored but still freed, and s_tx_power keeps its value.
        if (len == 1) {
            s_tx_power = data[0];
            PR_NOTICE("zigbee set force_tx_power %d", s_tx_power);
        }
        pal_free(data);
    }
    return 0;
}

int kora_z3_set_force_tx_power_kept(uint8_t power)
{
    {
        std::lock_guard<std::mutex> g(s_mu);
        s_tx_power = power;
    }
    kora_z3_set_force_tx_power((int8_t)power); // the byte holds a signed dBm value
    std::lock_guard<std::mutex> g(s_mu);
    if (!s_inited) {
        PR_ERR("zigbee_force_param rcd not init.");
        return -1;
    }
    int rc = rcd_entry_kv_write(Z3_FORCE_PARAM_TABLE, Z3_FORCE_PARAM_TX_POWER, &power, 1);
    if (rc != 0)
        PR_ERR("zigbee_force_param insert rcd fail, power: %d", power);
    return rc;
}

uint8_t kora_z3_get_force_tx_power(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_tx_power;
}

int kora_z3_channel_change(uint8_t channel)
{
    zigbee_nw_state *st = kora_zigbee_get_nw_info();
    PR_NOTICE("Gw channel:%d change to :%d.", st ? st->channel : 0, channel);
    // Up to three rounds of request, 1000 ms pause and read-back. A round succeeds when the read
    // works and returns the requested channel.
    for (int attempt = 0; attempt < 3; attempt++) {
        kora_z3_change_channel(channel);
        kora_z3_msg_pause(1000);
        uint8_t now = 0;
        if (kora_z3_get_channel(&now) == 0 && now == channel) {
            kora_z3_gw_info_post_start();
            return 0;
        }
    }
    PR_ERR("Gw channel change to %d fail", channel);
    return -1;
}

int kora_z3_force_channel(uint8_t channel, uint8_t flash_set)
{
    // 0 selects the stored channel; otherwise 11 to 26 pass, so 10 and 27 return -1.
    if (channel != 0 && (channel < 11 || channel > 26)) {
        PR_ERR("channel param is invalid, force channel set failed.");
        return -1;
    }
    if (flash_set != 0) {
        PR_ERR("param is invalid, force channel set failed.");
        return -1;
    }
    if (channel == 0) {
        uint32_t stored = 0;
        if (kora_zigbee_app_channel_get(&stored) != 0)
            return -1;
        channel = (uint8_t)stored;
    }
    kora_z3_channel_change(channel);
    return 0;
}

void kora_z3_force_param_reset_for_test(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    s_inited = 0;
    s_tx_power = 0;
}

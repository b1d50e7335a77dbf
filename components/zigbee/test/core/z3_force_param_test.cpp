// Forced radio parameters of the gateway side against the Python fake host: the CCA level in
// message 0x2012, the forced transmit power kept in its record table across a restart, and the
// forced channel with its three attempts.
#include "z3_core_fixture.h"

#include "kora_z3_force_param.h"
#include "kora_z3_radio.h"
#include "rcd_db.h"

namespace {

using namespace zcf;
using ForceParam = CoreFixture;

TEST_F(ForceParam, CcaLevelGoesToTheHost)
{
    for (uint8_t level : {0, 2, 4}) {
        ASSERT_EQ(0, kora_z3_set_cca_level(level));
        std::vector<std::vector<uint8_t>> all;
        EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_SET_NCP_CCA}, received(&all));
        ASSERT_EQ(1u, all.size());
        EXPECT_EQ(level, all[0][4]);
        EXPECT_EQ(std::vector<uint8_t>(all[0].begin() + 5, all[0].begin() + 1204), std::vector<uint8_t>(1199, 0));
    }
    take_pauses();
}

TEST_F(ForceParam, ForcedPowerKeptAcrossARestart)
{
    kora_z3_force_param_reset_for_test();
    // Before the table is open: kept and applied, not stored.
    EXPECT_EQ(-1, kora_z3_set_force_tx_power_kept(7));
    std::vector<std::vector<uint8_t>> all;
    EXPECT_EQ(std::vector<uint32_t>{HOST_MSG_SET_FORCE_RADIO_POWER}, received(&all));
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ(7, all[0][4]);
    EXPECT_EQ(7, kora_z3_get_force_tx_power());

    ASSERT_EQ(0, rcd_db_init("/data"));
    kora_z3_force_param_reset_for_test();
    ASSERT_EQ(0, kora_z3_force_param_init());
    EXPECT_EQ(0, kora_z3_get_force_tx_power()) << "nothing was stored";
    ASSERT_EQ(0, kora_z3_set_force_tx_power_kept(9));
    received();
    kora_z3_force_param_reset_for_test(); // a restart
    ASSERT_EQ(0, kora_z3_force_param_init());
    EXPECT_EQ(9, kora_z3_get_force_tx_power());
    EXPECT_EQ(9, kora_z3_force_tx_power_get()) << "the country's default gives way to it";

    // A record of another length is not taken.
    const uint8_t two[2] = {5, 5};
    ASSERT_EQ(0, rcd_entry_kv_write(Z3_FORCE_PARAM_TABLE, Z3_FORCE_PARAM_TX_POWER, two, 2));
    kora_z3_force_param_reset_for_test();
    ASSERT_EQ(0, kora_z3_force_param_init());
    EXPECT_EQ(0, kora_z3_get_force_tx_power());
    rcd_entry_kv_delete(Z3_FORCE_PARAM_TABLE, Z3_FORCE_PARAM_TX_POWER);
    kora_z3_force_param_reset_for_test();
    take_pauses();
}

TEST_F(ForceParam, ForcedChannel)
{
    // The host reports channel 15 whenever it is asked.
    const std::vector<uint8_t> ch15 = {15};
    ASSERT_TRUE(host->command("answer 0x23 " + msg_hex(HOST_MSG_RADIO_CHANNEL, ch15)));
    ASSERT_EQ(0, kora_z3_change_channel(15));
    ASSERT_TRUE(wait_until([] { return kora_z3_get_radio_channel() == 15; }, 5000));
    received();
    take_pauses();

    const struct {
        uint8_t channel, flag;
        int rc;
        size_t sent; // messages to the host
    } refused[] = {{10, 0, -1, 0}, {27, 0, -1, 0}, {15, 1, -1, 0}, {0, 0, -1, 0}}; // 0: nothing stored
    for (const auto &c : refused) {
        EXPECT_EQ(c.rc, kora_z3_force_channel(c.channel, c.flag)) << (int)c.channel;
        EXPECT_EQ(c.sent, received(nullptr, 200).size());
    }

    // Taken at the first attempt: one move, one read-back.
    ASSERT_EQ(0, kora_z3_force_channel(15, 0));
    EXPECT_EQ((std::vector<uint32_t>{HOST_MSG_SET_RADIO_CHANNEL, HOST_MSG_GET_RADIO_CHANNEL}), received());
    EXPECT_EQ((std::vector<uint32_t>{100, 500, 100, 1000}), take_pauses());

    // Never taken: three attempts, still 0 from the forced channel.
    EXPECT_EQ(-1, kora_z3_channel_change(20));
    std::vector<std::vector<uint8_t>> all;
    std::vector<uint32_t> ids = received(&all);
    ASSERT_EQ(6u, ids.size());
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(i % 2 == 0 ? (uint32_t)HOST_MSG_SET_RADIO_CHANNEL : (uint32_t)HOST_MSG_GET_RADIO_CHANNEL, ids[i]);
    EXPECT_EQ(20, all[0][4]);

    // Channel 0: the stored application channel.
    const uint8_t stored[4] = {15, 0, 0, 0};
    ASSERT_EQ(0, wd_common_write(Z3_APP_CHANNEL_KEY, stored, 4));
    ASSERT_EQ(0, kora_z3_force_channel(0, 0));
    std::vector<std::vector<uint8_t>> moved;
    EXPECT_EQ(2u, received(&moved).size());
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(15, moved[0][4]);
    ASSERT_TRUE(host->command("answer 0x23 -"));
    host->drain();
    take_pauses();
}

} // namespace

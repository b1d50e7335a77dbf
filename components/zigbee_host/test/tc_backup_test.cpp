// The network backup record against the simulated NCP: snapshot, periodic counter update, restore
// with the frame-counter advance as a table (a wrap refused), and the import the NCP sees
// (security state with the stored keys, custom frame 2, setValue 0x23 and 0x24, formNetwork);
// no key reaches the host's log.
#include "zb_host_fixture.h"

#include "framework/af-main-host.h"
#include "framework/ash-serial-fd.h"
#include "framework/trust_center_swap_out_callbacks.h"
#include "ncp_sim_process.h"
#include "pal_zigbee_host_slabs/pal_zg_slabs.h"

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

using namespace zbh;

namespace {

TEST(TcBackup, FrameCounterAdvance)
{
    const struct {
        const char *what;
        uint32_t stored, ncp;
        int rc;
        uint32_t out;
    } cases[] = {
        {"stored above the NCP's", 0x00123456, 0x00001000, 0, 0x01120000},
        {"NCP's above: taken first", 0x00001000, 0x00503456, 0, 0x01500000},
        {"top byte 0xFF: +2^16", 0xFF001234, 0x00000000, 0, 0xFF010000},
        {"NCP's top byte 0xFF", 0x00000001, 0xFF7F0000, 0, 0xFF800000},
        {"just fits", 0xFEFFFFFF, 0, 0, 0xFFFF0000},
        {"would wrap: refused", 0xFFFF0000, 0, -1, 0},
        {"NCP's would wrap: refused", 0, 0xFFFFFFFF, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t out = 0;
        ASSERT_EQ(kora_tc_frame_counter_advance(c.stored, c.ncp, &out), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// The host-operate slots 5-7 over a record kept here (the files are the slots' own business).
PAL_ZG_NWK_DATA_S g_stored;
bool g_have;
int g_saves;
int f_save(const PAL_ZG_NWK_DATA_S *r)
{
    g_stored = *r;
    g_have = true;
    g_saves++;
    return 0;
}
int f_restore(PAL_ZG_NWK_DATA_S **out)
{
    if (!g_have)
        return -1;
    *out = new PAL_ZG_NWK_DATA_S(g_stored);
    return 0;
}
void f_free(PAL_ZG_NWK_DATA_S *r) { delete r; }

const uint8_t k_nwk_key[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const uint8_t k_tc_key[16] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                              0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

class TcBackupOnSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        ASSERT_EQ(ash_serial_fd_open(&line, sim.pty().c_str(), 115200, false, &io), 0);
        ASSERT_EQ(af_main_host_init(&io, nullptr), 0);
        ASSERT_EQ(af_ncp_start(nullptr), 0);
        PAL_ZG_HOST_OPERATE_CBS_S op{};
        op.nwk_info_save = f_save;
        op.nwk_info_restore = f_restore;
        op.nwk_info_free = f_free;
        ASSERT_EQ(pal_zigbee_host_host_operate_cbs_reg(0, &op), 0);
        kora_tc_backup_reset();
        g_have = false;
        g_saves = 0;
        log_clear();
    }
    void TearDown() override
    {
        PAL_ZG_HOST_OPERATE_CBS_S none{};
        pal_zigbee_host_host_operate_cbs_reg(0, &none);
        af_main_host_deinit();
        ash_serial_fd_close(&line);
    }
    // The NCP's key of a type, read back over EZSP.
    static std::string ncp_key(uint8_t type)
    {
        uint8_t rsp[40];
        size_t n = 0;
        if (ezsp_command(af_ezsp(), 0x6A, &type, 1, rsp, sizeof(rsp), &n) != 0 || n < 20)
            return "";
        return std::string((const char *)rsp + 4, 16);
    }
    static bool log_has_key_hex(const uint8_t key[16])
    {
        std::string all = log_all();
        for (char &ch : all)
            ch = (char)tolower((unsigned char)ch);
        char a[40], b[60];
        for (int i = 0; i < 4; i++) {
            snprintf(a + 2 * i, 3, "%02x", key[i]);
            snprintf(b + 3 * i, 4, "%02x ", key[i]);
        }
        a[8] = 0;
        b[11] = 0;
        return all.find(a) != std::string::npos || all.find(b) != std::string::npos;
    }
    NcpSimProcess sim;
    ash_serial_fd line{-1};
    ash_serial_ops io{};
};

TEST_F(TcBackupOnSim, SnapshotThenRestoreFormsTheSameNetwork)
{
    ASSERT_EQ(kora_tc_backup_store(), 0);
    ASSERT_TRUE(g_have);
    EXPECT_EQ(g_stored.pan_id, 0x1A62);
    EXPECT_EQ(g_stored.radio_channel, 15);
    EXPECT_EQ(g_stored.radio_tx_power, 3);
    EXPECT_EQ(g_stored.ext_pan_id[0], 0xDD);
    const uint8_t sim_eui[8] = {0x04, 0x03, 0x02, 0x01, 0x00, 0x4B, 0x12, 0x00};
    EXPECT_EQ(0, memcmp(g_stored.eui64, sim_eui, 8));
    EXPECT_EQ(g_stored.network_fc, 0x1000u);
    EXPECT_EQ(g_stored.global_fc, 0xFFFFFFFFu) << "the snapshot's global counter";
    EXPECT_EQ(0, memcmp(g_stored.tc_link_key, "ZigBeeAlliance09", 16));

    // A replaced NCP: no network, its own counter low; the stored record carries other keys.
    memcpy(g_stored.network_key, k_nwk_key, 16);
    memcpy(g_stored.tc_link_key, k_tc_key, 16);
    g_stored.network_fc = 0x00123456;
    g_stored.global_fc = 0x00000777;
    g_stored.network_key_seq = 3;
    ASSERT_TRUE(sim.command("network 0 0x100"));
    EXPECT_EQ(kora_restoreTcFromBackup(), 0);
    EXPECT_EQ(g_stored.network_fc, 0x01120000u) << "the advanced counter is saved first";
    EXPECT_EQ(sim.count("setInitialSecurityState 0x1b84 seq 3"), 1);
    EXPECT_EQ(sim.count("customFrame 02 08 04 03 02 01 00 4b 12 00"), 1);
    EXPECT_EQ(sim.count("value 0x23 = 00001201"), 1);
    EXPECT_EQ(sim.count("value 0x24 = 77070000"), 1) << "the stored global counter, unchanged";
    EXPECT_EQ(sim.count("formNetwork pan 0x1a62 ext dddddddddddddddd channel 15 power 3 method 0"), 1);
    EXPECT_EQ(ncp_key(0x03), std::string((const char *)k_nwk_key, 16));
    EXPECT_EQ(ncp_key(0x01), std::string((const char *)k_tc_key, 16));
    EXPECT_FALSE(log_has_key_hex(k_nwk_key));
    EXPECT_FALSE(log_has_key_hex(k_tc_key));
    EXPECT_FALSE(log_has_key_hex((const uint8_t *)"ZigBeeAlliance09"));
}

TEST_F(TcBackupOnSim, RefusalsAndThePeriodicUpdate)
{
    ASSERT_EQ(kora_tc_backup_store(), 0);
    // A counter that would wrap: refused before the NCP is touched.
    g_stored.network_fc = 0xFFFF0000;
    ASSERT_TRUE(sim.command("network 0 0x100"));
    EXPECT_EQ(kora_restoreTcFromBackup(), -1);
    EXPECT_EQ(sim.count("setInitialSecurityState"), 0);
    EXPECT_EQ(sim.count("formNetwork"), 0);
    EXPECT_EQ(g_stored.network_fc, 0xFFFF0000u);
    // On a network (up, or joining while it comes up): nothing is restored and the counter stays.
    g_stored.network_fc = 0x00010000;
    for (const char *state : {"network 2 0x00345678", "network 1 0x00345678"}) {
        SCOPED_TRACE(state);
        ASSERT_TRUE(sim.command(state));
        EXPECT_EQ(kora_restoreTcFromBackup(), 1);
        EXPECT_EQ(g_stored.network_fc, 0x00010000u);
        EXPECT_EQ(sim.count("setInitialSecurityState"), 0);
        EXPECT_EQ(sim.count("formNetwork"), 0);
    }
    EXPECT_EQ(z3_slabs_restore_ncp_info(), 1);
    EXPECT_FALSE(af_main_host_state_get()->ncp_reset) << "no reset for a restore that did not run";
    // The daily update takes the NCP's counter with its low 16 bits cleared, even below the stored one.
    ASSERT_TRUE(sim.command("network 2 0x00205678"));
    EXPECT_EQ(kora_tc_backup_time_save(), 0);
    EXPECT_EQ(g_stored.network_fc, 0x00200000u);
    // No backup at all: the restore ends before the NCP is touched.
    g_have = false;
    EXPECT_EQ(kora_restoreTcFromBackup(), -1);
}

std::vector<uint32_t> g_waits;
void record_wait(uint32_t ms)
{
    g_waits.push_back(ms);
    advance_ms(ms);
}

TEST_F(TcBackupOnSim, RestoreOperationWaitsThreeSecondsBeforeTheNcpReset)
{
    g_waits.clear();
    z3_slabs_set_sleep_for_test(record_wait);
    // No backup: the restore's code at once, no wait, no reset.
    EXPECT_EQ(z3_slabs_restore_ncp_info(), -1);
    EXPECT_TRUE(g_waits.empty());
    EXPECT_FALSE(af_main_host_state_get()->ncp_reset);
    ASSERT_EQ(kora_tc_backup_store(), 0);
    ASSERT_TRUE(sim.command("network 0 0x100"));
    EXPECT_EQ(z3_slabs_restore_ncp_info(), 0);
    EXPECT_EQ(sim.count("formNetwork pan 0x1a62"), 1);
    EXPECT_EQ(g_waits, std::vector<uint32_t>{3000});
    EXPECT_TRUE(af_main_host_state_get()->ncp_reset) << "the reset is asked for after the wait";
    z3_slabs_set_sleep_for_test(nullptr);
}

} // namespace

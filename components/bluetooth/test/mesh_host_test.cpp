// The mesh host against a fake NCP at its one exchange: the commands' bytes, the host's state
// machines, the node table, the replay-protection list and mesh_seq.bin.
#include "mesh_fake_ncp.h"

#include "mesh_host/kora_ble_host_rpl.h"
#include "kora_ble_mesh_host.h"
#include "core/cmd_host_priv.h"
#include "core/mesh_ncp_cmd.h"

#include "kora_app_config.h"
#include "kora_base_utilities.h"
#include "kora_mesh_fp_keys.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "test_fixtures.h"
#include "thread_pool.h"
#include "uf_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

using meshfake::bytes;
using meshfake::Log;
using meshfake::nb;
using meshfake::ncp;

namespace {

// Runs once before the first test and brings up the process-wide services the host uses. A failed
// ASSERT here is a fatal failure in the global set-up, and gtest then runs no test at all.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_EQ(kora_base_utilities_init(), 0);
        pal_log_set_level(LOG_LEVEL_DEBUG);
        // Builds the log capture now, since its constructor registers the output; from here on the
        // tests just clear and count lines.
        Log::get();
        ASSERT_EQ(pal_sw_timer_init(), 0);
        ASSERT_EQ(gw_thread_pool_init(), 0);
        cJSON *c = cJSON_Parse("{\"storage_path\":\"/data/\",\"backup_path\":\"/data/backup/\"}");
        ASSERT_EQ(kora_set_config(c), 0);
        cJSON_Delete(c);
        ASSERT_EQ(kora_ble_host_rpl_init(), 0);
    }
};
// The variable exists to make the call run during static initialisation, before the tests start.
// gtest owns the environment and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new Env);

// The host keeps its state in process-wide variables, so what one test leaves behind would reach
// the next. SetUp empties the fakes and then resets the host's parts one by one; host state that
// is added later and outlives a call needs its reset here too.
class Mesh : public ::testing::Test {
protected:
    void SetUp() override
    {
        ncp().clear();
        nb().clear();
        Log::get().clear();
        kora_ble_mesh_host_state_reset();
        kora_ble_mesh_host_prov_state_reset();
        kora_ble_mesh_node_table_reset();
        cmd_host_state_reset();
        // Without this, the waiting time built up by RplRefusalsBackOff would carry over into the
        // next test that arms the sync.
        kora_ble_host_rpl_backoff_set(0);
    }
    // Frees the events the test left in the fake, also after the last test, when no further SetUp
    // would do it.
    void TearDown() override { nb().clear(); }

    static KORA_BLE_MESH_DEV_S dev(uint16_t addr)
    {
        KORA_BLE_MESH_DEV_S d = {};
        d.addr = addr;
        for (int i = 0; i < 16; i++)
            d.dev_key[i] = (uint8_t)(0xA0 + i);
        return d;
    }
    // The message borrows the vector's storage, so the vector has to outlive the message and must
    // not grow in between. The non-const reference keeps a temporary from being passed by mistake.
    static KORA_BLE_MESH_MSG_S msg(uint32_t op, std::vector<uint8_t> &data)
    {
        KORA_BLE_MESH_MSG_S m = {};
        m.opcode = op;
        m.data_len = (uint16_t)data.size();
        m.data = data.data();
        return m;
    }
    static std::vector<uint8_t> evt_data(const KORA_BLE_MESH_EVENT_S *e)
    {
        return std::vector<uint8_t>(e->body.msg.data, e->body.msg.data + e->body.msg.data_len);
    }
};

// ---- command set ----

TEST_F(Mesh, OverLongDataIsRefusedUnsent)
{
    // One byte more than the command takes: 254 is refused with 394 before the exchange is
    // reached, while 253 goes through.
    std::vector<uint8_t> d(254, 0x11);
    EXPECT_EQ(kora_gecko_cmd_le_gap_set_adv_data(0, d.data(), 254), 394);
    EXPECT_TRUE(ncp().cmds.empty());
    EXPECT_EQ(kora_gecko_cmd_le_gap_set_adv_data(2, d.data(), 253), 0);
    ASSERT_EQ(ncp().of(0x03, 0x0C).size(), 1u);
    auto p = ncp().cmds[0].payload;
    // Three bytes, the handle 2, a 0 and the length 253, come before the data: 3 + 253 = 256.
    ASSERT_EQ(p.size(), 256u);
    EXPECT_EQ(p[0], 2);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 253);
    ncp().clear();
    // The largest vendor payload is 241 bytes, as the last call of this test shows. The buffer of
    // 254 bytes serves both lengths.
    EXPECT_EQ(kora_gecko_cmd_mesh_vendor_model_send(1, 1, d.data(), 242), 394);
    std::vector<uint8_t> g(238, 1);
    EXPECT_EQ(kora_gecko_cmd_mesh_generic_client_set(0x1001, 2, 0, 0, 0, 1, 0, g.data(), 238), 394);
    EXPECT_TRUE(ncp().cmds.empty());
    // The model message send still answers 0 to the core.
    auto dv = dev(5);
    // One byte over the vendor limit, so the command is refused inside the host. The caller still
    // gets 0, and the empty record is the sole sign that nothing left.
    std::vector<uint8_t> big(242, 1);
    auto vm = msg(0xC10000, big);
    EXPECT_EQ(kora_ble_mesh_host_model_msg_send(&dv, &vm), 0);
    EXPECT_TRUE(ncp().cmds.empty());
    EXPECT_EQ(kora_gecko_cmd_mesh_vendor_model_send(1, 1, d.data(), 241), 0);
    EXPECT_EQ(ncp().of(0x19, 0x00).size(), 1u);
}

// Multi-byte fields go out low byte first, so address 0x1234 becomes 34 12. The arguments are
// mostly distinct values, which makes two swapped fields show up in the comparison.
TEST_F(Mesh, CommandPayloadsAreByteExact)
{
    uint8_t uuid[16], key[16];
    for (int i = 0; i < 16; i++) {
        uuid[i] = (uint8_t)i;
        key[i] = (uint8_t)(0xF0 | i);
    }
    kora_gecko_cmd_mesh_prov_ddb_get(uuid, 16, nullptr, nullptr, nullptr, nullptr);
    kora_gecko_cmd_mesh_prov_ddb_delete(uuid);
    kora_gecko_cmd_mesh_prov_provision(0x1234, uuid);
    kora_gecko_cmd_mesh_prov_ddb_add(uuid, key, 0x0102, 8);
    kora_gecko_cmd_mesh_config_client_bind_model(0x0203, 0, 0, 0x07D0, 0x0004, nullptr);
    kora_gecko_cmd_mesh_generic_client_set(0x1302, 0xC001, 9, 3, 4, 0, 0x80, key, 2);
    kora_gecko_cmd_mesh_vendor_model_init();
    // A reference to the live record, not a copy: clearing the fake before the checks are done
    // would empty it.
    auto &c = ncp().cmds;
    ASSERT_EQ(c.size(), 7u);
    std::vector<uint8_t> get = {16};
    get.insert(get.end(), uuid, uuid + 16);
    EXPECT_EQ(c[0].payload, get); // with its length byte
    EXPECT_EQ(c[1].payload, std::vector<uint8_t>(uuid, uuid + 16)); // without
    std::vector<uint8_t> prov = {0, 0x34, 0x12, 8, 0, 16};
    prov.insert(prov.end(), uuid, uuid + 16);
    EXPECT_EQ(c[2].payload, prov);
    EXPECT_EQ(c[3].payload.size(), 37u);
    // After 16 bytes of UUID and 16 of key come five more: a zero index of two bytes, the address
    // 0x0102 as 02 01, and the element count 8. That makes the 37 checked above.
    EXPECT_EQ(std::vector<uint8_t>(c[3].payload.begin() + 32, c[3].payload.end()), bytes({0, 0, 2, 1, 8}));
    EXPECT_EQ(c[4].payload, bytes({0, 0, 0x03, 0x02, 0, 0, 0, 0xD0, 0x07, 0x04, 0x00}));
    EXPECT_EQ(c[5].payload, bytes({0x02, 0x13, 0, 0, 0x01, 0xC0, 0, 0, 9, 3, 0, 0, 0, 4, 0, 0, 0, 0x80, 2, 0xF0, 0xF1}));
    EXPECT_EQ(c[6].cls, 0x19);
    EXPECT_EQ(c[6].id, 0x04);
    // The 19 is the number of opcodes that follow: 0 to 9 are ten, 0x0B to 0x13 are nine. 0x0A is
    // not among them, so the list is not one unbroken range.
    EXPECT_EQ(c[6].payload, bytes({0, 0, 0xD0, 0x07, 0x05, 0, 1, 19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0B, 0x0C, 0x0D, 0x0E,
                                   0x0F, 0x10, 0x11, 0x12, 0x13}));
}

TEST_F(Mesh, AMissingResponseIsNeverASuccess)
{
    ncp().answer(0x27, 0x2C, (int)KORA_GECKO_RESULT_NO_RSP);
    // Starts at a value that is neither zero nor a real answer, so the check shows that the
    // wrapper sets its output to 0 even when no reply came.
    uint32_t h = 77;
    EXPECT_EQ(kora_gecko_cmd_mesh_config_client_get_dcd(1, &h), (int)KORA_GECKO_RESULT_NO_RSP);
    EXPECT_EQ(h, 0u);
    // A success whose reply is shorter than its return fields is no answer either.
    ncp().answer(0x22, 0x1E, 0, bytes({1, 2}));
    uint32_t seq = 5;
    EXPECT_EQ(kora_gecko_cmd_mesh_test_get_element_seqnum(&seq), (int)KORA_GECKO_RESULT_NO_RSP);
    // The first byte announces four bytes of data but two follow, so the reply contradicts its own
    // length and counts as missing.
    ncp().answer(0xFF, 0x00, 0, bytes({4, 1, 2}));
    // The temporary vector lives until the end of the full expression, which covers the whole
    // call.
    EXPECT_EQ(kora_gecko_cmd_user_message_to_target(bytes({0xA7}).data(), 1, nullptr, 0, nullptr),
              (int)KORA_GECKO_RESULT_NO_RSP);
}

// ---- node table ----

TEST_F(Mesh, NodeTableLookupsAndRemoval)
{
    EXPECT_EQ(kora_ble_mesh_node_exists(0), 1); // free slots hold address 0
    uint8_t u1[16] = {1}, u2[16] = {2};
    kora_ble_mesh_node_add(u1, 0x0010, 8);
    // Both entries share one address on purpose: a removal takes one entry, the first that was
    // added, which is why the delete command below carries u1.
    kora_ble_mesh_node_add(u2, 0x0010, 8);
    EXPECT_EQ(kora_ble_mesh_node_count(), 2u);
    kora_ble_mesh_host_node_remove(0x0010);
    EXPECT_EQ(kora_ble_mesh_node_count(), 1u);
    EXPECT_EQ(ncp().of(0x15, 0x17).size(), 1u);
    EXPECT_EQ(ncp().of(0x15, 0x17)[0].payload, std::vector<uint8_t>(u1, u1 + 16));
    // An entry the NCP no longer knows stays.
    ncp().clear();
    // This refusal of the database lookup stops the removal before the delete command, and the
    // host's own table keeps the entry.
    ncp().answer(0x15, 0x16, 0x0C02);
    kora_ble_mesh_host_node_remove(0x0010);
    EXPECT_EQ(kora_ble_mesh_node_count(), 1u);
    EXPECT_TRUE(ncp().of(0x15, 0x17).empty());
}

// The order in the trace is the point: the key is added with 15/18 before the other commands for
// this node go out. The lookup and the deletion that follow then find an entry, and the table is
// empty again at the end.
TEST_F(Mesh, DeletingAnUnknownNodeAddsItsKeyFirst)
{
    uint8_t key[16];
    memset(key, 0x5A, 16);
    EXPECT_EQ(kora_ble_mesh_host_delete(0x0022, key), 0);
    EXPECT_EQ(ncp().trace(), "15/18 27/2D 15/16 15/17 22/2B ");
    // In the add command the UUID fills bytes 0 to 15 and the key bytes 16 to 31.
    auto add = ncp().of(0x15, 0x18)[0].payload;
    EXPECT_EQ(std::vector<uint8_t>(add.begin() + 16, add.begin() + 32), std::vector<uint8_t>(key, key + 16));
    EXPECT_EQ(kora_ble_mesh_node_count(), 0u);
}

TEST_F(Mesh, FullDatabaseSweepsOnlyUnknownAddresses)
{
    uint8_t u[16] = {9};
    kora_ble_mesh_node_add(u, 0x00AB, 8);
    u[0] = 10;
    kora_ble_mesh_node_add(u, 0x00CD, 8);
    // Device ids are the mesh address as four hex digits. This makes 0x00AB a known device and
    // leaves 0x00CD as the one entry the sweep may delete.
    nb().add_subdev("00AB", 1, 0);
    ncp().answer(0x15, 0x18, 0x0C03);
    uint8_t key[16] = {0};
    kora_ble_mesh_host_ddb_add(nullptr, key, 0x0100);
    EXPECT_EQ(Log::get().count("delete dev[00CD]'s ddb"), 1);
    EXPECT_EQ(Log::get().count("delete dev[00AB]"), 0);
    ASSERT_EQ(ncp().of(0x15, 0x17).size(), 1u);
    EXPECT_EQ(ncp().of(0x22, 0x2B)[0].payload, bytes({0xCD, 0x00}));
    EXPECT_EQ(ncp().of(0x15, 0x18).size(), 1u); // not sent again
    // The new address is in the host's table although the NCP refused the add and the command was
    // not repeated.
    EXPECT_EQ(kora_ble_mesh_node_exists(0x0100), 1);
    EXPECT_EQ(kora_ble_mesh_node_exists(0x00CD), 0);
    // Random database UUIDs differ from one add to the next.
    kora_ble_mesh_host_ddb_add(nullptr, key, 0x0101);
    // A null UUID leaves the choice to the host, so the first 16 bytes of the two add commands are
    // compared with each other and not with a fixed value.
    auto a = ncp().of(0x15, 0x18);
    EXPECT_NE(std::vector<uint8_t>(a[0].payload.begin(), a[0].payload.begin() + 16),
              std::vector<uint8_t>(a[1].payload.begin(), a[1].payload.begin() + 16));
}

// The id gives the address and the stored text of 32 hex digits gives the key. Checking the last
// key byte shows that the text was converted to its end. An unknown id answers -952 and a null
// argument -2, neither with a deletion request.
TEST_F(Mesh, UnbindRequestsTheKeyDeletion)
{
    nb().add_subdev("1a2b", 1, 0, "000102030405060708090a0b0c0d0e0f");
    const char *id = "1a2b";
    EXPECT_EQ(kora_ble_mesh_host_subdev_unbind(&id), 0);
    ASSERT_EQ(nb().devkey_deletes.size(), 1u);
    EXPECT_EQ(nb().devkey_deletes[0].first, 0x1a2b);
    EXPECT_EQ(nb().devkey_deletes[0].second[15], 0x0f);
    const char *none = "9999";
    EXPECT_EQ(kora_ble_mesh_host_subdev_unbind(&none), -952);
    EXPECT_EQ(kora_ble_mesh_host_subdev_unbind(nullptr), -2);
}

// ---- replay-protection list ----

TEST_F(Mesh, RplVersionGate)
{
    // 3.21.8 is the lowest version that passes. The parts are compared from the left: 4.0.0 passes
    // although 0 is less than 8, and 3.20.99 fails although 99 is more. An empty text, as before a
    // version is known, counts as too old.
    struct {
        const char *v;
        int ok;
    } rows[] = {{"3.21.7", 0}, {"3.21.8", 1}, {"3.22.0", 1}, {"4.0.0", 1}, {"3.20.99", 0}, {"", 0}};
    for (auto &r : rows)
        EXPECT_EQ(kora_ble_host_rpl_ver_ok(r.v), r.ok) << r.v;
}

// 250 ids plus "1a2b" are 251 mesh devices, sent as 100, 100 and 51 after one clear message, four
// messages in all. The device of type 2 is left out of the count.
TEST_F(Mesh, RplFullSyncSendsClearThenChunks)
{
    cmd_host_ncp_version_set("3.21.8");
    for (int i = 0; i < 250; i++) {
        char id[8];
        snprintf(id, sizeof id, "%04x", 0x100 + i);
        nb().add_subdev(id, 1, 0);
    }
    nb().add_subdev("zigbee01", 2, 0); // not a mesh device
    nb().add_subdev("1a2b", 1, 0);
    kora_ble_host_rpl_sync_run();
    auto um = ncp().of(0xFF, 0x00);
    ASSERT_EQ(um.size(), 4u);
    // Length 3, then the marker 0xA7, the command 2 for clear and a count of 0. The chunks have
    // the same head, with the number of addresses in byte 3 and two bytes for each address after
    // it.
    EXPECT_EQ(um[0].payload, bytes({3, 0xA7, 2, 0}));
    EXPECT_EQ(um[1].payload[3], 100);
    EXPECT_EQ(um[2].payload[3], 100);
    EXPECT_EQ(um[3].payload[3], 51);
    EXPECT_EQ(um[1].payload.size(), 1u + 3 + 200);
    // "1a2b" sorts after the 01xx ids: the last address of the last chunk, most significant first.
    auto &last = um[3].payload;
    EXPECT_EQ(last[last.size() - 2], 0x1A);
    EXPECT_EQ(last[last.size() - 1], 0x2B);
    EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), 3600000u);
}

// The clear message goes out even when there is no device to list, so entries from earlier devices
// do not stay in the NCP.
TEST_F(Mesh, RplNoDeviceClearsAndWaitsAnHour)
{
    cmd_host_ncp_version_set("3.22.0");
    kora_ble_host_rpl_sync_run();
    EXPECT_EQ(ncp().trace(), "FF/00 ");
    EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), 3600000u);
    // An old NCP stops the cycle: nothing sent, nothing armed.
    ncp().clear();
    cmd_host_ncp_version_set("3.21.7");
    // Leaves a known value, 2000 ms, as the last armed time. If the stopped cycle armed the timer
    // again, the check at the end would find a different number.
    kora_ble_host_rpl_timer_start(1, 1);
    kora_ble_host_rpl_sync_run();
    EXPECT_TRUE(ncp().cmds.empty());
    EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), 2000u);
}

TEST_F(Mesh, RplRefusalsBackOff)
{
    cmd_host_ncp_version_set("3.21.8");
    for (int i = 0; i < 100; i++) {
        char id[8];
        snprintf(id, sizeof id, "%04x", 0x200 + i);
        nb().add_subdev(id, 1, 0);
    }
    // reply: 2 header bytes, status, count taken
    ncp().hook = [](const meshfake::Cmd &c, meshfake::Answer *a) {
        // Byte 2 of the payload is the command. Only command 0, which adds addresses, is answered
        // by the hook; the clear falls through to the fake's default, so the refusal hits the
        // chunk alone.
        if (c.cls != 0xFF || c.payload[2] != 0)
            return false;
        a->result = 0;
        // Status 0 but a count of 99 for 100 addresses sent: a reply that looks successful is
        // still a refusal when the numbers differ. The leading 4 is the length of the bytes after
        // it.
        a->ret = bytes({4, 0xA7, 0, 0, 99});
        return true;
    };
    kora_ble_host_rpl_sync_run();
    EXPECT_EQ(Log::get().count("rpl cmd return node num not equel: 99,100"), 1);
    EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), 30000u);
    ncp().hook = [](const meshfake::Cmd &c, meshfake::Answer *a) {
        if (c.cls != 0xFF || c.payload[2] != 0)
            return false;
        a->ret = bytes({4, 0xA7, 0, 1, 100});
        return true;
    };
    // Each refusal doubles the wait, starting from the 30 s armed above: 60, 120 and so on up to
    // 3840 s. That is the ceiling, so the eighth refusal arms 3840 again.
    uint32_t want[] = {60, 120, 240, 480, 960, 1920, 3840, 3840};
    for (uint32_t w : want) {
        kora_ble_host_rpl_sync_run();
        EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), w * 1000);
    }
    // A success ends the back-off.
    ncp().hook = nullptr;
    kora_ble_host_rpl_sync_run();
    EXPECT_EQ(kora_ble_host_rpl_backoff_get(), 0u);
    EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), 3600000u);
}

// What a bind does depends on the host's state. Before the command state it just arms a full sync;
// in it, one message for the one device goes out at once. The final count of two messages shows
// that the refused and ignored calls after them sent nothing.
TEST_F(Mesh, RplBindEvents)
{
    nb().add_subdev("1a2b", 1, 0);
    // Same type as the first device but another sub-type, which is enough for the host to answer 0
    // and send nothing.
    nb().add_subdev("abcd", 1, 1);
    const char *id = "1a2b";
    // Not yet in the command state: the full sync is armed in 60 s.
    EXPECT_EQ(kora_ble_host_rpl_bind_cb(&id), 0);
    EXPECT_EQ(kora_ble_host_rpl_last_arm_ms(), 60000u);
    EXPECT_TRUE(ncp().cmds.empty());
    // Set directly, since no NCP start-up runs here to bring the host into this state.
    gs_host_work_mgr.state = GET_CMD;
    cmd_host_ncp_version_set("3.21.8");
    EXPECT_EQ(kora_ble_host_rpl_bind_cb(&id), 0);
    EXPECT_EQ(kora_ble_host_rpl_unbind_cb(&id), 0);
    auto um = ncp().of(0xFF, 0x00);
    ASSERT_EQ(um.size(), 2u);
    // The address goes out high byte first here, 1A 2B, unlike in the mesh commands. Byte 2 tells
    // the two messages apart: 0 for bind, 1 for unbind.
    EXPECT_EQ(um[0].payload, bytes({5, 0xA7, 0, 1, 0x1A, 0x2B}));
    EXPECT_EQ(um[1].payload, bytes({5, 0xA7, 1, 1, 0x1A, 0x2B}));
    const char *other = "abcd", *none = "0001";
    EXPECT_EQ(kora_ble_host_rpl_bind_cb(&other), 0); // not a mesh device
    EXPECT_EQ(kora_ble_host_rpl_bind_cb(&none), -952);
    EXPECT_EQ(kora_ble_host_rpl_bind_cb(nullptr), -2);
    cmd_host_ncp_version_set("3.21.7");
    EXPECT_EQ(kora_ble_host_rpl_bind_cb(&id), -4);
    EXPECT_EQ(ncp().of(0xFF, 0x00).size(), 2u);
}

// ---- group subscriptions ----

TEST_F(Mesh, SubscriptionListGathersAtMostEight)
{
    auto d = dev(0x0100);
    // The handle of the request, 0x11223344 sent low byte first. Later reports are accepted by
    // this handle alone, so the list for 0x55 below is ignored.
    ncp().answer(0x27, 0x15, 0, bytes({0x44, 0x33, 0x22, 0x11}));
    // Element 0x0101 and model 0x1000. The event's source address is this element, not the node
    // 0x0100 the message was sent to.
    auto p = bytes({0x01, 0x01, 0x00, 0x10});
    auto m = msg(0x8029, p);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &m), 0);
    EXPECT_EQ(cmd_host_cfg_req_time_get() != 0 || gs_host_work_mgr.step == 1, true);
    std::vector<uint8_t> six, four;
    for (int i = 0; i < 6; i++) {
        six.push_back((uint8_t)(0x01 + i));
        six.push_back(0xC0);
    }
    for (int i = 0; i < 4; i++) {
        four.push_back((uint8_t)(0x11 + i));
        four.push_back(0xC0);
    }
    // Six addresses fill six of the eight places, and the repeated two take none. Of the four that
    // follow, two fit, which is why the expected report ends after four bytes of the second list.
    kora_ble_mesh_host_sub_list(0x11223344, six.data(), (uint16_t)six.size());
    kora_ble_mesh_host_sub_list(0x11223344, six.data(), 4); // repeats add nothing
    kora_ble_mesh_host_sub_list(0x55, four.data(), 8);      // a foreign handle
    kora_ble_mesh_host_sub_list(0x11223344, four.data(), (uint16_t)four.size());
    kora_ble_mesh_host_sub_list_end(0x11223344, 0x0E02);
    ASSERT_EQ(nb().events.size(), 1u);
    auto *e = nb().events[0];
    EXPECT_EQ(e->type, 7u);
    EXPECT_EQ(e->body.msg.opcode, 0x802Au);
    EXPECT_EQ(e->body.msg.src_addr, 0x0101);
    std::vector<uint8_t> want = {0, 0x01, 0x01, 0x00, 0x10};
    want.insert(want.end(), six.begin(), six.end());
    want.insert(want.end(), four.begin(), four.begin() + 4);
    EXPECT_EQ(evt_data(e), want);
    // Back at 0 once the list has been reported, so the request no longer holds the host.
    EXPECT_EQ(gs_host_work_mgr.step, 0u);
}

TEST_F(Mesh, SubscriptionAddForTheKitsVendorModel)
{
    auto d = dev(0x0100);
    ncp().answer(0x27, 0x0E, 0, bytes({7, 0, 0, 0}));
    // Element 0x0102, group 0xC001, company 0x07D0, model 0x0005. In the command the element
    // becomes its offset from the node, 0x0102 - 0x0100 = 2, and the model becomes 4. The report
    // gives back the model the core asked for, 5.
    auto p = bytes({0x02, 0x01, 0x01, 0xC0, 0xD0, 0x07, 0x05, 0x00});
    auto m = msg(0x801B, p);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &m), 0);
    // The node's key went to the NCP first; the model is sent as 0x0004.
    EXPECT_EQ(ncp().trace(), "15/18 27/0E ");
    EXPECT_EQ(ncp().of(0x27, 0x0E)[0].payload, bytes({0, 0, 0x00, 0x01, 2, 0xD0, 0x07, 0x04, 0x00, 0x01, 0xC0}));
    // The report carries the low byte of this result, 5, as its status.
    kora_ble_mesh_host_sub_status(7, 0x0E05);
    ASSERT_EQ(nb().events.size(), 1u);
    EXPECT_EQ(nb().events[0]->body.msg.opcode, 0x801Fu);
    EXPECT_EQ(evt_data(nb().events[0]), bytes({5, 0x02, 0x01, 0x01, 0xC0, 0xD0, 0x07, 0x05, 0x00}));
    // A SIG model reports 7 bytes.
    ncp().answer(0x27, 0x10, 0, bytes({8, 0, 0, 0}));
    auto s = bytes({0x00, 0x01, 0x02, 0xC0, 0x00, 0x10});
    auto m2 = msg(0x801C, s);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &m2), 0);
    // A SIG model has no company, so the command carries 0xFFFF in that place. The element is the
    // node's own address, hence offset 0.
    EXPECT_EQ(ncp().of(0x27, 0x10)[0].payload, bytes({0, 0, 0x00, 0x01, 0, 0xFF, 0xFF, 0x00, 0x10, 0x02, 0xC0}));
    kora_ble_mesh_host_sub_status(9, 0); // foreign handle
    // The result 1 is reported as status 15, so the status byte is not in every case a plain copy
    // of the result's low byte.
    kora_ble_mesh_host_sub_status(8, 1);
    ASSERT_EQ(nb().events.size(), 2u);
    EXPECT_EQ(evt_data(nb().events[1]), bytes({15, 0x00, 0x01, 0x02, 0xC0, 0x00, 0x10}));
    auto bad = msg(0x8030, s);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &bad), -2);
}

// ---- model messages ----

TEST_F(Mesh, GenericSetCarriesTransitionAndDelayOnlyWhenGiven)
{
    // The parameters are the state, the transaction number and, when given, transition and delay.
    // The top two bits of the transition choose the step size and the low six count the steps: 3
    // is 3 x 100 ms = 300, sent as 44 1, and 0x4A is 10 x 1 s = 10000, sent as 10 27. A delay of
    // 200 is 200 x 5 ms = 1000, or E8 03. The flags are 0 for the destination 0xC001 and 1 for the
    // other two.
    struct {
        uint16_t dst;
        std::vector<uint8_t> params;
        std::vector<uint8_t> tail; // tid, transition u32, delay u16, flags u16, type, state array
    } rows[] = {
        {0x0005, {1, 9}, {9, 0, 0, 0, 0, 0, 0, 1, 0, 0x00, 1, 1}},
        // transition 3 steps of 100 ms, delay 4 steps of 5 ms
        {0x0005, {1, 9, 3, 4}, {9, 44, 1, 0, 0, 20, 0, 1, 0, 0x00, 1, 1}},
        // 0x4A: 10 steps of 1 s; 0x3F steps ("unknown") is immediate
        {0x0005, {1, 9, 0x4A, 0}, {9, 0x10, 0x27, 0, 0, 0, 0, 1, 0, 0x00, 1, 1}},
        {0x0005, {1, 9, 0xFF, 200}, {9, 0, 0, 0, 0, 0xE8, 0x03, 1, 0, 0x00, 1, 1}},
        {0xC001, {0, 7}, {7, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 1, 0}},
        {0x8001, {0, 7}, {7, 0, 0, 0, 0, 0, 0, 1, 0, 0x00, 1, 0}},
    };
    for (auto &r : rows) {
        // Needed in each round, since the check below expects exactly one set command.
        ncp().clear();
        auto d = dev(r.dst);
        auto m = msg(0x8202, r.params);
        EXPECT_EQ(kora_ble_mesh_host_model_msg_send(&d, &m), 0);
        auto sets = ncp().of(0x1E, 0x01);
        ASSERT_EQ(sets.size(), 1u);
        std::vector<uint8_t> want = {0x01, 0x10, 0, 0, (uint8_t)r.dst, (uint8_t)(r.dst >> 8), 0, 0};
        want.insert(want.end(), r.tail.begin(), r.tail.end());
        EXPECT_EQ(sets[0].payload, want) << std::hex << r.dst;
    }
    // A status opcode sends nothing; a get sends the row's request type.
    ncp().clear();
    auto d = dev(0x0005);
    std::vector<uint8_t> none;
    // The host still answers 0 here, so the return value does not tell whether a command went out;
    // the record does.
    auto st = msg(0x8266, none);
    EXPECT_EQ(kora_ble_mesh_host_model_msg_send(&d, &st), 0);
    EXPECT_TRUE(ncp().cmds.empty());
    auto get = msg(0x8261, none);
    EXPECT_EQ(kora_ble_mesh_host_model_msg_send(&d, &get), 0);
    EXPECT_EQ(ncp().of(0x1E, 0x00)[0].payload, bytes({0x05, 0x13, 0, 0, 5, 0, 0, 0, 0x86}));
    // The NCP's busy answer asks for a reset.
    ncp().answer(0x1E, 0x00, 0x020C);
    EXPECT_EQ(kora_ble_mesh_host_model_msg_send(&d, &get), 0);
    EXPECT_EQ(gs_host_work_mgr.reset_request, 1);
}

TEST_F(Mesh, ReportsOfStatusAndVendorMessages)
{
    uint8_t st[2] = {0x34, 0x12};
    kora_ble_mesh_host_status_report(0x0042, 0x1302, 300, st, 2);
    ASSERT_EQ(nb().events.size(), 1u);
    EXPECT_EQ(nb().events[0]->type, 8u);
    EXPECT_EQ(nb().events[0]->body.msg.opcode, 0x824Eu);
    EXPECT_EQ(nb().events[0]->body.msg.src_addr, 0x0042);
    // The two state bytes appear twice, as present and as target value. The last byte is the low
    // byte of 300, which is 0x012C, so 2C.
    EXPECT_EQ(evt_data(nb().events[0]), bytes({0x34, 0x12, 0x34, 0x12, 0x2C}));
    uint8_t pl[3] = {1, 2, 3};
    kora_ble_mesh_host_vendor_report(0x1234, 0x05, pl, 3);
    EXPECT_EQ(ncp().trace(), "22/2B "); // the temporary address is released first
    EXPECT_EQ(ncp().cmds[0].payload, bytes({0x34, 0x12}));
    ASSERT_EQ(nb().events.size(), 2u);
    // The vendor opcode 5 becomes C5, followed by the company bytes D0 07, which gives the
    // three-byte opcode the core works with.
    EXPECT_EQ(nb().events[1]->body.msg.opcode, 0xC5D007u);
    // Another opcode without payload: the event is still posted, with a null data pointer, and no
    // address is released, so the command count stays at 1.
    kora_ble_mesh_host_vendor_report(0x1234, 0x10, nullptr, 0);
    ASSERT_EQ(nb().events.size(), 3u);
    EXPECT_EQ(nb().events[2]->body.msg.data, nullptr);
    EXPECT_EQ(ncp().cmds.size(), 1u);
    kora_ble_mesh_host_vendor_report(0x1234, 0, pl, 3); // opcode 0 is ignored
    EXPECT_EQ(nb().events.size(), 3u);
    // A state too long for the report area is dropped, never overrun.
    std::vector<uint8_t> big(128, 1);
    kora_ble_mesh_host_status_report(1, 0x1001, 0, big.data(), 128);
    EXPECT_EQ(nb().events.size(), 3u);
    // A refused post releases the record (the sanitizer checks the leak).
    nb().post_refuses = true;
    kora_ble_mesh_host_status_report(0x0042, 0x1302, 300, st, 2);
}

TEST_F(Mesh, BeaconSendTiming)
{
    uint8_t adv[5] = {4, 0xFF, 1, 2, 3};
    KORA_BLE_MESH_BEACON_MSG_S b = {0, 3, 2, 5, adv};
    EXPECT_EQ(kora_ble_mesh_host_beacon_send(nullptr, &b), 0);
    // The order counts: timing and data are set before the last command of the sequence. When the
    // data command is refused, as at the end of this test, the whole send answers -1.
    EXPECT_EQ(ncp().trace(), "03/15 03/0E 03/0C 03/14 ");
    EXPECT_EQ(ncp().of(0x03, 0x0E)[0].payload, bytes({0, 48, 0, 0, 0, 64, 0, 0, 0, 16, 0, 0}));
    EXPECT_EQ(ncp().of(0x03, 0x14)[0].payload, bytes({0, 4, 0}));
    ncp().answer(0x03, 0x0C, 0x0180);
    EXPECT_EQ(kora_ble_mesh_host_beacon_send(nullptr, &b), -1);
}

// ---- provisioning ----

TEST_F(Mesh, BeaconFilter)
{
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6}, ff[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint8_t uuid[16] = {0x11}, zero[16] = {0};
    // Three refusals, one reason each: a UUID of 15 bytes, a UUID of zeros and an address of FF
    // bytes. None may post an event, so the core does not get to see such a device.
    EXPECT_NE(kora_ble_mesh_host_prov_beacon(mac, uuid, 15, 0, 0), 0);
    EXPECT_NE(kora_ble_mesh_host_prov_beacon(mac, zero, 16, 0, 0), 0);
    EXPECT_NE(kora_ble_mesh_host_prov_beacon(ff, uuid, 16, 0, 0), 0);
    EXPECT_TRUE(nb().events.empty());
    EXPECT_EQ(kora_ble_mesh_host_prov_beacon(mac, uuid, 16, 0x20, 0xAABBCCDD), 0);
    ASSERT_EQ(nb().events.size(), 1u);
    auto *e = nb().events[0];
    EXPECT_EQ(e->type, 4u);
    // The address is handed to the core in reverse byte order.
    EXPECT_EQ(std::vector<uint8_t>(e->body.beacon.mac, e->body.beacon.mac + 6), bytes({6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(e->body.beacon.oob_info, 0x20);
    EXPECT_EQ(e->body.beacon.uri_hash, 0xAABBCCDDu);
}

// Walks one node through the whole sequence: invite, provisioned report, composition data,
// application key, model bindings, network transmit. Each step needs the state the one before it
// left, so the calls cannot be reordered, and the event count is checked after each step to catch
// a report too many.
TEST_F(Mesh, ProvisioningWorkflow)
{
    KORA_BLE_MESH_INVITE_S inv = {};
    for (int i = 0; i < 16; i++)
        inv.uuid[i] = (uint8_t)(0x30 + i);
    inv.addr = 0x0200;
    // Still in the NCP's database: deleted first, then provisioned.
    ncp().answer(0x15, 0x16, 0, std::vector<uint8_t>(21, 0x77));
    EXPECT_EQ(kora_ble_mesh_host_prov_invite(&inv), 0);
    EXPECT_EQ(ncp().trace(), "15/16 15/17 22/2B 15/0A 15/35 ");
    // The invite switches scanning off and does not switch it on again when it succeeds;
    // InviteFailuresCountTowardAReset shows the failing case.
    EXPECT_EQ(nb().scan, std::vector<int>({0}));
    auto d = dev(0x0200);
    std::vector<uint8_t> none;
    auto dcd = msg(0x8008, none);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &dcd), -1); // before the provisioned report
    ncp().clear();
    // The record of the new node: 16 bytes of device key, a two-byte index, the address 0x0200 low
    // byte first and the element count 8. The event takes its key from here, hence the check for
    // 16 in its last byte.
    ncp().answer(0x15, 0x16, 0, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 2, 8}));
    kora_ble_mesh_host_prov_provisioned(inv.uuid, 16, 0x0200);
    ASSERT_EQ(nb().events.size(), 1u);
    EXPECT_EQ(nb().events[0]->type, 6u);
    EXPECT_EQ(nb().events[0]->body.prov.dev_key[15], 16);
    ncp().answer(0x27, 0x2C, 0, bytes({0x10, 0, 0, 0}));
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &dcd), 0);
    uint8_t comp[3] = {0xD0, 0x07, 0x01};
    // Neither call may have an effect: the first carries another request's handle, the second ends
    // a transfer for which no data has been accepted yet. The same two calls with the right handle
    // and order then give one event.
    kora_ble_mesh_host_prov_dcd_data(comp, 3, 0, 0x11); // foreign handle
    kora_ble_mesh_host_prov_dcd_end(0x10);              // wrong state
    EXPECT_EQ(nb().events.size(), 1u);
    kora_ble_mesh_host_prov_dcd_data(comp, 3, 0, 0x10);
    kora_ble_mesh_host_prov_dcd_end(0x10);
    ASSERT_EQ(nb().events.size(), 2u);
    EXPECT_EQ(nb().events[1]->body.msg.opcode, 0x02u);
    EXPECT_EQ(nb().events[1]->body.msg.src_addr, 0x0200);
    // The page number 0 comes first, then the composition bytes as they were received.
    EXPECT_EQ(evt_data(nb().events[1]), bytes({0, 0xD0, 0x07, 0x01}));
    ncp().answer(0x27, 0x05, 0, bytes({0x20, 0, 0, 0}));
    auto ak = msg(0x0000, none);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &ak), 0);
    kora_ble_mesh_host_prov_appkey_status(0x20);
    ASSERT_EQ(nb().events.size(), 3u);
    EXPECT_EQ(evt_data(nb().events[2]), bytes({0, 0, 0, 0}));
    // Bindings: a vendor id splits into company and model; a second one waits for the status.
    ncp().answer(0x27, 0x08, 0, bytes({0x30, 0, 0, 0}));
    auto vb = bytes({0x00, 0x02, 0x00, 0x00, 0xD0, 0x07, 0x04, 0x00});
    auto bind = msg(0x803D, vb);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &bind), 0);
    // The request's element 0x0200 is the node itself, so the offset is 0. Company 0x07D0 and
    // model 0x0004 are placed in their own fields.
    EXPECT_EQ(ncp().of(0x27, 0x08).back().payload, bytes({0, 0, 0x00, 0x02, 0, 0, 0, 0xD0, 0x07, 0x04, 0x00}));
    // The first binding still waits for its status, so the same request is refused and nothing is
    // queued for later.
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &bind), -1);
    EXPECT_EQ(Log::get().count("model bind busy."), 1);
    // A failed status also ends the wait: the event reports the error, and the next binding is
    // accepted.
    kora_ble_mesh_host_prov_bind_status(0x30, 0x0102);
    ASSERT_EQ(nb().events.size(), 4u);
    EXPECT_EQ(nb().events[3]->error, 1u);
    EXPECT_EQ(evt_data(nb().events[3]), bytes({1, 0x00, 0x02, 0x00, 0x00, 0xD0, 0x07, 0x04, 0x00}));
    // The second half of the model id is zero, which makes this a SIG model: 0x1000 moves to the
    // model field and the company becomes 0xFFFF. For the vendor model above, the first half was
    // the company.
    auto sb = bytes({0x00, 0x02, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00});
    auto sbind = msg(0x803D, sb);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &sbind), 0);
    EXPECT_EQ(ncp().of(0x27, 0x08).back().payload, bytes({0, 0, 0x00, 0x02, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x10}));
    kora_ble_mesh_host_prov_bind_status(0x30, 0);
    ASSERT_EQ(nb().events.size(), 5u);
    EXPECT_EQ(nb().events[4]->error, 0u);
    // Network transmit: count 2 and 60 ms go to the node; the core's byte comes back.
    ncp().answer(0x27, 0x24, 0, bytes({0x40, 0, 0, 0}));
    // 0x2A is 00101 010 in bits: the low three give the count 2, the upper five give 5, and (5 +
    // 1) x 10 ms = 60 ms. The host keeps the original byte and returns it in the report.
    auto tx = bytes({0x2A});
    auto nt = msg(0x8024, tx);
    EXPECT_EQ(kora_ble_mesh_host_config_msg_send(&d, &nt), 0);
    EXPECT_EQ(ncp().of(0x27, 0x24)[0].payload, bytes({0, 0, 0x00, 0x02, 2, 60, 0}));
    // A failure also leaves the request open, since the success that follows with the same handle
    // is still reported.
    kora_ble_mesh_host_prov_nettx_status(0x40, 1); // a failure reports nothing
    EXPECT_EQ(nb().events.size(), 5u);
    kora_ble_mesh_host_prov_nettx_status(0x40, 0);
    ASSERT_EQ(nb().events.size(), 6u);
    EXPECT_EQ(nb().events[5]->body.msg.opcode, 0x8025u);
    EXPECT_EQ(evt_data(nb().events[5]), bytes({0x2A}));
}

// The lookup finds no old entry, so nothing is deleted, and the provisioning step itself fails.
// Two failures leave the NCP alone and the third asks for its reset.
TEST_F(Mesh, InviteFailuresCountTowardAReset)
{
    KORA_BLE_MESH_INVITE_S inv = {};
    inv.uuid[0] = 1;
    inv.addr = 0x0300;
    ncp().answer(0x15, 0x16, 0x0C02);
    ncp().answer(0x15, 0x35, 0x0182);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(kora_ble_mesh_host_prov_invite(&inv), -1);
    EXPECT_EQ(gs_host_work_mgr.reset_request, 0);
    EXPECT_EQ(kora_ble_mesh_host_prov_invite(&inv), -1);
    EXPECT_EQ(gs_host_work_mgr.reset_request, 1);
    // Each failed invite turns scanning off and on again, so other devices can still be found
    // after a failure.
    EXPECT_EQ(nb().scan, std::vector<int>({0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(kora_ble_mesh_node_count(), 0u);
}

// ---- host core ----

TEST_F(Mesh, MeshInfoBeforeTheNcpReportedRekeys)
{
    KORA_BLE_MESH_INFO_S info = {0x0001, {1}, {2}};
    // 0xFF stands for "not reported yet". In this state the host does not create a network, as
    // 15/03 is missing from the record, but replaces the keys of the one it assumes to be there.
    EXPECT_EQ(kora_ble_mesh_host_network_count(), 0xFF);
    EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&info), 0);
    // Two key updates, one for each key of the record; the second one starts with 1.
    EXPECT_EQ(ncp().of(0x22, 0x1C).size(), 2u);
    EXPECT_TRUE(ncp().of(0x15, 0x03).empty());
    EXPECT_EQ(ncp().of(0x22, 0x1C)[1].payload[0], 1);
    EXPECT_EQ(ncp().of(0x22, 0x18)[0].payload, bytes({0x0C, 0x80, 0, 0, 1, 8}));
    EXPECT_EQ(ncp().of(0x22, 0x0A).size(), 9u);
    EXPECT_EQ(ncp().of(0x22, 0x0C).size(), 5u);
    EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(nullptr), -2);
}

TEST_F(Mesh, MeshInfoCreatesTheNetworkOnAnEmptyNcp)
{
    // A reported count of 0 is what makes the host create the network instead of replacing keys.
    kora_ble_mesh_host_ncp_network_count_set(0);
    KORA_BLE_MESH_INFO_S info = {0x0001, {1}, {2}};
    EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&info), 0);
    std::string t = ncp().trace();
    // rfind with position 0 can match at the very start and nowhere else, so this checks a prefix.
    // The commands after the first binding are left open.
    EXPECT_EQ(t.rfind("15/37 15/03 15/07 19/04 22/0A ", 0), 0u) << t;
    EXPECT_EQ(ncp().of(0x15, 0x37)[0].payload, bytes({1, 0, 0, 0, 0, 0}));
    // Now applied: later mesh information re-keys.
    ncp().clear();
    EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&info), 0);
    EXPECT_TRUE(ncp().of(0x15, 0x03).empty());
    EXPECT_EQ(ncp().of(0x22, 0x1C).size(), 2u);
    EXPECT_TRUE(ncp().of(0x22, 0x0A).empty()); // models stay bound
}

// Seven failures in a row: the first asks for a reset at once, the next five do not, and the
// seventh does again. This keeps a lasting failure from resetting the NCP on each attempt.
TEST_F(Mesh, RekeyFailuresEscalate)
{
    KORA_BLE_MESH_INFO_S info = {0x0001, {1}, {2}};
    ncp().answer(0x22, 0x1C, 0x0181);
    EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&info), -1);
    EXPECT_EQ(gs_host_work_mgr.reset_request, 1);
    // The test clears the flag itself, because nothing in this binary carries out the reset and a
    // flag left at 1 would hide whether a later failure sets it.
    gs_host_work_mgr.reset_request = 0;
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&info), -1);
    EXPECT_EQ(gs_host_work_mgr.reset_request, 0);
    EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&info), -1);
    EXPECT_EQ(gs_host_work_mgr.reset_request, 1);
    // The local key reset re-applies the saved record.
    ncp().clear();
    ncp().answer(0x22, 0x1C, 0);
    // Takes no argument: the keys come from the record the host kept, although applying that
    // record had failed each time.
    kora_ble_mesh_host_local_key_reset();
    EXPECT_EQ(ncp().of(0x22, 0x1C).size(), 2u);
}

// The fast-provisioning network key is the one the fast-provisioning service puts the NCP on: the
// build's, or the one of mesh_fp.json, which then replaces it.
TEST_F(Mesh, FastProvisioningFixesTheIvIndex)
{
    fx::TempRoot root(false);
    ASSERT_EQ(fx::sh("mkdir -p " + root.at("/appconfigs")), 0);
    uint8_t build_net[16], app[16];
    // Read while the fresh root holds no mesh_fp.json, so build_net is the build's own key.
    // Reading it after a case has written the file would give the file's key instead.
    kora_fp_keys_get(build_net, app);
    EXPECT_EQ(std::vector<uint8_t>(build_net, build_net + 4), bytes({0x7D, 0xD7, 0x36, 0x4C}));
    const uint8_t file_net[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::string cfg = "{\"net_key\":\"000102030405060708090a0b0c0d0e0f\","
                            "\"app_key\":\"f094df3ececc6422e0769bf7d1c7002e\"}";
    struct {
        const char *what;
        bool file;              // mesh_fp.json holds its own keys
        const uint8_t *net_key; // the record's network key
        bool fast;
    } cases[] = {
        {"the build's key", false, build_net, true},
        {"the file's key", true, file_net, true},
        {"the build's key while the file names another", true, build_net, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The host treats mesh information differently once a network has been applied, and
        // remembers fast provisioning, so each case starts from the reset state.
        kora_ble_mesh_host_state_reset();
        ncp().clear();
        Log::get().clear();
        if (c.file)
            ASSERT_EQ(uf_kv_write("/appconfigs/mesh_fp.json", (const uint8_t *)cfg.data(), (uint32_t)cfg.size()), 0);
        else
            unlink(root.at("/appconfigs/mesh_fp.json").c_str());
        KORA_BLE_MESH_INFO_S fast = {0x0001, {}, {2}};
        memcpy(fast.net_key, c.net_key, 16);
        // The NCP's index before fast provisioning is 0x10. The host sets it to 0 for the fast
        // network and has to bring 0x10 back afterwards.
        ncp().answer(0x14, 0x0D, 0, bytes({0x10, 0, 0, 0, 0}));
        EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&fast), 0);
        EXPECT_EQ(Log::get().count("fast provision, set iv index fix 0.") > 0, c.fast);
        EXPECT_EQ(Log::get().count("000102030405"), 0) << "the key is never logged";
        // With a file that names another key, the build's key is an ordinary network key: the
        // index is not touched, and the checks below do not apply.
        if (!c.fast) {
            EXPECT_TRUE(ncp().of(0x22, 0x26).empty());
            continue;
        }
        ASSERT_EQ(ncp().of(0x22, 0x26).size(), 1u);
        EXPECT_EQ(ncp().of(0x22, 0x26)[0].payload, bytes({0, 0, 0, 0}));
        EXPECT_EQ(ncp().of(0x22, 0x01)[0].payload, bytes({7, 0}));
        // No IV change while fast provisioning runs.
        EXPECT_EQ(kora_ble_mesh_host_set_iv_index(0x20, 0), -1);
        // Also drops the scripted index, so a fresh read would now give 0. The 0x10 checked below
        // can therefore come only from what the host remembered.
        ncp().clear();
        KORA_BLE_MESH_INFO_S normal = {0x0001, {1}, {2}};
        EXPECT_EQ(kora_ble_mesh_host_set_meshinfo(&normal), 0);
        EXPECT_EQ(ncp().of(0x22, 0x26)[0].payload, bytes({0x10, 0, 0, 0}));
        EXPECT_EQ(ncp().of(0x22, 0x01)[0].payload, bytes({5, 1}));
    }
}

// With the NCP at 5, asking for 5 or 4 answers 0 but sends nothing, and 6 is sent. A caller cannot
// tell from the 0 whether the index changed.
TEST_F(Mesh, SetIvIndexOnlyMovesForward)
{
    ncp().answer(0x14, 0x0D, 0, bytes({5, 0, 0, 0, 0}));
    EXPECT_EQ(kora_ble_mesh_host_set_iv_index(5, 0), 0);
    EXPECT_EQ(kora_ble_mesh_host_set_iv_index(4, 0), 0);
    EXPECT_TRUE(ncp().of(0x22, 0x26).empty());
    EXPECT_EQ(kora_ble_mesh_host_set_iv_index(6, 0), 0);
    EXPECT_EQ(ncp().of(0x22, 0x26)[0].payload, bytes({6, 0, 0, 0}));
}

// The sequence number is the first output and the index the second. The two scripted values differ
// in every byte, so swapped outputs would be noticed.
TEST_F(Mesh, GetIvSeqFillsSequenceFirst)
{
    ncp().answer(0x14, 0x0D, 0, bytes({0x44, 0x33, 0x22, 0x11, 0}));
    ncp().answer(0x22, 0x1E, 0, bytes({0x78, 0x56, 0x34, 0x12}));
    uint32_t seq = 0, iv = 0;
    EXPECT_EQ(kora_ble_mesh_host_get_iv_seq(&seq, &iv), 0);
    EXPECT_EQ(seq, 0x12345678u);
    EXPECT_EQ(iv, 0x11223344u);
}

class MeshSeq : public Mesh {
protected:
    // A member, so each test gets its own tree, built before SetUp runs and removed after the
    // test. No saved file can pass from one test to the next.
    fx::TempRoot root{false};
    std::string file() { return root.at("/data/backup/mesh_seq.bin"); }
    void SetUp() override
    {
        // The override replaces the base version, so the resets of Mesh must be called here by
        // hand.
        Mesh::SetUp();
        ASSERT_EQ(fx::sh("mkdir -p " + root.at("/data/backup")), 0);
    }
};

TEST_F(MeshSeq, SaveThenRestore)
{
    ncp().answer(0x14, 0x0D, 0, bytes({0x04, 0x03, 0x02, 0x01, 0}));
    ncp().answer(0x22, 0x1E, 0, bytes({0x10, 0x00, 0x00, 0x00}));
    EXPECT_EQ(kora_ble_mesh_host_save_iv_seq(), 0);
    // Four bytes of index, then four of sequence number, both low byte first. The explicit length
    // 8 is needed because the content has zero bytes, at which a plain C string would end.
    EXPECT_EQ(fx::slurp(file()), std::string("\x04\x03\x02\x01\x10\x00\x00\x00", 8));
    ncp().clear();
    kora_ble_mesh_host_restore_iv_seq();
    EXPECT_EQ(ncp().of(0x22, 0x26)[0].payload, bytes({4, 3, 2, 1}));
    // The saved 0x10 comes back as 0x90: the host adds 0x80 so that numbers used after the save
    // are not used a second time.
    EXPECT_EQ(ncp().of(0x22, 0x27)[0].payload, bytes({0, 0, 0x90, 0, 0, 0}));
    EXPECT_NE(access(file().c_str(), F_OK), 0); // removed after success
    EXPECT_EQ(ncp().of(0x22, 0x0A).size(), 9u); // models bound again, forced
}

// The 0x80 is added just as long as the sum stays below 0xFFFFFF. 0xFFFF7E becomes 0xFFFFFE, while
// 0xFFFF7F would reach the limit and is sent unchanged, as is 0xFFFFFFF0, where the sum would
// wrap. A file of four bytes has no sequence number; it counts as 0 and gives 0x80.
TEST_F(MeshSeq, RestoreTable)
{
    struct {
        std::string content;
        std::vector<uint8_t> seq;
    } rows[] = {
        {std::string("\x01\x00\x00\x00\x7E\xFF\xFF\x00", 8), {0, 0, 0xFE, 0xFF, 0xFF, 0}},
        {std::string("\x01\x00\x00\x00\x7F\xFF\xFF\x00", 8), {0, 0, 0x7F, 0xFF, 0xFF, 0}},
        {std::string("\x07\x00\x00\x00", 4), {0, 0, 0x80, 0, 0, 0}},
        {std::string("\x07\x00\x00\x00\xF0\xFF\xFF\xFF", 8), {0, 0, 0xF0, 0xFF, 0xFF, 0xFF}},
    };
    for (auto &r : rows) {
        ncp().clear();
        // Written anew for each row, since a successful restore removes the file.
        ASSERT_TRUE(fx::write_file(file(), r.content));
        kora_ble_mesh_host_restore_iv_seq();
        ASSERT_EQ(ncp().of(0x22, 0x27).size(), 1u);
        EXPECT_EQ(ncp().of(0x22, 0x27)[0].payload, r.seq);
    }
    // A failed restore leaves the file for the next attempt.
    ncp().clear();
    ASSERT_TRUE(fx::write_file(file(), std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8)));
    // The refused sequence number ends the restore, so the models are not bound again either.
    ncp().answer(0x22, 0x27, 0x0181);
    kora_ble_mesh_host_restore_iv_seq();
    EXPECT_EQ(access(file().c_str(), F_OK), 0);
    EXPECT_TRUE(ncp().of(0x22, 0x0A).empty());
}

// The child saves in an endless loop and is killed at a different moment in each round. Whatever
// the moment, the file has to hold either the old eight bytes or the new ones in full; an empty,
// short or mixed file fails the test.
TEST_F(MeshSeq, AKilledSaveLeavesTheOldFile)
{
    const std::string old("\x01\x00\x00\x00\x02\x00\x00\x00", 8);
    for (int round = 0; round < 30; round++) {
        ASSERT_TRUE(fx::write_file(file(), old));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // After the fork the child has its own copy of the fakes, so scripting them here does
            // not change the parent's. The loop below has no exit, so the child cannot run on into
            // the parent's checks.
            ncp().clear();
            ncp().answer(0x14, 0x0D, 0, bytes({9, 9, 9, 9, 0}));
            ncp().answer(0x22, 0x1E, 0, bytes({8, 8, 8, 8}));
            for (;;)
                kora_ble_mesh_host_save_iv_seq();
        }
        // The product is taken before the remainder, so the delay grows by 97 microseconds a
        // round, from 200 to 3013.
        usleep((useconds_t)(200 + round * 97 % 3000));
        kill(pid, SIGKILL);
        int st = 0;
        // Waits until the child is really gone, so it cannot write between the kill and the read,
        // and leaves no zombie behind.
        waitpid(pid, &st, 0);
        std::string now = fx::slurp(file());
        EXPECT_TRUE(now == old || now == std::string("\x09\x09\x09\x09\x08\x08\x08\x08", 8)) << round;
    }
}

// ---- the two actions of the core's table ----

TEST_F(Mesh, PrintLevelAndNoopActions)
{
    const mesh_ncp_cmd_row *nop = mesh_ncp_cmd_row_find(43), *lvl = mesh_ncp_cmd_row_find(44);
    ASSERT_TRUE(nop && lvl);
    EXPECT_EQ(nop->rsp_id, 84u);
    EXPECT_EQ(nop->result_size, 0u);
    EXPECT_EQ(lvl->rsp_id, 103u);
    EXPECT_EQ(lvl->result_size, 1u);
    // A value neither action would write, so the check after the first action shows that it leaves
    // the result area alone.
    uint8_t res = 0x55, arg = 0;
    mesh_ncp_action_ctx ctx{};
    ctx.result = &res;
    ctx.arg.in = &arg;
    EXPECT_EQ(nop->action(&ctx), 0);
    EXPECT_EQ(ctx.state, 1u);
    EXPECT_EQ(res, 0x55);
    // The level is one bit and is printed when the mask has that bit: 7 is 1 + 2 + 4, so 8 stays
    // silent, while 255 lets 8 through and 0 blocks even 1.
    struct {
        uint8_t mask;
        uint8_t level;
        bool printed;
    } rows[] = {{0, 1, false}, {255, 8, true}, {7, 1, true}, {7, 2, true}, {7, 4, true}, {7, 8, false}};
    for (auto &r : rows) {
        arg = r.mask;
        // The result pointer stays null here, so the action also has to work for a caller that
        // wants no result.
        mesh_ncp_action_ctx c{};
        c.arg.in = &arg;
        EXPECT_EQ(lvl->action(&c), 0);
        EXPECT_EQ(c.state, 1u);
        testing::internal::CaptureStdout();
        mesh_gw_debug_printf(r.level, "lvl%d\n", r.level);
        EXPECT_EQ(!testing::internal::GetCapturedStdout().empty(), r.printed) << (int)r.mask << " " << (int)r.level;
    }
    arg = 7;
    // A fresh context, this time with a result area: the action reports 1 there, and the mask can
    // be read back as 7.
    ctx = mesh_ncp_action_ctx{};
    ctx.result = &res;
    ctx.arg.in = &arg;
    EXPECT_EQ(lvl->action(&ctx), 0);
    EXPECT_EQ(res, 1);
    EXPECT_EQ(mesh_gw_debug_mask_get(), 7);
}

} // namespace

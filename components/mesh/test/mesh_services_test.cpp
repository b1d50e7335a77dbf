// Mesh services over the scripted mesh port: the abstraction-layer adapter, the device lists, the utilities, the vendor-model send path.
#include "kora_gw_mesh_dev.h"
#include "kora_mesh_utils.h"
#include "mesh_grp_ota.h"
#include "mesh_hal_adapter.h"
#include "mesh_port_peer.h"
#include "mesh_ll_protocol.h"
#include "mesh_reliable.h"
#include "pal_system.h"
#include "pal_ble_mesh.h"
#include "sched_test_util.h"

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

using mesh_peer::Call;
using mesh_peer::Node;
using mesh_peer::Peer;
using sched_test::LogCapture;

namespace {

// The event is copied whole, but its message data is a pointer that need not outlive the callback.
// The bytes are therefore kept in g_payloads, and a test must read them there.
std::vector<pal_mesh_event> g_events;
std::vector<std::vector<uint8_t>> g_payloads; // copies taken inside the callback

void on_event(const pal_mesh_event *e)
{
    g_events.push_back(*e);
    if (e->type == PAL_MESH_EVT_CFG_MSG || e->type == PAL_MESH_EVT_MODEL_MSG) {
        const uint8_t *d = e->data.msg.data;
        g_payloads.emplace_back(d, d + e->data.msg.data_len);
    } else {
        // An event without a message still gets an empty entry, so that index i means the same
        // event in both vectors.
        g_payloads.emplace_back();
    }
}

class MeshPal : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::get().clear();
        Peer::get().reset();
        g_events.clear();
        g_payloads.clear();
        ASSERT_EQ(pal_ble_mesh_init(PAL_MESH_ROLE_PROVISIONER, on_event), 0);
        // This drops the init call from the port's record, so a test counts its own calls from
        // zero. The callback registered above stays in use, which the injecting tests depend on.
        Peer::get().reset();
    }
};

mesh_node_info node_at(uint16_t addr)
{
    mesh_node_info n;
    memset(&n, 0, sizeof(n));
    n.addr = addr;
    // The key runs from 0xA0 to 0xAF, so checking its first and last byte shows that it arrived
    // whole and in order.
    for (int i = 0; i < 16; i++)
        n.dev_key[i] = (uint8_t)(0xA0 + i);
    return n;
}

} // namespace

TEST_F(MeshPal, InitRoleFromFlags)
{
    // When both role bits are set, 0x100 wins and the port sees only that one. Flags with neither
    // bit give -2 before the port is called.
    struct {
        uint32_t flags;
        int rt;
        int port_role; // -1: the port's init is not called
    } rows[] = {
        {0x300, 0, 0x100},
        {0x100, 0, 0x100},
        {0x200, 0, 0x200},
        {0x400, -2, -1},
        {0, -2, -1},
    };
    for (auto &r : rows) {
        Peer::get().reset();
        EXPECT_EQ(pal_ble_mesh_init(r.flags, on_event), r.rt) << std::hex << r.flags;
        std::vector<Call> c = Peer::get().calls("init");
        if (r.port_role < 0) {
            EXPECT_TRUE(c.empty()) << std::hex << r.flags;
        } else {
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].v1, (uint32_t)r.port_role);
        }
    }
    EXPECT_EQ(pal_ble_mesh_init(0x100, nullptr), -2);
    EXPECT_TRUE(Peer::get().calls("init").empty() || Peer::get().calls("init").size() == 1u);
    // The port's failure comes back unchanged.
    Peer::get().reset();
    // From here the port returns -7, and the adapter must hand that on without mapping it to a
    // code of its own.
    Peer::get().result_set(-7);
    EXPECT_EQ(pal_ble_mesh_init(0x100, on_event), -7);
}

TEST_F(MeshPal, FlagsWithoutRoleKeepTheCallback)
{
    EXPECT_EQ(pal_ble_mesh_init(0x400, on_event), -2);
    // The refused call must not cut off the events: one injected after it still arrives.
    Peer::get().inject(PAL_MESH_EVT_STACK_READY, 0, 0, {});
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].type, 1u);
}

TEST_F(MeshPal, EventsConverted)
{
    KORA_BLE_MESH_EVENT_S e;
    memset(&e, 0, sizeof(e));
    // Types are given as numbers here: 4 is the beacon and 6 the provisioning result, while the
    // messages injected further down arrive as 8 for a model message and 7 for a configuration
    // message.
    e.type = 4;
    // Each field gets a value of its own, so that a swapped, shifted or shortened copy shows in
    // the checks.
    for (int i = 0; i < 6; i++)
        e.body.beacon.mac[i] = (uint8_t)(0x10 + i);
    for (int i = 0; i < 16; i++)
        e.body.beacon.uuid[i] = (uint8_t)i;
    e.body.beacon.oob_info = 0x1234;
    e.body.beacon.uri_hash = 0xCAFEBABE;
    e.body.beacon.rsv = 0x77;
    Peer::get().inject_raw(&e);

    memset(&e, 0, sizeof(e));
    e.type = 6;
    e.error = 3;
    e.body.prov.addr = 0x01A8;
    for (int i = 0; i < 16; i++)
        e.body.prov.dev_key[i] = (uint8_t)(0xF0 - i);
    Peer::get().inject_raw(&e);

    Peer::get().inject(PAL_MESH_EVT_MODEL_MSG, 0x8204, 0x01AB, {0x01});
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x801F, 0x0100, {0x00, 0x01, 0x02});
    Peer::get().inject(PAL_MESH_EVT_MODEL_MSG, 0xCDD007, 0x0100, {}); // an empty payload is a message too

    ASSERT_EQ(g_events.size(), 5u);
    const pal_mesh_event &b = g_events[0];
    EXPECT_EQ(b.type, 4u);
    EXPECT_EQ(b.data.beacon.mac[0], 0x10);
    EXPECT_EQ(b.data.beacon.mac[5], 0x15);
    EXPECT_EQ(b.data.beacon.uuid[15], 15);
    EXPECT_EQ(b.data.beacon.oob_info, 0x1234);
    EXPECT_EQ(b.data.beacon.uri_hash, 0xCAFEBABEu);
    EXPECT_EQ(b.data.beacon.rsv, 0x77);
    const pal_mesh_event &p = g_events[1];
    // The port's error field arrives as the event's word. The address and key are converted even
    // when it is nonzero, so a receiver has to look at the word first.
    EXPECT_EQ(p.word, 3u);
    EXPECT_EQ(p.data.prov.addr, 0x01A8);
    EXPECT_EQ(p.data.prov.dev_key[0], 0xF0);
    EXPECT_EQ(p.data.prov.dev_key[15], 0xE1);
    const pal_mesh_event &m = g_events[2];
    EXPECT_EQ(m.type, 8u);
    EXPECT_EQ(m.data.msg.opcode, 0x8204u);
    EXPECT_EQ(m.data.msg.src_addr, 0x01AB);
    EXPECT_EQ(m.data.msg.dst_addr, 0x0001);
    EXPECT_EQ(g_payloads[2], std::vector<uint8_t>({0x01}));
    EXPECT_EQ(g_events[3].type, 7u);
    EXPECT_EQ(g_payloads[3], std::vector<uint8_t>({0x00, 0x01, 0x02}));
    // Length 0 is delivered, unlike a nonzero length with no data behind it, which
    // BadEventsDroppedWithOneLine expects to be dropped.
    EXPECT_EQ(g_events[4].data.msg.data_len, 0);
}

TEST_F(MeshPal, BadEventsDroppedWithOneLine)
{
    Peer::get().inject_raw(nullptr);
    KORA_BLE_MESH_EVENT_S e;
    memset(&e, 0, sizeof(e));
    e.type = 9;
    Peer::get().inject_raw(&e);
    EXPECT_EQ(LogCapture::get().count("Error Type[9]"), 1);

    // 258 bytes do not fit the 8-bit length: never delivered as 2.
    std::vector<uint8_t> big(258, 0x5A);
    // Cut to eight bits, 258 would be 2, and the receiver would take two bytes for the whole
    // message.
    Peer::get().inject(PAL_MESH_EVT_MODEL_MSG, 0x8204, 0x0100, big);
    Peer::get().inject(PAL_MESH_EVT_CFG_MSG, 0x801F, 0x0100, big);
    // A length with no data behind it.
    Peer::get().inject(PAL_MESH_EVT_MODEL_MSG, 0x8204, 0x0100, {}, 3);
    EXPECT_TRUE(g_events.empty());
    // The two messages of 258 bytes and the one that claims 3 bytes without data. The null event
    // and type 9 are not counted under this text.
    EXPECT_EQ(LogCapture::get().count("mesh rx drop"), 3);

    // 255 bytes still pass whole.
    Peer::get().inject(PAL_MESH_EVT_MODEL_MSG, 0xCDD007, 0x0100, std::vector<uint8_t>(255, 1));
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_payloads[0].size(), 255u);
}

TEST_F(MeshPal, SendsReachThePortWithTheirRecords)
{
    uint8_t param[] = {0x01, 0x07};
    // The fields are opcode, two values that the port records as a and b, the length and the data.
    // With 1 and 2 in the middle, a swap of the two would be seen.
    pal_mesh_model_msg msg = {0x8202, 1, 2, sizeof(param), param};
    EXPECT_EQ(pal_ble_mesh_model_msg_send(node_at(0x0100), &msg), 0);
    // A null data pointer goes with length 0 only; NullMessagesRefused has the same pointer with
    // length 2.
    pal_mesh_model_msg reset = {0x8049, 0, 0, 0, nullptr};
    EXPECT_EQ(pal_ble_mesh_config_msg_send(node_at(0x0100), &reset), 0);
    uint8_t adv[] = {0x02, 0x01, 0x06};
    pal_mesh_model_msg beacon = {0x55, 3, 4, sizeof(adv), adv};
    EXPECT_EQ(pal_ble_mesh_beacon_message_send(node_at(0), &beacon), 0);

    std::vector<Call> c = Peer::get().calls();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].op, "model");
    EXPECT_EQ(c[0].addr, 0x0100);
    EXPECT_EQ(c[0].opcode, 0x8202u);
    EXPECT_EQ(c[0].a, 1);
    EXPECT_EQ(c[0].b, 2);
    EXPECT_EQ(c[0].v1, 2u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>({0x01, 0x07}));
    EXPECT_EQ(c[0].key[0], 0xA0);
    EXPECT_EQ(c[0].key[15], 0xAF);
    EXPECT_EQ(c[1].op, "config");
    EXPECT_EQ(c[1].opcode, 0x8049u);
    EXPECT_EQ(c[1].v1, 0u);
    EXPECT_EQ(c[2].op, "beacon");
    EXPECT_EQ(c[2].opcode, 0x55u);
    EXPECT_EQ(c[2].a, 3);
    EXPECT_EQ(c[2].b, 4);
    EXPECT_EQ(c[2].data, std::vector<uint8_t>(adv, adv + 3));
}

TEST_F(MeshPal, NullMessagesRefused)
{
    // It claims two bytes with no data behind them, so each send function has to refuse it before
    // the port would read them.
    pal_mesh_model_msg hollow = {0x8202, 0, 0, 2, nullptr};
    // The casts give both list items one type, which the braced list needs to deduce what it
    // holds.
    for (const pal_mesh_model_msg *m : {(const pal_mesh_model_msg *)nullptr, (const pal_mesh_model_msg *)&hollow}) {
        EXPECT_EQ(pal_ble_mesh_model_msg_send(node_at(0x0100), m), -2);
        EXPECT_EQ(pal_ble_mesh_config_msg_send(node_at(0x0100), m), -2);
        EXPECT_EQ(pal_ble_mesh_beacon_message_send(node_at(0x0100), m), -2);
    }
    EXPECT_TRUE(Peer::get().calls().empty());
}

TEST_F(MeshPal, OperationsForwardAndResultsPassUnchanged)
{
    mesh_local_info info;
    info.src_addr = 0x7F01;
    // The network key counts up from 0x00 and the application key from 0x80. The port records them
    // as one run of 32 bytes, so the bytes at 15 and 16 show both the order and the join.
    for (int i = 0; i < 16; i++) {
        info.net_key[i] = (uint8_t)i;
        info.app_key[i] = (uint8_t)(0x80 | i);
    }
    EXPECT_EQ(pal_ble_mesh_local_info_set(info), 0);
    EXPECT_EQ(pal_ble_mesh_unprov_scan(1, 5000), 0);
    pal_mesh_invite inv;
    memset(&inv, 0, sizeof(inv));
    inv.mac[0] = 0xAA;
    inv.uuid[0] = 0x11;
    inv.addr = 0x0108;
    EXPECT_EQ(pal_ble_mesh_prov_invite(inv), 0);
    EXPECT_EQ(pal_ble_mesh_device_delete(node_at(0x0108)), 0);
    EXPECT_EQ(pal_ble_mesh_device_config_sync(node_at(0x0108)), 0);
    EXPECT_EQ(pal_ble_mesh_iv_index_set(0x12345, 1), 0);
    EXPECT_EQ(pal_ble_mesh_ttl_set(5), 0);
    EXPECT_EQ(pal_ble_mesh_net_transmit_set(7, 5), 0);
    Peer::get().iv_seq_set(900, 3);
    uint32_t seq = 0, iv = 0;
    EXPECT_EQ(pal_ble_mesh_device_get_seq(&seq, &iv), 0);
    EXPECT_EQ(seq, 900u);
    EXPECT_EQ(iv, 3u);
    EXPECT_EQ(pal_ble_mesh_device_get_seq(nullptr, &iv), -2);
    // a and b are left unset because only the result is checked: this operation returns -4.
    uint32_t a, b;
    EXPECT_EQ(pal_ble_mesh_local_get_nid(&a, &b), -4);
    EXPECT_EQ(pal_ble_mesh_spare_op(nullptr, 0), 0);

    Call i = Peer::get().calls("info").at(0);
    EXPECT_EQ(i.addr, 0x7F01);
    ASSERT_EQ(i.key.size(), 32u);
    EXPECT_EQ(i.key[15], 15);
    EXPECT_EQ(i.key[16], 0x80);
    EXPECT_EQ(Peer::get().calls("scan").at(0).v2, 5000u);
    Call v = Peer::get().calls("invite").at(0);
    EXPECT_EQ(v.addr, 0x0108);
    // As in the port's invitation record, the MAC comes first and the UUID starts at byte 6.
    EXPECT_EQ(v.data[0], 0xAA);
    EXPECT_EQ(v.data[6], 0x11);
    Call d = Peer::get().calls("del").at(0);
    EXPECT_EQ(d.addr, 0x0108);
    EXPECT_EQ(d.key[0], 0xA0);
    EXPECT_EQ(Peer::get().calls("sync").at(0).addr, 0x0108);
    EXPECT_EQ(Peer::get().calls("iv").at(0).v1, 0x12345u);
    EXPECT_EQ(Peer::get().calls("ttl").at(0).v1, 5u);
    EXPECT_EQ(Peer::get().calls("nettx").at(0).v2, 5u);

    // From here the port answers -9. Three operations of different kinds show that a failure
    // passes through unchanged, whether the call sends, scans or reads values back.
    Peer::get().result_set(-9);
    pal_mesh_model_msg get = {0x8201, 0, 0, 0, nullptr};
    EXPECT_EQ(pal_ble_mesh_model_msg_send(node_at(0x0100), &get), -9);
    EXPECT_EQ(pal_ble_mesh_unprov_scan(0, 0), -9);
    EXPECT_EQ(pal_ble_mesh_device_get_seq(&seq, &iv), -9);
}

TEST_F(MeshPal, DevicesAnswerThroughTheCallback)
{
    Node light;
    // Three elements cover 0x0100 to 0x0102, so a message to 0x0102 switches the third one,
    // onoff[2], of the node registered at 0x0100.
    light.elements = 3;
    Peer::get().add_node(0x0100, light);
    uint8_t on[] = {0x01, 0x00};
    pal_mesh_model_msg set = {0x8202, 0, 0, 2, on};
    mesh_node_info gang2 = node_at(0x0102);
    EXPECT_EQ(pal_ble_mesh_model_msg_send(gang2, &set), 0);
    EXPECT_TRUE(g_events.empty()); // answers come on the port's own turn
    EXPECT_EQ(Peer::get().deliver(), 1);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].data.msg.opcode, 0x8204u);
    EXPECT_EQ(g_events[0].data.msg.src_addr, 0x0102);
    EXPECT_EQ(g_payloads[0], std::vector<uint8_t>({0x01}));
    EXPECT_EQ(Peer::get().node(0x0100).onoff[2], 1);

    // Lightness 0xFFFF, then a transaction number. 0x824D is the unacknowledged set, so the node
    // takes the value but deliver() finds nothing to hand over.
    uint8_t l[] = {0xFF, 0xFF, 0x01};
    pal_mesh_model_msg unack = {0x824D, 0, 0, 3, l};
    EXPECT_EQ(pal_ble_mesh_model_msg_send(node_at(0x0100), &unack), 0);
    EXPECT_EQ(Peer::get().deliver(), 0);
    EXPECT_EQ(Peer::get().node(0x0100).lightness, 0xFFFF);
    // Node Reset is answered with 0x804A, which comes back as a configuration message, type 7.
    pal_mesh_model_msg reset = {0x8049, 0, 0, 0, nullptr};
    EXPECT_EQ(pal_ble_mesh_config_msg_send(node_at(0x0100), &reset), 0);
    EXPECT_EQ(Peer::get().deliver(), 1);
    EXPECT_EQ(g_events.back().type, 7u);
    EXPECT_EQ(g_events.back().data.msg.opcode, 0x804Au);
}

// ---- device lists ----

namespace {

// The entry is allocated on the heap because the list takes it over once kora_mesh_list_add
// returns 0. After a refusal it still belongs to the test, which has to free it or add it again.
mesh_dev_entry *entry_new(uint8_t mac_last, uint16_t addr)
{
    mesh_dev_entry *e = (mesh_dev_entry *)pal_malloc(sizeof(mesh_dev_entry));
    memset(e, 0, sizeof(*e));
    uint8_t mac[6] = {0xDC, 0x23, 0x4D, 0, 0, mac_last};
    memcpy(e->mac, mac, 6);
    e->addr = addr;
    // A mark taken from the MAC, so the content of an entry can be told apart as well as its
    // address.
    e->data[0] = mac_last;
    return e;
}

class MeshLists : public ::testing::Test {
protected:
    // The start call leaves the lists empty, which the counts in these tests rely on. It is made
    // again in TearDown, so entries do not stay behind for other tests.
    void SetUp() override { ASSERT_EQ(kora_gw_mesh_dev_start(), 0); }
    void TearDown() override { kora_gw_mesh_dev_start(); }
};

} // namespace

TEST_F(MeshLists, TemporaryListOneNodePerAddress)
{
    // A value no case below stores, so it shows whether the lookup wrote. The results differ: -6
    // means no node with that address, -1 a node whose publish address is 0, with 0 written out,
    // and 0 a node with an address.
    uint16_t v = 0xEEEE;
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0100, &v), -6);
    EXPECT_EQ(kora_mesh_tmp_list_add(0x0100, 0xC001), 0);
    EXPECT_EQ(kora_mesh_tmp_list_add(0x0108, 0), 0);
    // Adding 0x0100 a second time replaces its publish address and makes no second node: one
    // delete further down is enough to make the lookup return -6.
    EXPECT_EQ(kora_mesh_tmp_list_add(0x0100, 0xC002), 0);
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0100, &v), 0);
    EXPECT_EQ(v, 0xC002);
    v = 0xEEEE;
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0108, &v), -1);
    EXPECT_EQ(v, 0);
    kora_mesh_tmp_list_delete(0x0200); // no node: nothing changes
    kora_mesh_tmp_list_delete(0x0100);
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0100, &v), -6);
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0108, &v), -1);
    kora_mesh_tmp_list_delete(0x0108);
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0108, &v), -6);
    // The null output is reported first: -2, although the node is missing too.
    EXPECT_EQ(kora_mesh_tmp_list_pubaddr(0x0108, nullptr), -2);
}

TEST_F(MeshLists, DeviceListLimitAndDuplicates)
{
    for (int i = 0; i < KORA_MESH_DEV_LIST_MAX; i++)
        ASSERT_EQ(kora_mesh_list_add(entry_new((uint8_t)i, (uint16_t)(0x100 + 8 * i))), 0) << i;
    EXPECT_EQ(kora_mesh_list_count(), 50);
    mesh_dev_entry *extra = entry_new(200, 0x0900);
    EXPECT_EQ(kora_mesh_list_add(extra), -1);
    mesh_dev_entry *dup = entry_new(7, 0x0A00); // the limit is tested before the duplicate goes
    EXPECT_EQ(kora_mesh_list_add(dup), -1);
    EXPECT_EQ(kora_mesh_list_count(), 50);

    mesh_dev_entry out;
    // dup was refused and is still the test's own. Its MAC serves as the key here and removes the
    // entry made for 7 in the loop, which frees one place.
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_DEL, dup->mac, nullptr), 0);
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_GET, dup->mac, &out), -6);
    // From here the list owns dup, so the test does not free it, unlike extra below.
    EXPECT_EQ(kora_mesh_list_add(dup), 0); // back, at the tail
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_GET, dup->mac, &out), 0);
    EXPECT_EQ(out.addr, 0x0A00);
    pal_free(extra);

    // Below the limit a re-added MAC replaces the old entry.
    uint8_t mac7[6];
    // The MAC is copied out first, because adding another entry with the same MAC removes dup, and
    // dup must not be read after that.
    memcpy(mac7, dup->mac, 6);
    uint8_t mac0[6] = {0xDC, 0x23, 0x4D, 0, 0, 0};
    // This takes the count from 50 to 49, under the limit. The add that follows replaces the entry
    // for 7, so the count stays 49 instead of going back to 50.
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_DEL, mac0, nullptr), 0);
    EXPECT_EQ(kora_mesh_list_add(entry_new(7, 0x0C00)), 0);
    EXPECT_EQ(kora_mesh_list_count(), 49);
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_GET, mac7, &out), 0);
    EXPECT_EQ(out.addr, 0x0C00);
    EXPECT_EQ(kora_mesh_list_clear(), 0);
    EXPECT_EQ(kora_mesh_list_count(), 0);
}

TEST_F(MeshLists, OperateKeepsPlaceAndChecksArguments)
{
    mesh_dev_entry *a = entry_new(1, 0x0100), *b = entry_new(2, 0x0108), *c = entry_new(3, 0x0110);
    uint8_t mac_b[6];
    memcpy(mac_b, b->mac, 6);
    ASSERT_EQ(kora_mesh_list_add(a), 0);
    ASSERT_EQ(kora_mesh_list_add(b), 0);
    ASSERT_EQ(kora_mesh_list_add(c), 0);
    mesh_dev_entry nb;
    memset(&nb, 0, sizeof(nb));
    memcpy(nb.mac, mac_b, 6);
    nb.addr = 0x0208;
    nb.data[25] = 0x99;
    // If SET copied this link, the list would loop on a node of the test's stack and c would be
    // lost.
    nb.next = &nb; // never taken over
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_SET, mac_b, &nb), 0);
    mesh_dev_entry out;
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_GET, mac_b, &out), 0);
    EXPECT_EQ(out.addr, 0x0208);
    EXPECT_EQ(out.data[25], 0x99);
    // GET copies the link as well, which lets the test see the place in the list. The pointer
    // leads into the list's own entries and is good only while they stay there.
    EXPECT_EQ(out.next, c); // still between a and c

    // Operations outside 0 to 2, a null MAC, and a null buffer for 0 and 1 are refused. DEL is
    // used with a null buffer elsewhere, so the last row fails for its MAC alone.
    struct {
        int op;
        const uint8_t *mac;
        mesh_dev_entry *buf;
        int rt;
    } rows[] = {
        {3, mac_b, &out, -2}, {-1, mac_b, &out, -2}, {0, nullptr, &out, -2},
        {0, mac_b, nullptr, -2}, {1, mac_b, nullptr, -2}, {2, nullptr, nullptr, -2},
    };
    for (auto &r : rows)
        EXPECT_EQ(kora_mesh_list_operate(r.op, r.mac, r.buf), r.rt) << r.op;
    EXPECT_EQ(kora_mesh_list_add(nullptr), -2);
    uint8_t none[6] = {1, 2, 3, 4, 5, 6};
    // Setting an unknown MAC adds nothing: the result is -6 and the count stays 3.
    EXPECT_EQ(kora_mesh_list_operate(KORA_MESH_LIST_SET, none, &nb), -6);
    EXPECT_EQ(kora_mesh_list_count(), 3);
}

TEST(MeshLinkedList, FirstWordHelpers)
{
    struct n {
        // The link must be the first member, because the helpers know a node only by its first
        // word.
        n *next;
        int v;
    } a{nullptr, 1}, b{nullptr, 2}, c{nullptr, 3}, stray{nullptr, 4};
    void *head = nullptr;
    kora_mesh_list_append(&head, &a);
    kora_mesh_list_append(&head, &b);
    kora_mesh_list_append(&head, &c);
    EXPECT_EQ(head, &a);
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(b.next, &c);
    kora_mesh_list_unlink(&head, &stray); // not in the list
    EXPECT_EQ(b.next, &c);
    kora_mesh_list_unlink(&head, &b);
    EXPECT_EQ(a.next, &c);
    // The removed node's link is cleared, so it can be appended again, as b is below, without
    // dragging its old followers along.
    EXPECT_EQ(b.next, nullptr);
    kora_mesh_list_unlink(&head, &a);
    EXPECT_EQ(head, &c);
    // From a link: the list that starts there.
    kora_mesh_list_append((void **)&c.next, &b);
    // A link field works as a list head: c.next was null, so b becomes the first node of the list
    // that starts there.
    EXPECT_EQ(c.next, &b);
}

// ---- utilities ----

TEST(MeshUtils, TextParsers)
{
    // On a bad character the result is 0, but the digits read before it are still stored: "01g2"
    // leaves 1 and "12a4" leaves 12. An empty text counts as a valid 0.
    struct {
        const char *text;
        int ok;
        uint32_t value;
    } hex[] = {{"01g2", 0, 1}, {"ffff", 1, 0xFFFF}, {"0aFf", 1, 0x0AFF}, {"", 1, 0}, {"x", 0, 0}},
      dec[] = {{"1234", 1, 1234}, {"12a4", 0, 12}, {"0", 1, 0}};
    for (auto &r : hex) {
        // 99 is none of the expected values, so a parser that left v alone would be caught, on the
        // failing rows too.
        uint32_t v = 99;
        EXPECT_EQ(kora_mesh_hex_str_to_u32(r.text, (uint32_t)strlen(r.text), &v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
    for (auto &r : dec) {
        uint32_t v = 99;
        EXPECT_EQ(kora_mesh_dec_str_to_int(r.text, (uint32_t)strlen(r.text), &v), r.ok) << r.text;
        EXPECT_EQ(v, r.value) << r.text;
    }
    uint8_t b[3] = {0, 0, 0xEE};
    EXPECT_EQ(kora_mesh_hex_str_to_bytes("0aFf7", 5, b), 1); // the odd last digit is dropped
    EXPECT_EQ(b[0], 0x0A);
    EXPECT_EQ(b[1], 0xFF);
    // Five digits make two bytes; the mark 0xEE shows that the third was not written.
    EXPECT_EQ(b[2], 0xEE);
    EXPECT_EQ(kora_mesh_hex_str_to_bytes("0z", 2, b), 0);
    EXPECT_EQ(kora_mesh_hex_digit_lower(11), 'b');
    EXPECT_EQ(kora_mesh_hex_digit_upper(11), 'B');
    // 16 is not a hex digit, and the answer is the byte 0, not the character '0'.
    EXPECT_EQ(kora_mesh_hex_digit_lower(16), 0);
    char t[8] = {0};
    uint8_t bytes[] = {0xAB, 0xC1};
    // The length counts digits, not bytes: 3 takes both halves of 0xAB and only the high half of
    // 0xC1.
    EXPECT_EQ(kora_mesh_bytes_to_hex_lower(t, 3, bytes), 1);
    EXPECT_STREQ(t, "abc");
    EXPECT_EQ(kora_mesh_u16_to_hex(t, 4, 0x01A8), 1);
    EXPECT_EQ(std::string(t, 4), "01a8");
    // The number is padded with zeros on the left up to the asked width.
    EXPECT_EQ(kora_mesh_u16_to_hex(t, 6, 0x01A8), 1);
    EXPECT_EQ(std::string(t, 6), "0001a8");
    kora_mesh_hex_upper(t, bytes, 2);
    EXPECT_EQ(std::string(t, 4), "ABC1");
    uint8_t w[4];
    kora_mesh_be32_put(w, 0x01020304);
    EXPECT_EQ(kora_mesh_be32_get(w), 0x01020304u);
    // The buffer holds 01 02 03 04, so a 16-bit read from its start gets the high half.
    EXPECT_EQ(kora_mesh_be16_get(w), 0x0102);
    kora_mesh_le32_put(w, 0x01020304);
    EXPECT_EQ(w[0], 0x04);
    EXPECT_EQ(kora_mesh_char_find("a:b", 3, ':'), 1);
    EXPECT_EQ(kora_mesh_char_find("ab", 2, ':'), -1);
}

TEST(MeshUtils, RangeMap)
{
    // Input outside the range is held at its ends: 700 under a minimum of 800 gives 0, and 25000
    // over 20000 gives 1000. In between the result is rounded: 500 * 65535 / 1000 is 32767.5 and
    // gives 32768. Equal input limits would divide by zero, so they give 0 and a log line.
    struct {
        uint32_t v, in_max, in_min, out_max, out_min;
        uint16_t r;
    } rows[] = {
        {700, 20000, 800, 1000, 0, 0},     {25000, 20000, 800, 1000, 0, 1000}, {500, 1000, 0, 65535, 0, 32768},
        {1000, 1000, 0, 65535, 0, 65535},  {0, 1000, 0, 65535, 0, 0},          {0, 1000, 0, 20000, 800, 800},
        {1000, 1000, 0, 20000, 800, 20000}, {0xFFFF, 65535, 0, 1000, 0, 1000},  {5, 7, 7, 100, 0, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(kora_mesh_range_map(r.v, r.in_max, r.in_min, r.out_max, r.out_min), r.r) << r.v << " " << r.in_max;
    // Just one row, the one with 7 for both input limits, may write this line.
    EXPECT_EQ(LogCapture::get().count("INPUT_MAX can not equal to INPUT_MIN!!!"), 1);
}

TEST(MeshUtils, ColourModels)
{
    double h, s, l, v;
    // L = V * (1 - S / 2) = 0.5, and S = (V - L) / min(L, 1 - L) = 0.5 / 0.5 = 1. The hue is the
    // same in both models.
    kora_mesh_hsv_to_hsl(0.5, 1.0, 1.0, &h, &s, &l);
    EXPECT_DOUBLE_EQ(h, 0.5);
    EXPECT_DOUBLE_EQ(s, 1.0);
    EXPECT_DOUBLE_EQ(l, 0.5);
    kora_mesh_hsv_to_hsl(0.1, 0.7, 0.0, &h, &s, &l); // zero divisor
    EXPECT_DOUBLE_EQ(s, 0.0);
    EXPECT_DOUBLE_EQ(l, 0.0);
    // The other end of the same case: L is 1, so 1 - L is the divisor that becomes zero, and the
    // saturation is set to 0.
    kora_mesh_hsv_to_hsl(0.1, 0.0, 1.0, &h, &s, &l);
    EXPECT_DOUBLE_EQ(s, 0.0);
    EXPECT_DOUBLE_EQ(l, 1.0);
    kora_mesh_hsl_to_hsv(0.25, 1.0, 0.5, &h, &s, &v);
    EXPECT_DOUBLE_EQ(s, 1.0);
    EXPECT_DOUBLE_EQ(v, 1.0);
    // Lightness 0 gives value 0, by which the saturation would be divided; it is set to 0 instead.
    kora_mesh_hsl_to_hsv(0.25, 0.5, 0.0, &h, &s, &v);
    EXPECT_DOUBLE_EQ(s, 0.0);
    EXPECT_DOUBLE_EQ(v, 0.0);
    // Round trip of a mid colour.
    kora_mesh_hsv_to_hsl(0.3, 0.6, 0.8, &h, &s, &l);
    kora_mesh_hsl_to_hsv(h, s, l, &h, &s, &v);
    // On the way L is 0.8 * 0.7 = 0.56 and S is 0.24 / 0.44. Neither division comes out even in
    // binary, so the comparison allows a small difference.
    EXPECT_NEAR(s, 0.6, 1e-9);
    EXPECT_NEAR(v, 0.8, 1e-9);
}

TEST(MeshUtils, ScenePackAndUnpack)
{
    // Two characters of scene number, then 26 for each unit, 28 here. The number 0x0E ends up in
    // the high half of the first packed byte, 0x64 follows, and F0, E8, E8 are the low bytes of
    // 00f0, 03e8 and 03e8. The high bits of the two 03e8 values, 3 and 3, make the 0xF in the low
    // half of the third byte.
    const char *text = "0e64640000f003e803e800000000";
    uint8_t packed[64];
    // n is the room on entry and the used length on return, so it has to be set again before each
    // call. tn works the same way for the text.
    uint8_t n = sizeof(packed);
    ASSERT_EQ(kora_mesh_scene_pack(text, 28, packed, &n), 0);
    EXPECT_EQ(std::vector<uint8_t>(packed, packed + n), std::vector<uint8_t>({0xE0, 0x64, 0x8F, 0xF0, 0xE8, 0xE8}));
    char back[64] = {0};
    uint16_t tn = sizeof(back);
    ASSERT_EQ(kora_mesh_scene_unpack(packed, n, back, &tn), 0);
    EXPECT_EQ(std::string(back, tn), text);

    // A scene number alone is accepted and packs into 2 bytes. A unit that is not complete, here 4
    // or 25 characters instead of 26, refuses the whole text.
    struct {
        const char *text;
        int rt;
        uint8_t len;
    } rows[] = {{"0e", 0, 2}, {"0e6464", -1, 0}, {"0e64640000f003e803e80000000", -1, 0}};
    for (auto &r : rows) {
        n = sizeof(packed);
        EXPECT_EQ(kora_mesh_scene_pack(r.text, (uint32_t)strlen(r.text), packed, &n), r.rt) << r.text;
        if (r.rt == 0) {
            EXPECT_EQ(n, r.len);
        }
    }
    n = sizeof(packed);
    // A null text gives 1, while a malformed text or too little room gives -1.
    EXPECT_EQ(kora_mesh_scene_pack(nullptr, 28, packed, &n), 1);
    n = 5; // no room for 6 bytes
    EXPECT_EQ(kora_mesh_scene_pack(text, 28, packed, &n), -1);

    // A white unit: brightness 0x2BC and temperature 0x1F4, two units, mode 2, speed 0x30.
    std::string two = "0e";
    two += "303002000000000000" "02bc" "01f4";
    two += "303002" "0000" "0000" "0000" "0000" "0001";
    n = sizeof(packed);
    ASSERT_EQ(kora_mesh_scene_pack(two.c_str(), (uint32_t)two.size(), packed, &n), 0);
    // Two bytes to begin with and four per unit: 2 + 4 * 2 = 10, as one unit took 6 and the bare
    // scene number 2.
    ASSERT_EQ(n, 10);
    // The scene number 0x0E in the high half and mode 2, shifted left by two, in the low half.
    EXPECT_EQ(packed[0], 0xE8);
    // The high parts of the two values: 0x2BC >> 8 is 2 and 0x1F4 >> 8 is 1. Their low bytes, BC
    // and F4, follow.
    EXPECT_EQ(packed[2], (2 << 2) | 1);
    EXPECT_EQ(packed[3], 0xBC);
    EXPECT_EQ(packed[4], 0xF4);
    tn = sizeof(back);
    ASSERT_EQ(kora_mesh_scene_unpack(packed, n, back, &tn), 0);
    EXPECT_EQ(std::string(back, tn), two);
    // The text needs 54 characters. Unpacking reports missing room as 1, where packing reports it
    // as -1.
    tn = 20; // no room
    EXPECT_EQ(kora_mesh_scene_unpack(packed, n, back, &tn), 1);
    tn = sizeof(back);
    // Five bytes end inside a unit, since a packed scene is 2 bytes plus a multiple of 4.
    EXPECT_EQ(kora_mesh_scene_unpack(packed, 5, back, &tn), 1);
}

TEST(MeshUtils, MusicPack)
{
    uint8_t out[4], n = 0;
    // The 13 characters split into 1, 0168, 03e8 and 0200. The low bytes 68, E8 and 00 fill the
    // last three output bytes. The first byte collects the rest: the leading 1 and the high bit of
    // 0168 make 0xC0, then come 3 from 03e8 and 2 from 0200.
    EXPECT_EQ(kora_mesh_music_pack("1016803e80200", 13, out, &n), 0);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>({0xC0 | (3 << 2) | 2, 0x68, 0xE8, 0x00}));
    EXPECT_EQ(kora_mesh_music_pack("0000000000000", 13, out, &n), 0);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(kora_mesh_music_pack("101680", 6, out, &n), -1); // short texts are refused
    EXPECT_EQ(kora_mesh_music_pack(nullptr, 13, out, &n), 1);
}

TEST(MeshUtils, VendorDpPayload)
{
    uint8_t buf[300];
    // After the leading 0x01 an entry is the id, the type and the value. A bitmap has a length
    // byte before its value; bool, enum and the four-byte value have none. Numbers go high byte
    // first: 0x3E8 becomes 00 00 03 E8.
    struct {
        mesh_dp_item item;
        std::vector<uint8_t> wire;
    } rows[] = {
        {{1, MESH_DP_BOOL, 1, 0, {1}}, {0x01, 1, 1, 1}},
        {{2, MESH_DP_ENUM, 1, 0, {3}}, {0x01, 2, 4, 3}},
        {{3, MESH_DP_VALUE, 4, 0, {0x000003E8}}, {0x01, 3, 2, 0, 0, 0x03, 0xE8}},
        {{9, MESH_DP_BITMAP, 2, 0, {0x0102}}, {0x01, 9, 5, 2, 0x01, 0x02}},
    };
    for (auto &r : rows) {
        uint16_t n = sizeof(buf);
        ASSERT_EQ(kora_mesh_vendor_dp_pack(&r.item, buf, &n), 0);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), r.wire) << (int)r.item.dp_id;
        // The parser allocates the nodes and the caller frees them with dp_control_node_list_free,
        // on each pass of this loop.
        mesh_dp_node *list = nullptr;
        ASSERT_EQ(kora_mesh_vendor_dp_parse(buf, n, &list), 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->dp_id, r.item.dp_id);
        EXPECT_EQ(list->type, r.item.type);
        EXPECT_EQ(list->value.u, r.item.value.u);
        EXPECT_EQ(list->next, nullptr);
        dp_control_node_list_free(&list);
    }
    mesh_dp_item s = {};
    s.dp_id = 7;
    s.type = MESH_DP_STRING;
    s.len = 3;
    s.value.p = (const uint8_t *)"abc";
    uint16_t n = sizeof(buf);
    ASSERT_EQ(kora_mesh_vendor_dp_pack(&s, buf, &n), 0);
    // The leading byte, id, type and length make 4 bytes, and the three characters bring it to 7.
    // With room for 6 the entry is refused rather than shortened.
    EXPECT_EQ(n, 7);
    n = 6;
    EXPECT_EQ(kora_mesh_vendor_dp_pack(&s, buf, &n), -1);

    // Several entries, a bool byte above 1, a bitmap of a bad length skipped, a string cut short.
    std::vector<uint8_t> p = {0x01, 1, 1, 7, 5, 4, 2, 0, 2, 0, 0, 1, 0x2C, 6, 5, 3, 1, 2, 3, 8, 3, 3, 'h', 'i'};
    // After the leading 0x01 the bytes read as: 1, 1, 7, a bool; 5, 4, 2, an enum; 0, 2 and four
    // bytes 00 00 01 2C, the value 300; 6, 5, 3 and three bytes, the bitmap; 8, 3, 3 and only two
    // characters, the string.
    mesh_dp_node *list = nullptr;
    ASSERT_EQ(kora_mesh_vendor_dp_parse(p.data(), (uint16_t)p.size(), &list), 0);
    std::vector<std::pair<int, uint32_t>> got;
    for (mesh_dp_node *x = list; x; x = x->next)
        got.push_back({x->dp_id, x->type == MESH_DP_STRING ? 0u : x->value.u});
    ASSERT_GE(got.size(), 3u);
    // A bool byte above 1 is read as 1, so the 7 does not reach the user of the list.
    EXPECT_EQ(got[0], std::make_pair(1, 1u));
    EXPECT_EQ(got[1], std::make_pair(5, 2u)); // enum 5 = 2
    EXPECT_EQ(got[2], std::make_pair(0, 300u));
    EXPECT_EQ(got.size(), 3u); // the bitmap of 3 bytes is skipped, the short string dropped
    EXPECT_EQ(LogCapture::get().count("not enough data"), 1);
    dp_control_node_list_free(&list);

    // A value whose bytes run past the end reads them as zero; a wrong first byte parses nothing.
    std::vector<uint8_t> cut = {0x01, 3, 2, 0x01, 0x02};
    ASSERT_EQ(kora_mesh_vendor_dp_parse(cut.data(), (uint16_t)cut.size(), &list), 0);
    ASSERT_NE(list, nullptr);
    // The two bytes present are the high ones, and the missing low ones count as zero.
    EXPECT_EQ(list->value.u, 0x01020000u);
    dp_control_node_list_free(&list);
    std::vector<uint8_t> bad = {0x02, 1, 1, 1};
    EXPECT_EQ(kora_mesh_vendor_dp_parse(bad.data(), 4, &list), -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(kora_mesh_vendor_dp_parse(bad.data(), 0, &list), -1);
}

TEST(MeshUtils, SceneDpPackedInPlace)
{
    const char *text = "0e64640000f003e803e800000000";
    mesh_dp_item it = {};
    it.dp_id = 6;
    it.type = MESH_DP_STRING;
    it.len = 28;
    it.value.p = (const uint8_t *)text;
    uint8_t buf[64];
    uint16_t n = sizeof(buf);
    ASSERT_EQ(kora_mesh_vendor_scene_dp_pack(&it, buf, &n), 0);
    // The length byte is that of the packed scene, 6, not the 28 characters of the text. The bytes
    // after it are the ones ScenePackAndUnpack expects.
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + n),
              std::vector<uint8_t>({0x01, 6, 3, 6, 0xE0, 0x64, 0x8F, 0xF0, 0xE8, 0xE8}));
    // 27 characters are no complete scene. The entry is refused and not packed as an ordinary
    // string.
    it.len = 27;
    n = sizeof(buf);
    EXPECT_EQ(kora_mesh_vendor_scene_dp_pack(&it, buf, &n), -1);
    // An entry that is no string is packed as kora_mesh_vendor_dp_pack would do it: 01, id, type,
    // value.
    mesh_dp_item b = {6, MESH_DP_BOOL, 1, 0, {1}};
    n = sizeof(buf);
    ASSERT_EQ(kora_mesh_vendor_scene_dp_pack(&b, buf, &n), 0);
    EXPECT_EQ(n, 4);
}

TEST(MeshUtils, ProvisioningReaders)
{
    uint8_t uuid[16] = {0, 0, 0, 0, 0, 0, 0xD5, 0x10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    char pid[12];
    uint16_t cls = 0;
    ASSERT_EQ(kora_mesh_uuid_data_transmit(uuid, 16, pid, sizeof(pid), &cls), 0);
    // Byte 7 is the high half of the class and byte 6 the low one, whose top two bits do not come
    // through: 0xD5 gives 0x15. The provisioner tests hold the two bytes the other way round.
    EXPECT_EQ(cls, 0x1015);
    // The product id is the last 8 bytes of the uuid, and the terminator needs a ninth byte in
    // pid.
    EXPECT_STREQ(pid, "abcdefgh");
    EXPECT_EQ(kora_mesh_uuid_data_transmit(uuid, 15, pid, sizeof(pid), &cls), -2);
    EXPECT_EQ(LogCapture::get().count("data_len: 15 error"), 1);

    // Page 0, company, product word, version word. The product word 00 19 is read low byte first,
    // as 0x1900, and the version is taken from bytes 5 and 6.
    uint8_t dcd[] = {0, 0xD0, 0x07, 0x00, 0x19, '1', '2', 0, 0};
    char ver[8];
    uint8_t oem = 9;
    uint16_t ext = 0;
    ASSERT_EQ(kora_mesh_compsition_data_transmit(dcd, sizeof(dcd), ver, sizeof(ver), &oem, &ext), 0);
    EXPECT_STREQ(ver, "1.2");
    EXPECT_EQ(oem, 1);
    EXPECT_EQ(ext, 0x1900);
    // Version ids of plain numbers read as decimal, digit characters as themselves.
    const struct {
        uint8_t b5, b6;
        // The two bytes count as characters only when both are digits: '9', '0' reads as 9.0, but
        // '1' followed by 0 is taken as plain numbers and reads as 49.0.
        const char *want;
    } vers[] = {{1, 0, "1.0"}, {0, 0, "0.0"}, {12, 255, "12.255"}, {'1', 0, "49.0"}, {'9', '0', "9.0"}};
    for (const auto &v : vers) {
        dcd[5] = v.b5;
        dcd[6] = v.b6;
        ASSERT_EQ(kora_mesh_compsition_data_transmit(dcd, sizeof(dcd), ver, sizeof(ver), &oem, &ext), 0);
        EXPECT_STREQ(ver, v.want) << (int)v.b5 << " " << (int)v.b6;
    }
    dcd[0] = 1;
    EXPECT_EQ(kora_mesh_compsition_data_transmit(dcd, sizeof(dcd), ver, sizeof(ver), &oem, &ext), -2);
    EXPECT_EQ(LogCapture::get().count("page: 1 error"), 1);
    // Six bytes end before the second version byte at index 6.
    EXPECT_EQ(kora_mesh_compsition_data_transmit(dcd, 6, ver, sizeof(ver), &oem, &ext), -2);
}

TEST(MeshUtils, FlatJsonAndDpEntries)
{
    // An array and not a pointer to a literal, because the search writes into the text and puts it
    // back before it returns.
    char text[] = "{\"key\":12,\"k2\":\"txt\"}";
    char out[16];
    uint32_t n = 0;
    ASSERT_EQ(kora_mesh_json_value_find(text, (uint32_t)strlen(text), "k2", out, sizeof(out), &n), 1);
    EXPECT_EQ(std::string(out, n), "txt");
    ASSERT_EQ(kora_mesh_json_value_find(text, (uint32_t)strlen(text), "key", out, sizeof(out), &n), 1);
    EXPECT_EQ(std::string(out, n), "12");
    // A key has to match whole: "k" begins both keys here and still finds nothing.
    EXPECT_EQ(kora_mesh_json_value_find(text, (uint32_t)strlen(text), "k", out, sizeof(out), &n), 0);
    EXPECT_STREQ(text, "{\"key\":12,\"k2\":\"txt\"}"); // restored

    uint8_t d1[] = {1, 2}, d2[] = {9};
    kora_mesh_dp_entry in[] = {{1, 0, 2, d1}, {2, 1, 1, d2}};
    uint8_t buf[16];
    uint32_t len = kora_mesh_dp_entries_build(in, 2, buf, sizeof(buf));
    EXPECT_EQ(len, 11u);
    // The two entries need 11 bytes. With room for 10 the result is 0, not the length of the entry
    // that would have fitted.
    EXPECT_EQ(kora_mesh_dp_entries_build(in, 2, buf, 10), 0u);
    kora_mesh_dp_entry got[4];
    EXPECT_EQ(kora_mesh_dp_entries_parse(buf, len, got, 4), 2u);
    EXPECT_EQ(got[1].dp_id, 2);
    EXPECT_EQ(got[1].data[0], 9);
    EXPECT_EQ(kora_mesh_dp_entries_parse(buf, len - 1, got, 4), 1u); // the second does not fit
}

// ---- vendor-model send path ----

namespace {

mesh_model_msg out_msg(uint32_t opcode, std::vector<uint8_t> p)
{
    mesh_model_msg m;
    memset(&m, 0, sizeof(m));
    m.opcode = opcode;
    m.len = (uint16_t)p.size();
    // p has to fit the payload array, as the copy does not check it. An empty vector is left out,
    // since its data pointer may be null.
    if (!p.empty())
        memcpy(m.payload, p.data(), p.size());
    return m;
}

std::vector<std::string> ops()
{
    std::vector<std::string> v;
    for (const Call &c : Peer::get().calls()) {
        std::string s = c.op;
        // The two values are put into the text, so one comparison covers both the order of the
        // calls and the settings used.
        if (c.op == "nettx")
            s += " " + std::to_string(c.v1) + "," + std::to_string(c.v2);
        v.push_back(s);
    }
    return v;
}

} // namespace

TEST_F(MeshPal, HalSendPathsAndNetworkTransmit)
{
    mesh_model_msg set = out_msg(0x8202, {0x01, 0x05});
    // For 0x1815 the send is framed by two network transmit settings, 7,0 before it for a node or
    // 7,5 for a group address, and 4,1 after it; 0x1015 and 0xFFFF change nothing. Path 1 sends as
    // a model message, 0 as a configuration message, and 2 sends nothing at all.
    struct {
        uint16_t dst, pk;
        uint8_t path;
        int port_rt;
        std::vector<std::string> ops;
    } rows[] = {
        {0x0100, 0x1015, 1, 0, {"model"}},
        {0x0100, 0x1815, 1, 0, {"nettx 7,0", "model", "nettx 4,1"}},
        {0xC001, 0x1815, 1, 0, {"nettx 7,5", "model", "nettx 4,1"}},
        {0x0100, 0x1815, 0, 0, {"nettx 7,0", "config", "nettx 4,1"}},
        {0x0100, 0x1815, 1, -5, {"nettx 7,0", "model"}}, // a failed send leaves the setting
        {0x0100, 0xFFFF, 1, 0, {"model"}},
        {0x0100, 0x1015, 2, 0, {}},
    };
    for (auto &r : rows) {
        Peer::get().reset();
        Peer::get().result_set(r.port_rt);
        mesh_hal_msg_send(r.dst, r.dst & 0xFFF8, &set, nullptr, r.pk, r.path);
        EXPECT_EQ(ops(), r.ops) << std::hex << r.dst << " " << r.pk << " " << (int)r.path;
    }
    // In that row the port answers -5 to each call. The first setting fails as well, yet the
    // message still goes out, and only one line is logged.
    EXPECT_EQ(LogCapture::get().count("ret:-5"), 1);

    Peer::get().reset();
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)(i + 1);
    mesh_model_msg reset = out_msg(0x8049, {});
    // The configuration message carries the given key. The model message after it has none, and
    // the record must then show 16 zero bytes.
    mesh_hal_cfg_msg_send(0x0108, 0x0108, &reset, key, 0);
    mesh_hal_model_msg_send(0x0108, 0x0108, &set, nullptr, 0);
    std::vector<Call> c = Peer::get().calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].op, "config");
    EXPECT_EQ(c[0].v1, 0u);
    EXPECT_TRUE(c[0].data.empty());
    EXPECT_EQ(c[0].key[15], 16);
    EXPECT_EQ(c[1].op, "model");
    EXPECT_EQ(c[1].key, std::vector<uint8_t>(16, 0)); // no key: zero
    EXPECT_EQ(c[1].data, std::vector<uint8_t>({0x01, 0x05}));
}

TEST_F(MeshPal, HalSendRefusesWhatTheLengthCannotCarry)
{
    // The port's length has 8 bits: 256 would arrive as 0 and 258 as 2, so both have to be
    // refused.
    mesh_model_msg big = out_msg(0xC9D007, std::vector<uint8_t>(256, 1));
    mesh_hal_model_msg_send(0x0100, 0x0100, &big, nullptr, 0);
    big.len = 258;
    // With 0x1815 the refusal must also come before the network transmit setting, as the port may
    // see no call at all.
    mesh_hal_model_msg_send(0x0100, 0x0100, &big, nullptr, 0x1815);
    mesh_hal_model_msg_send(0x0100, 0x0100, nullptr, nullptr, 0);
    EXPECT_TRUE(Peer::get().calls().empty());
    // The two long messages; the null one is refused without this line.
    EXPECT_EQ(LogCapture::get().count("mesh send refused"), 2);
    big.len = 255;
    mesh_hal_model_msg_send(0x0100, 0x0100, &big, nullptr, 0);
    ASSERT_EQ(Peer::get().calls("model").size(), 1u);
    EXPECT_EQ(Peer::get().calls("model")[0].data.size(), 255u);
}

TEST(MeshHal, OpcodeSplitAndModels)
{
    // The top bits of the first byte ask for one, two or three opcode octets. When fewer are
    // there, the opcode is the first octet alone and the rest become parameters: C9 D0 splits into
    // 0xC9 and {D0}.
    struct {
        std::vector<uint8_t> raw;
        int rt;
        uint32_t opcode;
        std::vector<uint8_t> params;
    } rows[] = {
        {{0xCD, 0xD0, 0x07, 0x01, 0x02}, 0, 0xCDD007, {0x01, 0x02}},
        {{0x82, 0x04, 0x01}, 0, 0x8204, {0x01}},
        {{0x82}, 0, 0x82, {}}, // too short for two octets: one
        {{0xC9, 0xD0}, 0, 0xC9, {0xD0}},
        {{0x04, 0xAA}, 0, 0x04, {0xAA}},
        {{}, -1, 0, {}},
    };
    for (auto &r : rows) {
        mesh_model_msg m;
        memset(&m, 0, sizeof(m));
        EXPECT_EQ(mesh_hal_opcode_parse(r.raw.empty() ? nullptr : r.raw.data(), (uint8_t)r.raw.size(), &m), r.rt);
        EXPECT_EQ(m.opcode, r.opcode);
        EXPECT_EQ(std::vector<uint8_t>(m.payload, m.payload + m.len), r.params);
    }
    // A three-octet opcode belongs to the vendor model and a status to the server model that sends
    // it, as 0x824E to 0x1300. 0 stands for no model, as for the configuration opcodes 0x801F and
    // 0x8049.
    struct {
        uint32_t op, model;
    } models[] = {{0xC0D007, MESH_MODEL_VENDOR}, {0x7F, 0}, {0x801F, 0}, {0x8204, 0x1000}, {0x824E, 0x1300},
                  {0x8266, 0x1306},           {0x8278, 0x1307}, {0x8267, 0}, {0x8049, 0}};
    for (auto &m : models)
        EXPECT_EQ(mesh_hal_opcode_to_model(m.op), m.model) << std::hex << m.op;
}

namespace {
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> g_ota;
void on_ota(uint16_t src, const uint8_t *p, uint16_t len) { g_ota.push_back({src, std::vector<uint8_t>(p, p + len)}); }
} // namespace

TEST_F(MeshPal, GroupOtaMessages)
{
    uint8_t chunk[] = {0x10, 0x20, 0x30};
    EXPECT_EQ(mesh_grp_ota_data_send(0x0109, chunk, 3), 0);
    EXPECT_EQ(mesh_grp_ota_data_send(0x0109, nullptr, 3), -2);
    // The chunk has only 3 bytes, so the length of 256 has to be refused before the data is read.
    EXPECT_EQ(mesh_grp_ota_data_send(0x0109, chunk, 256), -2);
    std::vector<Call> c = Peer::get().calls("model");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr, 0x0109);
    EXPECT_EQ(c[0].opcode, 0xD2D007u);
    EXPECT_EQ(c[0].data, std::vector<uint8_t>(chunk, chunk + 3));

    mesh_model_msg in;
    memset(&in, 0, sizeof(in));
    in.opcode = 0xD3D007;
    in.len = 2;
    in.payload[0] = 0xAB;
    in.payload[1] = 0xCD;
    g_ota.clear();
    mesh_grp_ota_data_recv(0x0109, &in); // no callback yet
    mesh_grp_ota_recv_cb_set(on_ota);
    mesh_grp_ota_data_recv(0x0109, &in);
    in.opcode = 0xD2D007; // the gateway's own kind is ignored
    mesh_grp_ota_data_recv(0x0109, &in);
    mesh_grp_ota_data_recv(0x0109, nullptr);
    mesh_grp_ota_recv_cb_set(nullptr);
    // Four messages were handed in and one counts: the first came before the callback was set, the
    // third had the gateway's opcode and the fourth was null. The first is not kept for later
    // either.
    ASSERT_EQ(g_ota.size(), 1u);
    EXPECT_EQ(g_ota[0].first, 0x0109);
    EXPECT_EQ(g_ota[0].second, std::vector<uint8_t>({0xAB, 0xCD}));
}

// ---- the reliable send queue ----

namespace {

// The queue without its thread: each pass is one turn of the sender, whose pause moves the driven
// clock, so the test reads when each message left.
class MeshQueue : public MeshPal {
protected:
    void SetUp() override
    {
        MeshPal::SetUp();
        // Manual mode is on just while this queue is created, so that it gets no thread. It goes
        // off again at once, because a queue made later, as in MeshQueueThread, does need one.
        reliable_trans_manual(1);
        ASSERT_EQ(mesh_reliable_queue_create(), 0);
        reliable_trans_manual(0);
        now_ms = 0;
    }
    void TearDown() override
    {
        reliable_trans_queue *q = mesh_reliable_queue_get();
        // The queue is taken out of use before it is freed, so that no later send can reach freed
        // memory. The pointer has to be fetched first, as it is no longer available afterwards.
        mesh_reliable_queue_use(nullptr);
        EXPECT_EQ(reliable_trans_queue_free(q), 0);
    }
    // Runs passes until the queue is empty; the times the port saw each send.
    std::vector<uint64_t> drain()
    {
        std::vector<uint64_t> at;
        // The bound of 1000 passes keeps an entry that never leaves the queue from hanging the
        // test.
        for (int i = 0; i < 1000 && reliable_trans_count(mesh_reliable_queue_get()); i++) {
            size_t before = Peer::get().calls().size();
            uint32_t pause = reliable_trans_pass(mesh_reliable_queue_get());
            if (Peer::get().calls().size() > before)
                at.push_back(now_ms);
            // The pause is added after the send was noted, so the difference between two recorded
            // times is the sum of the pauses between those sends.
            now_ms += pause;
        }
        return at;
    }
    uint64_t now_ms = 0;
};

} // namespace

TEST_F(MeshQueue, SingleSendsPacedWithTheirKeys)
{
    mesh_model_msg m = out_msg(0x8201, {});
    uint8_t key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (uint8_t)(0x30 + i);
    // Ten nodes 8 addresses apart, with a key for the first alone, so a key carried over into the
    // next record would show up at c[1].
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(mesh_reliable_send_async((uint16_t)(0x0100 + 8 * i), (uint16_t)(0x0100 + 8 * i), &m,
                                           i == 0 ? key : nullptr, 0, 2, MESH_HAL_PATH_MODEL),
                  0);
    mesh_model_msg reset = out_msg(0x8049, {});
    ASSERT_EQ(mesh_reliable_send_async(0x0200, 0x0200, &reset, key, 0, 2, MESH_HAL_PATH_CFG), 0);
    std::vector<uint64_t> at = drain();
    // Eleven times for eleven calls: a pass that sent two messages would have recorded only one
    // time.
    ASSERT_EQ(at.size(), 11u);
    for (size_t i = 1; i < at.size(); i++)
        EXPECT_GE(at[i] - at[i - 1], 250u) << i;
    std::vector<Call> c = Peer::get().calls();
    ASSERT_EQ(c.size(), 11u);
    EXPECT_EQ(c[0].op, "model");
    EXPECT_EQ(c[0].addr, 0x0100);
    EXPECT_EQ(c[0].key[0], 0x30);
    EXPECT_EQ(c[1].addr, 0x0108);
    EXPECT_EQ(c[1].key, std::vector<uint8_t>(16, 0)); // no key: 16 zero bytes
    // Queued last and sent last: the configuration path shares the queue and its order with the
    // model path.
    EXPECT_EQ(c[10].op, "config");
    EXPECT_EQ(c[10].opcode, 0x8049u);
    EXPECT_EQ(c[10].key[15], 0x3F);
    EXPECT_EQ(reliable_trans_count(mesh_reliable_queue_get()), 0u); // sent once, then freed
}

TEST_F(MeshQueue, BadPathAndMissingQueue)
{
    mesh_model_msg m = out_msg(0x8201, {});
    // Path 2 is refused when queueing, so no record is left for the sender to fail on.
    EXPECT_EQ(mesh_reliable_send_async(0x0100, 0x0100, &m, nullptr, 0, 2, 2), -1);
    EXPECT_EQ(reliable_trans_count(mesh_reliable_queue_get()), 0u);
    reliable_trans_queue *q = mesh_reliable_queue_get();
    mesh_reliable_queue_use(nullptr);
    EXPECT_EQ(mesh_reliable_send_async(0x0100, 0x0100, &m, nullptr, 0, 2, 1), -2);
    EXPECT_EQ(mesh_reliable_send_sync(0x0100, 0x0100, &m, nullptr, 0, 2, 1), -2);
    // The queue has to be back in use before the test ends, because TearDown frees the one it gets
    // from mesh_reliable_queue_get.
    mesh_reliable_queue_use(q);
    EXPECT_TRUE(Peer::get().calls().empty());
    // A null message queues an empty record.
    EXPECT_EQ(mesh_reliable_send_async(0x0100, 0x0100, nullptr, nullptr, 0, 2, 1), 0);
    drain();
    ASSERT_EQ(Peer::get().calls("model").size(), 1u);
    EXPECT_EQ(Peer::get().calls("model")[0].opcode, 0u);
}

TEST_F(MeshQueue, LocalIdGoesOutAtOnce)
{
    mesh_local_id_set_send(0x01A8, 0x1234);
    std::vector<Call> c = Peer::get().calls("model");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].addr, 0x01A8);
    EXPECT_EQ(c[0].opcode, 0xC9D007u);
    // 0x86, the length 2, then the id 0x1234 high byte first.
    EXPECT_EQ(c[0].data, std::vector<uint8_t>({0x86, 0x02, 0x12, 0x34}));
    EXPECT_EQ(c[0].key, std::vector<uint8_t>(16, 0));
    // The message was at the port without a pass being run, and nothing was queued for one.
    EXPECT_EQ(reliable_trans_count(mesh_reliable_queue_get()), 0u);
}

// With the sender thread: the synchronous send returns once its message has left.
TEST(MeshQueueThread, SyncSendReturnsOnceSent)
{
    Peer::get().reset();
    reliable_trans_queue *q = nullptr;
    ASSERT_EQ(reliable_trans_queue_create(MESH_RELIABLE_QUEUE_MAX, &q), 0); // its thread idles on
    mesh_reliable_queue_use(q);
    mesh_model_msg m = out_msg(0x8201, {});
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mesh_reliable_send_sync((uint16_t)(0x0300 + i), 0x0300, &m, nullptr, 0, 1, MESH_HAL_PATH_MODEL), 0);
        // Read right after the call, with no wait: the message must have left by the time the
        // synchronous send returns.
        ASSERT_EQ(Peer::get().calls("model").size(), (size_t)i + 1);
        EXPECT_EQ(Peer::get().calls("model")[i].addr, 0x0300 + i);
    }
    EXPECT_EQ(reliable_trans_count(q), 0u);
    // Taken out of use so that later tests do not queue into it.
    mesh_reliable_queue_use(nullptr);
}

// ---- linkage ----

namespace {

mesh_model_msg ll_ack(std::vector<uint8_t> p)
{
    mesh_model_msg m = out_msg(0xD1D007, p);
    // out_msg leaves the model id at 0, and an acknowledgement belongs to the vendor model.
    m.model_id = MESH_MODEL_VENDOR;
    return m;
}

// Waits (bounded) until the port saw n model sends.
bool sends_seen(size_t n)
{
    // 1000 tries of 2 ms limit the wait to about two seconds.
    for (int i = 0; i < 1000; i++) {
        if (Peer::get().calls("model").size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

} // namespace

TEST_F(MeshPal, LinkageFrames)
{
    // A frame is the command byte, the length of what follows, and the value high byte first. ON
    // and OFF share 0xA3 and differ in a third byte, 1 or 0, which makes their length 3.
    struct {
        uint32_t cmd;
        uint16_t value;
        std::vector<uint8_t> frame;
    } rows[] = {
        {MESH_LL_CMD_A1, 0x1234, {0xA1, 0x02, 0x12, 0x34}},
        {MESH_LL_CMD_ON, 0x0102, {0xA3, 0x03, 0x01, 0x02, 0x01}},
        {MESH_LL_CMD_OFF, 0x0102, {0xA3, 0x03, 0x01, 0x02, 0x00}},
        {MESH_LL_CMD_A4, 0xBEEF, {0xA4, 0x02, 0xBE, 0xEF}},
    };
    for (auto &r : rows) {
        Peer::get().reset();
        mesh_ll_cmd c = {};
        c.dst = 0x0108;
        c.cmd = r.cmd;
        c.value = r.value;
        mesh_ll_rsp rsp = {};
        int rt = -99;
        // The call blocks until its answer comes, so it runs in a thread of its own while the test
        // plays the node.
        std::thread t([&] { rt = mesh_ll_cmd_send_wait(&c, &rsp); });
        // The command must have left before an answer is given, otherwise there would be no open
        // request for it to match.
        ASSERT_TRUE(sends_seen(1));
        // From another node, or for another command: still waiting.
        std::vector<uint8_t> ack = {r.frame[0], 0x03, 0x00, 0x07, 0x08};
        // This one has the right command byte but comes from 0x0110; the next has the right sender
        // but the command 0xA0. Only a match of both may end the wait.
        mesh_model_msg stranger = ll_ack(ack);
        mesh_ll_ack_recv(0x0110, &stranger);
        mesh_model_msg other = ll_ack({0xA0, 0x01, 0x00});
        mesh_ll_ack_recv(0x0108, &other);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(rt, -99);
        mesh_model_msg ok = ll_ack(ack);
        mesh_ll_ack_recv(0x0108, &ok);
        t.join();
        EXPECT_EQ(rt, 0);
        EXPECT_EQ(rsp.status, 0);
        // The length is taken from the second byte of the answer and includes the status byte, so
        // the 3 covers the status 0 and the data 07 08.
        EXPECT_EQ(rsp.len, 3);
        if (r.frame[0] == 0xA4) {
            EXPECT_EQ(std::vector<uint8_t>(rsp.data, rsp.data + 2), std::vector<uint8_t>({0x07, 0x08}));
        }
        Call s = Peer::get().calls("model")[0];
        EXPECT_EQ(s.addr, 0x0108);
        EXPECT_EQ(s.opcode, 0xD0D007u);
        EXPECT_EQ(s.data, r.frame);
    }
    // Data frames, refusals, the broadcast.
    mesh_ll_cmd d = {};
    d.dst = 0x0108;
    d.cmd = MESH_LL_CMD_DATA;
    d.len = 129;
    mesh_ll_rsp rsp = {};
    EXPECT_EQ(mesh_ll_cmd_send_wait(&d, &rsp), -2);
    EXPECT_EQ(mesh_ll_cmd_send_wait(nullptr, &rsp), -2);
    EXPECT_EQ(mesh_ll_cmd_send_wait(&d, nullptr), -2);
    d.cmd = 9;
    // An unknown command gives -4, as does ALL below: it is meant for everyone, so it has no
    // single node to wait for and goes out through the broadcast only.
    EXPECT_EQ(mesh_ll_cmd_send_wait(&d, &rsp), -4);
    d.cmd = MESH_LL_CMD_ALL;
    EXPECT_EQ(mesh_ll_cmd_send_wait(&d, &rsp), -4);
    Peer::get().reset();
    d.value = 0x0A0B;
    EXPECT_EQ(mesh_ll_cmd_broadcast(&d), 0);
    d.cmd = MESH_LL_CMD_A1;
    EXPECT_EQ(mesh_ll_cmd_broadcast(&d), -1);
    EXPECT_EQ(mesh_ll_cmd_broadcast(nullptr), -2);
    ASSERT_EQ(Peer::get().calls("model").size(), 1u);
    // The destination 0x0108 still stands in d, but the broadcast goes to 0xFFFF.
    EXPECT_EQ(Peer::get().calls("model")[0].addr, 0xFFFF);
    // The same 0xA3 frame as ON and OFF, with 2 as its third byte. It is the only send, as the
    // refused A1 and the null command never reached the port.
    EXPECT_EQ(Peer::get().calls("model")[0].data, std::vector<uint8_t>({0xA3, 0x03, 0x0A, 0x0B, 0x02}));
}

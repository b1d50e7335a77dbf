// The abstraction layer over the NCP host's port, against the simulated NCP: events from the port
// translated, the discovery chain run, the peripheral's handles, its checks and bounds; the
// gateway-service table and the mesh adapter's command control.
#include "ble_test_env.h"

#include "kora_ble_host.h"
#include "kora_bt_gw_svc.h"
#include "kora_ble_mid.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pkl_host_ble.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string.h>
#include <thread>

namespace {

// The abstraction layer: events from the port translated, the discovery chain run.
std::mutex s_ev_mu;
// Filled by on_event and read through events(), both under s_ev_mu. The tests index it by arrival
// order, so an unexpected extra event shifts the later ones.
std::vector<pal_ble_event> s_events;
// The record is copied because the tests look at it after the callback has returned.
void on_event(const pal_ble_event *e)
{
    std::lock_guard<std::mutex> g(s_ev_mu);
    s_events.push_back(*e);
}
// Returns a copy taken under the lock, so a test can index it while further events arrive. Each
// call takes a fresh copy.
std::vector<pal_ble_event> events()
{
    std::lock_guard<std::mutex> g(s_ev_mu);
    return s_events;
}

// The type field stays 0, which pal_ble_uuid16 reads as a 16-bit UUID. The value goes in low byte
// first: 0x2B10 becomes 0x10, 0x2B.
kora_ble_uuid u16(uint16_t v)
{
    kora_ble_uuid u = {};
    u.value[0] = (uint8_t)v;
    u.value[1] = (uint8_t)(v >> 8);
    return u;
}

// The message carries only a pointer, so the event is copied to the heap to outlive this call. A
// failed ASSERT here leaves only this helper; the test itself runs on.
void post_gap(const kora_ble_port_gap_evt &e)
{
    kora_ble_port_gap_evt *h = (kora_ble_port_gap_evt *)pal_calloc(1, sizeof(e));
    *h = e;
    kora_ble_up_msg m = {kora_ble_gap_evt_release, h};
    ASSERT_EQ(kora_ble_mid_up_event_post(&m), 0);
}

// Works as post_gap does. The copy is shallow: a data pointer inside the event is handed over as
// it is, and the poster does not free it.
void post_gatt(const kora_ble_port_gatt_evt &e)
{
    kora_ble_port_gatt_evt *h = (kora_ble_port_gatt_evt *)pal_calloc(1, sizeof(e));
    *h = e;
    kora_ble_up_msg m = {kora_ble_gatt_evt_release, h};
    ASSERT_EQ(kora_ble_mid_up_gatt_event_post(&m), 0);
}

// Without an address the peer address stays all zero, which is enough for peripheral connections
// here. With one, the bytes keep the order that peer_of uses, so the two can be compared.
kora_ble_port_gap_evt gap_event(uint32_t kind, uint16_t handle, uint8_t role, const uint8_t *addr = nullptr)
{
    kora_ble_port_gap_evt e = {};
    e.kind = kind;
    e.conn_handle = handle;
    e.conn.role = role;
    if (addr)
        memcpy(e.conn.peer_addr, addr, 6);
    return e;
}

// The connection handle is fixed at 1, so a test using this must have posted its connection as
// handle 1. The caller keeps the list within the size of disc.entries.
kora_ble_port_gatt_evt disc_event(uint32_t kind, std::initializer_list<kora_ble_disc_entry> entries)
{
    kora_ble_port_gatt_evt e = {};
    e.kind = kind;
    e.conn_handle = 1;
    for (const kora_ble_disc_entry &d : entries)
        e.disc.entries[e.disc.count++] = d;
    return e;
}

pal_ble_peer peer_of(const uint8_t addr[6])
{
    pal_ble_peer p = {};
    p.addr_type = 0;
    memcpy(p.addr, addr, 6);
    return p;
}

// The event list is a global that outlives each test, so SetUp empties it before registering
// on_event again.
class Pal : public Layers {
protected:
    void SetUp() override
    {
        Layers::SetUp();
        {
            // The inner block releases the lock before pal_ble_bt_init. The mutex is not
            // recursive, so a callback made from that call on this thread would otherwise
            // deadlock.
            std::lock_guard<std::mutex> g(s_ev_mu);
            s_events.clear();
        }
        ASSERT_EQ(pal_ble_bt_init(0x03, on_event), 0);
    }
    // Returns the number actually seen, not n. Comparing it for equality thus fails both when
    // events are missing after 5 seconds and when too many have already come.
    size_t wait_events(size_t n)
    {
        fx::wait_for([&] { return events().size() >= n; }, 5000);
        return events().size();
    }
};

// Plays the NCP's side of the chain: each answer is posted only after the command asking for it
// has been seen. The user gets just two events, connected and discovered; the steps between show
// only as commands.
TEST_F(Pal, DiscoveryChainOnTheGatewaysService)
{
    HostLoop loop;
    const uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(pal_ble_central_connect(peer_of(addr), nullptr), 0);
    std::vector<std::string> c = since("03 1A");
    ASSERT_EQ(c.size(), 1u);
    // Header 20 08 03 1A is a command with 8 payload bytes, class 03, id 1A. The address follows
    // with its bytes reversed, 66 first, then two more bytes.
    EXPECT_EQ(c[0], "20 08 03 1A 66 55 44 33 22 11 00 01");

    post_gap(gap_event(KORA_BLE_GAP_CONNECTED, 1, KORA_BLE_ROLE_CENTRAL, addr));
    ASSERT_EQ(wait_events(1), 1u);
    EXPECT_EQ(events()[0].type, (uint32_t)PAL_BLE_EVT_CENTRAL_CONNECTED);
    EXPECT_EQ(events()[0].result, 0);
    ASSERT_TRUE(fx::wait_for([&] { return !since("09 01").empty(); }, 5000));

    post_gatt(disc_event(KORA_BLE_GATT_SERVICES, {{u16(0x1800), 1, 7}, {u16(0x1910), 0x10, 0x18}}));
    ASSERT_TRUE(fx::wait_for([&] { return !since("09 03").empty(); }, 5000));
    // Connection 1, handles 0x0010 to 0x0018, low byte first: the range of 0x1910. Service 0x1800
    // is passed over although it comes first in the list.
    EXPECT_EQ(since("09 03")[0], "20 05 09 03 01 10 00 18 00");

    post_gatt(disc_event(KORA_BLE_GATT_CHARS, {{u16(0x2B11), 0x12, 0}, {u16(0x2B10), 0x15, 0}}));
    ASSERT_TRUE(fx::wait_for([&] { return !since("09 06").empty(); }, 5000));
    // Handle 0x0015 belongs to 0x2B10, the second entry. The characteristic is picked by UUID, not
    // by position; 0x2B11 supplies the write handle instead.
    EXPECT_EQ(since("09 06")[0], "20 03 09 06 01 15 00");

    kora_ble_port_gatt_evt desc = {};
    desc.kind = KORA_BLE_GATT_DESC;
    desc.conn_handle = 1;
    desc.desc_handle = 0x16;
    post_gatt(desc);
    ASSERT_EQ(wait_events(2), 2u);
    pal_ble_event done = events()[1];
    EXPECT_EQ(done.type, (uint32_t)PAL_BLE_EVT_CENTRAL_DISCOVERED);
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(done.peer.write_handle, 0x12);
    EXPECT_EQ(done.peer.notify_handle, 0x15);
    EXPECT_EQ(done.peer.cccd_handle, 0x16);
    EXPECT_EQ(done.peer.svc_flags, PAL_BLE_SVC_1910);
    ASSERT_TRUE(fx::wait_for([&] { return !since("09 0A").empty(); }, 5000));
    // Connection 1, descriptor 0x0016, length 2, value 0x0001 low byte first.
    EXPECT_EQ(since("09 0A")[0], "20 06 09 0A 01 16 00 02 01 00"); // notifications on
    // Adds 1 for each matching line of the simulator's log, so a descriptor written twice fails as
    // well as one not written.
    int gatt_writes = 0;
    for (const std::string &l : sim_.log())
        gatt_writes += l == "gatt write 0016 01 00";
    EXPECT_EQ(gatt_writes, 1);
}

// The two addresses differ only in the last byte. The caller still gets a connected event, but
// with a failure result, and the link is closed. The close command's single payload byte is the
// connection; no reason travels in it.
TEST_F(Pal, AWrongPeerIsClosedWithReason13)
{
    HostLoop loop;
    const uint8_t want[6] = {1, 2, 3, 4, 5, 6}, got[6] = {1, 2, 3, 4, 5, 7};
    ASSERT_EQ(pal_ble_central_connect(peer_of(want), nullptr), 0);
    kora_ble_host_conn_handle_add(1); // as the host's event handler does for a central connection
    post_gap(gap_event(KORA_BLE_GAP_CONNECTED, 1, KORA_BLE_ROLE_CENTRAL, got));
    ASSERT_EQ(wait_events(1), 1u);
    EXPECT_EQ(events()[0].type, (uint32_t)PAL_BLE_EVT_CENTRAL_CONNECTED);
    EXPECT_EQ(events()[0].result, BLE_ERR_CONNECT_FAILED);
    ASSERT_TRUE(fx::wait_for([&] { return !since("08 04").empty(); }, 5000));
    EXPECT_EQ(since("08 04")[0], "20 01 08 04 01");
    // The refused link must not stay recorded as the central connection.
    EXPECT_EQ(pal_ble_central_get()->conn_handle, PAL_BLE_HANDLE_NONE);
}

// 0x180A and 0x1828 do not suffice on their own, though the next test accepts both beside 0x1912.
// The chain still reports its end, with an error result, so the caller is not left waiting.
TEST_F(Pal, ServicesWithoutAKnownRuleEndTheChain)
{
    HostLoop loop;
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(pal_ble_central_connect(peer_of(addr), nullptr), 0);
    post_gap(gap_event(KORA_BLE_GAP_CONNECTED, 1, KORA_BLE_ROLE_CENTRAL, addr));
    post_gatt(disc_event(KORA_BLE_GATT_SERVICES, {{u16(0x180A), 1, 7}, {u16(0x1828), 8, 12}}));
    ASSERT_EQ(wait_events(2), 2u);
    EXPECT_EQ(events()[1].type, (uint32_t)PAL_BLE_EVT_CENTRAL_DISCOVERED);
    EXPECT_EQ(events()[1].result, BLE_ERR_SVC_DISCOVERY);
}

// With 0x1912 present, all three services are searched. The characteristics of one service must be
// answered before the next range is requested, and descriptors are requested after the last.
TEST_F(Pal, ThreeServicePeerIsDiscoveredServiceByService)
{
    HostLoop loop;
    const uint8_t addr[6] = {9, 8, 7, 6, 5, 4};
    ASSERT_EQ(pal_ble_central_connect(peer_of(addr), nullptr), 0);
    post_gap(gap_event(KORA_BLE_GAP_CONNECTED, 1, KORA_BLE_ROLE_CENTRAL, addr));
    ASSERT_EQ(wait_events(1), 1u);
    post_gatt(disc_event(KORA_BLE_GATT_SERVICES, {{u16(0x1912), 0x20, 0x2F}, {u16(0x180A), 0x30, 0x3F},
                                                  {u16(0x1828), 0x40, 0x4F}}));
    // Equality is deliberate: a chain requesting all three ranges at once would settle at 3 and
    // time out here.
    ASSERT_TRUE(fx::wait_for([&] { return since("09 03").size() == 1; }, 5000));
    post_gatt(disc_event(KORA_BLE_GATT_CHARS, {{u16(0x2B12), 0x22, 0}}));
    ASSERT_TRUE(fx::wait_for([&] { return since("09 03").size() == 2; }, 5000));
    post_gatt(disc_event(KORA_BLE_GATT_CHARS, {{u16(0x2A26), 0x32, 0}}));
    ASSERT_TRUE(fx::wait_for([&] { return since("09 03").size() == 3; }, 5000));
    EXPECT_EQ(since("09 03"), (std::vector<std::string>{"20 05 09 03 01 20 00 2F 00", "20 05 09 03 01 30 00 3F 00",
                                                         "20 05 09 03 01 40 00 4F 00"}));
    post_gatt(disc_event(KORA_BLE_GATT_CHARS, {{u16(0x2ADD), 0x42, 0}}));
    ASSERT_TRUE(fx::wait_for([&] { return !since("09 06").empty(); }, 5000));
    EXPECT_EQ(since("09 06")[0], "20 03 09 06 01 42 00"); // descriptors of 0x2ADD
    kora_ble_port_gatt_evt desc = {};
    desc.kind = KORA_BLE_GATT_DESC;
    desc.conn_handle = 1;
    desc.desc_handle = 0x43;
    post_gatt(desc);
    ASSERT_EQ(wait_events(2), 2u);
    pal_ble_event done = events()[1];
    EXPECT_EQ(done.result, 0);
    EXPECT_EQ(done.peer.svc_flags, PAL_BLE_SVC_1912 | PAL_BLE_SVC_180A | PAL_BLE_SVC_1828);
    EXPECT_EQ(done.peer.h_2b12, 0x22);
    EXPECT_EQ(done.peer.h_2a26, 0x32);
    EXPECT_EQ(done.peer.h_2add, 0x42);
    EXPECT_EQ(done.peer.cccd_handle, 0x43);
    // No 0x2B10 was found, so there is no notify handle, yet cccd_handle is set from the
    // descriptor of 0x2ADD. One being valid does not imply the other.
    EXPECT_EQ(done.peer.notify_handle, PAL_BLE_HANDLE_NONE);
}

TEST_F(Pal, SkipDiscoveryEndsWithTheConnectedEvent)
{
    HostLoop loop;
    const uint8_t addr[6] = {1, 1, 1, 1, 1, 1};
    pal_ble_peer p = peer_of(addr);
    p.skip_discovery = 1;
    ASSERT_EQ(pal_ble_central_connect(p, nullptr), 0);
    post_gap(gap_event(KORA_BLE_GAP_CONNECTED, 1, KORA_BLE_ROLE_CENTRAL, addr));
    ASSERT_EQ(wait_events(1), 1u);
    EXPECT_EQ(events()[0].type, (uint32_t)PAL_BLE_EVT_CENTRAL_CONNECTED);
    EXPECT_EQ(events()[0].result, 0);
    EXPECT_EQ(events()[0].peer.conn_handle, 1);
    // An absent command cannot be waited for, so the loop gets 50 ms in which a wrongly started
    // discovery would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(since("09 01").empty());
}

// Follows one peripheral connection: notifying is refused until a characteristic status event
// supplies the handle, works while connected, and is refused again after the disconnect.
TEST_F(Pal, PeripheralHandlesAndNotify)
{
    HostLoop loop;
    pal_ble_data d = {3, (uint8_t *)"abc"};
    EXPECT_EQ(pal_ble_server_notify(&d), BLE_ERR_NO_NOTIFY_HANDLE);
    post_gap(gap_event(KORA_BLE_GAP_CONNECTED, 2, KORA_BLE_ROLE_PERIPHERAL));
    kora_ble_port_gatt_evt w = {};
    w.kind = KORA_BLE_GATT_WRITE;
    w.conn_handle = 2;
    w.data.char_handle = 0xFFFF;
    w.data.data_len = 2;
    // Allocated with pal_malloc because the buffer is handed over with the event; the test does
    // not free it.
    w.data.data = (uint8_t *)pal_malloc(2);
    w.data.data[0] = 0xAB;
    w.data.data[1] = 0xCD;
    post_gatt(w);
    ASSERT_EQ(wait_events(2), 2u);
    EXPECT_EQ(events()[0].type, (uint32_t)PAL_BLE_EVT_PERIPHERAL_CONNECTED);
    EXPECT_EQ(events()[0].periph.char_handles[0], PAL_BLE_HANDLE_NONE);
    EXPECT_EQ(events()[1].type, (uint32_t)PAL_BLE_EVT_WRITE_RECEIVED);
    EXPECT_EQ(pal_ble_server_notify(&d), BLE_ERR_NO_NOTIFY_HANDLE); // no notify handle yet
    // This event teaches the layer the notify handle: 0x15 lands in the service table, and the
    // same notify call that just failed now succeeds.
    kora_ble_port_gatt_evt st = {};
    st.kind = KORA_BLE_GATT_CHAR_STATUS;
    st.conn_handle = 2;
    st.status.char_handle = 0x15;
    post_gatt(st);
    ASSERT_EQ(wait_events(3), 3u);
    EXPECT_EQ(pal_ble_service_table_get()->services[0].chars[PAL_BLE_CHAR_NOTIFY].handle, 0x15);
    EXPECT_EQ(pal_ble_service_table_get()->services[0].handle, 2);
    EXPECT_EQ(pal_ble_server_notify(&d), 0);
    ASSERT_TRUE(fx::wait_for([&] { return !since("0A 05").empty(); }, 5000));
    // Connection 2, characteristic 0x0015, length 3, then "abc": 1 + 2 + 1 + 3 = 7 payload bytes.
    EXPECT_EQ(since("0A 05")[0], "20 07 0A 05 02 15 00 03 61 62 63");
    // Posted ahead of the disconnect, so a report that got through would take index 3 and fail the
    // type check below.
    kora_ble_port_gap_evt adv = {};
    adv.kind = KORA_BLE_GAP_ADV_REPORT;
    adv.adv.addr_type = 2; // dropped
    post_gap(adv);
    kora_ble_port_gap_evt closed = gap_event(KORA_BLE_GAP_DISCONNECTED, 2, KORA_BLE_ROLE_PERIPHERAL);
    // Only the low byte reaches the user: 0x0213 is reported as 0x13.
    closed.conn.reason = 0x0213;
    post_gap(closed);
    ASSERT_EQ(wait_events(4), 4u);
    EXPECT_EQ(events()[3].type, (uint32_t)PAL_BLE_EVT_DISCONNECTED);
    EXPECT_EQ(events()[3].disc.reason, 0x13);
    EXPECT_EQ(pal_ble_server_notify(&d), BLE_ERR_NO_NOTIFY_HANDLE);
}

TEST(PalBle, UuidReductionsAndMtuBounds)
{
    // A 128-bit UUID off the Bluetooth base reduces to its two lowest bytes: 0x34, 0x12 give
    // 0x1234.
    kora_ble_uuid kit = {KORA_BLE_UUID_128, {0x34, 0x12, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04,
                                              0x03, 0x02, 0x01, 0x00}};
    // On the Bluetooth base the short UUID sits in bytes 12 and 13, giving 0x0002; the lowest
    // bytes would give 0x34FB.
    kora_ble_uuid base = {KORA_BLE_UUID_128, {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00,
                                               0x02, 0x00, 0x00, 0x00}};
    // A 32-bit UUID is not reduced even when its value, here 0x1910, would fit in 16 bits. It
    // gives 0xFFFF, like an unknown type.
    kora_ble_uuid b32 = {KORA_BLE_UUID_32, {0x10, 0x19, 0, 0}};
    kora_ble_uuid odd = {7, {0}};
    kora_ble_uuid s16 = u16(0x2B10);
    struct {
        const kora_ble_uuid *u;
        uint16_t want;
    } cases[] = {{&kit, 0x1234}, {&base, 0x0002}, {&b32, 0xFFFF}, {&odd, 0xFFFF}, {&s16, 0x2B10}};
    for (auto &c : cases) {
        EXPECT_EQ(pal_ble_uuid16(c.u), c.want);
    }
    pal_ble_peer p = {};
    // Both limits are inclusive: 23 and 247 pass, their outer neighbours give -2.
    struct {
        uint16_t mtu;
        int rc;
    } mtus[] = {{22, -2}, {248, -2}, {23, 0}, {247, 0}};
    for (auto &m : mtus) {
        EXPECT_EQ(pal_ble_server_exchange_mtu_reply(p, m.mtu), m.rc) << m.mtu;
    }
    // A missing connection is reported before a missing handle; once the connection is set, the
    // same write fails with the handle error.
    p.conn_handle = PAL_BLE_HANDLE_NONE;
    pal_ble_data d = {1, (uint8_t *)"x"};
    EXPECT_EQ(pal_ble_client_write(p, &d), -2);
    p.conn_handle = 1;
    p.write_handle = p.h_2b12 = p.h_2add = p.cccd_handle = PAL_BLE_HANDLE_NONE;
    EXPECT_EQ(pal_ble_client_write(p, &d), BLE_ERR_NO_WRITE_HANDLE);
    EXPECT_EQ(pal_ble_client_read(p), BLE_ERR_NO_READ_HANDLE);
    EXPECT_EQ(pal_ble_gatt_op(1, 1, &d, 9), -4);
    // The operations this port answers at once.
    EXPECT_EQ(pal_ble_vendor_command_control(0xFC01, nullptr, 0), -4);
    // Filled with non-zero bytes first, so zeros at both ends show that the call wrote the
    // address.
    kora_ble_addr_rec a = {1, {1, 2, 3, 4, 5, 6}};
    EXPECT_EQ(pal_ble_address_get(&a), 0);
    EXPECT_EQ(a.addr[0] | a.addr[5], 0);
    EXPECT_EQ(pal_ble_address_set(nullptr), -2);
    EXPECT_EQ(pal_ble_scan_start_ext(nullptr), -2);
    EXPECT_EQ(pal_ble_conn_param_update(p, nullptr), -2);
    EXPECT_EQ(pal_ble_server_read_value_set(&d), -2); // no peripheral connection
    EXPECT_EQ(pal_ble_reserved_1(nullptr), -2);
    EXPECT_EQ(pal_ble_reserved_2(&a, nullptr, nullptr, nullptr), 0);
    uint16_t links = 0;
    EXPECT_EQ(pal_ble_link_count_get(&links), 0);
    EXPECT_EQ(links, 6);
}

} // namespace

namespace {

// Knows the single id "0102", so the test can tell a filled slot that finds nothing from one that
// finds a device.
int fake_get(const char *id, kora_bt_subdev_info *out)
{
    if (strcmp(id, "0102") != 0)
        return KORA_BT_SVC_NONE;
    snprintf(out->id, sizeof(out->id), "%s", id);
    out->tp = 1;
    return 0;
}

// The table is shared by the whole process. It is emptied first so that earlier settings do not
// matter, and last so that later tests do not call these fakes.
TEST(GwSvc, EmptySlotsAnswerNotFoundAndFilledOnesAreCalled)
{
    kora_bt_gw_svc_set(nullptr);
    kora_bt_subdev_info info = {};
    EXPECT_EQ(kora_bt_svc_subdev_get("0102", &info), KORA_BT_SVC_NONE);
    // With empty slots, exists and walk answer 0, while get and publish answer KORA_BT_SVC_NONE.
    EXPECT_EQ(kora_bt_svc_subdev_exists("0102"), 0);
    EXPECT_EQ(kora_bt_svc_subdev_walk([](const kora_bt_subdev_info *, void *) { return 1; }, nullptr), 0);
    EXPECT_EQ(kora_bt_svc_event_publish("ctl.reboot", nullptr), KORA_BT_SVC_NONE);
    EXPECT_EQ(kora_ble_host_reboot_request(), KORA_BT_SVC_NONE);
    kora_bt_gw_svc_set_subdev(fake_get, nullptr, nullptr);
    EXPECT_EQ(kora_bt_svc_subdev_get("0102", &info), 0);
    EXPECT_EQ(info.tp, 1);
    EXPECT_EQ(kora_bt_svc_subdev_get("0103", &info), KORA_BT_SVC_NONE);
    // Static, so that the lambda can use it without a capture; a lambda with captures does not
    // convert to a plain function pointer.
    static int published;
    // Returns the running total, so the 1 expected below proves both that the name was
    // "ctl.reboot" and that the slot's result is passed back.
    kora_bt_gw_svc_set_events([](const char *name, void *) { return published += strcmp(name, "ctl.reboot") == 0; },
                              nullptr);
    EXPECT_EQ(kora_ble_host_reboot_request(), 1);
    // Slots are independent: publish is filled, but the null subscribe slot still answers not
    // found.
    EXPECT_EQ(kora_bt_svc_event_subscribe("stat.permit", "x", nullptr, 0), KORA_BT_SVC_NONE);
    kora_bt_gw_svc_set(nullptr);
}

} // namespace

namespace {

// The provisioner adapter's command control, which the mesh port does not support.
TEST(MeshAdapterEntries, CommandControl)
{
    uint8_t answer[30];
    // Goes in as the buffer size and comes back as the answer's length. It must drop from 30 to 0
    // on refusal, or a caller would read bytes never written.
    uint32_t len = sizeof answer;
    pal_ble_mesh_cmd cmd = {0, 0x1234};
    EXPECT_EQ(-4, pal_ble_mesh_command_control(cmd, answer, &len));
    EXPECT_EQ(0u, len);
}

} // namespace

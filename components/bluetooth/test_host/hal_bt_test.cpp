// The BLE HAL adapter over a fake abstraction layer of its own: the calls it makes with their
// arguments, the service events it derives from the layer's events, and both scanning services.
#include "kora_hal_bt.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// Holds both what the fake layer was told and what it should answer. The fixture replaces the
// whole struct before each test, so changed return codes and recorded calls don't carry over.
struct Fake {
    std::vector<std::string> calls;
    uint32_t role = 0;
    pal_ble_event_cb cb = nullptr;
    int init_rc = 0, notify_rc = 0, data_set_rc = 0;
    std::vector<uint8_t> notified, adv, rsp;
    pal_ble_adv_params adv_params{};
    pal_ble_scan_params scan_params{};
    pal_ble_peer disc_peer{};
    // An advertising report the fake delivers from inside pal_ble_scan_start.
    bool deliver_on_scan = false;
    pal_ble_event scan_report{};
} f;

struct Seen {
    uint16_t conn;
    uint32_t kind;
    std::vector<uint8_t> data;
};
std::vector<Seen> seen;

// Copies the received bytes, because the pointer leads into a buffer that the test helper frees
// once the event has been delivered. Every kind other than data must come with a null pointer.
void svc_cb(uint16_t conn, uint32_t kind, void *data)
{
    Seen s{conn, kind, {}};
    if (kind == KORA_HAL_BT_EVT_DATA) {
        auto *rx = static_cast<kora_hal_bt_rx *>(data);
        s.data.assign(rx->data, rx->data + rx->len);
    } else {
        EXPECT_EQ(data, nullptr);
    }
    seen.push_back(s);
}

struct ScanSeen {
    std::vector<uint8_t> data;
    std::vector<uint8_t> mac;
    uint8_t type;
};
std::vector<ScanSeen> scan_seen;

// Copies data and address for the same reason as svc_cb: the report's buffer belongs to the test.
int scan_cb(const uint8_t *data, uint8_t len, const uint8_t mac[6], uint8_t type)
{
    scan_seen.push_back({std::vector<uint8_t>(data, data + len), std::vector<uint8_t>(mac, mac + 6), type});
    return 0;
}

// The event keeps a pointer into the caller's vector, so that vector must outlive every delivery
// of the event and must not be resized in between. The address is stored in the order given, most
// significant byte first.
pal_ble_event adv_report(std::vector<uint8_t> &data, const uint8_t addr_msb_first[6], int8_t rssi)
{
    pal_ble_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = PAL_BLE_EVT_ADV_REPORT;
    memcpy(ev.adv.addr, addr_msb_first, 6);
    ev.adv.rssi = rssi;
    ev.adv.data = data.data();
    ev.adv.data_len = (uint8_t)data.size();
    return ev;
}

// Initialises the adapter before each test and captures the callback it registers. The helpers
// then call that callback directly, so each event is fully handled before the helper returns.
class HalBt : public ::testing::Test {
protected:
    void SetUp() override
    {
        f = Fake{};
        seen.clear();
        scan_seen.clear();
        kora_hal_bt_init_rec rec;
        memset(&rec, 0, sizeof rec);
        rec.role = 0x5;
        rec.cb = svc_cb;
        f.init_rc = -7;
        ASSERT_EQ(kora_hal_bt_port_init(&rec), 0); // whatever the layer answered
        ASSERT_EQ(f.role, 0x5u);
        ASSERT_NE(f.cb, nullptr);
        // Each test compares complete call lists, so nothing recorded during setup may remain.
        f.calls.clear();
    }
    void ev(const pal_ble_event &e) { f.cb(&e); }
    // A nonzero result plays a failed connection. The first handle, 0x21, is the one whose writes
    // reach the service, and 0x23 is the notify characteristic.
    void connect(uint16_t conn, int32_t result = 0)
    {
        pal_ble_event e;
        memset(&e, 0, sizeof e);
        e.type = PAL_BLE_EVT_PERIPHERAL_CONNECTED;
        e.periph.conn_handle = conn;
        e.periph.char_handles[0] = 0x21;
        e.periph.char_handles[1] = 0x23;
        e.periph.char_handles[2] = 0x26;
        e.result = result;
        ev(e);
    }
    // Uses connection 7, so a test has to call connect(7) first for the write to belong to a live
    // connection. The vector is taken by value and lives until the callback returns.
    void write(uint16_t chr, std::vector<uint8_t> d)
    {
        pal_ble_event e;
        memset(&e, 0, sizeof e);
        e.type = PAL_BLE_EVT_WRITE_RECEIVED;
        e.data.conn_handle = 7;
        e.data.char_handle = chr;
        e.data.data = d.data();
        e.data.data_len = (uint16_t)d.size();
        ev(e);
    }
};

const uint8_t kAddr[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
// The same address reversed: reports carry kAddr, while the adapter's callback and scan requests
// use this order.
const uint8_t kAddrLsb[6] = {0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};

} // namespace

// The fake abstraction layer.
int pal_ble_bt_init(uint32_t role, pal_ble_event_cb cb)
{
    f.role = role;
    f.cb = cb;
    return f.init_rc;
}
int pal_ble_bt_deinit(void)
{
    f.calls.push_back("deinit");
    // A distinctive value, so the test can tell that the adapter passes the layer's result
    // through.
    return 3;
}
int pal_ble_server_notify(const pal_ble_data *d)
{
    f.notified.assign(d->data, d->data + d->len);
    return f.notify_rc;
}
int pal_ble_adv_stop(void)
{
    f.calls.push_back("adv_stop");
    return 0;
}
int pal_ble_adv_data_set(const pal_ble_data *a, const pal_ble_data *r)
{
    f.calls.push_back("adv_data_set");
    f.adv.assign(a->data, a->data + a->len);
    f.rsp.assign(r->data, r->data + r->len);
    return f.data_set_rc;
}
int pal_ble_adv_start(const pal_ble_adv_params *p)
{
    f.calls.push_back("adv_start");
    f.adv_params = *p;
    return 0;
}
int pal_ble_scan_start(const pal_ble_scan_params *p)
{
    f.calls.push_back("scan_start");
    f.scan_params = *p;
    // Delivers the report before this function returns, so a target scan can see its match without
    // another thread or a real wait.
    if (f.deliver_on_scan)
        f.cb(&f.scan_report);
    return 0;
}
int pal_ble_scan_stop(void)
{
    f.calls.push_back("scan_stop");
    return 0;
}
int pal_ble_disconnect(pal_ble_peer peer)
{
    f.calls.push_back("disconnect");
    f.disc_peer = peer;
    return 0;
}

TEST_F(HalBt, StackReadyConnectionDataAndDisconnect)
{
    pal_ble_event e;
    memset(&e, 0, sizeof e);
    e.type = PAL_BLE_EVT_STACK_INIT;
    // A stack event with a nonzero status must not be reported as ready; the same event with
    // status 0 is.
    e.status = 2;
    ev(e);
    EXPECT_TRUE(seen.empty());
    e.status = 0;
    ev(e);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, (uint32_t)KORA_HAL_BT_EVT_READY);

    connect(7);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].kind, (uint32_t)KORA_HAL_BT_EVT_CONNECTED);
    EXPECT_EQ(seen[1].conn, 7);

    write(0x23, {1, 2}); // the notify characteristic: no callback
    EXPECT_EQ(seen.size(), 2u);
    write(0x21, {1, 2, 3});
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].kind, (uint32_t)KORA_HAL_BT_EVT_DATA);
    EXPECT_EQ(seen[2].data, (std::vector<uint8_t>{1, 2, 3}));

    ASSERT_EQ(kora_hal_bt_disconnect(), 0);
    EXPECT_EQ(f.disc_peer.conn_handle, 7);
    EXPECT_EQ(f.disc_peer.write_handle, 0x21);

    // The event carries connection handle 0, yet the service must see 7, so the handle has to come
    // from the adapter's own record, read before it is cleared.
    memset(&e, 0, sizeof e);
    e.type = PAL_BLE_EVT_DISCONNECTED;
    ev(e);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].kind, (uint32_t)KORA_HAL_BT_EVT_DISCONNECTED);
    EXPECT_EQ(seen[3].conn, 7);
    kora_hal_bt_disconnect();
    EXPECT_EQ(f.disc_peer.conn_handle, 0); // record cleared
    // The same handle was accepted while connected; with the record cleared the write is dropped.
    write(0x21, {9});
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(kora_hal_bt_port_deinit(), 3);
}

TEST_F(HalBt, FailedConnectionClearsTheRecordSilently)
{
    connect(7);
    seen.clear();
    // The failure arrives while connection 7 is on record. No event may reach the service, and
    // both handles must read back as 0 afterwards.
    connect(9, -1);
    EXPECT_TRUE(seen.empty());
    kora_hal_bt_disconnect();
    EXPECT_EQ(f.disc_peer.conn_handle, 0);
    EXPECT_EQ(f.disc_peer.write_handle, 0);
}

TEST_F(HalBt, SendAndAdvertising)
{
    uint8_t d[3] = {4, 5, 6};
    f.notify_rc = BLE_ERR_NO_NOTIFY_HANDLE;
    EXPECT_EQ(kora_hal_bt_send(d, 3), BLE_ERR_NO_NOTIFY_HANDLE);
    EXPECT_EQ(f.notified, (std::vector<uint8_t>{4, 5, 6}));

    uint8_t a[4] = {2, 1, 6, 0}, r[2] = {1, 9};
    // The length is 3 although the array has 4 bytes, so the trailing 0 must not reach the layer.
    kora_hal_bt_data adv = {3, a}, rsp = {2, r};
    EXPECT_EQ(kora_hal_bt_adv_reset(&adv, &rsp), 0);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"adv_stop", "adv_data_set", "adv_start"}));
    EXPECT_EQ(f.adv, (std::vector<uint8_t>{2, 1, 6}));
    EXPECT_EQ(f.rsp, (std::vector<uint8_t>{1, 9}));
    EXPECT_EQ(f.adv_params.interval_min, 30);
    EXPECT_EQ(f.adv_params.interval_max, 60);
    EXPECT_EQ(f.adv_params.adv_type, 1u);

    f.calls.clear();
    // When setting the data fails, its code is returned and advertising stays stopped: adv_start
    // must not appear in the list.
    f.data_set_rc = -9;
    EXPECT_EQ(kora_hal_bt_adv_reset(&adv, &rsp), -9);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"adv_stop", "adv_data_set"}));

    f.calls.clear();
    EXPECT_EQ(kora_hal_bt_adv_start(), 0);
    EXPECT_EQ(kora_hal_bt_adv_stop(), 0);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"adv_start", "adv_stop"}));
    EXPECT_EQ(kora_hal_bt_reset_needed(), 0);
}

TEST_F(HalBt, CallbackModeHandsKitDataOn)
{
    // Before the callback is set (and after a target scan) scanning is refused.
    kora_hal_bt_scan_req req;
    memset(&req, 0, sizeof req);
    req.mode = KORA_HAL_BT_SCAN_BY_MAC;
    // The request has a zero timeout and nothing is delivered; the call is here to leave the
    // adapter in target mode, where the plain scan calls return their errors.
    kora_hal_bt_target_scan(&req);
    EXPECT_EQ(kora_hal_bt_scan_start(), KORA_HAL_BT_ERR_SCAN_START);
    EXPECT_EQ(kora_hal_bt_scan_stop(), KORA_HAL_BT_ERR_SCAN_STOP);

    ASSERT_EQ(kora_hal_bt_scan_callback_set(scan_cb), 0);
    f.calls.clear();
    EXPECT_EQ(kora_hal_bt_scan_start(), 0);
    EXPECT_EQ(f.scan_params.scan_type, 1u);
    EXPECT_EQ(f.scan_params.interval, 30);
    EXPECT_EQ(f.scan_params.window, 10);
    EXPECT_EQ(f.scan_params.timeout, 0);
    EXPECT_EQ(kora_hal_bt_scan_stop(), 0);

    // Flags, the kit's UUID, its service data.
    std::vector<uint8_t> d = {2, 1, 6, 3, 2, 0x50, 0xFD, 5, 0x16, 0x50, 0xFD, 0xAA, 0xBB};
    // Each structure is a length byte, a type and a payload, the length counting the type. In the
    // last one 5 covers type 0x16, the two UUID bytes 0x50 0xFD (0xFD50, low byte first) and the
    // data 0xAA 0xBB, and only those two data bytes are handed on.
    pal_ble_event e = adv_report(d, kAddr, -40);
    ev(e);
    ASSERT_EQ(scan_seen.size(), 1u);
    EXPECT_EQ(scan_seen[0].data, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(scan_seen[0].mac, std::vector<uint8_t>(kAddrLsb, kAddrLsb + 6));
    EXPECT_EQ(scan_seen[0].type, 0x16);

    // Another UUID list or other service data stops the walk.
    std::vector<uint8_t> other = {3, 2, 0x0F, 0x18, 5, 0x16, 0x50, 0xFD, 0xAA, 0xBB};
    // Both reports end with service data that would match by itself, so an unchanged count shows
    // that the earlier foreign UUID 0x180F ended the walk.
    e = adv_report(other, kAddr, -40);
    ev(e);
    std::vector<uint8_t> other_sd = {5, 0x16, 0x0F, 0x18, 0xAA, 0xBB, 5, 0x16, 0x50, 0xFD, 1, 2};
    e = adv_report(other_sd, kAddr, -40);
    ev(e);
    EXPECT_EQ(scan_seen.size(), 1u);

    // Manufacturer data: exactly 24 bytes, each new content once.
    std::vector<uint8_t> m = {25, 0xFF};
    // The length 25 is one type byte plus these 24 payload bytes.
    for (int i = 0; i < 24; i++)
        m.push_back((uint8_t)i);
    e = adv_report(m, kAddr, -40);
    ev(e);
    // The second delivery is identical, so the count goes from 1 to 2, not 3.
    ev(e);
    ASSERT_EQ(scan_seen.size(), 2u);
    EXPECT_EQ(scan_seen[1].type, 0xFF);
    EXPECT_EQ(scan_seen[1].data.size(), 24u);
    // Index 5 is payload byte 3, after the length and type bytes; changing one bit of it makes the
    // content new again.
    m[5] ^= 1;
    e = adv_report(m, kAddr, -40);
    ev(e);
    EXPECT_EQ(scan_seen.size(), 3u);
    std::vector<uint8_t> short_m = {24, 0xFF};
    // Length 24 leaves 23 payload bytes after the type, one too few to be reported.
    short_m.resize(25, 7);
    e = adv_report(short_m, kAddr, -40);
    ev(e);
    EXPECT_EQ(scan_seen.size(), 3u);

    // Structures past byte 31 or with a zero length byte never loop or overrun.
    std::vector<uint8_t> broken = {0, 0, 200, 0x16, 0x50, 0xFD};
    // Starts with two zero length bytes, then a length of 200 with only three bytes behind it.
    e = adv_report(broken, kAddr, -40);
    ev(e);
    EXPECT_EQ(scan_seen.size(), 3u);
}

TEST_F(HalBt, TargetScanTimesOutAfterStartAndStop)
{
    kora_hal_bt_scan_req req;
    memset(&req, 0, sizeof req);
    req.mode = KORA_HAL_BT_SCAN_BY_NAME;
    strcpy(req.name, "QX");
    req.result = 0xEE;
    // The timeout is 0 from the memset and the fake delivers no report, so the scan ends without a
    // match. It must still be stopped, and the marker 0xEE shows that the request is left
    // untouched.
    EXPECT_EQ(kora_hal_bt_target_scan(&req), -0x6601);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"scan_start", "scan_stop"}));
    EXPECT_EQ(f.scan_params.scan_type, 0u);
    EXPECT_EQ(f.scan_params.interval, 30);
    EXPECT_EQ(f.scan_params.window, 30);
    EXPECT_EQ(req.result, 0xEE); // nothing copied back
}

TEST_F(HalBt, TargetScanFindsByNameAndByAddress)
{
    std::vector<uint8_t> d = {2, 1, 6, 4, 0x09, 'Q', 'X', '1'};
    f.deliver_on_scan = true;
    // The report points into d, which therefore has to stay alive for all four scans below. Its
    // name structure has length 4: the type 0x09 plus the three letters.
    f.scan_report = adv_report(d, kAddr, -55);

    kora_hal_bt_scan_req req;
    memset(&req, 0, sizeof req);
    req.mode = KORA_HAL_BT_SCAN_BY_NAME;
    strcpy(req.name, "QX1");
    // Starts at a nonzero value so that the 0 checked below proves the field was written; the
    // spare byte must in turn survive the copy back.
    req.result = 1;
    req.timeout_s = 5;
    req.spare[3] = 0x77;
    ASSERT_EQ(kora_hal_bt_target_scan(&req), 0);
    EXPECT_EQ(req.result, 0);
    EXPECT_EQ(req.rssi, -55);
    EXPECT_EQ(std::vector<uint8_t>(req.mac, req.mac + 6), std::vector<uint8_t>(kAddrLsb, kAddrLsb + 6));
    EXPECT_EQ(req.spare[3], 0x77);

    memset(&req, 0, sizeof req);
    req.mode = KORA_HAL_BT_SCAN_BY_MAC;
    // The request takes the address least significant byte first, and a match fills in the name
    // and signal strength from the report.
    memcpy(req.mac, kAddrLsb, 6);
    req.result = 1;
    req.timeout_s = 5;
    ASSERT_EQ(kora_hal_bt_target_scan(&req), 0);
    EXPECT_STREQ(req.name, "QX1");
    EXPECT_EQ(req.rssi, -55);

    // A prefix of the name or another address is no match.
    memset(&req, 0, sizeof req);
    req.mode = KORA_HAL_BT_SCAN_BY_NAME;
    strcpy(req.name, "QX");
    EXPECT_NE(kora_hal_bt_target_scan(&req), 0);
    memset(&req, 0, sizeof req);
    req.mode = KORA_HAL_BT_SCAN_BY_MAC;
    // The unreversed order counts as a different address, so this scan must fail even though the
    // report is still delivered.
    memcpy(req.mac, kAddr, 6);
    EXPECT_NE(kora_hal_bt_target_scan(&req), 0);
}

// The BLE side against a kit device of the simulated NCP and the local cloud: the advertisement is
// screened, the central connects, discovers, enables notifications, learns the MTU, asks for the
// device information, runs the certificate handshake with the cloud for a device with advanced
// encryption, fetches the pre-bind keys, pairs and opens the session; a frame of the device then
// decodes with the session key. Faults of the device end in one disconnection event.
//
// Between the NCP link and the port, a small pump stands in for the host task's event
// translation (the host task's own tests cover it): it turns the NCP's connection, discovery, MTU,
// value and scan events into the port's records.
#include "ble_test_env.h"

#include "ble_master.h"
#include "ble_side_stub.h"
#include "bglib.h"
#include "bt_cloud_fixture.h"
#include "kora_ble_host.h"
#include "kora_ble_mid.h"
#include "kora_ble_port_event.h"
#include "kora_bt_gw_svc.h"
#include "kora_gw_ble_mgmt.h"
#include "kora_gw_ble_ops.h"
#include "kora_gw_ble_tx.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "pal_ble.h"
#include "pal_log.h"
#include "pal_system.h"
#include "pal_workq_service.h"
#include "smart_frame.h"
#include "uni_utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string.h>
#include <thread>

namespace {

const char *GW_UUID = "uuidblekit0001";
const char *GW_AUTHKEY = "AuthKeyBleKitTest0123456789abcde";
const char *KIT_UUID = "kituuid012345678";
const char *KIT_MAC = "dc234d000001";
const uint8_t kMac[6] = {0xDC, 0x23, 0x4D, 0x00, 0x00, 0x01};

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

void post_gap(kora_ble_port_gap_evt *e)
{
    kora_ble_up_msg m = {kora_ble_gap_evt_release, e};
    kora_ble_mid_up_event_post(&m); // the middle layer releases the event in every case
}

void post_gatt(kora_ble_port_gatt_evt *e)
{
    kora_ble_up_msg m = {kora_ble_gatt_evt_release, e};
    kora_ble_mid_up_gatt_event_post(&m);
}

template <typename T> T *new_evt(uint32_t kind)
{
    T *e = (T *)pal_malloc(sizeof(T));
    memset(e, 0, sizeof(T));
    e->kind = kind;
    return e;
}

// The NCP's events into the port's records (connection 1 only, as the simulator has).
class EventPump {
public:
    EventPump()
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                // Events are read only between commands, as the host task does: a command's
                // response is its sender's to read.
                bglib_msg m;
                bglib_lock();
                const bglib_msg *e = bglib_event_peek();
                if (e)
                    m = *e;
                bglib_unlock();
                if (e)
                    forward(&m);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~EventPump()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void forward(const bglib_msg *m)
    {
        uint32_t key = BGLIB_HDR_KEY(m->header);
        const uint8_t *p = m->payload;
        uint32_t n = BGLIB_HDR_LEN(m->header);
        if (key == BGLIB_EVT_ID(0x03, 0x00) && n >= 11) { // scan report
            uint8_t type = p[1], len = p[10];
            if (n < 11u + len || len > KORA_BLE_ADV_DATA_MAX || (type != 0 && type != 4))
                return;
            auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_ADV_REPORT);
            e->adv.adv_type = type == 0 ? 0 : 1;
            e->adv.addr_type = p[8];
            for (int i = 0; i < 6; i++)
                e->adv.addr[i] = p[2 + 5 - i];
            e->adv.rssi = (int8_t)p[0];
            e->adv.data = (uint8_t *)pal_malloc(len);
            memcpy(e->adv.data, p + 11, len);
            e->adv.data_len = len;
            post_gap(e);
        } else if (key == BGLIB_EVT_ID(0x08, 0x00) && n >= 9) { // connection opened
            for (int i = 0; i < 6; i++)
                addr_[i] = p[5 - i];
            addr_type_ = p[6];
            if (p[7] == 1)
                kora_ble_host_conn_handle_add(p[8]);
        } else if (key == BGLIB_EVT_ID(0x08, 0x04) && n >= 2) { // PHY: the link is up
            auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_CONNECTED);
            e->conn_handle = p[0];
            e->conn.role = KORA_BLE_ROLE_CENTRAL;
            e->conn.peer_addr_type = addr_type_;
            memcpy(e->conn.peer_addr, addr_, 6);
            post_gap(e);
        } else if (key == BGLIB_EVT_ID(0x08, 0x01) && n >= 3) { // closed
            kora_ble_host_conn_handle_close(p[2]);
            auto *e = new_evt<kora_ble_port_gap_evt>(KORA_BLE_GAP_DISCONNECTED);
            e->conn_handle = p[2];
            e->conn.role = KORA_BLE_ROLE_CENTRAL;
            e->conn.reason = le16(p);
            post_gap(e);
        } else if (key == BGLIB_EVT_ID(0x09, 0x00) && n >= 3) { // MTU exchanged
            kora_ble_host_mtu_update(p[0], le16(p + 1));
        } else if (key == BGLIB_EVT_ID(0x09, 0x01) && n >= 8) { // a service
            kora_ble_disc_entry d = {};
            d.uuid.kind = KORA_BLE_UUID_16;
            memcpy(d.uuid.value, p + 6, 2);
            d.start_handle = le16(p + 1);
            d.end_handle = le16(p + 3);
            add(d, 1);
        } else if (key == BGLIB_EVT_ID(0x09, 0x02) && n >= 7) { // a characteristic
            kora_ble_disc_entry d = {};
            d.uuid.kind = KORA_BLE_UUID_16;
            memcpy(d.uuid.value, p + 5, 2);
            d.start_handle = le16(p + 1);
            add(d, 2);
        } else if (key == BGLIB_EVT_ID(0x09, 0x03) && n >= 3) { // a descriptor
            stage_ = 3;
            ccc_ = le16(p + 1);
        } else if (key == BGLIB_EVT_ID(0x09, 0x06) && n >= 3) { // procedure completed
            uint32_t kind = stage_ == 1 ? KORA_BLE_GATT_SERVICES : stage_ == 2 ? KORA_BLE_GATT_CHARS : KORA_BLE_GATT_DESC;
            auto *e = new_evt<kora_ble_port_gatt_evt>(kind);
            e->conn_handle = p[0];
            e->result = le16(p + 1);
            if (kind == KORA_BLE_GATT_DESC) {
                e->desc_handle = ccc_;
            } else {
                e->disc.count = count_;
                memcpy(e->disc.entries, list_, sizeof(list_));
            }
            count_ = 0;
            stage_ = 0;
            post_gatt(e);
        } else if (key == BGLIB_EVT_ID(0x09, 0x04) && n >= 7) { // a value from the device
            uint8_t len = p[6];
            if (n < 7u + len)
                return;
            auto *e = new_evt<kora_ble_port_gatt_evt>(KORA_BLE_GATT_VALUE);
            e->conn_handle = p[0];
            e->data.char_handle = le16(p + 1);
            e->data.data = (uint8_t *)pal_malloc(len ? len : 1);
            memcpy(e->data.data, p + 7, len);
            e->data.data_len = len;
            post_gatt(e);
        }
    }
    void add(const kora_ble_disc_entry &d, int stage)
    {
        if (stage_ != stage)
            count_ = 0;
        stage_ = stage;
        if (count_ < KORA_BLE_DISC_MAX)
            list_[count_++] = d;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint8_t addr_[6] = {0};
    uint8_t addr_type_ = 0;
    int stage_ = 0;
    uint8_t count_ = 0;
    kora_ble_disc_entry list_[KORA_BLE_DISC_MAX] = {};
    uint16_t ccc_ = 0;
};

struct Rx {
    std::mutex mu;
    std::vector<std::pair<uint16_t, std::string>> frames;
} g_rx;
void app_cmd(const char *id, uint16_t cmd, uint32_t, const uint8_t *data, uint32_t len)
{
    std::lock_guard<std::mutex> g(g_rx.mu);
    if (strcmp(id, KIT_UUID) == 0)
        g_rx.frames.push_back({cmd, hex(data, len)});
}

std::mutex g_evt_mu;
std::vector<uint32_t> g_codes;

class KitRun : public Link {
protected:
    static void SetUpTestSuite()
    {
        pal_workq_init();
        uni_random_init();
        cloud = new btt::BtCloud;
        ASSERT_TRUE(cloud->start_with(GW_UUID, GW_AUTHKEY, "pskblekit")) << fx::slurp(cloud->dir() + "/cloud.log");
        ASSERT_EQ(0, bts::reli_up()); // the pre-bind call's queue, its cloud link up
    }
    static void TearDownTestSuite()
    {
        bts::reli_down();
        delete cloud;
        cloud = nullptr;
    }
    void SetUp() override
    {
        Link::SetUp();
        cloud->activate(root_);
        open_link();
        ASSERT_EQ(kora_ble_up_mid_init(), 0);
        ble_master_reset();
        kora_gw_ble_reset();
        gs_bt_config cfg = {0, 0x01}; // the gateway serves BLE devices: their stack events pass
        kora_gw_bt_config_set(&cfg);
        ASSERT_EQ(0, kora_gw_ble_start(2, 30));
        ASSERT_EQ(0, kora_gw_ble_init(0x03));
        kora_gw_ble_app_cbs app = {app_cmd, nullptr};
        kora_gw_ble_app_cbs_set(&app);
        {
            std::lock_guard<std::mutex> g(g_rx.mu);
            g_rx.frames.clear();
        }
        pump_ = new EventPump;
        loop_ = new HostLoop;
    }
    void TearDown() override
    {
        cJSON_Delete(kit_);
        kit_ = nullptr;
        kora_ble_master_dev_del(kMac);
        delete loop_;
        delete pump_;
        kora_gw_ble_reset();
        ble_master_reset();
        Link::TearDown();
    }
    // The device made at the kit's factory (the cloud keeps its record), added to the simulator.
    // The record is the fixture's until the next one or the test's end, whatever path the test took.
    // lead_zero: the secure connect key begins with a zero byte (one random key in 256 does).
    cJSON *make_kit(const std::string &opts, bool lead_zero = false)
    {
        cJSON_Delete(kit_);
        kit_ = nullptr;
        std::string out;
        fx::sh(fx::source_dir() + "/tools/cloud/cloud --state " + cloud->dir() + " blu-kit --uuid " + KIT_UUID +
                   " --mac " + KIT_MAC + " --pid kitpid05 2>/dev/null",
               &out);
        cJSON *k = cJSON_Parse(out.c_str());
        EXPECT_NE(nullptr, cJSON_GetObjectItem(k, "deviceKey")) << out;
        cJSON *key11 = cJSON_GetObjectItem(k, "authKey2");
        if (lead_zero && cJSON_IsString(key11)) {
            std::string v = std::string("00") + (key11->valuestring + 2);
            cJSON_SetValuestring(key11, v.c_str());
            char *text = cJSON_PrintUnformatted(k);
            out = text;
            cJSON_free(text);
        }
        std::string file = root_.at("/kit.json");
        fx::write_file(file, out);
        EXPECT_TRUE(sim_.command("kit add " + file + " " + opts));
        kit_ = k;
        return k;
    }
    // The gateway knows the device's connect key and IV (the cloud's authentication key and random).
    void give_conn_keys(cJSON *k)
    {
        uint8_t key[16], iv[16], key11[16];
        uni_hexstr2bytes(key, cJSON_GetObjectItem(k, "authKey")->valuestring, 32);
        uni_hexstr2bytes(iv, cJSON_GetObjectItem(k, "authRand")->valuestring, 32);
        uni_hexstr2bytes(key11, cJSON_GetObjectItem(k, "authKey2")->valuestring, 32);
        ASSERT_EQ(0, kora_ble_dev_conn_keys_set(KIT_UUID, key, iv, key11));
    }
    // The kit's session is open and its node connected.
    bool session_open()
    {
        ble_dev_node d;
        return link_stat() == BLE_LINK_SESSION_OPEN && kora_ble_dev_node_get_by_mac(kMac, &d) == 0 &&
               d.conn_stat == BLE_CONN_CONNECTED;
    }
    uint32_t link_stat()
    {
        ble_link_node c;
        return kora_ble_master_node_copy(kMac, &c) == 0 ? c.stat : 0xFF;
    }
    int sim_count(const std::string &text) { return sim_.count(text); }
    // Advertises until the owner has the device, gives its keys, advertises again: the central connects.
    void connect(cJSON *k)
    {
        kora_gw_ble_permit_join(1, 120);
        ble_dev_node d;
        ASSERT_TRUE(fx::wait_for([&] {
            sim_.command(std::string("kit adv ") + KIT_MAC);
            return kora_ble_dev_node_get_by_mac(kMac, &d) == 0;
        }, 5000));
        EXPECT_STREQ(KIT_UUID, d.id);
        give_conn_keys(k);
        ASSERT_TRUE(sim_.command(std::string("kit adv ") + KIT_MAC));
    }
    static btt::BtCloud *cloud;
    cJSON *kit_ = nullptr;
    EventPump *pump_ = nullptr;
    HostLoop *loop_ = nullptr;
};
btt::BtCloud *KitRun::cloud = nullptr;

TEST_F(KitRun, PairsAndOpensTheSession)
{
    cJSON *k = make_kit("ver 5 advc 0 bound 0");
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ASSERT_TRUE(fx::wait_for([&] { return link_stat() == BLE_LINK_SESSION_OPEN; }, 10000)) << link_stat();
    EXPECT_EQ(1, sim_count("kit " + std::string(KIT_MAC) + " cccd 01 00"));
    EXPECT_EQ(1, sim_count("kit " + std::string(KIT_MAC) + " rx 0000 2"));  // the information request
    EXPECT_EQ(1, sim_count("kit " + std::string(KIT_MAC) + " pair ok"));
    EXPECT_EQ(1, log_count("report status: 0x1000"));
    EXPECT_EQ(1, log_count("Post Data: kora.device.blu.preactive"));
    EXPECT_EQ(0, log_count("Post Data: kora.device.sec."));
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ(244, c.mtu_size);
    ble_dev_node d;
    ASSERT_TRUE(fx::wait_for([&] {
        return kora_ble_dev_node_get_by_mac(kMac, &d) == 0 && d.conn_stat == BLE_CONN_CONNECTED;
    }, 3000));
    EXPECT_EQ(0, memcmp(d.si.pid, "kitpid05", 8));
    // The cloud's pre-bind answer gave the keys the device checked.
    EXPECT_EQ(0, memcmp(c.sec->login_key, cJSON_GetObjectItem(k, "localKey")->valuestring, 16));
    // A frame of the device in the session reaches the application.
    ASSERT_TRUE(sim_.command(std::string("kit send ") + KIT_MAC + " 0002 0101000101"));
    ASSERT_TRUE(fx::wait_for([&] {
        std::lock_guard<std::mutex> g(g_rx.mu);
        return !g_rx.frames.empty();
    }, 3000));
    {
        std::lock_guard<std::mutex> g(g_rx.mu);
        EXPECT_EQ(0x0002, g_rx.frames[0].first);
        EXPECT_EQ("01 01 00 01 01", g_rx.frames[0].second);
    }
}

TEST_F(KitRun, AdvancedEncryptionPassesTheCertificateHandshakeFirst)
{
    cJSON *k = make_kit("ver 5 advc 1 bound 0");
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ASSERT_TRUE(fx::wait_for([&] { return link_stat() == BLE_LINK_SESSION_OPEN; }, 15000)) << link_stat();
    const std::string m = "kit " + std::string(KIT_MAC);
    EXPECT_EQ(1, sim_count(m + " cert1 ok"));
    EXPECT_EQ(1, sim_count(m + " cert2 ok"));
    EXPECT_EQ(1, sim_count(m + " cert3 ok"));
    EXPECT_EQ(1, sim_count(m + " pair ok"));
    for (const char *api : {"servercert.fetch", "random.encrypt", "devcert.validate", "devcert.ppk.validate"})
        EXPECT_EQ(1, log_count(std::string("Post Data: kora.device.sec.") + api)) << api;
}

// An NCP whose connection-opened event stops after the connection byte (no bonding, no advertiser):
// the link opens all the same, and the device takes a command in its session.
TEST_F(KitRun, NineByteConnectionOpenedOpensTheLink)
{
    ASSERT_TRUE(sim_.command("opened 9"));
    cJSON *k = make_kit("ver 5 advc 0 bound 0");
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ASSERT_TRUE(fx::wait_for([&] { return session_open(); }, 10000)) << link_stat();
    EXPECT_EQ(1, sim_count("tx A0 09 08 00 01 00 00 4D 23 DC 00 01 01"));
    EXPECT_EQ(0, log_count("shorter than its fields skipped"));
    const std::string m = "kit " + std::string(KIT_MAC);
    const uint8_t cmd[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01, 0x01}; // counter 0, DP 1 true
    ASSERT_EQ(0, kora_ble_cmd_send(KIT_UUID, 0x0027, cmd, sizeof(cmd), nullptr, nullptr));
    EXPECT_TRUE(fx::wait_for([&] { return sim_count(m + " session-rx 0027 00000000000101000101") == 1; }, 3000));
    EXPECT_TRUE(fx::wait_for([&] { return kora_ble_tx_packet_num() == 0; }, 3000)); // and acknowledged it
}

// The secure procedure (the device's safe-encryption flag and the cloud's secure add version 2):
// the information request under the secure connect key, the secure pairing layout, and session
// frames of mode 15.
class KitSecure : public KitRun, public ::testing::WithParamInterface<bool> {};

// The secure connect key opens the information request whatever its bytes (also one that begins
// with a zero byte), and the session runs in mode 15.
TEST_P(KitSecure, SecurePairingOpensAMode15Session)
{
    cJSON *add = cJSON_Parse("{\"data\":{\"time\":1700000000,\"ble_safe_v2\":true}}");
    ASSERT_EQ(0, kora_gw_ble_secure_add_evt_cb(add));
    cJSON_Delete(add);
    cJSON *k = make_kit("ver 5 advc 0 bound 0 secure 1", GetParam());
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ASSERT_TRUE(fx::wait_for([&] { return link_stat() == BLE_LINK_SESSION_OPEN; }, 10000)) << link_stat();
    const std::string m = "kit " + std::string(KIT_MAC);
    EXPECT_EQ(1, sim_count(m + " pair ok secure"));
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_EQ(1, c.sec->sec_pair);
    ASSERT_TRUE(sim_.command(std::string("kit send ") + KIT_MAC + " 0002 0201"));
    ASSERT_TRUE(fx::wait_for([&] {
        std::lock_guard<std::mutex> g(g_rx.mu);
        return !g_rx.frames.empty();
    }, 3000));
    {
        std::lock_guard<std::mutex> g(g_rx.mu);
        EXPECT_EQ("02 01", g_rx.frames[0].second);
    }
    // The gateway's own frames in the session: mode 15, which the device opens.
    ASSERT_EQ(0, kora_ble_master_data_send(kMac, 0, 0x0003, nullptr, 0, nullptr));
    EXPECT_TRUE(fx::wait_for([&] { return sim_count(m + " session-rx 0003") == 1; }, 3000));
}

INSTANTIATE_TEST_SUITE_P(KeyBytes, KitSecure, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "LeadingZeroKey" : "RandomKey"; });

// A device that advertises only its MAC: the uuid comes from the cloud by its MAC, then it pairs.
TEST_F(KitRun, MacOnlyDeviceIsNamedByTheCloud)
{
    cJSON *k = make_kit("ver 5 advc 0 bound 0 idtype 6");
    ASSERT_NO_FATAL_FAILURE(connect(k));
    EXPECT_EQ(1, log_count("Post Data: kora.device.sub.info"));
    ASSERT_TRUE(fx::wait_for([&] { return link_stat() == BLE_LINK_SESSION_OPEN; }, 10000)) << link_stat();
    ble_link_node c;
    ASSERT_EQ(0, kora_ble_master_node_copy(kMac, &c));
    EXPECT_STREQ(KIT_UUID, c.sec->uuid);
    EXPECT_EQ(1, sim_count("kit " + std::string(KIT_MAC) + " pair ok"));
}

// A bound device, as the sub-device store holds it: no pre-bind, the one-byte first certificate
// step under the login key, validation with the key the cloud already knows, then the session.
kora_bt_subdev_info g_bound;
int bound_walk(kora_bt_subdev_walk_cb cb, void *arg) { return cb(&g_bound, arg); }
int bound_exists(const char *id) { return strcmp(id, KIT_UUID) == 0 ? 1 : 0; }

TEST_F(KitRun, BoundDeviceOpensItsSessionAfterTheHandshake)
{
    cJSON *k = make_kit("ver 5 advc 1 bound 1");
    memset(&g_bound, 0, sizeof(g_bound));
    snprintf(g_bound.id, sizeof(g_bound.id), "%s", KIT_UUID);
    g_bound.tp = 1;
    g_bound.sub_tp = 1;
    snprintf(g_bound.sm_dev_key, sizeof(g_bound.sm_dev_key), "%s", cJSON_GetObjectItem(k, "localKey")->valuestring);
    snprintf(g_bound.sm_sec_key, sizeof(g_bound.sm_sec_key), "%s", cJSON_GetObjectItem(k, "secKey")->valuestring);
    snprintf(g_bound.sm_mac, sizeof(g_bound.sm_mac), "DC234D000001");
    kora_bt_gw_svc_set_subdev(nullptr, bound_walk, bound_exists);
    kora_gw_ble_reset(); // started again: the store's devices are loaded at the start
    ASSERT_EQ(0, kora_gw_ble_start(2, 30));
    // The virtual id the store keeps with the device (no link at the central yet: -6 there).
    uint8_t word[4] = {0};
    EXPECT_EQ(-6, kora_ble_dev_login_key_set(KIT_UUID, cJSON_GetObjectItem(k, "localKey")->valuestring,
                                             cJSON_GetObjectItem(k, "secKey")->valuestring, word,
                                             cJSON_GetObjectItem(k, "devId")->valuestring));
    ble_dev_node d;
    ASSERT_EQ(0, kora_ble_dev_node_get_by_mac(kMac, &d));
    EXPECT_EQ(1, d.si.bond);
    log_clear();
    // A bound device is connected when it is asked for (here as a single device), once it has
    // been seen advertising.
    ASSERT_TRUE(fx::wait_for([&] {
        sim_.command(std::string("kit adv ") + KIT_MAC);
        ble_dev_node e;
        if (kora_ble_dev_node_get_by_mac(kMac, &e) == 0 && e.discovered)
            kora_ble_dev_link_req(&e, 1);
        return link_stat() != 0xFF;
    }, 5000));
    ASSERT_TRUE(fx::wait_for([&] { return link_stat() == BLE_LINK_SESSION_OPEN; }, 15000)) << link_stat();
    const std::string m = "kit " + std::string(KIT_MAC);
    EXPECT_EQ(1, sim_count(m + " rx 0015 1")); // the one-byte first step
    EXPECT_EQ(1, sim_count(m + " cert3 ok"));
    EXPECT_EQ(1, sim_count(m + " pair ok"));
    EXPECT_EQ(1, log_count("report status: 0x1006"));
    EXPECT_EQ(0, log_count("Post Data: kora.device.blu.preactive")); // bound: its keys are stored
    EXPECT_EQ(1, log_count("Post Data: kora.device.sec.devcert.validate"));
    kora_bt_gw_svc_set_subdev(nullptr, nullptr, nullptr);
}

TEST_F(KitRun, AWrongPairingAnswerEndsInOneDisconnection)
{
    cJSON *k = make_kit("ver 5 advc 0 bound 0");
    ASSERT_TRUE(sim_.command(std::string("kit fault ") + KIT_MAC + " pair-bad"));
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ASSERT_TRUE(fx::wait_for([&] { return sim_count("pair ok") == 1; }, 10000));
    set_speed(10); // the pairing wait runs out on the gateway's clock
    ASSERT_TRUE(fx::wait_for([&] { return link_stat() == 0xFF; }, 10000)) << link_stat();
    set_speed(1);
    // Not bound: removed once the link failure reaches the owner (after the central freed the node).
    ble_dev_node d;
    EXPECT_TRUE(fx::wait_for([&] { return kora_ble_dev_node_get_by_mac(kMac, &d) == -6; }, 3000));
    EXPECT_GE(log_count("ble dev connect failed ,fail code -12552"), 1);
}

// A dropped link in each state and a silent device: one disconnection event each (after the
// failed-connection event where the central gives up itself), the node freed.
TEST_F(KitRun, FaultsEndInOneDisconnection)
{
    struct Row {
        const char *what, *opts, *fault;
        int conn_failed; // 0x100B events
        const char *code; // the fail code the central logs, or null
    } rows[] = {
        {"silent device", "ver 5 advc 0 bound 0", "silent", 1, "fail code -12552"},
        {"dropped at the information request", "ver 5 advc 0 bound 0", "drop 0000", 0, nullptr},
        {"dropped at the first certificate step", "ver 5 advc 1 bound 0", "drop 0015", 0, nullptr},
        {"dropped at the second certificate step", "ver 5 advc 1 bound 0", "drop 0016", 0, nullptr},
        {"dropped at pairing", "ver 5 advc 0 bound 0", "drop 0001", 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        cJSON *k = make_kit(r.opts);
        ASSERT_TRUE(sim_.command(std::string("kit fault ") + KIT_MAC + " " + r.fault));
        log_clear();
        ASSERT_NO_FATAL_FAILURE(connect(k));
        ASSERT_TRUE(fx::wait_for([&] { return link_stat() != 0xFF; }, 5000));
        set_speed(10); // the state waits run out on the gateway's clock
        ASSERT_TRUE(fx::wait_for([&] { return link_stat() == 0xFF && log_count("report status: 0x1002") > 0; },
                                 15000))
            << link_stat();
        set_speed(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // nothing more follows
        EXPECT_EQ(1, log_count("report status: 0x1002"));
        EXPECT_EQ(r.conn_failed, log_count("report status: 0x100b"));
        if (r.code) {
            EXPECT_GE(log_count(r.code), 1);
        }
        ble_dev_node d;
        EXPECT_EQ(-6, kora_ble_dev_node_get_by_mac(kMac, &d)); // not bound: removed
    }
}

// Commands of the BLE adapter reach the device in its session: object DPs in the long form with
// the next counter each, a DP query, the answers to its remote controller list (the cloud checks
// each fitting), and, when the cloud refuses the bind, the reset, after which the device is gone.
TEST_F(KitRun, AdapterCommandsReachTheDevice)
{
    cJSON *k = make_kit("ver 5 advc 0 bound 0");
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ASSERT_TRUE(fx::wait_for([&] { return session_open(); }, 10000)) << link_stat();
    const std::string m = "kit " + std::string(KIT_MAC) + " session-rx ";
    auto seen = [&](const std::string &line, int n = 1) {
        return fx::wait_for([&] { return sim_count(m + line) == n; }, 3000);
    };

    recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)calloc(1, sizeof(recv_obj_dp_cmd) + 3 * sizeof(obj_dp_data));
    c->cid = (char *)KIT_UUID;
    c->dps_cnt = 3;
    const int32_t vals[3] = {300, 0, -1};
    for (uint32_t i = 0; i < 3; i++) {
        c->dps[i].dpid = (uint8_t)(5 + i);
        c->dps[i].type = 1; // value
        c->dps[i].value.dp_value = vals[i];
    }
    ASSERT_EQ(0, kora_gw_ble_dp_send(0, c));
    free(c);
    EXPECT_TRUE(seen("0027 00000000000502000400000" "12c"));
    EXPECT_TRUE(seen("0027 00000000010602000400000000"));
    EXPECT_TRUE(seen("0027 000000000207020004ffffffff"));

    recv_dp_query *q = (recv_dp_query *)calloc(1, sizeof(recv_dp_query) + 2);
    q->cid = (char *)KIT_UUID;
    q->cnt = 2;
    q->dpid[0] = 5, q->dpid[1] = 7;
    EXPECT_EQ(0, kora_gw_ble_dp_query(q, 2));
    free(q);
    EXPECT_TRUE(seen("0003 0507"));

    // Three remote controllers: the first activated, the second never was (its check fails and
    // ends the report), the third is not asked about.
    const uint8_t items[30] = {0, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 7, 0xAB, 0x0C,
                               1, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 8, 0x00, 0x01,
                               0, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 9, 0x00, 0x02};
    void *rep = kora_gw_ble_proxy_report_make(KIT_UUID, 41, items, sizeof(items));
    ASSERT_NE(nullptr, rep);
    EXPECT_NE(0, kora_gw_ble_proxy_post_cb(rep, 0));
    kora_gw_ble_proxy_free_cb(rep);
    EXPECT_TRUE(seen("8030 00c0c1c2c3c4c50700"));
    EXPECT_TRUE(seen("8030 01d0d1d2d3d4d50801"));
    EXPECT_EQ(0, sim_count(m + "8030 00e0e1e2e3e4e50900"));
    EXPECT_EQ(1, log_count("Post Data: kora.device.fittings.active.report"));
    EXPECT_EQ(1, log_count("Post Data: kora.device.fittings.active.check"));

    // A delete of the synchronisation kind sends nothing (the query below shows the link still works).
    EXPECT_EQ(0, kora_gw_ble_dev_del(KIT_UUID, 1));
    // The cloud's bind accepted: the device is asked for all its DPs.
    EXPECT_EQ(0, kora_gw_ble_bind_notify(KIT_UUID, 0));
    EXPECT_TRUE(seen("0003 ", 2)); // the text also begins the earlier query's line
    EXPECT_EQ(0, sim_count(m + "0005"));
    // The cloud refuses the bind: reset sent, the device removed once it is done.
    EXPECT_EQ(0, kora_gw_ble_bind_notify(KIT_UUID, -1));
    EXPECT_TRUE(seen("0006 "));
    EXPECT_TRUE(fx::wait_for([&] {
        ble_dev_node d;
        return kora_ble_dev_node_get_by_mac(kMac, &d) == -6;
    }, 6000));
}

// In the session: a DP command queued for the device goes out once, the device's acknowledgement
// (its frame's number) finishes it, so it is never sent again; an unacknowledged one is sent again
// 10 s later. The device's 0x8006 report is answered with its header and status 0.
TEST_F(KitRun, QueuedCommandsAcknowledgedAndReportsAnswered)
{
    ASSERT_EQ(0, gw_mid_event_task_init());
    cJSON *k = make_kit("ver 5 advc 0 bound 0");
    ASSERT_NO_FATAL_FAILURE(connect(k));
    ble_dev_node d;
    ASSERT_TRUE(fx::wait_for([&] {
        return kora_ble_dev_node_get_by_mac(kMac, &d) == 0 && d.conn_stat == BLE_CONN_CONNECTED;
    }, 10000));
    const std::string m = "kit " + std::string(KIT_MAC);
    const uint8_t cmd[] = {0x00, 0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00, 0x01, 0x01}; // counter 7, DP 1 true
    ASSERT_EQ(0, kora_ble_cmd_send(KIT_UUID, 0x0027, cmd, sizeof(cmd), nullptr, nullptr));
    ASSERT_TRUE(fx::wait_for([&] { return sim_count(m + " session-rx 0027 00000000070101000101") == 1; }, 3000));
    ASSERT_TRUE(fx::wait_for([&] { return kora_ble_tx_packet_num() == 0; }, 3000));
    ASSERT_TRUE(sim_.command("kit fault " + std::string(KIT_MAC) + " noack"));
    ASSERT_EQ(0, kora_ble_cmd_send(KIT_UUID, 0x0002, cmd + 5, 5, nullptr, nullptr));
    ASSERT_TRUE(fx::wait_for([&] { return sim_count(m + " session-rx 0002 0101000101") == 1; }, 3000));
    set_speed(10); // the 10 s resend time on the gateway's clock
    EXPECT_TRUE(fx::wait_for([&] { return sim_count(m + " session-rx 0002 0101000101") == 2; }, 5000));
    set_speed(1);
    EXPECT_EQ(1, sim_count(m + " session-rx 0027 00000000070101000101")); // acknowledged: sent once
    ASSERT_TRUE(sim_.command("kit fault " + std::string(KIT_MAC) + " none"));
    static std::mutex rep_mu;
    static std::vector<std::string> reps;
    static bool tapped = sf_reg_dev_matter_report_cb([](const dp_rept_cb_data *c) {
        if (c->rept_type == DP_REPT_OBJ) {
            auto *r = (const obj_dp_rept *)c->rept;
            std::lock_guard<std::mutex> g(rep_mu);
            for (uint32_t i = 0; i < r->dps_cnt; i++)
                reps.push_back(std::string(r->dev_id) + " " + std::to_string(r->dps[i].dpid) + ":" +
                               std::to_string(r->dps[i].type) + ":" + std::to_string(r->dps[i].value.dp_value));
        }
        return 0;
    }) == 0;
    ASSERT_TRUE(tapped);
    ASSERT_TRUE(sim_.command("kit send " + std::string(KIT_MAC) + " 8006 00000001020000" "01010001" "01"));
    EXPECT_TRUE(fx::wait_for([&] { return sim_count(m + " session-rx 8006 0000000102000000") == 1; }, 3000));
    // Its DP (1, bool, true) reaches the gateway's report API as an object report.
    EXPECT_TRUE(fx::wait_for([&] {
        std::lock_guard<std::mutex> g(rep_mu);
        return std::find(reps.begin(), reps.end(), std::string(KIT_UUID) + " 1:0:1") != reps.end();
    }, 3000));
}

} // namespace

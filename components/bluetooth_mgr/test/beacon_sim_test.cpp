// Beacon devices end to end: the NCP host task on the simulated Bluetooth NCP's pty, the Bluetooth
// gateway started as the product starts it for BLE devices and beacons (types 0x0D), the local cloud for the
// gateway's beacon identity, the authorisation data, the pre-activation and the bind. The v1 and v2
// beacon models of the simulator pair, take DP commands, report, replay, and a v2 device keeps
// obeying after the gateway's restart.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "ble_sim_process.h"
#include "bt_cloud_fixture.h"
#include "gw_async_task.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "gw_reli_http_report.h"
#include "http_test_util.h"
#include "kora_app_config.h"
#include "kora_bt_host_hooks.h"
#include "pal_log.h"
#include "kora_base_utilities.h"
#include "kora_gw_beacon.h"
#include "kora_gw_ble_join.h"
#include "kora_gw_bt_api.h"
#include "kora_gw_bt_comm.h"
#include "kora_gw_bt_http.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "pkl_host_ble.h"
#include "kora_gw_base_event.h"
#include "rcd_db.h"
#include "smart_frame.h"
#include "subdev_base.h"
#include "subdev_bind.h"
#include "subdev_core.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "test_fixtures.h"
#include "uni_utilities.h"

namespace {

const char *GW_UUID = "uuidbeaconsim01";
const char *GW_AUTHKEY = "AuthKeyBeaconSim0123456789abcdef";
const char *V2_MAC = "dc2300000b02", *V2_KEY = "fedcba9876543210";
const char *V1_MAC = "dc2300000b01", *V1_KEY = "0123456789abcdef";

// The DP reports that reach the gateway's report entry: "id dp:type:value".
std::mutex g_rep_mu;
std::vector<std::string> g_reps;
int rep_cb(const dp_rept_cb_data *c)
{
    if (c->rept_type != DP_REPT_OBJ)
        return 0;
    auto *r = (const obj_dp_rept *)c->rept;
    std::lock_guard<std::mutex> g(g_rep_mu);
    for (uint32_t i = 0; i < r->dps_cnt; i++)
        g_reps.push_back(std::string(r->dev_id ? r->dev_id : "") + " " + std::to_string(r->dps[i].dpid) + ":" +
                         std::to_string(r->dps[i].type) + ":" + std::to_string(r->dps[i].value.dp_value));
    return 0;
}
int reps_of(const std::string &text)
{
    std::lock_guard<std::mutex> g(g_rep_mu);
    return (int)std::count(g_reps.begin(), g_reps.end(), text);
}

// The sub-device layer's bind result, as the application routes a Bluetooth record's to the
// Bluetooth API.
int bind_cb(const char *id, int result) { return kora_gw_bt_bind_result_notify(id, result); }

uint32_t stat_of(const char *id)
{
    uint32_t st = 0xFF;
    kora_gw_beacon_dev_stat_get(id, &st);
    return st;
}

std::string upper_hex(const std::vector<uint8_t> &b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

class BeaconSim : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        htt::LogCapture::install();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        root = new fx::TempRoot(false);
        ASSERT_EQ(0, mkdir(root->at("/data").c_str(), 0755));
        cJSON *doc = cJSON_Parse("{\"storage_path\":\"/data/\",\"cache_path\":\"/data/\"}");
        ASSERT_EQ(0, kora_set_config(doc));
        cJSON_Delete(doc);
        ASSERT_EQ(0, kora_base_utilities_init());
        ASSERT_EQ(0, ws_db_init("/data/", nullptr));
        ASSERT_EQ(0, rcd_db_init("/data"));
        ASSERT_EQ(0, subdev_core_init());
        uni_random_init();
        // The cloud: the gateway registered and activated on it, its factory's beacons known.
        cloud = new btt::BtCloud;
        ASSERT_TRUE(cloud->start_with(GW_UUID, GW_AUTHKEY, "pskbeaconsim")) << fx::slurp(cloud->dir() + "/cloud.log");
        cloud->activate(*root);
        struct Made {
            const char *gen, *mac, *key;
        } const made[] = {{"v2", V2_MAC, V2_KEY}, {"v1", V1_MAC, V1_KEY}};
        for (const Made &m : made) {
            std::string out;
            fx::sh(fx::source_dir() + "/tools/cloud/cloud --state " + cloud->dir() + " beacon --gen " + m.gen +
                       " --mac " + m.mac + " --local-key " + m.key + " 2>/dev/null",
                   &out);
            ASSERT_NE(std::string::npos, out.find(m.mac)) << out;
        }
        ASSERT_EQ(0, pal_sw_timer_init());
        ASSERT_EQ(0, pal_workq_init());
        ASSERT_EQ(0, gw_async_task_init());
        ASSERT_EQ(0, gw_reli_http_report_init());
        set_gw_active_stat(2);
        fx::set_nw_status(2);
        // The sub-device layer binds with the cloud; its results reach the Bluetooth API.
        ASSERT_EQ(0, subdev_base_init());
        ASSERT_EQ(0, subdev_hb_ol_init());
        ASSERT_EQ(0, subdev_bind_init());
        gw_infra_cbs infra;
        memset(&infra, 0, sizeof infra);
        infra.dev_bind = bind_cb;
        gw_base_reg_infra_cbs(&infra);
        ASSERT_EQ(0, subdev_bind_active());
        ASSERT_EQ(0, sf_reg_dev_matter_report_cb(rep_cb));
        // The simulated NCP with both beacons in its air.
        sim = new BleSimProcess;
        ASSERT_TRUE(sim->start(root->at("/dev/ttyS2")));
        sim->command(std::string("beacon add v2 b2 mac=") + V2_MAC + " key=" + V2_KEY + " pid=bcn2sim1");
        sim->command(std::string("beacon add v1 b1 mac=") + V1_MAC + " key=" + V1_KEY + " pid=bcn1sim1");
        // What the product starts: the NCP host on the line, then the Bluetooth gateway.
        kora_bt_host_hooks_register();
        ASSERT_EQ(0, kora_ble_silabs_port_init("/dev/ttyS2"));
        gs_bt_config c = {0, BT_CFG_BLE | BT_CFG_BEACON | BT_CFG_BEACON_V2};
        kora_gw_bt_config_set(&c);
        ASSERT_EQ(0, kora_gw_bt_init(3));
        kora_gw_bt_start_rec r = {1, 60};
        ASSERT_EQ(0, kora_gw_bt_start(&r));
        // The gateway's beacon identity from the cloud once the network is up.
        int up = 1;
        gw_event_publish("stat.net", &up);
        uint8_t key[16];
        uint16_t node = 0;
        ASSERT_TRUE(fx::wait_for([&] {
            return kora_gw_bt_beacon_key_copy(key, sizeof key) == 0 && gw_beacon_nodeid_get(&node) == 0;
        }, 20000));
    }
    static void TearDownTestSuite()
    {
        // The host task and the Bluetooth side have no stop: the process ends with them; the peers
        // are stopped here.
        fx::set_nw_status(0);
        delete sim;
        sim = nullptr;
        delete cloud;
        cloud = nullptr;
    }

    // Opens the beacon join window as the BT join cycle does in beacon mode.
    void open_window()
    {
        kora_gw_ble_join_mode_set(6);
        ASSERT_EQ(1, kora_gw_bt_permit_join(0, 1, 600));
        ASSERT_TRUE(fx::wait_for([] { return kora_gw_beacon_join_permit_get() == 1; }, 5000));
    }
    void close_window()
    {
        kora_gw_bt_permit_join(0, 0, 0);
        kora_gw_ble_join_mode_set(0);
    }
    // Sends one DP command to the device.
    static int dp_send(const char *id, uint8_t dpid, int type, int32_t value)
    {
        recv_obj_dp_cmd *c = (recv_obj_dp_cmd *)calloc(1, sizeof(recv_obj_dp_cmd) + sizeof(obj_dp_data));
        c->cid = (char *)id;
        c->dps_cnt = 1;
        c->dps[0].dpid = dpid;
        c->dps[0].type = (uint8_t)type;
        c->dps[0].value.dp_value = value;
        int rt = kora_gw_bt_obj_dp_send(c);
        free(c);
        return rt;
    }
    // A press of DP 2 (value v), the same advertisement again, a press of v + 1: the replayed
    // frame reaches the report entry once, the next one passes (frames are handled in order).
    static void replay_counts_once(const char *name, const std::string &id, int v)
    {
        const std::string first = id + " 2:1:" + std::to_string(v), next = id + " 2:1:" + std::to_string(v + 1);
        ASSERT_TRUE(sim->command(std::string("beacon press ") + name + " 2 value " + std::to_string(v)));
        EXPECT_TRUE(fx::wait_for([&] { return reps_of(first) == 1; }, 5000));
        ASSERT_TRUE(sim->command(std::string("beacon replay ") + name));
        ASSERT_TRUE(sim->command(std::string("beacon press ") + name + " 2 value " + std::to_string(v + 1)));
        EXPECT_TRUE(fx::wait_for([&] { return reps_of(next) == 1; }, 5000));
        EXPECT_EQ(1, reps_of(first));
    }
    // The v2 payloads the host handed the NCP to advertise (set advertising data), in order.
    static std::vector<std::vector<uint8_t>> v2_payloads()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const std::string &p : sim->received()) {
            size_t at = p.find("1F 02 01 06 1B 03 ");
            if (at == std::string::npos)
                continue;
            std::vector<uint8_t> b;
            for (size_t i = at + 3; i + 2 <= p.size() && b.size() < 31; i += 3)
                b.push_back((uint8_t)strtoul(p.substr(i, 2).c_str(), nullptr, 16));
            if (b.size() == 31)
                out.push_back(b);
        }
        return out;
    }
    // The 31 bytes the simulator's beacon model computes for a unicast v2 frame.
    static std::string model_payload(uint16_t src, uint16_t dst, uint16_t sn, uint8_t sub, const std::string &body_hex)
    {
        uint8_t key[16];
        EXPECT_EQ(0, kora_gw_bt_beacon_key_copy(key, sizeof key));
        char gk[33];
        for (int i = 0; i < 16; i++)
            snprintf(gk + 2 * i, 3, "%02x", key[i]);
        std::string out;
        char args[400];
        snprintf(args, sizeof args,
                 "import sys; sys.path.insert(0, '%s/tools/ble_ncp_sim'); import beacon as b; "
                 "print(b.hexs(b.v2_payload(b.v2_build(1, %u, %u, %u, %u, bytes.fromhex('%s'), b'%s', "
                 "bytes.fromhex('%s')))))",
                 fx::source_dir().c_str(), src, dst, sn, sub, body_hex.c_str(), V2_KEY, gk);
        fx::sh(fx::python() + " -c \"" + args + "\"", &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }

    // The device's pairing request sent again (line: "beacon pair" or "beacon replay ... request") until
    // the gateway's answer reaches it: the device stays paired and the cloud is not asked again.
    static void answered_as_paired(const char *line)
    {
        int before = sim->count("beacon b2 rx pair message: paired node 0010");
        int asked = htt::LogCapture::count("Post Data: kora.device.blu.preactive");
        bool answered = false;
        for (int i = 0; i < 40 && !answered; i++) {
            ASSERT_TRUE(sim->command(line)) << sim_tail();
            answered = fx::wait_for([&] { return sim->count("beacon b2 rx pair message: paired node 0010") > before; },
                                    300);
        }
        ASSERT_TRUE(answered) << line << sim_tail();
        EXPECT_EQ((uint32_t)13, stat_of(V2_MAC));
        EXPECT_EQ(asked, htt::LogCapture::count("Post Data: kora.device.blu.preactive"));
        EXPECT_EQ(0, sim->count("beacon b2 rx pair message ignored"));
    }

    // The v1 device's pairing sent (the window opened for each try, as the join cycle opens it)
    // until the gateway asked the cloud for it and that pairing ended with the device joined. A
    // pairing anew that fails (a time-out of its key exchange on a loaded machine) gives the joined
    // entry back with its old key, joined again: the device pairs once more.
    void v1_join()
    {
        const char *asked = "Post Data: kora.device.bind.authorize.get";
        const char *restored = "new pairing ended without the device, joined entry kept";
        bool joined = false;
        for (int i = 0; i < 20 && !joined; i++) {
            int before = htt::LogCapture::count(asked), kept = htt::LogCapture::count(restored);
            ASSERT_NO_FATAL_FAILURE(open_window());
            ASSERT_TRUE(sim->command("beacon pair b1")) << sim_tail();
            if (!fx::wait_for([&] { return htt::LogCapture::count(asked) > before; }, 3000))
                continue; // not heard: sent again
            // Heard: the pairing runs to its end (the cloud's answer, the bind, the key exchange).
            fx::wait_for([&] {
                uint32_t st = stat_of(V1_MAC);
                return st == 13u || st == 0xFFu || htt::LogCapture::count(restored) > kept;
            }, 20000);
            joined = stat_of(V1_MAC) == 13u && htt::LogCapture::count(restored) == kept;
        }
        ASSERT_TRUE(joined) << stat_of(V1_MAC) << sim_tail();
        close_window();
    }

    // A DP command (DP 1, bool value) that the v1 device takes and reports back.
    static void v1_obeys(int value)
    {
        const std::string rep = std::string(V1_MAC) + " 1:0:" + std::to_string(value);
        int heard = sim->count("beacon b1 rx unicast cmd 7 "), reported = reps_of(rep);
        ASSERT_EQ(0, dp_send(V1_MAC, 1, 0, value));
        ASSERT_TRUE(fx::wait_for([&] { return sim->count("beacon b1 rx unicast cmd 7 ") > heard; }, 5000)) << sim_tail();
        EXPECT_TRUE(fx::wait_for([&] { return reps_of(rep) > reported; }, 5000));
    }

    // The simulator's last log lines, for a failure's message.
    static std::string sim_tail(size_t n = 40)
    {
        std::vector<std::string> l = sim->log();
        std::string out = "\nsimulator:\n";
        for (size_t i = l.size() > n ? l.size() - n : 0; i < l.size(); i++)
            out += l[i] + "\n";
        return out;
    }

    static fx::TempRoot *root;
    static btt::BtCloud *cloud;
    static BleSimProcess *sim;
};
fx::TempRoot *BeaconSim::root = nullptr;
btt::BtCloud *BeaconSim::cloud = nullptr;
BleSimProcess *BeaconSim::sim = nullptr;

// The v2 join (request, prebind, pair message, provisioning result, bind type 3), its request
// again and its first one replayed (answered as paired), a DP command as the model's own payload,
// a press, a replayed frame counted once, and the gateway's restart.
TEST_F(BeaconSim, V2JoinsObeysReportsAndContinuesAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(open_window());
    // The device repeats its request until the pair message comes.
    bool heard = false;
    for (int i = 0; i < 40 && !heard; i++) {
        ASSERT_TRUE(sim->command("beacon pair b2")) << sim_tail();
        heard = fx::wait_for([] { return sim->count("beacon b2 rx pair message node") > 0; }, 300);
    }
    ASSERT_TRUE(heard) << sim_tail();
    ASSERT_TRUE(fx::wait_for([] { return stat_of(V2_MAC) == 13u; }, 15000)) << stat_of(V2_MAC) << sim_tail();
    close_window();
    EXPECT_EQ(1, htt::LogCapture::count("Post Data: kora.device.blu.preactive"));
    EXPECT_GE(htt::LogCapture::count("Post Data: kora.device.ble.mesh.join"), 1);
    subdev_dev_if *rec = kora_iot_get_dev_if(V2_MAC);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(3, rec->sub_tp); // bound with type 3
    EXPECT_EQ(0x0010, rec->bc_addr); // the cloud's first node address, the one the device took
    EXPECT_EQ(1, sim->count("beacon b2 rx pair message node 0010"));
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(answered_as_paired("beacon pair b2"));
    ASSERT_NO_FATAL_FAILURE(answered_as_paired("beacon replay b2 request 0"));
    close_window();

    // DP 1 true: the 31 bytes the model computes for it, repeated 11 times at interval steps 1.
    htt::LogCapture::clear();
    size_t before = v2_payloads().size();
    ASSERT_EQ(0, dp_send(V2_MAC, 1, 0, 1));
    ASSERT_TRUE(fx::wait_for([] { return sim->count("sub 06 01 11 01 00") == 1; }, 5000));
    std::vector<std::vector<uint8_t>> sent = v2_payloads();
    ASSERT_EQ(before + 1, sent.size());
    const std::vector<uint8_t> &p = sent.back();
    uint16_t src = (uint16_t)(p[6] << 8 | p[7]), sn = (uint16_t)(p[10] << 8 | p[11]);
    uint16_t node = 0;
    ASSERT_EQ(0, gw_beacon_nodeid_get(&node));
    EXPECT_EQ(node, src);
    EXPECT_EQ(0x0010, p[8] << 8 | p[9]);
    EXPECT_EQ(0x06, p[12]);
    EXPECT_EQ(0x33, p[13]); // CRC-8 of 01 11 01 and 13 zeros
    EXPECT_EQ(model_payload(src, 0x0010, sn, 6, "011101" + std::string(26, '0')), upper_hex(p));
    EXPECT_EQ(1, htt::LogCapture::count("interval_min:32,interval_max:48,duration:36")); // count 11, steps 1
    // The device's own report of the change, then a press: both reach the report entry.
    std::string id = V2_MAC;
    EXPECT_TRUE(fx::wait_for([&] { return reps_of(id + " 1:0:1") >= 1; }, 5000));
    ASSERT_NO_FATAL_FAILURE(replay_counts_once("b2", id, 42)); // by the replay check

    // A restart: the identity and the device come back from the store, and the first frame's
    // number lies 100 above the number last stored.
    uint8_t *stored = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, wd_common_read("beacon_rpl_sn", &stored, &len));
    ASSERT_EQ(2u, len);
    uint16_t last = (uint16_t)(stored[0] | stored[1] << 8);
    pal_free(stored);
    kora_gw_beacon_reset();
    gw_beacon_info_reset();
    ASSERT_EQ(0, __gw_init_beacon_info());
    ASSERT_EQ(0, kora_beacon_dev_mgmt_start());
    ASSERT_TRUE(fx::wait_for([] { return stat_of(V2_MAC) == 13u; }, 3000));
    before = v2_payloads().size();
    ASSERT_EQ(0, dp_send(V2_MAC, 1, 0, 0));
    ASSERT_TRUE(fx::wait_for([] { return sim->count("sub 06 01 11 00 00") == 1; }, 5000));
    sent = v2_payloads();
    ASSERT_EQ(before + 1, sent.size());
    EXPECT_EQ((uint16_t)(last + 100), (uint16_t)(sent.back()[10] << 8 | sent.back()[11]));
    EXPECT_EQ(node, (uint16_t)(sent.back()[6] << 8 | sent.back()[7]));
    EXPECT_TRUE(fx::wait_for([&] { return reps_of(id + " 1:0:0") >= 1; }, 5000));
    EXPECT_EQ(0, sim->count("beacon b2 rx replay"));
    // The random it joined with came back from its record: its request is still a copy.
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_NO_FATAL_FAILURE(answered_as_paired("beacon replay b2 request -1"));
    close_window();
}

// The v1 join: three packets, the cloud's authorisation data, the bind, the key exchange over the
// air; then command 7 and its report, and a frame replayed with its sn1 counted once.
TEST_F(BeaconSim, V1JoinsByKeyExchangeAndTakesCommand7)
{
    ASSERT_NO_FATAL_FAILURE(open_window());
    ASSERT_TRUE(sim->command("beacon pair b1"));
    ASSERT_TRUE(fx::wait_for([] { return stat_of(V1_MAC) == 13u; }, 20000)) << stat_of(V1_MAC);
    close_window();
    EXPECT_EQ(1, htt::LogCapture::count("Post Data: kora.device.bind.authorize.get"));
    subdev_dev_if *rec = kora_iot_get_dev_if(V1_MAC);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(2, rec->sub_tp);
    EXPECT_GE(sim->count("beacon b1 rx unicast cmd 2 "), 1); // the gateway key
    // Join notify and confirm (the confirm may still be on its way when the state is set).
    EXPECT_TRUE(fx::wait_for([] { return sim->count("beacon b1 rx unicast cmd 3 ") >= 2; }, 3000)) << sim_tail();

    std::string id = V1_MAC;
    ASSERT_EQ(0, dp_send(V1_MAC, 1, 0, 1));
    ASSERT_TRUE(fx::wait_for([] { return sim->count("beacon b1 rx unicast cmd 7 ") >= 1; }, 5000));
    EXPECT_TRUE(fx::wait_for([&] { return reps_of(id + " 1:0:1") >= 1; }, 5000));
    ASSERT_NO_FATAL_FAILURE(replay_counts_once("b1", id, 7)); // by its sn1
}

// A joined v1 device's pairing sent again three times and its first packet replayed: it stays
// joined (no cloud call, still obeying); reset, it pairs anew (asked and bound again, the key
// exchange numbered from 0 once more) and obeys.
TEST_F(BeaconSim, V1StaysPairedThroughItsPairingAgainAndPairsAnewAfterAReset)
{
    const std::string id = V1_MAC;
    auto obeys = [&](int value) {
        int heard = sim->count("beacon b1 rx unicast cmd 7 ");
        ASSERT_EQ(0, dp_send(V1_MAC, 1, 0, value));
        ASSERT_TRUE(fx::wait_for([&] { return sim->count("beacon b1 rx unicast cmd 7 ") > heard; }, 5000)) << sim_tail();
        EXPECT_TRUE(fx::wait_for([&] { return reps_of(id + " 1:0:" + std::to_string(value)) >= 1; }, 5000));
    };
    auto join = [&] { ASSERT_NO_FATAL_FAILURE(v1_join()); };
    if (stat_of(V1_MAC) != 13u) {
        ASSERT_NO_FATAL_FAILURE(join());
    }
    int asked = htt::LogCapture::count("Post Data: kora.device.bind.authorize.get");
    int keys = sim->count("beacon b1 rx unicast cmd 2 ");
    int fails = htt::LogCapture::count("JOIN_FAIL");
    // Each line until the gateway heard its packets (the window is opened for each try, as the
    // join cycle opens it; copies taken twice change nothing).
    int heard = htt::LogCapture::count("pairing taken: kept paired");
    for (const char *line : {"beacon pair b1", "beacon pair b1", "beacon pair b1", "beacon replay b1 request 0"}) {
        int want = heard + (strcmp(line, "beacon pair b1") == 0 ? 3 : 1);
        bool got = false;
        for (int i = 0; i < 20 && !got; i++) {
            ASSERT_NO_FATAL_FAILURE(open_window());
            ASSERT_TRUE(sim->command(line)) << sim_tail();
            got = fx::wait_for([&] { return htt::LogCapture::count("pairing taken: kept paired") >= want; }, 1000);
        }
        ASSERT_TRUE(got) << line << sim_tail();
        heard = htt::LogCapture::count("pairing taken: kept paired");
        EXPECT_EQ(13u, stat_of(V1_MAC)) << line;
    }
    close_window();
    EXPECT_EQ(asked, htt::LogCapture::count("Post Data: kora.device.bind.authorize.get"));
    EXPECT_EQ(keys, sim->count("beacon b1 rx unicast cmd 2 "));
    EXPECT_EQ(fails, htt::LogCapture::count("JOIN_FAIL"));
    ASSERT_NO_FATAL_FAILURE(obeys(1));

    // Reset: a new pairing random; the gateway asks, binds and sends the key again.
    ASSERT_TRUE(sim->command("beacon reset b1"));
    ASSERT_NO_FATAL_FAILURE(join());
    EXPECT_GT(htt::LogCapture::count("Post Data: kora.device.bind.authorize.get"), asked);
    EXPECT_GT(sim->count("beacon b1 rx unicast cmd 2 seq 0 "), 0) << sim_tail();
    EXPECT_TRUE(fx::wait_for([] { return sim->count("beacon b1 rx unicast cmd 3 ") >= 4; }, 3000)) << sim_tail();
    ASSERT_NO_FATAL_FAILURE(obeys(0));
}

// Whether the local cloud holds the sub-device bound to the gateway.
bool bound_at_cloud(btt::BtCloud *cloud, const char *id)
{
    cJSON *st = cloud->state();
    const cJSON *subs = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(st, "devices"), GW_UUID),
                                            "sub_devices");
    bool found = false;
    const cJSON *s = nullptr;
    cJSON_ArrayForEach(s, subs) found = found || (cJSON_IsString(s) && strcmp(s->valuestring, id) == 0);
    cJSON_Delete(st);
    return found;
}

// A joined v1 device's pairing packet copied with one byte changed, alone or beside copies of its
// other two, as anyone in radio range could send it. Whatever ends that pairing (never complete,
// refused by the cloud, bound but the key exchange unanswered, another device's), the device stays
// paired: its entry, key and record at the gateway, its binding at the cloud; it obeys the next
// command.
TEST_F(BeaconSim, V1StaysPairedThroughAlteredCopiesOfItsPairingPackets)
{
    if (stat_of(V1_MAC) != 13u) {
        ASSERT_NO_FATAL_FAILURE(v1_join());
    }
    // The device's last pairing as it sent it: each packet's element (length, type, 29 bytes).
    std::vector<std::vector<uint8_t>> pairing(3);
    for (const std::string &l : sim->log()) {
        const std::string tag = "beacon b1 tx pair packet ";
        size_t at = l.find(tag);
        if (at == std::string::npos)
            continue;
        int k = l[at + tag.size()] - '0';
        std::vector<uint8_t> e;
        for (size_t i = at + tag.size() + 2; i + 2 <= l.size(); i += 3)
            e.push_back((uint8_t)strtoul(l.substr(i, 2).c_str(), nullptr, 16));
        ASSERT_TRUE(k >= 0 && k < 3 && e.size() == 31) << l;
        pairing[k] = e;
    }
    auto scan = [](const std::vector<uint8_t> &e) {
        return sim->command("scan dc:23:00:00:0b:01 3 -60 " + upper_hex(e));
    };
    const std::string b1 = "MAC: dc:23:00:00:0b:01 ";
    struct Row {
        const char *what;
        int packet, byte;  // the packet and its byte changed (0: the company id's first)
        bool others;       // copies of the other two packets sent beside it
        bool mute;         // the device hears but does not answer
        const char *heard; // the gateway's log line once it took the packets
    } const rows[] = {
        {"packet 0 byte 15 (the product id's block) alone: never complete", 0, 15, false, false,
         "pairing packet 0 of a pairing not taken: held, kept paired"},
        {"packet 0 byte 15 with the other two: the cloud refuses the authorisation", 0, 15, true, false,
         "joined device pairs anew"},
        {"packet 1 byte 20 (the random's block) with the other two, the device silent: bound, the key "
         "exchange unanswered",
         1, 20, true, true, "joined device pairs anew"},
        {"packet 0 byte 8 (the MAC's last) alone: another device's first packet", 0, 8, false, false,
         "MAC: dc:23:00:00:0b:00 add beacon dev_num"},
    };
    int value = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const int dropped = htt::LogCapture::count(b1 + "join fail del it");
        const int unbound = htt::LogCapture::count("gw_beacon_dev_unbind_async id:dc2300000b01");
        const int kept = htt::LogCapture::count("joined entry kept");
        const int refused = htt::LogCapture::count("dc2300000b01 get_auth_key fail");
        const int unanswered = htt::LogCapture::count(b1 + "BEACON_KEY_RESP timeout, retry:1");
        const int rebound = htt::LogCapture::count("dc2300000b01 is alread in . so rebind");
        const int heard = htt::LogCapture::count(r.heard);
        std::vector<uint8_t> altered = pairing[r.packet];
        altered[2 + r.byte] ^= 0x01;
        if (r.mute) {
            ASSERT_TRUE(sim->command("beacon mute b1 on"));
        }
        bool got = false;
        for (int i = 0; i < 20 && !got; i++) {
            ASSERT_NO_FATAL_FAILURE(open_window());
            ASSERT_TRUE(scan(altered)) << sim_tail();
            for (int k = 0; k < 3 && r.others; k++)
                if (k != r.packet) {
                    ASSERT_TRUE(scan(pairing[k])) << sim_tail();
                }
            got = fx::wait_for([&] { return htt::LogCapture::count(r.heard) > heard; }, 1000);
        }
        ASSERT_TRUE(got) << sim_tail();
        if (!r.others) {
            EXPECT_EQ(13u, stat_of(V1_MAC)); // served as joined meanwhile
        } else {
            // The new pairing runs to its end: the joined entry comes back.
            EXPECT_TRUE(fx::wait_for([&] { return htt::LogCapture::count("joined entry kept") > kept; }, 40000))
                << stat_of(V1_MAC) << sim_tail();
        }
        close_window();
        // The window closes: what a pairing left unfinished is purged.
        EXPECT_TRUE(fx::wait_for([] { return kora_gw_beacon_join_active() == 0; }, 15000));
        if (r.mute) {
            ASSERT_TRUE(sim->command("beacon mute b1 off"));
        }
        ASSERT_NO_FATAL_FAILURE(v1_obeys(value));
        value = !value;
        EXPECT_EQ(13u, stat_of(V1_MAC));
        EXPECT_EQ(dropped, htt::LogCapture::count(b1 + "join fail del it"));
        EXPECT_EQ(unbound, htt::LogCapture::count("gw_beacon_dev_unbind_async id:dc2300000b01"));
        EXPECT_EQ(rebound, htt::LogCapture::count("dc2300000b01 is alread in . so rebind")); // its record as it was
        char key[17] = {0};
        EXPECT_EQ(0, kora_gw_beacon_get_dev_key(V1_MAC, key, sizeof key));
        EXPECT_STREQ(V1_KEY, key);
        subdev_dev_if *rec = kora_iot_get_dev_if(V1_MAC);
        ASSERT_NE(nullptr, rec);
        EXPECT_STREQ(V1_KEY, rec->sm_dev_key);
        EXPECT_TRUE(bound_at_cloud(cloud, V1_MAC));
        // What ended each pairing.
        if (r.packet == 0 && r.others) {
            EXPECT_EQ(refused + 2, htt::LogCapture::count("dc2300000b01 get_auth_key fail"));
        }
        if (r.mute) {
            EXPECT_EQ(unanswered + 1, htt::LogCapture::count(b1 + "BEACON_KEY_RESP timeout, retry:1"));
        }
        if (r.byte == 8) {
            EXPECT_TRUE(htt::LogCapture::contains("MAC: dc:23:00:00:0b:00 join fail del it"));
        }
    }
}

// The Bluetooth gateway starts once the gateway is online, after that "stat.net" event: a start
// with nothing stored asks the cloud for the beacon key and node id at once.
TEST_F(BeaconSim, AStartWhileOnlineFetchesTheIdentityNotStored)
{
    wd_common_delete("gw_beaconV2key");
    wd_common_delete("gw_beaconNode");
    gw_beacon_info_reset();
    __gw_init_beacon_info();
    uint8_t key[16];
    uint16_t node = 0;
    EXPECT_TRUE(fx::wait_for([&] {
        return kora_gw_bt_beacon_key_copy(key, sizeof key) == 0 && gw_beacon_nodeid_get(&node) == 0;
    }, 20000));
    uint8_t *stored = nullptr;
    uint32_t len = 0;
    EXPECT_TRUE(fx::wait_for([&] { return wd_common_read("gw_beaconNode", &stored, &len) == 0; }, 5000));
    pal_free(stored);
}

} // namespace

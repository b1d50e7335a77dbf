// Device frames in the gateway's first seconds, before the network is ready: a known device's
// frames sent by a UDP socket in the host's place are kept, in order, and reach the DP report
// hooks once each when the network becomes ready, ahead of any later frame; an unknown device's
// frame is refused as before (and not deleted); the answers to the start's own status query
// count; past the bound the oldest frames go, with a warning naming their device at the start of
// a device's burst of drops and their count at its end.
#include "codec_link.h"

#include "kora_z3_nwk_services.h"
#include "kora_z3_uplink.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "sched_test_util.h"
#include "zb_fake_host.h"
#include "uni_time.h"

#include <chrono>
#include <functional>
#include <thread>

using namespace cdc;
using Log = sched_test::LogCapture;

namespace {

const char *kDoor = "00124b0000e00001";     // IAS contact sensor (sub-type 1), always listening
const char *kSensor = "00124b0000e00002";   // IAS sensor of sub-type 0, with a temperature
const char *kStranger = "00124b0000e000ff"; // not bound

bool wait_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    for (int i = 0; i < limit_ms; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// The DP report hook's log: "device: dp type value, ..." per report.
std::mutex g_mu;
std::vector<std::string> g_reports;
void on_dp(const char *id, const obj_dp_data *dps, uint32_t cnt, uint8_t)
{
    std::string s = std::string(id) + ":";
    for (uint32_t i = 0; i < cnt; i++)
        s += (i ? ", " : " ") + dp_text(dps[i]);
    std::lock_guard<std::mutex> g(g_mu);
    g_reports.push_back(s);
}
std::vector<std::string> reports()
{
    std::lock_guard<std::mutex> g(g_mu);
    return g_reports;
}
void clear_reports()
{
    std::lock_guard<std::mutex> g(g_mu);
    g_reports.clear();
}

z3_zcl_msg frame_of(const char *id, uint16_t cluster, uint8_t cmd_type, uint8_t cmd, uint16_t data_len, uint32_t seq)
{
    z3_zcl_msg m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < 8; i++) // the EUI-64 least significant byte first
        m.eui64[i] = (uint8_t)std::stoul(std::string(id + 14 - 2 * i, 2), nullptr, 16);
    m.node_id = 0x4321;
    m.profile_id = 0x0104;
    m.cluster_id = cluster;
    m.cmd_type = cmd_type;
    m.cmd_id = cmd;
    m.src_endpoint = 1;
    m.dst_endpoint = 1;
    m.data_len = data_len;
    m.trace_seq = seq;
    return m;
}

zbl::HostPeer *g_host = nullptr;
uint32_t g_seq = 0;

// One frame of the device as host message 0x1004 from the host's socket.
void send_frame(const char *id, uint16_t cluster, uint8_t cmd_type, uint8_t cmd, const std::string &hex)
{
    std::vector<uint8_t> d = hx(hex);
    host_msg m;
    memset(&m, 0, sizeof m);
    m.id = HOST_MSG_ZCL_REPORT;
    z3_zcl_msg r = frame_of(id, cluster, cmd_type, cmd, (uint16_t)d.size(), ++g_seq);
    memcpy(m.payload, &r, Z3_ZCL_MSG_WIRE_LEN);
    if (!d.empty())
        memcpy(m.payload + Z3_ZCL_MSG_WIRE_LEN, d.data(), d.size());
    ASSERT_EQ((int)sizeof m, g_host->send(&m, sizeof m, kora_z3_msg_get_gw_port()));
}

// A zone status change notification (cluster 0x0500, command 0x00) and its DPs for the door.
void door(uint16_t status) { send_frame(kDoor, 0x0500, 2, 0x00, zb_hex({(uint8_t)status, (uint8_t)(status >> 8), 0})); }
const std::string kOpen = std::string(kDoor) + ": 1 b1, 4 b0", kClosed = std::string(kDoor) + ": 1 b0, 4 b0";

// A temperature report of the sensor: tenths of a degree in, whole degrees out.
std::string temp_hex(int deg)
{
    int v = deg * 10;
    return zb_hex({0x00, 0x00, 0x29, (uint8_t)v, (uint8_t)(v >> 8)});
}
std::string temp_dp(int deg) { return std::string(kSensor) + ": 7 v" + std::to_string(deg); }

std::vector<uint32_t> host_ids()
{
    std::vector<uint32_t> ids;
    for (const host_msg &m : g_host->all(5))
        ids.push_back(m.id);
    return ids;
}

class EarlyReports : public ::testing::Test {
protected:
    static inline fx::TempRoot *root = nullptr;

    static void SetUpTestSuite()
    {
        Log::get();
        kora_z3_svc_init();
        kora_z3_dp_layout_init();
        root = new fx::TempRoot();
        g_host = new zbl::HostPeer();
        ASSERT_NE(0, zbl::start_link(g_host->port()));
        static const z3_app_report_hooks h = {on_dp, nullptr, nullptr};
        kora_z3_app_report_hooks_set(&h);
        const struct {
            const char *id;
            uint32_t uddd;
        } devs[] = {{kDoor, uddd_of(0, 1, STD)}, {kSensor, uddd_of(0, 0, STD)}};
        for (const auto &d : devs) {
            ASSERT_TRUE(fx::subdev_add_local(3, d.id));
            kora_iot_get_dev_if(d.id)->uddd = d.uddd;
        }
    }
    static void TearDownTestSuite()
    {
        kora_z3_app_report_hooks_set(nullptr);
        delete g_host;
        g_host = nullptr;
        delete root;
        root = nullptr;
    }
    void SetUp() override
    {
        kora_z3_set_network_ready(0); // the gateway's first seconds
        ASSERT_EQ(0u, kora_z3_uplink_held_count());
        clear_reports();
        g_host->all(5);
    }
    // Sends a last frame of the sensor and waits until its report came: everything before it has
    // been handled. The reports seen until then, the marker's own last.
    static std::vector<std::string> settle(int deg)
    {
        send_frame(kSensor, 0x0402, 1, 0x0A, temp_hex(deg));
        EXPECT_TRUE(wait_until([deg] {
            std::vector<std::string> r = reports();
            return !r.empty() && r.back() == temp_dp(deg);
        }));
        return reports();
    }
};

TEST_F(EarlyReports, KnownDevicesFramesWaitForTheNetworkAndComeOnceInOrder)
{
    int refused = Log::get().count("Gw is uncompleted initialization");
    door(0x0001);
    send_frame(kStranger, 0x0006, 1, 0x0A, "0000 10 01");
    door(0x0000);
    send_frame(kSensor, 0x0402, 1, 0x0A, temp_hex(21));
    ASSERT_TRUE(wait_until([] { return kora_z3_uplink_held_count() == 3; }));
    // The stranger's frame came between the door's two and was refused, not kept.
    EXPECT_EQ(refused + 1, Log::get().count("Gw is uncompleted initialization"));
    EXPECT_TRUE(reports().empty()) << "nothing reported before the network is ready";
    for (uint32_t id : host_ids())
        EXPECT_NE((uint32_t)HOST_MSG_DEV_DEL, id) << "no device is deleted before the network is ready";

    kora_z3_set_network_ready(1);
    door(0x0001); // a frame after: the kept ones come first
    std::vector<std::string> want = {kOpen, kClosed, temp_dp(21), kOpen, temp_dp(22)};
    EXPECT_EQ(want, settle(22));
    EXPECT_EQ(0u, kora_z3_uplink_held_count());

    // Once ready a stranger's frame is refused as ever, and nothing kept comes again.
    send_frame(kStranger, 0x0006, 1, 0x0A, "0000 10 01");
    want.push_back(temp_dp(23));
    EXPECT_EQ(want, settle(23));
}

// The start's status query runs in the 8 s before the network is marked ready: the device's
// answers arrive then and are handled when it is.
TEST_F(EarlyReports, TheStartsStatusQueryAnswersCount)
{
    uni_time_set_ms_clock([]() -> uint64_t { return 7000000; }); // the services' timers stay put
    ASSERT_EQ(0, pal_sw_timer_init());
    ASSERT_EQ(0, pal_workq_init());
    fx::set_nw_status(2);
    static std::atomic<int> queried{0};
    z3_core_ext_ops ext = {};
    ext.dev_status_query = [](const char *id) {
        if (strcmp(id, kDoor) != 0)
            return 0;
        queried++;
        // The door's three answers: zone status, battery percentage, zone status again (a
        // read-attributes response, a report, a change notification).
        send_frame(kDoor, 0x0500, 1, 0x01, "0200 00 19 0100");
        send_frame(kDoor, 0x0001, 1, 0x0A, "2100 20 c8");
        door(0x0001);
        return 0;
    };
    kora_z3_core_set_ext_ops(&ext);
    z3_nwk_services_ops none = {};
    kora_z3_nwk_services_set_ops(&none);
    static std::atomic<bool> held3{false};
    static std::atomic<size_t> early{99};
    // The 8 s pause of the start: the status query's timer would tick meanwhile; its step runs here.
    kora_z3_msg_set_pause_for_test([](uint32_t ms) {
        if (ms != 8000)
            return;
        for (int i = 0; i < 4 && queried.load() == 0; i++)
            kora_z3_status_query_tick();
        held3 = wait_until([] { return kora_z3_uplink_held_count() == 3; });
        early = reports().size();
    });
    EXPECT_EQ(0, kora_z3_network_services_start());
    kora_z3_msg_set_pause_for_test(zbl::record_pause);
    EXPECT_EQ(1, queried.load());
    EXPECT_TRUE(held3.load()) << "the answers came before the network was ready";
    EXPECT_EQ(0u, early.load()) << "nothing reported before the network is ready";
    EXPECT_EQ(1u, kora_z3_get_network_ready());

    std::vector<std::string> got = settle(24);
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(kOpen, got[0]) << "the read answer";
    EXPECT_EQ(std::string(kDoor) + ": 2 v100", got[1]) << "the battery";
    EXPECT_EQ(kOpen, got[2]) << "the notification";
    kora_z3_core_set_ext_ops(nullptr);
}

// A frame of the device straight into the uplink entry, as the host link's receiver hands it on.
void direct(const char *id, uint16_t cluster, const std::string &hex)
{
    std::vector<uint8_t> d = hx(hex);
    z3_zcl_msg m = frame_of(id, cluster, cluster == 0x0500 ? 2 : 1, cluster == 0x0500 ? 0x00 : 0x0A,
                            (uint16_t)d.size(), ++g_seq);
    EXPECT_EQ(0, kora_z3_DataReport(&m, d.data(), (uint32_t)d.size()));
}

// The bound: 2 frames of the door, then Z3_UPLINK_HELD_MAX of the sensor: the door's two go, named
// in one warning and counted in a second when the kept frames are handled; the sensor's all come,
// in order.
TEST_F(EarlyReports, PastTheBoundTheOldestGoWithAWarningNamingTheirDevice)
{
    std::string warn = std::string("report of ") + kDoor + " (cluster 0x0500, seqNum";
    std::string more = std::string(" 1 more reports of ") + kDoor + " dropped";
    int before = Log::get().count(warn), sensor_before = Log::get().count(std::string("report of ") + kSensor + " (cluster 0x0402, seqNum");
    int more_before = Log::get().count(more);
    direct(kDoor, 0x0500, "0100 00");
    direct(kDoor, 0x0500, "0000 00");
    for (int i = 0; i < Z3_UPLINK_HELD_MAX; i++)
        direct(kSensor, 0x0402, temp_hex(i));
    EXPECT_EQ((uint32_t)Z3_UPLINK_HELD_MAX, kora_z3_uplink_held_count());
    EXPECT_EQ(before + 1, Log::get().count(warn)) << "one line at the start of the door's burst";
    EXPECT_EQ(sensor_before, Log::get().count(std::string("report of ") + kSensor + " (cluster 0x0402, seqNum"));
    EXPECT_TRUE(reports().empty());

    kora_z3_set_network_ready(1);
    std::vector<std::string> got = settle(1000);
    ASSERT_EQ((size_t)Z3_UPLINK_HELD_MAX + 1, got.size());
    for (int i = 0; i < Z3_UPLINK_HELD_MAX; i++)
        EXPECT_EQ(temp_dp(i), got[(size_t)i]) << i;
    EXPECT_EQ(more_before + 1, Log::get().count(more)) << "the second drop counted when the kept frames went";
}

// Bursts of drops on a clock of the test's own: 1,000 drops of one device write its line and, at
// the first put after Z3_UPLINK_DROP_QUIET_S without one, its count; two devices dropped in turn get
// a start line each and their counts when the kept frames are handled.
std::atomic<uint64_t> g_drop_ms{50000000};
uint64_t drop_clock() { return g_drop_ms.load(); }

TEST_F(EarlyReports, DropsAreWrittenOncePerBurstOfADeviceWithTheirCount)
{
    uni_time_set_ms_clock(drop_clock);
    const std::string door_start = std::string("report of ") + kDoor + " (cluster 0x0500, seqNum";
    const std::string sensor_start = std::string("report of ") + kSensor + " (cluster 0x0402, seqNum";
    const std::string door_more = std::string(" more reports of ") + kDoor + " dropped";
    const std::string sensor_more = std::string(" more reports of ") + kSensor + " dropped";
    auto lines = [](const std::string &t) { return Log::get().count(t); };
    int ds = lines(door_start), ss = lines(sensor_start), dm = lines(door_more), sm = lines(sensor_more);
    auto more_of = [&](int n, const char *id) { return lines(" " + std::to_string(n) + " more reports of " + id); };
    int n999 = more_of(999, kDoor), n1 = more_of(1, kSensor);
    int n499d = more_of(499, kDoor), n499s = more_of(499, kSensor);

    // One device: 1,000 door frames dropped behind Z3_UPLINK_HELD_MAX of the sensor.
    for (int i = 0; i < 1000; i++)
        direct(kDoor, 0x0500, i % 2 ? "0100 00" : "0000 00");
    for (int i = 0; i < Z3_UPLINK_HELD_MAX; i++)
        direct(kSensor, 0x0402, temp_hex(i % 50));
    EXPECT_EQ((uint32_t)Z3_UPLINK_HELD_MAX, kora_z3_uplink_held_count());
    EXPECT_EQ(ds + 1, lines(door_start));
    EXPECT_EQ(dm, lines(door_more)) << "the door's burst is under way";
    g_drop_ms += (Z3_UPLINK_DROP_QUIET_S - 1) * 1000;
    direct(kSensor, 0x0402, temp_hex(1)); // drops a sensor frame: the door quiet for too short a time
    EXPECT_EQ(dm, lines(door_more));
    g_drop_ms += 1000;
    direct(kSensor, 0x0402, temp_hex(2)); // the door quiet long enough: its count comes now
    EXPECT_EQ(dm + 1, lines(door_more));
    EXPECT_EQ(n999 + 1, more_of(999, kDoor));
    EXPECT_EQ(1, lines(" more reports of " + std::string(kDoor) + " dropped: 256 reports kept before the network is "
                       "ready") - dm);
    EXPECT_EQ(ss + 1, lines(sensor_start));

    g_drop_ms += Z3_UPLINK_DROP_QUIET_S * 1000;
    kora_z3_set_network_ready(1);
    settle(98); // the sensor's burst, of two drops, ends at the replay (and is not seen quiet before)
    EXPECT_EQ(sm + 1, lines(sensor_more));
    EXPECT_EQ(n1 + 1, more_of(1, kSensor));

    // Two devices in turn: 256 kept, then 500 drops of each.
    kora_z3_set_network_ready(0);
    ds = lines(door_start), ss = lines(sensor_start), dm = lines(door_more), sm = lines(sensor_more);
    for (int i = 0; i < Z3_UPLINK_HELD_MAX + 1000; i++) {
        if (i % 2)
            direct(kSensor, 0x0402, temp_hex(i % 50));
        else
            direct(kDoor, 0x0500, i % 4 ? "0100 00" : "0000 00");
    }
    EXPECT_EQ(ds + 1, lines(door_start));
    EXPECT_EQ(ss + 1, lines(sensor_start));
    EXPECT_EQ(dm, lines(door_more));
    EXPECT_EQ(sm, lines(sensor_more));
    kora_z3_set_network_ready(1); // the replay ends both bursts, quiet or not
    settle(99);
    EXPECT_EQ(0u, kora_z3_uplink_held_count());
    EXPECT_EQ(n499d + 1, more_of(499, kDoor));
    EXPECT_EQ(n499s + 1, more_of(499, kSensor));
    EXPECT_EQ(ds + 1, lines(door_start));
    EXPECT_EQ(ss + 1, lines(sensor_start));
    uni_time_set_ms_clock(nullptr);
}

} // namespace

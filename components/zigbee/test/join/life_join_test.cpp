// Device join, leave, bind confirmation and removal against the Python fake host, the real
// sub-device registry (with its real stores) and the registry's cloud double: join records built
// by the fake host go through the receiver to the registry; the host receives the status queries
// and delete requests byte for byte.
#include "subdev_test_util.h"

#include "../../../subdev/test/subdev_cloud_double.h" // the registry's cloud double
#include "zb_fake_host.h"

#include "base_event.h"
#include "gw_base.h"
#include "gw_cntl.h"
#include "kora_gw_z3_user.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_bridge_rules.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_permit.h"
#include "kora_z3_product.h"
#include "nw_status_fixture.h"
#include "sched_test_util.h"
#include "subdev_bind.h"
#include "subdev_hb_ol.h"
#include "subdev_mgr.h"
#include "subdev_sdk_api.h"
#include "zb_link_peer.h"

#include <chrono>
#include <thread>

using namespace sdt;
using Log = sched_test::LogCapture;

namespace {

// Small synthetic catalogue rows.
const z3_devtype_row kDevType[] = {{0x0100, 2}, {0x0300, 5}, {0x0101, 11}, {0x0402, 0}};
// The number comes first in these rows and the maker's model text second. The expected descriptors
// of the cases below are built on such numbers, so a changed row needs its case changed too.
const z3_pid_row kRexense[] = {{0x00000200, "RX0001", "pidrex01"}};
const z3_pid_row kBosch[] = {{0x01200011, "RFMS-ZBA-CHI", "pidbosch"}};
const z3_model_row kModel[] = {{"QV01-0101-0001-0001", "QV0101", 0x0001030C}};
const z3_pid_row kKoraTec[] = {{0x01000001, "KT0003", "pidkt003"}}; // a battery IAS contact sensor
const char *const kUnsup[] = {"unsup001"};
// The number after each array is its row count, so a row added above needs the count raised here.
// The device-id row {0x0100, 2} goes with the expected product "std3" below, which is the entry at
// index 2 counted from zero.
const z3_product_tables kTables = {
    kDevType, 4, kRexense, 1, kBosch, 1, kKoraTec, 1, kModel, 1, kUnsup, 1,
    {"std1", "std2", "std3", "std4", "std5", "std6", "std7", "std8"},
    {"QVDIM1", "QVDIM2"}, "QVTHERX", "QVTHERA", "QVTHERB", "QVTH309",
};

// Guards g_bound, which the bind's thread fills while the test thread polls it.
std::mutex g_mu;
// Ids in the order their bind results came, failed binds included. The list is not emptied between
// tests, so a test that searches it needs an id no other test binds.
std::vector<std::string> g_bound;

// The registry's bind callback. It records the id before it informs the Zigbee side, so an id
// found in g_bound does not yet mean that the query has gone out or that the heartbeat is set.
int on_bind(const char *id, int result)
{
    {
        // The inner block frees the lock before the call below, so a test polling g_bound is not
        // held up while that call does its work.
        std::lock_guard<std::mutex> g(g_mu);
        g_bound.push_back(id);
    }
    // A bind that failed is recorded but starts no status query and no heartbeat.
    if (result == 0)
        kora_z3_bind_success_inform(id);
    return 0;
}

// Polls the condition at pauses of 5 ms. With the default of 8000 ms that makes 1600 rounds, and
// the time the condition itself takes comes on top. It is meant for results that another thread
// produces.
template <class F> bool wait_until(F cond, int limit_ms = 8000)
{
    for (int i = 0; i < limit_ms / 5; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep. With a limit below 5
    // ms this is the sole check.
    return cond();
}

// The store, the registry and the join window are set up anew for each test, while the fake host
// and its link are started once and shared. Device ids therefore differ between tests, which keeps
// log counts and g_bound entries apart.
class Join : public StoreFixture {
protected:
    // Null until the first SetUp starts it. Later tests use the same process and link, so what a
    // test leaves unread must be drained.
    static ZbFakeHost *host;

    void SetUp() override
    {
        Log::get();
        StoreFixture::SetUp();
        // join() and several tests wait for log texts, so the level is lowered to let detailed
        // lines through as well.
        pal_log_set_level(LOG_LEVEL_DEBUG);
        uni_time_set_ms_clock(nullptr); // the registry's bind passes run on their real timers
        CloudDouble::get().install();
        gw_infra_cbs cbs = {};
        cbs.dev_bind = on_bind;
        // The callbacks are in place before gw_subdev_init, so the registry finds on_bind from its
        // start.
        gw_base_reg_infra_cbs(&cbs);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
        set_gw_active_stat(2);
        ASSERT_EQ(0, gw_subdev_init());
        // The heartbeat manager is needed by hb_timeout(), which reads its records. The query
        // callback given here does nothing but report success.
        ASSERT_EQ(0, kora_iot_sys_mag_hb_init([](const char *) { return 0; }, 1000));
        // The link and the join message handlers are set up once for the whole suite, in this
        // order: host process, link to its port, then the handlers.
        if (!host) {
            host = new ZbFakeHost();
            ASSERT_TRUE(host->start());
            uint16_t gw = zbl::start_link(host->port());
            // A result of 0 means that no link came up. Otherwise it is the value by which the
            // host is told its peer.
            ASSERT_NE(0, gw);
            ASSERT_TRUE(host->peer(gw));
            ASSERT_EQ(0, kora_z3_dev_join_msg_init());
        }
        kora_z3_product_tables_set(&kTables);
        kora_z3_set_network_ready(1);
        // The user device list is dropped and read again, so this test starts from its own store
        // and not from the list of the test before.
        kora_z3_user_dev_deinit();
        ASSERT_EQ(0, kora_z3_user_dev_load());
        kora_z3_permit_reset();
        // Records of unknown devices are admitted while a window is open, so one is opened for the
        // longest ordinary time of 254 seconds.
        ASSERT_EQ(0, kora_z3_PermitJoin(3, 1, 254));
        // Takes away the permit message just sent. Without this a test's first look at PERMIT_JOIN
        // would find the opening made here.
        host->drain();
    }
    void TearDown() override
    {
        kora_z3_permit_reset();
        kora_z3_product_tables_set(nullptr);
        // The registry is shut down while its cloud hook and callbacks still stand, and these are
        // cleared afterwards.
        gw_subdev_deinit();
        subdev_http_set_gw_post(nullptr);
        gw_infra_cbs none = {};
        gw_base_reg_infra_cbs(&none);
        StoreFixture::TearDown();
    }
    // A join record from the host; waits until its result line (code) or the given log text appears.
    static bool join(const std::string &json, const std::string &until)
    {
        // Counted before the command goes out, so an equal line from an earlier join does not end
        // the wait at once.
        int before = Log::get().count(until);
        if (!host->command("join 0x1001 " + json))
            return false;
        return wait_until([&] { return Log::get().count(until) > before; });
    }
    // The node is fixed because the joining records here carry node 4660, which is 0x1234. A
    // record with another node would never match this text.
    static std::string result_line(const char *id, int code)
    {
        return "zb_gateway_dev_join | ERR:" + std::to_string(code) + " | [ nodeId:0x1234, devId:" + id + "]";
    }
    // The next message of that id at the host (others skipped); empty when none came.
    static std::vector<uint8_t> next_of(uint32_t id)
    {
        // Looks through at most 20 messages. The skipped ones are used up, so a test has to ask
        // for messages in the order they were sent. Asking for a later one first loses the
        // earlier.
        for (int i = 0; i < 20; i++) {
            std::vector<uint8_t> d = host->recv(5000);
            // An empty vector from a receive that timed out has the wrong size too, so it ends the
            // search here.
            if (d.size() != HOST_MSG_LEN)
                return {};
            // The id fills the first four bytes, lowest byte first: 17 00 00 00 is 0x17. The
            // payload begins at offset 4.
            if ((uint32_t)(d[0] | d[1] << 8 | d[2] << 16 | d[3] << 24) == id)
                return d;
        }
        return {};
    }
    // Proves that nothing but what was read came before: the next message is the marker 0x17.
    static void expect_nothing_sent()
    {
        // The request sends a message of its own, which lines up behind whatever was sent before
        // it. A stray message would therefore be read first and fail the check on the id. The
        // marker is used up by this, so the helper can be called again.
        ASSERT_EQ(0, kora_z3_whitelist_expan_info_req());
        std::vector<uint8_t> d = host->recv(5000);
        ASSERT_EQ((size_t)HOST_MSG_LEN, d.size());
        EXPECT_EQ(0x17, d[0]);
    }
    // Puts a bound device straight into the registry, without a join record and without a bind
    // callback, so the test picks the descriptor itself. Returns the registry's entry, or null
    // when the node could not be made.
    static subdev_dev_if *bound_node(const char *id, uint32_t uddd, uint32_t uddd2 = 0)
    {
        subdev_dev_if r = rec(id, "s", 3);
        r.uddd = uddd;
        r.uddd2 = uddd2;
        subdev_node *n = nullptr;
        if (subdev_core_create_bind_node(&r, nullptr, &n) != 0)
            return nullptr;
        return kora_iot_get_dev_if(id);
    }
    // Gives -999 when the device has no heartbeat record, which keeps that case apart from -1, a
    // heartbeat that never expires.
    static int32_t hb_timeout(const char *id)
    {
        subdev_hb_data *d = nullptr;
        if (gw_subdev_hb_data_get(id, &d) != 0 || !d)
            return -999;
        // The record handed out is the caller's to free, so the value is taken first.
        int32_t t = d->hb_timeout;
        pal_free(d);
        return t;
    }
};
ZbFakeHost *Join::host;

// Writes one endpoint as the JSON array the fake host reads, with numbers in decimal. ep(1,
// 0x0104, 0x0100, "0,6") gives [1,260,256,[0,6]]. The cluster list is copied in as text and must
// already be decimal.
std::string ep(int num, int profile, int devid, const std::string &clusters)
{
    return "[" + std::to_string(num) + "," + std::to_string(profile) + "," + std::to_string(devid) + ",[" + clusters +
           "]]";
}

TEST_F(Join, RecordsBindByTheirSchemeOrAreRefused)
{
    const std::string light = ep(1, 0x0104, 0x0100, "0,6");
    // Ends inside the open endpoint list, so a row appends its endpoints and the closing bracket.
    // In the rows that use it, cluster 1280 is 0x0500 (IAS Zone) and 25 is 0x0019 (OTA Upgrade).
    const std::string kt0003 =
        "\"manu\":\"KORA-TEC\",\"model\":\"KT0003\",\"power\":3,\"type\":1,\"type_valid\":1,\"eps\":[";
    struct Case {
        const char *name, *id;
        // The name length matters for the _QXST rows: the prefix has 8 characters and the product
        // id 16, which makes 24. One more letter makes 25, and the device is then matched by its
        // device id and gets "std3".
        std::string json; // the record's members besides eui and node
        int code;         // of the result line
        bool bound;
        // The fast join's 2097664 is 0x00200200 and comes back unchanged, while its second word 1
        // comes back as 0x40000001. The OTA cluster adds 0x02000000, so 0x01000001 becomes
        // 0x03000001. The reset row carries 0x00400000, the bit kora_z3_uddd_reset_support looks
        // for. These two and the texts below are compared for bound rows alone.
        uint32_t uddd, uddd2;
        const char *pid;
        int oem;
    } cases[] = {
        {"scheme 4 with the oem flag", "00124b0000000001", "\"manu\":\"_QXZB02_pidqxzb1\",\"eps\":[" + light + "]", 0,
         true, 0x00200200, 0, "pidqxzb1", 1},
        {"scheme 1 within 24 characters", "00124b0000000002", "\"manu\":\"_QXST12_abcdefghijklmnop\",\"eps\":[" + light + "]",
         0, true, 0x0C100200, 0, "abcdefghijklmnop", 0},
        {"a 25-character _QXST name falls to the later schemes", "00124b0000000003",
         "\"manu\":\"_QXST12_abcdefghijklmnopq\",\"eps\":[" + light + "]", 0, true, 0x010480, 0, "std3", 0},
        {"scheme 5, flag 11", "00124b0000000004", "\"manu\":\"_VN008_pid123456\",\"eps\":[" + light + "]", 0, true,
         0x00000200, 0x18000000, "pid123456", 0},
        {"green power GPSW01", "00124b0000000005",
         "\"manu\":\"sigpsw01\",\"model\":\"GPSW01\",\"eps\":[" + ep(242, 0xA1E0, 0x0002, "33") + "]", 0, true,
         0x01230201, 0, "sigpsw01", 0},
        {"another maker, device id 0x0100", "00124b0000000006", "\"manu\":\"Acme\",\"eps\":[" + light + "]", 0, true,
         0x010480, 0, "std3", 0},
        {"device id 0x0300 of no scheme", "00124b0000000007",
         "\"manu\":\"Acme\",\"eps\":[" + ep(1, 0x0104, 0x0300, "0") + "]", -12824, false, 0, 0, "", 0},
        {"an unsupported product id", "00124b0000000008", "\"manu\":\"_QXZB01_unsup001\",\"eps\":[" + light + "]", -12825,
         false, 0, 0, "", 0},
        {"an unsupported product id of an oem device", "00124b0000000009",
         "\"manu\":\"_QXZB02_unsup001\",\"eps\":[" + light + "]", 0, true, 0x00200200, 0, "unsup001", 1},
        {"a fast join", "00124b000000000a",
         "\"manu\":\"_QXZB01_fastfast\",\"fast\":1,\"uddd\":2097664,\"uddd2\":1,\"pid\":\"pidfast1\",\"ver\":\"1.2.3\","
         "\"oem\":1,\"eps\":[" + light + "]",
         0, true, 0x00200200, 0x40000001, "pidfast1", 1},
        {"a fast join whose bind fails", "00124b000000000b",
         "\"manu\":\"_QXZB01_fastfail\",\"fast\":1,\"uddd\":512,\"pid\":\"pidfast2\",\"ver\":\"bad\",\"eps\":[" + light + "]",
         -12821, false, 0, 0, "", 0},
        {"answered Basic 0xFFFE: the reset bit", "00124b000000000c",
         "\"manu\":\"_QXZB01_pidreset\",\"basic\":32,\"eps\":[" + light + "]", 0, true, 0x00600200, 0, "pidreset", 0},
        // Scheme 3 matches its catalogue row whether or not the device lists the OTA cluster, which
        // adds its bit to the descriptor.
        {"scheme 3 contact sensor", "00124b000000000d", kt0003 + ep(1, 0x0104, 0x0402, "0,1,3,1280") + "]", 0, true,
         0x01000001, 0, "pidkt003", 0},
        {"scheme 3 contact sensor with the OTA client", "00124b000000000e",
         kt0003 + ep(1, 0x0104, 0x0402, "0,1,3,1280,25") + "]", 0, true, 0x03000001, 0, "pidkt003", 0},
        {"scheme 3 with a model of no row", "00124b000000000f",
         "\"manu\":\"KORA-TEC\",\"model\":\"KT0009\",\"power\":3,\"type\":1,\"type_valid\":1,\"eps\":[" +
             ep(1, 0x0104, 0x0402, "0,1,3,1280,25") + "]",
         -12824, false, 0, 0, "", 0},
    };
    for (const Case &c : cases) {
        std::string json = std::string("{\"eui\":\"") + c.id + "\",\"node\":4660," + c.json + "}";
        // The expected code is part of the awaited text, so a wrong code shows as a timeout here
        // and not as a differing number.
        ASSERT_TRUE(join(json, result_line(c.id, c.code))) << c.name;
        subdev_dev_if *d = kora_iot_get_dev_if(c.id);
        // Checked both ways: a refused record must leave no entry in the registry. After this a
        // null pointer means an expected refusal, and the remaining fields are skipped.
        ASSERT_EQ(c.bound, d != nullptr) << c.name;
        if (!d)
            continue;
        EXPECT_EQ(c.uddd, d->uddd) << c.name;
        EXPECT_EQ(c.uddd2, d->uddd2) << c.name;
        EXPECT_STREQ(c.pid, d->pk) << c.name;
        EXPECT_EQ(c.oem, d->oem) << c.name;
        EXPECT_EQ(3, d->tp) << c.name;
    }
    // The green power device's heartbeat never expires.
    EXPECT_EQ(-1, hb_timeout("00124b0000000005"));
    // The failed fast join must not be reported as joined, and the good one is reported exactly
    // once.
    EXPECT_EQ(0, Log::get().count("dev:00124b000000000b fast joined"));
    EXPECT_EQ(1, Log::get().count("dev:00124b000000000a fast joined"));
}

TEST_F(Join, WhitelistMismatchIsRefusedAndDeletedWhenTheWindowCloses)
{
    // Opens a window of 60 seconds meant for one id alone. The record below comes from another.
    ASSERT_EQ(0, kora_z3_dev_add_with_whitelist("00124b00000000ff", 60));
    // Uses up the opening, so the PERMIT_JOIN read at the end of the test is the closing one.
    ASSERT_FALSE(next_of(HOST_MSG_PERMIT_JOIN).empty());
    std::string json = "{\"eui\":\"00124b0000000020\",\"node\":4660,\"manu\":\"Acme\",\"eps\":[" +
                       ep(1, 0x0104, 0x0100, "6") + "]}";
    // Waits for the mismatch line instead of a result line.
    ASSERT_TRUE(join(json, "dev 00124b0000000020 is mismatch with whitelist dev 00124b00000000ff"));
    EXPECT_EQ(nullptr, kora_iot_get_dev_if("00124b0000000020"));
    // While the window is open the refused device is left alone. The delete goes out when the
    // window closes.
    expect_nothing_sent();
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 0, 0));
    // The delete is sent ahead of the closing message. In the other order next_of would have
    // skipped the close and the read after this would find none.
    std::vector<uint8_t> d = next_of(HOST_MSG_DEV_DEL);
    // The 22 bytes compared are the id as 16 ASCII characters with its zero byte, two single bytes
    // and two 16-bit fields.
    ASSERT_FALSE(d.empty());
    // Without a record: no retries, profile 0.
    EXPECT_EQ("30303132346230303030303030303230" "00" "01" "0000" "0000",
              zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 26)));
    d = next_of(HOST_MSG_PERMIT_JOIN);
    ASSERT_FALSE(d.empty());
    // The first payload byte is the window's length in seconds, and 0 closes the network.
    EXPECT_EQ(0, d[4]);
    expect_nothing_sent();
}

TEST_F(Join, UnknownDeviceOutsideAWindowIsRefusedAndDeleted)
{
    // Closes the window SetUp opened. The drain after it removes the closing message.
    ASSERT_EQ(0, kora_z3_PermitJoin(3, 0, 0));
    host->drain();
    std::string json = "{\"eui\":\"00124b0000000030\",\"node\":4660,\"manu\":\"Acme\",\"eps\":[" +
                       ep(1, 0x0104, 0x0100, "6") + "]}";
    ASSERT_TRUE(join(json, result_line("00124b0000000030", -12823)));
    EXPECT_EQ(nullptr, kora_iot_get_dev_if("00124b0000000030"));
    std::vector<uint8_t> d = next_of(HOST_MSG_DEV_DEL);
    ASSERT_FALSE(d.empty());
    // The string is built up to the zero byte that follows the 16 characters, so this also checks
    // that the id is terminated.
    EXPECT_EQ(std::string("00124b0000000030"), std::string((const char *)&d[4]));
    // Before the network is ready nothing is admitted, not even a rejoin.
    kora_z3_set_network_ready(0);
    // The same call is made before and after the network becomes ready, so the ready flag alone
    // decides between 0 and 1. A null id is refused even when it is ready.
    EXPECT_EQ(0, kora_z3_join_permit_check("00124b0000000031", 1, 1));
    kora_z3_set_network_ready(1);
    EXPECT_EQ(1, kora_z3_join_permit_check("00124b0000000031", 1, 1));
    EXPECT_EQ(0, kora_z3_join_permit_check(nullptr, 1, 1));
}

TEST_F(Join, TheCloudsBindAnswerLeadsToTheStatusQueryAndTheHeartbeat)
{
    // The answer is laid ready before the join, because the registry may ask the cloud as soon as
    // the device is in.
    CloudDouble::get().answer(SUBDEV_API_BIND, 0, "{\"schemaId\":\"s1\",\"schema\":\"[]\",\"devId\":\"v1\"}");
    std::string json = "{\"eui\":\"00124b0000000040\",\"node\":4660,\"manu\":\"_QXZB01_pidbind1\",\"eps\":[" +
                       ep(1, 0x0104, 0x0100, "0,6") + "]}";
    // Code 0 says that the gateway took the device. The cloud's confirmation is awaited separately
    // below.
    ASSERT_TRUE(join(json, result_line("00124b0000000040", 0)));
    host->drain();
    // The list answer names the node and is set before the sync that asks for it.
    CloudDouble::get().answer(SUBDEV_API_LIST, 0, "{\"nodes\":[\"00124b0000000040\"]}");
    subdev_list_sync_run();
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> g(g_mu);
        return std::find(g_bound.begin(), g_bound.end(), "00124b0000000040") != g_bound.end();
    }));
    std::vector<uint8_t> d = next_of(HOST_MSG_ZCL_SEND);
    ASSERT_FALSE(d.empty());
    z3_zcl_msg m;
    // The 64 bytes after the id are the message's fixed part, and the command's data follows at
    // offset 68 of the whole message. Copying them into a struct avoids reading through a
    // misaligned pointer.
    memcpy(&m, &d[4], 64);
    EXPECT_EQ(0x0006, m.cluster_id);
    EXPECT_EQ(0x00, m.cmd_id); // Read Attributes
    // The address is sent lowest byte first, so the id's last two digits, 40, come first.
    EXPECT_EQ(0x40, m.eui64[0]);
    // The heartbeat is set right after the query, on the bind's thread.
    EXPECT_TRUE(wait_until([] { return hb_timeout("00124b0000000040") == Z3_HB_DEFAULT_S; }));
}

TEST_F(Join, BindConfirmationSetsTheHeartbeatOfTheDeviceKind)
{
    struct {
        const char *id;
        uint32_t uddd;
        int32_t hb;
        // The power read goes with the battery bit 0x01000000, as the rows with 0x01000200 and
        // 0x01000900 show. The green power row has that bit as well, yet it expects neither
        // message.
        bool status_query, power_read;
        uint8_t query_cluster_lo; // the status query's first read: On/Off, or a lock's 0x0101
    } cases[] = {
        {"00124b0000000050", 0x00000200, Z3_HB_DEFAULT_S, true, false, 0x06},
        {"00124b0000000051", 0x01000200, Z3_HB_BATTERY_S, true, true, 0x06},
        {"00124b0000000052", 0x01000900, Z3_HB_DOOR_LOCK_S, true, true, 0x01},
        {"00124b0000000053", 0x01230201, -1, false, false, 0},
        {"00124b0000000054", 0x00000901, Z3_HB_LOCK_S, true, false, 0x01},
    };
    for (const auto &c : cases) {
        ASSERT_NE(nullptr, bound_node(c.id, c.uddd)) << c.id;
        host->drain();
        // Called directly on the test's thread, so the heartbeat can be read straight after it
        // without waiting.
        ASSERT_EQ(0, kora_z3_bind_success_inform(c.id)) << c.id;
        EXPECT_EQ(c.hb, hb_timeout(c.id)) << c.id;
        if (c.status_query) {
            std::vector<uint8_t> d = next_of(HOST_MSG_ZCL_SEND);
            ASSERT_FALSE(d.empty()) << c.id;
            // Offsets 12 and 13 of the payload hold the cluster, low byte first. On/Off is 06 00
            // and the door lock cluster is 01 01, which is why the next line expects a high byte
            // of 1 just for locks.
            EXPECT_EQ(c.query_cluster_lo, d[4 + 12]) << c.id;
            EXPECT_EQ(c.query_cluster_lo == 0x01 ? 0x01 : 0x00, d[4 + 13]) << c.id;
            EXPECT_EQ((c.uddd & Z3_UDDD_BATTERY) ? 1 : 0, d[4 + 32]) << c.id; // battery: no APS retries
        }
        if (c.power_read) {
            // The status query was sent first, so the next ZCL message is the battery read on
            // Power Configuration, cluster 0x0001.
            std::vector<uint8_t> d = next_of(HOST_MSG_ZCL_SEND);
            ASSERT_FALSE(d.empty()) << c.id;
            EXPECT_EQ(0x01, d[4 + 12]) << c.id;
            // Two attribute ids with the low byte first: 0x0020 is the battery voltage and 0x0021
            // the remaining percentage.
            EXPECT_EQ("20002100", zb_hex(std::vector<uint8_t>(d.begin() + 68, d.begin() + 72))) << c.id;
        }
        // Also covers the rows without a query: a green power device must cause no message at all.
        expect_nothing_sent();
    }
    EXPECT_EQ(-1, kora_z3_bind_success_inform("00124b00000000ee"));
    EXPECT_EQ(-1, kora_z3_bind_success_inform(nullptr));
}

TEST_F(Join, LeaveUnbindsAtTheCloudAndAnUnknownLeaveUnbindsNothing)
{
    ASSERT_NE(nullptr, bound_node("00124b0000000060", 0x00000200));
    // The unbind needs a good answer from the cloud double. The local entry is then expected to go
    // as well.
    CloudDouble::get().answer(SUBDEV_API_UNBIND, 0);
    ASSERT_TRUE(host->command("leave 00124b0000000060"));
    ASSERT_TRUE(CloudDouble::get().wait_calls(SUBDEV_API_UNBIND, 1));
    EXPECT_EQ("{\"nodeId\":\"00124b0000000060\"}", CloudDouble::get().calls(SUBDEV_API_UNBIND)[0].body);
    // The entry goes on another thread after the cloud call was counted, so its absence has to be
    // awaited.
    ASSERT_TRUE(wait_until([] { return kora_iot_get_dev_if("00124b0000000060") == nullptr; }));
    int before = Log::get().count("do not found device dev_id:00124b0000000061");
    ASSERT_TRUE(host->command("leave 00124b0000000061"));
    ASSERT_TRUE(wait_until([&] { return Log::get().count("do not found device dev_id:00124b0000000061") > before; }));
    // The direct call shows the result for an unknown id. The call count after it proves that
    // neither this nor the host's report reached the cloud.
    EXPECT_EQ(-1, kora_z3_dev_leave("00124b0000000061"));
    EXPECT_EQ(1u, CloudDouble::get().calls(SUBDEV_API_UNBIND).size());
    // A leave report shorter than 64 bytes is refused.
    uint8_t shrt[63] = {0};
    EXPECT_EQ(-1, kora_z3_dev_leave_handle(shrt, sizeof shrt));
}

TEST_F(Join, DescriptorReadCountsTheEndpointsOfABridgedKind)
{
    // The translation engine's sub-type rule as the core's bridge table gives it (a stand-in here:
    // the engine sits above the core): a dimmer switch (kind 530) counts its endpoints besides 242.
    kora_z3_bridge_rule_ops rules = {};
    // Returns -1 for a descriptor the rule does not cover and leaves the second word alone.
    // Otherwise it adds to that word, so the result depends on what was there before. The low 17
    // bits are taken as the kind, here 530 or 0x212.
    rules.uddd2_set_by_uddd = [](const z3_dev_join_info *j, uint32_t uddd, uint32_t *uddd2) {
        if ((uddd & 0x1FFFF) != 530)
            return -1;
        // With the endpoints 1, 2 and 242 sent below this adds 1, 1 and 0, so the word grows by 2.
        for (uint32_t i = 0; i < j->ucEndNum; i++)
            *uddd2 += j->endpoint[i] != 242;
        return 0;
    };
    kora_z3_bridge_rules_set(&rules);
    ASSERT_NE(nullptr, bound_node("00124b0000000080", 530));
    ASSERT_NE(nullptr, bound_node("00124b0000000081", 0x00000200));
    std::string eps = "[" + ep(1, 0x0104, 0x0104, "6") + "," + ep(2, 0x0104, 0x0104, "6") + "," +
                      ep(242, 0xA1E0, 0x0061, "33") + "]";
    // The same endpoints go to a bridged device, an ordinary one and an unknown one, in this
    // order. The unknown one comes last because its log line tells that the two before it were
    // handled.
    for (const char *id : {"00124b0000000080", "00124b0000000081", "00124b0000000082"})
        ASSERT_TRUE(host->command(std::string("join 0x101B {\"eui\":\"") + id + "\",\"eps\":" + eps + "}"));
    ASSERT_TRUE(wait_until([] { return Log::get().count("do not found device dev_id:00124b0000000082") > 0; }));
    // bound_node started both devices with a second word of 0, so 2 comes from the rule and 0
    // shows that the rule declined.
    EXPECT_EQ(2u, kora_iot_get_dev_if("00124b0000000080")->uddd2);
    EXPECT_EQ(0u, kora_iot_get_dev_if("00124b0000000081")->uddd2);
    // Takes the rule out again, so later tests run without it.
    kora_z3_bridge_rules_set(nullptr);
    // Both handlers check the length before they use the record, and 1131 bytes are too few for
    // either.
    uint8_t shrt[1131] = {0};
    EXPECT_EQ(-1, kora_z3_dev_desc_read_end(shrt, sizeof shrt));
    EXPECT_EQ(-1, kora_z3_dev_join_handle(shrt, sizeof shrt));
}

TEST_F(Join, DeleteRequestsByDeviceKind)
{
    ASSERT_NE(nullptr, bound_node("0011223344556677", 0x01000200)); // sleeping
    ASSERT_NE(nullptr, bound_node("0011223344556678", 0x00000200));
    ASSERT_NE(nullptr, bound_node("0011223344556679", 0x01230201)); // green power
    z3_user_dev_cbs ucbs = {};
    // The user device module is registered before a device is added. The added one has no registry
    // entry, so it tests a delete for which no profile is known.
    ASSERT_EQ(0, kora_z3_user_dev_register(nullptr, &ucbs));
    ASSERT_EQ(0, kora_z3_user_dev_add("001122334455667a"));
    struct {
        const char *id;
        int bulk;
        // The layout is the id with its zero byte, two single bytes and two 16-bit fields. The
        // last field is the profile, low byte first: 0401 is 0x0104 and e0a1 is 0xA1E0. It is 0
        // for ids the registry does not hold.
        const char *payload;
        uint8_t delay;
    } cases[] = {
        {"0011223344556677", 0, "30303131323233333434353536363737" "00" "01" "0000" "0401", 0},
        {"0011223344556678", 1, "30303131323233333434353536363738" "00" "00" "0000" "0401", 1},
        {"0011223344556679", 0, "30303131323233333434353536363739" "00" "01" "0000" "e0a1", 0}, // battery bit set
        {"001122334455667a", 0, "30303131323233333434353536363761" "00" "01" "0000" "0000", 0},
        {"001122334455667b", 0, "30303131323233333434353536363762" "00" "01" "0000" "0000", 0},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, kora_z3_dev_del(c.id, c.bulk)) << c.id;
        std::vector<uint8_t> d = next_of(HOST_MSG_DEV_DEL);
        ASSERT_FALSE(d.empty()) << c.id;
        EXPECT_EQ(c.payload, zb_hex(std::vector<uint8_t>(d.begin() + 4, d.begin() + 26))) << c.id;
        // The delay lies outside the payload and is therefore compared on its own. It is 1 in the
        // row deleted with the bulk flag.
        EXPECT_EQ(c.delay, d[HOST_MSG_DELAY_OFS]) << c.id;
    }
    EXPECT_EQ(0, kora_z3_user_dev_find("001122334455667a")); // the user device left the list
    // A child device behind a father (an id of 20 characters or more) never reaches the host: it
    // is the father's to hear (none here); an id of that length that names no child is refused.
    EXPECT_EQ(0, kora_z3_dev_del("00112233445566ff-v-12ab", 0));
    // The id has 24 characters. The one before it has 23 and returns 0, so length alone does not
    // decide the result.
    EXPECT_EQ(-1, kora_z3_dev_del("0011223344556677aabbccdd", 0));
    expect_nothing_sent();
}

TEST_F(Join, ResetWithTheFlagKeepsTheDeviceWithoutItDeletes)
{
    // 0x00400000 is the bit that says the device can take a reset.
    subdev_dev_if *d = bound_node("00124b0000000070", 0x00400200);
    ASSERT_NE(nullptr, d);
    ASSERT_EQ(0, kora_z3_dev_reset_factory(d, 1));
    std::vector<uint8_t> m = next_of(HOST_MSG_ZCL_SEND);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(0x0000, m[4 + 12] | m[4 + 13] << 8); // Basic
    EXPECT_EQ(2, m[4 + 22]);
    // The byte is 0xF0 when the device is kept and 0x00 in the reset without the flag below, so
    // the two requests differ on the air.
    EXPECT_EQ(0xF0, m[4 + 23]);
    EXPECT_EQ(1, d->reset_flag);
    // With the flag set no delete may follow the reset.
    expect_nothing_sent();
    ASSERT_EQ(0, kora_z3_dev_reset_factory(d, 0));
    m = next_of(HOST_MSG_ZCL_SEND);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(0x00, m[4 + 23]);
    // Without the flag the delete comes after the reset message. The reads depend on that order.
    ASSERT_FALSE(next_of(HOST_MSG_DEV_DEL).empty());
    // A light-link device does not take the reset.
    subdev_dev_if *ll = bound_node("00124b0000000071", 0x00410200);
    ASSERT_NE(nullptr, ll);
    EXPECT_EQ(-1, kora_z3_dev_reset_factory(ll, 0));
    EXPECT_EQ(-1, kora_z3_qv_dev_del_notice(ll));
    // The QV notice writes attribute 0x8002.
    ASSERT_EQ(0, kora_z3_qv_dev_del_notice(d));
    m = next_of(HOST_MSG_ZCL_SEND);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(0x02, m[4 + 23]);
    // One attribute record: id 0x8002 with the low byte first, type 0x10 (boolean), value 1.
    EXPECT_EQ("02801001", zb_hex(std::vector<uint8_t>(m.begin() + 68, m.begin() + 72)));
    expect_nothing_sent();
    // Two descriptors with a single bit each show which of them the check looks at.
    EXPECT_EQ(1, kora_z3_uddd_reset_support(0x00400000));
    EXPECT_EQ(0, kora_z3_uddd_reset_support(0x00200000));
}

} // namespace

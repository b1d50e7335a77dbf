// The IR service's capability reports against the local cloud's API: queued while the gateway is
// offline, each distinct item reported once when it is online, a failed report retried, the
// gateway's own item under its device id. The service thread's pauses follow a driven clock.
#include "gw_svc_ir_control.h"

#include "dns_cache.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_cloud_cfg.h"
#include "kora_gw_base_event.h"
#include "kora_tls.h"
#include "local_cloud_fixture.h"
#include "nw_status_fixture.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_local_fixture.h"
#include "subdev_sdk_api.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

const char *kApi = "kora.device.infrared.attribute.batch.save";
const char *kIr = "00124b0000160001";

// Milliseconds. The pump thread advances this while the test thread and users of the installed
// clock read it, so it has to be atomic.
std::atomic<uint64_t> g_clock{7000000};
uint64_t read_clock() { return g_clock.load(); }

using fx::wait_for;

// The cloud, the temporary root and the pump are shared by the whole suite, so the cloud's records
// pile up from test to test. QueuedItemsAreReportedOnceOnline compares against absolute positions
// and needs an empty record list at its start; the other tests take a count first and check what
// was added.
class IrAttrCloud : public ::testing::Test {
protected:
    static fx::LocalCloud *cloud;
    static fx::TempRoot *root;
    static std::thread *pump;
    static std::atomic<bool> pump_on;
    // Its callback is empty, so triggering it runs no test code; the pump triggers it right after
    // each step of the clock.
    static TIMER_ID waker;

    static void SetUpTestSuite()
    {
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_NOTICE);
        // The driven clock is installed before the timers and the work queue are initialised and
        // before the pump runs, so the time they start with already comes from g_clock.
        uni_time_set_ms_clock(read_clock);
        pal_sw_timer_init();
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker);
        pal_workq_init();
        uni_random_init();
        root = new fx::TempRoot(false);
        cloud = new fx::LocalCloud();
        ASSERT_TRUE(cloud->start("uuidirattr000001", "AuthKeyIrAttr0123456789abcdefghi"));
        ASSERT_TRUE(cloud->set(std::string("{\"api\":{\"") + kApi + "\":true}}"));
        mkdir(root->at("/appconfigs").c_str(), 0755);
        // The configuration names the local cloud's own CA and maps its host name to loopback. It
        // has to be on disk before the configuration reset, the DNS cache and the TLS setup below,
        // and the CA text exists only once the cloud has started.
        ASSERT_TRUE(fx::write_file(root->at(KORA_CLOUD_CFG_FILE),
                                   "{\"tls_root_ca\":\"" + cloud->ca() +
                                       "\",\"dns_static\":{\"api.local-cloud.test\":\"127.0.0.1\"}}"));
        kora_cloud_cfg_reset();
        init_dns_cache();
        ASSERT_EQ(0, kora_tls_init(nullptr));
        fx::GatewayIdentity ident;
        ident.api_url = fx::LocalCloud::field(cloud->rt, "base_url");
        ident.sec_key = cloud->sec_key;
        ident.dev_id = cloud->dev_id;
        ident.tls_mode = 0;
        fx::set_gateway_identity(ident);
        // The clock moves 20 ms every 2 ms, so the thread's pauses pass quickly.
        pump_on = true;
        // Started last, after the clock, the timer it triggers and the identity are in place.
        pump = new std::thread([] {
            while (pump_on) {
                g_clock += 20;
                pal_sw_timer_trigger(waker);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    static void TearDownTestSuite()
    {
        // The flag has to be cleared before the join, or the loop would not end, and a joinable
        // std::thread must be joined before it is deleted. The pump is null when a failed
        // assertion ended the setup early.
        pump_on = false;
        if (pump)
            pump->join();
        delete pump;
        delete cloud;
        delete root;
    }
    // The bodies of the capability reports the cloud received, printed.
    static std::vector<std::string> reports()
    {
        // The body is JSON text inside the record, so it is parsed on its own; both trees are
        // freed here. An entry reads "devId value", with a space between. Requests the cloud
        // answered with an error are listed too, which the retry checks rely on.
        std::vector<std::string> out;
        for (cJSON *r : cloud->records([](cJSON *r) { return fx::LocalCloud::field(r, "api") == kApi; })) {
            std::string b = fx::LocalCloud::field(r, "body");
            cJSON *o = cJSON_Parse(b.c_str());
            out.push_back(fx::LocalCloud::field(o, "devId") + " " + fx::LocalCloud::field(o, "value"));
            cJSON_Delete(o);
            cJSON_Delete(r);
        }
        return out;
    }
    // Lets the driven clock run for s seconds.
    static void run_s(int s)
    {
        // At 20 ms a step, 5 seconds are 250 steps, or about half a second of real time.
        const uint64_t until = g_clock.load() + (uint64_t)s * 1000;
        wait_for([&] { return g_clock.load() >= until; });
    }
};

fx::LocalCloud *IrAttrCloud::cloud;
fx::TempRoot *IrAttrCloud::root;
std::thread *IrAttrCloud::pump;
std::atomic<bool> IrAttrCloud::pump_on;
TIMER_ID IrAttrCloud::waker;

TEST_F(IrAttrCloud, QueuedItemsAreReportedOnceOnline)
{
    const std::string fz = "{\"ir_device_issue_type\":\"kora_fastlz\",\"ir_device_issue_version\":\"3\"}";
    fx::set_nw_status(1);
    const std::string a = std::string(25, 'a');
    ASSERT_EQ(0, gw_svc_ir_handle_msg_post(2, 3, kIr));
    ASSERT_EQ(0, gw_svc_ir_handle_msg_post(2, 3, kIr)) << "the same item again";
    // These two ids are 26 characters long and differ only in the last one. The report carries the
    // first 25, so both posts count as one item and one report is expected for them.
    ASSERT_EQ(0, gw_svc_ir_handle_msg_post(2, 4, (a + "x").c_str()));
    ASSERT_EQ(0, gw_svc_ir_handle_msg_post(2, 4, (a + "y").c_str())) << "the same first 25 characters";
    ASSERT_EQ(-2, gw_svc_ir_handle_msg_post(2, 3, nullptr));
    run_s(10);
    EXPECT_TRUE(reports().empty()) << "no report without the cloud connection";

    fx::set_nw_status(2);
    ASSERT_TRUE(wait_for([] { return reports().size() >= 2; }));
    // Waiting for two reports shows that they came; the further 5 driven seconds give a surplus
    // one time to appear before the exact comparison.
    run_s(5);
    const std::vector<std::string> want = {
        std::string(kIr) + " " + fz,
        a + " {\"ir_device_issue_type\":\"kora_fastlz\",\"ir_device_issue_version\":\"4\"}"};
    EXPECT_EQ(want, reports());

    // A failed report stays at the head and is sent again; the gateway's item under its id.
    ASSERT_TRUE(cloud->set(std::string("{\"faults\":{\"api\":\"") + kApi + "\",\"error\":\"SYS_ERR\",\"once\":true}}"));
    ASSERT_EQ(0, gw_svc_ir_handle_msg_post(0, 1, kIr));
    ASSERT_EQ(0, gw_svc_ir_handle_msg_post(2, 3, ""));
    // Five in all: the two from before, two for the item that is refused once and sent again, and
    // one for the last post.
    ASSERT_TRUE(wait_for([] { return reports().size() >= 5; }));
    run_s(5);
    std::vector<std::string> got = reports();
    ASSERT_EQ(5u, got.size());
    const std::string code1 = std::string(kIr) + " {\"ir_device_issue_type\":\"kora_code\",\"ir_device_issue_version\":\"1\"}";
    EXPECT_EQ(code1, got[2]);
    EXPECT_EQ(code1, got[3]);
    EXPECT_EQ(cloud->dev_id + " " + fz, got[4]);
}

TEST_F(IrAttrCloud, AttributeValueWithExtraMembers)
{
    const size_t before = reports().size();
    // The extra members are passed without braces and end up after the version inside the same
    // object. The call goes around the queue, so the reports are read below without waiting.
    ASSERT_EQ(0, kora_ir_attribute_report(4, 12, kIr, "\"brand\":\"x\""));
    ASSERT_TRUE(cloud->set(std::string("{\"faults\":{\"api\":\"") + kApi + "\",\"error\":\"SYS_ERR\",\"once\":true}}"));
    // The refused request still reaches the cloud and is recorded, which is why two reports are
    // added although one call fails.
    EXPECT_NE(0, kora_ir_attribute_report(3, 1, kIr, nullptr)) << "the cloud's refusal is returned";
    std::vector<std::string> got = reports();
    ASSERT_EQ(before + 2, got.size());
    EXPECT_EQ(std::string(kIr) +
                  " {\"ir_device_issue_type\":\"feature_code\",\"ir_device_issue_version\":\"12\",\"brand\":\"x\"}",
              got[before]);
}

TEST_F(IrAttrCloud, BoundBlastersAreReported)
{
    const char *blaster = "00124b0000160002", *plain = "00124b0000160003";
    ASSERT_TRUE(fx::subdev_add_local(6, blaster));
    ASSERT_TRUE(fx::subdev_add_local(6, plain));
    // The two sub-devices are added alike; this value is what sets the blaster apart, so it has to
    // be set before the events are published.
    kora_iot_get_dev_if(blaster)->uddd = 0x01; // the IR-blaster variant
    kora_iot_get_dev_if(plain)->uddd = 0x02;
    gw_svc_ir_init(nullptr); // the event subscription; no application transmitter
    fx::set_nw_status(2);
    const size_t before = reports().size();
    // Just the last event may lead to a report. The first names the blaster but has opt 2, the
    // second has opt 0 but names a device of the other variant, and the third names an id that was
    // not added.
    struct {
        const char *id;
        int32_t opt;
    } events[] = {{blaster, 2}, {plain, 0}, {"00124b00001600ff", 0}, {blaster, 0}};
    for (auto &e : events) {
        gw_sub_opt_msg m = {e.id, e.opt};
        gw_event_publish(GW_EVT_SUB_OPT, &m);
    }
    ASSERT_TRUE(wait_for([&] { return reports().size() >= before + 1; }));
    run_s(5);
    std::vector<std::string> got = reports();
    // The exact count, taken after 5 more driven seconds, is what shows that the three other
    // events were ignored.
    ASSERT_EQ(before + 1, got.size()) << "only a bound blaster";
    EXPECT_EQ(std::string(blaster) + " {\"ir_device_issue_type\":\"kora_fastlz\",\"ir_device_issue_version\":\"3\"}",
              got.back());
}

} // namespace

// Helpers of the fault-replacement tests: a fresh root with the key-value store, the record
// databases and the application folders; the driven clock; a recorder in place of the cloud API
// sender; a table of the upward needs with test answers.
#pragma once

#include "fault_replace.h"
#include "gw_cloud_post.h"
#include "gw_cntl.h"
#include "gw_rpl_ext_cbs.h"
#include "kora_app_config.h"
#include "kora_base_utilities.h"
#include "gateway_identity_fixture.h"
#include "kora_ws_db_kv.h"
#include "nw_status_fixture.h"
#include "pal_workq_service.h"
#include "pal_log.h"
#include "pal_sw_timer.h"
#include "pal_system.h"
#include "rcd_db.h"
#include "test_fixtures.h"
#include "uni_time.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A whole network-information file as the Zigbee host writes it (its key lines in the plain form of
// older files); the EUI64 on its sixth line names the faulty gateway's coordinator.
#define NET_INFO(pan)                                                                                              \
    "Node ID:0\nPan ID:0x" pan "\nRadio Channel:15\nRadio Power:3\nExtended Pan Id: 1122334455667788\n"            \
    "EUI64: 04030201004b1200\nGlobal Key: 5A 69 67 42 65 65 41 6C 6C 69 61 6E 63 65 30 39\n"                        \
    "Global FC:0xFFFFFFFF\nNetwork Key: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\n"                           \
    "Network FC:0x00012345\nNetwork Sequence Number:0x07\n"

namespace frt {

// The static inside an inline function is one object for the whole test binary, however many
// sources include this header. It is atomic because tests move it while other threads may be
// reading the time.
inline std::atomic<uint64_t> &now_ms()
{
    static std::atomic<uint64_t> v{0};
    return v;
}
inline uint64_t fake_clock(void) { return now_ms().load(); }
inline TIMER_ID &waker()
{
    static TIMER_ID t = nullptr;
    return t;
}
// Needs the timer that Env::SetUp creates. The clock moves first and the trigger follows, so
// whatever the trigger wakes already reads the new time; in the other order it could see the old
// time and find nothing due.
inline void advance(uint64_t ms)
{
    now_ms() += ms;
    pal_sw_timer_trigger(waker());
}
// Waits in real time and leaves the driven clock alone, so it suits work that other threads finish
// by themselves. The default of 5000 gives 2500 polls of at least 2 ms each.
inline bool wait_for(const std::function<bool()> &pred, int ms = 5000)
{
    for (int i = 0; i < ms / 2; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last look catches a condition that came true during the final sleep; with ms below 2 the
    // loop never runs and this is the only check.
    return pred();
}
// Moves the clock on in steps while a condition is not met (for waits on the clock inside jobs).
inline bool pump_until(const std::function<bool()> &pred, uint64_t step_ms = 250, int max_steps = 20000)
{
    for (int i = 0; i < max_steps; i++) {
        if (pred())
            return true;
        advance(step_ms);
        // The short real sleep gives the job threads a chance to run and set their next wait
        // before the clock jumps again.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    return pred();
}

// Log lines, for the texts the module promises.
struct Log {
    // Guards lines(). It is not recursive, so a test that holds it to walk lines() must not call
    // has, count, clear or out meanwhile.
    static std::mutex &m()
    {
        static std::mutex mm;
        return mm;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static bool has(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m());
        for (auto &l : lines())
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
    // Counts matching lines, not matches: a line that holds the text twice adds one.
    static size_t count(const std::string &s)
    {
        std::lock_guard<std::mutex> g(m());
        size_t n = 0;
        for (auto &l : lines())
            n += l.find(s) != std::string::npos;
        return n;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(m());
        lines().clear();
    }
    static void out(const char *text)
    {
        std::lock_guard<std::mutex> g(m());
        lines().push_back(text ? text : "");
    }
};

struct Call {
    std::string api, body;
};

// The cloud API sender: records every request and answers from a table (API -> result JSON, or a
// negative error as the text "err:N").
struct Cloud {
    static std::mutex &m()
    {
        static std::mutex mm;
        return mm;
    }
    static std::vector<Call> &calls()
    {
        static std::vector<Call> c;
        return c;
    }
    static std::map<std::string, std::string> &answers()
    {
        static std::map<std::string, std::string> a;
        return a;
    }
    // A successful answer hands the receiver a newly parsed tree to free with cJSON_Delete. An
    // answer that is not valid JSON still returns 0, but with a null result.
    static int send(const gw_cloud_req *r, cJSON **result)
    {
        std::string ans;
        {
            // The lock covers only the recording and the copy of the answer; parsing runs on the
            // copy, so answers() may change meanwhile.
            std::lock_guard<std::mutex> g(m());
            calls().push_back({r->api ? r->api : "", r->body ? r->body : ""});
            auto it = answers().find(r->api ? r->api : "");
            // An API without a table entry succeeds with the JSON value true, so a test sets
            // answers just for the calls whose result matters to it.
            ans = it == answers().end() ? "true" : it->second;
        }
        // Matches only at the start of the text. For "err:-5" the number is read from offset 4,
        // giving -5, and *result is left untouched.
        if (ans.rfind("err:", 0) == 0)
            return atoi(ans.c_str() + 4);
        if (result)
            *result = cJSON_Parse(ans.c_str());
        return 0;
    }
    static void reset()
    {
        std::lock_guard<std::mutex> g(m());
        calls().clear();
        answers().clear();
    }
    static void answer(const std::string &api, const std::string &json)
    {
        std::lock_guard<std::mutex> g(m());
        answers()[api] = json;
    }
    // Returns copies in the order of sending, so a test can inspect them without the lock while
    // further requests arrive.
    static std::vector<Call> of(const std::string &api)
    {
        std::lock_guard<std::mutex> g(m());
        std::vector<Call> out;
        for (auto &c : calls())
            if (c.api == api)
                out.push_back(c);
        return out;
    }
};

// Test answers of the upward needs.
struct Ext {
    // Guards the device list, the keys and the two coordinator texts; the counters are atomic and
    // do without it.
    static std::mutex &m()
    {
        static std::mutex mm;
        return mm;
    }
    static std::vector<gw_rpl_subdev_inf> &devs()
    {
        static std::vector<gw_rpl_subdev_inf> d;
        return d;
    }
    static std::map<std::string, std::string> &keys()
    {
        static std::map<std::string, std::string> k;
        return k;
    }
    static std::string &coo_mac()
    {
        static std::string s = "00124B0001020304";
        return s;
    }
    static std::string &coo_ver()
    {
        static std::string s = "1.0.1";
        return s;
    }
    static std::atomic<int> &reboots()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int> &syncs()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::atomic<int> &host_notices()
    {
        static std::atomic<int> n{0};
        return n;
    }
    // The callbacks are lambdas without captures, as plain function pointers require, which is why
    // their state lives in static accessors.
    static void install()
    {
        gw_rpl_ext_cbs c = {};
        c.dev_num_get = [](uint32_t *b, uint32_t *u) {
            std::lock_guard<std::mutex> g(m());
            *b = (uint32_t)devs().size();
            *u = 0;
            return 0;
        };
        c.dev_traversal = [](GW_RPL_SUBDEV_VISIT_CB cb, void *arg) {
            // The visits run on a copy with the lock released, because a visitor may call back
            // into needs such as encrypt_key_read, which take the same mutex and would deadlock.
            // The pointer given to the visitor is valid only during the walk.
            std::vector<gw_rpl_subdev_inf> d;
            {
                std::lock_guard<std::mutex> g(m());
                d = devs();
            }
            for (auto &x : d)
                if (cb(&x, arg))
                    break;
            return 0;
        };
        c.encrypt_key_read = [](const char *id, uint8_t key[16]) {
            std::lock_guard<std::mutex> g(m());
            auto it = keys().find(id);
            // An unknown id and a stored key of any length but 16 both give -6, so a test can
            // provoke the failure either way.
            if (it == keys().end() || it->second.size() != 16)
                return -6;
            memcpy(key, it->second.data(), 16);
            return 0;
        };
        c.encrypt_key_write = [](const char *id, const uint8_t key[16]) {
            std::lock_guard<std::mutex> g(m());
            // The explicit length keeps zero bytes inside the key, which a plain C-string
            // conversion would cut off.
            keys()[id] = std::string((const char *)key, 16);
            return 0;
        };
        c.restore_dev_list = []() {
            syncs()++;
            return 0;
        };
        c.coo_mac_get = [](char *mac, uint32_t size) {
            std::lock_guard<std::mutex> g(m());
            snprintf(mac, size, "%s", coo_mac().c_str());
            return 0;
        };
        c.zigbee_ver_get = [](char *ver) {
            std::lock_guard<std::mutex> g(m());
            // Clearing coo_ver() makes the version query fail.
            if (coo_ver().empty())
                return -1;
            // Writes at most ten characters and the terminator, so the caller's buffer must hold
            // 11 bytes.
            snprintf(ver, 11, "%s", coo_ver().c_str());
            return 0;
        };
        c.net_info_request = []() { return 0; };
        c.fault_replace_notify = []() {
            host_notices()++;
            return 0;
        };
        // A device added with uddd 0x900 counts as self-encrypting and one with 0x901 as a rex
        // lock; other values are neither.
        c.uddd_is_self_encrypt = [](uint32_t uddd) { return (int)(uddd == 0x900); };
        c.uddd_is_rex_lock = [](uint32_t uddd) { return (int)(uddd == 0x901); };
        // Only counts, so control returns to the caller and the code after a reboot request still
        // runs.
        c.reboot = []() { reboots()++; };
        gw_rpl_ext_cbs_register(&c);
    }
    static void add_dev(const char *id, uint32_t uddd, const char *ver = "1.2.3")
    {
        gw_rpl_subdev_inf d = {};
        snprintf(d.id, sizeof d.id, "%s", id);
        snprintf(d.sw_ver, sizeof d.sw_ver, "%s", ver);
        d.tp = 3;
        d.uddd = uddd;
        d.uddd2 = 7;
        std::lock_guard<std::mutex> g(m());
        devs().push_back(d);
    }
    // Puts back the same defaults the accessors start with; the two places must stay equal, or the
    // first test would see other values than later ones. The registered callbacks stay in place.
    static void reset()
    {
        std::lock_guard<std::mutex> g(m());
        devs().clear();
        keys().clear();
        coo_mac() = "00124B0001020304";
        coo_ver() = "1.0.1";
        reboots() = 0;
        syncs() = 0;
        host_notices() = 0;
    }
};

// One root, store and runtime per test binary.
class Env : public ::testing::Environment {
public:
    // Null until SetUp has run, so at() must not be used before then, for example in static
    // initialisers.
    static fx::TempRoot *&root()
    {
        static fx::TempRoot *r = nullptr;
        return r;
    }
    // A failed ASSERT leaves SetUp at once, so the later steps are then not done.
    void SetUp() override
    {
        root() = new fx::TempRoot(false);
        now_ms() = 1000000;
        // The driven clock goes in before the modules are initialised, so they start on its time
        // and not on real time.
        uni_time_set_ms_clock(fake_clock);
        ASSERT_EQ(kora_base_utilities_init(), 0);
        kora_hal_log_init();
        pal_log_set_level(LOG_LEVEL_DEBUG);
        pal_log_add_output("frt", [](const char *s) { Log::out(s); });
        ASSERT_EQ(pal_sw_timer_init(), 0);
        ASSERT_EQ(pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &waker()), 0);
        // mkdir creates one level only, so each parent stands before its children.
        for (const char *d : {"/data", "/data/bk", "/data/bin", "/tmp", "/tmp/cache", "/data/grp", "/work"})
            ASSERT_EQ(0, mkdir(root()->at(d).c_str(), 0755)) << d;
        ASSERT_EQ(ws_db_init("/data/", nullptr), 0);
        ASSERT_EQ(rcd_db_init("/data"), 0);
        cJSON *cfg = cJSON_Parse("{\"storage_path\":\"/data/\",\"cache_path\":\"/tmp/cache/\","
                                 "\"bin_path\":\"/data/bin/\",\"backup_path\":\"/data/bk/\"}");
        ASSERT_EQ(kora_set_config(cfg), 0);
        cJSON_Delete(cfg);
        fx::GatewayIdentity ident;
        ident.dev_id = "frgw0000000000000001";
        ident.sec_key = "secretkey0123456";
        ident.local_key = "localkey01234567";
        ident.api_url = "https://127.0.0.1:9/api"; // nothing listens: a real request fails at once
        ident.api_tls_url = "https://127.0.0.1:9/api";
        ident.tls_mode = 4;
        ident.active_stat = 2;
        fx::set_gateway_identity(ident);
        gw_cloud_set_sender(Cloud::send);
        Ext::install();
        ASSERT_EQ(pal_workq_init(), 0);
        fx::set_nw_status(GW_NW_STAT_CLOUD);
    }
};

inline std::string at(const std::string &logical) { return Env::root()->at(logical); }

// Returns -100 when the read fails, to tell a missing value from a stored 0; text that is not a
// number also reads as 0.
inline int stat_of(const char *key)
{
    uint8_t *d = nullptr;
    uint32_t n = 0;
    if (wd_common_read(key, &d, &n) != 0)
        return -100;
    // The length-bound copy does not rely on a terminator in the buffer and outlives the free
    // below.
    std::string s((const char *)d, n);
    wd_common_free(d);
    return atoi(s.c_str());
}

// Stores the decimal text padded with zeros to 8 bytes: 3 becomes the character '3' and seven zero
// bytes. The value must fit in seven characters, sign included. A failed write ends this helper
// only, not the calling test.
inline void put_stat(const char *key, int v)
{
    char buf[8] = {0};
    snprintf(buf, sizeof buf, "%d", v);
    ASSERT_EQ(0, wd_common_write(key, (const uint8_t *)buf, 8));
}

} // namespace frt

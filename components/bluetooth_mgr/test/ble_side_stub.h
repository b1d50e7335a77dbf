// The BLE side's tests without a radio: a driven clock, a recording cloud sender, scan records,
// and the set-up and tear-down of a started BLE side over a central that runs no thread.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "ble_master.h"
#include "core_standin.h"
#include "gw_async_task.h"
#include "gw_cloud_post.h"
#include "gw_reli_http_report.h"
#include "kora_gw_ble_mgmt.h"
#include "nw_status_fixture.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "uni_time.h"

#include <chrono>
#include <thread>

namespace bts {

inline uint64_t g_now_ms = 5000000;
inline uint64_t test_clock() { return g_now_ms; }

inline std::vector<std::pair<std::string, std::string>> g_reqs; // API name, body
inline std::map<std::string, std::string> g_ans;                // API name -> "result" JSON; absent: the call fails
inline int sender(const gw_cloud_req *req, cJSON **result)
{
    g_reqs.push_back({req->api, req->body ? req->body : ""});
    auto it = g_ans.find(req->api);
    if (it == g_ans.end())
        return -15;
    if (result)
        *result = cJSON_Parse(it->second.c_str());
    return 0;
}

inline ble_master_scan_info scanned(const uint8_t mac[6], const char *uuid, uint8_t bond = 0, uint8_t version = 5)
{
    ble_master_scan_info si;
    memset(&si, 0, sizeof(si));
    memcpy(si.mac, mac, 6);
    memcpy(si.uuid, uuid, strnlen(uuid, sizeof(si.uuid) - 1));
    memcpy(si.pid, "product1", 8);
    si.version = version;
    si.bond = bond;
    si.adv_flags = 0x50;
    return si;
}

// The BLE side started (4 links, scan time-out 30 s) on the driven clock; 0 or the start's code.
inline int ble_side_up(void)
{
    uni_time_set_ms_clock(test_clock);
    g_get_cmd = 0; // no NCP host: the radio refuses
    ble_master_reset();
    ble_master_task_manual(1);
    kora_gw_ble_queue_manual(1);
    gw_cloud_set_sender(sender);
    g_reqs.clear();
    g_ans.clear();
    return kora_gw_ble_start(4, 30);
}

inline void ble_side_down(void)
{
    kora_gw_ble_reset();
    ble_master_reset();
    gw_cloud_set_sender(nullptr);
    uni_time_set_ms_clock(nullptr);
}

// The reliable report queue on the driven clock, its cloud link up (it sends only then); 0 or the
// first failing start's code.
inline int reli_up(void)
{
    int r = pal_sw_timer_init();
    if (r == 0)
        r = pal_workq_init();
    if (r == 0)
        r = gw_async_task_init();
    if (r == 0)
        r = gw_reli_http_report_init();
    if (r == 0)
        fx::set_nw_status(2);
    return r;
}
inline void reli_down(void) { fx::set_nw_status(0); }

// One driven second at a time (20 at most), each given real time for the queue's threads, until
// done() holds and the queue is empty.
template <typename F> bool reli_settle(F done)
{
    static TIMER_ID waker = [] {
        TIMER_ID t = nullptr;
        pal_sw_timer_create([](TIMER_ID, void *) {}, nullptr, &t);
        return t;
    }();
    for (int i = 0; i < 20; i++) {
        g_now_ms += 1000;
        pal_sw_timer_trigger(waker); // the timer thread reads the moved clock
        for (int k = 0; k < 100; k++) {
            if (done() && gw_reli_http_report_count() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return false;
}

} // namespace bts

// Helpers of the gateway service tests: a recorder in place of the cloud API sender, a capture of
// raw publishes, and stepping of the driven clock while the pool threads catch up.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include <gtest/gtest.h>

#include "com_mmod.h"
#include "dns_cache.h"
#include "gw_cloud_post.h"
#include "kora_svc_netmgr_linkage.h"
#include "kora_tls.h"
#include "pal_port.h"
#include "pal_workq_service.h"
#include "http_test_util.h"
#include "cloud_gateway_fixture.h"
#include "local_cloud_fixture.h"
#include "test_fixtures.h"
#include "uni_time.h"
#include "uni_utilities.h"

namespace gst {

// A wired link whose address is 127.0.0.1, for the network link manager of the cloud session.
inline netmgr_link &loopback_link() {
    static netmgr_link link = {NETMGR_LINK_WIRED, NETMGR_LINK_FLAG_TRAFFIC, nullptr, nullptr, nullptr, nullptr,
                               [](int prop, void *out) {
                                   if (prop != NETMGR_PROP_IP) return -1;
                                   PAL_IP_INFO_S *ip = (PAL_IP_INFO_S *)out;
                                   snprintf(ip->ip, sizeof ip->ip, "127.0.0.1");
                                   return 0;
                               }};
    return link;
}

// The runtime a cloud test's gateway side runs on: log capture, the driven clock, work queues, the
// common module, the name cache, the random source and TLS. Call inside ASSERT_NO_FATAL_FAILURE.
inline void cloud_runtime_up()
{
    htt::LogCapture::install();
    htt::Clock::install();
    pal_workq_init();
    cmmod_init();
    init_dns_cache();
    uni_random_init();
    ASSERT_EQ(0, kora_tls_init(nullptr));
}

// Polls f every 10 ms for at most ms milliseconds.
inline bool wait_for(const std::function<bool()> &f, int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// The driven monotonic clock, in ms.
inline uint64_t now_ms() {
    uint32_t sec = 0, ms = 0;
    uni_get_system_time(&sec, &ms);
    return (uint64_t)sec * 1000 + ms;
}

struct Call {
    gw_cloud_form form;
    std::string base, api, ver, uuid, key, dev_id, body;
    bool has_body;
    uint64_t at_ms; // driven clock
};

// Records every request; answers with the result returned by the current answer function.
class Recorder {
public:
    using Answer = int (*)(const Call &c, cJSON **result);
    static void install(Answer a = nullptr) {
        std::lock_guard<std::mutex> lk(m());
        calls().clear();
        answer() = a;
        gw_cloud_set_sender(send);
    }
    static void uninstall() { gw_cloud_set_sender(nullptr); }
    static std::vector<Call> take() {
        std::lock_guard<std::mutex> lk(m());
        return calls();
    }
    static size_t count(const std::string &api = "") {
        std::lock_guard<std::mutex> lk(m());
        size_t n = 0;
        for (auto &c : calls())
            if (api.empty() || c.api == api) n++;
        return n;
    }
    static void clear() {
        std::lock_guard<std::mutex> lk(m());
        calls().clear();
    }
    static Answer &answer() {
        static Answer a = nullptr;
        return a;
    }

private:
    static std::mutex &m() {
        static std::mutex mm;
        return mm;
    }
    static std::vector<Call> &calls() {
        static std::vector<Call> c;
        return c;
    }
    static std::string s(const char *p) { return p ? p : ""; }
    static int send(const gw_cloud_req *r, cJSON **result) {
        Call c{r->form, s(r->base_url), s(r->api), s(r->ver), s(r->uuid), s(r->key), s(r->dev_id), s(r->body),
               r->body != nullptr, now_ms()};
        Answer a;
        {
            std::lock_guard<std::mutex> lk(m());
            calls().push_back(c);
            a = answer();
        }
        if (a) return a(c, result);
        if (result) *result = cJSON_CreateTrue();
        return 0;
    }
};

// Waits (real time) for the pool threads.
template <typename F> bool wait_until(F f, int ms = 10000) {
    for (int i = 0; i < ms; i++) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// Moves the driven clock in steps, giving the threads time to run what fell due.
inline void step(uint64_t ms, uint64_t each = 100) {
    for (uint64_t t = 0; t < ms; t += each) {
        htt::Clock::advance(each);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// Moves the driven clock in steps until done() holds, at most max_ms; from due_ms on (when the
// awaited work is due) the clock waits after each step until done() holds, up to 10 s of real
// time, so that threads slowed by the machine's load run the work at its time instead of being
// passed by the clock. False when done() did not hold within max_ms.
inline bool step_until(const std::function<bool()> &done, uint64_t due_ms, uint64_t max_ms, uint64_t each = 100) {
    for (uint64_t t = 0; !done(); ) {
        if (t >= max_ms)
            return false;
        htt::Clock::advance(each);
        t += each;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (t >= due_ms)
            wait_until(done);
    }
    return true;
}


// The local cloud with one gateway registered: its start answer, the agent's sends and the bodies
// of what the gateway published.
struct AgentCloud : fx::LocalCloud {
    // What the gateway needs to be activated on this cloud (fx::activate_on_cloud).
    fx::CloudGateway gateway() {
        return {ca(), port_tls(), port_plain(), dev_id, sec_key, local_key, base_url()};
    }
    // Whole records of what the gateway published with this protocol, also inside an envelope.
    std::vector<std::string> published(int protocol) {
        const std::string p = std::to_string(protocol);
        std::vector<std::string> out;
        for (cJSON *r : records([](cJSON *x) { return field(x, "dir") == "in" && field(x, "kind") == "mqtt"; })) {
            char *t = cJSON_PrintUnformatted(r);
            std::string all = t ? t : "";
            cJSON_free(t);
            if (field(r, "protocol") == p || all.find("\\\"protocol\\\":" + p + ",") != std::string::npos ||
                all.find("\"protocol\":" + p + ",") != std::string::npos)
                out.push_back(all);
            cJSON_Delete(r);
        }
        return out;
    }
};

} // namespace gst

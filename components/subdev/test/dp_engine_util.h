// Test bench of the data-point engine: a hand-driven clock, a gateway with its own DPs and one
// Zigbee sub-device, the dispatch to recording callback sets, and a capturing stand-in of the
// cloud MQTT layer's publishing that acknowledges on request.
#pragma once

#include "smart_frame.h"

#include "../../cloud_link/test/cloud_link_test_util.h"
#include "dev_cntl.h"
#include "gateway_identity_fixture.h"
#include "gw_cntl.h"
#include "kora_iot_dispatch.h"
#include "pal_sw_timer.h"
#include "pal_workq_service.h"
#include "subdev_local_fixture.h"
#include "uni_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dpt {

// Milliseconds. Atomic because the test thread moves it in advance() while timer and queue threads
// may read it through fake_clock().
inline std::atomic<uint64_t> g_now{0};
inline uint64_t fake_clock() { return g_now.load(); }
// Empty until the first settle() creates the timer; later calls start the same one again.
inline TIMER_ID g_fence;

// The gateway and the sub-device are both created from this schema, so a dpid has the same type on
// either. DP 9 is the one read-only entry and DP 10 the one with a "direct" trigger.
inline const char *kSchema = R"([
 {"id":1,"mode":"rw","property":{"type":"bool"}},
 {"id":2,"mode":"rw","property":{"type":"value","min":0,"max":100}},
 {"id":3,"mode":"rw","property":{"type":"string","maxlen":255}},
 {"id":4,"mode":"rw","property":{"type":"enum","range":["low","mid","high"]}},
 {"id":5,"mode":"rw","property":{"type":"bitmap","maxlen":8}},
 {"id":6,"mode":"rw","type":"raw"},
 {"id":7,"mode":"rw","property":{"type":"struct","properties":{"v":{"id":1,"typeSpec":{"type":"value","min":0,"max":100}},"s":{"id":2,"typeSpec":{"type":"string","maxlen":4}}}}},
 {"id":8,"mode":"rw","property":{"type":"array","maxSize":3,"elementTypeSpec":{"type":"value","min":0,"max":1000}}},
 {"id":9,"mode":"ro","property":{"type":"value","min":0,"max":100}},
 {"id":10,"mode":"rw","trigger":"direct","property":{"type":"bool"}}
])";

// One captured report. cb and arg are kept so that ack_all() can complete it later, at a moment
// the test chooses.
struct Published {
    std::string text;
    uint32_t serial;
    SF_PUB_CB cb;
    void *arg;
};

// mu guards the record vectors, which queue threads append to while the test reads them. online
// and nw are atomics instead, so a test can flip them without the lock.
struct Bench {
    std::mutex mu;
    std::vector<Published> pubs;    // protocol 4 reports
    std::vector<std::string> queries; // query answers
    std::vector<std::string> obj_cmds, raw_cmds, dp_queries;
    // At 0, report_async() and obj_dp_query() return SF_MQ_OFFLINE and record nothing.
    std::atomic<int> online{1};
    std::atomic<int> nw{GW_NW_STAT_CLOUD};
    DEV_CNTL_N_S *sub = nullptr;
    std::map<uint32_t, int (*)(cJSON *)> handlers;
};
inline Bench *g_bench;

// Flattens a command into one comparable line: source 3, dtt 0, no cid, DP 1 true and DP 2 at 50
// give "src=3 dtt=0 cid=- 1:b1 2:v50". The letter before a value names its type, so a right value
// under a wrong type still fails a comparison.
inline std::string obj_text(const recv_obj_dp_cmd *c)
{
    std::string s = "src=" + std::to_string(c->cmd_tp) + " dtt=" + std::to_string(c->dtt_tp) +
                    " cid=" + (c->cid ? c->cid : "-");
    for (uint32_t i = 0; i < c->dps_cnt; i++) {
        const obj_dp_data &d = c->dps[i];
        s += " " + std::to_string(d.dpid) + ":";
        switch (d.type) {
        case PROP_BOOL: s += "b" + std::to_string(d.value.dp_bool); break;
        case PROP_VALUE: s += "v" + std::to_string(d.value.dp_value); break;
        case PROP_STR: s += std::string("s") + d.value.dp_str; break;
        case PROP_ENUM: s += "e" + std::to_string(d.value.dp_enum); break;
        case PROP_BITMAP: s += "m" + std::to_string(d.value.dp_bitmap); break;
        // Every other type is read as a byte buffer and written in hex: bytes 01 and ff give
        // "x01ff". hex has room for two digits and the terminator.
        default: {
            char hex[3];
            s += "x";
            for (uint32_t k = 0; k < d.value.dp_bin.len; k++) {
                snprintf(hex, sizeof hex, "%02x", d.value.dp_bin.data[k]);
                s += hex;
            }
        }
        }
    }
    return s;
}

// Serves both the Zigbee slot and the gateway's DP manager, so obj_cmds mixes the two; the cid in
// the text tells them apart.
inline int zb_obj(const recv_obj_dp_cmd *c)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->obj_cmds.push_back(obj_text(c));
    return 0;
}
inline int zb_raw(const recv_raw_dp_cmd *c)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    // The explicit length keeps zero bytes inside the payload and needs no terminator after it.
    g_bench->raw_cmds.push_back(std::string(c->cid ? c->cid : "-") + " " + std::to_string(c->dpid) + " " +
                                std::string((const char *)c->data, c->len));
    return 0;
}
inline int zb_query(const recv_dp_query *q)
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    std::string s = std::to_string(q->cmd_tp) + " " + (q->cid ? q->cid : "-");
    // With a count of 0 the record ends after the cid, which tells a query without a DP list from
    // one that names DPs.
    for (uint32_t i = 0; i < q->cnt; i++)
        s += " " + std::to_string(q->dpid[i]);
    g_bench->dp_queries.push_back(s);
    return 0;
}

inline int conn_stat() { return g_bench->online.load(); }
inline int nw_status() { return g_bench->nw.load(); }
// A second registration for the same protocol replaces the first. cloud_cmd() picks its handler
// from this map.
inline int reg_handler(uint32_t p, int (*h)(cJSON *))
{
    g_bench->handlers[p] = h;
    return 0;
}
// Accepting a report does not complete it: the callback is stored, not called, and the report
// stays pending until ack_all(). When offline, the error code is the sole answer and the callback
// is not kept.
inline int report_async(RFC_DATA_S *blk, uint32_t, SF_PUB_CB cb, void *arg)
{
    if (!g_bench->online)
        return SF_MQ_OFFLINE;
    uint32_t serial;
    // The block starts with the serial in host byte order, copied by memcpy so that alignment does
    // not matter. The text starts at byte 8 and is read up to its terminator.
    memcpy(&serial, blk->data, 4);
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->pubs.push_back({std::string((const char *)blk->data + 8), serial, cb, arg});
    return 0;
}
inline int obj_dp_query(RFC_DATA_S *blk)
{
    if (!g_bench->online)
        return SF_MQ_OFFLINE;
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->queries.push_back(std::string((const char *)blk->data + 8));
    return 0;
}

// Visits the sub-device alone, not the gateway, and ignores what the callback returns.
inline void for_each(int (*cb)(DEV_CNTL_N_S *, void *), void *arg)
{
    if (g_bench->sub)
        cb(g_bench->sub, arg);
}
inline int dev_online(DEV_CNTL_N_S *) { return 1; }
inline uint32_t interval(DEV_CNTL_N_S *) { return 1000; }
inline int bound(const char *) { return 1; }
// Returns null for the gateway's own id too, as its control block is installed separately through
// set_gw_dev_cntl().
inline DEV_CNTL_N_S *subdev_cntl(const char *id)
{
    return g_bench->sub && !strcmp(id, g_bench->sub->id) ? g_bench->sub : nullptr;
}

// Waits until every item queued on "wq_highpri" before the call has run.
inline void drain_highpri()
{
    struct Mark {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    } mark;
    ASSERT_EQ(pal_workq_schedule(WORKQ_HIGHTPRI, [](void *p) {
        Mark *k = (Mark *)p;
        std::lock_guard<std::mutex> g(k->m);
        k->done = true;
        // Notified with the lock held, so the waiter cannot return and destroy the condition
        // variable while notify_all() is still running.
        k->cv.notify_all();
    }, &mark), 0);
    std::unique_lock<std::mutex> l(mark.m);
    // The predicate covers an item that ran before the wait began as well as spurious wakeups. A
    // failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_TRUE(mark.cv.wait_for(l, std::chrono::seconds(10), [&] { return mark.done; }));
}

// Waits until every software timer due now has fired, then lets the queued work run out.
inline void settle()
{
    struct Fence {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // The timer callback is created once and captures nothing, so it finds the fence of the
    // current call through this static. Two threads must therefore not run settle() at once.
    static Fence *cur;
    Fence f;
    cur = &f;
    if (!g_fence)
        pal_sw_timer_create([](TIMER_ID, void *) {
            std::lock_guard<std::mutex> g(cur->m);
            cur->done = true;
            cur->cv.notify_all();
        }, nullptr, &g_fence);
    sys_start_timer(g_fence, 0, TIMER_ONCE);
    {
        std::unique_lock<std::mutex> l(f.m);
        ASSERT_TRUE(f.cv.wait_for(l, std::chrono::seconds(10), [&] { return f.done; }));
    }
    // An item that queues another puts it behind the current mark, where one pass would miss it.
    // Four passes cover chains four items deep.
    for (int i = 0; i < 4; i++)
        drain_highpri();
}

// Moves the clock in steps of at most 100 ms, letting every due timer and its work run.
inline void advance(uint64_t ms)
{
    while (ms) {
        // Timers that rearm themselves get to see the times in between: advance(250) runs as 100,
        // 100 and 50, with a settle() after each. advance(0) does nothing, not even a settle().
        uint64_t step = ms < 100 ? ms : 100;
        g_now += step;
        ms -= step;
        settle();
    }
}

// GoogleTest sets an environment up before the first test, not for each one, so the tests share
// the engine and the bench. Call clear() between them to drop old records.
class Env : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Starts at the real time and is set before the clock is swapped, so the engine sees no
        // jump back to 0.
        g_now = pal_system_get_millisecond();
        uni_time_set_ms_clock(fake_clock);
        // Must exist before the link operations are installed, because the callbacks use g_bench
        // without a null check.
        g_bench = new Bench;
        sf_link_ops ops = {};
        ops.reg_proto_handler = reg_handler;
        ops.get_conn_stat = conn_stat;
        ops.dp_report_async = report_async;
        ops.obj_dp_query = obj_dp_query;
        ops.get_nw_status = nw_status;
        sf_set_link_ops(&ops);
        kora_dp_complex_types_enable();
        fx::GatewayIdentity ident;
        ident.inited = 1;
        ident.dev_id = "gw0000000001";
        ident.active_stat = 2;
        fx::set_gateway_identity(ident);
        DEV_CNTL_N_S *own = nullptr;
        ASSERT_EQ(gw_create_dev_cntl("gw0000000001", kSchema, &own), 0);
        set_gw_dev_cntl(own);
        ASSERT_EQ(gw_create_dev_cntl("sub0000000001", kSchema, &g_bench->sub), 0);
        // subdev_cntl() compares against this field, so it must hold the id that commands will
        // name.
        strcpy(g_bench->sub->id, "sub0000000001");
        kora_devos_set_dp_adapter_cb(subdev_cntl);
        // Copies the current table and replaces three entries, which keeps the other callbacks as
        // they were.
        GW_ENTITY_CBS_S cbs = *kora_iot_get_gw_cbs();
        cbs.dev_obj_dp_cb = kora_iot_dispatch_obj_dp_cmd;
        cbs.dev_raw_dp_cb = kora_iot_dispatch_raw_dp_cmd;
        cbs.dev_dp_query_cb = kora_iot_dispatch_dp_query;
        kora_devos_set_gw_cbs(&cbs);
        g_bench->nw = GW_NW_STAT_CLOUD;
        ASSERT_TRUE(fx::subdev_add_local(GW_DEV_TP_ZIGBEE, "sub0000000001"));
        gw_protocol_dev_cbs zb = {};
        zb.obj_dp_cmd = zb_obj;
        zb.raw_dp_cmd = zb_raw;
        zb.dp_query = zb_query;
        ASSERT_EQ(kora_subdev_zigbee_type_reg(&zb), 0);
        gw_dp_mgr_cbs gwcb = {zb_obj, zb_raw, zb_query};
        ASSERT_EQ(kora_gw_dp_mgr_reg_cbs(&gwcb), 0);
        ASSERT_EQ(smart_frame_init(), 0);
        sf_dev_ops dops = {for_each, dev_online, interval, bound};
        ASSERT_EQ(sf_reg_dev_ops(&dops), 0);
    }
};

// Runs a cloud protocol-5 message through the registered handler and the queue.
inline void cloud_cmd(const std::string &data)
{
    // data is pasted in unquoted, so it must itself be a JSON value: {"dps":{"1":true}} becomes
    // the object under "data".
    cJSON *msg = cJSON_Parse(("{\"protocol\":5,\"data\":" + data + "}").c_str());
    ASSERT_NE(msg, nullptr);
    g_bench->handlers.at(5)(msg);
    // The message is freed before the queue is drained, so the handler must copy whatever its
    // queued work needs.
    cJSON_Delete(msg);
    drain_highpri();
}

// Acknowledges (0) or fails every report published so far.
inline void ack_all(int result = 0)
{
    // Callbacks are collected under the lock but called after it is released: one that publishes
    // again enters report_async(), which takes the same non-recursive mutex. Such a new report
    // stays pending until the next call.
    std::vector<Published> p;
    {
        std::lock_guard<std::mutex> g(g_bench->mu);
        for (auto &x : g_bench->pubs)
            if (x.cb) {
                p.push_back(x);
                // Marks the record as answered, so a later ack_all() does not call it twice. The
                // record itself stays and still counts in pub_count().
                x.cb = nullptr;
            }
    }
    for (auto &x : p)
        x.cb(result, x.arg);
}

// Acknowledges what is still pending, then forgets every record.
inline void clear()
{
    // Comes before the lock, which ack_all() takes itself, and before the erase, which would lose
    // the pending callbacks.
    ack_all();
    std::lock_guard<std::mutex> g(g_bench->mu);
    g_bench->pubs.clear();
    g_bench->queries.clear();
    g_bench->obj_cmds.clear();
    g_bench->raw_cmds.clear();
    g_bench->dp_queries.clear();
}

inline size_t pub_count()
{
    std::lock_guard<std::mutex> g(g_bench->mu);
    return g_bench->pubs.size();
}

} // namespace dpt

// Uplink entry of device frames: decides, in a fixed order, whether a frame is handled and by
// whom (Green Power, user devices, a pending reset, the hooks, the ability announcement, the
// private-cluster DP frames and their transports, block transfer, the ZCL codecs).
#include "kora_z3_uplink.h"

#include "kora_gw_z3_user.h"
#include "kora_z3_com_pro.h"
#include "kora_z3_dev_del.h"
#include "kora_z3_dev_join.h"
#include "kora_z3_gp.h"
#include "kora_z3_msg.h"
#include "kora_z3_nwk_services.h"
#include "kora_z3_online.h"
#include "kora_z3_product.h"
#include "kora_z3_uddd.h"
#include "pal_log.h"
#include "subdev_hb_ol.h"
#include "subdev_sdk_api.h"
#include "uni_burst.h"
#include "uni_time.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <mutex>
#include <vector>

namespace {

// Guards s_ops only. Readers take a copy through kora_z3_uplink_get_ops, so no hook runs under
// this lock.
std::mutex s_mu;
z3_uplink_ops s_ops = {};

// Frames kept before the network is ready: the record's wire bytes and the data.
struct held_frame {
    uint8_t rec[Z3_ZCL_MSG_WIRE_LEN];
    std::vector<uint8_t> data;
};
// Guards the kept frames and s_held_drops. A replay takes it while holding s_replay_mu, so code
// that holds this lock must not take the other one.
std::mutex s_held_mu;
std::deque<held_frame> s_held;
// Drops of the oldest kept frame, one burst per device: a line at a burst's start, one with the
// count once no drop of that device came for Z3_UPLINK_DROP_QUIET_S or the kept frames are handled.
uni_burst_log s_held_drops(Z3_UPLINK_DROP_QUIET_S);
// Held for a whole replay, so that two replays never interleave and a frame that finds the
// network ready waits for the kept ones to be handled before it.
std::mutex s_replay_mu;

void trace_end(int err, const char *id, uint32_t uddd, uint32_t seq)
{
    char ctx[96];
    snprintf(ctx, sizeof ctx, "[ devId:%s, uddd:0x%08x, seqNum:%d ]", id, uddd, (int)seq);
    kora_z3_trace(ZB_TRACE_GATEWAY_END, err, ctx);
}

// Step 19: the power-configuration report or the per-profile dispatch.
void to_codecs(const z3_uplink_ops &o, const z3_zcl_msg *rec, const char *id, uint32_t uddd, const uint8_t *data,
               uint32_t len)
{
    // This cluster ends here even without a power_cfg_report hook; it never falls through to the
    // profile codecs.
    if (rec->cluster_id == 0x0001) {
        PR_DEBUG("Update power config.");
        if (o.power_cfg_report)
            o.power_cfg_report(rec, id, uddd, data);
        return;
    }
    if (o.data_report_by_profile)
        o.data_report_by_profile(rec, id, uddd, data, len);
    else
        PR_DEBUG("no codec for cluster 0x%04x", rec->cluster_id);
}

// Cluster 0xEF00 (step 17). Returns 1 when the frame went on to the codecs, else 0 with *rc set.
int private_cluster(const z3_uplink_ops &o, subdev_dev_if *dev, z3_zcl_msg *rec, const char *id, const uint8_t **data,
                    uint32_t *len, uint8_t **plain, int *rc, bool *no_trace)
{
    // The frame passes up to three stages: decryption, the reliable transport, then the dispatch.
    // The first two point *data and *len at their output, and *plain owns the buffer behind it. It
    // is freed by report_admitted, so the data must not be used after that.
    uint32_t uddd = dev->uddd;
    bool mcu_cmd = kora_z3_is_mcu_ota_or_authkey_cmd(rec->cluster_id, rec->cmd_id);
    if (uddd & Z3_UDDD_ENCRYPT) {
        if (mcu_cmd) {
            PR_DEBUG("mcu ota cmd or authkey check cmd[0x%02x] not encrypt", rec->cmd_id);
        } else {
            uint32_t out_len = 0;
            // A missing decoder counts as a failed decode. The frame is then dropped without an
            // end trace, which is what no_trace tells report_admitted.
            int r = o.encrypt_frame_decode ? o.encrypt_frame_decode(rec, id, *data, *len, plain, &out_len) : -4;
            if (r != 0 || !*plain) {
                PR_ERR("decode ret:%d", r);
                *no_trace = true;
                return 0;
            }
            *data = *plain;
            *len = out_len;
        }
    }
    // The second condition brings in devices with reliable kind 0, but only for their MCU update
    // and auth key commands.
    if (kora_z3_uddd_reliable_kind(uddd) != 0 || ((uddd & Z3_UDDD_MCU_OTA) && mcu_cmd)) {
        uint8_t *rb = (uint8_t *)malloc(Z3_RELIABLE_BUF);
        if (!rb || *len > Z3_RELIABLE_BUF) {
            free(rb);
            *rc = Z3_UPLINK_RELIABLE_FAIL;
            return 0;
        }
        // The transport gets a writable copy in a buffer of fixed size and may change the length
        // through len. A frame larger than Z3_RELIABLE_BUF was refused above, so the copy fits.
        memcpy(rb, *data, *len);
        int r = o.reliable_frame_process ? o.reliable_frame_process(dev, rec, rb, len) : -4;
        // Only Z3_RELIABLE_NOT_CONSUMED lets the frame go on; other results end it here with
        // Z3_UPLINK_RELIABLE_FAIL.
        if (r != Z3_RELIABLE_NOT_CONSUMED) {
            free(rb);
            PR_ERR("encrypt_rept:%d", r);
            *rc = Z3_UPLINK_RELIABLE_FAIL;
            return 0;
        }
        // Frees the decrypted buffer, which has just been copied into rb, or does nothing when the
        // frame was not encrypted. It must come after the copy, because *data may still point into
        // it.
        free(*plain);
        *plain = rb;
        *data = rb;
    }
    if (uddd & Z3_UDDD_PRIVATE) {
        if (rec->cmd_id == 0x36) {
            PR_DEBUG("kora trd dev data rpt");
            char child[33] = {0};
            uint32_t lead = 0;
            int r = o.trd_dev_id_get ? o.trd_dev_id_get(id, *data, *len, child, &lead) : -4;
            // lead is the number of bytes ahead of the child's own data. Refusing a lead beyond
            // the length keeps *len - lead below from wrapping.
            if (r != 0 || lead > *len) {
                PR_ERR("get trd dev id err = %d", r);
                *rc = Z3_UPLINK_TRD_ID_FAIL;
                return 0;
            }
            if (kora_iot_get_dev_if(child)) {
                // With 20 bytes and a lead of 9, the child's report starts at offset 9 and has 11
                // bytes. The heartbeat is refreshed for the child here; the device that carried
                // the frame had its own refreshed in report_admitted.
                kora_z3_com_pro_data_report(rec, child, *data + lead, (int)(*len - lead));
                kora_iot_fresh_dev_hb(child);
                if (o.dev_activity)
                    o.dev_activity(child);
            } else {
                PR_DEBUG("trd dev not bind, start bind");
                // An unknown child is offered for binding: the first byte goes separately and the
                // rest starts at offset 1, so the length is capped at *len - 1. With 9 bytes and a
                // lead of 9, 8 are passed.
                if (o.trd_dev_bind && *len >= 1)
                    o.trd_dev_bind(id, (*data)[0], *data + 1, lead > *len - 1 ? *len - 1 : lead);
            }
            *rc = 0;
            return 0;
        }
        if (rec->cmd_id == 0x60) {
            PR_DEBUG("zigbee dev requst weather data.");
            if (o.weather_request)
                o.weather_request(id, *data, *len, 1);
            *rc = 0;
            return 0;
        }
        kora_z3_com_pro_data_report(rec, id, *data, (int)*len);
        *rc = 0;
        return 0;
    }
    // These frames share the data point report of private devices, but without the 0x36 and 0x60
    // handling above.
    if (kora_z3_uddd_is_std_reliable(uddd)) {
        PR_DEBUG("StdReliabe report");
        kora_z3_com_pro_data_report(rec, id, *data, (int)*len);
        *rc = 0;
        return 0;
    }
    return 1;
}

} // namespace

// Replaces the whole table, and null clears it. To set a single hook, start from
// kora_z3_uplink_get_ops, or the others are lost.
void kora_z3_uplink_set_ops(const z3_uplink_ops *o)
{
    std::lock_guard<std::mutex> g(s_mu);
    if (o)
        s_ops = *o;
    else
        memset(&s_ops, 0, sizeof s_ops);
}

z3_uplink_ops kora_z3_uplink_get_ops(void)
{
    std::lock_guard<std::mutex> g(s_mu);
    return s_ops;
}

int kora_z3_is_mcu_ota_or_authkey_cmd(uint16_t cluster, uint8_t cmd)
{
    if (cluster != 0xEF00)
        return 0;
    return cmd == 0x11 || cmd == 0x13 || cmd == 0x15 || cmd == 0x40 || cmd == 0x42 || cmd == 0x43;
}

namespace {

// The count lines of ended drop bursts (under s_held_mu).
void held_drop_ends(const std::vector<uni_burst_end> &ended)
{
    for (const uni_burst_end &e : ended)
        PR_WARN("%u more reports of %s dropped: %d reports kept before the network is ready", e.count, e.key.c_str(),
                Z3_UPLINK_HELD_MAX);
}

// Keeps a known device's frame while the network is not ready; false for an unknown device,
// whose frame the admission check refuses as before.
bool held_keep(const z3_zcl_msg *in, const char *id, const uint8_t *data, uint32_t len)
{
    if (!kora_iot_get_dev_if(id) && !kora_z3_user_dev_find(id))
        return false;
    held_frame f;
    // Only the wire bytes are kept, not the pointer to the caller's data, which may be gone by the
    // time of the replay. The data is copied into the vector, and the replay sets the pointer
    // again.
    memcpy(f.rec, in, Z3_ZCL_MSG_WIRE_LEN);
    if (len)
        f.data.assign(data, data + len);
    uint32_t now = (uint32_t)(uni_time_get_uptime_ms() / 1000);
    std::lock_guard<std::mutex> g(s_held_mu);
    if (s_held.size() >= Z3_UPLINK_HELD_MAX) {
        // The oldest frame gives way to the new one. The drop is counted for the device that sent
        // the old frame, so its id is rebuilt from the stored record.
        z3_zcl_msg old;
        memcpy(&old, s_held.front().rec, Z3_ZCL_MSG_WIRE_LEN);
        char old_id[17];
        kora_z3_eui_to_id(old.eui64, old_id);
        std::vector<uni_burst_end> ended;
        bool first = s_held_drops.note(old_id, now, &ended);
        held_drop_ends(ended);
        if (first)
            PR_WARN("report of %s (cluster 0x%04x, seqNum:%d) dropped: %d reports kept before the network is ready "
                    "(further drops of %s are counted)",
                    old_id, old.cluster_id, (int)old.trace_seq, Z3_UPLINK_HELD_MAX, old_id);
        s_held.pop_front();
    } else if (s_held_drops.open()) {
        // No drop this time, so only the bursts that have been quiet long enough are closed and
        // their counts written.
        held_drop_ends(s_held_drops.ended(now));
    }
    s_held.push_back(std::move(f));
    PR_DEBUG("report of %s (cluster 0x%04x) kept until the network is ready, %u kept", id, in->cluster_id,
             (unsigned)s_held.size());
    return true;
}

// From the admission check on (steps 4 to 19).
void report_admitted(z3_zcl_msg &rec, const char *id, const uint8_t *data, uint32_t len)
{
    z3_uplink_ops o = kora_z3_uplink_get_ops();
    if (!kora_z3_join_permit_check(id, 0, 0)) {
        PR_WARN("Join permit status is FALSE or gw is initing, so don't handle.");
        trace_end(Z3_UPLINK_NOT_ADMITTED, id, 0, rec.trace_seq);
        return;
    }
    PR_DEBUG("Data rept: cluster:0x%04x cmd:0x%02x type:%d ep:%d len:%u", rec.cluster_id, rec.cmd_id, rec.cmd_type,
             rec.src_endpoint, len);
    // User devices have a handler of their own; they skip the heartbeat, the hooks and the traces
    // below.
    if (kora_z3_user_dev_find(id)) {
        int r = kora_z3_user_dev_report(&rec);
        if (r != 0)
            PR_ERR("kora_z3_user_dev_report err: %d", r);
        return;
    }
    int r = kora_iot_fresh_dev_hb(id);
    if (r != 0)
        PR_ERR("kora_iot_fresh_dev_hb err:%d", r);
    subdev_dev_if *dev = kora_iot_get_dev_if(id);
    if (!dev) {
        PR_ERR("Waring:Don't found device dev_id: %s.\n", id);
        trace_end(Z3_UPLINK_NOT_ADMITTED, id, 0, rec.trace_seq);
        return;
    }
    char ctx[80];
    snprintf(ctx, sizeof ctx, "[ devId:%s, cId:0x%04x, seqNum:%d ]", id, rec.cluster_id, (int)rec.trace_seq);
    kora_z3_trace(ZB_TRACE_GATEWAY_UP, 0, ctx);
    if (o.dev_activity)
        o.dev_activity(id);
    PR_TRACE("Data report lastHopLqi:%d,fNodeID:%d", rec.lqi, dev->fnode_id);
    dev->lqi = rec.lqi;
    uint32_t uddd = dev->uddd;
    // A factory reset is still pending: the frame is used to start it again, and its data goes no
    // further.
    if (dev->reset_flag == 1) {
        PR_WARN("dev[%s] enter reset factory,don't report data", id);
        kora_z3_dev_reset_factory(dev, 1);
        trace_end(0, id, uddd, rec.trace_seq);
        return;
    }
    PR_DEBUG("dev_if->uddd = 0x%08x.", uddd);
    // Puts the device on the wait-push list; its cached data points are published once the list's
    // timer has run out.
    if ((uddd & Z3_UDDD_BATTERY) && rec.cluster_id == 0xEE00)
        kora_z3_lp_push_list_add(dev);
    // Comes before the hooks, so a pending status query learns of the data even when the next step
    // consumes the frame.
    kora_z3_status_query_data_arrived(id);
    // A return of 0 means the Lua hook took the frame, and nothing below runs, the end trace
    // included. raw_report, by contrast, only looks on: its result is not used.
    if (o.lua_data_report && o.lua_data_report(&rec, data, len) == 0) {
        PR_DEBUG("devDataDown report by lua success. %s", id);
        return;
    }
    if (o.raw_report)
        o.raw_report(&rec, data, len);
    if (rec.cluster_id == 0xFC03) {
        if (o.ability_report)
            o.ability_report(&rec, id, data, len, uddd, dev->uddd2);
        return;
    }
    int rc = 0;
    uint8_t *plain = nullptr;
    bool no_trace = false;
    const uint8_t *d = data;
    uint32_t n = len;
    // Stays true unless a branch below takes the frame itself: private_cluster for its cluster, or
    // block transfer on 0xED00. Other clusters, groups and scenes among them, go to the codecs.
    bool codecs = true;
    if ((rec.cluster_id == 0x0004 || rec.cluster_id == 0x0005) && Z3_UDDD_KIT_TYPE(uddd) != 8 &&
        Z3_UDDD_KIT_TYPE(uddd) != 10) {
        PR_DEBUG("group or scenes report.");
    } else if (rec.cluster_id == Z3_COM_PRO_CLUSTER) {
        codecs = private_cluster(o, dev, &rec, id, &d, &n, &plain, &rc, &no_trace) == 1;
    } else if (rec.cluster_id == 0xED00 && (dev->uddd2 & Z3_UDDD2_BLOCK_TRANSFER)) {
        if (o.packet_recv)
            o.packet_recv(&rec, d, n);
        codecs = false;
    }
    if (codecs) {
        // The record must follow the stages above: after decryption or the reliable transport, d
        // and n no longer match what the caller passed in.
        rec.data = (uint8_t *)d;
        rec.data_len = (uint16_t)n;
        to_codecs(o, &rec, id, uddd, d, n);
    }
    // Only after the codecs, since d may point into this buffer. For a frame that was not
    // rewritten it is null.
    free(plain);
    if (!no_trace)
        trace_end(rc, id, uddd, rec.trace_seq);
}

} // namespace

int kora_z3_DataReport(const z3_zcl_msg *in, const uint8_t *data, uint32_t len)
{
    // Empty data may come with a null pointer; a length without data is refused.
    if (!in || (len && !data) || len > Z3_ZCL_MSG_MAX_DATA) {
        PR_ERR("Param is null.\n");
        return -1;
    }
    // A module registered for 0x1004 takes the frames in place of this entry.
    if (Z3_MSG_HANDLER h = kora_z3_msg_get_handler(HOST_MSG_ZCL_REPORT)) {
        // Must hold the wire record plus Z3_ZCL_MSG_MAX_DATA bytes. It is reused for each frame on
        // a thread, so the handler has to copy whatever it needs after it returns.
        static thread_local uint8_t buf[HOST_MSG_PAYLOAD_LEN];
        memcpy(buf, in, Z3_ZCL_MSG_WIRE_LEN);
        if (len)
            memcpy(buf + Z3_ZCL_MSG_WIRE_LEN, data, len);
        h(buf, Z3_ZCL_MSG_WIRE_LEN + len);
        return 0;
    }
    z3_zcl_msg rec;
    memcpy(&rec, in, Z3_ZCL_MSG_WIRE_LEN);
    rec.data = (uint8_t *)data;
    rec.data_len = (uint16_t)len;
    char id[17];
    kora_z3_eui_to_id(rec.eui64, id);

    // Tested before the network check, so these frames are handled at once and never kept.
    if (rec.profile_id == 0xA1E0 && rec.cluster_id == 0x0021) {
        PR_DEBUG("DataReport Is green power");
        kora_z3_GreenPower_DataReport_process(&rec, data, len);
        // Built again because the Green Power handler receives the record itself and may put
        // another address into it.
        kora_z3_eui_to_id(rec.eui64, id);
        trace_end(0, id, 0, rec.trace_seq);
        return 0;
    }
    // Before the network is ready, frames of known devices are kept and those of unknown ones go
    // on to be refused. Once it is ready, the kept frames are handled first, so a device's reports
    // stay in order.
    if (!kora_z3_get_network_ready()) {
        if (held_keep(in, id, data, len))
            return 0;
    } else {
        kora_z3_uplink_held_replay();
    }
    report_admitted(rec, id, data, len);
    return 0;
}

// Takes one frame at a time and releases s_held_mu before handling it, so other threads can go on
// keeping frames meanwhile. With nothing kept it returns at once, which makes the call for each
// report cheap.
void kora_z3_uplink_held_replay(void)
{
    std::lock_guard<std::mutex> order(s_replay_mu);
    for (bool first = true;; first = false) {
        held_frame f;
        size_t left;
        {
            std::lock_guard<std::mutex> g(s_held_mu);
            // The kept frames go now: every drop burst ends here, its count written.
            if (first && s_held_drops.open())
                held_drop_ends(s_held_drops.ended((uint32_t)(uni_time_get_uptime_ms() / 1000), true));
            if (s_held.empty())
                return;
            f = std::move(s_held.front());
            s_held.pop_front();
            // Counted after the pop, so the notice adds one: 5 kept frames leave 4 and are
            // reported as 5.
            left = s_held.size();
        }
        if (first)
            PR_NOTICE("%u reports kept before the network was ready, handled now", (unsigned)(left + 1));
        z3_zcl_msg rec;
        memcpy(&rec, f.rec, Z3_ZCL_MSG_WIRE_LEN);
        // Points into f, which lives until the end of this pass, so handlers must not hold on to
        // it.
        const uint8_t *d = f.data.empty() ? nullptr : f.data.data();
        uint32_t n = (uint32_t)f.data.size();
        rec.data = (uint8_t *)d;
        rec.data_len = (uint16_t)n;
        char id[17];
        kora_z3_eui_to_id(rec.eui64, id);
        // s_replay_mu is still held here. A hook reached from this call must not call
        // kora_z3_DataReport or the replay on the same thread, because the mutex cannot be locked
        // twice.
        report_admitted(rec, id, d, n);
    }
}

uint32_t kora_z3_uplink_held_count(void)
{
    std::lock_guard<std::mutex> g(s_held_mu);
    return (uint32_t)s_held.size();
}

// Data-point engine: reports. Filters (verification, rate rules, change check), composition of
// the "dps" text, the report JSON, the send to the LAN and the cloud, and the acknowledgement.
#include "sf_priv.h"

#include "gw_cntl.h"
#include "pal_log.h"

#include <mbedtls/base64.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

// Only bit 0 is tested, in sf_dp_rept_chan_allowed: while it is clear, every DP may go out on
// every channel and the DPs' route fields are not looked at.
uint32_t s_route_rule;
// Holds a single callback, called first thing in qx_dp_report, before the activation and parameter
// checks, so it also sees reports that are then refused.
int (*s_matter_cb)(const dp_rept_cb_data *d);

// The result points into the device's own table, so a write through it changes state shared with
// other reports and with the answer callbacks; that state is guarded by dev->mutex.
DP_CNTL_S *find_dp(DEV_CNTL_N_S *dev, uint8_t dpid)
{
    for (uint8_t i = 0; i < dev->dp_num; i++)
        if (dev->dp[i].dp_desc.id == dpid)
            return &dev->dp[i];
    return nullptr;
}

// State 2 means sent and awaiting the answer, state 1 means taken but still to be sent. Only the
// cloud and LAN bits lead to 2, so a report with no channel, or with Bluetooth alone, leaves its
// DPs at 1.
uint8_t state_after_rept(const sf_rept_msg *msg)
{
    return (msg->chan & (SF_CHAN_MQ | SF_CHAN_LAN)) ? 2 : 1;
}

// Fixed window counter: the first report counted after the period has run out opens a new window
// with count 1. With period 60 and first_t 1000, a report at 1059 adds to the count, and one at
// 1060 restarts it with first_t 1060. A period of 0 switches the rule off. The check itself,
// sf_dp_flow_ctrl, never changes the counter.
void count_rule(DP_RATE_RULE_S *r, uint32_t now, const char *fmt, uint8_t dpid)
{
    if (r->period == 0)
        return;
    if (now - r->first_t < r->period) {
        r->rept_cnt++;
    } else {
        r->first_t = now;
        r->rept_cnt = 1;
    }
    PR_DEBUG(fmt, dpid, now, r->rept_cnt);
}

// Each DP uses up its own short and long allowance and one unit of the rule shared by all DPs, so
// a delivered report of five DPs adds five to the shared count while its window is open.
void count_rules(DP_CNTL_S *dp, uint32_t now)
{
    count_rule(&dp->short_rule, now, "set short dp rate rule, dpID:%d, curr_t:%u, rept_cnt:%d.", dp->dp_desc.id);
    count_rule(&dp->long_rule, now, "set long dp rate rule, dpID:%d, curr_t:%u, rept_cnt:%d.", dp->dp_desc.id);
    count_rule(kora_devos_get_all_dp_rate_rule(), now, "set all dp rate rule, dpID:%d, curr_t:%u, rept_cnt:%d.",
               dp->dp_desc.id);
}

// 1 when the DP is to be left out.
int need_update(const sf_rept_msg *msg, const obj_dp_data *e, DEV_CNTL_N_S *dev, DP_CNTL_S *dp)
{
    // Stamped on each pass through here, also when the DP turns out unchanged and is left out.
    dp->rept_time = sf_now_ms();
    int passive = 0;
    // A passive DP with the value 1 is left out at the end, but its new value is still stored
    // below. The value 2 lets it through, and set_pv_stat puts it back to 1 once such a report has
    // been acknowledged.
    if (dev->has_passive == 1 && dp->dp_desc.passive == 1) {
        PR_DEBUG("dp passive:true");
        passive = 1;
    }
    int need = 0;
    // Raw data has no stored value to compare with, so a raw DP counts as changed every time.
    if (dp->dp_desc.type == T_RAW) {
        dp->pv_stat = state_after_rept(msg);
        need = 1;
    } else if (dp->dp_desc.type != T_OBJ) {
        PR_ERR("prop_tp err:%d", dp->dp_desc.type);
    } else {
        // These reasons send a DP even when its value is unchanged: an earlier value never got
        // delivered (state 0 or 1), the DP's trig_t is 1, or the report is a STAT or forced one.
        // Otherwise the comparison in the switch decides.
        need = dp->pv_stat <= 1 || dp->dp_desc.trig_t == 1 || msg->rept_type == DP_REPT_STAT || msg->force_send == 1;
        PR_DEBUG("dp<%d> check. need_update:%d pv_stat:%d trig_t:%d dp_rept_type:%d force_send:%d", dp->dp_desc.id,
                 need, dp->pv_stat, dp->dp_desc.trig_t, msg->rept_type, msg->force_send);
        switch (dp->dp_desc.prop_tp) {
        case PROP_BOOL:
            PR_DEBUG("dp_cntl bool:%d, dp_data bool:%d", dp->prop.dp_bool, e->value.dp_bool);
            need = need || dp->prop.dp_bool != e->value.dp_bool;
            if (need) {
                dp->prop.dp_bool = e->value.dp_bool;
                dp->pv_stat = state_after_rept(msg);
            }
            break;
        case PROP_VALUE:
            PR_DEBUG("dp_cntl value:%d, dp_data value:%d", dp->prop.prop_value.value, e->value.dp_value);
            // The comparison has to come before the store, or no change would ever be seen. With
            // 20 stored in state 3, a plain report of 20 changes nothing and the DP is left out; a
            // report of 21 is stored and moves the state to 2, or to 1 without cloud and LAN.
            need = need || dp->prop.prop_value.value != e->value.dp_value;
            if (need) {
                dp->prop.prop_value.value = e->value.dp_value;
                dp->pv_stat = state_after_rept(msg);
            }
            break;
        // Stored strings have a mutex of their own, taken here while the device mutex is already
        // held; other code that needs both must take them in the same order. The text is known not
        // to be null because sf_dp_rept_verify refused that earlier.
        case PROP_STR: {
            DP_PROP_STR_S *s = &dp->prop.prop_str;
            pal_mutex_lock(s->mutex);
            size_t n = strlen(e->value.dp_str);
            need = need || !s->value || strlen(s->value) != n || strcmp(s->value, e->value.dp_str);
            if (need) {
                dp->pv_stat = state_after_rept(msg);
                // cur_len is the room of the buffer without its terminator, not the length of the
                // present text. The buffer only grows: after a 10 character text, one of 4 reuses
                // it and one of 11 replaces it.
                if (!s->value || s->cur_len < n) {
                    pal_free(s->value);
                    s->cur_len = (uint32_t)n;
                    s->value = (char *)pal_malloc(n + 1);
                    if (!s->value) {
                        PR_ERR("Malloc err");
                        // With no buffer and a length of 0, the next report finds value null,
                        // counts as changed and tries the allocation again.
                        s->cur_len = 0;
                    }
                }
                if (s->value)
                    memcpy(s->value, e->value.dp_str, n + 1);
            }
            pal_mutex_unlock(s->mutex);
            break;
        }
        case PROP_ENUM:
            // The index is checked against the number of enum texts before it is stored, since
            // build_obj_dps uses such an index to pick the text.
            if (e->value.dp_enum >= (uint32_t)dp->prop.prop_enum.cnt) {
                PR_ERR("dp enum exceed:%d", e->value.dp_enum);
                need = 0;
                break;
            }
            need = need || (uint32_t)dp->prop.prop_enum.value != e->value.dp_enum;
            if (need) {
                dp->prop.prop_enum.value = (int32_t)e->value.dp_enum;
                dp->pv_stat = state_after_rept(msg);
            }
            break;
        case PROP_BITMAP:
            need = need || dp->prop.prop_bitmap.value != e->value.dp_bitmap;
            if (need) {
                dp->prop.prop_bitmap.value = e->value.dp_bitmap;
                dp->pv_stat = state_after_rept(msg);
            }
            break;
        case PROP_STRUCT: {
            KORA_DP_CPLX_DESC_S *d = (KORA_DP_CPLX_DESC_S *)dp->prop.prop_cplx.desc;
            // The compare and the copy below both run over the schema length, so a block of any
            // other length is refused before either of them reads it.
            if (!d || e->value.dp_bin.len != dp->prop.prop_cplx.len) {
                PR_ERR("report struct data err %d, schema %d", e->value.dp_bin.len, dp->prop.prop_cplx.len);
                need = 0;
                break;
            }
            need = need || memcmp(d->buf, e->value.dp_bin.data, d ? dp->prop.prop_cplx.len : 0);
            if (need) {
                memset(d->buf, 0, dp->prop.prop_cplx.len);
                memcpy(d->buf, e->value.dp_bin.data, dp->prop.prop_cplx.len);
                dp->pv_stat = state_after_rept(msg);
            }
            break;
        }
        // No copy of an array is kept here for comparison, so an array is reported every time.
        case PROP_ARRAY:
            need = 1;
            dp->pv_stat = state_after_rept(msg);
            break;
        default:
            need = 0;
            break;
        }
    }
    if (need && dp->pv_stat == 2)
        dp->sync_skip = 0;
    PR_DEBUG("is_need_update:%d, is_dp_passive:%d", need, passive);
    return !need || passive;
}

// A rate rule holds the DP back: its value is still taken, not delivered (state 1), so the
// engine keeps the device's newest value, and the kept pass sends it once the rules let it through.
void keep_flow_filtered(const sf_rept_msg *msg, const obj_dp_data *e, DEV_CNTL_N_S *dev, DP_CNTL_S *dp, uint32_t now)
{
    // Only object DPs have a value the engine can store and send later; a raw DP held back by a
    // rate rule is simply left out.
    if (dp->dp_desc.type != T_OBJ)
        return;
    // A copy of the message is used so that clearing the channels does not affect the DPs that are
    // still to be handled in the same report.
    sf_rept_msg held = *msg;
    held.chan = 0; // the state after this report: 1
    need_update(&held, e, dev, dp);
    // The state is 1 only if there is something left to deliver. If the held value equals the
    // stored one in state 3, need_update leaves the state alone and no kept pass is asked for. The
    // time handed over is the number of seconds until the last blocking rule opens.
    if (dp->pv_stat == 1)
        sf_dp_kept_flow(sf_dp_flow_wait(dp, now));
}

// 1 when the DP is left out of the report.
int rept_filter(const sf_rept_msg *msg, const obj_dp_data *e, DEV_CNTL_N_S *dev, DP_CNTL_S *dp, uint32_t now)
{
    // Verification comes first because need_update relies on it, for example when it takes the
    // length of a string value.
    if (!sf_dp_rept_verify(msg->rept_type, e, dp))
        return 1;
    // The text for the callbacks is composed after the real report has gone through. Leaving here
    // skips the rate rules and the change check, which would drop the values just stored as
    // unchanged and would alter DP states again.
    if (msg->compose_for_cbs)
        return 0;
    // The rate rules come before the change check, because need_update stores the value and sets
    // the state as if the DP were being sent.
    if (sf_dp_flow_ctrl(dp->dp_desc.id, &dp->short_rule, now) || sf_dp_flow_ctrl(dp->dp_desc.id, &dp->long_rule, now) ||
        sf_dp_flow_ctrl(dp->dp_desc.id, kora_devos_get_all_dp_rate_rule(), now)) {
        keep_flow_filtered(msg, e, dev, dp, now);
        return 1;
    }
    return need_update(msg, e, dev, dp);
}

void sync_done_cb(int result, void *arg)
{
    sf_sync_ctx *c = (sf_sync_ctx *)arg;
    // The result must be in place before the post, as rept_wait reads it as soon as it wakes.
    // After the post the context must not be touched: it lives on the stack of qx_dp_report, which
    // may already have returned.
    c->result = result;
    kora_hal_semaphore_post(c->sem);
    sf_dp_kept_slot_freed();
}

// The DP of a "dps" member's name, or null.
DP_CNTL_S *member_dp(DEV_CNTL_N_S *dev, const cJSON *m)
{
    char *end;
    long id = strtol(m->string ? m->string : "", &end, 10);
    // The range is checked before the cast, or "256" would be cut down to DP 0. The whole name has
    // to be a number: "12" is found, "12a" is not.
    return (id >= 0 && id <= 255 && m->string && !*end) ? find_dp(dev, (uint8_t)id) : nullptr;
}

// Sets the report state of the DPs of a "dps" object; the number of raw DPs named. With the
// serial of the cloud report the state is the outcome of, a DP takes it only while that report
// is its last one and awaits its answer: a DP with a newer report (or a newer value not yet
// sent) keeps its state, which the newer one's outcome decides.
int set_pv_stat(const char *dev_id, const cJSON *dps, uint8_t stat, int count, uint32_t *raw_cnt,
                const uint32_t *serial = nullptr)
{
    DEV_CNTL_N_S *dev = sf_get_dev(dev_id);
    if (!dev)
        return -6;
    uint32_t raw = 0, now = sf_now_sec();
    int kept = 0;
    pal_mutex_lock(dev->mutex);
    const cJSON *m;
    cJSON_ArrayForEach(m, dps)
    {
        DP_CNTL_S *dp = member_dp(dev, m);
        if (!dp) {
            PR_ERR("dp_cntl null");
            break;
        }
        int id = dp->dp_desc.id;
        if (dp->dp_desc.mode == 1) {
            PR_ERR("DP ID %d Skip", id);
            continue;
        }
        // Example: report 7 carries a DP's value 20, then report 8 carries 21. When 7 fails
        // afterwards, the DP's rept_serial is 8, so it stays in state 2 and the answer to 8
        // decides. A DP already back in state 1 with a newer value is left alone in the same way.
        if (serial && (dp->rept_serial != *serial || dp->pv_stat != 2)) {
            PR_TRACE("DP ID %d Stays %d (last report %u)", id, dp->pv_stat, dp->rept_serial);
        } else {
            dp->pv_stat = stat;
            dp->sync_skip = 0;
            PR_TRACE("DP ID %d Set To %d", id, stat);
            // The permission to report a passive DP is used up by an acknowledged report only;
            // after a failed one the DP stays at 2 and can be sent again.
            if (stat == 3 && dev->has_passive == 1 && dp->dp_desc.passive == 2)
                dp->dp_desc.passive = 1;
            // Remembers whether an object DP really went back to state 1; DPs skipped above
            // because of a newer report do not count.
            kept |= stat == 1 && dp->dp_desc.type == T_OBJ;
        }
        // Counted even if the DP kept its state because of a newer report: this delivery took
        // place and has to use up the rate allowance.
        if (count == 1)
            count_rules(dp, now);
        if (dp->dp_desc.type == T_RAW)
            raw++;
    }
    pal_mutex_unlock(dev->mutex);
    if (raw_cnt)
        *raw_cnt = raw;
    // The kept pass is told only for the outcome of a particular report, which is when a serial is
    // given; a plain setting of states through sf_dp_set_pv_stat_text does not wake it.
    if (kept && serial)
        sf_dp_kept_note();
    return 0;
}

// The DPs of a report about to be sent: their last report is this serial, sent and awaiting its
// answer (state 2).
void mark_sent(const char *dev_id, const sf_rept_msg *msg, uint32_t serial)
{
    // Only reports that carry device DPs have a state to follow; composing a text for a command
    // must not touch it.
    if (msg->rept_type > DP_REPT_STAT || !msg->dps)
        return;
    DEV_CNTL_N_S *dev = sf_get_dev(dev_id);
    // The DPs are read back from the composed text, so exactly those that passed the filters and
    // the channel rule are marked, not all that the caller handed in.
    cJSON *dps = dev ? cJSON_Parse(msg->dps) : nullptr;
    if (!dps)
        return;
    pal_mutex_lock(dev->mutex);
    const cJSON *m;
    cJSON_ArrayForEach(m, dps)
    {
        DP_CNTL_S *dp = member_dp(dev, m);
        if (!dp || dp->dp_desc.mode == 1)
            continue;
        dp->rept_serial = serial;
        // Serial and state are set together under the mutex, since set_pv_stat accepts an outcome
        // only if both match.
        dp->pv_stat = 2;
        dp->sync_skip = 0;
    }
    pal_mutex_unlock(dev->mutex);
    cJSON_Delete(dps);
}

// The report text's DPs (of its "cid", or the gateway's) take the state; with a serial, the outcome
// of the report with that serial.
int set_pv_stat_of_text(const char *text, uint8_t stat, int count, uint32_t *raw_cnt, const uint32_t *serial)
{
    cJSON *root = cJSON_Parse(text);
    if (!root) {
        PR_ERR("json err:%s", text);
        return -8;
    }
    const cJSON *dps = cJSON_GetObjectItemCaseSensitive(root, "dps");
    if (!cJSON_IsObject(dps)) {
        PR_ERR("json err:%s", text);
        cJSON_Delete(root);
        return -1;
    }
    const cJSON *cid = cJSON_GetObjectItemCaseSensitive(root, "cid");
    // A text without "cid" belongs to the gateway, which is passed on as a null device id. This
    // mirrors __sf_add_devid_time_to_dpstr, which leaves "cid" out for the gateway.
    int rt = set_pv_stat(cJSON_IsString(cid) ? cid->valuestring : nullptr, dps, stat, count, raw_cnt, serial);
    cJSON_Delete(root);
    return rt;
}

// First of two passes: it filters the DPs and writes the indices of those to be reported into sel,
// from which build_obj_dps then makes the text. An unknown or filtered DP is only skipped, while a
// wrong type, a bad enum or a failing hook gives up the whole report. The filter has side effects,
// so values of earlier DPs may already be stored by then.
int select_obj_dps(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, sf_rept_msg *msg, uint8_t *sel,
                   uint32_t *nsel)
{
    DEV_CNTL_N_S *dev = sf_get_dev(dev_id);
    if (!dev || msg->rept_type == DP_REPT_RAW) {
        PR_DEBUG("para err:%d", -2);
        return -2;
    }
    uint32_t now = sf_now_sec();
    int rt = 0;
    *nsel = 0;
    pal_mutex_lock(dev->mutex);
    for (uint32_t i = 0; i < cnt; i++) {
        const obj_dp_data *e = &dps[i];
        DP_CNTL_S *dp = find_dp(dev, e->dpid);
        if (!dp) {
            PR_ERR("devid:%s dparr[%d]:%d not find", dev_id ? dev_id : "", i, e->dpid);
            continue;
        }
        if (e->type != dp->dp_desc.prop_tp) {
            PR_ERR("dparr[%d] type not match:%d %d", i, e->type, dp->dp_desc.prop_tp);
            rt = SF_DP_TYPE_MISMATCH;
            break;
        }
        // A DP composed for a command goes past all filters, so its value is not stored, its state
        // does not change and no rate rule applies.
        if (msg->rept_type != DP_REPT_CMD_COMPOSE && rept_filter(msg, e, dev, dp, now)) {
            PR_DEBUG("obj dp rept filtered:%d", e->dpid);
            continue;
        }
        if (e->type > PROP_ARRAY) {
            PR_ERR("dparr[%d] type invalid %d", i, e->type);
            rt = -1;
            break;
        }
        // Needed although the filter checks enums too, because DP_REPT_CMD_COMPOSE skips the
        // filter and build_obj_dps uses the value as an index without a further check.
        if (e->type == PROP_ENUM && e->value.dp_enum >= (uint32_t)dp->prop.prop_enum.cnt) {
            PR_ERR("dparr[%d] enum not match:%d %d", i, e->value.dp_enum, dp->prop.prop_enum.cnt);
            rt = SF_ENUM_OUT_OF_RANGE;
            break;
        }
        if (e->type == PROP_STRUCT || e->type == PROP_ARRAY) {
            int h = e->type == PROP_STRUCT ? kora_dp_struct_rept_hook(&e->value.dp_bin, &dp->prop.prop_cplx)
                                           : kora_dp_array_rept_hook(&e->value.dp_bin, &dp->prop.prop_cplx);
            if (h != 0) {
                rt = -1;
                break;
            }
        }
        // One byte is enough for an index because sf_compose_obj_dps refuses more than 256
        // elements, which makes 255 the highest.
        sel[(*nsel)++] = (uint8_t)i;
    }
    pal_mutex_unlock(dev->mutex);
    if (rt == 0 && *nsel == 0) {
        PR_DEBUG("no vaild dp to rept");
        rt = SF_NO_VALID_DP;
    }
    return rt;
}

// Second pass: writes the selected DPs as a JSON object into msg->dps, which the message then
// owns. For a STAT report the time stamps go into a second object, msg->time_str, under the same
// DP numbers. On failure both buffers are freed and the message is left as it was.
int build_obj_dps(const char *dev_id, const obj_dp_data *dps, const uint8_t *sel, uint32_t nsel, sf_rept_msg *msg)
{
    DEV_CNTL_N_S *dev = sf_get_dev(dev_id);
    if (!dev)
        return SF_NO_VALID_DP;
    sf_buf b = {}, t = {};
    sf_buf_add(&b, "{");
    bool with_time = msg->rept_type == DP_REPT_STAT;
    if (with_time)
        sf_buf_add(&t, "{");
    int rt = 0, added = 0, timed = 0;
    pal_mutex_lock(dev->mutex);
    for (uint32_t k = 0; k < nsel && rt == 0; k++) {
        const obj_dp_data *e = &dps[sel[k]];
        if (!sf_dp_rept_chan_allowed(dev_id, e->dpid, 1, nullptr))
            continue;
        // The DP is looked up and its type compared again because the device mutex was released
        // between the two passes.
        DP_CNTL_S *dp = find_dp(dev, e->dpid);
        if (!dp) {
            rt = SF_NO_VALID_DP;
            break;
        }
        if (dp->dp_desc.prop_tp != e->type) {
            rt = SF_DP_TYPE_MISMATCH;
            break;
        }
        switch (e->type) {
        case PROP_BOOL:
            sf_buf_add(&b, "\"%d\":%s,", e->dpid, e->value.dp_bool == 1 ? "true" : "false");
            break;
        case PROP_VALUE:
            sf_buf_add(&b, "\"%d\":%d,", e->dpid, e->value.dp_value);
            break;
        case PROP_BITMAP:
            sf_buf_add(&b, "\"%d\":%u,", e->dpid, e->value.dp_bitmap);
            break;
        case PROP_STR:
            sf_buf_add(&b, "\"%d\":", e->dpid);
            sf_buf_add_json_str(&b, e->value.dp_str ? e->value.dp_str : "");
            sf_buf_add(&b, ",");
            break;
        case PROP_ENUM:
            sf_buf_add(&b, "\"%d\":", e->dpid);
            // The cloud and the LAN get the enum's text, not its index: index 1 of the texts "low"
            // and "high" becomes "high".
            sf_buf_add_json_str(&b, dp->prop.prop_enum.pp_enum[e->value.dp_enum]);
            sf_buf_add(&b, ",");
            break;
        case PROP_STRUCT:
        case PROP_ARRAY:
            sf_buf_add(&b, "\"%d\":%s,", e->dpid, dp->prop.prop_cplx.value ? dp->prop.prop_cplx.value : "null");
            // The text is used up here: it is freed and cleared under the device mutex, so that no
            // later report can send it again or free it twice.
            pal_free(dp->prop.prop_cplx.value);
            dp->prop.prop_cplx.value = nullptr;
            break;
        default:
            break;
        }
        added++;
        if (with_time && e->time_stamp) {
            sf_buf_add(&t, "\"%d\":%u,", e->dpid, e->time_stamp);
            timed++;
        }
    }
    pal_mutex_unlock(dev->mutex);
    if (rt == 0 && added == 0)
        rt = SF_NO_VALID_DP;
    if (rt == 0 && (b.err || t.err))
        rt = -3;
    if (rt != 0) {
        pal_free(b.p);
        pal_free(t.p);
        return rt;
    }
    // Each DP ended with a comma, and the last one is turned into the closing brace:
    // {"1":true,"2":30, becomes {"1":true,"2":30}. This relies on at least one DP having been
    // added, which the check for added == 0 has made certain; the time object relies on timed
    // likewise.
    b.p[b.len - 1] = '}';
    msg->dps = b.p;
    if (timed) {
        t.p[t.len - 1] = '}';
        msg->time_str = t.p;
        PR_DEBUG("dp time:%s", t.p);
    } else {
        pal_free(t.p);
    }
    return 0;
}

int compose_raw(const raw_dp_rept *r, sf_rept_msg *msg)
{
    // A DP the route rule keeps off this channel is no error: msg->dps stays null and qx_dp_report
    // sends nothing.
    if (!sf_dp_rept_chan_allowed(r->dev_id, r->dpid, 1, nullptr))
        return 0;
    DEV_CNTL_N_S *dev = sf_get_dev(r->dev_id);
    DP_CNTL_S *dp = dev ? find_dp(dev, r->dpid) : nullptr;
    if (!dp) {
        PR_DEBUG("para err:%d", -6);
        return -6;
    }
    // The element carries no value. That is enough, because for raw DPs neither sf_dp_rept_verify
    // nor need_update reads one.
    obj_dp_data e = {};
    e.dpid = r->dpid;
    e.type = dp->dp_desc.prop_tp;
    pal_mutex_lock(dev->mutex);
    int filtered = rept_filter(msg, &e, dev, dp, sf_now_sec());
    pal_mutex_unlock(dev->mutex);
    if (filtered) {
        PR_DEBUG("raw dp filter:%d", r->dpid);
        return -24;
    }
    // For Bluetooth alone no text is needed, as qx_dp_report hands the caller's own report
    // structure to that channel.
    if (!(msg->chan & (SF_CHAN_MQ | SF_CHAN_LAN)))
        return 0;
    // Base64 makes 4 characters of every 3 bytes or part of them, and the rest is spare room. For
    // 10 bytes that is 12 + 4 + 21 = 37, with 16 characters and a terminator used. The text buffer
    // has 16 more for the braces, the quotes and the DP number, of which 10 are needed at most.
    size_t blen = (size_t)r->len / 3 * 4 + (r->len % 3 ? 4 : 0) + 21;
    unsigned char *b64 = (unsigned char *)pal_malloc(blen);
    char *text = (char *)pal_malloc(blen + 16);
    size_t olen = 0;
    if (!b64 || !text || mbedtls_base64_encode(b64, blen, &olen, r->data, r->len) != 0) {
        PR_ERR("Malloc err:%d", r->len);
        pal_free(b64);
        pal_free(text);
        return -3;
    }
    snprintf(text, blen + 16, "{\"%d\":\"%s\"}", r->dpid, (char *)b64);
    pal_free(b64);
    PR_DEBUG("Send dp:%d, RAW:%s, retrans:%d", r->dpid, text, r->retransmit);
    msg->dps = text;
    return 0;
}

// Brings the three report structures into one message. The type must match the structure behind
// rept, since the casts rest on it alone. An object report takes the common timeout and is always
// kept on failure; the other two bring their own settings.
void init_msg(uint8_t type, const void *rept, sf_rept_msg *msg)
{
    memset(msg, 0, sizeof *msg);
    msg->rept_type = type;
    msg->lan_allowed = 1;
    if (type == DP_REPT_OBJ) {
        const obj_dp_rept *o = (const obj_dp_rept *)rept;
        msg->dev_id = o->dev_id;
        msg->force_send = o->force_send;
        msg->timeout = g_sf.rept_timeout;
        msg->form = o->form;
        msg->add_seq = o->add_seq;
        msg->seq = o->seq;
        msg->keep_on_fail = 1;
        msg->cb = sf_mqtt_async_dp_cb;
    } else if (type == DP_REPT_RAW) {
        const raw_dp_rept *r = (const raw_dp_rept *)rept;
        msg->dev_id = r->dev_id;
        msg->force_send = 1;
        msg->timeout = r->timeout;
        msg->add_seq = r->add_seq;
        msg->seq = r->seq;
        msg->keep_on_fail = r->retransmit;
        // Borrowed from the caller, unlike the time text build_obj_dps allocates for a STAT
        // report. That is why time_str is freed for STAT reports only.
        msg->time_str = (char *)r->time_str;
        msg->cb = r->async ? sf_mqtt_async_dp_cb : nullptr;
    } else {
        const stat_dp_rept *s = (const stat_dp_rept *)rept;
        msg->dev_id = s->dev_id;
        msg->force_send = 1;
        msg->timeout = s->timeout;
        msg->add_seq = s->add_seq;
        msg->seq = s->seq;
        msg->keep_on_fail = s->keep_on_fail;
    }
}

// Composes the report once more with all DPs that pass verification, for callbacks that want more
// than the changed ones. It frees the text that was sent, so it may run only after rept_wait,
// which still reads that text to set the DP states. If composing fails, msg->dps may be left null.
void recompose_full(const void *rept, sf_rept_msg *msg)
{
    msg->compose_for_cbs = 1;
    pal_free(msg->dps);
    msg->dps = nullptr;
    if (msg->rept_type == DP_REPT_STAT) {
        pal_free(msg->time_str);
        msg->time_str = nullptr;
    }
    // All channels are set whatever is connected, because the compose functions produce no text
    // without the cloud or LAN bit.
    msg->chan = SF_CHAN_MQ | SF_CHAN_LAN | SF_CHAN_BLE;
    int rt = __dp_compose_data(rept, msg);
    if (rt != 0)
        PR_DEBUG("__dp_compose_data null, ret:%d", rt);
}

} // namespace

// Appends formatted text and grows the buffer as needed. Once err is set, further calls do
// nothing, so a caller can add many pieces and check err once at the end; the buffer is still
// there then and has to be freed by the caller.
void sf_buf_add(sf_buf *b, const char *fmt, ...)
{
    if (b->err)
        return;
    for (;;) {
        // The argument list is started anew on each pass because vsnprintf uses it up, and the
        // text may have to be formatted a second time after growing.
        va_list ap;
        va_start(ap, fmt);
        size_t room = b->cap - b->len;
        // Without a buffer this call only measures the text; the second pass then writes it.
        int n = vsnprintf(b->p ? b->p + b->len : nullptr, b->p ? room : 0, fmt, ap);
        va_end(ap);
        if (n < 0) {
            b->err = 1;
            return;
        }
        if (b->p && (size_t)n < room) {
            b->len += (size_t)n;
            return;
        }
        // Doubles until the old text, the new one and the terminator fit: with 120 bytes used and
        // 20 to add, 128 is too small for 141, so 256 is taken.
        size_t cap = b->cap ? b->cap : 128;
        while (cap < b->len + (size_t)n + 1)
            cap *= 2;
        char *p = (char *)pal_malloc(cap);
        if (!p) {
            b->err = 1;
            return;
        }
        if (b->p)
            memcpy(p, b->p, b->len + 1);
        pal_free(b->p);
        b->p = p;
        b->cap = cap;
    }
}

// A text as a JSON string: quotes, backslashes and control characters escaped.
void sf_buf_add_json_str(sf_buf *b, const char *s)
{
    sf_buf_add(b, "\"");
    for (const unsigned char *p = (const unsigned char *)s; *p && !b->err; p++) {
        switch (*p) {
        case '"':
            sf_buf_add(b, "\\\"");
            break;
        case '\\':
            sf_buf_add(b, "\\\\");
            break;
        case '\n':
            sf_buf_add(b, "\\n");
            break;
        case '\r':
            sf_buf_add(b, "\\r");
            break;
        case '\t':
            sf_buf_add(b, "\\t");
            break;
        case '\b':
            sf_buf_add(b, "\\b");
            break;
        case '\f':
            sf_buf_add(b, "\\f");
            break;
        default:
            if (*p < 0x20)
                sf_buf_add(b, "\\u%04x", *p);
            else
                sf_buf_add(b, "%c", *p);
        }
    }
    sf_buf_add(b, "\"");
}

// Wraps a "dps" object into the full report text, such as
// {"dps":{"1":true},"cid":"ab","t":{"1":500},"seq":"7","type":"sync"}. The parts dps and time_str
// go in unescaped and must already be JSON. On success the caller owns the text in out.
int __sf_add_devid_time_to_dpstr(const char *dev_id, const char *dps, const char *time_str, const char *form,
                                 uint8_t add_seq, uint32_t seq, char **out)
{
    if (!dev_id || !dps || !out)
        return -2;
    sf_buf b = {};
    if (!strcasecmp(dev_id, sf_gw_id())) {
        sf_buf_add(&b, "{\"dps\":%s", dps);
    } else {
        sf_buf_add(&b, "{\"dps\":%s,\"cid\":", dps);
        sf_buf_add_json_str(&b, dev_id);
    }
    if (time_str)
        sf_buf_add(&b, ",\"t\":%s", time_str);
    if (add_seq)
        sf_buf_add(&b, ",\"seq\":\"%u\"", seq);
    if (form)
        sf_buf_add(&b, ",\"type\":\"%s\"", form);
    sf_buf_add(&b, "}");
    if (b.err) {
        PR_ERR("Malloc err:%d", (int)(strlen(dps) + 128));
        pal_free(b.p);
        return -3;
    }
    *out = b.p;
    return 0;
}

// Puts the text behind an 8 byte header: 4 bytes of serial, 4 bytes of length. The text "abc"
// gives an allocation of 12 bytes, of which 11 are declared to cr_rfc_data. On success the buffer
// belongs to the block; if the block cannot be made, it is freed here.
int __sf_mk_rfc_msg_data_seq(const char *text, uint32_t len, RFC_DATA_S **out, uint32_t serial)
{
    if (len == 0) {
        PR_ERR("src_len:0");
        return -1;
    }
    uint8_t *data = (uint8_t *)pal_malloc((size_t)len + 9);
    if (!data) {
        PR_ERR("malloc err:%d", len + 9);
        return -3;
    }
    memcpy(data, &serial, 4);
    memcpy(data + 4, &len, 4);
    memcpy(data + 8, text, len);
    // The terminator lies outside the declared length, but sf_mqtt_async_dp_cb reads the text as a
    // C string straight from the block and depends on it.
    data[8 + len] = 0;
    RFC_DATA_S *blk = cr_rfc_data(data, len + 8, 0, 2);
    if (!blk) {
        PR_ERR("cr_rfc_data err:%d", -3);
        pal_free(data);
        return -3;
    }
    *out = blk;
    return 0;
}

int __sf_mk_rfc_msg_data(const char *text, uint32_t len, RFC_DATA_S **out)
{
    // Checked here as well, so that an empty text does not use up a serial number.
    if (len == 0) {
        PR_ERR("len:0");
        return -1;
    }
    return __sf_mk_rfc_msg_data_seq(text, len, out, sf_get_serial_no());
}

// Adds bits to what is already in chan, so the caller has to clear it first. Cloud and LAN may be
// set together, but Bluetooth is added only if neither is there, which lets qx_dp_report test for
// it with a plain comparison.
int sf_get_rept_chan(uint32_t *chan)
{
    if (!chan)
        return -2;
    if (sf_mq_up())
        *chan |= SF_CHAN_MQ;
    if (g_sf_link.lan_valid_conn_num && g_sf_link.lan_valid_conn_num() > 0)
        *chan |= SF_CHAN_LAN;
    else if (g_sf_link.ble_is_connected && g_sf_link.ble_is_connected() && !(*chan & SF_CHAN_MQ))
        *chan |= SF_CHAN_BLE;
    return 0;
}

int sf_set_dp_id_rule(uint32_t rule)
{
    s_route_rule = rule;
    PR_NOTICE("set dp id rule:%d", rule & 0xFF);
    return 0;
}

uint32_t sf_get_dp_id_rule(void)
{
    return s_route_rule;
}

// For chan 5, the Bluetooth side, a DP passes if the cloud is down or its route is 1 or 2. For
// chan 1, the cloud side, a known DP always passes, and the route only selects the trace line. An
// unknown DP or another chan value is refused, but only while the rule bit is set. These chan
// values are not the SF_CHAN bits.
int sf_dp_rept_chan_allowed(const char *dev_id, uint8_t dpid, uint8_t chan, const DP_CNTL_S *dp)
{
    if (!(s_route_rule & 1))
        return 1;
    if (!dp) {
        DEV_CNTL_N_S *dev = sf_get_dev(dev_id);
        dp = dev ? find_dp(dev, dpid) : nullptr;
    }
    if (dp && chan == 5) {
        if (!sf_mq_up()) {
            PR_TRACE("rept all dp by bt");
            return 1;
        }
        if (dp->dp_desc.route == 1 || dp->dp_desc.route == 2) {
            PR_TRACE("rept dp from route by bt");
            return 1;
        }
    } else if (dp && chan == 1) {
        int ble = g_sf_link.ble_is_connected && g_sf_link.ble_is_connected();
        if (ble && dp->dp_desc.route == 0)
            PR_TRACE("rept dp from route by mq");
        else
            PR_TRACE("rept all dp by mq");
        return 1;
    }
    PR_TRACE("rept default");
    return 0;
}

// With period 60, limit 10 and first_t 1000, ten counted reports block an eleventh at 1030, while
// at 1060 the window is over and it passes. The unsigned difference stays right when the clock
// value wraps around.
int sf_dp_flow_ctrl(uint8_t dpid, const DP_RATE_RULE_S *r, uint32_t now)
{
    if (r->period != 0 && now - r->first_t < r->period && r->rept_cnt >= r->limit) {
        PR_DEBUG("Flow Ctrl filterd. DP ID:%d, curr_t:%u, first_t:%u, period:%d, send:%d lmt:%d ", dpid, now,
                 r->first_t, r->period, r->rept_cnt, r->limit);
        return 1;
    }
    return 0;
}

// Seconds until no rule blocks the DP any more, which is the longest of the remaining times. A
// short rule with 6 seconds left and a shared rule with 40 left give 40; 0 means that the DP may
// be sent now.
uint32_t sf_dp_flow_wait(const DP_CNTL_S *dp, uint32_t now)
{
    const DP_RATE_RULE_S *rules[] = {&dp->short_rule, &dp->long_rule, kora_devos_get_all_dp_rate_rule()};
    uint32_t wait = 0;
    for (const DP_RATE_RULE_S *r : rules) {
        uint32_t in = now - r->first_t;
        if (r->period != 0 && in < r->period && r->rept_cnt >= r->limit && r->period - in > wait)
            wait = r->period - in;
    }
    return wait;
}

// Returns 1 if the DP may be reported with this value, the opposite sense to rept_filter. A STAT
// report may name object and raw DPs, while the other two types accept only their own kind.
int sf_dp_rept_verify(uint8_t type, const obj_dp_data *e, const DP_CNTL_S *dp)
{
    if (dp->dp_desc.mode == 1 || (type == DP_REPT_OBJ && dp->dp_desc.type != T_OBJ) ||
        (type == DP_REPT_RAW && dp->dp_desc.type != T_RAW)) {
        PR_ERR("DP ID:%d Verify Fail:%d %d %d", dp->dp_desc.id, dp->dp_desc.mode, type, dp->dp_desc.type);
        return 0;
    }
    if (dp->dp_desc.type == T_RAW)
        return 1;
    if (dp->dp_desc.type == T_FILE) {
        PR_ERR("file not support");
        return 0;
    }
    if (dp->dp_desc.type != T_OBJ) {
        PR_ERR("type err:%d", dp->dp_desc.type);
        return 0;
    }
    switch (dp->dp_desc.prop_tp) {
    case PROP_BOOL:
        if (e->value.dp_bool != 0 && e->value.dp_bool != 1) {
            PR_ERR("bool check err,val:%u", (unsigned)e->value.dp_bool);
            return 0;
        }
        return 1;
    case PROP_VALUE:
        if (e->value.dp_value < dp->prop.prop_value.min || e->value.dp_value > dp->prop.prop_value.max) {
            PR_ERR("value check err:%d[%d,%d]", e->value.dp_value, dp->prop.prop_value.min, dp->prop.prop_value.max);
            return 0;
        }
        return 1;
    case PROP_STR:
        // The limit is compared with the length in bytes, so a character that takes several bytes
        // in UTF-8 counts more than once.
        if (!e->value.dp_str || strlen(e->value.dp_str) > dp->prop.prop_str.max_len) {
            PR_ERR("str check err %s %d", e->value.dp_str ? e->value.dp_str : "", dp->prop.prop_str.max_len);
            return 0;
        }
        return 1;
    case PROP_ENUM:
        if (e->value.dp_enum >= (uint32_t)dp->prop.prop_enum.cnt) {
            PR_ERR("enum check err:%d %d", e->value.dp_enum, dp->prop.prop_enum.cnt);
            return 0;
        }
        return 1;
    case PROP_BITMAP:
    case PROP_STRUCT:
    // Nothing is checked for these here; the length of a struct is compared with its schema in
    // need_update.
    case PROP_ARRAY:
        return 1;
    default:
        PR_ERR("prop_tp err:%d", dp->dp_desc.prop_tp);
        return 0;
    }
}

int sf_compose_obj_dps(const char *dev_id, const obj_dp_data *dps, uint32_t cnt, sf_rept_msg *msg)
{
    if (!dps || cnt == 0 || cnt > 256) {
        PR_ERR("para null");
        return -2;
    }
    uint8_t *sel = (uint8_t *)pal_malloc(256);
    if (!sel)
        return -3;
    uint32_t nsel = 0;
    int rt = select_obj_dps(dev_id, dps, cnt, msg, sel, &nsel);
    // With Bluetooth alone the result is 0 and msg->dps stays null, but the filters have run, so
    // the new values are stored and the states set to 1.
    if (rt == 0 && (msg->chan & (SF_CHAN_MQ | SF_CHAN_LAN)))
        rt = build_obj_dps(dev_id, dps, sel, nsel, msg);
    pal_free(sel);
    return rt;
}

int __dp_compose_data(const void *rept, sf_rept_msg *msg)
{
    if (msg->rept_type == DP_REPT_RAW)
        return compose_raw((const raw_dp_rept *)rept, msg);
    if (msg->rept_type == DP_REPT_STAT) {
        const stat_dp_rept *s = (const stat_dp_rept *)rept;
        return sf_compose_obj_dps(s->dev_id, s->dps, s->dps_cnt, msg);
    }
    const obj_dp_rept *o = (const obj_dp_rept *)rept;
    return sf_compose_obj_dps(o->dev_id, o->dps, o->dps_cnt, msg);
}

// Composes one DP without touching the engine's stored values, states or rate counters. On success
// the caller owns the text in out.
int sf_compose_single_dp(const char *dev_id, const obj_dp_data *d, char **out)
{
    sf_rept_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.rept_type = DP_REPT_CMD_COMPOSE;
    msg.chan = SF_CHAN_MQ | SF_CHAN_LAN | SF_CHAN_BLE;
    int rt = sf_compose_obj_dps(dev_id, d, 1, &msg);
    if (rt != 0)
        return rt;
    *out = msg.dps;
    return 0;
}

int sf_dp_set_pv_stat_text(const char *text, uint8_t stat, int count, uint32_t *raw_cnt)
{
    return set_pv_stat_of_text(text, stat, count, raw_cnt, nullptr);
}

// Settles the DPs of a report once its outcome is known: 3 when acknowledged; after a failure 1 if
// the value is to be kept for later, or 0 if not. Only success uses up the rate allowance. The
// serial keeps the outcome away from DPs that a newer report has taken over.
void sf_rept_done_mark(const char *dev_id, sf_rept_msg *msg, int ok, uint32_t serial)
{
    if (msg->rept_type > DP_REPT_STAT || !msg->dps)
        return;
    cJSON *dps = cJSON_Parse(msg->dps);
    if (!dps)
        return;
    if (ok)
        set_pv_stat(dev_id, dps, 3, 1, nullptr, &serial);
    else
        set_pv_stat(dev_id, dps, msg->keep_on_fail ? 1 : 0, 0, nullptr, &serial);
    cJSON_Delete(dps);
    if (!ok && msg->rept_type != DP_REPT_RAW)
        sf_dp_sync_restart();
}

void sf_rept_lock(void)
{
    if (g_sf.rept_mutex)
        pal_mutex_lock(g_sf.rept_mutex);
}

void sf_rept_unlock(void)
{
    if (g_sf.rept_mutex)
        pal_mutex_unlock(g_sf.rept_mutex);
}

void sf_mqtt_async_dp_cb(int result, void *arg)
{
    RFC_DATA_S *blk = (RFC_DATA_S *)arg;
    PR_TRACE("mqtt async dp cb %d", result);
    if (!blk || !blk->data) {
        PR_ERR("para null");
        return;
    }
    // The text starts behind the 8 byte header written by __sf_mk_rfc_msg_data_seq, and the serial
    // is its first 4 bytes. Without that serial an old answer could overwrite the state set by a
    // newer report.
    const char *text = (const char *)blk->data + 8;
    uint32_t serial;
    memcpy(&serial, blk->data, 4);
    if (result == 0)
        PR_DEBUG("msg_data:%s, mqtt async dp cb:%d", text, result);
    uint32_t raw = 0;
    int rt = set_pv_stat_of_text(text, result == 0 ? 3 : 1, result == 0, &raw, &serial);
    if (rt == 0 && raw > 0 && g_sf.raw_rept_cb) {
        PR_DEBUG("raw dp async rept cb, ret:0x%x", result);
        g_sf.raw_rept_cb(result, text);
    }
    // Gives up the reference that rept_send left to this callback. It has to come after
    // raw_rept_cb, because text points into the block.
    rfc_data_release(blk);
    if (rt == 0 && raw == 0 && result != 0)
        sf_dp_sync_restart();
    sf_dp_kept_slot_freed();
}

namespace {

// Both copies of a composed message, up to the cloud copy's publish. A synchronous message whose
// publish went out sets *waiting: its caller waits for the answer (rept_wait), with the report
// lock released.
int rept_send(sf_rept_msg *msg, uint32_t *serial_out, int *waiting)
{
    DEV_CNTL_N_S *dev = sf_get_dev(msg->dev_id);
    if (!dev) {
        PR_ERR("dev_cntl null");
        return -6;
    }
    PR_DEBUG("dp rept_type:%d, data:%s", msg->rept_type, msg->dps ? msg->dps : "");
    if (!msg->dps)
        return SF_NO_VALID_DP;
    const char *id = sf_is_gw_id(msg->dev_id) ? sf_gw_id() : msg->dev_id;
    if (!sf_is_gw_id(msg->dev_id) && g_sf.dev_ops && !g_sf.dev_ops->dev_bound(id)) {
        PR_ERR("devID:%s Not Bind", id);
        return SF_DEV_NOT_BIND;
    }
    const char *form = msg->form == 1 ? "query" : msg->form == 2 ? "sync" : nullptr;
    if (form)
        PR_DEBUG("rept form:%s", form);
    // One serial serves the LAN copy, the cloud copy and the DP states, so that the answer can be
    // matched to the DPs it belongs to.
    uint32_t serial = sf_get_serial_no();
    *serial_out = serial;
    const char *mark_id = sf_is_gw_id(msg->dev_id) ? nullptr : msg->dev_id;
    // Must come before the publish: the answer may arrive on another thread before dp_report_async
    // returns, and set_pv_stat ignores it unless the DPs already carry this serial and state 2.
    mark_sent(mark_id, msg, serial);
    int rt = 0;
    if ((msg->chan & SF_CHAN_LAN) && msg->lan_allowed) {
        char *text = nullptr;
        // The LAN copy is made without the time stamps; only the cloud copy below gets
        // msg->time_str.
        rt = __sf_add_devid_time_to_dpstr(id, msg->dps, nullptr, form, msg->add_seq, msg->seq, &text);
        RFC_DATA_S *blk = nullptr;
        if (rt != 0) {
            PR_ERR("add devid fail:%d", rt);
        } else {
            rt = __sf_mk_rfc_msg_data_seq(text, (uint32_t)strlen(text), &blk, serial);
            pal_free(text);
            if (rt != 0)
                PR_ERR("md lan rfc err:%d", rt);
        }
        if (rt != 0) {
            sf_rept_done_mark(mark_id, msg, 0, serial);
            return rt;
        }
        // A LAN copy that cannot be posted does not fail the report, and having no client is not
        // even logged; the cloud copy is still tried.
        int p = g_sf_link.lan_data_report_post ? g_sf_link.lan_data_report_post(blk) : SF_LAN_NO_CLIENT;
        if (p != 0) {
            // The post did not take the block over, so its reference is given up here too, in
            // addition to this function's own below.
            rfc_data_release(blk);
            if (p != SF_LAN_NO_CLIENT)
                PR_ERR("lan_dp rept err:%d", p);
        }
        rfc_data_release(blk);
    }
    if (!(msg->chan & SF_CHAN_MQ)) {
        if (sf_mq_up())
            return 0;
        // Delivery on the LAN alone does not settle the DPs: with the cloud down they go back from
        // 2 to 1, or to 0 if the report is not kept, so that the next report sends them even if
        // unchanged.
        sf_rept_done_mark(mark_id, msg, 0, serial);
        return SF_MQ_OFFLINE;
    }
    char *text = nullptr;
    rt = __sf_add_devid_time_to_dpstr(id, msg->dps, msg->time_str, form, msg->add_seq, msg->seq, &text);
    if (rt != 0) {
        PR_ERR("add devid time err:%d", rt);
        sf_rept_done_mark(mark_id, msg, 0, serial);
        return rt;
    }
    RFC_DATA_S *blk = nullptr;
    rt = __sf_mk_rfc_msg_data_seq(text, (uint32_t)strlen(text), &blk, serial);
    pal_free(text);
    if (rt != 0) {
        PR_ERR("md rfc err:%d", rt);
        sf_rept_done_mark(mark_id, msg, 0, serial);
        return rt;
    }
    void *arg;
    SF_PUB_CB cb;
    if (msg->sync) {
        arg = msg->sync;
        cb = sync_done_cb;
        // A synchronous callback gets the wait context and never sees the block, so the reference
        // meant for the callback is given up now. An asynchronous callback receives the block and
        // releases it itself.
        rfc_data_release(blk);
    } else {
        arg = blk;
        cb = msg->cb ? msg->cb : sf_mqtt_async_dp_cb;
    }
    rt = g_sf_link.dp_report_async ? g_sf_link.dp_report_async(blk, msg->timeout, cb, arg) : SF_MQ_OFFLINE;
    if (rt != 0) {
        // The publish was refused, so the callback's reference falls to this function as well. On
        // each way through the cloud part the block is released exactly twice in total.
        if (!msg->sync)
            rfc_data_release(blk);
        rfc_data_release(blk);
        if (msg->keep_on_fail && msg->rept_type != DP_REPT_RAW) {
            // Its DPs are kept (state 1): one line per burst of such failures, not one per report.
            msg->kept = 1;
            sf_dp_kept_log(rt);
        } else {
            PR_ERR("mqtt async send err:%d", rt);
        }
        sf_rept_done_mark(mark_id, msg, 0, serial);
        return rt;
    }
    rfc_data_release(blk);
    *waiting = msg->sync != nullptr;
    return 0;
}

int rept_wait(sf_rept_msg *msg, uint32_t serial)
{
    // The wait has no time limit and is repeated on error because sync_done_cb writes into a
    // context on the caller's stack; returning early would let it write into a frame that is gone.
    while (kora_hal_semaphore_wait(msg->sync->sem, PAL_SEM_WAIT_FOREVER) != 0) {
    }
    sf_rept_done_mark(sf_is_gw_id(msg->dev_id) ? nullptr : msg->dev_id, msg, msg->sync->result == 0, serial);
    return msg->sync->result;
}

} // namespace

// For messages that are already composed. It returns the cloud's result if msg->sync is set and
// the publish went out, and otherwise the result of handing the message over.
int sf_dp_rept_send(sf_rept_msg *msg)
{
    uint32_t serial = 0;
    int waiting = 0;
    int rt = rept_send(msg, &serial, &waiting);
    return waiting ? rept_wait(msg, serial) : rt;
}

// Entry point for all reports: pre callbacks, compose, send, wait if synchronous, then post
// callbacks. A raw report without async and every STAT report block the calling thread until the
// cloud's answer is in.
int qx_dp_report(uint8_t type, const void *rept)
{
    dp_rept_cb_data cbd = {type, rept, nullptr, 0};
    if (s_matter_cb) {
        int r = s_matter_cb(&cbd);
        if (r != 0)
            PR_ERR("g_dev_matter_report_cb err:%d", r);
    }
    if (kora_iot_get_gw_wsm()->stat < 2) {
        PR_DEBUG("dp filtered, dev no act");
        return -1;
    }
    bool valid = false;
    if (rept && type == DP_REPT_OBJ)
        valid = ((const obj_dp_rept *)rept)->dps && ((const obj_dp_rept *)rept)->dps_cnt;
    else if (rept && type == DP_REPT_RAW)
        valid = ((const raw_dp_rept *)rept)->data && ((const raw_dp_rept *)rept)->len;
    else if (rept && type == DP_REPT_STAT)
        valid = ((const stat_dp_rept *)rept)->dps && ((const stat_dp_rept *)rept)->dps_cnt;
    if (!valid) {
        PR_ERR("qx_dp_report para invalid");
        return -2;
    }
    cbd.form = type == DP_REPT_OBJ ? ((const obj_dp_rept *)rept)->form : 0;
    for (uint32_t i = 0; i < g_sf.rept_cb_cnt; i++) {
        if (!g_sf.rept_cbs[i].dp_rept_pre_cb)
            continue;
        int r = g_sf.rept_cbs[i].dp_rept_pre_cb(&cbd);
        if (r != 0) {
            PR_DEBUG("dp_rept_pre_cb ret:%d, func:0x%x", r, (unsigned)(uintptr_t)g_sf.rept_cbs[i].dp_rept_pre_cb);
            // A pre callback can stop the report before any value is stored. With SF_SILENT_DROP
            // the caller sees success; either way no post callback runs.
            return r == SF_SILENT_DROP ? 0 : r;
        }
    }
    sf_rept_msg msg;
    init_msg(type, rept, &msg);
    bool sync = (type == DP_REPT_RAW && !((const raw_dp_rept *)rept)->async) || type == DP_REPT_STAT;
    sf_sync_ctx ctx = {};
    if (sync) {
        int r = kora_hal_semaphore_create_init(&ctx.sem, 0, 10);
        if (r != 0) {
            PR_ERR("create seme err: %d", r);
            PR_ERR("get dp uni data err:%d", r);
            return r;
        }
        msg.sync = &ctx;
    }
    // The values taken and sent under the report lock: the cloud gets them in this order.
    sf_rept_lock();
    sf_get_rept_chan(&msg.chan);
    PR_DEBUG("rept chan:%d", msg.chan);
    int rt = __dp_compose_data(rept, &msg);
    int waiting = 0;
    uint32_t serial = 0;
    bool sent = false, ble = false;
    if (rt != 0) {
        PR_DEBUG("dp compose null, ret:%d", rt);
    } else if (msg.chan & (SF_CHAN_MQ | SF_CHAN_LAN)) {
        if (msg.dps) {
            rt = rept_send(&msg, &serial, &waiting);
            sent = true;
        }
    } else if (msg.chan == SF_CHAN_BLE) {
        ble = true;
    } else {
        rt = SF_NO_CHANNEL;
    }
    // Released before the wait, or one report waiting for its answer would hold up all the others.
    // The serial check in set_pv_stat covers newer reports that go out meanwhile.
    sf_rept_unlock();
    if (waiting)
        rt = rept_wait(&msg, serial);
    if (sent) {
        if (rt != 0 && !msg.kept)
            PR_ERR("dp_report err:%d", rt);
        cbd.dps_str = msg.dps;
    }
    if (ble && g_sf_link.ble_dp_report)
        rt = g_sf_link.ble_dp_report(type, rept);
    bool full = false;
    for (uint32_t i = 0; i < g_sf.rept_cb_cnt; i++)
        full = full || g_sf.rept_cbs[i].need_full_data;
    if (full) {
        recompose_full(rept, &msg);
        // The earlier pointer was freed by recompose_full and has to be replaced. After a report
        // over Bluetooth, this is also how the callbacks get a text at all.
        cbd.dps_str = msg.dps;
    }
    // A report whose DPs were all filtered out, for example because nothing changed, counts as
    // success for the caller and the post callbacks.
    if (rt == SF_NO_VALID_DP)
        rt = 0;
    for (uint32_t i = 0; i < g_sf.rept_cb_cnt; i++) {
        if (!g_sf.rept_cbs[i].dp_rept_post_cb)
            continue;
        int r = g_sf.rept_cbs[i].dp_rept_post_cb(rt, &cbd);
        if (r != 0)
            PR_ERR("dp_rept_post_cb err:%d, func:0x%x", r, (unsigned)(uintptr_t)g_sf.rept_cbs[i].dp_rept_post_cb);
    }
    // The callbacks were given this same buffer as dps_str, so one that needs the text after it
    // returns must have made a copy.
    pal_free(msg.dps);
    if (type == DP_REPT_STAT)
        pal_free(msg.time_str);
    if (ctx.sem)
        pal_semaphore_release(ctx.sem);
    return rt;
}

// The table is allocated on first use and entries are copied into it, so the caller's structure
// need not stay alive. Callbacks run in the order they were registered, and there is no removal;
// once the table is full, -22 is returned.
int sf_regist_dp_rept_cb(const sf_dp_rept_cbs *cbs)
{
    if (!cbs)
        return -2;
    if (!g_sf.rept_cbs) {
        g_sf.rept_cbs = (sf_dp_rept_cbs *)pal_calloc(SF_REPT_CB_MAX, sizeof(sf_dp_rept_cbs));
        if (!g_sf.rept_cbs)
            return -3;
    }
    if (g_sf.rept_cb_cnt >= SF_REPT_CB_MAX)
        return -22;
    g_sf.rept_cbs[g_sf.rept_cb_cnt++] = *cbs;
    return 0;
}

// Applies to object reports only, from the next one on; raw and STAT reports carry their own
// timeout.
int sf_set_rept_timeout(uint32_t timeout)
{
    g_sf.rept_timeout = timeout;
    return 0;
}

// Called from sf_mqtt_async_dp_cb for reports that name at least one raw DP. The text is valid
// only during the call, and passing null switches the callback off.
int sf_set_raw_async_rept_cb(void (*cb)(int result, const char *text))
{
    g_sf.raw_rept_cb = cb;
    return 0;
}

int sf_reg_dev_matter_report_cb(int (*cb)(const dp_rept_cb_data *d))
{
    // Null is refused, so a registered callback can be replaced by another one but not taken out.
    if (!cb) {
        PR_ERR("cb is null");
        return -2;
    }
    s_matter_cb = cb;
    return 0;
}

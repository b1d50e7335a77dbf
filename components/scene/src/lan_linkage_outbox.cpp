// The LAN event path's outbox: one record per DP report, from the report until it ran on the
// master's LAN rules or failed visibly (see the header).
#include "lan_linkage_outbox.h"

#include "lan_cluster_base.h"
#include "lan_dev_base.h"
#include "lan_dp_report.h"
#include "lan_scene_linkage.h"
#include "lan_simple_mq.h"
#include "pal_log.h"
#include "pal_system.h"
#include "scene_json_text.h"
#include "scene_linkage_dp_detect.h"
#include "scene_linkage_rule_exe.h"
#include "scene_linkage_rule_sync.h"
#include "thread_pool.h"
#include "thread_pool_temp.h"
#include "uni_burst.h"
#include "uni_time.h"
#include "uni_utilities.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// A burst of drops of one device ends once none came for this long.
#define OB_BURST_QUIET_S 5

struct ob_rec {
    uint8_t dest;
    uint8_t state;
    std::string rid;
    std::string gw_id; // the reporting gateway (on a member: this one)
    std::string dev_id;
    cJSON *dps; // owned: an object of at least one named member
    int query;
    uint32_t at;      // when reported (monotonic seconds)
    uint32_t msg;     // in flight: the id of the message that carries it (the messaging layer's arg)
    std::string peer; // in flight: the master it went to
};

// The report ids run from one gateway in the last LAN_OUTBOX_TTL_S, oldest first.
struct sender_runs {
    std::deque<std::pair<std::string, uint32_t>> order;
    std::unordered_set<std::string> ids;
};

struct outbox {
    std::mutex mu;      // every field below
    std::mutex send_mu; // the order of the member's sends: held across a hand-over, taken before mu
    bool inited = false;
    std::string gw_id;
    void *hdl = nullptr;
    std::list<ob_rec> recs; // in report order
    int values = 0;         // DP values of the kept records
    std::map<std::string, sender_runs> runs;
    std::string mute; // the master whose tries were given up, until it is heard again
    uint32_t boot = 0;
    uint32_t next_rid = 0;
    uint32_t next_msg = 0;
    uint64_t resume_ms = 0; // after a refusal or a discard nothing is handed over before this (uptime)
    GW_THREAD_POOL_TEMP_HDL_S *temp = nullptr;
    uint32_t sweep_due = 0; // when the next sweep is set for (0: none)
    uint32_t members_due = 0; // a new master waits for its members until then (0: no wait)
    bool pump_set = false;
    // The executor takes queued rules on its own thread: a fence posted there behind them tells when
    // it has (and so when the detection table knows their devices). The rules may run once the
    // fence of the rule synchronisation's current epoch came back.
    GW_THREAD_POOL_HDL_S *exe = nullptr;
    uint16_t fence_id = 0;
    uint32_t fence_epoch = 0;  // the epoch of the last fence posted
    uint32_t caught_epoch = 0; // the epoch of the last fence that came back
    uni_burst_log drops{OB_BURST_QUIET_S};
    uint64_t fetch_asked = 0; // when the rules were last asked for (ms of uptime, 0: never)
};

outbox s;

uint32_t now_sec(void)
{
    uint32_t now = 0;
    uni_get_system_time(&now, nullptr);
    return now;
}

bool too_old(uint32_t at, uint32_t now) { return now - at > LAN_OUTBOX_TTL_S; }

int members(const cJSON *obj)
{
    int n = 0;
    for (const cJSON *it = obj ? obj->child : nullptr; it; it = it->next)
        n++;
    return n;
}

const char *hold_name(uint8_t dest)
{
    return dest == LAN_OUTBOX_TO_RULES ? "dp reports waiting for the LAN rules" : "held dp reports";
}

std::string print(const cJSON *obj)
{
    char *t = cJSON_PrintUnformatted(obj);
    std::string out = t ? t : "";
    cJSON_free(t);
    return out;
}

// ---- warnings, one line per burst ----

// A burst's key is its end line's subject and its kind, "subject\nkind": the first line is the
// caller's, the end line counts the rest.
void write_ended_locked(const std::vector<uni_burst_end> &ended)
{
    for (const uni_burst_end &e : ended) {
        size_t cut = e.key.find('\n');
        std::string subject = e.key.substr(0, cut);
        std::string kind = cut == std::string::npos ? "" : e.key.substr(cut + 1);
        PR_WARN("%s: %u more %s", subject.c_str(), (unsigned)e.count, kind.c_str());
    }
}

// One warning of the burst (subject, kind): true when it starts one (the caller writes its line).
bool burst_locked(const std::string &subject, const std::string &kind, uint32_t now)
{
    std::vector<uni_burst_end> ended;
    bool first = s.drops.note(subject + "\n" + kind, now, &ended);
    write_ended_locked(ended);
    return first;
}

// One DP value of the record's device dropped (why: the reason, for the burst's first line).
void note_drop_locked(uint8_t dest, const std::string &dev, const char *dp, const char *why, uint32_t now)
{
    if (burst_locked(hold_name(dest), "dp values of " + dev + " dropped", now))
        PR_WARN("%s: dp %s of %s dropped, %s", hold_name(dest), dp ? dp : "", dev.c_str(), why);
}

void drop_rec_values_locked(const ob_rec &r, const char *why, uint32_t now)
{
    for (const cJSON *it = r.dps->child; it; it = it->next)
        note_drop_locked(r.dest, r.dev_id, it->string, why, now);
}

std::list<ob_rec>::iterator erase_locked(std::list<ob_rec>::iterator it)
{
    if (it->state == LAN_OUTBOX_KEPT)
        s.values -= members(it->dps);
    cJSON_Delete(it->dps);
    return s.recs.erase(it);
}

void set_state_locked(ob_rec &r, uint8_t state)
{
    if (r.state == state)
        return;
    if (state == LAN_OUTBOX_KEPT)
        s.values += members(r.dps);
    else if (r.state == LAN_OUTBOX_KEPT)
        s.values -= members(r.dps);
    r.state = state;
    if (state == LAN_OUTBOX_KEPT) {
        r.msg = 0; // a later word of the message that carried it is not its own any more
        r.peer.clear();
    }
}

// Records kept longer than the bound go (each value counted in its device's burst); one in flight
// that long was lost by the messaging layer without a word.
void expire_locked(uint32_t now)
{
    for (auto it = s.recs.begin(); it != s.recs.end();) {
        if (!too_old(it->at, now)) {
            ++it;
            continue;
        }
        if (it->state == LAN_OUTBOX_IN_FLIGHT) {
            if (burst_locked("dp reports to the master " + it->peer, "unconfirmed ones dropped", now))
                PR_WARN("dp report of %s to the master %s not confirmed: dropped, older than %d s", it->dev_id.c_str(),
                        it->peer.c_str(), LAN_OUTBOX_TTL_S);
        } else {
            drop_rec_values_locked(*it, "kept longer than 120 s", now);
        }
        it = erase_locked(it);
    }
}

// Room for n more kept values: the oldest kept values go.
void make_room_locked(int n, uint32_t now)
{
    while (s.values + n > LAN_OUTBOX_VALUES_MAX) {
        auto it = s.recs.begin();
        while (it != s.recs.end() && it->state != LAN_OUTBOX_KEPT)
            ++it;
        if (it == s.recs.end())
            return;
        cJSON *first = it->dps->child;
        note_drop_locked(it->dest, it->dev_id, first->string, "the hold is full", now);
        cJSON_Delete(cJSON_DetachItemViaPointer(it->dps, first));
        s.values--;
        if (!it->dps->child)
            erase_locked(it);
    }
}

// The record, kept, in report order (after every record reported at the same time or before; the
// clock's wrap counts as time passing). The caller bounded the values.
void insert_locked(ob_rec &&r)
{
    auto pos = s.recs.end();
    while (pos != s.recs.begin()) {
        auto prev = std::prev(pos);
        if ((int32_t)(prev->at - r.at) <= 0)
            break;
        pos = prev;
    }
    r.state = LAN_OUTBOX_KEPT;
    s.values += members(r.dps);
    s.recs.insert(pos, std::move(r));
}

// The DP object text parsed, without unnamed members (they cannot be DPs); null when no object.
cJSON *parse_dps(const char *dps)
{
    cJSON *obj = cJSON_Parse(dps);
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return nullptr;
    }
    for (cJSON *it = obj->child; it;) {
        cJSON *next = it->next;
        if (!it->string)
            cJSON_Delete(cJSON_DetachItemViaPointer(obj, it));
        it = next;
    }
    return obj;
}

// Keeps a new record (dps owned): 0, or -6 when it was reported too long ago (dropped).
int keep_locked(ob_rec &&r, uint32_t now)
{
    expire_locked(now);
    if (too_old(r.at, now)) {
        drop_rec_values_locked(r, "reported more than 120 s ago", now);
        cJSON_Delete(r.dps);
        return -6;
    }
    int n = members(r.dps);
    if (n == 0) {
        cJSON_Delete(r.dps);
        return 0;
    }
    // A report of more values than the hold takes keeps its last ones.
    while (n > LAN_OUTBOX_VALUES_MAX) {
        note_drop_locked(r.dest, r.dev_id, r.dps->child->string, "the hold is full", now);
        cJSON_Delete(cJSON_DetachItemViaPointer(r.dps, r.dps->child));
        n--;
    }
    make_room_locked(n, now);
    insert_locked(std::move(r));
    return 0;
}

// ---- timers ----

void sweep_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *);
void pump_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *);

// A sweep at due (seconds) or sooner: the bound of the oldest kept record, the end of a burst.
void schedule_sweep_locked(uint32_t now)
{
    if (!s.temp)
        return;
    uint32_t due = 0;
    for (const ob_rec &r : s.recs)
        if (!due || (int32_t)(r.at + LAN_OUTBOX_TTL_S + 1 - due) < 0)
            due = r.at + LAN_OUTBOX_TTL_S + 1;
    if (s.drops.open() && (!due || (int32_t)(now + OB_BURST_QUIET_S + 1 - due) < 0))
        due = now + OB_BURST_QUIET_S + 1;
    if (s.members_due && (!due || (int32_t)(s.members_due - due) < 0))
        due = s.members_due;
    if (!due || (s.sweep_due && (int32_t)(s.sweep_due - due) <= 0))
        return;
    uint32_t delay = (int32_t)(due - now) > 0 ? due - now : 1;
    if (gw_thread_pool_temp_add_delay(s.temp, sweep_cb, nullptr, delay) != 0) {
        PR_ERR("gw_thread_pool_temp_add_delay faild");
        return;
    }
    s.sweep_due = due;
}

void schedule_pump_locked(uint32_t delay_s)
{
    if (!s.temp || s.pump_set)
        return;
    int rc = delay_s ? gw_thread_pool_temp_add_delay(s.temp, pump_cb, nullptr, delay_s)
                     : gw_thread_pool_temp_add(s.temp, pump_cb, nullptr);
    if (rc != 0) {
        PR_WARN("kept dp reports wait for the next key exchange or report");
        return;
    }
    s.pump_set = true;
}

// ---- the master: this gateway's LAN rules ----

// Forgets the sender's report ids older than the bound.
void forget_old_runs_locked(sender_runs &m, uint32_t now)
{
    while (!m.order.empty() && too_old(m.order.front().second, now)) {
        m.ids.erase(m.order.front().first);
        m.order.pop_front();
    }
}

bool seen_locked(const std::string &gw_id, const std::string &rid, uint32_t now)
{
    auto m = s.runs.find(gw_id);
    if (m != s.runs.end()) {
        forget_old_runs_locked(m->second, now);
        if (m->second.ids.count(rid))
            return true;
    }
    for (const ob_rec &r : s.recs)
        if (r.dest == LAN_OUTBOX_TO_RULES && r.rid == rid && r.gw_id == gw_id)
            return true;
    return false;
}

void remember_run_locked(const ob_rec &r, uint32_t now)
{
    if (r.rid.empty())
        return;
    sender_runs &m = s.runs[r.gw_id];
    forget_old_runs_locked(m, now);
    if (!m.ids.insert(r.rid).second)
        return;
    m.order.emplace_back(r.rid, now);
    if (m.order.size() <= LAN_OUTBOX_RUN_MEM)
        return;
    // Past the bound a re-send of the oldest would run again: said, once per burst.
    if (burst_locked("report ids of " + r.gw_id, "forgotten before 120 s", now))
        PR_WARN("report ids of %s: more than %d run within %d s, the oldest forgotten (a re-send of it runs again)",
                r.gw_id.c_str(), LAN_OUTBOX_RUN_MEM, LAN_OUTBOX_TTL_S);
    m.ids.erase(m.order.front().first);
    m.order.pop_front();
}

// The senders none of whose report ids is remembered any more are forgotten.
void forget_quiet_senders_locked(uint32_t now)
{
    for (auto it = s.runs.begin(); it != s.runs.end();) {
        forget_old_runs_locked(it->second, now);
        it = it->second.order.empty() ? s.runs.erase(it) : std::next(it);
    }
}

// Posts a fence for the epoch behind what the executor has queued (its rules among them); when it
// cannot be posted the rules are taken as held.
void post_fence_locked(uint32_t epoch)
{
    if (!epoch || s.fence_epoch == epoch)
        return;
    s.fence_epoch = epoch;
    if (s.exe && gw_thread_pool_post_msg(s.exe, s.fence_id, (void *)(uintptr_t)epoch, 0) == 0)
        return;
    if (s.exe)
        PR_ERR("gw_thread_pool_post_msg faild");
    s.caught_epoch = epoch;
}

// The LAN rules may run: a new master's members have joined it, the rules are current and the
// executor has taken them. Without the rule synchronisation (engineering mode) there is nothing to
// wait for.
bool rules_ready_locked(void)
{
    if (!scene_linkage_rule_sync_is_inited())
        return true;
    uint32_t epoch = scene_linkage_rule_sync_rules_epoch(1);
    if (s.members_due || !epoch)
        return false;
    if (epoch == s.caught_epoch)
        return true;
    post_fence_locked(epoch); // an epoch whose end had no fence yet: it gets one now
    return false;
}

void run_locked(const ob_rec &r, uint32_t now)
{
    std::string dps = print(r.dps);
    scene_linkage_dp_rept_detect(r.dev_id.c_str(), dps.c_str(), r.gw_id.c_str(), 1, (uint32_t)(r.query ? 1 : 0));
    remember_run_locked(r, now);
}

// Runs the reports kept for the rules, in order, once the rules may run.
void run_kept_locked(uint32_t now)
{
    if (!rules_ready_locked())
        return;
    expire_locked(now);
    for (auto it = s.recs.begin(); it != s.recs.end();) {
        if (it->dest != LAN_OUTBOX_TO_RULES) {
            ++it;
            continue;
        }
        PR_NOTICE("dp report of %s from %s run, the LAN rules are current", it->dev_id.c_str(), it->gw_id.c_str());
        run_locked(*it, now);
        it = erase_locked(it);
    }
}

// A master with reports kept and no current rules asks for them now, unless it waits for its
// members, and again at most every LAN_OUTBOX_FETCH_S while they are not (an update may take none
// of the rules the cloud lists). Outside the outbox's lock: the synchronisation calls back into
// the outbox when it ends.
void fetch_if_none(void)
{
    if (!scene_linkage_rule_sync_is_inited() || scene_linkage_rule_sync_rules_current(1))
        return;
    {
        std::lock_guard<std::mutex> l(s.mu);
        uint64_t now = uni_time_get_uptime_ms();
        if (s.members_due || (s.fetch_asked && now - s.fetch_asked < LAN_OUTBOX_FETCH_S * 1000ull))
            return;
        s.fetch_asked = now;
    }
    scene_linkage_rule_sync_fetch_soon(1);
}

// The end of a new master's wait for its members: 1 when it was waiting (the caller fetches the
// rules then, fetch_for_members). The caller holds mu.
bool end_members_wait_locked(void)
{
    if (!s.members_due)
        return false;
    s.members_due = 0;
    s.fetch_asked = uni_time_get_uptime_ms();
    return true;
}

// What the members that joined it name may be missing from the rules: they are fetched again
// (outside mu).
void fetch_for_members(void)
{
    if (!scene_linkage_rule_sync_is_inited())
        return;
    scene_linkage_rule_sync_rules_stale(1);
    scene_linkage_rule_sync_fetch_soon(1);
}

void fence_cb(GW_UNI_MSG_S *msg)
{
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.inited || !msg)
        return;
    s.caught_epoch = (uint32_t)(uintptr_t)msg->data;
    run_kept_locked(now_sec());
}

// ---- a member: the master ----

int count_locked(int dest, int state)
{
    int n = 0;
    for (const ob_rec &r : s.recs)
        n += (!dest || r.dest == dest) && (!state || r.state == state);
    return n;
}

// A record the master did not confirm goes back to the hold, at its first time, to be sent again
// with its report id.
void keep_again_locked(ob_rec &r, uint32_t now)
{
    if (burst_locked("dp reports of " + r.dev_id, "not confirmed, kept again", now))
        PR_WARN("dp report of %s not confirmed by the master: kept to be sent again", r.dev_id.c_str());
    set_state_locked(r, LAN_OUTBOX_KEPT);
}

// Nothing is handed over for LAN_OUTBOX_RESEND_S: the messaging layer refused or discarded.
void back_off_locked(void)
{
    s.resume_ms = uni_time_get_uptime_ms() + LAN_OUTBOX_RESEND_S * 1000ull;
}

bool shares_dp(const ob_rec &a, const ob_rec &b)
{
    if (a.dev_id != b.dev_id)
        return false;
    for (const cJSON *x = a.dps->child; x; x = x->next)
        if (cJSON_GetObjectItemCaseSensitive(b.dps, x->string))
            return true;
    return false;
}

// The oldest kept report for the master that may go now: none of its DPs has an older value kept or
// in flight, so the master gets each DP's values in the order they were reported, whatever is
// given up or discarded on the way.
std::list<ob_rec>::iterator next_to_send_locked(void)
{
    for (auto it = s.recs.begin(); it != s.recs.end(); ++it) {
        if (it->dest != LAN_OUTBOX_TO_MASTER || it->state != LAN_OUTBOX_KEPT)
            continue;
        bool behind = false;
        for (auto o = s.recs.begin(); o != it && !behind; ++o)
            behind = o->dest == LAN_OUTBOX_TO_MASTER && shares_dp(*o, *it); // kept or in flight
        if (!behind)
            return it;
    }
    return s.recs.end();
}

std::list<ob_rec>::iterator find_msg_locked(uint32_t msg)
{
    for (auto it = s.recs.begin(); it != s.recs.end(); ++it)
        if (it->state == LAN_OUTBOX_IN_FLIGHT && it->msg == msg)
            return it;
    return s.recs.end();
}

// After a word of the messaging layer: the kept reports for the master go on (after the back-off).
void pump_on_locked(void)
{
    if (!s.mute.empty() || !count_locked(LAN_OUTBOX_TO_MASTER, LAN_OUTBOX_KEPT))
        return;
    uint64_t now = uni_time_get_uptime_ms();
    schedule_pump_locked(s.resume_ms > now ? (uint32_t)((s.resume_ms - now + 999) / 1000) : 0);
}

std::string wire_text(const ob_rec &r)
{
    return "{\"dps\":" + print(r.dps) + ",\"cid\":\"" + scene_json_esc(r.dev_id.c_str()) + "\",\"query\":" +
           (r.query ? "true" : "false") + ",\"rid\":\"" + r.rid + "\"}";
}

// The master the member can send to now, or "": a normal gateway whose master holds its key.
std::string sendable_master(void)
{
    uint8_t role = 0;
    lan_cluster_node m;
    memset(&m, 0, sizeof(m));
    lan_cluster_base_master_get(&role, &m);
    if (role != LAN_CLUSTER_ROLE_NORMAL || !m.id[0] || !lan_dev_base_master_keyed())
        return "";
    return m.id;
}

void pump_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    {
        std::lock_guard<std::mutex> l(s.mu);
        s.pump_set = false;
    }
    lan_outbox_pump();
}

void sweep_cb(GW_THREAD_POOL_TEMP_HDL_S *, void *)
{
    bool fetch = false;
    {
        std::lock_guard<std::mutex> l(s.mu);
        if (!s.inited)
            return;
        uint32_t now = now_sec();
        s.sweep_due = 0;
        if (s.members_due && (int32_t)(now - s.members_due) >= 0) {
            end_members_wait_locked();
            PR_NOTICE("the members did not all join this master within %d s: the LAN rules are fetched now",
                      LAN_OUTBOX_MEMBERS_WAIT_S);
            fetch = true;
        }
        run_kept_locked(now);
        expire_locked(now);
        forget_quiet_senders_locked(now);
        write_ended_locked(s.drops.ended(now));
        schedule_sweep_locked(now);
    }
    if (fetch)
        fetch_for_members();
}

// Where the records go after a role change; the caller holds mu.
void role_locked(uint8_t role, const std::string &master, uint32_t now)
{
    for (auto it = s.recs.begin(); it != s.recs.end();) {
        ob_rec &r = *it;
        if (role == LAN_CLUSTER_ROLE_MASTER) {
            if (r.dest == LAN_OUTBOX_TO_MASTER) {
                PR_DEBUG("kept dp report of %s to this gateway's rules", r.dev_id.c_str());
                set_state_locked(r, LAN_OUTBOX_KEPT);
                r.dest = LAN_OUTBOX_TO_RULES;
                r.gw_id = s.gw_id;
                r.rid.clear(); // its own: nothing to tell a re-send from
            }
        } else if (r.dest == LAN_OUTBOX_TO_RULES) {
            if (r.gw_id != s.gw_id) {
                PR_WARN("dp report of %s from %s dropped: this gateway is master no more", r.dev_id.c_str(),
                        r.gw_id.c_str());
                it = erase_locked(it);
                continue;
            }
            r.dest = LAN_OUTBOX_TO_MASTER; // its own, for the master to come
            char rid[32];
            snprintf(rid, sizeof(rid), "%08x-%u", (unsigned)s.boot, (unsigned)++s.next_rid);
            r.rid = rid;
        } else if (r.state == LAN_OUTBOX_IN_FLIGHT && r.peer != master) {
            keep_again_locked(r, now); // the messaging layer dropped that master's queue
        }
        ++it;
    }
}

} // namespace

int lan_outbox_init(const char *gw_id, void *dp_rept_hdl)
{
    if (!gw_id || !gw_id[0])
        return -2;
    std::lock_guard<std::mutex> l(s.mu);
    if (s.inited)
        return 0;
    s.gw_id = gw_id;
    s.hdl = dp_rept_hdl;
    uint8_t b[4] = {0};
    uni_random_bytes(b, sizeof(b));
    // Report ids of this start: a restarted gateway's are new ones.
    s.boot = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    if (!s.temp && gw_thread_pool_temp_get(&s.temp) != 0) {
        PR_WARN("gw_thread_pool_temp_get fails: kept dp reports wait for the next key exchange");
        s.temp = nullptr;
    }
    s.exe = scene_linkage_base_get_hdl();
    if (s.exe && gw_thread_pool_reg_msgcb(s.exe, fence_cb, &s.fence_id) != 0)
        s.exe = nullptr;
    s.inited = true;
    return 0;
}

void lan_outbox_deinit(void)
{
    std::lock_guard<std::mutex> send(s.send_mu);
    std::lock_guard<std::mutex> l(s.mu);
    for (ob_rec &r : s.recs)
        cJSON_Delete(r.dps);
    s.recs.clear();
    s.values = 0;
    s.runs.clear();
    s.mute.clear();
    s.resume_ms = 0;
    write_ended_locked(s.drops.ended(0, true));
    if (s.exe)
        gw_thread_pool_unreg_msgcb(s.exe, s.fence_id);
    s.exe = nullptr;
    s.fence_epoch = s.caught_epoch = 0;
    s.sweep_due = 0;
    s.members_due = 0;
    s.pump_set = false;
    s.fetch_asked = 0;
    s.hdl = nullptr;
    s.inited = false;
}

int lan_outbox_to_master(const char *dev_id, const char *dps, int query)
{
    if (!dev_id || !dps)
        return -2;
    cJSON *obj = parse_dps(dps);
    if (!obj)
        return -8;
    std::string master = sendable_master();
    {
        std::lock_guard<std::mutex> l(s.mu);
        if (!s.inited) {
            cJSON_Delete(obj);
            return -1;
        }
        // Said when it cannot go at once: until the master can check it (no master, one that has no
        // key for this gateway yet, an exchange with it under way) or is heard again.
        if (master.empty())
            PR_DEBUG("dp report of %s kept until the master holds the key", dev_id);
        else if (s.mute == master)
            PR_DEBUG("dp report of %s kept until the master %s is heard again", dev_id, master.c_str());
        uint32_t now = now_sec();
        char rid[32];
        snprintf(rid, sizeof(rid), "%08x-%u", (unsigned)s.boot, (unsigned)++s.next_rid);
        ob_rec r{LAN_OUTBOX_TO_MASTER, 0, rid, s.gw_id, dev_id, obj, query ? 1 : 0, now, 0, ""};
        keep_locked(std::move(r), now);
        schedule_sweep_locked(now);
    }
    lan_outbox_pump();
    return 0;
}

void lan_outbox_pump(void)
{
    std::lock_guard<std::mutex> send(s.send_mu);
    std::string master = sendable_master();
    for (;;) {
        char *text = nullptr;
        uint32_t msg = 0;
        {
            std::lock_guard<std::mutex> l(s.mu);
            if (!s.inited || master.empty() || s.mute == master)
                return;
            uint64_t now_ms = uni_time_get_uptime_ms();
            if (s.resume_ms > now_ms) {
                schedule_pump_locked((uint32_t)((s.resume_ms - now_ms + 999) / 1000));
                return;
            }
            uint32_t now = now_sec();
            expire_locked(now);
            // No more than the layer queues: the next word of one in flight pumps again.
            if (count_locked(LAN_OUTBOX_TO_MASTER, LAN_OUTBOX_IN_FLIGHT) >= LAN_OUTBOX_FLIGHT_MAX)
                return;
            auto it = next_to_send_locked();
            if (it == s.recs.end())
                return;
            if (!lan_dp_report_subdev_need_report(it->dev_id.c_str())) {
                PR_DEBUG("id %s not report", it->dev_id.c_str());
                erase_locked(it);
                continue;
            }
            std::string buf = wire_text(*it);
            PR_DEBUG("normal_to_master:%s", buf.c_str());
            text = (char *)pal_malloc(buf.size() + 1);
            if (!text) {
                PR_ERR("Malloc Fails %d", (int)buf.size() + 1);
                back_off_locked();
                schedule_pump_locked(LAN_OUTBOX_RESEND_S);
                return;
            }
            memcpy(text, buf.c_str(), buf.size() + 1);
            // Followed before it is handed over: its result may come before the call returns.
            if (++s.next_msg == 0)
                ++s.next_msg;
            msg = s.next_msg;
            set_state_locked(*it, LAN_OUTBOX_IN_FLIGHT);
            it->msg = msg;
            it->peer = master;
        }
        int rc = lan_simple_mq_send(s.hdl, "", text, (void *)(uintptr_t)msg);
        if (rc == 0)
            continue;
        std::lock_guard<std::mutex> l(s.mu);
        // The master is no messaging peer yet, or its queue is full: kept, tried again after a pause.
        if (burst_locked("dp reports to the master " + master, "refused by the messaging layer", now_sec()))
            PR_ERR("__lan_msg_send %d: dp reports kept, sent again in %d s", rc, LAN_OUTBOX_RESEND_S);
        auto it = find_msg_locked(msg);
        if (it != s.recs.end())
            set_state_locked(*it, LAN_OUTBOX_KEPT);
        pal_free(text);
        back_off_locked();
        schedule_pump_locked(LAN_OUTBOX_RESEND_S);
        return;
    }
}

void lan_outbox_master_keyed(void)
{
    {
        std::lock_guard<std::mutex> l(s.mu);
        s.mute.clear();
    }
    lan_outbox_pump();
}

void lan_outbox_master_heard(const char *master_id)
{
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.inited || !master_id || s.mute.empty() || s.mute != master_id)
        return;
    PR_NOTICE("the master %s is heard again: the kept dp reports go", master_id);
    s.mute.clear();
    pump_on_locked();
}

void lan_outbox_msg_merge(lan_msg_merge_rec *rec, void *)
{
    if (!rec)
        return;
    const char *texts[LAN_MSG_MERGE_MAX];
    uint8_t n = rec->cnt < LAN_MSG_MERGE_MAX ? rec->cnt : LAN_MSG_MERGE_MAX;
    for (uint8_t i = 0; i < n; i++)
        texts[i] = (const char *)rec->data[i];
    char *out = nullptr;
    if (lan_linkage_msg_merge(texts, n, &out) == 0)
        rec->merged = out;
}

void lan_outbox_msg_result(int status, const char *peer_id, void *, void *arg)
{
    std::lock_guard<std::mutex> l(s.mu);
    uint32_t now = now_sec();
    const std::string peer = peer_id ? peer_id : "";
    if (status == 0 && !s.mute.empty() && s.mute == peer)
        s.mute.clear(); // its answer: the master is heard again
    auto it = find_msg_locked((uint32_t)(uintptr_t)arg);
    if (it == s.recs.end())
        return; // a word of a message its record no longer follows
    if (status == 0) {
        erase_locked(it);
    } else if (status == LAN_MSG_RESULT_GIVEN_UP) {
        if (burst_locked("dp reports to the master " + peer, "given up", now))
            PR_WARN("dp report to the master %s given up: kept until the master is heard again", peer.c_str());
        s.mute = peer;
        keep_again_locked(*it, now);
    } else {
        if (burst_locked("dp reports to the master " + peer, "discarded by the messaging layer", now))
            PR_WARN("dp report to the master %s discarded by the messaging layer: sent again in %d s", peer.c_str(),
                    LAN_OUTBOX_RESEND_S);
        back_off_locked();
        keep_again_locked(*it, now);
    }
    pump_on_locked();
    schedule_sweep_locked(now);
}

void lan_outbox_msg_free(void *data, void *arg)
{
    {
        std::lock_guard<std::mutex> l(s.mu);
        // Every message has its result before its free: a record still following it had none.
        auto it = find_msg_locked((uint32_t)(uintptr_t)arg);
        if (it != s.recs.end()) {
            PR_WARN("dp report of %s released without a result: kept again", it->dev_id.c_str());
            back_off_locked();
            keep_again_locked(*it, now_sec());
            pump_on_locked();
        }
    }
    pal_free(data);
}

int lan_outbox_to_rules(const char *gw_id, const char *dev_id, const char *dps, int query, const char *rid)
{
    if (!gw_id || !dev_id || !dps)
        return -2;
    cJSON *obj = parse_dps(dps);
    if (!obj)
        return -8;
    int rc = 0;
    {
        std::lock_guard<std::mutex> l(s.mu);
        uint32_t now = now_sec();
        // An id longer than any a gateway makes is taken as none: the report runs.
        bool too_long = rid && strnlen(rid, LAN_OUTBOX_RID_MAX + 1) > LAN_OUTBOX_RID_MAX;
        if (too_long && burst_locked("report ids of " + std::string(gw_id), "too long, taken as none", now))
            PR_WARN("report id of %s longer than %d characters: the report runs as one without an id", gw_id,
                    LAN_OUTBOX_RID_MAX);
        ob_rec r{LAN_OUTBOX_TO_RULES, 0, rid && !too_long ? rid : "", gw_id, dev_id, obj, query ? 1 : 0, now, 0, ""};
        if (!r.rid.empty() && seen_locked(r.gw_id, r.rid, now)) {
            PR_NOTICE("dp report of %s from %s run already, not run again", dev_id, gw_id);
            cJSON_Delete(obj);
            return 0;
        }
        run_kept_locked(now); // older ones first
        if (rules_ready_locked()) {
            run_locked(r, now);
            cJSON_Delete(obj);
            return 0;
        }
        PR_NOTICE("dp report of %s from %s kept until the LAN rules are current", dev_id, gw_id);
        rc = keep_locked(std::move(r), now);
        schedule_sweep_locked(now);
    }
    fetch_if_none();
    return rc == -6 ? 0 : rc;
}

void lan_outbox_rules_done(uint8_t linkage_type)
{
    if (linkage_type != 1)
        return;
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.inited)
        return;
    // Run behind the rules' changes, on the executor's thread, once it took them.
    post_fence_locked(scene_linkage_rule_sync_rules_epoch(1));
    run_kept_locked(now_sec());
}

void lan_outbox_await_members(void)
{
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.inited)
        return;
    uint32_t now = now_sec();
    s.members_due = now + LAN_OUTBOX_MEMBERS_WAIT_S;
    PR_NOTICE("the LAN rules are fetched once the members have joined this master (at most %d s)",
              LAN_OUTBOX_MEMBERS_WAIT_S);
    schedule_sweep_locked(now);
}

void lan_outbox_members_joined(void)
{
    {
        std::lock_guard<std::mutex> l(s.mu);
        if (!s.inited || !end_members_wait_locked())
            return;
        PR_NOTICE("the members joined this master: the LAN rules are fetched now");
    }
    fetch_for_members();
}

void lan_outbox_role(uint8_t role)
{
    lan_cluster_node m;
    memset(&m, 0, sizeof(m));
    uint8_t now_role = 0;
    lan_cluster_base_master_get(&now_role, &m);
    bool waiting = false;
    {
        std::lock_guard<std::mutex> l(s.mu);
        if (!s.inited)
            return;
        uint32_t now = now_sec();
        role_locked(role, role == LAN_CLUSTER_ROLE_NORMAL ? m.id : "", now);
        if (role == LAN_CLUSTER_ROLE_MASTER && !scene_linkage_rule_sync_rules_current(1))
            s.fetch_asked = 0; // rules to fetch as master, whatever was asked before
        if (role != LAN_CLUSTER_ROLE_MASTER)
            s.members_due = 0; // no members to wait for
        if (role == LAN_CLUSTER_ROLE_MASTER) {
            run_kept_locked(now);
            waiting = count_locked(LAN_OUTBOX_TO_RULES, 0) > 0;
        } else if (role == LAN_CLUSTER_ROLE_NORMAL) {
            s.mute.clear(); // a master claimed this gateway: heard
            schedule_pump_locked(0); // what was in flight to another master goes to this one
        }
        schedule_sweep_locked(now);
    }
    if (waiting)
        fetch_if_none();
}

int lan_outbox_count(int dest, int state)
{
    std::lock_guard<std::mutex> l(s.mu);
    return count_locked(dest, state);
}

int lan_outbox_values(void)
{
    std::lock_guard<std::mutex> l(s.mu);
    int n = 0;
    for (const ob_rec &r : s.recs)
        n += members(r.dps);
    return n;
}

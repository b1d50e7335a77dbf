// Kept DP reports: tables of reports in time order, bounded in values and age, emptied by a take;
// and the flight table of the reports handed to reliable messaging, until confirmed.
#include "lan_linkage_hold.h"

#include "pal_log.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <list>
#include <map>

struct lan_linkage_hold_entry {
    std::string gw_id;
    std::string dev_id;
    cJSON *dps; // owned; an object of at least one member
    int query;
    uint32_t at; // seconds, when reported
};

namespace {

bool too_old(uint32_t at, uint32_t now) { return now - at > LAN_LINKAGE_HOLD_TTL_S; }

int members(const cJSON *obj)
{
    int n = 0;
    for (const cJSON *it = obj->child; it; it = it->next)
        n++;
    return n;
}

void free_entry(lan_linkage_hold_entry *e)
{
    cJSON_Delete(e->dps);
    delete e;
}

} // namespace

void lan_linkage_hold_tab::expire_locked(uint32_t now)
{
    for (size_t i = 0; i < held_.size();) {
        lan_linkage_hold_entry *e = held_[i];
        if (!too_old(e->at, now)) {
            i++;
            continue;
        }
        for (const cJSON *it = e->dps->child; it; it = it->next)
            PR_WARN("%s: dp %s of %s dropped, kept longer than %d s", what_, it->string, e->dev_id.c_str(),
                    LAN_LINKAGE_HOLD_TTL_S);
        values_ -= members(e->dps);
        free_entry(e);
        held_.erase(held_.begin() + (long)i);
    }
}

// Makes room for one more value: the first DP of the oldest report goes.
void lan_linkage_hold_tab::drop_oldest_value_locked(void)
{
    if (held_.empty())
        return;
    lan_linkage_hold_entry *e = held_.front();
    cJSON *first = e->dps->child;
    PR_WARN("%s full: dp %s of %s dropped", what_, first->string, e->dev_id.c_str());
    cJSON_Delete(cJSON_DetachItemViaPointer(e->dps, first));
    values_--;
    if (!e->dps->child) {
        free_entry(e);
        held_.erase(held_.begin());
    }
}

int lan_linkage_hold_tab::put(const char *gw_id, const char *dev_id, const char *dps, int query, uint32_t at,
                              uint32_t now)
{
    if (!dev_id || !dev_id[0] || !dps)
        return -2;
    cJSON *obj = cJSON_Parse(dps);
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return -8;
    }
    // Members without a name cannot be DPs.
    for (cJSON *it = obj->child; it;) {
        cJSON *next = it->next;
        if (!it->string)
            cJSON_Delete(cJSON_DetachItemViaPointer(obj, it));
        it = next;
    }
    std::lock_guard<std::mutex> l(mu_);
    expire_locked(now);
    if (too_old(at, now)) {
        for (const cJSON *it = obj->child; it; it = it->next)
            PR_WARN("%s: dp %s of %s dropped, reported more than %d s ago", what_, it->string, dev_id,
                    LAN_LINKAGE_HOLD_TTL_S);
        cJSON_Delete(obj);
        return -6;
    }
    int n = members(obj);
    if (n == 0) {
        cJSON_Delete(obj);
        return 0;
    }
    // A report of more values than the table holds keeps its last ones.
    while (n > LAN_LINKAGE_HOLD_MAX) {
        PR_WARN("%s full: dp %s of %s dropped", what_, obj->child->string, dev_id);
        cJSON_Delete(cJSON_DetachItemViaPointer(obj, obj->child));
        n--;
    }
    while (values_ + n > LAN_LINKAGE_HOLD_MAX)
        drop_oldest_value_locked();
    lan_linkage_hold_entry *e = new lan_linkage_hold_entry{gw_id ? gw_id : "", dev_id, obj, query ? 1 : 0, at};
    // After every report made at the same time or before (the clock's wrap counted as time passing).
    size_t pos = held_.size();
    while (pos > 0 && (int32_t)(held_[pos - 1]->at - at) > 0)
        pos--;
    held_.insert(held_.begin() + (long)pos, e);
    values_ += n;
    return 0;
}

std::vector<lan_linkage_held_rept> lan_linkage_hold_tab::take(uint32_t now)
{
    std::vector<lan_linkage_held_rept> out;
    std::lock_guard<std::mutex> l(mu_);
    expire_locked(now);
    for (lan_linkage_hold_entry *e : held_) {
        char *t = cJSON_PrintUnformatted(e->dps);
        if (t) {
            out.push_back(lan_linkage_held_rept{e->dev_id, e->gw_id, t, e->query, e->at});
            cJSON_free(t);
        } else {
            PR_WARN("%s: report of %s dropped, Malloc error", what_, e->dev_id.c_str());
        }
        free_entry(e);
    }
    held_.clear();
    values_ = 0;
    return out;
}

void lan_linkage_hold_tab::expire(uint32_t now)
{
    std::lock_guard<std::mutex> l(mu_);
    expire_locked(now);
}

int lan_linkage_hold_tab::count(void)
{
    std::lock_guard<std::mutex> l(mu_);
    return values_;
}

uint32_t lan_linkage_hold_tab::oldest(void)
{
    std::lock_guard<std::mutex> l(mu_);
    return held_.empty() ? 0 : held_.front()->at;
}

void lan_linkage_hold_tab::clear(void)
{
    std::lock_guard<std::mutex> l(mu_);
    for (lan_linkage_hold_entry *e : held_)
        free_entry(e);
    held_.clear();
    values_ = 0;
}

// ---- the member's table ----

namespace {

lan_linkage_hold_tab &member_tab(void)
{
    static lan_linkage_hold_tab t("held dp reports");
    return t;
}

} // namespace

int lan_linkage_hold_put(const char *dev_id, const char *dps, int query, uint32_t now)
{
    return member_tab().put(nullptr, dev_id, dps, query, now, now);
}

int lan_linkage_hold_put_at(const char *dev_id, const char *dps, int query, uint32_t at, uint32_t now)
{
    return member_tab().put(nullptr, dev_id, dps, query, at, now);
}

std::vector<lan_linkage_held_rept> lan_linkage_hold_take(uint32_t now)
{
    return member_tab().take(now);
}

int lan_linkage_hold_count(void)
{
    return member_tab().count();
}

void lan_linkage_hold_clear(void)
{
    member_tab().clear();
}

// ---- the flight table ----

namespace {

struct flight {
    const void *msg;
    std::string peer;
    std::vector<lan_linkage_held_rept> repts;
};

std::mutex s_fl_mu;
std::list<flight> s_flights; // in the order handed over
// Device and DP ("dev\ndp") -> the report time of the newest value the master confirmed.
std::map<std::string, uint32_t> s_confirmed;
#define LAN_LINKAGE_CONFIRMED_MAX 256

std::string dp_key(const std::string &dev, const char *dp) { return dev + "\n" + dp; }

// Notes the DPs of a confirmed message; the caller holds s_fl_mu.
void note_confirmed(const flight &f)
{
    for (const lan_linkage_held_rept &r : f.repts) {
        cJSON *obj = cJSON_Parse(r.dps.c_str());
        for (const cJSON *it = obj ? obj->child : nullptr; it; it = it->next) {
            if (!it->string)
                continue;
            uint32_t &at = s_confirmed[dp_key(r.dev_id, it->string)];
            if ((int32_t)(r.at - at) > 0 || at == 0)
                at = r.at;
        }
        cJSON_Delete(obj);
    }
    // Bounded: the oldest notes go (their values are older than anything still kept, in practice).
    while (s_confirmed.size() > LAN_LINKAGE_CONFIRMED_MAX) {
        auto old = s_confirmed.begin();
        for (auto it = s_confirmed.begin(); it != s_confirmed.end(); ++it)
            if ((int32_t)(it->second - old->second) < 0)
                old = it;
        s_confirmed.erase(old);
    }
}

void move_repts(flight &f, std::vector<lan_linkage_held_rept> *out)
{
    if (out)
        for (lan_linkage_held_rept &r : f.repts)
            out->push_back(std::move(r));
}

bool all_too_old(const flight &f, uint32_t now)
{
    for (const lan_linkage_held_rept &r : f.repts)
        if (!too_old(r.at, now))
            return false;
    return true;
}

} // namespace

void lan_linkage_flight_add(const void *msg, const char *peer, const lan_linkage_held_rept &r, uint32_t now,
                            std::vector<lan_linkage_held_rept> *lost)
{
    if (!msg)
        return;
    std::lock_guard<std::mutex> l(s_fl_mu);
    for (auto it = s_flights.begin(); it != s_flights.end();) {
        if (it->msg == msg) {
            move_repts(*it, lost);
            it = s_flights.erase(it);
            continue;
        }
        if (!all_too_old(*it, now)) {
            ++it;
            continue;
        }
        for (const lan_linkage_held_rept &o : it->repts)
            PR_WARN("dp report of %s to the master %s not confirmed: dropped, older than %d s", o.dev_id.c_str(),
                    it->peer.c_str(), LAN_LINKAGE_HOLD_TTL_S);
        it = s_flights.erase(it);
    }
    s_flights.push_back(flight{msg, peer ? peer : "", {r}});
}

void lan_linkage_flight_merge(void *const *msgs, int n, const void *merged)
{
    if (!msgs || n < 1 || !merged)
        return;
    std::lock_guard<std::mutex> l(s_fl_mu);
    flight *into = nullptr;
    for (int i = 0; i < n; i++) {
        for (auto it = s_flights.begin(); it != s_flights.end(); ++it) {
            if (it->msg != msgs[i])
                continue;
            if (!into) {
                into = &*it; // the first keeps its place in the order
                into->msg = merged;
            } else {
                for (lan_linkage_held_rept &r : it->repts)
                    into->repts.push_back(std::move(r));
                s_flights.erase(it);
            }
            break;
        }
    }
}

void lan_linkage_flight_done(const void *msg, std::vector<lan_linkage_held_rept> *lost)
{
    std::lock_guard<std::mutex> l(s_fl_mu);
    auto it = s_flights.begin();
    while (it != s_flights.end() && it->msg != msg)
        ++it;
    if (it == s_flights.end())
        return;
    const std::string peer = it->peer;
    for (auto b = s_flights.begin(); b != it;) {
        if (b->peer == peer) {
            PR_WARN("dp report to the master %s dropped by the messaging layer: kept again", peer.c_str());
            move_repts(*b, lost);
            b = s_flights.erase(b);
        } else {
            ++b;
        }
    }
    note_confirmed(*it);
    s_flights.erase(it);
}

std::string lan_linkage_flight_drop_stale(const lan_linkage_held_rept &r)
{
    cJSON *obj = cJSON_Parse(r.dps.c_str());
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return r.dps;
    }
    bool dropped = false;
    {
        std::lock_guard<std::mutex> l(s_fl_mu);
        for (cJSON *it = obj->child; it;) {
            cJSON *next = it->next;
            auto c = it->string ? s_confirmed.find(dp_key(r.dev_id, it->string)) : s_confirmed.end();
            if (c != s_confirmed.end() && (int32_t)(c->second - r.at) > 0) {
                PR_WARN("dp %s of %s not sent again: a newer value reached the master", it->string, r.dev_id.c_str());
                cJSON_Delete(cJSON_DetachItemViaPointer(obj, it));
                dropped = true;
            }
            it = next;
        }
    }
    std::string out;
    if (!dropped) {
        out = r.dps;
    } else if (obj->child) {
        char *t = cJSON_PrintUnformatted(obj);
        if (t)
            out = t;
        cJSON_free(t);
    }
    cJSON_Delete(obj);
    return out;
}

void lan_linkage_flight_lost(const void *msg, std::vector<lan_linkage_held_rept> *lost)
{
    std::lock_guard<std::mutex> l(s_fl_mu);
    for (auto it = s_flights.begin(); it != s_flights.end(); ++it) {
        if (it->msg == msg) {
            move_repts(*it, lost);
            s_flights.erase(it);
            return;
        }
    }
}

void lan_linkage_flight_not_to(const char *peer, std::vector<lan_linkage_held_rept> *lost)
{
    std::lock_guard<std::mutex> l(s_fl_mu);
    for (auto it = s_flights.begin(); it != s_flights.end();) {
        if (peer && it->peer == peer) {
            ++it;
            continue;
        }
        move_repts(*it, lost);
        it = s_flights.erase(it);
    }
}

int lan_linkage_flight_count(void)
{
    std::lock_guard<std::mutex> l(s_fl_mu);
    return (int)s_flights.size();
}

void lan_linkage_flight_clear(void)
{
    std::lock_guard<std::mutex> l(s_fl_mu);
    s_flights.clear();
    s_confirmed.clear();
}

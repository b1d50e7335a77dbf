// The kept DP reports toward the master: a small table of (device, DP, kind) -> last value and the
// time it was reported, bounded in size and age, emptied by one take.
#include "lan_linkage_hold.h"

#include "pal_log.h"

#include <cjson/cJSON.h>
#include <string.h>

#include <mutex>

namespace {

struct held_dp {
    std::string dev_id;
    std::string dp;
    cJSON *value; // owned
    uint32_t at;  // seconds, when reported
    int query;
};

std::mutex s_mu;
std::vector<held_dp> s_held; // in the order first kept

bool expired(const held_dp &h, uint32_t now) { return now - h.at > LAN_LINKAGE_HOLD_TTL_S; }

// Drops the values older than the limit; the caller holds the mutex.
void drop_expired(uint32_t now)
{
    for (size_t i = 0; i < s_held.size();) {
        if (expired(s_held[i], now)) {
            PR_DEBUG("held dp %s of %s expired", s_held[i].dp.c_str(), s_held[i].dev_id.c_str());
            cJSON_Delete(s_held[i].value);
            s_held.erase(s_held.begin() + (long)i);
        } else {
            i++;
        }
    }
}

// Makes room for one more value: the oldest goes; the caller holds the mutex.
void drop_oldest(void)
{
    size_t old = 0;
    for (size_t i = 1; i < s_held.size(); i++)
        if ((int32_t)(s_held[i].at - s_held[old].at) < 0)
            old = i;
    PR_WARN("held dp reports full: dp %s of %s dropped", s_held[old].dp.c_str(), s_held[old].dev_id.c_str());
    cJSON_Delete(s_held[old].value);
    s_held.erase(s_held.begin() + (long)old);
}

} // namespace

int lan_linkage_hold_put(const char *dev_id, const char *dps, int query, uint32_t now)
{
    if (!dev_id || !dev_id[0] || !dps)
        return -2;
    cJSON *obj = cJSON_Parse(dps);
    if (!cJSON_IsObject(obj)) {
        cJSON_Delete(obj);
        return -8;
    }
    query = query ? 1 : 0;
    std::lock_guard<std::mutex> l(s_mu);
    drop_expired(now);
    for (cJSON *it = obj->child; it; it = it->next) {
        if (!it->string)
            continue;
        cJSON *v = cJSON_Duplicate(it, 1);
        if (!v) {
            PR_ERR("Malloc error");
            continue;
        }
        held_dp *same = nullptr;
        for (held_dp &h : s_held)
            if (h.query == query && h.dp == it->string && h.dev_id == dev_id)
                same = &h;
        if (same) {
            cJSON_Delete(same->value);
            same->value = v;
            same->at = now;
            continue;
        }
        if (s_held.size() >= LAN_LINKAGE_HOLD_MAX)
            drop_oldest();
        s_held.push_back(held_dp{dev_id, it->string, v, now, query});
    }
    cJSON_Delete(obj);
    return 0;
}

std::vector<lan_linkage_held_rept> lan_linkage_hold_take(uint32_t now)
{
    std::vector<lan_linkage_held_rept> out;
    std::vector<cJSON *> objs;
    std::lock_guard<std::mutex> l(s_mu);
    drop_expired(now);
    for (held_dp &h : s_held) {
        size_t k = 0;
        while (k < out.size() && !(out[k].dev_id == h.dev_id && out[k].query == h.query))
            k++;
        if (k == out.size()) {
            cJSON *o = cJSON_CreateObject();
            if (!o) {
                cJSON_Delete(h.value);
                continue;
            }
            out.push_back(lan_linkage_held_rept{h.dev_id, "", h.query});
            objs.push_back(o);
        }
        cJSON_AddItemToObject(objs[k], h.dp.c_str(), h.value); // the object owns it now
    }
    s_held.clear();
    for (size_t k = 0; k < out.size(); k++) {
        char *t = cJSON_PrintUnformatted(objs[k]);
        if (t)
            out[k].dps = t;
        cJSON_free(t);
        cJSON_Delete(objs[k]);
    }
    // A device whose text could not be made is not sent.
    for (size_t k = out.size(); k-- > 0;)
        if (out[k].dps.empty())
            out.erase(out.begin() + (long)k);
    return out;
}

int lan_linkage_hold_count(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    return (int)s_held.size();
}

void lan_linkage_hold_clear(void)
{
    std::lock_guard<std::mutex> l(s_mu);
    for (held_dp &h : s_held)
        cJSON_Delete(h.value);
    s_held.clear();
}
